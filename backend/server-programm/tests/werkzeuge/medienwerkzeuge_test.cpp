// Media tools on the remote place: the dummy node runs the helper scripts in a local folder, the
// text recognition reads real images and PDF pages with tesseract.
#include <fstream>
#include <mutex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "db/db.hpp"
#include "fake_anbieter.hpp"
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

void laufen(std::string programm, std::vector<std::string> argumente) {
    lib::ProzessAuftrag a;
    a.programm = std::move(programm);
    a.argumente = std::move(argumente);
    a.umgebung = lib::umgebung_uebernehmen({"PATH", "HOME"});
    auto e = lib::prozess_ausfuehren(a, {}, {});
    EXPECT_EQ(e.exit_code, 0) << a.programm << ": " << e.fehler << e.fehlerausgabe;
}

// An environment of the system's interpreter whose speech model is a stand-in module, as
// faster-whisper has no Debian package; its "bin" goes in front of PATH.
fs::path sprachmodell_attrappe(const fs::path& ordner) {
    const fs::path venv = ordner / "venv";
    laufen("/usr/bin/python3", {"-m", "venv", "--without-pip", "--system-site-packages", venv.string()});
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
    return venv;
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

    // Without the dummy the account's node root is reached over ssh; other accounts have no place.
    db::einstellung_setzen(v, "node.attrappe_ordner", "");
    db::einstellung_setzen(v, "node.adresse", " 10.0.0.7 ");
    auto ssh = werkzeuge::umgebung_bauen(v, true, "k1", ordner.pfad() / "arbeit").ort;
    ASSERT_TRUE(ssh);
    EXPECT_EQ(ssh->beschreibung(), "zelta@10.0.0.7:/srv/n");
    EXPECT_EQ(ssh->wurzel_pfad(), std::optional<std::string>("/srv/n"));
    EXPECT_FALSE(werkzeuge::umgebung_bauen(v, true, "k2", ordner.pfad() / "arbeit").ort);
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
    const fs::path venv = sprachmodell_attrappe(tmp.pfad());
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

// ---------------------------------------------------------------- video viewing

TEST(VideoAnsehenPlan, PasstDieBilderInDenKontext) {
    using werkzeuge::video_ansehen::plan_machen;
    struct Fall {
        const char* name;
        double bis;
        uint32_t vb, vh;
        uint64_t kontext;
        double fps, stueck;
        uint32_t breite;
        double fps_erwartet, abschnitt_erwartet;
        uint32_t w, h;
        uint64_t bilder, token;
        size_t abschnitte;
    };
    const Fall faelle[] = {
        // 5272 tokens of budget hold 26 frames of 146 tokens.
        {"passt", 100, 1280, 720, 16384, 1, 25, 448, 1, 25, 448, 252, 26, 26 * 146, 4},
        // 500 tokens: half the rate, then the width steps 448, 336, 252 down to 196.
        {"eng", 100, 1280, 720, 4096, 1, 25, 448, 0.5, 25, 196, 110, 14, 14 * 30, 4},
        // Limits: the rate at most 2, the section at most 30 s, the width at most 672 (24 × 14 + 2
        // tokens a frame).
        {"grenzen", 90, 1280, 720, 1'000'000, 5, 100, 1000, 2, 30, 672, 378, 61, 61 * 338, 3},
        {"schmal", 60, 160, 120, 1'000'000, 1, 30, 448, 1, 30, 160, 120, 31, 31 * 32, 2},
    };
    for (const auto& f : faelle) {
        auto p = plan_machen(0, f.bis, f.vb, f.vh, f.kontext, f.fps, f.stueck, true, f.breite);
        EXPECT_EQ(p.bilder_je_sekunde, f.fps_erwartet) << f.name;
        EXPECT_DOUBLE_EQ(p.abschnitt_s, f.abschnitt_erwartet) << f.name;
        EXPECT_EQ(p.breite, f.w) << f.name;
        EXPECT_EQ(p.hoehe, f.h) << f.name;
        EXPECT_EQ(p.bilder_je_abschnitt, f.bilder) << f.name;
        EXPECT_EQ(p.token_je_abschnitt, f.token) << f.name;
        EXPECT_EQ(p.abschnitte.size(), f.abschnitte) << f.name;
    }
    // 61 s in 25-second sections: three of 20.33 s, the last ending exactly at the end.
    auto p = plan_machen(10, 71, 1280, 720, 16384, 1, 25, true, 448);
    ASSERT_EQ(p.abschnitte.size(), 3u);
    EXPECT_DOUBLE_EQ(p.abschnitte[1].first, 10 + 61.0 / 3);
    EXPECT_EQ(p.abschnitte[2].second, 71.0);
    auto kurz = plan_machen(5, 5.05, 1280, 720, 16384, 1, 25, true, 448);
    ASSERT_EQ(kurz.abschnitte.size(), 1u);
    EXPECT_EQ(kurz.abschnitte[0].second, 5.05);
}

TEST(VideoAnsehenTexte, AuftragUndBeschreibungen) {
    using namespace werkzeuge::video_ansehen;
    EXPECT_EQ(
        abschnitt_auftrag(2, 3, "Film", 25, 50, {25, 3725.5}, {{26.4, "Hallo"}}, "Wer spricht?"),
        "Abschnitt 2 von 3 des Videos „Film“, Zeit 00:00:25 bis 00:00:50. Du siehst 2 Standbilder aus "
        "diesem Abschnitt in Zeitfolge. Zeit der Bilder: 00:25, 01:02:05.\n"
        "Gesprochener Text in diesem Abschnitt:\n[00:26] Hallo\n"
        "\nAufgabe: Wer spricht?\nBeschreibe sachlich und kurz, was in diesem Abschnitt zu sehen und zu "
        "hören ist, mit Zeitangaben (mm:ss oder hh:mm:ss) am Anfang jeder Aussage. Sichtbaren Text "
        "wörtlich abschreiben. Nur das, was wirklich zu sehen oder zu hören ist; nichts erfinden.");
    EXPECT_NE(abschnitt_auftrag(1, 1, "F", 0, 5, {0}, {}, "x")
                  .find("Gesprochener Text in diesem Abschnitt: "
                        "keiner erkannt.\n"),
              std::string::npos);
    EXPECT_EQ(beschreibungen_verbinden({{0, 25.9, " eins "}, {-3, 3600, "zwei"}}),
              "[00:00:00–00:00:25] eins\n\n[00:00:00–01:00:00] zwei");
    auto z = zeitraum_lesen({{"von", "1:00"}, {"bis", " 30 "}});
    EXPECT_EQ(std::get<1>(z), "„von“ muss vor „bis“ liegen.");
    auto leer = zeitraum_lesen({{"von", "  "}, {"bis", 90}});
    EXPECT_EQ(std::get<0>(leer), std::pair(std::optional<uint64_t>(), std::optional<uint64_t>()));
    // A marker twice before the object still reads as that object; the script's error is the text.
    EXPECT_EQ(std::get<0>(ergebnis_lesen("x\n@@JSON@@@@JSON@@{\"ok\":true}\n"))["ok"], true);
    EXPECT_EQ(std::get<1>(ergebnis_lesen("@@JSON@@{\"fehler\":\"Falsche Argumente.\"}")),
              "Falsche Argumente.");
}

// An empty answer gets a second attempt; two empty ones fail as such.
TEST(VideoAnsehenModell, LeereAntwortEinmalWiederholt) {
    test::FakeAnbieter engine;
    modelle::ModellZugang zugang;
    zugang.basis = engine.basis();
    zugang.anbieter = "engine";
    modelle::ModellAnfrage anfrage;
    anfrage.modell = "m";
    anfrage.nachrichten.push_back(modelle::Nutzer{"x"});
    engine.antworten({test::text_strom("  ", 1, 1), test::text_strom(" zweite ", 1, 1)});
    EXPECT_EQ(std::get<0>(werkzeuge::video_ansehen::modell_fragen(zugang, anfrage)), "zweite");
    EXPECT_EQ(engine.anfragen().size(), 2u);
    test::FakeAnbieter stumm;
    zugang.basis = stumm.basis();
    stumm.antworten({test::text_strom("", 1, 1)});
    EXPECT_EQ(std::get<1>(werkzeuge::video_ansehen::modell_fragen(zugang, anfrage)), "leere Antwort");
    EXPECT_EQ(stumm.anfragen().size(), 2u);
}

test::Skript modell_liste(const json& daten) {
    test::Skript s;
    s.kopf = {{"Content-Type", "application/json"}};
    s.stuecke = {json{{"data", daten}}.dump()};
    return s;
}

werkzeuge::video_ansehen::ZugangQuelle engine_zugang(std::string basis) {
    return [basis] {
        modelle::ModellZugang z;
        z.basis = basis;
        z.anbieter = "engine";
        return std::variant<modelle::ModellZugang, std::string>(z);
    };
}

// The frames of every section go to the engine's model with the section's spoken lines; the answers
// come back merged into one report that befehl_status shows and the node keeps.
TEST_F(Medienwerkzeuge, VideoAnsehenSchicktBilderAnDieEngine) {
    const fs::path venv = sprachmodell_attrappe(tmp.pfad());
    laufen("ffmpeg", {"-nostdin", "-loglevel", "error",     "-y",
                      "-f",       "lavfi",     "-i",        "testsrc=s=320x240:d=45:r=10",
                      "-f",       "lavfi",     "-i",        "sine=frequency=440:duration=45",
                      "-c:v",     "libx264",   "-pix_fmt",  "yuv420p",
                      "-c:a",     "aac",       "-shortest", (knoten / "film.mp4").string()});
    test::UmgebungSetzen mit_venv("PATH", (venv / "bin").string() + ":/usr/bin:/bin");
    test::FakeAnbieter engine;
    // A loaded mixture of experts is passed over for a loadable model.
    engine.antworten({modell_liste(json::array(
                          {{{"id", "gross-moe"}, {"geladen", true}},
                           {{"id", "qwen-vl"}, {"ladbar", true}, {"kontext", {{"standard", 16384}}}}})),
                      test::text_strom("Farbbalken und ein Ton.", 10, 5)});

    auto r = werkzeuge::video_ansehen::starten(
        u, true, {{"quelle", "film.mp4"}, {"stueck_s", 20}, {"bilder_je_sekunde", 0.5}, {"parallel", 2}},
        engine_zugang(engine.basis()));
    ASSERT_FALSE(r.fehler) << r.text;
    const std::string kennung = r.text.substr(r.text.find("bg-"), 15);
    EXPECT_EQ(r.text,
              "Das lokale Qwen sieht sich das Video in Abschnitten an (Kennung " + kennung +
                  "). Das dauert je Abschnitt etwa eine halbe Minute. Stand und Ergebnis: befehl_status " +
                  kennung + ".");
    EXPECT_EQ(werkzeuge::befehl_status("k2", kennung).text,
              "Keine Hintergrund-Arbeit mit der Kennung " + kennung + ".");
    const std::string stand = stand_nach_ende("k1", kennung);
    EXPECT_EQ(stand.rfind("„video_ansehen: film.mp4“: fertig, Exit-Code 0.", 0), 0u) << stand;
    const std::string job = "video-ansehen/" + kennung.substr(3);
    for (const std::string& zeile :
         {std::string("Video: film\nZeitraum: 00:00:00 bis 00:00:45 (3 Abschnitte à 15 s, Modell qwen-vl)\n"),
          std::string("\n== Zusammenfassung ==\nFarbbalken und ein Ton.\n"),
          std::string(
              "\n== Abschnitte ==\n[00:00:00–00:00:15] Farbbalken und ein Ton.\n\n[00:00:15–00:00:30] "
              "Farbbalken und ein Ton.\n\n[00:00:30–00:00:45] Farbbalken und ein Ton.\n"),
          "Ganzes Ergebnis: " + job + "/ergebnis.txt"})
        EXPECT_NE(stand.find(zeile), std::string::npos) << zeile << "\n---\n" << stand;

    auto anfragen = engine.anfragen();
    ASSERT_EQ(anfragen.size(), 5u); // the model list, three sections, the summary
    EXPECT_EQ(anfragen[0].methode, "GET");
    EXPECT_TRUE(anfragen[0].ziel.ends_with("/models")) << anfragen[0].ziel;
    size_t abschnitte = 0;
    for (size_t i = 1; i < anfragen.size(); ++i) {
        json k = json::parse(anfragen[i].koerper);
        EXPECT_EQ(k["model"], "qwen-vl");
        const json& inhalt = k["messages"].back()["content"];
        if (!inhalt.is_array()) {
            EXPECT_NE(inhalt.get<std::string>().find("Fasse das ganze Video zusammen"), std::string::npos);
            continue;
        }
        ++abschnitte;
        const std::string text = inhalt[0]["text"];
        size_t bilder = 0;
        for (const auto& teil : inhalt)
            if (teil["type"] == "image_url") {
                ++bilder;
                EXPECT_EQ(teil["image_url"]["url"].get<std::string>().rfind("data:image/jpeg;base64,/9j/", 0),
                          0u);
            }
        EXPECT_GE(bilder, 5u) << text;
        EXPECT_NE(text.find(fmt::format("Du siehst {} Standbilder", bilder)), std::string::npos) << text;
        // The stand-in speech model speaks at 00:01 and 00:07, both in the first section.
        const bool erster = text.find("Zeit 00:00:00 bis 00:00:15") != std::string::npos;
        EXPECT_EQ(text.find("[00:01] Guten Tag\n") != std::string::npos, erster) << text;
    }
    EXPECT_EQ(abschnitte, 3u);
    const std::string datei = test::datei_lesen(knoten / job / "ergebnis.txt");
    EXPECT_EQ(datei.rfind("Video: film\n", 0), 0u) << datei;
    EXPECT_FALSE(fs::exists(knoten / job / "s000"));
}

// Failures before the sections end the job with their text; the checks of the call answer at once.
TEST_F(Medienwerkzeuge, VideoAnsehenFehler) {
    using werkzeuge::video_ansehen::starten;
    EXPECT_EQ(starten(u, false, {{"quelle", "a.mp4"}}, engine_zugang("")).text,
              "video_ansehen geht nur im Chat eines Kontos.");
    EXPECT_EQ(starten(u, true, json::object(), engine_zugang("")).text, "Feld „quelle“ fehlt.");
    EXPECT_EQ(starten(u, true, {{"quelle", "../a.mp4"}}, engine_zugang("")).text,
              "Die Datei muss im Arbeitsordner liegen, z. B. anhaenge/video.m4v.");

    test::FakeAnbieter nur_moe;
    nur_moe.antworten({modell_liste(json::array({{{"id", "x-moe"}, {"geladen", true}}, {{"id", "y"}}}))});
    test::FakeAnbieter engine;
    engine.antworten({modell_liste(json::array({{{"id", "qwen"}, {"geladen", true}}}))});
    auto ohne_zugang = [] { return std::variant<modelle::ModellZugang, std::string>("kein Engine-Zugang"); };
    auto ohne_ort = u;
    ohne_ort.ort = nullptr;
    struct Fall {
        const werkzeuge::Werkzeugumgebung* umgebung;
        json argumente;
        werkzeuge::video_ansehen::ZugangQuelle zugang;
        std::string text;
    };
    const Fall faelle[] = {
        {&u,
         {{"quelle", "a.mp4"}, {"von", "10:75"}},
         engine_zugang(engine.basis()),
         "Zeit „10:75“ nicht lesbar. Format: 00:10:00, 10:30 oder Sekunden."},
        {&u,
         {{"quelle", "a.mp4"}, {"von", "2:00"}, {"bis", "1:00"}},
         engine_zugang(engine.basis()),
         "„von“ muss vor „bis“ liegen."},
        {&u, {{"quelle", "a.mp4"}}, ohne_zugang, "Engine nicht freigegeben: kein Engine-Zugang"},
        {&u,
         {{"quelle", "a.mp4"}},
         engine_zugang("http://127.0.0.1:1"),
         "Die Zelta Engine ist nicht erreichbar ("},
        {&u, {{"quelle", "a.mp4"}}, engine_zugang(nur_moe.basis()), "Die Engine hat kein ladbares Modell."},
        {&ohne_ort,
         {{"quelle", "a.mp4"}},
         engine_zugang(engine.basis()),
         "video_ansehen läuft nur auf der NODE oder unter Linux, nicht auf diesem Windows-Rechner."},
        {&u, {{"quelle", "fehlt.mp4"}}, engine_zugang(engine.basis()), "Datei nicht gefunden: fehlt.mp4"},
    };
    for (const auto& f : faelle) {
        auto r = starten(*f.umgebung, true, f.argumente, f.zugang);
        ASSERT_FALSE(r.fehler) << r.text;
        const std::string kennung = r.text.substr(r.text.find("bg-"), 15);
        const std::string stand = stand_nach_ende("k1", kennung);
        EXPECT_EQ(stand.rfind("„video_ansehen: " + f.argumente["quelle"].get<std::string>() +
                                  "“: fertig, Exit-Code 1.\nLetzte Zeilen:\n" + f.text,
                              0),
                  0u)
            << stand;
    }
}

} // namespace
