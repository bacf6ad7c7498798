// The engine tunnel on the library way with the probe's collectors as message sender: the path table,
// the message sequences, streamed answers, cancellation, and the automatic load of a catalogue model.
#include "wirt_umgebung.hpp"

#include "basis/basis.hpp"
#include "engine_api/tunnel.hpp"
#include "lokale_engine/katalog.hpp"
#include "lokale_engine/probe.hpp"
#include "mitschrift.hpp"

#include <fstream>

namespace {

using namespace wirt_test;
namespace ea = desktop::engine_api;
namespace le = desktop::lokale_engine;

using desktop_test::anfrage;
using desktop_test::Mitschrift;

TEST(Tunnel, PfadeMethodenUndKoerper) {
    setenv("ZELTA_KI_KERN", "bibliothek", 1);
    const std::vector<std::string> abgelehnt = {"/v2/models", "/modelsx", "/v1x",     "/",
                                                "",           "/v1/../x", "/v1/a\\b", "/models?a=.."};
    for (const std::string& pfad : abgelehnt) {
        Mitschrift m;
        ea::anfrage_weiterleiten(anfrage("a", "GET", pfad, ""), m.sender());
        ASSERT_EQ(m.nachrichten.size(), 1u) << pfad;
        EXPECT_EQ(m.nachrichten[0].dump(),
                  R"({"id":"a","text":"Pfad oder Methode nicht erlaubt.","typ":"engine.fehler"})");
    }
    for (const char* pfad : {"/v1/models?x=1", "/v1", "/v1?x=1", "/models"})
        EXPECT_TRUE(ea::pfad_erlaubt(pfad)) << pfad;
    for (const char* methode : {"PUT", "DELETE"}) {
        Mitschrift m;
        ea::anfrage_weiterleiten(anfrage("a", methode, "/v1/models", ""), m.sender());
        EXPECT_EQ(m.typen(), std::vector<std::string>{"engine.fehler"}) << methode;
    }
    for (const char* koerper : {"e30", "e30=!", "e3 0="}) {
        Mitschrift m;
        json a = anfrage("a", "POST", "/v1/laden", "");
        a["body"] = koerper;
        ea::anfrage_weiterleiten(a, m.sender());
        ASSERT_EQ(m.nachrichten.size(), 1u) << koerper;
        EXPECT_EQ(m.nachrichten[0]["typ"], "engine.fehler");
        EXPECT_EQ(m.nachrichten[0]["text"], "Anfrage-Koerper unlesbar.") << koerper;
    }
}

TEST_F(Wirt, RouterAntwortAlsKopfTeilEnde) {
    Mitschrift m;
    json a = anfrage(17, "get", "/v1/laden", "");
    a.erase("body");
    ea::anfrage_weiterleiten(a, m.sender());
    ASSERT_EQ(m.typen(), (std::vector<std::string>{"engine.kopf", "engine.teil", "engine.ende"}));
    for (const json& n : m.nachrichten)
        EXPECT_EQ(n["id"], 17) << "a numeric id comes back unchanged";
    EXPECT_EQ(m.nachrichten[0]["status"], 200);
    EXPECT_EQ(m.nachrichten[0]["kopf"], json::parse(R"({"content-type":"application/json"})"));
    EXPECT_EQ(basis::base64_lesen(m.nachrichten[1]["daten"].get<std::string>()), ek::laden_status().dump());

    // The same through the full collector of the probe.
    auto gesammelt = std::make_shared<le::ProbeAntwort>();
    ea::anfrage_weiterleiten(anfrage("b", "GET", "/v1/laden", ""), le::probe_antwort_sammler(gesammelt));
    EXPECT_EQ(gesammelt->status, 200);
    EXPECT_EQ(json::parse(gesammelt->text)["zustand"], "leer");
}

TEST_F(Wirt, GestromteCompletionUndAbbruchVorDemStart) {
    geladen();
    const std::string frage = R"({"model":"klein-q8_0","messages":[{"role":"user","content":"Hallo"}],)"
                              R"("max_tokens":6,"stream":true})";
    Mitschrift m;
    ea::anfrage_weiterleiten(anfrage("s1", "POST", "/v1/chat/completions", frage), m.sender());
    ASSERT_GE(m.nachrichten.size(), 3u);
    EXPECT_EQ(m.nachrichten.front()["kopf"],
              json::parse(R"({"cache-control":"no-cache","content-type":"text/event-stream"})"));
    EXPECT_EQ(m.nachrichten.back()["typ"], "engine.ende");
    auto teile = std::make_shared<le::ProbeTeile>();
    auto sammler = le::probe_teile_sammler(teile);
    for (const json& n : m.nachrichten)
        sammler(n);
    EXPECT_EQ(teile->text.substr(teile->text.size() - 14), "data: [DONE]\n\n");

    // Cancelled before it began: nothing goes out.
    ea::abbrechen("s2");
    Mitschrift still;
    ea::anfrage_weiterleiten(anfrage("s2", "POST", "/v1/chat/completions", frage), still.sender());
    for (const json& n : still.nachrichten)
        EXPECT_NE(n["typ"], "engine.ende");
}

TEST_F(ZweiKarten, AbbruchMittenImStromOhneEnde) {
    geladen(json::array({"1", "2"}));
    const std::string frage = R"({"model":"klein-q8_0","messages":[{"role":"user","content":"Hallo"}],)"
                              R"("max_tokens":400,"stream":true,"denken":"aus"})";
    Mitschrift m;
    int teile = 0;
    m.bei_nachricht = [&](const json& n) {
        if (n["typ"] == "engine.teil" && ++teile == 2)
            ea::abbrechen("mitten");
    };
    ea::anfrage_weiterleiten(anfrage("mitten", "POST", "/v1/chat/completions", frage), m.sender());
    ASSERT_GE(teile, 2);
    EXPECT_EQ(m.nachrichten.front()["typ"], "engine.kopf");
    for (const json& n : m.nachrichten)
        EXPECT_NE(n["typ"], "engine.ende");
    EXPECT_LT(teile, 100) << "the run stopped soon after the cancel";
    // The model is ready for the next request.
    Mitschrift danach;
    ea::anfrage_weiterleiten(anfrage("danach", "POST", "/v1/chat/completions", frage), danach.sender());
    EXPECT_EQ(danach.nachrichten.back()["typ"], "engine.ende");
}

// A stored catalogue whose model files are the given names.
void katalog_speichern(const std::vector<std::pair<std::string, std::string>>& modelle) {
    json liste = json::array();
    for (const auto& [id, datei] : modelle)
        liste.push_back(
            {{"id", id}, {"dateien", {{{"name", datei}, {"bytes", 1}, {"sha256", std::string(64, 'a')}}}}});
    std::filesystem::create_directories(le::modell_ordner());
    std::ofstream(le::meta_pfad()) << json{{"erlaubt", true}, {"modelle", liste}}.dump();
}

TEST_F(Wirt, AutomatischesLadenEinesKatalogmodells) {
    katalog_speichern({{"test-modell", "klein-q8_0.gguf"}, {"fehlt-modell", "fehlt.gguf"}});
    const std::string frage =
        R"({"model":"test-modell@denken","messages":[{"role":"user","content":"Hallo"}],)"
        R"("max_tokens":4})";
    auto antwort = std::make_shared<le::ProbeAntwort>();
    ea::anfrage_weiterleiten(anfrage("auto", "POST", "/v1/chat/completions", frage),
                             le::probe_antwort_sammler(antwort));
    EXPECT_EQ(antwort->status, 200) << antwort->text;
    EXPECT_EQ(json::parse(antwort->text)["object"], "chat.completion");
    EXPECT_EQ(ek::laden_status()["modell"], "klein-q8_0");

    // An offered model is replaced once; the load of a file that is not there fails.
    Mitschrift m;
    ea::anfrage_weiterleiten(
        anfrage("weg", "POST", "/v1/chat/completions",
                R"({"model":"fehlt-modell","messages":[{"role":"user","content":"x"}]})"),
        m.sender());
    ASSERT_EQ(m.typen(), (std::vector<std::string>{"engine.kopf", "engine.teil", "engine.ende"}));
    EXPECT_EQ(m.nachrichten[0]["status"], 503);
    const std::string t = "Modell „fehlt“ liegt nicht im Modell-Ordner.";
    EXPECT_EQ(basis::base64_lesen(m.nachrichten[1]["daten"].get<std::string>()),
              json({{"error", {{"message", t}, {"type", "engine"}}}, {"fehler", t}}).dump());
}

TEST_F(Wirt, HandGeladenesFremdesModellBleibt) {
    std::filesystem::copy_file(modelle / "klein-q8_0.gguf", modelle / "zweites.gguf");
    katalog_speichern({{"test-modell", "zweites.gguf"}});
    geladen();
    auto antwort = std::make_shared<le::ProbeAntwort>();
    ea::anfrage_weiterleiten(anfrage("x", "POST", "/v1/chat/completions",
                                     R"({"model":"test-modell","messages":[{"role":"user","content":"x"}]})"),
                             le::probe_antwort_sammler(antwort));
    EXPECT_EQ(antwort->status, 503);
    EXPECT_EQ(json::parse(antwort->text)["fehler"], "Auf diesem PC ist gerade „klein-q8_0“ geladen.");
    EXPECT_EQ(ek::laden_status()["modell"], "klein-q8_0");
}

} // namespace
