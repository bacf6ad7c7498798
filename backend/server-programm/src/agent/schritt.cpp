// The least tool step: the call's row in werkzeug_aufrufe, the run through the tool executor and
// the stored outcome. Results are masked before they are stored.
#include <fmt/format.h>

#include "agent/agent.hpp"
#include "lib/lib.hpp"
#include "werkzeuge/werkzeuge.hpp"

namespace agent {

namespace {

// The row of the call; a row of the same id under another answer is never touched.
void zeile_schreiben(const LaufKontext& k, const std::string& id, const modelle::WerkzeugAnfrage& aufruf,
                     const char* zustand, const std::optional<std::string>& ergebnis) {
    try {
        auto db = k.zustand.db();
        auto& s =
            db.sql("INSERT INTO werkzeug_aufrufe(id, nachricht_id, name, args, kurz, zustand, ergebnis, ts) "
                   "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) ON CONFLICT(id) DO UPDATE SET "
                   "zustand=excluded.zustand, ergebnis=excluded.ergebnis "
                   "WHERE werkzeug_aufrufe.nachricht_id=excluded.nachricht_id");
        s.bind(1, id);
        s.bind(2, k.nachricht_id);
        s.bind(3, aufruf.name);
        s.bind(4, geheim::geheimnisse_schwaerzen(aufruf.args.dump()));
        s.bind(5, geheim::geheimnisse_schwaerzen(werkzeuge::aufruf_kurzfassen(aufruf.name, aufruf.args)));
        s.bind(6, zustand);
        db::binden(s, 7, ergebnis);
        s.bind(8, lib::jetzt_text());
        s.exec();
    } catch (const std::exception& e) {
        std::string zeile = fmt::format("werkzeug_aufrufe: {}\n", e.what());
        std::fputs(zeile.c_str(), stderr);
    }
}

} // namespace

WerkzeugErgebnis werkzeug_schritt(const LaufKontext& k, const modelle::WerkzeugAnfrage& aufruf) {
    const std::string id = "w" + lib::zufall_kennung(8);
    zeile_schreiben(k, id, aufruf, "laeuft", std::nullopt);
    std::optional<WerkzeugErgebnis> roh = k.erweiterung ? k.erweiterung(aufruf) : std::nullopt;
    if (!roh) {
        auto aus = werkzeuge::werkzeug_ausfuehren(aufruf.name, aufruf.args);
        roh = WerkzeugErgebnis{std::move(aus.text), aus.fehler};
    }
    WerkzeugErgebnis e{geheim::geheimnisse_schwaerzen(roh->text), roh->fehler};
    zeile_schreiben(k, id, aufruf, e.fehler ? "fehler" : "fertig", e.text);
    return e;
}

} // namespace agent
