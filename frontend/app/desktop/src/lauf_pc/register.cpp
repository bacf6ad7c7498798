// The registry of server runs announced on this PC and the short history in lauf-ordner.json.
#include "lauf_pc/lauf_pc.hpp"

#include "ordner.hpp"

#include <algorithm>
#include <fstream>
#include <mutex>
#include <sstream>

namespace desktop::lauf_pc {

namespace {
using nlohmann::json;
std::mutex register_mutex;
std::vector<std::string> register_liste;
std::mutex lauf_ordner_sperre;

std::string text_von(const fs::path& p) {
    std::string t = p.string();
    std::replace(t.begin(), t.end(), '\\', '/');
    return t;
}
} // namespace

bool ist_angemeldet(const std::string& lauf) {
    std::lock_guard l(register_mutex);
    return std::find(register_liste.begin(), register_liste.end(), lauf) != register_liste.end();
}

std::vector<std::string> angemeldete() {
    std::lock_guard l(register_mutex);
    return register_liste;
}

bool ist_reservierter_name(const std::string& name) {
    std::string k = name;
    std::transform(k.begin(), k.end(), k.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return k == "status" || k == "zelta-os";
}

fs::path daten_ordner_neben(const fs::path& workspace) {
    const fs::path eltern = workspace.has_parent_path() ? workspace.parent_path() : workspace;
    std::error_code f;
    if (fs::exists(eltern / "daten", f))
        return eltern / "daten";
    if (fs::exists(eltern / "live", f))
        return eltern / "live";
    return eltern / "daten";
}

std::vector<LaufOrdner> lauf_ordner_lesen(const fs::path& workspace) {
    std::vector<LaufOrdner> liste;
    std::ifstream ein(daten_ordner_neben(workspace) / "lauf-ordner.json", std::ios::binary);
    if (!ein)
        return liste;
    std::stringstream text;
    text << ein.rdbuf();
    json wert = json::parse(text.str(), nullptr, false);
    if (wert.is_discarded() || !wert.is_array())
        return liste;
    for (const auto& e : wert)
        if (e.is_object() && e.contains("lauf") && e["lauf"].is_string() && e.contains("ordner") &&
            e["ordner"].is_string())
            liste.push_back({e["lauf"].get<std::string>(), e["ordner"].get<std::string>()});
    return liste;
}

std::optional<std::string> bekannter_lauf_ordner(const fs::path& workspace, const std::string& lauf) {
    std::lock_guard l(lauf_ordner_sperre);
    for (const auto& e : lauf_ordner_lesen(workspace))
        if (e.lauf == lauf)
            return e.ordner;
    return std::nullopt;
}

void lauf_starten(const std::string& lauf) {
    {
        std::lock_guard l(register_mutex);
        if (std::find(register_liste.begin(), register_liste.end(), lauf) == register_liste.end())
            register_liste.push_back(lauf);
    }
    const fs::path w = ordner::workspace_ordner();
    std::lock_guard l(lauf_ordner_sperre);
    auto liste = lauf_ordner_lesen(w);
    std::erase_if(liste, [&](const LaufOrdner& e) { return e.lauf == lauf; });
    std::string name;
    for (char c : lauf)
        if (name.size() < 64 && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                 c == '_' || c == '-'))
            name.push_back(c);
    if (name.empty())
        name = "lauf";
    else if (ist_reservierter_name(name))
        name = "lauf-" + name;
    liste.push_back({lauf, text_von(w / name)});
    while (liste.size() >= 6) {
        auto alt = std::find_if(liste.begin(), liste.end(),
                                [](const LaufOrdner& e) { return !ist_angemeldet(e.lauf); });
        if (alt == liste.end())
            break;
        liste.erase(alt);
    }
    const fs::path daten = daten_ordner_neben(w);
    std::error_code f;
    fs::create_directories(daten, f);
    json aus = json::array();
    for (const auto& e : liste)
        aus.push_back({{"lauf", e.lauf}, {"ordner", e.ordner}});
    std::ofstream datei(daten / "lauf-ordner.json", std::ios::binary | std::ios::trunc);
    datei << aus.dump(-1, ' ', false, json::error_handler_t::replace);
}

} // namespace desktop::lauf_pc

namespace desktop::bruecke {

void lauf_beenden(const std::string& lauf) {
    std::lock_guard l(lauf_pc::register_mutex);
    std::erase(lauf_pc::register_liste, lauf);
}

void laeufe_abgleichen(const std::vector<std::string>& laeufe) {
    std::lock_guard l(lauf_pc::register_mutex);
    std::erase_if(lauf_pc::register_liste, [&](const std::string& e) {
        return std::find(laeufe.begin(), laeufe.end(), e) == laeufe.end();
    });
}

} // namespace desktop::bruecke
