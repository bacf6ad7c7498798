// Hook runs through the built-in shell (external programs as real child processes): output,
// context texts, stops, the time limit, the hook log and which hooks run.
#include "ereignisse/ereignisse.hpp"
#include "kontrolle/kontrolle.hpp"
#include "programm/programm.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

class Hooks : public ::testing::Test {
  protected:
    test::TempOrdner ordner;
    std::optional<ereignisse::ServerZustand> zustand;
    kontrolle::HookStart start;
    std::string wurzel;

    void SetUp() override {
        wurzel = ordner / "arbeit/konto-k"; // does not exist yet
        anlegen("lokal");
    }

    void anlegen(const std::string& art) {
        ereignisse::ServerKonfig konfig;
        konfig.art = art;
        zustand.reset();
        zustand = ereignisse::zustand_anlegen(ordner / fmt::format("zelta-{}.db", art), konfig);
        test::konto_anlegen(*zustand, {.id = "k"});
        test::konto_anlegen(*zustand, {.id = "s", .rolle = "staff"});
    }

    void exec(const std::string& sql) { zustand->db()->exec(sql); }

    // A hook with the given creation time; the id names it in the checks.
    void hook(const std::string& id, const std::string& befehl,
              const std::string& ereignis = "nachricht_gesendet", const std::string& konto = "k", int an = 1,
              const std::string& erstellt = "2026-01-01T00:00:00.000Z") {
        SQLite::Statement s(*zustand->db(),
                            "INSERT INTO hooks(id, konto_id, ereignis, befehl, an, erstellt_at) "
                            "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
        s.bind(1, id);
        s.bind(2, konto);
        s.bind(3, ereignis);
        s.bind(4, befehl);
        s.bind(5, an);
        s.bind(6, erstellt);
        s.exec();
    }

    std::vector<kontrolle::HookErgebnis> ausfuehren(const std::string& konto, const std::string& ereignis,
                                                    const json& nutzlast) {
        return kontrolle::hooks_ausfuehren(*zustand, konto, ereignis, nutzlast, wurzel, start);
    }

    // The log rows of all hooks, oldest first: hook id, input, exit code (null on the time limit), test flag.
    json protokoll() {
        SQLite::Statement s(
            *zustand->db(),
            "SELECT hook_id, eingabe, exit_code, test, ausgabe, fehler FROM hook_protokoll ORDER BY id");
        json zeilen = json::array();
        while (s.executeStep())
            zeilen.push_back({s.getColumn(0).getString(), s.getColumn(1).getString(),
                              s.getColumn(2).isNull() ? json(nullptr) : json(s.getColumn(2).getInt()),
                              s.getColumn(3).getInt(), s.getColumn(4).getString(),
                              s.getColumn(5).getString()});
        return zeilen;
    }
};

TEST_F(Hooks, ReihenfolgeEingabeUndKontext) {
    const json nutzlast = {
        {"ereignis", "nachricht_gesendet"}, {"chat", "c1"}, {"text", "Hallo $(touch boese) `id`"}};
    // Same creation time: insertion order; an older hook inserted last runs first.
    hook("h-json", R"(printf '{"kontext": "  aus JSON  "}')", "nachricht_gesendet", "k", 1,
         "2026-01-02T00:00:00.000Z");
    hook("h-text", "echo '  schlichter Text  '", "nachricht_gesendet", "k", 1, "2026-01-02T00:00:00.000Z");
    hook("h-cat", "cat", "nachricht_gesendet", "k", 1, "2026-01-02T00:00:00.000Z");
    hook("h-pwd", "pwd", "nachricht_gesendet", "k", 1, "2026-01-01T00:00:00.000Z");
    // Not run: switched off, another event, another account.
    hook("h-aus", "echo aus", "nachricht_gesendet", "k", 0);
    hook("h-start", "echo start", "sitzung_start");
    hook("h-fremd", "echo fremd", "nachricht_gesendet", "s");

    auto e = ausfuehren("k", "nachricht_gesendet", nutzlast);
    ASSERT_EQ(e.size(), 4u);
    for (const auto& r : e) {
        EXPECT_EQ(r.code, 0) << r.fehler;
        EXPECT_EQ(r.fehler, "");
    }
    // The work folder was created and is the command's working folder.
    EXPECT_TRUE(fs::is_directory(wurzel));
    EXPECT_EQ(e[0].ausgabe, fs::canonical(wurzel).string() + "\n");
    EXPECT_EQ(kontrolle::hook_kontext_lesen(e[1]), "aus JSON");
    EXPECT_EQ(kontrolle::hook_kontext_lesen(e[2]), "schlichter Text");
    // The event data arrives on standard input as compact JSON, and only there: the command text
    // never sees it, so nothing in it is run.
    EXPECT_EQ(e[3].ausgabe, nutzlast.dump());
    EXPECT_FALSE(fs::exists(fs::path(wurzel) / "boese"));
    // A JSON object without a "kontext" text gives no context.
    EXPECT_EQ(kontrolle::hook_kontext_lesen(e[3]), std::nullopt);

    json log = protokoll();
    ASSERT_EQ(log.size(), 4u);
    const char* ids[] = {"h-pwd", "h-json", "h-text", "h-cat"};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(log[i][0], ids[i]);
        EXPECT_EQ(log[i][1], nutzlast.dump());
        EXPECT_EQ(log[i][2], 0);
        EXPECT_EQ(log[i][3], 0);
    }

    // The other event runs only its own hook.
    auto s = ausfuehren("k", "sitzung_start", nutzlast);
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].ausgabe, "start\n");
    EXPECT_TRUE(ausfuehren("k", "lauf_fertig", nutzlast).empty());
}

TEST_F(Hooks, StoppMitExitZwei) {
    hook("h1", "echo kaputt >&2; exit 1");
    hook("h2", "echo '  Nicht erlaubt  ' >&2; exit 2");
    hook("h3", "echo danach");
    auto e = ausfuehren("k", "nachricht_gesendet", json{{"text", "x"}});
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[0].code, 1);
    EXPECT_EQ(e[0].fehler, "kaputt\n");
    EXPECT_EQ(kontrolle::stopp_grund(e[0]), std::nullopt);
    EXPECT_EQ(kontrolle::hook_kontext_lesen(e[0]), std::nullopt);
    EXPECT_EQ(e[1].code, 2);
    EXPECT_EQ(kontrolle::stopp_grund(e[1]), "Nicht erlaubt");
    // The hook after the stop is neither run nor logged.
    json log = protokoll();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[1][0], "h2");
    EXPECT_EQ(log[1][2], 2);
    EXPECT_EQ(log[1][5], "  Nicht erlaubt  \n");

    // A script the shell cannot parse ends with 2 as well, its message being the reason.
    exec("DELETE FROM hooks");
    hook("h-syntax", "fi");
    auto s = ausfuehren("k", "nachricht_gesendet", json::object());
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].code, 2);
    auto grund = kontrolle::stopp_grund(s[0]);
    ASSERT_TRUE(grund);
    EXPECT_NE(grund->find("Syntaxfehler"), std::string::npos) << *grund;
}

TEST_F(Hooks, Zeitgrenze) {
    start.zeitlimit = std::chrono::seconds(1);
    hook("h-lang", "sleep 20");
    hook("h-danach", "echo danach");
    auto vorher = std::chrono::steady_clock::now();
    auto e = ausfuehren("k", "nachricht_gesendet", json::object());
    auto dauer = std::chrono::steady_clock::now() - vorher;
    EXPECT_LT(dauer, std::chrono::seconds(10));
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[0].code, std::nullopt);
    EXPECT_EQ(e[0].fehler, "\nZeitgrenze 1 s überschritten, Befehl beendet.");
    EXPECT_GE(e[0].dauer_ms, 1000u);
    EXPECT_LT(e[0].dauer_ms, 10000u);
    // No exit code is no stop: the next hook runs.
    EXPECT_EQ(kontrolle::stopp_grund(e[0]), std::nullopt);
    EXPECT_EQ(e[1].code, 0);
    EXPECT_EQ(e[1].ausgabe, "danach\n");
    json log = protokoll();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0][2], nullptr);
    EXPECT_EQ(log[0][5], "\nZeitgrenze 1 s überschritten, Befehl beendet.");
}

TEST_F(Hooks, AusgabeGekuerzt) {
    fs::create_directories(wurzel);
    auto schreiben = [&](const std::string& name, const std::string& inhalt) {
        std::ofstream(fs::path(wurzel) / name, std::ios::binary) << inhalt;
    };
    auto wiederholen = [](const std::string& teil, size_t n) {
        std::string s;
        for (size_t i = 0; i < n; ++i)
            s += teil;
        return s;
    };
    schreiben("ascii.txt", wiederholen("a", 25000) + "\n");
    schreiben("zwei.txt", wiederholen("ä", 15000) + "\n"); // 30000 bytes, 15000 characters
    schreiben("viele.txt", wiederholen("ö", 25000) + "\n");
    struct Fall {
        const char* befehl;
        std::string ausgabe, fehler;
    };
    const Fall faelle[] = {
        {"cat ascii.txt", wiederholen("a", 20000), ""},
        {"cat zwei.txt", wiederholen("ä", 15000) + "\n", ""},
        {"cat viele.txt", wiederholen("ö", 20000), ""},
        {"cat ascii.txt >&2", "", wiederholen("a", 20000)},
        {"cat zwei.txt >&2", "", wiederholen("ä", 15000) + "\n"},
    };
    for (const auto& f : faelle) {
        auto e = kontrolle::hook_befehl_ausfuehren(f.befehl, json::object(), wurzel, start);
        EXPECT_EQ(e.code, 0) << f.befehl;
        EXPECT_TRUE(e.ausgabe == f.ausgabe) << f.befehl << ": " << e.ausgabe.size() << " Bytes";
        EXPECT_TRUE(e.fehler == f.fehler) << f.befehl << ": " << e.fehler.size() << " Bytes";
    }
}

TEST_F(Hooks, ExterneProgrammeMitEingabe) {
    auto pfad = kontrolle::hook_befehl_ausfuehren("tr a-z A-Z", json("klein"), wurzel, start);
    EXPECT_EQ(pfad.code, 0) << pfad.fehler;
    EXPECT_EQ(pfad.ausgabe, "\"KLEIN\"");
}

TEST_F(Hooks, NurStaffInDerCloud) {
    anlegen("cloud");
    hook("h-k", "echo k", "nachricht_gesendet", "k");
    hook("h-s", "echo s", "nachricht_gesendet", "s");
    // A hook left behind by an account that is gone.
    exec("PRAGMA foreign_keys=OFF");
    hook("h-x", "echo x", "nachricht_gesendet", "weg");
    exec("PRAGMA foreign_keys=ON");
    EXPECT_TRUE(ausfuehren("k", "nachricht_gesendet", json::object()).empty());
    EXPECT_TRUE(ausfuehren("weg", "nachricht_gesendet", json::object()).empty());
    auto e = ausfuehren("s", "nachricht_gesendet", json::object());
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].ausgabe, "s\n");
    json log = protokoll();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0][0], "h-s");
    {
        auto db = zustand->db();
        EXPECT_FALSE(kontrolle::befehle_erlaubt(*zustand, db, "k"));
        EXPECT_TRUE(kontrolle::befehle_erlaubt(*zustand, db, "s"));
        EXPECT_FALSE(kontrolle::befehle_erlaubt(*zustand, db, "weg"));
    }
}

TEST_F(Hooks, ProtokollBehaeltZweihundert) {
    hook("h1", "echo 1");
    hook("h2", "echo 2");
    kontrolle::HookErgebnis r{"aus", "err", std::nullopt, 7};
    {
        auto db = zustand->db();
        kontrolle::hook_protokollieren(db, "h2", json{{"n", -1}}, r, false);
        for (int i = 0; i < 205; ++i)
            kontrolle::hook_protokollieren(db, "h1", json{{"n", i}}, r, i % 2 == 0);
    }
    SQLite::Statement s(*zustand->db(),
                        "SELECT hook_id, count(*), min(eingabe), max(exit_code IS NULL), "
                        "min(dauer_ms), sum(test) FROM hook_protokoll GROUP BY hook_id ORDER BY hook_id");
    ASSERT_TRUE(s.executeStep());
    EXPECT_EQ(s.getColumn(0).getString(), "h1");
    EXPECT_EQ(s.getColumn(1).getInt(), 200);
    EXPECT_EQ(s.getColumn(3).getInt(), 1);
    EXPECT_EQ(s.getColumn(4).getInt(), 7);
    EXPECT_EQ(s.getColumn(5).getInt(), 100); // inputs 5..204, the even ones are test runs
    ASSERT_TRUE(s.executeStep());
    EXPECT_EQ(s.getColumn(0).getString(), "h2");
    EXPECT_EQ(s.getColumn(1).getInt(), 1);
    s.reset();
    SQLite::Statement aelteste(*zustand->db(),
                               "SELECT eingabe FROM hook_protokoll WHERE hook_id='h1' ORDER BY id LIMIT 1");
    ASSERT_TRUE(aelteste.executeStep());
    EXPECT_EQ(aelteste.getColumn(0).getString(), R"({"n":5})");
}

TEST(HookTexte, KontextUndStoppGrund) {
    using kontrolle::HookErgebnis;
    struct Fall {
        HookErgebnis ergebnis;
        std::optional<std::string> kontext, grund;
    };
    const std::string lang(600, 'g');
    const Fall faelle[] = {
        {{" \n text \n", "", 0}, "text", std::nullopt},
        {{R"({"kontext": " x "})", "", 0}, "x", std::nullopt},
        {{R"({"kontext": 5})", "", 0}, std::nullopt, std::nullopt},
        {{R"({"kontext": "  "})", "", 0}, std::nullopt, std::nullopt},
        {{R"({"anders": "x"})", "", 0}, std::nullopt, std::nullopt},
        // Not an object: the text itself.
        {{R"(["x"])", "", 0}, R"(["x"])", std::nullopt},
        {{"{kein json", "", 0}, "{kein json", std::nullopt},
        {{"   ", "", 0}, std::nullopt, std::nullopt},
        // Only exit code 0 gives context; only 2 stops.
        {{"text", "grund", 1}, std::nullopt, std::nullopt},
        {{"text", "grund", std::nullopt}, std::nullopt, std::nullopt},
        {{"text", " \u00A0grund\n", 2}, std::nullopt, "grund"},
        {{"text", " \n ", 2}, std::nullopt, "ohne Grund"},
        {{"", "", 2}, std::nullopt, "ohne Grund"},
        {{"", lang, 2}, std::nullopt, std::string(500, 'g')},
    };
    for (const auto& f : faelle) {
        EXPECT_EQ(kontrolle::hook_kontext_lesen(f.ergebnis), f.kontext) << f.ergebnis.ausgabe;
        EXPECT_EQ(kontrolle::stopp_grund(f.ergebnis), f.grund) << f.ergebnis.fehler;
    }
}

} // namespace

namespace {

// Rewind states: a file over the bound and a chat whose states are full keep nothing, and say so.
TEST(DateiStaende, GrenzenJeDateiUndJeChat) {
    test::TempOrdner ordner;
    ereignisse::ServerKonfig konfig;
    auto zustand = ereignisse::zustand_anlegen(ordner / "zelta.db", konfig);
    test::konto_anlegen(zustand, {.id = "k"});
    test::chat_anlegen(zustand, {.id = "c", .konto = "k"});
    test::nachricht_anlegen(zustand, {.id = "n1", .chat = "c", .rolle = "ki"});
    test::nachricht_anlegen(zustand, {.id = "n2", .chat = "c", .rolle = "ki"});
    const fs::path arbeit = ordner / "arbeit";
    fs::create_directories(arbeit);
    auto merken = [&](const std::string& nachricht, const std::string& name, size_t bytes) {
        test::datei_schreiben(arbeit / name, std::string(bytes, 'x'));
        return kontrolle::datei_stand_merken(*zustand.datenbank, "c", nachricht, arbeit, arbeit / name);
    };
    auto zeilen = [&] {
        return test::zeilen_lesen(zustand, "SELECT pfad, length(inhalt) AS n FROM datei_staende ORDER BY id");
    };
    using kontrolle::StandMerken;
    EXPECT_EQ(merken("n1", "zu_gross.bin", kontrolle::STAND_DATEI_MAX + 1), StandMerken::datei_zu_gross);
    EXPECT_EQ(merken("n1", "genau.bin", kontrolle::STAND_DATEI_MAX), StandMerken::gemerkt);
    EXPECT_EQ(zeilen().size(), 1u);
    // Seven more full-size states fill the chat's total exactly; the next one does not fit.
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(merken("n1", fmt::format("f{}.bin", i), kontrolle::STAND_DATEI_MAX), StandMerken::gemerkt);
    EXPECT_EQ(merken("n1", "noch.bin", 1), StandMerken::chat_voll);
    // A state the answer already keeps stays kept, and a missing file (no bytes) still fits.
    EXPECT_EQ(merken("n1", "genau.bin", 1), StandMerken::gemerkt);
    EXPECT_EQ(kontrolle::datei_stand_merken(*zustand.datenbank, "c", "n2", arbeit, arbeit / "neu.bin"),
              StandMerken::gemerkt);
    {
        auto db = zustand.db();
        // A node file's bytes are held to the same bounds.
        EXPECT_EQ(kontrolle::datei_stand_merken(db, "c", "n2", "k.bin", "node:/k.bin",
                                                std::string(kontrolle::STAND_DATEI_MAX + 1, 'k')),
                  StandMerken::datei_zu_gross);
        EXPECT_EQ(kontrolle::datei_stand_merken(db, "c", "n2", "k.bin", "node:/k.bin", std::string("k")),
                  StandMerken::chat_voll);
    }
    const auto alle = zeilen();
    ASSERT_EQ(alle.size(), 9u);
    EXPECT_EQ(alle.back()["pfad"], "neu.bin");
    EXPECT_TRUE(alle.back()["n"].is_null());
    EXPECT_EQ(kontrolle::stand_hinweis(StandMerken::gemerkt, "a.txt"), std::nullopt);
    EXPECT_EQ(kontrolle::stand_hinweis(StandMerken::chat_voll, "a.txt"),
              "Hinweis: Diese Änderung an a.txt lässt sich nicht zurückspulen, denn die gespeicherten Stände "
              "dieses Chats haben ihre Grenze von 64 MiB erreicht.");
}

} // namespace
