// The live state of a team run on the real database file and the real event bus: the one change
// operation, the thinning of the streamed live view, the cache and the step updates.
#include <gtest/gtest.h>

#include <thread>

#include <SQLiteCpp/Statement.h>

#include "arbeitsstil/rollenlauf.hpp"
#include "programm/programm.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

class LiveStand : public ::testing::Test {
  protected:
    test::TempOrdner ordner;
    ereignisse::ServerZustand zustand =
        ereignisse::zustand_anlegen(ordner / "zelta.db", programm::konfig_vorgabe());
    std::shared_ptr<lib::Handuhr> uhr = std::make_shared<lib::Handuhr>(1'700'000'000'000);
    arbeitsstil::StandLauf lauf;
    std::optional<ereignisse::EreignisSender::Empfaenger> bus;

    void SetUp() override {
        zustand.uhr_zeiger = uhr;
        test::konto_anlegen(zustand, {.id = "k"});
        {
            auto db = zustand.db();
            db->exec(
                "INSERT INTO rollen_laeufe(id, konto_id, auftrag, start_at) VALUES ('r', 'k', 'Bau', 't')");
        }
        lauf.id = "r";
        lauf.konto_id = "k";
        lauf.chat_id = "c";
        lauf.nachricht_id = "n";
        lauf.auftrag = "Bau";
        lauf.aufgabe_id = "a-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name());
        lauf.zustand = zustand;
        bus.emplace(zustand.ereignisse->abonnieren("k"));
    }
    // Every event that arrives within the wait.
    std::vector<json> ereignisse_lesen(std::chrono::milliseconds warten) {
        std::vector<json> aus;
        const auto ende = std::chrono::steady_clock::now() + warten;
        while (std::chrono::steady_clock::now() < ende)
            if (auto e = bus->empfangen(20ms))
                aus.push_back(*e->inhalt);
        return aus;
    }
    std::string zeile() {
        return test::sql_wert((ordner / "zelta.db"), "SELECT stand FROM rollen_laeufe WHERE id='r'");
    }
    json stand() {
        std::lock_guard sperre(lauf.stand_mutex);
        return lauf.stand;
    }
    void plan(size_t n) {
        std::vector<arbeitsstil::Schritt> schritte(n);
        for (size_t i = 0; i < n; ++i)
            schritte[i].titel = "s" + std::to_string(i + 1);
        arbeitsstil::stand_schritte_ergaenzen(lauf, schritte);
    }
};

TEST_F(LiveStand, EineAenderungSpeichertMerktUndSendet) {
    {
        std::lock_guard sperre(lauf.mutex);
        lauf.tokens_ein = 1200;
        lauf.tokens_aus = 300;
        lauf.kosten_mikro = 4500;
    }
    arbeitsstil::stand_aendern(lauf, [](json& st) {
        st["schritte"] = json::array();
        st["rollen"] = json::object();
        st["phase"] = "macher";
    });
    EXPECT_EQ(zeile(), R"({"phase":"macher","rollen":{},"schritte":[]})");
    EXPECT_EQ(
        test::sql_wert((ordner / "zelta.db"),
                       "SELECT tokens_ein || ' ' || tokens_aus || ' ' || tokens_cache || ' ' || kosten_mikro "
                       "FROM rollen_laeufe WHERE id='r'"),
        "1200 300 0 4500");
    const auto evs = ereignisse_lesen(100ms);
    ASSERT_EQ(evs.size(), 1u);
    EXPECT_EQ(evs[0],
              (json{{"art", "rollenlauf"},
                    {"auftrag", "Bau"},
                    {"chat", "c"},
                    {"lauf", "r"},
                    {"nachricht", "n"},
                    {"stand", {{"phase", "macher"}, {"rollen", json::object()}, {"schritte", json::array()}}},
                    {"tokens_aus", 300},
                    {"tokens_cache", 0},
                    {"tokens_ein", 1200}}));
    auto eintrag = arbeitsstil::stand_nachsehen(lauf.aufgabe_id);
    ASSERT_TRUE(eintrag);
    EXPECT_EQ(eintrag->first, "2023-11-14T22:13:20.000Z");
    EXPECT_EQ(eintrag->second["phase"], "macher");

    // Without its row the update still changes, caches and publishes.
    test::sql_ausfuehren((ordner / "zelta.db"), "DELETE FROM rollen_laeufe");
    arbeitsstil::stand_aendern(lauf, [](json& st) { st["phase"] = "pruefer"; });
    EXPECT_EQ(arbeitsstil::stand_nachsehen(lauf.aufgabe_id)->second["phase"], "pruefer");
    EXPECT_EQ(ereignisse_lesen(100ms).size(), 1u);
}

TEST_F(LiveStand, LebenszeichenNurImSpeicherBisZurNaechstenAenderung) {
    plan(1);
    arbeitsstil::stand_schritt_belegt(lauf, 0, 1, 1, "m", 200000);
    ereignisse_lesen(50ms);
    const std::string vorher = zeile();
    uhr->vorstellen(5s);
    auto sicht = arbeitsstil::LiveSicht::fuer_schritt(0);
    sicht.ereignis(lauf, json{{"art", "werkzeug"}});
    EXPECT_EQ(stand()["schritte"][0]["aktiv_unix"], 1'700'000'005);
    EXPECT_EQ(zeile(), vorher);
    EXPECT_TRUE(ereignisse_lesen(100ms).empty());
    EXPECT_EQ(arbeitsstil::stand_nachsehen(lauf.aufgabe_id)->second["schritte"][0]["aktiv_unix"],
              1'700'000'000);
    arbeitsstil::stand_schritt_haengt(lauf, 0);
    EXPECT_EQ(json::parse(zeile())["schritte"][0]["aktiv_unix"], 1'700'000'005);
}

TEST_F(LiveStand, LiveSichtWirdGedrosseltUndDasLetzteKommtAn) {
    plan(3);
    ereignisse_lesen(50ms);
    auto sicht = arbeitsstil::LiveSicht::fuer_schritt(2);
    // Usage reports publish without the 300 ms limit; their events are thinned to one per 100 ms.
    for (int i = 1; i <= 50; ++i)
        sicht.ereignis(lauf, json{{"art", "nutzung"}, {"tokens_ein", i}, {"tokens_aus", 120}});
    const auto evs = ereignisse_lesen(400ms);
    ASSERT_GE(evs.size(), 1u);
    EXPECT_LE(evs.size(), 3u);
    EXPECT_EQ(evs.back()["stand"]["schritte"][2]["live"],
              (json{{"text", ""}, {"tokens_aus", 120}, {"tokens_ein", 50}}));
    // The live view is never written to the row.
    EXPECT_FALSE(json::parse(zeile())["schritte"][2].contains("live"));

    // A context figure is stored and sent at once; a fraction keeps the old value.
    sicht.ereignis(lauf,
                   json{{"art", "nutzung"}, {"tokens_ein", 5000}, {"kontext", 5200}, {"tokens_aus", 7}});
    EXPECT_EQ(json::parse(zeile())["schritte"][2]["kontext"], 5200);
    sicht.ereignis(lauf, json{{"art", "nutzung"}, {"kontext", 5200.5}});
    EXPECT_EQ(stand()["schritte"][2]["kontext"], 5200);
    const auto spaeter = ereignisse_lesen(300ms);
    ASSERT_FALSE(spaeter.empty());
    EXPECT_EQ(spaeter.back()["stand"]["schritte"][2]["live"]["tokens_ein"], 5000);
}

TEST_F(LiveStand, TextDerLiveSichtHoechstensAlle300ms) {
    auto sicht = arbeitsstil::LiveSicht::fuer_rolle("planer");
    const std::string stueck(250, 'x');
    for (int i = 0; i < 3; ++i)
        sicht.ereignis(lauf, json{{"art", "text"}, {"t", stueck}});
    EXPECT_FALSE(stand().contains("planer"));
    EXPECT_EQ(sicht.text.size(), 300u);
    std::this_thread::sleep_for(310ms);
    sicht.ereignis(lauf, json{{"art", "text"}, {"t", std::string(100, 'y')}});
    EXPECT_EQ(stand()["planer"]["live"]["text"].get<std::string>().size(), 400u);
}

TEST_F(LiveStand, SchrittzeilenGebenDenLiveZustand) {
    plan(5);
    {
        auto db = zustand.db();
        db->exec(
            "INSERT INTO lauf_schritte(lauf_id, nr, titel, zustand, hinweis) VALUES "
            "('r', 0, 'x', 'fehler', 'null'), ('r', 1, 'a', 'belegt', 'h1'), ('r', 2, 'b', 'fertig', 'h2'), "
            "('r', 3, 'c', 'fehler', 'h3'), ('r', 4, 'd', 'wartet', 'h4'), ('r', 5, 'e', 'offen', 'h5'), "
            "('r', 6, 'f', 'fehler', 'zu weit')");
    }
    std::vector<arbeitsstil::Schritt> schritte(5);
    arbeitsstil::stand_schritte_abgleichen(lauf, schritte);
    const json s = stand()["schritte"];
    ASSERT_EQ(s.size(), 5u);
    const std::vector<std::pair<std::string, json>> erwartet = {
        {"laeuft", nullptr}, {"fertig", nullptr}, {"fehler", "h3"}, {"wartet", "h4"}, {"wartet", nullptr}};
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(s[i]["zustand"], erwartet[i].first) << i;
        EXPECT_EQ(s[i].contains("satz") ? s[i]["satz"] : json(nullptr), erwartet[i].second) << i;
    }
}

TEST_F(LiveStand, ZugEndeBautDenEintragNeuUndSummiert) {
    plan(1);
    arbeitsstil::stand_schritt_belegt(lauf, 0, 1, 2, "m", 200000);
    arbeitsstil::ZugErgebnis zug;
    zug.tokens_ein = 1000;
    zug.sek = 12.34;
    const arbeitsstil::Wahl wahl{"lokal", "m", "low"};
    arbeitsstil::stand_schritt_zug_ende(lauf, 0, zug, wahl, "fehler", "", 1, 2, 0);
    zug.tokens_ein = 500;
    zug.sek = 0.06;
    arbeitsstil::stand_schritt_belegt(lauf, 0, 1, 2, "m", 200000);
    arbeitsstil::stand_schritt_zug_ende(lauf, 0, zug, wahl, "fertig", "geht", 1, 2, 1);
    const json e = stand()["schritte"][0];
    EXPECT_EQ(e["tokens_ein"], 1500);
    EXPECT_EQ(e["sek"], 12.4);
    EXPECT_EQ(e["runden"], 2);
    EXPECT_FALSE(e.contains("haengt"));
    std::vector<std::string> schluessel;
    for (auto it = e.begin(); it != e.end(); ++it)
        schluessel.push_back(it.key());
    EXPECT_EQ(schluessel, (std::vector<std::string>{
                              "anbieter", "dateien",    "denk",           "erst_nach",  "fertig_wenn",
                              "groesse",  "kontext",    "kontext_grenze", "macher",     "modell",
                              "platz",    "pruefung",   "runden",         "satz",       "sek",
                              "titel",    "tokens_aus", "tokens_cache",   "tokens_ein", "zustand"}));
}

TEST_F(LiveStand, CacheEintragGehtEineStundeNachDemEnde) {
    arbeitsstil::stand_aendern(lauf, [](json& st) { st["phase"] = "fertig"; });
    arbeitsstil::stand_lauf_vorbei(zustand, lauf.aufgabe_id);
    uhr->vorstellen(3599s);
    EXPECT_TRUE(arbeitsstil::stand_nachsehen(lauf.aufgabe_id));
    uhr->vorstellen(1s);
    EXPECT_FALSE(arbeitsstil::stand_nachsehen(lauf.aufgabe_id));
}

TEST_F(LiveStand, CacheHaeltHoechstensTausendEintraege) {
    // Other tests of this process may have entries too; this test's 1,001 are the newest.
    const std::string vorn = lauf.aufgabe_id + "-";
    for (int i = 0; i <= 1000; ++i) {
        lauf.aufgabe_id = vorn + std::to_string(i);
        uhr->vorstellen(1ms);
        arbeitsstil::stand_merken(lauf, json{{"i", i}});
    }
    EXPECT_FALSE(arbeitsstil::stand_nachsehen(vorn + "0"));
    EXPECT_TRUE(arbeitsstil::stand_nachsehen(vorn + "1"));
    EXPECT_EQ(arbeitsstil::stand_nachsehen(vorn + "1000")->second["i"], 1000);
}

TEST_F(LiveStand, HaengerWacheMeldetNach600SekundenEinmal) {
    plan(3);
    arbeitsstil::team_lauf_eintragen(lauf.id, "planer-chat");
    arbeitsstil::stand_schritt_belegt(lauf, 0, 1, 1, "m", 1000);
    const auto ende = std::make_shared<std::atomic<bool>>(false);
    // The record lives in the fixture; the watch only borrows it.
    arbeitsstil::haenger_wache(std::shared_ptr<arbeitsstil::StandLauf>(std::shared_ptr<void>(), &lauf), ende);
    uhr->vorstellen(1s);
    arbeitsstil::stand_schritt_belegt(lauf, 1, 2, 2, "m", 1000);
    auto meldungen = [&] {
        return test::sql_wert(
            (ordner / "zelta.db"),
            "SELECT COUNT(*) || '|' || COALESCE(group_concat(von_wer || ' an ' || an || ': ' || text, "
            "'/'), '') FROM lauf_nachrichten WHERE lauf_id='r'");
    };
    uhr->vorstellen(598s);
    EXPECT_EQ(meldungen(), "0|");
    // The pass at 600 s finds step 1 exactly 600 s and step 2 599 s without a sign of life.
    uhr->vorstellen(1s);
    EXPECT_EQ(meldungen(),
              "1|System an planer: Schritt 1 · s1 hängt: seit 10 min ohne Fortschritt. Der Macher "
              "arbeitet weiter.");
    EXPECT_EQ(stand()["schritte"][0]["haengt"], true);
    EXPECT_EQ(stand()["schritte"][1]["haengt"], false);
    EXPECT_EQ(json::parse(zeile())["schritte"][0]["haengt"], true);
    const auto eintrag = arbeitsstil::team_lauf_eintrag(lauf.id);
    ASSERT_TRUE(eintrag);
    EXPECT_TRUE(eintrag->angestossen);
    // A marked step is not reported again; the second one comes with the next pass.
    uhr->vorstellen(30s);
    EXPECT_EQ(test::sql_wert((ordner / "zelta.db"),
                             "SELECT group_concat(substr(text, 1, 10), '/') FROM lauf_nachrichten"),
              "Schritt 1 /Schritt 2 ");
    uhr->vorstellen(120s);
    EXPECT_EQ(test::sql_wert((ordner / "zelta.db"), "SELECT COUNT(*) FROM lauf_nachrichten"), "2");
    ende->store(true);
    uhr->vorstellen(30s);
    EXPECT_EQ(uhr->wartend(), 0u);
    arbeitsstil::team_lauf_austragen(lauf.id);
}

TEST_F(LiveStand, AbgebrochenerMacherGibtNurSeineSchritteAlsFehlerZurueck) {
    plan(3);
    {
        auto db = zustand.db();
        team::schritte_anlegen(db.verbindung(), "r",
                               {{"s1", "klein", {}}, {"s2", "klein", {}}, {"s3", "klein", {}}});
        db->exec(
            "UPDATE lauf_schritte SET zustand='belegt', belegt_von=nr, belegt_chat='c' || nr WHERE nr<3");
    }
    auto zeilen = [&] {
        return test::sql_wert(
            ordner / "zelta.db",
            "SELECT group_concat(nr || ' ' || zustand || ' ' || COALESCE(hinweis, '') || ' ' || "
            "COALESCE(belegt_chat, '-'), '|') FROM lauf_schritte WHERE lauf_id='r'");
    };
    // A loop that returns leaves its claim to itself.
    arbeitsstil::macher_ausfuehren(lauf, 1, [] {});
    EXPECT_EQ(zeilen(), "1 belegt  c1|2 belegt  c2|3 wartet  -");
    arbeitsstil::macher_ausfuehren(lauf, 1, [] { throw std::runtime_error("Fenster kaputt"); });
    EXPECT_EQ(zeilen(), "1 fehler Macher abgebrochen: Fenster kaputt -|2 belegt  c2|3 wartet  -");
    arbeitsstil::macher_ausfuehren(lauf, 2, [] { throw 5; });
    EXPECT_EQ(zeilen(),
              "1 fehler Macher abgebrochen: Fenster kaputt -|2 fehler Macher abgebrochen: unbekannter "
              "Fehler -|3 wartet  -");
    const json st = stand();
    EXPECT_EQ(st["schritte"][0]["zustand"], "fehler");
    EXPECT_EQ(st["schritte"][0]["satz"], "Macher abgebrochen: Fenster kaputt");
    EXPECT_EQ(st["schritte"][1]["satz"], "Macher abgebrochen: unbekannter Fehler");
    EXPECT_NE(st["schritte"][2]["zustand"], "fehler");
}

TEST_F(LiveStand, NeustartWartetAufDieAlteArbeitHoechstensDreissigMinuten) {
    test::chat_anlegen(zustand, {.id = "mc", .konto = "k"});
    zustand.db()->exec(
        "INSERT INTO agenten(id, konto_id, art, name, chat_id, erstellt_at) VALUES "
        "('m','k','manager','Mia','mc','t');"
        "INSERT INTO aufgaben(id, konto_id, agent_id, quelle, text, zustand, erstellt_at) VALUES "
        "('alt1','k','m','manager','x','laeuft','t'), ('neu1','k','m','manager','x','laeuft','t'), "
        "('alt2','k','m','manager','x','laeuft','t'), ('neu2','k','m','manager','x','laeuft','t')");
    auto aufgabe = [&](const std::string& id) {
        return test::sql_wert(ordner / "zelta.db",
                              "SELECT zustand || ' ' || COALESCE(fehler, '-') FROM aufgaben WHERE id='" + id +
                                  "'");
    };
    int gestartet1 = 0, gestartet2 = 0;
    arbeitsstil::neustart_abwarten(zustand, "alt1", "neu1", [&] { ++gestartet1; });
    uhr->vorstellen(10min);
    EXPECT_EQ(gestartet1, 0);
    // The second waiter begins ten minutes later; its old task ends in time.
    arbeitsstil::neustart_abwarten(zustand, "alt2", "neu2", [&] { ++gestartet2; });
    uhr->vorstellen(20min - 1s);
    EXPECT_EQ(aufgabe("neu1"), "laeuft -");
    zustand.db()->exec("UPDATE aufgaben SET zustand='gestoppt' WHERE id='alt2'");
    uhr->vorstellen(1s);
    EXPECT_EQ(aufgabe("neu1"), "fehler Die alte Arbeit endet nicht – Neustart abgebrochen.");
    EXPECT_EQ(gestartet1, 0);
    EXPECT_EQ(gestartet2, 1);
    EXPECT_EQ(aufgabe("neu2"), "laeuft -");
    uhr->vorstellen(1h);
    EXPECT_EQ(gestartet1 + gestartet2, 1);
    EXPECT_EQ(uhr->wartend(), 0u);
}

} // namespace
