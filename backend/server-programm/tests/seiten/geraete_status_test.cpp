#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "seiten/seiten.hpp"

namespace {

using json = nlohmann::json;

TEST(GeraeteStatus, ZeilenJeGeraet) {
    const struct {
        json stand;
        std::string text;
    } faelle[] = {
        {json{{"anzahl_verbunden", 1},
              {"geraete",
               {{{"verbunden", true},
                 {"name", "Büro-PC"},
                 {"haupt", true},
                 {"plattform", "windows"},
                 {"version", "1.2.0"},
                 {"seit", "2026-05-01T08:00:00.000Z"},
                 {"zuletzt", "2026-05-01T09:00:00.000Z"}},
                {{"verbunden", false},
                 {"name", "Laptop"},
                 {"grund", "abgemeldet"},
                 {"zuletzt", "gestern"},
                 {"getrennt_at", "2026-04-30T18:00:00.000Z"}}}}},
         "verbunden: Büro-PC (Haupt-PC) · windows · Version 1.2.0 · seit 2026-05-01T08:00:00.000Z · zuletzt "
         "2026-05-01T09:00:00.000Z\n  NICHT verbunden: Laptop (abgemeldet) · zuletzt gestern · getrennt "
         "2026-04-30T18:00:00.000Z"},
        {json{{"verbunden", false}}, "NICHT verbunden:  (?) · zuletzt - · getrennt -"},
        {json{{"verbunden", true}, {"name", "Mac"}, {"version", ""}, {"seit", ""}, {"haupt", "ja"}},
         "verbunden: Mac · ? · Version ? · seit  · zuletzt ?"},
        {json{{"geraete", json::array()}, {"verbunden", true}, {"name", "oben"}},
         "verbunden: oben · ? · Version ? · seit ? · zuletzt ?"},
        {json{{"geraete", {42}}}, "NICHT verbunden:  (?) · zuletzt - · getrennt -"},
        {json(nullptr), "NICHT verbunden:  (?) · zuletzt - · getrennt -"},
    };
    for (const auto& f : faelle) {
        EXPECT_EQ(geraete_status::stand_text(f.stand), f.text) << f.stand.dump();
    }
}

} // namespace
