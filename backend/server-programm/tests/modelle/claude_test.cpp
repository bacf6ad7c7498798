// The Claude branch of the model call against a stand-in claude program (node) that records its
// argument vector, environment, working folder, standard input and credentials file and plays a
// script per subscription.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "lib/lib.hpp"
#include "modelle/befehl.hpp"
#include "test_hilfen.hpp"

using nlohmann::json;
using namespace modelle;
using namespace std::chrono_literals;

namespace {

const std::string STUB = std::string(ZELTA_TESTDATEN) + "/../modelle/stub_claude.mjs";

std::string lesen(const std::filesystem::path& pfad) {
    std::ifstream f(pfad, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

struct Lauf {
    ModellErgebnis ergebnis;
    std::vector<ModellEreignis> ereignisse;
    std::vector<std::string> texte() const {
        std::vector<std::string> aus;
        for (const auto& e : ereignisse)
            if (auto* t = std::get_if<ereignis::Text>(&e))
                aus.push_back(t->text);
        return aus;
    }
    template <class T> std::vector<T> alle() const {
        std::vector<T> aus;
        for (const auto& e : ereignisse)
            if (auto* t = std::get_if<T>(&e))
                aus.push_back(*t);
        return aus;
    }
};

class ClaudeTest : public ::testing::Test {
  protected:
    test::TempOrdner ordner;

    ModellZugang zugang(std::optional<std::string> schluessel = std::nullopt,
                        std::optional<std::string> konfig = std::nullopt) {
        ModellZugang z;
        z.weg = Weg::claude_befehl;
        z.anbieter = "claude";
        z.befehl = {"node", STUB, "--ordner", ordner.pfad().string()};
        z.schluessel = std::move(schluessel);
        z.konfig_ordner = std::move(konfig);
        return z;
    }
    void skript(const std::string& text, const std::string& name = "") {
        std::ofstream(ordner / (name.empty() ? "skript.txt" : "skript-" + name + ".txt")) << text;
    }
    Lauf laufen(const ModellZugang& z, const ModellAnfrage& a, std::stop_token stopp = {}) {
        auto [sender, empfaenger] = kanal_anlegen();
        Lauf l;
        l.ergebnis = befehl::modell_aufrufen(z, a, sender, stopp);
        l.ereignisse = empfaenger.alle_nehmen();
        return l;
    }
    json aufruf() { return json::parse(lesen(ordner / "aufruf.json")); }
    static ModellAnfrage anfrage() {
        ModellAnfrage a;
        a.modell = "claude-opus-4-1";
        a.system = "System \"mit\" Zeichen";
        a.nachrichten = {Nutzer{"Frage 1"}, Assistent{"Antwort 1", {}}, Nutzer{"Frage 2"}};
        return a;
    }
    static std::string zeile(const json& j) { return j.dump() + "\n"; }
    static std::string strom(const json& ereignis) {
        return zeile({{"type", "stream_event"}, {"event", ereignis}});
    }
    static std::string text_delta(const std::string& t) {
        return strom({{"type", "content_block_delta"}, {"delta", {{"type", "text_delta"}, {"text", t}}}});
    }
};

const std::vector<std::string> FESTE = {"-p",
                                        "--output-format",
                                        "stream-json",
                                        "--verbose",
                                        "--include-partial-messages",
                                        "--model",
                                        "claude-opus-4-1[1m]",
                                        "--system-prompt",
                                        "System \"mit\" Zeichen",
                                        "--tools",
                                        "",
                                        "--no-session-persistence",
                                        "--strict-mcp-config",
                                        "--disable-slash-commands",
                                        "--setting-sources",
                                        "project",
                                        "--max-turns",
                                        "80"};

TEST_F(ClaudeTest, BefehlszeileUmgebungUndAnmeldedatei) {
    test::UmgebungSetzen geheim("ZELTA_TEST_GEHEIMNIS", "streng-geheim");
    test::UmgebungSetzen fremd_token("CLAUDE_CODE_OAUTH_TOKEN", "token-des-servers");
    test::UmgebungSetzen fremd_ordner("CLAUDE_CONFIG_DIR", "/ordner/des/servers");
    test::UmgebungSetzen werkzeug_zeit("MCP_TOOL_TIMEOUT", "5");
    test::UmgebungSetzen leerlauf("CLAUDE_CODE_MCP_TOOL_IDLE_TIMEOUT", nullptr);
    auto konfig = ordner.pfad() / "abo-zugang" / "a1";
    json abo = {
        {"access_token", "a1"}, {"refresh_token", "r1"}, {"ablauf_ms", 1700000000000}, {"id_token", "i"}};
    auto a = anfrage();
    a.mcp_adresse = "http://127.0.0.1:7/mcp/0123456789abcdef";
    a.denkstufe = "high";
    auto l = laufen(zugang(abo.dump(), konfig.string()), a);
    ASSERT_FALSE(l.ergebnis) << l.ergebnis->meldung;

    json r = aufruf();
    // The endpoint's address holds the run's key: it comes in a file of the run's folder that only
    // this user may read, not on the command line.
    auto erwartet = FESTE;
    erwartet.insert(erwartet.end(), {"--mcp-config", r["cwd"].get<std::string>() + "/mcp.json",
                                     "--allowedTools", "mcp__zelta"});
    EXPECT_EQ(r["argv"].get<std::vector<std::string>>(), erwartet);
    EXPECT_EQ(r["mcpKonfig"], "{\"mcpServers\":{\"zelta\":{\"type\":\"http\",\"url\":\"http://127.0.0.1:7/"
                              "mcp/0123456789abcdef\"}}}");
    EXPECT_EQ(r["mcpModus"], "600");

    const json& env = r["env"];
    EXPECT_EQ(env.value("ZELTA_APP_LAUF", ""), "1");
    EXPECT_EQ(env.value("ENABLE_TOOL_SEARCH", ""), "false");
    EXPECT_EQ(env.value("CLAUDE_AUTOCOMPACT_PCT_OVERRIDE", ""), "90");
    EXPECT_EQ(env.value("MAX_THINKING_TOKENS", ""), "16384");
    EXPECT_EQ(env.value("MCP_TOOL_TIMEOUT", ""), "5"); // the server's own value stays
    EXPECT_EQ(env.value("CLAUDE_CODE_MCP_TOOL_IDLE_TIMEOUT", ""), "3720000");
    EXPECT_EQ(env.value("CLAUDE_CONFIG_DIR", ""), konfig.string());
    EXPECT_FALSE(env.contains("CLAUDE_CODE_OAUTH_TOKEN"));
    EXPECT_FALSE(env.contains("ZELTA_TEST_GEHEIMNIS"));
    EXPECT_EQ(env.value("PATH", ""), std::getenv("PATH"));

    EXPECT_EQ(r["stdin"], befehl::verlauf_als_text(a.nachrichten));
    std::filesystem::path arbeit = r["cwd"].get<std::string>();
    EXPECT_EQ(arbeit.parent_path().filename(), "zelta-modell-lauf");
    EXPECT_FALSE(std::filesystem::exists(arbeit));

    const std::string datei =
        "{\"claudeAiOauth\":{\"accessToken\":\"a1\",\"expiresAt\":1700000000000,\"refreshToken\":\"r1\","
        "\"scopes\":[\"user:file_upload\",\"user:inference\",\"user:mcp_servers\",\"user:plugins\","
        "\"user:profile\",\"user:sessions:claude_code\"]}}";
    EXPECT_EQ(r["datei"], datei);
    EXPECT_EQ(r["dateiModus"], "600");
    EXPECT_EQ(r["ordnerModus"], "700");

    // A bare token goes into the environment unchanged, also with a folder; a haiku model without
    // a thinking level gets 45 and no thinking budget.
    a = anfrage();
    a.modell = "claude-haiku-4-5";
    a.anhang_teile = {{"application/pdf", "UERG"}, {"IMAGE/PNG", "AAAA"}};
    l = laufen(zugang(" tok-1 ", konfig.string()), a);
    ASSERT_FALSE(l.ergebnis) << l.ergebnis->meldung;
    r = aufruf();
    EXPECT_EQ(r["env"].value("CLAUDE_CODE_OAUTH_TOKEN", ""), " tok-1 ");
    EXPECT_FALSE(r["env"].contains("CLAUDE_CONFIG_DIR"));
    EXPECT_FALSE(r["env"].contains("MAX_THINKING_TOKENS"));
    EXPECT_EQ(r["env"].value("CLAUDE_AUTOCOMPACT_PCT_OVERRIDE", ""), "45");
    EXPECT_EQ(r["argv"].size(), 18u);
    EXPECT_EQ(r["argv"][6], "claude-haiku-4-5");
}

TEST_F(ClaudeTest, BildGibtEineJsonZeile) {
    auto a = anfrage();
    a.anhang_teile = {{"image/png", "AAAA"}, {"application/pdf", "UERG"}, {"image/jpeg", "BBBB"}};
    auto l = laufen(zugang(), a);
    ASSERT_FALSE(l.ergebnis) << l.ergebnis->meldung;
    json r = aufruf();
    auto argv = r["argv"].get<std::vector<std::string>>();
    ASSERT_EQ(argv.size(), 20u);
    EXPECT_EQ(argv[18], "--input-format");
    EXPECT_EQ(argv[19], "stream-json");
    std::string text = befehl::verlauf_als_text(a.nachrichten);
    EXPECT_EQ(r["stdin"],
              "{\"message\":{\"content\":[{\"source\":{\"data\":\"AAAA\",\"media_type\":\"image/png\","
              "\"type\":\"base64\"},\"type\":\"image\"},{\"source\":{\"data\":\"BBBB\",\"media_type\":"
              "\"image/jpeg\",\"type\":\"base64\"},\"type\":\"image\"},{\"text\":" +
                  json(text).dump() + ",\"type\":\"text\"}],\"role\":\"user\"},\"type\":\"user\"}\n");
}

TEST_F(ClaudeTest, EreignisStrom) {
    json start = {{"type", "message_start"},
                  {"message",
                   {{"usage",
                     {{"input_tokens", 10},
                      {"cache_read_input_tokens", 2000},
                      {"cache_creation_input_tokens", 30},
                      {"output_tokens", 1}}}}}};
    skript(
        "{\"type\":\"system\",\"subtype\":\"init\"}\n"
        "kein json\n"
        "{\"type\":\"x\"} {\"type\":\"y\"}\n" +
        strom(start) +
        strom({{"type", "content_block_delta"}, {"delta", {{"type", "thinking_delta"}, {"thinking", ""}}}}) +
        strom(
            {{"type", "content_block_delta"}, {"delta", {{"type", "thinking_delta"}, {"thinking", "hm"}}}}) +
        "   " + text_delta("Hal").substr(0, text_delta("Hal").size() - 1) + "\r\n" + "@roh ff fe\n" +
        text_delta("lo") + strom({{"type", "message_delta"}, {"usage", {{"output_tokens", 57}}}}) +
        strom({{"type", "message_delta"}, {"usage", {{"output_tokens", 2.5}}}}) +
        zeile({{"type", "assistant"}, {"message", {{"content", "Hallo"}}}}) +
        zeile({{"type", "rate_limit_event"},
               {"rate_limit_info",
                {{"unifiedWindows",
                  {{"five_hour", {{"utilization", 0.4567}, {"resetsAt", 0}}},
                   {"seven_day", {{"utilization", 0.1}, {"resetsAt", 1.5}}}}}}}}) +
        zeile({{"type", "rate_limit_event"},
               {"rate_limit_info", {{"unifiedWindows", {{"five_hour", {{"resetsAt", 0}}}}}}}}) +
        zeile({{"type", "result"},
               {"subtype", "success"},
               {"is_error", false},
               {"result", "Hallo"},
               {"usage",
                {{"input_tokens", 12.0},
                 {"output_tokens", 57},
                 {"cache_read_input_tokens", 2000},
                 {"cache_creation_input_tokens", 30}}}}) +
        zeile({{"type", "result"}, {"subtype", "error_max_turns"}, {"is_error", true}}));
    auto l = laufen(zugang(), anfrage());
    ASSERT_FALSE(l.ergebnis) << l.ergebnis->meldung;

    // The result text is not sent again after pieces; the turn-limit note follows.
    EXPECT_EQ(l.texte(),
              (std::vector<std::string>{"Hal", "lo",
                                        "\n\nIch bin noch nicht fertig (80 Schritte erreicht). Schreib "
                                        "„weiter“, dann mache ich an derselben Stelle weiter."}));
    auto denken = l.alle<ereignis::Denken>();
    ASSERT_EQ(denken.size(), 1u);
    EXPECT_EQ(denken[0].text, "hm");
    auto schritte = l.alle<ereignis::BefehlRunde>();
    ASSERT_EQ(schritte.size(), 1u);
    EXPECT_FALSE(schritte[0].fehler);
    EXPECT_EQ(schritte[0].tokens, (TokenVerbrauch{2040, 57, 2000, 30}));
    EXPECT_EQ(schritte[0].kontext, 2040);
    EXPECT_GE(schritte[0].dauer_ms, 0);
    auto verbrauch = l.alle<ereignis::Verbrauch>();
    ASSERT_EQ(verbrauch.size(), 2u);
    EXPECT_EQ(verbrauch[0].tokens, (TokenVerbrauch{2030, 57, 2000, 30}));
    EXPECT_EQ(verbrauch[1].tokens, (TokenVerbrauch{}));
    auto kontext = l.alle<ereignis::Kontext>();
    ASSERT_EQ(kontext.size(), 2u);
    EXPECT_EQ(kontext[0].tokens, 2040);
    auto auslastung = l.alle<ereignis::Auslastung>();
    ASSERT_EQ(auslastung.size(), 1u);
    EXPECT_EQ(auslastung[0].auslastung_5h, 45.7);
    EXPECT_EQ(auslastung[0].reset_5h, "1970-01-01T00:00:00.000Z");
    EXPECT_EQ(auslastung[0].auslastung_7d, 10.0);
    EXPECT_FALSE(auslastung[0].reset_7d);
}

TEST_F(ClaudeTest, Fehlschlaege) {
    auto ergebnis = [](const std::string& text) {
        return zeile({{"type", "result"}, {"is_error", true}, {"result", text}});
    };
    struct Fall {
        const char* name;
        std::string skript;
        std::vector<std::string> befehl; // empty: the stub
        const char* code;
        std::string meldung;
    } faelle[] = {
        {"exit 3 mit langem stderr",
         "@stderr " + std::string(100, 'v') + std::string(300, 'e') + "\n@exit 3\n",
         {},
         "befehl_fehler",
         "Programm endete mit exit code: 3: " + std::string(300, 'e')},
        {"Programm fehlt",
         "",
         {"/nonexistent/claude"},
         "befehl_fehlt",
         "Programm „/nonexistent/claude“ nicht startbar: No such file or directory"},
        {"Rate limit hit",
         ergebnis("Rate limit hit"),
         {},
         "grenze_erreicht",
         "Claude meldet: Rate limit hit"},
        {"Rate Limit", ergebnis("Rate Limit"), {}, "anbieter_fehler", "Claude meldet: Rate Limit"},
        // The program's own status decides before its words: a refused sign-in needs a new one.
        {"401 mit Statusfeld",
         zeile({{"type", "result"},
                {"subtype", "success"},
                {"is_error", true},
                {"api_error_status", 401},
                {"result", "Not logged in · Please run /login"}}),
         {},
         "abo_neu_anmelden",
         "Claude meldet: Not logged in · Please run /login"},
        // A throttling server is a passing failure, not the subscription's usage limit.
        {"Drosselung ist keine Abo-Grenze",
         zeile({{"type", "result"},
                {"is_error", true},
                {"api_error_status", 429},
                {"result", "API Error: Server is temporarily limiting requests (not your usage limit) · "
                           "Rate limited"}}),
         {},
         "anbieter_fehler",
         "Claude meldet: API Error: Server is temporarily limiting requests (not your usage limit) · "
         "Rate limited"},
        {"Failed to authenticate",
         ergebnis("Failed to authenticate. API Error: 401"),
         {},
         "abo_neu_anmelden",
         "Claude meldet: Failed to authenticate. API Error: 401"},
        {"Fehler-Ergebnis, dann exit 0",
         ergebnis("kaputt") + text_delta("danach") + "@exit 0\n",
         {},
         "anbieter_fehler",
         "Claude meldet: kaputt"},
        {"ohne Text",
         zeile({{"type", "result"}, {"is_error", true}, {"error", 5}}),
         {},
         "anbieter_fehler",
         "Claude meldet: unbekannt"},
        {"Schlüssel im Text",
         ergebnis("Key sk-ant-api03-abcdefghijklmnopqrstuvwxyz0123456789 ungültig"),
         {},
         "anbieter_fehler",
         ""},
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.name);
        skript(f.skript);
        auto z = zugang();
        if (!f.befehl.empty())
            z.befehl = f.befehl;
        auto l = laufen(z, anfrage());
        ASSERT_TRUE(l.ergebnis);
        EXPECT_STREQ(l.ergebnis->code, f.code);
        if (f.meldung.empty()) {
            EXPECT_EQ(l.ergebnis->meldung.find("abcdefghijklmnopqrstuvwxyz0123456789"), std::string::npos)
                << l.ergebnis->meldung;
        } else if (std::string(f.name) == "Programm fehlt") {
            EXPECT_EQ(l.ergebnis->meldung.rfind(f.meldung, 0), 0u) << l.ergebnis->meldung;
        } else {
            EXPECT_EQ(l.ergebnis->meldung, f.meldung);
        }
        EXPECT_TRUE(l.texte().empty());
    }

    auto leer = zugang();
    leer.befehl.clear();
    auto l = laufen(leer, anfrage());
    ASSERT_TRUE(l.ergebnis);
    EXPECT_STREQ(l.ergebnis->code, "befehl_fehlt");
    EXPECT_EQ(l.ergebnis->meldung, "Kein Befehl eingestellt.");
}

// What a collector of the run's text ends with (text pieces and take-backs applied in order).
std::string gesammelt(const Lauf& l) {
    std::string text;
    for (const auto& e : l.ereignisse)
        text_sammeln(text, e);
    return text;
}

TEST_F(ClaudeTest, WiederholterVersuchNimmtSeineStueckeZurueck) {
    json start = {{"type", "message_start"}, {"message", {{"usage", {{"input_tokens", 100}}}}}};
    json wiederholung = {{"type", "system"}, {"subtype", "api_retry"}, {"attempt", 1}, {"error_status", 529}};
    auto ergebnis = [](const std::string& text) {
        return zeile({{"type", "result"},
                      {"subtype", "success"},
                      {"is_error", false},
                      {"result", text},
                      {"usage", {{"input_tokens", 100}, {"output_tokens", 5}}}});
    };
    struct Fall {
        const char* name;
        std::string skript;
        std::string text;     // what a collector ends with
        size_t schritte;      // booked steps
        size_t zuruecknahmen; // take-back events
    } faelle[] = {
        // Two cut attempts each streamed the first piece; only the third counts.
        {"zwei abgebrochene Versuche",
         strom(start) + text_delta("Hallo ") + zeile(wiederholung) + strom(start) + text_delta("Hallo ") +
             zeile(wiederholung) + strom(start) + text_delta("Hallo ") + text_delta("Welt") +
             ergebnis("Hallo Welt"),
         "Hallo Welt", 1, 2},
        // The final text wins over pieces that say something else.
        {"Endtext weicht ab", strom(start) + text_delta("Hal") + ergebnis("Hallo Welt"), "Hallo Welt", 1, 1},
        {"Endtext gleich", strom(start) + text_delta("Hä") + text_delta("llo") + ergebnis("Hällo"), "Hällo",
         1, 0},
        // After a tool round the final message's pieces are compared, not the whole answer.
        {"zwei Nachrichten",
         strom(start) + text_delta("Ich schaue nach. ") + strom(start) + text_delta("Fertig") +
             ergebnis("Fertig"),
         "Ich schaue nach. Fertig", 2, 0},
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.name);
        skript(f.skript);
        auto l = laufen(zugang(), anfrage());
        ASSERT_FALSE(l.ergebnis) << l.ergebnis->meldung;
        EXPECT_EQ(gesammelt(l), f.text);
        EXPECT_EQ(l.alle<ereignis::BefehlRunde>().size(), f.schritte);
        EXPECT_EQ(l.alle<ereignis::TextZurueck>().size(), f.zuruecknahmen);
    }
}

TEST_F(ClaudeTest, RundengrenzeMitExitEinsIstKeinFehler) {
    skript(
        strom({{"type", "message_start"}, {"message", {{"usage", {{"input_tokens", 7}}}}}}) +
        text_delta("Zwischenstand") +
        zeile({{"type", "result"}, {"subtype", "error_max_turns"}, {"is_error", true}, {"num_turns", 81}}) +
        "@stderr Error: Reached max turns (80)\n@exit 1\n");
    auto l = laufen(zugang(), anfrage());
    ASSERT_FALSE(l.ergebnis) << l.ergebnis->meldung;
    EXPECT_EQ(gesammelt(l), "Zwischenstand\n\nIch bin noch nicht fertig (80 Schritte erreicht). Schreib "
                            "„weiter“, dann mache ich an derselben Stelle weiter.");

    // Another failing exit after the note still fails.
    skript(zeile({{"type", "result"}, {"subtype", "error_max_turns"}, {"is_error", true}}) + "@exit 2\n");
    l = laufen(zugang(), anfrage());
    ASSERT_TRUE(l.ergebnis);
    EXPECT_STREQ(l.ergebnis->code, "befehl_fehler");
}

TEST_F(ClaudeTest, SchrittZeitpunktZaehltAbDemStartDesLaufs) {
    skript(strom({{"type", "message_start"}, {"message", {{"usage", {{"input_tokens", 7}}}}}}) +
           zeile({{"type", "result"}, {"is_error", false}, {"result", "ok"}}));
    const int64_t vorher = lib::jetzt_ms();
    auto l = laufen(zugang(), anfrage());
    const int64_t nachher = lib::jetzt_ms();
    ASSERT_FALSE(l.ergebnis) << l.ergebnis->meldung;
    auto schritte = l.alle<ereignis::BefehlRunde>();
    ASSERT_EQ(schritte.size(), 1u);
    EXPECT_GE(schritte[0].lauf_start_ms, vorher);
    EXPECT_LE(schritte[0].lauf_start_ms + schritte[0].beginn_ms, nachher);
}

TEST_F(ClaudeTest, StoppUndVielAusgabeNachDemFehler) {
    // A stop ends the program and the child it started.
    skript("@kind\n" + text_delta("a") + "@haengen\n");
    std::stop_source stopp;
    std::thread stopper([&] {
        test::warten_bis([&] { return std::filesystem::exists(ordner / "kind.pid"); });
        std::this_thread::sleep_for(200ms);
        stopp.request_stop();
    });
    auto anfang = std::chrono::steady_clock::now();
    auto l = laufen(zugang(), anfrage(), stopp.get_token());
    stopper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - anfang, 8s);
    ASSERT_TRUE(l.ergebnis);
    EXPECT_STREQ(l.ergebnis->code, "abgebrochen");
    pid_t kind = std::stoi(lesen(ordner / "kind.pid"));
    EXPECT_TRUE(test::warten_bis([&] { return ::kill(kind, 0) != 0; }, 2s));

    // A megabyte after an error result is drained, the run ends with the result's failure.
    skript(zeile({{"type", "result"}, {"is_error", true}, {"result", "boom"}}) + "@viel 1048576\n@exit 0\n");
    anfang = std::chrono::steady_clock::now();
    l = laufen(zugang(), anfrage());
    EXPECT_LT(std::chrono::steady_clock::now() - anfang, 20s);
    ASSERT_TRUE(l.ergebnis);
    EXPECT_EQ(l.ergebnis->meldung, "Claude meldet: boom");
}

TEST_F(ClaudeTest, Zugangsformen) {
    auto konfig = (ordner.pfad() / "k" / "a1").string();
    struct Fall {
        const char* name;
        std::optional<std::string> zugang;
        std::optional<std::string> ordner;
        const char* code;  // nullptr: the run starts
        const char* token; // CLAUDE_CODE_OAUTH_TOKEN expected, nullptr: absent
        bool konfig;       // CLAUDE_CONFIG_DIR expected
    } faelle[] = {
        {"ohne Zugang", std::nullopt, konfig, nullptr, nullptr, false},
        {"leerer Text", "", konfig, nullptr, "", false},
        {"Objekt ohne access_token", "{\"refresh_token\":\"r\"}", konfig, nullptr,
         "{\"refresh_token\":\"r\"}", false},
        {"Text nach dem JSON", "{\"access_token\":\"a\"} x", konfig, nullptr, "{\"access_token\":\"a\"} x",
         false},
        {"JSON ohne Ordner", "{\"access_token\":\"a\",\"refresh_token\":\"r\"}", std::nullopt,
         "zugang_ungueltig", nullptr, false},
        {"leere Tokens", "{\"access_token\":null,\"refresh_token\":\"\"}", konfig, "abo_neu_anmelden",
         nullptr, false},
        {"nur access_token", "{\"access_token\":\"a\"}", konfig, nullptr, nullptr, true},
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.name);
        std::filesystem::remove(ordner / "aufruf.json");
        auto l = laufen(zugang(f.zugang, f.ordner), anfrage());
        if (f.code) {
            ASSERT_TRUE(l.ergebnis);
            EXPECT_STREQ(l.ergebnis->code, f.code);
            EXPECT_FALSE(std::filesystem::exists(ordner / "aufruf.json")); // nothing started
            continue;
        }
        ASSERT_FALSE(l.ergebnis) << l.ergebnis->meldung;
        json env = aufruf()["env"];
        if (f.token)
            EXPECT_EQ(env.value("CLAUDE_CODE_OAUTH_TOKEN", "-"), f.token);
        else
            EXPECT_FALSE(env.contains("CLAUDE_CODE_OAUTH_TOKEN"));
        EXPECT_EQ(env.contains("CLAUDE_CONFIG_DIR"), f.konfig);
        // Only a refresh token writes a file.
        EXPECT_FALSE(std::filesystem::exists(konfig + "/.credentials.json"));
    }

    // A file where the folder should be, and a folder reached through a symbolic link.
    std::ofstream(ordner / "datei") << "x";
    auto l = laufen(
        zugang("{\"access_token\":\"a\",\"refresh_token\":\"r\"}", (ordner.pfad() / "datei" / "a1").string()),
        anfrage());
    ASSERT_TRUE(l.ergebnis);
    EXPECT_STREQ(l.ergebnis->code, "zugang_ungueltig");
    EXPECT_EQ(l.ergebnis->meldung.rfind("Anmelde-Ordner: ", 0), 0u);
    std::filesystem::create_directory(ordner / "echt");
    std::filesystem::create_directory_symlink(ordner / "echt", ordner / "verweis");
    l = laufen(zugang("{\"access_token\":\"a\",\"refresh_token\":\"r\"}",
                      (ordner.pfad() / "verweis" / "a1").string()),
               anfrage());
    ASSERT_TRUE(l.ergebnis);
    EXPECT_STREQ(l.ergebnis->code, "zugang_ungueltig");
    EXPECT_FALSE(std::filesystem::exists(ordner.pfad() / "echt" / "a1"));
}

TEST(ClaudeAnmeldedatei, SchreibRegel) {
    test::TempOrdner ordner;
    auto datei = ordner.pfad() / ".credentials.json";
    auto inhalt = [&] { return json::parse(lesen(datei))["claudeAiOauth"]; };
    auto neu = [](const char* refresh, json ablauf) {
        return json{
            {"access_token", std::string("a-") + refresh}, {"refresh_token", refresh}, {"ablauf_ms", ablauf}};
    };
    struct Fall {
        const char* name;
        std::optional<std::string> vorher; // the file before; nullopt: none
        json zugang;
        bool geschrieben;
    } faelle[] = {
        {"keine Datei", std::nullopt, neu("r1", 100), true},
        {"gleicher Refresh, älteres expiresAt", R"({"claudeAiOauth":{"refreshToken":"r1","expiresAt":500}})",
         neu("r1", 900), false},
        {"anderer Refresh, gleiches Ablaufen", R"({"claudeAiOauth":{"refreshToken":"r0","expiresAt":100}})",
         neu("r1", 100), false},
        {"anderer Refresh, eine ms später", R"({"claudeAiOauth":{"refreshToken":"r0","expiresAt":100}})",
         neu("r1", 101), true},
        {"kein JSON", "{kaputt", neu("r1", 1), true},
        {"refreshToken als Zahl", R"({"claudeAiOauth":{"refreshToken":5,"expiresAt":100}})", neu("r1", 1),
         true},
        {"gebrochenes ablauf_ms zählt 0", R"({"claudeAiOauth":{"refreshToken":"r0","expiresAt":0}})",
         neu("r1", 2.5), false},
        {"ohne Refresh", std::nullopt, json{{"access_token", "a"}}, false},
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.name);
        std::filesystem::remove(datei);
        if (f.vorher)
            std::ofstream(datei) << *f.vorher;
        EXPECT_FALSE(befehl::anmeldedatei_schreiben(ordner.pfad(), f.zugang));
        if (!f.geschrieben) {
            EXPECT_EQ(f.vorher.has_value(), std::filesystem::exists(datei));
            if (f.vorher) {
                EXPECT_EQ(lesen(datei), *f.vorher);
            }
            continue;
        }
        EXPECT_EQ(inhalt()["refreshToken"], f.zugang["refresh_token"]);
        EXPECT_EQ(inhalt()["expiresAt"], f.zugang["ablauf_ms"]);
        EXPECT_EQ(std::filesystem::status(datei).permissions() & std::filesystem::perms::all,
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }
}

TEST(ClaudeEinstellungen, ModellDenkenZeitpunkt) {
    for (auto [ein, aus] :
         std::vector<std::pair<std::string, std::string>>{{"claude-opus-4-1", "claude-opus-4-1[1m]"},
                                                          {"Claude-Sonnet-4", "Claude-Sonnet-4[1m]"},
                                                          {"OPUS", "OPUS[1m]"},
                                                          {"claude-sonnet-4[1m]", "claude-sonnet-4[1m]"},
                                                          {"claude-haiku-4-5", "claude-haiku-4-5"},
                                                          {"claude-3-7", "claude-3-7"},
                                                          {"", ""}})
        EXPECT_EQ(befehl::cli_modellname(ein), aus) << ein;
    EXPECT_EQ(befehl::autokompakt_prozent("claude-3-7"), "90");
    EXPECT_EQ(befehl::autokompakt_prozent("haiku-sonnet"), "45");
    for (auto [stufe, wert] : std::vector<std::pair<std::string, std::string>>{{"medium", "8192"},
                                                                               {"high", "16384"},
                                                                               {"xhigh", "32768"},
                                                                               {"High", "2048"},
                                                                               {"max", "2048"},
                                                                               {"", "2048"}})
        EXPECT_EQ(befehl::denk_budget(stufe), wert) << stufe;
    EXPECT_EQ(befehl::zeitpunkt_aus_sekunden(0), "1970-01-01T00:00:00.000Z");
    EXPECT_EQ(befehl::zeitpunkt_aus_sekunden(951782400), "2000-02-29T00:00:00.000Z");
    EXPECT_EQ(befehl::zeitpunkt_aus_sekunden(-1), "1969-12-31T23:59:59.000Z");
    EXPECT_EQ(befehl::zeitpunkt_aus_sekunden(-62167219200 - 86400), "-0001-12-31T00:00:00.000Z");
    EXPECT_EQ(befehl::zeitpunkt_aus_sekunden(253402300800), "+10000-01-01T00:00:00.000Z");
    EXPECT_FALSE(befehl::zeitpunkt_aus_sekunden(INT64_MAX));
    EXPECT_TRUE(befehl::anmeldung_abgelaufen("Limit: OAuth Session EXPIRED"));
    EXPECT_FALSE(befehl::anmeldung_abgelaufen("limit"));
}

} // namespace
