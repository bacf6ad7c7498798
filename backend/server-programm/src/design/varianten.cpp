// Variants of a draft: slider definitions, the check of one proposed variant, the variants of a
// model answer, the template variants, and the view of a stored variant with its screen documents.
#include "design/inhalt.hpp"

#include <set>

#include <fmt/format.h>

#include "lib/lib.hpp"

namespace design {

using nlohmann::json;

const std::string_view BAUSTEINE_SEITE =
    "<div style=\"display: flex; flex-wrap: wrap; gap: var(--a-abstand-5); padding: var(--a-abstand-5); "
    "align-items: flex-start\">\n"
    "<div data-baustein=\"knopf\"><div style=\"color: var(--a-text-leise); font-size: "
    "var(--a-groesse-1)\">Knopf</div><button style=\"background: var(--a-akzent); color: "
    "var(--a-text-auf-akzent); border: none; border-radius: var(--a-radius-m); padding: var(--a-abstand-3) "
    "var(--a-abstand-5); font: inherit\">Speichern</button></div>\n"
    "<div data-baustein=\"feld\"><div style=\"color: var(--a-text-leise); font-size: "
    "var(--a-groesse-1)\">Feld</div><input value=\"Text\" style=\"border: var(--a-linie-dicke) solid "
    "var(--a-linie); border-radius: var(--a-radius-s); padding: var(--a-abstand-3); font: inherit; "
    "background: "
    "var(--a-grund); color: var(--a-text)\"></div>\n"
    "<div data-baustein=\"karte\" style=\"background: var(--a-flaeche); border: var(--a-linie-dicke) solid "
    "var(--a-linie); border-radius: var(--a-radius-l); padding: var(--a-abstand-5); min-width: "
    "var(--a-eintrag-min)\"><div style=\"color: var(--a-text-leise); font-size: "
    "var(--a-groesse-1)\">Karte</div><strong>Titel</strong><p style=\"margin: var(--a-abstand-2) 0 "
    "0\">Inhalt "
    "der Karte</p></div></div>";

json standard_regler() {
    return json::array({{{"id", "dichte"}, {"art", "dichte"}, {"name", "Dichte"}},
                        {{"id", "rundung"}, {"art", "rundung"}, {"name", "Rundung"}},
                        {{"id", "akzent"}, {"art", "akzent"}, {"name", "Akzent"}}});
}

namespace {

bool kennung_zeichen(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// A member's text, or nothing when it is missing or no text.
const std::string* text_von(const json& objekt, const char* name) {
    if (!objekt.is_object())
        return nullptr;
    auto e = objekt.find(name);
    return e != objekt.end() && e->is_string() ? &e->get_ref<const std::string&>() : nullptr;
}

} // namespace

bool kennung_gueltig(const std::string& t) {
    if (t.empty() || t.size() > 30)
        return false;
    for (char c : t)
        if (!kennung_zeichen(c))
            return false;
    return true;
}

json regler_pruefen(const json& vorschlag) {
    json aus = json::array();
    if (!vorschlag.is_array())
        return aus;
    std::set<std::string> gesehen;
    size_t n = 0;
    for (const auto& e : vorschlag) {
        ++n;
        const std::string* art_p = text_von(e, "art");
        const std::string art = art_p ? *art_p : "";
        const std::string* id_p = text_von(e, "id");
        const std::string roh = id_p ? *id_p : fmt::format("r{}", n);
        std::string id;
        for (char c : roh)
            if (kennung_zeichen(c) && id.size() < 30)
                id.push_back(c);
        const std::string* name_p = text_von(e, "name");
        const std::string name = lib::zeichen_anfang(name_p ? *name_p : art, 40);
        const json* wert = e.is_object() && e.contains("wert") ? &e["wert"] : nullptr;
        json d = {{"id", id}, {"art", art}, {"name", name}};
        if (art == "schalter") {
            d["wert"] = wert && wert->is_boolean() ? wert->get<bool>() : false;
        } else if (art == "akzent") {
            d["optionen"] = json::array({"akzent", "gut", "warn", "fehler"});
            const std::string* w = text_von(e, "wert");
            d["wert"] =
                w && (*w == "gut" || *w == "warn" || *w == "akzent" || *w == "fehler") ? *w : "akzent";
        } else if (art == "dichte" || art == "rundung") {
            const double min = art == "dichte" ? 0.5 : 0.0, max = art == "dichte" ? 1.6 : 2.5;
            double v = wert && wert->is_number() ? wert->get<double>() : 1.0;
            v = v < min ? min : v > max ? max : v;
            d["min"] = min;
            d["max"] = max;
            d["schritt"] = 0.1;
            d["wert"] = v;
        } else {
            continue;
        }
        if (id.empty() || !gesehen.insert(id).second)
            continue;
        aus.push_back(std::move(d));
    }
    if (aus.size() > 6)
        aus.erase(aus.begin() + 6, aus.end());
    return aus;
}

Pruefung variante_pruefen(const json& vorschlag, size_t index) {
    const std::string* titel_p = text_von(vorschlag, "titel");
    std::string titel = lib::zeichen_anfang(titel_p ? *titel_p : "", 60);
    if (titel.empty())
        titel = fmt::format("Variante {}", index + 1);
    if (!vorschlag.is_object() || !vorschlag.contains("bildschirme") ||
        !vorschlag["bildschirme"].is_array() || vorschlag["bildschirme"].empty())
        return {std::nullopt, "keine Bildschirme"};
    json bildschirme = json::array();
    const json& liste = vorschlag["bildschirme"];
    for (size_t p = 1; p <= liste.size() && p <= 6; ++p) {
        const json& b = liste[p - 1];
        const std::string* html = text_von(b, "html");
        if (!html)
            return {std::nullopt, "Bildschirm ohne html"};
        std::string m = elemente_nummerieren(html_bereinigen(*html));
        if (m.empty())
            return {std::nullopt, "leerer Bildschirm"};
        if (auto befund = markup_pruefen(m))
            return {std::nullopt, *befund};
        const std::string* g = text_von(b, "geraet");
        const std::string* id = text_von(b, "id");
        const std::string* name = text_von(b, "name");
        bildschirme.push_back(
            {{"geraet", g && (*g == "desktop" || *g == "tablet" || *g == "handy") ? *g : "desktop"},
             {"html", std::move(m)},
             {"id", id && kennung_gueltig(*id) ? *id : fmt::format("b{}", p)},
             {"name", lib::zeichen_anfang(name ? *name : fmt::format("Bildschirm {}", p), 40)}});
    }
    json regler = regler_pruefen(vorschlag.contains("regler") ? vorschlag["regler"] : json());
    if (regler.empty())
        regler = regler_pruefen(standard_regler());
    return {json{{"bildschirme", std::move(bildschirme)}, {"regler", std::move(regler)}, {"titel", titel}},
            ""};
}

VariantenErgebnis varianten_aus_antwort(std::string_view antwort) {
    VariantenErgebnis aus;
    const std::string t = codeblock_entfernen(antwort);
    json vorschlaege = json::array();
    const size_t auf = t.find('{'), zu = t.rfind('}');
    if (auf != std::string::npos && zu != std::string::npos && zu > auf) {
        json j = lib::json_fremd_lesen(std::string_view(t).substr(auf, zu - auf + 1));
        if (j.is_object() && j.contains("varianten") && j["varianten"].is_array())
            vorschlaege = std::move(j["varianten"]);
    }
    if (vorschlaege.empty()) {
        aus.meldungen.emplace_back("Antwort war kein JSON mit varianten");
        return aus;
    }
    for (size_t k = 0; k < vorschlaege.size() && k < 3; ++k) {
        Pruefung p = variante_pruefen(vorschlaege[k], k);
        if (p.variante)
            aus.varianten.push_back(std::move(*p.variante));
        else
            aus.meldungen.push_back(fmt::format("Variante {}: {}", k + 1, p.grund));
    }
    return aus;
}

json vorlagen_varianten(std::string_view satz) {
    static constexpr std::string_view KNOPF =
        "background: var(--a-akzent); color: var(--a-text-auf-akzent); border: none; border-radius: "
        "var(--a-radius-m); padding: var(--a-abstand-3) var(--a-abstand-5); font: inherit";
    static constexpr std::string_view FELD =
        "border: var(--a-linie-dicke) solid var(--a-linie); border-radius: var(--a-radius-s); padding: "
        "var(--a-abstand-3); font: inherit; background: var(--a-grund); color: var(--a-text)";
    static constexpr std::string_view KARTE =
        "background: var(--a-flaeche); border: var(--a-linie-dicke) solid var(--a-linie); border-radius: "
        "var(--a-radius-l); padding: var(--a-abstand-5)";
    const std::string kopf = lib::html_maskieren(lib::zeichen_anfang(satz, 80));

    const std::string formular =
        fmt::format("<main style=\"padding: var(--a-abstand-7); max-width: var(--a-inhalt-breite)\"><h1 "
                    "style=\"font-size: "
                    "var(--a-groesse-6); margin: 0 0 var(--a-abstand-4)\">{0}</h1><p style=\"color: "
                    "var(--a-text-leise)\">Kurz "
                    "erklärt, worum es geht.</p><input placeholder=\"E-Mail\" style=\"{1}\"> <button "
                    "data-ziel=\"details\" "
                    "style=\"{2}\">Weiter</button></main>",
                    kopf, FELD, KNOPF);
    const std::string karten =
        fmt::format("<main style=\"padding: var(--a-abstand-6); display: grid; gap: var(--a-abstand-4); "
                    "grid-template-columns: repeat(auto-fill, minmax(var(--a-eintrag-min), 1fr))\"><h1 "
                    "style=\"grid-column: 1 "
                    "/ -1; margin: 0\">{0}</h1><section class=\"karte\" style=\"{1}\"><h3>Eins</h3><p>Erste "
                    "Karte</p></section><section class=\"karte\" style=\"{1}\"><h3>Zwei</h3><p>Zweite "
                    "Karte</p></section><section "
                    "class=\"karte\" style=\"{1}\"><h3>Drei</h3><button data-ziel=\"details\" "
                    "style=\"{2}\">Öffnen</button></section></main>",
                    kopf, KARTE, KNOPF);
    const std::string kompakt = fmt::format(
        "<main style=\"padding: var(--a-abstand-4)\"><header style=\"display: flex; justify-content: "
        "space-between; align-items: center; border-bottom: var(--a-linie-dicke) solid var(--a-linie); "
        "padding-bottom: var(--a-abstand-3)\"><strong>{0}</strong><button data-ziel=\"details\" "
        "style=\"{1}\">Mehr</button></header><ul style=\"padding: 0; list-style: none\"><li style=\"padding: "
        "var(--a-abstand-3) 0; border-bottom: var(--a-linie-dicke) solid var(--a-linie)\">Punkt eins</li><li "
        "style=\"padding: var(--a-abstand-3) 0\">Punkt zwei</li></ul></main>",
        kopf, KNOPF);
    const std::string details = fmt::format("<main style=\"padding: var(--a-abstand-6)\"><h2 style=\"margin: "
                                            "0 0 var(--a-abstand-4)\">Details</h2><p "
                                            "style=\"color: var(--a-text-leise)\">{0}</p><button "
                                            "data-ziel=\"{1}\" style=\"{2}\">Zurück</button></main>",
                                            kopf, "start", KNOPF);

    const auto bildschirm = [](const char* id, const char* name, const char* geraet,
                               const std::string& html) {
        return json{{"geraet", geraet}, {"html", html}, {"id", id}, {"name", name}};
    };
    const json vorlagen = json::array({
        {{"titel", "Klar"},
         {"bildschirme",
          {bildschirm("start", "Start", "desktop", formular),
           bildschirm("details", "Details", "desktop", details)}},
         {"regler", standard_regler()}},
        {{"titel", "Karten"},
         {"bildschirme",
          {bildschirm("start", "Start", "desktop", karten),
           bildschirm("details", "Details", "tablet", details)}},
         {"regler", standard_regler()}},
        {{"titel", "Kompakt"},
         {"bildschirme",
          {bildschirm("start", "Start", "handy", kompakt),
           bildschirm("details", "Details", "handy", details)}},
         {"regler", standard_regler()}},
    });
    json aus = json::array();
    for (size_t i = 0; i < vorlagen.size(); ++i)
        if (auto p = variante_pruefen(vorlagen[i], i); p.variante)
            aus.push_back(std::move(*p.variante));
    return aus;
}

namespace {

// Slider id → default value, the last slider of an id winning.
json regler_werte(const json& regler) {
    json werte = json::object();
    if (!regler.is_array())
        return werte;
    for (const auto& r : regler) {
        const std::string* id = text_von(r, "id");
        werte[id ? *id : ""] = r.is_object() && r.contains("wert") ? r["wert"] : json();
    }
    return werte;
}

} // namespace

json bildschirm_dokumente(json bildschirme, const json& eigen, const json& regler, const json& werte) {
    if (!bildschirme.is_array())
        return json::array();
    for (auto& b : bildschirme) {
        if (b.is_null())
            b = json::object();
        if (!b.is_object())
            continue; // a screen that is no object carries no document
        const std::string* name = text_von(b, "name");
        const std::string* html = text_von(b, "html");
        b["doc"] = seite_html(eigen, regler, werte, name ? *name : "", html ? *html : "");
    }
    return bildschirme;
}

json variante_ansicht(const json& variante, const json& eigen) {
    const bool objekt = variante.is_object();
    const json regler = objekt && variante.contains("regler") ? variante["regler"] : json();
    const json liste = regler.is_array() ? regler : json::array();
    const json screens = objekt && variante.contains("bildschirme") && variante["bildschirme"].is_array()
                             ? variante["bildschirme"]
                             : json::array();
    return {{"bildschirme", bildschirm_dokumente(screens, eigen, liste, regler_werte(liste))},
            {"regler", regler},
            {"titel", objekt && variante.contains("titel") ? variante["titel"] : json()}};
}

} // namespace design
