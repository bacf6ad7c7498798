#pragma once
// One-time steps of the opener that move stored paths of the old server layout (a shared work root
// and a root of the owner's project folders) to the node layout: one home folder per account and the
// owner's development workspace.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <SQLiteCpp/Database.h>

namespace node_konten {

// Folder names of the owner's projects below the old project root; this build carries none.
std::span<const std::string_view> projektliste();

bool tabelle_da(SQLite::Database& verbindung, const std::string& tabelle);
bool spalte_da(SQLite::Database& verbindung, const std::string& tabelle, const std::string& spalte);

std::optional<std::string> pfad_umschreiben(std::string_view pfad,
                                            std::span<const std::string_view> projekte = projektliste());
std::optional<std::string>
projekt_pfad_umschreiben(std::string_view pfad, std::span<const std::string_view> projekte = projektliste());
std::optional<std::string> auftrag_umschreiben(std::string_view text,
                                               std::span<const std::string_view> projekte = projektliste());

// Settings, artefact sources, project and task folders, mission texts rewritten.
std::array<int64_t, 4> arbeitsorte_umziehen(SQLite::Database& verbindung);
int64_t os_auf_pc_umstellen(SQLite::Database& verbindung);

} // namespace node_konten
