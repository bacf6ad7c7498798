// The machines of a Proxmox VE host through the real server, against a Proxmox API of the tests
// on 127.0.0.1 over TLS with a certificate made by the openssl command.
#include <csignal>
#include <fstream>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "maschinen/maschinen.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

extern char** environ;

namespace fs = std::filesystem;

namespace {

using nlohmann::json;

void schreiben(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
}

int ausfuehren(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class Proxmox {
  public:
    test::TempOrdner ordner;
    uint16_t port = 0;

    Proxmox() {
        // A self-signed certificate for 127.0.0.1 that serves as its own CA.
        EXPECT_EQ(ausfuehren({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                              "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", ordner / "key.pem", "-out",
                              ordner / "ca.pem", "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                              "subjectAltName=IP:127.0.0.1"}),
                  0);
        rechte(R"({"/":{"VM.Audit":1,"VM.PowerMgmt":0}})");
        std::vector<std::string> args = {
            "/usr/bin/python3",   ZELTA_TESTDATEN "/../maschinen/proxmox_attrappe.py",
            ordner / "ca.pem",    ordner / "key.pem",
            ordner / "protokoll", ordner / "rechte",
            ordner / "port"};
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        EXPECT_EQ(posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ), 0);
        EXPECT_TRUE(
            test::warten_bis([&] { return fs::exists(ordner.pfad() / "port"); }, std::chrono::seconds(30)));
        port = static_cast<uint16_t>(std::stoi(test::datei_lesen(ordner.pfad() / "port")));
    }
    ~Proxmox() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    void rechte(const std::string& text) { schreiben(ordner.pfad() / "rechte", text); }
    std::vector<json> anfragen() {
        std::vector<json> aus;
        std::ifstream f(ordner.pfad() / "protokoll");
        for (std::string zeile; std::getline(f, zeile);)
            aus.push_back(json::parse(zeile));
        return aus;
    }

  private:
    pid_t pid_ = -1;
};

class ProxmoxTest : public test::ServerTest {
  protected:
    Proxmox proxmox;
    std::string anna, bert;

    void SetUp() override {
        SQLite::Database db = db::oeffnen(db_pfad);
        test::konto_anlegen(
            db, {.id = "anna", .email = "anna@beispiel.de", .rolle = "staff", .hauptnutzer = true});
        test::konto_anlegen(db, {.id = "bert", .rolle = "staff"});
        anna = test::sitzung_anlegen(db, {.konto = "anna"});
        bert = test::sitzung_anlegen(db, {.konto = "bert"});
        starten();
    }
    test::HttpAntwort rufen(const std::string& methode, const std::string& pfad, const json& koerper,
                            const std::string& wer) {
        return test::anfrage(
            port, methode, "/api/v1/verwaltung/maschinen" + pfad,
            {.cookie = wer, .koerper = koerper.is_null() ? "" : koerper.dump(), .kopf = {{"x-zelta", ""}}});
    }
    std::string basis() const { return "https://127.0.0.1:" + std::to_string(proxmox.port); }
};

TEST_F(ProxmoxTest, ZugangListeStartUndStopp) {
    const std::string TOKEN = "root@pam!zelta=9f3c-geheim";
    auto fremd =
        rufen("PUT", "/zugang",
              {{"url", " http://192.0.2.10:" + std::to_string(proxmox.port) + "/ "}, {"token", TOKEN}}, anna);
    EXPECT_EQ(fremd.status, 400);
    EXPECT_EQ(fremd.koerper, R"({"fehler":"url_ungueltig","meldung":"Adresse muss mit https:// beginnen."})");
    for (const char* schlecht :
         {"HTTPS://127.0.0.1", "ftp://127.0.0.1", "127.0.0.1:8006", "http://127.0.0.1.example.org"})
        EXPECT_EQ(rufen("PUT", "/zugang", {{"url", schlecht}}, anna).status, 400) << schlecht;
    EXPECT_EQ(rufen("PUT", "/zugang", {{"url", "http://127.0.0.1:9/"}}, anna).koerper, R"({"ok":true})");

    auto ok = rufen(
        "PUT", "/zugang",
        {{"url", "  " + basis() + "/// "}, {"token", " " + TOKEN + " "}, {"bekannt", " Web-, ,db "}}, anna);
    EXPECT_EQ(ok.koerper, R"({"ok":true})");
    const std::string versiegelt =
        wert("SELECT wert FROM einstellungen WHERE schluessel='maschinen.proxmox_token'");
    EXPECT_TRUE(versiegelt.starts_with("v1:")) << versiegelt;
    EXPECT_EQ(versiegelt.find("geheim"), std::string::npos);
    EXPECT_EQ(
        zahl("SELECT count(*) FROM protokoll WHERE aktion='maschinen.zugang' AND wer='anna@beispiel.de'"), 2);

    // Without the CA the host's certificate does not verify.
    auto ohne_ca = rufen("GET", "", nullptr, anna);
    EXPECT_EQ(ohne_ca.status, 400);
    EXPECT_EQ(json::parse(ohne_ca.koerper)["fehler"], "maschinen_netz") << ohne_ca.koerper;
    sql("INSERT INTO einstellungen(schluessel, wert) VALUES ('maschinen.proxmox_ca', '" +
        (proxmox.ordner / "ca.pem") + "')");

    auto liste = rufen("GET", "", nullptr, anna);
    ASSERT_EQ(liste.status, 200) << liste.koerper;
    json l = json::parse(liste.koerper);
    EXPECT_EQ(l["eingerichtet"], true);
    EXPECT_EQ(l["schreibrecht"], false);
    EXPECT_EQ(l["steuern"], false);
    ASSERT_EQ(l["maschinen"].size(), 3u);
    EXPECT_EQ(
        l["maschinen"][0],
        json::parse(
            R"({"art":"qemu","cpu":12.3,"cpus":4,"id":101,"name":"Web-01","ort":"pve1","ram":1073741824,)"
            R"("ram_max":4294967296,"waise":false,"zustand":"running"})"));
    EXPECT_EQ(l["maschinen"][1]["name"], "Mail");
    EXPECT_EQ(l["maschinen"][1]["waise"], true);
    EXPECT_EQ(l["maschinen"][1]["cpu"], 0.0);
    EXPECT_EQ(l["maschinen"][2]["waise"], false);
    EXPECT_EQ(l["maschinen"][2]["cpu"], nullptr);
    EXPECT_EQ(proxmox.anfragen().at(0)["auth"], "PVEAPIToken=" + TOKEN);

    const json start = {{"ort", "pve1"}, {"art", "qemu"}, {"id", 101}, {"bestaetigung", "START"}};
    struct Fall {
        json koerper;
        std::string antwort;
    };
    json klein = start;
    klein["bestaetigung"] = "start";
    json vm = start;
    vm["art"] = "vm";
    json punkt = start;
    punkt["ort"] = "pve.1";
    for (const Fall& f :
         {Fall{klein, R"({"fehler":"bestaetigung_fehlt","meldung":"Nur mit Bestätigung des Owners."})"},
          Fall{vm, R"({"fehler":"maschine_ungueltig","meldung":"Unbekannte Maschine."})"},
          Fall{punkt, R"({"fehler":"maschine_ungueltig","meldung":"Unbekannte Maschine."})"},
          Fall{start, R"({"fehler":"steuern_aus","meldung":"Stoppen/Starten ist in den Einstellungen )"
                      R"(aus (nur Anzeige)."})"}}) {
        auto a = rufen("POST", "/start", f.koerper, anna);
        EXPECT_EQ(a.status, 400);
        EXPECT_EQ(a.koerper, f.antwort);
    }
    EXPECT_EQ(rufen("PUT", "/steuern", {{"an", true}}, anna).koerper, R"({"an":true,"ok":true})");
    auto nur_lesen = rufen("POST", "/start", start, anna);
    EXPECT_EQ(nur_lesen.koerper, R"({"fehler":"nur_lesen","meldung":"Der Proxmox-Token darf nur lesen."})");
    auto posts = [&] {
        int n = 0;
        for (const auto& a : proxmox.anfragen())
            n += a["methode"] == "POST";
        return n;
    };
    EXPECT_EQ(posts(), 0);

    proxmox.rechte(R"({"/":{"VM.PowerMgmt":0},"/vms/101":{"VM.PowerMgmt":1}})");
    auto gestartet = rufen("POST", "/start", start, anna);
    EXPECT_EQ(gestartet.koerper, R"({"ok":true,"ziel":"pve1/qemu/101"})");
    auto gestoppt = rufen("POST", "/stopp",
                          {{"ort", "alpha"}, {"art", "lxc"}, {"id", 205}, {"bestaetigung", "STOPP"}}, anna);
    EXPECT_EQ(gestoppt.koerper, R"({"ok":true,"ziel":"alpha/lxc/205"})");
    std::vector<std::string> gesendet;
    for (const auto& a : proxmox.anfragen())
        if (a["methode"] == "POST")
            gesendet.push_back(a["pfad"]);
    EXPECT_EQ(gesendet, (std::vector<std::string>{"/api2/json/nodes/pve1/qemu/101/status/start",
                                                  "/api2/json/nodes/alpha/lxc/205/status/shutdown"}));
    EXPECT_EQ(zahl("SELECT count(*) FROM protokoll WHERE aktion='maschinen.start' AND ziel='pve1/qemu/101'"),
              1);
    EXPECT_EQ(zahl("SELECT count(*) FROM protokoll WHERE aktion='maschinen.stopp' AND ziel='alpha/lxc/205'"),
              1);
    // Proxmox refuses a node it does not know: recorded as a failed start.
    auto abgelehnt = rufen("POST", "/start",
                           {{"ort", "pve9"}, {"art", "qemu"}, {"id", 101}, {"bestaetigung", "START"}}, anna);
    EXPECT_EQ(
        abgelehnt.koerper,
        R"({"fehler":"maschinen_antwort","meldung":"Proxmox hat abgelehnt oder ist nicht erreichbar."})");
    EXPECT_EQ(
        zahl("SELECT count(*) FROM protokoll WHERE aktion='maschinen.start_fehler' AND ziel='pve9/qemu/101'"),
        1);

    // Staff who are not the main user get 403 on every route.
    for (auto [methode, pfad, koerper] :
         {std::tuple{"GET", "", json()}, std::tuple{"PUT", "/zugang", json{{"url", ""}}},
          std::tuple{"PUT", "/steuern", json{{"an", false}}}, std::tuple{"POST", "/start", start},
          std::tuple{"POST", "/stopp", start}}) {
        auto a = rufen(methode, pfad, koerper, bert);
        EXPECT_EQ(a.status, 403) << methode << pfad;
        EXPECT_EQ(json::parse(a.koerper)["fehler"], "verboten");
    }
    EXPECT_EQ(wert("SELECT wert FROM einstellungen WHERE schluessel='maschinen.steuern'"), "an");
}

TEST(ProxmoxUmwandlung, CpuUndWaise) {
    const std::vector<std::string> bekannt = {"web-", "db"};
    struct Fall {
        json eintrag;
        json cpu;
        bool waise;
    };
    for (const Fall& f : {Fall{{{"name", "WEB"}, {"cpu", 0.01234}}, 1.2, true},
                          Fall{{{"name", "db-2"}, {"cpu", 0.0005}}, 0.1, false},
                          Fall{{{"cpu", 1}}, 100.0, true}, Fall{json::array(), nullptr, true}}) {
        json m = maschinen::maschine_aus_ressource(f.eintrag, bekannt);
        EXPECT_EQ(m["cpu"], f.cpu) << f.eintrag.dump();
        EXPECT_EQ(m["waise"], f.waise) << f.eintrag.dump();
    }
    EXPECT_EQ(maschinen::maschine_aus_ressource({{"name", "Mail"}}, {})["waise"], false);
    EXPECT_TRUE(maschinen::adresse_erlaubt("http://[::1]:8006"));
    EXPECT_TRUE(maschinen::adresse_erlaubt("http://localhost"));
    EXPECT_FALSE(maschinen::adresse_erlaubt("http://user@127.0.0.1.evil"));
}

} // namespace
