#include "gguf.hpp"
#include "modellform.hpp"
#include "testmodelle.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using testgguf::Schreiber;

class TempDatei {
  public:
    explicit TempDatei(const std::vector<uint8_t>& b) {
        static int zaehler = 0;
        pfad_ = (fs::temp_directory_path() /
                 ("kern-gguf-" + std::to_string(getpid()) + "-" + std::to_string(zaehler++) + ".gguf"))
                    .string();
        std::ofstream f(pfad_, std::ios::binary);
        f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    }
    ~TempDatei() { fs::remove(pfad_); }
    const std::string& pfad() const { return pfad_; }

  private:
    std::string pfad_;
};

std::string fehlerText(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

TEST(Gguf, TestmodellWirdMitTabellenUndDatenGelesen) {
    testgguf::Form form;
    Schreiber s = testgguf::testmodell(form, testgguf::Speicher::Q8_0, 7);
    TempDatei d(s.bytes());
    kern::GgufModell m = kern::ggufOeffnen(d.pfad());
    EXPECT_EQ(m.meta.at("general.architecture").text, "qwen35");
    EXPECT_EQ(m.meta.at("general.architecture").zahl, 0);
    EXPECT_EQ(m.meta.at("qwen35.embedding_length").zahl, 256);
    EXPECT_FLOAT_EQ(static_cast<float>(m.meta.at("qwen35.attention.layer_norm_rms_epsilon").zahl), 1e-6f);
    EXPECT_EQ(m.meta.at("tokenizer.ggml.tokens").zahl, 320);
    EXPECT_TRUE(m.meta.at("tokenizer.ggml.tokens").liste.empty());
    EXPECT_EQ(m.meta.at("tokenizer.ggml.token_type").liste.size(), 320u);
    EXPECT_EQ(m.meta.at("tokenizer.ggml.add_bos_token").zahl, 0);

    const kern::GgufTensor& t = kern::tensorHolen(m, "blk.3.attn_q.weight");
    EXPECT_EQ(t.typ, 8u);
    EXPECT_EQ(t.dims, (std::vector<uint64_t>{256, 1024}));
    EXPECT_EQ(t.bytes, 256u / 32 * 34 * 1024);
    EXPECT_EQ(static_cast<size_t>(t.daten - m.basis) % 32, 0u);

    EXPECT_FALSE(m.tensoren.count("blk.0.attn_q.weight"));
    EXPECT_EQ(m.tensoren.size(), 1 + 5 * 5 + 3 * 9 + 2 * 6 + 4 + 2u);
}

// Tensor data of known values, with and without an alignment key, and a table that ends exactly on
// the alignment.
TEST(Gguf, DatenanfangFolgtDerAusrichtung) {
    for (uint64_t ausrichtung : {32u, 64u, 4096u}) {
        SCOPED_TRACE(ausrichtung);
        Schreiber s;
        if (ausrichtung != 32)
            s.u64("general.alignment", ausrichtung);
        std::vector<float> a(40), b(8);
        for (size_t i = 0; i < a.size(); ++i)
            a[i] = float(i) + 0.5f;
        for (size_t i = 0; i < b.size(); ++i)
            b[i] = -float(i);
        s.tensor("a", 0, {8, 5}, testgguf::alsF32(a));
        s.tensor("b", 0, {8}, testgguf::alsF32(b));
        auto bytes = s.bytes(3, ausrichtung);
        kern::GgufModell m = kern::ggufLesen(bytes.data(), bytes.size());
        const auto& ta = kern::tensorHolen(m, "a");
        const auto& tb = kern::tensorHolen(m, "b");
        EXPECT_EQ(size_t(ta.daten - bytes.data()) % ausrichtung, 0u);
        EXPECT_EQ(std::memcmp(ta.daten, a.data(), a.size() * 4), 0);
        EXPECT_EQ(std::memcmp(tb.daten, b.data(), b.size() * 4), 0);
        EXPECT_EQ(size_t(tb.daten - ta.daten), (160 + ausrichtung - 1) / ausrichtung * ausrichtung);
    }
    // A table that ends on a multiple of 32 keeps its data start there.
    for (size_t laenge = 1; laenge < 40; ++laenge) {
        Schreiber s;
        s.tensor(std::string(laenge, 'x'), 0, {8}, testgguf::alsF32(std::vector<float>(8, 1.0f)));
        auto bytes = s.bytes();
        size_t tabellenEnde = 24 + 8 + laenge + 4 + 8 + 4 + 8;
        kern::GgufModell m = kern::ggufLesen(bytes.data(), bytes.size());
        EXPECT_EQ(size_t(m.tensoren.begin()->second.daten - bytes.data()), (tabellenEnde + 31) / 32 * 32);
    }
}

TEST(Gguf, WerteUndFelder) {
    Schreiber s;
    s.wahr("ja", true);
    s.wahr("nein", false);
    s.text("t", "hallo");
    std::vector<int32_t> viele(10000);
    for (size_t i = 0; i < viele.size(); ++i)
        viele[i] = int32_t(i) - 5;
    s.ganzzahlen("viele", viele);
    s.texte("woerter", {"a", "bb", ""});
    s.f64("d", 0.25);
    s.roh("i8", 1, {0xff});
    s.roh("u16", 2, {0x34, 0x12});
    s.i32("neg", -7);
    s.u64("gross", 1ull << 40);
    s.u32("doppelt", 1);
    s.u32("doppelt", 2);
    auto b = s.bytes(77);
    kern::GgufModell m = kern::ggufLesen(b.data(), b.size()); // any version is read
    EXPECT_EQ(m.meta.at("ja").zahl, 1);
    EXPECT_EQ(m.meta.at("nein").zahl, 0);
    EXPECT_EQ(m.meta.at("t").text, "hallo");
    EXPECT_EQ(m.meta.at("t").zahl, 0);
    EXPECT_EQ(m.meta.at("viele").zahl, 10000);
    ASSERT_EQ(m.meta.at("viele").liste.size(), 4096u);
    EXPECT_EQ(m.meta.at("viele").liste[0], -5);
    EXPECT_EQ(m.meta.at("viele").liste[4095], 4090);
    EXPECT_EQ(m.meta.at("woerter").zahl, 3);
    EXPECT_TRUE(m.meta.at("woerter").liste.empty());
    EXPECT_EQ(m.meta.at("d").zahl, 0.25);
    EXPECT_EQ(m.meta.at("i8").zahl, -1);
    EXPECT_EQ(m.meta.at("u16").zahl, 0x1234);
    EXPECT_EQ(m.meta.at("neg").zahl, -7);
    EXPECT_EQ(m.meta.at("gross").zahl, double(1ull << 40));
    EXPECT_EQ(m.meta.at("doppelt").zahl, 2) << "der spaetere Eintrag ersetzt den frueheren";
}

TEST(Gguf, TypNamen) {
    EXPECT_STREQ(kern::typName(8), "Q8_0");
    EXPECT_STREQ(kern::typName(14), "Q6_K");
    EXPECT_STREQ(kern::typName(29), "IQ1_M");
    EXPECT_STREQ(kern::typName(30), "BF16");
    for (uint32_t t : {4u, 5u, 9u, 15u, 24u, 28u, 31u, 1000u})
        EXPECT_STREQ(kern::typName(t), "?") << t;
}

TEST(Gguf, SchliessenBehaeltDieTabellen) {
    testgguf::Form form;
    TempDatei d(testgguf::testmodell(form, testgguf::Speicher::Bf16, 3).bytes());
    kern::GgufModell m = kern::ggufOeffnen(d.pfad());
    ASSERT_NE(kern::tensorHolen(m, "output.weight").daten, nullptr);
    kern::ggufSchliessen(m);
    const auto& t = kern::tensorHolen(m, "output.weight");
    EXPECT_EQ(t.daten, nullptr);
    EXPECT_EQ(t.typ, 30u);
    EXPECT_EQ(t.dims, (std::vector<uint64_t>{256, 320}));
    EXPECT_EQ(m.meta.at("qwen35.block_count").zahl, 5);
    EXPECT_EQ(fehlerText([&] { kern::tensorHolen(m, "blk.9.ffn_up.weight"); }),
              "Tensor fehlt: blk.9.ffn_up.weight");
}

// The broken files, each refused with its text by the reader or by the model form.
TEST(Gguf, KaputteModelleWerdenAbgelehnt) {
    for (const testgguf::KaputtFall& f : testgguf::kaputteFaelle()) {
        SCOPED_TRACE(f.text);
        TempDatei d(testgguf::kaputtesModell(f.art));
        std::string text = fehlerText([&] {
            kern::GgufModell m = kern::ggufOeffnen(d.pfad());
            kern::hyperparameterLesen(m);
        });
        EXPECT_EQ(text.substr(0, f.text.size()), f.text);
    }
    EXPECT_EQ(fehlerText([] { kern::ggufOeffnen("/gibt/es/nicht.gguf"); }),
              "GGUF nicht lesbar: /gibt/es/nicht.gguf");
    std::vector<uint8_t> falsch = {'G', 'G', 'U', 'X', 3, 0, 0, 0};
    TempDatei d(falsch);
    EXPECT_EQ(fehlerText([&] { kern::ggufOeffnen(d.pfad()); }), "keine GGUF-Datei");
}

// Every cut of a valid file is refused with a runtime error, never read past its end.
TEST(Gguf, JederAbschnittDerDateiWirdAbgelehnt) {
    Schreiber s;
    s.text("general.architecture", "qwen35");
    s.ganzzahlen("feld", {1, 2, 3});
    s.texte("woerter", {"x", "yz"});
    s.tensor("w", 8, {64, 2}, testgguf::alsQ8_0(std::vector<float>(128, 0.5f), 64));
    s.tensor("n", 0, {4}, testgguf::alsF32({1, 2, 3, 4}));
    auto voll = s.bytes();
    {
        kern::GgufModell m = kern::ggufLesen(voll.data(), voll.size());
        EXPECT_EQ(m.tensoren.size(), 2u);
    }
    // The data of the last tensor ends 16 bytes before the file's end (its alignment padding).
    for (size_t n = 0; n + 16 < voll.size(); ++n) {
        std::vector<uint8_t> teil(voll.begin(), voll.begin() + long(n));
        EXPECT_FALSE(fehlerText([&] { kern::ggufLesen(teil.data(), teil.size()); }).empty()) << n;
    }
}

TEST(Gguf, UngueltigeGroessenWerdenAbgelehnt) {
    struct Fall {
        const char* was;
        std::function<void(Schreiber&)> bau;
        std::string text;
    };
    const Fall faelle[] = {
        {"Ausrichtung 0", [](Schreiber& s) { s.u32("general.alignment", 0); },
         "GGUF beschaedigt: Ausrichtung"},
        {"Tensor hinter dem Ende",
         [](Schreiber& s) { s.tensor("t", 0, {1000}, testgguf::alsF32(std::vector<float>(4))); },
         "GGUF beschaedigt: Tensor t reicht ueber das Dateiende"},
        {"unbekannter Tensortyp", [](Schreiber& s) { s.tensor("t", 9, {4}, std::vector<uint8_t>(4)); },
         "GGUF beschaedigt: Tensor t hat den unbekannten Typ 9"},
        {"halber Block", [](Schreiber& s) { s.tensor("t", 8, {16}, std::vector<uint8_t>(34)); },
         "GGUF beschaedigt: Tensor t: Zeilenlaenge 16"},
        {"ueberlaufende Groesse",
         [](Schreiber& s) {
             s.tensor("t", 0, {1ull << 33, 1ull << 33}, std::vector<uint8_t>(4));
         },
         "GGUF beschaedigt: Tensor t ist zu gross"},
        {"Feld zu lang",
         [](Schreiber& s) {
             std::vector<uint8_t> w = {5, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x0f};
             s.roh("f", 9, w);
         },
         "GGUF beschaedigt: Feld mit"},
    };
    for (const Fall& f : faelle) {
        SCOPED_TRACE(f.was);
        Schreiber s;
        f.bau(s);
        auto b = s.bytes();
        std::string text = fehlerText([&] { kern::ggufLesen(b.data(), b.size()); });
        EXPECT_EQ(text.substr(0, f.text.size()), f.text) << text;
    }
}

TEST(Modellform, AusDemTestmodell) {
    testgguf::Form form;
    auto b = testgguf::testmodell(form, testgguf::Speicher::Q8_0, 1).bytes();
    kern::GgufModell m = kern::ggufLesen(b.data(), b.size());
    kern::Modellform f = kern::hyperparameterLesen(m);
    EXPECT_EQ(f.dim, 256);
    EXPECT_EQ(f.nL, 4);
    EXPECT_EQ(f.ffn, 512);
    EXPECT_EQ(f.nH, 4);
    EXPECT_EQ(f.nKv, 2);
    EXPECT_EQ(f.hd, 128);
    EXPECT_EQ(f.nRot, 64);
    EXPECT_EQ(f.convK, 4);
    EXPECT_EQ(f.dK, 64);
    EXPECT_EQ(f.nKH, 2);
    EXPECT_EQ(f.nVH, 8);
    EXPECT_EQ(f.dInner, 512);
    EXPECT_EQ(f.dV, 64);
    EXPECT_EQ(f.nVok, 320);
    EXPECT_EQ(f.ropeBasis, 1e7);
    EXPECT_EQ(f.eps, 1e-6f);
    EXPECT_EQ(f.istAttn, (std::vector<bool>{false, false, false, true}));
}

// A small metadata set of the architecture; `aendern` adjusts it before the output tensor is added.
std::vector<uint8_t> form(const std::function<void(Schreiber&)>& aendern, bool mtpSchluessel = true) {
    Schreiber s;
    const std::string a = "qwen35.";
    s.u32(a + "block_count", 49);
    if (mtpSchluessel)
        s.u32(a + "nextn_predict_layers", 1);
    s.f32(a + "embedding_length", 4096.0f);
    for (const char* k :
         {"feed_forward_length", "attention.head_count", "attention.head_count_kv", "attention.key_length",
          "rope.dimension_count", "ssm.conv_kernel", "ssm.state_size", "ssm.group_count"})
        s.u32(a + k, 4);
    s.f64(a + "rope.freq_base", 1e6);
    s.f32(a + "attention.layer_norm_rms_epsilon", 1e-6f);
    aendern(s);
    s.tensor("output.weight", 0, {4}, testgguf::alsF32({0, 0, 0, 0}));
    s.tensor("blk.2.attn_q.weight", 0, {4}, testgguf::alsF32({0, 0, 0, 0}));
    // A real file has tensors for every layer; the reader refuses a block count beyond the table.
    for (int n = 0; n < 49; ++n)
        s.tensor("blk." + std::to_string(n) + ".attn_norm.weight", 0, {4}, testgguf::alsF32({0, 0, 0, 0}));
    return s.bytes();
}

TEST(Modellform, GrenzfaelleDerSchluessel) {
    auto nVH = [](uint32_t vh, uint32_t inner) {
        return [=](Schreiber& s) {
            s.u32("qwen35.ssm.time_step_rank", vh);
            s.u32("qwen35.ssm.inner_size", inner);
        };
    };
    {
        auto b = form(nVH(32, 4096));
        kern::GgufModell m = kern::ggufLesen(b.data(), b.size());
        kern::Modellform f = kern::hyperparameterLesen(m);
        EXPECT_EQ(f.nL, 48);
        EXPECT_EQ(f.dim, 4096) << "eine als Kommazahl gespeicherte Groesse";
        EXPECT_EQ(f.dV, 128);
        EXPECT_EQ(f.nVok, 1) << "ein eindimensionales output.weight";
        ASSERT_EQ(f.istAttn.size(), 48u);
        EXPECT_TRUE(f.istAttn[2]);
        EXPECT_FALSE(f.istAttn[3]);
    }
    {
        auto b = form(nVH(3, 100), false);
        kern::GgufModell m = kern::ggufLesen(b.data(), b.size());
        kern::Modellform f = kern::hyperparameterLesen(m);
        EXPECT_EQ(f.nL, 49);
        EXPECT_EQ(f.dV, 33);
    }
    struct Fall {
        std::function<void(Schreiber&)> bau;
        std::string text;
    };
    const Fall faelle[] = {
        {nVH(0, 4096), "Metadatum qwen35.ssm.time_step_rank muss groesser als 0 sein"},
        {[](Schreiber& s) { s.text("qwen35.ssm.time_step_rank", "32"); },
         "Metadatum ist keine Zahl: qwen35.ssm.time_step_rank"},
        {[](Schreiber& s) { s.u32("qwen35.ssm.time_step_rank", 32); },
         "Metadatum fehlt: qwen35.ssm.inner_size"},
        // Billions of layers in a small file: refused before any per-layer lookup.
        {[&](Schreiber& s) {
             s.u32("qwen35.block_count", 2000000000);
             nVH(32, 4096)(s);
         },
         "Metadatum qwen35.block_count (2000000000) passt nicht zu den 51 Tensoren der Datei"},
    };
    for (const Fall& f : faelle) {
        auto b = form(f.bau);
        kern::GgufModell m = kern::ggufLesen(b.data(), b.size());
        EXPECT_EQ(fehlerText([&] { kern::hyperparameterLesen(m); }), f.text);
    }
}

} // namespace
