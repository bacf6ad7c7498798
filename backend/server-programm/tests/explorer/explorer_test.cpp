// The explorer over real HTTP on loopback against the server's disk: the round trip of a cloud
// project, the path guard, the rights per path, the shapes of a read, the refusals of places the
// explorer only shows, and a project's folder on the PC.
#include <sys/stat.h>
#include <unistd.h>

#include "agent/agent.hpp"
#include "artefakte/artefakte.hpp"
#include "explorer/explorer.hpp"
#include "explorer_hilfen.hpp"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

std::string q(std::string_view t) {
    return artefakte::prozent_kodieren(t);
}

class ExplorerTest : public test::ExplorerServer {};

// Every step a user takes in a cloud project, with the entries sent back as the listing names them.
TEST_F(ExplorerTest, RundgangImCloudProjekt) {
    projekt("p", "kunden/shop");
    test::konto_anlegen(zustand, {.id = "x"});
    projekt("fremd", "fremd", "x");

    EXPECT_EQ(rufen("POST", "/api/v1/explorer/ordner", R"({"projekt":"p","pfad":"src"})").koerper,
              R"({"ok":true})");
    EXPECT_EQ(rufen("PUT", "/api/v1/explorer/datei", R"({"projekt":"p","pfad":"src/a.txt","inhalt":"hallo"})")
                  .koerper,
              R"({"ok":true})");
    EXPECT_EQ(test::datei_lesen(wurzel / "kunden" / "shop" / "src" / "a.txt"), "hallo");

    auto oben = rufen("GET", "/api/v1/explorer?projekt=p");
    ASSERT_EQ(oben.status, 200) << oben.koerper;
    const json o = json_von(oben);
    EXPECT_EQ(o["basis"], "kunden/shop");
    EXPECT_EQ(o["ort"], "node");
    EXPECT_FALSE(o.contains("rechner"));
    EXPECT_EQ(o["projekt"], json({{"id", "p"}, {"lokal_pfad", nullptr}, {"name", "Projekt p"}}));
    EXPECT_EQ(o["kopf"], "/srv/users/ostrid/workspace/shop");
    EXPECT_EQ(o["lauf"], nullptr);
    ASSERT_EQ(o["eintraege"].size(), 1u);
    EXPECT_EQ(o["eintraege"][0], json({{"groesse", nullptr},
                                       {"name", "src"},
                                       {"ordner", true},
                                       {"pfad", "kunden/shop/src"},
                                       {"recht", "schreiben"}}));

    // The folder's entry path opens it, and each entry's path reads that very file.
    const json liste = json_von(
        rufen("GET", "/api/v1/explorer?projekt=p&pfad=" + q(o["eintraege"][0]["pfad"].get<std::string>())));
    ASSERT_EQ(liste["eintraege"].size(), 1u);
    EXPECT_EQ(liste["eintraege"][0], json({{"groesse", 5},
                                           {"name", "a.txt"},
                                           {"ordner", false},
                                           {"pfad", "kunden/shop/src/a.txt"},
                                           {"recht", "schreiben"}}));
    for (const auto& e : liste["eintraege"])
        EXPECT_EQ(
            rufen("GET", "/api/v1/explorer/datei?projekt=p&pfad=" + q(e["pfad"].get<std::string>())).koerper,
            R"({"groesse":5,"inhalt":"hallo","schreibbar":true})");
    // The path relative to the project reads the same file.
    EXPECT_EQ(rufen("GET", "/api/v1/explorer/datei?projekt=p&pfad=src/a.txt").koerper,
              R"({"groesse":5,"inhalt":"hallo","schreibbar":true})");

    const std::string umzug = R"({"projekt":"p","von":"src/a.txt","nach":"neu/tief/b.txt"})";
    EXPECT_EQ(rufen("POST", "/api/v1/explorer/verschieben", umzug).koerper, R"({"ok":true})");
    EXPECT_FALSE(fs::exists(wurzel / "kunden" / "shop" / "src" / "a.txt"));
    EXPECT_EQ(test::datei_lesen(wurzel / "kunden" / "shop" / "neu" / "tief" / "b.txt"), "hallo");
    EXPECT_EQ(fehler(rufen("POST", "/api/v1/explorer/verschieben", umzug)),
              "400 pfad_ungueltig Quelle oder Ziel ungültig.");
    EXPECT_EQ(fehler(rufen("POST", "/api/v1/explorer/verschieben",
                           R"({"projekt":"p","von":"src","nach":"src/z"})")),
              "400 pfad_ungueltig Ein Ordner kann nicht in sich selbst.");
    // Copying keeps the source; the copy's target must be free.
    EXPECT_EQ(rufen("POST", "/api/v1/explorer/verschieben", R"(["p","neu","kopie",true])").koerper,
              R"({"ok":true})");
    EXPECT_EQ(test::datei_lesen(wurzel / "kunden" / "shop" / "kopie" / "tief" / "b.txt"), "hallo");
    EXPECT_EQ(fehler(rufen("POST", "/api/v1/explorer/verschieben", R"(["p","neu","kopie",true])")),
              "400 existiert Dort liegt schon etwas mit diesem Namen.");

    for (const char* ziel : {"/api/v1/explorer?projekt=p", "/api/v1/explorer?projekt=p&pfad=%2F"})
        EXPECT_EQ(fehler(rufen("DELETE", ziel)), "400 pfad_ungueltig Die Wurzel kann nicht gelöscht werden.");
    EXPECT_EQ(rufen("DELETE", "/api/v1/explorer?projekt=p&pfad=kunden/shop/neu").koerper, R"({"ok":true})");
    EXPECT_FALSE(fs::exists(wurzel / "kunden" / "shop" / "neu"));
    EXPECT_EQ(fehler(rufen("DELETE", "/api/v1/explorer?projekt=p&pfad=neu")),
              "404 nicht_gefunden Nicht gefunden.");

    // Another account's project is not found, by any route.
    EXPECT_EQ(fehler(rufen("GET", "/api/v1/explorer?projekt=fremd")), "404 nicht_gefunden Nicht gefunden.");
    EXPECT_EQ(
        fehler(rufen("PUT", "/api/v1/explorer/datei", R"({"projekt":"fremd","pfad":"x","inhalt":"y"})")),
        "404 nicht_gefunden Nicht gefunden.");
    EXPECT_FALSE(fs::exists(ordner.pfad() / "arbeit" / "x" / "fremd" / "x"));
    EXPECT_EQ(fehler(rufen("GET", "/api/v1/explorer?projekt=%20")), "404 nicht_gefunden Nicht gefunden.");

    // Without a session nothing is read, not even a bad body.
    EXPECT_EQ(fehler(rufen("PUT", "/api/v1/explorer/datei", "{kaputt", "falsch")),
              "401 nicht_angemeldet Bitte anmelden.");
}

// The path guard of every changing and reading request on the server's disk.
TEST_F(ExplorerTest, PfadWaechter) {
    fs::create_directories(wurzel);
    struct Fall {
        std::string koerper, erwartet;
    };
    const std::vector<Fall> faelle = {
        {R"({"pfad":"../x","inhalt":"a"})", "400 pfad_ungueltig Pfad liegt außerhalb des Arbeitsordners."},
        {R"({"pfad":"a/../../x","inhalt":"a"})",
         "400 pfad_ungueltig Pfad liegt außerhalb des Arbeitsordners."},
        {R"({"pfad":"C:/Windows","inhalt":"a"})",
         "400 pfad_ungueltig Pfad liegt außerhalb des Arbeitsordners."},
        {R"({"pfad":"/","inhalt":"a"})", "400 pfad_ungueltig Bitte einen Dateinamen angeben."},
        {R"({"pfad":"./","inhalt":"a"})", "400 pfad_ungueltig Bitte einen Dateinamen angeben."},
    };
    for (const auto& f : faelle)
        EXPECT_EQ(fehler(rufen("PUT", "/api/v1/explorer/datei", f.koerper)), f.erwartet) << f.koerper;
    EXPECT_EQ(fehler(rufen("GET", "/api/v1/explorer?pfad=..")),
              "400 pfad_ungueltig Pfad liegt außerhalb des Arbeitsordners.");

    // Blanks, backslashes and "." parts are cleaned; ".." inside a name is an ordinary name.
    EXPECT_EQ(rufen("PUT", "/api/v1/explorer/datei", R"({"pfad":"  a\\b/./c/ ","inhalt":"x"})").koerper,
              R"({"ok":true})");
    EXPECT_EQ(test::datei_lesen(wurzel / "a" / "b" / "c"), "x");
    EXPECT_EQ(rufen("PUT", "/api/v1/explorer/datei", R"({"pfad":"a..b"})").koerper, R"({"ok":true})");
    EXPECT_TRUE(fs::is_regular_file(wurzel / "a..b"));
    // New-file mode refuses anything there, write mode replaces.
    EXPECT_EQ(fehler(rufen("PUT", "/api/v1/explorer/datei", R"({"pfad":"a/b/c"})")),
              "400 existiert Dort liegt schon etwas mit diesem Namen.");
    EXPECT_EQ(fehler(rufen("POST", "/api/v1/explorer/ordner", R"({"pfad":""})")),
              "400 existiert Dort liegt schon etwas mit diesem Namen.");
    EXPECT_EQ(test::datei_lesen(wurzel / "a" / "b" / "c"), "x");
    const auto ordner_schreiben = rufen("PUT", "/api/v1/explorer/datei", R"({"pfad":"a/b","inhalt":"x"})");
    EXPECT_EQ(fehler(ordner_schreiben), "400 datei_fehler Schreiben: Is a directory");

    // Records: a member given twice, null for a boolean, a missing member are the web layer's
    // plain-text refusals; unknown members and a capital "Pfad" are skipped.
    for (const auto& [koerper, status] : std::vector<std::pair<std::string, int>>{
             {R"({"pfad":"d","pfad":"e","inhalt":"x"})", 400},
             {R"({"Pfad":"d","inhalt":"x"})", 422},
             {R"(["","d"])", 422},
         }) {
        const auto a = rufen("PUT", "/api/v1/explorer/datei", koerper);
        EXPECT_EQ(a.status, status) << koerper;
        EXPECT_TRUE(json::parse(a.koerper, nullptr, false).is_discarded()) << a.koerper;
    }
    EXPECT_EQ(
        rufen("POST", "/api/v1/explorer/verschieben", R"({"von":"a..b","nach":"z","kopieren":null})").status,
        422);
    EXPECT_EQ(rufen("POST", "/api/v1/explorer/verschieben", R"(["","a..b","z"])").koerper, R"({"ok":true})");
    EXPECT_FALSE(fs::exists(wurzel / "d"));
    EXPECT_EQ(rufen("POST", "/api/v1/explorer").status, 405);

    // A link to a folder outside: nothing is read, written or moved through it; deleting it
    // removes the link alone.
    fs::create_symlink("/etc", wurzel / "l");
    EXPECT_EQ(fehler(rufen("GET", "/api/v1/explorer/datei?pfad=l/hostname")),
              "400 pfad_ungueltig Pfad liegt außerhalb des Arbeitsordners.");
    EXPECT_EQ(fehler(rufen("GET", "/api/v1/explorer?pfad=l")),
              "400 pfad_ungueltig Pfad liegt außerhalb des Arbeitsordners.");
    EXPECT_EQ(fehler(rufen("PUT", "/api/v1/explorer/datei", R"({"pfad":"l/zelta-test","inhalt":"x"})")),
              "400 pfad_ungueltig Pfad liegt außerhalb des Arbeitsordners.");
    EXPECT_EQ(fehler(rufen("POST", "/api/v1/explorer/ordner", R"({"pfad":"l/neu/tief"})")),
              "400 pfad_ungueltig Pfad liegt außerhalb des Arbeitsordners.");
    EXPECT_FALSE(fs::exists("/etc/zelta-test"));
    EXPECT_EQ(fehler(rufen("POST", "/api/v1/explorer/verschieben", R"({"von":"l","nach":"m"})")),
              "400 pfad_ungueltig Pfad liegt außerhalb des Arbeitsordners.");
    // A link inside the root is not moved or copied either, and is written only as itself.
    fs::create_symlink(wurzel / "z", wurzel / "innen");
    EXPECT_EQ(fehler(rufen("POST", "/api/v1/explorer/verschieben",
                           R"({"von":"innen","nach":"m","kopieren":true})")),
              "400 pfad_ungueltig Quelle oder Ziel ungültig.");
    EXPECT_EQ(fehler(rufen("PUT", "/api/v1/explorer/datei", R"({"pfad":"innen","inhalt":"y"})")),
              "400 datei_fehler Schreiben: Too many levels of symbolic links");
    // A copied folder leaves its links behind.
    fs::create_directories(wurzel / "mit");
    fs::create_symlink("/etc", wurzel / "mit" / "aussen");
    test::datei_schreiben(wurzel / "mit" / "f.txt", "f");
    EXPECT_EQ(rufen("POST", "/api/v1/explorer/verschieben", R"({"von":"mit","nach":"ohne","kopieren":true})")
                  .koerper,
              R"({"ok":true})");
    EXPECT_EQ(test::datei_lesen(wurzel / "ohne" / "f.txt"), "f");
    EXPECT_FALSE(fs::exists(fs::symlink_status(wurzel / "ohne" / "aussen")));

    const json liste = json_von(rufen("GET", "/api/v1/explorer"));
    bool gesehen = false;
    for (const auto& e : liste["eintraege"])
        if (e["name"] == "l") {
            gesehen = true;
            EXPECT_EQ(e["ordner"], false);
            EXPECT_EQ(e["groesse"], nullptr);
        }
    EXPECT_TRUE(gesehen);
    EXPECT_EQ(rufen("DELETE", "/api/v1/explorer?pfad=l").koerper, R"({"ok":true})");
    EXPECT_FALSE(fs::exists(fs::symlink_status(wurzel / "l")));
    EXPECT_TRUE(fs::exists("/etc/hostname"));
}

// Rights per path: stored and shown, and "gesperrt" blocks writing by the explorer and by agents.
TEST_F(ExplorerTest, RechteProPfad) {
    projekt("p", "projekte/kasse");
    EXPECT_EQ(
        rufen("PUT", "/api/v1/explorer/datei", R"({"projekt":"p","pfad":"src/a.txt","inhalt":"a"})").koerper,
        R"({"ok":true})");
    EXPECT_EQ(
        rufen("PUT", "/api/v1/explorer/datei", R"({"projekt":"p","pfad":"b.txt","inhalt":"b"})").koerper,
        R"({"ok":true})");
    EXPECT_EQ(
        rufen("PUT", "/api/v1/explorer/recht", R"({"projekt":"p","pfad":"","recht":"gesperrt"})").koerper,
        R"({"ok":true,"recht":"gesperrt"})");
    EXPECT_EQ(test::sql_wert(ordner / "zelta.db", "SELECT pfad || '|' || recht FROM datei_rechte"),
              "projekte/kasse|gesperrt");
    const std::string gesperrt =
        "403 datei_nur_lesen Diese Datei ist nur zum Lesen (Tresorsperre oder gesperrt).";
    EXPECT_EQ(
        fehler(rufen("PUT", "/api/v1/explorer/datei", R"({"projekt":"p","pfad":"b.txt","inhalt":"x"})")),
        gesperrt);
    EXPECT_EQ(fehler(rufen("PUT", "/api/v1/explorer/datei", R"({"projekt":"p","pfad":"neu.txt"})")),
              gesperrt);
    EXPECT_EQ(test::datei_lesen(wurzel / "projekte" / "kasse" / "b.txt"), "b");
    EXPECT_EQ(rufen("GET", "/api/v1/explorer/datei?projekt=p&pfad=b.txt").koerper,
              R"({"groesse":1,"inhalt":"b","schreibbar":false})");
    auto recht_von = [&](const std::string& pfad, const std::string& name) {
        const json liste = json_von(rufen("GET", "/api/v1/explorer?projekt=p&pfad=" + pfad));
        for (const auto& e : liste["eintraege"])
            if (e["name"] == name)
                return e["recht"].get<std::string>();
        return std::string("<fehlt>");
    };
    EXPECT_EQ(recht_von("", "b.txt"), "gesperrt");

    // "schreiben" on src unlocks only what lies below src; the entry's own path sets it as well.
    EXPECT_EQ(rufen("PUT", "/api/v1/explorer/recht",
                    R"({"projekt":"p","pfad":"projekte/kasse/src","recht":"schreiben"})")
                  .koerper,
              R"({"ok":true,"recht":"schreiben"})");
    EXPECT_EQ(rufen("PUT", "/api/v1/explorer/datei", R"({"projekt":"p","pfad":"src/a.txt","inhalt":"neu"})")
                  .koerper,
              R"({"ok":true})");
    EXPECT_EQ(
        fehler(rufen("PUT", "/api/v1/explorer/datei", R"({"projekt":"p","pfad":"srcx/a.txt","inhalt":"x"})")),
        gesperrt);
    EXPECT_EQ(recht_von("src", "a.txt"), "schreiben");
    EXPECT_EQ(recht_von("", "src"), "schreiben");
    // "lesen" is shown but blocks nothing.
    EXPECT_EQ(
        rufen("PUT", "/api/v1/explorer/recht", R"({"projekt":"p","pfad":"\\src\\a.txt","recht":"lesen"})")
            .koerper,
        R"({"ok":true,"recht":"lesen"})");
    EXPECT_EQ(recht_von("src", "a.txt"), "lesen");
    EXPECT_EQ(
        rufen("PUT", "/api/v1/explorer/datei", R"({"projekt":"p","pfad":"src/a.txt","inhalt":"l"})").koerper,
        R"({"ok":true})");

    // The right is checked before the project: a bad right is 400 even for an unknown project.
    for (const char* recht : {"Gesperrt", " lesen", ""})
        EXPECT_EQ(fehler(rufen("PUT", "/api/v1/explorer/recht",
                               json({{"projekt", "gibtsnicht"}, {"pfad", "x"}, {"recht", recht}}).dump())),
                  "400 recht_ungueltig Recht: lesen, schreiben oder gesperrt.")
            << recht;
    EXPECT_EQ(fehler(rufen("PUT", "/api/v1/explorer/recht", R"({"pfad":"../x","recht":"lesen"})")),
              "400 pfad_ungueltig Pfad liegt außerhalb des Arbeitsordners.");

    // A folder whose name begins with the file-lock word is locked without any row.
    EXPECT_EQ(
        fehler(rufen("PUT", "/api/v1/explorer/datei", R"({"pfad":"Tresorsperre-Ablage/x","inhalt":"x"})")),
        gesperrt);
    EXPECT_EQ(
        rufen("PUT", "/api/v1/explorer/datei", R"({"pfad":"meine-tresorsperre/x","inhalt":"x"})").koerper,
        R"({"ok":true})");
    EXPECT_EQ(rufen("GET", "/api/v1/explorer/datei?pfad=meine-tresorsperre/x").koerper,
              R"({"groesse":1,"inhalt":"x","schreibbar":true})");

    // An agent's write into the locked project is refused by the tool step with the same right.
    agent::LaufKontext k;
    k.zustand = zustand;
    k.konto_id = "k";
    k.ordner = wurzel;
    k.werkzeug_modus = "automatisch";
    k.gestoppt = std::make_shared<std::atomic<bool>>(false);
    test::chat_anlegen(zustand, {.id = "c", .konto = "k"});
    k.chat_id = "c";
    k.nachricht_id = test::nachricht_anlegen(zustand, {.chat = "c", .rolle = "ki", .zustand = "laeuft"});
    auto e = agent::werkzeug_schritt(
        k, {"call_1", "schreiben", {{"pfad", "projekte/kasse/b.txt"}, {"inhalt", "a"}}});
    EXPECT_TRUE(e.fehler);
    EXPECT_NE(e.text.find("darf von Agenten nicht geändert werden"), std::string::npos) << e.text;
    auto frei = agent::werkzeug_schritt(
        k, {"call_2", "schreiben", {{"pfad", "projekte/kasse/src/c.txt"}, {"inhalt", "c"}}});
    EXPECT_FALSE(frei.fehler) << frei.text;
    EXPECT_EQ(test::datei_lesen(wurzel / "projekte" / "kasse" / "b.txt"), "b");
}

// What a read of the server's disk answers, by size and content.
TEST_F(ExplorerTest, LeseFormen) {
    test::datei_schreiben(wurzel / "genau.txt", std::string(2097152, 'a'));
    test::datei_schreiben(wurzel / "mehr.txt", std::string(2097153, 'a'));
    test::datei_schreiben(wurzel / "bin.dat", "a\xff");
    test::datei_schreiben(wurzel / "leer.txt", "");
    fs::create_directories(wurzel / "ordner");
    const json genau = json_von(rufen("GET", "/api/v1/explorer/datei?pfad=genau.txt"));
    EXPECT_EQ(genau["groesse"], 2097152);
    EXPECT_EQ(genau["inhalt"].get<std::string>().size(), 2097152u);
    struct Fall {
        std::string pfad, erwartet;
    };
    for (const auto& f : std::vector<Fall>{
             {"mehr.txt", R"({"groesse":2097153,"schreibbar":true,"zu_gross":true})"},
             {"bin.dat", R"({"binaer":true,"groesse":2,"schreibbar":true})"},
             {"leer.txt", R"({"groesse":0,"inhalt":"","schreibbar":true})"},
         })
        EXPECT_EQ(rufen("GET", "/api/v1/explorer/datei?pfad=" + f.pfad).koerper, f.erwartet) << f.pfad;
    for (const auto& [pfad, erwartet] : std::vector<std::pair<std::string, std::string>>{
             {"ordner", "400 keine_datei Das ist keine Datei."},
             {"", "400 keine_datei Das ist keine Datei."},
             {"fehlt.txt", "404 nicht_gefunden Nicht gefunden."},
         })
        EXPECT_EQ(fehler(rufen("GET", "/api/v1/explorer/datei?pfad=" + pfad)), erwartet) << pfad;
}

// The PC and the VM are only shown; an account whose content stays in its app changes nothing here.
TEST_F(ExplorerTest, OrteDieNurAngesehenWerden) {
    letzter_ort("vm");
    const std::string vm_text =
        "[vm_nicht_bereit] Die VM ist nicht eingerichtet (Einstellung vm.adresse). Der "
        "Lauf bleibt in der VM und weicht nicht auf Server oder NODE aus.";
    EXPECT_EQ(fehler(rufen("GET", "/api/v1/explorer")), "400 vm_fehler " + vm_text);
    EXPECT_EQ(fehler(rufen("GET", "/api/v1/explorer/datei?pfad=a.txt")), "400 vm_fehler " + vm_text);
    // Switched off with all settings present it is not ready either.
    for (const char* s : {"vm.adresse", "vm.nutzer", "vm.schluessel_pfad", "vm.skript"})
        einstellung(s, "x");
    einstellung("vm.aktiv", "AUS");
    EXPECT_EQ(fehler(rufen("GET", "/api/v1/explorer")), "400 vm_fehler " + vm_text);
    EXPECT_EQ(fehler(rufen("POST", "/api/v1/explorer/ordner", R"({"pfad":"a"})")),
              "400 vm_nur_ansehen In der VM kannst du hier nur ansehen.");
    EXPECT_EQ(fehler(rufen("DELETE", "/api/v1/explorer?pfad=a")),
              "400 vm_nur_ansehen In der VM kannst du hier nur ansehen.");
    // Rights are stored whatever the place.
    EXPECT_EQ(rufen("PUT", "/api/v1/explorer/recht", R"({"pfad":"a","recht":"lesen"})").koerper,
              R"({"ok":true,"recht":"lesen"})");
    // With a project the request stays on the project.
    projekt("p", "p");
    EXPECT_EQ(rufen("POST", "/api/v1/explorer/ordner", R"({"projekt":"p","pfad":"a"})").koerper,
              R"({"ok":true})");
    EXPECT_EQ(json_von(rufen("GET", "/api/v1/explorer?projekt=p"))["lauf"],
              json({{"ort", "vm"}, {"text", "Cloud"}}));

    // An account whose content stays in its desktop app is refused before its project is looked up.
    test::konto_anlegen(zustand, {.id = "m"});
    const std::string m = test::sitzung_anlegen(zustand, {.konto = "m"});
    einstellung("konto.m.speicher", " Lokal ");
    EXPECT_EQ(fehler(rufen("PUT", "/api/v1/explorer/datei",
                           R"({"projekt":"gibtsnicht","pfad":"x","inhalt":"x"})", m)),
              "403 nur_lokal Wird nur noch lokal in der App gespeichert. Öffne die Desktop-App.");
    EXPECT_EQ(
        fehler(rufen("PUT", "/api/v1/explorer/datei", R"({"projekt":"gibtsnicht","pfad":"x","inhalt":"x"})")),
        "404 nicht_gefunden Nicht gefunden.");
    EXPECT_EQ(fehler(rufen("GET", "/api/v1/explorer?projekt=gibtsnicht", "", m)),
              "404 nicht_gefunden Nicht gefunden.");
}

// A project's folder on the PC is stored in its normal form and announced to the account.
TEST_F(ExplorerTest, LokalerOrdnerDesProjekts) {
    projekt("p", "p");
    test::konto_anlegen(zustand, {.id = "x"});
    projekt("fremd", "fremd", "x");
    auto strom = zustand.ereignisse->abonnieren("k");
    EXPECT_EQ(rufen("PUT", "/api/v1/projekte/p/lokal", R"({"pfad":" C:\\Daten\\projekt "})").koerper,
              R"({"lokal_pfad":"C:/Daten/projekt","ok":true})");
    EXPECT_EQ(test::sql_wert(ordner / "zelta.db", "SELECT lokal_pfad FROM projekte WHERE id='p'"),
              "C:/Daten/projekt");
    std::optional<json> ereignis;
    while (auto ev = strom.empfangen(std::chrono::milliseconds(500)))
        if ((*ev->inhalt)["art"] == "laufzeit")
            ereignis = *ev->inhalt;
    EXPECT_EQ(ereignis, json({{"art", "laufzeit"}, {"stand", true}}));

    const std::string falsch = "400 pfad_ungueltig Bitte einen vollständigen Pfad auf dem PC angeben.";
    for (const std::string& pfad : {std::string("C:/a..b"), std::string("C:"), std::string("daten/projekt"),
                                    std::string("./x"), "/" + std::string(400, 'a')})
        EXPECT_EQ(fehler(rufen("PUT", "/api/v1/projekte/p/lokal", json({{"pfad", pfad}}).dump())), falsch)
            << pfad;
    for (const std::string& pfad :
         {std::string("C:x"), std::string("/daten"), std::string(399, 'a').insert(0, "/")})
        EXPECT_EQ(rufen("PUT", "/api/v1/projekte/p/lokal", json({{"pfad", pfad}}).dump()).status, 200)
            << pfad;
    EXPECT_EQ(fehler(rufen("PUT", "/api/v1/projekte/fremd/lokal", R"({"pfad":"C:/x"})")),
              "404 nicht_gefunden Nicht gefunden.");
    EXPECT_EQ(test::sql_wert(ordner / "zelta.db", "SELECT lokal_pfad FROM projekte WHERE id='fremd'"),
              "<NULL>");
    EXPECT_EQ(rufen("PUT", "/api/v1/projekte/p/lokal", R"({"pfad":"   "})").koerper,
              R"({"lokal_pfad":null,"ok":true})");
    EXPECT_EQ(rufen("PUT", "/api/v1/projekte/p/lokal", R"({})").koerper, R"({"lokal_pfad":null,"ok":true})");
    EXPECT_EQ(test::sql_wert(ordner / "zelta.db", "SELECT lokal_pfad FROM projekte WHERE id='p'"), "<NULL>");
}

// The rules of paths, lines and order that every place shares.
TEST(ExplorerRegeln, PfadeZeilenUndReihenfolge) {
    for (const auto& [ein, aus] :
         std::vector<std::pair<std::string, std::string>>{{"  a\\b/./c/ ", "a/b/c"},
                                                          {"/a/b", "a/b"},
                                                          {"..foo/a..b", "..foo/a..b"},
                                                          {"./", ""},
                                                          {"x/C:", "x/C:"}})
        EXPECT_EQ(explorer::pfad_normalisieren(ein), aus) << ein;
    for (const char* ein : {"a/../b", "..", "C:/Windows", "C:x", "\\..\\x"})
        EXPECT_THROW(explorer::pfad_normalisieren(ein), lib::Fehler) << ein;
    for (const auto& [ein, aus] : std::vector<std::pair<std::string, std::string>>{
             {"", "C:/KVT/Zelta OS/workspace"},
             {"Berichte/x.txt", "C:/KVT/Zelta OS/workspace/Berichte/x.txt"},
             {"C:/Windows", "C:/Windows"},
             {"d:", "D:"},
             {"c:\\Daten\\", "C:/Daten"}})
        EXPECT_EQ(explorer::pc_pfad(ein), aus) << ein;
    EXPECT_THROW(explorer::pc_pfad("C:/a/../b"), lib::Fehler);

    struct Zeile {
        std::string text;
        std::optional<std::string> name;
        bool ordner;
        std::optional<uint64_t> groesse;
    };
    for (const auto& z : std::vector<Zeile>{{"d\t4096\tsrc", "src", true, std::nullopt},
                                            {"f\t+12\ta b", "a b", false, 12},
                                            {"f\t\tx", "x", false, std::nullopt},
                                            {"f\tx\tb.txt", "b.txt", false, std::nullopt},
                                            {"f\t99999999999999999999\tgross", "gross", false, std::nullopt},
                                            {"f\t1\ta\tb", "a\tb", false, 1},
                                            {"f\t12", std::nullopt, false, std::nullopt}}) {
        const auto e = explorer::listen_zeile_lesen(z.text);
        ASSERT_EQ(e.has_value(), z.name.has_value()) << z.text;
        if (e) {
            EXPECT_EQ(e->name, *z.name);
            EXPECT_EQ(e->ordner, z.ordner);
            EXPECT_EQ(e->groesse, z.groesse) << z.text;
        }
    }

    std::vector<json> eintraege = {{{"name", "b"}, {"ordner", true}},  {{"name", "A"}, {"ordner", false}},
                                   {{"name", "a"}, {"ordner", false}}, {{"name", "C"}, {"ordner", true}},
                                   {{"name", "Ä"}, {"ordner", false}}, {{"name", "z"}, {"ordner", "ja"}}};
    explorer::eintraege_sortieren(eintraege);
    std::string folge;
    for (const auto& e : eintraege)
        folge += e["name"].get<std::string>() + " ";
    EXPECT_EQ(folge, "b C A a z Ä ");

    EXPECT_EQ(explorer::shell_zitieren("it's"), "'it'\\''s'");
    EXPECT_EQ(explorer::shell_zitieren(""), "''");
    struct Text {
        std::string text, erwartet;
    };
    std::string lang;
    for (int i = 0; i < 250; ++i)
        lang += "äb";
    for (const auto& t : std::vector<Text>{{"fehlt und existiert", "400 existiert"},
                                           {"fehlt", "400 pfad_ungueltig"},
                                           {"kaputt", "400 datei_fehler NODE: kaputt"}}) {
        const auto f = explorer::node_fehler(t.text);
        EXPECT_TRUE(fmt::format("{} {} {}", f.status, f.kennung, f.meldung).starts_with(t.erwartet))
            << t.text;
    }
    const auto kurz = explorer::node_fehler_text(lang);
    EXPECT_EQ(kurz.meldung, "NODE: " + lang.substr(0, 450));
    EXPECT_EQ(explorer::pc_fehler("[ordner_fehlt] C:/x").meldung, "Ordner auf dem PC nicht mehr vorhanden.");
    EXPECT_EQ(std::string(explorer::pc_fehler("[ordner_fehlt C:/x").kennung), "pc_fehler");
}

} // namespace

namespace {

// A node place with mounted folders: the collection and a mount's top are never changed, a
// read-only mount is only read.
TEST(ExplorerRegeln, EingebundeneOrdnerEinerNode) {
    explorer::NodeOrt ort;
    ort.wurzel = "/srv/x";
    ort.einbindungen = werkzeuge::arbeitsraum::Arbeitsraum{"", {{"/daten", true}, {"/alt/archiv", false}}};
    auto text = [](const std::function<void()>& f) {
        try {
            f();
            return std::string("ok");
        } catch (const lib::Fehler& e) {
            return fmt::format("{} {} {}", e.status, e.kennung, e.meldung);
        }
    };
    EXPECT_EQ(explorer::ort_pfad(ort, "a/b"), "/srv/x/a/b");
    EXPECT_EQ(explorer::ort_pfad(ort, ""), "/srv/x");
    EXPECT_EQ(explorer::ort_pfad(ort, "eingebunden/daten/x.txt"), "/daten/x.txt");
    EXPECT_EQ(text([&] { explorer::ort_pfad(ort, "eingebunden"); }),
              "400 keine_datei Das ist ein Sammel-Ordner, keine Datei.");
    EXPECT_EQ(text([&] { explorer::ort_pfad(ort, "eingebunden/fehlt/x"); }),
              "400 pfad_ungueltig Kein eingebundener Ordner „fehlt“. / No mounted folder „fehlt“.");
    const std::string selbst = "400 pfad_ungueltig Eingebundene Ordner selbst kannst du hier nicht ändern.";
    for (const auto& [pfad, erwartet, geschuetzt] : std::vector<std::tuple<std::string, std::string, bool>>{
             {"a", "ok", false},
             {"eingebunden", selbst, true},
             {"eingebunden/daten", selbst, false},
             {"eingebunden/daten/x", "ok", false},
             {"eingebunden/archiv/x",
              "403 eingebunden_nur_lesen Dieser Ordner ist nur zum Lesen eingebunden.", true},
         }) {
        EXPECT_EQ(text([&] { explorer::eingebunden_pruefen(ort, pfad); }), erwartet) << pfad;
        EXPECT_EQ(explorer::ort_schreibgeschuetzt(ort, pfad), geschuetzt) << pfad;
    }
    // A place without mounts takes every path below its root.
    explorer::NodeOrt ohne;
    ohne.wurzel = "/srv/y";
    EXPECT_EQ(explorer::ort_pfad(ohne, "eingebunden"), "/srv/y/eingebunden");
    EXPECT_EQ(text([&] { explorer::eingebunden_pruefen(ohne, "eingebunden"); }), "ok");
}

} // namespace
