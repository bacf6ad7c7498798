// Office tools through the executor: locally straight to the office document tool, with a remote
// place on a temporary copy of the named files, written back when new or changed.
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "test_hilfen.hpp"
#include "werkzeuge/werkzeuge.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using werkzeuge::Ausfuehrung;
using werkzeuge::Werkzeugumgebung;

namespace {

void schreiben(const fs::path& p, const std::string& inhalt) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << inhalt;
}

// What the office document tool saw of one call.
struct Gesehen {
    std::string name;
    json argumente;
    fs::path ordner;
    bool mit_ort = false;
    bool mit_freigaben = false;
    std::vector<std::string> dateien; // relative paths in its work folder when it ran
};

// A small office document tool on real files: it creates, changes and reads text stand-ins.
struct BueroAttrappe {
    std::vector<Gesehen> aufrufe;

    std::shared_ptr<const werkzeuge::BueroWerkzeug> werkzeug() {
        return std::make_shared<const werkzeuge::BueroWerkzeug>([this](const Werkzeugumgebung& k,
                                                                       std::string_view name,
                                                                       const json& a) -> Ausfuehrung {
            Gesehen g{
                std::string(name), a, k.arbeitsordner, k.ort != nullptr, !k.freigegebene_ordner.empty(), {}};
            std::error_code ec;
            for (auto it = fs::recursive_directory_iterator(k.arbeitsordner, ec);
                 !ec && it != fs::recursive_directory_iterator(); ++it)
                if (it->is_regular_file())
                    g.dateien.push_back(fs::relative(it->path(), k.arbeitsordner).generic_string());
            std::sort(g.dateien.begin(), g.dateien.end());
            aufrufe.push_back(g);
            const fs::path pfad = k.arbeitsordner / a.value("pfad", "");
            if (name == "buero_docx_erstellen") {
                schreiben(pfad, "DOCX " + a.value("text", ""));
                return {fmt::format("Word-Dokument {} erstellt.", a.value("pfad", "")), false};
            }
            if (name == "buero_docx_aendern") {
                schreiben(pfad, test::datei_lesen(pfad) + " + geändert");
                schreiben(k.arbeitsordner / "neu/notiz.txt", "dazu");
                return {"Geändert.", false};
            }
            if (name == "buero_lesen") {
                // Writing the same bytes again is no change.
                std::string inhalt = test::datei_lesen(pfad);
                schreiben(pfad, inhalt);
                return {"Text: " + inhalt, false};
            }
            if (name == "buero_pdf")
                return {"PDF kaputt.", true};
            return {fmt::format("Werkzeug „{}“ gibt es nicht.", name), true};
        });
    }
};

// The dummy node of a node folder "/srv/node/anna" and the folder that stands in for it.
struct NodeFall {
    test::TempOrdner tmp;
    test::UmgebungSetzen tmpdir{"TMPDIR", (tmp.pfad() / "tmp").c_str()};
    fs::path knoten = tmp.pfad() / "attrappe/srv/node/anna";
    BueroAttrappe buero;
    Werkzeugumgebung u;

    NodeFall() {
        fs::create_directories(tmp.pfad() / "tmp");
        u.arbeitsordner = tmp.pfad() / "lokal";
        u.ort = werkzeuge::node::attrappe_bauen(tmp.pfad() / "attrappe", "/srv/node/anna");
        u.freigegebene_ordner = {tmp.pfad() / "frei"};
        u.buero = buero.werkzeug();
    }
    bool tmp_leer() const { return fs::is_empty(tmp.pfad() / "tmp"); }
};

} // namespace

TEST(Buerowerkzeuge, AnlegenAufDemKnotenUeberEineKopie) {
    NodeFall f;
    auto r = werkzeuge::werkzeug_ausfuehren("buero_docx_erstellen", f.u,
                                            {{"pfad", "/srv/node/anna/berichte/b.docx"}, {"text", "Hallo"}});
    ASSERT_FALSE(r.fehler) << r.text;
    EXPECT_EQ(r.text, "Word-Dokument berichte/b.docx erstellt. (NODE, 1 Datei(en) zurueckgeschrieben)");
    EXPECT_EQ(test::datei_lesen(f.knoten / "berichte/b.docx"), "DOCX Hallo");
    ASSERT_EQ(f.buero.aufrufe.size(), 1u);
    const auto& g = f.buero.aufrufe[0];
    // The office tool worked on a local copy only, without the remote place or released folders.
    EXPECT_EQ(g.argumente["pfad"], "berichte/b.docx");
    EXPECT_FALSE(g.mit_ort);
    EXPECT_FALSE(g.mit_freigaben);
    EXPECT_NE(g.ordner, f.u.arbeitsordner);
    EXPECT_EQ(g.ordner.parent_path(), f.tmp.pfad() / "tmp");
    EXPECT_FALSE(fs::exists(g.ordner));
    EXPECT_TRUE(f.tmp_leer());
}

TEST(Buerowerkzeuge, NurGeaenderteDateienZurueck) {
    NodeFall f;
    schreiben(f.knoten / "a.docx", "DOCX alt");
    schreiben(f.knoten / "bild.png", "PNG");
    auto r = werkzeuge::werkzeug_ausfuehren("buero_lesen", f.u, {{"pfad", "a.docx"}});
    ASSERT_FALSE(r.fehler) << r.text;
    EXPECT_EQ(r.text, "Text: DOCX alt (NODE)");

    // Changed file and a new one go back; the unchanged picture is fetched but not written.
    const auto bild_zeit = fs::last_write_time(f.knoten / "bild.png");
    r = werkzeuge::werkzeug_ausfuehren("buero_docx_aendern", f.u,
                                       {{"pfad", "a.docx"}, {"bild", "./bild.png"}});
    ASSERT_FALSE(r.fehler) << r.text;
    EXPECT_EQ(r.text, "Geändert. (NODE, 2 Datei(en) zurueckgeschrieben)");
    EXPECT_EQ(test::datei_lesen(f.knoten / "a.docx"), "DOCX alt + geändert");
    EXPECT_EQ(test::datei_lesen(f.knoten / "neu/notiz.txt"), "dazu");
    EXPECT_EQ(fs::last_write_time(f.knoten / "bild.png"), bild_zeit);
    EXPECT_EQ(f.buero.aufrufe[1].dateien, (std::vector<std::string>{"a.docx", "bild.png"}));
    EXPECT_TRUE(f.tmp_leer());
}

TEST(Buerowerkzeuge, FehlendeEingabenUndPfadeAusserhalb) {
    struct Fall {
        std::string name;
        json argumente;
        std::string beginn; // of the failure text
        bool werkzeug_lief = false;
    };
    const std::vector<Fall> faelle = {
        // Only the two creating tools may name a file that is not there yet.
        {"buero_pptx_erstellen",
         {{"pfad", "neu.pptx"}},
         "Datei „neu.pptx“ nicht gefunden oder nicht lesbar: Kann neu.pptx"},
        {"buero_docx_bild", {{"pfad", "da.docx"}, {"bild", "fehlt.png"}}, "Datei „fehlt.png“ nicht gefunden"},
        {"buero_pdf",
         {{"dateien", json::array({"da.docx", 7, "fehlt.docx"})}},
         "Datei „fehlt.docx“ nicht gefunden"},
        {"buero_lesen",
         {{"pfad", "/srv/node/bert/x.docx"}},
         "[ausserhalb_arbeitsordner] Pfad „/srv/node/bert/x.docx“"},
        {"buero_lesen", {{"pfad", "../x.docx"}}, "[ausserhalb_arbeitsordner]"},
        {"buero_lesen", {{"pfad", "C:/x.docx"}}, "[ausserhalb_arbeitsordner]"},
        {"buero_pdf",
         {{"dateien", json::array({"da.docx", "../../etc/passwd"})}},
         "[ausserhalb_arbeitsordner]"},
        // The office tool's own failure ends the call; nothing is written back.
        {"buero_pdf",
         {{"dateien", json::array({"da.docx", 7})}, {"ziel", "fehlt/aus.pdf"}},
         "PDF kaputt.",
         true},
    };
    for (const auto& fall : faelle) {
        NodeFall f;
        schreiben(f.knoten / "da.docx", "DOCX");
        auto r = werkzeuge::werkzeug_ausfuehren(fall.name, f.u, fall.argumente);
        EXPECT_TRUE(r.fehler) << fall.argumente.dump();
        EXPECT_TRUE(r.text.starts_with(fall.beginn)) << r.text;
        EXPECT_EQ(f.buero.aufrufe.size(), fall.werkzeug_lief ? 1u : 0u) << r.text;
        if (fall.werkzeug_lief) {
            // The non-text element reached the tool as it was; the missing target is no failure.
            EXPECT_EQ(f.buero.aufrufe[0].argumente["dateien"], json::array({"da.docx", 7}));
            EXPECT_EQ(f.buero.aufrufe[0].dateien, std::vector<std::string>{"da.docx"});
        }
        EXPECT_TRUE(f.tmp_leer()) << r.text;
        EXPECT_FALSE(fs::exists(f.knoten / "fehlt"));
    }
}

TEST(Buerowerkzeuge, OhneOrtDirektUndAufraeumenNurLokal) {
    test::TempOrdner tmp;
    BueroAttrappe buero;
    Werkzeugumgebung u;
    u.arbeitsordner = tmp.pfad() / "ws";
    u.buero = buero.werkzeug();
    // Without a remote place the call goes to the office tool unchanged, also an unknown name.
    auto r = werkzeuge::werkzeug_ausfuehren("buero_unbekannt", u, {{"pfad", "a"}});
    EXPECT_TRUE(r.fehler);
    EXPECT_EQ(r.text, "Werkzeug „buero_unbekannt“ gibt es nicht.");
    r = werkzeuge::werkzeug_ausfuehren("buero_aufraeumen_vorschau", u, {{"ordner", "."}});
    ASSERT_EQ(buero.aufrufe.size(), 2u);
    EXPECT_EQ(buero.aufrufe[1].ordner, u.arbeitsordner);
    EXPECT_EQ(buero.aufrufe[1].argumente, json({{"ordner", "."}}));

    // With a remote place tidying is refused: it would work on this machine's folders.
    u.ort = werkzeuge::node::attrappe_bauen(tmp.pfad() / "attrappe", "/srv/node/anna");
    r = werkzeuge::werkzeug_ausfuehren("buero_aufraeumen_ausfuehren", u, {{"ordner", "."}});
    EXPECT_TRUE(r.fehler);
    EXPECT_EQ(r.text, "Aufräumen geht nur im Arbeitsordner dieses Rechners, nicht auf NODE.");
    EXPECT_EQ(buero.aufrufe.size(), 2u);

    u.buero.reset();
    r = werkzeuge::werkzeug_ausfuehren("buero_lesen", u, {{"pfad", "a.docx"}});
    EXPECT_TRUE(r.fehler);
    EXPECT_EQ(r.text, "Die Büro-Werkzeuge sind auf diesem Server nicht eingerichtet.");
}
