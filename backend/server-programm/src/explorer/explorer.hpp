#pragma once
// The file explorer: the places an account's agents work in (the work folder and project folders
// on this server or on the worker node, the user's PC, a run on the PC, the VM), the cleaning of
// relative paths and the link-aware guard of server paths, the rights per path that the agents'
// file tools obey, the listing, reading and changing of files, a project's folder on the PC, and
// the worker-node file access of the office workspace.
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "ereignisse/ereignisse.hpp"
#include "werkzeuge/werkzeuge.hpp"

namespace http {
class Router;
}

namespace explorer {

// ---------------------------------------------------------------- what comes from above
// The desktop bridge, the PC runs, the chat dispatch's checks and the VM runs lie above the
// explorer; the program hands them in with the router.
struct Dienste {
    // A PC file command ("pc.liste", "pc.lesen") for one path to the account's desktop app (90 s):
    // the app's reply or the failure text.
    std::function<std::variant<nlohmann::json, std::string>(const std::string& konto, std::string_view typ,
                                                            const std::string& pfad)>
        pc_pfad_befehl;
    // One tool command ("liste", "lesen") to the run on the PC that belongs to the message, with the
    // base time in seconds: the reply or the failure text.
    std::function<std::variant<nlohmann::json, std::string>(const std::string& konto, const std::string& lauf,
                                                            std::string_view name, nlohmann::json args,
                                                            uint64_t sekunden)>
        pc_befehl;
    // The account's Main agent on the owner's connected main PC (the caller holds the lock).
    std::function<bool(db::Datenbank::Sperre& db, const std::string& konto,
                       const std::optional<std::string>& agent, std::string_view ort)>
        haupt_pc;
    // Whether the account may store new content on this server.
    std::function<bool(ereignisse::ServerZustand& zustand, const std::string& konto)> cloud_speichern_erlaubt;
    // The VM place of the account's chat, or why there is none.
    std::function<std::variant<std::shared_ptr<const werkzeuge::Werkzeugort>, std::string>(
        const ereignisse::ServerZustand& zustand, const std::string& konto, const std::string& chat)>
        vm_ort_bauen;
    // Whether work on the worker node is switched on (the caller holds the lock).
    std::function<bool(db::Datenbank::Sperre& db)> node_aktiv;
};

// ---------------------------------------------------------------- roots and paths

// The root of the work folders: the local path on a local install when one is given, else the
// configured work folder, else "zelta-arbeit" in the temporary folder. Never fails.
std::filesystem::path arbeitsordner_wurzel(const ereignisse::ServerKonfig& konfig,
                                           const std::optional<std::filesystem::path>& lokal);
// The account's work root: on a local install with a local work path that path, otherwise the root
// of the work folders joined with the account id.
std::filesystem::path konto_wurzel(const ereignisse::ServerZustand& zustand, const std::string& konto_id);

// The root of one explorer request.
struct ExplorerWurzel {
    std::filesystem::path wurzel; // the work root, the project folder below it, or its `lokal_pfad`
    std::string ordner;           // the project's folder text, normalised; empty without a project
    nlohmann::json projekt;       // null, or {id, name, lokal_pfad[, ort "pc"]}
};
// 404 "nicht_gefunden" for a project that is not the account's, 500 "intern" on a database error,
// the path refusal for a stored folder that leaves the work root. Only a missing or empty id counts
// as no project.
ExplorerWurzel projekt_ordner_lesen(const ereignisse::ServerZustand& zustand, const std::string& konto_id,
                                    const std::optional<std::string>& projekt_id);

// Trimmed, "\" as "/", empty and "." parts dropped; a ".." part or a drive as first part is refused
// with 400 "pfad_ungueltig" "Pfad liegt außerhalb des Arbeitsordners.". The empty result is the root.
std::string pfad_normalisieren(std::string_view pfad);
// The same rule under its older name.
inline std::string pfad_bereinigen(std::string_view pfad) {
    return pfad_normalisieren(pfad);
}
// The normalised path inside a project root: a path that begins with the project's folder text and
// "/" (as listings show their entries) loses that prefix.
std::string projekt_relativ(const ExplorerWurzel& w, std::string_view pfad);

// The path on the main PC: absolute Windows paths unchanged, relative ones below the PC workspace
// "C:/KVT/Zelta OS/workspace"; "/" separators, upper-case drive. 400 "Pfad ungültig." otherwise.
inline constexpr std::string_view PC_ARBEITSORDNER = "C:/KVT/Zelta OS/workspace";
std::string pc_pfad(std::string_view pfad);

// The local root joined with the normalised path. The guard follows links: the nearest existing
// path on the way must lie, resolved, inside the resolved root, else the path counts as outside.
// With `letzte_verknuepfung` the last part may itself be a link (its own entry is meant, as when
// deleting it); only its folder is resolved then.
std::filesystem::path lokal_pfad(const std::filesystem::path& wurzel, std::string_view pfad,
                                 bool letzte_verknuepfung = false);
// The older name of the join without the guard's refusal for links (the caller checks them).
std::filesystem::path lokal_pfad_bilden(const std::filesystem::path& ordner, std::string_view pfad);

// A folder on the worker node reached over ssh.
struct NodeOrt {
    werkzeuge::node::NodeUmgebung zugang;
    std::string wurzel; // absolute, without trailing "/"
    // Mounted folders of the place; the places built here carry none.
    std::optional<werkzeuge::arbeitsraum::Arbeitsraum> einbindungen{};
};
// The node root of the account (`node.wurzel` for the account of `node.konto`), or none.
std::optional<std::string> node_wurzel_lesen(db::Datenbank::Sperre& db, const std::string& konto_id);
NodeOrt node_ort_bauen(db::Datenbank::Sperre& db, const std::string& node_wurzel, const std::string& ordner);
// The node place of a request: none on a local install; the account's node home when node work is
// on and no project is given; else the node root of the account with the project folder.
std::optional<NodeOrt> node_ort(const Dienste& d, const ereignisse::ServerZustand& zustand,
                                const std::string& konto_id, const std::string& ordner);
// The path text on the node; 400 for the mounted-folder collection or an unknown mounted folder.
std::string ort_pfad(const NodeOrt& ort, std::string_view pfad);
// Refuses a change to the collection, a mounted folder's top or below a read-only mount.
void eingebunden_pruefen(const NodeOrt& ort, std::string_view pfad);
// Whether the path lies in the collection or a read-only mounted folder.
bool ort_schreibgeschuetzt(const std::optional<NodeOrt>& ort, std::string_view rel);

// The account's latest message with a place: its id when it ran on the PC, its chat when in the VM.
std::optional<std::string> letzter_ort_pc(const ereignisse::ServerZustand& zustand,
                                          const std::string& konto_id);
std::optional<std::string> letzter_ort_vm(const ereignisse::ServerZustand& zustand,
                                          const std::string& konto_id);
// Whether the message's agent is the account's Main agent on the owner's connected main PC.
bool haupt_pc_direkt(const Dienste& d, const ereignisse::ServerZustand& zustand, const std::string& konto_id,
                     const std::string& nachricht_id);
// (message id, project folder name) when the project is mirrored on the PC by the latest run there.
std::optional<std::pair<std::string, std::string>>
pc_projekt_spiegel(const Dienste& d, const ereignisse::ServerZustand& zustand, const std::string& konto_id,
                   const std::optional<std::string>& projekt);
// {"ort", "text"} of the account's latest message with a place, for the server and node listings;
// null without one.
nlohmann::json letzter_lauf(const ereignisse::ServerZustand& zustand, const std::string& konto_id);
// Whether the account's latest chat message with a place ran on the PC or in the VM.
bool ort_ist_pc(const ereignisse::ServerZustand& zustand, const std::string& konto_id);
bool ort_ist_vm(const ereignisse::ServerZustand& zustand, const std::string& konto_id);

// ---------------------------------------------------------------- rights per path

// The nearest stored right of the key or a key above it ("schreiben" without one, "gesperrt" when
// the table cannot be read). The caller holds the lock.
std::string datei_recht_lesen(db::Datenbank::Sperre& db, const std::string& konto_id,
                              std::string_view schluessel);
// The key of a path of the explorer: the project folder and the normalised path joined.
std::string recht_schluessel(std::string_view ordner, std::string_view rel);
// Locked: a part beginning with "tresorsperre" (any case), or the right "gesperrt". Takes the lock.
bool datei_gesperrt(const ereignisse::ServerZustand& zustand, const std::string& konto_id,
                    std::string_view ordner, std::string_view pfad);
// The same for a path below a local folder of the account (the WOPI host's files).
bool pfad_gesperrt(const ereignisse::ServerZustand& zustand, const std::string& konto_id,
                   const std::filesystem::path& ordner, std::string_view pfad);

// ---------------------------------------------------------------- shared operations

// One single-quoted POSIX shell word, the text unchanged inside.
using werkzeuge::shell_zitieren;
// "existiert" → 400 existiert, "fehlt" → 400 pfad_ungueltig, else `node_fehler_text`.
lib::Fehler node_fehler(std::string_view text);
// 400 "datei_fehler" "NODE: " and the first 300 characters.
lib::Fehler node_fehler_text(std::string_view text);
// "[ordner_fehlt]…" → 400 pc_ordner_fehlt, else 400 pc_fehler with the text.
lib::Fehler pc_fehler(std::string_view text);
// 400 "existiert" when anything (a link too) is at the path.
void ziel_frei_pruefen(const std::filesystem::path& pfad);
// Copies the file or the folder with everything below it; links are never copied.
std::error_code ordner_kopieren(const std::filesystem::path& von, const std::filesystem::path& nach);
struct ListenEintrag {
    std::string name;
    bool ordner = false;
    std::optional<uint64_t> groesse;
};
// "kind TAB size TAB name"; none for a line without two tabs.
std::optional<ListenEintrag> listen_zeile_lesen(std::string_view zeile);
bool eintrag_vor(const nlohmann::json& a, const nlohmann::json& b);
void eintraege_sortieren(std::vector<nlohmann::json>& eintraege);
// One command on the node (60 s), with optional standard input: its output or the error text.
std::variant<std::string, std::string>
befehl_ausgabe(const NodeOrt& ort, const std::string& befehl,
               const std::optional<std::string>& eingabe = std::nullopt);

// ---------------------------------------------------------------- the VM place

// A place that answers every fallible operation with its message.
std::shared_ptr<const werkzeuge::Werkzeugort> fehler_ort(std::string meldung);
// The VM place, or a place that says why the VM is not ready and that the run stays there.
std::shared_ptr<const werkzeuge::Werkzeugort> vm_nicht_bereit_melden(const Dienste& d,
                                                                     const ereignisse::ServerZustand& zustand,
                                                                     const std::string& konto_id,
                                                                     const std::string& chat_id);

// ---------------------------------------------------------------- worker-node file access

// One file on this server's disk (`node` none) or on the worker node.
struct DateiOrt {
    std::string pfad;
    std::optional<NodeOrt> node;
};
bool node_datei_existiert(const DateiOrt& ort);
std::string node_datei_lesen(const DateiOrt& ort);
void node_datei_schreiben(const DateiOrt& ort, const std::string& pfad, std::string_view bytes);
std::string nachbar_pfad(const DateiOrt& ort, std::string_view name);

// The server-disk forms: whether the path is an existing regular file (links followed); the whole
// file (404 "nicht_gefunden", else 400 "datei_fehler" "Lesen: {}"); the bytes written whole, its
// folders first, through a synced temporary file renamed over it ("Ordner: {}", "Schreiben: {}").
bool node_datei_existiert(const std::filesystem::path& datei);
std::string node_datei_lesen(const std::filesystem::path& datei);
void node_datei_schreiben(const std::filesystem::path& ziel, std::string_view bytes);
std::filesystem::path nachbar_pfad(const std::filesystem::path& datei, std::string_view name);

// ---------------------------------------------------------------- requests

// The decoded values of the named members of a query record, in the order of the names; other
// members are skipped. A malformed escape or a member given twice is refused with 400 as plain text
// (lib::TextFehler). The office routes read their queries the same way.
std::vector<std::optional<std::string>> abfrage_felder(std::string_view abfrage,
                                                       std::initializer_list<std::string_view> namen);

struct PfadAbfrage {
    std::optional<std::string> projekt, pfad;
};
struct Schreiben {
    std::optional<std::string> projekt;
    std::string pfad;
    std::optional<std::string> inhalt;
};
struct Verschieben {
    std::optional<std::string> projekt;
    std::string von, nach;
    bool kopieren = false;
};
struct Recht {
    std::optional<std::string> projekt;
    std::string pfad, recht;
};
struct Lokal {
    std::optional<std::string> pfad;
};

nlohmann::json ordner_auflisten(const Dienste& d, ereignisse::ServerZustand& zustand,
                                const std::string& konto_id, const PfadAbfrage& q);
nlohmann::json datei_lesen(const Dienste& d, ereignisse::ServerZustand& zustand, const std::string& konto_id,
                           const PfadAbfrage& q);
nlohmann::json ordner_anlegen(const Dienste& d, ereignisse::ServerZustand& zustand,
                              const std::string& konto_id, const Schreiben& s);
nlohmann::json datei_schreiben(const Dienste& d, ereignisse::ServerZustand& zustand,
                               const std::string& konto_id, const Schreiben& s);
nlohmann::json verschieben(const Dienste& d, ereignisse::ServerZustand& zustand, const std::string& konto_id,
                           const Verschieben& v);
nlohmann::json loeschen(const Dienste& d, ereignisse::ServerZustand& zustand, const std::string& konto_id,
                        const PfadAbfrage& q);
nlohmann::json recht_setzen(ereignisse::ServerZustand& zustand, const std::string& konto_id, const Recht& r);
nlohmann::json lokal_setzen(ereignisse::ServerZustand& zustand, const std::string& konto_id,
                            const std::string& projekt_id, const Lokal& l);

// The eight explorer routes under /api/v1/explorer and PUT /api/v1/projekte/{id}/lokal.
http::Router router(Dienste dienste);

} // namespace explorer
