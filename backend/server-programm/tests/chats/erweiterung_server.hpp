#pragma once
// The real server on loopback for the browser extension's tests: accounts "k" and "k2" with a
// session and a chat each ("ck", "ck2"), pairing through the route a user calls, and the browser
// tool through the real tool step.
#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <variant>

#include <gtest/gtest.h>

#include "agent/agent.hpp"
#include "browser/browser.hpp"
#include "chats/antwort.hpp"
#include "ereignisse/ereignisse.hpp"
#include "http/http.hpp"
#include "programm/programm.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

namespace test {

// The origin the browser sends for our own extension.
inline const std::string ID_HERKUNFT = "chrome-extension://" + std::string(browser_ext::ERWEITERUNG_ID);

class ErweiterungsServer : public ::testing::Test {
  protected:
    explicit ErweiterungsServer(std::string art = "cloud") : art_(std::move(art)) {}
    std::string art_;
    TempOrdner ordner;
    http::Lauscher lauscher = std::get<http::Lauscher>(http::Lauscher::binden("127.0.0.1:0"));
    ereignisse::ServerZustand zustand = ereignisse::zustand_anlegen(ordner / "zelta.db", konfig());
    http::Router router = programm::router_bauen(zustand);
    std::thread dienst;
    std::string sitzung, sitzung2;

    ereignisse::ServerKonfig konfig() {
        auto c = programm::konfig_vorgabe();
        c.arbeit = ordner / "arbeit";
        c.art = art_;
        return c;
    }
    void SetUp() override {
        dienst = std::thread([this] { lauscher.bedienen(router, zustand, 2); });
        konto_anlegen(zustand, {.id = "k"});
        konto_anlegen(zustand, {.id = "k2"});
        sitzung = sitzung_anlegen(zustand, {.konto = "k"});
        sitzung2 = sitzung_anlegen(zustand, {.konto = "k2"});
        chat_anlegen(zustand, {.id = "ck", .konto = "k"});
        chat_anlegen(zustand, {.id = "ck2", .konto = "k2"});
    }
    void TearDown() override {
        // The registry outlives the listener: every link must be gone before the next test.
        EXPECT_TRUE(warten_bis([] {
            return !browser_ext::erweiterung_verbunden("k") && !browser_ext::erweiterung_verbunden("k2") &&
                   !browser_ext::erweiterung_da();
        }));
        lauscher.beenden();
        dienst.join();
    }
    // Pairs an extension for the session's account; the link token it is given.
    std::string koppeln(const std::string& token, const std::string& koerper = "{}") {
        auto a = anfrage(lauscher.port(), "POST", "/api/v1/pc-erweiterung/koppeln",
                         {.token = token, .koerper = koerper});
        EXPECT_EQ(a.status, 200) << a.koerper;
        return nlohmann::json::parse(a.koerper).value("token", "");
    }
    std::filesystem::path arbeit(const std::string& konto) { return ordner.pfad() / "arbeit" / konto; }
    // The browser tool through the real tool step of a chat of the account on the user's device.
    agent::WerkzeugErgebnis werkzeug(const std::string& konto, const nlohmann::json& args) {
        agent::LaufKontext k;
        k.zustand = zustand;
        k.konto_id = konto;
        k.chat_id = "c" + konto;
        k.ordner = arbeit(konto);
        std::filesystem::create_directories(k.ordner);
        k.ort = "geraet";
        k.werkzeug_modus = "automatisch";
        k.gestoppt = std::make_shared<std::atomic<bool>>(false);
        k.geraete = chats::geraete_zugang(zustand, konto);
        return agent::werkzeug_schritt(k, {"call_1", "browser_steuern", args});
    }
};

} // namespace test
