// The collection of local coding-agent sessions end to end: session files in a temporary home, the
// real program's one-pass mode against the real server on loopback, paired through the server's
// route; what the server stores and mirrors, and what the app keeps in lokal-laeufe.json.
#include "db/db.hpp"
#include "hilfen.hpp"
#include "lokal_laeufe/lokal_laeufe.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

#include <fstream>
#include <regex>

#include <SQLiteCpp/SQLiteCpp.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string SITZUNG = "1a2b3c4d-5e6f-4711-8000-00000000beef";

std::string zeile(const json& j) {
    return j.dump() + "\n";
}

std::string frage(const std::string& uuid, const std::string& zeit, const std::string& text) {
    return zeile({{"type", "user"}, {"uuid", uuid}, {"timestamp", zeit}, {"message", {{"content", text}}}});
}

std::string antwort(const std::string& id, const std::string& zeit, int64_t aus,
                    json inhalt = json::array()) {
    return zeile({{"type", "assistant"},
                  {"uuid", "u-" + id + "-" + zeit},
                  {"timestamp", zeit},
                  {"message",
                   {{"id", id},
                    {"model", "modell-a"},
                    {"content", inhalt},
                    {"usage",
                     {{"input_tokens", 10},
                      {"cache_read_input_tokens", 100},
                      {"cache_creation_input_tokens", 0},
                      {"output_tokens", aus}}}}}});
}

// n rounds of one run, each its own message.
std::string viele_runden(const std::string& vorn, int n) {
    std::string text = frage(vorn + "-u", "2026-12-16T10:00:00.000Z", "Bitte alles aufräumen und prüfen");
    for (int i = 0; i < n; ++i)
        text += antwort(vorn + "-" + std::to_string(i), "2026-12-16T10:00:01.000Z", 1);
    return text;
}

class LokalLaeufe : public test::ServerTest {
  protected:
    fs::path app = ordner.pfad() / "app";
    fs::path daten = app / "install" / "daten";
    fs::path projekte = app / "heim" / ".claude" / "projects";
    fs::path projekt = projekte / "-srv-webshop";
    std::string browser, token;

    void SetUp() override {
        {
            SQLite::Database db = db::oeffnen(db_pfad);
            test::konto_anlegen(db, {.id = "a", .anzeigename = "A", .hauptnutzer = true});
            browser = test::sitzung_anlegen(db, {.konto = "a"});
        }
        grund_umgebung = {{"ZELTA_ART", "lokal"}, {"ZELTA_CLOUD", "aus"}};
        starten();
        const auto gekoppelt =
            test::anfrage(port, "POST", "/api/v1/heimnetz/koppeln",
                          {.token = browser, .koerper = json{{"name", "Werkbank"}}.dump()});
        ASSERT_EQ(gekoppelt.status, 200) << gekoppelt.koerper;
        token = json::parse(gekoppelt.koerper)["token"];
        koppeln("http://127.0.0.1:" + std::to_string(port) + "/", token);
    }
    void TearDown() override { server.reset(); }

    void koppeln(const std::string& adresse, const std::string& mit) {
        test::datei_schreiben(daten / "heimnetz.json", json{{"server", adresse}, {"token", mit}}.dump());
    }
    test::Ergebnis einmal() {
        return desktop_test::ausfuehren(ZELTA_OS_PROGRAMM, {"--lokal-laeufe-einmal"},
                                        desktop_test::app_umgebung(app));
    }
    void gesendet(uint64_t runden, uint64_t schritte) {
        const auto e = einmal();
        EXPECT_EQ(e.aus, "lokal-laeufe: " + std::to_string(runden) + " Runden aus " +
                             std::to_string(schritte) + " Lese-Schritten gesendet\n")
            << e.fehler;
        EXPECT_EQ(e.code, 0);
    }
    json stand() { return json::parse(desktop_test::lesen(daten / "lokal-laeufe.json"), nullptr, false); }
    void anhaengen(const fs::path& datei, const std::string& text) {
        std::ofstream(datei, std::ios::app | std::ios::binary) << text;
    }
};

TEST_F(LokalLaeufe, SitzungWirdVerborgenerChatUndNurNeueZeilenGehenHoch) {
    const fs::path datei = projekt / (SITZUNG + ".jsonl");
    test::datei_schreiben(
        datei, frage("u-1", "2026-12-16T15:23:30.000Z", "Lies die Datei") +
                   antwort("msg_01", "2026-12-16T15:23:31.000Z", 5,
                           json::array({{{"type", "tool_use"},
                                         {"name", "Read"},
                                         {"input", {{"file_path", "/srv/webshop/index.html"}}}}})) +
                   antwort("msg_01", "2026-12-16T15:23:37.123Z", 40));
    gesendet(1, 1);

    const std::string chat = wert("SELECT id FROM chats WHERE agent_id LIKE 'lokal:%'");
    EXPECT_TRUE(std::regex_match(chat, std::regex("lokal-[0-9a-f]{24}"))) << chat;
    EXPECT_EQ(wert("SELECT titel FROM chats WHERE id='" + chat + "'"),
              "lokal \u00b7 Werkbank \u00b7 Sitzung 1a2b3c4d");
    EXPECT_EQ(
        wert("SELECT msg_id || '|' || lauf || '|' || tokens_ein || '|' || tokens_aus || '|' || werkzeuge || "
             "'|' || ergebnis || '|' || dauer_ms || '|' || geraet FROM lokal_runden"),
        "msg_01|u-1|110|40|1|werkzeug|7123|Werkbank");
    EXPECT_EQ(wert("SELECT lauf || '|' || zustand FROM lokal_laeufe"), "u-1|fertig");
    const json s = stand();
    const std::string schluessel = "-srv-webshop/" + SITZUNG + ".jsonl";
    EXPECT_EQ(s["regeln"], 3);
    EXPECT_EQ(s["server"], "http://127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(s["dateien"][schluessel]["groesse"], fs::file_size(datei));
    EXPECT_EQ(s["dateien"][schluessel]["stand"]["pos"], fs::file_size(datei));
    EXPECT_EQ(s["dateien"][schluessel]["stand"]["letzte"]["id"], "msg_01");

    // Nothing new: the file is not read, the state is written again unchanged.
    const std::string vorher = desktop_test::lesen(daten / "lokal-laeufe.json");
    gesendet(0, 0);
    EXPECT_EQ(desktop_test::lesen(daten / "lokal-laeufe.json"), vorher);
    EXPECT_FALSE(fs::exists(daten / "lokal-laeufe.json.neu"));

    // A line still being written is left until its line feed is there.
    const std::string neu = antwort("msg_02", "2026-12-16T15:24:00.000Z", 7);
    anhaengen(datei, neu.substr(0, 50));
    gesendet(0, 0);
    EXPECT_EQ(stand()["dateien"][schluessel]["stand"]["pos"], fs::file_size(datei) - 50);
    anhaengen(datei, neu.substr(50));
    gesendet(2, 1); // msg_01 finished, msg_02 still open
    EXPECT_EQ(
        wert("SELECT group_concat(msg_id || ':' || tokens_aus, ',') FROM (SELECT * FROM lokal_runden ORDER "
             "BY msg_id)"),
        "msg_01:40,msg_02:7");
    EXPECT_EQ(stand()["dateien"][schluessel]["stand"]["pos"], fs::file_size(datei));

    // Another server address starts the history anew; the server stores the same rounds again in place.
    koppeln("http://localhost:" + std::to_string(port), token);
    gesendet(2, 1);
    EXPECT_EQ(stand()["server"], "http://localhost:" + std::to_string(port));
    EXPECT_EQ(zahl("SELECT COUNT(*) FROM lokal_runden"), 2);
    EXPECT_EQ(zahl("SELECT COUNT(*) FROM chats WHERE agent_id LIKE 'lokal:%'"), 1);
    EXPECT_EQ(zahl("SELECT COUNT(*) FROM nachrichten WHERE chat_id='" + chat + "'"), 1);
    EXPECT_EQ(zahl("SELECT COUNT(*) FROM modell_runden WHERE chat_id='" + chat + "'"), 2);
}

TEST_F(LokalLaeufe, FehlerDesServersLassenDenStandStehen) {
    const fs::path datei = projekt / (SITZUNG + ".jsonl");
    test::datei_schreiben(datei, frage("u-1", "2026-12-16T15:23:30.000Z", "eine Frage") +
                                     antwort("m1", "2026-12-16T15:23:31.000Z", 3));
    test::datei_schreiben(daten / "lokal-laeufe.json",
                          R"({"dateien":{},"regeln":3,"server":"http://127.0.0.1:)" + std::to_string(port) +
                              R"(","von_hand":1})");
    const std::string vorher = desktop_test::lesen(daten / "lokal-laeufe.json");
    sql("CREATE TRIGGER voll BEFORE INSERT ON lokal_runden BEGIN SELECT RAISE(ABORT, 'voll'); END");
    auto e = einmal();
    EXPECT_TRUE(e.aus.starts_with("lokal-laeufe: Fehler 500 Internal Server Error {\"fehler\":\"intern\""))
        << e.aus;
    EXPECT_EQ(e.code, 1);
    EXPECT_EQ(desktop_test::lesen(daten / "lokal-laeufe.json"), vorher);
    EXPECT_NE(desktop_test::lesen(daten / "lokal-laeufe.log").find(" Fehler: 500 Internal Server Error "),
              std::string::npos);

    koppeln("http://127.0.0.1:" + std::to_string(port), "zxpr_falsch");
    e = einmal();
    EXPECT_TRUE(e.aus.starts_with("lokal-laeufe: Fehler 401 Unauthorized {\"fehler\":\"nicht_angemeldet\""))
        << e.aus;
    EXPECT_EQ(e.code, 1);
    EXPECT_EQ(desktop_test::lesen(daten / "lokal-laeufe.json"), vorher);

    // Once the server takes it, the same records arrive; a key added by hand survives.
    sql("DROP TRIGGER voll");
    koppeln("http://127.0.0.1:" + std::to_string(port), token);
    gesendet(1, 1);
    EXPECT_EQ(zahl("SELECT COUNT(*) FROM lokal_runden"), 1);
    EXPECT_EQ(stand()["von_hand"], 1);
}

TEST_F(LokalLaeufe, KeineAnfrageUeberDerGrenzeDesServers) {
    // 2999 rounds of the older file and 3000 of the newer would make one request of 5999, which the
    // server refuses for ever; 6000 rounds of one file go in two requests.
    const fs::path alt = projekt / "alt.jsonl", neu = projekt / "neu.jsonl",
                   gross = projekte / "-p2" / "gross.jsonl";
    test::datei_schreiben(alt, viele_runden("a", 2999));
    test::datei_schreiben(neu, viele_runden("n", 3000));
    test::datei_schreiben(gross, viele_runden("g", 6000));
    const auto jetzt = fs::file_time_type::clock::now();
    fs::last_write_time(alt, jetzt - std::chrono::hours(3));
    fs::last_write_time(neu, jetzt - std::chrono::hours(2));
    fs::last_write_time(gross, jetzt - std::chrono::hours(1));
    gesendet(11999, 3);
    // The last round of each file is still open and comes as a snapshot.
    EXPECT_EQ(zahl("SELECT COUNT(*) FROM lokal_runden"), 11999);
    EXPECT_EQ(zahl("SELECT COUNT(DISTINCT sitzung) FROM lokal_runden"), 3);
    gesendet(0, 0);
}

TEST_F(LokalLaeufe, WelcheDateienSitzungenSindUndHelferTitel) {
    const std::string titel = "Schreib max@example.org wegen der Rechnung im Webshop";
    test::datei_schreiben(projekt / (SITZUNG + ".jsonl"), frage("u-1", "2026-12-16T15:23:30.000Z", titel) +
                                                              antwort("h1", "2026-12-16T15:23:31Z", 1));
    const fs::path helfer = projekt / SITZUNG / "subagents";
    test::datei_schreiben(helfer / "agent-a1.jsonl", antwort("h2", "2026-12-16T15:23:32Z", 2));
    test::datei_schreiben(helfer / "agent-a1.meta.json", json{{"description", std::string(100, 'd')}}.dump());
    test::datei_schreiben(helfer / "journal.jsonl",
                          "kaputt\n" + zeile({{"agentId", "a1"}, {"label", "Prüfer"}}));
    test::datei_schreiben(helfer / "tief" / "agent-b2.jsonl", antwort("h3", "2026-12-16T15:23:33Z", 3));
    test::datei_schreiben(helfer / "tief" / "agent-b2.meta.json",
                          json{{"description", std::string(100, 'e')}}.dump());
    // Not sessions: beside the projects, outside "subagents", without the agent- prefix, and links.
    test::datei_schreiben(projekte / "notes.txt", antwort("n1", "2026-12-16T15:23:34Z", 1));
    test::datei_schreiben(projekte / "lose.jsonl", antwort("n2", "2026-12-16T15:23:34Z", 1));
    test::datei_schreiben(projekt / SITZUNG / "daneben.jsonl", antwort("n3", "2026-12-16T15:23:34Z", 1));
    test::datei_schreiben(helfer / "other.jsonl", antwort("n4", "2026-12-16T15:23:34Z", 1));
    test::datei_schreiben(ordner.pfad() / "aussen" / "agent-z9.jsonl",
                          antwort("n5", "2026-12-16T15:23:34Z", 1));
    fs::create_symlink(ordner.pfad() / "aussen" / "agent-z9.jsonl", helfer / "agent-z9.jsonl");
    fs::create_directory_symlink(ordner.pfad() / "aussen", helfer / "verweis");
    fs::create_directory_symlink(projekt, projekte / "-verweis");
    gesendet(3, 3);
    EXPECT_EQ(wert("SELECT group_concat(msg_id, ',') FROM (SELECT msg_id FROM lokal_runden ORDER BY msg_id)"),
              "h1,h2,h3");
    EXPECT_EQ(wert("SELECT group_concat(sitzung || '/' || agent || '=' || titel, ',') FROM (SELECT * FROM "
                   "lokal_sitzungen ORDER BY agent)"),
              SITZUNG + "/=Schreib [E-MAIL] wegen der Rechnung im Webshop," + SITZUNG +
                  "/agent-a1=subagents · Prüfer," + SITZUNG + "/agent-b2=" + std::string(80, 'e'));
    EXPECT_EQ(zahl("SELECT COUNT(*) FROM chats WHERE titel LIKE '%example.org%'"), 0);
    // The app's own state keeps the title as it was: it never leaves the PC.
    json s = stand();
    EXPECT_EQ(s["dateien"]["-srv-webshop/" + SITZUNG + ".jsonl"]["stand"]["titel"], titel);
    EXPECT_TRUE(s["dateien"].contains("-srv-webshop/" + SITZUNG + "/subagents/tief/agent-b2.jsonl"))
        << s.dump();
    EXPECT_EQ(s["dateien"].size(), 3u) << s.dump();
}

} // namespace

// A session file the pass cannot open is logged and passed over with its saved state; the others go
// up. The pass runs as an unprivileged user (a user namespace), for whom a file of mode 000 is closed.
TEST_F(LokalLaeufe, UnlesbareDateiWirdProtokolliertUndUebergangen) {
    const fs::path zu = projekt / "zu.jsonl", offen = projekt / "offen.jsonl";
    test::datei_schreiben(zu, frage("u-z", "2026-12-16T15:23:30.000Z", "x") +
                                  antwort("z1", "2026-12-16T15:23:31Z", 1));
    test::datei_schreiben(offen, frage("u-o", "2026-12-16T15:23:30.000Z", "x") +
                                     antwort("o1", "2026-12-16T15:23:31Z", 1));
    fs::permissions(zu, fs::perms::none);
    fs::permissions(ordner.pfad(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                       fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(daten, fs::perms::all);
    auto e =
        desktop_test::ausfuehren("/usr/bin/unshare", {"--user", ZELTA_OS_PROGRAMM, "--lokal-laeufe-einmal"},
                                 desktop_test::app_umgebung(app));
    EXPECT_EQ(e.aus, "lokal-laeufe: 1 Runden aus 1 Lese-Schritten gesendet\n") << e.fehler;
    EXPECT_EQ(e.code, 0);
    EXPECT_EQ(wert("SELECT group_concat(msg_id) FROM lokal_runden"), "o1");
    EXPECT_NE(
        desktop_test::lesen(daten / "lokal-laeufe.log").find(" -srv-webshop/zu.jsonl: Permission denied\n"),
        std::string::npos)
        << desktop_test::lesen(daten / "lokal-laeufe.log");
    EXPECT_FALSE(stand()["dateien"].contains("-srv-webshop/zu.jsonl"));
    // Readable again, the next pass takes it from its beginning.
    fs::permissions(zu, fs::perms::owner_read | fs::perms::owner_write);
    gesendet(1, 1);
    EXPECT_EQ(zahl("SELECT COUNT(*) FROM lokal_runden"), 2);
}

TEST(LokalLaeufeOrdner, ProjekteOrdnerAusDerUmgebung) {
    struct Fall {
        const char* konfig;
        const char* profil;
        const char* heim;
        std::string ordner;
    };
    for (const Fall& f : std::vector<Fall>{{"/cfg", "/p", "/h", "/cfg/projects"},
                                           {"", "/p", "/h", "/p/.claude/projects"},
                                           {nullptr, nullptr, "/h", "/h/.claude/projects"},
                                           {nullptr, nullptr, nullptr, ".claude/projects"}}) {
        for (auto [name, wert] : {std::pair{"CLAUDE_CONFIG_DIR", f.konfig},
                                  std::pair{"USERPROFILE", f.profil}, std::pair{"HOME", f.heim}})
            wert ? ::setenv(name, wert, 1) : ::unsetenv(name);
        EXPECT_EQ(desktop::lokal_laeufe::projekte_ordner(), f.ordner) << (f.konfig ? f.konfig : "-");
    }
}

// More new data than one read takes (48 MiB) is read in two steps of the same pass, each cut at its
// last line feed; a damaged state file counts as empty.
TEST_F(LokalLaeufe, GrosseDateiInZweiLeseSchritten) {
    const fs::path datei = projekt / "gross.jsonl";
    fs::create_directories(projekt);
    {
        std::ofstream aus(datei, std::ios::binary);
        const std::string fuell = zeile({{"type", "progress"}, {"daten", std::string(1000, 'f')}});
        for (size_t n = 0; n < 60u * 1024 * 1024 / fuell.size(); ++n)
            aus << fuell;
        aus << frage("u-g", "2026-12-16T15:23:30.000Z", "x") << antwort("g1", "2026-12-16T15:23:31Z", 9);
    }
    test::datei_schreiben(daten / "lokal-laeufe.json", R"({"regeln":3,"server":"ht)");
    gesendet(1, 2);
    EXPECT_EQ(wert("SELECT msg_id || ':' || tokens_aus FROM lokal_runden"), "g1:9");
    EXPECT_EQ(stand()["dateien"]["-srv-webshop/gross.jsonl"]["stand"]["pos"], fs::file_size(datei));
    fs::remove(datei);
}
