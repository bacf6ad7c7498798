// Workflow definitions: the faults of a definition text with their lines, what a good text is read
// into, and the definition folder of a project on real files.
#include <fstream>

#include <gtest/gtest.h>

#include "lib/lib.hpp"
#include "test_hilfen.hpp"
#include "workflows/workflows.hpp"

namespace {

using workflows::BeiFehler;
using workflows::FuerJeden;
using workflows::Workflow;
using workflows::WorkflowFehler;

// A definition around the given steps (JSON array elements) and further top-level members.
std::string mit_schritten(const std::string& schritte, const std::string& dazu = "") {
    return "{" + dazu + (dazu.empty() ? "" : ", ") + "\"schritte\": [" + schritte + "]}";
}
const std::string A = R"({"id": "a", "auftrag": "Tu was", "typ": "prüfer"})";

WorkflowFehler fehler_von(const std::string& text, const std::string& name = "wf") {
    auto r = workflows::definition_lesen(name, text);
    if (!std::holds_alternative<WorkflowFehler>(r)) {
        ADD_FAILURE() << "angenommen: " << text;
        return {};
    }
    return std::get<WorkflowFehler>(r);
}
Workflow gelesen(const std::string& text, const std::string& name = "wf") {
    auto r = workflows::definition_lesen(name, text);
    if (auto* f = std::get_if<WorkflowFehler>(&r)) {
        ADD_FAILURE() << "abgelehnt: " << f->meldung << " (Zeile " << f->zeile << ") bei " << text;
        return {};
    }
    return std::get<Workflow>(std::move(r));
}

std::string schritte_n(size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i)
        s += std::string(i ? ", " : "") + R"({"id": "s)" + std::to_string(i) +
             R"(", "auftrag": "x", "typ": "t"})";
    return s;
}

TEST(WorkflowDefinition, FehlerInDerReihenfolgeDerPruefung) {
    const std::string L = "Schritt „a“";
    const std::string B = R"({"id": "b", "auftrag": "y", "typ": "t", )";
    struct Fall {
        std::string text, meldung;
    } faelle[] = {
        {"[1]", "Die Datei muss ein Objekt { … } sein."},
        {R"("text")", "Die Datei muss ein Objekt { … } sein."},
        {R"({"zz": 1, "aa": 2, "schritte": []})",
         "Unbekanntes Feld „aa“. Erlaubt: name, beschreibung, zweig, budget, ausloeser, schritte, ausgabe."},
        {mit_schritten(A, R"("beschreibung": null)"), "„beschreibung“ muss Text sein."},
        {mit_schritten(A, R"("zweig": "ja")"), "„zweig“ muss true oder false sein."},
        {mit_schritten(A, R"("budget": null)"),
         R"(„budget“ muss ein Objekt sein: {"tokens": 5000, "kosten_usd": 1, "sekunden": 600, "agenten": 5}.)"},
        {mit_schritten(A, R"("budget": {"tokens": 0})"), "budget.tokens muss eine Zahl größer 0 sein."},
        {mit_schritten(A, R"("budget": {"runden": 1})"),
         "Unbekanntes Budget „runden“. Erlaubt: tokens, kosten_usd, sekunden, agenten."},
        {mit_schritten(A, R"("budget": {"runden": "viel"})"), "budget.runden muss eine Zahl größer 0 sein."},
        {mit_schritten(A, R"("ausloeser": [])"), "„ausloeser“ muss ein Objekt sein."},
        {mit_schritten(A, R"("ausloeser": {"push": 1})"), "ausloeser.push muss true oder false sein."},
        {mit_schritten(A, R"("ausloeser": {"webhook": null})"),
         "ausloeser.webhook muss true oder false sein."},
        {mit_schritten(A, R"("ausloeser": {"dateien": "src/**"})"),
         R"(ausloeser.dateien muss eine Liste von Mustern sein, z. B. ["src/**"].)"},
        {mit_schritten(A, R"("ausloeser": {"dateien": ["a", 3]})"),
         "ausloeser.dateien: jedes Muster ist Text."},
        {mit_schritten(A, R"("ausloeser": {"nach": "Andere"})"),
         "ausloeser.nach muss der Name eines anderen Workflows sein."},
        {mit_schritten(A, R"("ausloeser": {"nach": "wf"})"),
         "ausloeser.nach darf nicht der eigene Workflow sein (Endlos-Schleife)."},
        {mit_schritten(A, R"("ausloeser": {"zeit": true})"),
         "Unbekannter Auslöser „zeit“. Erlaubt: push, dateien, webhook, nach."},
        {R"({"schritte": []})", "„schritte“ fehlt oder ist leer: mindestens ein Schritt."},
        {R"({"beschreibung": "x"})", "„schritte“ fehlt oder ist leer: mindestens ein Schritt."},
        {mit_schritten(schritte_n(51)), "Höchstens 50 Schritte."},
        {mit_schritten(A + ", 7"), "Schritt 2 muss ein Objekt sein."},
        {mit_schritten(R"({"id": "A", "auftrag": "x", "typ": "t"})"),
         "Schritt 1: „id“ fehlt oder ist ungültig (nur a-z, 0-9, - und _)."},
        {mit_schritten(R"({"id": "a b", "auftrag": "x", "typ": "t"})"),
         "Schritt 1: „id“ fehlt oder ist ungültig (nur a-z, 0-9, - und _)."},
        {mit_schritten(R"({"id": ")" + std::string(61, 'x') + R"(", "auftrag": "x", "typ": "t"})"),
         "Schritt 1: „id“ fehlt oder ist ungültig (nur a-z, 0-9, - und _)."},
        {mit_schritten(A + ", " + A), L + ": die id gibt es schon."},
        {mit_schritten(R"({"id": "a", "auftrag": "x", "typ": "t", "rolle": 1})"),
         L + ": unbekanntes Feld „rolle“. Erlaubt: id, auftrag, typ, anbieter, modell, wenn, fuer_jeden, "
             "bei_fehler."},
        {mit_schritten(R"({"id": "a", "auftrag": "  \n ", "typ": "t"})"), L + ": „auftrag“ fehlt."},
        {mit_schritten(R"({"id": "a", "auftrag": "x", "typ": 4})"), L + ": „typ“ muss Text sein."},
        {mit_schritten(R"({"id": "a", "auftrag": "x", "anbieter": "xai", "modell": ""})"),
         L + ": „modell“ muss Text sein."},
        {mit_schritten(R"({"id": "a", "auftrag": "x", "anbieter": "Claude", "modell": "m"})"),
         L + ": Anbieter „Claude“ gibt es nicht. Erlaubt: claude, openai, xai, gemini, openrouter, engine, "
             "duvavazudi, lokal."},
        {mit_schritten(R"({"id": "a", "auftrag": "x", "anbieter": "xai"})"),
         L + ": braucht „typ“ (Agenten-Typ) oder „anbieter“ + „modell“."},
        {mit_schritten(R"({"id": "a", "auftrag": "x", "typ": "t", "wenn": "a"})"),
         L + R"(: „wenn“ muss ein Objekt sein: {"schritt": "a", "enthaelt": "OK"}.)"},
        {mit_schritten(
             R"({"id": "a", "auftrag": "x", "typ": "t", "wenn": {"schritt": "a", "enthaelt": "OK"}})"),
         L + ": wenn.schritt „a“ ist kein früherer Schritt."},
        {mit_schritten(A + ", " + B + R"("wenn": {"schritt": "a", "enthaelt": 5}})"),
         "Schritt „b“: wenn braucht genau eins von „enthaelt“ oder „nicht_enthaelt“."},
        {mit_schritten(A + ", " + B + R"("wenn": {"schritt": "a", "enthaelt": "x", "nicht_enthaelt": ""}})"),
         "Schritt „b“: wenn braucht genau eins von „enthaelt“ oder „nicht_enthaelt“."},
        {mit_schritten(A + ", " + B + R"("wenn": {"schritt": "a", "enthaelt": "x", "oder": "y"}})"),
         "Schritt „b“: wenn braucht genau eins von „enthaelt“ oder „nicht_enthaelt“."},
        {mit_schritten(A + ", " + B + R"("fuer_jeden": "a"})"),
         "Schritt „b“: fuer_jeden als Text muss {{<früherer Schritt>}} sein."},
        {mit_schritten(A + ", " + B + R"("fuer_jeden": "{{}}"})"),
         "Schritt „b“: fuer_jeden als Text muss {{<früherer Schritt>}} sein."},
        {mit_schritten(A + ", " + B + R"("fuer_jeden": []})"),
         "Schritt „b“: fuer_jeden braucht 1 bis 50 Einträge."},
        {mit_schritten(A + ", " + B + R"("fuer_jeden": ["x", 2]})"),
         "Schritt „b“: fuer_jeden – jeder Eintrag ist Text."},
        {mit_schritten(A + ", " + B + R"("fuer_jeden": 3})"),
         "Schritt „b“: fuer_jeden muss eine Liste oder {{schritt}} sein."},
        {mit_schritten(A + R"(, {"id": "b", "typ": "t", "auftrag": "Nimm {{ c }} und {{a}}"})"),
         "Schritt „b“: Platzhalter {{c}} ist weder eingabe, eintrag noch ein früherer Schritt."},
        {mit_schritten(R"({"id": "a", "typ": "t", "auftrag": "Nimm {{a}}"})"),
         L + ": Platzhalter {{a}} ist weder eingabe, eintrag noch ein früherer Schritt."},
        {mit_schritten(A, R"("ausgabe": "a")"), "„ausgabe“ muss eine Liste von Schritt-ids sein."},
        {mit_schritten(A, R"("ausgabe": ["a", 1])"), "ausgabe: „“ ist kein Schritt."},
        {mit_schritten(A, R"("ausgabe": ["z"])"), "ausgabe: „z“ ist kein Schritt."},
    };
    for (const auto& f : faelle)
        EXPECT_EQ(fehler_von(f.text).meldung, f.meldung) << f.text;

    for (const char* wert : {R"("nochmal")", "3", R"({"wiederholen": 0})", R"({"wiederholen": 6})",
                             R"({"wiederholen": 2.0})", R"({"wiederholen": -1})", R"({"wiederholen": 1e0})",
                             R"({"wiederholen": "2"})", R"({"wiederholen": 2, "x": 1})"})
        EXPECT_EQ(fehler_von(mit_schritten(R"({"id": "a", "auftrag": "x", "typ": "t", "bei_fehler": )" +
                                           std::string(wert) + "}"))
                      .meldung,
                  L + R"(: bei_fehler muss „abbrechen“, „weiter“ oder {"wiederholen": 1–5} sein.)")
            << wert;
}

TEST(WorkflowDefinition, KeinJsonMitDerZeileDesFehlers) {
    for (auto [text, zeile] :
         {std::pair<const char*, uint64_t>{"", 1}, {"{\n\"a\": 1,\n\n", 4}, {"{}\nx", 2}}) {
        auto f = fehler_von(text);
        EXPECT_TRUE(f.meldung.starts_with("Kein gültiges JSON (")) << f.meldung;
        EXPECT_EQ(f.meldung.find("line"), std::string::npos) << f.meldung;
        EXPECT_EQ(f.zeile, zeile) << text;
    }
    EXPECT_TRUE(fehler_von("\xff").meldung.starts_with("Kein gültiges JSON ("));
}

TEST(WorkflowDefinition, ZeileZeigtAufDenSchrittOderSeinenSchluessel) {
    const std::string text = "{\n"
                             "  \"budget\": {\"tokens\": 10},\n"                          // 2
                             "  \"schritte\": [\n"                                        // 3
                             "    {\"id\": \"a\", \"auftrag\": \"x\", \"typ\": \"t\"},\n" // 4
                             "    {\"id\": \"b\", \"auftrag\": \"x\", \"typ\": \"t\"},\n" // 5
                             "    {\"auftrag\": \"x\",\n"                                 // 6
                             "     \"id\": \"c\",\n"                                      // 7
                             "     \"typ\": \"t\",\n"                                     // 8
                             "     %s}\n"                                                 // 9
                             "  ]\n"
                             "}";
    auto mit = [&](const std::string& rest) {
        std::string t = text;
        t.replace(t.find("%s"), 2, rest);
        return t;
    };
    struct Fall {
        std::string rest;
        uint64_t zeile;
    } faelle[] = {
        {R"("id": "c", "bei_fehler": 0)", 9}, // the second id is the one kept, the step's anchor is line 7
        {R"("bei_fehler": 0)", 9},            // the key after the anchor
        {R"("fuer_jeden": "{{zz}}")", 9},
        {R"("modell": "")", 9},
        {R"("anbieter": "xai", "modell": "m", "x": 1)", 9},
    };
    for (const auto& f : faelle)
        EXPECT_EQ(fehler_von(mit(f.rest)).zeile, f.zeile) << f.rest;
    EXPECT_EQ(fehler_von(mit(R"("wenn": 1)")).zeile, 9u);
    // The auftrag key of step c stands before its id: the fault falls back to the anchor.
    std::string vorne = mit(R"("bei_fehler": null)");
    vorne.replace(vorne.find("{\"auftrag\": \"x\""), 15, "{\"auftrag\": \"{{zz}}\"");
    auto f_vorne = fehler_von(vorne);
    EXPECT_EQ(f_vorne.meldung,
              "Schritt „c“: Platzhalter {{zz}} ist weder eingabe, eintrag noch ein früherer Schritt.");
    EXPECT_EQ(f_vorne.zeile, 7u);
    auto doppelt =
        fehler_von(text.substr(0, text.find("    {\"auftrag\"")) + "    {\"id\": \"a\", \"typ\": \"t\", "
                                                                   "\"auftrag\": \"x\"}\n  ]\n}");
    EXPECT_EQ(doppelt.meldung, "Schritt „a“: die id gibt es schon.");
    EXPECT_EQ(doppelt.zeile, 6u);

    std::string ohne_auftrag = mit("\"b\": 1");
    ohne_auftrag.replace(ohne_auftrag.find("{\"auftrag\": \"x\",\n"), 17, "{\n");
    auto f = fehler_von(ohne_auftrag);
    EXPECT_EQ(f.meldung,
              "Schritt „c“: unbekanntes Feld „b“. Erlaubt: id, auftrag, typ, anbieter, modell, wenn, "
              "fuer_jeden, bei_fehler.");
    EXPECT_EQ(f.zeile, 9u);

    // Budget entries are searched from the budget key; an entry whose key is not in the text is line 1.
    auto budget = fehler_von("{\n\"schritte\": 1,\n\"budget\":\n{\"tokens\": -3}}");
    EXPECT_EQ(budget.meldung, "budget.tokens muss eine Zahl größer 0 sein.");
    EXPECT_EQ(budget.zeile, 4u);
    EXPECT_EQ(fehler_von("{\n\"budget\":\n{\"tok\\u0065ns\": -3}}").zeile, 1u);
    auto schritte = fehler_von("{\"beschreibung\": \"\",\n\n \"schritte\" \n : []}");
    EXPECT_EQ(schritte.zeile, 3u);
}

TEST(WorkflowDefinition, GuteDefinitionWirdGelesen) {
    const std::string text = R"({
      "name": 42, "beschreibung": "Prüft alles", "zweig": true,
      "budget": {"tokens": 1e30, "kosten_usd": 0.25, "sekunden": 5000.9, "agenten": 0.5},
      "ausloeser": {"push": true, "webhook": false, "dateien": [], "nach": "bauen"},
      "schritte": [
        {"id": "sammeln", "auftrag": "  Sammle {{ eingabe }} \n", "anbieter": "  xai ", "modell": " grok ",
         "typ": null, "wenn": null, "fuer_jeden": null, "bei_fehler": null},
        {"id": "pruefen", "typ": " prüfer ", "auftrag": "Prüfe {{eintrag}} aus {{sammeln}} und {{ zwei worte }}",
         "fuer_jeden": " {{  sammeln }} ", "bei_fehler": {"wiederholen": 5},
         "wenn": {"schritt": "sammeln", "enthaelt": "OK", "nicht_enthaelt": 3}},
        {"id": "melden", "typ": "t", "auftrag": "x", "fuer_jeden": ["b", "a", "b"], "bei_fehler": "weiter",
         "wenn": {"schritt": "pruefen", "nicht_enthaelt": ""}}
      ],
      "ausgabe": ["melden", "sammeln", "melden"]
    })";
    const Workflow w = gelesen(text, "pruefung");
    EXPECT_EQ(w.name, "pruefung");
    EXPECT_EQ(w.beschreibung, "Prüft alles");
    EXPECT_TRUE(w.zweig);
    EXPECT_EQ(w.budget.tokens, std::numeric_limits<int64_t>::max());
    EXPECT_EQ(w.budget.kosten_usd, 0.25);
    EXPECT_EQ(w.budget.sekunden, 5000);
    EXPECT_EQ(w.budget.agenten, 0);
    EXPECT_TRUE(w.ausloeser.push);
    EXPECT_FALSE(w.ausloeser.webhook);
    EXPECT_TRUE(w.ausloeser.dateien.empty());
    EXPECT_EQ(w.ausloeser.nach, "bauen");
    ASSERT_EQ(w.schritte.size(), 3u);
    const auto& s0 = w.schritte[0];
    EXPECT_EQ(s0.auftrag, "Sammle {{ eingabe }}");
    EXPECT_EQ(s0.anbieter, "xai");
    EXPECT_EQ(s0.modell, "grok");
    EXPECT_FALSE(s0.typ || s0.wenn);
    EXPECT_EQ(s0.fuer_jeden.art, FuerJeden::keiner);
    EXPECT_EQ(s0.bei_fehler.art, BeiFehler::abbrechen);
    const auto& s1 = w.schritte[1];
    EXPECT_EQ(s1.typ, "prüfer");
    EXPECT_EQ(s1.fuer_jeden.art, FuerJeden::schritt);
    EXPECT_EQ(s1.fuer_jeden.schritt_id, "sammeln");
    EXPECT_EQ(s1.bei_fehler.art, BeiFehler::wiederholen);
    EXPECT_EQ(s1.bei_fehler.anzahl, 5u);
    ASSERT_TRUE(s1.wenn);
    EXPECT_EQ(s1.wenn->enthaelt, "OK");
    EXPECT_FALSE(s1.wenn->nicht_enthaelt);
    const auto& s2 = w.schritte[2];
    EXPECT_EQ(s2.fuer_jeden.art, FuerJeden::liste);
    EXPECT_EQ(s2.fuer_jeden.eintraege, (std::vector<std::string>{"b", "a", "b"}));
    EXPECT_EQ(s2.bei_fehler.art, BeiFehler::weiter);
    ASSERT_TRUE(s2.wenn);
    EXPECT_EQ(s2.wenn->nicht_enthaelt, "");
    EXPECT_EQ(w.ausgabe, (std::vector<std::string>{"melden", "sammeln", "melden"}));

    EXPECT_EQ(gelesen(mit_schritten(schritte_n(50))).schritte.size(), 50u);
    const std::string id60(60, 'z');
    EXPECT_EQ(
        gelesen(mit_schritten(R"({"id": ")" + id60 + R"(", "auftrag": "x", "typ": "t"})")).schritte[0].id,
        id60);
    auto dateien = gelesen(mit_schritten(A, R"("ausloeser": {"dateien": ["src/**", "*.md"]})"));
    EXPECT_EQ(dateien.ausloeser.dateien, (std::vector<std::string>{"src/**", "*.md"}));
}

TEST(WorkflowDefinition, NamensRegel) {
    for (auto [name, gut] : {std::pair<std::string, bool>{"a", true},
                             {"review-2_x", true},
                             {std::string(60, 'a'), true},
                             {std::string(61, 'a'), false},
                             {"", false},
                             {"Gross", false},
                             {"mit leer", false},
                             {"punkt.json", false},
                             {"grüße", false}})
        EXPECT_EQ(workflows::name_gueltig(name), gut) << name;
    EXPECT_EQ(workflows::schluessel_stelle(R"({"ab": 1, "a" : 2})", "a", 0), 10u);
    EXPECT_EQ(workflows::schluessel_stelle(R"({"a": 1, "a" : 2})", "a", 2), 9u);
    EXPECT_FALSE(workflows::schluessel_stelle(R"({"a" 1})", "a", 0));
    EXPECT_FALSE(workflows::schluessel_stelle(R"({"a": 1})", "a", 99));
}

class WorkflowOrdner : public ::testing::Test {
  protected:
    test::TempOrdner temp;
    const std::filesystem::path& projekt = temp.pfad();
    std::filesystem::path ordner = projekt / ".zelta" / "workflows";

    void SetUp() override { std::filesystem::create_directories(ordner); }
    void datei(const std::string& name, const std::string& text) {
        std::ofstream(ordner / name, std::ios::binary) << text;
    }
};

TEST_F(WorkflowOrdner, ListeMitFehlernUndLadenNachName) {
    const std::string gut = mit_schritten(A);
    datei("pruefen.json", gut);
    datei("a b.json", gut);
    datei(".json", gut);
    datei("gross.JSON", gut);
    datei("notiz.txt", gut);
    datei("kaputt.json", "{\n\"schritte\": []}");
    datei("binaer.json", "\xff\xfe");
    std::filesystem::create_directory(ordner / "ordner.json");

    auto liste = workflows::workflows_lesen(projekt);
    std::vector<std::string> namen;
    for (const auto& e : liste)
        namen.push_back(e.name);
    EXPECT_EQ(namen, (std::vector<std::string>{"", "a b", "binaer", "kaputt", "ordner", "pruefen"}));
    for (const auto& e : liste) {
        if (e.name == "pruefen" || e.name == "a b" || e.name.empty()) {
            ASSERT_TRUE(std::holds_alternative<Workflow>(e.ergebnis)) << e.name;
            EXPECT_EQ(std::get<Workflow>(e.ergebnis).name, e.name);
            EXPECT_EQ(e.text, gut);
        } else if (e.name == "kaputt") {
            ASSERT_TRUE(std::holds_alternative<WorkflowFehler>(e.ergebnis));
            EXPECT_EQ(std::get<WorkflowFehler>(e.ergebnis).zeile, 2u);
        } else { // unreadable as text: listed with an empty text and its JSON fault
            EXPECT_EQ(e.text, "") << e.name;
            ASSERT_TRUE(std::holds_alternative<WorkflowFehler>(e.ergebnis)) << e.name;
            const auto& f = std::get<WorkflowFehler>(e.ergebnis);
            EXPECT_TRUE(f.meldung.starts_with("Kein gültiges JSON (")) << e.name;
            EXPECT_EQ(f.zeile, 1u);
        }
    }
    EXPECT_TRUE(workflows::workflows_lesen(projekt / "fehlt").empty());

    EXPECT_EQ(workflows::workflow_laden(projekt, "pruefen").schritte.at(0).id, "a");
    for (const char* name : {"a b", "fehlt", "ordner", "binaer", "../workflows/pruefen"}) {
        try {
            workflows::workflow_laden(projekt, name);
            ADD_FAILURE() << name;
        } catch (const lib::Fehler& f) {
            EXPECT_EQ(f.status, 404) << name;
            EXPECT_EQ(f.meldung, "Nicht gefunden.");
        }
    }
    try {
        workflows::workflow_laden(projekt, "kaputt");
        ADD_FAILURE();
    } catch (const lib::Fehler& f) {
        EXPECT_EQ(f.status, 400);
        EXPECT_STREQ(f.kennung, "workflow_format");
        EXPECT_EQ(f.meldung, "Zeile 2: „schritte“ fehlt oder ist leer: mindestens ein Schritt.");
    }
}

} // namespace
