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

} // namespace
