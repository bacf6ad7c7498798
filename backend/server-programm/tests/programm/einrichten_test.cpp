// einrichten, sitzung and the first main user of the server start, through the real zelta-server
// binary against a database in a temporary folder.
#include "test_daten.hpp"
#include "test_hilfen.hpp"

#include "konten/konten.hpp"
#include "lib/lib.hpp"
#include "zugang/zugang.hpp"

#include <csignal>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

const std::string EINRICHTEN_AUFRUF =
    "Aufruf: zelta-server einrichten <email> <name>   (Passwort: ZELTA_PASSWORT oder Eingabe)\n";
const std::string SITZUNG_AUFRUF =
    "Aufruf: sitzung pruefen <email> [--minuten N] | sitzung loeschen <pruef-id>\n";
const std::string KONTEN_DA = "Einrichten: Es gibt schon Konten – der Hauptnutzer ist schon eingerichtet.\n";
const std::string KURZ = "Einrichten: Name fehlt oder Passwort kürzer als 10 Zeichen.\n";
const std::string EMAIL_UNGUELTIG = "Einrichten: E-Mail ungültig.\n";

struct Umfeld {
    test::TempOrdner ordner;
    std::string db = ordner / "daten/server/zelta.db";

    test::Umgebung umgebung(test::Umgebung mehr = {}) const {
        test::Umgebung u = {{"ZELTA_DB", db}, {"HOME", ordner.pfad().string()}};
        u.insert(u.end(), mehr.begin(), mehr.end());
        return u;
    }

    // A server on 127.0.0.1:port with this database and `mehr`; its web folders lie in the test folder.
    test::Umgebung server_umgebung(uint16_t port, const test::Umgebung& mehr) const {
        test::Umgebung web = {{"ZELTA_OBERFLAECHE", ordner / "web"}, {"ZELTA_DESIGN", ordner / "design"}};
        web.insert(web.end(), mehr.begin(), mehr.end());
        return test::server_umgebung(port, db, ordner.pfad().string(), web);
    }

    test::Ergebnis einrichten(const std::string& email, const std::string& name,
                              const std::string& passwort) const {
        return test::befehl({"einrichten", email, name}, umgebung({{"ZELTA_PASSWORT", passwort}}));
    }

    SQLite::Database verbindung() const { return SQLite::Database(db, SQLite::OPEN_READWRITE); }
    int64_t zahl(const std::string& sql) const { return verbindung().execAndGet(sql).getInt64(); }
    std::string text(const std::string& sql) const { return verbindung().execAndGet(sql).getString(); }
};

bool ist_hex(const std::string& text, size_t laenge) {
    return text.size() == laenge && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// The id out of "Hauptnutzer eingerichtet: <id>\n", empty when the text has another form.
std::string neue_id(const std::string& ausgabe) {
    const std::string anfang = "Hauptnutzer eingerichtet: ";
    if (ausgabe.rfind(anfang, 0) != 0 || ausgabe.size() != anfang.size() + 25 || ausgabe.back() != '\n')
        return "";
    std::string id = ausgabe.substr(anfang.size(), 24);
    return ist_hex(id, 24) ? id : "";
}

TEST(EmailGueltig, Plausibilitaet) {
    struct Fall {
        std::string email;
        bool gueltig;
    } faelle[] = {
        {"a@b.de", true},
        {"  a@b.de \u3000", true}, // trimmed first, Unicode blanks included
        {"a@b@c.de", true},        // a second "@" is not looked at
        {"ä@ö.ü", true},
        {"a" + std::string(194, 'x') + "@b.de", true},  // 200 bytes
        {"a" + std::string(195, 'x') + "@b.de", false}, // 201 bytes
        {"", false},
        {"ab.de", false},
        {"@b.de", false},
        {"a@bde", false},
        {"a.b@de", false}, // the "." must come after the "@"
        {"a@.de", false},
        {"a@b.de.", false},
        {"a b@c.de", false},
        {"a@b.de x", false},
        {"a@", false},
    };
    for (const auto& f : faelle)
        EXPECT_EQ(konten::email_gueltig(f.email), f.gueltig) << "„" << f.email << "“";
}

TEST(Einrichten, AufrufFehlerVorDerDatenbank) {
    Umfeld u;
    for (const std::vector<std::string>& argumente :
         {std::vector<std::string>{"einrichten"}, std::vector<std::string>{"einrichten", "a@b.de"}}) {
        auto e = test::befehl(argumente, u.umgebung({{"ZELTA_PASSWORT", "geheimes-passwort"}}));
        EXPECT_EQ(e.code, 2);
        EXPECT_EQ(e.aus, "");
        EXPECT_EQ(e.fehler, EINRICHTEN_AUFRUF);
    }
    EXPECT_FALSE(fs::exists(fs::path(u.db).parent_path()));
}

TEST(Einrichten, LegtDenHauptnutzerAn) {
    Umfeld u; // the database folder does not exist yet
    std::string vorher = lib::jetzt_text();
    auto e = u.einrichten("  Ärger.Öl@Beispiel.DE ", " \tAnna Lang  ", "geheimes-passwort");
    ASSERT_EQ(e.code, 0) << e.fehler;
    EXPECT_EQ(test::ohne_chat_ordnung(e.fehler),
              ""); // no prompt when the password comes from the environment
    std::string id = neue_id(e.aus);
    ASSERT_FALSE(id.empty()) << e.aus;

    auto d = u.verbindung();
    SQLite::Statement s(
        d, "SELECT id, email, email_norm, anzeigename, passwort_hash, rolle, hauptnutzer, "
           "email_bestaetigt_at, sprache, erstellt_at, geaendert_at, gesperrt_at IS NULL FROM konten");
    ASSERT_TRUE(s.executeStep());
    EXPECT_EQ(s.getColumn(0).getString(), id);
    EXPECT_EQ(s.getColumn(1).getString(), "Ärger.Öl@Beispiel.DE");
    EXPECT_EQ(s.getColumn(2).getString(), "ärger.öl@beispiel.de");
    EXPECT_EQ(s.getColumn(3).getString(), "Anna Lang");
    std::string hash = s.getColumn(4).getString();
    EXPECT_EQ(hash.rfind("$argon2id$", 0), 0u) << hash;
    EXPECT_EQ(passwort::hash_pruefen("geheimes-passwort", hash), passwort::Pruefung::treffer);
    EXPECT_EQ(s.getColumn(5).getString(), "staff");
    EXPECT_EQ(s.getColumn(6).getInt(), 1);
    std::string zeit = s.getColumn(7).getString();
    EXPECT_LE(vorher, zeit);
    EXPECT_LE(zeit, lib::jetzt_text());
    EXPECT_EQ(s.getColumn(8).getString(), "de");
    EXPECT_EQ(s.getColumn(9).getString(), zeit);
    EXPECT_EQ(s.getColumn(10).getString(), zeit);
    EXPECT_EQ(s.getColumn(11).getInt(), 1);
    EXPECT_FALSE(s.executeStep());

    SQLite::Statement p(d, "SELECT konto_id, wer IS NULL, aktion, ziel IS NULL, ip FROM protokoll");
    ASSERT_TRUE(p.executeStep());
    EXPECT_EQ(p.getColumn(0).getString(), id);
    EXPECT_EQ(p.getColumn(1).getInt(), 1);
    EXPECT_EQ(p.getColumn(2).getString(), "einrichtung_hauptnutzer");
    EXPECT_EQ(p.getColumn(3).getInt(), 1);
    EXPECT_EQ(p.getColumn(4).getString(), "server");
    EXPECT_FALSE(p.executeStep());

    // A second set-up changes nothing, whatever it is given.
    for (const auto& email : {std::string("zweite@b.de"), std::string("kaputt")}) {
        auto zweite = u.einrichten(email, "Bert", "anderes-passwort");
        EXPECT_EQ(zweite.code, 1);
        EXPECT_EQ(zweite.aus, "");
        EXPECT_EQ(zweite.fehler, KONTEN_DA);
    }
    EXPECT_EQ(u.zahl("SELECT COUNT(*) FROM konten"), 1);
    EXPECT_EQ(u.zahl("SELECT COUNT(*) FROM protokoll"), 1);
}

TEST(Einrichten, VerweigertOhneKontoAnzulegen) {
    struct Fall {
        std::string email, name, passwort, fehler;
    } faelle[] = {
        {"ohne-at.de", "Anna", "geheimes-passwort", EMAIL_UNGUELTIG},
        {"a@b", "Anna", "geheimes-passwort", EMAIL_UNGUELTIG},
        {"a b@c.de", "Anna", "geheimes-passwort", EMAIL_UNGUELTIG},
        // The e-mail is checked before name and password.
        {"@b.de", "", "kurz", EMAIL_UNGUELTIG},
        {"a@b.de", " \t ", "geheimes-passwort", KURZ},
        {"a@b.de", "Anna", "neun-zchn", KURZ},
        {"a@b.de", "Anna", "äöüäöüäöü", KURZ}, // 9 characters in 18 bytes
    };
    for (const auto& f : faelle) {
        Umfeld u;
        auto e = u.einrichten(f.email, f.name, f.passwort);
        EXPECT_EQ(e.code, 1) << f.email << "/" << f.name << "/" << f.passwort;
        EXPECT_EQ(e.aus, "");
        EXPECT_EQ(test::ohne_chat_ordnung(e.fehler), f.fehler);
        EXPECT_EQ(u.zahl("SELECT COUNT(*) FROM konten"), 0);
        EXPECT_EQ(u.zahl("SELECT COUNT(*) FROM protokoll"), 0);
    }
}

TEST(Einrichten, PasswortVonDerEingabe) {
    struct Fall {
        std::string umgebung_passwort; // "" = unset or empty: both mean the prompt
        std::string eingabe;
        std::string gespeichert; // empty: refused as too short
    } faelle[] = {
        {"", "zehn-zeich\r\r\n", "zehn-zeich"},
        {"", "neunzeich \n", "neunzeich "}, // blanks are kept and count
        {"", "ohne-zeilenende", "ohne-zeilenende"},
        {"", "äöüäöüäöüä\nzweite zeile\n", "äöüäöüäöüä"},
        {"", "neun-zchn\n", ""},
        {"", "", ""},
    };
    for (const auto& f : faelle) {
        Umfeld u;
        test::Umgebung mehr;
        mehr.emplace_back("ZELTA_PASSWORT", ""); // set but empty: as if unset
        auto e = test::befehl({"einrichten", "a@b.de", "Anna"}, u.umgebung(mehr), f.eingabe);
        EXPECT_EQ(e.fehler.rfind("Passwort (mind. 10 Zeichen): ", 0), 0u) << e.fehler;
        if (f.gespeichert.empty()) {
            EXPECT_EQ(e.code, 1) << f.eingabe;
            EXPECT_EQ(test::ohne_chat_ordnung(e.fehler), "Passwort (mind. 10 Zeichen): " + KURZ);
            continue;
        }
        ASSERT_EQ(e.code, 0) << f.eingabe << e.fehler;
        EXPECT_EQ(test::ohne_chat_ordnung(e.fehler), "Passwort (mind. 10 Zeichen): ");
        EXPECT_FALSE(neue_id(e.aus).empty()) << e.aus;
        std::string hash = u.text("SELECT passwort_hash FROM konten");
        EXPECT_EQ(passwort::hash_pruefen(f.gespeichert, hash), passwort::Pruefung::treffer) << f.eingabe;
        EXPECT_EQ(passwort::hash_pruefen(f.gespeichert + "\r", hash), passwort::Pruefung::kein_treffer);
    }
}

TEST(Einrichten, EmailVon200Bytes) {
    Umfeld u;
    std::string email = "a" + std::string(194, 'x') + "@b.de";
    ASSERT_EQ(email.size(), 200u);
    auto e = u.einrichten(email, "Anna", "geheimes-passwort");
    EXPECT_EQ(e.code, 0) << e.fehler;
    EXPECT_EQ(u.text("SELECT email FROM konten"), email);
}

// einrichten on a terminal: what is typed is not echoed, and the terminal has its echo back
// afterwards, also when a signal ends the command in the middle of the input.
TEST(Einrichten, TerminalZeigtDasPasswortNicht) {
    struct Fall {
        const char* name;
        int signal; // 0: the password is typed
    } faelle[] = {{"getippt", 0}, {"SIGINT", SIGINT}, {"SIGTERM", SIGTERM}};
    const std::string passwort = "am-terminal-getippt";
    for (const auto& f : faelle) {
        Umfeld u;
        int master = ::posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master, 0);
        ASSERT_EQ(::grantpt(master), 0);
        ASSERT_EQ(::unlockpt(master), 0);
        int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
        ASSERT_GE(slave, 0);
        struct termios start {};
        ASSERT_EQ(::tcgetattr(slave, &start), 0);
        ASSERT_TRUE(start.c_lflag & ECHO);

        std::vector<std::string> args = {ZELTA_SERVER_PROGRAMM, "einrichten", "a@b.de", "Anna"};
        std::vector<std::string> env = {"ZELTA_DB=" + u.db, "HOME=" + u.ordner.pfad().string()};
        std::vector<char*> argv, envp;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string aus = u.ordner / "aus";
        posix_spawn_file_actions_t aktionen;
        posix_spawn_file_actions_init(&aktionen);
        posix_spawn_file_actions_adddup2(&aktionen, slave, 0);
        posix_spawn_file_actions_addopen(&aktionen, 1, aus.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&aktionen, slave, 2);
        pid_t pid = -1;
        ASSERT_EQ(::posix_spawn(&pid, argv[0], &aktionen, nullptr, argv.data(), envp.data()), 0);
        posix_spawn_file_actions_destroy(&aktionen);

        std::string gelesen;
        ::fcntl(master, F_SETFL, O_NONBLOCK);
        // Takes what the terminal has; whether the text has arrived.
        auto lesen = [&](const std::string& text) {
            char puffer[256];
            for (ssize_t n; (n = ::read(master, puffer, sizeof puffer)) > 0;)
                gelesen.append(puffer, static_cast<size_t>(n));
            return gelesen.find(text) != std::string::npos;
        };
        auto lesen_bis = [&](const std::string& text, std::chrono::milliseconds grenze) {
            return test::warten_bis([&] { return lesen(text); }, grenze);
        };
        // Echo is off before the prompt is written.
        ASSERT_TRUE(lesen_bis("Passwort (mind. 10 Zeichen): ", std::chrono::seconds(30))) << gelesen;
        if (f.signal)
            ::kill(pid, f.signal);
        else
            ASSERT_EQ(::write(master, (passwort + "\n").data(), passwort.size() + 1),
                      static_cast<ssize_t>(passwort.size() + 1));

        int status = 0;
        ASSERT_TRUE(test::warten_bis(
            [&] {
                lesen("");
                return ::waitpid(pid, &status, WNOHANG) == pid;
            },
            std::chrono::seconds(30)));
        // The terminal may still echo after the child has ended: read on for a while, there is
        // no event that says it is done.
        lesen_bis("\x01", std::chrono::milliseconds(300));
        struct termios danach {};
        ASSERT_EQ(::tcgetattr(slave, &danach), 0);
        EXPECT_TRUE(danach.c_lflag & ECHO) << f.name;
        ::close(slave);
        ::close(master);

        if (f.signal) {
            ASSERT_TRUE(WIFSIGNALED(status)) << f.name;
            EXPECT_EQ(WTERMSIG(status), f.signal);
            continue;
        }
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << gelesen;
        EXPECT_EQ(gelesen.find(passwort), std::string::npos) << gelesen;
        EXPECT_FALSE(neue_id(test::datei_lesen(aus)).empty()) << test::datei_lesen(aus);
        EXPECT_EQ(passwort::hash_pruefen(passwort, u.text("SELECT passwort_hash FROM konten")),
                  passwort::Pruefung::treffer);
    }
}

// ---------------------------------------------------------------- sitzung

struct SitzungsUmfeld : Umfeld {
    std::string konto_id, geraet_alt, geraet_neu;

    SitzungsUmfeld() {
        auto e = einrichten("Anna@Example.de", "Anna", "geheimes-passwort");
        EXPECT_EQ(e.code, 0) << e.fehler;
        konto_id = text("SELECT id FROM konten");
        geraet_alt = geraet(konto_id, "alt", "2026-03-01T00:00:00.000Z");
        geraet_neu = geraet(konto_id, "neu", "2026-05-01T00:00:00.000Z");
        geraet(konto_id, "mittel", "2026-04-01T00:00:00.000Z");
    }

    // A device last used at `zuletzt`.
    std::string geraet(const std::string& konto, const std::string& kennung,
                       const std::string& zuletzt) const {
        return test::geraet_anlegen(db, {.id = "g-" + kennung + "-" + konto.substr(0, 6),
                                         .konto = konto,
                                         .kennung = kennung,
                                         .name = "Gerät",
                                         .erstellt_at = zuletzt,
                                         .zuletzt_at = zuletzt});
    }

    test::Ergebnis sitzung(std::vector<std::string> argumente) const {
        argumente.insert(argumente.begin(), "sitzung");
        return test::befehl(argumente, umgebung());
    }
};

TEST(SitzungBefehl, AufrufFehler) {
    Umfeld u;
    for (const std::vector<std::string>& argumente : {std::vector<std::string>{"sitzung"},
                                                      {"sitzung", "pruefen"},
                                                      {"sitzung", "loeschen"},
                                                      {"sitzung", "anlegen", "a@b.de"},
                                                      {"sitzung", "PRUEFEN", "a@b.de"}}) {
        auto e = test::befehl(argumente, u.umgebung());
        EXPECT_EQ(e.code, 1) << argumente.size();
        EXPECT_EQ(e.aus, "");
        EXPECT_EQ(e.fehler, SITZUNG_AUFRUF);
    }
    EXPECT_FALSE(fs::exists(u.db));
}

TEST(SitzungBefehl, PruefenMinuten) {
    struct Fall {
        std::vector<std::string> optionen;
        int64_t minuten; // 0: refused
    } faelle[] = {
        {{}, 20},
        {{"--minuten", "60"}, 60},
        {{"--minuten", "1"}, 1},
        {{"--minuten", "+5"}, 5},
        {{"--minuten", "zehn"}, 20}, // not a number: as if absent
        {{"--minuten", "5m"}, 20},
        {{"--minuten"}, 20},
        {{"--minuten", "61"}, 0},
        {{"--minuten", "0"}, 0},
        {{"--minuten", "-3"}, 0},
    };
    SitzungsUmfeld u;
    for (const auto& f : faelle) {
        u.verbindung().exec("DELETE FROM sitzungen");
        // The option may also stand before the e-mail's position is over: after the sub-word.
        std::vector<std::string> argumente = {"pruefen", " anna@EXAMPLE.de "};
        argumente.insert(argumente.end(), f.optionen.begin(), f.optionen.end());
        std::string vorher = lib::zeitpunkt_in_sekunden(f.minuten * 60);
        auto e = u.sitzung(argumente);
        std::string nachher = lib::zeitpunkt_in_sekunden(f.minuten * 60);
        if (f.minuten == 0) {
            EXPECT_EQ(e.code, 1);
            EXPECT_EQ(e.aus, "");
            EXPECT_EQ(e.fehler, "--minuten 1 bis 60\n");
            EXPECT_EQ(u.zahl("SELECT COUNT(*) FROM sitzungen"), 0);
            continue;
        }
        ASSERT_EQ(e.code, 0) << e.fehler;
        EXPECT_EQ(e.fehler, "");
        // {"id":"pruef-<16 hex>","token":"<64 hex>"} with the keys in this order.
        ASSERT_EQ(e.aus.size(), std::string(R"({"id":"","token":""})").size() + 22 + 64 + 1) << e.aus;
        ASSERT_EQ(e.aus.rfind(R"({"id":"pruef-)", 0), 0u) << e.aus;
        std::string id = e.aus.substr(7, 22);
        std::string token = e.aus.substr(40, 64);
        EXPECT_EQ(e.aus, R"({"id":")" + id + R"(","token":")" + token + "\"}\n");
        EXPECT_TRUE(ist_hex(id.substr(6), 16)) << id;
        EXPECT_TRUE(ist_hex(token, 64)) << token;

        auto d = u.verbindung();
        SQLite::Statement s(d,
                            "SELECT id, token_hash, konto_id, geraet_id, erstellt_at, ablauf_at, zuletzt_at "
                            "FROM sitzungen");
        ASSERT_TRUE(s.executeStep());
        EXPECT_EQ(s.getColumn(0).getString(), id);
        EXPECT_EQ(s.getColumn(1).getString(), lib::sha256_hex(token));
        EXPECT_EQ(s.getColumn(2).getString(), u.konto_id);
        EXPECT_EQ(s.getColumn(3).getString(), u.geraet_neu); // the most recently used device
        EXPECT_EQ(s.getColumn(4).getString(), s.getColumn(6).getString());
        std::string ablauf = s.getColumn(5).getString();
        EXPECT_LE(vorher, ablauf) << f.minuten;
        EXPECT_LE(ablauf, nachher) << f.minuten;
        EXPECT_FALSE(s.executeStep());
    }
}

TEST(SitzungBefehl, PruefenOhneFreiesKontoMitGeraet) {
    SitzungsUmfeld u;
    std::string gesperrt_id = test::konto_anlegen(u.db, {.id = lib::zufall_kennung(12),
                                                         .email = "gesperrt@b.de",
                                                         .gesperrt_at = "2026-01-01T00:00:00.000Z",
                                                         .zeit = lib::jetzt_text()});
    test::konto_anlegen(
        u.db, {.id = lib::zufall_kennung(12), .email = "ohne-geraet@b.de", .zeit = lib::jetzt_text()});
    u.geraet(gesperrt_id, "g", "2026-06-01T00:00:00.000Z");
    for (const char* email : {"gesperrt@b.de", "ohne-geraet@b.de", "niemand@b.de"}) {
        auto e = u.sitzung({"pruefen", email});
        EXPECT_EQ(e.code, 1) << email;
        EXPECT_EQ(e.aus, "");
        EXPECT_EQ(e.fehler, std::string("Kein freies Konto mit Gerät für ") + email + "\n");
    }
    EXPECT_EQ(u.zahl("SELECT COUNT(*) FROM sitzungen"), 0);
}

TEST(SitzungBefehl, Loeschen) {
    SitzungsUmfeld u;
    auto d = u.verbindung();
    // Ordinary and check sessions, over and not over.
    for (auto [id, ablauf] : {std::pair{"pruef-genannt", "2999-01-01T00:00:00.000Z"},
                              std::pair{"pruef-abgelaufen", "2020-01-01T00:00:00.000Z"},
                              std::pair{"pruef-laeuft", "2999-01-01T00:00:00.000Z"},
                              std::pair{"normal-abgelaufen", "2020-01-01T00:00:00.000Z"},
                              std::pair{"normal", "2999-01-01T00:00:00.000Z"}})
        test::sitzung_anlegen(d, {.konto = u.konto_id,
                                  .id = id,
                                  .geraet = u.geraet_neu,
                                  .ablauf_at = ablauf,
                                  .zeit = "x",
                                  .zuletzt_at = "x"});

    auto verweigert = u.sitzung({"loeschen", "normal"});
    EXPECT_EQ(verweigert.code, 1);
    EXPECT_EQ(verweigert.aus, "");
    EXPECT_EQ(verweigert.fehler, "nur Prüf-Sitzungen (pruef-…)\n");
    EXPECT_EQ(u.zahl("SELECT COUNT(*) FROM sitzungen"), 5);

    auto e = u.sitzung({"loeschen", "pruef-genannt"});
    EXPECT_EQ(e.code, 0) << e.fehler;
    EXPECT_EQ(e.aus, "geloescht: 2\n");
    EXPECT_EQ(e.fehler, "");
    std::vector<std::string> uebrig;
    SQLite::Statement s(d, "SELECT id FROM sitzungen ORDER BY id");
    while (s.executeStep())
        uebrig.push_back(s.getColumn(0).getString());
    EXPECT_EQ(uebrig, (std::vector<std::string>{"normal", "normal-abgelaufen", "pruef-laeuft"}));

    auto nochmal = u.sitzung({"loeschen", "pruef-genannt"});
    EXPECT_EQ(nochmal.code, 0);
    EXPECT_EQ(nochmal.aus, "geloescht: 0\n");
}

TEST(SitzungBefehl, AngelegteSitzungLaesstSichLoeschen) {
    SitzungsUmfeld u;
    auto e = u.sitzung({"pruefen", "anna@example.de", "--minuten", "5"});
    ASSERT_EQ(e.code, 0) << e.fehler;
    std::string id = u.text("SELECT id FROM sitzungen");
    auto weg = u.sitzung({"loeschen", id});
    EXPECT_EQ(weg.aus, "geloescht: 1\n");
    EXPECT_EQ(u.zahl("SELECT COUNT(*) FROM sitzungen"), 0);
}

// ---------------------------------------------------------------- first main user at server start

TEST(ErsterStaff, ServerStartRichtetDenHauptnutzerEin) {
    struct Fall {
        std::string wert;
        std::string email, name, passwort; // email empty: nothing is set up
    } faelle[] = {
        {"chefin@b.de|Anna Lang|geheimes-passwort", "chefin@b.de", "Anna Lang", "geheimes-passwort"},
        {" Chefin@B.de | Anna |pass|mit|strich", "Chefin@B.de", "Anna", "pass|mit|strich"},
        {"chefin@b.de|geheimes-passwort", "", "", ""},
        {"kaputt|Anna|geheimes-passwort", "", "", ""},
        {"chefin@b.de|Anna|kurz", "", "", ""},
    };
    for (const auto& f : faelle) {
        Umfeld u;
        test::Server s(u.server_umgebung(0, {{"ZELTA_ERSTER_STAFF", f.wert}}));
        ASSERT_TRUE(s.warten_auf("(DB")) << s.fehlerausgabe();
        const uint16_t port = s.port();
        std::string startzeile =
            "ZELTA OS Server laeuft auf http://127.0.0.1:" + std::to_string(port) + "  (DB " + u.db + ")\n";
        ASSERT_TRUE(s.warten_auf(startzeile)) << s.fehlerausgabe();
        EXPECT_EQ(test::ohne_chat_ordnung(s.fehlerausgabe()), "") << f.wert;
        if (f.email.empty()) {
            EXPECT_EQ(test::ohne_uebernahme(s.ausgabe()), startzeile) << f.wert;
            EXPECT_EQ(u.zahl("SELECT COUNT(*) FROM konten"), 0) << f.wert;
            continue;
        }
        // The line comes before the start line.
        std::string ausgabe = test::ohne_uebernahme(s.ausgabe());
        ASSERT_TRUE(ausgabe.ends_with(startzeile)) << ausgabe;
        std::string id = neue_id(ausgabe.substr(0, ausgabe.size() - startzeile.size()));
        ASSERT_FALSE(id.empty()) << ausgabe;
        auto d = u.verbindung();
        SQLite::Statement k(d,
                            "SELECT id, email, anzeigename, passwort_hash, rolle, hauptnutzer FROM konten");
        ASSERT_TRUE(k.executeStep());
        EXPECT_EQ(k.getColumn(0).getString(), id);
        EXPECT_EQ(k.getColumn(1).getString(), f.email);
        EXPECT_EQ(k.getColumn(2).getString(), f.name);
        EXPECT_EQ(passwort::hash_pruefen(f.passwort, k.getColumn(3).getString()), passwort::Pruefung::treffer)
            << f.wert;
        EXPECT_EQ(k.getColumn(4).getString(), "staff");
        EXPECT_EQ(k.getColumn(5).getInt(), 1);
        EXPECT_FALSE(k.executeStep());
        EXPECT_EQ(u.text("SELECT aktion FROM protokoll WHERE konto_id='" + id + "'"),
                  "einrichtung_hauptnutzer");
    }
}

TEST(ErsterStaff, MitKontenBleibtDerStartStill) {
    Umfeld u;
    ASSERT_EQ(u.einrichten("erste@b.de", "Erste", "geheimes-passwort").code, 0);
    test::Server s(u.server_umgebung(0, {{"ZELTA_ERSTER_STAFF", "zweite@b.de|Zweite|geheimes-passwort"}}));
    ASSERT_TRUE(s.warten_auf("(DB")) << s.fehlerausgabe();
    const uint16_t port = s.port();
    std::string startzeile =
        "ZELTA OS Server laeuft auf http://127.0.0.1:" + std::to_string(port) + "  (DB " + u.db + ")\n";
    ASSERT_TRUE(s.warten_auf(startzeile)) << s.fehlerausgabe();
    EXPECT_EQ(test::ohne_uebernahme(s.ausgabe()), startzeile);
    EXPECT_EQ(s.fehlerausgabe(), "");
    EXPECT_EQ(u.zahl("SELECT COUNT(*) FROM konten"), 1);
    EXPECT_EQ(u.text("SELECT email FROM konten"), "erste@b.de");
}

} // namespace
