// The retention plan for fetched runs: app accounts by fetch and age, web accounts by large items
// and the account total, oldest and largest first.
#include "chats/loeschplan.hpp"

#include <gtest/gtest.h>

namespace {

using frist::GeholterLauf;
using frist::Loeschung;

constexpr int64_t TAG = 86400;
constexpr int64_t JETZT = 1'800'000'000;
constexpr uint64_t MB = 1048576;
constexpr uint64_t GB = 1073741824;

TEST(Loeschplan, AppKonto) {
    std::vector<GeholterLauf> laeufe = {
        {"geholt", {{"a", 1}, {"werkzeug", 2}}, JETZT - 60, true, false},
        {"laeuft", {{"a", 1}}, JETZT - 10 * TAG, true, true},
        {"zwei_tage", {{"a", 1}}, JETZT - 2 * TAG, false, false},
        {"drei_tage", {{"b", 5}, {"a", 1}}, JETZT - 3 * TAG, false, false},
    };
    EXPECT_EQ(frist::loeschplan_erstellen(true, laeufe, JETZT, {}),
              (std::vector<Loeschung>{{"geholt", "a", 1, 0},
                                      {"geholt", "werkzeug", 2, 0},
                                      {"drei_tage", "b", 5, 1},
                                      {"drei_tage", "a", 1, 1}}));
}

TEST(Loeschplan, WebKonto) {
    struct Fall {
        const char* name;
        std::vector<GeholterLauf> laeufe;
        frist::Regeln regeln;
        std::vector<Loeschung> erwartet;
    } faelle[] = {
        {"grosses Stück, nicht das Werkzeug",
         {{"alt", {{"bild", 150 * MB}, {"werkzeug", 150 * MB}, {"klein", 1}}, JETZT - 31 * TAG, false, false},
          {"jung", {{"bild", 150 * MB}}, JETZT - 29 * TAG, false, false}},
         {},
         {{"alt", "bild", 150 * MB, 2}}},
        {"Grenze 0 schaltet große Stücke ab",
         {{"alt", {{"bild", 150 * MB}}, JETZT - 31 * TAG, false, false}},
         {.gross_mb = 0},
         {}},
        {"Kontosumme: ältester Lauf, größtes Stück zuerst; Werkzeug und junge Läufe bleiben",
         {{"neu", {{"x", 20 * GB}}, JETZT - 40 * TAG, false, false},
          {"alt", {{"k", 5 * GB}, {"g", 8 * GB}, {"werkzeug", 9 * GB}}, JETZT - 50 * TAG, false, false},
          {"jung", {{"y", 20 * GB}}, JETZT - 1 * TAG, false, false}},
         {.gross_mb = 0},
         {{"alt", "g", 8 * GB, 3}, {"alt", "k", 5 * GB, 3}}},
        {"gleiche Zeit: größer vor Chat, dann Chat und Name",
         {{"b", {{"n", 3 * GB}, {"m", 2 * GB}}, JETZT - 40 * TAG, false, false},
          {"a", {{"z", 2 * GB}}, JETZT - 40 * TAG, false, false}},
         {.gross_mb = 0, .konto_gb = 1},
         {{"b", "n", 3 * GB, 3}, {"a", "z", 2 * GB, 3}, {"b", "m", 2 * GB, 3}}},
    };
    for (const auto& f : faelle)
        EXPECT_EQ(frist::loeschplan_erstellen(false, f.laeufe, JETZT, f.regeln), f.erwartet) << f.name;
}

} // namespace
