// The plugin manifest: its records read from JSON in object or array form with exact messages, the
// checks before installation, the canonical text its checksum is taken over, the version order and
// the part lists that show what a manifest brings.
#include <algorithm>
#include <functional>

#include <fmt/format.h>

#include "erweiterungen/erweiterungen.hpp"
#include "lib/lib.hpp"
#include "mcp/mcp.hpp"

namespace erweiterungen {

using nlohmann::json;

namespace {

// What a wrong-kind message says was found.
std::string gefunden(const json& w) {
    switch (w.type()) {
    case json::value_t::null:
        return "null";
    case json::value_t::boolean:
        return fmt::format("boolean `{}`", w.get<bool>() ? "true" : "false");
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
        return fmt::format("integer `{}`", w.dump());
    case json::value_t::number_float:
        return fmt::format("floating point `{}`", w.dump());
    case json::value_t::string:
        return fmt::format("string {}", w.dump());
    case json::value_t::array:
        return "sequence";
    default:
        return "map";
    }
}

[[noreturn]] void falsch(const json& w, std::string_view erwartet) {
    throw ManifestFehler(fmt::format("invalid type: {}, expected {}", gefunden(w), erwartet));
}

std::string text(const json& w) {
    if (!w.is_string())
        falsch(w, "a string");
    return w.get<std::string>();
}
std::optional<std::string> text_opt(const json& w) {
    if (w.is_null())
        return std::nullopt;
    return text(w);
}
std::vector<std::string> texte(const json& w) {
    if (!w.is_array())
        falsch(w, "a sequence");
    std::vector<std::string> aus;
    aus.reserve(w.size());
    for (const auto& e : w)
        aus.push_back(text(e));
    return aus;
}
std::optional<std::vector<std::string>> texte_opt(const json& w) {
    if (w.is_null())
        return std::nullopt;
    return texte(w);
}
std::map<std::string, std::string> text_map(const json& w) {
    if (!w.is_object())
        falsch(w, "a map");
    std::map<std::string, std::string> aus;
    for (const auto& [k, v] : w.items())
        aus[k] = text(v);
    return aus;
}
std::map<std::string, json> json_map(const json& w) {
    if (!w.is_object())
        falsch(w, "a map");
    std::map<std::string, json> aus;
    for (const auto& [k, v] : w.items())
        aus[k] = v;
    return aus;
}
template <class R> std::vector<R> liste(const json& w, R (*lesen)(const json&)) {
    if (!w.is_array())
        falsch(w, "a sequence");
    std::vector<R> aus;
    aus.reserve(w.size());
    for (const auto& e : w)
        aus.push_back(lesen(e));
    return aus;
}

// One field of a record: its key, how it reads, and what it becomes when absent (none: required in
// object form when `optional` is false; always required in array form without a default).
struct Feld {
    const char* schluessel;
    std::function<void(const json&)> lesen;
    bool hat_default = true;
    bool optional = false;
};

void record_lesen(const json& w, const char* art, std::vector<Feld> felder) {
    if (w.is_object()) {
        std::vector<bool> gesehen(felder.size());
        for (const auto& [k, v] : w.items()) {
            for (size_t i = 0; i < felder.size(); ++i)
                if (k == felder[i].schluessel) {
                    felder[i].lesen(v);
                    gesehen[i] = true;
                }
        }
        for (size_t i = 0; i < felder.size(); ++i)
            if (!gesehen[i] && !felder[i].hat_default && !felder[i].optional)
                throw ManifestFehler(fmt::format("missing field `{}`", felder[i].schluessel));
        return;
    }
    if (w.is_array()) {
        if (w.size() > felder.size())
            throw ManifestFehler(
                fmt::format("invalid length {}, expected fewer elements in array", w.size()));
        for (size_t i = 0; i < w.size(); ++i)
            felder[i].lesen(w[i]);
        for (size_t i = w.size(); i < felder.size(); ++i)
            if (!felder[i].hat_default)
                throw ManifestFehler(fmt::format("invalid length {}, expected struct {} with {} elements", i,
                                                 art, felder.size()));
        return;
    }
    falsch(w, fmt::format("struct {}", art));
}

PBefehl befehl_lesen(const json& w) {
    PBefehl b;
    record_lesen(w, "PBefehl",
                 {{"name", [&](const json& v) { b.name = text(v); }, false},
                  {"beschreibung", [&](const json& v) { b.beschreibung = text(v); }},
                  {"text", [&](const json& v) { b.text = text(v); }, false}});
    return b;
}
PHook hook_lesen(const json& w) {
    PHook h;
    record_lesen(w, "PHook",
                 {{"ereignis", [&](const json& v) { h.ereignis = text(v); }, false},
                  {"muster", [&](const json& v) { h.muster = text(v); }},
                  {"befehl", [&](const json& v) { h.befehl = text(v); }, false}});
    return h;
}
PSkill skill_lesen(const json& w) {
    PSkill s;
    record_lesen(w, "PSkill",
                 {{"name", [&](const json& v) { s.name = text(v); }, false},
                  {"beschreibung", [&](const json& v) { s.beschreibung = text(v); }},
                  {"anleitung", [&](const json& v) { s.anleitung = text(v); }},
                  {"dateien", [&](const json& v) { s.dateien = text_map(v); }}});
    return s;
}
PMcp mcp_lesen(const json& w) {
    PMcp m;
    record_lesen(w, "PMcp",
                 {{"name", [&](const json& v) { m.name = text(v); }, false},
                  {"art", [&](const json& v) { m.art = text(v); }, false},
                  {"befehl", [&](const json& v) { m.befehl = v; }},
                  {"adresse", [&](const json& v) { m.adresse = text_opt(v); }, false, true},
                  {"umgebung", [&](const json& v) { m.umgebung = json_map(v); }}});
    return m;
}
PTyp typ_lesen(const json& w) {
    PTyp t;
    record_lesen(w, "PTyp",
                 {{"name", [&](const json& v) { t.name = text(v); }, false},
                  {"beschreibung", [&](const json& v) { t.beschreibung = text(v); }},
                  {"system_text", [&](const json& v) { t.system_text = text(v); }},
                  {"anbieter", [&](const json& v) { t.anbieter = text(v); }, false},
                  {"modell", [&](const json& v) { t.modell = text(v); }, false},
                  {"werkzeuge", [&](const json& v) { t.werkzeuge = texte_opt(v); }, false, true},
                  {"rechte_modus", [&](const json& v) { t.rechte_modus = text_opt(v); }, false, true}});
    return t;
}

const char* const EREIGNISSE[] = {"lauf_fertig",   "vor_werkzeug",    "nach_werkzeug",
                                  "sitzung_start", "freigabe_noetig", "nachricht_gesendet"};

lib::Fehler format_fehler(std::string text) {
    return lib::Fehler(400, "plugin_format", std::move(text));
}

} // namespace

bool name_gueltig(std::string_view name) {
    if (name.empty() || name.size() > 60)
        return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

Plugin plugin_aus_wert(const json& w) {
    Plugin p;
    record_lesen(w, "Plugin",
                 {{"name", [&](const json& v) { p.name = text(v); }, false},
                  {"version", [&](const json& v) { p.version = text(v); }, false},
                  {"beschreibung", [&](const json& v) { p.beschreibung = text(v); }},
                  {"befehle", [&](const json& v) { p.befehle = liste(v, befehl_lesen); }},
                  {"hooks", [&](const json& v) { p.hooks = liste(v, hook_lesen); }},
                  {"skills", [&](const json& v) { p.skills = liste(v, skill_lesen); }},
                  {"mcp", [&](const json& v) { p.mcp = liste(v, mcp_lesen); }},
                  {"agenten_typen", [&](const json& v) { p.agenten_typen = liste(v, typ_lesen); }},
                  {"rechte", [&](const json& v) { p.rechte = texte(v); }},
                  {"dateien", [&](const json& v) { p.dateien = text_map(v); }}});
    return p;
}

Plugin plugin_aus_text(std::string_view text) {
    json w;
    try {
        // The shared reader refuses a key given twice and anything after the document.
        w = lib::json_lesen(text);
    } catch (const std::exception& e) {
        throw ManifestFehler(e.what());
    }
    return plugin_aus_wert(w);
}

Plugin manifest_pruefen(const json& wert) {
    Plugin p;
    try {
        p = plugin_aus_wert(wert);
    } catch (const ManifestFehler& f) {
        throw format_fehler(fmt::format("plugin.json: {}", f.what()));
    }
    if (!name_gueltig(p.name) || lib::trimmen_unicode(p.version).empty())
        throw format_fehler("plugin.json: name (a-z, 0-9, -, _) und version sind Pflicht.");
    for (const auto& b : p.befehle)
        if (!name_gueltig(b.name))
            throw format_fehler(fmt::format("Befehl „{}“: ungültiger Name.", b.name));
    for (const auto& h : p.hooks)
        if (std::find(std::begin(EREIGNISSE), std::end(EREIGNISSE), h.ereignis) == std::end(EREIGNISSE))
            throw format_fehler(fmt::format("Hook: Ereignis „{}“ gibt es nicht.", h.ereignis));
    for (const auto& s : p.skills)
        if (!name_gueltig(s.name))
            throw format_fehler(fmt::format("Skill „{}“: ungültiger Name.", s.name));
    return p;
}

std::string json_kanonisch(const json& wert) {
    // The writer already gives keys in byte order, no white space, UTF-8 as it is and the
    // shortest round-trip form of doubles.
    return lib::json_schreiben(wert);
}

std::string pruefsumme(const json& wert) {
    return lib::sha256_hex(json_kanonisch(wert));
}

bool fuehrt_befehle_aus(const Plugin& p) {
    return !p.hooks.empty() ||
           std::any_of(p.mcp.begin(), p.mcp.end(), [](const PMcp& m) { return m.art == "stdio"; });
}

std::vector<uint64_t> version_teile(std::string_view version) {
    std::vector<uint64_t> teile;
    size_t i = 0;
    while (i < version.size()) {
        if (version[i] < '0' || version[i] > '9') {
            ++i;
            continue;
        }
        size_t j = i;
        while (j < version.size() && version[j] >= '0' && version[j] <= '9')
            ++j;
        teile.push_back(lib::dezimal_lesen(version.substr(i, j - i)).value_or(0));
        i = j;
    }
    return teile;
}

namespace {
std::string_view version_text(const json& eintrag) {
    if (eintrag.is_object()) {
        auto it = eintrag.find("version");
        if (it != eintrag.end() && it->is_string())
            return it->get_ref<const std::string&>();
    }
    return {};
}
} // namespace

bool version_kleiner(const json& a, const json& b) {
    return version_teile(version_text(a)) < version_teile(version_text(b));
}

const json* version_finden(const std::vector<const json*>& eintraege, std::string_view gesucht) {
    for (const json* e : eintraege) {
        if (!e->is_object())
            continue;
        auto it = e->find("version");
        if (it != e->end() && it->is_string() && it->get_ref<const std::string&>() == gesucht)
            return e;
    }
    return nullptr;
}

json versionen_liste(const json& liste) {
    json aus = json::array();
    if (!liste.is_array())
        return aus;
    for (const auto& e : liste)
        aus.push_back(e.is_object() && e.contains("version") ? e["version"] : json(nullptr));
    return aus;
}

std::optional<KatalogEintrag> katalog_version_waehlen(const json& katalog, std::string_view name,
                                                      const std::optional<std::string>& version) {
    if (!katalog.is_object())
        return std::nullopt;
    auto plugins = katalog.find("plugins");
    if (plugins == katalog.end() || !plugins->is_array())
        return std::nullopt;
    const json* gefunden_eintrag = nullptr;
    for (const auto& p : *plugins)
        if (p.is_object() && p.contains("name") && p["name"].is_string() &&
            p["name"].get_ref<const std::string&>() == name) {
            gefunden_eintrag = &p;
            break;
        }
    if (!gefunden_eintrag)
        return std::nullopt;
    auto versionen = gefunden_eintrag->find("versionen");
    if (versionen == gefunden_eintrag->end() || !versionen->is_array())
        return std::nullopt;
    std::vector<const json*> sortiert;
    for (const auto& v : *versionen)
        sortiert.push_back(&v);
    std::stable_sort(sortiert.begin(), sortiert.end(),
                     [](const json* a, const json* b) { return version_kleiner(*a, *b); });
    const json* wahl = nullptr;
    if (version)
        wahl = version_finden(sortiert, *version);
    else if (!sortiert.empty())
        wahl = sortiert.back();
    if (!wahl)
        return std::nullopt;
    KatalogEintrag e;
    if (wahl->is_object()) {
        if (auto it = wahl->find("plugin"); it != wahl->end())
            e.plugin = *it;
        if (auto it = wahl->find("pruefsumme"); it != wahl->end() && it->is_string())
            e.pruefsumme = it->get<std::string>();
        if (auto it = wahl->find("version"); it != wahl->end() && it->is_string())
            e.version = it->get<std::string>();
    }
    return e;
}

void befehle_liste(const std::vector<PBefehl>& liste, json& ziel) {
    for (const auto& b : liste)
        ziel.push_back({{"name", "/" + b.name}, {"beschreibung", b.beschreibung}});
}
void hooks_liste(const std::vector<PHook>& liste, json& ziel) {
    for (const auto& h : liste)
        ziel.push_back({{"ereignis", h.ereignis}, {"muster", h.muster}, {"befehl", h.befehl}});
}
void mcp_liste(const std::vector<PMcp>& liste, json& ziel) {
    for (const auto& m : liste) {
        std::string ziel_text;
        if (m.art == "stdio") {
            for (const auto& w : mcp::befehl_zerlegen(m.befehl)) {
                if (!ziel_text.empty())
                    ziel_text += ' ';
                ziel_text += w;
            }
        } else {
            ziel_text = m.adresse.value_or("");
        }
        ziel.push_back({{"name", m.name}, {"art", m.art}, {"ziel", ziel_text}});
    }
}
void skills_liste(const std::vector<PSkill>& liste, json& ziel) {
    for (const auto& s : liste)
        ziel.push_back({{"name", s.name}, {"beschreibung", s.beschreibung}});
}
void agenten_typen_liste(const std::vector<PTyp>& liste, json& ziel) {
    for (const auto& t : liste)
        ziel.push_back({{"name", t.name}, {"werkzeuge", t.werkzeuge ? json(*t.werkzeuge) : json(nullptr)}});
}

json plugin_teile(const Plugin& p) {
    json j = json::object();
    for (const char* k : {"befehle", "hooks", "mcp", "skills", "agenten_typen"})
        j[k] = json::array();
    befehle_liste(p.befehle, j["befehle"]);
    hooks_liste(p.hooks, j["hooks"]);
    mcp_liste(p.mcp, j["mcp"]);
    skills_liste(p.skills, j["skills"]);
    agenten_typen_liste(p.agenten_typen, j["agenten_typen"]);
    j["rechte"] = p.rechte;
    j["fuehrt_befehle_aus"] = fuehrt_befehle_aus(p);
    return j;
}

} // namespace erweiterungen
