// Installation answers as tool texts, the git identity set with the real git in a fresh home, the
// catalogue's installer on real zip archives (made by python's zipfile) and the tool through the
// executor; downloads only from a fake server on loopback.
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "basis/basis.hpp"
#include "fake_anbieter.hpp"
#include "git_identitaet.hpp"
#include "ordner.hpp"
#include "test_hilfen.hpp"
#include "werkzeug_katalog.hpp"
#include "werkzeuge/werkzeuge.hpp"

using nlohmann::json;
namespace fs = std::filesystem;
namespace katalog = werkzeug_katalog;
using Laden = std::variant<std::string, std::string>;

namespace {

// The archive's bytes, its entries written in order with python's zipfile (deflated).
std::string zip_bauen(const fs::path& ordner,
                      const std::vector<std::pair<std::string, std::string>>& eintraege) {
    json liste = json::array();
    for (const auto& [name, inhalt] : eintraege)
        liste.push_back({name, inhalt});
    test::datei_schreiben(ordner / "eintraege.json", liste.dump());
    const std::string befehl =
        fmt::format("python3 -c 'import json,sys,zipfile\n"
                    "z=zipfile.ZipFile(sys.argv[2],\"w\",zipfile.ZIP_DEFLATED)\n"
                    "[z.writestr(zipfile.ZipInfo(n),i) for n,i in json.load(open(sys.argv[1]))]\n"
                    "z.close()' '{}' '{}'",
                    (ordner / "eintraege.json").string(), (ordner / "paket.zip").string());
    EXPECT_EQ(std::system(befehl.c_str()), 0) << befehl;
    return test::datei_lesen(ordner / "paket.zip");
}

std::vector<std::string> dateien_unter(const fs::path& ordner) {
    std::vector<std::string> aus;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(ordner, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        aus.push_back(fs::relative(it->path(), ordner).string() + (it->is_directory() ? "/" : ""));
    std::sort(aus.begin(), aus.end());
    return aus;
}

} // namespace

// The three tools as a catalogue with archives would list them; this system's own has none.
struct TestKatalog {
    TestKatalog() {
        const std::string digest(64, '0');
        katalog::katalog_setzen({
            {"git",
             "https://beispiel.invalid/git.zip",
             digest,
             {"cmd", "mingw64/bin", "usr/bin"},
             "cmd/git.exe"},
            {"node", "https://beispiel.invalid/node.zip", digest, {"node"}, "node/node.exe"},
            {"python", "https://beispiel.invalid/python.zip", digest, {""}, "python.exe"},
        });
    }
    ~TestKatalog() { katalog::katalog_setzen({}); }
};

TEST(Einrichten, AntwortAlsText) {
    struct Fall {
        json antwort;
        std::string text;
    };
    const std::vector<Fall> faelle = {
        {{{"name", "git"},
          {"neu", true},
          {"programm", "/w/git/cmd/git"},
          {"git_identitaet", {"user.name=Anna", "user.email=anna@zelta-os.local"}}},
         "git eingerichtet (Prüfsumme geprüft): /w/git/cmd/git. Ab jetzt in jedem Befehl dieses PCs im PATH. "
         "Git-Identität gesetzt: user.name=Anna, user.email=anna@zelta-os.local."},
        {{{"name", "git"}, {"neu", false}, {"programm", "/w/git/cmd/git"}, {"git_identitaet", json::array()}},
         "git ist schon eingerichtet: /w/git/cmd/git (im PATH)."},
        // Non-texts are left out of the note; a note with nothing left stays.
        {{{"name", "node"}, {"neu", "ja"}, {"programm", 5}, {"git_identitaet", {1, false}}},
         "node ist schon eingerichtet:  (im PATH). Git-Identität gesetzt: ."},
        {json::array({"git"}), "? ist schon eingerichtet:  (im PATH)."},
    };
    for (const auto& f : faelle)
        EXPECT_EQ(werkzeuge::einrichten_melden(f.antwort), f.text) << f.antwort.dump();
}

TEST(Einrichten, GitIdentitaetNurWoSieFehlt) {
    test::TempOrdner home;
    test::UmgebungSetzen h("HOME", home.pfad().c_str());
    test::UmgebungSetzen x("XDG_CONFIG_HOME", nullptr);
    const std::filesystem::path git = "/usr/bin/git";

    // Only ASCII letters, digits, ".", "-" and "_" of the account make the mail's local part.
    auto gesetzt = geraet::git_identitaet_setzen(git, "  Anna Beispiel  ", "anna.b@firma.de");
    EXPECT_EQ(gesetzt, (std::vector<std::string>{"user.name=Anna Beispiel",
                                                 "user.email=anna.bfirma.de@zelta-os.local"}));
    EXPECT_NE(test::datei_lesen(home.pfad() / ".gitconfig").find("Anna Beispiel"), std::string::npos);
    // Asked again, both are there and nothing is set.
    EXPECT_TRUE(geraet::git_identitaet_setzen(git, "Bert", "bert").empty());

    test::TempOrdner zweit;
    test::UmgebungSetzen h2("HOME", zweit.pfad().c_str());
    gesetzt = geraet::git_identitaet_setzen(git, " \t", "Ünïcödé!");
    EXPECT_EQ(gesetzt, (std::vector<std::string>{"user.name=ncd", "user.email=ncd@zelta-os.local"}));

    test::TempOrdner dritt;
    test::UmgebungSetzen h3("HOME", dritt.pfad().c_str());
    // The name is cut after 80 characters (a two-byte one among them), the local part after 64.
    std::string lang_name(79, 'a');
    lang_name.append("äbcd");
    gesetzt = geraet::git_identitaet_setzen(git, lang_name, std::string(70, 'k'));
    std::string name_teil(79, 'a');
    name_teil.append("ä");
    std::string mail_teil(64, 'k');
    mail_teil.append("@zelta-os.local");
    ASSERT_EQ(gesetzt.size(), 2u);
    EXPECT_EQ(gesetzt[0], "user.name=" + name_teil);
    EXPECT_EQ(gesetzt[1], "user.email=" + mail_teil);
    // A git that cannot start sets nothing and reports nothing.
    EXPECT_TRUE(geraet::git_identitaet_setzen(dritt.pfad() / "kein-git", "A", "a").empty());
}

TEST(Werkzeugkatalog, NamenFinden) {
    TestKatalog testkatalog;
    const std::vector<std::pair<std::string, std::optional<std::string>>> faelle = {
        {" Git ", "git"},      {"GIT", "git"},         {"\u00a0node\u3000", "node"}, {"Python\n", "python"},
        {"pip", std::nullopt}, {"gi t", std::nullopt}, {"", std::nullopt},           {"GİT", std::nullopt},
    };
    for (const auto& [name, erwartet] : faelle) {
        auto e = katalog::eintrag_finden(name);
        EXPECT_EQ(e ? std::optional<std::string>(e->name) : std::nullopt, erwartet) << name;
    }
    for (const auto& e : katalog::katalog()) {
        EXPECT_TRUE(e.adresse.starts_with("https://")) << e.name;
        EXPECT_EQ(e.sha256.size(), 64u) << e.name;
    }
    test::TempOrdner o;
    EXPECT_EQ(std::get<1>(katalog::werkzeug_einrichten(
                  o.pfad(), " pip ",
                  [](const std::string&) -> std::variant<std::string, std::string> {
                      ADD_FAILURE() << "nichts herunterladen";
                      return Laden(std::in_place_index<1>, "x");
                  })),
              "Unbekanntes Werkzeug „ pip “. Verfügbar: git, node, python.");
}

TEST(Werkzeugkatalog, ZipEntpackenBleibtImZiel) {
    test::TempOrdner o;
    const fs::path ziel = o.pfad() / "ziel";
    fs::create_directories(ziel);
    auto zip = zip_bauen(o.pfad(), {{"sub/", ""},
                                    {"a/../b.txt", "bee"},
                                    {"/abs.txt", "abs"},
                                    {"C:\\win\\x.txt", "win"},
                                    {"./d/./e.txt", std::string(100000, 'e')}});
    auto n = katalog::zip_entpacken(zip, ziel);
    ASSERT_EQ(n.index(), 0u) << std::get<1>(n);
    EXPECT_EQ(std::get<0>(n), 4u); // the folder entry is not counted
    EXPECT_EQ(dateien_unter(ziel),
              (std::vector<std::string>{"abs.txt", "b.txt", "d/", "d/e.txt", "sub/", "win/", "win/x.txt"}));
    EXPECT_EQ(test::datei_lesen(ziel / "d" / "e.txt"), std::string(100000, 'e'));
    EXPECT_EQ(test::datei_lesen(ziel / "win" / "x.txt"), "win");

    // An entry that leaves the target stops the unpacking there; what came before stays.
    const fs::path zwei = o.pfad() / "zwei";
    fs::create_directories(zwei);
    zip = zip_bauen(o.pfad(), {{"vorher.txt", "v"}, {"a/../../x", "raus"}, {"nachher.txt", "n"}});
    EXPECT_EQ(std::get<1>(katalog::zip_entpacken(zip, zwei)), "Unsicherer Pfad im Zip: a/../../x");
    EXPECT_EQ(dateien_unter(zwei), std::vector<std::string>{"vorher.txt"});
    EXPECT_FALSE(fs::exists(o.pfad() / "x"));
    EXPECT_EQ(std::get<1>(katalog::zip_entpacken("kein zip", zwei)), "Zip unlesbar: kein ZIP-Archiv");
}

// The whole installation with an entry whose digest is that of a local package.
TEST(Werkzeugkatalog, EinrichtenPruefsummeMarkeUndNeuanfang) {
    TestKatalog testkatalog;
    test::TempOrdner o;
    const fs::path werkzeuge = o.pfad() / "tools";
    const std::string paket =
        zip_bauen(o.pfad(), {{"cmd/git.exe", "#!/bin/sh\n"}, {"usr/bin/", ""}, {"mingw64/bin/x.dll", "x"}});
    katalog::KatalogEintrag eintrag = *katalog::eintrag_finden("git");
    eintrag.adresse = "https://beispiel.invalid/git.zip";
    eintrag.sha256 = basis::sha256_hex(paket);
    int geladen = 0;
    std::string bytes = paket;
    auto laden = [&](const std::string& adresse) -> std::variant<std::string, std::string> {
        EXPECT_EQ(adresse, eintrag.adresse);
        ++geladen;
        return Laden(std::in_place_index<0>, bytes);
    };
    const std::string ordner = (werkzeuge / "git").string();
    const json installiert = {{"name", "git"},
                              {"neu", true},
                              {"pfad", ordner},
                              {"programm", ordner + "/cmd/git.exe"},
                              {"dateien", 2}};

    // A wrong digest leaves the disk as it was.
    bytes = paket + "x";
    EXPECT_EQ(
        std::get<1>(katalog::eintrag_einrichten(werkzeuge, eintrag, laden)),
        fmt::format("Prüfsumme falsch für https://beispiel.invalid/git.zip (erwartet {}, bekommen {}) – "
                    "nichts installiert.",
                    eintrag.sha256, basis::sha256_hex(bytes)));
    EXPECT_FALSE(fs::exists(werkzeuge));

    bytes = paket;
    auto r = katalog::eintrag_einrichten(werkzeuge, eintrag, laden);
    ASSERT_EQ(r.index(), 0u) << std::get<1>(r);
    EXPECT_EQ(std::get<0>(r), installiert);
    EXPECT_EQ(test::datei_lesen(werkzeuge / "git" / ".fertig"),
              "https://beispiel.invalid/git.zip\n" + eintrag.sha256 + "\n");
    EXPECT_TRUE(katalog::ist_installiert(werkzeuge, eintrag));

    // Installed: nothing is downloaded.
    r = katalog::eintrag_einrichten(werkzeuge, eintrag, laden);
    EXPECT_EQ(
        std::get<0>(r),
        (json{{"name", "git"}, {"neu", false}, {"pfad", ordner}, {"programm", ordner + "/cmd/git.exe"}}));
    EXPECT_EQ(geladen, 2);

    // The marker without the program counts as not installed: the folder starts afresh.
    fs::remove(werkzeuge / "git" / "cmd" / "git.exe");
    test::datei_schreiben(werkzeuge / "git" / "alt.txt", "rest");
    EXPECT_FALSE(katalog::ist_installiert(werkzeuge, eintrag));
    r = katalog::eintrag_einrichten(werkzeuge, eintrag, laden);
    EXPECT_EQ(std::get<0>(r), installiert);
    EXPECT_FALSE(fs::exists(werkzeuge / "git" / "alt.txt"));

    // An archive without the program writes no marker.
    fs::remove_all(werkzeuge);
    bytes = zip_bauen(o.pfad(), {{"cmd/anders.exe", "x"}});
    eintrag.sha256 = basis::sha256_hex(bytes);
    EXPECT_EQ(std::get<1>(katalog::eintrag_einrichten(werkzeuge, eintrag, laden)),
              "cmd/git.exe fehlt nach dem Entpacken.");
    EXPECT_TRUE(fs::exists(werkzeuge / "git" / "cmd" / "anders.exe"));
    EXPECT_FALSE(fs::exists(werkzeuge / "git" / ".fertig"));

    // A download's error text comes back unchanged.
    fs::remove_all(werkzeuge);
    EXPECT_EQ(std::get<1>(katalog::eintrag_einrichten(
                  werkzeuge, eintrag,
                  [](const std::string&) { return Laden(std::in_place_index<1>, "Download fehlt"); })),
              "Download fehlt");
}

// The tools folder: <base>/tools when it exists, else the data folder's "werkzeuge", else <base>/tools.
TEST(Werkzeugkatalog, WerkzeugOrdner) {
    test::TempOrdner o;
    EXPECT_EQ(ordner::werkzeug_ordner_von(o.pfad()), o.pfad() / "tools");
    fs::create_directories(o.pfad() / "live" / "werkzeuge");
    EXPECT_EQ(ordner::werkzeug_ordner_von(o.pfad()), o.pfad() / "live" / "werkzeuge");
    fs::create_directories(o.pfad() / "tools");
    EXPECT_EQ(ordner::werkzeug_ordner_von(o.pfad()), o.pfad() / "tools");
    test::UmgebungSetzen app("ZELTA_APP_ORDNER", o.pfad().c_str());
    EXPECT_EQ(ordner::werkzeug_ordner(), o.pfad() / "tools");
}

TEST(Einrichten, HerunterladenUeberLoopback) {
    test::FakeAnbieter server;
    server.antworten({{302, {{"Location", server.basis() + "/paket.zip"}}, {"weiter"}},
                      {200, {{"Content-Type", "application/zip"}}, {"PK", std::string(3, '\0'), "rest"}},
                      {404, {}, {"weg"}}});
    auto r = werkzeuge::einrichten_herunterladen(server.basis() + "/umleitung");
    ASSERT_EQ(r.index(), 0u) << std::get<1>(r);
    EXPECT_EQ(std::get<0>(r), std::string("PK") + std::string(3, '\0') + "rest");
    EXPECT_EQ(std::get<1>(werkzeuge::einrichten_herunterladen(server.basis() + "/fehlt")),
              "Download fehlgeschlagen: HTTP 404");
    const auto anfragen = server.anfragen();
    ASSERT_EQ(anfragen.size(), 3u);
    EXPECT_EQ(anfragen[1].methode, "GET");
    EXPECT_EQ(anfragen[1].ziel, "/paket.zip");

    const test::ZuPort zu;
    r = werkzeuge::einrichten_herunterladen("http://" + zu.adresse() + "/x.zip");
    ASSERT_EQ(r.index(), 1u);
    EXPECT_TRUE(std::get<1>(r).starts_with("Download fehlgeschlagen: ")) << std::get<1>(r);
}

// The tool through the executor, with the tools folder of a temporary installation and a fresh home.
TEST(Einrichten, UeberDenAusfuehrer) {
    TestKatalog testkatalog;
    test::TempOrdner app, home;
    test::UmgebungSetzen a("ZELTA_APP_ORDNER", app.pfad().c_str());
    test::UmgebungSetzen h("HOME", home.pfad().c_str());
    test::UmgebungSetzen x("XDG_CONFIG_HOME", nullptr);
    const fs::path git = app.pfad() / "tools" / "git";
    // git installed already: its program forwards to the machine's git, which the identity step runs.
    fs::create_directories(git / "cmd");
    test::datei_schreiben(git / ".fertig", "x\n");
    test::datei_schreiben(git / "cmd" / "git.exe", "#!/bin/sh\nexec git \"$@\"\n");
    ::chmod((git / "cmd" / "git.exe").c_str(), 0755);

    werkzeuge::Werkzeugumgebung u;
    u.arbeitsordner = app.pfad() / "arbeit";
    auto rufen = [&](const json& args) {
        return werkzeuge::werkzeug_ausfuehren("werkzeug_einrichten", u, args);
    };
    auto e = rufen({{"name", "Git"}, {"konto", "anna"}, {"anzeigename", "Anna"}});
    EXPECT_FALSE(e.fehler);
    EXPECT_EQ(e.text,
              "git ist schon eingerichtet: " + (git / "cmd" / "git.exe").string() +
                  " (im PATH). Git-Identität gesetzt: user.name=Anna, user.email=anna@zelta-os.local.");
    EXPECT_NE(test::datei_lesen(home.pfad() / ".gitconfig").find("Anna"), std::string::npos);
    // Asked again: the identity is there, nothing is set.
    EXPECT_EQ(rufen({{"name", "git"}, {"konto", 7}}).text,
              "git ist schon eingerichtet: " + (git / "cmd" / "git.exe").string() + " (im PATH).");

    e = rufen({{"name", "pip"}});
    EXPECT_TRUE(e.fehler);
    EXPECT_EQ(e.text, "Unbekanntes Werkzeug „pip“. Verfügbar: git, node, python.");
    EXPECT_EQ(rufen(json::object()).text, "Unbekanntes Werkzeug „“. Verfügbar: git, node, python.");

    // A package that is not the catalogue's archive is refused before anything is written.
    auto r = werkzeuge::einrichten_ausfuehren("node", "", "", std::string("kein echtes Paket"));
    ASSERT_EQ(r.index(), 1u);
    EXPECT_TRUE(std::get<1>(r).starts_with("Prüfsumme falsch für https://beispiel.invalid/node.zip"))
        << std::get<1>(r);
    EXPECT_TRUE(std::get<1>(r).ends_with(basis::sha256_hex("kein echtes Paket") + ") – nichts installiert."));
    EXPECT_FALSE(fs::exists(app.pfad() / "tools" / "node"));
    EXPECT_EQ(std::get<1>(werkzeuge::einrichten_ausfuehren("python", "", "", std::nullopt)),
              "Download fehlt");

    // On a remote place the place answers and nothing happens here.
    test::TempOrdner knoten;
    u.ort = werkzeuge::node::attrappe_bauen(knoten.pfad(), "k");
    e = rufen({{"name", "python"}});
    EXPECT_TRUE(e.fehler);
    EXPECT_EQ(e.text, "Werkzeuge selbst holen geht nur auf dem PC (Desktop-App).");
    EXPECT_FALSE(fs::exists(app.pfad() / "tools" / "python"));
}

TEST(Werkzeugkatalog, PfadMitWerkzeugen) {
    TestKatalog testkatalog;
    test::TempOrdner o;
    const fs::path w = o.pfad() / "tools";
    auto installieren = [](const fs::path& ordner, const std::string& programm) {
        fs::create_directories((ordner / programm).parent_path());
        test::datei_schreiben(ordner / ".fertig", "x\n");
        test::datei_schreiben(ordner / programm, "#!/bin/sh\necho eigenes $0\n");
        ::chmod((ordner / programm).c_str(), 0755);
    };
    EXPECT_EQ(katalog::pfad_mit_werkzeugen(w, "/usr/bin"), std::nullopt);
    installieren(w / "python", "python.exe");
    EXPECT_EQ(katalog::pfad_mit_werkzeugen(w, "/usr/bin::/bin"), (w / "python").string() + ":/usr/bin::/bin");
    // A marker without its program puts nothing on the PATH.
    fs::create_directories(w / "node");
    test::datei_schreiben(w / "node" / ".fertig", "x\n");
    installieren(w / "git", "cmd/git.exe");
    EXPECT_EQ(katalog::pfad_mit_werkzeugen(w, ""),
              fmt::format("{0}/git/cmd:{0}/git/mingw64/bin:{0}/git/usr/bin:{0}/python:", w.string()));
    const fs::path doppelpunkt = o.pfad() / "a:b";
    installieren(doppelpunkt / "python", "python.exe");
    EXPECT_EQ(katalog::pfad_mit_werkzeugen(doppelpunkt, "/usr/bin"), std::nullopt);

    // The shell finds an installed tool, started directly and from a pipeline of the built-in shell.
    werkzeuge::shell_programm_setzen(ZELTA_SERVER_PROGRAMM);
    test::UmgebungSetzen app("ZELTA_APP_ORDNER", o.pfad().c_str());
    werkzeuge::Werkzeugumgebung u;
    u.arbeitsordner = o.pfad() / "arbeit";
    fs::create_directories(u.arbeitsordner);
    const std::string programm = (w / "python" / "python.exe").string();
    for (const std::string befehl : {"python.exe", "python.exe | cat"}) {
        auto e = werkzeuge::shell_ausfuehren(u, befehl);
        EXPECT_FALSE(e.fehler) << e.text;
        EXPECT_TRUE(e.text.starts_with("eigenes " + programm + "\n[Exit-Code 0]"))
            << befehl << ": " << e.text;
    }
}
