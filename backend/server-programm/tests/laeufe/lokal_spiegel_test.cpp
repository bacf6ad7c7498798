// The chat that mirrors a local session, rebuilt from its raw rows on a real database file.
#include <gtest/gtest.h>

#include <map>

#include "db/db.hpp"
#include "laeufe/laeufe.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

namespace {

class LokalSpiegel : public ::testing::Test {
  protected:
    test::TempOrdner ordner;
    std::string pfad = ordner / "zelta.db";
    SQLite::Database v = db::oeffnen(pfad);
    std::vector<std::map<std::string, int64_t>> gezaehlt;

    void SetUp() override {
        test::konto_anlegen(v, {.id = "k"});
        v.exec("INSERT INTO projekte(id, konto_id, name, ordner, erstellt_at) VALUES "
               "('p1','k','Webshop','/w','t'), "
               "('p2','k','Api','/a','t')");
    }
    void runde(const std::string& msg, const std::string& agent, const std::string& lauf,
               const std::string& projekt, const std::string& start, const std::string& modell, int ein,
               int aus, int spanne = 0) {
        v.exec("INSERT INTO lokal_runden(konto_id, msg_id, sitzung, agent, lauf, geraet, projekt, start_at, "
               "modell, "
               "tokens_ein, tokens_aus, spanne_ms, eingang_at) VALUES ('k','" +
               msg + "','1a2b3c4d5e6f','" + agent + "','" + lauf + "','PC'," + projekt + ",'" + start +
               "','" + modell + "'," + std::to_string(ein) + "," + std::to_string(aus) + "," +
               std::to_string(spanne) + ",'t')");
    }
    void spiegeln(const std::string& agent) {
        auto fehler = lokal_laeufe::sitzung_spiegeln(
            v, "k", "1a2b3c4d5e6f", agent,
            [&](SQLite::Database&, const std::string& konto, const std::string& chat,
                const std::map<std::string, int64_t>& je_projekt) {
                EXPECT_EQ(konto, "k");
                EXPECT_EQ(chat, lokal_laeufe::kennung({"k", "1a2b3c4d5e6f", agent}));
                gezaehlt.push_back(je_projekt);
            });
        ASSERT_FALSE(fehler) << fehler->meldung;
    }
    std::string wert(const std::string& sql) { return test::sql_wert(pfad, sql); }
};

TEST_F(LokalSpiegel, TitelJeSitzungUndHelfer) {
    EXPECT_EQ(lokal_laeufe::kennung({"k", "s", ""}).size(), 30u);
    EXPECT_NE(lokal_laeufe::kennung({"k", "s", ""}), lokal_laeufe::kennung({"k", "s"}));
    runde("m1", "", "l", "NULL", "2026-01-01T00:00:00Z", "a", 1, 1);
    runde("m2", "sub", "l", "NULL", "2026-01-01T00:00:00Z", "a", 1, 1);
    struct Fall {
        std::string agent, vorher, titel;
    };
    for (const Fall& f : std::vector<Fall>{
             {"", "", "lokal · PC · Sitzung 1a2b3c4d"},
             {"sub", "", "lokal · PC · Sitzung 1a2b3c4d › Helfer"},
             {"sub",
              "INSERT INTO lokal_sitzungen(konto_id, sitzung, agent, geraet, titel, geaendert_at) VALUES "
              "('k','1a2b3c4d5e6f','','Laptop','Umbau Login','t')",
              "lokal · PC · Umbau Login › Helfer"},
             {"", "", "lokal · Laptop · Umbau Login"},
         }) {
        if (!f.vorher.empty())
            v.exec(f.vorher);
        spiegeln(f.agent);
        EXPECT_EQ(wert("SELECT titel FROM chats WHERE id='" +
                       lokal_laeufe::kennung({"k", "1a2b3c4d5e6f", f.agent}) + "'"),
                  f.titel);
    }
    EXPECT_EQ(wert("SELECT lauf || ' ' || agent_id FROM chats WHERE id='" +
                   lokal_laeufe::kennung({"k", "1a2b3c4d5e6f", ""}) + "'"),
              R"({"agent":"","geraet":"Laptop","lokal":true,"sitzung":"1a2b3c4d5e6f"} lokal:Laptop)");
}

TEST_F(LokalSpiegel, LaeufeJeProjektUndNeuAufbau) {
    v.exec("INSERT INTO lokal_laeufe(konto_id, sitzung, agent, lauf, zustand, fehler) VALUES "
           "('k','1a2b3c4d5e6f','','l1','fehler','Abbruch')");
    // Run l1 over two projects (one name in other letter case), run l2 without a project.
    runde("m1", "", "l1", "'webshop'", "2026-01-01T00:00:02Z", "b", 100, 50, 7);
    runde("m2", "", "l1", "'Api'", "2026-01-01T00:00:01Z", "a", 100, 50);
    runde("m3", "", "l1", "'WEBSHOP'", "2026-01-01T00:00:03Z", "a", 100, 50, 5);
    runde("m4", "", "l2", "'Unbekannt'", "2026-01-01T00:00:00Z", "c", 0, 0);
    spiegeln("");
    ASSERT_EQ(gezaehlt.size(), 1u);
    EXPECT_EQ(gezaehlt[0], (std::map<std::string, int64_t>{{"p1", 2}, {"p2", 1}}));
    const std::string chat = lokal_laeufe::kennung({"k", "1a2b3c4d5e6f", ""});
    // In l1's rounds of p1, b and a have 150 tokens each: a, first in byte order, is the message's model.
    EXPECT_EQ(
        wert("SELECT modell || ' ' || erstellt_at || ' ' || geaendert_at FROM chats WHERE id='" + chat + "'"),
        "a 2026-01-01T00:00:00Z 2026-01-01T00:00:03Z");
    EXPECT_EQ(
        wert("SELECT group_concat(x, ' ') FROM (SELECT COALESCE(projekt_id,'-') || ':' || modell || ':' || "
             "tokens_ein || ':' || zustand || ':' || COALESCE(fehler,'-') || ':' || dauer_ms || ':' || ts AS "
             "x "
             "FROM nachrichten WHERE chat_id='" +
             chat + "' ORDER BY ts)"),
        "-:c:0:fertig:-:0:2026-01-01T00:00:00Z p2:a:100:fehler:Abbruch:0:2026-01-01T00:00:01Z "
        "p1:a:200:fehler:Abbruch:12:2026-01-01T00:00:02Z");
    EXPECT_EQ(wert("SELECT id FROM nachrichten WHERE projekt_id='p1'"),
              lokal_laeufe::kennung({"k", "1a2b3c4d5e6f", "", "l1", "p1"}));
    EXPECT_EQ(
        wert("SELECT group_concat(x, ' ') FROM (SELECT COALESCE(projekt_id,'-') || ':' || runde || ':' || "
             "kontext || ':' || quelle AS x FROM modell_runden WHERE chat_id='" +
             chat + "' ORDER BY start_at)"),
        "-:1:0:lokal p2:1:100:lokal p1:1:100:lokal p1:2:100:lokal");

    // A second mirror rewrites messages and rounds; the chat's own columns stay.
    v.exec("UPDATE chats SET projekt_id='p2', angeheftet=1 WHERE id='" + chat + "'");
    spiegeln("");
    EXPECT_EQ(wert("SELECT (SELECT COUNT(*) FROM nachrichten WHERE chat_id='" + chat +
                   "') || (SELECT COUNT(*) FROM modell_runden WHERE chat_id='" + chat +
                   "') || (SELECT projekt_id || angeheftet FROM chats WHERE id='" + chat + "')"),
              "34p21");
    // Without rounds the chat goes with its messages and rounds.
    v.exec("DELETE FROM lokal_runden");
    spiegeln("");
    EXPECT_EQ(wert("SELECT (SELECT COUNT(*) FROM chats WHERE id='" + chat +
                   "') || (SELECT COUNT(*) FROM nachrichten) "
                   "|| (SELECT COUNT(*) FROM modell_runden)"),
              "000");
}

TEST_F(LokalSpiegel, GleicherProjektnameInAndererSchreibweise) {
    v.exec("INSERT INTO projekte(id, konto_id, name, ordner, erstellt_at) VALUES "
           "('p3','k','webshop','/w2','t')");
    runde("m1", "", "l1", "'WebShop'", "2026-01-01T00:00:01Z", "a", 1, 1);
    spiegeln("");
    ASSERT_EQ(gezaehlt.size(), 1u);
    EXPECT_EQ(gezaehlt[0], (std::map<std::string, int64_t>{{"p3", 1}}));
}

} // namespace
