// The app folder layout: which folder each rule names for the environment and the folders present.
#include "hilfen.hpp"
#include "ordner.hpp"

#include <fstream>

namespace fs = std::filesystem;

namespace {

struct Umgebung {
    test::UmgebungSetzen install, app, zwischen, laeufe, node;
    Umgebung(const fs::path& install_ordner, const char* app_ordner = nullptr)
        : install("ZELTA_INSTALL_ORDNER", install_ordner.string()), app("ZELTA_APP_ORDNER", app_ordner),
          zwischen("ZELTA_ZWISCHEN_ORDNER", nullptr), laeufe("ZELTA_LAEUFE_ORDNER", nullptr),
          node("ZELTA_NODE_KONTEN", nullptr) {}
};

TEST(ordner, datenordner_und_seine_nachbarn) {
    test::TempOrdner t;
    const fs::path r = t.pfad() / "r";
    Umgebung u(r);
    // Nothing there: daten, and asking creates nothing.
    EXPECT_EQ(ordner::app_ordner(), r / "daten");
    EXPECT_FALSE(fs::exists(r));
    fs::create_directories(r / "live");
    EXPECT_EQ(ordner::app_ordner(), r / "live");
    EXPECT_EQ(ordner::zwischen_ordner(), r / "live" / "tmp");
    EXPECT_EQ(ordner::laeufe_ordner(), r / "live" / "laeufe");
    fs::create_directories(r / "daten");
    EXPECT_EQ(ordner::app_ordner(), r / "daten");
    EXPECT_EQ(ordner::workspace_ordner(), r / "workspace");
    {
        test::UmgebungSetzen z("ZELTA_ZWISCHEN_ORDNER", "/x/tmp/");
        test::UmgebungSetzen l("ZELTA_LAEUFE_ORDNER", "/x/laeufe");
        EXPECT_EQ(ordner::zwischen_ordner(), fs::path("/x/tmp/"));
        EXPECT_EQ(ordner::laeufe_ordner(), fs::path("/x/laeufe"));
    }
    // A file named daten counts as present.
    const fs::path r2 = t.pfad() / "r2";
    fs::create_directories(r2 / "live");
    std::ofstream(r2 / "daten") << "x";
    Umgebung u2(r2);
    EXPECT_EQ(ordner::app_ordner(), r2 / "daten");
}

TEST(ordner, app_ordner_verlegt_alles_ausser_dem_installordner) {
    test::TempOrdner t;
    const std::string app = (t.pfad() / "app").string();
    Umgebung u(t.pfad() / "inst", app.c_str());
    EXPECT_EQ(ordner::install_ordner(), t.pfad() / "inst");
    EXPECT_EQ(ordner::app_ordner(), fs::path(app) / "daten");
    EXPECT_EQ(ordner::workspace_ordner(), fs::path(app) / "workspace");
    EXPECT_EQ(ordner::app_modelle_ordner(), fs::path(app) / "modelle");
    EXPECT_EQ(ordner::werkzeug_ordner(), fs::path(app) / "tools");
    // Empty counts as unset.
    test::UmgebungSetzen leer("ZELTA_APP_ORDNER", "");
    EXPECT_EQ(ordner::app_ordner(), t.pfad() / "inst" / "daten");
    test::UmgebungSetzen leer_install("ZELTA_INSTALL_ORDNER", "");
    test::UmgebungSetzen xdg("XDG_DATA_HOME", "/xdg");
    EXPECT_EQ(ordner::install_ordner(), fs::path("/xdg/Zelta OS"));
}

TEST(ordner, anlegen_behaelt_alte_modelle_und_legt_den_rest_an) {
    test::TempOrdner t;
    const fs::path r = t.pfad() / "r";
    fs::create_directories(r / "live" / "zi-vododo" / "modelle");
    Umgebung u(r);
    EXPECT_EQ(ordner::app_modelle_ordner(), r / "live" / "zi-vododo" / "modelle");
    ordner::ordner_anlegen();
    // The data folder moved to daten, but the models folder was computed before anything was made.
    EXPECT_TRUE(fs::is_directory(r / "live" / "zi-vododo" / "modelle"));
    EXPECT_FALSE(fs::exists(r / "modelle"));
    EXPECT_TRUE(fs::is_directory(r / "workspace"));
    EXPECT_TRUE(fs::is_directory(r / "live"));
    EXPECT_TRUE(fs::is_directory(r / "tools"));

    const fs::path neu = t.pfad() / "neu";
    Umgebung u2(neu);
    ordner::ordner_anlegen();
    for (const char* name : {"daten", "workspace", "modelle", "tools"})
        EXPECT_TRUE(fs::is_directory(neu / name)) << name;
}

TEST(ordner, erster_vorhandener_und_die_regeln_darauf) {
    test::TempOrdner t;
    const fs::path b = t.pfad();
    EXPECT_EQ(ordner::erster_vorhandener(b / "a", b / "b"), b / "a");
    fs::create_directories(b / "b");
    EXPECT_EQ(ordner::erster_vorhandener(b / "a", b / "b"), b / "b");
    fs::create_directories(b / "daten" / "werkzeuge");
    fs::create_directories(b / "daten" / "zi-vododo" / "modelle");
    EXPECT_EQ(ordner::werkzeug_ordner_von(b), b / "daten" / "werkzeuge");
    EXPECT_EQ(ordner::modelle_ordner(b), b / "daten" / "zi-vododo" / "modelle");
    fs::create_directories(b / "tools");
    fs::create_directories(b / "modelle");
    EXPECT_EQ(ordner::werkzeug_ordner_von(b), b / "tools");
    EXPECT_EQ(ordner::modelle_ordner(b), b / "modelle");
}

TEST(ordner, pfad_aus_umgebung) {
    struct Fall {
        const char* wert;
        std::optional<std::string> erwartet;
    };
    const Fall faelle[] = {
        {" /srv/data// ", "/srv/data"},
        {"///", std::nullopt},
        {"   ", std::nullopt},
        {"C:\\x\\", "C:\\x\\"},
        {"\xc2\xa0/a/\xe3\x80\x80", "/a"}, // no-break space and ideographic space
        {"/a\xff", std::nullopt},          // not UTF-8
        {"", std::nullopt},
    };
    for (const auto& f : faelle) {
        test::UmgebungSetzen w("ZELTA_TEST_PFAD", f.wert);
        EXPECT_EQ(ordner::pfad_aus_umgebung("ZELTA_TEST_PFAD"), f.erwartet) << f.wert;
    }
    test::UmgebungSetzen weg("ZELTA_TEST_PFAD", nullptr);
    EXPECT_EQ(ordner::pfad_aus_umgebung("ZELTA_TEST_PFAD"), std::nullopt);
}

TEST(ordner, node_pfade) {
    {
        test::UmgebungSetzen n("ZELTA_NODE_KONTEN", nullptr);
        EXPECT_EQ(ordner::node_konto_ordner("anna"), "/srv/users/anna");
        EXPECT_TRUE(ordner::unter_node_konten("/srv/users"));
        EXPECT_TRUE(ordner::unter_node_konten("/srv/users/a"));
        EXPECT_FALSE(ordner::unter_node_konten("/srv/users/"));
        EXPECT_FALSE(ordner::unter_node_konten("/srv/usersX"));
    }
    test::UmgebungSetzen n("ZELTA_NODE_KONTEN", " /home/ ");
    EXPECT_EQ(ordner::node_konto_ordner("b"), "/home/b");
    EXPECT_EQ(ordner::node_chat_ordner("b", "c#2"), "/home/b/live/chats/c#2");
    EXPECT_EQ(ordner::node_vm_ordner("b", "v1"), "/home/b/live/vm/v1");
    EXPECT_EQ(ordner::node_lauf_ordner("r1"), "/home/_laeufe/live/r1");
    EXPECT_TRUE(ordner::ist_node_lauf_ordner(ordner::node_lauf_ordner("r1")));
    EXPECT_TRUE(ordner::ist_node_lauf_ordner("/home/_laeufe/live/r1"));
    for (const char* nein : {"/home/_laeufe/live/_cache", "/home/_laeufe/live/", "/home/_laeufe/live/r1/x",
                             "/home/_laeufe/live/.", "/home/_laeufe/live/..", "/srv/users/_laeufe/live/r1"})
        EXPECT_FALSE(ordner::ist_node_lauf_ordner(nein)) << nein;
}

TEST(ordner, heim_namen_und_gleicher_pfad) {
    {
        test::UmgebungSetzen p("USERPROFILE", "");
        test::UmgebungSetzen h("HOME", "");
        EXPECT_FALSE(ordner::heim_ordner().empty());
        EXPECT_EQ(ordner::heim_ordner(), fs::temp_directory_path());
    }
    {
        test::UmgebungSetzen p("USERPROFILE", nullptr);
        test::UmgebungSetzen h("HOME", "/heim/x");
        EXPECT_EQ(ordner::heim_ordner(), fs::path("/heim/x"));
    }
    for (const char* ja : {"/a/Zelta OS", "/a/zelta-os", "/a/PROGRAMM", "/a/Programm/"})
        EXPECT_TRUE(ordner::ist_app_ordnername(ja)) << ja;
    for (const char* nein : {"/a/Programme", "/a/Zelta", "/"})
        EXPECT_FALSE(ordner::ist_app_ordnername(nein)) << nein;
    EXPECT_EQ(ordner::app_ordner_von("/x/PROGRAMM"), fs::path("/x"));
    EXPECT_EQ(ordner::app_ordner_von("/x/Programme"), fs::path("/x/Programme"));
    ASSERT_TRUE(ordner::programm_ordner());
    EXPECT_TRUE(fs::exists(*ordner::programm_ordner() / "desktop_tests"));

    test::TempOrdner t;
    fs::create_directories(t.pfad() / "a" / "b");
    fs::create_symlink(t.pfad() / "a", t.pfad() / "verweis");
    EXPECT_TRUE(ordner::gleicher_pfad(t.pfad() / "verweis" / "b", t.pfad() / "a" / "b"));
    EXPECT_TRUE(ordner::gleicher_pfad("/nicht/da\\x/", "/nicht//da/./x"));
    EXPECT_FALSE(ordner::gleicher_pfad("/nicht/A", "/nicht/a"));
    EXPECT_FALSE(ordner::gleicher_pfad(t.pfad() / "a", t.pfad() / "a" / "b"));
}

} // namespace
