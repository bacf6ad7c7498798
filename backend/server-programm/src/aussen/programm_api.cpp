// The program API: orders to an account's agents and their state, commit reports, reports into an
// agent's chat, the owner questions and run reports, and the owner's overview of the managers.
#include "aussen/aussen.hpp"

#include "chats/chats.hpp"
#include "db/db.hpp"
#include "ereignisse/ereignisse.hpp"
#include "lib/lib.hpp"
#include "main_agent/main_agent.hpp"
#include "pool/pool.hpp"
#include "verwaltung/verwaltung.hpp"
#include "zugang/zugang.hpp"

#include <algorithm>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

namespace aussen {

using nlohmann::json;

namespace {

constexpr const char* STAFF_FEHLT = "Dafür fehlt dir das Recht.";

// An optional text field: absent, null and blank count as not given (its type is checked when the
// body is read).
std::optional<std::string> gegeben(const json& koerper, const char* name) {
    return lib::text_getrimmt(koerper, name);
}

} // namespace

std::string eltern_agent_lesen(SQLite::Database& v, const std::string& agent_id) {
    try {
        SQLite::Statement s(v, "SELECT COALESCE(eltern_id, id) FROM agenten WHERE id=?1");
        s.bind(1, agent_id);
        if (s.executeStep())
            return s.getColumn(0).getString();
    } catch (const std::exception&) {
    }
    return agent_id;
}

std::vector<std::string> agentennamen_lesen(SQLite::Database& v, const std::string& konto_id) {
    std::vector<std::pair<bool, std::string>> zeilen;
    try {
        SQLite::Statement s(v, "SELECT name, art FROM agenten WHERE konto_id=?1");
        s.bind(1, konto_id);
        while (s.executeStep()) {
            try {
                zeilen.emplace_back(s.getColumn(1).getString() != "manager", s.getColumn(0).getString());
            } catch (const std::exception&) {
            }
        }
    } catch (const std::exception&) {
        return {};
    }
    std::sort(zeilen.begin(), zeilen.end(), [](const auto& a, const auto& b) {
        if (a.first != b.first)
            return a.first < b.first;
        return lib::klein_unicode(a.second) < lib::klein_unicode(b.second);
    });
    std::vector<std::string> aus;
    for (auto& z : zeilen)
        aus.push_back(std::move(z.second));
    return aus;
}

std::string modell_aufloesen(SQLite::Database& v, const std::string& anbieter,
                             const std::string& modell_roh) {
    const std::string modell = lib::trimmen_unicode(modell_roh);
    if (modell.empty() || modell.find('-') != std::string::npos)
        return modell;
    const std::string gesucht = lib::klein_unicode(modell);
    for (const auto& id : modelle::modelle_fuer_anbieter(v, anbieter))
        if (lib::klein_unicode(id).find(gesucht) != std::string::npos)
            return id;
    return modell;
}

std::optional<std::string> aufsicht_eintragen(db::Datenbank::Sperre& db, const std::string& von,
                                              const std::string& agent_id, const std::string& agent_name,
                                              const std::string& text) {
    if (basis::ascii_klein(lib::trimmen_unicode(von)) != "vscode-aufsicht")
        return std::nullopt;
    try {
        auto e = entscheidungen::eintragen(db, eltern_agent_lesen(db.verbindung(), agent_id),
                                           "vscode-aufsicht", agent_name, text, lib::jetzt_ms());
        return e.id;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::variant<std::string, std::string> meldung_schreiben(SQLite::Database& v, const std::string& chat_id,
                                                         const std::string& text_roh,
                                                         const std::string& von) {
    using Ergebnis = std::variant<std::string, std::string>;
    const std::string text = lib::trimmen_unicode(text_roh);
    if (text.empty() || lib::zeichen_zaehlen(text) > 2000)
        return Ergebnis(std::in_place_index<1>, "Meldung leer oder zu lang (höchstens 2000 Zeichen).");
    try {
        const std::string id = lib::zufall_kennung(10);
        SQLite::Statement s(
            v, "INSERT INTO nachrichten(id, chat_id, rolle, text, zustand, ts, meldung_von) VALUES "
               "(?1, ?2, 'ki', ?3, 'fertig', ?4, ?5)");
        s.bind(1, id);
        s.bind(2, chat_id);
        s.bind(3, text);
        s.bind(4, lib::jetzt_text());
        s.bind(5, lib::zeichen_anfang(von, 40));
        s.exec();
        return Ergebnis(std::in_place_index<0>, id);
    } catch (const SQLite::Exception& e) {
        return Ergebnis(std::in_place_index<1>, e.what());
    }
}

json wahl_pruefen(ereignisse::ServerZustand& zustand, const std::string& konto_id,
                  const std::string& agent_id, const json& auftrag) {
    auto db = zustand.db();
    auto& v = db.verbindung();
    std::string anbieter = "claude";
    try {
        SQLite::Statement s(v,
                            "SELECT c.anbieter FROM agenten a JOIN chats c ON c.id=a.chat_id WHERE a.id=?1");
        s.bind(1, agent_id);
        if (s.executeStep())
            anbieter = s.getColumn(0).getString();
    } catch (const std::exception&) {
    }
    json wahl = json::object();
    const auto anbieter_neu = gegeben(auftrag, "anbieter");
    if (anbieter_neu) {
        anbieter = *anbieter_neu;
        wahl["anbieter"] = anbieter;
    }
    if (const auto modell = gegeben(auftrag, "modell")) {
        const std::string m = modell_aufloesen(v, anbieter, *modell);
        chats::anbieter_pruefen(anbieter, m);
        wahl["modell"] = m;
    } else if (anbieter_neu) {
        chats::anbieter_pruefen(anbieter, "x");
    }
    if (const auto denk = gegeben(auftrag, "denk")) {
        if (*denk != "low" && *denk != "medium" && *denk != "high" && *denk != "xhigh")
            throw lib::fehler_ungueltig("denk_unbekannt", "Denkstufe: low, medium, high oder xhigh.");
        wahl["denk"] = *denk;
    }
    if (const auto abo = gegeben(auftrag, "abo"))
        wahl["abo"] = pool::abo_nach_name(zustand, db, konto_id, anbieter, *abo).abo_id;
    return wahl;
}

std::variant<std::string, std::string> commit_melden(SQLite::Database& v,
                                                     const std::optional<std::string>& konto_id,
                                                     const std::string& ziel_roh, const std::string& hash,
                                                     const std::string& nachricht, const std::string& dateien,
                                                     db::Datenbank::Sperre* sperre) {
    using Ergebnis = std::variant<std::string, std::string>;
    const std::string ziel = lib::trimmen_unicode(ziel_roh);
    std::vector<std::string> treffer;
    try {
        // Managers before helpers, top-level agents before delegates; two candidates that tie on
        // both keys are refused rather than guessed.
        SQLite::Statement s(
            v, "SELECT a.id, a.art='manager', a.eltern_id IS NULL FROM agenten a LEFT JOIN projekte p ON "
               "p.id=a.projekt_id WHERE (?2 IS NULL OR a.konto_id=?2) AND (a.id=?1 OR "
               "lower(a.name)=lower(?1) OR "
               "lower(p.name)=lower(?1) OR lower(p.ordner)=lower(?1)) ORDER BY a.art='manager' DESC, "
               "a.eltern_id IS NULL DESC");
        s.bind(1, ziel);
        if (konto_id)
            s.bind(2, *konto_id);
        else
            s.bind(2);
        std::optional<std::pair<int, int>> erster;
        while (s.executeStep()) {
            std::pair<int, int> rang{s.getColumn(1).getInt(), s.getColumn(2).getInt()};
            if (erster && rang != *erster)
                break;
            erster = rang;
            treffer.push_back(s.getColumn(0).getString());
        }
    } catch (const SQLite::Exception& e) {
        return Ergebnis(std::in_place_index<1>, e.what());
    }
    if (treffer.empty())
        return Ergebnis(std::in_place_index<1>, fmt::format("„{}“ ist weder Agent noch Projekt.", ziel));
    if (treffer.size() > 1)
        return Ergebnis(std::in_place_index<1>,
                        fmt::format("„{}“ passt auf mehrere Agenten – bitte die Agent-Id angeben.", ziel));
    const std::string& agent = treffer.front();
    const std::string text =
        fmt::format("{}: {} | Dateien: {}", lib::zeichen_anfang(hash, 12), nachricht, dateien);
    if (sperre)
        chats::pfleger_ereignis_melden(*sperre, eltern_agent_lesen(v, agent), "commit", text,
                                       lib::jetzt_ms());
    return Ergebnis(std::in_place_index<0>, agent);
}

json owner_fragen_lesen(SQLite::Database& v, bool nur_offen) {
    SQLite::Statement s(v,
                        std::string("SELECT id, ts, manager, text, erledigt_at, quelle FROM owner_fragen") +
                            (nur_offen ? " WHERE erledigt_at IS NULL" : "") + " ORDER BY ts ASC, id ASC");
    json aus = json::array();
    while (s.executeStep()) {
        json f = {{"id", s.getColumn(0).getInt64()},
                  {"ts", s.getColumn(1).getString()},
                  {"manager", s.getColumn(2).getString()},
                  {"text", s.getColumn(3).getString()},
                  {"erledigt_at", nullptr},
                  {"quelle", s.getColumn(5).getString()}};
        if (!s.getColumn(4).isNull())
            f["erledigt_at"] = s.getColumn(4).getString();
        aus.push_back(std::move(f));
    }
    return aus;
}

json lauf_meldungen_lesen(SQLite::Database& v, const std::optional<std::string>& lauf, int64_t limit) {
    limit = std::clamp<int64_t>(limit, 1, 1000);
    SQLite::Statement s(v, "SELECT id, ts, nutzlast FROM lauf_meldungen WHERE (?1 IS NULL OR lauf_id=?1) "
                           "ORDER BY ts DESC, id DESC LIMIT ?2");
    if (lauf)
        s.bind(1, *lauf);
    else
        s.bind(1);
    s.bind(2, limit);
    json aus = json::array();
    while (s.executeStep()) {
        json w = lib::json_fremd_lesen(s.getColumn(2).getString(), 64);
        if (w.is_discarded())
            w = nullptr;
        if (w.is_object()) {
            w["meldung_nr"] = s.getColumn(0).getInt64();
            w["meldung_ts"] = s.getColumn(1).getString();
        }
        aus.push_back(std::move(w));
    }
    return aus;
}

json meldungen_uebersicht(SQLite::Database& v, const std::string& konto_id) {
    const int64_t jetzt = lib::jetzt_ms();
    const std::string fenster = lib::zeit_text_aus_ms(jetzt - 604800000LL);
    const std::string tag = lib::zeit_text_aus_ms(lib::jetzt_ms() - 86400000LL);
    json liste = json::array();
    SQLite::Statement m(
        v, "SELECT id, name, chat_id, (SELECT max(ts) FROM nachrichten WHERE "
           "chat_id=agenten.chat_id) FROM agenten WHERE konto_id=?1 AND art='manager' ORDER BY name");
    m.bind(1, konto_id);
    struct Manager {
        std::string id, name, chat;
        std::optional<std::string> zuletzt;
    };
    std::vector<Manager> manager;
    while (m.executeStep())
        manager.push_back({m.getColumn(0).getString(), m.getColumn(1).getString(), m.getColumn(2).getString(),
                           m.getColumn(3).isNull() ? std::nullopt
                                                   : std::optional<std::string>(m.getColumn(3).getString())});
    const std::string spalten =
        "SELECT a.id, g.name, a.zustand, a.text, a.start_at, a.ende_at, a.erstellt_at FROM "
        "aufgaben a JOIN agenten g ON g.id=a.agent_id WHERE (a.agent_id=?1 OR g.eltern_id=?1) ";
    auto zeile = [](SQLite::Statement& s) {
        auto opt = [&](int i) {
            return s.getColumn(i).isNull() ? json(nullptr) : json(s.getColumn(i).getString());
        };
        return json{{"id", s.getColumn(0).getString()},
                    {"agent", s.getColumn(1).getString()},
                    {"zustand", s.getColumn(2).getString()},
                    {"text", lib::zeichen_anfang(s.getColumn(3).getString(), 160)},
                    {"start_at", opt(4)},
                    {"ende_at", opt(5)},
                    {"erstellt_at", s.getColumn(6).getString()}};
    };
    for (const auto& g : manager) {
        json meldungen = json::array();
        SQLite::Statement r(
            v, "SELECT text, ts, meldung_von FROM nachrichten WHERE chat_id=?1 AND meldung_von IS "
               "NOT NULL AND ts>=?2 ORDER BY ts DESC LIMIT 5");
        r.bind(1, g.chat);
        r.bind(2, fenster);
        while (r.executeStep())
            meldungen.push_back({{"text", r.getColumn(0).getString()},
                                 {"ts", r.getColumn(1).getString()},
                                 {"von", r.getColumn(2).getString()}});
        json auftraege = json::array();
        SQLite::Statement o(v, spalten + "AND a.zustand IN ('wartet','laeuft','braucht_dich') ORDER BY "
                                         "a.zustand='laeuft' DESC, a.erstellt_at DESC");
        o.bind(1, g.id);
        while (o.executeStep())
            auftraege.push_back(zeile(o));
        SQLite::Statement e(
            v, spalten + "AND a.zustand NOT IN ('wartet','laeuft','braucht_dich') AND a.ende_at>=?2 "
                         "ORDER BY a.ende_at DESC LIMIT 5");
        e.bind(1, g.id);
        e.bind(2, tag);
        while (e.executeStep())
            auftraege.push_back(zeile(e));
        liste.push_back({{"id", g.id},
                         {"name", g.name},
                         {"zuletzt", g.zuletzt ? json(*g.zuletzt) : json(nullptr)},
                         {"meldungen", std::move(meldungen)},
                         {"auftraege", std::move(auftraege)}});
    }
    return {{"manager", std::move(liste)}};
}

namespace {

// ---------------------------------------------------------------- handlers

http::Antwort auftrag_annehmen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand,
                               const laufzeit::Dienste& dienste) {
    const sitzung::Angemeldet wer = sitzung::sitzung_pruefen(anfrage, zustand);
    const json koerper = lib::record_lesen(
        http::json_koerper(anfrage), {"manager", "text", "modell", "anbieter", "abo", "denk", "von"}, 2);
    const std::string manager = lib::text_feld(koerper, "manager");
    const std::string text = lib::text_feld(koerper, "text");
    for (const char* f : {"modell", "anbieter", "abo", "denk", "von"})
        (void)lib::text_feld_opt(koerper, f);
    const std::string& konto = wer.konto.id;
    laufzeit::AgentTreffer agent;
    {
        auto db = zustand.db();
        auto gefunden = laufzeit::agent_finden(db.verbindung(), konto, lib::trimmen_unicode(manager));
        if (gefunden.index() == 1) {
            auto namen = agentennamen_lesen(db.verbindung(), konto);
            std::string liste;
            for (const auto& n : namen)
                liste += (liste.empty() ? "" : ", ") + n;
            throw lib::Fehler(
                404, "manager_unbekannt",
                fmt::format("{} Gültige Namen: {}", std::get<1>(gefunden), liste.empty() ? "keine" : liste));
        }
        agent = std::get<0>(std::move(gefunden));
    }
    json wahl = wahl_pruefen(zustand, konto, agent.id, koerper);
    laufzeit::AufgabeNeu neu;
    neu.konto_id = konto;
    neu.agent_id = agent.id;
    neu.text = text;
    neu.quelle = "hand";
    if (!wahl.empty())
        neu.vorgabe = wahl;
    const std::string id = laufzeit::aufgabe_anlegen(zustand, dienste, neu);
    {
        auto db = zustand.db();
        verwaltung::protokollieren(db.verbindung(), konto, konto, "auftrag_aussen", id, wer.sitzung_id);
    }
    {
        auto db = zustand.db();
        (void)aufsicht_eintragen(db, gegeben(koerper, "von").value_or(""), agent.id, agent.name, text);
    }
    return http::Antwort::json(
        {{"id", id}, {"manager", agent.name}, {"agent", agent.id}, {"chat", agent.chat_id}, {"wahl", wahl}},
        201);
}

http::Antwort auftrag_stand_abrufen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    const sitzung::Angemeldet wer = sitzung::sitzung_pruefen(anfrage, zustand);
    std::optional<json> stand;
    {
        auto db = zustand.db();
        stand = lauf_extern::aufgabe_stand_lesen(db.verbindung(), wer.konto.id, anfrage.param("id"));
    }
    if (!stand)
        throw lib::fehler_nicht_gefunden();
    return http::Antwort::json(*stand);
}

http::Antwort commit_annehmen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    const sitzung::Angemeldet wer = sitzung::sitzung_pruefen(anfrage, zustand);
    const json k =
        lib::record_lesen(http::json_koerper(anfrage), {"ziel", "hash", "nachricht", "dateien"}, 3);
    const std::string ziel = lib::text_feld(k, "ziel");
    const std::string hash = lib::text_feld(k, "hash");
    const std::string nachricht = lib::text_feld(k, "nachricht");
    const std::string dateien = k.contains("dateien") ? lib::text_feld(k, "dateien") : "";
    std::variant<std::string, std::string> ergebnis;
    {
        auto db = zustand.db();
        ergebnis = commit_melden(db.verbindung(), wer.konto.id, ziel, hash, nachricht, dateien, &db);
    }
    if (ergebnis.index() == 1)
        throw lib::Fehler(404, "ziel_unbekannt", std::get<1>(ergebnis));
    return http::Antwort::json({{"agent", std::get<0>(ergebnis)}}, 201);
}

http::Antwort meldung_annehmen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    const sitzung::Angemeldet wer = sitzung::sitzung_pruefen(anfrage, zustand);
    const json k = lib::record_lesen(http::json_koerper(anfrage), {"manager", "text", "von", "schritt"}, 2);
    const std::string manager = lib::text_feld(k, "manager");
    const std::string text = lib::text_feld(k, "text");
    const auto von = lib::text_feld_opt(k, "von");
    bool schritt = false;
    if (auto s = k.find("schritt"); s != k.end()) {
        if (!s->is_boolean())
            throw lib::TextFehler(422, "schritt: erwartet true oder false");
        schritt = s->get<bool>();
    }
    laufzeit::AgentTreffer agent;
    {
        auto db = zustand.db();
        auto gefunden = laufzeit::agent_finden(db.verbindung(), wer.konto.id, lib::trimmen_unicode(manager));
        if (gefunden.index() == 1)
            throw lib::Fehler(404, "manager_unbekannt", std::get<1>(gefunden));
        agent = std::get<0>(std::move(gefunden));
    }
    std::string absender = von ? lib::trimmen_unicode(*von) : "";
    if (absender.empty())
        absender = "aussen";
    if (schritt)
        absender = "schritt:" + absender;
    std::variant<std::string, std::string> id;
    {
        auto db = zustand.db();
        id = meldung_schreiben(db.verbindung(), agent.chat_id, text, absender);
    }
    if (id.index() == 1)
        throw lib::Fehler(400, "meldung_ungueltig", std::get<1>(id));
    ereignisse::senden(zustand, wer.konto.id,
                       {{"art", "meldung_chat"},
                        {"agent", agent.id},
                        {"chat", agent.chat_id},
                        {"nachricht", std::get<0>(id)}});
    ereignisse::senden(zustand, wer.konto.id, {{"art", "laufzeit"}, {"stand", true}});
    return http::Antwort::json({{"id", std::get<0>(id)}, {"manager", agent.name}}, 201);
}

void staff_pruefen(const sitzung::Angemeldet& wer) {
    if (wer.konto.rolle != "staff")
        throw lib::Fehler(403, "verboten", STAFF_FEHLT);
}

// The query of the two list routes; a parameter given twice or a limit that is no number is a 400.
std::map<std::string, std::string> abfrage_lesen(const http::Anfrage& anfrage) {
    std::map<std::string, std::string> aus;
    for (auto& [name, wert] : http::abfrage_paare(anfrage.abfrage)) {
        if (name != "alle" && name != "lauf" && name != "limit")
            continue;
        if (!aus.emplace(name, wert).second)
            throw lib::TextFehler(400, "Parameter doppelt: " + name);
    }
    if (auto l = aus.find("limit"); l != aus.end() && !lib::ganzzahl_lesen(l->second))
        throw lib::TextFehler(400, "limit: keine ganze Zahl");
    return aus;
}

http::Antwort owner_fragen_abrufen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    const sitzung::Angemeldet wer = sitzung::sitzung_pruefen(anfrage, zustand);
    const auto abfrage = abfrage_lesen(anfrage);
    staff_pruefen(wer);
    const auto alle = abfrage.find("alle");
    json fragen;
    try {
        auto db = zustand.db();
        fragen = owner_fragen_lesen(db.verbindung(), !(alle != abfrage.end() && alle->second == "1"));
    } catch (const SQLite::Exception& e) {
        throw lib::datenbank_fehler(e.what(), e.getErrorCode());
    }
    return http::Antwort::json({{"fragen", std::move(fragen)}});
}

http::Antwort lauf_meldungen_abrufen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    const sitzung::Angemeldet wer = sitzung::sitzung_pruefen(anfrage, zustand);
    const auto abfrage = abfrage_lesen(anfrage);
    staff_pruefen(wer);
    std::optional<std::string> lauf;
    if (auto l = abfrage.find("lauf"); l != abfrage.end())
        lauf = l->second;
    int64_t limit = 50;
    if (auto l = abfrage.find("limit"); l != abfrage.end())
        limit = *lib::ganzzahl_lesen(l->second);
    json meldungen;
    try {
        auto db = zustand.db();
        meldungen = lauf_meldungen_lesen(db.verbindung(), lauf, limit);
    } catch (const SQLite::Exception& e) {
        throw lib::datenbank_fehler(e.what(), e.getErrorCode());
    }
    return http::Antwort::json({{"meldungen", std::move(meldungen)}});
}

http::Antwort meldungen_uebersicht_abrufen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    const sitzung::Angemeldet wer = sitzung::sitzung_pruefen(anfrage, zustand);
    if (wer.konto.rolle != "staff" || !wer.konto.hauptnutzer)
        throw lib::Fehler(403, "verboten", STAFF_FEHLT);
    try {
        auto db = zustand.db();
        return http::Antwort::json(meldungen_uebersicht(db.verbindung(), wer.konto.id));
    } catch (const SQLite::Exception& e) {
        throw lib::datenbank_fehler(e.what(), e.getErrorCode());
    }
}

} // namespace

http::Router router(laufzeit::Dienste dienste) {
    http::Router r;
    auto d = std::make_shared<const laufzeit::Dienste>(std::move(dienste));
    // The task creation starts the agent's dispatch.
    r.route("POST", "/v1/zelta/auftrag",
            [d](http::Anfrage& a, ereignisse::ServerZustand& z) { return auftrag_annehmen(a, z, *d); },
            {.blockierend = true});
    r.route("POST", "/v1/zelta/commit", commit_annehmen);
    r.route("GET", "/v1/zelta/auftrag/{id}", auftrag_stand_abrufen);
    r.route("POST", "/v1/zelta/melden", meldung_annehmen);
    r.route("GET", "/v1/zelta/owner-fragen", owner_fragen_abrufen);
    r.route("GET", "/api/v1/owner-fragen", owner_fragen_abrufen);
    r.route("GET", "/v1/zelta/lauf-meldungen", lauf_meldungen_abrufen);
    r.route("GET", "/api/v1/lauf-meldungen", lauf_meldungen_abrufen);
    r.route("GET", "/api/v1/artefakte/_os/meldungen", meldungen_uebersicht_abrufen);
    return r;
}

} // namespace aussen
