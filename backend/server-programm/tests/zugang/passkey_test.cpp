// Request records of the passkey and two-factor routes and the two reads of `passkeys`.
#include "db/db.hpp"
#include "lib/lib.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"
#include "zugang/passkey.hpp"
#include "zugang/zweifaktor.hpp"

#include <functional>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

TEST(Passkey, AnfrageRecords) {
    auto n = passkey::neu_lesen(json::parse(R"({"id":"i","clientDataJSON":"c","attestationObject":"a"})"));
    EXPECT_EQ(n.id, "i");
    EXPECT_FALSE(n.name.has_value());
    auto b = passkey::beweis_lesen(
        json::parse(R"({"id":"i","clientDataJSON":"c","authenticatorData":"d","signature":"s","extra":1})"));
    EXPECT_EQ(b.signature, "s");
    EXPECT_FALSE(b.geraet.kennung || b.geraet.name || b.geraet.plattform || b.geraet.art);
    EXPECT_EQ(zweifaktor::code_lesen(json::parse(R"({"code":"123456"})")).code, "123456");

    const std::pair<const char*, std::function<void()>> falsch[] = {
        {"Neu ohne attestationObject",
         [] { passkey::neu_lesen(json::parse(R"({"id":"i","clientDataJSON":"c"})")); }},
        {"Code als Zahl", [] { zweifaktor::code_lesen(json::parse(R"({"code":123456})")); }},
        {"Beweis mit falschem Geraet",
         [] {
             passkey::beweis_lesen(json::parse(
                 R"({"id":"i","clientDataJSON":"c","authenticatorData":"d","signature":"s","geraet":["a"]})"));
         }},
    };
    for (const auto& [name, lesen] : falsch)
        EXPECT_THROW(lesen(), lib::TextFehler) << name;
}

TEST(Passkey, ListeUndIds) {
    test::TempOrdner t;
    SQLite::Database db = db::oeffnen(t / "zelta.db");
    test::konto_anlegen(db, {.id = "a"});
    test::konto_anlegen(db, {.id = "b"});
    EXPECT_EQ(passkey::liste_lesen(db, "a"), json::array());
    EXPECT_TRUE(passkey::ids_lesen(db, "a").empty());
    db.exec("INSERT INTO passkeys(id, konto_id, schluessel, name, erstellt_at, zuletzt_at) VALUES "
            "('p2', 'a', 'k', 'Zweiter', '2026-02-01T00:00:00.000Z', '2026-03-01T00:00:00.000Z'), "
            "('p1', 'a', 'k', 'Erster', '2026-01-01T00:00:00.000Z', NULL), "
            "('p3', 'b', 'k', 'Fremd', '2026-01-01T00:00:00.000Z', NULL)");
    EXPECT_EQ(passkey::liste_lesen(db, "a"),
              json::parse(
                  R"([{"id":"p1","name":"Erster","erstellt_at":"2026-01-01T00:00:00.000Z","zuletzt_at":null},
                             {"id":"p2","name":"Zweiter","erstellt_at":"2026-02-01T00:00:00.000Z",
                              "zuletzt_at":"2026-03-01T00:00:00.000Z"}])"));
    auto ids = passkey::ids_lesen(db, "a");
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"p1", "p2"}));
}

} // namespace
