// The least tool step: the call's row in werkzeug_aufrufe, the run through the tool executor and
// the stored outcome. Results are masked before they are stored.
#include <chrono>

#include <fmt/format.h>

#include "agent/agent.hpp"
#include "lib/lib.hpp"
#include "werkzeuge/werkzeuge.hpp"

namespace agent {

namespace {

// The row of the call; a row of the same id under another answer is never touched.
void zeile_schreiben(const LaufKontext& k, const std::string& id, const modelle::WerkzeugAnfrage& aufruf,
                     const char* zustand, const std::optional<std::string>& ergebnis,
                     std::optional<int64_t> dauer_ms) {
    try {
        auto db = k.zustand.db();
        auto& s =
            db.sql("INSERT INTO werkzeug_aufrufe(id, nachricht_id, name, args, kurz, zustand, ergebnis, ts, "
                   "dauer_ms, runde, schritt) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11) "
                   "ON CONFLICT(id) DO UPDATE SET zustand=excluded.zustand, ergebnis=excluded.ergebnis, "
                   "dauer_ms=excluded.dauer_ms WHERE werkzeug_aufrufe.nachricht_id=excluded.nachricht_id");
        s.bind(1, id);
        s.bind(2, k.nachricht_id);
        s.bind(3, aufruf.name);
        s.bind(4, geheim::geheimnisse_schwaerzen(aufruf.args.dump()));
        s.bind(5, geheim::geheimnisse_schwaerzen(werkzeuge::aufruf_kurzfassen(aufruf.name, aufruf.args)));
        s.bind(6, zustand);
        db::binden(s, 7, ergebnis);
        s.bind(8, lib::jetzt_text());
        db::binden(s, 9, dauer_ms);
        s.bind(10, k.stelle ? k.stelle->runde.load() : 0);
        s.bind(11, k.stelle ? k.stelle->schritt.load() : 0);
        s.exec();
    } catch (const std::exception& e) {
        std::string zeile = fmt::format("werkzeug_aufrufe: {}\n", e.what());
        std::fputs(zeile.c_str(), stderr);
    }
}

// Tools outside the agent's own go to the tool executor.
WerkzeugErgebnis ausfuehren_sonst(const modelle::WerkzeugAnfrage& aufruf) {
    auto aus = werkzeuge::werkzeug_ausfuehren(aufruf.name, aufruf.args);
    return {std::move(aus.text), aus.fehler};
}

WerkzeugErgebnis ausfuehren(const LaufKontext& k, const modelle::WerkzeugAnfrage& aufruf) {
    if (auto eigen = agent_werkzeug_ausfuehren(k, aufruf))
        return std::move(*eigen);
    return ausfuehren_sonst(aufruf);
}

} // namespace

WerkzeugErgebnis werkzeug_schritt(const LaufKontext& k, const modelle::WerkzeugAnfrage& aufruf) {
    const std::string id = "w" + lib::zufall_kennung(8);
    const auto beginn = std::chrono::steady_clock::now();
    zeile_schreiben(k, id, aufruf, "laeuft", std::nullopt, std::nullopt);
    WerkzeugErgebnis e = ausfuehren(k, aufruf);
    e.text = geheim::geheimnisse_schwaerzen(e.text);
    const int64_t dauer =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - beginn)
            .count();
    zeile_schreiben(k, id, aufruf, e.fehler ? "fehler" : "fertig", e.text, dauer);
    return e;
}

} // namespace agent
