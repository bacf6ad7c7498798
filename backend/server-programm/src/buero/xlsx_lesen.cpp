// Workbooks of every kind read into sheets of cell texts: xlsx and xlsm by a scan over the sheet
// parts of the office package, xls through FreeXL. Every value comes out as text.
#include <sys/mman.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>

#include <fmt/format.h>
#include <freexl.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "buero/ooxml.hpp"
#include "buero/unicode.hpp"
#include "buero/xlsx.hpp"
#include "lib/lib.hpp"

namespace buero::xlsx {

namespace {

using nlohmann::json;

// A dense grid above this many cells is refused rather than materialised.
constexpr uint64_t zellen_max = 10'000'000;

struct LeseZelle {
    uint32_t zeile, spalte;
    std::string text;
    double zahl = std::numeric_limits<double>::quiet_NaN(); // whole, decimal and date cells
};

struct LeseBlatt {
    std::string name;
    std::vector<LeseZelle> zellen;
    std::vector<std::pair<Zelle, std::string>> formeln;
};

// Entities of XML text, the numeric ones included.
std::string entschluesseln(std::string_view t) {
    if (t.find('&') == std::string_view::npos)
        return std::string(t);
    std::string aus;
    aus.reserve(t.size());
    for (size_t i = 0; i < t.size(); ++i) {
        if (t[i] != '&') {
            aus.push_back(t[i]);
            continue;
        }
        const size_t ende = t.find(';', i);
        if (ende == std::string_view::npos || ende - i > 10) {
            aus.push_back('&');
            continue;
        }
        const std::string_view name = t.substr(i + 1, ende - i - 1);
        if (name == "amp")
            aus.push_back('&');
        else if (name == "lt")
            aus.push_back('<');
        else if (name == "gt")
            aus.push_back('>');
        else if (name == "quot")
            aus.push_back('"');
        else if (name == "apos")
            aus.push_back('\'');
        else if (name.size() > 1 && name[0] == '#') {
            uint32_t cp = 0;
            const bool hex = name[1] == 'x' || name[1] == 'X';
            const auto z = name.substr(hex ? 2 : 1);
            auto [p, e] = std::from_chars(z.data(), z.data() + z.size(), cp, hex ? 16 : 10);
            if (e != std::errc() || p != z.data() + z.size() || cp > 0x10FFFF) {
                aus.push_back('&');
                continue;
            }
            utf8_anhaengen(aus, cp);
        } else {
            aus.push_back('&');
            continue;
        }
        i = ende;
    }
    return aus;
}

// The value of attribute `name` in an opening tag, not decoded.
std::string_view attr(std::string_view tag, std::string_view name) {
    size_t p = 0;
    while ((p = tag.find(name, p)) != std::string_view::npos) {
        const bool grenze =
            p > 0 && (tag[p - 1] == ' ' || tag[p - 1] == '\t' || tag[p - 1] == '\n' || tag[p - 1] == '\r');
        const size_t q = p + name.size();
        if (grenze && q + 1 < tag.size() && tag[q] == '=' && (tag[q + 1] == '"' || tag[q + 1] == '\'')) {
            const size_t e = tag.find(tag[q + 1], q + 2);
            if (e == std::string_view::npos)
                return {};
            return tag.substr(q + 2, e - q - 2);
        }
        p = q;
    }
    return {};
}

// The joined texts of every <t> (not <rPh> readings) inside an <si> or <is>.
std::string text_laeufe(std::string_view xml) {
    std::string aus;
    size_t p = 0;
    while ((p = xml.find("<t", p)) != std::string_view::npos) {
        if (p + 2 < xml.size() && xml[p + 2] != '>' && xml[p + 2] != ' ') {
            p += 2;
            continue;
        }
        const size_t rph = xml.rfind("<rPh", p);
        const size_t rph_ende = rph == std::string_view::npos ? 0 : xml.find("</rPh>", rph);
        const size_t start = xml.find('>', p);
        if (start == std::string_view::npos)
            break;
        if (xml[start - 1] == '/') {
            p = start;
            continue;
        }
        const size_t ende = xml.find("</t>", start);
        if (ende == std::string_view::npos)
            break;
        if (rph == std::string_view::npos || rph_ende == std::string_view::npos || rph_ende < p)
            aus += entschluesseln(xml.substr(start + 1, ende - start - 1));
        p = ende + 4;
    }
    return aus;
}

std::vector<std::string> geteilte_texte(const OfficePaket& paket) {
    std::vector<std::string> aus;
    const std::string* sst = paket.bytes("xl/sharedStrings.xml");
    if (!sst)
        return aus;
    std::string_view x = *sst;
    size_t p = 0;
    while ((p = x.find("<si", p)) != std::string_view::npos) {
        const size_t auf = x.find('>', p);
        if (auto e = x.find("</si>", auf); auf != std::string_view::npos && e != std::string_view::npos) {
            aus.push_back(x[auf - 1] == '/' ? std::string() : text_laeufe(x.substr(auf + 1, e - auf - 1)));
            p = e + 5;
        } else if (auf != std::string_view::npos && x[auf - 1] == '/') {
            aus.emplace_back();
            p = auf;
        } else {
            break;
        }
    }
    return aus;
}

bool datumsformat_code(std::string_view code) {
    bool zitat = false;
    for (size_t i = 0; i < code.size(); ++i) {
        const char c = code[i];
        if (c == '"')
            zitat = !zitat;
        else if (zitat)
            continue;
        else if (c == '[') {
            const size_t e = code.find(']', i);
            if (e == std::string_view::npos)
                return false;
            i = e;
        } else if (c == '\\')
            ++i;
        else if (c == 'd' || c == 'D' || c == 'm' || c == 'M' || c == 'y' || c == 'Y' || c == 'h' ||
                 c == 'H' || c == 's' || c == 'S')
            return true;
    }
    return false;
}

// Per style index of the cells: whether its number format shows a date or time.
std::vector<bool> datumsstile(const OfficePaket& paket) {
    std::vector<bool> aus;
    const std::string* stile = paket.bytes("xl/styles.xml");
    if (!stile)
        return aus;
    std::string_view x = *stile;
    std::map<uint32_t, bool> eigene;
    for (size_t p = 0; (p = x.find("<numFmt ", p)) != std::string_view::npos; ++p) {
        const std::string_view tag = x.substr(p, x.find('>', p) - p);
        uint32_t id = 0;
        const auto t = attr(tag, "numFmtId");
        std::from_chars(t.data(), t.data() + t.size(), id);
        eigene[id] = datumsformat_code(entschluesseln(attr(tag, "formatCode")));
    }
    const size_t xfs = x.find("<cellXfs");
    if (xfs == std::string_view::npos)
        return aus;
    const size_t xfs_ende = x.find("</cellXfs>", xfs);
    for (size_t p = xfs; (p = x.find("<xf", p)) != std::string_view::npos && p < xfs_ende; ++p) {
        if (x[p + 3] != ' ' && x[p + 3] != '>' && x[p + 3] != '/')
            continue;
        const std::string_view tag = x.substr(p, x.find('>', p) - p);
        uint32_t id = 0;
        const auto t = attr(tag, "numFmtId");
        std::from_chars(t.data(), t.data() + t.size(), id);
        const bool eingebaut = (id >= 14 && id <= 22) || (id >= 27 && id <= 36) || (id >= 45 && id <= 47) ||
                               (id >= 50 && id <= 58);
        auto e = eigene.find(id);
        aus.push_back(e != eigene.end() ? e->second : eingebaut);
    }
    return aus;
}

std::string fehler_name(std::string_view wert) {
    static const std::pair<std::string_view, std::string_view> tabelle[] = {
        {"#DIV/0!", "Div0"}, {"#N/A", "NA"},   {"#NAME?", "Name"},   {"#NULL!", "Null"},
        {"#NUM!", "Num"},    {"#REF!", "Ref"}, {"#VALUE!", "Value"}, {"#DATA!", "GettingData"}};
    for (const auto& [w, n] : tabelle)
        if (w == wert)
            return "#" + std::string(n);
    return std::string(wert);
}

std::string zahl_als_text(std::string_view v, bool datum) {
    double d = 0;
    auto [p, e] = std::from_chars(v.data(), v.data() + v.size(), d);
    if (e != std::errc())
        return std::string(v);
    return datum ? datum_text(d) : zahl_text(d);
}

// One worksheet part: the cells with values and the formulas.
void blatt_lesen(std::string_view x, const std::vector<std::string>& texte, const std::vector<bool>& datum,
                 LeseBlatt& blatt) {
    uint32_t zeile = 0, spalte = 0;
    bool erste_zeile = true;
    size_t p = x.find("<sheetData");
    while (p != std::string_view::npos) {
        p = x.find('<', p + 1);
        if (p == std::string_view::npos)
            break;
        if (x.compare(p, 5, "<row ") == 0 || x.compare(p, 5, "<row>") == 0) {
            const size_t e = x.find('>', p);
            const auto r = attr(x.substr(p, e - p), "r");
            uint32_t n = 0;
            if (!r.empty() && std::from_chars(r.data(), r.data() + r.size(), n).ec == std::errc() && n > 0)
                zeile = n - 1;
            else if (!erste_zeile)
                ++zeile;
            erste_zeile = false;
            spalte = 0;
            bool erste_zelle = true;
            // Cells of this row.
            size_t q = e;
            while (true) {
                q = x.find('<', q + 1);
                if (q == std::string_view::npos || x.compare(q, 6, "</row>") == 0 ||
                    x.compare(q, 4, "<row") == 0)
                    break;
                if (x.compare(q, 3, "<c ") != 0 && x.compare(q, 3, "<c>") != 0)
                    continue;
                const size_t tag_ende = x.find('>', q);
                const std::string_view tag = x.substr(q, tag_ende - q);
                const auto ref = attr(tag, "r");
                if (auto z = ref.empty() ? std::nullopt : zellbezug_lesen(ref)) {
                    spalte = z->spalte;
                    zeile = z->zeile;
                } else if (!erste_zelle) {
                    ++spalte;
                }
                erste_zelle = false;
                if (x[tag_ende - 1] == '/') {
                    q = tag_ende;
                    continue;
                }
                const size_t c_ende = x.find("</c>", tag_ende);
                const std::string_view innen = x.substr(tag_ende + 1, c_ende - tag_ende - 1);
                q = c_ende;
                const auto t = attr(tag, "t");
                std::optional<std::string_view> v;
                if (size_t vp = innen.find("<v>"); vp != std::string_view::npos)
                    v = innen.substr(vp + 3, innen.find("</v>", vp) - vp - 3);
                if (size_t fp = innen.find("<f"); fp != std::string_view::npos) {
                    const size_t fa = innen.find('>', fp);
                    if (innen[fa - 1] != '/') {
                        const size_t fe = innen.find("</f>", fa);
                        std::string f = entschluesseln(innen.substr(fa + 1, fe - fa - 1));
                        if (!f.empty())
                            blatt.formeln.push_back({{zeile, spalte}, std::move(f)});
                    }
                }
                std::string text;
                double zahl = std::numeric_limits<double>::quiet_NaN();
                bool hat = true;
                if (t == "s") {
                    uint32_t i = 0;
                    hat = v && std::from_chars(v->data(), v->data() + v->size(), i).ec == std::errc() &&
                          i < texte.size();
                    if (hat)
                        text = texte[i];
                } else if (t == "inlineStr") {
                    text = text_laeufe(innen);
                } else if (t == "b") {
                    hat = v.has_value();
                    text = v && *v == "1" ? "WAHR" : "FALSCH";
                } else if (t == "e") {
                    hat = v.has_value();
                    if (v)
                        text = fehler_name(*v);
                } else if (t == "str" || t == "d") {
                    hat = v.has_value();
                    if (v)
                        text = entschluesseln(*v);
                } else {
                    hat = v.has_value() && !v->empty();
                    if (hat) {
                        uint32_t s = 0;
                        const auto st = attr(tag, "s");
                        std::from_chars(st.data(), st.data() + st.size(), s);
                        text = zahl_als_text(*v, s < datum.size() && datum[s]);
                        double d = 0;
                        if (std::from_chars(v->data(), v->data() + v->size(), d).ec == std::errc())
                            zahl = d;
                    }
                }
                if (hat)
                    blatt.zellen.push_back({zeile, spalte, std::move(text), zahl});
            }
            p = q == std::string_view::npos ? q : q - 1;
            if (q != std::string_view::npos && x.compare(q, 6, "</row>") == 0)
                p = q + 5;
        } else if (x.compare(p, 12, "</sheetData>") == 0) {
            break;
        }
    }
}

// The rows of cell texts of one sheet, refused when the rectangle is too large.
Ergebnis<json> raster(LeseBlatt& blatt) {
    json zeilen = json::array();
    if (!blatt.zellen.empty()) {
        uint32_t r0 = UINT32_MAX, r1 = 0, c1 = 0;
        uint32_t c0 = UINT32_MAX;
        for (const auto& z : blatt.zellen) {
            r0 = std::min(r0, z.zeile);
            r1 = std::max(r1, z.zeile);
            c0 = std::min(c0, z.spalte);
            c1 = std::max(c1, z.spalte);
        }
        (void)c0;
        const uint64_t hoehe = static_cast<uint64_t>(r1) + 1, breite = static_cast<uint64_t>(c1) + 1;
        if ((hoehe - r0) * breite > zellen_max)
            return Fehler{fmt::format("Blatt „{}“ ist zu groß zum Lesen ({} Zeilen × {} Spalten).",
                                      blatt.name, hoehe, breite)};
        std::vector<std::vector<std::string>> gitter(hoehe - r0, std::vector<std::string>(breite));
        for (auto& z : blatt.zellen)
            gitter[z.zeile - r0][z.spalte] = std::move(z.text);
        for (uint32_t i = 0; i < r0; ++i)
            zeilen.push_back(json::array());
        for (auto& reihe : gitter) {
            json a = json::array();
            a.get_ptr<json::array_t*>()->reserve(reihe.size());
            for (auto& t : reihe)
                a.push_back(std::move(t));
            zeilen.push_back(std::move(a));
        }
    }
    json formeln = json::object();
    for (auto& [z, f] : blatt.formeln)
        formeln[zellname(z.zeile, z.spalte)] = std::move(f);
    return json{{"name", blatt.name}, {"zeilen", std::move(zeilen)}, {"formeln", std::move(formeln)}};
}

Ergebnis<json> xlsx_lesen(const OfficePaket& paket) {
    auto liste = blaetter_lesen(paket);
    if (auto* f = fehler_von(liste))
        return *f;
    const auto texte = geteilte_texte(paket);
    const auto datum = datumsstile(paket);
    json aus = json::array();
    for (const auto& eintrag : std::get<std::vector<BlattEintrag>>(liste)) {
        LeseBlatt blatt{eintrag.name, {}, {}};
        const std::string* teil = paket.bytes(eintrag.teilname);
        if (teil && teil->find("<worksheet") != std::string::npos)
            blatt_lesen(*teil, texte, datum, blatt);
        auto r = raster(blatt);
        if (auto* f = fehler_von(r))
            return *f;
        aus.push_back(std::move(std::get<json>(r)));
    }
    return aus;
}

// The text of a cell's <text:p> paragraphs, joined by line feeds; <text:s/> stands for blanks.
std::string ods_text(std::string_view innen) {
    std::string aus;
    bool erster = true;
    for (size_t p = 0; (p = innen.find("<text:p", p)) != std::string_view::npos;) {
        const size_t auf = innen.find('>', p);
        if (auf == std::string_view::npos)
            break;
        if (!erster)
            aus.push_back('\n');
        erster = false;
        if (innen[auf - 1] == '/') {
            p = auf;
            continue;
        }
        const size_t zu = innen.find("</text:p>", auf);
        const std::string_view absatz = innen.substr(auf + 1, zu - auf - 1);
        for (size_t i = 0; i < absatz.size();) {
            if (absatz[i] != '<') {
                const size_t n = absatz.find('<', i);
                aus += entschluesseln(absatz.substr(i, n - i));
                i = n == std::string_view::npos ? absatz.size() : n;
                continue;
            }
            const size_t e = absatz.find('>', i);
            const std::string_view tag = absatz.substr(i, e - i);
            if (tag.starts_with("<text:s")) {
                uint32_t n = 1;
                const auto c = attr(tag, "text:c");
                std::from_chars(c.data(), c.data() + c.size(), n);
                aus.append(std::min<uint32_t>(n, 1000), ' ');
            } else if (tag.starts_with("<text:tab")) {
                aus.push_back('\t');
            } else if (tag.starts_with("<text:line-break")) {
                aus.push_back('\n');
            }
            i = e == std::string_view::npos ? absatz.size() : e + 1;
        }
        p = zu == std::string_view::npos ? innen.size() : zu;
    }
    return aus;
}

uint32_t wiederholung(std::string_view tag, std::string_view name) {
    const auto t = attr(tag, name);
    uint32_t n = 1;
    if (!t.empty())
        std::from_chars(t.data(), t.data() + t.size(), n);
    return std::max<uint32_t>(n, 1);
}

// ---------------------------------------------------------------- xlsb (BIFF12 records)

// One record: its type and its bytes.
struct Satz {
    uint32_t typ = 0;
    std::string_view daten;
};

class SatzLeser {
  public:
    explicit SatzLeser(std::string_view b) : b_(b) {}
    std::optional<Satz> naechster() {
        uint32_t typ = 0, laenge = 0;
        if (!zahl(typ, 2) || !zahl(laenge, 4) || laenge > b_.size() - pos_)
            return std::nullopt;
        Satz s{typ, b_.substr(pos_, laenge)};
        pos_ += laenge;
        return s;
    }

  private:
    // A record number: seven bits a byte, the high bit says another byte follows.
    bool zahl(uint32_t& wert, int bytes_max) {
        wert = 0;
        for (int i = 0; i < bytes_max; ++i) {
            if (pos_ >= b_.size())
                return false;
            const auto c = static_cast<unsigned char>(b_[pos_++]);
            wert |= static_cast<uint32_t>(c & 0x7F) << (7 * i);
            if (!(c & 0x80))
                return true;
        }
        return true;
    }
    std::string_view b_;
    size_t pos_ = 0;
};

uint32_t u32(std::string_view d, size_t p) {
    if (p + 4 > d.size())
        return 0;
    uint32_t v = 0;
    std::memcpy(&v, d.data() + p, 4);
    return v;
}

// A wide string (u32 count of UTF-16LE units); `p` moves behind it. Nothing for a null string.
std::optional<std::string> breiter_text(std::string_view d, size_t& p) {
    const uint32_t n = u32(d, p);
    p += 4;
    if (n == 0xFFFFFFFF)
        return std::nullopt;
    if (p + 2ull * n > d.size())
        return std::string();
    std::u32string aus;
    for (uint32_t i = 0; i < n; ++i) {
        char16_t e = static_cast<char16_t>(static_cast<unsigned char>(d[p + 2 * i]) |
                                           (static_cast<unsigned char>(d[p + 2 * i + 1]) << 8));
        if (e >= 0xD800 && e < 0xDC00 && i + 1 < n) {
            const char16_t z = static_cast<char16_t>(static_cast<unsigned char>(d[p + 2 * i + 2]) |
                                                     (static_cast<unsigned char>(d[p + 2 * i + 3]) << 8));
            if (z >= 0xDC00 && z < 0xE000) {
                aus.push_back(0x10000 + ((e - 0xD800) << 10) + (z - 0xDC00));
                ++i;
                continue;
            }
        }
        aus.push_back(e >= 0xD800 && e < 0xE000 ? U'\uFFFD' : char32_t(e));
    }
    p += 2ull * n;
    return utf8_text(aus);
}

double rk_zahl(uint32_t rk) {
    double v = 0;
    if (rk & 2) {
        v = static_cast<double>(static_cast<int32_t>(rk) >> 2);
    } else {
        const uint64_t bits = static_cast<uint64_t>(rk & 0xFFFFFFFC) << 32;
        std::memcpy(&v, &bits, 8);
    }
    return rk & 1 ? v / 100 : v;
}

std::string biff_fehler(unsigned char c) {
    switch (c) {
    case 0x00:
        return "#Null";
    case 0x07:
        return "#Div0";
    case 0x0F:
        return "#Value";
    case 0x17:
        return "#Ref";
    case 0x1D:
        return "#Name";
    case 0x24:
        return "#Num";
    case 0x2A:
        return "#NA";
    case 0x2B:
        return "#GettingData";
    default:
        return "#Value";
    }
}

Ergebnis<json> xlsb_lesen(const OfficePaket& paket) {
    const std::string* buch = paket.bytes("xl/workbook.bin");
    if (!buch)
        return Fehler{"xl/workbook.bin fehlt"};
    const auto rels = ooxml::beziehungen(paket.text("xl/_rels/workbook.bin.rels").value_or(""));
    std::vector<std::string> texte;
    if (const std::string* sst = paket.bytes("xl/sharedStrings.bin")) {
        SatzLeser l(*sst);
        while (auto s = l.naechster())
            if (s->typ == 0x13 && !s->daten.empty()) {
                size_t p = 1;
                texte.push_back(breiter_text(s->daten, p).value_or(""));
            }
    }
    json aus = json::array();
    SatzLeser buch_leser(*buch);
    while (auto s = buch_leser.naechster()) {
        if (s->typ != 0x9C)
            continue;
        size_t p = 8;
        const std::string rid = breiter_text(s->daten, p).value_or("");
        LeseBlatt blatt{breiter_text(s->daten, p).value_or(""), {}, {}};
        const std::string teil = ooxml::teilname(rels, rid, "xl/");
        if (const std::string* daten = paket.bytes(teil)) {
            SatzLeser l(*daten);
            uint32_t zeile = 0;
            while (auto z = l.naechster()) {
                const std::string_view d = z->daten;
                if (z->typ == 0x00) {
                    zeile = u32(d, 0);
                    continue;
                }
                if (z->typ < 0x02 || z->typ > 0x0B || d.size() < 8)
                    continue;
                const uint32_t spalte = u32(d, 0);
                std::string text;
                switch (z->typ) {
                case 0x02:
                    text = zahl_text(rk_zahl(u32(d, 8)));
                    break;
                case 0x03:
                case 0x0B:
                    text = biff_fehler(d.size() > 8 ? static_cast<unsigned char>(d[8]) : 0);
                    break;
                case 0x04:
                case 0x0A:
                    text = d.size() > 8 && d[8] ? "WAHR" : "FALSCH";
                    break;
                case 0x05:
                case 0x09: {
                    double v = 0;
                    if (d.size() >= 16)
                        std::memcpy(&v, d.data() + 8, 8);
                    text = zahl_text(v);
                    break;
                }
                case 0x06:
                case 0x08: {
                    size_t p2 = 8;
                    text = breiter_text(d, p2).value_or("");
                    break;
                }
                case 0x07: {
                    const uint32_t i = u32(d, 8);
                    text = i < texte.size() ? texte[i] : std::string();
                    break;
                }
                default:
                    continue;
                }
                blatt.zellen.push_back({zeile, spalte, std::move(text)});
            }
        }
        auto r = raster(blatt);
        if (auto* f = fehler_von(r))
            return *f;
        aus.push_back(std::move(std::get<json>(r)));
    }
    return aus;
}

// The sheets of an OpenDocument spreadsheet (content.xml); repeated empty rows and cells are
// only counted, never expanded.
Ergebnis<json> ods_lesen(const OfficePaket& paket) {
    const std::string* inhalt = paket.bytes("content.xml");
    if (!inhalt)
        return Fehler{"content.xml fehlt"};
    std::string_view x = *inhalt;
    json aus = json::array();
    for (size_t p = 0; (p = x.find("<table:table ", p)) != std::string_view::npos;) {
        const size_t tag_ende = x.find('>', p);
        LeseBlatt blatt{entschluesseln(attr(x.substr(p, tag_ende - p), "table:name")), {}, {}};
        const size_t ende = std::min(x.find("</table:table>", tag_ende), x.size());
        uint64_t zeile = 0;
        for (size_t r = tag_ende;
             (r = x.find("<table:table-row", r)) != std::string_view::npos && r < ende;) {
            const size_t r_auf = x.find('>', r);
            const std::string_view r_tag = x.substr(r, r_auf - r);
            const uint32_t zeilen = wiederholung(r_tag, "table:number-rows-repeated");
            size_t r_zu = r_auf;
            if (x[r_auf - 1] != '/')
                r_zu = x.find("</table:table-row>", r_auf);
            const std::string_view reihe = x.substr(r_auf + 1, r_zu - r_auf - 1);
            uint64_t spalte = 0;
            std::vector<LeseZelle> zellen;
            for (size_t c = 0; c < reihe.size();) {
                const size_t auf = reihe.find('<', c);
                if (auf == std::string_view::npos)
                    break;
                const bool zelle = reihe.substr(auf).starts_with("<table:table-cell");
                const bool verdeckt = reihe.substr(auf).starts_with("<table:covered-table-cell");
                if (!zelle && !verdeckt) {
                    c = auf + 1;
                    continue;
                }
                const size_t e = reihe.find('>', auf);
                const std::string_view tag = reihe.substr(auf, e - auf);
                const uint32_t n = wiederholung(tag, "table:number-columns-repeated");
                std::string_view innen;
                size_t weiter = e + 1;
                if (reihe[e - 1] != '/') {
                    const size_t zu =
                        reihe.find(zelle ? "</table:table-cell>" : "</table:covered-table-cell>", e);
                    innen = reihe.substr(e + 1, zu - e - 1);
                    weiter = zu == std::string_view::npos ? reihe.size() : zu + 1;
                }
                const auto typ = attr(tag, "office:value-type");
                std::string text;
                bool hat = !typ.empty();
                if (typ == "float" || typ == "percentage" || typ == "currency")
                    text = zahl_als_text(attr(tag, "office:value"), false);
                else if (typ == "date") {
                    const auto d = attr(tag, "office:date-value");
                    text = d.size() >= 10 ? std::string(d.substr(8, 2)) + "." + std::string(d.substr(5, 2)) +
                                                "." + std::string(d.substr(0, 4))
                                          : std::string(d);
                } else if (typ == "time")
                    text = std::string(attr(tag, "office:time-value"));
                else if (typ == "boolean")
                    text = attr(tag, "office:boolean-value") == "true" ? "WAHR" : "FALSCH";
                else if (hat)
                    text = ods_text(innen);
                const auto formel = attr(tag, "table:formula");
                // A formula's error shows as its literal; some writers mark it, others store it as text.
                if (attr(tag, "calcext:value-type") == "error" || (!formel.empty() && typ == "string")) {
                    const std::string f = fehler_name(ods_text(innen));
                    if (attr(tag, "calcext:value-type") == "error" || f != ods_text(innen)) {
                        text = f;
                        hat = true;
                    }
                }
                if (hat && spalte + n <= UINT32_MAX && zeile + zeilen <= UINT32_MAX)
                    for (uint32_t k = 0; k < n; ++k) {
                        zellen.push_back({0, static_cast<uint32_t>(spalte + k), text});
                        if (!formel.empty()) {
                            std::string f = entschluesseln(formel);
                            if (f.starts_with("of:="))
                                f.erase(0, 4);
                            blatt.formeln.push_back(
                                {{static_cast<uint32_t>(zeile), static_cast<uint32_t>(spalte + k)}, f});
                        }
                    }
                spalte += n;
                c = weiter;
            }
            if (!zellen.empty())
                for (uint32_t k = 0; k < zeilen; ++k)
                    for (const auto& z : zellen) {
                        blatt.zellen.push_back({static_cast<uint32_t>(zeile + k), z.spalte, z.text});
                        if (blatt.zellen.size() > zellen_max)
                            return Fehler{
                                fmt::format("Blatt „{}“ ist zu groß zum Lesen ({} Zeilen × {} Spalten).",
                                            blatt.name, zeile + k + 1, z.spalte + 1)};
                    }
            zeile += zeilen;
            r = r_zu == std::string_view::npos ? ende : r_zu + 1;
        }
        auto r = raster(blatt);
        if (auto* f = fehler_von(r))
            return *f;
        aus.push_back(std::move(std::get<json>(r)));
        p = ende;
    }
    return aus;
}

// The xls file through FreeXL, which opens only paths: an anonymous memory file stands in.
std::optional<Ergebnis<json>> xls_lesen(std::string_view datei) {
    if (datei.size() < 8 || datei.substr(0, 8) != std::string_view("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8))
        return std::nullopt;
    const int fd = ::memfd_create("zelta-xls", MFD_CLOEXEC);
    if (fd < 0)
        return Ergebnis<json>{Fehler{fmt::format("xls: {}", std::strerror(errno))}};
    lib::alles_schreiben(fd, datei);
    const std::string pfad = fmt::format("/proc/self/fd/{}", fd);
    const void* h = nullptr;
    const int offen = freexl_open(pfad.c_str(), &h);
    ::close(fd);
    if (offen != FREEXL_OK) {
        freexl_close(h);
        return std::nullopt;
    }
    unsigned int anzahl = 0;
    freexl_get_info(h, FREEXL_BIFF_SHEET_COUNT, &anzahl);
    json aus = json::array();
    for (unsigned short i = 0; i < anzahl; ++i) {
        const char* name = nullptr;
        freexl_get_worksheet_name(h, i, &name);
        LeseBlatt blatt{name ? name : "", {}, {}};
        unsigned int zeilen = 0;
        unsigned short spalten = 0;
        if (freexl_select_active_worksheet(h, i) == FREEXL_OK &&
            freexl_worksheet_dimensions(h, &zeilen, &spalten) == FREEXL_OK)
            for (unsigned int r = 0; r < zeilen; ++r)
                for (unsigned short c = 0; c < spalten; ++c) {
                    FreeXL_CellValue v;
                    if (freexl_get_cell_value(h, r, c, &v) != FREEXL_OK)
                        continue;
                    std::string text;
                    switch (v.type) {
                    case FREEXL_CELL_INT:
                        text = std::to_string(v.value.int_value);
                        break;
                    case FREEXL_CELL_DOUBLE:
                        text = zahl_text(v.value.double_value);
                        break;
                    case FREEXL_CELL_TEXT:
                    case FREEXL_CELL_SST_TEXT:
                        text = v.value.text_value;
                        break;
                    case FREEXL_CELL_DATE:
                    case FREEXL_CELL_DATETIME: {
                        const std::string t = v.value.text_value; // "YYYY-MM-DD[ HH:MM:SS]"
                        text =
                            t.size() >= 10 ? t.substr(8, 2) + "." + t.substr(5, 2) + "." + t.substr(0, 4) : t;
                        break;
                    }
                    case FREEXL_CELL_TIME:
                        text = "30.12.1899";
                        break;
                    default:
                        continue;
                    }
                    blatt.zellen.push_back({r, c, std::move(text)});
                }
        auto r = raster(blatt);
        if (auto* f = fehler_von(r)) {
            freexl_close(h);
            return Ergebnis<json>{*f};
        }
        aus.push_back(std::move(std::get<json>(r)));
    }
    freexl_close(h);
    return Ergebnis<json>{std::move(aus)};
}

} // namespace

Zellwerte zellwerte_lesen(const OfficePaket& paket) {
    Zellwerte werte;
    auto liste = blaetter_lesen(paket);
    if (fehler_von(liste))
        return werte;
    const auto texte = geteilte_texte(paket);
    const auto datum = datumsstile(paket);
    for (const auto& eintrag : std::get<std::vector<BlattEintrag>>(liste)) {
        const std::string* teil = paket.bytes(eintrag.teilname);
        if (!teil)
            continue;
        LeseBlatt blatt{eintrag.name, {}, {}};
        blatt_lesen(*teil, texte, datum, blatt);
        for (const auto& z : blatt.zellen)
            if (!std::isnan(z.zahl))
                werte.setzen(eintrag.name, z.zeile, z.spalte, z.zahl);
    }
    return werte;
}

Ergebnis<std::vector<BlattEintrag>> blaetter_lesen(const OfficePaket& paket) {
    auto buch = paket.text("xl/workbook.xml");
    if (!buch)
        return Fehler{"xl/workbook.xml fehlt"};
    const auto rels = ooxml::beziehungen(paket.text("xl/_rels/workbook.xml.rels").value_or(""));
    static const RE2 muster("<sheet\\b([^>]*)/>");
    std::vector<BlattEintrag> aus;
    re2::StringPiece rest(*buch);
    re2::StringPiece attribute;
    while (RE2::FindAndConsume(&rest, muster, &attribute))
        aus.push_back(blatt_eintrag(std::string_view(attribute.data(), attribute.size()), rels));
    return aus;
}

Ergebnis<BlattEintrag> blatt_finden(const OfficePaket& paket, const std::optional<std::string>& name) {
    auto liste = blaetter_lesen(paket);
    if (auto* f = fehler_von(liste))
        return *f;
    const auto& blaetter = std::get<std::vector<BlattEintrag>>(liste);
    if (name && !name->empty()) {
        for (const auto& b : blaetter)
            if (b.name == *name)
                return b;
        return Fehler{fmt::format("Blatt „{}“ gibt es nicht.", *name)};
    }
    if (blaetter.empty())
        return Fehler{"Kein Blatt gefunden."};
    return blaetter.front();
}

Ergebnis<json> lesen(std::string_view datei) {
    if (auto xls = xls_lesen(datei))
        return std::move(*xls);
    if (datei.starts_with("PK")) {
        auto paket = paket_lesen(datei);
        if (auto* f = fehler_von(paket)) {
            if (f->text == ZU_GROSS)
                return *f;
        } else {
            const auto& p = std::get<OfficePaket>(paket);
            if (p.hat("xl/workbook.xml"))
                return xlsx_lesen(p);
            if (p.hat("xl/workbook.bin"))
                return xlsb_lesen(p);
            const std::string* art = p.bytes("mimetype");
            if (art && *art == "application/vnd.oasis.opendocument.spreadsheet")
                return ods_lesen(p);
        }
    }
    return Fehler{"Excel-Datei nicht lesbar: Cannot detect file format"};
}

} // namespace buero::xlsx
