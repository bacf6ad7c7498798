// The data side of the local engine on a migrated database file: cleaning and ageing of the apps'
// reports, the model state, the access right, the row rules, the checksum side files and the
// models page with its versions.
#include "engine/engine.hpp"
#include "lib/lib.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

TEST(LokaleEngineStand, BereinigenUndAltern) {
    lokale_engine::stand_uebernehmen("leer", {{"typ", "lokale_engine.stand"}});
    EXPECT_EQ(lokale_engine::stand_lesen("leer"), (json{{"fortschritt", nullptr},
                                                        {"grund", nullptr},
                                                        {"karte", nullptr},
                                                        {"modelle", json::object()},
                                                        {"zustand", "fehler"}}));

    struct Fall {
        json fortschritt, erwartet;
    };
    for (const auto& f :
         std::vector<Fall>{{150, 100.0}, {-5, 0.0}, {42, 42.0}, {"42", nullptr}, {41.5, 41.5}}) {
        lokale_engine::stand_uebernehmen("f", {{"fortschritt", f.fortschritt}});
        auto s = lokale_engine::stand_lesen("f");
        ASSERT_TRUE(s);
        EXPECT_EQ((*s)["fortschritt"], f.erwartet) << f.fortschritt;
        if (f.erwartet.is_number()) {
            EXPECT_TRUE((*s)["fortschritt"].is_number_float()) << f.fortschritt;
        }
    }

    // Characters, not bytes: "ä" counts one.
    std::string zustand(40, 'z'), grund, karte(100, 'k');
    for (int i = 0; i < 500; ++i)
        grund += "ä";
    json modelle = json::object();
    for (int i = 0; i < 25; ++i)
        modelle[fmt::format("m{:02}", i)] = {{"zustand", "laedt"}, {"fortschritt", i}};
    modelle["m00"] = "kein Objekt";
    lokale_engine::stand_uebernehmen(
        "g", {{"zustand", zustand}, {"grund", grund}, {"karte", karte}, {"modelle", modelle}});
    auto s = *lokale_engine::stand_lesen("g");
    EXPECT_EQ(s["zustand"], std::string(30, 'z'));
    EXPECT_EQ(lib::zeichen_zaehlen(s["grund"].get<std::string>()), 300u);
    EXPECT_EQ(s["karte"], std::string(80, 'k'));
    ASSERT_EQ(s["modelle"].size(), 20u);
    EXPECT_TRUE(s["modelle"].contains("m19"));
    EXPECT_FALSE(s["modelle"].contains("m20"));
    EXPECT_EQ(s["modelle"]["m00"],
              (json{{"fortschritt", nullptr}, {"grund", nullptr}, {"zustand", "fehler"}}));
    EXPECT_EQ(s["modelle"]["m07"], (json{{"fortschritt", 7.0}, {"grund", nullptr}, {"zustand", "laedt"}}));

    // 59 s after a report it counts, from 60 s on not; the entry stays and a new report is fresh.
    const auto jetzt = std::chrono::steady_clock::now();
    lokale_engine::stand_uebernehmen("alt", {{"zustand", "bereit"}});
    EXPECT_TRUE(lokale_engine::stand_lesen("alt", jetzt + 59s));
    EXPECT_FALSE(lokale_engine::stand_lesen("alt", jetzt + 61s));
    lokale_engine::stand_uebernehmen("alt", {{"zustand", "laedt"}});
    EXPECT_EQ((*lokale_engine::stand_lesen("alt"))["zustand"], "laedt");
    EXPECT_FALSE(lokale_engine::stand_lesen("niemand"));
}

TEST(LokaleEngineStand, ModellStand) {
    struct Fall {
        std::optional<json> stand;
        std::string id;
        bool standard;
        std::string zustand;
        std::optional<double> fortschritt;
        std::optional<std::string> grund;
    };
    const json eigen = {{"zustand", "bereit"},
                        {"modelle",
                         {{"p", {{"zustand", "pruefen"}, {"fortschritt", 80}}},
                          {"v", {{"zustand", "platz_fehlt"}}},
                          {"f", {{"zustand", "fehler"}, {"grund", "Prüfsumme"}}},
                          {"w", {{"zustand", "wartet"}, {"grund", "gleich"}}},
                          {"l", {{"zustand", "laedt"}, {"fortschritt", "42"}}}}}};
    const std::vector<Fall> faelle{
        {std::nullopt, "x", true, "herunterladbar", {}, {}},
        {eigen, "p", false, "laedt", 80.0, {}},
        {eigen, "v", false, "fehler", {}, "platz_fehlt"},
        {eigen, "f", false, "fehler", {}, "Prüfsumme"},
        {eigen, "w", false, "herunterladbar", {}, "gleich"},
        {eigen, "l", false, "laedt", {}, {}},
        // The default model without an own entry takes the top level; another is downloadable.
        {eigen, "std", true, "bereit", {}, {}},
        {eigen, "anderes", false, "herunterladbar", {}, {}},
    };
    for (const auto& f : faelle) {
        auto ms = lokale_engine::modell_stand(f.stand, f.id, f.standard);
        EXPECT_EQ(ms.zustand, f.zustand) << f.id;
        EXPECT_EQ(ms.fortschritt, f.fortschritt) << f.id;
        EXPECT_EQ(ms.grund, f.grund) << f.id;
    }
}

TEST(LokaleEngineStand, EintraegeDerChatAuswahl) {
    const std::vector<lokale_engine::LokalesModell> modelle{
        {.id = "std", .anzeige = "S", .standard = true, .frei = true},
        {.id = "a12", .anzeige = "A", .standard = false, .frei = true},
        {.id = "x", .anzeige = "X", .standard = false, .frei = true},
    };
    const json namen = {{"std", "S"}}, zeilen = json::object();
    auto zugaenge = [&](bool erlaubt, const std::optional<json>& stand) {
        std::vector<std::tuple<std::string, bool, json>> aus;
        for (const auto& e : lokale_engine::katalog_lokal(modelle, erlaubt, stand, namen, zeilen))
            aus.emplace_back(e["zugang"], e["verfuegbar"], e["fortschritt"]);
        return aus;
    };
    using Z = std::vector<std::tuple<std::string, bool, json>>;
    const json stand = {
        {"zustand", "bereit"},
        {"modelle",
         {{"a12", {{"zustand", "bereit"}}}, {"x", {{"zustand", "laedt"}, {"fortschritt", 42.5}}}}}};
    EXPECT_EQ(zugaenge(false, stand), (Z{{"lokal_nicht_frei", false, nullptr},
                                         {"lokal_nicht_frei", false, nullptr},
                                         {"lokal_nicht_frei", false, nullptr}}));
    EXPECT_EQ(zugaenge(true, std::nullopt), (Z{{"lokal_keine_app", false, nullptr},
                                               {"lokal_keine_app", false, nullptr},
                                               {"lokal_keine_app", false, nullptr}}));
    EXPECT_EQ(
        zugaenge(true, stand),
        (Z{{"lokal_bereit", true, nullptr}, {"lokal_bereit", true, nullptr}, {"lokal_laedt", false, 42.5}}));
    // The own entry of the default model wins over the top level; others without one have no program.
    const json zwei = {{"zustand", "bereit"},
                       {"modelle", {{"std", {{"zustand", "pruefen"}}}, {"x", {{"fortschritt", 3}}}}}};
    EXPECT_EQ(zugaenge(true, zwei), (Z{{"lokal_pruefen", false, nullptr},
                                       {"lokal_kein_programm", false, nullptr},
                                       {"lokal_fehler", false, 3.0}}));
    EXPECT_TRUE(lokale_engine::katalog_lokal({}, true, stand, namen, zeilen).empty());
}

class LokaleEngineDaten : public test::DatenbankTest {
  protected:
    test::TempOrdner modelle;
    void SetUp() override { exec("DELETE FROM lokale_modelle; DELETE FROM modell_fassungen"); }
    void zeile(const std::string& id, const std::string& dateien, const std::string& optionen = "[]",
               int frei = 1, int standard = 0, const std::string& ppl = "NULL",
               const std::string& tg = "NULL") {
        exec(fmt::format(
            "INSERT INTO lokale_modelle(id, anzeige, standard, frei, dateien, optionen, ppl, tg) VALUES "
            "('{}', '{}', {}, {}, '{}', '{}', {}, {})",
            id, id, standard, frei, dateien, optionen, ppl, tg));
    }
    void datei(const std::string& name, uint64_t groesse, const std::optional<std::string>& summe) {
        test::datei_schreiben(modelle.pfad() / name, std::string(groesse, 'x'));
        if (summe)
            test::datei_schreiben(modelle.pfad() / (name + ".sha256"), *summe);
    }
    std::vector<std::string> ids() {
        auto db = datenbank->sperren();
        std::vector<std::string> aus;
        for (const auto& m : lokale_engine::modelle_lesen(db))
            aus.push_back(m.id);
        return aus;
    }
};

TEST_F(LokaleEngineDaten, ZeilenRegelnUndReihenfolge) {
    zeile("gut", R"(["a.gguf","a.idmap.json"])", R"(["--topx-gate","0.25"])", 0);
    zeile("std", R"(["s.gguf"])", "[]", 1, 1);
    zeile("leer", "[]");
    zeile("punkt", R"([".versteckt"])");
    zeile("pfad", R"(["a/b"])");
    zeile("zurueck", R"(["..\\x"])");
    zeile("lang", "[\"" + std::string(121, 'a') + "\"]");
    zeile("grenze", "[\"" + std::string(120, 'a') + "\"]");
    zeile("option", R"(["a.gguf"])", R"(["--topx gate"])");
    zeile("kaputt", "nicht json");
    zeile("zahl", "[1]");
    EXPECT_EQ(ids(), (std::vector<std::string>{"std", "grenze", "gut"}));
    auto db = datenbank->sperren();
    EXPECT_TRUE(lokale_engine::modell_bekannt(db, "std"));
    // Known, but not released.
    EXPECT_FALSE(lokale_engine::modell_bekannt(db, "gut"));
    EXPECT_FALSE(lokale_engine::modell_bekannt(db, "leer"));
    const auto m = lokale_engine::modelle_lesen(db);
    EXPECT_EQ(m[2].optionen, (std::vector<std::string>{"--topx-gate", "0.25"}));
}

TEST_F(LokaleEngineDaten, RechtDerLokalenEngine) {
    test::konto_anlegen(*datenbank,
                        {.id = "owner", .rolle = "staff", .hauptnutzer = true, .gesperrt_at = "t"});
    test::konto_anlegen(*datenbank, {.id = "mit"});
    test::konto_anlegen(*datenbank, {.id = "gesperrt", .gesperrt_at = "t"});
    test::konto_anlegen(*datenbank, {.id = "ziel"});
    test::konto_anlegen(*datenbank, {.id = "ohne"});
    exec("INSERT INTO konto_rechte(konto_id, recht, ziel, erteilt_at) VALUES ('mit', 'engine.lokal', '', "
         "'t'), "
         "('gesperrt', 'engine.lokal', '', 't'), ('ziel', 'engine.lokal', 'x', 't')");
    auto db = datenbank->sperren();
    for (const auto& [konto, erwartet] : std::vector<std::pair<std::string, bool>>{{"owner", true},
                                                                                   {"mit", true},
                                                                                   {"gesperrt", false},
                                                                                   {"ziel", false},
                                                                                   {"ohne", false},
                                                                                   {"fehlt", false}})
        EXPECT_EQ(lokale_engine::engine_lokal_erlaubt(db, konto), erwartet) << konto;
}

TEST_F(LokaleEngineDaten, PruefsummenDateien) {
    const std::string hex(64, 'a');
    struct Fall {
        std::string name;
        std::optional<std::string> summe;
        std::optional<std::string> erwartet;
    };
    const std::vector<Fall> faelle{
        {"gross.bin", std::string(64, 'A'), hex},
        {"form.bin", hex + "  form.bin\n", hex},
        {"vorn.bin", "\n  " + hex, hex},
        {"kurz.bin", std::string(63, 'a'), std::nullopt},
        {"fremd.bin", std::string(63, 'a') + "g", std::nullopt},
        {"leer.bin", "  \n", std::nullopt},
        {"ohne.bin", std::nullopt, std::nullopt},
        {"kein-utf8.bin", std::string("\xff") + hex, std::nullopt},
    };
    for (const auto& f : faelle) {
        datei(f.name, 7, f.summe);
        auto angabe = lokale_engine::datei_angabe(modelle.pfad().string(), f.name);
        EXPECT_EQ(angabe.has_value(), f.erwartet.has_value()) << f.name;
        if (angabe && f.erwartet) {
            EXPECT_EQ(angabe->first, 7u) << f.name;
            EXPECT_EQ(angabe->second, *f.erwartet) << f.name;
        }
    }
    std::filesystem::create_directories(modelle.pfad() / "ordner");
    test::datei_schreiben(modelle.pfad() / "ordner.sha256", hex);
    EXPECT_FALSE(lokale_engine::datei_angabe(modelle.pfad().string(), "ordner"));

    zeile("m", R"(["gross.bin","form.bin"])");
    zeile("halb", R"(["gross.bin","ohne.bin"])");
    auto db = datenbank->sperren();
    const auto ordner = modelle.pfad().string();
    auto m = lokale_engine::modell_bereit(db, ordner, "m");
    auto dateien = lokale_engine::modell_dateien(ordner, m);
    ASSERT_TRUE(dateien);
    ASSERT_EQ(dateien->size(), 2u);
    EXPECT_EQ(lokale_engine::datei_json((*dateien)[1]),
              (json{{"bytes", 7}, {"name", "form.bin"}, {"sha256", hex}}));
    auto fehler = [&](const std::string& id) {
        try {
            lokale_engine::modell_bereit(db, ordner, id);
        } catch (const lib::Fehler& f) {
            return std::string(f.kennung) + " " + std::to_string(f.status);
        }
        return std::string("kein Fehler");
    };
    EXPECT_EQ(fehler("halb"), "lokal_modell_fehlt 503");
    EXPECT_EQ(fehler("nichts"), "lokal_modell_unbekannt 400");

    // An empty folder variable means the built-in folder.
    {
        test::UmgebungSetzen leer("ZELTA_LOKAL_MODELL_ORDNER", "");
        EXPECT_EQ(lokale_engine::modell_ordner(), "/opt/kvt/zelta-os/daten/lokale-engine/modelle");
    }
    test::UmgebungSetzen gesetzt("ZELTA_LOKAL_MODELL_ORDNER", ordner.c_str());
    EXPECT_EQ(lokale_engine::modell_ordner(), ordner);
}

TEST_F(LokaleEngineDaten, ModellseiteMitFassungen) {
    const std::string hex(64, 'b');
    const auto ordner = modelle.pfad().string();
    {
        auto db = datenbank->sperren();
        EXPECT_EQ(lokale_engine::katalog_bauen(db, ordner, std::nullopt), (json{{"modelle", json::array()}}));
    }
    // Sparse files: the sizes count, not the bytes on disk.
    auto gross = [&](const std::string& name, uint64_t bytes) {
        test::datei_schreiben(modelle.pfad() / name, "");
        std::filesystem::resize_file(modelle.pfad() / name, bytes);
        test::datei_schreiben(modelle.pfad() / (name + ".sha256"), hex);
    };
    gross("q4.gguf", 16'987'000'000);
    gross("q4.idmap.json", 654'321);
    gross("a12.gguf", 1'234'567'890);
    zeile("lq4", R"(["q4.gguf","q4.idmap.json"])", "[]", 1, 1, "6.4916", "43.95");
    zeile("la12", R"(["a12.gguf"])", "[]", 1, 0, "6.5", "49.2");
    zeile("la8", R"(["a12.gguf"])", "[]", 0, 0, "7.1", "54");
    zeile("lfehlt", R"(["a12.gguf","fehlt.gguf"])");
    exec("INSERT INTO modell_fassungen(modell, modell_name, fassung, reihenfolge, lokal_id, ppl, "
         "gleiche_antworten, "
         "tok_s, vram_gb, mess_hinweis, anzeige) VALUES "
         "('qwen', 'Qwen', 'Q4', 1, 'lq4', NULL, NULL, 43.67, 19.64, 'eine Karte', 'Q4 DE/EN'),"
         "('qwen', 'Qwen', 'BF16', 0, NULL, 6.39, 95.9, 14.4, NULL, NULL, NULL),"
         "('qwen', 'Qwen', 'A12', 2, 'la12', 6.55, NULL, NULL, 20.33, NULL, 'MoE A12'),"
         "('qwen', 'Qwen', 'A12 neu', 3, 'la12', NULL, NULL, NULL, NULL, NULL, NULL),"
         "('qwen', 'Qwen', 'A8', 4, 'la8', NULL, NULL, NULL, NULL, 'wird neu gemessen', NULL),"
         "('qwen', 'Qwen', 'Halb', 5, 'lfehlt', NULL, NULL, NULL, NULL, NULL, NULL),"
         "('andere', 'Andere', 'X', 0, 'gibt-es-nicht', NULL, NULL, NULL, NULL, NULL, NULL)");
    const json stand = {
        {"zustand", "laedt"}, {"fortschritt", 12}, {"modelle", {{"la12", {{"zustand", "platz_fehlt"}}}}}};
    json k;
    {
        auto db = datenbank->sperren();
        k = lokale_engine::katalog_bauen(db, ordner, stand);
    }
    ASSERT_EQ(k["modelle"].size(), 2u) << k.dump(1);
    EXPECT_EQ(k["modelle"][0]["id"], "andere");
    EXPECT_EQ(k["modelle"][0]["fassungen"][0]["zustand"], "keine_quelle");
    const auto& q = k["modelle"][1];
    EXPECT_EQ(q["name"], "Qwen");
    ASSERT_EQ(q["fassungen"].size(), 6u);
    std::vector<std::string> reihe;
    for (const auto& f : q["fassungen"])
        reihe.push_back(f["fassung"]);
    EXPECT_EQ(reihe, (std::vector<std::string>{"BF16", "Q4", "A12", "A12 neu", "A8", "Halb"}));
    const auto& bf16 = q["fassungen"][0];
    EXPECT_EQ(bf16,
              (json{{"anzeige", "BF16"},
                    {"bytes", nullptr},
                    {"dateien", json::array()},
                    {"fassung", "BF16"},
                    {"fortschritt", nullptr},
                    {"gb", nullptr},
                    {"grund", nullptr},
                    {"id", nullptr},
                    {"mess_hinweis", nullptr},
                    {"messung",
                     {{"gleiche_antworten", 95.9}, {"ppl", 6.39}, {"tok_s", 14.4}, {"vram_gb", nullptr}}},
                    {"zustand", "keine_quelle"}}));
    // The default model without its own entry takes the report's top level.
    const auto& q4 = q["fassungen"][1];
    EXPECT_EQ(q4["id"], "lq4");
    EXPECT_EQ(q4["zustand"], "laedt");
    EXPECT_EQ(q4["fortschritt"], 12.0);
    EXPECT_EQ(q4["bytes"], 16'987'654'321ull);
    EXPECT_EQ(q4["gb"], 16.99);
    EXPECT_EQ(q4["dateien"].size(), 2u);
    EXPECT_EQ(q4["messung"],
              (json{{"gleiche_antworten", nullptr}, {"ppl", 6.4916}, {"tok_s", 43.67}, {"vram_gb", 19.64}}));
    for (int i : {2, 3}) {
        const auto& a12 = q["fassungen"][i];
        EXPECT_EQ(a12["zustand"], "fehler");
        EXPECT_EQ(a12["grund"], "platz_fehlt");
        EXPECT_EQ(a12["gb"], 1.23);
        EXPECT_EQ(a12["dateien"][0]["name"], "a12.gguf");
    }
    EXPECT_EQ(q["fassungen"][3]["messung"]["ppl"], 6.5);
    EXPECT_EQ(q["fassungen"][3]["anzeige"], "A12 neu");
    // Not released: no source, the row's note as reason, empty measurements from the local row.
    const auto& a8 = q["fassungen"][4];
    EXPECT_EQ(a8["zustand"], "keine_quelle");
    EXPECT_EQ(a8["grund"], "wird neu gemessen");
    EXPECT_EQ(a8["messung"]["ppl"], 7.1);
    EXPECT_EQ(a8["messung"]["tok_s"], 54.0);
    const auto& halb = q["fassungen"][5];
    EXPECT_EQ(halb["zustand"], "keine_quelle");
    EXPECT_EQ(halb["id"], nullptr);
    EXPECT_EQ(halb["dateien"], json::array());

    // Without a fresh report every version with a source is downloadable.
    auto db = datenbank->sperren();
    auto ohne = lokale_engine::katalog_bauen(db, ordner, std::nullopt);
    EXPECT_EQ(ohne["modelle"][1]["fassungen"][1]["zustand"], "herunterladbar");
}

} // namespace
