// In-process model tables (context maxima, measured set, refused one-million windows, live model
// lists, the local model server) and the read helpers of the message history.
#include "chats.hpp"

#include "laufzeit.hpp"
#include "modelle_namen.hpp"

#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace chats {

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
Tabelle<std::map<std::string, std::vector<std::string>>>& live_modelle() {
    static Tabelle<std::map<std::string, std::vector<std::string>>> t;
    return t;
}
Tabelle<std::optional<LokalerServer>>& lokaler_server() {
    static Tabelle<std::optional<LokalerServer>> t;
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
    if (anbieter == "claude" && modelle::ist_opus_oder_sonnet(modell))
        return wert >= modelle::kontext_standard(anbieter, modell);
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
    return modelle::kontext_standard(anbieter, modell);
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

void kontext_max_setzen(const std::string& anbieter, const std::string& modell, uint32_t wert) {
    if (wert == 0)
        return;
    auto& t = kontext_tabelle();
    std::lock_guard sperre(t.mutex);
    t.wert[Paar(anbieter, modell)] = wert;
}

void kontext_max_merken(const std::string& anbieter, const std::string& modell, uint32_t wert) {
    kontext_max_setzen(anbieter, modell, wert);
    auto& m = kontext_gemessen_menge();
    std::lock_guard sperre(m.mutex);
    m.wert.insert(Paar(anbieter, modell));
}

void kontext_gemessen_uebernehmen(const std::string& anbieter, const std::string& modell, uint32_t wert) {
    if (anbieter == "claude" && wert <= 999999 && modelle::ist_opus_oder_sonnet(modell)) {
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

void live_modelle_setzen(const std::string& anbieter, std::vector<std::string> namen) {
    auto& t = live_modelle();
    std::lock_guard sperre(t.mutex);
    t.wert[anbieter] = std::move(namen);
}

std::optional<std::vector<std::string>> live_modelle_lesen(const std::string& anbieter) {
    auto& t = live_modelle();
    std::lock_guard sperre(t.mutex);
    auto it = t.wert.find(anbieter);
    if (it == t.wert.end())
        return std::nullopt;
    return it->second;
}

void lokaler_server_setzen(LokalerServer server) {
    auto& t = lokaler_server();
    std::lock_guard sperre(t.mutex);
    t.wert = std::move(server);
}

std::optional<LokalerServer> lokaler_server_lesen() {
    auto& t = lokaler_server();
    std::lock_guard sperre(t.mutex);
    return t.wert;
}

// ---------------------------------------------------------------- history helpers

bool staff_oder_hauptnutzer(Sperre& db, const std::string& konto_id) {
    try {
        auto& s = db.sql("SELECT rolle='staff' OR hauptnutzer=1 FROM konten WHERE id=?1");
        s.bind(1, konto_id);
        return s.executeStep() && s.getColumn(0).getInt64() != 0;
    } catch (const std::exception&) {
        return false;
    }
}

nlohmann::json abo_herkunft(Sperre& db, const std::string& konto_id, const AboAngabe& angabe) {
    if (!angabe.abo_id)
        return {{"quelle", nullptr}};
    std::string bezeichnung, besitzer;
    std::optional<std::string> anzeigename;
    try {
        auto& s = db.sql("SELECT a.bezeichnung, a.konto_id, k.anzeigename FROM abos a JOIN konten k ON "
                         "k.id=a.konto_id WHERE a.id=?1");
        s.bind(1, *angabe.abo_id);
        if (s.executeStep()) {
            bezeichnung = s.getColumn(0).getString();
            besitzer = s.getColumn(1).getString();
            if (!s.getColumn(2).isNull())
                anzeigename = s.getColumn(2).getString();
        }
    } catch (const std::exception&) {
        bezeichnung.clear();
        besitzer.clear();
        anzeigename.reset();
    }
    bool staff = staff_oder_hauptnutzer(db, konto_id);
    bool owner = false;
    if (staff && (!angabe.eigen || besitzer == konto_id)) {
        try {
            owner = laufzeit::ist_owner(db.verbindung(), konto_id);
        } catch (const std::exception&) {
            owner = false;
        }
    }
    if (owner) {
        bool selbst = besitzer == konto_id;
        nlohmann::json aus = {
            {"quelle", selbst ? "eigen" : "pool"}, {"auto", true}, {"abo_name", bezeichnung}};
        if (selbst || !anzeigename)
            aus["abo_von"] = nullptr;
        else
            aus["abo_von"] = *anzeigename;
        return aus;
    }
    return {{"quelle", angabe.eigen ? "eigen" : "pool"}};
}

std::optional<int64_t> kontext_grundlast_lesen(Sperre& db, const std::string& chat_id) {
    auto& s = db.sql(
        "SELECT tokens_ein FROM nachrichten WHERE chat_id=?1 AND rolle='ki' AND tokens_ein IS NOT NULL "
        "ORDER BY ts, rowid LIMIT 1");
    s.bind(1, chat_id);
    if (!s.executeStep())
        return std::nullopt;
    return s.getColumn(0).getInt64();
}

std::pair<int64_t, int64_t> cache_summen_lesen(Sperre& db, const std::string& chat_id) {
    auto& s =
        db.sql("SELECT COALESCE(SUM(tokens_ein),0), COALESCE(SUM(tokens_cache),0) FROM nachrichten WHERE "
               "chat_id=?1 AND tokens_cache IS NOT NULL");
    s.bind(1, chat_id);
    if (!s.executeStep())
        return {0, 0};
    return {s.getColumn(0).getInt64(), s.getColumn(1).getInt64()};
}

nlohmann::json gedaechtnis_texte(Sperre& db, const std::string& konto_id,
                                 const std::optional<std::string>& liste) {
    nlohmann::json aus = nlohmann::json::array();
    if (!liste)
        return aus;
    nlohmann::json ids = nlohmann::json::parse(*liste, nullptr, false);
    if (!ids.is_array())
        return aus;
    for (const auto& id : ids) {
        if (!id.is_string())
            continue;
        try {
            auto& s =
                db.sql("SELECT text FROM gedaechtnis WHERE id=?1 AND konto_id=?2 AND nicht_erwaehnen=0");
            s.bind(1, id.get<std::string>());
            s.bind(2, konto_id);
            if (s.executeStep())
                aus.push_back({{"id", id}, {"text", s.getColumn(0).getString()}});
        } catch (const std::exception&) {
            // An unreadable entry is left out.
        }
    }
    return aus;
}

} // namespace chats
