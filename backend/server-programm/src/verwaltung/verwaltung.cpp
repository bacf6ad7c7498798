#include "verwaltung/verwaltung.hpp"

#include "lib/lib.hpp"

#include <SQLiteCpp/Statement.h>

namespace verwaltung {

namespace {
void binden(SQLite::Statement& s, int nr, const std::optional<std::string>& wert) {
    if (wert)
        s.bind(nr, *wert);
    else
        s.bind(nr);
}
} // namespace

void protokollieren(SQLite::Database& verbindung, const std::optional<std::string>& konto_id,
                    const std::optional<std::string>& wer, std::string_view aktion,
                    const std::optional<std::string>& ziel, const std::optional<std::string>& ip) {
    try {
        SQLite::Statement s(verbindung, "INSERT INTO protokoll(ts, konto_id, wer, aktion, ziel, ip) "
                                        "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
        s.bind(1, lib::jetzt_text());
        binden(s, 2, konto_id);
        binden(s, 3, wer);
        s.bind(4, std::string(aktion));
        // A target may quote what a user or a tool typed; it is masked before it is stored.
        if (ziel)
            s.bind(5, geheim::geheimnisse_schwaerzen(*ziel));
        else
            s.bind(5);
        binden(s, 6, ip);
        s.exec();
    } catch (...) {
        // The audit log is best effort by design.
    }
}

bool hat_recht(SQLite::Database& verbindung, const std::string& konto_id, const std::string& recht,
               const std::string& ziel) {
    try {
        SQLite::Statement s(verbindung, "SELECT 1 FROM konto_rechte WHERE konto_id=?1 AND recht=?2 AND "
                                        "(ziel=?3 OR ziel='')");
        s.bind(1, konto_id);
        s.bind(2, recht);
        s.bind(3, ziel);
        return s.executeStep();
    } catch (...) {
        return false;
    }
}

std::string sicherer_name(std::string_view name) {
    std::string s;
    for (char c : name)
        if (((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
             c == '-') &&
            s.size() < 64)
            s += c;
    return s.empty() ? std::string("lauf") : s;
}

} // namespace verwaltung
