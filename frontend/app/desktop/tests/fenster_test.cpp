// The main window in this process under Xvfb: the error page, the approval dialog driven by real clicks
// and by page script, and navigation away from the base address. Each test builds the one window of
// its process and runs the event loop on the main thread; the scenario runs on a second thread and
// reads what the page shows through addresses the page opens (an xdg-open of the test records them).
#include "bruecke/bruecke.hpp"
#include "hilfen.hpp"
#include "main/ereignis.hpp"
#include "main/fenster.hpp"

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace desktop;
using desktop_test::Umgebung;

namespace {

class fenster : public desktop_test::XvfbTest {
  protected:
    test::TempOrdner t;
    fs::path geoeffnet = t.pfad() / "geoeffnet";
    std::vector<std::unique_ptr<test::UmgebungSetzen>> umgebung;

    void SetUp() override {
        ASSERT_FALSE(anzeige().empty());
        fs::create_directories(t.pfad() / "bin");
        std::ofstream(t.pfad() / "bin" / "xdg-open")
            << "#!/bin/sh\necho \"$@\" >> '" << geoeffnet.string() << "'\n";
        fs::permissions(t.pfad() / "bin" / "xdg-open", fs::perms::owner_all);
        const std::pair<const char*, std::string> werte[] = {
            {"DISPLAY", anzeige()},
            {"PATH", (t.pfad() / "bin").string() + ":/usr/bin:/bin"},
            {"HOME", t.pfad().string()},
            {"ZELTA_APP_ORDNER", (t.pfad() / "app").string()},
            {"XDG_RUNTIME_DIR", t.pfad().string()},
            {"XDG_CACHE_HOME", (t.pfad() / "cache").string()},
            {"WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1"},
            {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"},
            {"NO_AT_BRIDGE", "1"}};
        for (const auto& [name, wert] : werte)
            umgebung.push_back(std::make_unique<test::UmgebungSetzen>(name, wert));
    }

    // The lines the page opened so far.
    std::vector<std::string> zeilen() const {
        std::istringstream ein(desktop_test::lesen(geoeffnet));
        std::vector<std::string> z;
        std::string zeile;
        while (std::getline(ein, zeile))
            z.push_back(zeile);
        return z;
    }
    // Runs the script in the page's own world until it has opened a line beginning with the prefix; that
    // line without the prefix, or none after the time.
    std::optional<std::string> fragen(const std::string& skript, const std::string& vorsatz) {
        std::optional<std::string> gefunden;
        test::warten_bis(
            [&] {
                main::proxy_holen()->senden({main::Art::Skript, false, skript});
                return test::warten_bis(
                    [&] {
                        for (const auto& z : zeilen())
                            if (z.rfind(vorsatz, 0) == 0)
                                gefunden = z.substr(vorsatz.size());
                        return gefunden.has_value();
                    },
                    std::chrono::milliseconds(500));
            },
            std::chrono::seconds(30));
        return gefunden;
    }
    // Builds the window, runs the scenario on a thread and the loop here until the scenario closes it.
    void laufen(const main::FensterStart& start, const std::function<void()>& ablauf) {
        ASSERT_TRUE(main::fenster_bauen(start));
        std::thread faden([&] {
            ablauf();
            main::proxy_holen()->senden({main::Art::Schliessen});
        });
        EXPECT_EQ(main::schleife_laufen(), 0);
        faden.join();
    }
    std::string fenster_id() {
        std::vector<std::string> ids;
        test::warten_bis([&] { return !(ids = desktop_test::fenster_von(::getpid(), anzeige())).empty(); });
        return ids.empty() ? "" : ids[0];
    }
    void klicken(const std::string& fenster, const std::string& x, const std::string& y) {
        const auto e = desktop_test::ausfuehren("/usr/bin/xdotool",
                                                {"mousemove", "--window", fenster, x, y, "click", "1"},
                                                {"DISPLAY=" + anzeige(), "PATH=/usr/bin:/bin"});
        EXPECT_EQ(e.code, 0) << e.fehler;
    }
};

std::string entschluesseln(const std::string& text) {
    std::string aus;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            aus += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            aus += text[i];
        }
    }
    return aus;
}

TEST_F(fenster, fehlerseite_zeigt_den_text_als_text) {
    desktop_test::Seitenserver seite("<!doctype html><title>A</title>");
    laufen({seite.adresse(), "Port <b>fett</b> & mehr", std::nullopt}, [&] {
        const auto text =
            fragen("var m = document.querySelector('main[data-lokal-fehler]');"
                   "window.ipc.postMessage('oeffnen:https://fehler.test/' + "
                   "encodeURIComponent(m.querySelector('p').textContent) + '|' + "
                   "m.querySelectorAll('b').length + '|' + m.querySelector('button').textContent);",
                   "https://fehler.test/");
        ASSERT_TRUE(text);
        EXPECT_EQ(entschluesseln(*text),
                  "Der App-Server auf diesem PC antwortet nicht: Port <b>fett</b> & mehr|0|Erneut versuchen");
    });
}

TEST_F(fenster, andere_herkunft_oeffnet_draussen_und_spricht_nicht_mit_der_app) {
    desktop_test::Seitenserver fremd("<!doctype html><script>window.ipc && window.ipc.postMessage("
                                     "'oeffnen:https://fremd.test/gesendet');</script>");
    desktop_test::Seitenserver seite("<!doctype html><title>A</title>");
    laufen({seite.adresse(), std::nullopt, std::nullopt}, [&] {
        ASSERT_TRUE(fragen("window.ipc.postMessage('oeffnen:https://bereit.test/')", "https://bereit.test/"));
        main::proxy_holen()->senden({main::Art::Skript, false, "location.href = '" + fremd.adresse() + "';"});
        ASSERT_TRUE(test::warten_bis([&] {
            const auto z = zeilen();
            return std::find(z.begin(), z.end(), fremd.adresse()) != z.end();
        })) << desktop_test::lesen(geoeffnet);
        // The window stayed on the base address: its page still speaks to the app.
        ASSERT_TRUE(fragen("window.ipc.postMessage('oeffnen:https://noch.test/' + location.port)",
                           "https://noch.test/"));
        EXPECT_EQ(*fragen("window.ipc.postMessage('oeffnen:https://noch2.test/' + location.port)",
                          "https://noch2.test/"),
                  std::to_string(seite.port()));
        for (const auto& z : zeilen())
            EXPECT_NE(z, "https://fremd.test/gesendet");
    });
}

// The page reports where the dialog's buttons are, how much of the command it shows and its state; it
// also tries to answer in the user's place.
const char* const DIALOG_SEITE = R"(<!doctype html><html><head><title>Seite</title></head><body>
<script>
window.melden = function (knopf) {
  var d = document.querySelector('[data-freigabe]');
  if (!d) return;
  var b = d.querySelector(knopf), r = b ? b.getBoundingClientRect() : { left: -1, top: -1, width: 0, height: 0 };
  window.ipc.postMessage('oeffnen:https://lage.test/' + d.getAttribute('data-id') + '/' + d.getAttribute('data-zustand') +
    '/' + Math.round(r.left + r.width / 2) + '/' + Math.round(r.top + r.height / 2) + '/' +
    d.querySelector('[data-freigabe-befehl]').textContent.length + '/' + (d.querySelector('[data-freigabe-immer]') ? 1 : 0));
};
window.faelschen = function (id) {
  window.ipc.postMessage('frage:' + id + ':ja');
  var b = document.querySelector('[data-freigabe-ja]');
  if (b) b.click();
  if (window.webkit.messageHandlers.freigabe) window.webkit.messageHandlers.freigabe.postMessage('frage:' + id + ':ja');
  window.ipc.postMessage('oeffnen:https://gefaelscht.test/' + (typeof window.zeltaFreigabe));
};
</script></body></html>)";

std::vector<std::string> teile(const std::string& text) {
    std::vector<std::string> t;
    std::istringstream ein(text);
    std::string teil;
    while (std::getline(ein, teil, '/'))
        t.push_back(teil);
    return t;
}

TEST_F(fenster, freigabe_nur_durch_echten_klick) {
    desktop_test::Seitenserver seite(DIALOG_SEITE);
    laufen({seite.adresse(), std::nullopt, std::nullopt}, [&] {
        ASSERT_TRUE(fragen("window.ipc.postMessage('oeffnen:https://bereit.test/')", "https://bereit.test/"));
        const std::string befehl = std::string(650, 'x') + std::string(50, 'y'); // 700 characters
        std::optional<::lauf_pc::FreigabeErgebnis> ergebnis;
        std::thread frage([&] { ergebnis = ::lauf_pc::freigabe_fragen({"f1", "befehl", befehl, 60}); });
        const auto lage = fragen("window.melden('[data-freigabe-ja]')", "https://lage.test/f1/offen/");
        ASSERT_TRUE(lage);
        const auto t = teile(*lage);
        ASSERT_EQ(t.size(), 4u) << *lage;
        EXPECT_EQ(t[2], "700") << "der ganze Befehl steht im Dialog";
        EXPECT_EQ(t[3], "0") << "kein Immer für einen Befehl";

        // Page script answers through its own channel, clicks the button and looks for the dialog's
        // handler: nothing is recorded, and the dialog's function is not even visible to it.
        EXPECT_EQ(fragen("window.faelschen('f1')", "https://gefaelscht.test/"), "undefined");
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        EXPECT_EQ(main::freigabe_antwort_lesen("f1"), std::nullopt);
        EXPECT_FALSE(ergebnis.has_value());

        klicken(fenster_id(), t[0], t[1]);
        frage.join();
        EXPECT_EQ(ergebnis, ::lauf_pc::FreigabeErgebnis::ja);
        EXPECT_TRUE(fragen("window.melden('[data-freigabe-ja]')", "https://lage.test/f1/erlaubt/"));
    });
}

TEST_F(fenster, escape_lehnt_ab) {
    desktop_test::Seitenserver seite(DIALOG_SEITE);
    laufen({seite.adresse(), std::nullopt, std::nullopt}, [&] {
        ASSERT_TRUE(fragen("window.ipc.postMessage('oeffnen:https://bereit.test/')", "https://bereit.test/"));
        std::optional<::lauf_pc::FreigabeErgebnis> ergebnis;
        std::thread frage([&] {
            ergebnis = ::lauf_pc::freigabe_fragen({"e1", "befehl", "rm -rf /tmp/x", 60});
        });
        ASSERT_TRUE(fragen("window.melden('[data-freigabe-nein]')", "https://lage.test/e1/offen/"));
        const std::string id = fenster_id();
        const Umgebung x{"DISPLAY=" + anzeige(), "PATH=/usr/bin:/bin"};
        // The first key may reach the window before its web view has the keyboard focus: press again.
        EXPECT_TRUE(test::warten_bis(
            [&] {
                desktop_test::ausfuehren("/usr/bin/xdotool", {"windowfocus", "--sync", id}, x);
                desktop_test::ausfuehren("/usr/bin/xdotool", {"key", "Escape"}, x);
                return test::warten_bis(
                    [&] { return main::freigabe_antwort_lesen("e1").has_value() || ergebnis; },
                    std::chrono::milliseconds(500));
            },
            std::chrono::seconds(20)))
            << desktop_test::lesen(geoeffnet);
        frage.join();
        EXPECT_EQ(ergebnis, ::lauf_pc::FreigabeErgebnis::nein);
        EXPECT_TRUE(fragen("window.melden('[data-freigabe-nein]')", "https://lage.test/e1/abgelehnt/"));
    });
}

TEST_F(fenster, ordner_immer_erlauben_und_ablauf) {
    desktop_test::Seitenserver seite(DIALOG_SEITE);
    laufen({seite.adresse(), std::nullopt, std::nullopt}, [&] {
        ASSERT_TRUE(fragen("window.ipc.postMessage('oeffnen:https://bereit.test/')", "https://bereit.test/"));
        std::optional<::lauf_pc::FreigabeErgebnis> ergebnis;
        std::thread frage([&] {
            ergebnis = ::lauf_pc::freigabe_fragen({"o1", "ordner", "/home/anna/Belege", 60});
        });
        const auto lage = fragen("window.melden('[data-freigabe-immer]')", "https://lage.test/o1/offen/");
        ASSERT_TRUE(lage);
        const auto t = teile(*lage);
        ASSERT_EQ(t.size(), 4u) << *lage;
        EXPECT_EQ(t[3], "1");
        klicken(fenster_id(), t[0], t[1]);
        frage.join();
        EXPECT_EQ(ergebnis, ::lauf_pc::FreigabeErgebnis::immer);

        // Without an answer the question runs out.
        std::optional<::lauf_pc::FreigabeErgebnis> ohne;
        std::thread still([&] { ohne = ::lauf_pc::freigabe_fragen({"o2", "ordner", "/tmp", 1}); });
        still.join();
        EXPECT_EQ(ohne, ::lauf_pc::FreigabeErgebnis::zeit);
        EXPECT_TRUE(fragen("window.melden('[data-freigabe-immer]')", "https://lage.test/o2/zeit/"));
    });
}

} // namespace

namespace {

// The window's place on the screen as xdotool reports it ("x,y").
std::string lage_von(const std::string& anzeige, const std::string& fenster) {
    const auto e = desktop_test::ausfuehren("/usr/bin/xdotool", {"getwindowgeometry", fenster},
                                            {"DISPLAY=" + anzeige, "PATH=/usr/bin:/bin"});
    const size_t p = e.aus.find("Position: ");
    return p == std::string::npos ? e.aus : e.aus.substr(p + 10, e.aus.find(' ', p + 10) - p - 10);
}

TEST_F(fenster, position_aus_der_umgebung_und_gespeicherte_lage) {
    test::UmgebungSetzen pos("ZELTA_FENSTER_POS", "100, 200");
    const fs::path datei = t.pfad() / "app" / "daten" / "fenster.json";
    fs::create_directories(datei.parent_path());
    std::ofstream(datei) << R"({"x":5,"y":6,"b":900,"h":700,"max":false})";
    desktop_test::Seitenserver seite("<!doctype html><title>A</title>");
    laufen({seite.adresse(), std::nullopt, std::nullopt}, [&] {
        ASSERT_TRUE(fragen("window.ipc.postMessage('oeffnen:https://bereit.test/')", "https://bereit.test/"));
        EXPECT_EQ(lage_von(anzeige(), fenster_id()), "100,200") << "die gespeicherte Lage gilt nicht";
    });
    const auto lage = nlohmann::json::parse(desktop_test::lesen(datei));
    EXPECT_EQ(lage["b"], 1280) << lage.dump();
    EXPECT_EQ(lage["h"], 820);
}

TEST_F(fenster, versteckt_ausserhalb_und_ohne_speichern) {
    test::UmgebungSetzen versteckt("ZELTA_FENSTER_VERSTECKT", "1");
    desktop_test::Seitenserver seite("<!doctype html><title>A</title>");
    laufen({seite.adresse(), std::nullopt, std::nullopt}, [&] {
        ASSERT_TRUE(fragen("window.ipc.postMessage('oeffnen:https://bereit.test/')", "https://bereit.test/"));
        std::vector<std::string> ids;
        ASSERT_TRUE(test::warten_bis(
            [&] { return !(ids = desktop_test::fenster_von(::getpid(), anzeige(), true)).empty(); }));
        bool gefunden = false;
        for (const auto& id : ids)
            gefunden = gefunden || lage_von(anzeige(), id) == "-32000,-32000";
        EXPECT_TRUE(gefunden);
    });
    EXPECT_FALSE(fs::exists(t.pfad() / "app" / "daten" / "fenster.json"));
}

} // namespace

namespace desktop_bruecke_fenster {

using nlohmann::json;

// The page pairs the app and presses the stop through its window messages; it reads the state the
// app hands back into window.ZELTA_HUELLE.bruecke.
TEST_F(fenster, bruecke_kopplung_und_not_aus_aus_der_seite) {
    desktop_test::Seitenserver seite(
        "<!doctype html><title>B</title><script>"
        "window.addEventListener('zelta-bruecke', function () {"
        " window.ipc.postMessage('oeffnen:https://bruecke.test/' + "
        "encodeURIComponent(JSON.stringify(window.ZELTA_HUELLE.bruecke))); });</script>");
    (void)desktop::bruecke::nachrichten_nehmen();
    desktop::bruecke::not_aus = false;
    laufen({seite.adresse(), std::nullopt, std::nullopt}, [&] {
        ASSERT_TRUE(fragen("window.ipc.postMessage('oeffnen:https://bereit.test/')", "https://bereit.test/"));
        auto zustand = fragen("window.ipc.postMessage('bruecke:' + JSON.stringify({token: 'zxpr_', server: "
                              "'https://h.example/', anderes: 1}))",
                              "https://bruecke.test/");
        ASSERT_TRUE(zustand);
        EXPECT_EQ(json::parse(entschluesseln(*zustand)),
                  (json{{"gekoppelt", true}, {"gesperrt", false}, {"verbunden", false}}));
        EXPECT_EQ(desktop_test::lesen(t.pfad() / "app" / "daten" / "bruecke.json"),
                  R"({"server":"https://h.example/","token":"zxpr_"})");

        fs::remove(geoeffnet);
        zustand = fragen("window.ipc.postMessage('bruecke:stopp')", "https://bruecke.test/");
        ASSERT_TRUE(zustand);
        EXPECT_EQ(json::parse(entschluesseln(*zustand))["gesperrt"], true);
        EXPECT_EQ(desktop::bruecke::nachrichten_nehmen(), (std::vector<json>{{{"typ", "bedienen.stopp"}}}));

        fs::remove(geoeffnet);
        zustand = fragen("window.ipc.postMessage('bruecke:weiter')", "https://bruecke.test/");
        ASSERT_TRUE(zustand);
        EXPECT_EQ(json::parse(entschluesseln(*zustand))["gesperrt"], false);
    });
}

} // namespace desktop_bruecke_fenster
