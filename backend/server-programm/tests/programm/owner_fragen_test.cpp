// The owner question commands against the database file, as separate processes.
#include "db/db.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

namespace {

TEST(OwnerFragen, EintragenErledigenUndListe) {
    test::TempOrdner t;
    const std::string db = t / "zelta.db";
    { SQLite::Database v = db::oeffnen(db); }
    const test::Umgebung u = {{"ZELTA_DB", db}, {"HOME", t.pfad().string()}};
    const std::string m59(59, 'm');
    const std::string manager61 = fmt::format("{}äx", m59);
    struct Fall {
        std::vector<std::string> worte;
        int code;
        std::string aus, fehler;
    };
    const std::vector<Fall> faelle = {
        {{"owner-frage", "Website"}, 1, "", "Aufruf: zelta-server owner-frage <manager> \"<text>\"\n"},
        {{"owner-frage", "Website", "Rechnung\n\n  bezahlen?\t ja", "mehr"}, 0, "Frage 1 eingetragen\n", ""},
        {{"owner-frage", manager61, "Schlüssel sk-ant-api03-abcdefghijklmnopqrstuvwxyz0123456789 prüfen"},
         0,
         "Frage 2 eingetragen\n",
         ""},
        {{"owner-frage-erledigt"}, 1, "", "Aufruf: zelta-server owner-frage-erledigt <nr>\n"},
        {{"owner-frage-erledigt", "7a"}, 1, "", "Aufruf: zelta-server owner-frage-erledigt <nr>\n"},
        {{"owner-frage-erledigt", "1"}, 0, "Frage 1 erledigt\n", ""},
        {{"owner-frage-erledigt", "+1"}, 0, "Frage 1: gibt es nicht oder schon erledigt\n", ""},
        {{"owner-frage-erledigt", "99"}, 0, "Frage 99: gibt es nicht oder schon erledigt\n", ""},
    };
    for (const auto& f : faelle) {
        const auto e = test::befehl(f.worte, u);
        EXPECT_EQ(e.code, f.code) << f.worte.back();
        EXPECT_EQ(e.aus, f.aus) << f.worte.back();
        EXPECT_EQ(e.fehler, f.fehler) << f.worte.back();
    }
    EXPECT_EQ(
        test::sql_wert(db, "SELECT manager || '|' || text || '|' || quelle FROM owner_fragen WHERE id=1"),
        "Website|Rechnung bezahlen? ja|waechter");
    // 60 characters, not bytes; the secret is masked.
    EXPECT_EQ(test::sql_wert(db, "SELECT manager FROM owner_fragen WHERE id=2"), fmt::format("{}ä", m59));
    const std::string zwei = test::sql_wert(db, "SELECT text FROM owner_fragen WHERE id=2");
    EXPECT_EQ(zwei.find("abcdefghijklmnopqrstuvwxyz0123456789"), std::string::npos) << zwei;
    EXPECT_TRUE(zwei.starts_with("Schlüssel ")) << zwei;

    const auto offen = test::befehl({"owner-fragen"}, u);
    EXPECT_EQ(offen.code, 0);
    EXPECT_EQ(offen.aus.find("Rechnung"), std::string::npos) << offen.aus;
    EXPECT_TRUE(offen.aus.starts_with("2 · ")) << offen.aus;
    const auto alle = test::befehl({"owner-fragen", "alle"}, u);
    EXPECT_NE(alle.aus.find(" · Website · Rechnung bezahlen? ja [erledigt]\n"), std::string::npos)
        << alle.aus;
}

} // namespace
