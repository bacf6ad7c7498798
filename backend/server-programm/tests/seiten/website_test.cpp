#include <gtest/gtest.h>

#include <fstream>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "seiten/seiten.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

namespace fs = std::filesystem;

namespace {

void schreiben(const fs::path& datei, const std::string& inhalt) {
    std::ofstream(datei, std::ios::binary) << inhalt;
}

std::string lesen(const fs::path& datei) {
    std::ifstream ein(datei, std::ios::binary);
    return {std::istreambuf_iterator<char>(ein), std::istreambuf_iterator<char>()};
}

// The node is reached through a stand-in `ssh` first on PATH: it writes its arguments one per line
// and prints the prepared answer, or fails with a text on standard error.
class Website : public test::ServerTest {
  protected:
    fs::path bin = ordner.pfad() / "bin";
    std::string staff, mitglied, fremder_staff;

    void SetUp() override {
        fs::create_directories(bin);
        schreiben(bin / "ssh",
                  "#!/bin/sh\n"
                  "printf '%s\\n' \"$@\" > \"$HOME/ssh-argumente\"\n"
                  "if [ -f \"$HOME/ssh-fehler\" ]; then cat \"$HOME/ssh-fehler\" >&2; exit 255; fi\n"
                  "cat \"$HOME/ssh-antwort\"\n");
        ::chmod((bin / "ssh").c_str(), 0755);
        {
            SQLite::Database db = db::oeffnen(db_pfad);
            test::konto_anlegen(db, {.id = "st", .rolle = "staff"});
            test::konto_anlegen(db, {.id = "mi", .rolle = "mitglied"});
            test::konto_anlegen(db, {.id = "st2", .rolle = "staff"});
            staff = test::sitzung_anlegen(db, {.konto = "st"});
            mitglied = test::sitzung_anlegen(db, {.konto = "mi"});
            fremder_staff = test::sitzung_anlegen(db, {.konto = "st2"});
            db::einstellung_setzen(db, "node.wurzel", " /srv/o'k/ ");
            db::einstellung_setzen(db, "node.konto", "st");
            db::einstellung_setzen(db, "node.adresse", "werkbank");
            db::einstellung_setzen(db, "node.nutzer", "ops");
        }
        grund_umgebung = {{"PATH", bin.string() + ":/usr/bin:/bin"}};
        starten();
    }

    test::HttpAntwort holen(const std::string& token) {
        return test::anfrage(port, "GET", "/api/v1/website/stand", {.token = token});
    }
    test::HttpAntwort zurueck(const std::string& token) {
        return test::anfrage(port, "POST", "/api/v1/website/zurueck", {.token = token});
    }
};

TEST_F(Website, StaffLiestUndDrehtZurueck) {
    schreiben(ordner.pfad() / "ssh-antwort", R"({"live": "abc123", "vorher": "def456"})");
    auto stand = holen(staff);
    ASSERT_EQ(stand.status, 200) << stand.koerper;
    EXPECT_EQ(nlohmann::json::parse(stand.koerper),
              nlohmann::json({{"live", "abc123"}, {"vorher", "def456"}, {"adresse", "https://zelta-os.de"}}));
    // The folder travels as one quoted word inside the one command text for the node.
    EXPECT_EQ(lesen(ordner.pfad() / "ssh-argumente"),
              "-o\nBatchMode=yes\n-o\nConnectTimeout=10\n--\nops@werkbank\n"
              "WEBSITE_ORDNER='/srv/o'\\''k/website' /srv/kvt-website-werkzeug/stand.sh\n");

    test::sql_ausfuehren(db_pfad, "INSERT INTO einstellungen (schluessel, wert) VALUES ('website.adresse', "
                                  "'https://example.org')");
    schreiben(ordner.pfad() / "ssh-antwort", "null");
    EXPECT_EQ(nlohmann::json::parse(holen(staff).koerper),
              nlohmann::json({{"adresse", "https://example.org"}}));

    test::StromLeser bus(port, "/api/v1/ereignisse", {.token = staff});
    ASSERT_EQ(bus.status(), 200);
    schreiben(ordner.pfad() / "ssh-antwort", R"({"ok": true, "jetzt": "def456"})");
    auto gedreht = zurueck(staff);
    ASSERT_EQ(gedreht.status, 200) << gedreht.koerper;
    EXPECT_EQ(nlohmann::json::parse(gedreht.koerper), nlohmann::json({{"ok", true}, {"jetzt", "def456"}}));
    EXPECT_NE(lesen(ordner.pfad() / "ssh-argumente").find("/srv/kvt-website-werkzeug/zurueck.sh; true\n"),
              std::string::npos);
    bool gesehen = false;
    for (int i = 0; i < 20 && !gesehen; ++i) {
        auto rahmen = bus.naechster_rahmen(std::chrono::milliseconds(500));
        if (rahmen && rahmen->find(R"("art":"website_stand")") != std::string::npos) {
            EXPECT_NE(rahmen->find(R"("commit":"def456")"), std::string::npos) << *rahmen;
            gesehen = true;
        }
    }
    EXPECT_TRUE(gesehen);
}

TEST_F(Website, FehlerDesNodeUndDerSkripte) {
    const struct {
        const char* antwort;
        int status;
        const char* kennung;
        std::string meldung;
    } faelle[] = {
        {R"({"ok": false})", 400, "website_zurueck", "Zurückdrehen nicht möglich: unbekannt"},
        {R"({"ok": "true", "grund": "kein Vorgaenger"})", 400, "website_zurueck",
         "Zurückdrehen nicht möglich: kein Vorgaenger"},
        {"kein json", 400, "website_fehler", "NODE: Antwort nicht lesbar."},
    };
    for (const auto& f : faelle) {
        schreiben(ordner.pfad() / "ssh-antwort", f.antwort);
        auto a = zurueck(staff);
        EXPECT_EQ(a.status, f.status) << f.antwort;
        auto j = nlohmann::json::parse(a.koerper);
        EXPECT_EQ(j["fehler"], f.kennung) << f.antwort;
        EXPECT_EQ(j["meldung"], f.meldung) << f.antwort;
    }
    schreiben(ordner.pfad() / "ssh-fehler", std::string(1000, 'x'));
    auto a = holen(staff);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(nlohmann::json::parse(a.koerper)["meldung"], "NODE: " + std::string(300, 'x'));
}

TEST_F(Website, NurDerStaffDesNode) {
    schreiben(ordner.pfad() / "ssh-antwort", "{}");
    for (const auto& token : {mitglied, fremder_staff}) {
        for (auto a : {holen(token), zurueck(token)}) {
            EXPECT_EQ(a.status, 403);
            EXPECT_EQ(nlohmann::json::parse(a.koerper)["fehler"], "verboten");
        }
    }
    EXPECT_FALSE(fs::exists(ordner.pfad() / "ssh-argumente")) << "der Node wurde nicht gefragt";
    EXPECT_EQ(holen("").status, 401);

    for (const char* wurzel : {"/", "srv/website"}) {
        test::sql_ausfuehren(db_pfad, std::string("UPDATE einstellungen SET wert='") + wurzel +
                                          "' WHERE schluessel='node.wurzel'");
        EXPECT_EQ(holen(staff).status, 403) << wurzel;
    }
    // A local installation never reaches the node.
    test::sql_ausfuehren(db_pfad, "UPDATE einstellungen SET wert='/srv' WHERE schluessel='node.wurzel'");
    ASSERT_EQ(holen(staff).status, 200);
    starten({{"ZELTA_ART", "lokal"}, {"ZELTA_CLOUD", "aus"}});
    EXPECT_EQ(holen(staff).status, 403);
}

} // namespace
