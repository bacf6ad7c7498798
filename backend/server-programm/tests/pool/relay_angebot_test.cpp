// The local server's copy of the cloud's relay offer, against a fake cloud on 127.0.0.1.
#include "chats/chats.hpp"
#include "db/db.hpp"
#include "ereignisse/ereignisse.hpp"
#include "fake_anbieter.hpp"
#include "lib/lib.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

#include <gtest/gtest.h>

namespace {

using json = nlohmann::json;

test::Skript antwort(int status, const std::string& koerper) {
    test::Skript s;
    s.status = status;
    s.kopf = {{"content-type", "application/json"}};
    s.stuecke = {koerper};
    return s;
}

TEST(RelayAngebot, KopieNurAusEinerGutenAntwort) {
    test::TempOrdner ordner;
    test::FakeAnbieter cloud;
    ereignisse::ServerKonfig konfig;
    konfig.art = "lokal";
    konfig.cloud = cloud.basis();
    auto zustand = ereignisse::zustand_anlegen(ordner / "zelta.db", konfig);
    test::konto_anlegen(zustand, {.id = "k"});
    auto gespeichert = [&] {
        auto db = zustand.db();
        return db::einstellung_lesen(db.verbindung(), "cloud.relay.k");
    };

    // Without a cloud sign-in of the account nothing is asked.
    chats::relay_anbieter_holen(zustand, "k");
    EXPECT_TRUE(cloud.anfragen().empty());
    {
        auto db = zustand.db();
        db::einstellung_setzen(db.verbindung(), "cloud.sitzung.k",
                               geheim::versiegeln(*zustand.schluessel, "tok-1"));
    }
    struct Fall {
        const char* name;
        test::Skript antwort;
        std::optional<std::string> danach;
    } faelle[] = {
        {"angebot", antwort(200, R"({"anbieter":[{"anbieter":"claude","modelle":["m"]}],"mehr":1})"),
         R"({"anbieter":[{"anbieter":"claude","modelle":["m"]}]})"},
        {"401 laesst es", antwort(401, R"({"anbieter":[]})"),
         R"({"anbieter":[{"anbieter":"claude","modelle":["m"]}]})"},
        {"kein Feld", antwort(200, R"({"anbieter":"claude"})"),
         R"({"anbieter":[{"anbieter":"claude","modelle":["m"]}]})"},
        {"leer", antwort(200, R"({"anbieter":[],"x":2})"), R"({"anbieter":[]})"},
    };
    for (auto& f : faelle) {
        SCOPED_TRACE(f.name);
        cloud.antworten({f.antwort});
        chats::relay_anbieter_holen(zustand, "k");
        EXPECT_EQ(gespeichert(), f.danach);
    }
    auto anfragen = cloud.anfragen();
    ASSERT_EQ(anfragen.size(), 4u);
    EXPECT_EQ(anfragen[0].methode, "GET");
    EXPECT_EQ(anfragen[0].ziel, "/api/v1/abo-relay");
    EXPECT_EQ(anfragen[0].kopf["authorization"], "Bearer tok-1");
}

} // namespace
