// The service way with the test suite's stand-in of the three service scripts run by the real Node.js:
// the launcher's children and the end step, the family start with the KI switch, the restart watcher,
// the single-card API behind the tunnel, the API token and the status report.
#include "ki_dienst.hpp"
#include "mitschrift.hpp"

#include "basis/basis.hpp"
#include "engine_api/api.hpp"
#include "engine_api/dienst.hpp"
#include "engine_api/kinder.hpp"
#include "engine_api/start.hpp"
#include "engine_api/status.hpp"
#include "engine_api/tunnel.hpp"
#include "engine_kern/ki_ordner.hpp"
#include "sockel.hpp"

#include <csignal>

namespace {

using namespace ki_test;
namespace ea = desktop::engine_api;
using desktop_test::Sockel;

const char* const ZU_SPAET = "lader/api-dienst.cjs: nicht in den Job aufgenommen, beendet.";

// A port held for a stand-in: bound with address reuse but not listening, so it refuses connections
// until a stand-in binds it (with address reuse too) and listens.
struct Uebergabe {
    Sockel sockel{false, true};
    explicit Uebergabe(const char* adress_variable) { setenv(adress_variable, sockel.adresse().c_str(), 1); }
};

TEST_F(KiDienst, FamilienstartKinderUndEndschritt) {
    setenv("ZELTA_KI_APP", "an", 1);
    Uebergabe dienst("ZELTA_ENGINE_ADRESSE");
    EXPECT_EQ(ea::engine_starten(), std::nullopt);
    ASSERT_TRUE(warten_bis([&] { return starts("lader/ram-waechter.cjs").size() == 1; }));
    const json api = starts("lader/api-dienst.cjs").at(0);
    const json waechter = starts("lader/ram-waechter.cjs").at(0);
    EXPECT_EQ(api["argv"], json({"lader/api-dienst.cjs"}));
    EXPECT_EQ(waechter["argv"], json({"lader/ram-waechter.cjs", "--lauf"}));
    const desktop::lokale_engine::KiPfade p = desktop::lokale_engine::ki_pfade();
    const json sechs{{"ZELTA_KI_ORDNER", ki.string()},
                     {"ZELTA_KI_MODELLE", (ki / "modelle").string()},
                     {"ZELTA_KI_MOE", (ki / "moe").string()},
                     {"ZELTA_KI_ZUSTAND", (ki / "zustand").string()},
                     {"ZELTA_KI_LAUFZEIT", (ki / "laufzeit").string()},
                     {"ZELTA_KI_MOE_PAUSE", (ki / "zustand" / "moe-pause-app").string()}};
    for (const json* k : {&api, &waechter}) {
        EXPECT_EQ((*k)["env"], sechs) << "the default paths, though the app has none of them set";
        EXPECT_EQ((*k)["cwd"], ki.string());
        const long pid = (*k)["pid"];
        ASSERT_TRUE(prozess(pid));
        EXPECT_EQ(prozess(pid)->gruppe, pid) << "each child leads a process group of its own";
    }
    EXPECT_TRUE(ea::KI_DIENST_GESTARTET);
    EXPECT_EQ(ea::dienste_starten(), std::nullopt);
    EXPECT_EQ(starts("lader/api-dienst.cjs").size(), 1u) << "the family starts once per run";

    desktop::main::ki_beenden();
    EXPECT_FALSE(lebt(api["pid"]));
    EXPECT_FALSE(lebt(waechter["pid"]));
    EXPECT_TRUE(prozesse_in(ki).empty());
    EXPECT_TRUE(ea::KI_STOPP);
    EXPECT_FALSE(ea::KI_DIENST_GESTARTET);
    std::ifstream pause(p.zustand / "moe-pause-app");
    std::string zeile;
    ASSERT_TRUE(std::getline(pause, zeile));
    ASSERT_TRUE(zeile.starts_with("App beendet "));
    const long sekunden = std::stol(zeile.substr(12));
    EXPECT_LE(std::abs(sekunden - static_cast<long>(std::time(nullptr))), 5);
}

TEST_F(KiDienst, SchalterEntscheidetDenStart) {
    struct Fall {
        const char* app; // ZELTA_KI_APP, nullptr: unset
        bool datei;      // "aktiv" in the KI folder
        bool startet;
    };
    for (const Fall& f : {Fall{"an", false, true}, Fall{"1", false, true}, Fall{"aus", true, false},
                          Fall{"0", true, false}, Fall{"An", true, true}, Fall{"An", false, false},
                          Fall{nullptr, false, false}, Fall{nullptr, true, true}}) {
        SCOPED_TRACE(std::string(f.app ? f.app : "(nicht gesetzt)") +
                     (f.datei ? " mit aktiv" : " ohne aktiv"));
        fs::remove(protokoll);
        fs::remove_all(ki / "aktiv");
        if (f.datei)
            fs::create_directory(ki / "aktiv");
        if (f.app)
            setenv("ZELTA_KI_APP", f.app, 1);
        else
            unsetenv("ZELTA_KI_APP");
        Uebergabe dienst("ZELTA_ENGINE_ADRESSE");
        const auto ergebnis = ea::engine_starten();
        if (f.startet) {
            EXPECT_EQ(ergebnis, std::nullopt);
            EXPECT_EQ(starts("lader/api-dienst.cjs").size(), 1u);
        } else {
            EXPECT_EQ(ergebnis, "Die KI der App ist noch nicht eingeschaltet (Datei „aktiv“ im KI-Ordner) "
                                "und es laeuft keine alte Instanz.");
            EXPECT_FALSE(fs::exists(protokoll)) << "nothing started";
        }
        desktop::main::ki_beenden();
        EXPECT_TRUE(prozesse_in(ki).empty());
    }
}

TEST_F(KiDienst, OhneSkriptUnvollstaendigUndDerWaechterDarfWieder) {
    setenv("ZELTA_KI_APP", "an", 1);
    fs::remove(ki / "lader" / "api-dienst.cjs");
    EXPECT_EQ(ea::engine_starten(),
              "KI-Ordner unvollstaendig: " + (ki / "lader" / "api-dienst.cjs").string());
    EXPECT_FALSE(ea::KI_DIENST_GESTARTET) << "a later start may try again";
}

TEST_F(KiDienst, StartGegenDenEndschritt) {
    Uebergabe dienst("ZELTA_ENGINE_ADRESSE");
    ea::vor_aufnahme = [] { desktop::main::ki_beenden(); };
    auto kind = ea::kind_starten(ki, {"lader/api-dienst.cjs"});
    ea::vor_aufnahme = nullptr;
    ASSERT_TRUE(std::holds_alternative<std::string>(kind));
    EXPECT_EQ(std::get<std::string>(kind), ZU_SPAET);
    EXPECT_TRUE(prozesse_in(ki).empty()) << "the child that came too late is killed";
    EXPECT_FALSE(ea::antwortet(dienst.sockel.adresse(), std::chrono::milliseconds(300)));

    // A launch after the end step makes a fresh list.
    auto neu = ea::kind_starten(ki, {"lader/ram-waechter.cjs", "--lauf"});
    ASSERT_TRUE(std::holds_alternative<ea::KiKind>(neu));
    EXPECT_TRUE(lebt(std::get<ea::KiKind>(neu).pid));
    desktop::main::ki_beenden();
    EXPECT_FALSE(lebt(std::get<ea::KiKind>(neu).pid));
}

TEST_F(KiDienst, OhneNodeDerSystemfehler) {
    const std::string pfad = std::getenv("PATH");
    setenv("PATH", ordner.c_str(), 1);
    auto kind = ea::kind_starten(ki, {"lader/api-dienst.cjs"});
    setenv("PATH", pfad.c_str(), 1);
    ASSERT_TRUE(std::holds_alternative<std::string>(kind));
    EXPECT_EQ(std::get<std::string>(kind), "lader/api-dienst.cjs: No such file or directory");
}

// The app is a child of the test; after kill -9 its engine children die with it.
TEST_F(KiDienst, NachKill9DerAppBleibtKeinKind) {
    Uebergabe dienst("ZELTA_ENGINE_ADRESSE");
    setenv("ZELTA_KI_APP", "an", 1);
    int rohr[2];
    ASSERT_EQ(pipe(rohr), 0);
    const pid_t app = fork();
    if (app == 0) {
        dup2(rohr[1], 1);
        execl(KI_APP, KI_APP, static_cast<char*>(nullptr));
        _exit(127);
    }
    close(rohr[1]);
    std::string zeile;
    char c;
    while (read(rohr[0], &c, 1) == 1 && c != '\n')
        zeile += c;
    close(rohr[0]);
    EXPECT_EQ(zeile, "gestartet");
    ASSERT_TRUE(warten_bis([&] { return prozesse_in(ki).size() == 2; })) << "API service and RAM watcher";
    const std::vector<long> kinder = prozesse_in(ki);
    kill(app, SIGKILL);
    waitpid(app, nullptr, 0);
    EXPECT_TRUE(warten_bis([&] { return prozesse_in(ki).empty(); }, std::chrono::seconds(5)));
    for (long k : kinder)
        EXPECT_FALSE(lebt(k)) << k;
}

TEST_F(KiDienst, WaechterStartetEinenGetoetetenDienstNeu) {
    Uebergabe uebergabe("ZELTA_ENGINE_ADRESSE");
    const std::string adresse = uebergabe.sockel.adresse();
    const ea::DienstStart start = ea::dienst_starten(adresse, ki);
    ASSERT_TRUE(std::holds_alternative<ea::KiKind>(start));
    EXPECT_TRUE(std::holds_alternative<ea::NichtsZuTun>(ea::dienst_starten(adresse, ki)))
        << "a service that answers is left alone";
    const uint32_t vorher = ea::KI_NEUSTARTS;
    ea::KI_STOPP = false;
    std::thread waechter(ea::neustart_waechter, ki, std::chrono::milliseconds(300));
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    EXPECT_EQ(starts("lader/api-dienst.cjs").size(), 1u) << "an answering service is not restarted";
    kill(std::get<ea::KiKind>(start).pid, SIGKILL);
    EXPECT_TRUE(warten_bis([&] { return starts("lader/api-dienst.cjs").size() == 2; }));
    EXPECT_TRUE(warten_bis([&] { return ea::antwortet(adresse, std::chrono::milliseconds(300)); }));
    EXPECT_EQ(ea::KI_NEUSTARTS, vorher + 1);
    EXPECT_FALSE(prozess(std::get<ea::KiKind>(start).pid)) << "the killed service is reaped, no zombie stays";
    desktop::main::ki_beenden();
    waechter.join();
    EXPECT_TRUE(prozesse_in(ki).empty());
}

using desktop_test::Mitschrift;

class DienstTunnel : public KiDienst {
  protected:
    fs::path schluessel;
    void SetUp() override {
        KiDienst::SetUp();
        setenv("ZELTA_KI_APP", "an", 1);
        schluessel = ea::schluessel_ordner() / "api.txt";
        fs::create_directories(schluessel.parent_path());
        std::ofstream(schluessel) << "geheim-7\n";
    }
    static json anfrage(const std::string& methode, const std::string& pfad, const json& kopf,
                        const std::string& koerper) {
        json a = desktop_test::anfrage("a-1", methode, pfad, koerper);
        a["kopf"] = kopf;
        return a;
    }
};

TEST_F(DienstTunnel, EinzelkartenApiNurAcceptUndContentTypeUnd401MitKoerper) {
    Uebergabe einzel("ZELTA_API_ADRESSE");
    const std::string port = einzel.sockel.adresse().substr(10);
    const std::string koerper = R"({"model":"klein-q8_0","stream":true})";
    Mitschrift m;
    ea::anfrage_weiterleiten(anfrage("post", "/v1/chat/completions?x=1",
                                     {{"Accept", "text/event-stream"},
                                      {"Content-Type", "application/json"},
                                      {"Authorization", "Bearer vom-server"},
                                      {"X-Weg", "nein"},
                                      {"accept-encoding", "gzip"}},
                                     koerper),
                             m.sender());
    const auto einzelkarte = starts("lader/einzelkarte-api.cjs");
    ASSERT_EQ(einzelkarte.size(), 1u);
    EXPECT_EQ(einzelkarte[0]["argv"],
              json({"lader/einzelkarte-api.cjs", "--port", port, "--host", "127.0.0.1", "--schluessel",
                    schluessel.string(), "--ctx", "16384", "--abstand", "60"}));
    const std::vector<std::string> typen = m.typen();
    ASSERT_GE(typen.size(), 3u);
    EXPECT_EQ(typen.front(), "engine.kopf");
    EXPECT_EQ(typen.back(), "engine.ende");
    for (size_t i = 1; i + 1 < typen.size(); ++i)
        EXPECT_EQ(typen[i], "engine.teil");
    EXPECT_EQ(m.nachrichten[0]["status"], 200);
    EXPECT_EQ(m.nachrichten[0]["kopf"], (json{{"cache-control", "no-cache"},
                                              {"content-type", "text/event-stream"},
                                              {"x-request-id", "r-7"}}));
    EXPECT_TRUE(m.koerper().starts_with("data: {\"choices\""));
    EXPECT_TRUE(m.koerper().ends_with("data: [DONE]\n\n"));
    ASSERT_EQ(anfragen().size(), 1u);
    const json a = anfragen()[0];
    EXPECT_EQ(a["methode"], "POST");
    EXPECT_EQ(a["pfad"], "/v1/chat/completions?x=1");
    EXPECT_EQ(a["koerper"], koerper);
    json kopf = a["kopf"];
    EXPECT_EQ(kopf.value("host", ""), einzel.sockel.adresse());
    kopf.erase("host");
    EXPECT_EQ(kopf, (json{{"accept", "text/event-stream"},
                          {"content-type", "application/json"},
                          {"content-length", std::to_string(koerper.size())},
                          {"authorization", "Bearer geheim-7"}}))
        << "the server's own authorization and every other header stay behind";

    // A wrong token: the service's 401 with its body is an answer, no tunnel failure. A GET sends no body.
    std::ofstream(schluessel) << "anders\n";
    setenv("ZELTA_API_TOKEN_DATEI", (ordner / "falsch.txt").c_str(), 1);
    std::ofstream(ordner / "falsch.txt") << "falsch\n";
    Mitschrift m401;
    ea::anfrage_weiterleiten(anfrage("GET", "/v1/models", json::object(), "nicht gesendet"), m401.sender());
    EXPECT_EQ(m401.typen(), (std::vector<std::string>{"engine.kopf", "engine.teil", "engine.ende"}));
    EXPECT_EQ(m401.nachrichten[0]["status"], 401);
    EXPECT_EQ(json::parse(m401.koerper()), (json{{"error", {{"message", "Schluessel falsch"}}}}));
    EXPECT_EQ(anfragen().back()["koerper"], "");
    EXPECT_FALSE(anfragen().back()["kopf"].contains("content-type"));
    EXPECT_FALSE(anfragen().back()["kopf"].contains("accept"));
    EXPECT_EQ(starts("lader/einzelkarte-api.cjs").size(), 1u) << "an answering single-card API is used";

    // Cancelled before it came: the head goes out, then nothing more.
    unsetenv("ZELTA_API_TOKEN_DATEI");
    ea::abbrechen("a-abgebrochen");
    json vorab = anfrage("POST", "/v1/chat/completions", json::object(), koerper);
    vorab["id"] = "a-abgebrochen";
    Mitschrift mab;
    ea::anfrage_weiterleiten(vorab, mab.sender());
    EXPECT_EQ(mab.typen(), std::vector<std::string>{"engine.kopf"});
    EXPECT_EQ(mab.nachrichten.at(0)["status"], 200);
}

TEST_F(DienstTunnel, UnerreichbarerDienst) {
    Sockel zu(false);
    setenv("ZELTA_API_ADRESSE", zu.adresse().c_str(), 1);
    unsetenv("ZELTA_KI_APP");
    Mitschrift m;
    ea::anfrage_weiterleiten(anfrage("GET", "/v1/models", json::object(), ""), m.sender());
    ASSERT_EQ(m.typen(), std::vector<std::string>{"engine.fehler"});
    const std::string text = m.nachrichten[0]["text"];
    EXPECT_TRUE(text.starts_with("Die Engine auf diesem PC antwortet nicht (")) << text;
    EXPECT_TRUE(text.ends_with("). Ist sie gestartet?")) << text;
    EXPECT_EQ(text.find("http://"), std::string::npos) << text;
    EXPECT_FALSE(fs::exists(protokoll)) << "with the KI switched off no single-card API is started";
}

TEST_F(DienstTunnel, EinzelkarteNurMitSchluesseldateiAufLoopbackMitPortUndVorDemEnde) {
    Sockel frei(false, true);
    struct Fall {
        std::string adresse;
        bool schluessel;
        bool ende;
    };
    for (const Fall& f :
         {Fall{frei.adresse(), false, false}, Fall{"localhost:" + frei.adresse().substr(10), true, false},
          Fall{"127.0.0.1", true, false}, Fall{frei.adresse(), true, true}}) {
        SCOPED_TRACE(f.adresse);
        if (f.schluessel)
            std::ofstream(schluessel) << "geheim-7\n";
        else
            fs::remove(schluessel);
        ea::KI_STOPP = f.ende;
        ea::einzelkarte_sichern(f.adresse);
        EXPECT_FALSE(fs::exists(protokoll));
    }
    ea::KI_STOPP = false;
    ea::einzelkarte_sichern(frei.adresse());
    EXPECT_EQ(starts("lader/einzelkarte-api.cjs").size(), 1u)
        << "the same call with everything in place starts it";
}

TEST_F(KiDienst, ApiToken) {
    const fs::path datei = ea::schluessel_ordner() / "api.txt";
    fs::create_directories(datei.parent_path());
    for (const auto& [inhalt, erwartet] : std::vector<std::pair<std::string, std::optional<std::string>>>{
             {"aus\n", std::nullopt},
             {"Aus\n", "Aus"},
             {" \n\t\n", std::nullopt},
             {"  zxt_1 \r\n", "zxt_1"},
             {std::string("\xff\xfe"), std::nullopt}}) {
        std::ofstream(datei, std::ios::binary | std::ios::trunc) << inhalt;
        EXPECT_EQ(ea::api_token(), erwartet) << inhalt;
    }
    setenv("ZELTA_API_TOKEN_DATEI", (ordner / "fehlt.txt").c_str(), 1);
    EXPECT_EQ(ea::api_token(), std::nullopt) << "no fall-back to api.txt";
    setenv("ZELTA_API_ADRESSE", "", 1);
    EXPECT_EQ(ea::api_adresse(), "127.0.0.1:8095");
    setenv("ZELTA_API_ADRESSE", "pc.lan:9000", 1);
    EXPECT_EQ(ea::api_adresse(), "pc.lan:9000");
}

TEST_F(KiDienst, StatusberichtDesDienstwegs) {
    setenv("ZELTA_KI_APP", "an", 1);
    fs::create_directories(ea::schluessel_ordner());
    std::ofstream(ea::schluessel_ordner() / "api.txt") << "geheim-7\n";
    Uebergabe einzel("ZELTA_API_ADRESSE");
    ea::einzelkarte_sichern(ea::api_adresse());
    ASSERT_EQ(starts("lader/einzelkarte-api.cjs").size(), 1u);
    struct Fall {
        json modus;
        json erwartet;
    };
    const json modelle = json::array({{{"id", "klein-q8_0"}, {"object", "model"}}});
    for (const Fall& f : std::vector<Fall>{
             {json::object(),
              {{"online", true},
               {"modelle", modelle},
               {"status", {{"karten", {{{"bus", 3}, {"name", "Attrappe"}}}}}}}},
             {{{"/v1/models", {503, R"({"error":{"message":"Karte 1 laedt noch"}})"}}},
              {{"online", false}, {"grund", "Karte 1 laedt noch"}, {"modelle", json::array()}}},
             {{{"/v1/models", {503, ""}}},
              {{"online", false},
               {"grund", "Engine nimmt gerade keine Anfragen an."},
               {"modelle", json::array()}}},
             {{{"/v1/status", {500, R"({"karten":[1]})"}}},
              {{"online", true}, {"modelle", modelle}, {"status", {{"karten", nullptr}}}}},
             {{{"/v1/models", {200, R"({"object":"list"})"}}, {"/v1/status", {200, R"({"karten":{"a":1}})"}}},
              {{"online", true}, {"modelle", nullptr}, {"status", {{"karten", {{"a", 1}}}}}}}}) {
        SCOPED_TRACE(f.modus.dump());
        std::ofstream(modus, std::ios::trunc) << f.modus.dump();
        json erwartet = f.erwartet;
        erwartet["typ"] = "engine.status";
        EXPECT_EQ(ea::status_melden(), erwartet);
    }
    Sockel zu(false);
    setenv("ZELTA_API_ADRESSE", zu.adresse().c_str(), 1);
    EXPECT_EQ(ea::status_melden(), (json{{"typ", "engine.status"},
                                         {"online", false},
                                         {"grund", "Die Engine laeuft nicht oder ist nicht erreichbar."},
                                         {"modelle", json::array()}}));
}

} // namespace
