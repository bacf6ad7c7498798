// The API access page: its overview, the keys (create, change, revoke), the model releases, the
// engine mode, and the engine state of an account as the server sees it.
#include "api_zugang/api_zugang.hpp"

#include "artefakte/artefakte.hpp"
#include "engine/engine.hpp"
#include "ereignisse/ereignisse.hpp"
#include "modelle/modelle.hpp"
#include "verwaltung/verwaltung.hpp"
#include "zugang/zugang.hpp"

#include <SQLiteCpp/Statement.h>

#include <map>
#include <set>

namespace api_zugang {

using json = nlohmann::json;

namespace {

constexpr const char* STANDARD_ADRESSE = "https://api.zelta.de";

json json_oder_null(const SQLite::Column& spalte) {
    if (spalte.getType() != SQLite::TEXT)
        return nullptr;
    json j = json::parse(spalte.getString(), nullptr, false);
    return j.is_discarded() ? json(nullptr) : j;
}
json zahl_oder_null(const SQLite::Column& spalte) {
    if (spalte.isNull())
        return nullptr;
    if (spalte.getType() != SQLite::INTEGER)
        throw std::runtime_error("Spalte");
    return spalte.getInt64();
}
std::string text(const SQLite::Column& spalte) {
    if (spalte.getType() != SQLite::TEXT)
        throw std::runtime_error("Spalte");
    return spalte.getString();
}
int64_t ganz(const SQLite::Column& spalte) {
    if (spalte.getType() != SQLite::INTEGER)
        throw std::runtime_error("Spalte");
    return spalte.getInt64();
}

// Rows that do not convert are left out; an error while stepping ends the list.
template <typename Zeile> json zeilen(SQLite::Statement& s, Zeile zeile) {
    json liste = json::array();
    try {
        while (s.executeStep()) {
            try {
                liste.push_back(zeile(s));
            } catch (const std::runtime_error&) {
            }
        }
    } catch (const std::exception&) {
    }
    return liste;
}

const char* const NAME_TEXT = "Name fehlt oder ist zu lang (hoechstens 60 Zeichen).";
const char* const MODELLE_TEXT = "„modelle“ ist eine Liste von Modellnamen oder null (alle freigegebenen).";

// The names of a model list field: texts only, each cut to 120 characters, at most 200.
std::vector<std::string> modellnamen(const json& liste) {
    std::vector<std::string> namen;
    for (const auto& e : liste) {
        if (!e.is_string())
            continue;
        namen.push_back(lib::zeichen_anfang(e.get<std::string>(), 120));
        if (namen.size() == 200)
            break;
    }
    return namen;
}
std::optional<int64_t> tageslimit(const json& k) {
    auto t = k.find("tageslimit_tokens");
    if (t == k.end() || !t->is_number_integer())
        return std::nullopt;
    if (t->is_number_unsigned())
        return t->get<uint64_t>() >= 1 && t->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)
                   ? std::optional<int64_t>(t->get<int64_t>())
                   : std::nullopt;
    return t->get<int64_t>() >= 1 ? std::optional<int64_t>(t->get<int64_t>()) : std::nullopt;
}
std::string name_pruefen(const json& wert) {
    std::string name = wert.is_string() ? lib::trimmen_unicode(wert.get<std::string>()) : std::string();
    if (name.empty() || lib::zeichen_zaehlen(name) > 60)
        throw lib::fehler_ungueltig("api_name", NAME_TEXT);
    return name;
}

// A JSON body read as a generic value; anything but an object counts as an empty one.
json koerper_objekt(const http::Anfrage& anfrage) {
    json k = http::json_koerper(anfrage);
    return k.is_object() ? k : json::object();
}

http::Antwort ok() {
    return http::Antwort::json({{"ok", true}});
}

// ---------------------------------------------------------------- handlers

http::Antwort ueberblick(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    auto wer = sitzung::sitzung_pruefen(anfrage, zustand);
    const bool staff = wer.konto.rolle == "staff";
    json stand = engine_stand(zustand, wer.konto.id, wer.konto.hauptnutzer);

    auto db = zustand.db();
    std::string benutzer;
    try {
        auto& s = db.sql("SELECT lower(anzeigename) FROM konten WHERE id=?1");
        s.bind(1, wer.konto.id);
        if (s.executeStep() && s.getColumn(0).getType() == SQLite::TEXT)
            benutzer = s.getColumn(0).getString();
    } catch (const std::exception&) {
    }
    std::string adresse = STANDARD_ADRESSE;
    try {
        adresse = db::einstellung_lesen(db.verbindung(), "api.adresse").value_or(STANDARD_ADRESSE);
    } catch (const std::exception&) {
    }
    while (!adresse.empty() && adresse.back() == '/')
        adresse.pop_back();

    std::map<std::string, std::pair<bool, json>> freigaben;
    try {
        auto& s = db.sql("SELECT modell, freigegeben, karten FROM api_modelle WHERE konto_id=?1");
        s.bind(1, wer.konto.id);
        zeilen(s, [&](SQLite::Statement& z) {
            freigaben[text(z.getColumn(0))] = {ganz(z.getColumn(1)) == 1, json_oder_null(z.getColumn(2))};
            return json();
        });
    } catch (const std::exception&) {
    }

    json modelle = json::array();
    std::set<std::string> gemeldet;
    if (stand.is_object())
        if (auto m = stand.find("modelle"); m != stand.end() && m->is_array())
            for (const auto& e : *m) {
                if (!e.is_object() || !e.contains("id") || !e["id"].is_string())
                    continue;
                const std::string id = e["id"].get<std::string>();
                gemeldet.insert(id);
                auto f = freigaben.find(id);
                modelle.push_back(
                    {{"id", id},
                     {"freigegeben", f == freigaben.end() || f->second.first},
                     {"karten_gewaehlt", f == freigaben.end() ? json(nullptr) : f->second.second},
                     {"gemeldet", true},
                     {"geladen", e.value("geladen", json(nullptr))},
                     {"kontext", e.value("kontext", json(nullptr))},
                     {"ladbar", e.value("ladbar", json(nullptr))},
                     {"info", e}});
            }
    for (const auto& [id, f] : freigaben)
        if (!gemeldet.contains(id))
            modelle.push_back({{"id", id},
                               {"freigegeben", f.first},
                               {"karten_gewaehlt", f.second},
                               {"gemeldet", false},
                               {"geladen", nullptr},
                               {"kontext", nullptr},
                               {"ladbar", nullptr},
                               {"info", nullptr}});

    const std::string filter = staff ? "WHERE ?1 IS NOT NULL" : "WHERE s.konto_id=?1";
    json schluessel = json::array();
    try {
        auto& s = db.sql(
            "SELECT s.id, k.anzeigename, s.name, s.vorschau, s.erstellt_at, COALESCE(s.zuletzt_at,''), "
            "COALESCE(s.widerrufen_at,''), s.modelle, s.tageslimit_tokens, (SELECT "
            "COALESCE(SUM(COALESCE(a.tokens_ein,0)+COALESCE(a.tokens_aus,0)),0) FROM api_anfragen a "
            "WHERE a.schluessel_id=s.id AND a.zeit>=?2) FROM api_schluessel s JOIN konten k ON "
            "k.id=s.konto_id " +
            filter + " ORDER BY s.erstellt_at");
        s.bind(1, wer.konto.id);
        s.bind(2, tagesanfang());
        schluessel = zeilen(s, [](SQLite::Statement& z) {
            return json{{"id", text(z.getColumn(0))},
                        {"benutzer", text(z.getColumn(1))},
                        {"name", text(z.getColumn(2))},
                        {"vorschau", text(z.getColumn(3))},
                        {"erstellt_at", text(z.getColumn(4))},
                        {"zuletzt_at", text(z.getColumn(5))},
                        {"widerrufen_at", text(z.getColumn(6))},
                        {"modelle", json_oder_null(z.getColumn(7))},
                        {"tageslimit_tokens", zahl_oder_null(z.getColumn(8))},
                        {"heute_tokens", ganz(z.getColumn(9))}};
        });
    } catch (const std::exception&) {
    }
    json anfragen = json::array();
    try {
        auto& s = db.sql(
            "SELECT a.zeit, k.anzeigename, a.methode, a.pfad, COALESCE(a.modell,''), a.stream, a.dauer_ms, "
            "a.erster_ms, a.tokens_ein, a.tokens_aus, a.status, COALESCE(a.ip,''), COALESCE(a.fehler,''), "
            "COALESCE(a.weg,'') FROM api_anfragen a JOIN konten k ON k.id=a.konto_id " +
            std::string(staff ? "WHERE ?1 IS NOT NULL" : "WHERE a.konto_id=?1") +
            " ORDER BY a.zeit DESC LIMIT 100");
        s.bind(1, wer.konto.id);
        anfragen = zeilen(s, [](SQLite::Statement& z) {
            return json{{"zeit", text(z.getColumn(0))},
                        {"benutzer", text(z.getColumn(1))},
                        {"methode", text(z.getColumn(2))},
                        {"pfad", text(z.getColumn(3))},
                        {"modell", text(z.getColumn(4))},
                        {"stream", ganz(z.getColumn(5)) == 1},
                        {"dauer_ms", zahl_oder_null(z.getColumn(6))},
                        {"erster_ms", zahl_oder_null(z.getColumn(7))},
                        {"tokens_ein", zahl_oder_null(z.getColumn(8))},
                        {"tokens_aus", zahl_oder_null(z.getColumn(9))},
                        {"status", ganz(z.getColumn(10))},
                        {"ip", text(z.getColumn(11))},
                        {"fehler", text(z.getColumn(12))},
                        {"weg", text(z.getColumn(13))}};
        });
    } catch (const std::exception&) {
    }
    json engine = json::object();
    for (const char* feld : {"weg", "geraet", "online", "grund", "gemeldet", "karten"})
        engine[feld] = stand.is_object() ? stand.value(feld, json(nullptr)) : json(nullptr);

    nlohmann::ordered_json antwort;
    antwort["benutzer"] = benutzer;
    antwort["adresse"] = adresse + "/" + artefakte::prozent_kodieren(benutzer) + "/v1";
    antwort["staff"] = staff;
    antwort["modus"] = engine_modus_lesen(db, wer.konto.id);
    antwort["engine"] = std::move(engine);
    antwort["modelle"] = std::move(modelle);
    antwort["schluessel"] = std::move(schluessel);
    antwort["anfragen"] = std::move(anfragen);
    http::Antwort a;
    a.kopfzeilen.emplace_back("content-type", "application/json");
    a.koerper = antwort.dump(-1, ' ', false, json::error_handler_t::replace);
    return a;
}

http::Antwort schluessel_erstellen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    auto wer = sitzung::sitzung_pruefen(anfrage, zustand);
    json k = koerper_objekt(anfrage);
    const std::string name = name_pruefen(k.value("name", json("")));
    std::optional<std::vector<std::string>> modelle;
    if (auto m = k.find("modelle"); m != k.end() && !m->is_null()) {
        if (!m->is_array())
            throw lib::fehler_ungueltig("api_modelle", MODELLE_TEXT);
        modelle = modellnamen(*m);
    }
    const auto limit = tageslimit(k);
    std::optional<std::string> fremd;
    if (auto b = k.find("benutzer"); b != k.end() && b->is_string() && !b->get<std::string>().empty())
        fremd = b->get<std::string>();

    auto db = zustand.db();
    std::string ziel = wer.konto.id;
    if (fremd) {
        if (wer.konto.rolle != "staff")
            throw lib::fehler_verboten();
        std::optional<std::string> gefunden;
        try {
            auto& s =
                db.sql("SELECT id FROM konten WHERE lower(anzeigename)=lower(?1) AND gesperrt_at IS NULL");
            s.bind(1, *fremd);
            if (s.executeStep())
                gefunden = s.getColumn(0).getString();
        } catch (const std::exception&) {
        }
        if (!gefunden)
            throw lib::fehler_ungueltig("api_benutzer", "Benutzer nicht gefunden.");
        ziel = *gefunden;
    }
    auto neu = schluessel_anlegen(db, ziel, name, modelle, limit, wer.konto.id);
    if (auto* f = std::get_if<1>(&neu)) {
        // The database's own text stays in the server's log; the caller learns only that it failed.
        throw lib::datenbank_fehler(*f);
    }
    std::string adresse_benutzer;
    try {
        auto& s = db.sql("SELECT lower(anzeigename) FROM konten WHERE id=?1");
        s.bind(1, ziel);
        if (s.executeStep())
            adresse_benutzer = s.getColumn(0).getString();
    } catch (const std::exception&) {
    }
    return http::Antwort::json({{"adresse_benutzer", adresse_benutzer},
                                {"id", std::get<0>(neu).id},
                                {"schluessel", std::get<0>(neu).schluessel}});
}

// The key's account when the caller may change it; else 404, so a foreign key looks missing.
std::string eigener_schluessel(db::Datenbank::Sperre& db, const sitzung::Angemeldet& wer,
                               const std::string& id) {
    std::optional<std::string> konto;
    try {
        auto& s = db.sql("SELECT konto_id FROM api_schluessel WHERE id=?1");
        s.bind(1, id);
        if (s.executeStep())
            konto = s.getColumn(0).getString();
    } catch (const std::exception&) {
    }
    if (!konto || (*konto != wer.konto.id && wer.konto.rolle != "staff"))
        throw lib::fehler_nicht_gefunden();
    return *konto;
}

http::Antwort schluessel_widerrufen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    auto wer = sitzung::sitzung_pruefen(anfrage, zustand);
    const std::string id = anfrage.param("id");
    auto db = zustand.db();
    const std::string konto = eigener_schluessel(db, wer, id);
    auto& s = db.sql("UPDATE api_schluessel SET widerrufen_at=?1 WHERE id=?2 AND widerrufen_at IS NULL");
    s.bind(1, lib::jetzt_text());
    s.bind(2, id);
    s.exec();
    verwaltung::protokollieren(db.verbindung(), konto, wer.konto.id, "api_schluessel_widerrufen", id,
                               std::string("api"));
    return ok();
}

http::Antwort schluessel_aendern(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    auto wer = sitzung::sitzung_pruefen(anfrage, zustand);
    const std::string id = anfrage.param("id");
    json k = koerper_objekt(anfrage);
    auto db = zustand.db();
    const std::string konto = eigener_schluessel(db, wer, id);
    std::vector<std::string> geaendert;
    if (auto n = k.find("name"); n != k.end()) {
        auto& s = db.sql("UPDATE api_schluessel SET name=?1 WHERE id=?2");
        s.bind(1, name_pruefen(*n));
        s.bind(2, id);
        s.exec();
        geaendert.emplace_back("name");
    }
    if (auto m = k.find("modelle"); m != k.end()) {
        if (!m->is_null() && !m->is_array())
            throw lib::fehler_ungueltig("api_modelle", MODELLE_TEXT);
        auto& s = db.sql("UPDATE api_schluessel SET modelle=?1 WHERE id=?2");
        if (m->is_null())
            s.bind(1);
        else
            s.bind(1, json(modellnamen(*m)).dump(-1, ' ', false, json::error_handler_t::replace));
        s.bind(2, id);
        s.exec();
        geaendert.emplace_back("modelle");
    }
    if (k.contains("tageslimit_tokens")) {
        auto& s = db.sql("UPDATE api_schluessel SET tageslimit_tokens=?1 WHERE id=?2");
        if (auto t = tageslimit(k))
            s.bind(1, *t);
        else
            s.bind(1);
        s.bind(2, id);
        s.exec();
        geaendert.emplace_back("tageslimit_tokens");
    }
    if (!geaendert.empty()) {
        std::string was = id + ":";
        for (const auto& g : geaendert)
            was += (was.back() == ':' ? "" : ",") + g;
        verwaltung::protokollieren(db.verbindung(), konto, wer.konto.id, "api_schluessel_geaendert", was,
                                   std::string("api"));
    }
    return ok();
}

http::Antwort modell_freigeben(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    auto wer = sitzung::sitzung_pruefen(anfrage, zustand);
    json k = koerper_objekt(anfrage);
    auto m = k.find("modell");
    const std::string modell =
        m != k.end() && m->is_string() ? lib::trimmen_unicode(m->get<std::string>()) : "";
    if (modell.empty() || lib::zeichen_zaehlen(modell) > 120)
        throw lib::fehler_ungueltig("api_modell", "Modellname fehlt.");
    auto f = k.find("freigegeben");
    if (f == k.end() || !f->is_boolean())
        throw lib::fehler_ungueltig("api_freigabe", "„freigegeben“ fehlt (true/false).");
    std::optional<std::string> karten;
    if (auto kt = k.find("karten"); kt != k.end() && !kt->is_null())
        karten = kt->dump(-1, ' ', false, json::error_handler_t::replace);
    auto db = zustand.db();
    auto& s = db.sql("INSERT INTO api_modelle(konto_id, modell, freigegeben, karten) VALUES (?1,?2,?3,?4)\n"
                     "         ON CONFLICT(konto_id, modell) DO UPDATE SET freigegeben=excluded.freigegeben, "
                     "karten=COALESCE(excluded.karten, api_modelle.karten)");
    s.bind(1, wer.konto.id);
    s.bind(2, modell);
    s.bind(3, f->get<bool>() ? 1 : 0);
    if (karten)
        s.bind(4, *karten);
    else
        s.bind(4);
    s.exec();
    verwaltung::protokollieren(db.verbindung(), wer.konto.id, wer.konto.id,
                               f->get<bool>() ? "api_modell_freigegeben" : "api_modell_entzogen", modell,
                               std::nullopt);
    return ok();
}

http::Antwort modus_setzen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    auto wer = sitzung::sitzung_pruefen(anfrage, zustand);
    json k = koerper_objekt(anfrage);
    auto m = k.find("modus");
    const std::string modus = m != k.end() && m->is_string() ? m->get<std::string>() : "";
    if (modus != "direkt" && modus != "os" && modus != "beides")
        throw lib::fehler_ungueltig("modus", "Modus: direkt, os oder beides.");
    auto db = zustand.db();
    auto& s = db.sql("UPDATE konten SET engine_modus=?1 WHERE id=?2");
    s.bind(1, modus);
    s.bind(2, wer.konto.id);
    s.exec();
    verwaltung::protokollieren(db.verbindung(), wer.konto.id, wer.konto.id, "engine_modus", modus,
                               std::nullopt);
    return http::Antwort::json({{"ok", true}, {"modus", modus}});
}

// ---------------------------------------------------------------- engine state

struct JsonHolen {
    long status = 0;
    json koerper;
};
std::optional<JsonHolen> engine_json_holen(const std::string& adresse) {
    modelle::HttpAnfrage a;
    a.methode = "GET";
    a.url = adresse;
    auto h = modelle::http_holen(a, std::chrono::seconds(3));
    if (h.ausgang != modelle::HttpHolen::Ausgang::fertig)
        return std::nullopt;
    json j = json::parse(h.koerper, nullptr, false);
    if (j.is_discarded())
        return std::nullopt;
    return JsonHolen{h.status, std::move(j)};
}

json aus_stand(const char* weg, const std::string& geraet, const std::optional<json>& s) {
    const json leer = json::array();
    json st = s.value_or(json(nullptr));
    const bool obj = st.is_object();
    json karten = leer;
    if (obj)
        if (auto p = json::json_pointer("/status/karten"); st.contains(p))
            karten = st.at(p);
    return {
        {"weg", weg},
        {"geraet", geraet},
        {"online", obj && st.contains("online") && st["online"].is_boolean() ? st["online"] : json(nullptr)},
        {"grund", obj ? st.value("grund", json(nullptr)) : json(nullptr)},
        {"modelle", obj && st.contains("modelle") ? st["modelle"] : leer},
        {"karten", std::move(karten)},
        {"gemeldet", !st.is_null()}};
}

json keiner(json grund) {
    return {{"weg", "keiner"},           {"geraet", nullptr},        {"online", false},
            {"grund", std::move(grund)}, {"modelle", json::array()}, {"karten", json::array()},
            {"gemeldet", false}};
}

} // namespace

json engine_stand(const ereignisse::ServerZustand& zustand, const std::string& konto_id, bool hauptnutzer) {
    if (auto g = bruecke::geraet_mit_faehigkeit(konto_id, "engine"))
        return aus_stand("app", g->name, g->engine_stand);
    if (hauptnutzer) {
        std::string basis;
        {
            auto db = zustand.db();
            basis = bruecke::engine_basis_lesen(db);
        }
        for (;;) {
            while (!basis.empty() && basis.back() == '/')
                basis.pop_back();
            if (!basis.ends_with("/v1"))
                break;
            basis.resize(basis.size() - 3);
        }
        if (basis.empty())
            return keiner("Keine Verbindung zur Engine.");
        auto m = engine_json_holen(basis + "/v1/models");
        if (!m)
            return keiner("Keine Verbindung zur Engine.");
        json aus = {{"weg", "tunnel"},
                    {"geraet", "Tunnel zum Owner-PC"},
                    {"modelle", json::array()},
                    {"karten", json::array()},
                    {"gemeldet", true}};
        if (m->status != 200) {
            const auto p = json::json_pointer("/error/message");
            aus["online"] = false;
            aus["grund"] = m->koerper.contains(p) ? m->koerper.at(p) : json(nullptr);
            return aus;
        }
        aus["online"] = true;
        aus["grund"] = nullptr;
        if (m->koerper.is_object() && m->koerper.contains("data"))
            aus["modelle"] = m->koerper["data"];
        if (auto t = engine_json_holen(basis + "/v1/status");
            t && t->koerper.is_object() && t->koerper.contains("karten"))
            aus["karten"] = t->koerper["karten"];
        return aus;
    }
    bool erlaubt = false;
    {
        auto db = zustand.db();
        erlaubt = lokale_engine::engine_lokal_erlaubt(db, konto_id);
    }
    if (!erlaubt)
        return keiner(nullptr);
    auto lokal = lokale_engine::stand_lesen(konto_id);
    if (auto g = bruecke::geraet_mit_faehigkeit(konto_id, "engine-lokal")) {
        json aus = aus_stand("lokal", g->name, g->engine_stand);
        aus["lokal"] = lokal.value_or(json(nullptr));
        return aus;
    }
    if (!lokal)
        return keiner(nullptr);
    auto geraete = bruecke::geraete_liste(konto_id);
    return {{"weg", "lokal"},
            {"geraet", geraete.empty() ? json(nullptr) : json(geraete.front().name)},
            {"online", false},
            {"grund", lokal->is_object() ? lokal->value("grund", json(nullptr)) : json(nullptr)},
            {"modelle", json::array()},
            {"karten", json::array()},
            {"gemeldet", true},
            {"lokal", *lokal}};
}

http::Router routen() {
    http::Router r;
    r.route("GET", "/api/v1/api-zugang", ueberblick, {.blockierend = true});
    r.route("POST", "/api/v1/api-zugang/schluessel", schluessel_erstellen);
    r.route("PATCH", "/api/v1/api-zugang/schluessel/{id}", schluessel_aendern);
    r.route("DELETE", "/api/v1/api-zugang/schluessel/{id}", schluessel_widerrufen);
    r.route("PUT", "/api/v1/api-zugang/modelle", modell_freigeben);
    r.route("PUT", "/api/v1/api-zugang/modus", modus_setzen);
    return r;
}

} // namespace api_zugang
