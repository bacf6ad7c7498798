// Which pieces are due: app accounts by fetch and age, web accounts by big files and the account
// limit, oldest run and biggest piece first.
#include <gtest/gtest.h>

#include "frist/frist.hpp"

namespace {

using frist::FaelligesStueck;
using frist::LaufEintrag;
using frist::LoeschGrund;

constexpr int64_t TAG = 86400;
constexpr int64_t JETZT = 1'800'000'000;
constexpr int64_t MB = 1048576;
constexpr int64_t GB = 1073741824;

frist::FristEinstellungen regeln(int64_t gross_mb = 100, int64_t konto_gb = 50) {
    frist::FristEinstellungen e;
    e.grosse_datei_mb = gross_mb;
    e.konto_grenze_gb = konto_gb;
    return e;
}

TEST(Faellig, AppKonto) {
    std::vector<LaufEintrag> laeufe = {
        {"geholt", {{"a", 1}, {"werkzeug", 2}}, JETZT - 60, true, false},
        {"laeuft", {{"a", 1}}, JETZT - 10 * TAG, true, true},
        {"knapp", {{"a", 1}}, JETZT - 3 * TAG + 1, false, false},
        {"drei_tage", {{"b", 5}, {"a", 1}}, JETZT - 3 * TAG, false, false},
    };
    EXPECT_EQ(frist::faellige_stuecke(true, laeufe, JETZT, regeln()),
              (std::vector<FaelligesStueck>{{"geholt", "a", 1, LoeschGrund::geholt},
                                            {"geholt", "werkzeug", 2, LoeschGrund::geholt},
                                            {"drei_tage", "b", 5, LoeschGrund::app_frist},
                                            {"drei_tage", "a", 1, LoeschGrund::app_frist}}));
    EXPECT_STREQ(frist::grund_text(LoeschGrund::web_konto_zu_gross), "web_konto_zu_gross");
}

TEST(Faellig, WebKonto) {
    struct Fall {
        const char* name;
        std::vector<LaufEintrag> laeufe;
        frist::FristEinstellungen regeln;
        std::vector<FaelligesStueck> erwartet;
    } faelle[] = {
        {"grosse Datei, nicht das Werkzeug und nicht der junge Lauf",
         {{"alt",
           {{"bild", 150 * MB}, {"werkzeug", 150 * MB}, {"klein", MB}},
           JETZT - 31 * TAG,
           false,
           false},
          {"jung", {{"bild", 150 * MB}}, JETZT - 29 * TAG, false, false}},
         regeln(),
         {{"alt", "bild", 150 * MB, LoeschGrund::web_grosse_datei}}},
        {"genau 100 MiB ist gross, ein Byte weniger nicht",
         {{"alt", {{"a", 100 * MB}, {"b", 100 * MB - 1}}, JETZT - 31 * TAG, false, false}},
         regeln(),
         {{"alt", "a", 100 * MB, LoeschGrund::web_grosse_datei}}},
        {"Grenze 0 schaltet grosse Dateien ab",
         {{"alt", {{"bild", 150 * MB}}, JETZT - 31 * TAG, false, false}},
         regeln(0),
         {}},
        {"Kontogrenze: aeltester Lauf, groesstes Stueck zuerst; Werkzeug und junge Laeufe bleiben",
         {{"neu", {{"x", 20 * GB}}, JETZT - 40 * TAG, false, false},
          {"alt", {{"k", 5 * GB}, {"g", 8 * GB}, {"werkzeug", 9 * GB}}, JETZT - 50 * TAG, false, false},
          {"jung", {{"y", 20 * GB}}, JETZT - 1 * TAG, false, false}},
         regeln(0),
         {{"alt", "g", 8 * GB, LoeschGrund::web_konto_zu_gross},
          {"alt", "k", 5 * GB, LoeschGrund::web_konto_zu_gross}}},
        {"gleiches Ende: 5 GiB allein reicht bei 2 GiB zu viel",
         {{"b", {{"n", 5 * GB}}, JETZT - 40 * TAG, false, false},
          {"a", {{"z", 1 * GB}}, JETZT - 40 * TAG, false, false},
          {"c", {{"w", 46 * GB}}, JETZT - 1 * TAG, false, false}},
         regeln(0),
         {{"b", "n", 5 * GB, LoeschGrund::web_konto_zu_gross}}},
        {"grosse Datei zaehlt nicht doppelt",
         {{"alt", {{"g", 150 * MB}, {"k", 2 * MB}}, JETZT - 40 * TAG, false, false}},
         regeln(100, 0),
         {{"alt", "g", 150 * MB, LoeschGrund::web_grosse_datei},
          {"alt", "k", 2 * MB, LoeschGrund::web_konto_zu_gross}}},
    };
    for (const auto& f : faelle)
        EXPECT_EQ(frist::faellige_stuecke(false, f.laeufe, JETZT, f.regeln), f.erwartet) << f.name;
    EXPECT_TRUE(frist::faellige_stuecke(false, {}, JETZT, regeln(0, 0)).empty());
}

} // namespace
