#include "zugang/cbor.hpp"

namespace passkey {

namespace {

struct Leser {
    std::string_view b;
    size_t pos;
    std::string fehler;

    // RFC 3629: no overlong forms, no surrogates, nothing above U+10FFFF.
    static bool utf8(std::string_view t) {
        size_t i = 0;
        while (i < t.size()) {
            auto c = static_cast<unsigned char>(t[i]);
            size_t n;
            uint32_t wert;
            if (c < 0x80) {
                ++i;
                continue;
            } else if (c >= 0xC2 && c <= 0xDF) {
                n = 1;
                wert = c & 0x1F;
            } else if (c >= 0xE0 && c <= 0xEF) {
                n = 2;
                wert = c & 0x0F;
            } else if (c >= 0xF0 && c <= 0xF4) {
                n = 3;
                wert = c & 0x07;
            } else {
                return false;
            }
            if (t.size() - i <= n)
                return false;
            for (size_t k = 1; k <= n; ++k) {
                auto f = static_cast<unsigned char>(t[i + k]);
                if ((f & 0xC0) != 0x80)
                    return false;
                wert = (wert << 6) | (f & 0x3F);
            }
            if ((n == 2 && (wert < 0x800 || (wert >= 0xD800 && wert <= 0xDFFF))) ||
                (n == 3 && (wert < 0x10000 || wert > 0x10FFFF)))
                return false;
            i += n + 1;
        }
        return true;
    }

    bool lesen(CborWert& aus, int tiefe) {
        if (pos >= b.size())
            return fail("CBOR zu kurz");
        auto anfang = static_cast<unsigned char>(b[pos++]);
        int haupt = anfang >> 5;
        int info = anfang & 0x1F;
        if (haupt == 6)
            return fail("CBOR-Art nicht unterstützt");
        if (haupt == 7) {
            aus.art = CborWert::Art::einfach;
            aus.zahl = info;
            return true;
        }
        uint64_t n;
        if (info < 24) {
            n = static_cast<uint64_t>(info);
        } else if (info <= 27) {
            size_t laenge = size_t{1} << (info - 24);
            if (b.size() - pos < laenge)
                return fail("CBOR zu kurz");
            n = 0;
            for (size_t i = 0; i < laenge; ++i)
                n = (n << 8) | static_cast<unsigned char>(b[pos + i]);
            pos += laenge;
        } else {
            return fail("CBOR-Länge nicht unterstützt");
        }
        size_t rest = b.size() - pos;
        switch (haupt) {
        case 0:
            aus.art = CborWert::Art::zahl;
            aus.zahl = static_cast<int64_t>(n);
            return true;
        case 1:
            aus.art = CborWert::Art::zahl;
            aus.zahl = static_cast<int64_t>(~n); // -1 - n in two's complement
            return true;
        case 2:
        case 3:
            if (n > rest)
                return fail("CBOR zu kurz");
            aus.art = haupt == 2 ? CborWert::Art::bytes : CborWert::Art::text;
            aus.daten.assign(b.substr(pos, static_cast<size_t>(n)));
            pos += static_cast<size_t>(n);
            if (haupt == 3 && !utf8(aus.daten))
                return fail("CBOR-Text");
            return true;
        default:
            break;
        }
        if (tiefe >= CBOR_TIEFE_MAX)
            return fail("CBOR zu tief verschachtelt");
        // Every item takes at least one byte: a count beyond the rest cannot be right, and nothing is
        // reserved for it.
        if (n > rest || (haupt == 5 && n > rest / 2))
            return fail("CBOR zu kurz");
        if (haupt == 4) {
            aus.art = CborWert::Art::liste;
            aus.liste.reserve(static_cast<size_t>(n));
            for (uint64_t i = 0; i < n; ++i) {
                aus.liste.emplace_back();
                if (!lesen(aus.liste.back(), tiefe + 1))
                    return false;
            }
            return true;
        }
        aus.art = CborWert::Art::karte;
        aus.karte.reserve(static_cast<size_t>(2 * n));
        for (uint64_t i = 0; i < 2 * n; ++i) {
            aus.karte.emplace_back();
            if (!lesen(aus.karte.back(), tiefe + 1))
                return false;
        }
        return true;
    }

    bool fail(const char* text) {
        fehler = text;
        return false;
    }
};

} // namespace

std::variant<std::pair<CborWert, size_t>, std::string> cbor_lesen(std::string_view bytes, size_t position) {
    Leser l{bytes, position, {}};
    CborWert wert;
    if (position > bytes.size() || !l.lesen(wert, 0))
        return l.fehler.empty() ? std::string("CBOR zu kurz") : l.fehler;
    return std::pair{std::move(wert), l.pos};
}

const CborWert* cbor_feld(const CborWert& wert, std::string_view schluessel) {
    if (wert.art != CborWert::Art::karte)
        return nullptr;
    for (size_t i = 0; i + 1 < wert.karte.size(); i += 2)
        if (wert.karte[i].art == CborWert::Art::text && wert.karte[i].daten == schluessel)
            return &wert.karte[i + 1];
    return nullptr;
}

const CborWert* cbor_feld(const CborWert& wert, int64_t schluessel) {
    if (wert.art != CborWert::Art::karte)
        return nullptr;
    for (size_t i = 0; i + 1 < wert.karte.size(); i += 2)
        if (wert.karte[i].art == CborWert::Art::zahl && wert.karte[i].zahl == schluessel)
            return &wert.karte[i + 1];
    return nullptr;
}

} // namespace passkey
