// The connectors page over the real server: overview, app credentials, OAuth sign-in with PKCE
// against a fake token endpoint and user-information API, the GitHub token and the removal.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/sha.h>

#include "fake_anbieter.hpp"
#include "http/http.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

namespace {

using nlohmann::json;

// The query pairs of an address in their order, decoded.
std::vector<std::pair<std::string, std::string>> paare(const std::string& adresse) {
    auto frage = adresse.find('?');
    return http::abfrage_paare(frage == std::string::npos ? "" : adresse.substr(frage + 1));
}

std::vector<std::pair<std::string, std::string>> form_paare(const std::string& koerper) {
    return http::abfrage_paare(koerper);
}

std::vector<std::string> namen_von(const std::vector<std::pair<std::string, std::string>>& liste) {
    std::vector<std::string> namen;
    for (const auto& [k, w] : liste)
        namen.push_back(k);
    return namen;
}

std::string wert_von(const std::vector<std::pair<std::string, std::string>>& liste, const std::string& name) {
    for (const auto& [k, w] : liste)
        if (k == name)
            return w;
    return "<fehlt>";
}

std::string base64url_sha256(const std::string& text) {
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d);
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string aus;
    uint32_t puffer = 0;
    int bits = 0;
    for (unsigned char c : d) {
        puffer = (puffer << 8) | c;
        bits += 8;
        while (bits >= 6) {
            aus += alphabet[(puffer >> (bits - 6)) & 63];
            bits -= 6;
        }
    }
    if (bits > 0)
        aus += alphabet[(puffer << (6 - bits)) & 63];
    return aus;
}

bool hex32(const std::string& text) {
    return text.size() == 32 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

class KonnektorenRouten : public test::ServerTest {
  protected:
    test::FakeAnbieter token_fake; // the provider's OAuth token endpoint
    test::FakeAnbieter api_fake;   // the provider's API (userinfo, GitHub /user)
    std::string anna, bert, chefin;

    void SetUp() override {
        SQLite::Database db = db::oeffnen(db_pfad);
        test::konto_anlegen(db, {.id = "anna"});
        test::konto_anlegen(db, {.id = "bert"});
        test::konto_anlegen(db, {.id = "chefin", .rolle = "staff"});
        anna = test::sitzung_anlegen(db, {.konto = "anna"});
        bert = test::sitzung_anlegen(db, {.konto = "bert"});
        chefin = test::sitzung_anlegen(db, {.konto = "chefin"});
        for (const char* art : {"google", "github"}) {
            db.exec(
                fmt::format("INSERT INTO einstellungen(schluessel, wert) VALUES ('konnektor.{}.api', '{}')",
                            art, api_fake.basis()));
        }
        db.exec(
            fmt::format("INSERT INTO einstellungen(schluessel, wert) VALUES ('konnektor.google.token', '{}')",
                        token_fake.basis() + "/token"));
        db.exec("INSERT INTO einstellungen(schluessel, wert) VALUES ('konnektor.google.auth', "
                "'https://anmeldung.beispiel/o/oauth2/v2/auth')");
        starten();
    }

    test::HttpAntwort app_setzen(const std::string& token, const std::string& art, const json& koerper) {
        return test::anfrage(port, "PUT", "/api/v1/konnektoren/" + art + "/app",
                             {.token = token, .koerper = koerper.dump()});
    }
    test::HttpAntwort verbinden(const std::string& token, const std::string& art,
                                const std::string& koerper = "") {
        test::Aufruf a{.token = token, .koerper = koerper};
        if (koerper.empty())
            a.typ = "";
        return test::anfrage(port, "POST", "/api/v1/konnektoren/" + art + "/verbinden", a);
    }
    test::HttpAntwort rueckweg(const std::string& cookie, const std::string& abfrage) {
        return test::anfrage(port, "GET", "/api/v1/konnektoren/rueckweg?" + abfrage, {.cookie = cookie});
    }
    json uebersicht(const std::string& token) {
        auto a = test::anfrage(port, "GET", "/api/v1/konnektoren", {.token = token});
        EXPECT_EQ(a.status, 200) << a.koerper;
        // Members in byte order: the text is what a sorted dump writes.
        EXPECT_EQ(a.koerper, json::parse(a.koerper).dump());
        return json::parse(a.koerper);
    }
};

TEST_F(KonnektorenRouten, UebersichtEinesFrischenKontos) {
    EXPECT_EQ(test::anfrage(port, "GET", "/api/v1/konnektoren").status, 401);
    json u = uebersicht(anna);
    EXPECT_EQ(u["staff"], false);
    ASSERT_EQ(u["konnektoren"].size(), 3u);
    const std::vector<std::tuple<std::string, bool, size_t>> soll = {
        {"google", false, 7}, {"microsoft", false, 7}, {"github", true, 6}};
    for (size_t i = 0; i < soll.size(); ++i) {
        const json& k = u["konnektoren"][i];
        EXPECT_EQ(k["art"], std::get<0>(soll[i]));
        EXPECT_EQ(k["einrichtbar"], std::get<1>(soll[i])) << k["art"];
        EXPECT_EQ(k["werkzeuge"].size(), std::get<2>(soll[i])) << k["art"];
        EXPECT_EQ(k["verbunden"], false);
        EXPECT_TRUE(k["name"].is_null() && k["meldung"].is_null());
    }
    EXPECT_EQ(u["konnektoren"][2]["werkzeuge"][5]["name"], "github__kommentieren");
    EXPECT_EQ(u["konnektoren"][2]["werkzeuge"][5]["lesend"], false);
    EXPECT_EQ(uebersicht(chefin)["staff"], true);
}

TEST_F(KonnektorenRouten, AppZugaengeNurFuerStaff) {
    auto a = app_setzen(anna, "google", {{"client_id", "cid"}});
    EXPECT_EQ(a.status, 403);
    EXPECT_EQ(json::parse(a.koerper),
              (json{{"fehler", "nur_staff"}, {"meldung", "Nur Staff richtet App-Zugänge ein."}}));
    // The body reader refuses a body without client_id before the staff test.
    EXPECT_EQ(app_setzen(anna, "google", {{"client_secret", "x"}}).status, 422);
    EXPECT_EQ(app_setzen(chefin, "Google", {{"client_id", "cid"}}).status, 404);

    ASSERT_EQ(
        app_setzen(chefin, "google", {{"client_id", "  cid  "}, {"client_secret", " geheim-1 "}}).status,
        200);
    EXPECT_EQ(wert("SELECT wert FROM einstellungen WHERE schluessel='konnektor.google.client_id'"), "cid");
    const std::string secret =
        wert("SELECT wert FROM einstellungen WHERE schluessel='konnektor.google.client_secret'");
    EXPECT_EQ(secret.rfind("v1:", 0), 0u) << secret;
    EXPECT_EQ(secret.find("geheim-1"), std::string::npos);
    // A later call without a secret keeps the sealed one.
    ASSERT_EQ(app_setzen(chefin, "google", {{"client_id", "cid2"}}).status, 200);
    EXPECT_EQ(wert("SELECT wert FROM einstellungen WHERE schluessel='konnektor.google.client_secret'"),
              secret);

    json u = uebersicht(anna);
    EXPECT_EQ(u["konnektoren"][0]["einrichtbar"], true);
    EXPECT_EQ(u.dump().find("cid"), std::string::npos);
}

TEST_F(KonnektorenRouten, GoogleAnmeldungMitPkce) {
    auto vorher = verbinden(anna, "google");
    EXPECT_EQ(vorher.status, 409);
    EXPECT_EQ(json::parse(vorher.koerper)["fehler"], "app_fehlt");
    ASSERT_EQ(app_setzen(chefin, "google", {{"client_id", "cid"}, {"client_secret", "s3cret"}}).status, 200);

    auto v = verbinden(anna, "google");
    ASSERT_EQ(v.status, 200) << v.koerper;
    const std::string adresse = json::parse(v.koerper)["adresse"];
    EXPECT_EQ(adresse.rfind("https://anmeldung.beispiel/o/oauth2/v2/auth?client_id=cid&", 0), 0u) << adresse;
    auto p = paare(adresse);
    EXPECT_EQ(namen_von(p),
              (std::vector<std::string>{"client_id", "response_type", "redirect_uri", "scope", "state",
                                        "code_challenge", "code_challenge_method", "access_type", "prompt"}));
    // The test client names the host without its port; the address is made of that header.
    const std::string redirect = "http://127.0.0.1/api/v1/konnektoren/rueckweg";
    EXPECT_EQ(wert_von(p, "response_type"), "code");
    EXPECT_EQ(wert_von(p, "redirect_uri"), redirect);
    EXPECT_EQ(wert_von(p, "scope").rfind("openid email https://", 0), 0u);
    EXPECT_NE(adresse.find("scope=openid+email+"), std::string::npos);
    const std::string state = wert_von(p, "state");
    const std::string challenge = wert_von(p, "code_challenge");
    EXPECT_TRUE(hex32(state)) << state;
    EXPECT_EQ(challenge.size(), 43u);
    EXPECT_EQ(wert_von(p, "code_challenge_method"), "S256");
    EXPECT_EQ(wert_von(p, "access_type"), "offline");
    EXPECT_EQ(wert_von(p, "prompt"), "consent");

    token_fake.antworten({test::json_skript(
        200, R"({"access_token":"ya29.ZUGANG","refresh_token":"1//ERNEUERN","expires_in":3599})")});
    api_fake.antworten({test::json_skript(200, R"({"email":"anna@gmail.example","id":"1"})")});

    // Bert's browser cannot finish Anna's sign-in; the state is spent by that try.
    auto fremd = rueckweg(bert, "code=c0de&state=" + state);
    EXPECT_EQ(fremd.status, 303);
    EXPECT_EQ(fremd.kopf["location"],
              "/?konnektor_fehler=Anmeldung%20abgelaufen%20oder%20unbekannt.#konnektoren");
    EXPECT_TRUE(token_fake.anfragen().empty());

    // A proxy on this machine names the public host and scheme.
    auto v2 =
        test::anfrage(port, "POST", "/api/v1/konnektoren/google/verbinden",
                      {.token = anna,
                       .typ = "",
                       .kopf = {{"x-forwarded-host", "zelta.beispiel"}, {"x-forwarded-proto", "https"}}});
    const std::string redirect2 = "https://zelta.beispiel/api/v1/konnektoren/rueckweg";
    const std::string adresse2 = json::parse(v2.koerper)["adresse"];
    auto p2 = paare(adresse2);
    const std::string state2 = wert_von(p2, "state");
    const std::string challenge2 = wert_von(p2, "code_challenge");
    auto r = rueckweg(anna, "code=c0de%2F1&state=" + state2);
    EXPECT_EQ(r.status, 303);
    EXPECT_EQ(r.kopf["location"], "/?konnektor=google#konnektoren");

    auto t = token_fake.anfragen();
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].methode, "POST");
    EXPECT_EQ(t[0].ziel, "/token");
    EXPECT_EQ(t[0].kopf["content-type"], "application/x-www-form-urlencoded");
    EXPECT_EQ(t[0].kopf["user-agent"], "Zelta-OS/0.1");
    auto f = form_paare(t[0].koerper);
    EXPECT_EQ(namen_von(f), (std::vector<std::string>{"grant_type", "code", "redirect_uri", "client_id",
                                                      "code_verifier", "client_secret"}));
    EXPECT_EQ(wert_von(f, "grant_type"), "authorization_code");
    EXPECT_EQ(wert_von(f, "code"), "c0de/1");
    EXPECT_EQ(wert_von(f, "redirect_uri"), redirect2);
    EXPECT_EQ(wert_von(f, "client_secret"), "s3cret");
    EXPECT_EQ(base64url_sha256(wert_von(f, "code_verifier")), challenge2);

    auto api = api_fake.anfragen();
    ASSERT_EQ(api.size(), 1u);
    EXPECT_EQ(api[0].methode, "GET");
    EXPECT_EQ(api[0].ziel, "/oauth2/v2/userinfo");
    EXPECT_EQ(api[0].kopf["authorization"], "Bearer ya29.ZUGANG");
    EXPECT_NE(api[0].kopf["accept"], "application/vnd.github+json");

    EXPECT_EQ(wert("SELECT name FROM konnektoren WHERE konto_id='anna' AND art='google'"),
              "anna@gmail.example");
    const std::string zugang = wert("SELECT zugang FROM konnektoren WHERE konto_id='anna' AND art='google'");
    EXPECT_EQ(zugang.rfind("v1:", 0), 0u);
    EXPECT_EQ(zugang.find("ya29"), std::string::npos);
    EXPECT_EQ(zahl("SELECT COUNT(*) FROM protokoll WHERE konto_id='anna' AND aktion='konnektor_verbunden' "
                   "AND ziel='google'"),
              1);

    auto replay = rueckweg(anna, "code=c0de&state=" + state2);
    EXPECT_EQ(replay.kopf["location"],
              "/?konnektor_fehler=Anmeldung%20abgelaufen%20oder%20unbekannt.#konnektoren");
    EXPECT_EQ(token_fake.anfragen().size(), 1u);

    auto v3 = verbinden(anna, "google");
    const std::string state3 = wert_von(paare(json::parse(v3.koerper)["adresse"]), "state");
    auto abgelehnt = rueckweg(anna, "error=access_denied&state=" + state3);
    EXPECT_EQ(abgelehnt.kopf["location"], "/?konnektor_fehler=Abgelehnt%3A%20access_denied#konnektoren");

    json u = uebersicht(anna);
    EXPECT_EQ(u["konnektoren"][0]["verbunden"], true);
    EXPECT_EQ(u["konnektoren"][0]["name"], "anna@gmail.example");
    for (const char* geheim : {"ya29", "ERNEUERN", "s3cret", "\"cid\""})
        EXPECT_EQ(u.dump().find(geheim), std::string::npos) << geheim;
    for (const char* geheim : {"ya29", "ERNEUERN", "s3cret"}) {
        EXPECT_EQ(server->ausgabe().find(geheim), std::string::npos) << geheim;
        EXPECT_EQ(server->fehlerausgabe().find(geheim), std::string::npos) << geheim;
    }
}

TEST_F(KonnektorenRouten, TrennenVerwirftAusstehendeAnmeldung) {
    ASSERT_EQ(app_setzen(chefin, "google", {{"client_id", "cid"}}).status, 200);
    auto v = verbinden(anna, "google");
    const std::string state = wert_von(paare(json::parse(v.koerper)["adresse"]), "state");
    auto t = test::anfrage(port, "DELETE", "/api/v1/konnektoren/google", {.token = anna});
    EXPECT_EQ(json::parse(t.koerper), (json{{"getrennt", false}, {"ok", true}}));
    auto r = rueckweg(anna, "code=c&state=" + state);
    EXPECT_EQ(r.kopf["location"],
              "/?konnektor_fehler=Anmeldung%20abgelaufen%20oder%20unbekannt.#konnektoren");
    EXPECT_TRUE(token_fake.anfragen().empty());
}

TEST_F(KonnektorenRouten, GithubTokenWirdErstGeprueft) {
    EXPECT_EQ(json::parse(verbinden(anna, "github").koerper)["fehler"], "token_fehlt");
    EXPECT_EQ(json::parse(verbinden(anna, "github", R"({"token":"   "})").koerper)["fehler"], "token_fehlt");

    api_fake.antworten({test::json_skript(200, R"({"login":"anna-gh","id":7})")});
    auto ok = verbinden(anna, "github", R"({"token":"  ghp_T  "})");
    ASSERT_EQ(ok.status, 200) << ok.koerper;
    EXPECT_EQ(json::parse(ok.koerper), (json{{"name", "anna-gh"}, {"ok", true}}));
    auto a = api_fake.anfragen();
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].methode, "GET");
    EXPECT_EQ(a[0].ziel, "/user");
    EXPECT_EQ(a[0].kopf["authorization"], "Bearer ghp_T");
    EXPECT_EQ(a[0].kopf["accept"], "application/vnd.github+json");
    EXPECT_EQ(a[0].kopf["x-github-api-version"], "2022-11-28");
    EXPECT_EQ(a[0].kopf["user-agent"], "Zelta-OS/0.1");
    const std::string zugang = wert("SELECT zugang FROM konnektoren WHERE konto_id='anna' AND art='github'");
    EXPECT_EQ(zugang.rfind("v1:", 0), 0u);

    // A refused token keeps the working connection.
    api_fake.antworten({test::json_skript(401, R"({"message":"Bad credentials"})")});
    auto falsch = verbinden(anna, "github", R"({"token":"ghp_FALSCH"})");
    EXPECT_EQ(falsch.status, 400);
    EXPECT_EQ(json::parse(falsch.koerper),
              (json{{"fehler", "token_falsch"}, {"meldung", "GitHub lehnt diesen Token ab."}}));
    EXPECT_EQ(wert("SELECT zugang FROM konnektoren WHERE konto_id='anna' AND art='github'"), zugang);
    EXPECT_EQ(wert("SELECT name FROM konnektoren WHERE konto_id='anna' AND art='github'"), "anna-gh");

    json u = uebersicht(anna);
    EXPECT_EQ(u["konnektoren"][2]["verbunden"], true);
    EXPECT_EQ(u.dump().find("ghp_"), std::string::npos);

    auto weg = test::anfrage(port, "DELETE", "/api/v1/konnektoren/github", {.token = anna});
    EXPECT_EQ(json::parse(weg.koerper), (json{{"getrennt", true}, {"ok", true}}));
    weg = test::anfrage(port, "DELETE", "/api/v1/konnektoren/github", {.token = anna});
    EXPECT_EQ(json::parse(weg.koerper), (json{{"getrennt", false}, {"ok", true}}));
    EXPECT_EQ(test::anfrage(port, "DELETE", "/api/v1/konnektoren/GitHub", {.token = anna}).status, 404);
    EXPECT_EQ(uebersicht(anna)["konnektoren"][2]["verbunden"], false);
}

TEST_F(KonnektorenRouten, GithubNichtErreichbarIstKeinFalscherToken) {
    test::ZuPort zu;
    sql(fmt::format("UPDATE einstellungen SET wert='http://{}' WHERE schluessel='konnektor.github.api'",
                    zu.adresse()));
    auto a = verbinden(anna, "github", R"({"token":"ghp_T"})");
    EXPECT_EQ(a.status, 502);
    json k = json::parse(a.koerper);
    EXPECT_EQ(k["fehler"], "github_nicht_erreichbar");
    EXPECT_EQ(k["meldung"].get<std::string>().rfind("GitHub nicht erreichbar: ", 0), 0u) << k;
    EXPECT_EQ(k.dump().find("ghp_T"), std::string::npos);

    // An address that is neither https nor loopback never gets the token.
    sql("UPDATE einstellungen SET wert='http://api.beispiel' WHERE schluessel='konnektor.github.api'");
    a = verbinden(anna, "github", R"({"token":"ghp_T"})");
    EXPECT_EQ(json::parse(a.koerper)["meldung"],
              "GitHub nicht erreichbar: github nicht erreichbar: Adresse muss https sein.");
    EXPECT_EQ(wert("SELECT COUNT(*) FROM konnektoren"), "0");
}

} // namespace
