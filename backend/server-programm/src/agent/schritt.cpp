// The least tool step: the call's row in werkzeug_aufrufe, the run through the tool executor and
// the stored outcome. Results are masked before they are stored.
#include <chrono>

#include <fmt/format.h>

#include "agent/agent.hpp"
#include "lib/lib.hpp"
#include "werkzeuge/werkzeuge.hpp"

namespace agent {

werkzeuge::Werkzeugumgebung werkzeug_umgebung(const LaufKontext& k) {
    auto db = k.zustand.db();
    auto u =
        werkzeuge::umgebung_bauen(db.verbindung(), k.zustand.konfig().art == "lokal", k.konto_id, k.ordner);
    u.stopp = k.stopp;
    return u;
}

namespace {

// The row of the call, keyed by the step's own id; masked before it is stored.
void zeile_schreiben(const LaufKontext& k, const std::string& id, const modelle::WerkzeugAnfrage& aufruf,
                     const char* zustand, const std::optional<std::string>& ergebnis,
                     std::optional<int64_t> dauer_ms, std::optional<int64_t> text_pos) {
    if (k.nachricht_id.empty())
        return;
    try {
        const std::string maskiert = geheim::geheimnisse_schwaerzen(aufruf.args.dump());
        nlohmann::json args = nlohmann::json::parse(maskiert, nullptr, false);
        if (args.is_discarded())
            args = maskiert;
        auto db = k.zustand.db();
        werkzeug_aufruf_schreiben(
            db, id, k.nachricht_id, aufruf.name, args,
            geheim::geheimnisse_schwaerzen(werkzeuge::aufruf_kurzfassen(aufruf.name, aufruf.args)), zustand,
            ergebnis, dauer_ms, text_pos, k.stelle ? k.stelle->runde.load() : 0,
            k.stelle ? k.stelle->schritt.load() : 0);
    } catch (const std::exception&) {
    }
}

// Tools outside the agent's own go to the tool executor.
WerkzeugErgebnis ausfuehren_sonst(const LaufKontext& k, const modelle::WerkzeugAnfrage& aufruf) {
    auto aus = werkzeuge::werkzeug_ausfuehren(aufruf.name, werkzeug_umgebung(k), aufruf.args);
    return {std::move(aus.text), aus.fehler};
}

WerkzeugErgebnis ausfuehren(const LaufKontext& k, const modelle::WerkzeugAnfrage& aufruf) {
    if (auto eigen = agent_werkzeug_ausfuehren(k, aufruf))
        return std::move(*eigen);
    // The chat's extension tools (MCP) are answered by the extension runtime.
    if (k.erweiterung)
        if (auto erweitert = k.erweiterung(aufruf))
            return std::move(*erweitert);
    return ausfuehren_sonst(k, aufruf);
}

} // namespace

void werkzeug_aufruf_schreiben(db::Datenbank::Sperre& db, const std::string& id,
                               const std::string& nachricht_id, const std::string& name,
                               const nlohmann::json& args, const std::string& kurz,
                               const std::string& zustand, const std::optional<std::string>& ergebnis,
                               std::optional<int64_t> dauer_ms, std::optional<int64_t> text_pos,
                               int64_t runde, int64_t schritt) {
    try {
        // A row of the same id under another answer is never touched.
        auto& s = db.sql(
            "INSERT INTO werkzeug_aufrufe(id, nachricht_id, name, args, kurz, zustand, ergebnis, ts, "
            "dauer_ms, text_pos, runde, schritt) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12)\n"
            "         ON CONFLICT(id) DO UPDATE SET zustand=excluded.zustand, ergebnis=excluded.ergebnis, "
            "args=excluded.args, kurz=excluded.kurz, dauer_ms=excluded.dauer_ms "
            "WHERE werkzeug_aufrufe.nachricht_id=excluded.nachricht_id");
        s.bind(1, id);
        s.bind(2, nachricht_id);
        s.bind(3, name);
        s.bind(4, args.dump());
        s.bind(5, kurz);
        s.bind(6, zustand);
        db::binden(s, 7, ergebnis);
        s.bind(8, lib::jetzt_text());
        db::binden(s, 9, dauer_ms);
        db::binden(s, 10, text_pos);
        s.bind(11, runde);
        s.bind(12, schritt);
        s.exec();
    } catch (const std::exception&) {
    }
}

RueckfrageWache::~RueckfrageWache() {
    offene_rueckfragen_beenden(*this);
}

void offene_rueckfragen_beenden(RueckfrageWache& wache) {
    if (!wache.aktiv || !wache.zustand.datenbank)
        return;
    wache.aktiv = false;
    try {
        auto db = wache.zustand.db();
        auto& s =
            db.sql("UPDATE werkzeug_aufrufe SET zustand='fehler', ergebnis=COALESCE(ergebnis, 'Lauf beendet, "
                   "bevor der Nutzer geantwortet hat.') WHERE id=?1 AND zustand='wartet'");
        s.bind(1, wache.aufruf_id);
        s.exec();
    } catch (const std::exception&) {
    }
}

WerkzeugErgebnis werkzeug_schritt(const LaufKontext& k, const modelle::WerkzeugAnfrage& aufruf) {
    const std::string id = "w" + lib::zufall_kennung(8);
    const auto beginn = std::chrono::steady_clock::now();
    std::optional<int64_t> text_pos;
    if (k.stand) {
        std::lock_guard sperre(k.stand->mutex);
        text_pos = static_cast<int64_t>(lib::zeichen_zaehlen(k.stand->text));
    }
    zeile_schreiben(k, id, aufruf, "laeuft", std::nullopt, std::nullopt, text_pos);
    WerkzeugErgebnis e = ausfuehren(k, aufruf);
    e.text = geheim::geheimnisse_schwaerzen(e.text);
    const int64_t dauer =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - beginn)
            .count();
    zeile_schreiben(k, id, aufruf, e.fehler ? "fehler" : "fertig", e.text, dauer, text_pos);
    if (k.quellen)
        quellen_ablegen(*k.quellen, aufruf, e.text, e.fehler);
    return e;
}

} // namespace agent
