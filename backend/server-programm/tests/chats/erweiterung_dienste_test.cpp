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

TEST_F(ErweiterungsDienste, KlarGespeichertesTokenWirdVersiegelt) {
    const std::string alt(64, 'c');
    zustand.db()->exec("INSERT INTO einstellungen(schluessel, wert) VALUES ('erweiterung_token', '" + alt +
                       "')");
    EXPECT_EQ(browser_ext::erweiterung_token(zustand), alt);
    const std::string gespeichert = test::zeile_lesen(
        zustand, "SELECT wert FROM einstellungen WHERE schluessel='erweiterung_token'")["wert"];
    EXPECT_TRUE(gespeichert.starts_with("v1:")) << gespeichert;
    EXPECT_EQ(browser_ext::erweiterung_token(zustand), alt);
}

TEST_F(ErweiterungsDienste, NachrichtenBisZweiunddreissigMiB) {
    test::AppVerbindung v(lauscher.port(), "/api/v1/erweiterung/ws?token=" + koppeln_lokal(),
                          Kopf{{"Origin", ID_HERKUNFT}});
    ASSERT_TRUE(v.lesen(5s));
    // A visible tab as base64 PNG fits; the link goes on.
    v.senden({{"id", "x"}, {"ok", true}, {"ergebnis", {{"bild", std::string(31u << 20, 'A')}}}});
    v.senden({{"typ", "ping"}});
    EXPECT_TRUE(v.warten_auf("pong", 10s));
    // A larger one ends it.
    v.senden({{"id", "y"}, {"ok", true}, {"ergebnis", {{"bild", std::string(33u << 20, 'A')}}}});
    EXPECT_EQ(v.lesen(10s), std::nullopt);
    EXPECT_TRUE(v.geschlossen());
    EXPECT_TRUE(test::warten_bis([] { return !browser_ext::erweiterung_da(); }));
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

namespace {

// The way a command of the browser tool takes on a server with the account's own extension links
// and its desktop app on the bridge.
class BefehlsWeg : public test::ErweiterungsServer {
  protected:
    std::string app_token;
    std::mutex mutex;
    std::vector<json> an_die_app;
    // The app's answer to the state question; without one it leaves it unanswered.
    std::function<json()> app_status;
    std::function<json(const json&)> app_antwort = [](const json&) {
        return json{{"arbeitstab", 1},
                    {"tabs", json::array({{{"tab", 1}, {"aktiv", true}, {"titel", "A"}, {"url", "u"}}})}};
    };

    void SetUp() override {
        ErweiterungsServer::SetUp();
        app_token = test::programm_token_anlegen(zustand, {.konto = "k"});
    }
    std::unique_ptr<test::FakeApp> app() {
        auto a = std::make_unique<test::FakeApp>(
            lauscher.port(), app_token,
            json{{"typ", "hallo"}, {"geraet_id", "pc1"}, {"pc", "Buero PC"}, {"faehigkeiten", json::array()}},
            [this](const json& b) -> std::optional<json> {
                if (b["typ"] == "browser.status" && app_status)
                    return test::FakeApp::erfolg(b, app_status());
                if (b["typ"] != "browser.befehl")
                    return std::nullopt;
                std::function<json(const json&)> antwort;
                {
                    std::lock_guard s(mutex);
                    an_die_app.push_back(b);
                    antwort = app_antwort;
                }
                return test::FakeApp::erfolg(b, {{"ergebnis", antwort(b)}});
            });
        // A link counts as the account's device from its opening on, but only its hello gives it the
        // name a command can select it by.
        EXPECT_TRUE(test::warten_bis([] { return bruecke::geraet_name("k", "Buero PC").has_value(); }));
        return a;
    }
    // An account link of the extension, from the client address `von` as a proxy on this machine
    // forwards it.
    std::unique_ptr<test::AppVerbindung> konto_link(const std::string& geraet, const std::string& von) {
        auto v = std::make_unique<test::AppVerbindung>(
            lauscher.port(),
            "/api/v1/pc-erweiterung/ws?token=" + koppeln(sitzung, json{{"geraet", geraet}}.dump()),
            Kopf{{"Origin", ID_HERKUNFT}, {"X-Forwarded-For", von}});
        EXPECT_EQ((*v->lesen(5s))["typ"], "willkommen");
        v->senden({{"typ", "hallo"}, {"browser", "Chrome"}, {"version", "1.0"}, {"geraet", geraet}});
        v->senden({{"typ", "ping"}});
        EXPECT_TRUE(v->warten_auf("pong", 5s));
        return v;
    }
    std::future<browser_ext::Ergebnis> senden(std::optional<std::string> geraet,
                                              std::optional<std::string> ort) {
        return std::async(std::launch::async, [this, geraet, ort] {
            return browser_ext::befehl_ausfuehren(zustand.uhr(), {{"befehl", "tabs"}}, "k", geraet, ort);
        });
    }
    // The link's command is answered with its device name as the result.
    static void antworten(test::AppVerbindung& v, const std::string& name) {
        auto c = v.lesen(5s);
        ASSERT_TRUE(c);
        EXPECT_EQ(c->size(), 2u) << c->dump(); // "befehl" and "id", never "geraet"
        v.senden({{"id", (*c)["id"]}, {"ok", true}, {"ergebnis", {{"von", name}}}});
    }
    std::vector<json> app_befehle() {
        std::lock_guard s(mutex);
        return an_die_app;
    }
};

std::string von(const browser_ext::Ergebnis& e) {
    if (e.index() == 1)
        return "Fehler: " + std::get<1>(e);
    const json& j = std::get<0>(e);
    return j.contains("von") ? j["von"].get<std::string>() : "app:" + j.dump();
}

TEST_F(BefehlsWeg, KontoLinkVorAppNameUeberDieBrueckeSonstDerNeueste) {
    auto laptop = konto_link("Laptop", "203.0.113.5");
    auto tablet = konto_link("Tablet", "203.0.113.9");
    {
        auto a = app();
        // Row 1: a link the name or the chat's client address selects beats the app.
        auto f = senden("  Laptop ", std::nullopt);
        antworten(*laptop, "Laptop");
        EXPECT_EQ(von(f.get()), "Laptop");
        f = senden(std::nullopt, "203.0.113.9");
        antworten(*tablet, "Tablet");
        EXPECT_EQ(von(f.get()), "Tablet");
        // Row 2: a name no link has goes to the desktop app of that name, which gets the name.
        EXPECT_EQ(von(senden("Buero PC", std::nullopt).get()).rfind("app:", 0), 0u);
        EXPECT_EQ(von(senden("Laptop2", std::nullopt).get()), "Fehler: Laptop2 ist nicht verbunden.");
        // Row 4: without any selection the app is asked, not the newest link.
        EXPECT_EQ(von(senden(std::nullopt, "lokal").get()).rfind("app:", 0), 0u);
        auto befehle = app_befehle();
        ASSERT_EQ(befehle.size(), 2u);
        EXPECT_EQ(befehle[0]["befehl"], (json{{"befehl", "tabs"}, {"geraet", "Buero PC"}}));
        EXPECT_EQ(befehle[1]["befehl"], (json{{"befehl", "tabs"}}));
        EXPECT_EQ(befehle[1]["typ"], "browser.befehl");
        EXPECT_EQ(befehle[1].size(), 3u) << befehle[1].dump();
        // Through the browser tool the app's tab list reads as any other.
        auto r = werkzeug("k", {{"aktion", "tabs"}});
        EXPECT_EQ(r.text, "Offene Tabs (Nummer für tab):\n[1] aktiv arbeit A – u");
    }
    ASSERT_TRUE(test::warten_bis([] { return !bruecke::geraet_name("k", std::nullopt); }));
    // Row 3: without an app the newest link takes a command that selects nothing.
    auto f = senden(std::nullopt, std::nullopt);
    antworten(*tablet, "Tablet");
    EXPECT_EQ(von(f.get()), "Tablet");
}

// The whole road: the server hands the command to the desktop app, the app to its own local server's
// relay, and that server to the extension linked to it.
class BefehlsWegUeberDieApp : public BefehlsWeg {
  protected:
    test::TempOrdner app_ordner, zweiter;
    test::UmgebungSetzen app_umgebung{"ZELTA_APP_ORDNER", app_ordner.pfad().string()};
    std::string geheimnis = ordner::app_geheimnis().value_or("");
};

TEST_F(BefehlsWegUeberDieApp, BisZurErweiterungAmLokalenServer) {
    test::Server lokal(test::server_umgebung(0, zweiter / "zelta.db", zweiter.pfad().string(),
                                             {{"ZELTA_ART", "lokal"},
                                              {"ZELTA_CLOUD", "aus"},
                                              {"ZELTA_APP_ORDNER", app_ordner.pfad().string()},
                                              {"ZELTA_GERAET_FREMD_TEST", "nein"},
                                              {"ZELTA_ARBEIT", zweiter / "arbeit"}}));
    ASSERT_TRUE(lokal.warten_auf("(DB")) << lokal.fehlerausgabe();
    const uint16_t p = lokal.port();
    const std::string host = "127.0.0.1:" + std::to_string(p);
    auto k = test::anfrage(p, "POST", "/api/v1/erweiterung/koppeln",
                           {.koerper = "{}", .kopf = {{"Host", host}, {"Origin", ID_HERKUNFT}}});
    ASSERT_EQ(k.status, 200) << k.koerper;
    FakeErweiterung e(
        p, "/api/v1/erweiterung/ws?token=" + json::parse(k.koerper)["token"].get<std::string>(), "Heim-PC",
        {{"tabs", gut({{"arbeitstab", 7}, {"tabs", json::array({{{"tab", 7}, {"titel", "T"}}})}})}});
    // The desktop app does what its relay caller does: the command with the install's secret.
    app_antwort = [&](const json& b) {
        auto r = test::anfrage(p, "POST", "/api/v1/erweiterung/relay",
                               {.koerper = json{{"befehl", b["befehl"]}}.dump(),
                                .kopf = {{"Host", host}, {"x-zelta-app", geheimnis}}});
        const json a = json::parse(r.koerper);
        return a.value("ergebnis", json(nullptr));
    };
    app_status = [&] {
        auto r = test::anfrage(
            p, "POST", "/api/v1/erweiterung/relay",
            {.koerper = R"({"status":true})", .kopf = {{"Host", host}, {"x-zelta-app", geheimnis}}});
        json a = json::parse(r.koerper);
        a.erase("ok");
        return a;
    };
    auto a = app();
    auto r = werkzeug("k", {{"aktion", "tabs"}});
    EXPECT_EQ(
        r.text,
        "Verbundene Geräte: Heim-PC (gewählt: Heim-PC)\nOffene Tabs (Nummer für tab):\n[7] arbeit T – ");
    EXPECT_EQ(e.befehle(), (std::vector<json>{{{"befehl", "tabs"}}}));
}

} // namespace
