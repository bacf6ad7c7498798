// The rows of tool calls on a real database: the upsert that keeps the first write's fields, and
// the guard that closes a call still waiting for the user when its run ends.
#include <gtest/gtest.h>

#include "agent/agent.hpp"
#include "ereignisse/ereignisse.hpp"
#include "programm/programm.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

namespace {

using nlohmann::json;

class WerkzeugZeilen : public ::testing::Test {
  protected:
    test::TempOrdner ordner;
    ereignisse::ServerZustand zustand =
        ereignisse::zustand_anlegen(ordner / "zelta.db", programm::konfig_vorgabe());

    void SetUp() override {
        test::konto_anlegen(zustand, {.id = "k"});
        test::chat_anlegen(zustand, {.id = "c", .konto = "k"});
        test::nachricht_anlegen(zustand, {.id = "n1", .chat = "c", .rolle = "ki"});
        test::nachricht_anlegen(zustand, {.id = "n2", .chat = "c", .rolle = "ki"});
    }
    void schreiben(const std::string& nachricht, const std::string& name, const std::string& zustand_text,
                   std::optional<std::string> ergebnis, std::optional<int64_t> dauer,
                   std::optional<int64_t> pos) {
        auto db = zustand.db();
        agent::werkzeug_aufruf_schreiben(db, "w1", nachricht, name, {{"pfad", name}}, "kurz " + name,
                                         zustand_text, ergebnis, dauer, pos, 2, 1);
    }
    json zeile() {
        return test::zeile_lesen(zustand,
                                 "SELECT nachricht_id, name, args, kurz, zustand, ergebnis, ts, dauer_ms, "
                                 "text_pos, runde, schritt FROM werkzeug_aufrufe WHERE id='w1'");
    }
};

TEST_F(WerkzeugZeilen, SpaetereSchreibvorgaengeAendernNurFuenfSpalten) {
    schreiben("n1", "lesen", "laeuft", std::nullopt, std::nullopt, 12);
    const json erst = zeile();
    EXPECT_EQ(erst["args"], R"({"pfad":"lesen"})");
    schreiben("n1", "glob", "fertig", "Inhalt", 850, 99);
    json z = zeile();
    EXPECT_EQ(z["ts"], erst["ts"]);
    EXPECT_EQ(z["name"], "lesen");
    EXPECT_EQ(z["text_pos"], 12);
    EXPECT_EQ(z["zustand"], "fertig");
    EXPECT_EQ(z["ergebnis"], "Inhalt");
    EXPECT_EQ(z["dauer_ms"], 850);
    EXPECT_EQ(z["args"], R"({"pfad":"glob"})");
    EXPECT_EQ(z["kurz"], "kurz glob");
    EXPECT_EQ(z["runde"], 2);
    EXPECT_EQ(z["schritt"], 1);
    // A later write without a result clears it; a bad state or another answer's write changes nothing.
    schreiben("n1", "lesen", "fehler", std::nullopt, std::nullopt, std::nullopt);
    EXPECT_EQ(zeile()["ergebnis"], nullptr);
    schreiben("n1", "lesen", "kaputt", "x", 1, std::nullopt);
    schreiben("n2", "lesen", "fertig", "fremd", 1, std::nullopt);
    z = zeile();
    EXPECT_EQ(z["zustand"], "fehler");
    EXPECT_EQ(z["nachricht_id"], "n1");
    EXPECT_EQ(z["ergebnis"], nullptr);
}

TEST_F(WerkzeugZeilen, WacheSchliesstWartendenAufruf) {
    struct Fall {
        const char* zustand;
        std::optional<std::string> ergebnis;
        bool aktiv;
        const char* danach;
        std::optional<std::string> ergebnis_danach;
    };
    for (const auto& f : std::vector<Fall>{
             {"wartet", std::nullopt, true, "fehler", "Lauf beendet, bevor der Nutzer geantwortet hat."},
             {"wartet", "Teil", true, "fehler", "Teil"},
             {"fertig", "Ja", true, "fertig", "Ja"},
             {"wartet", std::nullopt, false, "wartet", std::nullopt}}) {
        zustand.db()->exec("DELETE FROM werkzeug_aufrufe");
        schreiben("n1", "rueckfrage", f.zustand, f.ergebnis, std::nullopt, std::nullopt);
        {
            agent::RueckfrageWache wache("w1", zustand);
            wache.aktiv = f.aktiv;
        }
        json z = zeile();
        EXPECT_EQ(z["zustand"], f.danach) << f.zustand;
        EXPECT_EQ(z["ergebnis"], f.ergebnis_danach ? json(*f.ergebnis_danach) : json(nullptr)) << f.zustand;
    }
}

} // namespace
