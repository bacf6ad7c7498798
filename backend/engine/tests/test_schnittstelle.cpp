// The flat interface through its C functions: error texts, last error, option parsing of the open,
// the token check and the guard setting, with the interface's codes and texts.
#include "fehler.hpp"
#include "schnittstelle.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

namespace {

TEST(Schnittstelle, FehlertexteUndLetzterFehler) {
    EXPECT_EQ(kern_version(), 1);
    struct Fall {
        int32_t code;
        const char* text;
    };
    const Fall faelle[] = {{0, "gut"},
                           {5, "Grafikspeicher-Wache: Karte waere zu voll"},
                           {12, "Bibliothek und App passen nicht zusammen (Version der Schnittstelle)"},
                           {13, "unbekannter Fehler"},
                           {19, "unbekannter Fehler"},
                           {20, "Eingabe falsch"},
                           {22, "Puffer zu klein"},
                           {24, "Zeitgrenze ueberschritten (Karte antwortet nicht)"},
                           {25, "unbekannter Fehler"},
                           {-1, "unbekannter Fehler"}};
    for (const Fall& f : faelle)
        EXPECT_STREQ(kern_fehlertext(f.code), f.text) << f.code;

    kern::letzterFehlerSetzen("Tensor fehlt: output.weight");
    char puf[64];
    const int32_t laenge = int32_t(std::strlen("Tensor fehlt: output.weight"));
    std::memset(puf, 'x', sizeof puf);
    EXPECT_EQ(kern_letzter_fehler(puf, laenge), 22) << "kein Platz fuer den Abschluss";
    EXPECT_STREQ(puf, "");
    EXPECT_EQ(kern_letzter_fehler(nullptr, 64), 22);
    EXPECT_EQ(kern_letzter_fehler(puf, laenge + 1), 0);
    EXPECT_STREQ(puf, "Tensor fehlt: output.weight");
    kern::letzterFehlerSetzen("");
}

TEST(Schnittstelle, TokenPruefung) {
    const int32_t vier[] = {1, 2, 3, 4};
    const int32_t minus[] = {-1, 2};
    const int32_t gross[] = {5, 100};
    struct Fall {
        const int32_t* token;
        int32_t anzahl, wortschatz, kontext, maxNeu, code;
        const char* text;
    };
    const Fall faelle[] = {
        {vier, 4, 100, 10, 4, 0, ""},
        {vier, 4, 100, 10, 5, 6, "4 Token + 5 neue passen nicht in den Kontext 10"},
        {minus, 2, 100, 10, 1, 6, "Token -1 an Stelle 0 liegt ausserhalb 0..99"},
        {gross, 2, 100, 10, 1, 6, "Token 100 an Stelle 1 liegt ausserhalb 0..99"},
        {nullptr, 2, 100, 10, 1, 20, "keine Token"},
        {vier, 0, 100, 10, 1, 20, "keine Token"},
        {vier, 4, 0, 10, 1, 20, "Wortschatz/Kontext unbekannt"},
        {vier, 4, 100, 10, -1, 20, "Wortschatz/Kontext unbekannt"},
        // The sum is taken in 64 bits: it must not wrap into a fit.
        {vier, 4, 100, 2147483647, 2147483646, 6,
         "4 Token + 2147483646 neue passen nicht in den Kontext 2147483647"},
    };
    for (const Fall& f : faelle) {
        char text[128] = "alt";
        EXPECT_EQ(kern_token_pruefen(f.token, f.anzahl, f.wortschatz, f.kontext, f.maxNeu, text, sizeof text),
                  f.code)
            << f.text;
        EXPECT_STREQ(text, f.text);
    }
    char klein[8] = "alt";
    EXPECT_EQ(kern_token_pruefen(minus, 2, 100, 10, 1, klein, sizeof klein), 6)
        << "der Code geht vor den Puffer";
    EXPECT_STREQ(klein, "");
}

TEST(Schnittstelle, OeffnenMitOptionen) {
    void* griff = reinterpret_cast<void*>(1);
    EXPECT_EQ(kern_oeffnen("planGB=1\n", nullptr, nullptr, nullptr), 20);
    for (const char* falsch : {"planGB=23.5", "planGB=0.5", "planGB=", "planGB=20x", "=3", "ohneGleich",
                               "unbekannt=1", "protokoll="}) {
        griff = reinterpret_cast<void*>(1);
        EXPECT_EQ(kern_oeffnen(falsch, nullptr, nullptr, &griff), 20) << falsch;
        EXPECT_EQ(griff, nullptr);
    }
    // A protokoll line takes effect even when a later line fails.
    EXPECT_EQ(kern_oeffnen("protokoll=/tmp/a.log\nplanGB=99", nullptr, nullptr, &griff), 20);
    EXPECT_EQ(kern::schrittProtokollPfad(), "/tmp/a.log");
    int nutzer = 0;
    EXPECT_EQ(kern_oeffnen("planGB=23.4\r\n\r\nprotokoll=aus\r\n", nullptr, &nutzer, &griff), 0);
    EXPECT_NE(griff, nullptr);
    EXPECT_EQ(kern::planGB(), 23.4);
    EXPECT_EQ(kern::schrittProtokollPfad(), "aus");
    void* zweiter = reinterpret_cast<void*>(1);
    EXPECT_EQ(kern_oeffnen("", nullptr, nullptr, &zweiter), 10);
    EXPECT_EQ(zweiter, nullptr);
}

TEST(Schnittstelle, WacheSetzen) {
    EXPECT_EQ(kern_wache_setzen(16, 1, 10), 20);
    EXPECT_EQ(kern_wache_setzen(0, -1, 10), 20);
    EXPECT_EQ(kern_wache_setzen(0, 1, 1025), 20);
    EXPECT_EQ(kern_wache_setzen(0, 1, std::nan("")), 20);
    EXPECT_EQ(kern_wache_setzen(0, 0, 0.5), 0);
    EXPECT_EQ(kern::wacheGB(), 23.9);
    EXPECT_EQ(kern_wache_setzen(1, 2, 12), 0);
    EXPECT_EQ(kern::wacheGB(), 12);
    EXPECT_EQ(kern_wache_setzen(1, 0, 0), 0);
    EXPECT_EQ(kern::wacheGB(), 12) << "eine Grenze von 0 laesst sie stehen";
    kern::wacheGBSetzen(23.9);
}

} // namespace
