// The request measurement file of an answer: written only when the setting says exactly "an",
// under $HOME/mess (or ./mess), private to the server's user, members in name order.
#include "chats/chats.hpp"
#include "chats/lauf.hpp"
#include "db/db.hpp"
#include "modelle/modelle.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

#include <filesystem>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

class Messdatei : public test::DatenbankTest {
  protected:
    void setzen(const std::optional<std::string>& wert) {
        auto db = datenbank->sperren();
        db->exec("DELETE FROM einstellungen");
        if (wert)
            db::einstellung_setzen(db.verbindung(), "mess.anfrage", *wert);
    }

    static modelle::WerkzeugDefinition werkzeug(const std::string& name) {
        return {name, "Beschreibung " + name, json{{"type", "object"}}, true};
    }

    static modelle::ModellAnfrage anfrage(bool mit_werkzeugen) {
        modelle::ModellAnfrage a;
        a.modell = "claude-sonnet-4-5";
        a.system = "Du bist hilfreich.";
        a.nachrichten = {modelle::Nutzer{"Hallo Welt"}};
        if (mit_werkzeugen)
            a.werkzeuge = {werkzeug("Datei lesen")};
        return a;
    }

    void schreiben(const std::string& id, bool mit_werkzeugen = true) {
        std::vector<modelle::WerkzeugDefinition> alle = {werkzeug("datei_lesen"), werkzeug("shell"),
                                                         werkzeug("web_suche")};
        chats::anfrage_messdatei_schreiben(*datenbank, id, {{"basis", "Du bist"}, {"rolle", " hilfreich."}},
                                           anfrage(mit_werkzeugen), alle);
    }
};

TEST_F(Messdatei, NurBeiGenauAn) {
    test::UmgebungSetzen home("HOME", ordner.pfad().string());
    const std::optional<std::string> werte[] = {std::nullopt, "An", "an ", " an", "1", "ja", ""};
    for (const auto& w : werte) {
        SCOPED_TRACE(w.value_or("<fehlt>"));
        setzen(w);
        schreiben("a1");
        EXPECT_FALSE(fs::exists(ordner.pfad() / "mess" / "anfrage-a1.json"));
    }
    setzen("an");
    schreiben("a1");
    EXPECT_TRUE(fs::exists(ordner.pfad() / "mess" / "anfrage-a1.json"));
}

TEST_F(Messdatei, InhaltUndRechte) {
    test::UmgebungSetzen home("HOME", ordner.pfad().string());
    setzen("an");
    schreiben("antwort1");
    fs::path datei = ordner.pfad() / "mess" / "anfrage-antwort1.json";
    ASSERT_TRUE(fs::exists(datei));
    struct stat info {};
    ASSERT_EQ(::stat(datei.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    std::string text = test::datei_lesen(datei);
    EXPECT_EQ(text.find('\n'), std::string::npos) << "kompakt";
    auto geordnet = nlohmann::ordered_json::parse(text);
    std::vector<std::string> schluessel;
    for (auto& [k, v] : geordnet.items())
        schluessel.push_back(k);
    EXPECT_EQ(schluessel, (std::vector<std::string>{"modell", "system", "teile", "verlauf", "werkzeuge",
                                                    "werkzeuge_alle", "werkzeuge_ganz"}));

    json inhalt = json::parse(text);
    EXPECT_EQ(inhalt["modell"], "claude-sonnet-4-5");
    EXPECT_EQ(inhalt["system"], "Du bist hilfreich.");
    EXPECT_EQ(inhalt["teile"], json::parse(R"([["basis", "Du bist"], ["rolle", " hilfreich."]])"));
    ASSERT_TRUE(inhalt["verlauf"].is_array());
    ASSERT_EQ(inhalt["verlauf"].size(), 1u);
    EXPECT_EQ(inhalt["verlauf"][0]["role"], "user");
    EXPECT_NE(inhalt["verlauf"][0].dump().find("Hallo Welt"), std::string::npos);
    EXPECT_EQ(inhalt["werkzeuge"],
              json::parse(R"([{"name": "Datei lesen", "description": "Beschreibung Datei lesen",
                                                    "input_schema": {"type": "object"}}])"));
    ASSERT_EQ(inhalt["werkzeuge_alle"].size(), 3u);
    EXPECT_EQ(inhalt["werkzeuge_alle"][2]["name"], "web_suche");
    EXPECT_EQ(inhalt["werkzeuge_ganz"], 3);
}

TEST_F(Messdatei, OhneWerkzeugeUndErsetzen) {
    test::UmgebungSetzen home("HOME", ordner.pfad().string());
    setzen("an");
    fs::create_directories(ordner.pfad() / "mess");
    fs::path datei = ordner.pfad() / "mess" / "anfrage-b2.json";
    test::datei_schreiben(datei, "alter Inhalt, viel länger als nötig");
    ::chmod(datei.c_str(), 0644);

    schreiben("b2", false);
    json inhalt = json::parse(test::datei_lesen(datei));
    EXPECT_EQ(inhalt["werkzeuge"], json::array());
    EXPECT_EQ(inhalt["werkzeuge_ganz"], 3);
    struct stat info {};
    ASSERT_EQ(::stat(datei.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // No temporary neighbours are left behind.
    size_t dateien = 0;
    for (const auto& e : fs::directory_iterator(ordner.pfad() / "mess")) {
        (void)e;
        ++dateien;
    }
    EXPECT_EQ(dateien, 1u);
}

TEST_F(Messdatei, OhneHomeImAktuellenOrdner) {
    test::UmgebungSetzen home("HOME", std::nullopt);
    setzen("an");
    fs::path vorher = fs::current_path();
    fs::path arbeit = ordner.pfad() / "arbeit";
    fs::create_directories(arbeit);
    fs::current_path(arbeit);
    schreiben("c3");
    fs::current_path(vorher);
    EXPECT_TRUE(fs::exists(arbeit / "mess" / "anfrage-c3.json"));
}

TEST_F(Messdatei, OrdnerNichtAnlegbar) {
    // HOME names a file: the folder cannot be made, nothing is written and nothing is thrown.
    test::datei_schreiben(ordner.pfad() / "eine-datei", "x");
    test::UmgebungSetzen home("HOME", (ordner.pfad() / "eine-datei").string());
    setzen("an");
    EXPECT_NO_THROW(schreiben("d4"));
    EXPECT_FALSE(fs::exists(ordner.pfad() / "eine-datei" / "mess"));
}

} // namespace
