#include "json_js.hpp"

#include "utf8.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace engine::json_js {

namespace {

constexpr int maxTiefe = 128;

bool fehlerText(std::string& fehler, const char* text, size_t pos) {
    fehler = "JSON: " + std::string(text) + " (Stelle " + std::to_string(pos) + ")";
    return false;
}

void leerUeberspringen(Zeiger& z) {
    while (z.pos < z.text.size()) {
        const char c = z.text[z.pos];
        if (c != '\t' && c != '\n' && c != '\r' && c != ' ')
            break;
        ++z.pos;
    }
}

bool zahlZeichen(char c) {
    return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E';
}

} // namespace

bool dezimal_form(std::string_view s) {
    size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-'))
        ++i;
    size_t ziffern = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9')
        ++i, ++ziffern;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9')
            ++i, ++ziffern;
    }
    if (ziffern == 0)
        return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-'))
            ++i;
        size_t e = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9')
            ++i, ++e;
        if (e == 0)
            return false;
    }
    return i == s.size();
}

namespace {

bool istIndex(const std::string& k, uint64_t& wert) {
    if (k.empty() || k.size() > 10 || (k.size() > 1 && k[0] == '0'))
        return false;
    wert = 0;
    for (char c : k) {
        if (c < '0' || c > '9')
            return false;
        wert = wert * 10 + uint64_t(c - '0');
    }
    return wert <= 4294967294ull;
}

} // namespace

JsWert JsWert::boolesch(bool b) {
    JsWert w;
    w.art = Art::Bool;
    w.wahr = b;
    return w;
}

JsWert JsWert::von(double z) {
    JsWert w;
    w.art = Art::Zahl;
    w.zahl = z;
    return w;
}

JsWert JsWert::von(std::string t) {
    JsWert w;
    w.art = Art::Text;
    w.text = std::move(t);
    return w;
}

JsWert JsWert::neueListe() {
    JsWert w;
    w.art = Art::Liste;
    return w;
}

JsWert JsWert::neuesObjekt() {
    JsWert w;
    w.art = Art::Objekt;
    return w;
}

const JsWert* JsWert::feld(std::string_view schluessel) const {
    if (art != Art::Objekt)
        return nullptr;
    for (const Mitglied& m : objekt)
        if (m.schluessel == schluessel)
            return &m.wert;
    return nullptr;
}

JsWert& JsWert::setzen(std::string schluessel, JsWert wert) {
    for (Mitglied& m : objekt)
        if (m.schluessel == schluessel) {
            m.wert = std::move(wert);
            return m.wert;
        }
    objekt.push_back({std::move(schluessel), std::move(wert)});
    return objekt.back().wert;
}

bool wahrheit(const JsWert* w) {
    if (!w)
        return false;
    switch (w->art) {
    case JsWert::Art::Null:
        return false;
    case JsWert::Art::Bool:
        return w->wahr;
    case JsWert::Art::Zahl:
        return w->zahl != 0 && !std::isnan(w->zahl);
    case JsWert::Art::Text:
        return !w->text.empty();
    default:
        return true;
    }
}

Ergebnis lesen(std::string_view text) {
    Ergebnis e;
    Zeiger z{text, 0};
    leerUeberspringen(z);
    if (!wert_lesen(z, 0, e.wert, e.fehler)) {
        e.wert = JsWert{};
        return e;
    }
    leerUeberspringen(z);
    if (z.pos != text.size()) {
        fehlerText(e.fehler, "Zeichen nach dem Ende", z.pos);
        e.wert = JsWert{};
    }
    return e;
}

bool hex4_lesen(Zeiger& z, unsigned& aus, std::string& fehler) {
    if (z.pos + 4 > z.text.size())
        return fehlerText(fehler, "\\u braucht vier Hex-Ziffern", z.pos);
    unsigned v = 0;
    for (size_t i = 0; i < 4; ++i) {
        const char c = z.text[z.pos + i];
        unsigned d;
        if (c >= '0' && c <= '9')
            d = unsigned(c - '0');
        else if (c >= 'a' && c <= 'f')
            d = unsigned(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            d = unsigned(c - 'A' + 10);
        else
            return fehlerText(fehler, "\\u braucht vier Hex-Ziffern", z.pos);
        v = v * 16 + d;
    }
    z.pos += 4;
    aus = v;
    return true;
}

bool text_lesen(Zeiger& z, std::string& aus, std::string& fehler) {
    ++z.pos;
    std::string puffer;
    while (true) {
        if (z.pos >= z.text.size())
            return fehlerText(fehler, "Text ohne Ende", z.text.size());
        const unsigned char c = static_cast<unsigned char>(z.text[z.pos]);
        if (c == '"') {
            ++z.pos;
            break;
        }
        if (c < 0x20)
            return fehlerText(fehler, "Steuerzeichen im Text", z.pos + 1);
        if (c != '\\') {
            puffer.push_back(char(c));
            ++z.pos;
            continue;
        }
        ++z.pos;
        if (z.pos >= z.text.size())
            return fehlerText(fehler, "Text ohne Ende", z.text.size());
        const char m = z.text[z.pos++];
        switch (m) {
        case '"':
            puffer.push_back('"');
            break;
        case '\\':
            puffer.push_back('\\');
            break;
        case '/':
            puffer.push_back('/');
            break;
        case 'b':
            puffer.push_back('\b');
            break;
        case 'f':
            puffer.push_back('\f');
            break;
        case 'n':
            puffer.push_back('\n');
            break;
        case 'r':
            puffer.push_back('\r');
            break;
        case 't':
            puffer.push_back('\t');
            break;
        case 'u': {
            unsigned v;
            if (!hex4_lesen(z, v, fehler))
                return false;
            char32_t cp = v;
            if (v >= 0xD800 && v <= 0xDBFF) {
                cp = 0xFFFD;
                if (z.pos + 1 < z.text.size() && z.text[z.pos] == '\\' && z.text[z.pos + 1] == 'u') {
                    const size_t zurueck = z.pos;
                    z.pos += 2;
                    unsigned tief;
                    if (!hex4_lesen(z, tief, fehler))
                        return false;
                    if (tief >= 0xDC00 && tief <= 0xDFFF)
                        cp = (v - 0xD800) * 0x400 + (tief - 0xDC00) + 0x10000;
                    else
                        z.pos = zurueck;
                }
            } else if (v >= 0xDC00 && v <= 0xDFFF)
                cp = 0xFFFD;
            utf8::anhaengen(puffer, cp);
            break;
        }
        default:
            return fehlerText(fehler, "unbekannte Maskierung", z.pos);
        }
    }
    if (!utf8::gueltig(puffer))
        return fehlerText(fehler, "Text ist kein UTF-8", z.pos);
    aus = std::move(puffer);
    return true;
}

bool wort_lesen(Zeiger& z, std::string_view wort, JsWert wert, JsWert& aus, std::string& fehler) {
    if (z.text.substr(z.pos, wort.size()) != wort)
        return fehlerText(fehler, "unbekanntes Wort", z.pos);
    z.pos += wort.size();
    aus = std::move(wert);
    return true;
}

bool wert_lesen(Zeiger& z, int tiefe, JsWert& aus, std::string& fehler) {
    if (tiefe > maxTiefe)
        return fehlerText(fehler, "zu tief verschachtelt", z.pos);
    if (z.pos >= z.text.size())
        return fehlerText(fehler, "Ende mitten im Wert", z.pos);
    const char c = z.text[z.pos];
    if (c == '"') {
        std::string t;
        if (!text_lesen(z, t, fehler))
            return false;
        aus = JsWert::von(std::move(t));
        return true;
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
        size_t e = z.pos;
        while (e < z.text.size() && zahlZeichen(z.text[e]))
            ++e;
        const std::string_view lauf = z.text.substr(z.pos, e - z.pos);
        if (!dezimal_form(lauf))
            return fehlerText(fehler, "Zahl unlesbar", z.pos);
        const std::string s(lauf);
        aus = JsWert::von(std::strtod(s.c_str(), nullptr));
        z.pos = e;
        return true;
    }
    if (c == '[') {
        ++z.pos;
        aus = JsWert::neueListe();
        leerUeberspringen(z);
        if (z.pos < z.text.size() && z.text[z.pos] == ']') {
            ++z.pos;
            return true;
        }
        while (true) {
            leerUeberspringen(z);
            JsWert w;
            if (!wert_lesen(z, tiefe + 1, w, fehler))
                return false;
            aus.liste.push_back(std::move(w));
            leerUeberspringen(z);
            if (z.pos < z.text.size() && z.text[z.pos] == ',') {
                ++z.pos;
                leerUeberspringen(z);
                continue;
            }
            if (z.pos < z.text.size() && z.text[z.pos] == ']') {
                ++z.pos;
                return true;
            }
            return fehlerText(fehler, "in der Liste fehlt , oder ]", z.pos);
        }
    }
    if (c == '{') {
        ++z.pos;
        aus = JsWert::neuesObjekt();
        leerUeberspringen(z);
        if (z.pos < z.text.size() && z.text[z.pos] == '}') {
            ++z.pos;
            return true;
        }
        while (true) {
            leerUeberspringen(z);
            if (z.pos >= z.text.size() || z.text[z.pos] != '"')
                return fehlerText(fehler, "Schluessel fehlt", z.pos);
            std::string k;
            if (!text_lesen(z, k, fehler))
                return false;
            leerUeberspringen(z);
            if (z.pos >= z.text.size() || z.text[z.pos] != ':')
                return fehlerText(fehler, ": fehlt", z.pos);
            ++z.pos;
            leerUeberspringen(z);
            JsWert w;
            if (!wert_lesen(z, tiefe + 1, w, fehler))
                return false;
            aus.setzen(std::move(k), std::move(w));
            leerUeberspringen(z);
            if (z.pos < z.text.size() && z.text[z.pos] == ',') {
                ++z.pos;
                continue;
            }
            if (z.pos < z.text.size() && z.text[z.pos] == '}') {
                ++z.pos;
                return true;
            }
            return fehlerText(fehler, "im Objekt fehlt , oder }", z.pos);
        }
    }
    if (c == 't')
        return wort_lesen(z, "true", JsWert::boolesch(true), aus, fehler);
    if (c == 'f')
        return wort_lesen(z, "false", JsWert::boolesch(false), aus, fehler);
    if (c == 'n')
        return wort_lesen(z, "null", JsWert::null(), aus, fehler);
    return fehlerText(fehler, "unerwartetes Zeichen", z.pos);
}

void text_schreiben(std::string_view t, std::string& aus) {
    aus.push_back('"');
    for (char ch : t) {
        const unsigned char c = static_cast<unsigned char>(ch);
        switch (c) {
        case '\b':
            aus += "\\b";
            break;
        case '\t':
            aus += "\\t";
            break;
        case '\n':
            aus += "\\n";
            break;
        case '\f':
            aus += "\\f";
            break;
        case '\r':
            aus += "\\r";
            break;
        case '"':
            aus += "\\\"";
            break;
        case '\\':
            aus += "\\\\";
            break;
        default:
            if (c < 0x20) {
                static const char hex[] = "0123456789abcdef";
                aus += "\\u00";
                aus.push_back(hex[c >> 4]);
                aus.push_back(hex[c & 15]);
            } else
                aus.push_back(ch);
        }
    }
    aus.push_back('"');
}

std::string zahl_schreiben(double z) {
    if (std::isnan(z))
        return "NaN";
    if (std::isinf(z))
        return z > 0 ? "Infinity" : "-Infinity";
    if (z == 0)
        return "0";
    // The shortest digits that read back to the same double, with their decimal exponent.
    char puffer[64];
    const auto r = std::to_chars(puffer, puffer + sizeof puffer, std::fabs(z), std::chars_format::scientific);
    const std::string s(puffer, r.ptr);
    const size_t e = s.find('e');
    std::string ziffern;
    for (size_t i = 0; i < e; ++i)
        if (s[i] != '.')
            ziffern.push_back(s[i]);
    const int k = int(ziffern.size());
    const int n = std::atoi(s.c_str() + e + 1) + 1;
    std::string aus = z < 0 ? "-" : "";
    if (k <= n && n <= 21)
        aus += ziffern + std::string(size_t(n - k), '0');
    else if (0 < n && n <= 21)
        aus += ziffern.substr(0, size_t(n)) + "." + ziffern.substr(size_t(n));
    else if (-6 < n && n <= 0)
        aus += "0." + std::string(size_t(-n), '0') + ziffern;
    else {
        aus += ziffern.substr(0, 1);
        if (k > 1)
            aus += "." + ziffern.substr(1);
        aus += n - 1 >= 0 ? "e+" : "e-";
        aus += std::to_string(std::abs(n - 1));
    }
    return aus;
}

void schreiben(const JsWert& w, std::string& aus) {
    switch (w.art) {
    case JsWert::Art::Null:
        aus += "null";
        return;
    case JsWert::Art::Bool:
        aus += w.wahr ? "true" : "false";
        return;
    case JsWert::Art::Zahl:
        aus += std::isfinite(w.zahl) ? zahl_schreiben(w.zahl) : "null";
        return;
    case JsWert::Art::Text:
        text_schreiben(w.text, aus);
        return;
    case JsWert::Art::Liste:
        aus.push_back('[');
        for (size_t i = 0; i < w.liste.size(); ++i) {
            if (i)
                aus.push_back(',');
            schreiben(w.liste[i], aus);
        }
        aus.push_back(']');
        return;
    case JsWert::Art::Objekt: {
        // Canonical array indices first, in ascending order; then the other keys in stored order.
        std::vector<std::pair<uint64_t, const Mitglied*>> indizes;
        std::vector<const Mitglied*> rest;
        for (const Mitglied& m : w.objekt) {
            uint64_t v;
            if (istIndex(m.schluessel, v))
                indizes.emplace_back(v, &m);
            else
                rest.push_back(&m);
        }
        std::stable_sort(indizes.begin(), indizes.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        aus.push_back('{');
        bool erstes = true;
        auto eins = [&](const Mitglied* m) {
            if (!erstes)
                aus.push_back(',');
            erstes = false;
            text_schreiben(m->schluessel, aus);
            aus.push_back(':');
            schreiben(m->wert, aus);
        };
        for (const auto& [v, m] : indizes)
            eins(m);
        for (const Mitglied* m : rest)
            eins(m);
        aus.push_back('}');
        return;
    }
    }
}

std::string schreiben(const JsWert& w) {
    std::string s;
    schreiben(w, s);
    return s;
}

} // namespace engine::json_js
