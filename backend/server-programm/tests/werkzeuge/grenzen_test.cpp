// The work-place limits as the settings give them, and where the tool context keeps them.
#include "db/db.hpp"
#include "test_hilfen.hpp"
#include "werkzeuge/werkzeuge.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <map>

namespace {

namespace fs = std::filesystem;

class ArbeitGrenzen : public ::testing::Test {
  protected:
    test::TempOrdner ordner;
    SQLite::Database v = db::oeffnen(ordner / "zelta.db");

    void setzen(const std::map<std::string, std::string>& werte) {
        v.exec("DELETE FROM einstellungen WHERE schluessel LIKE 'arbeit.%'");
        for (const auto& [k, w] : werte)
            db::einstellung_setzen(v, k, w);
    }
};

// "-" for an absent limit, else platz bytes | root | ram cpu datei prozesse.
std::string kurz(const werkzeuge::ArbeitGrenzen& g) {
    std::string t = g.platz ? std::to_string(*g.platz) : "-";
    if (!g.abschottung)
        return t + "|-";
    const auto& a = *g.abschottung;
    return t + "|" + a.wurzel.string() + "|" + std::to_string(a.ram_mb) + " " + std::to_string(a.cpu_sek) +
           " " + std::to_string(a.datei_mb) + " " + std::to_string(a.prozesse);
}

TEST_F(ArbeitGrenzen, EinstellungenUndVorgabenJeArt) {
    struct Fall {
        bool lokal;
        std::map<std::string, std::string> werte;
        std::string erwartet;
    } faelle[] = {
        {true, {}, "-|-"},
        {true, {{"arbeit.platz_mb", "500"}, {"arbeit.abschottung", "an"}}, "524288000|-"},
        {false, {}, "2147483648|/srv/konten|2048 120 2048 256"},
        {false, {{"arbeit.platz_mb", "0"}}, "-|/srv/konten|2048 120 1 256"},
        {false, {{"arbeit.abschottung", "aus"}}, "2147483648|-"},
        {false, {{"arbeit.abschottung", "aus"}, {"arbeit.platz_mb", "10"}}, "10485760|-"},
        // Only the exact word switches the block off.
        {false, {{"arbeit.abschottung", "AUS"}}, "2147483648|/srv/konten|2048 120 2048 256"},
        {false, {{"arbeit.abschottung", " aus"}}, "2147483648|/srv/konten|2048 120 2048 256"},
        {false,
         {{"arbeit.ram_mb", "0"},
          {"arbeit.cpu_sek", "\u00a0 300 \t"},
          {"arbeit.datei_mb", "+7"},
          {"arbeit.prozesse", "9"}},
         "2147483648|/srv/konten|0 300 7 9"},
    };
    for (const auto& f : faelle) {
        setzen(f.werte);
        EXPECT_EQ(kurz(werkzeuge::arbeit_grenzen_lesen(v, f.lokal, "/srv/konten/a/arbeit")), f.erwartet)
            << f.lokal << " " << f.werte.size();
    }
}

TEST_F(ArbeitGrenzen, ZahlenDieKeineSindGebenDieVorgabe) {
    for (const std::string text :
         {"-300", "300s", "", "+", "++300", "3.5", "18446744073709551616", "99999999999999999999"}) {
        setzen({{"arbeit.cpu_sek", text}});
        EXPECT_EQ(werkzeuge::zahl_einstellung_lesen(v, "arbeit.cpu_sek", 120), 120u) << "'" << text << "'";
    }
    setzen({{"arbeit.cpu_sek", "18446744073709551615"}});
    EXPECT_EQ(werkzeuge::zahl_einstellung_lesen(v, "arbeit.cpu_sek", 120), UINT64_MAX);
    // A space limit beyond what bytes can count is none.
    setzen({{"arbeit.platz_mb", "18446744073709551615"}, {"arbeit.abschottung", "aus"}});
    EXPECT_EQ(kurz(werkzeuge::arbeit_grenzen_lesen(v, false, "/srv/a/b")), "-|-");
}

TEST_F(ArbeitGrenzen, WurzelZweiStufenUeberDemArbeitsordner) {
    const std::pair<std::string, std::string> faelle[] = {
        {"/a/b/c", "/a"}, {"/a/b/c/", "/a"}, {"/a", "/"}, {"/", ""}, {"a", ""}, {"a/b", ""}, {"a/b/c", "a"},
    };
    setzen({});
    for (const auto& [ordner_text, wurzel] : faelle)
        EXPECT_EQ(werkzeuge::arbeit_grenzen_lesen(v, false, ordner_text).abschottung->wurzel.string(), wurzel)
            << ordner_text;
}

TEST_F(ArbeitGrenzen, WerkzeugumgebungTraegtSie) {
    setzen({{"arbeit.platz_mb", "3"}});
    const auto cloud = werkzeuge::umgebung_bauen(v, false, "k1", "/srv/konten/k1/arbeit");
    EXPECT_EQ(cloud.platz_grenze, 3u << 20);
    ASSERT_TRUE(cloud.abschottung);
    EXPECT_EQ(cloud.abschottung->datei_mb, 3u);
    const auto lokal = werkzeuge::umgebung_bauen(v, true, "k1", "/home/x/arbeit");
    EXPECT_EQ(lokal.platz_grenze, 3u << 20);
    EXPECT_FALSE(lokal.abschottung);
}

} // namespace
