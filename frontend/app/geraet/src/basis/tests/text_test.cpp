#include "basis/basis.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Text, TrimmenNimmtNurAsciiLeerraum) {
    struct Fall {
        std::string_view ein, aus;
    };
    const Fall faelle[] = {
        {"", ""},
        {" \t\n\v\f\r", ""},
        {"  a b  ", "a b"},
        {"\r\nwert\r\n", "wert"},
        // No-break space and ideographic space are content here, as is a NUL byte.
        {"\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"},
        {"\xE3\x80\x80x", "\xE3\x80\x80x"},
        {std::string_view(" \0 ", 3), std::string_view("\0", 1)},
    };
    for (const auto& f : faelle)
        EXPECT_EQ(basis::trimmen(f.ein), f.aus) << '"' << f.ein << '"';
    // The result views the input: no copy is made.
    std::string_view t = "  mitte  ";
    EXPECT_EQ(basis::trimmen(t).data(), t.data() + 2);
}

TEST(Text, HexUndHexWertSindUmkehrbar) {
    std::string alle;
    for (int b = 0; b < 256; ++b)
        alle.push_back(static_cast<char>(b));
    std::string h = basis::hex(alle);
    ASSERT_EQ(h.size(), 512u);
    EXPECT_EQ(h.substr(0, 8), "00010203");
    EXPECT_EQ(h.substr(504), "fcfdfeff");
    std::string zurueck;
    for (size_t i = 0; i < h.size(); i += 2)
        zurueck.push_back(static_cast<char>(basis::hex_wert(h[i]) * 16 + basis::hex_wert(h[i + 1])));
    EXPECT_EQ(zurueck, alle);

    // Appending keeps what was there.
    std::string text = "id:";
    const uint8_t bytes[] = {0xde, 0xad};
    basis::hex_anhaengen(bytes, 2, text);
    EXPECT_EQ(text, "id:dead");

    for (char c : std::string_view("gG/:@`xz \xff"))
        EXPECT_EQ(basis::hex_wert(c), -1) << c;
    EXPECT_EQ(basis::hex_wert('A'), 10);
    EXPECT_EQ(basis::hex_wert('F'), 15);
}

TEST(Text, Sha256BekannteWerte) {
    struct Fall {
        std::string daten;
        const char* hex;
    };
    const Fall faelle[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& f : faelle)
        EXPECT_EQ(basis::sha256_hex(f.daten), f.hex) << f.daten.size();
}

} // namespace
