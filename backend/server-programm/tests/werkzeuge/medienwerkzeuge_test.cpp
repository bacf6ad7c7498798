// Media tools on the remote place: the dummy node runs the helper scripts in a local folder, the
// text recognition reads real images and PDF pages with tesseract.
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "db/db.hpp"
#include "lib/lib.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"
#include "werkzeuge/werkzeuge.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Draws pages of text with a real font: "png <datei> <text>" or "pdf <datei> <text>…".
constexpr const char* BILDER = R"PY(import sys
from PIL import Image, ImageDraw, ImageFont
schrift = ImageFont.truetype("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", 44)
def seite(text):
    bild = Image.new("RGB", (1100, 260), "white")
    ImageDraw.Draw(bild).text((40, 100), text, fill="black", font=schrift)
    return bild
art, ziel, texte = sys.argv[1], sys.argv[2], sys.argv[3:]
if art == "png":
    seite(texte[0]).save(ziel)
else:
    seiten = [seite(t) for t in texte]
    seiten[0].save(ziel, save_all=True, append_images=seiten[1:], resolution=100)
)PY";

void bild_malen(const std::vector<std::string>& argumente) {
    lib::ProzessAuftrag a;
    a.programm = "/usr/bin/python3";
    a.argumente = {"-c", BILDER};
    a.argumente.insert(a.argumente.end(), argumente.begin(), argumente.end());
    a.umgebung = lib::umgebung_uebernehmen({"PATH", "HOME"});
    auto e = lib::prozess_ausfuehren(a, {}, {});
    ASSERT_EQ(e.exit_code, 0) << e.fehler << e.fehlerausgabe;
}

// A place that answers every command with one fixed output and keeps the last command.
class FesterOrt final : public werkzeuge::Werkzeugort {
  public:
    explicit FesterOrt(std::string ausgabe, int32_t code = 0) : ausgabe_(std::move(ausgabe)), code_(code) {}
    std::variant<werkzeuge::BefehlErgebnis, std::string> shell_ausfuehren(const std::string& befehl,
                                                                          uint64_t) const override {
        std::lock_guard sperre(mutex_);
        letzter_ = befehl;
        ++anzahl_;
        return werkzeuge::BefehlErgebnis{ausgabe_, code_, ""};
    }
    std::string letzter() const {
        std::lock_guard sperre(mutex_);
        return letzter_;
    }
    size_t anzahl() const {
        std::lock_guard sperre(mutex_);
        return anzahl_;
    }
    std::variant<std::string, std::string> bytes_lesen(std::string_view) const override {
        return std::variant<std::string, std::string>(std::in_place_index<1>, "nicht hier");
    }
    std::string beschreibung() const override { return "fest"; }
    std::string ortsname() const override { return "NODE"; }

  private:
    std::string ausgabe_;
    int32_t code_;
    mutable std::mutex mutex_;
    mutable std::string letzter_;
    mutable size_t anzahl_ = 0;
};

// The job's state once it no longer runs (the last state seen when it still runs after 100 s).
std::string stand_nach_ende(const std::string& konto, const std::string& kennung) {
    std::string stand;
    test::warten_bis(
        [&] {
            stand = werkzeuge::befehl_status(konto, kennung).text;
            return stand.find("läuft noch") == std::string::npos;
        },
        std::chrono::seconds(100));
    return stand;
}

class Medienwerkzeuge : public ::testing::Test {
  protected:
    test::TempOrdner tmp;
    // The system's interpreter first: it carries the imaging library of the Debian packages.
    test::UmgebungSetzen pfad{"PATH", "/usr/bin:/bin:" + lib::umgebung_lesen("PATH").value_or("")};
    werkzeuge::Werkzeugumgebung u;
    fs::path knoten; // the dummy node's folder for the node folder "/srv/knoten/k1"
    void SetUp() override {
        werkzeuge::shell_programm_setzen(ZELTA_SERVER_PROGRAMM);
        u.arbeitsordner = tmp.pfad() / "arbeit";
        u.konto = "k1";
        u.ort = werkzeuge::node::attrappe_bauen(tmp.pfad() / "attrappe", "/srv/knoten/k1/");
        knoten = tmp.pfad() / "attrappe" / "srv" / "knoten" / "k1";
        fs::create_directories(knoten);
    }
    werkzeuge::Ausfuehrung rufen(const std::string& name, const json& a) {
        return werkzeuge::werkzeug_ausfuehren(name, u, a);
    }
};

TEST(BildTextPruefung, DateiUndSeiten) {
    const std::string aussen = "Die Datei muss im Arbeitsordner liegen (relativer Pfad).";
    struct Fall {
        std::optional<std::string> datei;
        std::string erwartet;
        bool fehler;
    };
    for (const auto& f : std::vector<Fall>{{"shot.png", "shot.png", false},
                                           {" ././shot.png ", "shot.png", false},
                                           {"bilder\\shot.png", "bilder\\shot.png", false},
                                           {"a/..b/shot.png", "a/..b/shot.png", false},
                                           {"/shot.png", aussen, true},
                                           {"\\shot.png", aussen, true},
                                           {"C:shot.png", aussen, true},
                                           {"a/../shot.png", aussen, true},
                                           {"a\\..\\shot.png", aussen, true},
                                           {"  ", "Feld „datei“ fehlt.", true},
                                           {std::nullopt, "Feld „datei“ fehlt.", true}}) {
        auto r = werkzeuge::bild_text_datei_pruefen(f.datei);
        ASSERT_EQ(r.index(), f.fehler ? 1u : 0u) << f.datei.value_or("(keins)");
        EXPECT_EQ(f.fehler ? std::get<1>(r) : std::get<0>(r), f.erwartet);
    }
    const std::string nur = "seiten: nur Zahlen, Bindestrich und Komma, z. B. 2 oder 1-3.";
    for (const auto& [seiten, erwartet, fehler] :
         std::vector<std::tuple<std::optional<std::string>, std::string, bool>>{{std::nullopt, "-", false},
                                                                                {" ", "-", false},
                                                                                {"1-3, 5", "1-3,5", false},
                                                                                {"2 a", nur, true},
                                                                                {"1;3", nur, true}}) {
        auto r = werkzeuge::seitenbereich_lesen(seiten);
        ASSERT_EQ(r.index(), fehler ? 1u : 0u) << seiten.value_or("(keins)");
        EXPECT_EQ(fehler ? std::get<1>(r) : std::get<0>(r), erwartet);
    }
}

TEST(BildTextPruefung, ErgebnisBloecke) {
    const std::string hinweis =
        "(kein lesbarer Text erkannt. Das Bild ist vielleicht zu klein, unscharf oder hat "
        "keinen Text. Ein größeres oder schärferes Bild hochladen.)\n";
    json pdf = {{"ok", true},
                {"seiten", json::array({{{"seite", 2}, {"text", "  Rechnung 12\n"}},
                                        {{"seite", 3}, {"text", "a1 ."}},
                                        {{"seite", 4}, {"text", "Öß1"}}})}};
    EXPECT_EQ(werkzeuge::ocr_ergebnis_lesen(pdf, "scan.pdf"), "--- scan.pdf, Seite 2 ---\nRechnung 12\n"
                                                              "--- scan.pdf, Seite 3 ---\n" +
                                                                  hinweis +
                                                                  "--- scan.pdf, Seite 4 ---\nÖß1\n");
    json bild = {{"ok", true}, {"seiten", json::array({{{"seite", nullptr}, {"text", "Hallo"}}})}};
    EXPECT_EQ(werkzeuge::ocr_ergebnis_lesen(bild, "bilder/x.png"), "--- bilder/x.png ---\nHallo\n");
    EXPECT_EQ(werkzeuge::ocr_ergebnis_lesen(json::object(), "x.png"), "");
}

TEST(BildTextPruefung, AntwortDesOrtsLesen) {
    struct Fall {
        std::string ausgabe;
        std::string erwartet_anfang;
    };
    for (const auto& f : std::vector<Fall>{
             {"Traceback: kaputt\n", "OCR-Werkzeug ohne Ergebnis: Traceback: kaputt\n[Exit-Code 1] (NODE)"},
             {"vorher\n@@JSON@@{\"ok\": tru", "Ergebnis unlesbar: "},
             {"@@JSON@@@@JSON@@{\"fehler\": \"Datei nicht gefunden: x.png\"}\n",
              "Datei nicht gefunden: x.png"}}) {
        werkzeuge::Werkzeugumgebung u;
        auto ort = std::make_shared<FesterOrt>(f.ausgabe, 1);
        u.ort = ort;
        auto r = werkzeuge::bild_text_lesen(u, {{"datei", "./x.png"}, {"seiten", "1 - 3, 5"}});
        EXPECT_TRUE(r.fehler);
        EXPECT_EQ(r.text.substr(0, f.erwartet_anfang.size()), f.erwartet_anfang) << r.text;
        // The script goes with the command; file and pages as shell words.
        EXPECT_NE(ort->letzter().find("<<'ZELTA_OCR_ENDE'\n" + std::string(werkzeuge::ocr_skript()) +
                                      "\nZELTA_OCR_ENDE\n"),
                  std::string::npos);
        EXPECT_NE(ort->letzter().find("bild-text/skript/bild_text_lesen.py 'x.png' '1-3,5' bild-text/"),
                  std::string::npos)
            << ort->letzter();
    }
    // The start of a long answer without result line is quoted with 300 characters.
    werkzeuge::Werkzeugumgebung u;
    u.ort = std::make_shared<FesterOrt>(std::string(400, 'x'));
    EXPECT_EQ(werkzeuge::bild_text_lesen(u, {{"datei", "x.png"}}).text,
              "OCR-Werkzeug ohne Ergebnis: " + std::string(300, 'x'));
}

TEST_F(Medienwerkzeuge, OhneOrtAbgelehnt) {
    u.ort = nullptr;
    auto r = rufen("bild_text_lesen", {{"datei", "scan.png"}});
    EXPECT_TRUE(r.fehler);
    EXPECT_EQ(r.text,
              "bild_text_lesen läuft nur auf der NODE oder unter Linux, nicht auf diesem Windows-Rechner.");
}

TEST_F(Medienwerkzeuge, AttrappeFuehrtShellImKnotenordnerAus) {
    ASSERT_EQ(u.ort->ortsname(), "NODE");
    EXPECT_EQ(u.ort->wurzel_pfad(), std::optional<std::string>("/srv/knoten/k1"));
    auto r =
        werkzeuge::node::datei_werkzeug_starten(*u.ort, "shell", {{"befehl", "pwd; echo fehl >&2; exit 2"}});
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->fehler);
    EXPECT_EQ(r->text, fs::canonical(knoten).string() + "\n\n[stderr]\nfehl\n[Exit-Code 2] (NODE)");
    EXPECT_FALSE(werkzeuge::node::datei_werkzeug_starten(*u.ort, "bild_erzeugen", json::object()));
    { std::ofstream(knoten / "a.txt") << "inhalt"; }
    EXPECT_EQ(std::get<0>(u.ort->bytes_lesen("a.txt")), "inhalt");
    EXPECT_EQ(u.ort->bytes_lesen("../k1/a.txt").index(), 1u);
    // The base folder stands for "/" itself, and then names no node folder.
    auto wurzel = werkzeuge::node::attrappe_bauen(tmp.pfad() / "attrappe", "/");
    EXPECT_EQ(wurzel->beschreibung(), (tmp.pfad() / "attrappe").string());
    EXPECT_FALSE(wurzel->wurzel_pfad());
}

// The run's context gets the dummy node from the settings: for the account named as the node's, its
// node root below the dummy's folder; for others the folder itself; without the setting, no place.
class KontextOrt : public test::DatenbankTest {};

TEST_F(KontextOrt, AttrappeAusDenEinstellungen) {
    auto db = datenbank->sperren();
    auto& v = db.verbindung();
    EXPECT_FALSE(werkzeuge::umgebung_bauen(v, true, "k1", ordner.pfad() / "arbeit").ort);
    db::einstellung_setzen(v, "node.attrappe_ordner", "   ");
    EXPECT_FALSE(werkzeuge::umgebung_bauen(v, true, "k1", ordner.pfad() / "arbeit").ort);
    db::einstellung_setzen(v, "node.attrappe_ordner", " " + (ordner.pfad() / "att").string() + " ");
    db::einstellung_setzen(v, "node.wurzel", "/srv/n/");
    db::einstellung_setzen(v, "node.konto", "k1");
    auto eigen = werkzeuge::umgebung_bauen(v, true, "k1", ordner.pfad() / "arbeit").ort;
    ASSERT_TRUE(eigen);
    EXPECT_EQ(eigen->ortsname(), "NODE");
    EXPECT_EQ(eigen->beschreibung(), (ordner.pfad() / "att" / "srv" / "n").string());
    EXPECT_EQ(eigen->wurzel_pfad(), std::optional<std::string>("/srv/n"));
    auto fremd = werkzeuge::umgebung_bauen(v, true, "k2", ordner.pfad() / "arbeit").ort;
    ASSERT_TRUE(fremd);
    EXPECT_EQ(fremd->beschreibung(), (ordner.pfad() / "att").string());
    EXPECT_FALSE(fremd->wurzel_pfad());
}

TEST_F(Medienwerkzeuge, BildTextEinesBildes) {
    bild_malen({"png", (knoten / "scan.png").string(), "Zelta Rechnung 2026"});
    auto r = rufen("bild_text_lesen", {{"datei", "./scan.png"}});
    ASSERT_FALSE(r.fehler) << r.text;
    EXPECT_EQ(r.text.rfind("--- scan.png ---\n", 0), 0u) << r.text;
    EXPECT_NE(r.text.find("Rechnung 2026"), std::string::npos) << r.text;
    // Each call has its own run folder beside the script; a PNG leaves no page image behind.
    EXPECT_TRUE(fs::is_regular_file(knoten / "bild-text" / "skript" / "bild_text_lesen.py"));

    auto fehlt = rufen("bild_text_lesen", {{"datei", "nichts.png"}});
    EXPECT_TRUE(fehlt.fehler);
    EXPECT_EQ(fehlt.text, "Datei nicht gefunden: nichts.png");
    { std::ofstream(knoten / "notiz.txt") << "Text"; }
    EXPECT_EQ(rufen("bild_text_lesen", {{"datei", "notiz.txt"}}).text,
              "Nur Bilder (png, jpg, tif, bmp, gif, webp) oder PDF.");
}

TEST_F(Medienwerkzeuge, BildTextVonPdfSeiten) {
    std::vector<std::string> args = {"pdf", (knoten / "akte.pdf").string()};
    for (int i = 1; i <= 21; ++i)
        args.push_back(i == 2 ? "Vertrag Seite zwei" : i == 3 ? "Anlage drei" : "Blatt " + std::to_string(i));
    bild_malen(args);
    auto r = rufen("bild_text_lesen", {{"datei", "akte.pdf"}, {"seiten", "3, 2"}});
    ASSERT_FALSE(r.fehler) << r.text;
    const size_t drei = r.text.find("--- akte.pdf, Seite 3 ---\n");
    const size_t zwei = r.text.find("--- akte.pdf, Seite 2 ---\n");
    ASSERT_EQ(drei, 0u) << r.text;
    ASSERT_NE(zwei, std::string::npos) << r.text;
    EXPECT_NE(r.text.find("Anlage drei"), std::string::npos) << r.text;
    EXPECT_NE(r.text.find("Vertrag Seite zwei", zwei), std::string::npos) << r.text;
    // Page images are deleted after reading.
    for (const auto& e : fs::recursive_directory_iterator(knoten / "bild-text"))
        EXPECT_NE(e.path().extension(), ".png") << e.path();

    struct Fall {
        std::string seiten, text;
    };
    for (const auto& f : std::vector<Fall>{{"1-21", "Höchstens 20 Seiten je Aufruf."},
                                           {"22", "Seite 22 gibt es nicht (das PDF hat 21 Seiten)."},
                                           {"3-2", "Seite 3-2 gibt es nicht (das PDF hat 21 Seiten)."},
                                           {"1--2", "Seitenangabe nicht lesbar: 1--2"}}) {
        auto f_r = rufen("bild_text_lesen", {{"datei", "akte.pdf"}, {"seiten", f.seiten}});
        EXPECT_TRUE(f_r.fehler);
        EXPECT_EQ(f_r.text, f.text);
    }
}

TEST(VideoPruefung, ArgumenteInDerReihenfolge) {
    const std::string aussen = "Die Datei muss im Arbeitsordner liegen, z. B. anhaenge/video.m4v.";
    const std::string kein_node =
        "video_auswerten läuft nur auf der NODE oder unter Linux, nicht auf diesem Windows-Rechner.";
    const std::string lang = "Der Zeitraum ist länger als 3 Stunden.";
    auto zeit = [](const std::string& t) {
        return "Zeit „" + t + "“ nicht lesbar. Format: 00:10:00, 10:30 oder Sekunden.";
    };
    struct Fall {
        json argumente;
        std::string text;
    };
    for (const auto& f : std::vector<Fall>{
             {json::object(), "Feld „quelle“ fehlt."},
             {{{"quelle", "C:\\x.mp4"}}, aussen},
             {{{"quelle", "/tmp/x.mp4"}}, aussen},
             {{{"quelle", "a/../../x.mp4"}}, aussen},
             {{{"quelle", "HTTP://example.org/v"}}, aussen},
             {{{"quelle", "a.mp4"}, {"bild_abstand_s", 0}},
              "„bild_abstand_s“ muss zwischen 1 und 3600 Sekunden liegen."},
             {{{"quelle", "a.mp4"}, {"bild_abstand_s", 3601}},
              "„bild_abstand_s“ muss zwischen 1 und 3600 Sekunden liegen."},
             {{{"quelle", "a.mp4"}, {"bild_abstand_s", 2.5}, {"von", "10:75"}}, zeit("10:75")},
             {{{"quelle", "a.mp4"}, {"bis", "1::2"}}, zeit("1::2")},
             {{{"quelle", "a.mp4"}, {"von", "1:2:3:4"}}, zeit("1:2:3:4")},
             {{{"quelle", "a.mp4"}, {"von", "1 0"}}, zeit("1 0")},
             {{{"quelle", "a.mp4"}, {"von", "99999999999999999999"}}, zeit("99999999999999999999")},
             {{{"quelle", "a.mp4"}, {"von", "100"}, {"bis", "100"}}, "„von“ muss vor „bis“ liegen."},
             {{{"quelle", "a.mp4"}, {"von", "1:30:00"}, {"bis", "4:31:00"}}, lang},
             {{{"quelle", "a.mp4"}, {"von", 90}, {"bis", "4:31:00"}}, kein_node},
             {{{"quelle", "a.mp4"}, {"ausgabe", "XLSX"}}, "ausgabe: xlsx, docx oder beide."},
             // Everything above passes; only the missing node is left.
             {{{"quelle", " anhaenge\\clip.mp4 "}, {"bild_abstand_s", "5"}, {"ausgabe", " docx "}},
              kein_node},
             {{{"quelle", "a.mp4"}, {"von", "1:00:00"}, {"bis", "4:00:00"}}, kein_node},
             {{{"quelle", "a.mp4"}, {"bis", "99:00:00"}}, kein_node}}) {
        werkzeuge::Werkzeugumgebung u;
        auto r = werkzeuge::werkzeug_ausfuehren("video_auswerten", u, f.argumente);
        EXPECT_TRUE(r.fehler);
        EXPECT_EQ(r.text, f.text) << f.argumente.dump();
    }
    auto q = std::get<werkzeuge::video::Quelle>(werkzeuge::video::quelle_pruefen(" anhaenge\\clip.mp4 "));
    EXPECT_FALSE(q.adresse);
    EXPECT_EQ(q.text, "anhaenge/clip.mp4");
    EXPECT_EQ(std::get<werkzeuge::video::Quelle>(werkzeuge::video::quelle_pruefen("./././a.mp4")).text,
              "a.mp4");
    for (const auto& [text, s] : std::vector<std::pair<std::string, uint64_t>>{
             {"00:10:00", 600}, {"10:30", 630}, {" 45 ", 45}, {"90:00", 5400}})
        EXPECT_EQ(std::get<uint64_t>(werkzeuge::video::zeit_lesen(text)), s) << text;
    EXPECT_FALSE(werkzeuge::video::zeitraum_pruefen(0, 10800));
    // The source is the only quoted value of the call.
    EXPECT_EQ(
        werkzeuge::video::befehl_bauen("video-auswerten/ab", "url", "https://x/it's", 30, 10, std::nullopt,
                                       "beide"),
        "\"$PY\" -I video-auswerten/skript/video_auswerten.py url 'https://x/it'\\''s' video-auswerten/ab 30 "
        "10 - . beide");
}

TEST(VideoPruefung, UebersichtUndErgebnis) {
    json zeilen = json::array();
    for (int i = 0; i < 49; ++i)
        zeilen.push_back({{"zeit", "00:00:0" + std::to_string(i % 10)},
                          {"bildtext", "Folie\n\n  " + std::to_string(i)},
                          {"gesprochen", std::string(150, 'g')}});
    json e = {{"titel", "Vortrag"},
              {"dauer_s", 3725},
              {"von_s", 0},
              {"bis_s", 3725},
              {"sprache", "de"},
              {"bilder_gesamt", 60},
              {"zeilen", zeilen},
              {"tabelle", "Vortrag-auswertung.xlsx"},
              {"csv", nullptr},
              {"word", "Vortrag-auswertung.docx"},
              {"hinweis", "Keine Standbilder entstanden."}};
    const std::string text = werkzeuge::video::uebersicht_bauen(e, "abc");
    EXPECT_EQ(text.rfind("Video: Vortrag\nDauer: 01:02:05 · Ausschnitt 00:00:00–01:02:05 · Sprache: de\n"
                         "Standbilder: 60 · Folien in der Tabelle: 49 (gleiche Folien übersprungen)\n"
                         "Excel: Vortrag-auswertung.xlsx\nWord: Vortrag-auswertung.docx\n"
                         "Ganze Abschrift: video-auswerten/abc/abschrift.txt\n\n"
                         "Übersicht [Zeit] Bildtext | Gesprochen:\n[00:00:00] Folie 0 | " +
                             std::string(100, 'g') + "\n",
                         0),
              0u)
        << text;
    EXPECT_NE(text.find("[00:00:07] Folie 47 |"), std::string::npos);
    EXPECT_EQ(text.find("Folie 48 |"), std::string::npos);
    EXPECT_TRUE(
        text.ends_with("… 1 weitere Zeilen stehen in der Tabelle.\nHinweis: Keine Standbilder entstanden.\n"))
        << text;
    EXPECT_TRUE(
        werkzeuge::video::uebersicht_bauen(json::object(), "x").ends_with("(keine Folie mit Text)\n"));

    auto fehler = werkzeuge::video::ergebnis_lesen(
        "FERTIG\n@@JSON@@{\"fehler\": \"Datei nicht gefunden: a.mp4\"}\n", "x");
    EXPECT_EQ(std::get<1>(fehler), "Datei nicht gefunden: a.mp4");
    auto ohne = werkzeuge::video::ergebnis_lesen("FERTIG\n\nTraceback (most recent call last)", "x");
    EXPECT_EQ(std::get<1>(ohne), "Video-Werkzeug ohne Ergebnis: FERTIG\n\nTraceback (most recent call last)");
}

TEST(VideoPruefung, StartNichtBestaetigt) {
    werkzeuge::Werkzeugumgebung u;
    u.ort = std::make_shared<FesterOrt>("sh: python3: not found", 127);
    auto r = werkzeuge::werkzeug_ausfuehren("video_auswerten", u, {{"quelle", "a.mp4"}});
    EXPECT_TRUE(r.fehler);
    EXPECT_EQ(r.text, "Video-Lauf nicht gestartet: sh: python3: not found\n[Exit-Code 127] (NODE)");
}

// A run that never ends is given up after 14400 seconds of beats, and its process on the node ends.
TEST(VideoPruefung, LaufOhneEndeNachDerGrenzeBeendet) {
    werkzeuge::Werkzeugumgebung u;
    u.konto = "k1";
    u.video_takt = std::chrono::milliseconds(1);
    auto ort = std::make_shared<FesterOrt>("LAEUFT\nGESTARTET");
    u.ort = ort;
    auto r =
        werkzeuge::werkzeug_ausfuehren("video_auswerten", u, {{"quelle", "https://example.org/v?a='b'"}});
    ASSERT_FALSE(r.fehler) << r.text;
    const std::string kennung = r.text.substr(r.text.find("bg-"), 15);
    const std::string stand = stand_nach_ende("k1", kennung);
    EXPECT_EQ(
        stand,
        "„video_auswerten: https://example.org/v?a='b'“: Zeitlimit 14400 s überschritten, Befehl beendet.");
    // The start, 960 beats, and the end of the run.
    EXPECT_EQ(ort->anzahl(), 962u);
    EXPECT_EQ(ort->letzter(),
              "kill -TERM \"$(cat video-auswerten/" + kennung.substr(3) + "/pid.txt)\" 2>/dev/null");
}

// A video with a tone and two slides, evaluated on the dummy node; the speech model is a stand-in
// module in an environment of the system's interpreter, as faster-whisper has no Debian package.
TEST_F(Medienwerkzeuge, VideoAuswertenAufDerAttrappe) {
    const fs::path venv = tmp.pfad() / "venv";
    auto laufen = [](std::string programm, std::vector<std::string> argumente) {
        lib::ProzessAuftrag a;
        a.programm = std::move(programm);
        a.argumente = std::move(argumente);
        a.umgebung = lib::umgebung_uebernehmen({"PATH", "HOME"});
        auto e = lib::prozess_ausfuehren(a, {}, {});
        EXPECT_EQ(e.exit_code, 0) << a.programm << ": " << e.fehler << e.fehlerausgabe;
    };
    laufen("/usr/bin/python3", {"-m", "venv", "--without-pip", "--system-site-packages", venv.string()});
    {
        std::ofstream(venv / "lib" / "python3.11" / "site-packages" / "faster_whisper.py") << R"PY(
class _Segment:
    def __init__(self, start, text):
        self.start, self.text = start, text
class _Info:
    language = "de"
class WhisperModel:
    def __init__(self, name, device, compute_type, cpu_threads, download_root):
        assert (name, device, compute_type) == ("small", "cpu", "int8")
    def transcribe(self, ton, vad_filter):
        return iter([_Segment(1.0, " Guten Tag "), _Segment(7.5, "=Summe der Kosten")]), _Info()
)PY";
    }
    const std::string schrift = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
    laufen("ffmpeg", {"-nostdin",
                      "-loglevel",
                      "error",
                      "-y",
                      "-f",
                      "lavfi",
                      "-i",
                      "color=c=white:s=640x360:d=12",
                      "-f",
                      "lavfi",
                      "-i",
                      "sine=frequency=440:duration=12",
                      "-vf",
                      "drawtext=fontfile=" + schrift +
                          ":text='Erste Folie Umsatz':fontsize=40:x=40:y=150:enable='lt(t,6)'," +
                          "drawtext=fontfile=" + schrift +
                          ":text='Zweite Folie Kosten':fontsize=40:x=40:y=150:enable='gte(t,6)'",
                      "-c:v",
                      "libx264",
                      "-pix_fmt",
                      "yuv420p",
                      "-c:a",
                      "aac",
                      "-shortest",
                      (knoten / "clip.mp4").string()});
    test::UmgebungSetzen mit_venv("PATH", (venv / "bin").string() + ":/usr/bin:/bin");
    u.video_takt = std::chrono::milliseconds(200);

    auto r = rufen("video_auswerten", {{"quelle", "clip.mp4"}});
    ASSERT_FALSE(r.fehler) << r.text;
    const std::string kennung = r.text.substr(r.text.find("bg-"), 15);
    EXPECT_EQ(r.text,
              "Video läuft im Hintergrund (Kennung " + kennung +
                  "). Die Abschrift und die Standbilder kommen, wenn es fertig ist: mit befehl_status " +
                  kennung + " nachsehen.");
    EXPECT_EQ(werkzeuge::befehl_status("k2", kennung).text,
              "Keine Hintergrund-Arbeit mit der Kennung " + kennung + ".");
    const std::string stand = stand_nach_ende("k1", kennung);
    EXPECT_EQ(stand.rfind("„video_auswerten: clip.mp4“: fertig, Exit-Code 0.", 0), 0u) << stand;
    for (const char* zeile :
         {"Video: clip\nDauer: 00:00:12 · Ausschnitt 00:00:00–00:00:12 · Sprache: de\n",
          "Excel: clip-auswertung.xlsx\nCSV: clip-auswertung.csv\nWord: clip-auswertung.docx\n",
          "[00:00:00] Erste Folie Umsatz | Guten Tag\n",
          "[00:00:06] Zweite Folie Kosten | =Summe der Kosten\n"})
        EXPECT_NE(stand.find(zeile), std::string::npos) << zeile << "\n---\n" << stand;
    for (const char* datei : {"clip-auswertung.xlsx", "clip-auswertung.docx"})
        EXPECT_GT(fs::file_size(knoten / datei), 1000u) << datei;
    // A cell that starts like a formula gets a blank in front, in the table as in the CSV.
    std::ifstream csv(knoten / "clip-auswertung.csv", std::ios::binary);
    std::string inhalt((std::istreambuf_iterator<char>(csv)), {});
    EXPECT_EQ(inhalt.rfind("\xEF\xBB\xBFZeit (hh:mm:ss);Gesprochen;Bildtext;Bild\r\n", 0), 0u) << inhalt;
    EXPECT_NE(inhalt.find("00:00:06; =Summe der Kosten;Zweite Folie Kosten;bild_002.jpg"), std::string::npos)
        << inhalt;
    std::ifstream abschrift(knoten / "video-auswerten" / kennung.substr(3) / "abschrift.txt");
    std::string ab((std::istreambuf_iterator<char>(abschrift)), {});
    EXPECT_EQ(ab, "[00:00:01] Guten Tag\n[00:00:07] =Summe der Kosten\n");
}

} // namespace
