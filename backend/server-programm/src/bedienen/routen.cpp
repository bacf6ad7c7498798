// The start of computer-use runs, the run view, and the routes that list, approve, stop, continue
// runs and serve their step images.
#include "bedienen/intern.hpp"

#include "bruecke/bruecke.hpp"
#include "chats/chats.hpp"
#include "laufzeit/laufzeit.hpp"
#include "lib/lib.hpp"
#include "zugang/zugang.hpp"

#include <map>
#include <thread>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

using nlohmann::json;
namespace fs = std::filesystem;

namespace bedienen {

namespace {

struct Register {
    std::mutex mutex;
    std::map<std::string, LaufEintrag> laeufe;
};
Register& laufende() {
    static Register r;
    return r;
}

lib::Fehler nicht_gefunden() {
    return lib::Fehler(404, "nicht_gefunden", "Nicht gefunden.");
}

json gelesen(const std::string& text) {
    return json::parse(text, nullptr, false).is_discarded() ? json() : json::parse(text, nullptr, false);
}

std::vector<geraet::MonitorInfo> monitore(const ereignisse::ServerZustand& zustand,
                                          const std::string& konto_id) {
    std::vector<geraet::MonitorInfo> aus;
    if (am_geraet(zustand)) {
        auto liste = geraet::monitore_lesen();
        if (auto* m = std::get_if<std::vector<geraet::MonitorInfo>>(&liste))
            aus = std::move(*m);
        return aus;
    }
    const auto bericht = bruecke::monitore_lesen(konto_id);
    if (bericht && bericht->is_array())
        for (const auto& e : *bericht)
            if (auto m = geraet::monitor_aus_json(e))
                aus.push_back(*m);
    return aus;
}

// The member "bereich" of the start record: a list of whole numbers, or none for absent and null.
std::optional<std::vector<int64_t>> bereich_feld(const json& j) {
    const auto b = j.find("bereich");
    if (b == j.end() || b->is_null())
        return std::nullopt;
    std::vector<int64_t> werte;
    if (b->is_array())
        for (const auto& e : *b) {
            if (!e.is_number_integer() || (e.is_number_unsigned() && e.get<uint64_t>() > uint64_t(INT64_MAX)))
                break;
            werte.push_back(e.get<int64_t>());
        }
    if (!b->is_array() || werte.size() != b->size())
        throw lib::TextFehler(422, "Ungültiger JSON-Inhalt: Feld „bereich“: Liste ganzer Zahlen erwartet.");
    return werte;
}

std::optional<geraet::Bereich> bereich_waehlen(const json& j, const std::optional<std::vector<int64_t>>& b,
                                               const std::vector<geraet::MonitorInfo>& liste) {
    if (b && b->size() == 4) {
        const auto& w = *b;
        const geraet::Bereich r{static_cast<int32_t>(w[0]), static_cast<int32_t>(w[1]),
                                static_cast<uint32_t>(std::max<int64_t>(1, w[2])),
                                static_cast<uint32_t>(std::max<int64_t>(1, w[3]))};
        if (liste.empty())
            return r;
        const int64_t cx = int64_t{r.x} + r.breite / 2, cy = int64_t{r.y} + r.hoehe / 2;
        for (const auto& m : liste)
            if (cx >= m.bereich.x && cx < int64_t{m.bereich.x} + m.bereich.breite && cy >= m.bereich.y &&
                cy < int64_t{m.bereich.y} + m.bereich.hoehe)
                return r;
        throw lib::Fehler(400, "bereich_ausserhalb", "Der Bereich liegt auf keinem bekannten Monitor.");
    }
    if (liste.empty())
        return std::nullopt;
    const auto m = j.find("monitor");
    auto wahl = geraet::monitor_waehlen(liste, m == j.end() || m->is_null() ? nullptr : &*m);
    if (auto* f = std::get_if<std::string>(&wahl))
        throw lib::Fehler(400, "monitor_unbekannt", *f);
    return std::get<geraet::MonitorInfo>(wahl).bereich;
}

http::Antwort starten(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    auto wer = sitzung::sitzung_pruefen(anfrage, zustand);
    const json j = http::json_koerper(anfrage);
    lib::json_objekt(j);
    const std::string auftrag_roh = lib::text_feld(j, "auftrag");
    const std::string anbieter = lib::text_feld(j, "anbieter");
    const std::string modell = lib::text_feld(j, "modell");
    const auto grenze_roh = lib::zahl_feld_opt(j, "grenze");
    const bool programm_erlaubt = lib::wahr_feld_opt(j, "programm_erlaubt").value_or(false);
    const auto bereich_werte = bereich_feld(j);
    const std::string& konto = wer.konto.id;
    const bool lokal = am_geraet(zustand);
    if (!lokal && !bruecke::geraet_name(konto, std::nullopt))
        throw lib::Fehler(409, "kein_geraet", std::string(bruecke::APP_NICHT_VERBUNDEN));
    const std::string auftrag = lib::trimmen_unicode(auftrag_roh);
    if (auftrag.empty())
        throw lib::Fehler(400, "auftrag_fehlt", "Bitte einen Auftrag eingeben.");
    const int64_t grenze = std::clamp<int64_t>(grenze_roh.value_or(25), 1, 100);
    const auto bereich = bereich_waehlen(j, bereich_werte, monitore(zustand, konto));
    modelle::ModellZugang zugang;
    {
        auto db = zustand.db();
        if (laufzeit::not_aus_aktiv(db.verbindung(), konto))
            throw lib::Fehler(423, "not_aus", "Not-Aus ist an: Agenten laufen nicht.");
        zugang = chats::modell_zugang_waehlen(zustand, db, konto, anbieter, std::nullopt).zugang;
    }
    const std::string id = lib::zufall_kennung(8);
    const json bereich_wert = bereich ? geraet::bereich_json(*bereich) : json();
    try {
        auto db = zustand.db();
        auto& s =
            db.sql("INSERT INTO bedien_laeufe(id, konto_id, auftrag, anbieter, modell, zustand, grenze, "
                   "bereich, erstellt_at) VALUES (?1,?2,?3,?4,?5,'wartet_freigabe',?6,?7,?8)");
        s.bind(1, id);
        s.bind(2, konto);
        s.bind(3, auftrag);
        s.bind(4, anbieter);
        s.bind(5, modell);
        s.bind(6, grenze);
        if (bereich)
            s.bind(7, bereich_wert.dump());
        else
            s.bind(7);
        s.bind(8, lib::jetzt_text());
        s.exec();
    } catch (const SQLite::Exception& e) {
        throw lib::datenbank_fehler(e.what(), e.getErrorCode());
    }
    auto steuerung = std::make_shared<Steuerung>();
    LaufVorgabe v{std::move(zugang), konto,   wer.konto.sprache, id,     modell,  auftrag,
                  steuerung,         bereich, programm_erlaubt,  !lokal, zustand, grenze};
    laufend_eintragen(id, {konto, steuerung, true});
    std::thread(lauf_ausfuehren, std::move(v)).detach();
    ereignisse::senden(zustand, konto,
                       {{"art", "freigabe"},
                        {"id", id},
                        {"kurz", auftrag},
                        {"monitor", bereich_wert},
                        {"name", "computer_bedienen"},
                        {"programm_erlaubt", programm_erlaubt}});
    bruecke::an_geraet_senden(konto, std::nullopt, "bedienen.lauf",
                              {{"auftrag", auftrag},
                               {"lauf", id},
                               {"monitor", bereich_wert},
                               {"nr", 0},
                               {"programm_erlaubt", programm_erlaubt},
                               {"zustand", "wartet_freigabe"}});
    return http::Antwort::json({{"id", id}, {"zustand", "wartet_freigabe"}}, 201);
}

json laden_gesperrt(ereignisse::ServerZustand& zustand, const std::string& id, const std::string& konto) {
    auto db = zustand.db();
    return lauf_laden(db.verbindung(), id, konto);
}

http::Antwort auflisten(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    auto wer = sitzung::sitzung_pruefen(anfrage, zustand);
    json laeufe = json::array();
    auto db = zustand.db();
    std::vector<std::string> ids;
    try {
        auto& s = db.sql("SELECT id FROM bedien_laeufe WHERE konto_id=?1 ORDER BY erstellt_at DESC LIMIT 30");
        s.bind(1, wer.konto.id);
        while (s.executeStep())
            ids.push_back(s.getColumn(0).getString());
        s.reset();
    } catch (const SQLite::Exception& e) {
        throw lib::datenbank_fehler(e.what(), e.getErrorCode());
    }
    for (const auto& id : ids) {
        try {
            laeufe.push_back(lauf_laden(db.verbindung(), id, wer.konto.id));
        } catch (const lib::Fehler&) {
        }
    }
    const auto geraet = bruecke::geraet_name(wer.konto.id, std::nullopt);
    return http::Antwort::json({{"geraet", geraet ? json(*geraet) : json()},
                                {"laeufe", laeufe},
                                {"ort", am_geraet(zustand) ? "geraet" : "server"}});
}

http::Antwort zeigen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    auto wer = sitzung::sitzung_pruefen(anfrage, zustand);
    return http::Antwort::json(laden_gesperrt(zustand, anfrage.param("id"), wer.konto.id));
}

http::Antwort freigeben(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    auto wer = sitzung::sitzung_pruefen(anfrage, zustand);
    const std::string& id = anfrage.param("id");
    const json j = http::json_koerper(anfrage);
    lib::json_objekt(j);
    const bool erlauben = lib::wahr_feld(j, "erlauben");
    laden_gesperrt(zustand, id, wer.konto.id);
    auto s = laufend_finden(id, true);
    if (!s)
        throw lib::Fehler(409, "freigabe_vorbei", "Diese Frage ist nicht mehr offen.");
    {
        std::lock_guard l(s->mutex);
        s->freigabe = erlauben;
    }
    s->signal.notify_all();
    return http::Antwort::json({{"ok", true}});
}

http::Antwort stoppen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    auto wer = sitzung::sitzung_pruefen(anfrage, zustand);
    const std::string& id = anfrage.param("id");
    laden_gesperrt(zustand, id, wer.konto.id);
    laufend_entfernen(id);
    int geaendert = 0;
    try {
        auto db = zustand.db();
        auto& s =
            db.sql("UPDATE bedien_laeufe SET zustand='gestoppt', ergebnis='Not-Aus durch dich.', ende_at=?1 "
                   "WHERE id=?2 AND zustand IN ('wartet_freigabe','laeuft','pausiert')");
        s.bind(1, lib::jetzt_text());
        s.bind(2, id);
        geaendert = s.exec();
    } catch (const SQLite::Exception& e) {
        throw lib::datenbank_fehler(e.what(), e.getErrorCode());
    }
    lauf_melden(zustand, wer.konto.id, id, "gestoppt", 0);
    return http::Antwort::json({{"gestoppt", geaendert > 0}, {"ok", true}});
}

http::Antwort fortsetzen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    auto wer = sitzung::sitzung_pruefen(anfrage, zustand);
    const std::string& id = anfrage.param("id");
    std::string stand;
    try {
        auto db = zustand.db();
        auto& s = db.sql("SELECT zustand FROM bedien_laeufe WHERE id=?1 AND konto_id=?2");
        s.bind(1, id);
        s.bind(2, wer.konto.id);
        const bool da = s.executeStep();
        if (da)
            stand = s.getColumn(0).getString();
        s.reset();
        if (!da)
            throw nicht_gefunden();
    } catch (const SQLite::Exception& e) {
        throw lib::datenbank_fehler(e.what(), e.getErrorCode());
    }
    if (stand != "pausiert")
        throw lib::Fehler(409, "nicht_pausiert", "Der Lauf wartet nicht auf dich.");
    auto s = laufend_finden(id, false);
    if (!s)
        throw lib::Fehler(409, "lauf_vorbei", "Dieser Lauf läuft nicht mehr.");
    {
        std::lock_guard l(s->mutex);
        s->weiter = true;
    }
    s->signal.notify_all();
    return http::Antwort::json({{"ok", true}});
}

http::Antwort bild(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    auto wer = sitzung::sitzung_pruefen(anfrage, zustand);
    const std::string& id = anfrage.param("id");
    const auto nr = lib::ganzzahl_lesen(anfrage.param("nr"));
    if (!nr)
        return http::Antwort::text(400, "nr: keine ganze Zahl");
    laden_gesperrt(zustand, id, wer.konto.id);
    // An empty file is no picture either.
    auto inhalt = lib::datei_lesen(lauf_ordner(zustand, id) / (std::to_string(*nr) + ".png"));
    if (!inhalt || inhalt->empty())
        throw nicht_gefunden();
    auto antwort = http::Antwort::text(200, std::move(*inhalt));
    antwort.kopf_setzen("Content-Type", "image/png");
    antwort.kopf_setzen("Cache-Control", "private, max-age=3600");
    return antwort;
}

} // namespace

bool am_geraet(const ereignisse::ServerZustand& zustand) {
    return zustand.konfig().art == "lokal";
}

void laufend_eintragen(const std::string& lauf_id, LaufEintrag eintrag) {
    const std::string konto_id = eintrag.konto_id;
    {
        auto& r = laufende();
        std::lock_guard l(r.mutex);
        r.laeufe[lauf_id] = std::move(eintrag);
    }
    // The desktop app's stop key ends the task; the bridge writes the run's state itself.
    bruecke::bedien_lauf_anmelden(lauf_id, konto_id, [lauf_id] { laufend_entfernen(lauf_id); });
}

std::optional<LaufEintrag> laufend_entfernen(const std::string& lauf_id) {
    std::optional<LaufEintrag> e;
    {
        auto& r = laufende();
        std::lock_guard l(r.mutex);
        if (auto it = r.laeufe.find(lauf_id); it != r.laeufe.end()) {
            e = std::move(it->second);
            r.laeufe.erase(it);
        }
    }
    if (!e)
        return e;
    bruecke::bedien_lauf_abmelden(lauf_id);
    {
        std::lock_guard l(e->steuerung->mutex);
        e->steuerung->freigabe_geschlossen = true;
    }
    e->steuerung->abbruch.request_stop();
    e->steuerung->signal.notify_all();
    return e;
}

std::shared_ptr<Steuerung> laufend_finden(const std::string& lauf_id, bool frage) {
    auto& r = laufende();
    std::lock_guard l(r.mutex);
    auto it = r.laeufe.find(lauf_id);
    if (it == r.laeufe.end() || (frage && !it->second.frage_offen))
        return nullptr;
    if (frage)
        it->second.frage_offen = false;
    return it->second.steuerung;
}

json lauf_laden(SQLite::Database& v, const std::string& lauf_id, const std::string& konto_id) {
    try {
        SQLite::Statement s(v, "SELECT id, auftrag, anbieter, modell, zustand, grenze, bereich, ergebnis, "
                               "erstellt_at, ende_at FROM bedien_laeufe WHERE id=?1 AND konto_id=?2");
        s.bind(1, lauf_id);
        s.bind(2, konto_id);
        if (!s.executeStep())
            throw nicht_gefunden();
        auto text_oder_null = [&](int i) {
            return s.getColumn(i).isNull() ? json() : json(s.getColumn(i).getString());
        };
        json lauf{{"id", s.getColumn(0).getString()},
                  {"auftrag", s.getColumn(1).getString()},
                  {"anbieter", s.getColumn(2).getString()},
                  {"modell", s.getColumn(3).getString()},
                  {"zustand", s.getColumn(4).getString()},
                  {"grenze", s.getColumn(5).getInt64()},
                  {"bereich", s.getColumn(6).isNull() ? json() : gelesen(s.getColumn(6).getString())},
                  {"ergebnis", text_oder_null(7)},
                  {"erstellt_at", s.getColumn(8).getString()},
                  {"ende_at", text_oder_null(9)}};
        SQLite::Statement t(
            v, "SELECT nr, aktion, bild, text, ts FROM bedien_schritte WHERE lauf_id=?1 ORDER BY nr");
        t.bind(1, lauf_id);
        json schritte = json::array();
        while (t.executeStep())
            schritte.push_back({{"nr", t.getColumn(0).getInt64()},
                                {"aktion", gelesen(t.getColumn(1).getString())},
                                {"bild", !t.getColumn(2).isNull()},
                                {"text", t.getColumn(3).isNull() ? json() : json(t.getColumn(3).getString())},
                                {"ts", t.getColumn(4).getString()}});
        lauf["schritte"] = std::move(schritte);
        return lauf;
    } catch (const SQLite::Exception& e) {
        throw lib::datenbank_fehler(e.what(), e.getErrorCode());
    }
}

http::Router router() {
    http::Router r;
    const http::RoutenOptionen warten{.blockierend = true};
    r.route("GET", "/api/v1/bedienen", auflisten, warten);
    r.route("POST", "/api/v1/bedienen", starten, warten);
    r.route("GET", "/api/v1/bedienen/{id}", zeigen, warten);
    r.route("POST", "/api/v1/bedienen/{id}/freigabe", freigeben, warten);
    r.route("POST", "/api/v1/bedienen/{id}/stopp", stoppen, warten);
    r.route("POST", "/api/v1/bedienen/{id}/weiter", fortsetzen, warten);
    r.route("GET", "/api/v1/bedienen/{id}/bild/{nr}", bild, warten);
    return r;
}

} // namespace bedienen
