#include "chats/pflege.hpp"

#include "chats/zugang.hpp"
#include "ereignisse/ereignisse.hpp"
#include "lib/lib.hpp"
#include "main_agent/main_agent.hpp"
#include "modelle/modelle.hpp"
#include "pool/pool.hpp"

#include <iostream>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include <SQLiteCpp/Statement.h>

namespace entscheidungen {

namespace {

constexpr int64_t AUFRAEUMEN_ABSTAND_S = 3600;
constexpr int64_t VERARBEITET_BEHALTEN_S = 86400;
constexpr int64_t ALLE_BEHALTEN_S = 172800;
constexpr int64_t PFLEGE_ABSTAND_S = 60;
constexpr int64_t FEHLER_AUFSCHUB_S = 240;
constexpr int64_t EREIGNISSE_JE_LAUF = 30;
// Care runs that may talk to the model at the same time; the others wait for a later pass.
constexpr size_t GLEICHZEITIG_HOECHSTENS = 4;
constexpr const char* MODELL = "claude-haiku-5-5";

std::mutex laeuft_mutex;
std::set<std::string> pflege_laeuft;
// Only the planner's thread reads and writes it.
int64_t letzte_aufraeumung = 0;

std::string zeit_text(int64_t ms) {
    return lib::zeit_text_aus_ms(ms);
}

void zeile(const std::string& agent_id, const std::string& text) {
    std::cerr << fmt::format("pfleger {}: {}\n", agent_id, text);
}

// Takes the agent out of the running set however the run ends.
struct LaufEnde {
    std::string agent_id;
    ~LaufEnde() {
        std::lock_guard sperre(laeuft_mutex);
        pflege_laeuft.erase(agent_id);
    }
};

struct Agent {
    std::string konto_id, name, auftrag, schluessel;
};

} // namespace

size_t laufende_pflegen() {
    std::lock_guard sperre(laeuft_mutex);
    return pflege_laeuft.size();
}

size_t alle_aufraeumen(db::Datenbank::Sperre& db, int64_t jetzt_ms) {
    std::vector<std::string> agenten;
    try {
        auto& s = db.sql("SELECT DISTINCT agent_id FROM entscheidungen");
        while (s.executeStep())
            agenten.push_back(s.getColumn(0).getString());
        s.reset();
    } catch (const std::exception&) {
        return 0;
    }
    size_t summe = 0;
    for (const auto& a : agenten)
        summe += aufraeumen(db, a, jetzt_ms);
    return summe;
}

void pfleger_stand_buchen(const ereignisse::ServerZustand& zustand, const std::string& agent_id,
                          int64_t tokens_ein, int64_t tokens_aus, bool fehlgeschlagen) {
    try {
        auto db = zustand.db();
        auto& s = db.sql(
            "INSERT INTO pfleger_stand(agent_id, letzte_pflege, aufrufe, tokens_ein, tokens_aus) VALUES "
            "(?1,?2,?3,?4,?5) ON CONFLICT(agent_id) DO UPDATE SET "
            "letzte_pflege=excluded.letzte_pflege, aufrufe=aufrufe+excluded.aufrufe, "
            "tokens_ein=tokens_ein+excluded.tokens_ein, tokens_aus=tokens_aus+excluded.tokens_aus");
        s.bind(1, agent_id);
        s.bind(2, zeit_text(zustand.uhr().jetzt_ms() + (fehlgeschlagen ? FEHLER_AUFSCHUB_S * 1000 : 0)));
        s.bind(3, fehlgeschlagen ? 0 : 1);
        s.bind(4, tokens_ein);
        s.bind(5, tokens_aus);
        s.exec();
    } catch (const std::exception&) {
    }
}

PflegerModellAntwort pfleger_modell_fragen(const ereignisse::ServerZustand& zustand,
                                           const std::string& konto_id, const std::string& system,
                                           const std::string& eingabe) {
    PflegerModellAntwort aus;
    chats::ZugangsWahl wahl;
    try {
        auto db = zustand.db();
        wahl = chats::modell_zugang_waehlen(zustand, db, konto_id, "claude", std::nullopt);
    } catch (const std::exception& e) {
        aus.fehler = e.what();
        return aus;
    }
    const auto start_zugang = wahl.zugang.schluessel;
    if (auto fehler = oauth::zugang_fuer_anfrage(zustand, wahl.zugang, wahl.abo_id)) {
        aus.fehler = fmt::format("{} {}", fehler->code, fehler->meldung);
        return aus;
    }
    modelle::ModellAnfrage anfrage;
    anfrage.modell = MODELL;
    anfrage.system = system;
    anfrage.nachrichten.push_back(modelle::Nutzer{eingabe});
    anfrage.denkstufe = "low";
    anfrage.max_tokens = 1500;
    auto [sender, empfaenger] = modelle::kanal_anlegen();
    auto fehler = modelle::befehl::modell_aufrufen(wahl.zugang, anfrage, sender);
    // The provider's program may have renewed the subscription's tokens, also on a failed call.
    if (wahl.abo_id && wahl.zugang.konfig_ordner)
        oauth::zugang_abgleichen(zustand, *wahl.abo_id, *wahl.zugang.konfig_ordner, start_zugang);
    if (fehler) {
        aus.fehler = fmt::format("{} {}", fehler->code, fehler->meldung);
        return aus;
    }
    for (auto& e : empfaenger.alle_nehmen()) {
        if (modelle::text_sammeln(aus.text, e))
            continue;
        if (auto* v = std::get_if<modelle::ereignis::Verbrauch>(&e)) {
            // The transports count cache reads and writes into the input already.
            aus.tokens_ein = v->tokens.tokens_ein;
            aus.tokens_aus = v->tokens.tokens_aus;
        }
    }
    return aus;
}

void pflegen(ereignisse::ServerZustand zustand, std::string agent_id) {
    LaufEnde ende{agent_id};
    Agent agent;
    std::vector<std::string> ids;
    std::vector<std::pair<std::string, std::string>> ereignisse;
    std::string eingabe;
    try {
        auto db = zustand.db();
        auto& a = db.sql("SELECT konto_id, name, auftrag, projekt_id FROM agenten WHERE id=?1");
        a.bind(1, agent_id);
        if (!a.executeStep()) {
            a.reset();
            // The agent is gone: its events have nobody to go to.
            try {
                auto& u = db.sql("UPDATE pfleger_ereignisse SET verarbeitet=1 WHERE agent_id=?1");
                u.bind(1, agent_id);
                u.exec();
            } catch (const std::exception&) {
            }
            return;
        }
        agent = {a.getColumn(0).getString(), a.getColumn(1).getString(), a.getColumn(2).getString(),
                 a.getColumn(3).isNull() ? agent_id : a.getColumn(3).getString()};
        a.reset();
        auto& e = db.sql(
            "SELECT id, art, text FROM pfleger_ereignisse WHERE agent_id=?1 AND verarbeitet=0 ORDER BY "
            "ts, rowid LIMIT ?2");
        e.bind(1, agent_id);
        e.bind(2, EREIGNISSE_JE_LAUF);
        while (e.executeStep()) {
            ids.push_back(e.getColumn(0).getString());
            ereignisse.emplace_back(e.getColumn(1).getString(), e.getColumn(2).getString());
        }
        e.reset();
        if (ids.empty())
            return;
        eingabe = pfleger_eingabe_bauen(db, agent_id, agent.schluessel, ereignisse, std::nullopt,
                                        zustand.uhr().jetzt_ms());
    } catch (const std::exception& fehler) {
        zeile(agent_id, fehler.what());
        return;
    }

    auto erste = pfleger_modell_fragen(zustand, agent.konto_id, PFLEGER_PROMPT, eingabe);
    if (erste.fehler) {
        pfleger_stand_buchen(zustand, agent_id, 0, 0, true);
        zeile(agent_id, *erste.fehler);
        return;
    }
    int64_t tokens_ein = erste.tokens_ein, tokens_aus = erste.tokens_aus;
    auto gelesen = pfleger_antwort_lesen(erste.text);
    if (gelesen.antwort && gelesen.antwort->frage) {
        // One question to the manager at most; a failing call leaves the first answer in force.
        const std::string frage = *gelesen.antwort->frage;
        auto rueck = pfleger_modell_fragen(zustand, agent.konto_id,
                                           pfleger_rollentext(agent.name, agent.auftrag), frage);
        if (!rueck.fehler) {
            tokens_ein += rueck.tokens_ein;
            tokens_aus += rueck.tokens_aus;
            std::string zweite_eingabe;
            {
                auto db = zustand.db();
                zweite_eingabe = pfleger_eingabe_bauen(db, agent_id, agent.schluessel, ereignisse,
                                                       std::pair<std::string, std::string>{frage, rueck.text},
                                                       zustand.uhr().jetzt_ms());
            }
            auto dritte = pfleger_modell_fragen(zustand, agent.konto_id, PFLEGER_PROMPT, zweite_eingabe);
            if (!dritte.fehler) {
                tokens_ein += dritte.tokens_ein;
                tokens_aus += dritte.tokens_aus;
                gelesen = pfleger_antwort_lesen(dritte.text);
            }
        }
    }
    std::string zusammenfassung;
    if (!gelesen.antwort) {
        zusammenfassung =
            fmt::format("{} Ereignisse -> Antwort nicht lesbar ({})", ids.size(), gelesen.fehler);
    } else {
        Angewendet z;
        {
            auto db = zustand.db();
            z = pfleger_antwort_anwenden(db, agent_id, agent.name, agent.schluessel, *gelesen.antwort,
                                         zustand.uhr().jetzt_ms());
        }
        zusammenfassung = fmt::format("{} Ereignisse -> {} neu, {} geändert, {} abgelehnt", ids.size(), z.neu,
                                      z.geaendert, z.abgelehnt);
    }
    {
        auto db = zustand.db();
        for (const auto& id : ids) {
            try {
                auto& u = db.sql("UPDATE pfleger_ereignisse SET verarbeitet=1 WHERE id=?1");
                u.bind(1, id);
                u.exec();
            } catch (const std::exception&) {
            }
        }
    }
    pfleger_stand_buchen(zustand, agent_id, tokens_ein, tokens_aus, false);
    zeile(agent_id, fmt::format("{}; Token ein {} aus {}", zusammenfassung, tokens_ein, tokens_aus));
}

void pflege_anstossen(ereignisse::ServerZustand& zustand) {
    const int64_t jetzt = zustand.uhr().jetzt_ms();
    const int64_t jetzt_s = jetzt / 1000;
    if (jetzt_s - letzte_aufraeumung >= AUFRAEUMEN_ABSTAND_S) {
        letzte_aufraeumung = jetzt_s;
        try {
            auto db = zustand.db();
            alle_aufraeumen(db, jetzt);
            auto& d = db.sql("DELETE FROM pfleger_ereignisse WHERE (verarbeitet=1 AND ts < ?1) OR ts < ?2");
            d.bind(1, zeit_text(jetzt - VERARBEITET_BEHALTEN_S * 1000));
            d.bind(2, zeit_text(jetzt - ALLE_BEHALTEN_S * 1000));
            d.exec();
        } catch (const std::exception&) {
        }
    }
    std::vector<std::string> kandidaten;
    try {
        auto db = zustand.db();
        auto& s = db.sql(
            "SELECT e.agent_id, s.letzte_pflege FROM (SELECT DISTINCT agent_id FROM pfleger_ereignisse "
            "WHERE verarbeitet=0) e LEFT JOIN pfleger_stand s ON s.agent_id=e.agent_id");
        while (s.executeStep()) {
            std::optional<int64_t> letzte;
            if (!s.getColumn(1).isNull())
                letzte = lib::rfc3339_ms(s.getColumn(1).getString());
            // Whole seconds, cut toward zero; a time in the future counts negative.
            if (!letzte || (jetzt - *letzte) / 1000 >= PFLEGE_ABSTAND_S)
                kandidaten.push_back(s.getColumn(0).getString());
        }
        s.reset();
    } catch (const std::exception&) {
        return;
    }
    for (auto& agent : kandidaten) {
        {
            std::lock_guard sperre(laeuft_mutex);
            if (pflege_laeuft.size() >= GLEICHZEITIG_HOECHSTENS)
                return;
            if (!pflege_laeuft.insert(agent).second)
                continue;
        }
        try {
            // An escaped failure must end this run only, not the server.
            std::thread([zustand, agent] {
                try {
                    pflegen(zustand, agent);
                } catch (const std::exception& e) {
                    zeile(agent, e.what());
                }
            }).detach();
        } catch (const std::exception&) {
            std::lock_guard sperre(laeuft_mutex);
            pflege_laeuft.erase(agent);
        }
    }
}

} // namespace entscheidungen
