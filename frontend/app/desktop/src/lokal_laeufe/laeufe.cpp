#include "lokal_laeufe/lokal_laeufe.hpp"

#include "lib/lib.hpp"
#include "ordner.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace desktop::lokal_laeufe {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

void zeile_anhaengen(const char* datei, const std::string& text) {
    const fs::path ordner = ordner::app_ordner();
    std::error_code fehler;
    fs::create_directories(ordner, fehler);
    const int fd = ::open((ordner / datei).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    const auto s =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    const std::string zeile = fmt::format("{} {}\n", s < 0 ? 0 : s, text);
    // One write per line: lines of the app's thread and a one-shot process never interleave.
    (void)!::write(fd, zeile.data(), zeile.size());
    ::close(fd);
}

// Held for one sync pass; released when the process ends, however it ends.
class SyncSperre {
  public:
    SyncSperre() {
        const fs::path ordner = ordner::app_ordner();
        std::error_code fehler;
        fs::create_directories(ordner, fehler);
        fd_ = ::open((ordner / "sync-laeufe.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        while (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    ~SyncSperre() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    SyncSperre(const SyncSperre&) = delete;
    SyncSperre& operator=(const SyncSperre&) = delete;

  private:
    int fd_ = -1;
};

std::string fehler_verbunden(const std::variant<zustand::SyncErgebnis, std::string>& r) {
    if (auto* f = std::get_if<std::string>(&r))
        return *f;
    std::string text;
    for (const auto& f : std::get<zustand::SyncErgebnis>(r).fehler)
        text += (text.empty() ? "" : "; ") + f;
    return text;
}

} // namespace

std::optional<std::pair<std::string, std::string>> zugang_lesen() {
    json werte = heimnetz::einstellungen_lesen();
    if (!werte.is_object() || !werte.contains("token") || !werte["token"].is_string() ||
        !werte.contains("server") || !werte["server"].is_string())
        return std::nullopt;
    std::string token = werte["token"].get<std::string>(), server = werte["server"].get<std::string>();
    if (!token.starts_with("zxpr_") || server.empty())
        return std::nullopt;
    while (server.ends_with('/'))
        server.pop_back();
    return std::pair{server, token};
}

void protokoll_schreiben(const std::string& text) {
    zeile_anhaengen("lokal-laeufe.log", text);
}
void sync_protokoll_schreiben(const std::string& text) {
    zeile_anhaengen("sync-laeufe.log", text);
}

std::string geraet_name() {
    for (const char* name : {"COMPUTERNAME", "HOSTNAME"}) {
        auto wert = lib::umgebung_lesen(name);
        if (wert && !basis::trimmen(*wert).empty())
            return *wert;
    }
    return "app";
}

int einmal_senden() {
    auto zugang = zugang_lesen();
    if (!zugang) {
        std::fputs("lokal-laeufe: nicht gekoppelt (heimnetz.json ohne Token)\n", stdout);
        return 2;
    }
    heimnetz::HttpKlient klient(120);
    if (!klient.gueltig())
        return 1;
    auto r = laeufe_sammeln(klient, zugang->first, zugang->second);
    if (auto* f = std::get_if<std::string>(&r)) {
        protokoll_schreiben("Fehler: " + *f);
        std::fputs(fmt::format("lokal-laeufe: Fehler {}\n", *f).c_str(), stdout);
        return 1;
    }
    const auto& s = std::get<Sammlung>(r);
    const std::string text =
        fmt::format("lokal-laeufe: {} Runden aus {} Lese-Schritten gesendet", s.runden, s.schritte);
    protokoll_schreiben(text);
    std::fputs((text + "\n").c_str(), stdout);
    return 0;
}

std::variant<zustand::SyncErgebnis, std::string> sync_durchlauf() {
    auto zugang = zugang_lesen();
    if (!zugang)
        return std::string(NICHT_GEKOPPELT);
    heimnetz::HttpKlient klient(900);
    if (!klient.gueltig())
        return std::string(NICHT_GEKOPPELT);
    HttpQuelle quelle(klient, zugang->first, zugang->second);
    SyncSperre sperre;
    return zustand::laeufe_abgleichen(quelle, ordner::laeufe_ordner(), geraet_name());
}

int sync_einmal_modus() {
    auto r = sync_durchlauf();
    if (auto* f = std::get_if<std::string>(&r)) {
        sync_protokoll_schreiben("Fehler: " + *f);
        std::fputs(fmt::format("sync-laeufe: Fehler {}\n", *f).c_str(), stdout);
        return 1;
    }
    const auto& e = std::get<zustand::SyncErgebnis>(r);
    const std::string zeile =
        fmt::format("sync-laeufe: {} Laeufe geholt ({} Dateien), {} uebersprungen, {} Fehler", e.geholt,
                    e.dateien, e.uebersprungen, e.fehler.size());
    sync_protokoll_schreiben(zeile);
    std::string aus = zeile + "\n";
    for (const auto& f : e.fehler)
        aus += "  " + f + "\n";
    std::fputs(aus.c_str(), stdout);
    return e.fehler.empty() ? 0 : 1;
}

void sammel_faden() {
    heimnetz::HttpKlient klient(120);
    if (!klient.gueltig())
        return;
    std::optional<std::string> gemerkt;
    while (true) {
        if (auto zugang = zugang_lesen()) {
            auto r = laeufe_sammeln(klient, zugang->first, zugang->second);
            if (auto* s = std::get_if<Sammlung>(&r)) {
                if (s->runden > 0)
                    protokoll_schreiben(fmt::format("{} Runden gesendet", s->runden));
            } else if (gemerkt != std::get<std::string>(r)) {
                gemerkt = std::get<std::string>(r);
                protokoll_schreiben("Fehler: " + *gemerkt);
            }
        }
        std::this_thread::sleep_for(std::chrono::seconds(60));
    }
}

void sync_faden() {
    std::string gemerkt;
    while (true) {
        if (zugang_lesen()) {
            auto r = sync_durchlauf();
            if (auto* e = std::get_if<zustand::SyncErgebnis>(&r); e && e->geholt > 0)
                sync_protokoll_schreiben(fmt::format("{} Laeufe geholt ({} Dateien)", e->geholt, e->dateien));
            std::string fehler = fehler_verbunden(r);
            if (!fehler.empty() && fehler != gemerkt)
                sync_protokoll_schreiben("Fehler: " + fehler);
            gemerkt = std::move(fehler);
        }
        std::this_thread::sleep_for(std::chrono::seconds(300));
    }
}

void sammler_starten() {
    const char* wert = std::getenv("ZELTA_LOKAL_LAEUFE");
    if (wert && std::string_view(wert) == "aus")
        return;
    std::thread(sammel_faden).detach();
}

void sync_starten() {
    const char* wert = std::getenv("ZELTA_SYNC_LAEUFE");
    if (wert && std::string_view(wert) == "aus")
        return;
    std::thread(sync_faden).detach();
}

zustand::Fehlertext HttpQuelle::laeufe(json& aus) {
    return heimnetz::sync_laeufe_holen(klient_, server_, token_, aus);
}

zustand::Fehlertext HttpQuelle::manifest(const std::string& lauf, json& aus) {
    return heimnetz::sync_manifest_holen(klient_, server_, token_, lauf, aus);
}

zustand::Fehlertext HttpQuelle::datei(const std::string& lauf, const std::string& kennung,
                                      uint64_t hoechstens, std::string& aus) {
    return heimnetz::sync_datei_holen(klient_, server_, token_, lauf, kennung, hoechstens, aus);
}

zustand::Fehlertext HttpQuelle::geholt(const std::string& lauf, const std::string& geraet,
                                       const std::string& pruefsumme) {
    return heimnetz::sync_geholt_melden(klient_, server_, token_, lauf, geraet, pruefsumme);
}

} // namespace desktop::lokal_laeufe
