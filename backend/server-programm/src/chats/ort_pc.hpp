#pragma once
// What a run needs of its place beyond the choice: the NODE work folder, the start on the user's PC
// through the desktop app, the owner's start knowledge, and the place and device texts.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "buero/buero.hpp"
#include "chats/chats.hpp"
#include "db/db.hpp"
#include "modelle/modelle.hpp"
#include "werkzeuge/werkzeuge.hpp"
#include "zugang/zugang.hpp"

namespace chats {

// ---------------------------------------------------------------- NODE work folder

using buero::Arbeitskontext;
using buero::arbeitsordner_bestimmen;
using buero::fester_node_wurzel;
using buero::Kontextart;
using buero::node_arbeitsordner;
using buero::node_chat_ordner;
using buero::node_ordner_befehl;
using buero::NodeFall;
using buero::NodeOrdner;

// The granted projects' folders as released folders, in the order of the grants: below the node
// root when there is one, else below the work root; a folder with ".." or nothing left after
// trimming "/" is skipped.
std::vector<werkzeuge::ProjektOrdner> freigabe_orte(const std::vector<zugriff::ZugriffFreigabe>& freigaben,
                                                    const std::optional<std::string>& node_wurzel,
                                                    const std::filesystem::path& wurzel);
// Reads the grants of the project that are active at the moment of each call (one statement under
// the lock); shared by the run's tools.
std::shared_ptr<const werkzeuge::ProjektOrdnerQuelle>
freigaben_quelle(std::shared_ptr<db::Datenbank> datenbank, std::string konto_id, std::string projekt_id,
                 std::optional<std::string> node_wurzel, std::filesystem::path wurzel);

// ---------------------------------------------------------------- the user's PC

// The account has a connected desktop app with exactly this (trimmed, non-empty) device id.
bool geraet_verbunden(const std::string& konto_id, const std::optional<std::string>& geraet_id);
// Place "pc", the account's Main agent, the owner, and the main PC of "harness.haupt_pc.<account>"
// connected.
bool haupt_pc_verbunden(db::Datenbank::Sperre& db, const std::string& konto_id,
                        const std::optional<std::string>& agent_id, std::string_view ort);

// Announces the run ("lauf.start" with the run id and the first 120 characters of the text) to the
// chosen PC, whether or not one takes it, and builds the place.
PcOrt pc_lauf_starten(const std::string& konto_id, const std::optional<std::string>& wunsch,
                      const std::string& lauf, std::string_view text, const std::string& modus,
                      uint64_t shell_grenze, const std::string& ordnername);
// The tool place of the run through the builder handed in; none while no builder is set.
std::shared_ptr<const werkzeuge::Werkzeugort> pc_ort_bauen(const PcOrt& ort);
PcOrt haupt_pc_lauf_starten(const std::string& konto_id, const std::string& lauf, std::string_view text,
                            uint64_t shell_grenze);

// ---------------------------------------------------------------- start knowledge

struct OwnerDatei {
    std::string pfad, inhalt;
    size_t grenze = 0;
};
// The owner's start files on the main PC and their status folder.
// The owner's start files on the main PC, each with its cap, and their status folder, as the
// setting "main.startwissen_dateien" names them: a list of paths, or {"dateien": [...],
// "status_ordner": "..."}. Caps by place: 24000, 16000, then 8000. None by default.
struct OwnerStartdateien {
    std::vector<std::pair<std::string, size_t>> dateien;
    std::string status_ordner;
};
OwnerStartdateien owner_dateien(db::Datenbank::Sperre& db);
std::string startwissen_text(const std::vector<OwnerDatei>& dateien, std::string_view status_ordner,
                             std::string_view status_liste);
std::string main_rollen_hinweis(const OwnerStartdateien& start);
// The start files read from the owner's connected main PC (those that cannot be read left out) and
// the listing of their status folder; none when the PC does not answer for any of them.
std::optional<std::pair<std::vector<OwnerDatei>, std::string>>
owner_dateien_lesen(const std::string& konto_id, const OwnerStartdateien& start);
// What the answer task appends to the last user message of a Main run of the owner: the full
// start knowledge when "main.startwissen_voll" is "an" (from the kept copy while the PC cannot be
// read), else the role note.
void startwissen_anhaengen(db::Datenbank& datenbank, const std::string& konto_id,
                           std::vector<modelle::ModellNachricht>& verlauf);

// ---------------------------------------------------------------- place and device texts

// The platform of the account's most recently seen desktop app, or empty.
std::string app_plattform(db::Datenbank::Sperre& db, const std::string& konto_id);
std::string shell_hinweis(std::string_view sprache, std::string_view plattform);
std::string owner_umgebung_text(std::string_view sprache);
std::string grundtext_knapp_mit_umgebung(std::string_view sprache, std::string_view ort,
                                         const std::optional<std::string>& node_ordner, bool owner,
                                         std::string_view plattform);
std::string ort_text(std::string_view sprache, std::string_view ort, bool owner, std::string_view plattform);
// The second "ort" part of a run on the NODE.
std::string node_ordner_satz(std::string_view sprache, const NodeOrdner& ordner);
// One device entry of geraete_status_geraet as a line, marking the device the chat runs on.
std::string geraet_zeile(const nlohmann::json& geraet, const std::optional<std::string>& chat_geraet);
std::string geraete_text(std::string_view sprache, std::string_view zeilen);
// The account's devices, connected ones first, each by its last sign of life, newest first.
std::vector<nlohmann::json> geraete_status_lesen(db::Datenbank::Sperre& db, const std::string& konto_id);
// The figure of "lauf.pc_last_test": an unsigned 32-bit decimal, one leading "+" allowed, blanks
// around it dropped; anything else is none.
std::optional<uint32_t> pc_lasttest_lesen(db::Datenbank::Sperre& db);
// At most 10 device lines joined with "; ".
std::string geraete_zeilen(const std::vector<nlohmann::json>& geraete,
                           const std::optional<std::string>& chat_geraet);

} // namespace chats
