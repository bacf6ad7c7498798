// The stored access and its renewal, in process against a fake token endpoint and a fake API on
// 127.0.0.1: renewal when due, after one 401, refused, and two callers at once.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

#include "db/db.hpp"
#include "ereignisse/ereignisse.hpp"
#include "fake_anbieter.hpp"
#include "http/http.hpp"
#include "konnektoren/intern.hpp"
#include "konnektoren/konnektoren.hpp"
#include "lib/lib.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

namespace {

using json = nlohmann::json;

std::string text(const konnektoren::JsonOderFehler& e) {
    if (auto* f = std::get_if<konnektoren::Fehlertext>(&e))
        return "fehler:" + f->text;
    return std::get<json>(e).dump();
}

class KonnektorZugang : public ::testing::Test {
  protected:
    test::TempOrdner ordner;
    ereignisse::ServerZustand zustand =
        ereignisse::zustand_anlegen(ordner / "zelta.db", ereignisse::ServerKonfig{});
    test::FakeAnbieter token_fake;
    test::FakeAnbieter api_fake;

    void SetUp() override {
        test::konto_anlegen(zustand, {.id = "a"});
        setzen("konnektor.google.client_id", "cid");
        setzen("konnektor.google.token", token_fake.basis() + "/token");
        setzen("konnektor.google.api", api_fake.basis() + "//");
    }
    void setzen(const std::string& schluessel, const std::string& wert) {
        auto db = zustand.db();
        db::einstellung_setzen(db.verbindung(), schluessel, wert);
    }
    void speichern(const json& zugang) {
        ASSERT_FALSE(konnektoren::zugang_speichern(zustand, "a", "google", zugang, "anna@x.de"));
    }
    json gespeichert() { return std::get<json>(konnektoren::zugang_holen(zustand, "a", "google")); }
    std::string spalte(const char* name) {
        auto db = zustand.db();
        auto& s =
            db.sql(std::string("SELECT ") + name + " FROM konnektoren WHERE konto_id='a' AND art='google'");
        std::string aus = "<keine Zeile>";
        if (s.executeStep())
            aus = s.getColumn(0).isNull() ? "<NULL>" : s.getColumn(0).getString();
        s.reset();
        return aus;
    }
    konnektoren::JsonOderFehler userinfo() {
        return konnektoren::api_anfrage(zustand, "a", "google", "GET", "/oauth2/v2/userinfo");
    }
};

TEST_F(KonnektorZugang, ErneuertVorDemAufrufWennFaellig) {
    struct Fall {
        json ablauf;
        bool erneuert;
    };
    const int64_t jetzt = lib::jetzt_ms() / 1000;
    for (const Fall& fall : {Fall{jetzt + 30, true}, Fall{jetzt + 60, true}, Fall{jetzt - 5, true},
                             Fall{jetzt + 120, false}, Fall{json(1.5), false}, Fall{json(nullptr), false}}) {
        SCOPED_TRACE(fall.ablauf.dump());
        test::FakeAnbieter tf, af;
        setzen("konnektor.google.token", tf.basis() + "/token");
        setzen("konnektor.google.api", af.basis());
        speichern({{"access_token", "alt"}, {"ablauf", fall.ablauf}, {"refresh_token", "r1"}});
        tf.antworten({test::json_skript(200, R"({"access_token":"neu","expires_in":1000})")});
        af.antworten({test::json_skript(200, R"({"email":"anna@x.de"})")});
        EXPECT_EQ(text(userinfo()), R"({"email":"anna@x.de"})");
        auto t = tf.anfragen();
        auto a = af.anfragen();
        ASSERT_EQ(a.size(), 1u);
        EXPECT_EQ(a[0].ziel, "/oauth2/v2/userinfo");
        if (!fall.erneuert) {
            EXPECT_TRUE(t.empty());
            EXPECT_EQ(a[0].kopf["authorization"], "Bearer alt");
            continue;
        }
        ASSERT_EQ(t.size(), 1u);
        // No secret is set, so none is sent.
        EXPECT_EQ(t[0].koerper, "grant_type=refresh_token&refresh_token=r1&client_id=cid");
        EXPECT_EQ(a[0].kopf["authorization"], "Bearer neu");
        json neu = gespeichert();
        EXPECT_EQ(neu["access_token"], "neu");
        EXPECT_EQ(neu["refresh_token"], "r1"); // the answer brought none
        EXPECT_NEAR(neu["ablauf"].get<int64_t>(), jetzt + 1000, 5);
        EXPECT_EQ(spalte("name"), "anna@x.de");
    }
}

TEST_F(KonnektorZugang, Ein401ErneuertEinmalZweiGebenDenFehler) {
    const int64_t spaeter = lib::jetzt_ms() / 1000 + 3600;
    speichern({{"access_token", "alt"}, {"ablauf", spaeter}, {"refresh_token", "r1"}});
    setzen("konnektor.google.client_secret", geheim::versiegeln(*zustand.schluessel, "s3cret"));
    token_fake.antworten(
        {test::json_skript(200, R"({"access_token":"neu","refresh_token":"r2","expires_in":1000})")});
    api_fake.antworten(
        {test::json_skript(401, R"({"error":"invalid"})"), test::json_skript(200, R"({"email":"e"})")});
    EXPECT_EQ(text(userinfo()), R"({"email":"e"})");
    auto a = api_fake.anfragen();
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(a[0].kopf["authorization"], "Bearer alt");
    EXPECT_EQ(a[1].kopf["authorization"], "Bearer neu");
    ASSERT_EQ(token_fake.anfragen().size(), 1u);
    EXPECT_EQ(token_fake.anfragen()[0].koerper,
              "grant_type=refresh_token&refresh_token=r1&client_id=cid&client_secret=s3cret");
    EXPECT_EQ(gespeichert()["refresh_token"], "r2");

    test::FakeAnbieter tf, af;
    setzen("konnektor.google.token", tf.basis() + "/token");
    setzen("konnektor.google.api", af.basis());
    tf.antworten({test::json_skript(200, R"({"access_token":"neu2"})")});
    af.antworten({test::json_skript(401, R"({"error":"invalid"})")});
    EXPECT_EQ(text(userinfo()), R"(fehler:google antwortet mit 401 Unauthorized: {"error":"invalid"})");
    EXPECT_EQ(af.anfragen().size(), 2u);
    EXPECT_EQ(tf.anfragen().size(), 1u);
}

TEST_F(KonnektorZugang, AbgelehnteErneuerungSetztMeldung) {
    const json alt = {{"access_token", "alt"}, {"ablauf", 0}, {"refresh_token", "r1"}};
    speichern(alt);
    token_fake.antworten({test::json_skript(400, R"({"error":"invalid_grant"})")});
    EXPECT_EQ(text(userinfo()), "fehler:Anmeldung abgelaufen – bitte neu verbinden.");
    EXPECT_TRUE(api_fake.anfragen().empty());
    EXPECT_EQ(spalte("meldung"), "Anmeldung abgelaufen – bitte neu verbinden.");
    EXPECT_EQ(gespeichert(), alt);
    // A new sign-in clears the notice and keeps the creation time.
    const std::string erstellt = spalte("erstellt_at");
    speichern({{"access_token", "x"}, {"ablauf", 0}, {"refresh_token", nullptr}});
    EXPECT_EQ(spalte("meldung"), "<NULL>");
    EXPECT_EQ(spalte("erstellt_at"), erstellt);
    // Without a refresh token nothing is sent.
    EXPECT_EQ(text(userinfo()), "fehler:Anmeldung abgelaufen – bitte neu verbinden.");
    EXPECT_EQ(token_fake.anfragen().size(), 1u);
}

TEST_F(KonnektorZugang, ZweiGleichzeitigeErneuernEinmal) {
    speichern({{"access_token", "alt"}, {"ablauf", 0}, {"refresh_token", "r1"}});
    token_fake.antworten(
        {test::json_skript(200, R"({"access_token":"neu","refresh_token":"r2","expires_in":1000})", true)});
    api_fake.antworten({test::json_skript(200, R"({"email":"e"})")});
    std::string eins, zwei;
    std::thread a([&] { eins = text(userinfo()); });
    ASSERT_TRUE(test::warten_bis([&] { return token_fake.offen() == 1; }));
    std::thread b([&] { zwei = text(userinfo()); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    token_fake.freigeben();
    a.join();
    b.join();
    EXPECT_EQ(eins, R"({"email":"e"})");
    EXPECT_EQ(zwei, R"({"email":"e"})");
    EXPECT_EQ(token_fake.anfragen().size(), 1u);
    auto anfragen = api_fake.anfragen();
    ASSERT_EQ(anfragen.size(), 2u);
    for (const auto& r : anfragen)
        EXPECT_EQ(r.kopf.at("authorization"), "Bearer neu");
}

TEST_F(KonnektorZugang, FehlerkoerperOhneToken) {
    speichern({{"access_token", "alt"}, {"ablauf", nullptr}, {"refresh_token", "r1"}});
    const std::string token = "ghp_" + std::string(36, 'Q');
    api_fake.antworten({test::json_skript(403, "{\"echo\":\"Authorization: Bearer " + token +
                                                   "\",\"rest\":\"" + std::string(1000, 'x') + "\"}")});
    const std::string t = text(userinfo());
    EXPECT_EQ(t.rfind("fehler:google antwortet mit 403 Forbidden: ", 0), 0u) << t;
    EXPECT_EQ(t.find(token), std::string::npos) << t;
    EXPECT_EQ(lib::zeichen_zaehlen(t),
              std::string("fehler:google antwortet mit 403 Forbidden: ").size() + 300);
}

TEST_F(KonnektorZugang, AdressenNurHttpsOderLoopback) {
    speichern({{"access_token", "alt"}, {"ablauf", 0}, {"refresh_token", "r1"}});
    setzen("konnektor.google.token", "http://token.beispiel/token");
    EXPECT_EQ(text(userinfo()), "fehler:google nicht erreichbar: Adresse muss https sein.");
    speichern({{"access_token", "alt"}, {"ablauf", nullptr}, {"refresh_token", "r1"}});
    setzen("konnektor.google.api", "http://api.beispiel");
    EXPECT_EQ(text(userinfo()), "fehler:google nicht erreichbar: Adresse muss https sein.");
    // A full address of another host is never sent the token.
    setzen("konnektor.google.api", api_fake.basis());
    EXPECT_EQ(text(konnektoren::api_anfrage(zustand, "a", "google", "GET", "https://anderswo.beispiel/x"))
                  .rfind("fehler:google nicht erreichbar: ", 0),
              0u);
    EXPECT_TRUE(api_fake.anfragen().empty());
    EXPECT_TRUE(token_fake.anfragen().empty());

    for (const auto& [adresse, sicher] :
         std::vector<std::pair<std::string, bool>>{{"https://x.beispiel/a", true},
                                                   {"HTTPS://x.beispiel", true},
                                                   {"http://127.0.0.1:9/a", true},
                                                   {"http://127.8.0.1", true},
                                                   {"http://[::1]:80/", true},
                                                   {"http://localhost/", true},
                                                   {"http://x.beispiel/", false},
                                                   {"http://127.0.0.1.beispiel/", false},
                                                   {"http://127.0.0.1@x.beispiel/", false},
                                                   {"https://", false},
                                                   {"ftp://127.0.0.1/", false}})
        EXPECT_EQ(konnektoren::adresse_sicher(adresse), sicher) << adresse;
}

TEST_F(KonnektorZugang, NichtVerbundenUndUnlesbar) {
    EXPECT_EQ(text(konnektoren::api_anfrage(zustand, "a", "github", "GET", "/user/repos")),
              "fehler:github ist nicht verbunden (Konnektoren-Seite).");
    geheim::Schluessel anderer{};
    {
        auto db = zustand.db();
        db->exec("INSERT INTO konnektoren(konto_id, art, zugang, erstellt_at) VALUES ('a','github','" +
                 geheim::versiegeln(anderer, R"({"access_token":"t"})") + "','t')");
    }
    EXPECT_EQ(text(konnektoren::zugang_holen(zustand, "a", "github")),
              "fehler:Zugang nicht lesbar – bitte neu verbinden.");
    speichern({{"access_token", "t"}});
    EXPECT_EQ(konnektoren::verbundene_arten(zustand, "a"), (std::vector<std::string>{"github", "google"}));
}

TEST_F(KonnektorZugang, AnmeldungAusDerFerneGlaubtKeinenWeitergeleitetenKoepfen) {
    const std::string token = test::sitzung_anlegen(zustand, {.konto = "a"});
    auto router = konnektoren::router();
    auto verbinden = [&](const std::string& peer) {
        auto a =
            test::aufrufen(router, zustand, "POST", "/api/v1/konnektoren/google/verbinden",
                           {.token = token,
                            .typ = "",
                            .kopf = {{"host", "zelta.intern:3040"}, {"x-forwarded-host", "boese.beispiel"}},
                            .peer = peer});
        EXPECT_EQ(a.status, 200) << a.koerper;
        auto p = http::abfrage_paare(json::parse(a.koerper)["adresse"].get<std::string>().substr(
            json::parse(a.koerper)["adresse"].get<std::string>().find('?') + 1));
        for (auto& [k, w] : p)
            if (k == "redirect_uri")
                return w;
        return std::string("<fehlt>");
    };
    EXPECT_EQ(verbinden("203.0.113.9"), "http://zelta.intern:3040/api/v1/konnektoren/rueckweg");
    EXPECT_EQ(verbinden("::1"), "http://boese.beispiel/api/v1/konnektoren/rueckweg");
    // A pending sign-in lives 900 s; every access drops the older ones.
    konnektoren::intern::ausstehende_altern(std::chrono::seconds(899));
    EXPECT_EQ(konnektoren::intern::ausstehende_zahl(), 2u);
    konnektoren::intern::ausstehende_altern(std::chrono::seconds(1));
    EXPECT_EQ(konnektoren::intern::ausstehende_zahl(), 0u);
    // The pending table stays bounded.
    for (int i = 0; i < 1005; ++i)
        test::aufrufen(router, zustand, "POST", "/api/v1/konnektoren/google/verbinden",
                       {.token = token, .typ = "", .peer = "127.0.0.1"});
    EXPECT_EQ(konnektoren::intern::ausstehende_zahl(), 1000u);
}

} // namespace

namespace {

TEST_F(KonnektorZugang, RueckwegNach900SekundenAbgelaufen) {
    const std::string token = test::sitzung_anlegen(zustand, {.konto = "a"});
    auto router = konnektoren::router();
    std::vector<std::string> states;
    for (int i = 0; i < 2; ++i) {
        auto a = test::aufrufen(router, zustand, "POST", "/api/v1/konnektoren/google/verbinden",
                                {.token = token, .typ = "", .peer = "127.0.0.1"});
        const std::string adresse = json::parse(a.koerper)["adresse"];
        for (auto& [k, w] : http::abfrage_paare(adresse.substr(adresse.find('?') + 1)))
            if (k == "state")
                states.push_back(w);
    }
    ASSERT_EQ(states.size(), 2u);
    konnektoren::intern::ausstehende_altern(std::chrono::seconds(900));
    token_fake.antworten({test::json_skript(200, R"({"access_token":"t"})")});
    auto r = test::aufrufen(router, zustand, "GET", "/api/v1/konnektoren/rueckweg?code=c&state=" + states[0],
                            {.cookie = token, .peer = "127.0.0.1"});
    EXPECT_EQ(r.status, 303);
    EXPECT_EQ(*r.kopf("location"),
              "/?konnektor_fehler=Anmeldung%20abgelaufen%20oder%20unbekannt.#konnektoren");
    EXPECT_TRUE(token_fake.anfragen().empty());
    EXPECT_EQ(konnektoren::intern::ausstehende_zahl(), 0u);
}

} // namespace

namespace {

TEST_F(KonnektorZugang, AnmeldeAdresseAusEinstellungOderVorgabe) {
    const std::string token = test::sitzung_anlegen(zustand, {.konto = "a"});
    setzen("konnektor.microsoft.client_id", "mid");
    auto router = konnektoren::router();
    auto verbinden = [&](const std::string& art) {
        return test::aufrufen(router, zustand, "POST", "/api/v1/konnektoren/" + art + "/verbinden",
                              {.token = token, .typ = "", .peer = "127.0.0.1"});
    };
    struct Fall {
        std::string art, einstellung;
        int status;
        std::string anfang; // of the address, or the failure text
    };
    for (const Fall& fall : std::vector<Fall>{
             {"google", " \t ", 200,
              "https://accounts.google.com/o/oauth2/v2/auth?client_id=cid&response_type=code&"},
             {"microsoft", "", 200,
              "https://login.microsoftonline.com/common/oauth2/v2.0/"
              "authorize?client_id=mid&response_type=code&"},
             {"google", "https://a.beispiel/auth?x=1#f", 200, "https://a.beispiel/auth?x=1&client_id=cid&"},
             {"google", "keine adresse", 500, "Anmelde-Adresse ungültig"},
             {"google", "http://a.beispiel/auth", 500,
              "google nicht erreichbar: Adresse muss https sein."}}) {
        SCOPED_TRACE(fall.art + " " + fall.einstellung);
        setzen("konnektor." + fall.art + ".auth", fall.einstellung);
        const size_t vorher = konnektoren::intern::ausstehende_zahl();
        auto a = verbinden(fall.art);
        ASSERT_EQ(a.status, fall.status) << a.koerper;
        json k = json::parse(a.koerper);
        if (fall.status != 200) {
            EXPECT_EQ(k["meldung"], fall.anfang);
            EXPECT_EQ(konnektoren::intern::ausstehende_zahl(), vorher);
            continue;
        }
        const std::string adresse = k["adresse"];
        EXPECT_EQ(adresse.rfind(fall.anfang, 0), 0u) << adresse;
        EXPECT_NE(adresse.find("&access_type=offline&prompt=consent"), std::string::npos) << adresse;
        EXPECT_EQ(konnektoren::intern::ausstehende_zahl(), vorher + 1);
    }
}

} // namespace

namespace {

TEST_F(KonnektorZugang, GithubNameUndLogin) {
    const std::string token = test::sitzung_anlegen(zustand, {.konto = "a"});
    setzen("konnektor.github.api", api_fake.basis());
    auto router = konnektoren::router();
    for (const auto& [antwort, status, name] : std::vector<std::tuple<std::string, int, std::string>>{
             {R"({"login":"gh","email":"anna@x.de"})", 200, "anna@x.de"},
             {R"({"login":"gh","email":null})", 200, "gh"},
             {R"({"email":"anna@x.de"})", 400, ""},
             {R"([1,2])", 400, ""}}) {
        SCOPED_TRACE(antwort);
        api_fake.antworten({test::json_skript(200, antwort)});
        auto a = test::aufrufen(router, zustand, "POST", "/api/v1/konnektoren/github/verbinden",
                                {.token = token, .koerper = R"({"token":"ghp_X"})", .peer = "127.0.0.1"});
        EXPECT_EQ(a.status, status) << a.koerper;
        if (status == 200)
            EXPECT_EQ(json::parse(a.koerper)["name"], name);
        else
            EXPECT_EQ(json::parse(a.koerper)["fehler"], "token_falsch");
    }
}

} // namespace
