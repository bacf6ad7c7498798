// The explorer on the user's PC through a fake desktop app on a real device link: the owner's main
// PC read directly ("pc.liste", "pc.lesen" with full access), a run on the PC and a project's mirror
// there (the run's "liste" and "lesen"). The app serves a folder of the test as drive C:.
#include <fmt/format.h>

#include <mutex>

#include "explorer_hilfen.hpp"
#include "fake_app.hpp"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

class ExplorerPc : public test::ExplorerServer {
  protected:
    fs::path laufwerk = ordner.pfad() / "pc" / "C";
    std::mutex mutex;
    std::vector<json> befehle;

    // The drive path as a folder of the test; none for another drive.
    std::optional<fs::path> abbilden(std::string pfad) {
        std::replace(pfad.begin(), pfad.end(), '\\', '/');
        if (!pfad.starts_with("C:"))
            return std::nullopt;
        std::string rest = pfad.substr(2);
        while (!rest.empty() && rest.front() == '/')
            rest.erase(rest.begin());
        return rest.empty() ? laufwerk : laufwerk / rest;
    }
    static json fehler_antwort(const json& b, const std::string& text) {
        return json{{"typ", "antwort"}, {"id", b["id"]}, {"ok", false}, {"fehler", text}};
    }
    std::optional<json> beantworten(const json& b) {
        {
            std::lock_guard l(mutex);
            befehle.push_back(b);
        }
        const std::string typ = b.value("typ", "");
        if (typ == "pc.liste" || typ == "pc.lesen") {
            const std::string pfad = b["args"].value("pfad", "");
            const auto p = abbilden(pfad);
            if (typ == "pc.liste") {
                if (!p || !fs::is_directory(*p))
                    return fehler_antwort(b, "[ordner_fehlt] " + pfad);
                json e = json::array();
                for (const auto& d : fs::directory_iterator(*p))
                    e.push_back(
                        {{"pfad", pfad + (pfad.ends_with('/') ? "" : "/") + d.path().filename().string()},
                         {"ordner", d.is_directory()}});
                return test::FakeApp::erfolg(b, {{"eintraege", e}});
            }
            if (!p || !fs::is_regular_file(*p))
                return fehler_antwort(b, "Datei fehlt: " + pfad);
            return test::FakeApp::erfolg(b, {{"daten", geheim::base64(test::datei_lesen(*p))}});
        }
        if (typ == "lauf.werkzeug") {
            // The run's folder on the PC is the drive's folder "lauf".
            const std::string pfad = b["args"].value("pfad", "");
            const fs::path p = laufwerk / "lauf" / pfad;
            if (b["name"] == "liste") {
                if (!fs::is_directory(p))
                    return fehler_antwort(b, "Ordner " + pfad + ": No such file or directory (os error 2)");
                json e = json::array();
                for (const auto& d : fs::directory_iterator(p))
                    e.push_back(d.path().filename().string() + (d.is_directory() ? "/" : ""));
                e.push_back("/");
                return test::FakeApp::erfolg(b, {{"eintraege", e}, {"ordner", "lauf/" + pfad}});
            }
            if (b["name"] == "lesen" && fs::is_regular_file(p))
                return test::FakeApp::erfolg(b, {{"daten", geheim::base64(test::datei_lesen(p))}});
            return fehler_antwort(b, "Kann " + pfad + " nicht lesen");
        }
        return std::nullopt;
    }
    std::unique_ptr<test::FakeApp> app() {
        auto a = std::make_unique<test::FakeApp>(
            lauscher.port(), app_token,
            json{
                {"typ", "hallo"}, {"geraet_id", "pc1"}, {"pc", "Buero PC"}, {"faehigkeiten", {"pc_dateien"}}},
            [this](const json& b) { return beantworten(b); });
        EXPECT_TRUE(test::warten_bis([] { return bruecke::geraet_kann("k", std::nullopt, "pc_dateien"); }));
        return a;
    }
    // The commands of that type the app got, in order.
    std::vector<json> bekommen(const std::string& typ) {
        std::lock_guard l(mutex);
        std::vector<json> aus;
        for (const auto& b : befehle)
            if (b.value("typ", "") == typ)
                aus.push_back(b);
        return aus;
    }
};

// The owner's Main agent ran last on the connected main PC: the explorer reads that PC directly.
TEST_F(ExplorerPc, HauptPcDirekt) {
    einstellung("harness.haupt_pc.k", "pc1");
    letzter_ort("pc", true);
    test::datei_schreiben(laufwerk / "Users" / "x" / "notiz.txt",
                          "Zugang api_key=sk-abcdefghijklmnopqrstuvwxyz123456 Ende");
    test::datei_schreiben(laufwerk / "Users" / "x" / ".ssh" / "id_rsa", "geheim");
    test::datei_schreiben(laufwerk / "a.txt", "a");
    auto a = app();

    const auto oben = rufen("GET", "/api/v1/explorer?pfad=C:");
    ASSERT_EQ(oben.status, 200) << oben.koerper;
    const json o = json_von(oben);
    EXPECT_EQ(o["kopf"], "C:/");
    EXPECT_EQ(o["ort"], "pc");
    EXPECT_EQ(o["rechner"], "PC");
    EXPECT_EQ(o["wurzel"], "C:/KVT/Zelta OS/workspace");
    EXPECT_EQ(o["lauf"], json({{"ort", "pc"}, {"text", "PC · C:/"}}));
    EXPECT_EQ(o["eintraege"], json::parse(R"([
        {"groesse":null,"name":"Users","ordner":true,"pfad":"C:/Users","recht":"lesen"},
        {"groesse":null,"name":"a.txt","ordner":false,"pfad":"C:/a.txt","recht":"lesen"}])"));
    const auto listen = bekommen("pc.liste");
    ASSERT_EQ(listen.size(), 1u);
    EXPECT_EQ(listen[0]["args"]["pfad"], "C:/");
    EXPECT_EQ(listen[0]["modus"], "bypass");
    EXPECT_EQ(listen[0]["voll"], true);

    // A secret in a file comes back masked; a key file is refused before anything is sent.
    const json notiz = json_von(rufen("GET", "/api/v1/explorer/datei?pfad=C:/Users/x/notiz.txt"));
    EXPECT_EQ(notiz,
              json({{"groesse", 55}, {"inhalt", "Zugang api_key=[GEHEIM] Ende"}, {"schreibbar", false}}));
    EXPECT_EQ(fehler(rufen("GET", "/api/v1/explorer/datei?pfad=C:/Users/x/.ssh/id_rsa")),
              "400 pc_fehler Schlüssel und Dateien mit Geheimnissen werden nicht angezeigt.");
    const auto lesen = bekommen("pc.lesen");
    ASSERT_EQ(lesen.size(), 1u);
    EXPECT_EQ(lesen[0]["args"]["pfad"], "C:/Users/x/notiz.txt");

    EXPECT_EQ(fehler(rufen("GET", "/api/v1/explorer?pfad=C:/fehlt")),
              "400 pc_ordner_fehlt Ordner auf dem PC nicht mehr vorhanden.");
    EXPECT_EQ(fehler(rufen("GET", "/api/v1/explorer/datei?pfad=C:/fehlt.txt")),
              "400 pc_fehler Datei fehlt: C:/fehlt.txt");
    // A relative path lies in the PC workspace.
    rufen("GET", "/api/v1/explorer?pfad=Berichte");
    EXPECT_EQ(bekommen("pc.liste").back()["args"]["pfad"], "C:/KVT/Zelta OS/workspace/Berichte");

    // Nothing is changed on the PC.
    EXPECT_EQ(fehler(rufen("PUT", "/api/v1/explorer/datei", R"({"pfad":"C:/a.txt","inhalt":"x"})")),
              "400 pc_nur_ansehen Auf dem PC kannst du hier nur ansehen.");
    EXPECT_EQ(test::datei_lesen(laufwerk / "a.txt"), "a");
    EXPECT_TRUE(bekommen("pc.schreiben").empty());
}

// Another agent's run on the PC: its folder is listed and read through the run's own tools; a
// project with a folder is shown as its mirror on the PC.
TEST_F(ExplorerPc, LaufUndSpiegelAufDemPc) {
    letzter_ort("pc");
    test::datei_schreiben(laufwerk / "lauf" / "notiz.txt", "api_key=sk-abcdefghijklmnopqrstuvwxyz123456");
    test::datei_schreiben(laufwerk / "lauf" / "shop" / "src" / "main.js", "x");
    fs::create_directories(laufwerk / "lauf" / "docs");
    projekt("p", "projekte/shop");
    projekt("ohne", "projekte/leer/");
    auto a = app();

    const json lauf = json_von(rufen("GET", "/api/v1/explorer"));
    EXPECT_EQ(lauf["kopf"], "lauf/");
    EXPECT_EQ(lauf["lauf"], json({{"ort", "pc"}, {"text", "PC · lauf/"}}));
    std::string namen;
    for (const auto& e : lauf["eintraege"])
        namen += e["name"].get<std::string>() + (e["ordner"] == true ? "/ " : " ");
    EXPECT_EQ(namen, "docs/ shop/ notiz.txt ");
    // Read through the run, the file is not masked; nothing of the main PC's access is used.
    EXPECT_EQ(rufen("GET", "/api/v1/explorer/datei?pfad=notiz.txt").koerper,
              R"({"groesse":43,"inhalt":"api_key=sk-abcdefghijklmnopqrstuvwxyz123456","schreibbar":false})");
    EXPECT_TRUE(bekommen("pc.liste").empty());

    // The mirror sends the project's folder name in front and shows paths inside the project.
    const json spiegel = json_von(rufen("GET", "/api/v1/explorer?projekt=p&pfad=src"));
    ASSERT_EQ(spiegel["eintraege"].size(), 1u);
    EXPECT_EQ(spiegel["eintraege"][0]["pfad"], "src/main.js");
    EXPECT_EQ(bekommen("lauf.werkzeug").back()["args"]["pfad"], "shop/src");
    EXPECT_EQ(bekommen("lauf.werkzeug").back()["lauf"], "n");
    // A project folder not there yet lists as empty at its top, but not below it.
    fs::remove_all(laufwerk / "lauf" / "shop");
    const auto leer = rufen("GET", "/api/v1/explorer?projekt=p");
    EXPECT_EQ(leer.koerper,
              R"({"basis":"","eintraege":[],"kopf":"","lauf":{"ort":"pc","text":"PC"},"ort":"pc",)"
              R"("projekt":null,"rechner":"PC"})");
    EXPECT_TRUE(fehler(rufen("GET", "/api/v1/explorer?projekt=p&pfad=src"))
                    .starts_with("400 pc_fehler Ordner shop/src"));
    // A project whose folder ends in "/" has no mirror: it is shown from the server.
    EXPECT_EQ(json_von(rufen("GET", "/api/v1/explorer?projekt=ohne"))["ort"], "node");
    // With a project the change goes to the server's project folder, never to the PC.
    EXPECT_EQ(
        rufen("PUT", "/api/v1/explorer/datei", R"({"projekt":"p","pfad":"x.txt","inhalt":"x"})").koerper,
        R"({"ok":true})");
    EXPECT_EQ(test::datei_lesen(wurzel / "projekte" / "shop" / "x.txt"), "x");
}

} // namespace
