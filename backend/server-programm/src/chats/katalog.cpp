// The model catalogue of chats: which providers and models an account can use now, the local model
// server search, the providers' live model lists, the local model entries and the model settings.
#include "chats/katalog.hpp"

#include "chats/chats.hpp"
#include "chats/zugang.hpp"

#include "bruecke/bruecke.hpp"
#include "ereignisse/ereignisse.hpp"
#include "lib/lib.hpp"
#include "pool/pool.hpp"
#include "verwaltung/verwaltung.hpp"
#include "zugang/zugang.hpp"

#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include <cstdio>

namespace chats {

namespace {

constexpr const char* TEXT_ANBIETER_UNBEKANNT = "Diesen Anbieter gibt es nicht.";
constexpr const char* TEXT_ENGINE_OFFLINE = "Die Zelta Engine ist gerade nicht erreichbar.";
constexpr const char* TEXT_NUR_HAUPTNUTZER = "Das darf nur der Hauptnutzer.";
constexpr const char* TEXT_ADRESSE = "Die Adresse muss mit http:// oder https:// beginnen.";

constexpr auto LOKAL_GRENZE = std::chrono::milliseconds(800);
constexpr auto LIVE_GRENZE = std::chrono::seconds(15);
constexpr auto ENGINE_LISTE_GRENZE = std::chrono::seconds(5);

nlohmann::json als_json(const std::vector<std::string>& namen) {
    nlohmann::json liste = nlohmann::json::array();
    for (const auto& n : namen)
        liste.push_back(n);
    return liste;
}

nlohmann::json erster_oder_null(const std::vector<std::string>& namen) {
    return namen.empty() ? nlohmann::json(nullptr) : nlohmann::json(namen.front());
}

// "rolle='staff' OR hauptnutzer=1"; a failing query counts as an ordinary account.
bool staff_oder_hauptnutzer(db::Datenbank::Sperre& db, const std::string& konto_id) {
    try {
        auto& s = db.sql("SELECT rolle='staff' OR hauptnutzer=1 FROM konten WHERE id=?1");
        s.bind(1, konto_id);
        return s.executeStep() && !s.getColumn(0).isNull() && s.getColumn(0).getInt() != 0;
    } catch (const std::exception&) {
        return false;
    }
}

struct KatalogEingaben {
    const ereignisse::ServerZustand& zustand;
    db::Datenbank::Sperre& db;
    const sitzung::Konto& konto;
    bool engine_verbunden;
    const std::optional<modelle::LokalerServer>& lokaler_server;
    bool engine_erlaubt;
    const std::vector<std::string>& erlaubte_engine_modelle;
};

std::optional<nlohmann::json> anbieter_eintrag(const std::string& anbieter, const KatalogEingaben& e) {
    if (anbieter == "engine" && !e.engine_erlaubt)
        return std::nullopt;
    if (anbieter == "lokal" && !e.lokaler_server)
        return std::nullopt;
    Zugangsweg weg;
    if (anbieter == "engine" && !e.engine_verbunden) {
        weg = {false, "engine_offline"};
    } else {
        weg = zugangsweg_waehlen(e.zustand, e.db, e.konto.id, anbieter);
        if (weg.verfuegbar && weg.zugang != "cloud_relay" && anbieter != "openrouter" &&
            anbieter != "duvavazudi" &&
            !db::einstellung_lesen(e.db.verbindung(), "modell.liste." + anbieter) &&
            modelle::live_abruf_faellig(anbieter)) {
            lib::im_hintergrund([zustand = e.zustand, konto_id = e.konto.id, anbieter] {
                live_modelle_auffrischen(zustand, konto_id, anbieter);
            });
        }
    }
    if (anbieter == "lokal") {
        const auto& server = *e.lokaler_server;
        return nlohmann::json{{"anbieter", "lokal"},
                              {"dienst", server.name},
                              {"modelle", als_json(server.modelle)},
                              {"standard", erster_oder_null(server.modelle)},
                              {"verfuegbar", true},
                              {"zugang", "lokal"}};
    }
    auto liste = modelle::modelle_fuer_anbieter(e.db.verbindung(), anbieter);
    if (weg.zugang == "cloud_relay")
        for (auto& r : cloud_relay_lesen(e.db, e.konto.id))
            if (r.anbieter == anbieter && !r.modelle.empty()) {
                liste = std::move(r.modelle);
                break;
            }
    nlohmann::json eintrag = {{"anbieter", anbieter}, {"verfuegbar", weg.verfuegbar}, {"zugang", weg.zugang}};
    if (anbieter == "engine") {
        std::erase_if(liste, [](const std::string& n) { return !modelle::ist_quantisiert(n); });
        liste = modelle::engine_liste_bereinigen(liste);
        if (!e.konto.hauptnutzer)
            std::erase_if(liste, [&](const std::string& n) {
                return std::find(e.erlaubte_engine_modelle.begin(), e.erlaubte_engine_modelle.end(), n) ==
                       e.erlaubte_engine_modelle.end();
            });
        eintrag["namen"] = modelle::engine_namen(liste);
    }
    eintrag["standard"] = erster_oder_null(liste);
    eintrag["modelle"] = als_json(liste);
    if (weg.zugang == "pool_voll") {
        nlohmann::json frei_ab = nullptr;
        try {
            auto bericht = staff_oder_hauptnutzer(e.db, e.konto.id)
                               ? pool::pool_auslastung_lesen(e.db, anbieter, std::nullopt)
                               : pool::pool_auslastung_lesen(e.db, anbieter, e.konto.id);
            if (bericht.is_object())
                if (auto it = bericht.find("frei_ab"); it != bericht.end())
                    frei_ab = *it;
        } catch (const std::exception&) {
        }
        eintrag["frei_ab"] = std::move(frei_ab);
    }
    return eintrag;
}

std::string zahl_deutsch(double wert, int stellen) {
    char puffer[64];
    std::snprintf(puffer, sizeof puffer, "%.*f", stellen, wert);
    std::string text(puffer);
    for (auto& c : text)
        if (c == '.')
            c = ',';
    return text;
}

void anbieter_pruefen_exakt(const std::string& anbieter) {
    if (!modelle::ist_anbieter(anbieter))
        throw lib::Fehler(400, "anbieter_unbekannt", TEXT_ANBIETER_UNBEKANNT);
}

} // namespace

// ---------------------------------------------------------------- local model server

std::vector<std::pair<std::string, std::string>> lokal_kandidaten(db::Datenbank::Sperre& db) {
    std::vector<std::pair<std::string, std::string>> kandidaten;
    std::optional<std::string> gesetzt;
    try {
        gesetzt = db::einstellung_lesen(db.verbindung(), "modell.basis.lokal");
    } catch (const std::exception&) {
    }
    if (gesetzt)
        kandidaten.emplace_back(std::move(*gesetzt), "Lokal");
    kandidaten.emplace_back("http://127.0.0.1:1234/v1", "LM Studio");
    kandidaten.emplace_back("http://127.0.0.1:11434/v1", "Ollama");
    return kandidaten;
}

std::vector<std::string> lokal_modell_ids(const nlohmann::json& daten) {
    auto ids = modelle::ids_aus_daten(daten);
    std::erase_if(ids, [](const std::string& id) { return id.find("embed") != std::string::npos; });
    return ids;
}

std::optional<std::vector<std::string>> lokal_modelle_holen(const std::string& adresse) {
    modelle::HttpAnfrage anfrage;
    anfrage.methode = "GET";
    anfrage.url = modelle::ohne_schraegstriche_am_ende(adresse) + "/models";
    auto antwort = modelle::http_holen(anfrage, LOKAL_GRENZE);
    if (antwort.ausgang != modelle::HttpHolen::Ausgang::fertig || antwort.status < 200 ||
        antwort.status > 299)
        return std::nullopt;
    auto wert = nlohmann::json::parse(antwort.koerper, nullptr, false);
    if (!wert.is_object())
        return std::nullopt;
    auto daten = wert.find("data");
    if (daten == wert.end() || !daten->is_array())
        return std::nullopt;
    auto ids = lokal_modell_ids(*daten);
    if (ids.empty())
        return std::nullopt;
    return ids;
}

std::optional<modelle::LokalerServer> lokal_server_suchen(const ereignisse::ServerZustand& zustand) {
    std::vector<std::pair<std::string, std::string>> kandidaten;
    {
        auto db = zustand.db();
        kandidaten = lokal_kandidaten(db);
    }
    if (auto frisch = modelle::lokaler_server_frisch(std::chrono::seconds(20)))
        return *frisch;
    std::optional<modelle::LokalerServer> gefunden;
    for (auto& [adresse, name] : kandidaten)
        if (auto ids = lokal_modelle_holen(adresse)) {
            gefunden =
                modelle::LokalerServer{modelle::ohne_schraegstriche_am_ende(adresse), name, std::move(*ids)};
            break;
        }
    modelle::lokaler_server_setzen(gefunden);
    return gefunden;
}

// ---------------------------------------------------------------- live model lists

std::vector<std::string> live_modelle_holen(const ereignisse::ServerZustand& zustand,
                                            const std::string& konto_id, const std::string& anbieter) {
    ZugangsWahl wahl;
    {
        auto db = zustand.db();
        wahl = modell_zugang_waehlen(zustand, db, konto_id, anbieter, std::nullopt);
    }
    // The stored access token is used as it stands; subscriptions are not renewed here.
    if (anbieter == "engine") {
        auto antwort = direkt_modus::engine_anfrage(zustand, ENGINE_LISTE_GRENZE, std::nullopt, "/v1/models",
                                                    false, std::nullopt);
        if (!antwort || antwort->wert.is_null())
            throw lib::Fehler(502, "engine_offline", TEXT_ENGINE_OFFLINE);
        auto eintraege = modelle::engine_modelle_lesen(antwort->wert);
        modelle::engine_modelle_merken(eintraege);
        std::vector<std::string> ids;
        ids.reserve(eintraege.size());
        for (auto& e : eintraege)
            ids.push_back(std::move(e.id));
        return ids;
    }
    const auto& zugang = wahl.zugang;
    modelle::HttpAnfrage anfrage;
    anfrage.methode = "GET";
    bool anthropic = false;
    switch (zugang.weg) {
    case modelle::Weg::openai_kompatibel:
        anfrage.url = zugang.basis + "/models";
        if (zugang.schluessel)
            anfrage.kopf.emplace_back("Authorization", "Bearer " + *zugang.schluessel);
        break;
    case modelle::Weg::anthropic:
        anthropic = true;
        anfrage.url = zugang.basis + "/v1/models?limit=100";
        anfrage.kopf.emplace_back("x-api-key", zugang.schluessel.value_or(""));
        anfrage.kopf.emplace_back("anthropic-version", "2023-06-01");
        break;
    default:
        // Subscriptions through the command-line programs have no model endpoint.
        return {};
    }
    auto antwort = modelle::http_holen(anfrage, LIVE_GRENZE);
    using Ausgang = modelle::HttpHolen::Ausgang;
    if (antwort.ausgang == Ausgang::netz_fehler)
        throw lib::Fehler(502, "anbieter_netz", fmt::format("Anbieter nicht erreichbar: {}", antwort.fehler));
    if (antwort.status < 200 || antwort.status > 299) {
        auto fehler = modelle::befehl::http_fehler_einordnen(
            antwort.status, antwort.ausgang == Ausgang::fertig ? antwort.koerper : std::string());
        throw lib::Fehler(502, fehler.code, fehler.meldung);
    }
    if (antwort.ausgang != Ausgang::fertig)
        throw lib::Fehler(502, "anbieter_fehler", antwort.fehler);
    auto wert = nlohmann::json::parse(antwort.koerper, nullptr, false);
    if (wert.is_discarded())
        throw lib::Fehler(502, "anbieter_fehler", "Die Antwort des Anbieters ist kein JSON.");
    nlohmann::json daten = nlohmann::json::array();
    if (wert.is_object())
        if (auto it = wert.find("data"); it != wert.end() && it->is_array())
            daten = std::move(*it);
    std::vector<std::string> namen;
    if (anthropic) {
        namen = modelle::ids_aus_daten(daten);
    } else {
        for (const auto& e : daten) {
            if (!e.is_object())
                continue;
            auto id = e.find("id");
            if (id == e.end() || !id->is_string())
                continue;
            auto groesse = e.find("context_length");
            if (groesse == e.end())
                groesse = e.find("context_window");
            if (groesse == e.end() || !groesse->is_number_unsigned())
                continue;
            std::string name = id->get<std::string>();
            size_t weg = 0;
            while (std::string_view(name).substr(weg).starts_with("models/"))
                weg += 7;
            name.erase(0, weg);
            uint64_t wert_gross = groesse->get<uint64_t>();
            modelle::kontext_merken("*", name,
                                    static_cast<uint32_t>(std::min<uint64_t>(wert_gross, 4294967295u)));
        }
        namen = modelle::ids_aus_daten_gekuerzt(daten);
        std::sort(namen.begin(), namen.end());
    }
    namen = modelle::nur_chatmodelle(std::move(namen));
    modelle::modelle_ordnen(namen);
    return namen;
}

void live_modelle_auffrischen(const ereignisse::ServerZustand& zustand, const std::string& konto_id,
                              const std::string& anbieter) {
    try {
        auto liste = live_modelle_holen(zustand, konto_id, anbieter);
        if (!liste.empty())
            modelle::live_modelle_merken(anbieter, std::move(liste));
    } catch (const std::exception&) {
    }
}

// ---------------------------------------------------------------- local model entries

std::optional<std::string> modell_zeile(const lokale_engine::LokalesModell& zeile) {
    std::vector<std::string> teile;
    if (zeile.ppl)
        teile.push_back("PPL " + zahl_deutsch(*zeile.ppl, 4));
    if (zeile.pp)
        teile.push_back("pp " + zahl_deutsch(*zeile.pp, 0));
    if (zeile.tg)
        teile.push_back("tg " + zahl_deutsch(*zeile.tg, 1) + " tok/s");
    if (teile.empty())
        return std::nullopt;
    return fmt::format("{}", fmt::join(teile, " \u00b7 "));
}

std::vector<nlohmann::json> lokale_modell_eintraege(db::Datenbank::Sperre& db, const std::string& konto_id) {
    bool erlaubt = lokale_engine::engine_lokal_erlaubt(db, konto_id);
    // A connected app without the right still shows the entries, as not released.
    if (!erlaubt && bruecke::geraete_liste(konto_id).empty())
        return {};
    auto zeilen = lokale_engine::modelle_lesen(db);
    std::erase_if(zeilen, [](const lokale_engine::LokalesModell& z) { return !z.frei; });
    nlohmann::json namen = nlohmann::json::object();
    nlohmann::json texte = nlohmann::json::object();
    for (const auto& z : zeilen) {
        namen[z.id] = z.anzeige;
        if (auto zeile = modell_zeile(z))
            texte[z.id] = std::move(*zeile);
    }
    return lokale_engine::katalog_lokal(zeilen, erlaubt, lokale_engine::stand_lesen(konto_id), namen, texte);
}

// ---------------------------------------------------------------- catalogue route

// GET /api/v1/modelle
http::Antwort modell_katalog(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    auto wer = sitzung::sitzung_pruefen(anfrage, zustand);
    bool verbunden = engine_verbunden(zustand);
    const auto& konfig = zustand.konfig();
    std::optional<modelle::LokalerServer> lokal;
    if (konfig.art != "cloud")
        lokal = lokal_server_suchen(zustand);
    if (konfig.art == "lokal" && konfig.cloud) {
        bool leer;
        {
            auto db = zustand.lesen();
            leer = cloud_relay_lesen(db, wer.konto.id).empty();
        }
        if (leer)
            relay_anbieter_holen(zustand, wer.konto.id);
        else
            lib::im_hintergrund(
                [kopie = zustand, konto_id = wer.konto.id] { relay_anbieter_holen(kopie, konto_id); });
    }
    nlohmann::json eintraege = nlohmann::json::array();
    {
        // One read hold, one snapshot: the entries agree with each other.
        auto db = zustand.lesen();
        std::vector<std::string> erlaubte;
        if (!wer.konto.hauptnutzer)
            erlaubte = direkt_modus::engine_modelle_erlaubt(db, wer.konto.id);
        bool engine_erlaubt = wer.konto.hauptnutzer || !erlaubte.empty();
        KatalogEingaben e{zustand, db, wer.konto, verbunden, lokal, engine_erlaubt, erlaubte};
        for (auto anbieter : modelle::ANBIETER)
            if (auto eintrag = anbieter_eintrag(std::string(anbieter), e))
                eintraege.push_back(std::move(*eintrag));
        if (!engine_erlaubt)
            for (auto& eintrag : lokale_modell_eintraege(db, wer.konto.id))
                eintraege.push_back(std::move(eintrag));
    }
    return http::Antwort::json({{"anbieter", std::move(eintraege)}});
}

// GET /api/v1/modelle/{anbieter}/live
http::Antwort live_modelle_abfragen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    auto wer = sitzung::sitzung_pruefen(anfrage, zustand);
    const std::string& anbieter = anfrage.param("anbieter");
    anbieter_pruefen_exakt(anbieter);
    auto liste = live_modelle_holen(zustand, wer.konto.id, anbieter);
    if (!liste.empty()) {
        modelle::live_modelle_merken(anbieter, liste);
    } else {
        auto db = zustand.db();
        liste = modelle::modelle_fuer_anbieter(db.verbindung(), anbieter);
    }
    nlohmann::json antwort = {{"anbieter", anbieter}, {"standard", erster_oder_null(liste)}};
    if (anbieter == "engine")
        antwort["namen"] = modelle::engine_namen(liste);
    antwort["modelle"] = als_json(liste);
    return http::Antwort::json(antwort);
}

// ---------------------------------------------------------------- model settings

// GET /api/v1/modelle/einstellungen
http::Antwort modelle_einstellungen_lesen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    auto wer = sitzung::sitzung_pruefen(anfrage, zustand);
    if (!wer.konto.hauptnutzer)
        throw lib::Fehler(403, "nur_hauptnutzer", TEXT_NUR_HAUPTNUTZER);
    nlohmann::json liste = nlohmann::json::array();
    {
        auto db = zustand.db();
        for (auto a : modelle::ANBIETER) {
            std::string anbieter(a);
            liste.push_back(
                {{"anbieter", anbieter},
                 {"basis", modelle::anbieter_basis(db, anbieter)},
                 {"basis_standard", modelle::anbieter_standardbasis(anbieter)},
                 {"modelle", als_json(modelle::modelle_fuer_anbieter(db.verbindung(), anbieter))}});
        }
    }
    return http::Antwort::json({{"anbieter", std::move(liste)}});
}

// PUT /api/v1/modelle/einstellungen
http::Antwort modelle_einstellung_speichern(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    auto wer = sitzung::sitzung_pruefen(anfrage, zustand);
    auto koerper = lib::record_lesen(http::json_koerper(anfrage), {"anbieter", "basis", "modelle"});
    std::string anbieter = lib::text_feld(koerper, "anbieter");
    auto basis = lib::text_feld_opt(koerper, "basis");
    std::optional<std::vector<std::string>> liste;
    if (auto it = koerper.find("modelle"); it != koerper.end() && !it->is_null()) {
        if (!it->is_array())
            throw lib::TextFehler(422, "Ungültiger JSON-Inhalt: Feld „modelle“: Liste von Texten erwartet.");
        liste.emplace();
        for (const auto& m : *it) {
            if (!m.is_string())
                throw lib::TextFehler(422,
                                      "Ungültiger JSON-Inhalt: Feld „modelle“: Liste von Texten erwartet.");
            liste->push_back(m.get<std::string>());
        }
    }
    if (!wer.konto.hauptnutzer)
        throw lib::Fehler(403, "nur_hauptnutzer", TEXT_NUR_HAUPTNUTZER);
    anbieter_pruefen_exakt(anbieter);
    auto db = zustand.db();
    auto loeschen = [&](const std::string& schluessel) {
        auto& s = db.sql("DELETE FROM einstellungen WHERE schluessel=?1");
        s.bind(1, schluessel);
        s.exec();
    };
    try {
        if (basis) {
            std::string adresse(lib::trimmen(*basis));
            if (adresse.empty()) {
                loeschen("modell.basis." + anbieter);
            } else {
                if (!(adresse.starts_with("http://") || adresse.starts_with("https://")) ||
                    adresse.size() > 300)
                    throw lib::fehler_ungueltig("adresse_ungueltig", TEXT_ADRESSE);
                db::einstellung_setzen(db.verbindung(), "modell.basis." + anbieter, adresse);
            }
        }
        if (liste) {
            nlohmann::json sauber = nlohmann::json::array();
            for (const auto& m : *liste) {
                std::string name(lib::trimmen(m));
                if (!name.empty() && name.size() <= 120)
                    sauber.push_back(std::move(name));
            }
            if (sauber.empty())
                loeschen("modell.liste." + anbieter);
            else
                db::einstellung_setzen(db.verbindung(), "modell.liste." + anbieter, sauber.dump());
        }
    } catch (const SQLite::Exception& e) {
        throw lib::datenbank_fehler(e.what(), e.getErrorCode());
    }
    try {
        verwaltung::protokollieren(db.verbindung(), std::nullopt, wer.konto.id, "modelle_einstellung",
                                   anbieter, std::nullopt);
    } catch (const std::exception&) {
    }
    return http::Antwort::json({{"ok", true}});
}

} // namespace chats
