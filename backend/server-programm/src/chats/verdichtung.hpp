#pragma once
// Where a long chat history is cut for compaction: the older part that gets summarised, the newest
// part that goes on word for word, and the check before an answer whether a cut is due at all.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "db/db.hpp"
#include "ereignisse/ereignisse.hpp"
#include "modelle/modelle.hpp"

namespace chats {

struct Verdichtungsplan {
    std::vector<modelle::ModellNachricht> aelter, behalten;
    std::string schnitt_zeit; // time of the last older message; now when the time list has none
    bool uebergabe = false;   // the cut is due to a change of model
    std::optional<std::string> uebergabe_modell;   // set later by the caller with the hand-over access
    std::optional<std::string> uebergabe_anbieter; // the provider of that model
    std::optional<std::string> aufgaben_text;      // the saved task list, placed under the summary
    std::optional<std::string> zwischenstand;      // the agent's short state report, under the summary
};

// The cut for a token budget: the newest messages that fit a quarter of it are kept (at least the
// last one, starting at a user message); nothing when fewer than two messages or all of it fits.
std::optional<Verdichtungsplan>
verdichtung_schneiden(const std::vector<modelle::ModellNachricht>& nachrichten,
                      const std::vector<std::string>& zeiten, uint32_t budget, bool uebergabe);
// Before an answer: a plan only when the history's estimate exceeds window × share.
std::optional<Verdichtungsplan> verdichtung_planen(const std::vector<modelle::ModellNachricht>& nachrichten,
                                                   const std::vector<std::string>& zeiten, uint32_t fenster,
                                                   bool uebergabe, double anteil);
// The same after a change of model: the plan is a hand-over.
std::optional<Verdichtungsplan> uebergabe_planen(const std::vector<modelle::ModellNachricht>& nachrichten,
                                                 const std::vector<std::string>& zeiten, uint32_t fenster,
                                                 double anteil);

// window × share as a whole token count within 0..4294967295 (fractions dropped).
uint32_t verdichtung_budget(uint32_t fenster, double anteil);

// --- compaction inside a running agent turn ---

// The cut of a turn's history for a token figure: the newest messages that fit a quarter of it
// stay (at least the last), tool results stay with the call that asked for them; nothing when the
// history has fewer than three messages or no cut after the first one exists.
std::optional<Verdichtungsplan> verlauf_schneiden(const std::vector<modelle::ModellNachricht>& nachrichten,
                                                  uint32_t budget);
// The summary (or hand-over) request for the older part of a plan.
modelle::ModellAnfrage verdichtung_auftrag_bauen(const Verdichtungsplan& plan, const std::string& modell,
                                                 uint32_t fenster);
// The summary message followed by the kept messages; no two user messages in a row.
std::vector<modelle::ModellNachricht>
zusammenfassung_einsetzen(const std::string& zusammenfassung,
                          const std::vector<modelle::ModellNachricht>& behalten);
// One row of `verdichtungen`; the caller holds the lock. Throws on a database error.
void verdichtung_eintragen(db::Datenbank::Sperre& db, const std::string& chat_id, uint32_t vorher,
                           uint32_t nachher, int64_t dauer_ms, const std::string& grund,
                           const std::string& modell);
// Compacts the request's history in place; the failure text leaves it as it was.
std::optional<std::string> lauf_verdichten(ereignisse::ServerZustand& zustand,
                                           const std::optional<std::string>& chat_id,
                                           modelle::ModellAnfrage& anfrage,
                                           const modelle::ModellZugang& zugang);

// --- compaction of a stored chat before an answer ---

// One model call run to its end, its text pieces as one text; nothing of it is shown or booked.
std::variant<std::string, modelle::ModellFehler> modell_text_holen(const modelle::ModellAnfrage& anfrage,
                                                                   const modelle::ModellZugang& zugang);
// Carries out the plan: the previous model (when the plan names one and it can be reached) or the
// current one writes the text; the summary message and its record are stored in one transaction,
// and only then the request's history becomes summary plus kept messages. Failures leave the
// history as it was and write one line on standard error; never throws.
// The decision book, the plans and the project status of the chat's agent as one block headed
// "# Nachgeladen nach dem Verdichten", read at the moment of a compaction; empty when there is
// nothing (or no agent). Takes the database lock itself; never fails.
std::string nachlade_kontext_bauen(ereignisse::ServerZustand& zustand, const std::string& chat_id);
void verdichten(Verdichtungsplan plan, ereignisse::ServerZustand& zustand, const std::string& konto_id,
                const std::string& chat_id, modelle::ModellZugang& zugang, modelle::ModellAnfrage& anfrage,
                const std::string& grund);

} // namespace chats
