#pragma once
// Ignore rules, glob patterns, pathspecs and the listing of the work tree.
#include "eigen_git/repo.hpp"

#include <set>

namespace eigen_git::ignore {

struct IgnoreRegel {
    std::string muster;
    std::string basis;
    bool negiert = false;
    bool nur_ordner = false;
    bool verankert = false;
};
using IgnoreListe = std::vector<IgnoreRegel>;

void ignore_text_lesen(IgnoreListe& liste, std::string_view text, const std::string& basis);
void ignore_datei_laden(IgnoreListe& liste, const std::filesystem::path& datei, const std::string& basis);
IgnoreListe exclude_laden(const repo::Repo& r);
bool ist_ignoriert(const IgnoreListe& liste, std::string_view pfad, bool ist_ordner);
bool pfad_ignoriert(const IgnoreListe& liste, std::string_view pfad, bool ist_ordner);
// Whole-text glob match; with ueber_schraegstrich "*" and "?" also match "/".
bool muster_passt(std::string_view muster, std::string_view text, bool ueber_schraegstrich);
bool pfadangabe_passt(std::string_view angabe, std::string_view pfad);
bool passt_eine(const std::vector<std::string>& angaben, std::string_view pfad);

struct Auflistung {
    std::vector<std::string> pfade;
    IgnoreListe regeln;
};
Auflistung arbeitsbaum_auflisten(const repo::Repo& r);
void ordner_durchlaufen(const std::filesystem::path& ordner, const std::string& praefix, IgnoreListe& regeln,
                        std::vector<std::string>& ausgabe);
std::vector<std::string> elternordner_praefixe(std::string_view pfad);
bool im_weg(const std::set<std::string>& index_pfade, const repo::Repo& r, std::string_view pfad);

} // namespace eigen_git::ignore
