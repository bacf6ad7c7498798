#include "engine/direkt_modus.hpp"

#include "ereignisse/ereignisse.hpp"
#include "laufzeit/laufzeit.hpp"
#include "modelle/modelle.hpp"
#include "verwaltung/verwaltung.hpp"

#include <SQLiteCpp/Statement.h>
#include <curl/curl.h>

#include <algorithm>
#include <future>
#include <memory>
#include <mutex>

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

bool engine_erlaubt(db::Datenbank::Sperre& db, const std::string& konto_id, bool hauptnutzer) {
    // A staff role alone opens nothing here: every account but the main user needs a granted model.
    if (hauptnutzer)
        return true;
    return !engine_modelle_erlaubt(db, konto_id).empty();
}

std::string engine_wurzel(std::string basis) {
    while (basis.ends_with('/'))
        basis.pop_back();
    while (basis.ends_with("/v1"))
        basis.resize(basis.size() - 3);
    return basis;
}

std::string engine_adresse(const ereignisse::ServerZustand& zustand) {
    auto db = zustand.db();
    return engine_wurzel(modelle::anbieter_basis(db, "engine"));
}

namespace {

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

std::mutex weg_sperre;
std::shared_ptr<const BrueckenWeg> weg_zeiger;

std::shared_ptr<const BrueckenWeg> weg() {
    std::lock_guard l(weg_sperre);
    return weg_zeiger;
}

bool hat_engine_app(const BrueckenWeg* w, const std::string& konto) {
    return w && w->engine_app && w->engine_app(konto).has_value();
}

std::optional<EngineAntwort> direkt_anfragen(const ereignisse::ServerZustand& zustand,
                                             std::chrono::milliseconds grenze, std::string_view pfad,
                                             bool post, const std::optional<nlohmann::json>& koerper) {
    try {
        std::string url = engine_adresse(zustand);
        url.append(pfad);

        std::unique_ptr<CURL, EasyLoeschen> easy(curl_easy_init());
        if (!easy)
            return std::nullopt;
        CURL* e = easy.get();
        std::unique_ptr<curl_slist, ListeLoeschen> kopf;
        std::string text;
        if (post) {
            text = koerper ? koerper->dump() : std::string("null");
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

// The bridge way: the head within the limit, then each piece within the limit of the one before.
std::optional<EngineAntwort> ueber_bruecke(const BrueckenWeg& w, std::chrono::milliseconds grenze,
                                           const std::string& konto, std::string_view pfad, bool post,
                                           const std::optional<nlohmann::json>& koerper) {
    const std::string body = koerper ? koerper->dump() : std::string();
    const std::vector<std::pair<std::string, std::string>> kopf{{"content-type", "application/json"}};
    std::stop_source stopp;
    auto kopf_zukunft = std::async(std::launch::async, [&] {
        return w.aufrufen(konto, post ? "POST" : "GET", pfad, kopf, body, stopp.get_token());
    });
    if (kopf_zukunft.wait_for(grenze) != std::future_status::ready) {
        // The bridge gives the request up at the stop; its answer is not waited for beyond that.
        stopp.request_stop();
        kopf_zukunft.wait();
        return std::nullopt;
    }
    auto ergebnis = kopf_zukunft.get();
    auto* k = std::get_if<BrueckenWeg::Kopf>(&ergebnis);
    if (!k)
        return std::nullopt;
    std::string gesammelt;
    for (bool weiter = true; weiter;) {
        std::string stueck;
        switch (k->naechstes(stueck, grenze)) {
        case BrueckenWeg::Teil::stueck:
            if (gesammelt.size() + stueck.size() > ANTWORT_MAX)
                return std::nullopt;
            gesammelt += stueck;
            break;
        case BrueckenWeg::Teil::fehler:
            return std::nullopt;
        case BrueckenWeg::Teil::ende:
        case BrueckenWeg::Teil::zeit:
            weiter = false;
            break;
        }
    }
    EngineAntwort antwort;
    antwort.status = k->status;
    antwort.wert = nlohmann::json::parse(gesammelt, nullptr, false);
    if (antwort.wert.is_discarded())
        antwort.wert = nullptr;
    return antwort;
}

} // namespace

void bruecke_setzen(BrueckenWeg neu) {
    auto zeiger = std::make_shared<const BrueckenWeg>(std::move(neu));
    std::lock_guard l(weg_sperre);
    weg_zeiger = std::move(zeiger);
}

std::string hauptnutzer(const ereignisse::ServerZustand& zustand, const std::string& konto_id) {
    const auto w = weg();
    if (hat_engine_app(w.get(), konto_id))
        return konto_id;
    std::vector<std::string> haupt;
    {
        auto db = zustand.db();
        try {
            auto& s = db.sql("SELECT id FROM konten WHERE hauptnutzer=1 AND gesperrt_at IS NULL");
            while (s.executeStep()) {
                try {
                    haupt.push_back(s.getColumn(0).getString());
                } catch (const std::exception&) {
                }
            }
            s.reset();
        } catch (const std::exception&) {
            haupt.clear();
        }
    }
    // The bridge is asked only after the database lock is released.
    for (const auto& id : haupt)
        if (hat_engine_app(w.get(), id))
            return id;
    return konto_id;
}

std::optional<EngineAntwort> engine_anfrage(const ereignisse::ServerZustand& zustand,
                                            std::chrono::milliseconds grenze,
                                            const std::optional<std::string>& konto_id, std::string_view pfad,
                                            bool post, const std::optional<nlohmann::json>& koerper) {
    try {
        const auto w = weg();
        std::string konto;
        if (konto_id && !konto_id->empty())
            konto = hauptnutzer(zustand, *konto_id);
        else if (w && w->engine_konto)
            konto = w->engine_konto().value_or("");
        if (w && w->engine_app && w->aufrufen && !konto.empty()) {
            const auto app = w->engine_app(konto);
            if (app && engine_bereit(*app))
                return ueber_bruecke(*w, grenze, konto, pfad, post, koerper);
        }
        return direkt_anfragen(zustand, grenze, pfad, post, koerper);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<nlohmann::json> engine_status_holen(const ereignisse::ServerZustand& zustand,
                                                  const std::optional<std::string>& konto_id) {
    auto a = engine_anfrage(zustand, std::chrono::seconds(3), konto_id, "/v1/status", false, std::nullopt);
    if (!a || a->status < 200 || a->status > 299)
        return std::nullopt;
    if (a->wert.is_object())
        if (auto v = a->wert.find("verbunden"); v != a->wert.end() && *v == false)
            return std::nullopt;
    return std::move(a->wert);
}

bool engine_verbunden(const ereignisse::ServerZustand& zustand, const std::optional<std::string>& konto_id) {
    auto a = engine_anfrage(zustand, std::chrono::seconds(3), konto_id, "/v1/status", false, std::nullopt);
    if (!a || a->status < 200 || a->status > 299)
        return false;
    if (a->wert.is_object())
        if (auto v = a->wert.find("verbunden"); v != a->wert.end() && v->is_boolean())
            return v->get<bool>();
    return true;
}

bool engine_bereit(const std::optional<nlohmann::json>& stand) {
    if (!stand || !stand->is_object())
        return false;
    auto kern = stand->find("kern");
    if (kern != stand->end() && *kern == "bibliothek")
        return true;
    auto online = stand->find("online");
    return online != stand->end() && online->is_boolean() && online->get<bool>();
}

std::optional<std::string> engine_konto_waehlen(const std::vector<EngineStand>& staende) {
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
        if (mit_engine(e) && engine_bereit(e.stand))
            return e.konto;
    return std::nullopt;
}

} // namespace direkt_modus
