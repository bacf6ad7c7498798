// The model call against fake providers on 127.0.0.1: the OpenAI-compatible client (direct and
// through a fake desktop bridge), the Anthropic Messages transport, the failure mapping, the
// release check and the duvavazudi gate.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "fake_anbieter.hpp"
#include "lib/lib.hpp"
#include "modelle/anthropic.hpp"
#include "modelle/befehl.hpp"
#include "modelle/openai.hpp"
#include "test_hilfen.hpp"

using nlohmann::json;
using namespace modelle;
using namespace std::chrono_literals;

namespace {

struct Lauf {
    ModellErgebnis ergebnis;
    std::vector<ModellEreignis> ereignisse;
};

Lauf aufrufen(const ModellZugang& zugang, const ModellAnfrage& anfrage, std::stop_token stopp = {}) {
    auto [sender, empfaenger] = kanal_anlegen();
    Lauf l;
    l.ergebnis = befehl::modell_aufrufen(zugang, anfrage, sender, stopp);
    l.ereignisse = empfaenger.alle_nehmen();
    return l;
}

template <class T> std::vector<T> nur(const Lauf& l) {
    std::vector<T> aus;
    for (const auto& e : l.ereignisse)
        if (auto* v = std::get_if<T>(&e))
            aus.push_back(*v);
    return aus;
}

std::string texte(const Lauf& l) {
    std::string t;
    for (const auto& e : nur<ereignis::Text>(l))
        t += e.text + "|";
    return t;
}

ModellZugang openai_zugang(const std::string& basis, const std::string& anbieter,
                           std::optional<std::string> schluessel = "sk-test") {
    ModellZugang z;
    z.weg = Weg::openai_kompatibel;
    z.basis = basis;
    z.anbieter = anbieter;
    z.schluessel = std::move(schluessel);
    return z;
}

ModellZugang anthropic_zugang(const std::string& basis, std::optional<std::string> schluessel = "ak-test") {
    ModellZugang z;
    z.weg = Weg::anthropic;
    z.basis = basis;
    z.anbieter = "claude";
    z.schluessel = std::move(schluessel);
    return z;
}

ModellAnfrage anfrage(const std::string& modell = "m") {
    ModellAnfrage a;
    a.modell = modell;
    a.system = "S";
    a.nachrichten = {Nutzer{"Hallo"}};
    return a;
}

test::Skript openai_antwort(const std::vector<json>& chunks) {
    test::Skript s;
    s.kopf = {{"Content-Type", "text/event-stream"}};
    s.stuecke = {test::sse_openai(chunks)};
    return s;
}

json text_chunk(const std::string& t) {
    return {{"choices", {{{"delta", {{"content", t}}}}}}};
}

TEST(ModelleOpenaiDirekt, KopfzeilenPfadUndKoerper) {
    test::FakeAnbieter fake;
    fake.antworten({openai_antwort({text_chunk("Hi")})});
    struct Fall {
        const char* anbieter;
        std::optional<std::string> schluessel;
        std::optional<std::string> authorization;
        bool zuordnung; // openrouter attribution headers
    } faelle[] = {
        {"openai", "sk-1", "Bearer sk-1", false},      {"lokal", std::nullopt, std::nullopt, false},
        {"engine", std::nullopt, std::nullopt, false}, {"openrouter", "or-1", "Bearer or-1", true},
        {"OpenRouter", "or-1", "Bearer or-1", false},  {"xai", "", "Bearer ", false},
    };
    size_t n = 0;
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.anbieter);
        auto l = aufrufen(openai_zugang(fake.basis() + "/v1", f.anbieter, f.schluessel), anfrage());
        EXPECT_FALSE(l.ergebnis) << l.ergebnis->meldung;
        EXPECT_EQ(texte(l), "Hi|");
        auto anfragen = fake.anfragen();
        ASSERT_EQ(anfragen.size(), ++n);
        const auto& a = anfragen.back();
        EXPECT_EQ(a.methode, "POST");
        EXPECT_EQ(a.ziel, "/v1/chat/completions");
        EXPECT_EQ(a.kopf.at("content-type"), "application/json");
        if (f.authorization)
            EXPECT_EQ(a.kopf.at("authorization"), *f.authorization);
        else
            EXPECT_FALSE(a.kopf.count("authorization"));
        EXPECT_EQ(a.kopf.count("http-referer"), f.zuordnung ? 1u : 0u);
        if (f.zuordnung) {
            EXPECT_EQ(a.kopf.at("x-title"), "Zelta OS");
        }
        EXPECT_EQ(json::parse(a.koerper), openai::koerper_bauen(anfrage(), f.anbieter).voll());
    }
    // Without a key for a provider that needs one, nothing is sent.
    auto l = aufrufen(openai_zugang(fake.basis(), "openai", std::nullopt), anfrage());
    ASSERT_TRUE(l.ergebnis);
    EXPECT_STREQ(l.ergebnis->code, "zugang_fehlt");
    EXPECT_EQ(l.ergebnis->meldung, "Für diesen Anbieter ist kein Schlüssel hinterlegt.");
    EXPECT_EQ(fake.anfragen().size(), n);
}

TEST(ModelleOpenaiDirekt, EinzigeWiederholungOhneReasoningEffort) {
    struct Fall {
        const char* name;
        const char* anbieter;
        std::optional<std::string> stufe;
        std::vector<test::Skript> antworten;
        size_t anfragen;
        const char* code; // nullptr: success
        std::string meldung;
    };
    test::Skript r400{400, {}, {"{\"error\":\"unknown field reasoning_effort\"}"}};
    test::Skript gross400{400, {}, {"Reasoning is not supported"}};
    test::Skript zweite400{400, {}, {"zweite reasoning"}};
    const Fall faelle[] = {
        {"xai high: zweiter Versuch gelingt",
         "xai",
         "high",
         {r400, openai_antwort({text_chunk("ok")})},
         2,
         nullptr,
         ""},
        {"zweite Antwort 400 wird nicht wiederholt",
         "xai",
         "high",
         {r400, zweite400},
         2,
         "anbieter_fehler",
         "Fehler beim Anbieter (400): zweite reasoning"},
        {"grosses R: keine Wiederholung",
         "openai",
         "low",
         {gross400},
         1,
         "anbieter_fehler",
         "Fehler beim Anbieter (400): Reasoning is not supported"},
        {"ohne Denkstufe keine Wiederholung",
         "openai",
         std::nullopt,
         {r400},
         1,
         "anbieter_fehler",
         "Fehler beim Anbieter (400): {\"error\":\"unknown field reasoning_effort\"}"},
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.name);
        test::FakeAnbieter fake;
        fake.antworten(f.antworten);
        auto a = anfrage();
        a.denkstufe = f.stufe;
        auto l = aufrufen(openai_zugang(fake.basis(), f.anbieter), a);
        auto anfragen = fake.anfragen();
        ASSERT_EQ(anfragen.size(), f.anfragen);
        if (f.stufe) {
            EXPECT_TRUE(json::parse(anfragen[0].koerper).contains("reasoning_effort"));
        }
        if (f.anfragen == 2) {
            EXPECT_FALSE(json::parse(anfragen[1].koerper).contains("reasoning_effort"));
        }
        if (!f.code) {
            EXPECT_FALSE(l.ergebnis);
            EXPECT_EQ(texte(l), "ok|");
        } else {
            ASSERT_TRUE(l.ergebnis);
            EXPECT_STREQ(l.ergebnis->code, f.code);
            EXPECT_EQ(l.ergebnis->meldung, f.meldung);
        }
    }
}

TEST(ModelleOpenaiDirekt, FehlerDesAnbieters) {
    test::FakeAnbieter fake;
    const test::ZuPort zu;
    struct Fall {
        const char* name;
        test::Skript antwort;
        std::string basis;
        const char* code;
        std::string meldung_anfang;
        const char* anbieter;
    } faelle[] = {
        {"geschlossener Port",
         {},
         "http://" + zu.adresse(),
         "anbieter_netz",
         "Anbieter nicht erreichbar: ",
         "openai"},
        {"401 mit Koerper",
         {401, {}, {"{\"error\":{\"message\":\"invalid x-api-key\"}}"}},
         "",
         "zugang_ungueltig",
         "Der Anbieter lehnt den Zugang ab (401): {\"error\":{\"message\":\"invalid x-api-key\"}}",
         "openai"},
        {"Engine laedt",
         {503, {}, {"Modell laedt"}},
         "",
         "engine_laedt",
         "Das Modell lädt noch in den Grafikspeicher. Bitte gleich noch einmal senden.",
         "engine"},
        {"Fehlerobjekt im Strom", openai_antwort({text_chunk("a"), {{"error", {{"message", "kaputt"}}}}}), "",
         "anbieter_fehler", "Fehler beim Anbieter: kaputt", "openai"},
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.name);
        fake.antworten({f.antwort});
        auto l = aufrufen(openai_zugang(f.basis.empty() ? fake.basis() : f.basis, f.anbieter), anfrage());
        ASSERT_TRUE(l.ergebnis);
        EXPECT_STREQ(l.ergebnis->code, f.code);
        EXPECT_EQ(l.ergebnis->meldung.substr(0, f.meldung_anfang.size()), f.meldung_anfang)
            << l.ergebnis->meldung;
        if (std::string(f.code) == "anbieter_netz") {
            EXPECT_GT(l.ergebnis->meldung.size(), f.meldung_anfang.size());
        }
    }
}

TEST(ModelleOpenaiDirekt, GrenzenVorDemStatusfehler) {
    test::FakeAnbieter fake;
    fake.antworten({{429,
                     {{"x-ratelimit-limit-requests", "60"},
                      {"x-ratelimit-remaining-requests", "0"},
                      {"x-ratelimit-reset-requests", "2024-05-01T10:00:00Z"}},
                     {"slow down"}}});
    auto l = aufrufen(openai_zugang(fake.basis(), "openai"), anfrage());
    ASSERT_TRUE(l.ergebnis);
    EXPECT_STREQ(l.ergebnis->code, "grenze_erreicht");
    EXPECT_EQ(l.ergebnis->meldung, "Grenze beim Anbieter erreicht (429): slow down");
    ASSERT_EQ(l.ereignisse.size(), 1u);
    EXPECT_EQ(std::get<ereignis::Grenzen>(l.ereignisse[0]).werte,
              json::parse(R"({"anfragen":{"limit":60.0,"rest":0.0,"reset":"2024-05-01T10:00:00.000Z"}})"));
}

TEST(ModelleOpenaiDirekt, StilleUndStopp) {
    auto alt = zeitgrenzen().leerlauf;
    zeitgrenzen().leerlauf = 300ms;
    test::FakeAnbieter fake;
    test::Skript haengt = openai_antwort({});
    haengt.stuecke = {
        "data: {\"choices\":[{\"delta\":{\"content\":\"a\",\"tool_calls\":[{\"id\":\"t\",\"function\":"
        "{\"name\":\"n\"}}]}}]}\n\n"};
    haengt.offen_halten = true;
    fake.antworten({haengt});
    auto l = aufrufen(openai_zugang(fake.basis(), "openai"), anfrage());
    ASSERT_TRUE(l.ergebnis);
    EXPECT_STREQ(l.ergebnis->code, "anbieter_netz");
    EXPECT_EQ(l.ergebnis->meldung, "Der Anbieter hat seit 10 Minuten nichts mehr geschickt.");
    EXPECT_EQ(texte(l), "a|");
    EXPECT_EQ(nur<ereignis::Werkzeug>(l).size(), 1u); // collected calls are still reported

    // A stop ends the transfer at once, long before the idle limit.
    zeitgrenzen().leerlauf = 60s;
    std::stop_source stopp;
    auto beginn = std::chrono::steady_clock::now();
    std::jthread stopper([&] {
        // The stop must come while the transfer hangs after its first piece; nothing outside the
        // call shows that moment, so give it time to get there.
        std::this_thread::sleep_for(200ms);
        stopp.request_stop();
    });
    auto s = aufrufen(openai_zugang(fake.basis(), "openai"), anfrage(), stopp.get_token());
    EXPECT_LT(std::chrono::steady_clock::now() - beginn, 2s);
    ASSERT_TRUE(s.ergebnis);
    EXPECT_STREQ(s.ergebnis->code, "abgebrochen");
    EXPECT_EQ(texte(s), "a|");
    zeitgrenzen().leerlauf = alt;
}

// Calls one after the other share one connection when each answer ends cleanly; an answer whose
// body does not end after its end marker still counts in full and leaves its connection behind; a
// run stopped before its call sends nothing.
TEST(ModelleOpenaiDirekt, VerbindungWirdWiederverwendet) {
    test::Skript haelt_offen = openai_antwort({text_chunk("Hi")});
    haelt_offen.offen_halten = true;
    struct Fall {
        const char* name;
        test::Skript skript;
        int verbindungen; // after three calls
    } faelle[] = {
        {"sauberes Ende", openai_antwort({text_chunk("Hi")}), 1},
        {"offen nach [DONE]", haelt_offen, 3},
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.name);
        test::FakeAnbieter fake;
        fake.antworten({f.skript});
        for (int i = 0; i < 3; ++i) {
            auto l = aufrufen(openai_zugang(fake.basis(), "openai"), anfrage());
            EXPECT_FALSE(l.ergebnis) << l.ergebnis->meldung;
            EXPECT_EQ(texte(l), "Hi|");
        }
        EXPECT_EQ(fake.anfragen().size(), 3u);
        EXPECT_EQ(fake.verbindungen(), f.verbindungen);
    }
    test::FakeAnbieter fake;
    fake.antworten({openai_antwort({text_chunk("Hi")})});
    std::stop_source stopp;
    stopp.request_stop();
    auto s = aufrufen(openai_zugang(fake.basis(), "openai"), anfrage(), stopp.get_token());
    ASSERT_TRUE(s.ergebnis);
    EXPECT_STREQ(s.ergebnis->code, "abgebrochen");
    EXPECT_EQ(fake.anfragen().size(), 0u);
}

// A desktop bridge that records what it is asked and answers from a script.
class FakeBruecke : public openai::Bruecke {
  public:
    struct Antwort : openai::Bruecke::Antwort {
        uint16_t s;
        std::vector<std::string> stuecke;
        size_t i = 0;
        size_t* gelesen;
        uint16_t status() override { return s; }
        Lesen naechstes(std::chrono::milliseconds, std::string& stueck) override {
            if (i >= stuecke.size())
                return Lesen::ende;
            stueck = stuecke[i++];
            ++*gelesen;
            return Lesen::stueck;
        }
    };
    std::optional<std::string> bereit; // the device engine_staende reports
    std::vector<std::string> erlaubt = {"abc"};
    std::optional<std::string> tunnel_fehler;
    uint16_t status = 200;
    std::vector<std::string> stuecke;
    std::vector<TunnelAnfrage> gesendet;
    std::vector<std::string> gefragt_fuer;
    size_t gelesen = 0;

    std::optional<std::string> engine_staende(const std::string& konto) override {
        gefragt_fuer.push_back(konto);
        return bereit;
    }
    bool geraet_erlaubt(const std::string&, const std::string& geraet) override {
        return std::find(erlaubt.begin(), erlaubt.end(), geraet) != erlaubt.end();
    }
    std::unique_ptr<openai::Bruecke::Antwort>
    engine_anfrage_senden(const TunnelAnfrage& a, std::string& fehler, std::stop_token) override {
        gesendet.push_back(a);
        if (tunnel_fehler) {
            fehler = *tunnel_fehler;
            return nullptr;
        }
        auto antwort = std::make_unique<Antwort>();
        antwort->s = status;
        antwort->stuecke = stuecke;
        antwort->gelesen = &gelesen;
        return antwort;
    }
};

TEST(ModelleOpenaiBruecke, TunnelWahlUndFehler) {
    auto bruecke = std::make_shared<FakeBruecke>();
    openai::bruecke_setzen(bruecke);
    bruecke->stuecke = {test::sse_openai({text_chunk("vom PC")})};

    // "bruecke-lokal:" tunnels to that device, whatever the provider, without key or attribution.
    auto z = openai_zugang("bruecke-lokal:abc", "openrouter");
    z.konto_id = "k1";
    auto l = aufrufen(z, anfrage());
    EXPECT_FALSE(l.ergebnis);
    EXPECT_EQ(texte(l), "vom PC|");
    ASSERT_EQ(bruecke->gesendet.size(), 1u);
    const auto& t = bruecke->gesendet[0];
    EXPECT_EQ(t.geraet, "abc");
    EXPECT_EQ(t.dienst, "engine-lokal");
    EXPECT_EQ(t.methode, "POST");
    EXPECT_EQ(t.pfad, "/v1/chat/completions");
    EXPECT_EQ(t.kopf, (std::vector<std::pair<std::string, std::string>>{{"content-type", "application/json"},
                                                                        {"accept", "text/event-stream"}}));
    EXPECT_EQ(json::parse(t.koerper), openai::koerper_bauen(anfrage(), "openrouter").voll());

    // A device id of another account is never addressed.
    auto fremd = aufrufen(openai_zugang("bruecke-lokal:fremd", "lokal"), anfrage());
    ASSERT_TRUE(fremd.ergebnis);
    EXPECT_STREQ(fremd.ergebnis->code, "anbieter_netz");
    EXPECT_EQ(fremd.ergebnis->meldung.rfind("Die Zelta Engine ist nicht erreichbar: ", 0), 0u);
    EXPECT_EQ(bruecke->gesendet.size(), 1u);

    // Provider engine goes to the device the bridge reports for the account, service "engine".
    bruecke->bereit = "abc";
    auto e = openai_zugang("http://127.0.0.1:1", "engine", std::nullopt);
    e.konto_id = "k2";
    EXPECT_FALSE(aufrufen(e, anfrage()).ergebnis);
    ASSERT_EQ(bruecke->gesendet.size(), 2u);
    EXPECT_EQ(bruecke->gesendet[1].dienst, "engine");
    EXPECT_EQ(bruecke->gefragt_fuer.back(), "k2");

    bruecke->tunnel_fehler = "Gerät offline";
    auto f = aufrufen(e, anfrage());
    ASSERT_TRUE(f.ergebnis);
    EXPECT_STREQ(f.ergebnis->code, "anbieter_netz");
    EXPECT_EQ(f.ergebnis->meldung, "Die Zelta Engine ist nicht erreichbar: Gerät offline");

    // An error reply is read in whole pieces up to 1 MiB only.
    bruecke->tunnel_fehler.reset();
    bruecke->status = 503;
    bruecke->stuecke.assign(48, std::string(64 * 1024, 'x'));
    bruecke->gelesen = 0;
    auto g = aufrufen(e, anfrage());
    ASSERT_TRUE(g.ergebnis);
    EXPECT_STREQ(g.ergebnis->code, "anbieter_fehler");
    EXPECT_EQ(bruecke->gelesen, 17u); // 16 pieces fit, the 17th would pass the bound
    openai::bruecke_setzen(nullptr);
}

// --- Anthropic -----------------------------------------------------------------------------------

test::Skript anthropic_antwort(const std::vector<json>& ereignisse) {
    test::Skript s;
    s.kopf = {{"content-type", "text/event-stream"}};
    std::string text = test::sse_anthropic(ereignisse);
    // CRLF line ends and two body pieces that cut a line in half.
    std::string crlf;
    for (char z : text) {
        if (z == '\n')
            crlf += '\r';
        crlf += z;
    }
    s.stuecke = {crlf.substr(0, crlf.size() / 2), crlf.substr(crlf.size() / 2)};
    return s;
}

TEST(ModelleAnthropic, StromKopfzeilenUndEreignisse) {
    test::FakeAnbieter fake;
    auto s = anthropic_antwort({
        {{"type", "message_start"},
         {"message",
          {{"usage",
            {{"input_tokens", 10}, {"cache_read_input_tokens", 100}, {"cache_creation_input_tokens", 5}}}}}},
        {{"type", "ping"}},
        {{"type", "content_block_start"}, {"index", 0}, {"content_block", {{"type", "thinking"}}}},
        {{"type", "content_block_delta"},
         {"index", 0},
         {"delta", {{"type", "thinking_delta"}, {"thinking", ""}}}},
        {{"type", "content_block_delta"},
         {"index", 0},
         {"delta", {{"type", "thinking_delta"}, {"thinking", "hm"}}}},
        {{"type", "content_block_delta"},
         {"index", 1},
         {"delta", {{"type", "text_delta"}, {"text", "Hallo"}}}},
        {{"type", "content_block_delta"}, {"index", 1}, {"delta", {{"type", "text_delta"}}}},
        {{"type", "content_block_start"},
         {"index", 2},
         {"content_block", {{"type", "tool_use"}, {"id", "tu1"}, {"name", "lesen"}}}},
        {{"type", "content_block_delta"},
         {"index", 2},
         {"delta", {{"type", "input_json_delta"}, {"partial_json", "{\"pfad\":"}}}},
        {{"type", "content_block_delta"},
         {"index", 2},
         {"delta", {{"type", "input_json_delta"}, {"partial_json", "\"x\"}"}}}},
        {{"type", "content_block_stop"}, {"index", 2}},
        {{"type", "content_block_start"},
         {"index", 3},
         {"content_block", {{"type", "tool_use"}, {"id", "tu2"}, {"name", "leer"}}}},
        {{"type", "content_block_stop"}, {"index", 3}},
        {{"type", "content_block_start"},
         {"index", 4},
         {"content_block", {{"type", "tool_use"}, {"id", "tu3"}, {"name", "halb"}}}},
        {{"type", "content_block_delta"},
         {"index", 4},
         {"delta", {{"type", "input_json_delta"}, {"partial_json", "{\"a"}}}},
        {{"type", "content_block_stop"}, {"index", 4}},
        {{"type", "content_block_stop"}, {"index", 9}},
        {{"type", "content_block_start"},
         {"index", 5},
         {"content_block", {{"type", "tool_use"}, {"id", "tu4"}, {"name", "offen"}}}},
        {{"type", "message_delta"}, {"usage", {{"output_tokens", 42}}}},
        {{"type", "message_stop"}},
        {{"type", "content_block_delta"},
         {"index", 1},
         {"delta", {{"type", "text_delta"}, {"text", "NACH STOP"}}}},
    });
    s.kopf.push_back({"anthropic-ratelimit-unified-5h-utilization", "0.25"});
    s.kopf.push_back({"anthropic-ratelimit-unified-5h-reset", "1700000000"});
    s.kopf.push_back({"anthropic-ratelimit-unified-7d-reset", "1700000001"});
    s.kopf.push_back({"anthropic-ratelimit-requests-limit", "50"});
    s.kopf.push_back({"anthropic-ratelimit-requests-remaining", "49"});
    fake.antworten({s});

    auto a = anfrage("claude-sonnet-4");
    a.denkstufe = "high";
    auto l = aufrufen(anthropic_zugang(fake.basis() + "/"), a);
    EXPECT_FALSE(l.ergebnis) << l.ergebnis->meldung;

    auto anfragen = fake.anfragen();
    ASSERT_EQ(anfragen.size(), 1u);
    EXPECT_EQ(anfragen[0].ziel, "//v1/messages"); // the base address is used as stored
    EXPECT_EQ(anfragen[0].kopf.at("x-api-key"), "ak-test");
    EXPECT_EQ(anfragen[0].kopf.at("anthropic-version"), "2023-06-01");
    EXPECT_EQ(anfragen[0].kopf.at("content-type"), "application/json");
    EXPECT_FALSE(anfragen[0].kopf.count("authorization"));
    EXPECT_EQ(json::parse(anfragen[0].koerper), anthropic::anfrage_bauen(a));

    ASSERT_EQ(l.ereignisse.size(), 10u);
    auto aus = std::get<ereignis::Auslastung>(l.ereignisse[0]);
    EXPECT_EQ(aus.auslastung_5h, 25.0);
    EXPECT_EQ(aus.auslastung_7d, std::nullopt);
    EXPECT_EQ(aus.reset_5h, "2023-11-14T22:13:20.000Z");
    EXPECT_EQ(aus.reset_7d, "2023-11-14T22:13:21.000Z");
    EXPECT_EQ(std::get<ereignis::Grenzen>(l.ereignisse[1]).werte,
              json::parse(R"({"anfragen":{"limit":50.0,"rest":49.0,"reset":null}})"));
    EXPECT_EQ(std::get<ereignis::TokensEin>(l.ereignisse[2]).tokens, 115);
    EXPECT_EQ(std::get<ereignis::Denken>(l.ereignisse[3]).text, "hm");
    EXPECT_EQ(std::get<ereignis::Text>(l.ereignisse[4]).text, "Hallo");
    EXPECT_EQ(std::get<ereignis::Text>(l.ereignisse[5]).text, "");
    auto w1 = std::get<ereignis::Werkzeug>(l.ereignisse[6]).aufruf;
    EXPECT_EQ(w1.id, "tu1");
    EXPECT_EQ(w1.name, "lesen");
    EXPECT_EQ(w1.args, json::parse(R"({"pfad":"x"})"));
    EXPECT_EQ(std::get<ereignis::Werkzeug>(l.ereignisse[7]).aufruf.args, json::object());
    EXPECT_EQ(std::get<ereignis::Werkzeug>(l.ereignisse[8]).aufruf.args, json::parse(R"({"_roh":"{\"a"})"));
    EXPECT_EQ(std::get<ereignis::Verbrauch>(l.ereignisse[9]).tokens, (TokenVerbrauch{115, 42, 100, 5}));
}

TEST(ModelleAnthropic, FehlerUndSchluessel) {
    test::FakeAnbieter fake;
    struct Fall {
        const char* name;
        std::vector<test::Skript> antworten;
        std::optional<std::string> schluessel;
        const char* code;
        std::string meldung;
        std::string texte;
        size_t ereignisse;
    } faelle[] = {
        {"overloaded nach Text",
         {anthropic_antwort(
             {{{"type", "content_block_delta"}, {"delta", {{"type", "text_delta"}, {"text", "a"}}}},
              {{"type", "error"}, {"error", {{"type", "overloaded_error"}, {"message", "Overloaded"}}}}})},
         "k",
         "grenze_erreicht",
         "Fehler beim Anbieter: Overloaded",
         "a|",
         1},
        {"anderer Fehler ohne Text",
         {anthropic_antwort({{{"type", "error"}, {"error", {{"type", "api_error"}}}}})},
         "k",
         "anbieter_fehler",
         "Fehler beim Anbieter: unbekannt",
         "",
         0},
        {"429 mit Fenstern",
         {{429,
           {{"anthropic-ratelimit-unified-7d-utilization", "0.9"},
            {"anthropic-ratelimit-tokens-remaining", "0"}},
           {"{\"type\":\"error\"}"}}},
         "k",
         "grenze_erreicht",
         "Grenze beim Anbieter erreicht (429): {\"type\":\"error\"}",
         "",
         2},
        {"401",
         {{401, {}, {"invalid x-api-key"}}},
         "falsch",
         "zugang_ungueltig",
         "Der Anbieter lehnt den Zugang ab (401): invalid x-api-key",
         "",
         0},
        {"kein Schluessel",
         {},
         std::nullopt,
         "zugang_fehlt",
         "Für diesen Anbieter ist kein Schlüssel hinterlegt.",
         "",
         0},
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.name);
        if (!f.antworten.empty())
            fake.antworten(f.antworten);
        auto l = aufrufen(anthropic_zugang(fake.basis(), f.schluessel), anfrage("claude-haiku-5-5"));
        ASSERT_TRUE(l.ergebnis);
        EXPECT_STREQ(l.ergebnis->code, f.code);
        EXPECT_EQ(l.ergebnis->meldung, f.meldung);
        EXPECT_EQ(texte(l), f.texte);
        EXPECT_EQ(l.ereignisse.size(), f.ereignisse);
    }
    EXPECT_EQ(fake.anfragen().size(), 4u); // no request without a key

    // A stored key that cannot be opened leaves the access without key: "no key", nothing sent.
    geheim::Schluessel richtig{}, anders{};
    anders[0] = 1;
    std::string versiegelt = geheim::versiegeln(anders, "ak-geheim");
    auto offen = schluessel_oeffnen(richtig, versiegelt);
    EXPECT_FALSE(offen);
    auto l = aufrufen(anthropic_zugang(fake.basis(), offen), anfrage());
    ASSERT_TRUE(l.ergebnis);
    EXPECT_STREQ(l.ergebnis->code, "zugang_fehlt");
    EXPECT_EQ(schluessel_oeffnen(anders, versiegelt), "ak-geheim");

    // A present but empty key is sent as it is.
    fake.antworten({anthropic_antwort({{{"type", "message_stop"}}})});
    EXPECT_FALSE(aufrufen(anthropic_zugang(fake.basis(), ""), anfrage()).ergebnis);
    EXPECT_EQ(fake.anfragen().back().kopf.at("x-api-key"), "");
}

// --- Dispatch: release check and gate -------------------------------------------------------------

TEST(ModelleAufruf, FreigabePruefung) {
    test::FakeAnbieter fake;
    fake.antworten({openai_antwort({text_chunk("ok")})});
    struct Fall {
        std::optional<std::vector<std::string>> erlaubt;
        const char* modell;
        bool frei;
    } faelle[] = {
        {std::nullopt, "irgendwas", true},
        {std::vector<std::string>{}, "m", false},
        {std::vector<std::string>{"Qwen-3"}, "qwen-3", false},
        {std::vector<std::string>{"a", "Qwen-3"}, "Qwen-3", true},
    };
    for (const auto& f : faelle) {
        auto z = openai_zugang(fake.basis(), "engine", std::nullopt);
        z.erlaubte_modelle = f.erlaubt;
        auto l = aufrufen(z, anfrage(f.modell));
        if (f.frei) {
            EXPECT_FALSE(l.ergebnis) << f.modell;
        } else {
            ASSERT_TRUE(l.ergebnis) << f.modell;
            EXPECT_STREQ(l.ergebnis->code, "modell_nicht_frei");
            EXPECT_EQ(l.ergebnis->meldung,
                      fmt::format("Das Modell „{}“ ist für dieses Konto nicht freigegeben.", f.modell));
        }
    }
    EXPECT_EQ(fake.anfragen().size(), 2u);
}

TEST(ModelleAufruf, TorHoechstensFuenfGleichzeitig) {
    test::FakeAnbieter fake;
    auto s = openai_antwort({text_chunk("ok")});
    s.halten = true;
    fake.antworten({s});
    auto z = openai_zugang(fake.basis(), "duvavazudi");
    z.abo_id = "abo-tor-test";

    std::vector<std::future<Lauf>> laeufe;
    for (int i = 0; i < 6; ++i)
        laeufe.push_back(std::async(std::launch::async, [&] { return aufrufen(z, anfrage()); }));
    test::warten_bis([&] { return fake.offen() >= 5; }, 5s);
    // A sixth call let through by mistake needs a moment to reach the provider; give it that time
    // before counting.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(fake.offen(), 5);
    EXPECT_EQ(fake.anfragen().size(), 5u); // the sixth waits at the gate, not at the provider
    EXPECT_EQ(befehl::anbieter_tor_holen("abo-tor-test")->frei(), 0);

    // A refused model still waits for a permit first.
    auto verboten = z;
    verboten.erlaubte_modelle = std::vector<std::string>{};
    auto wartend = std::async(std::launch::async, [&] { return aufrufen(verboten, anfrage()); });
    EXPECT_EQ(wartend.wait_for(200ms), std::future_status::timeout);

    fake.freigeben();
    for (auto& l : laeufe)
        EXPECT_FALSE(l.get().ergebnis);
    ASSERT_TRUE(wartend.get().ergebnis);
    EXPECT_EQ(fake.offen_max(), 5);
    EXPECT_EQ(befehl::anbieter_tor_holen("abo-tor-test")->frei(), 5);

    // A failed call and a stopped waiting call give their permits back.
    fake.antworten({{500, {}, {"x"}}});
    EXPECT_TRUE(aufrufen(z, anfrage()).ergebnis);
    EXPECT_EQ(befehl::anbieter_tor_holen("abo-tor-test")->frei(), 5);
}

} // namespace

namespace {

TEST(ModelleAnthropic, StromEnden) {
    test::FakeAnbieter fake;
    struct Fall {
        const char* name;
        std::string koerper;
        std::string texte;
    } faelle[] = {
        {"[DONE] ohne Leerzeichen",
         "data: {\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\",\"text\":\"a\"}}\n"
         "data:[DONE]\n"
         "data: {\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\",\"text\":\"b\"}}\n",
         "a|"},
        {"Ende ohne message_stop und ohne Zeilenende",
         "data: {\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\",\"text\":\"a\"}}\n"
         "data: {\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\",\"text\":\"b\"}}",
         "a|"},
        {"message_start ohne usage, dann message_delta",
         "data: {\"type\":\"message_start\",\"message\":{}}\n"
         "data: {\"type\":\"message_delta\",\"usage\":{\"output_tokens\":3}}\n",
         ""},
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.name);
        fake.antworten({{200, {}, {f.koerper}}});
        auto l = aufrufen(anthropic_zugang(fake.basis()), anfrage());
        EXPECT_FALSE(l.ergebnis);
        EXPECT_EQ(texte(l), f.texte);
    }
    auto l = aufrufen(anthropic_zugang(fake.basis()), anfrage());
    ASSERT_EQ(l.ereignisse.size(), 2u);
    EXPECT_EQ(std::get<ereignis::TokensEin>(l.ereignisse[0]).tokens, 0);
    EXPECT_EQ(std::get<ereignis::Verbrauch>(l.ereignisse[1]).tokens, (TokenVerbrauch{0, 3, 0, 0}));

    // Silence after a first piece: the idle limit ends the call, the text stays delivered.
    auto alt = zeitgrenzen().leerlauf;
    zeitgrenzen().leerlauf = 300ms;
    test::Skript still{
        200,
        {},
        {"data: {\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\",\"text\":\"x\"}}\n"}};
    still.offen_halten = true;
    fake.antworten({still});
    auto s = aufrufen(anthropic_zugang(fake.basis()), anfrage());
    zeitgrenzen().leerlauf = alt;
    ASSERT_TRUE(s.ergebnis);
    EXPECT_STREQ(s.ergebnis->code, "anbieter_netz");
    EXPECT_EQ(s.ergebnis->meldung, "Der Anbieter hat seit 10 Minuten nichts mehr geschickt.");
    EXPECT_EQ(texte(s), "x|");
}

TEST(ModelleAufruf, StoppGibtErlaubnisZurueck) {
    test::FakeAnbieter fake;
    auto s = openai_antwort({text_chunk("ok")});
    s.halten = true;
    fake.antworten({s});
    auto z = openai_zugang(fake.basis(), "duvavazudi");
    z.abo_id = "abo-stopp-test";
    std::stop_source stopp;
    auto lauf = std::async(std::launch::async, [&] { return aufrufen(z, anfrage(), stopp.get_token()); });
    test::warten_bis([&] { return fake.offen() >= 1; }, 5s);
    EXPECT_EQ(befehl::anbieter_tor_holen("abo-stopp-test")->frei(), 4);
    stopp.request_stop();
    ASSERT_EQ(lauf.wait_for(1s), std::future_status::ready);
    EXPECT_STREQ(lauf.get().ergebnis->code, "abgebrochen");
    EXPECT_EQ(befehl::anbieter_tor_holen("abo-stopp-test")->frei(), 5);
    fake.freigeben();
}

TEST(ModelleAufruf, GesammelteFormUndFehlenderEmpfaenger) {
    test::FakeAnbieter fake;
    fake.antworten(
        {openai_antwort({{{"choices", {{{"delta", {{"reasoning", "nur denken"}}}}}}},
                         text_chunk("Teil 1, "),
                         text_chunk("Teil 2")}),
         openai_antwort(
             {{{"choices",
                {{{"delta",
                   {{"reasoning", "hm"},
                    {"tool_calls", {{{"index", 0}, {"id", "t"}, {"function", {{"name", "n"}}}}}}}}}}}}}),
         {401, {}, {"nein"}}});
    auto z = openai_zugang(fake.basis(), "openai");
    auto t = befehl::modell_text(z, anfrage());
    EXPECT_FALSE(t.fehler);
    EXPECT_EQ(t.text, "Teil 1, Teil 2");
    t = befehl::modell_text(z, anfrage());
    EXPECT_FALSE(t.fehler);
    EXPECT_EQ(t.text, "");
    t = befehl::modell_text(z, anfrage());
    ASSERT_TRUE(t.fehler);
    EXPECT_STREQ(t.fehler->code, "zugang_ungueltig");

    // A caller that dropped its receiving end still gets the call's result.
    fake.antworten({openai_antwort({text_chunk("x")})});
    auto [sender, empfaenger] = kanal_anlegen();
    { auto weg = std::move(empfaenger); }
    EXPECT_FALSE(befehl::modell_aufrufen(z, anfrage(), sender));
}

} // namespace
