// The change watch against the real server: who hears of a data write and of a deletion.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

namespace {

using json = nlohmann::json;

// The names of "artefakte" events that arrive within the wait, until `bis` is among them.
std::vector<std::string> namen(test::StromLeser& strom, const std::string& bis, std::chrono::seconds warten) {
    std::vector<std::string> aus;
    const auto ende = std::chrono::steady_clock::now() + warten;
    while (std::chrono::steady_clock::now() < ende) {
        const auto rahmen = strom.naechster_rahmen(std::chrono::milliseconds(500));
        if (!rahmen)
            continue;
        const auto p = rahmen->find("data: ");
        if (p == std::string::npos)
            continue;
        const auto j = json::parse(rahmen->substr(p + 6, rahmen->find('\n', p) - p - 6), nullptr, false);
        if (j.is_object() && j.value("art", "") == "artefakte") {
            aus.push_back(j["name"]);
            if (aus.back() == bis)
                break;
        }
    }
    return aus;
}

class ArtefaktWache : public test::ServerTest {
  protected:
    std::string anna, bert, chefin;
    void SetUp() override {
        SQLite::Database db = db::oeffnen(db_pfad);
        test::konto_anlegen(db, {.id = "anna"});
        test::konto_anlegen(db, {.id = "bert"});
        test::konto_anlegen(db, {.id = "chefin", .rolle = "staff", .hauptnutzer = true});
        anna = test::sitzung_anlegen(db, {.konto = "anna"});
        bert = test::sitzung_anlegen(db, {.konto = "bert"});
        chefin = test::sitzung_anlegen(db, {.konto = "chefin"});
        db.exec("INSERT INTO artefakte(id, name, titel, konto_id, fassung, erstellt_at, geaendert_at) VALUES "
                "('a1', 'x', 'X', 'anna', 1, 't', 't'), ('a2', 'y', 'Y', 'anna', 1, 't', 't');"
                "INSERT INTO artefakt_freigaben VALUES ('a1', 'bert')");
        starten();
    }
};

TEST_F(ArtefaktWache, DatenUndLoeschen) {
    test::StromLeser s_anna(port, "/api/v1/ereignisse", {.cookie = anna});
    test::StromLeser s_bert(port, "/api/v1/ereignisse", {.cookie = bert});
    test::StromLeser s_chefin(port, "/api/v1/ereignisse", {.cookie = chefin});
    ASSERT_TRUE(s_anna.naechster_rahmen(std::chrono::seconds(5)));
    ASSERT_TRUE(s_bert.naechster_rahmen(std::chrono::seconds(5)));
    ASSERT_TRUE(s_chefin.naechster_rahmen(std::chrono::seconds(5)));
    // Let the first pass fill its table.
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));
    ASSERT_EQ(
        test::anfrage(port, "PUT", "/api/v1/artefakte/x/daten/s/d", {.token = bert, .koerper = "{}"}).status,
        200);
    EXPECT_EQ(namen(s_anna, "x", std::chrono::seconds(8)), std::vector<std::string>{"x"});
    EXPECT_EQ(namen(s_bert, "x", std::chrono::seconds(8)), std::vector<std::string>{"x"});
    ASSERT_EQ(test::anfrage(port, "DELETE", "/api/v1/artefakte/y", {.token = anna, .typ = ""}).status, 200);
    EXPECT_EQ(namen(s_chefin, "", std::chrono::seconds(8)), std::vector<std::string>{""});
    EXPECT_EQ(namen(s_anna, "", std::chrono::seconds(4)), std::vector<std::string>{});
}

} // namespace
