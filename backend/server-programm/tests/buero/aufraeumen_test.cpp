// Folder clean-up on real folders: planning by the four rules, collisions, the stored plan file,
// execution that moves all or nothing, undo, and the routes of the office area.
#include <sys/stat.h>

#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "buero/buero.hpp"
#include "buero_hilfen.hpp"
#include "fake_anbieter.hpp"
#include "test_hilfen.hpp"
#include "werkzeuge/werkzeuge.hpp"

using namespace buero;
using namespace buero_test;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

werkzeuge::Werkzeugumgebung umgebung(const fs::path& arbeit) {
    werkzeuge::Werkzeugumgebung u;
    u.arbeitsordner = arbeit;
    return u;
}

std::vector<std::pair<std::string, std::string>> schritte(const json& plan) {
    std::vector<std::pair<std::string, std::string>> aus;
    for (const auto& s : plan.at("schritte"))
        aus.emplace_back(s.at("von").get<std::string>(), s.at("nach").get<std::string>());
    return aus;
}

// Sets a file's change time to noon of a day (local time).
void geaendert_am(const fs::path& pfad, int jahr, int monat, int tag) {
    std::tm tm{};
    tm.tm_year = jahr - 1900;
    tm.tm_mon = monat - 1;
    tm.tm_mday = tag;
    tm.tm_hour = 12;
    tm.tm_isdst = -1;
    const std::time_t t = std::mktime(&tm);
    fs::last_write_time(pfad, std::chrono::file_clock::from_sys(std::chrono::system_clock::from_time_t(t)));
}

} // namespace

TEST(BueroAufraeumen, ArtPlantNurSichtbareDateienUndSpeichertDenPlan) {
    test::TempOrdner o;
    for (const char* n :
         {"Foto.JPG", "a.pdf", ".hidden.pdf", "a.sicherung-20260101-120000.pdf", "notes", "x.tar.gz"})
        test::datei_schreiben(o.pfad() / n, "x");
    fs::create_directories(o.pfad() / "unter");
    fs::create_symlink(o.pfad() / "a.pdf", o.pfad() / "link.pdf");
    const auto u = umgebung(o.pfad());
    const json plan = wert(aufraeumen::plan_erstellen(u, "", "art", std::nullopt));
    EXPECT_EQ(schritte(plan),
              (std::vector<std::pair<std::string, std::string>>{{"Foto.JPG", "Bilder/Foto.JPG"},
                                                                {"a.pdf", "PDF/a.pdf"},
                                                                {"notes", "Sonstiges/notes"},
                                                                {"x.tar.gz", "Archive/x.tar.gz"}}));
    EXPECT_EQ(plan["ordner"], "");
    EXPECT_EQ(plan["zustand"], "vorschau");
    EXPECT_EQ(plan["id"].get<std::string>().size(), 11u);
    // The plan file holds the same plan, sorted keys, two blanks of indent; nothing moved.
    const std::string datei =
        lesen(o.pfad() / ".zelta" / "aufraeumen" / (plan["id"].get<std::string>() + ".json"));
    EXPECT_EQ(json::parse(datei), plan);
    EXPECT_NE(datei.find("\n  \"erstellt_at\": "), std::string::npos);
    EXPECT_NE(datei.find("{\n      \"nach\": \"Bilder/Foto.JPG\",\n      \"von\": \"Foto.JPG\"\n    }"),
              std::string::npos);
    EXPECT_TRUE(fs::exists(o.pfad() / "Foto.JPG"));
    EXPECT_EQ(wert(aufraeumen::plan_laden(o.pfad(), plan["id"])), plan);
    EXPECT_EQ(
        aufraeumen::vorschau_text(plan),
        fmt::format("Plan {} (Regel art, 4 Dateien) – noch nichts geändert:\nFoto.JPG → Bilder/Foto.JPG\n"
                    "a.pdf → PDF/a.pdf\nnotes → Sonstiges/notes\nx.tar.gz → Archive/x.tar.gz\nAusführen mit "
                    "buero_aufraeumen_ausfuehren (fragt den Nutzer) oder in der Datei-Ansicht.",
                    plan["id"].get<std::string>()));
}

TEST(BueroAufraeumen, RegelnOrdnerUndKennungenAbgelehnt) {
    test::TempOrdner o;
    const auto u = umgebung(o.pfad());
    EXPECT_EQ(fehlertext(aufraeumen::plan_erstellen(u, "", "foo", std::nullopt)),
              "Regel „foo“ unbekannt (monat, art, inhalt, datum_name).");
    EXPECT_EQ(fehlertext(aufraeumen::plan_erstellen(u, "gibtsnicht", "art", std::nullopt)),
              "Ordner „gibtsnicht“ gibt es nicht.");
    EXPECT_EQ(
        fehlertext(aufraeumen::plan_erstellen(u, "../x", "art", std::nullopt)),
        "[ausserhalb_arbeitsordner] Pfad „../x“ liegt außerhalb deines Arbeitsordners. / Path „../x“ is "
        "outside your working folder.");
    EXPECT_FALSE(fs::exists(o.pfad() / ".zelta"));
    for (const char* id : {"a/b", "a.b", "../x"})
        EXPECT_EQ(fehlertext(aufraeumen::plan_laden(o.pfad(), id)), "Kennung ungültig.") << id;
    EXPECT_EQ(fehlertext(aufraeumen::plan_laden(o.pfad(), "afehlt")), "Plan „afehlt“ gibt es nicht.");
    // A folder without files still gives a plan.
    fs::create_directories(o.pfad() / "leer");
    const json leer = wert(aufraeumen::plan_erstellen(u, "leer", "monat", std::nullopt));
    EXPECT_EQ(leer["ordner"], "leer");
    EXPECT_EQ(leer["schritte"], json::array());
}

TEST(BueroAufraeumen, InhaltMonatDatumUndKollisionen) {
    test::TempOrdner o;
    const auto u = umgebung(o.pfad());
    test::datei_schreiben(o.pfad() / "in" / "Angebot_Rechnung.txt", "Ein Vertrag");
    test::datei_schreiben(o.pfad() / "in" / "Reise_August.txt", "nichts");
    test::datei_schreiben(o.pfad() / "in" / "notiz.txt", "Besprechung am Montag");
    test::datei_schreiben(o.pfad() / "in" / "null.txt", std::string("vertrag\0", 8));
    const json inhalt = wert(aufraeumen::plan_erstellen(u, "in", "inhalt", std::nullopt));
    EXPECT_EQ(schritte(inhalt), (std::vector<std::pair<std::string, std::string>>{
                                    {"in/Angebot_Rechnung.txt", "in/Rechnungen/Angebot_Rechnung.txt"},
                                    {"in/Reise_August.txt", "in/Rechnungen/Reise_August.txt"},
                                    {"in/notiz.txt", "in/Protokolle/notiz.txt"},
                                    {"in/null.txt", "in/Sonstiges/null.txt"}}));
    // Own words replace the list, taken in key order.
    const json eigene = wert(aufraeumen::plan_erstellen(
        u, "in", "inhalt", json{{"b", {"montag"}}, {"a", {"MONTAG"}}, {"Leer", "x"}}));
    EXPECT_EQ(schritte(eigene)[2].second, "in/a/notiz.txt");
    EXPECT_EQ(schritte(eigene)[0].second, "in/Sonstiges/Angebot_Rechnung.txt");

    test::datei_schreiben(o.pfad() / "d" / "Bericht.docx", "x");
    test::datei_schreiben(o.pfad() / "d" / "2026-03-05_Alt.docx", "x");
    geaendert_am(o.pfad() / "d" / "Bericht.docx", 2026, 3, 5);
    geaendert_am(o.pfad() / "d" / "2026-03-05_Alt.docx", 2026, 3, 5);
    EXPECT_EQ(
        schritte(wert(aufraeumen::plan_erstellen(u, "d", "datum_name", std::nullopt))),
        (std::vector<std::pair<std::string, std::string>>{{"d/Bericht.docx", "d/2026-03-05_Bericht.docx"}}));
    EXPECT_EQ(schritte(wert(aufraeumen::plan_erstellen(u, "d", "monat", std::nullopt))),
              (std::vector<std::pair<std::string, std::string>>{
                  {"d/2026-03-05_Alt.docx", "d/2026-03/2026-03-05_Alt.docx"},
                  {"d/Bericht.docx", "d/2026-03/Bericht.docx"}}));

    // "a (2).pdf" sorts first; "a.pdf" finds PDF/a.pdf on disk and (2) taken by the plan.
    test::datei_schreiben(o.pfad() / "k" / "PDF" / "a.pdf", "alt");
    test::datei_schreiben(o.pfad() / "k" / "a.pdf", "x");
    test::datei_schreiben(o.pfad() / "k" / "a (2).pdf", "x");
    EXPECT_EQ(schritte(wert(aufraeumen::plan_erstellen(u, "k", "art", std::nullopt))),
              (std::vector<std::pair<std::string, std::string>>{{"k/a (2).pdf", "k/PDF/a (2).pdf"},
                                                                {"k/a.pdf", "k/PDF/a (3).pdf"}}));
}

TEST(BueroAufraeumen, AusfuehrenRueckgaengigUndZurueckstellen) {
    test::TempOrdner o;
    const auto u = umgebung(o.pfad());
    for (const char* n : {"a.pdf", "b.png", "c.txt"})
        test::datei_schreiben(o.pfad() / n, n);
    test::datei_schreiben(o.pfad() / "PDF" / "bleibt.md", "x");
    const json plan = wert(aufraeumen::plan_erstellen(u, "", "art", std::nullopt));
    const std::string id = plan["id"];

    // A target made after planning: the earlier moves go back, their new folders go, state stays.
    test::datei_schreiben(o.pfad() / "Dokumente" / "c.txt", "von Hand");
    EXPECT_EQ(fehlertext(aufraeumen::ausfuehren(u, id)),
              "c.txt → Dokumente/c.txt: Ziel gibt es schon. Nichts geändert (alles zurückgestellt).");
    for (const char* n : {"a.pdf", "b.png", "c.txt"})
        EXPECT_EQ(lesen(o.pfad() / n), n);
    EXPECT_FALSE(fs::exists(o.pfad() / "Bilder"));
    EXPECT_TRUE(fs::exists(o.pfad() / "PDF" / "bleibt.md"));
    EXPECT_EQ(wert(aufraeumen::plan_laden(o.pfad(), id))["zustand"], "vorschau");
    fs::remove_all(o.pfad() / "Dokumente");

    const json aus = wert(aufraeumen::ausfuehren(u, id));
    EXPECT_EQ(aus["zustand"], "ausgefuehrt");
    EXPECT_TRUE(aus["ausgefuehrt_at"].is_string());
    EXPECT_EQ(lesen(o.pfad() / "PDF" / "a.pdf"), "a.pdf");
    EXPECT_EQ(lesen(o.pfad() / "Bilder" / "b.png"), "b.png");
    EXPECT_EQ(fehlertext(aufraeumen::ausfuehren(u, id)), "Plan ist schon „ausgefuehrt“.");

    // A new file at a former place: that step stays, the others go back.
    test::datei_schreiben(o.pfad() / "b.png", "neu");
    const json zurueck = wert(aufraeumen::rueckgaengig(u, id));
    EXPECT_EQ(zurueck["zustand"], "teilweise");
    EXPECT_EQ(zurueck["fehler"], json::array({"Bilder/b.png: Ziel gibt es schon"}));
    EXPECT_EQ(lesen(o.pfad() / "a.pdf"), "a.pdf");
    EXPECT_EQ(lesen(o.pfad() / "c.txt"), "c.txt");
    EXPECT_FALSE(fs::exists(o.pfad() / "Dokumente"));
    EXPECT_TRUE(fs::exists(o.pfad() / "PDF" / "bleibt.md"));
    EXPECT_EQ(lesen(o.pfad() / "Bilder" / "b.png"), "b.png");
    EXPECT_EQ(fehlertext(aufraeumen::rueckgaengig(u, id)),
              "Nur ein ausgeführter Plan kann rückgängig gemacht werden.");
    EXPECT_EQ(fehlertext(aufraeumen::ausfuehren(u, id)), "Plan ist schon „teilweise“.");

    // Listing: newest first, a plan without time after the others.
    aufraeumen::plan_speichern(o.pfad(), json{{"id", "aohnezeit"}});
    const json zweiter = wert(aufraeumen::plan_erstellen(u, "", "monat", std::nullopt));
    const auto liste = aufraeumen::plaene_auflisten(o.pfad());
    ASSERT_EQ(liste.size(), 3u);
    EXPECT_EQ(liste[0]["id"], zweiter["id"]);
    EXPECT_EQ(liste[1]["id"], id);
    EXPECT_EQ(liste[2]["id"], "aohnezeit");
}

// Many executions of one plan at once: one moves the files, all others find it done.
TEST(BueroAufraeumen, GleichzeitigesAusfuehrenLaeuftNacheinander) {
    test::TempOrdner o;
    const auto u = umgebung(o.pfad());
    for (int i = 0; i < 200; ++i)
        test::datei_schreiben(o.pfad() / fmt::format("d{:03}.pdf", i), "x");
    const std::string id = wert(aufraeumen::plan_erstellen(u, "", "art", std::nullopt))["id"];
    std::vector<std::string> texte(8);
    std::vector<std::thread> faeden;
    for (auto& t : texte)
        faeden.emplace_back([&u, &id, &t] {
            auto r = aufraeumen::ausfuehren(u, id);
            t = fehler_von(r) ? fehler_von(r)->text : std::string("ok");
        });
    for (auto& f : faeden)
        f.join();
    EXPECT_EQ(std::count(texte.begin(), texte.end(), "ok"), 1);
    EXPECT_EQ(std::count(texte.begin(), texte.end(), "Plan ist schon „ausgefuehrt“."), 7);
    size_t im_ordner = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(o.pfad() / "PDF"))
        ++im_ordner;
    EXPECT_EQ(im_ordner, 200u);
    // Only the plan file itself lies in the plan folder: no temporary file was left behind.
    size_t plaene = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(o.pfad() / ".zelta" / "aufraeumen"))
        ++plaene;
    EXPECT_EQ(plaene, 1u);
}

// The clean-up routes of the real server.
class AufraeumenServer : public test::LokalChatTest {
  protected:
    fs::path arbeit;

    void SetUp() override {
        test::LokalChatTest::SetUp();
        // The first plan shows where the account's work folder lies.
        const auto a = post("/api/v1/buero/aufraeumen", {{"regel", "art"}});
        ASSERT_EQ(a.status, 200) << a.koerper;
        for (const auto& e : fs::recursive_directory_iterator(ordner / "arbeit"))
            if (e.path().filename() == "aufraeumen" && e.path().parent_path().filename() == ".zelta")
                arbeit = e.path().parent_path().parent_path();
        ASSERT_FALSE(arbeit.empty());
    }
    test::HttpAntwort post(const std::string& ziel, const json& koerper = json::object()) {
        return test::anfrage(port, "POST", ziel, {.token = token, .koerper = koerper.dump()});
    }
};

TEST_F(AufraeumenServer, RoutenPlanenAusfuehrenRueckgaengig) {
    for (const char* n : {"Foto.JPG", "a.pdf", ".hidden.pdf", "a.sicherung-20260101-120000.pdf"})
        test::datei_schreiben(arbeit / n, n);
    auto r = post("/api/v1/buero/aufraeumen", {{"regel", "art"}, {"ordner", nullptr}, {"woerter", nullptr}});
    ASSERT_EQ(r.status, 200) << r.koerper;
    const json plan = json::parse(r.koerper);
    EXPECT_EQ(schritte(plan), (std::vector<std::pair<std::string, std::string>>{
                                  {"Foto.JPG", "Bilder/Foto.JPG"}, {"a.pdf", "PDF/a.pdf"}}));
    const std::string id = plan["id"];
    const std::string aktion = "/api/v1/buero/aufraeumen/" + id + "/";

    r = post(aktion + "ausfuehren");
    ASSERT_EQ(r.status, 200) << r.koerper;
    EXPECT_EQ(json::parse(r.koerper)["zustand"], "ausgefuehrt");
    EXPECT_EQ(test::datei_lesen(arbeit / "Bilder" / "Foto.JPG"), "Foto.JPG");
    r = post(aktion + "ausfuehren");
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(json::parse(r.koerper),
              (json{{"fehler", "aufraeumen_fehler"}, {"meldung", "Plan ist schon „ausgefuehrt“."}}));
    r = post(aktion + "rueckgaengig");
    ASSERT_EQ(r.status, 200) << r.koerper;
    EXPECT_EQ(json::parse(r.koerper)["zustand"], "rueckgaengig");
    EXPECT_EQ(json::parse(r.koerper)["fehler"], json::array());
    EXPECT_EQ(test::datei_lesen(arbeit / "Foto.JPG"), "Foto.JPG");
    EXPECT_FALSE(fs::exists(arbeit / "Bilder"));

    // A target created by hand after planning rolls the whole run back.
    r = post("/api/v1/buero/aufraeumen", {{"regel", "art"}});
    const std::string id2 = json::parse(r.koerper)["id"];
    test::datei_schreiben(arbeit / "PDF" / "a.pdf", "von Hand");
    r = post("/api/v1/buero/aufraeumen/" + id2 + "/ausfuehren");
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(json::parse(r.koerper)["meldung"],
              "a.pdf → PDF/a.pdf: Ziel gibt es schon. Nichts geändert (alles zurückgestellt).");
    EXPECT_EQ(test::datei_lesen(arbeit / "Foto.JPG"), "Foto.JPG");
    EXPECT_FALSE(fs::exists(arbeit / "Bilder"));

    struct Fall {
        std::string methode, ziel;
        json koerper;
        int status;
        json antwort;
    };
    for (const auto& f : std::vector<Fall>{
             {"POST",
              "/api/v1/buero/aufraeumen",
              {{"regel", "foo"}},
              400,
              {{"fehler", "buero_fehler"},
               {"meldung", "Regel „foo“ unbekannt (monat, art, inhalt, datum_name)."}}},
             {"POST",
              "/api/v1/buero/aufraeumen",
              {{"regel", "art"}, {"ordner", "fehlt"}},
              404,
              {{"fehler", "nicht_gefunden"}, {"meldung", "Ordner „fehlt“ gibt es nicht."}}},
             {"POST", "/api/v1/buero/aufraeumen", {{"regel", "art"}, {"ordner", "../.."}}, 403, nullptr},
             {"POST", "/api/v1/buero/aufraeumen", {{"regel", "art"}, {"chat", "fremd"}}, 404, nullptr},
             {"POST", "/api/v1/buero/aufraeumen", {{"ordner", "x"}}, 422, nullptr},
             {"POST",
              aktion + "Ausfuehren",
              nullptr,
              404,
              {{"fehler", "nicht_gefunden"}, {"meldung", "Nicht gefunden."}}},
             {"POST",
              "/api/v1/buero/aufraeumen/afehlt/ausfuehren",
              nullptr,
              409,
              {{"fehler", "aufraeumen_fehler"}, {"meldung", "Plan „afehlt“ gibt es nicht."}}},
         }) {
        auto a = test::anfrage(port, f.methode, f.ziel,
                               {.token = token, .koerper = f.koerper.is_null() ? "{}" : f.koerper.dump()});
        EXPECT_EQ(a.status, f.status) << f.ziel << " " << a.koerper;
        if (!f.antwort.is_null()) {
            EXPECT_EQ(json::parse(a.koerper), f.antwort) << f.ziel;
        }
    }
    auto liste = test::anfrage(port, "GET", "/api/v1/buero/aufraeumen", {.token = token});
    ASSERT_EQ(liste.status, 200);
    EXPECT_EQ(json::parse(liste.koerper)["plaene"].size(), 3u);
    EXPECT_EQ(json::parse(liste.koerper)["plaene"][0]["id"], id2);
    EXPECT_EQ(test::anfrage(port, "GET", "/api/v1/buero/aufraeumen", {}).status, 401);
    // A chat's folder has its own plans.
    liste = test::anfrage(port, "GET", "/api/v1/buero/aufraeumen?chat=c", {.token = token});
    ASSERT_EQ(liste.status, 200) << liste.koerper;
    EXPECT_EQ(json::parse(liste.koerper), (json{{"plaene", json::array()}}));
}
