// The record of a late helper result read back from its stored text, alone and as a list.
#include <gtest/gtest.h>

#include "laufzeit/laufzeit.hpp"

namespace {

TEST(NachreichenLesen, ObjektUndFeldreiheUndWasNichtLiest) {
    struct Fall {
        std::string text;
        std::optional<std::vector<std::string>> felder;
    };
    const std::vector<std::string> alle = {"f1", "m", "h", "Hilfe", "Logos", "k", "2026-01-01T00:00:00.000Z"};
    const std::vector<std::string> ohne = {"f1", "m", "h", "Hilfe", "Logos", "", ""};
    const std::string fuenf =
        R"("aufgabe":"f1","manager_id":"m","helfer_id":"h","helfer":"Hilfe","auftrag":"Logos")";
    for (
        const auto& f : std::vector<Fall>{
            {R"({"aufgabe":"f1","manager_id":"m","helfer_id":"h","helfer":"Hilfe","auftrag":"Logos","konto":"k","seit":"2026-01-01T00:00:00.000Z"})",
             alle},
            // Keys in another order, unknown keys with any value, white space around.
            {" \n\t{\"seit\":\"2026-01-01T00:00:00.000Z\",\"x\":{\"y\":[1]},\"konto\":\"k\"," + fuenf +
                 "} \r\n",
             alle},
            {"{" + fuenf + "}", ohne},
            {R"(["f1","m","h","Hilfe","Logos"])", ohne},
            {R"(["f1","m","h","Hilfe","Logos","k","2026-01-01T00:00:00.000Z"])", alle},
            {R"(["f1","m","h","Hilfe","Logos","k"])",
             std::vector<std::string>{"f1", "m", "h", "Hilfe", "Logos", "k", ""}},
            // What does not read.
            {R"({"aufgabe":"f1","manager_id":"m","helfer_id":"h","helfer":"Hilfe"})", std::nullopt},
            {"{" + fuenf + R"(,"konto":null})", std::nullopt},
            {"{" + fuenf + R"(,"seit":5})", std::nullopt},
            {"{" + fuenf + R"(,"aufgabe":"f2"})", std::nullopt},
            {R"({"aufgabe":1,"manager_id":"m","helfer_id":"h","helfer":"Hilfe","auftrag":"Logos"})",
             std::nullopt},
            {R"(["f1","m","h","Hilfe"])", std::nullopt},
            {R"(["f1","m","h","Hilfe","Logos","k","s","zu viel"])", std::nullopt},
            {R"(["f1","m","h","Hilfe",5])", std::nullopt},
            {"{" + fuenf + "} x", std::nullopt},
            {"{" + fuenf + "}{}", std::nullopt},
            {R"("f1")", std::nullopt},
            {"", std::nullopt},
        }) {
        auto n = laufzeit::nachreichen_lesen(f.text);
        ASSERT_EQ(n.has_value(), f.felder.has_value()) << f.text;
        if (n) {
            EXPECT_EQ((std::vector<std::string>{n->aufgabe, n->manager_id, n->helfer_id, n->helfer,
                                                n->auftrag, n->konto, n->seit}),
                      *f.felder)
                << f.text;
        }
    }
    // What the writer stores reads back as itself.
    const laufzeit::Nachreichen satz{"f1", "m", "h", "Hilfe", "„Logos“\n", "k", "s"};
    auto zurueck = laufzeit::nachreichen_lesen(satz.als_text());
    ASSERT_TRUE(zurueck);
    EXPECT_EQ(zurueck->als_text(), satz.als_text());
}

TEST(NachreichenLesen, ListeUeberspringtUnlesbareUndHaeltDieReihenfolge) {
    const auto saetze =
        laufzeit::nachreichen_liste_lesen({R"(["b","m","h","Hilfe","x"])", R"({"aufgabe":"kaputt"})",
                                           "nicht json", R"(["a","m","h","Hilfe","y"])"});
    ASSERT_EQ(saetze.size(), 2u);
    EXPECT_EQ(saetze[0].aufgabe, "b");
    EXPECT_EQ(saetze[1].aufgabe, "a");
}

} // namespace
