// Dispatch of an agent's next due task into its chat, the run text, and the follow-up of the answer.
#include "ereignisse/ereignisse.hpp"
#include "laufzeit/laufzeit.hpp"
#include "laufzeit/routen.hpp"
#include "lib/lib.hpp"

#include <algorithm>
#include <limits>
#include <thread>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

namespace laufzeit {

using nlohmann::json;

namespace {

// RFC 3339 with whole seconds: wartet_bis is compared to the second.
std::string jetzt_sekunden() {
    std::string t = lib::jetzt_text();
    return t.substr(0, 19) + "Z";
}

// Follows one answer of an agent to its end: every part goes to the account's clients as a runtime
// event, and when the answer ends the agent's next task starts.
void nachverfolgen(ereignisse::ServerZustand zustand, Dienste dienste, std::string konto_id,
                   std::string agent_id, std::string chat_id, Gestartet gestartet) {
    json teil;
    for (;;) {
        const Teil t = gestartet.naechster_teil(std::chrono::seconds(30), teil);
        if (t == Teil::ende)
            break;
        if (t == Teil::zeit_um)
            continue;
        ereignisse::senden(zustand, konto_id,
                           {{"art", "laufzeit"},
                            {"agent", agent_id},
                            {"chat", chat_id},
                            {"nachricht", gestartet.nachricht_id},
                            {"teil", teil}});
        const std::string art = teil.is_object() ? teil.value("art", "") : "";
        if (art == "ende" || art == "neu_verbinden")
            break;
    }
    ereignisse::senden(zustand, konto_id, {{"art", "laufzeit"}, {"stand", true}});
    naechste_aufgabe_starten(zustand, dienste, agent_id);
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

void naechste_aufgabe_starten(ereignisse::ServerZustand& zustand, const Dienste& dienste,
                              const std::string& agent_id) {
    if (zustand.laeuft_aus && zustand.laeuft_aus->load())
        return;
    if (!dienste.senden)
        return;
    std::string id, konto_id, chat_id, text, quelle;
    std::optional<std::string> budget;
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
                       "f.anhaenge, f.budget FROM aufgaben f JOIN agenten a ON a.id=f.agent_id WHERE "
                       "f.agent_id=?1 AND "
                       "f.zustand='wartet' AND (f.wartet_bis IS NULL OR f.wartet_bis <= ?2) ORDER BY "
                       "f.erstellt_at, f.rowid LIMIT 1");
            s.bind(1, agent_id);
            s.bind(2, jetzt_sekunden());
            if (!s.executeStep())
                return;
            id = s.getColumn(0).getString();
            konto_id = s.getColumn(1).getString();
            chat_id = s.getColumn(3).getString();
            text = auftrag_text_bilden(s.getColumn(2).getString(), s.getColumn(4).getInt64(),
                                       db::optional_text(s.getColumn(5)));
            quelle = s.getColumn(6).getString();
            if (!s.getColumn(7).isNull()) {
                json a = json::parse(s.getColumn(7).getString(), nullptr, false);
                if (a.is_array())
                    anhaenge = std::move(a);
            }
            budget = db::optional_text(s.getColumn(8));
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
    text = quelle_kennzeichnen(quelle, text);
    Gestartet gestartet;
    try {
        gestartet = dienste.senden(zustand, konto_id, chat_id, text, anhaenge, id);
    } catch (const lib::Fehler& f) {
        const std::string code = f.kennung;
        if (code == "chat_laeuft" || code == "pool_voll" || code == "pool_limit" || code == "grenze_erreicht")
            return;
        try {
            auto db = zustand.db();
            auto& u = db.sql("UPDATE aufgaben SET zustand='fehler', fehler=?1, ende_at=?2 WHERE id=?3");
            u.bind(1, f.meldung);
            u.bind(2, lib::jetzt_text());
            u.bind(3, id);
            u.exec();
        } catch (const SQLite::Exception&) {
        }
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
        std::thread([zustand, id, nachricht = gestartet.nachricht_id, chat_id, konto_id,
                     s = *sekunden]() mutable {
            std::this_thread::sleep_for(std::chrono::seconds(std::min<uint64_t>(s, 10ull * 365 * 86400)));
            zeitbudget_pruefen(zustand, id, nachricht, chat_id, konto_id, s);
        }).detach();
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

} // namespace laufzeit
