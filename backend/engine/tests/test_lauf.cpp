// The run entry as a program: option refusals, the load plan, single runs over every prefill and decode
// path (chunked, token by token, DeltaNet rows one by one, graphs, a layer split over cards, tensor
// parallelism) that must all generate the same tokens, and the line mode with its retries.
#include "fehler.hpp"
#include "gguf.hpp"
#include "kern-lauf.hpp"
#include "kern-simd.hpp"
#include "lauf-programm.hpp"
#include "ressourcen.hpp"
#include "testmodelle.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sched.h>
#include <sstream>
#include <tuple>

namespace {

namespace fs = std::filesystem;
using lauftest::feld;
using lauftest::zahlen;

const std::string programm = KERN_LAUF_PROGRAMM;

using testgguf::breiteForm;

struct Modelle {
    std::map<std::string, std::string> pfad;
    Modelle() {
        const std::string basis =
            (fs::temp_directory_path() / ("kern-lauf-" + std::to_string(getpid()))).string();
        auto schreiben = [&](const std::string& name, const testgguf::Form& f, testgguf::Speicher art) {
            pfad[name] = basis + "-" + name + ".gguf";
            testgguf::testmodell(f, art, 21).schreiben(pfad[name]);
        };
        schreiben("q8", breiteForm(), testgguf::Speicher::Q8_0);
        schreiben("bf16", testgguf::Form{}, testgguf::Speicher::Bf16);
        schreiben("kquant", testgguf::Form{}, testgguf::Speicher::KQuant);
        schreiben("kquant-breit", breiteForm(), testgguf::Speicher::KQuant);
        schreiben("roh", testgguf::Form{}, testgguf::Speicher::Roh);
        testgguf::Form folgsam = breiteForm();
        folgsam.schichtSkala = 0.1;
        folgsam.mtpFolgtHaupt = true;
        schreiben("mtp", folgsam, testgguf::Speicher::Q8_0);
    }
    ~Modelle() {
        for (const auto& [n, p] : pfad)
            fs::remove(p);
    }
};

const Modelle& modelle() {
    static Modelle m;
    return m;
}

lauftest::Ergebnis lauf(std::vector<std::string> optionen, const std::string& karten = "1:2",
                        const std::string& eingabe = "",
                        const std::vector<std::pair<std::string, std::string>>& umgebung = {}) {
    return lauftest::starten(programm, optionen, karten, eingabe, umgebung);
}

const std::string prompt = "12,250,7,99,5,17,33,201,64,3,150";

// The options of a single run over the prompt with 16 generated tokens in blocks of 4, then `mehr`.
std::vector<std::string> einzellauf(const std::string& modell, std::vector<std::string> mehr) {
    std::vector<std::string> o = {"--modell", modell,     "--ctx", "64",     "--gen",
                                  "16",       "--stueck", "4",     "--toks", prompt};
    o.insert(o.end(), mehr.begin(), mehr.end());
    return o;
}

// Every path over the same prompt: 16 generated tokens (17 with the one the prefill chooses) equal to
// the token-by-token run on one card, without an error.
TEST(Lauf, AllePfadeErzeugenDieselbenToken) {
    struct Pfad {
        const char* name;
        std::string karten;
        std::vector<std::string> optionen;
        bool auchQuantisiert; // also for the BF16, K-quant and raw-type models
    };
    const std::vector<Pfad> pfade = {
        {"Bloecke zu 4", "1:2", {"--stueck", "4"}, true},
        {"Bloecke zu 3, DeltaNet Token fuer Token", "1:2", {"--stueck", "3", "--dn", "token"}, true},
        {"ein Block", "1:2", {"--stueck", "16"}, true},
        {"Graph, Token fuer Token", "1:2", {"--stueck", "0", "--graph", "1"}, false},
        {"Graph, Bloecke zu 5", "1:2", {"--stueck", "5", "--graph", "1"}, false},
        {"zwei Karten, Token fuer Token", "1:2,2:2", {"--karten", "0,1", "--stueck", "0"}, true},
        {"zwei Karten, Bloecke zu 3", "1:2,2:2", {"--karten", "0,1", "--stueck", "3"}, true},
        {"drei Karten, Bloecke zu 2, Graph",
         "1:2,2:2,3:2",
         {"--karten", "0,1,2", "--stueck", "2", "--graph", "1"},
         false},
        {"Tensorparallel zwei Karten", "1:2,2:2", {"--karten", "0,1", "--tp", "1", "--stueck", "3"}, false},
        {"Tensorparallel drei Karten", "1:2,2:2,3:2", {"--tp", "1", "--stueck", "4"}, false},
        {"Tensorparallel drei Karten, DeltaNet Token fuer Token",
         "1:2,2:2,3:2",
         {"--tp", "1", "--stueck", "5", "--dn", "token"},
         false},
    };
    for (const char* modell : {"q8", "bf16", "kquant", "roh"}) {
        const std::vector<std::string> basis = {
            "--modell", modelle().pfad.at(modell), "--ctx", "64", "--gen", "16", "--toks", prompt};
        auto mit = [&](std::vector<std::string> o) {
            o.insert(o.begin(), basis.begin(), basis.end());
            return o;
        };
        const auto ref = lauf(mit({"--stueck", "0"}));
        ASSERT_EQ(ref.status, 0) << ref.err;
        ASSERT_EQ(ref.zeilen().size(), 2u) << ref.aus;
        const std::string bericht = ref.zeilen()[1];
        const std::vector<int> erwartet = zahlen(feld(bericht, "erzeugt"));
        ASSERT_EQ(erwartet.size(), 17u) << bericht;
        EXPECT_EQ(feld(bericht, "fehler"), "0");
        // The token-by-token prefill chooses a token at every prompt position.
        EXPECT_EQ(zahlen(feld(bericht, "top")).size(), 11u);
        for (const Pfad& p : pfade) {
            if (std::string(modell) != "q8" && !p.auchQuantisiert)
                continue;
            SCOPED_TRACE(std::string(modell) + ": " + p.name);
            const auto r = lauf(mit(p.optionen), p.karten);
            ASSERT_EQ(r.status, 0) << r.err;
            ASSERT_EQ(r.zeilen().size(), 2u) << r.aus;
            const std::string z = r.zeilen()[1];
            EXPECT_EQ(zahlen(feld(z, "erzeugt")), erwartet);
            EXPECT_EQ(feld(z, "fehler"), "0");
            // The tile products group the activations differently from the row products: the logit
            // of the last prompt position agrees closely, not bit for bit.
            EXPECT_NEAR(std::atof(feld(z, "wertLetzt").c_str()),
                        std::atof(feld(bericht, "wertLetzt").c_str()), 0.02);
        }
    }
}

// A tensor-parallel load with K-quant FFN weights prefills through the pipeline-prefill set, a layer
// split over the same cards, and moves caches, states and the last rows into the group: the tokens
// equal the single card's, with the set's own smaller blocks, the old copy engine, in line mode;
// KVT_TP_PREFILL keeps the prefill on the group.
TEST(Lauf, PipelinePrefillSatzWieEinzelkarte) {
    const std::string m = modelle().pfad.at("kquant");
    std::string lang;
    for (int i = 0; i < 100; ++i)
        lang += (i ? "," : "") + std::to_string((i * 37 + 11) % 300);
    for (const std::string& toks : {prompt, lang}) {
        const int n = int(zahlen(toks).size());
        SCOPED_TRACE(n);
        const std::vector<std::string> basis = {"--modell", m, "--ctx", "160", "--gen", "16", "--toks", toks};
        auto mit = [&](std::vector<std::string> o) {
            o.insert(o.begin(), basis.begin(), basis.end());
            return o;
        };
        const auto ref = lauf(mit({"--stueck", "0"}));
        ASSERT_EQ(ref.status, 0) << ref.err;
        const std::vector<int> erwartet = zahlen(feld(ref.zeilen().at(1), "erzeugt"));
        ASSERT_EQ(erwartet.size(), 17u);
        struct Fall {
            const char* name;
            std::string karten;
            std::vector<std::string> optionen;
            std::vector<std::pair<std::string, std::string>> umgebung;
            bool satz; // the prefill runs through the pipeline set
        };
        const std::vector<Fall> faelle = {
            {"Bloecke zu 4", "1:2,2:2", {"--stueck", "4"}, {}, true},
            {"eigene Bloecke zu 64 unter 128",
             "1:2,2:2",
             {"--stueck", "128"},
             {{"KVT_PF_STUECK", "64"}},
             true},
            {"alter Kopierweg", "1:2,2:2", {"--stueck", "128"}, {{"KVT_UMKOPIE_ALT", "1"}}, true},
            {"eigene Bloecke zu 64 unter 96", "1:2,2:2", {"--stueck", "96"}, {{"KVT_PF_STUECK", "70"}}, true},
            {"Bloecke zu 5, DeltaNet Token fuer Token",
             "1:2,2:2",
             {"--stueck", "5", "--dn", "token"},
             {},
             true},
            {"ohne Satz", "1:2,2:2", {"--stueck", "4"}, {{"KVT_TP_PREFILL", "1"}}, false},
        };
        for (const Fall& f : faelle) {
            SCOPED_TRACE(f.name);
            auto o = mit(f.optionen);
            o.insert(o.end(), {"--tp", "1"});
            auto umgebung = f.umgebung;
            umgebung.emplace_back("KVT_PF_ZEIT", "1");
            const auto r = lauf(o, f.karten, "", umgebung);
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(zahlen(feld(r.zeilen().at(1), "erzeugt")), erwartet);
            EXPECT_EQ(feld(r.zeilen().at(1), "fehler"), "0");
            EXPECT_EQ(r.err.find("pfprofil prefill n=" + std::to_string(n) + " pipeline ") !=
                          std::string::npos,
                      f.satz)
                << r.err;
        }
    }
    // Three cards: the wider model splits its heads and slices over three, and the set runs as a
    // pipeline of three cards.
    const std::string breit = modelle().pfad.at("kquant-breit");
    for (const std::string stueck : {"4", "128"}) {
        SCOPED_TRACE("drei Karten, Bloecke zu " + stueck);
        const std::vector<std::string> o = {"--modell", breit,    "--ctx", "160",      "--gen",
                                            "16",       "--toks", lang,    "--stueck", stueck};
        const auto ref = lauf(o);
        ASSERT_EQ(ref.status, 0) << ref.err;
        auto tp = o;
        tp.insert(tp.end(), {"--tp", "1"});
        const auto r = lauf(tp, "1:2,2:2,3:2", "", {{"KVT_PF_ZEIT", "1"}, {"KVT_PF_STUECK", "64"}});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find("pfprofil prefill n=100 pipeline "), std::string::npos) << r.err;
        EXPECT_EQ(zahlen(feld(r.zeilen().at(1), "erzeugt")), zahlen(feld(ref.zeilen().at(1), "erzeugt")));
        EXPECT_EQ(feld(r.zeilen().at(1), "fehler"), "0");
    }
    const auto zeile = lauf({"--modell", m, "--ctx", "64", "--dienst", "1", "--stueck", "3", "--tp", "1"},
                            "1:2,2:2", "17 " + prompt + "\n", {{"KVT_PF_ZEIT", "1"}});
    ASSERT_EQ(zeile.status, 0) << zeile.err;
    EXPECT_NE(zeile.err.find("pfprofil prefill n=11 "), std::string::npos) << zeile.err;
    const auto ref = lauf({"--modell", m, "--ctx", "64", "--gen", "16", "--stueck", "0", "--toks", prompt});
    const std::vector<int> erwartet = zahlen(feld(ref.zeilen().at(1), "erzeugt"));
    EXPECT_EQ(zahlen(feld(zeile.zeilen().at(1), "aus")), erwartet);

    // The results move as f16 rows: a quantised cache of the group is refused beside the set.
    const std::vector<std::string> q8 = {"--modell", m,   "--ctx", "64", "--dienst", "1",
                                         "--stueck", "3", "--tp",  "1",  "--kv",     "q8"};
    const auto abgelehnt = lauf(q8, "1:2,2:2", "ende\n");
    EXPECT_EQ(abgelehnt.status, 2);
    EXPECT_NE(abgelehnt.err.find("--kv q8 mit --tp nur mit KVT_TP_PREFILL=1 (ohne Pipeline-Prefill-Satz)\n"),
              std::string::npos)
        << abgelehnt.err;
    EXPECT_EQ(lauf(q8, "1:2,2:2", "ende\n", {{"KVT_TP_PREFILL", "1"}}).status, 0);
}

// The pipeline set's block size, and the copy engine's pieces of at most 64 MiB in groups that share
// its pinned buffer at 256-byte aligned offsets.
TEST(Lauf, PipelineBlockUndKopierplan) {
    for (const auto& [stueck, pf, erwartet] : std::vector<std::tuple<int, int, int>>{
             {100, 128, 64}, {512, 128, 128}, {512, 300, 256}, {3, 128, 64}, {128, 128, 128}, {96, 70, 64}})
        EXPECT_EQ(kern_lauf::pipBlock(stueck, pf), erwartet) << stueck << " " << pf;

    constexpr uint64_t MiB = uint64_t(1) << 20;
    auto plan = [](std::vector<uint64_t> groessen) {
        std::vector<kern_lauf::Umkopie> liste;
        for (size_t i = 0; i < groessen.size(); ++i)
            liste.push_back({int(i), int(i + 1),
                             reinterpret_cast<const void*>(uintptr_t(0x1000000000) * (i + 1)),
                             reinterpret_cast<void*>(uintptr_t(0x2000000000) * (i + 1)), groessen[i]});
        std::vector<std::tuple<int, uint64_t, uint64_t, uint64_t>> aus; // group, offset, bytes, source offset
        for (const auto& s : kern_lauf::umkopiePlan(liste))
            aus.emplace_back(s.gruppe, s.ofs, s.k.by,
                             uint64_t(reinterpret_cast<uintptr_t>(s.k.q) % uintptr_t(0x1000000000)));
        return aus;
    };
    using T = std::vector<std::tuple<int, uint64_t, uint64_t, uint64_t>>;
    EXPECT_EQ(plan({200 * MiB}), (T{{0, 0, 64 * MiB, 0},
                                    {1, 0, 64 * MiB, 64 * MiB},
                                    {2, 0, 64 * MiB, 128 * MiB},
                                    {3, 0, 8 * MiB, 192 * MiB}}));
    EXPECT_EQ(plan({40 * MiB, 40 * MiB}), (T{{0, 0, 40 * MiB, 0}, {1, 0, 40 * MiB, 0}}));
    EXPECT_EQ(plan({30 * MiB, 20 * MiB}), (T{{0, 0, 30 * MiB, 0}, {0, 30 * MiB, 20 * MiB, 0}}));
    // Offsets rise to the next multiple of 256 bytes; a piece that would pass the end opens a group.
    EXPECT_EQ(plan({100, 300, 64 * MiB - 512}),
              (T{{0, 0, 100, 0}, {0, 256, 300, 0}, {1, 0, 64 * MiB - 512, 0}}));
}

// The load line lists every section with its layers; a tensor-parallel group gives all layers to
// every card.
TEST(Lauf, LadezeileJeAbschnitt) {
    const std::string m = modelle().pfad.at("q8");
    const auto geteilt = lauf({"--modell", m, "--toks", "1,2", "--gen", "1", "--karten", "0,1"}, "1:2,2:2");
    ASSERT_EQ(geteilt.status, 0) << geteilt.err;
    EXPECT_EQ(geteilt.zeilen()[0].rfind("{\"karten\":[{\"karte\":0,\"schichten\":[0,", 0), 0u) << geteilt.aus;
    EXPECT_NE(geteilt.zeilen()[0].find("{\"karte\":1,\"schichten\":["), std::string::npos);
    EXPECT_NE(geteilt.zeilen()[0].find(",4],"), std::string::npos);
    const auto tp =
        lauf({"--modell", m, "--toks", "1,2", "--gen", "1", "--tp", "1", "--stueck", "8"}, "1:2,2:2,3:2");
    ASSERT_EQ(tp.status, 0) << tp.err;
    const std::string z = tp.zeilen()[0];
    EXPECT_NE(z.find("{\"karte\":0,\"schichten\":[0,4]"), std::string::npos) << z;
    EXPECT_NE(z.find("{\"karte\":1,\"schichten\":[0,4]"), std::string::npos) << z;
    EXPECT_NE(z.find("{\"karte\":2,\"schichten\":[0,4]"), std::string::npos) << z;
    EXPECT_NE(tp.err.find("KV: K f16, V f16, Anlage genau"), std::string::npos) << tp.err;
}

TEST(Lauf, OptionenWerdenAbgelehnt) {
    const std::string m = modelle().pfad.at("q8");
    const std::string dienst2Text =
        "--dienst 2 braucht --tp 1, --batch 1..16 (mit MTP 1..8), --stueck, --mtp 0/1";
    const std::string batchText = "--batch braucht --tp, --mtp 0/1 (mit --stueck), 1..8 und so viele Prompts";
    const std::string dienst3Text =
        "--dienst 3 braucht die Pipeline (ohne --tp/--mtp/--batch/--graph), --stueck und mindestens 2 Karten";
    struct Fall {
        std::vector<std::string> optionen;
        std::string karten;
        std::string text;
    };
    const std::vector<Fall> faelle = {
        {{}, "1:2", "--toks fehlt"},
        {{"--modell"}, "1:2", "--toks fehlt"},
        {{"--modell", m, "--gen", "3", "--toks", "1,2", "--bunt", "1"}, "1:2", "unbekannt: --bunt"},
        {{"--modell", m, "--nur-plan", "1"}, "1:2", "--toks fehlt"},
        {{"--modell", m, "--toks", ";1,2"}, "1:2", "--toks fehlt"},
        {{"--modell", m, "--ctx", "8", "--gen", "3", "--toks", "1,2,3,4,5"}, "1:2", "zu lang fuer --ctx"},
        {{"--modell", m, "--toks", "1", "--karten", "0,2"},
         "1:2,2:2",
         "Karte 2 unbekannt (nur 2 Karten sichtbar)"},
        {{"--modell", m, "--toks", "1", "--karten", "-1"},
         "1:2",
         "Karte -1 unbekannt (nur 1 Karten sichtbar)"},
        {{"--modell", m, "--toks", "1", "--entwurf-karte", "1", "--karten", "0"},
         "1:2,2:2",
         "--entwurf-karte 1 unbekannt"},
        {{"--modell", m, "--toks", "1", "--tp", "1", "--stueck", "4"},
         "1:2",
         "--tp braucht 2..3 Karten und --stueck"},
        {{"--modell", m, "--toks", "1", "--tp", "1", "--karten", "0,1"},
         "1:2,2:2",
         "--tp braucht 2..3 Karten und --stueck"},
        {{"--modell", m, "--toks", "1", "--tp", "1", "--stueck", "4", "--karten", "0,1,2,3"},
         "1:2,2:2,3:2,4:2",
         "--tp braucht 2..3 Karten und --stueck"},
        {{"--modell", m, "--toks", "1", "--kv", "q5"}, "1:2", "--kv nur f16 oder q8"},
        {{"--modell", m, "--dienst", "3", "--stueck", "4"}, "1:2", dienst3Text},
        {{"--modell", m, "--dienst", "3"}, "1:2,2:2", dienst3Text},
        {{"--modell", m, "--dienst", "3", "--stueck", "4", "--graph", "1"}, "1:2,2:2", dienst3Text},
        {{"--modell", m, "--dienst", "3", "--stueck", "4", "--tp", "1"}, "1:2,2:2", dienst3Text},
        {{"--modell", m, "--toks", "1", "--ctx", "300000"},
         "1:2",
         "--ctx 300000 groesser als MAXPOS 262144 - abgelehnt"},
        {{"--modell", m, "--toks", "1", "--kv-v", "q3"}, "1:2", "--kv-k/--kv-v nur f16, q8, q5 oder q4"},
        {{"--modell", m, "--toks", "1", "--kv-v", "q4"},
         "1:2",
         "--kv q8 nur mit --dienst, einer Karte oder --tp, ohne --mtp/--pipdec/--profil"},
        {{"--modell", m, "--dienst", "1", "--kv", "q8", "--karten", "0,1"},
         "1:2,2:2",
         "--kv q8 nur mit --dienst, einer Karte oder --tp, ohne --mtp/--pipdec/--profil"},
        {{"--modell", m, "--dienst", "2", "--batch", "2", "--stueck", "4"}, "1:2", dienst2Text},
        {{"--modell", m, "--dienst", "2", "--tp", "1", "--batch", "17", "--stueck", "4"},
         "1:2,2:2",
         dienst2Text},
        {{"--modell", m, "--dienst", "2", "--tp", "1", "--batch", "0", "--stueck", "4"},
         "1:2,2:2",
         dienst2Text},
        {{"--modell", m, "--dienst", "2", "--tp", "1", "--batch", "2"}, "1:2,2:2", dienst2Text},
        {{"--modell", m, "--dienst", "2", "--tp", "1", "--batch", "9", "--mtp", "1", "--stueck", "4"},
         "1:2,2:2",
         dienst2Text},
        {{"--modell", m, "--dienst", "2", "--tp", "1", "--batch", "2", "--mtp", "2", "--stueck", "4"},
         "1:2,2:2",
         dienst2Text},
        {{"--modell", m, "--batch", "2", "--toks", "1;2", "--stueck", "4"}, "1:2", batchText},
        {{"--modell", m, "--batch", "3", "--toks", "1;2", "--tp", "1", "--stueck", "4"},
         "1:2,2:2",
         batchText},
        {{"--modell", m, "--batch", "17", "--toks", "1;2", "--tp", "1", "--stueck", "4"},
         "1:2,2:2",
         batchText},
        {{"--modell", m, "--batch", "9", "--mtp", "1", "--toks", "1;2;3;4;5;6;7;8;9", "--tp", "1", "--stueck",
          "4"},
         "1:2,2:2",
         batchText},
        {{"--modell", m, "--batch", "2", "--pipdec", "1", "--toks", "1;2", "--tp", "1", "--stueck", "4"},
         "1:2,2:2",
         "--pipdec braucht --tp 1 mit Q4_K/Q6_K (Pipeline-Prefill), ohne --mtp"},
        {{"--modell", m, "--profil", "64", "--ctx", "64"}, "1:2", "--profil 64 ausserhalb von --ctx 64"},
        // Prompt tokens outside the vocabulary of 320: the token check's text, in any prompt.
        {{"--modell", m, "--toks", "12,320"}, "1:2", "Token 320 an Stelle 1 liegt ausserhalb 0..319"},
        {{"--modell", m, "--toks", "1;5,7,-1"}, "1:2", "Token -1 an Stelle 2 liegt ausserhalb 0..319"},
    };
    for (const Fall& f : faelle) {
        SCOPED_TRACE(f.text);
        const auto r = lauf(f.optionen, f.karten);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(f.text + "\n"), std::string::npos) << r.err;
        // Refused before the load: no load line.
        EXPECT_EQ(r.aus.find("\"karten\""), std::string::npos) << r.aus;
    }
    // The boundary of the length check: 5 + 2 is below 8.
    const auto passt = lauf({"--modell", m, "--ctx", "8", "--gen", "2", "--toks", "1,2,3,4,5"});
    EXPECT_EQ(passt.status, 0) << passt.err;
    // A name in value position is a value: --toks takes "--ctx" (one prompt of token 0), and the run
    // goes on with the default context.
    const auto wert = lauf({"--modell", m, "--toks", "--ctx", "--gen", "1"});
    ASSERT_EQ(wert.status, 0) << wert.err;
    EXPECT_EQ(feld(wert.zeilen()[1], "nPrompt"), "1");
    // A trailing name without its value is ignored.
    EXPECT_EQ(lauf({"--modell", m, "--toks", "1", "--gen", "1", "--ctx"}).status, 0);
}

// Every vector level of the kernel bodies (ZELTA_KERN_SIMD; the portable one and each one this
// processor has) decodes every fixture to the same tokens and the same last logit, through block
// prefill and token-by-token decode alike.
TEST(Lauf, JedeVektorstufeErzeugtDieselbenToken) {
    for (const char* modell : {"q8", "bf16", "kquant", "roh"}) {
        std::string erzeugt, wert;
        for (int stufe = 0; stufe <= kern_simd::stufeMaschine(); ++stufe) {
            SCOPED_TRACE(std::string(modell) + " " + kern_simd::stufeName(stufe));
            const auto r = lauf(einzellauf(modelle().pfad.at(modell), {}), "1:2", "",
                                {{"ZELTA_KERN_SIMD", kern_simd::stufeName(stufe)}});
            ASSERT_EQ(r.status, 0) << r.err;
            ASSERT_EQ(r.zeilen().size(), 2u) << r.aus;
            const std::string z = r.zeilen()[1];
            EXPECT_EQ(feld(z, "fehler"), "0");
            EXPECT_NE(r.err.find(std::string("Vektorstufe: ") + kern_simd::stufeName(stufe) + "\n"),
                      std::string::npos)
                << r.err;
            if (stufe == 0) {
                erzeugt = feld(z, "erzeugt");
                wert = feld(z, "wertLetzt");
                EXPECT_EQ(zahlen(erzeugt).size(), 17u) << z;
            } else {
                EXPECT_EQ(feld(z, "erzeugt"), erzeugt);
                EXPECT_EQ(feld(z, "wertLetzt"), wert);
            }
        }
    }
}

// The kernels' threads: the CPUs the process may use (two under taskset), else exactly the count of
// ZELTA_KERN_FAEDEN, and the option --faeden before both.
TEST(Lauf, FadenzahlAusAffinitaetSchalterUndOption) {
    cpu_set_t menge;
    CPU_ZERO(&menge);
    ASSERT_EQ(sched_getaffinity(0, sizeof menge, &menge), 0);
    std::vector<int> cpus;
    for (int c = 0; c < CPU_SETSIZE && cpus.size() < 2; ++c)
        if (CPU_ISSET(c, &menge))
            cpus.push_back(c);
    ASSERT_EQ(cpus.size(), 2u) << "der Test braucht zwei CPUs";
    const std::string zwei = std::to_string(cpus[0]) + "," + std::to_string(cpus[1]);
    struct Fall {
        bool taskset;
        std::string schalter;
        std::vector<std::string> mehr;
        int faeden;
    };
    const Fall faelle[] = {
        {true, "", {}, 2},
        {false, "3", {}, 3},
        {true, "3", {}, 3},
        {true, "3", {"--faeden", "5"}, 5},
    };
    for (const Fall& f : faelle) {
        std::vector<std::string> o = {"--modell", modelle().pfad.at("q8"), "--toks", "1,2,3", "--gen", "2"};
        o.insert(o.end(), f.mehr.begin(), f.mehr.end());
        std::string p = programm;
        if (f.taskset) {
            o.insert(o.begin(), {"-c", zwei, programm});
            p = "/usr/bin/taskset";
        }
        const auto r = lauftest::starten(p, o, "1:2", "", {{"ZELTA_KERN_FAEDEN", f.schalter}});
        SCOPED_TRACE(f.schalter + (f.taskset ? " taskset" : ""));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find("Rechenfaeden: " + std::to_string(f.faeden) + "\n"), std::string::npos) << r.err;
    }
}

// The file with the type field of the first tensor of type `von` in its table set to `nach`.
std::vector<uint8_t> typUmschreiben(std::vector<uint8_t> b, uint32_t von, uint32_t nach) {
    const kern::GgufModell g = kern::ggufLesen(b.data(), b.size());
    for (const auto& [name, t] : g.tensoren) {
        if (t.typ != von)
            continue;
        // The table entry: name length and name, dimension count, dimensions, type.
        std::vector<uint8_t> kopf(8);
        const uint64_t n = name.size();
        std::memcpy(kopf.data(), &n, 8);
        kopf.insert(kopf.end(), name.begin(), name.end());
        const auto p = std::search(b.begin(), b.end(), kopf.begin(), kopf.end());
        if (p == b.end())
            break;
        const size_t typOrt = size_t(p - b.begin()) + kopf.size() + 4 + 8 * t.dims.size();
        std::memcpy(b.data() + typOrt, &nach, 4);
        return b;
    }
    ADD_FAILURE() << "kein Tensor vom Typ " << von;
    return b;
}

// A model file that cannot be read and a weight type the engine does not load end the program with
// the reason on standard error and status 1, not with an abort.
TEST(Lauf, LadefehlerEndenMitTextUndStatus1) {
    const std::string fehlt = (fs::temp_directory_path() / "kern-lauf-gibt-es-nicht.gguf").string();
    const auto ohne = lauf({"--modell", fehlt, "--toks", "1,2", "--gen", "1"});
    EXPECT_EQ(ohne.status, 1);
    EXPECT_NE(ohne.err.find("GGUF nicht lesbar: " + fehlt + "\n"), std::string::npos) << ohne.err;

    // A Q4_0 tensor of the raw-type model declared as IQ2_XXS, whose decoder this build lacks.
    const std::string iq =
        (fs::temp_directory_path() / ("kern-lauf-iq2-" + std::to_string(getpid()))).string();
    {
        const std::vector<uint8_t> b = typUmschreiben(
            testgguf::testmodell(testgguf::Form{}, testgguf::Speicher::Roh, 21).bytes(), 2, 16);
        std::ofstream(iq, std::ios::binary)
            .write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
    }
    const auto typ = lauf({"--modell", iq, "--toks", "1,2", "--gen", "1"});
    fs::remove(iq);
    EXPECT_EQ(typ.status, 1);
    EXPECT_NE(typ.err.find("Typ IQ2_XXS wird von diesem Kern nicht geladen: "), std::string::npos) << typ.err;
}

// Weights so large that the activations overflow: the logits hold NaN and infinity. The step reports
// it through the error word (code 7), the run ends with status 1, and every line stays JSON.
TEST(Lauf, UngueltigeLogitsMeldenDasFehlerwort) {
    EXPECT_FALSE(lauftest::JsonPruefer::gueltig("{\"wertLetzt\":-inf}"));
    testgguf::Form absurd;
    absurd.schichtSkala = 1e30;
    const std::string pfad =
        (fs::temp_directory_path() / ("kern-lauf-absurd-" + std::to_string(getpid()) + ".gguf")).string();
    testgguf::testmodell(absurd, testgguf::Speicher::Bf16, 21).schreiben(pfad);
    const auto r = lauf(einzellauf(pfad, {}));
    const auto lp =
        lauf({"--modell", pfad, "--ctx", "64", "--dienst", "1", "--stueck", "8"}, "1:2", "lp 3 1,2,3,4\n");
    fs::remove(pfad);
    EXPECT_EQ(r.status, 1) << r.err;
    const auto zeilen = r.zeilen();
    ASSERT_FALSE(zeilen.empty());
    for (const std::string& z : zeilen)
        EXPECT_TRUE(lauftest::JsonPruefer::gueltig(z)) << z;
    EXPECT_EQ(feld(zeilen.back(), "fehler"), "7") << zeilen.back();
    EXPECT_EQ(feld(zeilen.back(), "wertLetzt"), "null") << zeilen.back();
    ASSERT_FALSE(lp.zeilen().empty()) << lp.err;
    for (const std::string& z : lp.zeilen())
        EXPECT_TRUE(lauftest::JsonPruefer::gueltig(z)) << z;
    EXPECT_EQ(feld(lp.zeilen().back(), "fehler"), "7") << lp.zeilen().back();
}

// The plan line: the shares of the weight bytes of the file's layer tensors and output head.
TEST(Lauf, LadeplanTeiltDieGewichtsbytes) {
    const std::string m = modelle().pfad.at("q8");
    kern::GgufModell g = kern::ggufOeffnen(m);
    std::vector<double> schicht(4, 0.0);
    double kopf = 0;
    for (const auto& [name, t] : g.tensoren) {
        if (name.rfind("blk.", 0) == 0) {
            const int l = std::atoi(name.c_str() + 4);
            if (l < 4)
                schicht[size_t(l)] += double(t.bytes);
        } else if (name.rfind("output", 0) == 0)
            kopf += double(t.bytes);
    }
    kern::ggufSchliessen(g);
    double T = kopf;
    for (double b : schicht)
        T += b;
    struct Fall {
        std::string karten;
        std::vector<std::string> mehr;
        std::vector<int> grenzen;
    };
    // Running sums of the layer bytes against the targets j * T / N (or the shares' part of T).
    auto grenzenAus = [&](std::vector<double> ziele) {
        std::vector<int> B = {0};
        double c = 0;
        for (int l = 0; l < 4 && B.size() < ziele.size() + 1; ++l) {
            c += schicht[size_t(l)];
            if (c >= ziele[B.size() - 1])
                B.push_back(l + 1);
        }
        while (B.size() < ziele.size() + 1)
            B.push_back(4);
        B.push_back(4);
        return B;
    };
    const std::vector<Fall> faelle = {
        {"1:2", {}, {0, 4}},
        {"1:2,2:2", {"--karten", "0,1"}, grenzenAus({T / 2})},
        {"1:2,2:2", {"--karten", "0,1", "--anteile", "1,3"}, grenzenAus({T / 4})},
        {"1:2,2:2", {"--karten", "0,1", "--anteile", "1,3,5"}, grenzenAus({T / 2})},
        {"1:2,2:2,3:2", {}, grenzenAus({T / 3, 2 * T / 3})},
    };
    for (const Fall& f : faelle) {
        std::vector<std::string> o = {"--modell", m, "--toks", "1", "--nur-plan", "1"};
        o.insert(o.end(), f.mehr.begin(), f.mehr.end());
        const auto r = lauf(o, f.karten);
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_EQ(r.zeilen().size(), 1u) << r.aus;
        const std::string z = r.zeilen()[0];
        SCOPED_TRACE(z);
        EXPECT_EQ(z.rfind("{\"nurPlan\":true,\"karten\":[", 0), 0u);
        EXPECT_NEAR(std::atof(feld(z, "summeGB").c_str()), T / 1e9, 0.0005);
        // Each card's entry, with its share of the bytes.
        size_t p = 0;
        for (size_t i = 0; i + 1 < f.grenzen.size(); ++i) {
            p = z.find("{\"karte\":" + std::to_string(i), p);
            ASSERT_NE(p, std::string::npos);
            const std::string e = z.substr(p, z.find('}', p) - p + 1);
            EXPECT_EQ(feld(e, "l0"), std::to_string(f.grenzen[i]));
            EXPECT_EQ(feld(e, "l1"), std::to_string(f.grenzen[i + 1]));
            double bytes = i + 2 == f.grenzen.size() ? kopf : 0;
            for (int l = f.grenzen[i]; l < f.grenzen[i + 1]; ++l)
                bytes += schicht[size_t(l)];
            EXPECT_NEAR(std::atof(feld(e, "anteil").c_str()), bytes / T, 0.0006);
            ++p;
        }
    }
}

TEST(Lauf, SchichtgrenzenUndGruppen) {
    using kern_lauf::schichtenTeilen;
    // A layer heavier than two targets moves one boundary; the next follows at the next layer.
    EXPECT_EQ(schichtenTeilen({1, 10, 1, 1}, 0, 3, {}), (std::vector<int>{0, 2, 3, 4}));
    EXPECT_EQ(schichtenTeilen({5}, 0, 3, {}), (std::vector<int>{0, 1, 1, 1}));
    EXPECT_EQ(schichtenTeilen({1, 1, 1, 1}, 4, 1, {}), (std::vector<int>{0, 4}));
    EXPECT_EQ(schichtenTeilen({1, 1, 1, 1}, 0, 2, {0, 0}), (std::vector<int>{0, 2, 4}));
    EXPECT_EQ(schichtenTeilen({1, 1, 1, 1}, 0, 2, {1, 3}), (std::vector<int>{0, 1, 4}));
    // The output head weighs on the last card.
    EXPECT_EQ(schichtenTeilen({1, 1, 1, 1}, 4, 2, {}), (std::vector<int>{0, 4, 4}));

    struct Fall {
        int abschnitte, zeilen;
        std::vector<int> groessen;
    };
    const std::vector<Fall> faelle = {
        {3, 16, {6, 6, 4}}, {3, 10, {4, 4, 2}}, {3, 5, {2, 2, 1}}, {3, 30, {10, 10, 10}},
        {2, 4, {2, 2}},     {3, 0, {}},         {0, 5, {}},        {2, 1, {1}},
    };
    for (const Fall& f : faelle) {
        const auto g = kern_lauf::gruppenTeilen(f.abschnitte, f.zeilen);
        std::vector<int> groessen;
        int erste = 0;
        for (const auto& [von, n] : g) {
            EXPECT_EQ(von, erste);
            erste += n;
            groessen.push_back(n);
        }
        EXPECT_EQ(groessen, f.groessen) << f.abschnitte << " " << f.zeilen;
    }
}

TEST(Lauf, GepinnteHostPufferWerdenEinmalFreigegeben) {
    kern::hostAlleFreigeben(nullptr);
    kern_lauf::hostPufferFreigeben();
    auto* s = kern_lauf::hostPufferNeu<Steuer>();
    auto* f = kern_lauf::hostPufferNeu<float>(1000);
    EXPECT_EQ(s->n, 0);
    EXPECT_EQ(f[999], 0.0f);
    EXPECT_EQ(kern_lauf::hostPufferFreigeben(), 2);
    EXPECT_EQ(kern_lauf::hostPufferFreigeben(), 0);
}

TEST(LaufDeathTest, AbsturzberichtNenntModulUndVersatz) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            kern_lauf::absturzFilterSetzen();
            volatile int* nirgends = nullptr;
            *nirgends = 1;
        },
        "ABSTURZ code 0000000b adresse \\(nil\\) \\(\\+0\\) modul \\?\n  zugriff art 1 auf \\(nil\\)");
    GTEST_FLAG_SET(death_test_style, "fast");
}

// The line mode: the load line, answers with their fields, the retry after the fault probe, the end
// token and the refused requests.
TEST(Lauf, ZeilenModus) {
    const std::string m = modelle().pfad.at("q8");
    const auto einzel = lauf({"--modell", m, "--ctx", "64", "--gen", "8", "--toks", "12,250,7"});
    ASSERT_EQ(einzel.status, 0) << einzel.err;
    const std::vector<int> erzeugt = zahlen(feld(einzel.zeilen()[1], "erzeugt"));
    ASSERT_EQ(erzeugt.size(), 9u);
    auto erste = [&](size_t n) { return std::vector<int>(erzeugt.begin(), erzeugt.begin() + long(n)); };

    const std::string eingabe = "5 12,250,7\n0 12,250,7\n3\n7 12,999\n5 12,250,7\tbilder=\n\nende\n9 1,2\n";
    for (const auto& [karten, optionen] : std::vector<std::pair<std::string, std::vector<std::string>>>{
             {"1:2", {"--stueck", "0"}},
             {"1:2", {"--stueck", "2", "--graph", "1"}},
             {"1:2,2:2", {"--karten", "0,1", "--stueck", "2"}},
             {"1:2,2:2,3:2", {"--tp", "1", "--stueck", "2"}}}) {
        std::vector<std::string> o = {"--modell", m, "--dienst", "1", "--ctx", "64"};
        o.insert(o.end(), optionen.begin(), optionen.end());
        const auto r = lauf(o, karten, eingabe);
        SCOPED_TRACE(karten + " " + optionen[1]);
        ASSERT_EQ(r.status, 0) << r.err;
        const auto z = r.zeilen();
        ASSERT_EQ(z.size(), 7u) << r.aus;
        EXPECT_EQ(z[0].rfind("{\"karten\":[{\"karte\":0,", 0), 0u);
        EXPECT_EQ(zahlen(feld(z[1], "aus")), erste(5)) << z[1];
        EXPECT_EQ(feld(z[1], "nPrompt"), "3");
        EXPECT_EQ(feld(z[1], "fehler"), "0");
        EXPECT_EQ(feld(z[1], "wdh"), "0");
        EXPECT_EQ(feld(z[1], "fehlerAlt"), "0");
        EXPECT_EQ(feld(z[1], "schritte"), "5");
        EXPECT_EQ(feld(z[2], "aus"), "[]");
        EXPECT_EQ(feld(z[2], "schritte"), "0");
        EXPECT_EQ(z[3], "{\"fehler\":\"Prompt 0 Token, ctx 64\"}");
        EXPECT_EQ(z[4], "{\"fehler\":\"Token ausserhalb des Wortschatzes\"}");
        // Fields after a TAB do not change the generation.
        EXPECT_EQ(zahlen(feld(z[5], "aus")), erste(5));
        EXPECT_EQ(z[6], "{\"fehler\":\"Prompt 0 Token, ctx 64\"}");
    }

    // A context of n + 2 leaves room for the token of the prefill only; an end token cuts the answer.
    const auto eng = lauf({"--modell", m, "--dienst", "1", "--ctx", "5", "--eos", std::to_string(erzeugt[2])},
                          "1:2", "9 12,250,7\n");
    ASSERT_EQ(eng.status, 0) << eng.err;
    ASSERT_EQ(eng.zeilen().size(), 2u) << eng.aus;
    EXPECT_EQ(zahlen(feld(eng.zeilen()[1], "aus")), erste(1));
    EXPECT_EQ(feld(eng.zeilen()[1], "schritte"), "0");
    // The first generated token that did not come before serves as the end token.
    size_t schnitt = 1;
    while (schnitt < erzeugt.size() && std::find(erzeugt.begin(), erzeugt.begin() + long(schnitt),
                                                 erzeugt[schnitt]) != erzeugt.begin() + long(schnitt))
        ++schnitt;
    ASSERT_LT(schnitt, erzeugt.size());
    const auto ende = lauf(
        {"--modell", m, "--dienst", "1", "--ctx", "64", "--eos", "5," + std::to_string(erzeugt[schnitt])},
        "1:2", "9 12,250,7\n");
    EXPECT_EQ(zahlen(feld(ende.zeilen()[1], "aus")), erste(schnitt));

    // The fault probe corrupts the first chunk of the first request: it is repeated once and gives the
    // same tokens; without repeats the fault is reported.
    const auto probe = lauf({"--modell", m, "--dienst", "1", "--ctx", "64"}, "1:2",
                            "5 12,250,7\n5 12,250,7\n", {{"KVT_FEHLER_PROBE", "0"}});
    ASSERT_EQ(probe.zeilen().size(), 3u) << probe.aus;
    EXPECT_EQ(feld(probe.zeilen()[1], "wdh"), "1");
    EXPECT_EQ(feld(probe.zeilen()[1], "fehlerAlt"), "9");
    EXPECT_EQ(feld(probe.zeilen()[1], "fehler"), "0");
    EXPECT_EQ(zahlen(feld(probe.zeilen()[1], "aus")), erste(5));
    EXPECT_EQ(feld(probe.zeilen()[2], "wdh"), "0");
    EXPECT_NE(probe.err.find("fehler 9 nach 5 Schritten: verworfen, Versuch 2\n"), std::string::npos)
        << probe.err;
    const auto ohne = lauf({"--modell", m, "--dienst", "1", "--ctx", "64"}, "1:2", "5 12,250,7\n",
                           {{"KVT_FEHLER_PROBE", "1"}, {"KVT_FEHLER_WDH", "0"}});
    ASSERT_EQ(ohne.zeilen().size(), 2u) << ohne.aus;
    // The counter of 1 lets the first chunk pass: a request of more than 16 tokens has a second one.
    EXPECT_EQ(feld(ohne.zeilen()[1], "fehler"), "0");
    const auto ohne2 = lauf({"--modell", m, "--dienst", "1", "--ctx", "64"}, "1:2", "20 12,250,7\n",
                            {{"KVT_FEHLER_PROBE", "1"}, {"KVT_FEHLER_WDH", "0"}});
    ASSERT_EQ(ohne2.zeilen().size(), 2u) << ohne2.aus;
    EXPECT_EQ(feld(ohne2.zeilen()[1], "fehler"), "9");
    EXPECT_EQ(feld(ohne2.zeilen()[1], "wdh"), "0");
    EXPECT_EQ(feld(ohne2.zeilen()[1], "schritte"), "20");
}

// The line mode's cache checks: a quantised cache sized as f16 decodes the same tokens as one sized
// exactly, no kernel writes into the canary area behind it, and no row holds NaN or Inf after the
// prefill and after decoding, on both cards of a tensor-parallel group (each with its share of heads).
TEST(Lauf, ZeilenModusKvPruefungen) {
    const std::string m = modelle().pfad.at("q8");
    const std::vector<std::string> o = {"--modell", m,   "--dienst", "1",  "--ctx",  "64", "--tp", "1",
                                        "--stueck", "2", "--kv-k",   "q4", "--kv-v", "q8"};
    const std::string eingabe = "9 12,250,7\nende\n";
    const auto genau = lauf(o, "1:2,2:2", eingabe);
    ASSERT_EQ(genau.status, 0) << genau.err;
    EXPECT_EQ(genau.err.find("KANARIE"), std::string::npos) << genau.err;
    const auto r = lauf(o, "1:2,2:2", eingabe,
                        {{"KVT_KV_GENAU", "0"}, {"KVT_KV_KANARIE", "1"}, {"KVT_KV_NANPRUEF", "1"}});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.zeilen().size(), 2u) << r.aus;
    ASSERT_EQ(genau.zeilen().size(), 2u) << genau.aus;
    EXPECT_EQ(feld(r.zeilen()[1], "aus"), feld(genau.zeilen()[1], "aus"));
    EXPECT_EQ(feld(r.zeilen()[1], "schritte"), "9");
    for (const char* zeile :
         {"KVNAN nach-prefill karte 0 bis 3: 0 Zeilen NaN/Inf\n",
          "KVNAN nach-prefill karte 1 bis 3: 0 Zeilen NaN/Inf\n",
          "KVNAN nach-decode karte 0 bis 12: 0 Zeilen NaN/Inf\n",
          "KVNAN nach-decode karte 1 bis 12: 0 Zeilen NaN/Inf\n", "KANARIE gesamt 0 Bytes ueberschrieben\n"})
        EXPECT_NE(r.err.find(zeile), std::string::npos) << zeile << r.err;
    // The end of input ends the mode without the canary report.
    const auto ohneEnde =
        lauf(o, "1:2,2:2", "9 12,250,7\n", {{"KVT_KV_GENAU", "0"}, {"KVT_KV_KANARIE", "1"}});
    ASSERT_EQ(ohneEnde.status, 0) << ohneEnde.err;
    EXPECT_EQ(ohneEnde.err.find("KANARIE"), std::string::npos) << ohneEnde.err;
}

} // namespace

namespace {

std::vector<double> zahlenD(const std::string& liste) {
    std::vector<double> v;
    std::string s = liste;
    for (char& c : s)
        if (c == '[' || c == ']' || c == ',')
            c = ' ';
    std::istringstream in(s);
    for (double x; in >> x;)
        v.push_back(x);
    return v;
}

// Log-probabilities: the line mode's "lp" answer, the file measurement over the prefill's rows with
// its raw logits, whose log-softmax in double precision they must equal, and the refused requests.
TEST(Lauf, LogWahrscheinlichkeiten) {
    const std::string m = modelle().pfad.at("q8");
    const std::string basis = (fs::temp_directory_path() / ("kern-lp-" + std::to_string(getpid()))).string();
    const std::vector<int> toks = {12, 250, 7, 99, 5};
    for (const auto& [karten, mehr] : std::vector<std::pair<std::string, std::vector<std::string>>>{
             {"1:2", {}}, {"1:2,2:2", {"--karten", "0,1"}}, {"1:2,2:2,3:2", {"--tp", "1"}}}) {
        SCOPED_TRACE(karten);
        std::vector<std::string> o = {"--modell", m, "--dienst", "1", "--ctx", "64", "--stueck", "8"};
        o.insert(o.end(), mehr.begin(), mehr.end());
        const auto zeilen =
            lauf(o, karten,
                 "lp 2 12,250,7,99,5|1,2;3;\nlp 0 12,250,7,99,5\nlp 2 12\nlp 321 1,2\nlp 1 1,320\nende\n")
                .zeilen();
        ASSERT_EQ(zeilen.size(), 6u);
        const std::vector<double> lp = zahlenD(feld(zeilen[1], "lp"));
        ASSERT_EQ(lp.size(), 4u) << zeilen[1];
        EXPECT_EQ(zahlenD(feld(zeilen[2], "lp")), lp);
        EXPECT_EQ(feld(zeilen[2], "top"), "[]");
        EXPECT_EQ(feld(zeilen[2], "wahl"), "[]");
        // The top groups: k candidates in descending order, none above the given token's probability
        // unless it is among them; the choice groups with an empty last group.
        const std::vector<double> top = zahlenD(feld(zeilen[1], "top"));
        ASSERT_EQ(top.size(), 16u);
        for (size_t v = 0; v < 4; ++v) {
            EXPECT_GE(top[4 * v + 1], top[4 * v + 3]);
            EXPECT_GE(top[4 * v + 1] + 1e-5, lp[v]);
        }
        EXPECT_EQ(zahlenD(feld(zeilen[1], "wahl")).size(), 3u);
        EXPECT_NE(zeilen[1].find("\"wahl\":[["), std::string::npos);
        EXPECT_NE(zeilen[1].find("],[]],\"ms\":"), std::string::npos) << zeilen[1];
        EXPECT_EQ(zeilen[3], "{\"fehler\":\"lp: 1 Token, ctx 64\"}");
        EXPECT_EQ(zeilen[4], "{\"fehler\":\"lp: k oder Token ausserhalb des Wortschatzes 320\"}");
        EXPECT_EQ(zeilen[5], "{\"fehler\":\"lp: k oder Token ausserhalb des Wortschatzes 320\"}");

        // The same tokens measured from the prefill's rows.
        std::ofstream(basis + "-ids0.txt") << "250,1\n7\n99\n5\n";
        std::vector<std::string> e = {
            "--modell", m,        "--ctx",         "64",           "--stueck",   "8", "--gen",
            "1",        "--toks", "12,250,7,99,5", "--logits-aus", basis + "-lg"};
        e.insert(e.end(), mehr.begin(), mehr.end());
        const auto r = lauf(e, karten, "",
                            {{"KVT_LP_IDS", basis + "-ids"},
                             {"KVT_LP_AUS", basis + "-aus"},
                             {"KVT_LOGIT_DUMP", fs::temp_directory_path().string()}});
        ASSERT_EQ(r.status, 0) << r.err;
        std::istringstream aus(lauftest::dateiText(basis + "-aus0.txt"));
        std::vector<std::vector<double>> werte;
        for (std::string z; std::getline(aus, z);)
            werte.push_back(zahlenD(z));
        ASSERT_EQ(werte.size(), 4u);
        // Decode steps and the prefill's tile products round the activations apart: close, not equal.
        for (size_t v = 0; v < 4; ++v)
            EXPECT_NEAR(werte[v][0], lp[v], 1e-2) << "Position " << v;
        const std::string roh = lauftest::dateiText((fs::temp_directory_path() / "lg0.f32").string());
        ASSERT_EQ(roh.size(), 4u * 320 * 4);
        for (size_t v = 0; v < 4; ++v) {
            std::vector<float> lg(320);
            std::memcpy(lg.data(), roh.data() + v * 320 * 4, 320 * 4);
            double m = -1e300, s = 0;
            for (float x : lg)
                m = std::max(m, double(x));
            for (float x : lg)
                s += std::exp(double(x) - m);
            EXPECT_NEAR(werte[v][0], double(lg[size_t(toks[v + 1])]) - m - std::log(s), 1e-4);
            if (v == 0) {
                EXPECT_NEAR(werte[0][1], double(lg[1]) - m - std::log(s), 1e-4);
            }
        }
        // The logits file holds the prefill's last row: its argmax is the token the run chose.
        const std::string letzte = lauftest::dateiText(basis + "-lg-0.f32");
        ASSERT_EQ(letzte.size(), 320u * 4);
        std::vector<float> lg(320);
        std::memcpy(lg.data(), letzte.data(), letzte.size());
        EXPECT_EQ(long(std::max_element(lg.begin(), lg.end()) - lg.begin()),
                  zahlen(feld(r.zeilen()[1], "erzeugt"))[0]);
        fs::remove(basis + "-aus0.txt");
        fs::remove(basis + "-lg-0.f32");
    }
    std::ofstream(basis + "-ids0.txt") << "1\n999\n";
    const auto schlecht = lauf({"--modell", m, "--stueck", "8", "--gen", "1", "--toks", "1,2,3"}, "1:2", "",
                               {{"KVT_LP_IDS", basis + "-ids"}, {"KVT_LP_AUS", basis + "-aus"}});
    EXPECT_EQ(schlecht.status, 2);
    EXPECT_NE(schlecht.err.find("KVT_LP_IDS: Token ausserhalb des Wortschatzes 320"), std::string::npos);
    fs::remove(basis + "-ids0.txt");
    fs::remove(basis + "-aus0.txt");
}

// With KVT_TP_ALLEIN each tensor-parallel card adds only its own partial products: the prefill's last
// logits, joined from the cards' slices, lose the one card's values, which the group keeps otherwise.
TEST(Lauf, TensorparallelAlleinOhneAustausch) {
    const std::string m = modelle().pfad.at("q8");
    const std::string basis =
        (fs::temp_directory_path() / ("tp-allein-" + std::to_string(getpid()))).string();
    auto logits = [&](bool gruppe, bool allein) {
        std::vector<std::string> o = {"--modell", m,   "--ctx",  "64",   "--stueck",     "8",
                                      "--gen",    "1", "--toks", prompt, "--logits-aus", basis};
        if (gruppe)
            o.insert(o.end(), {"--tp", "1", "--karten", "0,1"});
        std::vector<std::pair<std::string, std::string>> umgebung;
        if (allein)
            umgebung.emplace_back("KVT_TP_ALLEIN", "1");
        const auto r = lauf(o, gruppe ? "1:2,2:2" : "1:2", "", umgebung);
        EXPECT_EQ(r.status, 0) << r.err;
        const std::string roh = lauftest::dateiText(basis + "-0.f32");
        fs::remove(basis + "-0.f32");
        std::vector<float> lg(roh.size() / 4);
        std::memcpy(lg.data(), roh.data(), lg.size() * 4);
        return lg;
    };
    const std::vector<float> eine = logits(false, false), gruppe = logits(true, false),
                             allein = logits(true, true);
    ASSERT_EQ(eine.size(), 320u);
    ASSERT_EQ(gruppe.size(), eine.size());
    ASSERT_EQ(allein.size(), eine.size());
    double spanne = 0, abGruppe = 0, abAllein = 0;
    for (size_t i = 0; i < eine.size(); ++i) {
        spanne = std::max(spanne, std::fabs(double(eine[i])));
        abGruppe = std::max(abGruppe, std::fabs(double(gruppe[i]) - eine[i]));
        abAllein = std::max(abAllein, std::fabs(double(allein[i]) - eine[i]));
    }
    EXPECT_LT(abGruppe, 0.02 * spanne) << abGruppe << " von " << spanne;
    EXPECT_GT(abAllein, 0.1 * spanne) << abAllein << " von " << spanne;
}

// The importance matrix: a header with layers, prompts and tokens, then K sums per matrix; a prompt
// given twice doubles every sum.
TEST(Lauf, Wichtigkeitsmatrix) {
    const std::string m = modelle().pfad.at("q8");
    const std::string pfad = (fs::temp_directory_path() / ("kern-imat-" + std::to_string(getpid()))).string();
    auto lesen = [&](const std::string& toks) {
        const auto r =
            lauf({"--modell", m, "--stueck", "4", "--gen", "1", "--toks", toks, "--imatrix", pfad});
        EXPECT_EQ(r.status, 0) << r.err;
        const std::string d = lauftest::dateiText(pfad);
        std::vector<double> v((d.size() - 16) / 8);
        std::memcpy(v.data(), d.data() + 16, v.size() * 8);
        int32_t kopf[2];
        int64_t token;
        std::memcpy(kopf, d.data(), 8);
        std::memcpy(&token, d.data() + 8, 8);
        return std::make_tuple(kopf[0], kopf[1], token, v);
    };
    const auto [l1, p1, t1, v1] = lesen("12,250,7,99,5,6");
    EXPECT_EQ(l1, 4);
    EXPECT_EQ(p1, 1);
    EXPECT_EQ(t1, 6);
    // Per layer: ein (256 columns), aus (attention 6 x 128 or DeltaNet 6 x 128), gu (256), runter (768).
    EXPECT_EQ(v1.size(), size_t(4 * (256 + 768 + 256 + 768)));
    EXPECT_GT(*std::min_element(v1.begin(), v1.begin() + 256), 0.0);
    const auto [l2, p2, t2, v2] = lesen("12,250,7,99,5,6;12,250,7,99,5,6");
    EXPECT_EQ(p2, 2);
    EXPECT_EQ(t2, 12);
    ASSERT_EQ(v2.size(), v1.size());
    for (size_t i = 0; i < v1.size(); ++i)
        ASSERT_NEAR(v2[i], 2 * v1[i], 1e-4 * (1 + v1[i])) << i;
    const auto ohne = lauf({"--modell", m, "--gen", "1", "--toks", "1,2", "--imatrix", pfad});
    EXPECT_EQ(ohne.status, 2);
    EXPECT_NE(ohne.err.find("--imatrix braucht --stueck\n"), std::string::npos);
    fs::remove(pfad);
}

} // namespace

namespace {

// Speculative decoding with a draft model keeps the greedy output on every card layout; a draft equal
// to the main model has every draft accepted, another one only some.
TEST(Lauf, EntwurfBehaeltDieGreedyFolge) {
    const std::string m = modelle().pfad.at("q8");
    auto mit = [&](std::vector<std::string> o) { return einzellauf(m, std::move(o)); };
    const auto ref = lauf(mit({}));
    ASSERT_EQ(ref.status, 0) << ref.err;
    const std::vector<int> erwartet = zahlen(feld(ref.zeilen()[1], "erzeugt"));
    struct Fall {
        std::string karten;
        std::vector<std::string> optionen;
        bool alleAngenommen;
    };
    const std::string anders = modelle().pfad.at("kquant");
    const std::vector<Fall> faelle = {
        {"1:2", {"--entwurf", m}, true},
        {"1:2", {"--entwurf", m, "--entwurf-k", "1"}, true},
        {"1:2", {"--entwurf", m, "--entwurf-k", "9"}, true},
        {"1:2", {"--entwurf", anders}, false},
        {"1:2", {"--entwurf", anders, "--entwurf-k", "2", "--dn", "token"}, false},
        {"1:2,2:2", {"--karten", "0,1", "--entwurf", anders, "--entwurf-karte", "0"}, false},
        {"1:2,2:2,3:2", {"--karten", "0,1,2", "--entwurf", m}, true},
        {"1:2,2:2", {"--karten", "0,1", "--tp", "1", "--entwurf", anders}, false},
        {"1:2,2:2,3:2", {"--tp", "1", "--entwurf", m, "--entwurf-k", "2"}, true},
    };
    for (const Fall& f : faelle) {
        SCOPED_TRACE(f.karten + " " + f.optionen[1] + (f.optionen.size() > 2 ? " " + f.optionen[2] : ""));
        const auto r = lauf(mit(f.optionen), f.karten);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string z = r.zeilen()[1];
        EXPECT_EQ(zahlen(feld(z, "erzeugt")), erwartet);
        EXPECT_EQ(feld(z, "gen"), "16");
        EXPECT_EQ(feld(z, "fehler"), "0");
        const int schritte = std::stoi(feld(z, "entwurfSchritte")),
                  angenommen = std::stoi(feld(z, "entwurfAngenommen"));
        const int k = std::clamp(std::stoi(feld(z, "entwurfK")), 1, 3);
        // Every step adds its accepted drafts and one token of the main model.
        EXPECT_GE(angenommen + schritte, 16);
        if (f.alleAngenommen)
            EXPECT_EQ(angenommen, k * schritte);
        else
            EXPECT_LT(angenommen, k * schritte);
        // The draft sits on the named card, else on the last card of the list.
        const auto wo = std::find(f.optionen.begin(), f.optionen.end(), "--entwurf");
        const auto karte = std::find(f.optionen.begin(), f.optionen.end(), "--entwurf-karte");
        const int letzte = int(std::count(f.karten.begin(), f.karten.end(), ':')) - 1;
        EXPECT_NE(r.err.find("entwurf: " + *(wo + 1) + " auf Karte " +
                             (karte != f.optionen.end() ? *(karte + 1) : std::to_string(letzte))),
                  std::string::npos)
            << r.err;
    }
    // Refused: too few rows for the verification pass, a draft of another shape, no chunk.
    const auto klein = lauf(mit({"--stueck", "3", "--entwurf", m}));
    EXPECT_EQ(klein.status, 2);
    EXPECT_NE(klein.err.find("--stueck 3 kleiner als die 4 Pruefzeilen"), std::string::npos) << klein.err;
    const auto ohne = lauf({"--modell", m, "--toks", "1,2", "--gen", "2", "--entwurf", m});
    EXPECT_EQ(ohne.status, 2);
    EXPECT_NE(ohne.err.find("--entwurf braucht --stueck\n"), std::string::npos);
    const std::string fremd =
        (fs::temp_directory_path() / ("kern-entwurf-" + std::to_string(getpid()) + ".gguf")).string();
    testgguf::Form drei = breiteForm();
    drei.attn = {false, false, true};
    testgguf::testmodell(drei, testgguf::Speicher::Q8_0, 4).schreiben(fremd);
    const auto form = lauf(mit({"--entwurf", fremd}));
    EXPECT_EQ(form.status, 2);
    EXPECT_NE(form.err.find("--entwurf: anderes Modell (Vokabel/Schichten/Breite)\n"), std::string::npos)
        << form.err;
    fs::remove(fremd);
}

} // namespace

namespace {

// Multi-token prediction keeps the greedy output: with a prediction layer that follows the model most
// drafts are accepted, with a random one none is, on one card, a layer split and tensor-parallel groups.
TEST(Lauf, MehrtokenVorhersageBehaeltDieGreedyFolge) {
    for (const char* modell : {"mtp", "q8"}) {
        const std::string m = modelle().pfad.at(modell);
        auto mit = [&](std::vector<std::string> o) { return einzellauf(m, std::move(o)); };
        const auto ref = lauf(mit({}));
        ASSERT_EQ(ref.status, 0) << ref.err;
        const std::vector<int> erwartet = zahlen(feld(ref.zeilen()[1], "erzeugt"));
        const bool folgt = std::string(modell) == "mtp";
        struct Fall {
            std::string karten;
            std::vector<std::string> optionen;
            int k;
            bool aufDerKarte = false; // the card-resident steps, read by the host every 8 steps
            std::vector<std::pair<std::string, std::string>> umgebung = {};
        };
        for (const Fall& f : std::vector<Fall>{
                 {"1:2", {"--mtp", "1"}, 1},
                 {"1:2", {"--mtp", "3"}, 3},
                 {"1:2", {"--mtp", "5", "--dn", "token"}, 3},
                 {"1:2,2:2", {"--karten", "0,1", "--mtp", "2"}, 2},
                 {"1:2,2:2", {"--karten", "0,1", "--tp", "1", "--mtp", "1"}, 1, true},
                 {"1:2,2:2,3:2", {"--tp", "1", "--mtp", "1"}, 1, true, {{"KVT_MTP_OHNE_GRAPH", "1"}}},
                 {"1:2,2:2,3:2", {"--tp", "1", "--mtp", "1"}, 1, true, {{"KVT_MTP_VOKALLE", "1"}}},
                 {"1:2,2:2",
                  {"--karten", "0,1", "--tp", "1", "--mtp", "1"},
                  1,
                  false,
                  {{"KVT_MTP_CPU", "1"}}},
                 {"1:2,2:2,3:2", {"--tp", "1", "--mtp", "3"}, 3}}) {
            SCOPED_TRACE(std::string(modell) + " " + f.karten + " k=" + std::to_string(f.k) +
                         (f.umgebung.empty() ? "" : " " + f.umgebung[0].first));
            const auto r = lauf(mit(f.optionen), f.karten, "", f.umgebung);
            ASSERT_EQ(r.status, 0) << r.err;
            const std::string z = r.zeilen()[1];
            EXPECT_EQ(zahlen(feld(z, "erzeugt")), erwartet);
            EXPECT_EQ(feld(z, "mtpErzeugt"), "16");
            const int schritte = std::stoi(feld(z, "mtpSchritte")),
                      angenommen = std::stoi(feld(z, "mtpAngenommen"));
            // Every step adds its accepted drafts and the model's own token.
            EXPECT_GE(angenommen + schritte, 16);
            if (f.aufDerKarte) {
                EXPECT_EQ(schritte % 8, 0);
            }
            if (folgt) {
                EXPECT_GE(2 * angenommen, f.k * schritte);
                // The cards step 8 times between two looks of the host.
                EXPECT_LE(schritte, f.aufDerKarte ? 16 : 16 / (f.k + 1) + 2);
            } else {
                EXPECT_EQ(angenommen, 0);
                EXPECT_EQ(schritte, 16);
            }
        }
        const auto ohne = lauf({"--modell", m, "--toks", "1,2", "--gen", "2", "--mtp", "1"});
        EXPECT_EQ(ohne.status, 2);
        EXPECT_NE(ohne.err.find("--mtp braucht --stueck\n"), std::string::npos) << ohne.err;
        const auto klein = lauf(mit({"--stueck", "3", "--mtp", "3"}));
        EXPECT_EQ(klein.status, 2);
        EXPECT_NE(klein.err.find("--stueck 3 kleiner als die 4 Pruefzeilen"), std::string::npos);
    }
}

} // namespace

namespace {

void bildDatei(const std::string& pfad, int32_t a, int32_t b, int zeilen, int dim, float basis) {
    std::ofstream f(pfad, std::ios::binary);
    f.write("KVTB", 4);
    f.write(reinterpret_cast<const char*>(&a), 4);
    f.write(reinterpret_cast<const char*>(&b), 4);
    for (int i = 0; i < zeilen * dim; ++i) {
        const float x = basis + float(i);
        f.write(reinterpret_cast<const char*>(&x), 4);
    }
}

// Image input: the pad token runs take the rows of their files, the rotary positions of an image form
// its grid and advance by its longer side, text continues behind it; the refusals with their texts.
TEST(Lauf, BilderEinlesen) {
    const std::string basis =
        (fs::temp_directory_path() / ("kern-bild-" + std::to_string(getpid()))).string();
    const int dim = 2, B = kern_lauf::BILD_TOKEN;
    bildDatei(basis + "-0.bin", 4, 5, 4, dim, 0);    // 2 x 2 rows
    bildDatei(basis + "-1.bin", 2, 6, 3, dim, 100);  // 1 x 3 rows
    bildDatei(basis + "-kurz.bin", 4, 4, 3, dim, 0); // header says 4 rows, 3 follow
    auto* st = kern_lauf::hostPufferNeu<Steuer>();
    float* puffer = nullptr;
    const std::vector<int32_t> toks = {7, B, B, B, B, 8, 9, B, B, B, 10};
    EXPECT_EQ(kern_lauf::bilderEinlesen(st, 32, dim, toks, {basis + "-0.bin", basis + "-1.bin"}, &puffer),
              "");
    ASSERT_NE(puffer, nullptr);
    const std::vector<int> bild = {0, 1, 2, 3, 4, 0, 0, 5, 6, 7, 0, 0};
    const std::vector<int> posT = {0, 1, 1, 1, 1, 3, 4, 5, 5, 5, 8, 9};
    const std::vector<int> posH = {0, 1, 1, 2, 2, 3, 4, 5, 5, 5, 8, 9};
    const std::vector<int> posW = {0, 1, 2, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    for (size_t p = 0; p < bild.size(); ++p) {
        EXPECT_EQ(st->bild[p], bild[p]) << p;
        EXPECT_EQ(st->posT[p], posT[p]) << p;
        EXPECT_EQ(st->posH[p], posH[p]) << p;
        EXPECT_EQ(st->posW[p], posW[p]) << p;
    }
    EXPECT_EQ(puffer[0], 0.0f);
    EXPECT_EQ(puffer[3 * dim + 1], 7.0f);
    EXPECT_EQ(puffer[4 * dim], 100.0f) << "the second image's rows follow the first";
    // A text-only prompt makes every table the identity again.
    EXPECT_EQ(kern_lauf::bilderEinlesen(st, 32, dim, {1, 2, 3}, {}, &puffer), "");
    for (int p = 0; p < 32; ++p) {
        EXPECT_EQ(st->bild[p], 0);
        EXPECT_EQ(st->posH[p], p);
    }
    struct Fall {
        std::vector<int32_t> toks;
        std::vector<std::string> pfade;
        std::string fehler;
    };
    for (const Fall& f : std::vector<Fall>{
             {{1, B, B, B, 2}, {basis + "-0.bin"}, "Bild 0: 3 Pad-Token, erwartet 4"},
             {{1, B, B, B, B, 2, B}, {basis + "-0.bin"}, "mehr Bild-Token als Bilder"},
             {{1, B}, {basis + "-fehlt.bin"}, "Bild-Datei unlesbar: " + basis + "-fehlt.bin"},
             {{B, B, B, B}, {basis + "-kurz.bin"}, "Bild-Datei zu kurz"},
             {{1, B, 2}, {}, "Bild-Token ohne Bild"},
         })
        EXPECT_EQ(kern_lauf::bilderEinlesen(st, 32, dim, f.toks, f.pfade, &puffer), f.fehler);
    kern_lauf::hostPufferFreigeben();
    for (const char* e : {"-0.bin", "-1.bin", "-kurz.bin"})
        fs::remove(basis + e);
}

// Service mode 2: the output of a conversation with the service, per request id.
struct DienstProtokoll {
    std::map<std::string, std::vector<int>> toks;
    std::map<std::string, std::string> fertig; // the finish line
    std::vector<std::string> zeilen;
    int status = -1;
};

// Sends the lines, reads until `fertigZahl` finish lines came (after each toks line `nachToks` may
// answer with more lines), then ends the input.
DienstProtokoll dienstGespraech(const std::vector<std::string>& optionen, const std::string& karten,
                                const std::vector<std::string>& zeilen, size_t fertigZahl,
                                const std::vector<std::pair<std::string, std::string>>& umgebung = {},
                                std::function<std::vector<std::string>(const std::string&)> nachToks = {}) {
    lauftest::Gespraech g(programm, optionen, karten, umgebung);
    for (const std::string& z : zeilen)
        g.senden(z);
    DienstProtokoll p;
    while (p.fertig.size() < fertigZahl) {
        const std::string z = g.zeile();
        if (z.empty())
            break;
        p.zeilen.push_back(z);
        const std::string id = feld(z, "id");
        if (z.find("\"toks\":") != std::string::npos) {
            for (int t : zahlen(feld(z, "toks")))
                p.toks[id].push_back(t);
            if (nachToks)
                for (const std::string& a : nachToks(id))
                    g.senden(a);
        }
        if (z.find("\"fertig\":") != std::string::npos)
            p.fertig[id] = z;
    }
    p.status = g.schliessen();
    return p;
}

struct DienstAnfrage {
    std::string id;
    std::string toks;
    int max;
};

// The reference of a request: the single run on one card, token by token.
std::vector<int> einzelToken(const DienstAnfrage& a, int ctx = 64) {
    const auto r = lauf({"--modell", modelle().pfad.at("q8"), "--ctx", std::to_string(ctx), "--gen",
                         std::to_string(a.max), "--stueck", "0", "--toks", a.toks});
    std::vector<int> t = zahlen(feld(r.zeilen().at(1), "erzeugt"));
    t.resize(size_t(a.max));
    return t;
}

TEST(Lauf, BatchDienstWieEinzellaeufe) {
    const std::string m = modelle().pfad.at("q8");
    const std::vector<DienstAnfrage> anfragen = {
        {"a", prompt, 10}, {"b", "3,4,5,6,7,8,9,10,11", 6}, {"c", "1,2", 12}};
    std::map<std::string, std::vector<int>> erwartet;
    for (const auto& a : anfragen)
        erwartet[a.id] = einzelToken(a);
    struct Fall {
        const char* name;
        std::string karten;
        std::vector<std::string> optionen;
        std::vector<std::pair<std::string, std::string>> umgebung;
        const char* wiederholung; // a line part the run must show, or null
    };
    const std::vector<Fall> faelle = {
        {"zwei Karten, drei Plaetze",
         "1:2,2:2",
         {"--karten", "0,1", "--batch", "3", "--stueck", "4"},
         {},
         nullptr},
        {"drei Karten, zwei Plaetze fuer drei Anfragen",
         "1:2,2:2,3:2",
         {"--batch", "2", "--stueck", "3", "--dn", "token"},
         {},
         nullptr},
        // The third request takes the first slot again, behind the second in the rows.
        {"zwei Plaetze fuer drei Anfragen, Zeile fuer Zeile",
         "1:2,2:2",
         {"--karten", "0,1", "--batch", "2", "--stueck", "4"},
         {{"KVT_BATCH_EINZELN", "1"}},
         nullptr},
        {"Graphen erst bei Bedarf",
         "1:2,2:2",
         {"--karten", "0,1", "--batch", "3", "--stueck", "16"},
         {{"KVT_GRAPH_VORAB", "0"}},
         nullptr},
        {"Fehlerprobe einer Anfrage",
         "1:2,2:2",
         {"--karten", "0,1", "--batch", "3", "--stueck", "4"},
         {{"KVT_FEHLER_PROBE", "0"}},
         "\"wiederholung\":1,\"fehlerCode\":9,\"verworfenAb\":0"},
        {"globale Fehlerprobe",
         "1:2,2:2",
         {"--karten", "0,1", "--batch", "3", "--stueck", "4"},
         {{"KVT_FEHLER_PROBE", "1"}, {"KVT_FEHLER_PROBE_GLOBAL", "1"}},
         "\"wiederholung\":1,\"fehlerCode\":9"},
        {"Entwuerfe, drei Plaetze",
         "1:2,2:2",
         {"--karten", "0,1", "--batch", "3", "--stueck", "4", "--mtp", "1"},
         {},
         nullptr},
        {"Entwuerfe, ein Platz mit Kandidatenbaum",
         "1:2,2:2,3:2",
         {"--batch", "1", "--stueck", "4", "--mtp", "1"},
         {},
         nullptr},
        {"Entwuerfe, Tabellen einzeln hochgeladen",
         "1:2,2:2",
         {"--karten", "0,1", "--batch", "3", "--stueck", "4", "--mtp", "1"},
         {{"KVT_BELEGEN_ALT", "1"}},
         nullptr},
        {"Fehlerprobe mit Entwuerfen",
         "1:2,2:2",
         {"--karten", "0,1", "--batch", "2", "--stueck", "4", "--mtp", "1"},
         {{"KVT_FEHLER_PROBE", "0"}},
         "\"wiederholung\":1,\"fehlerCode\":9,\"verworfenAb\":0"},
    };
    for (const Fall& f : faelle) {
        SCOPED_TRACE(f.name);
        std::vector<std::string> o = {"--modell", m,       "--dienst", "2",     "--tp",
                                      "1",        "--ctx", "64",       "--eos", "9999"};
        o.insert(o.end(), f.optionen.begin(), f.optionen.end());
        std::vector<std::string> zeilen;
        for (const auto& a : anfragen)
            zeilen.push_back("neu " + a.id + " " + std::to_string(a.max) + " " + a.toks);
        const DienstProtokoll p = dienstGespraech(o, f.karten, zeilen, anfragen.size(), f.umgebung);
        EXPECT_EQ(p.status, 0);
        ASSERT_GE(p.zeilen.size(), 2u);
        EXPECT_EQ(p.zeilen[1].rfind("{\"dienst\":2,\"batch\":", 0), 0u) << p.zeilen[1];
        for (const auto& a : anfragen) {
            const std::string id = "\"" + a.id + "\"";
            EXPECT_EQ(p.toks.count(id) ? p.toks.at(id) : std::vector<int>{}, erwartet[a.id]) << a.id;
            ASSERT_TRUE(p.fertig.count(id)) << a.id;
            const std::string& z = p.fertig.at(id);
            EXPECT_NE(z.find("\"fertig\":\"max\",\"art\":\"tp\""), std::string::npos) << z;
            EXPECT_EQ(feld(z, "erzeugt"), std::to_string(a.max)) << z;
            EXPECT_EQ(feld(z, "abweich"), "0") << z;
        }
        bool gesehen = false;
        for (const std::string& z : p.zeilen)
            gesehen = gesehen || (f.wiederholung && z.find(f.wiederholung) != std::string::npos);
        EXPECT_EQ(gesehen, f.wiederholung != nullptr);
    }
}

// The end token is sent and ends its request; an abort ends a running request with "ab"; bad lines
// are answered and the service goes on.
TEST(Lauf, BatchDienstEndeAbbruchUndZeilen) {
    const std::string m = modelle().pfad.at("q8");
    const std::vector<int> ref = einzelToken({"e", prompt, 20}, 128);
    const int eos = ref[3];
    ASSERT_EQ(std::find(ref.begin(), ref.begin() + 3, eos), ref.begin() + 3) << "Endtoken schon frueher";
    // The long request must not meet the end token before it is aborted.
    const std::vector<int> refLang = einzelToken({"lang", "3,4,5,6,7,8,9,10,11", 40}, 128);
    ASSERT_EQ(std::find(refLang.begin(), refLang.end(), eos), refLang.end());
    std::string zuLang = "1";
    for (int i = 1; i < 105; ++i)
        zuLang += "," + std::to_string(i % 200);
    const std::vector<std::string> zeilen = {
        "neu x 5",        "neu z 3 " + zuLang,  "hallo welt",
        "modus tg",       "modus schnell",      "pipweg",
        "neu eins 0 1,2", "neu e 20 " + prompt, "neu lang 80 3,4,5,6,7,8,9,10,11",
    };
    bool abgebrochen = false;
    const DienstProtokoll p =
        dienstGespraech({"--modell", m, "--dienst", "2", "--tp", "1", "--karten", "0,1", "--ctx", "128",
                         "--batch", "3", "--stueck", "4", "--eos", std::to_string(eos)},
                        "1:2,2:2", zeilen, 3, {}, [&](const std::string& id) {
                            if (id != "\"lang\"" || abgebrochen)
                                return std::vector<std::string>{};
                            abgebrochen = true;
                            return std::vector<std::string>{"ab lang"};
                        });
    EXPECT_EQ(p.status, 0);
    auto hat = [&](const std::string& teil) {
        return std::any_of(p.zeilen.begin(), p.zeilen.end(),
                           [&](const std::string& z) { return z.find(teil) != std::string::npos; });
    };
    EXPECT_TRUE(hat("{\"id\":\"x\",\"fehler\":\"Zeile: neu <id> <max> <tok,...>\"}"));
    EXPECT_TRUE(hat("{\"id\":\"z\",\"fehler\":\"Prompt 105 Token, ctx 128\"}"));
    EXPECT_TRUE(hat("{\"fehler\":\"unbekannt: hallo welt\"}"));
    EXPECT_TRUE(hat("{\"planModus\":\"tg\"}"));
    EXPECT_TRUE(hat("{\"fehler\":\"modus: auto|tg|pp|ausgewogen\"}"));
    EXPECT_TRUE(hat("{\"pipweg\":0,\"grund\":\"kein zweiter Satz\"}"));
    // A maximum of 0 becomes 1.
    ASSERT_TRUE(p.fertig.count("\"eins\""));
    EXPECT_EQ(feld(p.fertig.at("\"eins\""), "erzeugt"), "1");
    EXPECT_EQ(p.toks.at("\"eins\"").size(), 1u);
    // The end token is the last token sent.
    ASSERT_TRUE(p.fertig.count("\"e\""));
    EXPECT_NE(p.fertig.at("\"e\"").find("\"fertig\":\"eos\""), std::string::npos);
    EXPECT_EQ(p.toks.at("\"e\""), std::vector<int>(ref.begin(), ref.begin() + 4));
    // The abort ends the long request before its maximum.
    ASSERT_TRUE(p.fertig.count("\"lang\""));
    const std::string& l = p.fertig.at("\"lang\"");
    EXPECT_NE(l.find("\"fertig\":\"ab\""), std::string::npos) << l;
    EXPECT_LT(std::atoi(feld(l, "erzeugt").c_str()), 80);
}

// While the power brake is on, KVT_BREMSE_STUECK replaces a larger chunk of the service's prefill by
// a multiple of 64; the tokens stay those of the single run, also with drafts.
TEST(Lauf, BatchDienstBremsStueck) {
    const std::string m = modelle().pfad.at("q8");
    std::string lang;
    for (int i = 0; i < 100; ++i)
        lang += (i ? "," : "") + std::to_string((i * 53 + 7) % 300);
    const std::vector<int> erwartet = einzelToken({"l", lang, 8}, 256);
    const std::string erst64 = "{\"id\":\"l\",\"pp\":64,\"von\":100}",
                      ganz = "{\"id\":\"l\",\"pp\":100,\"von\":100}";
    struct Fall {
        const char* name;
        const char* wert;
        const char* watt;   // ZELTA_KARTEN_WATT: with the cards' power the brake's sampler runs
        const char* bremse; // KVT_BREMSE, or not set
        const char* mtp;
        std::vector<std::string> pp;
    };
    const std::vector<Fall> faelle = {
        {"Bremse an, 64", "64", "1:300,2:300", "", "0", {erst64, ganz}},
        {"Bremse an, 100 wird 64, Entwuerfe", "100", "1:300,2:300", "", "1", {erst64, ganz}},
        {"Bremse aus", "64", "1:300,2:300", "0", "0", {ganz}},
        {"ohne Leistungswerte", "64", "", "", "0", {ganz}},
        {"Wert unter 64", "30", "1:300,2:300", "", "0", {ganz}},
    };
    for (const Fall& f : faelle) {
        SCOPED_TRACE(f.name);
        // The service's child takes every listed variable as it stands, also an empty one.
        std::vector<std::pair<std::string, std::string>> umgebung = {{"KVT_BREMSE_STUECK", f.wert},
                                                                     {"ZELTA_KARTEN_WATT", f.watt}};
        if (*f.bremse)
            umgebung.emplace_back("KVT_BREMSE", f.bremse);
        const DienstProtokoll p =
            dienstGespraech({"--modell", m, "--dienst", "2", "--tp", "1", "--karten", "0,1", "--ctx", "256",
                             "--batch", "2", "--stueck", "128", "--eos", "9999", "--mtp", f.mtp},
                            "1:2,2:2", {"neu l 8 " + lang}, 1, umgebung);
        EXPECT_EQ(p.status, 0);
        std::vector<std::string> pp;
        for (const std::string& z : p.zeilen)
            if (z.find("\"pp\":") != std::string::npos)
                pp.push_back(z);
        EXPECT_EQ(pp, f.pp);
        EXPECT_EQ(p.toks.count("\"l\"") ? p.toks.at("\"l\"") : std::vector<int>{}, erwartet);
    }
}

// The single run of a request on one card of the given model, in blocks of 4, or with gruppe on two
// tensor-parallel cards, whose sums round apart from one card's.
std::vector<int> einzelKarte(const std::string& modell, const DienstAnfrage& a, int ctx,
                             bool gruppe = false) {
    std::vector<std::string> o = {"--modell", modelle().pfad.at(modell),
                                  "--ctx",    std::to_string(ctx),
                                  "--gen",    std::to_string(a.max),
                                  "--stueck", "4",
                                  "--toks",   a.toks};
    if (gruppe)
        o.insert(o.end(), {"--tp", "1", "--karten", "0,1"});
    const auto r = lauf(o, gruppe ? "1:2,2:2" : "1:2");
    std::vector<int> t = zahlen(feld(r.zeilen().at(1), "erzeugt"));
    t.resize(size_t(a.max));
    return t;
}

// Service mode 2 beside the pipeline set of a K-quant load: each request keeps its single run's tokens,
// whether it stays on the group (prefilled over the set and redistributed), goes to the set by load,
// follows at once, or moves along with the group's requests when a later request reaches the load.
TEST(Lauf, BatchDienstMitPipelineSatz) {
    const std::vector<DienstAnfrage> anfragen = {
        {"a", prompt, 60}, {"b", "3,4,5,6,7,8,9,10,11", 40}, {"c", "1,2", 12}};
    std::map<std::string, std::vector<int>> erwartet, erwartetGruppe;
    for (const auto& a : anfragen) {
        erwartet[a.id] = einzelKarte("kquant", a, 128);
        erwartetGruppe[a.id] = einzelKarte("kquant", a, 128, true);
    }
    struct Fall {
        const char* name;
        std::vector<std::pair<std::string, std::string>> umgebung;
        std::vector<std::string> optionen;
        bool cNachB;               // c is sent after b's first tokens
        std::string angenommen[3]; // the set each request enters
        std::string fertig[3];     // the set each request ends on
        std::vector<std::string> umzug;
    };
    const std::vector<Fall> faelle = {
        {"unter der Last: alles auf der Gruppe", {}, {}, false, {"tp", "tp", "tp"}, {"tp", "tp", "tp"}, {}},
        {"Last ab 1: alles auf dem Satz",
         {{"KVT_PIPAB", "1"}},
         {},
         false,
         {"pip", "pip", "pip"},
         {"pip", "pip", "pip"},
         {}},
        {"sofortiger Umzug, die folgenden gleich auf den Satz",
         {{"KVT_UMZUG_SOFORT", "1"}},
         {},
         false,
         {"tp", "pip", "pip"},
         {"pip", "pip", "pip"},
         {"a"}},
        {"Last ab 3: die laufenden ziehen mit um",
         {{"KVT_PIPAB", "3"}},
         {},
         true,
         {"tp", "tp", "pip"},
         {"pip", "pip", "pip"},
         {"a", "b"}},
        {"Entwuerfe auf der Gruppe, Last ab 3",
         {{"KVT_PIPAB", "3"}},
         {"--mtp", "1"},
         true,
         {"tp", "tp", "pip"},
         {"pip", "pip", "pip"},
         {"a", "b"}},
    };
    for (const Fall& f : faelle) {
        SCOPED_TRACE(f.name);
        std::vector<std::string> zeilen;
        for (const auto& a : anfragen)
            if (!(f.cNachB && a.id == "c"))
                zeilen.push_back("neu " + a.id + " " + std::to_string(a.max) + " " + a.toks);
        bool gesendet = false;
        std::vector<std::string> o = {"--modell", modelle().pfad.at("kquant"),
                                      "--dienst", "2",
                                      "--tp",     "1",
                                      "--karten", "0,1",
                                      "--ctx",    "128",
                                      "--batch",  "3",
                                      "--stueck", "4",
                                      "--eos",    "9999"};
        o.insert(o.end(), f.optionen.begin(), f.optionen.end());
        const DienstProtokoll p =
            dienstGespraech(o, "1:2,2:2", zeilen, anfragen.size(), f.umgebung, [&](const std::string& id) {
                if (!f.cNachB || id != "\"b\"" || gesendet)
                    return std::vector<std::string>{};
                gesendet = true;
                return std::vector<std::string>{"neu c 12 1,2"};
            });
        EXPECT_EQ(p.status, 0);
        ASSERT_GE(p.zeilen.size(), 2u);
        EXPECT_EQ(feld(p.zeilen[1], "pipeline"), "1") << p.zeilen[1];
        std::map<std::string, std::string> angenommen;
        std::vector<std::string> umzug;
        for (const std::string& z : p.zeilen) {
            const std::string id = feld(z, "id");
            if (z.find("\"angenommen\":1") != std::string::npos)
                angenommen[id] = feld(z, "art");
            if (z.find("\"umzug\":\"pip\"") != std::string::npos) {
                umzug.push_back(id.substr(1, id.size() - 2));
                const auto& a = anfragen[size_t(umzug.back()[0] - 'a')];
                // The move carries the cache up to the current position, which lies behind the prompt.
                EXPECT_GE(std::atoi(feld(z, "pos").c_str()), int(zahlen(a.toks).size())) << z;
            }
        }
        EXPECT_EQ(umzug, f.umzug);
        for (size_t i = 0; i < anfragen.size(); ++i) {
            const auto& a = anfragen[i];
            const std::string id = "\"" + a.id + "\"";
            EXPECT_EQ(p.toks.count(id) ? p.toks.at(id) : std::vector<int>{},
                      (f.fertig[i] == "tp" ? erwartetGruppe : erwartet)[a.id])
                << a.id;
            EXPECT_EQ(angenommen[id], "\"" + f.angenommen[i] + "\"") << a.id;
            ASSERT_TRUE(p.fertig.count(id)) << a.id;
            const std::string& z = p.fertig.at(id);
            EXPECT_NE(z.find("\"fertig\":\"max\",\"art\":\"" + f.fertig[i] + "\""), std::string::npos) << z;
            EXPECT_EQ(feld(z, "abweich"), "0") << z;
        }
    }
}

// "pipweg" waits while a request decodes on the pipeline set, then frees the set's weights; later
// requests prefill and decode on the group even where the load would send them to the set, and a
// second "pipweg" finds the set freed.
TEST(Lauf, BatchDienstPipweg) {
    const DienstAnfrage a{"a", prompt, 30}, b{"b", "3,4,5,6,7,8,9,10,11", 10};
    lauftest::Gespraech g(programm,
                          {"--modell", modelle().pfad.at("kquant"), "--dienst", "2", "--tp", "1", "--karten",
                           "0,1", "--ctx", "128", "--batch", "2", "--stueck", "4", "--eos", "9999"},
                          "1:2,2:2", {{"KVT_PIPAB", "1"}});
    g.senden("neu a 30 " + a.toks);
    std::vector<std::string> zeilen;
    std::map<std::string, std::vector<int>> toks;
    // Reads until a line holding `teil`; on the way the first toks line of a asks for pipweg.
    bool gefragt = false;
    auto bis = [&](const std::string& teil) {
        while (true) {
            const std::string z = g.zeile();
            if (z.empty())
                return std::string();
            zeilen.push_back(z);
            if (z.find("\"toks\":") != std::string::npos) {
                for (int t : zahlen(feld(z, "toks")))
                    toks[feld(z, "id")].push_back(t);
                if (!gefragt) {
                    gefragt = true;
                    g.senden("pipweg");
                }
            }
            if (z.find(teil) != std::string::npos)
                return z;
        }
    };
    const std::string fertigA = bis("\"fertig\":");
    ASSERT_FALSE(fertigA.empty());
    EXPECT_NE(fertigA.find("\"id\":\"a\",\"fertig\":\"max\",\"art\":\"pip\""), std::string::npos) << fertigA;
    for (const std::string& z : zeilen)
        EXPECT_EQ(z.find("\"pipweg\""), std::string::npos) << "pipweg vor dem Ende von a: " << z;
    const std::string weg = bis("\"pipweg\":");
    ASSERT_EQ(weg.rfind("{\"pipweg\":1,\"freiGB\":{\"0\":", 0), 0u) << weg;
    g.senden("neu b 10 " + b.toks);
    g.senden("pipweg");
    const std::string fertigB = bis("\"id\":\"b\",\"fertig\":");
    ASSERT_FALSE(fertigB.empty());
    EXPECT_NE(fertigB.find("\"fertig\":\"max\",\"art\":\"tp\""), std::string::npos) << fertigB;
    EXPECT_TRUE(std::find(zeilen.begin(), zeilen.end(), "{\"pipweg\":0,\"grund\":\"schon frei\"}") !=
                zeilen.end());
    EXPECT_EQ(toks["\"a\""], einzelKarte("kquant", a, 128));
    EXPECT_EQ(toks["\"b\""], einzelKarte("kquant", b, 128, true));
    EXPECT_EQ(g.schliessen(), 0);
}

// The single run of a request on `karten` emulated cards (tensor-parallel when more than one) of the
// given model, in blocks of 4.
std::vector<int> einzelAuf(const std::string& modell, const DienstAnfrage& a, int ctx, int karten) {
    std::vector<std::string> o = {"--modell", modelle().pfad.at(modell),
                                  "--ctx",    std::to_string(ctx),
                                  "--gen",    std::to_string(a.max),
                                  "--stueck", "4",
                                  "--toks",   a.toks};
    std::string k = "1:2";
    if (karten > 1) {
        o.insert(o.end(), {"--tp", "1", "--karten", karten == 2 ? "0,1" : "0,1,2"});
        k = karten == 2 ? "1:2,2:2" : "1:2,2:2,3:2";
    }
    const auto r = lauf(o, k);
    std::vector<int> t = zahlen(feld(r.zeilen().at(1), "erzeugt"));
    t.resize(size_t(a.max));
    return t;
}

// Service mode 2 with prefill beside decoding: the jobs prefill over the pipeline set's prefill
// sections, in ticks between decode passes or on their own thread, and the requests for the group are
// copied over into their slots; each request keeps its single run's tokens, also when it arrives while
// the others decode, and the planner writes its decisions.
TEST(Lauf, BatchDienstPrefillNebenher) {
    std::string lang;
    for (int i = 0; i < 150; ++i)
        lang += (i ? "," : "") + std::to_string((i * 37 + 11) % 300);
    const std::vector<DienstAnfrage> anfragen = {
        {"a", prompt, 40}, {"b", "3,4,5,6,7,8,9,10,11", 30}, {"c", lang, 12}};
    const int ctx = 200;
    std::map<std::pair<std::string, int>, std::map<std::string, std::vector<int>>> referenz;
    auto erwartet = [&](const std::string& modell, int karten, const DienstAnfrage& a) {
        auto& r = referenz[{modell, karten}];
        if (!r.count(a.id))
            r[a.id] = einzelAuf(modell, a, ctx, karten);
        return r[a.id];
    };
    const std::string zeitLog =
        (fs::temp_directory_path() / ("kern-zeit-" + std::to_string(getpid()))).string();
    struct Fall {
        const char* name;
        std::string modell;
        int karten;
        std::vector<std::string> optionen;
        std::vector<std::pair<std::string, std::string>> umgebung;
        bool cNachB;      // c is sent after b's first tokens
        const char* art;  // the set every request enters and ends on
        const char* plan; // the key of the plan lines' grant, or null without prefill beside decoding
        const char* zeit; // a line part of the time log, or null
    };
    const std::vector<Fall> faelle = {
        {"Takte, alle zugleich", "kquant", 2, {}, {}, false, "tp", "takte", "\"tpPlatzKopie\":"},
        {"Takte, c waehrend a und b dekodieren", "kquant", 2, {}, {}, true, "tp", "takte", nullptr},
        {"Takte mit Entwuerfen, Bloecke zu 16",
         "kquant",
         2,
         {"--mtp", "1", "--stueck", "16"},
         {},
         true,
         "tp",
         "takte",
         "\"mtpVor\":"},
        {"Kopie neben dem Dekodieren",
         "kquant",
         2,
         {},
         {{"KVT_TPKOPIE_NEBEN", "1"}},
         true,
         "tp",
         "takte",
         "\"kopieStart\":"},
        {"Takte auf drei Karten", "kquant-breit", 3, {}, {}, true, "tp", "takte", nullptr},
        {"Last ab 1: alles auf dem Satz",
         "kquant",
         2,
         {},
         {{"KVT_PIPAB", "1"}},
         true,
         "pip",
         "takte",
         nullptr},
        {"eigener Faden", "kquant", 2, {}, {{"KVT_PF_WEG", "neben"}}, true, "tp", "stueckTok", nullptr},
        {"eigener Faden, seriell, mit Entwuerfen",
         "kquant",
         2,
         {"--mtp", "1"},
         {{"KVT_PF_WEG", "neben"}, {"KVT_PF_SERIELL", "1"}},
         true,
         "tp",
         "stueckTok",
         nullptr},
        {"eigener Faden, alles auf dem Satz",
         "kquant",
         2,
         {},
         {{"KVT_PF_WEG", "neben"}, {"KVT_PIPAB", "1"}},
         true,
         "pip",
         "stueckTok",
         nullptr},
        {"ohne Prefill nebenher", "kquant", 2, {}, {{"KVT_PREFILL_SYNC", "1"}}, true, "tp", nullptr, nullptr},
    };
    for (const Fall& f : faelle) {
        SCOPED_TRACE(f.name);
        fs::remove(zeitLog);
        std::vector<std::string> zeilen;
        for (const auto& a : anfragen)
            if (!(f.cNachB && a.id == "c"))
                zeilen.push_back("neu " + a.id + " " + std::to_string(a.max) + " " + a.toks);
        std::vector<std::string> o = {"--modell", modelle().pfad.at(f.modell),
                                      "--dienst", "2",
                                      "--tp",     "1",
                                      "--karten", f.karten == 2 ? "0,1" : "0,1,2",
                                      "--ctx",    std::to_string(ctx),
                                      "--batch",  "3",
                                      "--stueck", "4",
                                      "--eos",    "9999"};
        o.insert(o.end(), f.optionen.begin(), f.optionen.end());
        auto umgebung = f.umgebung;
        umgebung.emplace_back("KVT_ZEIT_LOG", zeitLog);
        size_t cGesendet = 0;
        const DienstProtokoll p = dienstGespraech(o, f.karten == 2 ? "1:2,2:2" : "1:2,2:2,3:2", zeilen,
                                                  anfragen.size(), umgebung, [&](const std::string& id) {
                                                      if (!f.cNachB || id != "\"b\"" || cGesendet)
                                                          return std::vector<std::string>{};
                                                      cGesendet = 1;
                                                      return std::vector<std::string>{"neu c 12 " + lang};
                                                  });
        EXPECT_EQ(p.status, 0);
        ASSERT_GE(p.zeilen.size(), 2u);
        EXPECT_EQ(feld(p.zeilen[1], "nebenher"), f.plan ? "3" : "0") << p.zeilen[1];
        size_t planZeilen = 0, cAngenommen = 0, bErsteToks = 0;
        std::string vorigerPlan;
        for (size_t i = 0; i < p.zeilen.size(); ++i) {
            const std::string& z = p.zeilen[i];
            if (z.rfind("{\"plan\":{", 0) == 0) {
                ++planZeilen;
                ASSERT_TRUE(f.plan) << z;
                EXPECT_EQ(feld(z, "modus"), "\"auto\"") << z;
                EXPECT_NE(feld(z, f.plan), "") << z;
                // A line only where the decision changed.
                const std::string schluessel = feld(z, "laufend") + "/" + feld(z, f.plan);
                EXPECT_NE(schluessel, vorigerPlan) << z;
                vorigerPlan = schluessel;
            }
            if (z.find("\"angenommen\":1") != std::string::npos) {
                EXPECT_EQ(feld(z, "art"), std::string("\"") + f.art + "\"") << z;
                if (feld(z, "id") == "\"c\"")
                    cAngenommen = i;
            }
            if (!bErsteToks && z.find("{\"id\":\"b\",\"toks\":") == 0)
                bErsteToks = i;
        }
        EXPECT_EQ(planZeilen > 0, f.plan != nullptr);
        // Serial jobs hold decoding back until they are done.
        const bool seriell = std::any_of(f.umgebung.begin(), f.umgebung.end(),
                                         [](const auto& u) { return u.first == "KVT_PF_SERIELL"; });
        if (f.cNachB && !seriell) {
            // c came after b's first tokens; a and b went on decoding while c was prefilled.
            ASSERT_GT(cAngenommen, bErsteToks);
            bool dazwischen = false;
            for (size_t i = bErsteToks + 1; i < cAngenommen; ++i)
                dazwischen = dazwischen || p.zeilen[i].find("\"toks\":") != std::string::npos;
            EXPECT_TRUE(dazwischen);
        }
        // A decode pass of the time log that ran while a prefill job was busy.
        const std::string log = lauftest::dateiText(zeitLog);
        bool nebeneinander = false;
        for (size_t a = log.find("\"runde\":"); a != std::string::npos; a = log.find("\"runde\":", a + 1)) {
            const std::string z = log.substr(a, log.find('\n', a) - a);
            nebeneinander =
                nebeneinander || (feld(z, "pf") != "0" && (feld(z, "tp") != "0" || feld(z, "pip") != "0"));
        }
        if (f.plan && f.cNachB) {
            EXPECT_EQ(nebeneinander, !seriell) << log;
        }
        if (f.zeit) {
            EXPECT_NE(log.find(f.zeit), std::string::npos) << log;
        }
        for (const auto& a : anfragen) {
            const std::string id = "\"" + a.id + "\"";
            EXPECT_EQ(p.toks.count(id) ? p.toks.at(id) : std::vector<int>{},
                      erwartet(f.modell, std::string(f.art) == "tp" ? f.karten : 1, a))
                << a.id;
            ASSERT_TRUE(p.fertig.count(id)) << a.id;
            const std::string& z = p.fertig.at(id);
            EXPECT_NE(z.find("\"fertig\":\"max\",\"art\":\"" + std::string(f.art) + "\""), std::string::npos)
                << z;
            EXPECT_EQ(feld(z, "abweich"), "0") << z;
        }
    }
    fs::remove(zeitLog);
}

// The planner's modes while requests decode: "tg" grants a newly arrived prefill nothing until the
// decoding requests are done, "pp" grants all of it at once, "ausgewogen" one tick a pass; and a job
// cancelled during its prefill beside decoding ends with "ab" while the others keep their tokens.
TEST(Lauf, BatchDienstPlanModusUndAbbruch) {
    std::string lang;
    for (int i = 0; i < 150; ++i)
        lang += (i ? "," : "") + std::to_string((i * 37 + 11) % 300);
    // a and b decode long enough that c, sent when b's first line arrives, still finds them running
    // on a loaded machine.
    const DienstAnfrage a{"a", prompt, 150}, b{"b", "3,4,5,6,7,8,9,10,11", 140}, c{"c", lang, 12};
    const int ctx = 200;
    const std::map<std::string, std::vector<int>> erwartet = {{"a", einzelAuf("kquant", a, ctx, 2)},
                                                              {"b", einzelAuf("kquant", b, ctx, 2)},
                                                              {"c", einzelAuf("kquant", c, ctx, 2)}};
    struct Fall {
        const char* name;
        const char* modus;
        std::vector<std::pair<std::string, std::string>> umgebung;
        const char* schluessel; // the grant's key in the plan lines
        int gewaehrt;           // the grant once c waits beside a decoding request; -2: at least 2
        bool abbrechen;         // c is cancelled during its prefill
    };
    const std::vector<Fall> faelle = {
        {"tg in Takten", "tg", {}, "takte", 0, false},
        {"pp in Takten", "pp", {}, "takte", -2, false},
        {"ausgewogen in Takten", "ausgewogen", {}, "takte", 1, false},
        {"tg im eigenen Faden", "tg", {{"KVT_PF_WEG", "neben"}}, "stueckTok", 0, false},
        {"Abbruch in Takten", "auto", {}, "takte", -1, true},
        {"Abbruch im eigenen Faden", "auto", {{"KVT_PF_WEG", "neben"}}, "stueckTok", -1, true},
    };
    for (const Fall& f : faelle) {
        SCOPED_TRACE(f.name);
        const std::vector<std::string> o = {
            "--modell", modelle().pfad.at("kquant"), "--dienst", "2", "--tp",     "1", "--karten", "0,1",
            "--ctx",    std::to_string(ctx),         "--batch",  "3", "--stueck", "4", "--eos",    "9999"};
        bool gesendet = false;
        const DienstProtokoll p =
            dienstGespraech(o, "1:2,2:2",
                            {std::string("modus ") + f.modus, "neu a " + std::to_string(a.max) + " " + a.toks,
                             "neu b " + std::to_string(b.max) + " " + b.toks},
                            3, f.umgebung, [&](const std::string& id) {
                                if (id != "\"b\"" || gesendet)
                                    return std::vector<std::string>{};
                                gesendet = true;
                                if (f.abbrechen)
                                    return std::vector<std::string>{"neu c 12 " + lang, "ab c"};
                                return std::vector<std::string>{"neu c 12 " + lang};
                            });
        EXPECT_EQ(p.status, 0);
        EXPECT_NE(
            std::find(p.zeilen.begin(), p.zeilen.end(), std::string("{\"planModus\":\"") + f.modus + "\"}"),
            p.zeilen.end());
        size_t cSicht = 0, cAngenommen = 0, fertigAB = 0;
        bool gewaehrt = false;
        for (size_t i = 0; i < p.zeilen.size(); ++i) {
            const std::string& z = p.zeilen[i];
            if (z.rfind("{\"plan\":{", 0) == 0) {
                EXPECT_EQ(feld(z, "modus"), std::string("\"") + f.modus + "\"") << z;
                // c's prompt counts as waiting work while a or b decode.
                if (!cSicht && std::atoi(feld(z, "wartendTok").c_str()) > 100 && feld(z, "laufend") != "0") {
                    cSicht = i;
                    const int g = std::atoi(feld(z, f.schluessel).c_str());
                    gewaehrt = f.gewaehrt == -2 ? g >= 2 : g == f.gewaehrt;
                    if (f.gewaehrt != -1) {
                        EXPECT_TRUE(gewaehrt) << z;
                    }
                }
            }
            if (z.find("{\"id\":\"c\",\"angenommen\":1") == 0)
                cAngenommen = i;
            if (z.find("\"fertig\":") != std::string::npos && feld(z, "id") != "\"c\"")
                fertigAB = i;
        }
        if (!f.abbrechen) {
            EXPECT_GT(cSicht, 0u);
            // Under "tg" the prefill of c waits until a and b are done.
            if (std::string(f.modus) == "tg") {
                EXPECT_GT(cAngenommen, fertigAB);
            }
        }
        for (const DienstAnfrage& r : {a, b, c}) {
            const std::string id = "\"" + r.id + "\"";
            ASSERT_TRUE(p.fertig.count(id)) << r.id;
            if (f.abbrechen && r.id == "c") {
                EXPECT_NE(p.fertig.at(id).find("\"fertig\":\"ab\""), std::string::npos) << p.fertig.at(id);
                EXPECT_EQ(feld(p.fertig.at(id), "erzeugt"), "0");
                EXPECT_EQ(cAngenommen, 0u);
                continue;
            }
            EXPECT_EQ(p.toks.count(id) ? p.toks.at(id) : std::vector<int>{}, erwartet.at(r.id)) << r.id;
            EXPECT_NE(p.fertig.at(id).find("\"fertig\":\"max\""), std::string::npos) << p.fertig.at(id);
        }
    }
}

// Service mode 3 over a layer split: each request's answer equals its single run, whether the
// sequences share the cards' streams or not, with graphs or step by step, in blocks of 8 or 3 steps,
// with fewer sequences than requests; the finish lines carry the prompt length, the steps and no error.
TEST(Lauf, PipelineDienstWieEinzellaeufe) {
    const std::string m = modelle().pfad.at("q8");
    const std::vector<DienstAnfrage> anfragen = {
        {"a", prompt, 10}, {"b", "3,4,5,6,7,8,9,10,11", 6}, {"c", "1,2", 12}, {"d", "250,3,77", 1}};
    struct Fall {
        const char* name;
        std::string karten;
        std::vector<std::string> optionen;
        int folgen;
        std::vector<std::pair<std::string, std::string>> umgebung;
    };
    const std::vector<Fall> faelle = {
        {"zwei Karten, zwei Folgen", "1:2,2:2", {"--folgen", "2"}, 2, {}},
        {"drei Karten, eine Folge", "1:2,2:2,3:2", {"--folgen", "0", "--stueck", "3"}, 1, {}},
        {"zwei Karten, acht Folgen, eigene Stroeme, ohne Graphen",
         "1:2,2:2",
         {"--folgen", "20"},
         8,
         {{"KVT_FOLGEN_GETEILT", "0"}, {"KVT_FOLGEN_GRAPH", "0"}}},
        {"drei Karten, Bloecke von 3 Schritten",
         "1:2,2:2,3:2",
         {"--folgen", "3"},
         3,
         {{"KVT_FOLGEN_BLOCK", "3"}}},
    };
    std::string eingabe;
    for (const auto& a : anfragen)
        eingabe += "neu " + a.id + " " + std::to_string(a.max) + " " + a.toks + "\n";
    for (const Fall& f : faelle) {
        SCOPED_TRACE(f.name);
        std::vector<std::string> o = {"--modell", m,          "--dienst", "3",     "--ctx",
                                      "64",       "--stueck", "4",        "--eos", "9999"};
        o.insert(o.end(), f.optionen.begin(), f.optionen.end());
        const auto r = lauf(o, f.karten, eingabe, f.umgebung);
        ASSERT_EQ(r.status, 0) << r.err;
        const auto z = r.zeilen();
        ASSERT_EQ(z.size(), anfragen.size() + 2) << r.aus;
        EXPECT_EQ(z[1], "{\"dienst\":3,\"folgen\":" + std::to_string(f.folgen) + "}");
        EXPECT_NE(r.err.find("dienst 3: " + std::to_string(f.folgen) + " Folgen bereit\n"),
                  std::string::npos);
        for (const auto& a : anfragen) {
            const auto zeile = std::find_if(z.begin(), z.end(), [&](const std::string& x) {
                return feld(x, "id") == "\"" + a.id + "\"";
            });
            ASSERT_NE(zeile, z.end()) << a.id;
            EXPECT_EQ(zahlen(feld(*zeile, "aus")), einzelToken(a)) << *zeile;
            EXPECT_EQ(feld(*zeile, "nPrompt"), std::to_string(zahlen(a.toks).size())) << *zeile;
            // The prefill yields the first token, each step one more; the last block may run one over.
            const int schritte = std::stoi(feld(*zeile, "schritte"));
            EXPECT_GE(schritte, a.max - 1) << *zeile;
            EXPECT_LE(schritte, a.max) << *zeile;
            EXPECT_EQ(feld(*zeile, "fehler"), "0");
            EXPECT_EQ(feld(*zeile, "wdh"), "0");
        }
    }
}

// The end token, the context bound and the lines of service mode 3 that carry no request.
TEST(Lauf, PipelineDienstEndeUndZeilen) {
    const std::string m = modelle().pfad.at("q8");
    const std::vector<int> ref = einzelToken({"e", prompt, 20}, 128);
    const int eos = ref[3];
    ASSERT_EQ(std::find(ref.begin(), ref.begin() + 3, eos), ref.begin() + 3) << "Endtoken schon frueher";
    const std::vector<int> kurz = einzelToken({"k", "1,2,3,4,5,6,7,8", 1}, 10);
    const std::string eingabe =
        "neu x 5\nneu y\nhallo\nneu z 3 ,,\nneu null 0 1,2\nneu e 20 " + prompt +
        "\nneu neun 4 1,2,3,4,5,6,7,8,9\n"
        "neu acht 4 1,2,3,4,5,6,7,8\nneu feld 1 1,2\tz=0.5,7\nende\nneu spaet 2 1,2\n";
    const auto r = lauf({"--modell", m, "--dienst", "3", "--ctx", "10", "--stueck", "4", "--folgen", "2",
                         "--eos", std::to_string(eos)},
                        "1:2,2:2", eingabe);
    ASSERT_EQ(r.status, 0) << r.err;
    const auto z = r.zeilen();
    auto zeile = [&](const std::string& id) {
        const auto it = std::find_if(z.begin(), z.end(),
                                     [&](const std::string& x) { return feld(x, "id") == "\"" + id + "\""; });
        return it == z.end() ? std::string() : *it;
    };
    EXPECT_EQ(std::count(z.begin(), z.end(), "{\"fehler\":\"neu: Zeile unvollstaendig\"}"), 2) << r.aus;
    EXPECT_EQ(zeile("z"), "{\"id\":\"z\",\"fehler\":\"Prompt 0 Token, ctx 10\"}");
    EXPECT_EQ(zeile("neun"), "{\"id\":\"neun\",\"fehler\":\"Prompt 9 Token, ctx 10\"}");
    EXPECT_EQ(feld(zeile("null"), "schritte"), "0");
    EXPECT_EQ(feld(zeile("null"), "aus"), "[]");
    // The prompt of 11 tokens does not fit a context of 10 either.
    EXPECT_NE(zeile("e").find("\"fehler\":\"Prompt 11 Token, ctx 10\""), std::string::npos) << zeile("e");
    // A prompt of 8 tokens with a context of 10 returns at most one token.
    EXPECT_EQ(zahlen(feld(zeile("acht"), "aus")), kurz) << zeile("acht");
    EXPECT_EQ(zeile("spaet"), "") << "nach ende beantwortet";
    // A field after a tab is not part of the prompt.
    EXPECT_EQ(feld(zeile("feld"), "nPrompt"), "2") << zeile("feld");
    // With room, the end token ends the answer before it.
    const auto lang =
        lauf({"--modell", m, "--dienst", "3", "--ctx", "128", "--stueck", "4", "--eos", std::to_string(eos)},
             "1:2,2:2", "neu e 20 " + prompt + "\n");
    ASSERT_EQ(lang.status, 0) << lang.err;
    EXPECT_EQ(zahlen(feld(lang.zeilen().at(2), "aus")), std::vector<int>(ref.begin(), ref.begin() + 3))
        << lang.zeilen().at(2);
    // An end token chosen by the prefill ends the request with an empty answer.
    const auto sofort = lauf(
        {"--modell", m, "--dienst", "3", "--ctx", "128", "--stueck", "4", "--eos", std::to_string(ref[0])},
        "1:2,2:2", "neu e 20 " + prompt + "\n");
    ASSERT_EQ(sofort.status, 0) << sofort.err;
    EXPECT_EQ(feld(sofort.zeilen().at(2), "aus"), "[]") << sofort.zeilen().at(2);
    EXPECT_EQ(feld(sofort.zeilen().at(2), "schritte"), "0") << sofort.zeilen().at(2);
}

} // namespace

namespace {

// Sampling in the batch: every row draws with its own settings, and a row draws the same tokens
// whether it decodes alone or together with others.
TEST(Lauf, BatchDienstZiehtJeAnfrageMitEigenenWerten) {
    const std::string m = modelle().pfad.at("q8");
    const std::vector<int> greedy = einzelToken({"g", prompt, 12});
    auto gespraech = [&](const std::string& batch, const std::vector<std::string>& zeilen) {
        return dienstGespraech({"--modell", m, "--dienst", "2", "--tp", "1", "--karten", "0,1", "--ctx", "64",
                                "--batch", batch, "--stueck", "4", "--eos", "9999"},
                               "1:2,2:2", zeilen, zeilen.size());
    };
    const std::string heiss = "\tz=1.5,1,0,0,0,1,7";
    const DienstProtokoll allein = gespraech("1", {"neu s1 12 " + prompt + heiss});
    const DienstProtokoll zusammen = gespraech("4", {
                                                        "neu g 12 " + prompt,
                                                        "neu s1 12 " + prompt + heiss,
                                                        "neu k1 12 " + prompt + "\tz=0.001",
                                                        "neu s2 12 " + prompt + "\tz=1.5,1,0,0,0,1,8",
                                                    });
    ASSERT_EQ(allein.status, 0);
    ASSERT_EQ(zusammen.status, 0);
    const std::vector<int> gezogen = allein.toks.at("\"s1\"");
    ASSERT_EQ(gezogen.size(), 12u);
    EXPECT_NE(gezogen, greedy);
    EXPECT_EQ(zusammen.toks.at("\"s1\""), gezogen);
    EXPECT_EQ(zusammen.toks.at("\"g\""), greedy);
    // A temperature near 0 scales the logit gaps far beyond the noise: the greedy tokens. (top_k 1 would
    // not do under tensor parallelism, where the filters apply to each card's slice of the vocabulary.)
    EXPECT_EQ(zusammen.toks.at("\"k1\""), greedy);
    EXPECT_NE(zusammen.toks.at("\"s2\""), gezogen);
}

} // namespace

namespace {

// Batch runs: every slot generates the tokens its prompt's single run generates on the same cards with
// the same options, over two and three cards.
TEST(Lauf, BatchLaufJePlatzWieEinzellauf) {
    const std::string m = modelle().pfad.at("q8");
    const std::vector<std::string> prompts = {prompt, "3,4,5,6,7,8,9,10,11", "1,2"};
    struct Fall {
        const char* name;
        std::string karten;
        std::vector<std::string> optionen;
        std::vector<std::pair<std::string, std::string>> umgebung;
    };
    const std::vector<Fall> faelle = {
        {"zwei Karten", "1:2,2:2", {"--karten", "0,1", "--stueck", "4"}, {}},
        {"drei Karten, Caches genullt", "1:2,2:2,3:2", {"--stueck", "3"}, {{"KVT_PIP_NULL", "1"}}},
        {"drei Karten, DeltaNet Token fuer Token", "1:2,2:2,3:2", {"--stueck", "5", "--dn", "token"}, {}},
        {"zwei Karten, Zeile fuer Zeile",
         "1:2,2:2",
         {"--karten", "0,1", "--stueck", "4"},
         {{"KVT_BATCH_EINZELN", "1"}}},
    };
    std::vector<int> erstesEinzeln;
    for (const Fall& f : faelle) {
        SCOPED_TRACE(f.name);
        std::vector<std::string> basis = {"--modell", m, "--ctx", "64", "--gen", "16", "--tp", "1"};
        basis.insert(basis.end(), f.optionen.begin(), f.optionen.end());
        std::vector<std::vector<int>> erwartet;
        for (const std::string& p : prompts) {
            std::vector<std::string> o = basis;
            o.insert(o.end(), {"--toks", p});
            const auto r = lauf(o, f.karten);
            ASSERT_EQ(r.status, 0) << r.err;
            erwartet.push_back(zahlen(feld(r.zeilen().at(1), "erzeugt")));
            ASSERT_EQ(erwartet.back().size(), 17u);
        }
        erstesEinzeln = erwartet[0];
        std::vector<std::string> o = basis;
        o.insert(o.end(), {"--batch", "3", "--toks", prompts[0] + ";" + prompts[1] + ";" + prompts[2]});
        const auto r = lauf(o, f.karten, "", f.umgebung);
        ASSERT_EQ(r.status, 0) << r.err;
        const auto z = r.zeilen();
        ASSERT_EQ(z.size(), 4u) << r.aus;
        for (size_t b = 0; b < 3; ++b) {
            EXPECT_EQ(feld(z[b + 1], "prompt"), std::to_string(b));
            EXPECT_EQ(feld(z[b + 1], "batch"), "3");
            EXPECT_EQ(feld(z[b + 1], "fehler"), "0");
            EXPECT_EQ(zahlen(feld(z[b + 1], "erzeugt")), erwartet[b]) << z[b + 1];
        }
    }
    // With one generated token no step is timed: the rates are 0.
    const auto eins = lauf({"--modell", m, "--ctx", "64", "--gen", "1", "--batch", "1", "--tp", "1",
                            "--stueck", "4", "--karten", "0,1", "--toks", prompt},
                           "1:2,2:2");
    ASSERT_EQ(eins.status, 0) << eins.err;
    EXPECT_EQ(feld(eins.zeilen().at(1), "tg"), "0.00");
    EXPECT_EQ(zahlen(feld(eins.zeilen().at(1), "erzeugt")),
              std::vector<int>(erstesEinzeln.begin(), erstesEinzeln.begin() + 2));
}

// Batch runs with drafts of the prediction layer keep every slot's greedy tokens: one draft per request
// while several decode, a tree of candidates (width 2 by default, capped at 3 for Q8_0 weights) for a
// single request, on tensor-parallel groups of two and three cards. With the model whose
// prediction layer follows the main model, the slots confirm more tokens than they ran steps.
TEST(Lauf, MtpBatchLaufJePlatzWieGreedy) {
    const std::vector<std::string> prompts = {prompt, "3,4,5,6,7,8,9,10,11", "1,2"};
    struct Fall {
        const char* name;
        const char* modell;
        std::string karten;
        int B;
        std::vector<std::pair<std::string, std::string>> umgebung;
    };
    const std::vector<Fall> faelle = {
        {"zwei Karten, drei Folgen", "mtp", "1:2,2:2", 3, {}},
        {"zwei Karten, Baum", "mtp", "1:2,2:2", 1, {}},
        {"zwei Karten, Baum von 4 auf 3 begrenzt", "q8", "1:2,2:2", 1, {{"KVT_MTP_BAUM", "9"}}},
        {"zwei Karten, ohne Baum", "mtp", "1:2,2:2", 1, {{"KVT_MTP_BAUM", "0"}}},
        {"zwei Karten, Baum, Haupt nicht gefolgt", "q8", "1:2,2:2", 1, {}},
        {"drei Karten, zwei Folgen", "q8", "1:2,2:2,3:2", 2, {}},
        {"drei Karten, Baum", "mtp", "1:2,2:2,3:2", 1, {}},
    };
    std::map<std::string, std::vector<std::vector<int>>> greedy;
    for (const char* modell : {"mtp", "q8"})
        for (const std::string& p : prompts) {
            const auto r = lauf({"--modell", modelle().pfad.at(modell), "--ctx", "128", "--gen", "16",
                                 "--stueck", "4", "--toks", p});
            ASSERT_EQ(r.status, 0) << r.err;
            greedy[modell].push_back(zahlen(feld(r.zeilen().at(1), "erzeugt")));
        }
    for (const Fall& f : faelle) {
        SCOPED_TRACE(f.name);
        std::string toks = prompts[0];
        for (int b = 1; b < f.B; ++b)
            toks += ";" + prompts[size_t(b)];
        const auto r =
            lauf({"--modell", modelle().pfad.at(f.modell), "--ctx", "128", "--gen", "16", "--tp", "1",
                  "--stueck", "4", "--mtp", "1", "--batch", std::to_string(f.B), "--toks", toks},
                 f.karten, "", f.umgebung);
        ASSERT_EQ(r.status, 0) << r.err;
        const auto z = r.zeilen();
        ASSERT_EQ(z.size(), size_t(f.B) + 1) << r.aus;
        for (int b = 0; b < f.B; ++b) {
            const std::string& zeile = z[size_t(b) + 1];
            EXPECT_EQ(feld(zeile, "mtp"), "1");
            EXPECT_EQ(feld(zeile, "fehler"), "0");
            EXPECT_EQ(zahlen(feld(zeile, "erzeugt")), greedy[f.modell][size_t(b)]) << zeile;
            const int schritte = std::stoi(feld(zeile, "schritte")),
                      gesamt = std::stoi(feld(zeile, "erzeugtGesamt"));
            EXPECT_GE(gesamt, 16) << zeile;
            EXPECT_LE(gesamt, 2 * schritte) << zeile;
            if (std::string(f.modell) == "mtp") {
                EXPECT_GT(gesamt, schritte) << "keine Entwuerfe angenommen: " << zeile;
            }
        }
    }
}

// Pipelined decoding over the layer split beside the tensor-parallel group: every slot's tokens equal
// its single run, for K-quant and raw FFN weights, two and three cards, one to four slots in groups.
// Without the pipeline set (Q8_0 weights, or KVT_TP_PREFILL) and with drafts the run is refused.
TEST(Lauf, PipelineDekodierenJePlatzWieEinzellauf) {
    const std::vector<std::string> prompts = {prompt, "3,4,5,6,7,8,9,10,11", "1,2", "250,3,77"};
    struct Fall {
        const char* name;
        const char* modell;
        std::string karten;
        int B;
        int gruppen;
        std::vector<std::string> optionen;
        std::vector<std::pair<std::string, std::string>> umgebung;
    };
    const std::vector<Fall> faelle = {
        {"K-Quants, zwei Karten, drei Plaetze", "kquant", "1:2,2:2", 3, 2, {"--stueck", "4"}, {}},
        {"K-Quants, zwei Karten, ein Platz", "kquant", "1:2,2:2", 1, 1, {"--stueck", "4"}, {}},
        {"K-Quants, drei Karten, vier Plaetze, Caches genullt",
         "kquant-breit",
         "1:2,2:2,3:2",
         4,
         3,
         {"--stueck", "3"},
         {{"KVT_PIP_NULL", "1"}}},
        {"Roh-Typen, zwei Karten, DeltaNet Token fuer Token",
         "roh",
         "1:2,2:2",
         2,
         2,
         {"--stueck", "5", "--dn", "token"},
         {}},
    };
    for (const Fall& f : faelle) {
        SCOPED_TRACE(f.name);
        const std::string m = modelle().pfad.at(f.modell);
        std::string toks;
        for (int b = 0; b < f.B; ++b) {
            const auto r = lauf(
                {"--modell", m, "--ctx", "64", "--gen", "12", "--stueck", "4", "--toks", prompts[size_t(b)]});
            ASSERT_EQ(r.status, 0) << r.err;
            toks += (b ? ";" : "") + prompts[size_t(b)];
        }
        std::vector<std::string> o = {"--modell", m,   "--ctx",    "64", "--gen",   "12",
                                      "--tp",     "1", "--pipdec", "1",  "--batch", std::to_string(f.B),
                                      "--toks",   toks};
        o.insert(o.end(), f.optionen.begin(), f.optionen.end());
        const auto r = lauf(o, f.karten, "", f.umgebung);
        ASSERT_EQ(r.status, 0) << r.err;
        const auto z = r.zeilen();
        ASSERT_EQ(z.size(), size_t(f.B) + 1) << r.aus;
        for (int b = 0; b < f.B; ++b) {
            const std::string& zeile = z[size_t(b) + 1];
            EXPECT_EQ(feld(zeile, "pipdec"), "1");
            EXPECT_EQ(feld(zeile, "gruppen"), std::to_string(f.gruppen)) << zeile;
            EXPECT_EQ(feld(zeile, "fehler"), "0");
            const auto einzeln = lauf(
                {"--modell", m, "--ctx", "64", "--gen", "12", "--stueck", "4", "--toks", prompts[size_t(b)]});
            EXPECT_EQ(zahlen(feld(zeile, "erzeugt")), zahlen(feld(einzeln.zeilen().at(1), "erzeugt")))
                << zeile;
        }
    }
    const std::string text = "--pipdec braucht --tp 1 mit Q4_K/Q6_K (Pipeline-Prefill), ohne --mtp\n";
    const std::vector<std::string> zweiPlaetze = {"--ctx",   "64",       "--gen",  "4",        "--tp",
                                                  "1",       "--stueck", "4",      "--pipdec", "1",
                                                  "--batch", "2",        "--toks", "1,2;3,4"};
    auto mit = [&](const std::string& modell, std::vector<std::string> mehr) {
        std::vector<std::string> o = {"--modell", modelle().pfad.at(modell)};
        o.insert(o.end(), zweiPlaetze.begin(), zweiPlaetze.end());
        o.insert(o.end(), mehr.begin(), mehr.end());
        return o;
    };
    const auto ohneSatz = lauf(mit("kquant", {}), "1:2,2:2", "", {{"KVT_TP_PREFILL", "1"}});
    EXPECT_EQ(ohneSatz.status, 2);
    EXPECT_NE(ohneSatz.err.find(text), std::string::npos) << ohneSatz.err;
    const auto mitEntwurf = lauf(mit("kquant", {"--mtp", "1"}), "1:2,2:2");
    EXPECT_EQ(mitEntwurf.status, 2);
    EXPECT_NE(mitEntwurf.err.find(text), std::string::npos) << mitEntwurf.err;
}

// The profile: every section lists its kernel groups, the head group only on the last section of a
// layer split, and the comparison group never counts into the sums.
TEST(Lauf, ProfilJeAbschnitt) {
    const std::string m = modelle().pfad.at("q8");
    const auto r = lauf({"--modell", m, "--ctx", "64", "--profil", "5", "--karten", "0,1"}, "1:2,2:2");
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.zeilen().size(), 2u) << r.aus;
    const std::string z = r.zeilen()[1];
    ASSERT_EQ(z.rfind("{\"profilPos\":5,\"abschnitte\":[{\"karte\":0,\"gruppen\":{", 0), 0u) << z;
    const size_t zweite = z.find("{\"karte\":1,");
    ASSERT_NE(zweite, std::string::npos);
    const std::string erste = z.substr(0, zweite), letzte = z.substr(zweite);
    auto gruppen = [](const std::string& t) {
        std::vector<std::pair<std::string, double>> g;
        const size_t a = t.find("\"gruppen\":{") + 11, e = t.find('}', a);
        // Entries "name":ms, separated by commas outside the names.
        const std::string liste = t.substr(a, e - a);
        for (size_t p = 0; p < liste.size();) {
            const size_t q = liste.find("\":", p + 1);
            const size_t k = liste.find(",\"", q);
            g.emplace_back(liste.substr(p + 1, q - p - 1), std::atof(liste.substr(q + 2).c_str()));
            p = k == std::string::npos ? liste.size() : k + 1;
        }
        return g;
    };
    const auto g0 = gruppen(erste), g1 = gruppen(letzte);
    ASSERT_EQ(g0.size(), 9u) << erste;
    ASSERT_EQ(g1.size(), 10u) << letzte;
    EXPECT_EQ(g0[7].first, "attention qk-norm/rope + decode");
    EXPECT_EQ(g1[8].first, "(Vergleich) attention ein Block je Kopf, alt");
    EXPECT_EQ(g1[9].first, "output + argmax");
    for (const auto& [text, g] : {std::pair{erste, g0}, std::pair{letzte, g1}}) {
        double summe = 0;
        for (const auto& [name, ms] : g) {
            EXPECT_GE(ms, 0.0) << name;
            if (name[0] != '(')
                summe += ms;
        }
        EXPECT_NEAR(std::atof(feld(text, "summeMs").c_str()), summe, 0.006) << text;
    }
}

} // namespace

namespace {

// The tensor-parallel step graph: the fused gate/up path of K-quant weights, the separate sums, and
// line mode decoding through the graph all give the single-card tokens, as does decoding by one
// verification pass per token.
TEST(Lauf, TensorparallelerSchrittgraph) {
    struct Fall {
        const char* modell;
        std::vector<std::pair<std::string, std::string>> umgebung;
    };
    const std::vector<Fall> faelle = {
        {"q8", {}},
        {"q8", {{"KVT_TP_GETRENNT", "1"}}},
        {"kquant", {}},
        {"kquant", {{"KVT_TP_GETRENNT", "1"}}},
    };
    for (const Fall& f : faelle) {
        SCOPED_TRACE(std::string(f.modell) + (f.umgebung.empty() ? "" : ", getrennt"));
        const std::string m = modelle().pfad.at(f.modell);
        const auto ref =
            lauf({"--modell", m, "--ctx", "64", "--gen", "16", "--stueck", "0", "--toks", prompt});
        ASSERT_EQ(ref.status, 0) << ref.err;
        const std::vector<int> erwartet = zahlen(feld(ref.zeilen().at(1), "erzeugt"));
        ASSERT_EQ(erwartet.size(), 17u);
        // Single runs: the step graph, or one verification pass per token with KVT_TP_ALT.
        for (const char* alt : {"", "1"}) {
            SCOPED_TRACE(std::string("KVT_TP_ALT=") + alt);
            auto umgebung = f.umgebung;
            umgebung.emplace_back("KVT_TP_ALT", alt);
            const auto tp = lauf({"--modell", m, "--ctx", "64", "--gen", "16", "--stueck", "3", "--tp", "1",
                                  "--karten", "0,1", "--toks", prompt},
                                 "1:2,2:2", "", umgebung);
            ASSERT_EQ(tp.status, 0) << tp.err;
            EXPECT_EQ(zahlen(feld(tp.zeilen().at(1), "erzeugt")), erwartet);
            EXPECT_EQ(feld(tp.zeilen().at(1), "fehler"), "0");
        }
        // Line mode: the step graph by default, one verification pass per token with the switch at 0.
        for (const char* graph : {"", "0"}) {
            SCOPED_TRACE(std::string("KVT_DIENST1_GRAPH=") + graph);
            auto umgebung = f.umgebung;
            umgebung.emplace_back("KVT_DIENST1_GRAPH", graph);
            const auto zeile =
                lauf({"--modell", m, "--ctx", "64", "--dienst", "1", "--stueck", "4", "--tp", "1"}, "1:2,2:2",
                     "17 " + prompt + "\n", umgebung);
            ASSERT_EQ(zeile.status, 0) << zeile.err;
            ASSERT_EQ(zeile.zeilen().size(), 2u) << zeile.aus;
            EXPECT_EQ(zahlen(feld(zeile.zeilen()[1], "aus")), erwartet);
            EXPECT_EQ(feld(zeile.zeilen()[1], "fehler"), "0");
        }
    }
}

} // namespace

namespace {

// The prefill diagnostics wait, copy and print, but leave the generated tokens alone.
TEST(Lauf, PrefillDiagnoseAendertDieTokenNicht) {
    const std::string m = modelle().pfad.at("q8");
    const std::vector<std::string> o = {"--modell", m,   "--ctx",    "64",  "--gen",  "8",
                                        "--stueck", "4", "--karten", "0,1", "--toks", prompt};
    const auto ref = lauf(o, "1:2,2:2");
    ASSERT_EQ(ref.status, 0) << ref.err;
    const std::string erwartet = feld(ref.zeilen().at(1), "erzeugt");
    struct Fall {
        const char* schalter;
        const char* wert;
        std::vector<std::string> zeilen; // parts of the standard error the switch must show
        std::vector<std::string> nicht;  // and must not
    };
    const std::vector<Fall> faelle = {
        {"KVT_PF_PROFIL",
         "1",
         {"pfprofil gemm ein k0", "pfprofil gemm ein k1", "pfprofil norm+quant k0", "pfprofil dn chunk k0",
          "pfprofil Summe "},
         {"pfprofil dn schritt"}},
        {"KVT_X_DUMP", "1", {"karte 0 schicht 0 norm ", "karte 0 schicht 1 norm "}, {"schicht 2 norm"}},
        {"KVT_NAN_SCHICHT", "1", {"NANSCHICHT max pos 0: L0="}, {"NANSCHICHT erste"}},
        {"KVT_TP_PRUEF", "1", {}, {"Fehler nach Schicht"}},
    };
    for (const Fall& f : faelle) {
        SCOPED_TRACE(f.schalter);
        const auto r = lauf(o, "1:2,2:2", "", {{f.schalter, f.wert}});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(feld(r.zeilen().at(1), "erzeugt"), erwartet);
        for (const std::string& z : f.zeilen)
            EXPECT_NE(r.err.find(z), std::string::npos) << z << "\n" << r.err;
        for (const std::string& z : f.nicht)
            EXPECT_EQ(r.err.find(z), std::string::npos) << z << "\n" << r.err;
    }
    // The FFN dump of layer 1: per prompt position the normalised input and the contribution, dim bf16
    // values each.
    const std::string pfad =
        (fs::temp_directory_path() / ("ffn-" + std::to_string(getpid()) + ".bin")).string();
    const auto d = lauf(o, "1:2,2:2", "", {{"KVT_FFN_DUMP", pfad}, {"KVT_FFN_SCHICHT", "1"}});
    ASSERT_EQ(d.status, 0) << d.err;
    EXPECT_EQ(feld(d.zeilen().at(1), "erzeugt"), erwartet);
    const std::string inhalt = lauftest::dateiText(pfad);
    fs::remove(pfad);
    const int dim = breiteForm().dim;
    ASSERT_EQ(inhalt.size(), size_t(11) * 4 * dim);
    // The normalised input of a row has a root mean square near the norm weights' scale, never 0.
    for (int r = 0; r < 11; ++r) {
        double q = 0;
        for (int j = 0; j < dim; ++j) {
            uint16_t b = 0;
            std::memcpy(&b, inhalt.data() + (size_t(r) * 2 * dim + j) * 2, 2);
            const uint32_t bits = uint32_t(b) << 16;
            float f = 0;
            std::memcpy(&f, &bits, 4);
            q += double(f) * f;
        }
        EXPECT_GT(q, 0.0) << "Zeile " << r;
    }
    // Without the switch nothing of it is printed.
    EXPECT_EQ(ref.err.find("pfprofil"), std::string::npos);
    EXPECT_EQ(ref.err.find("NANSCHICHT"), std::string::npos);
}

} // namespace

namespace {

// The phase labels and mean milliseconds of a stamp line, and its stated sum.
std::vector<std::pair<std::string, double>> stempelPhasen(const std::string& zeile, double& summe) {
    std::vector<std::pair<std::string, double>> p;
    const size_t a = zeile.find("):") + 2, e = zeile.find(" | summe ");
    std::istringstream in(zeile.substr(a, e - a));
    std::string name;
    double ms = 0;
    while (in >> name >> ms)
        p.emplace_back(name, ms);
    summe = std::atof(zeile.c_str() + e + 9);
    return p;
}

std::string zeileMit(const std::string& text, const std::string& anfang) {
    std::istringstream in(text);
    for (std::string z; std::getline(in, z);)
        if (z.rfind(anfang, 0) == 0)
            return z;
    return "";
}

// The stamp reports of tensor-parallel single and batch runs and the clock report of the ring waits.
TEST(Lauf, StempelUndUhrBericht) {
    const std::string m = modelle().pfad.at("q8");
    const std::vector<std::string> einzeln = {"--modell", m,          "--ctx",  "64",   "--gen",
                                              "16",       "--stueck", "4",      "--tp", "1",
                                              "--karten", "0,1",      "--toks", prompt};
    const auto ohne = lauf(einzeln, "1:2,2:2");
    const auto mit = lauf(einzeln, "1:2,2:2", "", {{"KVT_TP_STEMPEL", "1"}, {"KVT_TP_UHR", "1"}});
    ASSERT_EQ(mit.status, 0) << mit.err;
    EXPECT_EQ(feld(mit.zeilen().at(1), "erzeugt"), feld(ohne.zeilen().at(1), "erzeugt"));
    EXPECT_EQ(ohne.err.find("stempel karte"), std::string::npos);
    struct Fall {
        std::string anfang;
        std::vector<std::string> namen;
    };
    const std::vector<std::string> einzelNamen = {"ein",     "mischer", "aus",       "abgleich1",
                                                  "gu+silu", "down",    "abgleich2", "luecke"};
    std::vector<Fall> faelle = {{"stempel karte 0 (11 Token):", einzelNamen},
                                {"stempel karte 1 (11 Token):", einzelNamen}};
    auto pruefen = [](const std::string& err, const Fall& f) {
        SCOPED_TRACE(f.anfang);
        const std::string z = zeileMit(err, f.anfang);
        ASSERT_FALSE(z.empty()) << err;
        double summe = 0, rechnung = 0;
        const auto phasen = stempelPhasen(z, summe);
        ASSERT_EQ(phasen.size(), f.namen.size()) << z;
        for (size_t j = 0; j < phasen.size(); ++j) {
            EXPECT_EQ(phasen[j].first, f.namen[j]);
            EXPECT_GE(phasen[j].second, 0.0) << phasen[j].first;
            rechnung += phasen[j].second;
        }
        EXPECT_GT(summe, 0.0);
        EXPECT_NEAR(summe, rechnung, 0.006 * double(phasen.size()));
    };
    for (const Fall& f : faelle)
        pruefen(mit.err, f);
    for (const char* karte : {"uhr karte 0: Warten ", "uhr karte 1: Warten "}) {
        const std::string z = zeileMit(mit.err, karte);
        ASSERT_FALSE(z.empty()) << mit.err;
        // The waits lie inside the span of the exchanges.
        const double warten = std::atof(z.c_str() + z.find("Warten ") + 7);
        const double spanne = std::atof(z.c_str() + z.find("Spanne ") + 7);
        EXPECT_GT(spanne, 0.0) << z;
        EXPECT_LE(warten, spanne) << z;
    }

    std::vector<std::string> batch = einzeln;
    batch.back() = prompt + ";" + prompt;
    batch.insert(batch.end(), {"--batch", "2"});
    const auto b = lauf(batch, "1:2,2:2", "", {{"KVT_TP_STEMPEL", "1"}});
    ASSERT_EQ(b.status, 0) << b.err;
    pruefen(b.err,
            {"stempel karte 0 B=2 (11 Schritte):",
             {"ein", "mischer", "aus", "abgleich1", "gu", "silu", "down", "abgleich2", "einbetten", "kopf"}});

    // With 5 generated tokens no slot lies behind the first four: no report.
    std::vector<std::string> kurz = einzeln;
    kurz[5] = "5";
    const auto k = lauf(kurz, "1:2,2:2", "", {{"KVT_TP_STEMPEL", "1"}});
    ASSERT_EQ(k.status, 0) << k.err;
    EXPECT_EQ(k.err.find("stempel karte"), std::string::npos) << k.err;
}

} // namespace
