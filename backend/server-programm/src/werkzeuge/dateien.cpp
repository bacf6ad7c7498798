// Folder listings, the work-folder walk, glob patterns and the change lists of a change set.
#include <algorithm>
#include <system_error>

#include <fmt/format.h>
#include <re2/re2.h>

#include "lib/lib.hpp"
#include "werkzeuge/werkzeuge.hpp"

namespace fs = std::filesystem;

namespace werkzeuge {

std::string ordner_auflisten(const fs::path& wurzel, const fs::path& ordner, bool* fehler) {
    std::error_code ec;
    fs::directory_iterator it(ordner, ec), ende;
    if (ec) {
        if (fehler)
            *fehler = true;
        return fmt::format("Ordner {}: {}", pfad_relativieren(wurzel, ordner), ec.message());
    }
    std::vector<std::string> namen;
    for (; !ec && it != ende; it.increment(ec)) {
        std::error_code e2;
        std::string name = utf8_ersetzen(it->path().filename().string());
        auto s = it->symlink_status(e2);
        if (e2)
            continue;
        if (s.type() == fs::file_type::directory)
            name += '/';
        namen.push_back(std::move(name));
    }
    if (fehler)
        *fehler = false;
    if (namen.empty())
        return "(leer)";
    std::sort(namen.begin(), namen.end());
    std::string aus;
    for (const auto& n : namen) {
        if (!aus.empty())
            aus += '\n';
        aus += n;
    }
    return aus;
}

std::variant<std::string, std::string> glob_uebersetzen(std::string_view muster_roh) {
    std::string muster(lib::trimmen(muster_roh));
    std::replace(muster.begin(), muster.end(), '\\', '/');
    while (muster.starts_with("./"))
        muster.erase(0, 2);
    std::string ausdruck;
    for (size_t i = 0; i < muster.size(); ++i) {
        char c = muster[i];
        if (c == '*' && i + 1 < muster.size() && muster[i + 1] == '*') {
            if (i + 2 < muster.size() && muster[i + 2] == '/') {
                ausdruck += "(?:.*/)?";
                i += 2;
            } else {
                ausdruck += ".*";
                i += 1;
            }
        } else if (c == '*') {
            ausdruck += "[^/]*";
        } else if (c == '?') {
            ausdruck += "[^/]";
        } else {
            ausdruck += RE2::QuoteMeta(std::string_view(&c, 1));
        }
    }
    ausdruck = (muster.find('/') == std::string::npos ? "^(?:.*/)?" : "^") + ausdruck + "$";
    RE2 probe(ausdruck);
    if (!probe.ok())
        return std::variant<std::string, std::string>(std::in_place_index<1>, probe.error());
    return std::variant<std::string, std::string>(std::in_place_index<0>, std::move(ausdruck));
}

namespace {

bool durchlaufen(const fs::path& ordner, const std::function<bool(const fs::path&)>& besuch) {
    std::error_code ec;
    fs::directory_iterator it(ordner, ec), ende;
    for (; !ec && it != ende; it.increment(ec)) {
        const auto& p = it->path();
        auto name = p.filename().native();
        if (name == ".git" || name == "target" || name == "node_modules")
            continue;
        std::error_code e2;
        auto s = it->symlink_status(e2);
        if (e2)
            continue;
        if (s.type() == fs::file_type::directory) {
            if (!durchlaufen(p, besuch))
                return false;
        } else if (s.type() == fs::file_type::regular) {
            if (!besuch(p))
                return false;
        }
    }
    return true;
}

} // namespace

void arbeitsordner_dateien(const fs::path& wurzel, const std::function<bool(const fs::path&)>& besuch) {
    durchlaufen(wurzel, besuch);
}

std::variant<std::vector<Aenderung>, std::string> aenderungen_lesen(const nlohmann::json& argumente) {
    using E = std::variant<std::vector<Aenderung>, std::string>;
    const nlohmann::json* liste = nullptr;
    if (argumente.is_object()) {
        auto it = argumente.find("aenderungen");
        if (it != argumente.end() && it->is_array())
            liste = &*it;
    }
    if (!liste)
        return E(std::in_place_index<1>, "Feld „aenderungen“ fehlt (Liste von {pfad, alt, neu}).");
    if (liste->empty())
        return E(std::in_place_index<1>, "„aenderungen“ ist leer.");
    std::vector<Aenderung> aus;
    size_t nr = 0;
    for (const auto& e : *liste) {
        ++nr;
        auto text = [&](const char* key) -> const std::string* {
            if (!e.is_object())
                return nullptr;
            auto it = e.find(key);
            return it != e.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
        };
        const std::string* pfad = text("pfad");
        if (!pfad || lib::trimmen_unicode(*pfad).empty())
            return E(std::in_place_index<1>, fmt::format("Änderung {}: „pfad“ fehlt.", nr));
        const std::string* alt = text("alt");
        if (!alt)
            return E(std::in_place_index<1>, fmt::format("Änderung {}: „alt“ fehlt.", nr));
        const std::string* neu = text("neu");
        if (!neu)
            return E(std::in_place_index<1>, fmt::format("Änderung {}: „neu“ fehlt.", nr));
        auto alle = e.find("alle");
        aus.push_back({*pfad, *alt, *neu, alle != e.end() && alle->is_boolean() && alle->get<bool>()});
    }
    return E(std::in_place_index<0>, std::move(aus));
}

bool treffer_anhaengen(std::string_view pfad, std::string_view text, const RE2& muster, std::string& aus,
                       size_t& treffer) {
    size_t nr = 0;
    while (!text.empty()) {
        size_t lf = text.find('\n');
        std::string_view zeile = text.substr(0, lf);
        text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
        ++nr;
        if (zeile.ends_with('\r'))
            zeile.remove_suffix(1);
        if (!RE2::PartialMatch(zeile, muster))
            continue;
        if (!aus.empty())
            aus += '\n';
        aus += fmt::format("{}:{}: {}", pfad, nr, lib::zeichen_anfang(zeile, 300));
        if (++treffer >= 300)
            return false;
    }
    return true;
}

size_t vorkommen_zaehlen(std::string_view text, std::string_view alt) {
    size_t n = 0;
    for (size_t pos = text.find(alt); pos != std::string_view::npos; pos = text.find(alt, pos + alt.size()))
        ++n;
    return n;
}

std::string ersetzen(std::string_view text, std::string_view alt, std::string_view neu, bool alle) {
    if (alle && alt.size() == 1 && neu.size() == 1) {
        std::string aus(text);
        std::replace(aus.begin(), aus.end(), alt[0], neu[0]);
        return aus;
    }
    std::string aus;
    aus.reserve(text.size());
    size_t pos = 0;
    for (size_t f = text.find(alt); f != std::string_view::npos; f = text.find(alt, pos)) {
        aus.append(text.substr(pos, f - pos)).append(neu);
        pos = f + alt.size();
        if (!alle)
            break;
    }
    aus.append(text.substr(pos));
    return aus;
}

std::variant<AenderungsStand, std::string>
aenderung_anwenden(const std::vector<Aenderung>& aenderungen,
                   const std::function<std::optional<std::string>(const std::string&)>& lesen) {
    using E = std::variant<AenderungsStand, std::string>;
    AenderungsStand stand;
    size_t nr = 0;
    for (const auto& a : aenderungen) {
        ++nr;
        if (a.alt.empty())
            return E(std::in_place_index<1>, fmt::format("Änderung {}: „alt“ ist leer.", nr));
        auto it = std::find_if(stand.begin(), stand.end(), [&](const auto& p) { return p.first == a.pfad; });
        if (it == stand.end()) {
            auto text = lesen(a.pfad);
            if (!text)
                return E(std::in_place_index<1>,
                         fmt::format("Änderung {}: Kann {} nicht lesen.", nr, a.pfad));
            stand.emplace_back(a.pfad, std::move(*text));
            it = std::prev(stand.end());
        }
        size_t n = vorkommen_zaehlen(it->second, a.alt);
        if (n == 0)
            return E(std::in_place_index<1>,
                     fmt::format("Änderung {}: „alt“ kommt in {} nicht vor. Es wurde nichts geändert.", nr,
                                 a.pfad));
        if (n > 1 && !a.alle)
            return E(std::in_place_index<1>,
                     fmt::format("Änderung {}: „alt“ kommt in {} {}-mal vor. Mehr Umfeld "
                                 "angeben oder alle: true. Es wurde nichts geändert.",
                                 nr, a.pfad, n));
        it->second = ersetzen(it->second, a.alt, a.neu, a.alle);
    }
    return E(std::in_place_index<0>, std::move(stand));
}

} // namespace werkzeuge
