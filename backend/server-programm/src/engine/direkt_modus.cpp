#include "engine/direkt_modus.hpp"

#include "ereignisse/ereignisse.hpp"
#include "laufzeit/laufzeit.hpp"
#include "modelle/modelle.hpp"
#include "verwaltung/verwaltung.hpp"

#include <SQLiteCpp/Statement.h>
#include <curl/curl.h>

#include <algorithm>
#include <memory>

namespace direkt_modus {

bool erlaubt(SQLite::Database& verbindung, const std::string& konto_id) {
    if (laufzeit::ist_owner(verbindung, konto_id))
        return true;
    try {
        SQLite::Statement s(verbindung, "SELECT gesperrt_at IS NULL FROM konten WHERE id=?1");
        s.bind(1, konto_id);
        if (!s.executeStep() || s.getColumn(0).getInt() == 0)
            return false;
    } catch (...) {
        return false;
    }
    // Only a general grant counts here, not one for a particular target.
    return verwaltung::hat_recht(verbindung, konto_id, "engine.dev", "");
}

std::vector<std::string> engine_modelle_erlaubt(db::Datenbank::Sperre& db, const std::string& konto_id) {
    std::vector<std::string> modelle;
    try {
        auto& konto = db.sql("SELECT gesperrt_at IS NULL FROM konten WHERE id=?1");
        konto.bind(1, konto_id);
        if (!konto.executeStep() || konto.getColumn(0).getInt() != 1)
            return {};
        auto& s =
            db.sql("SELECT ziel FROM konto_rechte WHERE konto_id=?1 AND recht='engine.modell' AND ziel<>'' "
                   "ORDER BY ziel");
        s.bind(1, konto_id);
        while (s.executeStep())
            modelle.push_back(s.getColumn(0).getString());
    } catch (const std::exception&) {
        return {};
    }
    return modelle;
}

bool engine_erlaubt(db::Datenbank::Sperre& db, const std::string& konto_id, std::string_view rolle) {
    if (rolle == "staff" || laufzeit::ist_owner(db.verbindung(), konto_id))
        return true;
    return !engine_modelle_erlaubt(db, konto_id).empty();
}

std::string engine_wurzel(std::string basis) {
    if (basis.ends_with("/v1"))
        basis.resize(basis.size() - 3);
    return basis;
}

namespace {

// The engine's answers are small status objects and model lists; a larger body is no answer.
constexpr size_t ANTWORT_MAX = 8 * 1024 * 1024;

struct Sammler {
    std::string koerper;
    bool zu_gross = false;
};

size_t sammeln(char* daten, size_t groesse, size_t anzahl, void* nutzer) {
    auto& s = *static_cast<Sammler*>(nutzer);
    size_t laenge = groesse * anzahl;
    if (s.koerper.size() + laenge > ANTWORT_MAX) {
        s.zu_gross = true;
        return 0;
    }
    s.koerper.append(daten, laenge);
    return laenge;
}

struct EasyLoeschen {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListeLoeschen {
    void operator()(curl_slist* liste) const { curl_slist_free_all(liste); }
};

} // namespace

std::optional<EngineAntwort> engine_anfrage(const ereignisse::ServerZustand& zustand,
                                            std::chrono::milliseconds grenze,
                                            const std::optional<std::string>& /*konto_id*/,
                                            std::string_view pfad, bool post,
                                            const std::optional<nlohmann::json>& koerper) {
    // The desktop bridge is not part of this server yet, so every request goes to the engine's
    // own address.
    try {
        std::string url;
        {
            auto db = zustand.db();
            url = engine_wurzel(modelle::anbieter_basis(db, "engine"));
        }
        url.append(pfad);

        std::unique_ptr<CURL, EasyLoeschen> easy(curl_easy_init());
        if (!easy)
            return std::nullopt;
        CURL* e = easy.get();
        std::unique_ptr<curl_slist, ListeLoeschen> kopf;
        std::string text;
        if (post) {
            text = koerper ? koerper->dump() : std::string();
            kopf.reset(curl_slist_append(nullptr, "Content-Type: application/json"));
            if (!kopf)
                return std::nullopt;
            curl_easy_setopt(e, CURLOPT_POST, 1L);
            curl_easy_setopt(e, CURLOPT_POSTFIELDS, text.data());
            curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(text.size()));
            curl_easy_setopt(e, CURLOPT_HTTPHEADER, kopf.get());
        } else {
            curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
        }
        Sammler sammler;
        long grenze_ms = std::max<long>(1, static_cast<long>(grenze.count()));
        curl_easy_setopt(e, CURLOPT_URL, url.c_str());
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, grenze_ms);
        curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, grenze_ms);
        curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, sammeln);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, &sammler);
        if (curl_easy_perform(e) != CURLE_OK || sammler.zu_gross)
            return std::nullopt;
        long status = 0;
        curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
        EngineAntwort antwort;
        antwort.status = static_cast<uint16_t>(status);
        antwort.wert = nlohmann::json::parse(sammler.koerper, nullptr, false);
        if (antwort.wert.is_discarded())
            antwort.wert = nullptr;
        return antwort;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool engine_bereit(const nlohmann::json& stand) {
    if (!stand.is_object())
        return false;
    auto kern = stand.find("kern");
    if (kern != stand.end() && *kern == "bibliothek")
        return true;
    auto online = stand.find("online");
    return online != stand.end() && *online == true;
}

std::optional<std::string> engine_waehlen(const std::vector<EngineStand>& staende) {
    auto mit_engine = [](const EngineStand& e) {
        return std::find(e.faehigkeiten.begin(), e.faehigkeiten.end(), "engine") != e.faehigkeiten.end();
    };
    for (const auto& e : staende)
        if (mit_engine(e) && e.stand && e.stand->is_object()) {
            auto kern = e.stand->find("kern");
            if (kern != e.stand->end() && *kern == "bibliothek")
                return e.konto;
        }
    for (const auto& e : staende)
        if (mit_engine(e) && e.stand && engine_bereit(*e.stand))
            return e.konto;
    return std::nullopt;
}

} // namespace direkt_modus
