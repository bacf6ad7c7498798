#pragma once
// The bridge's routes in process on a loopback listener, with account "k" and the pairing token
// its desktop app links with.
#include "bruecke/bruecke.hpp"
#include "ereignisse/ereignisse.hpp"
#include "http/http.hpp"
#include "programm/programm.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

#include <thread>

#include <gtest/gtest.h>

namespace test {

class BrueckeLauscher : public ::testing::Test {
  protected:
    TempOrdner ordner;
    http::Lauscher lauscher = std::get<http::Lauscher>(http::Lauscher::binden("127.0.0.1:0"));
    ereignisse::ServerZustand zustand = ereignisse::zustand_anlegen(ordner / "zelta.db", konfig());
    http::Router router = bruecke::router();
    std::thread dienst;
    std::string token;

    ereignisse::ServerKonfig konfig() {
        auto c = programm::konfig_vorgabe();
        c.arbeit = ordner / "arbeit";
        return c;
    }
    // Serves the router as the test has set it up, for the account `konto` (id "k").
    void starten(const KontoZeile& konto) {
        dienst = std::thread([this] { lauscher.bedienen(router, zustand, 4); });
        konto_anlegen(zustand, konto);
        token = programm_token_anlegen(zustand, {.konto = "k"});
    }
    void TearDown() override {
        // The registry outlives the listener: the app's link must be gone before the next test.
        EXPECT_TRUE(warten_bis([] { return bruecke::geraete_liste("k").empty(); }));
        lauscher.beenden();
        dienst.join();
    }
};

} // namespace test
