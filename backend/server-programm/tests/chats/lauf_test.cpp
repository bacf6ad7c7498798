// Run settings of a chat answer: typed keys, preset merge, token budget, output limit, folder
// wish, time limits, the claude program path, the lookups of the send operation, the start-state
// record, the self-build guard, the follow-up and branch body readers and the "max" release routes.
#include "chats/chats.hpp"
#include "chats/denkstufe.hpp"
#include "chats/lauf.hpp"
#include "db/db.hpp"
#include "ereignisse/ereignisse.hpp"
#include "lib/lib.hpp"
#include "programm/programm.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

#include <filesystem>
#include <map>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

json j(const char* text) {
    return json::parse(text);
}

TEST(ChatsLauf, MaxTokens) {
    struct Fall {
        const char* lauf;
        uint32_t grenze;
    };
    const Fall faelle[] = {
        {"null", 8192},
        {"[1,2]", 8192},
        {"{}", 8192},
        {R"({"max_tokens": 100})", 256},
        {R"({"max_tokens": 0})", 256},
        {R"({"max_tokens": 256})", 256},
        {R"({"max_tokens": 5000})", 5000},
        {R"({"max_tokens": 32000})", 32000},
        {R"({"max_tokens": 40000})", 32000},
        {R"({"max_tokens": 18446744073709551615})", 32000},
        {R"({"max_tokens": -5})", 8192},
        {R"({"max_tokens": 5000.5})", 8192},
        {R"({"max_tokens": "5000"})", 8192},
        {R"({"max_tokens": null})", 8192},
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.lauf);
        EXPECT_EQ(chats::max_tokens_bestimmen(j(f.lauf)), f.grenze);
    }
}

TEST(ChatsLauf, TokenBudget) {
    struct Fall {
        const char* name;
        const char* lauf;
        std::optional<std::string> budget;
        bool aktiv;
        int64_t tokens;
    };
    const std::string fuenfhundert = R"({"tokens": 500})";
    const Fall faelle[] = {
        {"nichts", "null", std::nullopt, false, 0},
        {"Grenze vor Aufgabe", R"({"token_grenze": 700})", fuenfhundert, true, 700},
        {"Grenze 0 sperrt das Aufgabenbudget", R"({"token_grenze": 0})", fuenfhundert, false, 0},
        {"negative Grenze", R"({"token_grenze": -4})", fuenfhundert, false, -4},
        {"Bruch zählt nicht", R"({"token_grenze": 1.5})", fuenfhundert, true, 500},
        {"Text zählt nicht", R"({"token_grenze": "700"})", fuenfhundert, true, 500},
        {"zu groß für int64", R"({"token_grenze": 9223372036854775808})", fuenfhundert, true, 500},
        {"int64 max", R"({"token_grenze": 9223372036854775807})", std::nullopt, true, INT64_MAX},
        {"nur Aufgabe", "{}", fuenfhundert, true, 500},
        {"Aufgabe 0", "{}", R"({"tokens": 0})", false, 0},
        {"Aufgabe negativ", "{}", R"({"tokens": -3})", false, -3},
        {"Aufgabe Text", "{}", R"({"tokens": "100"})", false, 0},
        {"Aufgabe kein JSON", "{}", "tokens=100", false, 0},
        {"Aufgabe Liste", "{}", "[100]", false, 0},
        {"Aufgabe zu groß", "{}", R"({"tokens": 18446744073709551615})", false, 0},
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.name);
        auto b = chats::token_budget(chats::lauf_ganzzahl(j(f.lauf), "token_grenze"), f.budget);
        EXPECT_EQ(b.aktiv, f.aktiv);
        EXPECT_EQ(b.tokens, f.tokens);
    }
}

TEST(ChatsLauf, VorgabeEinmischen) {
    struct Fall {
        const char* name;
        const char* lauf;
        std::optional<std::string> vorgabe;
        const char* ergebnis;
    };
    const Fall faelle[] = {
        {"keine Vorgabe", R"({"abo": "alt"})", std::nullopt, R"({"abo": "alt"})"},
        {"Liste wird Objekt mit nur abo", "[1,2]", R"({"abo": "a1", "denk": 3})", R"({"abo": "a1"})"},
        {"Liste bleibt ohne Textwerte", "[1,2]", R"({"abo": null, "denk": 3})", "[1,2]"},
        {"null wird Objekt", "null", R"({"denk": "high"})", R"({"denk": "high"})"},
        {"beide ersetzen", R"({"abo": "alt", "denk": "low", "x": 1})", R"({"abo": "neu", "denk": "high"})",
         R"({"abo": "neu", "denk": "high", "x": 1})"},
        {"denk als Zahl bleibt", R"({"denk": "low"})", R"({"denk": 5})", R"({"denk": "low"})"},
        {"Vorgabe keine Tabelle", R"({"abo": "alt"})", R"(["abo", "neu"])", R"({"abo": "alt"})"},
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.name);
        json lauf = j(f.lauf);
        std::optional<json> vorgabe;
        if (f.vorgabe)
            vorgabe = json::parse(*f.vorgabe);
        chats::vorgabe_einmischen(lauf, vorgabe);
        EXPECT_EQ(lauf, j(f.ergebnis));
    }
}

TEST(ChatsLauf, SchluesselTypen) {
    json lauf =
        j(R"({"extern": "true", "eilig": true, "lang": 1, "rolle": "dev", "zahl": 12, "bruch": 1.0})");
    EXPECT_FALSE(chats::lauf_wahr(lauf, "extern"));
    EXPECT_TRUE(chats::lauf_wahr(lauf, "eilig"));
    EXPECT_FALSE(chats::lauf_wahr(lauf, "lang"));
    EXPECT_EQ(chats::lauf_text(lauf, "rolle"), "dev");
    EXPECT_EQ(chats::lauf_text(lauf, "zahl"), std::nullopt);
    EXPECT_EQ(chats::lauf_ganzzahl(lauf, "zahl"), 12);
    EXPECT_EQ(chats::lauf_ganzzahl(lauf, "bruch"), std::nullopt);
    EXPECT_EQ(chats::lauf_ganzzahl(j("[12]"), "zahl"), std::nullopt);
    EXPECT_FALSE(chats::lauf_wahr(j("true"), "extern"));
}

TEST(ChatsLauf, ArbeitsordnerWunsch) {
    struct Fall {
        const char* name;
        const char* lauf;
        std::optional<std::string> aufgabe;
        std::optional<std::string> wunsch;
    };
    const Fall faelle[] = {
        {"nichts", "null", std::nullopt, std::nullopt},
        {"Lauf", R"({"ordner": "a/b"})", "c", "a/b"},
        {"leerer Lauf-Ordner fällt nicht zurück", R"({"ordner": ""})", "c", std::nullopt},
        {"Zahl zählt als fehlend", R"({"ordner": 5})", "c", "c"},
        {"nur Aufgabe", "{}", "c", "c"},
        {"leere Aufgabe", "{}", "", std::nullopt},
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.name);
        EXPECT_EQ(chats::arbeitsordner_wunsch(j(f.lauf), f.aufgabe), f.wunsch);
    }
}

TEST(ChatsLauf, ZweigWahlUndNachschubLesen) {
    struct Fall {
        const char* koerper;
        std::optional<std::string> nachricht; // accepted with this value
    };
    const Fall zweige[] = {
        {R"({"nachricht": "n1", "x": 2})", "n1"},
        {R"(["n2"])", "n2"},
        {R"({"nachricht": 5})", std::nullopt},
        {R"({"nachricht": null})", std::nullopt},
        {"{}", std::nullopt},
        {"[]", std::nullopt},
        {R"("n1")", std::nullopt},
    };
    for (const auto& f : zweige) {
        SCOPED_TRACE(f.koerper);
        if (f.nachricht) {
            EXPECT_EQ(chats::zweig_wahl_lesen(lib::json_lesen(f.koerper)), *f.nachricht);
            continue;
        }
        try {
            chats::zweig_wahl_lesen(lib::json_lesen(f.koerper));
            ADD_FAILURE() << "angenommen";
        } catch (const lib::TextFehler& e) {
            EXPECT_EQ(e.status, 422);
        }
    }
    try {
        chats::zweig_wahl_lesen(lib::json_lesen(R"({"nachricht": 5})"));
    } catch (const lib::TextFehler& e) {
        EXPECT_NE(e.text.find("nachricht"), std::string::npos) << e.text;
    }
    // The body parser refuses trailing characters and duplicate keys before the reader runs.
    EXPECT_EQ(chats::zweig_wahl_lesen(lib::json_lesen("{\"nachricht\": \"n\"} \n\r\t")), "n");
    EXPECT_THROW(lib::json_lesen(R"({"nachricht": "n"} x)"), lib::TextFehler);
    EXPECT_THROW(lib::json_lesen(R"({"text": "a", "text": "b"})"), lib::TextFehler);

    auto leer = chats::nachschub_lesen(lib::json_lesen("{}"));
    EXPECT_EQ(leer.text, "");
    EXPECT_EQ(leer.anhaenge, json::array());
    auto voll = chats::nachschub_lesen(
        lib::json_lesen(R"({"text": "mehr", "anhaenge": [{"pfad": "anhaenge/a"}, 3]})"));
    EXPECT_EQ(voll.text, "mehr");
    EXPECT_EQ(voll.anhaenge, j(R"([{"pfad": "anhaenge/a"}, 3])"));
    auto kurz = chats::nachschub_lesen(lib::json_lesen(R"(["nur text"])"));
    EXPECT_EQ(kurz.text, "nur text");
    EXPECT_EQ(kurz.anhaenge, json::array());
    EXPECT_EQ(chats::nachschub_lesen(lib::json_lesen("[]")).text, "");
    for (const char* falsch : {R"({"text": 1})", R"({"anhaenge": {}})", R"(["a", [], 3])", "7"}) {
        SCOPED_TRACE(falsch);
        try {
            chats::nachschub_lesen(lib::json_lesen(falsch));
            ADD_FAILURE() << "angenommen";
        } catch (const lib::TextFehler& e) {
            EXPECT_EQ(e.status, 422);
        }
    }
}

// ---------------------------------------------------------------- with a database

class LaufDb : public ::testing::Test {
  protected:
    test::TempOrdner ordner;
    ereignisse::ServerZustand zustand =
        ereignisse::zustand_anlegen(ordner / "zelta.db", programm::konfig_vorgabe());
    std::string token;

    void SetUp() override {
        test::konto_anlegen(zustand, {.id = "k"});
        test::konto_anlegen(zustand, {.id = "fremd"});
        token = test::sitzung_anlegen(zustand, {.konto = "k", .id = "s", .geraet = "g"});
    }

    void exec(const std::string& sql) { zustand.db()->exec(sql); }

    void chat(const std::string& id, const std::optional<std::string>& lauf = std::nullopt) {
        test::chat_anlegen(zustand, {.id = id, .konto = "k", .lauf = lauf});
    }

    void agent(const std::string& id, const std::string& chat_id, const std::string& projekt = "NULL") {
        exec(fmt::format("INSERT INTO agenten(id, konto_id, art, name, chat_id, projekt_id, erstellt_at) "
                         "VALUES ('{0}', 'k', 'manager', '{0}', '{1}', {2}, 't')",
                         id, chat_id, projekt));
    }

    void projekt(const std::string& id, const std::string& name, const std::string& ordner_name) {
        exec(fmt::format("INSERT INTO projekte(id, konto_id, name, ordner, erstellt_at) "
                         "VALUES ('{}', 'k', '{}', '{}', 't')",
                         id, name, ordner_name));
    }

    void abo(const std::string& id, const std::string& konto_id, const std::string& anbieter,
             const std::string& art) {
        exec(fmt::format(
            "INSERT INTO abos(id, konto_id, anbieter, art, bezeichnung, erstellt_at, geaendert_at) "
            "VALUES ('{0}', '{1}', '{2}', '{3}', 'Name {0}', 't', 't')",
            id, konto_id, anbieter, art));
    }

    http::Antwort aufruf(const http::Handler& handler, const std::string& methode) {
        return test::aufrufen(handler, zustand, methode, "/api/v1/denk/max", {.token = token});
    }
};

TEST_F(LaufDb, LaufLesen) {
    chat("leer");
    chat("kaputt", R"({"abo": )");
    chat("liste", "[1,2]");
    chat("objekt", R"({"abo": "a1", "extern": true})");
    auto db = zustand.db();
    EXPECT_TRUE(chats::lauf_lesen(db, "leer").is_null());
    EXPECT_TRUE(chats::lauf_lesen(db, "fehlt").is_null());
    EXPECT_TRUE(chats::lauf_lesen(db, "kaputt").is_null());
    EXPECT_EQ(chats::lauf_lesen(db, "liste"), j("[1,2]"));
    EXPECT_EQ(chats::lauf_text(chats::lauf_lesen(db, "liste"), "abo"), std::nullopt);
    auto lauf = chats::lauf_lesen(db, "objekt");
    EXPECT_EQ(chats::lauf_text(lauf, "abo"), "a1");
    EXPECT_TRUE(chats::lauf_wahr(lauf, "extern"));
}

TEST_F(LaufDb, DatenbankFehlerWerdenIntern) {
    exec("ALTER TABLE chats RENAME TO chats_weg");
    exec("ALTER TABLE aufgaben RENAME TO aufgaben_weg");
    exec("ALTER TABLE nachrichten RENAME TO nachrichten_weg");
    auto db = zustand.db();
    auto pruefen = [](const std::function<void()>& f) {
        try {
            f();
            ADD_FAILURE() << "kein Fehler";
        } catch (const lib::Fehler& e) {
            EXPECT_EQ(e.status, 500);
            EXPECT_STREQ(e.kennung, "intern");
        }
    };
    pruefen([&] { chats::lauf_lesen(db, "c"); });
    pruefen([&] { chats::aufgabe_ordner_budget_lesen(db, "a"); });
    pruefen([&] { chats::voriges_modell_lesen(db, "c"); });
    // The lookups whose failure means "none" stay quiet.
    EXPECT_EQ(chats::aufgabe_vorgabe_lesen(db, std::string("a")), std::nullopt);
    EXPECT_EQ(chats::selbstbau_projekt(db, "c"), std::nullopt);
}

TEST_F(LaufDb, AufgabeLesen) {
    chat("c");
    agent("ag", "c");
    exec("INSERT INTO aufgaben(id, konto_id, agent_id, quelle, text, zustand, erstellt_at, ordner, budget, "
         "vorgabe) "
         "VALUES ('a1', 'k', 'ag', 'hand', 't', 'wartet', 't', 'proj/x', '{\"tokens\": 900}', "
         "'{\"abo\": \"ab\", \"denk\": \"high\"}'), "
         "('a2', 'k', 'ag', 'hand', 't', 'wartet', 't', NULL, NULL, 'kein json')");
    auto db = zustand.db();
    auto a1 = chats::aufgabe_ordner_budget_lesen(db, "a1");
    EXPECT_EQ(a1.ordner, "proj/x");
    EXPECT_EQ(a1.budget, "{\"tokens\": 900}");
    auto a2 = chats::aufgabe_ordner_budget_lesen(db, "a2");
    EXPECT_FALSE(a2.ordner);
    EXPECT_FALSE(a2.budget);
    auto fehlt = chats::aufgabe_ordner_budget_lesen(db, "a9");
    EXPECT_FALSE(fehlt.ordner);
    EXPECT_FALSE(fehlt.budget);

    EXPECT_EQ(chats::aufgabe_vorgabe_lesen(db, std::string("a1")), j(R"({"abo": "ab", "denk": "high"})"));
    EXPECT_EQ(chats::aufgabe_vorgabe_lesen(db, std::string("a2")), std::nullopt);
    EXPECT_EQ(chats::aufgabe_vorgabe_lesen(db, std::string("a9")), std::nullopt);
    EXPECT_EQ(chats::aufgabe_vorgabe_lesen(db, std::nullopt), std::nullopt);

    // The send's order: run settings, preset, folder and budget, token budget.
    json lauf = nullptr;
    chats::vorgabe_einmischen(lauf, chats::aufgabe_vorgabe_lesen(db, std::string("a1")));
    EXPECT_EQ(chats::lauf_text(lauf, "abo"), "ab");
    auto b = chats::token_budget(chats::lauf_ganzzahl(lauf, "token_grenze"), a1.budget);
    EXPECT_TRUE(b.aktiv);
    EXPECT_EQ(b.tokens, 900);
    EXPECT_EQ(chats::arbeitsordner_wunsch(lauf, a1.ordner), "proj/x");
}

TEST_F(LaufDb, SekundenEinstellungen) {
    struct Fall {
        std::optional<std::string> wert;
        uint64_t sekunden;
    };
    const Fall faelle[] = {
        {std::nullopt, 3600},
        {" 120 ", 120},
        {"+60", 60},
        {"-60", 3600},
        {"0", 3600},
        {"86401", 3600},
        {"86400", 86400},
        {"1", 1},
        {"1e3", 3600},
        {"", 3600},
        {"+", 3600},
        {"12 3", 3600},
        {"99999999999999999999999", 3600},
        {"\t7\n", 7},
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.wert.value_or("<fehlt>"));
        auto db = zustand.db();
        db->exec("DELETE FROM einstellungen");
        if (f.wert) {
            db::einstellung_setzen(db.verbindung(), "lauf.extern_max_sek", *f.wert);
            db::einstellung_setzen(db.verbindung(), "lauf.shell_max_sek", *f.wert);
        }
        EXPECT_EQ(chats::extern_grenze_lesen(db), f.sekunden);
        EXPECT_EQ(chats::shell_grenze_lesen(db), f.sekunden);
    }
    // The two settings are independent of each other.
    auto db = zustand.db();
    db->exec("DELETE FROM einstellungen");
    db::einstellung_setzen(db.verbindung(), "lauf.shell_max_sek", "30");
    EXPECT_EQ(chats::extern_grenze_lesen(db), 3600u);
    EXPECT_EQ(chats::shell_grenze_lesen(db), 30u);
}

TEST_F(LaufDb, AboLookups) {
    abo("ca", "k", "claude", "api");
    abo("cb", "fremd", "claude", "abo");
    abo("oa", "k", "openai", "api");
    auto db = zustand.db();
    EXPECT_EQ(chats::abo_besitzer_lesen(db, "ca"), "k");
    EXPECT_EQ(chats::abo_besitzer_lesen(db, "cb"), "fremd");
    EXPECT_EQ(chats::abo_besitzer_lesen(db, "xx"), std::nullopt);
    EXPECT_TRUE(chats::abo_ist_claude_api(db, "ca"));
    EXPECT_FALSE(chats::abo_ist_claude_api(db, "cb"));
    EXPECT_FALSE(chats::abo_ist_claude_api(db, "oa"));
    EXPECT_FALSE(chats::abo_ist_claude_api(db, "xx"));
}

TEST_F(LaufDb, VorigesModell) {
    chat("c");
    chat("leer");
    const test::NachrichtZeile zeilen[] = {
        {.id = "n1", .rolle = "ki", .ts = "2026-01-01T00:00:00.000Z", .anbieter = "openai", .modell = "alt"},
        {.id = "n2",
         .rolle = "ki",
         .zustand = "fehler",
         .ts = "2026-01-02T00:00:00.000Z",
         .anbieter = "claude",
         .modell = "neu-a"},
        {.id = "n3",
         .rolle = "ki",
         .ts = "2026-01-02T00:00:00.000Z",
         .anbieter = "claude",
         .modell = "neu-b"},
        {.id = "n4",
         .rolle = "ki",
         .zustand = "laeuft",
         .ts = "2026-01-03T00:00:00.000Z",
         .anbieter = "xai",
         .modell = "laufend"},
        {.id = "n5", .rolle = "ki", .ts = "2026-01-04T00:00:00.000Z", .modell = "ohne"},
        {.id = "n6", .ts = "2026-01-05T00:00:00.000Z", .anbieter = "gemini", .modell = "nutzer"},
    };
    for (const auto& z : zeilen)
        test::nachricht_anlegen(zustand, z);
    auto db = zustand.db();
    auto v = chats::voriges_modell_lesen(db, "c");
    ASSERT_TRUE(v);
    // Same time: the later row wins.
    EXPECT_EQ(v->anbieter, "claude");
    EXPECT_EQ(v->modell, "neu-b");
    EXPECT_FALSE(chats::voriges_modell_lesen(db, "leer"));
}

TEST_F(LaufDb, StartStandKurz) {
    test::konto_anlegen(zustand, {.id = "chef", .rolle = "staff", .hauptnutzer = true});
    abo("eigen", "k", "claude", "abo");
    abo("fremd-abo", "fremd", "claude", "abo");
    struct Fall {
        const char* name;
        std::string konto;
        std::optional<std::string> abo;
        std::optional<std::string> hinweis;
        std::string kurz;
    };
    const Fall faelle[] = {
        {"ohne alles", "k", std::nullopt, std::nullopt, "Stand geladen"},
        {"Abo ohne Zeile, Hinweis", "k", "weg", "Pool", "Stand geladen \u00b7 Pool"},
        {"eigenes Abo", "k", "eigen", std::nullopt, "Abo Name eigen \u00b7 Stand geladen"},
        {"eigenes Abo mit Hinweis", "k", "eigen", "Reserve",
         "Abo Name eigen \u00b7 Reserve \u00b7 Stand geladen"},
        {"fremdes Abo verborgen", "k", "fremd-abo", std::nullopt, "Stand geladen"},
        {"fremdes Abo für den Hauptnutzer", "chef", "fremd-abo", "x",
         "Abo Name fremd-abo \u00b7 x \u00b7 Stand geladen"},
    };
    auto db = zustand.db();
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.name);
        EXPECT_EQ(chats::start_stand_kurz(db, f.konto, f.abo, f.hinweis), f.kurz);
    }
}

TEST_F(LaufDb, StartStandEintragen) {
    chat("c");
    test::nachricht_anlegen(zustand, {.id = "antwort", .rolle = "ki", .zustand = "laeuft"});
    auto db = zustand.db();
    auto ereignis = chats::start_stand_eintragen(db, "antwort", "Stand geladen", "Agenten: keiner");
    ASSERT_TRUE(ereignis);
    std::string id = (*ereignis)["id"];
    EXPECT_EQ(id.size(), 17u);
    EXPECT_EQ(id[0], 'w');
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 1), std::string::npos);
    EXPECT_EQ(*ereignis, (json{{"art", "werkzeug"},
                               {"id", id},
                               {"name", "start_stand"},
                               {"kurz", "Stand geladen"},
                               {"zustand", "fertig"},
                               {"ergebnis", "Agenten: keiner"},
                               {"args", json::object()},
                               {"dauer_ms", 0}}));
    SQLite::Statement s(db.verbindung(),
                        "SELECT nachricht_id, name, args, kurz, zustand, ergebnis, ts, dauer_ms "
                        "FROM werkzeug_aufrufe WHERE id=?1");
    s.bind(1, id);
    ASSERT_TRUE(s.executeStep());
    EXPECT_EQ(s.getColumn(0).getString(), "antwort");
    EXPECT_EQ(s.getColumn(1).getString(), "start_stand");
    EXPECT_EQ(s.getColumn(2).getString(), "{}");
    EXPECT_EQ(s.getColumn(3).getString(), "Stand geladen");
    EXPECT_EQ(s.getColumn(4).getString(), "fertig");
    EXPECT_EQ(s.getColumn(5).getString(), "Agenten: keiner");
    EXPECT_EQ(s.getColumn(6).getString().size(), 24u);
    EXPECT_EQ(s.getColumn(7).getInt64(), 0);
    s.reset();

    // A message that does not exist breaks the foreign key: no row, no event.
    EXPECT_EQ(chats::start_stand_eintragen(db, "fehlt", "k", "t"), std::nullopt);
    SQLite::Statement z(db.verbindung(), "SELECT count(*) FROM werkzeug_aufrufe");
    ASSERT_TRUE(z.executeStep());
    EXPECT_EQ(z.getColumn(0).getInt64(), 1);
}

TEST_F(LaufDb, Selbstbau) {
    projekt("eigen", "Zelta", "zelta-os");
    projekt("anders", "Kunde", "kunde");
    projekt("gross", "Gross", "Zelta-OS");
    projekt("strich", "Strich", "zelta-os/");
    struct Fall {
        const char* name;
        std::optional<std::string> lauf;
        std::optional<std::string> agent_projekt; // SQL literal of the agent's project, none: no agent
        std::optional<std::string> gesperrt;
    };
    const Fall faelle[] = {
        {"Lauf-Projekt gewinnt über Agent", R"({"projekt": "eigen"})", "'anders'", "Zelta"},
        {"Lauf-Projekt anders, Agent eigen", R"({"projekt": "anders"})", "'eigen'", std::nullopt},
        {"Agent-Projekt", std::nullopt, "'eigen'", "Zelta"},
        {"Agent ohne Projekt", std::nullopt, "NULL", std::nullopt},
        {"ohne Agent und Projekt", R"({"rolle": "x"})", std::nullopt, std::nullopt},
        {"Projekt als Zahl zählt nicht", R"({"projekt": 5})", "'eigen'", "Zelta"},
        {"kaputter Lauf", R"({"projekt": )", "'eigen'", "Zelta"},
        {"Lauf-Projekt fehlt", R"({"projekt": "weg"})", "'eigen'", std::nullopt},
        {"Groß geschrieben", R"({"projekt": "gross"})", std::nullopt, std::nullopt},
        {"mit Schrägstrich", R"({"projekt": "strich"})", std::nullopt, std::nullopt},
    };
    int n = 0;
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.name);
        std::string chat_id = fmt::format("c{}", ++n);
        chat(chat_id, f.lauf);
        if (f.agent_projekt)
            agent("a" + chat_id, chat_id, *f.agent_projekt);
        auto db = zustand.db();
        EXPECT_EQ(chats::selbstbau_projekt(db, chat_id), f.gesperrt);
    }
}

TEST_F(LaufDb, DenkMaxRouten) {
    // The release table lives as long as the process; this account is used by no other test.
    auto lesen = [&] {
        auto a = aufruf(chats::denk_max_lesen, "GET");
        EXPECT_EQ(a.status, 200);
        return json::parse(a.koerper);
    };
    const std::string konto_id = "k";
    EXPECT_EQ(lesen(), j(R"({"restzeit_s": 0, "dauer_s": 600, "mitglied": true, "frueher": false})"));

    auto frei = aufruf(chats::denk_max_freigeben, "POST");
    EXPECT_EQ(frei.status, 200);
    EXPECT_EQ(json::parse(frei.koerper), j(R"({"restzeit_s": 600})"));
    auto nach = lesen();
    EXPECT_TRUE(nach["restzeit_s"] == 600 || nach["restzeit_s"] == 599) << nach;
    EXPECT_EQ(nach["frueher"], true);

    // A release that ran out still counts as an earlier one.
    chats::max_freigabe_setzen(konto_id, lib::jetzt_ms() - 11 * 60 * 1000);
    auto alt = lesen();
    EXPECT_EQ(alt["restzeit_s"], 0);
    EXPECT_EQ(alt["frueher"], true);

    // Role test is exact.
    exec("UPDATE konten SET rolle='staff' WHERE id='k'");
    EXPECT_EQ(lesen()["mitglied"], false);

    EXPECT_EQ(test::aufrufen(chats::denk_max_lesen, zustand, "GET", "/api/v1/denk/max").status, 401);
}

// ---------------------------------------------------------------- the routes through the server

class DenkMaxHttp : public test::ServerTest {
  protected:
    std::map<std::string, std::string> tokens;

    void SetUp() override {
        SQLite::Database db = db::oeffnen(db_pfad);
        for (auto [id, rolle] : {std::pair{"m", "mitglied"}, std::pair{"s", "staff"}}) {
            test::konto_anlegen(db, {.id = id, .rolle = rolle});
            tokens[id] = test::sitzung_anlegen(db, {.konto = id});
        }
        starten();
    }

    json los(const std::string& konto, const std::string& methode, const std::string& ziel,
             const std::string& koerper = "") {
        auto a = test::anfrage(port, methode, ziel, {.token = tokens[konto], .koerper = koerper, .typ = ""});
        EXPECT_EQ(a.status, 200) << methode << " " << ziel << ": " << a.koerper;
        return json::parse(a.koerper, nullptr, false);
    }
};

TEST_F(DenkMaxHttp, FreigabeLesenUndNeustart) {
    EXPECT_EQ(los("m", "GET", "/api/v1/denk/max"),
              j(R"({"restzeit_s": 0, "dauer_s": 600, "mitglied": true, "frueher": false})"));
    EXPECT_EQ(los("s", "GET", "/api/v1/denk/max"),
              j(R"({"restzeit_s": 0, "dauer_s": 600, "mitglied": false, "frueher": false})"));

    // The body of the release is not read.
    EXPECT_EQ(los("m", "POST", "/api/v1/denk/max-freigabe", "kein json"), j(R"({"restzeit_s": 600})"));
    auto nach = los("m", "GET", "/api/v1/denk/max");
    EXPECT_TRUE(nach["restzeit_s"] == 600 || nach["restzeit_s"] == 599) << nach;
    EXPECT_EQ(nach["frueher"], true);
    // Releases are per account.
    EXPECT_EQ(los("s", "GET", "/api/v1/denk/max")["frueher"], false);

    EXPECT_EQ(test::anfrage(port, "GET", "/api/v1/denk/max").status, 401);
    EXPECT_EQ(test::anfrage(port, "POST", "/api/v1/denk/max-freigabe").status, 401);

    // A restart forgets every release.
    starten();
    EXPECT_EQ(los("m", "GET", "/api/v1/denk/max"),
              j(R"({"restzeit_s": 0, "dauer_s": 600, "mitglied": true, "frueher": false})"));
}

} // namespace
