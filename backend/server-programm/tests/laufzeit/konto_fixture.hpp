#pragma once
// The database of the owner account "a" with its projects "Web" (p1) and "Laden" (p2), for the tests
// of held managers and of the watchdog.
#include "ereignisse/ereignisse.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

class OwnerKontoTest : public ::testing::Test {
  protected:
    test::TempOrdner ordner;
    std::string pfad = ordner / "zelta.db";
    ereignisse::ServerZustand zustand = ereignisse::zustand_starten(pfad, ereignisse::ServerKonfig{});

    void SetUp() override {
        test::konto_anlegen(zustand,
                            {.id = "a", .email = "chef@x.de", .rolle = "staff", .hauptnutzer = true});
        sql("INSERT INTO projekte(id, konto_id, name, ordner, erstellt_at) VALUES ('p1', 'a', 'Web', 'web', "
            "'t'), "
            "('p2', 'a', 'Laden', 'laden', 't')");
    }
    void sql(const std::string& text) {
        auto db = zustand.db();
        db->exec(text);
    }
    std::string wert(const std::string& abfrage) { return test::sql_wert(pfad, abfrage); }
    // An agent of "a" with its chat "c-{id}".
    void agent(const std::string& id, const std::string& art, const std::string& name,
               const std::optional<std::string>& eltern, const std::optional<std::string>& projekt) {
        sql(fmt::format("INSERT INTO chats(id, konto_id, titel, anbieter, modell, wahrheit, erstellt_at, "
                        "geaendert_at, modus, "
                        "agent_id) VALUES ('c-{0}', 'a', '{1}', 'lokal', 'm', 0, 't', 't', 'automatisch', "
                        "'{0}'); INSERT INTO "
                        "agenten(id, konto_id, art, name, chat_id, eltern_id, projekt_id, erstellt_at) "
                        "VALUES ('{0}', 'a', "
                        "'{2}', '{1}', 'c-{0}', {3}, {4}, 't')",
                        id, name, art, eltern ? "'" + *eltern + "'" : "NULL",
                        projekt ? "'" + *projekt + "'" : "NULL"));
    }
};
