// What the web interface and the desktop app ask of the extension: its state, the prepared folder
// with the browser started on its extensions page, and the relay through which the desktop app hands
// the browser tool's commands to the extension linked to this server.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "browser/browser.hpp"
#include "browser/links.hpp"
#include "ereignisse/ereignisse.hpp"
#include "lib/lib.hpp"
#include "ordner.hpp"
#include "zugang/zugang.hpp"

namespace browser_ext {

namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

struct BekannterBrowser {
    fs::path programm;
    const char* id;
    const char* name;
    const char* seite;
};

struct Eintrag {
    const char* id;
    const char* name;
    const char* programm;
    const char* seite;
};

// The browsers looked for on PATH, in this order.
constexpr Eintrag BROWSER[] = {
    {"chromium", "Chromium", "chromium", "chrome://extensions/"},
    {"chrome", "Google Chrome", "google-chrome", "chrome://extensions/"},
    {"edge", "Microsoft Edge", "microsoft-edge", "edge://extensions/"},
    {"brave", "Brave", "brave-browser", "brave://extensions/"},
};

// The folders a browser program is looked for in: ZELTA_BROWSER_ORDNER when set (so that a test
// decides what is installed), else PATH.
std::vector<fs::path> suchordner() {
    std::vector<fs::path> aus;
    if (auto o = lib::umgebung_lesen("ZELTA_BROWSER_ORDNER"))
        return {fs::path(*o)};
    const char* pfad = std::getenv("PATH");
    std::string_view rest = pfad ? pfad : "";
    while (!rest.empty()) {
        const size_t dp = rest.find(':');
        if (auto teil = rest.substr(0, dp); !teil.empty())
            aus.emplace_back(teil);
        rest = dp == std::string_view::npos ? std::string_view() : rest.substr(dp + 1);
    }
    return aus;
}

std::vector<BekannterBrowser> bekannte_browser() {
    std::vector<BekannterBrowser> aus;
    const auto ordner = suchordner();
    for (const auto& b : BROWSER)
        for (const auto& o : ordner) {
            std::error_code f;
            const fs::path p = o / b.programm;
            if (fs::is_regular_file(p, f) && ::access(p.c_str(), X_OK) == 0) {
                aus.push_back({p, b.id, b.name, b.seite});
                break;
            }
        }
    return aus;
}

// Starts the program with its arguments on its own (new session, the null device on all three
// streams) and does not wait for it: nothing, or why it did not start.
std::optional<std::string> losgeloest_starten(const fs::path& programm,
                                              const std::vector<std::string>& argumente) {
    // Everything the child needs is made before the fork: between fork and exec a child of a
    // threaded process may not allocate.
    std::string name = programm.string();
    std::vector<std::string> kopie = argumente;
    std::vector<char*> argv;
    argv.push_back(name.data());
    for (auto& a : kopie)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const int leer = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    int rohr[2];
    if (leer < 0 || ::pipe2(rohr, O_CLOEXEC) != 0) {
        const int e = errno;
        if (leer >= 0)
            ::close(leer);
        return std::string(std::strerror(e));
    }
    const pid_t kind = ::fork();
    if (kind < 0) {
        const int e = errno;
        ::close(rohr[0]);
        ::close(rohr[1]);
        ::close(leer);
        return std::string(std::strerror(e));
    }
    if (kind == 0) {
        // The middle process leaves at once, so the browser is nobody's child here and no zombie
        // waits for this server.
        ::setsid();
        if (::fork() != 0)
            ::_exit(0);
        ::dup2(leer, 0);
        ::dup2(leer, 1);
        ::dup2(leer, 2);
        ::execv(argv[0], argv.data());
        const int e = errno;
        (void)!::write(rohr[1], &e, sizeof e);
        ::_exit(127);
    }
    ::close(rohr[1]);
    ::close(leer);
    int status = 0;
    while (::waitpid(kind, &status, 0) < 0 && errno == EINTR) {
    }
    int e = 0;
    ssize_t n;
    while ((n = ::read(rohr[0], &e, sizeof e)) < 0 && errno == EINTR) {
    }
    ::close(rohr[0]);
    if (n == static_cast<ssize_t>(sizeof e))
        return std::string(std::strerror(e));
    return std::nullopt;
}

// Shows the folder in the desktop's file manager, when there is one; a failure is not reported.
void ordner_zeigen(const fs::path& ordner) {
    for (const auto& o : suchordner()) {
        std::error_code f;
        if (fs::is_regular_file(o / "xdg-open", f)) {
            (void)losgeloest_starten(o / "xdg-open", {ordner.string()});
            return;
        }
    }
}

bool auf_geraet(const ereignisse::ServerZustand& zustand) {
    return zustand.konfig().art == "lokal";
}

json status_json(ereignisse::ServerZustand& zustand) {
    auto neu = neueste_erweiterung();
    std::string fehler = lokal_fehler();
    json gefunden = json::array();
    for (const auto& b : bekannte_browser())
        gefunden.push_back({{"id", b.id}, {"name", b.name}, {"seite", b.seite}});
    const bool geraet = auf_geraet(zustand);
    const std::string wort = erweiterung_zustand(zustand);
    return {{"browser", std::move(neu.browser)},
            {"fehler", std::move(fehler)},
            {"gefunden", std::move(gefunden)},
            {"geraete", std::move(neu.namen)},
            {"ordner", geraet ? erweiterung_ordner(zustand.konfig()).string() : std::string()},
            {"ort", geraet ? "geraet" : "server"},
            {"version", std::move(neu.version)},
            {"zustand", wort}};
}

// The address the prepared extension links to: the Host it was asked on, else the server's own.
std::string erweiterung_adresse(const http::Anfrage& anfrage, const ereignisse::ServerKonfig& konfig) {
    std::string aus;
    if (const std::string* h = anfrage.kopf("host"); h && lib::sichtbar(*h))
        aus = std::string(lib::trimmen(*h));
    if (aus.empty() && konfig.eigene_adresse) {
        std::string_view a = *konfig.eigene_adresse;
        while (a.starts_with("http://"))
            a.remove_prefix(7);
        aus = std::string(a);
    }
    if (aus.empty())
        aus = "127.0.0.1:3040";
    for (size_t p; (p = aus.find("localhost")) != std::string::npos;)
        aus.replace(p, 9, "127.0.0.1");
    return aus;
}

fs::path schreiben_oder_fehler(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    auto e = ordner_schreiben(zustand, erweiterung_adresse(anfrage, zustand.konfig()));
    if (auto* f = std::get_if<std::string>(&e))
        throw lib::Fehler(500, "speichern", std::move(*f));
    lokal_fehler_loeschen();
    return std::get<fs::path>(std::move(e));
}

void nur_geraet(const ereignisse::ServerZustand& zustand) {
    if (!auf_geraet(zustand))
        throw lib::Fehler(409, "nur_desktop", NUR_APP);
}

// The relay's caller: the desktop app of this install on this machine, never a web page.
bool app_ruft(const http::Anfrage& anfrage) {
    if (!host_ist_lokal(anfrage) || anfrage.kopf("origin"))
        return false;
    const std::string* geheimnis = anfrage.kopf("x-zelta-app");
    if (!geheimnis)
        return false;
    const auto eigenes = ordner::app_geheimnis();
    return eigenes && gleich(*eigenes, *geheimnis);
}

} // namespace

http::Antwort browser_status(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    (void)sitzung::sitzung_pruefen(anfrage, zustand);
    return http::Antwort::json(status_json(zustand));
}

http::Antwort vorbereiten(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    (void)sitzung::sitzung_pruefen(anfrage, zustand);
    nur_geraet(zustand);
    schreiben_oder_fehler(anfrage, zustand);
    return http::Antwort::json(status_json(zustand));
}

http::Antwort oeffnen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    (void)sitzung::sitzung_pruefen(anfrage, zustand);
    const json koerper = http::json_koerper(anfrage);
    if (!koerper.is_object() || !koerper.contains("browser") || !koerper["browser"].is_string())
        throw lib::TextFehler(422, "Ungültiger JSON-Inhalt: Feld „browser“: Text erwartet.");
    const std::string gewuenscht = koerper["browser"].get<std::string>();
    nur_geraet(zustand);
    std::optional<BekannterBrowser> browser;
    for (auto& b : bekannte_browser())
        if (gewuenscht == b.id) {
            browser = std::move(b);
            break;
        }
    if (!browser)
        throw lib::Fehler(400, "browser_unbekannt", "Dieser Browser ist auf diesem PC nicht gefunden.");
    const fs::path ordner = schreiben_oder_fehler(anfrage, zustand);
    if (auto f = losgeloest_starten(browser->programm, {browser->seite}))
        throw lib::Fehler(500, "browser_start", fmt::format("{} startet nicht: {}", browser->name, *f));
    ordner_zeigen(ordner);
    return http::Antwort::json(status_json(zustand));
}

http::Antwort pc_status(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    const auto wer = sitzung::sitzung_pruefen(anfrage, zustand);
    return http::Antwort::json(status_holen(zustand, wer.konto.id));
}

http::Antwort relay(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    const json koerper = http::json_koerper(anfrage);
    if (!koerper.is_object() || (koerper.contains("status") && !koerper["status"].is_boolean()))
        throw lib::TextFehler(422, "Ungültiger JSON-Inhalt: Feld „status“: Wahrheitswert erwartet.");
    if (!auf_geraet(zustand))
        throw lib::Fehler(409, "erweiterung_nur_app", NUR_APP);
    if (!app_ruft(anfrage))
        throw lib::Fehler(403, "relay_fremd",
                          "Nur die Zelta-App darf Befehle an die Erweiterung weiterreichen.");
    if (koerper.value("status", false)) {
        auto neu = neueste_erweiterung();
        return http::Antwort::json({{"browser", std::move(neu.browser)},
                                    {"fehler", lokal_fehler()},
                                    {"ok", true},
                                    {"version", std::move(neu.version)},
                                    {"zustand", erweiterung_zustand(zustand)}});
    }
    auto befehl = koerper.find("befehl");
    if (befehl == koerper.end() || !befehl->is_object())
        throw lib::fehler_ungueltig("befehl_fehlt", "befehl fehlt.");
    auto e = befehl_ausfuehren(zustand.uhr(), *befehl, std::nullopt, std::nullopt, std::nullopt);
    if (auto* f = std::get_if<std::string>(&e))
        return http::Antwort::json({{"fehler", std::move(*f)}, {"ok", false}});
    return http::Antwort::json({{"ergebnis", std::get<json>(std::move(e))}, {"ok", true}});
}

} // namespace browser_ext
