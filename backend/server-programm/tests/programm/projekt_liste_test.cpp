// `zelta-server projekt liste` and `projekt unterordnen` as real child processes on a database
// file: the tree order with its counters, the one level of nesting and its refusals.
#include <chrono>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "test_daten.hpp"
#include "test_hilfen.hpp"

namespace {

using nlohmann::json;

const std::string AUFRUF =
    "Aufruf: zelta-server projekt liste <email>\n"
    "        zelta-server projekt unterordnen <email> <kind-projekt> <eltern-projekt|keins> [--von <rolle>]\n"
    "        zelta-server projekt loeschen <email> <projekt> [--mit-gespraechen] [--ausfuehren] [--von "
    "<rolle>]\n"
    "        zelta-server projekt zuordnen <email> [--ausfuehren] [--von <rolle>]\n"
    "        (ohne --ausfuehren wird nur gezählt, die Datenbank nur gelesen; Umgebung: ZELTA_DB)\n";

class ProjektListe : public ::testing::Test {
  protected:
    test::TempOrdner ordner;
    std::string db = ordner / "zelta.db";
    test::Umgebung umgebung = {{"ZELTA_DB", db}, {"HOME", ordner.pfad().string()}};

    test::Ergebnis lauf(std::vector<std::string> argumente) {
        argumente.insert(argumente.begin(), "projekt");
        return test::befehl(argumente, umgebung);
    }
    void sql(const std::string& text) { test::sql_ausfuehren(db, text); }
    std::string wert(const std::string& abfrage) { return test::sql_wert(db, abfrage); }
    void projekt(const std::string& id, const std::string& name, const std::string& art = "projekt",
                 const std::string& eltern = "NULL") {
        sql("INSERT INTO projekte(id, konto_id, name, ordner, erstellt_at, art, eltern_id) VALUES ('" + id +
            "','k','" + name + "','/w','t','" + art + "'," + eltern + ")");
    }
    void SetUp() override {
        // A missing file is not created by the counting form.
        auto fehlt = lauf({"liste", "a@b.de"});
        EXPECT_EQ(fehlt.code, 1);
        EXPECT_TRUE(fehlt.fehler.starts_with("Datenbank öffnen: ")) << fehlt.fehler;
        EXPECT_FALSE(std::filesystem::exists(db));
        ASSERT_EQ(test::befehl({"einstellung", "x", "y"}, umgebung).code, 0);
        test::konto_anlegen(db, {.id = "k", .email = "anna@b.de"});
    }
};

TEST_F(ProjektListe, BaumordnungUndZaehler) {
    test::chat_anlegen(db, {.id = "lose", .konto = "k"});
    auto leer = lauf({"liste", "anna@b.de"});
    ASSERT_EQ(leer.code, 0) << leer.fehler;
    EXPECT_EQ(leer.aus,
              "{\n  \"gespraeche_mit_unbekanntem_projekt\": 0,\n  \"gespraeche_ohne_projekt\": 1,\n  "
              "\"liste\": [],\n  \"projekte_gezaehlt\": 0\n}\n");

    projekt("z", "Zelta");
    projekt("a", "Alpha", "projekt", "'z'");
    projekt("b", "Bereich B", "bereich");
    projekt("s", "Sonstiges", "sammel");
    projekt("w", "Waise", "projekt", "'weg'");
    projekt("m", "mitte");
    test::chat_anlegen(db, {.id = "c1", .konto = "k", .projekt_id = "a"});
    test::chat_anlegen(db, {.id = "c2", .konto = "k", .projekt_id = "a"});
    test::chat_anlegen(db, {.id = "c3", .konto = "k", .projekt_id = "verschwunden"});
    auto e = lauf({"liste", "  ANNA@b.de "});
    ASSERT_EQ(e.code, 0) << e.fehler;
    auto zeile = [](const char* name, const char* art, json eltern, int n) {
        return json{{"art", art}, {"eltern", eltern}, {"gespraeche", n}, {"name", name}};
    };
    // The child follows its parent although it sorts first; a missing parent lists as null.
    json erwartet = {
        {"gespraeche_mit_unbekanntem_projekt", 1},
        {"gespraeche_ohne_projekt", 1},
        {"liste",
         json::array({zeile("mitte", "projekt", nullptr, 0), zeile("Waise", "projekt", nullptr, 0),
                      zeile("Zelta", "projekt", nullptr, 0), zeile("Alpha", "projekt", "Zelta", 2),
                      zeile("Bereich B", "bereich", nullptr, 0), zeile("Sonstiges", "sammel", nullptr, 0)})},
        {"projekte_gezaehlt", 3}};
    EXPECT_EQ(json::parse(e.aus), erwartet) << e.aus;

    struct Fall {
        std::vector<std::string> argumente;
        std::string fehler;
    } faelle[] = {
        {{"liste", "anna@b.de", "zwei"}, AUFRUF},
        {{"liste"}, AUFRUF},
        {{"liste", " Keiner@b.de"}, "Konto  Keiner@b.de nicht gefunden\n"},
    };
    for (const auto& f : faelle) {
        auto r = lauf(f.argumente);
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.fehler, f.fehler);
        EXPECT_EQ(r.aus, "");
    }
}

TEST_F(ProjektListe, UnterordnenEineEbene) {
    projekt("z", "Zelta");
    projekt("a", "Alpha", "projekt", "'z'");
    projekt("b", "Bereich B", "bereich");
    projekt("s", "Sonstiges", "sammel");
    projekt("w", "Waise", "projekt", "'weg'");
    // The id of one project and the name of another: the id wins.
    projekt("Zelta2", "Zweite");
    projekt("x", "Zelta2");

    struct Fall {
        std::vector<std::string> argumente;
        std::string fehler;
    } faelle[] = {
        {{"unterordnen", "anna@b.de", "Waise", "Bereich B"},
         "„Bereich B“ ist kein Projekt (Art bereich) – nichts gemacht\n"},
        {{"unterordnen", "anna@b.de", "Sonstiges", "Zelta"},
         "„Sonstiges“ ist kein Projekt (Art sammel) – nichts gemacht\n"},
        {{"unterordnen", "anna@b.de", "Waise", "Alpha"},
         "„Alpha“ hängt selbst unter einem Projekt – nur eine Ebene\n"},
        {{"unterordnen", "anna@b.de", "Zelta", "Zelta2"},
         "„Zelta“ hat selbst 1 Kind-Projekte – nur eine Ebene\n"},
        {{"unterordnen", "anna@b.de", "z", "Zelta"}, "Ein Projekt kann nicht unter sich selbst hängen\n"},
        {{"unterordnen", "anna@b.de", "Waise", "Nirgends"}, "Projekt Nirgends nicht gefunden\n"},
        {{"unterordnen", "anna@b.de", "Waise"}, AUFRUF},
    };
    for (const auto& f : faelle) {
        auto r = lauf(f.argumente);
        EXPECT_EQ(r.code, 1) << f.fehler;
        EXPECT_EQ(r.fehler, f.fehler);
    }
    EXPECT_EQ(
        wert("SELECT group_concat(id || '>' || COALESCE(eltern_id, '-'), ' ') FROM (SELECT * FROM projekte "
             "ORDER BY id)"),
        "Zelta2>- a>z b>- s>- w>weg x>- z>-");
    EXPECT_EQ(wert("SELECT COUNT(*) FROM chat_ordnung_log WHERE schritt='projekt_unterordnen'"), "0");

    auto e = lauf({"unterordnen", "anna@b.de", "Waise", "Zelta2", "--von", "aufsicht"});
    ASSERT_EQ(e.code, 0) << e.fehler;
    EXPECT_EQ(e.aus, "„Waise“ hängt jetzt unter „Zweite“ (Plan, Manager und Gespräche unverändert)\n");
    EXPECT_EQ(wert("SELECT eltern_id FROM projekte WHERE id='w'"), "Zelta2");
    EXPECT_EQ(
        wert(
            "SELECT schritt || '|' || COALESCE(chat_id, '-') || '|' || alt || '|' || neu || '|' || info FROM "
            "chat_ordnung_log WHERE schritt='projekt_unterordnen'"),
        "projekt_unterordnen|-|weg|Zelta2|Waise unter Zweite · von aufsicht");

    // "--von" as the last word leaves the role "hand".
    e = lauf({"unterordnen", "anna@b.de", "w", "keins", "--von"});
    ASSERT_EQ(e.code, 0) << e.fehler;
    EXPECT_EQ(e.aus, "„Waise“ ist wieder ein eigenes Projekt\n");
    EXPECT_EQ(wert("SELECT eltern_id FROM projekte WHERE id='w'"), "<NULL>");
    EXPECT_EQ(
        wert("SELECT COALESCE(alt, '-') || '|' || COALESCE(neu, '-') || '|' || info FROM chat_ordnung_log "
             "ORDER BY id DESC LIMIT 1"),
        "Zelta2|-|Waise ist wieder eigenes Projekt · von hand");
}

} // namespace

namespace {

class ProjektLoeschen : public ProjektListe {};

TEST_F(ProjektLoeschen, AblehnungenUndZaehlen) {
    projekt("z", "Zelta");
    projekt("a", "Alpha", "projekt", "'z'");
    projekt("s", "Sonstiges", "sammel");
    projekt("m", "Mit Agent");
    projekt("g", "Gespraeche");
    test::chat_anlegen(db, {.id = "c-agent", .konto = "k", .agent_id = "ag"});
    sql("INSERT INTO agenten(id, konto_id, art, name, chat_id, projekt_id, erstellt_at) VALUES "
        "('ag','k','manager','M','c-agent','m','t')");
    test::chat_anlegen(db, {.id = "c1", .konto = "k", .projekt_id = "g"});
    test::chat_anlegen(db, {.id = "c2", .konto = "k", .projekt_id = "g"});
    test::nachricht_anlegen(db, {.chat = "c1", .text = "hallo"});
    sql("INSERT INTO rollen_laeufe(id, konto_id, projekt_id, auftrag, start_at) VALUES "
        "('r','k','g','x','t')");

    struct Fall {
        std::vector<std::string> argumente;
        std::string fehler;
    } faelle[] = {
        {{"loeschen", "anna@b.de", "Sonstiges", "--ausfuehren"}, "Der Sammeltopf wird nicht gelöscht\n"},
        {{"loeschen", "anna@b.de", "Zelta"},
         "„Zelta“ hat 1 Kind-Projekte und 0 Manager/Helfer – erst umhängen, nichts gelöscht\n"},
        {{"loeschen", "anna@b.de", "m", "--ausfuehren"},
         "„Mit Agent“ hat 0 Kind-Projekte und 1 Manager/Helfer – erst umhängen, nichts gelöscht\n"},
        {{"loeschen", "anna@b.de", "g", "--ausfuehren"},
         "„Gespraeche“ hat 2 Gespräche – mit --mit-gespraechen werden sie mitgelöscht, sonst nichts "
         "gemacht\n"},
        {{"loeschen", "anna@b.de"}, AUFRUF},
    };
    for (const auto& f : faelle) {
        auto r = lauf(f.argumente);
        EXPECT_EQ(r.code, 1) << f.fehler;
        EXPECT_EQ(r.fehler, f.fehler);
    }
    // The counting form reports and changes nothing, whatever flags stand beside it.
    auto e = lauf({"loeschen", "anna@b.de", "Gespraeche", "--mit-gespraechen"});
    ASSERT_EQ(e.code, 0) << e.fehler;
    EXPECT_EQ(json::parse(e.aus), (json{{"arbeitsstil_laeufe", 1},
                                        {"ausgefuehrt", false},
                                        {"gespraeche", 2},
                                        {"id", "g"},
                                        {"nachrichten", 1},
                                        {"projekt", "Gespraeche"}}));
    EXPECT_EQ(wert("SELECT COUNT(*) FROM projekte"), "5");
    EXPECT_EQ(wert("SELECT COUNT(*) FROM chats WHERE projekt_id='g'"), "2");
}

TEST_F(ProjektLoeschen, MitGespraechenInStapeln) {
    projekt("g", "Gross");
    projekt("leer", "Leer");
    for (int i = 0; i < 26; ++i)
        test::chat_anlegen(db, {.id = fmt::format("c{:02}", i), .konto = "k", .projekt_id = "g"});
    test::chat_anlegen(db, {.id = "fremd", .konto = "k"});
    test::nachricht_anlegen(db, {.chat = "c00", .text = "eins"});
    test::nachricht_anlegen(db, {.chat = "c01", .text = "zwei"});
    // A local run's chat takes its mirrored rows along; another session's rows stay.
    sql("UPDATE chats SET lauf='{\"lokal\":true,\"sitzung\":\"s1\"}' WHERE id='c00'");
    sql("UPDATE chats SET lauf='kein json' WHERE id='c01'");
    sql("INSERT INTO lokal_sitzungen(konto_id, sitzung, agent, geraet, geaendert_at) VALUES "
        "('k','s1','','g','t'), "
        "('k','s2','','g','t')");
    sql("INSERT INTO lokal_laeufe(konto_id, sitzung, agent, lauf) VALUES ('k','s1','','l1')");

    auto start = std::chrono::steady_clock::now();
    auto e =
        lauf({"loeschen", "anna@b.de", "Gross", "--mit-gespraechen", "--ausfuehren", "--von", "aufsicht"});
    auto dauer = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(e.code, 0) << e.fehler;
    EXPECT_EQ(json::parse(e.aus), (json{{"arbeitsstil_laeufe", 0},
                                        {"ausgefuehrt", true},
                                        {"geloescht_gespraeche", 26},
                                        {"gespraeche", 26},
                                        {"id", "g"},
                                        {"nachrichten", 2},
                                        {"projekt", "Gross"}}));
    // Two batches, each followed by its pause.
    EXPECT_GE(dauer, std::chrono::milliseconds(400));
    EXPECT_EQ(wert("SELECT COUNT(*) FROM chats"), "1");
    EXPECT_EQ(wert("SELECT COUNT(*) FROM nachrichten"), "0");
    EXPECT_EQ(wert("SELECT group_concat(sitzung) FROM lokal_sitzungen"), "s2");
    EXPECT_EQ(wert("SELECT COUNT(*) FROM lokal_laeufe"), "0");
    EXPECT_EQ(wert("SELECT COUNT(*) FROM projekte WHERE id='g'"), "0");
    EXPECT_EQ(wert("SELECT alt || '|' || info FROM chat_ordnung_log WHERE schritt='projekt_loeschen'"),
              "g|Gross: 26 Gespräche, 2 Nachrichten, 0 Arbeitsstil-Läufe · von aufsicht");

    // A project without chats goes with --ausfuehren alone.
    e = lauf({"loeschen", "anna@b.de", "Leer", "--ausfuehren"});
    ASSERT_EQ(e.code, 0) << e.fehler;
    EXPECT_EQ(json::parse(e.aus)["geloescht_gespraeche"], 0);
    EXPECT_EQ(wert("SELECT COUNT(*) FROM chat_ordnung_log WHERE schritt='projekt_loeschen'"), "2");
}

} // namespace

namespace {

class ProjektZuordnen : public ProjektListe {
  protected:
    // `anzahl` model rounds of the chat billed to the project.
    void runden(const std::string& chat, const std::string& projekt_id, int anzahl,
                const std::string& konto = "k") {
        const std::string nachricht = test::nachricht_anlegen(db, {.chat = chat});
        for (int i = 0; i < anzahl; ++i)
            sql("INSERT INTO modell_runden(nachricht_id, chat_id, konto_id, projekt_id, runde, quelle, "
                "start_at, "
                "ergebnis) VALUES ('" +
                nachricht + "','" + chat + "','" + konto + "','" + projekt_id + "'," + std::to_string(i) +
                ",'api','t','text')");
    }
    // Loose chats with each kind of evidence.
    void lose_chats() {
        projekt("pa", "Alpha");
        projekt("pb", "Beta");
        projekt("bx", "Bereich X", "bereich");
        projekt("s", "Sonstiges", "sammel");
        test::konto_anlegen(db, {.id = "fremd"});
        sql("INSERT INTO projekte(id, konto_id, name, ordner, erstellt_at) VALUES "
            "('pf','fremd','F','/f','t')");
        test::chat_anlegen(db, {.id = "r1", .konto = "k"});
        runden("r1", "pa", 2);
        runden("r1", "pb", 1);
        test::chat_anlegen(db, {.id = "r2", .konto = "k"});
        runden("r2", "pa", 2);
        runden("r2", "pb", 2);
        test::chat_anlegen(db, {.id = "r3", .konto = "k", .projekt_id = "s"});
        runden("r3", "bx", 1);
        runden("r3", "s", 3);
        test::chat_anlegen(db, {.id = "r4", .konto = "k", .projekt_id = "s"});
        runden("r4", "s", 1);
        test::chat_anlegen(db, {.id = "r5", .konto = "k", .lauf = R"({"projekt":"pb"})"});
        test::chat_anlegen(db, {.id = "r6", .konto = "k", .eltern_chat_id = "r5"});
        test::chat_anlegen(db, {.id = "r7", .konto = "k", .eltern_chat_id = "r6"});
        test::chat_anlegen(db, {.id = "r8", .konto = "k"});
        runden("r8", "pf", 4);
        test::chat_anlegen(db, {.id = "ag", .konto = "k", .agent_id = "ag"});
        sql("INSERT INTO agenten(id, konto_id, art, name, chat_id, erstellt_at) VALUES "
            "('ag','k','manager','M','ag','t')");
    }
};

TEST_F(ProjektZuordnen, ZaehltOhneZuSchreibenUndOrdnetDannZu) {
    lose_chats();
    const std::string vorher = test::datei_lesen(db);
    auto zaehlen = lauf({"zuordnen", "anna@b.de"});
    ASSERT_EQ(zaehlen.code, 0) << zaehlen.fehler;
    EXPECT_EQ(test::datei_lesen(db), vorher);
    const json rest = {{"grund_keine_runde_mit_projekt", 3},
                       {"grund_nicht_eindeutig", 1},
                       {"im_sammeltopf", 1},
                       {"ohne_projekt", 3}};
    json erwartet = {{"ausgefuehrt", false},
                     {"geprueft", 8},
                     {"rest", rest},
                     {"ziele", {{"Alpha", 1}, {"Beta", 2}, {"Bereich X", 1}}},
                     {"zuzuordnen", 4}};
    EXPECT_EQ(json::parse(zaehlen.aus), erwartet);
    EXPECT_EQ(zaehlen.aus, json::parse(zaehlen.aus).dump(2) + "\n");
    EXPECT_EQ(wert("SELECT COUNT(*) FROM chats WHERE projekt_id IS NOT NULL AND projekt_id<>'s'"), "0");

    auto ausfuehren = lauf({"zuordnen", "anna@b.de", "--ausfuehren", "--von", "pruefer"});
    ASSERT_EQ(ausfuehren.code, 0) << ausfuehren.fehler;
    erwartet["ausgefuehrt"] = true;
    erwartet["zugeordnet"] = 4;
    EXPECT_EQ(json::parse(ausfuehren.aus), erwartet);
    EXPECT_EQ(
        wert("SELECT group_concat(id || '=' || COALESCE(projekt_id,'-'), ' ') FROM (SELECT * FROM chats "
             "WHERE id LIKE 'r%' ORDER BY id)"),
        "r1=pa r2=- r3=bx r4=s r5=pb r6=pb r7=- r8=-");
    EXPECT_EQ(
        wert("SELECT group_concat(chat_id || ':' || COALESCE(alt,'-') || '>' || neu || ':' || info, ' ') "
             "FROM (SELECT * FROM chat_ordnung_log WHERE schritt='projekt_zuordnen' ORDER BY chat_id)"),
        "r1:->pa:pruefer r3:s>bx:pruefer r5:->pb:pruefer r6:->pb:pruefer");
    // Now that r6 has a project of its own, r7 follows it as its parent chat; nothing else moves.
    auto zweiter = lauf({"zuordnen", "anna@b.de", "--ausfuehren"});
    ASSERT_EQ(zweiter.code, 0) << zweiter.fehler;
    EXPECT_EQ(json::parse(zweiter.aus)["zugeordnet"], 1);
    EXPECT_EQ(json::parse(zweiter.aus)["geprueft"], 4);
    EXPECT_EQ(wert("SELECT projekt_id FROM chats WHERE id='r7'"), "pb");
}

TEST_F(ProjektZuordnen, AufraeumenLoeschtWasNichtsZuordnetSamtLokalerSitzung) {
    lose_chats();
    // A mirrored local session without any evidence, and a collecting project an agent still names.
    test::chat_anlegen(db,
                       {.id = "r9", .konto = "k", .lauf = R"({"agent":"a1","lokal":true,"sitzung":"s1"})"});
    test::nachricht_anlegen(db, {.chat = "r9"});
    test::nachricht_anlegen(db, {.chat = "r9"});
    sql("INSERT INTO lokal_sitzungen(konto_id, sitzung, agent, geraet, geaendert_at) VALUES "
        "('k','s1','a1','g','t'), ('k','s2','a1','g','t')");
    sql("INSERT INTO lokal_laeufe(konto_id, sitzung, agent, lauf) VALUES ('k','s1','a1','l'), "
        "('k','s1','','l')");
    sql("INSERT INTO lokal_runden(konto_id, msg_id, sitzung, agent, lauf, geraet, start_at, eingang_at) "
        "VALUES "
        "('k','m1','s1','a1','l','g','t','t')");
    projekt("s2", "Sammel 2", "sammel");
    projekt("s3", "Sammel 3", "sammel");
    sql("UPDATE agenten SET projekt_id='s3' WHERE id='ag'");

    auto zaehlen = lauf({"aufraeumen", "anna@b.de"});
    ASSERT_EQ(zaehlen.code, 0) << zaehlen.fehler;
    json z = json::parse(zaehlen.aus);
    // r2, r4, r7, r8 and r9 are left by every evidence; their six messages are counted.
    EXPECT_EQ(z["loeschen"], json({{"gespraeche", 5}, {"nachrichten", 6}}));
    EXPECT_EQ(z["ausgefuehrt"], false);
    EXPECT_FALSE(z.contains("nachher") || z.contains("sammeltopf_weg") || z.contains("geloescht_gespraeche"));
    EXPECT_EQ(z["vorher"]["liste"].size(), 6u);

    auto e = lauf({"aufraeumen", "anna@b.de", "--ausfuehren"});
    ASSERT_EQ(e.code, 0) << e.fehler;
    json a = json::parse(e.aus);
    EXPECT_EQ(a["zugeordnet"], 4);
    // r7 was counted, but once its parent r6 has moved it has evidence and stays.
    EXPECT_EQ(a["loeschen"], json({{"gespraeche", 4}, {"nachrichten", 6}}));
    EXPECT_EQ(a["geloescht_gespraeche"], 4);
    // "s" lost its last chat, "s2" was empty; "s3" is still an agent's project.
    EXPECT_EQ(a["sammeltopf_weg"], 2);
    EXPECT_EQ(
        wert("SELECT group_concat(id, ' ') FROM (SELECT id FROM projekte WHERE konto_id='k' ORDER BY id)"),
        "bx pa pb s3");
    EXPECT_EQ(a["nachher"], json::parse(lauf({"liste", "anna@b.de"}).aus));
    EXPECT_EQ(wert("SELECT group_concat(id, ' ') FROM (SELECT id FROM chats WHERE konto_id='k' ORDER BY id)"),
              "ag r1 r3 r5 r6 r7");
    EXPECT_EQ(wert("SELECT (SELECT COUNT(*) FROM lokal_sitzungen) || (SELECT COUNT(*) FROM lokal_laeufe) || "
                   "(SELECT COUNT(*) FROM lokal_runden)"),
              "110");
    EXPECT_EQ(wert("SELECT sitzung || agent FROM lokal_laeufe"), "s1");
    EXPECT_EQ(
        wert("SELECT COUNT(*) FROM chat_ordnung_log WHERE schritt='projekt_rest_loeschen' AND info='hand'"),
        "4");
    EXPECT_EQ(wert("SELECT alt FROM chat_ordnung_log WHERE schritt='projekt_rest_loeschen' AND chat_id='r4'"),
              "s");
    EXPECT_EQ(wert("SELECT info FROM chat_ordnung_log WHERE schritt='projekt_aufraeumen'"),
              "4 Gespräche gelöscht, Sammeltopf weg: 2 · von hand");
}

} // namespace
