// The home-network relay: jobs queued per PC of an account, fetched by the PC app's long poll, and
// the senders waiting for the PC's result. Nothing of it is stored: a restart forgets PCs, queues
// and waiting senders.
#include "agent/agent.hpp"
#include "bruecke/bruecke.hpp"
#include "bruecke/register.hpp"
#include "ereignisse/ereignisse.hpp"
#include "lib/lib.hpp"
#include "zugang/zugang.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <tuple>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace heimnetz {

namespace {

using nlohmann::json;

constexpr int64_t LEBENDIG_MS = 45'000;
constexpr uint64_t ABHOLEN_MAX_S = 25;
constexpr uint64_t WARTEZEIT_VORGABE = 60;
constexpr const char* TOKEN_BEREICH = "/api/v1/heimnetz/";
constexpr const char* AUSGESCHALTET = "Heimnetz für Chats ist in der Desktop-App ausgeschaltet.";
constexpr const char* NICHT_VERBUNDEN = "PC-App nicht verbunden – Heimnetz nicht erreichbar";
// How often a waiting sender asks whether its run was stopped.
constexpr auto STOPP_TAKT = std::chrono::milliseconds(100);

// Wakes one waiting poll of a PC; a signal given while none waits stays for the next one.
struct Wecker {
    std::mutex mutex;
    std::condition_variable signal;
    bool gegeben = false;
};

// Where a sender waits: the PC's result, or the end of its time.
struct Antwortkanal {
    std::mutex mutex;
    std::condition_variable signal;
    std::optional<PcErgebnis> ergebnis;
    bool abgelaufen = false;
};

struct Pc {
    std::deque<json> auftraege;
    std::optional<int64_t> zuletzt_ms; // unset while only a sender created the entry
    std::shared_ptr<Wecker> wecker = std::make_shared<Wecker>();
};

struct Offen {
    std::string konto;
    std::shared_ptr<Antwortkanal> kanal;
};

struct Zustand {
    std::mutex mutex;
    std::unordered_map<std::string, std::map<std::string, Pc>> pcs;
    std::unordered_map<std::string, Offen> offen;
};

Zustand& zustand() {
    static Zustand z;
    return z;
}

bool gleich_ascii(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(),
                      [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

// Runs after `dauer` on the server's clock and wakes whoever waits on the mutex and signal.
template <typename Ziel>
void frist_setzen(const ereignisse::ServerZustand& server, std::chrono::milliseconds dauer,
                  const std::shared_ptr<Ziel>& ziel, std::shared_ptr<bool> abgelaufen) {
    server.uhr().nach(dauer, [schwach = std::weak_ptr<Ziel>(ziel), abgelaufen = std::move(abgelaufen)] {
        auto z = schwach.lock();
        if (!z)
            return;
        std::lock_guard sperre(z->mutex);
        *abgelaufen = true;
        z->signal.notify_all();
    });
}

void konto_vergessen(const std::string& konto_id) {
    auto& z = zustand();
    std::lock_guard sperre(z.mutex);
    z.pcs.erase(konto_id);
}

bool schalter_an(const ereignisse::ServerZustand& server, const std::string& konto_id) {
    auto db = server.db();
    return agent::heimnetz_an(db, konto_id);
}

sitzung::Angemeldet owner_pruefen(const http::Anfrage& anfrage, ereignisse::ServerZustand& server) {
    auto wer = sitzung::sitzung_pruefen(anfrage, server);
    if (!wer.konto.hauptnutzer)
        throw lib::fehler_verboten();
    return wer;
}

// The PC app's token fetches jobs and posts results; pairing a PC and the switch stay with the
// person signed in.
void ohne_programm_token(const sitzung::Angemeldet& wer) {
    if (wer.sitzung_id.rfind("programm:", 0) == 0)
        throw lib::Fehler(403, "token_bereich", "Mit einem Programm-Token nicht möglich.");
}

// The query `geraet` (the wanted PC), given at most once.
std::optional<std::string> geraet_abfrage(const http::Anfrage& anfrage) {
    std::optional<std::string> geraet;
    for (auto& [schluessel, wert] : http::abfrage_paare(anfrage.abfrage))
        if (schluessel == "geraet") {
            if (geraet)
                throw lib::TextFehler(400, "Der Parameter „geraet“ steht mehr als einmal in der Anfrage.");
            geraet = std::move(wert);
        }
    return geraet;
}

bool faehigkeit_engine(const bruecke::GeraetKurz& g) {
    return std::any_of(g.faehigkeiten.begin(), g.faehigkeiten.end(),
                       [](const std::string& f) { return f == "engine" || f == "engine-lokal"; });
}

json koerper_lesen(const http::Anfrage& anfrage, const std::vector<const char*>& felder) {
    return lib::record_lesen(http::json_koerper(anfrage), felder);
}

// The long poll of one PC: at most one job, else none after the wait.
json abholen(const ereignisse::ServerZustand& server, const std::string& konto_id, const std::string& name,
             uint64_t warten_s) {
    if (!schalter_an(server, konto_id)) {
        konto_vergessen(konto_id);
        return {{"an", false}, {"auftrag", nullptr}};
    }
    auto& z = zustand();
    const int64_t ende = server.uhr().jetzt_ms() + static_cast<int64_t>(warten_s) * 1000;
    std::shared_ptr<bool> abgelaufen;
    std::shared_ptr<Wecker> wecker, mit_frist;
    while (true) {
        {
            std::lock_guard sperre(z.mutex);
            Pc& pc = z.pcs[konto_id][name];
            pc.zuletzt_ms = server.uhr().jetzt_ms();
            if (!pc.auftraege.empty()) {
                json auftrag = std::move(pc.auftraege.front());
                pc.auftraege.pop_front();
                return {{"an", true}, {"auftrag", std::move(auftrag)}};
            }
            wecker = pc.wecker;
        }
        const int64_t rest = ende - server.uhr().jetzt_ms();
        if (rest <= 0)
            return {{"an", true}, {"auftrag", nullptr}};
        // The switch going off replaces the PC's entry, and with it the notifier to wait on.
        if (wecker != mit_frist) {
            abgelaufen = std::make_shared<bool>(false);
            frist_setzen(server, std::chrono::milliseconds(rest), wecker, abgelaufen);
            mit_frist = wecker;
        }
        std::unique_lock warte(wecker->mutex);
        wecker->signal.wait(warte, [&] { return wecker->gegeben || *abgelaufen; });
        if (!wecker->gegeben)
            return {{"an", true}, {"auftrag", nullptr}};
        wecker->gegeben = false;
    }
}

} // namespace

uint64_t wartezeit_lesen(SQLite::Database& db) {
    try {
        auto wert = db::einstellung_lesen(db, "heimnetz.wartezeit");
        if (wert)
            if (auto zahl = lib::dezimal_lesen(*wert))
                return *zahl;
    } catch (const std::exception&) {
    }
    return WARTEZEIT_VORGABE;
}

std::vector<std::pair<std::string, int64_t>> pcs_verbunden(const ereignisse::ServerZustand& server,
                                                           const std::string& konto_id) {
    const int64_t jetzt = server.uhr().jetzt_ms();
    std::vector<std::pair<std::string, int64_t>> liste;
    auto& z = zustand();
    std::lock_guard sperre(z.mutex);
    auto it = z.pcs.find(konto_id);
    if (it == z.pcs.end())
        return liste;
    // The map is ordered by name in byte order already.
    for (const auto& [name, pc] : it->second)
        if (pc.zuletzt_ms && jetzt - *pc.zuletzt_ms < LEBENDIG_MS)
            liste.emplace_back(name, (jetzt - *pc.zuletzt_ms) / 1000);
    return liste;
}

std::variant<std::string, std::string> pc_waehlen(const ereignisse::ServerZustand& server,
                                                  const std::string& konto_id,
                                                  const std::optional<std::string>& wunsch,
                                                  const std::optional<std::string>& haupt_pc) {
    using Aus = std::variant<std::string, std::string>;
    auto gewaehlt = [](const std::string& name) { return Aus(std::in_place_index<0>, name); };
    auto fehler = [](std::string text) { return Aus(std::in_place_index<1>, std::move(text)); };
    const auto live = pcs_verbunden(server, konto_id);
    if (live.empty())
        return fehler(NICHT_VERBUNDEN);
    auto gelistet = [&live](std::string_view name) -> const std::string* {
        for (const auto& [pc, alter] : live)
            if (gleich_ascii(pc, name))
                return &pc;
        return nullptr;
    };
    if (std::string gesucht = wunsch ? lib::trimmen_unicode(*wunsch) : ""; !gesucht.empty()) {
        if (auto* pc = gelistet(gesucht))
            return gewaehlt(*pc);
        return fehler(fmt::format("{} ist nicht verbunden.", gesucht));
    }
    const auto geraete = bruecke::geraete_liste(konto_id);
    if (std::string haupt = haupt_pc ? lib::trimmen_unicode(*haupt_pc) : ""; !haupt.empty()) {
        auto g =
            std::find_if(geraete.begin(), geraete.end(), [&](const auto& d) { return d.geraet_id == haupt; });
        if (g != geraete.end())
            if (auto* pc = gelistet(g->name))
                return gewaehlt(*pc);
    }
    if (auto g = std::find_if(geraete.begin(), geraete.end(), [](const auto& d) { return d.haupt; });
        g != geraete.end())
        if (auto* pc = gelistet(g->name))
            return gewaehlt(*pc);
    std::vector<const std::string*> mit_engine;
    for (const auto& g : geraete) {
        bool engine = std::any_of(g.faehigkeiten.begin(), g.faehigkeiten.end(),
                                  [](const std::string& f) { return f == "engine-lokal" || f == "engine"; });
        if (engine)
            if (auto* pc = gelistet(g.name))
                mit_engine.push_back(pc);
    }
    if (mit_engine.size() == 1)
        return gewaehlt(*mit_engine.front());
    if (live.size() == 1)
        return gewaehlt(live.front().first);
    std::string namen;
    for (const auto& [pc, alter] : live)
        namen += (namen.empty() ? "" : ", ") + pc;
    return fehler(
        fmt::format("{} ({}) – bitte oben im Glutofen-Tab den PC wählen.", "Mehrere PCs verbunden", namen));
}

std::variant<Gesendet, std::string> auftrag_senden(const ereignisse::ServerZustand& server,
                                                   const std::string& konto_id, json auftrag,
                                                   const std::optional<std::string>& wunsch,
                                                   const std::function<bool()>& gestoppt) {
    using Aus = std::variant<Gesendet, std::string>;
    std::optional<std::string> haupt_pc;
    uint64_t wartezeit = WARTEZEIT_VORGABE;
    {
        auto db = server.db();
        if (!agent::heimnetz_an(db, konto_id))
            return Aus(std::in_place_index<1>, AUSGESCHALTET);
        haupt_pc = agent::haupt_pc_lesen(db, konto_id);
        wartezeit = wartezeit_lesen(db.verbindung());
    }
    auto wahl = pc_waehlen(server, konto_id, wunsch, haupt_pc);
    if (wahl.index() == 1)
        return Aus(std::in_place_index<1>, std::get<1>(std::move(wahl)));
    Gesendet aus{std::get<0>(std::move(wahl)), std::nullopt, false};

    const std::string id = lib::zufall_kennung(8);
    auftrag["id"] = id;
    auto kanal = std::make_shared<Antwortkanal>();
    auto& z = zustand();
    {
        std::lock_guard sperre(z.mutex);
        // Registered in the same hold as queued, so no result can come for an unknown job.
        z.offen[id] = Offen{konto_id, kanal};
        Pc& pc = z.pcs[konto_id][aus.pc];
        pc.auftraege.push_back(std::move(auftrag));
        std::lock_guard weck(pc.wecker->mutex);
        pc.wecker->gegeben = true;
        pc.wecker->signal.notify_all();
    }

    auto abgelaufen = std::make_shared<bool>(wartezeit == 0);
    if (wartezeit > 0) {
        // Seconds beyond what a timer can hold wait as long as a timer can.
        auto dauer = std::chrono::milliseconds(
            wartezeit > uint64_t(INT64_MAX / 1000) ? INT64_MAX : static_cast<int64_t>(wartezeit * 1000));
        frist_setzen(server, dauer, kanal, abgelaufen);
    }
    {
        std::unique_lock warte(kanal->mutex);
        while (!kanal->ergebnis && !*abgelaufen) {
            if (gestoppt) {
                warte.unlock();
                bool halt = gestoppt();
                warte.lock();
                if (halt) {
                    aus.gestoppt = true;
                    break;
                }
                kanal->signal.wait_for(warte, STOPP_TAKT);
            } else {
                kanal->signal.wait(warte);
            }
        }
    }
    {
        // A job the PC has not fetched yet is withdrawn, whatever ended the wait.
        std::lock_guard sperre(z.mutex);
        z.offen.erase(id);
        if (auto konto = z.pcs.find(konto_id); konto != z.pcs.end())
            if (auto pc = konto->second.find(aus.pc); pc != konto->second.end())
                std::erase_if(pc->second.auftraege, [&id](const json& a) {
                    auto it = a.find("id");
                    return it != a.end() && *it == id;
                });
    }
    // The result route removes the entry before it answers: when it came first, its result wins.
    std::lock_guard sperre(kanal->mutex);
    aus.ergebnis = std::move(kanal->ergebnis);
    if (aus.ergebnis)
        aus.gestoppt = false;
    return aus;
}

std::pair<std::string, bool> werkzeug(const ereignisse::ServerZustand& server, const std::string& konto_id,
                                      const json& args, const std::function<bool()>& gestoppt) {
    auto auftrag = heimnetz_werkzeug(args);
    if (auftrag.index() == 1)
        return {std::get<1>(std::move(auftrag)), true};
    json job = std::get<0>(std::move(auftrag));
    job["owner"] = true;
    auto gesendet = auftrag_senden(server, konto_id, std::move(job), std::nullopt, gestoppt);
    if (gesendet.index() == 1)
        return {std::get<1>(std::move(gesendet)), true};
    auto& g = std::get<0>(gesendet);
    if (g.gestoppt)
        return {std::string(bruecke::GESTOPPT), true};
    if (!g.ergebnis)
        return {
            fmt::format("PC {} hat nicht rechtzeitig geantwortet (Zeitlimit) – Heimnetz-Auftrag abgebrochen.",
                        g.pc),
            true};
    std::string text = lib::zeichen_anfang(g.ergebnis->text, 20000);
    if (g.ergebnis->ok)
        return {fmt::format("über PC {} im Heimnetz:\n{}", g.pc, text), false};
    return {fmt::format("über PC {} im Heimnetz – Fehler: {}", g.pc, text), true};
}

http::Router router() {
    http::Router r;
    r.route("POST", "/api/v1/heimnetz/koppeln",
            [](http::Anfrage& anfrage, ereignisse::ServerZustand& server) {
                auto wer = sitzung::sitzung_pruefen(anfrage, server);
                auto koerper = koerper_lesen(anfrage, {"name"});
                std::string name = lib::trimmen_unicode(lib::text_feld(koerper, "name"));
                ohne_programm_token(wer);
                if (!wer.konto.hauptnutzer)
                    throw lib::fehler_verboten();
                size_t zeichen = lib::zeichen_zaehlen(name);
                if (zeichen < 1 || zeichen > 60)
                    throw lib::Fehler(400, "heimnetz_name", "PC-Name fehlt oder ist zu lang.");
                const std::string token = "zxpr_" + lib::zufall_kennung(32);
                const std::string id = lib::zufall_kennung(10);
                bruecke::token_tauschen(server, wer.konto.id, id, "Heimnetz " + name, token, TOKEN_BEREICH);
                return http::Antwort::json({{"token", token}, {"id", id}});
            });

    r.route("POST", "/api/v1/heimnetz/ergebnis",
            [](http::Anfrage& anfrage, ereignisse::ServerZustand& server) {
                auto wer = sitzung::sitzung_pruefen(anfrage, server);
                auto koerper = koerper_lesen(anfrage, {"id", "ok", "text"});
                std::string id = lib::text_feld(koerper, "id");
                bool ok = lib::wahr_feld(koerper, "ok");
                std::string text = lib::text_feld(koerper, "text");
                if (!wer.konto.hauptnutzer)
                    throw lib::fehler_verboten();
                std::shared_ptr<Antwortkanal> kanal;
                {
                    auto& z = zustand();
                    std::lock_guard sperre(z.mutex);
                    auto it = z.offen.find(id);
                    // Only the PC of the account the job was queued for may answer it.
                    if (it == z.offen.end() || it->second.konto != wer.konto.id)
                        throw lib::fehler_nicht_gefunden();
                    kanal = std::move(it->second.kanal);
                    z.offen.erase(it);
                }
                {
                    std::lock_guard sperre(kanal->mutex);
                    kanal->ergebnis = PcErgebnis{ok, std::move(text)};
                    kanal->signal.notify_all();
                }
                return http::Antwort::json({{"ok", true}});
            });

    r.route("GET", "/api/v1/heimnetz/abholen",
            [](http::Anfrage& anfrage, ereignisse::ServerZustand& server) {
                auto wer = sitzung::sitzung_pruefen(anfrage, server);
                std::optional<std::string> name;
                std::optional<uint64_t> warten;
                for (auto& [schluessel, wert] : http::abfrage_paare(anfrage.abfrage)) {
                    if (schluessel == "name") {
                        if (name)
                            throw lib::TextFehler(
                                400, "Der Parameter „name“ steht mehr als einmal in der Anfrage.");
                        name = std::move(wert);
                    } else if (schluessel == "warten") {
                        auto zahl = lib::dezimal_lesen(wert);
                        if (warten || !zahl)
                            throw lib::TextFehler(
                                400, "Der Parameter „warten“ ist keine ganze Zahl von Sekunden.");
                        warten = zahl;
                    }
                }
                if (!wer.konto.hauptnutzer)
                    throw lib::fehler_verboten();
                std::string pc = lib::zeichen_anfang(name.value_or("PC"), 60);
                return http::Antwort::json(abholen(server, wer.konto.id, pc,
                                                   std::min(warten.value_or(ABHOLEN_MAX_S), ABHOLEN_MAX_S)));
            },
            {.blockierend = true});

    r.route("POST", "/api/v1/engine/pc/laden",
            [](http::Anfrage& anfrage, ereignisse::ServerZustand& server) {
                auto wer = sitzung::sitzung_pruefen(anfrage, server);
                auto geraet = geraet_abfrage(anfrage);
                auto koerper = http::json_koerper(anfrage);
                if (!wer.konto.hauptnutzer)
                    throw lib::fehler_verboten();
                return engine_weiterleiten(server, wer.konto.id, engine_auftrag_bauen(koerper), geraet);
            },
            {.blockierend = true});

    r.route(
        "PUT", "/api/v1/heimnetz/schalter", [](http::Anfrage& anfrage, ereignisse::ServerZustand& server) {
            auto wer = sitzung::sitzung_pruefen(anfrage, server);
            bool an = lib::wahr_feld(koerper_lesen(anfrage, {"an"}), "an");
            ohne_programm_token(wer);
            if (!wer.konto.hauptnutzer)
                throw lib::fehler_verboten();
            try {
                auto db = server.db();
                auto& s = db.sql(
                    "INSERT INTO heimnetz_schalter(konto_id, an) VALUES (?1, ?2) ON CONFLICT(konto_id) DO "
                    "UPDATE SET an=excluded.an");
                s.bind(1, wer.konto.id);
                s.bind(2, an ? 1 : 0);
                s.exec();
                s.reset();
            } catch (const SQLite::Exception& e) {
                throw lib::datenbank_fehler(e.what(), e.getErrorCode());
            }
            // Queued jobs go with the account's PCs; senders still waiting end by their time limit.
            if (!an)
                konto_vergessen(wer.konto.id);
            return http::Antwort::json({{"ok", true}, {"an", an}});
        });

    // The engine on a PC of the home network: its state, models and start, relayed as jobs.
    for (const auto& [methode, pfad, aktion] : std::vector<std::tuple<const char*, const char*, const char*>>{
             {"GET", "/api/v1/engine/pc/stand", "engine_stand"},
             {"GET", "/api/v1/engine/pc/modelle", "engine_modelle"},
             {"POST", "/api/v1/engine/pc/starten", "engine_starten"}})
        r.route(methode, pfad,
                [aktion = std::string(aktion)](http::Anfrage& anfrage, ereignisse::ServerZustand& server) {
                    auto wer = sitzung::sitzung_pruefen(anfrage, server);
                    auto geraet = geraet_abfrage(anfrage);
                    if (!wer.konto.hauptnutzer)
                        throw lib::fehler_verboten();
                    return engine_weiterleiten(server, wer.konto.id, {{"aktion", aktion}}, geraet);
                },
                {.blockierend = true});

    r.route("GET", "/api/v1/engine/pc/geraete",
            [](http::Anfrage& anfrage, ereignisse::ServerZustand& server) {
                auto wer = owner_pruefen(anfrage, server);
                std::optional<std::string> haupt_pc;
                {
                    auto db = server.db();
                    haupt_pc = agent::haupt_pc_lesen(db, wer.konto.id);
                }
                auto wahl = pc_waehlen(server, wer.konto.id, std::nullopt, haupt_pc);
                std::optional<std::string> ziel;
                if (wahl.index() == 0)
                    ziel = std::get<0>(wahl);
                const auto geraete = bruecke::geraete_liste(wer.konto.id);
                json liste = json::array();
                for (const auto& [name, alter] : pcs_verbunden(server, wer.konto.id)) {
                    // The PC's desktop app on the bridge: the first of that name (ASCII case ignored).
                    auto g = std::find_if(geraete.begin(), geraete.end(),
                                          [&name](const auto& d) { return gleich_ascii(d.name, name); });
                    liste.push_back({{"name", name},
                                     {"zuletzt_s", alter},
                                     {"haupt", g != geraete.end() && g->haupt},
                                     {"engine", g != geraete.end() && faehigkeit_engine(*g)},
                                     {"ziel", ziel == name}});
                }
                return http::Antwort::json(
                    {{"geraete", std::move(liste)}, {"ziel", ziel ? json(*ziel) : json(nullptr)}});
            });

    r.route("GET", "/api/v1/heimnetz/status", [](http::Anfrage& anfrage, ereignisse::ServerZustand& server) {
        auto wer = owner_pruefen(anfrage, server);
        std::optional<std::string> haupt_pc;
        bool an = true;
        {
            auto db = server.db();
            haupt_pc = agent::haupt_pc_lesen(db, wer.konto.id);
            an = agent::heimnetz_an(db, wer.konto.id);
        }
        auto wahl = pc_waehlen(server, wer.konto.id, std::nullopt, haupt_pc);
        bool verbunden = !pcs_verbunden(server, wer.konto.id).empty();
        return http::Antwort::json({{"an", an},
                                    {"verbunden", verbunden},
                                    {"pc", wahl.index() == 0 ? json(std::get<0>(wahl)) : json(nullptr)}});
    });
    return r;
}

} // namespace heimnetz
