// The single-row queries the run place decision and its neighbours read.
#include "laufzeit/laufzeit.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <sqlite3.h>

namespace lauf_ort {

namespace {

// The statement stepped once; its first row, or the no-row error.
void eine_zeile(db::Anweisung& s) {
    if (!s->executeStep())
        throw SQLite::Exception("Keine Zeile", SQLITE_DONE);
}

std::string text(db::Anweisung& s, int i) {
    auto spalte = s->getColumn(i);
    if (!spalte.isText())
        throw SQLite::Exception(fmt::format("Spalte {}: Text erwartet", spalte.getName()), SQLITE_MISMATCH);
    return spalte.getString();
}

std::optional<std::string> text_opt(db::Anweisung& s, int i) {
    if (s->getColumn(i).isNull())
        return std::nullopt;
    return text(s, i);
}

int64_t zahl(db::Anweisung& s, int i) {
    auto spalte = s->getColumn(i);
    if (!spalte.isInteger())
        throw SQLite::Exception(fmt::format("Spalte {}: Ganzzahl erwartet", spalte.getName()),
                                SQLITE_MISMATCH);
    return spalte.getInt64();
}

constexpr const char* LETZTER_ORT =
    "FROM nachrichten n JOIN chats c ON c.id=n.chat_id WHERE c.konto_id=?1 AND n.ort "
    "IS NOT NULL AND n.ort<>'' ORDER BY n.ts DESC LIMIT 1";

} // namespace

std::string letzter_ort_lesen(SQLite::Database& verbindung, const std::string& konto_id) {
    db::Anweisung s(verbindung, fmt::format("SELECT n.ort {}", LETZTER_ORT));
    s->bind(1, konto_id);
    eine_zeile(s);
    return text(s, 0);
}

std::pair<std::string, std::string> letzter_ort_und_antwort_lesen(SQLite::Database& verbindung,
                                                                  const std::string& konto_id) {
    db::Anweisung s(verbindung, fmt::format("SELECT n.ort, n.id {}", LETZTER_ORT));
    s->bind(1, konto_id);
    eine_zeile(s);
    return {text(s, 0), text(s, 1)};
}

int64_t geraet_laeufe_zaehlen(SQLite::Database& verbindung, const std::string& konto_id) {
    db::Anweisung s(verbindung, "SELECT COUNT(*) FROM nachrichten n JOIN chats c ON c.id=n.chat_id WHERE "
                                "n.zustand='laeuft' AND n.ort='geraet' AND c.konto_id=?1");
    s->bind(1, konto_id);
    eine_zeile(s);
    return zahl(s, 0);
}

int64_t vm_laeufe_zaehlen(SQLite::Database& verbindung, const std::string& konto_id) {
    db::Anweisung s(verbindung, "SELECT COUNT(*) FROM nachrichten n JOIN chats c ON c.id=n.chat_id WHERE "
                                "n.zustand='laeuft' AND n.ort='vm' AND c.konto_id=?1");
    s->bind(1, konto_id);
    eine_zeile(s);
    return zahl(s, 0);
}

std::string projekt_lokal_pfad_lesen(SQLite::Database& verbindung, const std::string& projekt_id,
                                     const std::string& konto_id) {
    db::Anweisung s(verbindung, "SELECT COALESCE(lokal_pfad,'') FROM projekte WHERE id=?1 AND konto_id=?2");
    s->bind(1, projekt_id);
    s->bind(2, konto_id);
    eine_zeile(s);
    return text(s, 0);
}

std::pair<std::string, std::optional<std::string>> geraet_art_lesen(SQLite::Database& verbindung,
                                                                    const std::string& geraet_id) {
    db::Anweisung s(verbindung, "SELECT art, plattform FROM geraete WHERE id=?1");
    s->bind(1, geraet_id);
    eine_zeile(s);
    return {text(s, 0), text_opt(s, 1)};
}

std::pair<std::optional<std::string>, std::optional<std::string>>
chat_herkunft_lesen(SQLite::Database& verbindung, const std::string& chat_id) {
    db::Anweisung s(verbindung, "SELECT herkunft, eltern_chat_id FROM chats WHERE id=?1");
    s->bind(1, chat_id);
    eine_zeile(s);
    return {text_opt(s, 0), text_opt(s, 1)};
}

std::pair<std::string, int64_t> rolle_hauptnutzer_lesen(SQLite::Database& verbindung,
                                                        const std::string& konto_id) {
    db::Anweisung s(verbindung, "SELECT rolle, hauptnutzer FROM konten WHERE id=?1");
    s->bind(1, konto_id);
    eine_zeile(s);
    return {text(s, 0), zahl(s, 1)};
}

} // namespace lauf_ort
