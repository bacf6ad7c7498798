// The chat-completions stream reader, the rate-limit headers and the shared helpers of the
// model call (status mapping, header windows, prompt folding).
#include <gtest/gtest.h>

#include <thread>

#include "modelle/befehl.hpp"
#include "modelle/openai.hpp"

using nlohmann::json;
using namespace modelle;

namespace {

// One line per event, so that event lists compare and print plainly.
std::string als_text(const ModellEreignis& e) {
    return std::visit(
        [](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, ereignis::Text>)
                return "Text:" + v.text;
            else if constexpr (std::is_same_v<T, ereignis::Denken>)
                return "Denken:" + v.text;
            else if constexpr (std::is_same_v<T, ereignis::Verbrauch>)
                return fmt::format("Verbrauch:{}/{}/{}/{}", v.tokens.tokens_ein, v.tokens.tokens_aus,
                                   v.tokens.tokens_cache, v.tokens.tokens_cache_neu);
            else if constexpr (std::is_same_v<T, ereignis::TokensEin>)
                return fmt::format("TokensEin:{}", v.tokens);
            else if constexpr (std::is_same_v<T, ereignis::TokensAus>)
                return fmt::format("TokensAus:{}", v.tokens);
            else if constexpr (std::is_same_v<T, ereignis::Vorlauf>)
                return fmt::format("Vorlauf:{}/{}", v.fertig, v.von);
            else if constexpr (std::is_same_v<T, ereignis::Grenzen>)
                return "Grenzen:" + v.werte.dump();
            else if constexpr (std::is_same_v<T, ereignis::Werkzeug>)
                return "Werkzeug:" + v.aufruf.id + "|" + v.aufruf.name + "|" + v.aufruf.args.dump();
            else if constexpr (std::is_same_v<T, ereignis::Auslastung>)
                return fmt::format("Auslastung:{}/{}/{}/{}", v.reset_5h.value_or("-"),
                                   v.reset_7d.value_or("-"),
                                   v.auslastung_5h ? fmt::format("{}", *v.auslastung_5h) : "-",
                                   v.auslastung_7d ? fmt::format("{}", *v.auslastung_7d) : "-");
            else
                return "anderes";
        },
        e);
}

struct Gelesen {
    std::vector<std::string> ereignisse;
    ModellErgebnis ergebnis;
};

// Feeds the stream in the given pieces and ends it as the body's end would.
Gelesen lesen(const std::vector<std::string_view>& stuecke,
              std::optional<ModellFehler> transport = std::nullopt) {
    auto [sender, empfaenger] = kanal_anlegen();
    Gelesen g;
    {
        openai::StromLeser leser(sender);
        for (auto s : stuecke)
            if (!leser.stueck(s))
                break;
        g.ergebnis = leser.ende(std::move(transport));
    }
    for (auto& e : empfaenger.alle_nehmen())
        g.ereignisse.push_back(als_text(e));
    return g;
}

const std::string STROM =
    "data: {\"choices\":[{\"delta\":{\"reasoning_content\":\"a\",\"reasoning\":\"b\"}}]}\n\n"
    "event: egal\n: kommentar\n"
    "data:{\"choices\":[{\"delta\":{\"content\":\"Hallo \"}}]}\r\n\r\n"
    "DATA: {\"choices\":[{\"delta\":{\"content\":\"nein\"}}]}\n"
    "data {\"choices\":[{\"delta\":{\"content\":\"nein\"}}]}\n"
    "data: kein json\n"
    "data: {\"choices\":[{\"delta\":{\"content\":\"Wält\",\"tool_calls\":[{\"index\":1,\"id\":\"x1\","
    "\"function\":{\"name\":\"les\",\"arguments\":\"{\\\"pf\"}}]}}]}\n"
    "data: "
    "{\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":1,\"id\":\"x2\",\"function\":{\"name\":\"en\","
    "\"arguments\":\"ad\\\":1}\"}},{\"index\":2,\"function\":{\"name\":\"kaputt\",\"arguments\":\"{\\\"a\"}}]"
    "}}]}\n"
    "data: "
    "{\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":3,\"id\":\"x4\",\"function\":{\"name\":\"leer\","
    "\"arguments\":\"  \"}}]}}]}\n"
    "data: {\"x_prompt_tokens\":12,\"x_aus_tokens\":12.0,\"x_pp\":{\"fertig\":100}}\n"
    "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"tool_calls\"}],"
    "\"usage\":{\"prompt_tokens\":50,\"completion_tokens\":7,\"prompt_tokens_details\":{\"cached_tokens\":30}"
    "}}\n"
    "data: {\"usage\":{\"prompt_tokens\":51}}\n"
    "data: [DONE]\n"
    "data: {\"choices\":[{\"delta\":{\"content\":\"NACH DONE\"}}]}\n";

const std::vector<std::string> STROM_EREIGNISSE = {
    "Denken:a",
    "Denken:b",
    "Text:Hallo ",
    "Text:Wält",
    "TokensEin:12",
    "Vorlauf:100/0",
    "Verbrauch:50/7/30/0",
    "Verbrauch:51/0/0/0",
    "Werkzeug:x2|lesen|{\"pfad\":1}",
    "Werkzeug:aufruf_?|kaputt|{\"_roh\":\"{\\\"a\"}",
    "Werkzeug:x4|leer|{}",
};

// Replaces the random part of generated ids so that event lists compare.
std::vector<std::string> ohne_zufall(std::vector<std::string> e) {
    for (auto& s : e) {
        auto p = s.find("aufruf_");
        if (p != std::string::npos) {
            EXPECT_EQ(s.find('|', p) - p, 7u + 12u) << s;
            s.replace(p + 7, 12, "?");
        }
    }
    return e;
}

TEST(ModelleStrom, GleicheEreignisseBeiJederTeilung) {
    auto ganz = lesen({STROM});
    EXPECT_FALSE(ganz.ergebnis);
    EXPECT_EQ(ohne_zufall(ganz.ereignisse), STROM_EREIGNISSE);
    for (size_t schnitt = 1; schnitt < STROM.size(); ++schnitt) {
        std::string_view s(STROM);
        auto g = lesen({s.substr(0, schnitt), s.substr(schnitt)});
        ASSERT_EQ(ohne_zufall(g.ereignisse), STROM_EREIGNISSE) << "Schnitt bei " << schnitt;
        ASSERT_FALSE(g.ergebnis);
    }
    std::vector<std::string_view> bytes;
    for (size_t i = 0; i < STROM.size(); ++i)
        bytes.push_back(std::string_view(STROM).substr(i, 1));
    EXPECT_EQ(ohne_zufall(lesen(bytes).ereignisse), STROM_EREIGNISSE);
}

TEST(ModelleStrom, EndenUndFehler) {
    const std::string AUSGABE_VOLL =
        "Das Modell hat seine ganze Ausgabe-Grenze zum Nachdenken gebraucht und keine Antwort geschrieben.";
    struct Fall {
        const char* name;
        std::string strom;
        const char* code; // nullptr: success
        std::string meldung;
        std::vector<std::string> ereignisse;
    } faelle[] = {
        {"error null",
         "data: {\"error\":null,\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\n",
         "anbieter_fehler",
         "Fehler beim Anbieter: unbekannt",
         {}},
        {"error mit Text nach Werkzeugstueck",
         "data: "
         "{\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"t\",\"function\":{\"name\":\"n\"}}]"
         "}}]}\n"
         "data: {\"error\":{\"message\":\"kaputt\"}}\n",
         "anbieter_fehler",
         "Fehler beim Anbieter: kaputt",
         {"Werkzeug:t|n|{}"}},
        {"length nur Denken",
         "data: {\"choices\":[{\"delta\":{\"reasoning\":\"hm\"},\"finish_reason\":\"length\"}]}\n",
         "ausgabe_voll",
         AUSGABE_VOLL,
         {"Denken:hm"}},
        {"sehr tief verschachtelte Zeile wird uebersprungen",
         "data: " + std::string(200000, '[') + std::string(200000, ']') +
             "\ndata: {\"choices\":[{\"delta\":{\"content\":\"b\"}}]}\n",
         nullptr,
         "",
         {"Text:b"}},
        {"length nach Text",
         "data: {\"choices\":[{\"delta\":{\"content\":\"ab\"},\"finish_reason\":\"length\"}]}\n",
         nullptr,
         "",
         {"Text:ab"}},
        {"length, spaeter null",
         "data: {\"choices\":[{\"finish_reason\":\"length\"}]}\n"
         "data: {\"choices\":[{\"finish_reason\":null}]}\n",
         "ausgabe_voll",
         AUSGABE_VOLL,
         {}},
        {"Ende ohne DONE, letzte Zeile ohne Zeilenende",
         "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\ndata: "
         "{\"choices\":[{\"delta\":{\"content\":\"b\"}}]}",
         nullptr,
         "",
         {"Text:a"}},
        {"leerer Name wird verworfen",
         "data: "
         "{\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":1,\"id\":\"t\",\"function\":{\"name\":\"n\"}}]"
         "}}]}\n",
         nullptr,
         "",
         {"Werkzeug:t|n|{}"}},
        {"Werkzeugindex ueber 256",
         "data: {\"choices\":[{\"delta\":{\"content\":\"a\",\"tool_calls\":[{\"index\":257}]}}]}\n",
         "anbieter_fehler",
         "Fehler beim Anbieter: Werkzeug-Index 257 über 256.",
         {"Text:a"}},
        {"Werkzeugindex ueber dem Zahlenbereich",
         "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":18446744073709551615}]}}]}\n",
         "anbieter_fehler",
         "",
         {}},
        {"Argumente sind Zahl",
         "data: "
         "{\"choices\":[{\"delta\":{\"tool_calls\":[{\"id\":\"t\",\"function\":{\"name\":\"n\",\"arguments\":"
         "\"42\"}}]}}]}\n",
         nullptr,
         "",
         {"Werkzeug:t|n|42"}},
        {"Geheimnis in der Fehlermeldung",
         "data: {\"error\":{\"message\":\"bad key sk-ant-api03-abcdefghijklmnopqrstuvwxyz0123456789\"}}\n",
         "anbieter_fehler",
         "",
         {}},
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.name);
        auto g = lesen({f.strom});
        EXPECT_EQ(g.ereignisse, f.ereignisse);
        if (!f.code) {
            EXPECT_FALSE(g.ergebnis) << g.ergebnis->meldung;
            continue;
        }
        ASSERT_TRUE(g.ergebnis);
        EXPECT_STREQ(g.ergebnis->code, f.code);
        if (!f.meldung.empty()) {
            EXPECT_EQ(g.ergebnis->meldung, f.meldung);
        }
        EXPECT_EQ(g.ergebnis->meldung.find("abcdefghijklmnop"), std::string::npos) << g.ergebnis->meldung;
    }
}

TEST(ModelleStrom, IdsUndGrenzen) {
    // Two calls without id draw their own random digits.
    auto g = lesen({"data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"function\":{\"name\":\"a\"}},"
                    "{\"function\":{\"name\":\"b\"}}]}}]}\n"});
    ASSERT_EQ(g.ereignisse.size(), 2u);
    EXPECT_NE(g.ereignisse[0].substr(9, 19), g.ereignisse[1].substr(9, 19));
    // A transport failure keeps the collected tool calls and wins over success.
    auto t = lesen(
        {"data: "
         "{\"choices\":[{\"delta\":{\"tool_calls\":[{\"id\":\"t\",\"function\":{\"name\":\"n\"}}]}}]}\n"},
        ModellFehler{"anbieter_netz", "Verbindung zum Anbieter abgebrochen: x"});
    EXPECT_EQ(t.ereignisse, std::vector<std::string>{"Werkzeug:t|n|{}"});
    ASSERT_TRUE(t.ergebnis);
    EXPECT_STREQ(t.ergebnis->code, "anbieter_netz");
    // A line that never ends stops at the line bound instead of growing without end.
    std::string riesig(ZEILE_MAX + 10, 'x');
    auto r = lesen({"data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n", riesig});
    ASSERT_TRUE(r.ergebnis);
    EXPECT_STREQ(r.ergebnis->code, "anbieter_fehler");
    // Argument pieces beyond their bound end the round.
    std::string teil(1 << 20, 'a');
    std::string zeile =
        "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"function\":{\"name\":\"n\","
        "\"arguments\":\"" +
        teil + "\"}}]}}]}\n";
    std::vector<std::string_view> viele(9, zeile);
    auto a = lesen(viele);
    ASSERT_TRUE(a.ergebnis);
    EXPECT_EQ(a.ergebnis->meldung, "Fehler beim Anbieter: Werkzeug-Argumente über 8 MiB.");
}

TEST(ModelleGrenzen, KopfzeilenLesen) {
    struct Fall {
        const char* name;
        Kopfzeilen kopf;
        const char* erwartet; // nullptr: no record
    } faelle[] = {
        {"nur rest tokens",
         {{"x-ratelimit-remaining-tokens", "9500"}},
         R"({"tokens":{"limit":null,"rest":9500.0,"reset":null}})"},
        {"Buchstaben, dann anthropic",
         {{"x-ratelimit-limit-requests", "abc"}, {"anthropic-ratelimit-requests-limit", "50"}},
         R"({"anfragen":{"limit":50.0,"rest":null,"reset":null}})"},
        {"leer, dann anthropic",
         {{"x-ratelimit-limit-requests", "  "}, {"anthropic-ratelimit-requests-limit", "7"}},
         R"({"anfragen":{"limit":7.0,"rest":null,"reset":null}})"},
        {"unlesbarer erster reset",
         {{"x-ratelimit-limit-tokens", "1"},
          {"x-ratelimit-reset-tokens", "bald"},
          {"anthropic-ratelimit-tokens-reset", "2024-05-01T10:00:00Z"}},
         R"({"tokens":{"limit":1.0,"rest":null,"reset":null}})"},
        {"reset allein", {{"x-ratelimit-reset-tokens", "60"}}, nullptr},
        {"inf",
         {{"x-ratelimit-limit-requests", "inf"}},
         R"({"anfragen":{"limit":null,"rest":null,"reset":null}})"},
        {"nicht ASCII", {{"x-ratelimit-limit-requests", "5\xc3\xa4"}}, nullptr},
        {"beide Fenster mit reset",
         {{"x-ratelimit-limit-requests", "+10"},
          {"x-ratelimit-remaining-requests", "9"},
          {"anthropic-ratelimit-requests-reset", "2024-05-01T10:00:00+02:00"},
          {"x-ratelimit-remaining-tokens", "1.5e3"}},
         R"({"anfragen":{"limit":10.0,"rest":9.0,"reset":"2024-05-01T08:00:00.000Z"},
             "tokens":{"limit":null,"rest":1500.0,"reset":null}})"},
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.name);
        auto g = openai::grenzen_lesen(f.kopf);
        if (!f.erwartet) {
            EXPECT_FALSE(g) << g->dump();
        } else {
            ASSERT_TRUE(g);
            EXPECT_EQ(*g, json::parse(f.erwartet));
        }
    }
}

TEST(ModelleBefehl, HttpFehlerEinordnen) {
    std::string lang(400, 'y');
    struct Fall {
        long status;
        std::string koerper;
        const char* code;
        std::string meldung;
    } faelle[] = {
        {401, "nope", "zugang_ungueltig", "Der Anbieter lehnt den Zugang ab (401): nope"},
        {403, "", "zugang_ungueltig", "Der Anbieter lehnt den Zugang ab (403): "},
        {402, "egal", "anbieter_guthaben", "Beim Anbieter ist kein Guthaben mehr (402)."},
        {404, "m?", "modell_unbekannt", "Modell beim Anbieter nicht gefunden (404): m?"},
        {429, "slow", "grenze_erreicht", "Grenze beim Anbieter erreicht (429): slow"},
        {503, "Modell laedt", "engine_laedt",
         "Das Modell lädt noch in den Grafikspeicher. Bitte gleich noch einmal senden."},
        {503, "down", "anbieter_fehler", "Fehler beim Anbieter (503): down"},
        {500, "ä" + lang, "anbieter_fehler", "Fehler beim Anbieter (500): ä" + lang.substr(0, 299)},
    };
    for (const auto& f : faelle) {
        auto e = befehl::http_fehler_einordnen(f.status, f.koerper);
        EXPECT_STREQ(e.code, f.code) << f.status;
        EXPECT_EQ(e.meldung, f.meldung);
    }
    auto geheim =
        befehl::http_fehler_einordnen(401, "key sk-ant-api03-abcdefghijklmnopqrstuvwxyz0123456789 ungueltig");
    EXPECT_EQ(geheim.meldung.find("abcdefghijklmnop"), std::string::npos) << geheim.meldung;
}

TEST(ModelleBefehl, AnthropicFensterKoepfe) {
    Kopfzeilen k = {{"anthropic-ratelimit-unified-5h-utilization", " 0.4567 "},
                    {"anthropic-ratelimit-unified-7d-utilization", "viel"},
                    {"anthropic-ratelimit-unified-5h-reset", "1700000000"},
                    {"anthropic-ratelimit-unified-7d-reset", "2024-05-01T10:00:00\xc3\xa4"}};
    EXPECT_EQ(auslastung_kopf_lesen(k, "5h"), 45.7);
    EXPECT_EQ(auslastung_kopf_lesen(k, "7d"), std::nullopt);
    EXPECT_EQ(befehl::ratelimit_kopf_lesen(k, "5h"), "2023-11-14T22:13:20.000Z");
    EXPECT_EQ(befehl::ratelimit_kopf_lesen(k, "7d"), std::nullopt);
}

TEST(ModelleBefehl, VerlaufAlsText) {
    struct Fall {
        const char* name;
        std::vector<ModellNachricht> nachrichten;
        std::string erwartet;
    } faelle[] = {
        {"leer", {}, ""},
        {"nur Werkzeugaufruf ohne Text", {Assistent{"", {{"a", "b", json::object()}}}}, ""},
        {"eine Nachricht", {Nutzer{"Hallo"}}, "Hallo"},
        {"Verlauf, Frage, Schritte",
         {Nutzer{"Erste"}, Assistent{"Antwort", {}}, Nutzer{"Zweite"}, Assistent{"Schau", {}},
          Ergebnis{"1", "lesen", "A", false}, Ergebnis{"2", "suchen", "B", true}},
         "Bisheriger Verlauf dieses Chats (nur zum Nachlesen):\n"
         "\n[Nutzer]\nErste\n\n[Assistent]\nAntwort\n"
         "\n=== Ende des bisherigen Verlaufs ===\n"
         "\nNeue Nachricht des Nutzers (darauf antworten):\nZweite"
         "\n\nDeine bisherigen Schritte zu dieser Nachricht:\n"
         "\n[Assistent]\nSchau\n"
         "\n[Werkzeug-Ergebnisse des Assistenten-Schritts davor]\n\n[Werkzeug lesen → Ergebnis: A]\n"
         "\n[Werkzeug suchen → Ergebnis: B]\n"},
        {"ohne Nutzer: letzter Eintrag zaehlt",
         {Assistent{"a", {}}, Assistent{"b", {}}},
         "Bisheriger Verlauf dieses Chats (nur zum Nachlesen):\n\n[Assistent]\na\n"
         "\n=== Ende des bisherigen Verlaufs ===\n\nNeue Nachricht des Nutzers (darauf antworten):\nb"},
    };
    for (const auto& f : faelle)
        EXPECT_EQ(befehl::verlauf_als_text(f.nachrichten), f.erwartet) << f.name;
}

TEST(ModelleBefehl, TorReihenfolgeUndAbbruch) {
    befehl::Tor tor(1);
    ASSERT_TRUE(tor.nehmen({}));
    std::stop_source abbrechen;
    std::atomic<int> reihenfolge{0};
    int erster = 0, zweiter = 0;
    std::jthread a([&] {
        if (tor.nehmen({})) {
            erster = ++reihenfolge;
            tor.geben();
        }
    });
    // The gate does not show who waits: each waiter gets a moment to join the queue before the next.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::jthread b([&] {
        if (tor.nehmen({})) {
            zweiter = ++reihenfolge;
            tor.geben();
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // A waiter that is stopped leaves the queue without a permit.
    std::jthread c([&] { EXPECT_FALSE(tor.nehmen(abbrechen.get_token())); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    abbrechen.request_stop();
    c.join();
    EXPECT_EQ(tor.frei(), 0);
    tor.geben();
    a.join();
    b.join();
    EXPECT_EQ(erster, 1);
    EXPECT_EQ(zweiter, 2);
    EXPECT_EQ(tor.frei(), 1);
    // One gate per key, shared.
    EXPECT_EQ(befehl::anbieter_tor_holen("k1"), befehl::anbieter_tor_holen("k1"));
    EXPECT_NE(befehl::anbieter_tor_holen("k1"), befehl::anbieter_tor_holen(""));
}

} // namespace
