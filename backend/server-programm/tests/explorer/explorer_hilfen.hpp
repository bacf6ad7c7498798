#pragma once
// The whole server's router in process on a loopback listener, with the signed-in owner "k" (a
// session for the explorer, a pairing token for its desktop app) and the account's work folder.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <thread>

#include "bruecke/bruecke.hpp"
#include "ereignisse/ereignisse.hpp"
#include "http/http.hpp"
#include "lib/lib.hpp"
#include "programm/programm.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

namespace test {

class ExplorerServer : public ::testing::Test {
  protected:
    explicit ExplorerServer(std::string art = "cloud") : art_(std::move(art)) {}
    std::string art_;
    TempOrdner ordner;
    http::Lauscher lauscher = std::get<http::Lauscher>(http::Lauscher::binden("127.0.0.1:0"));
    ereignisse::ServerZustand zustand = ereignisse::zustand_anlegen(ordner / "zelta.db", konfig());
    http::Router router = programm::router_bauen(zustand);
    std::thread dienst;
    std::string sitzung, app_token;
    std::filesystem::path wurzel = ordner.pfad() / "arbeit" / "k";

    ereignisse::ServerKonfig konfig() {
        auto c = programm::konfig_vorgabe();
        c.arbeit = ordner / "arbeit";
        c.artefakte = ordner / "artefakte";
        c.art = art_;
        return c;
    }
    void SetUp() override {
        dienst = std::thread([this] { lauscher.bedienen(router, zustand, 4); });
        konto_anlegen(zustand, {.id = "k", .rolle = "staff", .hauptnutzer = true});
        sitzung = sitzung_anlegen(zustand, {.konto = "k"});
        app_token = programm_token_anlegen(zustand, {.konto = "k"});
    }
    void TearDown() override {
        EXPECT_TRUE(warten_bis([] { return bruecke::geraete_liste("k").empty(); }));
        lauscher.beenden();
        dienst.join();
    }
    void exec(const std::string& sql) { zustand.db()->exec(sql); }
    void projekt(const std::string& id, const std::string& ordner_text, const std::string& konto = "k") {
        exec(fmt::format("INSERT INTO projekte(id, konto_id, name, ordner, erstellt_at) VALUES ('{}', '{}', "
                         "'Projekt {}', '{}', 't')",
                         id, konto, id, ordner_text));
    }
    void einstellung(const std::string& schluessel, const std::string& wert) {
        auto db = zustand.db();
        db::einstellung_setzen(db.verbindung(), schluessel, wert);
    }
    // The account's latest message ran at this place; with `main` in the chat of the account's Main
    // agent.
    void letzter_ort(const std::string& ort, bool main = false) {
        chat_anlegen(zustand, {.id = "c", .konto = "k"});
        if (main) {
            exec("INSERT INTO agenten(id, konto_id, art, name, chat_id, erstellt_at) VALUES ('main', 'k', "
                 "'manager', 'Main', 'c', 't')");
            exec("UPDATE chats SET agent_id='main' WHERE id='c'");
        }
        nachricht_anlegen(zustand, {.id = "n", .chat = "c", .rolle = "ki", .ort = ort});
    }
    HttpAntwort rufen(const std::string& methode, const std::string& ziel, const std::string& koerper = "",
                      const std::string& token = "") {
        Aufruf a;
        a.token = token.empty() ? sitzung : token;
        a.koerper = koerper;
        if (koerper.empty())
            a.typ.clear();
        return anfrage(lauscher.port(), methode, ziel, a);
    }
    nlohmann::json json_von(const HttpAntwort& a) { return nlohmann::json::parse(a.koerper); }
    // The status, code and message of a refusal as one text: "400 pfad_ungueltig Text".
    std::string fehler(const HttpAntwort& a) {
        auto j = nlohmann::json::parse(a.koerper, nullptr, false);
        if (!j.is_object())
            return fmt::format("{} <kein JSON> {}", a.status, a.koerper);
        return fmt::format("{} {} {}", a.status, j.value("fehler", ""), j.value("meldung", ""));
    }
};

} // namespace test
