// Deployable states: reading the folder of states, and the two routes of the main user on the real
// server over loopback with the wish file and the audit row they leave.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "betrieb/betrieb.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

void stand(const fs::path& wurzel, const std::string& ordner, const std::string& inhalt) {
    test::datei_schreiben(wurzel / ordner / "stand.json", inhalt);
}

std::vector<std::string> ids(const std::vector<json>& staende) {
    std::vector<std::string> aus;
    for (const auto& s : staende)
        aus.push_back(s.at("id").get<std::string>());
    return aus;
}

TEST(Staende, IdGueltig) {
    const std::vector<std::pair<std::string, bool>> faelle = {
        {"abc1", true},
        {"0123456789abcdef-", true},
        {std::string(64, 'a'), true},
        {std::string(65, 'a'), false},
        {"", false},
        {"ABC1", false},
        {"abg1", false},
        {"ab/c", false},
        {"..", false},
        {"a c", false},
    };
    for (const auto& [id, gut] : faelle)
        EXPECT_EQ(staende::id_gueltig(id), gut) << id;
}

TEST(Staende, LesenSortiertUndSiebtAus) {
    test::TempOrdner ordner;
    const fs::path w = ordner.pfad();
    stand(w, "x1", R"({"id":"aa","zeit":"2026-01-02","notiz":{"frei":[1,2]}})");
    stand(w, "x2", R"({"id":"bb"})"); // without zeit: after every state with one
    stand(w, "x3", R"({"id":"cc","zeit":"2026-01-03"})");
    stand(w, "x4", R"({"id":"dd","zeit":7})"); // no text: counts as ""
    stand(w, "gross", R"({"id":"ABC","zeit":"2030"})");
    stand(w, "lang", fmt::format(R"({{"id":"{}","zeit":"2030"}})", std::string(65, 'a')));
    stand(w, "kaputt", R"({"id":"ee",)");
    stand(w, "keine-id", R"({"zeit":"2030"})");
    stand(w, "zahl-id", R"({"id":12,"zeit":"2030"})");
    stand(w, "liste", R"([{"id":"ff"}])");
    fs::create_directories(w / "leer");
    test::datei_schreiben(w / "datei", R"({"id":"ab"})");
    fs::create_directory_symlink(w / "x3", w / "verweis"); // a link to a folder counts
    const auto staende = staende::staende_lesen(w);
    ASSERT_EQ(staende.size(), 5u);
    EXPECT_EQ(ids({staende.begin(), staende.begin() + 3}), (std::vector<std::string>{"cc", "cc", "aa"}));
    EXPECT_EQ(staende[0], json::parse(R"({"id":"cc","zeit":"2026-01-03"})"));
    EXPECT_EQ(staende[2], json::parse(R"({"id":"aa","zeit":"2026-01-02","notiz":{"frei":[1,2]}})"));
    auto rest = ids({staende.begin() + 3, staende.end()});
    std::sort(rest.begin(), rest.end());
    EXPECT_EQ(rest, (std::vector<std::string>{"bb", "dd"}));

    EXPECT_TRUE(staende::staende_lesen(w / "fehlt").empty());
}

class StaendeServer : public test::ServerTest {
  protected:
    std::string haupt, mitglied;
    fs::path wurzel = ordner.pfad() / "staende";

    void SetUp() override {
        {
            SQLite::Database db = db::oeffnen(db_pfad);
            test::konto_anlegen(db, {.id = "h", .hauptnutzer = true});
            test::konto_anlegen(db, {.id = "m"});
            haupt = test::sitzung_anlegen(db, {.konto = "h"});
            mitglied = test::sitzung_anlegen(db, {.konto = "m"});
        }
        grund_umgebung = {{"ZELTA_STAENDE", wurzel.string()}};
    }
    test::HttpAntwort rufen(const std::string& methode, const std::string& ziel, const std::string& token) {
        return test::anfrage(port, methode, ziel, {.token = token});
    }
};

TEST_F(StaendeServer, ListeUndAktivierung) {
    starten();
    // Without a folder of states: nothing to show, no error.
    auto leer = rufen("GET", "/api/v1/verwaltung/staende", haupt);
    ASSERT_EQ(leer.status, 200) << leer.koerper;
    EXPECT_EQ(json::parse(leer.koerper),
              json::parse(R"({"aktiv":"","ergebnis":null,"wunsch":null,"staende":[]})"));

    for (int i = 0; i < 12; ++i)
        stand(wurzel, fmt::format("s{:02}", i),
              fmt::format(R"({{"id":"{:04x}","zeit":"2026-03-01T08:{:02}:00Z","commit":"c{}"}})", 0xab00 + i,
                          i, i));
    stand(wurzel, "abc1", R"({"id":"abc1","zeit":"2025-01-01T00:00:00Z"})");
    stand(wurzel, "dead", "kein json");
    test::datei_schreiben(wurzel / "aktiv", " ab03\n");
    test::datei_schreiben(wurzel / "ergebnis.json", R"({"ok":false,"grund":"x"})");

    auto liste = rufen("GET", "/api/v1/verwaltung/staende", haupt);
    ASSERT_EQ(liste.status, 200) << liste.koerper;
    const json l = json::parse(liste.koerper);
    EXPECT_EQ(l["aktiv"], "ab03");
    EXPECT_EQ(l["ergebnis"], json::parse(R"({"ok":false,"grund":"x"})"));
    EXPECT_EQ(l["wunsch"], nullptr);
    ASSERT_EQ(l["staende"].size(), 10u);
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(l["staende"][i], json::parse(fmt::format(
                                       R"({{"id":"{:04x}","zeit":"2026-03-01T08:{:02}:00Z","commit":"c{}"}})",
                                       0xab00 + 11 - i, 11 - i, 11 - i)))
            << i;

    auto an = rufen("POST", "/api/v1/verwaltung/staende/abc1/aktivieren", haupt);
    ASSERT_EQ(an.status, 200) << an.koerper;
    EXPECT_EQ(json::parse(an.koerper), json::parse(R"({"ok":true,"id":"abc1"})"));
    EXPECT_EQ(test::datei_lesen(ordner.pfad() / "stand-wunsch"), "abc1\n");
    EXPECT_FALSE(fs::exists(ordner.pfad() / "stand-wunsch.neu"));
    EXPECT_EQ(wert("SELECT konto_id || '|' || wer || '|' || ziel || '|' || ip FROM protokoll WHERE "
                   "aktion = 'stand_zurueck'"),
              "|h|abc1|");
    auto danach = json::parse(rufen("GET", "/api/v1/verwaltung/staende", haupt).koerper);
    EXPECT_EQ(danach["wunsch"], "abc1");
    EXPECT_EQ(danach["aktiv"], "ab03");

    // A broken stand.json is not listed but can be chosen; the second choice replaces the first.
    auto kaputt = rufen("POST", "/api/v1/verwaltung/staende/dead/aktivieren", haupt);
    EXPECT_EQ(kaputt.status, 200) << kaputt.koerper;
    EXPECT_EQ(test::datei_lesen(ordner.pfad() / "stand-wunsch"), "dead\n");

    const std::vector<std::pair<std::string, std::string>> nicht_da = {
        {"ABC1", "Groß"}, {"beef", "kein Ordner"}, {std::string(65, 'a'), "zu lang"}, {"s00", "kein Hex"}};
    for (const auto& [id, warum] : nicht_da) {
        auto a = rufen("POST", "/api/v1/verwaltung/staende/" + id + "/aktivieren", haupt);
        EXPECT_EQ(a.status, 404) << warum;
        EXPECT_EQ(json::parse(a.koerper)["fehler"], "nicht_gefunden") << warum;
    }
    EXPECT_EQ(test::datei_lesen(ordner.pfad() / "stand-wunsch"), "dead\n");

    test::datei_schreiben(ordner.pfad() / "stand-wunsch", " \n\t");
    EXPECT_EQ(json::parse(rufen("GET", "/api/v1/verwaltung/staende", haupt).koerper)["wunsch"], nullptr);

    // Not the main user: refused on both routes, also for an id that does not exist.
    for (const auto& [methode, ziel] : std::vector<std::pair<std::string, std::string>>{
             {"GET", "/api/v1/verwaltung/staende"},
             {"POST", "/api/v1/verwaltung/staende/abc1/aktivieren"},
             {"POST", "/api/v1/verwaltung/staende/ffff/aktivieren"}}) {
        auto a = rufen(methode, ziel, mitglied);
        EXPECT_EQ(a.status, 403) << ziel;
        EXPECT_EQ(json::parse(a.koerper),
                  json::parse(R"({"fehler":"nur_hauptnutzer","meldung":"Das darf nur der Hauptnutzer."})"));
    }
    EXPECT_EQ(rufen("GET", "/api/v1/verwaltung/staende", "").status, 401);
    EXPECT_EQ(wert("SELECT count(*) FROM protokoll WHERE aktion = 'stand_zurueck'"), "2");
}

TEST_F(StaendeServer, WunschOrdnerFehlt) {
    const fs::path wunsch = ordner.pfad() / "fehlt" / "wunsch.txt";
    starten({{"ZELTA_STAND_WUNSCH", wunsch.string()}});
    stand(wurzel, "abc1", R"({"id":"abc1"})");
    auto a = rufen("POST", "/api/v1/verwaltung/staende/abc1/aktivieren", haupt);
    EXPECT_EQ(a.status, 500);
    EXPECT_EQ(json::parse(a.koerper),
              json({{"fehler", "speichern"},
                    {"meldung", "Wunsch nicht gespeichert: " + std::generic_category().message(ENOENT)}}));
    EXPECT_FALSE(fs::exists(ordner.pfad() / "fehlt"));

    // The wish file named by the variable, its temporary file beside it with the extension "neu".
    fs::create_directories(wunsch.parent_path());
    test::datei_schreiben(ordner.pfad() / "fehlt" / "wunsch.neu", "alter Rest");
    ASSERT_EQ(rufen("POST", "/api/v1/verwaltung/staende/abc1/aktivieren", haupt).status, 200);
    EXPECT_EQ(test::datei_lesen(wunsch), "abc1\n");
    EXPECT_FALSE(fs::exists(ordner.pfad() / "fehlt" / "wunsch.neu"));
}

} // namespace
