#pragma once
// History files of a local deployment: every chat, agent, message and tool call mirrored as JSON
// lines into one file per project folder (Main.jsonl in the workspace for chats without a project),
// fed by triggers through a queue; outside edits of a file flow back into the messages.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "db/db.hpp"
#include "ereignisse/ereignisse.hpp"

namespace verlauf_datei {

// Creates the queue, the file table and the triggers, queues the existing history once, imports
// changed files, runs one pass and starts the 300 ms timer. Failures go to standard error.
void starten(ereignisse::ServerZustand& zustand, const std::filesystem::path& workspace);
// Before a chat's history is read for a model turn: one pass, then the change check of the chat's
// file. Nothing when the mirror was not started.
void chat_abgleichen(ereignisse::ServerZustand& zustand, const std::string& chat_id);

// Throws on a database error.
void tabellen_anlegen(db::Datenbank::Sperre& db);
// Queues every existing record once per database.
void umzug_einmalig(db::Datenbank::Sperre& db);
// One pass of at most 2000 queue rows: the records are read under the lock in pieces of a few
// hundred, the lines are built and written without it; a file that cannot be written keeps its
// records queued (behind the others). Lines written; `gesperrt` receives the time the database
// lock was held, summed over the pieces (for the benchmark).
size_t abarbeiten(ereignisse::ServerZustand& zustand, const std::filesystem::path& root,
                  std::chrono::nanoseconds* gesperrt = nullptr);
// The file of a chat: its project's folder (the project of the chat or of its agent) with the
// folder's name plus ".jsonl", else Main.jsonl in the workspace.
std::filesystem::path datei_fuer_chat(db::Datenbank::Sperre& db, const std::filesystem::path& root,
                                      const std::string& chat_id);
std::filesystem::path projekt_datei(const std::filesystem::path& root, const std::string& ordner);

struct Pruefung {
    bool eingelesen = false;
    size_t eintraege = 0;
};
// Imports the file when its size or time differs from what the mirror last recorded.
Pruefung datei_pruefen(ereignisse::ServerZustand& zustand, const std::filesystem::path& root,
                       const std::filesystem::path& datei);
// The change check of Main.jsonl and every project file; one message per import.
std::vector<std::string> alle_pruefen(ereignisse::ServerZustand& zustand, const std::filesystem::path& root);
// Takes the file's records into the database: new messages and tool calls of the chats whose file
// it is, and new texts of their existing rows; never a chat, an agent or another column. The number
// of records taken over.
size_t einlesen(ereignisse::ServerZustand& zustand, const std::filesystem::path& root,
                const std::filesystem::path& datei);

} // namespace verlauf_datei
