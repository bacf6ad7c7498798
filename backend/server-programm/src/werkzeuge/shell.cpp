// Commands of the tools: the built-in shell as a child process (never a system shell), git through
// the built-in git, and the process-wide table of background jobs.
#include <algorithm>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "eigen_git/mod.hpp"
#include "eigen_sh/mod.hpp"
#include "lib/lib.hpp"
#include "werkzeug_katalog.hpp"
#include "werkzeuge/werkzeuge.hpp"

namespace fs = std::filesystem;

namespace werkzeuge {

namespace {

std::mutex programm_mutex;
std::optional<fs::path> shell_programm_pfad;

fs::path eigenes_programm() {
    std::lock_guard sperre(programm_mutex);
    if (shell_programm_pfad)
        return *shell_programm_pfad;
    std::error_code ec;
    fs::path p = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path("/proc/self/exe") : p;
}

// What this process starts itself as: the link itself, not its target, so that a program file
// replaced on disk while the server runs (an update) still starts the running version.
fs::path eigenes_programm_starten() {
    std::lock_guard sperre(programm_mutex);
    return shell_programm_pfad ? *shell_programm_pfad : fs::path("/proc/self/exe");
}

} // namespace

std::vector<std::string> shell_umgebung() {
    auto umgebung = basis::umgebung_uebernehmen({"PATH", "HOME", "LANG", "TMPDIR"});
    // The tools installed for agents come first on the PATH.
    if (auto pfad = werkzeug_katalog::pfad_mit_werkzeugen()) {
        std::erase_if(umgebung, [](const std::string& e) { return e.starts_with("PATH="); });
        umgebung.push_back("PATH=" + *pfad);
    }
    return umgebung;
}

ShellBefehl eingebaute_shell(const std::string& befehl) {
    return {eigenes_programm_starten(), {"--sh", "-c", befehl}};
}

namespace {

constexpr size_t AUSGABE_BEHALTEN = size_t{8} << 20;

struct Lauf {
    basis::ProzessEnde ende = basis::ProzessEnde::beendet;
    int code = -1;
    std::string fehler; // why it could not start
    std::string ausgabe, fehlerausgabe;
};

// A one-command "git …" line runs in the built-in git on this thread.
std::optional<Lauf> git_lauf(const std::string& befehl, const fs::path& ordner) {
    auto woerter = eigen_git::befehlszeile_zerlegen(befehl);
    if (!woerter || woerter->empty() || (*woerter)[0] != "git")
        return std::nullopt;
    std::vector<std::string> rest(woerter->begin() + 1, woerter->end());
    eigen_git::GitAusgabe g = eigen_git::git_befehl(rest, ordner);
    Lauf l;
    l.code = g.code;
    l.ausgabe = std::move(g.aus);
    l.fehlerausgabe = std::move(g.err);
    return l;
}

// A child in its own process group with the allowlisted environment and empty input. With
// `gruppe_beenden` whatever it leaves behind is killed half a second after its end.
Lauf kind_laufen(std::string programm, std::vector<std::string> argumente, const fs::path& ordner,
                 std::chrono::seconds grenze, std::stop_token stopp, bool gruppe_beenden = true,
                 std::vector<std::string> umgebung = {}) {
    basis::ProzessAuftrag a;
    a.programm = std::move(programm);
    a.argumente = std::move(argumente);
    a.umgebung = shell_umgebung();
    a.umgebung.insert(a.umgebung.end(), std::make_move_iterator(umgebung.begin()),
                      std::make_move_iterator(umgebung.end()));
    a.ordner = ordner.string();
    a.eingabe = basis::Eingabe::leer;
    a.behalten_max = AUSGABE_BEHALTEN;
    a.zeitlimit = std::chrono::duration_cast<std::chrono::milliseconds>(grenze);
    a.stopp = std::move(stopp);
    if (gruppe_beenden)
        a.nachlauf = std::chrono::milliseconds(500);
    basis::ProzessErgebnis e = basis::prozess_ausfuehren(a);
    Lauf l;
    l.ende = e.ende;
    l.code = e.exit_code >= 0 ? e.exit_code : (e.signal ? 128 + e.signal : -1);
    if (e.ende == basis::ProzessEnde::nicht_gestartet)
        l.fehler = e.fehler ? e.fehler.message() : "unbekannt";
    l.ausgabe = std::move(e.ausgabe);
    l.fehlerausgabe = std::move(e.fehlerausgabe);
    return l;
}

Lauf befehl_laufen(const Werkzeugumgebung& u, const std::string& befehl, std::chrono::seconds grenze,
                   std::stop_token stopp) {
    if (auto g = git_lauf(befehl, u.arbeitsordner))
        return *g;
    // Even a plain program call goes through the built-in shell: it holds what really runs against
    // the account's shell rules and ends every process of the call, also one in a session of its own.
    std::vector<std::string> umgebung;
    if (!u.shell_verbote.empty())
        umgebung.push_back("ZELTA_SHELL_VERBOTE=" + nlohmann::json(u.shell_verbote).dump());
    return kind_laufen(eigenes_programm_starten().string(), {"--sh", "-c", befehl}, u.arbeitsordner, grenze,
                       std::move(stopp), true, std::move(umgebung));
}

// Standard output, the "[stderr]" block when there is one, trailing white space removed.
std::string ausgabe_verbinden(std::string_view ausgabe, std::string_view fehlerausgabe) {
    std::string text = utf8_ersetzen(ausgabe);
    if (!lib::trimmen(fehlerausgabe).empty())
        text += "\n[stderr]\n" + utf8_ersetzen(fehlerausgabe);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.pop_back();
    return text;
}
std::string ausgabe_verbinden(const Lauf& l) {
    return ausgabe_verbinden(l.ausgabe, l.fehlerausgabe);
}

std::string letzte_zeilen(std::string_view text, size_t n) {
    size_t pos = text.size();
    for (size_t gezaehlt = 0; pos > 0; --pos) {
        if (text[pos - 1] == '\n' && ++gezaehlt == n)
            break;
    }
    return std::string(text.substr(pos));
}

// ---------------------------------------------------------------- background jobs

struct HintergrundArbeit {
    enum class Zustand { laeuft, fertig, nicht_gestartet, zeitlimit };
    std::string konto;
    std::string label;
    Zustand zustand = Zustand::laeuft;
    int code = 0;
    std::string text; // last lines, or why it did not start
    uint64_t sekunden = 0;
    std::optional<std::string> zusammenfassung;
};

std::mutex& tabelle_mutex() {
    static std::mutex m;
    return m;
}
std::unordered_map<std::string, HintergrundArbeit>& tabelle() {
    static std::unordered_map<std::string, HintergrundArbeit> t;
    return t;
}

std::string eintragen(const std::string& konto, std::string label) {
    std::string id = "bg-" + lib::zufall_kennung(6);
    hintergrund_eintragen(id, konto, std::move(label));
    return id;
}

void abschliessen(const std::string& id, const std::function<void(HintergrundArbeit&)>& setzen) {
    std::lock_guard sperre(tabelle_mutex());
    auto it = tabelle().find(id);
    if (it != tabelle().end())
        setzen(it->second);
}

} // namespace

void hintergrund_eintragen(const std::string& id, const std::string& konto, std::string label) {
    std::lock_guard sperre(tabelle_mutex());
    auto& t = tabelle();
    if (t.size() >= 200)
        std::erase_if(t,
                      [](const auto& p) { return p.second.zustand != HintergrundArbeit::Zustand::laeuft; });
    HintergrundArbeit h;
    h.konto = konto;
    h.label = std::move(label);
    t.emplace(id, std::move(h));
}

void hintergrund_stand_setzen(const std::string& kennung, std::string text) {
    abschliessen(kennung, [&](HintergrundArbeit& h) { h.zusammenfassung = std::move(text); });
}

void hintergrund_beenden(const std::string& id, const JobAusgang& ausgang,
                         std::optional<std::string> zusammenfassung) {
    abschliessen(id, [&](HintergrundArbeit& h) {
        switch (ausgang.art) {
        case JobAusgang::Art::beendet:
            h.zustand = HintergrundArbeit::Zustand::fertig;
            break;
        case JobAusgang::Art::nicht_gestartet:
            h.zustand = HintergrundArbeit::Zustand::nicht_gestartet;
            break;
        case JobAusgang::Art::zeitlimit:
            h.zustand = HintergrundArbeit::Zustand::zeitlimit;
            break;
        }
        h.code = ausgang.code;
        h.text = ausgang.text;
        h.sekunden = ausgang.sekunden;
        h.zusammenfassung = std::move(zusammenfassung);
    });
}

void shell_programm_setzen(fs::path programm) {
    std::lock_guard sperre(programm_mutex);
    shell_programm_pfad = std::move(programm);
}

ShellBefehl shell_befehl_bauen(const std::string& befehl, const fs::path& ordner) {
    // With the program given the device library's command cannot fail.
    auto b = std::get<werkzeug_katalog::ProzessBefehl>(
        werkzeug_katalog::shell_befehl_bauen(befehl, ordner, eigenes_programm()));
    return {std::move(b.programm), std::move(b.argumente)};
}

std::string ort_der_shell(const Werkzeugumgebung& u) {
    std::string pfad = lib::trimmen_unicode(u.arbeitsordner.string());
    std::replace(pfad.begin(), pfad.end(), '\\', '/');
    return pfad.empty() ? std::string("PC") : "PC · " + pfad;
}

Ausfuehrung shell_ausfuehren(const Werkzeugumgebung& u, const std::string& befehl) {
    Lauf l = befehl_laufen(u, befehl, u.shell_zeitlimit, u.stopp);
    if (l.ende == basis::ProzessEnde::nicht_gestartet)
        return {"Shell nicht startbar: " + l.fehler, true};
    if (l.ende == basis::ProzessEnde::zeitlimit)
        return {fmt::format("Zeitlimit {} s überschritten, Befehl beendet.", u.shell_zeitlimit.count()),
                true};
    if (l.ende == basis::ProzessEnde::gestoppt)
        return {"Befehl gestoppt.", true};
    return {shell_text(l.ausgabe, l.fehlerausgabe, l.code, ort_der_shell(u)), l.code != 0};
}

std::string shell_text(std::string_view ausgabe, std::string_view fehlerausgabe, int32_t code,
                       std::string_view ort) {
    return ausgabe_kuerzen(
        fmt::format("{}\n[Exit-Code {}] ({})", ausgabe_verbinden(ausgabe, fehlerausgabe), code, ort));
}

std::variant<BefehlErgebnis, std::string> befehl_im_ordner(const fs::path& ordner, const std::string& befehl,
                                                           std::chrono::seconds grenze,
                                                           std::stop_token stopp) {
    // The node's own POSIX shell: the tools write here-documents and find clean-ups for it. A run it
    // starts detached (the video evaluation) outlives the command, as it does on the node.
    Lauf l = kind_laufen("/bin/sh", {"-c", befehl}, ordner, grenze, std::move(stopp), false);
    if (l.ende == basis::ProzessEnde::nicht_gestartet)
        return l.fehler;
    if (l.ende == basis::ProzessEnde::zeitlimit)
        return std::string("Zeitlimit");
    if (l.ende == basis::ProzessEnde::gestoppt)
        return std::string("Befehl gestoppt.");
    return BefehlErgebnis{utf8_ersetzen(l.ausgabe), l.code, utf8_ersetzen(l.fehlerausgabe)};
}

namespace {

// The job's task: runs the command under its limit and writes the outcome into its entry; a test
// job also gets the test summary. `danach` hears the outcome once it is in the table.
std::string job_starten(const Werkzeugumgebung& u, const std::string& befehl, std::string label,
                        std::chrono::seconds grenze, bool test,
                        std::function<void(const JobAusgang&)> danach = {}) {
    std::string id = eintragen(u.konto, std::move(label));
    std::thread([u, befehl, id, grenze, test, danach = std::move(danach)] {
        JobAusgang a;
        std::optional<std::string> zusammenfassung;
        try {
            Lauf l = befehl_laufen(u, befehl, grenze, std::stop_token{});
            if (l.ende == basis::ProzessEnde::nicht_gestartet) {
                a.art = JobAusgang::Art::nicht_gestartet;
                a.text = "Shell nicht startbar: " + l.fehler;
                if (test)
                    zusammenfassung = "Tests nicht gestartet.";
            } else if (l.ende == basis::ProzessEnde::zeitlimit || l.ende == basis::ProzessEnde::gestoppt) {
                a.art = JobAusgang::Art::zeitlimit;
                a.sekunden = static_cast<uint64_t>(grenze.count());
                if (test)
                    zusammenfassung =
                        fmt::format("Zeitlimit {} s überschritten, Tests beendet.", grenze.count());
            } else {
                a.code = l.code;
                a.text = letzte_zeilen(ausgabe_verbinden(l), 20);
                if (test)
                    zusammenfassung = test_zusammenfassung(utf8_ersetzen(l.ausgabe) + "\n" +
                                                           utf8_ersetzen(l.fehlerausgabe));
            }
        } catch (const std::exception&) {
            a = {JobAusgang::Art::nicht_gestartet, 0, "Hintergrund-Aufgabe abgebrochen", 0};
            zusammenfassung.reset();
        }
        hintergrund_beenden(id, a, std::move(zusammenfassung));
        if (danach) {
            try {
                danach(a);
            } catch (const std::exception&) {
                // The job is done and recorded; a failed report must not take the process down.
            }
        }
    }).detach();
    return id;
}

} // namespace

std::string hintergrund_starten(const Werkzeugumgebung& u, const std::string& befehl,
                                std::function<void(const JobAusgang&)> danach) {
    return job_starten(u, befehl, lib::zeichen_anfang(lib::trimmen_unicode(befehl), 200), u.shell_zeitlimit,
                       false, std::move(danach));
}

std::string test_zusammenfassung(std::string_view ausgabe) {
    std::vector<std::string> zeilen, fehler;
    size_t rot = 0;
    size_t pos = 0;
    while (pos <= ausgabe.size()) {
        size_t lf = ausgabe.find('\n', pos);
        std::string_view roh =
            ausgabe.substr(pos, lf == std::string_view::npos ? std::string_view::npos : lf - pos);
        pos = lf == std::string_view::npos ? ausgabe.size() + 1 : lf + 1;
        std::string_view z = lib::trimmen(roh);
        if (z.starts_with("test result:") || z.starts_with("Tests:") || z.starts_with("Test Suites:") ||
            z.starts_with("Gesamt") || z.starts_with("Bestanden!") || z.starts_with("Fehler!") ||
            (z.starts_with("===") &&
             (z.find("passed") != std::string_view::npos || z.find("failed") != std::string_view::npos)))
            zeilen.emplace_back(z);
        if (z.size() >= 5 && ((z.starts_with("test ") && z.ends_with("FAILED")) || z.starts_with("FAILED ") ||
                              z.starts_with("FAIL ") || z.starts_with("Fehlgeschlagen "))) {
            ++rot;
            if (fehler.size() < 5)
                fehler.push_back(lib::zeichen_anfang(z, 160));
        }
    }
    std::string text;
    if (zeilen.empty())
        text = "keine Zusammenfassung erkannt";
    for (size_t i = zeilen.size() > 10 ? zeilen.size() - 10 : 0; i < zeilen.size(); ++i) {
        if (!text.empty())
            text += '\n';
        text += zeilen[i];
    }
    text += fmt::format("\nRot: {}", rot);
    for (const auto& f : fehler)
        text += "\n  - " + f;
    return text;
}

Ausfuehrung tests_laufen(const Werkzeugumgebung& u, std::string_view ordner_text) {
    std::string ordner(lib::trimmen_unicode(ordner_text));
    while (!ordner.empty() && ordner.front() == '/')
        ordner.erase(0, 1);
    while (!ordner.empty() && ordner.back() == '/')
        ordner.pop_back();
    auto r = pfad_aufloesen(u, ordner);
    if (auto* t = std::get_if<std::string>(&r))
        return {*t, true};
    const fs::path& ziel = std::get<fs::path>(r);
    std::vector<std::string> namen;
    std::error_code ec;
    for (fs::directory_iterator it(ziel, ec), ende; !ec && it != ende; it.increment(ec))
        namen.push_back(it->path().filename().string());
    auto hat = [&](std::string_view n) { return std::find(namen.begin(), namen.end(), n) != namen.end(); };
    auto endet = [&](std::string_view e) {
        return std::any_of(namen.begin(), namen.end(), [&](const std::string& n) { return n.ends_with(e); });
    };
    std::string paket;
    if (hat("package.json"))
        paket = lib::datei_lesen(ziel / "package.json").value_or(std::string());
    std::string art, befehl;
    if (hat("Cargo.toml"))
        art = "cargo", befehl = "cargo test";
    else if (paket.find("\"test\"") != std::string::npos)
        art = "npm", befehl = "npm test";
    else if (endet(".sln") || endet(".csproj"))
        art = "dotnet", befehl = "dotnet test";
    else if (hat("pytest.ini") || hat("pyproject.toml") || hat("tests"))
        art = "pytest", befehl = "python -m pytest -q";
    else
        return {"Keine Tests gefunden (kein Cargo.toml, package.json mit test, .sln/.csproj oder pytest).",
                true};
    std::string zeile = befehl;
    if (!ordner.empty()) {
        std::string wort;
        for (char c : ordner)
            wort += c == '\'' ? std::string("'\\''") : std::string(1, c);
        zeile = fmt::format("cd '{}' && {}", wort, befehl);
    }
    std::string id = job_starten(u, zeile, fmt::format("{}: {}", art, befehl), u.test_zeitlimit, true);
    return {
        fmt::format("Tests laufen im Hintergrund ({}, Kennung {}). Stand mit befehl_status {}.", art, id, id),
        false};
}

Ausfuehrung befehl_status(const std::string& konto, std::string_view kennung) {
    std::string id(lib::trimmen(kennung));
    std::lock_guard sperre(tabelle_mutex());
    auto it = tabelle().find(id);
    // Another account's job is as unknown as one that never was.
    if (it == tabelle().end() || it->second.konto != konto)
        return {fmt::format("Keine Hintergrund-Arbeit mit der Kennung {}.", id), true};
    const auto& h = it->second;
    std::string l = fmt::format("„{}“", h.label);
    std::string text;
    switch (h.zustand) {
    case HintergrundArbeit::Zustand::laeuft:
        text = l + ": läuft noch.";
        break;
    case HintergrundArbeit::Zustand::fertig:
        text = fmt::format("{}: fertig, Exit-Code {}.\nLetzte Zeilen:\n{}", l, h.code, h.text);
        break;
    case HintergrundArbeit::Zustand::nicht_gestartet:
        text = fmt::format("{}: nicht gestartet: {}", l, h.text);
        break;
    case HintergrundArbeit::Zustand::zeitlimit:
        text = fmt::format("{}: Zeitlimit {} s überschritten, Befehl beendet.", l, h.sekunden);
        break;
    }
    if (h.zusammenfassung)
        text += "\n" + *h.zusammenfassung;
    return {text, false};
}

std::string hintergrund_fertig_melden(std::string_view bezeichnung, const JobAusgang& a) {
    std::string l = lib::zeichen_anfang(lib::trimmen_unicode(bezeichnung), 200);
    switch (a.art) {
    case JobAusgang::Art::beendet:
        if (a.code == 0)
            return fmt::format("Hintergrund-Arbeit fertig: „{}“ – ok, Exit-Code 0.\nLetzte Zeilen:\n{}", l,
                               a.text);
        return fmt::format("Hintergrund-Arbeit fertig: „{}“ – Fehler, Exit-Code {}.\nLetzte Zeilen:\n{}", l,
                           a.code, a.text);
    case JobAusgang::Art::nicht_gestartet:
        return fmt::format("Hintergrund-Arbeit fertig: „{}“ – Fehler, nicht gestartet: {}", l, a.text);
    case JobAusgang::Art::zeitlimit:
        break;
    }
    return fmt::format(
        "Hintergrund-Arbeit fertig: „{}“ – Fehler, Zeitlimit {} s überschritten, Befehl beendet.", l,
        a.sekunden);
}

bool exit_code_pruefen(std::string_view text) {
    // The last marker counts: a command may print a file that holds one of its own.
    auto pos = text.rfind("[Exit-Code ");
    if (pos == std::string_view::npos)
        return false;
    std::string_view rest = text.substr(pos + 11);
    return !rest.starts_with("0]");
}

} // namespace werkzeuge
