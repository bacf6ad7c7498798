// The extension's routes around its links on the real server over loopback: the package and its
// description, the state with preparation and browser start, the desktop app's relay with its
// admission, the Windows app downloads, and the choice of the way a browser command takes.
#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "basis/basis.hpp"
#include "browser/browser.hpp"
#include "bruecke/bruecke.hpp"
#include "erweiterung_server.hpp"
#include "fake_app.hpp"
#include "lib/lib.hpp"
#include "ordner.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Kopf = std::vector<std::pair<std::string, std::string>>;
using test::FakeErweiterung;
using test::gut;
using test::ID_HERKUNFT;

std::string lesen(const fs::path& p) {
    std::ifstream ein(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(ein), {}};
}

void schreiben(const fs::path& p, const std::string& inhalt) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << inhalt;
}

// The ID a browser gives an extension: SHA-256 of its DER public key, the first 32 hex digits as a-p.
std::string id_aus_schluessel(const std::string& base64) {
    const auto der = basis::base64_lesen(base64);
    EXPECT_TRUE(der);
    std::string id = basis::sha256_hex(der.value_or("")).substr(0, 32);
    for (char& c : id)
        c = static_cast<char>('a' + (c <= '9' ? c - '0' : c - 'a' + 10));
    return id;
}

std::string datei_der_erweiterung(std::string_view name) {
    for (const auto& d : browser_ext::erweiterung_dateien())
        if (d.name == name)
            return std::string(d.inhalt);
    return {};
}

class ErweiterungsPaket : public test::ServerTest {};

TEST_F(ErweiterungsPaket, InfoZipUndGleicherHashNachNeustart) {
    starten();
    auto info = test::anfrage(port, "GET", "/api/v1/pc-erweiterung/info");
    ASSERT_EQ(info.status, 200) << info.koerper;
    const json i = json::parse(info.koerper);
    auto zip = test::anfrage(port, "GET", "/api/v1/pc-erweiterung/zelta-pc-zugriff.zip");
    ASSERT_EQ(zip.status, 200);
    EXPECT_EQ(zip.kopf["content-type"], "application/zip");
    EXPECT_EQ(zip.kopf["content-disposition"], "attachment; filename=\"zelta-pc-zugriff.zip\"");
    EXPECT_EQ(info.koerper, json({{"adresse", "/api/v1/pc-erweiterung/zelta-pc-zugriff.zip"},
                                  {"datei", "zelta-pc-zugriff.zip"},
                                  {"groesse", zip.koerper.size()},
                                  {"id", browser_ext::ERWEITERUNG_ID},
                                  {"sha256", basis::sha256_hex(zip.koerper)},
                                  {"version", "1.2.2"}})
                                .dump());

    std::string fehler;
    auto eintraege = basis::zip_verzeichnis(zip.koerper, fehler);
    ASSERT_TRUE(eintraege) << fehler;
    std::vector<std::string> namen;
    std::map<std::string, std::string> inhalt;
    for (const auto& e : *eintraege) {
        namen.emplace_back(e.roh_name);
        EXPECT_EQ(e.methode, 8u) << e.roh_name; // Deflate
        inhalt[namen.back()] = basis::zip_lesen(zip.koerper, e, 1u << 24, fehler).value_or("?");
    }
    EXPECT_EQ(namen, (std::vector<std::string>{"manifest.json", "tokens.css", "hintergrund.js", "popup.html",
                                               "popup.js", "de.json", "en.json", "konfig.js"}));
    EXPECT_EQ(inhalt["konfig.js"].size(), 206u);
    EXPECT_NE(inhalt["konfig.js"].find("self.ZELTA_KONFIG = { adresse: \"127.0.0.1:3040\", token: \"\" };\n"),
              std::string::npos);
    EXPECT_EQ(inhalt["tokens.css"],
              lesen(fs::path(ZELTA_TESTDATEN) / "../../../../frontend/design-tokens/tokens.css"));
    // Both languages have the same keys in the same order.
    auto de = json::parse(inhalt["de.json"]), en = json::parse(inhalt["en.json"]);
    auto schluessel = [](const std::string& text) {
        std::vector<std::string> aus;
        const nlohmann::ordered_json j = nlohmann::ordered_json::parse(text);
        for (auto it = j.begin(); it != j.end(); ++it)
            aus.push_back(it.key());
        return aus;
    };
    const auto de_schluessel = schluessel(inhalt["de.json"]), en_schluessel = schluessel(inhalt["en.json"]);
    EXPECT_EQ(de_schluessel, en_schluessel);
    EXPECT_EQ(de_schluessel.size(), 33u);
    EXPECT_EQ(de["knopf_neu"], "Neu verbinden");
    EXPECT_EQ(en["knopf_neu"], "Reconnect");

    // The browser derives the ID from the shipped manifest's key.
    const json manifest = json::parse(inhalt["manifest.json"]);
    EXPECT_EQ(manifest["key"].get<std::string>().size(), 392u);
    EXPECT_EQ(id_aus_schluessel(manifest["key"]), browser_ext::ERWEITERUNG_ID);

    // Another process of the same build packs the same bytes.
    starten();
    EXPECT_EQ(json::parse(test::anfrage(port, "GET", "/api/v1/pc-erweiterung/info").koerper)["sha256"],
              i["sha256"]);
}

// The desktop app's own server with an extension linked to it and the install's app secret.
class ErweiterungsDienste : public test::ErweiterungsServer {
  protected:
    explicit ErweiterungsDienste(std::string art = "lokal") : ErweiterungsServer(std::move(art)) {}
    test::TempOrdner app_ordner;
    test::UmgebungSetzen app{"ZELTA_APP_ORDNER", app_ordner.pfad().string()};
    std::string geheimnis = ordner::app_geheimnis().value_or("");

    std::string host() { return "127.0.0.1:" + std::to_string(lauscher.port()); }
    test::HttpAntwort relay(const std::string& koerper, Kopf kopf = {}) {
        if (kopf.empty())
            kopf = {{"Host", host()}, {"x-zelta-app", geheimnis}};
        return test::anfrage(lauscher.port(), "POST", "/api/v1/erweiterung/relay",
                             {.koerper = koerper, .kopf = std::move(kopf)});
    }
    std::string koppeln_lokal() {
        auto a = test::anfrage(lauscher.port(), "POST", "/api/v1/erweiterung/koppeln",
                               {.koerper = "{}", .kopf = {{"Host", host()}, {"Origin", ID_HERKUNFT}}});
        EXPECT_EQ(a.status, 200) << a.koerper;
        return json::parse(a.koerper).value("token", "");
    }
    std::unique_ptr<FakeErweiterung> erweiterung(std::map<std::string, json> antworten) {
        return std::make_unique<FakeErweiterung>(lauscher.port(),
                                                 "/api/v1/erweiterung/ws?token=" + koppeln_lokal(),
                                                 "Büro-PC x", std::move(antworten));
    }
    json status() {
        auto a =
            test::anfrage(lauscher.port(), "GET", "/api/v1/browser-erweiterung/status", {.token = sitzung});
        EXPECT_EQ(a.status, 200) << a.koerper;
        return json::parse(a.koerper);
    }
};

TEST_F(ErweiterungsDienste, RelayNurFuerDieAppMitIhremGeheimnis) {
    ASSERT_EQ(geheimnis.size(), 64u);
    struct stat st {};
    ASSERT_EQ(::stat((ordner::app_ordner() / "app-geheimnis").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const std::string fremd =
        R"({"fehler":"relay_fremd","meldung":"Nur die Zelta-App darf Befehle an die Erweiterung weiterreichen."})";
    const std::string befehl = R"({"befehl":{"befehl":"tabs"}})";
    for (const Kopf& kopf : std::vector<Kopf>{
             {{"Host", host()}, {"x-zelta-app", geheimnis}, {"Origin", "chrome-extension://x"}},
             {{"Host", host()}, {"x-zelta-app", geheimnis}, {"Origin", ""}},
             {{"Host", host()}, {"x-zelta-app", std::string(64, 'a')}},
             {{"Host", host()}, {"x-zelta-app", "1"}},
             {{"Host", host()}},
             {{"Host", "127.0.0.1.example:" + std::to_string(lauscher.port())}, {"x-zelta-app", geheimnis}},
             {{"Host", "127.0.0.1:1"}, {"x-zelta-app", geheimnis}}}) {
        auto a = relay(befehl, kopf);
        EXPECT_EQ(a.status, 403) << kopf.front().second << " " << kopf.size();
        EXPECT_EQ(a.koerper, fremd);
    }
    auto leer = relay("{}");
    EXPECT_EQ(leer.status, 400);
    EXPECT_EQ(leer.koerper, R"({"fehler":"befehl_fehlt","meldung":"befehl fehlt."})");
    EXPECT_EQ(relay(R"({"befehl":"tabs"})").status, 400);
    // Without a link the command fails in the answer, not in the status.
    EXPECT_EQ(
        relay(befehl).koerper,
        json({{"fehler", "Die Browser-Erweiterung „Zelta PC-Zugriff“ ist nicht verbunden. Der Nutzer wird "
                         "gefragt, sie zu installieren; danach noch einmal versuchen."},
              {"ok", false}})
            .dump());

    auto e = erweiterung({{"tabs", gut({{"arbeitstab", nullptr}, {"tabs", json::array()}})}});
    auto a = relay(befehl);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.koerper, json::parse(R"({"ergebnis":{"arbeitstab":null,"geraete":["Büro-PC x"],)"
                                     R"("gewaehlt":"Büro-PC x","tabs":[]},"ok":true})")
                             .dump());
    EXPECT_EQ(e->befehle(), (std::vector<json>{{{"befehl", "tabs"}}}));
    auto s = relay(R"({"status":true,"befehl":{"befehl":"tabs"}})");
    EXPECT_EQ(s.koerper,
              R"({"browser":"Chrome","fehler":"","ok":true,"version":"1.0","zustand":"verbunden"})");
    EXPECT_EQ(e->befehle().size(), 1u);
}

TEST_F(ErweiterungsDienste, RelayWartetVierzigSekundenAufDerUhr) {
    auto uhr = std::make_shared<lib::Handuhr>(1'000'000);
    zustand.uhr_zeiger = uhr;
    auto e = erweiterung({});
    auto a =
        std::async(std::launch::async, [&] { return relay(R"({"befehl":{"befehl":"lesen","tab":3}})"); });
    ASSERT_TRUE(e->warten_auf(1));
    uhr->vorstellen(39'999ms);
    EXPECT_EQ(a.wait_for(200ms), std::future_status::timeout);
    uhr->vorstellen(1ms);
    ASSERT_EQ(a.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(a.get().koerper, R"({"fehler":"Die Browser-Erweiterung antwortet nicht (40 s).","ok":false})");
}

TEST_F(ErweiterungsDienste, ZustandVorbereitenUndBrowserStart) {
    {
        auto e = erweiterung({});
        EXPECT_EQ(status()["zustand"], "verbunden");
        EXPECT_EQ(status()["geraete"], json::array({"Büro-PC x"}));
    }
    ASSERT_TRUE(test::warten_bis([] { return !browser_ext::erweiterung_da(); }));
    {
        test::AppVerbindung v(lauscher.port(), "/api/v1/erweiterung/ws?token=alt",
                              Kopf{{"Origin", ID_HERKUNFT}});
        EXPECT_EQ(v.lesen(5s), std::nullopt);
        EXPECT_EQ(v.schluss()->first, 4401);
    }
    json s = status();
    EXPECT_EQ(s["zustand"], "fehler");
    EXPECT_EQ(s["fehler"],
              "Die Erweiterung hat einen falschen Token (alte Installation). Bitte neu installieren.");
    EXPECT_EQ(s["ort"], "geraet");

    const std::string port = std::to_string(lauscher.port());
    auto v = test::anfrage(lauscher.port(), "POST", "/api/v1/browser-erweiterung/vorbereiten",
                           {.token = sitzung, .kopf = {{"Host", "localhost:" + port}}});
    ASSERT_EQ(v.status, 200) << v.koerper;
    s = json::parse(v.koerper);
    EXPECT_EQ(s["zustand"], "getrennt");
    EXPECT_EQ(s["fehler"], "");
    const fs::path ziel = ordner.pfad() / "browser-erweiterung";
    EXPECT_EQ(s["ordner"], ziel.string());
    std::vector<std::string> dateien;
    for (const auto& d : fs::directory_iterator(ziel))
        dateien.push_back(d.path().filename().string());
    std::sort(dateien.begin(), dateien.end());
    EXPECT_EQ(dateien, (std::vector<std::string>{"de.json", "en.json", "hintergrund.js", "konfig.js",
                                                 "manifest.json", "popup.html", "popup.js", "tokens.css"}));
    EXPECT_EQ(lesen(ziel / "hintergrund.js"), datei_der_erweiterung("hintergrund.js"));
    const std::string konfig = lesen(ziel / "konfig.js");
    EXPECT_EQ(konfig.substr(konfig.find('\n') + 1), "self.ZELTA_KONFIG = { adresse: \"127.0.0.1:" + port +
                                                        "\", token: \"" +
                                                        browser_ext::erweiterung_token(zustand) + "\" };\n");
    EXPECT_EQ(fs::status(ziel).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(ziel / "konfig.js").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    // The browser start: the program found in the search folder gets the extensions page, and the
    // folder is shown.
    test::TempOrdner programme;
    for (const char* name : {"chromium", "xdg-open"}) {
        schreiben(programme.pfad() / name, std::string("#!/bin/sh\necho \"$@\" > \"$0.aufruf\"\n"));
        fs::permissions(programme.pfad() / name, fs::perms::owner_all);
    }
    test::UmgebungSetzen suche("ZELTA_BROWSER_ORDNER", programme.pfad().string());
    EXPECT_EQ(status()["gefunden"],
              json::parse(R"([{"id":"chromium","name":"Chromium","seite":"chrome://extensions/"}])"));
    auto unbekannt = test::anfrage(lauscher.port(), "POST", "/api/v1/browser-erweiterung/oeffnen",
                                   {.token = sitzung, .koerper = R"({"browser":"Chromium"})"});
    EXPECT_EQ(unbekannt.status, 400);
    EXPECT_EQ(json::parse(unbekannt.koerper)["fehler"], "browser_unbekannt");
    auto o = test::anfrage(lauscher.port(), "POST", "/api/v1/browser-erweiterung/oeffnen",
                           {.token = sitzung, .koerper = R"({"browser":"chromium"})"});
    ASSERT_EQ(o.status, 200) << o.koerper;
    EXPECT_TRUE(test::warten_bis([&] { return fs::exists(programme.pfad() / "xdg-open.aufruf"); }));
    EXPECT_TRUE(test::warten_bis([&] { return fs::exists(programme.pfad() / "chromium.aufruf"); }));
    EXPECT_EQ(lesen(programme.pfad() / "chromium.aufruf"), "chrome://extensions/\n");
    EXPECT_EQ(lesen(programme.pfad() / "xdg-open.aufruf"), ziel.string() + "\n");
}

class ErweiterungsDiensteCloud : public ErweiterungsDienste {
  protected:
    ErweiterungsDiensteCloud() : ErweiterungsDienste("cloud") {}
};

TEST_F(ErweiterungsDiensteCloud, NurAufDemServerDerApp) {
    auto v =
        test::anfrage(lauscher.port(), "POST", "/api/v1/browser-erweiterung/vorbereiten", {.token = sitzung});
    EXPECT_EQ(v.status, 409);
    EXPECT_EQ(json::parse(v.koerper)["fehler"], "nur_desktop");
    EXPECT_EQ(status()["ort"], "server");
    EXPECT_EQ(status()["ordner"], "");
    auto r = relay(R"({"status":true})");
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(json::parse(r.koerper)["fehler"], "erweiterung_nur_app");
    auto k = test::anfrage(lauscher.port(), "POST", "/api/v1/erweiterung/koppeln",
                           {.koerper = "{}", .kopf = {{"Host", host()}, {"Origin", ID_HERKUNFT}}});
    EXPECT_EQ(k.status, 409);
    EXPECT_EQ(json::parse(k.koerper)["fehler"], "erweiterung_nur_app");
}

// A ZIP with these entries, written the way any packer would.
std::string zip(const std::vector<std::pair<std::string, std::string>>& eintraege) {
    std::string aus;
    struct archive* a = archive_write_new();
    archive_write_set_format_zip(a);
    archive_write_open2(
        a, &aus, nullptr,
        [](struct archive*, void* z, const void* d, size_t n) -> la_ssize_t {
            static_cast<std::string*>(z)->append(static_cast<const char*>(d), n);
            return static_cast<la_ssize_t>(n);
        },
        nullptr, nullptr);
    for (const auto& [name, inhalt] : eintraege) {
        struct archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, name.c_str());
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_perm(e, 0644);
        archive_entry_set_size(e, static_cast<la_int64_t>(inhalt.size()));
        archive_write_header(a, e);
        archive_write_data(a, inhalt.data(), inhalt.size());
        archive_entry_free(e);
    }
    archive_write_close(a);
    archive_write_free(a);
    return aus;
}

TEST(AppPaket, WelcheDateiAusDemUpdateOrdner) {
    test::TempOrdner u;
    ereignisse::ServerKonfig konfig;
    konfig.updates = u.pfad();
    const fs::path w = u.pfad() / "windows";
    auto aktuell = [&](const std::string& text) { schreiben(w / "aktuell.json", text); };
    struct Fall {
        std::string aktuell;
        std::vector<std::pair<std::string, std::string>> dateien;    // below windows/
        std::optional<std::pair<std::string, std::string>> erwartet; // name and content
    };
    const std::string archiv = zip({{"liesmich.txt", "x"}, {"./zelta-os.exe", "AUS-ZIP"}});
    const std::vector<Fall> faelle = {
        {"kaputt", {}, std::nullopt},
        {"[1]", {}, std::nullopt},
        {R"({"version":1,"datei":"a.exe"})", {}, std::nullopt},
        {R"({"version":"1.2.3","datei":"app.zip"})",
         {{"1.2.3/Zelta-OS-Setup-1.2.3.exe", "SETUP"}, {"1.2.3/app.zip", archiv}},
         std::pair<std::string, std::string>{"Zelta-OS-Setup-1.2.3.exe", "SETUP"}},
        {R"({"version":"1.2.4","datei":"app.zip"})",
         {{"1.2.4/app.zip", archiv}},
         std::pair<std::string, std::string>{"zelta-os.exe", "AUS-ZIP"}},
        {R"({"version":"1.2.5","datei":"app.zip"})",
         {{"1.2.5/app.zip", zip({{"ordner/zelta-os.exe", "X"}})}},
         std::nullopt},
        {R"({"version":"1.2.6","datei":"Zelta.EXE"})",
         {{"1.2.6/Zelta.EXE", "GROSS"}},
         std::pair<std::string, std::string>{"zelta-os.exe", "GROSS"}},
        // Names that would step out of the version's folder are no build at all.
        {R"({"version":"../1.2.6","datei":"Zelta.EXE"})", {}, std::nullopt},
        {R"({"version":"a/1.2.6","datei":"Zelta.EXE"})",
         {{"a/1.2.6/Zelta-OS-Setup-a/1.2.6.exe", "S"}},
         std::nullopt},
        {R"({"version":"1.2.6","datei":"..\\x.exe"})", {{"x.exe", "X"}}, std::nullopt},
        {R"({"version":"1.2.6","datei":"C:x.exe"})", {}, std::nullopt},
    };
    for (const auto& f : faelle) {
        aktuell(f.aktuell);
        for (const auto& [name, inhalt] : f.dateien)
            schreiben(w / name, inhalt);
        auto p = browser_ext::app_paket(konfig);
        ASSERT_EQ(p != nullptr, f.erwartet.has_value()) << f.aktuell;
        if (!p)
            continue;
        EXPECT_EQ(p->dateiname, f.erwartet->first) << f.aktuell;
        EXPECT_EQ(p->inhalt, f.erwartet->second) << f.aktuell;
        EXPECT_EQ(p->sha256, basis::sha256_hex(f.erwartet->second));
    }
    // An unchanged description is served from memory: the file is not read again.
    aktuell(R"({"version":"1.2.6","datei":"Zelta.EXE"})");
    auto erst = browser_ext::app_paket(konfig);
    schreiben(w / "1.2.6" / "Zelta.EXE", "NEU");
    EXPECT_EQ(browser_ext::app_paket(konfig), erst);
}

class AppDownload : public test::ErweiterungsServer {
  protected:
    test::TempOrdner u;
};

TEST_F(AppDownload, BeschreibungUndDatei) {
    auto mit_updates = std::make_shared<ereignisse::ServerKonfig>(zustand.konfig());
    mit_updates->updates = u.pfad();
    zustand.konfig_zeiger = mit_updates;
    EXPECT_EQ(test::anfrage(lauscher.port(), "GET", "/api/v1/app/windows").koerper, R"({"version":null})");
    EXPECT_EQ(test::anfrage(lauscher.port(), "GET", "/api/v1/app/windows/setup.exe").status, 404);
    schreiben(u.pfad() / "windows" / "aktuell.json",
              R"({"version":"0.3.20","datei":"x.zip","at":"2026-12-01"})");
    schreiben(u.pfad() / "windows" / "0.3.20" / "Zelta-OS-Setup-0.3.20.exe", "SETUP");
    EXPECT_EQ(test::anfrage(lauscher.port(), "GET", "/api/v1/app/windows").koerper,
              json({{"adresse", "/api/v1/app/windows/setup.exe"},
                    {"at", "2026-12-01"},
                    {"datei", "Zelta-OS-Setup-0.3.20.exe"},
                    {"groesse", 5},
                    {"installer", true},
                    {"sha256", basis::sha256_hex("SETUP")},
                    {"version", "0.3.20"}})
                  .dump());
    for (const char* pfad : {"/api/v1/app/windows/setup.exe", "/api/v1/app/windows/zelta-os.exe"}) {
        auto d = test::anfrage(lauscher.port(), "GET", pfad);
        EXPECT_EQ(d.status, 200);
        EXPECT_EQ(d.koerper, "SETUP");
        EXPECT_EQ(d.kopf["content-disposition"], "attachment; filename=\"Zelta-OS-Setup-0.3.20.exe\"");
    }
}

} // namespace
