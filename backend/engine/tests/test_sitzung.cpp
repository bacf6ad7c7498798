// The session through the interface table: load, a request and unload on an emulated card with the
// events and step log lines they give, refusals before a load, the VRAM guard, an unload during the
// load and the broken model files.
#include "fehler.hpp"
#include "kern-zustand.hpp"
#include "ressourcen.hpp"
#include "testmodelle.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// Every card resource must go through the registry: the unload releases them one by one and then
// finds nothing left.
const bool ohneReset = (setenv("ZELTA_ENTLADEN_OHNE_RESET", "1", 1), true);

struct Ereignis {
    int32_t art;
    std::string id;
    std::vector<int32_t> toks;
    int32_t code;
    std::string text;
};

struct Empfaenger {
    std::mutex m;
    std::condition_variable cv;
    std::vector<Ereignis> liste;

    static void rueckruf(void* nutzer, int32_t art, const char* id, const int32_t* toks, int32_t n,
                         int32_t code, const char* text) {
        auto* e = static_cast<Empfaenger*>(nutzer);
        std::lock_guard l(e->m);
        e->liste.push_back({art, id, std::vector<int32_t>(toks, toks + (toks ? n : 0)), code, text});
        e->cv.notify_all();
    }
    // Waits until an event of the kind arrived; false after the limit.
    bool warten(int32_t art, double sekunden = 60) {
        std::unique_lock l(m);
        return cv.wait_for(l, std::chrono::duration<double>(sekunden), [&] {
            for (const Ereignis& e : liste)
                if (e.art == art)
                    return true;
            return false;
        });
    }
    std::vector<int32_t> arten() {
        std::lock_guard l(m);
        std::vector<int32_t> a;
        for (const Ereignis& e : liste)
            a.push_back(e.art);
        return a;
    }
    Ereignis erstes(int32_t art) {
        std::lock_guard l(m);
        for (const Ereignis& e : liste)
            if (e.art == art)
                return e;
        return {};
    }
};

class Sitzung : public ::testing::Test {
  protected:
    KernSchnittstelle k{};
    std::string ordner;
    std::string protokoll;

    void SetUp() override {
        ASSERT_TRUE(ohneReset);
        kern_schnittstelle_fuellen(&k);
        geraet::einrichten("1:24");
        kern::registerVergessen();
        kern::hostAlleFreigeben(nullptr);
        ordner = (fs::temp_directory_path() / ("kern-sitzung-" + std::to_string(getpid()))).string();
        fs::create_directories(ordner);
        protokoll = ordner + "/schritte.log";
        kern::protokollPfadSetzen(protokoll);
    }
    void TearDown() override {
        k.entladen();
        kern::bibliotheksModusSetzen(false);
        kern::wacheSchalten(false);
        kern::wacheGBSetzen(23.9);
        for (int c = 0; c < 16; ++c)
            kern::wacheFremdSetzen(c, 0);
        fs::remove_all(ordner);
    }
    std::string modell(const std::string& name, const std::vector<uint8_t>& bytes) {
        const std::string pfad = ordner + "/" + name;
        std::ofstream f(pfad, std::ios::binary);
        f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        return pfad;
    }
    std::string kleinesModell() {
        return modell("klein.gguf",
                      testgguf::testmodell(testgguf::Form{}, testgguf::Speicher::Q8_0, 5).bytes());
    }
    std::string protokollText() {
        std::ifstream f(protokoll);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
};

TEST_F(Sitzung, LadenAnfrageEntladen) {
    const std::string pfad = kleinesModell();
    Empfaenger e;
    const int32_t prompt[] = {17, 300, 5};
    EXPECT_EQ(k.anfrage("r1", 5, prompt, 3, ""), 10) << "vor dem Laden";
    const std::string opt = "--modell\n" + pfad + "\n--dienst\n1\n--stueck\n512\n--ctx\n64\n--karten\n0\n";
    ASSERT_EQ(k.laden(opt.c_str(), nullptr, 0, &Empfaenger::rueckruf, &e), 0);
    ASSERT_TRUE(e.warten(3));
    const Ereignis geladen = e.erstes(3);
    EXPECT_EQ(geladen.text.rfind("{\"karten\":[{\"karte\":0,\"schichten\":[0,4],\"gb\":", 0), 0u)
        << geladen.text;
    EXPECT_EQ(k.laden(opt.c_str(), nullptr, 0, &Empfaenger::rueckruf, &e), 10);

    const int32_t fremd[] = {17, 320};
    EXPECT_EQ(k.anfrage("r0", 5, fremd, 2, ""), 6);
    char text[200];
    EXPECT_EQ(k.letzterFehler(text, sizeof text), 0);
    EXPECT_STREQ(text, "Token 320 an Stelle 1 liegt ausserhalb 0..319");
    EXPECT_EQ(k.anfrage("r 1", 5, prompt, 3, ""), 20);
    EXPECT_EQ(k.anfrage("r1", 5, prompt, 3, "\tx"), 20) << "Zusatztext im Einzelmodus";
    EXPECT_EQ(k.abbrechen("r1"), 10) << "kein Abbrechen im Einzelmodus";

    ASSERT_EQ(k.anfrage("r1", 5, prompt, 3, ""), 0);
    EXPECT_EQ(k.anfrage("r2", 5, prompt, 3, ""), 10) << "eine Anfrage zur Zeit";
    ASSERT_TRUE(e.warten(2));
    const Ereignis toks = e.erstes(1), fertig = e.erstes(2);
    EXPECT_EQ(toks.id, "r1");
    EXPECT_EQ(toks.toks.size(), 5u);
    for (int32_t t : toks.toks)
        EXPECT_TRUE(t >= 0 && t < 320);
    EXPECT_EQ(fertig.id, "r1");
    EXPECT_EQ(fertig.code, 0);
    EXPECT_EQ(fertig.text.rfind("{\"nPrompt\":3,", 0), 0u) << fertig.text;

    char doc[1024];
    ASSERT_EQ(k.zustandJson(doc, sizeof doc), 0);
    EXPECT_NE(std::string(doc).find("\"zustand\":2,"), std::string::npos) << doc;
    EXPECT_NE(std::string(doc).find("\"wortschatz\":320,\"kontext\":64,"), std::string::npos) << doc;
    EXPECT_NE(std::string(doc).find("\"offen\":0,\"token\":5,\"ungueltig\":0,\"fehler\":0"),
              std::string::npos)
        << doc;

    ASSERT_EQ(k.entladen(), 0);
    EXPECT_EQ(e.arten(), (std::vector<int32_t>{3, 1, 2, 6}));
    EXPECT_EQ(e.erstes(6).code, 0);
    EXPECT_EQ(kern::registerZaehlen(), 0);
    EXPECT_EQ(geraet::belegt(0), 0u) << "jede Anlage lief ueber das Register";
    const std::string log = protokollText();
    for (const char* zeile :
         {"kern-lauf: zurueck ohne Fehler", "entladen gesamt: beginnt", "eingabe schliessen: fertig nach",
          "kern-faden abwarten: fertig nach", "karte 0 einzeln freigeben: fertig nach",
          "anlagen: ohne Zuruecksetzen: nicht freigegeben 0, in der Liste noch 0 (Ziel 0 / 0)",
          "laden: groesster Abstand zwischen zwei Pruef-Stellen endete bei: "})
        EXPECT_NE(log.find(zeile), std::string::npos) << zeile << "\n" << log;
    ASSERT_EQ(k.zustandJson(doc, sizeof doc), 0);
    EXPECT_STREQ(
        doc,
        "{\"zustand\":0,\"modell\":\"\",\"karten\":[],\"offen\":0,\"token\":0,\"ungueltig\":0,\"fehler\":0,"
        "\"fehlerText\":\"Token 320 an Stelle 1 liegt ausserhalb 0..319\"}");
}

// A tensor-parallel session over two cards in the batched service: two requests decode together and
// give the same tokens for the same prompt, an abort ends a third one, and the unload releases every
// slot and table through the registry.
TEST_F(Sitzung, BatchDienstUeberZweiKarten) {
    geraet::einrichten("1:24,2:24");
    const std::string pfad = kleinesModell();
    Empfaenger e;
    const std::string opt = "--modell\n" + pfad +
                            "\n--dienst\n2\n--tp\n1\n--batch\n3\n--stueck\n4\n--ctx\n96\n--karten\n0,1\n"
                            "--eos\n9999\n";
    ASSERT_EQ(k.laden(opt.c_str(), nullptr, 0, &Empfaenger::rueckruf, &e), 0);
    ASSERT_TRUE(e.warten(3));
    const int32_t prompt[] = {17, 300, 5, 44, 9};
    ASSERT_EQ(k.anfrage("a", 6, prompt, 5, ""), 0);
    ASSERT_EQ(k.anfrage("b", 6, prompt, 5, ""), 0);
    ASSERT_EQ(k.anfrage("c", 60, prompt, 5, ""), 0);
    // Waits until the finish events of all three arrived, aborting c once its first tokens came.
    std::map<std::string, std::vector<int32_t>> toks;
    std::map<std::string, std::string> fertig;
    bool abgebrochen = false;
    for (int runde = 0; runde < 600 && fertig.size() < 3; ++runde) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::lock_guard l(e.m);
        toks.clear();
        fertig.clear();
        for (const Ereignis& x : e.liste) {
            if (x.art == 1)
                toks[x.id].insert(toks[x.id].end(), x.toks.begin(), x.toks.end());
            if (x.art == 2)
                fertig[x.id] = x.text;
        }
        if (!abgebrochen && toks.count("c")) {
            EXPECT_EQ(k.abbrechen("c"), 0);
            abgebrochen = true;
        }
    }
    ASSERT_EQ(fertig.size(), 3u);
    EXPECT_EQ(toks["a"].size(), 6u);
    EXPECT_EQ(toks["a"], toks["b"]);
    for (int32_t t : toks["a"])
        EXPECT_TRUE(t >= 0 && t < 320);
    EXPECT_NE(fertig["a"].find("\"fertig\":\"max\""), std::string::npos) << fertig["a"];
    EXPECT_NE(fertig["c"].find("\"fertig\":\"ab\""), std::string::npos) << fertig["c"];
    EXPECT_LT(toks["c"].size(), 60u);

    ASSERT_EQ(k.entladen(), 0);
    EXPECT_EQ(kern::registerZaehlen(), 0);
    EXPECT_EQ(geraet::belegt(0), 0u) << "jede Anlage lief ueber das Register";
    EXPECT_EQ(geraet::belegt(1), 0u);
}

TEST_F(Sitzung, LadeoptionenWerdenGeprueft) {
    Empfaenger e;
    const std::string m = "--modell\n/x.gguf\n";
    const char* faelle[] = {
        "",
        "--modell",
        "--modell\n/x.gguf\n--dienst\n4\n--ctx\n64\n--karten\n0",
        "--modell\n/x.gguf\n--dienst\n2\n--ctx\n0\n--karten\n0",
        "--modell\n/x.gguf\n--dienst\n1\n--ctx\n64",
        "--modell\n/x.gguf\n--dienst\n1\n--ctx\n64\n--karten\n16",
        "--modell\n/x.gguf\n--dienst\n1\n--ctx\n64\n--karten\n0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,0",
    };
    for (const char* f : faelle)
        EXPECT_EQ(k.laden(f, nullptr, 0, &Empfaenger::rueckruf, &e), 20) << f;
    EXPECT_TRUE(e.arten().empty());
}

// The broken model files end the run with code 9 and the reader's or the model form's text.
TEST_F(Sitzung, KaputteModelleMitCodeUndText) {
    for (const testgguf::KaputtFall& f : testgguf::kaputteFaelle()) {
        Empfaenger e;
        const std::string pfad = modell("kaputt.gguf", testgguf::kaputtesModell(f.art));
        const std::string opt = "--modell\n" + pfad + "\n--dienst\n1\n--ctx\n64\n--karten\n0";
        ASSERT_EQ(k.laden(opt.c_str(), nullptr, 0, &Empfaenger::rueckruf, &e), 0);
        ASSERT_TRUE(e.warten(6));
        EXPECT_EQ(e.arten(), (std::vector<int32_t>{5, 6}));
        EXPECT_EQ(e.erstes(5).code, 9);
        EXPECT_EQ(e.erstes(6).text.rfind(f.text, 0), 0u) << e.erstes(6).text;
        char text[300];
        EXPECT_EQ(k.letzterFehler(text, sizeof text), 0);
        EXPECT_EQ(std::string(text).rfind(f.text, 0), 0u);
    }
}

TEST_F(Sitzung, WacheLehntEinenZuGrossenLadeplanAb) {
    const std::string pfad = kleinesModell();
    Empfaenger e;
    ASSERT_EQ(k.wacheSetzen(0, 0, 1.0), 0);
    const double basis[] = {0.9};
    const std::string opt = "--modell\n" + pfad + "\n--dienst\n1\n--ctx\n64\n--karten\n0";
    ASSERT_EQ(k.laden(opt.c_str(), basis, 1, &Empfaenger::rueckruf, &e), 0);
    ASSERT_TRUE(e.warten(6));
    EXPECT_EQ(e.arten(), (std::vector<int32_t>{5, 6}));
    const Ereignis f = e.erstes(6);
    EXPECT_EQ(f.code, 5);
    EXPECT_EQ(f.text.rfind(
                  "Grafikspeicher reicht nicht: Karte Bus 1 hat 0.9 GB belegt, das naechste Stueck braucht "
                  "0.3 GB, die Grenze ist 1.0 GB",
                  0),
              0u)
        << f.text;
    EXPECT_STREQ(k.fehlertext(f.code), "Grafikspeicher-Wache: Karte waere zu voll");
    EXPECT_EQ(geraet::belegt(0), 0u);
}

TEST_F(Sitzung, EntladenWaehrendDesLadens) {
    testgguf::Form gross;
    gross.dim = 1024;
    gross.ffn = 4096;
    gross.nVok = 4096;
    gross.attn = {false, false, false, true, false, false};
    const std::string pfad =
        modell("gross.gguf", testgguf::testmodell(gross, testgguf::Speicher::Bf16, 2).bytes());
    Empfaenger e;
    const std::string opt = "--modell\n" + pfad + "\n--dienst\n1\n--ctx\n64\n--karten\n0";
    ASSERT_EQ(k.laden(opt.c_str(), nullptr, 0, &Empfaenger::rueckruf, &e), 0);
    ASSERT_EQ(k.entladen(), 0);
    EXPECT_EQ(e.arten(), std::vector<int32_t>{6});
    EXPECT_EQ(e.erstes(6).code, 0);
    const std::string log = protokollText();
    EXPECT_NE(log.find("entladen: mitten im Laden: Abbruch-Merker gesetzt"), std::string::npos) << log;
    EXPECT_NE(log.find("kern-lauf: Laden abgebrochen (Entladen verlangt)"), std::string::npos) << log;
    EXPECT_EQ(kern::registerZaehlen(), 0);
    EXPECT_EQ(geraet::belegt(0), 0u);
}

TEST_F(Sitzung, KartenlisteProbeUndMesswerte) {
    geraet::einrichten("3:24,4:16");
    char doc[1024];
    ASSERT_EQ(k.kartenJson(doc, sizeof doc, 1), 0);
    EXPECT_STREQ(
        doc,
        "{\"karten\":[{\"hip\":0,\"bus\":3,\"name\":\"Emulierte Karte "
        "0\",\"gesamtGB\":24.000,\"frei1GB\":24.000,"
        "\"frei2GB\":24.000,\"ruhig\":true,\"eigenGB\":0.000},{\"hip\":1,\"bus\":4,\"name\":\"Emulierte "
        "Karte "
        "1\",\"gesamtGB\":16.000,\"frei1GB\":16.000,\"frei2GB\":16.000,\"ruhig\":true,\"eigenGB\":0.000}],"
        "\"wacheGB\":23.9,\"planGB\":23.4}");
    EXPECT_EQ(k.kartenJson(doc, 10, 1), 22);
    EXPECT_EQ(k.karteProbe(0, 0, 0, doc, sizeof doc), 20);
    EXPECT_EQ(k.karteProbe(0, 1025, 0, doc, sizeof doc), 20);
    EXPECT_EQ(k.karteProbe(2, 8, 0, doc, sizeof doc), 20);
    ASSERT_EQ(k.karteProbe(1, 8, 0, doc, sizeof doc), 0);
    EXPECT_EQ(std::string(doc).rfind("{\"hip\":1,\"megabyte\":8,\"gut\":true,\"ms\":", 0), 0u) << doc;
    EXPECT_EQ(k.karteProbe(1, 8, 23.895, doc, sizeof doc), 5);
    EXPECT_NE(std::string(doc).find("\"gut\":false"), std::string::npos);
    EXPECT_NE(std::string(doc).find("\"text\":\"Probe kaeme ueber die Wache-Grenze\""), std::string::npos);
    geraet::einrichten("keine");
    EXPECT_EQ(k.karteProbe(0, 8, 0, doc, sizeof doc), 1);
    geraet::einrichten("1:24");

    struct Fall {
        double frei2, bedarf;
        int32_t code;
        const char* text;
    };
    const Fall faelle[] = {
        {4.2, 3, 0, ""},
        {4.21, 3, 3, "Karte 0: frei 4.00 GB und 4.21 GB (Unterschied ueber 0.2 GB)"},
        {5.0, 3, 3, "Karte 0: frei 4.00 GB und 5.00 GB (Unterschied ueber 0.2 GB)"},
        {4.0, 3.5, 4, "Karte 0: belegt 20.00 GB + Bedarf 3.50 GB = 23.50 GB, Grenze 23.4 GB"},
        {-1, 3, 20, "Karte 0: Messwert ungueltig"},
    };
    for (const Fall& f : faelle) {
        const double gesamt = 24, frei1 = 4;
        char text[200] = "alt";
        EXPECT_EQ(k.messwerteSetzen(&gesamt, &frei1, &f.frei2, &f.bedarf, 1, text, sizeof text), f.code)
            << f.text;
        EXPECT_STREQ(text, f.text);
    }
    const double eins = 1;
    EXPECT_EQ(k.messwerteSetzen(&eins, &eins, &eins, nullptr, 1, nullptr, 0), 20);
    EXPECT_EQ(k.messwerteSetzen(&eins, &eins, &eins, &eins, 65, nullptr, 0), 20);
}

} // namespace
