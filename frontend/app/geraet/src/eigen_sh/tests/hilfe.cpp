#include "hilfe.hpp"

#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace testhilfe {

namespace fs = std::filesystem;

Ordner::Ordner() {
    std::string vorlage = (fs::temp_directory_path() / "eigen_sh_XXXXXX").string();
    char* p = ::mkdtemp(vorlage.data());
    pfad = p ? fs::path(p) : fs::temp_directory_path();
}

Ordner::~Ordner() {
    std::error_code ec;
    // Folders a test made read-only must not block the clean-up.
    for (auto it = fs::recursive_directory_iterator(pfad, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(pfad, ec);
}

void Ordner::datei(const std::string& name, const std::string& inhalt) const {
    fs::create_directories((pfad / name).parent_path());
    std::ofstream(pfad / name, std::ios::binary) << inhalt;
}

std::string Ordner::lesen(const std::string& name) const {
    std::ifstream f(pfad / name, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

Lauf shell(const std::string& skript, const fs::path& ordner, const std::string* eingabe) {
    eigen_sh::ShellOptionen o;
    if (eingabe)
        o.eingabe = *eingabe;
    o.zeitlimit_s = 30;
    auto e = eigen_sh::ausfuehren(skript, ordner, o);
    return {e.ausgabe, e.fehler, e.code};
}

Lauf dash(const std::string& skript, const fs::path& ordner) {
    fs::path aus_datei = ordner / ".dash_aus", err_datei = ordner / ".dash_err";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, aus_datei.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err_datei.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addchdir_np(&fa, ordner.c_str());
    std::string programm = DASH_PROGRAMM;
    std::string c = "-c";
    std::string text = skript;
    char* argv[] = {programm.data(), c.data(), text.data(), nullptr};
    pid_t pid = -1;
    Lauf l;
    if (::posix_spawn(&pid, programm.c_str(), &fa, nullptr, argv, environ) != 0) {
        posix_spawn_file_actions_destroy(&fa);
        l.code = -100;
        return l;
    }
    posix_spawn_file_actions_destroy(&fa);
    int ws = 0;
    ::waitpid(pid, &ws, 0);
    l.code = WIFEXITED(ws) ? WEXITSTATUS(ws) : -100;
    auto lies = [](const fs::path& p) {
        std::ifstream f(p, std::ios::binary);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    };
    l.aus = lies(aus_datei);
    l.err = lies(err_datei);
    fs::remove(aus_datei);
    fs::remove(err_datei);
    return l;
}

} // namespace testhilfe
