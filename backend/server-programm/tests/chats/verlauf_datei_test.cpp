// History files: the mirror of chats into JSON lines (placement, kinds, coalescing, a blocked
// folder) and the way back (what an outside edit may change), in process on a real database file;
// and through the real server, where an edited file reaches the model.
#include "chats/chats.hpp"
#include "ereignisse/ereignisse.hpp"
#include "fake_anbieter.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::vector<json> zeilen(const fs::path& datei) {
    std::vector<json> aus;
    std::ifstream f(datei);
    for (std::string z; std::getline(f, z);)
        aus.push_back(json::parse(z));
    return aus;
}

void anhaengen(const fs::path& datei, const json& zeile) {
    std::ofstream(datei, std::ios::app) << zeile.dump() << "\n";
}

class VerlaufDatei : public ::testing::Test {
  protected:
    test::TempOrdner ordner;
    ereignisse::ServerZustand zustand =
        ereignisse::zustand_anlegen(ordner / "zelta.db", ereignisse::ServerKonfig{});
    fs::path root = ordner / "ws";

    void SetUp() override {
        test::konto_anlegen(zustand, {.id = "a"});
        test::konto_anlegen(zustand, {.id = "b"});
        auto db = zustand.db();
        verlauf_datei::tabellen_anlegen(db);
    }
    void sql(const std::string& text) { zustand.db()->exec(text); }
    std::string wert(const std::string& abfrage) {
        auto db = zustand.db();
        SQLite::Statement s(db.verbindung(), abfrage);
        return s.executeStep() ? (s.getColumn(0).isNull() ? "<NULL>" : s.getColumn(0).getString())
                               : "<keine Zeile>";
    }
    void chat(const std::string& id, const std::string& konto = "a", const std::string& projekt = "") {
        sql("INSERT INTO chats(id, konto_id, titel, anbieter, modell, erstellt_at, geaendert_at, projekt_id) "
            "VALUES ('" +
            id + "', '" + konto + "', 'Titel " + id + "', 'openai', 'm', 't', '2026-01-01T00:00:00.000Z', " +
            (projekt.empty() ? "NULL" : "'" + projekt + "'") + ")");
    }
    void nachricht(const std::string& id, const std::string& chat_id, const std::string& text,
                   const std::string& zustand_ = "fertig", const std::string& rolle = "nutzer") {
        sql("INSERT INTO nachrichten(id, chat_id, rolle, text, zustand, ts) VALUES ('" + id + "', '" +
            chat_id + "', '" + rolle + "', '" + text + "', '" + zustand_ + "', '2026-01-01T00:00:0" +
            id.back() + ".000Z')");
    }
    void projekt(const std::string& id, const std::string& ordner_) {
        sql("INSERT INTO projekte(id, konto_id, name, ordner, erstellt_at) VALUES ('" + id + "', 'a', 'P " +
            id + "', '" + ordner_ + "', 't')");
    }
    size_t pass() { return verlauf_datei::abarbeiten(zustand, root); }
};

TEST_F(VerlaufDatei, ArtenUndFolgeImSpiegel) {
    chat("c");
    nachricht("n1", "c", "Frage");
    nachricht("n2", "c", "", "laeuft", "ki");
    sql("INSERT INTO werkzeug_aufrufe(id, nachricht_id, name, args, kurz, zustand, ts) VALUES ('w1', 'n2', "
        "'glob', "
        "'{}', 'glob', 'wartet', 't1')");
    EXPECT_EQ(pass(), 2u); // the chat and the settled question
    // Ten updates of the running answer in one batch: one line with the last state.
    for (int i = 0; i < 9; ++i)
        sql("UPDATE nachrichten SET text='Teil " + std::to_string(i) + "' WHERE id='n2'");
    sql("UPDATE nachrichten SET text='Antwort', zustand='fertig' WHERE id='n2'");
    nachricht("n3", "c", "Bisher alles.", "fertig", "zusammenfassung");
    // Only the change time of the chat: no chat line.
    sql("UPDATE chats SET geaendert_at='2026-02-02T00:00:00.000Z' WHERE id='c'");
    EXPECT_EQ(pass(), 2u);

    auto z = zeilen(root / "Main.jsonl");
    ASSERT_EQ(z.size(), 5u);
    EXPECT_EQ(z[0]["typ"], "kopf");
    EXPECT_EQ(z[0]["format"], "zelta-verlauf");
    EXPECT_EQ(z[0]["v"], 1);
    struct Erwartet {
        const char *typ, *id;
        json eltern;
        const char* ts;
    };
    const std::vector<Erwartet> erwartet = {{"chat", "c", nullptr, "2026-01-01T00:00:00.000Z"},
                                            {"nachricht", "n1", nullptr, "2026-01-01T00:00:01.000Z"},
                                            {"nachricht", "n2", "n1", "2026-01-01T00:00:02.000Z"},
                                            {"verdichtung", "n3", "n2", "2026-01-01T00:00:03.000Z"}};
    for (size_t i = 0; i < erwartet.size(); ++i) {
        const auto& zeile = z[i + 1];
        EXPECT_EQ(zeile["typ"], erwartet[i].typ) << i;
        EXPECT_EQ(zeile["id"], erwartet[i].id) << i;
        EXPECT_EQ(zeile["parent_id"], erwartet[i].eltern) << i;
        EXPECT_EQ(zeile["ts"], erwartet[i].ts) << i;
        EXPECT_EQ(zeile["chat_id"], "c") << i;
    }
    EXPECT_EQ(z[3]["daten"]["text"], "Antwort");
    // Keys in byte order, compact, UTF-8 as it is.
    std::ifstream f(root / "Main.jsonl");
    std::string erste, zweite;
    std::getline(f, erste);
    std::getline(f, zweite);
    EXPECT_TRUE(zweite.starts_with(R"({"chat_id":"c","daten":{")")) << zweite;
    EXPECT_TRUE(zweite.ends_with(
        R"(},"id":"c","parent_id":null,"ts":"2026-01-01T00:00:00.000Z","typ":"chat","v":1})"))
        << zweite;
    EXPECT_EQ(wert("SELECT COUNT(*) FROM verlauf_warteschlange"), "0");
    // Its own writes are recorded, so they are not read back as outside edits.
    EXPECT_FALSE(verlauf_datei::datei_pruefen(zustand, root, root / "Main.jsonl").eingelesen);

    // The settled tool call follows; a title change writes the chat again.
    sql("UPDATE werkzeug_aufrufe SET zustand='fertig', ergebnis='x.txt' WHERE id='w1'");
    sql("UPDATE chats SET titel='Neu' WHERE id='c'");
    EXPECT_EQ(pass(), 2u);
    z = zeilen(root / "Main.jsonl");
    ASSERT_EQ(z.size(), 7u);
    EXPECT_EQ(z[5]["typ"], "werkzeug");
    EXPECT_EQ(z[5]["parent_id"], "n2");
    EXPECT_EQ(z[6]["daten"]["titel"], "Neu");
}

TEST_F(VerlaufDatei, DateiJeProjektordner) {
    const fs::path ws = "/ws";
    struct Fall {
        std::string ordner;
        fs::path datei;
    };
    const std::vector<Fall> faelle = {
        {"projekte/Alpha", "/ws/projekte/Alpha/Alpha.jsonl"},
        {"  Beta/  ", "/ws/Beta/Beta.jsonl"},
        {"/srv/gamma", "/srv/gamma/gamma.jsonl"},
        {"/", "/Projekt.jsonl"},
        {"   ", "/ws/Main.jsonl"},
        {"../draussen", "/ws/Main.jsonl"},
        {"a/../../draussen", "/ws/Main.jsonl"},
        {".", "/ws/ws.jsonl"},
    };
    for (const auto& f : faelle)
        EXPECT_EQ(verlauf_datei::projekt_datei(ws, f.ordner), f.datei) << f.ordner;

    // The chat's own project, else the project of its agent.
    projekt("p1", "eins");
    projekt("p2", "zwei");
    chat("direkt", "a", "p1");
    chat("ueber_agent");
    chat("ohne");
    sql("INSERT INTO agenten(id, konto_id, art, name, erstellt_at, chat_id, projekt_id) VALUES ('ag', 'a', "
        "'manager', 'A', 't', 'ueber_agent', 'p2')");
    auto db = zustand.db();
    EXPECT_EQ(verlauf_datei::datei_fuer_chat(db, root, "direkt"), root / "eins" / "eins.jsonl");
    EXPECT_EQ(verlauf_datei::datei_fuer_chat(db, root, "ueber_agent"), root / "zwei" / "zwei.jsonl");
    EXPECT_EQ(verlauf_datei::datei_fuer_chat(db, root, "ohne"), root / "Main.jsonl");
}

TEST_F(VerlaufDatei, GesperrterOrdnerHaeltAndereNichtAuf) {
    projekt("p1", "frei");
    projekt("p2", "gesperrt");
    chat("f", "a", "p1");
    chat("g", "a", "p2");
    // A file where the folder should be: the project's file cannot be written.
    fs::create_directories(root);
    std::ofstream(root / "gesperrt") << "kein Ordner";
    nachricht("n1", "f", "eins");
    nachricht("n2", "g", "zwei");
    testing::internal::CaptureStderr();
    EXPECT_EQ(pass(), 2u);
    nachricht("n3", "f", "drei");
    EXPECT_EQ(pass(), 1u);
    const std::string fehler = testing::internal::GetCapturedStderr();
    EXPECT_NE(fehler.find("gesperrt.jsonl nicht geschrieben"), std::string::npos) << fehler;
    // Every line of the free folder once, in order.
    std::vector<std::string> ids;
    for (const auto& z : zeilen(root / "frei" / "frei.jsonl"))
        if (z.contains("id"))
            ids.push_back(z["id"]);
    EXPECT_EQ(ids, (std::vector<std::string>{"f", "n1", "n3"}));

    fs::remove(root / "gesperrt");
    EXPECT_EQ(pass(), 2u);
    ids.clear();
    for (const auto& z : zeilen(root / "gesperrt" / "gesperrt.jsonl"))
        if (z.contains("id"))
            ids.push_back(z["id"]);
    EXPECT_EQ(ids, (std::vector<std::string>{"g", "n2"}));
    EXPECT_EQ(zeilen(root / "frei" / "frei.jsonl").size(), 4u);
    EXPECT_EQ(wert("SELECT COUNT(*) FROM verlauf_warteschlange"), "0");
}

TEST_F(VerlaufDatei, VorgaengerNachEinfuegefolgeUeberMehrereLesestuecke) {
    chat("x");
    chat("y");
    nachricht("alt1", "x", "vorher");
    EXPECT_EQ(pass(), 3u);
    // Two chats interleaved, times running backwards, a running message in between and more
    // records than one hold of the lock reads: the parent is the message inserted before it in
    // the same chat, also across pieces and from an earlier pass.
    std::vector<std::pair<std::string, json>> erwartet;
    {
        auto db = zustand.db();
        db::Transaktion t(db.verbindung());
        SQLite::Statement s(db.verbindung(), "INSERT INTO nachrichten(id, chat_id, rolle, text, zustand, ts) "
                                             "VALUES (?1, ?2, 'nutzer', 'text', ?3, ?4)");
        std::map<std::string, json> letzte{{"x", "alt1"}, {"y", nullptr}};
        for (int i = 0; i < 700; ++i) {
            const std::string chat_id = i % 2 ? "y" : "x";
            const std::string id = chat_id + std::to_string(i);
            const bool laeuft = i == 300;
            s.bind(1, id);
            s.bind(2, chat_id);
            s.bind(3, laeuft ? "laeuft" : "fertig");
            s.bind(4, "2026-01-01T00:00:00." + std::to_string(1000 - i) + "Z");
            s.exec();
            s.reset();
            if (!laeuft)
                erwartet.emplace_back(id, letzte[chat_id]);
            letzte[chat_id] = id;
        }
        t.commit();
    }
    EXPECT_EQ(pass(), 699u);
    std::vector<std::pair<std::string, json>> gelesen;
    for (const auto& z : zeilen(root / "Main.jsonl"))
        if (z.value("typ", "") == "nachricht" && z["id"] != "alt1")
            gelesen.emplace_back(z["id"], z["parent_id"]);
    EXPECT_EQ(gelesen, erwartet);
    EXPECT_EQ(wert("SELECT COUNT(*) FROM verlauf_warteschlange"), "0");
}

TEST_F(VerlaufDatei, EinlesenAendertNurTexteUndNeueNachrichten) {
    chat("c");
    chat("fremd", "b");
    nachricht("n1", "c", "alt");
    nachricht("m1", "fremd", "fremder Text");
    pass();
    const fs::path datei = root / "Main.jsonl";
    auto z = zeilen(datei);
    json n1;
    for (const auto& zeile : z)
        if (zeile.value("id", "") == "n1")
            n1 = zeile;
    ASSERT_TRUE(n1.is_object());

    json geaendert = n1;
    geaendert["daten"]["text"] = "neu von außen";
    geaendert["daten"]["chat_id"] = "c";
    geaendert["daten"]["zustand"] = "fehler"; // not a text column: stays
    anhaengen(datei, geaendert);
    json chat_zeile = {{"typ", "chat"},
                       {"id", "c"},
                       {"chat_id", "c"},
                       {"daten", {{"id", "c"}, {"modus", "plan"}, {"konto_id", "b"}, {"titel", "Entführt"}}}};
    anhaengen(datei, chat_zeile);
    // A message moved into another account's chat, and one that names it by its id.
    json verschoben = n1;
    verschoben["daten"]["chat_id"] = "fremd";
    verschoben["id"] = "n1";
    anhaengen(datei, verschoben);
    json ueberschrieben = {{"typ", "nachricht"},
                           {"id", "m1"},
                           {"chat_id", "c"},
                           {"daten", {{"id", "m1"}, {"chat_id", "c"}, {"text", "gekapert"}}}};
    anhaengen(datei, ueberschrieben);
    json neu = {{"typ", "nachricht"},
                {"id", "n9"},
                {"chat_id", "c"},
                {"daten",
                 {{"id", "n9"},
                  {"chat_id", "c"},
                  {"rolle", "nutzer"},
                  {"text", "ergänzt"},
                  {"zustand", "fertig"},
                  {"ts", "2026-01-01T00:00:09.000Z"},
                  {"abo_id", "x"},
                  {"tokens_ein", 999999}}}};
    anhaengen(datei, neu);
    std::ofstream(datei, std::ios::app) << "kein json\n";

    auto p = verlauf_datei::datei_pruefen(zustand, root, datei);
    EXPECT_TRUE(p.eingelesen);
    // Of the lines for n1 the last one counts: it names another chat, so n1 keeps its text.
    EXPECT_EQ(wert("SELECT text || '|' || chat_id || '|' || zustand FROM nachrichten WHERE id='n1'"),
              "alt|c|fertig");
    EXPECT_EQ(wert("SELECT text FROM nachrichten WHERE id='m1'"), "fremder Text");
    EXPECT_EQ(
        wert("SELECT text || '|' || IFNULL(abo_id, '-') || '|' || IFNULL(tokens_ein, '-') FROM nachrichten "
             "WHERE id='n9'"),
        "ergänzt|-|-");
    EXPECT_EQ(wert("SELECT konto_id || '|' || modus || '|' || titel FROM chats WHERE id='c'"),
              "a|" + wert("SELECT modus FROM chats WHERE id='fremd'") + "|Titel c");
    EXPECT_EQ(p.eintraege, 1u);
    // The import's own changes are not written back.
    EXPECT_EQ(wert("SELECT COUNT(*) FROM verlauf_warteschlange"), "0");
    EXPECT_FALSE(verlauf_datei::datei_pruefen(zustand, root, datei).eingelesen);

    // An edit of the text alone is taken over (the whole file is applied again: n1 and n9).
    anhaengen(datei, geaendert);
    EXPECT_EQ(verlauf_datei::datei_pruefen(zustand, root, datei).eintraege, 2u);
    EXPECT_EQ(wert("SELECT text || '|' || zustand FROM nachrichten WHERE id='n1'"), "neu von außen|fertig");
}

TEST_F(VerlaufDatei, UebergrosseUndKaputteDateien) {
    fs::create_directories(root);
    const fs::path gross = root / "Main.jsonl";
    std::ofstream(gross) << "{}\n";
    fs::resize_file(gross, (uint64_t(64) << 20) + 1);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(verlauf_datei::datei_pruefen(zustand, root, gross).eingelesen);
    EXPECT_FALSE(verlauf_datei::datei_pruefen(zustand, root, gross).eingelesen);
    const std::string fehler = testing::internal::GetCapturedStderr();
    EXPECT_NE(fehler.find("64 MiB"), std::string::npos) << fehler;
    EXPECT_EQ(fehler.find("64 MiB"), fehler.rfind("64 MiB")) << "one line, not one per check";

    chat("c");
    const fs::path kaputt = root / "k.jsonl";
    json zeile = {
        {"typ", "nachricht"},
        {"id", "n5"},
        {"daten", {{"id", "n5"}, {"chat_id", "c"}, {"rolle", "nutzer"}, {"text", "x"}, {"ts", "t"}}}};
    std::ofstream(kaputt) << zeile.dump() << "\n\xff\xfe\n";
    auto p = verlauf_datei::einlesen(zustand, root, kaputt);
    EXPECT_EQ(p, 0u);
    EXPECT_EQ(wert("SELECT COUNT(*) FROM nachrichten WHERE id='n5'"), "0");
}

TEST_F(VerlaufDatei, NeueDateiImGitArbeitsbaumWirdAusgeschlossen) {
    fs::create_directories(root / ".git" / "info");
    std::ofstream(root / ".git" / "info" / "exclude") << "# eigene Regeln\n";
    projekt("p1", "sub/Mein*Projekt");
    chat("c", "a", "p1");
    chat("d");
    pass();
    sql("UPDATE chats SET titel='anders' WHERE id='c'");
    pass();
    std::ifstream f(root / ".git" / "info" / "exclude");
    std::stringstream inhalt;
    inhalt << f.rdbuf();
    EXPECT_EQ(inhalt.str(), "# eigene Regeln\n/sub/Mein\\*Projekt/Mein\\*Projekt.jsonl\n/Main.jsonl\n");
}

// Through the real server: the mirror runs in the local deployment with a workspace, and an outside
// edit of a message reaches the model with the next send.
class VerlaufDateiServer : public test::LokalChatTest {
  protected:
    fs::path ws = ordner / "ws";
    void SetUp() override {
        test::LokalChatTest::SetUp();
        starten({{"ZELTA_WORKSPACE", ws.string()}});
    }
};

test::Skript text_antwort(const std::string& text) {
    test::Skript s;
    s.kopf = {{"Content-Type", "text/event-stream"}};
    s.stuecke = {test::sse_openai({{{"choices", {{{"delta", {{"content", text}}}}}}}})};
    return s;
}

TEST_F(VerlaufDateiServer, AenderungVonAussenErreichtDasModell) {
    fake.antworten({text_antwort("Erste Antwort."), text_antwort("Zweite Antwort.")});
    auto senden = [&](const std::string& text) {
        auto a = test::anfrage(port, "POST", "/api/v1/chats/c/nachrichten",
                               {.token = token, .koerper = json({{"text", text}}).dump()});
        ASSERT_EQ(a.status, 200) << a.koerper;
        test::entstuecken(a);
    };
    senden("Wie heißt die Hauptstadt?");
    const fs::path datei = ws / "Main.jsonl";
    const std::string frage_id = wert("SELECT id FROM nachrichten WHERE rolle='nutzer'");
    json frage;
    ASSERT_TRUE(test::warten_bis([&] {
        if (!fs::exists(datei))
            return false;
        for (const auto& z : zeilen(datei))
            if (z.value("id", "") == frage_id)
                frage = z;
        // The answer is written once it has settled.
        for (const auto& z : zeilen(datei))
            if (z.value("typ", "") == "nachricht" && z["daten"].value("rolle", "") == "ki")
                return frage.is_object();
        return false;
    }));
    EXPECT_EQ(zeilen(datei)[0]["typ"], "kopf");
    for (const auto& z : zeilen(datei))
        EXPECT_NE(z.value("daten", json::object()).value("zustand", ""), "laeuft") << z.dump();

    frage["daten"]["text"] = "Wie heißt die Hauptstadt von Frankreich?";
    anhaengen(datei, frage);
    senden("Und sonst?");
    auto anfragen = fake.anfragen();
    ASSERT_EQ(anfragen.size(), 2u);
    EXPECT_NE(anfragen[1].koerper.find("Wie heißt die Hauptstadt von Frankreich?"), std::string::npos)
        << anfragen[1].koerper;
}

} // namespace
