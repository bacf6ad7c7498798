#pragma once
// The PDF form and table tool: four PDF operations done by the embedded helper script in a
// Python child process, and the runner that starts it.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "buero/paket.hpp"
#include "werkzeuge/werkzeuge.hpp"

namespace buero::pdf_py {

// How the runner starts the interpreter. The server sets it from the setting `buero.python`;
// tests shorten the limit and choose the search folders.
struct Laufdaten {
    // Taken only when it is a regular executable file not writable by group or others.
    std::string interpreter = "/srv/kvt/werkzeug-pdf-venv/bin/python";
    // Where "python3" is looked for otherwise; also the child's PATH.
    std::string suchpfad = "/usr/local/bin:/usr/bin:/bin";
    std::chrono::milliseconds zeitlimit{120'000};
};
Laufdaten laufdaten();
void laufdaten_setzen(Laufdaten neu);

// Runs the script for an action with the argument object (handed over in a private file, never on
// the command line): the script's result or the failure text.
Ergebnis<nlohmann::json> python_starten(const std::string& aktion, const nlohmann::json& argumente);
// The tool `buero_pdf_py`: the text for the model, or the failure text.
Ergebnis<std::string> ausfuehren(const werkzeuge::Werkzeugumgebung& umgebung,
                                 const nlohmann::json& argumente);

// The target of a writing action: `ziel` resolved by the path guard, else the default target.
Ergebnis<std::filesystem::path> ziel_pfad(const nlohmann::json& argumente,
                                          const werkzeuge::Werkzeugumgebung& u,
                                          const std::filesystem::path& standard);
Ergebnis<double> y_mm_lesen(const nlohmann::json& argumente);
std::vector<std::string> tabellenzeile(const nlohmann::json& zeile);
std::vector<std::string> markdown_zeile(const std::vector<std::string>& zellen, size_t n);
std::string csv_feld(const std::string& text);
std::string feld_zeile(const nlohmann::json& feld);

} // namespace buero::pdf_py
