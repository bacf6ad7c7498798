#include "buero/ooxml.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

#include "lib/lib.hpp"

namespace buero::ooxml {

namespace {

bool wortzeichen(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

// A word boundary at position i, as in a regular expression's \b.
bool grenze(std::string_view t, size_t i) {
    const bool vor = i > 0 && wortzeichen(t[i - 1]);
    const bool nach = i < t.size() && wortzeichen(t[i]);
    return vor != nach;
}

uint32_t be32(std::string_view b, size_t o) {
    return (static_cast<uint32_t>(static_cast<unsigned char>(b[o])) << 24) |
           (static_cast<uint32_t>(static_cast<unsigned char>(b[o + 1])) << 16) |
           (static_cast<uint32_t>(static_cast<unsigned char>(b[o + 2])) << 8) |
           static_cast<uint32_t>(static_cast<unsigned char>(b[o + 3]));
}
uint32_t be16(std::string_view b, size_t o) {
    return (static_cast<uint32_t>(static_cast<unsigned char>(b[o])) << 8) |
           static_cast<uint32_t>(static_cast<unsigned char>(b[o + 1]));
}

} // namespace

void alle_ersetzen(std::string& t, std::string_view alt, std::string_view neu) {
    if (alt.empty())
        return;
    size_t p = 0;
    while ((p = t.find(alt, p)) != std::string::npos) {
        t.replace(p, alt.size(), neu);
        p += neu.size();
    }
}

std::string lauftext(std::string_view xml, std::string_view tag) {
    std::string aus;
    for (const auto& t : elemente_innen(xml, tag))
        aus += t.text;
    return aus;
}

std::optional<uint64_t> groesste_zahl(std::string_view text, const re2::RE2& muster, uint64_t hoechstens) {
    std::optional<uint64_t> aus;
    re2::StringPiece rest(text.data(), text.size());
    std::string zahl;
    while (re2::RE2::FindAndConsume(&rest, muster, &zahl))
        if (auto z = lib::dezimal_lesen(zahl); z && *z <= hoechstens)
            aus = std::max(aus.value_or(0), *z);
    return aus;
}

std::vector<Bereich> elemente(std::string_view xml, std::string_view tag) {
    std::vector<Bereich> aus;
    const std::string auf = fmt::format("<{}", tag);
    const std::string zu = fmt::format("</{}>", tag);
    size_t p = 0;
    for (;;) {
        const size_t s = xml.find(auf, p);
        if (s == std::string_view::npos)
            break;
        const size_t m = s + auf.size();
        if (m >= xml.size() || (xml[m] != '>' && xml[m] != ' ')) {
            p = m;
            continue;
        }
        const size_t gt = xml.find('>', s);
        if (gt == std::string_view::npos)
            break;
        if (xml[gt - 1] == '/') {
            p = gt + 1;
            continue;
        }
        const size_t e = xml.find(zu, gt);
        if (e == std::string_view::npos)
            break;
        aus.push_back({s, e + zu.size()});
        p = e + zu.size();
    }
    return aus;
}

std::vector<Inhalt> elemente_innen(std::string_view xml, std::string_view tag) {
    std::vector<Inhalt> aus;
    const size_t zu = tag.size() + 3;
    for (const auto& b : elemente(xml, tag)) {
        const size_t a = xml.find('>', b.anfang) + 1;
        const size_t e = b.ende - zu;
        aus.push_back({a, e, xml_entschluesseln(xml.substr(a, e - a))});
    }
    return aus;
}

std::optional<std::string> attribut(std::string_view text, std::string_view name) {
    const std::string muster = fmt::format("{}=\"", name);
    size_t p = 0;
    while ((p = text.find(muster, p)) != std::string_view::npos) {
        if (grenze(text, p)) {
            const size_t a = p + muster.size();
            const size_t e = text.find('"', a);
            if (e == std::string_view::npos)
                return std::nullopt;
            return std::string(text.substr(a, e - a));
        }
        ++p;
    }
    return std::nullopt;
}

std::string beziehung_attribut(std::string_view text, std::string_view name) {
    return attribut(text, name).value_or("");
}

std::vector<Beziehung> beziehungen(std::string_view rels) {
    std::vector<Beziehung> aus;
    constexpr std::string_view AUF = "<Relationship";
    size_t p = 0;
    while ((p = rels.find(AUF, p)) != std::string_view::npos) {
        const size_t m = p + AUF.size();
        if (m < rels.size() && wortzeichen(rels[m])) {
            p = m;
            continue;
        }
        const size_t gt = rels.find('>', m);
        if (gt == std::string_view::npos)
            break;
        const std::string_view attr = rels.substr(m, gt - m);
        aus.push_back({beziehung_attribut(attr, "Id"), beziehung_attribut(attr, "Target"),
                       beziehung_attribut(attr, "Type")});
        p = gt + 1;
    }
    return aus;
}

std::string xml_entschluesseln(std::string_view text) {
    std::string t(text);
    if (t.find('&') == std::string::npos)
        return t;
    alle_ersetzen(t, "&lt;", "<");
    alle_ersetzen(t, "&gt;", ">");
    alle_ersetzen(t, "&quot;", "\"");
    alle_ersetzen(t, "&apos;", "'");
    alle_ersetzen(t, "&amp;", "&");
    return t;
}

std::string xml_maskieren(std::string_view text) {
    // First what XML cannot hold at all, then the same four entities as HTML text.
    std::string rein;
    rein.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const size_t n = lib::utf8_folge(text.substr(i));
        if (n == 0) {
            rein += "\xEF\xBF\xBD";
            ++i;
            continue;
        }
        const auto c = static_cast<unsigned char>(text[i]);
        const bool verboten = (n == 1 && c < 0x20 && c != '\t' && c != '\n' && c != '\r') ||
                              (n == 3 && c == 0xEF && text[i + 1] == '\xBF' &&
                               (text[i + 2] == '\xBE' || text[i + 2] == '\xBF'));
        if (!verboten)
            rein.append(text.substr(i, n));
        i += n;
    }
    return lib::html_maskieren(rein);
}

size_t text_ersetzen(std::string& xml, std::string_view absatz_tag, std::string_view lauf_tag,
                     std::string_view alt, std::string_view neu) {
    if (alt.empty())
        return 0;
    size_t summe = 0;
    const auto absaetze = elemente(xml, absatz_tag);
    for (auto it = absaetze.rbegin(); it != absaetze.rend(); ++it) {
        std::string q = xml.substr(it->anfang, it->ende - it->anfang);
        const auto laeufe = elemente_innen(q, lauf_tag);
        std::string j;
        for (const auto& l : laeufe)
            j += l.text; // the same as lauftext, but the ranges are needed below
        if (j.find(alt) == std::string::npos)
            continue;
        std::string n;
        size_t p = 0;
        for (;;) {
            const size_t f = j.find(alt, p);
            if (f == std::string::npos) {
                n.append(j, p);
                break;
            }
            ++summe;
            n.append(j, p, f - p);
            n += neu;
            p = f + alt.size();
        }
        for (size_t k = laeufe.size(); k-- > 0;) {
            const auto& l = laeufe[k];
            q.replace(l.anfang, l.ende - l.anfang, k == 0 ? xml_maskieren(n) : std::string());
        }
        if (lauf_tag == "w:t") {
            const size_t inhalt = laeufe[0].anfang;
            const size_t tag = q.rfind("<w:t", inhalt);
            if (tag != std::string::npos &&
                std::string_view(q).substr(tag, inhalt - tag).find("xml:space") == std::string_view::npos)
                q.replace(tag, inhalt - tag, fmt::format("<{} xml:space=\"preserve\">", lauf_tag));
        }
        xml.replace(it->anfang, it->ende - it->anfang, q);
    }
    return summe;
}

std::optional<std::pair<uint32_t, uint32_t>> bild_groesse(std::string_view b) {
    if (b.size() < 5)
        return std::nullopt;
    if (b.size() >= 25 && b.starts_with("\x89PNG\r\n\x1A\n"))
        return std::pair{be32(b, 16), be32(b, 20)};
    if (b[0] != '\xFF' || b[1] != '\xD8' || b.size() < 12)
        return std::nullopt;
    size_t o = 2;
    while (o + 9 < b.size()) {
        if (b[o] == '\xFF') {
            const auto m = static_cast<unsigned char>(b[o + 1]);
            if (m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC)
                return std::pair{be16(b, o + 7), be16(b, o + 5)};
            o = o + 2 + be16(b, o + 2);
        } else {
            ++o;
        }
    }
    return std::nullopt;
}

std::string teilname(const std::vector<Beziehung>& rels, std::string_view rid, std::string_view basis) {
    for (const auto& r : rels)
        if (r.id == rid) {
            if (r.ziel.empty())
                break;
            if (r.ziel.starts_with('/'))
                return r.ziel.substr(1);
            return fmt::format("{}{}", basis, r.ziel);
        }
    return std::string(basis);
}

} // namespace buero::ooxml

namespace buero::xlsx {

BlattEintrag blatt_eintrag(std::string_view attribute, const std::vector<ooxml::Beziehung>& rels) {
    const std::string rid = ooxml::attribut(attribute, "r:id").value_or("");
    return {ooxml::xml_entschluesseln(ooxml::attribut(attribute, "name").value_or("")),
            ooxml::teilname(rels, rid, "xl/")};
}

} // namespace buero::xlsx

namespace buero::pptx {

Folie folie_eintrag(std::string_view element, const std::vector<ooxml::Beziehung>& rels) {
    Folie f;
    f.eintrag = std::string(element);
    f.rid = ooxml::attribut(element, "r:id").value_or("");
    f.teilname = ooxml::teilname(rels, f.rid, "ppt/");
    return f;
}

} // namespace buero::pptx
