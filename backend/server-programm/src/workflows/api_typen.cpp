// The agent types of an account in the web interface: their list with the tools a type may name,
// creation, change and deletion, and the rules of a type's fields.
#include <algorithm>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

#include "lib/lib.hpp"
#include "modelle/modelle.hpp"
#include "workflows/api_intern.hpp"
#include "workflows/workflows.hpp"

namespace workflows {

using json = nlohmann::json;

namespace {

constexpr const char* RECHTE_MODI[] = {"automatisch", "fragen", "plan"};

std::string name_regel(std::string_view roh) {
    std::string name = lib::klein_unicode(lib::trimmen_unicode(roh));
    if (!name_gueltig(name))
        throw lib::fehler_ungueltig("name_ungueltig", "Name: nur a-z, 0-9, - und _ (wie pruefer).");
    return name;
}

// The provider as given and the model trimmed.
std::pair<std::string, std::string> modell_regel(const std::string& anbieter, std::string_view modell) {
    std::string m = lib::trimmen_unicode(modell);
    if (std::find(std::begin(modelle::ANBIETER), std::end(modelle::ANBIETER), anbieter) ==
            std::end(modelle::ANBIETER) ||
        m.empty())
        throw lib::fehler_ungueltig("modell_ungueltig", "Bitte Anbieter und Modell wählen.");
    return {anbieter, std::move(m)};
}

void modus_regel(const std::string& modus) {
    if (std::find(std::begin(RECHTE_MODI), std::end(RECHTE_MODI), modus) == std::end(RECHTE_MODI))
        throw lib::fehler_ungueltig("modus_ungueltig", "Rechte-Modus: automatisch, fragen oder plan.");
}

json typ_lesen(SQLite::Database& verbindung, const std::string& id) {
    SQLite::Statement s(verbindung, fmt::format("SELECT {} FROM agenten_typen WHERE id=?1", TYP_SPALTEN));
    s.bind(1, id);
    if (!s.executeStep())
        throw lib::fehler_nicht_gefunden();
    return agenten_typ_ansicht(s);
}

bool name_vergeben(SQLite::Database& verbindung, const std::string& konto, const std::string& name,
                   const std::optional<std::string>& projekt, const std::string& ausser) {
    SQLite::Statement s(verbindung,
                        "SELECT EXISTS(SELECT 1 FROM agenten_typen WHERE konto_id=?1 AND name=?2 AND "
                        "COALESCE(projekt_id,'')=COALESCE(?3,'') AND id<>?4)");
    s.bind(1, konto);
    s.bind(2, name);
    db::binden(s, 3, projekt);
    s.bind(4, ausser);
    return s.executeStep() && s.getColumn(0).getInt() != 0;
}

template <class T> T datenbank(const std::function<T()>& arbeit) {
    try {
        return arbeit();
    } catch (const SQLite::Exception& f) {
        throw lib::datenbank_fehler(f.what(), f.getErrorCode());
    } catch (const std::runtime_error& f) {
        throw lib::datenbank_fehler(f.what());
    }
}

} // namespace

TypEingabe typ_eingabe_lesen(const json& koerper) {
    const json& o = lib::json_objekt(koerper);
    TypEingabe e;
    e.name = lib::text_feld_opt(o, "name");
    e.beschreibung = lib::text_feld_opt(o, "beschreibung");
    e.system_text = lib::text_feld_opt(o, "system_text");
    e.anbieter = lib::text_feld_opt(o, "anbieter");
    e.modell = lib::text_feld_opt(o, "modell");
    e.rechte_modus = lib::text_feld_opt(o, "rechte_modus");
    // These three keep a null apart from a missing key: null clears, missing leaves alone.
    if (auto it = o.find("werkzeuge"); it != o.end())
        e.werkzeuge = *it;
    if (auto it = o.find("budget"); it != o.end())
        e.budget = *it;
    if (auto it = o.find("projekt_id"); it != o.end())
        e.projekt_id = *it;
    return e;
}

std::optional<std::string> werkzeuge_pruefen(const json& wert) {
    if (wert.is_null())
        return std::nullopt;
    if (!wert.is_array())
        throw lib::fehler_ungueltig("werkzeuge_ungueltig", "Werkzeuge: Liste von Namen.");
    const auto katalog = werkzeuge::katalog_bauen();
    json namen = json::array();
    for (const auto& w : wert) {
        const std::string name = w.is_string() ? w.get<std::string>() : std::string();
        if (std::none_of(katalog.begin(), katalog.end(), [&](const auto& e) { return e.name == name; }))
            throw lib::fehler_ungueltig("werkzeuge_ungueltig",
                                        fmt::format("Werkzeug „{}“ gibt es nicht.", name));
        namen.push_back(name);
    }
    return namen.dump();
}

std::optional<std::string> budget_pruefen(const json& wert) {
    if (wert.is_null())
        return std::nullopt;
    if (!wert.is_object())
        throw lib::fehler_ungueltig("budget_ungueltig",
                                    "Budget: Objekt mit tokens, kosten_usd, sekunden, agenten.");
    json aus = json::object();
    // The object's keys come in byte order, so the first fault named is the same for every client.
    for (const auto& [schluessel, v] : wert.items()) {
        if (schluessel != "tokens" && schluessel != "kosten_usd" && schluessel != "sekunden" &&
            schluessel != "agenten")
            throw lib::fehler_ungueltig("budget_ungueltig",
                                        fmt::format("Unbekanntes Budget „{}“.", schluessel));
        if (v.is_null())
            continue;
        if (!v.is_number() || !(v.get<double>() > 0))
            throw lib::fehler_ungueltig("budget_ungueltig",
                                        fmt::format("Budget {}: Zahl größer 0.", schluessel));
        aus[schluessel] = v.get<double>();
    }
    if (aus.empty())
        return std::nullopt;
    return aus.dump();
}

http::Antwort agenten_typen_liste(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    const std::string konto = konto_pruefen(anfrage, zustand);
    json typen = datenbank<json>([&] {
        json liste = json::array();
        auto db = zustand.db();
        SQLite::Statement s(
            db.verbindung(),
            fmt::format("SELECT {} FROM agenten_typen WHERE konto_id=?1 ORDER BY name", TYP_SPALTEN));
        s.bind(1, konto);
        while (s.executeStep())
            liste.push_back(agenten_typ_ansicht(s));
        return liste;
    });
    json werkzeuge = json::array();
    for (const auto& e : werkzeuge::katalog_bauen())
        if (e.name != "helfer_beauftragen")
            werkzeuge.push_back({{"name", e.name}, {"lesend", e.lesend}});
    return http::Antwort::json({{"typen", std::move(typen)}, {"werkzeuge", std::move(werkzeuge)}});
}

http::Antwort agenten_typ_anlegen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    const std::string konto = konto_pruefen(anfrage, zustand);
    const TypEingabe e = typ_eingabe_lesen(http::json_koerper(anfrage));
    const std::string name = name_regel(e.name.value_or(""));
    const auto [anbieter, modell] = modell_regel(e.anbieter.value_or(""), e.modell.value_or(""));
    const std::string modus = e.rechte_modus.value_or("automatisch");
    modus_regel(modus);
    const auto werkzeuge = werkzeuge_pruefen(e.werkzeuge.value_or(nullptr));
    const auto budget = budget_pruefen(e.budget.value_or(nullptr));
    std::optional<std::string> projekt;
    if (e.projekt_id && e.projekt_id->is_string() && !e.projekt_id->get<std::string>().empty())
        projekt = e.projekt_id->get<std::string>();
    json typ = datenbank<json>([&] {
        auto db = zustand.db();
        if (projekt) {
            auto& p = db.sql("SELECT 1 FROM projekte WHERE id=?1 AND konto_id=?2");
            p.bind(1, *projekt);
            p.bind(2, konto);
            const bool da = p.executeStep();
            p.reset();
            if (!da)
                throw lib::fehler_nicht_gefunden();
        }
        if (name_vergeben(db.verbindung(), konto, name, projekt, ""))
            throw lib::Fehler(409, "name_vergeben", "Diesen Typ gibt es schon.");
        const std::string id = lib::zufall_kennung(8);
        auto& s =
            db.sql("INSERT INTO agenten_typen(id, konto_id, projekt_id, name, beschreibung, system_text, "
                   "anbieter, modell, werkzeuge, rechte_modus, budget, erstellt_at) VALUES "
                   "(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12)");
        s.bind(1, id);
        s.bind(2, konto);
        db::binden(s, 3, projekt);
        s.bind(4, name);
        s.bind(5, lib::trimmen_unicode(e.beschreibung.value_or("")));
        s.bind(6, lib::trimmen_unicode(e.system_text.value_or("")));
        s.bind(7, anbieter);
        s.bind(8, modell);
        db::binden(s, 9, werkzeuge);
        s.bind(10, modus);
        db::binden(s, 11, budget);
        s.bind(12, lib::jetzt_text());
        s.exec();
        return typ_lesen(db.verbindung(), id);
    });
    return http::Antwort::json(typ, 201);
}

http::Antwort agenten_typ_aendern(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    const std::string konto = konto_pruefen(anfrage, zustand);
    const std::string id = anfrage.param("id");
    const TypEingabe e = typ_eingabe_lesen(http::json_koerper(anfrage));
    json typ = datenbank<json>([&] {
        auto db = zustand.db();
        json jetzt;
        {
            SQLite::Statement s(
                db.verbindung(),
                fmt::format("SELECT {} FROM agenten_typen WHERE id=?1 AND konto_id=?2", TYP_SPALTEN));
            s.bind(1, id);
            s.bind(2, konto);
            if (!s.executeStep())
                throw lib::fehler_nicht_gefunden();
            jetzt = agenten_typ_ansicht(s);
        }
        // One change is written whole or not at all: a bad field after good ones leaves the type as it
        // was.
        SQLite::Transaction t(db.verbindung(), SQLite::TransactionBehavior::IMMEDIATE);
        auto setzen = [&](const char* spalte, const std::optional<std::string>& wert) {
            SQLite::Statement s(db.verbindung(),
                                fmt::format("UPDATE agenten_typen SET {}=?1 WHERE id=?2", spalte));
            db::binden(s, 1, wert);
            s.bind(2, id);
            s.exec();
        };
        if (e.name) {
            const std::string name = name_regel(*e.name);
            const auto projekt = jetzt["projekt_id"].is_string()
                                     ? std::optional<std::string>(jetzt["projekt_id"].get<std::string>())
                                     : std::nullopt;
            if (name_vergeben(db.verbindung(), konto, name, projekt, id))
                throw lib::Fehler(409, "name_vergeben", "Diesen Typ gibt es schon.");
            setzen("name", name);
        }
        if (e.beschreibung)
            setzen("beschreibung", lib::trimmen_unicode(*e.beschreibung));
        if (e.system_text)
            setzen("system_text", lib::trimmen_unicode(*e.system_text));
        if (e.anbieter || e.modell) {
            auto gespeichert = [&](const char* n) {
                return jetzt[n].is_string() ? jetzt[n].get<std::string>() : std::string();
            };
            const auto [anbieter, modell] = modell_regel(e.anbieter.value_or(gespeichert("anbieter")),
                                                         e.modell.value_or(gespeichert("modell")));
            setzen("anbieter", anbieter);
            setzen("modell", modell);
        }
        if (e.rechte_modus) {
            modus_regel(*e.rechte_modus);
            setzen("rechte_modus", *e.rechte_modus);
        }
        if (e.werkzeuge)
            setzen("werkzeuge", werkzeuge_pruefen(*e.werkzeuge));
        if (e.budget)
            setzen("budget", budget_pruefen(*e.budget));
        t.commit();
        return typ_lesen(db.verbindung(), id);
    });
    return http::Antwort::json(typ);
}

http::Antwort agenten_typ_loeschen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    const std::string konto = konto_pruefen(anfrage, zustand);
    const int geloescht = datenbank<int>([&] {
        auto db = zustand.db();
        auto& s = db.sql("DELETE FROM agenten_typen WHERE id=?1 AND konto_id=?2");
        s.bind(1, anfrage.param("id"));
        s.bind(2, konto);
        return s.exec();
    });
    if (geloescht == 0)
        throw lib::fehler_nicht_gefunden();
    return http::Antwort::json({{"ok", true}});
}

} // namespace workflows
