// Configuration from the environment and the shared command-line routines, in process.
#include "lib/lib.hpp"
#include "programm/programm.hpp"
#include "test_hilfen.hpp"

#include <cstdlib>
#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

namespace fs = std::filesystem;

// Sets the variables for the duration of a test and removes every ZELTA_ variable first.
class Umgebung {
  public:
    explicit Umgebung(std::initializer_list<std::pair<const char*, const char*>> werte) {
        for (char** e = environ; *e; ++e) {
            std::string eintrag(*e);
            if (eintrag.rfind("ZELTA_", 0) == 0)
                namen_.push_back(eintrag.substr(0, eintrag.find('=')));
        }
        for (const auto& n : namen_)
            ::unsetenv(n.c_str());
        namen_.clear();
        for (const auto& [n, w] : werte) {
            ::setenv(n, w, 1);
            namen_.push_back(n);
        }
    }
    ~Umgebung() {
        for (const auto& n : namen_)
            ::unsetenv(n.c_str());
    }

  private:
    std::vector<std::string> namen_;
};

TEST(Konfig, OhneUmgebung) {
    test::TempOrdner t;
    Umgebung u({{"ZELTA_APP_ORDNER", t.pfad().c_str()}});
    auto w = programm::start_werte_lesen();
    fs::path daten = t.pfad() / "daten";
    EXPECT_EQ(w.adresse, "127.0.0.1:3040");
    EXPECT_EQ(w.datenbank, (daten / "server" / "zelta.db").string());
    EXPECT_TRUE(fs::is_directory(daten / "server"));
    EXPECT_EQ(w.konfig.art, "cloud");
    EXPECT_FALSE(w.konfig.cloud.has_value());
    EXPECT_EQ(w.konfig.eigene_adresse, "http://127.0.0.1:3040");
    EXPECT_EQ(w.konfig.arbeit, daten / "server" / "arbeit");
    EXPECT_EQ(w.konfig.updates, daten / "server" / "updates");
    EXPECT_EQ(w.konfig.artefakte, daten / "server" / "artefakte");
    // On a local address without ZELTA_DB receipts and acceptance records live in the app folder.
    EXPECT_EQ(w.konfig.belege, daten / "server" / "belege");
    EXPECT_EQ(w.konfig.abnahmen, daten / "server" / "abnahmen");
    EXPECT_FALSE(w.konfig.https);
    EXPECT_EQ(w.konfig.sitzung_tage, 30u);
    EXPECT_FALSE(w.konfig.workspace.has_value());
    EXPECT_FALSE(w.konfig.cookie_domain.has_value());
}

TEST(Konfig, VariablenUndIhreRegeln) {
    test::TempOrdner t;
    std::string db = t / "x/zelta.db";
    Umgebung u({{"ZELTA_APP_ORDNER", t.pfad().c_str()},
                {"ZELTA_ADRESSE", "0.0.0.0:3040"},
                {"ZELTA_DB", db.c_str()},
                {"ZELTA_HTTPS", "0"},
                {"ZELTA_ART", "lokal"},
                {"ZELTA_CLOUD", "  https://wolke.example/// "},
                {"ZELTA_COOKIE_DOMAIN", ""},
                {"ZELTA_WORKSPACE", "/ws"}});
    auto w = programm::start_werte_lesen();
    EXPECT_EQ(w.adresse, "0.0.0.0:3040");
    EXPECT_EQ(w.konfig.eigene_adresse, "http://127.0.0.1:3040");
    EXPECT_TRUE(w.konfig.https);
    EXPECT_EQ(w.konfig.art, "lokal");
    EXPECT_EQ(w.konfig.cloud, "https://wolke.example");
    EXPECT_FALSE(w.konfig.cookie_domain.has_value()); // empty counts as unset
    EXPECT_EQ(w.konfig.workspace, fs::path("/ws"));
    EXPECT_FALSE(w.konfig.belege.has_value()); // ZELTA_DB set: no default receipts folder
    EXPECT_FALSE(w.konfig.abnahmen.has_value());
    EXPECT_EQ(w.konfig.arbeit, t.pfad() / "x" / "arbeit");
    EXPECT_TRUE(fs::is_directory(t.pfad() / "x"));
}

TEST(Konfig, BlosserDateinameBleibtRelativ) {
    Umgebung u({{"ZELTA_DB", "zelta-test-ohne-ordner.db"}});
    auto w = programm::start_werte_lesen();
    EXPECT_EQ(w.konfig.arbeit, fs::path("arbeit"));
    EXPECT_EQ(w.konfig.updates, fs::path("updates"));
    EXPECT_EQ(w.konfig.artefakte, fs::path("artefakte"));
}

TEST(Konfig, CloudAdresse) {
    struct Fall {
        const char* art;
        std::optional<std::string> wert;
        std::optional<std::string> erwartet;
    };
    const Fall faelle[] = {
        {"cloud", "https://x.example", std::nullopt},
        {"cloud", std::nullopt, std::nullopt},
        {"lokal", std::nullopt, programm::CLOUD_VORGABE},
        {"lokal", "   ", programm::CLOUD_VORGABE},
        {"lokal", "aus", std::nullopt},
        {"lokal", " https://x.example/// ", "https://x.example"},
        {"lokal", "///", ""},
    };
    for (const auto& f : faelle)
        EXPECT_EQ(programm::cloud_adresse(f.art, f.wert), f.erwartet) << f.art << " " << f.wert.value_or("-");
}

TEST(Programm, ArgWert) {
    std::vector<std::string> a = {"zelta-server", "x", "--name", "eins", "--name", "zwei", "--leer"};
    EXPECT_EQ(lib::arg_wert(a, "--name"), "eins");
    EXPECT_EQ(lib::arg_wert(a, "--leer"), std::nullopt);
    EXPECT_EQ(lib::arg_wert(a, "--fehlt"), std::nullopt);
}

TEST(Programm, OwnerKennung) {
    EXPECT_TRUE(programm::enthaelt_owner_kennung("liegt in MEMORY.md"));
    EXPECT_FALSE(programm::enthaelt_owner_kennung("liegt in memory.md"));
    EXPECT_TRUE(programm::enthaelt_owner_kennung("Auftrag des Owners"));
    EXPECT_FALSE(programm::enthaelt_owner_kennung(""));
}

TEST(Programm, Ausgabeformen) {
    auto fragen = nlohmann::json::parse(R"([
        {"id": 3, "ts": "2026-01-01T00:00:00.000Z", "manager": "M", "text": "Frage?", "erledigt_at": null},
        {"id": "a", "ts": "t", "text": "ohne Manager", "erledigt_at": "2026-01-02T00:00:00.000Z"},
        {"text": 5}
    ])");
    EXPECT_EQ(programm::owner_fragen_zeilen(fragen), "3 · 2026-01-01T00:00:00.000Z · M · Frage?\n"
                                                     "\"a\" · t ·  · ohne Manager [erledigt]\n"
                                                     "null ·  ·  · ");
    EXPECT_EQ(programm::listen_zeilen(nlohmann::json::parse(R"([{"b":1,"a":"ä"},2])")),
              "{\"a\":\"ä\",\"b\":1}\n2");
    EXPECT_EQ(programm::json_schoen(nlohmann::json::parse(R"({"a":[1]})")), "{\n  \"a\": [\n    1\n  ]\n}");
    EXPECT_EQ(programm::zeilen_verbinden({}), "");
}

TEST(Lib, Zeitpunkte) {
    const std::regex form(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z)");
    std::string jetzt = lib::jetzt_text();
    std::string morgen = lib::zeitpunkt_in_sekunden(86400);
    EXPECT_TRUE(std::regex_match(jetzt, form)) << jetzt;
    EXPECT_TRUE(std::regex_match(morgen, form)) << morgen;
    EXPECT_GT(morgen, jetzt);
    EXPECT_EQ(lib::zeit_text_aus_ms(0), "1970-01-01T00:00:00.000Z");
    EXPECT_EQ(lib::zeit_text_aus_ms(-1), "1969-12-31T23:59:59.999Z");
    EXPECT_EQ(lib::zeit_text_aus_ms(1767225599999), "2025-12-31T23:59:59.999Z");
    EXPECT_EQ(lib::zeit_text_aus_ms(1767225599999 + 86400000), "2026-01-01T23:59:59.999Z");
}

TEST(Lib, ZeichenZaehlen) {
    EXPECT_EQ(lib::zeichen_zaehlen("Grüße"), 5u);
    EXPECT_EQ(lib::zeichen_zaehlen("😀a"), 2u);
    EXPECT_EQ(lib::zeichen_zaehlen("\xff\xfe"), 2u);
    EXPECT_EQ(lib::zufall_kennung(10).size(), 20u);
    EXPECT_NE(lib::zufall_kennung(16), lib::zufall_kennung(16));
}

} // namespace
