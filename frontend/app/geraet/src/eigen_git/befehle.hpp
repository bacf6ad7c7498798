#pragma once
// The commands of the built-in git and the dispatcher that chooses them.
// Every body gives a GitAusgabe, or nullopt ("not handled") for an argument it does not support.
#include "eigen_git/diff.hpp"
#include "eigen_git/ignore.hpp"
#include "eigen_git/index.hpp"

namespace eigen_git::befehle {

using repo::Repo;
using Antwort = std::optional<GitAusgabe>;

Antwort befehl_ausfuehren(const std::string& wort, const std::vector<std::string>& args,
                          const std::filesystem::path& ordner, const KonfigPaare& paare);

// --- shared helpers ---
// Prefix of the current folder below the work folder ("sub/dir/" or "").
std::string praefix(const std::filesystem::path& arbeitsbaum, const std::filesystem::path& ordner);
// A repository path as seen from the folder named by the prefix.
std::string anzeige_pfad(std::string_view pfad, std::string_view basis);
// A path argument as repository path.
std::string pfad_im_repo(const Repo& r, std::string_view praefix, std::string_view arg);
// Canonical path with "/" separators, as init and rev-parse show folders.
std::string anzeige_ordner(const std::filesystem::path& p);
bool ref_name_zeichen_ungueltig(std::string_view name);
bool zweigname_gueltig(std::string_view name);
using repo::pfad_sicher;

struct Identitaet {
    std::string name;
    std::string mail;
};
Identitaet identitaet(const Repo& r, const KonfigPaare& paare, std::string_view rolle);
std::string zeitangabe(std::string_view rolle);

// --- status ---
struct StatusListen {
    std::vector<diff::Aenderung> vorgemerkt;
    std::vector<diff::Aenderung> geaendert;
    std::vector<std::string> unverfolgt;
};
Erg<StatusListen> status_ermitteln(const Repo& r, bool mit_unverfolgten);
Erg<bool> lokale_aenderungen(const Repo& r);

// --- work folder ---
Fehlertext baum_auschecken(const Repo& r, const std::vector<index::IndexEintrag>& alt,
                           const objekte::DateiKarte& ziel, bool pruefen);
Erg<index::Arbeitsdatei> eintrag_schreiben(const Repo& r, const std::string& pfad, uint32_t modus,
                                           const ObjektId& id);
void leere_ordner_entfernen(const Repo& r, std::string_view pfad);
objekte::DateiKarte arbeitsstand_baum(const Repo& r, const std::vector<index::IndexEintrag>& eintraege,
                                      const objekte::DateiKarte& andere);
Erg<objekte::DateiKarte> revision_baum(const Repo& r, std::string_view revision);
Erg<objekte::DateiKarte> commit_baum(const Repo& r, const ObjektId& id);

// --- commit text ---
enum class AusgabeForm { mittel, einzeilig, eigen };
bool format_option(std::string_view arg, AusgabeForm& form, std::string& format);
std::string format_ausfuellen(const Repo& r, const ObjektId& id, const objekte::CommitDaten& c,
                              std::string_view format);
std::string commit_mittel(const ObjektId& id, const objekte::CommitDaten& c);

// --- command bodies ---
Antwort befehl_init(const std::vector<std::string>& args, const std::filesystem::path& ordner);
Antwort befehl_config(const std::vector<std::string>& args, const std::filesystem::path& ordner);
Antwort befehl_rev_parse(const Repo& r, const std::vector<std::string>& args,
                         const std::filesystem::path& ordner);
Antwort befehl_add(const Repo& r, const std::vector<std::string>& args, const std::string& praefix);
Antwort befehl_rm(const Repo& r, const std::vector<std::string>& args, const std::string& praefix);
Antwort befehl_reset(const Repo& r, const std::vector<std::string>& args, const std::string& praefix);
Antwort befehl_diff(const Repo& r, const std::vector<std::string>& args, const std::string& praefix);
Antwort befehl_log(const Repo& r, const std::vector<std::string>& args);
Antwort befehl_show(const Repo& r, const std::vector<std::string>& args);
Antwort befehl_status(const Repo& r, const std::vector<std::string>& args, const std::string& praefix);
Antwort befehl_commit(const Repo& r, const std::vector<std::string>& args, const KonfigPaare& paare);
Antwort befehl_branch(const Repo& r, const std::vector<std::string>& args);
Antwort befehl_switch(const Repo& r, const std::vector<std::string>& args, bool ist_switch,
                      const std::string& praefix);

} // namespace eigen_git::befehle
