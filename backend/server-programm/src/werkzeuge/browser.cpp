// The agent browser window: the desktop program in its `--browser` mode as a child of the server,
// one per work folder, driven by one JSON line each way per command.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "bildschirm/bildschirm.hpp"
#include "lib/lib.hpp"
#include "werkzeuge/browser_foto.hpp"
#include "werkzeuge/werkzeuge.hpp"

extern char** environ;

namespace werkzeuge::browser {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Ergebnis = std::variant<json, std::string>;

constexpr auto ANTWORT_FRIST = std::chrono::seconds(30);
constexpr const char* PROGRAMM_NAME = "zelta-os";

Ergebnis fehler(std::string text) {
    return Ergebnis(std::in_place_index<1>, std::move(text));
}

// A running window: the child in a process group of its own, its two pipe ends and the reader's
// buffer, which keeps a part of a line read when a wait ended. Dropping it ends the child.
struct BrowserFenster {
    pid_t pid = -1;
    int eingabe = -1;
    int ausgabe = -1;
    std::string puffer;
    bool beendet = false;
    uint64_t naechste_id = 1;

    BrowserFenster() = default;
    BrowserFenster(const BrowserFenster&) = delete;
    BrowserFenster& operator=(const BrowserFenster&) = delete;
    ~BrowserFenster() {
        if (eingabe >= 0)
            ::close(eingabe);
        if (ausgabe >= 0)
            ::close(ausgabe);
        if (pid > 0 && !beendet) {
            ::kill(-pid, SIGKILL);
            ::kill(pid, SIGKILL);
            while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
    }

    // Whether the child still runs; a failed question counts as ended.
    bool laeuft() {
        if (beendet)
            return false;
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == 0)
            return true;
        beendet = true;
        return false;
    }
};

enum class Zeile { gelesen, ende, frist, fehler };

// One line of the window's output, "\r" before its "\n" dropped, read until the deadline.
Zeile zeile_lesen(BrowserFenster& f, std::chrono::steady_clock::time_point frist, std::string& zeile,
                  std::string& fehlertext) {
    for (;;) {
        if (size_t lf = f.puffer.find('\n'); lf != std::string::npos) {
            zeile = f.puffer.substr(0, lf);
            f.puffer.erase(0, lf + 1);
            if (zeile.ends_with('\r'))
                zeile.pop_back();
            return Zeile::gelesen;
        }
        const auto rest =
            std::chrono::duration_cast<std::chrono::milliseconds>(frist - std::chrono::steady_clock::now());
        if (rest.count() <= 0)
            return Zeile::frist;
        pollfd p{f.ausgabe, POLLIN, 0};
        const int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(rest.count(), 1000)));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            fehlertext = std::strerror(errno);
            return Zeile::fehler;
        }
        if (n == 0)
            continue;
        char block[4096];
        const ssize_t gelesen = ::read(f.ausgabe, block, sizeof block);
        if (gelesen < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            fehlertext = std::strerror(errno);
            return Zeile::fehler;
        }
        if (gelesen == 0)
            return Zeile::ende;
        f.puffer.append(block, static_cast<size_t>(gelesen));
    }
}

// "+5" or "300": seconds from 1 to 300; anything else leaves the default.
std::chrono::seconds start_frist() {
    const char* roh = std::getenv("ZELTA_BROWSER_START_SEK");
    if (!roh)
        return std::chrono::seconds(30);
    std::string_view t = roh;
    if (t.starts_with('+'))
        t.remove_prefix(1);
    if (t.empty() || t.find_first_not_of("0123456789") != std::string_view::npos)
        return std::chrono::seconds(30);
    t.remove_prefix(std::min(t.find_first_not_of('0'), t.size()));
    if (t.size() > 3)
        return std::chrono::seconds(30);
    const int n = t.empty() ? 0 : std::stoi(std::string(t));
    return std::chrono::seconds(n >= 1 && n <= 300 ? n : 30);
}

// Starts the window and waits for its first line; the new record, or why there is none.
std::variant<std::unique_ptr<BrowserFenster>, std::string> fenster_starten(const Werkzeugumgebung& u) {
    using E = std::variant<std::unique_ptr<BrowserFenster>, std::string>;
    auto programm = app_programm_finden(u);
    if (!programm)
        return E(std::in_place_index<1>,
                 "Browser-Fenster gibt es nur in der Desktop-App (zelta-os fehlt neben dem Server).");
    std::vector<std::string> umgebung;
    for (char** e = environ; e && *e; ++e) {
        std::string_view z = *e;
        if (z.starts_with("ZELTA_NETZ_AUSNAHMEN=") || z.starts_with("ZELTA_FENSTER_POS=") ||
            z.starts_with("ZELTA_FENSTER_OBEN="))
            continue;
        umgebung.emplace_back(z);
    }
    std::string ausnahmen;
    for (const auto& a : u.netz_ausnahmen)
        ausnahmen += (ausnahmen.empty() ? "" : ",") + a;
    umgebung.push_back("ZELTA_NETZ_AUSNAHMEN=" + ausnahmen);
    if (const char* pos = std::getenv("ZELTA_BROWSER_POS"); pos && lib::utf8_gueltig(pos))
        umgebung.push_back(std::string("ZELTA_FENSTER_POS=") + pos);
    if (std::getenv("ZELTA_BROWSER_OBEN"))
        umgebung.push_back("ZELTA_FENSTER_OBEN=1");

    int rein[2], raus[2];
    if (::pipe2(rein, O_CLOEXEC) != 0)
        return E(std::in_place_index<1>, "kein stdin");
    if (::pipe2(raus, O_CLOEXEC) != 0) {
        ::close(rein[0]);
        ::close(rein[1]);
        return E(std::in_place_index<1>, "kein stdout");
    }
    posix_spawn_file_actions_t aktionen;
    posix_spawn_file_actions_init(&aktionen);
    posix_spawn_file_actions_adddup2(&aktionen, rein[0], 0);
    posix_spawn_file_actions_adddup2(&aktionen, raus[1], 1);
    posix_spawn_file_actions_addopen(&aktionen, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t leer;
    sigemptyset(&leer);
    posix_spawnattr_setsigmask(&attr, &leer);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
    std::string pfad = programm->string();
    std::vector<char*> argv{pfad.data(), const_cast<char*>("--browser"), nullptr};
    std::vector<char*> envp;
    for (auto& e : umgebung)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, pfad.c_str(), &aktionen, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&aktionen);
    posix_spawnattr_destroy(&attr);
    ::close(rein[0]);
    ::close(raus[1]);
    if (rc != 0) {
        ::close(rein[1]);
        ::close(raus[0]);
        return E(std::in_place_index<1>, fmt::format("Browser-Fenster startet nicht: {}", std::strerror(rc)));
    }
    auto f = std::make_unique<BrowserFenster>();
    f->pid = pid;
    f->eingabe = rein[1];
    f->ausgabe = raus[0];
    std::string zeile, text;
    switch (zeile_lesen(*f, std::chrono::steady_clock::now() + start_frist(), zeile, text)) {
    case Zeile::gelesen:
        return E(std::in_place_index<0>, std::move(f));
    case Zeile::ende:
        // A program that cannot run (a folder, no execute right) ends here as well: the child
        // exits 127 before its first line.
        if (int status = 0; ::waitpid(pid, &status, 0) == pid) {
            f->beendet = true;
            if (WIFEXITED(status) && WEXITSTATUS(status) == 127)
                return E(std::in_place_index<1>, "Browser-Fenster startet nicht: Programm nicht ausführbar");
        }
        return E(std::in_place_index<1>, "Browser-Fenster beendet sich sofort.");
    case Zeile::frist:
        return E(std::in_place_index<1>, "Browser-Fenster meldet sich nicht.");
    case Zeile::fehler:
        break;
    }
    return E(std::in_place_index<1>, std::move(text));
}

// One slot per work folder; its lock serves the commands of that folder one after another.
struct Platz {
    std::mutex sperre;
    std::unique_ptr<BrowserFenster> fenster;
};

std::mutex register_sperre;
std::map<fs::path, std::shared_ptr<Platz>>& fenster_je_ordner() {
    static std::map<fs::path, std::shared_ptr<Platz>> karte;
    return karte;
}

bool alles_geschrieben(int fd, std::string_view daten, std::string& fehlertext) {
    lib::PipeSperre sperre;
    if (const int e = lib::alles_schreiben(fd, daten)) {
        fehlertext = std::strerror(e);
        return false;
    }
    return true;
}

std::string seite(const json& ergebnis) {
    return browser_antwort_lesen(ergebnis);
}

} // namespace

std::optional<fs::path> app_programm_finden(const Werkzeugumgebung& u) {
    std::error_code ec;
    if (u.browser_programm && fs::exists(fs::symlink_status(*u.browser_programm, ec)))
        return u.browser_programm;
    fs::path eigen = fs::read_symlink("/proc/self/exe", ec);
    if (ec)
        return std::nullopt;
    fs::path ordner = eigen.parent_path();
    for (int i = 0; i < 3 && !ordner.empty(); ++i) {
        const fs::path kandidat = ordner / PROGRAMM_NAME;
        if (fs::is_regular_file(kandidat, ec))
            return kandidat;
        if (ordner == ordner.parent_path())
            break;
        ordner = ordner.parent_path();
    }
    return std::nullopt;
}

std::optional<fs::path> programm_finden() {
    std::error_code ec;
    const fs::path eigen = fs::read_symlink("/proc/self/exe", ec);
    if (!ec && fs::is_regular_file(eigen.parent_path() / PROGRAMM_NAME, ec))
        return eigen.parent_path() / PROGRAMM_NAME;
    const char* pfad = std::getenv("PATH");
    std::string_view rest = pfad ? pfad : "";
    while (!rest.empty()) {
        const auto ende = rest.find(':');
        const std::string_view teil = rest.substr(0, ende);
        if (!teil.empty()) {
            const fs::path kandidat = fs::path(teil) / PROGRAMM_NAME;
            if (fs::is_regular_file(kandidat, ec) && ::access(kandidat.c_str(), X_OK) == 0)
                return kandidat;
        }
        if (ende == std::string_view::npos)
            break;
        rest.remove_prefix(ende + 1);
    }
    return std::nullopt;
}

Ergebnis browser_fenster(json befehl, const Werkzeugumgebung& u) {
    std::shared_ptr<Platz> platz;
    {
        std::lock_guard l(register_sperre);
        auto& eintrag = fenster_je_ordner()[u.arbeitsordner];
        if (!eintrag)
            eintrag = std::make_shared<Platz>();
        platz = eintrag;
    }
    std::lock_guard l(platz->sperre);
    if (!platz->fenster || !platz->fenster->laeuft()) {
        auto neu = fenster_starten(u);
        if (neu.index() == 1)
            return fehler(std::get<1>(std::move(neu)));
        platz->fenster = std::get<0>(std::move(neu));
    }
    BrowserFenster& f = *platz->fenster;
    const uint64_t id = f.naechste_id++;
    if (!befehl.is_object())
        befehl = json::object();
    befehl["id"] = id;
    std::string text;
    if (!alles_geschrieben(f.eingabe, befehl.dump(-1, ' ', false, json::error_handler_t::replace) + "\n",
                           text))
        return fehler(fmt::format("Browser-Fenster: {}", text));
    const auto frist = std::chrono::steady_clock::now() + ANTWORT_FRIST;
    for (;;) {
        std::string zeile;
        switch (zeile_lesen(f, frist, zeile, text)) {
        case Zeile::frist:
            return fehler("Browser-Fenster antwortet nicht (30 s).");
        case Zeile::ende:
        case Zeile::fehler:
            platz->fenster.reset();
            return fehler("Browser-Fenster wurde geschlossen.");
        case Zeile::gelesen:
            break;
        }
        json a = json::parse(zeile, nullptr, false);
        // Late answers to earlier commands and anything that is not an answer are passed over.
        if (!a.is_object())
            continue;
        auto nr = a.find("id");
        if (nr == a.end() || !nr->is_number_unsigned() || nr->get<uint64_t>() != id)
            continue;
        if (a.contains("ok") && a["ok"] == json(true))
            return Ergebnis(std::in_place_index<0>, a.contains("ergebnis") ? a["ergebnis"] : json(nullptr));
        if (a.contains("fehler") && a["fehler"].is_string())
            return fehler(a["fehler"].get<std::string>());
        return fehler("Fehler im Browser-Fenster");
    }
}

Ausfuehrung fenster_werkzeug(std::string_view name, const json& a, const Werkzeugumgebung& u) {
    auto err = [](std::string t) { return Ausfuehrung{std::move(t), true}; };
    auto ok = [](std::string t) { return Ausfuehrung{std::move(t), false}; };
    auto senden = [&](json befehl) { return browser_fenster(std::move(befehl), u); };
    if (name == "browser_oeffnen") {
        const std::string url = text_feld_lesen(a, "url");
        if (auto g = netz::adresse_pruefen(url, u.netz_ausnahmen); g.index() == 1)
            return err(std::get<1>(g));
        if (auto r = senden({{"befehl", "oeffnen"}, {"url", url}}); r.index() == 1)
            return err(std::get<1>(std::move(r)));
        auto l = senden({{"befehl", "lesen"}});
        return l.index() == 1 ? err(std::get<1>(std::move(l))) : ok(seite(std::get<0>(l)));
    }
    if (name == "browser_lesen") {
        auto l = senden({{"befehl", "lesen"}});
        return l.index() == 1 ? err(std::get<1>(std::move(l))) : ok(seite(std::get<0>(l)));
    }
    if (name == "browser_klicken") {
        auto k = senden({{"befehl", "klicken"}, {"ziel", text_feld_lesen(a, "ziel")}});
        if (k.index() == 1)
            return err(std::get<1>(std::move(k)));
        auto l = senden({{"befehl", "lesen"}});
        if (l.index() == 1)
            return err(std::get<1>(std::move(l)));
        return ok(fmt::format("Geklickt. Jetzt: {}\n\n{}", text_feld_lesen(std::get<0>(k), "url"),
                              seite(std::get<0>(l))));
    }
    if (name == "browser_tippen") {
        auto t = senden({{"befehl", "tippen"},
                         {"ziel", text_feld_lesen(a, "ziel")},
                         {"text", text_feld_lesen(a, "text")}});
        if (t.index() == 1)
            return err(std::get<1>(std::move(t)));
        const json& w = std::get<0>(t);
        const std::string feld = w.is_object() && w.contains("feld") && w["feld"].is_string()
                                     ? w["feld"].get<std::string>()
                                     : std::string("Feld");
        return ok(fmt::format("Getippt in {}: „{}“", feld, text_feld_lesen(w, "wert")));
    }
    if (name == "browser_foto") {
        auto r = senden({{"befehl", "fenster"}});
        if (r.index() == 1)
            return err(std::get<1>(std::move(r)));
        const json& w = std::get<0>(r);
        auto ganz = [&](const char* k) -> std::optional<int64_t> {
            if (!w.is_object() || !w.contains(k) || !w[k].is_number_integer())
                return std::nullopt;
            if (w[k].is_number_unsigned() && w[k].get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
                return std::nullopt;
            return w[k].get<int64_t>();
        };
        auto masz = [&](const char* k, uint32_t vorgabe) {
            if (!w.is_object() || !w.contains(k) || !w[k].is_number_unsigned())
                return vorgabe;
            return static_cast<uint32_t>(w[k].get<uint64_t>());
        };
        const auto x = static_cast<int32_t>(ganz("x").value_or(0)),
                   y = static_cast<int32_t>(ganz("y").value_or(0));
        auto foto = bedienen::bildschirm_foto(x, y, masz("breite", 800), masz("hoehe", 600));
        if (foto.index() == 1)
            return err(std::get<1>(std::move(foto)));
        const std::string& bytes = std::get<0>(foto);
        auto datei = browser_foto_speichern(u, text_feld_lesen(a, "datei"), bytes);
        if (datei.index() == 1)
            return err(std::get<1>(std::move(datei)));
        return ok(fmt::format("Bildschirmfoto gespeichert: {} ({} Bytes)", std::get<0>(datei), bytes.size()));
    }
    return err(fmt::format("Werkzeug „{}“ gibt es nicht.", name));
}

} // namespace werkzeuge::browser

namespace werkzeuge {

std::variant<std::string, std::string> browser_foto_speichern(const Werkzeugumgebung& u, std::string datei,
                                                              std::string_view bytes) {
    using E = std::variant<std::string, std::string>;
    if (lib::trimmen_unicode(datei).empty())
        datei = fmt::format("bilder/browser-{}.png", lib::zufall_kennung(4));
    auto pfad = pfad_unter_wurzel(u.arbeitsordner, datei);
    if (pfad.index() == 1)
        return E(std::in_place_index<1>, std::get<1>(std::move(pfad)));
    if (auto f = datei_ersetzen(u, std::get<0>(pfad), bytes, true))
        return E(std::in_place_index<1>, std::move(f->text));
    return E(std::in_place_index<0>, std::move(datei));
}

} // namespace werkzeuge
