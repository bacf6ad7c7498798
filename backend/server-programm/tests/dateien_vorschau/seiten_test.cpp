// Page images of office files with LibreOffice and the Poppler utilities: a three-page Word file
// page by page, the refusals, the cache that spares every child program on a repeat, nothing
// written into the work folder, and the worker node's copy of a chat's file.
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "dateien_vorschau/dateien_vorschau.hpp"
#include "db/db.hpp"
#include "ereignisse/ereignisse.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Every regular file below the folder with its content, so that a test sees whether anything was written.
std::map<std::string, std::string> inhalt_von(const fs::path& ordner) {
    std::map<std::string, std::string> aus;
    for (const auto& e : fs::recursive_directory_iterator(ordner))
        if (e.is_regular_file())
            aus[fs::relative(e.path(), ordner).string()] = test::datei_lesen(e.path());
    return aus;
}

void python(const std::string& skript, const fs::path& ziel) {
    lib::ProzessAuftrag a;
    a.programm = "/usr/bin/python3";
    a.argumente = {"-c", skript, ziel.string()};
    a.umgebung = lib::umgebung_uebernehmen({"PATH", "HOME", "LANG"});
    a.zeitlimit = std::chrono::seconds(60);
    const auto e = lib::prozess_ausfuehren(a, [](std::string_view) { return true; }, {});
    ASSERT_EQ(e.exit_code, 0) << e.fehlerausgabe;
}

class SeitenVorschau : public ::testing::Test {
  protected:
    test::TempOrdner ordner;
    fs::path arbeit = ordner.pfad() / "arbeit" / "a";
    fs::path protokoll = ordner.pfad() / "aufrufe.txt";
    // A fresh cache, and the three converters behind stand-ins that note each start.
    test::UmgebungSetzen tmp{"TMPDIR", (ordner.pfad() / "tmp").string()};
    test::UmgebungSetzen pfad{"PATH", (ordner.pfad() / "bin").string() + ":" + std::getenv("PATH")};
    ereignisse::ServerZustand zustand = [this] {
        ereignisse::ServerKonfig k;
        k.arbeit = ordner.pfad() / "arbeit";
        return ereignisse::zustand_anlegen((ordner.pfad() / "zelta.db").string(), k);
    }();
    std::string token;

    void SetUp() override {
        fs::create_directories(ordner.pfad() / "tmp");
        for (const char* name : {"soffice", "pdfinfo", "pdftoppm"}) {
            const fs::path p = ordner.pfad() / "bin" / name;
            test::datei_schreiben(p, "#!/bin/sh\necho " + std::string(name) + " >> '" + protokoll.string() +
                                         "'\nexec /usr/bin/" + name + " \"$@\"\n");
            fs::permissions(p, fs::perms::owner_all);
        }
        test::konto_anlegen(zustand, {.id = "a"});
        token = test::sitzung_anlegen(zustand, {.konto = "a"});
        fs::create_directories(arbeit);
    }
    std::pair<int, json> seite(const std::string& abfrage) {
        auto a = test::aufrufen(dateien_vorschau::seiten_route, zustand, "GET",
                                "/api/v1/dateien/vorschau-seiten?" + abfrage, {.token = token});
        return {a.status, json::parse(a.koerper, nullptr, false)};
    }
    std::string aufrufe() { return fs::exists(protokoll) ? test::datei_lesen(protokoll) : ""; }
};

TEST_F(SeitenVorschau, DreiSeitenWordDatei) {
    python("import docx,sys\nd=docx.Document()\nfor i in (1,2,3):\n    d.add_paragraph('Seite %d' % i)\n"
           "    i < 3 and d.add_page_break()\nd.save(sys.argv[1])",
           arbeit / "a.docx");
    test::datei_schreiben(arbeit / "b.txt", "text");
    fs::create_directories(arbeit / "x.pdf");
    const auto vorher = inhalt_von(arbeit);

    auto [status, j] = seite("pfad=a.docx&seite=2");
    ASSERT_EQ(status, 200) << j.dump();
    ASSERT_TRUE(j["png"].is_string());
    const std::string png = j["png"];
    EXPECT_TRUE(png.starts_with("iVBOR")) << png.substr(0, 10);
    j["png"] = "…";
    EXPECT_EQ(j, json::parse(R"({"bearbeiten":false,"png":"…","seite":2,"seiten":3})"));
    EXPECT_EQ(aufrufe(), "soffice\npdfinfo\npdftoppm\n");
    const std::string bild = *basis::base64_lesen(png);
    EXPECT_EQ(bild.substr(1, 3), "PNG");

    // Again: the cache answers, no child program starts.
    auto [status2, j2] = seite("pfad=a.docx&seite=2");
    EXPECT_EQ(status2, 200);
    EXPECT_EQ(j2["png"], png);
    EXPECT_EQ(aufrufe(), "soffice\npdfinfo\npdftoppm\n");
    // Another page only renders; page 0 counts as page 1.
    EXPECT_EQ(seite("pfad=a.docx&seite=0").second["seite"], 1);
    EXPECT_EQ(aufrufe(), "soffice\npdfinfo\npdftoppm\npdftoppm\n");

    struct Fall {
        std::string abfrage;
        int status;
        std::string fehler, meldung;
    };
    const std::vector<Fall> faelle{
        {"pfad=a.docx&seite=7", 400, "vorschau_fehler", "Die Datei hat nur 3 Seiten."},
        {"pfad=b.txt", 400, "art_ohne_seiten", "Von dieser Dateiart gibt es keine Seiten-Vorschau."},
        {"pfad=x.pdf", 404, "nicht_gefunden", "Nicht gefunden."},
        {"pfad=fehlt.pdf", 404, "nicht_gefunden", "Nicht gefunden."},
        {"pfad=../a.docx", 403, "pfad_gesperrt", ""},
        {"pfad=a.docx&chat=fremd", 404, "nicht_gefunden", "Nicht gefunden."},
    };
    for (const auto& f : faelle) {
        auto [s, a] = seite(f.abfrage);
        EXPECT_EQ(s, f.status) << f.abfrage;
        EXPECT_EQ(a["fehler"], f.fehler) << f.abfrage << ": " << a.dump();
        if (!f.meldung.empty()) {
            EXPECT_EQ(a["meldung"], f.meldung) << f.abfrage;
        }
    }
    // Nothing of the conversion lies in the work folder; the cache is the user's alone.
    EXPECT_EQ(inhalt_von(arbeit), vorher);
    struct stat st {};
    ASSERT_EQ(::stat((ordner.pfad() / "tmp" / "zelta-seiten-vorschau").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // With an office server configured the page can be edited.
    db::einstellung_setzen(zustand.db().verbindung(), "collabora.url", " https://office.example/ ");
    EXPECT_EQ(seite("pfad=a.docx&seite=2").second["bearbeiten"], true);
}

TEST_F(SeitenVorschau, DateiDesWorkerNodes) {
    const fs::path node = ordner.pfad() / "node";
    test::chat_anlegen(zustand, {.id = "c", .konto = "a"});
    db::einstellung_setzen(zustand.db().verbindung(), "node.aktiv", "1");
    db::einstellung_setzen(zustand.db().verbindung(), "node.attrappe_ordner", node.string());
    fs::create_directories(arbeit);
    const auto vorher = inhalt_von(arbeit);
    // Only the node holds the file of the chat's folder.
    const fs::path node_datei = node / "srv/users/a/live/chats/c/n.pdf";
    fs::create_directories(node_datei.parent_path());
    python("from reportlab.pdfgen import canvas\nimport sys\nc=canvas.Canvas(sys.argv[1])\n"
           "for i in range(2):\n    c.drawString(100,700,'Seite %d' % i)\n    c.showPage()\nc.save()",
           node_datei);
    auto [status, j] = seite("pfad=n.pdf&chat=c");
    ASSERT_EQ(status, 200) << j.dump();
    EXPECT_EQ(j["seiten"], 2);
    EXPECT_EQ(j["seite"], 1);
    EXPECT_EQ(aufrufe(), "pdfinfo\npdftoppm\n");
    EXPECT_EQ(inhalt_von(arbeit), vorher) << "die Kopie des Nodes liegt im Arbeitsordner";
    // Without the chat the node is not asked, and the local folder has no such file.
    EXPECT_EQ(seite("pfad=n.pdf").first, 404);
}

} // namespace
