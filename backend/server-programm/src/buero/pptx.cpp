#include "buero/pptx.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <re2/re2.h>

#include "buero/design.hpp"
#include "buero/listen.hpp"
#include "lib/lib.hpp"

namespace buero::pptx {

namespace {

constexpr std::string_view KEINE_PRAESENTATION = "ppt/presentation.xml fehlt – keine PowerPoint-Datei?";
constexpr std::string_view T_FOLIE =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/slide";
constexpr std::string_view T_LAYOUT =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/slideLayout";

using ooxml::alle_ersetzen;

void erstes_ersetzen(std::string& t, std::string_view alt, std::string_view neu) {
    if (const size_t p = t.find(alt); p != std::string::npos && !alt.empty())
        t.replace(p, alt.size(), neu);
}

// A whole number of at least 0 (also written as 2.0), else nothing.
std::optional<uint64_t> ganzzahl(const nlohmann::json& w) {
    if (w.is_number_unsigned())
        return w.get<uint64_t>();
    if (w.is_number_integer())
        return w.get<int64_t>() >= 0 ? std::optional<uint64_t>(static_cast<uint64_t>(w.get<int64_t>()))
                                     : std::nullopt;
    if (w.is_number_float()) {
        const double d = w.get<double>();
        if (d >= 0 && d < 1.8e19 && d == static_cast<double>(static_cast<uint64_t>(d)))
            return static_cast<uint64_t>(d);
    }
    return std::nullopt;
}

std::optional<uint64_t> member_zahl(const nlohmann::json& s, const char* name) {
    if (!s.is_object() || !s.contains(name))
        return std::nullopt;
    return ganzzahl(s[name]);
}

std::string member_text(const nlohmann::json& s, const char* name) {
    if (!s.is_object())
        return {};
    const auto it = s.find(name);
    return it != s.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// "{folder}/_rels/{file}.rels" of a part name.
std::string rels_von(std::string_view teil) {
    const size_t s = teil.rfind('/');
    const std::string_view ordner = s == std::string_view::npos ? "" : teil.substr(0, s);
    const std::string_view datei = s == std::string_view::npos ? teil : teil.substr(s + 1);
    return fmt::format("{}/_rels/{}.rels", ordner, datei);
}

Ergebnis<std::string> ersetzen(OfficePaket& p, const std::vector<Folie>& folien, const nlohmann::json& s) {
    auto n = folie_nummer(s, folien.size());
    if (auto* f = fehler_von(n))
        return *f;
    const size_t nr = std::get<size_t>(n);
    const auto& folie = folien[nr - 1];
    auto text = p.text(folie.teilname);
    if (!text)
        return Fehler{"Folie fehlt"};
    const std::string alt = member_text(s, "alt");
    if (ooxml::text_ersetzen(*text, "a:p", "a:t", alt, member_text(s, "neu")) == 0)
        return Fehler{fmt::format("„{}“ steht nicht auf Folie {}.", alt, nr)};
    p.setzen(folie.teilname, std::move(*text));
    return fmt::format("Folie {}: Text ersetzt", nr);
}

Ergebnis<std::string> neu(OfficePaket& p, const std::vector<Folie>& folien, const nlohmann::json& s) {
    const std::string titel = member_text(s, "titel");
    const auto punkte = texte_lesen(s.is_object() && s.contains("punkte") ? s["punkte"] : nlohmann::json());
    size_t n = 1;
    while (p.hat(fmt::format("ppt/slides/slide{}.xml", n)))
        ++n;
    std::string rels = p.text("ppt/_rels/presentation.xml.rels").value_or("");
    uint64_t groesste_rid = 0;
    bool eine_rid = false;
    for (const auto& b : ooxml::beziehungen(rels)) {
        std::string_view rest = b.id;
        while (rest.starts_with("rId"))
            rest.remove_prefix(3);
        if (auto z = lib::dezimal_lesen(rest); z && *z <= UINT32_MAX) {
            groesste_rid = std::max(groesste_rid, *z);
            eine_rid = true;
        }
    }
    const std::string rid = fmt::format("rId{}", eine_rid ? groesste_rid + 1 : 1);
    std::string praes = p.text("ppt/presentation.xml").value_or("");
    static const RE2 id_muster(R"~(<p:sldId\b[^>]*\bid="(\d+)")~");
    const auto groesste_id = ooxml::groesste_zahl(praes, id_muster, UINT32_MAX);
    const uint64_t folien_id = groesste_id ? *groesste_id + 1 : 256;
    std::string layout = "../slideLayouts/slideLayout1.xml";
    if (!folien.empty() && folien[0].teilname.find('/') != std::string::npos)
        if (auto r = p.text(rels_von(folien[0].teilname)))
            for (const auto& b : ooxml::beziehungen(*r))
                if (b.typ == T_LAYOUT) {
                    layout = b.ziel;
                    break;
                }
    p.setzen(fmt::format("ppt/slides/slide{}.xml", n), pptx_folie(titel, punkte));
    p.setzen(
        fmt::format("ppt/slides/_rels/slide{}.xml.rels", n),
        fmt::format("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?><Relationships "
                    "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship "
                    "Id=\"rId1\" Type=\"{}\" Target=\"{}\"/></Relationships>",
                    T_LAYOUT, layout));
    std::string typen = p.text("[Content_Types].xml").value_or("");
    alle_ersetzen(typen, "</Types>",
                  fmt::format("<Override PartName=\"/ppt/slides/slide{}.xml\" ContentType=\"application/"
                              "vnd.openxmlformats-officedocument.presentationml.slide+xml\"/></Types>",
                              n));
    p.setzen("[Content_Types].xml", std::move(typen));
    alle_ersetzen(
        rels, "</Relationships>",
        fmt::format("<Relationship Id=\"{}\" Type=\"{}\" Target=\"slides/slide{}.xml\"/></Relationships>",
                    rid, T_FOLIE, n));
    p.setzen("ppt/_rels/presentation.xml.rels", std::move(rels));
    const std::string eintrag = fmt::format("<p:sldId id=\"{}\" r:id=\"{}\"/>", folien_id, rid);
    const size_t c = folien.size();
    size_t stelle = c;
    if (auto nach = member_zahl(s, "nach"))
        stelle = static_cast<size_t>(std::min<uint64_t>(*nach, c));
    if (c > 0 && stelle > 0)
        erstes_ersetzen(praes, folien[stelle - 1].eintrag, folien[stelle - 1].eintrag + eintrag);
    else if (c > 0)
        erstes_ersetzen(praes, folien[0].eintrag, eintrag + folien[0].eintrag);
    else if (praes.find("<p:sldIdLst/>") != std::string::npos)
        alle_ersetzen(praes, "<p:sldIdLst/>", fmt::format("<p:sldIdLst>{}</p:sldIdLst>", eintrag));
    else
        alle_ersetzen(praes, "</p:sldIdLst>", eintrag + "</p:sldIdLst>");
    p.setzen("ppt/presentation.xml", std::move(praes));
    return fmt::format("Folie „{}“ neu an Stelle {}", titel, stelle + 1);
}

Ergebnis<std::string> loeschen(OfficePaket& p, const std::vector<Folie>& folien, const nlohmann::json& s) {
    auto n = folie_nummer(s, folien.size());
    if (auto* f = fehler_von(n))
        return *f;
    const size_t nr = std::get<size_t>(n);
    const auto& folie = folien[nr - 1];
    std::string praes = p.text("ppt/presentation.xml").value_or("");
    erstes_ersetzen(praes, folie.eintrag, "");
    p.setzen("ppt/presentation.xml", std::move(praes));
    std::string rels = p.text("ppt/_rels/presentation.xml.rels").value_or("");
    RE2::Replace(&rels,
                 RE2(fmt::format("<Relationship\\b[^>]*\\bId=\"{}\"[^>]*/>", RE2::QuoteMeta(folie.rid))), "");
    p.setzen("ppt/_rels/presentation.xml.rels", std::move(rels));
    p.entfernen(folie.teilname);
    p.entfernen(rels_von(folie.teilname));
    std::string typen = p.text("[Content_Types].xml").value_or("");
    RE2::Replace(&typen,
                 RE2(fmt::format("<Override PartName=\"/{}\"[^>]*/>", RE2::QuoteMeta(folie.teilname))), "");
    p.setzen("[Content_Types].xml", std::move(typen));
    return fmt::format("Folie {} gelöscht", nr);
}

Ergebnis<std::string> reihenfolge(OfficePaket& p, const std::vector<Folie>& folien, const nlohmann::json& s) {
    std::vector<uint64_t> nummern;
    if (s.is_object() && s.contains("folien") && s["folien"].is_array())
        for (const auto& w : s["folien"])
            if (auto z = ganzzahl(w))
                nummern.push_back(*z);
    auto sortiert = nummern;
    std::sort(sortiert.begin(), sortiert.end());
    bool passt = sortiert.size() == folien.size();
    for (size_t i = 0; passt && i < sortiert.size(); ++i)
        passt = sortiert[i] == i + 1;
    if (!passt)
        return Fehler{
            fmt::format("„folien“ muss jede Foliennummer 1–{} genau einmal enthalten.", folien.size())};
    std::string liste;
    for (auto z : nummern)
        liste += folien[z - 1].eintrag;
    std::string praes = p.text("ppt/presentation.xml").value_or("");
    static const RE2 muster("(?s)<p:sldIdLst>.*?</p:sldIdLst>");
    std::string ersatz = fmt::format("<p:sldIdLst>{}</p:sldIdLst>", liste);
    // The replacement is literal text: backslashes would be read as group references.
    std::string geschuetzt;
    for (char ch : ersatz) {
        if (ch == '\\')
            geschuetzt.push_back('\\');
        geschuetzt.push_back(ch);
    }
    RE2::Replace(&praes, muster, geschuetzt);
    p.setzen("ppt/presentation.xml", std::move(praes));
    return fmt::format("Reihenfolge [{}]", fmt::join(nummern, ", "));
}

} // namespace

Ergebnis<std::vector<Folie>> folien_lesen(const OfficePaket& paket) {
    const auto praes = paket.text("ppt/presentation.xml");
    if (!praes)
        return Fehler{std::string(KEINE_PRAESENTATION)};
    const auto rels = ooxml::beziehungen(paket.text("ppt/_rels/presentation.xml.rels").value_or(""));
    static const RE2 muster(R"((<p:sldId\b[^>]*/>))");
    std::vector<Folie> aus;
    re2::StringPiece rest(*praes);
    re2::StringPiece treffer;
    while (RE2::FindAndConsume(&rest, muster, &treffer))
        aus.push_back(folie_eintrag(std::string_view(treffer.data(), treffer.size()), rels));
    return aus;
}

Ergebnis<nlohmann::json> lesen(std::string_view datei) {
    auto gelesen = paket_lesen(datei);
    if (auto* f = fehler_von(gelesen))
        return *f;
    const auto& p = std::get<OfficePaket>(gelesen);
    auto folien = folien_lesen(p);
    if (auto* f = fehler_von(folien))
        return *f;
    nlohmann::json aus = nlohmann::json::array();
    size_t k = 0;
    for (const auto& folie : std::get<std::vector<Folie>>(folien)) {
        ++k;
        const std::string x = p.text(folie.teilname).value_or("");
        std::optional<std::string> titel;
        std::vector<std::string> texte;
        for (const auto& form : ooxml::elemente(x, "p:sp")) {
            const std::string_view sx = std::string_view(x).substr(form.anfang, form.ende - form.anfang);
            const bool titelform = sx.find("type=\"title\"") != std::string_view::npos ||
                                   sx.find("type=\"ctrTitle\"") != std::string_view::npos;
            for (const auto& a : ooxml::elemente(sx, "a:p")) {
                std::string t = ooxml::lauftext(sx.substr(a.anfang, a.ende - a.anfang), "a:t");
                if (lib::trimmen_unicode(t).empty())
                    continue;
                if (titelform && !titel)
                    titel = std::move(t);
                else
                    texte.push_back(std::move(t));
            }
        }
        if (!titel && !texte.empty()) {
            titel = std::move(texte.front());
            texte.erase(texte.begin());
        }
        aus.push_back({{"nr", k}, {"titel", titel.value_or("")}, {"texte", texte}});
    }
    return aus;
}

Ergebnis<size_t> folie_nummer(const nlohmann::json& schritt, size_t anzahl) {
    const auto n = member_zahl(schritt, "folie");
    if (!n)
        return Fehler{"„folie“ (Foliennummer ab 1) fehlt."};
    if (*n == 0 || *n > anzahl)
        return Fehler{fmt::format("Folie {} gibt es nicht (1–{}).", *n, anzahl)};
    return static_cast<size_t>(*n);
}

Ergebnis<std::pair<std::string, std::string>> folien_aendern(std::string_view datei,
                                                             const std::vector<nlohmann::json>& schritte) {
    auto gelesen = paket_lesen(datei);
    if (auto* f = fehler_von(gelesen))
        return *f;
    auto& p = std::get<OfficePaket>(gelesen);
    std::vector<std::string> meldungen;
    for (const auto& s : schritte) {
        auto folien = folien_lesen(p);
        if (auto* f = fehler_von(folien))
            return *f;
        const auto& liste = std::get<std::vector<Folie>>(folien);
        const std::string art = member_text(s, "art");
        Ergebnis<std::string> r = Fehler{};
        if (art == "ersetzen")
            r = ersetzen(p, liste, s);
        else if (art == "neu")
            r = neu(p, liste, s);
        else if (art == "loeschen")
            r = loeschen(p, liste, s);
        else if (art == "reihenfolge")
            r = reihenfolge(p, liste, s);
        else
            return Fehler{
                fmt::format("Schritt-Art „{}“ unbekannt (ersetzen, neu, loeschen, reihenfolge).", art)};
        if (auto* f = fehler_von(r))
            return *f;
        meldungen.push_back(std::get<std::string>(std::move(r)));
    }
    auto bytes = p.schreiben();
    if (auto* f = fehler_von(bytes))
        return *f;
    return std::pair{std::get<std::string>(std::move(bytes)), fmt::format("{}", fmt::join(meldungen, " · "))};
}

} // namespace buero::pptx
