// The run sync against a transport that serves runs from memory, with the real file system.
#include "zustand/zustand.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct Lauf {
    std::map<std::string, std::string> dateien; // kennung -> bytes as served
    json manifest;                              // when null: built from the files
};

class Speicherquelle : public zustand::LaufQuelle {
  public:
    std::string konto = "konto-1";
    json liste_roh;
    std::map<std::string, Lauf> laeufe_;
    std::vector<std::pair<std::string, std::string>> bestaetigt; // (run, checksum)
    std::vector<uint64_t> grenzen;

    zustand::Fehlertext laeufe(json& aus) override {
        aus = liste_roh;
        return std::nullopt;
    }
    zustand::Fehlertext manifest(const std::string& lauf, json& aus) override {
        auto it = laeufe_.find(lauf);
        if (it == laeufe_.end())
            return "404 Not Found";
        aus = it->second.manifest;
        return std::nullopt;
    }
    zustand::Fehlertext datei(const std::string& lauf, const std::string& kennung, uint64_t hoechstens,
                              std::string& aus) override {
        grenzen.push_back(hoechstens);
        aus = laeufe_.at(lauf).dateien.at(kennung);
        return std::nullopt;
    }
    zustand::Fehlertext geholt(const std::string& lauf, const std::string&,
                               const std::string& summe) override {
        bestaetigt.emplace_back(lauf, summe);
        return std::nullopt;
    }
};

// A manifest over the given (kennung, bytes) pairs, with the checksum the server would compute.
json manifest_aus(const std::vector<std::pair<std::string, std::string>>& posten) {
    std::vector<eigen_git::ManifestPosten> liste;
    json j = json::array();
    for (const auto& [k, b] : posten) {
        liste.push_back({k, b.size(), eigen_git::sha256_hex(b)});
        j.push_back({{"kennung", k}, {"groesse", b.size()}, {"sha256", eigen_git::sha256_hex(b)}});
    }
    return {{"posten", j}, {"pruefsumme", eigen_git::manifest_pruefsumme(liste)}};
}

std::string lesen(const fs::path& p) {
    std::ifstream ein(p, std::ios::binary);
    std::stringstream s;
    s << ein.rdbuf();
    return s.str();
}

class ZustandTest : public ::testing::Test {
  protected:
    fs::path ordner;
    void SetUp() override {
        std::string muster = (fs::temp_directory_path() / "zustand-XXXXXX").string();
        ordner = ::mkdtemp(muster.data());
    }
    void TearDown() override { fs::remove_all(ordner); }
};

TEST(Zustand, KennungPfadNimmtNurOrteImLaufOrdner) {
    struct Fall {
        std::string kennung;
        std::optional<std::string> pfad;
    };
    for (const Fall& f : std::vector<Fall>{
             {"werkzeug", "werkzeug.json"},
             {"sandkasten/a/b.txt", "sandkasten/a/b.txt"},
             {"ergebnis/a/7/x.txt", "ergebnis/a/7/x.txt"},
             {"ergebnis/a/+7/x.txt", "ergebnis/a/+7/x.txt"},
             {"ergebnis/a/x.txt", std::nullopt},
             {"ergebnis/a/b/x.txt", std::nullopt},
             {"ergebnis/a/18446744073709551616/x", std::nullopt},
             {"sandkasten/../x", std::nullopt},
             {"sandkasten/a./x", std::nullopt},
             {"sandkasten/a /x", std::nullopt},
             {"sandkasten/a:b", std::nullopt},
             {"sandkasten/a\\b", std::nullopt},
             {"sandkasten//b", std::nullopt},
             {"sandkasten/a\x01z", std::nullopt},
             {"sandkasten/a\xC2\x85z", std::nullopt},
             {"werkzeug2", std::nullopt},
             {"/etc/passwd", std::nullopt},
         })
        EXPECT_EQ(zustand::kennung_pfad(f.kennung), f.pfad) << f.kennung;
}

TEST(Zustand, OrdnernameBehaeltNurSichereZeichen) {
    EXPECT_EQ(zustand::ordnername("ä ö/..\\"), "lauf");
    EXPECT_EQ(zustand::ordnername("a.b/c_d-e"), "abc_d-e");
    EXPECT_EQ(zustand::ordnername(std::string(100, 'x')), std::string(64, 'x'));
}

TEST(Zustand, ManifestPruefungNenntDenErstenFehler) {
    json gut = manifest_aus({{"werkzeug", "{}"}});
    auto mit = [&](auto aendern) {
        json m = gut;
        aendern(m);
        auto r = zustand::manifest_lesen(m);
        return std::holds_alternative<std::string>(r) ? std::get<std::string>(r) : std::string("gut");
    };
    EXPECT_EQ(mit([](json& m) { m.erase("posten"); }), "Manifest ohne posten");
    EXPECT_EQ(mit([](json& m) { m["posten"][0].erase("kennung"); }), "Posten ohne Kennung");
    EXPECT_EQ(mit([](json& m) { m["posten"][0]["groesse"] = -1; }), "Posten ohne Groesse");
    EXPECT_EQ(mit([](json& m) { m["posten"][0]["groesse"] = 2.5; }), "Posten ohne Groesse");
    EXPECT_EQ(mit([](json& m) { m["posten"][0].erase("sha256"); }), "Posten ohne sha256");
    EXPECT_EQ(mit([](json& m) { m.erase("pruefsumme"); }), "Manifest ohne Pruefsumme");
    EXPECT_EQ(mit([](json& m) { m["posten"][0]["groesse"] = 3; }), "Pruefsumme des Manifests stimmt nicht");
    // Hex digits in capitals are the same checksum.
    EXPECT_EQ(mit([](json& m) {
                  std::string s = m["posten"][0]["sha256"];
                  for (char& c : s)
                      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                  m["posten"][0]["sha256"] = s;
                  std::string p = m["pruefsumme"];
                  for (char& c : p)
                      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                  m["pruefsumme"] = p;
              }),
              "gut");
}

TEST_F(ZustandTest, AbgleichHoltUebersprichtUndMeldetFehlerJeLauf) {
    Speicherquelle q;
    q.liste_roh = {{"konto_id", "konto-1"},
                   {"laeufe",
                    {{{"chat_id", "c1"}, {"geholt", false}, {"laeuft", false}},
                     {{"chat_id", "c2"}, {"geholt", true}, {"laeuft", true}},
                     {{"geholt", false}},
                     "kein Objekt",
                     {{"chat_id", "c3"}},
                     {{"chat_id", "c4"}}}}};
    q.laeufe_["c1"].dateien = {{"werkzeug", "[1]"}, {"sandkasten/a/b.txt", "hallo"}};
    q.laeufe_["c1"].manifest = manifest_aus({{"werkzeug", "[1]"}, {"sandkasten/a/b.txt", "hallo"}});
    // c3: the second file is served altered; its first file must not reach the run folder.
    q.laeufe_["c3"].dateien = {{"werkzeug", "[3]"}, {"sandkasten/x", "richtig?"}};
    q.laeufe_["c3"].manifest = manifest_aus({{"werkzeug", "[3]"}, {"sandkasten/x", "richtig!"}});
    // c4: empty run; a file the manifest does not name stays.
    q.laeufe_["c4"].manifest = manifest_aus({});
    fs::create_directories(ordner / "konto-1" / "c1");
    std::ofstream(ordner / "konto-1" / "c1" / "alt.txt") << "alt";

    auto r = zustand::laeufe_abgleichen(q, ordner, "pc");
    ASSERT_TRUE(std::holds_alternative<zustand::SyncErgebnis>(r));
    auto e = std::get<zustand::SyncErgebnis>(r);
    EXPECT_EQ(e.geholt, 2u);
    EXPECT_EQ(e.dateien, 2u);
    EXPECT_EQ(e.uebersprungen, 1u);
    EXPECT_EQ(e.fehler, std::vector<std::string>{"c3: sandkasten/x: Groesse oder Pruefsumme stimmt nicht"});
    EXPECT_EQ(lesen(ordner / "konto-1" / "c1" / "werkzeug.json"), "[1]");
    EXPECT_EQ(lesen(ordner / "konto-1" / "c1" / "sandkasten" / "a" / "b.txt"), "hallo");
    EXPECT_EQ(lesen(ordner / "konto-1" / "c1" / "alt.txt"), "alt");
    EXPECT_FALSE(fs::exists(ordner / "konto-1" / "c3"));
    EXPECT_FALSE(fs::exists(ordner / "konto-1" / "c4"));
    for (const char* neu : {"c1.neu", "c3.neu", "c4.neu"})
        EXPECT_FALSE(fs::exists(ordner / "konto-1" / neu)) << neu;
    ASSERT_EQ(q.bestaetigt.size(), 2u);
    EXPECT_EQ(q.bestaetigt[0],
              (std::pair<std::string, std::string>{"c1", q.laeufe_["c1"].manifest["pruefsumme"]}));
    EXPECT_EQ(q.bestaetigt[1],
              (std::pair<std::string, std::string>{"c4", eigen_git::manifest_pruefsumme({})}));
    // Each download is asked for no more than its manifest size.
    EXPECT_EQ(q.grenzen, (std::vector<uint64_t>{3, 5, 3, 8}));
}

TEST_F(ZustandTest, ListeOhneKontoOderLaeufeIstEinFehlerDesGanzenAbgleichs) {
    Speicherquelle q;
    q.liste_roh = {{"laeufe", json::array()}};
    EXPECT_EQ(std::get<std::string>(zustand::laeufe_abgleichen(q, ordner, "pc")), "Antwort ohne konto_id");
    q.liste_roh = {{"konto_id", "k"}, {"laeufe", "nein"}};
    EXPECT_EQ(std::get<std::string>(zustand::laeufe_abgleichen(q, ordner, "pc")), "Antwort ohne laeufe");
}

TEST_F(ZustandTest, UnbrauchbareKennungHoltNichts) {
    Speicherquelle q;
    q.laeufe_["c"].dateien = {{"werkzeug", "1"}, {"../flucht", "2"}};
    q.laeufe_["c"].manifest = manifest_aus({{"werkzeug", "1"}, {"../flucht", "2"}});
    auto r = zustand::lauf_holen(q, ordner, "k", "c", "pc");
    EXPECT_EQ(std::get<std::string>(r), "Kennung unbrauchbar: ../flucht");
    EXPECT_FALSE(fs::exists(ordner / "k" / "c"));
    EXPECT_FALSE(fs::exists(ordner / "flucht"));
    EXPECT_TRUE(q.bestaetigt.empty());
}

} // namespace
