// The review routes on the real server of a local install: reviews of a pasted diff, of the working
// state and of commits of a real git repository, ignoring and fixing findings (the fix agent and
// both review passes played by the fake provider), the project setting with the automatic review of
// a new commit, the repair of a review left running, and the acceptance routes.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "fake_anbieter.hpp"
#include "plaene/plaene.hpp"
#include "programm/programm.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// git's standard output in the folder.
std::string git_aus(const fs::path& ordner, const std::vector<std::string>& argumente) {
    std::string zeile = "git -C '" + ordner.string() + "'";
    for (const auto& a : argumente)
        zeile += " '" + a + "'";
    std::string aus;
    if (FILE* f = popen(zeile.c_str(), "r")) {
        char puffer[4096];
        size_t n;
        while ((n = fread(puffer, 1, sizeof puffer, f)) > 0)
            aus.append(puffer, n);
        pclose(f);
    }
    return aus;
}

const std::string EIN_DIFF =
    "diff --git a/src/a.rs b/src/a.rs\n--- a/src/a.rs\n+++ b/src/a.rs\n@@ -0,0 +1 @@\n+let x = 1;\n";

class ReviewApi : public test::LokalChatTest {
  protected:
    fs::path projekt = fs::path(ordner / "arbeit") / "a" / "proj";

    void SetUp() override {
        test::LokalChatTest::SetUp();
        sql("INSERT INTO projekte (id, konto_id, name, ordner, erstellt_at) VALUES ('p', 'a', 'Projekt', "
            "'proj', 't')");
        fs::create_directories(projekt);
        git({"init", "-q", "-b", "main"});
        schreiben("a.txt", "eins\n");
        git({"add", "-A"});
        git({"commit", "-q", "-m", "eins"});
    }
    void git(const std::vector<std::string>& argumente) { test::git(projekt, argumente); }
    void schreiben(const std::string& datei, const std::string& text) {
        test::datei_schreiben(projekt / datei, text);
    }
    test::HttpAntwort post(const std::string& ziel, const json& koerper) {
        return test::anfrage(port, "POST", ziel, {.token = token, .koerper = koerper.dump()});
    }
    json lesen(const std::string& id) {
        auto a = test::anfrage(port, "GET", "/api/v1/reviews/" + id, {.token = token});
        EXPECT_EQ(a.status, 200) << a.koerper;
        return json::parse(a.koerper, nullptr, false);
    }
    // The review once its run has ended.
    json fertig(const std::string& id) {
        json r;
        EXPECT_TRUE(test::warten_bis([&] {
            r = lesen(id);
            return r.is_object() && r["zustand"] != "laeuft";
        })) << r;
        return r;
    }
    std::string anfordern(const json& koerper) {
        auto a = post("/api/v1/reviews", koerper);
        EXPECT_EQ(a.status, 202) << a.koerper;
        return json::parse(a.koerper, nullptr, false).value("id", "");
    }
};

TEST_F(ReviewApi, EingefuegterDiffMitBeidenDurchgaengen) {
    test::StromLeser bus(port, "/api/v1/ereignisse", {.token = token});
    fake.antworten(
        {test::text_strom(R"(Hier: [{"zeile":1,"stufe":"HOCH","vertrauen":0.85,"text":"x"}])", 10, 5),
         test::text_strom("[0]", 10, 2)});
    const std::string id = anfordern({{"diff", EIN_DIFF}, {"anbieter", "lokal"}, {"modell", " rev "}});
    ASSERT_EQ(id.size(), 16u);
    const json r = fertig(id);
    EXPECT_EQ(r["zustand"], "fertig");
    EXPECT_EQ(r["quelle"], "hand");
    EXPECT_EQ(r["modell"], "rev");
    EXPECT_EQ(r["diff"], EIN_DIFF);
    EXPECT_EQ(r["hoch"], 1);
    EXPECT_EQ(r["offen"], 1);
    ASSERT_EQ(r["meldungen"].size(), 1u);
    const json& m = r["meldungen"][0];
    EXPECT_EQ(m["id"], "m1");
    EXPECT_EQ(m["stufe"], "hoch");
    EXPECT_EQ(m["vertrauen"], 85);
    EXPECT_EQ(m["datei"], "src/a.rs");

    auto anfragen = fake.anfragen();
    ASSERT_EQ(anfragen.size(), 2u);
    const json erste = json::parse(anfragen[0].koerper);
    EXPECT_TRUE(erste["messages"][0]["content"].get<std::string>().starts_with(
        "Du bist der CODE-REVIEW-Agent (erster Durchgang)."));
    EXPECT_NE(erste["messages"][1]["content"].get<std::string>().find("+[1] let x = 1;"), std::string::npos);

    bool gehoert = false;
    const auto ende = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!gehoert && std::chrono::steady_clock::now() < ende)
        if (auto rahmen = bus.naechster_rahmen(std::chrono::milliseconds(500)))
            gehoert = rahmen->find(json{{"art", "review"}, {"id", id}}.dump()) != std::string::npos;
    EXPECT_TRUE(gehoert);

    // The list shows it without its diff; another account's read finds nothing.
    auto liste =
        json::parse(test::anfrage(port, "GET", "/api/v1/reviews?projekt=", {.token = token}).koerper);
    ASSERT_EQ(liste["reviews"].size(), 1u);
    EXPECT_FALSE(liste["reviews"][0].contains("diff"));
    sql("INSERT INTO konten (id, email, email_norm, anzeigename, passwort_hash, rolle, erstellt_at, "
        "geaendert_at) "
        "VALUES ('b', 'b@x.de', 'b@x.de', 'B', 'h', 'mitglied', 't', 't')");
    const std::string fremd = test::sitzung_anlegen(db_pfad, {.konto = "b", .id = "sb", .geraet = "gb"});
    EXPECT_EQ(test::anfrage(port, "GET", "/api/v1/reviews/" + id, {.token = fremd}).status, 404);
}

TEST_F(ReviewApi, OhneDiffKopfKeinModellaufrufUndIgnorierenGiltSpaeter) {
    const std::string klar = anfordern(
        {{"diff", "--- a/x\n+++ b/x\n@@ -1 +1 @@\n-a\n+b\n"}, {"anbieter", "lokal"}, {"modell", "rev"}});
    EXPECT_EQ(fertig(klar)["meldungen"], json::array());
    EXPECT_TRUE(fake.anfragen().empty());

    fake.antworten({test::text_strom(R"([{"text":"Fehlende  Prüfung","vertrauen":90}])", 1, 1),
                    test::text_strom("[0]", 1, 1)});
    const std::string id = anfordern({{"diff", EIN_DIFF}, {"anbieter", "lokal"}, {"modell", "rev"}});
    ASSERT_EQ(fertig(id)["meldungen"].size(), 1u);
    auto ignoriert = post("/api/v1/reviews/" + id + "/meldungen/m1/ignorieren", json::object());
    ASSERT_EQ(ignoriert.status, 200) << ignoriert.koerper;
    const json r = json::parse(ignoriert.koerper);
    EXPECT_EQ(r["meldungen"][0]["ignoriert"], true);
    EXPECT_EQ(r["offen"], 0);
    EXPECT_EQ(post("/api/v1/reviews/" + id + "/meldungen/m1/ignorieren", json::object()).status, 200);
    EXPECT_EQ(wert("SELECT COUNT(*) FROM review_ignoriert"), "1");
    EXPECT_EQ(post("/api/v1/reviews/" + id + "/meldungen/m9/ignorieren", json::object()).status, 404);

    // The same finding in other case and spacing is stored ignored by a later review.
    fake.antworten({test::text_strom(R"([{"text":" fehlende prüfung ","vertrauen":90}])", 1, 1),
                    test::text_strom("[0]", 1, 1)});
    const std::string spaeter = anfordern({{"diff", EIN_DIFF}, {"anbieter", "lokal"}, {"modell", "rev"}});
    const json s = fertig(spaeter);
    ASSERT_EQ(s["meldungen"].size(), 1u);
    EXPECT_EQ(s["meldungen"][0]["ignoriert"], true);
    EXPECT_EQ(s["offen"], 0);
}

TEST_F(ReviewApi, ArbeitsstandUndCommitAusGit) {
    // A clean working state has nothing to review.
    auto leer = post("/api/v1/reviews",
                     {{"projekt_id", "p"}, {"arbeitsstand", true}, {"anbieter", "lokal"}, {"modell", "rev"}});
    EXPECT_EQ(leer.status, 400);
    EXPECT_EQ(json::parse(leer.koerper),
              json({{"fehler", "diff_leer"}, {"meldung", "Keine Änderungen zum Prüfen."}}));

    // A staged change and an untracked file; what the user staged stays as it was.
    schreiben("a.txt", "eins\nzwei\n");
    git({"add", "a.txt"});
    const std::string schluessel = "xai-" + std::string(24, 'Q');
    schreiben("neu.txt", "frisch " + schluessel + "\n");
    schreiben("geheim.env", "TOKEN=abc\n");
    schreiben(".gitignore", "*.env\n");
    const std::string vorher = git_aus(projekt, {"diff", "--cached"});
    fake.antworten({test::text_strom("[]", 1, 1)});
    const std::string id =
        anfordern({{"projekt_id", "p"}, {"arbeitsstand", true}, {"anbieter", "lokal"}, {"modell", "rev"}});
    const json r = fertig(id);
    const std::string diff = r["diff"];
    EXPECT_NE(diff.find("+++ b/neu.txt"), std::string::npos) << diff;
    EXPECT_NE(diff.find("+zwei"), std::string::npos) << diff;
    // The key in the new file is masked before it is stored or sent.
    EXPECT_NE(diff.find("+frisch [GEHEIM]"), std::string::npos) << diff;
    EXPECT_FALSE(fake.anfragen().empty());
    for (const auto& anfrage : fake.anfragen())
        EXPECT_EQ(anfrage.koerper.find(schluessel), std::string::npos);
    EXPECT_EQ(diff.find("geheim.env"), std::string::npos) << diff;
    EXPECT_TRUE(r["bezug"].is_null());
    EXPECT_EQ(r["projekt"], "Projekt");
    EXPECT_EQ(git_aus(projekt, {"diff", "--cached"}), vorher);
    EXPECT_FALSE(fs::exists(projekt / ".git" / "zelta-pruef-index"));

    // A value that git would read as an option is only ever a revision.
    auto option = post(
        "/api/v1/reviews",
        {{"projekt_id", "p"}, {"commit", "--output=raus.txt"}, {"anbieter", "lokal"}, {"modell", "rev"}});
    EXPECT_EQ(option.status, 409) << option.koerper;
    EXPECT_EQ(json::parse(option.koerper)["fehler"], "kein_commit");
    EXPECT_TRUE(
        json::parse(option.koerper)["meldung"].get<std::string>().starts_with("Kein Commit zum Prüfen: "));
    EXPECT_FALSE(fs::exists(projekt / "raus.txt"));
    EXPECT_FALSE(fs::exists(fs::path(ordner.pfad()) / "raus.txt"));

    // HEAD with the project's defaults, which replace the body's model.
    EXPECT_EQ(test::anfrage(port, "PATCH", "/api/v1/projekte/p/review",
                            {.token = token, .koerper = R"({"anbieter":"lokal","modell":" std "})"})
                  .status,
              200);
    fake.antworten({test::text_strom("[]", 1, 1)});
    const std::string kopf = anfordern({{"projekt_id", "p"}, {"modell", "anders"}});
    const json k = fertig(kopf);
    EXPECT_EQ(k["modell"], "std");
    EXPECT_EQ(k["bezug"], git_aus(projekt, {"rev-parse", "--short", "HEAD"}).substr(0, 7));
    EXPECT_NE(k["diff"].get<std::string>().find("+eins"), std::string::npos);

    auto fremd = post("/api/v1/reviews", {{"projekt_id", "gibt-es-nicht"}, {"diff", EIN_DIFF}});
    EXPECT_EQ(fremd.status, 404);
    EXPECT_EQ(post("/api/v1/reviews", {{"anbieter", "lokal"}, {"modell", "rev"}}).status, 400);
    EXPECT_EQ(wert("SELECT COUNT(*) FROM reviews"), "2");
}

TEST_F(ReviewApi, EinstellungUndAutoReviewNachCommit) {
    auto patch = [&](const std::string& koerper) {
        return test::anfrage(port, "PATCH", "/api/v1/projekte/p/review",
                             {.token = token, .koerper = koerper});
    };
    auto vorzeitig = patch(R"({"auto":true})");
    EXPECT_EQ(vorzeitig.status, 400);
    EXPECT_EQ(json::parse(vorzeitig.koerper)["meldung"],
              "Für das automatische Review bitte zuerst Anbieter und Modell wählen.");
    EXPECT_EQ(json::parse(patch(R"({"anbieter":"Claude"})").koerper)["meldung"], "Anbieter unbekannt.");
    auto an = patch(R"({"anbieter":"lokal","modell":"rev","auto":true})");
    ASSERT_EQ(an.status, 200) << an.koerper;
    EXPECT_EQ(json::parse(an.koerper), json({{"anbieter", "lokal"}, {"auto", true}, {"modell", "rev"}}));
    EXPECT_EQ(json::parse(patch("{}").koerper)["auto"], true);

    fake.antworten({test::text_strom("[]", 1, 1)});
    // The watch notes the state on its first look; a commit after it is reviewed.
    std::string stand;
    const bool da = test::warten_bis(
        [&] {
            schreiben("b.txt", "b" + std::to_string(lib::jetzt_ms()) + "\n");
            git({"add", "-A"});
            git({"commit", "-q", "-m", "b"});
            stand = git_aus(projekt, {"rev-parse", "HEAD"});
            return test::warten_bis(
                [&] { return wert("SELECT COUNT(*) FROM reviews WHERE quelle='commit'") != "0"; },
                std::chrono::seconds(3));
        },
        std::chrono::seconds(20));
    ASSERT_TRUE(da);
    EXPECT_TRUE(test::warten_bis([&] { return wert("SELECT zustand FROM reviews") == "fertig"; }));
    EXPECT_EQ(wert("SELECT projekt_id FROM reviews"), "p");
    EXPECT_EQ(wert("SELECT bezug FROM reviews").size(), 10u);
}

TEST_F(ReviewApi, BehebenInEinemZweig) {
    fake.antworten({test::text_strom("[]", 1, 1)});
    const std::string ohne = anfordern({{"diff", EIN_DIFF}, {"anbieter", "lokal"}, {"modell", "rev"}});
    fertig(ohne);
    fake.antworten(
        {test::text_strom(R"([{"zeile":1,"text":"Grenze fehlt","vorschlag":"prüfen","vertrauen":80}])", 1, 1),
         test::text_strom("[0]", 1, 1), test::text_strom("Behoben.", 5, 3)});
    auto ohne_projekt = post("/api/v1/reviews/" + ohne + "/meldungen/m7/beheben", json::object());
    EXPECT_EQ(ohne_projekt.status, 409);
    EXPECT_EQ(json::parse(ohne_projekt.koerper)["fehler"], "ohne_projekt");

    const std::string id =
        anfordern({{"projekt_id", "p"}, {"diff", EIN_DIFF}, {"anbieter", "lokal"}, {"modell", "rev"}});
    ASSERT_EQ(fertig(id)["meldungen"].size(), 1u) << lesen(id);
    auto b = post("/api/v1/reviews/" + id + "/meldungen/m1/beheben", json::object());
    ASSERT_EQ(b.status, 202) << b.koerper;
    const json antwort = json::parse(b.koerper);
    const std::string chat = antwort["chat"], zweig = antwort["zweig_id"];
    EXPECT_EQ(wert("SELECT agent_id FROM chats WHERE id='" + chat + "'"), "review:" + id);
    EXPECT_EQ(wert("SELECT titel FROM chats WHERE id='" + chat + "'"), "Review: src/a.rs:1 Grenze fehlt");
    EXPECT_EQ(wert("SELECT quelle || ' ' || quelle_id FROM zweige WHERE id='" + zweig + "'"), "review " + id);
    EXPECT_TRUE(test::warten_bis([&] { return lesen(id)["meldungen"][0]["lauf"]["zustand"] != "laeuft"; },
                                 std::chrono::seconds(30)));
    const json m = lesen(id)["meldungen"][0];
    EXPECT_EQ(m["lauf"], json({{"chat", chat}, {"zustand", "fertig"}, {"zweig_id", zweig}}));
    EXPECT_EQ(wert("SELECT text FROM nachrichten WHERE chat_id='" + chat + "' AND rolle='nutzer'"),
              "Behebe in der Datei src/a.rs (Zeile 1) diese Review-Meldung [mittel / fehler]: Grenze fehlt\n"
              "Vorschlag: prüfen");
    auto nochmal = post("/api/v1/reviews/" + id + "/meldungen/m1/beheben", json::object());
    EXPECT_EQ(nochmal.status, 409);
    EXPECT_EQ(json::parse(nochmal.koerper)["fehler"], "laeuft_schon");
}

TEST_F(ReviewApi, NachNeustartKeinReviewMehrLaufend) {
    sql("INSERT INTO reviews(id, konto_id, quelle, anbieter, modell, zustand, diff, start_at) VALUES "
        "('r1', 'a', 'hand', 'lokal', 'm', 'laeuft', 'd', 't')");
    ServerTest::starten();
    const json r = lesen("r1");
    EXPECT_EQ(r["zustand"], "fehler");
    EXPECT_EQ(r["fehler"], "Server neu gestartet – Review abgebrochen.");
    EXPECT_TRUE(r["ende_at"].is_string());
}

class Abnahme : public ::testing::Test {
  protected:
    test::TempOrdner ordner;
    ereignisse::ServerZustand zustand = [this] {
        auto k = programm::konfig_vorgabe();
        k.belege = ordner / "belege";
        k.abnahmen = ordner / "abnahmen";
        return ereignisse::zustand_anlegen(ordner / "zelta.db", k);
    }();
    http::Router router = programm::router_bauen(zustand);

    http::Antwort rufen(const std::string& methode, const std::string& ziel, const std::string& host,
                        const std::string& koerper = "", const std::string& peer = "127.0.0.1") {
        test::Aufruf a{.koerper = koerper, .kopf = {{"host", host}}, .peer = peer};
        return test::aufrufen(router, zustand, methode, ziel, a);
    }
};

TEST_F(Abnahme, BilderUndUrteil) {
    const fs::path s1 = fs::path(ordner.pfad()) / "belege" / "s1";
    fs::create_directories(s1 / "d.png");
    test::datei_schreiben(s1 / "b.png", "PNG-b");
    test::datei_schreiben(s1 / "a.png", "PNG-a");
    test::datei_schreiben(s1 / "B.PNG", "PNG-B");
    test::datei_schreiben(s1 / "c.png", "");
    fs::create_symlink(s1 / "a.png", s1 / "z.png");

    auto a = rufen("GET", "/api/v1/abnahmen/s1", "localhost:3040");
    ASSERT_EQ(a.status, 200) << a.koerper;
    EXPECT_EQ(json::parse(a.koerper), json({{"antwort", nullptr},
                                            {"bilder", {"a.png", "b.png"}},
                                            {"schritt", "s1"},
                                            {"titel", "Grund-API: Konten, Anmeldung, 2FA, Geräte, Rollen"}}));
    for (const auto& [host, peer] :
         std::vector<std::pair<std::string, std::string>>{{"example.com", "127.0.0.1"},
                                                          {"localhost.example.com", "127.0.0.1"},
                                                          {"", "127.0.0.1"},
                                                          {"localhost", "10.0.0.7"},
                                                          {"127.0.0.1:x", "127.0.0.1"}})
        EXPECT_EQ(rufen("GET", "/api/v1/abnahmen/s1", host, "", peer).status, 404) << host << " " << peer;
    EXPECT_EQ(rufen("GET", "/api/v1/abnahmen/S1", "127.0.0.1").status, 404);

    auto bild = rufen("GET", "/api/v1/abnahmen/s1/bild/b.png", "127.0.0.1:3040");
    EXPECT_EQ(bild.status, 200);
    EXPECT_EQ(bild.koerper, "PNG-b");
    EXPECT_EQ(*bild.kopf("content-type"), "image/png");
    for (const char* name : {"B.PNG", "c.png", "z.png", "..%2Fs1%2Fa.png"})
        EXPECT_EQ(rufen("GET", std::string("/api/v1/abnahmen/s1/bild/") + name, "localhost").status, 404)
            << name;

    EXPECT_EQ(json::parse(rufen("POST", "/api/v1/abnahmen/s1", "localhost", R"({"ergebnis":"Abgenommen"})")
                              .koerper)["fehler"],
              "ergebnis_ungueltig");
    EXPECT_EQ(
        json::parse(rufen("POST", "/api/v1/abnahmen/s1", "localhost", R"({"ergebnis":"aendern","text":"  "})")
                        .koerper)["fehler"],
        "text_fehlt");
    EXPECT_FALSE(fs::exists(fs::path(ordner.pfad()) / "abnahmen"));
    auto urteil =
        rufen("POST", "/api/v1/abnahmen/s1", "localhost", R"({"ergebnis":"abgenommen","text":"  gut "})");
    ASSERT_EQ(urteil.status, 200) << urteil.koerper;
    const json v = json::parse(urteil.koerper);
    EXPECT_EQ(v["text"], "gut");
    const std::string datei = test::datei_lesen(fs::path(ordner.pfad()) / "abnahmen" / "s1.json");
    EXPECT_EQ(datei, v.dump(2));
    EXPECT_TRUE(datei.starts_with("{\n  \"at\": "));
    EXPECT_EQ(json::parse(rufen("GET", "/api/v1/abnahmen/s1", "localhost").koerper)["antwort"], v);
}

TEST(AbnahmeOrdner, OhneOrdnerNichtsGefunden) {
    test::TempOrdner ordner;
    auto zustand = ereignisse::zustand_anlegen(ordner / "zelta.db", programm::konfig_vorgabe());
    auto router = programm::router_bauen(zustand);
    auto a = test::aufrufen(router, zustand, "GET", "/api/v1/abnahmen/s1",
                            {.kopf = {{"host", "localhost"}}, .peer = "127.0.0.1"});
    EXPECT_EQ(a.status, 404);
}

} // namespace
