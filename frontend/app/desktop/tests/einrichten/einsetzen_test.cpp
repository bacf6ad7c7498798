// Putting an update package in place beside a program file: the swap with its probe start, the item
// folders with their fallbacks, roll-back after a failure, and the leftovers at the next start.
#include "datei_schritt.hpp"
#include "update/selbst.hpp"

#include "einrichten_hilfen.hpp"

namespace {

namespace fs = std::filesystem;
using namespace desktop;
using testhilfe::lesen;
using testhilfe::schreiben;

// A program that answers the probe with `zeile` and exit code `code`.
std::string probe_programm(const std::string& zeile, int code = 0) {
    return "#!/bin/sh\nif [ \"$1\" = --probe ]; then echo '" + zeile + "'; exit " + std::to_string(code) +
           "; fi\nexit 0\n";
}

struct EinsetzenTest : ::testing::Test {
    testhilfe::TempOrdner t;
    fs::path d = t.pfad() / "app";
    fs::path programm = d / "zelta-os";
    fs::path paket = t.pfad() / "paket";
    const std::string alt_inhalt = probe_programm("zelta-os 0.3.50");
    test::UmgebungSetzen app_ordner{"ZELTA_APP_ORDNER", (t.pfad() / "root").string()};

    void SetUp() override {
        geraet::datei::pause_setzen(std::chrono::milliseconds(1));
        schreiben(programm, alt_inhalt);
        fs::permissions(programm, fs::perms::owner_all);
        schreiben(d / "oberflaeche" / "index.html", "alt");
        schreiben(d / "werkzeuge-paket" / "w", "bleibt");
    }
    void TearDown() override {
        geraet::datei::fehlerquelle_setzen(nullptr);
        geraet::datei::pause_setzen(std::chrono::milliseconds(1000));
    }
    void zip_paket(const std::string& programm_inhalt) {
        schreiben(paket,
                  testhilfe::zip_bauen({{"zelta-os", programm_inhalt}, {"oberflaeche/index.html", "neu"}}));
    }
    void unveraendert() {
        EXPECT_EQ(lesen(programm), alt_inhalt);
        EXPECT_EQ(lesen(d / "oberflaeche" / "index.html"), "alt");
        EXPECT_FALSE(fs::exists(d / "zelta-os.neu"));
        EXPECT_FALSE(fs::exists(d / ".zelta-update"));
    }
};

TEST_F(EinsetzenTest, ZipPaketMitRueckwegen) {
    zip_paket(probe_programm("zelta-os 0.3.51"));
    // What older versions shipped of busybox goes with the update.
    schreiben(d / "busybox", "alt");
    schreiben(d / "busybox.alt", "alt");
    schreiben(t.pfad() / "root" / "tools" / "busybox" / "sh", "alt");
    schreiben(t.pfad() / "root" / "tools" / "git" / "git", "bleibt");
    ASSERT_EQ(update::einsetzen_bei(programm, "0.3.51", paket), std::nullopt);
    EXPECT_EQ(lesen(programm), probe_programm("zelta-os 0.3.51"));
    EXPECT_EQ(lesen(d / "zelta-os.alt"), alt_inhalt);
    EXPECT_EQ(lesen(d / "oberflaeche" / "index.html"), "neu");
    EXPECT_EQ(lesen(d / "oberflaeche.alt" / "index.html"), "alt");
    EXPECT_EQ(lesen(d / "werkzeuge-paket" / "w"), "bleibt"); // not in the package: untouched
    EXPECT_FALSE(fs::exists(d / "werkzeuge-paket.alt"));
    EXPECT_FALSE(fs::exists(d / ".zelta-update"));
    EXPECT_FALSE(fs::exists(d / "zelta-os.neu"));
    EXPECT_FALSE(fs::exists(d / "busybox"));
    EXPECT_FALSE(fs::exists(d / "busybox.alt"));
    EXPECT_FALSE(fs::exists(t.pfad() / "root" / "tools" / "busybox"));
    EXPECT_EQ(lesen(t.pfad() / "root" / "tools" / "git" / "git"), "bleibt");
    // A second installation replaces both fallbacks with the now previous version.
    zip_paket(probe_programm("zelta-os 0.3.52"));
    ASSERT_EQ(update::einsetzen_bei(programm, "0.3.52", paket), std::nullopt);
    EXPECT_EQ(lesen(d / "zelta-os.alt"), probe_programm("zelta-os 0.3.51"));
    EXPECT_EQ(lesen(d / "oberflaeche.alt" / "index.html"), "neu");
}

TEST_F(EinsetzenTest, FehlerLassenAllesWieEsWar) {
    struct Fall {
        std::string paket_inhalt;
        std::string version;
        std::string erwartet_anfang;
    } faelle[] = {
        {testhilfe::zip_bauen(
             {{"zelta-os", probe_programm("zelta-os 0.3.49")}, {"oberflaeche/index.html", "neu"}}),
         "0.3.51", "Probe-Start meldet „zelta-os 0.3.49“"},
        {testhilfe::zip_bauen(
             {{"zelta-os", probe_programm("zelta-os 0.3.51", 3)}, {"oberflaeche/index.html", "n"}}),
         "0.3.51", "Probe-Start meldet „zelta-os 0.3.51“"},
        {"PK kein Archiv", "0.3.51", "Entpacken: "},
        {testhilfe::zip_bauen({{"zelta-os", "x"}, {"../draussen", "x"}}), "0.3.51", "Entpacken: "},
        {testhilfe::zip_bauen({{"app/zelta-os", "x"}}), "0.3.51", "Im Paket fehlt zelta-os"},
        {probe_programm("zelta-os 0.3.50"), "0.3.51", "Probe-Start meldet „zelta-os 0.3.50“"},
        {"#!/bin/sh\nprintf 'zelta-os 0.3.51\\377'\n", "0.3.51", "Probe-Start meldet „“"},
    };
    for (const auto& f : faelle) {
        schreiben(paket, f.paket_inhalt);
        auto r = update::einsetzen_bei(programm, f.version, paket);
        ASSERT_TRUE(r) << f.erwartet_anfang;
        EXPECT_TRUE(r->starts_with(f.erwartet_anfang)) << *r;
        unveraendert();
        EXPECT_FALSE(fs::exists(t.pfad() / "draussen"));
        EXPECT_FALSE(fs::exists(d / "oberflaeche.alt"));
    }
}

TEST_F(EinsetzenTest, EinsetzenScheitertUndRueckwegBleibt) {
    zip_paket(probe_programm("zelta-os 0.3.51"));
    // The new file never takes the program's name: after five attempts the previous version moves
    // back and the item folders are rolled back.
    int versuche = 0;
    geraet::datei::fehlerquelle_setzen([&](std::string_view schritt, const fs::path& von) {
        if (schritt == "umbenennen" && von == d / "zelta-os.neu") {
            ++versuche;
            return std::make_error_code(std::errc::text_file_busy);
        }
        return std::error_code();
    });
    auto r = update::einsetzen_bei(programm, "0.3.51", paket);
    EXPECT_EQ(r, "Neue Fassung einsetzen: " + std::make_error_code(std::errc::text_file_busy).message());
    EXPECT_EQ(versuche, 5);
    unveraendert();
    EXPECT_NE(lesen(t.pfad() / "root" / "daten" / "update-protokoll.log").find(" Update zurueckgenommen: "),
              std::string::npos);

    // When the move back fails as well, the previous version stays at its fallback name, and the
    // next start brings it back.
    geraet::datei::fehlerquelle_setzen([&](std::string_view schritt, const fs::path& von) {
        if (schritt == "umbenennen" && (von == d / "zelta-os.neu" || von == d / "zelta-os.alt"))
            return std::make_error_code(std::errc::text_file_busy);
        return std::error_code();
    });
    EXPECT_TRUE(update::einsetzen_bei(programm, "0.3.51", paket));
    EXPECT_FALSE(fs::exists(programm));
    EXPECT_EQ(lesen(d / "zelta-os.alt"), alt_inhalt);
    geraet::datei::fehlerquelle_setzen(nullptr);
    schreiben(d / "zelta-os.neu", "rest");
    schreiben(d / ".zelta-update" / "x", "rest");
    update::reste_entfernen_bei(programm);
    unveraendert();
}

TEST_F(EinsetzenTest, ProgrammdateiAlsPaket) {
    schreiben(paket, probe_programm("zelta-os 0.3.51"));
    ASSERT_EQ(update::einsetzen_bei(programm, "0.3.51", paket), std::nullopt);
    EXPECT_EQ(lesen(programm), probe_programm("zelta-os 0.3.51"));
    EXPECT_EQ(lesen(d / "zelta-os.alt"), alt_inhalt);
    EXPECT_EQ(lesen(d / "oberflaeche" / "index.html"), "alt");
}

TEST(Neustart, ArgumenteOhneFruehereNachUpdate) {
    EXPECT_EQ(update::neustart_argumente({"--a", "--nach-update", "17", "b"}, 42),
              (std::vector<std::string>{"--a", "b", "--nach-update", "42"}));
    EXPECT_EQ(update::neustart_argumente({}, 7), (std::vector<std::string>{"--nach-update", "7"}));
    EXPECT_EQ(update::neu_pfad("/a/zelta-os"), fs::path("/a/zelta-os.neu"));
    EXPECT_EQ(update::alt_pfad("/a/zelta-os.exe"), fs::path("/a/zelta-os.alt.exe"));
}

TEST(UpdateStand, SkriptMitJsonText) {
    EXPECT_EQ(update::stand_skript("wartet:2"), "window.zeltaUpdate && window.zeltaUpdate(\"wartet:2\")");
    EXPECT_EQ(update::stand_skript("a\"b"), "window.zeltaUpdate && window.zeltaUpdate(\"a\\\"b\")");
}

} // namespace
