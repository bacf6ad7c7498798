#pragma once
// The Windows built-ins of the shell: their words, the reading of a command line into one call, the
// help lines, the text and JSON output, and the runner.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace eigen_sh::winbefehle {

// True exactly for the 17 Windows built-in names (exact, case-sensitive comparison).
bool ist_winbefehl(const std::string& wort);
inline bool ist_windows_befehl(const std::string& wort) {
    return ist_winbefehl(wort);
}

// One read command line. `befehl` is the command word; `hilfe` set: only the help line is asked for.
struct WinAufruf {
    std::string befehl;
    bool hilfe = false;
    std::vector<std::string> woerter; // the positional words after the option pass
    bool hart = false;                // beenden -f
    uint8_t anzahl = 4;               // ping
    std::optional<std::string> typ;   // reg --typ
};
struct WinParse {
    std::optional<std::string> fehler;
    WinAufruf aufruf;
    bool json = false;
};

// Registry roots and value types of the reg command.
enum class Wurzel : uint8_t { HKCU, HKLM, HKCR, HKU };
enum class RegTyp : uint8_t { Sz, ExpandSz, MultiSz, Dword, Qword };
struct SchluesselPfad {
    Wurzel wurzel = Wurzel::HKCU;
    std::string pfad; // components separated by "\", none at either end; empty: the root itself
};
// "HKCU/Software/X", "hklm:\\SOFTWARE\\X\\" and the long root names; or the error text.
std::variant<SchluesselPfad, std::string> schluessel_pfad_lesen(const std::string& text);
// "sz", "REG_DWORD", ... in any case; or the error text.
std::variant<RegTyp, std::string> typ_lesen(const std::string& text);
// A decimal (signed or unsigned) or 0x hexadecimal number as its 64-bit pattern; or the error text.
std::variant<uint64_t, std::string> zahl_lesen(const std::string& text);

std::string hilfe_zeile(const std::string& wort);
std::string fehlt_meldung(const std::string& wort, const std::string& was);
WinParse aufruf_lesen(const std::string& wort, const std::vector<std::string>& argumente);
// The command's output: compact JSON with `json`, else the text form.
std::string ausgabe_formen(const nlohmann::json& wert, bool json);
std::string wert_text(const nlohmann::json& wert);

namespace win {
// A JSON value, or the error text.
using WinErgebnis = std::variant<nlohmann::json, std::string>;
// Runs one call in the shell's working folder.
WinErgebnis winbefehl_ausfuehren(const WinAufruf& aufruf, const std::string& arbeitsordner);
nlohmann::json ok_meldung(const std::string& meldung);
} // namespace win

} // namespace eigen_sh::winbefehle
