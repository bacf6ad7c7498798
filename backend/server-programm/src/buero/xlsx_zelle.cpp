// One cell of an existing workbook changed in place: the sheet part is edited as text, the
// workbook is told to recalculate on opening, and the stored results of simple formulas are
// refreshed in three passes for readers that do not calculate.
#include <charconv>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "buero/ooxml.hpp"
#include "buero/xlsx.hpp"
#include "lib/lib.hpp"

namespace buero::xlsx {

namespace {

using nlohmann::json;

// A text that reads completely as a decimal number after "," became "."; words for infinity or
// not-a-number stay texts.
std::optional<double> text_als_zahl(const std::string& text) {
    std::string t = lib::trimmen_unicode(text);
    std::replace(t.begin(), t.end(), ',', '.');
    if (t.empty())
        return std::nullopt;
    std::string_view z = t;
    if (z.front() == '+')
        z.remove_prefix(1);
    double d = 0;
    auto [p, e] = std::from_chars(z.data(), z.data() + z.size(), d);
    if (e != std::errc() || p != z.data() + z.size() || !std::isfinite(d))
        return std::nullopt;
    return d;
}

// Whether the sheet holds a cell element without its reference: an insertion next to it could
// not know its place and would add a second cell.
bool zelle_ohne_adresse(std::string_view x) {
    for (size_t p = 0; (p = x.find("<c", p)) != std::string_view::npos; p += 2) {
        if (p + 2 >= x.size() || (x[p + 2] != ' ' && x[p + 2] != '>' && x[p + 2] != '/' && x[p + 2] != '\t' &&
                                  x[p + 2] != '\n' && x[p + 2] != '\r'))
            continue;
        const size_t e = x.find('>', p);
        if (!ooxml::attribut(x.substr(p, e - p), "r"))
            return true;
    }
    return false;
}

// Replaces every match of the pattern in `text` by what `ersetzen` makes of its groups.
template <class F> std::string alle_ersetzen(const std::string& text, const RE2& muster, F ersetzen) {
    const int n = muster.NumberOfCapturingGroups() + 1;
    std::vector<re2::StringPiece> g(static_cast<size_t>(n));
    std::string aus;
    size_t pos = 0;
    while (pos <= text.size() && muster.Match(text, pos, text.size(), RE2::UNANCHORED, g.data(), n)) {
        const size_t anfang = static_cast<size_t>(g[0].data() - text.data());
        aus.append(text, pos, anfang - pos);
        aus += ersetzen(g);
        pos = anfang + g[0].size();
        if (g[0].empty()) {
            if (pos < text.size())
                aus.push_back(text[pos]);
            ++pos;
        }
    }
    if (pos < text.size())
        aus.append(text, pos, std::string::npos);
    return aus;
}

std::string sv(const re2::StringPiece& s) {
    return std::string(s.data(), s.size());
}

uint32_t spalte_der_buchstaben(std::string_view b) {
    uint64_t c = 0;
    for (char z : b)
        c = c * 26 + static_cast<uint64_t>(z - 'A' + 1);
    return static_cast<uint32_t>(c - 1);
}

} // namespace

std::string zelle_xml(uint32_t zeile, uint32_t spalte, const std::string& stil, const json& wert) {
    const std::string r = zellname(zeile, spalte);
    if (wert.is_null())
        return fmt::format("<c r=\"{}\"{}/>", r, stil);
    if (wert.is_number())
        return fmt::format("<c r=\"{}\"{}><v>{}</v></c>", r, stil, zahl_text(wert.get<double>()));
    if (wert.is_string()) {
        const std::string t = wert.get<std::string>();
        if (!t.empty() && t.front() == '=')
            return fmt::format("<c r=\"{}\"{}><f>{}</f></c>", r, stil, xml_maskieren(formel_uebersetzen(t)));
        if (auto z = text_als_zahl(t))
            return fmt::format("<c r=\"{}\"{}><v>{}</v></c>", r, stil, zahl_text(*z));
        return fmt::format("<c r=\"{}\"{} t=\"inlineStr\"><is><t xml:space=\"preserve\">{}</t></is></c>", r,
                           stil, xml_maskieren(t));
    }
    return fmt::format("<c r=\"{}\"{} t=\"inlineStr\"><is><t>{}</t></is></c>", r, stil,
                       xml_maskieren(wert.dump()));
}

std::string rechnung_erzwingen(const std::string& buch) {
    static const RE2 muster("<calcPr\\b([^>]*?)/?>");
    static const RE2 alt("\\s*fullCalcOnLoad=\"[^\"]*\"");
    re2::StringPiece g[2];
    if (!muster.Match(buch, 0, buch.size(), RE2::UNANCHORED, g, 2))
        return buch;
    std::string attribute = sv(g[1]);
    RE2::GlobalReplace(&attribute, alt, "");
    const size_t anfang = static_cast<size_t>(g[0].data() - buch.data());
    return buch.substr(0, anfang) + fmt::format("<calcPr{} fullCalcOnLoad=\"1\"/>", attribute) +
           buch.substr(anfang + g[0].size());
}

Ergebnis<ZelleGesetzt> zelle_setzen(std::string_view datei, const std::optional<std::string>& blatt,
                                    const std::string& zelle, const json& wert) {
    const auto pos = zellbezug_lesen(zelle);
    if (!pos)
        return Fehler{fmt::format("Zelle „{}“ ungültig (z. B. B2).", zelle)};
    const std::string r = zellname(pos->zeile, pos->spalte);
    auto gelesen = paket_lesen(datei);
    if (auto* f = fehler_von(gelesen))
        return *f;
    OfficePaket& paket = std::get<OfficePaket>(gelesen);
    auto gefunden = blatt_finden(paket, blatt);
    if (auto* f = fehler_von(gefunden))
        return *f;
    const BlattEintrag eintrag = std::get<BlattEintrag>(gefunden);
    auto text = paket.text(eintrag.teilname);
    if (!text)
        return Fehler{"Blatt-Teil fehlt"};
    std::string x = std::move(*text);
    if (zelle_ohne_adresse(x))
        return Fehler{
            fmt::format("Blatt „{}“ hat Zellen ohne Adresse – Ändern nicht möglich.", eintrag.name)};

    const RE2 zelle_muster(fmt::format("(?s)<c r=\"{}\"(?:\\s[^>]*?)?(?:/>|>.*?</c>)", r));
    re2::StringPiece treffer;
    if (zelle_muster.Match(x, 0, x.size(), RE2::UNANCHORED, &treffer, 1)) {
        const size_t anfang = static_cast<size_t>(treffer.data() - x.data());
        const std::string_view tag = std::string_view(x).substr(anfang, x.find('>', anfang) - anfang);
        const auto s = ooxml::attribut(tag, "s");
        const std::string stil = s ? fmt::format(" s=\"{}\"", *s) : std::string();
        x.replace(anfang, treffer.size(), zelle_xml(pos->zeile, pos->spalte, stil, wert));
    } else {
        const std::string neu = zelle_xml(pos->zeile, pos->spalte, "", wert);
        const uint64_t n = static_cast<uint64_t>(pos->zeile) + 1;
        const RE2 zeile_muster(fmt::format("(?s)<row r=\"{}\"(?:\\s[^>]*?)?(/>|>(.*?)</row>)", n));
        re2::StringPiece g[3];
        if (!zeile_muster.Match(x, 0, x.size(), RE2::UNANCHORED, g, 3)) {
            const std::string w = fmt::format("<row r=\"{}\">{}</row>", n, neu);
            static const RE2 zeilen("<row r=\"(\\d+)\"");
            re2::StringPiece rest(x), nummer;
            std::optional<size_t> stelle;
            while (RE2::FindAndConsume(&rest, zeilen, &nummer)) {
                uint64_t k = 0;
                auto [p, e] = std::from_chars(nummer.data(), nummer.data() + nummer.size(), k);
                if (e == std::errc() && k <= UINT32_MAX && k > n) {
                    stelle =
                        static_cast<size_t>(nummer.data() - x.data()) - std::string_view("<row r=\"").size();
                    break;
                }
            }
            if (stelle)
                x.insert(*stelle, w);
            else if (size_t e = x.find("</sheetData>"); e != std::string::npos)
                x.insert(e, w);
            else if (size_t l = x.find("<sheetData/>"); l != std::string::npos)
                x.replace(l, std::string_view("<sheetData/>").size(), "<sheetData>" + w + "</sheetData>");
            else
                return Fehler{"sheetData fehlt"};
        } else if (sv(g[1]) == "/>") {
            const size_t anfang = static_cast<size_t>(g[0].data() - x.data());
            x.replace(anfang, g[0].size(), sv(g[0]).substr(0, g[0].size() - 2) + ">" + neu + "</row>");
        } else {
            const size_t anfang = static_cast<size_t>(g[0].data() - x.data());
            const size_t inhalt = static_cast<size_t>(g[2].data() - x.data());
            static const RE2 zellen("<c r=\"([A-Z]+)\\d+\"");
            re2::StringPiece rest = g[2], buchstaben;
            size_t einfuegen = inhalt + g[2].size();
            while (RE2::FindAndConsume(&rest, zellen, &buchstaben))
                if (spalte_der_buchstaben(std::string_view(buchstaben.data(), buchstaben.size())) >
                    pos->spalte) {
                    einfuegen = static_cast<size_t>(buchstaben.data() - x.data()) -
                                std::string_view("<c r=\"").size();
                    break;
                }
            x.insert(einfuegen, neu);
            // The row's span may have changed.
            const size_t tag_ende = x.find('>', anfang);
            std::string tag = x.substr(anfang, tag_ende - anfang);
            static const RE2 spanne("\\sspans=\"[^\"]*\"");
            RE2::Replace(&tag, spanne, "");
            x.replace(anfang, tag_ende - anfang, tag);
        }
    }
    paket.setzen(eintrag.teilname, std::move(x));

    std::string buch = paket.text("xl/workbook.xml").value_or("");
    if (buch.find("<calcPr") != std::string::npos) {
        buch = rechnung_erzwingen(buch);
    } else {
        std::string neu;
        size_t p = 0;
        for (size_t e; (e = buch.find("</workbook>", p)) != std::string::npos; p = e + 11)
            neu += buch.substr(p, e - p) + "<calcPr fullCalcOnLoad=\"1\"/></workbook>";
        buch = neu + buch.substr(p);
    }
    paket.setzen("xl/workbook.xml", std::move(buch));
    paket.entfernen("xl/calcChain.xml");

    // Three refresh passes; a value computed in one pass is seen by the next.
    auto liste = blaetter_lesen(paket);
    const auto blaetter =
        fehler_von(liste) ? std::vector<BlattEintrag>{} : std::get<std::vector<BlattEintrag>>(liste);
    static const RE2 formel("(?s)<c r=\"([A-Z]+\\d+)\"([^>]*)><f>(.*?)</f>(?:<v>[^<]*</v>)?</c>");
    for (int durchgang = 0; durchgang < 3; ++durchgang) {
        const Zellwerte werte = zellwerte_lesen(paket);
        for (const auto& b : blaetter) {
            auto teil = paket.text(b.teilname);
            if (!teil)
                continue;
            std::string neu = alle_ersetzen(*teil, formel, [&](const std::vector<re2::StringPiece>& g) {
                const auto z = zellbezug_lesen(sv(g[1])).value_or(Zelle{0, 0});
                std::string attribute = sv(g[2]);
                for (std::string_view weg : {" t=\"str\"", " t=\"e\""})
                    for (size_t p; (p = attribute.find(weg)) != std::string::npos;)
                        attribute.erase(p, weg.size());
                auto v = formel_auswerten(ooxml::xml_entschluesseln(sv(g[3])), b.name, werte);
                if (!v)
                    return sv(g[0]);
                return fmt::format("<c r=\"{}\"{}><f>{}</f><v>{}</v></c>", zellname(z.zeile, z.spalte),
                                   attribute, sv(g[3]), zahl_text(*v));
            });
            paket.setzen(b.teilname, std::move(neu));
        }
    }
    auto bytes = paket.schreiben();
    if (auto* f = fehler_von(bytes))
        return *f;
    return ZelleGesetzt{std::move(std::get<std::string>(bytes)), eintrag.name};
}

} // namespace buero::xlsx
