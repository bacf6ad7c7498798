// Which project a prompt or a tool call's target names: the text normalised like a path and matched
// against the project table, the outermost named folder deciding.
#include "lokal_laeufe/runden.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

namespace lokal_laeufe {

namespace {

using nlohmann::json;

constexpr size_t TEXT_GRENZE = 20'000;

// The full lower-case mapping of one character (it may be several characters), as UTF-8.
void klein_anhaengen(UChar32 c, std::string& aus) {
    UChar ein[2];
    int32_t n = 0;
    U16_APPEND_UNSAFE(ein, n, c);
    UChar klein[8];
    UErrorCode fehler = U_ZERO_ERROR;
    const int32_t m = u_strToLower(klein, 8, ein, n, "", &fehler);
    if (U_FAILURE(fehler) || m > 8) {
        uint8_t puffer[4];
        int32_t k = 0;
        U8_APPEND_UNSAFE(puffer, k, c);
        aus.append(reinterpret_cast<const char*>(puffer), static_cast<size_t>(k));
        return;
    }
    for (int32_t i = 0; i < m;) {
        UChar32 z;
        U16_NEXT_UNSAFE(klein, i, z);
        uint8_t puffer[4];
        int32_t k = 0;
        U8_APPEND_UNSAFE(puffer, k, z);
        aus.append(reinterpret_cast<const char*>(puffer), static_cast<size_t>(k));
    }
}

} // namespace

const Projekttabelle& projekttabelle() {
    static const Projekttabelle TABELLE;
    return TABELLE;
}

std::string pfad_normalisieren(std::string_view text) {
    std::string aus;
    aus.reserve(std::min(text.size(), TEXT_GRENZE * 4));
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const auto n = static_cast<int32_t>(text.size());
    size_t zeichen = 0;
    for (int32_t i = 0; i < n && zeichen < TEXT_GRENZE; ++zeichen) {
        const int32_t anfang = i;
        UChar32 c;
        U8_NEXT(s, i, n, c);
        if (c == '\\')
            c = '/';
        if (c == '/' && aus.ends_with('/'))
            continue;
        if (c >= 'A' && c <= 'Z')
            aus += static_cast<char>(c - 'A' + 'a');
        else if (c >= 0xC0)
            klein_anhaengen(c, aus);
        else if (c == '/')
            aus += '/';
        else
            aus.append(text.substr(static_cast<size_t>(anfang), static_cast<size_t>(i - anfang)));
    }
    for (size_t pos = 0; (pos = aus.find("zelta os/", pos)) != std::string::npos; pos += 4)
        aus.replace(pos, 9, "kvt/");
    return aus;
}

std::optional<std::string> projekt_erkennen(std::string_view text, const Projekttabelle& tabelle) {
    if (tabelle.empty())
        return std::nullopt;
    const std::string norm = pfad_normalisieren(text);
    const std::pair<std::string, std::string>* best = nullptr;
    size_t best_pos = 0;
    for (const auto& zeile : tabelle) {
        const size_t pos = norm.find(zeile.first);
        if (pos == std::string::npos)
            continue;
        if (!best || pos < best_pos || (pos == best_pos && zeile.first.size() > best->first.size())) {
            best = &zeile;
            best_pos = pos;
        }
    }
    return best ? std::optional(best->second) : std::nullopt;
}

void texte_sammeln(const json& wert, std::string& text) {
    if (text.size() > TEXT_GRENZE)
        return;
    if (wert.is_string()) {
        text += wert.get_ref<const std::string&>();
        text += '\n';
    } else if (wert.is_array() || wert.is_object()) {
        // An object's values come in the byte order of their keys: the order of the map.
        for (const json& teil : wert)
            texte_sammeln(teil, text);
    }
}

std::string werkzeug_ziel(std::string_view name, const json& eingabe) {
    std::string pfade;
    if (eingabe.is_object())
        for (const char* schluessel : {"file_path", "path", "notebook_path", "filePath"}) {
            const auto it = eingabe.find(schluessel);
            if (it == eingabe.end() || !it->is_string() || it->get_ref<const std::string&>().empty())
                continue;
            if (!pfade.empty())
                pfade += '\n';
            pfade += it->get_ref<const std::string&>();
        }
    const auto text = [&](const char* schluessel) -> std::string {
        if (!eingabe.is_object())
            return {};
        const auto it = eingabe.find(schluessel);
        return it != eingabe.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    static constexpr std::string_view DATEI[] = {"LS",    "Read",      "Edit",         "Grep",        "Glob",
                                                 "Write", "MultiEdit", "NotebookEdit", "NotebookRead"};
    static constexpr std::string_view SHELL[] = {"Bash", "bash", "PowerShell", "BashOutput"};
    if (std::find(std::begin(DATEI), std::end(DATEI), name) != std::end(DATEI))
        return pfade;
    if (std::find(std::begin(SHELL), std::end(SHELL), name) != std::end(SHELL))
        return text("command");
    if (name == "Task" || name == "Agent")
        return text("description") + "\n" + text("prompt");
    if (!pfade.empty())
        return pfade;
    std::string gesammelt;
    texte_sammeln(eingabe, gesammelt);
    return gesammelt;
}

} // namespace lokal_laeufe
