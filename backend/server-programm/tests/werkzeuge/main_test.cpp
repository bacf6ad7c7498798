// Which agent is its account's Main agent.
#include <gtest/gtest.h>

#include "test_daten.hpp"
#include "werkzeuge/werkzeuge.hpp"

namespace {

class IstMain : public test::DatenbankTest {
  protected:
    void SetUp() override {
        test::konto_anlegen(*datenbank, {.id = "k"});
        test::chat_anlegen(*datenbank, {.id = "c", .konto = "k"});
        exec("INSERT INTO projekte(id, konto_id, name, ordner, erstellt_at) VALUES ('p','k','P','/p','t')");
    }
    void agent(const std::string& id, const std::string& name, const std::string& art, const char* projekt,
               const char* eltern, const std::string& zeit) {
        exec(fmt::format(
            "INSERT INTO agenten(id, konto_id, art, name, eltern_id, projekt_id, chat_id, erstellt_at) "
            "VALUES ('{}','k','{}','{}',{},{},'c','{}')",
            id, art, name, eltern ? fmt::format("'{}'", eltern) : "NULL",
            projekt ? fmt::format("'{}'", projekt) : "NULL", zeit));
    }
    bool main(std::optional<std::string> id) {
        auto s = datenbank->sperren();
        return werkzeuge::ist_main(s, id);
    }
};

TEST_F(IstMain, AeltesterOberstManagerOhneMainNamen) {
    agent("alt", "Chef", "manager", nullptr, nullptr, "1");
    agent("main_mit_projekt", "Main", "manager", "p", nullptr, "2");
    agent("helfer", "H", "helfer", nullptr, nullptr, "0");
    EXPECT_TRUE(main("alt"));
    EXPECT_FALSE(main("main_mit_projekt"));
    EXPECT_FALSE(main("helfer"));
    EXPECT_FALSE(main(std::nullopt));
    EXPECT_FALSE(main("unbekannt"));
}

TEST_F(IstMain, MainOhneProjektGehtVorUndUnteragentNie) {
    agent("alt", "Chef", "manager", nullptr, nullptr, "1");
    agent("unter", "Unter", "manager", nullptr, "alt", "0");
    agent("m", "Main", "manager", nullptr, nullptr, "3");
    EXPECT_TRUE(main("m"));
    EXPECT_FALSE(main("alt"));
    EXPECT_FALSE(main("unter"));
}

TEST_F(IstMain, FehlschlagAntwortetNein) {
    agent("m", "Main", "manager", nullptr, nullptr, "1");
    // Without the accounts table the first query fails; the fallback still finds Main by name.
    exec("PRAGMA foreign_keys=OFF; ALTER TABLE konten RENAME TO konten_weg");
    EXPECT_TRUE(main("m"));
    exec("ALTER TABLE agenten RENAME TO agenten_weg");
    EXPECT_FALSE(main("m"));
}

} // namespace
