// The design tokens of the embedded stylesheet, a token's effective value for a project, and the
// complete page document of a screen.
#include "design/inhalt.hpp"
#include "design/muster.hpp"

#include <charconv>

#include <re2/re2.h>

#include "lib/lib.hpp"

namespace design {

using nlohmann::json;

const std::vector<std::string> SCHLUESSEL = {
    "--a-akzent", "--a-grund",           "--a-flaeche", "--a-text",      "--a-text-leise",
    "--a-linie",  "--a-text-auf-akzent", "--a-schrift", "--a-abstand-4", "--a-radius-m"};

DesignTokens tokens_aus(std::string_view css) {
    static constexpr std::string_view WURZEL = ":root {";
    DesignTokens aus;
    const size_t a = css.find(WURZEL);
    if (a == std::string_view::npos)
        return aus;
    std::string_view teil = css.substr(a + WURZEL.size());
    teil = teil.substr(0, teil.find(WURZEL));
    teil = teil.substr(0, teil.find('}'));
    static const RE2 deklaration("(--a-[a-z0-9-]+)" DESIGN_LEER "*:" DESIGN_LEER "*([^;]+);");
    re2::StringPiece block(teil.data(), teil.size()), name, wert;
    while (RE2::FindAndConsume(&block, deklaration, &name, &wert))
        aus.insert_or_assign(std::string(name.data(), name.size()), lib::trimmen_unicode(wert));
    return aus;
}

const DesignTokens& standard_tokens() {
    static const DesignTokens t = tokens_aus(TOKENS_CSS);
    return t;
}

std::string token_wert(const DesignTokens& standard, const json& eigen, const std::string& name) {
    if (eigen.is_object())
        if (auto e = eigen.find(name); e != eigen.end() && e->is_string())
            return e->get<std::string>();
    if (auto s = standard.find(name); s != standard.end())
        return s->second;
    return "";
}

json token_werte(const DesignTokens& standard, const json& eigen, const std::vector<std::string>& namen) {
    json aus = json::object();
    for (const auto& n : namen)
        aus[n] = token_wert(standard, eigen, n);
    return aus;
}

namespace {

// The shortest decimal that reads back as the same double, never with an exponent.
std::string zahl_text(double d) {
    char puffer[400];
    auto [ende, fehler] = std::to_chars(puffer, puffer + sizeof puffer, d, std::chars_format::fixed);
    if (fehler != std::errc{})
        return "1";
    return std::string(puffer, ende);
}

double faktor(const json& wert) {
    return wert.is_number() ? wert.get<double>() : 1.0;
}

bool nur(std::string_view t, bool (*erlaubt)(char)) {
    for (char c : t)
        if (!erlaubt(c))
            return false;
    return true;
}

bool kennung_zeichen(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}
bool akzent_zeichen(char c) {
    return (c >= 'a' && c <= 'z') || c == '-';
}

bool wert_schreibbar(const std::string& name, const json& wert) {
    if (!wert.is_string() || name.size() < 4 || !name.starts_with("--a-"))
        return false;
    const auto& t = wert.get_ref<const std::string&>();
    if (t.size() > 200 || lib::trimmen_unicode(t).empty())
        return false;
    return t.find_first_of("<>{};") == std::string::npos;
}

// "20px" → ("20", "px"); none when the text is no plain number with an optional unit of letters.
std::optional<std::pair<std::string_view, std::string_view>> mass(std::string_view t) {
    size_t i = 0;
    bool ziffer = false;
    while (i < t.size() && ((t[i] >= '0' && t[i] <= '9') || t[i] == '.')) {
        ziffer = ziffer || t[i] != '.';
        ++i;
    }
    if (!ziffer)
        return std::nullopt;
    for (size_t j = i; j < t.size(); ++j)
        if (!((t[j] >= 'a' && t[j] <= 'z') || (t[j] >= 'A' && t[j] <= 'Z') || t[j] == '%'))
            return std::nullopt;
    return std::pair{t.substr(0, i), t.substr(i)};
}

} // namespace

std::string seite_html(const json& eigen, const json& regler, const json& regler_stand,
                       std::string_view titel, std::string_view body) {
    const DesignTokens& standard = standard_tokens();
    std::string schalter, variablen, eigene, abgeleitet;

    if (eigen.is_object())
        for (const auto& [name, wert] : eigen.items())
            if (wert_schreibbar(name, wert)) {
                eigene += name;
                eigene += ": ";
                eigene += wert.get_ref<const std::string&>();
                eigene += ';';
            }

    if (regler.is_array())
        for (const auto& r : regler) {
            if (!r.is_object())
                continue;
            const std::string id = r.contains("id") && r["id"].is_string() ? r["id"].get<std::string>() : "";
            json wert = nullptr;
            if (regler_stand.is_object() && regler_stand.contains(id))
                wert = regler_stand[id];
            else if (r.contains("wert"))
                wert = r["wert"];
            if (!r.contains("art") || !r["art"].is_string())
                continue;
            const auto& art = r["art"].get_ref<const std::string&>();
            if (art == "schalter") {
                if (wert.is_boolean() && wert.get<bool>() && nur(id, kennung_zeichen))
                    schalter += " data-p6-" + id + "=\"an\"";
            } else if (art == "rundung" || art == "dichte") {
                variablen += "--p6-" + art + ": " + zahl_text(faktor(wert)) + ";";
            } else if (art == "akzent") {
                const std::string n = wert.is_string() ? wert.get<std::string>() : "akzent";
                if (n != "akzent" && nur(n, akzent_zeichen))
                    variablen += "--p6-akzent: var(--a-" + n + ");";
            }
        }

    // A project's base spacing scales the other spacing tokens by the ratio of its value to the
    // standard one. The ratio must be unitless for calc() to be valid CSS, so it is written only when
    // both values carry the same unit; otherwise the spacing tokens keep their own values.
    const std::string a4 = token_wert(standard, eigen, "--a-abstand-4");
    const auto s4_eintrag = standard.find("--a-abstand-4");
    const std::string s4 = s4_eintrag != standard.end() ? s4_eintrag->second : "16px";
    const bool a4_eigen = eigen.is_object() && eigen.contains("--a-abstand-4");
    std::optional<std::pair<std::string_view, std::string_view>> verhaeltnis;
    if (a4_eigen) {
        const auto a = mass(a4), s = mass(s4);
        if (a && s && a->second == s->second && lib::gleitzahl_lesen(s->first).value_or(0) != 0)
            verhaeltnis = std::pair{a->first, s->first};
    }
    for (const auto& [name, wert] : standard) {
        if (name.starts_with("--a-abstand-")) {
            std::string innen;
            if (verhaeltnis && name != "--a-abstand-4")
                innen = "calc(" + wert + " * " + std::string(verhaeltnis->first) + " / " +
                        std::string(verhaeltnis->second) + ")";
            else
                innen = token_wert(standard, eigen, name);
            abgeleitet += name + ": calc(" + innen + " * var(--p6-dichte, 1));";
        } else if (name.starts_with("--a-radius-") && name != "--a-radius-rund") {
            abgeleitet += name + ": calc(" + token_wert(standard, eigen, name) + " * var(--p6-rundung, 1));";
        }
    }
    abgeleitet += "--a-akzent: var(--p6-akzent, " + token_wert(standard, eigen, "--a-akzent") + ");";

    std::string d;
    d.reserve(TOKENS_CSS.size() + body.size() + eigene.size() + abgeleitet.size() + 768);
    d += "<!doctype html>\n<html lang=\"de\" data-theme=\"hell\"";
    d += schalter;
    d += "><head><meta charset=\"utf-8\"><meta name=\"viewport\" content=\"width=device-width, "
         "initial-scale=1\"><title>";
    d += lib::html_maskieren(titel);
    d += "</title>\n<style>";
    d += TOKENS_CSS;
    d += "</style>\n<style>html:root[data-theme] {";
    d += eigene;
    d += "}\nhtml:root[data-theme] {";
    d += variablen;
    d += "}\nhtml:root[data-theme] {";
    d += abgeleitet;
    d +=
        "}\nbody { margin: 0; font-family: var(--a-schrift); font-size: var(--a-groesse-3); line-height: "
        "var(--a-zeile); background: var(--a-grund); color: var(--a-text); }\n[data-ziel] { cursor: pointer; "
        "}</style></head>\n<body>";
    d += body;
    d += "</body></html>";
    return d;
}

} // namespace design
