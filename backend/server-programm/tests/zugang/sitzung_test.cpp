// Credentials of a request, the session cookie, the client address and the device record, in process.
#include "db/db.hpp"
#include "ereignisse/ereignisse.hpp"
#include "lib/lib.hpp"
#include "programm/programm.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"
#include "zugang/anmeldung.hpp"
#include "zugang/sitzung.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using Kopf = http::Kopfzeilen;

TEST(Sitzung, TokenAusAnfrage) {
    struct Fall {
        const char* name;
        Kopf kopf;
        std::optional<std::string> token;
        bool aus_cookie;
    };
    const Fall faelle[] = {
        {"bearer mit blanks", {{"authorization", "Bearer   abc  "}}, "abc", false},
        {"leerer bearer gewinnt",
         {{"authorization", "Bearer    "}, {"cookie", "zelta_sitzung=k"}},
         "",
         false},
        {"klein bearer", {{"authorization", "bearer abc"}, {"x-api-key", "s"}}, "s", false},
        {"basic", {{"authorization", "Basic abc"}, {"cookie", "zelta_sitzung=k"}}, "k", true},
        {"api-key blanks", {{"x-api-key", "   "}, {"cookie", "zelta_sitzung=k"}}, "k", true},
        {"cookie mit =", {{"cookie", "a=1; zelta_sitzung=k=v"}}, "k=v", true},
        {"leerer cookie zuerst", {{"cookie", "zelta_sitzung=; zelta_sitzung=x"}}, "x", true},
        {"blank vor =", {{"cookie", "zelta_sitzung =x"}}, std::nullopt, false},
        {"grossbuchstaben", {{"cookie", "ZELTA_SITZUNG=x"}}, std::nullopt, false},
        {"unsichtbarer erster cookie",
         {{"cookie", "zelta_sitzung=\xc3\xa4"}, {"cookie", "zelta_sitzung=y"}},
         "y",
         true},
        {"nichts", {}, std::nullopt, false},
        {"bearer und cookie", {{"authorization", "Bearer t"}, {"cookie", "zelta_sitzung=k"}}, "t", false},
    };
    for (const auto& f : faelle) {
        auto z = sitzung::token_aus_anfrage(f.kopf);
        ASSERT_EQ(z.has_value(), f.token.has_value()) << f.name;
        if (z) {
            EXPECT_EQ(z->token, *f.token) << f.name;
            EXPECT_EQ(z->aus_cookie, f.aus_cookie) << f.name;
        }
    }
}

TEST(Sitzung, CookieUndClientAdresse) {
    EXPECT_EQ(anmeldung::sitzungs_cookie("abc", false, 3600, std::nullopt),
              "zelta_sitzung=abc; Path=/; HttpOnly; SameSite=Strict; Max-Age=3600");
    EXPECT_EQ(anmeldung::sitzungs_cookie("abc", true, 0, std::string("D")),
              "zelta_sitzung=abc; Path=/; HttpOnly; SameSite=Strict; Max-Age=0; Secure; Domain=D");

    struct Fall {
        const char* peer;
        std::optional<std::string> weiter;
        const char* erwartet;
    };
    const Fall faelle[] = {
        {"127.0.0.1", std::nullopt, "lokal"},
        {"127.0.0.1", "1.2.3.4, 5.6.7.8", "1.2.3.4"},
        {"::1", " 9.9.9.9 ", "9.9.9.9"},
        {"127.0.0.1", "", ""},
        // Anyone but a proxy on this machine could forge the header: the socket's peer counts.
        {"10.0.0.7", "1.2.3.4", "10.0.0.7"},
        {"10.0.0.7", std::nullopt, "10.0.0.7"},
    };
    for (const auto& f : faelle) {
        test::Aufruf aufruf{.peer = f.peer};
        if (f.weiter)
            aufruf.kopf = {{"X-Forwarded-For", *f.weiter}};
        EXPECT_EQ(anmeldung::client_ip(test::anfrage_bauen("GET", "/", aufruf)), f.erwartet)
            << f.peer << " " << f.weiter.value_or("-");
    }
}

TEST(Sitzung, GeraetAngabeLesen) {
    auto g = anmeldung::geraet_lesen(nlohmann::json::parse(R"({"kennung":"k","x":5,"name":null})"));
    EXPECT_EQ(g.kennung, "k");
    EXPECT_FALSE(g.name.has_value());
    auto f = anmeldung::geraet_lesen(nlohmann::json::parse(R"(["k",null,"p","mobile"])"));
    EXPECT_EQ(f.plattform, "p");
    EXPECT_EQ(f.art, "mobile");
    EXPECT_EQ(anmeldung::geraet_json(anmeldung::GeraetAngabe{{}, {}, {}, "mobile"}),
              R"({"kennung":null,"name":null,"plattform":null,"art":"mobile"})");
    for (const char* falsch : {R"({"art":5})", R"(["a","b","c"])", R"(["a","b","c","d","e"])", R"("text")"}) {
        try {
            anmeldung::geraet_lesen(nlohmann::json::parse(falsch));
            ADD_FAILURE() << "angenommen: " << falsch;
        } catch (const lib::TextFehler& e) {
            EXPECT_EQ(e.status, 422) << falsch;
        }
    }
}

class GeraetTest : public ::testing::Test {
  protected:
    test::TempOrdner ordner;
    SQLite::Database db{db::oeffnen(ordner / "zelta.db")};

    void SetUp() override {
        test::konto_anlegen(db, {.id = "a"});
        test::konto_anlegen(db, {.id = "b"});
    }
    std::string wert(const std::string& sql) { return db.execAndGet(sql).getString(); }
};

TEST_F(GeraetTest, VorgangUndGeraeteArtLesen) {
    db.exec(
        "INSERT INTO anmelde_vorgaenge(token_hash, konto_id, geraet_json, versuche, ablauf_at) VALUES "
        "('h1', 'a', '{}', 2, '2030-01-01T00:00:00.000Z'), ('h2', 'a', '{}', 0, '2020-01-01T00:00:00.000Z')");
    auto v = anmeldung::vorgang_lesen(db, "h1", "2026-01-01T00:00:00.000Z");
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->konto_id, "a");
    EXPECT_EQ(v->versuche, 2);
    EXPECT_FALSE(anmeldung::vorgang_lesen(db, "h2", "2026-01-01T00:00:00.000Z").has_value());
    // Expiry is strict: a process that ends exactly now is gone.
    EXPECT_FALSE(anmeldung::vorgang_lesen(db, "h1", "2030-01-01T00:00:00.000Z").has_value());

    auto e = anmeldung::geraet_merken(db, "a", anmeldung::GeraetAngabe{{}, {}, "iOS", "mobile"}, "ip");
    auto art = anmeldung::geraet_art_lesen(db, e.id);
    ASSERT_TRUE(art.has_value());
    EXPECT_EQ(art->first, "mobile");
    EXPECT_EQ(art->second, "iOS");
    EXPECT_FALSE(anmeldung::geraet_art_lesen(db, "gibt-es-nicht").has_value());
}

TEST_F(GeraetTest, RegelnDerGeraeteZeile) {
    using G = anmeldung::GeraetAngabe;
    // Without a description every login makes a new row with defaults.
    auto e1 = anmeldung::geraet_merken(db, "a", G{}, "ip1");
    auto e2 = anmeldung::geraet_merken(db, "a", G{}, "ip1");
    EXPECT_NE(e1.id, e2.id);
    EXPECT_EQ(e1.kennung.size(), 32u);
    EXPECT_EQ(e1.id.size(), 24u);
    EXPECT_EQ(wert("SELECT name || '|' || art || '|' || COALESCE(plattform,'NULL') FROM geraete WHERE id='" +
                   e1.id + "'"),
              "Browser|web|NULL");

    // The same kennung refreshes the row: name stays, art follows, an absent platform is kept,
    // an empty one replaces it.
    auto erst = anmeldung::geraet_merken(db, "a", G{"k1", "Erster", "Linux", "app"}, "ip1");
    auto zweit = anmeldung::geraet_merken(db, "a", G{"k1", "Zweiter", {}, "Mobile"}, "ip2");
    EXPECT_EQ(erst.id, zweit.id);
    EXPECT_EQ(
        wert("SELECT name || '|' || art || '|' || plattform || '|' || letzte_ip FROM geraete WHERE id='" +
             erst.id + "'"),
        "Erster|web|Linux|ip2");
    anmeldung::geraet_merken(db, "a", G{"k1", {}, "", "app"}, "ip3");
    EXPECT_EQ(wert("SELECT '[' || plattform || ']' FROM geraete WHERE id='" + erst.id + "'"), "[]");

    // Same kennung under another account: a row of its own.
    EXPECT_NE(anmeldung::geraet_merken(db, "b", G{"k1"}, "ip").id, erst.id);

    struct Fall {
        G angabe;
        const char* name;
        const char* art;
        bool kennung_behalten;
    };
    std::string lang(100, 'n');
    std::string umlaute;
    for (int i = 0; i < 70; ++i)
        umlaute += "ä";
    const Fall faelle[] = {
        {G{std::string(64, 'x'), {}, {}, "app"}, "Desktop-App", "app", true},
        {G{std::string(65, 'y'), {}, {}, "mobile"}, "Handy", "mobile", false},
        {G{"   ", "   ", {}, "desktop"}, "Browser", "web", false},
        {G{"k-lang", lang, {}, {}}, nullptr, "web", true},
        {G{"k-umlaut", umlaute, {}, {}}, nullptr, "web", true},
    };
    for (const auto& f : faelle) {
        auto e = anmeldung::geraet_merken(db, "b", f.angabe, "ip");
        std::string name = wert("SELECT name FROM geraete WHERE id='" + e.id + "'");
        if (f.name) {
            EXPECT_EQ(name, f.name);
        } else {
            EXPECT_EQ(lib::zeichen_zaehlen(name), 60u);
        }
        EXPECT_EQ(wert("SELECT art FROM geraete WHERE id='" + e.id + "'"), f.art);
        EXPECT_EQ(e.kennung == f.angabe.kennung, f.kennung_behalten);
    }
}

} // namespace

namespace {

class PruefungTest : public ::testing::Test {
  protected:
    test::TempOrdner ordner;
    ereignisse::ServerZustand zustand =
        ereignisse::zustand_anlegen(ordner / "zelta.db", programm::konfig_vorgabe());

    // An account with one device and one session; returns the session token.
    std::string konto(const std::string& id, const std::string& rolle, bool haupt, bool gesperrt) {
        auto db = zustand.db();
        test::konto_anlegen(db, {.id = id,
                                 .rolle = rolle,
                                 .hauptnutzer = haupt,
                                 .gesperrt_at = gesperrt ? std::optional<std::string>("t") : std::nullopt});
        return test::sitzung_anlegen(db, {.konto = id, .zuletzt_at = "alt"});
    }

    http::Anfrage anfrage(const char* methode, Kopf kopf) {
        return test::anfrage_bauen(methode, "/api/v1/x", {.kopf = std::move(kopf)});
    }

    std::string kennung_von(const std::function<void()>& pruefen) {
        try {
            pruefen();
            return "ok";
        } catch (const lib::Fehler& f) {
            return std::to_string(f.status) + " " + f.kennung;
        }
    }
};

TEST_F(PruefungTest, StaffWaechterUndGesperrteKonten) {
    std::string staff = konto("staff", "staff", false, false);
    std::string haupt = konto("haupt", "mitglied", true, false);
    std::string gesperrt = konto("gesperrt", "staff", false, true);
    struct Fall {
        const char* name;
        const char* methode;
        Kopf kopf;
        bool staff;
        const char* erwartet;
    };
    const Fall faelle[] = {
        {"staff get", "GET", {{"cookie", "zelta_sitzung=" + staff}}, true, "ok"},
        {"staff post ohne kopf", "POST", {{"cookie", "zelta_sitzung=" + staff}}, true, "403 kopf_fehlt"},
        {"staff post mit kopf", "POST", {{"cookie", "zelta_sitzung=" + staff}, {"x-zelta", "1"}}, true, "ok"},
        {"bearer post ohne kopf", "POST", {{"authorization", "Bearer " + staff}}, true, "ok"},
        {"hauptnutzer ohne staff", "GET", {{"cookie", "zelta_sitzung=" + haupt}}, true, "403 verboten"},
        {"hauptnutzer normal", "GET", {{"cookie", "zelta_sitzung=" + haupt}}, false, "ok"},
        {"niemand", "GET", {}, true, "401 nicht_angemeldet"},
        {"unbekannt", "GET", {{"x-api-key", "gibt-es-nicht"}}, false, "401 nicht_angemeldet"},
        {"gesperrt", "GET", {{"cookie", "zelta_sitzung=" + gesperrt}}, true, "403 gesperrt"},
    };
    for (const auto& f : faelle) {
        auto a = anfrage(f.methode, f.kopf);
        std::string ergebnis = kennung_von([&] {
            if (f.staff)
                sitzung::staff_pruefen(a, zustand);
            else
                sitzung::sitzung_pruefen(a, zustand);
        });
        EXPECT_EQ(ergebnis, f.erwartet) << f.name;
    }
    auto db = zustand.db();
    // A refused check writes nothing; a successful one writes both use times.
    EXPECT_EQ(db->execAndGet("SELECT zuletzt_at FROM sitzungen WHERE id='sgesperrt'").getString(), "alt");
    EXPECT_EQ(db->execAndGet("SELECT zuletzt_at FROM geraete WHERE id='ggesperrt'").getString(), "alt");
    EXPECT_NE(db->execAndGet("SELECT zuletzt_at FROM sitzungen WHERE id='sstaff'").getString(), "alt");
    EXPECT_NE(db->execAndGet("SELECT zuletzt_at FROM geraete WHERE id='ghaupt'").getString(), "alt");
}

TEST_F(PruefungTest, AngemeldetTraegtSitzungUndGeraet) {
    std::string token = konto("k", "mitglied", false, false);
    auto a = anfrage("GET", {{"cookie", "zelta_sitzung=" + token}});
    auto angemeldet = sitzung::sitzung_pruefen(a, zustand);
    EXPECT_EQ(angemeldet.sitzung_id, "sk");
    EXPECT_EQ(angemeldet.geraet_id, "gk");
    EXPECT_EQ(angemeldet.konto.thema, "dunkel");
    EXPECT_FALSE(angemeldet.konto.zweifaktor);
    {
        auto db = zustand.db();
        db->exec("UPDATE sitzungen SET ablauf_at='2000-01-01T00:00:00.000Z' WHERE id='sk'");
    }
    EXPECT_EQ(kennung_von([&] { sitzung::sitzung_pruefen(a, zustand); }), "401 nicht_angemeldet");
}

} // namespace
