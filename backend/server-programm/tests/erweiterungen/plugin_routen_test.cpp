// The plugin routes on a real database and work folder: preview, installation and its refusals,
// the file check that locks a changed plugin, and the catalogue with update, roll-back and its
// sources (a loopback web server, a real git repository, a server file).
#include <fstream>
#include <sstream>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "erweiterungen/erweiterungen.hpp"
#include "fake_anbieter.hpp"
#include "lib/lib.hpp"
#include "plugin_routen_hilfen.hpp"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

class PluginRouten : public erweiterungen_test::RoutenTest {
  protected:
    std::string token, token_staff;

    void SetUp() override { anlegen("lokal"); }

    void anlegen(const std::string& art) {
        zustand_anlegen(art);
        test::konto_anlegen(*zustand, {.id = "k"});
        test::konto_anlegen(*zustand, {.id = "s", .rolle = "staff"});
        token = test::sitzung_anlegen(*zustand, {.konto = "k"});
        token_staff = test::sitzung_anlegen(*zustand, {.konto = "s"});
    }
    http::Antwort rufen(const std::string& methode, const std::string& ziel, const json& koerper = nullptr,
                        const std::string& wer = "") {
        return rufen_als(wer.empty() ? token : wer, methode, ziel, koerper);
    }
    json erwartet(const http::Antwort& a, int status) {
        EXPECT_EQ(a.status, status) << a.koerper;
        return json::parse(a.koerper);
    }
    void fehler(const http::Antwort& a, int status, const std::string& code, const std::string& text = "") {
        EXPECT_EQ(a.status, status) << a.koerper;
        json j = json::parse(a.koerper);
        EXPECT_EQ(j["fehler"], code) << a.koerper;
        if (!text.empty()) {
            EXPECT_EQ(j["meldung"], text) << a.koerper;
        }
    }
    fs::path plugin_ordner(const std::string& name, const std::string& konto = "k") {
        return erweiterungen::plugin_ordner(*zustand, konto, name);
    }
    static json wetter(const std::string& version = "1.0") {
        return {
            {"name", "wetter"},
            {"version", version},
            {"dateien", {{"a.md", "x"}}},
            {"skills", json::array({{{"name", "regen"}, {"beschreibung", "Regen"}, {"anleitung", "nass"}}})}};
    }
    static json katalog_eintrag(const json& plugin) {
        return {{"version", plugin["version"]},
                {"plugin", plugin},
                {"pruefsumme", erweiterungen::pruefsumme(plugin)}};
    }
    void katalog_laden(const json& katalog) {
        const fs::path datei = ordner / "katalog.json";
        test::datei_schreiben(datei, katalog.dump());
        erwartet(rufen("PUT", "/api/v1/plugin-katalog", {{"quelle", datei.string()}}), 200);
    }
};

std::string lesen(const fs::path& p) {
    std::ifstream ein(p, std::ios::binary);
    std::stringstream s;
    s << ein.rdbuf();
    return s.str();
}

TEST_F(PluginRouten, VorschauZeigtBefehleUndKanonischeSumme) {
    const json a = json::parse(
        R"({"plugin":{"version":"1.0","name":"wetter","hooks":[{"ereignis":"lauf_fertig","befehl":"echo hi"}]}})");
    const json b = json::parse(
        R"({"plugin":{"hooks":[{"befehl":"echo hi","ereignis":"lauf_fertig"}],"name":"wetter","version":"1.0"}})");
    json va = erwartet(rufen("POST", "/api/v1/plugins/vorschau", a), 200);
    json vb = erwartet(rufen("POST", "/api/v1/plugins/vorschau", b), 200);
    EXPECT_TRUE(va["rechte"]["fuehrt_befehle_aus"].get<bool>());
    const std::string kanonisch =
        R"({"hooks":[{"befehl":"echo hi","ereignis":"lauf_fertig"}],"name":"wetter","version":"1.0"})";
    EXPECT_EQ(va["pruefsumme"], lib::sha256_hex(kanonisch));
    EXPECT_EQ(va["pruefsumme"], vb["pruefsumme"]);
    EXPECT_EQ(va["rechte"]["hooks"],
              json::parse(R"([{"befehl":"echo hi","ereignis":"lauf_fertig","muster":""}])"));
    fehler(rufen("POST", "/api/v1/plugins/vorschau", json::object()), 400, "plugin_fehlt",
           "Plugin oder Katalog-Name fehlt.");
}

TEST_F(PluginRouten, InstallationUndIhreAblehnungen) {
    struct Fall {
        json plugin;
        std::string text;
    };
    for (const auto& f : std::vector<Fall>{
             {{{"name", "Wetter"}, {"version", "1"}},
              "plugin.json: name (a-z, 0-9, -, _) und version sind Pflicht."},
             {{{"name", "wetter"}}, "plugin.json: missing field `version`"},
             {{{"name", "wetter"}, {"version", "   "}},
              "plugin.json: name (a-z, 0-9, -, _) und version sind Pflicht."},
             {{{"name", "wetter"}, {"version", 1}},
              "plugin.json: invalid type: integer `1`, expected a string"},
             {{{"name", "w"},
               {"version", "1"},
               {"befehle", json::array({{{"name", "A"}, {"text", "t"}}})},
               {"hooks", json::array({{{"ereignis", "Lauf_fertig"}, {"befehl", "x"}}})}},
              "Befehl „A“: ungültiger Name."},
             {{{"name", "w"},
               {"version", "1"},
               {"hooks", json::array({{{"ereignis", "Lauf_fertig"}, {"befehl", "x"}}})}},
              "Hook: Ereignis „Lauf_fertig“ gibt es nicht."},
         })
        fehler(rufen("POST", "/api/v1/plugins", {{"plugin", f.plugin}}), 400, "plugin_format", f.text);

    json p = erwartet(rufen("POST", "/api/v1/plugins", {{"plugin", wetter()}}), 201);
    EXPECT_TRUE(p["an"].get<bool>());
    EXPECT_EQ(p["quelle"], "datei");
    EXPECT_EQ(p["sperre"], nullptr);
    EXPECT_EQ(lesen(plugin_ordner("wetter") / "a.md"), "x");
    const json summen = json::parse(wert("SELECT dateisummen FROM plugins"));
    EXPECT_EQ(summen["a.md"], lib::sha256_hex("x"));
    // The skill's text is a file the installation writes: it has its sum too.
    EXPECT_EQ(summen["skills/regen/SKILL.md"],
              lib::sha256_hex(lesen(plugin_ordner("wetter") / "skills/regen/SKILL.md")));
    EXPECT_EQ(
        wert("SELECT aktion || '|' || wer || '|' || ziel FROM protokoll WHERE aktion='plugin_installiert'"),
        "plugin_installiert|k|wetter 1.0");
    EXPECT_EQ(wert("SELECT pruefsumme = '" + erweiterungen::pruefsumme(wetter()) + "' FROM plugins"), "1");
    fehler(rufen("POST", "/api/v1/plugins", {{"plugin", wetter("2.0")}}), 409, "schon_installiert");
    // No temporary folder is left beside the plugin.
    size_t eintraege = 0;
    for (const auto& e : fs::directory_iterator(plugin_ordner("wetter").parent_path()))
        eintraege += e.path().filename() == "wetter" ? 0 : 1;
    EXPECT_EQ(eintraege, 0u);

    // A refused agent type leaves neither row nor folder of the plugin.
    json typ = {{"name", "typen"},
                {"version", "1"},
                {"dateien", {{"t.md", "t"}}},
                {"agenten_typen", json::array({{{"name", "a"}, {"anbieter", "claude"}, {"modell", "m"}},
                                               {{"name", "b"}, {"anbieter", "niemand"}, {"modell", "m"}}})}};
    fehler(rufen("POST", "/api/v1/plugins", {{"plugin", typ}}), 400, "plugin_format",
           "Agenten-Typ „b“: Name oder Anbieter ungültig.");
    EXPECT_EQ(wert("SELECT COUNT(*) FROM plugins WHERE name='typen'"), "0");
    EXPECT_EQ(wert("SELECT COUNT(*) FROM agenten_typen"), "0");
    EXPECT_FALSE(fs::exists(plugin_ordner("typen")));

    erwartet(rufen("DELETE", "/api/v1/plugins/" + p["id"].get<std::string>()), 200);
    EXPECT_FALSE(fs::exists(plugin_ordner("wetter")));
    EXPECT_EQ(wert("SELECT COUNT(*) FROM plugins"), "0");
}

TEST_F(PluginRouten, HooksAufDerCloudNurFuerStaff) {
    anlegen("cloud");
    const json p = {{"name", "wetter"},
                    {"version", "1.0"},
                    {"hooks", json::array({{{"ereignis", "lauf_fertig"}, {"befehl", "echo hi"}}})}};
    fehler(rufen("POST", "/api/v1/plugins", {{"plugin", p}}), 403, "plugin_nur_staff");
    EXPECT_EQ(wert("SELECT COUNT(*) FROM plugins"), "0");
    erwartet(rufen("POST", "/api/v1/plugins", {{"plugin", p}}, token_staff), 201);
    EXPECT_EQ(wert("SELECT COUNT(*) FROM hooks WHERE konto_id='s'"), "1");
}

TEST_F(PluginRouten, VeraenderteDateiSperrtDasPlugin) {
    json mit_hook = wetter();
    mit_hook["hooks"] = json::array({{{"ereignis", "lauf_fertig"}, {"befehl", "echo hi"}}});
    for (const std::string datei : {"a.md", "skills/regen/SKILL.md"}) {
        json p = erwartet(rufen("POST", "/api/v1/plugins", {{"plugin", mit_hook}}), 201);
        const std::string id = p["id"];
        EXPECT_EQ(wert("SELECT COUNT(*) FROM hooks"), "1");
        test::datei_schreiben(plugin_ordner("wetter") / datei, "anders");
        json liste = erwartet(rufen("GET", "/api/v1/plugins"), 200);
        ASSERT_EQ(liste["plugins"].size(), 1u);
        EXPECT_FALSE(liste["plugins"][0]["an"].get<bool>()) << datei;
        EXPECT_EQ(liste["plugins"][0]["sperre"], "verändert, gesperrt: " + datei);
        EXPECT_FALSE(fs::exists(plugin_ordner("wetter")));
        EXPECT_EQ(wert("SELECT COUNT(*) FROM hooks"), "0");
        EXPECT_EQ(wert("SELECT COUNT(*) FROM protokoll WHERE aktion='plugin_gesperrt' AND ziel='wetter' AND "
                       "wer='k'"),
                  datei == "a.md" ? "1" : "2");
        // Switching on writes the files again and clears the lock.
        json an = erwartet(rufen("PATCH", "/api/v1/plugins/" + id, {{"an", true}}), 200);
        EXPECT_TRUE(an["an"].get<bool>());
        EXPECT_EQ(an["sperre"], nullptr);
        EXPECT_EQ(lesen(plugin_ordner("wetter") / "a.md"), "x");
        EXPECT_EQ(wert("SELECT COUNT(*) FROM hooks"), "1");
        EXPECT_TRUE(erwartet(rufen("GET", "/api/v1/plugins"), 200)["plugins"][0]["an"].get<bool>());
        erwartet(rufen("DELETE", "/api/v1/plugins/" + id), 200);
    }
}

TEST_F(PluginRouten, DateipruefungFaelle) {
    const fs::path o = ordner / "p";
    test::datei_schreiben(o / "a", "x");
    test::datei_schreiben(o / "b", "y");
    const std::string a = lib::sha256_hex("x"), b = lib::sha256_hex("y");
    struct Fall {
        std::string summen;
        std::optional<std::string> falsch;
    };
    std::string gross = a;
    for (auto& c : gross)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const auto& f : std::vector<Fall>{
             {fmt::format(R"({{"a":"{}","b":"{}"}})", a, b), std::nullopt},
             {"{}", std::nullopt},
             {"kein json", std::nullopt},
             {fmt::format(R"({{"b":"{}","a":"{}"}})", a, a), "b"},
             {fmt::format(R"({{"a":"{}"}})", gross), "a"},
             {fmt::format(R"({{"../p/a":"{}"}})", a), "../p/a"},
             {fmt::format(R"({{"fehlt":"{}"}})", a), "fehlt"},
         })
        EXPECT_EQ(erweiterungen::dateien_pruefen(o, f.summen), f.falsch) << f.summen;
}

TEST_F(PluginRouten, KatalogUpdateUndRueckweg) {
    json katalog = {
        {"plugins", json::array({{{"name", "wetter"},
                                  {"versionen", json::array({katalog_eintrag(wetter("1.0")),
                                                             katalog_eintrag(wetter("1.10")),
                                                             katalog_eintrag(wetter("1.9"))})}}})}};
    katalog_laden(katalog);
    json ansicht = erwartet(rufen("GET", "/api/v1/plugin-katalog"), 200);
    EXPECT_EQ(ansicht["plugins"][0]["neueste"], "1.10");
    EXPECT_EQ(ansicht["plugins"][0]["versionen"], json::parse(R"(["1.0","1.10","1.9"])"));
    EXPECT_TRUE(ansicht["plugins"][0]["pruefsumme_ok"].get<bool>());
    EXPECT_EQ(ansicht["plugins"][0]["installiert"], nullptr);
    EXPECT_EQ(erwartet(rufen("GET", "/api/v1/plugin-katalog?suche=WETT"), 200)["plugins"].size(), 1u);
    EXPECT_EQ(erwartet(rufen("GET", "/api/v1/plugin-katalog?suche=regen"), 200)["plugins"].size(), 0u);

    json p = erwartet(rufen("POST", "/api/v1/plugins", {{"katalog", "wetter"}, {"version", "1.0"}}), 201);
    const std::string id = p["id"];
    EXPECT_EQ(p["quelle"], "katalog");
    EXPECT_EQ(p["update"], "1.10");
    json u = erwartet(rufen("POST", "/api/v1/plugins/" + id + "/update"), 200);
    EXPECT_EQ(u["version"], "1.10");
    EXPECT_EQ(u["frueher"], json::parse(R"(["1.0"])"));
    EXPECT_EQ(u["update"], nullptr);
    EXPECT_EQ(lesen(plugin_ordner("wetter") / "a.md"), "x");
    fehler(rufen("POST", "/api/v1/plugins/" + id + "/update"), 409, "schon_aktuell");
    EXPECT_EQ(wert("SELECT ziel FROM protokoll WHERE aktion='plugin_update'"), "wetter 1.0 -> 1.10");
    json z = erwartet(rufen("POST", "/api/v1/plugins/" + id + "/zurueck"), 200);
    EXPECT_EQ(z["version"], "1.0");
    EXPECT_EQ(z["frueher"], json::array());
    fehler(rufen("POST", "/api/v1/plugins/" + id + "/zurueck"), 409, "kein_rueckweg");
    EXPECT_EQ(wert("SELECT ziel FROM protokoll WHERE aktion='plugin_zurueck'"), "wetter 1.10 -> 1.0");

    // A switched-off, locked plugin is updated without parts; the lock goes, it stays off.
    erwartet(rufen("PATCH", "/api/v1/plugins/" + id, {{"an", false}}), 200);
    zustand->db()->exec("UPDATE plugins SET sperre='verändert, gesperrt: a.md'");
    json aus = erwartet(rufen("POST", "/api/v1/plugins/" + id + "/update", {{"version", "1.9"}}), 200);
    EXPECT_EQ(aus["version"], "1.9");
    EXPECT_FALSE(aus["an"].get<bool>());
    EXPECT_EQ(aus["sperre"], nullptr);
    EXPECT_FALSE(fs::exists(plugin_ordner("wetter")));
    json wieder = erwartet(rufen("PATCH", "/api/v1/plugins/" + id, {{"an", true}}), 200);
    EXPECT_EQ(wieder["version"], "1.9");
    EXPECT_EQ(lesen(plugin_ordner("wetter") / "a.md"), "x");
    erwartet(rufen("POST", "/api/v1/plugins/" + id + "/zurueck"), 200);

    // A wrong sum is refused before anything is installed.
    json falsch = katalog;
    falsch["plugins"][0]["versionen"][1]["pruefsumme"] = std::string(64, 'a');
    katalog_laden(falsch);
    auto a = rufen("POST", "/api/v1/plugins/" + id + "/update");
    fehler(a, 422, "pruefsumme_falsch");
    EXPECT_TRUE(json::parse(a.koerper)["meldung"].get<std::string>().starts_with(
        "Prüfsumme stimmt nicht (Katalog aaaaaaaaaaaa…"));
    EXPECT_EQ(wert("SELECT version FROM plugins"), "1.0");
}

TEST_F(PluginRouten, FehlgeschlagenesUpdateLaesstAltenStand) {
    json neu = wetter("2.0");
    neu["agenten_typen"] = json::array({{{"name", "x"}, {"anbieter", "niemand"}, {"modell", "m"}}});
    katalog_laden({{"plugins", json::array({{{"name", "wetter"},
                                             {"versionen", json::array({katalog_eintrag(wetter("1.0")),
                                                                        katalog_eintrag(neu)})}}})}});
    json p = erwartet(rufen("POST", "/api/v1/plugins", {{"katalog", "wetter"}, {"version", "1.0"}}), 201);
    fehler(rufen("POST", "/api/v1/plugins/" + p["id"].get<std::string>() + "/update"), 400, "plugin_format");
    EXPECT_EQ(wert("SELECT version || '|' || frueher || '|' || an FROM plugins"), "1.0|[]|1");
    EXPECT_EQ(lesen(plugin_ordner("wetter") / "a.md"), "x");
    EXPECT_TRUE(fs::exists(plugin_ordner("wetter") / "skills/regen/SKILL.md"));
}

TEST_F(PluginRouten, KatalogQuellen) {
    fehler(rufen("PUT", "/api/v1/plugin-katalog", {{"quelle", " --upload-pack=x"}}), 400, "katalog_fehler",
           "Ungültige Adresse.");
    fehler(rufen("PUT", "/api/v1/plugin-katalog", {{"quelle", "  "}}), 400, "katalog_fehler");

    // A web source on loopback: allowed where accounts may reach the own network.
    const json katalog = {
        {"name", "K"},
        {"plugins",
         json::array({{{"name", "wetter"}, {"versionen", json::array({katalog_eintrag(wetter())})}}})}};
    test::FakeAnbieter web;
    web.antworten({test::json_skript(200, katalog.dump())});
    const std::string adresse = web.basis() + "/katalog.json";
    EXPECT_EQ(
        erwartet(rufen("PUT", "/api/v1/plugin-katalog", {{"quelle", adresse}}), 200)["plugins"][0]["neueste"],
        "1.0");
    web.antworten({test::json_skript(200, std::string(9u << 20, ' '))});
    fehler(rufen("PUT", "/api/v1/plugin-katalog", {{"quelle", adresse}}), 400, "katalog_fehler",
           "Katalog zu groß (höchstens 8 MB).");
    web.antworten({test::json_skript(404, "{}")});
    fehler(rufen("PUT", "/api/v1/plugin-katalog", {{"quelle", adresse}}), 502, "katalog_fehler",
           "Adresse antwortet mit HTTP 404.");

    // A git repository on the server: refused for a cloud account before git runs, cloned for staff.
    const fs::path repo = ordner / "repo";
    fs::create_directories(repo);
    test::git(repo, {"init", "-q"});
    test::datei_schreiben(repo / "katalog.json", "\xEF\xBB\xBF" + katalog.dump());
    test::git(repo, {"add", "katalog.json"});
    test::git(repo, {"-c", "user.name=t", "-c", "user.email=t@t", "commit", "-qm", "k"});
    anlegen("cloud");
    // On the cloud an account may not reach the server's own network, also not through a redirect.
    web.antworten({test::json_skript(200, katalog.dump())});
    const size_t gesehen = web.anfragen().size();
    fehler(rufen("PUT", "/api/v1/plugin-katalog", {{"quelle", adresse}}), 502, "katalog_fehler");
    EXPECT_EQ(web.anfragen().size(), gesehen);
    EXPECT_EQ(erwartet(rufen("GET", "/api/v1/plugin-katalog"), 200)["quelle"], nullptr);
    const std::string quelle = "git+file://" + repo.string();
    auto vorher = [] {
        size_t n = 0;
        for (const auto& e : fs::directory_iterator(fs::temp_directory_path()))
            n += e.path().filename().string().starts_with("zelta-katalog-") ? 1 : 0;
        return n;
    };
    const size_t tmp = vorher();
    fehler(rufen("PUT", "/api/v1/plugin-katalog", {{"quelle", quelle}}), 403, "katalog_datei_nur_staff");
    fehler(rufen("PUT", "/api/v1/plugin-katalog", {{"quelle", repo.string()}}), 403,
           "katalog_datei_nur_staff");
    json k = erwartet(rufen("PUT", "/api/v1/plugin-katalog", {{"quelle", quelle}}, token_staff), 200);
    EXPECT_EQ(k["quelle"], quelle);
    EXPECT_EQ(k["name"], "K");
    EXPECT_EQ(k["plugins"][0]["neueste"], "1.0");
    EXPECT_EQ(vorher(), tmp);
    // A failed load keeps the stored catalogue.
    fehler(
        rufen("PUT", "/api/v1/plugin-katalog", {{"quelle", "git+file://" + (ordner / "fehlt")}}, token_staff),
        502, "katalog_fehler");
    EXPECT_EQ(erwartet(rufen("GET", "/api/v1/plugin-katalog", nullptr, token_staff), 200)["quelle"], quelle);
    EXPECT_EQ(vorher(), tmp);
}

} // namespace

namespace {

TEST_F(PluginRouten, SchaltenAufDerCloud) {
    anlegen("cloud");
    const json p = {{"name", "haken"},
                    {"version", "1"},
                    {"hooks", json::array({{{"ereignis", "lauf_fertig"}, {"befehl", "echo hi"}}})}};
    json an = erwartet(rufen("POST", "/api/v1/plugins", {{"plugin", p}}, token_staff), 201);
    const std::string id = an["id"];
    json aus = erwartet(rufen("PATCH", "/api/v1/plugins/" + id, {{"an", false}}, token_staff), 200);
    EXPECT_FALSE(aus["an"].get<bool>());
    EXPECT_EQ(wert("SELECT COUNT(*) FROM hooks"), "0");
    // The same plugin, moved to an account that may not run commands, stays off when switched on.
    zustand->db()->exec("UPDATE konten SET rolle='mitglied' WHERE id='s'");
    fehler(rufen("PATCH", "/api/v1/plugins/" + id, {{"an", true}}, token_staff), 403, "plugin_nur_staff");
    EXPECT_EQ(wert("SELECT an FROM plugins"), "0");
    EXPECT_EQ(wert("SELECT COUNT(*) FROM hooks"), "0");
    fehler(rufen("PATCH", "/api/v1/plugins/" + id, {{"an", true}}), 404, "nicht_gefunden");
    EXPECT_EQ(rufen("PATCH", "/api/v1/plugins/" + id, {{"an", 1}}, token_staff).status, 422);
}

TEST_F(PluginRouten, AbfragenLesenIhreSpalten) {
    zustand->db()->exec("INSERT INTO plugins(id, konto_id, name, version, quelle, pruefsumme, inhalt, an, "
                        "installiert_at, sperre) VALUES ('p1','k','a','1','datei','s','{}',2,'t',NULL), "
                        "('p2','k','b','2','datei','s','{}',1,'t','')");
    auto db = zustand->db();
    auto z = erweiterungen::plugin_zeile_lesen(*db, "p1", "k");
    ASSERT_TRUE(z);
    EXPECT_FALSE(z->an);
    EXPECT_FALSE(erweiterungen::plugin_zeile_lesen(*db, "p1", "s"));
    // A row without a lock is a value holding none; no row at all is none.
    auto ohne = erweiterungen::plugin_sperre_lesen(*db, "p1");
    ASSERT_TRUE(ohne);
    EXPECT_FALSE(*ohne);
    EXPECT_FALSE(erweiterungen::plugin_sperre_lesen(*db, "fehlt"));
    EXPECT_EQ(erweiterungen::plugin_sperre_lesen(*db, "p2"), std::optional<std::optional<std::string>>(""));
    EXPECT_EQ(erweiterungen::installierte_versionen(*db, "k").at("b"), "2");
    EXPECT_TRUE(erweiterungen::installierte_versionen(*db, "s").empty());
    // The view of a row whose manifest does not read still shows the row.
    json v = erweiterungen::plugin_json(*db, "k", *z);
    EXPECT_EQ(v["beschreibung"], "");
    EXPECT_EQ(v["teile"]["hooks"], 0);
    EXPECT_FALSE(v["rechte"]["fuehrt_befehle_aus"].get<bool>());
}

TEST_F(PluginRouten, PaketDerEditorErweiterung) {
    fehler(rufen("GET", "/api/v1/erweiterungen/vscode.vsix"), 404, "nicht_gefunden");
    const fs::path paket = ordner.pfad() / "zelta-os.vsix";
    const fs::path anderes = ordner.pfad() / "geheim.txt";
    test::datei_schreiben(paket, std::string("PK\x03\x04", 4) + "inhalt");
    test::datei_schreiben(anderes, "geheim");
    auto setzen = [&](const fs::path& p) {
        auto db = zustand->db();
        db::einstellung_setzen(*db, "erweiterungen.vscode_vsix", p.string());
    };
    setzen(ordner.pfad() / "fehlt.vsix");
    EXPECT_EQ(erwartet(rufen("GET", "/api/v1/erweiterungen"), 200)["vscode"]["verfuegbar"], false);
    fehler(rufen("GET", "/api/v1/erweiterungen/vscode.vsix"), 404, "vsix_fehlt");
    // Only a regular .vsix file is served, whatever the setting names.
    setzen(anderes);
    fehler(rufen("GET", "/api/v1/erweiterungen/vscode.vsix"), 404, "vsix_fehlt");
    setzen(ordner.pfad());
    fehler(rufen("GET", "/api/v1/erweiterungen/vscode.vsix"), 404, "vsix_fehlt");
    setzen(paket);
    json info = erwartet(rufen("GET", "/api/v1/erweiterungen"), 200);
    EXPECT_EQ(info["vscode"]["groesse"], 10);
    EXPECT_EQ(info["vscode"]["adresse"], "/api/v1/erweiterungen/vscode.vsix");
    auto a = rufen("GET", "/api/v1/erweiterungen/vscode.vsix");
    ASSERT_EQ(a.status, 200);
    EXPECT_EQ(a.koerper, std::string("PK\x03\x04", 4) + "inhalt");
    ASSERT_TRUE(a.kopf("content-disposition"));
    EXPECT_EQ(*a.kopf("content-disposition"), "attachment; filename=\"zelta-os.vsix\"");
    EXPECT_EQ(*a.kopf("content-type"), "application/octet-stream");
    EXPECT_EQ(test::aufrufen(router, *zustand, "GET", "/api/v1/erweiterungen/vscode.vsix", {}).status, 401);
}

} // namespace

namespace {

TEST_F(PluginRouten, BeschaedigterRueckweg) {
    json p = erwartet(rufen("POST", "/api/v1/plugins", {{"plugin", wetter("2.0")}}), 201);
    const std::string id = p["id"];
    const json alt = wetter("1.0");
    std::string inhalt = erweiterungen::json_kanonisch(alt);
    const std::string summe = erweiterungen::pruefsumme(alt);
    inhalt.replace(inhalt.find("\"x\""), 3, "\"y\"");
    auto setzen = [&](const json& liste) {
        auto db = zustand->db();
        auto& s = db.sql("UPDATE plugins SET frueher=?1");
        s.bind(1, liste.dump());
        s.exec();
    };
    struct Fall {
        json liste;
        int status;
        std::string code;
    };
    for (const auto& f : std::vector<Fall>{
             {json::array({{{"version", "1.0"}, {"inhalt", inhalt}, {"pruefsumme", summe}}}), 422,
              "pruefsumme_falsch"},
             {json::array({{{"version", "1.0"}, {"inhalt", alt}, {"pruefsumme", summe}}}), 400,
              "plugin_format"},
             {json::array({{{"version", "1.0"}, {"inhalt", R"({"name":"X","version":"1"})"}}}), 400,
              "plugin_format"},
             {json::object(), 409, "kein_rueckweg"},
         }) {
        setzen(f.liste);
        fehler(rufen("POST", "/api/v1/plugins/" + id + "/zurueck"), f.status, f.code);
        // Nothing changes: the entry stays, the installed version too.
        EXPECT_EQ(json::parse(wert("SELECT frueher FROM plugins")), f.liste);
        EXPECT_EQ(wert("SELECT version FROM plugins"), "2.0");
    }
    setzen(json::array(
        {{{"version", "1.0"}, {"inhalt", erweiterungen::json_kanonisch(alt)}, {"pruefsumme", summe}}}));
    EXPECT_EQ(erwartet(rufen("POST", "/api/v1/plugins/" + id + "/zurueck"), 200)["version"], "1.0");
}

} // namespace
