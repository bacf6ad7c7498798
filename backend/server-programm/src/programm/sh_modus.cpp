// The built-in shell mode of the program's own executable: "--sh -c <befehl>" or "--sh <datei>".
// The tools start their commands through it, so no system shell is needed.
#include "eigen_git/mod.hpp"
#include "eigen_sh/mod.hpp"
#include "programm/programm.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace programm {

namespace {

bool alles_lesen(int fd, std::string& daten, std::error_code& ec) {
    char puffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, puffer, sizeof puffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ec = std::error_code(errno, std::generic_category());
            return false;
        }
        if (n == 0)
            return true;
        daten.append(puffer, static_cast<size_t>(n));
    }
}

void alles_schreiben(int fd, const std::string& text) {
    size_t pos = 0;
    while (pos < text.size()) {
        ssize_t n = ::write(fd, text.data() + pos, text.size() - pos);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        pos += static_cast<size_t>(n);
    }
}

} // namespace

int sh_modus(const std::vector<std::string>& argumente) {
    const size_t n = argumente.size();
    if (n == 2 || (argumente[2] == "-c" && n == 3)) {
        std::fputs("Aufruf: --sh -c <befehl>\n", stderr);
        return 2;
    }
    std::string skript;
    if (argumente[2] == "-c") {
        skript = argumente[3];
    } else {
        int fd = ::open(argumente[2].c_str(), O_RDONLY | O_CLOEXEC);
        std::error_code ec;
        if (fd < 0)
            ec = std::error_code(errno, std::generic_category());
        else {
            alles_lesen(fd, skript, ec);
            ::close(fd);
        }
        if (ec) {
            std::string meldung = "sh: " + argumente[2] + ": " + eigen_sh::fehler_text(ec) + "\n";
            alles_schreiben(2, meldung);
            return 127;
        }
        skript = eigen_sh::text_aus_bytes(skript);
    }
    eigen_sh::ShellOptionen optionen;
    if (!::isatty(0)) {
        std::string eingabe;
        std::error_code ec;
        alles_lesen(0, eingabe, ec);
        optionen.eingabe = std::move(eingabe);
    } else {
        optionen.eingabe = std::string();
    }
    optionen.zeitlimit_s = 604800;
    // git anywhere in the script is the built-in git, as a one-command git line of the tools is;
    // what it declines goes to a real git with hooks and helpers off.
    eigen_sh::eigenes_programm_setzen("git", [](eigen_sh::ShellZustand& z, const std::vector<std::string>& a,
                                                eigen_sh::ShellEingabe&, eigen_sh::Puffer& aus,
                                                eigen_sh::Puffer& err) {
        eigen_git::GitAusgabe g = eigen_git::git_befehl(a, z.ordner);
        aus += g.aus;
        err += g.err;
        return g.code;
    });
    std::error_code ec;
    std::filesystem::path ordner = std::filesystem::current_path(ec);
    if (ec)
        ordner = std::filesystem::temp_directory_path(ec);
    eigen_sh::ShellErgebnis e = eigen_sh::ausfuehren(skript, ordner, std::move(optionen));
    alles_schreiben(1, e.ausgabe);
    alles_schreiben(2, e.fehler);
    return e.code;
}

} // namespace programm
