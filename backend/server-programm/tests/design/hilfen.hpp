#pragma once
// The design routes' fixture: the real server on loopback with two accounts, their sessions and a
// project each ("p" of account a, "q" of account b), and the suite's fake provider as the model.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/db.hpp"
#include "fake_anbieter.hpp"
#include "lib/lib.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

namespace design_test {

using json = nlohmann::json;

// A script of this folder under node, with the web tests' playwright-core as its first argument and
// `heim` as HOME; its output lines are collected into `aus`.
inline lib::ProzessErgebnis web_skript(const std::string& skript, std::vector<std::string> argumente,
                                       const std::string& heim, std::string& aus) {
    lib::ProzessAuftrag knoten;
    knoten.programm = "node";
    knoten.argumente = {std::string(ZELTA_TESTDATEN) + "/../design/" + skript,
                        std::string(ZELTA_TESTDATEN) + "/../../../../frontend/web-tests"};
    knoten.argumente.insert(knoten.argumente.end(), argumente.begin(), argumente.end());
    knoten.umgebung = {"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=" + heim};
    knoten.zeitlimit = std::chrono::seconds(120);
    return lib::prozess_ausfuehren(
        knoten,
        [&](std::string_view zeile) {
            aus += zeile;
            return true;
        },
        std::stop_token{});
}

// The real server with the two sessions and the calls every design test makes.
class DesignAufrufe : public test::ServerTest {
  protected:
    std::string token, token_b;

    test::HttpAntwort rufen(const std::string& methode, const std::string& ziel,
                            const json& koerper = nullptr, const std::string& t = "",
                            std::vector<std::pair<std::string, std::string>> kopf = {}) {
        test::Aufruf a{.token = t.empty() ? token : t,
                       .koerper = koerper.is_null() ? "" : koerper.dump(),
                       .kopf = std::move(kopf)};
        if (koerper.is_null())
            a.typ = "";
        return test::anfrage(port, methode, ziel, a);
    }
    json ok(const test::HttpAntwort& a, int status = 200) {
        EXPECT_EQ(a.status, status) << a.koerper;
        return json::parse(a.koerper, nullptr, false);
    }
    void fehler(const test::HttpAntwort& a, int status, const std::string& code, const std::string& text) {
        EXPECT_EQ(a.status, status) << a.koerper;
        const json j = json::parse(a.koerper, nullptr, false);
        EXPECT_EQ(j.value("fehler", ""), code) << a.koerper;
        EXPECT_EQ(j.value("meldung", ""), text) << a.koerper;
    }
};

class DesignServer : public DesignAufrufe {
  protected:
    test::FakeAnbieter fake;

    void SetUp() override {
        {
            SQLite::Database db = db::oeffnen(db_pfad);
            test::konto_anlegen(db, {.id = "a", .email = "ada@x.de", .rolle = "staff"});
            test::konto_anlegen(db, {.id = "b"});
            token = test::sitzung_anlegen(db, {.konto = "a"});
            token_b = test::sitzung_anlegen(db, {.konto = "b"});
            db.exec("INSERT INTO projekte(id, konto_id, name, ordner, erstellt_at) VALUES ('p', 'a', "
                    "'Kasse', 'p', "
                    "'t'), ('q', 'b', 'Fremd', 'q', 't')");
            db::einstellung_setzen(db, "modell.basis.lokal", fake.basis() + "/v1/");
        }
        grund_umgebung = {
            {"ZELTA_ART", "lokal"}, {"ZELTA_CLOUD", "aus"}, {"ZELTA_ARBEIT", ordner / "arbeit"}};
        starten();
    }

    json anlegen(const json& koerper) {
        return ok(rufen("POST", "/api/v1/design/projekte/p/entwuerfe", koerper), 201);
    }
    json gewaehlt(const std::string& satz = "Kasse") {
        const json e = anlegen({{"satz", satz}});
        return ok(rufen("POST", "/api/v1/design/entwuerfe/" + e["id"].get<std::string>() + "/waehlen",
                        {{"nr", 0}}));
    }
};

} // namespace design_test
