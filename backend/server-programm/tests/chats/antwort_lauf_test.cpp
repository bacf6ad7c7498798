// The answer run through the real server with a fake provider on loopback: the one retry after an
// empty answer and what an answer without a subscription leaves in the ledger.
#include "ereignisse/ereignisse.hpp"
#include "fake_anbieter.hpp"
#include "lib/lib.hpp"
#include "test_hilfen.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>

namespace {

using nlohmann::json;

// A streamed answer that ends at the output limit without a word.
test::Skript leer_am_limit() {
    test::Skript s;
    s.kopf = {{"Content-Type", "text/event-stream"}};
    s.stuecke = {test::sse_openai(
        {{{"choices", {{{"delta", json::object()}, {"finish_reason", "length"}}}}},
         {{"choices", json::array()}, {"usage", {{"prompt_tokens", 9}, {"completion_tokens", 5000}}}}})};
    return s;
}

test::Skript leer_fertig() {
    test::Skript s;
    s.kopf = {{"Content-Type", "text/event-stream"}};
    s.stuecke = {test::sse_openai({{{"choices", {{{"delta", json::object()}, {"finish_reason", "stop"}}}}}})};
    return s;
}

class AntwortLauf : public test::LokalChatTest {};

TEST_F(AntwortLauf, LeereAntwortWirdEinmalWiederholt) {
    fake.antworten({leer_am_limit(), leer_fertig()});
    auto a = test::anfrage(
        port, "POST", "/api/v1/chats/c/nachrichten",
        {.token = token, .koerper = json({{"text", "Erkläre mir bitte kurz die Lage."}}).dump()});
    ASSERT_EQ(a.status, 200) << a.koerper;
    ASSERT_TRUE(test::warten_bis(
        [&] { return wert("SELECT zustand FROM nachrichten WHERE rolle='ki'") != "laeuft"; }));

    auto anfragen = fake.anfragen();
    ASSERT_EQ(anfragen.size(), 2u);
    auto erste = json::parse(anfragen[0].koerper);
    auto zweite = json::parse(anfragen[1].koerper);
    const int64_t alt = erste["max_tokens"].get<int64_t>();
    EXPECT_EQ(zweite["max_tokens"].get<int64_t>(),
              std::min<int64_t>(32000, std::max<int64_t>(8192, 2 * alt)));
    const std::string hinweis = "\n\n[Hinweis: Die letzte Antwort blieb leer. Denke diesmal kurz nach und "
                                "schreibe die Antwort sofort.]";
    std::string letzte_frage;
    for (const auto& n : zweite["messages"])
        if (n["role"] == "user")
            letzte_frage = n["content"].is_string() ? n["content"].get<std::string>() : n["content"].dump();
    EXPECT_TRUE(letzte_frage.ends_with(hinweis)) << letzte_frage;

    EXPECT_EQ(wert("SELECT zustand FROM nachrichten WHERE rolle='ki'"), "fehler");
    EXPECT_EQ(wert("SELECT fehler FROM nachrichten WHERE rolle='ki'"),
              "Der Anbieter (lokal, qwen-test) hat auch beim zweiten Versuch keine Antwort geschickt.");
    EXPECT_NE(wert("SELECT dauer_ms IS NOT NULL FROM nachrichten WHERE rolle='ki'"), "0");
    // An answer without a subscription is never booked.
    EXPECT_EQ(zahl("SELECT COUNT(*) FROM buchungen"), 0);
}

} // namespace

namespace {

test::Skript text_antwort(const std::string& text) {
    test::Skript s;
    s.kopf = {{"Content-Type", "text/event-stream"}};
    s.stuecke = {test::sse_openai(
        {{{"choices", {{{"delta", {{"content", text}}}}}}},
         {{"choices", json::array()}, {"usage", {{"prompt_tokens", 11}, {"completion_tokens", 3}}}}})};
    return s;
}

test::Skript grenze_429() {
    test::Skript s;
    s.status = 429;
    s.kopf = {{"Content-Type", "application/json"}};
    s.stuecke = {json({{"error", {{"message", "rate limit reached for requests"}}}}).dump()};
    return s;
}

// The events of an answer's live stream in order.
std::vector<json> strom_ereignisse(const std::string& strom) {
    std::vector<json> liste;
    for (size_t pos = strom.find("data: "); pos != std::string::npos; pos = strom.find("data: ", pos + 1)) {
        auto wert = json::parse(strom.substr(pos + 6, strom.find('\n', pos) - pos - 6), nullptr, false);
        if (wert.is_object())
            liste.push_back(std::move(wert));
    }
    return liste;
}

std::vector<json> mit_art(const std::vector<json>& werte, const std::string& art) {
    std::vector<json> aus;
    for (const auto& w : werte)
        if (w.value("art", "") == art)
            aus.push_back(w);
    return aus;
}

// Chat "s" on the provider "openai" with the account's key subscriptions, all answered by the fake.
class AntwortAbo : public test::LokalChatTest {
  protected:
    int gesendet = 0;
    std::string strom; // the live stream of the last send

    void SetUp() override {
        test::LokalChatTest::SetUp();
        sql("INSERT INTO chats(id, konto_id, titel, anbieter, modell, erstellt_at, geaendert_at) VALUES "
            "('s', 'a', 'T', 'openai', 'gpt-test', 't', 't')");
        sql("INSERT INTO einstellungen(schluessel, wert) VALUES ('modell.basis.openai', '" + fake.basis() +
            "/v1/')");
    }
    // A key subscription whose sealed key the provider would receive.
    void abo(const std::string& id) {
        auto schluessel = ereignisse::schluessel_laden(db_pfad + ".schluessel");
        sql("INSERT INTO abos(id, konto_id, anbieter, art, bezeichnung, zugang, erstellt_at, geaendert_at) "
            "VALUES "
            "('" +
            id + "', 'a', 'openai', 'api', 'Abo " + id + "', '" + geheim::versiegeln(schluessel, "sk-" + id) +
            "', 't', 't')");
    }
    std::string senden() {
        // Each send its own text: the same text twice in a row is refused as sent twice.
        auto a = test::anfrage(
            port, "POST", "/api/v1/chats/s/nachrichten",
            {.token = token,
             .koerper = json({{"text", "Wie spät ist es? " + std::to_string(++gesendet)}}).dump()});
        EXPECT_EQ(a.status, 200) << a.koerper;
        strom = test::entstuecken(a);
        std::string id =
            wert("SELECT id FROM nachrichten WHERE chat_id='s' AND rolle='ki' ORDER BY rowid DESC");
        EXPECT_TRUE(test::warten_bis(
            [&] { return wert("SELECT zustand FROM nachrichten WHERE id='" + id + "'") != "laeuft"; }));
        return id;
    }
};

TEST_F(AntwortAbo, EigenesAboWirdMitNachrichtenwertGebucht) {
    abo("x1");
    fake.antworten({text_antwort("Es ist Mittag.")});
    struct Fall {
        std::optional<std::string> einstellung;
        int64_t wert;
    } faelle[] = {{std::nullopt, 30000}, {"-5", -5}, {" 25000", 30000}};
    for (const auto& f : faelle) {
        sql("DELETE FROM einstellungen WHERE schluessel='pool.nachrichtenwert_mikro'");
        if (f.einstellung)
            sql("INSERT INTO einstellungen(schluessel, wert) VALUES ('pool.nachrichtenwert_mikro', '" +
                *f.einstellung + "')");
        auto id = senden();
        EXPECT_EQ(wert("SELECT zustand FROM nachrichten WHERE id='" + id + "'"), "fertig")
            << wert("SELECT fehler FROM nachrichten WHERE id='" + id + "'");
        EXPECT_EQ(wert("SELECT tokens_ein || '/' || tokens_aus || '/' || (dauer_ms >= 0) FROM nachrichten "
                       "WHERE id='" +
                       id + "'"),
                  "11/3/1");
        EXPECT_EQ(
            wert("SELECT group_concat(art || ':' || betrag_mikro || ':' || wert_mikro || ':' || abo_id) FROM "
                 "buchungen WHERE vorgang='" +
                 id + "'"),
            "eigen:0:" + std::to_string(f.wert) + ":x1")
            << f.einstellung.value_or("(keine)");
        // The closing event carries exactly the keys of a stored answer.
        auto ende = mit_art(strom_ereignisse(strom), "ende");
        ASSERT_EQ(ende.size(), 1u) << strom;
        std::vector<std::string> schluessel;
        for (const auto& [k, v] : ende[0].items())
            schluessel.push_back(k);
        EXPECT_EQ(schluessel,
                  (std::vector<std::string>{"abo_hinweis", "abo_name", "abo_von", "art", "auto", "fehler",
                                            "kennung", "modell", "nachricht_id", "pruefung_laeuft", "quelle",
                                            "tokens_aus", "tokens_ein", "zustand"}));
        EXPECT_EQ(ende[0]["nachricht_id"], id);
        EXPECT_EQ(ende[0]["zustand"], "fertig");
        EXPECT_EQ(ende[0]["fehler"], nullptr);
        EXPECT_EQ(ende[0]["kennung"], nullptr);
        EXPECT_EQ(ende[0]["tokens_ein"], 11);
        EXPECT_EQ(ende[0]["tokens_aus"], 3);
        EXPECT_EQ(ende[0]["quelle"], "eigen");
        // Label and owner only in the owner's view.
        EXPECT_EQ(ende[0]["abo_name"], nullptr);
        EXPECT_EQ(ende[0]["auto"], nullptr);
        EXPECT_EQ(ende[0]["modell"], "gpt-test");
        EXPECT_EQ(ende[0]["pruefung_laeuft"], false);
        // Nothing of the answer stays in the registry of running answers.
        auto stopp = test::anfrage(port, "POST", "/api/v1/chats/s/stopp", {.token = token});
        EXPECT_EQ(json::parse(stopp.koerper, nullptr, false)["lief"], false) << stopp.koerper;
    }
}

TEST_F(AntwortAbo, LimitWechseltAufsZweiteAbo) {
    abo("x1");
    abo("x2");
    fake.antworten({grenze_429(), text_antwort("Weiter auf dem zweiten.")});
    auto id = senden();
    EXPECT_EQ(wert("SELECT zustand FROM nachrichten WHERE id='" + id + "'"), "fertig")
        << wert("SELECT fehler FROM nachrichten WHERE id='" + id + "'");
    EXPECT_EQ(wert("SELECT abo_id FROM nachrichten WHERE id='" + id + "'"), "x2");
    EXPECT_TRUE(wert("SELECT abo_hinweis FROM nachrichten WHERE id='" + id + "'")
                    .starts_with("Wechsel: Abo x1 Limit"));
    EXPECT_EQ(wert("SELECT ip FROM protokoll WHERE aktion='abo_wechsel' AND ziel='" + id + "'"), "x1 -> x2");
    // The switch goes out live, and the end names it.
    auto werte = strom_ereignisse(strom);
    auto wechsel = mit_art(werte, "abo_wechsel");
    ASSERT_EQ(wechsel.size(), 1u) << strom;
    EXPECT_EQ(wechsel[0]["nachricht_id"], id);
    EXPECT_EQ(wechsel[0]["abo_name"], "Abo x2");
    EXPECT_TRUE(wechsel[0]["abo_hinweis"].get<std::string>().starts_with("Wechsel: Abo x1 Limit"));
    EXPECT_EQ(mit_art(werte, "ende").at(0)["abo_hinweis"], wechsel[0]["abo_hinweis"]);
    EXPECT_EQ(wert("SELECT auslastung_5h FROM abos WHERE id='x1'"), "100.0");
    EXPECT_EQ(wert("SELECT group_concat(art || ':' || abo_id) FROM buchungen WHERE vorgang='" + id + "'"),
              "eigen:x2");
    EXPECT_EQ(fake.anfragen().size(), 2u);
}

TEST_F(AntwortAbo, HoechstensSechsWechsel) {
    for (int i = 1; i <= 8; ++i)
        abo("x" + std::to_string(i));
    fake.antworten({grenze_429()});
    auto id = senden();
    // The first subscription and six switches: the seventh limit ends the answer.
    EXPECT_EQ(fake.anfragen().size(), 7u);
    EXPECT_EQ(zahl("SELECT COUNT(*) FROM protokoll WHERE aktion='abo_wechsel' AND ziel='" + id + "'"), 6);
    EXPECT_EQ(mit_art(strom_ereignisse(strom), "abo_wechsel").size(), 6u);
    EXPECT_EQ(wert("SELECT zustand || '|' || (fehler LIKE '%fest gewählt) – danach erneut senden') FROM "
                   "nachrichten WHERE id='" +
                   id + "'"),
              "fehler|1")
        << wert("SELECT fehler FROM nachrichten WHERE id='" + id + "'");
    EXPECT_EQ(zahl("SELECT COUNT(*) FROM abos WHERE auslastung_5h >= 100"), 7);
}

TEST_F(AntwortAbo, MisslungeneBuchungEndetAlsFehler) {
    abo("x1");
    fake.antworten({text_antwort("Fertig gerechnet.")});
    // The ledger refuses every line: the whole end of the answer rolls back.
    sql("CREATE TRIGGER kaputt BEFORE INSERT ON buchungen BEGIN SELECT RAISE(FAIL, 'Buchung verweigert'); "
        "END");
    auto a = test::anfrage(port, "POST", "/api/v1/chats/s/nachrichten",
                           {.token = token, .koerper = json({{"text", "Rechne bitte."}}).dump()});
    ASSERT_EQ(a.status, 200) << a.koerper;
    const std::string strom = test::entstuecken(a);
    auto ende = strom.rfind("\"art\":\"ende\"");
    ASSERT_NE(ende, std::string::npos) << strom;
    auto zeile_anfang = strom.rfind("data: ", ende);
    auto ende_json = json::parse(strom.substr(zeile_anfang + 6, strom.find('\n', ende) - zeile_anfang - 6));
    EXPECT_EQ(ende_json["zustand"], "fehler");
    EXPECT_EQ(ende_json["fehler"], "Die Antwort konnte nicht gespeichert werden.");
    std::string id = wert("SELECT id FROM nachrichten WHERE chat_id='s' AND rolle='ki'");
    EXPECT_EQ(wert("SELECT zustand || '|' || fehler FROM nachrichten WHERE id='" + id + "'"),
              "fehler|Die Antwort konnte nicht gespeichert werden.");
    EXPECT_EQ(zahl("SELECT COUNT(*) FROM buchungen"), 0);
    EXPECT_EQ(wert("SELECT geaendert_at FROM abos WHERE id='x1'"), "t");
}

TEST_F(AntwortAbo, PlanModusLegtDenPlanAnDieAntwort) {
    abo("x1");
    fake.antworten({text_antwort("Vorschlag:\n1. Ordner anlegen\n2. `src/main.rs` ändern\n\nDanach testen."),
                    grenze_429()});
    sql("UPDATE chats SET modus='plan' WHERE id='s'");
    auto a = test::anfrage(port, "POST", "/api/v1/chats/s/nachrichten",
                           {.token = token, .koerper = json({{"text", "Plane den Umbau."}}).dump()});
    ASSERT_EQ(a.status, 200) << a.koerper;
    auto ereignisse = strom_ereignisse(test::entstuecken(a));
    std::string id = wert("SELECT id FROM nachrichten WHERE chat_id='s' AND rolle='ki'");
    const std::string text = "Vorschlag:\n1. Ordner anlegen\n2. `src/main.rs` ändern\n\nDanach testen.";
    const json plan = {
        {"dateien", {"src/main.rs"}}, {"schritte", {"Ordner anlegen", "src/main.rs ändern"}}, {"text", text}};
    EXPECT_EQ(wert("SELECT plan FROM nachrichten WHERE id='" + id + "'"), plan.dump());
    // The plan goes out before the end of the answer.
    std::vector<std::string> arten;
    for (const auto& e : ereignisse)
        if (e["art"] == "plan" || e["art"] == "ende")
            arten.push_back(e["art"]);
    ASSERT_EQ(arten, (std::vector<std::string>{"plan", "ende"}));
    for (const auto& e : ereignisse)
        if (e["art"] == "plan") {
            EXPECT_EQ(e["nachricht_id"], id);
            EXPECT_EQ(e["schritte"], plan["schritte"]);
        }

    // A failed answer in plan mode gets no plan.
    auto fehler = senden();
    EXPECT_EQ(
        wert("SELECT zustand || '|' || IFNULL(plan, 'kein Plan') FROM nachrichten WHERE id='" + fehler + "'"),
        "fehler|kein Plan");
}

TEST_F(AntwortAbo, OhnePlanModusKeinPlan) {
    abo("x1");
    fake.antworten({text_antwort("1. Ordner anlegen")});
    auto id = senden();
    EXPECT_EQ(
        wert("SELECT zustand || '|' || IFNULL(plan, 'kein Plan') FROM nachrichten WHERE id='" + id + "'"),
        "fertig|kein Plan");
}

// A subscription with a renewable sign-in whose token has expired, on chat "x".
class AntwortErneuern : public AntwortAbo {
  protected:
    void SetUp() override {
        AntwortAbo::SetUp();
        sql("INSERT INTO chats(id, konto_id, titel, anbieter, modell, erstellt_at, geaendert_at) VALUES "
            "('x', 'a', 'T', 'xai', 'grok-test', 't', 't')");
        sql("INSERT INTO einstellungen(schluessel, wert) VALUES ('modell.basis.xai', '" + fake.basis() +
            "/v1/'), ('oauth.xai.token', '" + fake.basis() + "/oauth2/token')");
        auto schluessel = ereignisse::schluessel_laden(db_pfad + ".schluessel");
        const json zugang = {{"access_token", "alt"}, {"refresh_token", "r-alt"}, {"ablauf_ms", 5}};
        sql("INSERT INTO abos(id, konto_id, anbieter, art, bezeichnung, zugang, erstellt_at, geaendert_at) "
            "VALUES ('g1', 'a', 'xai', 'abo', 'Grok', '" +
            geheim::versiegeln(schluessel, zugang.dump()) + "', 't', 't')");
    }
    json senden_x() {
        auto a = test::anfrage(port, "POST", "/api/v1/chats/x/nachrichten",
                               {.token = token, .koerper = json({{"text", "Hallo Grok."}}).dump()});
        EXPECT_EQ(a.status, 200) << a.koerper;
        for (const auto& e : strom_ereignisse(test::entstuecken(a)))
            if (e["art"] == "ende")
                return e;
        return nullptr;
    }
};

TEST_F(AntwortErneuern, AbgelaufenerTokenWirdVorDemAufrufErneuert) {
    test::Skript token;
    token.kopf = {{"Content-Type", "application/json"}};
    token.stuecke = {R"({"access_token":"neu","refresh_token":"r-neu","expires_in":600})"};
    fake.antworten({token, text_antwort("Hallo zurück.")});
    auto ende = senden_x();
    EXPECT_EQ(ende["zustand"], "fertig") << ende.dump();
    auto anfragen = fake.anfragen();
    ASSERT_EQ(anfragen.size(), 2u);
    EXPECT_EQ(anfragen[0].ziel, "/oauth2/token");
    EXPECT_EQ(anfragen[1].kopf["authorization"], "Bearer neu");
}

TEST_F(AntwortErneuern, AbgelehnteErneuerungRuftDasModellNichtAuf) {
    test::Skript abgelehnt;
    abgelehnt.status = 400;
    abgelehnt.kopf = {{"Content-Type", "application/json"}};
    abgelehnt.stuecke = {R"({"error":"invalid_grant"})"};
    fake.antworten({abgelehnt, text_antwort("Darf nie ankommen.")});
    auto ende = senden_x();
    EXPECT_EQ(ende["zustand"], "fehler") << ende.dump();
    EXPECT_EQ(ende["kennung"], "zugang_ungueltig");
    EXPECT_EQ(fake.anfragen().size(), 1u);
    EXPECT_EQ(zahl("SELECT COUNT(*) FROM buchungen"), 0);
}

TEST_F(AntwortAbo, LimitOhneAusweichEndetMitHinweis) {
    struct Fall {
        std::string lauf;
        std::string fehler;
        bool limit_bis;
    } faelle[] = {
        {R"('{"abo":"x1"}')", "Limit bis HH:MM (Abo x1, fest gewählt) – danach erneut senden", false},
        {"NULL", "Limit bis HH:MM (alle Abos voll) – danach erneut senden", false},
        // An outside run waits and learns until when.
        {R"('{"extern":true}')", "Limit bis HH:MM (alle Abos voll) – wartet, läuft danach weiter", true},
    };
    abo("x1");
    fake.antworten({grenze_429()});
    for (const auto& f : faelle) {
        sql("UPDATE abos SET auslastung_5h=NULL, reset_5h_at=NULL");
        sql("UPDATE chats SET lauf=" + f.lauf + " WHERE id='s'");
        auto id = senden();
        EXPECT_EQ(wert("SELECT zustand FROM nachrichten WHERE id='" + id + "'"), "fehler");
        // The provider named no reset: the window counts as full until the default reset, which the
        // text names as a local clock time, with the day when that is not today.
        EXPECT_EQ(std::regex_replace(wert("SELECT fehler FROM nachrichten WHERE id='" + id + "'"),
                                     std::regex("Limit bis ([0-9]+\\.[0-9]+\\. )?[0-9][0-9]:[0-9][0-9] "),
                                     "Limit bis HH:MM "),
                  f.fehler);
        EXPECT_EQ(wert("SELECT auslastung_5h >= 100 AND reset_5h_at > strftime('%Y-%m-%dT%H:%M', 'now') FROM "
                       "abos WHERE id='x1'"),
                  "1");
        EXPECT_EQ(zahl("SELECT COUNT(*) FROM buchungen WHERE vorgang='" + id + "'"), 0);
        EXPECT_EQ(wert("SELECT json_extract(lauf, '$.limit_bis') > strftime('%Y-%m-%dT%H:%M', 'now', "
                       "'+14 minutes') FROM chats WHERE id='s'"),
                  f.limit_bis ? "1" : "<NULL>")
            << f.lauf;
    }
}

} // namespace

namespace {

// Chat "c" with a long older history; the share of the window is small enough that the next
// answer compacts it first.
class AntwortVerdichtung : public test::LokalChatTest {
  protected:
    void SetUp() override {
        test::LokalChatTest::SetUp();
        sql("INSERT INTO einstellungen(schluessel, wert) VALUES ('kontext.anteil.lokal', '0.02')");
    }
    void verlauf(const std::string& ki_modell) {
        for (int i = 0; i < 6; ++i) {
            const bool nutzer = i % 2 == 0;
            sql("INSERT INTO nachrichten(id, chat_id, rolle, text, zustand, ts, anbieter, modell) VALUES "
                "('v" +
                std::to_string(i) + "', 'c', '" + (nutzer ? "nutzer" : "ki") + "', '" +
                std::string(20000, nutzer ? 'f' : 'a') + "', 'fertig', '2026-01-01T00:00:0" +
                std::to_string(i) + ".000Z', 'lokal', '" + ki_modell + "')");
        }
    }
    void senden() {
        auto a = test::anfrage(port, "POST", "/api/v1/chats/c/nachrichten",
                               {.token = token, .koerper = json({{"text", "Und jetzt?"}}).dump()});
        ASSERT_EQ(a.status, 200) << a.koerper;
        ASSERT_TRUE(test::warten_bis([&] {
            return wert("SELECT COUNT(*) FROM nachrichten WHERE rolle='ki' AND zustand='laeuft'") == "0";
        }));
    }
    static std::string erste_nutzernachricht(const json& koerper) {
        for (const auto& n : koerper["messages"])
            if (n["role"] == "user")
                return n["content"].is_string() ? n["content"].get<std::string>() : n["content"].dump();
        return {};
    }
};

std::string systemtext(const json& koerper) {
    for (const auto& n : koerper["messages"])
        if (n["role"] == "system")
            return n["content"].is_string() ? n["content"].get<std::string>() : n["content"].dump();
    return {};
}

TEST_F(AntwortVerdichtung, AufgabenUndZusammenfassungVorDerAntwort) {
    verlauf("qwen-test");
    fake.antworten({text_antwort("offen | | Login-Seite bauen | Nachricht 1 |"),
                    text_antwort("Bisher: Fragen und Antworten."), text_antwort("Weiter geht's.")});
    senden();
    auto anfragen = fake.anfragen();
    ASSERT_EQ(anfragen.size(), 3u);
    EXPECT_TRUE(
        erste_nutzernachricht(json::parse(anfragen[0].koerper)).starts_with("Ziehe aus dem folgenden"));
    auto antwort_anfrage = json::parse(anfragen[2].koerper);
    EXPECT_TRUE(erste_nutzernachricht(antwort_anfrage)
                    .starts_with("[Zusammenfassung des bisherigen Verlaufs]\nBisher: Fragen und Antworten."));
    EXPECT_TRUE(systemtext(antwort_anfrage)
                    .ends_with("Offen:\n- [ ] Login-Seite bauen (Nachricht 1)\n</aufgabenliste>"))
        << systemtext(antwort_anfrage);
    EXPECT_EQ(
        wert("SELECT text || '|' || ts || '|' || modell FROM nachrichten WHERE rolle='zusammenfassung'"),
        "Bisher: Fragen und Antworten.\n\n## Offene Aufgaben\n- [ ] Login-Seite bauen (Nachricht 1)|"
        "2026-01-01T00:00:05.000Z|qwen-test");
    EXPECT_EQ(wert("SELECT zustand || '|' || text || '|' || quelle || '|' || length(id) FROM chat_aufgaben"),
              "offen|Login-Seite bauen|Nachricht 1|16");
    EXPECT_EQ(
        wert("SELECT grund || '|' || (tokens_nachher < tokens_vorher) FROM verdichtungen WHERE chat_id='c'"),
        "grenze|1");
    EXPECT_EQ(wert("SELECT zustand FROM nachrichten WHERE rolle='ki' ORDER BY ts DESC"), "fertig");

    // The next send shows the stored list at the end of its system text without compacting again.
    fake.antworten({text_antwort("Noch etwas?")});
    senden();
    auto danach = fake.anfragen();
    ASSERT_EQ(danach.size(), 4u);
    EXPECT_TRUE(systemtext(json::parse(danach[3].koerper)).ends_with("(Nachricht 1)\n</aufgabenliste>"));
}

TEST_F(AntwortVerdichtung, ModellwechselUebergibtDasAlteModell) {
    verlauf("alt-modell");
    fake.antworten({text_antwort("keine"), text_antwort("Stand: alles offen."), text_antwort("Gut.")});
    senden();
    auto anfragen = fake.anfragen();
    ASSERT_EQ(anfragen.size(), 3u);
    EXPECT_EQ(json::parse(anfragen[1].koerper)["model"], "alt-modell");
    EXPECT_EQ(json::parse(anfragen[2].koerper)["model"], "qwen-test");
    EXPECT_EQ(wert("SELECT text || '|' || modell FROM nachrichten WHERE rolle='zusammenfassung'"),
              "# Übergabe\n\nStand: alles offen.\n\n## Offene Aufgaben\nkeine|alt-modell");
    EXPECT_EQ(wert("SELECT grund FROM verdichtungen"), "modellwechsel");
}

TEST_F(AntwortVerdichtung, ScheitertDasAlteModellSchreibtDasNeue) {
    verlauf("alt-modell");
    test::Skript kaputt;
    kaputt.status = 500;
    kaputt.kopf = {{"Content-Type", "application/json"}};
    kaputt.stuecke = {R"({"error":{"message":"kaputt"}})"};
    fake.antworten(
        {text_antwort("keine"), kaputt, text_antwort("Stand: neu geschrieben."), text_antwort("Gut.")});
    senden();
    auto anfragen = fake.anfragen();
    ASSERT_EQ(anfragen.size(), 4u);
    EXPECT_EQ(json::parse(anfragen[1].koerper)["model"], "alt-modell");
    EXPECT_EQ(json::parse(anfragen[2].koerper)["model"], "qwen-test");
    EXPECT_EQ(wert("SELECT text || '|' || modell FROM nachrichten WHERE rolle='zusammenfassung'"),
              "# Übergabe\n\nStand: neu geschrieben.\n\n## Offene Aufgaben\nkeine|qwen-test");
    EXPECT_EQ(wert("SELECT grund FROM verdichtungen"), "modellwechsel");
}

TEST_F(AntwortVerdichtung, StandDesAgentenUnterDerZusammenfassung) {
    verlauf("qwen-test");
    sql("INSERT INTO agenten(id, konto_id, art, name, chat_id, erstellt_at) VALUES ('ag', 'a', 'manager', "
        "'A', 'c', "
        "'t')");
    sql("INSERT INTO entscheidungen(id, agent_id, ts, von, an, text, status) VALUES ('e1', 'ag', 'gestern', "
        "'owner', "
        "'ag', 'Nur Postgres.', 'wichtig')");
    fake.antworten({text_antwort("keine"), text_antwort("Bisher: wenig."), text_antwort("Gut.")});
    senden();
    const std::string block =
        "# Nachgeladen nach dem Verdichten\n\n## Entscheidungs-Buch (letzte 40 Zeilen, "
        "wortgleich aus der Datenbank, neueste zuerst)\n- gestern · von owner · an ag · "
        "WICHTIG · Nur Postgres.";
    const std::string text = wert("SELECT text FROM nachrichten WHERE rolle='zusammenfassung'");
    EXPECT_TRUE(text.starts_with("Bisher: wenig.\n\n")) << text;
    EXPECT_TRUE(text.ends_with("\n\n" + block)) << text;
    auto anfragen = fake.anfragen();
    ASSERT_EQ(anfragen.size(), 3u);
    EXPECT_NE(erste_nutzernachricht(json::parse(anfragen[2].koerper)).find(block), std::string::npos);
}

TEST_F(AntwortVerdichtung, LeereZusammenfassungLaesstDenVerlauf) {
    verlauf("qwen-test");
    fake.antworten({text_antwort("keine"), text_antwort("  "), text_antwort("Antwort auf alles.")});
    senden();
    auto anfragen = fake.anfragen();
    ASSERT_EQ(anfragen.size(), 3u);
    EXPECT_EQ(erste_nutzernachricht(json::parse(anfragen[2].koerper)), std::string(20000, 'f'));
    EXPECT_EQ(zahl("SELECT COUNT(*) FROM nachrichten WHERE rolle='zusammenfassung'"), 0);
    EXPECT_EQ(zahl("SELECT COUNT(*) FROM verdichtungen"), 0);
    EXPECT_EQ(wert("SELECT zustand FROM nachrichten WHERE rolle='ki' ORDER BY ts DESC"), "fertig");
    EXPECT_NE(server->fehlerausgabe().find("chat c: Zusammenfassung fehlgeschlagen: "), std::string::npos)
        << server->fehlerausgabe();
}

} // namespace
