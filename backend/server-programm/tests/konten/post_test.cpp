// Registration, address confirmation, password reset and change, sign-in aliases and the mail
// outbox, through the real server on loopback with a real SMTP server as its relay.
#include "db/db.hpp"
#include "konten/konten.hpp"
#include "lib/lib.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"
#include "zugang/zugang.hpp"

#include <regex>
#include <thread>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

constexpr const char* PASSWORT = "richtiges-passwort";

std::string fehler_text(const char* code, const char* meldung) {
    return json{{"fehler", code}, {"meldung", meldung}}.dump();
}

TEST(MailText, BetreffUndZeilen) {
    EXPECT_EQ(mailer::betreff_kodieren("Zelta OS: E-Mail bestätigen"),
              "=?UTF-8?B?" + geheim::base64("Zelta OS: E-Mail bestätigen") + "?=");
    EXPECT_EQ(mailer::betreff_kodieren("a\r\nb"), "ab");
    struct Fall {
        const char* text;
        const char* gesendet;
    };
    for (auto [text, gesendet] :
         {Fall{"a\r\nb", "a\r\nb\r\n"}, Fall{"a\nb", "a\r\nb\r\n"}, Fall{".x\n..y", "..x\r\n...y\r\n"},
          Fall{"a\n", "a\r\n\r\n"}, Fall{"a\rb", "a\rb\r\n"}})
        EXPECT_EQ(mailer::text_zeilen(text), gesendet) << text;
}

class SmtpAdresse : public test::DatenbankTest {};

TEST_F(SmtpAdresse, EinstellungVorUmgebungVorArt) {
    auto sperre = datenbank->sperren();
    auto& v = sperre.verbindung();
    {
        test::UmgebungSetzen ohne("ZELTA_SMTP", nullptr);
        EXPECT_EQ(mailer::smtp_adresse(v, "cloud"), "127.0.0.1:25");
        EXPECT_EQ(mailer::smtp_adresse(v, "lokal"), std::nullopt);
    }
    {
        test::UmgebungSetzen leer("ZELTA_SMTP", "");
        EXPECT_EQ(mailer::smtp_adresse(v, "cloud"), std::nullopt);
    }
    test::UmgebungSetzen umgebung("ZELTA_SMTP", "relais:2525");
    EXPECT_EQ(mailer::smtp_adresse(v, "lokal"), "relais:2525");
    db::einstellung_setzen(v, "mail.smtp", "aus");
    EXPECT_EQ(mailer::smtp_adresse(v, "cloud"), std::nullopt);
    db::einstellung_setzen(v, "mail.smtp", "127.0.0.1:26");
    EXPECT_EQ(mailer::smtp_adresse(v, "lokal"), "127.0.0.1:26");
}

class PostTest : public test::ServerTest {
  protected:
    test::SmtpServer smtp;

    void SetUp() override {
        SQLite::Database db = db::oeffnen(db_pfad);
        test::konto_anlegen(db, {.id = "alt",
                                 .email = "Bert@Beispiel.de",
                                 .passwort_hash = passwort::hash_erzeugen(PASSWORT),
                                 .email_bestaetigt_at = "t"});
        test::konto_anlegen(db, {.id = "zweit",
                                 .email = "zweit@beispiel.de",
                                 .passwort_hash = passwort::hash_erzeugen(PASSWORT),
                                 .email_bestaetigt_at = "t"});
        grund_umgebung = {{"ZELTA_SMTP", smtp.adresse()}, {"ZELTA_MAILER_TAKT", "100"}};
    }

    test::HttpAntwort post(const std::string& pfad, const json& koerper, const std::string& token = "") {
        return test::anfrage(port, "POST", pfad, {.token = token, .koerper = koerper.dump()});
    }
    // From the client address `ip`, as a proxy on this machine reports it.
    test::HttpAntwort von(const std::string& ip, const std::string& pfad, const json& koerper) {
        return test::anfrage(port, "POST", pfad,
                             {.koerper = koerper.dump(), .kopf = {{"X-Forwarded-For", ip}}});
    }
    // The code of the newest queued mail, while it is still stored.
    std::string letzter_code() { return wert("SELECT code FROM postausgang ORDER BY id DESC LIMIT 1"); }
    test::HttpAntwort anmelden(const std::string& email, const std::string& passwort) {
        return post("/api/v1/anmeldung", {{"email", email}, {"passwort", passwort}});
    }
    std::string token(const std::string& email, const std::string& passwort = PASSWORT) {
        auto a = anmelden(email, passwort);
        EXPECT_EQ(a.status, 200) << a.koerper;
        return json::parse(a.koerper).value("sitzung", "");
    }
    // The six-digit code of the n-th delivered mail.
    std::string code_aus_mail(size_t n) {
        // The mail crosses three processes (the server's mailer, the SMTP server, its file): on a busy
        // machine that takes longer than the usual ceiling.
        EXPECT_TRUE(test::warten_bis([&] { return smtp.mails().size() > n; }, std::chrono::seconds(30)))
            << "keine Mail";
        auto mails = smtp.mails();
        if (mails.size() <= n)
            return "";
        std::smatch m;
        std::regex_search(mails[n].roh, m, std::regex(": ([0-9]{6}) \\("));
        return m.size() > 1 ? m[1].str() : "";
    }
    int64_t zeilen() {
        return zahl("SELECT (SELECT count(*) FROM konten) + (SELECT count(*) FROM postausgang) + "
                    "(SELECT count(*) FROM email_codes) + (SELECT count(*) FROM einladungen WHERE "
                    "eingeloest_at IS NOT NULL) + (SELECT count(*) FROM einstellungen WHERE schluessel LIKE "
                    "'konto.%') + (SELECT count(*) FROM protokoll)");
    }
};

TEST_F(PostTest, RegistrierungMailBestaetigungUndAnmeldung) {
    sql("INSERT INTO einstellungen(schluessel, wert) VALUES ('registrieren', 'offen')");
    smtp.starten();
    starten();
    auto r = post("/api/v1/konto/registrieren", {{"name", " Anna "},
                                                 {"email", " Anna@Beispiel.de "},
                                                 {"passwort", "neun zeich"},
                                                 {"pool_abo", " claude "},
                                                 {"sprache", "de-DE"}});
    ASSERT_EQ(r.status, 201) << r.koerper;
    EXPECT_EQ(r.kopf.count("set-cookie"), 0u);
    auto j = json::parse(r.koerper);
    std::string id = j["konto_id"];
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{24}")));
    EXPECT_EQ(r.koerper, json({{"bestaetigen", true}, {"hauptnutzer", false}, {"konto_id", id}}).dump());
    EXPECT_EQ(
        wert("SELECT email || '|' || email_norm || '|' || anzeigename || '|' || sprache || '|' || rolle FROM "
             "konten WHERE id='" +
             id + "'"),
        "Anna@Beispiel.de|anna@beispiel.de|Anna|de|mitglied");
    EXPECT_EQ(wert("SELECT wert FROM einstellungen WHERE schluessel='konto." + id + ".pool_abo'"), "claude");
    EXPECT_EQ(zahl("SELECT count(*) FROM sitzungen"), 0);

    std::string code = code_aus_mail(0);
    ASSERT_EQ(code.size(), 6u);
    auto mail = smtp.mails()[0];
    EXPECT_EQ(mail.von, "no-reply@zelta-os.de");
    EXPECT_EQ(mail.an, "Anna@Beispiel.de");
    EXPECT_NE(mail.roh.find("From: Zelta OS <no-reply@zelta-os.de>\r\nTo: <Anna@Beispiel.de>\r\nSubject: "
                            "=?UTF-8?B?" +
                            geheim::base64("Zelta OS: E-Mail bestätigen") + "?=\r\nDate: "),
              std::string::npos)
        << mail.roh;
    EXPECT_TRUE(
        std::regex_search(mail.roh, std::regex("\r\nMessage-ID: <[0-9a-f]{24}@mail\\.zelta-os\\.de>\r\n")));
    EXPECT_NE(
        mail.roh.find("Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n"
                      "Dein Bestätigungs-Code: " +
                      code + " (1 Stunde gültig)\r\n"),
        std::string::npos)
        << mail.roh;
    // Once delivered, the stored copy no longer shows the live code.
    ASSERT_TRUE(test::warten_bis([&] { return wert("SELECT gesendet_at FROM postausgang") != "<NULL>"; },
                                 std::chrono::seconds(30)));
    EXPECT_EQ(wert("SELECT text FROM postausgang"), "Dein Bestätigungs-Code: ****** (1 Stunde gültig)");
    EXPECT_EQ(wert("SELECT code FROM postausgang"), "<NULL>");

    EXPECT_EQ(anmelden("anna@beispiel.de", "neun zeich").status, 403);
    auto falsch = post("/api/v1/konto/bestaetigen",
                       {{"email", "anna@beispiel.de"}, {"code", code == "000000" ? "000001" : "000000"}});
    EXPECT_EQ(falsch.status, 400);
    EXPECT_EQ(falsch.koerper, fehler_text("code_falsch", "Der Code stimmt nicht."));
    auto ok = post("/api/v1/konto/bestaetigen", {{"email", " ANNA@beispiel.de"}, {"code", code + "\n"}});
    EXPECT_EQ(ok.koerper, R"({"ok":true})");
    EXPECT_EQ(post("/api/v1/konto/bestaetigen", {{"email", "anna@beispiel.de"}, {"code", code}}).status, 400);
    EXPECT_EQ(anmelden("anna@beispiel.de", "neun zeich").status, 200);
}

TEST_F(PostTest, OhneSmtpBleibtDieMailMitFehlerUndGehtSpaeterRaus) {
    starten();
    EXPECT_EQ(post("/api/v1/konto/passwort-vergessen", {{"email", "bert@beispiel.de"}}).koerper,
              R"({"ok":true})");
    ASSERT_TRUE(test::warten_bis([&] { return zahl("SELECT versuche FROM postausgang") >= 1; }));
    EXPECT_EQ(wert("SELECT gesendet_at FROM postausgang"), "<NULL>");
    EXPECT_NE(wert("SELECT fehler FROM postausgang").find("127.0.0.1:" + std::to_string(smtp.port()) + ": "),
              std::string::npos);
    EXPECT_NE(server->fehlerausgabe().find("Mailer: Bert@Beispiel.de: "), std::string::npos);
    smtp.starten();
    ASSERT_TRUE(test::warten_bis([&] { return wert("SELECT gesendet_at FROM postausgang") != "<NULL>"; },
                                 std::chrono::seconds(20)));
    ASSERT_EQ(smtp.mails().size(), 1u);
    EXPECT_EQ(smtp.mails()[0].an, "Bert@Beispiel.de");
    EXPECT_EQ(wert("SELECT fehler FROM postausgang"), "<NULL>");
}

TEST_F(PostTest, RegistrierungsregelnSchreibenNichts) {
    smtp.starten();
    std::string fern = "9999-01-01T00:00:00.000Z";
    sql("INSERT INTO einladungen(id, code_hash, email, erstellt_at, ablauf_at) VALUES ('e1', '" +
        lib::sha256_hex("einlad-1") + "', 'Carla@Beispiel.de', 't', '" + fern + "')");
    sql("INSERT INTO einladungen(id, code_hash, email, erstellt_at, ablauf_at, eingeloest_at) VALUES ('e2', "
        "'" +
        lib::sha256_hex("einlad-2") + "', NULL, 't', '" + fern + "', 't')");
    sql("INSERT INTO konto_alias(alias_norm, konto_id, erstellt_at) VALUES ('dora@beispiel.de', 'zweit', "
        "'t')");
    starten();
    auto koerper = [](const std::string& email, const std::string& passwort, const char* einladung) {
        json j{{"name", "N"}, {"email", email}, {"passwort", passwort}};
        if (einladung)
            j["einladung"] = einladung;
        return j;
    };
    struct Fall {
        const char* regel; // nullptr: no setting
        json koerper;
        int status;
        std::string antwort;
    };
    std::vector<Fall> faelle = {
        {"zu", koerper("x@beispiel.de", "zehnzeichen", nullptr), 403,
         fehler_text("registrieren_zu", "Konto anlegen ist auf diesem Server abgeschaltet.")},
        {nullptr, koerper("x@beispiel.de", "zehnzeichen", nullptr), 403,
         fehler_text("einladung_noetig", "Konto anlegen geht nur mit Einladung.")},
        {"einladung", koerper("x@beispiel.de", "zehnzeichen", "einlad-1"), 403,
         fehler_text("einladung_andere_email", "Diese Einladung gilt für eine andere E-Mail-Adresse.")},
        {"einladung", koerper("x@beispiel.de", "zehnzeichen", "einlad-2"), 403,
         fehler_text("einladung_ungueltig", "Die Einladung ist ungültig oder abgelaufen.")},
        {"offen", koerper(" BERT@beispiel.DE ", "zehnzeichen", nullptr), 409,
         fehler_text("email_vergeben", "Zu dieser E-Mail gibt es schon ein Konto.")},
        {"offen", koerper("Dora@Beispiel.de", "zehnzeichen", nullptr), 409,
         fehler_text("email_vergeben", "Zu dieser E-Mail gibt es schon ein Konto.")},
        {"offen", koerper("x@beispiel.de", "neunzeich", nullptr), 400,
         fehler_text("passwort_zu_kurz", "Das Passwort braucht mindestens 10 Zeichen.")},
        {"offen", koerper("x@beispiel", "zehnzeichen", nullptr), 400,
         fehler_text("email_ungueltig", "Diese E-Mail-Adresse ist ungültig.")},
    };
    int64_t vorher = zeilen();
    for (const auto& f : faelle) {
        sql("DELETE FROM einstellungen WHERE schluessel='registrieren'");
        if (f.regel)
            sql(std::string("INSERT INTO einstellungen(schluessel, wert) VALUES ('registrieren', '") +
                f.regel + "')");
        auto r = post("/api/v1/konto/registrieren", f.koerper);
        EXPECT_EQ(r.status, f.status) << f.koerper;
        EXPECT_EQ(r.koerper, f.antwort) << f.koerper;
        EXPECT_EQ(zeilen(), vorher) << f.koerper;
    }
    // The invitation for Carla works with her address in other letters and is spent by it.
    sql("UPDATE einstellungen SET wert='einladung' WHERE schluessel='registrieren'");
    auto ok = post("/api/v1/konto/registrieren", koerper(" carla@BEISPIEL.de", "zehnzeichen", " einlad-1 "));
    EXPECT_EQ(ok.status, 201) << ok.koerper;
    EXPECT_NE(wert("SELECT eingeloest_von FROM einladungen WHERE id='e1'"), "<NULL>");
    auto wieder =
        post("/api/v1/konto/registrieren", koerper("carla2@beispiel.de", "zehnzeichen", "einlad-1"));
    EXPECT_EQ(wieder.koerper,
              fehler_text("einladung_ungueltig", "Die Einladung ist ungültig oder abgelaufen."));
}

TEST_F(PostTest, PasswortZuruecksetzenBeendetSitzungen) {
    smtp.starten();
    starten();
    std::string t1 = token("bert@beispiel.de"), t2 = token("bert@beispiel.de");
    auto bekannt = post("/api/v1/konto/passwort-vergessen", {{"email", " BERT@beispiel.de "}});
    auto unbekannt = post("/api/v1/konto/passwort-vergessen", {{"email", "niemand@beispiel.de"}});
    EXPECT_EQ(bekannt.status, 200);
    EXPECT_EQ(bekannt.koerper, unbekannt.koerper);
    EXPECT_EQ(unbekannt.status, bekannt.status);
    std::string code = code_aus_mail(0);
    ASSERT_EQ(code.size(), 6u);
    auto mail = smtp.mails()[0];
    EXPECT_NE(mail.roh.find("Subject: =?UTF-8?B?" + geheim::base64("Zelta OS: Passwort zurücksetzen") + "?="),
              std::string::npos);
    EXPECT_NE(mail.roh.find("Dein Code zum Zurücksetzen: " + code + " (1 Stunde gültig)\r\n"),
              std::string::npos);
    EXPECT_EQ(zahl("SELECT count(*) FROM postausgang"), 1);

    json neu{{"email", "bert@beispiel.de"}, {"code", code}, {"passwort", "neues passwort"}};
    std::string falsch = code == "000000" ? "000001" : "000000";
    auto f = post("/api/v1/konto/passwort-neu",
                  {{"email", "bert@beispiel.de"}, {"code", falsch}, {"passwort", "neues passwort"}});
    EXPECT_EQ(f.status, 400);
    EXPECT_EQ(f.koerper, fehler_text("code_falsch", "Der Code stimmt nicht."));
    auto r = post("/api/v1/konto/passwort-neu", neu);
    ASSERT_EQ(r.koerper, R"({"ok":true})");
    for (const auto& t : {t1, t2})
        EXPECT_EQ(test::anfrage(port, "GET", "/api/v1/ich", {.token = t}).status, 401);
    EXPECT_EQ(
        zahl("SELECT count(*) FROM protokoll WHERE aktion='passwort_zurueckgesetzt' AND konto_id='alt' AND "
             "wer='alt'"),
        1);
    EXPECT_EQ(anmelden("bert@beispiel.de", PASSWORT).status, 401);
    EXPECT_EQ(anmelden("bert@beispiel.de", "neues passwort").status, 200);
    EXPECT_EQ(post("/api/v1/konto/passwort-neu", neu).status, 400); // the code is spent

    // Five wrong tries spend a code: the sixth fails even with the right one.
    post("/api/v1/konto/passwort-vergessen", {{"email", "bert@beispiel.de"}});
    std::string zweiter = code_aus_mail(1);
    std::string anders = zweiter == "000000" ? "000001" : "000000";
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(post("/api/v1/konto/passwort-neu",
                       {{"email", "bert@beispiel.de"}, {"code", anders}, {"passwort", "noch ein passwort"}})
                      .status,
                  400);
    auto sechster =
        post("/api/v1/konto/passwort-neu",
             {{"email", "bert@beispiel.de"}, {"code", zweiter}, {"passwort", "noch ein passwort"}});
    EXPECT_EQ(sechster.koerper, fehler_text("code_falsch", "Der Code stimmt nicht."));
    EXPECT_EQ(anmelden("bert@beispiel.de", "neues passwort").status, 200);
    EXPECT_EQ(post("/api/v1/konto/passwort-neu",
                   {{"email", "bert@beispiel.de"}, {"code", zweiter}, {"passwort", "kurz"}})
                  .koerper,
              fehler_text("passwort_zu_kurz", "Das Passwort braucht mindestens 10 Zeichen."));
}

TEST_F(PostTest, PasswortAendernBehaeltNurDieEigeneSitzung) {
    starten();
    std::string eigen = token("bert@beispiel.de"), andere = token("bert@beispiel.de");
    auto kurz = post("/api/v1/ich/passwort", {{"alt", "falsch"}, {"neu", "neunzeich"}}, eigen);
    EXPECT_EQ(kurz.koerper, fehler_text("passwort_zu_kurz", "Das Passwort braucht mindestens 10 Zeichen."));
    auto falsch = post("/api/v1/ich/passwort", {{"alt", "falsch"}, {"neu", "ganz neues passwort"}}, eigen);
    EXPECT_EQ(falsch.status, 400);
    EXPECT_EQ(falsch.koerper, fehler_text("passwort_falsch", "Das bisherige Passwort stimmt nicht."));
    EXPECT_EQ(test::anfrage(port, "GET", "/api/v1/ich", {.token = andere}).status, 200);
    auto ok = post("/api/v1/ich/passwort", {{"alt", PASSWORT}, {"neu", "ääääääääää"}}, eigen);
    EXPECT_EQ(ok.koerper, R"({"ok":true})");
    EXPECT_EQ(test::anfrage(port, "GET", "/api/v1/ich", {.token = eigen}).status, 200);
    EXPECT_EQ(test::anfrage(port, "GET", "/api/v1/ich", {.token = andere}).status, 401);
    EXPECT_EQ(zahl("SELECT count(*) FROM protokoll WHERE aktion='passwort_geaendert' AND wer='alt'"), 1);
    EXPECT_EQ(anmelden("bert@beispiel.de", "ääääääääää").status, 200);
}

TEST_F(PostTest, AnmeldenamenAnlegenAnmeldenUndAblehnen) {
    starten();
    std::string bert = token("bert@beispiel.de"), zweit = token("zweit@beispiel.de");
    auto neu = post("/api/v1/ich/alias", {{"alias", " Admin "}}, bert);
    EXPECT_EQ(neu.status, 201);
    EXPECT_EQ(neu.koerper, R"({"alias":"admin"})");
    EXPECT_EQ(anmelden("ADMIN", PASSWORT).status, 200);
    EXPECT_EQ(json::parse(anmelden(" aDmIn", PASSWORT).koerper)["konto"]["id"], "alt");

    const std::string vergeben = fehler_text("alias_vergeben", "Dieser Anmeldename ist schon vergeben.");
    const std::string ungueltig =
        fehler_text("alias_ungueltig", "Anmeldename: 3–60 Zeichen, ohne Leerzeichen.");
    struct Fall {
        std::string alias;
        int status;
        std::string antwort;
    };
    for (const auto& [alias, status, antwort] :
         {Fall{"ADMIN", 409, vergeben}, Fall{"Bert@Beispiel.de", 409, vergeben}, Fall{"ab", 400, ungueltig},
          Fall{"zwei worte", 400, ungueltig}, Fall{"a\u00a0b c", 400, ungueltig},
          Fall{std::string(61, 'x'), 400, ungueltig}}) {
        auto r = post("/api/v1/ich/alias", {{"alias", alias}}, zweit);
        EXPECT_EQ(r.status, status) << alias;
        EXPECT_EQ(r.koerper, antwort) << alias;
    }
    std::string sechzig;
    for (int i = 0; i < 60; ++i)
        sechzig += "ä";
    EXPECT_EQ(post("/api/v1/ich/alias", {{"alias", sechzig}}, zweit).status, 201);
    EXPECT_EQ(test::anfrage(port, "GET", "/api/v1/ich/alias", {.token = bert}).koerper,
              R"({"alias":["admin"]})");
    // Another account cannot remove it; its owner can.
    EXPECT_EQ(test::anfrage(port, "DELETE", "/api/v1/ich/alias/admin", {.token = zweit}).status, 404);
    EXPECT_EQ(test::anfrage(port, "DELETE", "/api/v1/ich/alias/Admin", {.token = bert}).koerper,
              R"({"ok":true})");
    EXPECT_EQ(anmelden("admin", PASSWORT).status, 401);

    // A name that is one account's address and another's alias signs in to neither.
    sql("INSERT INTO konto_alias(alias_norm, konto_id, erstellt_at) VALUES ('zweit@beispiel.de', 'alt', "
        "'t')");
    auto zweideutig = anmelden("zweit@beispiel.de", PASSWORT);
    EXPECT_EQ(zweideutig.status, 401);
    EXPECT_EQ(zweideutig.koerper, fehler_text("anmeldung_falsch", "E-Mail oder Passwort stimmt nicht."));
}

const std::string ZU_VIELE_ANFRAGEN =
    fehler_text("zu_viele_versuche", "Zu viele Anfragen. Bitte in einer Stunde noch einmal versuchen.");

// Guessing a reset code: new codes are bounded per address and per client, and wrong codes count for
// the account over all its codes, so that fresh codes do not buy fresh guesses.
TEST_F(PostTest, RuecksetzcodesRatenStoesstAnGrenzen) {
    starten();
    auto vergessen = [&](const std::string& email, const std::string& ip) {
        return von(ip, "/api/v1/konto/passwort-vergessen", {{"email", email}});
    };
    auto raten = [&](const std::string& code) {
        return von("203.0.113.1", "/api/v1/konto/passwort-neu",
                   {{"email", "bert@beispiel.de"}, {"code", code}, {"passwort", "gestohlenes passwort"}});
    };
    auto fuenf_falsche = [&] {
        std::string code = letzter_code();
        ASSERT_EQ(code.size(), 6u);
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(raten(code == "000000" ? "000001" : "000000").status, 400);
    };
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(vergessen("bert@beispiel.de", "203.0.113.1").koerper, R"({"ok":true})");
        fuenf_falsche();
    }
    // The fourth request within the hour: for the address from any client, and from that client for
    // any address, whether it has an account or not.
    EXPECT_EQ(vergessen("bert@beispiel.de", "203.0.113.2").koerper, ZU_VIELE_ANFRAGEN);
    EXPECT_EQ(vergessen("niemand@beispiel.de", "203.0.113.1").koerper, ZU_VIELE_ANFRAGEN);
    EXPECT_EQ(vergessen("niemand@beispiel.de", "203.0.113.3").koerper, R"({"ok":true})");
    EXPECT_EQ(zahl("SELECT count(*) FROM postausgang"), 3);

    // An hour later a fourth code takes the account to 20 wrong codes of the day; a fifth code then
    // is refused even when right, and the password stays.
    sql("UPDATE fehlversuche SET ts='2000-01-01T00:00:00.000Z' WHERE schluessel LIKE 'mail:%'");
    ASSERT_EQ(vergessen("bert@beispiel.de", "203.0.113.1").status, 200);
    fuenf_falsche();
    sql("UPDATE fehlversuche SET ts='2000-01-01T00:00:00.000Z' WHERE schluessel LIKE 'mail:%'");
    ASSERT_EQ(vergessen("bert@beispiel.de", "203.0.113.1").status, 200);
    std::string richtig = letzter_code();
    auto gesperrt = raten(richtig);
    EXPECT_EQ(gesperrt.status, 429);
    EXPECT_EQ(gesperrt.koerper, fehler_text("zu_viele_versuche",
                                            "Zu viele falsche Codes. Bitte morgen noch einmal versuchen."));
    EXPECT_EQ(anmelden("bert@beispiel.de", PASSWORT).status, 200);
    // A day later the code still works once.
    sql("UPDATE fehlversuche SET ts='2000-01-01T00:00:00.000Z' WHERE schluessel LIKE 'code:%'");
    EXPECT_EQ(raten(richtig).koerper, R"({"ok":true})");
    EXPECT_EQ(raten(richtig).status, 400);
    EXPECT_EQ(anmelden("bert@beispiel.de", "gestohlenes passwort").status, 200);
}

// Wrong codes of a stranger spend the confirmation code; the address asks for a new one.
TEST_F(PostTest, NeuerBestaetigungscodeNachVerbrauchtemCode) {
    sql("INSERT INTO einstellungen(schluessel, wert) VALUES ('registrieren', 'offen')");
    starten();
    ASSERT_EQ(von("198.51.100.5", "/api/v1/konto/registrieren",
                  {{"name", "Anna"}, {"email", "anna@beispiel.de"}, {"passwort", PASSWORT}})
                  .status,
              201);
    std::string erster = letzter_code();
    ASSERT_EQ(erster.size(), 6u);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(von("203.0.113.9", "/api/v1/konto/bestaetigen",
                      {{"email", "anna@beispiel.de"}, {"code", erster == "000000" ? "000001" : "000000"}})
                      .status,
                  400);
    EXPECT_EQ(post("/api/v1/konto/bestaetigen", {{"email", "anna@beispiel.de"}, {"code", erster}}).status,
              400);
    EXPECT_EQ(anmelden("anna@beispiel.de", PASSWORT).status, 403);

    auto neu = von("198.51.100.5", "/api/v1/konto/bestaetigen-neu", {{"email", " Anna@Beispiel.de "}});
    EXPECT_EQ(neu.koerper, R"({"ok":true})");
    EXPECT_EQ(zahl("SELECT count(*) FROM postausgang"), 2);
    std::string zweiter = letzter_code();
    EXPECT_EQ(post("/api/v1/konto/bestaetigen", {{"email", "anna@beispiel.de"}, {"code", zweiter}}).koerper,
              R"({"ok":true})");
    EXPECT_EQ(anmelden("anna@beispiel.de", PASSWORT).status, 200);

    // A confirmed address, or none, gets the same answer and no mail; the fourth request of the hour
    // is refused.
    EXPECT_EQ(von("198.51.100.5", "/api/v1/konto/bestaetigen-neu", {{"email", "anna@beispiel.de"}}).koerper,
              R"({"ok":true})");
    EXPECT_EQ(von("198.51.100.6", "/api/v1/konto/bestaetigen-neu", {{"email", "anna@beispiel.de"}}).koerper,
              R"({"ok":true})");
    EXPECT_EQ(zahl("SELECT count(*) FROM postausgang"), 2);
    EXPECT_EQ(von("198.51.100.7", "/api/v1/konto/bestaetigen-neu", {{"email", "anna@beispiel.de"}}).koerper,
              ZU_VIELE_ANFRAGEN);
}

TEST_F(PostTest, OffeneRegistrierungJeClientBegrenzt) {
    sql("INSERT INTO einstellungen(schluessel, wert) VALUES ('registrieren', 'offen')");
    starten();
    auto registrieren = [&](int n, const std::string& ip) {
        return von(
            ip, "/api/v1/konto/registrieren",
            {{"name", "N"}, {"email", "n" + std::to_string(n) + "@beispiel.de"}, {"passwort", PASSWORT}});
    };
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(registrieren(i, "203.0.113.9").status, 201) << i;
    auto sechstes = registrieren(5, "203.0.113.9");
    EXPECT_EQ(sechstes.status, 429);
    EXPECT_EQ(
        sechstes.koerper,
        fehler_text("zu_viele_versuche",
                    "Zu viele neue Konten von dieser Adresse. Bitte in einer Stunde noch einmal versuchen."));
    EXPECT_EQ(zahl("SELECT count(*) FROM konten WHERE email LIKE 'n%@beispiel.de'"), 5);
    EXPECT_EQ(registrieren(5, "198.51.100.1").status, 201);
}

// A code stays in the outbox only while it can be used: a replaced or expired one is masked, and
// that mail is not sent any more.
TEST_F(PostTest, ToteCodesImPostausgangWerdenMaskiert) {
    starten(); // the SMTP server is not running: nothing goes out
    ASSERT_EQ(post("/api/v1/konto/passwort-vergessen", {{"email", "bert@beispiel.de"}}).status, 200);
    std::string erster = letzter_code();
    ASSERT_EQ(erster.size(), 6u);
    EXPECT_NE(wert("SELECT text FROM postausgang WHERE id=1").find(erster), std::string::npos);
    ASSERT_EQ(post("/api/v1/konto/passwort-vergessen", {{"email", "bert@beispiel.de"}}).status, 200);
    std::string zweiter = letzter_code();
    ASSERT_TRUE(
        test::warten_bis([&] { return wert("SELECT code FROM postausgang WHERE id=1") == "<NULL>"; }));
    EXPECT_EQ(wert("SELECT text FROM postausgang WHERE id=1"),
              "Dein Code zum Zurücksetzen: ****** (1 Stunde gültig)");
    EXPECT_EQ(wert("SELECT fehler FROM postausgang WHERE id=1"), "Code nicht mehr gültig – nicht gesendet.");
    EXPECT_EQ(wert("SELECT code FROM postausgang WHERE id=2"), zweiter);

    sql("UPDATE email_codes SET ablauf_at='2000-01-01T00:00:00.000Z'");
    ASSERT_TRUE(
        test::warten_bis([&] { return wert("SELECT code FROM postausgang WHERE id=2") == "<NULL>"; }));
    EXPECT_EQ(wert("SELECT instr(text, '" + zweiter + "') FROM postausgang WHERE id=2"), "0");
    // Started now, the relay gets neither mail.
    smtp.starten();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(smtp.mails().empty());
    EXPECT_EQ(zahl("SELECT count(*) FROM postausgang WHERE gesendet_at IS NOT NULL"), 0);
}

} // namespace
