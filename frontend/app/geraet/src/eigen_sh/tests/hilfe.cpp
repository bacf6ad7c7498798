#include "hilfe.hpp"

#include "basis/basis.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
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
    basis::ProzessAuftrag auftrag;
    auftrag.programm = DASH_PROGRAMM;
    auftrag.argumente = {"-c", skript};
    for (char** e = environ; *e; ++e)
        auftrag.umgebung.emplace_back(*e);
    auftrag.ordner = ordner.string();
    auto e = basis::prozess_ausfuehren(auftrag);
    Lauf l;
    l.aus = std::move(e.ausgabe);
    l.err = std::move(e.fehlerausgabe);
    l.code = e.exit_code >= 0 ? e.exit_code : -100;
    return l;
}

} // namespace testhilfe
