// The ledger lines of a model call, the usage report of a subscription, the thinking-token
// estimate, the cost overview route and the approval route of a running answer, on a real
// database file in process.
#include "chats/buchung.hpp"
#include "chats/chats.hpp"
#include "ereignisse/ereignisse.hpp"
#include "lib/lib.hpp"
#include "programm/programm.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

#include <future>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

class Buchen : public ::testing::Test {
  protected:
    test::TempOrdner ordner;
    ereignisse::ServerZustand zustand =
        ereignisse::zustand_anlegen(ordner / "zelta.db", programm::konfig_vorgabe());
    std::string token;

    void SetUp() override {
        test::konto_anlegen(zustand, {.id = "k"});
        test::konto_anlegen(zustand, {.id = "o"});
        token = test::sitzung_anlegen(zustand, {.konto = "k", .id = "s", .geraet = "g"});
        abo("eigen", "k", "claude");
        abo("fremd", "o", "claude");
        abo("frei", "o", "duvavazudi");
    }
    void exec(const std::string& sql) { zustand.db()->exec(sql); }
    void abo(const std::string& id, const std::string& konto, const std::string& anbieter) {
        exec(fmt::format(
            "INSERT INTO abos(id, konto_id, anbieter, art, bezeichnung, erstellt_at, geaendert_at) "
            "VALUES ('{0}', '{1}', '{2}', 'abo', 'Name {0}', 't', 't')",
            id, konto, anbieter));
    }
    json zeilen(const std::string& vorgang) {
        json liste = json::array();
        auto db = zustand.db();
        auto& s = db.sql("SELECT konto_id, art, betrag_mikro, wert_mikro, anbieter, ts, tokens_ein, denk "
                         "FROM buchungen WHERE vorgang=?1 ORDER BY id");
        s.bind(1, vorgang);
        while (s.executeStep())
            liste.push_back({s.getColumn(0).getString(), s.getColumn(1).getString(),
                             s.getColumn(2).getInt64(), s.getColumn(3).getInt64(), s.getColumn(4).getString(),
                             s.getColumn(5).getString(),
                             s.getColumn(6).isNull() ? json(nullptr) : json(s.getColumn(6).getInt64()),
                             s.getColumn(7).isNull() ? json(nullptr) : json(s.getColumn(7).getString())});
        s.reset();
        return liste;
    }
};

TEST_F(Buchen, ZeilenJeAboArt) {
    struct Fall {
        const char* abo;
        json erwartet; // [konto, art, betrag, wert] per row
    } faelle[] = {
        {"eigen", json::parse(R"([["k","eigen",0,30000]])")},
        {"fremd", json::parse(R"([["k","pool",-30000,30000],["o","fremd",30000,30000]])")},
        {"frei", json::parse(R"([["k","pool",0,0]])")},
    };
    for (const auto& f : faelle) {
        chats::Buchung b;
        b.nutzer_id = "k";
        b.abo_id = f.abo;
        b.vorgang = std::string("v-") + f.abo;
        b.wert_mikro = 30000;
        {
            auto db = zustand.db();
            chats::verbrauch_buchen(db, b);
        }
        auto z = zeilen(b.vorgang);
        ASSERT_EQ(z.size(), f.erwartet.size()) << f.abo << z;
        for (size_t i = 0; i < z.size(); ++i) {
            EXPECT_EQ(json({z[i][0], z[i][1], z[i][2], z[i][3]}), f.erwartet[i]) << f.abo;
            // Same time for debit and credit; absent counts stay NULL.
            EXPECT_EQ(z[i][5], z[0][5]);
            EXPECT_TRUE(z[i][6].is_null());
            EXPECT_TRUE(z[i][7].is_null());
        }
        EXPECT_EQ(z[0][4], f.abo == std::string("frei") ? "duvavazudi" : "claude");
    }
    // An unknown subscription books nothing and says so.
    chats::Buchung b{.nutzer_id = "k", .abo_id = "weg", .vorgang = "v-weg", .wert_mikro = 5};
    {
        auto db = zustand.db();
        EXPECT_ANY_THROW(chats::verbrauch_buchen(db, b));
    }
    EXPECT_TRUE(zeilen("v-weg").empty());
}

TEST_F(Buchen, AuslastungErsetztNurBerichteteFenster) {
    exec("UPDATE abos SET auslastung_5h=40, reset_5h_at='r5', auslastung_7d=10, reset_7d_at='r7' WHERE "
         "id='eigen'");
    auto lesen = [&] {
        return test::zeile_lesen(zustand,
                                 "SELECT auslastung_5h AS h5, reset_5h_at AS r5, auslastung_7d AS d7, "
                                 "reset_7d_at AS r7, auslastung_at IS NOT NULL AS am, grenzen FROM abos "
                                 "WHERE id='eigen'");
    };
    {
        auto db = zustand.db();
        chats::abo_auslastung_speichern(db, "eigen", std::nullopt, json{{"anfragen", {{"rest", 3}}}});
    }
    auto nur_grenzen = lesen();
    EXPECT_EQ(nur_grenzen["am"], 0);
    EXPECT_EQ(json::parse(nur_grenzen["grenzen"].get<std::string>()), json({{"anfragen", {{"rest", 3}}}}));
    {
        auto db = zustand.db();
        chats::abo_auslastung_speichern(db, "eigen", chats::AboAuslastung{.auslastung_7d = 55.5},
                                        std::nullopt);
    }
    auto z = lesen();
    EXPECT_EQ(z["h5"], "40.0");
    EXPECT_EQ(z["r5"], "r5");
    EXPECT_EQ(z["d7"], "55.5");
    EXPECT_TRUE(z["r7"].is_null());
    EXPECT_EQ(z["am"], 1);
}

TEST(DenkTokens, Schaetzung) {
    struct Fall {
        const char* denken;
        const char* text;
        std::optional<int64_t> aus;
        int64_t erwartet;
    } faelle[] = {
        {"x", "abcdef", std::nullopt, 2},
        {"x", "abcdef", 0, 2},
        {"   ", "abcdef", std::nullopt, 0},
        {"x", "abcdef", 5, 0},
        {"ä", "ööööö", 0, 2},
        {"abcdefghij", "klmnopqrstu", 1, 5},
    };
    for (const auto& f : faelle)
        EXPECT_EQ(chats::denk_tokens_extra(f.denken, f.text, f.aus), f.erwartet) << f.denken << "|" << f.text;
}

// ---------------------------------------------------------------- cost overview

class Kosten : public Buchen {
  protected:
    void antwort(const std::string& id, const std::string& konto_chat, const std::string& ts,
                 std::optional<int64_t> ein, const std::optional<std::string>& denk = std::nullopt) {
        exec(fmt::format(
            "INSERT INTO nachrichten(id, chat_id, rolle, text, zustand, ts, anbieter, modell, "
            "tokens_ein, tokens_aus, tokens_cache, dauer_ms, denk) VALUES ('{}', '{}', 'ki', 'x', "
            "'fertig', '{}', 'claude', 'm', {}, 7, 2, 100, {})",
            id, konto_chat, ts, ein ? std::to_string(*ein) : "NULL", denk ? "'" + *denk + "'" : "NULL"));
    }
    http::Antwort holen(const std::string& abfrage) {
        return test::aufrufen(chats::router(), zustand, "GET", "/api/v1/kosten/uebersicht" + abfrage,
                              {.token = token});
    }
};

TEST_F(Kosten, UebersichtZaehltJedeAntwortEinmal) {
    test::chat_anlegen(zustand, {.id = "c", .konto = "k"});
    test::chat_anlegen(zustand, {.id = "co", .konto = "o"});
    const std::string jetzt = lib::jetzt_text();
    antwort("gepoolt", "c", jetzt, 10, "high");
    antwort("ungemessen", "c", jetzt, std::nullopt);
    antwort("alt", "c", lib::zeit_text_aus_ms(lib::jetzt_ms() - 100LL * 86400000), 10);
    antwort("fremd_konto", "co", jetzt, 10);
    chats::Buchung b{.nutzer_id = "k", .abo_id = "fremd", .vorgang = "gepoolt", .wert_mikro = 30000};
    chats::Buchung p{.nutzer_id = "k", .abo_id = "fremd", .vorgang = "gepoolt-pruefung", .wert_mikro = 30000};
    chats::Buchung o{.nutzer_id = "o", .abo_id = "fremd", .vorgang = "fremd_konto", .wert_mikro = 30000};
    {
        auto db = zustand.db();
        chats::verbrauch_buchen(db, b);
        chats::verbrauch_buchen(db, p);
        chats::verbrauch_buchen(db, o);
    }
    auto a = holen("?tage=0");
    ASSERT_EQ(a.status, 200) << a.koerper;
    auto j = json::parse(a.koerper);
    EXPECT_EQ(j["tage"], 1);
    ASSERT_EQ(j["modell"].size(), 1u) << j;
    EXPECT_EQ(j["modell"][0], json({{"name", "claude · m"},
                                    {"antworten", 1},
                                    {"neu_ein", 8},
                                    {"cache", 2},
                                    {"aus", 7},
                                    {"kosten_mikro", 30000},
                                    {"dauer_ms", 100}}));
    EXPECT_EQ(j["rolle"][0]["name"], "chat");
    EXPECT_EQ(j["stufe"][0]["name"], "high");
    EXPECT_EQ(j["gesamt"],
              json({{"antworten", 1}, {"neu_ein", 8}, {"cache", 2}, {"aus", 7}, {"kosten_mikro", 30000}}));

    // A branch copies the answer; the copy does not count again.
    auto zweig = test::aufrufen(chats::router(), zustand, "POST", "/api/v1/chats/c/abzweigen",
                                {.token = token, .koerper = "{}"});
    ASSERT_EQ(zweig.status, 201) << zweig.koerper;
    ASSERT_EQ(
        test::zeile_lesen(zustand, "SELECT COUNT(*) AS n FROM nachrichten WHERE kopie_von='gepoolt'")["n"],
        1);
    EXPECT_EQ(json::parse(holen("?tage=0").koerper)["gesamt"], j["gesamt"]);

    // The window's bounds and the default.
    for (auto [abfrage, tage] :
         {std::pair{"", 30}, std::pair{"?tage=-4", 1}, std::pair{"?tage=10000", 3650}}) {
        auto t = holen(abfrage);
        ASSERT_EQ(t.status, 200);
        EXPECT_EQ(json::parse(t.koerper)["tage"], tage) << abfrage;
    }
    // A hundred days back the old answer counts too, under "auto".
    auto lang = json::parse(holen("?tage=10000").koerper);
    EXPECT_EQ(lang["gesamt"]["antworten"], 2);
    EXPECT_EQ(lang["stufe"].size(), 2u);
    EXPECT_EQ(holen("?tage=x").status, 400);
    EXPECT_EQ(test::aufrufen(chats::router(), zustand, "GET", "/api/v1/kosten/uebersicht").status, 401);
}

// ---------------------------------------------------------------- approvals

class Freigaben : public Buchen {
  protected:
    void SetUp() override {
        Buchen::SetUp();
        test::chat_anlegen(zustand, {.id = "c", .konto = "k"});
        test::chat_anlegen(zustand, {.id = "co", .konto = "o"});
    }
    void laeuft(const std::string& chat) {
        ereignisse::LaufEintrag e;
        e.nachricht_id = "n-" + chat;
        zustand.laeufe->sperren()->emplace(chat, std::move(e));
    }
    http::Antwort antworten(const std::string& chat, const std::string& koerper) {
        return test::aufrufen(chats::router(), zustand, "POST", "/api/v1/chats/" + chat + "/freigabe",
                              {.token = token, .koerper = koerper});
    }
};

TEST_F(Freigaben, EinmalBeantwortbar) {
    laeuft("c");
    laeuft("co");
    auto warter = chats::freigabe_anmelden(zustand, "c", "auf1");
    ASSERT_TRUE(warter);
    auto zukunft = warter->zusage.get_future();
    auto fremd = chats::freigabe_anmelden(zustand, "co", "auf9");
    auto fremd_zukunft = fremd->zusage.get_future();
    EXPECT_FALSE(chats::freigabe_anmelden(zustand, "ohne_lauf", "x"));

    // The list shows the open question.
    auto liste = test::aufrufen(chats::router(), zustand, "GET", "/api/v1/freigaben", {.token = token});
    EXPECT_EQ(json::parse(liste.koerper)["freigaben"].size(), 0u); // no tool call row: nothing to show
    EXPECT_EQ(antworten("c", R"({"aufruf_id":"auf1"})").status, 422);
    EXPECT_EQ(antworten("co", R"({"aufruf_id":"auf9","erlauben":true})").status, 404);
    EXPECT_EQ(fremd_zukunft.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

    auto a = antworten("c", R"({"aufruf_id":"auf1","erlauben":false,"immer":true,"grund":"nein"})");
    EXPECT_EQ(a.status, 200) << a.koerper;
    EXPECT_EQ(json::parse(a.koerper), json({{"ok", true}}));
    ASSERT_EQ(zukunft.wait_for(std::chrono::seconds(1)), std::future_status::ready);
    auto e = zukunft.get();
    EXPECT_FALSE(e.erlauben);
    EXPECT_FALSE(e.immer);
    EXPECT_EQ(e.grund, "nein");

    auto nochmal = antworten("c", R"({"aufruf_id":"auf1","erlauben":true})");
    EXPECT_EQ(nochmal.status, 409);
    EXPECT_EQ(json::parse(nochmal.koerper)["fehler"], "freigabe_vorbei");
    EXPECT_EQ(json::parse(nochmal.koerper)["meldung"], "Diese Frage ist nicht mehr offen.");

    // A step that stopped waiting, and an answer that ended.
    auto weg = chats::freigabe_anmelden(zustand, "c", "auf2");
    weg.reset();
    EXPECT_EQ(antworten("c", R"({"aufruf_id":"auf2","erlauben":true})").status, 409);
    auto spaet = chats::freigabe_anmelden(zustand, "c", "auf3");
    zustand.laeufe->sperren()->erase("c");
    EXPECT_EQ(antworten("c", R"({"aufruf_id":"auf3","erlauben":true})").status, 409);

    // Consent without "immer" and "grund".
    laeuft("c");
    auto ja = chats::freigabe_anmelden(zustand, "c", "auf4");
    auto ja_zukunft = ja->zusage.get_future();
    EXPECT_EQ(antworten("c", R"({"aufruf_id":"auf4","erlauben":true})").status, 200);
    auto j = ja_zukunft.get();
    EXPECT_TRUE(j.erlauben);
    EXPECT_FALSE(j.immer);
    EXPECT_FALSE(j.grund);
}

} // namespace
