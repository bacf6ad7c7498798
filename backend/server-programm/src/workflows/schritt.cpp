// One agent's work on a step of a workflow run: its row and chat per attempt, the order through the
// chat send, the live answer followed into the row and the run's view, and the run's time limit.
#include <algorithm>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "lib/lib.hpp"
#include "workflows/workflows.hpp"

namespace workflows {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// A statement of a step's bookkeeping whose failure changes nothing of the run's course; the first
// failure of one step execution is written to standard error, so a broken database is seen without
// one line per live event.
template <class Binden>
void schreiben(ereignisse::ServerZustand& zustand, bool& gemeldet, const char* sql, Binden binden) {
    try {
        auto db = zustand.db();
        auto& s = db.sql(sql);
        binden(s);
        s.exec();
    } catch (const std::exception& e) {
        if (!gemeldet) {
            gemeldet = true;
            std::fputs(fmt::format("workflow (schritt): datenbank: {}\n", e.what()).c_str(), stderr);
        }
    }
}

std::string text_oder_leer(const json& wert, const char* name) {
    auto it = wert.find(name);
    return it != wert.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The context of the live follower of one attempt.
struct SchrittVerfolgung {
    ereignisse::ServerZustand& zustand;
    const std::string& zeile_id;
    std::vector<std::string> protokoll;
    const std::string& konto_id;
    const std::string& lauf_id;
    const std::string& chat_id;
    bool& gemeldet;
};

void schritt_verfolgen(SchrittVerfolgung& v, const json& wert) {
    if (wert.is_object()) {
        const auto art = wert.find("art");
        if (art != wert.end() && art->is_string() && *art == "werkzeug") {
            const auto zustand_it = wert.find("zustand");
            const bool text = zustand_it != wert.end() && zustand_it->is_string();
            const std::string stand = text ? zustand_it->get<std::string>() : std::string();
            // A row that has ended already is never reopened.
            schreiben(v.zustand, v.gemeldet,
                      "UPDATE workflow_schritte SET zustand=?1 WHERE id=?2 AND zustand IN "
                      "('arbeitet','braucht_dich')",
                      [&](SQLite::Statement& s) {
                          s.bind(1, text && stand == "wartet" ? "braucht_dich" : "arbeitet");
                          s.bind(2, v.zeile_id);
                      });
            if (!(text && stand == "laeuft")) {
                v.protokoll.push_back(fmt::format("{} {} → {}", text_oder_leer(wert, "name"),
                                                  text_oder_leer(wert, "kurz"), stand));
                schreiben(v.zustand, v.gemeldet, "UPDATE workflow_schritte SET protokoll=?1 WHERE id=?2",
                          [&](SQLite::Statement& s) {
                              s.bind(1, fmt::format("{}", fmt::join(v.protokoll, "\n")));
                              s.bind(2, v.zeile_id);
                          });
                if (stand == "abgelehnt" || stand == "wartet" || stand == "fertig")
                    lauf_melden(v.zustand, v.konto_id, v.lauf_id);
            }
        } else if (art != wert.end() && art->is_string() && *art == "start") {
            const auto id = wert.find("nachricht_id");
            schreiben(v.zustand, v.gemeldet, "UPDATE workflow_schritte SET nachricht_id=?1 WHERE id=?2",
                      [&](SQLite::Statement& s) {
                          if (id != wert.end() && id->is_string())
                              s.bind(1, id->get<std::string>());
                          else
                              s.bind(1);
                          s.bind(2, v.zeile_id);
                      });
        }
    }
    ereignisse::senden(v.zustand, v.konto_id,
                       json{{"art", "workflow"},
                            {"lauf", v.lauf_id},
                            {"schritt", v.zeile_id},
                            {"chat", v.chat_id},
                            {"teil", wert}});
}

} // namespace

SchrittErgebnis schritt_ausfuehren(ereignisse::ServerZustand zustand, const std::string& konto_id,
                                   const std::string& lauf_id, const std::string& projekt_id,
                                   const WorkflowSchritt& schritt, int64_t nr,
                                   const std::optional<std::string>& eintrag, const std::string& auftrag,
                                   const fs::path& ordner, const LaufVorgaben& typ,
                                   const std::shared_ptr<LaufSteuerung>& steuerung,
                                   const AuftragSenden& senden) {
    const uint32_t versuche =
        schritt.bei_fehler.art == BeiFehler::wiederholen ? schritt.bei_fehler.anzahl + 1 : 1;
    SchrittErgebnis gemerkt{"fehler", ""};
    bool gemeldet = false;
    for (uint32_t versuch = 1; versuch <= versuche; ++versuch) {
        if (steuerung->nutzer_stopp.load() || steuerung->zeit_abgelaufen.load())
            return {"gestoppt", ""};
        const std::string zeile_id = lib::zufall_kennung(8);
        schreiben(
            zustand, gemeldet,
            "INSERT INTO workflow_schritte(id, lauf_id, schritt, nr, eintrag, zustand, versuch, start_at) "
            "VALUES (?1,?2,?3,?4,?5,'arbeitet',?6,?7)",
            [&](SQLite::Statement& s) {
                s.bind(1, zeile_id);
                s.bind(2, lauf_id);
                s.bind(3, schritt.id);
                s.bind(4, nr);
                db::binden(s, 5, eintrag);
                s.bind(6, static_cast<int64_t>(versuch));
                s.bind(7, lib::jetzt_text());
            });
        schreiben(zustand, gemeldet, "UPDATE workflow_laeufe SET agenten=agenten+1 WHERE id=?1",
                  [&](SQLite::Statement& s) { s.bind(1, lauf_id); });
        lauf_melden(zustand, konto_id, lauf_id);

        std::string chat_id;
        try {
            chat_id = helfer_chat_anlegen(zustand, konto_id, "workflow:" + lauf_id,
                                          fmt::format("{} · {}", schritt.id, eintrag.value_or("")), typ,
                                          ordner, projekt_id);
        } catch (const lib::Fehler& f) {
            schreiben(zustand, gemeldet,
                      "UPDATE workflow_schritte SET zustand='fehler', fehler=?1, ende_at=?2 WHERE id=?3",
                      [&](SQLite::Statement& s) {
                          s.bind(1, f.meldung);
                          s.bind(2, lib::jetzt_text());
                          s.bind(3, zeile_id);
                      });
            gemerkt = {"fehler", f.meldung};
            continue;
        }
        schreiben(zustand, gemeldet, "UPDATE workflow_schritte SET chat_id=?1 WHERE id=?2",
                  [&](SQLite::Statement& s) {
                      s.bind(1, chat_id);
                      s.bind(2, zeile_id);
                  });
        {
            std::lock_guard g(steuerung->chats_sperre);
            steuerung->chats[zeile_id] = chat_id;
        }
        SchrittVerfolgung verfolgung{zustand, zeile_id, {}, konto_id, lauf_id, chat_id, gemeldet};
        const AntwortAusgang aus =
            senden_und_abwarten(zustand, konto_id, chat_id, auftrag, senden,
                                [&](const json& wert) { schritt_verfolgen(verfolgung, wert); });
        {
            std::lock_guard g(steuerung->chats_sperre);
            steuerung->chats.erase(zeile_id);
        }
        bool einzeln_gestoppt = false;
        {
            std::lock_guard g(steuerung->gestoppt_sperre);
            einzeln_gestoppt = steuerung->gestoppte_schritte.contains(zeile_id);
        }
        const bool budget = aus.zustand == "budget";
        const std::optional<std::string> fehler =
            budget ? std::optional<std::string>("Budget erreicht (Token).") : aus.fehler;
        schreiben(
            zustand, gemeldet,
            "UPDATE workflow_schritte SET zustand=?1, ergebnis=?2, fehler=?3, tokens_ein=?4, tokens_aus=?5, "
            "kosten_mikro=?6, ende_at=?7 WHERE id=?8",
            [&](SQLite::Statement& s) {
                s.bind(1, budget ? std::string("braucht_dich") : aus.zustand);
                s.bind(2, aus.text);
                db::binden(s, 3, fehler);
                s.bind(4, aus.tokens_ein);
                s.bind(5, aus.tokens_aus);
                s.bind(6, aus.kosten_mikro);
                s.bind(7, lib::jetzt_text());
                s.bind(8, zeile_id);
            });
        schreiben(zustand, gemeldet,
                  "UPDATE workflow_laeufe SET tokens=tokens+?1, kosten_mikro=kosten_mikro+?2 WHERE id=?3",
                  [&](SQLite::Statement& s) {
                      s.bind(1, aus.tokens_ein + aus.tokens_aus);
                      s.bind(2, aus.kosten_mikro);
                      s.bind(3, lauf_id);
                  });
        lauf_melden(zustand, konto_id, lauf_id);
        if (aus.zustand == "fertig" || budget)
            return {aus.zustand, aus.text};
        if (aus.zustand == "gestoppt")
            return {einzeln_gestoppt ? "gestoppt_schritt" : "gestoppt", aus.text};
        gemerkt = {"fehler", aus.fehler.value_or("")};
    }
    return gemerkt;
}

void zeitgrenze_ueberwachen(const ereignisse::ServerZustand& zustand, const std::string& lauf_id,
                            int64_t sekunden, const std::shared_ptr<LaufSteuerung>& steuerung) {
    const int64_t warten = sekunden >= 2 ? std::min<int64_t>(sekunden, 10ll * 365 * 86400) : 1;
    zustand.uhr().nach(std::chrono::seconds(warten),
                       [z = ereignisse::ServerZustand(zustand), lauf_id, steuerung]() mutable {
                           // A run whose loop has ended is left alone, also when a new run got its handle
                           // meanwhile.
                           if (laufsteuerung_finden(lauf_id) != steuerung)
                               return;
                           steuerung->zeit_abgelaufen.store(true);
                           for (const auto& chat : steuerung->chats_kopieren()) {
                               try {
                                   laufzeit::antwort_abbrechen(z, chat, "Zeitgrenze des Workflows erreicht.");
                               } catch (const std::exception&) {
                               }
                           }
                       });
}

} // namespace workflows
