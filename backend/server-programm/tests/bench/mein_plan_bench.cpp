// The start view of the owner's dashboard over 100,000 counted answers in 200 projects, against one
// COUNT(*) scan of v_antworten on the same database in the same run.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "db/db.hpp"
#include "mein_plan/mein_plan.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

namespace {

using Uhr = std::chrono::steady_clock;

template <class F> double median_ms(int n, F&& f) {
    std::vector<double> zeiten;
    for (int i = 0; i < n; ++i) {
        const auto t = Uhr::now();
        f();
        zeiten.push_back(std::chrono::duration<double, std::milli>(Uhr::now() - t).count());
    }
    std::sort(zeiten.begin(), zeiten.end());
    return zeiten[zeiten.size() / 2];
}

} // namespace

int main() {
    test::TempOrdner ordner;
    SQLite::Database db = db::oeffnen(ordner / "zelta.db");
    test::konto_anlegen(db, {.id = "o", .rolle = "staff", .hauptnutzer = true});
    db.exec("BEGIN");
    // 200 projects, every fifth a child of the one before; one chat per project and a role run
    // with its helper chat for every tenth project.
    db.exec("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 199) "
            "INSERT INTO projekte(id, konto_id, name, ordner, erstellt_at, eltern_id) "
            "SELECT 'p' || i, 'o', 'Projekt ' || i, 'p' || i, 't', CASE WHEN i % 5 = 4 THEN 'p' || (i - 1) "
            "END FROM n");
    db.exec("INSERT INTO chats(id, konto_id, titel, anbieter, modell, erstellt_at, geaendert_at, projekt_id) "
            "SELECT 'c' || substr(id, 2), 'o', 'Chat ' || id, 'openai', 'm', 't', 't', id FROM projekte");
    db.exec("INSERT INTO rollen_laeufe(id, konto_id, projekt_id, auftrag, zustand, start_at, ende_at) "
            "SELECT 'r' || substr(id, 2), 'o', id, 'Lauf', 'ok', '2026-06-10T08:00:00.000Z', "
            "'2026-06-10T09:00:00.000Z' FROM projekte WHERE CAST(substr(id, 2) AS INTEGER) % 10 = 0");
    db.exec(
        "INSERT INTO chats(id, konto_id, titel, anbieter, modell, erstellt_at, geaendert_at, projekt_id, "
        "agent_id) "
        "SELECT 'h' || substr(id, 2), 'o', 'Helfer', 'openai', 'm', 't', 't', projekt_id, 'rollen:' || id "
        "FROM rollen_laeufe");
    // 100,000 answers spread over the last six days, every 50th of a task tried again.
    db.exec("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 99999) "
            "INSERT INTO nachrichten(id, chat_id, rolle, text, anbieter, modell, tokens_ein, tokens_aus, "
            "tokens_cache, "
            "dauer_ms, zustand, ts, aufgabe_id) "
            "SELECT 'n' || i, CASE WHEN i % 7 = 0 AND (i / 7) % 200 % 10 = 0 THEN 'h' ELSE 'c' END || ((i / "
            "7) % 200), "
            "'ki', '', 'openai', 'm' || (i % 4), 100 + i % 50, 10, i % 30, 1000, "
            "CASE WHEN i % 97 = 0 THEN 'fehler' ELSE 'fertig' END, "
            "strftime('%Y-%m-%dT%H:%M:%S.000Z', '2026-06-16T10:00:00', '-' || (i % 518400) || ' seconds'), "
            "CASE WHEN i % 50 = 0 THEN 'f' || (i / 100) END FROM n");
    db.exec("COMMIT");
    db.exec("ANALYZE");
    std::printf("Antworten: %s, Projekte: %s\n",
                db.execAndGet("SELECT COUNT(*) FROM v_antworten").getString().c_str(),
                db.execAndGet("SELECT COUNT(*) FROM projekte").getString().c_str());

    const auto jetzt = mein_plan::Zeitpunkt(std::chrono::milliseconds(1781604000000)); // 2026-06-16T10:00Z
    size_t groesse = 0;
    const double start = median_ms(7, [&] {
        groesse = mein_plan::start_lesen(db, {"o@x.de", true}, {"o"}, {}, jetzt, "").dump().size();
    });
    const double zaehlen =
        median_ms(7, [&] { db.execAndGet("SELECT COUNT(*) FROM v_antworten").getInt64(); });
    std::printf("Startansicht (7 Tage): %.1f ms, Antwort %zu Bytes\n", start, groesse);
    std::printf("SELECT COUNT(*) FROM v_antworten: %.1f ms\n", zaehlen);
    std::printf("Verhaeltnis: %.1f (Ziel hoechstens 20)\n", start / zaehlen);
}
