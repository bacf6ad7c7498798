#pragma once
// The design routes' fixture: the real server on loopback with two accounts, their sessions and a
// project each ("p" of account a, "q" of account b), and the suite's fake provider as the model.
#include <gtest/gtest.h>

#include <string>

#include "db/db.hpp"
#include "fake_anbieter.hpp"
#include "lib/lib.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

namespace design_test {

using json = nlohmann::json;

class DesignServer : public test::ServerTest {
  protected:
    test::FakeAnbieter fake;
    std::string token, token_b;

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

    test::HttpAntwort rufen(const std::string& methode, const std::string& ziel,
                            const json& koerper = nullptr, const std::string& t = "") {
        test::Aufruf a{.token = t.empty() ? token : t, .koerper = koerper.is_null() ? "" : koerper.dump()};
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
