// The connection status of an account's desktop apps, through the command line as an operator
// asks it, beside a database the bridge wrote.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/lib.hpp"
#include "maschinen/maschinen.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

namespace {

using nlohmann::json;

class GeraeteStatusTest : public ::testing::Test {
  protected:
    test::TempOrdner ordner;
    std::string db_pfad = ordner / "zelta.db";

    void SetUp() override {
        SQLite::Database db = db::oeffnen(db_pfad);
        test::konto_anlegen(db, {.id = "k1", .email = "Anna@Beispiel.de"});
    }

    // A row as the bridge writes it; `alter_s` seconds since the last sign of life (none: NULL).
    void zeile(const std::string& geraet, int verbunden, int haupt, std::optional<int64_t> alter_s,
               const std::string& name = "PC") {
        const std::string zuletzt =
            alter_s ? "'" + lib::zeit_text_aus_ms(lib::jetzt_ms() - *alter_s * 1000) + "'" : "NULL";
        test::sql_ausfuehren(db_pfad, "INSERT INTO geraete_status_geraet(konto_id, geraet, verbunden, name, "
                                      "version, plattform, haupt, seit, zuletzt_at) VALUES ('k1','" +
                                          geraet + "'," + std::to_string(verbunden) + ",'" + name +
                                          "','1.2','windows'," + std::to_string(haupt) + ",'s'," + zuletzt +
                                          ")");
    }

    json status(const std::string& wer) {
        auto e =
            test::befehl({"geraete-status", wer, "--json"}, {{"ZELTA_DB", db_pfad}, {"HOME", ordner / "h"}});
        EXPECT_EQ(e.code, 0) << e.fehler;
        return json::parse(e.aus);
    }
};

TEST_F(GeraeteStatusTest, OhneZeileGenauNochNieVerbunden) {
    EXPECT_EQ(status(" anna@BEISPIEL.de ").dump(),
              R"({"anzahl_verbunden":0,"email":"Anna@Beispiel.de","geraete":[],"grund":"noch nie verbunden",)"
              R"("konto":"k1","verbunden":false})");
    auto e = test::befehl({"geraete-status", " x@y "}, {{"ZELTA_DB", db_pfad}, {"HOME", ordner / "h"}});
    EXPECT_EQ(e.code, 1);
    EXPECT_EQ(e.fehler, "Konto „x@y“ gibt es nicht.\n");
}

// The verdict of one row, at the edge of the 90 seconds and with missing or unreadable signs of life.
TEST_F(GeraeteStatusTest, LebenszeichenRegel) {
    struct Fall {
        int64_t verbunden;
        std::optional<std::string> zuletzt;
        bool erwartet;
        json grund;
    };
    const int64_t jetzt = lib::jetzt_ms();
    auto vor = [&](int64_t s) { return lib::zeit_text_aus_ms(jetzt - s * 1000); };
    const char* ALT = "Lebenszeichen zu alt (Server neu gestartet?)";
    const Fall faelle[] = {
        {1, vor(90), true, nullptr},
        {1, vor(91), false, ALT},
        {1, lib::zeit_text_aus_ms(jetzt - 90'999), true, nullptr},
        {1, lib::zeit_text_aus_ms(jetzt + 3'600'000), true, nullptr},
        {1, std::nullopt, false, ALT},
        {1, "gestern", false, ALT},
        {0, vor(1), false, "App getrennt"},
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.zuletzt.value_or("NULL"));
        json e = geraete_status::geraet_json(
            {.geraet = "g", .verbunden = f.verbunden, .zuletzt_at = f.zuletzt}, jetzt);
        EXPECT_EQ(e["verbunden"], f.erwartet);
        EXPECT_EQ(e["grund"], f.grund);
    }
}

TEST_F(GeraeteStatusTest, GrenzeUeberDenBefehl) {
    // One second of room for the command's own start; the exact edge is shown above.
    zeile("g1", 1, 0, 89);
    EXPECT_EQ(status("k1")["verbunden"], true);
    test::sql_ausfuehren(db_pfad, "DELETE FROM geraete_status_geraet");
    zeile("g1", 1, 0, 91);
    json s = status("k1");
    EXPECT_EQ(s["verbunden"], false);
    EXPECT_EQ(s["grund"], "Lebenszeichen zu alt (Server neu gestartet?)");
    EXPECT_EQ(s["anzahl_verbunden"], 0);
}

TEST_F(GeraeteStatusTest, HauptPcFuehrtVorFrischererApp) {
    zeile("haupt", 1, 1, 40, "Haupt-PC");
    zeile("laptop", 1, 0, 5, "Laptop");
    zeile("alt", 0, 0, 1, "Alt");
    json s = status("k1");
    EXPECT_EQ(s["geraet"], "haupt");
    EXPECT_EQ(s["name"], "Haupt-PC");
    EXPECT_EQ(s["haupt"], true);
    EXPECT_EQ(s["anzahl_verbunden"], 2);
    ASSERT_EQ(s["geraete"].size(), 3u);
    // The list: connected first, the fresher sign of life before, the disconnected app last.
    EXPECT_EQ(s["geraete"][0]["geraet"], "laptop");
    EXPECT_EQ(s["geraete"][1]["geraet"], "haupt");
    EXPECT_EQ(s["geraete"][2]["geraet"], "alt");
    EXPECT_EQ(s["geraete"][2]["grund"], "App getrennt");
    std::vector<std::string> schluessel;
    for (auto it = s["geraete"][0].begin(); it != s["geraete"][0].end(); ++it)
        schluessel.push_back(it.key());
    EXPECT_EQ(schluessel, (std::vector<std::string>{"geraet", "getrennt_at", "grund", "haupt", "name",
                                                    "plattform", "seit", "verbunden", "version", "zuletzt"}));
    // The text form names every app.
    auto text =
        test::befehl({"geraete-status", "anna@beispiel.de"}, {{"ZELTA_DB", db_pfad}, {"HOME", ordner / "h"}});
    EXPECT_EQ(text.code, 0);
    EXPECT_NE(text.aus.find("verbunden: Haupt-PC"), std::string::npos) << text.aus;
    EXPECT_NE(text.aus.find("NICHT verbunden: Alt (App getrennt)"), std::string::npos) << text.aus;
}

TEST_F(GeraeteStatusTest, KeinesVerbundenFuehrtDasZuletztGeseheneGeraet) {
    zeile("alt", 0, 1, 500, "Alt");
    zeile("neuer", 1, 0, 200, "Neuer");
    json s = status("k1");
    EXPECT_EQ(s["geraet"], "neuer");
    EXPECT_EQ(s["verbunden"], false);
    EXPECT_EQ(s["grund"], "Lebenszeichen zu alt (Server neu gestartet?)");
    EXPECT_EQ(s["anzahl_verbunden"], 0);
}

} // namespace
