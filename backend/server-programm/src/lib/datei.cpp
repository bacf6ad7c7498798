#include "lib/datei.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace lib {

int alles_lesen(int fd, std::string& daten) {
    char puffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, puffer, sizeof puffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        if (n == 0)
            return 0;
        daten.append(puffer, static_cast<size_t>(n));
    }
}

std::optional<std::string> datei_lesen(const std::filesystem::path& pfad) {
    const int fd = ::open(pfad.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    // The known size straight into the text, without a copy through a buffer; what a growing file
    // adds behind it is read on as from a pipe.
    std::string inhalt;
    int fehler = 0;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
        inhalt.resize(static_cast<size_t>(st.st_size));
        size_t gelesen = 0;
        while (gelesen < inhalt.size()) {
            const ssize_t n = ::read(fd, inhalt.data() + gelesen, inhalt.size() - gelesen);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                fehler = n < 0 ? errno : 0;
                break;
            }
            gelesen += static_cast<size_t>(n);
        }
        // An end before the known size: the file shrank while it was read.
        const bool ganz = gelesen == inhalt.size();
        inhalt.resize(gelesen);
        if (ganz && fehler == 0)
            fehler = alles_lesen(fd, inhalt);
    } else {
        fehler = alles_lesen(fd, inhalt);
    }
    ::close(fd);
    if (fehler != 0) {
        errno = fehler;
        return std::nullopt;
    }
    return inhalt;
}

int alles_schreiben(int fd, std::string_view bytes) noexcept {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        if (n == 0)
            return EIO;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return 0;
}

int datei_ersetzen(const std::filesystem::path& ziel, const std::filesystem::path& neu,
                   std::string_view bytes, bool exklusiv) noexcept {
    const int fd = ::open(neu.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (exklusiv ? O_EXCL : O_TRUNC), 0644);
    if (fd < 0)
        return errno;
    int fehler = alles_schreiben(fd, bytes);
    if (fehler == 0 && ::fsync(fd) != 0)
        fehler = errno;
    if (::close(fd) != 0 && fehler == 0)
        fehler = errno;
    if (fehler == 0 && ::rename(neu.c_str(), ziel.c_str()) != 0)
        fehler = errno;
    if (fehler != 0)
        ::unlink(neu.c_str());
    return fehler;
}

} // namespace lib
