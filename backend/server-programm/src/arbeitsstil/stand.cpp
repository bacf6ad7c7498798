// The live state of a team run: the one change operation every update goes through, the process-wide
// cache of the newest state per task, and the builders of the state's objects.
#include <chrono>
#include <cmath>
#include <map>
#include <set>
#include <tuple>

#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include "arbeitsstil/rollenlauf.hpp"
#include "lib/lib.hpp"

namespace arbeitsstil {

using json = nlohmann::json;

// The streamed live view of a run reaches the browsers at most every 100 ms, always with the newest
// state; a state held back goes out when the interval has passed, so the last one is never lost.
struct LiveVersand {
    std::mutex mutex;
    std::chrono::steady_clock::time_point zuletzt{};
    std::optional<json> wartend;
    bool geplant = false;
};

StandLauf::StandLauf() : live_versand(std::make_shared<LiveVersand>()) {}

namespace {

constexpr auto LIVE_ABSTAND = std::chrono::milliseconds(100);
constexpr int64_t CACHE_HALTEN_MS = 3600 * 1000;
constexpr size_t CACHE_HOECHSTENS = 1000;

struct CacheEintrag {
    std::string zeit;
    json stand;
    int64_t geaendert_ms = 0;
    std::optional<int64_t> vorbei_ms;
};

std::mutex& cache_mutex() {
    static std::mutex m;
    return m;
}
std::map<std::string, CacheEintrag, std::less<>>& letzte_staende() {
    static std::map<std::string, CacheEintrag, std::less<>> m;
    return m;
}

// Drops the entries of runs that ended an hour ago, then the oldest while there are too many. The
// caller holds the cache's lock.
void cache_lichten(int64_t jetzt_ms) {
    auto& m = letzte_staende();
    std::erase_if(m, [&](const auto& e) {
        return e.second.vorbei_ms && jetzt_ms - *e.second.vorbei_ms >= CACHE_HALTEN_MS;
    });
    while (m.size() > CACHE_HOECHSTENS) {
        // Ended runs go first, the one that ended earliest; else the entry changed longest ago.
        auto weg = m.begin();
        for (auto it = m.begin(); it != m.end(); ++it) {
            const auto& a = it->second;
            const auto& b = weg->second;
            if (a.vorbei_ms.has_value() != b.vorbei_ms.has_value()) {
                if (a.vorbei_ms)
                    weg = it;
            } else if (a.vorbei_ms ? *a.vorbei_ms < *b.vorbei_ms : a.geaendert_ms < b.geaendert_ms) {
                weg = it;
            }
        }
        m.erase(weg);
    }
}

json ereignis_bauen(const StandLauf& l, json kopie, int64_t ein, int64_t aus, int64_t cache) {
    return json{{"art", "rollenlauf"},         {"lauf", l.id},         {"chat", l.chat_id},
                {"nachricht", l.nachricht_id}, {"auftrag", l.auftrag}, {"stand", std::move(kopie)},
                {"tokens_ein", ein},           {"tokens_aus", aus},    {"tokens_cache", cache}};
}

void live_senden(const std::shared_ptr<LiveVersand>& versand, const ereignisse::ServerZustand& zustand,
                 const std::string& konto_id, json ereignis) {
    {
        std::lock_guard sperre(versand->mutex);
        const auto jetzt = std::chrono::steady_clock::now();
        if (versand->geplant || jetzt - versand->zuletzt < LIVE_ABSTAND) {
            versand->wartend = std::move(ereignis);
            if (versand->geplant)
                return;
            versand->geplant = true;
            const auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(versand->zuletzt +
                                                                                    LIVE_ABSTAND - jetzt);
            // The real clock: this only thins out traffic, it decides nothing a test moves time for.
            lib::echte_uhr().nach(std::max(rest, std::chrono::milliseconds(1)), [versand, zustand, konto_id] {
                std::optional<json> raus;
                {
                    std::lock_guard s(versand->mutex);
                    versand->geplant = false;
                    raus.swap(versand->wartend);
                    if (raus)
                        versand->zuletzt = std::chrono::steady_clock::now();
                }
                if (raus)
                    ereignisse::senden(zustand, konto_id, std::move(*raus));
            });
            return;
        }
        versand->zuletzt = jetzt;
    }
    ereignisse::senden(zustand, konto_id, std::move(ereignis));
}

} // namespace

void stand_merken(const StandLauf& l, json kopie) {
    const int64_t jetzt = l.zustand.uhr().jetzt_ms();
    std::lock_guard sperre(cache_mutex());
    auto& e = letzte_staende()[l.aufgabe_id];
    e.zeit = lib::zeit_text_aus_ms(jetzt);
    e.stand = std::move(kopie);
    e.geaendert_ms = jetzt;
    e.vorbei_ms.reset();
    cache_lichten(jetzt);
}

std::optional<std::pair<std::string, json>> stand_nachsehen(const std::string& aufgabe_id) {
    std::lock_guard sperre(cache_mutex());
    auto it = letzte_staende().find(aufgabe_id);
    if (it == letzte_staende().end())
        return std::nullopt;
    return std::make_pair(it->second.zeit, it->second.stand);
}

void stand_lauf_vorbei(const ereignisse::ServerZustand& zustand, const std::string& aufgabe_id) {
    const int64_t jetzt = zustand.uhr().jetzt_ms();
    std::lock_guard sperre(cache_mutex());
    if (auto it = letzte_staende().find(aufgabe_id); it != letzte_staende().end())
        it->second.vorbei_ms = jetzt;
    // The hour is counted on the server's clock; a later change or end of any run drops what is due.
    cache_lichten(jetzt);
    if (auto* uhr = &zustand.uhr())
        uhr->nach(std::chrono::milliseconds(CACHE_HALTEN_MS), [uhr] {
            const int64_t dann = uhr->jetzt_ms();
            std::lock_guard s(cache_mutex());
            cache_lichten(dann);
        });
}

void stand_aendern(StandLauf& l, const std::function<void(json&)>& aenderung, StandForm form) {
    json kopie;
    {
        std::lock_guard sperre(l.stand_mutex);
        if (!l.stand.is_object())
            l.stand = json::object();
        try {
            aenderung(l.stand);
        } catch (const std::exception&) {
            // A change meeting a state of another shape skips its write; the state stays usable.
        }
        if (form == StandForm::nur_aendern)
            return;
        kopie = l.stand;
    }
    stand_merken(l, kopie);
    int64_t ein = 0, aus = 0, cache = 0, kosten = 0;
    {
        std::lock_guard sperre(l.mutex);
        ein = l.tokens_ein;
        aus = l.tokens_aus;
        cache = l.tokens_cache;
        kosten = l.kosten_mikro;
    }
    if (form == StandForm::voll) {
        try {
            const std::string text = kopie.dump();
            auto db = l.zustand.db();
            SQLite::Statement s(db.verbindung(),
                                "UPDATE rollen_laeufe SET stand=?1, tokens_ein=?2, tokens_aus=?3, "
                                "tokens_cache=?4, kosten_mikro=?5 WHERE id=?6");
            s.bind(1, text);
            s.bind(2, ein);
            s.bind(3, aus);
            s.bind(4, cache);
            s.bind(5, kosten);
            s.bind(6, l.id);
            s.exec();
        } catch (const std::exception&) {
            // The row keeps its older text; the next full update writes the newest state.
        }
    }
    json ereignis = ereignis_bauen(l, std::move(kopie), ein, aus, cache);
    if (form == StandForm::live) {
        live_senden(l.live_versand, l.zustand, l.konto_id, std::move(ereignis));
        return;
    }
    {
        // A held-back live view is older than this state, which already contains it.
        std::lock_guard sperre(l.live_versand->mutex);
        l.live_versand->wartend.reset();
    }
    try {
        ereignisse::senden(l.zustand, l.konto_id, std::move(ereignis));
    } catch (const std::exception&) {
    }
}

json sek_runden(double sek) {
    const double r = std::round(sek * 10.0) / 10.0;
    return std::isfinite(r) ? json(r) : json(nullptr);
}

std::string letzte_zeile(std::string_view text) {
    const std::string ganz = lib::trimmen_unicode(text);
    std::string_view rest(ganz);
    while (!rest.empty()) {
        const size_t pos = rest.rfind('\n');
        const std::string_view stueck = pos == std::string_view::npos ? rest : rest.substr(pos + 1);
        std::string zeile = lib::trimmen_unicode(stueck);
        if (!zeile.empty())
            return lib::zeichen_anfang(zeile, 300);
        if (pos == std::string_view::npos)
            break;
        rest = rest.substr(0, pos);
    }
    return {};
}

json rolle_zug_stand(const Wahl& wahl, const ZugErgebnis& zug) {
    return json{
        {"modell", wahl.modell},        {"anbieter", wahl.anbieter},    {"denk", wahl.denk},
        {"tokens_ein", zug.tokens_ein}, {"tokens_aus", zug.tokens_aus}, {"tokens_cache", zug.tokens_cache},
        {"kontext", zug.kontext},       {"sek", sek_runden(zug.sek)}};
}

json schritt_als_stand(const std::vector<Schritt>& schritte) {
    json aus = json::array();
    for (const auto& s : schritte)
        aus.push_back({{"titel", s.titel},
                       {"dateien", s.dateien},
                       {"pruefung", s.pruefung},
                       {"fertig_wenn", s.fertig_wenn},
                       {"groesse", s.groesse},
                       {"erst_nach", s.erst_nach},
                       {"zustand", "wartet"}});
    return aus;
}

json rollen_json(const Rollen& r) {
    return json{{"an", r.an},
                {"planer", r.planer},
                {"macher", r.macher},
                {"pruefer", r.pruefer},
                {"macher_max", r.macher_max},
                {"leiter", r.leiter ? json(*r.leiter) : json(nullptr)}};
}

// ---------------------------------------------------------------- named updates

namespace {

int64_t ganz_oder_null(const json& o, const char* k) {
    if (!o.is_object())
        return 0;
    auto it = o.find(k);
    if (it == o.end() || !it->is_number_integer() ||
        (it->is_number_unsigned() && it->get<uint64_t>() > INT64_MAX))
        return 0;
    return it->get<int64_t>();
}
double zahl_oder_null(const json& o, const char* k) {
    if (!o.is_object())
        return 0;
    auto it = o.find(k);
    return it != o.end() && it->is_number() ? it->get<double>() : 0.0;
}
// The entry of step i, or none when the state does not hold it.
json* schritt_eintrag(json& st, size_t i) {
    auto it = st.find("schritte");
    if (it == st.end() || !it->is_array() || i >= it->size())
        return nullptr;
    json& e = (*it)[i];
    if (e.is_null())
        e = json::object();
    return e.is_object() ? &e : nullptr;
}
json& rolle_objekt(json& st, const char* rolle) {
    json& r = st[rolle];
    if (!r.is_object())
        r = json::object();
    return r;
}
size_t zeichen_zahl(std::string_view text) {
    size_t n = 0;
    for (unsigned char c : text)
        n += (c & 0xC0) != 0x80;
    return n;
}
int64_t unix_jetzt(const StandLauf& l) {
    const int64_t ms = l.zustand.uhr().jetzt_ms();
    return ms < 0 ? 0 : ms / 1000;
}

} // namespace

void stand_lauf_beginnt(StandLauf& l, const Rollen& rollen, size_t nr, size_t von, const std::string& name) {
    const std::string text = l.sprache == "en" ? fmt::format("Stage {} of {} · {}", nr, von, name)
                                               : fmt::format("Stufe {} von {} · {}", nr, von, name);
    stand_aendern(l, [&](json& st) {
        st = json{{"phase", "planer"},
                  {"runde", 0},
                  {"rollen", rollen_json(rollen)},
                  {"stufe", {{"nr", nr}, {"von", von}, {"name", name}, {"text", text}}}};
    });
}

void stand_lauf_endet(StandLauf& l, const std::string& ergebnis, const std::string& text) {
    stand_aendern(l, [&](json& st) {
        st["phase"] = "fertig";
        st["ergebnis"] = ergebnis;
        st["text"] = text;
    });
}

void stand_planer_beginnt(StandLauf& l, const Rollen& rollen) {
    stand_aendern(l, [&](json& st) {
        st["planer"] = {{"zustand", "laeuft"}, {"modell", rollen.planer.modell}};
    });
}

void stand_plan_fertig(StandLauf& l, const ZugErgebnis& zug, const Rollen& rollen,
                       const std::vector<Schritt>& plan) {
    stand_aendern(l, [&](json& st) {
        json s = rolle_zug_stand(rollen.planer, zug);
        s["zustand"] = "ok";
        st["planer"] = std::move(s);
        st["phase"] = "macher";
        st["schritte"] = schritt_als_stand(plan);
    });
}

void stand_planer_fehler(StandLauf& l, const std::optional<std::string>& fehler, const Rollen& rollen) {
    stand_aendern(l, [&](json& st) {
        st["planer"] = {{"zustand", "fehler"},
                        {"fehler", fehler ? json(*fehler) : json(nullptr)},
                        {"modell", rollen.planer.modell}};
    });
}

void stand_pruefer_beginnt(StandLauf& l, size_t r, const Rollen& rollen) {
    stand_aendern(l, [&](json& st) {
        st["phase"] = "pruefer";
        st["runde"] = r;
        json& p = rolle_objekt(st, "pruefer");
        p["zustand"] = "laeuft";
        p["modell"] = rollen.pruefer.modell;
    });
}

void stand_pruefung_fertig(StandLauf& l, const ZugErgebnis& zug, const Rollen& rollen, const Befund& befund,
                           size_t r, size_t schritt_anzahl) {
    stand_aendern(l, [&](json& st) {
        json s = rolle_zug_stand(rollen.pruefer, zug);
        const json p = st.contains("pruefer") ? st["pruefer"] : json(nullptr);
        for (const char* k : {"tokens_ein", "tokens_aus", "tokens_cache"})
            s[k] = ganz_oder_null(s, k) + ganz_oder_null(p, k);
        s["sek"] = sek_runden(zahl_oder_null(s, "sek") + zahl_oder_null(p, "sek"));
        const char* wort = befund.ok ? "ok" : "fehler";
        s["zustand"] = wort;
        s["ergebnis"] = wort;
        std::set<std::string> texte;
        for (const auto& [i, liste] : befund.maengel)
            texte.insert(liste.begin(), liste.end());
        json fehler = json::array();
        for (const auto& t : texte) {
            if (fehler.size() == 5)
                break;
            fehler.push_back(t);
        }
        s["fehler"] = std::move(fehler);
        s["details"] = lib::zeichen_anfang(befund.details, 4000);
        s["satz"] = letzte_zeile(zug.text);
        s["runden"] = r + 1;
        st["pruefer"] = std::move(s);
        for (const auto& [i, liste] : befund.maengel)
            if (json* e = schritt_eintrag(st, i)) {
                (*e)["zustand"] = "fehler";
                (*e)["pruefer_fehler"] = liste;
            }
        if (befund.ok)
            for (size_t i = 0; i < schritt_anzahl; ++i)
                if (json* e = schritt_eintrag(st, i))
                    (*e)["zustand"] = "ok";
    });
}

void stand_nacharbeit_beginnt(StandLauf& l) {
    stand_aendern(l, [](json& st) { st["phase"] = "macher"; });
}

void stand_schritte_ergaenzen(StandLauf& l, const std::vector<Schritt>& plan) {
    stand_aendern(l, [&](json& st) {
        json& liste = st["schritte"];
        if (!liste.is_array())
            liste = json::array();
        const size_t n = liste.size();
        if (plan.size() <= n)
            return;
        const json neu =
            schritt_als_stand(std::vector<Schritt>(plan.begin() + static_cast<ptrdiff_t>(n), plan.end()));
        for (const auto& e : neu)
            liste.push_back(e);
    });
}

void stand_schritt_belegt(StandLauf& l, size_t i, int64_t nr, int64_t platz, const std::string& modell,
                          int64_t kontext_grenze) {
    const int64_t jetzt = unix_jetzt(l);
    stand_aendern(l, [&](json& st) {
        if (json* e = schritt_eintrag(st, i)) {
            (*e)["zustand"] = "laeuft";
            (*e)["macher"] = nr;
            (*e)["platz"] = platz;
            (*e)["modell"] = modell;
            (*e)["aktiv_unix"] = jetzt;
            (*e)["haengt"] = false;
            (*e)["kontext"] = 0;
            (*e)["kontext_grenze"] = kontext_grenze;
        }
    });
}

void stand_schritt_fehler(StandLauf& l, size_t i, const std::string& fehler) {
    stand_aendern(l, [&](json& st) {
        if (json* e = schritt_eintrag(st, i)) {
            (*e)["zustand"] = "fehler";
            (*e)["satz"] = fehler;
        }
    });
}

void stand_schritt_uebergabe(StandLauf& l, size_t i) {
    stand_aendern(l, [&](json& st) {
        if (json* e = schritt_eintrag(st, i)) {
            (*e)["zustand"] = "wartet";
            (*e)["satz"] = "Kontext voll: der Schritt geht an den nächsten frischen Chat.";
        }
    });
}

void stand_schritt_zug_ende(StandLauf& l, size_t i, const ZugErgebnis& zug, const Wahl& wahl,
                            const std::string& wort, const std::string& satz, int64_t nr, int64_t platz,
                            size_t runde) {
    stand_aendern(l, [&](json& st) {
        json* e = schritt_eintrag(st, i);
        if (!e)
            return;
        const json p = *e;
        json s = rolle_zug_stand(wahl, zug);
        for (const char* k :
             {"titel", "dateien", "pruefung", "fertig_wenn", "groesse", "erst_nach", "kontext_grenze"})
            s[k] = p.contains(k) ? p[k] : json(nullptr);
        for (const char* k : {"tokens_ein", "tokens_aus", "tokens_cache"})
            s[k] = ganz_oder_null(s, k) + ganz_oder_null(p, k);
        s["sek"] = sek_runden(zahl_oder_null(s, "sek") + zahl_oder_null(p, "sek"));
        s["zustand"] = wort;
        s["satz"] = satz;
        s["macher"] = nr;
        s["platz"] = platz;
        s["runden"] = runde + 1;
        *e = std::move(s);
    });
}

void stand_schritt_haengt(StandLauf& l, size_t i) {
    stand_aendern(l, [&](json& st) {
        if (json* e = schritt_eintrag(st, i))
            (*e)["haengt"] = true;
    });
}

std::string stand_wort(const std::string& zeilen_zustand) {
    if (zeilen_zustand == "fertig" || zeilen_zustand == "fehler")
        return zeilen_zustand;
    return zeilen_zustand == "belegt" ? "laeuft" : "wartet";
}

void stand_schritte_abgleichen(StandLauf& l, const std::vector<Schritt>& plan) {
    std::vector<std::tuple<int64_t, std::string, std::string>> zeilen;
    try {
        auto db = l.zustand.db();
        SQLite::Statement s(db.verbindung(),
                            "SELECT nr, zustand, hinweis FROM lauf_schritte WHERE lauf_id=?1 ORDER BY nr");
        s.bind(1, l.id);
        while (s.executeStep())
            zeilen.emplace_back(s.getColumn(0).getInt64(), s.getColumn(1).getString(),
                                s.getColumn(2).getString());
    } catch (const std::exception&) {
        zeilen.clear();
    }
    stand_schritte_ergaenzen(l, plan);
    stand_aendern(l, [&](json& st) {
        for (const auto& [nr, zustand, hinweis] : zeilen) {
            if (nr < 1 || static_cast<size_t>(nr) > plan.size())
                continue;
            if (json* e = schritt_eintrag(st, static_cast<size_t>(nr - 1))) {
                (*e)["zustand"] = stand_wort(zustand);
                if (zustand == "fehler" || zustand == "wartet")
                    (*e)["satz"] = hinweis;
            }
        }
    });
}

void LiveSicht::ereignis(StandLauf& l, const json& wert) {
    const std::string art = wert.is_object() && wert.contains("art") && wert["art"].is_string()
                                ? wert["art"].get<std::string>()
                                : std::string();
    if (schritt) {
        const int64_t jetzt = unix_jetzt(l);
        stand_aendern(
            l,
            [&](json& st) {
                if (json* e = schritt_eintrag(st, *schritt))
                    (*e)["aktiv_unix"] = jetzt;
            },
            StandForm::nur_aendern);
    }
    if (art == "text") {
        if (auto t = wert.find("t"); t != wert.end() && t->is_string())
            text += t->get<std::string>();
        if (zeichen_zahl(text) > 600)
            text = lib::zeichen_ende(text, 300);
        const auto jetzt = std::chrono::steady_clock::now();
        if (jetzt < zuletzt || jetzt - zuletzt < std::chrono::milliseconds(300))
            return;
        zuletzt = jetzt;
        veroeffentlichen(l);
    } else if (art == "nutzung") {
        auto zahl = [&](const char* k) -> std::optional<int64_t> {
            auto it = wert.find(k);
            if (it == wert.end() || !it->is_number_integer() ||
                (it->is_number_unsigned() && it->get<uint64_t>() > INT64_MAX))
                return std::nullopt;
            return it->get<int64_t>();
        };
        if (auto v = zahl("tokens_ein"))
            tokens_ein = *v;
        if (auto v = zahl("kontext")) {
            kontext = *v;
            if (schritt) {
                const size_t i = *schritt;
                const int64_t k = *v;
                stand_aendern(l, [&](json& st) {
                    if (json* e = schritt_eintrag(st, i))
                        (*e)["kontext"] = k;
                });
            }
        }
        if (auto v = zahl("tokens_aus"))
            tokens_aus = *v;
        veroeffentlichen(l);
    }
}

void LiveSicht::veroeffentlichen(StandLauf& l) {
    json live = {{"text", text}, {"tokens_ein", tokens_ein}, {"tokens_aus", tokens_aus}};
    stand_aendern(
        l,
        [&](json& st) {
            if (schritt) {
                if (json* e = schritt_eintrag(st, *schritt))
                    (*e)["live"] = std::move(live);
            } else if (rolle == "planer" || rolle == "pruefer") {
                rolle_objekt(st, rolle.c_str())["live"] = std::move(live);
            }
        },
        StandForm::live);
}

// ---------------------------------------------------------------- stall watch

namespace {
constexpr auto WACHE_TAKT = std::chrono::seconds(30);
constexpr int64_t HAENGT_AB_SEK = 600;
} // namespace

void haenger_pruefen(StandLauf& l) {
    const int64_t jetzt = unix_jetzt(l);
    std::vector<std::pair<size_t, std::string>> haengend;
    {
        std::lock_guard sperre(l.stand_mutex);
        auto it = l.stand.is_object() ? l.stand.find("schritte") : l.stand.end();
        if (it == l.stand.end() || !it->is_array())
            return;
        for (size_t i = 0; i < it->size(); ++i) {
            const json& e = (*it)[i];
            if (!e.is_object() || e.value("zustand", json()) != "laeuft" || e.value("haengt", json()) == true)
                continue;
            const int64_t aktiv = ganz_oder_null(e, "aktiv_unix");
            if (aktiv <= 0 || jetzt < aktiv + HAENGT_AB_SEK)
                continue;
            haengend.emplace_back(i, e.contains("titel") && e["titel"].is_string()
                                         ? e["titel"].get<std::string>()
                                         : std::string());
        }
    }
    for (const auto& [i, titel] : haengend) {
        stand_schritt_haengt(l, i);
        try {
            auto db = l.zustand.db();
            try {
                SQLite::Statement s(
                    db.verbindung(),
                    "INSERT INTO lauf_nachrichten(lauf_id, von_chat, von_wer, an, text, seit) "
                    "VALUES (?1,NULL,'System',?2,?3,?4)");
                s.bind(1, l.id);
                s.bind(2, "planer");
                s.bind(3,
                       fmt::format(
                           "Schritt {} · {} hängt: seit 10 min ohne Fortschritt. Der Macher arbeitet weiter.",
                           i + 1, titel));
                s.bind(4, lib::zeit_text_aus_ms(l.zustand.uhr().jetzt_ms()));
                s.exec();
            } catch (const std::exception&) {
            }
            // The one place that nests a lock in the database lock: the planner's call is raised
            // together with its message, so the maker that serves it finds the message there.
            lauf_markieren(l.id);
        } catch (const std::exception&) {
        }
    }
}

void haenger_wache(std::shared_ptr<StandLauf> l, std::shared_ptr<std::atomic<bool>> ende) {
    if (ende->load())
        return;
    lib::Uhr& uhr = l->zustand.uhr();
    uhr.nach(WACHE_TAKT, [l = std::move(l), ende = std::move(ende)]() mutable {
        if (ende->load())
            return;
        haenger_pruefen(*l);
        haenger_wache(std::move(l), std::move(ende));
    });
}

} // namespace arbeitsstil
