// The screen session on a real database and event bus: opening and sharing it, the stop with its
// block and the answers it ends, the two routes, the notice window as a real child process, and the
// watch over stop keys and idle time.
#include <csignal>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "bildschirm/bildschirm.hpp"
#include "bildschirm/sitzung.hpp"
#include "bruecke/bruecke.hpp"
#include "ereignisse/ereignisse.hpp"
#include "programm/programm.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"
#include "x_hilfen.hpp"

#include "bildschirm_aktionen.hpp"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string lesen(const fs::path& p) {
    std::ifstream ein(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(ein), {});
}

// The server's error output goes into a file for the test, so the window's lines can be read.
class FehlerAusgabe {
  public:
    explicit FehlerAusgabe(fs::path datei) : datei_(std::move(datei)) {
        std::fflush(stderr);
        alt_ = ::dup(2);
        const int fd = ::open(datei_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
        ::dup2(fd, 2);
        ::close(fd);
    }
    ~FehlerAusgabe() {
        std::fflush(stderr);
        ::dup2(alt_, 2);
        ::close(alt_);
    }
    std::string text() const {
        std::fflush(stderr);
        return lesen(datei_);
    }

  private:
    fs::path datei_;
    int alt_ = -1;
};

std::optional<uint64_t> sitzungsnummer() {
    std::lock_guard s(bildschirm::SITZUNG.mutex);
    if (!bildschirm::SITZUNG.sitzung)
        return std::nullopt;
    return bildschirm::SITZUNG.sitzung->nummer;
}

class Bildschirm : public ::testing::Test {
  protected:
    test::TempOrdner ordner;
    ereignisse::ServerZustand zustand =
        ereignisse::zustand_anlegen(ordner / "zelta.db", programm::konfig_vorgabe());
    std::string token;
    // The server's own router, as the routes are mounted there.
    http::Router routen = programm::router_bauen(zustand);

    void SetUp() override {
        aufraeumen();
        test::konto_anlegen(zustand, {.id = "k"});
        test::konto_anlegen(zustand, {.id = "k2"});
        token = test::sitzung_anlegen(zustand, {.konto = "k"});
    }
    void TearDown() override { aufraeumen(); }
    void aufraeumen() {
        bildschirm::sitzung_schliessen(zustand, false);
        bildschirm::GESPERRT_BIS = 0;
        bildschirm::EIGENE_EINGABE_MS = 0;
        bildschirm::hinweis_programm_setzen(std::nullopt);
        bildschirm::tasten_quelle_setzen({});
    }
    std::optional<std::string> hinweis(std::optional<std::string> konto, std::optional<std::string> chat,
                                       const char* werkzeug = "bildschirm") {
        return bildschirm::hinweis_fenster(zustand, konto, chat, werkzeug);
    }
    static bildschirm::BildschirmSitzung sitzung() {
        std::lock_guard s(bildschirm::SITZUNG.mutex);
        return bildschirm::SITZUNG.sitzung.value();
    }
    // The screen events of an account that arrived by now.
    static std::vector<json> ereignisse_von(ereignisse::EreignisSender::Empfaenger& e) {
        std::vector<json> aus;
        while (auto x = e.empfangen(50ms))
            if ((*x->inhalt)["art"] == "bildschirm")
                aus.push_back(*x->inhalt);
        return aus;
    }
    // A running answer of the chat, as the registry holds it.
    void laufende_antwort(const std::string& chat, const std::string& nachricht) {
        test::chat_anlegen(zustand, {.id = chat, .konto = "k"});
        test::nachricht_anlegen(zustand, {.id = nachricht, .chat = chat, .rolle = "ki", .zustand = "laeuft"});
        (*zustand.laeufe->sperren())[chat].nachricht_id = nachricht;
    }
    fs::path fenster_skript(const std::string& rumpf) {
        const fs::path p = ordner / "fenster.sh";
        std::ofstream(p) << "#!/bin/sh\n" << rumpf;
        fs::permissions(p, fs::perms::owner_all);
        return p;
    }
};

TEST_F(Bildschirm, EineSitzungFuerAlleAufrufeMitKontenUndAntwortenInReihenfolge) {
    auto e1 = zustand.ereignisse->abonnieren("k");
    auto e2 = zustand.ereignisse->abonnieren("k2");
    const uint64_t vorher = bildschirm::SITZUNG_ZAEHLER.load();
    EXPECT_EQ(hinweis("k", "c1"), std::nullopt);
    EXPECT_EQ(hinweis("k2", "c1", "konsole"), std::nullopt); // same chat: the first pair stays
    EXPECT_EQ(hinweis("k2", "c2", "rdp"), std::nullopt);
    EXPECT_EQ(hinweis("k", std::nullopt), std::nullopt);
    EXPECT_EQ(hinweis(std::nullopt, "c3"), std::nullopt); // no account: no pair either
    auto s = sitzung();
    EXPECT_EQ(s.nummer, vorher + 1);
    EXPECT_EQ(s.werkzeug, "bildschirm");
    using Paar = std::pair<std::string, std::string>;
    EXPECT_EQ(s.antworten, (std::vector<Paar>{{"k", "c1"}, {"k2", "c2"}}));
    EXPECT_EQ(s.konten, (std::vector<std::string>{"k", "k2"}));
    EXPECT_GE(s.zuletzt, s.seit);
    // Only the account that opened the session hears of the opening, once.
    EXPECT_EQ(
        ereignisse_von(e1),
        (std::vector<json>{
            {{"art", "bildschirm"}, {"aktiv", true}, {"gestoppt", false}, {"werkzeug", "bildschirm"}}}));
    EXPECT_TRUE(ereignisse_von(e2).empty());

    // Closed without a stop: both accounts hear of it, nothing is blocked, the next opens anew.
    bildschirm::sitzung_schliessen(zustand, false);
    const json ende = {
        {"art", "bildschirm"}, {"aktiv", false}, {"gestoppt", false}, {"werkzeug", "bildschirm"}};
    EXPECT_EQ(ereignisse_von(e1), std::vector<json>{ende});
    EXPECT_EQ(ereignisse_von(e2), std::vector<json>{ende});
    EXPECT_EQ(hinweis(std::nullopt, std::nullopt, "rdp"), std::nullopt);
    EXPECT_EQ(sitzung().nummer, vorher + 2);
    EXPECT_TRUE(sitzung().konten.empty());
    EXPECT_TRUE(ereignisse_von(e1).empty());
}

TEST_F(Bildschirm, StoppBeendetAntwortenUndSperrtNeueBildschirmarbeit) {
    // On a cloud server only a staff member's stop reaches every account of the session.
    zustand.db()->exec("UPDATE konten SET rolle='staff' WHERE id='k'");
    laufende_antwort("c1", "n1");
    laufende_antwort("c2", "n2");
    EXPECT_EQ(hinweis("k", "c1"), std::nullopt);
    EXPECT_EQ(hinweis("k2", "c2", "konsole"), std::nullopt);
    auto e2 = zustand.ereignisse->abonnieren("k2");

    auto a = test::aufrufen(routen, zustand, "POST", "/api/v1/bildschirm/stopp", {.token = token});
    ASSERT_EQ(a.status, 200);
    EXPECT_EQ(json::parse(a.koerper), (json{{"ok", true}}));
    for (const char* n : {"n1", "n2"}) {
        auto z = test::zeile_lesen(zustand,
                                   fmt::format("SELECT zustand, fehler FROM nachrichten WHERE id='{}'", n));
        EXPECT_EQ(z["zustand"], "abgebrochen") << n;
        EXPECT_EQ(z["fehler"], bildschirm::STOPP_TEXT) << n;
    }
    EXPECT_TRUE(zustand.laeufe->sperren()->empty());
    EXPECT_EQ(ereignisse_von(e2),
              (std::vector<json>{
                  {{"art", "bildschirm"}, {"aktiv", false}, {"gestoppt", true}, {"werkzeug", "konsole"}}}));
    a = test::aufrufen(routen, zustand, "GET", "/api/v1/bildschirm/status", {.token = token});
    EXPECT_EQ(json::parse(a.koerper), (json{{"aktiv", false}}));

    // Within the 3 s after the stop every screen call is refused and opens nothing.
    EXPECT_EQ(hinweis("k", "c1"), std::string(bildschirm::NUTZER_GESTOPPT));
    EXPECT_EQ(sitzungsnummer(), std::nullopt);
    // The block ends when screen time reaches its end.
    bildschirm::GESPERRT_BIS = bildschirm::bildschirmzeit();
    EXPECT_EQ(hinweis("k", "c1"), std::nullopt);
    EXPECT_TRUE(sitzungsnummer().has_value());
}

TEST_F(Bildschirm, StoppInDerCloudNurFuerDenAufrufer) {
    laufende_antwort("c1", "n1");
    test::chat_anlegen(zustand, {.id = "c2", .konto = "k2"});
    test::nachricht_anlegen(zustand, {.id = "n2", .chat = "c2", .rolle = "ki", .zustand = "laeuft"});
    (*zustand.laeufe->sperren())["c2"].nachricht_id = "n2";
    EXPECT_EQ(hinweis("k", "c1"), std::nullopt);
    EXPECT_EQ(hinweis("k2", "c2"), std::nullopt);
    // A computer-use run of each account.
    zustand.db()->exec(
        "INSERT INTO bedien_laeufe(id, konto_id, auftrag, anbieter, modell, zustand, erstellt_at) "
        "VALUES ('l1', 'k', 'x', 'a', 'm', 'laeuft', 't'), ('l2', 'k2', 'x', 'a', 'm', 'laeuft', 't')");
    std::atomic<int> beendet{0};
    bruecke::bedien_lauf_anmelden("l1", "k", [&] { beendet += 1; });
    bruecke::bedien_lauf_anmelden("l2", "k2", [&] { beendet += 10; });
    auto e = zustand.ereignisse->abonnieren("k");
    auto e2 = zustand.ereignisse->abonnieren("k2");
    const std::string token2 = test::sitzung_anlegen(zustand, {.konto = "k2", .id = "s2"});

    ASSERT_EQ(test::aufrufen(routen, zustand, "POST", "/api/v1/bildschirm/stopp", {.token = token}).status,
              200);
    EXPECT_EQ(test::zeile_lesen(zustand, "SELECT zustand FROM nachrichten WHERE id='n1'")["zustand"],
              "abgebrochen");
    EXPECT_EQ(test::zeile_lesen(zustand, "SELECT zustand FROM nachrichten WHERE id='n2'")["zustand"],
              "laeuft");
    EXPECT_EQ(beendet.load(), 1);
    EXPECT_EQ(test::zeile_lesen(zustand, "SELECT zustand, ergebnis FROM bedien_laeufe WHERE id='l1'"),
              (json{{"zustand", "gestoppt"}, {"ergebnis", "Not-Aus in der App."}}));
    EXPECT_EQ(test::zeile_lesen(zustand, "SELECT zustand FROM bedien_laeufe WHERE id='l2'")["zustand"],
              "laeuft");
    // The caller has left the session, which goes on for the other account.
    EXPECT_EQ(
        ereignisse_von(e),
        (std::vector<json>{
            {{"art", "bildschirm"}, {"aktiv", false}, {"gestoppt", true}, {"werkzeug", "bildschirm"}}}));
    EXPECT_TRUE(ereignisse_von(e2).empty());
    EXPECT_EQ(sitzung().konten, std::vector<std::string>{"k2"});
    EXPECT_EQ(
        json::parse(
            test::aufrufen(routen, zustand, "GET", "/api/v1/bildschirm/status", {.token = token}).koerper),
        (json{{"aktiv", false}}));
    EXPECT_EQ(
        json::parse(test::aufrufen(routen, zustand, "GET", "/api/v1/bildschirm/status", {.token = token2})
                        .koerper)["aktiv"],
        true);
    bruecke::bedien_lauf_abmelden("l2");
}

// The program's own notice window on a real X server: its button writes "stopp", which stops the
// answers of the session, and screen work is refused right after.
TEST_F(Bildschirm, HinweisfensterDesProgrammsStoppt) {
    geraet_test::Anzeige anzeige("1600x900");
    const fs::path heim = ordner / "heim";
    fs::create_directories(heim);
    test::UmgebungSetzen h("HOME", heim.string()), c("XDG_CONFIG_HOME", (heim / "k").string()),
        d("XDG_DATA_HOME", (heim / "d").string()), ca("XDG_CACHE_HOME", (heim / "c").string()),
        r("XDG_RUNTIME_DIR", ordner.pfad().string()), w("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1"),
        wc("WEBKIT_DISABLE_COMPOSITING_MODE", "1"), gl("LIBGL_ALWAYS_SOFTWARE", "1"), at("NO_AT_BRIDGE", "1");
    bildschirm::hinweis_programm_setzen(fs::path(ZELTA_OS_PROGRAMM));
    laufende_antwort("c1", "n1");
    EXPECT_EQ(hinweis("k", "c1"), std::nullopt);
    std::string fenster;
    ASSERT_TRUE(test::warten_bis(
        [&] {
            geraet_test::Kind k({"xdotool", "search", "--name", "^ZELTA steuert den Bildschirm$"});
            k.warten_auf_ende();
            fenster = k.ausgabe();
            return !fenster.empty();
        },
        20s));
    // The button at the bar's right end (the bar is centred at the top); clicks go on until the page
    // has drawn it.
    geraet_test::Kind(std::vector<std::string>{"xdotool", "mousemove", "--sync", "1010", "34"})
        .warten_auf_ende();
    bool gestoppt = false;
    for (int i = 0; i < 40 && !gestoppt; ++i) {
        geraet_test::Kind(std::vector<std::string>{"xdotool", "click", "1"}).warten_auf_ende();
        gestoppt = test::warten_bis([] { return !sitzungsnummer(); }, 250ms);
    }
    ASSERT_TRUE(gestoppt);
    const auto n1 = test::zeile_lesen(zustand, "SELECT zustand, fehler FROM nachrichten WHERE id='n1'");
    EXPECT_EQ(n1["zustand"], "abgebrochen");
    EXPECT_EQ(n1["fehler"], bildschirm::STOPP_TEXT);
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(hinweis("k", "c1"), std::string(bildschirm::NUTZER_GESTOPPT));
}

TEST_F(Bildschirm, StoppOhneSitzungSperrtTrotzdem) {
    auto e = zustand.ereignisse->abonnieren("k");
    const uint64_t vor = bildschirm::bildschirmzeit();
    auto a = test::aufrufen(routen, zustand, "POST", "/api/v1/bildschirm/stopp", {.token = token});
    ASSERT_EQ(a.status, 200);
    EXPECT_EQ(json::parse(a.koerper), (json{{"ok", true}}));
    EXPECT_GE(bildschirm::GESPERRT_BIS.load(), vor + 3000);
    EXPECT_LE(bildschirm::GESPERRT_BIS.load(), bildschirm::bildschirmzeit() + 3000);
    EXPECT_TRUE(ereignisse_von(e).empty());
    EXPECT_EQ(hinweis("k", "c"), std::string(bildschirm::NUTZER_GESTOPPT));
}

TEST_F(Bildschirm, RoutenNurAngemeldetUndStatusMitSekunden) {
    EXPECT_EQ(hinweis("k", "c1", "rdp"), std::nullopt);
    for (const char* methode : {"GET", "POST"}) {
        const std::string pfad =
            methode == std::string("GET") ? "/api/v1/bildschirm/status" : "/api/v1/bildschirm/stopp";
        auto a = test::aufrufen(routen, zustand, methode, pfad, {.token = "falsch"});
        EXPECT_EQ(a.status, 401) << methode;
    }
    // The refused stop did not run.
    EXPECT_EQ(bildschirm::GESPERRT_BIS.load(), 0u);
    {
        std::lock_guard s(bildschirm::SITZUNG.mutex);
        bildschirm::SITZUNG.sitzung->seit = std::chrono::steady_clock::now() - 2900ms;
    }
    auto a = test::aufrufen(routen, zustand, "GET", "/api/v1/bildschirm/status", {.token = token});
    ASSERT_EQ(a.status, 200);
    EXPECT_EQ(json::parse(a.koerper), (json{{"aktiv", true}, {"werkzeug", "rdp"}, {"seit_s", 2}}));
}

TEST_F(Bildschirm, FensterBekommtTitelUndKnopfNachSprache) {
    const fs::path args = ordner / "args.txt";
    bildschirm::hinweis_programm_setzen(fenster_skript(
        fmt::format("for a in \"$@\"; do echo \"$a\"; done > '{}.neu'; mv '{}.neu' '{}'\nexec sleep 60\n",
                    args.string(), args.string(), args.string())));
    struct Fall {
        std::optional<std::string> sprache;
        const char* erwartet;
    };
    const std::vector<Fall> faelle{
        {std::nullopt, "--hinweis\nZELTA steuert den Bildschirm\nStopp (Esc)\n"},
        {"en-GB", "--hinweis\nZELTA is controlling the screen\nStop (Esc)\n"},
        {"english", "--hinweis\nZELTA is controlling the screen\nStop (Esc)\n"},
        {"EN", "--hinweis\nZELTA steuert den Bildschirm\nStopp (Esc)\n"},
        {"e", "--hinweis\nZELTA steuert den Bildschirm\nStopp (Esc)\n"},
    };
    for (const auto& f : faelle) {
        test::UmgebungSetzen sprache("ZELTA_SPRACHE", f.sprache);
        fs::remove(args);
        ASSERT_EQ(hinweis("k", "c"), std::nullopt);
        ASSERT_TRUE(test::warten_bis([&] { return fs::exists(args); })) << f.sprache.value_or("-");
        EXPECT_EQ(lesen(args), f.erwartet) << f.sprache.value_or("-");
        EXPECT_NE(sitzung().fenster, nullptr);
        bildschirm::sitzung_schliessen(zustand, false);
    }
}

TEST_F(Bildschirm, OhneHinweisKeinFensterAberDieSitzungGilt) {
    auto e = zustand.ereignisse->abonnieren("k");
    bildschirm::hinweis_programm_setzen(fenster_skript("exec sleep 60\n"));
    test::UmgebungSetzen aus("ZELTA_OHNE_HINWEIS", "");
    EXPECT_EQ(hinweis("k", "c"), std::nullopt);
    EXPECT_EQ(sitzung().fenster, nullptr);
    EXPECT_EQ(ereignisse_von(e).size(), 1u);
    // Without a window the emergency key still stops.
    bildschirm::tasten_quelle_setzen([](int taste) { return taste == 0x1B; });
    EXPECT_TRUE(test::warten_bis([] { return !sitzungsnummer(); }, 2s));
    EXPECT_EQ(hinweis("k", "c"), std::string(bildschirm::NUTZER_GESTOPPT));
}

TEST_F(Bildschirm, StoppZeileDesFenstersStopptNurGenau) {
    FehlerAusgabe fehler(ordner / "stderr.txt");
    laufende_antwort("c1", "n1");
    const fs::path los = ordner / "los";
    const fs::path pid = ordner / "pid";
    // The window first says other things, then waits for the test before it writes the stop.
    bildschirm::hinweis_programm_setzen(fenster_skript(
        fmt::format("echo $$ > '{0}'\necho 'Stopp'\necho 'bitte stopp jetzt'\necho 'kaputt' >&2\n"
                    "while [ ! -e '{1}' ]; do sleep 0.02; done\nprintf '  stopp \\r\\n'\nexec sleep 60\n",
                    pid.string(), los.string())));
    EXPECT_EQ(hinweis("k", "c1"), std::nullopt);
    ASSERT_TRUE(
        test::warten_bis([&] { return fehler.text().find("hinweis: kaputt\n") != std::string::npos; }));
    ASSERT_TRUE(test::warten_bis([&] { return fs::exists(pid) && !lesen(pid).empty(); }));
    const pid_t kind = std::stoi(lesen(pid));
    EXPECT_TRUE(sitzungsnummer().has_value());
    EXPECT_EQ(test::zeile_lesen(zustand, "SELECT zustand FROM nachrichten WHERE id='n1'")["zustand"],
              "laeuft");

    std::ofstream(los).put('x');
    ASSERT_TRUE(test::warten_bis([] { return !sitzungsnummer(); }));
    EXPECT_TRUE(test::warten_bis([&] {
        return test::zeile_lesen(zustand, "SELECT zustand FROM nachrichten WHERE id='n1'")["zustand"] ==
               "abgebrochen";
    }));
    EXPECT_EQ(hinweis("k", "c1"), std::string(bildschirm::NUTZER_GESTOPPT));
    // Ending the session ended the window.
    EXPECT_TRUE(test::warten_bis([&] { return ::kill(kind, 0) != 0; }));
    EXPECT_TRUE(test::warten_bis(
        [&] { return fehler.text().find("hinweis: Fenster-Prozess beendet\n") != std::string::npos; }));
}

TEST_F(Bildschirm, FensterDasNichtStartetLaesstDieSitzungOffen) {
    FehlerAusgabe fehler(ordner / "stderr.txt");
    const fs::path p = ordner / "kein_programm";
    std::ofstream(p) << "nicht ausfuehrbar";
    bildschirm::hinweis_programm_setzen(p);
    EXPECT_EQ(hinweis("k", "c"), std::nullopt);
    EXPECT_TRUE(test::warten_bis(
        [&] { return fehler.text().find("hinweis: startet nicht: ") != std::string::npos; }));
    EXPECT_TRUE(sitzungsnummer().has_value());
}

// Esc held on the real desktop (pressed by xdotool) ends the session and blocks new screen work.
TEST_F(Bildschirm, EscAufDemDesktopStoppt) {
    geraet_test::Anzeige anzeige("800x600", false);
    bildschirm::tasten_quelle_setzen(
        [](int taste) { return geraet::taste_gedrueckt(static_cast<uint16_t>(taste)); });
    EXPECT_FALSE(geraet::taste_gedrueckt(0x1B));
    ASSERT_EQ(hinweis("k", "c"), std::nullopt);
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(sitzungsnummer().has_value());
    geraet_test::Kind druecken({"xdotool", "keydown", "Escape"});
    ASSERT_EQ(druecken.warten_auf_ende(), 0);
    EXPECT_TRUE(test::warten_bis([] { return !sitzungsnummer(); }, 3s));
    EXPECT_EQ(hinweis("k", "c"), std::string(bildschirm::NUTZER_GESTOPPT));
    geraet_test::Kind loslassen({"xdotool", "keyup", "Escape"});
    loslassen.warten_auf_ende();
}

TEST_F(Bildschirm, NotfallTastenUndEigeneEingabe) {
    struct Fall {
        std::vector<int> gehalten;
        bool stoppt;
    };
    const std::vector<Fall> faelle{
        {{0x1B}, true}, {{0x11, 0x12, 0x13}, true}, {{0x11, 0x12}, false}, {{0x13}, false}};
    for (const auto& f : faelle) {
        auto gefragt = std::make_shared<std::atomic<int>>(0);
        bildschirm::tasten_quelle_setzen([f, gefragt](int taste) {
            ++*gefragt;
            return std::find(f.gehalten.begin(), f.gehalten.end(), taste) != f.gehalten.end();
        });
        bildschirm::GESPERRT_BIS = 0;
        ASSERT_EQ(hinweis("k", "c"), std::nullopt);
        if (f.stoppt) {
            EXPECT_TRUE(test::warten_bis([] { return !sitzungsnummer(); }, 2s)) << f.gehalten.size();
            EXPECT_GT(bildschirm::GESPERRT_BIS.load(), 0u);
        } else {
            // Several rounds of the watch looked at the keys and left the session open.
            EXPECT_TRUE(test::warten_bis([&] { return *gefragt >= 20; }, 2s));
            EXPECT_TRUE(sitzungsnummer().has_value());
            bildschirm::sitzung_schliessen(zustand, false);
        }
    }

    // A key the tool pressed itself just now is not read as the user's.
    auto gefragt = std::make_shared<std::atomic<int>>(0);
    bildschirm::tasten_quelle_setzen([gefragt](int taste) {
        ++*gefragt;
        return taste == 0x1B;
    });
    bildschirm::GESPERRT_BIS = 0;
    bildschirm::eigene_eingabe_merken();
    ASSERT_EQ(hinweis("k", "c"), std::nullopt);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(*gefragt, 0);
    EXPECT_TRUE(sitzungsnummer().has_value());
    EXPECT_TRUE(test::warten_bis([] { return !sitzungsnummer(); }, 3s));
}

TEST_F(Bildschirm, LeerlaufSchliesstOhneStopp) {
    laufende_antwort("c1", "n1");
    auto e = zustand.ereignisse->abonnieren("k");
    ASSERT_EQ(hinweis("k", "c1", "konsole"), std::nullopt);
    ereignisse_von(e);
    {
        std::lock_guard s(bildschirm::SITZUNG.mutex);
        bildschirm::SITZUNG.sitzung->zuletzt = std::chrono::steady_clock::now() - 89s;
    }
    std::this_thread::sleep_for(400ms); // two checks of the watch
    ASSERT_TRUE(sitzungsnummer().has_value());
    {
        std::lock_guard s(bildschirm::SITZUNG.mutex);
        bildschirm::SITZUNG.sitzung->zuletzt = std::chrono::steady_clock::now() - 91s;
    }
    ASSERT_TRUE(test::warten_bis([] { return !sitzungsnummer(); }, 2s));
    EXPECT_EQ(ereignisse_von(e),
              (std::vector<json>{
                  {{"art", "bildschirm"}, {"aktiv", false}, {"gestoppt", false}, {"werkzeug", "konsole"}}}));
    EXPECT_EQ(test::zeile_lesen(zustand, "SELECT zustand FROM nachrichten WHERE id='n1'")["zustand"],
              "laeuft");
    EXPECT_EQ(bildschirm::GESPERRT_BIS.load(), 0u);
    EXPECT_EQ(hinweis("k", "c1"), std::nullopt);
}

} // namespace
