// The app icon's SVG text and its rasteriser: 16 samples a pixel, even-odd filling, a later form
// painting over an earlier one.
#include "symbol/symbol.hpp"

#include <algorithm>
#include <charconv>

namespace desktop::symbol {

const std::string_view SYMBOL_SVG =
    "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 32 32\"><rect width=\"32\" height=\"32\" "
    "rx=\"8\" fill=\"#15181b\"/><path d=\"M16 6 7 26h4.2l1.8-4.2h6l1.8 4.2H25L16 6Zm-1.6 12.4L16 14l1.6 "
    "4.4h-3.2Z\" fill=\"#8cc4ec\"/></svg>\n";

namespace {

bool ist_buchstabe(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// A whole token as a number (locale-independent; a leading "+" is allowed).
std::optional<float> zahl(std::string_view t) {
    if (!t.empty() && t.front() == '+')
        t.remove_prefix(1);
    if (t.empty())
        return std::nullopt;
    float wert = 0;
    auto [ende, fehler] = std::from_chars(t.data(), t.data() + t.size(), wert);
    if (fehler != std::errc() || ende != t.data() + t.size())
        return std::nullopt;
    return wert;
}

std::vector<std::string> zerlegen(std::string_view d) {
    std::vector<std::string> tokens;
    std::string aktuell;
    auto abschliessen = [&] {
        if (!aktuell.empty())
            tokens.push_back(std::move(aktuell));
        aktuell.clear();
    };
    for (char c : d) {
        if (ist_buchstabe(c)) {
            abschliessen();
            tokens.emplace_back(1, c);
        } else if (c == ' ' || c == ',') {
            abschliessen();
        } else if (c == '-') {
            abschliessen();
            aktuell = "-";
        } else if (c == '.' && aktuell.find('.') != std::string::npos) {
            abschliessen();
            aktuell = ".";
        } else {
            aktuell += c;
        }
    }
    abschliessen();
    return tokens;
}

bool ist_befehl(const std::string& t) {
    return t.size() == 1 && ist_buchstabe(t[0]);
}

} // namespace

std::vector<std::string_view> elemente(std::string_view name, std::string_view text) {
    std::vector<std::string_view> tags;
    std::string muster = "<" + std::string(name) + " ";
    size_t pos = 0;
    while ((pos = text.find(muster, pos)) != std::string_view::npos) {
        size_t ende = text.find('>', pos);
        if (ende == std::string_view::npos) {
            tags.push_back(text.substr(pos));
            break;
        }
        tags.push_back(text.substr(pos, ende - pos));
        pos = ende + 1;
    }
    return tags;
}

std::optional<std::string_view> attribut(std::string_view tag, std::string_view name) {
    std::string muster = " " + std::string(name) + "=\"";
    size_t pos = tag.find(muster);
    if (pos == std::string_view::npos)
        return std::nullopt;
    size_t anfang = pos + muster.size();
    size_t ende = tag.find('"', anfang);
    if (ende == std::string_view::npos)
        return std::nullopt;
    return tag.substr(anfang, ende - anfang);
}

std::array<uint8_t, 3> farbe_lesen(std::string_view text) {
    while (!text.empty() && text.front() == '#')
        text.remove_prefix(1);
    std::string t(text);
    if (t.size() == 3)
        t = {t[0], t[0], t[1], t[1], t[2], t[2]};
    std::array<uint8_t, 3> farbe{0, 0, 0};
    for (size_t i = 0; i < 3; ++i) {
        if (t.size() < 2 * i + 2)
            break;
        unsigned wert = 0;
        const char* a = t.data() + 2 * i;
        auto [ende, fehler] = std::from_chars(a, a + 2, wert, 16);
        if (fehler == std::errc() && ende == a + 2)
            farbe[i] = static_cast<uint8_t>(wert);
    }
    return farbe;
}

std::vector<std::vector<Punkt>> pfad_lesen(std::string_view daten) {
    std::vector<std::string> tokens = zerlegen(daten);
    std::vector<std::vector<Punkt>> polygone;
    std::vector<Punkt> teil;
    Punkt p{0, 0};
    char befehl = 'M';
    auto teil_ende = [&] {
        if (teil.size() >= 3)
            polygone.push_back(std::move(teil));
        teil.clear();
    };
    size_t i = 0;
    // The next token as a number; a missing or unreadable one is none.
    auto naechste = [&]() -> std::optional<float> {
        if (i >= tokens.size())
            return std::nullopt;
        return zahl(tokens[i++]);
    };
    while (i < tokens.size()) {
        const std::string& t = tokens[i];
        if (ist_befehl(t)) {
            befehl = t[0];
            ++i;
            if (befehl == 'Z' || befehl == 'z')
                teil_ende();
            continue;
        }
        switch (befehl) {
        case 'M':
        case 'L': {
            float x = naechste().value_or(0), y = naechste().value_or(0);
            if (befehl == 'M') {
                teil_ende();
                befehl = 'L';
            }
            p = {x, y};
            teil.push_back(p);
            break;
        }
        case 'm':
        case 'l': {
            float dx = naechste().value_or(0), dy = naechste().value_or(0);
            if (befehl == 'm') {
                teil_ende();
                befehl = 'l';
            }
            p = {p.x + dx, p.y + dy};
            teil.push_back(p);
            break;
        }
        case 'H':
            p.x = naechste().value_or(0);
            teil.push_back(p);
            break;
        case 'h':
            p.x += naechste().value_or(0);
            teil.push_back(p);
            break;
        case 'V':
            p.y = naechste().value_or(0);
            teil.push_back(p);
            break;
        case 'v':
            p.y += naechste().value_or(0);
            teil.push_back(p);
            break;
        default: // Z, z and every command we do not draw: its numbers are skipped
            ++i;
            break;
        }
    }
    teil_ende();
    return polygone;
}

std::vector<Form> formen_lesen(const std::vector<std::string_view>& pfade) {
    std::vector<Form> formen;
    for (std::string_view tag : pfade) {
        Form f;
        if (auto d = attribut(tag, "d"))
            f.polygone = pfad_lesen(*d);
        if (auto fill = attribut(tag, "fill"))
            f.farbe = farbe_lesen(*fill);
        formen.push_back(std::move(f));
    }
    return formen;
}

namespace {

float breite_lesen(std::string_view svg) {
    auto svgs = elemente("svg", svg);
    std::string_view box = "0 0 32 32";
    if (!svgs.empty())
        if (auto v = attribut(svgs.front(), "viewBox"))
            box = *v;
    std::vector<float> zahlen;
    size_t anfang = 0;
    while (anfang <= box.size()) {
        size_t ende = box.find(' ', anfang);
        if (ende == std::string_view::npos)
            ende = box.size();
        if (auto z = zahl(box.substr(anfang, ende - anfang)))
            zahlen.push_back(*z);
        anfang = ende + 1;
    }
    return zahlen.size() >= 3 ? zahlen[2] : 32.0f;
}

bool innen(const Form& f, float u, float v) {
    bool drin = false;
    for (const auto& poly : f.polygone)
        for (size_t k = 0; k < poly.size(); ++k) {
            const Punkt& a = poly[k];
            const Punkt& b = poly[k == 0 ? poly.size() - 1 : k - 1];
            if ((v < a.y) != (v < b.y)) {
                float xc = (v - a.y) * (b.x - a.x) / (b.y - a.y) + a.x;
                if (xc > u)
                    drin = !drin;
            }
        }
    return drin;
}

uint8_t kanal(float wert) {
    return static_cast<uint8_t>(std::clamp(wert, 0.0f, 255.0f));
}

} // namespace

std::vector<uint8_t> rastern_text(std::string_view svg, uint32_t n) {
    const float w = breite_lesen(svg);
    auto rects = elemente("rect", svg);
    bool mit_quadrat = !rects.empty();
    float r = 0;
    std::array<uint8_t, 3> quadrat_farbe{0, 0, 0};
    if (mit_quadrat) {
        if (auto rx = attribut(rects.front(), "rx"))
            r = zahl(*rx).value_or(0);
        if (auto fill = attribut(rects.front(), "fill"))
            quadrat_farbe = farbe_lesen(*fill);
    }
    std::vector<Form> formen = formen_lesen(elemente("path", svg));
    std::vector<uint8_t> bild(static_cast<size_t>(n) * n * 4, 0);
    if (n == 0)
        return bild;
    const float s = w / static_cast<float>(n);
    for (uint32_t y = 0; y < n; ++y)
        for (uint32_t x = 0; x < n; ++x) {
            float summe[3] = {0, 0, 0};
            int k = 0;
            for (int i = 0; i < 4; ++i)
                for (int j = 0; j < 4; ++j) {
                    float u = (static_cast<float>(x) + (static_cast<float>(i) + 0.5f) / 4.0f) * s;
                    float v = (static_cast<float>(y) + (static_cast<float>(j) + 0.5f) / 4.0f) * s;
                    const std::array<uint8_t, 3>* farbe = nullptr;
                    if (mit_quadrat) {
                        float dx = std::max({r - u, u - (w - r), 0.0f});
                        float dy = std::max({r - v, v - (w - r), 0.0f});
                        if (dx * dx + dy * dy <= r * r)
                            farbe = &quadrat_farbe;
                    }
                    for (const Form& f : formen)
                        if (innen(f, u, v))
                            farbe = &f.farbe;
                    if (farbe) {
                        for (int c = 0; c < 3; ++c)
                            summe[c] += static_cast<float>((*farbe)[c]);
                        ++k;
                    }
                }
            if (k == 0)
                continue;
            uint8_t* px = &bild[(static_cast<size_t>(y) * n + x) * 4];
            for (int c = 0; c < 3; ++c)
                px[c] = kanal(summe[c] / static_cast<float>(k));
            px[3] = kanal(static_cast<float>(k) * 255.0f / 16.0f);
        }
    return bild;
}

std::vector<uint8_t> rastern(uint32_t groesse) {
    return rastern_text(SYMBOL_SVG, groesse);
}

} // namespace desktop::symbol
