// A run's place on the PC over a real bridge link on loopback: what each tool operation sends to
// the desktop app and how its reply comes back, the new announcement of a run the app forgot, the
// absolute writes of the Main agent carried out by dash as the PC's shell would, and the runs told
// again to an app that links anew.
#include "bruecke_lauscher.hpp"
#include "chats/chats.hpp"
#include "fake_app.hpp"
#include "laeufe/laeufe.hpp"

#include <fstream>
#include <mutex>
#include <random>

#include <gtest/gtest.h>

namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using Uhr = std::chrono::steady_clock;

std::string zufall(size_t n) {
    std::mt19937 gen(41);
    std::string s(n, '\0');
    for (auto& c : s)
        c = static_cast<char>(gen());
    return s;
}

// Runs one command line with dash, as the app's shell runs a "shell" call: exit code and outputs.
json mit_dash(const test::TempOrdner& ordner, const std::string& zeile) {
    const fs::path skript = ordner.pfad() / "zeile.sh", aus = ordner.pfad() / "aus",
                   err = ordner.pfad() / "err";
    std::ofstream(skript, std::ios::binary) << zeile;
    const int rc =
        std::system(fmt::format("dash {} >{} 2>{}", skript.string(), aus.string(), err.string()).c_str());
    return {
        {"exit", WEXITSTATUS(rc)}, {"stdout", test::datei_lesen(aus)}, {"stderr", test::datei_lesen(err)}};
}

class PcLaufTest : public test::BrueckeLauscher {
  protected:
    std::mutex mutex;
    std::vector<std::pair<Uhr::time_point, json>> eingang;    // every message the app got, with its time
    std::function<std::optional<json>(const json&)> werkzeug; // the reply to one "lauf.werkzeug"

    void SetUp() override {
        starten({.id = "k"});
        lauf_extern::wartezeiten() = lauf_extern::Wartezeiten{};
    }
    void TearDown() override {
        app_.reset();
        test::BrueckeLauscher::TearDown();
    }

    void verbinden() {
        app_ = std::make_unique<test::FakeApp>(
            lauscher.port(), token, json{{"typ", "hallo"}, {"geraet_id", "pc1"}, {"pc", "Buero PC"}},
            [this](const json& n) -> std::optional<json> {
                {
                    std::lock_guard s(mutex);
                    eingang.emplace_back(Uhr::now(), n);
                }
                if (n.value("typ", "") == "lauf.werkzeug" && werkzeug)
                    return werkzeug(n);
                return std::nullopt;
            });
        // The link counts as a device from its opening on; only the handled hello gives it its name.
        ASSERT_TRUE(test::warten_bis([] { return bruecke::geraet_name("k", "Buero PC").has_value(); }));
    }
    std::vector<json> gesendet(const std::string& typ) {
        std::lock_guard s(mutex);
        std::vector<json> aus;
        for (const auto& [zeit, n] : eingang)
            if (n.value("typ", "") == typ)
                aus.push_back(n);
        return aus;
    }
    static json antwort(const json& befehl, json ergebnis) {
        return test::FakeApp::erfolg(befehl, std::move(ergebnis));
    }
    static json fehler(const json& befehl, const std::string& text) {
        return {{"typ", "antwort"}, {"id", befehl["id"]}, {"ok", false}, {"fehler", text}};
    }

    std::unique_ptr<test::FakeApp> app_;
};

TEST_F(PcLaufTest, ArgumenteModusUndAntwortformen) {
    werkzeug = [](const json& b) -> std::optional<json> {
        const std::string name = b["name"];
        if (name == "shell") {
            const std::string befehl = b["args"]["befehl"];
            if (befehl == "bruch")
                return antwort(b, {{"exit", 2.5}, {"stdout", "x"}});
            if (befehl == "ohne")
                return antwort(b, {{"stdout", 7}});
            if (befehl == "leer")
                return antwort(b, {{"exit", 0}, {"ordner", ""}});
            return antwort(b,
                           {{"exit", 3}, {"stdout", "aus"}, {"stderr", "err"}, {"ordner", "C:/w/projekt"}});
        }
        if (name == "liste")
            return antwort(b, {{"eintraege", json::array({"a", 3, "b/"})}});
        if (name == "dateien")
            return antwort(b, {{"dateien", json::array({"x.txt", json::object(), "d/y"})}});
        if (name == "lesen")
            return b["args"]["pfad"] == "kaputt" ? antwort(b, {{"daten", "#!"}})
                                                 : antwort(b, {{"daten", "aGFsbG8="}});
        if (name == "werkzeug_einrichten")
            return antwort(b, {{"name", "git"}, {"pfad", "C:/t/git"}});
        return antwort(b, json::object());
    };
    ASSERT_NO_FATAL_FAILURE(verbinden());
    lauf_pc::PcLauf ort("k", "lauf-1", "fragen");
    ort.bereich = "Webseite";
    ort.max_sekunden = 3600;

    EXPECT_EQ(ort.ortsname(), "PC");
    auto shell = ort.shell_ausfuehren("echo", 100000);
    ASSERT_EQ(shell.index(), 0u) << std::get<1>(shell);
    EXPECT_EQ(std::get<0>(shell).code, 3);
    EXPECT_EQ(std::get<0>(shell).ausgabe, "aus");
    EXPECT_EQ(std::get<0>(shell).fehlerausgabe, "err");
    EXPECT_EQ(ort.ortsname(), "PC · C:/w/projekt");
    // A reply with an empty folder keeps the one remembered.
    (void)ort.shell_ausfuehren("leer", 0);
    EXPECT_EQ(ort.ortsname(), "PC · C:/w/projekt");
    for (const auto& [befehl, code] :
         std::vector<std::pair<std::string, int32_t>>{{"bruch", -1}, {"ohne", -1}}) {
        auto r = ort.shell_ausfuehren(befehl, 5);
        ASSERT_EQ(r.index(), 0u);
        EXPECT_EQ(std::get<0>(r).code, code) << befehl;
        EXPECT_EQ(std::get<0>(r).ausgabe, befehl == "bruch" ? "x" : "") << befehl;
    }
    auto befehle = gesendet("lauf.werkzeug");
    ASSERT_EQ(befehle.size(), 4u);
    // The seconds are clamped into 1 … max; the chat's mode goes with every call, the area as given.
    EXPECT_EQ(befehle[0]["args"], (json{{"befehl", "echo"}, {"sekunden", 3600}, {"modus", "fragen"}}));
    EXPECT_EQ(befehle[1]["args"]["sekunden"], 1);
    EXPECT_EQ(befehle[0]["lauf"], "lauf-1");
    EXPECT_EQ(befehle[0]["bereich"], "Webseite");

    auto liste = ort.ordner_lesen("sub");
    ASSERT_EQ(liste.index(), 0u);
    EXPECT_EQ(std::get<0>(liste), (std::vector<std::string>{"a", "b/"}));
    auto dateien = ort.alle_dateien();
    ASSERT_EQ(dateien.index(), 0u);
    EXPECT_EQ(std::get<0>(dateien), (std::vector<std::string>{"x.txt", "d/y"}));
    auto gelesen = ort.bytes_lesen("a.txt");
    ASSERT_EQ(gelesen.index(), 0u);
    EXPECT_EQ(std::get<0>(gelesen), "hallo");
    EXPECT_EQ(std::get<1>(ort.bytes_lesen("kaputt")), "Gerät schickte keine gültigen Daten.");
    EXPECT_FALSE(ort.datei_schreiben("neu.txt", "hallo"));
    EXPECT_FALSE(ort.ordner_erstellen("d/e"));
    EXPECT_FALSE(ort.existiert("/etc/passwd"));

    // The set-up gets the place's account unless the caller named one.
    for (const auto& [args, konto] :
         std::vector<std::pair<json, json>>{{json{{"name", "git"}}, "k"},
                                            {json{{"name", "git"}, {"konto", nullptr}}, "k"},
                                            {json{{"konto", "x"}}, "x"}}) {
        auto r = ort.werkzeug_einrichten(args);
        ASSERT_EQ(r.index(), 0u);
        EXPECT_EQ(std::get<0>(r)["pfad"], "C:/t/git");
        EXPECT_EQ(gesendet("lauf.werkzeug").back()["args"]["konto"], konto) << args;
    }
    befehle = gesendet("lauf.werkzeug");
    EXPECT_EQ(befehle[8]["name"], "schreiben");
    EXPECT_EQ(befehle[8]["args"], (json{{"pfad", "neu.txt"}, {"daten", "aGFsbG8="}, {"modus", "fragen"}}));
    EXPECT_EQ(befehle[9]["args"], (json{{"pfad", "d/e"}, {"modus", "fragen"}}));

    // The explorer's place adds no mode; a mode the caller set is replaced on a run's place.
    auto fuer_explorer = lauf_pc::ordner_liste("k", "lauf-1", "sub");
    ASSERT_EQ(fuer_explorer.index(), 0u);
    EXPECT_EQ(gesendet("lauf.werkzeug").back()["args"], (json{{"pfad", "sub"}}));
    (void)lauf_pc::pc_befehl({{"pfad", "a"}, {"modus", "bypass"}}, ort, "liste", 30);
    EXPECT_EQ(gesendet("lauf.werkzeug").back()["args"], (json{{"pfad", "a"}, {"modus", "fragen"}}));

    ort.lauf_beenden();
    ASSERT_TRUE(test::warten_bis([&] { return !gesendet("lauf.ende").empty(); }));
    EXPECT_EQ(gesendet("lauf.ende")[0]["lauf"], "lauf-1");
}

TEST_F(PcLaufTest, VergessenerLaufWirdEinmalNeuAngemeldet) {
    const std::string VERGESSEN = "Lauf ist auf diesem PC nicht angemeldet (lauf.start fehlt).";
    std::atomic<bool> angemeldet{false};
    werkzeug = [&](const json& b) -> std::optional<json> {
        if (b["args"].value("befehl", "") == "immer" || !angemeldet)
            return fehler(b, VERGESSEN);
        return antwort(b, {{"exit", 0}, {"stdout", "ok"}});
    };
    ASSERT_NO_FATAL_FAILURE(verbinden());
    // The app learns of the run only from the new announcement.
    std::thread beobachter([&] {
        test::warten_bis([&] { return !gesendet("lauf.start").empty(); });
        angemeldet = true;
    });
    lauf_pc::PcLauf ort("k", "lauf-2", "bypass");
    ort.nachstarten = true;
    auto r = ort.shell_ausfuehren("echo ok", 10);
    beobachter.join();
    ASSERT_EQ(r.index(), 0u) << std::get<1>(r);
    EXPECT_EQ(std::get<0>(r).ausgabe, "ok");
    std::vector<std::pair<Uhr::time_point, json>> folge;
    {
        std::lock_guard s(mutex);
        folge = eingang;
    }
    ASSERT_EQ(folge.size(), 3u);
    EXPECT_EQ(folge[0].second["typ"], "lauf.werkzeug");
    EXPECT_EQ(folge[1].second, (json{{"typ", "lauf.start"}, {"lauf", "lauf-2"}, {"auftrag", ""}}));
    EXPECT_EQ(folge[2].second["typ"], "lauf.werkzeug");
    EXPECT_GE(folge[2].first - folge[1].first, std::chrono::milliseconds(300));
    // The same payload went out twice, each with its own request id.
    json erst = folge[0].second, zweit = folge[2].second;
    EXPECT_NE(erst["id"], zweit["id"]);
    erst.erase("id");
    zweit.erase("id");
    EXPECT_EQ(erst, zweit);

    // A second refusal after the new announcement is the caller's.
    auto nochmal = ort.shell_ausfuehren("immer", 10);
    ASSERT_EQ(nochmal.index(), 1u);
    EXPECT_EQ(std::get<1>(nochmal), VERGESSEN);
    EXPECT_EQ(gesendet("lauf.start").size(), 2u);
    EXPECT_EQ(gesendet("lauf.werkzeug").size(), 4u);

    // Without waiting for the PC the refusal comes back at once and nothing is announced.
    lauf_pc::PcLauf ohne("k", "lauf-3", "");
    EXPECT_EQ(std::get<1>(ohne.shell_ausfuehren("immer", 10)), VERGESSEN);
    EXPECT_EQ(gesendet("lauf.start").size(), 2u);
}

TEST_F(PcLaufTest, MainSchreibtAbsolutInStueckenByteGleich) {
    test::TempOrdner pc;
    werkzeug = [&](const json& b) -> std::optional<json> {
        if (b["name"] != "shell")
            return fehler(b, "unerwartet");
        return antwort(b, mit_dash(pc, b["args"]["befehl"]));
    };
    ASSERT_NO_FATAL_FAILURE(verbinden());
    lauf_pc::PcLauf main("k", "lauf-m", "bypass");
    main.absolute_pfade = true;
    main.max_sekunden = 5;
    EXPECT_TRUE(main.ist_windows());

    const fs::path ziel = pc.pfad() / "it's" / "neu.bin";
    const std::string inhalt = zufall(60000);
    ASSERT_EQ(main.windows_schreiben(ziel.string(), inhalt), std::nullopt);
    EXPECT_EQ(test::datei_lesen(ziel), inhalt);
    EXPECT_FALSE(fs::exists(ziel.string() + ".zelta-neu"));
    auto befehle = gesendet("lauf.werkzeug");
    ASSERT_EQ(befehle.size(), 4u);
    for (size_t i = 0; i < befehle.size(); ++i) {
        // The pieces neither clamp to the place's limit nor wait on anything but their own 60 s.
        EXPECT_EQ(befehle[i]["args"]["sekunden"], 60) << i;
        EXPECT_EQ(befehle[i]["args"]["befehl"], lauf_pc::schreib_befehle(ziel.string(), inhalt)[i]) << i;
    }

    // Over 5 MB nothing is sent; a failing piece ends the write and the rest is not sent.
    EXPECT_EQ(main.windows_schreiben(ziel.string(), std::string(5242881, 'x')), "Datei ist größer als 5 MB.");
    EXPECT_EQ(gesendet("lauf.werkzeug").size(), 4u);
    // A file where the folder should be: the first piece fails on the PC, even for root.
    const fs::path kein_ordner = pc.pfad() / "datei";
    std::ofstream(kein_ordner) << "x";
    const std::string daneben = (kein_ordner / "x.bin").string();
    auto fehlschlag = main.windows_schreiben(daneben, inhalt);
    ASSERT_TRUE(fehlschlag);
    EXPECT_TRUE(fehlschlag->starts_with("Kann " + daneben + " nicht schreiben: ")) << *fehlschlag;
    EXPECT_GT(fehlschlag->size(), ("Kann " + daneben + " nicht schreiben: ").size()) << *fehlschlag;
    EXPECT_EQ(gesendet("lauf.werkzeug").size(), 5u);
    // Key folders and files of the PC are refused before anything leaves.
    const size_t vorher = gesendet("lauf.werkzeug").size();
    for (const std::string pfad : {"C:/Users/a/.SSH/config", "C:/Users/a/id_ed25519.pub",
                                   "C:\\Windows\\System32\\config\\SAM", "C:/x/tresor.kdbx"}) {
        auto r = main.windows_schreiben(pfad, "x");
        ASSERT_TRUE(r) << pfad;
        EXPECT_TRUE(r->starts_with("[gesperrt] " + pfad + " wird nie beschrieben: ")) << *r;
    }
    EXPECT_EQ(gesendet("lauf.werkzeug").size(), vorher);

    // A run that is not Main on the owner's PC has no absolute paths.
    lauf_pc::PcLauf anderer("k", "lauf-a", "bypass");
    const std::string NUR_MAIN = "Absolute Pfade gibt es nur für Main auf dem Owner-PC.";
    EXPECT_FALSE(anderer.ist_windows());
    EXPECT_EQ(anderer.windows_schreiben("C:/x.txt", "x"), NUR_MAIN);
    EXPECT_EQ(std::get<1>(anderer.windows_lesen("C:/x.txt")), NUR_MAIN);
    EXPECT_EQ(std::get<1>(anderer.windows_ordner_lesen("C:/x")), NUR_MAIN);
    EXPECT_EQ(gesendet("lauf.werkzeug").size(), vorher);
}

TEST_F(PcLaufTest, FuenfMegabyteGehenNochInStueckenRaus) {
    size_t zeilen = 0;
    werkzeug = [&](const json& b) -> std::optional<json> {
        ++zeilen;
        return antwort(b, {{"exit", 0}});
    };
    ASSERT_NO_FATAL_FAILURE(verbinden());
    lauf_pc::PcLauf main("k", "lauf-m", "bypass");
    main.absolute_pfade = true;
    EXPECT_EQ(main.windows_schreiben("/home/a/gross.bin", std::string(lauf_pc::PC_DATEI_MAX, 'x')),
              std::nullopt);
    // 5242880 bytes are 6990508 base64 characters: 292 pieces of at most 24000.
    EXPECT_EQ(zeilen, 292u);
    // An empty file is one command that writes the temporary file and moves it.
    EXPECT_EQ(main.windows_schreiben("/home/a/leer", ""), std::nullopt);
    EXPECT_EQ(gesendet("lauf.werkzeug").back()["args"]["befehl"],
              "set -e;mkdir -p \"$(dirname '/home/a/leer')\";printf %s '' | base64 -d > "
              "'/home/a/leer.zelta-neu';mv -f "
              "'/home/a/leer.zelta-neu' '/home/a/leer'");
}

TEST_F(PcLaufTest, AbsolutLesenUndListen) {
    ASSERT_NO_FATAL_FAILURE(verbinden());
    // pc.lesen and pc.liste are no run commands: the app answers them by path.
    app_.reset();
    app_ = std::make_unique<test::FakeApp>(
        lauscher.port(), token, json{{"typ", "hallo"}, {"geraet_id", "pc1"}, {"pc", "Buero PC"}},
        [](const json& n) -> std::optional<json> {
            const std::string typ = n.value("typ", "");
            const std::string pfad = n["args"].value("pfad", "");
            if (typ == "pc.lesen")
                return pfad == "C:/ohne"     ? antwort(n, json::object())
                       : pfad == "C:/kaputt" ? antwort(n, {{"daten", "#!"}})
                                             : antwort(n, {{"daten", "aGFsbG8="}});
            if (typ == "pc.liste")
                return antwort(n, {{"eintraege", json::array({{{"pfad", "C:/x/y/"}, {"ordner", true}},
                                                              {{"pfad", "C:/x/z.txt"}},
                                                              {{"ordner", true}}})}});
            return std::nullopt;
        });
    ASSERT_TRUE(test::warten_bis([] { return bruecke::geraet_name("k", "Buero PC").has_value(); }));
    lauf_pc::PcLauf main("k", "lauf-m", "bypass");
    main.absolute_pfade = true;
    EXPECT_EQ(std::get<0>(main.windows_lesen("C:\\a.txt")), "hallo");
    EXPECT_EQ(std::get<0>(main.windows_lesen("C:/ohne")), "");
    EXPECT_EQ(std::get<1>(main.windows_lesen("C:/kaputt")), "Gerät schickte keine gültigen Daten.");
    auto liste = main.windows_ordner_lesen("C:/x");
    ASSERT_EQ(liste.index(), 0u) << std::get<1>(liste);
    EXPECT_EQ(std::get<0>(liste), (std::vector<std::string>{"y/", "z.txt"}));
    // Backslashes reach the app as "/".
    EXPECT_EQ(app_->empfangen()[0]["args"]["pfad"], "C:/a.txt");

    // The file tools take the owner's Windows paths on Main's place; on any other place such a path
    // lies outside the run's folder.
    werkzeuge::Werkzeugumgebung u;
    u.arbeitsordner = ordner.pfad() / "lokal";
    u.ort = std::make_shared<lauf_pc::PcLauf>("k", "lauf-m", "bypass");
    auto anders = werkzeuge::werkzeug_ausfuehren("lesen", u, {{"pfad", "c:/a.txt"}});
    EXPECT_TRUE(anders.fehler);
    EXPECT_TRUE(anders.text.starts_with("[ausserhalb_arbeitsordner]")) << anders.text;
    auto haupt = std::make_shared<lauf_pc::PcLauf>("k", "lauf-m", "bypass");
    haupt->absolute_pfade = true;
    u.ort = haupt;
    auto gelesen = werkzeuge::werkzeug_ausfuehren("lesen", u, {{"pfad", "c:/a.txt"}});
    EXPECT_FALSE(gelesen.fehler) << gelesen.text;
    EXPECT_NE(gelesen.text.find("hallo"), std::string::npos) << gelesen.text;
    EXPECT_EQ(app_->empfangen().back()["args"]["pfad"], "C:/a.txt");
    auto werkzeug_liste = werkzeuge::werkzeug_ausfuehren("liste", u, {{"pfad", "C:\\x"}});
    EXPECT_EQ(werkzeug_liste.text, "y/\nz.txt") << werkzeug_liste.text;
}

TEST_F(PcLaufTest, NeuVerbundeneAppHoertVonDenLaufendenLaeufen) {
    {
        auto laeufe = zustand.laeufe->sperren();
        auto eintrag = [](std::string id, std::string ort, std::optional<std::string> konto) {
            ereignisse::LaufEintrag e;
            e.nachricht_id = std::move(id);
            e.ort = std::move(ort);
            e.pc_konto = std::move(konto);
            return e;
        };
        laeufe->emplace("c1", eintrag("m1", "pc", "k"));
        laeufe->emplace("c2", eintrag("m2", "pc", "k"));
        laeufe->emplace("c3", eintrag("m3", "pc", "fremd"));
        laeufe->emplace("c4", eintrag("m4", "node", "k"));
        laeufe->emplace("c5", eintrag("m5", "pc", std::nullopt));
    }
    ASSERT_NO_FATAL_FAILURE(verbinden());
    ASSERT_TRUE(test::warten_bis([&] { return app_->alle().size() >= 3; }));
    const auto alle = app_->alle();
    ASSERT_EQ(alle.size(), 3u);
    std::vector<std::string> reihe;
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(alle[i]["typ"], "lauf.start");
        EXPECT_EQ(alle[i]["auftrag"], "");
        reihe.push_back(alle[i]["lauf"]);
    }
    std::vector<std::string> sortiert = reihe;
    std::sort(sortiert.begin(), sortiert.end());
    EXPECT_EQ(sortiert, (std::vector<std::string>{"m1", "m2"}));
    EXPECT_EQ(alle[2], (json{{"typ", "lauf.liste"}, {"laeufe", reihe}}));
    zustand.laeufe->sperren()->clear();

    // Without such runs the list is empty.
    app_.reset();
    ASSERT_TRUE(test::warten_bis([] { return bruecke::geraete_liste("k").empty(); }));
    ASSERT_NO_FATAL_FAILURE(verbinden());
    ASSERT_TRUE(test::warten_bis([&] { return !app_->alle().empty(); }));
    EXPECT_EQ(app_->alle()[0], (json{{"typ", "lauf.liste"}, {"laeufe", json::array()}}));
}

TEST_F(PcLaufTest, WartetAufDenPcBevorErSendet) {
    lauf_extern::wartezeiten().pc_warten = std::chrono::milliseconds(5000);
    lauf_extern::wartezeiten().pc_takt = std::chrono::milliseconds(20);
    werkzeug = [](const json& b) -> std::optional<json> {
        return antwort(b, {{"exit", 0}, {"stdout", "da"}});
    };
    lauf_pc::PcLauf ort("k", "lauf-w", "bypass");
    ort.nachstarten = true;
    // The app links only while the call already waits for it.
    std::thread spaeter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        verbinden();
    });
    auto r = ort.shell_ausfuehren("echo da", 5);
    spaeter.join();
    ASSERT_EQ(r.index(), 0u) << std::get<1>(r);
    EXPECT_EQ(std::get<0>(r).ausgabe, "da");

    // Without an app the wait ends after its time and the bridge's text comes back.
    app_.reset();
    ASSERT_TRUE(test::warten_bis([] { return bruecke::geraete_liste("k").empty(); }));
    lauf_extern::wartezeiten().pc_warten = std::chrono::milliseconds(200);
    const auto beginn = Uhr::now();
    auto ohne = ort.shell_ausfuehren("echo", 5);
    EXPECT_GE(Uhr::now() - beginn, std::chrono::milliseconds(200));
    EXPECT_EQ(std::get<1>(ohne), bruecke::APP_NICHT_VERBUNDEN);
}

// The screen of a run on the PC goes only over the bridge: without an app the bridge's text comes
// back at once and nothing runs on this machine.
TEST_F(PcLaufTest, BildschirmOhneAppNurDerTextDerBruecke) {
    lauf_pc::PcLauf ort("k", "lauf-b", "bypass");
    EXPECT_EQ(ort.pc_lauf_id(), "lauf-b");
    EXPECT_EQ(std::get<1>(ort.bildschirm_aktion({{"aktion", "warten"}, {"ms", 0}})),
              bruecke::APP_NICHT_VERBUNDEN);
    EXPECT_EQ(std::get<1>(ort.bildschirm_foto(nullptr)), bruecke::APP_NICHT_VERBUNDEN);
}

// A linked app that stays silent: the screen action and the photo of the run wait the run's screen
// time (125 s, scaled down here as the server's time scale does) and then give up with the
// bridge's time-out text; both went to the app with the run named.
TEST_F(PcLaufTest, BildschirmWartetDieBildschirmzeitAufDieApp) {
    EXPECT_EQ(lauf_extern::wartezeiten().bildschirm, std::chrono::seconds(125));
    lauf_extern::wartezeiten_skalieren(2); // 125 s become 250 ms
    verbinden();
    lauf_pc::PcLauf ort("k", "lauf-s", "bypass");
    for (int foto = 0; foto < 2; ++foto) {
        const auto beginn = Uhr::now();
        auto r = foto ? ort.bildschirm_foto(json::array({0, 0, 10, 10}))
                      : ort.bildschirm_aktion({{"aktion", "warten"}, {"ms", 0}});
        const auto dauer = Uhr::now() - beginn;
        EXPECT_GE(dauer, std::chrono::milliseconds(250)) << foto;
        EXPECT_LT(dauer, std::chrono::seconds(10)) << foto;
        ASSERT_EQ(r.index(), 1u) << foto;
        EXPECT_EQ(std::get<1>(r), "Keine Antwort von der Desktop-App (Zeitlimit).") << foto;
    }
    const auto aktion = gesendet("bedienen.aktion");
    ASSERT_EQ(aktion.size(), 1u);
    EXPECT_EQ(aktion[0]["lauf"], "lauf-s");
    EXPECT_EQ(aktion[0]["aktion"], json({{"aktion", "warten"}, {"ms", 0}}));
    const auto foto = gesendet("bedienen.foto");
    ASSERT_EQ(foto.size(), 1u);
    EXPECT_EQ(foto[0]["bereich"], json::array({0, 0, 10, 10}));
    lauf_extern::wartezeiten_skalieren(1000);
}

} // namespace
