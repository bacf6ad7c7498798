// The home network over real HTTP on loopback: a fake PC app pairs, long-polls its jobs with its
// program token and posts results; the relay's times run on a hand clock in the shared state.
#include "bruecke/bruecke.hpp"
#include "ereignisse/ereignisse.hpp"
#include "fake_app.hpp"
#include "fake_pc.hpp"
#include "http/http.hpp"
#include "lib/lib.hpp"
#include "programm/programm.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

#include <future>
#include <mutex>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

std::string umlaute(size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i)
        s += "ä";
    return s;
}

TEST(HeimnetzAuftrag, ArgumenteWerdenZumAuftragOderZurAblehnung) {
    const std::string privat_nur =
        " ist nicht privat – nur 10.x, 172.16–31.x, 192.168.x und 169.254.x sind erlaubt.";
    struct Fall {
        json args;
        json auftrag; // null: refused with `text`
        std::string text;
    };
    const std::vector<Fall> faelle = {
        {{{"aktion", "  scan "}}, {{"aktion", "scan"}, {"netz", nullptr}}, ""},
        {{{"aktion", "Scan"}}, nullptr, "Aktion „Scan“ gibt es nicht (messen, scan, http, tcp, adb, shell)."},
        {{{"aktion", "  "}}, nullptr, "Feld „aktion“ fehlt (messen, scan, http, tcp, adb, shell)."},
        {json::array(), nullptr, "Feld „aktion“ fehlt (messen, scan, http, tcp, adb, shell)."},
        {{{"aktion", "messen"}, {"netz", "x"}}, {{"aktion", "messen"}}, ""},
        {{{"aktion", "scan"}, {"netz", "192.168.178.0/24"}},
         {{"aktion", "scan"}, {"netz", "192.168.178.0/24"}},
         ""},
        {{{"aktion", "scan"}, {"netz", "192.168.178.0"}},
         {{"aktion", "scan"}, {"netz", "192.168.178.0/24"}},
         ""},
        {{{"aktion", "scan"}, {"netz", "10.0.0.0/+28"}}, {{"aktion", "scan"}, {"netz", "10.0.0.0/28"}}, ""},
        {{{"aktion", "scan"}, {"netz", "10.0.0.0/16"}},
         nullptr,
         "Netz zu groß – höchstens ein /24 (256 Adressen)."},
        {{{"aktion", "scan"}, {"netz", "10.0.0.0/33"}},
         nullptr,
         "Netz zu groß – höchstens ein /24 (256 Adressen)."},
        {{{"aktion", "scan"}, {"netz", "8.8.8.0/24"}}, nullptr, "Adresse 8.8.8.0" + privat_nur},
        {{{"aktion", "scan"}, {"netz", "192.168.1.0/x"}}, nullptr, "Netz „192.168.1.0/x“ ungültig."},
        {{{"aktion", "http"}, {"url", "http://192.168.1.1:8080/status"}, {"methode", "post"}},
         {{"aktion", "http"},
          {"url", "http://192.168.1.1:8080/status"},
          {"methode", "POST"},
          {"body", nullptr}},
         ""},
        {{{"aktion", "http"}, {"url", "https://10.1.2.3"}, {"body", "x=1"}},
         {{"aktion", "http"}, {"url", "https://10.1.2.3"}, {"methode", "GET"}, {"body", "x=1"}},
         ""},
        {{{"aktion", "http"}}, nullptr, "Feld „url“ fehlt."},
        {{{"aktion", "http"}, {"url", "http://router.fritz.box/"}},
         nullptr,
         "„router.fritz.box“ ist keine IP-Adresse – bitte die private IP-Adresse (z. B. 192.168.1.20) "
         "angeben."},
        {{{"aktion", "http"}, {"url", "http://admin:pw@192.168.1.1/"}},
         nullptr,
         "Adresse mit Zugangsdaten (name@host) ist nicht erlaubt."},
        {{{"aktion", "http"}, {"url", "http://[fe80::1]:80/"}}, nullptr, "Adresse fe80::1" + privat_nur},
        {{{"aktion", "http"}, {"url", "ftp://192.168.1.1/"}},
         nullptr,
         "Adresse muss mit http:// oder https:// beginnen."},
        {{{"aktion", "http"}, {"url", "http://192.168.1.1/"}, {"methode", "PUT"}},
         nullptr,
         "Methode nur GET oder POST."},
        {{{"aktion", "tcp"}, {"host", " 192.168.1.5 "}, {"port", 22}},
         {{"aktion", "tcp"}, {"host", "192.168.1.5"}, {"port", 22}},
         ""},
        {{{"aktion", "tcp"}, {"port", 22}}, nullptr, "Feld „host“ fehlt."},
        {{{"aktion", "tcp"}, {"host", "192.168.1.5"}, {"port", "22"}},
         nullptr,
         "Feld „port“ (1–65535) fehlt."},
        {{{"aktion", "tcp"}, {"host", "192.168.1.5"}, {"port", 0}}, nullptr, "Feld „port“ (1–65535) fehlt."},
        {{{"aktion", "tcp"}, {"host", "192.168.1.5"}, {"port", 70000}},
         nullptr,
         "Feld „port“ (1–65535) fehlt."},
        {{{"aktion", "tcp"}, {"host", "192.168.1.5"}, {"port", 22.0}},
         nullptr,
         "Feld „port“ (1–65535) fehlt."},
        {{{"aktion", "tcp"}, {"host", "192.168.1.5"}, {"port", -22}},
         nullptr,
         "Feld „port“ (1–65535) fehlt."},
        {{{"aktion", "tcp"}, {"host", "169.254.10.10"}, {"port", 1}},
         {{"aktion", "tcp"}, {"host", "169.254.10.10"}, {"port", 1}},
         ""},
        {{{"aktion", "tcp"}, {"host", "172.31.255.255"}, {"port", 65535}},
         {{"aktion", "tcp"}, {"host", "172.31.255.255"}, {"port", 65535}},
         ""},
        {{{"aktion", "tcp"}, {"host", "172.32.0.1"}, {"port", 1}},
         nullptr,
         "Adresse 172.32.0.1" + privat_nur},
        {{{"aktion", "tcp"}, {"host", "127.0.0.1"}, {"port", 1}}, nullptr, "Adresse 127.0.0.1" + privat_nur},
        {{{"aktion", "adb"}, {"befehl", "devices"}, {"ziel", "192.168.1.50"}},
         {{"aktion", "adb"}, {"befehl", "devices"}, {"ziel", "192.168.1.50"}},
         ""},
        {{{"aktion", "adb"}, {"befehl", "devices"}},
         {{"aktion", "adb"}, {"befehl", "devices"}, {"ziel", nullptr}},
         ""},
        {{{"aktion", "adb"}},
         nullptr,
         "Feld „befehl“ fehlt (z. B. devices oder shell getprop ro.product.model)."},
        {{{"aktion", "adb"}, {"befehl", "devices"}, {"ziel", "192.168.1.50:abc"}},
         nullptr,
         "Port im Ziel ungültig."},
        {{{"aktion", "adb"}, {"befehl", "devices"}, {"ziel", "192.168.1.50:"}},
         nullptr,
         "Port im Ziel ungültig."},
        {{{"aktion", "adb"}, {"befehl", "shell ls && reboot"}},
         nullptr,
         "Sonderzeichen (; | & ` $ > < \\ ( )) sind im adb-Befehl nicht erlaubt."},
        {{{"aktion", "adb"}, {"befehl", "shell ls\nreboot"}},
         nullptr,
         "Sonderzeichen (; | & ` $ > < \\ ( )) sind im adb-Befehl nicht erlaubt."},
        {{{"aktion", "shell"}, {"befehl", std::string(2000, 'x')}, {"ordner", "projekte/alt"}},
         {{"aktion", "shell"}, {"befehl", std::string(2000, 'x')}, {"ordner", "projekte/alt"}},
         ""},
        {{{"aktion", "shell"}, {"befehl", umlaute(2001)}}, nullptr, "befehl zu lang (max. 2000 Zeichen)."},
        {{{"aktion", "shell"}}, nullptr, "Feld „befehl“ fehlt."},
    };
    for (const auto& f : faelle) {
        auto aus = heimnetz::heimnetz_werkzeug(f.args);
        if (f.auftrag.is_null()) {
            ASSERT_EQ(aus.index(), 1u) << f.args.dump();
            EXPECT_EQ(std::get<1>(aus), f.text) << f.args.dump();
        } else {
            ASSERT_EQ(aus.index(), 0u) << f.args.dump() << " " << std::get<1>(aus);
            EXPECT_EQ(std::get<0>(aus), f.auftrag) << f.args.dump();
        }
    }
    for (const char* ordner : {"../x", "a/../b", "C:\\x", "/tmp", "\\\\server", "a\\.."}) {
        auto aus = heimnetz::heimnetz_werkzeug({{"aktion", "shell"}, {"befehl", "ls"}, {"ordner", ordner}});
        ASSERT_EQ(aus.index(), 1u) << ordner;
        EXPECT_EQ(std::get<1>(aus),
                  "ordner muss ein Unterordner von zelta-arbeit sein (kein .., kein absoluter Pfad).");
    }
    EXPECT_EQ(
        heimnetz::heimnetz_werkzeug({{"aktion", "shell"}, {"befehl", "ls"}, {"ordner", "a/..b"}}).index(),
        0u);
}

TEST(HeimnetzAuftrag, WartezeitAusDerEinstellung) {
    test::TempOrdner ordner;
    auto zustand = ereignisse::zustand_anlegen(ordner / "zelta.db", programm::konfig_vorgabe());
    auto db = zustand.db();
    EXPECT_EQ(heimnetz::wartezeit_lesen(db.verbindung()), 60u);
    for (const auto& [wert, sekunden] :
         std::vector<std::pair<std::string, uint64_t>>{{"+30", 30},
                                                       {"0", 0},
                                                       {"-5", 60},
                                                       {" 30", 60},
                                                       {"abc", 60},
                                                       {"", 60},
                                                       {"99999999999999999999", 60}}) {
        db::einstellung_setzen(db.verbindung(), "heimnetz.wartezeit", wert);
        EXPECT_EQ(heimnetz::wartezeit_lesen(db.verbindung()), sekunden) << wert;
    }
}

// The owner "o" and the members "m" and "z" (to whom the owner flag can pass).
class Heimnetz : public ::testing::Test {
  protected:
    static constexpr int64_t START = 1'906'545'600'000;
    test::TempOrdner ordner;
    http::Lauscher lauscher = std::get<http::Lauscher>(http::Lauscher::binden("127.0.0.1:0"));
    std::shared_ptr<lib::Handuhr> uhr = std::make_shared<lib::Handuhr>(START);
    ereignisse::ServerZustand zustand = zustand_mit_uhr();
    http::Router router = heimnetz::router();
    std::thread dienst;
    std::string owner, mitglied, zweiter;

    ereignisse::ServerZustand zustand_mit_uhr() {
        auto z = ereignisse::zustand_anlegen(ordner / "zelta.db", programm::konfig_vorgabe());
        z.uhr_zeiger = uhr;
        return z;
    }
    void SetUp() override {
        router.einbinden(bruecke::router());
        dienst = std::thread([this] { lauscher.bedienen(router, zustand, 4); });
        test::konto_anlegen(zustand, {.id = "o", .rolle = "staff", .hauptnutzer = true});
        test::konto_anlegen(zustand, {.id = "m"});
        test::konto_anlegen(zustand, {.id = "z"});
        owner = test::sitzung_anlegen(zustand, {.konto = "o"});
        mitglied = test::sitzung_anlegen(zustand, {.konto = "m"});
        zweiter = test::sitzung_anlegen(zustand, {.konto = "z"});
    }
    void TearDown() override {
        // The relay lives as long as the process: the switch going off forgets the accounts' PCs.
        EXPECT_EQ(schalter(owner, false).status, 200);
        EXPECT_EQ(schalter(owner, true).status, 200);
        lauscher.beenden();
        dienst.join();
    }
    test::HttpAntwort schalter(const std::string& token, bool an) {
        return test::anfrage(lauscher.port(), "PUT", "/api/v1/heimnetz/schalter",
                             {.token = token, .koerper = json{{"an", an}}.dump()});
    }
    json status() {
        auto a = test::anfrage(lauscher.port(), "GET", "/api/v1/heimnetz/status", {.token = owner});
        EXPECT_EQ(a.status, 200) << a.koerper;
        return json::parse(a.koerper, nullptr, false);
    }
    std::unique_ptr<test::FakePc> pc(const std::string& name, const std::string& token = "") {
        return std::make_unique<test::FakePc>(lauscher.port(), token.empty() ? owner : token, name);
    }
    // The tool call of the owner on a thread of its own, as a run's step makes it.
    std::future<std::pair<std::string, bool>> senden(const json& args,
                                                     std::shared_ptr<std::atomic<bool>> stopp = nullptr) {
        return std::async(std::launch::async, [this, args, stopp] {
            return heimnetz::werkzeug(zustand, "o", args, [stopp] { return stopp && stopp->load(); });
        });
    }
    // Until the sender is waiting: its time limit is a timer on the hand clock.
    void bis_wartend(size_t timer) {
        ASSERT_TRUE(test::warten_bis([&] { return uhr->wartend() >= timer; }));
    }
    std::string ergebnis_text(std::future<std::pair<std::string, bool>>& f, bool fehler) {
        if (f.wait_for(10s) != std::future_status::ready) {
            ADD_FAILURE() << "Das Werkzeug wartet noch.";
            uhr->vorstellen(std::chrono::hours(1));
        }
        auto [text, f_] = f.get();
        EXPECT_EQ(f_, fehler) << text;
        return text;
    }
    std::string fehler_kennung(const test::HttpAntwort& a) {
        return json::parse(a.koerper, nullptr, false).value("fehler", "");
    }
};

TEST_F(Heimnetz, KoppelnGibtEinenTokenNurFuerDiesenPc) {
    auto koppeln = [&](const std::string& token, const std::string& name) {
        return test::anfrage(lauscher.port(), "POST", "/api/v1/heimnetz/koppeln",
                             {.token = token, .koerper = json{{"name", name}}.dump()});
    };
    auto erst = koppeln(owner, "  Büro-PC \t");
    ASSERT_EQ(erst.status, 200) << erst.koerper;
    const json a = json::parse(erst.koerper);
    const std::string token = a["token"];
    EXPECT_TRUE(std::regex_match(token, std::regex("zxpr_[0-9a-f]{64}"))) << token;
    EXPECT_TRUE(std::regex_match(a["id"].get<std::string>(), std::regex("[0-9a-f]{20}")));
    EXPECT_EQ(
        test::zeile_lesen(zustand, "SELECT konto_id, name, bereich, token_hash, widerrufen_at IS NULL AS "
                                   "gueltig FROM programm_tokens WHERE id='" +
                                       a["id"].get<std::string>() + "'"),
        (json{{"konto_id", "o"},
              {"name", "Heimnetz Büro-PC"},
              {"bereich", "/api/v1/heimnetz/"},
              {"token_hash", lib::sha256_hex(token)},
              {"gueltig", 1}}));
    // The token is the PC's credential on the home-network routes, and nowhere else.
    EXPECT_EQ(
        test::anfrage(lauscher.port(), "GET", "/api/v1/heimnetz/abholen?warten=0", {.token = token}).status,
        200);
    auto draussen = test::anfrage(lauscher.port(), "GET", "/api/v1/bedienen/geraet", {.token = token});
    EXPECT_EQ(draussen.status, 403) << draussen.koerper;

    // Pairing the same PC again revokes its earlier token; another PC keeps its own.
    auto anderer = json::parse(koppeln(owner, "Wohnzimmer").koerper)["token"].get<std::string>();
    auto neu = koppeln(owner, "Büro-PC");
    ASSERT_EQ(neu.status, 200);
    EXPECT_EQ(
        test::anfrage(lauscher.port(), "GET", "/api/v1/heimnetz/abholen?warten=0", {.token = token}).status,
        401);
    for (const auto& t : {anderer, json::parse(neu.koerper)["token"].get<std::string>()})
        EXPECT_EQ(
            test::anfrage(lauscher.port(), "GET", "/api/v1/heimnetz/abholen?warten=0", {.token = t}).status,
            200);
    EXPECT_EQ(test::zeile_lesen(zustand,
                                "SELECT COUNT(*) AS n FROM programm_tokens WHERE name='Heimnetz Büro-PC' AND "
                                "widerrufen_at IS NULL"),
              (json{{"n", 1}}));

    struct Fall {
        std::string token, name;
        int status;
        std::string fehler;
    };
    for (const auto& f : std::vector<Fall>{{owner, umlaute(60), 200, ""},
                                           {owner, umlaute(61), 400, "heimnetz_name"},
                                           {owner, "   ", 400, "heimnetz_name"},
                                           {mitglied, "PC", 403, "verboten"}}) {
        auto antwort = koppeln(f.token, f.name);
        EXPECT_EQ(antwort.status, f.status) << f.name << " " << antwort.koerper;
        if (!f.fehler.empty()) {
            EXPECT_EQ(fehler_kennung(antwort), f.fehler);
        }
    }
    auto ohne_name = test::anfrage(lauscher.port(), "POST", "/api/v1/heimnetz/koppeln",
                                   {.token = owner, .koerper = json{{"name", 5}}.dump()});
    EXPECT_EQ(ohne_name.status, 422) << ohne_name.koerper;
}

TEST_F(Heimnetz, AuftragGehtZumPcUndSeinErgebnisZurueck) {
    auto buero = pc("Buero");
    struct Fall {
        bool ok;
        std::string pc_text, erwartet;
        bool fehler;
    };
    const std::string lang = umlaute(25000);
    for (const auto& f : std::vector<Fall>{
             {true, "CPU 3 %", "über PC Buero im Heimnetz:\nCPU 3 %", false},
             {false, "Zugriff verweigert", "über PC Buero im Heimnetz – Fehler: Zugriff verweigert", true},
             {true, lang, "über PC Buero im Heimnetz:\n" + umlaute(20000), false},
         }) {
        // The PC's long poll waits for the job; the sender's queueing wakes it.
        auto abgeholt = std::async(std::launch::async, [&] { return buero->auftrag(25); });
        ASSERT_TRUE(test::warten_bis([&] { return !heimnetz::pcs_verbunden(zustand, "o").empty(); }));
        auto f_ = senden({{"aktion", "tcp"}, {"host", "192.168.1.5"}, {"port", 22}, {"id", "vom-modell"}});
        ASSERT_EQ(abgeholt.wait_for(10s), std::future_status::ready);
        json auftrag = abgeholt.get();
        ASSERT_TRUE(auftrag.is_object()) << auftrag.dump();
        const std::string id = auftrag.value("id", "");
        EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{16}"))) << id;
        EXPECT_EQ(
            auftrag,
            (json{{"aktion", "tcp"}, {"host", "192.168.1.5"}, {"port", 22}, {"owner", true}, {"id", id}}));
        auto gepostet = buero->ergebnis(id, f.ok, f.pc_text);
        EXPECT_EQ(gepostet.status, 200) << gepostet.koerper;
        EXPECT_EQ(json::parse(gepostet.koerper), (json{{"ok", true}}));
        EXPECT_EQ(ergebnis_text(f_, f.fehler), f.erwartet);
        // A result comes once; the second post finds nothing waiting.
        auto zweimal = buero->ergebnis(id, true, "nochmal");
        EXPECT_EQ(zweimal.status, 404);
        EXPECT_EQ(fehler_kennung(zweimal), "nicht_gefunden");
    }
}

TEST_F(Heimnetz, AuftraegeEinesPcsInIhrerReihenfolge) {
    auto buero = pc("Buero");
    buero->auftrag(0);
    auto erster = senden({{"aktion", "messen"}});
    bis_wartend(1);
    auto zweiter_ = senden({{"aktion", "scan"}});
    bis_wartend(2);
    json a = buero->auftrag(0), b = buero->auftrag(0);
    ASSERT_TRUE(a.is_object() && b.is_object()) << a.dump() << b.dump();
    EXPECT_EQ(a["aktion"], "messen");
    EXPECT_EQ(b["aktion"], "scan");
    EXPECT_NE(a["id"], b["id"]);
    // Each sender gets only its own result.
    EXPECT_EQ(buero->ergebnis(b["id"], true, "zwei").status, 200);
    EXPECT_EQ(buero->ergebnis(a["id"], true, "eins").status, 200);
    EXPECT_EQ(ergebnis_text(erster, false), "über PC Buero im Heimnetz:\neins");
    EXPECT_EQ(ergebnis_text(zweiter_, false), "über PC Buero im Heimnetz:\nzwei");
}

TEST_F(Heimnetz, FremdeKontenHolenNichtsUndAntwortenNicht) {
    auto buero = pc("Buero");
    buero->auftrag(0);
    auto gesendet = senden({{"aktion", "messen"}});
    bis_wartend(1);
    // A member may neither pair nor fetch nor answer.
    for (const auto& [methode, ziel, koerper] :
         std::vector<std::tuple<std::string, std::string, std::string>>{
             {"GET", "/api/v1/heimnetz/abholen?warten=0", ""},
             {"POST", "/api/v1/heimnetz/ergebnis", json{{"id", "x"}, {"ok", true}, {"text", "t"}}.dump()},
             {"GET", "/api/v1/heimnetz/status", ""},
             {"PUT", "/api/v1/heimnetz/schalter", json{{"an", false}}.dump()}}) {
        auto a = test::anfrage(lauscher.port(), methode, ziel, {.token = mitglied, .koerper = koerper});
        EXPECT_EQ(a.status, 403) << ziel << " " << a.koerper;
    }
    json auftrag = buero->auftrag(0);
    ASSERT_TRUE(auftrag.is_object());
    // The owner flag passes to "z" while the job waits: z's PC fetches from its own queue and
    // cannot answer the job queued for "o".
    auto wechseln = [&](const std::string& von, const std::string& zu) {
        zustand.db()->exec("UPDATE konten SET hauptnutzer=0 WHERE id='" + von + "'");
        zustand.db()->exec("UPDATE konten SET hauptnutzer=1 WHERE id='" + zu + "'");
    };
    wechseln("o", "z");
    {
        auto fremd = pc("Buero", zweiter);
        EXPECT_TRUE(fremd->auftrag(0).is_null());
        auto falsch = fremd->ergebnis(auftrag["id"], true, "untergeschoben");
        EXPECT_EQ(falsch.status, 404) << falsch.koerper;
        EXPECT_EQ(schalter(zweiter, false).status, 200);
    }
    wechseln("z", "o");
    EXPECT_EQ(gesendet.wait_for(200ms), std::future_status::timeout);
    EXPECT_EQ(buero->ergebnis(auftrag["id"], true, "echt").status, 200);
    EXPECT_EQ(ergebnis_text(gesendet, false), "über PC Buero im Heimnetz:\necht");
    auto ohne = test::anfrage(lauscher.port(), "GET", "/api/v1/heimnetz/abholen?warten=0");
    EXPECT_EQ(ohne.status, 401);
}

TEST_F(Heimnetz, ZeitlimitAufDerUhrDesServers) {
    zustand.db()->exec("INSERT INTO einstellungen(schluessel, wert) VALUES ('heimnetz.wartezeit', '30')");
    auto buero = pc("Buero");
    buero->auftrag(0);
    const std::string zeitlimit =
        "PC Buero hat nicht rechtzeitig geantwortet (Zeitlimit) – Heimnetz-Auftrag abgebrochen.";

    // Not fetched in time: withdrawn, so a later fetch does not carry it out.
    auto ungeholt = senden({{"aktion", "messen"}});
    bis_wartend(1);
    uhr->vorstellen(29s);
    EXPECT_EQ(ungeholt.wait_for(300ms), std::future_status::timeout);
    uhr->vorstellen(1s);
    EXPECT_EQ(ergebnis_text(ungeholt, true), zeitlimit);
    EXPECT_TRUE(buero->auftrag(0).is_null());

    // Fetched but not answered in time: a late result is refused.
    auto geholt = senden({{"aktion", "messen"}});
    bis_wartend(1);
    json auftrag = buero->auftrag(0);
    ASSERT_TRUE(auftrag.is_object());
    uhr->vorstellen(30s);
    EXPECT_EQ(ergebnis_text(geholt, true), zeitlimit);
    EXPECT_EQ(buero->ergebnis(auftrag["id"], true, "zu spät").status, 404);

    // A waiting time of 0 gives up at once, after queueing and withdrawing the job.
    zustand.db()->exec("UPDATE einstellungen SET wert='0' WHERE schluessel='heimnetz.wartezeit'");
    auto sofort = senden({{"aktion", "messen"}});
    EXPECT_EQ(ergebnis_text(sofort, true), zeitlimit);
    EXPECT_TRUE(buero->auftrag(0).is_null());
}

TEST_F(Heimnetz, PcGiltFuenfundvierzigSekundenAlsVerbunden) {
    EXPECT_EQ(status(), (json{{"an", true}, {"verbunden", false}, {"pc", nullptr}}));
    EXPECT_EQ(senden({{"aktion", "messen"}}).get(),
              (std::pair<std::string, bool>{"PC-App nicht verbunden – Heimnetz nicht erreichbar", true}));
    auto buero = pc("Buero");
    buero->auftrag(0);
    uhr->vorstellen(44s);
    EXPECT_EQ(heimnetz::pcs_verbunden(zustand, "o"),
              (std::vector<std::pair<std::string, int64_t>>{{"Buero", 44}}));
    EXPECT_EQ(status(), (json{{"an", true}, {"verbunden", true}, {"pc", "Buero"}}));
    uhr->vorstellen(1s);
    EXPECT_EQ(status(), (json{{"an", true}, {"verbunden", false}, {"pc", nullptr}}));
    EXPECT_EQ(senden({{"aktion", "messen"}}).get().first,
              "PC-App nicht verbunden – Heimnetz nicht erreichbar");
    // A fetch without a name is the PC "PC"; a long name counts with its first 60 characters.
    auto ohne =
        test::anfrage(lauscher.port(), "GET", "/api/v1/heimnetz/abholen?warten=0", {.token = buero->token()});
    EXPECT_EQ(json::parse(ohne.koerper), (json{{"an", true}, {"auftrag", nullptr}}));
    std::string lang;
    for (int i = 0; i < 70; ++i)
        lang += "%C3%A4";
    EXPECT_EQ(test::anfrage(lauscher.port(), "GET", "/api/v1/heimnetz/abholen?warten=0&name=" + lang,
                            {.token = buero->token()})
                  .status,
              200);
    EXPECT_EQ(heimnetz::pcs_verbunden(zustand, "o"),
              (std::vector<std::pair<std::string, int64_t>>{{"PC", 0}, {umlaute(60), 0}}));
}

TEST_F(Heimnetz, WahlDesPcs) {
    auto buero = pc("Buero"), wohnzimmer = pc("wohnzimmer");
    buero->auftrag(0);
    wohnzimmer->auftrag(0);
    auto waehlen = [&](std::optional<std::string> wunsch, std::optional<std::string> haupt = std::nullopt) {
        auto w = heimnetz::pc_waehlen(zustand, "o", wunsch, haupt);
        return w.index() == 0 ? "=" + std::get<0>(w) : std::get<1>(w);
    };
    EXPECT_EQ(waehlen(std::nullopt),
              "Mehrere PCs verbunden (Buero, wohnzimmer) – bitte oben im Glutofen-Tab den PC wählen.");
    EXPECT_EQ(waehlen(" WOHNZIMMER "), "=wohnzimmer");
    EXPECT_EQ(waehlen(" Keller "), "Keller ist nicht verbunden.");
    EXPECT_EQ(waehlen("  "), waehlen(std::nullopt));
    EXPECT_EQ(status(), (json{{"an", true}, {"verbunden", true}, {"pc", nullptr}}));
    auto zwei = senden({{"aktion", "messen"}}).get();
    EXPECT_EQ(zwei.first, waehlen(std::nullopt));
    EXPECT_TRUE(buero->auftrag(0).is_null());

    // The desktop apps on the PCs decide: the one that runs the engine, then the main PC.
    auto app = [&](const std::string& id, const std::string& name, json faehigkeiten) {
        const std::string app_token = test::programm_token_anlegen(zustand, {.konto = "o"});
        auto a = std::make_unique<test::FakeApp>(lauscher.port(), app_token,
                                                 json{{"typ", "hallo"},
                                                      {"geraet_id", id},
                                                      {"pc", name},
                                                      {"fremd", true},
                                                      {"faehigkeiten", std::move(faehigkeiten)}},
                                                 [](const json&) { return std::nullopt; });
        EXPECT_TRUE(test::warten_bis([&] {
            for (const auto& g : bruecke::geraete_liste("o"))
                if (g.geraet_id == id)
                    return true;
            return false;
        }));
        return a;
    };
    {
        auto mit_engine = app("pc-b", "BUERO", {"engine"});
        auto ohne_engine = app("pc-w", "Wohnzimmer", {"pc_dateien"});
        EXPECT_EQ(waehlen(std::nullopt), "=Buero");
        EXPECT_EQ(waehlen(std::nullopt, "pc-w"), "=wohnzimmer");
        EXPECT_EQ(waehlen(std::nullopt, "pc-fehlt"), "=Buero");
    }
    EXPECT_TRUE(test::warten_bis([] { return bruecke::geraete_liste("o").empty(); }));
}

TEST_F(Heimnetz, StoppZiehtDenAuftragZurueck) {
    auto buero = pc("Buero");
    buero->auftrag(0);
    auto stopp = std::make_shared<std::atomic<bool>>(false);
    auto gesendet = senden({{"aktion", "messen"}}, stopp);
    bis_wartend(1);
    stopp->store(true);
    ASSERT_EQ(gesendet.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(gesendet.get(), (std::pair<std::string, bool>{std::string(bruecke::GESTOPPT), true}));
    EXPECT_TRUE(buero->auftrag(0).is_null());
}

TEST_F(Heimnetz, SchalterAusVerwirftDieWarteschlange) {
    zustand.db()->exec("INSERT INTO einstellungen(schluessel, wert) VALUES ('heimnetz.wartezeit', '30')");
    auto buero = pc("Buero");
    buero->auftrag(0);
    auto gesendet = senden({{"aktion", "messen"}});
    bis_wartend(1);
    auto aus = schalter(owner, false);
    EXPECT_EQ(json::parse(aus.koerper), (json{{"ok", true}, {"an", false}}));
    EXPECT_EQ(test::zeile_lesen(zustand, "SELECT an FROM heimnetz_schalter WHERE konto_id='o'"),
              (json{{"an", 0}}));
    EXPECT_EQ(status(), (json{{"an", false}, {"verbunden", false}, {"pc", nullptr}}));
    EXPECT_EQ(json::parse(buero->abholen(0).koerper), (json{{"an", false}, {"auftrag", nullptr}}));
    // The sender ends by its time limit, without an outcome.
    uhr->vorstellen(30s);
    EXPECT_EQ(ergebnis_text(gesendet, true),
              "PC Buero hat nicht rechtzeitig geantwortet (Zeitlimit) – Heimnetz-Auftrag abgebrochen.");
    EXPECT_EQ(senden({{"aktion", "messen"}}).get().first,
              "Heimnetz für Chats ist in der Desktop-App ausgeschaltet.");
    // Switched on again, the PC's next fetch makes it live again.
    EXPECT_EQ(json::parse(schalter(owner, true).koerper), (json{{"ok", true}, {"an", true}}));
    buero->auftrag(0);
    EXPECT_EQ(status()["pc"], "Buero");
    auto kaputt = test::anfrage(lauscher.port(), "PUT", "/api/v1/heimnetz/schalter",
                                {.token = owner, .koerper = json{{"an", "ja"}}.dump()});
    EXPECT_EQ(kaputt.status, 422);
}

TEST(HeimnetzAuftrag, EngineLadenPrueftDieOptionen) {
    struct Fall {
        json koerper;
        std::string fehler; // empty: accepted
    };
    const std::vector<Fall> faelle = {
        {{{"modell", "qwen3-30b.Q4_K_M"}}, ""},
        {{{"modell", std::string(120, 'a')},
          {"qstufe", "Q4_K_M"},
          {"karten", {1, 0, 1}},
          {"kv_k", "q8_0"},
          {"kontext", 1000000}},
         ""},
        {{{"modell", "m"}, {"karten", json::array()}}, ""},
        {json::object(), "engine_modell"},
        {{{"modell", "qwen 3"}}, "engine_modell"},
        {{{"modell", "a/b"}}, "engine_modell"},
        {{{"modell", "modäll"}}, "engine_modell"},
        {{{"modell", std::string(121, 'a')}}, "engine_modell"},
        {{{"modell", "m"}, {"qstufe", "Q4-K"}}, "engine_qstufe"},
        {{{"modell", "m"}, {"karten", {16}}}, "engine_karten"},
        {{{"modell", "m"}, {"kv_k", "Q8_0"}}, "engine_kv"},
        {{{"modell", "m"}, {"kv_v", ""}}, "engine_kv"},
        {{{"modell", "m"}, {"kontext", 0}}, "engine_kontext"},
        {{{"modell", "m"}, {"kontext", 1000001}}, "engine_kontext"},
        {{{"modell", "m"}, {"karten", {-1}}}, "422"},
        {{{"modell", "m"}, {"karten", {1.5}}}, "422"},
        {{{"modell", "m"}, {"kontext", "100"}}, "422"},
        {{{"modell", 5}}, "422"},
    };
    for (const auto& f : faelle) {
        std::string fehler;
        json auftrag;
        try {
            auftrag = heimnetz::engine_auftrag_bauen(f.koerper);
        } catch (const lib::Fehler& e) {
            EXPECT_EQ(e.status, 400) << f.koerper.dump();
            fehler = e.kennung;
        } catch (const lib::TextFehler& e) {
            fehler = std::to_string(e.status);
        }
        EXPECT_EQ(fehler, f.fehler) << f.koerper.dump();
        if (f.fehler.empty()) {
            // Exactly the options given go to the PC, unchanged.
            json erwartet = f.koerper;
            erwartet["aktion"] = "engine_laden";
            EXPECT_EQ(auftrag, erwartet);
        }
    }
}

TEST_F(Heimnetz, EngineLadenUeberDenPc) {
    zustand.db()->exec("INSERT INTO einstellungen(schluessel, wert) VALUES ('heimnetz.wartezeit', '30')");
    auto laden = [&](const std::string& token, const std::string& abfrage = "") {
        return std::async(std::launch::async, [this, token, abfrage] {
            return test::anfrage(
                lauscher.port(), "POST", "/api/v1/engine/pc/laden" + abfrage,
                {.token = token, .koerper = json{{"modell", "qwen3"}, {"karten", {0}}}.dump()});
        });
    };
    auto kennung = [&](std::future<test::HttpAntwort>& f) {
        auto a = f.get();
        return std::to_string(a.status) + " " + fehler_kennung(a);
    };
    auto ohne_pc = laden(owner);
    EXPECT_EQ(kennung(ohne_pc), "409 app_nicht_verbunden");
    auto fremd = laden(mitglied);
    EXPECT_EQ(kennung(fremd), "403 verboten");

    auto buero = pc("Buero"), wohnzimmer = pc("wohnzimmer");
    buero->auftrag(0);
    wohnzimmer->auftrag(0);
    auto mehrere = laden(owner);
    EXPECT_EQ(kennung(mehrere), "409 pc_waehlen");
    auto keller = laden(owner, "?geraet=Keller");
    EXPECT_EQ(kennung(keller), "409 pc_waehlen");

    // The wanted PC in other letter case gets the job; its answer is the engine's JSON.
    struct Fall {
        bool ok;
        std::string text;
        int status;
        std::string koerper_oder_kennung;
    };
    for (const auto& f : std::vector<Fall>{
             {true, R"({"geladen":true,"modell":"qwen3"})", 200, R"({"geladen":true,"modell":"qwen3"})"},
             {true, "geladen", 502, "engine_antwort"},
             {false, "Kein Speicher frei", 502, "engine_fehler"}}) {
        auto gesendet = laden(owner, "?geraet=WOHNZIMMER");
        json auftrag;
        ASSERT_TRUE(test::warten_bis([&] { return (auftrag = wohnzimmer->auftrag(0)).is_object(); }));
        EXPECT_EQ(auftrag, (json{{"aktion", "engine_laden"},
                                 {"modell", "qwen3"},
                                 {"karten", {0}},
                                 {"owner", true},
                                 {"id", auftrag["id"]}}));
        EXPECT_EQ(wohnzimmer->ergebnis(auftrag["id"], f.ok, f.text).status, 200);
        auto a = gesendet.get();
        EXPECT_EQ(a.status, f.status) << a.koerper;
        if (f.status == 200) {
            EXPECT_EQ(json::parse(a.koerper), json::parse(f.koerper_oder_kennung));
        } else {
            EXPECT_EQ(fehler_kennung(a), f.koerper_oder_kennung);
            EXPECT_EQ(json::parse(a.koerper)["meldung"],
                      f.ok ? "Die Engine-Antwort ist kein gültiges JSON." : f.text);
        }
    }
    EXPECT_TRUE(buero->auftrag(0).is_null());

    // No answer in time: 504, and the job is withdrawn.
    const size_t timer = uhr->wartend();
    auto still = laden(owner, "?geraet=Buero");
    bis_wartend(timer + 1);
    uhr->vorstellen(30s);
    EXPECT_EQ(kennung(still), "504 zeitlimit");
    EXPECT_TRUE(buero->auftrag(0).is_null());

    EXPECT_EQ(schalter(owner, false).status, 200);
    auto aus = laden(owner, "?geraet=Buero");
    EXPECT_EQ(kennung(aus), "409 heimnetz_aus");
}

} // namespace

namespace {

TEST_F(Heimnetz, PcEngineRoutenReichenDieAntwortDesPcsDurch) {
    auto buero = pc("Buero");
    buero->auftrag(0);
    std::mutex mutex;
    std::pair<bool, std::string> antwort{true, R"({"online":true,"modelle":["m1"]})"};
    buero->beantworten([&](const json&) -> std::optional<std::pair<bool, std::string>> {
        std::lock_guard sperre(mutex);
        return antwort;
    });
    auto setzen = [&](bool ok, std::string text) {
        std::lock_guard sperre(mutex);
        antwort = {ok, std::move(text)};
    };
    auto rufen = [&](const std::string& methode, const std::string& ziel, const std::string& token = "") {
        return test::anfrage(lauscher.port(), methode, ziel, {.token = token.empty() ? owner : token});
    };
    auto fehler = [](const test::HttpAntwort& a) { return json::parse(a.koerper, nullptr, false); };

    for (const auto& [methode, ziel] :
         std::vector<std::pair<std::string, std::string>>{{"GET", "/api/v1/engine/pc/stand"},
                                                          {"GET", "/api/v1/engine/pc/modelle?geraet=BUERO"},
                                                          {"POST", "/api/v1/engine/pc/starten"}}) {
        auto a = rufen(methode, ziel);
        EXPECT_EQ(a.status, 200) << ziel << a.koerper;
        EXPECT_EQ(json::parse(a.koerper, nullptr, false), (json{{"modelle", {"m1"}}, {"online", true}}))
            << ziel;
    }
    std::vector<std::string> aktionen;
    for (const auto& a : buero->auftraege()) {
        aktionen.push_back(a.value("aktion", ""));
        EXPECT_EQ(a["owner"], true);
    }
    EXPECT_EQ(aktionen, (std::vector<std::string>{"engine_stand", "engine_modelle", "engine_starten"}));

    EXPECT_EQ(
        json::parse(rufen("GET", "/api/v1/engine/pc/geraete").koerper),
        (json{{"geraete",
               {{{"engine", false}, {"haupt", false}, {"name", "Buero"}, {"zuletzt_s", 0}, {"ziel", true}}}},
              {"ziel", "Buero"}}));

    setzen(true, "kein json");
    auto kaputt = rufen("GET", "/api/v1/engine/pc/stand");
    EXPECT_EQ(kaputt.status, 502);
    EXPECT_EQ(fehler(kaputt), (json{{"fehler", "engine_antwort"},
                                    {"meldung", "Die Engine-Antwort ist kein gültiges JSON."}}));
    setzen(true, "{} {}");
    EXPECT_EQ(rufen("GET", "/api/v1/engine/pc/stand").status, 502);
    setzen(false, "Engine startet nicht.");
    EXPECT_EQ(fehler(rufen("POST", "/api/v1/engine/pc/starten")),
              (json{{"fehler", "engine_fehler"}, {"meldung", "Engine startet nicht."}}));

    auto keller = rufen("GET", "/api/v1/engine/pc/stand?geraet=%20Keller%20");
    EXPECT_EQ(keller.status, 409);
    EXPECT_EQ(fehler(keller), (json{{"fehler", "pc_waehlen"}, {"meldung", "Keller ist nicht verbunden."}}));
    EXPECT_EQ(rufen("GET", "/api/v1/engine/pc/stand?geraet=a&geraet=b").status, 400);
    EXPECT_EQ(fehler_kennung(rufen("GET", "/api/v1/engine/pc/stand", mitglied)), "verboten");
    EXPECT_EQ(fehler_kennung(rufen("GET", "/api/v1/engine/pc/geraete", mitglied)), "verboten");

    // The PC's token fetches and answers, but neither pairs another PC nor turns the switch.
    auto koppeln = test::anfrage(lauscher.port(), "POST", "/api/v1/heimnetz/koppeln",
                                 {.token = buero->token(), .koerper = json{{"name", "Neu"}}.dump()});
    EXPECT_EQ(koppeln.status, 403);
    EXPECT_EQ(fehler(koppeln),
              (json{{"fehler", "token_bereich"}, {"meldung", "Mit einem Programm-Token nicht möglich."}}));
    auto aus_vom_pc = schalter(buero->token(), false);
    EXPECT_EQ(aus_vom_pc.status, 403);
    EXPECT_EQ(fehler_kennung(aus_vom_pc), "token_bereich");
    EXPECT_EQ(status()["an"], true);

    ASSERT_EQ(schalter(owner, false).status, 200);
    auto aus = rufen("GET", "/api/v1/engine/pc/stand");
    EXPECT_EQ(aus.status, 409);
    EXPECT_EQ(fehler(aus), (json{{"fehler", "heimnetz_aus"},
                                 {"meldung", "Heimnetz für Chats ist in der Desktop-App ausgeschaltet."}}));
    EXPECT_EQ(json::parse(rufen("GET", "/api/v1/engine/pc/geraete").koerper),
              (json{{"geraete", json::array()}, {"ziel", nullptr}}));
}

} // namespace
