// The design routes: the project design system, drafts with their detail view, creation by a model
// or the templates, variant choice, screens, sliders, versions and comments.
//
// Every changing request does its read-modify-write inside one BEGIN IMMEDIATE transaction, so a
// version row never exists without having been current and two requests on one draft never lose
// each other's change. Model calls run on the worker pool (blocking routes) without the lock.
#include "design/design.hpp"
#include "design/inhalt.hpp"
#include "design/muster.hpp"

#include <algorithm>
#include <cmath>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

#include "chats/chats.hpp"
#include "ereignisse/ereignisse.hpp"
#include "lib/lib.hpp"
#include "modelle/modelle.hpp"
#include "zugang/zugang.hpp"

using nlohmann::json;

namespace design {

namespace {

using Sperre = db::Datenbank::Sperre;

const std::string& feld_text(const json& j, const char* name) {
    return j.at(name).get_ref<const std::string&>();
}
std::optional<std::string> text_opt(const json& j, const char* name) {
    if (auto e = j.find(name); e != j.end() && e->is_string())
        return e->get<std::string>();
    return std::nullopt;
}

json spalte_json(const SQLite::Column& c) {
    return c.isNull() ? json() : json(c.getString());
}

} // namespace

std::string oeffentliche_adresse(const ereignisse::ServerZustand& zustand, const http::Kopfzeilen& kopf,
                                 const std::string& name) {
    const auto finden = [&](std::string_view n) -> const std::string* {
        for (const auto& [k, w] : kopf)
            if (k == n)
                return &w;
        return nullptr;
    };
    std::string host = "localhost";
    if (const std::string* h = finden("x-forwarded-host"); h ? lib::sichtbar(*h) : false)
        host = *h;
    else if (!h)
        if (const std::string* hh = finden("host"); hh && lib::sichtbar(*hh))
            host = *hh;
    std::string schema = zustand.konfig().https ? "https" : "http";
    if (const std::string* p = finden("x-forwarded-proto"); p && lib::sichtbar(*p))
        schema = *p;
    return fmt::format("{}://af.{}/{}/", schema, host, name);
}

http::Kopfzeilen kopf_kopie(const http::Anfrage& anfrage) {
    const std::string_view peer = anfrage.peer;
    const bool loopback = peer.starts_with("127.") || peer == "::1" || peer.starts_with("::ffff:127.");
    if (loopback)
        return anfrage.kopfzeilen;
    // Anyone else could name a host of their own and have it handed to the next visitor as a link.
    http::Kopfzeilen kopf;
    kopf.reserve(anfrage.kopfzeilen.size());
    for (const auto& [k, w] : anfrage.kopfzeilen)
        if (k != "x-forwarded-host" && k != "x-forwarded-proto")
            kopf.emplace_back(k, w);
    return kopf;
}

json entwurf_antwort(ereignisse::ServerZustand& zustand, const std::string& konto, const std::string& id,
                     const http::Kopfzeilen& kopf) {
    Entwurf e;
    json eigen, varianten, versionen = json::array(), kommentare = json::array(), uebergaben = json::array();
    std::string quelle;
    json meldung;
    {
        auto db = zustand.lesen();
        e = entwurf_lesen(db, id, konto);
    }
    // Comments written on the shared page join the draft's own before they are read.
    if (e.artefakt)
        seitenkommentare_uebernehmen(*zustand.datenbank, id, *e.artefakt);
    {
        auto db = zustand.lesen();
        eigen = design_werte_lesen(db, e.projekt_id);
        auto& s = db.sql("SELECT varianten, quelle, meldung FROM entwuerfe WHERE id=?1");
        s.bind(1, id);
        if (!s.executeStep())
            throw lib::fehler_nicht_gefunden();
        varianten = lib::json_fremd_lesen(s.getColumn(0).getString());
        quelle = s.getColumn(1).getString();
        meldung = spalte_json(s.getColumn(2));
        auto& v =
            db.sql("SELECT nr, notiz, erstellt_at FROM entwurf_versionen WHERE entwurf_id=?1 ORDER BY nr");
        v.bind(1, id);
        while (v.executeStep())
            versionen.push_back({{"nr", v.getColumn(0).getInt64()},
                                 {"notiz", v.getColumn(1).getString()},
                                 {"at", v.getColumn(2).getString()}});
        auto& k = db.sql("SELECT id, bildschirm, element, text, von, an_agent, zustand, version, meldung, "
                         "quelle, erstellt_at "
                         "FROM entwurf_kommentare WHERE entwurf_id=?1 ORDER BY erstellt_at, rowid");
        k.bind(1, id);
        while (k.executeStep())
            kommentare.push_back(
                {{"id", k.getColumn(0).getString()},
                 {"bildschirm", k.getColumn(1).getString()},
                 {"element", k.getColumn(2).getString()},
                 {"text", k.getColumn(3).getString()},
                 {"von", k.getColumn(4).getString()},
                 {"an_agent", k.getColumn(5).getInt64() == 1},
                 {"zustand", k.getColumn(6).getString()},
                 {"version", k.getColumn(7).isNull() ? json() : json(k.getColumn(7).getInt64())},
                 {"meldung", spalte_json(k.getColumn(8))},
                 {"quelle", k.getColumn(9).getString()},
                 {"at", k.getColumn(10).getString()}});
        auto& u =
            db.sql("SELECT u.id, u.zweig_id, u.aufgabe, u.zuordnung, u.abweichung, u.bild, u.erstellt_at, "
                   "g.zweig FROM design_uebergaben u LEFT JOIN zweige g ON g.id=u.zweig_id WHERE "
                   "u.entwurf_id=?1 ORDER BY u.erstellt_at, u.rowid");
        u.bind(1, id);
        while (u.executeStep()) {
            const std::string uid = u.getColumn(0).getString();
            json zuordnung = lib::json_fremd_lesen(u.getColumn(3).getString());
            json abweichung;
            if (!u.getColumn(4).isNull() && std::isfinite(u.getColumn(4).getDouble()))
                abweichung = u.getColumn(4).getDouble();
            uebergaben.push_back(
                {{"id", uid},
                 {"zweig_id", u.getColumn(1).getString()},
                 {"aufgabe", u.getColumn(2).getString()},
                 {"zuordnung", zuordnung.is_discarded() ? json::array() : zuordnung},
                 {"abweichung", abweichung},
                 {"bild",
                  u.getColumn(5).isNull() ? json() : json("/api/v1/design/uebergaben/" + uid + "/bild")},
                 {"at", u.getColumn(6).getString()},
                 {"zweig", spalte_json(u.getColumn(7))}});
        }
    }
    json aktuell;
    json ansichten = json::array();
    if (e.version > 0) {
        json inhalt;
        {
            auto db = zustand.lesen();
            inhalt = variante_lesen(db, id, e.version);
        }
        const json leer;
        const json& regler = inhalt.is_object() && inhalt.contains("regler") ? inhalt["regler"] : leer;
        const json& werte = inhalt.is_object() && inhalt.contains("werte") ? inhalt["werte"] : leer;
        const json screens =
            inhalt.is_object() && inhalt.contains("bildschirme") ? inhalt["bildschirme"] : json();
        aktuell = {{"bildschirme",
                    bildschirm_dokumente(screens, eigen, regler.is_array() ? regler : json::array(), werte)},
                   {"regler", regler},
                   {"werte", werte}};
    } else if (varianten.is_array()) {
        for (const auto& v : varianten)
            ansichten.push_back(variante_ansicht(v, eigen));
    }
    return {{"id", id},
            {"projekt_id", e.projekt_id},
            {"titel", e.titel},
            {"satz", e.satz},
            {"quelle", quelle},
            {"meldung", meldung},
            {"anbieter", e.anbieter ? json(*e.anbieter) : json()},
            {"modell", e.modell ? json(*e.modell) : json()},
            {"version", e.version},
            {"versionen", versionen},
            {"aktuell", aktuell},
            {"varianten", ansichten},
            {"kommentare", kommentare},
            {"uebergaben", uebergaben},
            {"artefakt", e.artefakt ? json(*e.artefakt) : json()},
            {"artefakt_url", e.artefakt ? json(oeffentliche_adresse(zustand, kopf, *e.artefakt)) : json()}};
}

namespace {

http::Antwort ansicht(ereignisse::ServerZustand& zustand, const std::string& konto, const std::string& id,
                      const http::Kopfzeilen& kopf, uint16_t status = 200) {
    return http::Antwort::json(entwurf_antwort(zustand, konto, id, kopf), status);
}

// ---------------------------------------------------------------- the model

std::string modell_text(const std::string& system, const std::string& nutzer,
                        const modelle::ModellZugang& zugang, const std::string& modell, bool& fehler) {
    modelle::ModellAnfrage anfrage;
    anfrage.modell = modell;
    anfrage.system = system;
    anfrage.nachrichten.push_back(modelle::Nutzer{nutzer});
    anfrage.max_tokens = 16000;
    auto e = modelle::befehl::modell_text(zugang, anfrage);
    fehler = e.fehler.has_value();
    return fehler ? e.fehler->meldung : std::move(e.text);
}

// ---------------------------------------------------------------- design system

json system_antwort(ereignisse::ServerZustand& zustand, const std::string& konto, const std::string& pid) {
    std::string name;
    json eigen;
    int64_t anzahl = 0;
    {
        auto db = zustand.lesen();
        name = projekt_name_lesen(db, pid, konto);
        eigen = design_werte_lesen(db, pid);
        auto& s = db.sql("SELECT COUNT(*) FROM entwuerfe WHERE projekt_id=?1 AND konto_id=?2");
        s.bind(1, pid);
        s.bind(2, konto);
        s.executeStep();
        anzahl = s.getColumn(0).getInt64();
    }
    return {{"projekt", name},
            {"werte", token_werte(standard_tokens(), eigen, SCHLUESSEL)},
            {"eigen", eigen},
            {"galerie", seite_html(eigen, json::array(), json::object(), "Bausteine", BAUSTEINE_SEITE)},
            {"entwuerfe", anzahl},
            {"schluessel", SCHLUESSEL}};
}

http::Antwort system_holen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    auto a = sitzung::sitzung_pruefen(anfrage, zustand);
    return http::Antwort::json(system_antwort(zustand, a.konto.id, anfrage.param("pid")));
}

// A value a shared page could use to load something from outside, or to break out of its rule.
bool wert_erlaubt(const std::string& t) {
    if (t.empty() || t.size() > 200 || t.find_first_of("<>{};\\") != std::string::npos)
        return false;
    const std::string klein = basis::ascii_klein(t);
    return klein.find("url(") == std::string::npos && klein.find("@import") == std::string::npos &&
           klein.find("expression(") == std::string::npos;
}

http::Antwort system_setzen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    auto a = sitzung::sitzung_pruefen(anfrage, zustand);
    const std::string pid = anfrage.param("pid");
    const json k = koerper_lesen(anfrage, {{"werte", Art::objekt, Pflicht::ja}});
    {
        auto db = zustand.lesen();
        projekt_name_lesen(db, pid, a.konto.id);
    }
    const DesignTokens& standard = standard_tokens();
    json neu = json::object();
    for (const auto& [name, wert] : k["werte"].items()) {
        if (std::find(SCHLUESSEL.begin(), SCHLUESSEL.end(), name) == SCHLUESSEL.end())
            throw lib::Fehler(400, "wert_unbekannt", fmt::format("{} gehört nicht zum Design-System.", name));
        const std::string t =
            lib::trimmen_unicode(wert.is_string() ? wert.get_ref<const std::string&>() : "");
        if (!wert_erlaubt(t))
            throw lib::Fehler(400, "wert_ungueltig", fmt::format("Wert für {} ist ungültig.", name));
        if (auto s = standard.find(name); s != standard.end() && s->second == t)
            continue;
        neu[name] = t;
    }
    {
        auto db = zustand.db();
        auto& s = db.sql("INSERT INTO design_systeme(projekt_id, konto_id, werte, geaendert_at) VALUES "
                         "(?1,?2,?3,?4) ON CONFLICT(projekt_id) DO UPDATE SET werte=excluded.werte, "
                         "geaendert_at=excluded.geaendert_at");
        s.bind(1, pid);
        s.bind(2, a.konto.id);
        s.bind(3, lib::json_schreiben(neu));
        s.bind(4, lib::jetzt_text());
        s.exec();
    }
    return http::Antwort::json(system_antwort(zustand, a.konto.id, pid));
}

// ---------------------------------------------------------------- drafts

http::Antwort entwuerfe_auflisten(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    auto a = sitzung::sitzung_pruefen(anfrage, zustand);
    const std::string pid = anfrage.param("pid");
    json liste = json::array();
    {
        auto db = zustand.lesen();
        projekt_name_lesen(db, pid, a.konto.id);
        auto& s =
            db.sql("SELECT id, titel, satz, quelle, version, geaendert_at FROM entwuerfe WHERE projekt_id=?1 "
                   "AND konto_id=?2 ORDER BY geaendert_at DESC");
        s.bind(1, pid);
        s.bind(2, a.konto.id);
        while (s.executeStep())
            liste.push_back({{"id", s.getColumn(0).getString()},
                             {"titel", s.getColumn(1).getString()},
                             {"satz", s.getColumn(2).getString()},
                             {"quelle", s.getColumn(3).getString()},
                             {"version", s.getColumn(4).getInt64()},
                             {"at", s.getColumn(5).getString()}});
    }
    return http::Antwort::json({{"entwuerfe", liste}});
}

http::Antwort entwurf_anlegen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    auto a = sitzung::sitzung_pruefen(anfrage, zustand);
    const http::Kopfzeilen kopf = kopf_kopie(anfrage);
    const std::string pid = anfrage.param("pid");
    const json k = koerper_lesen(anfrage, {{"satz", Art::text, Pflicht::ja},
                                           {"anbieter", Art::text, Pflicht::optional},
                                           {"modell", Art::text, Pflicht::optional}});
    {
        auto db = zustand.lesen();
        projekt_name_lesen(db, pid, a.konto.id);
    }
    const std::string satz = lib::zeichen_anfang(lib::trimmen_unicode(feld_text(k, "satz")), 1000);
    if (satz.empty())
        throw lib::Fehler(400, "satz_fehlt", "Bitte einen Satz eingeben.");
    std::optional<std::string> anbieter = text_opt(k, "anbieter");
    if (anbieter && (anbieter->empty() || *anbieter == "vorlage"))
        anbieter.reset();
    std::optional<std::string> modell = text_opt(k, "modell");
    if (modell && lib::trimmen_unicode(*modell).empty())
        modell.reset();

    json varianten;
    std::string quelle = "vorlage";
    std::optional<std::string> meldung;
    if (anbieter && modell) {
        modelle::ModellZugang zugang;
        json eigen;
        {
            auto db = zustand.db();
            zugang = chats::modell_zugang_waehlen(zustand, db, a.konto.id, *anbieter, std::nullopt).zugang;
            eigen = design_werte_lesen(db, pid);
        }
        const std::string zeile = eigen.empty()
                                      ? "Design-System: Standard (tokens.css)"
                                      : "Design-System des Projekts (schon über die Variablen wirksam): " +
                                            lib::json_schreiben(eigen);
        bool fehler = false;
        const std::string antwort = modell_text(
            entwurf_systemtext(), fmt::format("Satz: {}\n{}", satz, zeile), zugang, *modell, fehler);
        if (fehler)
            throw lib::Fehler(502, "modell_fehler", antwort);
        VariantenErgebnis v = varianten_aus_antwort(antwort);
        std::string gruende;
        for (const auto& m : v.meldungen)
            gruende += (gruende.empty() ? "" : "; ") + m;
        if (!v.varianten.empty()) {
            varianten = std::move(v.varianten);
            quelle = "modell";
            if (!gruende.empty())
                meldung = "Verworfen: " + gruende;
        } else {
            varianten = vorlagen_varianten(satz);
            meldung = fmt::format("Modell-Entwurf ungültig ({}) – Vorlagen genommen.", gruende);
        }
    } else {
        varianten = vorlagen_varianten(satz);
    }
    const std::string id = lib::zufall_kennung(8);
    const std::string jetzt = lib::jetzt_text();
    {
        auto db = zustand.db();
        auto& s = db.sql(
            "INSERT INTO entwuerfe(id, konto_id, projekt_id, titel, satz, quelle, anbieter, modell, "
            "meldung, varianten, erstellt_at, geaendert_at) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,"
            "?11)");
        s.bind(1, id);
        s.bind(2, a.konto.id);
        s.bind(3, pid);
        s.bind(4, lib::zeichen_anfang(satz, 60));
        s.bind(5, satz);
        s.bind(6, quelle);
        db::binden(s, 7, anbieter);
        db::binden(s, 8, modell);
        db::binden(s, 9, meldung);
        s.bind(10, lib::json_schreiben(varianten));
        s.bind(11, jetzt);
        s.exec();
    }
    return ansicht(zustand, a.konto.id, id, kopf, 201);
}

http::Antwort entwurf_holen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    auto a = sitzung::sitzung_pruefen(anfrage, zustand);
    return ansicht(zustand, a.konto.id, anfrage.param("id"), kopf_kopie(anfrage));
}

http::Antwort entwurf_loeschen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    auto a = sitzung::sitzung_pruefen(anfrage, zustand);
    const std::string id = anfrage.param("id");
    auto db = zustand.db();
    db::Transaktion t(*db);
    entwurf_lesen(db, id, a.konto.id);
    auto& s = db.sql("DELETE FROM entwuerfe WHERE id=?1 AND konto_id=?2");
    s.bind(1, id);
    s.bind(2, a.konto.id);
    s.exec();
    t.commit();
    return http::Antwort::json({{"ok", true}});
}

// Slider id → starting value of each slider in the list, the last of an id winning.
json startwerte(const json& regler) {
    json werte = json::object();
    for (const auto& r : regler) {
        const bool objekt = r.is_object();
        const std::string id =
            objekt && r.contains("id") && r["id"].is_string() ? r["id"].get<std::string>() : std::string();
        werte[id] = objekt && r.contains("wert") ? r["wert"] : json();
    }
    return werte;
}

// The inputs of a draft route in their order: the sign-in, the headers, the path, the body.
struct EntwurfAufruf {
    sitzung::Angemeldet a;
    http::Kopfzeilen kopf;
    std::string id;
    json k;
};
EntwurfAufruf entwurf_aufruf(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand,
                             const std::vector<Feld>& felder) {
    auto a = sitzung::sitzung_pruefen(anfrage, zustand);
    http::Kopfzeilen kopf = kopf_kopie(anfrage);
    std::string id = anfrage.param("id");
    json k = koerper_lesen(anfrage, felder);
    return {std::move(a), std::move(kopf), std::move(id), std::move(k)};
}

http::Antwort variante_waehlen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    const auto [a, kopf, id, k] = entwurf_aufruf(anfrage, zustand, {{"nr", Art::ganzzahl, Pflicht::ja}});
    const int64_t nr = k["nr"].get<int64_t>();
    {
        auto db = zustand.db();
        db::Transaktion t(*db);
        const Entwurf e = entwurf_lesen(db, id, a.konto.id);
        if (e.version > 0)
            throw lib::Fehler(409, "schon_gewaehlt", "Variante ist schon gewählt.");
        auto& s = db.sql("SELECT varianten FROM entwuerfe WHERE id=?1");
        s.bind(1, id);
        if (!s.executeStep())
            throw lib::datenbank_fehler("Entwurf ohne Zeile");
        json varianten = lib::json_fremd_lesen(s.getColumn(0).getString());
        s.reset();
        if (!varianten.is_array())
            varianten = json::array();
        const uint64_t index = nr > 0 ? static_cast<uint64_t>(nr) : 0;
        if (index >= varianten.size())
            throw lib::Fehler(400, "variante_fehlt", "Diese Variante gibt es nicht.");
        const json& v = varianten[index];
        const bool objekt = v.is_object();
        const json regler =
            objekt && v.contains("regler") && v["regler"].is_array() ? v["regler"] : json::array();
        const json inhalt = {{"bildschirme", objekt && v.contains("bildschirme") ? v["bildschirme"] : json()},
                             {"regler", regler},
                             {"werte", startwerte(regler)}};
        const std::string titel =
            objekt && v.contains("titel") && v["titel"].is_string() ? v["titel"].get<std::string>() : "";
        version_anlegen(db, id, inhalt, fmt::format("Variante „{}“ gewählt", titel));
        t.commit();
    }
    return ansicht(zustand, a.konto.id, id, kopf);
}

// The first screen of the content whose id is `bid`; nullptr when there is none.
json* bildschirm_finden(json& inhalt, const std::string& bid) {
    if (!inhalt.is_object() || !inhalt.contains("bildschirme") || !inhalt["bildschirme"].is_array())
        return nullptr;
    for (auto& b : inhalt["bildschirme"])
        if (b.is_object() && b.contains("id") && b["id"].is_string() &&
            b["id"].get_ref<const std::string&>() == bid)
            return &b;
    return nullptr;
}

http::Antwort bildschirm_setzen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    const auto [a, kopf, id, k] = entwurf_aufruf(
        anfrage, zustand, {{"geraet", Art::text, Pflicht::optional}, {"name", Art::text, Pflicht::optional}});
    const std::string bid = anfrage.param("bid");
    {
        auto db = zustand.db();
        db::Transaktion t(*db);
        const Entwurf e = entwurf_lesen(db, id, a.konto.id);
        json inhalt = variante_lesen(db, id, e.version);
        json* b = bildschirm_finden(inhalt, bid);
        if (!b)
            throw lib::fehler_nicht_gefunden();
        if (auto g = text_opt(k, "geraet")) {
            if (*g != "desktop" && *g != "tablet" && *g != "handy")
                throw lib::fehler_ungueltig("geraet", "Gerät: desktop, tablet oder handy.");
            (*b)["geraet"] = *g;
        }
        if (auto n = text_opt(k, "name")) {
            const std::string name = lib::zeichen_anfang(lib::trimmen_unicode(*n), 40);
            if (!name.empty())
                (*b)["name"] = name;
        }
        auto& s = db.sql("UPDATE entwurf_versionen SET inhalt=?1 WHERE entwurf_id=?2 AND nr=?3");
        s.bind(1, lib::json_schreiben(inhalt));
        s.bind(2, id);
        s.bind(3, e.version);
        s.exec();
        t.commit();
    }
    return ansicht(zustand, a.konto.id, id, kopf);
}

http::Antwort version_setzen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    const auto [a, kopf, id, k] = entwurf_aufruf(anfrage, zustand, {{"nr", Art::ganzzahl, Pflicht::ja}});
    const int64_t nr = k["nr"].get<int64_t>();
    {
        auto db = zustand.db();
        db::Transaktion t(*db);
        entwurf_lesen(db, id, a.konto.id);
        try {
            variante_lesen(db, id, nr);
        } catch (const lib::Fehler&) {
            throw lib::fehler_nicht_gefunden();
        }
        auto& s = db.sql("UPDATE entwuerfe SET version=?1, geaendert_at=?2 WHERE id=?3");
        s.bind(1, nr);
        s.bind(2, lib::jetzt_text());
        s.bind(3, id);
        s.exec();
        t.commit();
    }
    return ansicht(zustand, a.konto.id, id, kopf);
}

// The value a slider accepts, or none.
std::optional<json> regler_wert(const json& definition, const json& wert) {
    const std::string art = definition.contains("art") && definition["art"].is_string()
                                ? definition["art"].get<std::string>()
                                : std::string();
    if (art == "schalter")
        return wert.is_boolean() ? std::optional<json>(wert) : std::nullopt;
    if (art == "dichte" || art == "rundung") {
        if (!wert.is_number())
            return std::nullopt;
        const auto grenze = [&](const char* n, double vorgabe) {
            return definition.contains(n) && definition[n].is_number() ? definition[n].get<double>()
                                                                       : vorgabe;
        };
        const double min = grenze("min", 0.0), max = grenze("max", 3.0);
        if (min > max)
            return std::nullopt;
        const double v = wert.get<double>();
        return json(v < min ? min : v > max ? max : v);
    }
    if (art == "akzent") {
        if (!wert.is_string() || !definition.contains("optionen") || !definition["optionen"].is_array())
            return std::nullopt;
        for (const auto& o : definition["optionen"])
            if (o.is_string() && o == wert)
                return wert;
    }
    return std::nullopt;
}

http::Antwort regler_setzen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    const auto [a, kopf, id, k] = entwurf_aufruf(anfrage, zustand, {{"werte", Art::objekt, Pflicht::ja}});
    {
        auto db = zustand.db();
        db::Transaktion t(*db);
        const Entwurf e = entwurf_lesen(db, id, a.konto.id);
        json inhalt = variante_lesen(db, id, e.version);
        if (!inhalt.is_object())
            inhalt = json::object();
        const json definitionen =
            inhalt.contains("regler") && inhalt["regler"].is_array() ? inhalt["regler"] : json::array();
        json stand =
            inhalt.contains("werte") && inhalt["werte"].is_object() ? inhalt["werte"] : json::object();
        for (const auto& [rid, wert] : k["werte"].items()) {
            const json* d = nullptr;
            for (const auto& r : definitionen)
                if (r.is_object() && r.contains("id") && r["id"].is_string() && r["id"] == rid) {
                    d = &r;
                    break;
                }
            if (!d)
                throw lib::fehler_ungueltig("regler_unbekannt", fmt::format("Regler {} gibt es nicht.", rid));
            auto gespeichert = regler_wert(*d, wert);
            if (!gespeichert)
                throw lib::fehler_ungueltig("regler_wert", fmt::format("Wert für {} ist ungültig.", rid));
            stand[rid] = std::move(*gespeichert);
        }
        inhalt["werte"] = std::move(stand);
        version_anlegen(db, id, inhalt, "Regler-Stand gespeichert");
        t.commit();
    }
    return ansicht(zustand, a.konto.id, id, kopf);
}

// ---------------------------------------------------------------- comments

void kommentar_fehler(ereignisse::ServerZustand& zustand, const std::string& kid,
                      const std::string& meldung) {
    auto db = zustand.db();
    auto& s = db.sql("UPDATE entwurf_kommentare SET zustand='fehler', meldung=?1 WHERE id=?2");
    s.bind(1, meldung);
    s.bind(2, kid);
    s.exec();
}

// The element's new markup in the screen of the content; false when screen or element are gone.
bool element_ersetzen(json& inhalt, const std::string& bildschirm, const std::string& element,
                      const std::string& neu) {
    json* b = bildschirm_finden(inhalt, bildschirm);
    if (!b)
        return false;
    const std::string html =
        b->contains("html") && (*b)["html"].is_string() ? (*b)["html"].get<std::string>() : "";
    const auto bereich = element_finden(html, element);
    if (!bereich)
        return false;
    (*b)["html"] = elemente_nummerieren(html.substr(0, bereich->first) + neu + html.substr(bereich->second));
    return true;
}

// The agent's revision of one element; the failure text, or nothing when a version was stored.
std::optional<std::string> ueberarbeiten(ereignisse::ServerZustand& zustand, const std::string& konto,
                                         const std::string& entwurf_id, const Entwurf& e, const json& k,
                                         const std::string& text, const std::string& kid) {
    const auto waehlen = [&](const char* feld, const std::optional<std::string>& vom_entwurf) {
        std::optional<std::string> w = k.contains(feld) ? text_opt(k, feld) : vom_entwurf;
        return w && !w->empty() ? w : std::nullopt;
    };
    const auto anbieter = waehlen("anbieter", e.anbieter);
    const auto modell = waehlen("modell", e.modell);
    if (!anbieter || !modell)
        return "Kein Modell gewählt – der Agent kann nicht ändern.";
    const std::string& bildschirm = feld_text(k, "bildschirm");
    const std::string& element = feld_text(k, "element");
    json inhalt;
    try {
        auto db = zustand.lesen();
        inhalt = variante_lesen(db, entwurf_id, e.version);
    } catch (const lib::Fehler& f) {
        return f.meldung;
    }
    json* b = bildschirm_finden(inhalt, bildschirm);
    if (!b)
        return "Bildschirm nicht gefunden";
    const std::string html =
        b->contains("html") && (*b)["html"].is_string() ? (*b)["html"].get<std::string>() : "";
    const auto bereich = element_finden(html, element);
    if (!bereich)
        return "Element nicht gefunden";
    modelle::ModellZugang zugang;
    try {
        auto db = zustand.db();
        zugang = chats::modell_zugang_waehlen(zustand, db, konto, *anbieter, std::nullopt).zugang;
    } catch (const lib::Fehler& f) {
        return f.meldung;
    }
    bool fehler = false;
    const std::string antwort = modell_text(stelle_systemtext(),
                                            "Kommentar: " + text + "\n\nElement:\n" +
                                                html.substr(bereich->first, bereich->second - bereich->first),
                                            zugang, *modell, fehler);
    if (fehler)
        return antwort;
    std::string neu = html_bereinigen(codeblock_entfernen(antwort));
    if (neu.empty() || neu[0] != '<')
        return "Agent lieferte kein HTML-Element.";
    const std::string marke = fmt::format("data-a=\"{}\"", element);
    if (neu.find(marke) == std::string::npos) {
        size_t p = 1;
        while (p < neu.size() && neu[p] != '/' && neu[p] != '>' && muster::leer_laenge(neu, p) == 0)
            ++p;
        neu.insert(p, " " + marke);
    }
    if (auto befund = markup_pruefen(neu))
        return fmt::format("Agent nutzte {} – nicht übernommen.", *befund);
    // The model ran without the lock: the new element goes into the draft's content as it is now,
    // so a slider or screen change made meanwhile is kept.
    auto db = zustand.db();
    db::Transaktion t(*db);
    const Entwurf jetzt = entwurf_lesen(db, entwurf_id, konto);
    json aktuell;
    try {
        aktuell = variante_lesen(db, entwurf_id, jetzt.version);
    } catch (const lib::Fehler& f) {
        return f.meldung;
    }
    if (!element_ersetzen(aktuell, bildschirm, element, neu))
        return "Element nicht gefunden";
    const int64_t nr = version_anlegen(db, entwurf_id, aktuell,
                                       fmt::format("Kommentar „{}“", lib::zeichen_anfang(text, 40)));
    auto& s = db.sql("UPDATE entwurf_kommentare SET zustand='erledigt', version=?1, meldung=?2, "
                     "erledigt_at=?3 WHERE id=?4");
    s.bind(1, nr);
    s.bind(2, fmt::format("Geändert in Version {}", nr));
    s.bind(3, lib::jetzt_text());
    s.bind(4, kid);
    s.exec();
    t.commit();
    return std::nullopt;
}

http::Antwort kommentar_anlegen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    const auto [a, kopf, id, k] = entwurf_aufruf(anfrage, zustand,
                                                 {{"bildschirm", Art::text, Pflicht::ja},
                                                  {"element", Art::text, Pflicht::vorgabe, ""},
                                                  {"text", Art::text, Pflicht::ja},
                                                  {"an_agent", Art::wahr, Pflicht::vorgabe, false},
                                                  {"anbieter", Art::text, Pflicht::optional},
                                                  {"modell", Art::text, Pflicht::optional}});
    Entwurf e;
    {
        auto db = zustand.lesen();
        e = entwurf_lesen(db, id, a.konto.id);
    }
    const std::string text_kurz = lib::zeichen_anfang(lib::trimmen_unicode(feld_text(k, "text")), 2000);
    if (text_kurz.empty())
        throw lib::Fehler(400, "text_fehlt", "Bitte einen Kommentar eingeben.");
    const bool an_agent = k["an_agent"].get<bool>();
    const std::string kid = lib::zufall_kennung(6);
    {
        auto db = zustand.db();
        auto& s =
            db.sql("INSERT INTO entwurf_kommentare(id, entwurf_id, bildschirm, element, text, von, an_agent, "
                   "erstellt_at) VALUES (?1,?2,?3,?4,?5,?6,?7,?8)");
        s.bind(1, kid);
        s.bind(2, id);
        s.bind(3, feld_text(k, "bildschirm"));
        s.bind(4, feld_text(k, "element"));
        s.bind(5, text_kurz);
        s.bind(6, a.konto.email);
        s.bind(7, an_agent ? 1 : 0);
        s.bind(8, lib::jetzt_text());
        s.exec();
    }
    if (an_agent)
        if (auto f = ueberarbeiten(zustand, a.konto.id, id, e, k, text_kurz, kid))
            kommentar_fehler(zustand, kid, *f);
    return ansicht(zustand, a.konto.id, id, kopf, 201);
}

} // namespace

json entwurf_ansicht(ereignisse::ServerZustand& zustand, const std::string& konto_id, const std::string& id,
                     const http::Kopfzeilen& kopf) {
    return entwurf_antwort(zustand, konto_id, id, kopf);
}

http::Router routen() {
    const http::RoutenOptionen o = routen_optionen(), warten = routen_optionen(true);
    http::Router r;
    r.route("GET", "/api/v1/design/projekte/{pid}/system", system_holen, o);
    r.route("PUT", "/api/v1/design/projekte/{pid}/system", system_setzen, o);
    r.route("GET", "/api/v1/design/projekte/{pid}/entwuerfe", entwuerfe_auflisten, o);
    // Creation and comments wait for a model.
    r.route("POST", "/api/v1/design/projekte/{pid}/entwuerfe", entwurf_anlegen, warten);
    r.route("GET", "/api/v1/design/entwuerfe/{id}", entwurf_holen, o);
    r.route("DELETE", "/api/v1/design/entwuerfe/{id}", entwurf_loeschen, o);
    r.route("POST", "/api/v1/design/entwuerfe/{id}/waehlen", variante_waehlen, o);
    r.route("PATCH", "/api/v1/design/entwuerfe/{id}/bildschirme/{bid}", bildschirm_setzen, o);
    r.route("POST", "/api/v1/design/entwuerfe/{id}/version", version_setzen, o);
    r.route("POST", "/api/v1/design/entwuerfe/{id}/regler", regler_setzen, o);
    r.route("POST", "/api/v1/design/entwuerfe/{id}/kommentare", kommentar_anlegen, warten);
    r.einbinden(bild_routen());
    r.einbinden(teilen_routen());
    r.einbinden(uebergabe_routen());
    return r;
}

} // namespace design
