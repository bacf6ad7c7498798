// The importance matrix, the card time stamps and the FFN activation measurement. The measurement is
// process-wide and writes its last records at exit, so each of its cases runs in a child process and
// the file it leaves is read here.
#include "hip-geraet.hpp"
#include "kern-imatrix.hpp"
#include "kern-stempel.hpp"
#include "mess-ffn.hpp"
#include "testmodelle.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

template <class T> T* karte(size_t n) {
    void* p = nullptr;
    EXPECT_EQ(hipMalloc(&p, n * sizeof(T)), hipSuccess);
    return static_cast<T*>(p);
}

std::vector<float> werte(size_t n, uint64_t saat) {
    return testgguf::zufallsVektor(n, saat);
}

// Sums of squares per column in double, over several launches on one accumulator, including the
// column count just past a block boundary; no tokens leave it unchanged.
TEST(Imatrix, SummeDerQuadrateJeSpalte) {
    geraet::einrichten("1:4");
    for (int n : {4096, 4097, 33}) {
        SCOPED_TRACE(n);
        const int rows = 7;
        auto x = werte(size_t(n) * rows, uint64_t(n));
        float* xk = karte<float>(x.size());
        std::copy(x.begin(), x.end(), xk);
        float* akk = karte<float>(size_t(n));
        std::fill(akk, akk + n, 0.5f);
        geraet::protokollSchalten(true);
        geraet::protokollNehmen();
        kern_imatrix::imat(xk, n, rows, akk, nullptr);
        kern_imatrix::imat(xk, n, 0, akk, nullptr);
        kern_imatrix::imat(xk, n, rows, akk, nullptr);
        EXPECT_EQ(geraet::protokollNehmen(), std::vector<std::string>(3, "imatK"));
        geraet::protokollSchalten(false);
        for (int j = 0; j < n; ++j) {
            double s = 0;
            for (int t = 0; t < rows; ++t)
                s += double(x[size_t(t) * n + j]) * x[size_t(t) * n + j];
            ASSERT_NEAR(akk[j], 0.5 + 2 * s, 1e-6 * (0.5 + 2 * s)) << "Spalte " << j;
        }
    }
    geraet::einrichten("1:24");
}

// A stamp lands in the slot of the position modulo 64, at its index, and reads the cards' clock.
TEST(Stempel, SlotIstPositionModulo64) {
    geraet::einrichten("1:4");
    int64_t* buf = karte<int64_t>(size_t(64) * STB);
    std::fill(buf, buf + size_t(64) * STB, -1);
    int32_t* pos = karte<int32_t>(1);
    hipStream_t st = nullptr;
    ASSERT_EQ(hipStreamCreate(&st), hipSuccess);
    const uint64_t vorher = geraet::wandUhr();
    for (int p : {0, 5, 69, 127}) {
        *pos = p;
        kern_stempel::stempel(buf, pos, 3 + p % 2, STB, st);
        ASSERT_EQ(hipStreamSynchronize(st), hipSuccess);
    }
    const uint64_t nachher = geraet::wandUhr();
    std::vector<size_t> gesetzt;
    for (size_t i = 0; i < size_t(64) * STB; ++i)
        if (buf[i] != -1) {
            gesetzt.push_back(i);
            EXPECT_GE(uint64_t(buf[i]), vorher);
            EXPECT_LE(uint64_t(buf[i]), nachher);
        }
    // 0 -> slot 0 index 3; 5 -> slot 5 index 4; 69 -> slot 5 index 4 again (later); 127 -> slot 63 index 4.
    EXPECT_EQ(gesetzt, (std::vector<size_t>{3, 5 * STB + 4, 63 * STB + 4}));
    EXPECT_EQ(hipStreamDestroy(st), hipSuccess);
    geraet::einrichten("1:24");
}

std::string tempPfad(const std::string& name) {
    return (std::filesystem::temp_directory_path() / ("kern-mess-" + std::to_string(getpid()) + "-" + name))
        .string();
}

std::vector<uint32_t> worteLesen(const std::string& pfad) {
    std::ifstream f(pfad, std::ios::binary);
    std::vector<char> b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::vector<uint32_t> w(b.size() / 4);
    std::memcpy(w.data(), b.data(), w.size() * 4);
    return w;
}

// The activations of one measured row, the same in the child that measures and here.
struct Zeile {
    std::vector<int8_t> q;
    std::vector<float> s;
};

Zeile zeile(int K, uint64_t saat) {
    testgguf::Zufall z(saat);
    Zeile r{std::vector<int8_t>(size_t(K)), std::vector<float>(size_t((K + 31) / 32))};
    for (auto& v : r.q)
        v = static_cast<int8_t>(int(z.naechste() % 255) - 127);
    for (size_t g = 0; g < r.s.size(); ++g)
        r.s[g] = g % 3 == 0 ? 1e-4f : g % 3 == 1 ? 1e-3f : 2e-3f;
    return r;
}

void messen(int K, int layer, uint64_t saat) {
    Zeile z = zeile(K, saat);
    int8_t* q = karte<int8_t>(z.q.size());
    float* s = karte<float>(z.s.size());
    std::copy(z.q.begin(), z.q.end(), q);
    std::copy(z.s.begin(), z.s.end(), s);
    kern::messFfn(q, s, K, layer, nullptr);
    hipDeviceSynchronize();
}

TEST(MessFfn, SaetzeKopfUndTokenZaehlung) {
    const std::string pfad = tempPfad("a.bin");
    const int K = 100;
    const auto kind = [&] {
        geraet::einrichten("1:4,2:4,3:4,4:4,5:4,6:4,7:4,8:4,9:4");
        kern::messFfnStarten(pfad.c_str());
        if (!kern::messFfnAn())
            std::exit(1);
        const int schichten[] = {0, 1, 2, 0, 3};
        for (int i = 0; i < 5; ++i)
            messen(K, schichten[i], 10 + i);
        hipSetDevice(1);
        messen(K, 2, 20);
        kern::messFfnSchliessen();
        hipSetDevice(8); // card 9 of the list: beyond the eight measured
        messen(K, 0, 21);
        hipSetDevice(0);
        messen(K + 29, 1, 22); // wider than the first row's four mask words: skipped
        messen(K, 1, 23);      // kept on the card until the exit handler
        std::exit(0);
    };
    EXPECT_EXIT(kind(), testing::ExitedWithCode(0),
                "mess-ffn an: .*a\\.bin(.|\n)*mess-ffn zu: .*a\\.bin \\(verworfen 0\\)");
    std::ifstream j(pfad + ".json");
    std::string kopf;
    std::getline(j, kopf);
    EXPECT_EQ(kopf, "{\"format\":\"mess-ffn-1\",\"kopf\":8,\"wort\":4,\"stride\":12,\"K\":100,\"W\":4,"
                    "\"schwellen\":[1e-3,1e-2,1e-1],\"top\":0.1,\"feldUeber\":[\"tok\",\"layer\",\"karte\","
                    "\"K\",\"cnt1e-3\",\"cnt1e-2\",\"cnt1e-1\",\"bstar\"]}");
    const auto w = worteLesen(pfad);
    ASSERT_EQ(w.size(), size_t(7 * 12));
    struct Erwartet {
        uint32_t tok, layer, karte;
        uint64_t saat;
    };
    // Card 0's first five rows, then card 1's, written at the flush; card 0's last row at exit.
    const Erwartet e[] = {{0, 0, 0, 10}, {0, 1, 0, 11}, {0, 2, 0, 12}, {1, 0, 0, 13},
                          {1, 3, 0, 14}, {0, 2, 1, 20}, {2, 1, 0, 23}};
    for (size_t r = 0; r < 7; ++r) {
        SCOPED_TRACE(r);
        const uint32_t* satz = &w[r * 12];
        EXPECT_EQ(satz[0], e[r].tok);
        EXPECT_EQ(satz[1], e[r].layer);
        EXPECT_EQ(satz[2], e[r].karte);
        EXPECT_EQ(satz[3], uint32_t(K));
        Zeile z = zeile(K, e[r].saat);
        // Values are f32 products and compare with the f32 thresholds: the scales put some exactly
        // on a threshold, which counts as not above it.
        std::vector<float> a(static_cast<size_t>(K));
        uint32_t c[3] = {};
        for (int i = 0; i < K; ++i) {
            a[size_t(i)] = std::fabs(float(z.q[size_t(i)]) * z.s[size_t(i / 32)]);
            c[0] += a[size_t(i)] > 1e-3f;
            c[1] += a[size_t(i)] > 1e-2f;
            c[2] += a[size_t(i)] > 1e-1f;
        }
        EXPECT_EQ(satz[4], c[0]);
        EXPECT_EQ(satz[5], c[1]);
        EXPECT_EQ(satz[6], c[2]);
        // The mask marks the top tenth (10 of 100) by magnitude; bstar is the smallest of them.
        std::vector<float> sortiert = a;
        std::sort(sortiert.rbegin(), sortiert.rend());
        float bstar;
        std::memcpy(&bstar, &satz[7], 4);
        EXPECT_EQ(bstar, sortiert[9]);
        int gesetzt = 0;
        for (int i = 0; i < K; ++i) {
            const bool bit = (satz[8 + i / 32] >> (i % 32)) & 1;
            gesetzt += bit;
            EXPECT_EQ(bit, a[size_t(i)] >= bstar && a[size_t(i)] > 0) << i;
        }
        EXPECT_GE(gesetzt, 10);
    }
    std::filesystem::remove(pfad);
    std::filesystem::remove(pfad + ".json");
}

TEST(MessFfn, VollerPufferUndZuBreiteZeilen) {
    const std::string pfad = tempPfad("b.bin");
    const auto kind = [&] {
        geraet::einrichten("1:4");
        kern::messFfnStarten(pfad.c_str());
        messen(40961, 0, 1);
        messen(40961, 0, 1);
        messen(64, 0, 2);
        for (int i = 0; i < kern::messPlaetze + 4; ++i)
            messen(64, i % 3, 3);
        std::exit(0);
    };
    EXPECT_EXIT(kind(), testing::ExitedWithCode(0),
                "mess-ffn: K=40961 > 40960, uebersprungen\nmess-ffn: Puffer voll, Datensaetze verworfen\n"
                "mess-ffn zu: .*b\\.bin \\(verworfen 5\\)");
    const auto w = worteLesen(pfad);
    EXPECT_EQ(w.size(), size_t(kern::messPlaetze) * 10);
    std::filesystem::remove(pfad);
    std::filesystem::remove(pfad + ".json");
}

TEST(MessFfn, UnschreibbareDateiBleibtAus) {
    testing::internal::CaptureStderr();
    kern::messFfnStarten("/nicht/vorhanden/mess.bin");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "mess-ffn: Datei nicht schreibbar: /nicht/vorhanden/mess.bin\n");
    EXPECT_FALSE(kern::messFfnAn());
}

} // namespace
