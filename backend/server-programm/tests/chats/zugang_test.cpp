// Provider access of a model call: base addresses, command lines, the access of a stored
// subscription, the choice of access for an account, the subscription pool's own part of it, the
// running uses of subscriptions and the engine checks against a fake engine.
#include "chats/chats.hpp"
#include "chats/zugang.hpp"
#include "db/db.hpp"
#include "ereignisse/ereignisse.hpp"
#include "fake_anbieter.hpp"
#include "lib/lib.hpp"
#include "modelle/modelle.hpp"
#include "pool/pool.hpp"
#include "programm/programm.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <ctime>
#include <filesystem>
#include <memory>

namespace {

using modelle::Weg;
using json = nlohmann::json;

// A real database with its key, and the accounts and subscriptions the cases need.
class Zugang : public ::testing::Test {
  protected:
    void SetUp() override { zustand_bauen("cloud"); }

    void zustand_bauen(const std::string& art, std::optional<std::string> cloud = std::nullopt,
                       std::optional<std::filesystem::path> arbeit = std::nullopt) {
        ereignisse::ServerKonfig konfig;
        konfig.art = art;
        konfig.cloud = std::move(cloud);
        konfig.arbeit = std::move(arbeit);
        if (zustand.datenbank) {
            // Same database and key, new configuration.
            zustand.konfig_zeiger = std::make_shared<const ereignisse::ServerKonfig>(konfig);
            return;
        }
        zustand = ereignisse::zustand_anlegen(ordner / "zelta.db", konfig);
    }

    void sql(const std::string& text) {
        auto db = zustand.db();
        db->exec(text);
    }
    void einstellung(const std::string& schluessel, const std::string& wert) {
        auto db = zustand.db();
        db::einstellung_setzen(db.verbindung(), schluessel, wert);
    }
    std::string versiegeln(const std::string& text) { return geheim::versiegeln(*zustand.schluessel, text); }

    void konto(const std::string& id, bool hauptnutzer = false, const std::string& rolle = "mitglied") {
        test::konto_anlegen(zustand, {.id = id, .rolle = rolle, .hauptnutzer = hauptnutzer});
    }
    void recht(const std::string& konto_id, const std::string& recht, const std::string& ziel = "") {
        auto db = zustand.db();
        SQLite::Statement s(db.verbindung(), "INSERT INTO konto_rechte(konto_id, recht, ziel, erteilt_at) "
                                             "VALUES (?1, ?2, ?3, 't')");
        s.bind(1, konto_id);
        s.bind(2, recht);
        s.bind(3, ziel);
        s.exec();
    }
    struct Abo {
        std::string id;
        std::string konto_id;
        std::string anbieter;
        std::string art = "api";
        std::optional<std::string> klartext; // sealed before storing; none stores NULL
        bool im_pool = false;
        bool aktiv = true;
        std::string erstellt_at = "2026-01-01T00:00:00.000Z";
    };
    void abo(const Abo& a) {
        auto db = zustand.db();
        SQLite::Statement s(
            db.verbindung(),
            "INSERT INTO abos(id, konto_id, anbieter, art, bezeichnung, zugang, im_pool, aktiv, "
            "erstellt_at, geaendert_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?9)");
        s.bind(1, a.id);
        s.bind(2, a.konto_id);
        s.bind(3, a.anbieter);
        s.bind(4, a.art);
        s.bind(5, "Abo " + a.id);
        if (a.klartext)
            s.bind(6, versiegeln(*a.klartext));
        else
            s.bind(6);
        s.bind(7, a.im_pool ? 1 : 0);
        s.bind(8, a.aktiv ? 1 : 0);
        s.bind(9, a.erstellt_at);
        s.exec();
    }

    chats::ZugangsWahl waehlen(const std::string& konto_id, const std::string& anbieter,
                               const std::optional<std::string>& abo_name = std::nullopt) {
        auto db = zustand.db();
        return chats::modell_zugang_waehlen(zustand, db, konto_id, anbieter, abo_name);
    }
    // The refusal of a choice; fails the test when there is none.
    lib::Fehler abgelehnt(const std::string& konto_id, const std::string& anbieter,
                          const std::optional<std::string>& abo_name = std::nullopt) {
        try {
            auto wahl = waehlen(konto_id, anbieter, abo_name);
            ADD_FAILURE() << "Zugang statt Fehler: " << wahl.zugang.basis;
        } catch (const lib::Fehler& f) {
            return f;
        }
        return lib::Fehler(0, "", "");
    }

    test::TempOrdner ordner;
    ereignisse::ServerZustand zustand;
};

// ---------------------------------------------------------------- base addresses

TEST_F(Zugang, AnbieterBasis) {
    struct Fall {
        const char* name;
        std::string anbieter;
        std::optional<std::string> einstellung;
        const char* umgebung; // ZELTA_ENGINE_URL, nullptr: unset
        std::string erwartet;
    };
    const Fall faelle[] = {
        {"Einstellung vor Umgebung, beide Schrägstriche weg", "engine", "http://10.0.0.5:7750/v1//",
         "http://env:1/v1", "http://10.0.0.5:7750/v1"},
        {"Umgebung der Engine", "engine", std::nullopt, "http://env:1/v1/", "http://env:1/v1"},
        {"leere Umgebung zählt nicht", "engine", std::nullopt, "", "http://127.0.0.1:7750/v1"},
        {"Engine ohne alles", "engine", std::nullopt, nullptr, "http://127.0.0.1:7750/v1"},
        {"Umgebung gilt nur für die Engine", "xai", std::nullopt, "http://env:1/v1", "https://api.x.ai/v1"},
        {"leere Einstellung bleibt leer", "openai", "", nullptr, ""},
        {"nur Schrägstriche", "xai", "///", nullptr, ""},
        {"Leerraum bleibt stehen", "gemini", " http://g/v1 ", nullptr, " http://g/v1 "},
        {"claude ohne Pfad", "claude", std::nullopt, nullptr, "https://api.anthropic.com"},
        {"openai", "openai", std::nullopt, nullptr, "https://api.openai.com/v1"},
        {"openrouter", "openrouter", std::nullopt, nullptr, "https://openrouter.ai/api/v1"},
        {"unbekannter Anbieter", "irgendwas", std::nullopt, nullptr, "http://127.0.0.1:7750/v1"},
        {"Groß geschrieben ist ein anderer Anbieter", "Claude", std::nullopt, nullptr,
         "http://127.0.0.1:7750/v1"},
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.name);
        sql("DELETE FROM einstellungen WHERE schluessel LIKE 'modell.basis.%'");
        if (f.einstellung)
            einstellung("modell.basis." + f.anbieter, *f.einstellung);
        test::UmgebungSetzen umgebung("ZELTA_ENGINE_URL", f.umgebung);
        auto db = zustand.db();
        EXPECT_EQ(modelle::anbieter_basis(db, f.anbieter), f.erwartet);
    }
}

TEST_F(Zugang, LokalerServerAlsBasis) {
    auto db = zustand.db();
    EXPECT_EQ(modelle::anbieter_basis(db, "lokal"), "http://127.0.0.1:1234/v1");
    modelle::lokaler_server_setzen(modelle::LokalerServer{"http://127.0.0.1:5555/v1/", "LM", {"m"}});
    EXPECT_EQ(modelle::anbieter_basis(db, "lokal"), "http://127.0.0.1:5555/v1");
    db::einstellung_setzen(db.verbindung(), "modell.basis.lokal", "http://gesetzt:1/v1");
    EXPECT_EQ(modelle::anbieter_basis(db, "lokal"), "http://gesetzt:1/v1");
}

// ---------------------------------------------------------------- command lines

TEST_F(Zugang, BefehlLesen) {
    const std::vector<std::string> vorgabe = {"claude"};
    struct Fall {
        std::optional<std::string> einstellung;
        std::vector<std::string> erwartet;
    };
    const Fall faelle[] = {
        {std::nullopt, vorgabe},
        {R"(["/opt/claude", "--verbose"])", {"/opt/claude", "--verbose"}},
        {" \n [\"/opt/c\"] \t", {"/opt/c"}},
        {"[]", vorgabe},
        {R"("claude")", vorgabe},
        {R"(["a", 1])", vorgabe},
        {R"(["a"] x)", vorgabe},
        {R"({"befehl": ["a"]})", vorgabe},
        {"", vorgabe},
        {"claude --verbose", vorgabe},
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.einstellung.value_or("(nicht gesetzt)"));
        sql("DELETE FROM einstellungen");
        if (f.einstellung)
            einstellung("modell.befehl.claude", *f.einstellung);
        auto db = zustand.db();
        EXPECT_EQ(chats::befehl_lesen(db, "claude", vorgabe), f.erwartet);
    }
}

TEST_F(Zugang, ClaudeProgrammPfad) {
    auto datei = ordner.pfad() / "claude-bin";
    test::datei_schreiben(datei, "#!/bin/sh\n");
    auto verweis = ordner.pfad() / "claude-link";
    std::filesystem::create_symlink(datei, verweis);
    auto toter_verweis = ordner.pfad() / "claude-tot";
    std::filesystem::create_symlink(ordner.pfad() / "fehlt", toter_verweis);
    struct Fall {
        std::optional<std::string> einstellung;
        std::string erwartet;
    };
    const Fall faelle[] = {
        {std::nullopt, "claude"},
        {datei.string(), datei.string()},
        {verweis.string(), verweis.string()},
        {toter_verweis.string(), "claude"},
        {ordner.pfad().string(), "claude"},
        {(ordner.pfad() / "fehlt").string(), "claude"},
        {"", "claude"},
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.einstellung.value_or("(nicht gesetzt)"));
        sql("DELETE FROM einstellungen");
        if (f.einstellung)
            einstellung("container.claude.pfad", *f.einstellung);
        auto db = zustand.db();
        EXPECT_EQ(chats::claude_programm_pfad(db), f.erwartet);
    }
}

TEST_F(Zugang, ZugangBauen) {
    auto programm = ordner.pfad() / "claude-bin";
    test::datei_schreiben(programm, "");
    einstellung("container.claude.pfad", programm.string());
    einstellung("engine.token", "engine-tok");
    einstellung("modell.basis.lokal", "http://lokal:1/v1");
    struct Fall {
        const char* name;
        std::string anbieter, art;
        std::optional<std::string> schluessel;
        Weg weg;
        std::string basis;
        std::vector<std::string> befehl;
        std::optional<std::string> erwartet_schluessel;
    };
    const Fall faelle[] = {
        {"claude abo", "claude", "abo", "creds", Weg::claude_befehl, "", {programm.string()}, "creds"},
        {"claude api", "claude", "api", "ak", Weg::anthropic, "https://api.anthropic.com", {}, "ak"},
        {"claude andere Art",
         "claude",
         "irgendwas",
         std::nullopt,
         Weg::anthropic,
         "https://api.anthropic.com",
         {},
         std::nullopt},
        {"openai abo", "openai", "abo", std::nullopt, Weg::codex_befehl, "", {"codex"}, std::nullopt},
        {"openai api", "openai", "api", "sk", Weg::openai_kompatibel, "https://api.openai.com/v1", {}, "sk"},
        {"xai abo bleibt HTTP", "xai", "abo", "x", Weg::openai_kompatibel, "https://api.x.ai/v1", {}, "x"},
        {"Engine ohne Schlüssel nimmt das Token",
         "engine",
         "api",
         std::nullopt,
         Weg::openai_kompatibel,
         "http://127.0.0.1:7750/v1",
         {},
         "engine-tok"},
        {"Engine mit Schlüssel",
         "engine",
         "api",
         "eigen",
         Weg::openai_kompatibel,
         "http://127.0.0.1:7750/v1",
         {},
         "eigen"},
        {"lokal ohne Schlüssel",
         "lokal",
         "api",
         std::nullopt,
         Weg::openai_kompatibel,
         "http://lokal:1/v1",
         {},
         std::nullopt},
    };
    test::UmgebungSetzen ohne_url("ZELTA_ENGINE_URL", nullptr);
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.name);
        auto db = zustand.db();
        auto z = chats::zugang_bauen(db, *zustand.schluessel, f.anbieter, f.art, f.schluessel);
        EXPECT_EQ(z.weg, f.weg);
        EXPECT_EQ(z.basis, f.basis);
        EXPECT_EQ(z.befehl, f.befehl);
        EXPECT_EQ(z.anbieter, f.anbieter);
        EXPECT_EQ(z.schluessel, f.erwartet_schluessel);
        EXPECT_FALSE(z.konfig_ordner);
        EXPECT_FALSE(z.abo_id);
        EXPECT_FALSE(z.erlaubte_modelle);
    }
    // A configured command line replaces the program path.
    einstellung("modell.befehl.claude", R"(["/opt/c", "--x"])");
    einstellung("modell.befehl.codex", R"(["/opt/codex"])");
    auto db = zustand.db();
    EXPECT_EQ(chats::zugang_bauen(db, *zustand.schluessel, "claude", "abo", std::nullopt).befehl,
              (std::vector<std::string>{"/opt/c", "--x"}));
    EXPECT_EQ(chats::zugang_bauen(db, *zustand.schluessel, "openai", "abo", std::nullopt).befehl,
              (std::vector<std::string>{"/opt/codex"}));
}

TEST_F(Zugang, EngineToken) {
    auto datei = ordner.pfad() / "token.txt";
    test::datei_schreiben(datei, "  datei-tok\n");
    auto app = ordner.pfad() / "app";
    std::filesystem::create_directories(app / "daten" / "zi-vododo" / "zustand");
    test::datei_schreiben(app / "daten" / "zi-vododo" / "zustand" / "engine-api-token.txt", "app-tok\n");
    struct Fall {
        const char* name;
        std::optional<std::string> einstellung;
        const char* datei_variable;
        const char* app_ordner;
        std::optional<std::string> erwartet;
    };
    std::string datei_text = datei.string(), app_text = app.string();
    const Fall faelle[] = {
        {"Einstellung zuerst", "set-tok", datei_text.c_str(), app_text.c_str(), "set-tok"},
        {"aus schaltet ab", "aus", datei_text.c_str(), app_text.c_str(), std::nullopt},
        {"leere Einstellung: kein Token", " ", datei_text.c_str(), nullptr, std::nullopt},
        {"Datei der Variable", std::nullopt, datei_text.c_str(), app_text.c_str(), "datei-tok"},
        {"Datei im App-Ordner", std::nullopt, nullptr, app_text.c_str(), "app-tok"},
        {"fehlende Datei", std::nullopt, "/gibt/es/nicht", app_text.c_str(), std::nullopt},
        {"nichts", std::nullopt, nullptr, nullptr, std::nullopt},
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.name);
        sql("DELETE FROM einstellungen");
        if (f.einstellung)
            einstellung("engine.token", *f.einstellung);
        test::UmgebungSetzen v1("ZELTA_ENGINE_TOKEN_DATEI", f.datei_variable);
        test::UmgebungSetzen v2("ZELTA_APP_ORDNER", f.app_ordner);
        auto db = zustand.db();
        EXPECT_EQ(chats::zugang_bauen(db, *zustand.schluessel, "engine", "api", std::nullopt).schluessel,
                  f.erwartet);
    }
    // A plain stored key is sealed in place on its first read and still read the same afterwards.
    sql("DELETE FROM einstellungen");
    einstellung("engine.token", " set-tok ");
    for (int i = 0; i < 2; ++i) {
        auto db = zustand.db();
        EXPECT_EQ(chats::zugang_bauen(db, *zustand.schluessel, "engine", "api", std::nullopt).schluessel,
                  "set-tok");
    }
    auto db = zustand.db();
    auto gespeichert = db::einstellung_lesen(db.verbindung(), "engine.token").value_or("");
    EXPECT_EQ(gespeichert.rfind("v1:", 0), 0u) << gespeichert;
    EXPECT_EQ(geheim::oeffnen(*zustand.schluessel, gespeichert), " set-tok ");
}

// ---------------------------------------------------------------- access of a stored subscription

TEST_F(Zugang, AboZugangLesen) {
    auto arbeit = ordner.pfad() / "arbeit";
    zustand_bauen("cloud", std::nullopt, arbeit);
    konto("k");
    einstellung("engine.token", "engine-tok");
    const std::string claude_creds = R"({"claudeAiOauth":{"accessToken":"at","refreshToken":"rt"}})";
    struct Fall {
        const char* name;
        Abo abo;
        Weg weg;
        std::optional<std::string> schluessel;
        bool mit_ordner = false;
    };
    const Fall faelle[] = {
        {"reiner Text", {"a1", "k", "openai", "api", "sk-plain"}, Weg::openai_kompatibel, "sk-plain"},
        {"api_key vor access_token",
         {"a2", "k", "xai", "api", R"({"api_key":"k1","access_token":"t1"})"},
         Weg::openai_kompatibel,
         "k1"},
        {"access_token",
         {"a3", "k", "gemini", "api", R"({"access_token":"t2"})"},
         Weg::openai_kompatibel,
         "t2"},
        {"api_key keine Zeichenkette",
         {"a4", "k", "openrouter", "api", R"({"api_key":5,"access_token":"t3"})"},
         Weg::openai_kompatibel,
         std::nullopt},
        {"Objekt ohne Schlüssel",
         {"a5", "k", "openai", "api", R"({"anderes":"x"})"},
         Weg::openai_kompatibel,
         std::nullopt},
        {"JSON-Liste ist Text", {"a6", "k", "openai", "api", "[1,2]"}, Weg::openai_kompatibel, "[1,2]"},
        {"claude abo ganz",
         {"a7", "k", "claude", "abo", claude_creds},
         Weg::claude_befehl,
         claude_creds,
         true},
        {"claude api", {"a8", "k", "claude", "api", R"({"api_key":"ak"})"}, Weg::anthropic, "ak"},
        {"claude abo als Text", {"a9", "k", "claude", "abo", "nur-text"}, Weg::claude_befehl, "nur-text"},
        {"openai abo", {"a10", "k", "openai", "abo", R"({"access_token":"cx"})"}, Weg::codex_befehl, "cx"},
        {"NULL", {"a11", "k", "openai", "api", std::nullopt}, Weg::openai_kompatibel, std::nullopt},
        {"Engine ohne Zugang nimmt das Token",
         {"a12", "k", "engine", "api", std::nullopt},
         Weg::openai_kompatibel,
         "engine-tok"},
    };
    for (const auto& f : faelle)
        abo(f.abo);
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.name);
        auto db = zustand.db();
        auto z = chats::abo_zugang_lesen(zustand, db, f.abo.anbieter, f.abo.id);
        EXPECT_EQ(z.weg, f.weg);
        EXPECT_EQ(z.anbieter, f.abo.anbieter);
        EXPECT_EQ(z.schluessel, f.schluessel);
        EXPECT_EQ(z.abo_id, f.abo.id);
        if (f.mit_ordner)
            EXPECT_EQ(z.konfig_ordner, (ordner.pfad() / "abo-zugang" / f.abo.id).string());
        else
            EXPECT_EQ(z.konfig_ordner, std::nullopt);
    }
}

TEST_F(Zugang, AboZugangNichtZuOeffnen) {
    konto("k");
    abo({"fremd", "k", "openai", "api", std::nullopt});
    abo({"kaputt", "k", "openai", "api", std::nullopt});
    // Sealed under another key, and a value that is no sealed text at all.
    geheim::Schluessel anderer{};
    anderer[0] = 7;
    sql("UPDATE abos SET zugang='" + geheim::versiegeln(anderer, "sk-x") + "' WHERE id='fremd'");
    sql("UPDATE abos SET zugang='v1:AAAA' WHERE id='kaputt'");
    for (const char* id : {"fremd", "kaputt"}) {
        SCOPED_TRACE(id);
        auto db = zustand.db();
        auto z = chats::abo_zugang_lesen(zustand, db, "openai", id);
        EXPECT_EQ(z.schluessel, std::nullopt);
        EXPECT_EQ(z.abo_id, id);
        EXPECT_EQ(z.basis, "https://api.openai.com/v1");
    }
}

TEST_F(Zugang, AboZugangOrdnerOhneArbeitsordner) {
    konto("k");
    abo({"c1", "k", "claude", "abo", R"({"claudeAiOauth":{}})"});
    auto db = zustand.db();
    auto z = chats::abo_zugang_lesen(zustand, db, "claude", "c1");
    ASSERT_TRUE(z.konfig_ordner);
    std::filesystem::path pfad(*z.konfig_ordner);
    EXPECT_EQ(pfad.filename(), "c1");
    EXPECT_EQ(pfad.parent_path().filename(), "abo-zugang");
    // Beside the database, never inside a work folder.
    EXPECT_EQ(pfad.parent_path().parent_path(), ordner.pfad());
}

TEST_F(Zugang, AboZugangZeileFehlt) {
    auto db = zustand.db();
    try {
        chats::abo_zugang_lesen(zustand, db, "openai", "gibt-es-nicht");
        ADD_FAILURE() << "kein Fehler";
    } catch (const lib::Fehler& f) {
        EXPECT_EQ(f.status, 500);
        EXPECT_STREQ(f.kennung, "intern");
        EXPECT_EQ(f.meldung, "Interner Fehler (Datenbank).");
    }
}

// ---------------------------------------------------------------- choice of access

TEST_F(Zugang, EigenesAbo) {
    konto("k");
    abo({"o1", "k", "openai", "api", "sk-1"});
    auto wahl = waehlen("k", "openai");
    EXPECT_EQ(wahl.abo_id, "o1");
    EXPECT_TRUE(wahl.eigen);
    EXPECT_EQ(wahl.zugang.abo_id, "o1");
    EXPECT_EQ(wahl.zugang.schluessel, "sk-1");
    EXPECT_EQ(wahl.zugang.konto_id, "k");
    EXPECT_EQ(wahl.zugang.weg, Weg::openai_kompatibel);
}

TEST_F(Zugang, KeinAbo) {
    konto("k");
    konto("anderer");
    // Another account's subscription, an inactive own one, one without access in the cloud and
    // one of another provider do not count.
    abo({"fremd", "anderer", "openai", "api", "sk"});
    abo({"aus", "k", "openai", "api", "sk", false, false});
    abo({"leer", "k", "openai", "api", std::nullopt});
    abo({"xai", "k", "xai", "api", "sk"});
    test::UmgebungSetzen nicht_angemeldet("ZELTA_MASCHINE_ANGEMELDET", "0");
    // In the cloud the choice goes on to the pool, to which the account has no access.
    auto f = abgelehnt("k", "openai");
    EXPECT_EQ(f.status, 409);
    EXPECT_STREQ(f.kennung, "pool_abo_noetig");
    EXPECT_EQ(f.meldung, "Kein Pool-Zugang – frag den Owner. Mit einem eigenen Abo geht es sofort.");
}

TEST_F(Zugang, AboOhneZugangAufLokalerInstallation) {
    zustand_bauen("lokal");
    konto("k");
    abo({"leer", "k", "claude", "abo", std::nullopt});
    test::UmgebungSetzen nicht_angemeldet("ZELTA_MASCHINE_ANGEMELDET", "0");
    auto wahl = waehlen("k", "claude");
    EXPECT_EQ(wahl.abo_id, "leer");
    EXPECT_EQ(wahl.zugang.weg, Weg::claude_befehl);
    EXPECT_EQ(wahl.zugang.schluessel, std::nullopt);
}

TEST_F(Zugang, AboAbgelehnterSchluessel) {
    konto("k");
    abo({"o1", "k", "openai", "api", "sk"});
    sql("UPDATE abos SET zugang_abgelehnt_at='2026-01-01T00:00:00.000Z'");
    auto f = abgelehnt("k", "openai");
    EXPECT_EQ(f.status, 409);
    EXPECT_STREQ(f.kennung, "zugang_abgelehnt");
    EXPECT_EQ(f.meldung, "Schlüssel abgelehnt – unter „Abos & Pool“ einen gültigen Schlüssel eintragen.");
}

// Several own subscriptions: a command-line subscription before API keys, then the least loaded.
TEST_F(Zugang, MehrereEigeneAbos) {
    konto("k");
    abo({"b-api", "k", "claude", "api", R"({"api_key":"k"})"});
    abo({"c-abo", "k", "claude", "abo", "{}"});
    abo({"d-abo", "k", "claude", "abo", "{}"});
    sql("UPDATE abos SET auslastung_7d=50 WHERE id='c-abo'; UPDATE abos SET auslastung_5h=20 WHERE "
        "id='d-abo'");
    EXPECT_EQ(waehlen("k", "claude").abo_id, "d-abo");
    // The larger of the two windows counts, and a key stays behind even when it is idle.
    sql("UPDATE abos SET auslastung_7d=60 WHERE id='d-abo'");
    EXPECT_EQ(waehlen("k", "claude").abo_id, "c-abo");
    sql("UPDATE abos SET auslastung_7d=99 WHERE id IN ('c-abo', 'd-abo')");
    EXPECT_EQ(waehlen("k", "claude").abo_id, "b-api");
}

TEST_F(Zugang, DuvavazudiRotiert) {
    konto("k");
    konto("a");
    konto("b");
    abo({"d2", "b", "duvavazudi", "api", "k2", false, true, "2026-01-02T00:00:00.000Z"});
    abo({"d1", "a", "duvavazudi", "api", "k1", false, true, "2026-01-01T00:00:00.000Z"});
    abo({"d0", "a", "duvavazudi", "api", std::nullopt}); // without access never chosen
    std::vector<std::string> folge;
    for (int i = 0; i < 4; ++i) {
        auto wahl = waehlen("k", "duvavazudi");
        EXPECT_FALSE(wahl.eigen);
        folge.push_back(wahl.abo_id.value_or(""));
    }
    EXPECT_EQ(folge, (std::vector<std::string>{"d1", "d2", "d1", "d2"}));
    // A refused key is skipped while another one works.
    sql("UPDATE abos SET zugang_abgelehnt_at='t' WHERE id='d1'");
    EXPECT_EQ(waehlen("k", "duvavazudi").abo_id, "d2");
    EXPECT_EQ(waehlen("k", "duvavazudi").abo_id, "d2");
}

TEST_F(Zugang, LokalOhneAbo) {
    konto("k");
    einstellung("modell.basis.lokal", "http://127.0.0.1:4321/v1/");
    zustand_bauen("lokal");
    auto wahl = waehlen("k", "lokal");
    EXPECT_EQ(wahl.zugang.weg, Weg::openai_kompatibel);
    EXPECT_EQ(wahl.zugang.basis, "http://127.0.0.1:4321/v1");
    EXPECT_EQ(wahl.zugang.anbieter, "lokal");
    EXPECT_EQ(wahl.zugang.schluessel, std::nullopt);
    EXPECT_EQ(wahl.abo_id, std::nullopt);
    EXPECT_EQ(wahl.zugang.abo_id, std::nullopt);
    // In the cloud the pool's refusal stands.
    zustand_bauen("cloud");
    EXPECT_STREQ(abgelehnt("k", "lokal").kennung, "pool_abo_noetig");
}

TEST_F(Zugang, CloudRelay) {
    konto("k");
    einstellung("cloud.relay.k",
                R"({"anbieter": [{"anbieter": "xai", "modelle": []}, {"anbieter": "gemini"}]})");
    einstellung("cloud.sitzung.k", versiegeln("sitzung-tok"));
    zustand_bauen("lokal", "https://cloud.example.de//");
    auto wahl = waehlen("k", "xai");
    EXPECT_EQ(wahl.zugang.weg, Weg::openai_kompatibel);
    EXPECT_EQ(wahl.zugang.basis, "https://cloud.example.de/api/v1/abo-relay/xai");
    EXPECT_EQ(wahl.zugang.schluessel, "sitzung-tok");
    EXPECT_EQ(wahl.zugang.anbieter, "xai");
    EXPECT_EQ(wahl.abo_id, std::nullopt);

    // Not named, a session that opens to nothing, and the cloud deployment itself: the refusal.
    EXPECT_STREQ(abgelehnt("k", "openai").kennung, "kein_abo");
    einstellung("cloud.sitzung.k", versiegeln(""));
    EXPECT_STREQ(abgelehnt("k", "xai").kennung, "kein_abo");
    einstellung("cloud.sitzung.k", "kein-siegel");
    EXPECT_STREQ(abgelehnt("k", "xai").kennung, "kein_abo");
    einstellung("cloud.sitzung.k", versiegeln("sitzung-tok"));
    zustand_bauen("cloud", "https://cloud.example.de");
    EXPECT_STREQ(abgelehnt("k", "xai").kennung, "pool_abo_noetig");

    // The session token goes only to https or to this machine.
    for (const char* adresse : {"http://cloud.example.de", "http://127.0.0.1.example.de",
                                "http://x@127.0.0.1", "ftp://127.0.0.1"}) {
        SCOPED_TRACE(adresse);
        zustand_bauen("lokal", adresse);
        EXPECT_STREQ(abgelehnt("k", "xai").kennung, "kein_abo");
    }
    for (const char* adresse : {"http://127.0.0.1:9000", "http://localhost/", "http://[::1]:80"}) {
        SCOPED_TRACE(adresse);
        zustand_bauen("lokal", adresse);
        EXPECT_EQ(waehlen("k", "xai").zugang.schluessel, "sitzung-tok");
    }
}

TEST_F(Zugang, AboNachName) {
    konto("k");
    konto("anderer");
    abo({"o1", "k", "openai", "api", "sk-1"});
    abo({"x1", "k", "xai", "api", "sk-x"});
    abo({"aus", "k", "openai", "api", "sk", false, false});
    abo({"pool", "anderer", "openai", "api", "sk-p", true});
    struct Fall {
        const char* name;
        std::string abo_name;
        std::optional<std::string> abo_id;
        uint16_t status = 0;
        const char* kennung = "";
        std::string meldung = {};
    };
    const Fall faelle[] = {
        {"per Id", "o1", "o1"},
        {"per Bezeichnung mit Leerraum", "  Abo o1 ", "o1"},
        {"unbekannt", "nix", std::nullopt, 400, "wert_unbekannt",
         "Das Abo „nix“ gibt es für dich nicht. Der Lauf startet nicht – es wird kein anderes Abo genommen."},
        {"anderer Anbieter", "x1", std::nullopt, 400, "anbieter_nicht_erlaubt",
         "Das Abo „Abo x1“ gehört zu Grok, das Modell des Laufs braucht aber OpenAI. Der Lauf startet nicht "
         "– es "
         "wird kein anderes Abo genommen."},
        {"ausgeschaltet", "aus", std::nullopt, 400, "kein_abo",
         "Das Abo „Abo aus“ ist ausgeschaltet. Der Lauf startet nicht."},
        {"fremdes Pool-Abo", "pool", std::nullopt, 403, "pool_gesperrt",
         "Für das Pool-Abo „Abo pool“ hast du keinen Zugang – frag den Owner. Der Lauf startet nicht, es "
         "wird kein "
         "anderes Abo genommen."},
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.name);
        if (f.status == 0) {
            auto wahl = waehlen("k", "openai", f.abo_name);
            EXPECT_EQ(wahl.abo_id, f.abo_id);
            EXPECT_TRUE(wahl.eigen);
            EXPECT_EQ(wahl.zugang.abo_id, f.abo_id);
            EXPECT_EQ(wahl.zugang.schluessel, "sk-1");
            continue;
        }
        auto fehler = abgelehnt("k", "openai", f.abo_name);
        EXPECT_EQ(fehler.status, f.status);
        EXPECT_STREQ(fehler.kennung, f.kennung);
        EXPECT_EQ(fehler.meldung, f.meldung);
    }
}

// ---------------------------------------------------------------- the engine

TEST_F(Zugang, EngineFuerAndereKonten) {
    konto("haupt", true, "staff");
    konto("nichts");
    konto("pc");
    recht("pc", "engine.lokal");
    konto("modelle");
    recht("modelle", "engine.modell", "qwen-b");
    recht("modelle", "engine.modell", "qwen-a");
    recht("modelle", "engine.modell", "");
    konto("gesperrt");
    recht("gesperrt", "engine.lokal");
    sql("UPDATE konten SET gesperrt_at='t' WHERE id='gesperrt'");

    // Without the local right and without granted models: refused before the engine mode counts.
    sql("UPDATE konten SET engine_modus='direkt' WHERE id IN ('nichts', 'pc', 'gesperrt')");
    for (const char* konto_id : {"nichts", "gesperrt"}) {
        SCOPED_TRACE(konto_id);
        auto f = abgelehnt(konto_id, "engine");
        EXPECT_EQ(f.status, 403);
        EXPECT_STREQ(f.kennung, "engine_nur_owner");
        EXPECT_EQ(f.meldung, "Die ZELTA Engine ist nur für den Hauptnutzer freigegeben.");
    }

    // The local right leads to the engine on the account's own PC, whatever the mode, the last
    // check or a named subscription say.
    chats::engine_stand_merken("http://127.0.0.1:7750/v1", std::chrono::steady_clock::now(), false);
    for (std::optional<std::string> name :
         {std::optional<std::string>(), std::optional<std::string>("nix")}) {
        auto wahl = waehlen("pc", "engine", name);
        EXPECT_EQ(wahl.zugang.weg, Weg::openai_kompatibel);
        EXPECT_EQ(wahl.zugang.basis, "bruecke-lokal:pc");
        EXPECT_EQ(wahl.zugang.anbieter, "engine");
        EXPECT_EQ(wahl.zugang.schluessel, std::nullopt);
        EXPECT_EQ(wahl.zugang.erlaubte_modelle, std::nullopt);
        EXPECT_EQ(wahl.abo_id, std::nullopt);
    }
    chats::engine_stand_merken("http://127.0.0.1:7750/v1",
                               std::chrono::steady_clock::now() - std::chrono::hours(1), false);

    // Granted models alone do not reach the server's engine: that needs an engine subscription.
    test::UmgebungSetzen angemeldet("ZELTA_MASCHINE_ANGEMELDET", "1");
    EXPECT_STREQ(abgelehnt("modelle", "engine").kennung, "engine_nur_owner");
    // Without stored access the subscription would ride on this machine's own login: only the
    // main user's may do that.
    abo({"e1", "modelle", "engine", "api", std::nullopt});
    einstellung("engine.token", "tok");
    EXPECT_STREQ(abgelehnt("modelle", "engine").kennung, "engine_nur_owner");
    sql("UPDATE abos SET zugang='" + versiegeln(R"({"api_key":"ek"})") + "' WHERE id='e1'");
    auto wahl = waehlen("modelle", "engine");
    EXPECT_EQ(wahl.abo_id, "e1");
    EXPECT_EQ(wahl.zugang.schluessel, "ek");
    EXPECT_EQ(wahl.zugang.erlaubte_modelle, (std::vector<std::string>{"qwen-a", "qwen-b"}));

    // The main user reaches the engine without a subscription and without a model restriction.
    auto haupt = waehlen("haupt", "engine");
    EXPECT_EQ(haupt.abo_id, std::nullopt);
    EXPECT_EQ(haupt.zugang.weg, Weg::openai_kompatibel);
    EXPECT_EQ(haupt.zugang.schluessel, "tok");
    EXPECT_EQ(haupt.zugang.erlaubte_modelle, std::nullopt);
}

TEST_F(Zugang, EngineModusUndLetztePruefung) {
    konto("haupt", true, "staff");
    test::UmgebungSetzen ohne_url("ZELTA_ENGINE_URL", nullptr);
    const std::string basis = "http://127.0.0.1:7750/v1";
    auto jetzt = std::chrono::steady_clock::now();
    struct Fall {
        const char* name;
        std::string modus;
        std::optional<std::chrono::seconds> pruefung_vor; // offline check that long ago
        bool online = false;
        uint16_t status = 0;
        const char* kennung = "";
    };
    const Fall faelle[] = {
        {"direkt", "direkt", std::nullopt, false, 403, "engine_nur_direkt"},
        {"direkt schlägt die Prüfung", "direkt", std::chrono::seconds(30), false, 403, "engine_nur_direkt"},
        {"aus vor 30 s", "beides", std::chrono::seconds(30), false, 503, "engine_ist_aus"},
        {"aus vor 59 s", "os", std::chrono::seconds(59), false, 503, "engine_ist_aus"},
        {"Prüfung in der Zukunft", "beides", std::chrono::seconds(-30), false, 503, "engine_ist_aus"},
        {"aus vor 70 s", "beides", std::chrono::seconds(70)},
        {"online vor 5 s", "beides", std::chrono::seconds(5), true},
        {"nie geprüft", "os", std::nullopt},
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.name);
        sql("UPDATE konten SET engine_modus='" + f.modus + "'");
        chats::engine_stand_merken(basis, jetzt - f.pruefung_vor.value_or(std::chrono::hours(10)), f.online);
        if (f.status == 0) {
            auto wahl = waehlen("haupt", "engine");
            EXPECT_EQ(wahl.zugang.basis, basis);
            continue;
        }
        auto fehler = abgelehnt("haupt", "engine");
        EXPECT_EQ(fehler.status, f.status);
        EXPECT_STREQ(fehler.kennung, f.kennung);
        if (f.status == 503)
            EXPECT_EQ(fehler.meldung, "Lokale Engine ist aus.");
        else
            EXPECT_EQ(fehler.meldung,
                      "Die ZELTA Engine steht auf „Direkt“ (nur API). Im Tab „Glutofen“ auf „Über "
                      "OS“ oder „Beides“ stellen.");
    }
}

TEST(ChatsZugang, EngineKuerzlich) {
    auto jetzt = std::chrono::steady_clock::now();
    struct Fall {
        std::chrono::seconds alter;
        bool online;
        bool kuerzlich; // the sending's reader: 300 s
        bool eben;      // the chat API's reader: 60 s
        bool aus;
    };
    const Fall faelle[] = {
        {std::chrono::seconds(0), true, true, true, false},
        {std::chrono::seconds(59), true, true, true, false},
        {std::chrono::seconds(90), true, true, false, false},
        {std::chrono::seconds(299), true, true, false, false},
        {std::chrono::seconds(301), true, false, false, false},
        {std::chrono::seconds(-100), true, true, true, false},
        {std::chrono::seconds(0), false, false, false, true},
        {std::chrono::seconds(59), false, false, false, true},
        {std::chrono::seconds(61), false, false, false, false},
        {std::chrono::seconds(-100), false, false, false, true},
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(testing::Message() << f.alter.count() << " s, online " << f.online);
        chats::engine_stand_merken("b", jetzt - f.alter, f.online);
        EXPECT_EQ(chats::engine_kuerzlich_verbunden(), f.kuerzlich);
        EXPECT_EQ(chats::engine_eben_verbunden(), f.eben);
        EXPECT_EQ(chats::engine_kuerzlich_aus(), f.aus);
    }
}

// ---------------------------------------------------------------- engine checks against a fake engine

class EnginePruefung : public Zugang {
  protected:
    void basis_setzen(const test::FakeAnbieter& engine) {
        einstellung("modell.basis.engine", engine.basis() + "/v1/");
    }
    test::Skript antwort(int status, const std::string& koerper) {
        test::Skript s;
        s.status = status;
        s.kopf = {{"content-type", "application/json"}};
        s.stuecke = {koerper};
        return s;
    }
};

TEST_F(EnginePruefung, OnlineMitModellen) {
    test::FakeAnbieter engine;
    basis_setzen(engine);
    engine.antworten(
        {antwort(200, R"({"data": [{"id": "qwen-a"}, {"id": "tiny-test"}, {"id": "qwen-b"}]})")});
    EXPECT_TRUE(chats::engine_verbunden(zustand));
    auto anfragen = engine.anfragen();
    ASSERT_EQ(anfragen.size(), 1u);
    EXPECT_EQ(anfragen[0].methode, "GET");
    EXPECT_EQ(anfragen[0].ziel, "/v1/models");
    EXPECT_TRUE(chats::engine_kuerzlich_verbunden());
    EXPECT_FALSE(chats::engine_kuerzlich_aus());
    EXPECT_EQ(modelle::live_modelle_lesen("engine"), (std::vector<std::string>{"qwen-a", "qwen-b"}));
    EXPECT_TRUE(chats::engine_hat_modelle());
    EXPECT_EQ(modelle::modelle_fuer_anbieter(zustand.db().verbindung(), "engine"),
              (std::vector<std::string>{"qwen-a", "qwen-b"}));

    // Within 20 seconds the check of the same address stands.
    EXPECT_TRUE(chats::engine_verbunden(zustand));
    EXPECT_EQ(engine.anfragen().size(), 1u);

    // A changed address is asked at once; an empty list empties the live list.
    test::FakeAnbieter zweite;
    zweite.antworten({antwort(200, R"({"data": []})")});
    basis_setzen(zweite);
    chats::engine_verbunden(zustand);
    EXPECT_EQ(zweite.anfragen().size(), 1u);
    EXPECT_TRUE(chats::engine_kuerzlich_verbunden());
    EXPECT_EQ(modelle::live_modelle_lesen("engine"), std::vector<std::string>{});
    EXPECT_FALSE(chats::engine_hat_modelle());
    EXPECT_EQ(modelle::modelle_fuer_anbieter(zustand.db().verbindung(), "engine"),
              std::vector<std::string>{"qwen3.8-27b"});
}

TEST_F(EnginePruefung, Offline) {
    modelle::live_modelle_merken("engine", {"alt"});
    struct Fall {
        const char* name;
        int status;
        std::string koerper;
        bool online;
        std::vector<std::string> liste;
    };
    const Fall faelle[] = {
        {"verbunden false", 200, R"({"verbunden": false, "data": [{"id": "neu"}]})", false, {"alt"}},
        {"Fehlerstatus", 503, R"({"data": [{"id": "neu"}]})", false, {"alt"}},
        {"kein JSON ist online, Liste bleibt", 200, "nicht json", true, {"alt"}},
        {"verbunden true", 200, R"({"verbunden": true, "data": [{"id": "neu"}]})", true, {"neu"}},
    };
    // Every case gets an engine of its own address, so no earlier check stands in for it.
    std::vector<std::unique_ptr<test::FakeAnbieter>> engines;
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.name);
        auto& engine = *engines.emplace_back(std::make_unique<test::FakeAnbieter>());
        engine.antworten({antwort(f.status, f.koerper)});
        basis_setzen(engine);
        EXPECT_EQ(chats::engine_verbunden(zustand), f.online);
        EXPECT_EQ(engine.anfragen().size(), 1u);
        EXPECT_EQ(chats::engine_kuerzlich_aus(), !f.online);
        EXPECT_EQ(chats::engine_kuerzlich_verbunden(), f.online);
        EXPECT_EQ(modelle::live_modelle_lesen("engine"), f.liste);
    }
}

TEST_F(EnginePruefung, KeineAntwort) {
    // Nothing listens on the port.
    const test::ZuPort zu;
    einstellung("modell.basis.engine", "http://" + zu.adresse() + "/v1");
    chats::engine_verbunden(zustand);
    EXPECT_TRUE(chats::engine_kuerzlich_aus());

    // An engine that never answers is given up after 2 seconds.
    test::FakeAnbieter engine;
    test::Skript haengt;
    haengt.halten = true;
    engine.antworten({haengt});
    basis_setzen(engine);
    chats::engine_stand_merken("", std::chrono::steady_clock::now(), false);
    auto anfang = std::chrono::steady_clock::now();
    chats::engine_verbunden(zustand);
    auto dauer = std::chrono::steady_clock::now() - anfang;
    engine.freigeben();
    EXPECT_GE(dauer, std::chrono::milliseconds(1900));
    EXPECT_LT(dauer, std::chrono::milliseconds(5000));
    EXPECT_TRUE(chats::engine_kuerzlich_aus());
    EXPECT_FALSE(chats::engine_kuerzlich_verbunden());
}

TEST_F(EnginePruefung, KontextHolen) {
    test::FakeAnbieter engine;
    basis_setzen(engine);
    engine.antworten({antwort(200, R"({"status": "geladen", "kontext": 131072})"),
                      antwort(200, R"({"status": "laedt", "kontext": 65536})"),
                      antwort(500, R"({"status": "bereit", "kontext": 32768})")});
    modelle::engine_kontext_setzen(0);
    chats::engine_kontext_holen(zustand);
    EXPECT_EQ(modelle::engine_kontext(), 131072u);
    chats::engine_kontext_holen(zustand); // still loading: the number stays
    EXPECT_EQ(modelle::engine_kontext(), 131072u);
    chats::engine_kontext_holen(zustand); // any status counts once an answer came
    EXPECT_EQ(modelle::engine_kontext(), 32768u);
    auto anfragen = engine.anfragen();
    ASSERT_EQ(anfragen.size(), 3u);
    EXPECT_EQ(anfragen[0].ziel, "/v1/laden");
    EXPECT_EQ(anfragen[0].methode, "GET");
}

TEST(ChatsZugang, EngineKontextLesen) {
    struct Fall {
        const char* antwort;
        std::optional<uint32_t> erwartet;
    };
    const Fall faelle[] = {
        {R"({"status": "geladen", "kontext": 131072})", 131072u},
        {R"({"status": "bereit", "kontext": 1})", 1u},
        {R"({"status": "bereit", "kontext": 4294967295})", 4294967295u},
        {R"({"status": "bereit", "kontext": 4294967296})", std::nullopt},
        {R"({"status": "geladen", "kontext": 0})", std::nullopt},
        {R"({"status": "geladen", "kontext": -1})", std::nullopt},
        {R"({"status": "geladen", "kontext": 1.5})", std::nullopt},
        {R"({"status": "geladen", "kontext": "131072"})", std::nullopt},
        {R"({"status": "laedt", "kontext": 131072})", std::nullopt},
        {R"({"status": "Geladen", "kontext": 131072})", std::nullopt},
        {R"({"kontext": 131072})", std::nullopt},
        // The library way names the state "zustand"; "status" wins where both stand.
        {R"({"zustand": "geladen", "kontext": 8192})", 8192u},
        {R"({"status": "laedt", "zustand": "geladen", "kontext": 8192})", std::nullopt},
        {R"({"status": "geladen"})", std::nullopt},
        {R"([{"status": "geladen", "kontext": 131072}])", std::nullopt},
        {"null", std::nullopt},
    };
    for (const auto& f : faelle)
        EXPECT_EQ(chats::engine_kontext_lesen(json::parse(f.antwort)), f.erwartet) << f.antwort;
}

// ---------------------------------------------------------------- model lists and running uses

TEST(ChatsZugang, AboNutzung) {
    auto a = chats::abo_nutzung_beginnen("nutzung-a");
    auto b = chats::abo_nutzung_beginnen("nutzung-a");
    EXPECT_EQ(pool::belegung_lesen("nutzung-a").laufend, 2u);
    uint64_t zuletzt = pool::belegung_lesen("nutzung-a").zuletzt;
    chats::abo_nutzung_freigeben(a);
    chats::abo_nutzung_freigeben(a); // the second release of the same use does nothing
    EXPECT_EQ(pool::belegung_lesen("nutzung-a").laufend, 1u);
    chats::abo_nutzung_freigeben(b);
    EXPECT_EQ(pool::belegung_lesen("nutzung-a").laufend, 0u);
    // A copy released after the original never drives the count below 0.
    auto c = chats::abo_nutzung_beginnen("nutzung-a");
    auto kopie = c;
    chats::abo_nutzung_freigeben(c);
    chats::abo_nutzung_freigeben(kopie);
    EXPECT_EQ(pool::belegung_lesen("nutzung-a").laufend, 0u);
    EXPECT_GT(pool::belegung_lesen("nutzung-a").zuletzt, zuletzt);
    // Releasing an id that never ran leaves the table without it.
    chats::AboNutzung fremd{"nutzung-nie"};
    chats::abo_nutzung_freigeben(fremd);
    EXPECT_EQ(pool::belegung_lesen("nutzung-nie").laufend, 0u);
    EXPECT_EQ(pool::belegung_lesen("nutzung-nie").zuletzt, 0u);
    // Marking a choice takes the next number without a running use.
    pool::zuletzt_genutzt_vermerken("nutzung-nie");
    EXPECT_GT(pool::belegung_lesen("nutzung-nie").zuletzt, pool::belegung_lesen("nutzung-a").zuletzt);
    EXPECT_EQ(pool::belegung_lesen("nutzung-nie").laufend, 0u);
}

// ---------------------------------------------------------------- pool load and the pool-full refusal

TEST_F(Zugang, PoolVollPruefen) {
    konto("k");
    konto("a");
    abo({"p1", "a", "claude", "abo", "{}", true});
    abo({"p2", "a", "claude", "abo", "{}", true});
    const std::string zukunft = "2099-03-01T13:05:00.000Z";
    const std::string spaeter = "2099-03-01T15:00:00.000Z";
    sql("UPDATE abos SET auslastung_7d=97, reset_7d_at='" + spaeter + "' WHERE id='p1'");
    sql("UPDATE abos SET auslastung_5h=96, reset_5h_at='" + zukunft + "' WHERE id='p2'");
    lib::Fehler gegeben(409, "kein_abo", "gegeben");

    test::UmgebungSetzen tz("TZ", "UTC");
    ::tzset();
    {
        auto db = zustand.db();
        auto stand = pool::pool_auslastung_lesen(db, "claude", std::nullopt);
        EXPECT_EQ(stand["zustand"], "leer");
        EXPECT_EQ(stand["frei_ab"], zukunft);
        auto f = pool::pool_voll_pruefen(db, "claude", gegeben);
        EXPECT_EQ(f.status, 409);
        EXPECT_STREQ(f.kennung, "pool_voll");
        EXPECT_EQ(f.meldung, "Wartet auf Abo-Reset um 13:05.");
    }
    {
        // One hour ahead of UTC.
        test::UmgebungSetzen plus_eins("TZ", "ZLT-1");
        ::tzset();
        auto db = zustand.db();
        EXPECT_EQ(pool::pool_voll_pruefen(db, "claude", gegeben).meldung, "Wartet auf Abo-Reset um 14:05.");
    }
    ::tzset();
    // A full window without a reset time, or a usable subscription: the given refusal stands.
    sql("UPDATE abos SET reset_5h_at=NULL WHERE id='p2'");
    sql("UPDATE abos SET reset_7d_at=NULL WHERE id='p1'");
    {
        auto db = zustand.db();
        auto f = pool::pool_voll_pruefen(db, "claude", gegeben);
        EXPECT_STREQ(f.kennung, "kein_abo");
        EXPECT_EQ(f.meldung, "gegeben");
    }
    sql("UPDATE abos SET auslastung_7d=40, reset_7d_at='" + zukunft + "' WHERE id='p1'");
    {
        auto db = zustand.db();
        auto stand = pool::pool_auslastung_lesen(db, "claude", std::nullopt);
        EXPECT_EQ(stand["zustand"], "verfuegbar");
        EXPECT_EQ(stand["frei_ab"], nullptr);
        EXPECT_STREQ(pool::pool_voll_pruefen(db, "claude", gegeben).kennung, "kein_abo");
    }
}

TEST_F(Zugang, PoolAuslastung) {
    konto("k");
    konto("a");
    const std::string vorbei = "2000-01-01T00:00:00.000Z";
    const std::string zukunft = "2099-01-01T10:00:00.000Z";
    struct Fall {
        const char* name;
        std::string aenderung; // UPDATE of the one pooled subscription
        std::string zustand;
        json eintrag; // expected members of its entry
    };
    const Fall faelle[] = {
        {"Fenster vorbei zählt 0",
         "auslastung_5h=96, reset_5h_at='" + vorbei + "', auslastung_7d=40",
         "verfuegbar",
         {{"h5", 0.0}, {"d7", 40.0}, {"voll", false}}},
        {"ultra ohne 5-Stunden-Fenster",
         "plan='ultra', auslastung_5h=100, reset_5h_at='" + zukunft + "'",
         "verfuegbar",
         {{"h5", 0.0}, {"h5_reset", nullptr}, {"voll", false}}},
        {"95 ist voll",
         "auslastung_7d=95, reset_7d_at='" + zukunft + "'",
         "leer",
         {{"voll", true}, {"frei_ab", zukunft}}},
        {"knapp über 90", "auslastung_7d=91", "knapp", {{"voll", false}}},
        {"90 genau ist verfügbar", "auslastung_5h=90", "verfuegbar", {{"voll", false}}},
        {"abgelaufene Anmeldung",
         "anmeldung_abgelaufen_at='t'",
         "leer",
         {{"voll", true}, {"frei_ab", nullptr}, {"neu_anmelden", true}}},
    };
    abo({"p", "a", "claude", "abo", "{}", true});
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.name);
        sql("UPDATE abos SET plan=NULL, auslastung_5h=NULL, auslastung_7d=NULL, reset_5h_at=NULL, "
            "reset_7d_at=NULL, anmeldung_abgelaufen_at=NULL");
        sql("UPDATE abos SET " + f.aenderung);
        auto db = zustand.db();
        auto stand = pool::pool_auslastung_lesen(db, "claude", std::nullopt);
        EXPECT_EQ(stand["zustand"], f.zustand);
        ASSERT_EQ(stand["abos"].size(), 1u);
        for (const auto& [schluessel, wert] : f.eintrag.items())
            EXPECT_EQ(stand["abos"][0][schluessel], wert) << schluessel;
        // Leaving out the owner's subscriptions leaves nothing.
        EXPECT_EQ(pool::pool_auslastung_lesen(db, "claude", std::string("a"))["zustand"], "keins");
    }
}

} // namespace
