// The pieces of the start: argument and address rules, the instance port, the window geometry file, the
// pages' texts, the approval answers and the decision about a listener of another user.
#include "einrichten/einzelinstanz.hpp"
#include "hilfen.hpp"
#include "lokal/lokal.hpp"
#include "main/ereignis.hpp"
#include "main/fenster.hpp"
#include "main/main.hpp"
#include "main/seiten.hpp"
#include "tokens_css.hpp"
#include "win/win.hpp"

#include <fstream>
#include <nlohmann/json.hpp>

namespace fs = std::filesystem;
using namespace desktop;

namespace {

TEST(start, weitergabe_ohne_nach_update_paare) {
    const std::vector<std::string> a{"prog", "--still", "--nach-update", "12", "x", "--nach-update"};
    EXPECT_EQ(main::weitergabe_argumente(a, 1), (std::vector<std::string>{"--still", "x"}));
    EXPECT_EQ(main::weitergabe_argumente(a, 4), (std::vector<std::string>{"x"}));
}

TEST(start, basis_adresse) {
    test::UmgebungSetzen lokal("ZELTA_LOKAL_ADRESSE", nullptr);
    EXPECT_EQ(main::basis_adresse(std::nullopt), "http://127.0.0.1:3040");
    EXPECT_EQ(main::basis_adresse("   "), "http://127.0.0.1:3040");
    EXPECT_EQ(main::basis_adresse(" https://fern.example/ "), " https://fern.example/ ");
    EXPECT_EQ(main::basis_adresse("\xff"), "http://127.0.0.1:3040");
    test::UmgebungSetzen andere("ZELTA_LOKAL_ADRESSE", "127.0.0.1:5");
    EXPECT_EQ(main::basis_adresse(std::nullopt), "http://127.0.0.1:5");
}

TEST(start, lokale_adresse_und_ihr_test) {
    test::UmgebungSetzen lokal("ZELTA_LOKAL_ADRESSE", nullptr);
    struct Fall {
        const char* basis;
        bool lokal;
    };
    const Fall faelle[] = {{"http://127.0.0.1:3040", true},    {"http://127.0.0.1:3040///", true},
                           {"http://127.0.0.1:3040/x", false}, {"HTTP://127.0.0.1:3040", false},
                           {"https://127.0.0.1:3040", false},  {"http://127.0.0.1:30400", false}};
    for (const auto& f : faelle)
        EXPECT_EQ(lokal::ist_lokale_adresse(f.basis), f.lokal) << f.basis;
    test::UmgebungSetzen leer("ZELTA_LOKAL_ADRESSE", "");
    EXPECT_EQ(main::lokale_adresse(), "127.0.0.1:3040");
}

TEST(start, registry_unterschluessel_der_maschine) {
    test::TempOrdner t;
    test::UmgebungSetzen app("ZELTA_APP_ORDNER", t.pfad().string());
    const std::string k = "SOFTWARE\\Hersteller";
    ASSERT_FALSE(
        win::reg_wert_setzen(win::Hive::lokale_maschine, k + "\\0000", "Name", win::RegWert::als_text("a")));
    ASSERT_FALSE(
        win::reg_wert_setzen(win::Hive::lokale_maschine, k + "\\0001", "Zahl", win::RegWert::als_zahl(7)));
    EXPECT_EQ(main::registry_unterschluessel(k, {"Name", "Zahl"}),
              (std::vector<std::vector<std::string>>{{"a", ""}, {"", "7"}}));
    EXPECT_TRUE(main::registry_unterschluessel("SOFTWARE\\Fehlt", {"Name"}).empty());
}

TEST(einzelinstanz, port_und_alte_pid) {
    struct Fall {
        const char* wert;
        uint16_t port;
    };
    const Fall faelle[] = {{"+5000", 5000}, {"70000", 1240},  {"-1", 1240}, {"abc", 1240},
                           {"", 1240},      {"65535", 65535}, {" 5", 1240}, {nullptr, 1240}};
    for (const auto& f : faelle) {
        test::UmgebungSetzen u("ZELTA_INSTANZ_PORT", f.wert);
        EXPECT_EQ(einrichten::instanz_port(), f.port) << (f.wert ? f.wert : "(nicht gesetzt)");
    }
    using V = std::vector<std::string>;
    EXPECT_EQ(einrichten::alte_pid_aus_argumenten(V{"p", "--nach-update", "+42", "--nach-update", "7"}), 42u);
    EXPECT_EQ(einrichten::alte_pid_aus_argumenten(V{"p", "--nach-update"}), std::nullopt);
    EXPECT_EQ(einrichten::alte_pid_aus_argumenten(V{"p", "--nach-update", "x", "--nach-update", "7"}),
              std::nullopt);
    EXPECT_EQ(einrichten::alte_pid_aus_argumenten(V{"p", "--nach-update", "4294967296"}), std::nullopt);
}

TEST(fensterlage, lesen_grenzen_und_schreiben) {
    test::TempOrdner t;
    test::UmgebungSetzen app("ZELTA_APP_ORDNER", t.pfad().string());
    test::UmgebungSetzen versteckt("ZELTA_FENSTER_VERSTECKT", nullptr);
    test::UmgebungSetzen pos("ZELTA_FENSTER_POS", nullptr);
    const fs::path datei = t.pfad() / "daten" / "fenster.json";
    fs::create_directories(datei.parent_path());
    struct Fall {
        const char* inhalt;
        bool gilt;
    };
    const Fall faelle[] = {{R"({"x":1,"y":2,"b":420,"h":560})", true},
                           {R"({"x":1,"y":2,"b":419,"h":560})", false},
                           {R"({"x":1,"y":2,"b":420,"h":559})", false},
                           {R"({"x":-10000,"y":2,"b":800,"h":600})", false},
                           {R"({"x":1.5,"y":2,"b":800.25,"h":600,"max":"ja"})", true},
                           {R"({"x":1,"y":2,"b":800})", false},
                           {R"([1,2])", false},
                           {R"(kaputt)", false}};
    for (const auto& f : faelle) {
        std::ofstream(datei, std::ios::trunc) << f.inhalt;
        EXPECT_EQ(main::fenster_lesen().has_value(), f.gilt) << f.inhalt;
    }
    main::fenster_schreiben({10, 20, 900, 700, true});
    EXPECT_EQ(desktop_test::lesen(datei), R"({"x":10.0,"y":20.0,"b":900.0,"h":700.0,"max":true})");
    EXPECT_TRUE(main::fenster_lesen()->max);
    main::fenster_schreiben({-10000, 20, 900, 700, false});
    EXPECT_TRUE(main::fenster_lesen()->max) << "ein Fenster ausserhalb des Bildschirms wird nie gespeichert";
    {
        test::UmgebungSetzen v("ZELTA_FENSTER_VERSTECKT", "1");
        main::fenster_schreiben({5, 5, 900, 700, false});
        EXPECT_TRUE(main::fenster_lesen()->max);
        EXPECT_FALSE(main::gespeicherte_lage(main::fenster_lesen()));
    }
    test::UmgebungSetzen p("ZELTA_FENSTER_POS", "unlesbar");
    EXPECT_FALSE(main::gespeicherte_lage(main::fenster_lesen()));
    EXPECT_EQ(main::fenster_pos_lesen("100, 200"), (std::pair{100.0, 200.0}));
    EXPECT_EQ(main::fenster_pos_lesen(" -5.5 ,7"), (std::pair{-5.5, 7.0}));
    EXPECT_FALSE(main::fenster_pos_lesen("100; 200"));
    EXPECT_FALSE(main::fenster_pos_lesen("100, x"));
}

TEST(seiten, fehlerseite_maskiert_und_traegt_die_tokens) {
    const std::string seite = main::fehlerseite("Port <b>belegt</b> & weg");
    EXPECT_NE(seite.find("<main data-lokal-fehler>"), std::string::npos);
    EXPECT_NE(
        seite.find("Der App-Server auf diesem PC antwortet nicht: Port &lt;b>belegt&lt;/b> &amp; weg</p>"),
        std::string::npos);
    EXPECT_EQ(seite.find("<b>"), std::string::npos);
    EXPECT_NE(seite.find("Zelta OS startet nicht"), std::string::npos);
    EXPECT_NE(seite.find(desktop::TOKENS_CSS), std::string::npos);
    EXPECT_EQ(main::zeichen_ersetzen("a&b&", '&', "&amp;"), "a&amp;b&amp;");
}

TEST(seiten, token_kopie_hat_alle_tokens_der_eigenen_seiten) {
    const std::string css = desktop::TOKENS_CSS;
    EXPECT_EQ(css, desktop_test::lesen(fs::path(ZELTA_WURZEL_QUELLE) / "frontend" / "design-tokens" /
                                       "tokens.css"));
    const std::string standard = css.substr(0, css.find(":root[data-theme"));
    for (const char* t : {"abstand-1",
                          "abstand-2",
                          "abstand-3",
                          "abstand-4",
                          "abstand-5",
                          "abstand-6",
                          "akzent",
                          "akzent-weich",
                          "chat-breite",
                          "dauer-kurz",
                          "fehler",
                          "fehler-weich",
                          "feld-hoehe",
                          "flaeche",
                          "flaeche-2",
                          "fokus-dicke",
                          "gewicht-fett",
                          "gewicht-normal",
                          "groesse-1",
                          "groesse-2",
                          "groesse-3",
                          "groesse-4",
                          "groesse-5",
                          "grund",
                          "gut",
                          "gut-weich",
                          "karte-breite",
                          "kurve",
                          "linie",
                          "linie-dicke",
                          "radius-l",
                          "radius-m",
                          "radius-rund",
                          "schatten-2",
                          "schleier",
                          "schrift",
                          "schrift-anzeige",
                          "schrift-mono",
                          "text",
                          "text-auf-akzent",
                          "text-leise",
                          "warn",
                          "warn-weich",
                          "zeile"})
        EXPECT_NE(standard.find(std::string("--a-") + t + ":"), std::string::npos) << t;
}

TEST(seiten, startskript_und_freigabe_skript) {
    const std::string skript = main::startskript({{"version", "0.3.50"}, {"plattform", "linux"}});
    EXPECT_EQ(skript.rfind(R"(window.ZELTA_HUELLE = {"plattform":"linux","version":"0.3.50"};)", 0), 0u);
    EXPECT_NE(skript.find("/api/v1/umzug/stand"), std::string::npos);
    // The whole command goes into the dialog, also past 600 characters; broken UTF-8 does not stop it.
    const std::string lang(700, 'x');
    const std::string f = main::freigabe_skript("f1", lang + "\xff", "befehl", "offen", 30);
    EXPECT_NE(f.find(R"(window.zeltaFreigabe({"art":"befehl","befehl":")" + lang + "\xef\xbf\xbd" +
                     R"(","id":"f1","rest":30,"zustand":"offen"});)"),
              std::string::npos);
    EXPECT_EQ(f.find("__TOKENS__"), std::string::npos);
    EXPECT_EQ(f.find("__CSS__"), std::string::npos);
}

TEST(freigabe, antworten_nur_passend_und_nur_die_erste) {
    struct Fall {
        const char* art;
        const char* nachricht;
        std::optional<main::Antwort> erwartet;
    };
    const Fall faelle[] = {
        {"befehl", "frage:q1:ja", main::Antwort::ja},
        {"befehl", "frage:q1:immer", std::nullopt},
        {"ordner", "frage:q1:immer", main::Antwort::immer},
        {"ordner", "frage:q1:nein", main::Antwort::nein},
        {"befehl", "frage:q1:JA", std::nullopt},
        {"befehl", "frage:q1:ja ", std::nullopt},
        {"befehl", "frage:q1", std::nullopt},
        {"befehl", "frage:q2:ja", std::nullopt},
        {"befehl", "frag:q1:ja", std::nullopt},
    };
    for (const auto& f : faelle) {
        main::freigabe_stellen("q1", f.art);
        main::freigabe_antwort(f.nachricht);
        EXPECT_EQ(main::freigabe_antwort_lesen("q1"), f.erwartet) << f.art << " " << f.nachricht;
    }
    main::freigabe_stellen("a:b", "befehl");
    main::freigabe_antwort("frage:a:b:ja");
    EXPECT_EQ(main::freigabe_antwort_lesen("a:b"), std::nullopt) << "die Kennung endet am ersten Doppelpunkt";
    main::freigabe_stellen("q1", "ordner");
    main::freigabe_antwort("frage:q1:nein");
    main::freigabe_antwort("frage:q1:immer");
    EXPECT_EQ(main::freigabe_antwort_lesen("q1"), main::Antwort::nein);
    main::freigabe_leeren();
    main::freigabe_antwort("frage:q1:ja");
    EXPECT_EQ(main::freigabe_antwort_lesen("q1"), std::nullopt);
}

TEST(lokal, lauscher_anderer_benutzer_aus_der_tabelle) {
    // 127.0.0.1:3040 of uid 1000, the wildcard on 3041 of uid 0, a connection (not listening) on 3040.
    const std::string tabelle =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
        "   0: 0100007F:0BE0 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 11 1\n"
        "   1: 00000000:0BE1 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 12 1\n"
        "   2: 0100007F:0BE0 0100007F:9C40 01 00000000:00000000 00:00000000 00000000    33        0 13 1\n";
    EXPECT_EQ(lokal::lauscher_benutzer(tabelle, "127.0.0.1:3040"), std::vector<uint32_t>{1000});
    EXPECT_EQ(lokal::lauscher_benutzer(tabelle, "127.0.0.1:3041"), std::vector<uint32_t>{0});
    EXPECT_TRUE(lokal::lauscher_benutzer(tabelle, "127.0.0.2:3040").empty());
    EXPECT_TRUE(lokal::lauscher_benutzer(tabelle, "localhost:3040").empty());
    const std::string tabelle6 = "  sl  local_address                         remote_address                 "
                                 "       st tx_queue rx_queue tr "
                                 "tm->when retrnsmt   uid  timeout inode\n"
                                 "   0: 00000000000000000000000001000000:0BE0 "
                                 "00000000000000000000000000000000:0000 0A 00000000:00000000 "
                                 "00:00000000 00000000   500        0 14 1\n";
    EXPECT_EQ(lokal::lauscher_benutzer(tabelle6, "[::1]:3040"), std::vector<uint32_t>{500});
}

} // namespace
