#pragma once
// Result delivery: what a run produced becomes a numbered version of a named artefact (a page or a
// download). The publish tool, the source and origin checks, the version writing and the name of a
// result.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "artefakte/artefakte.hpp"
#include "db/db.hpp"
#include "ereignisse/ereignisse.hpp"
#include "werkzeuge/werkzeuge.hpp"

namespace ergebnisse {

// The user's PC as the place of a run, reached through the desktop app (which lies above this
// module, so the run hands the reading in): a file's bytes and a folder's entry names (folders end
// in "/"), each or the error text. Paths are absolute Windows paths.
struct PcZugang {
    std::function<std::variant<std::string, std::string>(const std::string& pfad)> datei_lesen;
    std::function<std::variant<std::vector<std::string>, std::string>(const std::string& ordner)>
        ordner_lesen;
};

// The run a result comes from: its tool context (path rules) and the ids the run knows.
struct Laufbezug {
    ereignisse::ServerZustand zustand;
    const werkzeuge::Werkzeugumgebung& umgebung;
    std::optional<std::string> konto, chat, projekt, nachricht;
    // Whether the account may store new content on this server; none: it may. The chat services
    // that know the rule live above this module and hand it in.
    std::function<bool(const std::string& konto)> speichern_erlaubt;
    // Present when the run works on the user's PC: Windows paths are read there.
    std::shared_ptr<const PcZugang> pc = {};
};

// The origin of a publication; every field is used trimmed, a blank optional field counts as absent.
struct Herkunft {
    std::string herkunft;
    std::optional<std::string> konto, projekt, chat, nachricht, rollenlauf, quelle;
};

// What a caller asks the publish step for.
struct ErgebnisWunsch {
    std::string name;
    std::string art; // "seite" or "datei"
    std::string herkunft;
    std::string notiz, notiz_wieder;
    std::optional<std::string> titel;
    bool name_gegeben = false;
    bool nur_bekannte = false; // publish only when the source has a result already
};

// A resolved source: a file of the server's own file system, one on the run's worker node, or one
// on the user's PC.
struct ErgebnisQuelle {
    enum Ortsart { lokal, node, pc } ortsart = lokal;
    std::shared_ptr<const werkzeuge::Werkzeugort> ort; // the node that reads the file and lists its folder
    std::shared_ptr<const PcZugang> pc_zugang;         // pc
    std::filesystem::path pfad;                        // lokal
    std::string fern_pfad; // node: relative to its folder or absolute; pc: the Windows path
    std::string dateiname;
    std::optional<std::string> quelle; // the key that finds the file again across runs
};

struct Veroeffentlicht {
    std::string name;
    int64_t fassung = 0;
};
struct NichtsVeroeffentlicht {};
// An error text (one German sentence), nothing published, or name and version.
using Ergebnis = std::variant<std::string, NichtsVeroeffentlicht, Veroeffentlicht>;

inline constexpr uint64_t GROESSE_GRENZE = 26214400; // 25 MB

// --- names ---

// The last path component; "\" counts as "/", a trailing "/" is ignored.
std::string dateiname_holen(std::string_view pfad);
// 1 to 64 bytes of a-z, 0-9 and "-", not starting with "-".
bool name_gueltig(std::string_view name);
// 1 to 120 bytes, no leading ".", none of "/", ":", "\", NUL and no control character.
bool dateiname_gueltig(std::string_view name);
// A slug of the title, "-" and a short tag of the id; at most 64 characters, always a valid name.
std::string ergebnis_name(std::string_view titel, std::string_view id);

// --- sources and origin ---

// Whether the path is a key or secrets file or lies in such a folder.

// The released folders of the run: the context's own and those its folder-rights provider names.
std::vector<std::string> freigegebene_ordner(const werkzeuge::Werkzeugumgebung& umgebung);
std::variant<ErgebnisQuelle, std::string>
quelle_aufloesen(const Laufbezug& bezug, const std::vector<std::string>& freigegeben, std::string_view pfad);
// The entry names of a folder on the source's place (folders end in "/"), or the error text.
// A file of the source's place (node or PC) as bytes, or the error text as the place words it.
std::variant<std::string, std::string> datei_lesen(const ErgebnisQuelle& quelle, const std::string& pfad);
std::variant<std::vector<std::string>, std::string> ordner_lesen(const ErgebnisQuelle& quelle,
                                                                 std::string_view ordner);
// The name below the folder with the separator; an empty folder gives the name alone.
std::string pfad_anhaengen(std::string_view ordner, char trenner, std::string_view name);
std::optional<std::string> projekt_pruefen(db::Datenbank::Sperre& db, const std::optional<std::string>& id,
                                           const std::string& konto);
// None when the run has no account.
std::optional<Herkunft> herkunft_ermitteln(const Laufbezug& bezug, std::string_view herkunft,
                                           const std::optional<std::string>& quelle);
struct BekanntesErgebnis {
    std::string name, art;
    std::optional<std::string> projekt;
};
// The artefact of the account's latest version with this source key.
std::optional<BekanntesErgebnis> ergebnis_zur_quelle(db::Datenbank& datenbank, const std::string& konto,
                                                     const std::string& quelle);
// The artefact name of a new result, or the error text.
std::variant<std::string, std::string> freien_namen_finden(db::Datenbank& datenbank, std::string_view name,
                                                           std::string_view art, const Herkunft& herkunft,
                                                           bool name_gegeben);

// --- versions ---

struct Befund {
    std::string besitzer;
    std::optional<std::string> projekt, chat, nachricht;
};
// The checks before a version is written: the error text or the owner and the checked ids.
std::variant<Befund, std::string> veroeffentlichung_pruefen(db::Datenbank::Sperre& db,
                                                            const std::string& name, const Herkunft& herkunft,
                                                            const std::optional<artefakte::Artefakt>& da,
                                                            std::string_view art);
// Copies the folder's tree: folders and regular files only; entries whose name begins with ".",
// symbolic links and special files are left out (a link could carry a file from outside the run's
// reach into a page). Counts the files and bytes copied; the first error's text.
std::optional<std::string> ordner_kopieren(const std::filesystem::path& quelle,
                                           const std::filesystem::path& ziel, uint64_t& dateien,
                                           uint64_t& bytes);
// Whether a folder beside a page holds its pictures and goes with it: "bilder…" or "assets".
bool bilder_ordner(std::string_view name);
int64_t naechste_fassung(db::Datenbank::Sperre& db, const std::optional<artefakte::Artefakt>& da,
                         const std::optional<std::string>& nachricht);
// A page version from a folder with index.html or from one HTML file (with its picture folders).
// Holds the database lock throughout; sends no event.
std::variant<int64_t, std::string> fassung_veroeffentlichen(
    const ereignisse::ServerZustand& zustand, const std::string& name, const std::filesystem::path& quelle,
    const std::optional<std::string>& titel, const std::optional<std::string>& beschreibung,
    const std::optional<std::string>& gruppe, const Herkunft& herkunft, const std::string& notiz);
// A file version from its bytes.
std::variant<int64_t, std::string>
datei_fassung_veroeffentlichen(const ereignisse::ServerZustand& zustand, const std::string& name,
                               std::string_view inhalt, const std::string& dateiname,
                               const std::optional<std::string>& titel, const Herkunft& herkunft,
                               const std::string& notiz);

// --- publishing ---

// None when the account may store new content, else the refusal.
std::optional<std::string> speichern_pruefen(const Laufbezug& bezug, const std::string& konto);
// The publish step shared by the tool and the delivery after tools.
Ergebnis artefakt_veroeffentlichen(const Laufbezug& bezug, std::string_view pfad,
                                   const ErgebnisWunsch& wunsch);
// The tool `artefakt_veroeffentlichen`: answer text and whether it failed.
std::pair<std::string, bool> werkzeug_veroeffentlichen(const Laufbezug& bezug, const nlohmann::json& args);
// The name of the project the artefact belongs to; none without one or on a failed query.
std::optional<std::string> artefakt_projekt_name(db::Datenbank& datenbank, const std::string& name);
// The path of a "Bild gespeichert: {pfad} (…)" answer.
std::optional<std::string> bildpfad_aus_meldung(std::string_view text);

} // namespace ergebnisse
