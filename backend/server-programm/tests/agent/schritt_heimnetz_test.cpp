// The home-network tool's gates in the tool step on a real database: a signed-in chat, the owner of
// the installation, and the owner's switch in the desktop app; each refusal is one failed row.
#include <gtest/gtest.h>

#include "agent/agent.hpp"
#include "ereignisse/ereignisse.hpp"
#include "programm/programm.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

namespace {

using nlohmann::json;

TEST(SchrittHeimnetz, SperrenVorDemAuftrag) {
    test::TempOrdner ordner;
    auto zustand = ereignisse::zustand_anlegen(ordner / "zelta.db", programm::konfig_vorgabe());
    test::konto_anlegen(zustand, {.id = "owner", .rolle = "staff", .hauptnutzer = true});
    test::konto_anlegen(zustand, {.id = "m"});
    test::chat_anlegen(zustand, {.id = "c", .konto = "owner"});
    test::nachricht_anlegen(zustand, {.id = "n", .chat = "c", .rolle = "ki", .zustand = "laeuft"});
    zustand.db()->exec("INSERT INTO heimnetz_schalter(konto_id, an) VALUES ('owner', 0)");

    struct Fall {
        std::string konto;
        const char* text;
    };
    for (const auto& f : std::vector<Fall>{
             {"", "Heimnetz geht nur im angemeldeten Chat."},
             {"m", "Das Heimnetz-Werkzeug ist nur für den Hauptnutzer (Owner) erlaubt."},
             {"fehlt", "Das Heimnetz-Werkzeug ist nur für den Hauptnutzer (Owner) erlaubt."},
             {"owner", "Heimnetz für Chats ist in der Desktop-App ausgeschaltet."},
         }) {
        zustand.db()->exec("DELETE FROM werkzeug_aufrufe");
        agent::LaufKontext k;
        k.zustand = zustand;
        k.konto_id = f.konto;
        k.chat_id = "c";
        k.nachricht_id = "n";
        k.ordner = ordner.pfad();
        k.werkzeug_modus = "automatisch";
        k.ort = "server";
        auto e = agent::werkzeug_schritt(k, {"t", "heimnetz", {{"aktion", "scan"}}});
        EXPECT_TRUE(e.fehler) << f.konto;
        EXPECT_EQ(e.text, f.text) << f.konto;
        EXPECT_EQ(test::zeile_lesen(zustand, "SELECT COUNT(*) AS n, MIN(zustand) AS z FROM werkzeug_aufrufe"),
                  (json{{"n", 1}, {"z", "fehler"}}))
            << f.konto;
    }
}

} // namespace
