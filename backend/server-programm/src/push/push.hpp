#pragma once
// Push, reports and voice. Fault reports (`meldungen`): users file what is wrong on a page with an
// optional screenshot, are asked one follow-up question (by a model or by fixed rules) and answer
// it; main users list all reports and close them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.hpp"
#include "ereignisse/ereignisse.hpp"
#include "http/http.hpp"
#include "modelle/modelle.hpp"

namespace meldungen {

// The follow-up question of a report and how it came about: "auto", "modell" or "regeln".
struct Rueckfrage {
    std::optional<std::string> frage;
    std::string quelle;
    bool operator==(const Rueckfrage&) const = default;
};

// What the check reads of a filed report: device and object as sent, object and description
// cleaned (trimmed, cut to 200 and 4000 characters), and whether a screenshot was stored.
struct Bericht {
    std::string_view konto_id;
    std::string_view geraet_roh;
    std::string_view objekt_roh;
    std::string_view objekt;
    std::string_view text;
    bool bild = false;
};

// The rule questions (where, what, how) that apply, joined by a line feed; nothing when none does.
std::optional<std::string> regel_fragen(std::string_view objekt, std::string_view text, bool bild);
// The model's answer read as {"rueckfrage": null | text} between its first "{" and its last "}";
// nothing when it has no usable form (then the rules decide).
std::optional<Rueckfrage> modell_antwort_lesen(std::string_view text);
// The output limit of the check from the setting `meldungen.pruef_tokens`: 300 when absent,
// unreadable or 0, at most 2000.
uint32_t pruef_tokens(const std::optional<std::string>& wert);
// The system prompt and the user message the model gets for a report.
const std::string& pruef_system();
std::string pruef_nachricht(std::string_view objekt, std::string_view text, bool bild);
// One model call with its text joined; nothing when it fails or takes longer than 15 seconds.
std::optional<std::string> modell_fragen(const ereignisse::ServerZustand& zustand,
                                         const modelle::ModellZugang& zugang,
                                         const modelle::ModellAnfrage& anfrage);
// The follow-up question of a report: none for automatic reports, else the model's (through the
// oldest main user's access, at most once a minute per reporting account) or the rules'. Never
// fails; waits at most about 15 seconds.
Rueckfrage rueckfrage_finden(const ereignisse::ServerZustand& zustand, const Bericht& bericht);

// The ids of all main user accounts; the oldest of them. A database error is thrown (ids) or
// counts as none (oldest).
std::vector<std::string> hauptnutzer_ids(db::Datenbank::Sperre& db);
std::optional<std::string> erster_hauptnutzer(db::Datenbank::Sperre& db);

// POST and GET /api/v1/meldungen, GET …/{id}/bild, PATCH …/{id}, POST …/{id}/antwort.
http::Router router();

} // namespace meldungen
