// The engine host on the library way: load and unload through the routing, completions against the
// engine's own greedy tokens, the request run's ends, the status answer and report. The real engine
// runs on emulated cards; only a silent engine, a failing run and a refusal without text use a table of
// stand-in functions with the engine's signatures.
#include "wirt_umgebung.hpp"

#include "text_anfrage.hpp"
#include "tokenizer.hpp"

#include <atomic>
#include <future>

namespace {

using namespace wirt_test;
using Art = ek::KernEreignis::Art;

const std::string FEHLER_ERSTE = "Es ist schon ein Modell geladen oder lädt gerade. Erst entladen.";

std::string fehler_koerper(const std::string& text) {
    return json{{"error", {{"message", text}}}, {"fehler", text}}.dump();
}

TEST_F(Wirt, LadenUndEntladenMitIhrenAntworten) {
    EXPECT_EQ(get("/v1/laden").koerper.dump(), R"({"dauerMs":null,"fehler":null,"karten":[],"kontext":null,)"
                                               R"("modell":null,"tensor_parallel":false,"zustand":"leer"})");
    ek::EngineAntwort a = laden({{"modell", "klein-q8_0"}, {"karten", {"1"}}});
    ASSERT_EQ(a.status, 200) << a.koerper.dump();
    EXPECT_EQ(a.koerper.dump(),
              R"({"karten":["1"],"modell":"klein-q8_0","status":"laedt","tensor_parallel":false})");
    json stand = warten_bis("geladen");
    ASSERT_EQ(stand["zustand"], "geladen") << stand.dump();
    EXPECT_EQ(stand["kontext"], 16384);
    ASSERT_TRUE(stand["dauerMs"].is_number_unsigned());
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(get("/v1/laden?x=1").koerper["dauerMs"], stand["dauerMs"])
        << "the duration stays fixed once loaded";
    json liste = get("/v1/models").koerper;
    ASSERT_EQ(liste["data"].size(), 1u);
    EXPECT_EQ(liste["data"][0]["geladen"], true);

    a = laden({{"modell", "klein-q8_0"}, {"karten", {"1"}}});
    EXPECT_EQ(a.status, 409);
    EXPECT_EQ(a.koerper.dump(), fehler_koerper(FEHLER_ERSTE));
    a = post("/v1/entladen", json());
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.koerper.dump(), R"({"ok":true})");
    EXPECT_EQ(get("/v1/laden").koerper["zustand"], "leer");

    // A model file whose metadata has no tokens.
    testgguf::Schreiber ohne;
    ohne.text("general.architecture", "qwen35");
    ohne.text("tokenizer.ggml.model", "gpt2");
    ohne.text("tokenizer.ggml.pre", "qwen35");
    ohne.schreiben((modelle / "ohne-tokens.gguf").string());

    struct Fall {
        std::string koerper;
        uint16_t status;
        std::string text;
    };
    const std::vector<Fall> faelle = {
        {R"({"modell":"klein-q8_0","karten":["1","1"]})", 409, "Karte Bus 1 doppelt gewählt."},
        {R"({"modell":"klein-q8_0","karten":["+1"," 1 "]})", 409, "Karte Bus 1 doppelt gewählt."},
        {R"({"modell":"klein-q8_0","karten":["9"]})", 409, "Karte Bus 9 meldet die Engine nicht."},
        {R"({"modell":"klein-q8_0","karten":["-"]})", 409, "Karte „-“ ist keine Bus-Nummer."},
        {R"({"modell":"klein-q8_0","karten":[]})", 409, "Wähle mindestens eine Karte."},
        {R"({"modell":"x","karten":["1"]})", 404, "Modell „x“ liegt nicht im Modell-Ordner."},
        {"kein json", 404, "Modell „“ liegt nicht im Modell-Ordner."},
        {R"({"modell":"ohne-tokens","karten":["1"]})", 409,
         "Modell „ohne-tokens“: Tokenizer: tokenizer.ggml.tokens fehlt in der Modell-Datei"},
    };
    for (const Fall& f : faelle) {
        a = ek::anfrage_bearbeiten("POST", "/v1/laden", f.koerper);
        EXPECT_EQ(a.status, f.status) << f.koerper;
        EXPECT_EQ(a.koerper.dump(), fehler_koerper(f.text)) << f.koerper;
    }
    EXPECT_EQ(get("/v1/laden").koerper["zustand"], "leer") << "a refused load leaves the state as it was";
}

// Two loads at the same moment: one reaches the engine, the other is refused as busy.
TEST_F(Wirt, ZweiGleichzeitigeLadeauftraege) {
    ASSERT_EQ(laden({{"modell", "klein-q8_0"}, {"karten", {"1"}}}).status, 200) << "the guard has a reading";
    ASSERT_EQ(warten_bis("geladen")["zustand"], "geladen");
    ASSERT_EQ(ek::entladen().status, 200);
    std::promise<void> los;
    std::shared_future<void> start = los.get_future().share();
    auto auftrag = [&] {
        start.wait();
        return ek::anfrage_bearbeiten("POST", "/v1/laden", R"({"modell":"klein-q8_0","karten":["1"]})");
    };
    auto a = std::async(std::launch::async, auftrag);
    auto b = std::async(std::launch::async, auftrag);
    los.set_value();
    ek::EngineAntwort x = a.get(), y = b.get();
    if (x.status != 200)
        std::swap(x, y);
    EXPECT_EQ(x.status, 200);
    EXPECT_EQ(y.status, 409);
    // The later one waited for the first and saw its load, not a half-made claim of the cards.
    EXPECT_EQ(y.koerper.dump(), fehler_koerper(FEHLER_ERSTE));
    EXPECT_EQ(warten_bis("geladen")["zustand"], "geladen");
}

TEST_F(ZweiKarten, ArgumenteUndLadenAufZweiKarten) {
    auto tok = ek::tokenizer_laden(modelle / "klein-q8_0.gguf");
    ASSERT_TRUE(tok.ok()) << tok.fehler;
    const auto ende = ek::ende_token(tok.wert.tokens);
    ASSERT_TRUE(ende);
    EXPECT_EQ(tok.wert.tokens[ende->first], "<|im_end|>");
    EXPECT_EQ(tok.wert.tokens[ende->second], "<|endoftext|>");
    const std::string eos = std::to_string(ende->first) + "," + std::to_string(ende->second);
    EXPECT_EQ(ek::argumente_bauen("/m.gguf", {0, 1}, 16384, true, ende),
              (ek::Optionen{{"--modell", "/m.gguf"},
                            {"--dienst", "2"},
                            {"--tp", "1"},
                            {"--batch", "4"},
                            {"--mtp", "0"},
                            {"--stueck", "512"},
                            {"--ctx", "16384"},
                            {"--eos", eos},
                            {"--karten", "0,1"}}));
    EXPECT_EQ(ek::argumente_bauen("/m.gguf", {1}, 4096, true, std::nullopt),
              (ek::Optionen{{"--modell", "/m.gguf"},
                            {"--dienst", "1"},
                            {"--stueck", "512"},
                            {"--ctx", "4096"},
                            {"--karten", "1"}}));

    // Cards named as numbers, tensor parallelism asked for by default.
    ek::EngineAntwort a =
        laden(json::parse(R"({"modell":"klein-q8_0","karten":[1,"2"],"optionen":["--ctx","64"]})"));
    ASSERT_EQ(a.status, 200) << a.koerper.dump();
    EXPECT_EQ(a.koerper["karten"], json({"1", "2"}));
    EXPECT_EQ(a.koerper["tensor_parallel"], true);
    json stand = warten_bis("geladen");
    ASSERT_EQ(stand["zustand"], "geladen") << stand.dump();
    EXPECT_EQ(stand["tensor_parallel"], true);
    EXPECT_EQ(stand["kontext"], 16384) << "a reserved option does not override the host's own";
}

// The prompt ids the text layer makes of a request on the loaded model.
std::vector<uint32_t> prompt_ids(const engine::tokenizer::Tokenizer& t, const std::string& koerper) {
    auto a = engine::text_anfrage::anfrage_lesen(koerper, true, "high", nullptr, 0);
    EXPECT_TRUE(a.ok());
    auto ids = engine::tokenizer::kodieren_mit_sondertokens(t, a.wert.prompt);
    return std::vector<uint32_t>(ids.wert.begin(), ids.wert.end());
}

// The engine's tokens for the ids, submitted straight through the engine interface.
std::vector<uint32_t> direkt(const std::vector<uint32_t>& ids, uint32_t neu) {
    auto [id, kanal] = ek::anfrage_anmelden(ek::verteiler());
    std::vector<uint32_t> aus;
    EXPECT_FALSE(desktop::main::kern_tabelle()->senden(id, neu, ids, std::nullopt));
    for (;;) {
        auto e = kanal->empfangen(std::chrono::seconds(60));
        if (!e || e->art != Art::token)
            break;
        aus.insert(aus.end(), e->token.begin(), e->token.end());
    }
    ek::anfrage_abmelden(ek::verteiler(), id);
    return aus;
}

TEST_F(Wirt, CompletionGleichDenGierigenTokenDerEngine) {
    const std::string frage = R"({"model":"klein-q8_0","messages":[{"role":"user","content":"Hallo Welt"}],)"
                              R"("max_tokens":12,"denken":"aus")";
    ek::EngineAntwort ohne = post("/v1/chat/completions", json::parse(frage + "}"));
    EXPECT_EQ(ohne.status, 503);
    EXPECT_EQ(ohne.koerper["error"]["type"], "beschaeftigt");
    EXPECT_EQ(ohne.koerper["fehler"], "Kein Modell geladen. Erst im Direkt-Modus ein Modell laden.");

    ASSERT_EQ(laden({{"modell", "klein-q8_0"}, {"karten", {"1"}}}).status, 200);
    ek::EngineAntwort waehrend = ek::anfrage_bearbeiten("POST", "/v1/chat/completions", frage + "}");
    // Still loading after the answer means it was loading all along (the state only moves on).
    if (ek::laden_status()["zustand"] == "laedt") {
        EXPECT_EQ(waehrend.status, 503);
        EXPECT_EQ(waehrend.koerper["error"]["type"], "laedt");
        EXPECT_EQ(waehrend.koerper["fehler"], "Das Modell lädt noch. Bitte gleich noch einmal.");
    }
    ASSERT_EQ(warten_bis("geladen")["zustand"], "geladen");

    ek::EngineAntwort ganz = ek::anfrage_bearbeiten("POST", "/v1/chat/completions", frage + "}");
    ASSERT_EQ(ganz.status, 200) << ganz.koerper.dump();
    const std::string inhalt = ganz.koerper["choices"][0]["message"]["content"];

    auto tok = ek::tokenizer_laden(modelle / "klein-q8_0.gguf");
    ASSERT_TRUE(tok.ok());
    const std::vector<uint32_t> erzeugt = direkt(prompt_ids(tok.wert, frage + "}"), 12);
    ASSERT_FALSE(erzeugt.empty());
    std::vector<int32_t> ohne_ende;
    const auto ende = ek::ende_token(tok.wert.tokens);
    for (uint32_t t : erzeugt)
        if (t != ende->first && t != ende->second)
            ohne_ende.push_back(int32_t(t));
    engine::tokenizer::Dekodierpuffer puffer;
    std::string erwartet = engine::tokenizer::text_dekodieren(tok.wert, puffer, ohne_ende, false).wert;
    if (!puffer.bytes.empty())
        erwartet += "\xEF\xBF\xBD";
    EXPECT_EQ(inhalt, erwartet);
    EXPECT_EQ(ganz.koerper["usage"]["completion_tokens"], erzeugt.size());

    ek::EngineAntwort strom =
        ek::anfrage_bearbeiten("POST", "/v1/chat/completions?a=b", frage + R"(,"stream":true})");
    ASSERT_EQ(strom.status, 200);
    const std::string text = strom.koerper["text"];
    ASSERT_GE(text.size(), 14u);
    EXPECT_EQ(text.substr(text.size() - 14), "data: [DONE]\n\n");
    std::string gestromt;
    for (size_t pos = 0; (pos = text.find("data: {", pos)) != std::string::npos;) {
        const size_t ende_zeile = text.find("\n\n", pos);
        json stueck = json::parse(text.substr(pos + 6, ende_zeile - pos - 6));
        if (!stueck["choices"].empty() && stueck["choices"][0]["delta"].contains("content"))
            gestromt += stueck["choices"][0]["delta"]["content"].get<std::string>();
        pos = ende_zeile;
    }
    EXPECT_EQ(gestromt, inhalt);
}

// The real table, seen through its request interface: which ids and budgets reached the engine and how
// often a request was cancelled.
struct Beobachter : ek::KernAnfragen {
    ek::KernAnfragen& echt;
    std::mutex m;
    std::vector<std::pair<std::string, uint32_t>> gesendet;
    std::atomic<int> abbrueche{0};
    explicit Beobachter(ek::KernAnfragen& k) : echt(k) {}
    std::optional<ek::KernFehler> senden(const std::string& id, uint32_t neu, std::span<const uint32_t> token,
                                         const std::optional<std::string>& zusatz) override {
        {
            std::lock_guard l(m);
            gesendet.emplace_back(id, neu);
        }
        return echt.senden(id, neu, token, zusatz);
    }
    std::optional<ek::KernFehler> abbrechen(const std::string& id) override {
        ++abbrueche;
        return echt.abbrechen(id);
    }
};

const std::vector<uint32_t> PROMPT = {72, 97, 108, 108, 111, 32, 87, 101, 108, 116};
// A prompt after which the test model runs for several hundred tokens before an end token.
const std::vector<uint32_t> LANG = {168, 17, 100, 101};

TEST_F(Wirt, LaeufeHeissenR1R2) {
    geladen();
    Beobachter kern(*desktop::main::kern_tabelle());
    ek::AnfrageRechner r{std::chrono::seconds(60), kern, ek::verteiler(), true};
    auto weiter = [](const std::vector<uint32_t>&) { return true; };
    // A budget beyond the engine's range reaches it capped; the engine refuses it as not fitting.
    auto erstes = ek::anfrage_rechnen(r, PROMPT, 4294967295u, std::nullopt, weiter);
    ASSERT_TRUE(std::holds_alternative<ek::EngineFehler>(erstes));
    EXPECT_EQ(std::get<ek::EngineFehler>(erstes).status, 400);
    EXPECT_EQ(std::get<ek::EngineFehler>(erstes).code, "ungueltig");
    auto zweites = ek::anfrage_rechnen(r, PROMPT, 4, std::string("temp=1"), weiter);
    ASSERT_TRUE(std::holds_alternative<std::string>(zweites)) << std::get<ek::EngineFehler>(zweites).meldung;
    ASSERT_EQ(kern.gesendet.size(), 2u);
    EXPECT_EQ(kern.gesendet[0], std::make_pair(std::string("r1"), 2147483647u));
    EXPECT_EQ(kern.gesendet[1], std::make_pair(std::string("r2"), 4u));
}

// The service of two cards stops its open requests when the model is unloaded.
TEST_F(ZweiKarten, EntladenWaehrendEinesLaufs) {
    geladen(json::array({"1", "2"}));
    Beobachter kern(*desktop::main::kern_tabelle());
    ek::AnfrageRechner r{std::chrono::seconds(60), kern, ek::verteiler(), false};
    std::promise<void> erstes_stueck;
    std::atomic<bool> gemeldet{false};
    auto lauf = std::async(std::launch::async, [&] {
        return ek::anfrage_rechnen(r, LANG, 3000, std::nullopt, [&](const std::vector<uint32_t>&) {
            if (!gemeldet.exchange(true))
                erstes_stueck.set_value();
            return true;
        });
    });
    ASSERT_EQ(erstes_stueck.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(ek::entladen().status, 200);
    // The engine reports the open request as stopped before its run thread ends.
    auto ergebnis = lauf.get();
    ASSERT_TRUE(std::holds_alternative<std::string>(ergebnis))
        << std::get<ek::EngineFehler>(ergebnis).meldung;
    EXPECT_EQ(std::get<std::string>(ergebnis), "ab");
    EXPECT_EQ(ek::laden_status()["zustand"], "leer");
    EXPECT_TRUE(ek::verteiler().kanaele.empty());
}

TEST_F(ZweiKarten, StoppNachDemErstenStueckBrichtEinmalAb) {
    geladen(json::array({"1", "2"}));
    Beobachter kern(*desktop::main::kern_tabelle());
    ek::AnfrageRechner r{std::chrono::seconds(60), kern, ek::verteiler(), false};
    int stuecke = 0;
    auto ergebnis = ek::anfrage_rechnen(r, PROMPT, 200, std::nullopt, [&](const std::vector<uint32_t>&) {
        ++stuecke;
        return false;
    });
    ASSERT_TRUE(std::holds_alternative<std::string>(ergebnis))
        << std::get<ek::EngineFehler>(ergebnis).meldung;
    EXPECT_EQ(std::get<std::string>(ergebnis), "ab");
    EXPECT_EQ(kern.abbrueche, 1);
    EXPECT_EQ(stuecke, 1) << "tokens after the stop are dropped";
}

// ---- paths the engine cannot show: a table of stand-in functions -----------------------------------

std::atomic<int> ersatz_abbrueche{0};
int32_t ersatz_anfrage_gut(const char*, int32_t, const int32_t*, int32_t, const char*) {
    return 0;
}
int32_t ersatz_anfrage_10(const char*, int32_t, const int32_t*, int32_t, const char*) {
    return 10;
}
int32_t ersatz_abbrechen(const char*) {
    ++ersatz_abbrueche;
    return 0;
}
const char* ersatz_fehlertext(int32_t) {
    return nullptr;
}
int32_t ersatz_letzter_fehler(char*, int32_t) {
    return 22;
}

void ersatz(ek::KernSchnittstelle& k,
            int32_t (*anfrage)(const char*, int32_t, const int32_t*, int32_t, const char*)) {
    k.f.anfrage = anfrage;
    k.f.abbrechen = ersatz_abbrechen;
    k.f.fehlertext = ersatz_fehlertext;
    k.f.letzterFehler = ersatz_letzter_fehler;
}

TEST(WirtErsatz, StilleEngineFehlschlagUndAbweisungOhneText) {
    auto weiter = [](const std::vector<uint32_t>&) { return true; };
    ek::KernSchnittstelle still;
    ersatz(still, ersatz_anfrage_gut);
    ek::AnfrageRechner r{std::chrono::seconds(1), still, ek::verteiler(), false};
    const auto beginn = std::chrono::steady_clock::now();
    auto ergebnis = ek::anfrage_rechnen(r, PROMPT, 8, std::nullopt, weiter);
    EXPECT_GE(std::chrono::steady_clock::now() - beginn, std::chrono::milliseconds(950));
    ASSERT_TRUE(std::holds_alternative<ek::EngineFehler>(ergebnis));
    EXPECT_EQ(std::get<ek::EngineFehler>(ergebnis).status, 504);
    EXPECT_EQ(std::get<ek::EngineFehler>(ergebnis).meldung,
              "Die Engine hat 1 s lang nichts gemeldet – Anfrage beendet.");
    EXPECT_EQ(ersatz_abbrueche, 1);

    // A failure of the engine's run (no request id) ends every open run with its mapping.
    ek::AnfrageRechner lang{std::chrono::seconds(30), still, ek::verteiler(), false};
    auto a = std::async(std::launch::async,
                        [&] { return ek::anfrage_rechnen(lang, PROMPT, 8, std::nullopt, weiter); });
    auto b = std::async(std::launch::async,
                        [&] { return ek::anfrage_rechnen(lang, PROMPT, 8, std::nullopt, weiter); });
    for (int i = 0; i < 500; ++i) {
        {
            std::lock_guard l(ek::verteiler().sperre);
            if (ek::verteiler().kanaele.size() == 2)
                break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ek::KernEreignis fehler;
    fehler.art = Art::fehler;
    fehler.code = 21;
    ek::rueckruf(fehler);
    for (auto* lauf : {&a, &b}) {
        auto e = lauf->get();
        ASSERT_TRUE(std::holds_alternative<ek::EngineFehler>(e));
        EXPECT_EQ(std::get<ek::EngineFehler>(e).status, 500);
        EXPECT_EQ(std::get<ek::EngineFehler>(e).meldung, "Engine-Fehler 21");
    }
    EXPECT_EQ(ek::laden_status()["fehler"], "Fehler 21");

    // The engine's run thread ends without a report of the open request.
    auto offen = std::async(std::launch::async,
                            [&] { return ek::anfrage_rechnen(lang, PROMPT, 8, std::nullopt, weiter); });
    for (int i = 0; i < 500 &&
                    [] {
                        std::lock_guard l(ek::verteiler().sperre);
                        return ek::verteiler().kanaele.empty();
                    }();
         ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ek::KernEreignis beendet;
    beendet.art = Art::beendet;
    ek::rueckruf(beendet);
    auto e = offen.get();
    ASSERT_TRUE(std::holds_alternative<ek::EngineFehler>(e));
    EXPECT_EQ(std::get<ek::EngineFehler>(e).status, 503);
    EXPECT_EQ(std::get<ek::EngineFehler>(e).code, "beschaeftigt");
    EXPECT_EQ(std::get<ek::EngineFehler>(e).meldung, "Das Modell wurde entladen, während die Anfrage lief.");

    ek::KernSchnittstelle besetzt;
    ersatz(besetzt, ersatz_anfrage_10);
    ek::AnfrageRechner b10{std::chrono::seconds(1), besetzt, ek::verteiler(), true};
    auto c = ek::anfrage_rechnen(b10, PROMPT, 8, std::nullopt, weiter);
    ASSERT_TRUE(std::holds_alternative<ek::EngineFehler>(c));
    EXPECT_EQ(std::get<ek::EngineFehler>(c).status, 503);
    EXPECT_EQ(std::get<ek::EngineFehler>(c).code, "beschaeftigt");
    EXPECT_EQ(std::get<ek::EngineFehler>(c).meldung,
              "Die Engine ist gerade nicht bereit (kein Modell geladen oder es wird entladen).");
}

TEST(WirtAntworten, FehlerkoerperUndEinordnung) {
    EXPECT_EQ(ek::fehler_antwort(409, "").koerper.dump(), R"({"error":{"message":""},"fehler":""})");
    EXPECT_EQ(ek::text_antwort("kein {json\n").dump(), R"({"text":"kein {json\n"})");
    struct Mitschrift : engine::text_anfrage::Verbindung {
        uint16_t status = 0;
        std::string art, koerper;
        void kopf_senden(uint16_t s, const std::string& a) override { status = s, art = a; }
        void koerper_senden(const std::string& b) override { koerper += b; }
        bool weg() override { return false; }
    } m;
    ek::fehler_senden(m, 504, "engine", "sagt \"nein\"");
    EXPECT_EQ(m.status, 504);
    EXPECT_EQ(m.art, "application/json");
    EXPECT_EQ(m.koerper, R"({"error":{"message":"sagt \"nein\"","type":"engine"},"fehler":"sagt \"nein\""})");

    struct Fall {
        uint32_t code;
        std::string text;
        uint16_t status;
        std::string art, meldung;
    };
    for (const Fall& f : std::vector<Fall>{{6, "zu lang", 400, "ungueltig", "zu lang"},
                                           {20, "", 400, "ungueltig", ""},
                                           {21, "", 500, "engine", "Engine-Fehler 21"},
                                           {8, "Karte", 500, "engine", "Karte"}}) {
        ek::EngineFehler e = ek::kernfehler_einordnen({f.text, f.code});
        EXPECT_EQ(e.status, f.status) << f.code;
        EXPECT_EQ(e.code, f.art) << f.code;
        EXPECT_EQ(e.meldung, f.meldung) << f.code;
    }
    EXPECT_EQ(ek::fertig_grund(json::parse(R"({"fertig":"laenge"})")), "laenge");
    EXPECT_EQ(ek::fertig_grund(json::parse(R"({"fertig":3})")), std::nullopt);
    // The occupancy by others: total minus the smaller free reading minus the engine's own.
    EXPECT_EQ(
        ek::fremdbelegung(json::parse(R"([{"hip":1,"gesamtGB":24,"frei1GB":20,"frei2GB":19.5,"eigenGB":1},
                                                {"hip":0,"gesamtGB":24,"frei1GB":25,"frei2GB":25}])")),
        (std::vector<double>{0.0, 3.5}));
}

TEST_F(Wirt, StatusMitBelegungUndBericht) {
    geladen();
    json stand = get("/v1/status").koerper;
    ASSERT_TRUE(stand["karten"].is_array()) << stand.dump();
    ASSERT_EQ(stand["karten"].size(), 1u);
    EXPECT_EQ(stand["karten"][0]["belegung"], json::parse(R"({"wer":"dienst","zweck":"Dienst"})"));
    json bericht = ek::status_melden();
    EXPECT_EQ(bericht["typ"], "engine.status");
    EXPECT_EQ(bericht["kern"], "bibliothek");
    EXPECT_EQ(bericht["online"], true);
    EXPECT_EQ(bericht["modelle"], json::parse(R"([{"id":"klein-q8_0","object":"model"}])"));
    EXPECT_EQ(bericht["status"]["karten"], get("/v1/status").koerper["karten"]);
    EXPECT_TRUE(get("/v1/status").koerper.contains("wache")) << "the report started the guard";
}

TEST_F(Wirt, UnbekanntePfadeUndMethoden) {
    for (auto [methode, pfad] : std::vector<std::pair<std::string, std::string>>{{"get", "/v1/laden"},
                                                                                 {"post", "/v1/entladen"},
                                                                                 {"GET", "/v1/laden/"},
                                                                                 {"GET", "/laden"},
                                                                                 {"PUT", "/v1/laden"}}) {
        ek::EngineAntwort a = ek::anfrage_bearbeiten(methode, pfad, "");
        EXPECT_EQ(a.status, 404) << methode << " " << pfad;
        EXPECT_EQ(a.koerper.dump(), fehler_koerper("Diesen Pfad kennt die Engine nicht."))
            << methode << " " << pfad;
    }
    EXPECT_EQ(get("/models").koerper["object"], "list");
}

} // namespace

namespace {

TEST_F(Wirt, RamWacheSperrtDasLaden) {
    setenv("ZELTA_KI_RAM_GIB", "1000000, 1, 999999, 0", 1);
    // 1 GiB in use on the whole PC is the smallest limit the setting names; a quiet machine may use
    // less, so the test takes (and touches) more than that itself.
    const std::vector<char> belegt(size_t(1280) << 20, 1);
    const std::string text =
        "RAM-Wache: der Arbeitsspeicher ist zu voll. Laden geht wieder, wenn er frei ist.";
    ek::EngineAntwort a = laden({{"modell", "klein-q8_0"}, {"karten", {"1"}}});
    EXPECT_EQ(a.status, 409);
    EXPECT_EQ(a.koerper.dump(), fehler_koerper(text));
    json wache = get("/v1/status").koerper["wache"];
    EXPECT_EQ(wache["sperre"], text);
    EXPECT_EQ(wache["kartenMessbar"], true);
    EXPECT_TRUE(wache["ram"]["gesamtGiB"].is_number()) << wache.dump();
    EXPECT_EQ(ek::laden_status()["zustand"], "leer");
    unsetenv("ZELTA_KI_RAM_GIB");
}

TEST_F(Wirt, TemperaturWacheEntlaedt) {
    geladen();
    json karte = get("/v1/status").koerper["karten"][0];
    EXPECT_EQ(karte["tempC"], 40.0) << karte.dump();
    testing::internal::CaptureStderr();
    setenv("ZELTA_KARTEN_TEMP", "1:90", 1);
    json stand = warten_bis("fehler");
    const std::string ausgabe = testing::internal::GetCapturedStderr();
    unsetenv("ZELTA_KARTEN_TEMP");
    const std::string grund = "Temperatur-Wache: Bus 1 Kern 90 °C > 85 °C";
    EXPECT_EQ(stand["zustand"], "fehler");
    EXPECT_EQ(stand["fehler"], grund);
    EXPECT_NE(ausgabe.find("engine-wache: entlade – " + grund + "\n"), std::string::npos) << ausgabe;
    EXPECT_EQ(get("/v1/status").koerper["wache"]["letzteAktion"], grund);
    EXPECT_TRUE(ek::belegungen_lesen(ek::karten_belegungen()).empty()) << "the cards are released";
}

class DreiKarten : public Wirt {
  protected:
    const char* karten() const override { return "1:16,2:24,3:16"; }
};

// A load as the server's direct mode sends it, without cards: the card with the most free memory.
TEST_F(DreiKarten, LadenOhneKartenNimmtDieRuhigsteKarte) {
    ek::EngineAntwort a = laden({{"modell", "klein-q8_0"}, {"kontext", 4096}});
    ASSERT_EQ(a.status, 200) << a.koerper.dump();
    json stand = warten_bis("geladen");
    ASSERT_EQ(stand["zustand"], "geladen") << stand.dump();
    EXPECT_EQ(stand["karten"], json::array({"2"}));
    ASSERT_EQ(ek::entladen().status, 200);
    // An empty list is still no choice at all.
    a = post("/v1/laden", {{"modell", "klein-q8_0"}, {"karten", json::array()}});
    EXPECT_EQ(a.status, 409);
    EXPECT_EQ(a.koerper.dump(), fehler_koerper("Wähle mindestens eine Karte."));
}

} // namespace
