// The workflow routes on the real server in process over loopback HTTP: the definition check and
// the definitions of a project, webhooks, starts and their checks, a whole run on the fake provider
// with its events read from the event stream, stops, run branches in real git repositories, the
// automatic review of a finished branch run, follow-ups that name each other, and agent types.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <regex>
#include <thread>

#include "ereignisse/ereignisse.hpp"
#include "fake_anbieter.hpp"
#include "http/http.hpp"
#include "lib/lib.hpp"
#include "lokal_konfig.hpp"
#include "programm/programm.hpp"
#include "schritt_hilfe.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"
#include "workflows/workflows.hpp"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::letzte_frage;
using test::schritt;

class WorkflowApi : public ::testing::Test {
  protected:
    test::TempOrdner ordner;
    test::FakeAnbieter fake;
    http::Lauscher lauscher = std::get<http::Lauscher>(http::Lauscher::binden("127.0.0.1:0"));
    ereignisse::ServerZustand zustand =
        ereignisse::zustand_anlegen(ordner / "zelta.db", test::konfig_mit_arbeit(ordner / "arbeit"));
    http::Router router = programm::router_bauen(zustand);
    std::thread dienst;
    std::string sitzung, fremd;
    fs::path projekt = ordner.pfad() / "arbeit" / "k" / "eins";

    void SetUp() override {
        dienst = std::thread([this] { lauscher.bedienen(router, zustand, 2); });
        test::konto_anlegen(zustand, {.id = "k"});
        test::konto_anlegen(zustand, {.id = "x"});
        sitzung = test::sitzung_anlegen(zustand, {.konto = "k"});
        fremd = test::sitzung_anlegen(zustand, {.konto = "x"});
        zustand.db()->exec("INSERT INTO projekte(id, konto_id, name, ordner, erstellt_at) VALUES ('p1', 'k', "
                           "'Eins', 'eins', 't'), ('px', 'x', 'Fremd', 'fremd', 't')");
        db::einstellung_setzen(zustand.db().verbindung(), "modell.basis.lokal", fake.basis() + "/v1/");
        // By default an agent answers its order read backwards from "Sag ": "Sag A-x" → "A-x".
        fake.antworten_mit([](const test::AufgezeichneteAnfrage& a) {
            const std::string frage = letzte_frage(a);
            return test::text_strom(frage.starts_with("Sag ") ? frage.substr(4) : "ok", 2, 3);
        });
        fs::create_directories(projekt);
    }
    void TearDown() override {
        fake.freigeben();
        EXPECT_TRUE(test::warten_bis(
            [&] {
                return wert("SELECT COUNT(*) FROM workflow_laeufe WHERE zustand='laeuft'") == "0" &&
                       wert("SELECT COUNT(*) FROM nachrichten WHERE rolle='ki' AND zustand='laeuft'") == "0";
            },
            30s));
        lauscher.beenden();
        dienst.join();
    }
    std::string wert(const std::string& sql) {
        auto db = zustand.db();
        SQLite::Statement s(db.verbindung(), sql);
        if (!s.executeStep() || s.getColumn(0).isNull())
            return "";
        return s.getColumn(0).getString();
    }
    struct Antwort {
        int status;
        json wert;
        std::string text;
    };
    Antwort rufen(const std::string& methode, const std::string& ziel, const std::string& koerper = "",
                  const std::string& token = "", const std::string& typ = "application/json") {
        auto a = test::anfrage(lauscher.port(), methode, ziel,
                               {.token = token.empty() ? sitzung : token, .koerper = koerper, .typ = typ});
        return {a.status, json::parse(a.koerper, nullptr, false), a.koerper};
    }
    void definieren(const std::string& name, const json& d, const fs::path& wo = {}) {
        test::datei_schreiben((wo.empty() ? projekt : wo) / ".zelta" / "workflows" / (name + ".json"),
                              d.dump(2));
    }
    std::string starten(const std::string& name, const std::string& eingabe = "",
                        const std::string& p = "p1") {
        auto a = rufen("POST", "/api/v1/projekte/" + p + "/workflows/" + name + "/start",
                       json{{"eingabe", eingabe}}.dump());
        EXPECT_EQ(a.status, 202) << a.text;
        return a.wert.value("lauf", "");
    }
    json abwarten(const std::string& id) {
        EXPECT_TRUE(test::warten_bis([&] { return !workflows::laufsteuerung_finden(id); }, 30s));
        return rufen("GET", "/api/v1/workflow-laeufe/" + id).wert;
    }
    void repo(const fs::path& wo) {
        test::git(wo, {"init", "-q", "-b", "main"});
        test::datei_schreiben(wo / "a.txt", "eins\n");
        test::git(wo, {"add", "-A"});
        test::git(wo, {"commit", "-q", "-m", "eins"});
    }
    std::string git(const fs::path& wo, const std::vector<std::string>& argumente) {
        return workflows::git_ausfuehren(wo, argumente).text;
    }
};

TEST_F(WorkflowApi, PruefenMeldetFehlerMitZeileUndZeigtDieDefinition) {
    json viele = json::array();
    for (int i = 0; i < 51; ++i)
        viele.push_back(schritt("s" + std::to_string(i), "x"));
    struct Fall {
        std::string name;
        json koerper;
        std::string meldung;
        int zeile;
    } faelle[] = {
        {"spaeterer Schritt",
         {{"text",
           R"({"schritte":[{"id":"a","anbieter":"lokal","modell":"m","auftrag":"{{b}}"},{"id":"b","anbieter":"lokal","modell":"m","auftrag":"y"}]})"}},
         "Zeile 1: Schritt „a“: Platzhalter {{b}} ist weder eingabe, eintrag noch ein früherer Schritt.",
         1},
        {"mehrzeilig",
         {{"text", "{\n  \"schritte\": [\n    {\"id\": \"a\", \"anbieter\": \"lokal\", \"modell\": \"m\",\n  "
                   "   \"auftrag\": \"{{z}}\"}\n  ]\n}"}},
         "Zeile 4: Schritt „a“: Platzhalter {{z}} ist weder eingabe, eintrag noch ein früherer Schritt.",
         4},
        {"eigener Name in nach",
         {{"name", "kreis"},
          {"text",
           R"({"ausloeser":{"nach":"kreis"},"schritte":[{"id":"a","anbieter":"lokal","modell":"m","auftrag":"x"}]})"}},
         "Zeile 1: ausloeser.nach darf nicht der eigene Workflow sein (Endlos-Schleife).",
         1},
        {"51 Schritte", {{"text", json{{"schritte", viele}}.dump()}}, "Zeile 1: Höchstens 50 Schritte.", 1},
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.name);
        auto a = rufen("POST", "/api/v1/workflow-pruefen", f.koerper.dump());
        EXPECT_EQ(a.status, 400);
        EXPECT_EQ(a.wert, (json{{"fehler", "workflow_format"}, {"meldung", f.meldung}, {"zeile", f.zeile}}));
    }
    auto gut = rufen(
        "POST", "/api/v1/workflow-pruefen",
        json{
            {"text",
             R"({"schritte":[{"id":"a","anbieter":"lokal","modell":"m","auftrag":"  Tu es  "}],"budget":{"kosten_usd":1.5}})"}}
            .dump());
    EXPECT_EQ(gut.status, 200) << gut.text;
    EXPECT_EQ(
        gut.text,
        R"({"ok":true,"workflow":{"ausgabe":[],"ausloeser":{"dateien":[],"nach":null,"push":false,)"
        R"("webhook":false},"beschreibung":"","budget":{"agenten":null,"kosten_usd":1.5,"sekunden":null,)"
        R"("tokens":null},"name":"workflow","schritte":[{"anbieter":"lokal","auftrag":"Tu es",)"
        R"("bei_fehler":"abbrechen","id":"a","modell":"m","schleife":false,"typ":null,"wenn":null}],)"
        R"("zweig":false}})");
    // Methods the table does not list never reach a handler.
    EXPECT_EQ(rufen("GET", "/api/v1/workflow-pruefen").status, 405);
    EXPECT_EQ(rufen("PUT", "/api/v1/agenten-typen/abc", "{}").status, 405);
    EXPECT_EQ(test::anfrage(lauscher.port(), "GET", "/api/v1/workflow-laeufe").status, 401);
}

TEST_F(WorkflowApi, DefinitionenSpeichernListenLoeschenMitWebhook) {
    const std::string text =
        "{\"ausloeser\": {\"webhook\": true},\n \"schritte\": [{\"id\": \"a\", \"auftrag\": "
        "\"Sag hi\", \"anbieter\": \"lokal\", \"modell\": \"m\"}]}";
    auto gespeichert =
        rufen("PUT", "/api/v1/projekte/p1/workflows/deploy", json{{"text", text}, {"name", "anders"}}.dump());
    ASSERT_EQ(gespeichert.status, 200) << gespeichert.text;
    EXPECT_EQ(gespeichert.wert["workflow"]["name"], "deploy");
    EXPECT_EQ(test::datei_lesen(projekt / ".zelta" / "workflows" / "deploy.json"), text);
    // A definition that came by git has no address until it is saved through the route.
    definieren("vongit", {{"ausloeser", {{"webhook", true}}}, {"schritte", {schritt("a", "x")}}});
    test::datei_schreiben(projekt / ".zelta" / "workflows" / "kaputt.json", "{");

    const std::string haken_vorher = wert("SELECT COUNT(*) FROM workflow_haken");
    auto liste = rufen("GET", "/api/v1/projekte/p1/workflows");
    ASSERT_EQ(liste.status, 200) << liste.text;
    const auto& w = liste.wert["workflows"];
    ASSERT_EQ(w.size(), 3u);
    EXPECT_EQ(w[0]["name"], "deploy");
    EXPECT_EQ(w[0]["datei"], ".zelta/workflows/deploy.json");
    EXPECT_EQ(w[0]["letzter_lauf"], nullptr);
    const std::string adresse = w[0]["webhook"];
    EXPECT_TRUE(std::regex_match(adresse, std::regex("/api/v1/webhook/[0-9a-f]{16}/[0-9a-f]{48}")))
        << adresse;
    EXPECT_TRUE(w[1]["fehler"].is_object());
    EXPECT_FALSE(w[1].contains("workflow"));
    EXPECT_EQ(w[2]["name"], "vongit");
    EXPECT_EQ(w[2]["webhook"], nullptr);
    auto zweite = rufen("GET", "/api/v1/projekte/p1/workflows");
    EXPECT_EQ(zweite.wert["workflows"][0]["webhook"], adresse);
    EXPECT_EQ(wert("SELECT COUNT(*) FROM workflow_haken"), haken_vorher);
    EXPECT_EQ(haken_vorher, "1");
    // Saving again keeps the address.
    rufen("PUT", "/api/v1/projekte/p1/workflows/deploy", json{{"text", text}}.dump());
    EXPECT_EQ(rufen("GET", "/api/v1/projekte/p1/workflows").wert["workflows"][0]["webhook"], adresse);

    auto falsch = rufen("PUT", "/api/v1/projekte/p1/workflows/Deploy", json{{"text", text}}.dump());
    EXPECT_EQ(falsch.status, 400);
    EXPECT_EQ(falsch.wert, (json{{"fehler", "name_ungueltig"}, {"meldung", "Name: nur a-z, 0-9, - und _."}}));
    EXPECT_EQ(rufen("GET", "/api/v1/projekte/px/workflows").status, 404);
    EXPECT_EQ(rufen("PUT", "/api/v1/projekte/px/workflows/deploy", json{{"text", text}}.dump()).status, 404);

    auto weg = rufen("DELETE", "/api/v1/projekte/p1/workflows/deploy");
    EXPECT_EQ(weg.status, 200);
    EXPECT_EQ(weg.wert, (json{{"ok", true}}));
    EXPECT_FALSE(fs::exists(projekt / ".zelta" / "workflows" / "deploy.json"));
    EXPECT_EQ(rufen("POST", adresse, "hallo", "-", "text/plain").status, 403);
    EXPECT_EQ(rufen("DELETE", "/api/v1/projekte/p1/workflows/deploy").status, 404);
}

TEST_F(WorkflowApi, WebhookStartetNurMitDemRichtigenGeheimnis) {
    const std::string text =
        json{{"ausloeser", {{"webhook", true}}}, {"schritte", {schritt("a", "Sag hallo")}}}.dump();
    ASSERT_EQ(rufen("PUT", "/api/v1/projekte/p1/workflows/haken", json{{"text", text}}.dump()).status, 200);
    const std::string adresse = rufen("GET", "/api/v1/projekte/p1/workflows").wert["workflows"][0]["webhook"];
    const std::string geheimnis = adresse.substr(adresse.rfind('/') + 1);

    std::string daneben = adresse;
    daneben.back() = daneben.back() == 'a' ? 'b' : 'a';
    for (const auto& ziel : {daneben, std::string("/api/v1/webhook/0000000000000000/") + geheimnis}) {
        auto a = rufen("POST", ziel, "x", "-", "text/plain");
        EXPECT_EQ(a.status, 403) << ziel;
        EXPECT_EQ(a.wert, (json{{"fehler", "verboten"}, {"meldung", "Dafür fehlt dir das Recht."}}));
    }
    EXPECT_EQ(wert("SELECT COUNT(*) FROM workflow_laeufe"), "0");

    auto a = rufen("POST", adresse, "  hi \n", "-", "text/plain");
    ASSERT_EQ(a.status, 202) << a.text;
    ASSERT_EQ(a.wert.size(), 1u);
    const json lauf = abwarten(a.wert["lauf"]);
    EXPECT_EQ(lauf["quelle"], "webhook");
    EXPECT_EQ(lauf["eingabe"], "hi");
    // The database holds the secret only sealed.
    const std::string gespeichert = wert("SELECT geheimnis FROM workflow_haken");
    EXPECT_TRUE(gespeichert.starts_with("v1:")) << gespeichert;
    EXPECT_EQ(wert("SELECT COUNT(*) FROM workflow_haken WHERE instr(geheimnis, '" + geheimnis + "')>0"), "0");

    // A body past 20,000 characters is cut there (characters, not bytes).
    std::string lang;
    for (int i = 0; i < 25000; ++i)
        lang += "ä";
    auto b = rufen("POST", adresse, lang, "-", "text/plain");
    ASSERT_EQ(b.status, 202) << b.text;
    EXPECT_EQ(lib::zeichen_zaehlen(abwarten(b.wert["lauf"])["eingabe"].get<std::string>()), 20000u);

    // Switched off in the definition, the address answers as a wrong one.
    test::datei_schreiben(projekt / ".zelta" / "workflows" / "haken.json",
                          json{{"schritte", {schritt("a", "x")}}}.dump());
    EXPECT_EQ(rufen("POST", adresse, "x", "-", "text/plain").status, 403);
}

TEST_F(WorkflowApi, StartPrueftNotAusTypUndAgentenBudget) {
    definieren("typ", {{"schritte", {schritt("a", "x", {{"typ", "gibtsnicht"}})}}});
    definieren("drei", {{"budget", {{"agenten", 2}}},
                        {"schritte", {schritt("a", "Sag {{eintrag}}", {{"fuer_jeden", {"1", "2", "3"}}})}}});
    auto typ = rufen("POST", "/api/v1/projekte/p1/workflows/typ/start", "{}");
    EXPECT_EQ(typ.status, 400);
    EXPECT_EQ(typ.wert["fehler"], "typ_fehlt");
    EXPECT_EQ(rufen("POST", "/api/v1/projekte/p1/workflows/fehlt/start", "{}").status, 404);
    EXPECT_EQ(rufen("POST", "/api/v1/projekte/px/workflows/drei/start", "{}").status, 404);

    const json lauf = abwarten(starten("drei"));
    EXPECT_EQ(lauf["zustand"], "braucht_dich");
    EXPECT_EQ(lauf["meldung"],
              "Budget erreicht (Agenten: 0 von 2, Schritt „a“ bräuchte 3 mehr) – gestoppt, keine "
              "weiteren Aufrufe.");
    EXPECT_TRUE(fake.anfragen().empty());

    zustand.db()->exec("UPDATE konten SET not_aus=1 WHERE id='k'");
    auto aus = rufen("POST", "/api/v1/projekte/p1/workflows/drei/start", R"({"quelle":"cowork"})");
    EXPECT_EQ(aus.status, 423);
    EXPECT_EQ(aus.wert, (json{{"fehler", "not_aus"}, {"meldung", "Not-Aus ist an: Agenten laufen nicht."}}));
}

TEST_F(WorkflowApi, GanzerLaufMitSchleifeBedingungUndEreignissen) {
    definieren("voll", {{"budget", {{"tokens", 100000}}},
                        {"ausgabe", {"a", "c"}},
                        {"schritte",
                         {schritt("a", "Sag A-{{eintrag}}", {{"fuer_jeden", {"x", "y"}}}),
                          schritt("b", "Nie", {{"wenn", {{"schritt", "a"}, {"enthaelt", "gibt es nicht"}}}}),
                          schritt("c", "Sag {{a}}|{{eingabe}}")}}});
    test::StromLeser strom(lauscher.port(), "/api/v1/ereignisse", {.token = sitzung});
    ASSERT_EQ(strom.status(), 200);
    const std::string id = starten("voll", "hallo");
    const json lauf = abwarten(id);
    EXPECT_EQ(lauf["zustand"], "fertig") << lauf.dump();
    EXPECT_EQ(lauf["ausgabe"], "## a\n\nA-x\n\nA-y\n\n## c\n\nA-x\n\nA-y|hallo");
    EXPECT_EQ(
        lauf["budget"],
        (json{{"tokens", 100000}, {"kosten_usd", nullptr}, {"sekunden", nullptr}, {"agenten", nullptr}}));
    const auto& s = lauf["schritte"];
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(s[0]["zustand"], "fertig");
    EXPECT_EQ(s[0]["schleife"], true);
    EXPECT_EQ(s[0]["agenten"].size(), 2u);
    EXPECT_EQ(s[0]["tokens"], 10);
    EXPECT_EQ(s[1]["zustand"], "uebersprungen");
    EXPECT_EQ(s[1]["bedingung"], "a enthält „gibt es nicht“");
    EXPECT_EQ(s[1]["agenten"][0]["protokoll"], "Bedingung nicht erfüllt (a).");
    EXPECT_EQ(s[2]["agenten"][0]["ergebnis"], "A-x\n\nA-y|hallo");

    // An older run of another workflow: the list shows the newest first.
    zustand.db()->exec(
        "INSERT INTO workflow_laeufe(id, konto_id, projekt_id, workflow, quelle, eingabe, definition, "
        "zustand, start_at) VALUES ('alt', 'k', 'p1', 'alt', 'hand', '', '', 'fertig', "
        "'2000-01-01T00:00:00.000Z')");
    auto liste = rufen("GET", "/api/v1/workflow-laeufe");
    ASSERT_EQ(liste.wert["laeufe"].size(), 2u);
    EXPECT_EQ(liste.wert["laeufe"][0]["id"], id);
    EXPECT_EQ(rufen("GET", "/api/v1/workflow-laeufe", "", fremd).wert["laeufe"], json::array());
    EXPECT_EQ(rufen("GET", "/api/v1/workflow-laeufe/" + id, "", fremd).status, 404);

    // The stream carried the run's events and each agent's live parts.
    bool stand = false, teil = false;
    while (auto rahmen = strom.naechster_rahmen(2s)) {
        const size_t daten = rahmen->find("data: ");
        if (daten == std::string::npos)
            continue;
        const json e = json::parse(rahmen->substr(daten + 6), nullptr, false);
        if (!e.is_object() || e.value("art", "") != "workflow" || e.value("lauf", "") != id)
            continue;
        stand = stand || e.value("stand", false);
        teil = teil || (e.contains("teil") && e["teil"].is_object() && e["teil"].value("art", "") == "start");
        if (stand && teil)
            break;
    }
    EXPECT_TRUE(stand);
    EXPECT_TRUE(teil);
}

TEST_F(WorkflowApi, StoppsVonLaufUndEinzelnemSchritt) {
    definieren("lang", {{"schritte", {schritt("a", "Sag {{eintrag}}", {{"fuer_jeden", {"x", "y"}}})}}});
    // Every answer waits until the provider is let go, which happens once, at the end.
    fake.antworten_mit([](const test::AufgezeichneteAnfrage& a) {
        const std::string frage = letzte_frage(a);
        auto s = test::text_strom(frage.size() > 4 ? frage.substr(4) : frage, 1, 1);
        s.halten = true;
        return s;
    });
    size_t anfragen = 0;
    auto laufend = [&](const std::string& id) {
        anfragen += 2;
        return test::warten_bis([&] {
            return wert("SELECT COUNT(*) FROM workflow_schritte WHERE lauf_id='" + id +
                        "' AND zustand='arbeitet' AND nachricht_id IS NOT NULL") == "2" &&
                   fake.anfragen().size() == anfragen;
        });
    };

    // The whole run stopped: every answer ends, the rows and the run say so.
    const std::string eins = starten("lang");
    ASSERT_TRUE(laufend(eins));
    EXPECT_EQ(rufen("POST", "/api/v1/workflow-laeufe/" + eins + "/stopp", "", fremd).status, 404);
    EXPECT_EQ(rufen("POST", "/api/v1/workflow-laeufe/" + eins + "/stopp").wert, (json{{"ok", true}}));
    const json gestoppt = abwarten(eins);
    EXPECT_EQ(gestoppt["zustand"], "gestoppt");
    EXPECT_EQ(gestoppt["meldung"], "Vom Nutzer gestoppt.");
    EXPECT_EQ(
        wert("SELECT COUNT(*) FROM workflow_schritte WHERE lauf_id='" + eins + "' AND zustand='gestoppt'"),
        "2");
    EXPECT_EQ(wert("SELECT COUNT(*) FROM nachrichten n JOIN workflow_schritte s ON s.nachricht_id=n.id WHERE "
                   "s.lauf_id='" +
                   eins + "' AND n.zustand='abgebrochen'"),
              "2");

    // A restart closes what was left running.
    const std::string zwei = starten("lang");
    ASSERT_TRUE(laufend(zwei));
    ereignisse::neustart_aufraeumen(zustand.db().verbindung());
    EXPECT_EQ(rufen("GET", "/api/v1/workflow-laeufe/" + zwei).wert["meldung"],
              "Server neu gestartet – Lauf abgebrochen.");

    // One agent stopped: the other goes on and the run ends with its result.
    const std::string drei = starten("lang");
    ASSERT_TRUE(laufend(drei));
    const std::string zeile =
        wert("SELECT id FROM workflow_schritte WHERE lauf_id='" + drei + "' AND eintrag='x'");
    EXPECT_EQ(rufen("POST", "/api/v1/workflow-schritte/" + zeile + "/stopp", "", fremd).status, 404);
    auto einzeln = rufen("POST", "/api/v1/workflow-schritte/" + zeile + "/stopp");
    EXPECT_EQ(einzeln.wert, (json{{"ok", true}, {"lief", true}}));
    ASSERT_TRUE(test::warten_bis([&] {
        return wert("SELECT zustand FROM workflow_schritte WHERE id='" + zeile + "'") == "gestoppt";
    }));
    EXPECT_EQ(wert("SELECT zustand FROM workflow_schritte WHERE lauf_id='" + drei + "' AND eintrag='y'"),
              "arbeitet");
    EXPECT_EQ(wert("SELECT zustand FROM workflow_laeufe WHERE id='" + drei + "'"), "laeuft");
    fake.freigeben();
    const json ende = abwarten(drei);
    EXPECT_EQ(ende["zustand"], "fertig");
    EXPECT_EQ(ende["ausgabe"], "y");
}

TEST_F(WorkflowApi, ZweigeAnsehenZusammenfuehrenVerwerfen) {
    repo(projekt);
    definieren("ast", {{"zweig", true}, {"schritte", {schritt("a", "Sag fertig")}}});
    test::git(projekt, {"add", "-A"});
    test::git(projekt, {"commit", "-q", "-m", "workflow"});
    auto zweig_von = [&](const std::string& lauf) {
        EXPECT_EQ(abwarten(lauf)["zustand"], "fertig");
        return wert("SELECT zweig_id FROM workflow_laeufe WHERE id='" + lauf + "'");
    };
    const std::string id = zweig_von(starten("ast"));
    auto liste = rufen("GET", "/api/v1/zweige");
    ASSERT_EQ(liste.wert["zweige"].size(), 1u);
    const json z = liste.wert["zweige"][0];
    EXPECT_EQ(z["id"], id);
    EXPECT_EQ(z["quelle"], "workflow");
    EXPECT_EQ(z["titel"], "Workflow ast");
    EXPECT_EQ(z["zustand"], "offen");
    const fs::path baum = z["ordner"].get<std::string>();
    EXPECT_EQ(baum.filename(), "lauf-" + id);

    test::datei_schreiben(baum / "neu.txt", "neu\n");
    const std::string status_vorher = git(baum, {"status", "--porcelain"});
    auto ansicht = rufen("GET", "/api/v1/zweige/" + id);
    EXPECT_EQ(ansicht.wert["dateien"], (json{"neu.txt"}));
    EXPECT_NE(ansicht.wert["diff"].get<std::string>().find("+neu"), std::string::npos);
    // Looking staged nothing in the worktree.
    EXPECT_EQ(git(baum, {"status", "--porcelain"}), status_vorher);
    EXPECT_EQ(status_vorher, "?? neu.txt");
    EXPECT_EQ(rufen("GET", "/api/v1/zweige/" + id, "", fremd).status, 404);

    // A dirty main folder is refused before anything is merged.
    test::datei_schreiben(projekt / "a.txt", "ungespeichert\n");
    auto unsauber = rufen("POST", "/api/v1/zweige/" + id + "/zusammenfuehren");
    EXPECT_EQ(unsauber.status, 409);
    EXPECT_EQ(unsauber.wert["fehler"], "ordner_unsauber");
    EXPECT_EQ(unsauber.wert["meldung"],
              "Im Projekt-Ordner gibt es ungespeicherte Änderungen – erst committen oder verwerfen.");
    EXPECT_EQ(git(projekt, {"log", "-1", "--format=%s"}), "workflow");
    test::git(projekt, {"checkout", "--", "a.txt"});

    auto merge = rufen("POST", "/api/v1/zweige/" + id + "/zusammenfuehren");
    ASSERT_EQ(merge.status, 200) << merge.text;
    EXPECT_EQ(merge.wert, (json{{"ok", true}, {"dateien", {"neu.txt"}}}));
    EXPECT_EQ(git(projekt, {"log", "-1", "--format=%an %s"}),
              "Zelta OS Zusammengeführt: Workflow ast (zelta/lauf-" + id + ")");
    EXPECT_EQ(test::datei_lesen(projekt / "neu.txt"), "neu\n");
    EXPECT_FALSE(fs::exists(baum));
    auto wieder = rufen("POST", "/api/v1/zweige/" + id + "/zusammenfuehren");
    EXPECT_EQ(wieder.status, 409);
    EXPECT_EQ(wieder.wert["fehler"], "zweig_erledigt");

    // A conflict leaves the main folder clean and the branch open.
    const std::string zwei = zweig_von(starten("ast"));
    const fs::path baum2 = wert("SELECT ordner FROM zweige WHERE id='" + zwei + "'");
    test::datei_schreiben(baum2 / "a.txt", "vom zweig\n");
    test::datei_schreiben(projekt / "a.txt", "vom haupt\n");
    test::git(projekt, {"commit", "-q", "-a", "-m", "haupt"});
    auto konflikt = rufen("POST", "/api/v1/zweige/" + zwei + "/zusammenfuehren");
    EXPECT_EQ(konflikt.status, 409);
    EXPECT_EQ(konflikt.wert["fehler"], "konflikt");
    EXPECT_TRUE(konflikt.wert["meldung"].get<std::string>().starts_with(
        "Konflikt beim Zusammenführen – der Haupt-Ordner bleibt unverändert. "));
    EXPECT_EQ(git(projekt, {"status", "--porcelain"}), "");
    EXPECT_EQ(rufen("GET", "/api/v1/zweige/" + zwei).wert["zustand"], "offen");

    auto weg = rufen("POST", "/api/v1/zweige/" + zwei + "/verwerfen");
    EXPECT_EQ(weg.wert, (json{{"ok", true}}));
    EXPECT_FALSE(fs::exists(baum2));
    EXPECT_EQ(git(projekt, {"branch", "--list", "zelta/lauf-" + zwei}), "");
    EXPECT_EQ(rufen("POST", "/api/v1/zweige/" + zwei + "/verwerfen").status, 409);

    // A leftover folder goes with the clean-up; an open branch's folder stays however it is named.
    const std::string drei = zweig_von(starten("ast"));
    zustand.db()->exec("UPDATE zweige SET ordner=replace(ordner, '/.zweige/', '/./.zweige/') WHERE id='" +
                       drei + "'");
    fs::create_directories(projekt.parent_path() / ".zweige" / "uebrig");
    auto aufgeraeumt = rufen("POST", "/api/v1/zweige/aufraeumen");
    EXPECT_EQ(aufgeraeumt.wert, (json{{"entfernt", 1}}));
    EXPECT_TRUE(fs::exists(wert("SELECT ordner FROM zweige WHERE id='" + drei + "'")));
}

TEST_F(WorkflowApi, ZweigNurImEigenenRepositoryUndMitZeitgrenze) {
    // The project folder lies inside a repository that has no commit yet.
    const fs::path aussen = projekt.parent_path() / "aussen";
    fs::create_directories(aussen / "innen");
    test::git(aussen, {"init", "-q", "-b", "main"});
    zustand.db()->exec(
        "INSERT INTO projekte(id, konto_id, name, ordner, erstellt_at) VALUES ('pi', 'k', 'Innen', "
        "'aussen/innen', 't')");
    definieren("ast", {{"zweig", true}, {"schritte", {schritt("a", "x")}}}, aussen / "innen");
    auto innen = rufen("POST", "/api/v1/projekte/pi/workflows/ast/start", "{}");
    EXPECT_EQ(innen.status, 502);
    EXPECT_EQ(innen.wert, (json{{"fehler", "git_fehler"},
                                {"meldung", "Der Projekt-Ordner ist kein eigenes Git-Repository."}}));
    EXPECT_FALSE(workflows::git_ausfuehren(aussen, {"rev-parse", "--verify", "HEAD"}).ok);

    // A git that hangs ends at the limit, with every process of its group.
    repo(projekt);
    definieren("ast", {{"zweig", true}, {"schritte", {schritt("a", "x")}}});
    const fs::path bin = ordner.pfad() / "bin";
    const fs::path pid_datei = ordner.pfad() / "kind.pid";
    // The look at the configuration before each command gets an empty one; every command hangs. The
    // runner gives git no search path, so the script names its program in full.
    test::datei_schreiben(bin / "git", "#!/bin/sh\nfor a in \"$@\"; do [ \"$a\" = config ] && exit 0; done\n"
                                       "/bin/sleep 300 &\necho $! > '" +
                                           pid_datei.string() + "'\nwait\n");
    fs::permissions(bin / "git", fs::perms::owner_all);
    const auto vorher = workflows::grenzen().git_zeit;
    workflows::grenzen().git_zeit = 1s;
    {
        test::UmgebungSetzen pfad("PATH", bin.string() + ":" + lib::umgebung_lesen("PATH").value_or(""));
        auto haengt = rufen("POST", "/api/v1/projekte/p1/workflows/ast/start", "{}");
        EXPECT_EQ(haengt.status, 502);
        EXPECT_EQ(haengt.wert["meldung"], "Git-Zeitgrenze 1 s überschritten.");
    }
    workflows::grenzen().git_zeit = vorher;
    const int kind = std::stoi(test::datei_lesen(pid_datei));
    EXPECT_TRUE(test::warten_bis([&] {
        const std::string s = test::prozess_status(kind, "State:");
        return s == "?" || s.starts_with("Z");
    })) << kind;
    EXPECT_EQ(wert("SELECT COUNT(*) FROM workflow_laeufe"), "0");
}

TEST_F(WorkflowApi, FertigerZweigLaufBekommtSeinReview) {
    repo(projekt);
    zustand.db()->exec(
        "UPDATE projekte SET review_auto=1, review_anbieter='lokal', review_modell='qwen-test' "
        "WHERE id='p1'");
    definieren("ast", {{"zweig", true}, {"schritte", {schritt("a", "Sag fertig")}}});
    test::git(projekt, {"add", "-A"});
    test::git(projekt, {"commit", "-q", "-m", "workflow"});
    // The agent's work: a file written into the worktree while its answer is held.
    fake.antworten_mit([](const test::AufgezeichneteAnfrage& a) {
        auto s = test::text_strom(letzte_frage(a).starts_with("Sag ") ? "fertig" : "[]", 1, 1);
        s.halten = letzte_frage(a).starts_with("Sag ");
        return s;
    });
    const std::string lauf = starten("ast");
    std::string ordner_zweig;
    ASSERT_TRUE(test::warten_bis([&] {
        ordner_zweig = wert("SELECT ordner FROM zweige");
        return !ordner_zweig.empty() && fake.offen() == 1;
    }));
    test::datei_schreiben(fs::path(ordner_zweig) / "neu.txt", "neu\n");
    fake.freigeben();
    EXPECT_EQ(abwarten(lauf)["zustand"], "fertig");
    const std::string zweig = wert("SELECT zweig_id FROM workflow_laeufe WHERE id='" + lauf + "'");
    ASSERT_TRUE(test::warten_bis([&] { return wert("SELECT COUNT(*) FROM reviews") == "1"; }));
    EXPECT_EQ(wert("SELECT quelle || '|' || bezug || '|' || projekt_id FROM reviews"),
              "zweig|" + zweig + "|p1");
    EXPECT_NE(wert("SELECT diff FROM reviews").find("+neu"), std::string::npos);
    ASSERT_TRUE(test::warten_bis([&] { return wert("SELECT zustand FROM reviews") != "laeuft"; }));
}

TEST_F(WorkflowApi, ZweiWorkflowsDieSichNennenLaufenEinmal) {
    definieren("ping", {{"ausloeser", {{"nach", "pong"}}}, {"schritte", {schritt("a", "Sag ping")}}});
    definieren("pong", {{"ausloeser", {{"nach", "ping"}}}, {"schritte", {schritt("a", "Sag pong")}}});
    abwarten(starten("ping"));
    ASSERT_TRUE(test::warten_bis([&] {
        return wert("SELECT COUNT(*) FROM workflow_laeufe WHERE workflow='pong' AND zustand='fertig'") == "1";
    }));
    // Time enough for a third run to have been started.
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(test::warten_bis(
        [&] { return wert("SELECT COUNT(*) FROM workflow_laeufe WHERE zustand='laeuft'") == "0"; }));
    EXPECT_EQ(wert("SELECT group_concat(workflow || ':' || quelle, ',') FROM (SELECT workflow, quelle FROM "
                   "workflow_laeufe ORDER BY start_at)"),
              "ping:hand,pong:workflow");
}

TEST_F(WorkflowApi, AgentenTypen) {
    auto neu = rufen("POST", "/api/v1/agenten-typen",
                     R"({"name":"  PRUEFER ","anbieter":"engine","modell":"m","budget":{"tokens":500}})");
    ASSERT_EQ(neu.status, 201) << neu.text;
    EXPECT_EQ(neu.wert["name"], "pruefer");
    EXPECT_EQ(neu.wert["rechte_modus"], "automatisch");
    EXPECT_EQ(neu.wert["werkzeuge"], nullptr);
    EXPECT_EQ(neu.wert["projekt_id"], nullptr);
    EXPECT_EQ(wert("SELECT budget FROM agenten_typen"), R"({"tokens":500.0})");
    EXPECT_NE(neu.text.find(R"("budget":{"tokens":500.0})"), std::string::npos) << neu.text;
    const std::string id = neu.wert["id"];
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{16}")));

    struct Fall {
        std::string koerper;
        int status;
        std::string fehler, meldung;
    } faelle[] = {
        {R"({"name":"Pruefer","anbieter":"engine","modell":"m"})", 409, "name_vergeben",
         "Diesen Typ gibt es schon."},
        {R"({"name":"neu","anbieter":"engine","modell":"m","werkzeuge":["gibtsnicht"]})", 400,
         "werkzeuge_ungueltig", "Werkzeug „gibtsnicht“ gibt es nicht."},
        {R"({"name":"neu","anbieter":"engine","modell":"m","werkzeuge":"a,b"})", 400, "werkzeuge_ungueltig",
         "Werkzeuge: Liste von Namen."},
        {R"({"name":"prüfer","anbieter":"engine","modell":"m"})", 400, "name_ungueltig",
         "Name: nur a-z, 0-9, - und _ (wie pruefer)."},
        {R"({"name":"neu","anbieter":"Claude","modell":"m"})", 400, "modell_ungueltig",
         "Bitte Anbieter und Modell wählen."},
        {R"({"name":"neu","anbieter":"engine","modell":"m","rechte_modus":"Plan"})", 400, "modus_ungueltig",
         "Rechte-Modus: automatisch, fragen oder plan."},
        {R"({"name":"neu","anbieter":"engine","modell":"m","budget":{"zeit":5,"agenten":0}})", 400,
         "budget_ungueltig", "Budget agenten: Zahl größer 0."},
        {R"({"name":"neu","anbieter":"engine","modell":"m","budget":{"zeit":5}})", 400, "budget_ungueltig",
         "Unbekanntes Budget „zeit“."},
        {R"({"name":"neu","anbieter":"engine","modell":"m","projekt_id":"px"})", 404, "nicht_gefunden",
         "Nicht gefunden."},
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.koerper);
        auto a = rufen("POST", "/api/v1/agenten-typen", f.koerper);
        EXPECT_EQ(a.status, f.status);
        EXPECT_EQ(a.wert, (json{{"fehler", f.fehler}, {"meldung", f.meldung}}));
    }
    EXPECT_EQ(rufen("POST", "/api/v1/agenten-typen", R"({"name":5})").status, 422);
    // The same name belongs to a project as well.
    EXPECT_EQ(rufen("POST", "/api/v1/agenten-typen",
                    R"({"name":"pruefer","anbieter":"engine","modell":"m","projekt_id":"p1"})")
                  .status,
              201);

    auto liste = rufen("GET", "/api/v1/agenten-typen");
    EXPECT_EQ(liste.wert["typen"].size(), 2u);
    bool helfer = false, lesen = false;
    for (const auto& w : liste.wert["werkzeuge"]) {
        helfer = helfer || w["name"] == "helfer_beauftragen";
        lesen = lesen || w["lesend"] == true;
    }
    EXPECT_FALSE(helfer);
    EXPECT_TRUE(lesen);

    // One bad field after good ones changes nothing at all.
    auto schlecht = rufen("PATCH", "/api/v1/agenten-typen/" + id,
                          R"({"name":"anders","beschreibung":"neu","rechte_modus":"nie"})");
    EXPECT_EQ(schlecht.status, 400);
    EXPECT_EQ(schlecht.wert["fehler"], "modus_ungueltig");
    EXPECT_EQ(wert("SELECT name || '|' || beschreibung FROM agenten_typen WHERE id='" + id + "'"),
              "pruefer|");
    auto gut =
        rufen("PATCH", "/api/v1/agenten-typen/" + id, R"({"modell":" m2 ","werkzeuge":[],"budget":null})");
    EXPECT_EQ(gut.status, 200) << gut.text;
    EXPECT_EQ(gut.wert["anbieter"], "engine");
    EXPECT_EQ(gut.wert["modell"], "m2");
    EXPECT_EQ(gut.wert["werkzeuge"], json::array());
    EXPECT_EQ(gut.wert["budget"], nullptr);

    EXPECT_EQ(rufen("PATCH", "/api/v1/agenten-typen/" + id, "{}", fremd).status, 404);
    EXPECT_EQ(rufen("DELETE", "/api/v1/agenten-typen/" + id, "", fremd).status, 404);
    EXPECT_EQ(rufen("DELETE", "/api/v1/agenten-typen/" + id).wert, (json{{"ok", true}}));
    EXPECT_EQ(rufen("DELETE", "/api/v1/agenten-typen/" + id).status, 404);
}

TEST(WorkflowTypEingabe, NullBleibtVomFehlendenGetrennt) {
    const auto leer = workflows::typ_eingabe_lesen(json::object());
    EXPECT_FALSE(leer.projekt_id);
    EXPECT_FALSE(leer.name);
    const auto null =
        workflows::typ_eingabe_lesen(json{{"projekt_id", nullptr}, {"name", nullptr}, {"budget", nullptr}});
    ASSERT_TRUE(null.projekt_id);
    EXPECT_TRUE(null.projekt_id->is_null());
    ASSERT_TRUE(null.budget);
    EXPECT_FALSE(null.name);
    EXPECT_FALSE(null.werkzeuge);
}

} // namespace
