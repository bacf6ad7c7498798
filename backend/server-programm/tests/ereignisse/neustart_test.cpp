// The server's state constructor on a database that a crashed process left behind: two-factor
// sealing and the restart repair, the switch that turns the repair off, the command-line
// constructor that repairs nothing, and the planner lease of another live process.
#include "ereignisse/ereignisse.hpp"
#include "lib/lib.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

using nlohmann::json;
using test::TempOrdner;

const std::string ABGEBROCHEN = ereignisse::WERKZEUG_ABGEBROCHEN;
const std::string HELFER_HINWEIS =
    "Der Server wurde neu gestartet; dein Warten ist beendet, der Helfer arbeitet aber weiter. Sein Ergebnis "
    "kommt "
    "als Meldung [Unterlauf] zu dir. Diesen Teil NICHT noch einmal beauftragen; starte stattdessen andere "
    "unabhängige Teile oder prüfe mit stand/arbeit_stand.";

const std::string ANFANG = "2026-01-01T00:00:00.000Z";

// Account, project, chat and agent that the seeded rows hang on.
void grundlage(SQLite::Database& v) {
    test::konto_anlegen(v, {.id = "k1", .email = "a@x", .anzeigename = "A", .zeit = ANFANG});
    v.exec("INSERT INTO projekte(id, konto_id, name, ordner, erstellt_at) VALUES "
           "('p1', 'k1', 'Eins', '/x/1', '2026-01-01T00:00:00.000Z');");
    test::chat_anlegen(
        v, {.id = "c1", .konto = "k1", .titel = "C", .erstellt_at = ANFANG, .geaendert_at = ANFANG});
    v.exec("INSERT INTO agenten(id, konto_id, art, name, projekt_id, chat_id, erstellt_at) VALUES "
           "('a1', 'k1', 'manager', 'Chef', 'p1', 'c1', '2026-01-01T00:00:00.000Z');");
}

// An answer in chat c1 at the time of the seeded rows; `mehr` names further columns.
test::NachrichtZeile antwort(const std::string& id, const std::string& zustand,
                             test::NachrichtZeile mehr = {}) {
    mehr.id = id;
    mehr.chat = "c1";
    mehr.rolle = "ki";
    mehr.zustand = zustand;
    mehr.ts = "2026-03-01T10:00:00.000Z";
    return mehr;
}

// Writes rows the way a process that then crashed would have left them: the answers first, then
// the rows of the SQL text that hang on them.
void datenbank_saeen(const std::string& pfad, const std::vector<test::NachrichtZeile>& antworten,
                     const std::string& sql = "") {
    auto v = db::oeffnen(pfad);
    for (const auto& a : antworten)
        test::nachricht_anlegen(v, a);
    v.exec(sql);
}

class Neustart : public ::testing::Test {
  protected:
    TempOrdner ordner;
    const std::string pfad = ordner / "zelta.db";

    void SetUp() override {
        ::unsetenv("ZELTA_NEUSTART_AUFRAEUMEN");
        auto v = db::oeffnen(pfad);
        grundlage(v);
    }

    void saeen(const std::vector<test::NachrichtZeile>& antworten, const std::string& sql = "") {
        datenbank_saeen(pfad, antworten, sql);
    }

    ereignisse::ServerZustand starten() {
        return ereignisse::zustand_starten(pfad, ereignisse::ServerKonfig{});
    }
};

std::string runde(const std::string& nachricht_id, const std::string& start, const std::string& dauer,
                  int ein, int aus, int cache, int cache_neu) {
    return "INSERT INTO modell_runden(nachricht_id, chat_id, konto_id, runde, quelle, tokens_ein, "
           "tokens_aus, "
           "tokens_cache, tokens_cache_neu, start_at, dauer_ms, ergebnis) VALUES ('" +
           nachricht_id + "', 'c1', 'k1', 1, 'chat', " + std::to_string(ein) + ", " + std::to_string(aus) +
           ", " + std::to_string(cache) + ", " + std::to_string(cache_neu) + ", '" + start + "', " + dauer +
           ", 'ok');";
}

std::string werkzeug(const std::string& id, const std::string& nachricht_id, const std::string& zustand,
                     const std::string& ergebnis, const std::string& ts = "2026-03-01T10:00:00.000Z",
                     const std::string& dauer = "NULL", const std::string& name = "lesen",
                     const std::string& args = "{}") {
    return "INSERT INTO werkzeug_aufrufe(id, nachricht_id, name, args, kurz, zustand, ergebnis, ts, "
           "dauer_ms) "
           "VALUES ('" +
           id + "', '" + nachricht_id + "', '" + name + "', '" + args + "', 'k', '" + zustand + "', " +
           ergebnis + ", '" + ts + "', " + dauer + ");";
}

// ---------------------------------------------------------------- answers

TEST_F(Neustart, UnterbrocheneAntwortenWerdenAbgeschlossen) {
    saeen({antwort("n_runden", "laeuft"),
           // the tool call ends last and has no duration of its own
           antwort("n_fehler", "laeuft", {.fehler = "Anbieter antwortet nicht"}),
           // sums already booked stay
           antwort("n_gemessen", "laeuft", {.tokens_ein = 42, .tokens_aus = 5}),
           antwort("n_ohne_spur", "laeuft", {.dauer_ms = 99}),
           antwort("n_fertig", "fertig", {.dauer_ms = 1234})},
          runde("n_runden", "2026-03-01T10:00:01.000Z", "2500", 100, 30, 10, 3) +
              runde("n_runden", "2026-03-01T10:00:00.500Z", "1000", 200, 40, 20, 4) +
              werkzeug("w1", "n_runden", "fertig", "'ok'", "2026-03-01T10:00:02.000Z", "700") +
              werkzeug("w2", "n_fehler", "fertig", "'ok'", "2026-03-01T10:00:04.250Z") +
              runde("n_gemessen", "2026-03-01T10:00:00.000Z", "NULL", 1000, 1000, 1000, 1000) +
              runde("n_fertig", "2026-03-01T10:00:09.000Z", "5000", 7, 7, 7, 7));

    auto z = starten();

    const std::string neu_gestartet = "Server neu gestartet – Antwort abgebrochen";
    struct Fall {
        const char* id;
        json erwartet;
    };
    const Fall faelle[] = {
        {"n_runden",
         {{"zustand", "abgebrochen"},
          {"fehler", neu_gestartet},
          {"tokens_ein", 300},
          {"tokens_aus", 70},
          {"tokens_cache", 30},
          {"tokens_cache_neu", 7},
          {"dauer_ms", 3500}}},
        {"n_fehler",
         {{"zustand", "abgebrochen"},
          {"fehler", "Anbieter antwortet nicht"},
          {"tokens_ein", nullptr},
          {"tokens_aus", nullptr},
          {"tokens_cache", nullptr},
          {"tokens_cache_neu", nullptr},
          {"dauer_ms", 4250}}},
        {"n_gemessen",
         {{"zustand", "abgebrochen"},
          {"fehler", neu_gestartet},
          {"tokens_ein", 42},
          {"tokens_aus", 5},
          {"tokens_cache", nullptr},
          {"tokens_cache_neu", nullptr},
          {"dauer_ms", 0}}},
        {"n_ohne_spur",
         {{"zustand", "abgebrochen"},
          {"fehler", neu_gestartet},
          {"tokens_ein", nullptr},
          {"tokens_aus", nullptr},
          {"tokens_cache", nullptr},
          {"tokens_cache_neu", nullptr},
          {"dauer_ms", 0}}},
        {"n_fertig",
         {{"zustand", "fertig"},
          {"fehler", nullptr},
          {"tokens_ein", nullptr},
          {"tokens_aus", nullptr},
          {"tokens_cache", nullptr},
          {"tokens_cache_neu", nullptr},
          {"dauer_ms", 1234}}},
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.id);
        EXPECT_EQ(
            test::zeile_lesen(z, std::string("SELECT zustand, fehler, tokens_ein, tokens_aus, tokens_cache, "
                                             "tokens_cache_neu, dauer_ms FROM nachrichten WHERE id='") +
                                     f.id + "'"),
            f.erwartet);
    }
}

// ---------------------------------------------------------------- tool calls and approvals

TEST_F(Neustart, OffeneWerkzeugeUndFreigabenWerdenBeendet) {
    saeen({antwort("n_lief", "laeuft"), antwort("n_fertig", "fertig")},
          werkzeug("w_x", "n_lief", "laeuft", "'x'") + werkzeug("w_leer", "n_lief", "laeuft", "NULL") +
              werkzeug("w_alt", "n_fertig", "laeuft", "'y'") +
              werkzeug("w_fertig", "n_lief", "fertig", "'ok'") +
              werkzeug("w_frei", "n_lief", "wartet", "NULL") +
              werkzeug("w_frei_text", "n_fertig", "wartet", "'Plan'") +
              werkzeug("w_abgelehnt", "n_lief", "abgelehnt", "'nein'"));

    auto z = starten();

    struct Fall {
        const char* id;
        const char* zustand;
        std::string ergebnis;
    };
    const Fall faelle[] = {
        {"w_x", "fehler", ABGEBROCHEN + "\nx"},
        {"w_leer", "fehler", ABGEBROCHEN},
        {"w_alt", "fehler", ABGEBROCHEN + "\ny"},
        {"w_fertig", "fertig", "ok"},
        {"w_frei", "fehler", "Server neu gestartet – Freigabe nicht mehr offen."},
        {"w_frei_text", "fehler", "Plan"},
        {"w_abgelehnt", "abgelehnt", "nein"},
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.id);
        EXPECT_EQ(
            test::zeile_lesen(z, std::string("SELECT zustand, ergebnis FROM werkzeug_aufrufe WHERE id='") +
                                     f.id + "'"),
            (json{{"zustand", f.zustand}, {"ergebnis", f.ergebnis}}));
    }
}

// A manager answer that was waiting for its helper: the delegating call still runs, the helper
// task (a child of the manager's task, same text as the call's "auftrag") is alive.
void wartender_manager(SQLite::Database& v) {
    test::nachricht_anlegen(v, antwort("n_chef", "laeuft"));
    v.exec("INSERT INTO aufgaben(id, konto_id, agent_id, quelle, text, nachricht_id, zustand, erstellt_at) "
           "VALUES "
           "('t_chef', 'k1', 'a1', 'hand', 'Ganzes', 'n_chef', 'laeuft', '2026-03-01T10:00:00.000Z');"
           "INSERT INTO aufgaben(id, konto_id, agent_id, quelle, text, eltern_id, zustand, erstellt_at) "
           "VALUES "
           "('t_helfer', 'k1', 'a1', 'manager', 'Teil A', 't_chef', 'wartet', '2026-03-01T10:00:00.000Z');" +
           werkzeug("w_helfer", "n_chef", "laeuft", "NULL", "2026-03-01T10:00:00.000Z", "NULL",
                    "helfer_beauftragen", R"({"auftrag":"Teil A"})") +
           werkzeug("w_ohne", "n_chef", "laeuft", "NULL", "2026-03-01T10:00:00.000Z", "NULL",
                    "helfer_beauftragen", R"({"auftrag":"Teil B"})"));
}

TEST_F(Neustart, WartenderManagerErfaehrtEinmalDassSeinHelferWeiterlaeuft) {
    {
        auto v = db::oeffnen(pfad);
        wartender_manager(v);
    }

    const std::string mit_hinweis = ABGEBROCHEN + "\n" + HELFER_HINWEIS;
    {
        auto z = starten();
        EXPECT_EQ(
            test::zeile_lesen(z, "SELECT ergebnis FROM werkzeug_aufrufe WHERE id='w_helfer'")["ergebnis"],
            mit_hinweis);
        EXPECT_EQ(test::zeile_lesen(z, "SELECT ergebnis FROM werkzeug_aufrufe WHERE id='w_ohne'")["ergebnis"],
                  ABGEBROCHEN);
    }
    auto z = starten();
    EXPECT_EQ(test::zeile_lesen(z, "SELECT ergebnis FROM werkzeug_aufrufe WHERE id='w_helfer'")["ergebnis"],
              mit_hinweis);
}

// ---------------------------------------------------------------- tasks

TEST_F(Neustart, AufgabenNachErstemUndZweitemStart) {
    struct Fall {
        const char* id;
        const char* zustand;
        const char* fehler;
        const char* ergebnis;
        int versuche;
        const char* wartet_bis;
        json nach_erstem;
        json nach_zweitem;
    };
    const std::string nf = "Server neu gestartet";
    const std::string drei = "Nach 3 Fix-Versuchen gestoppt: Server neu gestartet";
    auto erwartet = [](const char* zustand, int versuche, json fehler, json letzter) {
        return json{{"zustand", zustand},
                    {"versuche", versuche},
                    {"fehler", fehler},
                    {"letzter_fehler", letzter},
                    {"wartet_bis", nullptr}};
    };
    const Fall faelle[] = {
        {"t_dritter", "braucht_dich", nullptr, nullptr, 3, "2026-03-02T00:00:00.000Z",
         erwartet("braucht_dich", 4, drei, nf), erwartet("gestoppt", 4, drei, nf)},
        {"t_frisch", "braucht_dich", nullptr, nullptr, 0, "2026-03-02T00:00:00.000Z",
         erwartet("wartet", 1, nullptr, nf), erwartet("wartet", 1, nullptr, nf)},
        {"t_pruefer", "braucht_dich", "Prüfer nicht ok: Tests rot", nullptr, 1, nullptr,
         erwartet("gestoppt", 1, "Prüfer nicht ok: Tests rot", nullptr),
         erwartet("gestoppt", 1, "Prüfer nicht ok: Tests rot", nullptr)},
        {"t_fixrunden", "braucht_dich", nullptr, "Nicht fertig nach 2 Fix-Runden: Build rot", 0, nullptr,
         erwartet("gestoppt", 0, nullptr, nullptr), erwartet("gestoppt", 0, nullptr, nullptr)},
        {"t_frage", "braucht_dich", "Welche Farbe?", nullptr, 0, nullptr,
         erwartet("braucht_dich", 0, "Welche Farbe?", nullptr),
         erwartet("braucht_dich", 0, "Welche Farbe?", nullptr)},
        {"t_laeuft", "laeuft", nullptr, nullptr, 2, "2026-03-02T00:00:00.000Z",
         erwartet("wartet", 2, nullptr, nf), erwartet("wartet", 2, nullptr, nf)},
        {"t_laeuft_fehler", "laeuft", "kaputt", nullptr, 1, nullptr, erwartet("laeuft", 1, "kaputt", nullptr),
         erwartet("laeuft", 1, "kaputt", nullptr)},
        {"t_fertig", "fertig", nullptr, nullptr, 1, nullptr, erwartet("fertig", 1, nullptr, nullptr),
         erwartet("fertig", 1, nullptr, nullptr)},
    };
    {
        auto v = db::oeffnen(pfad);
        SQLite::Statement s(
            v, "INSERT INTO aufgaben(id, konto_id, agent_id, quelle, text, zustand, fehler, ergebnis, "
               "versuche, wartet_bis, erstellt_at) VALUES (?1, 'k1', 'a1', 'hand', 't', ?2, ?3, ?4, "
               "?5, ?6, '2026-03-01T10:00:00.000Z')");
        for (const auto& f : faelle) {
            s.reset();
            s.clearBindings();
            s.bind(1, f.id);
            s.bind(2, f.zustand);
            if (f.fehler)
                s.bind(3, f.fehler);
            if (f.ergebnis)
                s.bind(4, f.ergebnis);
            s.bind(5, f.versuche);
            if (f.wartet_bis)
                s.bind(6, f.wartet_bis);
            s.exec();
        }
    }
    const std::string abfrage =
        "SELECT zustand, versuche, fehler, letzter_fehler, wartet_bis FROM aufgaben WHERE id='";
    {
        auto z = starten();
        for (const auto& f : faelle) {
            SCOPED_TRACE(std::string("erster Start ") + f.id);
            EXPECT_EQ(test::zeile_lesen(z, abfrage + f.id + "'"), f.nach_erstem);
        }
    }
    auto z = starten();
    for (const auto& f : faelle) {
        SCOPED_TRACE(std::string("zweiter Start ") + f.id);
        EXPECT_EQ(test::zeile_lesen(z, abfrage + f.id + "'"), f.nach_zweitem);
    }
}

// ---------------------------------------------------------------- runs, steps and checks

TEST_F(Neustart, LaeufeSchritteUndPruefungenWerdenGeschlossen) {
    saeen({antwort("n_pruefung", "fertig", {.pruefung = R"({"laeuft":true,"seit":"10:00"})"}),
           antwort("n_geprueft", "fertig", {.pruefung = R"({"geprueft":true})"})},
          "INSERT INTO rollen_laeufe(id, konto_id, auftrag, zustand, start_at, ende_at) VALUES "
          "('r_offen', 'k1', 'x', 'laeuft', '2026-03-01T10:00:00.000Z', NULL), "
          "('r_ende', 'k1', 'x', 'laeuft', '2026-03-01T10:00:00.000Z', '2026-03-01T11:00:00.000Z'), "
          "('r_fertig', 'k1', 'x', 'fertig', '2026-03-01T10:00:00.000Z', NULL);"
          "INSERT INTO workflow_laeufe(id, konto_id, projekt_id, workflow, quelle, definition, zustand, "
          "start_at) "
          "VALUES ('wl_laeuft', 'k1', 'p1', 'w', 'hand', '{}', 'laeuft', '2026-03-01T10:00:00.000Z'), "
          "('wl_frage', 'k1', 'p1', 'w', 'hand', '{}', 'braucht_dich', '2026-03-01T10:00:00.000Z');"
          "INSERT INTO workflow_schritte(id, lauf_id, schritt, nr, zustand) VALUES "
          "('s_arbeitet', 'wl_laeuft', 'a', 1, 'arbeitet'), "
          "('s_braucht', 'wl_laeuft', 'b', 2, 'braucht_dich'), ('s_wartet', 'wl_laeuft', 'c', 3, 'wartet'), "
          "('s_fertig', 'wl_laeuft', 'd', 4, 'fertig'), "
          "('s_ueber', 'wl_laeuft', 'e', 5, 'uebersprungen');");

    const std::string vorher = lib::jetzt_text();
    auto z = starten();
    const std::string nachher = lib::jetzt_text();

    auto im_fenster = [&](const json& zeit) {
        return zeit.is_string() && zeit.get<std::string>() >= vorher && zeit.get<std::string>() <= nachher;
    };
    auto r_offen = test::zeile_lesen(z, "SELECT zustand, ende_at FROM rollen_laeufe WHERE id='r_offen'");
    EXPECT_EQ(r_offen["zustand"], "gestoppt");
    EXPECT_TRUE(im_fenster(r_offen["ende_at"])) << r_offen;
    EXPECT_EQ(test::zeile_lesen(z, "SELECT zustand, ende_at FROM rollen_laeufe WHERE id='r_ende'"),
              (json{{"zustand", "gestoppt"}, {"ende_at", "2026-03-01T11:00:00.000Z"}}));
    EXPECT_EQ(test::zeile_lesen(z, "SELECT zustand, ende_at FROM rollen_laeufe WHERE id='r_fertig'"),
              (json{{"zustand", "fertig"}, {"ende_at", nullptr}}));

    auto wl =
        test::zeile_lesen(z, "SELECT zustand, meldung, ende_at FROM workflow_laeufe WHERE id='wl_laeuft'");
    EXPECT_EQ(wl["zustand"], "fehler");
    EXPECT_EQ(wl["meldung"], "Server neu gestartet – Lauf abgebrochen.");
    EXPECT_TRUE(im_fenster(wl["ende_at"])) << wl;
    EXPECT_EQ(
        test::zeile_lesen(z, "SELECT zustand, meldung, ende_at FROM workflow_laeufe WHERE id='wl_frage'"),
        (json{{"zustand", "braucht_dich"}, {"meldung", nullptr}, {"ende_at", nullptr}}));

    for (auto [id, zustand] : {std::pair{"s_arbeitet", "gestoppt"},
                               {"s_braucht", "gestoppt"},
                               {"s_wartet", "gestoppt"},
                               {"s_fertig", "fertig"},
                               {"s_ueber", "uebersprungen"}}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(test::zeile_lesen(z, std::string("SELECT zustand FROM workflow_schritte WHERE id='") + id +
                                           "'")["zustand"],
                  zustand);
    }

    EXPECT_EQ(test::zeile_lesen(z, "SELECT pruefung FROM nachrichten WHERE id='n_pruefung'")["pruefung"],
              R"({"geprueft":false,"ungeprueft":true})");
    EXPECT_EQ(test::zeile_lesen(z, "SELECT pruefung FROM nachrichten WHERE id='n_geprueft'")["pruefung"],
              R"({"geprueft":true})");
}

TEST_F(Neustart, OffeneBedienLaeufeEndenMitFehler) {
    saeen({},
          "INSERT INTO bedien_laeufe(id, konto_id, auftrag, anbieter, modell, zustand, grenze, ergebnis, "
          "erstellt_at, ende_at) VALUES "
          "('b_frei', 'k1', 'x', 'a', 'm', 'wartet_freigabe', 25, NULL, '2026-03-01T10:00:00.000Z', NULL), "
          "('b_laeuft', 'k1', 'x', 'a', 'm', 'laeuft', 25, NULL, '2026-03-01T10:00:00.000Z', NULL), "
          "('b_pause', 'k1', 'x', 'a', 'm', 'pausiert', 25, 'Warte', '2026-03-01T10:00:00.000Z', NULL), "
          "('b_fertig', 'k1', 'x', 'a', 'm', 'fertig', 25, 'Erledigt', '2026-03-01T10:00:00.000Z', "
          "'2026-03-01T11:00:00.000Z');");
    const std::string vorher = lib::jetzt_text();
    auto z = starten();
    for (const char* id : {"b_frei", "b_laeuft", "b_pause"}) {
        SCOPED_TRACE(id);
        const auto r = test::zeile_lesen(
            z, std::string("SELECT zustand, ergebnis, ende_at FROM bedien_laeufe WHERE id='") + id + "'");
        EXPECT_EQ(r["zustand"], "fehler");
        EXPECT_EQ(r["ergebnis"], "Server neu gestartet");
        EXPECT_GE(r["ende_at"].get<std::string>(), vorher);
    }
    EXPECT_EQ(
        test::zeile_lesen(z, "SELECT zustand, ergebnis, ende_at FROM bedien_laeufe WHERE id='b_fertig'"),
        (json{{"zustand", "fertig"}, {"ergebnis", "Erledigt"}, {"ende_at", "2026-03-01T11:00:00.000Z"}}));
}

// ---------------------------------------------------------------- two-factor sealing and the switch

TEST_F(Neustart, ZweiFaktorGeheimnisseWerdenVersiegeltAuchOhneReparatur) {
    for (const char* schalter : {static_cast<const char*>(nullptr), "0"}) {
        SCOPED_TRACE(schalter ? schalter : "nicht gesetzt");
        TempOrdner eigener;
        const std::string eigener_pfad = eigener / "zelta.db";
        {
            auto v = db::oeffnen(eigener_pfad);
            grundlage(v);
            v.exec("UPDATE konten SET totp_geheimnis='JBSWY3DPEHPK3PXP', totp_neu='GEZDGNBVGY3TQOJQ'");
            test::konto_anlegen(v, {.id = "k2",
                                    .email = "b@x",
                                    .anzeigename = "B",
                                    .totp_geheimnis = "v1:schon-versiegelt",
                                    .zeit = ANFANG});
            test::nachricht_anlegen(v, antwort("n_lief", "laeuft"));
        }
        test::UmgebungSetzen umgebung("ZELTA_NEUSTART_AUFRAEUMEN", schalter);

        auto z = ereignisse::zustand_starten(eigener_pfad, ereignisse::ServerKonfig{});

        const std::string datei = test::datei_lesen(eigener_pfad + ".schluessel");
        ASSERT_EQ(datei.size(), 32u);
        geheim::Schluessel schluessel;
        std::memcpy(schluessel.data(), datei.data(), 32);
        EXPECT_EQ(*z.schluessel, schluessel);

        auto k1 = test::zeile_lesen(z, "SELECT totp_geheimnis, totp_neu FROM konten WHERE id='k1'");
        for (auto [spalte, klar] :
             {std::pair{"totp_geheimnis", "JBSWY3DPEHPK3PXP"}, {"totp_neu", "GEZDGNBVGY3TQOJQ"}}) {
            SCOPED_TRACE(spalte);
            ASSERT_TRUE(k1[spalte].is_string());
            const std::string wert = k1[spalte];
            EXPECT_EQ(wert.rfind("v1:", 0), 0u) << wert;
            EXPECT_EQ(geheim::oeffnen(schluessel, wert), std::optional<std::string>(klar));
        }
        EXPECT_EQ(test::zeile_lesen(z, "SELECT totp_geheimnis, totp_neu FROM konten WHERE id='k2'"),
                  (json{{"totp_geheimnis", "v1:schon-versiegelt"}, {"totp_neu", nullptr}}));

        EXPECT_EQ(test::zeile_lesen(z, "SELECT zustand FROM nachrichten WHERE id='n_lief'")["zustand"],
                  schalter ? "laeuft" : "abgebrochen");
    }
}

TEST(NeustartSchalter, NurGenauNullSchaltetAus) {
    struct Fall {
        const char* wert;
        bool an;
    };
    const Fall faelle[] = {{nullptr, true}, {"0", false}, {"", true},  {" 0", true},
                           {"0 ", true},    {"00", true}, {"1", true}, {"false", true}};
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.wert ? std::string("'") + f.wert + "'" : "nicht gesetzt");
        test::UmgebungSetzen umgebung("ZELTA_NEUSTART_AUFRAEUMEN", f.wert);
        EXPECT_EQ(ereignisse::neustart_aufraeumen_an(), f.an);
    }
}

TEST_F(Neustart, BefehlszeilenZustandRepariertUndVersiegeltNichts) {
    saeen({antwort("n_lief", "laeuft")},
          "UPDATE konten SET totp_geheimnis='JBSWY3DPEHPK3PXP' WHERE id='k1';" +
              werkzeug("w_lief", "n_lief", "laeuft", "'x'") +
              "INSERT INTO aufgaben(id, konto_id, agent_id, quelle, text, zustand, erstellt_at) VALUES "
              "('t_lief', 'k1', 'a1', 'hand', 't', 'laeuft', '2026-03-01T10:00:00.000Z');");

    auto z = ereignisse::zustand_anlegen(pfad, ereignisse::ServerKonfig{});

    EXPECT_EQ(test::datei_lesen(pfad + ".schluessel").size(), 32u);
    EXPECT_EQ(test::zeile_lesen(z, "SELECT zustand, fehler FROM nachrichten WHERE id='n_lief'"),
              (json{{"zustand", "laeuft"}, {"fehler", nullptr}}));
    EXPECT_EQ(test::zeile_lesen(z, "SELECT zustand, ergebnis FROM werkzeug_aufrufe WHERE id='w_lief'"),
              (json{{"zustand", "laeuft"}, {"ergebnis", "x"}}));
    EXPECT_EQ(test::zeile_lesen(z, "SELECT zustand, letzter_fehler FROM aufgaben WHERE id='t_lief'"),
              (json{{"zustand", "laeuft"}, {"letzter_fehler", nullptr}}));
    EXPECT_EQ(test::zeile_lesen(z, "SELECT totp_geheimnis FROM konten WHERE id='k1'")["totp_geheimnis"],
              "JBSWY3DPEHPK3PXP");
    EXPECT_FALSE(z.laeuft_aus->load());
}

// ---------------------------------------------------------------- failures during the start

TEST(NeustartFehler, NurDieReparaturselbstHaeltDenStartAuf) {
    struct Fall {
        const char* name;
        const char* sperre; // a trigger that makes one step fail
        bool start_scheitert;
        const char* rollenlauf; // shows whether the steps after the failing one ran
        const char* totp;
    };
    const Fall faelle[] = {
        {"Rollenlaeufe scheitern",
         "CREATE TRIGGER sperre BEFORE UPDATE ON rollen_laeufe BEGIN SELECT RAISE(ABORT, 'gesperrt'); END;",
         true, "laeuft", "v1:"},
        {"Hinweis an den Manager scheitert",
         "CREATE TRIGGER sperre BEFORE UPDATE ON werkzeug_aufrufe WHEN NEW.ergebnis LIKE '%Unterlauf%' BEGIN "
         "SELECT RAISE(ABORT, 'gesperrt'); END;",
         false, "gestoppt", "v1:"},
        {"Versiegeln scheitert",
         "CREATE TRIGGER sperre BEFORE UPDATE OF totp_geheimnis ON konten BEGIN "
         "SELECT RAISE(ABORT, 'gesperrt'); END;",
         false, "gestoppt", "JBSW"},
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.name);
        ::unsetenv("ZELTA_NEUSTART_AUFRAEUMEN");
        TempOrdner ordner;
        const std::string pfad = ordner / "zelta.db";
        {
            auto v = db::oeffnen(pfad);
            grundlage(v);
            wartender_manager(v);
            v.exec(std::string("UPDATE konten SET totp_geheimnis='JBSWY3DPEHPK3PXP';"
                               "INSERT INTO rollen_laeufe(id, konto_id, auftrag, zustand, start_at) VALUES "
                               "('r1', 'k1', 'x', 'laeuft', '2026-03-01T10:00:00.000Z');") +
                   f.sperre);
        }

        if (f.start_scheitert)
            EXPECT_THROW(ereignisse::zustand_starten(pfad, ereignisse::ServerKonfig{}), SQLite::Exception);
        else
            EXPECT_NO_THROW(ereignisse::zustand_starten(pfad, ereignisse::ServerKonfig{}));

        // What the next process finds: the steps before the failure stay done.
        auto v = db::oeffnen(pfad);
        EXPECT_EQ(test::zeile_lesen(v, "SELECT zustand FROM nachrichten WHERE id='n_chef'")["zustand"],
                  "abgebrochen");
        EXPECT_EQ(test::zeile_lesen(v, "SELECT zustand FROM werkzeug_aufrufe WHERE id='w_helfer'")["zustand"],
                  "fehler");
        EXPECT_EQ(test::zeile_lesen(v, "SELECT zustand FROM rollen_laeufe WHERE id='r1'")["zustand"],
                  f.rollenlauf);
        const std::string totp =
            test::zeile_lesen(v, "SELECT totp_geheimnis FROM konten WHERE id='k1'")["totp_geheimnis"];
        EXPECT_EQ(totp.rfind(f.totp, 0), 0u) << totp;
    }
}

// ---------------------------------------------------------------- planner lease of another process

// A child process (sleep 30) that is killed and reaped at the end.
class Kind {
  public:
    explicit Kind(const char* programm, const char* argument) {
        char* argv[] = {const_cast<char*>(programm), const_cast<char*>(argument), nullptr};
        if (::posix_spawn(&pid_, programm, nullptr, nullptr, argv, environ) != 0)
            throw std::runtime_error("posix_spawn");
    }
    ~Kind() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // Waits until the child has ended and is reaped: its pid names no process any more.
    void abwarten() {
        ::waitpid(pid_, nullptr, 0);
        tot_ = pid_;
        pid_ = -1;
    }
    pid_t pid() const { return pid_ > 0 ? pid_ : tot_; }

  private:
    pid_t pid_ = -1;
    pid_t tot_ = -1;
};

TEST_F(Neustart, PlanerPachtEinesLebendenFremdenProzessesVerhindertDieReparatur) {
    Kind lebt("/bin/sleep", "30");
    Kind tot("/bin/true", "");
    tot.abwarten();

    struct Fall {
        const char* name;
        pid_t pid;
        int sekunden_bis;
        bool repariert;
    };
    const Fall faelle[] = {
        {"lebender Prozess, Pacht gilt", lebt.pid(), 60, false},
        {"beendeter Prozess, Pacht gilt", tot.pid(), 60, true},
        {"lebender Prozess, Pacht abgelaufen", lebt.pid(), -60, true},
        // a lease of a former process that had the same pid as this one
        {"eigene pid, Pacht gilt", ::getpid(), 60, true},
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.name);
        TempOrdner eigener;
        const std::string eigener_pfad = eigener / "zelta.db";
        {
            auto v = db::oeffnen(eigener_pfad);
            grundlage(v);
            test::nachricht_anlegen(v, antwort("n_lief", "laeuft"));
            SQLite::Statement s(v, "INSERT INTO leader(name, besitzer, bis) VALUES ('planer', ?1, ?2)");
            s.bind(1, std::to_string(f.pid) + "-0a1b2c3d");
            s.bind(2, lib::zeitpunkt_in_sekunden(f.sekunden_bis));
            s.exec();
        }

        auto z = ereignisse::zustand_starten(eigener_pfad, ereignisse::ServerKonfig{});

        EXPECT_EQ(test::zeile_lesen(z, "SELECT zustand FROM nachrichten WHERE id='n_lief'")["zustand"],
                  f.repariert ? "abgebrochen" : "laeuft");
    }
}

} // namespace
