// Sign-in, session check, logout and the event stream through the real server on loopback.
#include "db/db.hpp"
#include "lib/lib.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"
#include "zugang/passwort.hpp"

#include <crypt.h>
#include <csignal>
#include <regex>

#include <SQLiteCpp/SQLiteCpp.h>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* PASSWORT = "richtiges-passwort";

class AnmeldungTest : public test::ServerTest {
  protected:
    void SetUp() override {
        SQLite::Database db = db::oeffnen(db_pfad);
        for (auto [id, email, rolle, hauptnutzer] :
             {std::tuple{"chef", "Chef@Beispiel.de", "staff", true},
              std::tuple{"mitglied", "m@beispiel.de", "mitglied", false}})
            test::konto_anlegen(db, {.id = id,
                                     .email = email,
                                     .passwort_hash = passwort::hash_erzeugen(PASSWORT),
                                     .rolle = rolle,
                                     .hauptnutzer = hauptnutzer,
                                     .email_bestaetigt_at = "t"});
    }

    test::HttpAntwort anmelden(const std::string& email, const std::string& passwort,
                               const std::string& ip = "") {
        test::Aufruf aufruf{.koerper = json{{"email", email}, {"passwort", passwort}}.dump()};
        if (!ip.empty())
            aufruf.kopf = {{"X-Forwarded-For", ip}};
        return test::anfrage(port, "POST", "/api/v1/anmeldung", aufruf);
    }
};

std::string fehler_von(const test::HttpAntwort& a) {
    return json::parse(a.koerper).value("fehler", "");
}

TEST_F(AnmeldungTest, AnmeldenIchUndAbmelden) {
    starten();
    auto a = anmelden("  CHEF@beispiel.DE ", PASSWORT);
    ASSERT_EQ(a.status, 200) << a.koerper;
    auto body = json::parse(a.koerper);
    std::string token = body["sitzung"];
    EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{64}")));
    EXPECT_EQ(a.kopf["set-cookie"],
              "zelta_sitzung=" + token + "; Path=/; HttpOnly; SameSite=Strict; Max-Age=2592000");
    EXPECT_EQ(body["konto"]["id"], "chef");
    EXPECT_EQ(body["konto"]["email"], "Chef@Beispiel.de");
    EXPECT_EQ(body["konto"]["thema"], "dunkel");
    EXPECT_EQ(body["direkt_modus"], true);
    EXPECT_EQ(body["limits_aus"], json::array({"openrouter"}));
    EXPECT_EQ(body["geraet_kennung"].get<std::string>().size(), 32u);
    EXPECT_EQ(zahl("SELECT count(*) FROM sitzungen WHERE token_hash='" + lib::sha256_hex(token) + "'"), 1);
    EXPECT_EQ(
        zahl("SELECT count(*) FROM geraete WHERE konto_id='chef' AND name='Browser' AND letzte_ip='lokal'"),
        1);
    EXPECT_EQ(
        zahl("SELECT count(*) FROM protokoll WHERE aktion='angemeldet' AND konto_id='chef' AND wer='chef'"),
        1);
    // The session ends about 30 days from now.
    std::string ablauf = wert("SELECT ablauf_at FROM sitzungen WHERE konto_id='chef'");
    EXPECT_GT(ablauf, lib::zeitpunkt_in_sekunden(30 * 86400 - 60));
    EXPECT_LT(ablauf, lib::zeitpunkt_in_sekunden(30 * 86400 + 60));

    auto ich = test::anfrage(port, "GET", "/api/v1/ich", {.cookie = token});
    EXPECT_EQ(ich.status, 200);
    EXPECT_EQ(json::parse(ich.koerper)["konto"]["rolle"], "staff");

    auto ohne_kopf = test::anfrage(port, "POST", "/api/v1/abmelden", {.cookie = token});
    EXPECT_EQ(ohne_kopf.status, 403);
    EXPECT_EQ(ohne_kopf.koerper,
              R"({"fehler":"kopf_fehlt","meldung":"Anfrage ohne x-zelta-Kopf abgelehnt."})");

    auto ab = test::anfrage(port, "POST", "/api/v1/abmelden", {.cookie = token, .kopf = {{"x-zelta", ""}}});
    EXPECT_EQ(ab.status, 200);
    EXPECT_EQ(ab.koerper, R"({"ok":true})");
    std::vector<std::string> cookies;
    for (const auto& [n, w] : ab.alle_kopf)
        if (n == "set-cookie")
            cookies.push_back(w);
    EXPECT_EQ(cookies,
              (std::vector<std::string>{"zelta_sitzung=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0",
                                        "zelta_sitzung=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0; "
                                        "Domain=127.0.0.1"}));
    EXPECT_EQ(zahl("SELECT count(*) FROM protokoll WHERE aktion='abgemeldet' AND ip IS NULL"), 1);

    auto danach = test::anfrage(port, "GET", "/api/v1/ich", {.cookie = token});
    EXPECT_EQ(danach.status, 401);
    EXPECT_EQ(danach.koerper, R"({"fehler":"nicht_angemeldet","meldung":"Bitte anmelden."})");
}

// A session handed out is stored before the answer leaves, though the commit did not sync under
// the lock: a kill -9 right after the sign-in keeps it.
TEST_F(AnmeldungTest, SitzungUeberstehtKill9NachDerAnmeldung) {
    starten();
    auto a = anmelden("chef@beispiel.de", PASSWORT);
    ASSERT_EQ(a.status, 200) << a.koerper;
    const std::string token = json::parse(a.koerper)["sitzung"];
    EXPECT_TRUE(server->signal_und_warten(SIGKILL).has_value());
    starten();
    EXPECT_EQ(test::anfrage(port, "GET", "/api/v1/ich", {.cookie = token}).status, 200);
}

TEST_F(AnmeldungTest, FehlversucheSperrenDenClientFuerEineViertelstunde) {
    starten();
    for (int i = 0; i < 5; ++i) {
        auto a = anmelden("chef@beispiel.de", "falsch", "203.0.113.9");
        EXPECT_EQ(a.status, 401);
        EXPECT_EQ(a.koerper,
                  R"({"fehler":"anmeldung_falsch","meldung":"E-Mail oder Passwort stimmt nicht."})");
    }
    // The client with the failures is locked out, even with the right password.
    auto gesperrt = anmelden("chef@beispiel.de", PASSWORT, "203.0.113.9");
    EXPECT_EQ(gesperrt.status, 429);
    EXPECT_EQ(
        gesperrt.koerper,
        R"({"fehler":"zu_viele_versuche","meldung":"Zu viele Fehlversuche. Bitte 15 Minuten warten."})");
    // Three keys for each failure (client, client with address, address), one audit row each,
    // nothing for the block.
    EXPECT_EQ(zahl("SELECT count(*) FROM fehlversuche"), 15);
    EXPECT_EQ(zahl("SELECT count(*) FROM protokoll WHERE aktion='anmeldung_falsch' AND ip='203.0.113.9'"), 5);

    // The owner, from a client without failures of its own, signs in.
    EXPECT_EQ(anmelden("chef@beispiel.de", PASSWORT, "198.51.100.1").status, 200);

    // That client is locked for every address; another client is not.
    auto unbekannt = anmelden("niemand@beispiel.de", "x", "203.0.113.9");
    EXPECT_EQ(unbekannt.status, 429);
    auto andere = anmelden("niemand@beispiel.de", "x", "192.0.2.5");
    EXPECT_EQ(andere.status, 401);
    EXPECT_EQ(fehler_von(andere), "anmeldung_falsch");
    EXPECT_EQ(zahl("SELECT count(*) FROM protokoll WHERE aktion='anmeldung_falsch'"), 5);
    EXPECT_EQ(anmelden("m@beispiel.de", PASSWORT, "192.0.2.6").status, 200);
}

// Many wrong passwords for one address: past the address's bound every try waits ten seconds after
// the last failure, from any client; the right password then still signs in. Clients on this machine
// without a proxy header cannot be told apart: they share that bound only, so a local stranger's
// five failures do not lock out the owner signing in here.
TEST_F(AnmeldungTest, VieleFehlversucheBremsenDieAdresseOhneSieZuSperren) {
    struct Fall {
        const char* was;
        std::vector<std::string> fremde; // the clients of the failures, five from each
        std::string besitzer;            // the owner's client
        std::string noch_einer;          // a client without failures so far
    };
    const Fall faelle[] = {
        {"vier Clients",
         {"203.0.113.0", "203.0.113.1", "203.0.113.2", "203.0.113.3"},
         "198.51.100.1",
         "198.51.100.2"},
        {"auf diesem Rechner", {"", "", "", ""}, "", ""},
    };
    starten();
    for (const auto& fall : faelle) {
        SCOPED_TRACE(fall.was);
        sql("DELETE FROM fehlversuche");
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(anmelden("chef@beispiel.de", "falsch", fall.fremde[0]).status, 401);
        EXPECT_EQ(anmelden("chef@beispiel.de", PASSWORT, fall.besitzer).status, 200);
        for (size_t c = 1; c < fall.fremde.size(); ++c)
            for (int i = 0; i < 5; ++i)
                EXPECT_EQ(anmelden("chef@beispiel.de", "falsch", fall.fremde[c]).status, 401);
        auto gebremst = anmelden("chef@beispiel.de", PASSWORT, fall.besitzer);
        EXPECT_EQ(gebremst.status, 429);
        EXPECT_EQ(gebremst.koerper, R"({"fehler":"zu_viele_versuche","meldung":"Zu viele Fehlversuche für )"
                                    R"(dieses Konto. Bitte 10 Sekunden warten."})");
        // Ten seconds later (the failures made older), the owner signs in.
        sql("UPDATE fehlversuche SET ts='" + lib::zeitpunkt_in_sekunden(-11) + "'");
        EXPECT_EQ(anmelden("chef@beispiel.de", PASSWORT, fall.besitzer).status, 200);
        // A failure restarts the wait.
        EXPECT_EQ(anmelden("chef@beispiel.de", "falsch", fall.noch_einer).status, 401);
        EXPECT_EQ(anmelden("chef@beispiel.de", PASSWORT, fall.besitzer).status, 429);
    }
}

// A burst of wrong passwords: the limit holds also when all of them arrive at once, and a right
// password in the same burst does not slip through once the limit is used up.
TEST_F(AnmeldungTest, ParalleleFehlversucheHaltenDieGrenze) {
    starten();
    std::vector<test::HttpAntwort> antworten(61);
    std::vector<std::thread> faeden;
    for (int i = 0; i < 61; ++i)
        faeden.emplace_back([&, i] {
            antworten[i] = anmelden("chef@beispiel.de", i == 60 ? PASSWORT : "falsch", "203.0.113.9");
        });
    for (auto& f : faeden)
        f.join();
    int falsch = 0, gesperrt = 0, angemeldet = 0;
    for (const auto& a : antworten) {
        falsch += a.status == 401;
        gesperrt += a.status == 429;
        angemeldet += a.status == 200;
    }
    // Each 401 is one password check; the limit allows five in the window.
    EXPECT_LE(falsch, 5);
    EXPECT_EQ(falsch + gesperrt + angemeldet, 61);
    EXPECT_EQ(zahl("SELECT count(*) FROM protokoll WHERE aktion='anmeldung_falsch'"), falsch);
    if (falsch == 5) {
        EXPECT_EQ(angemeldet, 0);
    }
}

// Clients on this machine without a proxy header all share one address; wrong passwords there count
// for the e-mail only, which slows past its bound and locks nobody: not another account, and not the
// address itself after five.
TEST_F(AnmeldungTest, LokaleFehlversucheZaehlenNurFuerDieEMail) {
    starten();
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(anmelden("niemand@beispiel.de", "falsch").status, 401);
    EXPECT_EQ(anmelden("chef@beispiel.de", PASSWORT).status, 200);
    EXPECT_EQ(zahl("SELECT count(*) FROM fehlversuche WHERE schluessel NOT LIKE 'email:%'"), 0);
    EXPECT_EQ(zahl("SELECT count(*) FROM fehlversuche WHERE schluessel='email:niemand@beispiel.de'"), 6);
}

TEST_F(AnmeldungTest, AlterHashWirdErsetzt) {
    crypt_data daten{};
    const char* salz = crypt_gensalt_rn("$2b$", 4, nullptr, 0, daten.setting, sizeof daten.setting);
    ASSERT_NE(salz, nullptr);
    std::string bcrypt = crypt_r("alt-passwort-1", salz, &daten);
    ASSERT_EQ(bcrypt.rfind("$2b$", 0), 0u);
    test::konto_anlegen(
        db_pfad,
        {.id = "alt", .email = "alt@beispiel.de", .passwort_hash = bcrypt, .email_bestaetigt_at = "t"});
    starten();
    EXPECT_EQ(anmelden("alt@beispiel.de", "falsch", "192.0.2.1").status, 401);
    EXPECT_EQ(wert("SELECT substr(passwort_hash, 1, 4) FROM konten WHERE id='alt'"), "$2b$");
    EXPECT_EQ(anmelden("alt@beispiel.de", "alt-passwort-1", "192.0.2.2").status, 200);
    std::string neu = wert("SELECT passwort_hash FROM konten WHERE id='alt'");
    EXPECT_EQ(neu.rfind("$argon2id$v=19$m=19456,t=2,p=1$", 0), 0u) << neu;
    EXPECT_EQ(anmelden("alt@beispiel.de", "alt-passwort-1", "192.0.2.3").status, 200);
}

TEST_F(AnmeldungTest, ProgrammTokenUndPruefSitzung) {
    std::string token = "zxpr_" + lib::zufall_kennung(32);
    std::string abgelaufen = "zxpr_" + lib::zufall_kennung(32);
    std::string eng = "zxpr_" + lib::zufall_kennung(32);
    std::string pruef = lib::zufall_kennung(32);
    {
        SQLite::Database db(db_pfad, SQLite::OPEN_READWRITE);
        auto token_anlegen = [&](const std::string& id, const std::string& t, const std::string& bereich,
                                 const std::string& ablauf) {
            SQLite::Statement s(
                db, "INSERT INTO programm_tokens(id, konto_id, name, token_hash, bereich, erstellt_at, "
                    "laeuft_ab_at) VALUES (?1, 'chef', 'n', ?2, ?3, 't', ?4)");
            s.bind(1, id);
            s.bind(2, lib::sha256_hex(t));
            s.bind(3, bereich);
            s.bind(4, ablauf);
            s.exec();
        };
        token_anlegen("p1", token, "/v1/", lib::zeitpunkt_in_sekunden(3600));
        token_anlegen("p2", abgelaufen, "/v1/", lib::zeitpunkt_in_sekunden(-1));
        token_anlegen("p3", eng, "/api/v1/ic", lib::zeitpunkt_in_sekunden(3600));
        test::sitzung_anlegen(db, {.konto = "mitglied",
                                   .id = "pruef-0011223344556677",
                                   .geraet = "g1",
                                   .token = pruef,
                                   .ablauf_at = lib::zeitpunkt_in_sekunden(600)});
    }
    starten();
    auto bereich = test::anfrage(port, "GET", "/api/v1/ich", {.token = token});
    EXPECT_EQ(bereich.status, 403);
    EXPECT_EQ(bereich.koerper,
              R"({"fehler":"token_bereich","meldung":"Dieses Programm-Token gilt nur für die )"
              R"(Programm-Schnittstelle."})");
    auto alt = test::anfrage(port, "GET", "/api/v1/ich", {.token = abgelaufen});
    EXPECT_EQ(alt.status, 401);
    EXPECT_EQ(fehler_von(alt), "token_abgelaufen");
    // An area matches only at a "/" boundary.
    EXPECT_EQ(fehler_von(test::anfrage(port, "GET", "/api/v1/ich", {.token = eng})), "token_bereich");

    auto lesen = test::anfrage(port, "GET", "/api/v1/ich", {.token = pruef});
    EXPECT_EQ(lesen.status, 200);
    EXPECT_EQ(json::parse(lesen.koerper)["konto"]["id"], "mitglied");
    auto schreiben = test::anfrage(port, "POST", "/api/v1/abmelden", {.token = pruef});
    EXPECT_EQ(schreiben.status, 403);
    EXPECT_EQ(schreiben.koerper, R"({"fehler":"pruef_sitzung","meldung":"Prüf-Sitzung: nur lesen."})");
    EXPECT_EQ(zahl("SELECT count(*) FROM sitzungen WHERE id LIKE 'pruef-%'"), 1);
}

TEST_F(AnmeldungTest, EreignisStromBrauchtAnmeldungUndBeginntMitVerbunden) {
    starten();
    auto ohne = test::anfrage(port, "GET", "/api/v1/ereignisse");
    EXPECT_EQ(ohne.status, 401);
    EXPECT_EQ(ohne.koerper, R"({"fehler":"nicht_angemeldet","meldung":"Bitte anmelden."})");

    auto a = anmelden("m@beispiel.de", PASSWORT);
    ASSERT_EQ(a.status, 200);
    std::string token = json::parse(a.koerper)["sitzung"];
    test::StromLeser strom(port, "/api/v1/ereignisse", {.cookie = token});
    EXPECT_EQ(strom.status(), 200);
    EXPECT_EQ(strom.kopf().at("content-type"), "text/event-stream");
    EXPECT_EQ(strom.kopf().at("cache-control"), "no-cache");
    auto erster = strom.naechster_rahmen(std::chrono::seconds(5));
    ASSERT_TRUE(erster.has_value());
    EXPECT_EQ(*erster,
              "event: verbunden\ndata: {\"art\":\"verbunden\",\"sprache\":\"de\",\"thema\":\"dunkel\"}\n\n");
}

TEST_F(AnmeldungTest, FalscheKoerperWerdenAbgelehnt) {
    starten();
    struct Fall {
        const char* typ;
        const char* koerper;
        int status;
    };
    const Fall faelle[] = {
        {"text/plain", R"({"email":"a","passwort":"b"})", 415},
        {"application/json", R"({"email":"a","passwort":)", 400},
        {"application/json", R"({"email":"a","email":"b","passwort":"c"})", 400},
        {"application/json", R"({"email":"a"})", 422},
        {"application/json", R"({"email":"a","passwort":5})", 422},
        {"application/json", R"({"email":"a","passwort":"b","geraet":{"art":5}})", 422},
    };
    for (const auto& f : faelle) {
        auto a = test::anfrage(port, "POST", "/api/v1/anmeldung", {.koerper = f.koerper, .typ = f.typ});
        EXPECT_EQ(a.status, f.status) << f.koerper;
        EXPECT_EQ(a.kopf["content-type"], "text/plain; charset=utf-8") << f.koerper;
    }
    auto a = test::anfrage(port, "POST", "/api/v1/anmeldung", {.koerper = "{}", .typ = "text/plain"});
    EXPECT_EQ(a.koerper, "Expected request with `Content-Type: application/json`");
    EXPECT_EQ(zahl("SELECT count(*) FROM fehlversuche"), 0);
}

} // namespace
