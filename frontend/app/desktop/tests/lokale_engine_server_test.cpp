// A local model from the real server to the real desktop app: the engine's test model lies in the
// server's model folder with its checksum file and a released row names it; an account with the engine
// right asks for the download, its paired app fetches catalogue and file with its token, checks the
// checksum and reports over the bridge until the server shows the model ready and the chat catalogue
// offers it; the way choice then turns to the engine in the app, which links again, and a chat of the
// account on that model is answered by the engine on its PC.
#include "chatmodell.hpp"
#include "db/db.hpp"
#include "hilfen.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

#include "basis/basis.hpp"
#include "grafik_eintrag.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

using desktop_test::vorkommen;

class DownloadEchterServer : public test::ServerTest {
  protected:
    desktop_test::Xvfb x;
    std::string sitzung;
    fs::path server_modelle = ordner.pfad() / "server-modelle";
    fs::path app = ordner.pfad() / "app";
    fs::path daten = app / "install" / "daten";
    std::string inhalt;

    void SetUp() override {
        fs::create_directories(server_modelle);
        desktop_test::chatmodell_schreiben(server_modelle / "klein-q8_0.gguf");
        inhalt = desktop_test::lesen(server_modelle / "klein-q8_0.gguf");
        test::datei_schreiben(server_modelle / "klein-q8_0.gguf.sha256",
                              basis::sha256_hex(inhalt) + "  klein-q8_0.gguf\n");
        SQLite::Database db = db::oeffnen(db_pfad);
        test::konto_anlegen(db, {.id = "a", .rolle = "staff", .hauptnutzer = true});
        // An account of the installation with the right to the local engine downloads to its PC.
        test::konto_anlegen(db, {.id = "b"});
        db.exec("INSERT INTO konto_rechte(konto_id, recht, ziel, erteilt_von, erteilt_at) "
                "VALUES('b', 'engine.lokal', '', 'a', 't')");
        sitzung = test::sitzung_anlegen(db, {.konto = "b", .id = "s"});
        test::chat_anlegen(db, {.id = "c", .konto = "b", .anbieter = "engine", .modell = "klein-lokal"});
        db.exec("INSERT INTO lokale_modelle(id, anzeige, reihenfolge, standard, frei, dateien) "
                "VALUES('klein-lokal', 'Klein', 0, 1, 1, '[\"klein-q8_0.gguf\"]')");
        starten({{"ZELTA_LOKAL_MODELL_ORDNER", server_modelle.string()}});

        // The PC's fitting card, where the app reads its registry.
        fs::create_directories(daten);
        test::UmgebungSetzen ordner_fuer_registry{"ZELTA_APP_ORDNER", (app / "install").string()};
        desktop_test::grafikkarte_eintragen("PCI\\VEN_1002&DEV_744C&SUBSYS_0E3A1002", "25753026560");
    }
    // The account's chat catalogue entry of the local model.
    json katalog_eintrag() {
        const json k = holen("/api/v1/modelle");
        for (const json& e : k["anbieter"])
            if (e.value("lokal_modell", "") == "klein-lokal")
                return e;
        ADD_FAILURE() << k.dump();
        return json::object();
    }
    json holen(const std::string& pfad) {
        const auto a = test::anfrage(port, "GET", pfad, {.token = sitzung});
        EXPECT_EQ(a.status, 200) << pfad << ": " << a.koerper;
        return json::parse(a.koerper, nullptr, false);
    }
};

TEST_F(DownloadEchterServer, ModellKommtAufDenPcUndIstBereit) {
    ASSERT_FALSE(x.anzeige().empty());
    ASSERT_FALSE(desktop_test::app_koppeln(port, sitzung, app).empty());
    auto u = desktop_test::app_am_server(app, x.anzeige(), port);
    desktop_test::setzen(u, "ZELTA_KI_ORDNER", (ordner.pfad() / "ki").string());
    desktop_test::setzen(u, "ZELTA_KI_MODELLE", (ordner.pfad() / "ki" / "modelle").string());
    desktop_test::setzen(u, "ZELTA_HIP_KARTEN", "1:24");
    desktop_test::Lauf pc(ZELTA_OS_PROGRAMM, {}, u);

    // The app's first report reaches the server: nothing on the PC yet.
    json stand;
    ASSERT_TRUE(test::warten_bis(
        [&] {
            stand = holen("/api/v1/lokale-engine/stand")["stand"];
            return stand.is_object();
        },
        std::chrono::seconds(30)))
        << pc.fehlerausgabe();
    EXPECT_EQ(stand["zustand"], "herunterladen") << stand.dump();
    EXPECT_EQ(stand["karte"], "Radeon RX 7900 (25 GB)");
    const std::string log = desktop_test::lesen(daten / "update-protokoll.log");
    EXPECT_EQ(vorkommen(log, "bruecke: verbunden"), 1u) << log;
    json eintrag = katalog_eintrag();
    EXPECT_EQ(eintrag["verfuegbar"], false) << eintrag.dump();
    EXPECT_EQ(eintrag["zugang"], "lokal_herunterladen") << eintrag.dump();

    const auto a =
        test::anfrage(port, "POST", "/api/v1/modelle/klein-lokal/herunterladen", {.token = sitzung});
    ASSERT_EQ(a.status, 200) << a.koerper;

    json modell;
    EXPECT_TRUE(test::warten_bis(
        [&] {
            modell = holen("/api/v1/modelle/klein-lokal/stand");
            return modell.value("zustand", "") == "bereit";
        },
        std::chrono::seconds(60)))
        << modell.dump() << "\n"
        << pc.fehlerausgabe();
    stand = holen("/api/v1/lokale-engine/stand")["stand"];
    EXPECT_EQ(stand["zustand"], "bereit") << stand.dump();
    EXPECT_EQ(stand["modelle"]["klein-lokal"]["zustand"], "bereit") << stand.dump();
    const fs::path pc_datei = ordner.pfad() / "ki" / "modelle" / "qwen3.8-27b-unzensiert" / "klein-q8_0.gguf";
    EXPECT_EQ(desktop_test::lesen(pc_datei), inhalt);
    EXPECT_FALSE(fs::exists(pc_datei.string() + ".teil"));
    EXPECT_EQ(desktop_test::lesen(daten / "update-protokoll.log").find("lokale_engine: "), std::string::npos);
    eintrag = katalog_eintrag();
    EXPECT_EQ(eintrag["verfuegbar"], true) << eintrag.dump();
    EXPECT_EQ(eintrag["zugang"], "lokal_bereit") << eintrag.dump();

    // The first complete model makes the engine in the app the way: the bridge links again.
    EXPECT_TRUE(test::warten_bis(
        [&] {
            return vorkommen(desktop_test::lesen(daten / "update-protokoll.log"), "bruecke: verbunden") >= 2;
        },
        std::chrono::seconds(30)))
        << desktop_test::lesen(daten / "update-protokoll.log");

    // A chat of the account on the model is answered by the engine on its PC, which loads the fetched
    // file on its card; the chat's built-in system text fits the automatic load's context.
    const auto gesendet =
        test::anfrage(port, "POST", "/api/v1/chats/c/nachrichten",
                      {.token = sitzung, .koerper = json({{"text", "Hallo, wer bist du?"}}).dump()});
    EXPECT_EQ(gesendet.status, 200) << gesendet.koerper;
    const std::string abfrage = "SELECT zustand FROM nachrichten WHERE chat_id='c' AND rolle='ki'";
    EXPECT_TRUE(test::warten_bis([&] { return wert(abfrage) != "laeuft"; }, std::chrono::seconds(150)));
    EXPECT_EQ(wert(abfrage), "fertig")
        << wert("SELECT fehler FROM nachrichten WHERE chat_id='c' AND rolle='ki'") << "\n"
        << pc.fehlerausgabe();
    const int64_t prompt =
        zahl("SELECT COALESCE(tokens_ein,0) FROM nachrichten WHERE chat_id='c' AND rolle='ki'");
    std::printf("Prompt der Chat-Antwort: %lld Token\n", static_cast<long long>(prompt));
    EXPECT_GT(prompt, 1000);
    EXPECT_LT(prompt, 16384);
    EXPECT_EQ(wert("SELECT text FROM nachrichten WHERE chat_id='c' AND rolle='ki'"),
              desktop_test::chat_antwort());
}

} // namespace
