// The connector tools in process against fake GitHub, Gmail, Calendar, Drive and Graph servers on
// 127.0.0.1: the requests each call makes (or does not make), and the texts it gives the model.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include "db/db.hpp"
#include "ereignisse/ereignisse.hpp"
#include "fake_anbieter.hpp"
#include "http/http.hpp"
#include "konnektoren/konnektoren.hpp"
#include "lib/lib.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* NUMMER_FEHLT = "Feld „nummer“ fehlt.";
constexpr const char* REPO_UNGUELTIG = "Feld „repo“ ungültig (owner/name).";

// "fehler:" before a failure text, so a test sees which of the two a call gave.
std::string ergebnis(const konnektoren::TextOderFehler& e) {
    if (auto* f = std::get_if<konnektoren::Fehlertext>(&e))
        return "fehler:" + f->text;
    return std::get<std::string>(e);
}

std::string base64url_lesen(std::string text) {
    for (char& c : text)
        c = c == '-' ? '+' : c == '_' ? '/' : c;
    while (text.size() % 4)
        text += '=';
    return basis::base64_lesen(text).value_or("<kein base64>");
}

std::vector<std::string> ziele(test::FakeAnbieter& fake) {
    std::vector<std::string> aus;
    for (const auto& a : fake.anfragen())
        aus.push_back(a.methode + " " + a.ziel);
    return aus;
}

class KonnektorWerkzeuge : public ::testing::Test {
  protected:
    test::TempOrdner ordner;
    ereignisse::ServerZustand zustand = ereignisse::zustand_anlegen(ordner / "zelta.db", konfig());
    test::FakeAnbieter github, google, microsoft;

    ereignisse::ServerKonfig konfig() {
        ereignisse::ServerKonfig k;
        k.arbeit = ordner / "arbeit";
        return k;
    }

    void SetUp() override {
        test::konto_anlegen(zustand, {.id = "a"});
        test::konto_anlegen(zustand, {.id = "b"});
        const int64_t spaeter = lib::jetzt_ms() / 1000 + 3600;
        for (auto [art, fake] : {std::pair{"github", &github}, std::pair{"google", &google},
                                 std::pair{"microsoft", &microsoft}}) {
            {
                auto db = zustand.db();
                db::einstellung_setzen(db.verbindung(), std::string("konnektor.") + art + ".api",
                                       fake->basis());
            }
            json zugang{{"access_token", std::string("tok-") + art}};
            if (std::string(art) != "github")
                zugang["ablauf"] = spaeter;
            ASSERT_FALSE(konnektoren::zugang_speichern(zustand, "a", art, zugang, std::nullopt));
        }
        fs::create_directories(arbeit() / "berichte");
    }

    std::string rufen(const std::string& name, const json& argumente, const std::string& konto = "a") {
        return ergebnis(konnektoren::werkzeug_ausfuehren(zustand, konto, name, argumente));
    }

    fs::path arbeit() { return fs::path(ordner / "arbeit") / "a"; }

    void datei(const std::string& pfad, const std::string& inhalt) {
        std::ofstream(arbeit() / pfad, std::ios::binary) << inhalt;
    }
};

TEST_F(KonnektorWerkzeuge, NamenWerdenGenauVerglichen) {
    struct Fall {
        std::string name, erwartet;
    };
    for (const Fall& f :
         {Fall{"github", "fehler:Werkzeug unbekannt."}, Fall{"", "fehler:Werkzeug unbekannt."},
          Fall{"google__kontakte", "fehler:Werkzeug „google__kontakte“ gibt es nicht."},
          Fall{"Github__repos", "fehler:Werkzeug „Github__repos“ gibt es nicht."},
          Fall{"github__repos ", "fehler:Werkzeug „github__repos “ gibt es nicht."},
          Fall{"__", "fehler:Werkzeug „__“ gibt es nicht."}}) {
        SCOPED_TRACE(f.name);
        EXPECT_EQ(rufen(f.name, json::object()), f.erwartet);
    }
    EXPECT_TRUE(github.anfragen().empty());
    EXPECT_TRUE(google.anfragen().empty());
}

TEST_F(KonnektorWerkzeuge, IssueLesenMachtZweiAnfragen) {
    github.antworten({test::json_skript(200, R"({"number":7,"title":"Absturz","user":{"login":"anna"},
                                                 "state":"open","body":"Beim Start."})"),
                      test::json_skript(200, R"([{"user":{"login":"bert"},"body":"Bestätigt."},
                                                 {"user":null,"body":"Auch hier."}])")});
    EXPECT_EQ(rufen("github__issue_lesen", {{"repo", "o/r"}, {"nummer", "+42"}}),
              "#42 Absturz\nvon anna · open\n\nBeim Start.\n\n— bert: Bestätigt.\n\n— : Auch hier.");
    auto a = github.anfragen();
    ASSERT_EQ(ziele(github),
              (std::vector<std::string>{"GET /repos/o/r/issues/42", "GET /repos/o/r/issues/42/comments"}));
    EXPECT_EQ(a[0].kopf["authorization"], "Bearer tok-github");
    EXPECT_EQ(a[0].kopf["accept"], "application/vnd.github+json");
    EXPECT_EQ(a[0].kopf["x-github-api-version"], "2022-11-28");
}

TEST_F(KonnektorWerkzeuge, NummerUndRepoFalschOhneAnfrage) {
    struct Fall {
        json argumente;
        const char* erwartet;
    };
    const std::vector<Fall> faelle = {
        {{{"repo", "o/r"}, {"nummer", 42.5}}, NUMMER_FEHLT},
        {{{"repo", "o/r"}, {"nummer", 7.0}}, NUMMER_FEHLT},
        {{{"repo", "o/r"}, {"nummer", " 42"}}, NUMMER_FEHLT},
        {{{"repo", "o/r"}, {"nummer", "42 "}}, NUMMER_FEHLT},
        {{{"repo", "o/r"}, {"nummer", "4x2"}}, NUMMER_FEHLT},
        {{{"repo", "o/r"}, {"nummer", ""}}, NUMMER_FEHLT},
        {{{"repo", "o/r"}, {"nummer", "+"}}, NUMMER_FEHLT},
        {{{"repo", "o/r"}, {"nummer", "+-3"}}, NUMMER_FEHLT},
        {{{"repo", "o/r"}, {"nummer", true}}, NUMMER_FEHLT},
        {{{"repo", "o/r"}, {"nummer", 9223372036854775808ull}}, NUMMER_FEHLT},
        {{{"repo", "o/r"}, {"nummer", "9223372036854775808"}}, NUMMER_FEHLT},
        {{{"repo", "o/r"}}, NUMMER_FEHLT},
        {json::array({42}), NUMMER_FEHLT},
        {{{"repo", "o/r/../../user"}, {"nummer", 1}}, REPO_UNGUELTIG},
        {{{"repo", "../user"}, {"nummer", 1}}, REPO_UNGUELTIG},
        {{{"repo", "o/.."}, {"nummer", 1}}, REPO_UNGUELTIG},
        {{{"repo", "./r"}, {"nummer", 1}}, REPO_UNGUELTIG},
        {{{"repo", "o/r?x=1"}, {"nummer", 1}}, REPO_UNGUELTIG},
        {{{"repo", "o/r%2F.."}, {"nummer", 1}}, REPO_UNGUELTIG},
        {{{"repo", "o"}, {"nummer", 1}}, REPO_UNGUELTIG},
        {{{"nummer", 1}}, REPO_UNGUELTIG},
    };
    for (const char* werkzeug : {"github__issue_lesen", "github__pr_lesen", "github__kommentieren"})
        for (const Fall& f : faelle) {
            SCOPED_TRACE(std::string(werkzeug) + " " + f.argumente.dump());
            EXPECT_EQ(rufen(werkzeug, f.argumente), std::string("fehler:") + f.erwartet);
        }
    for (const char* werkzeug : {"github__issues", "github__prs"})
        EXPECT_EQ(rufen(werkzeug, {{"repo", "o/r/../../user"}}), std::string("fehler:") + REPO_UNGUELTIG);
    EXPECT_TRUE(github.anfragen().empty());
}

TEST_F(KonnektorWerkzeuge, GueltigeNummernGehenInDenPfad) {
    github.antworten({test::json_skript(201, R"({"html_url":"https://x/c/1"})")});
    for (const json& nummer : {json(42), json("42"), json("+42"), json(-3), json("-3")})
        EXPECT_EQ(rufen("github__kommentieren",
                        {{"repo", "My-Org.x/re_po"}, {"nummer", nummer}, {"text", "Danke"}}),
                  "Kommentar geschrieben: https://x/c/1");
    auto a = github.anfragen();
    ASSERT_EQ(a.size(), 5u);
    EXPECT_EQ(a[0].ziel, "/repos/My-Org.x/re_po/issues/42/comments");
    EXPECT_EQ(a[2].ziel, "/repos/My-Org.x/re_po/issues/42/comments");
    EXPECT_EQ(a[3].ziel, "/repos/My-Org.x/re_po/issues/-3/comments");
    EXPECT_EQ(a[0].methode, "POST");
    EXPECT_EQ(a[0].kopf["content-type"], "application/json");
    EXPECT_EQ(a[0].koerper, R"({"body":"Danke"})");
}

TEST_F(KonnektorWerkzeuge, PullRequestUndListen) {
    github.antworten(
        {test::json_skript(200, R"({"title":"Neu","user":{"login":"c"},"state":"closed","body":null})"),
         test::json_skript(200, R"([{"filename":"a.cpp","additions":3,"deletions":1},{"filename":"b"}])"),
         test::json_skript(200, "[]")});
    EXPECT_EQ(rufen("github__pr_lesen", {{"repo", "o/r"}, {"nummer", 5}}),
              "#5 Neu\nvon c · closed\n\n\n\nGeänderte Dateien:\n- a.cpp (+3 −1)\n- b (+null −null)");
    EXPECT_EQ(ziele(github),
              (std::vector<std::string>{"GET /repos/o/r/pulls/5", "GET /repos/o/r/pulls/5/files",
                                        "GET /repos/o/r/issues/5/comments"}));

    // A failing later request leaves only its own text.
    test::FakeAnbieter zweiter;
    {
        auto db = zustand.db();
        db::einstellung_setzen(db.verbindung(), "konnektor.github.api", zweiter.basis());
    }
    zweiter.antworten(
        {test::json_skript(200, R"({"title":"Neu"})"), test::json_skript(404, R"({"message":"Not Found"})")});
    EXPECT_EQ(rufen("github__pr_lesen", {{"repo", "o/r"}, {"nummer", 5}}),
              R"(fehler:github antwortet mit 404 Not Found: {"message":"Not Found"})");
    EXPECT_EQ(zweiter.anfragen().size(), 2u);

    test::FakeAnbieter dritter;
    {
        auto db = zustand.db();
        db::einstellung_setzen(db.verbindung(), "konnektor.github.api", dritter.basis());
    }
    dritter.antworten(
        {test::json_skript(200, R"([{"full_name":"o/r","description":null,"html_url":"u"}])"),
         test::json_skript(200, R"([{"number":3,"title":"T","user":{"login":"x"},"html_url":"h"},
                                                  {"title":"ohne"}])"),
         test::json_skript(200, R"({"text":"kein Array"})")});
    EXPECT_EQ(rufen("github__repos", json::object()), "- o/r ·  · u");
    EXPECT_EQ(rufen("github__issues", {{"repo", "o/r"}}), "- #3 T (x) · h\n- #null ohne () · ");
    EXPECT_EQ(rufen("github__prs", {{"repo", "o/r"}}), "Keine offenen Einträge.");
    EXPECT_EQ(ziele(dritter), (std::vector<std::string>{"GET /user/repos?per_page=30&sort=updated",
                                                        "GET /repos/o/r/issues?state=open&per_page=20",
                                                        "GET /repos/o/r/pulls?state=open&per_page=20"}));
}

TEST_F(KonnektorWerkzeuge, LangerIssueTextWirdGekuerzt) {
    for (auto [laenge, gekuerzt] : {std::pair{size_t(24000), false}, std::pair{size_t(30000), true}}) {
        test::FakeAnbieter fake;
        {
            auto db = zustand.db();
            db::einstellung_setzen(db.verbindung(), "konnektor.github.api", fake.basis());
        }
        // "#1 \nvon  · \n\n" is 14 bytes; the body fills the rest.
        const std::string koerper(laenge - 14, 'x');
        fake.antworten(
            {test::json_skript(200, json{{"body", koerper}}.dump()), test::json_skript(200, "[]")});
        std::string text = rufen("github__issue_lesen", {{"repo", "o/r"}, {"nummer", 1}});
        if (!gekuerzt) {
            EXPECT_EQ(text.size(), laenge);
            continue;
        }
        EXPECT_LT(text.size(), laenge);
        EXPECT_EQ(text.substr(0, 14), "#1 \nvon  · \n\n");
        EXPECT_EQ(text.substr(text.size() - 100), std::string(100, 'x'));
    }
}

TEST_F(KonnektorWerkzeuge, OhneVerbindungDieMeldungDerKonnektorenSeite) {
    EXPECT_EQ(rufen("github__repos", json::object(), "b"),
              "fehler:github ist nicht verbunden (Konnektoren-Seite).");
    EXPECT_EQ(rufen("microsoft__mail_suchen", {{"frage", "x"}}, "b"),
              "fehler:microsoft ist nicht verbunden (Konnektoren-Seite).");
    EXPECT_TRUE(github.anfragen().empty());
}

TEST_F(KonnektorWerkzeuge, GmailSucheUeberZwoelfIds) {
    json liste{{"messages", json::array()}};
    for (int i = 1; i <= 12; ++i)
        liste["messages"].push_back({{"id", "m" + std::to_string(i)}, {"threadId", "t"}});
    std::vector<test::Skript> skripte{test::json_skript(200, liste.dump())};
    for (int i = 1; i <= 10; ++i)
        skripte.push_back(test::json_skript(
            200, json{{"id", "m" + std::to_string(i)},
                      {"snippet", "Auszug " + std::to_string(i)},
                      {"payload",
                       {{"headers",
                         json::array({{{"name", "from"}, {"value", "x@y.de"}},
                                      {{"name", "SUBJECT"}, {"value", "Betreff " + std::to_string(i)}}})}}}}
                     .dump()));
    google.antworten(skripte);
    std::string text = rufen("google__mail_suchen", {{"frage", "from:x rechnung März"}});
    auto a = ziele(google);
    ASSERT_EQ(a.size(), 11u);
    EXPECT_EQ(a[0], "GET /gmail/v1/users/me/messages?maxResults=10&q=from%3Ax%20rechnung%20M%C3%A4rz");
    EXPECT_EQ(a[10], "GET /gmail/v1/users/me/messages/m10?format=metadata&metadataHeaders=Subject&"
                     "metadataHeaders=From&metadataHeaders=Date");
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 19);
    EXPECT_EQ(text.substr(0, text.find('\n', text.find('\n') + 1)),
              "- id m1 ·  · x@y.de · Betreff 1\n  Auszug 1");
    EXPECT_EQ(text.find("m11"), std::string::npos);
    EXPECT_EQ(google.anfragen()[1].kopf["authorization"], "Bearer tok-google");
    EXPECT_NE(google.anfragen()[1].kopf["accept"], "application/vnd.github+json");
    EXPECT_EQ(google.anfragen()[1].kopf.count("x-github-api-version"), 0u);
}

TEST_F(KonnektorWerkzeuge, GmailSucheLeerUndAbbruch) {
    google.antworten({test::json_skript(200, R"({"resultSizeEstimate":0})")});
    EXPECT_EQ(rufen("google__mail_suchen", json::object()), "Keine Mails gefunden.");
    EXPECT_EQ(ziele(google), (std::vector<std::string>{"GET /gmail/v1/users/me/messages?maxResults=10&q="}));

    test::FakeAnbieter fake;
    {
        auto db = zustand.db();
        db::einstellung_setzen(db.verbindung(), "konnektor.google.api", fake.basis());
    }
    fake.antworten({test::json_skript(200, R"({"messages":[{"id":"1"},{"id":"2"},{"id":"3"},{"id":"4"}]})"),
                    test::json_skript(200, "{}"), test::json_skript(200, "{}"),
                    test::json_skript(500, "kaputt")});
    EXPECT_EQ(rufen("google__mail_suchen", {{"frage", "x"}}),
              "fehler:google antwortet mit 500 Internal Server Error: kaputt");
    EXPECT_EQ(fake.anfragen().size(), 4u);
}

TEST_F(KonnektorWerkzeuge, GmailLesenNimmtDenKlartext) {
    auto b64url = [](const std::string& t) {
        std::string s = basis::base64(t);
        for (char& c : s)
            c = c == '+' ? '-' : c == '/' ? '_' : c;
        return s; // with its "=": they are dropped before decoding
    };
    json verschachtelt{
        {"snippet", "Auszug"},
        {"payload",
         {{"mimeType", "multipart/mixed"},
          {"headers",
           json::array({{{"name", "From"}, {"value", "a@b.de"}}, {{"name", "Subject"}, {"value", "Hallo"}}})},
          {"parts",
           json::array(
               {{{"mimeType", "multipart/alternative"},
                 {"parts", json::array({{{"mimeType", "text/html"}, {"body", {{"data", b64url("<b>x</b>")}}}},
                                        {{"mimeType", "text/plain"},
                                         {"body", {{"data", b64url("Grüße\n\xff?")}}}}})}}})}}}};
    json nur_html{{"snippet", "nur Auszug"},
                  {"payload", {{"mimeType", "text/html"}, {"body", {{"data", b64url("<p>x</p>")}}}}}};
    json kaputt{
        {"snippet", "Ersatz"},
        {"payload",
         {{"mimeType", "text/plain"},
          {"body", {{"data", "ab+c"}}},
          {"parts", json::array({{{"mimeType", "text/plain"}, {"body", {{"data", b64url("innen")}}}}})}}}};
    json geschwister{
        {"snippet", "Ersatz"},
        {"payload",
         {{"parts",
           json::array({{{"mimeType", "text/plain"}, {"body", {{"data", "QR"}}}}, // set bits past the "A"
                        {{"mimeType", "text/plain"}, {"body", {{"data", b64url("zweiter")}}}}})}}}};
    google.antworten({test::json_skript(200, verschachtelt.dump()), test::json_skript(200, nur_html.dump()),
                      test::json_skript(200, kaputt.dump()), test::json_skript(200, geschwister.dump())});
    EXPECT_EQ(rufen("google__mail_lesen", {{"id", "a/b"}}),
              "Von: a@b.de\nBetreff: Hallo\nDatum: \n\nGrüße\n\xEF\xBF\xBD?");
    EXPECT_EQ(rufen("google__mail_lesen", {{"id", "x"}}), "Von: \nBetreff: \nDatum: \n\nnur Auszug");
    // An undecodable plain part is not searched past: the excerpt stands in.
    EXPECT_EQ(rufen("google__mail_lesen", {{"id", "x"}}), "Von: \nBetreff: \nDatum: \n\nErsatz");
    // A part that yields nothing lets the next one in document order be tried.
    EXPECT_EQ(rufen("google__mail_lesen", {{"id", "x"}}), "Von: \nBetreff: \nDatum: \n\nzweiter");
    EXPECT_EQ(google.anfragen()[0].ziel, "/gmail/v1/users/me/messages/a%2Fb?format=full");
}

TEST_F(KonnektorWerkzeuge, GmailEntwurfMitKodiertemBetreff) {
    google.antworten({test::json_skript(200, R"({"id":"r-1","message":{"id":"m"}})")});
    EXPECT_EQ(rufen("google__mail_entwurf", {{"an", "bert@beispiel.de"},
                                             {"betreff", "Grüße aus Köln"},
                                             {"text", "Hallo Bert,\nbis bald."}}),
              "Entwurf angelegt (id r-1), nicht gesendet.");
    auto a = google.anfragen();
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].methode + " " + a[0].ziel, "POST /gmail/v1/users/me/drafts");
    EXPECT_EQ(a[0].kopf["content-type"], "application/json");
    json koerper = json::parse(a[0].koerper);
    const json erwartet = {{"message", {{"raw", koerper["message"]["raw"]}}}};
    ASSERT_EQ(a[0].koerper, erwartet.dump());
    const std::string raw = koerper["message"]["raw"];
    EXPECT_EQ(raw.find_first_of("+/="), std::string::npos);
    EXPECT_EQ(base64url_lesen(raw), "To: bert@beispiel.de\r\n"
                                    "Subject: =?UTF-8?B?R3LDvMOfZSBhdXMgS8O2bG4=?=\r\n"
                                    "Content-Type: text/plain; charset=UTF-8\r\n"
                                    "\r\n"
                                    "Hallo Bert,\nbis bald.");

    for (const char* an : {"x@y.de\r\nBcc: fremd@z.de", "x@y.de\nBcc: fremd@z.de", "x@y.de\r"}) {
        EXPECT_EQ(rufen("google__mail_entwurf", {{"an", an}, {"betreff", "b"}, {"text", "t"}}),
                  "fehler:Feld „an“ ungültig.");
        EXPECT_EQ(rufen("microsoft__mail_entwurf", {{"an", an}, {"betreff", "b"}, {"text", "t"}}),
                  "fehler:Feld „an“ ungültig.");
    }
    EXPECT_EQ(google.anfragen().size(), 1u);
    EXPECT_TRUE(microsoft.anfragen().empty());
}

TEST_F(KonnektorWerkzeuge, OutlookMail) {
    microsoft.antworten(
        {test::json_skript(
             200, R"({"value":[{"id":"A1","subject":"Rechnung","receivedDateTime":"2026-12-01T10:00:00Z",
                                              "from":{"emailAddress":{"address":"x@y.de"}},"bodyPreview":"Bitte zahlen"},
                                             {"id":"A2"}]})"),
         test::json_skript(
             200, R"({"subject":"S","body":{"contentType":"html","content":"<p>Hallo <b>du</b></p>"}})"),
         test::json_skript(200, R"({"subject":"S","body":{"contentType":"HTML","content":"<p>roh</p>"}})"),
         test::json_skript(201, R"({"id":"E9"})")});
    EXPECT_EQ(rufen("microsoft__mail_suchen", {{"frage", R"(Rechnung "März" \)"}}),
              "- id A1 · 2026-12-01T10:00:00Z · x@y.de · Rechnung\n  Bitte zahlen\n- id A2 ·  ·  · \n  ");
    std::string html = rufen("microsoft__mail_lesen", {{"id", "A1"}});
    EXPECT_EQ(html.substr(0, html.find("\n\n") + 2), "Von: \nBetreff: S\nDatum: \n\n");
    EXPECT_EQ(html.find('<'), std::string::npos);
    EXPECT_NE(html.find("Hallo"), std::string::npos);
    EXPECT_EQ(rufen("microsoft__mail_lesen", {{"id", "A1"}}), "Von: \nBetreff: S\nDatum: \n\n<p>roh</p>");
    EXPECT_EQ(rufen("microsoft__mail_entwurf", {{"an", "b@c.de"}, {"betreff", "Hi"}, {"text", "Text"}}),
              "Entwurf angelegt (id E9), nicht gesendet.");
    auto a = microsoft.anfragen();
    ASSERT_EQ(a.size(), 4u);
    // Quote and backslash of the model's text are escaped inside the quoted search term.
    EXPECT_EQ(a[0].ziel, "/me/messages?$top=10&$select=id,subject,from,receivedDateTime,bodyPreview&$search="
                         "%22Rechnung%20%5C%22M%C3%A4rz%5C%22%20%5C%5C%22");
    EXPECT_EQ(a[1].ziel, "/me/messages/A1?$select=subject,from,receivedDateTime,body");
    EXPECT_EQ(a[3].methode + " " + a[3].ziel, "POST /me/messages");
    EXPECT_EQ(a[3].koerper, R"({"body":{"content":"Text","contentType":"Text"},"subject":"Hi",)"
                            R"("toRecipients":[{"emailAddress":{"address":"b@c.de"}}]})");
}

TEST_F(KonnektorWerkzeuge, Kalender) {
    google.antworten({test::json_skript(200, R"({"items":[
        {"start":{"date":"2026-12-24"},"end":{"date":"2026-12-25"},"summary":"Ferien"},
        {"start":{"dateTime":"2026-12-01T09:00:00+01:00","date":"x"},"end":{"dateTime":null,"date":"y"},"location":"Raum 2"},
        {"summary":"S","location":""}, 5]})"),
                      test::json_skript(200, "{}")});
    EXPECT_EQ(
        rufen("google__kalender_termine", {{"von", "2026-12-01T00:00:00+01:00"}, {"bis", ""}}),
        "- 2026-12-24 – 2026-12-25: Ferien\n- 2026-12-01T09:00:00+01:00 – :  (Raum 2)\n-  – : S ()\n-  – : ");
    EXPECT_EQ(rufen("google__termin_anlegen",
                    {{"titel", "Planung"}, {"start", "s"}, {"ende", "e"}, {"ort", {{"x", 1}}}}),
              "Termin angelegt: Planung (id ?).");
    auto a = google.anfragen();
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(a[0].ziel,
              "/calendar/v3/calendars/primary/events?singleEvents=true&orderBy=startTime&maxResults=20&"
              "timeMin=2026-12-01T00%3A00%3A00%2B01%3A00&timeMax=");
    EXPECT_EQ(a[1].koerper,
              R"({"end":{"dateTime":"e"},"location":{"x":1},"start":{"dateTime":"s"},"summary":"Planung"})");

    microsoft.antworten({test::json_skript(200, R"({"value":[{"start":{"dateTime":"a"},"end":{"dateTime":"b"},
                                                               "subject":"Jour fixe","location":{"displayName":"R"}},
                                                              {"start":{"date":"d"}}]})"),
                         test::json_skript(201, R"({"id":"ev1"})")});
    EXPECT_EQ(rufen("microsoft__kalender_termine", json::object()), "- a – b: Jour fixe\n-  – : ");
    EXPECT_EQ(rufen("microsoft__termin_anlegen", {{"titel", "T"}, {"start", "s"}, {"ende", "e"}, {"ort", 3}}),
              "Termin angelegt: T (id ev1).");
    auto m = microsoft.anfragen();
    ASSERT_EQ(m.size(), 2u);
    // Without arguments: from now to now plus seven days, as UTC with milliseconds.
    auto paare = http::abfrage_paare(m[0].ziel.substr(m[0].ziel.find('?') + 1));
    ASSERT_EQ(paare.size(), 3u);
    auto von = lib::rfc3339_ms(paare[1].second), bis = lib::rfc3339_ms(paare[2].second);
    ASSERT_TRUE(von && bis);
    EXPECT_EQ(paare[1].second.size(), 24u);
    EXPECT_EQ(paare[1].second.back(), 'Z');
    EXPECT_NEAR(static_cast<double>(*von), static_cast<double>(lib::jetzt_ms()), 10000.0);
    EXPECT_NEAR(static_cast<double>(*bis - *von), 604800000.0, 2000.0);
    EXPECT_EQ(m[1].koerper, R"({"end":{"dateTime":"e","timeZone":"UTC"},"location":{"displayName":""},)"
                            R"("start":{"dateTime":"s","timeZone":"UTC"},"subject":"T"})");
}

TEST_F(KonnektorWerkzeuge, DateiSuche) {
    google.antworten({test::json_skript(200, R"({"files":[{"name":"a.pdf","mimeType":"application/pdf",
                                                           "modifiedTime":"m","webViewLink":"w"},{"name":"b"}]})")});
    microsoft.antworten(
        {test::json_skript(200, R"({"value":[{"name":"c","lastModifiedDateTime":"l","webUrl":"u"}]})"),
         test::json_skript(200, R"({"value":[]})")});
    EXPECT_EQ(rufen("google__drive_suchen", {{"frage", R"(Bob's \' Plan)"}}),
              "- a.pdf (application/pdf) · m · w\n- b () ·  · ");
    EXPECT_EQ(rufen("microsoft__onedrive_suchen", {{"frage", "Kunde's Angebot"}}), "- c · l · u");
    EXPECT_EQ(rufen("microsoft__onedrive_suchen", json::object()), "Keine Dateien gefunden.");
    // Backslash and apostrophe are both escaped, so the model's text cannot close the quoted value.
    EXPECT_EQ(google.anfragen()[0].ziel,
              "/drive/v3/files?pageSize=20&fields=files(id,name,mimeType,modifiedTime,webViewLink)&q="
              "name%20contains%20%27Bob%5C%27s%20%5C%5C%5C%27%20Plan%27%20and%20trashed%3Dfalse");
    EXPECT_EQ(ziele(microsoft),
              (std::vector<std::string>{"GET /me/drive/root/search(q='Kunde%27%27s%20Angebot')",
                                        "GET /me/drive/root/search(q='')"}));
}

TEST_F(KonnektorWerkzeuge, HochladenNachDriveUndOneDrive) {
    const std::string inhalt("PDF\0\r\n--zelta\xff", 14);
    datei("berichte/q3.pdf", inhalt);
    google.antworten({test::json_skript(200, R"({"id":"d1","name":"x"})")});
    microsoft.antworten({test::json_skript(201, R"({"name":"x"})")});
    EXPECT_EQ(rufen("google__drive_hochladen", {{"pfad", "berichte/q3.pdf"}, {"name", "Bericht März.pdf"}}),
              "Hochgeladen: Bericht März.pdf (14 Bytes, id d1).");
    EXPECT_EQ(rufen("microsoft__onedrive_hochladen", {{"pfad", "./berichte/q3.pdf"}, {"name", 5}}),
              "Hochgeladen: q3.pdf (14 Bytes, id ?).");

    auto g = google.anfragen();
    ASSERT_EQ(g.size(), 1u);
    EXPECT_EQ(g[0].methode + " " + g[0].ziel, "POST /upload/drive/v3/files?uploadType=multipart");
    const std::string typ = g[0].kopf["content-type"];
    ASSERT_EQ(typ.rfind("multipart/related; boundary=zelta", 0), 0u) << typ;
    const std::string grenze = typ.substr(typ.find('=') + 1);
    EXPECT_EQ(grenze.size(), 17u);
    EXPECT_EQ(grenze.find_first_not_of("0123456789abcdef", 5), std::string::npos);
    EXPECT_EQ(g[0].koerper, "--" + grenze + "\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n" +
                                R"({"name":"Bericht März.pdf"})" + "\r\n--" + grenze +
                                "\r\nContent-Type: application/octet-stream\r\n\r\n" + inhalt + "\r\n--" +
                                grenze + "--\r\n");

    auto m = microsoft.anfragen();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].methode + " " + m[0].ziel, "PUT /me/drive/root:/q3.pdf:/content");
    EXPECT_EQ(m[0].kopf["content-type"], "application/octet-stream");
    EXPECT_EQ(m[0].koerper, inhalt);
    EXPECT_EQ(m[0].kopf["authorization"], "Bearer tok-microsoft");
}

TEST_F(KonnektorWerkzeuge, HochladenAbgelehntOhneAnfrage) {
    fs::create_directories(ordner / "draussen");
    std::ofstream(fs::path(ordner / "draussen") / "geheim.txt") << "geheim";
    fs::create_symlink(fs::path(ordner / "draussen") / "geheim.txt", arbeit() / "link.txt");
    // Sparse: over the bound without writing 50 MiB.
    { std::ofstream gross(arbeit() / "gross.bin", std::ios::binary); }
    fs::resize_file(arbeit() / "gross.bin", konnektoren::HOCHLADEN_MAX + 1);
    const std::string aussen =
        "fehler:[ausserhalb_arbeitsordner] Pfad „../x.txt“ liegt außerhalb deines Arbeitsordners. / Path "
        "„../x.txt“ is outside your working folder.";
    struct Fall {
        json argumente;
        std::string erwartet;
    };
    for (const Fall& f : {
             Fall{{{"pfad", "../x.txt"}}, aussen},
             Fall{{{"pfad", 3}}, "fehler:Feld „pfad“ fehlt."},
             Fall{json::object(), "fehler:Feld „pfad“ fehlt."},
             Fall{{{"pfad", "fehlt.txt"}}, "fehler:Datei fehlt.txt: No such file or directory"},
             Fall{{{"pfad", "berichte"}}, "fehler:Datei berichte: Is a directory"},
             Fall{{{"pfad", "gross.bin"}}, "fehler:Datei zu groß zum Hochladen (höchstens 50 MB)."},
         }) {
        for (const char* werkzeug : {"google__drive_hochladen", "microsoft__onedrive_hochladen"}) {
            SCOPED_TRACE(std::string(werkzeug) + " " + f.argumente.dump());
            EXPECT_EQ(rufen(werkzeug, f.argumente), f.erwartet);
        }
    }
    EXPECT_EQ(rufen("google__drive_hochladen", {{"pfad", "link.txt"}}),
              "fehler:Pfad führt über eine Verknüpfung aus dem Arbeitsordner hinaus. Zugriff abgelehnt.");
    EXPECT_TRUE(google.anfragen().empty());
    EXPECT_TRUE(microsoft.anfragen().empty());
}

TEST_F(KonnektorWerkzeuge, ArgumenteOhneObjektSindLeer) {
    google.antworten({test::json_skript(204, "")});
    EXPECT_EQ(rufen("google__mail_entwurf", "kein Objekt"), "Entwurf angelegt (id ?), nicht gesendet.");
    auto a = google.anfragen();
    ASSERT_EQ(a.size(), 1u);
    const std::string raw = json::parse(a[0].koerper)["message"]["raw"];
    EXPECT_EQ(base64url_lesen(raw), "To: \r\nSubject: =?UTF-8?B?"
                                    "?=\r\nContent-Type: text/plain; charset=UTF-8\r\n\r\n");
}

} // namespace
