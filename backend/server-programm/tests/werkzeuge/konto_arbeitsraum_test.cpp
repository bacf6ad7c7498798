// The account's node place with the workspace the owner set, and the removal of a live run's folder
// at the run's end, against the tests' sshd with its logging sandbox stand-in.
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "db/db.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"
#include "test_sshd.hpp"
#include "werkzeuge/werkzeuge.hpp"

namespace fs = std::filesystem;

namespace {

class KontoArbeitsraumNode : public ::testing::Test {
  protected:
    test::TempOrdner tmp;
    fs::path dir = tmp.pfad();
    test::Sshd sshd{dir};
    fs::path konten = dir / "srv/users";
    std::optional<test::UmgebungSetzen> konten_umgebung;

    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(sshd.starten());
        konten_umgebung.emplace("ZELTA_NODE_KONTEN", konten.string() + "/");
    }
};

TEST_F(KontoArbeitsraumNode, SandkastenSiehtDenArbeitsraumDesKontos) {
    const fs::path gemeinsam = konten / "gemeinsam", heim = konten / "beispiel";
    fs::create_directories(gemeinsam);
    fs::create_directories(heim / "projekt");
    test::TempOrdner db_ordner;
    db::Datenbank datenbank(db::oeffnen(db_ordner / "zelta.db"));
    {
        auto db = datenbank.sperren();
        auto& v = db.verbindung();
        const auto zugang = sshd.zugang("");
        db::einstellung_setzen(v, "node.adresse", zugang.adresse);
        db::einstellung_setzen(v, "node.nutzer", zugang.nutzer);
        db::einstellung_setzen(v, "node.schluessel_pfad", *zugang.schluessel_pfad);
        db::einstellung_setzen(v, "node.konto", "bei.spiel");
        db::einstellung_setzen(v, "node.wurzel", (heim / "projekt").string());
        // A stored folder that no longer passes the rule is left out; the others keep order and flag, and
        // one stored without a flag is writable.
        db::einstellung_setzen(
            v, "arbeitsraum.konto.beispiel",
            fmt::format("{{\"pfade\":[{{\"pfad\":\"{}\",\"schreiben\":false}},{{\"pfad\":\"/etc\","
                        "\"schreiben\":true}},{{\"pfad\":\"/srv/kvt/buch\"}}],"
                        "\"kerne\":null}}",
                        gemeinsam.string()));
    }
    std::shared_ptr<const werkzeuge::Werkzeugort> ort;
    {
        auto db = datenbank.sperren();
        const auto raum = werkzeuge::node::konto_arbeitsraum_lesen(db.verbindung(), "bei.spiel");
        EXPECT_EQ(raum.wurzel, heim.string());
        ASSERT_EQ(raum.freigaben.size(), 2u);
        EXPECT_EQ(raum.freigaben[0].pfad, gemeinsam.string());
        EXPECT_FALSE(raum.freigaben[0].schreiben);
        EXPECT_EQ(raum.freigaben[1].pfad, "/srv/kvt/buch");
        EXPECT_TRUE(raum.freigaben[1].schreiben);
        ort = werkzeuge::node::konto_ort(db.verbindung(), "bei.spiel");
    }
    ASSERT_TRUE(ort);
    ASSERT_TRUE(ort->konto_arbeitsraum());
    auto r = ort->shell_ausfuehren("echo hallo", 20);
    ASSERT_EQ(r.index(), 0u) << std::get<1>(r);
    EXPECT_EQ(std::get<0>(r).ausgabe, "hallo\n");
    // The sandbox is told the account's home and its folders (form B), not just the work folder.
    EXPECT_NE(test::datei_lesen(sshd.sandkasten_log())
                  .find(fmt::format("{0}|{1}:ro /srv/kvt/buch||{0}/projekt|echo hallo\n", heim.string(),
                                    gemeinsam.string())),
              std::string::npos)
        << test::datei_lesen(sshd.sandkasten_log());

    // Without a stored workspace the account still gets its home, and no further folders.
    {
        auto db = datenbank.sperren();
        db::einstellung_setzen(db.verbindung(), "arbeitsraum.konto.beispiel", "kein json");
        const auto raum = werkzeuge::node::konto_arbeitsraum_lesen(db.verbindung(), "bei.spiel");
        EXPECT_EQ(raum.wurzel, heim.string());
        EXPECT_TRUE(raum.freigaben.empty());
    }
}

TEST_F(KontoArbeitsraumNode, LiveLaufOrdnerGehtMitDemLauf) {
    const fs::path live = konten / "_laeufe/live";
    struct Fall {
        std::string ordner;
        bool dauerhaft;
        bool mit_arbeitsraum;
        bool weg;
    };
    const Fall faelle[] = {
        {(live / "r1").string(), false, false, true},
        {(live / "r2").string(), true, false, false},
        {(live / "r3").string(), false, true, false},
        {(live / "_cache").string(), false, false, false},
        {(live / "..").string(), false, false, false},
        {live.string(), false, false, false},
        {(live / "r4/unter").string(), false, false, false},
    };
    for (const auto& f : faelle) {
        fs::create_directories(fs::path(f.ordner) / "x");
        test::datei_schreiben(fs::path(f.ordner) / "x/datei", "inhalt");
    }
    for (const auto& f : faelle) {
        auto zugang = sshd.zugang(f.ordner);
        zugang.dauerhaft = f.dauerhaft;
        if (f.mit_arbeitsraum)
            zugang.konto_arbeitsraum = werkzeuge::node::KontoArbeitsraum{(konten / "a").string()};
        werkzeuge::node::ssh_ort_bauen(zugang)->lauf_beenden();
    }
    // The removal runs in a thread of its own; the one folder that goes is gone within the wait.
    EXPECT_TRUE(test::warten_bis([&] { return !fs::exists(live / "r1"); }, std::chrono::seconds(20)));
    EXPECT_NE(test::datei_lesen(sshd.fernzeilen()).find("rm -rf -- '" + (live / "r1").string() + "'"),
              std::string::npos)
        << test::datei_lesen(sshd.fernzeilen());
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    for (const auto& f : faelle)
        if (!f.weg) {
            EXPECT_TRUE(fs::exists(fs::path(f.ordner) / "x/datei")) << f.ordner;
        }
    // Only the one removal reached the node.
    const std::string zeilen = test::datei_lesen(sshd.fernzeilen());
    size_t anzahl = 0;
    for (size_t i = zeilen.find("rm -rf"); i != std::string::npos; i = zeilen.find("rm -rf", i + 1))
        ++anzahl;
    EXPECT_EQ(anzahl, 1u) << zeilen;
}

} // namespace
