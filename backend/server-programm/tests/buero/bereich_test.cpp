// The office area of users on the real server: workspace, listing, upload, preview, cell edit and
// download, the refusals, the release of PC folders on the desktop kind, the answer export and the
// WOPI round trip with a test client in the part of the online office server.
#include <filesystem>
#include <regex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "artefakte/artefakte.hpp"
#include "buero/bereich.hpp"
#include "buero_hilfen.hpp"
#include "db/db.hpp"
#include "fake_anbieter.hpp"
#include "hilfen.hpp"
#include "main_agent/main_agent.hpp"
#include "programm/programm.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

class BueroBereich : public test::ServerTest {
  protected:
    std::string token, token_b;
    fs::path arbeit = ordner.pfad() / "arbeit";

    void SetUp() override {
        {
            SQLite::Database db = db::oeffnen(db_pfad);
            test::konto_anlegen(db, {.id = "a"});
            test::konto_anlegen(db, {.id = "b"});
            token = test::sitzung_anlegen(db, {.konto = "a"});
            token_b = test::sitzung_anlegen(db, {.konto = "b"});
            test::chat_anlegen(db, {.id = "c", .konto = "a", .titel = "Bericht/Q3 – Übersicht"});
            test::chat_anlegen(db, {.id = "d", .konto = "b"});
        }
        grund_umgebung = {{"ZELTA_ARBEIT", arbeit.string()}};
        starten();
    }
    test::HttpAntwort rufen(const std::string& methode, const std::string& ziel,
                            const std::string& koerper = "", const std::string& typ = "application/json",
                            const std::string& t = "") {
        return test::anfrage(
            port, methode, ziel,
            {.token = t.empty() ? token : t, .koerper = koerper, .typ = koerper.empty() ? "" : typ});
    }
    json json_von(const test::HttpAntwort& a) { return json::parse(a.koerper); }
    // The code of an error answer; the whole body when it is none.
    std::string code(const test::HttpAntwort& a) {
        auto j = json::parse(a.koerper, nullptr, false);
        return j.is_object() && j.contains("fehler") ? j["fehler"].get<std::string>() : a.koerper;
    }
};

TEST_F(BueroBereich, CsvHochladenVorschauZelleUndHerunterladen) {
    EXPECT_EQ(test::anfrage(port, "GET", "/api/v1/buero/arbeitsbereich").status, 401);

    test::datei_schreiben(arbeit / "a" / "vorher.txt", "12345");
    auto w = rufen("GET", "/api/v1/buero/arbeitsbereich");
    ASSERT_EQ(w.status, 200) << w.koerper;
    EXPECT_EQ(w.koerper,
              R"({"abgeschottet":false,"belegt":5,"freigaben":[],"grenze":2147483648,"ort":"server",)"
              R"("pfad":"/nutzer/a/arbeit"})");

    auto hoch = rufen("PUT", "/api/v1/buero/datei?pfad=a/b.csv&chat=c", "x;y\n1;2\n", "text/csv");
    ASSERT_EQ(hoch.status, 200) << hoch.koerper;
    EXPECT_EQ(hoch.koerper, R"({"groesse":8,"pfad":"a/b.csv","sicherung":null})");
    EXPECT_EQ(test::datei_lesen(arbeit / "a" / "chats" / "c" / "a" / "b.csv"), "x;y\n1;2\n");

    auto liste = json_von(rufen("GET", "/api/v1/buero/ordner?pfad=a&chat=c"));
    ASSERT_EQ(liste["eintraege"].size(), 1u) << liste.dump();
    EXPECT_EQ(liste["eintraege"][0]["name"], "b.csv");
    EXPECT_EQ(liste["eintraege"][0]["groesse"], 8);
    EXPECT_EQ(liste["eintraege"][0]["ordner"], false);
    EXPECT_EQ(liste["eintraege"][0]["pfad"], "a/b.csv");
    EXPECT_TRUE(std::regex_match(liste["eintraege"][0]["geaendert"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
    EXPECT_EQ(liste["eltern"], "");

    auto v = json_von(rufen("GET", "/api/v1/buero/vorschau?pfad=a/b.csv&chat=c"));
    EXPECT_EQ(v["art"], "tabelle");
    EXPECT_EQ(v["bearbeiten"], false);
    EXPECT_EQ(v["blaetter"], json::parse(R"([{"formeln":{},"name":"CSV","zeilen":[["x","y"],["1","2"]]}])"));

    auto z = rufen("POST", "/api/v1/buero/zelle",
                   json({{"pfad", "a/b.csv"}, {"chat", "c"}, {"zelle", "C3"}, {"wert", 5}}).dump());
    ASSERT_EQ(z.status, 200) << z.koerper;
    auto zj = json_von(z);
    EXPECT_EQ(zj["blatt"], "CSV");
    EXPECT_EQ(zj["blaetter"][0]["zeilen"][2][2], "5");
    ASSERT_TRUE(zj["sicherung"].is_string());
    EXPECT_TRUE(
        std::regex_match(zj["sicherung"].get<std::string>(), std::regex(R"(b\.sicherung-\d{8}-\d{6}\.csv)")));
    EXPECT_EQ(test::datei_lesen(arbeit / "a" / "chats" / "c" / "a" / zj["sicherung"].get<std::string>()),
              "x;y\n1;2\n");

    auto d = rufen("GET", "/api/v1/buero/datei?pfad=a/b.csv&chat=c&herunterladen");
    ASSERT_EQ(d.status, 200);
    EXPECT_EQ(d.kopf["content-disposition"], "attachment; filename*=UTF-8''b.csv");
    EXPECT_EQ(d.kopf["content-type"], "text/csv; charset=utf-8");
    EXPECT_EQ(d.kopf["x-content-type-options"], "nosniff");
    EXPECT_EQ(d.kopf["cache-control"], "no-store");
    EXPECT_EQ(d.koerper, "x;y\n1;2\n;;5\n");
    // Without the wish it is shown inline.
    EXPECT_EQ(rufen("GET", "/api/v1/buero/datei?pfad=a/b.csv&chat=c").kopf["content-disposition"],
              "inline; filename*=UTF-8''b.csv");
}

TEST_F(BueroBereich, PfadeAusserhalbFremdeChatsUndAbfragen) {
    fs::create_directories(arbeit / "a");
    fs::create_symlink("/etc", arbeit / "a" / "raus");
    for (const std::string ziel :
         {"/api/v1/buero/datei?pfad=../../etc/passwd", "/api/v1/buero/datei?pfad=raus/passwd",
          "/api/v1/buero/ordner?pfad=raus", "/api/v1/buero/vorschau?pfad=..%2F..%2Fetc%2Fpasswd"}) {
        auto a = rufen("GET", ziel);
        EXPECT_EQ(a.status, 403) << ziel << " " << a.koerper;
        EXPECT_EQ(code(a), "pfad_gesperrt") << ziel;
    }
    for (const std::string ziel : {"/api/v1/buero/arbeitsbereich?chat=d", "/api/v1/buero/ordner?chat=d",
                                   "/api/v1/buero/freigabe/d", "/api/v1/buero/freigabe/gibtsnicht"}) {
        auto a = rufen("GET", ziel);
        EXPECT_EQ(a.status, 404) << ziel;
        EXPECT_EQ(code(a), "nicht_gefunden") << ziel;
    }
    EXPECT_EQ(rufen("GET", "/api/v1/buero/ordner?pfad=a&pfad=b").status, 400);
    EXPECT_EQ(rufen("DELETE", "/api/v1/buero/datei").status, 405);
    // The release shows the server's own folder whatever the column holds.
    sql("UPDATE chats SET ordner_freigabe='[\"/tmp\"]' WHERE id='c'");
    EXPECT_EQ(rufen("GET", "/api/v1/buero/freigabe/c").koerper,
              R"({"arbeitsordner":"/nutzer/a/arbeit","ordner":[],"ort":"server"})");
}

TEST_F(BueroBereich, AblehnungenSchreibenNichts) {
    fs::create_directories(arbeit / "a" / "ordner");
    test::datei_schreiben(arbeit / "a" / "brief.docx", "alt");
    struct Fall {
        std::string methode, ziel, koerper;
        int status;
        std::string code;
    } faelle[] = {
        {"POST", "/api/v1/buero/text", json({{"pfad", "brief.docx"}, {"text", "neu"}}).dump(), 400,
         "nicht_als_text"},
        {"PUT", "/api/v1/buero/datei?pfad=%20%20", "x", 400, "pfad_fehlt"},
        {"PUT", "/api/v1/buero/datei", "x", 400, "pfad_fehlt"},
        {"PUT", "/api/v1/buero/datei?pfad=ordner", "x", 400, "ist_ordner"},
        {"PUT", "/api/v1/buero/freigabe/c", R"({"ordner":[]})", 403, "nur_desktop"},
        {"GET", "/api/v1/buero/ordnerwahl", "", 403, "nur_desktop"},
        {"POST", "/api/v1/buero/zelle", json({{"pfad", "brief.docx"}, {"zelle", "B2"}, {"wert", 1}}).dump(),
         400, "buero_fehler"},
    };
    for (const auto& f : faelle) {
        auto a = rufen(f.methode, f.ziel, f.koerper);
        EXPECT_EQ(a.status, f.status) << f.ziel << " " << a.koerper;
        EXPECT_EQ(code(a), f.code) << f.ziel;
    }
    EXPECT_EQ(test::datei_lesen(arbeit / "a" / "brief.docx"), "alt");
    EXPECT_TRUE(fs::is_empty(arbeit / "a" / "ordner"));
    EXPECT_EQ(rufen("POST", "/api/v1/buero/zelle", R"({"pfad":"x.csv","zelle":"A1"})").status, 422);
    EXPECT_EQ(rufen("PUT", "/api/v1/buero/freigabe/c", R"({"ordner":null})").status, 422);

    // One byte beyond 50 MiB is refused before anything is written; the limit itself is not.
    auto gross = rufen("PUT", "/api/v1/buero/datei?pfad=gross.bin", std::string(52'428'801, 'x'),
                       "application/octet-stream");
    EXPECT_EQ(gross.status, 413);
    EXPECT_FALSE(fs::exists(arbeit / "a" / "gross.bin"));
    auto genau = rufen("PUT", "/api/v1/buero/datei?pfad=genau.bin", std::string(52'428'800, 'x'),
                       "application/octet-stream");
    EXPECT_EQ(genau.status, 200) << genau.koerper;

    // Over the account's space the file stays as it was.
    sql("INSERT INTO einstellungen(schluessel, wert) VALUES ('arbeit.platz_mb', '1')");
    auto platz =
        rufen("PUT", "/api/v1/buero/datei?pfad=voll.bin", std::string(10, 'x'), "application/octet-stream");
    EXPECT_EQ(platz.status, 507) << platz.koerper;
    EXPECT_EQ(code(platz), "platz_grenze");
    EXPECT_FALSE(fs::exists(arbeit / "a" / "voll.bin"));
}

TEST_F(BueroBereich, PdfFormularUndKaputtesPdf) {
    const fs::path f = arbeit / "a" / "antrag.pdf";
    fs::create_directories(f.parent_path());
    ASSERT_EQ(buero_test::formular_schreiben(f.string(), "person.name").code, 0);
    const std::string gefuellt = [&] {
        auto g = buero::pdf_formular_fuellen(test::datei_lesen(f), json{{"person.name", "Max"}});
        return std::get<buero::PdfGefuellt>(g).bytes;
    }();
    test::datei_schreiben(f, gefuellt);
    auto v = rufen("GET", "/api/v1/buero/vorschau?pfad=antrag.pdf");
    ASSERT_EQ(v.status, 200) << v.koerper;
    auto j = json_von(v);
    EXPECT_EQ(j["art"], "seiten");
    EXPECT_EQ(j["seiten"].size(), 1u);
    EXPECT_EQ(j["felder"]["person.name"], "Max");

    test::datei_schreiben(arbeit / "a" / "kaputt.pdf", "%PDF-1.4\nkein pdf");
    auto k = rufen("GET", "/api/v1/buero/vorschau?pfad=kaputt.pdf");
    EXPECT_EQ(k.status, 400);
    EXPECT_EQ(code(k), "buero_fehler");
    EXPECT_TRUE(json_von(k)["meldung"].get<std::string>().starts_with("PDF nicht lesbar: ")) << k.koerper;
}

TEST_F(BueroBereich, ExportDerAntwortInAllenFormaten) {
    const std::string text = "Kosten ⟦belegt⟧\n\n| Posten | Betrag |\n|---|---|\n| Miete | 1.234,56 € |\n";
    test::nachricht_anlegen(db_pfad, {.id = "3F2a-91_xyz-77q5R", .chat = "c", .rolle = "ki", .text = text});
    test::nachricht_anlegen(db_pfad, {.id = "fremd", .chat = "d", .rolle = "ki", .text = "geheim"});
    auto exportieren = [&](const std::string& id, const std::string& format) {
        return rufen("POST", "/api/v1/buero/export", json({{"nachricht_id", id}, {"format", format}}).dump());
    };
    test::TempOrdner aus;
    auto md = exportieren("3F2a-91_xyz-77q5R", "md");
    ASSERT_EQ(md.status, 200);
    EXPECT_EQ(md.koerper,
              "# Bericht/Q3 – Übersicht\n\nKosten belegt\n\n| Posten | Betrag |\n|---|---|\n| Miete | "
              "1.234,56 € |\n\n");
    EXPECT_EQ(md.kopf["content-disposition"], "attachment; filename*=UTF-8''Bericht-Q3-%C3%9Cbersicht.md");

    auto xlsx = exportieren("3F2a-91_xyz-77q5R", "xlsx");
    ASSERT_EQ(xlsx.status, 200) << xlsx.koerper;
    test::datei_schreiben(aus.pfad() / "a.xlsx", xlsx.koerper);
    auto py = buero_test::python("import sys, openpyxl\nws = openpyxl.load_workbook(sys.argv[1]).active\n"
                                 "print(repr(ws['B2'].value), ws['A2'].value)\n",
                                 std::vector<std::string>{aus / "a.xlsx"});
    EXPECT_EQ(py.aus, "1234.56 Miete\n") << py.fehler;

    auto docx = exportieren("3F2a-91_xyz-77q5R", "docx");
    ASSERT_EQ(docx.status, 200) << docx.koerper;
    test::datei_schreiben(aus.pfad() / "a.docx", docx.koerper);
    py = buero_test::python(
        "import sys, docx\np = docx.Document(sys.argv[1]).paragraphs[0]\nprint(p.style.name, '|', p.text)\n",
        std::vector<std::string>{aus / "a.docx"});
    EXPECT_EQ(py.aus, "Title | Bericht/Q3 – Übersicht\n") << py.fehler;

    auto pptx = exportieren("3F2a-91_xyz-77q5R", "pptx");
    ASSERT_EQ(pptx.status, 200) << pptx.koerper;
    test::datei_schreiben(aus.pfad() / "a.pptx", pptx.koerper);
    EXPECT_FALSE(buero_test::nach_pdf(aus.pfad() / "a.pptx").empty());

    auto pdf = exportieren("3F2a-91_xyz-77q5R", "pdf");
    EXPECT_EQ(pdf.status, 200);
    EXPECT_TRUE(pdf.koerper.starts_with("%PDF"));
    auto gross = exportieren("3F2a-91_xyz-77q5R", "PDF");
    EXPECT_EQ(gross.status, 400);
    EXPECT_EQ(json_von(gross)["meldung"], "Format „PDF“ unbekannt (pdf, docx, xlsx, pptx, md, seite).");
    EXPECT_EQ(exportieren("fremd", "md").status, 404);

    auto temp_ordner = [] {
        size_t n = 0;
        for (const auto& e : fs::directory_iterator(fs::temp_directory_path()))
            n += e.path().filename().string().starts_with("zelta-export-");
        return n;
    };
    const size_t vorher = temp_ordner();
    auto seite = exportieren("3F2a-91_xyz-77q5R", "seite");
    ASSERT_EQ(seite.status, 200) << seite.koerper;
    EXPECT_EQ(seite.koerper,
              R"({"name":"antwort-3f2a91xyz77q","url":"http://af.127.0.0.1/antwort-3f2a91xyz77q/"})");
    EXPECT_EQ(temp_ordner(), vorher);
    EXPECT_EQ(wert("SELECT f.herkunft || ' ' || f.nr FROM artefakt_fassungen f JOIN artefakte a ON "
                   "a.id=f.artefakt_id "
                   "WHERE a.name='antwort-3f2a91xyz77q'"),
              "export 1");
    // A page of another account under the name this export would take is not overwritten.
    sql("UPDATE artefakte SET konto_id='b' WHERE name='antwort-3f2a91xyz77q'");
    auto fremd = exportieren("3F2a-91_xyz-77q5R", "seite");
    EXPECT_EQ(fremd.status, 400) << fremd.koerper;
    EXPECT_EQ(code(fremd), "export_fehler");
    EXPECT_EQ(zahl("SELECT COUNT(*) FROM artefakt_fassungen"), 1);
}

// The test client in the part of the online office server: it reads the source address and the
// token from the edit address and calls the host back as the office server would.
struct OfficeKlient {
    uint16_t port;
    std::string id, token;

    explicit OfficeKlient(uint16_t p, const std::string& url) : port(p) {
        std::smatch m;
        const std::regex muster(R"(WOPISrc=([^&]+)&access_token=([^&]+)&access_token_ttl=0$)");
        if (!std::regex_search(url, m, muster))
            throw std::runtime_error("keine Bearbeitungsadresse: " + url);
        const std::string quelle = *http::prozent_dekodieren(m[1].str());
        token = *http::prozent_dekodieren(m[2].str());
        id = quelle.substr(quelle.rfind('/') + 1);
    }
    test::HttpAntwort rufen(const std::string& methode, const std::string& teil,
                            const std::string& koerper = "", const std::string& t = "") const {
        return test::anfrage(port, methode,
                             "/api/v1/wopi/files/" + id + teil +
                                 "?access_token=" + artefakte::prozent_kodieren(t.empty() ? token : t),
                             {.koerper = koerper, .typ = koerper.empty() ? "" : "application/octet-stream"});
    }
};

TEST_F(BueroBereich, WopiRundreise) {
    test::datei_schreiben(arbeit / "a" / "bericht.docx", "PK\x03\x04"
                                                         "alt");
    const std::string edit = "/api/v1/dateien/bearbeiten-url?pfad=bericht.docx&chat=c";
    auto aus = rufen("GET", edit);
    EXPECT_EQ(aus.status, 404);
    EXPECT_EQ(code(aus), "bearbeiten_aus");
    sql("INSERT INTO einstellungen(schluessel, wert) VALUES ('collabora.url', ' http://127.0.0.1:9980/// ')");

    auto u = rufen("GET", edit);
    ASSERT_EQ(u.status, 200) << u.koerper;
    const auto uj = json_von(u);
    EXPECT_EQ(uj["gueltig_sek"], 36000);
    const std::string url = uj["url"];
    EXPECT_TRUE(url.starts_with("http://127.0.0.1:9980/browser/dist/"
                                "cool.html?WOPISrc=https%3A%2F%2F127.0.0.1%2Fapi%2Fv1%2Fwopi%2Ffiles%2F"))
        << url;
    const OfficeKlient klient(port, url);

    auto info = klient.rufen("GET", "");
    ASSERT_EQ(info.status, 200) << info.koerper;
    auto ij = json_von(info);
    EXPECT_EQ(ij["BaseFileName"], "bericht.docx");
    EXPECT_EQ(ij["Size"], 7);
    EXPECT_EQ(ij["Version"], basis::sha256_hex("PK\x03\x04"
                                               "alt")
                                 .substr(0, 16));
    EXPECT_EQ(ij["UserCanWrite"], true);
    EXPECT_EQ(ij["PostMessageOrigin"], "http://127.0.0.1:9980");
    auto holen = klient.rufen("GET", "/contents");
    EXPECT_EQ(holen.koerper, "PK\x03\x04"
                             "alt");
    EXPECT_EQ(holen.kopf["x-wopi-itemversion"], ij["Version"]);

    // A body that is no office package is refused before anything is written.
    auto kaputt = klient.rufen("POST", "/contents", "kein zip");
    EXPECT_EQ(kaputt.status, 400);
    EXPECT_EQ(json_von(kaputt)["meldung"], "Das ist keine gültige Office-Datei.");
    EXPECT_FALSE(fs::exists(arbeit / "a" / "bericht.vor-bearbeiten.docx"));

    auto speichern = klient.rufen("POST", "/contents",
                                  "PK\x03\x04"
                                  "neu");
    ASSERT_EQ(speichern.status, 200) << speichern.koerper;
    EXPECT_EQ(speichern.kopf["x-wopi-itemversion"], basis::sha256_hex("PK\x03\x04"
                                                                      "neu")
                                                        .substr(0, 16));
    EXPECT_EQ(test::datei_lesen(arbeit / "a" / "bericht.docx"), "PK\x03\x04"
                                                                "neu");
    EXPECT_EQ(test::datei_lesen(arbeit / "a" / "bericht.vor-bearbeiten.docx"), "PK\x03\x04"
                                                                               "alt");
    EXPECT_EQ(wert("SELECT text || ' ' || zustand FROM nachrichten WHERE chat_id='c' AND rolle='system'"),
              "[Datei geändert vom Nutzer] bericht.docx – in Collabora bearbeitet. Mit dieser Fassung "
              "weiterarbeiten. fertig");

    // One digit of the token changed, or the account locked: the same refusal.
    std::string falsch = klient.token;
    falsch.back() = falsch.back() == '0' ? '1' : '0';
    auto f1 = klient.rufen("GET", "", "", falsch);
    EXPECT_EQ(f1.status, 401);
    EXPECT_EQ(code(f1), "wopi_token_ungueltig");
    EXPECT_EQ(test::anfrage(port, "GET", "/api/v1/wopi/files/" + klient.id).status, 401);
    sql("UPDATE konten SET gesperrt_at='t' WHERE id='a'");
    auto f2 = klient.rufen("GET", "/contents");
    EXPECT_EQ(f2.status, 401);
    EXPECT_EQ(code(f2), "wopi_token_ungueltig");
    sql("UPDATE konten SET gesperrt_at=NULL WHERE id='a'");

    auto port_host = test::anfrage(port, "GET", edit, {.token = token, .kopf = {{"Host", "127.0.0.1:8080"}}});
    EXPECT_EQ(port_host.status, 400);
    EXPECT_EQ(code(port_host), "host_ungueltig");
    auto txt = rufen("GET", "/api/v1/dateien/bearbeiten-url?pfad=notiz.txt");
    EXPECT_EQ(code(txt), "dateityp_nicht_unterstuetzt");

    // Beyond 64 MiB the office server's save is refused before the handler runs.
    EXPECT_EQ(klient.rufen("POST", "/contents", std::string(67'108'865, 'x')).status, 413);
    EXPECT_EQ(test::datei_lesen(arbeit / "a" / "bericht.docx"), "PK\x03\x04"
                                                                "neu");
    // A path the account locked is read-only: no edit address, and a save of a token issued before
    // is refused.
    sql("INSERT INTO datei_rechte(konto_id, pfad, recht, geaendert_at) VALUES ('a', 'bericht.docx', "
        "'gesperrt', 't')");
    EXPECT_EQ(code(rufen("GET", edit)), "datei_nur_lesen");
    EXPECT_EQ(json_von(klient.rufen("GET", ""))["UserCanWrite"], false);
    EXPECT_EQ(code(klient.rufen("POST", "/contents",
                                "PK\x03\x04"
                                "drei")),
              "datei_nur_lesen");
    EXPECT_EQ(test::datei_lesen(arbeit / "a" / "bericht.docx"), "PK\x03\x04"
                                                                "neu");

    // A link out of the work folder is not followed.
    fs::create_symlink("/etc", arbeit / "a" / "raus");
    auto u2 = rufen("GET", "/api/v1/dateien/bearbeiten-url?pfad=raus/x.docx");
    EXPECT_EQ(u2.status, 403) << u2.koerper;
    EXPECT_EQ(code(u2), "pfad_gesperrt");
}

TEST_F(BueroBereich, NodeSpiegelBehaeltLokaleAenderungen) {
    const fs::path attrappe = ordner.pfad() / "node";
    const fs::path knoten = attrappe / buero::node_chat_ordner("a", "c").substr(1);
    test::datei_schreiben(knoten / "r" / "x.docx", "eins");
    test::datei_schreiben(knoten / "r" / "t.csv", "a;b\n1;2\n");
    test::datei_schreiben(knoten / "../x.docx", "draussen");
    sql(fmt::format("INSERT INTO einstellungen(schluessel, wert) VALUES ('node.attrappe_ordner', '{}'), "
                    "('node.aktiv', ' AN ')",
                    attrappe.string()));
    const fs::path lokal = arbeit / "a" / "chats" / "c";

    auto liste = json_von(rufen("GET", "/api/v1/buero/ordner?pfad=r&chat=c"));
    ASSERT_EQ(liste["eintraege"].size(), 2u) << liste.dump();
    EXPECT_EQ(liste["eintraege"][0]["name"], "t.csv");
    EXPECT_EQ(liste["eintraege"][1]["pfad"], "r/x.docx");
    EXPECT_EQ(test::datei_lesen(lokal / "r" / "x.docx"), "eins");
    EXPECT_FALSE(fs::exists(lokal / "x.docx"));

    auto z = rufen("POST", "/api/v1/buero/zelle",
                   json({{"pfad", "r/t.csv"}, {"chat", "c"}, {"zelle", "C1"}, {"wert", "9"}}).dump());
    ASSERT_EQ(z.status, 200) << z.koerper;
    // The node changes both files; only the one the user did not touch follows it.
    test::datei_schreiben(knoten / "r" / "t.csv", "a;b\nneu\n");
    test::datei_schreiben(knoten / "r" / "x.docx", "zwei");
    auto v = json_von(rufen("GET", "/api/v1/buero/vorschau?pfad=r/t.csv&chat=c"));
    EXPECT_EQ(v["blaetter"][0]["zeilen"], json::parse(R"([["a","b","9"],["1","2"]])")) << v.dump();
    rufen("GET", "/api/v1/buero/ordner?pfad=r&chat=c");
    EXPECT_EQ(test::datei_lesen(lokal / "r" / "t.csv"), "a;b;9\n1;2\n");
    EXPECT_EQ(test::datei_lesen(lokal / "r" / "x.docx"), "zwei");
    // A file the user uploaded before the node had one of that name stays too.
    ASSERT_EQ(rufen("PUT", "/api/v1/buero/datei?pfad=r/eigen.txt&chat=c", "meins", "text/plain").status, 200);
    test::datei_schreiben(knoten / "r" / "eigen.txt", "vom Knoten");
    EXPECT_EQ(rufen("GET", "/api/v1/buero/datei?pfad=r/eigen.txt&chat=c").koerper, "meins");
}

TEST(BueroTexte, ZellwerteDateinamenUndFolien) {
    struct Fall {
        std::string zelle;
        json wert;
    } faelle[] = {{"1.234,56 €", 1234.56},
                  {"12,5 %", 0.125},
                  {"0,5%", 0.005},
                  {"1.5", 15.0},
                  {"-3", -3.0},
                  {"1e3", "1e3"},
                  {"+5", "+5"},
                  {"€ 5", "€ 5"},
                  {"**42**", 42.0},
                  {"**Summe**", "Summe"},
                  {std::string(400, '9'), nullptr}};
    for (const auto& f : faelle)
        EXPECT_EQ(buero::zellwert_erkennen(f.zelle), f.wert) << f.zelle;
    EXPECT_EQ(buero::dateiname_aus_titel("Bericht: Q3/2024 – Umsätze"), "Bericht-Q3-2024-Umsätze");
    EXPECT_EQ(buero::dateiname_aus_titel("???"), "antwort");
    EXPECT_EQ(buero::dateiname_aus_titel(std::string(70, 'x')), std::string(60, 'x'));

    std::string zehn = "# Plan\n";
    for (int i = 0; i < 10; ++i)
        zehn += fmt::format("- Punkt {}\n", i);
    zehn += "| Name | Wert |\n|---|---|\n" + std::string("- ") + std::string(200, 'y');
    const auto folien = buero::folien_aus_text("T", zehn);
    ASSERT_EQ(folien.size(), 3u);
    EXPECT_EQ(folien[0].punkte, std::vector<std::string>{"Zelta OS"});
    EXPECT_EQ(folien[1].punkte.size(), 8u);
    EXPECT_EQ(folien[2].titel, "Plan (weiter)");
    ASSERT_EQ(folien[2].punkte.size(), 4u);
    EXPECT_EQ(folien[2].punkte[2], "Name · Wert");
    EXPECT_EQ(folien[2].punkte[3], std::string(160, 'y') + "…");

    const auto mappe = buero::arbeitsmappe_aus_text("Plan", "| a | 1 |\n\n| b | 2 |\nText");
    ASSERT_EQ(mappe["blaetter"].size(), 2u);
    EXPECT_EQ(mappe["blaetter"][1]["name"], "Tabelle 2");
    EXPECT_EQ(buero::arbeitsmappe_aus_text("Plan", "## Ziele\n- **wichtig** ist")["blaetter"][0]["zeilen"],
              json::parse(R"([["Plan"],["Ziele"],["wichtig ist"]])"));
}

class BueroAuftrag : public ::testing::Test {
  protected:
    test::TempOrdner ordner;
    ereignisse::ServerZustand zustand = [this] {
        auto k = programm::konfig_vorgabe();
        k.arbeit = ordner.pfad() / "arbeit";
        return ereignisse::zustand_anlegen(ordner / "zelta.db", k);
    }();
    void agent(const std::string& id, const std::string& art, const std::string& name,
               const std::string& auftrag, const std::string& eltern = "", const std::string& projekt = "") {
        test::chat_anlegen(zustand, {.id = "c" + id, .konto = "k"});
        auto db = zustand.db();
        auto& s =
            db.sql("INSERT INTO agenten(id, konto_id, art, name, eltern_id, projekt_id, chat_id, auftrag, "
                   "erstellt_at) VALUES (?1, 'k', ?2, ?3, NULLIF(?4, ''), NULLIF(?5, ''), ?6, ?7, 't')");
        s.bind(1, id);
        s.bind(2, art);
        s.bind(3, name);
        s.bind(4, eltern);
        s.bind(5, projekt);
        s.bind(6, "c" + id);
        s.bind(7, auftrag);
        s.exec();
        s.reset();
    }
    std::string auftrag(const std::string& id) {
        auto db = zustand.db();
        return buero::agent_des_chats(db, "c" + id).value().auftrag;
    }
};

TEST_F(BueroAuftrag, AuftragMitGrundregelUndOrdnerDesChats) {
    const std::string regel =
        "Nicht nachfragen, machen. Fehlt etwas (Werkzeug, Ordner, Datei), selbst "
        "einrichten/anlegen und weitermachen. Nur fragen bei Löschen fremder Daten, Geld oder "
        "Unumkehrbarem.";
    test::konto_anlegen(zustand, {.id = "k"});
    agent("main", "manager", "Main", "  ");
    agent("h", "helfer", "H", "Mach X  \n\n", "main");
    agent("r", "helfer", "R", regel, "main");
    agent("e", "helfer", "E", "", "main");
    EXPECT_EQ(auftrag("main"), std::string(main_agent::AUFTRAG_KONTO) + "\n" + regel);
    EXPECT_EQ(auftrag("h"), "Mach X\n" + regel);
    EXPECT_EQ(auftrag("r"), regel);
    EXPECT_EQ(auftrag("e"), regel);
    {
        auto db = zustand.db();
        EXPECT_EQ(buero::agent_des_chats(db, "cmain")->helfer, (std::vector<std::string>{"E", "H", "R"}));
    }

    // The chat's folder: its own below "chats/", or its project's folder without the trailing "/".
    test::chat_anlegen(zustand, {.id = "frei", .konto = "k"});
    const fs::path wurzel = ordner.pfad() / "arbeit" / "k";
    auto u = buero::arbeitsbereich_oeffnen(zustand, "k", "frei");
    EXPECT_EQ(u.arbeitsordner, wurzel / "chats" / "frei");
    EXPECT_TRUE(fs::is_directory(u.arbeitsordner));
    EXPECT_EQ(buero::arbeitsbereich_oeffnen(zustand, "k", "").arbeitsordner, wurzel);
    zustand.db()->exec("INSERT INTO projekte(id, konto_id, name, ordner, erstellt_at) VALUES ('p', 'k', 'P', "
                       "'akten/', 't')");
    agent("p", "helfer", "P", "", "main", "p");
    EXPECT_EQ(buero::arbeitsbereich_oeffnen(zustand, "k", "cp").arbeitsordner, wurzel / "akten");
    test::konto_anlegen(zustand, {.id = "fremd"});
    try {
        buero::arbeitsbereich_oeffnen(zustand, "fremd", "frei");
        ADD_FAILURE() << "fremder Chat geöffnet";
    } catch (const lib::Fehler& f) {
        EXPECT_EQ(f.status, 404);
    }
}

class BueroFreigabe : public test::LokalChatTest {};

TEST_F(BueroFreigabe, OrdnerFreigebenUndDortAntworten) {
    const fs::path akten = ordner.pfad() / "Akten";
    fs::create_directories(akten);
    auto setzen = [&](const json& liste) {
        return test::anfrage(port, "PUT", "/api/v1/buero/freigabe/c",
                             {.token = token, .koerper = json({{"ordner", liste}}).dump()});
    };
    auto fehlt = setzen({akten.string() + "/", " " + akten.string() + " ", akten.string() + "-fehlt"});
    EXPECT_EQ(fehlt.status, 400);
    EXPECT_EQ(json::parse(fehlt.koerper)["meldung"],
              fmt::format("Ordner „{}-fehlt“ gibt es nicht.", akten.string()));
    EXPECT_EQ(wert("SELECT ordner_freigabe FROM chats WHERE id='c'"), "[]");

    auto relativ = setzen({"Akten"});
    EXPECT_EQ(json::parse(relativ.koerper)["fehler"], "ordner_fehlt");
    auto laufwerk = setzen({"/"});
    EXPECT_EQ(laufwerk.status, 400);
    EXPECT_EQ(json::parse(laufwerk.koerper)["fehler"], "ordner_gesperrt");
    EXPECT_EQ(json::parse(laufwerk.koerper)["meldung"], "Ein ganzes Laufwerk lässt sich nicht freigeben.");
    json elf = json::array();
    for (int i = 0; i < 11; ++i) {
        fs::create_directories(ordner.pfad() / fmt::format("o{}", i));
        elf.push_back((ordner.pfad() / fmt::format("o{}", i)).string());
    }
    auto zu_viele = setzen(elf);
    EXPECT_EQ(json::parse(zu_viele.koerper)["fehler"], "zu_viele");

    auto gut = setzen({akten.string() + "/", akten.string()});
    ASSERT_EQ(gut.status, 200) << gut.koerper;
    auto gj = json::parse(gut.koerper);
    EXPECT_EQ(gj["ort"], "geraet");
    EXPECT_EQ(gj["ordner"], json::array({akten.string()}));
    EXPECT_EQ(wert("SELECT ordner_freigabe FROM chats WHERE id='c'"), json::array({akten.string()}).dump());
    EXPECT_EQ(json::parse(test::anfrage(port, "GET", "/api/v1/buero/arbeitsbereich?chat=c", {.token = token})
                              .koerper)["pfad"],
              akten.string());

    auto wahl =
        json::parse(test::anfrage(port, "GET", "/api/v1/buero/ordnerwahl?pfad=" + ordner.pfad().string(),
                                  {.token = token})
                        .koerper);
    // Folders only, by name without regard to case: Akten, arbeit, o0 … o10.
    ASSERT_EQ(wahl["ordner"].size(), 13u) << wahl.dump();
    EXPECT_EQ(wahl["ordner"][0]["name"], "Akten");
    EXPECT_EQ(wahl["ordner"][1]["name"], "arbeit");
    EXPECT_EQ(wahl["ordner"][0]["pfad"], akten.string());

    // The chat's next answer works in the released folder and the model is told so.
    fake.antworten({test::aufrufe_strom({{"schreiben", {{"pfad", "notiz.txt"}, {"inhalt", "hallo"}}}}),
                    test::text_strom("fertig", 5, 1)});
    auto s = test::anfrage(port, "POST", "/api/v1/chats/c/nachrichten",
                           {.token = token, .koerper = json({{"text", "Schreib eine Notiz."}}).dump()});
    ASSERT_EQ(s.status, 200) << s.koerper;
    ASSERT_TRUE(test::warten_bis(
        [&] { return wert("SELECT zustand FROM nachrichten WHERE rolle='ki'") != "laeuft"; }));
    EXPECT_EQ(test::datei_lesen(akten / "notiz.txt"), "hallo");
    const auto anfragen = fake.anfragen();
    ASSERT_FALSE(anfragen.empty());
    EXPECT_NE(anfragen[0].koerper.find(
                  "Freigegebene Ordner dieser Aufgabe (nur dort arbeiten; relative Pfade gelten "
                  "im ersten, die anderen mit vollem Pfad): " +
                  akten.string()),
              std::string::npos);
}

} // namespace
