// The Main agent's overviews of the subscriptions it may use and of the whole account: managers,
// outside runs, subscriptions, its own queue, the open points and the latest commits.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <ctime>
#include <limits>
#include <map>

#include <fmt/format.h>

#include "laufzeit/laufzeit.hpp"
#include "lib/lib.hpp"
#include "main_agent/werkzeuge.hpp"
#include "werkzeuge/werkzeuge.hpp"

namespace main_agent {

namespace {

using json = nlohmann::json;

constexpr std::string_view ABO_REGEL =
    "Nur Abos, aus denen dieses Konto rechnen darf. Was zuerst verfaellt, zuerst nutzen: API-Zugang (Reset "
    "am Monatsersten, USD-Rest) und Abos (7-Tage-Reset, % frei) gemeinsam; leer faellt weg; unbekannter "
    "Reset zuletzt. Firma nur Backup (low). Das OS setzt Abo und Stufe selbst.";

// A git log must not hold up the overview for long.
constexpr int COMMITS_ZEITLIMIT_S = 10;

std::optional<std::string> text_oder_nichts(SQLite::Statement& s, int i) {
    return s.getColumn(i).isNull() ? std::nullopt : std::optional<std::string>(s.getColumn(i).getString());
}

std::optional<double> zahl_oder_nichts(SQLite::Statement& s, int i) {
    return s.getColumn(i).isNull() ? std::nullopt : std::optional<double>(s.getColumn(i).getDouble());
}

// RFC 3339 in UTC with the offset "+00:00"; fraction digits only when the time has a fraction.
std::string rfc3339_utc(int64_t ms) {
    int64_t sekunden = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
    const int64_t rest = ms - sekunden * 1000;
    const std::time_t t = static_cast<std::time_t>(sekunden);
    std::tm tm{};
    gmtime_r(&t, &tm);
    std::string aus = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    if (rest != 0)
        aus += fmt::format(".{:03}", rest);
    return aus + "+00:00";
}

// Shortest decimal text that reads back as the same number; whole numbers without a point.
std::string zahl_text(double wert) {
    char puffer[64];
    auto [ende, fehler] = std::to_chars(puffer, puffer + sizeof(puffer), wert);
    (void)fehler;
    return std::string(puffer, ende);
}

bool ist_ganzzahl(const json& w) {
    return w.is_number_integer();
}

// An integer member that fits a signed 64-bit number, in decimal; otherwise the fallback.
std::string ganzzahl_text(const json& obj, const char* schluessel, std::string_view sonst) {
    if (obj.is_object())
        if (auto it = obj.find(schluessel); it != obj.end() && ist_ganzzahl(*it)) {
            if (it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(INT64_MAX))
                return std::string(sonst);
            return std::to_string(it->get<int64_t>());
        }
    return std::string(sonst);
}

std::string text_member(const json& obj, const char* schluessel, std::string_view sonst) {
    if (obj.is_object())
        if (auto it = obj.find(schluessel); it != obj.end() && it->is_string())
            return it->get<std::string>();
    return std::string(sonst);
}

std::string prozent_text(const json& obj, const char* schluessel) {
    if (obj.is_object())
        if (auto it = obj.find(schluessel); it != obj.end() && it->is_number())
            return zahl_text(it->get<double>()) + "%";
    return "-";
}

// The usage of a window in whole percent; 0 once its reset has passed.
json fenster_prozent(const std::optional<std::string>& reset, std::optional<double> auslastung,
                     const std::string& jetzt_text) {
    if (reset && !(*reset > jetzt_text))
        return 0.0;
    if (auslastung)
        return std::round(*auslastung);
    return nullptr;
}

uint8_t klasse_bestimmen(const std::string& bezeichnung_klein, const std::optional<std::string>& plan) {
    if (bezeichnung_klein.find(ABO_VORRANG_ERSTE) != std::string::npos)
        return 0;
    if (bezeichnung_klein.find(ABO_VORRANG_ZWEITE) != std::string::npos)
        return 1;
    if (plan && *plan == "ultra")
        return 2;
    if (bezeichnung_klein.find("firma") != std::string::npos)
        return 4;
    return 3;
}

std::string ascii_klein(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return c < 128 ? static_cast<char>(std::tolower(c)) : char(c); });
    return text;
}

} // namespace

json abos_stand(db::Datenbank::Sperre& db, const std::string& konto_id, const PoolDienste& pool) {
    const int64_t jetzt_ms = lib::jetzt_ms();
    const std::string jetzt_text = lib::zeit_text_aus_ms(jetzt_ms);
    const auto jetzt = std::chrono::system_clock::time_point(std::chrono::milliseconds(jetzt_ms));

    bool pool_sicht = false;
    try {
        auto& s = db.sql("SELECT rolle='staff' OR hauptnutzer=1 FROM konten WHERE id=?1");
        s.bind(1, konto_id);
        if (s.executeStep())
            pool_sicht = !s.getColumn(0).isNull() && s.getColumn(0).getInt64() != 0;
        s.reset();
    } catch (const std::exception&) {
        pool_sicht = false;
    }
    bool owner = false;
    try {
        owner = laufzeit::ist_owner(db.verbindung(), konto_id);
    } catch (const std::exception&) {
    }
    const std::vector<std::string> reihenfolge = pool.reihenfolge_lesen(db);

    struct Zeile {
        json objekt;
        size_t rang = 0;
        uint8_t klasse = 3;
        std::string abo_id;
    };
    std::map<std::string, std::vector<Zeile>> gruppen;
    auto& s =
        db.sql("SELECT id, anbieter, art, bezeichnung, plan, auslastung_5h, auslastung_7d, reset_5h_at, "
               "reset_7d_at, anmeldung_abgelaufen_at, konto_id=?1\n"
               "         FROM abos WHERE aktiv=1 AND (konto_id=?1 OR (?2=1 AND im_pool=1)) ORDER BY "
               "anbieter, bezeichnung");
    s.bind(1, konto_id);
    s.bind(2, pool_sicht ? 1 : 0);
    struct Reihe {
        std::string id, anbieter, art, bezeichnung;
        std::optional<std::string> plan, reset_5h, reset_7d;
        std::optional<double> last_5h, last_7d;
        bool nutzbar = true, eigen = false;
    };
    std::vector<Reihe> reihen;
    try {
        while (s.executeStep()) {
            try {
                reihen.push_back({s.getColumn(0).getString(), s.getColumn(1).getString(),
                                  s.getColumn(2).getString(), s.getColumn(3).getString(),
                                  text_oder_nichts(s, 4), text_oder_nichts(s, 7), text_oder_nichts(s, 8),
                                  zahl_oder_nichts(s, 5), zahl_oder_nichts(s, 6), s.getColumn(9).isNull(),
                                  s.getColumn(10).getInt64() != 0});
            } catch (const std::exception&) {
            }
        }
    } catch (...) {
        s.reset();
        throw;
    }
    s.reset();

    for (const auto& r : reihen) {
        json z = {{"abo", r.bezeichnung},
                  {"art", r.art},
                  {"plan", r.plan ? json(*r.plan) : json(nullptr)},
                  {"eigen", r.eigen},
                  {"nutzbar", r.nutzbar}};
        const bool claude_api = r.art == "api" && r.anbieter == "claude";
        if (claude_api)
            z["guthaben"] = pool.verbrauch_ermitteln(db, r.id, jetzt);
        if (claude_api || r.art != "api") {
            if (!claude_api) {
                z["5h_prozent"] = fenster_prozent(r.reset_5h, r.last_5h, jetzt_text);
                z["7d_prozent"] = fenster_prozent(r.reset_7d, r.last_7d, jetzt_text);
                z["reset_5h"] = r.reset_5h ? json(*r.reset_5h) : json(nullptr);
                z["reset_7d"] = r.reset_7d ? json(*r.reset_7d) : json(nullptr);
            }
            auto [reset, rest] =
                pool.reset_und_rest(db, r.id, r.anbieter, r.art, r.last_7d, r.reset_7d, jetzt_ms);
            z["naechster_reset"] = reset ? rfc3339_utc(*reset) : std::string("unbekannt");
            z["rest"] = std::round(rest * 100) / 100;
            z["rest_einheit"] = r.art == "api" ? "USD" : "%";
        }
        const std::string klein = ascii_klein(r.bezeichnung);
        if (owner && klein.find("firma") != std::string::npos)
            z["firma_nur_backup_low"] = true;
        else if (!owner && !r.eigen) {
            z["abo"] = "Pool";
            z["plan"] = nullptr;
        }
        gruppen[r.anbieter].push_back({std::move(z), pool.rang_in_liste(reihenfolge, r.bezeichnung),
                                       klasse_bestimmen(klein, r.plan), r.id});
    }

    json anbieter = json::object();
    for (auto& [name, zeilen] : gruppen) {
        std::stable_sort(zeilen.begin(), zeilen.end(), [](const Zeile& a, const Zeile& b) {
            return std::tuple(a.rang, a.klasse, a.objekt["abo"].get_ref<const std::string&>()) <
                   std::tuple(b.rang, b.klasse, b.objekt["abo"].get_ref<const std::string&>());
        });
        std::optional<std::string> wahl;
        try {
            wahl = pool.abo_waehlen(db, konto_id, name);
        } catch (const std::exception&) {
        }
        json abos = json::array();
        for (size_t i = 0; i < zeilen.size(); ++i) {
            json& z = zeilen[i].objekt;
            const bool zahlt = wahl && *wahl == zeilen[i].abo_id;
            z["reihenfolge"] = i + 1;
            z["zahlt_jetzt"] = zahlt;
            if (zahlt) {
                z["marke"] = "wird zuerst genutzt";
                z["marke_en"] = "used first";
            }
            abos.push_back(std::move(z));
        }
        json eintrag = {{"abos", std::move(abos)}};
        if (!pool_sicht) {
            json freigabe;
            try {
                freigabe = pool.freigabe_pruefen(db, konto_id, name);
            } catch (const std::exception&) {
                freigabe = nullptr;
            }
            const bool kein = freigabe.is_object() && freigabe.contains("art") &&
                              freigabe["art"].is_string() && freigabe["art"].get<std::string>() == "kein";
            if (!kein)
                eintrag["pool_limit"] = std::move(freigabe);
        }
        anbieter[name] = std::move(eintrag);
    }
    return json{{"anbieter", std::move(anbieter)}, {"regel", ABO_REGEL}};
}

std::vector<json> os_offen_schritte(db::Datenbank::Sperre& db, const std::string& konto_id) {
    std::vector<json> schritte;
    try {
        auto& s = db.sql("SELECT d.wert FROM artefakt_daten d JOIN artefakte a ON a.id=d.artefakt_id WHERE "
                         "a.name='os-offen' AND a.konto_id=?1 AND d.sammlung='schritte'");
        s.bind(1, konto_id);
        try {
            while (s.executeStep()) {
                if (s.getColumn(0).isNull())
                    continue;
                json wert = json::parse(s.getColumn(0).getString(), nullptr, false);
                if (!wert.is_discarded())
                    schritte.push_back(std::move(wert));
            }
        } catch (const std::exception&) {
            schritte.clear();
        }
        s.reset();
    } catch (const std::exception&) {
        return {};
    }
    auto nr = [](const json& w) -> std::optional<int64_t> {
        if (w.is_object())
            // An unsigned number above the signed range sorts with the points without a number.
            if (auto it = w.find("nr");
                it != w.end() && it->is_number_integer() &&
                !(it->is_number_unsigned() &&
                  it->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())))
                return it->get<int64_t>();
        return std::nullopt;
    };
    std::stable_sort(schritte.begin(), schritte.end(), [&](const json& a, const json& b) {
        auto na = nr(a), nb = nr(b);
        if (na && nb)
            return *na < *nb;
        return na.has_value() && !nb.has_value();
    });
    return schritte;
}

std::string offene_punkte_text(const std::vector<json>& schritte, std::string_view bereich) {
    std::string aus = "\n\nNächste offene Punkte in Reihenfolge (Liste os-offen):\n";
    size_t gezeigt = 0;
    for (const auto& schritt : schritte) {
        if (gezeigt == 3)
            break;
        if (!schritt.is_object())
            continue;
        auto b = schritt.find("bereich");
        if (b == schritt.end() || !b->is_string() || b->get<std::string>() != bereich)
            continue;
        if (auto st = schritt.find("status");
            st != schritt.end() && st->is_string() && st->get<std::string>() != "offen")
            continue;
        std::string titel;
        if (auto t = schritt.find("titel"); t != schritt.end())
            titel = t->is_string() ? t->get<std::string>() : t->dump();
        aus += fmt::format("- {}: {}\n", text_member(schritt, "id", ""), einzeilig_kuerzen(titel, 80));
        ++gezeigt;
    }
    if (gezeigt == 0)
        aus += "- keine\n";
    return aus +
           "Regel: Ist ein Punkt fertig, startest du selbst den nächsten offenen Punkt dieser Reihenfolge "
           "und hältst nicht an, solange Punkte offen sind.";
}

std::vector<Projektordner> projekte_lesen(db::Datenbank::Sperre& db, const std::string& konto_id) {
    std::vector<Projektordner> projekte;
    auto& s = db.sql("SELECT name, ordner FROM projekte WHERE konto_id=?1 ORDER BY name");
    s.bind(1, konto_id);
    try {
        while (s.executeStep())
            projekte.push_back({s.getColumn(0).getString(), s.getColumn(1).getString()});
    } catch (...) {
        s.reset();
        throw;
    }
    s.reset();
    return projekte;
}

std::string commits_stand(const std::vector<Projektordner>& projekte,
                          const std::filesystem::path& arbeitsordner) {
    if (projekte.empty())
        return "(keine Projekte)\n";
    std::string aus;
    for (const auto& p : projekte) {
        // A stored folder that would lead out of the work folder is not read.
        const std::filesystem::path relativ(p.ordner);
        bool sicher = !p.ordner.empty() && relativ.is_relative() && !relativ.has_root_name() &&
                      !relativ.has_root_directory();
        for (const auto& teil : relativ)
            sicher = sicher && teil != "..";
        laufzeit::GitErgebnis erg;
        if (sicher)
            erg = laufzeit::git_ausgabe_lesen(
                arbeitsordner,
                {"-C", p.ordner, "log", "-3", "--format=%h %cd %s", "--date=format:%d.%m.%H:%M"},
                COMMITS_ZEITLIMIT_S);
        if (!erg.ok || erg.text.empty()) {
            aus += p.name + ": kein Git\n";
            continue;
        }
        aus += p.name + ":\n";
        size_t i = 0;
        while (i < erg.text.size()) {
            size_t ende = erg.text.find('\n', i);
            std::string zeile = erg.text.substr(i, ende == std::string::npos ? std::string::npos : ende - i);
            i = ende == std::string::npos ? erg.text.size() : ende + 1;
            aus += "  " + einzeilig_kuerzen(zeile, 120) + "\n";
        }
    }
    return aus;
}

std::pair<std::string, bool> stand_alle(ereignisse::ServerZustand& zustand, const std::string& konto_id,
                                        const std::string& main_id,
                                        const std::filesystem::path& arbeitsordner, const PoolDienste& pool) {
    json agenten, abos;
    int64_t wartend = 0;
    std::vector<json> schritte;
    std::optional<std::vector<Projektordner>> projekte;
    {
        auto db = zustand.db();
        try {
            agenten = agenten_stand(db, konto_id, main_id);
            abos = abos_stand(db, konto_id, pool);
        } catch (const std::exception& e) {
            return {e.what(), true};
        }
        try {
            projekte = projekte_lesen(db, konto_id);
        } catch (const std::exception&) {
            projekte = std::vector<Projektordner>{};
        }
        try {
            auto& s = db.sql("SELECT COUNT(*) FROM aufgaben WHERE agent_id=?1 AND zustand='wartet'");
            s.bind(1, main_id);
            if (s.executeStep())
                wartend = s.getColumn(0).getInt64();
            s.reset();
        } catch (const std::exception&) {
            wartend = 0;
        }
        schritte = os_offen_schritte(db, konto_id);
    }
    // The database is free again while git runs.
    const std::string commits = commits_stand(*projekte, arbeitsordner);

    std::string t = "AGENTEN\nAgent | Zustand | Aufgabe | Min | wartend\n";
    const json& liste = agenten["agenten"];
    if (!liste.is_array() || liste.empty())
        t += "(keine Projekt-Agenten)\n";
    else
        for (const auto& e : liste) {
            json aufgabe = e.is_object() && e.contains("aufgabe") ? e["aufgabe"] : json();
            t += fmt::format("{} | {} | {} | {} | {}\n", text_member(e, "agent", "?"),
                             text_member(e, "zustand", "?"),
                             einzeilig_kuerzen(text_member(aufgabe, "text", "-"), 60),
                             ganzzahl_text(aufgabe, "dauer_min", "-"), ganzzahl_text(e, "wartend", "0"));
        }
    const json& aussen = agenten["laeufe_von_aussen"];
    t += fmt::format("Läufe von außen: {}\n", aussen.is_array() ? aussen.size() : 0);
    if (aussen.is_array())
        for (size_t i = 0; i < aussen.size() && i < 5; ++i)
            t += fmt::format("- {} | {} min | {}\n", text_member(aussen[i], "titel", "?"),
                             ganzzahl_text(aussen[i], "dauer_min", "-"), text_member(aussen[i], "abo", "-"));
    t += "\nABOS\nAnbieter | Abo | Reihenfolge | 5h | 7d\n";
    if (const json& anbieter = abos["anbieter"]; anbieter.is_object())
        for (const auto& [name, wert] : anbieter.items()) {
            if (!wert.is_object() || !wert.contains("abos") || !wert["abos"].is_array())
                continue;
            for (const auto& z : wert["abos"]) {
                const bool zahlt = z.is_object() && z.contains("zahlt_jetzt") && z["zahlt_jetzt"] == true;
                t += fmt::format("{} | {} | {}{} | {} | {}\n", name, text_member(z, "abo", "?"),
                                 ganzzahl_text(z, "reihenfolge", "0"), zahlt ? " (zahlt)" : "",
                                 prozent_text(z, "5h_prozent"), prozent_text(z, "7d_prozent"));
            }
        }
    t += fmt::format("\nBei dir (Main) warten {} Aufgaben.", wartend);
    t += offene_punkte_text(schritte, "os");
    t += "\n\nCOMMITS (letzte 3 je Projekt)\n" + commits;
    t += "\nGPU: nicht in diesem Werkzeug (nur über GPU-Profiler auf dem PC).\n";
    return {werkzeuge::ausgabe_kuerzen(std::move(t)), false};
}

} // namespace main_agent
