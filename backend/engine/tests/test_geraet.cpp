#include "hip-geraet.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace {

const geraet::Kernel testK{"testK", 256};

class Geraet : public ::testing::Test {
  protected:
    void SetUp() override { geraet::einrichten("3:1,4:2"); }
    void TearDown() override { geraet::einrichten("1:24"); }
};

TEST(GeraetOhneLaufzeit, JederAufrufMeldetKeineKarte) {
    for (const char* text : {"keine", "0", "", "3", "x:24", "3:0", "3:-1", "3:24,"}) {
        SCOPED_TRACE(text);
        geraet::einrichten(text);
        int n = -1;
        EXPECT_EQ(hipGetDeviceCount(&n), hipErrorNoDevice);
        EXPECT_EQ(n, 0);
        void* p = reinterpret_cast<void*>(1);
        EXPECT_EQ(hipMalloc(&p, 16), hipErrorNoDevice);
        hipStream_t s = nullptr;
        EXPECT_EQ(hipStreamCreate(&s), hipErrorNoDevice);
        bool lief = false;
        EXPECT_EQ(geraet::starten(testK, 1, 1, nullptr, [&] { lief = true; }), hipErrorNoDevice);
        EXPECT_FALSE(lief);
        EXPECT_EQ(hipGetLastError(), hipErrorNoDevice);
        EXPECT_EQ(hipGetLastError(), hipSuccess);
    }
    geraet::einrichten("1:24");
}

TEST_F(Geraet, KartenlisteMitBusUndGroesse) {
    int n = 0;
    ASSERT_EQ(hipGetDeviceCount(&n), hipSuccess);
    ASSERT_EQ(n, 2);
    int bus = -1;
    ASSERT_EQ(hipDeviceGetAttribute(&bus, hipDeviceAttributePciBusId, 1), hipSuccess);
    EXPECT_EQ(bus, 4);
    ASSERT_EQ(hipSetDevice(1), hipSuccess);
    size_t frei = 0, gesamt = 0;
    ASSERT_EQ(hipMemGetInfo(&frei, &gesamt), hipSuccess);
    EXPECT_EQ(gesamt, size_t(2'000'000'000));
    EXPECT_EQ(frei, gesamt);
    EXPECT_EQ(hipSetDevice(2), hipErrorInvalidDevice);
    int takt = 0;
    ASSERT_EQ(hipDeviceGetAttribute(&takt, hipDeviceAttributeWallClockRate, 0), hipSuccess);
    EXPECT_EQ(takt, 100000);
}

TEST_F(Geraet, AnlagenZaehlenGegenDieKartengroesse) {
    ASSERT_EQ(hipSetDevice(0), hipSuccess);
    void* a = nullptr;
    ASSERT_EQ(hipMalloc(&a, 600'000'000), hipSuccess);
    size_t frei = 0, gesamt = 0;
    ASSERT_EQ(hipMemGetInfo(&frei, &gesamt), hipSuccess);
    EXPECT_EQ(frei, size_t(400'000'000));
    void* b = reinterpret_cast<void*>(1);
    EXPECT_EQ(hipMalloc(&b, 400'000'001), hipErrorOutOfMemory);
    EXPECT_EQ(b, nullptr);
    EXPECT_EQ(geraet::belegt(1), 0u);
    int x = 0;
    EXPECT_EQ(hipFree(&x), hipErrorInvalidValue);
    ASSERT_EQ(hipFree(a), hipSuccess);
    EXPECT_EQ(geraet::belegt(0), 0u);
}

TEST_F(Geraet, StromLaeuftInReihenfolgeAufEigenemFaden) {
    hipStream_t s = nullptr;
    ASSERT_EQ(hipStreamCreateWithPriority(&s, hipStreamNonBlocking, -1), hipSuccess);
    std::vector<int> folge;
    std::atomic<bool> fremderFaden{true};
    auto aufrufer = std::this_thread::get_id();
    for (int i = 0; i < 500; ++i)
        ASSERT_EQ(geraet::starten(testK, 1, 64, s,
                                  [&, i] {
                                      if (std::this_thread::get_id() == aufrufer)
                                          fremderFaden = false;
                                      folge.push_back(i);
                                  }),
                  hipSuccess);
    ASSERT_EQ(hipStreamSynchronize(s), hipSuccess);
    ASSERT_EQ(folge.size(), 500u);
    for (int i = 0; i < 500; ++i)
        ASSERT_EQ(folge[i], i);
    EXPECT_TRUE(fremderFaden);
    EXPECT_EQ(hipStreamDestroy(s), hipSuccess);
}

TEST_F(Geraet, NullstromWartetAufBlockierendeStroemeUndLaeuftSofort) {
    hipStream_t s = nullptr;
    ASSERT_EQ(hipStreamCreate(&s), hipSuccess);
    std::atomic<int> wert{0};
    ASSERT_EQ(geraet::starten(testK, 1, 1, s,
                              [&] {
                                  std::this_thread::sleep_for(std::chrono::milliseconds(30));
                                  wert = 1;
                              }),
              hipSuccess);
    int gesehen = -1;
    ASSERT_EQ(geraet::starten(testK, 1, 1, nullptr, [&] { gesehen = wert; }), hipSuccess);
    EXPECT_EQ(gesehen, 1);
    int quelle = 7, ziel = 0;
    ASSERT_EQ(hipMemcpy(&ziel, &quelle, sizeof ziel, hipMemcpyHostToDevice), hipSuccess);
    EXPECT_EQ(ziel, 7);
    EXPECT_EQ(hipStreamDestroy(s), hipSuccess);
}

TEST_F(Geraet, EreignisOrdnetZweiStroeme) {
    hipStream_t a = nullptr, b = nullptr;
    hipEvent_t e = nullptr;
    ASSERT_EQ(hipStreamCreateWithFlags(&a, hipStreamNonBlocking), hipSuccess);
    ASSERT_EQ(hipStreamCreateWithFlags(&b, hipStreamNonBlocking), hipSuccess);
    ASSERT_EQ(hipEventCreateWithFlags(&e, hipEventDefault), hipSuccess);
    std::atomic<int> wert{0};
    int gesehen = -1;
    ASSERT_EQ(geraet::starten(testK, 1, 1, a,
                              [&] {
                                  std::this_thread::sleep_for(std::chrono::milliseconds(30));
                                  wert = 5;
                              }),
              hipSuccess);
    ASSERT_EQ(hipEventRecord(e, a), hipSuccess);
    ASSERT_EQ(hipStreamWaitEvent(b, e, 0), hipSuccess);
    ASSERT_EQ(geraet::starten(testK, 1, 1, b, [&] { gesehen = wert; }), hipSuccess);
    ASSERT_EQ(hipStreamSynchronize(b), hipSuccess);
    EXPECT_EQ(gesehen, 5);
    EXPECT_EQ(hipEventQuery(e), hipSuccess);
    float ms = -1;
    hipEvent_t e2 = nullptr;
    ASSERT_EQ(hipEventCreate(&e2), hipSuccess);
    ASSERT_EQ(hipEventRecord(e2, a), hipSuccess);
    ASSERT_EQ(hipEventSynchronize(e2), hipSuccess);
    EXPECT_EQ(hipEventElapsedTime(&ms, e, e2), hipSuccess);
    EXPECT_GE(ms, 0.0f);
    EXPECT_EQ(hipEventDestroy(e), hipSuccess);
    EXPECT_EQ(hipEventDestroy(e2), hipSuccess);
    EXPECT_EQ(hipStreamDestroy(a), hipSuccess);
    EXPECT_EQ(hipStreamDestroy(b), hipSuccess);
}

TEST_F(Geraet, GraphSpieltDieErfasstenStartsMitIhrenWertenAb) {
    hipStream_t s = nullptr;
    ASSERT_EQ(hipStreamCreateWithFlags(&s, hipStreamNonBlocking), hipSuccess);
    std::vector<int> spur;
    int faktor = 3;
    ASSERT_EQ(hipStreamBeginCapture(s, hipStreamCaptureModeThreadLocal), hipSuccess);
    for (int i = 0; i < 2; ++i)
        ASSERT_EQ(geraet::starten(testK, 1, 1, s, [&spur, faktor, i] { spur.push_back(faktor * 10 + i); }),
                  hipSuccess);
    hipGraph_t g = nullptr;
    ASSERT_EQ(hipStreamEndCapture(s, &g), hipSuccess);
    ASSERT_EQ(hipStreamSynchronize(s), hipSuccess);
    EXPECT_TRUE(spur.empty()) << "die Erfassung darf nichts ausfuehren";
    faktor = 9; // a by-value argument changed after the capture has no effect
    hipGraphExec_t ausf = nullptr;
    ASSERT_EQ(hipGraphInstantiate(&ausf, g, nullptr, nullptr, 0), hipSuccess);
    for (int r = 0; r < 3; ++r)
        ASSERT_EQ(hipGraphLaunch(ausf, s), hipSuccess);
    ASSERT_EQ(hipStreamSynchronize(s), hipSuccess);
    EXPECT_EQ(spur, (std::vector<int>{30, 31, 30, 31, 30, 31}));
    EXPECT_EQ(hipGraphExecDestroy(ausf), hipSuccess);
    EXPECT_EQ(hipGraphDestroy(g), hipSuccess);
    EXPECT_EQ(hipStreamDestroy(s), hipSuccess);
}

TEST_F(Geraet, SynchronerAufrufMachtDieErfassungUngueltig) {
    hipStream_t s = nullptr;
    ASSERT_EQ(hipStreamCreate(&s), hipSuccess);
    ASSERT_EQ(hipStreamBeginCapture(s, hipStreamCaptureModeThreadLocal), hipSuccess);
    int a = 1, b = 0;
    EXPECT_EQ(hipMemcpy(&b, &a, sizeof a, hipMemcpyHostToHost), hipErrorStreamCaptureUnsupported);
    EXPECT_EQ(b, 0);
    hipGraph_t g = reinterpret_cast<hipGraph_t>(1);
    EXPECT_EQ(hipStreamEndCapture(s, &g), hipErrorStreamCaptureInvalidated);
    EXPECT_EQ(g, nullptr);
    EXPECT_EQ(hipStreamDestroy(s), hipSuccess);
}

TEST_F(Geraet, UngueltigerStartSetztDenLetztenFehler) {
    hipGetLastError();
    bool lief = false;
    EXPECT_EQ(geraet::starten(testK, 1, 257, nullptr, [&] { lief = true; }), hipErrorInvalidConfiguration);
    EXPECT_EQ(geraet::starten(testK, dim3(0), 1, nullptr, [&] { lief = true; }),
              hipErrorInvalidConfiguration);
    EXPECT_FALSE(lief);
    EXPECT_EQ(hipGetLastError(), hipErrorInvalidConfiguration);
    EXPECT_EQ(hipGetLastError(), hipSuccess);
}

TEST_F(Geraet, StartprotokollNenntDieKernel) {
    geraet::protokollSchalten(true);
    const geraet::Kernel a{"gemvNK<3>", 128}, b{"qkK", 128};
    ASSERT_EQ(geraet::starten(a, 4, 128, nullptr, [] {}), hipSuccess);
    ASSERT_EQ(geraet::starten(b, 1, 129, nullptr, [] {}), hipErrorInvalidConfiguration);
    ASSERT_EQ(geraet::starten(b, 1, 64, nullptr, [] {}), hipSuccess);
    EXPECT_EQ(geraet::protokollNehmen(), (std::vector<std::string>{"gemvNK<3>", "qkK"}));
    geraet::protokollSchalten(false);
    hipGetLastError();
}

TEST_F(Geraet, KartenResetGibtAllesFrei) {
    ASSERT_EQ(hipSetDevice(1), hipSuccess);
    void* p = nullptr;
    ASSERT_EQ(hipMalloc(&p, 1000), hipSuccess);
    hipStream_t s = nullptr;
    ASSERT_EQ(hipStreamCreate(&s), hipSuccess);
    EXPECT_EQ(geraet::belegt(1), 1000u);
    ASSERT_EQ(hipDeviceReset(), hipSuccess);
    EXPECT_EQ(geraet::belegt(1), 0u);
    EXPECT_EQ(hipFree(p), hipErrorInvalidValue) << "nach dem Reset gehoert der Zeiger keiner Karte mehr";
    ASSERT_EQ(hipSetDevice(0), hipSuccess);
}

TEST_F(Geraet, GepinnterSpeicherIstAufDerKarteSichtbar) {
    void* h = nullptr;
    ASSERT_EQ(hipHostMalloc(&h, 64, hipHostMallocPortable | hipHostMallocMapped | hipHostMallocCoherent),
              hipSuccess);
    void* d = nullptr;
    ASSERT_EQ(hipHostGetDevicePointer(&d, h, 0), hipSuccess);
    ASSERT_EQ(geraet::starten(testK, 1, 1, nullptr, [d] { static_cast<int*>(d)[0] = 42; }), hipSuccess);
    EXPECT_EQ(static_cast<int*>(h)[0], 42);
    int x = 0;
    EXPECT_EQ(hipHostGetDevicePointer(&d, &x, 0), hipErrorInvalidValue);
    EXPECT_EQ(hipHostFree(h), hipSuccess);
    EXPECT_EQ(hipHostFree(h), hipErrorInvalidValue);
}

TEST(GeraetParallel, JederIndexGenauEinmal) {
    for (int64_t n : {0, 1, 7, 1000, 100003}) {
        std::vector<std::atomic<int>> treffer(static_cast<size_t>(n));
        geraet::parallel(n, 97, [&](int64_t a, int64_t b) {
            for (int64_t i = a; i < b; ++i)
                treffer[static_cast<size_t>(i)]++;
        });
        for (int64_t i = 0; i < n; ++i)
            ASSERT_EQ(treffer[static_cast<size_t>(i)], 1) << n << " " << i;
    }
}

// The pool grows and shrinks to the count asked: a job then runs on at most that many threads, and
// every index still exactly once.
TEST(GeraetParallel, FadenzahlWieGesetzt) {
    for (int n : {3, 1, 4}) {
        geraet::faedenSetzen(n);
        EXPECT_EQ(geraet::faeden(), n);
        std::mutex m;
        std::set<std::thread::id> faeden;
        std::vector<std::atomic<int>> treffer(4000);
        geraet::parallel(4000, 10, [&](int64_t a, int64_t b) {
            {
                std::lock_guard l(m);
                faeden.insert(std::this_thread::get_id());
            }
            for (int64_t i = a; i < b; ++i)
                treffer[size_t(i)]++;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        });
        EXPECT_LE(faeden.size(), size_t(n));
        if (n > 1) {
            EXPECT_GT(faeden.size(), 1u);
        }
        for (const auto& t : treffer)
            ASSERT_EQ(t, 1);
    }
    geraet::faedenSetzen(0);
    EXPECT_EQ(geraet::faeden(), geraet::faedenVorgabe());
}

} // namespace
