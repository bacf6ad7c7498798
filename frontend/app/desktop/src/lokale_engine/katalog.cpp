#include "lokale_engine/katalog.hpp"

#include "basis/basis.hpp"
#include "engine_kern/ki_ordner.hpp"
#include "engine_kern/modelle.hpp"

#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

namespace desktop::lokale_engine {

namespace {

using nlohmann::json;

const char* const UNVOLLSTAENDIG = "Antwort des Servers zur lokalen Engine ist unvollständig.";
const char* const STANDARD_ID = "qwen3.8-27b-lokal-q4";

std::optional<ModellDatei> datei_lesen(const json& w) {
    if (!w.is_object())
        return std::nullopt;
    auto name = w.find("name");
    auto bytes = w.find("bytes");
    auto sha = w.find("sha256");
    if (name == w.end() || !name->is_string() || bytes == w.end() || !bytes->is_number_integer() ||
        (!bytes->is_number_unsigned() && bytes->get<int64_t>() < 0) || sha == w.end() || !sha->is_string())
        return std::nullopt;
    return ModellDatei{name->get<std::string>(), basis::ascii_klein(sha->get<std::string>()),
                       bytes->get<uint64_t>()};
}

std::optional<LokalesModell> modell_lesen(const json& w) {
    if (!w.is_object())
        return std::nullopt;
    auto id = w.find("id");
    if (id == w.end() || !id->is_string() || id->get<std::string>().empty())
        return std::nullopt;
    auto d = w.find("dateien");
    if (d == w.end())
        return std::nullopt;
    auto dateien = dateien_lesen(*d);
    if (!std::holds_alternative<std::vector<ModellDatei>>(dateien))
        return std::nullopt;
    LokalesModell m;
    m.id = id->get<std::string>();
    auto anzeige = w.find("anzeige");
    m.anzeige = anzeige != w.end() && anzeige->is_string() ? anzeige->get<std::string>() : m.id;
    auto standard = w.find("standard");
    m.standard = standard != w.end() && standard->is_boolean() && standard->get<bool>();
    m.dateien = std::move(std::get<std::vector<ModellDatei>>(dateien));
    auto optionen = w.find("optionen");
    if (optionen != w.end())
        m.optionen = engine_kern::zusatz_optionen(*optionen);
    return m;
}

} // namespace

OderText<std::vector<ModellDatei>> dateien_lesen(const json& wert) {
    if (!wert.is_array())
        return std::string(UNVOLLSTAENDIG);
    std::vector<ModellDatei> dateien;
    for (const json& w : wert)
        if (auto d = datei_lesen(w))
            dateien.push_back(std::move(*d));
    if (dateien.empty())
        return std::string(UNVOLLSTAENDIG);
    for (const ModellDatei& d : dateien)
        if (d.name.empty() || d.name.find_first_of("/:\\") != std::string::npos ||
            d.name.find("..") != std::string::npos || d.sha256.size() != 64)
            return std::string(UNVOLLSTAENDIG);
    return dateien;
}

OderText<std::vector<LokalesModell>> katalog_lesen(const json& antwort) {
    if (!antwort.is_object() || antwort.value("erlaubt", json()) != json(true))
        return std::string("Für dieses Konto ist die lokale Engine nicht freigegeben.");
    auto mid = antwort.find("modell_id");
    const std::string modell_id =
        mid != antwort.end() && mid->is_string() ? mid->get<std::string>() : STANDARD_ID;
    std::vector<LokalesModell> modelle;
    auto liste = antwort.find("modelle");
    if (liste != antwort.end() && liste->is_array() && !liste->empty()) {
        for (const json& w : *liste)
            if (auto m = modell_lesen(w))
                modelle.push_back(std::move(*m));
        if (modelle.empty())
            return std::string(UNVOLLSTAENDIG);
    } else {
        LokalesModell m;
        m.id = modell_id;
        auto anzeige = antwort.find("anzeige");
        if (anzeige != antwort.end() && anzeige->is_string())
            m.anzeige = anzeige->get<std::string>();
        auto d = antwort.find("dateien");
        auto dateien = dateien_lesen(d != antwort.end() ? *d : json());
        if (auto* fehler = std::get_if<std::string>(&dateien))
            return *fehler;
        m.dateien = std::move(std::get<std::vector<ModellDatei>>(dateien));
        m.standard = true;
        modelle.push_back(std::move(m));
    }
    bool markiert = false;
    for (const LokalesModell& m : modelle)
        markiert = markiert || m.standard;
    if (!markiert) {
        LokalesModell* wahl = &modelle.front();
        for (LokalesModell& m : modelle)
            if (m.id == modell_id) {
                wahl = &m;
                break;
            }
        wahl->standard = true;
    }
    return modelle;
}

std::filesystem::path modell_ordner() {
    return ki_pfade().modelle / "qwen3.8-27b-unzensiert";
}

std::filesystem::path meta_pfad() {
    return modell_ordner() / "lokale-engine-meta.json";
}

std::vector<LokalesModell> katalog_gespeichert_lesen() {
    std::ifstream datei(meta_pfad(), std::ios::binary);
    if (!datei)
        return {};
    std::ostringstream inhalt;
    inhalt << datei.rdbuf();
    json wert = json::parse(inhalt.str(), nullptr, false);
    if (wert.is_discarded())
        return {};
    auto katalog = katalog_lesen(wert);
    if (auto* modelle = std::get_if<std::vector<LokalesModell>>(&katalog))
        return std::move(*modelle);
    return {};
}

std::optional<std::string> erste_gguf_datei(const std::vector<ModellDatei>& dateien) {
    for (const ModellDatei& d : dateien)
        if (d.name.size() >= 5 &&
            basis::ascii_klein(std::string_view(d.name).substr(d.name.size() - 5)) == ".gguf")
            return d.name.substr(0, d.name.size() - 5);
    return std::nullopt;
}

} // namespace desktop::lokale_engine
