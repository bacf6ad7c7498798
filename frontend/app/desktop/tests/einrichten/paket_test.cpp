// The update package test (checksum, key, signature made by openssl), version comparison, and placing
// the program files from a setup file's appended package.
#include "datei_schritt.hpp"
#include "einrichten/einrichten.hpp"
#include "einrichten/zip_datei.hpp"
#include "update/selbst.hpp"

#include "einrichten_hilfen.hpp"

namespace {

namespace fs = std::filesystem;
using namespace desktop;
using testhilfe::lesen;
using testhilfe::schreiben;

TEST(UpdatePruefung, PruefsummeSchluesselUndSignatur) {
    testhilfe::TempOrdner t;
    auto k = testhilfe::schluessel_erzeugen(t.pfad());
    const fs::path paket = t.pfad() / "paket";
    schreiben(paket, "neues Programm");
    const std::string sha = basis::sha256_hex("neues Programm");
    const std::string sig = testhilfe::signieren(k, "zelta-os-update|linux|0.3.51|" + sha);
    std::string gross = sha;
    for (char& c : gross)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // y = 2^255 - 1 lies above the field prime: no point of the curve.
    const std::string kein_punkt = std::string(62, 'f') + "7f";
    struct Fall {
        std::string version, sha256, signatur, schluessel;
        std::optional<std::string> erwartet;
    } faelle[] = {
        {"0.3.51", sha, sig, k.oeffentlich_hex, std::nullopt},
        {"0.3.51", gross, sig, " " + k.oeffentlich_hex + "\n", std::nullopt},
        {"0.3.51", sha.substr(1), sig, "kein Schlüssel", "Pruefsumme stimmt nicht"},
        {"0.3.51", std::string(64, '0'), sig, k.oeffentlich_hex, "Pruefsumme stimmt nicht"},
        {"0.3.51", sha, sig, k.oeffentlich_hex.substr(2), "Update-Schluessel fehlt"},
        {"0.3.51", sha, sig, "zz" + k.oeffentlich_hex.substr(2), "Update-Schluessel fehlt"},
        {"0.3.51", sha, sig, kein_punkt, "Update-Schluessel ungueltig"},
        {"0.3.51", sha, sig.substr(2), k.oeffentlich_hex, "Signatur fehlt"},
        {"0.3.51", sha, "", k.oeffentlich_hex, "Signatur fehlt"},
        {"0.3.52", sha, sig, k.oeffentlich_hex, "Signatur ungueltig – Update abgelehnt"},
    };
    for (const auto& f : faelle)
        EXPECT_EQ(update::paket_pruefen(f.version, paket, f.sha256, f.signatur, f.schluessel), f.erwartet)
            << f.version << " " << f.sha256 << " " << f.schluessel;
}

TEST(UpdatePruefung, NurNeuereFassung) {
    struct Fall {
        const char* angebot;
        bool neuer;
    } faelle[] = {{"0.3.51", true},    {"0.4", true},         {"1.0.0", true},  {"0.3.50", false},
                  {"0.3.50.0", false}, {"0.3.49", false},     {"0.3.5", false}, {"", false},
                  {"0.3.x", false},    {"0.3.51-beta", false}};
    for (const auto& f : faelle)
        EXPECT_EQ(update::ist_neuer(f.angebot, "0.3.50"), f.neuer) << f.angebot;
}

TEST(UpdateQuelle, LokalerServerFragtDenHersteller) {
    test::UmgebungSetzen quelle("ZELTA_UPDATE_QUELLE", nullptr);
    EXPECT_EQ(update::quelle_waehlen("http://127.0.0.1:3040", true), "https://cloud.zelta-os.de");
    EXPECT_EQ(update::quelle_waehlen("https://zelta.example/", false), "https://zelta.example");
    ::setenv("ZELTA_UPDATE_QUELLE", "", 1);
    EXPECT_EQ(update::quelle_waehlen("https://zelta.example", false), "https://zelta.example");
    ::setenv("ZELTA_UPDATE_QUELLE", "http://127.0.0.1:9/", 1);
    EXPECT_EQ(update::quelle_waehlen("http://127.0.0.1:3040", true), "http://127.0.0.1:9/");
}

TEST(Paket, EingeschlossenePfade) {
    struct Fall {
        const char* name;
        std::optional<std::string> pfad;
    } faelle[] = {{"a/b.txt", "a/b.txt"},   {"./zelta-os", "zelta-os"}, {"a\\b", "a/b"},
                  {"a/../b", "b"},          {"../x", std::nullopt},     {"a/../../x", std::nullopt},
                  {"/etc/x", std::nullopt}, {"C:\\x", std::nullopt},    {"\\x", std::nullopt}};
    for (const auto& f : faelle) {
        auto p = einrichten::eingeschlossen(f.name);
        EXPECT_EQ(p ? std::optional<std::string>(p->generic_string()) : std::nullopt, f.pfad) << f.name;
    }
}

struct PaketTest : ::testing::Test {
    testhilfe::TempOrdner t;
    fs::path p = t.pfad() / "I" / "Programm";
    fs::path setup = t.pfad() / "Zelta-Setup";
    void SetUp() override { geraet::datei::pause_setzen(std::chrono::milliseconds(1)); }
    void TearDown() override {
        geraet::datei::fehlerquelle_setzen(nullptr);
        geraet::datei::pause_setzen(std::chrono::milliseconds(1000));
    }
    // A setup file: some program bytes with the package appended.
    void setup_bauen(const std::vector<std::pair<std::string, std::string>>& eintraege) {
        schreiben(setup, std::string("\x7f"
                                     "ELF programm",
                                     13) +
                             testhilfe::zip_bauen(eintraege));
    }
};

TEST_F(PaketTest, PaketWirdEingespielt) {
    setup_bauen({{"./zelta-os", "neu"},
                 {"oberflaeche/index.html", "<p>"},
                 {"design-tokens/", ""},
                 {"../x", "draussen"}});
    schreiben(p / "zelta-os", "alt");
    auto r = einrichten::paket_einspielen(p, setup);
    ASSERT_EQ(std::get<einrichten::Platzierung>(r), einrichten::Platzierung::paket);
    EXPECT_EQ(lesen(p / "zelta-os"), "neu");
    EXPECT_EQ(lesen(p / "zelta-os.alt"), "alt");
    EXPECT_EQ(lesen(p / "oberflaeche" / "index.html"), "<p>");
    EXPECT_TRUE(fs::is_directory(p / "design-tokens"));
    EXPECT_FALSE(fs::exists(p.string() + "_neu"));
    EXPECT_FALSE(fs::exists(p.parent_path() / "x"));
    EXPECT_FALSE(fs::exists(p / "x"));
    EXPECT_TRUE((fs::status(p / "zelta-os").permissions() & fs::perms::owner_exec) != fs::perms::none);
}

TEST_F(PaketTest, OhneMarkeKeinPaket) {
    setup_bauen({{"app/zelta-os", "neu"}});
    EXPECT_EQ(std::get<einrichten::Platzierung>(einrichten::paket_einspielen(p, setup)),
              einrichten::Platzierung::kein_paket);
    schreiben(setup, "kein Archiv");
    EXPECT_EQ(std::get<einrichten::Platzierung>(einrichten::paket_einspielen(p, setup)),
              einrichten::Platzierung::kein_paket);
}

TEST_F(PaketTest, GesperrteDateiNachFuenfVersuchen) {
    setup_bauen({{"zelta-os", "neu"}, {"oberflaeche/app.js", "js"}});
    schreiben(p / "oberflaeche" / "app.js", "alt");
    int versuche = 0;
    geraet::datei::fehlerquelle_setzen([&](std::string_view schritt, const fs::path& von) {
        if (schritt == "umbenennen" && von == p / "oberflaeche" / "app.js") {
            ++versuche;
            return std::make_error_code(std::errc::device_or_resource_busy);
        }
        return std::error_code();
    });
    auto r = einrichten::paket_einspielen(p, setup);
    auto* fehler = std::get_if<einrichten::InstallFehler>(&r);
    ASSERT_TRUE(fehler);
    EXPECT_EQ(fehler->pfad, p / "oberflaeche" / "app.js");
    EXPECT_EQ(fehler->text, std::make_error_code(std::errc::device_or_resource_busy).message());
    EXPECT_FALSE(fehler->zugriff_verweigert);
    EXPECT_EQ(versuche, 5);
    EXPECT_EQ(lesen(p / "oberflaeche" / "app.js"), "alt");
    EXPECT_EQ(lesen(p / "zelta-os"), "neu"); // what was placed before the failure stays
}

TEST_F(PaketTest, ZweiteBeiseiteMitProzessnummer) {
    // The plain aside name cannot be freed (a folder stands there): the file goes aside with the
    // process id appended.
    setup_bauen({{"zelta-os", "neu"}});
    schreiben(p / "zelta-os", "laufend");
    schreiben(p / "zelta-os.alt" / "belegt", "x");
    ASSERT_EQ(std::get<einrichten::Platzierung>(einrichten::paket_einspielen(p, setup)),
              einrichten::Platzierung::paket);
    EXPECT_EQ(lesen(p / ("zelta-os.alt" + std::to_string(::getpid()))), "laufend");
    EXPECT_EQ(lesen(p / "zelta-os"), "neu");
}

} // namespace
