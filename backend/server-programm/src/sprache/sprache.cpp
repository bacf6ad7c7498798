#include "sprache/sprache.hpp"

#include "lib/lib.hpp"

#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

namespace sprache {

extern const std::string_view tabelle_de_text;
extern const std::string_view tabelle_en_text;

namespace {

using json = nlohmann::json;

json parsen(std::string_view text) {
    auto tabelle = json::parse(text, nullptr, false);
    if (tabelle.is_discarded() || !tabelle.is_object()) {
        // The tables are part of the program; a broken one is a build fault, not a user error.
        std::fputs("sprache/*.json ist gueltiges JSON\n", stderr);
        std::abort();
    }
    return tabelle;
}

const json& deutsch() {
    static const json tabelle = parsen(tabelle_de_text);
    return tabelle;
}

const json& englisch() {
    static const json tabelle = parsen(tabelle_en_text);
    return tabelle;
}

const json& tabelle_fuer(std::string_view sprache) {
    return ist_englisch(sprache) ? englisch() : deutsch();
}

const json* suchen(const json& tabelle, std::string_view schluessel) {
    const auto& objekt = tabelle.get_ref<const json::object_t&>();
    auto it = objekt.find(schluessel);
    return it == objekt.end() ? nullptr : &it->second;
}

// Replaces every occurrence of muster, continuing behind what was inserted, so that a value
// that holds its own slot is not filled again.
void ersetzen(std::string& text, std::string_view muster, std::string_view wert) {
    if (muster.empty())
        return;
    for (size_t stelle = text.find(muster); stelle != std::string::npos;
         stelle = text.find(muster, stelle + wert.size())) {
        text.replace(stelle, muster.size(), wert);
    }
}

// Replaces "{{<marke>...}}" placeholders one after the other. A replacement never contains a
// marker of its own (the build refuses such table texts), so searching on a few characters
// before the replaced place finds the same next placeholder as searching from the start.
template <typename F> void platzhalter_ersetzen(std::string& seite, std::string_view marke, F&& ersatz) {
    size_t ab = 0;
    for (;;) {
        size_t anfang = seite.find(marke, ab);
        if (anfang == std::string::npos)
            return;
        size_t ende = seite.find("}}", anfang + marke.size());
        if (ende == std::string::npos)
            return;
        std::string neu =
            ersatz(std::string_view(seite).substr(anfang + marke.size(), ende - anfang - marke.size()));
        seite.replace(anfang, ende + 2 - anfang, neu);
        ab = anfang >= marke.size() ? anfang - (marke.size() - 1) : 0;
    }
}

} // namespace

bool ist_englisch(std::string_view sprache) {
    return sprache == "en";
}

std::string_view seiten_sprache(std::string_view sprache) {
    return ist_englisch(sprache) ? "en" : "de";
}

const json& tabelle_laden(std::string_view sprache) {
    return tabelle_fuer(sprache);
}

std::string text(std::string_view sprache, std::string_view schluessel, std::initializer_list<Wert> werte) {
    const json* wert = suchen(tabelle_fuer(sprache), schluessel);
    if (wert == nullptr)
        wert = suchen(deutsch(), schluessel);
    std::string aus =
        wert != nullptr && wert->is_string() ? wert->get<std::string>() : std::string(schluessel);
    std::string muster;
    for (const auto& [name, inhalt] : werte) {
        muster.assign("{").append(name).append("}");
        ersetzen(aus, muster, inhalt);
    }
    return aus;
}

std::string texte_json(std::string_view sprache, std::string_view praefix) {
    const json& gewaehlt = tabelle_fuer(sprache);
    const auto& de = deutsch().get_ref<const json::object_t&>();
    json aus = json::object();
    for (auto it = de.lower_bound(praefix); it != de.end() && it->first.starts_with(praefix); ++it) {
        const json* wert = suchen(gewaehlt, it->first);
        aus[it->first.substr(praefix.size())] = wert != nullptr ? *wert : it->second;
    }
    std::string text = aus.dump();
    ersetzen(text, "</", "<\\/");
    return text;
}

std::string texte_einsetzen(std::string_view sprache, std::string seite) {
    platzhalter_ersetzen(seite,
                         "{{TJSON:", [&](std::string_view praefix) { return texte_json(sprache, praefix); });
    platzhalter_ersetzen(seite, "{{T:", [&](std::string_view schluessel) {
        return lib::html_maskieren(text(sprache, schluessel));
    });
    ersetzen(seite, "{{LANG}}", seiten_sprache(sprache));
    return seite;
}

} // namespace sprache
