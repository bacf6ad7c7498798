#include "update/protokoll.hpp"

#include "fassung.hpp"
#include "ordner.hpp"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <string>
#include <system_error>
#include <unistd.h>

namespace desktop::update {

void protokoll_schreiben(std::string_view text) {
    const auto ordner = ordner::app_ordner();
    std::error_code fehler;
    std::filesystem::create_directories(ordner, fehler);
    const auto datei = ordner / "update-protokoll.log";
    const int fd = ::open(datei.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    const auto sekunden =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    std::string zeile = std::to_string(sekunden < 0 ? 0 : sekunden);
    zeile += ' ';
    zeile += FASSUNG;
    zeile += ' ';
    zeile += text;
    zeile += '\n';
    // One write per line: with O_APPEND lines of several threads and processes never interleave.
    size_t geschrieben = 0;
    while (geschrieben < zeile.size()) {
        const ssize_t n = ::write(fd, zeile.data() + geschrieben, zeile.size() - geschrieben);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        geschrieben += static_cast<size_t>(n);
    }
    ::close(fd);
}

} // namespace desktop::update
