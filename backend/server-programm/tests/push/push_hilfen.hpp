#pragma once
// Test support of the push and voice tests: the server's router in this process on a loopback port,
// and the fake push service.
//
// The fake push service of the push tests (dienst/dienst.mjs on node, with the pinned http_ece of
// scripts/setup) as a child process: it listens on 127.0.0.1 and 127.0.0.2, holds one browser
// subscription's keys and records every push with its headers, the checked VAPID token and the
// decrypted text.
#include <nlohmann/json.hpp>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <stdexcept>

#include "db/db.hpp"
#include "ereignisse/ereignisse.hpp"
#include "http/http.hpp"
#include "programm/programm.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

#include <gtest/gtest.h>

#include <thread>

extern char** environ;

namespace test {

class PushDienst {
  public:
    PushDienst() {
        std::vector<std::string> args = {"/usr/bin/node", ZELTA_PUSH_DIENST, ordner_.pfad().string()};
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
            throw std::runtime_error("node startet nicht");
        auto da = [&] {
            return std::filesystem::exists(ordner_.pfad() / "port") &&
                   std::filesystem::exists(ordner_.pfad() / "port2");
        };
        if (!warten_bis(da, std::chrono::seconds(30)))
            throw std::runtime_error("Push-Dienst (node) startet nicht");
        port_ = static_cast<uint16_t>(std::stoi(datei_lesen(ordner_.pfad() / "port")));
        port2_ = static_cast<uint16_t>(std::stoi(datei_lesen(ordner_.pfad() / "port2")));
        auto a = anfrage(port_, "GET", "/abo");
        abo_ = nlohmann::json::parse(a.koerper);
    }
    ~PushDienst() {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    PushDienst(const PushDienst&) = delete;
    PushDienst& operator=(const PushDienst&) = delete;

    // The endpoint that answers `status` after `warten_ms`, on 127.0.0.1 or 127.0.0.2.
    std::string endpunkt(int status, int warten_ms = 0, bool zweite = false) const {
        std::string e =
            fmt::format("http://127.0.0.{}:{}/push/{}", zweite ? 2 : 1, zweite ? port2_ : port_, status);
        return warten_ms ? e + "/" + std::to_string(warten_ms) : e;
    }
    // The browser's keys as base64url: {"p256dh", "auth"}.
    const nlohmann::json& schluessel() const { return abo_; }
    // Every push so far, in order of arrival.
    nlohmann::json empfangen() const {
        return nlohmann::json::parse(anfrage(port_, "GET", "/empfangen").koerper);
    }

  private:
    TempOrdner ordner_;
    pid_t pid_ = -1;
    uint16_t port_ = 0;
    uint16_t port2_ = 0;
    nlohmann::json abo_;
};

// The real router and listener on 127.0.0.1 around a database in a temporary folder, with the
// accounts "k" and "b" and a session of each.
class ImProzessTest : public ::testing::Test {
  protected:
    TempOrdner ordner;
    http::Lauscher lauscher = std::get<http::Lauscher>(http::Lauscher::binden("127.0.0.1:0"));
    uint16_t port = lauscher.port();
    ereignisse::ServerZustand zustand =
        ereignisse::zustand_anlegen(ordner / "zelta.db", programm::konfig_vorgabe());
    http::Router router = programm::router_bauen(zustand);
    std::thread dienst;
    std::string anna = konto_mit_sitzung("k");
    std::string bert = konto_mit_sitzung("b");

    ImProzessTest() {
        dienst = std::thread([this] { lauscher.bedienen(router, zustand, 4); });
    }
    ~ImProzessTest() override {
        lauscher.beenden();
        dienst.join();
    }
    std::string konto_mit_sitzung(const std::string& id) {
        konto_anlegen(zustand, {.id = id});
        return sitzung_anlegen(zustand, {.konto = id});
    }
    // A setting written, or removed with nullopt.
    void einstellung(const std::string& name, const std::optional<std::string>& wert) {
        auto db = zustand.db();
        if (wert) {
            db::einstellung_setzen(db.verbindung(), name, *wert);
            return;
        }
        SQLite::Statement s(db.verbindung(), "DELETE FROM einstellungen WHERE schluessel=?1");
        s.bind(1, name);
        s.exec();
    }
    // A JSON request as "k" (or with the token given).
    HttpAntwort rufen(const std::string& methode, const std::string& ziel,
                      const nlohmann::json& koerper = nullptr, const std::string& token = "") {
        return anfrage(port, methode, ziel,
                       {.token = token.empty() ? anna : token,
                        .koerper = koerper.is_null() ? std::string() : koerper.dump()});
    }
    int64_t zahl(const std::string& sql) { return std::stoll(sql_wert(ordner / "zelta.db", sql)); }
    std::string wert(const std::string& sql) { return sql_wert(ordner / "zelta.db", sql); }
};

} // namespace test
