#include "http/http.hpp"
#include "lib/json.hpp"
#include "lib/lib.hpp"

#include <gtest/gtest.h>

namespace {

http::Anfrage mit_koerper(const char* typ, const char* koerper) {
    http::Anfrage a;
    a.methode = "POST";
    a.pfad = "/x";
    if (typ)
        a.kopfzeilen.emplace_back("content-type", typ);
    a.koerper = koerper;
    return a;
}

TEST(JsonKoerper, InhaltstypUndSyntax) {
    struct Fall {
        const char* typ;
        const char* koerper;
        int status; // 0 = accepted
    };
    const Fall faelle[] = {
        {"application/json", R"({"a":1})", 0},
        {"application/json; charset=utf-8", R"({"a":1})", 0},
        {"Application/JSON", "[1,2]", 0},
        {"application/vnd.zelta+json", "{}", 0},
        {nullptr, "{}", 415},
        {"text/plain", "{}", 415},
        {"application/jsonx", "{}", 415},
        {"application/json", "", 400},
        {"application/json", "{\"a\":1} x", 400},
        {"application/json", "{\"a\":1}  \n", 0},
        {"application/json", R"({"a":1,"a":2})", 400},
        {"application/json", R"({"a":{"b":1,"b":1}})", 400},
        {"application/json", R"([{"a":1},{"a":2}])", 0},
        {"application/json", R"({"a":{"b":1},"b":2})", 0},
    };
    for (const auto& f : faelle) {
        auto a = mit_koerper(f.typ, f.koerper);
        try {
            http::json_koerper(a);
            EXPECT_EQ(f.status, 0) << (f.typ ? f.typ : "-") << " " << f.koerper;
        } catch (const lib::TextFehler& e) {
            EXPECT_EQ(e.status, f.status) << (f.typ ? f.typ : "-") << " " << f.koerper << ": " << e.text;
        }
    }
}

TEST(JsonKoerper, DoppelterSchluesselWirdBenannt) {
    auto a = mit_koerper("application/json", R"({"titel":"a","titel":"b"})");
    try {
        http::json_koerper(a);
        FAIL() << "doppelter Schlüssel angenommen";
    } catch (const lib::TextFehler& e) {
        EXPECT_EQ(e.text, "Ungültiges JSON: der Schlüssel „titel“ kommt doppelt vor.");
    }
}

TEST(JsonFelder, FehlendeUndFalscheFelderNennenIhrenPfad) {
    auto j = nlohmann::json::parse(
        R"({"titel":"T","zahl":7,"an":true,"leer":null,"falsch":"7","geraet":{"name":3},)"
        R"("gross":9223372036854775807,"zu_gross":18446744073709551615,"negativ":-9223372036854775808})");
    EXPECT_EQ(lib::text_feld(j, "titel"), "T");
    EXPECT_EQ(lib::zahl_feld(j, "zahl"), 7);
    EXPECT_TRUE(lib::wahr_feld(j, "an"));
    EXPECT_FALSE(lib::text_feld_opt(j, "leer").has_value());
    EXPECT_FALSE(lib::zahl_feld_opt(j, "fehlt").has_value());
    EXPECT_EQ(lib::zahl_feld(j, "gross"), INT64_MAX);
    EXPECT_EQ(lib::zahl_feld(j, "negativ"), INT64_MIN);

    struct Fall {
        std::function<void()> lesen;
        const char* text;
    };
    const Fall faelle[] = {
        {[&] { lib::text_feld(j, "modell"); }, "Ungültiger JSON-Inhalt: Feld „modell“ fehlt."},
        {[&] { lib::text_feld(j, "leer"); }, "Ungültiger JSON-Inhalt: Feld „leer“ fehlt."},
        {[&] { lib::zahl_feld(j, "falsch"); }, "Ungültiger JSON-Inhalt: Feld „falsch“: ganze Zahl erwartet."},
        // Above the signed range: refused, never wrapped to a negative number.
        {[&] { lib::zahl_feld(j, "zu_gross"); },
         "Ungültiger JSON-Inhalt: Feld „zu_gross“: ganze Zahl erwartet."},
        {[&] { lib::wahr_feld_opt(j, "zahl"); },
         "Ungültiger JSON-Inhalt: Feld „zahl“: true oder false erwartet."},
        {[&] { lib::text_feld(j["geraet"], "name", "geraet"); },
         "Ungültiger JSON-Inhalt: Feld „geraet.name“: Text erwartet."},
        {[&] { lib::json_objekt(nlohmann::json::array()); },
         "Ungültiger JSON-Inhalt: ein Objekt wird erwartet."},
    };
    for (const auto& f : faelle) {
        try {
            f.lesen();
            ADD_FAILURE() << "angenommen: " << f.text;
        } catch (const lib::TextFehler& e) {
            EXPECT_EQ(e.status, 422);
            EXPECT_EQ(e.text, f.text);
        }
    }
}

TEST(JsonFremd, TiefeGrenzeUndFehlerOhneAusnahme) {
    struct Fall {
        const char* name;
        std::string text;
        bool gelesen;
    } faelle[] = {
        {"normal", R"({"a":[1,{"b":2}],"a":3})", true}, // outside data may repeat keys
        {"kaputt", R"({"a":)", false},
        {"512 Ebenen", std::string(512, '[') + std::string(512, ']'), true},
        {"513 Ebenen", std::string(513, '[') + std::string(513, ']'), false},
        {"200000 Ebenen", std::string(200000, '[') + std::string(200000, ']'), false},
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.name);
        EXPECT_EQ(!lib::json_fremd_lesen(f.text).is_discarded(), f.gelesen);
    }
}

} // namespace
