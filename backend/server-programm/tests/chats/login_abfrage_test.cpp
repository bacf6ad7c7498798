// Website sign-in requests end to end on the real server over loopback: the agent's tool call in
// an account's chat (the real tool step), the event for the popup, the user's answer on the answer
// route, and the fill command reaching a fake extension over its real link. No value may show up
// anywhere but in the fill command.
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "agent/agent.hpp"
#include "browser/browser.hpp"
#include "db/db.hpp"
#include "ereignisse/ereignisse.hpp"
#include "erweiterung_server.hpp"
#include "konnektoren/konnektoren.hpp"
#include "lib/lib.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"
#include "totp_gegenstelle.hpp"
#include "werkzeuge/werkzeuge.hpp"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using test::FakeErweiterung;
using test::gut;

const json GEFUELLT = gut({{"feld", "user"}, {"abgelehnt", false}});
const json ABGELEHNT = gut({{"feld", "otp"}, {"abgelehnt", true}});
const std::string PASSWORT = "Pw-streng-geheim-7";

class LoginAbfrage : public test::ErweiterungsServer {
  protected:
    std::string token;
    std::stop_source stopp;
    std::optional<ereignisse::EreignisSender::Empfaenger> empfaenger;

    void SetUp() override {
        ErweiterungsServer::SetUp();
        token = koppeln(sitzung);
        empfaenger.emplace(zustand.ereignisse->abonnieren("k"));
        test::nachricht_anlegen(zustand, {.id = "n", .chat = "ck", .rolle = "ki", .zustand = "laeuft"});
    }
    std::unique_ptr<FakeErweiterung> erweiterung(const json& fuellen) {
        return std::make_unique<FakeErweiterung>(lauscher.port(), "/api/v1/pc-erweiterung/ws?token=" + token,
                                                 "Laptop", std::map<std::string, json>{{"fuellen", fuellen}});
    }
    // The browser tool's sign-in action through the real tool step of account k's chat.
    std::future<agent::WerkzeugErgebnis> rufen(const json& args) {
        return std::async(std::launch::async, [this, args] {
            agent::LaufKontext k;
            k.zustand = zustand;
            k.konto_id = "k";
            k.chat_id = "ck";
            k.nachricht_id = "n";
            k.ordner = arbeit("k");
            std::filesystem::create_directories(k.ordner);
            k.ort = "geraet";
            k.werkzeug_modus = "automatisch";
            k.gestoppt = std::make_shared<std::atomic<bool>>(false);
            k.stopp = stopp.get_token();
            k.geraete = chats::geraete_zugang(zustand, "k", "ck");
            // The loop resolves the browser tool's action to its single tool before the step.
            auto ziel =
                std::get<werkzeuge::AufloesungZiel>(werkzeuge::sammel_aktion_aufloesen("browser", args));
            return agent::werkzeug_schritt(k, {"call_" + lib::zufall_kennung(4), ziel.name, ziel.argumente});
        });
    }
    // The next sign-in event of account k.
    json ereignis() {
        for (int i = 0; i < 100; ++i) {
            auto e = empfaenger->empfangen(100ms);
            if (e && e->inhalt->value("art", "") == "login_abfrage")
                return *e->inhalt;
        }
        ADD_FAILURE() << "kein Ereignis login_abfrage";
        return json::object();
    }
    test::HttpAntwort antworten(const std::string& id, const json& koerper, const std::string& s = {}) {
        return test::anfrage(lauscher.port(), "POST", "/api/v1/browser/login/" + id,
                             {.token = s.empty() ? sitzung : s, .koerper = koerper.dump()});
    }
    size_t offen() {
        auto& r = login_abfrage::offene_abfragen();
        std::lock_guard sperre(r.mutex);
        return r.offen.size();
    }
    // Every byte the server wrote to its database.
    std::string datenbank_bytes() {
        std::string aus;
        for (const char* name : {"zelta.db", "zelta.db-wal"})
            if (std::filesystem::exists(ordner / name))
                aus += test::datei_lesen(ordner / name);
        return aus;
    }
};

TEST_F(LoginAbfrage, AntwortFuelltSpeichertUndDerZweiteAufrufFuelltSofort) {
    // What the process prints while the values travel; an early end of the test still ends it.
    struct Mitschnitt {
        std::optional<std::pair<std::string, std::string>> text;
        Mitschnitt() {
            testing::internal::CaptureStdout();
            testing::internal::CaptureStderr();
        }
        const std::pair<std::string, std::string>& beenden() {
            if (!text)
                text.emplace(testing::internal::GetCapturedStdout(), testing::internal::GetCapturedStderr());
            return *text;
        }
        ~Mitschnitt() { beenden(); }
    } mitschnitt;
    std::vector<json> ereignisse;
    {
        auto e = erweiterung(GEFUELLT);
        auto r = rufen({{"aktion", "login_abfragen"},
                        {"seite", "https://Shop.Beispiel.de:8443/login?x=1"},
                        {"felder", {{"passwort", "#pw"}}},
                        {"geraet", " Laptop "}});
        json ev = ereignis();
        ereignisse.push_back(ev);
        ASSERT_EQ(ev.size(), 4u) << ev.dump();
        EXPECT_EQ(ev["art"], "login_abfrage");
        EXPECT_EQ(ev["modus"], "login");
        EXPECT_EQ(ev["seite"], "shop.beispiel.de");
        const std::string id = ev["id"];
        EXPECT_EQ(id.size(), 32u);
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);

        // Input errors leave the request open; another account never sees it.
        auto leer = antworten(id, {{"benutzer", "   "}, {"passwort", PASSWORT}});
        EXPECT_EQ(leer.status, 400);
        EXPECT_EQ(leer.koerper, R"({"fehler":"Benutzername und Passwort eintragen."})");
        auto fremd = antworten(id, {{"abbruch", true}}, sitzung2);
        EXPECT_EQ(fremd.status, 404);
        EXPECT_EQ(fremd.koerper, R"({"fehler":"Diese Abfrage gibt es nicht mehr."})");
        EXPECT_EQ(antworten(id, {{"speichern", "ja"}}).status, 422);
        EXPECT_EQ(r.wait_for(100ms), std::future_status::timeout);
        EXPECT_EQ(offen(), 1u);

        auto a = antworten(
            id, {{"benutzer", " eva "}, {"passwort", PASSWORT}, {"speichern", true}, {"code", "1"}});
        EXPECT_EQ(a.status, 200) << a.koerper;
        EXPECT_EQ(a.koerper, R"({"ergebnis":"Login eingetragen","gespeichert":true,"ok":true})");
        ASSERT_EQ(r.wait_for(10s), std::future_status::ready);
        auto ergebnis = r.get();
        EXPECT_EQ(ergebnis.text, "Login eingetragen");
        EXPECT_FALSE(ergebnis.fehler);
        EXPECT_EQ(offen(), 0u);
        EXPECT_EQ(antworten(id, {{"abbruch", true}}).status, 404);

        // The second call finds the stored login and fills at once, without asking.
        r = rufen({{"aktion", "login_abfragen"}, {"seite", "shop.beispiel.de"}});
        ASSERT_EQ(r.wait_for(10s), std::future_status::ready);
        ergebnis = r.get();
        EXPECT_EQ(ergebnis.text, "Login eingetragen");
        EXPECT_FALSE(ergebnis.fehler);

        auto befehle = e->befehle();
        ASSERT_EQ(befehle.size(), 2u);
        EXPECT_EQ(befehle[0], json({{"befehl", "fuellen"},
                                    {"art", "login"},
                                    {"seite", "shop.beispiel.de"},
                                    {"tab", nullptr},
                                    {"felder", {{"passwort", "#pw"}}},
                                    {"benutzer", " eva "},
                                    {"passwort", PASSWORT}}));
        befehle[0]["felder"] = nullptr;
        EXPECT_EQ(befehle[1], befehle[0]);
    }
    while (auto weitere = empfaenger->empfangen(50ms))
        ereignisse.push_back(*weitere->inhalt);
    {
        auto db = zustand.db();
        auto wert = db::einstellung_lesen(db.verbindung(), "login.k.shop.beispiel.de");
        ASSERT_TRUE(wert);
        EXPECT_TRUE(wert->starts_with("v1:"));
    }
    const auto& [aus, fehler] = mitschnitt.beenden();
    for (const auto& [wo, text] :
         std::vector<std::pair<std::string, std::string>>{{"Ereignisse", json(ereignisse).dump()},
                                                          {"Datenbank", datenbank_bytes()},
                                                          {"stdout", aus},
                                                          {"stderr", fehler}})
        EXPECT_EQ(text.find(PASSWORT), std::string::npos) << wo;
}

TEST_F(LoginAbfrage, CodeAusSchluesselAbgelehntUndGespeichert) {
    auto uhr = std::make_shared<lib::Handuhr>(1'700'000'013'000);
    zustand.uhr_zeiger = uhr;
    const std::string b32 = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";
    const std::string adresse = "otpauth://totp/Shop:eva?secret=" + b32 + "&digits=8";
    auto e = erweiterung(ABGELEHNT);
    auto r = rufen({{"aktion", "code_abfragen"}, {"seite", "shop.beispiel.de"}, {"feld", 7}});
    json ev = ereignis();
    EXPECT_EQ(ev["modus"], "code");
    const std::string id = ev["id"];
    for (const char* falsch : {"12345", "123456789", "12 3456", "12345a"}) {
        auto a = antworten(id, {{"code", falsch}});
        EXPECT_EQ(a.status, 400) << falsch;
        EXPECT_EQ(a.koerper, R"({"fehler":"Code eingeben (6 Ziffern)."})") << falsch;
    }
    EXPECT_EQ(antworten(id, {{"schluessel", "otpauth://totp/x"}, {"code", "123456"}}).koerper,
              R"({"fehler":"Schlüssel ungültig: Base32-Text oder otpauth-Adresse einfügen."})");
    // The page still asks for the code: the request stays open and nothing is stored.
    auto abgelehnt = antworten(id, {{"schluessel", adresse}, {"speichern", true}});
    EXPECT_EQ(abgelehnt.status, 422);
    EXPECT_EQ(abgelehnt.koerper, R"({"fehler":"Der Code wurde abgelehnt. Neuen Code eingeben."})");
    EXPECT_EQ(offen(), 1u);
    {
        auto db = zustand.db();
        EXPECT_FALSE(db::einstellung_lesen(db.verbindung(), "totp.k.shop.beispiel.de"));
    }
    e.reset();
    EXPECT_EQ(antworten(id, {{"code", " 1234567 "}}).status, 502);
    e = erweiterung(GEFUELLT);
    auto a = antworten(id, {{"schluessel", adresse}, {"speichern", true}, {"code", "000000"}});
    EXPECT_EQ(a.koerper, R"({"ergebnis":"Code eingetragen","gespeichert":true,"ok":true})");
    ASSERT_EQ(r.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(r.get().text, "Code eingetragen");
    auto befehle = e->befehle();
    ASSERT_EQ(befehle.size(), 1u);
    const std::string erwartet = test::oathtool("--totp -d 8 -s 30 -b --now @1700000013 " + b32);
    EXPECT_EQ(befehle[0], json({{"befehl", "fuellen"},
                                {"art", "code"},
                                {"seite", "shop.beispiel.de"},
                                {"tab", nullptr},
                                {"felder", {{"code", ""}}},
                                {"code", erwartet}}));

    // The stored key answers the next request itself; rejected twice, the user is asked after all,
    // the second code one second into the next step.
    r = rufen({{"aktion", "code_abfragen"}, {"seite", "shop.beispiel.de"}, {"tab", 4}});
    ASSERT_EQ(r.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(r.get().text, "Code eingetragen");
    ASSERT_EQ(e->befehle().size(), 2u);
    EXPECT_EQ(e->befehle()[1]["tab"], 4);
    e = erweiterung(ABGELEHNT);
    const size_t jobs = uhr->wartend();
    r = rufen({{"aktion", "code_abfragen"}, {"seite", "shop.beispiel.de"}});
    ASSERT_TRUE(e->warten_auf(1));
    // The first fill's time limit and then the wait for the next step stand on the clock.
    ASSERT_TRUE(test::warten_bis([&] { return uhr->wartend() >= jobs + 2; }));
    uhr->vorstellen(27'999ms); // 1700000013 + 28 = one second into the next 30-second step
    EXPECT_FALSE(e->warten_auf(2));
    uhr->vorstellen(1ms);
    ASSERT_TRUE(e->warten_auf(2));
    EXPECT_EQ(e->befehle()[1]["code"], test::oathtool("--totp -d 8 -s 30 -b --now @1700000041 " + b32));
    ev = ereignis();
    EXPECT_EQ(ev["modus"], "code");
    EXPECT_EQ(antworten(ev["id"], {{"abbruch", true}, {"code", "123456"}}).koerper,
              R"({"ergebnis":"abgebrochen","ok":true})");
    ASSERT_EQ(r.wait_for(10s), std::future_status::ready);
    auto ergebnis = r.get();
    EXPECT_EQ(ergebnis.text, "abgebrochen");
    EXPECT_TRUE(ergebnis.fehler);
    EXPECT_EQ(e->befehle().size(), 2u);
}

TEST_F(LoginAbfrage, ZeitueberschreitungStoppUndUngueltigeSeite) {
    auto uhr = std::make_shared<lib::Handuhr>(1'700'000'000'000);
    zustand.uhr_zeiger = uhr;
    auto r = rufen({{"aktion", "login_abfragen"}, {"seite", "shop.beispiel.de"}});
    const std::string id = ereignis()["id"];
    ASSERT_TRUE(test::warten_bis([&] { return uhr->wartend() == 1; }));
    uhr->vorstellen(599'999ms);
    EXPECT_EQ(r.wait_for(200ms), std::future_status::timeout);
    uhr->vorstellen(1ms);
    ASSERT_EQ(r.wait_for(10s), std::future_status::ready);
    auto ergebnis = r.get();
    EXPECT_EQ(ergebnis.text, "Zeitüberschreitung");
    EXPECT_TRUE(ergebnis.fehler);
    EXPECT_EQ(antworten(id, {{"abbruch", true}}).status, 404);

    // A stopped run takes its open request with it.
    r = rufen({{"aktion", "code_abfragen"}, {"seite", "shop.beispiel.de"}});
    ereignis();
    EXPECT_EQ(offen(), 1u);
    stopp.request_stop();
    ASSERT_EQ(r.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(r.get().fehler);
    EXPECT_EQ(offen(), 0u);
    stopp = std::stop_source();

    for (const json& seite : {json("de"), json(42), json("co.uk"), json(nullptr)}) {
        r = rufen({{"aktion", "login_abfragen"}, {"seite", seite}});
        ASSERT_EQ(r.wait_for(10s), std::future_status::ready);
        ergebnis = r.get();
        EXPECT_EQ(ergebnis.text, "seite fehlt oder ist keine gültige Domain (z. B. shop.beispiel.de).")
            << seite;
        EXPECT_TRUE(ergebnis.fehler);
    }
    EXPECT_EQ(offen(), 0u);
}

} // namespace
