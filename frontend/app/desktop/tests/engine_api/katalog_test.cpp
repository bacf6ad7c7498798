// The local model catalogue, the model selection on it, the offered model names and the probe's answer
// collectors.
#include "basis/basis.hpp"
#include "engine_api/tunnel.hpp"
#include "engine_api/wirt.hpp"
#include "lokale_engine/katalog.hpp"
#include "lokale_engine/probe.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace {

namespace le = desktop::lokale_engine;
namespace ea = desktop::engine_api;
using nlohmann::json;

const std::string SHA(64, 'a');
const std::string UNVOLL = "Antwort des Servers zur lokalen Engine ist unvollständig.";

json datei(const std::string& name, json bytes = 1, std::string sha = SHA) {
    return {{"name", name}, {"bytes", std::move(bytes)}, {"sha256", std::move(sha)}};
}

std::string fehler_von(const le::OderText<std::vector<le::LokalesModell>>& r) {
    auto* f = std::get_if<std::string>(&r);
    return f ? *f : "";
}

TEST(Katalog, AntwortenDesServers) {
    struct Fall {
        json antwort;
        std::string fehler;
    };
    const std::vector<Fall> abgelehnt = {
        {json::parse(R"({"erlaubt":"true","modelle":[]})"),
         "Für dieses Konto ist die lokale Engine nicht freigegeben."},
        {json::array(), "Für dieses Konto ist die lokale Engine nicht freigegeben."},
        {json::parse(R"({"erlaubt":true})"), UNVOLL},
        {{{"erlaubt", true},
          {"modelle", {{{"id", "a"}, {"dateien", {datei("x..gguf")}}}}},
          {"dateien", {datei("b.gguf")}}},
         UNVOLL},
    };
    for (const Fall& f : abgelehnt)
        EXPECT_EQ(fehler_von(le::katalog_lesen(f.antwort)), f.fehler) << f.antwort.dump();

    // Models with a broken file list are left out, the others stay; the first marked model is standard.
    json antwort = {{"erlaubt", true},
                    {"modelle",
                     {{{"id", "a"}, {"dateien", {datei("a.gguf", 1, std::string(63, 'a'))}}},
                      {{"id", "b"}, {"dateien", {datei("b.gguf", -1)}}},
                      {{"id", "c"},
                       {"dateien", {datei("c.gguf", 2, std::string(64, 'F')), datei("d.txt", 1.5)}},
                       {"standard", true},
                       {"optionen", {"--temp", "0.5"}}},
                      {{"id", "d"}, {"anzeige", "Dee"}, {"dateien", {datei("d.gguf")}}, {"standard", true}},
                      {{"id", ""}, {"dateien", {datei("e.gguf")}}}}}};
    auto r = le::katalog_lesen(antwort);
    ASSERT_TRUE(std::holds_alternative<std::vector<le::LokalesModell>>(r)) << fehler_von(r);
    const auto& m = std::get<std::vector<le::LokalesModell>>(r);
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0].id, "c");
    EXPECT_EQ(m[0].anzeige, "c");
    ASSERT_EQ(m[0].dateien.size(), 1u) << "the file with a fractional size is left out";
    EXPECT_EQ(m[0].dateien[0].sha256, std::string(64, 'f'));
    EXPECT_EQ(m[0].optionen, (std::vector<std::pair<std::string, std::string>>{{"--temp", "0.5"}}));
    EXPECT_TRUE(m[0].standard);
    EXPECT_EQ(m[1].anzeige, "Dee");

    // No model marked: the one "modell_id" names, else the first.
    for (auto [mid, standard] :
         std::vector<std::pair<json, std::string>>{{"y", "y"}, {"q", "x"}, {json(), "x"}}) {
        json a = {
            {"erlaubt", true},
            {"modelle",
             {{{"id", "x"}, {"dateien", {datei("x.gguf")}}}, {{"id", "y"}, {"dateien", {datei("y.gguf")}}}}}};
        if (!mid.is_null())
            a["modell_id"] = mid;
        const auto gelesen = le::katalog_lesen(a);
        const auto& liste = std::get<std::vector<le::LokalesModell>>(gelesen);
        for (const auto& modell : liste)
            EXPECT_EQ(modell.standard, modell.id == standard) << a.dump();
    }
    // The single-model form.
    const auto einzeln =
        le::katalog_lesen({{"erlaubt", true}, {"modelle", json::array()}, {"dateien", {datei("q.gguf")}}});
    const auto& eins = std::get<std::vector<le::LokalesModell>>(einzeln);
    ASSERT_EQ(eins.size(), 1u);
    EXPECT_EQ(eins[0].id, "qwen3.8-27b-lokal-q4");
    EXPECT_TRUE(eins[0].standard);
}

class GespeicherterKatalog : public ::testing::Test {
  protected:
    std::filesystem::path ordner =
        std::filesystem::temp_directory_path() / ("desktop-katalog-" + std::to_string(getpid()));
    void SetUp() override {
        setenv("ZELTA_KI_ORDNER", (ordner / "ki").c_str(), 1);
        setenv("ZELTA_KI_MODELLE", (ordner / "modelle").c_str(), 1);
        std::filesystem::create_directories(le::modell_ordner());
    }
    void TearDown() override { std::filesystem::remove_all(ordner); }
    void speichern(const std::string& text) { std::ofstream(le::meta_pfad()) << text; }
};

TEST_F(GespeicherterKatalog, AuswahlUndAngeboteneNamen) {
    EXPECT_EQ(le::meta_pfad(), ordner / "modelle" / "qwen3.8-27b-unzensiert" / "lokale-engine-meta.json");
    // Without a meta file: the built-in fallback.
    auto ohne = ea::modell_auswahl("qwen3.8-27b-lokal-q4");
    ASSERT_TRUE(ohne);
    EXPECT_EQ(ohne->datei, "qwen3.8-27b-unzensiert-q4km-deen");
    EXPECT_TRUE(ohne->optionen.empty());
    EXPECT_FALSE(ea::modell_auswahl("Qwen3.8-27b-lokal-q4"));
    EXPECT_EQ(desktop::engine_kern::angebotene_modelle(),
              std::vector<std::string>{"qwen3.8-27b-unzensiert-q4km-deen"});

    json liste = {{{"id", "m"},
                   {"dateien", {datei("liesmich.txt"), datei("Modell-A.GGUF")}},
                   {"optionen", {"--temp", "1"}}},
                  {{"id", "leer"}, {"dateien", {datei("nur.txt")}}},
                  {{"id", "leer"}, {"dateien", {datei("spaeter.gguf")}}}};
    speichern(json{{"erlaubt", true}, {"modelle", liste}}.dump());
    auto a = ea::modell_auswahl("m");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->datei, "Modell-A");
    EXPECT_EQ(a->optionen, (std::vector<std::pair<std::string, std::string>>{{"--temp", "1"}}));
    EXPECT_FALSE(ea::modell_auswahl("leer")) << "later entries with the same id are not looked at";
    EXPECT_FALSE(ea::modell_auswahl("qwen3.8-27b-lokal-q4"))
        << "the fallback holds only for an empty catalogue";
    EXPECT_EQ(ea::modell_aus_anfrage(json::parse(R"({"model":"m@denken"})"))->datei, "Modell-A");
    EXPECT_FALSE(ea::modell_aus_anfrage(json::parse(R"({"model":7})")));
    EXPECT_EQ(desktop::engine_kern::angebotene_modelle(),
              (std::vector<std::string>{"Modell-A", "spaeter", "qwen3.8-27b-unzensiert-q4km-deen"}));

    speichern(R"({"erlaubt":false})");
    EXPECT_TRUE(le::katalog_gespeichert_lesen().empty());
    speichern(R"({"erlaubt":tr)");
    EXPECT_TRUE(le::katalog_gespeichert_lesen().empty());
    EXPECT_EQ(le::erste_gguf_datei({{".gguf", "", 0}}), "");
}

TEST(ProbeSammler, KopfTeileUndFehler) {
    auto antwort = std::make_shared<le::ProbeAntwort>();
    auto voll = le::probe_antwort_sammler(antwort);
    auto teile = std::make_shared<le::ProbeTeile>();
    auto mager = le::probe_teile_sammler(teile);
    const std::vector<json> folge = {
        {{"typ", "engine.kopf"}, {"status", 200}},
        {{"typ", "engine.teil"}, {"daten", basis::base64("Hal")}},
        {{"typ", "engine.teil"}, {"daten", "bG8"}}, // no "=" fill: nothing
        {{"typ", "engine.teil"}, {"daten", basis::base64("lo\xff")}},
        {{"typ", "engine.fehler"}, {"text", " kaputt"}},
        {{"typ", "engine.ende"}},
        {{"typ", 5}},
        json::array(),
    };
    for (const json& n : folge) {
        EXPECT_TRUE(voll(n));
        EXPECT_TRUE(mager(n));
    }
    EXPECT_EQ(antwort->status, 200);
    EXPECT_EQ(antwort->text, "Hallo\xEF\xBF\xBD kaputt");
    EXPECT_EQ(teile->text, "Hallo\xEF\xBF\xBD");
    voll({{"typ", "engine.kopf"}, {"status", "200"}});
    EXPECT_EQ(antwort->status, 0);
}

} // namespace
