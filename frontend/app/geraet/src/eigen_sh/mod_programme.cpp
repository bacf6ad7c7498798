// Command dispatch, program lookup and the start of external programs.
#include "basis/basis.hpp"
#include "eigen_sh/befehle.hpp"
#include "eigen_sh/mod.hpp"
#include "eigen_sh/muster.hpp"

#include <cerrno>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

namespace eigen_sh {

namespace fs = std::filesystem;

namespace {

std::string klein_ascii(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c + 32);
    return s;
}

std::string erweiterung(const fs::path& p) {
    std::string name = p.filename().string();
    size_t punkt = name.rfind('.');
    if (punkt == std::string::npos || punkt == 0)
        return {};
    return klein_ascii(name.substr(punkt + 1));
}

// Bound on the recursion through "#!" lines (a script naming itself as its interpreter).
constexpr int MAX_SHEBANG_TIEFE = 8;

Aufloesung finden_intern(const ShellZustand& z, const std::string& name, int tiefe);

std::optional<Aufloesung> shebang_intern(const ShellZustand& z, const fs::path& kandidat, int tiefe) {
    int fd = ::open(kandidat.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    char buf[256];
    ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    if (n < 2)
        return std::nullopt;
    std::string text = text_aus_bytes(std::string(buf, static_cast<size_t>(n)));
    if (text.rfind("#!", 0) != 0)
        return std::nullopt;
    size_t ende = text.find('\n');
    std::string zeile = text.substr(2, ende == std::string::npos ? std::string::npos : ende - 2);
    if (!zeile.empty() && zeile.back() == '\r')
        zeile.pop_back();
    std::vector<std::string> woerter;
    {
        std::u32string u = muster::zu_u32(zeile), akt;
        for (char32_t c : u) {
            if (muster::ist_leerraum(c)) {
                if (!akt.empty())
                    woerter.push_back(muster::zu_utf8(akt));
                akt.clear();
            } else {
                akt += c;
            }
        }
        if (!akt.empty())
            woerter.push_back(muster::zu_utf8(akt));
    }
    std::string erstes = woerter.empty() ? std::string() : woerter[0];
    size_t trenner = erstes.find_last_of("/\\");
    if (trenner != std::string::npos)
        erstes = erstes.substr(trenner + 1);
    std::string interpreter = erstes;
    if (erstes == "env") {
        if (woerter.size() < 2)
            return std::nullopt;
        interpreter = woerter[1];
    }
    if (interpreter == "sh" || interpreter == "ash" || interpreter == "zsh" || interpreter == "bash" ||
        interpreter == "dash")
        return Aufloesung{Aufloesung::ShSkript, kandidat, {}};
    if (tiefe >= MAX_SHEBANG_TIEFE)
        return std::nullopt;
    Aufloesung a = finden_intern(z, interpreter, tiefe + 1);
    if (a.art != Aufloesung::Programm)
        return std::nullopt;
    return Aufloesung{Aufloesung::Interpreter, a.pfad, {text_aus_bytes(kandidat.string())}};
}

bool hat_kopfzeile(const fs::path& pfad) {
    int fd = ::open(pfad.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char kopf[2] = {0, 0};
    ssize_t n = ::read(fd, kopf, 2);
    ::close(fd);
    return n == 2 && kopf[0] == '#' && kopf[1] == '!';
}

// The executable formats of this system: ELF binaries.
bool ist_binaerprogramm(const fs::path& pfad) {
    int fd = ::open(pfad.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return true; // not readable: the start reports why
    char kopf[4] = {0, 0, 0, 0};
    ssize_t n = ::read(fd, kopf, 4);
    ::close(fd);
    return n == 4 && kopf[0] == '\x7f' && kopf[1] == 'E' && kopf[2] == 'L' && kopf[3] == 'F';
}

std::optional<Aufloesung> kandidat_pruefen(const fs::path& k, const ShellZustand& z, int tiefe) {
    struct stat st {};
    if (::stat(k.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    std::string ext = erweiterung(k);
    if (ext == "cmd" || ext == "bat")
        return Aufloesung{Aufloesung::CmdBatDatei, k, {}};
    if (ext == "exe" || ext == "com")
        return Aufloesung{Aufloesung::Programm, k, {}};
    if (auto s = shebang_intern(z, k, tiefe))
        return s;
    if (ext == "sh")
        return Aufloesung{Aufloesung::ShSkript, k, {}};
    // On this platform a program file is one with an execute bit (what the ".exe" extension is elsewhere);
    // a file with a "#!" line whose interpreter was not found stays skipped. An executable file in no
    // format the system can start (no "#!" line, not a binary) is a shell script, as POSIX shells
    // treat it.
    if ((st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) && !hat_kopfzeile(k))
        return Aufloesung{ist_binaerprogramm(k) ? Aufloesung::Programm : Aufloesung::ShSkript, k, {}};
    return std::nullopt;
}

std::optional<Aufloesung> kandidaten_intern(const std::vector<fs::path>& kandidaten, const ShellZustand& z,
                                            int tiefe) {
    for (const auto& k : kandidaten)
        if (auto a = kandidat_pruefen(k, z, tiefe))
            return a;
    return std::nullopt;
}

std::vector<std::string> pfad_liste(const std::string& wert) {
    std::vector<std::string> ordner;
    std::string akt;
    bool in_anf = false;
    for (char c : wert) {
        if (c == '"') {
            in_anf = !in_anf;
        } else if (c == ':' && !in_anf) {
            if (!akt.empty())
                ordner.push_back(akt);
            akt.clear();
        } else {
            akt += c;
        }
    }
    if (!akt.empty())
        ordner.push_back(akt);
    return ordner;
}

Aufloesung finden_intern(const ShellZustand& z, const std::string& name, int tiefe) {
    if (name.find_first_of("/\\") != std::string::npos) {
        fs::path basis = z.ordner / name;
        auto a = kandidaten_intern({basis, fs::path(basis.string() + ".exe")}, z, tiefe);
        return a ? *a : Aufloesung{};
    }
    if (name == "npm" || name == "npx") {
        Aufloesung node = finden_intern(z, "node", tiefe);
        if (node.art == Aufloesung::Programm && node.pfad.has_parent_path()) {
            fs::path skript = node.pfad.parent_path() / (name == "npm" ? "node_modules/npm/bin/npm-cli.js"
                                                                       : "node_modules/npm/bin/npx-cli.js");
            // The layout beside node holds on Windows; elsewhere npm is found on PATH like any program.
            std::error_code ec;
            if (fs::is_regular_file(skript, ec))
                return Aufloesung{Aufloesung::Interpreter, node.pfad, {text_aus_bytes(skript.string())}};
        }
    }
    const std::string* pfad = z.variable("PATH");
    std::optional<Aufloesung> batch;
    if (pfad) {
        for (const auto& ordner : pfad_liste(*pfad)) {
            fs::path o(ordner);
            std::vector<fs::path> kandidaten = {o / (name + ".exe"), o / name, o / (name + ".cmd"),
                                                o / (name + ".bat")};
            for (const auto& k : kandidaten) {
                auto a = kandidat_pruefen(k, z, tiefe);
                if (!a)
                    continue;
                if (a->art == Aufloesung::CmdBatDatei) {
                    if (!batch)
                        batch = a;
                    continue;
                }
                return *a;
            }
        }
    }
    return batch ? *batch : Aufloesung{};
}

// Appends a program's output; when memory runs out the rest is still read (so that the program does
// not block on a full pipe) but dropped.
void anhaengen(Puffer& ziel, std::string_view daten, bool& voll) {
    if (voll)
        return;
    try {
        ziel.append(daten);
    } catch (const std::bad_alloc&) {
        voll = true;
    }
}

// Reads a script file to its end and closes it.
void reader(int fd, std::string* ziel) {
    char buf[65536];
    bool voll = false;
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        anhaengen(*ziel, std::string_view(buf, static_cast<size_t>(n)), voll);
    }
    ::close(fd);
}

std::map<std::string, EigenesProgramm>& eigene_programme() {
    static std::map<std::string, EigenesProgramm> tabelle;
    return tabelle;
}

} // namespace

void eigenes_programm_setzen(const std::string& name, EigenesProgramm programm) {
    eigene_programme()[name] = std::move(programm);
}

Aufloesung programm_finden(const ShellZustand& z, const std::string& name) {
    return finden_intern(z, name, 0);
}

std::optional<Aufloesung> shebang_lesen(const ShellZustand& z, const fs::path& kandidat) {
    return shebang_intern(z, kandidat, 0);
}

std::optional<Aufloesung> kandidaten_pruefen(const std::vector<fs::path>& kandidaten, const ShellZustand& z) {
    return kandidaten_intern(kandidaten, z, 0);
}

bool ist_windows_shell(const std::string& programm) {
    std::string t = klein_ascii(text_aus_bytes(programm));
    size_t s = t.find_last_of("/\\");
    if (s != std::string::npos)
        t = t.substr(s + 1);
    if (t.size() >= 4 && t.compare(t.size() - 4, 4, ".exe") == 0)
        t.resize(t.size() - 4);
    return t == "cmd" || t == "pwsh" || t == "powershell" || t == "powershell_ise" || t == "wscript" ||
           t == "cscript";
}

std::vector<std::pair<std::string, std::string>> exportierte_variablen(const ShellZustand& z) {
    std::vector<std::pair<std::string, std::string>> aus;
    for (const auto& [n, w] : z.variablen)
        if (!z.lokal.count(n))
            aus.emplace_back(n, w);
    return aus;
}

int32_t ShellZustand::befehl_verteilen(const std::vector<std::string>& woerter,
                                       const Zuweisungen& zuweisungen, ShellEingabe& eingabe, Puffer& aus,
                                       Puffer& err) {
    if (halt_pruefen())
        return -1;
    if (verboten(woerter, err))
        return 126;
    const std::string& wort = woerter[0];
    if (befehle::ist_eingebaut(wort)) {
        struct Gesichert {
            std::string name;
            std::optional<std::string> wert;
            bool war_lokal;
        };
        std::vector<Gesichert> gesichert;
        for (const auto& [n, w] : zuweisungen) {
            const std::string* alt = variable(n);
            gesichert.push_back(
                {n, alt ? std::optional<std::string>(*alt) : std::nullopt, lokal.count(n) > 0});
        }
        for (const auto& [n, w] : zuweisungen) {
            variablen[n] = w;
            lokal.erase(n);
        }
        int32_t st = befehle::eingebaut_ausfuehren(*this, woerter, eingabe, aus, err);
        for (const auto& g : gesichert) {
            if (g.wert)
                variablen[g.name] = *g.wert;
            else
                variablen.erase(g.name);
            if (g.war_lokal)
                lokal.insert(g.name);
            else
                lokal.erase(g.name);
        }
        return st;
    }
    std::vector<std::string> rest(woerter.begin() + 1, woerter.end());
    if (auto eigen = eigene_programme().find(wort); eigen != eigene_programme().end())
        return eigen->second(*this, rest, eingabe, aus, err);
    Aufloesung a = programm_finden(*this, wort);
    switch (a.art) {
    case Aufloesung::Programm:
        return programm_starten(*this, a.pfad, rest, zuweisungen, eingabe, aus, err);
    case Aufloesung::Interpreter: {
        std::vector<std::string> args = a.vorne;
        args.insert(args.end(), rest.begin(), rest.end());
        return programm_starten(*this, a.pfad, args, zuweisungen, eingabe, aus, err);
    }
    case Aufloesung::ShSkript: {
        std::string bytes;
        {
            int fd = ::open(a.pfad.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) {
                err += "sh: " + wort + ": " + fehler_text(std::error_code(errno, std::generic_category())) +
                       "\n";
                return 126;
            }
            reader(fd, &bytes);
        }
        ShellZustand kopie = klonen();
        for (const auto& [n, w] : zuweisungen) {
            kopie.variablen[n] = w;
            kopie.lokal.erase(n);
        }
        int32_t st = kopie.unterskript(text_aus_bytes(bytes), wort, rest, eingabe, aus, err);
        if (kopie.ablauf.art == Ablauf::Gestoppt)
            ablauf = {Ablauf::Gestoppt, 0};
        return st;
    }
    case Aufloesung::CmdBatDatei:
        err += "sh: " + wort + ": " + pfad_text(a.pfad) +
               " ist eine .cmd/.bat-Datei \xE2\x80\x93 die braucht cmd.exe, das startet die App nie.\n";
        return 126;
    default:
        err += "sh: " + wort + ": Befehl nicht gefunden\n";
        return 127;
    }
}

int32_t programm_starten(ShellZustand& z, const fs::path& programm, const std::vector<std::string>& argumente,
                         const Zuweisungen& zuweisungen, ShellEingabe& eingabe, Puffer& aus, Puffer& err) {
    // Environment: exported variables, then the command's assignments (a later one replaces an earlier one).
    std::map<std::string, std::string> umgebung;
    for (auto& [n, w] : exportierte_variablen(z))
        umgebung[n] = w;
    for (auto& [n, w] : zuweisungen)
        umgebung[n] = w;
    std::vector<std::string> env_texte;
    env_texte.reserve(umgebung.size());
    for (auto& [n, w] : umgebung)
        env_texte.push_back(n + "=" + w);

    std::string prog = programm.string();
    // Windows command interpreters are never started: they count as not found.
    if (ist_windows_shell(prog)) {
        err += "sh: " + pfad_text(programm) + ": Datei oder Ordner nicht gefunden\n";
        return 127;
    }

    basis::ProzessAuftrag auftrag;
    auftrag.programm = std::move(prog);
    auftrag.argumente = argumente;
    auftrag.umgebung = std::move(env_texte);
    auftrag.ordner = z.ordner.string();
    // The program takes what is left of the command's input; without any it reads /dev/null.
    if (eingabe.gegeben) {
        auftrag.eingabe = basis::Eingabe::text;
        if (eingabe.position < eingabe.daten.size())
            auftrag.eingabe_text = std::string_view(eingabe.daten).substr(eingabe.position);
    }
    eingabe.position = eingabe.daten.size();
    // Deadline and stop flag of the run; children the program left on its pipes are waited for
    // within them, and a stop ends the program and its children together.
    auftrag.halt = [&z] { return z.halt_pruefen(); };
    // Past the buffer bound the program meets a pipe without reader; the caller cuts the one byte over.
    // Output that goes to a file the program writes there itself, after what came before it.
    auftrag.ausgabe_max = aus.size() > PUFFER_GRENZE ? 0 : PUFFER_GRENZE + 1 - aus.size();
    if (auto* datei = z.ausgabe_datei(aus)) {
        datei_leeren(*datei, aus);
        auftrag.ausgabe_fd = datei->fd;
    }
    bool aus_voll = false, err_voll = false;
    auftrag.ausgabe_empfang = [&](std::string_view d) { anhaengen(aus, d, aus_voll); };
    auftrag.fehler_empfang = [&](std::string_view d) {
        if (err.size() < PUFFER_GRENZE)
            anhaengen(err, d.substr(0, PUFFER_GRENZE - err.size()), err_voll);
    };

    basis::ProzessErgebnis e = basis::prozess_ausfuehren(auftrag);
    if (e.ende == basis::ProzessEnde::nicht_gestartet) {
        err += "sh: " + pfad_text(programm) + ": " + fehler_text(e.fehler) + "\n";
        return e.fehler == std::errc::no_such_file_or_directory ? 127 : 126;
    }
    // Cut short, or its status lost: the run counts as stopped.
    if (e.ende != basis::ProzessEnde::beendet || (e.exit_code < 0 && e.signal == 0)) {
        z.ablauf = {Ablauf::Gestoppt, 0};
        return -1;
    }
    // The byte read past the bound is not kept; the program itself met the closed pipe, the shell
    // that started it goes on.
    if (aus.size() > PUFFER_GRENZE)
        aus.resize(PUFFER_GRENZE);
    return e.signal != 0 ? 128 + e.signal : e.exit_code;
}

} // namespace eigen_sh
