#pragma once
// The real server on loopback for the browser extension's tests: accounts "k" and "k2" with a
// session and a chat each ("ck", "ck2"), pairing through the route a user calls, and the browser
// tool through the real tool step.
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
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

using json = nlohmann::json;
using namespace std::chrono_literals;

// An extension on a real link: it says hello with its device name and answers each command by its
// word from the table (the answer without "id"); a word without an entry gets no answer.
class FakeErweiterung {
  public:
    FakeErweiterung(uint16_t port, const std::string& ziel, const std::string& geraet,
                    std::map<std::string, json> antworten)
        : v_(port, ziel, std::vector<std::pair<std::string, std::string>>{{"Origin", ID_HERKUNFT}}),
          antworten_(std::move(antworten)) {
        EXPECT_EQ((*v_.lesen(5s))["typ"], "willkommen");
        v_.senden({{"typ", "hallo"}, {"browser", "Chrome"}, {"version", "1.0"}, {"geraet", geraet}});
        // The link handles its messages in order: with the pong the hello has been taken in.
        v_.senden({{"typ", "ping"}});
        EXPECT_TRUE(v_.warten_auf("pong", 5s));
        leser_ = std::thread([this] {
            while (!ende_) {
                auto m = v_.lesen(50ms);
                if (!m || !m->contains("befehl"))
                    continue;
                std::optional<json> antwort;
                {
                    std::lock_guard s(mutex_);
                    befehle_.push_back(*m);
                    if (auto it = antworten_.find((*m)["befehl"].get<std::string>()); it != antworten_.end())
                        antwort = it->second;
                }
                wecker_.notify_all();
                if (antwort) {
                    (*antwort)["id"] = (*m)["id"];
                    v_.senden(*antwort);
                }
            }
        });
    }
    ~FakeErweiterung() {
        ende_ = true;
        leser_.join();
    }
    // The commands received so far, each without its "id" (which is checked to be fresh).
    std::vector<json> befehle() {
        std::lock_guard s(mutex_);
        std::vector<json> aus;
        for (json b : befehle_) {
            EXPECT_EQ(b["id"].get<std::string>().size(), 16u);
            b.erase("id");
            aus.push_back(std::move(b));
        }
        return aus;
    }
    bool warten_auf(size_t n) {
        std::unique_lock s(mutex_);
        return wecker_.wait_for(s, 5s, [&] { return befehle_.size() >= n; });
    }

  private:
    test::AppVerbindung v_;
    std::map<std::string, json> antworten_;
    std::mutex mutex_;
    std::condition_variable wecker_;
    std::vector<json> befehle_;
    std::atomic<bool> ende_{false};
    std::thread leser_;
};

inline nlohmann::json gut(nlohmann::json ergebnis) {
    return {{"ok", true}, {"ergebnis", std::move(ergebnis)}};
}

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
        // This machine counts as a foreign session (a virtual machine); the tests are the user's PC.
        ::setenv("ZELTA_GERAET_FREMD_TEST", "nein", 1);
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
