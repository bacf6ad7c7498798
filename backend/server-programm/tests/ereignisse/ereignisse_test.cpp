// The event bus and the browser's event stream, in process with a real database.
#include "ereignisse/ereignisse.hpp"
#include "programm/programm.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"
#include "zugang/zugang.hpp"

#include <condition_variable>
#include <numeric>
#include <thread>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

// Collects what a stream writes; refuses further writes once `ende` is set (the client left).
class Sammler {
  public:
    bool schreiben(std::string teil) {
        std::lock_guard sperre(mutex_);
        if (ende_)
            return false;
        teile_.push_back(std::move(teil));
        signal_.notify_all();
        return true;
    }
    bool warten_auf(size_t anzahl, std::chrono::milliseconds grenze) {
        std::unique_lock sperre(mutex_);
        return signal_.wait_for(sperre, grenze, [&] { return teile_.size() >= anzahl; });
    }
    std::vector<std::string> teile() {
        std::lock_guard sperre(mutex_);
        return teile_;
    }
    void beenden() {
        std::lock_guard sperre(mutex_);
        ende_ = true;
    }

  private:
    std::mutex mutex_;
    std::condition_variable signal_;
    std::vector<std::string> teile_;
    bool ende_ = false;
};

class EreignisseTest : public ::testing::Test {
  protected:
    test::TempOrdner ordner;
    ereignisse::ServerZustand zustand =
        ereignisse::zustand_anlegen(ordner / "zelta.db", programm::konfig_vorgabe());
    std::map<std::string, std::string> tokens;

    void SetUp() override {
        auto db = zustand.db();
        for (auto [id, sprache, thema] : {std::tuple{"a", "de", "hell"}, std::tuple{"b", "en", "system"}}) {
            test::konto_anlegen(db, {.id = id, .sprache = sprache, .thema = thema});
            tokens[id] = test::sitzung_anlegen(db, {.konto = id});
        }
    }

    http::Antwort streamen(const std::string& konto) {
        auto a = test::anfrage_bauen("GET", "/api/v1/ereignisse", {.cookie = tokens[konto]});
        auto an = sitzung::sitzung_pruefen(a, zustand);
        return ereignisse::ereignisse_streamen(
            zustand, {an.konto.id, an.konto.sprache, an.konto.thema, an.sitzung_id, std::nullopt});
    }
};

TEST_F(EreignisseTest, JedesKontoSiehtNurSeineEreignisse) {
    Sammler sa, sb;
    auto aa = streamen("a");
    auto ab = streamen("b");
    ASSERT_TRUE(aa.strom);
    EXPECT_EQ(*aa.kopf("content-type"), "text/event-stream");
    std::thread ta(
        [&] { test::strom_treiben(*aa.strom, [&](std::string t) { return sa.schreiben(std::move(t)); }); });
    std::thread tb(
        [&] { test::strom_treiben(*ab.strom, [&](std::string t) { return sb.schreiben(std::move(t)); }); });
    ASSERT_TRUE(sa.warten_auf(1, std::chrono::seconds(5)));
    ASSERT_TRUE(sb.warten_auf(1, std::chrono::seconds(5)));

    ereignisse::senden(zustand, "a", json{{"art", "freigabe"}, {"chat", "c1"}, {"id", "w1"}});
    ereignisse::senden(zustand, "b", json{{"art", "chats"}});
    ereignisse::senden(zustand, "a",
                       json{{"art", "laufzeit"}, {"teil", {{"art", "ende"}, {"zustand", "fertig"}}}});
    ereignisse::senden(zustand, "a",
                       json{{"art", "laufzeit"}, {"teil", {{"art", "ende"}, {"zustand", "fehler"}}}});
    ereignisse::senden(zustand, "a", json{{"ohne", "art"}});
    ereignisse::senden(zustand, "a", json{{"art", "zeile\ndata: x"}});
    ASSERT_TRUE(sa.warten_auf(8, std::chrono::seconds(5)));
    ASSERT_TRUE(sb.warten_auf(2, std::chrono::seconds(5)));

    EXPECT_EQ(sa.teile(),
              (std::vector<std::string>{
                  "event: verbunden\ndata: {\"art\":\"verbunden\",\"sprache\":\"de\",\"thema\":\"hell\"}\n\n",
                  "event: freigabe\ndata: {\"art\":\"freigabe\",\"chat\":\"c1\",\"id\":\"w1\"}\n\n",
                  "event: meldung\ndata: "
                  "{\"art\":\"meldung\",\"chat\":\"c1\",\"kennung\":\"frage\",\"titel\":\"Frage an "
                  "dich\"}\n\n",
                  "event: laufzeit\ndata: "
                  "{\"art\":\"laufzeit\",\"teil\":{\"art\":\"ende\",\"zustand\":\"fertig\"}}\n\n",
                  "event: meldung\ndata: "
                  "{\"art\":\"meldung\",\"chat\":null,\"kennung\":\"fertig\",\"titel\":\"Fertig\"}"
                  "\n\n",
                  "event: laufzeit\ndata: "
                  "{\"art\":\"laufzeit\",\"teil\":{\"art\":\"ende\",\"zustand\":\"fehler\"}}\n\n",
                  "event: ereignis\ndata: {\"ohne\":\"art\"}\n\n",
                  "event: ereignis\ndata: {\"art\":\"zeile\\ndata: x\"}\n\n",
              }));
    EXPECT_EQ(
        sb.teile(),
        (std::vector<std::string>{
            "event: verbunden\ndata: {\"art\":\"verbunden\",\"sprache\":\"en\",\"thema\":\"dunkel\"}\n\n",
            "event: chats\ndata: {\"art\":\"chats\"}\n\n"}));

    // A stream whose client left ends at its next write.
    sa.beenden();
    sb.beenden();
    ereignisse::senden(zustand, "a", json{{"art", "x"}});
    ereignisse::senden(zustand, "b", json{{"art", "x"}});
    ta.join();
    tb.join();
}

TEST_F(EreignisseTest, KommentarNachDerEingestelltenStille) {
    // The default is fifteen seconds; the test shortens it so it does not wait that long.
    EXPECT_EQ(programm::konfig_vorgabe().strom_takt, std::chrono::seconds(15));
    auto konfig = programm::konfig_vorgabe();
    konfig.strom_takt = std::chrono::milliseconds(400);
    zustand.konfig_zeiger = std::make_shared<const ereignisse::ServerKonfig>(konfig);
    Sammler s;
    auto a = streamen("a");
    auto start = std::chrono::steady_clock::now();
    std::thread t(
        [&] { test::strom_treiben(*a.strom, [&](std::string t) { return s.schreiben(std::move(t)); }); });
    ASSERT_TRUE(s.warten_auf(2, std::chrono::seconds(20)));
    auto dauer = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(s.teile()[1], ":\n\n");
    EXPECT_GE(dauer, std::chrono::milliseconds(390));
    s.beenden();
    ereignisse::senden(zustand, "a", json{{"art", "x"}});
    t.join();
}

// A stream ends with its session: at the first keep-alive after the expiry it was opened with, and
// at once when the account's sessions are cut short.
TEST_F(EreignisseTest, StromEndetMitDemAblaufDerSitzung) {
    auto konfig = programm::konfig_vorgabe();
    konfig.strom_takt = std::chrono::milliseconds(100);
    zustand.konfig_zeiger = std::make_shared<const ereignisse::ServerKonfig>(konfig);
    struct Fall {
        const char* name;
        std::optional<int64_t> ablauf_in_ms; // when the session expires, from now
        bool kuerzen;                        // the account's sessions are cut to now meanwhile
    };
    const Fall faelle[] = {
        {"Ablauf beim Öffnen bekannt", 400, false},
        {"Sitzungsdauer gekürzt", std::nullopt, true},
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.name);
        std::optional<int64_t> ablauf;
        if (f.ablauf_in_ms)
            ablauf = lib::jetzt_ms() + *f.ablauf_in_ms;
        auto a = ereignisse::ereignisse_streamen(zustand, {"a", "de", "hell", "sa", ablauf});
        Sammler s;
        auto start = std::chrono::steady_clock::now();
        std::thread t(
            [&] { test::strom_treiben(*a.strom, [&](std::string t) { return s.schreiben(std::move(t)); }); });
        ASSERT_TRUE(s.warten_auf(1, std::chrono::seconds(5)));
        if (f.kuerzen) {
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
            zustand.ereignisse->ablauf_kuerzen("b", lib::jetzt_ms()); // another account: no effect
            ereignisse::senden(zustand, "a", json{{"art", "vorher"}});
            ASSERT_TRUE(s.warten_auf(2, std::chrono::seconds(5)));
            zustand.ereignisse->ablauf_kuerzen("a", lib::jetzt_ms());
        }
        t.join(); // the stream has ended by itself
        auto dauer = std::chrono::steady_clock::now() - start;
        EXPECT_LT(dauer, std::chrono::seconds(3));
        if (f.ablauf_in_ms) {
            EXPECT_GE(dauer, std::chrono::milliseconds(*f.ablauf_in_ms));
        }
        ereignisse::senden(zustand, "a", json{{"art", "danach"}});
        for (const auto& teil : s.teile())
            EXPECT_EQ(teil.find("danach"), std::string::npos);
    }
}

TEST(EreignisBus, NachzueglerUeberspringtVerloreneUndMachtWeiter) {
    ereignisse::EreignisSender sender(512);
    sender.senden("x", json{{"n", -1}}); // before the subscription: never seen
    auto e = sender.abonnieren("x");
    for (int i = 0; i < 600; ++i)
        sender.senden("x", json{{"n", i}});
    uint64_t verpasst = 0;
    auto erstes = e.empfangen(std::chrono::milliseconds(10), &verpasst);
    ASSERT_TRUE(erstes.has_value());
    EXPECT_EQ(verpasst, 88u);
    EXPECT_EQ((*erstes->inhalt)["n"], 88);
    int letztes = 88;
    while (auto w = e.empfangen(std::chrono::milliseconds(1), &verpasst))
        letztes = (*w->inhalt)["n"];
    EXPECT_EQ(letztes, 599);
    EXPECT_EQ(verpasst, 88u);
}

// The ring keeps one wake-up slot per receiver and links it into a list while armed: receivers
// that leave or register again while armed must leave the list intact, a fired wake-up is
// disarmed, and the values are read in place in order. 40 receivers put two or three into each
// part of the wake-up table, so heads, middles and tails of the lists are all unlinked.
TEST(EreignisBus, WeckerUeberlebenAbmeldenUndNeuEintragen) {
    lib::Rundfunk<std::string> ring(8);
    constexpr int N = 40;
    std::vector<lib::Rundfunk<std::string>::Empfaenger> empf;
    for (int i = 0; i < N; ++i)
        empf.push_back(ring.abonnieren()); // the vector moves them: their slots must move along
    std::vector<int> alt(N, 0), neu(N, 0);
    for (int i = 0; i < N; ++i)
        empf[i].wecken_bei([&alt, i] { ++alt[i]; });
    for (int i = 0; i < N; i += 2)
        empf[i].wecken_bei([&neu, i] { ++neu[i]; }); // replaces the one not yet called
    auto weg = [](int i) { return i % 3 == 1; };
    for (int i = 0; i < N; ++i)
        if (weg(i))
            empf[i] = {}; // leaves while armed
    EXPECT_EQ(ring.empfaenger(), static_cast<size_t>(N - N / 3));

    ring.senden("eins");
    for (int i = 0; i < N; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(alt[i], weg(i) || i % 2 == 0 ? 0 : 1);
        EXPECT_EQ(neu[i], !weg(i) && i % 2 == 0 ? 1 : 0);
    }
    ring.senden("zwei"); // nobody registered again: nobody is called
    int vorher_alt = std::accumulate(alt.begin(), alt.end(), 0);
    int vorher_neu = std::accumulate(neu.begin(), neu.end(), 0);
    EXPECT_EQ(vorher_alt + vorher_neu, N - N / 3);

    int sofort = 0;
    empf[0].wecken_bei([&] { ++sofort; }); // values are waiting: called at once, not armed
    EXPECT_EQ(sofort, 1);
    std::vector<std::string> gelesen;
    auto ergebnis = lib::Rundfunk<std::string>::Ergebnis::wert;
    while ((ergebnis = empf[0].ansehen([&](const std::string& w) { gelesen.push_back(w); })) ==
           lib::Rundfunk<std::string>::Ergebnis::wert) {
    }
    EXPECT_EQ(ergebnis, lib::Rundfunk<std::string>::Ergebnis::zeit_um);
    EXPECT_EQ(gelesen, (std::vector<std::string>{"eins", "zwei"}));
    empf[0].wecken_bei([&] { ++sofort; });
    ring.senden("drei");
    EXPECT_EQ(sofort, 2);
    EXPECT_EQ(std::accumulate(alt.begin(), alt.end(), 0), vorher_alt);
    EXPECT_EQ(std::accumulate(neu.begin(), neu.end(), 0), vorher_neu);

    empf[0].wecken_bei([&] { ++sofort; }); // "drei" unread: at once
    EXPECT_EQ(sofort, 3);
    ring.schliessen();
    std::string wert;
    EXPECT_EQ(empf[0].versuchen(wert), lib::Rundfunk<std::string>::Ergebnis::wert);
    EXPECT_EQ(wert, "drei");
    EXPECT_EQ(empf[0].ansehen([](const std::string&) { ADD_FAILURE() << "nach dem Ende"; }),
              lib::Rundfunk<std::string>::Ergebnis::geschlossen);
}

TEST(EreignisBus, MeldungAbleiten) {
    struct Fall {
        const char* ereignis;
        const char* kennung; // nullptr: none
    };
    const Fall faelle[] = {
        {R"({"art":"freigabe"})", "frage"},
        {R"({"art":"laufzeit","teil":{"art":"ende","zustand":"fertig"}})", "fertig"},
        {R"({"art":"laufzeit","teil":{"art":"ende","zustand":"abgebrochen"}})", nullptr},
        {R"({"art":"laufzeit","teil":"ende"})", nullptr},
        {R"({"art":"Freigabe"})", nullptr},
        {R"(["freigabe"])", nullptr},
    };
    for (const auto& f : faelle) {
        auto m = ereignisse::meldung_ableiten(json::parse(f.ereignis));
        EXPECT_EQ(m.has_value(), f.kennung != nullptr) << f.ereignis;
        if (m && f.kennung) {
            EXPECT_STREQ(m->kennung, f.kennung);
        }
    }
    // Publishing without any subscriber does nothing and does not fail.
    test::TempOrdner t;
    auto z = ereignisse::zustand_anlegen(t / "z.db", programm::konfig_vorgabe());
    ereignisse::senden(z, "a", json{{"art", "freigabe"}});
}

// A stop that comes while a send holds its claim on the chat (its rows are being written, its
// answer is not yet in the map) is kept with the claim and handed to the send when it puts the
// answer in; it does not outlive the claim and reaches no later send.
TEST(Laufregister, StoppWaehrendDerVormerkungKommtBeimEinloesenAn) {
    ereignisse::Laufregister r;
    auto stoppen = [&](const std::string& chat, const std::string& grund) {
        return r.vormerkung_stoppen(chat, grund);
    };
    EXPECT_FALSE(stoppen("c", "Vom Nutzer gestoppt"));
    auto v = r.vormerken("c");
    ASSERT_TRUE(v);
    EXPECT_FALSE(r.vormerken("c"));
    EXPECT_TRUE(stoppen("c", "Vom Nutzer gestoppt"));
    {
        ereignisse::Laufregister::Sperre s(r);
        EXPECT_EQ(v->einloesen(s, {}), std::optional<std::string>("Vom Nutzer gestoppt"));
        EXPECT_EQ(s->count("c"), 1u);
    }
    // In the map the claim is gone: the stop goes the usual way.
    EXPECT_FALSE(stoppen("c", "x"));

    // A claim given up with a stop pending takes the stop with it.
    {
        auto aufgegeben = r.vormerken("d");
        ASSERT_TRUE(aufgegeben);
        EXPECT_TRUE(stoppen("d", "x"));
    }
    auto neu = r.vormerken("d");
    ASSERT_TRUE(neu);
    ereignisse::Laufregister::Sperre s(r);
    EXPECT_EQ(neu->einloesen(s, {}), std::nullopt);
}

} // namespace
