// Pairing of the extension: the app-local token of this install and the account's program token of
// the PC link, with the small checks both links share.
#include <algorithm>
#include <cctype>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "browser/browser.hpp"
#include "browser/links.hpp"
#include "db/db.hpp"
#include "ereignisse/ereignisse.hpp"
#include "geraet.hpp"
#include "lib/lib.hpp"
#include "zugang/zugang.hpp"

namespace browser_ext {

using json = nlohmann::json;

namespace {

bool loopback(std::string_view peer) {
    return peer.starts_with("127.") || peer == "::1";
}

} // namespace

bool host_ist_lokal(const http::Anfrage& anfrage) {
    const std::string* h = anfrage.kopf("host");
    if (!h || !loopback(anfrage.peer) || !lib::sichtbar(*h))
        return false;
    std::string klein = *h;
    for (char& c : klein)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Host and port parsed whole: "127.0.0.1.example" or another port is some other server.
    std::string_view host = klein, port;
    if (host.starts_with('[')) {
        const size_t zu = host.find(']');
        if (zu == std::string_view::npos)
            return false;
        port = host.substr(zu + 1);
        host = host.substr(0, zu + 1);
    } else if (const size_t dp = host.find(':'); dp != std::string_view::npos) {
        port = host.substr(dp);
        host = host.substr(0, dp);
    }
    if (host != "127.0.0.1" && host != "localhost" && host != "[::1]")
        return false;
    std::string_view ziffern = port.empty() ? std::string_view("80") : port.substr(1);
    if (!port.empty() && !port.starts_with(':'))
        return false;
    if (ziffern.empty() || ziffern.size() > 5 ||
        ziffern.find_first_not_of("0123456789") != std::string_view::npos)
        return false;
    return std::stoul(std::string(ziffern)) == anfrage.port;
}

http::Antwort koppeln(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    if (zustand.konfig().art != "lokal")
        throw lib::Fehler(409, "erweiterung_nur_app", NUR_APP);
    if (!lokal_erlaubt())
        return http::Antwort::json(
            {{"fehler", "erweiterung_fremdes_geraet"},
             {"geraet", rechnername()},
             {"meldung",
              "Die Zelta-App meldet dieses Gerät als Server, VM oder Remote-Sitzung und führt hier "
              "nichts lokal aus. Die Erweiterung verbindet sich mit dem Konto."}},
            403);
    if (!host_ist_lokal(anfrage) || herkunft(anfrage) != "chrome-extension://" + std::string(ERWEITERUNG_ID))
        throw lib::Fehler(403, "erweiterung_fremd",
                          "Nur die Erweiterung „Zelta PC-Zugriff“ darf sich koppeln.");
    try {
        auto db = zustand.db();
        db::einstellung_setzen(db.verbindung(), "erweiterung_vorbereitet", lib::jetzt_text());
    } catch (const std::exception&) {
    }
    const std::string token = erweiterung_token(zustand);
    return http::Antwort::json({{"geraet", rechnername()}, {"token", token}});
}

http::Antwort pc_koppeln(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    const sitzung::Angemeldet wer = sitzung::sitzung_pruefen(anfrage, zustand);
    if (wer.sitzung_id.starts_with("programm:"))
        throw lib::Fehler(403, "token_bereich", "Mit einem Programm-Token nicht möglich.");
    const std::string token = "zxpr_" + lib::zufall_kennung(32);
    const std::string id = lib::zufall_kennung(10);
    std::string geraet;
    const json koerper = json::parse(anfrage.koerper, nullptr, false);
    if (koerper.is_object())
        if (auto g = koerper.find("geraet"); g != koerper.end() && g->is_string())
            geraet = name_saeubern(g->get<std::string>());
    const std::string name = geraet.empty() ? "Browser-Erweiterung Zelta PC-Zugriff"
                                            : "Browser-Erweiterung Zelta PC-Zugriff · " + geraet;
    try {
        auto db = zustand.db();
        // A new pairing of the same device replaces its token; other devices keep theirs.
        auto& w = db.sql("UPDATE programm_tokens SET widerrufen_at=?1 WHERE konto_id=?2 AND name=?3 AND "
                         "bereich=?4 AND widerrufen_at IS NULL");
        w.bind(1, lib::jetzt_text());
        w.bind(2, wer.konto.id);
        w.bind(3, name);
        w.bind(4, std::string(PC_BEREICH));
        w.exec();
        auto& n = db.sql("INSERT INTO programm_tokens(id, konto_id, name, token_hash, bereich, erstellt_at) "
                         "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
        n.bind(1, id);
        n.bind(2, wer.konto.id);
        n.bind(3, name);
        n.bind(4, basis::sha256_hex(token));
        n.bind(5, std::string(PC_BEREICH));
        n.bind(6, lib::jetzt_text());
        n.exec();
    } catch (const SQLite::Exception& e) {
        throw lib::datenbank_fehler(e.what(), e.getErrorCode());
    }
    return http::Antwort::json({{"token", token}});
}

bool lokal_erlaubt() {
    const char* w = std::getenv("ZELTA_ERW_LOKAL");
    if (w && std::string_view(w) == "1")
        return true;
    if (w && std::string_view(w) == "0")
        return false;
    return !geraet::ist_fremde_sitzung();
}

std::string erweiterung_token(ereignisse::ServerZustand& zustand) {
    auto db = zustand.db();
    std::optional<std::string> gespeichert;
    try {
        gespeichert = db::einstellung_lesen(db.verbindung(), "erweiterung_token");
    } catch (const std::exception&) {
    }
    if (gespeichert) {
        auto offen = geheim::oeffnen(*zustand.schluessel, *gespeichert);
        std::string klar = offen.value_or(*gespeichert);
        // A short value is damaged or a placeholder: it is replaced.
        if (std::count_if(klar.begin(), klar.end(), [](char c) { return (c & 0xC0) != 0x80; }) >= 32) {
            // A token an older install kept in plain text stays valid but is sealed from now on.
            if (!offen)
                try {
                    db::einstellung_setzen(db.verbindung(), "erweiterung_token",
                                           geheim::versiegeln(*zustand.schluessel, klar));
                } catch (const std::exception&) {
                }
            return klar;
        }
    }
    std::string neu = lib::zufall_kennung(16) + lib::zufall_kennung(16);
    try {
        db::einstellung_setzen(db.verbindung(), "erweiterung_token",
                               geheim::versiegeln(*zustand.schluessel, neu));
    } catch (const std::exception&) {
    }
    return neu;
}

std::string rechnername() {
    auto nehmen = [](std::string_view roh) -> std::string {
        if (!lib::utf8_gueltig(roh))
            return {};
        return lib::zeichen_anfang(lib::trimmen_unicode(roh), 60);
    };
    for (const char* n : {"COMPUTERNAME", "HOSTNAME", "HOST"})
        if (const char* w = std::getenv(n))
            if (auto name = nehmen(w); !name.empty())
                return name;
    if (auto inhalt = lib::datei_lesen("/etc/hostname"))
        if (auto name = nehmen(*inhalt); !name.empty())
            return name;
    return "PC";
}

http::Router router() {
    http::Router r;
    const http::RoutenOptionen wartend{.blockierend = true};
    r.route("GET", "/api/v1/erweiterung/ws", app_link);
    r.route("GET", "/api/v1/browser-erweiterung/status", browser_status);
    r.route("POST", "/api/v1/browser-erweiterung/vorbereiten", vorbereiten, wartend);
    r.route("POST", "/api/v1/browser-erweiterung/oeffnen", oeffnen, wartend);
    r.route("POST", "/api/v1/erweiterung/koppeln", koppeln);
    r.route("POST", "/api/v1/erweiterung/relay", relay, wartend);
    r.route("GET", "/api/v1/pc-erweiterung/info", paket_info);
    r.route("GET", "/api/v1/pc-erweiterung/zelta-pc-zugriff.zip", paket_zip);
    r.route("GET", "/api/v1/pc-erweiterung/status", pc_status, wartend);
    r.route("POST", "/api/v1/pc-erweiterung/koppeln", pc_koppeln);
    r.route("GET", std::string(PC_BEREICH), pc_link);
    r.route("GET", "/api/v1/app/windows", app_windows_info, wartend);
    r.route("GET", "/api/v1/app/windows/zelta-os.exe", app_windows_datei, wartend);
    r.route("GET", "/api/v1/app/windows/setup.exe", app_windows_datei, wartend);
    return r;
}

} // namespace browser_ext
