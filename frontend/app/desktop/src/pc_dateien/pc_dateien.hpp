#pragma once
// PC file access for the server's agents: shared folders, approvals, places never read, listing,
// reading and searching, and the action logs of the desktop app.
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace desktop::pc_dateien {

namespace fs = std::filesystem;
using Ergebnis = std::variant<nlohmann::json, std::string>; // result object or error text

struct PcKontext {
    fs::path app_ordner;
    std::vector<std::string> geschuetzt;
    std::optional<fs::path> heim;
    bool gross_klein_egal = true;
};

enum class Frageergebnis { abgelehnt, keine_antwort, zeitweise, immer, einmal };
using FrageRueckruf = std::function<Frageergebnis(const std::string& frage)>;

// A whole number of 0 or more written without fraction or exponent; none for anything else.
inline std::optional<uint64_t> ganze_zahl(const nlohmann::json& wert) {
    if (wert.is_number_unsigned())
        return wert.get<uint64_t>();
    if (wert.is_number_integer() && wert.get<int64_t>() >= 0)
        return uint64_t(wert.get<int64_t>());
    return std::nullopt;
}

PcKontext kontext_bauen();
std::string pfad_text(const fs::path& pfad);
std::variant<std::vector<fs::path>, std::string> ordner_aufloesen(const PcKontext& k,
                                                                  const std::string& text);
std::optional<std::string> gesperrt_grund(const PcKontext& k, const fs::path& pfad);
bool liegt_in(const std::string& ordner, const std::string& pfad, bool gross_klein_egal);
std::optional<std::string> zugriff_pruefen(const PcKontext& k, const fs::path& ordner,
                                           const std::string& aktion, bool bypass,
                                           const FrageRueckruf& fragen);
std::vector<std::string> freigaben_laden(const fs::path& app_ordner);
void freigaben_speichern(const fs::path& app_ordner, const std::vector<std::string>& liste);
std::mutex& freigaben_sperre();
Frageergebnis nutzer_fragen(const std::string& frage);
Frageergebnis ohne_frage_erlauben(const std::string& frage);

void oberflaeche_befehl(const std::string& befehl);
nlohmann::json oberflaeche_stand();

Ergebnis befehl_ausfuehren(const std::string& typ, const nlohmann::json& nachricht);
Ergebnis aktion_ausfuehren(const PcKontext& k, const std::string& aktion, const nlohmann::json& args,
                           bool bypass, const FrageRueckruf& fragen);
nlohmann::json eintrag_json(const fs::path& pfad, const fs::directory_entry& eintrag);
std::string zeit_text(fs::file_time_type zeit);
void protokollieren(const fs::path& app_ordner, const std::string& aktion, const std::string& betreff,
                    const std::string& text);
void protokoll_zeile(const fs::path& datei, const std::string& aktion, const std::string& betreff,
                     const std::string& text);

Ergebnis suchen(const PcKontext& k, const nlohmann::json& args, bool bypass, const FrageRueckruf& fragen,
                int64_t sekunden);
struct NamensMuster {
    std::string klein;
    std::u32string zeichen;
    bool platzhalter = false;
};
NamensMuster muster_bauen(const std::string& name);
bool name_passt(const NamensMuster& muster, const std::string& name);

std::optional<std::string> office_text(const fs::path& pfad, const std::string& endung);
std::string xml_zu_text(std::string_view xml);

} // namespace desktop::pc_dateien
