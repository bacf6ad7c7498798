// Reading the planner's plan and the reviewer's verdict, and the texts built for makers and report.
#include <gtest/gtest.h>

#include "arbeitsstil/rollenlauf.hpp"

namespace {

using arbeitsstil::Schritt;
using json = nlohmann::json;

TEST(PlanAuswerten, LiestDieSchritteUndFaelltSonstAufDenAuftragZurueck) {
    struct Fall {
        const char* name;
        std::string antwort;
        std::vector<std::string> titel;
    };
    const std::vector<Fall> faelle = {
        {"Prosa um das Objekt",
         R"(Hier der Plan: {"schritte":[{"titel":"A"},{"titel":"B","erst_nach":[1]}]} fertig.)",
         {"A", "B"}},
        {"im Codeblock", "Plan:\n```json\n{\"schritte\":[[\"A\",[\"a.txt\"]]]}\n```\nso.", {"A"}},
        {"zwei Objekte", R"({"schritte":[{"titel":"A"}]} und {"x":1})", {"Bau es"}},
        {"keine Klammer", "Ich baue das gleich.", {"Bau es"}},
        {"leere Liste", R"({"schritte":[]})", {"Bau es"}},
        {"nur leere Titel", R"({"schritte":[{"titel":"  "}]})", {"Bau es"}},
        {"Titel als Zahl verdirbt alles", R"({"schritte":[{"titel":"A"},{"titel":5}]})", {"Bau es"}},
        {"Bruchzahl in erst_nach", R"({"schritte":[{"titel":"A","erst_nach":[1.0]}]})", {"Bau es"}},
        {"null als Prüfung", R"({"schritte":[{"titel":"A","pruefung":null}]})", {"Bau es"}},
        {"doppelter Schlüssel", R"({"schritte":[{"titel":"A","titel":"B"}]})", {"Bau es"}},
        {"fremder Schlüssel zählt nicht", R"({"schritte":[{"nr":3,"titel":"A"}]})", {"A"}},
        {"sieben Felder", R"({"schritte":[["A",[],"","",[],"klein","zu viel"]]})", {"Bau es"}},
    };
    for (const auto& f : faelle) {
        const auto plan = arbeitsstil::plan_auswerten(f.antwort, "Bau es", 15);
        std::vector<std::string> titel;
        for (const auto& s : plan)
            titel.push_back(s.titel);
        EXPECT_EQ(titel, f.titel) << f.name;
    }
}

TEST(PlanAuswerten, SchneidetUndBereinigt) {
    json schritte = json::array();
    for (int i = 1; i <= 20; ++i)
        schritte.push_back(
            {{"titel", "S" + std::to_string(i)}, {"erst_nach", i == 2 ? json{18, 1} : json::array()}});
    schritte[2]["erst_nach"] = {3, 1, 1, 0, -2, 99};
    schritte[0]["groesse"] = "SCHWER";
    schritte[1]["groesse"] = "schwer";
    const auto plan = arbeitsstil::plan_auswerten(json{{"schritte", schritte}}.dump(), "x", 15);
    ASSERT_EQ(plan.size(), 15u);
    EXPECT_EQ(plan[1].erst_nach, std::vector<int64_t>({1})); // the reference to the dropped 18th is gone
    EXPECT_EQ(plan[2].erst_nach, std::vector<int64_t>({1}));
    EXPECT_EQ(plan[0].groesse, "klein");
    EXPECT_EQ(plan[1].groesse, "schwer");
    EXPECT_EQ(arbeitsstil::plan_auswerten(json{{"schritte", schritte}}.dump(), "x", 0).size(), 1u);

    // The fallback cuts a long order on a character boundary.
    std::string auftrag;
    for (int i = 0; i < 250; ++i)
        auftrag += "ä";
    const auto ersatz = arbeitsstil::plan_auswerten("nichts", auftrag, 15);
    ASSERT_EQ(ersatz.size(), 1u);
    EXPECT_EQ(ersatz[0].titel.size(), 400u);
    EXPECT_EQ(ersatz[0].fertig_wenn, ersatz[0].titel);
    EXPECT_EQ(arbeitsstil::schritt_json(ersatz[0]).dump().substr(0, 24), R"({"dateien":[],"erst_nach)");
}

arbeitsstil::ZugErgebnis zug(std::string text, std::vector<std::string> shell, bool fertig = true) {
    arbeitsstil::ZugErgebnis z;
    z.text = std::move(text);
    z.shell_ergebnisse = std::move(shell);
    z.fertig = fertig;
    return z;
}

TEST(Befund, UrteilDesPruefers) {
    using M = std::map<size_t, std::vector<std::string>>;
    struct Fall {
        const char* name;
        arbeitsstil::ZugErgebnis zug;
        std::vector<std::pair<size_t, std::string>> fehlgeschlagen;
        bool ok;
        M maengel;
    };
    const std::string gruen = "OK\nAlle Prüfungen grün.\nDETAILS:\n  npm test: 12 passed  ";
    const std::vector<Fall> faelle = {
        {"grün belegt", zug(gruen, {"fertig"}), {}, true, {}},
        {"ohne eigene Prüfung",
         zug(gruen, {}),
         {},
         false,
         M{{0, {"Prüfer hat keine eigene, grüne Prüfung belegt."}},
           {1, {"Prüfer hat keine eigene, grüne Prüfung belegt."}}}},
        {"letzte Prüfung rot",
         zug("## **OK**", {"fertig", "fehler"}),
         {},
         false,
         M{{0, {"Prüfer hat keine eigene, grüne Prüfung belegt."}},
           {1, {"Prüfer hat keine eigene, grüne Prüfung belegt."}}}},
        {"Mängel je Schritt und allgemein",
         zug("**FEHLER**\n- [Schritt 2] Der Knopf speichert nicht.\n- Die Seite lädt langsam.", {"fertig"}),
         {},
         false,
         M{{0, {"Die Seite lädt langsam."}}, {1, {"Der Knopf speichert nicht.", "Die Seite lädt langsam."}}}},
        {"Verweis außerhalb",
         zug("FEHLER\n- step 7: x\n• STEP 1 Knopf fehlt", {}),
         {},
         false,
         M{{0, {"Knopf fehlt", "x"}}, {1, {"x"}}}},
        {"ohne Mängelzeile",
         zug("FEHLER\nDer Server startet nicht.", {}),
         {},
         false,
         M{{0, {"Der Server startet nicht."}}, {1, {"Der Server startet nicht."}}}},
        {"nur fehler",
         zug("fehler", {}),
         {},
         false,
         M{{0, {"Prüfer meldet Fehler ohne Begründung."}}, {1, {"Prüfer meldet Fehler ohne Begründung."}}}},
        {"Prüfer lief nicht",
         zug("", {}, false),
         {},
         false,
         M{{0, {"Prüfer lief nicht: "}}, {1, {"Prüfer lief nicht: "}}}},
        {"fehlgeschlagener Schritt trotz OK",
         zug(gruen, {"fertig"}),
         {{1, "Build bricht ab"}},
         false,
         M{{1, {"Macher: Build bricht ab"}}}},
        {"Nicht OK", zug("Nicht OK\n- [Schritt 1] kaputt", {"fertig"}), {}, false, M{{0, {"kaputt"}}}},
    };
    for (const auto& f : faelle) {
        const auto b = arbeitsstil::runde_beurteilen(f.zug, 2, f.fehlgeschlagen);
        EXPECT_EQ(b.ok, f.ok) << f.name;
        EXPECT_EQ(b.maengel, f.maengel) << f.name;
    }
    EXPECT_EQ(arbeitsstil::befund_auswerten(gruen, 2).details, "npm test: 12 passed");
    std::string sieben = "FEHLER";
    for (int i = 1; i <= 7; ++i)
        sieben += "\n- [Schritt 1] m" + std::to_string(i);
    EXPECT_EQ(arbeitsstil::befund_auswerten(sieben, 1).maengel.at(0).size(), 5u);
}

TEST(Abschluss, BerichtUndMacherAuftrag) {
    Schritt knopf{"Knopf", {}, "npm test", "", {}, "klein"};
    Schritt seite{"Seite", {}, "", "", {}, "klein"};
    EXPECT_EQ(
        arbeitsstil::abschluss_text({knopf, seite}, {"Der Knopf speichert.", ""}, {}, 0),
        "Fertig: Knopf, Seite.\n\n- Knopf: Der Knopf speichert. Beleg: Prüfer ok in Runde 1; Prüfung: npm "
        "test.\n- Seite: fertig. Beleg: Prüfer ok in Runde 1; Prüfung: Prüfer-Befund.");
    EXPECT_EQ(arbeitsstil::abschluss_text(
                  {knopf}, {}, {{0, {"Der Knopf speichert nicht.", "Macher: Build bricht ab"}}}, 2),
              "Fertig: nichts. Offen: Knopf (Der Knopf speichert nicht.; Macher: Build bricht ab).\n\n- "
              "Knopf: offen, "
              "Der Knopf speichert nicht.; Macher: Build bricht ab.");

    const std::string allein = arbeitsstil::macher_auftrag("Alles", 0, {knopf}, "");
    EXPECT_NE(allein.find("- (keine anderen Schritte)"), std::string::npos);
    EXPECT_TRUE(allein.ends_with("kommt danach als nächste Nachricht in diesem Chat."));
    const std::string nachbesserung = arbeitsstil::macher_auftrag("Alles", 1, {knopf, seite}, "Knopf fehlt");
    EXPECT_NE(nachbesserung.find("Dein Schritt 2: Seite"), std::string::npos);
    EXPECT_NE(nachbesserung.find("- Schritt 1: Knopf | Dateien: "), std::string::npos);
    EXPECT_TRUE(nachbesserung.ends_with("Hinweis aus dem letzten Versuch:\nKnopf fehlt\nBehebe genau das, "
                                        "sonst nichts. Am Ende genau ein Satz."));
}

} // namespace
