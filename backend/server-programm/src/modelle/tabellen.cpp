// In-process model tables: context maxima, the measured set, refused one-million windows, live model
// lists and the local model server found last.
#include "modelle/tabellen.hpp"

#include "lib/lib.hpp"
#include "modelle/liste.hpp"
#include "modelle/namen.hpp"

#include <map>
#include <mutex>
#include <set>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace modelle {

namespace {

using Paar = std::pair<std::string, std::string>;

struct PaarHash {
    size_t operator()(const Paar& p) const noexcept {
        return std::hash<std::string>()(p.first) * 31 ^ std::hash<std::string>()(p.second);
    }
};

template <class Wert> struct Tabelle {
    std::mutex mutex;
    Wert wert;
};

Tabelle<std::unordered_map<Paar, uint32_t, PaarHash>>& kontext_tabelle() {
    static Tabelle<std::unordered_map<Paar, uint32_t, PaarHash>> t;
    return t;
}
Tabelle<std::set<Paar>>& kontext_gemessen_menge() {
    static Tabelle<std::set<Paar>> t;
    return t;
}
Tabelle<std::set<std::string>>& eine_million_abgelehnt() {
    static Tabelle<std::set<std::string>> t;
    return t;
}
using Uhr = std::chrono::steady_clock;

struct LiveListe {
    std::vector<std::string> namen;
    Uhr::time_point stempel;
};
Tabelle<std::unordered_map<std::string, LiveListe>>& live_modelle() {
    static Tabelle<std::unordered_map<std::string, LiveListe>> t;
    return t;
}
Tabelle<std::unordered_map<std::string, std::string>>& engine_namen_tabelle() {
    static Tabelle<std::unordered_map<std::string, std::string>> t;
    return t;
}
Tabelle<std::optional<std::string>>& engine_stufe_tabelle() {
    static Tabelle<std::optional<std::string>> t;
    return t;
}
struct LokaleSuche {
    Uhr::time_point stempel;
    std::optional<LokalerServer> server;
};
Tabelle<std::optional<LokaleSuche>>& lokaler_server() {
    static Tabelle<std::optional<LokaleSuche>> t;
    return t;
}

bool abgelehnt(const std::string& modell) {
    auto& t = eine_million_abgelehnt();
    std::lock_guard sperre(t.mutex);
    return t.wert.count(modell) > 0;
}

} // namespace

// ---------------------------------------------------------------- context tables

bool kontext_plausibel(const std::string& anbieter, const std::string& modell, uint32_t wert) {
    if (abgelehnt(modell))
        return true;
    if (anbieter == "claude" && ist_opus_oder_sonnet(modell))
        return wert >= kontext_standard(anbieter, modell);
    return true;
}

uint32_t kontext_max_bestimmen(const std::string& anbieter, const std::string& modell) {
    std::optional<uint32_t> gefunden;
    {
        auto& t = kontext_tabelle();
        std::lock_guard sperre(t.mutex);
        auto it = t.wert.find(Paar(anbieter, modell));
        if (it == t.wert.end())
            it = t.wert.find(Paar("*", modell));
        if (it != t.wert.end())
            gefunden = it->second;
    }
    if (gefunden && kontext_plausibel(anbieter, modell, *gefunden))
        return *gefunden;
    return kontext_standard(anbieter, modell);
}

const char* kontext_quelle(const std::string& anbieter, const std::string& modell) {
    {
        auto& m = kontext_gemessen_menge();
        std::lock_guard sperre(m.mutex);
        if (m.wert.count(Paar(anbieter, modell)))
            return "gemessen";
    }
    auto& t = kontext_tabelle();
    std::lock_guard sperre(t.mutex);
    if (t.wert.count(Paar(anbieter, modell)) || t.wert.count(Paar("*", modell)))
        return "gemeldet";
    return "vorgabe";
}

void kontext_merken(const std::string& anbieter, const std::string& modell, uint32_t wert) {
    if (wert == 0)
        return;
    auto& t = kontext_tabelle();
    std::lock_guard sperre(t.mutex);
    t.wert[Paar(anbieter, modell)] = wert;
}

void kontext_max_merken(const std::string& anbieter, const std::string& modell, uint32_t wert) {
    kontext_merken(anbieter, modell, wert);
    auto& m = kontext_gemessen_menge();
    std::lock_guard sperre(m.mutex);
    m.wert.insert(Paar(anbieter, modell));
}

void kontext_gemessen_uebernehmen(const std::string& anbieter, const std::string& modell, uint32_t wert) {
    if (anbieter == "claude" && wert <= 999999 && ist_opus_oder_sonnet(modell)) {
        std::string zeile =
            fmt::format("kontext: gemessene {} fuer {} ignoriert (1M-Fenster gilt)\n", wert, modell);
        std::fwrite(zeile.data(), 1, zeile.size(), stderr);
        return;
    }
    kontext_max_merken(anbieter, modell, wert);
}

void eine_million_abgelehnt_merken(const std::string& modell) {
    auto& t = eine_million_abgelehnt();
    std::lock_guard sperre(t.mutex);
    t.wert.insert(modell);
}

std::optional<uint32_t> zahl_lesen(const std::optional<std::string>& text) {
    if (!text)
        return std::nullopt;
    std::string_view t = *text;
    if (!t.empty() && t[0] == '+')
        t.remove_prefix(1);
    if (t.empty())
        return std::nullopt;
    uint64_t n = 0;
    for (char c : t) {
        if (c < '0' || c > '9')
            return std::nullopt;
        n = n * 10 + static_cast<uint64_t>(c - '0');
        if (n > 4294967295u)
            return std::nullopt;
    }
    return static_cast<uint32_t>(n);
}

void live_modelle_merken(const std::string& anbieter, std::vector<std::string> namen) {
    std::string schluessel = anbieter;
    auto& t = live_modelle();
    std::lock_guard sperre(t.mutex);
    t.wert.insert_or_assign(std::move(schluessel), LiveListe{std::move(namen), Uhr::now()});
}

std::optional<std::vector<std::string>> live_modelle_lesen(const std::string& anbieter) {
    auto& t = live_modelle();
    std::lock_guard sperre(t.mutex);
    auto it = t.wert.find(anbieter);
    if (it == t.wert.end())
        return std::nullopt;
    return it->second.namen;
}

bool live_abruf_faellig(const std::string& anbieter) {
    auto jetzt = Uhr::now();
    auto& t = live_modelle();
    std::lock_guard sperre(t.mutex);
    auto it = t.wert.find(anbieter);
    if (it == t.wert.end()) {
        t.wert.emplace(anbieter, LiveListe{{}, jetzt});
        return true;
    }
    if (it->second.stempel > jetzt || jetzt - it->second.stempel < std::chrono::seconds(3600))
        return false;
    it->second.stempel = jetzt;
    return true;
}

void engine_modelle_merken(const std::vector<ModellEintrag>& eintraege) {
    if (eintraege.empty())
        return;
    std::vector<std::string> ids;
    std::unordered_map<std::string, std::string> namen;
    ids.reserve(eintraege.size());
    for (const auto& e : eintraege) {
        ids.push_back(e.id);
        namen.insert_or_assign(e.id, e.anzeige);
    }
    live_modelle_merken("engine", std::move(ids));
    auto& t = engine_namen_tabelle();
    std::lock_guard sperre(t.mutex);
    t.wert = std::move(namen);
}

nlohmann::json engine_namen(const std::vector<std::string>& namen) {
    std::unordered_map<std::string, std::string> kopie;
    {
        auto& t = engine_namen_tabelle();
        std::lock_guard sperre(t.mutex);
        kopie = t.wert;
    }
    nlohmann::json aus = nlohmann::json::object();
    for (const auto& name : namen) {
        auto it = kopie.find(name);
        aus[name] = it == kopie.end() ? name : it->second;
    }
    return aus;
}

void engine_stufe_merken(std::string_view stufe) {
    if (stufe != "Q2" && stufe != "Q3" && stufe != "Q4" && stufe != "Q5" && stufe != "Q6")
        return;
    std::string kopie(stufe);
    auto& t = engine_stufe_tabelle();
    std::lock_guard sperre(t.mutex);
    t.wert = std::move(kopie);
}

std::optional<std::string> engine_stufe_lesen() {
    auto& t = engine_stufe_tabelle();
    std::lock_guard sperre(t.mutex);
    return t.wert;
}

void lokaler_server_setzen(std::optional<LokalerServer> server) {
    LokaleSuche suche{Uhr::now(), std::move(server)};
    auto& t = lokaler_server();
    std::lock_guard sperre(t.mutex);
    t.wert = std::move(suche);
}

std::optional<LokalerServer> lokaler_server_lesen() {
    auto& t = lokaler_server();
    std::lock_guard sperre(t.mutex);
    if (!t.wert)
        return std::nullopt;
    return t.wert->server;
}

std::optional<std::optional<LokalerServer>> lokaler_server_frisch(std::chrono::seconds alter) {
    auto jetzt = Uhr::now();
    auto& t = lokaler_server();
    std::lock_guard sperre(t.mutex);
    if (!t.wert || (t.wert->stempel <= jetzt && jetzt - t.wert->stempel >= alter))
        return std::nullopt;
    return t.wert->server;
}

// ---------------------------------------------------------------- provider addresses

std::string ohne_schraegstriche_am_ende(std::string text) {
    while (!text.empty() && text.back() == '/')
        text.pop_back();
    return text;
}

std::string anbieter_standardbasis(std::string_view anbieter) {
    if (anbieter == "lokal")
        return "http://127.0.0.1:1234/v1";
    if (anbieter == "claude")
        return "https://api.anthropic.com";
    if (anbieter == "openai")
        return "https://api.openai.com/v1";
    if (anbieter == "xai")
        return "https://api.x.ai/v1";
    if (anbieter == "gemini")
        return "https://generativelanguage.googleapis.com/v1beta/openai";
    if (anbieter == "openrouter")
        return "https://openrouter.ai/api/v1";
    if (anbieter == "duvavazudi")
        return "https://api.duvavazudi.com/v1";
    return "http://127.0.0.1:7750/v1";
}

std::string anbieter_basis(db::Datenbank::Sperre& db, const std::string& anbieter) {
    // A stored address wins as it stands, even when empty: the operator chose it.
    if (auto gesetzt = db::einstellung_lesen(db.verbindung(), "modell.basis." + anbieter))
        return ohne_schraegstriche_am_ende(std::move(*gesetzt));
    if (anbieter == "engine")
        if (auto umgebung = lib::umgebung_lesen("ZELTA_ENGINE_URL"))
            return ohne_schraegstriche_am_ende(std::move(*umgebung));
    if (anbieter == "lokal")
        if (auto server = lokaler_server_lesen())
            return ohne_schraegstriche_am_ende(std::move(server->adresse));
    return ohne_schraegstriche_am_ende(anbieter_standardbasis(anbieter));
}

} // namespace modelle
