// Dispatch of an agent's next due task into its chat, the run text, and the follow-up of the answer.
#include "ereignisse/ereignisse.hpp"
#include "laufzeit/laufzeit.hpp"
#include "laufzeit/routen.hpp"
#include "lib/lib.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <thread>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

namespace laufzeit {

using nlohmann::json;

namespace {

// RFC 3339 with whole seconds: wartet_bis is compared to the second.
std::string sekunden_text(int64_t ms) {
    return lib::zeit_text_aus_ms(ms).substr(0, 19) + "Z";
}

// Updates of the task row while a tool call of its answer waits for the user and after it.
void werkzeug_stand(ereignisse::ServerZustand& zustand, const std::string& nachricht_id, bool wartet) {
    try {
        auto db = zustand.db();
        auto& u = db.sql(
            wartet ? "UPDATE aufgaben SET zustand='braucht_dich' WHERE nachricht_id=?1 AND zustand='laeuft'"
                   : "UPDATE aufgaben SET zustand='laeuft' WHERE nachricht_id=?1 AND "
                     "zustand='braucht_dich' AND fehler IS NULL");
        u.bind(1, nachricht_id);
        u.exec();
        u.reset();
    } catch (const std::exception&) {
    }
}

// Waits up to about 2 s until the answer run has written the task's end state.
void endzustand_abwarten(ereignisse::ServerZustand& zustand, const std::string& nachricht_id) {
    for (int i = 0; i < 40; ++i) {
        try {
            auto db = zustand.db();
            auto& s = db.sql("SELECT zustand FROM aufgaben WHERE nachricht_id=?1");
            s.bind(1, nachricht_id);
            const bool laeuft = s.executeStep() && s.getColumn(0).getString() == "laeuft";
            s.reset();
            if (!laeuft)
                return;
        } catch (const std::exception&) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

std::string text_feld(const json& teil, const char* name) {
    auto it = teil.find(name);
    return it != teil.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Follows one answer of an agent to its end: every part goes to the account's clients as a runtime
// event; a failed answer goes to the repair, one stopped at a subscription limit waits for it; then
// the agent's next task starts.
void nachverfolgen(ereignisse::ServerZustand zustand, Dienste dienste, std::string konto_id,
                   std::string agent_id, std::string chat_id, Gestartet gestartet) {
    json teil;
    std::optional<json> ende;
    for (;;) {
        const Teil t = gestartet.naechster_teil(std::chrono::seconds(30), teil);
        if (t == Teil::ende)
            break;
        if (t == Teil::zeit_um)
            continue;
        const std::string art = teil.is_object() ? text_feld(teil, "art") : "";
        if (art == "start")
            continue;
        if (art == "werkzeug")
            werkzeug_stand(zustand, gestartet.nachricht_id, text_feld(teil, "zustand") == "wartet");
        ereignisse::senden(zustand, konto_id,
                           {{"art", "laufzeit"},
                            {"agent", agent_id},
                            {"chat", chat_id},
                            {"nachricht", gestartet.nachricht_id},
                            {"teil", teil}});
        if (art == "ende") {
            ende = teil;
            break;
        }
        if (art == "neu_verbinden")
            break;
    }
    if (ende) {
        const std::string kennung = text_feld(*ende, "kennung");
        const std::string zustand_text = text_feld(*ende, "zustand");
        if (kennung == "grenze_erreicht") {
            // The task waits for its subscription; the wake-up starts the agent again.
            const std::string bis =
                grenze_warten_setzen(zustand, dienste, konto_id, agent_id, gestartet.nachricht_id);
            ereignisse::senden(zustand, konto_id,
                               {{"art", "meldung_abo"}, {"agent", agent_id}, {"wartet_bis", bis}});
            ereignisse::senden(zustand, konto_id, {{"art", "laufzeit"}, {"stand", true}});
            return;
        }
        if (zustand_text == "fehler") {
            const std::string fehler = text_feld(*ende, "fehler");
            fehler_wiederholen(zustand, dienste, gestartet.nachricht_id, kennung,
                               fehler.empty() ? "Fehler" : fehler);
        } else if (zustand_text == "fertig") {
            // A finished answer makes the agent's earlier failed tasks moot.
            try {
                auto db = zustand.db();
                auto& u =
                    db.sql("UPDATE aufgaben SET zustand='gestoppt' WHERE zustand='fehler' AND agent_id=?1");
                u.bind(1, agent_id);
                u.exec();
                u.reset();
            } catch (const std::exception&) {
            }
            neustart_helferergebnis_melden(zustand, dienste, gestartet.nachricht_id);
        }
    }
    endzustand_abwarten(zustand, gestartet.nachricht_id);
    std::optional<AufgabeEnde> fertig;
    try {
        auto db = zustand.db();
        auto& s = db.sql("SELECT id, zustand, ergebnis FROM aufgaben WHERE nachricht_id=?1");
        s.bind(1, gestartet.nachricht_id);
        if (s.executeStep())
            fertig = AufgabeEnde{s.getColumn(0).getString(), s.getColumn(1).getString(),
                                 db::optional_text(s.getColumn(2))};
        s.reset();
    } catch (const std::exception&) {
    }
    if (fertig) {
        selbst_weiter_pruefen(zustand, dienste, konto_id, agent_id, *fertig);
        plan_weiter_pruefen(zustand, dienste, konto_id, agent_id, *fertig, zustand.uhr().jetzt_ms());
        helferergebnis_nach_ende_melden(zustand, dienste, gestartet.nachricht_id);
    }
    naechste_aufgabe_starten(zustand, dienste, agent_id);
    ereignisse::senden(zustand, konto_id, {{"art", "laufzeit"}, {"stand", true}});
}

} // namespace

std::string auftrag_text_bilden(const std::string& text, int64_t versuche,
                                const std::optional<std::string>& letzter_fehler) {
    if (letzter_fehler && *letzter_fehler == "kontext_limit")
        return fmt::format(
            "Kontext-Limit erreicht: Stand aus dem Zweig übernehmen, weitermachen.\n\nAuftrag: {}", text);
    if (letzter_fehler && versuche > 0)
        return fmt::format(
            "Fix-Versuch {} von {}: Der letzte Lauf brach ab mit „{}“. Prüfe den Stand, behebe den "
            "Fehler und mach dort weiter.\n\nAuftrag: {}",
            versuche, FIX_VERSUCHE_MAX, *letzter_fehler, text);
    return text;
}

std::string quelle_kennzeichnen(const std::string& quelle, const std::string& text) {
    if (quelle == "os-waechter")
        return "[OS-Wächter – automatische Nachricht des OS, NICHT die Aufsicht und keine Freigabe. Ein "
               "Stopp von "
               "Owner oder Aufsicht geht immer vor.]\n" +
               text;
    if (quelle == "vscode-aufsicht")
        return "[VS-Code-Aufsicht]\n" + text;
    return text;
}

std::pair<std::vector<std::string>, std::string> manager_nachrichten_sammeln(SQLite::Database& verbindung,
                                                                             const std::string& agent_id,
                                                                             const std::string& aufgabe_id,
                                                                             int64_t jetzt_ms) {
    struct Zeile {
        std::string id, text, erstellt_at;
    };
    std::vector<Zeile> zeilen;
    try {
        SQLite::Statement s(verbindung, "SELECT id, text, erstellt_at FROM aufgaben WHERE agent_id=?1 AND "
                                        "quelle='manager' AND zustand='wartet' AND (wartet_bis IS NULL OR "
                                        "wartet_bis <= ?2) ORDER BY erstellt_at, rowid");
        s.bind(1, agent_id);
        s.bind(2, sekunden_text(jetzt_ms));
        while (s.executeStep()) {
            try {
                zeilen.push_back(
                    {s.getColumn(0).getString(), s.getColumn(1).getString(), s.getColumn(2).getString()});
            } catch (const SQLite::Exception&) {
            }
        }
    } catch (const SQLite::Exception&) {
        zeilen.clear();
    }
    std::vector<std::string> gefaltet;
    std::vector<Zeile> behalten;
    const std::string jetzt = lib::jetzt_text();
    for (auto& z : zeilen) {
        if (z.id != aufgabe_id) {
            try {
                SQLite::Statement u(verbindung,
                                    "UPDATE aufgaben SET zustand='gesammelt', ende_at=?1 WHERE id=?2 AND "
                                    "zustand='wartet'");
                u.bind(1, jetzt);
                u.bind(2, z.id);
                if (u.exec() != 1)
                    continue;
            } catch (const SQLite::Exception&) {
                continue;
            }
            gefaltet.push_back(z.id);
        }
        behalten.push_back(std::move(z));
    }
    // Each message with its sender: "[label]: body", or the user's own words under "Nutzer".
    struct Teil {
        std::string label, rumpf, erstellt_at;
        bool nutzer;
    };
    std::vector<Teil> teile;
    for (const auto& z : behalten) {
        Teil t{"Nutzer", z.text, z.erstellt_at, true};
        if (z.text.starts_with("[")) {
            if (const auto trenner = z.text.find("]: ", 1); trenner != std::string::npos) {
                t.label = z.text.substr(1, trenner - 1);
                t.rumpf = z.text.substr(trenner + 3);
                t.nutzer = lib::trimmen_unicode(t.label) == "Nutzer";
            }
        }
        teile.push_back(std::move(t));
    }
    std::stable_sort(teile.begin(), teile.end(), [](const Teil& a, const Teil& b) {
        if (a.nutzer != b.nutzer)
            return a.nutzer;
        return a.erstellt_at < b.erstellt_at;
    });
    std::string text;
    for (const auto& t : teile)
        text += (text.empty() ? "" : "\n") + fmt::format("[{}]: {}", t.label, t.rumpf);
    return {std::move(gefaltet), std::move(text)};
}

void naechste_aufgabe_starten(ereignisse::ServerZustand& zustand, const Dienste& dienste,
                              const std::string& agent_id) {
    if (zustand.laeuft_aus && zustand.laeuft_aus->load())
        return;
    if (!dienste.senden)
        return;
    std::string id, konto_id, chat_id, text, quelle;
    std::optional<std::string> budget, letzter_fehler, alte_antwort;
    json anhaenge = json::array();
    try {
        auto db = zustand.db();
        {
            auto& s = db.sql(
                "SELECT EXISTS(SELECT 1 FROM einstellungen WHERE schluessel = ?1 || ?2 OR schluessel = "
                "?1 || COALESCE((SELECT eltern_id FROM agenten WHERE id=?2), '-'))");
            s.bind(1, "manager.angehalten.");
            s.bind(2, agent_id);
            if (s.executeStep() && s.getColumn(0).getInt() != 0)
                return;
        }
        {
            auto& s =
                db.sql("SELECT f.id, f.konto_id, f.text, a.chat_id, f.versuche, f.letzter_fehler, f.quelle, "
                       "f.anhaenge, f.budget, f.nachricht_id FROM aufgaben f JOIN agenten a ON "
                       "a.id=f.agent_id WHERE "
                       "f.agent_id=?1 AND "
                       "f.zustand='wartet' AND (f.wartet_bis IS NULL OR f.wartet_bis <= ?2) ORDER BY "
                       "f.erstellt_at, f.rowid LIMIT 1");
            s.bind(1, agent_id);
            s.bind(2, sekunden_text(zustand.uhr().jetzt_ms()));
            if (!s.executeStep())
                return;
            id = s.getColumn(0).getString();
            konto_id = s.getColumn(1).getString();
            chat_id = s.getColumn(3).getString();
            letzter_fehler = db::optional_text(s.getColumn(5));
            alte_antwort = db::optional_text(s.getColumn(9));
            text = auftrag_text_bilden(s.getColumn(2).getString(), s.getColumn(4).getInt64(), letzter_fehler);
            quelle = s.getColumn(6).getString();
            if (!s.getColumn(7).isNull()) {
                json a = json::parse(s.getColumn(7).getString(), nullptr, false);
                if (a.is_array())
                    anhaenge = std::move(a);
            }
            budget = db::optional_text(s.getColumn(8));
            s.reset();
        }
    } catch (const SQLite::Exception&) {
        return;
    }
    {
        auto laeufe = zustand.laeufe->sperren();
        if (laeufe->find(chat_id) != laeufe->end())
            return;
    }
    try {
        auto db = zustand.db();
        // An agent of a project waits while another agent of it works in the shared folder.
        auto& s = db.sql(
            "SELECT EXISTS(SELECT 1 FROM aufgaben f JOIN agenten a ON a.id=f.agent_id JOIN aufgaben ich ON "
            "ich.id=?1 JOIN agenten ia ON ia.id=ich.agent_id WHERE ia.projekt_id IS NOT NULL AND "
            "a.projekt_id=ia.projekt_id AND a.id<>ia.id AND ich.ordner IS NULL AND f.ordner IS NULL AND "
            "f.zustand IN ('laeuft','braucht_dich'))");
        s.bind(1, id);
        if (s.executeStep() && s.getColumn(0).getInt() != 0)
            return;
    } catch (const SQLite::Exception&) {
    }
    std::vector<std::string> gesammelt;
    if (quelle == "manager") {
        try {
            auto db = zustand.db();
            auto [ids, zusammen] =
                manager_nachrichten_sammeln(db.verbindung(), agent_id, id, zustand.uhr().jetzt_ms());
            if (!ids.empty()) {
                gesammelt = std::move(ids);
                text = std::move(zusammen);
            }
        } catch (const std::exception&) {
        }
    }
    text = quelle_kennzeichnen(quelle, text);
    // Cut off by a server stop: the run goes on where it stood.
    if (letzter_fehler && *letzter_fehler == "Server neu gestartet" && alte_antwort) {
        try {
            auto db = zustand.db();
            text = neustart_auftrag_bilden(db.verbindung(), alte_antwort, text);
        } catch (const std::exception&) {
        }
    }
    Gestartet gestartet;
    try {
        gestartet = dienste.senden(zustand, konto_id, chat_id, text, anhaenge, id);
    } catch (const lib::Fehler& f) {
        // The folded messages wait again for a run that can start.
        for (const auto& g : gesammelt) {
            try {
                auto db = zustand.db();
                auto& u = db.sql(
                    "UPDATE aufgaben SET zustand='wartet', ende_at=NULL WHERE id=?1 AND zustand='gesammelt'");
                u.bind(1, g);
                u.exec();
                u.reset();
            } catch (const std::exception&) {
            }
        }
        const std::string code = f.kennung;
        if (code == "chat_laeuft")
            return;
        if (code == "pool_voll" || code == "pool_limit" || code == "grenze_erreicht") {
            pool_voll_warten(zustand, dienste, konto_id, agent_id, id);
            return;
        }
        try {
            auto db = zustand.db();
            aufgabe_scheitern(db, id, f.meldung);
        } catch (const SQLite::Exception&) {
        }
        helferstart_fehlschlag_melden(zustand, dienste, id, f.meldung);
        ereignisse::senden(zustand, konto_id, {{"art", "laufzeit"}, {"stand", true}});
        return;
    }
    if (quelle == "os-waechter" || quelle == "vscode-aufsicht") {
        try {
            auto db = zustand.db();
            auto& u =
                db.sql("UPDATE nachrichten SET meldung_von=?1 WHERE id=(SELECT id FROM nachrichten WHERE "
                       "chat_id=?2 AND rolle='nutzer' ORDER BY ts DESC, rowid DESC LIMIT 1)");
            u.bind(1, quelle == "os-waechter" ? "OS-Wächter" : "vscode-aufsicht");
            u.bind(2, chat_id);
            u.exec();
        } catch (const SQLite::Exception&) {
        }
    }
    // The guard starts with the run it guards and acts only on that run's answer.
    if (const auto sekunden = budget_sekunden(budget)) {
        const auto dauer = std::chrono::seconds(std::min<uint64_t>(*sekunden, 10ull * 365 * 86400));
        zustand.uhr().nach(dauer, [zustand, id, nachricht = gestartet.nachricht_id, chat_id, konto_id,
                                   s = *sekunden]() mutable {
            zeitbudget_pruefen(zustand, id, nachricht, chat_id, konto_id, s);
        });
    }
    if (gestartet.naechster_teil)
        std::thread(nachverfolgen, zustand, dienste, konto_id, agent_id, chat_id, std::move(gestartet))
            .detach();
}

} // namespace laufzeit

namespace laufzeit {

bool zeitbudget_pruefen(ereignisse::ServerZustand& zustand, const std::string& aufgabe_id,
                        const std::string& nachricht_id, const std::string& chat_id,
                        const std::string& konto_id, uint64_t sekunden) {
    try {
        auto db = zustand.db();
        // Only the run this guard was started for: a later run of the same task has its own guard.
        auto& s = db.sql(
            "SELECT zustand IN ('laeuft','braucht_dich') FROM aufgaben WHERE id=?1 AND nachricht_id=?2");
        s.bind(1, aufgabe_id);
        s.bind(2, nachricht_id);
        if (!s.executeStep() || s.getColumn(0).getInt() == 0)
            return false;
    } catch (const SQLite::Exception&) {
        return false;
    }
    try {
        antwort_abbrechen(zustand, chat_id, STOPP_GRUND);
    } catch (const lib::Fehler&) {
    }
    try {
        auto db = zustand.db();
        auto& u =
            db.sql("UPDATE aufgaben SET zustand='braucht_dich', fehler=?1 WHERE id=?2 AND nachricht_id=?3");
        u.bind(1, fmt::format("Budget erreicht (Zeit: {} s) – gestoppt, keine weiteren Aufrufe.", sekunden));
        u.bind(2, aufgabe_id);
        u.bind(3, nachricht_id);
        u.exec();
    } catch (const SQLite::Exception&) {
    }
    ereignisse::senden(zustand, konto_id, {{"art", "laufzeit"}, {"stand", true}});
    return true;
}

std::optional<uint64_t> budget_sekunden(const std::optional<std::string>& budget) {
    if (!budget)
        return std::nullopt;
    const json b = json::parse(*budget, nullptr, false);
    if (!b.is_object() || !b.contains("sekunden") || !b.at("sekunden").is_number())
        return std::nullopt;
    const double s = std::max(b.at("sekunden").get<double>(), 1.0);
    if (s >= 18446744073709551615.0)
        return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(s);
}

namespace {
std::atomic<void (*)(SQLite::Database&, const std::string&)> plan_start{nullptr}, plan_ende{nullptr};
} // namespace

void plan_haken_setzen(PlanHaken haken) {
    plan_start.store(haken.start);
    plan_ende.store(haken.ende);
}

void plan_start_melden(SQLite::Database& verbindung, const std::string& aufgabe_id) {
    if (auto f = plan_start.load())
        f(verbindung, aufgabe_id);
}

void plan_ende_melden(SQLite::Database& verbindung, const std::string& nachricht_id) {
    if (auto f = plan_ende.load())
        f(verbindung, nachricht_id);
}

} // namespace laufzeit
