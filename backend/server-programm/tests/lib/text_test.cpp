// Single-line text starts and cuts over Unicode white space.
#include "lib/lib.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

TEST(EinzeiligeTexte, AnfangUndKuerzung) {
    struct Fall {
        std::string text;
        size_t n;
        std::string anfang, gekuerzt;
    } faelle[] = {
        {"  eins\n\tzwei\u00a0 drei  ", SIZE_MAX, "eins zwei drei", "eins zwei drei"},
        {"eins zwei drei", 14, "eins zwei drei", "eins zwei drei"},
        {"eins zwei drei", 9, "eins zwei", "eins zwei …"},
        // The blank before the next word may be the last character of the start.
        {"eins zwei", 5, "eins ", "eins  …"},
        {"äöü äöü", 2, "äö", "äö …"},
        {"", 3, "", ""},
        {"   ", SIZE_MAX, "", ""},
    };
    for (const auto& f : faelle) {
        EXPECT_EQ(lib::einzeilig_anfang(f.text, f.n), f.anfang) << "'" << f.text << "' " << f.n;
        EXPECT_EQ(lib::einzeilig_kuerzen(f.text, f.n), f.gekuerzt) << "'" << f.text << "' " << f.n;
    }
}

TEST(Zeichen, HintenEntfernen) {
    struct Fall {
        std::string text;
        size_t zeichen;
        std::string rest;
        size_t entfernt;
    } faelle[] = {
        {"abc", 2, "a", 2},
        {"aäö😀", 2, "aä", 2},
        {"aäö😀", 10, "", 4},
        {"ab", 0, "ab", 0},
        // A stray continuation byte and a cut sequence count one character each, as when counting.
        {"a\x80", 1, "a", 1},
        {"a\xe2\x82", 2, "a", 2},
        {"€\x82", 1, "€", 1},
    };
    for (auto f : faelle) {
        const std::string vorher = f.text;
        EXPECT_EQ(lib::zeichen_hinten_entfernen(f.text, f.zeichen), f.entfernt) << vorher;
        EXPECT_EQ(f.text, f.rest) << vorher;
        EXPECT_EQ(lib::zeichen_zaehlen(vorher) - lib::zeichen_zaehlen(f.rest), f.entfernt) << vorher;
    }
}

} // namespace
