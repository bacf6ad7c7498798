// The binding over the engine's interface: with the real engine on an emulated card and its test model,
// and with a table of stand-in functions only where the engine cannot show a path.
#include "engine_kern/bindung.hpp"

#include "basis/basis.hpp"

#include "kern-zustand.hpp"
#include "testmodelle.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <unistd.h>

namespace ek = desktop::engine_kern;
using Art = ek::KernEreignis::Art;

namespace {

// What one installed handler received.
struct Empfang {
    std::mutex m;
    std::condition_variable cv;
    std::vector<ek::KernEreignis> ereignisse;

    ek::EreignisHandler handler() {
        return [this](ek::KernEreignis& e) {
            std::lock_guard l(m);
            ereignisse.push_back(e);
            cv.notify_all();
        };
    }
    bool warten(Art art) {
        std::unique_lock l(m);
        return cv.wait_for(l, std::chrono::seconds(60), [&] {
            for (const auto& e : ereignisse)
                if (e.art == art)
                    return true;
            return false;
        });
    }
    std::vector<uint32_t> token(const std::string& id) {
        std::lock_guard l(m);
        std::vector<uint32_t> alle;
        for (const auto& e : ereignisse)
            if (e.art == Art::token && e.id == id)
                alle.insert(alle.end(), e.token.begin(), e.token.end());
        return alle;
    }
    size_t anzahl() {
        std::lock_guard l(m);
        return ereignisse.size();
    }
};

class EchteBindung : public ::testing::Test {
  protected:
    ek::KernSchnittstelle* k = nullptr;
    std::filesystem::path ordner;
    std::string modell;

    void SetUp() override {
        k = desktop::main::kern_tabelle();
        ASSERT_NE(k, nullptr);
        ordner = std::filesystem::temp_directory_path() / ("desktop-bindung-" + std::to_string(getpid()));
        std::filesystem::create_directories(ordner);
        kern::protokollPfadSetzen((ordner / "kern.log").string());
        modell = (ordner / "klein-q8_0.gguf").string();
        testgguf::testmodell(testgguf::Form{}, testgguf::Speicher::Q8_0, 1).schreiben(modell);
    }
    void TearDown() override {
        if (k)
            k->f.entladen();
        std::filesystem::remove_all(ordner);
    }
    ek::Optionen optionen() const {
        return {{"--modell", modell},
                {"--dienst", "1"},
                {"--stueck", "512"},
                {"--ctx", "1024"},
                {"--karten", "0"}};
    }
};

} // namespace

TEST(Bindung, TabelleDerEingebautenEngine) {
    const auto& zelle = desktop::main::kern_verbinden();
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<ek::KernSchnittstelle>>(zelle));
    EXPECT_EQ(&zelle, &desktop::main::kern_verbinden()) << "one cell per process";
    const ek::KernSchnittstelle& k = *desktop::main::kern_tabelle();
    EXPECT_NE(k.f.oeffnen, nullptr);
    EXPECT_NE(k.f.wacheSetzen, nullptr);
    EXPECT_EQ(k.handler, nullptr) << "no handler before the first load";
}

TEST(Bindung, AndereVersionGibtDenText) {
    ::KernSchnittstelle f{};
    kern_schnittstelle_fuellen(&f);
    f.version = [] { return int32_t(2); };
    const auto zelle = desktop::main::kern_binden(f);
    ASSERT_TRUE(std::holds_alternative<std::string>(zelle));
    EXPECT_EQ(std::get<std::string>(zelle), "Eingebaute Engine hat Version 2, die App erwartet 1");
}

TEST_F(EchteBindung, LadenAnfrageUndHandlerwechsel) {
    Empfang a, b, c, d;
    ASSERT_EQ(ek::laden_aufrufen(*k, optionen(), {}, a.handler()), std::nullopt);
    const ek::EreignisHandler* erster = k->handler.get();
    ASSERT_NE(erster, nullptr);
    ASSERT_TRUE(a.warten(Art::geladen));

    // A line feed in an option is the host's refusal: the engine would answer 10 while loaded.
    auto mitUmbruch = optionen();
    mitUmbruch.push_back({"--temp", "0.7\n--x\n1"});
    auto f = ek::laden_aufrufen(*k, mitUmbruch, {}, b.handler());
    ASSERT_TRUE(f);
    EXPECT_EQ(f->code, 20u);
    EXPECT_EQ(f->text, "Zeilenumbruch in einer Option");
    EXPECT_EQ(k->handler.get(), erster);

    // The engine refuses a second load; the first handler stays installed and keeps receiving.
    f = ek::laden_aufrufen(*k, optionen(), {}, c.handler());
    ASSERT_TRUE(f);
    EXPECT_EQ(f->code, 10u);
    EXPECT_EQ(f->text.rfind("Im jetzigen Zustand nicht moeglich", 0), 0u) << f->text;
    EXPECT_EQ(k->handler.get(), erster);

    // Through the request interface a completion run holds.
    ek::KernAnfragen& anfragen = *k;
    const std::vector<uint32_t> prompt = {72, 97, 108, 108, 111};
    ASSERT_EQ(anfragen.senden("r1", 6, prompt, std::nullopt), std::nullopt);
    ASSERT_TRUE(a.warten(Art::fertig));
    EXPECT_EQ(a.token("r1").size(), 6u);
    for (uint32_t t : a.token("r1"))
        EXPECT_LT(t, 320u);

    // Token outside the vocabulary: the engine's code text with its detail.
    const std::vector<uint32_t> falsch = {5, 320};
    f = anfragen.senden("r2", 4, falsch, std::nullopt);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->code, 6u);
    EXPECT_EQ(f->text, "Token ausserhalb des Wortschatzes oder zu viele Token: Token 320 an Stelle 1 liegt "
                       "ausserhalb 0..319");
    // A zero byte never reaches the engine, whose text would end there.
    f = anfragen.senden(std::string("r\0x", 3), 4, prompt, std::nullopt);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->code, 20u);
    EXPECT_EQ(f->text, "Kennung ungueltig");
    f = anfragen.senden("r3", 4, prompt, std::string("a\0b", 3));
    ASSERT_TRUE(f && f->text == "Zusatz ungueltig");
    // Single-request mode has no cancel.
    f = anfragen.abbrechen("r1");
    ASSERT_TRUE(f);
    EXPECT_EQ(f->code, 10u);

    ASSERT_EQ(k->f.entladen(), 0);
    ASSERT_TRUE(a.warten(Art::beendet));
    EXPECT_EQ(b.anzahl() + c.anzahl(), 0u);

    ASSERT_EQ(ek::laden_aufrufen(*k, optionen(), {0.5}, d.handler()), std::nullopt);
    EXPECT_NE(k->handler.get(), erster);
    ASSERT_TRUE(d.warten(Art::geladen));
    const size_t beiA = a.anzahl();
    ASSERT_EQ(k->f.entladen(), 0);
    ASSERT_TRUE(d.warten(Art::beendet));
    EXPECT_EQ(a.anzahl(), beiA);
}

TEST_F(EchteBindung, KartenUndZustandAlsJson) {
    const auto karten = ek::karten_lesen(*k, 1);
    ASSERT_TRUE(karten.ok()) << karten.fehler.text;
    ASSERT_TRUE((*karten.wert)["karten"].is_array());
    ASSERT_GE((*karten.wert)["karten"].size(), 1u);
    const auto& erste = (*karten.wert)["karten"][0];
    EXPECT_TRUE(erste["bus"].is_number_integer());
    EXPECT_TRUE(erste["ruhig"].is_boolean());
    EXPECT_TRUE((*karten.wert)["wacheGB"].is_number());

    const auto zustand = ek::zustand_lesen(*k);
    ASSERT_TRUE(zustand.ok()) << zustand.fehler.text;
    EXPECT_EQ((*zustand.wert)["zustand"], 0);

    // The guard report reaches the engine; a card index it does not have is its refusal.
    EXPECT_EQ(ek::belegung_melden(*k, 0, 0.0, 20.0), std::nullopt);
    const auto f = ek::belegung_melden(*k, 16, 0.0, 20.0);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->code, 20u);
    EXPECT_EQ(f->text, "Eingabe falsch") << "without the last error";
}

TEST_F(EchteBindung, LetzterFehlerZuLangFuerDenPuffer) {
    kern::letzterFehlerSetzen(std::string(5000, 'x'));
    EXPECT_EQ(ek::letzter_fehler(*k), "");
    EXPECT_EQ(ek::fehler_aus_code(*k, 10).text, "Im jetzigen Zustand nicht moeglich");
    kern::letzterFehlerSetzen("Karte 3 fehlt");
    EXPECT_EQ(ek::fehler_aus_code(*k, 10).text, "Im jetzigen Zustand nicht moeglich: Karte 3 fehlt");
    kern::letzterFehlerSetzen("");
}

// ---- paths the engine cannot show: a table of stand-in functions with the engine's signatures ----

namespace {

std::string ersatzLetzter;
const char* ersatzKarten = "";

int32_t ersatzLetzterFehler(char* puffer, int32_t laenge) {
    if (ersatzLetzter.size() + 1 > size_t(laenge))
        return 22;
    std::memcpy(puffer, ersatzLetzter.c_str(), ersatzLetzter.size() + 1);
    return 0;
}

void ersatzFuellen(ek::KernSchnittstelle& k) {
    k.f.fehlertext = [](int32_t) -> const char* { return nullptr; };
    k.f.letzterFehler = ersatzLetzterFehler;
    k.f.kartenJson = [](char* p, int32_t n, int32_t) -> int32_t {
        std::snprintf(p, size_t(n), "%s", ersatzKarten);
        return 0;
    };
    k.f.zustandJson = [](char* p, int32_t n) -> int32_t {
        std::snprintf(p, size_t(n), "[1,");
        return 0;
    };
}

} // namespace

TEST(BindungErsatz, FehlertextOhneCodeText) {
    ek::KernSchnittstelle k;
    ersatzFuellen(k);
    ersatzLetzter = "Bus 3 weg";
    EXPECT_EQ(ek::fehler_aus_code(k, 99).text, ": Bus 3 weg");
    EXPECT_EQ(ek::fehler_aus_code(k, 99).code, 99u);
    ersatzLetzter = "";
    EXPECT_EQ(ek::fehler_aus_code(k, 99).text, "");
    // Bytes that are no UTF-8 are replaced.
    ersatzLetzter = "Karte \xFF";
    EXPECT_EQ(ek::letzter_fehler(k), "Karte \xEF\xBF\xBD");
}

TEST(BindungErsatz, UnlesbareAntworten) {
    ek::KernSchnittstelle k;
    ersatzFuellen(k);
    ersatzKarten = "{\"karten\":";
    auto r = ek::karten_lesen(k, 250);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.fehler.code, 21u);
    EXPECT_EQ(r.fehler.text.rfind("Karten-Antwort unlesbar: ", 0), 0u) << r.fehler.text;
    ersatzKarten = "{\"karten\":[]}";
    r = ek::karten_lesen(k, 250);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r.wert, nlohmann::json::parse("{\"karten\":[]}"));
    const auto z = ek::zustand_lesen(k);
    ASSERT_FALSE(z.ok());
    EXPECT_EQ(z.fehler.text.rfind("Zustand unlesbar: ", 0), 0u);
}

TEST(BindungErsatz, AlteBibliothekOhneDieNeuenSlots) {
    ::KernSchnittstelle f{};
    kern_schnittstelle_fuellen(&f);
    ek::KernSchnittstelle k;
    k.f = f;
    k.f.oeffnen = nullptr;
    k.f.wacheSetzen = nullptr;
    const auto b = ek::belegung_melden(k, 0, 1.0, 20.0);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->code, 12u);
    EXPECT_EQ(b->text, "Die Engine-Bibliothek ist zu alt: zelta_belegung_melden fehlt.");
    const auto o = ek::oeffnen(k, "planGB=22.5");
    ASSERT_FALSE(o.ok());
    EXPECT_EQ(o.fehler.text, "Die Engine-Bibliothek ist zu alt: zelta_oeffnen fehlt.");
    // Everything else keeps working.
    EXPECT_TRUE(ek::zustand_lesen(k).ok());
}

TEST(BindungErsatz, RueckrufWieDieEngineIhnRuft) {
    std::vector<ek::KernEreignis> da;
    ek::EreignisHandler h = [&](ek::KernEreignis& e) { da.push_back(e); };
    const int32_t toks[] = {7, 300};
    struct Fall {
        int32_t art;
        Art erwartet;
    };
    for (const Fall& f :
         {Fall{1, Art::token}, Fall{2, Art::fertig}, Fall{3, Art::geladen}, Fall{4, Art::ende},
          Fall{5, Art::fehler}, Fall{6, Art::beendet}, Fall{0, Art::unbekannt}, Fall{7, Art::unbekannt},
          Fall{9, Art::unbekannt}, Fall{-1, Art::unbekannt}})
        ek::ereignis_annehmen(&h, f.art, "r1", toks, 2, 0, "x");
    ASSERT_EQ(da.size(), 10u);
    const Art erwartet[] = {Art::token,   Art::fertig,    Art::geladen,   Art::ende,      Art::fehler,
                            Art::beendet, Art::unbekannt, Art::unbekannt, Art::unbekannt, Art::unbekannt};
    for (size_t i = 0; i < da.size(); ++i)
        EXPECT_EQ(da[i].art, erwartet[i]) << i;
    EXPECT_EQ(da[0].token, (std::vector<uint32_t>{7, 300}));

    da.clear();
    ek::ereignis_annehmen(&h, 1, nullptr, toks, 0, 23, nullptr);
    ek::ereignis_annehmen(&h, 1, "\xC3(", toks, -3, 0, "ok");
    ek::ereignis_annehmen(nullptr, 1, "r1", toks, 2, 0, "x");
    ASSERT_EQ(da.size(), 2u);
    EXPECT_TRUE(da[0].token.empty());
    EXPECT_EQ(da[0].id, "");
    EXPECT_EQ(da[0].text, "");
    EXPECT_EQ(da[0].code, 23);
    EXPECT_TRUE(da[1].token.empty());
    EXPECT_EQ(da[1].id, "\xEF\xBF\xBD(");

    // What the handler throws stays in the callback.
    ek::EreignisHandler werfer = [](ek::KernEreignis&) { throw std::runtime_error("kaputt"); };
    EXPECT_NO_THROW(ek::ereignis_annehmen(&werfer, 2, "r1", nullptr, 0, 0, "{}"));
}

// ---- answer target ----

namespace {

struct Bote {
    std::vector<nlohmann::json> nachrichten;
    int nehmen = 1000; // messages taken before the sender refuses
    ek::NachrichtenSender sender() {
        return [this](const nlohmann::json& n) {
            nachrichten.push_back(n);
            return nehmen-- > 0;
        };
    }
};

} // namespace

TEST(AntwortZiel, KopfTeileUndVerlust) {
    Bote bote;
    const auto senden = bote.sender();
    const nlohmann::json id = 17;
    ek::AntwortZiel ziel(id, senden, [] { return false; });
    engine::text_anfrage::Verbindung& v = ziel;
    v.kopf_senden(200, "text/event-stream");
    v.koerper_senden("data: 1\n\n");
    EXPECT_FALSE(v.weg());
    ASSERT_EQ(bote.nachrichten.size(), 2u);
    EXPECT_EQ(bote.nachrichten[0].dump(), R"({"id":17,"kopf":{"cache-control":"no-cache","content-type":)"
                                          R"("text/event-stream"},"status":200,"typ":"engine.kopf"})");
    EXPECT_EQ(bote.nachrichten[1].dump(), R"({"daten":"ZGF0YTogMQoK","id":17,"typ":"engine.teil"})");

    // A body longer than one piece goes in pieces of 16384 bytes, in order.
    std::string gross(40000, 'a');
    for (size_t i = 0; i < gross.size(); ++i)
        gross[i] = char('a' + i % 26);
    v.koerper_senden(gross);
    ASSERT_EQ(bote.nachrichten.size(), 5u);
    std::string zusammen;
    for (size_t i = 2; i < 5; ++i)
        zusammen += basis::base64_lesen(bote.nachrichten[i]["daten"].get<std::string>()).value();
    EXPECT_EQ(zusammen, gross);
    EXPECT_EQ(basis::base64_lesen(bote.nachrichten[4]["daten"].get<std::string>()).value().size(),
              40000u - 2 * 16384u);

    bote.nehmen = 0;
    v.koerper_senden("x");
    EXPECT_TRUE(v.weg()) << "a piece the sender did not take ends the run";
    bote.nehmen = 10;
    EXPECT_TRUE(v.weg()) << "and stays lost";
}

TEST(AntwortZiel, JsonKopfUndAbbruch) {
    Bote bote;
    const auto senden = bote.sender();
    const nlohmann::json id = "t-1";
    bool ab = false;
    ek::AntwortZiel ziel(id, senden, [&] { return ab; });
    ziel.kopf(503, "application/json");
    EXPECT_EQ(bote.nachrichten[0]["kopf"].dump(), R"({"content-type":"application/json"})");
    EXPECT_EQ(bote.nachrichten[0]["id"], "t-1");
    EXPECT_FALSE(ziel.weg());
    ab = true;
    EXPECT_TRUE(ziel.abgebrochen());
    EXPECT_TRUE(ziel.weg());
}

// A streamed completion whose bridge drops a piece stops at the next check instead of running to its
// limit.
TEST(AntwortZiel, VerlorenesStueckBeendetDenLauf) {
    engine::tokenizer::Tokenizer t;
    {
        std::vector<std::string> merges;
        std::vector<std::string> tokens = testgguf::vokabular(320, &merges);
        std::vector<int32_t> arten(tokens.size(), 1);
        for (size_t i = tokens.size() - 6; i < tokens.size(); ++i)
            arten[i] = 3;
        auto r =
            engine::tokenizer::aus_metadaten(tokens, merges, arten, "gpt2", "qwen35", {}, 316, false, false);
        ASSERT_TRUE(r.ok()) << r.fehler;
        t = std::move(r.wert);
    }
    int rueckrufe = 0;
    engine::text_anfrage::Engine e{
        [&](const std::vector<int64_t>&, uint32_t grenze, const std::string*,
            const engine::text_anfrage::TokenRueckruf& r) -> std::optional<engine::text_anfrage::TextFehler> {
            for (uint32_t i = 0; i < grenze; ++i) {
                ++rueckrufe;
                if (!r({int64_t(97 + i % 20)}))
                    break;
            }
            return std::nullopt;
        }};
    const auto a = engine::text_anfrage::anfrage_lesen(
        R"({"model":"klein","messages":[{"role":"user","content":"Hallo"}],"max_tokens":200,"stream":true,)"
        R"("denken":"aus"})",
        true, "high", nullptr, 0);
    ASSERT_TRUE(a.ok());
    Bote bote;
    bote.nehmen = 3;
    const auto senden = bote.sender();
    const nlohmann::json id = "s";
    ek::AntwortZiel ziel(id, senden, [] { return false; });
    engine::text_anfrage::antworten(a.wert, t, 1024, e, 1, 1, ziel);
    EXPECT_TRUE(ziel.weg());
    EXPECT_LT(rueckrufe, 20) << "the run stopped soon after the lost piece";
    EXPECT_GE(rueckrufe, 1);
}
