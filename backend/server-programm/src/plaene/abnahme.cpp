// Acceptance steps: the user at the machine sees a step's screenshots and records a verdict as one
// JSON file per step. No session: only a loopback peer that addresses the local machine is served.
#include <algorithm>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "ereignisse/ereignisse.hpp"
#include "http/http.hpp"
#include "lib/lib.hpp"
#include "plaene/plaene.hpp"

namespace abnahme {

namespace fs = std::filesystem;
using nlohmann::json;

const std::vector<Schritt>& SCHRITTE() {
    static const std::vector<Schritt> tabelle = {
        {"s1", "Grund-API: Konten, Anmeldung, 2FA, Geräte, Rollen"},
        {"s2", "Pool: Abos, Guthaben, Abrechnung"},
        {"s3", "Modell-Schicht"},
        {"s4", "Werkzeug-Schicht + Prüfstand"},
        {"s5", "Übernahme aus der Sicherung"},
        {"s6", "Chat-Oberfläche"},
        {"s7", "Apps + eigener Update-Weg"},
        {"s6b", "Limits je Abo + Chat-Liste nach Zeit (Owner-Wunsch live)"},
        {"thema", "Thema nur Hell/Dunkel (Vorgabe Dunkel)"},
        {"verwaltung", "Not-Aus je Konto, Pool-Limit je Konto, Rechte-Namen lesbar"},
        {"pool", "Pool-Reihenfolge: eigenes Abo zuerst"},
        {"modellknopf", "Modell-Knopf: ein Knopf statt zwei Listen"},
        {"abo-web",
         "Abo direkt im Cloud-Dienst einbringen (Claude per Code, xai und openrouter per Schlüssel)"},
        {"engine", "Zelta Engine: Qwen 3.8 über den Tunnel"},
        {"s8", "Agenten-Laufzeit"},
        {"s9", "Claude-Container mit Auto-Update"},
        {"s10", "Funktions-Pakete P1–P6"},
        {"s10-p1", "P1 Sitzung unter Kontrolle: Rechte, Regeln, Hooks, Plan, Zurückspulen"},
        {"s10-p2", "P2 Agenten-Automatik: Zweig je Lauf, Workflows, Agenten-Typen, Auslöser, Grenzen"},
        {"s10-p3", "P3 Erweiterungen: MCP, Skills, Plugins, VS Code, Code-Review"},
        {"s10-p4", "P4 Recherche und Konnektoren"},
        {"s10-p5", "P5 Büroarbeit: Excel, Word, PowerPoint, PDF, Ordner, Vorschau, Export"},
        {"s10-p6", "P6 Design: Entwürfe, Leinwand, Design-System, Kommentare, Export"},
        {"s11", "Artefakte"},
        {"s12", "Sprache Deutsch/Englisch"},
        {"s13", "Vorschau = Live-Demo"},
    };
    return tabelle;
}

namespace {

bool loopback(std::string_view peer) {
    if (peer.starts_with("::ffff:"))
        peer.remove_prefix(7);
    return peer == "::1" || peer.starts_with("127.");
}

bool host_lokal(const std::string* host) {
    if (!host || !lib::sichtbar(*host))
        return false;
    std::string_view h(*host);
    for (std::string_view name : {"localhost", "127.0.0.1"}) {
        if (!h.starts_with(name))
            continue;
        std::string_view rest = h.substr(name.size());
        if (rest.empty())
            return true;
        if (rest.front() != ':')
            return false;
        rest.remove_prefix(1);
        return !rest.empty() && rest.size() <= 5 &&
               std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; });
    }
    return false;
}

json verdikt_lesen(const fs::path& datei) {
    auto text = lib::utf8_datei_lesen(datei.string());
    if (!text)
        return json();
    json wert = json::parse(*text, nullptr, false);
    return wert.is_discarded() ? json() : wert;
}

http::Antwort schritt_zeigen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    auto k = schritt_kontext(zustand.konfig(), anfrage, anfrage.param("schritt"));
    const std::string& schritt = anfrage.param("schritt");
    return http::Antwort::json(
        {{"antwort", verdikt_lesen(k.abnahmen_ordner / fmt::format("{}.json", schritt))},
         {"bilder", bilder_auflisten(k.bilder_ordner)},
         {"schritt", schritt},
         {"titel", k.titel}});
}

http::Antwort antwort_speichern(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    const json koerper = lib::record_lesen(http::json_koerper(anfrage), {"ergebnis", "text"}, 1);
    const std::string ergebnis = lib::text_feld(koerper, "ergebnis");
    const std::string roh = lib::text_feld_opt(koerper, "text").value_or("");
    auto k = schritt_kontext(zustand.konfig(), anfrage, anfrage.param("schritt"));
    if (ergebnis != "abgenommen" && ergebnis != "aendern")
        throw lib::fehler_ungueltig("ergebnis_ungueltig", "Bitte „Abgenommen“ oder „Ändern“ wählen.");
    const std::string text = lib::trimmen_unicode(roh);
    if (ergebnis == "aendern" && text.empty())
        throw lib::fehler_ungueltig("text_fehlt", "Bitte kurz schreiben, was geändert werden soll.");
    const std::string& schritt = anfrage.param("schritt");
    const json verdikt{{"at", lib::jetzt_text()},
                       {"ergebnis", ergebnis},
                       {"schritt", schritt},
                       {"text", text},
                       {"titel", k.titel}};
    std::error_code f;
    fs::create_directories(k.abnahmen_ordner, f);
    if (f)
        throw lib::Fehler(500, "speichern", f.message());
    const fs::path ziel = k.abnahmen_ordner / fmt::format("{}.json", schritt);
    const fs::path neu = k.abnahmen_ordner / fmt::format(".{}.json.{}", schritt, lib::zufall_kennung(4));
    {
        std::ofstream aus(neu, std::ios::binary | std::ios::trunc);
        aus << verdikt.dump(2);
        aus.flush();
        if (!aus) {
            const std::error_code e(errno, std::generic_category());
            fs::remove(neu, f);
            throw lib::Fehler(500, "speichern", e.message());
        }
    }
    // Written aside and moved over, so that a reader never sees half a verdict.
    fs::rename(neu, ziel, f);
    if (f) {
        std::error_code weg;
        fs::remove(neu, weg);
        throw lib::Fehler(500, "speichern", f.message());
    }
    return http::Antwort::json(verdikt);
}

http::Antwort bild_liefern(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    auto k = schritt_kontext(zustand.konfig(), anfrage, anfrage.param("schritt"));
    const std::string& name = anfrage.param("name");
    const auto namen = bilder_auflisten(k.bilder_ordner);
    if (std::find(namen.begin(), namen.end(), name) == namen.end())
        throw lib::fehler_nicht_gefunden();
    auto daten = lib::datei_lesen(k.bilder_ordner / name);
    if (!daten)
        throw lib::fehler_nicht_gefunden();
    http::Antwort a;
    a.status = 200;
    a.koerper = std::move(*daten);
    a.kopf_setzen("content-type", "image/png");
    a.kopf_setzen("cache-control", "no-cache");
    return a;
}

} // namespace

SchrittKontext schritt_kontext(const ereignisse::ServerKonfig& konfig, const http::Anfrage& anfrage,
                               const std::string& schritt) {
    if (!loopback(anfrage.peer) || !host_lokal(anfrage.kopf("host")) || !konfig.belege || !konfig.abnahmen)
        throw lib::fehler_nicht_gefunden();
    for (const auto& s : SCHRITTE())
        if (s.schluessel == schritt)
            return {*konfig.belege / schritt, *konfig.abnahmen, s.titel};
    throw lib::fehler_nicht_gefunden();
}

std::vector<std::string> bilder_auflisten(const fs::path& ordner) {
    std::vector<std::string> namen;
    std::error_code f;
    for (fs::directory_iterator it(ordner, f), ende; !f && it != ende; it.increment(f)) {
        std::error_code g;
        if (it->symlink_status(g).type() != fs::file_type::regular || g)
            continue;
        const uint64_t groesse = it->file_size(g);
        if (g || groesse == 0)
            continue;
        std::string name = it->path().filename().string();
        if (!lib::utf8_gueltig(name) || !name.ends_with(".png"))
            continue;
        namen.push_back(std::move(name));
    }
    std::sort(namen.begin(), namen.end());
    return namen;
}

http::Router routen() {
    http::Router r;
    r.route("GET", "/api/v1/abnahmen/{schritt}", schritt_zeigen, {.blockierend = true});
    r.route("POST", "/api/v1/abnahmen/{schritt}", antwort_speichern, {.blockierend = true});
    r.route("GET", "/api/v1/abnahmen/{schritt}/bild/{name}", bild_liefern, {.blockierend = true});
    return r;
}

} // namespace abnahme
