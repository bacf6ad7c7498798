// The project overview: its figures on a real database file, and its data route and page on the
// pages host of the whole router on a loopback listener.
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ereignisse/ereignisse.hpp"
#include "lib/lib.hpp"
#include "mein_plan/mein_plan.hpp"
#include "programm/programm.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

void projekt(test::DbZiel ziel, const std::string& id, const std::string& konto, const std::string& name,
             const std::string& art = "projekt", const std::string& eltern = "") {
    SQLite::Statement s(ziel.verbindung(),
                        "INSERT INTO projekte(id, konto_id, name, ordner, erstellt_at, art, "
                        "eltern_id) VALUES (?1, ?2, ?3, '/tmp', 't', ?4, NULLIF(?5, ''))");
    s.bind(1, id);
    s.bind(2, konto);
    s.bind(3, name);
    s.bind(4, art);
    s.bind(5, eltern);
    s.exec();
}

void antwort(test::DbZiel ziel, const std::string& chat, const std::string& ts, int64_t tokens,
             std::optional<std::string> ort = std::nullopt) {
    test::nachricht_anlegen(
        ziel.verbindung(),
        {.chat = chat, .rolle = "ki", .ts = ts, .ort = ort, .tokens_ein = tokens, .tokens_aus = 0});
}

// ---------------------------------------------------------------- day grid

TEST(UebersichtZeit, BerlinerTageUndDerStartDesRasters) {
    struct Fall {
        const char* stunde;
        std::optional<std::string> tag;
    };
    for (const Fall& f : std::vector<Fall>{{"2025-07-01T22", "2025-07-02"},
                                           {"2025-03-31T23", "2025-04-01"},
                                           {"2025-01-31T23", "2025-02-01"},
                                           {"2025-01-31T22", "2025-01-31"},
                                           {"2025-01-31Tx", "2025-01-31"},
                                           {"kein Tag", std::nullopt}}) {
        const auto tag = mein_plan::lokaler_tag(f.stunde);
        EXPECT_EQ(tag ? std::optional(mein_plan::tag_text(*tag)) : std::nullopt, f.tag) << f.stunde;
    }

    const int64_t sommer = *lib::rfc3339_ms("2025-07-15T21:59:00Z"); // 23:59 in Berlin
    struct Raster {
        int64_t gewuenscht, n;
        const char* erster;
        const char* start;
    };
    for (const Raster& r : std::vector<Raster>{{7, 7, "2025-07-09", "2025-07-08T22:00:00.000Z"},
                                               {30, 30, "2025-06-16", "2025-06-15T22:00:00.000Z"},
                                               {90, 90, "2025-04-17", "2025-04-16T22:00:00.000Z"},
                                               {365, 7, "2025-07-09", "2025-07-08T22:00:00.000Z"},
                                               {0, 7, "2025-07-09", "2025-07-08T22:00:00.000Z"},
                                               {-30, 7, "2025-07-09", "2025-07-08T22:00:00.000Z"}}) {
        const auto z = mein_plan::zeitraster(r.gewuenscht, sommer);
        EXPECT_EQ(z.n, r.n);
        ASSERT_EQ(z.tage.size(), static_cast<size_t>(r.n));
        EXPECT_EQ(z.tage.front(), r.erster);
        EXPECT_EQ(z.tage.back(), "2025-07-15");
        EXPECT_EQ(z.start, r.start);
    }
    // Over the change to winter time the first day starts at +02:00, the last is in +01:00.
    const auto herbst = mein_plan::zeitraster(7, *lib::rfc3339_ms("2025-10-27T23:30:00Z"));
    EXPECT_EQ(herbst.tage.back(), "2025-10-28");
    EXPECT_EQ(herbst.start, "2025-10-21T22:00:00.000Z");
}

TEST(UebersichtZeit, TageAusDerAbfrage) {
    struct Fall {
        const char* abfrage;
        int64_t tage;
    };
    for (const Fall& f : std::vector<Fall>{{"tage=30", 30},
                                           {"tage=30&tage=7", 30},
                                           {"tage=abc", 7},
                                           {"tage=", 7},
                                           {"x=1&tage=90", 90},
                                           {"", 7},
                                           {"tage=+30", 30},
                                           {"tage=-30", -30},
                                           {"tage=+-3", 7},
                                           {"tage=99999999999999999999", 7},
                                           {"xtage=30", 7}})
        EXPECT_EQ(mein_plan::tage_aus_abfrage(f.abfrage), f.tage) << f.abfrage;
}

// ---------------------------------------------------------------- figures on the database

class UebersichtLesen : public test::DatenbankTest {
  protected:
    // 2025-07-15, 14:00 in Berlin.
    const int64_t jetzt = *lib::rfc3339_ms("2025-07-15T12:00:00Z");
    void SetUp() override {
        auto db = datenbank->sperren();
        test::konto_anlegen(db, {.id = "o", .rolle = "staff", .hauptnutzer = true});
        test::konto_anlegen(db, {.id = "s", .rolle = "staff"});
        projekt(db, "p", "o", "Haus");
        projekt(db, "k", "o", "Haus Dach", "projekt", "p");
        projekt(db, "b", "o", "Bereich", "bereich");
        test::chat_anlegen(
            db, {.id = "cp", .konto = "o", .geaendert_at = "2025-07-14T09:00:00.000Z", .projekt_id = "p"});
        test::chat_anlegen(
            db, {.id = "ck", .konto = "o", .geaendert_at = "2025-07-15T09:00:00.000Z", .projekt_id = "k"});
        test::chat_anlegen(db, {.id = "cb", .konto = "o", .projekt_id = "b"});
    }
    json lesen(const std::string& konto = "o", bool owner = true, int64_t tage = 7) {
        auto db = datenbank->sperren();
        return mein_plan::uebersicht_lesen(db.verbindung(), {konto + "@x.de", owner, konto},
                                           mein_plan::zeitraster(tage, jetzt), {}, jetzt);
    }
};

TEST_F(UebersichtLesen, AntwortenZaehlenAufDerKachelDerElternUndImBerlinerTag) {
    {
        auto db = datenbank->sperren();
        antwort(db, "cp", "2025-07-15T08:00:00.000Z", 100);
        antwort(db, "ck", "2025-07-15T09:00:00.000Z", 10);
        // 22:30 UTC on a summer day is the next day in Berlin.
        antwort(db, "ck", "2025-07-13T22:30:00.000Z", 1);
        antwort(db, "cp", "2025-07-15T10:00:00.000Z", 5000, "lokal:pc");
        antwort(db, "cb", "2025-07-15T10:00:00.000Z", 7);
    }
    const json d = lesen();
    ASSERT_EQ(d["projekte"].size(), 1u) << d.dump();
    const json& haus = d["projekte"][0];
    EXPECT_EQ(haus["name"], "Haus");
    EXPECT_EQ(haus["antworten"], json({0, 0, 0, 0, 0, 1, 2}));
    EXPECT_EQ(haus["tokens"], json({0, 0, 0, 0, 0, 1, 110}));
    // The area has no tile but counts account-wide; the local answer counts nowhere.
    EXPECT_EQ(d["aktivitaet"]["antworten"], json({0, 0, 0, 0, 0, 1, 3}));
    EXPECT_EQ(d["kennzahlen"]["antworten_heute"], 3);
    EXPECT_EQ(d["kennzahlen"]["tokens_heute"], 117);
    EXPECT_EQ(d["kennzahlen"]["tokens_teil_heute"]["os"], 117);
    EXPECT_EQ(d["tage"].back(), "2025-07-15");
    // The child's chat changed last.
    EXPECT_EQ(haus["zuletzt"], "2025-07-15T09:00:00.000Z");
    EXPECT_EQ(haus["kinder"][0]["name"], "Haus Dach");
    EXPECT_EQ(d["ich"], (json{{"email", "o@x.de"}, {"stand", "2025-07-15T12:00:00Z"}}));
}

TEST_F(UebersichtLesen, TokensVonAussenZaehlenAufDemProjektGleichenNamens) {
    {
        auto db = datenbank->sperren();
        db->exec("INSERT INTO tokens_aussen(konto_id, geraet, tag, projekt, ein, aus, cache_lesen, "
                 "cache_schreiben, "
                 "gemeldet_at) VALUES ('o', 'g', '2025-07-15', 'HAUS', 10, 20, 30, 40, 't'), "
                 "('o', 'g', '2025-07-15', 'Haus-', 1000, 0, 0, 0, 't'), "
                 "('o', 'g', '2025-06-01', 'Haus', 99999, 0, 0, 0, 't'), "
                 "('s', 'g', '2025-07-15', 'Haus', 5, 0, 0, 0, 't')");
    }
    const json d = lesen();
    EXPECT_EQ(d["projekte"][0]["tokens"].back(), 100);
    EXPECT_EQ(d["projekte"][0]["antworten"].back(), 0);
    EXPECT_EQ(d["kennzahlen"]["tokens_heute"], 1100);
    EXPECT_EQ(d["kennzahlen"]["tokens_teil_heute"]["vscode"], 1100);
    EXPECT_EQ(d["kennzahlen"]["tokens_teil_heute"]["ausgabe"], 20);
    EXPECT_EQ(d["kennzahlen"]["tokens_teil_heute"]["cache"], 70);
}

TEST_F(UebersichtLesen, OffeneFragenNurFuerDenOwner) {
    {
        auto db = datenbank->sperren();
        for (int i = 1; i <= 9; ++i)
            db->exec(fmt::format("INSERT INTO owner_fragen(ts, manager, text, erledigt_at) VALUES "
                                 "('2025-07-1{}T10:00:00Z', 'm{}', '\n Frage {}\nmehr', {})",
                                 i - 1, i, i, i == 9 ? "'x'" : "NULL"));
    }
    mein_plan::fragen_lesen_setzen([](SQLite::Database& v) {
        json aus = json::array();
        SQLite::Statement s(
            v, "SELECT ts, manager, text FROM owner_fragen WHERE erledigt_at IS NULL ORDER BY ts");
        while (s.executeStep())
            aus.push_back({{"ts", s.getColumn(0).getString()},
                           {"manager", s.getColumn(1).getString()},
                           {"text", s.getColumn(2).getString()}});
        return aus;
    });
    const json owner = lesen();
    EXPECT_EQ(owner["fragen_zahl"], 8);
    ASSERT_EQ(owner["fragen"].size(), 5u);
    EXPECT_EQ(owner["fragen"][0], (json{{"text", "Frage 8"}, {"von", "m8"}, {"ts", "2025-07-17T10:00:00Z"}}));
    EXPECT_EQ(owner["fragen"][4]["text"], "Frage 4");
    const json staff = lesen("s", false);
    EXPECT_EQ(staff["fragen_zahl"], 0);
    EXPECT_EQ(staff["fragen"], json::array());
}

TEST_F(UebersichtLesen, PlanSchritteUndStatusdokument) {
    {
        auto db = datenbank->sperren();
        db->exec("INSERT INTO artefakte(id, name, titel, konto_id, erstellt_at, geaendert_at, art, fassung, "
                 "projekt_id) "
                 "VALUES ('a1', 'haus-plan', 'Plan', 'o', 't', '2025-07-10', 'plan', 0, 'p'), "
                 "('a2', 'haus-wo-stehen-wir', 'Stand Haus', 'o', 't', '2025-07-11', 'seite', 1, 'p'), "
                 "('a3', 'haus-abnahme', 'Abnahme Dach', 'o', 't', '2025-07-12', 'seite', 1, 'k')");
        db->exec("INSERT INTO artefakt_daten(artefakt_id, sammlung, doc_id, wert, konto_id, geaendert_at) "
                 "VALUES "
                 "('a1', 'plan', 'kopf', '{\"kennzahl\":{\"wert\":\"3 von 10\",\"text\":\"Kapitel\"}}', 'o', "
                 "'t'), "
                 "('a1', 'schritte', 's1', '{\"nr\":1,\"status\":\"fertig\",\"titel\":\"A\","
                 "\"zeit\":\"2025-07-15 10:00:00+02:00\"}', 'o', '2025-07-01T00:00:00Z'), "
                 "('a1', 'schritte', 's2', '{\"nr\":2,\"status\":\"fertig\",\"titel\":\"B\"}', 'o', "
                 "'2025-07-14T10:00:00Z'), "
                 "('a1', 'schritte', 's3', "
                 "'{\"nr\":3,\"status\":\"fertig\",\"titel\":\"C\",\"zeit\":\"gestern\"}', "
                 "'o', '2025-07-14T10:00:00Z'), "
                 "('a1', 'schritte', 's4', '{\"nr\":4,\"status\":\"offen\",\"titel\":\"D\"}', 'o', 't')");
    }
    const json d = lesen();
    const json& haus = d["projekte"][0];
    EXPECT_EQ(haus["stand"], "3 von 10 Kapitel");
    EXPECT_EQ(haus["anteil"], 30.0);
    EXPECT_EQ(haus["standpunkt"]["prozent"], 75.0);
    EXPECT_EQ(haus["standpunkt"]["naechster"]["titel"], "D");
    EXPECT_EQ(haus["schritte"], json({0, 0, 0, 0, 0, 1, 1}));
    EXPECT_EQ(haus["seite"], (json{{"name", "haus-wo-stehen-wir"}, {"titel", "Stand Haus"}}));
    std::vector<std::string> abnahme;
    for (const auto& a : d["abnahme"])
        abnahme.push_back(a["name"]);
    EXPECT_EQ(abnahme, (std::vector<std::string>{"haus-abnahme", "haus-wo-stehen-wir"}));
}

// ---------------------------------------------------------------- pages host

class UebersichtServer : public ::testing::Test {
  protected:
    test::TempOrdner ordner;
    fs::path spiegel = ordner.pfad() / "spiegel";
    test::UmgebungSetzen spiegel_setzen{"ZELTA_GIT_SPIEGEL", spiegel.string()};
    http::Lauscher lauscher = std::get<http::Lauscher>(http::Lauscher::binden("127.0.0.1:0"));
    ereignisse::ServerZustand zustand = ereignisse::zustand_anlegen(ordner / "zelta.db", konfig());
    http::Router router = programm::router_bauen(zustand);
    std::thread dienst;
    std::string owner, staff, programm;

    ereignisse::ServerKonfig konfig() {
        auto c = programm::konfig_vorgabe();
        c.arbeit = ordner / "arbeit";
        c.artefakte = ordner / "artefakte";
        return c;
    }
    void SetUp() override {
        fs::create_directories(spiegel);
        test::konto_anlegen(zustand, {.id = "o", .rolle = "staff", .hauptnutzer = true, .thema = "hell"});
        test::konto_anlegen(zustand, {.id = "s", .rolle = "staff"});
        owner = test::sitzung_anlegen(zustand, {.konto = "o"});
        staff = test::sitzung_anlegen(zustand, {.konto = "s"});
        programm = test::programm_token_anlegen(zustand, {.konto = "o", .bereich = "/_zelta"});
        projekt(zustand, "p", "o", "Zelta OS </script><b>");
        {
            auto db = zustand.db();
            for (int i = 0; i < 8; ++i)
                db->exec(fmt::format(
                    "INSERT INTO owner_fragen(ts, manager, text) VALUES ('2025-01-0{}', 'm', 'q')", i + 1));
        }
        dienst = std::thread([this] { lauscher.bedienen(router, zustand, 4); });
    }
    void TearDown() override {
        lauscher.beenden();
        dienst.join();
    }
    std::string host() const { return "af.zelta.localhost:" + std::to_string(lauscher.port()); }
    test::HttpAntwort holen(const std::string& ziel, const std::string& cookie,
                            std::vector<std::pair<std::string, std::string>> kopf = {{"x-zelta", "1"}},
                            const std::string& token = "", const std::string& host_name = "") {
        kopf.emplace_back("host", host_name.empty() ? host() : host_name);
        return test::anfrage(lauscher.port(), "GET", ziel, {.token = token, .cookie = cookie, .kopf = kopf});
    }
};

TEST_F(UebersichtServer, DatenFuerDenZeitraumDerAbfrage) {
    struct Fall {
        const char* abfrage;
        size_t tage;
    };
    for (const Fall& f : std::vector<Fall>{{"?tage=30", 30}, {"?tage=30&tage=7", 30}, {"?tage=abc", 7}}) {
        const auto a = holen(std::string("/_zelta/uebersicht.json") + f.abfrage, owner);
        ASSERT_EQ(a.status, 200) << a.koerper;
        EXPECT_EQ(a.kopf.at("cache-control"), "no-store");
        const json d = json::parse(a.koerper);
        EXPECT_EQ(d["zeitraum"], f.tage);
        EXPECT_EQ(d["tage"].size(), f.tage);
        EXPECT_EQ(d["projekte"][0]["tokens"].size(), f.tage);
    }
    const json owner_daten = json::parse(holen("/_zelta/uebersicht.json", owner).koerper);
    EXPECT_EQ(owner_daten["fragen_zahl"], 8);
    EXPECT_EQ(owner_daten["fragen"].size(), 5u);
    EXPECT_EQ(owner_daten["fragen"][0]["ts"], "2025-01-08");
    const json staff_daten = json::parse(holen("/_zelta/uebersicht.json", staff).koerper);
    EXPECT_EQ(staff_daten["fragen_zahl"], 0);
    EXPECT_EQ(staff_daten["fragen"], json::array());
    EXPECT_EQ(staff_daten["projekte"], json::array());
}

TEST_F(UebersichtServer, AbrufSchutz) {
    struct Fall {
        std::vector<std::pair<std::string, std::string>> kopf;
        std::string cookie, token;
        int status;
        const char* kennung;
    };
    const std::vector<Fall> faelle = {
        {{{"x-zelta", "1"}, {"sec-fetch-dest", "document"}}, owner, "", 403, "abruf_verboten"},
        {{{"x-zelta", "1"}, {"sec-fetch-site", "cross-site"}}, owner, "", 403, "abruf_verboten"},
        {{}, owner, "", 403, "kopf_fehlt"},
        {{{"x-zelta", "1"}, {"sec-fetch-site", " Same-Origin "}, {"sec-fetch-dest", "empty"}},
         owner,
         "",
         200,
         ""},
        // A program token is no cookie: it needs no x-zelta.
        {{}, "", programm, 200, ""},
        {{{"x-zelta", "1"}}, "", "", 401, "nicht_angemeldet"},
    };
    for (const auto& f : faelle) {
        const auto a = holen("/_zelta/uebersicht.json", f.cookie, f.kopf, f.token);
        EXPECT_EQ(a.status, f.status) << a.koerper;
        if (*f.kennung) {
            EXPECT_EQ(json::parse(a.koerper)["fehler"], f.kennung) << a.koerper;
        }
    }
    const auto a =
        holen("/_zelta/uebersicht.json", owner, {{"x-zelta", "1"}, {"sec-fetch-dest", "document"}});
    EXPECT_EQ(json::parse(a.koerper)["meldung"], "Board-Daten gibt es nur als Abruf der eigenen Seite.");
    EXPECT_EQ(json::parse(holen("/_zelta/uebersicht.json", owner, {}).koerper)["meldung"],
              "Anfrage ohne x-zelta-Kopf abgelehnt.");
}

TEST_F(UebersichtServer, SeiteMitEingebettetenDaten) {
    const auto a = holen("/", owner, {}, "", "af.a&b.localhost:" + std::to_string(lauscher.port()));
    ASSERT_EQ(a.status, 200) << a.koerper;
    EXPECT_EQ(a.kopf.at("content-type"), "text/html; charset=utf-8");
    EXPECT_EQ(a.kopf.at("x-frame-options"), "SAMEORIGIN");
    EXPECT_EQ(a.kopf.at("x-content-type-options"), "nosniff");
    EXPECT_EQ(a.kopf.at("cache-control"), "no-cache");
    EXPECT_NE(a.koerper.find("<html lang=\"de\" data-theme=\"hell\">"), std::string::npos);
    EXPECT_NE(
        a.koerper.find("href=\"http://a&amp;b.localhost:" + std::to_string(lauscher.port()) + "/\">Zum OS"),
        std::string::npos);
    // The project name cannot end the script element.
    EXPECT_EQ(a.koerper.find("</script><b>"), std::string::npos);
    const auto anfang = a.koerper.find("window.UEB = ");
    ASSERT_NE(anfang, std::string::npos);
    const auto ende = a.koerper.find(";</script>", anfang);
    const json d = json::parse(a.koerper.substr(anfang + 13, ende - anfang - 13));
    EXPECT_EQ(d["zeitraum"], 7);
    EXPECT_EQ(d["projekte"][0]["name"], "Zelta OS </script><b>");
    EXPECT_NE(a.koerper.find("Zelta OS \\u003c/script>\\u003cb>"), std::string::npos);

    const auto skript = holen("/_zelta/uebersicht.js", "", {});
    EXPECT_EQ(skript.status, 200);
    EXPECT_EQ(skript.kopf.at("content-type"), "text/javascript; charset=utf-8");
    EXPECT_EQ(skript.kopf.at("cache-control"), "no-cache");
    EXPECT_NE(skript.koerper.find("/_zelta/uebersicht.json?tage="), std::string::npos);
    // Without a session the data route asks for one.
    EXPECT_EQ(holen("/_zelta/uebersicht.json", "").status, 401);
}

TEST_F(UebersichtServer, GitSpiegelImProjekt) {
    const fs::path bare = spiegel / "zelta-os.git";
    test::git(spiegel, {"init", "-q", "--bare", bare.string()});
    const fs::path arbeit = ordner.pfad() / "arbeit-git";
    test::git(ordner.pfad(), {"init", "-q", arbeit.string()});
    test::datei_schreiben(arbeit / "a.txt", "a");
    test::git(arbeit, {"add", "-A"});
    test::git(arbeit, {"commit", "-q", "-m", "x"});
    test::git(arbeit, {"push", "-q", bare.string(), "HEAD:refs/heads/main"});
    const json d = json::parse(holen("/_zelta/uebersicht.json", owner).koerper);
    const json& kachel = d["projekte"][0];
    ASSERT_GE(kachel["git"]["zahl"].get<int>(), 1) << d.dump();
    EXPECT_EQ(kachel["git"]["neueste"][0]["titel"], "x");
    EXPECT_TRUE(std::regex_match(kachel["zuletzt"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.000Z)")))
        << kachel["zuletzt"];
    // The commit counts as a step of today, on the tile and account-wide.
    EXPECT_GE(kachel["schritte"].back().get<int>(), 1);
    EXPECT_GE(d["kennzahlen"]["schritte_heute"].get<int>(), 1);

    // Another mirror folder holding the same repository, read without git on the search path.
    const fs::path zweiter = ordner.pfad() / "spiegel2";
    fs::create_directories(zweiter);
    fs::copy(bare, zweiter / "zelta-os.git", fs::copy_options::recursive);
    test::UmgebungSetzen anderer("ZELTA_GIT_SPIEGEL", zweiter.string());
    test::UmgebungSetzen pfad("PATH", (ordner.pfad() / "leer").string());
    const auto ohne = holen("/_zelta/uebersicht.json?tage=30", owner);
    ASSERT_EQ(ohne.status, 200);
    EXPECT_EQ(json::parse(ohne.koerper)["projekte"][0]["git"]["zahl"], 0);
}

TEST_F(UebersichtServer, HaengendesGitEndetAnSeinerFrist) {
    fs::create_directories(spiegel / "zelta-os.git");
    const fs::path bin = ordner.pfad() / "bin";
    const fs::path pid = ordner.pfad() / "pid";
    test::datei_schreiben(bin / "git", "#!/bin/sh\nsleep 300 &\necho $! > " + pid.string() + "\nwait\n");
    fs::permissions(bin / "git", fs::perms::owner_all);
    test::UmgebungSetzen pfad("PATH", bin.string() + ":/usr/bin:/bin");
    const auto beginn = std::chrono::steady_clock::now();
    auto uebersicht = std::async(std::launch::async, [&] { return holen("/_zelta/uebersicht.json", owner); });
    ASSERT_TRUE(test::warten_bis([&] { return fs::exists(pid) && fs::file_size(pid) > 0; }));
    // Meanwhile the server answers: the pages host, the API and the database.
    EXPECT_EQ(holen("/_zelta/uebersicht.js", "", {}).status, 200);
    EXPECT_EQ(test::anfrage(lauscher.port(), "GET", "/api/v1/chats", {.token = owner}).status, 200);
    EXPECT_EQ(uebersicht.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    const auto a = uebersicht.get();
    const auto dauer = std::chrono::steady_clock::now() - beginn;
    ASSERT_EQ(a.status, 200) << a.koerper;
    EXPECT_EQ(json::parse(a.koerper)["projekte"][0]["git"]["zahl"], 0);
    EXPECT_GE(dauer, std::chrono::seconds(9));
    EXPECT_LT(dauer, std::chrono::seconds(25));
    // The limit ended the whole process group, the sleeping child too.
    std::ifstream f(pid);
    int kind = 0;
    f >> kind;
    ASSERT_GT(kind, 0);
    auto lebt = [&] {
        std::ifstream stat("/proc/" + std::to_string(kind) + "/stat");
        std::string nr, name, zustand_text;
        return static_cast<bool>(stat >> nr >> name >> zustand_text) && zustand_text != "Z";
    };
    EXPECT_TRUE(test::warten_bis([&] { return !lebt(); }, std::chrono::seconds(5)));
}

} // namespace

namespace {

TEST_F(UebersichtServer, ChromiumZeichnetKartenUndHoltNeu) {
    // Five tiles in a grid that fits four columns: no row may be left with a single tile.
    for (int i = 2; i <= 5; ++i)
        projekt(zustand, "p" + std::to_string(i), "o", "Projekt " + std::to_string(i));
    lib::ProzessAuftrag p;
    p.programm = "node";
    p.argumente = {std::string(ZELTA_MEIN_PLAN_TESTS) + "/uebersicht_seite.mjs", "http://" + host() + "/",
                   owner, ZELTA_AUSSEN_KLIENTEN};
    p.umgebung = {"PATH=/usr/bin:/bin", "HOME=" + ordner.pfad().string()};
    p.zeitlimit = std::chrono::seconds(90);
    std::string aus;
    auto e = lib::prozess_ausfuehren(p,
                                     [&](std::string_view z) {
                                         aus += z;
                                         return true;
                                     },
                                     {});
    ASSERT_EQ(e.exit_code, 0) << e.fehlerausgabe;
    const json r = json::parse(aus, nullptr, false);
    ASSERT_TRUE(r.is_object()) << aus;
    EXPECT_EQ(r["status"], 200);
    EXPECT_EQ(r["fehler"], json::array()) << r.dump();
    const json& vorher = r["vorher"];
    EXPECT_EQ(vorher["karten"], 5);
    EXPECT_EQ(vorher["namen"][0], "Projekt 2");
    EXPECT_EQ(vorher["spalten"], 3) << vorher.dump();
    EXPECT_EQ(vorher["reihen"], json({3, 2})) << vorher.dump();
    EXPECT_EQ(vorher["zellen"], 7);
    EXPECT_EQ(vorher["kacheln"], json({"Projekte", "Läuft jetzt", "Schritte heute erledigt", "Tokens heute",
                                       "Antworten heute", "Tokens 7 Tage"}));
    EXPECT_EQ(vorher["fragen"].size(), 5u);
    EXPECT_EQ(vorher["adresse"], "/");
    // The embedded 7 days need no fetch; choosing 30 days fetches and draws again.
    EXPECT_EQ(r["abrufe"].size(), 1u) << r.dump();
    EXPECT_EQ(r["datenStatus"], 200);
    const json& nachher = r["nachher"];
    EXPECT_EQ(nachher["adresse"], "/?tage=30");
    EXPECT_EQ(nachher["gedrueckt"], "true");
    EXPECT_EQ(nachher["kacheln"][5], "Tokens 30 Tage");
    EXPECT_EQ(nachher["karten"], 5);
    EXPECT_EQ(nachher["reihen"], json({3, 2}));
    EXPECT_EQ(nachher["meldung"], "");
    EXPECT_EQ(nachher["stand"], "live · aktualisiert gerade");
}

} // namespace
