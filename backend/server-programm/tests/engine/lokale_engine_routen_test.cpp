// The local engine's routes on the real server: the desktop app (a WebSocket client of the bridge
// with its pairing token) gets the download command, fetches the description and the files with
// that token, reports its state, and the state routes, the models page and the chats' catalogue
// follow the report.
#include "db/db.hpp"
#include "lib/lib.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

#include <fstream>

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class LokaleEngineRouten : public test::ServerTest {
  protected:
    test::TempOrdner modelle;
    std::string token, token_b, app_token, app_token_b;
    std::string inhalt;

    void SetUp() override {
        {
            SQLite::Database db = db::oeffnen(db_pfad);
            test::konto_anlegen(db, {.id = "a", .rolle = "staff", .hauptnutzer = true});
            test::konto_anlegen(db, {.id = "b"});
            token = test::sitzung_anlegen(db, {.konto = "a", .id = "s"});
            token_b = test::sitzung_anlegen(db, {.konto = "b", .id = "sb"});
            app_token = test::programm_token_anlegen(db, {.konto = "a"});
            app_token_b = test::programm_token_anlegen(db, {.konto = "b"});
            db.exec("DELETE FROM lokale_modelle; DELETE FROM modell_fassungen");
            db.exec("INSERT INTO lokale_modelle(id, anzeige, reihenfolge, standard, frei, dateien, optionen, "
                    "ppl, tg) "
                    "VALUES ('klein-q4', 'Klein Q4', 0, 1, 1, '[\"klein.gguf\",\"klein.idmap.json\"]', '[]', "
                    "6.5, 40),"
                    "('zu', 'Zu', 1, 0, 0, '[\"zu.gguf\"]', '[]', NULL, NULL),"
                    "('ohne-summe', 'Ohne Summe', 2, 0, 1, '[\"ohne.gguf\"]', '[]', NULL, NULL),"
                    "('ordner', 'Ordner', 3, 0, 1, '[\"ordner.gguf\"]', '[]', NULL, NULL),"
                    "('rohr', 'Rohr', 4, 0, 1, '[\"rohr.gguf\"]', '[]', NULL, NULL)");
            db.exec("INSERT INTO modell_fassungen(modell, modell_name, fassung, reihenfolge, lokal_id, ppl, "
                    "tok_s, "
                    "vram_gb, mess_hinweis, anzeige) VALUES "
                    "('klein', 'Klein', 'Q4', 0, 'klein-q4', NULL, 41.5, 9.5, 'eine Karte', 'Klein Q4'),"
                    "('klein', 'Klein', 'Q8', 1, NULL, 6.4, 20, NULL, NULL, NULL)");
        }
        // 1000 bytes with every offset telling apart.
        for (int i = 0; i < 1000; ++i)
            inhalt.push_back(static_cast<char>('a' + i % 26));
        legen("klein.gguf", inhalt);
        legen("klein.idmap.json", "{}");
        legen("zu.gguf", "zu");
        test::datei_schreiben(modelle.pfad() / "ohne.gguf", "x");
        std::filesystem::create_directories(modelle.pfad() / "ordner.gguf");
        ASSERT_EQ(::mkfifo((modelle.pfad() / "rohr.gguf").c_str(), 0600), 0);
        test::datei_schreiben(modelle.pfad() / "rohr.gguf.sha256", std::string(64, 'c'));
        starten({{"ZELTA_LOKAL_MODELL_ORDNER", modelle.pfad().string()}});
    }
    void TearDown() override {
        if (HasFailure() && server)
            std::cerr << "SERVER:" << server->fehlerausgabe() << server->ausgabe() << "\n";
    }
    // A model file with its checksum side file in the usual tool form (checksum, blanks, name).
    void legen(const std::string& name, const std::string& daten) {
        test::datei_schreiben(modelle.pfad() / name, daten);
        test::datei_schreiben(modelle.pfad() / (name + ".sha256"),
                              lib::sha256_hex(daten) + "  " + name + "\n");
    }
    test::HttpAntwort los(const std::string& methode, const std::string& ziel, const std::string& mit,
                          test::Aufruf a = {}) {
        a.token = mit;
        return test::anfrage(port, methode, ziel, a);
    }
    json json_von(const test::HttpAntwort& a) { return json::parse(a.koerper, nullptr, false); }
    // The desktop app of the account with that session and pairing token.
    std::unique_ptr<test::AppVerbindung> app(const std::string& sitzung, const std::string& paar) {
        auto v = std::make_unique<test::AppVerbindung>(port, paar);
        v->senden({{"typ", "hallo"}, {"geraet_id", "pc1"}, {"pc", "Buero PC"}, {"faehigkeiten", {"engine"}}});
        EXPECT_TRUE(test::warten_bis([&] {
            return json_von(los("GET", "/api/v1/bedienen/geraet/status", sitzung))["verbunden"] == true;
        }));
        return v;
    }
    void recht_geben(const std::string& konto) {
        sql("INSERT INTO konto_rechte(konto_id, recht, ziel, erteilt_von, erteilt_at) VALUES ('" + konto +
            "', 'engine.lokal', '', 'a', 't')");
    }
};

TEST_F(LokaleEngineRouten, DownloadVomBefehlBisBereit) {
    // A member with the right (the owner's picker lists the engine itself, not the local entries).
    recht_geben("b");
    auto pc = app(token_b, app_token_b);
    const auto start = std::chrono::steady_clock::now();
    auto befehl = los("POST", "/api/v1/modelle/klein-q4/herunterladen", token_b);
    EXPECT_EQ(befehl.status, 200) << befehl.koerper;
    EXPECT_EQ(json_von(befehl), (json{{"ok", true}}));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    auto auftrag = pc->warten_auf("lokale_engine.herunterladen", 5s);
    ASSERT_TRUE(auftrag);
    EXPECT_EQ(*auftrag, (json{{"typ", "lokale_engine.herunterladen"}, {"modell", "klein-q4"}}));

    // The app reads the offer and the files with its bridge token and checks them.
    auto beschreibung = los("GET", "/api/v1/lokale-engine", app_token_b);
    ASSERT_EQ(beschreibung.status, 200) << beschreibung.koerper;
    const json b = json_von(beschreibung);
    EXPECT_EQ(b["modell_id"], "klein-q4");
    EXPECT_EQ(b["anzeige"], "Klein Q4");
    EXPECT_EQ(b["erlaubt"], true);
    // Neither the unreleased row nor those whose files or checksums are missing are offered.
    ASSERT_EQ(b["modelle"].size(), 1u) << b.dump();
    EXPECT_EQ(b["modelle"][0]["optionen"], json::array());
    EXPECT_EQ(b["modelle"][0]["ppl"], 6.5);
    EXPECT_EQ(b["modelle"][0]["pp"], nullptr);
    ASSERT_EQ(b["dateien"].size(), 2u);
    for (const auto& d : b["dateien"]) {
        auto datei = los("GET", "/api/v1/lokale-engine/datei/" + d["name"].get<std::string>(), app_token_b);
        ASSERT_EQ(datei.status, 200) << d;
        EXPECT_EQ(datei.koerper.size(), d["bytes"].get<uint64_t>());
        EXPECT_EQ(lib::sha256_hex(datei.koerper), d["sha256"]);
        EXPECT_EQ(datei.kopf["cache-control"], "private, no-store");
        EXPECT_EQ(datei.kopf["accept-ranges"], "bytes");
    }
    // The bridge token reads nothing else of the API.
    EXPECT_EQ(los("GET", "/api/v1/lokale-engine/stand", app_token_b).status, 403);

    auto stand = los("GET", "/api/v1/modelle/klein-q4/stand", token_b);
    EXPECT_EQ(json_von(stand), (json{{"fortschritt", nullptr},
                                     {"gemeldet", false},
                                     {"grund", nullptr},
                                     {"id", "klein-q4"},
                                     {"zustand", "herunterladbar"}}));
    auto eintrag = [&] {
        auto liste = json_von(los("GET", "/api/v1/modelle", token_b));
        for (const auto& e : liste.is_array() ? liste : liste.value("anbieter", json::array()))
            if (e.value("lokal_modell", "") == "klein-q4")
                return e;
        return json();
    };

    pc->senden({{"typ", "lokale_engine.stand"},
                {"zustand", "laedt"},
                {"fortschritt", 42.5},
                {"modelle", {{"klein-q4", {{"zustand", "laedt"}, {"fortschritt", 42.5}}}}}});
    ASSERT_TRUE(test::warten_bis([&] {
        return json_von(los("GET", "/api/v1/modelle/klein-q4/stand", token_b))["zustand"] == "laedt";
    }));
    EXPECT_EQ(json_von(los("GET", "/api/v1/modelle/klein-q4/stand", token_b))["fortschritt"], 42.5);
    EXPECT_EQ(eintrag()["verfuegbar"], false);

    pc->senden({{"typ", "lokale_engine.stand"},
                {"zustand", "bereit"},
                {"karte", "Karte 0"},
                {"modelle", {{"klein-q4", {{"zustand", "bereit"}}}}}});
    ASSERT_TRUE(test::warten_bis([&] {
        return json_von(los("GET", "/api/v1/modelle/klein-q4/stand", token_b))["zustand"] == "bereit";
    }));
    EXPECT_EQ(json_von(los("GET", "/api/v1/lokale-engine/stand", token_b)),
              (json{{"stand",
                     {{"fortschritt", nullptr},
                      {"grund", nullptr},
                      {"karte", "Karte 0"},
                      {"modelle",
                       {{"klein-q4", {{"fortschritt", nullptr}, {"grund", nullptr}, {"zustand", "bereit"}}}}},
                      {"zustand", "bereit"}}}}));
    const json e = eintrag();
    EXPECT_EQ(e["verfuegbar"], true) << e.dump();
    EXPECT_EQ(e["zugang"], "lokal_bereit");

    // The models page shows the version's files, measurements and the PC's state.
    auto katalog = json_von(los("GET", "/api/v1/modelle/katalog", token_b));
    EXPECT_EQ(katalog["app"], true);
    ASSERT_EQ(katalog["modelle"].size(), 1u) << katalog.dump();
    const auto& fassungen = katalog["modelle"][0]["fassungen"];
    ASSERT_EQ(fassungen.size(), 2u);
    EXPECT_EQ(fassungen[0]["zustand"], "bereit");
    EXPECT_EQ(fassungen[0]["bytes"], 1002);
    EXPECT_EQ(fassungen[0]["messung"],
              (json{{"gleiche_antworten", nullptr}, {"ppl", 6.5}, {"tok_s", 41.5}, {"vram_gb", 9.5}}));
    EXPECT_EQ(fassungen[1]["zustand"], "keine_quelle");
    EXPECT_EQ(fassungen[1]["anzeige"], "Q8");

    auto ab = los("POST", "/api/v1/modelle/klein-q4/abbrechen", token_b);
    EXPECT_EQ(ab.status, 200);
    auto abbruch = pc->warten_auf("lokale_engine.abbrechen", 5s);
    ASSERT_TRUE(abbruch);
    EXPECT_EQ(*abbruch, (json{{"typ", "lokale_engine.abbrechen"}, {"modell", "klein-q4"}}));
}

TEST_F(LokaleEngineRouten, DateirouteBereicheUndVerweigerungen) {
    struct Fall {
        std::string ziel;
        std::string range; // empty: none
        int status;
        std::string content_range; // empty: none expected
        std::string koerper;       // checked when the status is 206 or 416
    };
    const std::string p = "/api/v1/lokale-engine/datei/";
    const std::vector<Fall> faelle{
        {p + "klein.gguf", "bytes=10-", 206, "bytes 10-999/1000", inhalt.substr(10)},
        {p + "klein.gguf", "bytes=100-199", 206, "bytes 100-199/1000", inhalt.substr(100, 100)},
        {p + "klein.gguf", "bytes=990-5000", 206, "bytes 990-999/1000", inhalt.substr(990)},
        {p + "klein.gguf", "bytes=-5", 206, "bytes 995-999/1000", inhalt.substr(995)},
        {p + "klein.gguf", "bytes=5-2", 416, "bytes */1000", ""},
        {p + "klein.gguf", "bytes=2000-", 416, "bytes */1000", ""},
        {p + "klein.gguf", "bytes=0-1,5-6", 416, "", "Cannot serve multipart range requests"},
        // An unlisted name, a way out of the folder, a side file, an unreleased model's file, a
        // listed name that is a folder, a released model's file the folder lacks.
        {p + "fremd.gguf", "", 404, "", ""},
        {p + "..%2Fx", "", 404, "", ""},
        {p + "..%2F..%2Fetc%2Fpasswd", "", 404, "", ""},
        {p + "klein.gguf.sha256", "", 404, "", ""},
        {p + "zu.gguf", "", 404, "", ""},
        {p + "ordner.gguf", "", 404, "", ""},
        {p + "rohr.gguf", "", 404, "", ""},
    };
    for (const auto& f : faelle) {
        test::Aufruf a;
        if (!f.range.empty())
            a.kopf.emplace_back("Range", f.range);
        auto antwort = los("GET", f.ziel, token, a);
        const std::string name = f.ziel + " " + f.range;
        EXPECT_EQ(antwort.status, f.status) << name << " " << antwort.koerper;
        if (f.status == 404) {
            EXPECT_EQ(json_von(antwort), (json{{"fehler", "nicht_gefunden"}, {"meldung", "Nicht gefunden."}}))
                << name;
        }
        if (!f.content_range.empty()) {
            EXPECT_EQ(antwort.kopf["content-range"], f.content_range) << name;
        }
        if (f.status == 206 || f.status == 416) {
            EXPECT_EQ(antwort.koerper, f.koerper) << name;
            EXPECT_EQ(antwort.kopf["content-length"], std::to_string(f.koerper.size())) << name;
            EXPECT_EQ(antwort.kopf["cache-control"], "private, no-store") << name;
        }
    }
    // The right is tested before the name.
    for (const auto& name : {"klein.gguf", "fremd.gguf"}) {
        auto ohne = los("GET", p + name, token_b);
        EXPECT_EQ(ohne.status, 403);
        EXPECT_EQ(json_von(ohne)["fehler"], "lokal_nicht_frei");
    }
    // A granted account reads the file; a HEAD gets the length and no body.
    recht_geben("b");
    EXPECT_EQ(los("GET", p + "klein.gguf", token_b).koerper, inhalt);
    auto kopf = los("HEAD", p + "klein.gguf", token);
    EXPECT_EQ(kopf.status, 200);
    EXPECT_EQ(kopf.kopf["content-length"], "1000");
    EXPECT_TRUE(kopf.koerper.empty());
    // A file removed from the listing is gone from the route at the next request.
    sql("UPDATE lokale_modelle SET frei=0 WHERE id='klein-q4'");
    EXPECT_EQ(los("GET", p + "klein.gguf", token).status, 404);
}

TEST_F(LokaleEngineRouten, BefehleOhneAppRechtOderDateien) {
    struct Fall {
        std::string methode, ziel, koerper, typ;
        std::string mit; // "a" or "b"
        int status;
        std::string fehler; // empty: {"ok": true} or another success
    };
    const std::vector<Fall> faelle{
        {"POST", "/api/v1/modelle/klein-q4/herunterladen", "", "", "a", 409, "lokal_keine_app"},
        {"POST", "/api/v1/lokale-engine/herunterladen", "", "", "a", 409, "lokal_keine_app"},
        {"POST", "/api/v1/modelle/klein-q4/abbrechen", "", "", "a", 409, "lokal_keine_app"},
        {"POST", "/api/v1/lokale-engine/abbrechen", "", "", "a", 200, ""},
        {"POST", "/api/v1/modelle/ohne-summe/herunterladen", "", "", "a", 503, "lokal_modell_fehlt"},
        {"POST", "/api/v1/modelle/zu/herunterladen", "", "", "a", 400, "lokal_modell_unbekannt"},
        {"POST", "/api/v1/modelle/zu/abbrechen", "", "", "a", 400, "lokal_modell_unbekannt"},
        {"GET", "/api/v1/modelle/zu/stand", "", "", "a", 404, "nicht_gefunden"},
        {"POST", "/api/v1/lokale-engine/herunterladen", R"({"modell":"zu"})", "application/json", "a", 400,
         "lokal_modell_unbekannt"},
        {"POST", "/api/v1/lokale-engine/herunterladen", R"({"modell":"x"})", "text/plain", "a", 415, ""},
        {"POST", "/api/v1/lokale-engine/herunterladen", R"({"modell":5})", "application/json", "a", 422, ""},
        {"POST", "/api/v1/lokale-engine/herunterladen", "{", "application/json", "a", 400, ""},
        {"GET", "/api/v1/lokale-engine/stand", "", "", "a", 200, ""},
        // Without the right: everything but the general cancel.
        {"GET", "/api/v1/lokale-engine", "", "", "b", 403, "lokal_nicht_frei"},
        {"POST", "/api/v1/lokale-engine/herunterladen", "", "", "b", 403, "lokal_nicht_frei"},
        {"GET", "/api/v1/lokale-engine/stand", "", "", "b", 403, "lokal_nicht_frei"},
        {"GET", "/api/v1/modelle/katalog", "", "", "b", 403, "lokal_nicht_frei"},
        {"POST", "/api/v1/modelle/klein-q4/herunterladen", "", "", "b", 403, "lokal_nicht_frei"},
        {"POST", "/api/v1/modelle/klein-q4/abbrechen", "", "", "b", 403, "lokal_nicht_frei"},
        {"GET", "/api/v1/modelle/klein-q4/stand", "", "", "b", 403, "lokal_nicht_frei"},
        {"POST", "/api/v1/lokale-engine/abbrechen", "", "", "b", 200, ""},
    };
    for (const auto& f : faelle) {
        test::Aufruf a;
        a.koerper = f.koerper;
        a.typ = f.typ;
        auto antwort = los(f.methode, f.ziel, f.mit == "a" ? token : token_b, a);
        const std::string name = f.mit + " " + f.methode + " " + f.ziel + " " + f.koerper;
        EXPECT_EQ(antwort.status, f.status) << name << " " << antwort.koerper;
        if (!f.fehler.empty()) {
            EXPECT_EQ(json_von(antwort)["fehler"], f.fehler) << name;
        }
    }
    EXPECT_EQ(json_von(los("GET", "/api/v1/lokale-engine/stand", token)), (json{{"stand", nullptr}}));
    EXPECT_EQ(los("GET", "/api/v1/lokale-engine", "").status, 401);

    // With the app: the general routes send with and without a model; the per-model route for a
    // model whose checksum is missing refuses, the general one names it all the same.
    auto pc = app(token, app_token);
    for (const auto& [koerper, typ, erwartet] : std::vector<std::tuple<std::string, std::string, json>>{
             {"", "", json{{"typ", "lokale_engine.herunterladen"}}},
             {"{}", "application/json", json{{"typ", "lokale_engine.herunterladen"}}},
             {R"({"modell":null})", "application/json", json{{"typ", "lokale_engine.herunterladen"}}},
             {R"({"modell":"ohne-summe"})", "application/json",
              json{{"typ", "lokale_engine.herunterladen"}, {"modell", "ohne-summe"}}},
         }) {
        test::Aufruf a;
        a.koerper = koerper;
        a.typ = typ;
        auto antwort = los("POST", "/api/v1/lokale-engine/herunterladen", token, a);
        EXPECT_EQ(antwort.status, 200) << koerper << antwort.koerper;
        auto n = pc->warten_auf("lokale_engine.herunterladen", 5s);
        ASSERT_TRUE(n) << koerper;
        EXPECT_EQ(*n, erwartet) << koerper;
    }
    EXPECT_EQ(los("POST", "/api/v1/lokale-engine/abbrechen", token).status, 200);
    auto n = pc->warten_auf("lokale_engine.abbrechen", 5s);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, (json{{"typ", "lokale_engine.abbrechen"}}));
}

TEST_F(LokaleEngineRouten, ChatAuswahlOhneRechtMitApp) {
    auto lokale = [&] {
        std::vector<json> aus;
        for (const auto& e :
             json_von(los("GET", "/api/v1/modelle", token_b)).value("anbieter", json::array()))
            if (e.value("lokal", false))
                aus.push_back(e);
        return aus;
    };
    // Neither the right nor an app: no local entries; an app without the right: the released
    // models, each shown as not released for the account, whatever the app reports.
    EXPECT_TRUE(lokale().empty());
    auto pc = app(token_b, app_token_b);
    pc->senden({{"typ", "lokale_engine.stand"}, {"modelle", {{"klein-q4", {{"zustand", "bereit"}}}}}});
    const auto mit_app = lokale();
    ASSERT_FALSE(mit_app.empty());
    for (const auto& e : mit_app) {
        EXPECT_EQ(e["zugang"], "lokal_nicht_frei") << e.dump();
        EXPECT_EQ(e["verfuegbar"], false) << e.dump();
    }
}

} // namespace
