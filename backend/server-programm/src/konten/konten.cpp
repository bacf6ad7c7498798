#include "konten/konten.hpp"

#include "engine/engine.hpp"
#include "ereignisse/ereignisse.hpp"
#include "lib/lib.hpp"
#include "main_agent/main_agent.hpp"
#include "modelle/modelle.hpp"
#include "zugang/zugang.hpp"

#include <algorithm>
#include <array>
#include <ctime>
#include <string_view>

#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace konten {

namespace {

// The four session lengths an account may choose, in hours.
bool stunden_erlaubt(int64_t stunden) {
    return stunden == 1 || stunden == 8 || stunden == 168 || stunden == 720;
}

// The provider names whose usage-limit box the web interface can hide.
constexpr std::array<std::string_view, 8> ANBIETER = {"claude",     "openai", "xai",        "gemini",
                                                      "openrouter", "engine", "duvavazudi", "lokal"};

// The body of PATCH /api/v1/ich; every member is optional.
struct IchAendern {
    std::optional<std::string> anzeigename;
    std::optional<std::string> sprache;
    std::optional<std::string> thema;
    std::optional<std::vector<std::string>> limits_aus;
    std::optional<int64_t> sitzung_stunden;
};

IchAendern ich_aendern_lesen(const http::Anfrage& anfrage) {
    nlohmann::json j = lib::record_lesen(
        http::json_koerper(anfrage), {"anzeigename", "sprache", "thema", "limits_aus", "sitzung_stunden"});
    IchAendern k;
    k.anzeigename = lib::text_feld_opt(j, "anzeigename");
    k.sprache = lib::text_feld_opt(j, "sprache");
    k.thema = lib::text_feld_opt(j, "thema");
    if (auto it = j.find("limits_aus"); it != j.end() && !it->is_null()) {
        if (!it->is_array())
            throw lib::TextFehler(422, "Ungültiger JSON-Inhalt: Feld „limits_aus“: Liste erwartet.");
        std::vector<std::string> liste;
        liste.reserve(it->size());
        for (size_t i = 0; i < it->size(); ++i) {
            const auto& eintrag = (*it)[i];
            if (!eintrag.is_string())
                throw lib::TextFehler(
                    422, fmt::format("Ungültiger JSON-Inhalt: Feld „limits_aus[{}]“: Text erwartet.", i));
            liste.push_back(eintrag.get<std::string>());
        }
        k.limits_aus = std::move(liste);
    }
    k.sitzung_stunden = lib::zahl_feld_opt(j, "sitzung_stunden");
    return k;
}

// One profile column of the account with the change time; the SQL names the column.
void konto_spalte_setzen(db::Datenbank::Sperre& db, const std::string& sql, const std::string& wert,
                         const std::string& jetzt, const std::string& konto_id) {
    auto& s = db.sql(sql);
    s.bind(1, wert);
    s.bind(2, jetzt);
    s.bind(3, konto_id);
    s.exec();
}

// Known provider names only, in byte order, each once, as compact JSON text.
std::string limits_aus_text(const std::vector<std::string>& namen) {
    std::vector<std::string> liste;
    for (const auto& name : namen)
        if (std::find(ANBIETER.begin(), ANBIETER.end(), name) != ANBIETER.end())
            liste.push_back(name);
    std::sort(liste.begin(), liste.end());
    liste.erase(std::unique(liste.begin(), liste.end()), liste.end());
    return nlohmann::json(liste).dump();
}

} // namespace

std::vector<std::pair<std::string, std::string>> rechte_lesen(SQLite::Database& verbindung,
                                                              const std::string& konto_id) {
    SQLite::Statement s(verbindung,
                        "SELECT recht, ziel FROM konto_rechte WHERE konto_id=?1 ORDER BY recht, ziel");
    s.bind(1, konto_id);
    std::vector<std::pair<std::string, std::string>> rechte;
    while (s.executeStep()) {
        if (!s.getColumn(0).isText() || !s.getColumn(1).isText())
            throw SQLite::Exception("konto_rechte: Spalte ist kein Text");
        rechte.emplace_back(s.getColumn(0).getString(), s.getColumn(1).getString());
    }
    return rechte;
}

int64_t sitzung_stunden_lesen(SQLite::Database& verbindung, const std::string& konto_id,
                              int64_t vorgabe_tage) {
    if (auto wert = db::einstellung_lesen(verbindung, "konto." + konto_id + ".sitzung_stunden"))
        if (auto stunden = lib::ganzzahl_lesen(*wert); stunden && stunden_erlaubt(*stunden))
            return *stunden * 3600;
    return vorgabe_tage * 86400;
}

std::vector<std::string> limits_aus_lesen(SQLite::Database& verbindung, const std::string& konto_id,
                                          bool hauptnutzer) {
    try {
        SQLite::Statement s(verbindung, "SELECT limits_aus FROM konten WHERE id=?1");
        s.bind(1, konto_id);
        if (s.executeStep() && s.getColumn(0).isText()) {
            auto j = nlohmann::json::parse(s.getColumn(0).getString(), nullptr, false);
            if (j.is_array() && std::all_of(j.begin(), j.end(), [](const auto& e) { return e.is_string(); }))
                return j.get<std::vector<std::string>>();
        }
    } catch (...) {
    }
    if (hauptnutzer)
        return {"openrouter"};
    return {};
}

nlohmann::json ich_antwort(SQLite::Database& verbindung, const sitzung::Angemeldet& a) {
    const std::string& id = a.konto.id;
    auto rechte = rechte_lesen(verbindung, id);
    nlohmann::json pool_abo_offen = nullptr;
    if (auto abo = db::einstellung_lesen(verbindung, "konto." + id + ".pool_abo")) {
        bool hat_abo = false;
        try {
            SQLite::Statement s(verbindung, "SELECT EXISTS(SELECT 1 FROM abos WHERE konto_id=?1)");
            s.bind(1, id);
            hat_abo = s.executeStep() && s.getColumn(0).getInt() != 0;
        } catch (...) {
            hat_abo = false;
        }
        if (!hat_abo)
            pool_abo_offen = *abo;
    }
    nlohmann::json rechte_json = nlohmann::json::array();
    for (const auto& [recht, ziel] : rechte)
        rechte_json.push_back({{"recht", recht}, {"ziel", ziel}});
    nlohmann::json stunden = nullptr;
    if (auto wert = db::einstellung_lesen(verbindung, "konto." + id + ".sitzung_stunden"))
        if (auto zahl = lib::ganzzahl_lesen(*wert))
            stunden = *zahl;
    return {{"konto", sitzung::konto_json(a.konto)},
            {"rechte", rechte_json},
            {"direkt_modus", direkt_modus_erlaubt(verbindung, id)},
            {"geraet_id", a.geraet_id},
            {"limits_aus", limits_aus_lesen(verbindung, id, a.konto.hauptnutzer)},
            {"pool_abo_offen", pool_abo_offen},
            {"sitzung_stunden", stunden}};
}

namespace {

// On a local install bound to a cloud: whether the account's cloud session still holds. Asks the
// cloud at most every 120 seconds; an unreachable or slow cloud does not end the local session.
bool cloud_sitzung_gilt(ereignisse::ServerZustand& zustand, const sitzung::Angemeldet& a) {
    const auto& cloud = *zustand.konfig().cloud;
    const std::string geprueft_schluessel = "cloud.geprueft." + a.konto.id;
    std::optional<std::string> token;
    int64_t geprueft = 0;
    {
        auto db = zustand.db();
        token = cloud_konto::cloud_token(zustand, db.verbindung(), a.konto.id);
        if (auto w = db::einstellung_lesen(db.verbindung(), geprueft_schluessel))
            geprueft = lib::ganzzahl_lesen(*w).value_or(0);
    }
    if (!token)
        return false;
    int64_t jetzt = std::max<int64_t>(0, static_cast<int64_t>(std::time(nullptr)));
    if (jetzt - geprueft < 120)
        return true;
    modelle::HttpAnfrage frage{"GET", cloud + "/api/v1/ich", {{"authorization", "Bearer " + *token}}, ""};
    if (!cloud_konto::adresse_erlaubt(cloud))
        return true;
    modelle::HttpHolen h = modelle::http_holen(frage, std::chrono::seconds(10), 1024 * 1024);
    if (h.ausgang != modelle::HttpHolen::Ausgang::fertig)
        return true;
    auto db = zustand.db();
    try {
        if (h.status == 401) {
            SQLite::Statement s(db.verbindung(), "DELETE FROM einstellungen WHERE schluessel=?1");
            s.bind(1, "cloud.sitzung." + a.konto.id);
            s.exec();
            return false;
        }
        if (h.status >= 200 && h.status <= 299)
            db::einstellung_setzen(db.verbindung(), geprueft_schluessel, std::to_string(jetzt));
    } catch (const SQLite::Exception&) {
    }
    return true;
}

} // namespace

void main_sicherstellen(SQLite::Database& verbindung, const std::string& konto_id) {
    if (main_agent::main_vorhanden(verbindung, konto_id))
        return;
    main_agent::main_anlegen(verbindung, konto_id,
                             main_agent::ist_owner_konto(verbindung, konto_id)
                                 ? main_agent::auftrag_owner()
                                 : std::string(main_agent::AUFTRAG_KONTO));
}

http::Antwort ich_lesen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    sitzung::Angemeldet a = sitzung::sitzung_pruefen(anfrage, zustand);
    if (zustand.konfig().cloud && !cloud_sitzung_gilt(zustand, a)) {
        auto db = zustand.db();
        try {
            SQLite::Statement s(db.verbindung(), "DELETE FROM sitzungen WHERE id=?1");
            s.bind(1, a.sitzung_id);
            s.exec();
        } catch (const SQLite::Exception&) {
        }
        zustand.ereignisse->sitzungen_beenden({a.sitzung_id});
        throw sitzung::fehler_nicht_angemeldet();
    }
    auto db = zustand.db();
    try {
        main_sicherstellen(db.verbindung(), a.konto.id);
    } catch (const std::exception&) {
        // The view is answered all the same; the next request tries again.
    }
    return http::Antwort::json(ich_antwort(db.verbindung(), a));
}

// Applies the given members one after the other, each with its own check; what an earlier member
// wrote stays written when a later one is refused.
http::Antwort ich_aendern(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    sitzung::Angemeldet a = sitzung::sitzung_pruefen(anfrage, zustand);
    IchAendern aenderung = ich_aendern_lesen(anfrage);
    const std::string& id = a.konto.id;

    auto db = zustand.db();
    const std::string jetzt = lib::jetzt_text();

    if (aenderung.anzeigename) {
        std::string name = lib::trimmen_unicode(*aenderung.anzeigename);
        if (name.empty() || lib::zeichen_zaehlen(name) > 80)
            throw lib::fehler_ungueltig("name_ungueltig", "Bitte einen Namen (1–80 Zeichen) angeben.");
        konto_spalte_setzen(db, "UPDATE konten SET anzeigename=?1, geaendert_at=?2 WHERE id=?3", name, jetzt,
                            id);
    }
    if (aenderung.sprache) {
        const std::string& sprache = *aenderung.sprache;
        if (sprache != "de" && sprache != "en")
            throw lib::fehler_ungueltig("sprache_ungueltig", "Sprache: de oder en.");
        konto_spalte_setzen(db, "UPDATE konten SET sprache=?1, geaendert_at=?2 WHERE id=?3", sprache, jetzt,
                            id);
        ereignisse::senden(zustand, id, {{"art", "sprache"}, {"sprache", sprache}});
    }
    if (aenderung.thema) {
        // Views and events only know "hell" and "dunkel"; "system" is stored as the dark theme.
        std::string thema = *aenderung.thema == "system" ? "dunkel" : *aenderung.thema;
        if (thema != "hell" && thema != "dunkel")
            throw lib::fehler_ungueltig("thema_ungueltig", "Thema: hell oder dunkel.");
        konto_spalte_setzen(db, "UPDATE konten SET thema=?1, geaendert_at=?2 WHERE id=?3", thema, jetzt, id);
        ereignisse::senden(zustand, id, {{"art", "thema"}, {"thema", thema}});
    }
    if (aenderung.limits_aus)
        konto_spalte_setzen(db, "UPDATE konten SET limits_aus=?1, geaendert_at=?2 WHERE id=?3",
                            limits_aus_text(*aenderung.limits_aus), jetzt, id);
    if (aenderung.sitzung_stunden) {
        int64_t stunden = *aenderung.sitzung_stunden;
        const std::string schluessel = "konto." + id + ".sitzung_stunden";
        if (stunden == 0) {
            auto& s = db.sql("DELETE FROM einstellungen WHERE schluessel=?1");
            s.bind(1, schluessel);
            s.exec();
        } else if (stunden_erlaubt(stunden)) {
            db::einstellung_setzen(db.verbindung(), schluessel, std::to_string(stunden));
        } else {
            throw lib::fehler_ungueltig("dauer_ungueltig", "Sitzungsdauer: 1, 8, 168 oder 720 Stunden.");
        }
        // Running sessions are cut to the new length counted from now, never lengthened.
        std::string ablauf = lib::zeitpunkt_in_sekunden(
            sitzung_stunden_lesen(db.verbindung(), id, static_cast<int64_t>(zustand.konfig().sitzung_tage)));
        auto& s = db.sql("UPDATE sitzungen SET ablauf_at=?1 WHERE konto_id=?2 AND ablauf_at > ?1");
        s.bind(1, ablauf);
        s.bind(2, id);
        s.exec();
        if (auto ms = lib::rfc3339_ms(ablauf))
            zustand.ereignisse->ablauf_kuerzen(id, *ms);
    }

    auto konto = sitzung::konto_laden(db.verbindung(), id);
    if (!konto)
        throw lib::fehler_nicht_gefunden();
    return http::Antwort::json(ich_antwort(
        db.verbindung(), sitzung::Angemeldet{std::move(*konto), a.sitzung_id, a.geraet_id, a.ablauf_at}));
}

http::Router router() {
    http::Router r;
    // Password hashing takes tens of milliseconds: those routes run on the worker pool.
    r.route("POST", "/api/v1/konto/registrieren", registrieren, {.blockierend = true});
    // On a local install these go to the cloud (cloud_konto::cloud_schicht): they may wait.
    r.route("POST", "/api/v1/konto/bestaetigen", bestaetigen, {.blockierend = true});
    r.route("POST", "/api/v1/konto/bestaetigen-neu", bestaetigen_neu, {.blockierend = true});
    r.route("POST", "/api/v1/konto/passwort-vergessen", passwort_vergessen, {.blockierend = true});
    r.route("POST", "/api/v1/konto/passwort-neu", passwort_neu, {.blockierend = true});
    // On a local install the view may ask the cloud (10 s at most).
    r.route("GET", "/api/v1/ich", ich_lesen, {.blockierend = true});
    r.route("PATCH", "/api/v1/ich", ich_aendern);
    r.route("GET", "/api/v1/ich/alias", aliase_auflisten);
    r.route("POST", "/api/v1/ich/alias", alias_anlegen);
    r.route("DELETE", "/api/v1/ich/alias/{alias}", alias_entfernen);
    r.route("POST", "/api/v1/ich/passwort", passwort_aendern, {.blockierend = true});
    return r;
}

bool staff_oder_hauptnutzer(db::Datenbank::Sperre& db, const std::string& konto_id) {
    try {
        auto& s = db.sql("SELECT rolle='staff' OR hauptnutzer=1 FROM konten WHERE id=?1");
        s.bind(1, konto_id);
        return s.executeStep() && s.getColumn(0).getInt64() != 0;
    } catch (const std::exception&) {
        return false;
    }
}

} // namespace konten
