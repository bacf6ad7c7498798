#pragma once
// The repository handle: discovery, HEAD and refs, configuration files and revision texts.
#include "eigen_git/objekte.hpp"

#include <memory>

namespace eigen_git::repo {

// One opened repository, owned by one command run.
struct Repo {
    std::filesystem::path arbeitsbaum;
    std::filesystem::path git_ordner;
    std::unique_ptr<objekte::Objektspeicher> speicher;
    // Whether the run bit of work files counts (core.fileMode, on unless the repository turns it off):
    // without it a regular file keeps the mode its index entry has.
    bool laufbit = true;
    objekte::Objektspeicher& sp() const { return *speicher; }
};

std::optional<Repo> repo_finden(const std::filesystem::path& start);
Repo repo_oeffnen(const std::filesystem::path& arbeitsbaum, const std::filesystem::path& git_ordner);

// --- HEAD and refs ---
struct HeadZustand {
    bool symbolisch = false;
    std::string ref;
    ObjektId id;
};
using RefKarte = std::map<std::string, ObjektId>;

HeadZustand head_lesen(const Repo& r);
std::optional<std::string> aktueller_zweig(const Repo& r);
std::optional<ObjektId> head_id(const Repo& r);
objekte::DateiKarte head_dateien(const Repo& r);
std::optional<ObjektId> ref_aufloesen(const Repo& r, const std::string& name);
RefKarte packed_refs_lesen(const Repo& r);
RefKarte refs_auflisten(const Repo& r, const std::string& praefix);
Fehlertext head_nachfuehren(const Repo& r, const ObjektId& id);
Fehlertext ref_schreiben(const Repo& r, const std::string& name, const ObjektId& id);
Fehlertext ref_loeschen(const Repo& r, const std::string& name);
Fehlertext head_setzen(const Repo& r, const std::string& name);
Fehlertext head_loesen(const Repo& r, const ObjektId& id);
std::filesystem::path config_pfad(const Repo& r);

// --- configuration ---
struct ConfigEintrag {
    std::string schluessel;
    std::string wert;
};
std::optional<std::filesystem::path> globale_config_pfad();
std::vector<ConfigEintrag> config_lesen(const std::filesystem::path& datei);
std::string config_schluessel(std::string_view schluessel);
std::optional<std::string> config_wert(const std::vector<std::filesystem::path>& dateien,
                                       std::string_view schluessel);
// nullopt = success; an empty text = the key to remove was not found.
Fehlertext config_setzen(const std::filesystem::path& datei, std::string_view schluessel,
                         const std::optional<std::string>& wert);

// --- revisions ---
std::optional<ObjektId> revision_aufloesen(const Repo& r, std::string_view text);

// --- work tree paths ---
// A repository path that stays inside the work folder: no empty, ".", ".." or ".git" component.
// Paths read from an index or a tree are untrusted and checked before any file access.
bool pfad_sicher(std::string_view pfad);
std::filesystem::path arbeitsbaum_pfad(const Repo& r, std::string_view pfad);

} // namespace eigen_git::repo
