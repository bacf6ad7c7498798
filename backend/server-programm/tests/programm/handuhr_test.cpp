// The runtime's waits on a hand clock: the real chat send in this process against a fake provider
// on loopback, the clock moved by the test instead of slept through.
#include "db/db.hpp"
#include "ereignisse/ereignisse.hpp"
#include "fake_anbieter.hpp"
#include "laufzeit/laufzeit.hpp"
#include "lib/lib.hpp"
#include "programm/programm.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>

namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(Handuhr, JobsKommenInDerReihenfolgeIhrerZeitUndErstWennSieFaelligSind) {
    lib::Handuhr uhr(1'000'000);
    std::vector<std::string> gelaufen;
    uhr.nach(milliseconds(300), [&] { gelaufen.push_back("c@" + std::to_string(uhr.jetzt_ms())); });
    uhr.nach(milliseconds(100), [&] {
        gelaufen.push_back("a@" + std::to_string(uhr.jetzt_ms()));
        // A job that sets a wait of its own: due within the same move, so it runs in that move.
        uhr.nach(milliseconds(50), [&] { gelaufen.push_back("b@" + std::to_string(uhr.jetzt_ms())); });
    });
    uhr.nach(milliseconds(-5), [&] { gelaufen.push_back("sofort"); });
    uhr.vorstellen(milliseconds(99));
    EXPECT_EQ(gelaufen, std::vector<std::string>{"sofort"});
    uhr.vorstellen(milliseconds(200));
    EXPECT_EQ(gelaufen, (std::vector<std::string>{"sofort", "a@1000100", "b@1000150"}));
    EXPECT_EQ(uhr.jetzt_ms(), 1'000'299);
    EXPECT_EQ(uhr.wartend(), 1u);
    uhr.vorstellen(milliseconds(1));
    EXPECT_EQ(gelaufen.back(), "c@1000300");
    EXPECT_EQ(uhr.wartend(), 0u);
}

TEST(Handuhr, EchteUhrWecktNachIhrerZeit) {
    std::mutex m;
    std::condition_variable cv;
    std::vector<int> folge;
    const auto start = std::chrono::steady_clock::now();
    auto& uhr = lib::echte_uhr();
    for (int i : {3, 1, 2})
        uhr.nach(milliseconds(40 * i), [&, i] {
            std::lock_guard g(m);
            folge.push_back(i);
            cv.notify_all();
        });
    std::unique_lock g(m);
    ASSERT_TRUE(cv.wait_for(g, seconds(10), [&] { return folge.size() == 3; }));
    EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(120));
    EXPECT_EQ(folge, (std::vector<int>{1, 2, 3}));
}

// Account "a" with the manager "g" in chat "c" on the provider "lokal" (the fake provider), in
// this process, on a hand clock that starts now.
class LaufzeitHanduhr : public ::testing::Test {
  protected:
    test::TempOrdner ordner;
    std::string pfad = ordner / "zelta.db";
    test::FakeAnbieter fake;
    ereignisse::ServerZustand zustand;
    std::shared_ptr<lib::Handuhr> uhr = std::make_shared<lib::Handuhr>(lib::jetzt_ms());
    laufzeit::Dienste dienste = programm::laufzeit_dienste();

    void SetUp() override {
        auto konfig = programm::konfig_vorgabe();
        konfig.art = "lokal";
        konfig.arbeit = ordner / "arbeit";
        zustand = ereignisse::zustand_starten(pfad, konfig);
        zustand.uhr_zeiger = uhr;
        test::konto_anlegen(zustand, {.id = "a"});
        auto db = zustand.db();
        db::einstellung_setzen(db.verbindung(), "modell.basis.lokal", fake.basis() + "/v1/");
        db::einstellung_setzen(db.verbindung(), "modell.basis.openai", fake.basis() + "/v1/");
        db->exec(
            "INSERT INTO chats(id, konto_id, titel, anbieter, modell, erstellt_at, geaendert_at, agent_id) "
            "VALUES ('c', 'a', 'Chef', 'lokal', 'qwen-test', 't', 't', 'g');"
            "INSERT INTO agenten(id, konto_id, art, name, chat_id, erstellt_at) VALUES "
            "('g', 'a', 'manager', 'Chef', 'c', 't')");
    }

    void TearDown() override {
        // Held answers let go, so the runs of this process end before the fake provider does.
        fake.freigeben();
        test::warten_bis(
            [&] { return wert("SELECT COUNT(*) FROM nachrichten WHERE zustand='laeuft'") == "0"; },
            seconds(20));
    }

    std::string wert(const std::string& abfrage) { return test::sql_wert(pfad, abfrage); }

    void aufgabe(const std::string& id, const std::string& budget) {
        auto db = zustand.db();
        auto& s =
            db.sql("INSERT INTO aufgaben(id, konto_id, agent_id, quelle, text, zustand, erstellt_at, budget) "
                   "VALUES (?1, 'a', 'g', 'hand', ?2, 'wartet', ?3, ?4)");
        s.bind(1, id);
        s.bind(2, "Arbeit " + id);
        s.bind(3, lib::jetzt_text());
        if (budget.empty())
            s.bind(4);
        else
            s.bind(4, budget);
        s.exec();
        s.reset();
    }
};

TEST_F(LaufzeitHanduhr, ZeitbudgetStopptDenLaufWennDieUhrEsSagt) {
    test::Skript haengt = test::text_strom("Nie fertig", 30, 5);
    haengt.halten = true;
    fake.antworten({haengt});
    aufgabe("t1", R"({"sekunden": 2})");
    laufzeit::naechste_aufgabe_starten(zustand, dienste, "g");
    ASSERT_TRUE(test::warten_bis([&] { return fake.offen() == 1; }, seconds(20)));
    ASSERT_EQ(wert("SELECT zustand FROM aufgaben WHERE id='t1'"), "laeuft");
    auto empfaenger = zustand.ereignisse->abonnieren("a");

    uhr->vorstellen(milliseconds(1999));
    EXPECT_EQ(wert("SELECT zustand FROM aufgaben WHERE id='t1'"), "laeuft");
    EXPECT_EQ(fake.offen(), 1);

    uhr->vorstellen(milliseconds(1));
    EXPECT_EQ(
        wert("SELECT zustand || '|' || fehler || '|' || (ende_at IS NOT NULL) FROM aufgaben WHERE id='t1'"),
        "braucht_dich|Budget erreicht (Zeit: 2 s) – gestoppt, keine weiteren Aufrufe.|1");
    EXPECT_TRUE(test::warten_bis([&] {
        return wert("SELECT zustand FROM nachrichten WHERE chat_id='c' AND rolle='ki'") != "laeuft";
    }));
    bool aufgefrischt = false;
    while (auto e = empfaenger.empfangen(milliseconds(0)))
        aufgefrischt =
            aufgefrischt || (e->inhalt->value("art", "") == "laufzeit" && e->inhalt->value("stand", false));
    EXPECT_TRUE(aufgefrischt);
}

TEST_F(LaufzeitHanduhr, LimitParktDieAufgabeUndDasWeckenStartetSieNachDemReset) {
    {
        auto db = zustand.db();
        db->exec("UPDATE chats SET anbieter='openai', modell='gpt-test' WHERE id='c'");
        auto& s = db.sql("INSERT INTO abos(id, konto_id, anbieter, art, bezeichnung, zugang, erstellt_at, "
                         "geaendert_at) VALUES ('x1', 'a', 'openai', 'api', 'Abo x1', ?1, 't', 't')");
        s.bind(1, geheim::versiegeln(*zustand.schluessel, "sk-x1"));
        s.exec();
        s.reset();
    }
    test::Skript grenze;
    grenze.status = 429;
    grenze.kopf = {{"Content-Type", "application/json"}};
    grenze.stuecke = {json({{"error", {{"message", "rate limit reached for requests"}}}}).dump()};
    fake.antworten({grenze, test::text_strom("Nach dem Reset erledigt.", 30, 5)});
    auto empfaenger = zustand.ereignisse->abonnieren("a");
    aufgabe("t1", "");
    laufzeit::naechste_aufgabe_starten(zustand, dienste, "g");

    // The limit stop parks the task until the subscription's reset and tells the clients.
    ASSERT_TRUE(test::warten_bis(
        [&] { return wert("SELECT wartet_bis IS NOT NULL FROM aufgaben WHERE id='t1'") == "1"; },
        seconds(20)))
        << wert("SELECT zustand || '|' || COALESCE(fehler, '') FROM aufgaben WHERE id='t1'");
    const std::string bis = wert("SELECT wartet_bis FROM aufgaben WHERE id='t1'");
    EXPECT_EQ(wert("SELECT zustand FROM aufgaben WHERE id='t1'"), "wartet");
    EXPECT_EQ(bis, wert("SELECT substr(reset_5h_at, 1, 19) || 'Z' FROM abos WHERE id='x1'"));
    std::optional<json> meldung;
    ASSERT_TRUE(test::warten_bis([&] {
        while (auto e = empfaenger.empfangen(milliseconds(0)))
            if (e->inhalt->value("art", "") == "meldung_abo")
                meldung = *e->inhalt;
        return meldung.has_value();
    }));
    EXPECT_EQ(*meldung, json({{"art", "meldung_abo"}, {"agent", "g"}, {"wartet_bis", bis}}));
    ASSERT_EQ(uhr->wartend(), 1u);

    // The planner does not start it before its time either.
    laufzeit::PlanerStand stand;
    laufzeit::planer_takt(zustand, dienste, stand, [&] { return uhr->jetzt_ms(); });
    EXPECT_EQ(wert("SELECT zustand FROM aufgaben WHERE id='t1'"), "wartet");
    EXPECT_EQ(fake.anfragen().size(), 1u);

    // The subscription has room again after its reset; the wake-up comes one second after it.
    {
        auto db = zustand.db();
        db->exec("UPDATE abos SET auslastung_5h=NULL, reset_5h_at=NULL");
    }
    const int64_t bis_ms = *lib::rfc3339_ms(bis);
    uhr->vorstellen(milliseconds(bis_ms - uhr->jetzt_ms()));
    EXPECT_EQ(uhr->wartend(), 1u);
    EXPECT_EQ(wert("SELECT wartet_bis FROM aufgaben WHERE id='t1'"), bis);
    uhr->vorstellen(seconds(1));
    EXPECT_EQ(uhr->wartend(), 0u);
    ASSERT_TRUE(test::warten_bis(
        [&] { return wert("SELECT zustand FROM aufgaben WHERE id='t1'") == "fertig"; }, seconds(20)))
        << wert("SELECT zustand || '|' || COALESCE(fehler, '') FROM aufgaben WHERE id='t1'");
    EXPECT_EQ(wert("SELECT ergebnis || '|' || (wartet_bis IS NULL) FROM aufgaben WHERE id='t1'"),
              "Nach dem Reset erledigt.|1");
    EXPECT_EQ(fake.anfragen().size(), 2u);
}

} // namespace
