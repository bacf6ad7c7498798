#pragma once
// The built-in commands of the shell and the helpers they share.
#include "eigen_sh/mod.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

namespace eigen_sh::befehle {

// Either a status or a failure text (written with a line feed to standard error, status 1).
using StatusOderText = std::variant<int32_t, std::string>;

// ---- table and dispatch ----
bool ist_tabellenname(const std::string& wort); // one of the 53 names
bool ist_eingebaut(const std::string& wort);    // table name or Windows name
int32_t eingebaut_ausfuehren(ShellZustand& z, const std::vector<std::string>& woerter, ShellEingabe& ein,
                             Puffer& aus, Puffer& err);
void fehler_melden(const std::string& name, const std::string& text, Puffer& err);

// ---- option parsing ----
struct BefehlsOptionen {
    std::vector<char> schalter;
    std::map<char, std::string> werte;
    std::vector<std::string> operanden;
    bool hat(char c) const;
    const std::string* wert(char c) const;
};
std::variant<BefehlsOptionen, std::string> optionen_lesen(const std::vector<std::string>& woerter,
                                                          std::string_view wertbuchstaben);
std::vector<std::string> kopf_zahl_umschreiben(const std::vector<std::string>& argumente);
inline std::vector<std::string> zahl_kurzform(const std::vector<std::string>& a) {
    return kopf_zahl_umschreiben(a);
}
std::vector<std::string> grep_muster_liste(const std::vector<std::string>& muster,
                                           const std::vector<char>& buchstaben);
std::vector<std::string> platzhalter_ersetzen(const std::vector<std::string>& vorlagen,
                                              const std::string& platzhalter, const std::string& zeile);
inline std::vector<std::string> woerter_ersetzen(const std::vector<std::string>& w, const std::string& p,
                                                 const std::string& z) {
    return platzhalter_ersetzen(w, p, z);
}

// ---- test ----
std::variant<bool, std::string> test_auswerten(const std::vector<std::string>& woerter,
                                               const ShellZustand& z);
std::variant<int64_t, std::string> test_zahl(const std::string& wort);

// ---- printf and escapes ----
std::string printf_formatieren(const std::string& format, const std::vector<std::string>& argumente);
int64_t printf_zahl(const std::string& argument);
bool escapes_anwenden(const std::string& text, std::string& aus);
inline bool escapes_umsetzen(const std::string& text, std::string& aus) {
    return escapes_anwenden(text, aus);
}

// ---- arithmetic ----
std::variant<int64_t, std::string> rechnen(const std::string& text,
                                           const std::map<std::string, std::string>& variablen);

// ---- time ----
std::string zeit_formatieren(int64_t sekunden, const std::string& format);

// ---- path and line texts ----
std::string ordnerteil(const std::string& pfad);
std::string namensteil(const std::string& pfad);
inline std::string ordnername(const std::string& p) {
    return ordnerteil(p);
}
inline std::string basisname(const std::string& p) {
    return namensteil(p);
}
std::string pfad_normalisieren(const std::string& pfad);
std::vector<std::string_view> zeilen_teilen(std::string_view text);
std::string_view zeilenende_entfernen(std::string_view zeile);
std::string bre_umschreiben(const std::string& muster);
inline std::string bre_umsetzen(const std::string& m) {
    return bre_umschreiben(m);
}
bool ist_name(const std::string& text);
std::filesystem::path pfad_aufloesen(const std::filesystem::path& ordner, const std::string& pfad);
// The refusal (its message is basis::GIT_ORDNER_GESPERRT) for a write at this resolved path when
// the path or the real place it leads to lies in a repository's .git folder; no error otherwise.
std::error_code git_ordner_schutz(const std::filesystem::path& pfad);
// Opens a file for writing (open's flags, mode 0666) unless the .git guard refuses; -1 and the
// reason in `ec` on failure.
int schreibend_oeffnen(const std::filesystem::path& pfad, int flags, std::error_code& ec);
std::optional<uint64_t> vorzeichenlose_zahl(std::string_view text);
// A decimal floating-point number (optional sign, exponent allowed, no hexadecimal), the whole text.
std::optional<double> gleitzahl(std::string_view text);
// Trims Unicode white space (no-break space and the like too), as the commands compare what users
// typed; basis::trimmen takes only ASCII white space.
std::string trimmen(const std::string& text);

// ---- file trees ----
struct GefundeneDatei {
    std::string anzeige;
    std::filesystem::path pfad;
};
struct FindBedingung {
    enum class Art { Name, Pfad, Typ, Nicht } art = Art::Name;
    std::string muster;
    bool gross_klein_egal = false;
    char zeichen = 'f';
    std::vector<FindBedingung> innere; // exactly one for Nicht
};
std::optional<std::string> kopieren(const std::filesystem::path& quelle, const std::filesystem::path& ziel,
                                    bool rekursiv);
std::string pfad_fehler(const std::filesystem::path& pfad, const std::error_code& ec);
std::error_code datei_entfernen(const std::filesystem::path& pfad);
std::error_code baum_entfernen(const std::filesystem::path& pfad);
void schreibschutz_entfernen(const std::filesystem::path& pfad);
void dateien_sammeln(const std::filesystem::path& ordner, const std::string& anzeige,
                     std::vector<GefundeneDatei>& liste, const std::optional<std::string>& ausschluss);
bool find_bedingung_pruefen(const FindBedingung& b, const std::string& anzeige,
                            const std::filesystem::path& pfad, bool ist_ordner);
inline bool test_pruefen(const FindBedingung& b, const std::string& a, const std::filesystem::path& p,
                         bool o) {
    return find_bedingung_pruefen(b, a, p, o);
}

// ---- sort ----
struct SortierEinstellungen {
    std::optional<uint64_t> schluessel;
    std::optional<char32_t> trenner;
    bool numerisch = false;
    bool ohne_gross = false;
};
std::string sortier_schluessel(const SortierEinstellungen& e, const std::string& zeile);
double zahl_praefix(const std::string& schluessel);
bool sortier_vergleich(const SortierEinstellungen& e, const std::string& a, const std::string& b);
std::string zeilen_ausgeben(const std::vector<std::string>& zeilen);

// ---- inputs and waiting ----
struct Eingaben {
    std::vector<std::pair<std::string, std::string>> liste; // (name, bytes)
    bool fehlgeschlagen = false;
};
Eingaben eingaben_lesen(const std::filesystem::path& ordner, const std::string& befehl,
                        const std::vector<std::string>& operanden, ShellEingabe& ein, Puffer& err);
// Reads a whole file; false with the error code when it cannot be opened or read.
bool datei_lesen(const std::filesystem::path& p, std::string& daten, std::error_code& ec);
std::string rest_lesen(ShellEingabe& ein);
std::optional<std::string> zeile_lesen(ShellEingabe& ein);
bool warten(ShellZustand& z, std::chrono::nanoseconds dauer);
std::optional<std::chrono::nanoseconds> sekunden_dauer(double sekunden);

// ---- the larger handlers ----
StatusOderText grep_ausfuehren(const std::filesystem::path& ordner, const std::string& befehl,
                               const std::vector<std::string>& woerter, ShellEingabe& ein, Puffer& aus,
                               Puffer& err);
StatusOderText head_tail(const std::filesystem::path& ordner, const std::string& befehl,
                         const std::vector<std::string>& argumente, ShellEingabe& ein, Puffer& aus,
                         Puffer& err);
StatusOderText find_ausfuehren(const std::vector<std::string>& argumente, ShellZustand& z, Puffer& aus,
                               Puffer& err);
StatusOderText ls_ausfuehren(const std::filesystem::path& ordner, const std::vector<std::string>& argumente,
                             Puffer& aus, Puffer& err);
StatusOderText rm_ausfuehren(const std::filesystem::path& ordner, const std::vector<std::string>& argumente,
                             Puffer& err);
StatusOderText cp_mv_ausfuehren(const std::filesystem::path& ordner, const std::string& befehl,
                                const std::vector<std::string>& argumente, Puffer& err);
StatusOderText xargs_ausfuehren(const std::vector<std::string>& argumente, ShellZustand& z, ShellEingabe& ein,
                                Puffer& aus, Puffer& err);

} // namespace eigen_sh::befehle
