// Line comparison of two versions: the diff itself in process, the route against the real server.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

#include "artefakte/artefakte.hpp"
#include "db/db.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;
using Zeilen = std::vector<std::string>;

std::string diff(const Zeilen& alt, const Zeilen& neu) {
    std::string aus;
    for (const auto& z : artefakte::zeilen_vergleichen(alt, neu))
        aus += std::string(1, z.art) + z.text + " ";
    return aus;
}

TEST(ArtefaktVergleich, ZeilenUndGleichstand) {
    EXPECT_EQ(diff({"x", "y"}, {"y", "x"}), "-x =y +x ");
    EXPECT_EQ(diff({"a", "b", "c"}, {"a", "c"}), "=a -b =c ");
    EXPECT_EQ(diff({"a", "b", "c"}, {"a", "b", "c", "d"}), "=a =b =c +d ");
    EXPECT_EQ(diff({}, {"a", "b"}), "+a +b ");
    EXPECT_EQ(diff({"a"}, {}), "-a ");
    EXPECT_EQ(diff({}, {}), "");
    EXPECT_EQ(artefakte::zeilen_teilen("x\r\ny\n"), (Zeilen{"x", "y"}));
    EXPECT_EQ(artefakte::zeilen_teilen("x\n\n"), (Zeilen{"x", ""}));
    EXPECT_EQ(artefakte::zeilen_teilen("x\ry"), (Zeilen{"x\ry"}));
    EXPECT_EQ(artefakte::zeilen_teilen(""), Zeilen{});
}

class ArtefaktVergleichRoute : public test::ServerTest {
  protected:
    std::string anna, bert;
    fs::path af = ordner.pfad() / "af";

    void SetUp() override {
        SQLite::Database db = db::oeffnen(db_pfad);
        test::konto_anlegen(db, {.id = "anna"});
        test::konto_anlegen(db, {.id = "bert"});
        anna = test::sitzung_anlegen(db, {.konto = "anna"});
        bert = test::sitzung_anlegen(db, {.konto = "bert"});
        db.exec("INSERT INTO artefakte(id, name, titel, konto_id, fassung, erstellt_at, geaendert_at) VALUES "
                "('a1', 'x', 'X', 'anna', 4, 't', 't')");
        test::datei_schreiben(af / "x" / "1" / "index.html", "x\ny\n");
        test::datei_schreiben(af / "x" / "2" / "index.html", "y\r\nx");
        std::string viele;
        for (int i = 0; i < 2501; ++i)
            viele += std::to_string(i) + "\n";
        test::datei_schreiben(af / "x" / "3" / "index.html", viele);
        starten({{"ZELTA_ARTEFAKTE", af.string()}});
    }
    test::HttpAntwort vergleich(const std::string& token, const std::string& abfrage) {
        return test::anfrage(port, "GET", "/api/v1/artefakte/x/vergleich?" + abfrage,
                             {.token = token, .typ = ""});
    }
};

TEST_F(ArtefaktVergleichRoute, AntwortUndGrenzen) {
    auto ok = vergleich(anna, "a=1&b=2&c=9");
    ASSERT_EQ(ok.status, 200) << ok.koerper;
    EXPECT_EQ(ok.koerper, R"({"a":1,"b":2,"gleich":1,"minus":1,"name":"x","plus":1,"zeilen":[)"
                          R"({"art":"-","text":"x"},{"art":"=","text":"y"},{"art":"+","text":"x"}]})");
    auto leer = json::parse(vergleich(anna, "a=4&b=1").koerper);
    // Version 4 has no entry page: the empty side.
    EXPECT_EQ(leer["plus"], 2);
    EXPECT_EQ(leer["minus"], 0);
    auto gross = vergleich(anna, "a=1&b=3");
    EXPECT_EQ(gross.status, 400);
    EXPECT_EQ(json::parse(gross.koerper)["meldung"],
              "Die Seite hat mehr als 2500 Zeilen – Vergleich zu groß.");
    for (const char* q : {"a=0&b=1", "a=-1&b=1", "a=1&b=5"})
        EXPECT_EQ(vergleich(anna, q).status, 404) << q;
    for (const char* q : {"a=1", "a=1&b=x", "a=1&a=1&b=2"})
        EXPECT_EQ(vergleich(anna, q).status, 400) << q;
    EXPECT_EQ(vergleich(bert, "a=1&b=2").status, 404);
}

} // namespace
