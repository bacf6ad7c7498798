// The memory routes of the web interface: the overview with the estimate of what chats get, adding,
// changing, hiding and deleting facts, the download, the pause switch and the installation's own
// secret patterns. Every route works on the signed-in account's rows alone.
#include "ereignisse/ereignisse.hpp"
#include "gedaechtnis/gedaechtnis.hpp"
#include "lib/lib.hpp"
#include "zugang/zugang.hpp"

#include <fmt/format.h>

namespace gedaechtnis {

namespace {

using nlohmann::json;
using Sperre = db::Datenbank::Sperre;

const json& objekt_von(const json& koerper) {
    return lib::json_objekt(koerper);
}

int64_t zaehlen(Sperre& db, const char* sql, const std::string& a, const std::string& b) {
    auto& s = db.sql(sql);
    s.bind(1, a);
    s.bind(2, b);
    const int64_t n = s.executeStep() ? s.getColumn(0).getInt64() : 0;
    s.reset();
    return n;
}

void melden(const ereignisse::ServerZustand& zustand, const std::string& konto_id) {
    ereignisse::senden(zustand, konto_id, json{{"art", "gedaechtnis"}});
}

json projekte_lesen(Sperre& db, const std::string& konto_id) {
    json aus = json::array();
    auto& s = db.sql("SELECT p.id, p.name FROM projekte p WHERE p.konto_id=?1 ORDER BY CASE p.art WHEN "
                     "'projekt' THEN 0 WHEN 'bereich' THEN 1 ELSE 2 END, COALESCE((SELECT e.name FROM "
                     "projekte e WHERE e.id = p.eltern_id), p.name) COLLATE NOCASE, p.eltern_id IS NOT NULL, "
                     "p.name COLLATE NOCASE, p.id");
    s.bind(1, konto_id);
    while (s.executeStep())
        aus.push_back({{"id", s.getColumn(0).getString()}, {"name", s.getColumn(1).getString()}});
    s.reset();
    return aus;
}

std::optional<std::string> projekt_parameter(const http::Anfrage& anfrage) {
    for (auto& [k, v] : http::abfrage_paare(anfrage.abfrage))
        if (k == "projekt")
            return v.empty() ? std::nullopt : std::optional<std::string>(v);
    return std::nullopt;
}

http::Antwort uebersicht(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    const auto wer = sitzung::sitzung_pruefen(anfrage, zustand);
    const auto projekt = projekt_parameter(anfrage);
    json antwort;
    {
        auto db = zustand.db();
        std::vector<json> eintraege;
        for (auto& e : eintraege_lesen(db, wer.konto.id, std::nullopt, true)) {
            const auto& p = e["projekt_id"];
            if (!projekt || p.is_null() || p == *projekt)
                eintraege.push_back(std::move(e));
        }
        json projekte;
        try {
            projekte = projekte_lesen(db, wer.konto.id);
        } catch (const SQLite::Exception& e) {
            throw lib::datenbank_fehler(e.what(), e.getErrorCode());
        }
        json liste = json::array();
        for (auto& e : eintraege) {
            json verweise = json::array();
            for (const auto& id : verweise_lesen(e["text"].get_ref<const std::string&>()))
                for (const auto& ziel : eintraege)
                    if (ziel["id"] == id) {
                        verweise.push_back({{"id", id}, {"text", ziel["text"]}});
                        break;
                    }
            e["verweise"] = std::move(verweise);
        }
        for (auto& e : eintraege)
            liste.push_back(std::move(e));
        const auto umfang = umfang_schaetzen(db, wer.konto.id, projekt);
        json muster = json::array();
        for (const auto& w : geheim_woerter())
            muster.push_back(w);
        for (auto& m : geheim_muster(db))
            muster.push_back(std::move(m));
        antwort = {{"eintraege", std::move(liste)},
                   {"projekte", std::move(projekte)},
                   {"grenze_tokens", token_budget(db)},
                   {"max", MAX_EINTRAEGE},
                   {"pausiert", gedaechtnis_aus(db, wer.konto.id, std::nullopt)},
                   {"geladen",
                    {{"zeichen", umfang.zeichen},
                     {"tokens", umfang.tokens},
                     {"weggelassen", umfang.weggelassen},
                     {"art", "schaetzung_bytes_durch_4"}}},
                   {"geheim_muster", std::move(muster)}};
    }
    return http::Antwort::json(std::move(antwort));
}

http::Antwort neu_merken(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    const auto wer = sitzung::sitzung_pruefen(anfrage, zustand);
    const json koerper = http::json_koerper(anfrage);
    const json& o = objekt_von(koerper);
    const std::string text = lib::text_feld(o, "text");
    auto projekt = lib::text_feld_opt(o, "projekt_id");
    const auto thema = lib::text_feld_opt(o, "thema");
    if (projekt && projekt->empty())
        projekt.reset();
    Antwort ergebnis;
    {
        auto db = zustand.db();
        try {
            if (projekt && zaehlen(db, "SELECT COUNT(*) FROM projekte WHERE id=?1 AND konto_id=?2", *projekt,
                                   wer.konto.id) == 0)
                throw lib::fehler_nicht_gefunden();
        } catch (const SQLite::Exception& e) {
            throw lib::datenbank_fehler(e.what(), e.getErrorCode());
        }
        ergebnis = merken(db, wer.konto.id, projekt, text, "nutzer", thema, std::nullopt);
    }
    if (!ergebnis.ok)
        throw lib::Fehler(400, "gedaechtnis", std::move(ergebnis.text));
    melden(zustand, wer.konto.id);
    return http::Antwort::json(json{{"ok", true}, {"meldung", std::move(ergebnis.text)}}, 201);
}

http::Antwort alle_loeschen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    const auto wer = sitzung::sitzung_pruefen(anfrage, zustand);
    int geloescht = 0;
    {
        auto db = zustand.db();
        try {
            auto& s = db.sql("DELETE FROM gedaechtnis WHERE konto_id=?1");
            s.bind(1, wer.konto.id);
            geloescht = s.exec();
        } catch (const SQLite::Exception& e) {
            throw lib::datenbank_fehler(e.what(), e.getErrorCode());
        }
    }
    melden(zustand, wer.konto.id);
    return http::Antwort::json(json{{"ok", true}, {"geloescht", geloescht}});
}

http::Antwort herunterladen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    const auto wer = sitzung::sitzung_pruefen(anfrage, zustand);
    std::vector<json> eintraege;
    {
        auto db = zustand.db();
        eintraege = eintraege_lesen(db, wer.konto.id, std::nullopt, true);
    }
    return http::Antwort::json(json{{"eintraege", std::move(eintraege)}});
}

http::Antwort steuerung_setzen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    const auto wer = sitzung::sitzung_pruefen(anfrage, zustand);
    const json koerper = http::json_koerper(anfrage);
    const bool pausiert = lib::wahr_feld(objekt_von(koerper), "pausiert");
    {
        auto db = zustand.db();
        try {
            auto& s = db.sql("UPDATE konten SET gedaechtnis_pausiert=?1 WHERE id=?2");
            s.bind(1, pausiert ? 1 : 0);
            s.bind(2, wer.konto.id);
            s.exec();
        } catch (const SQLite::Exception& e) {
            throw lib::datenbank_fehler(e.what(), e.getErrorCode());
        }
    }
    return http::Antwort::json(json{{"ok", true}, {"pausiert", pausiert}});
}

http::Antwort geheim_muster_setzen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    const auto wer = sitzung::sitzung_pruefen(anfrage, zustand);
    const json koerper = http::json_koerper(anfrage);
    const json& o = objekt_von(koerper);
    auto it = o.find("muster");
    if (it == o.end() || it->is_null())
        throw lib::TextFehler(422, "Ungültiger JSON-Inhalt: Feld „muster“ fehlt.");
    if (!it->is_array() || !std::all_of(it->begin(), it->end(), [](const json& m) { return m.is_string(); }))
        throw lib::TextFehler(422, "Ungültiger JSON-Inhalt: Feld „muster“: Liste von Texten erwartet.");
    if (wer.konto.rolle != "staff")
        throw lib::fehler_verboten();
    std::vector<std::string> behalten;
    for (const auto& m : *it) {
        if (behalten.size() >= 200)
            break;
        std::string t = lib::klein_unicode(lib::trimmen_unicode(m.get_ref<const std::string&>()));
        if (muster_gueltig(t))
            behalten.push_back(std::move(t));
    }
    std::string gesamt;
    for (const auto& m : behalten) {
        if (!gesamt.empty())
            gesamt += '\n';
        gesamt += m;
    }
    {
        auto db = zustand.db();
        try {
            db::einstellung_setzen(db.verbindung(), "gedaechtnis.geheim_muster", gesamt);
        } catch (const SQLite::Exception& e) {
            throw lib::datenbank_fehler(e.what(), e.getErrorCode());
        }
    }
    return http::Antwort::json(json{{"ok", true}, {"zusatz", std::move(behalten)}});
}

http::Antwort eintrag_loeschen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    const auto wer = sitzung::sitzung_pruefen(anfrage, zustand);
    const std::string& id = anfrage.param("id");
    Antwort ergebnis;
    {
        auto db = zustand.db();
        ergebnis = loeschen(db, wer.konto.id, id);
    }
    if (!ergebnis.ok)
        throw lib::fehler_nicht_gefunden();
    melden(zustand, wer.konto.id);
    return http::Antwort::json(json{{"ok", true}});
}

http::Antwort eintrag_aendern(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    const auto wer = sitzung::sitzung_pruefen(anfrage, zustand);
    const std::string& id = anfrage.param("id");
    const json koerper = http::json_koerper(anfrage);
    const json& o = objekt_von(koerper);
    const auto text = lib::text_feld_opt(o, "text");
    const auto thema = lib::text_feld_opt(o, "thema");
    std::optional<std::string> fehler;
    {
        auto db = zustand.db();
        try {
            if (zaehlen(db, "SELECT COUNT(*) FROM gedaechtnis WHERE id=?1 AND konto_id=?2", id,
                        wer.konto.id) == 0)
                throw lib::fehler_nicht_gefunden();
        } catch (const SQLite::Exception& e) {
            throw lib::datenbank_fehler(e.what(), e.getErrorCode());
        }
        fehler = aendern(db, wer.konto.id, id, text, thema);
    }
    if (fehler)
        throw lib::Fehler(400, "gedaechtnis", std::move(*fehler));
    melden(zustand, wer.konto.id);
    return http::Antwort::json(json{{"ok", true}});
}

http::Antwort erwaehnen_setzen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    const auto wer = sitzung::sitzung_pruefen(anfrage, zustand);
    const std::string& id = anfrage.param("id");
    const json koerper = http::json_koerper(anfrage);
    const bool nicht = lib::wahr_feld(objekt_von(koerper), "nicht_erwaehnen");
    int geaendert = 0;
    {
        auto db = zustand.db();
        try {
            auto& s = db.sql("UPDATE gedaechtnis SET nicht_erwaehnen=?1 WHERE id=?2 AND konto_id=?3");
            s.bind(1, nicht ? 1 : 0);
            s.bind(2, id);
            s.bind(3, wer.konto.id);
            geaendert = s.exec();
        } catch (const SQLite::Exception& e) {
            throw lib::datenbank_fehler(e.what(), e.getErrorCode());
        }
    }
    if (geaendert == 0)
        throw lib::fehler_nicht_gefunden();
    return http::Antwort::json(json{{"ok", true}, {"nicht_erwaehnen", nicht}});
}

} // namespace

http::Router router() {
    http::Router r;
    r.route("GET", "/api/v1/gedaechtnis", uebersicht);
    r.route("POST", "/api/v1/gedaechtnis", neu_merken);
    r.route("DELETE", "/api/v1/gedaechtnis", alle_loeschen);
    r.route("GET", "/api/v1/gedaechtnis/download", herunterladen);
    r.route("PUT", "/api/v1/gedaechtnis/steuerung", steuerung_setzen);
    r.route("PUT", "/api/v1/gedaechtnis/geheim-muster", geheim_muster_setzen);
    r.route("DELETE", "/api/v1/gedaechtnis/{id}", eintrag_loeschen);
    r.route("PATCH", "/api/v1/gedaechtnis/{id}", eintrag_aendern);
    r.route("PUT", "/api/v1/gedaechtnis/{id}/nicht-erwaehnen", erwaehnen_setzen);
    return r;
}

} // namespace gedaechtnis
