// The routes of rules and hooks: the account's permission rules (list, create, delete), its hooks
// (list, create, switch, delete, run log) and the test run of one hook.
#include "kontrolle/kontrolle.hpp"
#include "kontrolle/rueck.hpp"

#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ereignisse/ereignisse.hpp"
#include "lib/lib.hpp"
#include "verwaltung/verwaltung.hpp"
#include "zugang/zugang.hpp"

namespace kontrolle {

namespace {

using json = nlohmann::json;

json text_oder_null(const SQLite::Column& spalte) {
    return spalte.isNull() ? json(nullptr) : json(spalte.getString());
}

// Deletes the caller's row named by the path's id ("... WHERE id=?1 AND konto_id=?2"); 404 when the
// caller has none of that id.
http::Antwort eigene_loeschen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand, const char* sql) {
    const auto wer = sitzung::sitzung_pruefen(anfrage, zustand);
    auto db = zustand.db();
    auto& s = db.sql(sql);
    s.bind(1, anfrage.param("id"));
    s.bind(2, wer.konto.id);
    if (s.exec() == 0)
        throw lib::fehler_nicht_gefunden();
    return http::Antwort::json(json{{"ok", true}});
}

// --- permission rules ---

http::Antwort regeln_liste(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    const auto wer = sitzung::sitzung_pruefen(anfrage, zustand);
    json regeln = json::array(), projekte = json::array();
    auto db = zustand.db();
    auto& r =
        db.sql("SELECT r.id, r.bereich, r.ziel, r.art, r.muster, r.erstellt_at, COALESCE(p.name, c.titel) "
               "FROM rechte_regeln r LEFT JOIN projekte p ON r.bereich='projekt' AND p.id=r.ziel "
               "LEFT JOIN chats c ON r.bereich='chat' AND c.id=r.ziel WHERE r.konto_id=?1 ORDER BY "
               "CASE r.art WHEN 'verbieten' THEN 0 WHEN 'fragen' THEN 1 ELSE 2 END, r.erstellt_at");
    r.bind(1, wer.konto.id);
    while (r.executeStep())
        regeln.push_back(json{{"id", r.getColumn(0).getString()},
                              {"bereich", r.getColumn(1).getString()},
                              {"ziel", text_oder_null(r.getColumn(2))},
                              {"art", r.getColumn(3).getString()},
                              {"muster", r.getColumn(4).getString()},
                              {"erstellt_at", r.getColumn(5).getString()},
                              {"ziel_name", text_oder_null(r.getColumn(6))}});
    auto& p = db.sql("SELECT p.id, p.name FROM projekte p WHERE p.konto_id=?1 ORDER BY CASE p.art WHEN "
                     "'projekt' THEN 0 WHEN 'bereich' THEN 1 ELSE 2 END, COALESCE((SELECT e.name FROM "
                     "projekte e WHERE e.id = p.eltern_id), p.name) COLLATE NOCASE, p.eltern_id IS NOT "
                     "NULL, p.name COLLATE NOCASE, p.id");
    p.bind(1, wer.konto.id);
    while (p.executeStep())
        projekte.push_back(json{{"id", p.getColumn(0).getString()}, {"name", p.getColumn(1).getString()}});
    return http::Antwort::json(json{{"projekte", std::move(projekte)}, {"regeln", std::move(regeln)}});
}

http::Antwort regel_erstellen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    const auto wer = sitzung::sitzung_pruefen(anfrage, zustand);
    const json koerper =
        lib::record_lesen(http::json_koerper(anfrage), {"bereich", "ziel", "art", "muster"}, 0);
    const std::string bereich = lib::text_feld_opt(koerper, "bereich").value_or("konto");
    std::optional<std::string> ziel = lib::text_feld_opt(koerper, "ziel");
    const std::string art = lib::text_feld(koerper, "art");
    const std::string muster = lib::text_feld(koerper, "muster");
    if (art != "erlauben" && art != "fragen" && art != "verbieten")
        throw lib::fehler_ungueltig("art_ungueltig", "Art: erlauben, fragen oder verbieten.");
    if (auto zerlegt = muster_zerlegen(muster); zerlegt.index() == 1)
        throw lib::fehler_ungueltig("muster_ungueltig", std::get<1>(std::move(zerlegt)));

    auto db = zustand.db();
    if (bereich == "konto") {
        ziel.reset();
    } else if (bereich == "projekt" || bereich == "chat") {
        if (!ziel || ziel->empty())
            throw lib::fehler_ungueltig("ziel_fehlt", "Bitte ein Projekt wählen.");
        auto& s =
            db.sql(bereich == "projekt" ? "SELECT EXISTS(SELECT 1 FROM projekte WHERE id=?1 AND konto_id=?2)"
                                        : "SELECT EXISTS(SELECT 1 FROM chats WHERE id=?1 AND konto_id=?2)");
        s.bind(1, *ziel);
        s.bind(2, wer.konto.id);
        if (!s.executeStep() || s.getColumn(0).getInt() == 0)
            throw lib::fehler_nicht_gefunden();
    } else {
        throw lib::fehler_ungueltig("bereich_ungueltig", "Bereich: konto, projekt oder chat.");
    }
    const std::string id = regel_anlegen(db, wer.konto.id, bereich, ziel, art, muster);
    verwaltung::protokollieren(db.verbindung(), std::nullopt, wer.konto.id, "regel_neu", muster,
                               std::nullopt);
    return http::Antwort::json(json{{"id", id}}, 201);
}

http::Antwort regel_loeschen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    return eigene_loeschen(anfrage, zustand, "DELETE FROM rechte_regeln WHERE id=?1 AND konto_id=?2");
}

// --- hooks ---

constexpr std::array<std::string_view, 6> EREIGNISSE{"vor_werkzeug",  "nach_werkzeug", "nachricht_gesendet",
                                                     "sitzung_start", "lauf_fertig",   "freigabe_noetig"};
constexpr const char* HOOK_SPALTEN = "id, ereignis, muster, befehl, an, erstellt_at, (SELECT COUNT(*) FROM "
                                     "hook_protokoll p WHERE p.hook_id=hooks.id)";

lib::Fehler nur_staff() {
    return lib::Fehler(403, "hooks_nur_staff", "Auf dem Server dürfen nur Staff-Konten Hooks anlegen.");
}

// The view of a row of HOOK_SPALTEN.
json hook_json(SQLite::Statement& s) {
    return json{{"id", s.getColumn(0).getString()},     {"ereignis", s.getColumn(1).getString()},
                {"muster", s.getColumn(2).getString()}, {"befehl", s.getColumn(3).getString()},
                {"an", s.getColumn(4).getInt() == 1},   {"erstellt_at", s.getColumn(5).getString()},
                {"laeufe", s.getColumn(6).getInt64()}};
}

// The hook of the account, or 404.
json hook_lesen(db::Datenbank::Sperre& db, const std::string& id, const std::string& konto_id) {
    auto& s = db.sql(fmt::format("SELECT {} FROM hooks WHERE id=?1 AND konto_id=?2", HOOK_SPALTEN));
    s.bind(1, id);
    s.bind(2, konto_id);
    if (!s.executeStep())
        throw lib::fehler_nicht_gefunden();
    return hook_json(s);
}

json protokoll_eintrag_json(SQLite::Statement& s) {
    return json{{"ts", s.getColumn(0).getString()},
                {"eingabe", s.getColumn(1).getString()},
                {"ausgabe", text_oder_null(s.getColumn(2))},
                {"fehler", text_oder_null(s.getColumn(3))},
                {"exit_code", s.getColumn(4).isNull() ? json(nullptr) : json(s.getColumn(4).getInt())},
                {"dauer_ms", s.getColumn(5).getInt64()},
                {"test", s.getColumn(6).getInt() == 1}};
}

http::Antwort hooks_liste(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    const auto wer = sitzung::sitzung_pruefen(anfrage, zustand);
    json hooks = json::array();
    auto db = zustand.db();
    auto& s = db.sql(
        fmt::format("SELECT {} FROM hooks WHERE konto_id=?1 ORDER BY erstellt_at, rowid", HOOK_SPALTEN));
    s.bind(1, wer.konto.id);
    while (s.executeStep())
        hooks.push_back(hook_json(s));
    const bool darf = befehle_erlaubt(zustand, db, wer.konto.id);
    return http::Antwort::json(
        json{{"darf_anlegen", darf},
             {"ereignisse", json(std::vector<std::string>(EREIGNISSE.begin(), EREIGNISSE.end()))},
             {"hooks", std::move(hooks)}});
}

http::Antwort hook_anlegen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    const auto wer = sitzung::sitzung_pruefen(anfrage, zustand);
    const json koerper = lib::record_lesen(http::json_koerper(anfrage), {"ereignis", "muster", "befehl"}, 3);
    const std::string ereignis = lib::text_feld(koerper, "ereignis");
    const std::string muster_roh = lib::text_feld_opt(koerper, "muster").value_or("");
    const std::string befehl_roh = lib::text_feld(koerper, "befehl");

    auto db = zustand.db();
    if (!befehle_erlaubt(zustand, db, wer.konto.id))
        throw nur_staff();
    if (std::find(EREIGNISSE.begin(), EREIGNISSE.end(), ereignis) == EREIGNISSE.end())
        throw lib::fehler_ungueltig("ereignis_ungueltig", "Dieses Ereignis gibt es nicht.");
    const std::string befehl = lib::trimmen_unicode(befehl_roh);
    if (befehl.empty())
        throw lib::fehler_ungueltig("", "Bitte einen Befehl eingeben.");
    if (befehl.size() > 4000)
        throw lib::fehler_ungueltig("", "Der Befehl ist zu lang (höchstens 4000 Zeichen).");
    const std::string muster = lib::trimmen_unicode(muster_roh);
    if (!muster.empty())
        if (auto zerlegt = muster_zerlegen(muster); zerlegt.index() == 1)
            throw lib::fehler_ungueltig("muster_ungueltig", std::get<1>(std::move(zerlegt)));
    const std::string id = lib::zufall_kennung(8);
    auto& s = db.sql("INSERT INTO hooks(id, konto_id, ereignis, muster, befehl, an, erstellt_at) VALUES "
                     "(?1,?2,?3,?4,?5,1,?6)");
    s.bind(1, id);
    s.bind(2, wer.konto.id);
    s.bind(3, ereignis);
    s.bind(4, muster);
    s.bind(5, befehl);
    s.bind(6, lib::jetzt_text());
    s.exec();
    verwaltung::protokollieren(db.verbindung(), std::nullopt, wer.konto.id, "hook_neu", ereignis,
                               std::nullopt);
    return http::Antwort::json(hook_lesen(db, id, wer.konto.id), 201);
}

http::Antwort hook_schalten(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    const auto wer = sitzung::sitzung_pruefen(anfrage, zustand);
    const std::string& id = anfrage.param("id");
    const json koerper = lib::record_lesen(http::json_koerper(anfrage), {"an"}, 0);
    const std::optional<bool> an = lib::wahr_feld_opt(koerper, "an");
    auto db = zustand.db();
    if (!befehle_erlaubt(zustand, db, wer.konto.id))
        throw nur_staff();
    if (an) {
        auto& s = db.sql("UPDATE hooks SET an=?1 WHERE id=?2 AND konto_id=?3");
        s.bind(1, *an ? 1 : 0);
        s.bind(2, id);
        s.bind(3, wer.konto.id);
        if (s.exec() == 0)
            throw lib::fehler_nicht_gefunden();
    }
    return http::Antwort::json(hook_lesen(db, id, wer.konto.id));
}

http::Antwort hook_loeschen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    return eigene_loeschen(anfrage, zustand, "DELETE FROM hooks WHERE id=?1 AND konto_id=?2");
}

http::Antwort hook_protokoll_lesen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    const auto wer = sitzung::sitzung_pruefen(anfrage, zustand);
    const std::string& id = anfrage.param("id");
    auto db = zustand.db();
    auto& e = db.sql("SELECT EXISTS(SELECT 1 FROM hooks WHERE id=?1 AND konto_id=?2)");
    e.bind(1, id);
    e.bind(2, wer.konto.id);
    if (!e.executeStep() || e.getColumn(0).getInt() == 0)
        throw lib::fehler_nicht_gefunden();
    json eintraege = json::array();
    auto& s =
        db.sql("SELECT ts, eingabe, ausgabe, fehler, exit_code, dauer_ms, test FROM hook_protokoll WHERE "
               "hook_id=?1 ORDER BY id DESC LIMIT 50");
    s.bind(1, id);
    while (s.executeStep())
        eintraege.push_back(protokoll_eintrag_json(s));
    return http::Antwort::json(json{{"eintraege", std::move(eintraege)}});
}

// Runs on the worker pool (the route is a blocking one): the command may take up to its time limit.
http::Antwort hook_testen(const Dienste& dienste, http::Anfrage& anfrage, ereignisse::ServerZustand& zustand,
                          const HookStart& start) {
    const auto wer = sitzung::sitzung_pruefen(anfrage, zustand);
    const std::string& id = anfrage.param("id");
    std::string ereignis, befehl;
    {
        auto db = zustand.db();
        if (!befehle_erlaubt(zustand, db, wer.konto.id))
            throw nur_staff();
        auto& s = db.sql("SELECT ereignis, befehl FROM hooks WHERE id=?1 AND konto_id=?2");
        s.bind(1, id);
        s.bind(2, wer.konto.id);
        if (!s.executeStep())
            throw lib::fehler_nicht_gefunden();
        ereignis = s.getColumn(0).getString();
        befehl = s.getColumn(1).getString();
    }
    const json eingabe = test_eingabe(ereignis);
    const std::string ordner = dienste.arbeitswurzel(zustand, wer.konto.id).string();
    HookErgebnis ergebnis;
    try {
        ergebnis = hook_befehl_ausfuehren(befehl, eingabe, ordner, start);
    } catch (const std::exception&) {
        ergebnis = HookErgebnis{};
    }
    {
        auto db = zustand.db();
        hook_protokollieren(db, id, eingabe, ergebnis, true);
    }
    const auto grund = stopp_grund(ergebnis);
    return http::Antwort::json(json{{"ausgabe", ergebnis.ausgabe},
                                    {"blockiert", grund ? json(*grund) : json(nullptr)},
                                    {"dauer_ms", ergebnis.dauer_ms},
                                    {"eingabe", eingabe},
                                    {"exit_code", ergebnis.code ? json(*ergebnis.code) : json(nullptr)},
                                    {"fehler", ergebnis.fehler}});
}

} // namespace

json test_eingabe(std::string_view ereignis) {
    json e{{"ereignis", ereignis}, {"test", true}};
    if (ereignis == "vor_werkzeug" || ereignis == "freigabe_noetig") {
        e["werkzeug"] = "shell";
        e["eingabe"] = json{{"befehl", "rm test.txt"}};
    } else if (ereignis == "nach_werkzeug") {
        e["werkzeug"] = "schreiben";
        e["eingabe"] = json{{"inhalt", "x"}, {"pfad", "test.txt"}};
        e["ergebnis"] = "test.txt geschrieben (1 Bytes).";
        e["fehler"] = false;
    } else if (ereignis == "sitzung_start" || ereignis == "nachricht_gesendet") {
        e["text"] = "Hallo";
    } else {
        e["zustand"] = "fertig";
        e["text"] = "Antwort";
    }
    return e;
}

http::Router router(Dienste dienste, HookStart start) {
    auto d = std::make_shared<const Dienste>(std::move(dienste));
    http::Router router;
    router.route("GET", "/api/v1/rechte", regeln_liste);
    router.route("POST", "/api/v1/rechte", regel_erstellen);
    router.route("DELETE", "/api/v1/rechte/{id}", regel_loeschen);
    router.route("GET", "/api/v1/hooks", hooks_liste);
    router.route("POST", "/api/v1/hooks", hook_anlegen);
    router.route("PATCH", "/api/v1/hooks/{id}", hook_schalten);
    router.route("DELETE", "/api/v1/hooks/{id}", hook_loeschen);
    router.route("POST", "/api/v1/hooks/{id}/testen",
                 [d, start](http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
                     return hook_testen(*d, anfrage, zustand, start);
                 },
                 {.blockierend = true});
    router.route("GET", "/api/v1/hooks/{id}/protokoll", hook_protokoll_lesen);
    rueck_routen(router, d);
    return router;
}

http::Router router(Dienste dienste) {
    return router(std::move(dienste), HookStart{});
}

} // namespace kontrolle
