#include "laeufe/lokal_abfragen.hpp"

#include <SQLiteCpp/Column.h>
#include <SQLiteCpp/Exception.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include "lib/lib.hpp"

namespace lokal_laeufe {

namespace {

void binden(SQLite::Statement& s, std::initializer_list<const std::string*> werte) {
    s.reset();
    s.clearBindings();
    int i = 0;
    for (const std::string* w : werte)
        s.bind(++i, *w);
}

// The first row; the database layer's own error when there is none.
void erste_zeile(SQLite::Statement& s) {
    if (!s.executeStep())
        throw SQLite::Exception(fmt::format("Keine Zeile für „{}“.", s.getQuery()));
}

std::string text(const SQLite::Statement& s, int spalte) {
    const SQLite::Column c = s.getColumn(spalte);
    if (c.getType() != SQLITE_TEXT)
        throw SQLite::Exception(fmt::format("Spalte „{}“ ist kein Text.", c.getName()));
    return c.getString();
}

std::optional<std::string> text_oder_nichts(const SQLite::Statement& s, int spalte) {
    if (s.getColumn(spalte).isNull())
        return std::nullopt;
    return text(s, spalte);
}

int64_t zahl(const SQLite::Statement& s, int spalte) {
    const SQLite::Column c = s.getColumn(spalte);
    if (c.getType() != SQLITE_INTEGER)
        throw SQLite::Exception(fmt::format("Spalte „{}“ ist keine ganze Zahl.", c.getName()));
    return c.getInt64();
}

} // namespace

std::string token_name_lesen(SQLite::Statement& s, const std::string& token_id, const std::string& konto_id) {
    binden(s, {&token_id, &konto_id});
    erste_zeile(s);
    return text(s, 0);
}

std::string sitzung_titel_lesen(SQLite::Statement& s, const std::string& konto_id,
                                const std::string& sitzung) {
    binden(s, {&konto_id, &sitzung});
    erste_zeile(s);
    return text(s, 0);
}

std::pair<std::string, std::string> sitzung_lesen(SQLite::Statement& s, const std::string& konto_id,
                                                  const std::string& sitzung, const std::string& agent) {
    binden(s, {&konto_id, &sitzung, &agent});
    erste_zeile(s);
    return {text(s, 0), text(s, 1)};
}

std::pair<std::string, std::string> runde_zuordnen(SQLite::Statement& s, const std::string& konto_id,
                                                   const std::string& msg_id) {
    binden(s, {&konto_id, &msg_id});
    erste_zeile(s);
    return {text(s, 0), text(s, 1)};
}

bool chat_ohne_projekt(SQLite::Statement& s, const std::string& chat_id) {
    binden(s, {&chat_id});
    erste_zeile(s);
    return zahl(s, 0) != 0;
}

std::vector<RundeZeile> runden_abfragen(SQLite::Statement& s, const std::string& konto_id,
                                        const std::string& sitzung, const std::string& agent) {
    binden(s, {&konto_id, &sitzung, &agent});
    std::vector<RundeZeile> aus;
    while (s.executeStep()) {
        RundeZeile r;
        r.msg_id = text(s, 0);
        r.lauf = text(s, 1);
        r.projekt = text_oder_nichts(s, 2);
        r.start_at = text(s, 3);
        r.ende_at = text(s, 4);
        r.dauer_ms = zahl(s, 5);
        r.spanne_ms = zahl(s, 6);
        r.modell = text(s, 7);
        r.tokens_ein = zahl(s, 8);
        r.tokens_cache = zahl(s, 9);
        r.tokens_cache_neu = zahl(s, 10);
        r.tokens_aus = zahl(s, 11);
        r.werkzeuge = zahl(s, 12);
        r.ergebnis = text(s, 13);
        aus.push_back(std::move(r));
    }
    return aus;
}

std::map<std::string, LaufStand> lauf_staende_abfragen(SQLite::Statement& s, const std::string& konto_id,
                                                       const std::string& sitzung, const std::string& agent) {
    binden(s, {&konto_id, &sitzung, &agent});
    std::map<std::string, LaufStand> aus;
    while (s.executeStep())
        aus.insert_or_assign(text(s, 0), LaufStand{text(s, 1), text_oder_nichts(s, 2)});
    return aus;
}

std::map<std::string, std::string> projekt_karte(SQLite::Statement& s, const std::string& konto_id) {
    binden(s, {&konto_id});
    std::map<std::string, std::string> aus;
    while (s.executeStep())
        aus.insert_or_assign(lib::klein_unicode(text(s, 1)), text(s, 0));
    return aus;
}

std::optional<ProjektTreffer> projekt_treffer(const std::map<std::string, std::string>& karte,
                                              const std::string& name, int64_t anzahl) {
    auto it = karte.find(name);
    if (it == karte.end())
        return std::nullopt;
    return ProjektTreffer{name, it->second, anzahl};
}

} // namespace lokal_laeufe
