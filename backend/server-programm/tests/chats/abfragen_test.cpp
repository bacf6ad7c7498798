// Small lookups of the send operation: device of the run settings, project folder, last path
// piece and role-based team run chats.
#include "chats/abfragen.hpp"
#include "db/db.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

TEST(ChatsAbfragen, GeraetAusLauf) {
    struct Fall {
        json lauf;
        std::optional<std::string> erwartet;
    };
    const Fall faelle[] = {
        {json{{"geraet", "pc-1"}}, "pc-1"},
        {json{{"geraet", ""}}, ""},
        {json{{"geraet", 42}}, std::nullopt},
        {json{{"geraet", nullptr}}, std::nullopt},
        {json{{"geraet", json{{"id", "pc-1"}}}}, std::nullopt},
        {json{{"ort", "pc"}}, std::nullopt},
        {json::object(), std::nullopt},
        {json(nullptr), std::nullopt},
        {json::array({"geraet", "pc-1"}), std::nullopt},
        {json("geraet"), std::nullopt},
    };
    for (const auto& f : faelle)
        EXPECT_EQ(chats::geraet_aus_lauf(f.lauf), f.erwartet) << f.lauf.dump();
}

TEST(ChatsAbfragen, LetzterPfadteil) {
    struct Fall {
        const char* pfad;
        const char* erwartet;
    };
    const Fall faelle[] = {
        {"/home/anna/projekte/zelta", "zelta"},
        {"projekte/zelta", "zelta"},
        {"zelta", "zelta"},
        {"C:\\Users\\anna\\zelta", "C:\\Users\\anna\\zelta"},
        {"C:\\Users/anna\\zelta", "anna\\zelta"},
        {"/home/anna/zelta/", ""},
        {"/", ""},
        {"", ""},
        {"/home/änna/größe", "größe"},
    };
    for (const auto& f : faelle)
        EXPECT_EQ(chats::letzter_pfadteil(f.pfad), f.erwartet) << f.pfad;
}

TEST(ChatsAbfragen, Rollenlauf) {
    struct Fall {
        std::optional<std::string> agent_id;
        bool erwartet;
    };
    const Fall faelle[] = {
        {"rollen:lauf-1", true}, {"rollen:", true}, {"rollen", false},     {"Rollen:lauf-1", false},
        {"x-rollen:1", false},   {"", false},       {std::nullopt, false}, {"agent-7", false},
    };
    for (const auto& f : faelle)
        EXPECT_EQ(chats::ist_rollenlauf_chat(f.agent_id), f.erwartet) << f.agent_id.value_or("(keine)");
}

TEST(ChatsAbfragen, ProjektOrdner) {
    test::TempOrdner ordner;
    SQLite::Database v = db::oeffnen(ordner / "zelta.db");
    test::konto_anlegen(v, {.id = "k"});
    v.exec("INSERT INTO projekte(id, konto_id, name, ordner, erstellt_at) VALUES ('p1', 'k', 'eins', "
           "'/home/k/eins', 't'), ('p2', 'k', 'zwei', X'2F61', 't')");
    db::Datenbank datenbank(std::move(v));

    EXPECT_EQ(chats::projekt_ordner_lesen(datenbank, "p1"), "/home/k/eins");
    EXPECT_EQ(chats::projekt_ordner_lesen(datenbank, "p2"), std::nullopt); // a blob is not a folder text
    EXPECT_EQ(chats::projekt_ordner_lesen(datenbank, "fehlt"), std::nullopt);
    // A failing database reads as no folder.
    datenbank.sperren()->exec("DROP TABLE projekte");
    EXPECT_EQ(chats::projekt_ordner_lesen(datenbank, "p1"), std::nullopt);
}

} // namespace
