// The card resource registry, the VRAM guard and the process-wide error paths.
#include "fehler.hpp"
#include "ressourcen.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace {

std::string abbruchText(const std::function<void()>& f, int* code = nullptr) {
    try {
        f();
    } catch (const kern::Abbruch& a) {
        if (code)
            *code = a.code;
        return a.text;
    }
    return "";
}

class Ressourcen : public ::testing::Test {
  protected:
    void SetUp() override {
        geraet::einrichten("3:2,4:2");
        kern::registerVergessen();
        kern::hostAlleFreigeben(nullptr);
        kern::wacheSchalten(false);
        kern::wacheGBSetzen(23.9);
        for (int k = 0; k < 16; ++k)
            kern::wacheFremdSetzen(k, 0);
    }
    void TearDown() override {
        kern::bibliotheksModusSetzen(false);
        kern::abbruchMerkerSetzen(false);
        kern::wacheSchalten(false);
        kern::wacheGBSetzen(23.9);
        kern::registerVergessen();
        kern::hostAlleFreigeben(nullptr);
        geraet::einrichten("1:24");
    }
};

TEST_F(Ressourcen, KarteFreigebenGibtAllesDerKarteZurueck) {
    EXPECT_EQ(kern::anlegen(nullptr, 16), hipErrorInvalidValue);
    ASSERT_EQ(hipSetDevice(0), hipSuccess);
    void *a = nullptr, *b = nullptr, *c = nullptr;
    ASSERT_EQ(kern::anlegen(&a, 1000), hipSuccess);
    ASSERT_EQ(kern::anlegen(&b, 500), hipSuccess);
    hipStream_t s1, s2;
    hipEvent_t e;
    ASSERT_EQ(kern::stromAnlegen(&s1, hipStreamNonBlocking), hipSuccess);
    ASSERT_EQ(kern::stromAnlegenPrio(&s2, 0, -1), hipSuccess);
    ASSERT_EQ(kern::ereignisAnlegen(&e, hipEventDisableTiming), hipSuccess);
    ASSERT_EQ(hipStreamBeginCapture(s1, hipStreamCaptureModeThreadLocal), hipSuccess);
    ASSERT_EQ(hipMemsetAsync(a, 1, 10, s1), hipSuccess);
    hipGraph_t g;
    ASSERT_EQ(hipStreamEndCapture(s1, &g), hipSuccess);
    hipGraphExec_t ge;
    ASSERT_EQ(kern::graphInstanziieren(&ge, g), hipSuccess);
    ASSERT_EQ(hipSetDevice(1), hipSuccess);
    ASSERT_EQ(kern::anlegen(&c, 300), hipSuccess);
    EXPECT_EQ(kern::eigeneBytes(0), 1500);
    EXPECT_EQ(kern::eigeneBytes(1), 300);
    EXPECT_EQ(kern::registerZaehlen(), 7);

    std::string bericht;
    EXPECT_EQ(kern::karteFreigeben(0, &bericht), 0);
    EXPECT_EQ(bericht,
              "Karte 0: 1 Graphen, 1 Ereignisse, 2 Stroeme, 2 Speicher-Anlagen freigegeben, noch offen 0");
    EXPECT_EQ(kern::eigeneBytes(0), 0);
    EXPECT_EQ(kern::spitzeBytes(0), 1500);
    EXPECT_EQ(geraet::belegt(0), 0u) << "die Karte selbst haelt nichts mehr";
    EXPECT_EQ(kern::registerZaehlen(), 1);
    EXPECT_EQ(kern::karteFreigeben(0, &bericht), 0);
    EXPECT_EQ(bericht,
              "Karte 0: 0 Graphen, 0 Ereignisse, 0 Stroeme, 0 Speicher-Anlagen freigegeben, noch offen 0");
    EXPECT_EQ(hipGraphDestroy(g), hipSuccess);
}

TEST_F(Ressourcen, KarteDieNichtMehrWaehlbarIstZaehltAlsOffen) {
    ASSERT_EQ(hipSetDevice(1), hipSuccess);
    for (int i = 0; i < 5; ++i) {
        void* p;
        ASSERT_EQ(kern::anlegen(&p, 64), hipSuccess);
    }
    hipStream_t s;
    ASSERT_EQ(kern::stromAnlegen(&s, 0), hipSuccess);
    ASSERT_EQ(kern::stromAnlegen(&s, 0), hipSuccess);
    geraet::einrichten("3:2"); // card 1 is gone; its objects went with it
    std::string bericht;
    EXPECT_EQ(kern::karteFreigeben(1, &bericht), 7);
    EXPECT_EQ(bericht,
              "Karte 1: 0 Graphen, 0 Ereignisse, 0 Stroeme, 0 Speicher-Anlagen freigegeben, noch offen 7");
    EXPECT_EQ(kern::registerZaehlen(), 0);
}

TEST_F(Ressourcen, FremdeZeigerUndGepinnterSpeicher) {
    void* fremd = nullptr;
    ASSERT_EQ(hipMalloc(&fremd, 100), hipSuccess);
    EXPECT_EQ(kern::freigeben(fremd), hipSuccess);
    EXPECT_EQ(kern::eigeneBytes(0), 0);
    EXPECT_EQ(geraet::belegt(0), 0u);

    void *h1 = nullptr, *h2 = nullptr, *d = nullptr;
    ASSERT_EQ(kern::hostAnlegen(&h1, 64, hipHostMallocMapped), hipSuccess);
    ASSERT_EQ(kern::hostAnlegen(&h2, 64, hipHostMallocMapped), hipSuccess);
    ASSERT_EQ(kern::anlegen(&d, 64), hipSuccess);
    ASSERT_EQ(kern::hostFreigeben(h2), hipSuccess);
    EXPECT_EQ(kern::registerZaehlen(), 2);
    ASSERT_EQ(hipDeviceReset(), hipSuccess);
    kern::registerVergessen();
    EXPECT_EQ(kern::registerZaehlen(), 1) << "nur der gepinnte Puffer bleibt gelistet";
    std::string bericht;
    EXPECT_EQ(kern::hostAlleFreigeben(&bericht), 0);
    EXPECT_EQ(bericht, "Host: 1 gepinnte Puffer freigegeben, noch offen 0");
    EXPECT_EQ(kern::registerZaehlen(), 0);
}

TEST_F(Ressourcen, KopienInStueckenUndAbbruch) {
    const uint64_t n = (64ull << 20) + 1;
    std::vector<uint8_t> quelle(n), ziel(n, 0);
    for (uint64_t i = 0; i < n; ++i)
        quelle[i] = uint8_t(i * 7 + (i >> 20));
    ASSERT_EQ(kern::kopieren(ziel.data(), quelle.data(), n, hipMemcpyHostToDevice), hipSuccess);
    EXPECT_EQ(std::memcmp(ziel.data(), quelle.data(), n), 0);
    ASSERT_EQ(kern::fuellen(ziel.data(), 0, n), hipSuccess);
    EXPECT_EQ(ziel[n - 1], 0);

    kern::abbruchMerkerSetzen(true);
    kern::pruefStelle("anlage"); // outside library mode the flag does nothing
    kern::bibliotheksModusSetzen(true);
    int code = 0;
    EXPECT_EQ(
        abbruchText([&] { kern::kopieren(ziel.data(), quelle.data(), n, hipMemcpyHostToDevice); }, &code),
        "Laden abgebrochen");
    EXPECT_EQ(code, 11);
    EXPECT_EQ(ziel[0], 0) << "kein Stueck wurde kopiert";
    void* p = reinterpret_cast<void*>(1);
    EXPECT_EQ(abbruchText([&] { kern::anlegen(&p, 16); }), "Laden abgebrochen");
    EXPECT_EQ(geraet::belegt(0), 0u);
}

TEST_F(Ressourcen, WacheRechnetMitEigenemFremdemUndKartensicht) {
    struct Fall {
        double belegt, neu;
        bool passt;
    };
    const Fall faelle[] = {{15e9, 8.9e9, true}, {15e9, 8.9e9 + 1, false},
                           {20e9, 0, true},     {std::nan(""), 1, false},
                           {-1, 1, false},      {0, std::numeric_limits<double>::infinity(), false}};
    for (const Fall& f : faelle)
        EXPECT_EQ(kern::passtUnterGrenze(f.belegt, f.neu, 23.9), f.passt) << f.belegt << " + " << f.neu;

    kern::wacheSchalten(true);
    kern::wacheGBSetzen(1.0);
    kern::wacheFremdSetzen(0, 0.5e9);
    kern::wacheFremdAnheben(0, 0.1e9); // smaller: no change
    void* p = reinterpret_cast<void*>(1);
    EXPECT_EQ(kern::anlegen(&p, 600'000'000), hipErrorOutOfMemory);
    EXPECT_EQ(p, nullptr);
    ASSERT_EQ(kern::anlegen(&p, 400'000'000), hipSuccess);
    kern::bibliotheksModusSetzen(true);
    int code = 0;
    void* q = reinterpret_cast<void*>(1);
    EXPECT_EQ(
        abbruchText([&] { kern::anlegen(&q, 200'000'000); }, &code),
        "Grafikspeicher reicht nicht: Karte Bus 3 hat 0.9 GB belegt, das naechste Stueck braucht 0.2 GB, die "
        "Grenze ist 1.0 GB");
    EXPECT_EQ(code, 5);
    EXPECT_EQ(q, nullptr);
    EXPECT_EQ(geraet::belegt(0), 400'000'000u);
    // Other programs' use of the card counts fully: here an allocation outside the registry.
    ASSERT_EQ(hipSetDevice(1), hipSuccess);
    void* fremd = nullptr;
    ASSERT_EQ(hipMalloc(&fremd, 900'000'000), hipSuccess);
    EXPECT_EQ(
        abbruchText([&] { kern::anlegen(&q, 200'000'000); }),
        "Grafikspeicher reicht nicht: Karte Bus 4 hat 0.9 GB belegt, das naechste Stueck braucht 0.2 GB, die "
        "Grenze ist 1.0 GB");
    EXPECT_EQ(hipFree(fremd), hipSuccess);
    EXPECT_EQ(kern::freigeben(p), hipSuccess);
}

TEST(Prozess, GrenzeUndBeenden) {
    struct Fall {
        double ein, aus;
    };
    for (Fall f : {Fall{0.5, 23.9}, Fall{24, 23.9}, Fall{std::numeric_limits<double>::infinity(), 23.9},
                   Fall{12, 12}, Fall{1, 1}}) {
        kern::wacheGBSetzen(f.ein);
        EXPECT_EQ(kern::wacheGB(), f.aus) << f.ein;
    }
    kern::wacheGBSetzen(23.9);
    kern::bibliotheksModusSetzen(true);
    struct Ende {
        int status, code, erwartet;
        const char* text;
    };
    for (Ende e : {Ende{2, 0, 20, "Kern-Abbruch (Code 2)"}, Ende{3, 24, 24, "Kern-Abbruch (Code 3)"},
                   Ende{1, 0, 21, "Kern-Abbruch (Code 1)"}}) {
        int code = 0;
        EXPECT_EQ(abbruchText([&] { kern::beenden(e.status, e.code); }, &code), e.text);
        EXPECT_EQ(code, e.erwartet);
    }
    struct Hip {
        hipError_t f;
        int code;
    };
    for (Hip h : {Hip{hipErrorOutOfMemory, 5}, Hip{hipErrorNoDevice, 1}, Hip{hipErrorInvalidDevice, 1},
                  Hip{hipErrorInvalidValue, 8}}) {
        int code = 0;
        EXPECT_EQ(abbruchText(
                      [&] { kern::hipFehler(h.f, "hipSetDevice(karte)", "backend/engine/hip/engine/x", 7); },
                      &code),
                  std::string("HIP-Fehler hipSetDevice(karte) @ backend/engine/hip/engine/x:7: ") +
                      hipGetErrorString(h.f));
        EXPECT_EQ(code, h.code);
    }
    kern::bibliotheksModusSetzen(false);
    EXPECT_EXIT(kern::hipFehler(hipErrorOutOfMemory, "hipMalloc(&p, n)", "backend/engine/hip/engine/y", 3),
                testing::ExitedWithCode(1),
                "HIP-Fehler hipMalloc\\(&p, n\\) @ backend/engine/hip/engine/y:3: out of memory");
    EXPECT_EXIT(kern::beenden(2, 0), testing::ExitedWithCode(2), "");
}

} // namespace
