// The owner sets an account's workspace on the real server: the stored setting, the audit row, the
// answer, and the core limit pushed to a fake VM script on this machine (vm.adresse "lokal") that
// logs its arguments; refusals store nothing, a failing or hanging script is reported in the answer.
#include <csignal>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "laeufe/laeufe.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"
#include "test_sshd.hpp"
#include "werkzeuge/werkzeuge.hpp"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

class ArbeitsraumTest : public test::ServerTest {
  protected:
    std::string owner, staff, mitglied;
    fs::path skript = ordner / "kvt-vm", protokoll = ordner / "vm.log", pid_datei = ordner / "vm.pid";

    void SetUp() override {
        {
            SQLite::Database db = db::oeffnen(db_pfad);
            test::konto_anlegen(db, {.id = "o", .rolle = "staff", .hauptnutzer = true});
            test::konto_anlegen(db, {.id = "s", .rolle = "staff"});
            test::konto_anlegen(db, {.id = "ziel.1", .anzeigename = "Ziel"});
            owner = test::sitzung_anlegen(db, {.konto = "o"});
            staff = test::sitzung_anlegen(db, {.konto = "s"});
            mitglied = test::sitzung_anlegen(db, {.konto = "ziel.1"});
            // The account may only be given folders of its own projects (or its own home).
            db.exec("INSERT INTO projekte(id, konto_id, name, ordner, erstellt_at) VALUES "
                    "('pw', 'ziel.1', 'Web', '/srv/kvt/web', '2026-01-01T00:00:00Z')");
            for (int i = 0; i <= 32; ++i)
                db.exec(fmt::format("INSERT INTO projekte(id, konto_id, name, ordner, erstellt_at) VALUES "
                                    "('p{0}', 'ziel.1', 'P{0}', '/srv/kvt/p{0}', '2026-01-01T00:00:00Z')",
                                    i));
            db::einstellung_setzen(db, "vm.adresse", "lokal");
            db::einstellung_setzen(db, "vm.skript", skript.string());
        }
        skript_setzen("exit 0");
        grund_umgebung = {{"ZELTA_ART", "cloud"}, {"ZELTA_ARBEIT", ordner / "arbeit"}};
        starten();
    }
    // The fake VM script: logs its pid and arguments, then runs `rumpf`.
    void skript_setzen(const std::string& rumpf) {
        std::ofstream(skript) << "#!/bin/sh\necho $$ > '" << pid_datei.string() << "'\necho \"$@\" >> '"
                              << protokoll.string() << "'\n"
                              << rumpf << "\n";
        fs::permissions(skript, fs::perms::owner_all);
    }
    test::HttpAntwort setzen(const json& koerper, const std::string& wer,
                             const std::string& konto = "ziel.1") {
        return test::anfrage(port, "PUT", "/api/v1/verwaltung/konten/" + konto + "/arbeitsraum",
                             {.token = wer, .koerper = koerper.dump()});
    }
    std::string gespeichert() {
        return wert(
            "SELECT COALESCE((SELECT wert FROM einstellungen WHERE schluessel='arbeitsraum.konto.ziel1'),"
            "'-')");
    }
};

TEST_F(ArbeitsraumTest, GesetztGeprueftUndAnDieVmGegeben) {
    auto a = setzen({{"pfade",
                      {"/srv/kvt/web",
                       "/srv/kvt/web/",
                       {{"pfad", " /srv/users/ziel1/daten "}, {"schreiben", false}},
                       {{"pfad", "/srv/users/ziel1/neu"}}}}},
                    owner);
    ASSERT_EQ(a.status, 200) << a.koerper;
    // The repeated folder counts once; a text or an entry without `schreiben` is writable, the
    // default of 4 cores is stored as none.
    EXPECT_EQ(json::parse(a.koerper), (json{{"wurzel", "/srv/users/ziel1"},
                                            {"pfade",
                                             {{{"pfad", "/srv/kvt/web"}, {"schreiben", true}},
                                              {{"pfad", "/srv/users/ziel1/daten"}, {"schreiben", false}},
                                              {{"pfad", "/srv/users/ziel1/neu"}, {"schreiben", true}}}},
                                            {"kerne", 4},
                                            {"kerne_standard", 4},
                                            {"kerne_obergrenze", 32}}));
    EXPECT_EQ(
        gespeichert(),
        "{\"pfade\":[{\"pfad\":\"/srv/kvt/web\",\"schreiben\":true},{\"pfad\":\"/srv/users/ziel1/daten\","
        "\"schreiben\":false},{\"pfad\":\"/srv/users/ziel1/neu\",\"schreiben\":true}],\"kerne\":null}");
    EXPECT_EQ(
        wert(
            "SELECT konto_id || '|' || wer || '|' || ziel FROM protokoll WHERE aktion='arbeitsraum_gesetzt'"),
        "ziel.1|o|3 Pfade, Kerne 4");
    // The account id reaches the VM host with only its safe characters.
    EXPECT_EQ(test::datei_lesen(protokoll), "kerne ziel1 4\n");
    // Staff read the same view; an unknown account is 404, a member is refused.
    auto gelesen =
        test::anfrage(port, "GET", "/api/v1/verwaltung/konten/ziel.1/arbeitsraum", {.token = staff});
    ASSERT_EQ(gelesen.status, 200) << gelesen.koerper;
    EXPECT_EQ(json::parse(gelesen.koerper), json::parse(a.koerper));
    EXPECT_EQ(
        test::anfrage(port, "GET", "/api/v1/verwaltung/konten/niemand/arbeitsraum", {.token = staff}).status,
        404);
    EXPECT_EQ(test::anfrage(port, "GET", "/api/v1/verwaltung/konten/ziel.1/arbeitsraum", {.token = mitglied})
                  .status,
              403);

    a = setzen({{"pfade", json::array()}, {"kerne", 32}}, owner);
    ASSERT_EQ(a.status, 200) << a.koerper;
    EXPECT_EQ(json::parse(a.koerper)["kerne"], 32);
    EXPECT_EQ(gespeichert(), "{\"pfade\":[],\"kerne\":32}");
    EXPECT_EQ(test::datei_lesen(protokoll), "kerne ziel1 4\nkerne ziel1 32\n");
}

TEST_F(ArbeitsraumTest, AbgelehntWirdNichtsGespeichert) {
    std::vector<std::string> viele;
    for (int i = 0; i < 33; ++i)
        viele.push_back("/srv/kvt/p" + std::to_string(i));
    struct Fall {
        json koerper;
        std::string wer;
        int status;
        std::string fehler, meldung;
    };
    const std::string ETC =
        "Pfad „/etc“ nicht erlaubt: nur /srv/kvt/<Projekt> oder /srv/users (Buchstaben, Ziffern, "
        ". _ - /). / Path „/etc“ not allowed: only /srv/kvt/<project> or /srv/users.";
    const std::vector<Fall> faelle = {
        {{{"pfade", {"/etc"}}}, owner, 400, "arbeitsraum_ungueltig", ETC},
        {{{"pfade", {"/srv/kvt"}}}, owner, 400, "arbeitsraum_ungueltig", ""},
        {{{"pfade", {"/srv/kvt/a/../b"}}}, owner, 400, "arbeitsraum_ungueltig", ""},
        {{{"pfade", {"/srv/usersX"}}}, owner, 400, "arbeitsraum_ungueltig", ""},
        {{{"pfade", {"/srv/kvt/ä"}}}, owner, 400, "arbeitsraum_ungueltig", ""},
        {{{"pfade", viele}}, owner, 400, "arbeitsraum_ungueltig", "Höchstens 32 Pfade. / At most 32 paths."},
        {{{"pfade", json::array()}, {"kerne", 0}},
         owner,
         400,
         "arbeitsraum_ungueltig",
         "Kerne: 1 bis 32. / Cores: 1 to 32."},
        {{{"pfade", json::array()}, {"kerne", 33}},
         owner,
         400,
         "arbeitsraum_ungueltig",
         "Kerne: 1 bis 32. / Cores: 1 to 32."},
        {{{"kerne", 2}}, owner, 422, "", ""},
        {{{"pfade", json::array()}, {"kerne", -1}}, owner, 422, "", ""},
        {{{"pfade", json::array()}}, staff, 403, "verboten", "Dafür fehlt dir das Recht."},
        {{{"pfade", json::array()}}, mitglied, 403, "verboten", "Dafür fehlt dir das Recht."},
        {{{"pfade", json::array()}}, "", 401, "nicht_angemeldet", "Bitte anmelden."},
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.koerper.dump() + " " + f.wer);
        auto a = setzen(f.koerper, f.wer);
        EXPECT_EQ(a.status, f.status) << a.koerper;
        const json k = json::parse(a.koerper, nullptr, false);
        if (!f.fehler.empty()) {
            EXPECT_EQ(k.value("fehler", ""), f.fehler);
        }
        if (!f.meldung.empty()) {
            EXPECT_EQ(k.value("meldung", ""), f.meldung);
        }
    }
    auto fehlt = setzen({{"pfade", json::array()}}, owner, "niemand");
    EXPECT_EQ(fehlt.status, 404) << fehlt.koerper;
    EXPECT_EQ(gespeichert(), "-");
    EXPECT_EQ(zahl("SELECT COUNT(*) FROM protokoll WHERE aktion='arbeitsraum_gesetzt'"), 0);
    EXPECT_FALSE(fs::exists(protokoll));
}

TEST_F(ArbeitsraumTest, VmFehlerStehtInDerAntwortDieEinstellungBleibt) {
    skript_setzen("echo '  zu viele  ' >&2\nexit 1");
    auto a = setzen({{"pfade", {"/srv/kvt/web"}}, {"kerne", 8}}, owner);
    ASSERT_EQ(a.status, 200) << a.koerper;
    EXPECT_EQ(json::parse(a.koerper)["vm_fehler"], "VM-Host lehnt die Kern-Grenze ab (1): zu viele");
    EXPECT_EQ(gespeichert(), "{\"pfade\":[{\"pfad\":\"/srv/kvt/web\",\"schreiben\":true}],\"kerne\":8}");

    // Switched off, the VM gets no command and nothing is reported.
    sql("INSERT INTO einstellungen(schluessel, wert) VALUES ('vm.aktiv', ' AUS ')");
    fs::remove(protokoll);
    a = setzen({{"pfade", json::array()}}, owner);
    ASSERT_EQ(a.status, 200) << a.koerper;
    EXPECT_FALSE(json::parse(a.koerper).contains("vm_fehler"));
    EXPECT_FALSE(fs::exists(protokoll));

    // A script that is not there.
    sql("DELETE FROM einstellungen WHERE schluessel='vm.aktiv'");
    sql("UPDATE einstellungen SET wert='/nicht/da/kvt-vm' WHERE schluessel='vm.skript'");
    a = setzen({{"pfade", json::array()}}, owner);
    ASSERT_EQ(a.status, 200) << a.koerper;
    EXPECT_TRUE(json::parse(a.koerper)
                    .value("vm_fehler", "")
                    .starts_with("VM-Skript nicht startbar (/nicht/da/kvt-vm): "))
        << a.koerper;
}

TEST_F(ArbeitsraumTest, HaengendesSkriptWirdNachZwanzigSekundenBeendet) {
    skript_setzen("exec sleep 600");
    const auto beginn = std::chrono::steady_clock::now();
    auto a = setzen({{"pfade", json::array()}}, owner);
    const auto dauer = std::chrono::steady_clock::now() - beginn;
    ASSERT_EQ(a.status, 200) << a.koerper;
    EXPECT_EQ(json::parse(a.koerper)["vm_fehler"], "Zeitlimit 20 s überschritten, Befehl in der VM beendet.");
    EXPECT_GE(dauer, std::chrono::seconds(20));
    EXPECT_LT(dauer, std::chrono::seconds(40));
    const pid_t pid = std::stoi(test::datei_lesen(pid_datei));
    EXPECT_TRUE(test::warten_bis([&] { return ::kill(pid, 0) != 0; })) << pid;
}

// A VM host reached over ssh (the tests' sshd): the core limit goes there as one quoted command line.
TEST_F(ArbeitsraumTest, KernGrenzeUeberSsh) {
    test::Sshd sshd{ordner / "sshd"};
    fs::create_directories(sshd.dir);
    ASSERT_NO_FATAL_FAILURE(sshd.starten());
    const auto zugang = sshd.zugang("/");
    sql("UPDATE einstellungen SET wert='" + zugang.adresse + "' WHERE schluessel='vm.adresse'");
    sql("INSERT INTO einstellungen(schluessel, wert) VALUES ('vm.nutzer', '" + zugang.nutzer +
        "'), ('vm.schluessel_pfad', '" + *zugang.schluessel_pfad + "')");
    // The server was started before the sshd put its ssh first on PATH.
    starten();
    auto a = setzen({{"pfade", json::array()}, {"kerne", 8}}, owner);
    ASSERT_EQ(a.status, 200) << a.koerper;
    EXPECT_FALSE(json::parse(a.koerper).contains("vm_fehler")) << a.koerper;
    EXPECT_EQ(test::datei_lesen(protokoll), "kerne ziel1 8\n");
    EXPECT_NE(test::datei_lesen(sshd.fernzeilen())
                  .find(werkzeuge::shell_zitieren(werkzeuge::shell_zitieren(skript.string()) +
                                                  " 'kerne' 'ziel1' '8'")),
              std::string::npos)
        << test::datei_lesen(sshd.fernzeilen());
}

} // namespace
