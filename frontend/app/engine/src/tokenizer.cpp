#include "tokenizer.hpp"

#include "utf8.hpp"

#include <algorithm>
#include <cstdio>

namespace engine::tokenizer {

namespace {

struct Bereich {
    char32_t von, bis;
};

#include "unicode_tabellen.inc"

constexpr Bereich LEER[10] = {{0x0009, 0x000D}, {0x0020, 0x0020}, {0x00A0, 0x00A0}, {0x1680, 0x1680},
                              {0x2000, 0x200A}, {0x2028, 0x2029}, {0x202F, 0x202F}, {0x205F, 0x205F},
                              {0x3000, 0x3000}, {0xFEFF, 0xFEFF}};

template <size_t N> bool inTabelle(const Bereich (&t)[N], char32_t c) {
    const Bereich* e = std::upper_bound(t, t + N, c, [](char32_t x, const Bereich& b) { return x < b.von; });
    return e != t && c <= (e - 1)->bis;
}

// Length in UTF-16 code units.
size_t utf16Laenge(const std::string& s) {
    size_t n = 0, i = 0, l;
    char32_t cp;
    while (i < s.size()) {
        if (utf8::folge(reinterpret_cast<const unsigned char*>(s.data()) + i, s.size() - i, l, cp) ==
            utf8::Folge::Gut) {
            n += cp >= 0x10000 ? 2 : 1;
            i += l;
        } else {
            ++n;
            ++i;
        }
    }
    return n;
}

std::string zeichen(char32_t c) {
    std::string s;
    utf8::anhaengen(s, c);
    return s;
}

// The characters of a text with their byte ranges; a byte that starts no valid character stands alone
// and counts as an other character.
struct Zeichen {
    char32_t cp;
    size_t von, laenge;
};

std::vector<Zeichen> zerlegen(const std::string& text) {
    std::vector<Zeichen> z;
    size_t i = 0, l;
    char32_t cp;
    while (i < text.size()) {
        if (utf8::folge(reinterpret_cast<const unsigned char*>(text.data()) + i, text.size() - i, l, cp) ==
            utf8::Folge::Gut)
            z.push_back({cp, i, l});
        else
            z.push_back({0xFFFD, i, l = 1});
        i += l;
    }
    return z;
}

char32_t kleinAscii(char32_t c) {
    return c >= 'A' && c <= 'Z' ? c + 32 : c;
}

// Appends the ids of one pre-tokenised piece.
bool stueckKodieren(const Tokenizer& t, const std::string& stueck, std::vector<int32_t>& aus,
                    std::string& fehler) {
    std::vector<std::string> sym;
    for (unsigned char b : stueck)
        sym.push_back(zeichen(t.byte_zeichen[b]));
    std::string schluessel;
    while (sym.size() >= 2) {
        int32_t best = INT32_MAX;
        size_t wo = 0;
        for (size_t i = 0; i + 1 < sym.size(); ++i) {
            schluessel.assign(sym[i]);
            schluessel.push_back('\0');
            schluessel.append(sym[i + 1]);
            const auto f = t.merge_raenge.find(schluessel);
            if (f != t.merge_raenge.end() && f->second < best) {
                best = f->second;
                wo = i;
            }
        }
        if (best == INT32_MAX)
            break;
        sym[wo] += sym[wo + 1];
        sym.erase(sym.begin() + long(wo) + 1);
    }
    for (const std::string& s : sym) {
        const auto f = t.token_ids.find(s);
        if (f != t.token_ids.end()) {
            aus.push_back(f->second);
            continue;
        }
        // The symbol stands for the bytes its characters map back to; those bytes, not the UTF-8 form of
        // the mapped characters, are what the fallback must reproduce.
        std::string bytes;
        for (const Zeichen& z : zerlegen(s))
            bytes.push_back(char(t.zeichen_byte.at(z.cp)));
        for (unsigned char b : bytes) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "<0x%02X>", b);
            int32_t id = -1;
            for (const std::string& k : {zeichen(b), zeichen(t.byte_zeichen[b]), std::string(hex)}) {
                const auto g = t.token_ids.find(k);
                if (g != t.token_ids.end()) {
                    id = g->second;
                    break;
                }
            }
            if (id < 0) {
                fehler = "Tokenizer: kein Token fuer Byte " + std::to_string(b);
                return false;
            }
            aus.push_back(id);
        }
    }
    return true;
}

bool textKodieren(const Tokenizer& t, const std::string& text, std::vector<int32_t>& aus,
                  std::string& fehler) {
    for (const std::string& s : vorteilen(text, t.ist_qwen2))
        if (!stueckKodieren(t, s, aus, fehler))
            return false;
    return true;
}

} // namespace

bool istLeer(char32_t c) {
    return inTabelle(LEER, c);
}
bool istBuchstabe(char32_t c) {
    return inTabelle(BUCHSTABEN, c);
}
bool istMarke(char32_t c) {
    return inTabelle(MARKEN, c);
}
bool istZahl(char32_t c) {
    return inTabelle(ZAHLEN, c);
}

std::vector<std::string> sondertokens_sammeln(const std::vector<std::string>& tokens,
                                              const std::vector<int32_t>& arten) {
    std::vector<std::string> s;
    for (size_t i = 0; i < tokens.size() && i < arten.size(); ++i)
        if ((arten[i] == 3 || arten[i] == 4) && utf16Laenge(tokens[i]) > 1 && tokens[i][0] == '<')
            s.push_back(tokens[i]);
    std::stable_sort(s.begin(), s.end(), [](const std::string& a, const std::string& b) {
        return utf16Laenge(a) > utf16Laenge(b);
    });
    return s;
}

Oder<Tokenizer> aus_metadaten(std::vector<std::string> tokens, const std::vector<std::string>& merges,
                              std::optional<std::vector<int32_t>> arten, const std::string& modell,
                              const std::string& vorteilung, std::optional<int32_t> bos,
                              std::optional<int32_t> eos, bool bosAnfuegen, bool eosAnfuegen) {
    Oder<Tokenizer> r;
    if (modell != "gpt2") {
        r.fehler =
            "Tokenizer: Art \xE2\x80\x9E" + modell + "\xE2\x80\x9C wird nicht unterstuetzt (erwartet gpt2)";
        return r;
    }
    if (vorteilung != "qwen2" && vorteilung != "qwen35") {
        r.fehler = "Tokenizer: Vorteilung \xE2\x80\x9E" + vorteilung +
                   "\xE2\x80\x9C wird nicht unterstuetzt (erwartet qwen35 oder qwen2)";
        return r;
    }
    Tokenizer& t = r.wert;
    t.tokens = std::move(tokens);
    t.vorteilung = vorteilung;
    t.ist_qwen2 = vorteilung == "qwen2";
    t.bos = bos;
    t.eos = eos;
    t.bos_anfuegen = bosAnfuegen;
    t.eos_anfuegen = eosAnfuegen;
    t.token_ids.reserve(t.tokens.size());
    for (size_t i = 0; i < t.tokens.size(); ++i)
        t.token_ids.emplace(t.tokens[i], int32_t(i));
    t.merge_raenge.reserve(merges.size());
    for (size_t i = 0; i < merges.size(); ++i) {
        const std::string& m = merges[i];
        const size_t leer = m.find(' ');
        if (leer == std::string::npos || leer == 0)
            continue;
        std::string k = m.substr(0, leer);
        k.push_back('\0');
        k.append(m, leer + 1);
        t.merge_raenge[k] = int32_t(i);
    }
    if (arten) {
        t.sondertokens = sondertokens_sammeln(t.tokens, *arten);
        t.token_arten = std::move(arten);
    }
    char32_t naechstes = 0x100;
    for (int b = 0; b < 256; ++b) {
        const bool selbst = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
        t.byte_zeichen[size_t(b)] = selbst ? char32_t(b) : naechstes++;
        t.zeichen_byte[t.byte_zeichen[size_t(b)]] = uint8_t(b);
    }
    return r;
}

std::vector<std::string> vorteilen(const std::string& text, bool istQwen2) {
    const std::vector<Zeichen> z = zerlegen(text);
    const size_t n = z.size();
    auto A = [&](size_t i) { return istBuchstabe(z[i].cp) || (!istQwen2 && istMarke(z[i].cp)); };
    auto N = [&](size_t i) { return istZahl(z[i].cp); };
    auto W = [&](size_t i) { return istLeer(z[i].cp); };
    auto P = [&](size_t i) {
        return !W(i) && !istBuchstabe(z[i].cp) && !N(i) && (istQwen2 || !istMarke(z[i].cp));
    };
    auto crlf = [&](size_t i) { return z[i].cp == '\r' || z[i].cp == '\n'; };
    std::vector<std::string> stuecke;
    size_t j = 0;
    while (j < n) {
        const char32_t c = z[j].cp;
        size_t e = j; // end of the piece (exclusive)
        if (c == '\'' && j + 1 < n &&
            (kleinAscii(z[j + 1].cp) == 's' || kleinAscii(z[j + 1].cp) == 't' ||
             kleinAscii(z[j + 1].cp) == 'm' || kleinAscii(z[j + 1].cp) == 'd'))
            e = j + 2;
        else if (c == '\'' && j + 2 < n &&
                 ((kleinAscii(z[j + 1].cp) == 'l' && kleinAscii(z[j + 2].cp) == 'l') ||
                  (kleinAscii(z[j + 1].cp) == 'r' && kleinAscii(z[j + 2].cp) == 'e') ||
                  (kleinAscii(z[j + 1].cp) == 'v' && kleinAscii(z[j + 2].cp) == 'e')))
            e = j + 3;
        else if (!istBuchstabe(c) && !N(j) && !crlf(j) && j + 1 < n && A(j + 1)) {
            e = j + 1;
            while (e < n && A(e))
                ++e;
        } else if (A(j)) {
            e = j;
            while (e < n && A(e))
                ++e;
        } else if (N(j))
            e = j + 1;
        else {
            const size_t k = c == ' ' ? j + 1 : j;
            if (k < n && P(k)) {
                e = k;
                while (e < n && P(e))
                    ++e;
                while (e < n && crlf(e))
                    ++e;
            } else {
                size_t w = j;
                while (w < n && W(w))
                    ++w;
                size_t letzteZeile = n;
                for (size_t i = j; i < w; ++i)
                    if (crlf(i))
                        letzteZeile = i;
                if (letzteZeile != n)
                    e = letzteZeile + 1;
                else if (w - j >= 2 && w < n)
                    e = w - 1;
                else
                    e = std::max(w, j + 1);
            }
        }
        const size_t von = z[j].von, bis = z[e - 1].von + z[e - 1].laenge;
        stuecke.push_back(text.substr(von, bis - von));
        j = e;
    }
    return stuecke;
}

Oder<std::vector<int32_t>> kodieren(const Tokenizer& t, const std::string& text) {
    Oder<std::vector<int32_t>> r;
    if (t.bos_anfuegen && t.bos)
        r.wert.push_back(*t.bos);
    if (!textKodieren(t, text, r.wert, r.fehler)) {
        r.wert.clear();
        return r;
    }
    if (t.eos_anfuegen && t.eos)
        r.wert.push_back(*t.eos);
    return r;
}

Oder<std::vector<int32_t>> kodieren_mit_sondertokens(const Tokenizer& t, const std::string& text) {
    Oder<std::vector<int32_t>> r;
    if (t.bos_anfuegen && t.bos)
        r.wert.push_back(*t.bos);
    size_t anfang = 0, p = 0;
    while ((p = text.find('<', p)) != std::string::npos) {
        const std::string* treffer = nullptr;
        for (const std::string& s : t.sondertokens)
            if (text.compare(p, s.size(), s) == 0) {
                treffer = &s;
                break;
            }
        if (!treffer) {
            ++p;
            continue;
        }
        if (p > anfang && !textKodieren(t, text.substr(anfang, p - anfang), r.wert, r.fehler)) {
            r.wert.clear();
            return r;
        }
        r.wert.push_back(t.token_ids.at(*treffer));
        p += treffer->size();
        anfang = p;
    }
    if (anfang < text.size() && !textKodieren(t, text.substr(anfang), r.wert, r.fehler)) {
        r.wert.clear();
        return r;
    }
    if (t.eos_anfuegen && t.eos)
        r.wert.push_back(*t.eos);
    return r;
}

Oder<std::string> bytes_dekodieren(const Tokenizer& t, const std::vector<int32_t>& ids, bool sonderBehalten) {
    Oder<std::string> r;
    const size_t n = t.tokens.size();
    for (int32_t id : ids) {
        if (id < 0 || size_t(id) >= n) {
            r.fehler =
                "Tokenizer: Token " + std::to_string(id) + " ausserhalb 0.." + std::to_string(n ? n - 1 : 0);
            r.wert.clear();
            return r;
        }
        const std::string& text = t.tokens[size_t(id)];
        if (t.token_arten && size_t(id) < t.token_arten->size()) {
            const int32_t art = (*t.token_arten)[size_t(id)];
            if ((art == 3 || art == 5) && !sonderBehalten)
                continue;
            if (art == 6 && text.size() == 6 && text.compare(0, 3, "<0x") == 0 && text[5] == '>' &&
                std::isxdigit(static_cast<unsigned char>(text[3])) &&
                std::isxdigit(static_cast<unsigned char>(text[4]))) {
                r.wert.push_back(char(std::stoi(text.substr(3, 2), nullptr, 16)));
                continue;
            }
        }
        for (const Zeichen& z : zerlegen(text)) {
            const auto f = t.zeichen_byte.find(z.cp);
            if (f != t.zeichen_byte.end())
                r.wert.push_back(char(f->second));
            else
                r.wert.append(text, z.von, z.laenge);
        }
    }
    return r;
}

Oder<std::string> text_dekodieren(const Tokenizer& t, Dekodierpuffer& puffer, const std::vector<int32_t>& ids,
                                  bool sonderBehalten) {
    Oder<std::string> r = bytes_dekodieren(t, ids, sonderBehalten);
    if (!r.ok())
        return r;
    std::string& b = puffer.bytes;
    b += r.wert;
    r.wert.clear();
    size_t i = 0, l;
    char32_t cp;
    while (i < b.size()) {
        const auto f = utf8::folge(reinterpret_cast<const unsigned char*>(b.data()) + i, b.size() - i, l, cp);
        if (f == utf8::Folge::Gut) {
            r.wert.append(b, i, l);
            i += l;
        } else if (f == utf8::Folge::Ungueltig) {
            r.wert += "\xEF\xBF\xBD";
            i += l;
        } else
            break;
    }
    b.erase(0, i);
    return r;
}

} // namespace engine::tokenizer
