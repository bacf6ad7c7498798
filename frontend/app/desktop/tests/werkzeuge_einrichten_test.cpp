// The tool setup at the app's start with the app's own HTTP download against a server on
// 127.0.0.1: a tool is fetched, checked and installed, a refused download and an unreachable host
// become their lines in the update log, and the next start finds the tool in place.
#include "lauf_pc/lauf_pc.hpp"
#include "ordner.hpp"
#include "werkzeug_katalog.hpp"

#include "basis/basis.hpp"
#include "fake_anbieter.hpp"
#include "test_hilfen.hpp"

#include <fstream>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

// A zip archive with the one file "bin/probe", made by Python's zipfile.
std::string probe_zip(const fs::path& ordner) {
    const std::string befehl = "cd '" + ordner.string() +
                               "' && python3 -c 'import zipfile\n"
                               "z=zipfile.ZipFile(\"probe.zip\",\"w\")\n"
                               "z.writestr(\"bin/probe\",\"#!/bin/sh\\n\")\nz.close()'";
    EXPECT_EQ(std::system(befehl.c_str()), 0) << befehl;
    return test::datei_lesen(ordner / "probe.zip");
}

// The texts of the log lines after "<seconds> <version> ".
std::vector<std::string> protokoll() {
    std::vector<std::string> aus;
    std::ifstream ein(ordner::app_ordner() / "update-protokoll.log");
    for (std::string zeile; std::getline(ein, zeile);) {
        auto erste = zeile.find(' ');
        auto zweite = erste == std::string::npos ? erste : zeile.find(' ', erste + 1);
        aus.push_back(zweite == std::string::npos ? zeile : zeile.substr(zweite + 1));
    }
    return aus;
}

TEST(WerkzeugeEinrichten, HttpDownloadDerAppInsProtokoll) {
    test::TempOrdner app;
    test::UmgebungSetzen app_ordner("ZELTA_APP_ORDNER", app.pfad().string());
    test::FakeAnbieter server;
    const std::string zip = probe_zip(app.pfad());
    server.antworten(
        {test::Skript{200, {{"Content-Type", "application/zip"}}, {zip}}, test::Skript{404, {}, {"weg"}}});
    const std::vector<werkzeug_katalog::KatalogEintrag> eintraege = {
        {"probe", server.basis() + "/probe.zip", basis::sha256_hex(zip), {"bin"}, "bin/probe"},
        {"fehlt", server.basis() + "/fehlt.zip", basis::sha256_hex("x"), {""}, "fehlt"},
        {"fern", "http://127.0.0.1:9/fern.zip", basis::sha256_hex("x"), {""}, "fern"},
    };
    werkzeug_katalog::katalog_setzen(eintraege);

    desktop::lauf_pc::werkzeuge_einrichten();
    auto zeilen = protokoll();
    ASSERT_EQ(zeilen.size(), 4u);
    EXPECT_EQ(zeilen[0], "sh: eingebaut");
    EXPECT_EQ(zeilen[1], "probe: neu eingerichtet");
    EXPECT_EQ(zeilen[2], "fehlt: Download fehlgeschlagen: HTTP 404");
    EXPECT_TRUE(zeilen[3].starts_with("fern: Download fehlgeschlagen: ")) << zeilen[3];
    EXPECT_GT(zeilen[3].size(), std::string("fern: Download fehlgeschlagen: ").size());
    EXPECT_TRUE(werkzeug_katalog::ist_installiert(ordner::werkzeug_ordner(), eintraege[0]));
    auto anfragen = server.anfragen();
    ASSERT_EQ(anfragen.size(), 2u);
    EXPECT_EQ(anfragen[0].methode, "GET");
    EXPECT_EQ(anfragen[0].ziel, "/probe.zip");
    EXPECT_EQ(anfragen[1].ziel, "/fehlt.zip");

    // The next start: the installed tool is in place and not fetched again.
    server.antworten({test::Skript{404, {}, {"weg"}}});
    desktop::lauf_pc::werkzeuge_einrichten();
    zeilen = protokoll();
    ASSERT_EQ(zeilen.size(), 8u);
    EXPECT_EQ(zeilen[5], "probe: bereit");
    EXPECT_EQ(zeilen[6], "fehlt: Download fehlgeschlagen: HTTP 404");
    EXPECT_EQ(server.anfragen().size(), 3u);
    werkzeug_katalog::katalog_setzen({});
}

} // namespace
