// The exports of a draft: the ZIP archive of standalone pages (GET …/export/zip) and the PDF or
// presentation of the screen pictures a client rendered (POST …/export/{format}). Nothing is stored.
#include "design/ausgabe.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <fmt/format.h>

#include "ereignisse/ereignisse.hpp"
#include "lib/lib.hpp"
#include "zugang/zugang.hpp"

using nlohmann::json;

namespace design {

namespace {

// The pixels of all pictures of one export together.
constexpr uint64_t EXPORT_GRENZE = 192ull << 20;

const json& liste_oder_leer(const json& inhalt, const char* name) {
    static const json leer = json::array();
    if (inhalt.is_object())
        if (auto it = inhalt.find(name); it != inhalt.end() && it->is_array())
            return *it;
    return leer;
}

std::string text_oder_leer(const json& b, const char* name) {
    if (b.is_object())
        if (auto it = b.find(name); it != b.end() && it->is_string())
            return it->get<std::string>();
    return {};
}

// A screen id goes into file names and the click script only when it has the form every write of
// a screen gives it; anything else counts as no id.
std::optional<std::string> bildschirm_id(const json& b) {
    if (!b.is_object())
        return std::nullopt;
    const auto it = b.find("id");
    if (it == b.end() || !it->is_string())
        return std::nullopt;
    const auto& id = it->get_ref<const std::string&>();
    if (id.empty() || id.size() > 30)
        return std::nullopt;
    for (char c : id)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'))
            return std::nullopt;
    return id;
}

std::string alles_ersetzen(std::string_view text, std::string_view alt, std::string_view neu) {
    std::string aus;
    aus.reserve(text.size() + neu.size());
    size_t pos = 0;
    for (size_t p; (p = text.find(alt, pos)) != std::string_view::npos; pos = p + alt.size()) {
        aus.append(text.substr(pos, p - pos));
        aus.append(neu);
    }
    aus.append(text.substr(pos));
    return aus;
}

http::Antwort datei_antwort(std::string inhalt, std::string_view typ, const std::string& name) {
    http::Antwort a;
    a.koerper = std::move(inhalt);
    a.kopf_setzen("content-type", std::string(typ));
    a.kopf_setzen("content-disposition", fmt::format("attachment; filename=\"{}\"", name));
    return a;
}

http::Antwort zip_exportieren(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    const auto a = sitzung::sitzung_pruefen(anfrage, zustand);
    const std::string id = anfrage.param("id");
    Entwurf e;
    json inhalt, eigen;
    {
        auto db = zustand.lesen();
        e = entwurf_lesen(db, id, a.konto.id);
        inhalt = variante_lesen(db, id, e.version);
    }
    {
        auto db = zustand.lesen();
        eigen = design_werte_lesen(db, e.projekt_id);
    }
    const json& regler = liste_oder_leer(inhalt, "regler");
    const json& bildschirme = liste_oder_leer(inhalt, "bildschirme");
    const json werte = inhalt.is_object() && inhalt.contains("werte") ? inhalt["werte"] : json();

    const auto dateien = bildschirm_dateien(bildschirme);
    json karte = json::object();
    for (const auto& [schluessel, datei] : dateien)
        karte[schluessel] = datei;
    const std::string skript =
        "<script>(()=>{const k=" + karte.dump() +
        ";document.addEventListener('click',(e)=>{const "
        "z=e.target.closest('[data-ziel]');if(z&&k[z.dataset.ziel])"
        "{e.preventDefault();location.href=k[z.dataset.ziel];}});})();</script></body>";

    std::vector<ZipEintrag> eintraege;
    eintraege.reserve(dateien.size() + 3);
    eintraege.emplace_back("index.html", std::string());
    std::string liste;
    for (size_t i = 0; i < dateien.size(); ++i) {
        const json& b = bildschirme[i];
        const std::string name = text_oder_leer(b, "name");
        const std::string seite = seite_html(eigen, regler, werte, name, text_oder_leer(b, "html"));
        eintraege.emplace_back(dateien[i].second, alles_ersetzen(seite, "</body>", skript));
        // The device is one of three words for every screen written so far; escaping keeps a stored
        // value of another kind from becoming markup.
        liste += fmt::format("<li><a href=\"{}\">{}</a> · {}</li>", dateien[i].second,
                             lib::html_maskieren(name), lib::html_maskieren(text_oder_leer(b, "geraet")));
    }
    const std::string koerper =
        fmt::format("<main style=\"padding: var(--a-abstand-6)\"><h1>{}</h1><p style=\"color: "
                    "var(--a-text-leise)\">{}</p><ul>{}</ul></main>",
                    lib::html_maskieren(e.titel), lib::html_maskieren(e.satz), liste);
    eintraege[0].second = seite_html(eigen, json::array(), json::object(), e.titel, koerper);
    eintraege.emplace_back("tokens.css", std::string(TOKENS_CSS));
    eintraege.emplace_back("design-system.json",
                           json{{"regler", regler}, {"regler_stand", werte}, {"werte", eigen}}.dump(2));
    return datei_antwort(zip_packen(eintraege), "application/zip", fmt::format("entwurf-{}.zip", id));
}

http::Antwort entwurf_exportieren(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    const auto a = sitzung::sitzung_pruefen(anfrage, zustand);
    const std::string id = anfrage.param("id");
    const std::string format = anfrage.param("format");
    json k = koerper_lesen(anfrage, {{"bilder", Art::liste, Pflicht::ja}});
    std::vector<json> teile;
    teile.reserve(k["bilder"].size());
    for (auto& t : k["bilder"])
        teile.push_back(datensatz_lesen(std::move(t),
                                        {{"name", Art::text, Pflicht::ja}, {"png", Art::text, Pflicht::ja}}));
    Entwurf e;
    {
        auto db = zustand.lesen();
        e = entwurf_lesen(db, id, a.konto.id);
    }
    if (teile.empty() || teile.size() > 20)
        throw lib::Fehler(400, "bilder", "1 bis 20 Bildschirm-Bilder nötig.");
    // All picture texts first: twenty pictures of a few hundred bytes each may announce 64 MiB of
    // pixels each, so their sum is bounded by what the headers announce before any is decoded.
    std::vector<std::string> dateien;
    dateien.reserve(teile.size());
    uint64_t summe = 0;
    for (auto& t : teile) {
        dateien.push_back(bild_pruefen(t["png"].get_ref<const std::string&>()));
        t["png"] = nullptr;
        if (const auto m = png_masse(dateien.back()); m && uint64_t(m->first) * m->second * 4 <= PNG_GRENZE)
            summe += uint64_t(m->first) * m->second * 4;
    }
    if (summe > EXPORT_GRENZE)
        throw lib::Fehler(
            400, "bild_ungueltig",
            fmt::format("Bilder zu groß: zusammen höchstens {} MiB RGBA.", EXPORT_GRENZE >> 20));
    std::vector<BildSeite> bilder;
    bilder.reserve(teile.size());
    for (size_t i = 0; i < teile.size(); ++i) {
        auto r = png_lesen(dateien[i]);
        std::string().swap(dateien[i]);
        if (r.index() == 1)
            throw lib::Fehler(400, "bild_ungueltig", std::get<1>(std::move(r)));
        bilder.emplace_back(lib::zeichen_anfang(teile[i]["name"].get_ref<const std::string&>(), 60),
                            std::get<0>(std::move(r)));
    }
    if (format == "pdf")
        return datei_antwort(bilder_pdf(e.titel, bilder), "application/pdf",
                             fmt::format("entwurf-{}.pdf", id));
    if (format != "pptx")
        throw lib::Fehler(400, "format", "Format: pdf oder pptx.");
    DesignTokens werte = standard_tokens();
    json eigen;
    {
        auto db = zustand.lesen();
        eigen = design_werte_lesen(db, e.projekt_id);
    }
    for (auto& [name, wert] : werte)
        if (auto it = eigen.find(name); it != eigen.end() && it->is_string())
            wert = it->get<std::string>();
    return datei_antwort(praesentation_bauen(e.titel, werte, bilder),
                         "application/vnd.openxmlformats-officedocument.presentationml.presentation",
                         fmt::format("entwurf-{}.pptx", id));
}

} // namespace

std::string slug_bilden(std::string_view text) {
    std::string s;
    s.reserve(text.size());
    int32_t i = 0;
    const auto laenge = static_cast<int32_t>(text.size());
    while (i < laenge) {
        const int32_t anfang = i;
        UChar32 c;
        U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), i, laenge, c);
        const bool alnum =
            c >= 0 && (u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || u_charType(c) == U_DECIMAL_DIGIT_NUMBER ||
                       u_charType(c) == U_LETTER_NUMBER || u_charType(c) == U_OTHER_NUMBER);
        if (!alnum)
            s += '-';
        else if (c >= 'A' && c <= 'Z')
            s += static_cast<char>(c - 'A' + 'a');
        else
            s.append(text.substr(static_cast<size_t>(anfang), static_cast<size_t>(i - anfang)));
    }
    std::string_view v = s;
    while (!v.empty() && v.front() == '-')
        v.remove_prefix(1);
    while (!v.empty() && v.back() == '-')
        v.remove_suffix(1);
    if (v.empty())
        return "bildschirm";
    return lib::zeichen_anfang(v, 40);
}

std::vector<std::pair<std::string, std::string>> bildschirm_dateien(const json& bildschirme) {
    std::vector<std::pair<std::string, std::string>> aus;
    if (!bildschirme.is_array())
        return aus;
    aus.reserve(bildschirme.size());
    for (const auto& b : bildschirme) {
        const auto id = bildschirm_id(b);
        aus.emplace_back(id.value_or(""),
                         fmt::format("{}-{}.html", id.value_or("b"), slug_bilden(text_oder_leer(b, "name"))));
    }
    return aus;
}

http::Router export_routen() {
    http::Router r;
    r.route("GET", "/api/v1/design/entwuerfe/{id}/export/zip", zip_exportieren, routen_optionen());
    // Decoding up to twenty pictures and compressing them takes a while: on the worker pool.
    r.route("POST", "/api/v1/design/entwuerfe/{id}/export/{format}", entwurf_exportieren,
            routen_optionen(true));
    return r;
}

} // namespace design
