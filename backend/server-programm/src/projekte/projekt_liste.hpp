#pragma once
// The project list of an account in tree order and the one level of nesting, with the lookups and
// the log writer that all `zelta-server projekt` sub-commands share.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include <SQLiteCpp/Database.h>

namespace projekt_liste {

// Projects before areas before collecting projects; a parent with its children by the parent's
// name, the parent first; then by name, then by id.
inline constexpr const char* PROJEKT_ORDNUNG =
    "CASE p.art WHEN 'projekt' THEN 0 WHEN 'bereich' THEN 1 ELSE 2 END, COALESCE((SELECT e.name FROM "
    "projekte e "
    "WHERE e.id = p.eltern_id), p.name) COLLATE NOCASE, p.eltern_id IS NOT NULL, p.name COLLATE NOCASE, p.id";

struct ProjektKurz {
    std::string id, name, art;
    std::optional<std::string> eltern_id;
};

// A value or the German failure text shown to the administrator (index 1).
template <class T> using Ergebnis = std::variant<T, std::string>;

// The account id by e-mail (trimmed, any case); "Konto {} nicht gefunden" with the e-mail as typed.
Ergebnis<std::string> konto_suchen(SQLite::Database& v, std::string_view email);
// A project by id or name, an id winning; "Projekt {} nicht gefunden" with the key as typed.
Ergebnis<ProjektKurz> projekt_suchen(SQLite::Database& v, const std::string& konto_id,
                                     const std::string& schluessel);
// Throws the database error.
int64_t kinder_zaehlen(SQLite::Database& v, const std::string& konto_id, const std::string& projekt_id);
// One row of chat_ordnung_log; a failing insert is dropped.
void ordnung_protokollieren(SQLite::Database& v, const std::string& schritt,
                            const std::optional<std::string>& chat_id, const std::optional<std::string>& alt,
                            const std::optional<std::string>& neu, const std::string& info);
// Top-level projects of art "projekt", those whose parent is gone included; throws.
int64_t projekte_zaehlen(SQLite::Database& v, const std::string& konto_id);
// Chats that name a project that does not exist; throws.
int64_t unbekannte_zaehlen(SQLite::Database& v, const std::string& konto_id);

// {"gespraeche_mit_unbekanntem_projekt", "gespraeche_ohne_projekt", "liste", "projekte_gezaehlt"}
Ergebnis<nlohmann::json> projekte_auflisten(SQLite::Database& v, std::string_view email);
// Hangs the child under the parent, or back to the top without one.
Ergebnis<std::string> projekt_unterordnen(SQLite::Database& v, std::string_view email,
                                          const std::string& kind, const std::optional<std::string>& eltern,
                                          const std::string& rolle);

// One chat of a project to delete: its id and run description.
struct ChatZeile {
    std::string id;
    std::optional<std::string> lauf;
};

// The records of the local session a local run's chat mirrors (its `lauf` with "lokal" true and a
// "sitzung"), from the three local tables; anything else deletes nothing. Throws the database error.
void lokale_sitzung_loeschen(SQLite::Database& v, const std::string& konto_id, const nlohmann::json& lauf);
// Deletes the chats of the slice that still belong to the project, with the local-run rows a local
// run's chat mirrors; the number of chat rows deleted or the first database error.
Ergebnis<int64_t> chats_stapel_loeschen(SQLite::Database& v, std::span<const ChatZeile> chats,
                                        const std::string& konto_id, const std::string& projekt_id);
// The project's role runs and its row; throws the database error.
void projekt_eintrag_loeschen(SQLite::Database& v, const std::string& konto_id,
                              const std::string& projekt_id);
// Counts, or with `ausfuehren` deletes, the project with its chats (25 a batch, 200 ms pause after each).
Ergebnis<nlohmann::json> projekt_loeschen(SQLite::Database& v, std::string_view email,
                                          const std::string& projekt, bool mit_gespraechen, bool ausfuehren,
                                          const std::string& rolle);

// The account's projects by id: (name, art).
using ProjektKarte = std::map<std::string, std::pair<std::string, std::string>>;
// The rounds of one chat billed to one project.
struct RundenTreffer {
    std::string projekt_id, art;
    int64_t anzahl = 0;
};
// A loose chat: no project or in a collecting project, and no agent's chat.
struct ChatKandidat {
    std::string chat_id;
    std::optional<std::string> projekt_id, vorschlag;
    bool hat_projektrunden = false;
};
// Throws the database error.
ProjektKarte projekte_lesen(SQLite::Database& v, const std::string& konto_id);
// The project with a two-thirds majority of the rounds (projects first, else areas), if any.
std::optional<std::string> mehrheit_waehlen(std::span<const RundenTreffer> treffer);
// The project of a local session's mirrored chat from its rounds per project: a clear majority
// decides; otherwise a chat without project or in a collecting project gets the guessed project,
// else the area "KVT". Throws the database error.
void gespiegelten_chat_einordnen(SQLite::Database& v, const std::string& konto_id, const std::string& chat_id,
                                 const std::map<std::string, int64_t>& runden_je_projekt);
// The loose chats in id order with their proposals; throws the database error.
std::pair<std::vector<ChatKandidat>, ProjektKarte> kandidaten_sammeln(SQLite::Database& v,
                                                                      const std::string& konto_id);
// Counts, or with `ausfuehren` moves, the loose chats into their proposed projects (500 a batch).
Ergebnis<nlohmann::json> chats_zuordnen(SQLite::Database& v, std::string_view email, bool ausfuehren,
                                        const std::string& rolle);
// The assignment, then the loose chats no evidence places are deleted (25 a batch) and empty
// collecting projects removed.
Ergebnis<nlohmann::json> chats_loeschen(SQLite::Database& v, std::string_view email, bool ausfuehren,
                                        const std::string& rolle);

} // namespace projekt_liste
