// The agent browser window tool: stand-in windows (small scripts speaking the line protocol) for the
// numbering, the waits and the answers; the real desktop window under Xvfb for the five tools.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>

#include "fake_anbieter.hpp"
#include "hilfen.hpp"
#include "test_hilfen.hpp"
#include "werkzeuge/werkzeuge.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Answers every command with what it saw: the command, its own pid and the variables the server
// hands to the window. Before the answer it writes lines a reader must pass over.
constexpr const char* ECHO = R"(#!/usr/bin/env python3
import json, os, sys
print("bereit", flush=True)
for zeile in sys.stdin:
    b = json.loads(zeile)
    for stoer in ["kein json", "[1]", '{"id": 99, "ok": true}', '{"id": 1.0, "ok": true}',
                  '{"id": -1, "ok": true}', '{"id": "%d", "ok": true}' % b["id"]]:
        print(stoer, flush=True)
    w = b.get("befehl")
    if w == "ok_text":
        print(json.dumps({"id": b["id"], "ok": "true"}), flush=True)
    elif w == "fehler_zahl":
        print(json.dumps({"id": b["id"], "ok": False, "fehler": 5}), flush=True)
    elif w == "fehler":
        print(json.dumps({"id": b["id"], "ok": False, "fehler": "x"}) + "\r", flush=True)
    elif w == "leer":
        print(json.dumps({"id": b["id"], "ok": True}), flush=True)
    else:
        umg = {k: os.environ.get(k) for k in ["ZELTA_NETZ_AUSNAHMEN", "ZELTA_FENSTER_OBEN", "ZELTA_FENSTER_POS"]}
        print(json.dumps({"id": b["id"], "ok": True,
                          "ergebnis": {"befehl": b, "pid": os.getpid(), "umgebung": umg}}), flush=True)
)";

class Fensterwerkzeug : public ::testing::Test {
  protected:
    test::TempOrdner tmp;
    werkzeuge::Werkzeugumgebung u;
    void SetUp() override {
        u.arbeitsordner = tmp.pfad() / "arbeit";
        fs::create_directories(u.arbeitsordner);
    }
    fs::path skript(const std::string& name, const std::string& text) {
        const fs::path p = tmp.pfad() / name;
        std::ofstream(p) << text;
        fs::permissions(p, fs::perms::owner_all);
        return p;
    }
    json senden(json befehl) {
        auto r = werkzeuge::browser::browser_fenster(std::move(befehl), u);
        EXPECT_EQ(r.index(), 0u) << (r.index() == 1 ? std::get<1>(r) : "");
        return r.index() == 0 ? std::get<0>(r) : json();
    }
    std::string fehler(json befehl) {
        auto r = werkzeuge::browser::browser_fenster(std::move(befehl), u);
        EXPECT_EQ(r.index(), 1u);
        return r.index() == 1 ? std::get<1>(r) : "";
    }
};

TEST_F(Fensterwerkzeug, NummernJeFensterUndNeustartNachDemEnde) {
    u.browser_programm = skript("fenster.py", ECHO);
    u.netz_ausnahmen = {"a", "b:8080"};
    ::setenv("ZELTA_BROWSER_OBEN", "0", 1);
    ::unsetenv("ZELTA_BROWSER_POS");
    json eins = senden({{"befehl", "x"}, {"id", 77}, {"url", "u"}});
    EXPECT_EQ(eins["befehl"], (json{{"befehl", "x"}, {"id", 1}, {"url", "u"}}));
    EXPECT_EQ(eins["umgebung"], (json{{"ZELTA_NETZ_AUSNAHMEN", "a,b:8080"},
                                      {"ZELTA_FENSTER_OBEN", "1"},
                                      {"ZELTA_FENSTER_POS", nullptr}}));
    json zwei = senden({{"befehl", "x"}});
    EXPECT_EQ(zwei["befehl"]["id"], 2);
    EXPECT_EQ(zwei["pid"], eins["pid"]);

    // Another work folder has a window of its own, numbered from 1.
    werkzeuge::Werkzeugumgebung anderer = u;
    anderer.arbeitsordner = tmp.pfad() / "anderer";
    auto fremd = werkzeuge::browser::browser_fenster({{"befehl", "x"}}, anderer);
    ASSERT_EQ(fremd.index(), 0u);
    EXPECT_EQ(std::get<0>(fremd)["befehl"]["id"], 1);
    EXPECT_NE(std::get<0>(fremd)["pid"], eins["pid"]);

    // The user closed the window: the next command starts a new one and counts from 1 again.
    ::kill(eins["pid"].get<pid_t>(), SIGKILL);
    for (int i = 0; i < 100 && ::kill(eins["pid"].get<pid_t>(), 0) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    json neu = senden({{"befehl", "x"}});
    EXPECT_EQ(neu["befehl"]["id"], 1);
    EXPECT_NE(neu["pid"], eins["pid"]);
    EXPECT_EQ(senden({{"befehl", "x"}})["befehl"]["id"], 2);
    ::unsetenv("ZELTA_BROWSER_OBEN");
}

TEST_F(Fensterwerkzeug, AntwortenOhneOkUndFehlertexte) {
    u.browser_programm = skript("fenster.py", ECHO);
    EXPECT_EQ(senden({{"befehl", "leer"}}), json(nullptr));
    EXPECT_EQ(fehler({{"befehl", "ok_text"}}), "Fehler im Browser-Fenster");
    EXPECT_EQ(fehler({{"befehl", "fehler_zahl"}}), "Fehler im Browser-Fenster");
    EXPECT_EQ(fehler({{"befehl", "fehler"}}), "x");
    // An answer without "feld" and "wert".
    auto r = werkzeuge::werkzeug_ausfuehren("browser_tippen", u, {{"ziel", "1"}, {"text", "t"}});
    EXPECT_FALSE(r.fehler);
    EXPECT_EQ(r.text, "Getippt in Feld: „“");
}

TEST_F(Fensterwerkzeug, StartFehler) {
    // Nothing configured and nothing beside the test program.
    EXPECT_EQ(fehler({{"befehl", "lesen"}}),
              "Browser-Fenster gibt es nur in der Desktop-App (zelta-os fehlt neben dem Server).");
    u.browser_programm = tmp.pfad() / "fehlt";
    EXPECT_EQ(fehler({{"befehl", "lesen"}}),
              "Browser-Fenster gibt es nur in der Desktop-App (zelta-os fehlt neben dem Server).");
    // A folder counts as the program and then cannot start.
    u.browser_programm = tmp.pfad();
    EXPECT_TRUE(fehler({{"befehl", "lesen"}}).starts_with("Browser-Fenster startet nicht: "));
    u.browser_programm = skript("weg.sh", "#!/bin/sh\nexit 0\n");
    EXPECT_EQ(fehler({{"befehl", "lesen"}}), "Browser-Fenster beendet sich sofort.");

    u.browser_programm = skript("still.sh", "#!/bin/sh\nexec sleep 60\n");
    ::setenv("ZELTA_BROWSER_START_SEK", "+2", 1);
    const auto vorher = std::chrono::steady_clock::now();
    EXPECT_EQ(fehler({{"befehl", "lesen"}}), "Browser-Fenster meldet sich nicht.");
    const auto dauer = std::chrono::steady_clock::now() - vorher;
    EXPECT_GE(dauer, std::chrono::milliseconds(1900));
    EXPECT_LT(dauer, std::chrono::seconds(10));
    ::unsetenv("ZELTA_BROWSER_START_SEK");
}

TEST_F(Fensterwerkzeug, EigenesNetzStartetKeinFenster) {
    const fs::path merker = tmp.pfad() / "gestartet";
    u.browser_programm =
        skript("merkt.sh", "#!/bin/sh\ntouch '" + merker.string() + "'\necho bereit\nexec sleep 60\n");
    auto r = werkzeuge::werkzeug_ausfuehren("browser_oeffnen", u, {{"url", "http://10.0.0.5/"}});
    EXPECT_TRUE(r.fehler);
    EXPECT_EQ(r.text, "Gesperrt: 10.0.0.5 liegt im eigenen Netz (Schutz eigenes Netz).");
    EXPECT_FALSE(fs::exists(merker));
}

// The real window of the desktop program under a virtual X display.
class EchtesFenster : public desktop_test::XvfbTest {
  protected:
    test::TempOrdner tmp;
    test::FakeAnbieter seite;
    werkzeuge::Werkzeugumgebung u;
    void SetUp() override {
        for (const auto& e : desktop_test::app_umgebung(tmp.pfad(), anzeige())) {
            const size_t gleich = e.find('=');
            ::setenv(e.substr(0, gleich).c_str(), e.substr(gleich + 1).c_str(), 1);
        }
        ::setenv("ZELTA_BROWSER_SICHTBAR", "1", 1);
        ::setenv("ZELTA_BROWSER_POS", "40,30", 1);
        u.arbeitsordner = tmp.pfad() / "arbeit";
        fs::create_directories(u.arbeitsordner);
        u.browser_programm = fs::path(ZELTA_OS_PROGRAMM);
        u.netz_ausnahmen = {"127.0.0.1:" + std::to_string(seite.port())};
        seite.antworten({{200,
                          {{"Content-Type", "text/html; charset=utf-8"}},
                          {"<!doctype html><title>Formular</title><label for=n>Name</label>"
                           "<input id=n name=vorname value=x><a href=\"/zwei\">Weiter</a>"}}});
    }
    werkzeuge::Ausfuehrung rufen(const std::string& name, const json& a) {
        return werkzeuge::werkzeug_ausfuehren(name, u, a);
    }
};

TEST_F(EchtesFenster, OeffnenTippenKlickenFoto) {
    auto offen = rufen("browser_oeffnen", {{"url", seite.basis() + "/eins"}});
    ASSERT_FALSE(offen.fehler) << offen.text;
    EXPECT_TRUE(offen.text.starts_with("Seite: Formular (" + seite.basis() + "/eins)")) << offen.text;
    EXPECT_NE(offen.text.find("[1] Feld „Name“ name=vorname = \"x\""), std::string::npos) << offen.text;
    EXPECT_NE(offen.text.find("[2] Link „Weiter“"), std::string::npos) << offen.text;

    // A script whose result is a failure answers its command once, with the window's text.
    auto fehlt = rufen("browser_tippen", {{"ziel", "#fehlt"}, {"text", "x"}});
    EXPECT_TRUE(fehlt.fehler);
    EXPECT_EQ(fehlt.text, "Feld nicht gefunden: #fehlt");
    auto getippt = rufen("browser_tippen", {{"ziel", "1"}, {"text", "abc"}});
    EXPECT_EQ(getippt.text, "Getippt in vorname: „abc“");
    auto geklickt = rufen("browser_klicken", {{"ziel", "Weiter"}});
    ASSERT_FALSE(geklickt.fehler) << geklickt.text;
    EXPECT_TRUE(geklickt.text.starts_with("Geklickt. Jetzt: " + seite.basis() + "/zwei\n\nSeite: Formular"))
        << geklickt.text;

    auto groesse = werkzeuge::browser::browser_fenster({{"befehl", "fenster"}}, u);
    ASSERT_EQ(groesse.index(), 0u);
    auto foto = rufen("browser_foto", json::object());
    ASSERT_FALSE(foto.fehler) << foto.text;
    ASSERT_TRUE(foto.text.starts_with("Bildschirmfoto gespeichert: bilder/browser-")) << foto.text;
    const std::string datei = foto.text.substr(28, foto.text.find(' ', 28) - 28);
    EXPECT_EQ(datei.size(), std::string("bilder/browser-12345678.png").size());
    const std::string png = test::datei_lesen(u.arbeitsordner / datei);
    EXPECT_NE(foto.text.find("(" + std::to_string(png.size()) + " Bytes)"), std::string::npos);
    ASSERT_GE(png.size(), 24u);
    ASSERT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
    auto be32 = [&](size_t i) {
        return (uint32_t(uint8_t(png[i])) << 24) | (uint32_t(uint8_t(png[i + 1])) << 16) |
               (uint32_t(uint8_t(png[i + 2])) << 8) | uint32_t(uint8_t(png[i + 3]));
    };
    EXPECT_EQ(be32(16), std::get<0>(groesse)["breite"].get<uint32_t>());
    EXPECT_EQ(be32(20), std::get<0>(groesse)["hoehe"].get<uint32_t>());
    // A name that leads out of the work folder writes nothing.
    auto raus = rufen("browser_foto", {{"datei", "../raus.png"}});
    EXPECT_TRUE(raus.fehler);
    EXPECT_FALSE(fs::exists(tmp.pfad() / "raus.png"));
}

} // namespace
