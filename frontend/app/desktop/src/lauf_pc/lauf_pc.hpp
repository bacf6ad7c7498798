#pragma once
// Server runs on this PC: the run registry, the tool calls of registered runs and the project
// folder opener of the app window.
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace desktop::lauf_pc {

namespace fs = std::filesystem;
using Ergebnis = std::variant<nlohmann::json, std::string>;

struct LaufOrdner {
    std::string lauf, ordner;
};

void lauf_starten(const std::string& lauf);
bool ist_angemeldet(const std::string& lauf);
std::vector<std::string> angemeldete();
bool ist_reservierter_name(const std::string& name);
fs::path daten_ordner_neben(const fs::path& workspace);
std::vector<LaufOrdner> lauf_ordner_lesen(const fs::path& workspace);
std::optional<std::string> bekannter_lauf_ordner(const fs::path& workspace, const std::string& lauf);

enum class Klasse { frei, fragen, nie };
Klasse befehl_einstufen(const nlohmann::json& einstellungen, const std::string& zeile);
Ergebnis werkzeug_befehl(const nlohmann::json& nachricht);
Ergebnis werkzeug_ausfuehren(const fs::path& workspace, const nlohmann::json& einstellungen,
                             const std::string& lauf, const std::string& name, const nlohmann::json& args);
nlohmann::json ergebnis_melden(const nlohmann::json& id, const Ergebnis& ergebnis);
std::variant<fs::path, std::string> pfad_im_arbeitsordner(const fs::path& arbeitsordner,
                                                          const std::string& pfad);
int64_t shell_max_sek(const nlohmann::json& einstellungen);
void protokollieren(const std::string& werkzeug, const std::string& text, const std::string& ausgang);
// The setup at the app's start: every catalogue tool brought into place (its package beside the
// program first, else the download), one line each in the update log. Blocks until done.
void werkzeuge_einrichten();

nlohmann::json projekt_ordner_oeffnen(const std::string& anfrage);

} // namespace desktop::lauf_pc

namespace desktop::bruecke {
void lauf_beenden(const std::string& lauf);
void laeufe_abgleichen(const std::vector<std::string>& laeufe);
} // namespace desktop::bruecke
