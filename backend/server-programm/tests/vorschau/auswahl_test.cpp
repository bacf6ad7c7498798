// The help script in a real browser: Debian's Chromium (through the pinned playwright-core) opens a
// static preview served over loopback in a frame, switches the element picker on and clicks an
// element; the page reports the element with its line in the source file, and a fetch of a root path
// reached the preview.
#include <thread>

#include "vorschau_hilfen.hpp"

namespace {

using namespace vorschau_test;

TEST_F(VorschauTest, ElementwahlInChromium) {
    schreiben("dist/index.html", "<!doctype html>\n<html>\n<head>\n<title>T</title>\n</head>\n<body>\n"
                                 "<table><tr><td>a</td></tr></table>\n<p>vorher</p>\n<div class=\"k l m\">\n"
                                 "<span id=\"ziel\">hier</span>\n</div>\n</body></html>");
    schreiben("dist/app.js", "aus dem Ordner");
    http::Lauscher lauscher = std::get<http::Lauscher>(http::Lauscher::binden("127.0.0.1:0"));
    std::thread dienst([&] { lauscher.bedienen(router, zustand, 2); });
    auto start = los("POST", "/api/v1/projekte/p/vorschau", "{}");
    ASSERT_EQ(start.status, 200) << start.koerper;
    const std::string adresse = j(start)["adresse"];

    std::string ausgabe;
    lib::ProzessAuftrag auftrag;
    auftrag.programm = "node";
    auftrag.argumente = {ZELTA_VORSCHAU_TESTS "/auswahl.mjs",
                         "http://127.0.0.1:" + std::to_string(lauscher.port()) + adresse, ZELTA_WEB_TESTS};
    auftrag.umgebung = lib::umgebung_uebernehmen({"PATH", "HOME", "LANG", "TMPDIR", "ZELTA_CHROMIUM"});
    auftrag.zeitlimit = std::chrono::seconds(90);
    const auto e = lib::prozess_ausfuehren(auftrag,
                                           [&ausgabe](std::string_view zeile) {
                                               ausgabe = zeile;
                                               return true;
                                           },
                                           {});
    lauscher.beenden();
    dienst.join();
    ASSERT_EQ(e.exit_code, 0) << e.fehler << e.fehlerausgabe;
    const json aus = json::parse(ausgabe);
    EXPECT_EQ(aus["geholt"], "aus dem Ordner");
    const json& n = aus["nachricht"];
    EXPECT_EQ(n["zeile"], 10) << n.dump();
    EXPECT_EQ(n["datei"], "index.html");
    EXPECT_EQ(n["tag"], "span");
    EXPECT_EQ(n["selektor"], "span#ziel");
    EXPECT_EQ(n["text"], "hier");
    EXPECT_EQ(n["pfad"], "/");
    EXPECT_EQ(n["stift"], false);
    EXPECT_EQ(n["rahmen"].size(), 4u);
    EXPECT_EQ(n["html"], "<span id=\"ziel\">hier</span>");
}

} // namespace
