// The devices of an account over the real server: list, rename, sign out.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "test_daten.hpp"
#include "test_hilfen.hpp"
#include "zugang/zugang.hpp"

namespace {

using nlohmann::json;

constexpr const char* PASSWORT = "richtiges-passwort";

class GeraeteTest : public test::ServerTest {
  protected:
    void SetUp() override {
        SQLite::Database db = db::oeffnen(db_pfad);
        for (const char* id : {"anna", "bert"})
            test::konto_anlegen(db, {.id = id,
                                     .email = std::string(id) + "@beispiel.de",
                                     .passwort_hash = passwort::hash_erzeugen(PASSWORT),
                                     .email_bestaetigt_at = "t"});
        starten();
    }

    // A real sign-in from a client with its own device identifier; the session token.
    std::string anmelden(const std::string& email, const std::string& kennung, const std::string& name) {
        auto a =
            test::anfrage(port, "POST", "/api/v1/anmeldung",
                          {.koerper = json{{"email", email},
                                           {"passwort", PASSWORT},
                                           {"geraet", {{"kennung", kennung}, {"name", name}, {"art", "web"}}}}
                                          .dump()});
        EXPECT_EQ(a.status, 200) << a.koerper;
        return json::parse(a.koerper).value("sitzung", "");
    }

    json liste(const std::string& token) {
        auto a = test::anfrage(port, "GET", "/api/v1/ich/geraete", {.cookie = token});
        EXPECT_EQ(a.status, 200) << a.koerper;
        return json::parse(a.koerper)["geraete"];
    }
};

TEST_F(GeraeteTest, ZweiAnmeldungenUmbenennenUndAbmelden) {
    const std::string laptop = anmelden("anna@beispiel.de", "kennung-laptop-0000000000000000", "Laptop");
    const std::string telefon = anmelden("anna@beispiel.de", "kennung-telefon-000000000000000", "Telefon");
    const std::string fremd = anmelden("bert@beispiel.de", "kennung-bert-000000000000000000", "Bert");

    json geraete = liste(laptop);
    ASSERT_EQ(geraete.size(), 2u) << geraete.dump();
    int dieses = 0;
    std::string laptop_id, telefon_id;
    for (const auto& g : geraete) {
        EXPECT_EQ(g["sitzungen"], 1);
        if (g["dieses"] == true) {
            ++dieses;
            laptop_id = g["id"];
        } else {
            telefon_id = g["id"];
        }
    }
    EXPECT_EQ(dieses, 1);
    // Keys in alphabetical order, the nine of the entry.
    std::vector<std::string> schluessel;
    for (auto it = geraete[0].begin(); it != geraete[0].end(); ++it)
        schluessel.push_back(it.key());
    EXPECT_EQ(schluessel, (std::vector<std::string>{"art", "dieses", "erstellt_at", "id", "letzte_ip", "name",
                                                    "plattform", "sitzungen", "zuletzt_at"}));
    const std::string bert_id = wert("SELECT id FROM geraete WHERE konto_id='bert'");

    struct Fall {
        std::string name;
        int status;
        std::string gespeichert; // empty: unchanged
    };
    std::string sechzig;
    for (int i = 0; i < 60; ++i)
        sechzig += "ü";
    for (const Fall& f : {Fall{"  Mein  Laptop \t", 200, "Mein  Laptop"}, Fall{sechzig, 200, sechzig},
                          Fall{sechzig + "a", 400, ""}, Fall{"   ", 400, ""}}) {
        auto a = test::anfrage(
            port, "PATCH", "/api/v1/ich/geraete/" + laptop_id,
            {.cookie = laptop, .koerper = json{{"name", f.name}}.dump(), .kopf = {{"x-zelta", ""}}});
        EXPECT_EQ(a.status, f.status) << f.name << " " << a.koerper;
        if (f.status == 400)
            EXPECT_EQ(a.koerper,
                      R"({"fehler":"name_ungueltig","meldung":"Bitte einen Namen (1–60 Zeichen) angeben."})");
        else
            EXPECT_EQ(wert("SELECT name FROM geraete WHERE id='" + laptop_id + "'"), f.gespeichert);
    }

    // Another account's device is not found, and stays as it was.
    for (const char* methode : {"PATCH", "DELETE"}) {
        auto a = test::anfrage(port, methode, "/api/v1/ich/geraete/" + bert_id,
                               {.cookie = laptop, .koerper = R"({"name":"x"})", .kopf = {{"x-zelta", ""}}});
        EXPECT_EQ(a.status, 404) << methode;
        EXPECT_EQ(a.koerper, R"({"fehler":"nicht_gefunden","meldung":"Nicht gefunden."})");
    }
    EXPECT_EQ(wert("SELECT name FROM geraete WHERE id='" + bert_id + "'"), "Bert");
    EXPECT_EQ(test::anfrage(port, "GET", "/api/v1/ich", {.cookie = fremd}).status, 200);

    // Signing out the other device ends its session, not the caller's.
    auto weg = test::anfrage(port, "DELETE", "/api/v1/ich/geraete/" + telefon_id,
                             {.cookie = laptop, .kopf = {{"x-zelta", ""}}});
    EXPECT_EQ(weg.koerper, R"({"dieses":false,"ok":true})");
    EXPECT_EQ(test::anfrage(port, "GET", "/api/v1/ich", {.cookie = telefon}).status, 401);
    EXPECT_EQ(test::anfrage(port, "GET", "/api/v1/ich", {.cookie = laptop}).status, 200);

    // Signing out one's own device: that cookie is refused from then on.
    auto selbst = test::anfrage(port, "DELETE", "/api/v1/ich/geraete/" + laptop_id,
                                {.cookie = laptop, .kopf = {{"x-zelta", ""}}});
    EXPECT_EQ(selbst.status, 200);
    EXPECT_EQ(selbst.koerper, R"({"dieses":true,"ok":true})");
    auto danach = test::anfrage(port, "GET", "/api/v1/ich/geraete", {.cookie = laptop});
    EXPECT_EQ(danach.status, 401);
    EXPECT_EQ(zahl("SELECT count(*) FROM protokoll WHERE aktion='geraet_abgemeldet' AND konto_id='anna' AND "
                   "wer='anna' AND ziel='" +
                   laptop_id + "'"),
              1);
    EXPECT_EQ(zahl("SELECT count(*) FROM protokoll WHERE aktion='geraet_abgemeldet'"), 2);
    EXPECT_EQ(zahl("SELECT count(*) FROM sitzungen WHERE konto_id='anna'"), 0);
}

TEST_F(GeraeteTest, AbgelaufeneSitzungenZaehlenNichtUndProgrammTokenMarktNichts) {
    test::sitzung_anlegen(db_pfad, {.konto = "anna",
                                    .id = "s1",
                                    .geraet = "alt",
                                    .kennung = "k1",
                                    .ablauf_at = "2000-01-01T00:00:00.000Z",
                                    .zuletzt_at = "2020"});
    test::sitzung_anlegen(
        db_pfad, {.konto = "anna", .id = "s2", .geraet = "neu", .kennung = "k2", .zuletzt_at = "2026"});
    const std::string token =
        test::programm_token_anlegen(db_pfad, {.konto = "anna", .bereich = "/api/v1/ich"});
    auto a = test::anfrage(port, "GET", "/api/v1/ich/geraete", {.token = token});
    ASSERT_EQ(a.status, 200) << a.koerper;
    json g = json::parse(a.koerper)["geraete"];
    ASSERT_EQ(g.size(), 2u);
    EXPECT_EQ(g[0]["id"], "neu");
    EXPECT_EQ(g[0]["sitzungen"], 1);
    EXPECT_EQ(g[1]["id"], "alt");
    EXPECT_EQ(g[1]["sitzungen"], 0);
    EXPECT_EQ(g[0]["dieses"], false);
    EXPECT_EQ(g[1]["dieses"], false);
    EXPECT_EQ(test::anfrage(port, "GET", "/api/v1/ich/geraete").status, 401);
}

} // namespace
