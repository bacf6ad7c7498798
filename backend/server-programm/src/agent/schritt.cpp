// The tool step: every tool call of a run passes its gates in a fixed order (stop, question,
// admission, device switch, rules and locked paths, hooks, approval), is recorded as a row and live
// events, runs (the loop's own tools, the chat's extension tools or the tool executor) and comes back
// shortened for the model. Results are masked before they are stored.
#include <chrono>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "agent/agent.hpp"
#include "agent/ergebnis_schritt.hpp"
#include "agent/schritt_team.hpp"
#include "bildschirm/bildschirm.hpp"
#include "explorer/explorer.hpp"
#include "kontrolle/kontrolle.hpp"
#include "laufzeit/laufzeit.hpp"
#include "lib/lib.hpp"
#include "werkzeuge/werkzeuge.hpp"

namespace agent {

werkzeuge::Werkzeugumgebung werkzeug_umgebung(const LaufKontext& k) {
    auto db = k.zustand.db();
    const auto& konfig = k.zustand.konfig();
    auto u = werkzeuge::umgebung_bauen(db.verbindung(), konfig.art == "lokal", k.konto_id, k.ordner,
                                       k.zustand.schluessel.get(), konfig.cloud.value_or(""));
    if (!k.konto_id.empty())
        u.shell_verbote = kontrolle::shell_verbote(db, k.konto_id, k.projekt_id, k.chat_id);
    u.freigegebene_ordner = k.freigegebene_ordner;
    u.stopp = k.stopp;
    u.chat = k.chat_id.value_or("");
    if (k.werkzeug_ort)
        u.ort = k.werkzeug_ort;
    if (k.geraete) {
        u.browser_befehl = k.geraete->browser_befehl;
        u.login_abfrage = k.geraete->login_abfrage;
    }
    return u;
}

namespace {

using json = nlohmann::json;
using Uhr = std::chrono::steady_clock;

constexpr auto ANTWORT_FRIST = std::chrono::seconds(1800);
constexpr const char* GESTOPPT = "Gestoppt – kein weiterer Werkzeugaufruf.";
constexpr const char* LAUF_ENDE = "Lauf beendet, bevor der Nutzer geantwortet hat.";

bool gestoppt(const LaufKontext& k) {
    return (k.gestoppt && k.gestoppt->load()) || k.stopp.stop_requested();
}

// One call as the step works on it: its own id, the arguments (a hook may replace them), where in
// the answer text it happened and when it began.
struct Aufruf {
    explicit Aufruf(const LaufKontext& kontext) : k(kontext) {}
    const LaufKontext& k;
    std::string id = "w" + lib::zufall_kennung(8);
    std::string name;
    json args;
    std::optional<int64_t> text_pos;
    Uhr::time_point beginn = Uhr::now();

    int64_t dauer() const {
        return std::max<int64_t>(
            0, std::chrono::duration_cast<std::chrono::milliseconds>(Uhr::now() - beginn).count());
    }

    // The row first, then the live event, with the same state and result.
    void melden(std::string_view zustand, const std::optional<std::string>& ergebnis) {
        const bool ende = zustand == "fertig" || zustand == "fehler" || zustand == "abgelehnt";
        const std::optional<int64_t> ms = ende ? std::optional<int64_t>(dauer()) : std::nullopt;
        if (!k.nachricht_id.empty()) {
            try {
                const std::string maskiert = geheim::geheimnisse_schwaerzen(args.dump());
                json gespeichert = json::parse(maskiert, nullptr, false);
                if (gespeichert.is_discarded())
                    gespeichert = maskiert;
                auto db = k.zustand.db();
                werkzeug_aufruf_schreiben(
                    db, id, k.nachricht_id, name, gespeichert,
                    geheim::geheimnisse_schwaerzen(werkzeuge::aufruf_kurzfassen(name, args)),
                    std::string(zustand), ergebnis, ms, text_pos, k.stelle ? k.stelle->runde.load() : 0,
                    k.stelle ? k.stelle->schritt.load() : 0);
            } catch (const std::exception&) {
            }
        }
        if (k.senden)
            k.senden(werkzeug_ereignis(id, name, zustand, ergebnis, args, ms, text_pos));
    }

    WerkzeugErgebnis ablehnen(std::string text) {
        melden("abgelehnt", text);
        return {std::move(text), true};
    }
};

} // namespace

std::string modus_lesen(const LaufKontext& k) {
    if (k.werkzeug_modus)
        return *k.werkzeug_modus;
    if (!k.chat_id)
        return "automatisch";
    try {
        auto db = k.zustand.db();
        auto& s = db.sql("SELECT modus FROM chats WHERE id=?1");
        s.bind(1, *k.chat_id);
        if (s.executeStep())
            return s.getColumn(0).getString();
    } catch (const std::exception&) {
    }
    return "automatisch";
}

namespace {

std::string ort_lesen(const LaufKontext& k) {
    if (k.ort)
        return *k.ort;
    if (!k.nachricht_id.empty()) {
        try {
            auto db = k.zustand.db();
            auto& s = db.sql("SELECT ort FROM nachrichten WHERE id=?1");
            s.bind(1, k.nachricht_id);
            if (s.executeStep() && !s.getColumn(0).isNull())
                return s.getColumn(0).getString();
        } catch (const std::exception&) {
        }
    }
    return k.zustand.konfig().art == "lokal" ? "geraet" : "server";
}

bool macherlauf(const LaufKontext& k) {
    if (!k.chat_id)
        return false;
    try {
        auto db = k.zustand.db();
        return absender_bezeichnen(db, *k.chat_id).has_value();
    } catch (const std::exception&) {
        return false;
    }
}

// The path relative to the run's work folder with "/" separators; none outside it.
std::optional<std::string> relativ(const std::filesystem::path& ordner, const std::filesystem::path& pfad) {
    auto rel = pfad.lexically_normal().lexically_relative(ordner.lexically_normal());
    if (rel.empty())
        return std::nullopt;
    if (rel == ".")
        return std::string();
    if (*rel.begin() == "..")
        return std::nullopt;
    return rel.generic_string();
}

// The executor carries these out on the server's own disk even when the run's place is a node.
bool auf_dem_server(std::string_view name) {
    return name == "aenderungen_anwenden" || name == "datei_diff";
}

// One path argument as the step guards it.
struct Dateipfad {
    std::optional<std::string> rel; // relative to the work folder, "/" separators; none outside it
    std::string voll;               // the full path on the server, or the file's path on the node
    std::filesystem::path lokal;    // the file on the server; empty for a file on the node
};

// Where the files of a call lie: in the node's workspace when the run's place is a node and the tool
// works there, else in the server's work folder. Rules, locks, snapshots and the activity event all
// resolve through here, so they guard the file the tool will touch.
struct Dateiort {
    const werkzeuge::Werkzeugumgebung& u;
    const std::filesystem::path& ordner;
    const werkzeuge::Werkzeugort* knoten;

    Dateiort(const werkzeuge::Werkzeugumgebung& umgebung, const std::filesystem::path& arbeitsordner,
             std::string_view name)
        : u(umgebung), ordner(arbeitsordner),
          knoten(umgebung.ort && !auf_dem_server(name) ? umgebung.ort.get() : nullptr) {}

    // As the node's file tools resolve it (the executor mounts no folders into the place).
    std::optional<Dateipfad> auf_dem_knoten(std::string_view roh) const {
        auto r = werkzeuge::node::ort_pfad_aufloesen(*knoten, {}, roh);
        auto* p = std::get_if<werkzeuge::node::OrtPfad>(&r);
        if (!p)
            return std::nullopt;
        std::string voll = p->pfad;
        if (auto w = knoten->wurzel_pfad()) {
            std::string wurzel = *w;
            while (wurzel.size() > 1 && wurzel.back() == '/')
                wurzel.pop_back();
            voll = p->pfad.empty() ? wurzel : wurzel + "/" + p->pfad;
        }
        return Dateipfad{p->pfad, std::move(voll), {}};
    }

    // The way the writing tools resolve a path.
    std::optional<Dateipfad> zum_schreiben(const std::string& roh) const {
        if (knoten)
            return auf_dem_knoten(roh);
        auto ergebnis = werkzeuge::pfad_zum_schreiben(u, roh);
        auto* ziel = std::get_if<std::filesystem::path>(&ergebnis);
        if (!ziel)
            return std::nullopt;
        auto p = ziel->lexically_normal();
        return Dateipfad{relativ(ordner, p), p.string(), p};
    }

    // Only below the work folder: the call's path of the activity event.
    std::optional<Dateipfad> unter_wurzel(const std::string& roh) const {
        if (knoten)
            return auf_dem_knoten(roh);
        auto ergebnis = werkzeuge::pfad_unter_wurzel(ordner, roh);
        auto* ziel = std::get_if<std::filesystem::path>(&ergebnis);
        if (!ziel)
            return std::nullopt;
        return Dateipfad{relativ(ordner, *ziel), ziel->string(), *ziel};
    }

    // The node file's present bytes; none when the node cannot give them.
    std::optional<std::string> knoten_lesen(const Dateipfad& d) const {
        auto r = knoten->bytes_lesen(d.rel.value_or(""));
        if (auto* bytes = std::get_if<0>(&r))
            return std::move(*bytes);
        return std::nullopt;
    }
};

// The paths a call names as it gives them: "pfad", "datei", "ziel", the paths of "aenderungen" and
// the entries of "dateien".
std::vector<std::string> rohe_pfade(const json& args) {
    std::vector<std::string> roh;
    for (const char* s : {"pfad", "datei", "ziel"})
        if (auto t = text_feld_holen(args, s))
            roh.push_back(*t);
    if (args.is_object()) {
        if (auto a = args.find("aenderungen"); a != args.end() && a->is_array())
            for (const auto& e : *a)
                if (auto t = text_feld_holen(e, "pfad"))
                    roh.push_back(*t);
        if (auto d = args.find("dateien"); d != args.end() && d->is_array())
            for (const auto& e : *d) {
                if (e.is_string() && !lib::trimmen_unicode(e.get<std::string>()).empty())
                    roh.push_back(e.get<std::string>());
                else if (auto t = text_feld_holen(e, "pfad"))
                    roh.push_back(*t);
            }
    }
    return roh;
}

// The paths of the call resolved the way the writing tools resolve them; paths that the guard
// refuses are left out.
std::vector<Dateipfad> pfade_des_aufrufs(const Dateiort& ort, const json& args) {
    std::vector<Dateipfad> aus;
    for (const auto& p : rohe_pfade(args))
        if (auto d = ort.zum_schreiben(p))
            aus.push_back(std::move(*d));
    return aus;
}

// The state of a node file before the answer's first write to it. Its bytes come over the network,
// so they are read outside the database lock and only when the answer keeps no state of it yet. The
// "node:" mark keeps the row apart from every file of the server's disk.
kontrolle::StandMerken knoten_stand_merken(const LaufKontext& k, const Dateiort& ort, const Dateipfad& d) {
    const std::string voll = "node:" + d.voll;
    {
        auto db = k.zustand.db();
        if (kontrolle::datei_stand_gemerkt(db, k.nachricht_id, voll))
            return kontrolle::StandMerken::gemerkt;
    }
    const auto inhalt = ort.knoten_lesen(d);
    auto db = k.zustand.db();
    return kontrolle::datei_stand_merken(db, *k.chat_id, k.nachricht_id, d.rel.value_or(""), voll, inhalt);
}

// Whether the account locked the path (or a folder above it) against agents in the explorer; a
// right that cannot be read counts as locked.
bool gesperrt(db::Datenbank::Sperre& db, const std::string& konto_id, const std::string& rel) {
    std::string pfad = rel;
    std::replace(pfad.begin(), pfad.end(), '\\', '/');
    return explorer::datei_recht_lesen(db, konto_id, pfad) == "gesperrt";
}

// Waits for the user's answer to a question or an approval: the row goes "wartet", the answer run's
// registry entry gets the waiter, the chat page and the account hear "freigabe". Nothing when the
// wait ends without an answer; `beendet` is set when the run stopped meanwhile.
std::optional<ereignisse::FreigabeEntscheidung> auf_nutzer_warten(Aufruf& a, bool rueckfrage, bool hooks,
                                                                  bool& beendet) {
    const LaufKontext& k = a.k;
    auto warter = std::make_shared<ereignisse::FreigabeWarter>();
    warter->chat_id = k.chat_id.value_or("");
    warter->konto_id = k.konto_id;
    auto antwort = warter->zusage.get_future();
    std::shared_ptr<ereignisse::Freigabetabelle> tabelle;
    if (k.chat_id && k.zustand.laeufe) {
        auto laeufe = k.zustand.laeufe->sperren();
        if (auto it = laeufe->find(*k.chat_id); it != laeufe->end())
            tabelle = it->second.freigaben;
    }
    if (tabelle) {
        std::lock_guard sperre(tabelle->mutex);
        tabelle->wert[a.id] = warter;
    }
    a.melden("wartet", std::nullopt);
    json ereignis{{"art", "freigabe"},
                  {"id", a.id},
                  {"name", a.name},
                  {"kurz", werkzeuge::aufruf_kurzfassen(a.name, a.args)},
                  {"chat", k.chat_id ? json(*k.chat_id) : json(nullptr)}};
    if (k.senden)
        k.senden(ereignis);
    if (!k.konto_id.empty()) {
        json konto = ereignis;
        if (rueckfrage)
            konto["rueckfrage"] = true;
        ereignisse::senden(k.zustand, k.konto_id, std::move(konto));
        if (hooks) {
            // Told, not awaited: the user's answer does not wait for these hooks.
            std::thread([zustand = k.zustand, konto_id = k.konto_id,
                         eingabe = hook_eingabe("freigabe_noetig", a.name, k.chat_id, k.ordner, a.args),
                         ordner = k.ordner.string(), name = a.name, args = a.args] {
                kontrolle::hooks_ausloesen(zustand, konto_id, "freigabe_noetig", eingabe, ordner, name, args);
            }).detach();
        }
    }
    RueckfrageWache wache(a.id, k.zustand);
    std::optional<ereignisse::FreigabeEntscheidung> entscheidung;
    const auto frist = Uhr::now() + ANTWORT_FRIST;
    while (Uhr::now() < frist) {
        if (antwort.wait_for(std::chrono::milliseconds(100)) == std::future_status::ready) {
            entscheidung = antwort.get();
            break;
        }
        if (gestoppt(k)) {
            beendet = true;
            break;
        }
    }
    if (tabelle) {
        std::lock_guard sperre(tabelle->mutex);
        tabelle->wert.erase(a.id);
    }
    if (beendet)
        offene_rueckfragen_beenden(wache);
    else
        wache.aktiv = false;
    return entscheidung;
}

// The question to the user; always a result without failure unless the run ended meanwhile.
WerkzeugErgebnis rueckfrage(Aufruf& a) {
    bool beendet = false;
    auto e = auf_nutzer_warten(a, true, false, beendet);
    if (beendet) {
        if (a.k.senden)
            a.k.senden(werkzeug_ereignis(a.id, a.name, "fehler", LAUF_ENDE, a.args, a.dauer(), a.text_pos));
        return {LAUF_ENDE, true};
    }
    std::string text =
        "Der Nutzer hat die Frage übersprungen. Nimm deinen Vorschlag (erste Möglichkeit) und mach weiter.";
    if (e && e->erlauben && e->grund) {
        const std::string grund = lib::trimmen_unicode(*e->grund);
        if (!grund.empty())
            text = "Antwort des Nutzers: " + text_kuerzen(grund, 2000);
    }
    a.melden("fertig", text);
    return {std::move(text), false};
}

// The approval of one call; a refusal text, or none when the call may go on.
std::optional<WerkzeugErgebnis> freigabe(Aufruf& a) {
    bool beendet = false;
    auto e = auf_nutzer_warten(a, false, true, beendet);
    if (beendet) {
        if (a.k.senden)
            a.k.senden(werkzeug_ereignis(a.id, a.name, "fehler", LAUF_ENDE, a.args, a.dauer(), a.text_pos));
        return WerkzeugErgebnis{LAUF_ENDE, true};
    }
    if (!e || !e->erlauben) {
        std::string text = "Der Nutzer hat dieses Werkzeug abgelehnt. Frag nach oder mach ohne weiter.";
        if (e && e->grund) {
            const std::string grund = lib::trimmen_unicode(*e->grund);
            if (!grund.empty())
                text += " Grund des Nutzers: " + text_kuerzen(grund, 1000);
        }
        return a.ablehnen(std::move(text));
    }
    if (e->immer && !a.k.konto_id.empty() && a.k.chat_id) {
        try {
            auto db = a.k.zustand.db();
            kontrolle::regel_anlegen(db, a.k.konto_id, "chat", a.k.chat_id, "erlauben",
                                     regel_muster(a.name, a.args));
        } catch (const std::exception&) {
        }
    }
    return std::nullopt;
}

// Tools outside the agent's own go to the chat's extension tools, then to the tool executor.
WerkzeugErgebnis ausfuehren(const LaufKontext& k, const werkzeuge::Werkzeugumgebung& umgebung,
                            const modelle::WerkzeugAnfrage& aufruf) {
    if (aufruf.name == "heimnetz") {
        if (k.konto_id.empty())
            return {"Heimnetz geht nur im angemeldeten Chat.", true};
        bool owner = false;
        {
            auto db = k.zustand.db();
            owner = laufzeit::ist_owner(db.verbindung(), k.konto_id);
        }
        if (!owner)
            return {"Das Heimnetz-Werkzeug ist nur für den Hauptnutzer (Owner) erlaubt.", true};
        if (k.geraete && k.geraete->heimnetz)
            return k.geraete->heimnetz(
                aufruf.args, [&k] { return (k.gestoppt && k.gestoppt->load()) || k.stopp.stop_requested(); });
        // A run without the bridge has no way to the home network; the switch still speaks first.
        bool an = false;
        {
            auto db = k.zustand.db();
            an = heimnetz_an(db, k.konto_id);
        }
        if (!an)
            return {"Heimnetz für Chats ist in der Desktop-App ausgeschaltet.", true};
    }
    if (auto team = team_werkzeug_ausfuehren(k, aufruf))
        return std::move(*team);
    if (auto arbeit = arbeit_werkzeug_ausfuehren(k, aufruf))
        return std::move(*arbeit);
    if (auto eigen = agent_werkzeug_ausfuehren(k, aufruf))
        return std::move(*eigen);
    // Ahead of the extension tools: one of those named like a PC file tool still reads the PC.
    if (auto pc = pc_schritt(k, aufruf, [&k] { return modus_lesen(k); }))
        return std::move(*pc);
    if (auto ergebnis = veroeffentlichen_schritt(k, umgebung, aufruf))
        return std::move(*ergebnis);
    if (k.erweiterung)
        if (auto erweitert = k.erweiterung(aufruf))
            return std::move(*erweitert);
    if (auto kontext = kontext_schritt(k, aufruf))
        return std::move(*kontext);
    if (auto hintergrund = hintergrund_shell_schritt(k, umgebung, aufruf))
        return std::move(*hintergrund);
    // Watching takes minutes to hours: it starts in the background and answers with its job id.
    if (aufruf.name == "video_ansehen") {
        werkzeuge::video_ansehen::ZugangQuelle zugang = k.engine_zugang;
        if (!zugang)
            zugang = [] {
                return std::variant<modelle::ModellZugang, std::string>("Kein Zugang zur eigenen Engine.");
            };
        auto aus =
            werkzeuge::video_ansehen::starten(umgebung, !k.konto_id.empty(), aufruf.args, std::move(zugang));
        return {std::move(aus.text), aus.fehler};
    }
    auto aus = werkzeuge::werkzeug_ausfuehren(aufruf.name, umgebung, aufruf.args);
    return {std::move(aus.text), aus.fehler};
}

std::vector<std::string> texte(const std::vector<Dateipfad>& pfade) {
    std::vector<std::string> aus;
    for (const auto& p : pfade)
        if (p.rel)
            aus.push_back(*p.rel);
    return aus;
}

} // namespace

void werkzeug_aufruf_schreiben(db::Datenbank::Sperre& db, const std::string& id,
                               const std::string& nachricht_id, const std::string& name,
                               const nlohmann::json& args, const std::string& kurz,
                               const std::string& zustand, const std::optional<std::string>& ergebnis,
                               std::optional<int64_t> dauer_ms, std::optional<int64_t> text_pos,
                               int64_t runde, int64_t schritt) {
    try {
        // A row of the same id under another answer is never touched.
        auto& s = db.sql(
            "INSERT INTO werkzeug_aufrufe(id, nachricht_id, name, args, kurz, zustand, ergebnis, ts, "
            "dauer_ms, text_pos, runde, schritt) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12)\n"
            "         ON CONFLICT(id) DO UPDATE SET zustand=excluded.zustand, ergebnis=excluded.ergebnis, "
            "args=excluded.args, kurz=excluded.kurz, dauer_ms=excluded.dauer_ms "
            "WHERE werkzeug_aufrufe.nachricht_id=excluded.nachricht_id");
        s.bind(1, id);
        s.bind(2, nachricht_id);
        s.bind(3, name);
        s.bind(4, args.dump());
        s.bind(5, kurz);
        s.bind(6, zustand);
        db::binden(s, 7, ergebnis);
        s.bind(8, lib::jetzt_text());
        db::binden(s, 9, dauer_ms);
        db::binden(s, 10, text_pos);
        s.bind(11, runde);
        s.bind(12, schritt);
        s.exec();
    } catch (const std::exception&) {
    }
}

RueckfrageWache::~RueckfrageWache() {
    offene_rueckfragen_beenden(*this);
}

void offene_rueckfragen_beenden(RueckfrageWache& wache) {
    if (!wache.aktiv || !wache.zustand.datenbank)
        return;
    wache.aktiv = false;
    try {
        auto db = wache.zustand.db();
        auto& s =
            db.sql("UPDATE werkzeug_aufrufe SET zustand='fehler', ergebnis=COALESCE(ergebnis, 'Lauf beendet, "
                   "bevor der Nutzer geantwortet hat.') WHERE id=?1 AND zustand='wartet'");
        s.bind(1, wache.aufruf_id);
        s.exec();
    } catch (const std::exception&) {
    }
}

WerkzeugErgebnis werkzeug_schritt(const LaufKontext& k, const modelle::WerkzeugAnfrage& anfrage) {
    if (anfrage.name == "zugriff_freigeben" || anfrage.name == "zugriff_entziehen")
        return {"Zugriff zwischen Projekten gibt es im OS nicht mehr: das regelt nur die Aufsicht (VS Code).",
                true};
    if (auto suche = werkzeug_suche_schritt(k, anfrage))
        return std::move(*suche);

    Aufruf a(k);
    a.name = anfrage.name;
    a.args = anfrage.args;
    if (k.stand) {
        std::lock_guard sperre(k.stand->mutex);
        a.text_pos = static_cast<int64_t>(lib::zeichen_zaehlen(k.stand->text));
    }
    a.beginn = Uhr::now();
    bool erweiterung = false, lesend = werkzeuge::ist_lesend(a.name);
    for (const auto& [name, liest] : k.erweiterungs_werkzeuge)
        if (name == a.name) {
            erweiterung = true;
            lesend = liest;
            break;
        }

    if (gestoppt(k))
        return a.ablehnen(GESTOPPT);
    if (k.schritt_stand) {
        std::lock_guard sperre(k.schritt_stand->mutex);
        k.schritt_stand->benutzte_werkzeuge.push_back(a.name);
    }
    const bool mit_konto = !k.konto_id.empty();
    if (a.name == "rueckfrage" && mit_konto)
        return rueckfrage(a);

    const std::string modus = modus_lesen(k);
    const std::string ort = ort_lesen(k);
    {
        Zulassung z{modus, ort, lesend, erweiterung, k.agent_id.has_value(), false, false};
        if (a.name == "heimnetz") {
            const std::string aktion = text_feld_oder_leer(a.args, "aktion");
            z.heimnetz_lesend = aktion == "messen" || aktion == "scan";
        }
        // Whether the chat belongs to a maker run is read only where it can change the outcome.
        if (a.name.rfind("team_", 0) == 0 || a.name == "haenge_fest" || a.name == "nachricht_an" ||
            a.name == "neuer_schritt" || a.name == "schritt_teilen")
            z.macherlauf = macherlauf(k);
        if (auto nein = zulassung_pruefen(a.name, z))
            return a.ablehnen(std::move(*nein));
    }
    if (mit_konto)
        if (auto art = geraeteart(a.name)) {
            bool an = true;
            {
                auto db = k.zustand.db();
                an = werkzeug_erlaubt(db, k.konto_id, *art);
            }
            if (!an)
                return a.ablehnen(
                    "Dieses Werkzeug ist im Werkzeug-Tab ausgeschaltet. Bitte den Nutzer, es dort "
                    "einzuschalten.");
            if (*art == "browser")
                if (auto nein = browser_tor(k))
                    return a.ablehnen(std::move(*nein));
        }

    auto umgebung = werkzeug_umgebung(k);
    // A run in the VM works there and nowhere else: its workspace tools go to the VM's place.
    if (ort == "vm" && !k.konto_id.empty())
        if (auto vm = vm_ort(k.zustand, k.konto_id, k.chat_id.value_or("")))
            umgebung.ort = std::move(vm);
    if (a.name == "bild_erzeugen" && k.bildmodell)
        umgebung.bildmodell = k.bildmodell();
    if (a.name == "ablauf")
        // Each step of the list is a call of its own: stop, admission, rules, locks, hooks, snapshot.
        umgebung.ablauf_schritt = [&k, id = anfrage.id](const std::string& name, const json& args) {
            modelle::WerkzeugAnfrage schritt{id, werkzeug_name_aufloesen(name), args};
            auto aufl = werkzeuge::sammel_aktion_aufloesen(schritt.name, schritt.args);
            if (auto* ab = std::get_if<werkzeuge::AufloesungAbgelehnt>(&aufl))
                return werkzeuge::Ausfuehrung{ab->text, true};
            if (auto* z = std::get_if<werkzeuge::AufloesungZiel>(&aufl)) {
                schritt.name = std::move(z->name);
                schritt.args = std::move(z->argumente);
            }
            auto e = ablauf_schritt_fuehren(k, schritt);
            return werkzeuge::Ausfuehrung{std::move(e.text), e.fehler};
        };
    const Dateiort dateiort(umgebung, k.ordner, a.name);
    bool fragen = false;
    bool erlaubt = false;
    // Rules and locks: checked on the model's arguments and again on those a hook put in their place.
    auto regeln_und_sperren = [&](bool aktivitaet) -> std::optional<WerkzeugErgebnis> {
        // The system ends a name at a NUL: a rule would judge the whole text and the tool touch its start.
        for (const auto& p : rohe_pfade(a.args))
            if (p.find('\0') != std::string::npos)
                return a.ablehnen("Pfad enthält ein Nullzeichen.");
        if (!mit_konto)
            return std::nullopt;
        const auto pfade = pfade_des_aufrufs(dateiort, a.args);
        std::optional<kontrolle::Regel> regel;
        {
            auto db = k.zustand.db();
            regel = kontrolle::regeln_pruefen(db, k.konto_id, k.projekt_id, k.chat_id, a.name, a.args,
                                              texte(pfade));
        }
        if (regel && regel->art == "verbieten")
            return a.ablehnen("Durch Regel verboten: " + regel->muster);
        fragen = regel && regel->art == "fragen";
        erlaubt = regel && regel->art == "erlauben";
        if (!lesend)
            for (const auto& p : pfade)
                if (p.rel) {
                    bool zu = false;
                    {
                        auto db = k.zustand.db();
                        zu = gesperrt(db, k.konto_id, *p.rel);
                    }
                    if (zu)
                        return a.ablehnen(fmt::format(
                            "Gesperrt: {} darf von Agenten nicht geändert werden (Rechte im Explorer).",
                            p.voll));
                }
        if (aktivitaet) {
            std::optional<Dateipfad> datei;
            if (auto p = pfad_argument(a.args))
                datei = dateiort.unter_wurzel(*p);
            std::optional<DateiAktivitaet> akt;
            if (dateiort.knoten)
                akt = datei_aktivitaet(a.name, a.args, [&]() -> std::optional<std::string> {
                    return datei ? dateiort.knoten_lesen(*datei) : std::nullopt;
                });
            else
                akt = datei_aktivitaet(a.name, a.args,
                                       datei ? std::optional(datei->lokal)
                                             : std::optional<std::filesystem::path>());
            if (akt) {
                auto muster = text_feld_holen(a.args, "muster");
                const std::optional<std::string> rel = datei ? datei->rel : std::nullopt;
                ereignisse::senden(k.zustand, k.konto_id,
                                   {{"art", "datei_aktiv"},
                                    {"pfad", rel ? json(*rel) : json(nullptr)},
                                    {"taetigkeit", akt->taetigkeit},
                                    {"werkzeug", a.name},
                                    {"chat", k.chat_id ? json(*k.chat_id) : json(nullptr)},
                                    {"projekt", k.projekt_id ? json(*k.projekt_id) : json(nullptr)},
                                    {"von", akt->von ? json(*akt->von) : json(nullptr)},
                                    {"bis", akt->bis ? json(*akt->bis) : json(nullptr)},
                                    {"muster", muster ? json(*muster) : json(nullptr)}});
            }
        }
        return std::nullopt;
    };
    if (auto nein = regeln_und_sperren(true))
        return std::move(*nein);

    if (mit_konto) {
        const json eingabe = hook_eingabe("vor_werkzeug", a.name, k.chat_id, k.ordner, a.args);
        bool ersetzt = false;
        for (const auto& h : kontrolle::hooks_ausloesen(k.zustand, k.konto_id, "vor_werkzeug", eingabe,
                                                        k.ordner.string(), a.name, a.args)) {
            if (auto grund = kontrolle::stopp_grund(h))
                return a.ablehnen("von Hook blockiert: " + *grund);
            json aus = json::parse(lib::trimmen_unicode(h.ausgabe), nullptr, false);
            if (aus.is_object())
                if (auto e = aus.find("eingabe"); e != aus.end() && e->is_object()) {
                    a.args = *e;
                    ersetzt = true;
                }
        }
        if (ersetzt)
            if (auto nein = regeln_und_sperren(false))
                return std::move(*nein);
    }

    // Moving the user's files by a clean-up plan is asked in every permission mode, unless a rule
    // allows it.
    const bool raeumt_auf =
        a.name == "buero_aufraeumen_ausfuehren" ||
        (a.name == "praesentation_pdf" && text_feld_oder_leer(a.args, "aktion") == "aufraeumen");
    if (a.name == "artefakt_live_stellen" || (raeumt_auf && !erlaubt) || fragen)
        if (auto nein = freigabe(a))
            return std::move(*nein);

    // What a writing call changes is kept once per answer, so the answer can be rewound; the result
    // tells of each change that cannot be.
    std::string ohne_rueckweg;
    if (k.chat_id && !k.nachricht_id.empty() && !lesend) {
        const auto pfade = pfade_des_aufrufs(dateiort, a.args);
        // Other calls name files they only read (a page to publish, say): no change of theirs is lost.
        const bool aendert = a.name == "schreiben" || a.name == "aendern" ||
                             a.name == "aenderungen_anwenden" || a.name == "bild_erzeugen";
        auto merken = [&](const Dateipfad& p, kontrolle::StandMerken stand) {
            if (auto hinweis = kontrolle::stand_hinweis(stand, p.rel.value_or(p.voll)); hinweis && aendert)
                ohne_rueckweg += "\n\n" + *hinweis;
        };
        if (dateiort.knoten) {
            for (const auto& p : pfade)
                merken(p, knoten_stand_merken(k, dateiort, p));
        } else {
            for (const auto& p : pfade)
                merken(p, kontrolle::datei_stand_merken(*k.zustand.datenbank, *k.chat_id, k.nachricht_id,
                                                        k.ordner, p.lokal));
        }
    }

    a.melden("laeuft", std::nullopt);
    // The user sees that an agent is at the screen, and a stop there holds off the next call.
    if (ort == "geraet" && ist_bildschirm_werkzeug(a.name))
        if (auto nein = bildschirm::hinweis_fenster(
                k.zustand, mit_konto ? std::optional<std::string>(k.konto_id) : std::nullopt, k.chat_id,
                a.name))
            return a.ablehnen(std::move(*nein));
    modelle::WerkzeugAnfrage laufend{anfrage.id, a.name, a.args};
    WerkzeugErgebnis e = ausfuehren(k, umgebung, laufend);
    e.text = geheim::geheimnisse_schwaerzen(e.text);
    if (!e.fehler)
        e.text += ohne_rueckweg;

    if (k.schritt_stand) {
        if (a.name == "shell" && ist_testbefehl(text_feld_roh(a.args, "befehl"))) {
            const bool rot = e.fehler || tests_fehlgeschlagen(e.text);
            k.schritt_stand->tests_gruen = !rot;
            k.schritt_stand->tests_rot = rot;
        }
        if (!e.fehler && (a.name == "aendern" || a.name == "schreiben" || a.name == "aenderungen_anwenden"))
            k.schritt_stand->tests_gruen = false;
    }
    a.melden(e.fehler ? "fehler" : "fertig", e.text);
    laufdateien_veroeffentlichen(k, umgebung, a.name, a.args, e.text, e.fehler);
    if (mit_konto) {
        json eingabe = hook_eingabe("nach_werkzeug", a.name, k.chat_id, k.ordner, a.args);
        eingabe["ergebnis"] = text_kuerzen(e.text, 20000);
        eingabe["fehler"] = e.fehler;
        kontrolle::hooks_ausloesen(k.zustand, k.konto_id, "nach_werkzeug", eingabe, k.ordner.string(), a.name,
                                   a.args);
    }
    if (k.schritt_stand) {
        std::lock_guard sperre(k.schritt_stand->mutex);
        k.schritt_stand->protokoll.push_back(fmt::format(
            "[{}]\n{}", werkzeuge::aufruf_kurzfassen(a.name, a.args), text_kuerzen(e.text, 3000)));
    }
    if (k.quellen)
        quellen_ablegen(*k.quellen, laufend, e.text, e.fehler);
    e.text = ergebnis_kuerzen(std::move(e.text));
    return e;
}

} // namespace agent
