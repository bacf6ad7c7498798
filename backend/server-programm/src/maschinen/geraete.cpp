// The signed-in user's own devices: list with live sessions, rename, sign out (which ends every
// session of that device through the foreign key).
#include "maschinen/maschinen.hpp"

#include "ereignisse/ereignisse.hpp"
#include "lib/lib.hpp"
#include "verwaltung/verwaltung.hpp"
#include "zugang/zugang.hpp"

namespace geraete {

namespace {

using json = nlohmann::json;

json text_oder_null(const SQLite::Column& spalte) {
    return spalte.isNull() ? json(nullptr) : json(spalte.getString());
}

http::Antwort liste(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    auto wer = sitzung::sitzung_pruefen(anfrage, zustand);
    const std::string jetzt = lib::jetzt_text();
    json eintraege = json::array();
    {
        auto db = zustand.db();
        auto& s = db.sql("SELECT g.id, g.name, g.plattform, g.art, g.letzte_ip, g.erstellt_at, g.zuletzt_at, "
                         "(SELECT COUNT(*) FROM sitzungen s WHERE s.geraet_id=g.id AND s.ablauf_at>?2) "
                         "FROM geraete g WHERE g.konto_id=?1 ORDER BY g.zuletzt_at DESC");
        s.bind(1, wer.konto.id);
        s.bind(2, jetzt);
        while (s.executeStep()) {
            const std::string id = s.getColumn(0).getString();
            eintraege.push_back(json{{"art", s.getColumn(3).getString()},
                                     {"dieses", !wer.geraet_id.empty() && id == wer.geraet_id},
                                     {"erstellt_at", s.getColumn(5).getString()},
                                     {"id", id},
                                     {"letzte_ip", text_oder_null(s.getColumn(4))},
                                     {"name", s.getColumn(1).getString()},
                                     {"plattform", text_oder_null(s.getColumn(2))},
                                     {"sitzungen", s.getColumn(7).getInt64()},
                                     {"zuletzt_at", s.getColumn(6).getString()}});
        }
        s.reset();
    }
    return http::Antwort::json(json{{"geraete", std::move(eintraege)}});
}

http::Antwort umbenennen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    auto wer = sitzung::sitzung_pruefen(anfrage, zustand);
    const json koerper = http::json_koerper(anfrage);
    auto it = koerper.is_object() ? koerper.find("name") : koerper.end();
    if (!koerper.is_object() || it == koerper.end() || !it->is_string())
        throw lib::TextFehler(422, "Ungültiger Inhalt: „name“ (Text) fehlt.");
    const std::string name = lib::trimmen_unicode(it->get<std::string>());
    const size_t zeichen = lib::zeichen_zaehlen(name);
    if (zeichen == 0 || zeichen > 60)
        throw lib::fehler_ungueltig("name_ungueltig", "Bitte einen Namen (1–60 Zeichen) angeben.");
    auto db = zustand.db();
    auto& s = db.sql("UPDATE geraete SET name=?1 WHERE id=?2 AND konto_id=?3");
    s.bind(1, name);
    s.bind(2, anfrage.param("id"));
    s.bind(3, wer.konto.id);
    if (s.exec() == 0)
        throw lib::fehler_nicht_gefunden();
    return http::Antwort::json(json{{"ok", true}});
}

http::Antwort abmelden(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    auto wer = sitzung::sitzung_pruefen(anfrage, zustand);
    const std::string& id = anfrage.param("id");
    auto db = zustand.db();
    auto& s = db.sql("DELETE FROM geraete WHERE id=?1 AND konto_id=?2");
    s.bind(1, id);
    s.bind(2, wer.konto.id);
    if (s.exec() == 0)
        throw lib::fehler_nicht_gefunden();
    verwaltung::protokollieren(db.verbindung(), wer.konto.id, wer.konto.id, "geraet_abgemeldet", id,
                               std::nullopt);
    return http::Antwort::json(json{{"dieses", !wer.geraet_id.empty() && id == wer.geraet_id}, {"ok", true}});
}

} // namespace

http::Router routen() {
    http::Router router;
    router.route("GET", "/api/v1/ich/geraete", liste);
    router.route("PATCH", "/api/v1/ich/geraete/{id}", umbenennen);
    router.route("DELETE", "/api/v1/ich/geraete/{id}", abmelden);
    return router;
}

} // namespace geraete
