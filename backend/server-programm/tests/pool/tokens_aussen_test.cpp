// Day totals of outside tokens reported by a program token.
#include "db/db.hpp"
#include "ereignisse/ereignisse.hpp"
#include "lib/lib.hpp"
#include "pool/pool.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace {

using json = nlohmann::json;

class TokensAussen : public ::testing::Test {
  protected:
    test::TempOrdner ordner;
    ereignisse::ServerZustand zustand =
        ereignisse::zustand_anlegen(ordner / "zelta.db", ereignisse::ServerKonfig{});
    http::Router router = pool::router();
    std::string programm, sitzung;

    void SetUp() override {
        test::konto_anlegen(zustand, {.id = "a"});
        sitzung = test::sitzung_anlegen(zustand, {.konto = "a"});
        programm = "zxpr_" + lib::zufall_kennung(32);
        auto db = zustand.db();
        SQLite::Statement s(db.verbindung(),
                            "INSERT INTO programm_tokens(id, konto_id, name, token_hash, bereich, "
                            "erstellt_at) VALUES ('p', 'a', 'n', ?1, '/v1/zelta', 't')");
        s.bind(1, lib::sha256_hex(programm));
        s.exec();
    }
    http::Antwort melden(const std::string& koerper, const std::string& token = "") {
        return test::aufrufen(router, zustand, "POST", "/v1/zelta/tokens-aussen",
                              {.token = token.empty() ? programm : token, .koerper = koerper});
    }
    std::string zeilen() {
        auto db = zustand.db();
        SQLite::Statement s(db.verbindung(),
                            "SELECT geraet, quelle, tag, projekt, modell, ein, aus, cache_lesen, "
                            "cache_schreiben FROM tokens_aussen ORDER BY geraet, tag, projekt, modell");
        std::string text;
        while (s.executeStep())
            text +=
                fmt::format("{}|{}|{}|{}|{}|{}|{}|{}|{};", s.getColumn(0).getString(),
                            s.getColumn(1).getString(), s.getColumn(2).getString(),
                            s.getColumn(3).getString(), s.getColumn(4).getString(), s.getColumn(5).getInt64(),
                            s.getColumn(6).getInt64(), s.getColumn(7).getInt64(), s.getColumn(8).getInt64());
        return text;
    }
};

TEST_F(TokensAussen, TagErsetztDenFrueherenBericht) {
    auto a = melden(R"({"tage":[{"tag":"2026-03-01","zeilen":[
        {"projekt":" Web ","modell":"m","ein":10,"aus":2,"cache_lesen":-5,"cache_schreiben":3.5},
        {"projekt":"Web","modell":"m","ein":5,"aus":"7","cache_lesen":1,"cache_schreiben":18446744073709551615},
        {"modell":"n","ein":1}, 7]}]})");
    ASSERT_EQ(a.status, 200) << a.koerper;
    EXPECT_EQ(json::parse(a.koerper), (json{{"tage", 1}, {"zeilen", 4}}));
    EXPECT_EQ(zeilen(), "PC|vscode|2026-03-01|||0|0|0|0;PC|vscode|2026-03-01||n|1|0|0|0;"
                        "PC|vscode|2026-03-01|Web|m|15|2|1|0;");

    // Another device's report of the day stays; the same device's is replaced, also by no rows;
    // the same day twice keeps the second.
    ASSERT_EQ(melden(R"({"geraet":"Laptop","tage":[{"tag":"2026-03-01","zeilen":[{"ein":4}]}]})").status,
              200);
    auto b = melden(R"({"geraet":"   ","tage":[{"tag":"2026-03-01"},
        {"tag":"2026-03-02","zeilen":[{"ein":1}]},{"tag":"2026-03-02","zeilen":[{"ein":2}]}]})");
    ASSERT_EQ(b.status, 200) << b.koerper;
    EXPECT_EQ(json::parse(b.koerper), (json{{"tage", 3}, {"zeilen", 2}}));
    EXPECT_EQ(zeilen(), "Laptop|vscode|2026-03-01|||4|0|0|0;PC|vscode|2026-03-02|||2|0|0|0;");

    auto db = zustand.db();
    auto summen = tokens_aussen::summen_lesen(db.verbindung(), "a", "2026-03-02");
    ASSERT_EQ(summen.size(), 1u);
    EXPECT_EQ(summen[0].ein, 2);
}

TEST_F(TokensAussen, AbweisungenAendernNichts) {
    ASSERT_EQ(melden(R"({"tage":[{"tag":"2026-03-01","zeilen":[{"ein":9}]}]})").status, 200);
    const std::string vorher = zeilen();
    json viele = json::array();
    for (int i = 0; i < 401; ++i)
        viele.push_back({{"tag", "2026-01-01"}});
    struct Fall {
        const char* name;
        std::string koerper;
        std::string token;
        int status;
        const char* fehler;
    };
    const Fall faelle[] = {
        {"ohne tage", R"({"geraet":"x"})", "", 400, "tokens_form"},
        {"401 Tage", json{{"tage", viele}}.dump(), "", 400, "tokens_form"},
        {"zweiter Tag unmöglich",
         R"({"tage":[{"tag":"2026-03-01","zeilen":[]},{"tag":"2025-02-30","zeilen":[{"ein":1}]}]})", "", 400,
         "tokens_tag"},
        {"kein Datum", R"({"tage":[{"tag":"morgen"}]})", "", 400, "tokens_tag"},
        {"Sitzung statt Programm", R"({"tage":[]})", "sitzung", 403, "nur_programm"},
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.name);
        auto a = melden(f.koerper, f.token == "sitzung" ? sitzung : "");
        EXPECT_EQ(a.status, f.status) << a.koerper;
        EXPECT_EQ(json::parse(a.koerper)["fehler"], f.fehler);
        EXPECT_EQ(zeilen(), vorher);
    }
    // 400 days are accepted; a user session with a broken body gets the JSON reader's refusal.
    viele.erase(viele.begin());
    EXPECT_EQ(melden(json{{"tage", viele}}.dump()).status, 200);
    EXPECT_EQ(melden("{kaputt", sitzung).status, 400);
    // A 70-character device name is kept with its first 60 characters.
    std::string lang(70, 'g');
    ASSERT_EQ(
        melden(json{{"geraet", lang}, {"tage", {{{"tag", "2026-04-01"}, {"zeilen", {{{"ein", 1}}}}}}}}.dump())
            .status,
        200);
    auto db = zustand.db();
    SQLite::Statement s(db.verbindung(), "SELECT length(geraet) FROM tokens_aussen WHERE tag='2026-04-01'");
    ASSERT_TRUE(s.executeStep());
    EXPECT_EQ(s.getColumn(0).getInt(), 60);
}

} // namespace
