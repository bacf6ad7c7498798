// The host's model files: GGUF metadata, the tokenizer from it, the models folder scan and the extra
// engine options.
#include "engine_kern/modelle.hpp"

#include "testmodelle.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace ek = desktop::engine_kern;
namespace fs = std::filesystem;

namespace {

class Ordner : public ::testing::Test {
  protected:
    fs::path ordner;
    void SetUp() override {
        ordner =
            fs::temp_directory_path() / ("desktop-modelle-" + std::to_string(getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(ordner);
        fs::create_directories(ordner);
    }
    void TearDown() override { fs::remove_all(ordner); }

    fs::path datei(const std::string& name, const std::vector<uint8_t>& bytes) {
        const fs::path p = ordner / name;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        return p;
    }
    fs::path datei(const std::string& name, const testgguf::Schreiber& s, uint32_t version = 3) {
        return datei(name, s.bytes(version));
    }
};

template <class T> void anhaengen(std::vector<uint8_t>& b, T v) {
    const auto* p = reinterpret_cast<const uint8_t*>(&v);
    b.insert(b.end(), p, p + sizeof v);
}

std::vector<uint8_t> kopf(uint32_t version, uint64_t tensoren, uint64_t eintraege) {
    std::vector<uint8_t> b = {'G', 'G', 'U', 'F'};
    anhaengen(b, version);
    anhaengen(b, tensoren);
    anhaengen(b, eintraege);
    return b;
}

std::vector<uint8_t> liste(uint32_t typ, uint64_t anzahl, std::vector<uint8_t> inhalt = {}) {
    std::vector<uint8_t> b;
    anhaengen(b, typ);
    anhaengen(b, anzahl);
    b.insert(b.end(), inhalt.begin(), inhalt.end());
    return b;
}

} // namespace

using GgufLesen = Ordner;

TEST_F(GgufLesen, KaputteDateienMitIhremText) {
    std::vector<uint8_t> langerText = kopf(3, 0, 1);
    anhaengen<uint64_t>(langerText, 1000);
    langerText.insert(langerText.end(), 20, 'k');

    testgguf::Schreiber verschachtelt, listentyp, werttyp, textliste, zahlliste, uebersprungen;
    verschachtelt.roh("general.tags", 9, liste(9, 1));
    listentyp.roh("x.y", 9, liste(13, 1));
    werttyp.roh("x.y", 13, {0, 0, 0, 0});
    textliste.roh("tokenizer.ggml.tokens", 9, liste(8, 100, std::vector<uint8_t>(700, 0)));
    zahlliste.roh("tokenizer.ggml.token_type", 9, liste(4, 1000, std::vector<uint8_t>(399, 0)));
    std::vector<uint8_t> element;
    anhaengen<uint64_t>(element, 50);
    uebersprungen.roh("general.tags", 9, liste(8, 1, element));

    struct Fall {
        std::string name;
        std::vector<uint8_t> bytes;
        std::string text;
    };
    const std::vector<Fall> faelle = {
        {"leer.gguf", {}, "GGUF: Datei endet mitten im Kopf"},
        {"magie.gguf", {'G', 'G', 'U', 'F'}, "GGUF: Datei endet mitten im Kopf"},
        {"anders.gguf",
         {'G', 'G', 'M', 'L', 3, 0, 0, 0},
         (ordner / "anders.gguf").string() + " ist keine GGUF-Datei"},
        {"v1.gguf", testgguf::Schreiber().bytes(1), "GGUF-Version 1 wird nicht unterstuetzt"},
        {"v4.gguf", testgguf::Schreiber().bytes(4), "GGUF-Version 4 wird nicht unterstuetzt"},
        {"anzahl.gguf", kopf(3, 0, 1), "GGUF: Anzahl der Eintraege passt nicht zur Dateigroesse"},
        {"text.gguf", langerText, "GGUF: Text laenger als die Datei"},
        {"verschachtelt.gguf", verschachtelt.bytes(),
         "GGUF: verschachtelte Liste bei general.tags wird nicht unterstuetzt"},
        {"listentyp.gguf", listentyp.bytes(), "GGUF: unbekannter Listentyp 13 bei x.y"},
        {"werttyp.gguf", werttyp.bytes(), "GGUF: unbekannter Werttyp 13"},
        {"textliste.gguf", textliste.bytes(), "GGUF: Liste laenger als die Datei"},
        {"zahlliste.gguf", zahlliste.bytes(), "GGUF: Liste laenger als die Datei"},
        {"sprung.gguf", uebersprungen.bytes(), "GGUF: Laengen-Angabe groesser als die Datei"},
    };
    for (const Fall& f : faelle) {
        const auto r = ek::gguf_metadaten_lesen(datei(f.name, f.bytes));
        EXPECT_FALSE(r.ok()) << f.name;
        EXPECT_EQ(r.fehler, f.text) << f.name;
    }
    const auto fehlt = ek::gguf_metadaten_lesen(ordner / "fehlt.gguf");
    EXPECT_EQ(fehlt.fehler,
              (ordner / "fehlt.gguf").string() + " laesst sich nicht oeffnen: No such file or directory");
}

TEST_F(GgufLesen, WerteBehalteneUndUebersprungeneListen) {
    testgguf::Schreiber s;
    s.u32("general.alignment", 32);
    s.wahr("tokenizer.ggml.add_bos_token", true);
    s.text("tokenizer.ggml.pre", "qwen35");
    s.ganzzahlen("tokenizer.ggml.token_type", {1, 3, -2});
    s.ganzzahlen("general.andere", {1, 2, 3, 4});
    s.kommazahlen("tokenizer.ggml.merges", {2.9f, -2.9f, 1e30f});
    s.texte("tokenizer.ggml.tokens", {"a", "b\xFF"});
    s.texte("general.tags", {"x", "y", "z"});
    s.text(std::string("schl\xC3\x28ssel"), "w");
    s.u64("doppelt", 1);
    s.text("doppelt", "zwei");
    // A skipped array larger than the read buffer, then an entry behind it.
    std::vector<uint8_t> gross(3u << 20, 7);
    s.roh("general.gross", 9, liste(0, gross.size(), gross));
    s.f64("danach", 2.5);
    const auto r = ek::gguf_metadaten_lesen(datei("m.gguf", s, 2));
    ASSERT_TRUE(r.ok()) << r.fehler;
    const auto& m = r.wert;
    EXPECT_EQ(std::get<double>(m.at("general.alignment")), 32.0);
    EXPECT_TRUE(std::get<bool>(m.at("tokenizer.ggml.add_bos_token")));
    EXPECT_EQ(ek::metadaten_text(m, "tokenizer.ggml.pre"), "qwen35");
    EXPECT_EQ(ek::metadaten_text(m, "general.alignment"), std::nullopt);
    EXPECT_EQ(ek::metadaten_text(m, "fehlt"), std::nullopt);
    EXPECT_EQ(std::get<std::vector<int64_t>>(m.at("tokenizer.ggml.token_type")),
              (std::vector<int64_t>{1, 3, -2}));
    EXPECT_EQ(std::get<ek::GgufListe>(m.at("general.andere")).anzahl, 4u);
    EXPECT_EQ(std::get<std::vector<int64_t>>(m.at("tokenizer.ggml.merges")),
              (std::vector<int64_t>{2, -2, INT64_MAX}));
    EXPECT_EQ(std::get<std::vector<std::string>>(m.at("tokenizer.ggml.tokens")),
              (std::vector<std::string>{"a", "b\xEF\xBF\xBD"}));
    EXPECT_EQ(std::get<ek::GgufListe>(m.at("general.tags")).anzahl, 3u);
    EXPECT_EQ(ek::metadaten_text(m, "schl\xEF\xBF\xBD(ssel"), "w");
    EXPECT_EQ(ek::metadaten_text(m, "doppelt"), "zwei");
    EXPECT_EQ(std::get<ek::GgufListe>(m.at("general.gross")).anzahl, gross.size());
    EXPECT_EQ(std::get<double>(m.at("danach")), 2.5);
}

TEST_F(GgufLesen, NullEintraegeGibtLeereTabelle) {
    std::vector<uint8_t> b = kopf(3, 5, 0);
    b.insert(b.end(), 64, 0xEE);
    const auto r = ek::gguf_metadaten_lesen(datei("null.gguf", b));
    ASSERT_TRUE(r.ok()) << r.fehler;
    EXPECT_TRUE(r.wert.empty());
}

// ---- tokenizer ----

using TokenizerLaden = Ordner;

TEST_F(TokenizerLaden, AusDemTestmodell) {
    const fs::path p = ordner / "klein-q8_0.gguf";
    testgguf::testmodell(testgguf::Form{}, testgguf::Speicher::Q8_0, 1).schreiben(p.string());
    const auto t = ek::tokenizer_laden(p);
    ASSERT_TRUE(t.ok()) << t.fehler;
    std::vector<std::string> merges;
    const auto vokabular = testgguf::vokabular(320, &merges);
    EXPECT_EQ(t.wert.tokens, vokabular);
    ASSERT_TRUE(t.wert.eos);
    EXPECT_EQ(*t.wert.eos, 316);
    EXPECT_FALSE(t.wert.bos);
    const auto ende = ek::ende_token(t.wert.tokens);
    ASSERT_TRUE(ende);
    EXPECT_EQ(vokabular[ende->first], "<|im_end|>");
    EXPECT_EQ(vokabular[ende->second], "<|endoftext|>");
    EXPECT_EQ(engine::tokenizer::kodieren(t.wert, "Hallo").wert.empty(), false);
}

TEST_F(TokenizerLaden, FehlendeUndSchiefeEintraege) {
    const std::vector<std::string> tokens = {"a", "b", "c"};
    auto grund = [&](bool mitTokens, bool mitMerges) {
        testgguf::Schreiber s;
        s.text("tokenizer.ggml.model", "gpt2");
        s.text("tokenizer.ggml.pre", "qwen2");
        if (mitTokens)
            s.texte("tokenizer.ggml.tokens", tokens);
        if (mitMerges)
            s.texte("tokenizer.ggml.merges", {});
        return s;
    };
    struct Fall {
        std::string name;
        testgguf::Schreiber s;
        std::string text;
    };
    testgguf::Schreiber leereTokens = grund(false, true);
    leereTokens.texte("tokenizer.ggml.tokens", {});
    testgguf::Schreiber zahlTokens = grund(false, true);
    zahlTokens.ganzzahlen("tokenizer.ggml.tokens", {1});
    testgguf::Schreiber andereArt;
    andereArt.text("tokenizer.ggml.model", "llama");
    andereArt.texte("tokenizer.ggml.tokens", tokens);
    andereArt.texte("tokenizer.ggml.merges", {});
    const std::vector<Fall> faelle = {
        {"ohne-beides", grund(false, false), "Tokenizer: tokenizer.ggml.tokens fehlt in der Modell-Datei"},
        {"leer", leereTokens, "Tokenizer: tokenizer.ggml.tokens fehlt in der Modell-Datei"},
        {"zahlen", zahlTokens, "Tokenizer: tokenizer.ggml.tokens fehlt in der Modell-Datei"},
        {"ohne-merges", grund(true, false), "Tokenizer: tokenizer.ggml.merges fehlt in der Modell-Datei"},
        {"art", andereArt, "Tokenizer: Art „llama“ wird nicht unterstuetzt (erwartet gpt2)"},
    };
    for (const Fall& f : faelle) {
        const auto r = ek::tokenizer_laden(datei(f.name + ".gguf", f.s));
        EXPECT_EQ(r.fehler, f.text) << f.name;
    }
    // An empty merges list passes; so does a file read error text unchanged.
    EXPECT_TRUE(ek::tokenizer_laden(datei("gut.gguf", grund(true, true))).ok());
    EXPECT_EQ(ek::tokenizer_laden(datei("kaputt.gguf", std::vector<uint8_t>{})).fehler,
              "GGUF: Datei endet mitten im Kopf");
}

TEST_F(TokenizerLaden, AnfangsIdUndSchalter) {
    struct Fall {
        const char* name;
        std::function<void(testgguf::Schreiber&)> setzen;
        std::optional<int32_t> bos;
        bool bosAn;
    };
    const std::vector<Fall> faelle = {
        {"gleich-anzahl", [](auto& s) { s.u32("tokenizer.ggml.bos_token_id", 3); }, std::nullopt, false},
        {"eins-darunter", [](auto& s) { s.u32("tokenizer.ggml.bos_token_id", 2); }, 2, false},
        {"negativ", [](auto& s) { s.i32("tokenizer.ggml.bos_token_id", -1); }, std::nullopt, false},
        {"als-text", [](auto& s) { s.text("tokenizer.ggml.bos_token_id", "1"); }, std::nullopt, false},
        {"schalter-zahl", [](auto& s) { s.u32("tokenizer.ggml.add_bos_token", 1); }, std::nullopt, false},
        {"schalter-wahr", [](auto& s) { s.wahr("tokenizer.ggml.add_bos_token", true); }, std::nullopt, true},
    };
    for (const Fall& f : faelle) {
        testgguf::Schreiber s;
        s.text("tokenizer.ggml.model", "gpt2");
        s.text("tokenizer.ggml.pre", "qwen35");
        s.texte("tokenizer.ggml.tokens", {"a", "b", "c"});
        s.texte("tokenizer.ggml.merges", {});
        f.setzen(s);
        const auto r = ek::tokenizer_laden(datei(std::string(f.name) + ".gguf", s));
        ASSERT_TRUE(r.ok()) << f.name << ": " << r.fehler;
        EXPECT_EQ(r.wert.bos, f.bos) << f.name;
        EXPECT_EQ(r.wert.bos_anfuegen, f.bosAn) << f.name;
    }
}

TEST(EndeToken, BeideOderKeins) {
    EXPECT_EQ(ek::ende_token({"a", "<|endoftext|>"}), std::nullopt);
    EXPECT_EQ(ek::ende_token({"<|endoftext|>", "x", "<|im_end|>", "<|im_end|>"}),
              (std::pair<uint32_t, uint32_t>{2, 0}));
}

// ---- models folder ----

using ModellSuche = Ordner;

TEST_F(ModellSuche, ZweiEbenenNurGgufMitSignatur) {
    const std::vector<uint8_t> gguf = {'G', 'G', 'U', 'F', 3, 0, 0, 0};
    datei("a.GGUF", gguf);
    datei("b.gguf", {'G', 'G', 'M', 'L', 0});
    datei("c.gguf.part", gguf);
    datei(".gguf", gguf);
    datei("kurz.gguf", {'G', 'G'});
    datei("Modell.Q4_K_M.gguf", gguf);
    datei("x.gguf", gguf);
    datei("z/x.gguf", gguf);
    datei("z/tiefer/y.gguf", gguf);
    const fs::path fremd = ordner.string() + "-fremd";
    fs::create_directories(fremd);
    std::ofstream(fremd / "verlinkt.gguf", std::ios::binary) << "GGUF";
    fs::create_directory_symlink(fremd, ordner / "link");

    const auto liste = ek::modelldateien_suchen(ordner);
    std::vector<std::pair<std::string, std::string>> gefunden;
    for (const auto& e : liste)
        gefunden.emplace_back(fs::relative(e.pfad, ordner).string(), e.name);
    EXPECT_EQ(
        gefunden,
        (std::vector<std::pair<std::string, std::string>>{
            {"Modell.Q4_K_M.gguf", "Modell.Q4_K_M"}, {"a.GGUF", "a"}, {"x.gguf", "x"}, {"z/x.gguf", "x"}}));
    EXPECT_EQ(liste[0].groesse, 8u);
    fs::remove_all(fremd);
}

TEST_F(ModellSuche, OrdnerAnlegen) {
    EXPECT_EQ(ek::modellordner_anlegen(ordner / "a" / "b"), std::nullopt);
    EXPECT_TRUE(fs::is_directory(ordner / "a" / "b"));
    EXPECT_EQ(ek::modellordner_anlegen(ordner / "a"), std::nullopt);
    datei("datei", {1});
    const auto f = ek::modellordner_anlegen(ordner / "datei" / "m");
    ASSERT_TRUE(f);
    EXPECT_EQ(
        f->rfind("Modell-Ordner " + (ordner / "datei" / "m").string() + " laesst sich nicht anlegen: ", 0),
        0u)
        << *f;
    EXPECT_TRUE(ek::modelldateien_suchen(ordner / "fehlt").empty());
}

// ---- extra options ----

TEST(ZusatzOptionen, Tabelle) {
    using P = std::vector<std::pair<std::string, std::string>>;
    struct Fall {
        const char* json;
        P paare;
    };
    const std::vector<Fall> faelle = {
        {R"(["--temp","0.7","--schnell"])", {{"--temp", "0.7"}, {"--schnell", "1"}}},
        {R"(["--ctx","8192"])", {}},
        {R"(["--a","--b"])", {{"--a", "1"}, {"--b", "1"}}},
        {R"(["--a","--"])", {{"--a", "1"}}},
        {R"(["--a",""])", {}},
        {R"(["--a","x y"])", {}},
        {R"(["--a",5,"x"])", {{"--a", "x"}}},
        {R"(["x"])", {}},
        {R"(["-x","1"])", {}},
        {R"(["---x","1"])", {}},
        {R"(["--a","-5"])", {{"--a", "-5"}}},
        {R"(["--wärme","1"])", {}},
        {R"(["--a","1","--a","2"])", {{"--a", "1"}, {"--a", "2"}}},
        {R"({"--a":"1"})", {}},
        {"null", {}},
        // Options that read or write files on the PC never reach the engine, nor do their values.
        {R"(["--mess-ffn","x","--logits-aus","l.bin","--imatrix","i","--toks-datei","t","--entwurf","e.gguf","--k","v"])",
         {{"--k", "v"}}},
        {R"(["--modell","m","--karten","1","--dienst","2","--stueck","1","--tp","1","--mtp","0","--eos","1","--batch","4"])",
         {}},
    };
    for (const Fall& f : faelle)
        EXPECT_EQ(ek::zusatz_optionen(nlohmann::json::parse(f.json)), f.paare) << f.json;
}
