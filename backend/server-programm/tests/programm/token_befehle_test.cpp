// programm-token and staff-token of zelta-server, run as the real binary against a database in a
// temporary folder.
#include "test_daten.hpp"
#include "test_hilfen.hpp"

#include "lib/lib.hpp"

#include <regex>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

struct Umfeld {
    test::TempOrdner ordner;
    std::string db = ordner / "zelta.db";

    test::Umgebung umgebung() const { return {{"ZELTA_DB", db}, {"HOME", ordner.pfad().string()}}; }

    test::Ergebnis lauf(const std::vector<std::string>& argumente) const {
        return test::befehl(argumente, umgebung());
    }

    // A fresh database with its schema: a copy of one made once by a command that only reads,
    // so that each case does not pay for the migrations.
    Umfeld() {
        static test::TempOrdner vorlage;
        static const bool angelegt = [] {
            auto e = test::befehl({"programm-token", "liste"},
                                  {{"ZELTA_DB", vorlage / "zelta.db"}, {"HOME", vorlage.pfad().string()}});
            EXPECT_EQ(e.code, 0) << e.fehler;
            return e.code == 0;
        }();
        EXPECT_TRUE(angelegt);
        for (const char* endung : {"", ".schluessel", "-wal"})
            if (fs::exists(vorlage / (std::string("zelta.db") + endung)))
                fs::copy_file(vorlage / (std::string("zelta.db") + endung), db + endung);
    }

    SQLite::Database verbindung() const { return SQLite::Database(db, SQLite::OPEN_READWRITE); }

    // An account with a new id, created now.
    std::string konto(const std::string& email, const std::string& rolle = "mitglied", int hauptnutzer = 0,
                      bool gesperrt = false) const {
        return test::konto_anlegen(
            db,
            {.id = lib::zufall_kennung(12),
             .email = email,
             .anzeigename = "Name",
             .passwort_hash = "x",
             .rolle = rolle,
             .hauptnutzer = hauptnutzer != 0,
             .gesperrt_at = gesperrt ? std::optional<std::string>("2026-01-01T00:00:00.000Z") : std::nullopt,
             .zeit = lib::jetzt_text()});
    }

    int64_t zahl(const std::string& sql) const { return verbindung().execAndGet(sql).getInt64(); }
    std::string text(const std::string& sql) const { return verbindung().execAndGet(sql).getString(); }
};

bool ist_hex(const std::string& text, size_t laenge) {
    return text.size() == laenge && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

std::string wiederholt(const std::string& teil, size_t n) {
    std::string text;
    for (size_t i = 0; i < n; ++i)
        text += teil;
    return text;
}

TEST(ProgrammToken, AufrufFehlerLassenDieDatenbankUnberuehrt) {
    test::TempOrdner t;
    std::string db = t / "zelta.db";
    const std::string programm = "Aufruf: zelta-server programm-token owner | neu --name <name> --email "
                                 "<konto-email> [--tage 90] | liste | widerrufen <id>\n";
    const std::string staff = "Aufruf: zelta-server staff-token neu --name <name> [--rechte nutzung,pools] "
                              "[--nur-lesen] | liste | widerrufen <id>\n";
    struct Fall {
        std::vector<std::string> argumente;
        std::string fehler;
    } faelle[] = {
        {{"programm-token"}, programm},          {{"programm-token", "neuu", "--name", "x"}, programm},
        {{"programm-token", "LISTE"}, programm}, {{"staff-token"}, staff},
        {{"staff-token", "owner"}, staff},
    };
    for (const auto& f : faelle) {
        auto e = test::befehl(f.argumente, {{"ZELTA_DB", db}, {"HOME", t.pfad().string()}});
        EXPECT_EQ(e.code, 1) << f.argumente.size();
        EXPECT_EQ(e.aus, "");
        EXPECT_EQ(e.fehler, f.fehler);
    }
    EXPECT_FALSE(fs::exists(db));
}

TEST(ProgrammToken, Owner) {
    struct Fall {
        const char* name;
        const char* rolle;
        int hauptnutzer;
        bool gesperrt;
        bool gefunden;
    } faelle[] = {
        {"staff und hauptnutzer", "staff", 1, false, true},
        {"hauptnutzer ohne staff", "mitglied", 1, false, false},
        {"staff ohne hauptnutzer", "staff", 0, false, false},
        {"gesperrt", "staff", 1, true, false},
    };
    for (const auto& f : faelle) {
        Umfeld u;
        std::string id = u.konto("Chefin@Example.de", f.rolle, f.hauptnutzer, f.gesperrt);
        auto e = u.lauf({"programm-token", "owner"});
        if (f.gefunden) {
            EXPECT_EQ(e.code, 0) << f.name;
            EXPECT_EQ(e.aus, id + "  Chefin@Example.de\n") << f.name;
            EXPECT_EQ(e.fehler, "") << f.name;
        } else {
            EXPECT_EQ(e.code, 1) << f.name;
            EXPECT_EQ(e.aus, "") << f.name;
            EXPECT_EQ(e.fehler, "kein Owner-Konto (rolle staff + hauptnutzer)\n") << f.name;
        }
    }
}

TEST(ProgrammToken, NeuLegtTokenZeileUndProtokollAn) {
    Umfeld u;
    std::string konto = u.konto("Anna@Example.de");
    std::string vorher = lib::zeitpunkt_in_sekunden(90 * 86400);
    // Options in any order after the sub-word; the e-mail with other ASCII case and blanks around it.
    auto e = u.lauf({"programm-token", "neu", "--email", "  aNNA@example.DE ", "--name", " Mein Skript "});
    std::string nachher = lib::zeitpunkt_in_sekunden(90 * 86400);
    ASSERT_EQ(e.code, 0) << e.fehler;
    ASSERT_EQ(e.aus.size(), 5u + 64u + 1u) << e.aus;
    std::string token = e.aus.substr(0, e.aus.size() - 1);
    EXPECT_EQ(token.rfind("zxpr_", 0), 0u);
    EXPECT_TRUE(ist_hex(token.substr(5), 64)) << token;
    EXPECT_EQ(e.aus.back(), '\n');

    auto d = u.verbindung();
    SQLite::Statement s(d, "SELECT id, konto_id, name, token_hash, bereich, erstellt_at, laeuft_ab_at, "
                           "zuletzt_at IS NULL, widerrufen_at IS NULL FROM programm_tokens");
    ASSERT_TRUE(s.executeStep());
    std::string id = s.getColumn(0).getString();
    EXPECT_TRUE(ist_hex(id, 20)) << id;
    EXPECT_EQ(s.getColumn(1).getString(), konto);
    EXPECT_EQ(s.getColumn(2).getString(), " Mein Skript "); // stored as given
    EXPECT_EQ(s.getColumn(3).getString(), lib::sha256_hex(token));
    EXPECT_EQ(s.getColumn(4).getString(), "/v1/");
    std::string ablauf = s.getColumn(6).getString();
    EXPECT_LE(vorher, ablauf);
    EXPECT_LE(ablauf, nachher);
    EXPECT_EQ(s.getColumn(7).getInt(), 1);
    EXPECT_EQ(s.getColumn(8).getInt(), 1);
    EXPECT_FALSE(s.executeStep());

    EXPECT_EQ(e.fehler,
              "angelegt: " + id + " „ Mein Skript “ für Anna@Example.de, gültig bis " + ablauf + "\n");

    SQLite::Statement p(d, "SELECT konto_id, wer, aktion, ziel, ip FROM protokoll");
    ASSERT_TRUE(p.executeStep());
    EXPECT_EQ(p.getColumn(0).getString(), konto);
    EXPECT_EQ(p.getColumn(1).getString(), konto);
    EXPECT_EQ(p.getColumn(2).getString(), "programm_token_neu");
    EXPECT_EQ(p.getColumn(3).getString(), id);
    EXPECT_EQ(p.getColumn(4).getString(), "cli");
    EXPECT_FALSE(p.executeStep());
}

TEST(ProgrammToken, NeuGueltigkeitUndNamensLaenge) {
    struct Fall {
        std::vector<std::string> extra;
        int64_t tage;
    } faelle[] = {
        {{"--tage", "365"}, 365},
        {{"--tage", "1"}, 1},
        {{"--tage", "+7"}, 7},
        {{"--tage"}, 90}, // an option without value at the end counts as absent
        {{}, 90},
    };
    for (const auto& f : faelle) {
        Umfeld u;
        u.konto("a@b.de");
        std::vector<std::string> argumente = {"programm-token", "neu",    "--email",
                                              "a@b.de",         "--name", wiederholt("ä", 60)};
        argumente.insert(argumente.end(), f.extra.begin(), f.extra.end());
        std::string vorher = lib::zeitpunkt_in_sekunden(f.tage * 86400);
        auto e = u.lauf(argumente);
        std::string nachher = lib::zeitpunkt_in_sekunden(f.tage * 86400);
        ASSERT_EQ(e.code, 0) << f.tage << e.fehler;
        std::string ablauf = u.text("SELECT laeuft_ab_at FROM programm_tokens");
        EXPECT_LE(vorher, ablauf) << f.tage;
        EXPECT_LE(ablauf, nachher) << f.tage;
        EXPECT_EQ(u.text("SELECT name FROM programm_tokens"), wiederholt("ä", 60));
    }
}

TEST(ProgrammToken, NeuVerweigertOhneEtwasAnzulegen) {
    const std::string name_fehlt = "--name <name> fehlt\n";
    const std::string tage = "--tage <1 bis 365>\n";
    struct Fall {
        std::vector<std::string> optionen;
        std::string fehler;
    } faelle[] = {
        // The name is checked before the e-mail is looked at.
        {{"--name", "   ", "--email", "niemand@x.de"}, name_fehlt},
        {{"--name", "\t\u3000", "--email", "a@b.de"}, name_fehlt},
        {{"--email", "a@b.de"}, name_fehlt},
        {{"--email", "a@b.de", "--name"}, name_fehlt},
        {{"--name", wiederholt("ä", 61), "--email", "a@b.de"}, name_fehlt},
        {{"--name", "n"}, "--email <konto-email> fehlt (das Konto, fuer das das Token gilt)\n"},
        {{"--name", "n", "--email"}, "--email <konto-email> fehlt (das Konto, fuer das das Token gilt)\n"},
        {{"--name", "n", "--email", "niemand@x.de"},
         "Kein freies Konto mit der E-Mail niemand@x.de – nichts angelegt\n"},
        {{"--name", "n", "--email", "gesperrt@x.de"},
         "Kein freies Konto mit der E-Mail gesperrt@x.de – nichts angelegt\n"},
        // lower() of the database folds ASCII only: a different case of a non-ASCII letter is another
        // address.
        {{"--name", "n", "--email", "ÄNNE@x.de"},
         "Kein freies Konto mit der E-Mail ÄNNE@x.de – nichts angelegt\n"},
        {{"--name", "n", "--email", "a@b.de", "--tage", "366"}, tage},
        {{"--name", "n", "--email", "a@b.de", "--tage", "0"}, tage},
        {{"--name", "n", "--email", "a@b.de", "--tage", "-5"}, tage},
        {{"--name", "n", "--email", "a@b.de", "--tage", "zehn"}, tage},
        {{"--name", "n", "--email", "a@b.de", "--tage", "10d"}, tage},
        {{"--name", "n", "--email", "a@b.de", "--tage", "+-3"}, tage},
        {{"--name", "n", "--email", "a@b.de", "--tage", ""}, tage},
        {{"--name", "n", "--email", "a@b.de", "--tage", "99999999999999999999"}, tage},
    };
    Umfeld u;
    u.konto("a@b.de");
    u.konto("gesperrt@x.de", "mitglied", 0, true);
    u.konto("änne@x.de");
    for (const auto& f : faelle) {
        std::vector<std::string> argumente = {"programm-token", "neu"};
        argumente.insert(argumente.end(), f.optionen.begin(), f.optionen.end());
        auto e = u.lauf(argumente);
        EXPECT_EQ(e.code, 1) << f.fehler;
        EXPECT_EQ(e.aus, "");
        EXPECT_EQ(e.fehler, f.fehler);
    }
    EXPECT_EQ(u.zahl("SELECT COUNT(*) FROM programm_tokens"), 0);
    EXPECT_EQ(u.zahl("SELECT COUNT(*) FROM protokoll"), 0);
}

TEST(ProgrammToken, Liste) {
    Umfeld u;
    auto leer = u.lauf({"programm-token", "liste"});
    EXPECT_EQ(leer.code, 0);
    EXPECT_EQ(leer.aus, "\n");

    std::string a = u.konto("a@b.de");
    {
        auto d = u.verbindung();
        // Inserted out of order; the list goes by erstellt_at. The last row's account does not exist.
        d.exec("INSERT INTO programm_tokens(id, konto_id, name, token_hash, erstellt_at, zuletzt_at, "
               "laeuft_ab_at, widerrufen_at) VALUES "
               "('t2', '" +
               a +
               "', 'zwei', 'h2', '2026-02-01T00:00:00.000Z', '2026-02-03T00:00:00.000Z', NULL, "
               "'2026-02-04T00:00:00.000Z'),"
               "('t1', '" +
               a +
               "', 'eins', 'h1', '2026-01-01T00:00:00.000Z', NULL, '2026-04-01T00:00:00.000Z', NULL),"
               "('t3', 'weg', 'drei', 'h3', '2026-03-01T00:00:00.000Z', NULL, NULL, NULL)");
    }
    auto e = u.lauf({"programm-token", "liste"});
    EXPECT_EQ(e.code, 0) << e.fehler;
    EXPECT_EQ(e.aus,
              "t1  eins  a@b.de  2026-01-01T00:00:00.000Z  zuletzt -  gültig bis 2026-04-01T00:00:00.000Z  \n"
              "t2  zwei  a@b.de  2026-02-01T00:00:00.000Z  zuletzt 2026-02-03T00:00:00.000Z  gültig bis "
              "ohne Ablauf  2026-02-04T00:00:00.000Z\n");
    EXPECT_EQ(e.fehler, "");
}

TEST(ProgrammToken, WiderrufenBeiderArten) {
    struct Fall {
        const char* befehl;
        const char* tabelle;
    } faelle[] = {{"programm-token", "programm_tokens"}, {"staff-token", "staff_tokens"}};
    for (const auto& f : faelle) {
        Umfeld u;
        std::string a = u.konto("a@b.de", "staff", 1);
        u.verbindung().exec(std::string("INSERT INTO ") + f.tabelle +
                            "(id, konto_id, name, token_hash, erstellt_at) VALUES "
                            "('abc', '" +
                            a +
                            "', 'n', 'h', '2026-01-01T00:00:00.000Z'), "
                            "('andere', '" +
                            a + "', 'n', 'h2', '2026-01-01T00:00:00.000Z')");
        std::string vorher = lib::jetzt_text();
        auto erst = u.lauf({f.befehl, "widerrufen", "abc"});
        EXPECT_EQ(erst.code, 0) << f.befehl << erst.fehler;
        EXPECT_EQ(erst.aus, "widerrufen: abc\n");
        std::string zeit = u.text(std::string("SELECT widerrufen_at FROM ") + f.tabelle + " WHERE id='abc'");
        EXPECT_LE(vorher, zeit);
        EXPECT_LE(zeit, lib::jetzt_text());

        struct Fehlfall {
            std::vector<std::string> argumente;
            const char* fehler;
        } fehlfaelle[] = {
            {{f.befehl, "widerrufen", "abc"}, "nicht gefunden\n"}, // already revoked
            {{f.befehl, "widerrufen", "unbekannt"}, "nicht gefunden\n"},
            {{f.befehl, "widerrufen", "ab"}, "nicht gefunden\n"}, // no prefix matching
            {{f.befehl, "widerrufen"}, "id fehlt\n"},
        };
        for (const auto& ff : fehlfaelle) {
            auto e = u.lauf(ff.argumente);
            EXPECT_EQ(e.code, 1) << f.befehl << ff.fehler;
            EXPECT_EQ(e.aus, "");
            EXPECT_EQ(e.fehler, ff.fehler);
        }
        // The first revocation time stays, the other token stays valid, and nothing is audited.
        EXPECT_EQ(u.text(std::string("SELECT widerrufen_at FROM ") + f.tabelle + " WHERE id='abc'"), zeit);
        EXPECT_EQ(
            u.zahl(std::string("SELECT widerrufen_at IS NULL FROM ") + f.tabelle + " WHERE id='andere'"), 1);
        EXPECT_EQ(u.zahl("SELECT COUNT(*) FROM protokoll"), 0);
    }
}

TEST(StaffToken, NeuBezeichnungUndProtokoll) {
    struct Fall {
        std::vector<std::string> optionen;
        std::string bezeichnung;
    } faelle[] = {
        {{"--name", "Panel"}, "Panel [nutzung,pools]"},
        {{"--nur-lesen", "--name", "Panel"}, "Panel [nutzung,pools, nur lesen]"},
        {{"--name", "Panel", "--rechte", "pools", "--nur-lesen"}, "Panel [pools, nur lesen]"},
        {{"--name", "Panel", "--rechte"}, "Panel [nutzung,pools]"},
        {{"--name", " Pan el ", "--rechte", "nutzung"}, " Pan el  [nutzung]"},
        {{"--name", wiederholt("ß", 60)}, wiederholt("ß", 60) + " [nutzung,pools]"},
    };
    for (const auto& f : faelle) {
        Umfeld u;
        u.konto("mitglied@b.de");
        // The main user need not have the staff role here; the first unlocked one is the owner.
        std::string owner = u.konto("chef@b.de", "mitglied", 1);
        std::vector<std::string> argumente = {"staff-token", "neu"};
        argumente.insert(argumente.end(), f.optionen.begin(), f.optionen.end());
        auto e = u.lauf(argumente);
        ASSERT_EQ(e.code, 0) << f.bezeichnung << e.fehler;
        EXPECT_EQ(e.fehler, "");
        ASSERT_EQ(e.aus.size(), 5u + 64u + 1u) << e.aus;
        std::string token = e.aus.substr(0, 69);
        EXPECT_EQ(token.rfind("zxst_", 0), 0u);
        EXPECT_TRUE(ist_hex(token.substr(5), 64));

        auto d = u.verbindung();
        SQLite::Statement s(
            d, "SELECT id, konto_id, name, token_hash, zuletzt_at IS NULL, widerrufen_at IS NULL "
               "FROM staff_tokens");
        ASSERT_TRUE(s.executeStep());
        std::string id = s.getColumn(0).getString();
        EXPECT_TRUE(ist_hex(id, 20));
        EXPECT_EQ(s.getColumn(1).getString(), owner);
        EXPECT_EQ(s.getColumn(2).getString(), f.bezeichnung);
        EXPECT_EQ(s.getColumn(3).getString(), lib::sha256_hex(token));
        EXPECT_EQ(s.getColumn(4).getInt(), 1);
        EXPECT_EQ(s.getColumn(5).getInt(), 1);
        EXPECT_FALSE(s.executeStep());

        SQLite::Statement p(d, "SELECT konto_id, wer, aktion, ziel, ip FROM protokoll");
        ASSERT_TRUE(p.executeStep());
        EXPECT_EQ(p.getColumn(0).getString(), owner);
        EXPECT_EQ(p.getColumn(1).getString(), owner);
        EXPECT_EQ(p.getColumn(2).getString(), "staff_token_neu");
        EXPECT_EQ(p.getColumn(3).getString(), id);
        EXPECT_EQ(p.getColumn(4).getString(), "cli");
        EXPECT_FALSE(p.executeStep());
    }
}

TEST(StaffToken, NeuVerweigert) {
    struct Fall {
        const char* name;
        bool owner;
        bool gesperrt;
        std::vector<std::string> optionen;
        const char* fehler;
    } faelle[] = {
        {"kein Hauptnutzer", false, false, {"--name", "P"}, "kein Hauptnutzer-Konto\n"},
        {"Hauptnutzer gesperrt", true, true, {"--name", "P"}, "kein Hauptnutzer-Konto\n"},
        {"ohne Name", true, false, {"--rechte", "pools"}, "--name <name> fehlt\n"},
        {"Name am Ende", true, false, {"--name"}, "--name <name> fehlt\n"},
        {"leerer Name", true, false, {"--name", " \t "}, "--name <name> fehlt\n"},
        {"Name zu lang", true, false, {"--name", std::string(61, 'x')}, "--name <name> fehlt\n"},
    };
    for (const auto& f : faelle) {
        Umfeld u;
        u.konto("mitglied@b.de");
        if (f.owner)
            u.konto("chef@b.de", "staff", 1, f.gesperrt);
        std::vector<std::string> argumente = {"staff-token", "neu"};
        argumente.insert(argumente.end(), f.optionen.begin(), f.optionen.end());
        auto e = u.lauf(argumente);
        EXPECT_EQ(e.code, 1) << f.name;
        EXPECT_EQ(e.aus, "") << f.name;
        EXPECT_EQ(e.fehler, f.fehler) << f.name;
        EXPECT_EQ(u.zahl("SELECT COUNT(*) FROM staff_tokens"), 0) << f.name;
        EXPECT_EQ(u.zahl("SELECT COUNT(*) FROM protokoll"), 0) << f.name;
    }
}

TEST(StaffToken, Liste) {
    Umfeld u;
    auto leer = u.lauf({"staff-token", "liste"});
    EXPECT_EQ(leer.code, 0);
    EXPECT_EQ(leer.aus, "\n");
    std::string a = u.konto("a@b.de", "staff", 1);
    u.verbindung().exec("INSERT INTO staff_tokens(id, konto_id, name, token_hash, erstellt_at, zuletzt_at, "
                        "widerrufen_at) VALUES "
                        "('s2', '" +
                        a +
                        "', 'Zwei [pools]', 'h2', '2026-02-01T00:00:00.000Z', NULL, "
                        "'2026-02-02T00:00:00.000Z'),"
                        "('s1', '" +
                        a +
                        "', 'Eins [nutzung,pools]', 'h1', '2026-01-01T00:00:00.000Z', "
                        "'2026-01-05T00:00:00.000Z', NULL)");
    auto e = u.lauf({"staff-token", "liste"});
    EXPECT_EQ(e.code, 0) << e.fehler;
    EXPECT_EQ(e.aus,
              "s1  Eins [nutzung,pools]  2026-01-01T00:00:00.000Z  zuletzt 2026-01-05T00:00:00.000Z  \n"
              "s2  Zwei [pools]  2026-02-01T00:00:00.000Z  zuletzt -  2026-02-02T00:00:00.000Z\n");
}

TEST(ProgrammToken, NeuesTokenErscheintInDerListeUndLaesstSichWiderrufen) {
    Umfeld u;
    u.konto("a@b.de");
    auto neu = u.lauf({"programm-token", "neu", "--name", "Skript", "--email", "a@b.de", "--tage", "30"});
    ASSERT_EQ(neu.code, 0) << neu.fehler;
    std::string id = u.text("SELECT id FROM programm_tokens");
    auto liste = u.lauf({"programm-token", "liste"});
    std::regex zeile(id + "  Skript  a@b\\.de  \\S+Z  zuletzt -  gültig bis \\S+Z  \n");
    EXPECT_TRUE(std::regex_match(liste.aus, zeile)) << liste.aus;
    auto weg = u.lauf({"programm-token", "widerrufen", id});
    EXPECT_EQ(weg.aus, "widerrufen: " + id + "\n");
    auto danach = u.lauf({"programm-token", "liste"});
    EXPECT_FALSE(danach.aus.ends_with("  \n")) << danach.aus;
}

} // namespace
