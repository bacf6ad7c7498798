// The run state of a chat and the side-bar data built from it.
#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>
#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "laufzeit/laufzeit.hpp"
#include "lib/lib.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

namespace {

using nlohmann::json;

class LaufStand : public ::testing::Test {
  protected:
    test::TempOrdner ordner;
    SQLite::Database db = db::oeffnen(ordner / "zelta.db");

    void SetUp() override {
        test::konto_anlegen(db, {.id = "a"});
        test::konto_anlegen(db, {.id = "b"});
    }
    void chat(const std::string& id, const std::optional<std::string>& lauf = std::nullopt,
              const std::string& konto = "a", const std::string& titel = "T") {
        test::chat_anlegen(db, {.id = id,
                                .konto = konto,
                                .titel = titel,
                                .erstellt_at = "2030-01-01T00:00:00.000Z",
                                .geaendert_at = "2030-01-02T00:00:00.000Z",
                                .lauf = lauf});
    }
    void antwort(const std::string& chat, const std::string& zustand,
                 const std::optional<std::string>& fehler, const std::string& id = "",
                 const std::string& ts = "2030-01-01T10:00:00.000Z", const std::string& text = "Antwort") {
        test::nachricht_anlegen(db, {.id = id,
                                     .chat = chat,
                                     .rolle = "ki",
                                     .text = text,
                                     .zustand = zustand,
                                     .ts = ts,
                                     .fehler = fehler});
    }
    json stand(const std::string& chat, const std::optional<std::string>& konto = "a") {
        auto s = lauf_extern::lauf_stand_lesen(db, konto, chat);
        return s ? *s : json(nullptr);
    }
};

TEST_F(LaufStand, ZustandAusDerAntwort) {
    struct Fall {
        std::string zustand;
        std::optional<std::string> fehler;
        std::string erwartet;
        bool beendet;
    };
    const std::vector<Fall> faelle = {
        {"abgebrochen", "Vom Nutzer gestoppt", "gestoppt", true},
        {"abgebrochen", "Gestoppt von x (lauf-stoppen)", "gestoppt", true},
        {"abgebrochen", "gestoppt", "abgebrochen", true},
        {"abgebrochen", std::nullopt, "abgebrochen", true},
        {"abgebrochen", "Vom Nutzer", "abgebrochen", true},
        {"abgebrochen", "Server neu gestartet – Antwort abgebrochen", "abgebrochen", true},
        {"fehler", "Limit erreicht – wartet, läuft danach weiter", "wartet", false},
        {"abgebrochen", "x wartet, läuft danach weiter", "abgebrochen", true},
        {"fertig", "wartet, läuft danach weiter", "fertig", true},
        {"fehler", "Anbieter kaputt", "fehler", true},
        {"laeuft", std::nullopt, "laeuft", false},
        {"fertig", std::nullopt, "fertig", true},
    };
    for (size_t i = 0; i < faelle.size(); ++i) {
        const auto& f = faelle[i];
        const std::string id = "c" + std::to_string(i);
        chat(id);
        antwort(id, f.zustand, f.fehler);
        json s = stand(id);
        EXPECT_EQ(s["zustand"], f.erwartet) << f.zustand << " " << f.fehler.value_or("NULL");
        EXPECT_EQ(s["beendet"], f.beendet) << f.zustand << " " << f.fehler.value_or("NULL");
        EXPECT_EQ(s["ende_at"], f.beendet ? json("2030-01-02T00:00:00.000Z") : json(nullptr));
        EXPECT_EQ(s["fehler"], f.fehler ? json(*f.fehler) : json(nullptr));
    }
}

TEST_F(LaufStand, OhneAntwortUndWelcheAntwortGilt) {
    chat("c", R"({"extern":true})");
    test::nachricht_anlegen(db, {.chat = "c", .text = "Auftrag"});
    json s = stand("c");
    EXPECT_EQ(s.size(), 25u);
    EXPECT_EQ(s, (json{{"abo", nullptr},
                       {"abo_hinweis", nullptr},
                       {"abo_id", nullptr},
                       {"anbieter", "claude"},
                       {"antwort", ""},
                       {"beendet", false},
                       {"dauer_ms", nullptr},
                       {"denk", nullptr},
                       {"ende_at", nullptr},
                       {"extern", true},
                       {"fehler", nullptr},
                       {"gestartet_at", "2030-01-01T00:00:00.000Z"},
                       {"id", "c"},
                       {"konto", "a"},
                       {"modell", "m"},
                       {"modell_antwort", nullptr},
                       {"modus", "fragen"},
                       {"nachricht", nullptr},
                       {"nachrichten", 1},
                       {"ort", nullptr},
                       {"ort_grund", nullptr},
                       {"titel", "T"},
                       {"tokens_aus", nullptr},
                       {"tokens_ein", nullptr},
                       {"zustand", "wartet"}}));

    // Two answers at the same time: the later row counts; a newer report is no answer.
    antwort("c", "fertig", std::nullopt, "erste", "2030-01-01T10:00:00.000Z", "eins");
    antwort("c", "fertig", std::nullopt, "zweite", "2030-01-01T10:00:00.000Z", std::string(20001, 'x'));
    test::nachricht_anlegen(db,
                            {.id = "bericht", .chat = "c", .rolle = "ki", .ts = "2030-01-01T11:00:00.000Z"});
    db.exec("UPDATE nachrichten SET meldung_von='helfer' WHERE id='bericht'");
    db.exec("INSERT INTO abos (id, konto_id, anbieter, art, bezeichnung, erstellt_at, geaendert_at) VALUES "
            "('ab','a','claude','abo','Mein Abo','t','t')");
    db.exec("UPDATE nachrichten SET abo_id='ab', tokens_ein=5, modell='opus' WHERE id='zweite'");
    s = stand("c");
    EXPECT_EQ(s["nachricht"], "zweite");
    EXPECT_EQ(s["nachrichten"], 4);
    EXPECT_EQ(s["antwort"], std::string(20000, 'x') + " \u2026");
    EXPECT_EQ(s["abo"], "Mein Abo");
    EXPECT_EQ(s["tokens_ein"], 5);
    EXPECT_EQ(s["modell_antwort"], "opus");
    EXPECT_EQ(s["gestartet_at"], "2030-01-01T10:00:00.000Z");
    EXPECT_EQ(lauf_extern::kuerzen(std::string(20000, 'x'), 20000), std::string(20000, 'x'));
    EXPECT_EQ(lauf_extern::kuerzen("äöüß", 3), "äöü \u2026");

    // Another account sees nothing; without an account the chat is found.
    EXPECT_EQ(stand("c", "b"), nullptr);
    EXPECT_EQ(stand("c", std::nullopt)["id"], "c");
    EXPECT_EQ(stand("fehlt"), nullptr);
}

TEST_F(LaufStand, ExternNurAlsWahrheitswert) {
    const std::vector<std::pair<std::optional<std::string>, bool>> faelle = {
        {R"({"extern":true})", true},
        {R"({"extern":"true"})", false},
        {R"({"extern":1})", false},
        {"{\"extern\":true", false},
        {"[true]", false},
        {std::nullopt, false},
    };
    for (size_t i = 0; i < faelle.size(); ++i) {
        chat("e" + std::to_string(i), faelle[i].first);
        EXPECT_EQ(stand("e" + std::to_string(i))["extern"], faelle[i].second)
            << faelle[i].first.value_or("NULL");
    }
}

TEST(Seitenleiste, NameAusTitel) {
    const std::vector<std::pair<std::string, std::string>> faelle = {
        {"  [brivelo] Fehler beheben", "Brivelo"},
        {"os-Update bauen", "Zelta OS"},
        {"osterhase", "Main"},
        {"", "Main"},
        {"Glutofen neu", "Glutofen"},
        {"glutofenx", "Main"},
        {"STEIN-WERKSTATT: Regal", "HNB"},
        {"steinkiste", "HNB"},
        {"ykv 2", "HNB"},
        {"»Lumatrox«", "LumaTrox"},
        {"felsgrat9", "Main"},
        {"Übersicht", "Main"},
    };
    for (const auto& [titel, name] : faelle)
        EXPECT_EQ(seitenleiste::name_aus_titel(titel), name) << titel;
    const seitenleiste::Namen eigene = {{"kunde", "Kunde X"}};
    EXPECT_EQ(seitenleiste::name_aus_titel("Kunde-1", eigene), "Kunde X");
    EXPECT_EQ(seitenleiste::name_aus_titel("glutofen", eigene), "Main");
}

class SeitenleisteDb : public LaufStand {
  protected:
    // An outside run created `alter` seconds ago, with an answer in the given state.
    void lauf(const std::string& id, int64_t alter, const std::string& zustand, const std::string& lauf_text,
              const std::string& titel = "T", const std::string& text = "Antwort") {
        const std::string zeit = lib::zeitpunkt_in_sekunden(-alter);
        test::chat_anlegen(db, {.id = id,
                                .konto = "a",
                                .titel = titel,
                                .erstellt_at = zeit,
                                .geaendert_at = zeit,
                                .lauf = lauf_text});
        test::nachricht_anlegen(
            db, {.id = id + "-a", .chat = id, .rolle = "ki", .text = text, .zustand = zustand, .ts = zeit});
    }
};

TEST_F(SeitenleisteDb, HoechstensZwanzigBeendeteUndAlleLaufenden) {
    const std::string extern_lauf = R"({"extern":true})";
    for (int i = 0; i < 25; ++i)
        lauf("f" + std::to_string(100 + i), 1000 + i * 10, "fertig", extern_lauf);
    for (int i = 0; i < 3; ++i)
        lauf("l" + std::to_string(i), 5000 + i, "laeuft", extern_lauf);
    lauf("alt", 7 * 24 * 3600, "laeuft", extern_lauf);                          // old but still running
    lauf("alt-fertig", 7 * 24 * 3600, "fertig", extern_lauf);                   // old and ended
    lauf("intern", 10, "fertig", R"({"extern":false})");                        // not an outside run
    test::chat_anlegen(db, {.id = "fremd", .konto = "b", .lauf = extern_lauf}); // another account

    json liste = seitenleiste::aussen_laeufe(db, "a");
    std::vector<std::string> ids;
    for (const auto& e : liste)
        ids.push_back(e["id"]);
    std::vector<std::string> erwartet;
    for (int i = 0; i < 20; ++i)
        erwartet.push_back("f" + std::to_string(100 + i));
    for (int i = 0; i < 3; ++i)
        erwartet.push_back("l" + std::to_string(i));
    erwartet.push_back("alt");
    EXPECT_EQ(ids, erwartet);
    EXPECT_FALSE(liste[0].contains("antwort"));
    EXPECT_FALSE(liste[0].contains("konto"));
    EXPECT_EQ(liste[0]["letzte"], "Antwort");
}

TEST_F(SeitenleisteDb, FelderDesEintrags) {
    db.exec("INSERT INTO abos (id, konto_id, anbieter, art, bezeichnung, erstellt_at, geaendert_at) VALUES "
            "('ab','a','claude','abo','Abo A','t','t')");
    db.exec("INSERT INTO projekte (id, konto_id, name, ordner, erstellt_at) VALUES ('p1','a','P1','/1','t'), "
            "('p2','a','P2','/2','t')");
    test::chat_anlegen(db, {.id = "x0", .konto = "a", .anbieter = "openai", .modell = "gpt"});
    test::chat_anlegen(db, {.id = "x1", .konto = "a"});
    test::chat_anlegen(db, {.id = "x2", .konto = "a"});
    db.exec("INSERT INTO agenten (id, konto_id, name, art, projekt_id, chat_id, erstellt_at) VALUES "
            "('h1','a','HNB','manager','p1','x1','t'), ('h0','a','HNB','manager',NULL,'x0','t'), "
            "('h2','a','HNB','manager','p2','x2','t')");
    const std::string lang = std::string(50, 'a') + "\n\t" + std::string(158, 'b');
    lauf("kaputt", 10, "fertig", R"({"extern":true,"denk":)", "ykv Regal", lang);
    db.exec("UPDATE nachrichten SET abo_id='ab' WHERE id='kaputt-a'");
    lauf("satz", 20, "fertig", R"({"extern":true,"agent_id":"","abo":"Aus dem Lauf","denk":{"stufe":2}})",
         "T", std::string(80, 'c') + "  \n " + std::string(79, 'd'));
    // A row whose subscription went while the keys were not enforced (an older file, a move).
    db.exec("PRAGMA foreign_keys=OFF; UPDATE nachrichten SET abo_id='geloescht' WHERE id='satz-a'; PRAGMA "
            "foreign_keys=ON");
    lauf("agent", 30, "fertig", R"({"extern":true,"agent":"Eigener"})", "glutofen");
    db.exec("UPDATE chats SET agent_id='spalte' WHERE id='agent'");

    json liste = seitenleiste::aussen_laeufe(db, "a");
    ASSERT_EQ(liste.size(), 3u);
    const json& kaputt = liste[0];
    EXPECT_EQ(kaputt["denk"], nullptr);
    EXPECT_EQ(kaputt["abo"], "Abo A");
    EXPECT_EQ(kaputt["agent_id"], "h0") << "an agent without project wins";
    EXPECT_EQ(kaputt["letzte"], "\u2026 a " + std::string(158, 'b'))
        << "the last 160 characters after white space was collapsed";
    const json& satz = liste[1];
    EXPECT_EQ(satz["agent_id"], "");
    EXPECT_EQ(satz["abo"], "Aus dem Lauf") << "a deleted subscription falls back to the run record";
    EXPECT_EQ(satz["denk"], (json{{"stufe", 2}}));
    EXPECT_EQ(satz["letzte"], std::string(80, 'c') + " " + std::string(79, 'd')) << "exactly 160 stays";
    EXPECT_EQ(liste[2]["agent_id"], "spalte");

    // The name table is a setting.
    db::einstellung_setzen(db, std::string(seitenleiste::NAMEN_EINSTELLUNG), R"([["ykv","Kunde Y"]])");
    db.exec("UPDATE agenten SET name='Kunde Y' WHERE id='h2'");
    EXPECT_EQ(seitenleiste::aussen_laeufe(db, "a")[0]["agent_id"], "h2");

    // Readers of the task entries.
    EXPECT_EQ(seitenleiste::abo_bezeichnung(db, "ab"), "Abo A");
    EXPECT_EQ(seitenleiste::abo_bezeichnung(db, "geloescht"), std::nullopt);
    EXPECT_EQ(seitenleiste::abo_bezeichnung(db, std::nullopt), std::nullopt);
    auto modell = seitenleiste::nachricht_modell_lesen(db, "kaputt-a");
    ASSERT_TRUE(modell);
    EXPECT_EQ(modell->abo_id, "ab");
    EXPECT_FALSE(seitenleiste::nachricht_modell_lesen(db, "fehlt"));
    auto agent = seitenleiste::agent_modell_lesen(db, "h0");
    ASSERT_TRUE(agent);
    EXPECT_EQ(agent->anbieter, "openai");
    EXPECT_EQ(agent->modell, "gpt");
    EXPECT_FALSE(seitenleiste::agent_modell_lesen(db, "fehlt"));
}

} // namespace
