// The chat ordering: the one-time steps at the real server start on a seeded database (lines, log
// rows, backup, trigger), a failing step and its retry, the placing rule, the project guess and the
// planner's gathering by topic.
#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "db/db.hpp"
#include "ereignisse/ereignisse.hpp"
#include "projekte/projekte.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

namespace {

namespace fs = std::filesystem;

// The lines of the chat ordering in a process's standard error, in order.
std::vector<std::string> ordnungszeilen(const std::string& ausgabe) {
    std::vector<std::string> zeilen;
    std::istringstream ein(ausgabe);
    for (std::string z; std::getline(ein, z);)
        if (z.starts_with("chat_ordnung"))
            zeilen.push_back(z);
    return zeilen;
}

void ausfuehren(const test::DbZiel& ziel, const std::string& text) {
    ziel.verbindung().exec(text);
}

std::string wert_von(const test::DbZiel& ziel, const std::string& abfrage) {
    SQLite::Statement s(ziel.verbindung(), abfrage);
    if (!s.executeStep())
        return "<keine Zeile>";
    return s.getColumn(0).isNull() ? "<NULL>" : s.getColumn(0).getString();
}

void agent(const test::DbZiel& ziel, const std::string& id, const std::string& art, const std::string& name,
           const std::string& chat, const std::string& eltern = "NULL", const std::string& projekt = "NULL",
           const std::string& konto = "a", const std::string& erstellt = "t") {
    ausfuehren(ziel, fmt::format("INSERT INTO agenten(id, konto_id, art, name, chat_id, eltern_id, "
                                 "projekt_id, erstellt_at) VALUES ('{}','{}','{}','{}','{}',{},{},'{}')",
                                 id, konto, art, name, chat, eltern, projekt, erstellt));
}

void projekt(const test::DbZiel& ziel, const std::string& id, const std::string& name,
             const std::string& ordner = "/w", const std::string& art = "projekt",
             const std::string& konto = "a") {
    ausfuehren(ziel, fmt::format("INSERT INTO projekte(id, konto_id, name, ordner, erstellt_at, art) "
                                 "VALUES ('{}','{}','{}','{}','t','{}')",
                                 id, konto, name, ordner, art));
}

// A database from before the chat ordering: no step done, no trigger.
void ungeordnet(const test::DbZiel& ziel) {
    ausfuehren(ziel, "DELETE FROM schema_stand WHERE name LIKE 'chat_ordnung_%'; DROP TRIGGER IF EXISTS "
                     "chats_lauf_eltern; DELETE FROM chat_ordnung_log");
}

class ChatOrdnungStart : public test::ServerTest {};

TEST_F(ChatOrdnungStart, ErsterStartOrdnetGespeicherteChatsZweiterSchweigt) {
    {
        SQLite::Database v = db::oeffnen(db_pfad);
        ungeordnet(v);
    }
    fs::remove(db_pfad + ".vor-chat-ordnung");
    test::konto_anlegen(db_pfad, {.id = "a"});
    projekt(db_pfad, "p", "Web");
    projekt(db_pfad, "zos", "Zelta OS");
    projekt(db_pfad, "glut", "Glutofen");
    test::chat_anlegen(db_pfad, {.id = "c-main", .titel = "Main", .agent_id = "main"});
    agent(db_pfad, "main", "manager", "Main", "c-main", "NULL", "NULL", "a", "t1");
    test::chat_anlegen(db_pfad, {.id = "c-pm", .titel = "Web", .agent_id = "pm"});
    agent(db_pfad, "pm", "manager", "Web-Manager", "c-pm", "'main'", "'p'", "a", "t2");
    test::chat_anlegen(db_pfad, {.id = "c-h", .titel = "Helfer", .agent_id = "h"});
    agent(db_pfad, "h", "helfer", "Helfer", "c-h", "'pm'");
    test::chat_anlegen(db_pfad, {.id = "c-lauf", .titel = "Bau", .lauf = R"({"projekt":"p"})"});
    test::chat_anlegen(db_pfad, {.id = "c-lokal", .titel = "Sitzung", .agent_id = "lokal:"});
    test::chat_anlegen(db_pfad, {.id = "c-alt", .titel = "Urlaub planen", .erstellt_at = "2026-01-01"});
    test::chat_anlegen(db_pfad, {.id = "c-neu", .titel = "urlaub  planen.", .erstellt_at = "2026-02-01"});
    test::nachricht_anlegen(db_pfad, {.id = "n-alt", .chat = "c-alt", .text = "erste"});
    test::nachricht_anlegen(db_pfad, {.id = "n-neu", .chat = "c-neu", .text = "zweite"});
    const auto groesse = fs::file_size(db_pfad);
    ASSERT_GT(groesse, 0u);

    starten();
    const std::string sicherung = db_pfad + ".vor-chat-ordnung";
    EXPECT_EQ(
        ordnungszeilen(server->fehlerausgabe()),
        (std::vector<std::string>{
            "chat_ordnung: Sicherung " + sicherung + " angelegt",
            "chat_ordnung chat_ordnung_1_eltern: Laeufe zugeordnet (lauf: 1, main: 1), Unteragenten 1, "
            "Manager-Chats 2, ohne Main 0",
            "chat_ordnung chat_ordnung_2_projekte: Projekt zugeordnet: 3, unter Sonstiges: 4",
            "chat_ordnung chat_ordnung_3_themen: Themen gesetzt: 2, zusammengefuehrt: 1 Themen, 1 Chats, 1 "
            "Nachrichten verschoben",
            "chat_ordnung chat_ordnung_4_loeschen: Chats geloescht: 0 (davon mit leerem Agenten: 0), "
            "uebersprungen: 0, Nachrichten geloescht: 0",
            "chat_ordnung chat_ordnung_5_unterprojekt: Glutofen als Unterprojekt von Zelta OS: 1",
        }));
    // Run chats under their manager, the helper under its parent, managers' chats linked.
    EXPECT_EQ(wert("SELECT group_concat(id || '>' || COALESCE(eltern_chat_id,'-') || '/' || "
                   "COALESCE(manager_id,'-'), ' ') FROM (SELECT * FROM chats ORDER BY id)"),
              "c-alt>-/- c-h>c-pm/pm c-lauf>c-pm/pm c-lokal>c-main/main c-main>-/main c-neu>-/- c-pm>-/pm");
    // The topic group went into the older chat; the message remembers where it was written.
    EXPECT_EQ(wert("SELECT aufgegangen_in FROM chats WHERE id='c-neu'"), "c-alt");
    EXPECT_EQ(wert("SELECT chat_id || '|' || herkunft_chat_id FROM nachrichten WHERE id='n-neu'"),
              "c-alt|c-neu");
    EXPECT_EQ(wert("SELECT COALESCE(herkunft_chat_id,'-') FROM nachrichten WHERE id='n-alt'"), "-");
    EXPECT_EQ(wert("SELECT thema FROM chats WHERE id='c-neu'"), "urlaub planen");
    const std::string sonstiges = wert("SELECT id FROM projekte WHERE name='Sonstiges' AND art='sammel'");
    EXPECT_EQ(wert("SELECT group_concat(id, ' ') FROM (SELECT id FROM chats WHERE projekt_id='" + sonstiges +
                   "' ORDER BY id)"),
              "c-alt c-lokal c-main c-neu");
    EXPECT_EQ(
        wert("SELECT group_concat(id, ' ') FROM (SELECT id FROM chats WHERE projekt_id='p' ORDER BY id)"),
        "c-h c-lauf c-pm");
    EXPECT_EQ(wert("SELECT eltern_id FROM projekte WHERE id='glut'"), "zos");
    // The log: one row per step with its result, the decisions of steps 2 and 3.
    EXPECT_EQ(
        wert("SELECT info FROM chat_ordnung_log WHERE schritt='chat_ordnung_3_themen' AND chat_id IS NULL"),
        "Themen gesetzt: 2, zusammengefuehrt: 1 Themen, 1 Chats, 1 Nachrichten verschoben");
    EXPECT_EQ(zahl("SELECT COUNT(*) FROM chat_ordnung_log WHERE schritt LIKE 'chat_ordnung_%'"), 5);
    EXPECT_EQ(wert("SELECT chat_id || '|' || alt || '|' || neu || '|' || info FROM chat_ordnung_log WHERE "
                   "schritt='zusammenfuehren'"),
              "c-neu|c-neu|c-alt|1 Nachrichten verschoben, Thema urlaub planen");
    EXPECT_EQ(
        wert("SELECT neu || '|' || info FROM chat_ordnung_log WHERE schritt='projekt' AND chat_id='c-lauf'"),
        "p|zugeordnet");
    EXPECT_EQ(wert("SELECT info FROM chat_ordnung_log WHERE schritt='projekt_angelegt' AND neu='" +
                   sonstiges + "'"),
              "Sonstiges fuer Konto a");
    EXPECT_EQ(zahl("SELECT COUNT(*) FROM schema_stand WHERE name LIKE 'chat_ordnung_%'"), 5);

    // The backup is the state before the ordering, readable by the owner only.
    struct stat st {};
    ASSERT_EQ(::stat(sicherung.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(test::sql_wert(sicherung, "SELECT COUNT(*) FROM chats WHERE eltern_chat_id IS NOT NULL"), "0");
    EXPECT_EQ(test::sql_wert(sicherung, "SELECT COUNT(*) FROM chats"), "7");

    // Run chats written later hang under Main by the database itself.
    test::chat_anlegen(db_pfad, {.id = "t-lauf", .lauf = "{}"});
    test::chat_anlegen(db_pfad, {.id = "t-rollen", .agent_id = "rollen:r1"});
    test::chat_anlegen(db_pfad, {.id = "t-eltern", .lauf = "{}", .eltern_chat_id = "c-pm"});
    test::chat_anlegen(db_pfad, {.id = "t-frei"});
    test::chat_anlegen(db_pfad, {.id = "t-b", .konto = "b", .lauf = "{}"});
    sql("UPDATE chats SET manager_id='pm' WHERE id='t-rollen'");
    sql("INSERT INTO chats(id, konto_id, titel, anbieter, modell, erstellt_at, geaendert_at, lauf, "
        "manager_id) "
        "VALUES ('t-mgr','a','T','claude','m','t','t','{}','pm')");
    EXPECT_EQ(
        wert("SELECT group_concat(id || '>' || COALESCE(eltern_chat_id,'-') || '/' || "
             "COALESCE(manager_id,'-'), ' ') FROM (SELECT * FROM chats WHERE id LIKE 't-%' ORDER BY id)"),
        "t-b>-/- t-eltern>c-pm/- t-frei>-/- t-lauf>c-main/main t-mgr>c-main/pm t-rollen>c-main/pm");

    // The second start finds every step done: no line, the backup untouched.
    const auto geaendert = fs::last_write_time(sicherung);
    starten();
    EXPECT_EQ(ordnungszeilen(server->fehlerausgabe()), std::vector<std::string>{});
    EXPECT_EQ(fs::last_write_time(sicherung), geaendert);
    EXPECT_EQ(zahl("SELECT COUNT(*) FROM chat_ordnung_log WHERE schritt LIKE 'chat_ordnung_%'"), 5);
}

// In-process: the steps on a connection of their own, as the opener hands it over.
class ChatOrdnung : public ::testing::Test {
  protected:
    test::TempOrdner ordner;
    std::string pfad = ordner / "zelta.db";
    SQLite::Database v = db::oeffnen(pfad);
    void SetUp() override {
        ungeordnet(v);
        fs::remove(pfad + ".vor-chat-ordnung");
    }
    std::string wert(const std::string& abfrage) { return wert_von(v, abfrage); }
};

TEST_F(ChatOrdnung, FehlenderSchrittWirdZurueckgenommenUndBeimNaechstenOeffnenWiederholt) {
    test::konto_anlegen(v, {.id = "a"});
    test::chat_anlegen(v, {.id = "c1", .titel = "Steuern 2026"});
    test::chat_anlegen(v, {.id = "c2", .titel = "Steuern 2026"});
    ausfuehren(v, "CREATE TRIGGER kaputt BEFORE UPDATE OF aufgegangen_in ON chats BEGIN SELECT "
                  "RAISE(ABORT, 'gesperrt'); END");
    // An existing file of the backup's name stays as it is.
    test::datei_schreiben(pfad + ".vor-chat-ordnung", "alt");
    chat_ordnung::einmal_ordnen(v, pfad);
    EXPECT_EQ(test::datei_lesen(pfad + ".vor-chat-ordnung"), "alt");
    EXPECT_EQ(wert("SELECT group_concat(name, ' ') FROM (SELECT name FROM schema_stand WHERE name LIKE "
                   "'chat_ordnung_%' ORDER BY name)"),
              "chat_ordnung_1_eltern chat_ordnung_2_projekte");
    // Step 3 left nothing behind: no topic, no moved message, no log row of it.
    EXPECT_EQ(wert("SELECT COUNT(*) FROM chats WHERE thema IS NOT NULL"), "0");
    EXPECT_EQ(wert("SELECT COUNT(*) FROM chat_ordnung_log WHERE schritt IN ('zusammenfuehren', "
                   "'chat_ordnung_3_themen')"),
              "0");
    EXPECT_EQ(wert("SELECT COUNT(*) FROM chats WHERE projekt_id IS NOT NULL"), "2");

    ausfuehren(v, "DROP TRIGGER kaputt");
    chat_ordnung::einmal_ordnen(v, pfad);
    EXPECT_EQ(wert("SELECT COUNT(*) FROM schema_stand WHERE name LIKE 'chat_ordnung_%'"), "5");
    EXPECT_EQ(wert("SELECT aufgegangen_in FROM chats WHERE id='c2'"), "c1");
    EXPECT_EQ(wert("SELECT info FROM chat_ordnung_log WHERE schritt='chat_ordnung_2_projekte'"),
              "Projekt zugeordnet: 0, unter Sonstiges: 2");
}

TEST_F(ChatOrdnung, KeineSicherungOhneDateiInhalt) {
    // The decision rests on the path the opener was given; each case gets a fresh database.
    const std::string leer = ordner / "leer.db";
    test::datei_schreiben(leer, "");
    int n = 0;
    for (const std::string& angegeben :
         {std::string(":memory:"), std::string("file::memory:?cache=shared"), leer}) {
        SQLite::Database andere = db::oeffnen(ordner / ("n" + std::to_string(++n) + ".db"));
        ungeordnet(andere);
        chat_ordnung::einmal_ordnen(andere, angegeben);
        EXPECT_FALSE(fs::exists(angegeben + ".vor-chat-ordnung")) << angegeben;
        EXPECT_EQ(wert_von(andere, "SELECT COUNT(*) FROM schema_stand WHERE name LIKE 'chat_ordnung_%'"), "5")
            << angegeben;
    }
    EXPECT_EQ(fs::file_size(leer), 0u);
}

TEST_F(ChatOrdnung, ManagerWahlFolgtDenHinweisenDerReiheNach) {
    test::konto_anlegen(v, {.id = "a"});
    projekt(v, "p", "Web");
    test::chat_anlegen(v, {.id = "c-main", .agent_id = "main"});
    agent(v, "main", "manager", "Main", "c-main", "NULL", "NULL", "a", "t2");
    test::chat_anlegen(v, {.id = "c-alt", .agent_id = "alt"});
    agent(v, "alt", "manager", "Alt", "c-alt", "NULL", "NULL", "a", "t1");
    test::chat_anlegen(v, {.id = "c-pm", .agent_id = "pm"});
    agent(v, "pm", "manager", "Web-Manager", "c-pm", "'main'", "'p'");
    test::chat_anlegen(v, {.id = "c-h", .agent_id = "h"});
    agent(v, "h", "helfer", "H", "c-h", "'pm'");
    // A chain of nine helpers: the manager above is out of reach.
    std::string oben = "pm";
    for (int i = 1; i <= 9; ++i) {
        const std::string id = "k" + std::to_string(i);
        test::chat_anlegen(v, {.id = "c-" + id, .agent_id = id});
        agent(v, id, "helfer", id, "c-" + id, "'" + oben + "'");
        oben = id;
    }
    ausfuehren(v,
               "INSERT INTO rollen_laeufe(id, konto_id, agent_id, aufgabe_id, projekt_id, auftrag, start_at) "
               "VALUES ('r-agent','a','h',NULL,NULL,'x','t'), ('r-projekt','a',NULL,NULL,'p','x','t')");
    struct Fall {
        std::optional<std::string> agent_id;
        std::string lauf;
        std::string erwartet; // chat|grund, or "-"
    };
    const std::vector<Fall> faelle = {
        {"h", "null", "c-pm|agent"},
        {"k2", "null", "c-pm|agent"},
        {"k9", "null", "c-main|main"},
        {"rollen:r-agent", "null", "c-pm|rollen"},
        {"rollen:r-projekt", "null", "c-pm|rollen"},
        {"rollen:fehlt", R"({"projekt":"p"})", "c-pm|lauf"},
        {std::nullopt, R"({"agent_id":"h"})", "c-pm|lauf"},
        {std::nullopt, R"({"agent":"web-manager"})", "c-pm|lauf"},
        {std::nullopt, R"({"agent":"agent-web-manager"})", "c-main|main"},
        {std::nullopt, R"({"projekt":7})", "c-main|main"},
        {"lokal:x", R"({"projekt":"p"})", "c-main|main"},
    };
    for (const auto& f : faelle) {
        auto m = chat_ordnung::manager_waehlen(v, "a", f.agent_id, "Titel", nlohmann::json::parse(f.lauf));
        EXPECT_EQ(m ? m->chat_id + "|" + m->grund : "-", f.erwartet)
            << f.agent_id.value_or("-") << " " << f.lauf;
    }
    EXPECT_FALSE(chat_ordnung::manager_waehlen(v, "b", std::nullopt, "T", nullptr));
}

TEST_F(ChatOrdnung, ProjektSchrittTeiltEinenSammeltopfUndPrueftDasKonto) {
    test::konto_anlegen(v, {.id = "a"});
    test::konto_anlegen(v, {.id = "b", .email = "b@b.de"});
    projekt(v, "pb", "Fremd", "/w/fremd", "projekt", "b");
    projekt(v, "sb", "Sonstiges", "projekte/x", "bereich", "b");
    projekt(v, "pa", "Mein", "C:\\Arbeit\\Mein\\", "projekt", "a");
    test::chat_anlegen(v, {.id = "a1", .lauf = R"({"projekt":"pb"})"});
    test::chat_anlegen(v, {.id = "a2"});
    test::chat_anlegen(v, {.id = "a3", .lauf = R"({"ordner":"/home/x/MEIN"})"});
    test::chat_anlegen(v, {.id = "a4", .aufgegangen_in = "a2"});
    test::chat_anlegen(v, {.id = "b1", .konto = "b"});
    EXPECT_EQ(chat_ordnung::projekte_zuordnen(v), "Projekt zugeordnet: 1, unter Sonstiges: 3");
    const std::string sonstiges_a = wert("SELECT id FROM projekte WHERE konto_id='a' AND name='Sonstiges'");
    EXPECT_EQ(sonstiges_a.size(), 20u);
    EXPECT_EQ(wert("SELECT ordner || '|' || art FROM projekte WHERE id='" + sonstiges_a + "'"),
              "projekte/sonstiges|sammel");
    EXPECT_EQ(
        wert("SELECT group_concat(id || '=' || COALESCE(projekt_id,'-'), ' ') FROM (SELECT * FROM chats "
             "ORDER BY id)"),
        fmt::format("a1={0} a2={0} a3=pa a4=- b1=sb", sonstiges_a));
    EXPECT_EQ(wert("SELECT COUNT(*) FROM chat_ordnung_log WHERE schritt='projekt_angelegt'"), "1");
    EXPECT_EQ(wert("SELECT COUNT(*) FROM projekte WHERE name='Sonstiges'"), "2");
    EXPECT_EQ(chat_ordnung::projekte_zuordnen(v), "Projekt zugeordnet: 0, unter Sonstiges: 0");
}

TEST_F(ChatOrdnung, FreigegebeneLoeschungNurLeererChats) {
    test::konto_anlegen(v, {.id = "a"});
    test::chat_anlegen(v, {.id = "leer", .titel = "Leer"});
    test::chat_anlegen(v, {.id = "voll", .titel = "Voll"});
    test::nachricht_anlegen(v, {.id = "n1", .chat = "voll", .text = "hallo"});
    test::chat_anlegen(v, {.id = "ag-leer", .titel = "AgLeer", .agent_id = "x"});
    agent(v, "x", "manager", "X", "ag-leer");
    test::chat_anlegen(v, {.id = "ag-voll", .titel = "AgVoll", .agent_id = "y"});
    agent(v, "y", "manager", "Y", "ag-voll");
    test::chat_anlegen(v, {.id = "unter", .agent_id = "z"});
    agent(v, "z", "helfer", "Z", "unter", "'y'");
    test::nachricht_anlegen(v, {.id = "waise", .chat = "voll", .text = std::string(70, 'w')});
    ausfuehren(v, "PRAGMA foreign_keys=OFF; UPDATE nachrichten SET chat_id='weg' WHERE id='waise'; "
                  "PRAGMA foreign_keys=ON");
    const std::vector<std::string> chats = {"fehlt", "leer", "voll", "ag-leer", "ag-voll"};
    const std::vector<std::string> nachrichten = {"n1", "waise", "nix"};
    EXPECT_EQ(chat_ordnung::freigegebene_loeschen(v, chats, nachrichten),
              "Chats geloescht: 2 (davon mit leerem Agenten: 1), uebersprungen: 2, Nachrichten geloescht: 1");
    EXPECT_EQ(wert("SELECT group_concat(id, ' ') FROM (SELECT id FROM chats ORDER BY id)"),
              "ag-voll unter voll");
    EXPECT_EQ(wert("SELECT COUNT(*) FROM agenten WHERE id='x'"), "0");
    EXPECT_EQ(
        wert("SELECT group_concat(schritt || '|' || COALESCE(chat_id,'') || '|' || COALESCE(nachricht_id,'') "
             "|| '|' || COALESCE(alt,'') || '|' || info, '\n') FROM (SELECT * FROM chat_ordnung_log WHERE "
             "schritt LIKE 'loeschen%' ORDER BY id)"),
        "loeschen_chat|leer||Leer|leerer Chat, Konto a, Agent -\n"
        "loeschen_uebersprungen|voll||Voll|Chat hat Nachrichten oder sein Agent hat Inhalt\n"
        "loeschen_chat|ag-leer||AgLeer|leerer Chat, Konto a, Agent x\n"
        "loeschen_uebersprungen|ag-voll||AgVoll|Chat hat Nachrichten oder sein Agent hat Inhalt\n"
        "loeschen_nachricht|weg|waise|" +
            std::string(60, 'w') + "|chat_id zeigte auf keinen Chat");
    EXPECT_EQ(chat_ordnung::schritt_loeschen(v),
              "Chats geloescht: 0 (davon mit leerem Agenten: 0), uebersprungen: 0, Nachrichten geloescht: 0");
}

TEST_F(ChatOrdnung, StichworteOrdnerUndProjektRaten) {
    static constexpr std::string_view web[] = {"api", "webseite"};
    static constexpr std::string_view engine[] = {"gguf"};
    const chat_ordnung::Stichworte tabelle[] = {{"web", web}, {"zi-vododo", engine}};
    projekt_liste::ProjektIndex index;
    index.namen = {{"web", "pw"}, {"zelta os", "pz"}};
    struct Fall {
        std::string text;
        std::optional<std::string> erwartet;
    };
    for (const Fall& f : std::vector<Fall>{{"Die API-Doku", "pw"},
                                           {"api", "pw"},
                                           {"Rapide Änderung", std::nullopt},
                                           {"apis und Kapital", std::nullopt},
                                           {"Unsere WEBSEITEN", "pw"},
                                           {"Modell.GGUF laden", "pz"},
                                           {"ÄPI", std::nullopt}})
        EXPECT_EQ(chat_ordnung::stichwort_projekt(f.text, index, tabelle), f.erwartet) << f.text;
    index.namen.erase("zelta os");
    EXPECT_EQ(chat_ordnung::stichwort_projekt("gguf", index, tabelle), std::nullopt);

    for (const auto& [pfad, schluessel] :
         std::vector<std::pair<std::string, std::string>>{{"C:\\Arbeit\\Zelta\\", "zelta"},
                                                          {"projekte/zelta", "zelta"},
                                                          {"", ""},
                                                          {"///", ""},
                                                          {"Ä", "ä"}})
        EXPECT_EQ(projekt_liste::ordner_schluessel(pfad), schluessel) << pfad;

    test::konto_anlegen(v, {.id = "a"});
    projekt(v, "p", "Zelta", "projekte/zelta");
    projekt(v, "s", "Sonstiges", "projekte/sonstiges", "sammel");
    projekt(v, "q", "Quelle", "/w/q");
    test::chat_anlegen(v, {.id = "c-s", .agent_id = "ms"});
    agent(v, "ms", "manager", "Sammel-Manager", "c-s", "NULL", "'s'");
    test::chat_anlegen(v, {.id = "eltern", .projekt_id = "q"});
    test::chat_anlegen(v, {.id = "kind", .eltern_chat_id = "eltern"});
    ausfuehren(v, "UPDATE chats SET manager_id='ms' WHERE id='kind'");
    test::chat_anlegen(v, {.id = "ordner", .lauf = R"({"cwd":"D:\\ZELTA"})"});
    test::chat_anlegen(v, {.id = "text", .lauf = R"("p")"});
    const auto idx = projekt_liste::projekt_index(
        v, "a", {{"p", {"Zelta", "projekt"}}, {"s", {"Sonstiges", "sammel"}}, {"q", {"Quelle", "projekt"}}});
    EXPECT_FALSE(idx.ids.contains("s"));
    EXPECT_EQ(projekt_liste::projekt_raten(idx, v, "kind"), "q");
    EXPECT_EQ(projekt_liste::projekt_raten(idx, v, "ordner"), "p");
    EXPECT_EQ(projekt_liste::projekt_raten(idx, v, "text"), std::nullopt);
    EXPECT_EQ(projekt_liste::projekt_raten(idx, v, "gibt-es-nicht"), std::nullopt);
}

class ThemenBuendeln : public ::testing::Test {
  protected:
    test::TempOrdner ordner;
    ereignisse::ServerZustand zustand =
        ereignisse::zustand_anlegen(ordner / "zelta.db", ereignisse::ServerKonfig{});
    int64_t letzter = 0;
    const int64_t jetzt = lib::rfc3339_ms("2026-03-01T12:00:00Z").value();
    std::string wert(const std::string& abfrage) { return wert_von(zustand, abfrage); }
    void chat(const std::string& id, const std::string& konto, const std::string& erstellt,
              std::optional<std::string> projekt = std::nullopt) {
        test::chat_anlegen(zustand, {.id = id,
                                     .konto = konto,
                                     .titel = "Reise",
                                     .erstellt_at = erstellt,
                                     .thema = "reise",
                                     .projekt_id = std::move(projekt)});
    }
};

TEST_F(ThemenBuendeln, JungeOderLaufendeGruppenWartenDieAnderenWerdenGebuendelt) {
    test::konto_anlegen(zustand, {.id = "a"});
    test::konto_anlegen(zustand, {.id = "b", .email = "b@b.de"});
    test::konto_anlegen(zustand, {.id = "c", .email = "c@b.de"});
    for (const char* p : {"pa", "pb"})
        projekt(zustand, p, p);
    chat("a1", "a", "1");
    chat("a2", "a", "2", "pa");
    chat("a3", "a", "3", "pb");
    // The newest chat of account a got a message 30 s ago.
    test::nachricht_anlegen(zustand, {.id = "na", .chat = "a3", .ts = lib::zeit_text_aus_ms(jetzt - 30000)});
    chat("b1", "b", "1", "pb");
    chat("b2", "b", "2");
    test::nachricht_anlegen(zustand, {.id = "nb", .chat = "b2", .ts = "2026-01-01T00:00:00.000Z"});
    ausfuehren(zustand, "UPDATE nachrichten SET herkunft_chat_id='frueher' WHERE id='nb'");
    chat("c1", "c", "1");
    chat("c2", "c", "2");
    test::nachricht_anlegen(
        zustand, {.id = "nc", .chat = "c1", .zustand = "laeuft", .ts = "2020-01-01T00:00:00.000Z"});

    auto a = zustand.ereignisse->abonnieren("a");
    auto b = zustand.ereignisse->abonnieren("b");
    auto c = zustand.ereignisse->abonnieren("c");
    chat_ordnung::themen_buendeln(zustand, letzter, jetzt);
    EXPECT_EQ(
        wert("SELECT group_concat(id || '>' || COALESCE(aufgegangen_in,'-'), ' ') FROM (SELECT * FROM chats "
             "ORDER BY id)"),
        "a1>- a2>- a3>- b1>- b2>b1 c1>- c2>-");
    // A message that moves a second time keeps where it was first written.
    EXPECT_EQ(wert("SELECT chat_id || '|' || herkunft_chat_id FROM nachrichten WHERE id='nb'"), "b1|frueher");
    ereignisse::Ereignis e;
    EXPECT_EQ(b.versuchen(e), ereignisse::EreignisSender::Ring::Ergebnis::wert);
    EXPECT_EQ(*e.inhalt, nlohmann::json({{"art", "chats"}}));
    EXPECT_NE(a.versuchen(e), ereignisse::EreignisSender::Ring::Ergebnis::wert);
    EXPECT_NE(c.versuchen(e), ereignisse::EreignisSender::Ring::Ergebnis::wert);

    // Within the minute nothing runs, even when the message has aged.
    chat_ordnung::themen_buendeln(zustand, letzter, jetzt + 59000);
    EXPECT_EQ(wert("SELECT COUNT(*) FROM chats WHERE aufgegangen_in IS NOT NULL"), "1");
    chat_ordnung::themen_buendeln(zustand, letzter, jetzt + 121000);
    EXPECT_EQ(
        wert("SELECT group_concat(id || '>' || COALESCE(aufgegangen_in,'-') || '/' || "
             "COALESCE(projekt_id,'-'), ' ') FROM (SELECT * FROM chats WHERE konto_id='a' ORDER BY id)"),
        "a1>-/pa a2>a1/pa a3>a1/pb");
    EXPECT_EQ(wert("SELECT chat_id || '|' || herkunft_chat_id FROM nachrichten WHERE id='na'"), "a1|a3");
    EXPECT_EQ(a.versuchen(e), ereignisse::EreignisSender::Ring::Ergebnis::wert);
    EXPECT_EQ(wert("SELECT COUNT(*) FROM chats WHERE konto_id='c' AND aufgegangen_in IS NOT NULL"), "0");
    EXPECT_EQ(wert("SELECT info FROM chat_ordnung_log WHERE chat_id='a3'"),
              "1 Nachrichten verschoben, Thema reise");
}

} // namespace
