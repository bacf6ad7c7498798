// Local model downloads against a stand-in of the server's model routes on loopback: the whole road
// with the engine's test model (fetched, checked, renamed, then loaded by the real engine on emulated
// cards), the faults of one run, resuming a broken transfer, the stop over the bridge, and the state
// report with its send rules.
#include "engine_api/wirt.hpp"
#include "lokale_engine/download.hpp"
#include "lokale_engine/katalog.hpp"
#include "lokale_engine/stand.hpp"

#include "../grafik_eintrag.hpp"
#include "basis/basis.hpp"
#include "bruecke/link.hpp"
#include "engine_kern/ki_ordner.hpp"
#include "modell_server.hpp"
#include "ordner.hpp"
#include "win/win.hpp"
#include "wirt_umgebung.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;
namespace le = desktop::lokale_engine;
namespace ek = desktop::engine_kern;
using modell_server::ModellServer;
using nlohmann::json;
using wirt_test::Wirt;

std::string lesen(const fs::path& p) {
    std::ifstream ein(p, std::ios::binary);
    std::ostringstream s;
    s << ein.rdbuf();
    return s.str();
}

bool warten(const std::function<bool()>& bedingung, std::chrono::seconds grenze = std::chrono::seconds(30)) {
    const auto ende = std::chrono::steady_clock::now() + grenze;
    while (!bedingung()) {
        if (std::chrono::steady_clock::now() > ende)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// A PC with a fitting card, paired with the stand-in server, the engine's test model as the file the
// server offers.
class Download : public wirt_test::Wirt {
  protected:
    ModellServer server;
    std::string inhalt;
    fs::path ziel;

    void SetUp() override {
        Wirt::SetUp();
        desktop_test::grafikkarte_eintragen("PCI\\VEN_1002&DEV_744C&SUBSYS_0E3A1002", "25753026560",
                                            "AMD Radeon RX 7900 XTX");
        inhalt = lesen(modelle / "klein-q8_0.gguf");
        ASSERT_GT(inhalt.size(), 100000u);
        katalog_setzen(inhalt.size(), basis::sha256_hex(inhalt));
        server.dateien["klein-dl.gguf"] = inhalt;
        ziel = le::modell_ordner();
        std::error_code f;
        fs::create_directories(desktop::bruecke::datei_pfad().parent_path(), f);
        std::ofstream(desktop::bruecke::datei_pfad())
            << json{{"server", server.adresse() + "//"}, {"token", server.token}}.dump();
        le::DOWNLOAD_ABBRECHEN = false;
    }
    void katalog_setzen(uint64_t bytes, const std::string& sha) {
        server.katalog = {
            {"erlaubt", true},
            {"modelle",
             {{{"id", "klein-lokal"},
               {"anzeige", "Klein"},
               {"standard", true},
               {"dateien", {{{"name", "klein-dl.gguf"}, {"bytes", bytes}, {"sha256", sha}}}}}}}};
    }
    std::optional<le::DownloadFehler> holen() {
        return le::herunterladen(server.adresse() + "//", server.token, ziel, "");
    }
    fs::path teil() const { return ziel / "klein-dl.gguf.teil"; }
    fs::path fertig() const { return ziel / "klein-dl.gguf"; }
    std::string protokoll() const { return lesen(ordner::app_ordner() / "update-protokoll.log"); }
};

TEST_F(Download, GeholtGeprueftUndVonDerEngineGeladen) {
    EXPECT_EQ(le::stand_melden()["zustand"], "herunterladen") << "no catalogue yet: the fallback model";

    le::herunterladen_starten(std::nullopt);
    ASSERT_TRUE(warten([] { return !le::DOWNLOAD_LAEUFT; }));
    EXPECT_FALSE(le::stand_lesen()) << "a finished download is idle: "
                                    << le::stand_lesen()->grund.value_or("");
    EXPECT_EQ(lesen(fertig()), inhalt);
    EXPECT_FALSE(fs::exists(teil()));
    EXPECT_EQ(json::parse(lesen(le::meta_pfad())), server.katalog) << "the whole answer is stored";
    EXPECT_FALSE(fs::exists(le::meta_pfad().string() + ".neu"));
    const auto anfragen = server.anfragen();
    ASSERT_EQ(anfragen.size(), 2u);
    EXPECT_EQ(anfragen[0].pfad, "/api/v1/lokale-engine") << "the address loses its trailing slashes";
    EXPECT_EQ(anfragen[1].pfad, "/api/v1/lokale-engine/datei/klein-dl.gguf");
    for (const auto& a : anfragen) {
        EXPECT_EQ(a.kopf.at("authorization"), "Bearer " + server.token);
        EXPECT_FALSE(a.kopf.count("range"));
    }

    desktop::engine_api::KI_BIBLIOTHEK_VORGABE = false;
    const json stand = le::stand_melden();
    EXPECT_EQ(
        stand,
        (json{{"typ", "lokale_engine.stand"},
              {"zustand", "bereit"},
              {"fortschritt", nullptr},
              {"grund", nullptr},
              {"karte", "AMD Radeon RX 7900 XTX (25 GB)"},
              {"modelle",
               {{"klein-lokal", {{"zustand", "bereit"}, {"fortschritt", nullptr}, {"grund", nullptr}}}}}}));
    EXPECT_TRUE(desktop::engine_api::KI_BIBLIOTHEK_VORGABE)
        << "a complete model makes the library way the default";

    // A second run finds the file complete and fetches nothing.
    ASSERT_FALSE(holen());
    le::stand_setzen({});
    EXPECT_EQ(server.anfragen().size(), 3u);

    // The fetched bytes are a model the engine loads.
    ek::EngineAntwort a = laden({{"modell", "klein-dl"}, {"karten", {"1"}}});
    ASSERT_EQ(a.status, 200) << a.koerper.dump();
    EXPECT_EQ(warten_bis("geladen")["modell"], "klein-dl");
}

TEST_F(Download, FehlerEinesLaufs) {
    const std::string PRUEF = "Prüfsumme von klein-dl.gguf stimmt nicht – Datei verworfen.";
    const std::string FREI = "Für dieses Konto ist die lokale Engine nicht freigegeben.";
    struct Fall {
        const char* name;
        std::function<void()> vorbereiten;
        std::string text; // a prefix
        std::string code;
    };
    const std::vector<Fall> faelle = {
        {"falsche Prüfsumme", [&] { katalog_setzen(inhalt.size(), std::string(64, 'a')); }, PRUEF, "fehler"},
        {"mehr als gelistet", [&] { server.zusatz = 3 << 20; }, PRUEF, "fehler"},
        {"weniger als gelistet", [&] { katalog_setzen(inhalt.size() + 10, basis::sha256_hex(inhalt)); },
         "Download unvollständig (" + std::to_string(inhalt.size()) + " von " +
             std::to_string(inhalt.size() + 10) + " Byte).",
         "fehler"},
        {"Konto ohne Recht", [&] { server.verweigern = true; }, FREI, "nicht_frei"},
        {"Datei ohne Recht", [&] { server.datei_verweigern = true; }, FREI, "nicht_frei"},
        {"falsches Token", [&] { server.token = "zxpr_anderes"; }, "Server antwortet mit 401.", "fehler"},
        {"erlaubt nicht wahr", [&] { server.katalog["erlaubt"] = "true"; }, FREI, "fehler"},
        {"unbekannte Datei", [&] { server.dateien.clear(); }, "Server lehnt den Download ab (404).",
         "fehler"},
        {"zu wenig Platz", [&] { katalog_setzen(uint64_t(1) << 62, std::string(64, 'a')); },
         "Zu wenig Platz: frei ", "platz_fehlt"},
    };
    for (const Fall& f : faelle) {
        SCOPED_TRACE(f.name);
        server.zusatz = 0;
        server.verweigern = false;
        server.datei_verweigern = false;
        server.dateien["klein-dl.gguf"] = inhalt;
        katalog_setzen(inhalt.size(), basis::sha256_hex(inhalt));
        const std::string token = server.token;
        f.vorbereiten();
        auto fehler = le::herunterladen(server.adresse(), token, ziel, "");
        server.token = token;
        ASSERT_TRUE(fehler);
        EXPECT_EQ(fehler->text.substr(0, f.text.size()), f.text) << fehler->text;
        EXPECT_EQ(fehler->code, f.code);
        EXPECT_FALSE(fs::exists(fertig()));
        if (f.text == PRUEF) {
            EXPECT_FALSE(fs::exists(teil())) << "a discarded part is deleted";
        }
        if (f.code == "platz_fehlt") {
            EXPECT_NE(fehler->text.find(", nötig 4611686019.5 GB (inkl. 1 GB Reserve)."), std::string::npos)
                << fehler->text;
        }
        std::error_code e;
        fs::remove(teil(), e);
    }
    auto fehler = le::herunterladen(server.adresse(), server.token, ziel, "gibt-es-nicht");
    ASSERT_TRUE(fehler);
    EXPECT_EQ(fehler->text, "Modell „gibt-es-nicht“ bietet der Server nicht an.");
}

TEST_F(Download, UnterbrochenUndFortgesetzt) {
    server.abbrechen_nach = 70000;
    auto fehler = holen();
    ASSERT_TRUE(fehler);
    EXPECT_EQ(fehler->text.rfind("Download unterbrochen: ", 0), 0u) << fehler->text;
    EXPECT_EQ(lesen(teil()), inhalt.substr(0, 70000)) << "what arrived stays for the resume";

    ASSERT_FALSE(holen());
    const auto anfragen = server.anfragen();
    ASSERT_EQ(anfragen.size(), 4u);
    EXPECT_EQ(anfragen[3].kopf.at("range"), "bytes=70000-");
    EXPECT_EQ(lesen(fertig()), inhalt);
    EXPECT_FALSE(fs::exists(teil()));

    // A part larger than the file is dropped and the file fetched whole.
    fs::remove(fertig());
    std::ofstream(teil(), std::ios::binary) << inhalt << "zuviel";
    ASSERT_FALSE(holen());
    EXPECT_FALSE(server.anfragen().back().kopf.count("range"));
    EXPECT_EQ(lesen(fertig()), inhalt);
}

TEST_F(Download, UeberDieBrueckeGestartetUndAbgebrochen) {
    server.pause_je_64k_ms = 40;
    ASSERT_FALSE(desktop::bruecke::befehl_ausfuehren({{"typ", "lokale_engine.herunterladen"}}));
    EXPECT_TRUE(le::DOWNLOAD_LAEUFT);
    ASSERT_TRUE(warten([&] { return server.gesendet >= 3 * 65536; }));
    ASSERT_TRUE(warten([] { return le::stand_lesen() && le::stand_lesen()->fortschritt.value_or(0) > 0; }));
    auto stand = le::stand_lesen();
    ASSERT_TRUE(stand);
    EXPECT_EQ(stand->modell, "klein-lokal");
    EXPECT_EQ(stand->zustand, "laedt");
    EXPECT_GT(stand->fortschritt.value_or(0), 0);
    const json bericht = le::stand_melden();
    EXPECT_EQ(bericht["zustand"], "laedt");
    EXPECT_EQ(bericht["modelle"]["klein-lokal"]["zustand"], "laedt");

    // A second start while one runs changes nothing.
    le::herunterladen_starten(std::string("anderes"));
    EXPECT_EQ(le::stand_lesen()->modell, "klein-lokal");

    ASSERT_FALSE(desktop::bruecke::befehl_ausfuehren({{"typ", "lokale_engine.abbrechen"}}));
    ASSERT_TRUE(warten([] { return !le::DOWNLOAD_LAEUFT; }));
    EXPECT_FALSE(le::stand_lesen()) << "a stop ends idle";
    EXPECT_EQ(le::stand_melden()["zustand"], "herunterladen");
    EXPECT_TRUE(fs::exists(teil()));
    EXPECT_LT(fs::file_size(teil()), inhalt.size());
    EXPECT_EQ(protokoll().find("lokale_engine: "), std::string::npos) << "a stop writes no log line";

    // The next start resumes and finishes.
    server.pause_je_64k_ms = 0;
    le::herunterladen_starten(std::nullopt);
    ASSERT_TRUE(warten([] { return !le::DOWNLOAD_LAEUFT; }));
    EXPECT_EQ(lesen(fertig()), inhalt);
    EXPECT_TRUE(server.anfragen().back().kopf.count("range"));
    EXPECT_EQ(le::stand_melden()["zustand"], "bereit");
}

TEST_F(Download, FehlschlagDesFadensBleibtSichtbar) {
    server.verweigern = true;
    le::herunterladen_starten(std::string("klein-lokal"));
    ASSERT_TRUE(warten([] { return !le::DOWNLOAD_LAEUFT; }));
    const auto stand = le::stand_lesen();
    ASSERT_TRUE(stand);
    EXPECT_EQ(stand->modell, "klein-lokal");
    EXPECT_EQ(stand->zustand, "nicht_frei");
    EXPECT_EQ(stand->grund, "Für dieses Konto ist die lokale Engine nicht freigegeben.");
    EXPECT_FALSE(stand->fortschritt);
    EXPECT_NE(protokoll().find("lokale_engine: Für dieses Konto ist die lokale Engine nicht freigegeben."),
              std::string::npos);

    fs::remove(desktop::bruecke::datei_pfad());
    le::herunterladen_starten(std::nullopt);
    ASSERT_TRUE(warten([] { return !le::DOWNLOAD_LAEUFT; }));
    EXPECT_EQ(le::stand_lesen()->grund, "App ist nicht mit dem Konto verbunden.");
    EXPECT_EQ(le::stand_lesen()->modell, "qwen3.8-27b-lokal-q4") << "no stored catalogue: the default id";
}

// The token goes to the paired server only: a redirect is not followed, and a certificate this PC
// does not trust ends the run before any request.
TEST_F(Download, TokenNurZumGekoppeltenServer) {
    ModellServer anderer;
    server.umleiten = anderer.adresse();
    auto fehler = holen();
    ASSERT_TRUE(fehler);
    EXPECT_EQ(fehler->text, "Server antwortet mit 302.");
    EXPECT_TRUE(anderer.anfragen().empty());

    // A TLS server on loopback with a certificate of its own making.
    const fs::path tls = ordner / "tls";
    fs::create_directories(tls);
    ASSERT_EQ(std::system(("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -keyout " +
                           (tls / "k.pem").string() + " -out " + (tls / "c.pem").string() + " 2>/dev/null")
                              .c_str()),
              0);
    const std::string skript =
        "import socket,ssl,sys\n"
        "s=socket.socket();s.bind(('127.0.0.1',0));s.listen(4)\n"
        "print(s.getsockname()[1],flush=True)\n"
        "k=ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER);k.load_cert_chain(sys.argv[1],sys.argv[2])\n"
        "c,_=s.accept()\n"
        "try:\n k.wrap_socket(c,server_side=True).recv(1)\n"
        "except Exception:\n pass\n";
    std::ofstream(tls / "s.py") << skript;
    FILE* kind = ::popen(("exec python3 " + (tls / "s.py").string() + " " + (tls / "c.pem").string() + " " +
                          (tls / "k.pem").string())
                             .c_str(),
                         "r");
    ASSERT_TRUE(kind);
    char zeile[32] = {};
    ASSERT_TRUE(std::fgets(zeile, sizeof zeile, kind));
    fehler = le::herunterladen("https://127.0.0.1:" + std::string(zeile, std::strcspn(zeile, "\n")),
                               server.token, ziel, "");
    ::pclose(kind);
    ASSERT_TRUE(fehler);
    EXPECT_EQ(fehler->text.rfind("Server nicht erreichbar: ", 0), 0u) << fehler->text;
    EXPECT_NE(fehler->text.find("certificate"), std::string::npos) << fehler->text;
}

// Without a fitting card every model reads "karte_passt_nicht", even a complete one, and a download
// start does nothing.
TEST_F(Wirt, OhnePassendeKarte) {
    if (!desktop::win::gpu_adapter_lesen().empty())
        GTEST_SKIP() << "this machine has DRM cards";
    desktop_test::grafikkarte_eintragen("PCI\\VEN_1002&DEV_73BF&SUBSYS_00000000", "16000000000",
                                        "Radeon RX 6800");
    fs::create_directories(le::modell_ordner());
    std::ofstream(le::modell_ordner() / "a.gguf") << "x";
    std::ofstream(le::meta_pfad())
        << json{{"erlaubt", true},
                {"modelle",
                 {{{"id", "a"},
                   {"dateien", {{{"name", "a.gguf"}, {"bytes", 1}, {"sha256", std::string(64, '0')}}}}}}}}
               .dump();
    const std::string grund = "Nötig: Radeon RX 7900 XTX/XT mit mind. 20 GB (gefunden: Radeon RX 6800)";
    desktop::engine_api::KI_BIBLIOTHEK_VORGABE = true;
    EXPECT_EQ(
        le::stand_melden(),
        (json{{"typ", "lokale_engine.stand"},
              {"zustand", "karte_passt_nicht"},
              {"fortschritt", nullptr},
              {"grund", grund},
              {"karte", nullptr},
              {"modelle",
               {{"a", {{"zustand", "karte_passt_nicht"}, {"fortschritt", nullptr}, {"grund", grund}}}}}}));
    EXPECT_FALSE(desktop::engine_api::KI_BIBLIOTHEK_VORGABE);
    le::herunterladen_starten(std::string("a"));
    EXPECT_FALSE(le::DOWNLOAD_LAEUFT);
    EXPECT_FALSE(le::stand_lesen());
}

// The report thread's send rules on a clock of the test's own.
TEST(StandTakt, SendenNachAenderungZeitUndNeuverbindung) {
    using namespace std::chrono;
    steady_clock::time_point uhr{};
    json nachricht = {{"zustand", "laedt"}, {"fortschritt", 1}, {"modelle", json::object()}};
    bool verbunden = true, neu = false, weg = false;
    int weg_an = 0;
    std::vector<json> gesendet;
    struct Schritt {
        const char* was;
        std::function<void()> tun;
        bool senden;
    };
    const std::vector<Schritt> schritte = {
        {"first report", [] {}, true},
        {"unchanged", [] {}, false},
        {"percentage only, under 2 s", [&] { nachricht["fortschritt"] = 2; }, false},
        {"percentage only, 2 s later", [&] { uhr += seconds(2); }, true},
        {"state changed at once", [&] { nachricht["zustand"] = "pruefen"; }, true},
        {"unchanged 14 s", [&] { uhr += seconds(14); }, false},
        {"unchanged 15 s", [&] { uhr += seconds(1); }, true},
        {"reconnected", [&] { neu = true; }, true},
        {"bridge down", [&] { verbunden = false; }, false},
        {"up again: nothing sent before counts", [&] { verbunden = true; }, true},
        {"way switches on", [&] { weg = true; }, false},
    };
    size_t i = 0;
    desktop::lokale_engine::StandTakt t;
    t.melden = [&] { return nachricht; };
    t.weg = [&] { return weg; };
    t.weg_eingeschaltet = [&] { ++weg_an; };
    t.verbunden = [&] { return verbunden; };
    t.neu_senden = [&] { return std::exchange(neu, false); };
    t.senden = [&](const json& n) {
        gesendet.push_back(n);
        return true;
    };
    t.jetzt = [&] { return uhr; };
    t.pause = [&](milliseconds d) { EXPECT_EQ(d, milliseconds(500)); };
    t.weiter = [&] {
        if (i > 0) {
            const Schritt& s = schritte[i - 1];
            EXPECT_EQ(gesendet.size(), size_t(s.senden)) << s.was;
        }
        gesendet.clear();
        if (i == schritte.size())
            return false;
        schritte[i++].tun();
        return true;
    };
    desktop::lokale_engine::stand_takt(t);
    EXPECT_EQ(i, schritte.size());
    EXPECT_EQ(weg_an, 1);
}

TEST(StandBericht, OhneFortschritt) {
    const json n = {
        {"fortschritt", 40},
        {"zustand", "laedt"},
        {"modelle", {{"a", {{"fortschritt", 40}, {"zustand", "laedt"}}}, {"b", {{"fortschritt", nullptr}}}}}};
    EXPECT_EQ(le::ohne_fortschritt(n), (json{{"fortschritt", nullptr},
                                             {"zustand", "laedt"},
                                             {"modelle",
                                              {{"a", {{"fortschritt", nullptr}, {"zustand", "laedt"}}},
                                               {"b", {{"fortschritt", nullptr}}}}}}));
}

} // namespace
