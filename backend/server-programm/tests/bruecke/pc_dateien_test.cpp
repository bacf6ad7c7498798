// The PC file tools' own rules: which arguments reach the app, how long the tool waits, and the
// app's answers as text for the model.
#include "bruecke/bruecke.hpp"
#include "lib/lib.hpp"

#include <gtest/gtest.h>

namespace {

using nlohmann::json;

TEST(PcDateien, ArgumenteFiltern) {
    const std::string lang(600, 'a');
    struct Fall {
        std::string werkzeug;
        json args, erwartet;
    };
    for (const auto& f : std::vector<Fall>{
             {"pc_suchen",
              {{"inhalt", lang}, {"tiefe", true}, {"max", 5}, {"geraet", "PC"}, {"sekunden", "30"}},
              {{"inhalt", std::string(500, 'a')}, {"max", 5}, {"sekunden", "30"}}},
             {"pc_lesen", {{"pfad", "C:/a.txt"}, {"max", 3}, {"sekunden", 9}}, {{"pfad", "C:/a.txt"}}},
             {"pc_liste", {{"pfad", json::array()}}, json::object()},
             {"pc_liste", "kein Objekt", json::object()},
             {"anderes", {{"pfad", "x"}}, json::object()},
         })
        EXPECT_EQ(pc_dateien::argumente_filtern(f.werkzeug, f.args), f.erwartet) << f.args.dump();
    // Characters, not bytes: 600 umlauts keep 500 of them.
    std::string umlaute;
    for (int i = 0; i < 600; ++i)
        umlaute += "ä";
    EXPECT_EQ(lib::zeichen_zaehlen(
                  pc_dateien::argumente_filtern("pc_lesen", {{"pfad", umlaute}})["pfad"].get<std::string>()),
              500u);
}

TEST(PcDateien, WartezeitNachWerkzeugUndSuchzeit) {
    struct Fall {
        std::string werkzeug;
        json args;
        uint64_t sekunden;
    };
    for (const auto& f : std::vector<Fall>{{"pc_suchen", {{"sekunden", 0}}, 101},
                                           {"pc_suchen", {{"sekunden", 1}}, 101},
                                           {"pc_suchen", {{"sekunden", 5}}, 105},
                                           {"pc_suchen", {{"sekunden", 20}}, 120},
                                           {"pc_suchen", json::object(), 120},
                                           {"pc_suchen", {{"sekunden", 60}}, 160},
                                           {"pc_suchen", {{"sekunden", 500}}, 160},
                                           {"pc_suchen", {{"sekunden", "30"}}, 120},
                                           {"pc_suchen", {{"sekunden", -3}}, 120},
                                           {"pc_suchen", {{"sekunden", 2.5}}, 120},
                                           {"pc_lesen", {{"sekunden", 60}}, 100},
                                           {"pc_liste", {{"sekunden", 5}}, 100}})
        EXPECT_EQ(pc_dateien::frist_sekunden(f.werkzeug, f.args), f.sekunden) << f.werkzeug << f.args.dump();
}

TEST(PcDateien, ListeUndSuchergebnis) {
    json hundert = json::array();
    for (int i = 0; i < 100; ++i)
        hundert.push_back({{"pfad", "D/" + std::to_string(i) + ".txt"}, {"groesse", 10}});
    auto liste = pc_dateien::liste_zeigen(
        {{"ordner", "D"}, {"gesamt", 250}, {"gekuerzt", true}, {"eintraege", hundert}});
    EXPECT_TRUE(liste.starts_with("Ordner D – 250 Einträge (die ersten 100 gezeigt):\nD/0.txt  (10 Bytes)\n"))
        << liste;
    EXPECT_TRUE(liste.ends_with("D/99.txt  (10 Bytes)")) << liste;
    EXPECT_EQ(pc_dateien::liste_zeigen({{"ordner", "E"}, {"gesamt", 5}, {"eintraege", json::array()}}),
              "Ordner E ist leer.");
    EXPECT_EQ(
        pc_dateien::liste_zeigen(
            {{"ordner", "F"},
             {"eintraege", {{{"pfad", "F/sub"}, {"ordner", true}}, {{"pfad", "F/a"}, {"groesse", 2048}}}}}),
        "Ordner F – 2 Einträge:\nF/sub/  (Ordner)\nF/a  (2 KB)");
    EXPECT_EQ(pc_dateien::liste_zeigen("kein Objekt"), "Ordner  ist leer.");

    EXPECT_EQ(
        pc_dateien::suchergebnis_zeigen(
            {{"treffer", {{{"pfad", "C/a.txt"}, {"groesse", 3}, {"zeile", {{"nr", 4}, {"text", "Miete"}}}}}},
             {"ordner", {"C", 7, "D"}},
             {"geprueft", 40},
             {"abgebrochen", "treffer"}}),
        "1 Treffer in C, D (40 Einträge geprüft):\nC/a.txt  (3 Bytes)\n    Zeile 4: Miete\nTrefferlimit "
        "erreicht, "
        "es gibt eventuell mehr. Genauer suchen oder `max` erhöhen (höchstens 200).");
    EXPECT_EQ(
        pc_dateien::suchergebnis_zeigen(
            {{"ordner", {"C"}}, {"geprueft", 9}, {"abgebrochen", "zeit"}, {"sekunden", 20}}),
        "Keine Treffer in C (9 Einträge geprüft).\nDie Suche wurde nach 20 s abgebrochen, das Ergebnis ist "
        "unvollständig. Einen engeren Ordner wählen oder `sekunden` erhöhen (höchstens 60).");
    // A single folder text is no list.
    EXPECT_EQ(pc_dateien::suchergebnis_zeigen({{"ordner", "C"}}), "Keine Treffer in  (0 Einträge geprüft).");
}

TEST(PcDateien, DateiZeigen) {
    std::vector<std::string> namen;
    const pc_dateien::TextLeser leser = [&](std::string_view name, std::string_view bytes) {
        namen.emplace_back(name);
        return std::string(bytes);
    };
    auto zeigen = [&](const json& antwort, const json& args = json::object()) {
        auto d = pc_dateien::datei_zeigen(antwort, args, leser);
        return d.index() == 0 ? std::get<0>(d) : "FEHLER " + std::get<1>(d);
    };
    auto text = zeigen(
        {{"daten", geheim::base64("eins\nzwei\n")}, {"pfad", "C:/Ordner/a.txt"}, {"geaendert", "heute"}});
    EXPECT_TRUE(text.starts_with("Datei C:/Ordner/a.txt (10 Bytes, geändert heute)\n")) << text;
    EXPECT_NE(text.find("eins"), std::string::npos) << text;
    EXPECT_EQ(namen.back(), "a.txt");
    // The name for the reader: `name` first, else the last part of a path with trailing slashes.
    zeigen({{"daten", ""}, {"pfad", "C:/Ordner/b.docx//"}});
    EXPECT_EQ(namen.back(), "b.docx");
    zeigen({{"daten", ""}, {"pfad", "C:/x"}, {"name", "bericht.pdf"}});
    EXPECT_EQ(namen.back(), "bericht.pdf");
    EXPECT_TRUE(zeigen({{"daten", ""}}).starts_with("Datei  (0 Bytes, geändert ?)\n"));
    for (const auto& [bytes, groesse] : std::vector<std::pair<size_t, std::string>>{
             {1023, "1023 Bytes"}, {1024, "1 KB"}, {1048575, "1023 KB"}, {1572864, "1.5 MB"}})
        EXPECT_TRUE(zeigen({{"daten", geheim::base64(std::string(bytes, 'x'))}, {"pfad", "p"}})
                        .starts_with("Datei p (" + groesse + ", geändert ?)\n"))
            << bytes;
    // The window of the tool call: from line 2, one line.
    auto fenster =
        zeigen({{"daten", geheim::base64("eins\nzwei\ndrei\n")}, {"pfad", "p"}}, {{"ab", 2}, {"anzahl", 1}});
    EXPECT_NE(fenster.find("zwei"), std::string::npos) << fenster;
    EXPECT_EQ(fenster.find("drei"), std::string::npos) << fenster;
    for (const char* falsch : {"YQ", "YQ==\n", "Y-==", "YR=="})
        EXPECT_EQ(zeigen({{"daten", falsch}}), "FEHLER Die App schickte keine gültigen Daten.") << falsch;
}

} // namespace
