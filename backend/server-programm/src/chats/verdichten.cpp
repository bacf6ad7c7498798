// Compaction of a stored chat before an answer: the older part of the history becomes one summary
// (or, after a change of model, a hand-over written by the previous model when it can), stored as
// a summary message together with its record, and the request answers on the shortened history.
#include "agent/agent.hpp"
#include "chats/aufgabenliste.hpp"
#include "chats/chats.hpp"
#include "chats/pfleger.hpp"
#include "chats/runden.hpp"
#include "chats/verdichtung.hpp"
#include "chats/zugang.hpp"
#include "lib/lib.hpp"
#include "main_agent/main_agent.hpp"
#include "plaene/plaene.hpp"

#include <chrono>
#include <iostream>

#include <fmt/format.h>

namespace chats {

std::variant<std::string, modelle::ModellFehler> modell_text_holen(const modelle::ModellAnfrage& anfrage,
                                                                   const modelle::ModellZugang& zugang) {
    std::string text;
    modelle::ModellErgebnis fehler;
    {
        // Only the text counts; thinking, usage and the rest are dropped and nothing is shown live.
        modelle::DirektKanal kanal([&](modelle::ModellEreignis& e) { modelle::text_sammeln(text, e); });
        fehler = modelle::befehl::modell_aufrufen(zugang, anfrage, kanal.sender(), {});
    }
    if (fehler)
        return *fehler;
    return text;
}

namespace {

// One summary (or hand-over) written by the given model.
std::variant<std::string, modelle::ModellFehler> zusammenfassen(const Verdichtungsplan& plan,
                                                                const modelle::ModellZugang& zugang,
                                                                const std::string& modell, uint32_t fenster) {
    auto antwort = modell_text_holen(verdichtung_auftrag_bauen(plan, modell, fenster), zugang);
    if (auto* f = std::get_if<modelle::ModellFehler>(&antwort))
        return *f;
    std::string text = lib::trimmen_unicode(std::get<std::string>(antwort));
    if (text.empty())
        return modelle::ModellFehler{"antwort_leer", "Keine Zusammenfassung erhalten."};
    if (plan.zwischenstand)
        text += "\n\nZwischenstand: " + *plan.zwischenstand;
    if (plan.aufgaben_text)
        text += "\n\n" + *plan.aufgaben_text;
    if (plan.uebergabe && !text.starts_with("# "))
        text = "# Übergabe\n\n" + text;
    return text;
}

} // namespace

std::string nachlade_kontext_bauen(ereignisse::ServerZustand& zustand, const std::string& chat_id) {
    std::string agent, konto_id, auftrag, schluessel, bezeichnung = "des Agenten";
    std::vector<std::string> bereiche;
    try {
        auto db = zustand.db();
        auto gefunden = chat_agent_finden(db, chat_id);
        if (!gefunden)
            return {};
        agent = *gefunden;
        std::optional<std::string> projekt;
        {
            auto& s = db.sql("SELECT konto_id, projekt_id, auftrag FROM agenten WHERE id=?1");
            s.bind(1, agent);
            if (!s.executeStep())
                return {};
            konto_id = s.getColumn(0).getString();
            if (!s.getColumn(1).isNull())
                projekt = s.getColumn(1).getString();
            auftrag = s.getColumn(2).getString();
        }
        schluessel = projekt.value_or(agent);
        if (projekt) {
            try {
                auto& p = db.sql("SELECT name, plan_bereich FROM projekte WHERE id=?1");
                p.bind(1, *projekt);
                if (p.executeStep()) {
                    if (!p.getColumn(0).getString().empty())
                        bezeichnung = p.getColumn(0).getString();
                    if (!p.getColumn(1).isNull()) {
                        const std::string liste = p.getColumn(1).getString();
                        for (size_t anfang = 0; anfang <= liste.size();) {
                            size_t ende = std::min(liste.find(',', anfang), liste.size());
                            auto bereich =
                                lib::klein_unicode(lib::trimmen_unicode(liste.substr(anfang, ende - anfang)));
                            if (!bereich.empty())
                                bereiche.push_back(std::move(bereich));
                            anfang = ende + 1;
                        }
                    }
                }
            } catch (const std::exception&) {
            }
        }
    } catch (const std::exception&) {
        return {};
    }
    std::vector<std::string> teile;
    {
        auto db = zustand.db();
        if (auto zeilen = entscheidungen::buch_text(db, agent); !zeilen.empty())
            teile.push_back(
                "## Entscheidungs-Buch (letzte 40 Zeilen, wortgleich aus der Datenbank, neueste zuerst)\n" +
                zeilen);
    }
    // The plan reads take the lock per statement: not held here.
    if (auto plaene = plaene::plan_kurzstand(*zustand.datenbank, konto_id, bereiche, auftrag, 12))
        teile.push_back(std::move(*plaene));
    {
        auto db = zustand.db();
        if (auto stand = entscheidungen::stand_text(db, schluessel, bezeichnung, zustand.uhr().jetzt_ms());
            !stand.empty())
            teile.push_back(std::move(stand));
    }
    if (teile.empty())
        return {};
    std::string aus = "# Nachgeladen nach dem Verdichten\n\n";
    for (size_t i = 0; i < teile.size(); ++i)
        aus += (i ? "\n\n" : "") + teile[i];
    return aus;
}

void verdichten(Verdichtungsplan plan, ereignisse::ServerZustand& zustand, const std::string& konto_id,
                const std::string& chat_id, modelle::ModellZugang& zugang, modelle::ModellAnfrage& anfrage,
                const std::string& grund) {
    const auto beginn = std::chrono::steady_clock::now();
    const uint32_t vorher = tokens_schaetzen(plan.aelter) + tokens_schaetzen(plan.behalten);
    if (!hat_text(anfrage.modell)) {
        std::cerr << fmt::format("chat {}: Verdichtung uebersprungen: kein_modell\n", chat_id);
        return;
    }
    // The tasks of the older part are saved first: they outlive the summary.
    auto aufgaben = chat_aufgaben::aufgaben_sichern(zustand, chat_id, anfrage.modell, plan, zugang,
                                                    agent::kontext_groesse(zugang.anbieter, anfrage.modell));
    if (auto* fehler = std::get_if<std::string>(&aufgaben)) {
        std::cerr << fmt::format("chat {}: Verdichtung abgebrochen, Aufgaben nicht gesichert: {}\n", chat_id,
                                 *fehler);
        return;
    }
    if (auto block = chat_aufgaben::liste_schreiben(
            std::get<std::vector<chat_aufgaben::ChatAufgabe>>(aufgaben), false))
        anfrage.system = chat_aufgaben::liste_ersetzen(anfrage.system, *block);
    std::optional<std::string> text;
    std::string schreiber_anbieter = zugang.anbieter, schreiber_modell = anfrage.modell;
    // The previous model knows the conversation best: it writes the hand-over when it still can.
    auto altes_modell = std::exchange(plan.uebergabe_modell, std::nullopt);
    auto altes_anbieter = std::exchange(plan.uebergabe_anbieter, std::nullopt);
    if (altes_modell && altes_anbieter && hat_text(*altes_modell)) {
        std::optional<modelle::ModellZugang> alt_zugang;
        try {
            auto db = zustand.db();
            alt_zugang = modell_zugang_waehlen(zustand, db, konto_id, *altes_anbieter, std::nullopt).zugang;
        } catch (const std::exception&) {
        }
        if (alt_zugang) {
            auto alt = zusammenfassen(plan, *alt_zugang, *altes_modell,
                                      agent::kontext_groesse(*altes_anbieter, *altes_modell));
            if (auto* t = std::get_if<std::string>(&alt)) {
                text = std::move(*t);
                schreiber_anbieter = *altes_anbieter;
                schreiber_modell = *altes_modell;
            }
        }
    }
    if (!text) {
        auto neu = zusammenfassen(plan, zugang, anfrage.modell,
                                  agent::kontext_groesse(zugang.anbieter, anfrage.modell));
        if (auto* f = std::get_if<modelle::ModellFehler>(&neu)) {
            std::cerr << fmt::format("chat {}: {} fehlgeschlagen: {} {}\n", chat_id,
                                     plan.uebergabe ? "Uebergabe" : "Zusammenfassung", f->code, f->meldung);
            return;
        }
        text = std::move(std::get<std::string>(neu));
    }
    // What the database knows word for word is carried over as it stands, not through the summary.
    if (auto nachgeladen = nachlade_kontext_bauen(zustand, chat_id); !nachgeladen.empty())
        text = fmt::format("{}\n\n{}", *text, nachgeladen);
    auto verlauf = zusammenfassung_einsetzen(*text, plan.behalten);
    const uint32_t nachher = tokens_schaetzen(verlauf);
    const auto dauer =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - beginn)
            .count();
    try {
        // The summary and its record go together: without both the history stays as it was.
        auto db = zustand.db();
        db::Transaktion schreiben(db.verbindung());
        auto& s =
            db.sql("INSERT INTO nachrichten(id, chat_id, rolle, text, anbieter, modell, zustand, ts) VALUES "
                   "(?1, ?2, 'zusammenfassung', ?3, ?4, ?5, 'fertig', ?6)");
        s.bind(1, lib::zufall_kennung(10));
        s.bind(2, chat_id);
        s.bind(3, *text);
        s.bind(4, schreiber_anbieter);
        s.bind(5, schreiber_modell);
        s.bind(6, plan.schnitt_zeit);
        s.exec();
        verdichtung_eintragen(db, chat_id, vorher, nachher, dauer, grund, schreiber_modell);
        schreiben.commit();
    } catch (const std::exception& e) {
        std::cerr << fmt::format("chat {}: Verdichtung nicht gespeichert: {}\n", chat_id, e.what());
        return;
    }
    anfrage.nachrichten = std::move(verlauf);
}

} // namespace chats
