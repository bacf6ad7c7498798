// Fault reports: the rule questions and the reading of the model's answer, and the five routes on
// the real server over loopback, the follow-up question asked of the fake provider included.
#include <chrono>
#include <regex>

#include <gtest/gtest.h>

#include "fake_anbieter.hpp"
#include "lib/lib.hpp"
#include "push/push.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

const std::string WO = "Wo genau ist es passiert (Seite, Knopf oder Fenster)?";
const std::string WAS = "Was hast du gemacht, was hast du erwartet und was ist stattdessen passiert?";
const std::string WIE = "Wie kann man es nachstellen (welche Schritte davor)?";
const std::string LANG_OHNE_SCHRITT = "Die Tabelle zeigt falsche Summen in der letzten Zeile an";

const std::string PNG = std::string("\x89PNG\r\n\x1a\n", 8) + "\0\0\0\rIHDR-rest";
const std::string JPEG = std::string("\xff\xd8\xff\xe0", 4) + "JFIF-rest";

std::string wiederholt(const std::string& text, int n) {
    std::string aus;
    for (int i = 0; i < n; ++i)
        aus += text;
    return aus;
}

std::string daten_url(const std::string& art, const std::string& bytes) {
    return "data:" + art + ";base64," + basis::base64(bytes);
}

TEST(Meldungen, RegelFragen) {
    struct Fall {
        std::string objekt, text;
        bool bild;
        std::optional<std::string> fragen;
    };
    const std::vector<Fall> faelle = {
        {"", "geht nicht", false, WO + "\n" + WAS},
        {"", "geht nicht", true, WAS},
        {"  ", "geht nicht", false, WO + "\n" + WAS},
        {"Knopf", "geht nicht", false, WAS},
        {"", LANG_OHNE_SCHRITT, false, WO + "\n" + WIE},
        {"Knopf", LANG_OHNE_SCHRITT, false, WIE},
        {"Knopf", "Beim Klick auf Senden passiert gar nichts", false, std::nullopt},
        {"", "Nach SPEICHERN bleibt die Seite leer und weiß", true, std::nullopt},
        {"Knopf", "Dann kommt eine Meldung mit falschen Summen", false,
         WIE}, // " dann " needs the blank before
        {"Knopf", "Es kam eine leere Meldung beim\tStart des Programms", false,
         WIE}, // "beim " needs the blank
        {"Knopf", "Es kam eine Meldung, dann war die Seite ganz leer", false, std::nullopt},
        // Counted in characters: 24 umlauts are short, 25 are not.
        {"Knopf", wiederholt("ä", 24), false, WAS},
        {"Knopf", wiederholt("Ä", 25), false, WIE},
    };
    for (const auto& f : faelle)
        EXPECT_EQ(meldungen::regel_fragen(f.objekt, f.text, f.bild), f.fragen) << f.objekt << "|" << f.text;
}

TEST(Meldungen, ModellAntwortLesen) {
    using R = meldungen::Rueckfrage;
    const std::string lang(800, 'q');
    const std::vector<std::pair<std::string, std::optional<R>>> faelle = {
        {R"(Klar: {"rueckfrage": "Welche Seite?"} fertig)", R{"Welche Seite?", "modell"}},
        {R"({"rueckfrage": null})", R{std::nullopt, "modell"}},
        {R"({"rueckfrage": "   "})", R{std::nullopt, "modell"}},
        {R"({"rueckfrage": "  Wo?  "})", R{"Wo?", "modell"}},
        {R"({"rueckfrage": ")" + lang + R"("})", R{std::string(600, 'q'), "modell"}},
        {R"({"rueckfrage": 3})", std::nullopt},
        {R"({"frage": "x"})", std::nullopt},
        {R"({"rueckfrage": "a"} {"rueckfrage": "b"})", std::nullopt},
        {R"(} davor {"rueckfrage": "a")", std::nullopt},
        {"} und {", std::nullopt},
        {"keine Klammer", std::nullopt},
        {R"(["rueckfrage"])", std::nullopt},
    };
    for (const auto& [text, erwartet] : faelle)
        EXPECT_EQ(meldungen::modell_antwort_lesen(text), erwartet) << text;
}

TEST(Meldungen, PruefTokensUndText) {
    const std::vector<std::pair<std::optional<std::string>, uint32_t>> faelle = {
        {std::nullopt, 300}, {"0", 300},     {"abc", 300},   {" 5", 300},         {"-5", 300}, {"+5", 5},
        {"5000", 2000},      {"1999", 1999}, {"2000", 2000}, {"4294967296", 300}, {"", 300},
    };
    for (const auto& [wert, tokens] : faelle)
        EXPECT_EQ(meldungen::pruef_tokens(wert), tokens) << wert.value_or("<keiner>");

    EXPECT_EQ(meldungen::pruef_system().size(), 313u);
    EXPECT_TRUE(
        meldungen::pruef_system().ends_with(R"(JSON: {"rueckfrage": null} oder {"rueckfrage": "…"})"));
    EXPECT_EQ(meldungen::pruef_nachricht("", "", false), "Objekt: (keins)\nBildschirmfoto: nein\nText:\n");
    const auto n = meldungen::pruef_nachricht("Knopf", "Zeile 1\n" + wiederholt("ü", 2100), true);
    EXPECT_TRUE(n.starts_with("Objekt: Knopf\nBildschirmfoto: ja\nText:\nZeile 1\nüü")) << n.substr(0, 80);
    EXPECT_EQ(lib::zeichen_zaehlen(n),
              std::string("Objekt: Knopf\nBildschirmfoto: ja\nText:\n").size() + 2000);
}

class MeldungenServer : public test::ServerTest {
  protected:
    test::FakeAnbieter fake;
    std::string haupt, mitglied, andere;

    void SetUp() override {
        {
            SQLite::Database db = db::oeffnen(db_pfad);
            test::konto_anlegen(
                db, {.id = "h", .anzeigename = "Chefin", .hauptnutzer = true, .zeit = "2026-01-01"});
            test::konto_anlegen(db, {.id = "m", .anzeigename = "Max"});
            test::konto_anlegen(db, {.id = "o", .anzeigename = "Olga"});
            haupt = test::sitzung_anlegen(db, {.konto = "h"});
            mitglied = test::sitzung_anlegen(db, {.konto = "m"});
            andere = test::sitzung_anlegen(db, {.konto = "o"});
            db::einstellung_setzen(db, "meldungen.pruef_modell", "aus");
            db::einstellung_setzen(db, "modell.basis.lokal", fake.basis() + "/v1/");
        }
        grund_umgebung = {
            {"ZELTA_ART", "lokal"}, {"ZELTA_CLOUD", "aus"}, {"ZELTA_ARBEIT", ordner / "arbeit"}};
        starten();
    }
    void TearDown() override { server.reset(); }

    test::HttpAntwort rufen(const std::string& methode, const std::string& ziel, const std::string& token,
                            const json& koerper = nullptr) {
        return test::anfrage(port, methode, ziel,
                             {.token = token, .koerper = koerper.is_null() ? std::string() : koerper.dump()});
    }
    json melden(const std::string& token, const json& koerper) {
        auto a = rufen("POST", "/api/v1/meldungen", token, koerper);
        EXPECT_EQ(a.status, 201) << a.koerper;
        return json::parse(a.koerper, nullptr, false);
    }
};

// The report events ("art" "meldung" with an "id") the stream carries within the wait.
std::vector<json> meldungs_ereignisse(test::StromLeser& strom, size_t anzahl,
                                      std::chrono::milliseconds warten) {
    std::vector<json> aus;
    test::warten_bis(
        [&] {
            if (auto rahmen = strom.naechster_rahmen(100ms)) {
                const auto pos = rahmen->find("data: ");
                if (pos != std::string::npos) {
                    json e = json::parse(rahmen->substr(pos + 6), nullptr, false);
                    if (e.is_object() && e.value("art", "") == "meldung" && e.contains("id"))
                        aus.push_back(std::move(e));
                }
            }
            return aus.size() >= anzahl;
        },
        warten);
    return aus;
}

TEST_F(MeldungenServer, MeldenMitRegelnUndEreignissen) {
    test::StromLeser chefin(port, "/api/v1/ereignisse", {.token = haupt});
    test::StromLeser max(port, "/api/v1/ereignisse", {.token = mitglied});
    ASSERT_EQ(chefin.status(), 200);
    ASSERT_EQ(max.status(), 200);

    const json a = melden(mitglied, {{"text", "geht nicht"}, {"seite", " chat "}, {"geraet", "Firefox"}});
    ASSERT_TRUE(a.is_object());
    const std::string id = a["id"];
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{16}"))) << id;
    EXPECT_TRUE(std::regex_match(a["erstellt_at"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));
    EXPECT_EQ(a["bild"], false);
    EXPECT_EQ(a["rueckfrage"], WO + "\n" + WAS);
    EXPECT_TRUE(a["rueckfrage"].get<std::string>().starts_with(WO));
    EXPECT_EQ(a["rueckfrage_quelle"], "regeln");
    EXPECT_EQ(
        wert("SELECT konto_id || '|' || seite || '|' || geraet || '|' || zustand || '|' || rueckfrage FROM "
             "meldungen WHERE id = '" +
             id + "'"),
        "m|chat|Firefox|offen|" + WO + "\n" + WAS);
    EXPECT_EQ(wert("SELECT antwort IS NULL AND bild IS NULL FROM meldungen"), "1");

    const json erwartet = {{"art", "meldung"}, {"id", id}, {"objekt", ""}, {"von", "Max"}};
    EXPECT_EQ(meldungs_ereignisse(chefin, 1, 10s), std::vector<json>{erwartet});
    EXPECT_EQ(meldungs_ereignisse(max, 1, 10s), std::vector<json>{erwartet});

    // An owner who files a report hears of it twice.
    const json b = melden(haupt, {{"objekt", "  Knopf „Senden“  "}, {"geraet", "auto-Probe"}});
    EXPECT_EQ(b["rueckfrage"], nullptr);
    EXPECT_EQ(b["rueckfrage_quelle"], "auto");
    const json eigen = {{"art", "meldung"}, {"id", b["id"]}, {"objekt", "Knopf „Senden“"}, {"von", "Chefin"}};
    EXPECT_EQ(meldungs_ereignisse(chefin, 2, 10s), (std::vector<json>{eigen, eigen}));

    EXPECT_EQ(melden(mitglied, {{"objekt", "Fehler beim Laden"}})["rueckfrage_quelle"], "auto");
    EXPECT_EQ(melden(mitglied, {{"objekt", " Fehler beim Laden"}})["rueckfrage_quelle"], "regeln");

    // Cut by characters: umlauts count once.
    const json c = melden(mitglied, {{"text", wiederholt("ö", 5000)}, {"objekt", std::string(300, 'o')}});
    EXPECT_EQ(zahl("SELECT length(text) FROM meldungen WHERE id = '" + c["id"].get<std::string>() + "'"),
              4000);
    EXPECT_EQ(zahl("SELECT length(objekt) FROM meldungen WHERE id = '" + c["id"].get<std::string>() + "'"),
              200);

    const int64_t vorher = zahl("SELECT count(*) FROM meldungen");
    struct Abgelehnt {
        std::string koerper;
        int status;
        std::string fehler;
    };
    const std::vector<Abgelehnt> abgelehnt = {
        {"{}", 400, "meldung_leer"},
        {R"({"objekt":" \t ","text":""})", 400, "meldung_leer"},
        {R"({"bild":")" + daten_url("image/png", PNG) + R"("})", 400, "meldung_leer"},
        {R"({"text":"x","bild":"data:image/png;base64,@@@@"})", 400, "meldung_bild"},
        {R"({"text":"x","bild":"data:image/png;base64,iVBORx=="})", 400, "meldung_bild"},
        {R"({"text":null})", 422, ""},
        {R"({"text":"x","seite":5})", 422, ""},
        {R"(["x"])", 422, ""},
        {R"({"text":)", 400, ""},
    };
    for (const auto& f : abgelehnt) {
        auto r = test::anfrage(port, "POST", "/api/v1/meldungen", {.token = mitglied, .koerper = f.koerper});
        EXPECT_EQ(r.status, f.status) << f.koerper << " → " << r.koerper;
        if (!f.fehler.empty()) {
            EXPECT_EQ(json::parse(r.koerper, nullptr, false).value("fehler", ""), f.fehler) << f.koerper;
        }
    }
    EXPECT_EQ(
        json::parse(rufen("POST", "/api/v1/meldungen", mitglied, json::object()).koerper),
        json::parse(R"({"fehler":"meldung_leer","meldung":"Bitte ein Objekt wählen oder kurz beschreiben, )"
                    R"(was nicht stimmt."})"));
    EXPECT_EQ(test::anfrage(port, "POST", "/api/v1/meldungen",
                            {.token = mitglied, .koerper = R"({"text":"x"})", .typ = "text/plain"})
                  .status,
              415);
    EXPECT_EQ(rufen("POST", "/api/v1/meldungen", "", {{"text", "x"}}).status, 401);
    EXPECT_EQ(zahl("SELECT count(*) FROM meldungen"), vorher);
}

TEST_F(MeldungenServer, Bildschirmfoto) {
    struct Fall {
        std::string bild;
        bool gespeichert;
        std::string typ; // content type of the image route
    };
    const std::vector<Fall> faelle = {
        {daten_url("image/png", PNG), true, "image/png"},
        {daten_url("image/jpeg", JPEG), true, "image/jpeg"},
        {daten_url("image/png", PNG) + "\n", true, "image/png"},
        {daten_url("image/png", JPEG), true, "image/jpeg"},
        {daten_url("image/png", "Das ist nur Text.\n"), false, ""},
        {daten_url("image/jpeg", "<html><script>alert(1)</script>"), false, ""},
        {daten_url("image/gif", PNG), false, ""},
        {daten_url("IMAGE/PNG", PNG), false, ""},
        {daten_url("image/png;charset=utf-8", PNG), false, ""},
        {"https://example.invalid/bild.png", false, ""},
    };
    for (const auto& f : faelle) {
        const json a = melden(mitglied, {{"text", "Bild"}, {"bild", f.bild}});
        const std::string id = a["id"];
        EXPECT_EQ(a["bild"], f.gespeichert) << f.bild;
        EXPECT_EQ(wert("SELECT bild IS NOT NULL FROM meldungen WHERE id = '" + id + "'"),
                  f.gespeichert ? "1" : "0");
        auto eigen = rufen("GET", "/api/v1/meldungen/" + id + "/bild", mitglied);
        auto chefin = rufen("GET", "/api/v1/meldungen/" + id + "/bild", haupt);
        auto fremd = rufen("GET", "/api/v1/meldungen/" + id + "/bild", andere);
        EXPECT_EQ(fremd.status, 404) << f.bild;
        if (!f.gespeichert) {
            EXPECT_EQ(eigen.status, 404) << f.bild;
            EXPECT_EQ(chefin.status, 404) << f.bild;
            continue;
        }
        for (const auto* antwort : {&eigen, &chefin}) {
            ASSERT_EQ(antwort->status, 200) << f.bild;
            EXPECT_EQ(antwort->koerper, f.typ == "image/png" ? PNG : JPEG);
            EXPECT_EQ(antwort->kopf.at("content-type"), f.typ);
            EXPECT_EQ(antwort->kopf.at("x-content-type-options"), "nosniff");
            EXPECT_EQ(antwort->kopf.at("cache-control"), "private, max-age=86400");
        }
    }
    EXPECT_EQ(rufen("GET", "/api/v1/meldungen/0000000000000000/bild", haupt).status, 404);
}

TEST_F(MeldungenServer, ListeZustandUndAntwort) {
    const std::string von_max = melden(mitglied, {{"text", "geht nicht"}, {"objekt", "Liste"}})["id"];
    const std::string von_olga = melden(andere, {{"text", "auch nicht"}})["id"];
    const std::string automatisch = melden(mitglied, {{"text", "x"}, {"geraet", "auto"}})["id"];
    sql("UPDATE meldungen SET erstellt_at = '2026-01-0' || (CASE id WHEN '" + von_max + "' THEN 1 WHEN '" +
        von_olga + "' THEN 2 ELSE 3 END) || 'T00:00:00.000Z'");

    auto max_liste = json::parse(rufen("GET", "/api/v1/meldungen", mitglied).koerper);
    EXPECT_EQ(max_liste["alle"], false);
    ASSERT_EQ(max_liste["meldungen"].size(), 2u);
    EXPECT_EQ(max_liste["meldungen"][0]["id"], automatisch);
    EXPECT_EQ(max_liste["meldungen"][1], json({{"id", von_max},
                                               {"objekt", "Liste"},
                                               {"text", "geht nicht"},
                                               {"seite", ""},
                                               {"geraet", ""},
                                               {"bild", false},
                                               {"zustand", "offen"},
                                               {"erstellt_at", "2026-01-01T00:00:00.000Z"},
                                               {"von", "Max"},
                                               {"eigene", true},
                                               {"rueckfrage", WAS},
                                               {"antwort", nullptr}}));
    auto chefin_liste = json::parse(rufen("GET", "/api/v1/meldungen", haupt).koerper);
    EXPECT_EQ(chefin_liste["alle"], true);
    ASSERT_EQ(chefin_liste["meldungen"].size(), 3u);
    std::vector<std::string> reihe;
    for (const auto& m : chefin_liste["meldungen"]) {
        reihe.push_back(m["id"]);
        EXPECT_EQ(m["eigene"], false);
    }
    EXPECT_EQ(reihe, (std::vector<std::string>{automatisch, von_olga, von_max}));

    // Closing is for main users; the right is checked before the state.
    struct Setzen {
        std::string token, id, zustand;
        int status;
        std::string fehler;
    };
    const std::vector<Setzen> setzen = {
        {mitglied, von_max, "erledigt", 403, "verboten"},
        {mitglied, von_max, "quatsch", 403, "verboten"},
        {haupt, von_max, "Erledigt", 400, "meldung_zustand"},
        {haupt, "0000000000000000", "offen", 404, "nicht_gefunden"},
        {haupt, von_max, "erledigt", 200, ""},
    };
    for (const auto& f : setzen) {
        auto r = rufen("PATCH", "/api/v1/meldungen/" + f.id, f.token, {{"zustand", f.zustand}});
        EXPECT_EQ(r.status, f.status) << f.zustand << " " << r.koerper;
        if (!f.fehler.empty()) {
            EXPECT_EQ(json::parse(r.koerper)["fehler"], f.fehler);
        } else {
            EXPECT_EQ(json::parse(r.koerper), json({{"id", f.id}, {"zustand", f.zustand}}));
        }
    }
    EXPECT_EQ(rufen("PATCH", "/api/v1/meldungen/" + von_max, haupt, json::object()).status, 422);
    EXPECT_EQ(wert("SELECT zustand FROM meldungen WHERE id = '" + von_max + "'"), "erledigt");

    // The reporter answers the question; the main users hear of it, the reporter does not.
    test::StromLeser chefin(port, "/api/v1/ereignisse", {.token = haupt});
    test::StromLeser max(port, "/api/v1/ereignisse", {.token = mitglied});
    const std::vector<std::tuple<std::string, std::string, std::string, int>> antworten = {
        {mitglied, von_max, "  ", 400},
        {mitglied, automatisch, "Seite X", 404},
        {haupt, von_max, "für ihn", 404},
        {mitglied, von_olga, "fremd", 404},
        {mitglied, von_max, " Auf Seite X ", 200},
    };
    for (const auto& [token, id, text, status] : antworten) {
        auto r = rufen("POST", "/api/v1/meldungen/" + id + "/antwort", token, {{"text", text}});
        EXPECT_EQ(r.status, status) << text << " " << r.koerper;
        if (status == 400) {
            EXPECT_EQ(json::parse(r.koerper)["fehler"], "antwort_leer");
        } else if (status == 200) {
            EXPECT_EQ(json::parse(r.koerper), json({{"id", von_max}, {"antwort", "Auf Seite X"}}));
        }
    }
    EXPECT_EQ(wert("SELECT antwort FROM meldungen WHERE id = '" + von_max + "'"), "Auf Seite X");
    EXPECT_EQ(wert("SELECT count(*) FROM meldungen WHERE antwort IS NOT NULL"), "1");
    const json antwort_ereignis = {{"art", "meldung"}, {"id", von_max}, {"antwort", true}};
    EXPECT_EQ(meldungs_ereignisse(chefin, 1, 10s), std::vector<json>{antwort_ereignis});
    EXPECT_TRUE(meldungs_ereignisse(max, 1, 1500ms).empty());
}

class MeldungenModell : public MeldungenServer {
  protected:
    void SetUp() override {
        MeldungenServer::SetUp();
        sql("UPDATE einstellungen SET wert = 'lokal/pruef/m' WHERE schluessel = 'meldungen.pruef_modell'");
        sql("INSERT INTO einstellungen (schluessel, wert) VALUES ('meldungen.pruef_tokens', '+150')");
    }
};

TEST_F(MeldungenModell, FrageVomModellHoechstensEinmalJeMinute) {
    fake.antworten({test::text_strom(R"(Klar: {"rueckfrage": "Welche Seite?"})", 10, 5)});
    const json a = melden(mitglied, {{"text", "geht nicht"}, {"objekt", "Knopf"}});
    EXPECT_EQ(a["rueckfrage"], "Welche Seite?");
    EXPECT_EQ(a["rueckfrage_quelle"], "modell");
    EXPECT_EQ(wert("SELECT rueckfrage FROM meldungen"), "Welche Seite?");
    auto anfragen = fake.anfragen();
    ASSERT_EQ(anfragen.size(), 1u);
    const json gesendet = json::parse(anfragen[0].koerper);
    EXPECT_EQ(gesendet["model"], "pruef/m");
    EXPECT_EQ(gesendet.value("max_tokens", gesendet.value("max_completion_tokens", 0)), 150);
    EXPECT_EQ(gesendet.dump().find("\"tools\""), std::string::npos);
    EXPECT_EQ(test::letzte_frage(anfragen[0]), meldungen::pruef_nachricht("Knopf", "geht nicht", false));
    EXPECT_NE(anfragen[0].koerper.find(json(meldungen::pruef_system()).dump()), std::string::npos);

    // The same account again within the minute: the rules decide, the model is not asked.
    const json b = melden(mitglied, {{"text", "geht nicht"}, {"objekt", "Knopf"}});
    EXPECT_EQ(b["rueckfrage"], WAS);
    EXPECT_EQ(b["rueckfrage_quelle"], "regeln");
    EXPECT_EQ(fake.anfragen().size(), 1u);
    // Another account has its own minute.
    EXPECT_EQ(melden(andere, {{"text", "geht nicht"}})["rueckfrage_quelle"], "modell");
    EXPECT_EQ(fake.anfragen().size(), 2u);
}

TEST_F(MeldungenModell, KeinHauptnutzerOderUnbrauchbareAntwort) {
    fake.antworten({test::text_strom(R"({"rueckfrage": 42})", 10, 5)});
    EXPECT_EQ(melden(mitglied, {{"text", "geht nicht"}})["rueckfrage_quelle"], "regeln");
    EXPECT_EQ(fake.anfragen().size(), 1u);
    sql("UPDATE konten SET hauptnutzer = 0");
    EXPECT_EQ(melden(andere, {{"text", "geht nicht"}})["rueckfrage"], WO + "\n" + WAS);
    EXPECT_EQ(fake.anfragen().size(), 1u);
}

TEST_F(MeldungenModell, LangsamesModellNachFuenfzehnSekunden) {
    test::Skript langsam = test::text_strom(R"({"rueckfrage": "Zu spät?"})", 10, 5);
    langsam.pause = 20s;
    fake.antworten({langsam});
    const auto start = std::chrono::steady_clock::now();
    const json a = melden(mitglied, {{"text", "geht nicht"}, {"objekt", "Knopf"}});
    const auto dauer = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(a["rueckfrage"], WAS);
    EXPECT_EQ(a["rueckfrage_quelle"], "regeln");
    EXPECT_GE(dauer, 14s);
    EXPECT_LT(dauer, 19s);
    EXPECT_EQ(fake.anfragen().size(), 1u);
}

} // namespace
