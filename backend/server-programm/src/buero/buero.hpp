#pragma once
// The office view of agents. So far only the agent of a chat.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "buero/paket.hpp"
#include "db/db.hpp"

namespace buero {

struct ChatAgent {
    std::string id;
    std::string art; // "manager" or "helfer"
    std::string auftrag;
    std::optional<std::string> ordner; // the project's folder
    std::optional<std::string> projekt_id;
    std::string konto_id;
    std::vector<std::string> helfer; // names of its helpers, sorted
};

// The agent whose chat this is; nothing when the chat has none. Database errors propagate.
std::optional<ChatAgent> agent_des_chats(db::Datenbank::Sperre& db, const std::string& chat_id);

// The readable text of an office file (docx, xlsx, xlsm, pptx, xls, ods, csv, pdf), or an error
// text. Tables show at most `grenze` rows and then say how many were left out.
struct DateiText {
    std::string text;
    std::optional<std::string> fehler;
};
DateiText datei_als_text(std::string_view name, std::string_view inhalt, size_t grenze = 500);

// ---------------------------------------------------------------- documents of a report
// One numbered source of a report as the document builders show it.
struct ExportQuelle {
    int64_t nr = 0;
    std::string titel;
    std::string url;
};

// ---------------------------------------------------------------- minimal PDF writer
// One line of the PDF writer's line list before page layout.
struct PdfZeile {
    int groesse = 10; // font size in points
    bool fett = false;
    std::string text;
};
// A4 PDF (Helvetica and Helvetica-Bold, WinAnsiEncoding): the title, the Markdown-like lines and,
// when there are any, the sources. Needs no PDF library and never fails.
std::string pdf_aus_text(const std::string& titel, const std::string& text,
                         const std::vector<ExportQuelle>& quellen);
// Wraps one paragraph greedily at 95 characters (below 11 points) or 70 and appends its lines.
void pdf_absatz(std::vector<PdfZeile>& zeilen, bool fett, int groesse, std::string_view text);

// ---------------------------------------------------------------- PDF files
// One terminal form field: its full name and the id of its field dictionary.
struct PdfFeld {
    std::string name;
    uint32_t nummer = 0;
    uint16_t generation = 0;
};
// The filled PDF and how many entries of `werte` were applied.
struct PdfGefuellt {
    std::string bytes;
    size_t anzahl = 0;
};
// Fills the form fields named by the keys of `werte` (a JSON object, taken in key order).
Ergebnis<PdfGefuellt> pdf_formular_fuellen(const std::string& pdf, const nlohmann::json& werte);
// One PDF per page range of a text such as "1-2,3", in the order of the ranges.
Ergebnis<std::vector<std::string>> pdf_teilen(const std::string& pdf, std::string_view bereiche);

// ---------------------------------------------------------------- CSV and table lines
// The separator of a CSV text: ";" when its first line has fewer commas than semicolons, else ",".
char csv_trenner(std::string_view text);
// Rows of cell texts, cut by the separator of the first line; never fails.
std::vector<std::vector<std::string>> csv_lesen(std::string_view text);
// CSV text with the given separator; a cell holding it, a double quote or a line feed is quoted.
std::string csv_schreiben(const std::vector<std::vector<std::string>>& zeilen, char trenner);

// The rows of a table argument as cell texts, one row per element (non-lists give empty rows).
std::vector<std::vector<std::string>> tabellen_zeilen(const nlohmann::json& liste);
// "Zeile {}: | {} |" for at most `hoechstens` rows from index `ab` on, joined by line feeds.
std::string blattzeilen_text(const std::vector<std::vector<std::string>>& zeilen, size_t ab,
                             size_t hoechstens);
// What all series of one chart share. `blatt` is used in references exactly as given.
struct DiagrammKontext {
    std::string blatt;
    uint32_t kopfzeile = 0;    // zero-based
    uint32_t letzte_zeile = 0; // zero-based, the last data row
    std::optional<std::string> kategorien;
    std::string art;
};
// The markup of one series (c:ser) for the series index and the zero-based column.
std::string diagramm_reihe(const DiagrammKontext& kontext, size_t reihe, uint32_t spalte);
// The series of the first min(columns, hoechstens) columns, numbered from `erste_reihe`.
std::string diagramm_reihen(const DiagrammKontext& kontext, const std::vector<uint32_t>& spalten,
                            size_t erste_reihe, size_t hoechstens);

} // namespace buero

namespace buero::pdf {

using Tabelle = std::vector<std::vector<std::string>>;
// A range of page numbers, both ends included, from 1.
struct Bereich {
    uint32_t von = 0;
    uint32_t bis = 0;
};

// Merges two or more PDFs, input by input, into a new PDF 1.5 whose catalog holds only its page
// tree; pages take the inherited attributes of their former ancestors along.
Ergebnis<std::string> seiten_uebernehmen(const std::vector<std::string>& dateien);
// The tables of every page, found from the positions at which its content draws text; never fails.
std::vector<std::vector<Tabelle>> text_lesen(const std::string& inhalt);
// The tables in the plain text of one page, columns set apart by tabs or two blanks or more.
std::vector<Tabelle> text_glaetten(std::string_view text);
// The ranges of a range text for a document of `seiten` pages.
Ergebnis<std::vector<Bereich>> bereiche_lesen(std::string_view text, uint32_t seiten);

} // namespace buero::pdf

namespace buero::exportieren {

// A complete HTML page of the report: citations link to their source, sources as an ordered list.
// A source address becomes a link only when it is http or https.
std::string html_erstellen(const std::string& titel, const std::string& text,
                           const std::vector<ExportQuelle>& quellen);
// A .docx package of exactly three parts (content types, relations, document), A4.
std::string docx_erstellen(const std::string& titel, const std::string& text,
                           const std::vector<ExportQuelle>& quellen);
// Whether the address starts with "http://" or "https://" (letter case ignored).
bool web_adresse(std::string_view url);

} // namespace buero::exportieren

// ================================================================ the office area of users
#include <filesystem>

#include "ereignisse/ereignisse.hpp"
#include "http/http.hpp"
#include "lib/lib.hpp"
#include "werkzeuge/werkzeuge.hpp"

namespace buero {

// The route table of the office area under "/api/v1/buero/".
http::Router router();
// The edit address route and the WOPI file routes of the online office server.
http::Router wopi_router();

// The API error of a failure text of the path, read, write and space functions: 403
// "pfad_gesperrt", 507 "platz_grenze", 404 "nicht_gefunden", else 400 "buero_fehler"; the message
// is the text unchanged.
lib::Fehler fehler_zuordnen(const std::string& text);

namespace wopi {
// The address of the online office server: the setting "collabora.url" trimmed, without trailing
// "/"; none when empty.
std::optional<std::string> adresse_lesen(const ereignisse::ServerZustand& zustand);
} // namespace wopi

// 404 "nicht_gefunden" unless the chat belongs to the account.
void chat_pruefen(const ereignisse::ServerZustand& zustand, const std::string& chat_id,
                  const std::string& konto_id);

// Whether chat folders live on the worker node ("node.aktiv", else a key path is set).
bool node_aktiv(db::Datenbank::Sperre& db);

// Whether the agent is a manager without project of a staff account.
bool ist_oberster_staff_manager(db::Datenbank::Sperre& db, const std::string& agent_id);
// The storage folder of a chat below the base folder: the project's folder, the base itself for
// the top manager of a staff account, else "chats/<safe name>".
std::filesystem::path chat_ablage_pfad(const std::string& chat_id, const std::optional<ChatAgent>& agent,
                                       bool oberster_staff_manager, const std::filesystem::path& basis);

// ---------------------------------------------------------------- chat folders on the worker node
enum class NodeFall { wurzel = 0, projekt = 1, chat = 2 };
struct NodeOrdner {
    std::string pfad;
    NodeFall fall = NodeFall::chat;
};
enum class Kontextart { manager, andere, keine };
struct Arbeitskontext {
    std::optional<std::string> projekt_id, projekt_ordner;
    Kontextart art = Kontextart::keine;
};
// "node.wurzel" (absolute, more than "/") when "node.konto" names this account.
std::optional<std::string> fester_node_wurzel(db::Datenbank::Sperre& db, const std::string& konto_id);
// The account's home on the node (ZELTA_NODE_KONTEN, default /srv/users) + /live/chats/<chat>.
std::string node_chat_ordner(std::string_view konto_id, std::string_view chat_id);
NodeOrdner node_arbeitsordner(db::Datenbank::Sperre& db, const std::string& konto_id,
                              const std::string& chat_id, const Arbeitskontext& kontext);
// The chat's NODE work folder from its agent, else from its run settings; never fails.
NodeOrdner arbeitsordner_bestimmen(db::Datenbank::Sperre& db, const std::string& konto_id,
                                   const std::string& chat_id, const std::optional<ChatAgent>& agent);
// The place object of a NODE folder: with "node.attrappe_ordner" set, the substitute folder that
// stands in for the node; none while the node itself is not reachable as a place from here.
std::shared_ptr<const werkzeuge::Werkzeugort> node_ordner_befehl(db::Datenbank::Sperre& db,
                                                                 const std::string& node_pfad);

// Mirrors the files of the chat's node folder into the office area (every file, one after the
// other) while chat folders live on the node; a file pull of one path (relative, not in a released
// folder). Both go through the path guard and the space check, and neither replaces a local file
// changed since the mirror wrote it. Failures are not reported: the local state is used.
void node_spiegeln(const ereignisse::ServerZustand& zustand, const std::string& konto_id,
                   const werkzeuge::Werkzeugumgebung& u, const std::string& chat_id);
void node_datei_holen(const ereignisse::ServerZustand& zustand, const std::string& konto_id,
                      const werkzeuge::Werkzeugumgebung& u, std::string_view pfad,
                      const std::optional<std::string>& chat_id);

// The office area of the account, narrowed to a chat when one is given: its tool context with the
// chat's folder as work folder and the chat's release applied. Folders are created on the way.
werkzeuge::Werkzeugumgebung arbeitsbereich_oeffnen(const ereignisse::ServerZustand& zustand,
                                                   const std::string& konto_id,
                                                   const std::optional<std::string>& chat);

// The public address of an artefact page, "{scheme}://af.{host}/{name}/"; forwarded headers count
// only from a proxy on this machine.
std::string oeffentliche_adresse(const ereignisse::ServerZustand& zustand, const http::Anfrage& anfrage,
                                 std::string_view name);

// ---------------------------------------------------------------- folder release of a chat
// The stored folders of the chat that exist as folders now, in stored order. The caller holds the
// lock; never fails.
std::vector<std::filesystem::path> ordner_freigabe_lesen(db::Datenbank::Sperre& db,
                                                         const std::string& chat_id);
// Stores the JSON list text; the number of rows changed.
int ordner_freigabe_speichern(db::Datenbank::Sperre& db, const std::string& liste,
                              const std::string& chat_id);
// On the desktop kind: the first released folder becomes the work folder, all of them the
// released folders, and the prompt gets the line naming them. Otherwise nothing.
void ordner_freigaben_anwenden(const ereignisse::ServerZustand& zustand, const std::string& chat_id,
                               werkzeuge::Werkzeugumgebung& u, std::string& prompt);

} // namespace buero

#include "buero/xlsx.hpp"

// ---------------------------------------------------------------- office tools of agents
#include <filesystem>
#include <functional>

#include "http/http.hpp"
#include "werkzeuge/werkzeuge.hpp"

namespace buero {

// The lower-cased extension of a file name's last component; empty without one (no dot, only a
// leading dot, "..", or not valid UTF-8).
std::string datei_endung(std::string_view name);
// Table rows as "| a | b |" lines joined by line feeds, at most the first 500 rows and then the
// line "… {k} weitere Zeilen (zeilen=501-{n})".
std::string zeilen_als_text(const std::vector<std::vector<std::string>>& zeilen);
// The text of every page of a PDF, in page order, or "PDF nicht lesbar: {}".
Ergebnis<std::vector<std::string>> pdf_seiten_lesen(const std::string& inhalt);
// The values of the form fields by full name (an empty object without a form or a readable PDF).
nlohmann::json pdf_felder_lesen(const std::string& inhalt);

// A range "von-bis" (one number n means n-n), 1 ≤ von ≤ bis, or "Bereich „{}“ ungültig – z. B. 100-120.".
struct VonBis {
    uint64_t von = 0;
    uint64_t bis = 0;
};
Ergebnis<VonBis> von_bis_lesen(std::string_view text);
// Texts above 20,000 characters cut to exactly that, ending with the note to ask for less.
std::string grenze_anwenden(std::string text);
// The tool `buero_lesen` on a read file: the whole text when it fits, else an overview, or the window
// that `zeilen` (with `blatt`), `seiten` or `ab_zeichen` asks for.
Ergebnis<std::string> lesen_werkzeug(const std::filesystem::path& pfad, const std::string& inhalt,
                                     const nlohmann::json& argumente);

// The path through the path guard, or its refusal text.
Ergebnis<std::filesystem::path> pfad_ergebnis(const werkzeuge::Werkzeugumgebung& u, std::string_view pfad);
// A string member that is not blank, untrimmed; anything else is absent.
std::optional<std::string> text_argument(const nlohmann::json& argumente, std::string_view name);
// `ziel` when given, else the default name, resolved through the path guard.
Ergebnis<std::filesystem::path> ziel_pfad(const werkzeuge::Werkzeugumgebung& u,
                                          const nlohmann::json& argumente, std::string_view standardname);
// The pages of a PDF; 0 for bytes that are no PDF.
size_t pdf_seitenzahl(const std::string& pdf);
// The tool `buero_pdf`: zusammenfuegen, teilen, formular, aus_markdown, aus_docx.
Ergebnis<std::string> pdf_werkzeug(const werkzeuge::Werkzeugumgebung& u, const nlohmann::json& argumente);
// The member `wert` as the new value of a cell (null when missing).
nlohmann::json zellwert_lesen(const nlohmann::json& argumente);
struct ZelleGeaendert {
    std::string blatt; // "CSV" for CSV files
    std::optional<std::string> sicherung;
};
// Sets one cell of an xlsx, xlsm or csv file and writes it with its backup.
Ergebnis<ZelleGeaendert> datei_zelle_setzen(const werkzeuge::Werkzeugumgebung& u, std::string_view pfad,
                                            const std::optional<std::string>& blatt, const std::string& zelle,
                                            const nlohmann::json& wert);

// One call of an office tool ("buero_*"): the text for the model and whether it failed.
werkzeuge::Ausfuehrung werkzeug_ausfuehren(const werkzeuge::Werkzeugumgebung& u, std::string_view name,
                                           const nlohmann::json& argumente);

} // namespace buero

namespace buero::einfuegen {

// A PNG or JPEG picture 12 cm wide at the cell: the new workbook and "Bild in Blatt {}, Zelle {}".
Ergebnis<std::pair<std::string, std::string>> xlsx_bild(std::string_view datei,
                                                        const std::optional<std::string>& blatt,
                                                        std::string_view bild, const std::string& zelle);
// A chart (saeule, balken, linie, kreis or torte) over the range, 15 × 9 cm at the cell.
Ergebnis<std::pair<std::string, std::string>>
xlsx_diagramm(std::string_view datei, const std::optional<std::string>& blatt, const std::string& bereich,
              const std::string& art, const std::string& titel, const std::string& zelle);

} // namespace buero::einfuegen

namespace buero::aufraeumen {

// Plans the clean-up of one folder by a rule (monat, art, inhalt, datum_name) and stores the plan as
// `.zelta/aufraeumen/<id>.json` in the work folder; moves nothing.
Ergebnis<nlohmann::json> plan_erstellen(const werkzeuge::Werkzeugumgebung& u, const std::string& ordner,
                                        const std::string& regel,
                                        const std::optional<nlohmann::json>& woerter);
Ergebnis<nlohmann::json> plan_laden(const std::filesystem::path& arbeitsordner, const std::string& id);
// Replaces the plan file at once (a new file renamed over the old one).
std::optional<std::string> plan_speichern(const std::filesystem::path& arbeitsordner,
                                          const nlohmann::json& plan);
// At most 20 plans, newest first.
std::vector<nlohmann::json> plaene_auflisten(const std::filesystem::path& arbeitsordner);
std::string vorschau_text(const nlohmann::json& plan);
// The path below the base without the base's components, else whole; always with "/".
std::string relativer_pfad(const std::filesystem::path& basis, const std::filesystem::path& pfad);
// Moves one file system object; never replaces an existing target ("Ziel gibt es schon").
std::optional<std::string> verschieben(const std::filesystem::path& von, const std::filesystem::path& nach);
// Removes the emptied parent folders of the paths inside the base, deepest first.
void leere_ordner_entfernen(const std::filesystem::path& basis,
                            const std::vector<std::filesystem::path>& pfade);
// Carries the plan out: every file moves, or every move is turned back.
Ergebnis<nlohmann::json> ausfuehren(const werkzeuge::Werkzeugumgebung& u, const std::string& id);
// Moves the files of an executed plan back; what could not go back is listed in "fehler".
Ergebnis<nlohmann::json> rueckgaengig(const werkzeuge::Werkzeugumgebung& u, const std::string& id);

} // namespace buero::aufraeumen

namespace buero {

// GET and POST "/api/v1/buero/aufraeumen", POST "/api/v1/buero/aufraeumen/{id}/{aktion}", in the
// office area of the account or of one of its chats.
http::Router aufraeumen_router();

} // namespace buero
