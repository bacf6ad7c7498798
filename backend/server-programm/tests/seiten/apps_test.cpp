#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "lib/lib.hpp"
#include "seiten/qr_lesen.hpp"
#include "seiten/seiten.hpp"
#include "test_hilfen.hpp"
#include "updates/updates.hpp"

namespace fs = std::filesystem;

namespace {

std::string lesen(const fs::path& datei) {
    std::ifstream ein(datei, std::ios::binary);
    return {std::istreambuf_iterator<char>(ein), std::istreambuf_iterator<char>()};
}

void schreiben(const fs::path& datei, const std::string& inhalt) {
    std::ofstream(datei, std::ios::binary) << inhalt;
}

// Checks an Ed25519 signature in hex with the public key in hex, independently of our signer.
bool signatur_gilt(const std::string& oeffentlich_hex, const std::string& text,
                   const std::string& signatur_hex) {
    auto bytes = [](const std::string& hex) {
        std::string aus;
        for (size_t i = 0; i + 1 < hex.size(); i += 2)
            aus += static_cast<char>(lib::hex_wert(hex[i]) * 16 + lib::hex_wert(hex[i + 1]));
        return aus;
    };
    std::string schluessel = bytes(oeffentlich_hex), signatur = bytes(signatur_hex);
    EVP_PKEY* k = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                              reinterpret_cast<const unsigned char*>(schluessel.data()),
                                              schluessel.size());
    EVP_MD_CTX* ktx = EVP_MD_CTX_new();
    bool gut = k && EVP_DigestVerifyInit(ktx, nullptr, nullptr, nullptr, k) == 1 &&
               EVP_DigestVerify(ktx, reinterpret_cast<const unsigned char*>(signatur.data()), signatur.size(),
                                reinterpret_cast<const unsigned char*>(text.data()), text.size()) == 1;
    EVP_MD_CTX_free(ktx);
    EVP_PKEY_free(k);
    return gut;
}

std::string qr_aus_seite(const std::string& html, const fs::path& bild) {
    std::smatch treffer;
    if (!std::regex_search(html, treffer, std::regex(R"re(<svg class="qr"[^]*?</svg>)re")))
        return "<kein QR-Code>";
    test::qr_bild_schreiben(treffer[0], bild.string());
    return test::qr_lesen(bild.string());
}

class AppsSeite : public test::ServerTest {
  protected:
    fs::path updates = ordner.pfad() / "updates";
    fs::path schluessel = ordner.pfad() / "update.ed25519";

    test::Ergebnis ablegen(const std::vector<std::string>& argumente) {
        std::vector<std::string> alle = {"update-ablegen"};
        alle.insert(alle.end(), argumente.begin(), argumente.end());
        return test::befehl(alle, {{"HOME", ordner.pfad().string()},
                                   {"ZELTA_DB", db_pfad},
                                   {"ZELTA_UPDATE_SCHLUESSEL", schluessel.string()},
                                   {"ZELTA_UPDATES", updates.string()},
                                   {"ZELTA_UPDATE_COMMIT", "abc123"}});
    }
};

TEST_F(AppsSeite, SignierteFassungenUndQrCode) {
    auto erzeugt =
        test::befehl({"update-schluessel", schluessel.string()}, {{"HOME", ordner.pfad().string()}});
    ASSERT_EQ(erzeugt.code, 0) << erzeugt.fehler;
    const std::string oeffentlich = erzeugt.aus.substr(0, erzeugt.aus.size() - 1);
    ASSERT_TRUE(std::regex_match(oeffentlich, std::regex("[0-9a-f]{64}"))) << erzeugt.aus;
    const std::string seed = lesen(schluessel);
    EXPECT_TRUE(std::regex_match(seed, std::regex("[0-9a-f]{64}")));
    EXPECT_EQ(erzeugt.aus.find(seed), std::string::npos) << "der geheime Teil wird nie gezeigt";
    struct stat st {};
    ASSERT_EQ(::stat(schluessel.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A second run keeps the first key.
    auto nochmal =
        test::befehl({"update-schluessel", schluessel.string()}, {{"HOME", ordner.pfad().string()}});
    EXPECT_EQ(nochmal.code, 1);
    EXPECT_EQ(nochmal.fehler, schluessel.string() + " gibt es schon\n");
    EXPECT_EQ(lesen(schluessel), seed);
    // An editor's final line feed does no harm.
    schreiben(schluessel, seed + "\n");

    schreiben(ordner.pfad() / "app.apk", std::string(3 * 1024 * 1024 / 10, 'a'));
    schreiben(ordner.pfad() / "Zelta.dmg", "mac");
    schreiben(ordner.pfad() / "setup.exe", "win");
    auto android = ablegen({"android", "1.4.2", (ordner.pfad() / "app.apk").string(), "Fehler behoben"});
    ASSERT_EQ(android.code, 0) << android.fehler;
    ASSERT_EQ(ablegen({"mac", "2.0.0", (ordner.pfad() / "Zelta.dmg").string()}).code, 0);
    ASSERT_EQ(ablegen({"windows", "2.0.1", (ordner.pfad() / "setup.exe").string()}).code, 0);

    auto beschreibung = nlohmann::json::parse(android.aus);
    EXPECT_EQ(android.aus, beschreibung.dump(2) + "\n");
    EXPECT_EQ(beschreibung["version"], "1.4.2");
    EXPECT_EQ(beschreibung["datei"], "app.apk");
    EXPECT_EQ(beschreibung["groesse"], 314572);
    EXPECT_EQ(beschreibung["sha256"], lib::sha256_hex(std::string(314572, 'a')));
    EXPECT_EQ(beschreibung["commit"], "abc123");
    EXPECT_EQ(beschreibung["notiz"], "Fehler behoben");
    EXPECT_TRUE(signatur_gilt(oeffentlich, updates::signierter_text(beschreibung), beschreibung["signatur"]));
    auto gefaelscht = beschreibung;
    gefaelscht["sha256"] = lib::sha256_hex("anderes Paket");
    EXPECT_FALSE(signatur_gilt(oeffentlich, updates::signierter_text(gefaelscht), beschreibung["signatur"]));
    EXPECT_EQ(nlohmann::json::parse(lesen(updates / "android" / "aktuell.json")), beschreibung);
    EXPECT_EQ(lesen(updates / "android" / "1.4.2" / "app.apk"), std::string(314572, 'a'));

    starten({{"ZELTA_UPDATES", updates.string()}});
    auto seite = test::anfrage(port, "GET", "/apps", {.kopf = {{"Host", "zelta-box:3040"}}});
    ASSERT_EQ(seite.status, 200);
    EXPECT_EQ(seite.kopf["content-type"], "text/html; charset=utf-8");
    EXPECT_EQ(seite.kopf["cache-control"], "no-cache");
    const std::string tag = beschreibung["at"].get<std::string>().substr(0, 10);
    EXPECT_NE(
        seite.koerper.find(
            R"(data-karte="android"><div class="paket-text"><div class="paket-name">Zelta OS für Android</div>)"
            R"(<div class="paket-zeile" data-version>Version 1.4.2 · )" +
            tag + R"( · 0,3 MB</div><p class="hinweis" data-hinweis>Nach dem Laden)"),
        std::string::npos)
        << seite.koerper;
    EXPECT_NE(
        seite.koerper.find(R"(<a class="knopf" data-laden href="/api/v1/updates/android/1.4.2/app.apk" )"
                           R"(download="app.apk">Zelta OS für Android laden</a>)"),
        std::string::npos);
    EXPECT_NE(seite.koerper.find(R"(href="/api/v1/updates/mac/2.0.0/Zelta.dmg" download="Zelta.dmg")"),
              std::string::npos);
    // Windows downloads through the installer route whatever the record names.
    EXPECT_NE(seite.koerper.find(R"(href="/api/v1/app/windows/setup.exe" download="setup.exe")"),
              std::string::npos);
    EXPECT_NE(seite.koerper.find("data-ios-text>Einladung per Mail"), std::string::npos);
    EXPECT_EQ(qr_aus_seite(seite.koerper, ordner.pfad() / "qr.pgm"), "https://zelta-box:3040/apps");

    // From this machine itself the configured own address stands in the code.
    auto lokal = test::anfrage(port, "GET", "/apps/");
    EXPECT_EQ(qr_aus_seite(lokal.koerper, ordner.pfad() / "qr.pgm"),
              "http://127.0.0.1:" + std::to_string(port) + "/apps");

    for (const char* pfad : {"/mobile", "/mobile/"}) {
        auto weiter = test::anfrage(port, "GET", pfad);
        EXPECT_EQ(weiter.status, 307) << pfad;
        EXPECT_EQ(weiter.kopf["location"], "/apps");
    }
}

TEST_F(AppsSeite, SchluesselFehler) {
    const struct {
        std::string inhalt;
        std::string meldung;
    } faelle[] = {
        {std::string(62, 'a'), "Update ablegen: Schluessel muss 32 Byte haben\n"},
        {std::string(66, 'a'), "Update ablegen: Schluessel muss 32 Byte haben\n"},
        {std::string(63, 'a'), "Update ablegen: Schluessel-Datei ist kein Hex\n"},
        {std::string(63, 'a') + "x", "Update ablegen: Schluessel-Datei ist kein Hex\n"},
    };
    schreiben(ordner.pfad() / "p.apk", "x");
    for (const auto& f : faelle) {
        schreiben(schluessel, f.inhalt);
        auto e = ablegen({"android", "1.0", (ordner.pfad() / "p.apk").string()});
        EXPECT_EQ(e.code, 1);
        EXPECT_EQ(e.fehler, f.meldung) << f.inhalt;
    }
    fs::remove(schluessel);
    auto fehlt = ablegen({"android", "1.0", (ordner.pfad() / "p.apk").string()});
    EXPECT_EQ(fehlt.code, 1);
    EXPECT_TRUE(fehlt.fehler.starts_with("Update ablegen: Schluessel lesen (" + schluessel.string() + "): "))
        << fehlt.fehler;
    auto kurz = ablegen({"android", "1.0"});
    EXPECT_EQ(kurz.code, 2);
    EXPECT_EQ(kurz.fehler, "Aufruf: zelta-server update-ablegen <plattform> <version> <paket> [notiz]\n");
    // Platform and version become folder names and cannot lead out of the update folder.
    ASSERT_EQ(
        test::befehl({"update-schluessel", schluessel.string()}, {{"HOME", ordner.pfad().string()}}).code, 0);
    auto raus = ablegen({"../../x", "1.0", (ordner.pfad() / "p.apk").string()});
    EXPECT_EQ(raus.code, 1);
    EXPECT_FALSE(fs::exists(updates));
    EXPECT_FALSE(fs::exists(ordner.pfad() / "x"));
}

class AppsSeiteKarten : public ::testing::Test {
  protected:
    test::TempOrdner ordner;
    fs::path updates = ordner.pfad() / "updates";
    ereignisse::ServerZustand zustand;

    void SetUp() override {
        ereignisse::ServerKonfig konfig;
        konfig.updates = updates;
        konfig.eigene_adresse = "http://127.0.0.1:3040/";
        zustand = ereignisse::zustand_anlegen(ordner / "zelta.db", konfig);
    }
    std::string seite(const std::string& host = "") {
        test::Aufruf a;
        if (!host.empty())
            a.kopf = {{"host", host}};
        return test::aufrufen(apps_seite::seite, zustand, "GET", "/apps", a).koerper;
    }
    void satz(const std::string& plattform, const nlohmann::json& wert) {
        fs::create_directories(updates / plattform);
        schreiben(updates / plattform / "aktuell.json", wert.dump());
    }
    void einstellung(const std::string& wert) {
        auto db = zustand.db();
        db::einstellung_setzen(db.verbindung(), "testflight.url", wert);
    }
};

TEST_F(AppsSeiteKarten, SaetzeUndEinstellung) {
    EXPECT_NE(
        seite().find(
            R"(data-karte="android"><div class="paket-text"><div class="paket-name">Zelta OS für Android</div>)"
            R"(<div class="paket-zeile" data-leer>Noch keine Fassung veröffentlicht.</div></div></div>)"),
        std::string::npos);
    satz("android", {{"version", "1.4.2"},
                     {"datei", "app.apk"},
                     {"at", "2026-03-01T10:00:00.000Z"},
                     {"groesse", 5 * 1048576}});
    EXPECT_NE(seite().find("data-version>Version 1.4.2 · 2026-03-01 · 5,0 MB</div>"), std::string::npos);
    // The real file's length wins over the recorded size.
    fs::create_directories(updates / "android" / "1.4.2");
    schreiben(updates / "android" / "1.4.2" / "app.apk", std::string(1258291, 'x'));
    EXPECT_NE(seite().find("data-version>Version 1.4.2 · 2026-03-01 · 1,2 MB</div>"), std::string::npos);
    satz("mac", {{"version", 3}, {"datei", "a.dmg"}});
    EXPECT_NE(
        seite().find(
            R"(data-karte="mac"><div class="paket-text"><div class="paket-name">Zelta OS für macOS</div><div class="paket-zeile" data-leer>)"),
        std::string::npos);
    satz("mac", {{"version", "1<2>&\"'"}, {"datei", "a b.dmg"}});
    EXPECT_NE(seite().find(R"(href="/api/v1/updates/mac/1&lt;2&gt;&amp;&quot;'/a b.dmg")"),
              std::string::npos);

    for (const char* falsch : {"http://testflight.apple.com/join/x", "https:/testflight.apple.com/x"}) {
        einstellung(falsch);
        EXPECT_NE(seite().find("data-ios-text>Einladung per Mail → App TestFlight öffnen</div>"),
                  std::string::npos);
    }
    einstellung("https://testflight.apple.com/join/AbC");
    EXPECT_NE(
        seite().find(
            R"(data-version>Installation über die App TestFlight</div><p class="hinweis" data-hinweis>Noch keine TestFlight? <a href=")"),
        std::string::npos);
    EXPECT_NE(
        seite().find(
            R"(<a class="knopf" data-laden href="https://testflight.apple.com/join/AbC" download="">iPhone: über TestFlight</a>)"),
        std::string::npos);
}

TEST_F(AppsSeiteKarten, AdresseImQrCode) {
    const struct {
        const char* host;
        const char* adresse;
    } faelle[] = {
        {"localhost:3040", "http://127.0.0.1:3040/apps"},
        {"127.0.0.1", "http://127.0.0.1:3040/apps"},
        {"", "http://127.0.0.1:3040/apps"},
        {"nas.fritz.box:8080", "https://nas.fritz.box:8080/apps"},
        {"boese\x01host", "http://127.0.0.1:3040/apps"},
    };
    for (const auto& f : faelle) {
        EXPECT_EQ(qr_aus_seite(seite(f.host), ordner.pfad() / "qr.pgm"), f.adresse) << f.host;
    }
    EXPECT_EQ(apps_seite::groesse_text(12897485), "12,3 MB");
    EXPECT_EQ(apps_seite::groesse_text(41943), "0,0 MB");
}

} // namespace
