// The connector tools in a chat's extension tools and their calls through the extension executor,
// against a fake GitHub API on 127.0.0.1.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "ereignisse/ereignisse.hpp"
#include "erweiterungen/erweiterungen.hpp"
#include "fake_anbieter.hpp"
#include "konnektoren/konnektoren.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

namespace {

using json = nlohmann::json;

class KonnektorWerkzeugeImChat : public ::testing::Test {
  protected:
    test::TempOrdner ordner;
    ereignisse::ServerZustand zustand =
        ereignisse::zustand_anlegen(ordner / "zelta.db", ereignisse::ServerKonfig{});
    test::FakeAnbieter github;

    void SetUp() override {
        test::konto_anlegen(zustand, {.id = "a"});
        test::konto_anlegen(zustand, {.id = "b"});
        {
            auto db = zustand.db();
            db::einstellung_setzen(db.verbindung(), "konnektor.github.api", github.basis());
        }
        ASSERT_FALSE(
            konnektoren::zugang_speichern(zustand, "a", "github", {{"access_token", "ghp_T"}}, "anna"));
        ASSERT_FALSE(konnektoren::zugang_speichern(zustand, "a", "google", {{"access_token", "g"}}, "anna"));
    }

    erweiterungen::ErweiterungsWerkzeug eintrag(const std::string& name) {
        erweiterungen::ErweiterungsWerkzeug w;
        w.herkunft.art = erweiterungen::Herkunft::konnektor;
        w.definition.name = name;
        return w;
    }
};

TEST_F(KonnektorWerkzeugeImChat, VerbundeneArtenBringenIhreWerkzeuge) {
    const auto liste = erweiterungen::chat_werkzeuge(zustand, "a", std::nullopt, "de").werkzeuge;
    std::vector<std::string> namen;
    for (const auto& w : liste)
        if (w.herkunft.art == erweiterungen::Herkunft::konnektor)
            namen.push_back(w.definition.name);
    std::vector<std::string> erwartet;
    for (const char* art : {"github", "google"})
        for (const auto& e : konnektoren::werkzeuge_katalog(art))
            erwartet.emplace_back(e.name);
    EXPECT_EQ(namen, erwartet);
    ASSERT_EQ(namen.size(), 13u);
    EXPECT_EQ(liste[0].definition.name, "github__repos");
    EXPECT_TRUE(liste[0].definition.lesend);
    EXPECT_EQ(liste[5].definition.name, "github__kommentieren");
    EXPECT_FALSE(liste[5].definition.lesend);
    EXPECT_EQ((*liste[5].definition.parameter)["required"], json({"repo", "nummer", "text"}));

    const auto ohne = erweiterungen::chat_werkzeuge(zustand, "b", std::nullopt, "de").werkzeuge;
    EXPECT_TRUE(std::none_of(ohne.begin(), ohne.end(), [](const auto& w) {
        return w.herkunft.art == erweiterungen::Herkunft::konnektor;
    }));
}

TEST_F(KonnektorWerkzeugeImChat, AufrufGehtUnveraendertDurch) {
    github.antworten({test::json_skript(200, R"([{"full_name":"o/r","description":"d","html_url":"u"}])"),
                      test::json_skript(401, R"({"message":"Bad credentials"})")});
    using Ergebnis = std::pair<bool, std::string>;
    EXPECT_EQ(erweiterungen::werkzeug_ausfuehren(zustand, "a", eintrag("github__repos"), json::object()),
              Ergebnis(false, "- o/r · d · u"));
    EXPECT_EQ(erweiterungen::werkzeug_ausfuehren(zustand, "a", eintrag("github__repos"), json::object()),
              Ergebnis(true, R"(github antwortet mit 401 Unauthorized: {"message":"Bad credentials"})"));
    EXPECT_EQ(erweiterungen::werkzeug_ausfuehren(zustand, "a", eintrag("repos"), json::object()),
              Ergebnis(true, "Werkzeug unbekannt."));
    EXPECT_EQ(erweiterungen::werkzeug_ausfuehren(zustand, "a", eintrag("github__loeschen"), json::object()),
              Ergebnis(true, "Werkzeug „github__loeschen“ gibt es nicht."));
    EXPECT_EQ(erweiterungen::werkzeug_ausfuehren(zustand, "b", eintrag("github__repos"), json::object()),
              Ergebnis(true, "github ist nicht verbunden (Konnektoren-Seite)."));
    auto a = github.anfragen();
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(a[0].ziel, "/user/repos?per_page=30&sort=updated");
    EXPECT_EQ(a[0].kopf["authorization"], "Bearer ghp_T");
}

} // namespace
