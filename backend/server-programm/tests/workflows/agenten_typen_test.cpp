// Agent types on a real database file: the lookup by name with its project order, the row's view
// and the settings a helper chat is made from.
#include <gtest/gtest.h>

#include "ereignisse/ereignisse.hpp"
#include "programm/programm.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"
#include "workflows/workflows.hpp"

namespace {

using nlohmann::json;

class AgentenTypen : public ::testing::Test {
  protected:
    test::TempOrdner ordner;
    ereignisse::ServerZustand zustand =
        ereignisse::zustand_anlegen(ordner / "zelta.db", programm::konfig_vorgabe());

    void SetUp() override {
        test::konto_anlegen(zustand, {.id = "k"});
        test::konto_anlegen(zustand, {.id = "x"});
        zustand.db()->exec("INSERT INTO projekte(id, konto_id, name, ordner, erstellt_at) VALUES "
                           "('p1', 'k', 'Eins', 'eins', 't'), ('p2', 'k', 'Zwei', 'zwei', 't')");
    }
    void typ(const std::string& id, const std::string& konto, const char* projekt, const std::string& name,
             const char* werkzeuge = nullptr, const char* budget = nullptr, const std::string& system = "") {
        auto db = zustand.db();
        SQLite::Statement s(
            db.verbindung(),
            "INSERT INTO agenten_typen(id, konto_id, projekt_id, name, system_text, anbieter, "
            "modell, werkzeuge, budget, erstellt_at) VALUES (?1,?2,?3,?4,?5,'claude','m',?6,?7,'t')");
        s.bind(1, id);
        s.bind(2, konto);
        projekt ? s.bind(3, projekt) : s.bind(3);
        s.bind(4, name);
        s.bind(5, system);
        werkzeuge ? s.bind(6, werkzeuge) : s.bind(6);
        budget ? s.bind(7, budget) : s.bind(7);
        s.exec();
    }
    std::optional<std::string> gefunden(const std::optional<std::string>& projekt, const std::string& name,
                                        const std::string& konto = "k") {
        auto db = zustand.db();
        auto t = workflows::agenten_typ_nach_name(db.verbindung(), konto, projekt, name);
        if (!t)
            return std::nullopt;
        return t->at("id").get<std::string>();
    }
};

TEST_F(AgentenTypen, ProjektTypVorKontoTypUndNamenOhneAsciiGross) {
    typ("konto", "k", nullptr, "pruefer");
    typ("projekt", "k", "p1", "pruefer");
    typ("nur_p2", "k", "p2", "bauer");
    typ("fremd", "x", nullptr, "leser");
    typ("umlaut", "k", nullptr, "übersetzer");
    struct Fall {
        std::optional<std::string> projekt;
        std::string name;
        std::optional<std::string> erwartet;
    };
    for (const auto& f : std::vector<Fall>{
             {"p1", "pruefer", "projekt"},
             {"p2", "pruefer", "konto"},
             {std::nullopt, "pruefer", "konto"},
             {std::nullopt, "  Pruefer \t", "konto"},
             {std::nullopt, "bauer", std::nullopt},
             {"p1", "bauer", std::nullopt},
             {"p2", "BAUER", "nur_p2"},
             {std::nullopt, "leser", std::nullopt},
             {std::nullopt, "übersetzer", "umlaut"},
             {std::nullopt, "Übersetzer", std::nullopt},
         })
        EXPECT_EQ(gefunden(f.projekt, f.name), f.erwartet) << f.projekt.value_or("-") << " " << f.name;
}

TEST_F(AgentenTypen, AnsichtHatElfMitgliederInNamensordnungUndUngueltigesJsonWirdNull) {
    typ("t1", "k", "p1", "pruefer", R"(["lesen", 3])", R"({"tokens": 50000.9})", "Prüfe gründlich.");
    typ("t2", "k", nullptr, "kaputt", "[nicht json", "{", "");
    auto db = zustand.db();
    auto a = workflows::agenten_typ_nach_name(db.verbindung(), "k", "p1", "pruefer");
    ASSERT_TRUE(a);
    EXPECT_EQ(
        a->dump(),
        R"({"anbieter":"claude","beschreibung":"","budget":{"tokens":50000.9},"erstellt_at":"t","id":"t1",)"
        R"("modell":"m","name":"pruefer","projekt_id":"p1","rechte_modus":"automatisch",)"
        R"("system_text":"Prüfe gründlich.","werkzeuge":["lesen",3]})");
    auto b = workflows::agenten_typ_nach_name(db.verbindung(), "k", std::nullopt, "kaputt");
    ASSERT_TRUE(b);
    EXPECT_TRUE(b->at("werkzeuge").is_null());
    EXPECT_TRUE(b->at("budget").is_null());
    EXPECT_TRUE(b->at("projekt_id").is_null());
}

TEST_F(AgentenTypen, DatenbankfehlerSiehtAusWieKeinTyp) {
    typ("t1", "k", nullptr, "pruefer");
    zustand.db()->exec("DROP TABLE agenten_typen");
    EXPECT_EQ(gefunden(std::nullopt, "pruefer"), std::nullopt);
}

TEST(LaufVorgabenAusTyp, MitgliederUndIhreVorgaben) {
    struct Fall {
        json typ;
        std::string system;
        std::string modus;
        std::optional<std::vector<std::string>> werkzeuge;
        std::optional<int64_t> grenze;
    };
    const std::string identitaet = "Du bist der Agenten-Typ „pruefer“.";
    for (const auto& f : std::vector<Fall>{
             {{{"name", "pruefer"}, {"system_text", ""}, {"werkzeuge", nullptr}},
              identitaet,
              "automatisch",
              std::nullopt,
              std::nullopt},
             {{{"name", "pruefer"},
               {"system_text", "Prüfe."},
               {"werkzeuge", json::array()},
               {"rechte_modus", "plan"}},
              "Prüfe.\n\n" + identitaet,
              "plan",
              std::vector<std::string>{},
              std::nullopt},
             {{{"name", "pruefer"}, {"werkzeuge", {"lesen", 3, ""}}, {"rechte_modus", 7}},
              identitaet,
              "automatisch",
              std::vector<std::string>{"lesen", ""},
              std::nullopt},
             {{{"name", "pruefer"}, {"rechte_modus", ""}, {"budget", {{"tokens", 50000.9}}}},
              identitaet,
              "",
              std::nullopt,
              50000},
             {{{"name", "pruefer"}, {"budget", {{"tokens", -12.7}}}},
              identitaet,
              "automatisch",
              std::nullopt,
              -12},
             {{{"name", "pruefer"}, {"budget", {{"tokens", 1e30}}}},
              identitaet,
              "automatisch",
              std::nullopt,
              std::numeric_limits<int64_t>::max()},
             {{{"name", "pruefer"}, {"budget", {{"tokens", "50000"}}}},
              identitaet,
              "automatisch",
              std::nullopt,
              std::nullopt},
             {{{"name", "pruefer"}, {"budget", {{"kosten_usd", 2}}}},
              identitaet,
              "automatisch",
              std::nullopt,
              std::nullopt},
             {json::array({1, 2}), "Du bist der Agenten-Typ „“.", "automatisch", std::nullopt, std::nullopt},
         }) {
        const auto v = workflows::agenten_typ_aus_json(f.typ);
        EXPECT_EQ(v.system, f.system) << f.typ;
        EXPECT_EQ(v.rechte_modus, f.modus) << f.typ;
        EXPECT_EQ(v.werkzeuge, f.werkzeuge) << f.typ;
        EXPECT_EQ(v.token_grenze, f.grenze) << f.typ;
    }
    const auto v = workflows::agenten_typ_aus_json({{"anbieter", "lokal"}, {"modell", " x "}});
    EXPECT_EQ(v.anbieter, "lokal");
    EXPECT_EQ(v.modell, " x ");
    EXPECT_TRUE(workflows::agenten_typ_aus_json(json::array()).anbieter.empty());
}

} // namespace
