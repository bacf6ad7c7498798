// The receipt of the sessions a paired desktop app collected from local coding-agent programs: every
// field is bounded, the raw rows are stored, and the chats of exactly the touched sessions are
// rebuilt, all in one transaction, so a failed upload leaves nothing behind and is simply sent again.
#include "laeufe/laeufe.hpp"
#include "laeufe/lokal_abfragen.hpp"

#include "db/db.hpp"
#include "ereignisse/ereignisse.hpp"
#include "http/http.hpp"
#include "lib/lib.hpp"
#include "lokal_laeufe/runden.hpp"
#include "zugang/zugang.hpp"

#include <limits>
#include <set>

#include <SQLiteCpp/SQLiteCpp.h>
#include <nlohmann/json.hpp>

namespace lokal_laeufe {

namespace {

using nlohmann::json;

// One upload may hold the database for this many rounds at most.
constexpr size_t RUNDEN_GRENZE = 5000;
// 5000 rounds in upload form come to about 2.5 MB; the body must be allowed to carry them, or the
// collector would be refused for ever on a full batch.
constexpr size_t KOERPER_GRENZE = 16 * 1024 * 1024;

// A text field trimmed and cut to its first n characters; another JSON type reads as empty.
std::string text_feld(const json& objekt, const char* schluessel, size_t n) {
    const auto it = objekt.find(schluessel);
    if (it == objekt.end() || !it->is_string())
        return {};
    return lib::zeichen_anfang(lib::trimmen(it->get_ref<const std::string&>()), n);
}

// A whole text field without bound, for fields compared against a fixed list.
std::string_view ganzer_text(const json& objekt, const char* schluessel) {
    const auto it = objekt.find(schluessel);
    if (it == objekt.end() || !it->is_string())
        return {};
    return it->get_ref<const std::string&>();
}

// A JSON integer that fits a signed 64-bit value; fractions, texts, larger and negative numbers give 0.
int64_t zahl_feld(const json& objekt, const char* schluessel) {
    const auto it = objekt.find(schluessel);
    if (it == objekt.end())
        return 0;
    if (it->is_number_unsigned()) {
        const uint64_t w = it->get<uint64_t>();
        return w > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? 0 : static_cast<int64_t>(w);
    }
    if (it->is_number_integer())
        return std::max<int64_t>(it->get<int64_t>(), 0);
    return 0;
}

} // namespace

std::string geraet_name(SQLite::Database& v, const sitzung::Angemeldet& wer) {
    constexpr std::string_view PROGRAMM = "programm:";
    if (!wer.sitzung_id.starts_with(PROGRAMM))
        throw lib::Fehler(403, "nur_geraet",
                          "Lokale Läufe liefert nur ein Gerät mit seinem Geräte-Token ein.");
    std::string name;
    try {
        SQLite::Statement s(v, "SELECT name FROM programm_tokens WHERE id=?1 AND konto_id=?2");
        name = token_name_lesen(s, wer.sitzung_id.substr(PROGRAMM.size()), wer.konto.id);
    } catch (const SQLite::Exception& e) {
        throw lib::datenbank_fehler(e.what(), e.getErrorCode());
    }
    std::string_view rest = name;
    if (rest.starts_with("Heimnetz "))
        rest.remove_prefix(9);
    rest = lib::trimmen(rest);
    return rest.empty() ? std::string("PC") : std::string(rest);
}

json sendung_speichern(SQLite::Database& v, const std::string& konto, const std::string& geraet,
                       const json& koerper, const ChatEinordnen& einordnen) {
    const json* sitzungen = nullptr;
    if (koerper.is_object())
        if (auto it = koerper.find("sitzungen"); it != koerper.end() && it->is_array())
            sitzungen = &*it;
    if (!sitzungen)
        throw lib::fehler_ungueltig("lokal_form", "Feld sitzungen fehlt.");
    size_t runden_gesamt = 0;
    for (const json& element : *sitzungen)
        if (element.is_object())
            if (auto it = element.find("runden"); it != element.end() && it->is_array())
                runden_gesamt += it->size();
    if (runden_gesamt > RUNDEN_GRENZE)
        throw lib::fehler_ungueltig("lokal_zu_viel", "Zu viele Runden in einer Sendung.");

    const std::string eingang = lib::jetzt_text();
    int64_t neu = 0, ersetzt = 0, uebergangen = 0;
    std::set<std::pair<std::string, std::string>> beruehrt;
    try {
        db::Transaktion t(v);
        SQLite::Statement sitzung_zeile(
            v, "INSERT INTO lokal_sitzungen(konto_id, sitzung, agent, geraet, titel, geaendert_at) VALUES "
               "(?1,?2,?3,?4,?5,?6) ON CONFLICT(konto_id, sitzung, agent) DO UPDATE SET titel=CASE WHEN "
               "excluded.titel<>'' THEN excluded.titel ELSE lokal_sitzungen.titel END, "
               "geraet=excluded.geraet, geaendert_at=excluded.geaendert_at");
        SQLite::Statement lauf_zeile(
            v, "INSERT INTO lokal_laeufe(konto_id, sitzung, agent, lauf, zustand, fehler) VALUES "
               "(?1,?2,?3,?4,?5,?6) ON CONFLICT(konto_id, sitzung, agent, lauf) DO UPDATE SET "
               "zustand=excluded.zustand, fehler=excluded.fehler");
        SQLite::Statement besitzer(v,
                                   "SELECT sitzung, agent FROM lokal_runden WHERE konto_id=?1 AND msg_id=?2");
        SQLite::Statement runde_zeile(
            v,
            "INSERT INTO lokal_runden(konto_id, msg_id, sitzung, agent, lauf, geraet, projekt, start_at, "
            "ende_at, dauer_ms, spanne_ms, modell, tokens_ein, tokens_cache, tokens_cache_neu, tokens_aus, "
            "werkzeuge, ergebnis, eingang_at) VALUES "
            "(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16,?17,?18,?19) ON CONFLICT(konto_id, "
            "msg_id) DO UPDATE SET lauf=excluded.lauf, projekt=excluded.projekt, "
            "ende_at=MAX(lokal_runden.ende_at, excluded.ende_at), dauer_ms=MAX(lokal_runden.dauer_ms, "
            "excluded.dauer_ms), spanne_ms=MAX(lokal_runden.spanne_ms, excluded.spanne_ms), "
            "modell=excluded.modell, tokens_ein=MAX(lokal_runden.tokens_ein, excluded.tokens_ein), "
            "tokens_cache=MAX(lokal_runden.tokens_cache, excluded.tokens_cache), "
            "tokens_cache_neu=MAX(lokal_runden.tokens_cache_neu, excluded.tokens_cache_neu), "
            "tokens_aus=MAX(lokal_runden.tokens_aus, excluded.tokens_aus), "
            "werkzeuge=MAX(lokal_runden.werkzeuge, excluded.werkzeuge), ergebnis=excluded.ergebnis");
        const auto neu_binden = [](SQLite::Statement& s) {
            s.reset();
            s.clearBindings();
        };
        static const json LEER = json::object();

        for (const json& roh : *sitzungen) {
            const json& element = roh.is_object() ? roh : LEER;
            const std::string sitzung = text_feld(element, "sitzung", 80);
            if (sitzung.empty())
                throw lib::fehler_ungueltig("lokal_form", "Sitzung fehlt.");
            const std::string agent = text_feld(element, "agent", 80);
            neu_binden(sitzung_zeile);
            sitzung_zeile.bind(1, konto);
            sitzung_zeile.bind(2, sitzung);
            sitzung_zeile.bind(3, agent);
            sitzung_zeile.bind(4, geraet);
            sitzung_zeile.bind(5, text_feld(element, "titel", 120));
            sitzung_zeile.bind(6, eingang);
            sitzung_zeile.exec();

            if (auto laeufe = element.find("laeufe"); laeufe != element.end() && laeufe->is_array())
                for (const json& roh_lauf : *laeufe) {
                    const json& l = roh_lauf.is_object() ? roh_lauf : LEER;
                    const std::string lauf = text_feld(l, "lauf", 80);
                    if (lauf.empty())
                        continue;
                    const std::string_view zustand = ganzer_text(l, "zustand");
                    const std::string_view fehler = ganzer_text(l, "fehler");
                    neu_binden(lauf_zeile);
                    lauf_zeile.bind(1, konto);
                    lauf_zeile.bind(2, sitzung);
                    lauf_zeile.bind(3, agent);
                    lauf_zeile.bind(4, lauf);
                    lauf_zeile.bind(5, zustand == "abgebrochen" || zustand == "fehler"
                                           ? std::string(zustand)
                                           : std::string("fertig"));
                    if (fehler == "API-Fehler (lokal)" || fehler == "Vom Nutzer gestoppt (lokal)")
                        lauf_zeile.bind(6, std::string(fehler));
                    lauf_zeile.exec();
                }

            if (auto runden = element.find("runden"); runden != element.end() && runden->is_array())
                for (const json& roh_runde : *runden) {
                    const json& r = roh_runde.is_object() ? roh_runde : LEER;
                    const std::string id = text_feld(r, "id", 100), lauf = text_feld(r, "lauf", 80),
                                      start = text_feld(r, "start", 40);
                    if (id.empty() || lauf.empty() || !zeit_ms(start))
                        continue;
                    std::string ende = text_feld(r, "ende", 40);
                    if (!zeit_ms(ende))
                        ende = start;
                    bool speichern = true;
                    // A round unknown so far is new; one of another session stays with it.
                    try {
                        const auto [bei_sitzung, bei_agent] = runde_zuordnen(besitzer, konto, id);
                        if (bei_sitzung == sitzung && bei_agent == agent) {
                            ++ersetzt;
                        } else {
                            ++uebergangen;
                            speichern = false;
                        }
                    } catch (const SQLite::Exception&) {
                        ++neu;
                    }
                    if (!speichern)
                        continue;
                    neu_binden(runde_zeile);
                    runde_zeile.bind(1, konto);
                    runde_zeile.bind(2, id);
                    runde_zeile.bind(3, sitzung);
                    runde_zeile.bind(4, agent);
                    runde_zeile.bind(5, lauf);
                    runde_zeile.bind(6, geraet);
                    if (auto p = r.find("projekt"); p != r.end() && p->is_string())
                        runde_zeile.bind(7, text_feld(r, "projekt", 80));
                    runde_zeile.bind(8, start);
                    runde_zeile.bind(9, ende);
                    runde_zeile.bind(10, zahl_feld(r, "dauer_ms"));
                    runde_zeile.bind(11, zahl_feld(r, "spanne_ms"));
                    runde_zeile.bind(12, text_feld(r, "modell", 80));
                    runde_zeile.bind(13, zahl_feld(r, "ein"));
                    runde_zeile.bind(14, zahl_feld(r, "cache"));
                    runde_zeile.bind(15, zahl_feld(r, "cache_neu"));
                    runde_zeile.bind(16, zahl_feld(r, "aus"));
                    runde_zeile.bind(17, zahl_feld(r, "werkzeuge"));
                    runde_zeile.bind(18, ganzer_text(r, "ergebnis") == "werkzeug" ? "werkzeug" : "text");
                    runde_zeile.bind(19, eingang);
                    runde_zeile.exec();
                }
            beruehrt.emplace(sitzung, agent);
        }
        for (const auto& [sitzung, agent] : beruehrt)
            if (auto fehler = sitzung_spiegeln(v, konto, sitzung, agent, einordnen))
                throw *fehler;
        t.commit();
    } catch (const SQLite::Exception& e) {
        throw lib::datenbank_fehler(e.what(), e.getErrorCode());
    }
    return {{"ok", true},
            {"neu", neu},
            {"ersetzt", ersetzt},
            {"uebergangen", uebergangen},
            {"sitzungen", beruehrt.size()}};
}

http::Router routen(ChatEinordnen einordnen) {
    http::Router r;
    r.route("POST", "/api/v1/heimnetz/lokal-laeufe",
            [einordnen = std::move(einordnen)](http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
                const sitzung::Angemeldet wer = sitzung::sitzung_pruefen(anfrage, zustand);
                const json koerper = http::json_koerper(anfrage);
                auto db = zustand.db();
                const std::string geraet = geraet_name(db.verbindung(), wer);
                return http::Antwort::json(
                    sendung_speichern(db.verbindung(), wer.konto.id, geraet, koerper, einordnen));
            },
            {.blockierend = true, .koerper_grenze = KOERPER_GRENZE});
    return r;
}

} // namespace lokal_laeufe
