// The home-network jobs in this process: the refusals that keep jobs inside the private network, the
// shell job with its switches, work folder, environment and protocol, adb through a stand-in that
// records its arguments, the measure job, the ARP reader and the engine jobs on the engine host.
#include "heimnetz/auftrag.hpp"

#include "basis/basis.hpp"
#include "engine_api/wirt_umgebung.hpp"
#include "hilfen.hpp"
#include "kind.hpp"
#include "test_hilfen.hpp"

#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <sys/socket.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace fs = std::filesystem;
using nlohmann::json;
namespace hn = desktop::heimnetz;

namespace {

using desktop_test::ohne_zeit;
using desktop_test::schreiben;
using desktop_test::zeilen_von;

hn::Ausgang job(const std::string& text) {
    return hn::auftrag_ausfuehren(json::parse(text));
}

TEST(HeimnetzAuftrag, VerweigerungenUndFeldfehler) {
    const std::string NICHT_PRIVAT = "“ ist nicht privat – abgelehnt.";
    struct Fall {
        const char* auftrag;
        std::string text;
    };
    const Fall faelle[] = {
        {R"({"aktion":"TCP"})", "Aktion „TCP“ unbekannt"},
        {R"({})", "Aktion „“ unbekannt"},
        {R"({"aktion":"ping","host":"10.0.0.1"})", "Aktion „ping“ unbekannt"},
        // The address comes before the port, and loopback is not the home network.
        {R"({"aktion":"tcp","host":"8.8.8.8"})", "Adresse „8.8.8.8" + NICHT_PRIVAT},
        {R"({"aktion":"tcp","host":"127.0.0.1","port":80})", "Adresse „127.0.0.1" + NICHT_PRIVAT},
        {R"({"aktion":"tcp","host":"nas.local","port":80})", "Adresse „nas.local" + NICHT_PRIVAT},
        {R"({"aktion":"tcp","host":"fe80::1","port":80})", "Adresse „fe80::1" + NICHT_PRIVAT},
        {R"({"aktion":"tcp","host":"172.32.0.1","port":80})", "Adresse „172.32.0.1" + NICHT_PRIVAT},
        {R"({"aktion":"tcp"})", "host fehlt"},
        {R"({"aktion":"tcp","host":"10.0.0.1","port":0})", "port fehlt"},
        {R"({"aktion":"tcp","host":"10.0.0.1","port":65536})", "port fehlt"},
        {R"({"aktion":"tcp","host":"10.0.0.1","port":80.5})", "port fehlt"},
        {R"({"aktion":"tcp","host":"10.0.0.1","port":"80"})", "port fehlt"},
        {R"({"aktion":"http"})", "url fehlt"},
        {R"({"aktion":"http","url":"ftp://10.0.0.1/"})", "Adresse muss mit http:// oder https:// beginnen."},
        {R"({"aktion":"http","url":"HTTP://10.0.0.1/"})", "Adresse muss mit http:// oder https:// beginnen."},
        {R"({"aktion":"http","url":"http://a:b@10.0.0.1/"})",
         "Zugangsdaten in der Adresse sind nicht erlaubt."},
        {R"({"aktion":"http","url":"http://router.fritz.box/"})", "Adresse „router.fritz.box" + NICHT_PRIVAT},
        {R"({"aktion":"http","url":"http://10.0.0.1:8080/","methode":"put"})", "Methode PUT nicht erlaubt"},
        {R"({"aktion":"adb","befehl":"   "})", "befehl fehlt"},
        {R"({"aktion":"adb","befehl":"shell ls | sh"})", "Sonderzeichen im adb-Befehl nicht erlaubt"},
        {R"({"aktion":"adb","befehl":"devices","ziel":"8.8.8.8:5555"})", "Adresse „8.8.8.8" + NICHT_PRIVAT},
        {R"({"aktion":"scan","netz":"192.168.1.77/"})", "Netz ungültig"},
        {R"({"aktion":"scan","netz":"8.8.8.8/-5"})", "Netz ungültig"},
        {R"({"aktion":"scan","netz":"192.168.1.0/23"})", "Netz zu groß – höchstens /24"},
        {R"({"aktion":"scan","netz":"192.168.1.0/33"})", "Netz zu groß – höchstens /24"},
        {R"({"aktion":"scan","netz":"8.8.8.0/24"})", "Adresse „8.8.8.0" + NICHT_PRIVAT},
        {R"({"aktion":"engine_stand"})", "Engine-Aktionen nur für den Owner."},
        {R"({"aktion":"engine_laden","modell":"klein","owner":"true"})",
         "Engine-Aktionen nur für den Owner."},
        {R"({"aktion":"engine_laden","owner":true})", "modell fehlt (Pflicht)."},
        {R"({"aktion":"engine_laden","owner":true,"modell":"../x"})", "modell ungültig."},
        {R"({"aktion":"engine_laden","owner":true,"modell":"m","karten":1})", "karten muss eine Liste sein."},
        {R"({"aktion":"engine_laden","owner":true,"modell":"m","karten":[0,16]})",
         "karten: nur ganze Zahlen 0–15."},
        {R"({"aktion":"engine_laden","owner":true,"modell":"m","kv_k":"Q8"})", "kv_k ungültig."},
        {R"({"aktion":"engine_laden","owner":true,"modell":"m","kontext":0})",
         "kontext: ganze Zahl 1–1000000."},
        {R"({"aktion":"engine_laden","owner":true,"modell":"m","kontext":8192.5})",
         "kontext: ganze Zahl 1–1000000."},
    };
    for (const Fall& f : faelle)
        EXPECT_EQ(job(f.auftrag), hn::misserfolg(f.text)) << f.auftrag;
}

TEST(HeimnetzAuftrag, PrivateAdressenUndZiele) {
    for (const char* gut : {" 192.168.1.20 ", "[10.0.0.1]", "169.254.3.4", "172.31.255.255", "172.16.0.0"})
        EXPECT_EQ(hn::private_adresse(gut).index(), 0u) << gut;
    for (const char* schlecht :
         {"172.15.0.1", "172.32.0.1", "127.0.0.1", "8.8.8.8", "::1", "10.0.0.1.", "10.0.0"})
        EXPECT_EQ(hn::private_adresse(schlecht).index(), 1u) << schlecht;
    using V = std::variant<std::string, std::string>;
    EXPECT_EQ(hn::http_ziel_pruefen("http://192.168.1.5:8080/status"),
              V(std::in_place_index<0>, "192.168.1.5"));
    EXPECT_EQ(hn::http_ziel_pruefen("http://192.168.1.5:/x"), V(std::in_place_index<0>, "192.168.1.5"));
    // An at sign after the first slash belongs to the path, not to credentials.
    EXPECT_EQ(hn::http_ziel_pruefen("https://10.1.2.3/a@b"), V(std::in_place_index<0>, "10.1.2.3"));
    EXPECT_EQ(hn::kopf_wert("HTTP/1.1 200 OK\r\nLOCATION:  http://10.0.0.2/d.xml \r\nST: x\r\n", "location"),
              "http://10.0.0.2/d.xml");
    EXPECT_EQ(hn::kopf_wert("HTTP/1.1 200 OK\r\nST: x\r\n", "usn"), "");
    EXPECT_EQ(hn::xml_feld("<root><friendlyName> Wohnzimmer TV </friendlyName></root>", "friendlyName"),
              "Wohnzimmer TV");
    EXPECT_EQ(hn::xml_feld("<friendlyName></friendlyName>", "friendlyName"), std::nullopt);
}

TEST(HeimnetzAuftrag, TexteWerdenAmZeichenGekuerzt) {
    std::string lang;
    for (int i = 0; i < 10000; ++i)
        lang += "ä"; // two bytes each: byte 8000 falls on a character boundary only by luck
    lang = "x" + lang;
    const std::string kurz = hn::text_kuerzen(lang);
    ASSERT_TRUE(kurz.ends_with("\n… (gekürzt)"));
    const std::string kern = kurz.substr(0, kurz.size() - std::string("\n… (gekürzt)").size());
    EXPECT_EQ(kern.size(), 7999u);
    EXPECT_EQ(hn::utf8_ersetzt(kern), kern);
    EXPECT_EQ(hn::text_kuerzen(std::string(8000, 'a')), std::string(8000, 'a'));
}

TEST(HeimnetzAuftrag, ArpTabelleLesen) {
    const std::string proc =
        "IP address       HW type     Flags       HW address            Mask     Device\n"
        "10.213.0.2       0x1         0x2         5A:1B:2C:3D:4E:5F     *        veth1\n"
        "10.213.0.9       0x1         0x0         00:00:00:00:00:00     *        veth1\n"
        "10.213.0.255     0x1         0x2         ff:ff:ff:ff:ff:ff     *        veth1\n";
    auto a = hn::arp_lesen(proc);
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(hn::punktform(a[0].first), "10.213.0.2");
    EXPECT_EQ(a[0].second, "5a:1b:2c:3d:4e:5f");
    a = hn::arp_lesen("  192.168.1.1          AA-BB-CC-DD-EE-FF     dynamisch\r\n"
                      "? (192.168.1.7) at aa:bb:cc:dd:ee:07 [ether] on eth0\n");
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(a[0].second, "aa:bb:cc:dd:ee:ff");
    EXPECT_EQ(hn::punktform(a[1].first), "192.168.1.7");
}

TEST(HeimnetzAuftrag, ParameterUndModelllisten) {
    const json j = json::parse(R"({"modell":"qwen3.8-27b-lokal-q4","q":"q4-k","z":4,"n":null})");
    EXPECT_EQ(hn::text_parameter(j, "modell", 120, hn::ist_modell_zeichen).wert, "qwen3.8-27b-lokal-q4");
    EXPECT_EQ(hn::text_parameter(j, "q", 12, hn::ist_wort_zeichen).fehler, "q ungültig.");
    EXPECT_EQ(hn::text_parameter(j, "z", 12, hn::ist_wort_zeichen).fehler, "z ungültig.");
    EXPECT_FALSE(hn::text_parameter(j, "n", 12, hn::ist_wort_zeichen).fehler);
    EXPECT_FALSE(hn::text_parameter(j, "n", 12, hn::ist_wort_zeichen).wert);
    EXPECT_EQ(hn::text_parameter(json{{"m", std::string(121, 'a')}}, "m", 120, hn::ist_modell_zeichen).fehler,
              "m ungültig.");
    EXPECT_EQ(std::get<0>(hn::karten_lesen(json::parse("[0,15,15]"))), (std::vector<uint64_t>{0, 15, 15}));
    for (const char* schlecht : {"[16]", "[1.0]", "[-1]", "[\"1\"]"})
        EXPECT_EQ(hn::karten_lesen(json::parse(schlecht)).index(), 1u) << schlecht;
    auto mal = [](const std::string& s, int n) {
        std::string aus;
        for (int i = 0; i < n; ++i)
            aus += s;
        return aus;
    };
    json viele = json::array();
    for (int i = 0; i < 250; ++i)
        viele.push_back(i == 0 ? mal("ü", 300) : "m" + std::to_string(i));
    const auto ids = hn::modell_ids(viele);
    ASSERT_EQ(ids.size(), 200u);
    EXPECT_EQ(ids[0], mal("ü", 200)); // characters, not bytes
    const json daten =
        json::parse(R"([{"id":"a"},{"id":"b","geladen":true},{"id":"c","ladbar":false},{"x":1}])");
    EXPECT_EQ(hn::modell_ids_mit_merkmal(daten, "geladen", false), (std::vector<std::string>{"b"}));
    EXPECT_EQ(hn::modell_ids_mit_merkmal(daten, "ladbar", true), (std::vector<std::string>{"a", "b"}));
}

// The app data folder and the home folder of a test of its own.
class HeimnetzPc : public ::testing::Test {
  protected:
    test::TempOrdner t;
    fs::path app = t.pfad() / "app" / "daten"; // the app data folder below ZELTA_APP_ORDNER
    fs::path heim = t.pfad() / "heim";
    std::optional<test::UmgebungSetzen> app_ordner, home, profil;

    void SetUp() override {
        fs::create_directories(app);
        fs::create_directories(heim);
        app_ordner.emplace("ZELTA_APP_ORDNER", app.parent_path().string());
        home.emplace("HOME", heim.string());
        profil.emplace("USERPROFILE", nullptr);
    }
    void einstellen(const json& werte) { schreiben(app / "heimnetz.json", werte.dump()); }
    std::vector<std::string> protokoll() {
        std::vector<std::string> z;
        for (const auto& zeile : zeilen_von(app / "heimnetz-protokoll.log"))
            z.push_back(ohne_zeit(zeile));
        return z;
    }
};

TEST_F(HeimnetzPc, ShellNurMitOwnerSchalterUndFreigabe) {
    fs::create_directories(heim / "zelta-arbeit");
    schreiben(heim / "zelta-arbeit" / "liste.txt", "x");
    einstellen({{"shell_an", true}});
    EXPECT_EQ(job(R"({"aktion":"shell","befehl":"ls","owner":true})"), hn::erfolg("Exit 0\nliste.txt\n"));
    EXPECT_EQ(job(R"({"aktion":"shell","befehl":"ls"})"),
              hn::misserfolg("Shell nur fuer den Owner dieses Geraets – abgewiesen."));
    EXPECT_EQ(job(R"({"aktion":"shell","befehl":"touch neu.txt","owner":true})"),
              hn::misserfolg("Schreibender Befehl ohne Freigabe am PC – abgelehnt."));
    EXPECT_FALSE(fs::exists(heim / "zelta-arbeit" / "neu.txt"));
    EXPECT_EQ(
        job(R"({"aktion":"shell","befehl":"ls","owner":true,"ordner":"a/../../x"})"),
        hn::misserfolg("ordner muss ein Unterordner von zelta-arbeit sein (kein .., kein absoluter Pfad)."));
    EXPECT_EQ(job(R"({"aktion":"shell","befehl":"  ","owner":true})"), hn::misserfolg("befehl fehlt"));
    // A harmless command that fails is still a failure, with its exit code first.
    const auto fehlt = job(R"({"aktion":"shell","befehl":"ls fehlt.txt","owner":true})");
    EXPECT_FALSE(fehlt.first);
    EXPECT_TRUE(fehlt.second.starts_with("Exit ") && !fehlt.second.starts_with("Exit 0")) << fehlt.second;
    EXPECT_EQ(
        protokoll(),
        (std::vector<std::string>{
            "gelaufen | ls | lesend: Exit 0 liste.txt ",
            "abgewiesen | ls | Shell nur fuer den Owner dieses Geraets – abgewiesen.",
            "abgelehnt | touch neu.txt | Schreibender Befehl ohne Freigabe am PC – abgelehnt.",
            "abgelehnt | ls | ordner muss ein Unterordner von zelta-arbeit sein (kein .., kein absoluter "
            "Pfad).",
            "fehler | ls fehlt.txt | lesend: " + [&] {
                std::string s = fehlt.second;
                std::replace(s.begin(), s.end(), '\n', ' ');
                return s;
            }()}));

    // Switched off, nothing runs; the switch is read afresh for every job.
    einstellen({{"shell_an", false}, {"shell_schreiben", true}});
    EXPECT_EQ(job(R"({"aktion":"shell","befehl":"ls","owner":true})"),
              hn::misserfolg("Shell ist auf diesem PC ausgeschaltet (Standard: aus)."));
}

TEST_F(HeimnetzPc, ShellMitFreigabeImUnterordnerOhneAppUmgebung) {
    einstellen({{"shell_an", true}, {"shell_schreiben", true}});
    test::UmgebungSetzen geheim("ZELTA_TEST_GEHEIM", "nicht-fuer-jobs");
    EXPECT_EQ(job(R"({"aktion":"shell","befehl":"echo \"[$ZELTA_TEST_GEHEIM]\" > a.txt; cat a.txt; pwd",)"
                  R"("owner":true,"ordner":"projekte/..."})"),
              hn::erfolg("Exit 0\n[]\n" + (heim / "zelta-arbeit" / "projekte" / "...").string() + "\n"));
    EXPECT_EQ(desktop_test::lesen(heim / "zelta-arbeit" / "projekte" / "..." / "a.txt"), "[]\n");
    const auto zeilen = protokoll();
    ASSERT_EQ(zeilen.size(), 1u);
    EXPECT_TRUE(zeilen[0].starts_with("gelaufen | echo \"[$ZELTA_TEST_GEHEIM]\" > a.txt; cat a.txt; pwd | "
                                      "freigegeben: Exit 0 [] "))
        << zeilen[0];
}

TEST_F(HeimnetzPc, AdbAusArgumentvektor) {
    const fs::path bin = t.pfad() / "bin";
    const fs::path mitschrift = t.pfad() / "adb-aufrufe";
    // The stand-in writes each call's arguments, one per line between brackets, and answers like adb.
    schreiben(bin / "adb", "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\" >> '" + mitschrift.string() +
                               "'; done\necho >> '" + mitschrift.string() +
                               "'\n[ \"$1\" = connect ] && { echo \"connected to $2\"; exit 0; }\n"
                               "echo Pixel; echo warnung >&2; [ \"$4\" = kaputt ] && exit 1; exit 0\n");
    fs::permissions(bin / "adb", fs::perms::owner_all);
    test::UmgebungSetzen pfad("PATH", bin.string() + ":/usr/bin:/bin");
    EXPECT_EQ(job(R"({"aktion":"adb","befehl":"shell  getprop 'ro.product model'","ziel":"10.213.0.2"})"),
              hn::erfolg("Pixel\nwarnung\n"));
    EXPECT_EQ(job(R"({"aktion":"adb","befehl":"shell kaputt","ziel":"[192.168.1.50]:5556"})"),
              hn::misserfolg("Pixel\nwarnung\n"));
    EXPECT_EQ(job(R"({"aktion":"adb","befehl":"devices"})"), hn::erfolg("Pixel\nwarnung\n"));
    EXPECT_EQ(zeilen_von(mitschrift),
              (std::vector<std::string>{"[connect][10.213.0.2:5555]",
                                        "[-s][10.213.0.2:5555][shell][getprop]['ro.product][model']",
                                        "[connect][[192.168.1.50]:5556]",
                                        "[-s][[192.168.1.50]:5556][shell][kaputt]", "[devices]"}));
    test::UmgebungSetzen leer("PATH", (t.pfad() / "leer").string());
    EXPECT_EQ(job(R"({"aktion":"adb","befehl":"devices"})"),
              hn::misserfolg("adb ist auf diesem PC nicht installiert (nicht im PATH)."));
}

TEST_F(HeimnetzPc, MessenZeigtZeitNameUndHardware) {
    test::UmgebungSetzen zone("TZ", "Europe/Berlin");
    test::UmgebungSetzen name("COMPUTERNAME", "  ");
    test::UmgebungSetzen host("HOSTNAME", "Büro");
    const auto vorher = std::chrono::system_clock::now();
    const auto [ok, text] = job(R"({"aktion":"messen"})");
    ASSERT_TRUE(ok) << text;
    // A blank COMPUTERNAME ends the search: the name is unknown, whatever HOSTNAME says.
    const std::regex form("Uhrzeit: (\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d)\nPC-Name: PC\nProzessor: .+\n"
                          "Speicher: \\d+\\.\\d GB\nPlatte: (.+: \\d+\\.\\d GB frei von \\d+\\.\\d GB\n?)+"
                          "Grafikkarten: .+");
    std::smatch treffer;
    ASSERT_TRUE(std::regex_match(text, treffer, form)) << text;
    // The clock is Berlin's: the text equals the local rendering of a moment within the job.
    std::tm t{};
    std::istringstream(treffer[1].str()) >> std::get_time(&t, "%Y-%m-%d %H:%M:%S");
    t.tm_isdst = -1;
    const auto gemessen = std::chrono::system_clock::from_time_t(std::mktime(&t));
    EXPECT_LE(std::chrono::abs(gemessen - vorher), std::chrono::seconds(5));
    test::UmgebungSetzen ohne("COMPUTERNAME", nullptr);
    EXPECT_NE(job(R"({"aktion":"messen"})").second.find("\nPC-Name: Büro\n"), std::string::npos);
}

// The engine jobs on the library way reach the engine host of this process.
class HeimnetzEngine : public wirt_test::Wirt {};

TEST_F(HeimnetzEngine, ListenLadenUndStand) {
    EXPECT_EQ(job(R"({"aktion":"engine_modelle","owner":true})"),
              hn::erfolg(R"({"geladen":[],"ladbar":["klein-q8_0"]})"));
    EXPECT_EQ(
        job(R"({"aktion":"engine_laden","owner":true,"modell":"gross"})"),
        hn::misserfolg("Engine lehnt das Laden ab (HTTP 404): Modell „gross“ liegt nicht im Modell-Ordner."));
    hn::Ausgang geladen;
    const auto ende = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    do {
        geladen = job(R"({"aktion":"engine_laden","owner":true,"modell":"klein-q8_0","kontext":2048})");
        // A fresh guard reading is the one thing worth waiting for.
        if (geladen.second.find("frische Messung") == std::string::npos)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } while (std::chrono::steady_clock::now() < ende);
    EXPECT_EQ(geladen, hn::erfolg(R"({"zustand":"laedt"})"));
    warten_bis("geladen");
    EXPECT_EQ(job(R"({"aktion":"engine_stand","owner":true})"),
              hn::erfolg(R"({"modell":"klein-q8_0","zustand":"geladen"})"));
    EXPECT_EQ(wirt_test::ek::laden_status()["kontext"], 2048);
    EXPECT_EQ(job(R"({"aktion":"engine_modelle","owner":true})"),
              hn::erfolg(R"({"geladen":["klein-q8_0"],"ladbar":["klein-q8_0"]})"));
    // A second load while one is loaded: the engine's own reason, named with its status.
    EXPECT_EQ(
        job(R"({"aktion":"engine_laden","owner":true,"modell":"klein-q8_0"})"),
        hn::misserfolg("Engine lehnt das Laden ab (HTTP 409): Es ist schon ein Modell geladen oder lädt "
                       "gerade. Erst entladen."));
    EXPECT_EQ(job(R"({"aktion":"engine_starten","owner":true})"), hn::erfolg(R"({"laeuft":true})"));
}

} // namespace

namespace {

// The network jobs in a home network of two network namespaces joined by a veth pair: this PC at
// 10.213.0.1, the other device at 10.213.0.2 with its TCP listener, HTTP server and SSDP responder.
// The jobs run in a child of this test program started inside the PC's namespace.
const char* INNEN = "ZELTA_HEIMNETZ_INNEN";
const char* PEER_MAC = "02:13:00:00:00:02";

bool ip(const std::vector<std::string>& argumente) {
    basis::ProzessAuftrag a;
    a.programm = "/usr/sbin/ip";
    a.argumente = argumente;
    a.umgebung = {"PATH=/usr/sbin:/usr/bin:/bin"};
    a.zeitlimit = std::chrono::seconds(20);
    const auto e = basis::prozess_ausfuehren(a);
    const bool gut = e.ende == basis::ProzessEnde::beendet && e.exit_code == 0;
    std::string zeile = "ip";
    for (const auto& w : argumente)
        zeile += " " + w;
    EXPECT_TRUE(gut) << zeile << ": " << e.fehlerausgabe;
    return gut;
}

// Both namespaces, named after this process, removed on every way out (their veth pair goes with them).
struct Heimnetz {
    const std::string pc = "zh" + std::to_string(::getpid()) + "pc";
    const std::string peer = "zh" + std::to_string(::getpid()) + "peer";
    const std::string va = "zh" + std::to_string(::getpid()) + "a";
    const std::string vb = "zh" + std::to_string(::getpid()) + "b";
    bool bereit = false;

    Heimnetz() {
        bereit = ip({"netns", "add", pc}) && ip({"netns", "add", peer}) &&
                 ip({"link", "add", va, "type", "veth", "peer", "name", vb}) &&
                 ip({"link", "set", va, "netns", pc}) && ip({"link", "set", vb, "netns", peer}) &&
                 ip({"-n", peer, "link", "set", vb, "address", PEER_MAC}) &&
                 ip({"-n", pc, "addr", "add", "10.213.0.1/24", "dev", va}) &&
                 ip({"-n", peer, "addr", "add", "10.213.0.2/24", "dev", vb}) &&
                 ip({"-n", pc, "link", "set", "lo", "up"}) && ip({"-n", peer, "link", "set", "lo", "up"}) &&
                 ip({"-n", pc, "link", "set", va, "up"}) && ip({"-n", peer, "link", "set", vb, "up"}) &&
                 // The route out of the home network: it gives the PC its own address and the
                 // multicast search its way.
                 ip({"-n", pc, "route", "add", "default", "via", "10.213.0.2"});
    }
    ~Heimnetz() {
        ip({"netns", "del", pc});
        ip({"netns", "del", peer});
    }
};

// Runs one test of this program inside the namespace and expects it to pass there.
void kind_laufen(const std::string& namensraum, const std::string& test,
                 const std::vector<std::string>& umgebung) {
    desktop_test::Kind kind(
        "/usr/sbin/ip",
        {"netns", "exec", namensraum, fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=" + test},
        umgebung);
    std::string ausgabe;
    std::optional<int> code;
    const auto ende = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (!code && std::chrono::steady_clock::now() < ende) {
        while (auto z = kind.zeile(std::chrono::milliseconds(200)))
            ausgabe += *z + "\n";
        code = kind.ende(std::chrono::milliseconds(10));
    }
    while (auto z = kind.zeile(std::chrono::milliseconds(100)))
        ausgabe += *z + "\n";
    EXPECT_EQ(code, 0) << ausgabe << kind.fehlerausgabe();
    EXPECT_NE(ausgabe.find("[  PASSED  ] 1 test"), std::string::npos) << ausgabe;
}

TEST(HeimnetzNetz, JobsImHeimnetzZweierNamensraeume) {
    if (std::getenv(INNEN))
        GTEST_SKIP() << "läuft als Kind im Namensraum";
    Heimnetz netz;
    ASSERT_TRUE(netz.bereit);
    const std::vector<std::string> umgebung = {"PATH=/usr/sbin:/usr/bin:/bin", "LANG=C.UTF-8"};
    desktop_test::Kind gegenstelle(
        "/usr/sbin/ip",
        {"netns", "exec", netz.peer, "python3",
         std::string(ZELTA_WURZEL_QUELLE) + "/frontend/app/desktop/tests/heimnetz/gegenstelle.py"},
        umgebung);
    const auto erste = gegenstelle.zeile();
    ASSERT_TRUE(erste && erste->starts_with("bereit ")) << gegenstelle.fehlerausgabe();
    std::vector<std::string> kind_umgebung = umgebung;
    kind_umgebung.push_back(std::string(INNEN) + "=" + erste->substr(7));
    kind_umgebung.push_back("ZELTA_KI_KERN=dienst");
    kind_laufen(netz.pc, "HeimnetzInnen.ImPcNamensraum", kind_umgebung);
}

// A PC whose namespace has only its loopback: no own private address, no route anywhere.
TEST(HeimnetzNetz, PcOhneHeimnetz) {
    if (std::getenv(INNEN))
        GTEST_SKIP() << "läuft als Kind im Namensraum";
    const std::string leer = "zh" + std::to_string(::getpid()) + "leer";
    ASSERT_TRUE(ip({"netns", "add", leer}));
    struct Weg {
        std::string name;
        ~Weg() { ip({"netns", "del", name}); }
    } weg{leer};
    ASSERT_TRUE(ip({"-n", leer, "link", "set", "lo", "up"}));
    kind_laufen(leer, "HeimnetzInnen.OhneEigenesNetz",
                {"PATH=/usr/sbin:/usr/bin:/bin", "LANG=C.UTF-8", std::string(INNEN) + "=leer"});
}

// The two halves that run inside the namespaces; ctest does not list them (see CMakeLists.txt).
TEST(HeimnetzInnen, OhneEigenesNetz) {
    if (!std::getenv(INNEN))
        GTEST_SKIP() << "nur als Kind im Namensraum des Heimnetz-Tests";
    EXPECT_EQ(hn::eigene_adresse(), std::nullopt);
    EXPECT_EQ(
        job(R"({"aktion":"scan"})"),
        hn::misserfolg("Kein privates Netz gefunden (PC hat keine 10.x/172.16–31.x/192.168.x-Adresse)."));
    EXPECT_EQ(job(R"({"aktion":"tcp","host":"10.213.0.2","port":8080})"),
              hn::erfolg("10.213.0.2:8080 ist zu / nicht erreichbar (Network is unreachable)"));
    // Without a PC address the scan of a given network still reports, with no line for this PC.
    EXPECT_EQ(job(R"({"aktion":"scan","netz":"10.213.0.4/31"})"),
              hn::erfolg("Netz 10.213.0.4/31: 0 Geräte gefunden\n"));
}

TEST(HeimnetzInnen, ImPcNamensraum) {
    const char* port_text = std::getenv(INNEN);
    if (!port_text)
        GTEST_SKIP() << "nur als Kind im Namensraum des Heimnetz-Tests";
    const std::string http = "http://10.213.0.2:" + std::string(port_text);
    EXPECT_EQ(job(R"({"aktion":"tcp","host":"10.213.0.2","port":8080})"),
              hn::erfolg("10.213.0.2:8080 ist offen"));
    EXPECT_EQ(job(R"({"aktion":"tcp","host":" [10.213.0.2] ","port":8081})"),
              hn::erfolg("10.213.0.2:8081 ist zu / nicht erreichbar (Connection refused)"));
    EXPECT_EQ(hn::auftrag_ausfuehren({{"aktion", "http"}, {"url", http + "/"}}),
              hn::erfolg("HTTP 200 OK\nContent-Type: text/plain; charset=utf-8\n\nhallo aus dem Heimnetz"));
    // A redirect is reported, never followed.
    EXPECT_EQ(hn::auftrag_ausfuehren({{"aktion", "http"}, {"url", http + "/weiter"}}),
              hn::erfolg("HTTP 302 Found\nContent-Type: text/plain; charset=utf-8\nLocation: " + http +
                         "/ziel\n\nweiter"));
    EXPECT_EQ(hn::auftrag_ausfuehren(
                  {{"aktion", "http"}, {"url", http + "/"}, {"methode", "post"}, {"body", " a=1 "}}),
              hn::erfolg("HTTP 200 OK\nContent-Type: text/plain; charset=utf-8\n\nPOST a=1 typ=keiner"));
    EXPECT_EQ(hn::auftrag_ausfuehren({{"aktion", "http"}, {"url", "http://10.213.0.3:9/"}}).first, false);
    // 20000 bytes of body: 16000 read, the text cut to 8000 bytes on a character boundary.
    const auto gross = hn::auftrag_ausfuehren({{"aktion", "http"}, {"url", http + "/gross"}});
    EXPECT_TRUE(gross.first);
    EXPECT_TRUE(gross.second.ends_with("öö\n… (gekürzt)")) << gross.second.substr(gross.second.size() - 40);
    EXPECT_LE(gross.second.size(), 8000u + std::string("\n… (gekürzt)").size());

    // The whole /24 of this PC: itself (it answers its own ping) and the other device with the MAC of
    // the neighbour table and its SSDP answer, the two answers with one description named once.
    const auto [ok, text] = job(R"({"aktion":"scan"})");
    EXPECT_TRUE(ok);
    EXPECT_EQ(text,
              "Dieser PC: 10.213.0.1\nNetz 10.213.0.0/24: 2 Geräte gefunden\n10.213.0.1\n10.213.0.2  MAC " +
                  std::string(PEER_MAC) +
                  "  Wohnzimmer-Box / Zelta Test / Modell 1  [Linux/6 UPnP/1.0 Test/1]  "
                  "(urn:schemas-upnp-org:device:MediaRenderer:1)");
    EXPECT_EQ(job(R"({"aktion":"scan","netz":"10.213.0.8/30"})"),
              hn::erfolg("Dieser PC: 10.213.0.1\nNetz 10.213.0.8/30: 0 Geräte gefunden\n"));

    // The engine jobs on the service way go to the older engine service on 127.0.0.1:7750, which in
    // this namespace only the test can listen on.
    const auto still = job(R"({"aktion":"engine_stand","owner":true})");
    EXPECT_FALSE(still.first);
    EXPECT_TRUE(still.second.starts_with("Engine nicht erreichbar: ")) << still.second;
    std::mutex m;
    std::vector<std::string> anfragen;
    int geladen = 0;
    desktop_test::LoopbackServer dienst(
        [&](int fd) {
            size_t kopf_ende = 0;
            const std::string anfrage = desktop_test::anfrage_lesen(fd, kopf_ende);
            std::string status = "200 OK", koerper;
            {
                std::lock_guard l(m);
                anfragen.push_back(anfrage);
                if (anfrage.starts_with("GET /laden "))
                    koerper = R"({"extra":1,"modell":"m","seit":5,"zustand":"laedt"})";
                else if (anfrage.starts_with("POST /laden "))
                    std::tie(status, koerper) =
                        geladen++ == 0 ? std::pair<std::string, std::string>{"202 Accepted", "{}"}
                                       : std::pair<std::string, std::string>{"500 X", "kaputt"};
                else
                    std::tie(status, koerper) = std::pair<std::string, std::string>{"500 X", "kaputt"};
            }
            const std::string a = "HTTP/1.1 " + status +
                                  "\r\nContent-Length: " + std::to_string(koerper.size()) +
                                  "\r\nConnection: close\r\n\r\n" + koerper;
            (void)!::send(fd, a.data(), a.size(), MSG_NOSIGNAL);
        },
        7750);
    EXPECT_EQ(job(R"({"aktion":"engine_stand","owner":true})"),
              hn::erfolg(R"({"modell":"m","seit":5,"zustand":"laedt"})"));
    EXPECT_EQ(job(R"({"aktion":"engine_laden","owner":true,"modell":"m","qstufe":"q4_k","karten":[0,1],)"
                  R"("kv_k":"q8_0","kv_v":"q8_0","kontext":8192})"),
              hn::erfolg(R"({"zustand":"laedt"})"));
    EXPECT_EQ(job(R"({"aktion":"engine_laden","owner":true,"modell":"m"})"),
              hn::misserfolg("Engine lehnt das Laden ab (HTTP 500): kaputt"));
    EXPECT_EQ(job(R"({"aktion":"engine_modelle","owner":true})"),
              hn::misserfolg("Engine meldet HTTP 500 bei den Modellen."));
    std::lock_guard l(m);
    ASSERT_EQ(anfragen.size(), 4u);
    EXPECT_NE(anfragen[1].find("\r\nContent-Type: application/json\r\n"), std::string::npos) << anfragen[1];
    EXPECT_EQ(json::parse(anfragen[1].substr(anfragen[1].find("\r\n\r\n") + 4)),
              json::parse(R"({"ctx":8192,"kartenSubsys":[0,1],"kv":"q8_0","kvK":"q8_0","kvV":"q8_0",)"
                          R"("modell":"m","qstufe":"q4_k","weg":"gpu"})"));
    EXPECT_EQ(json::parse(anfragen[2].substr(anfragen[2].find("\r\n\r\n") + 4)),
              json::parse(R"({"kartenSubsys":[],"modell":"m","weg":"cpu"})"));
}

} // namespace
