// The chat routes through the real server on loopback, with two accounts: creation, change,
// list, search, history, deletion, forks, tool results and the posting stream.
#include "db/db.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

#include <set>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

// Messages without a time of their own share this one, so that row order decides.
const std::string ZEIT = "2026-01-01T10:00:00.000Z";

class ChatsHttpTest : public test::ServerTest {
  protected:
    std::map<std::string, std::string> tokens;

    void SetUp() override {
        SQLite::Database db = db::oeffnen(db_pfad);
        // a: German, web device; b: English, phone app.
        for (auto [id, sprache, art, plattform] :
             {std::tuple{"a", "de", "web", ""}, std::tuple{"b", "en", "app", " Android "}}) {
            test::konto_anlegen(db, {.id = id, .anzeigename = std::string("Name ") + id, .sprache = sprache});
            tokens[id] = test::sitzung_anlegen(db, {.konto = id, .art = art, .plattform = plattform});
        }
        starten();
    }

    test::HttpAntwort los(const std::string& konto, const std::string& methode, const std::string& ziel,
                          const std::string& koerper = "", const std::string& typ = "application/json") {
        return test::anfrage(port, methode, ziel, {.token = tokens[konto], .koerper = koerper, .typ = typ});
    }

    json los_json(const std::string& konto, const std::string& methode, const std::string& ziel,
                  const json& koerper = nullptr, int status = 200) {
        auto a = los(konto, methode, ziel, koerper.is_null() ? "" : koerper.dump());
        EXPECT_EQ(a.status, status) << methode << " " << ziel << ": " << a.koerper;
        return json::parse(a.koerper, nullptr, false);
    }

    std::string anlegen(const std::string& konto, const std::string& titel,
                        const std::string& anbieter = "claude",
                        const std::string& modell = "claude-sonnet-4-5") {
        auto v = los_json(konto, "POST", "/api/v1/chats",
                          {{"titel", titel}, {"anbieter", anbieter}, {"modell", modell}}, 201);
        return v.value("id", "");
    }

    // Messages of one chat, in this order.
    void nachrichten(const std::string& chat, std::vector<test::NachrichtZeile> zeilen) {
        for (auto& z : zeilen) {
            z.chat = chat;
            test::nachricht_anlegen(db_pfad, z);
        }
    }
};

std::string fehler(const json& j) {
    return j.is_object() ? j.value("fehler", "") : "";
}

TEST_F(ChatsHttpTest, AnlegenTrimmtUndNutztDasThemaWieder) {
    auto v =
        los_json("a", "POST", "/api/v1/chats",
                 {{"titel", "  Urlaub  Planung... "}, {"anbieter", "openai"}, {"modell", " gpt-5 "}}, 201);
    EXPECT_EQ(v["titel"], "Urlaub  Planung...");
    EXPECT_EQ(v["modell"], "gpt-5");
    EXPECT_EQ(v["wahrheit"], true);
    EXPECT_EQ(v["modus"], "bypass");
    EXPECT_EQ(v["agent_id"], nullptr);
    EXPECT_EQ(v["angeheftet"], false);
    EXPECT_EQ(v["zuletzt_at"], v["erstellt_at"]);
    EXPECT_EQ(v["id"].get<std::string>().size(), 20u);
    EXPECT_FALSE(v.contains("bestehend"));
    std::string id = v["id"];
    EXPECT_EQ(wert("SELECT thema FROM chats WHERE id='" + id + "'"), "urlaub planung");

    // Same topic in another spelling: the first chat comes back, unchanged.
    auto zweit =
        los_json("a", "POST", "/api/v1/chats",
                 {{"titel", "URLAUB planung"}, {"anbieter", "claude"}, {"modell", "x"}, {"modus", "plan"}});
    EXPECT_EQ(zweit["id"], id);
    EXPECT_EQ(zweit["bestehend"], true);
    EXPECT_EQ(zweit["anbieter"], "openai");
    EXPECT_EQ(zweit["modus"], "bypass");
    // Topics are per account.
    auto fremd = los_json("b", "POST", "/api/v1/chats",
                          {{"titel", "Urlaub Planung"}, {"anbieter", "openai"}, {"modell", "gpt-5"}}, 201);
    EXPECT_NE(fremd["id"], id);
    // Placeholder titles never match: two chats.
    std::string n1 = anlegen("a", "Neuer Chat"), n2 = anlegen("a", "Neuer Chat");
    EXPECT_NE(n1, n2);

    // 130 characters of two bytes each are cut to 120 characters.
    std::string lang;
    for (int i = 0; i < 130; ++i)
        lang += "ä";
    auto l = los_json("a", "POST", "/api/v1/chats",
                      {{"titel", lang}, {"anbieter", "claude"}, {"modell", "m"}}, 201);
    EXPECT_EQ(l["titel"].get<std::string>().size(), 240u);

    // The array form of the record, with null for the optional fields.
    auto arr =
        los_json("a", "POST", "/api/v1/chats", json::array({"Liste", "xai", "grok-4", false, nullptr}), 201);
    EXPECT_EQ(arr["wahrheit"], false);
    EXPECT_EQ(arr["modus"], "bypass");

    auto liste = los_json("a", "GET", "/api/v1/chats");
    EXPECT_EQ(liste["chats"].size(), 5u);
    EXPECT_EQ(los_json("b", "GET", "/api/v1/chats")["chats"].size(), 1u);
}

TEST_F(ChatsHttpTest, AnlegenVerweigertOhneZuSchreiben) {
    std::string zu_lang(121, 'm');
    struct Fall {
        std::string koerper;
        int status;
        std::string kennung; // empty: a plain-text refusal
        std::string typ = "application/json";
    };
    const std::vector<Fall> faelle = {
        {R"({"anbieter":"Claude","modell":"m"})", 400, "anbieter_unbekannt"},
        {R"({"anbieter":" claude","modell":""})", 400, "anbieter_unbekannt"},
        {R"({"anbieter":"lokal","modell":""})", 400, "modell_ungueltig"},
        {R"({"anbieter":"lokal","modell":"   "})", 400, "modell_ungueltig"},
        {R"({"anbieter":"lokal","modell":" NULL "})", 400, "modell_ungueltig"},
        {R"({"anbieter":"engine","modell":"Undefined"})", 400, "modell_ungueltig"},
        {json{{"anbieter", "claude"}, {"modell", zu_lang}}.dump(), 400, "modell_ungueltig"},
        {R"({"anbieter":"claude","modell":"m","modus":"Bypass"})", 400, "modus_ungueltig"},
        {R"({"anbieter":"claude","modell":"m","modus":""})", 400, "modus_ungueltig"},
        {R"({"anbieter":"claude"})", 422, ""},
        {R"({"anbieter":"claude","modell":5})", 422, ""},
        {R"(["t","claude","m",true])", 422, ""},
        {R"({"anbieter":"claude","modell":"m"}x)", 400, ""},
        {R"({"anbieter":"claude","anbieter":"openai","modell":"m"})", 400, ""},
        {R"({"anbieter":"claude","modell":"m"})", 415, "", "text/plain"},
    };
    for (const auto& f : faelle) {
        auto a = los("a", "POST", "/api/v1/chats", f.koerper, f.typ);
        EXPECT_EQ(a.status, f.status) << f.koerper << " → " << a.koerper;
        if (!f.kennung.empty()) {
            EXPECT_EQ(fehler(json::parse(a.koerper, nullptr, false)), f.kennung) << f.koerper;
        } else {
            EXPECT_EQ(a.kopf["content-type"].rfind("text/plain", 0), 0u) << f.koerper;
        }
    }
    auto texte = los("a", "POST", "/api/v1/chats", R"({"anbieter":"x","modell":"m"})");
    EXPECT_EQ(texte.koerper, R"({"fehler":"anbieter_unbekannt","meldung":"Diesen Anbieter gibt es nicht."})");
    texte = los("a", "POST", "/api/v1/chats", R"({"anbieter":"claude","modell":"null"})");
    EXPECT_EQ(texte.koerper, R"({"fehler":"modell_ungueltig","meldung":"Bitte ein Modell wählen."})");
    texte = los("a", "POST", "/api/v1/chats", R"({"anbieter":"claude","modell":"m","modus":"x"})");
    EXPECT_EQ(
        texte.koerper,
        R"({"fehler":"modus_ungueltig","meldung":"Modus: aus, fragen, automatisch, plan oder bypass."})");
    EXPECT_EQ(zahl("SELECT count(*) FROM chats"), 0);

    // Exactly 120 bytes pass; trailing blanks after the JSON are fine.
    auto ok = los("a", "POST", "/api/v1/chats",
                  json{{"anbieter", "claude"}, {"modell", std::string(120, 'm')}}.dump() + " \n\t ");
    EXPECT_EQ(ok.status, 201) << ok.koerper;
}

TEST_F(ChatsHttpTest, AendernPrueftInDerReihenfolgeUndSchreibtErstDanach) {
    std::string id = anlegen("a", "Projekt X", "claude", "claude-opus-4-5");
    sql("UPDATE chats SET geaendert_at='2020-01-01T00:00:00.000Z' WHERE id='" + id + "'");
    auto pfad = "/api/v1/chats/" + id;

    struct Fall {
        json koerper;
        int status;
        std::string kennung;
    };
    const std::vector<Fall> abgelehnt = {
        {{{"titel", "   "}}, 400, "titel_leer"},
        {{{"modus", "Plan"}}, 400, "modus_ungueltig"},
        {{{"anbieter", "OpenAI"}}, 400, "anbieter_unbekannt"},
        {{{"modell", "undefined"}}, 400, "modell_ungueltig"},
        // The provider refusal comes before the mode and the title.
        {{{"anbieter", "nix"}, {"modus", "x"}, {"titel", ""}}, 400, "anbieter_unbekannt"},
        {{{"modus", "x"}, {"titel", ""}}, 400, "modus_ungueltig"},
    };
    for (const auto& f : abgelehnt) {
        auto v = los_json("a", "PATCH", pfad, f.koerper, f.status);
        EXPECT_EQ(fehler(v), f.kennung) << f.koerper;
    }
    EXPECT_EQ(wert("SELECT geaendert_at FROM chats WHERE id='" + id + "'"), "2020-01-01T00:00:00.000Z");

    // {} changes only the change time.
    auto leer = los_json("a", "PATCH", pfad, json::object());
    EXPECT_EQ(leer["titel"], "Projekt X");
    EXPECT_GT(leer["geaendert_at"].get<std::string>(), "2020-01-01T00:00:00.000Z");
    EXPECT_FALSE(leer.contains("bestehend"));

    auto pin = los_json("a", "PATCH", pfad, {{"angeheftet", true}, {"gedaechtnis_aus", true}});
    EXPECT_EQ(pin["angeheftet"], true);
    EXPECT_EQ(pin["gedaechtnis_aus"], true);
    EXPECT_EQ(los_json("a", "PATCH", pfad, {{"angeheftet", nullptr}})["angeheftet"], true);

    auto anb = los_json("a", "PATCH", pfad, {{"anbieter", "openai"}});
    EXPECT_EQ(anb["anbieter"], "openai");
    EXPECT_EQ(anb["modell"], "claude-opus-4-5");

    // The array form: seven positions, null for absent ones.
    auto arr = los_json("a", "PATCH", pfad,
                        json::array({"  Neu  ", nullptr, " gpt-5 ", nullptr, "plan", false, nullptr}));
    EXPECT_EQ(arr["titel"], "Neu");
    EXPECT_EQ(arr["modell"], "gpt-5");
    EXPECT_EQ(arr["modus"], "plan");
    EXPECT_EQ(arr["angeheftet"], false);
    EXPECT_EQ(wert("SELECT thema FROM chats WHERE id='" + id + "'"), "neu");
    // A placeholder title clears the topic.
    los_json("a", "PATCH", pfad, {{"titel", "Untitled"}});
    EXPECT_EQ(wert("SELECT thema FROM chats WHERE id='" + id + "'"), "<NULL>");

    // A chat without a title may stay without one; a blank stored model fails every change.
    std::string ohne = anlegen("a", "");
    EXPECT_EQ(los_json("a", "PATCH", "/api/v1/chats/" + ohne, {{"titel", "  "}})["titel"], "");
    sql("UPDATE chats SET modell='' WHERE id='" + ohne + "'");
    EXPECT_EQ(fehler(los_json("a", "PATCH", "/api/v1/chats/" + ohne, {{"modus", "plan"}}, 400)),
              "modell_ungueltig");

    // A moved chat is read-only, also for pinning.
    sql("UPDATE chats SET umgezogen_at='2026-01-01T00:00:00.000Z', angeheftet=0 WHERE id='" + id + "'");
    auto umzug = los("a", "PATCH", pfad, R"({"angeheftet":true})");
    EXPECT_EQ(umzug.status, 409);
    EXPECT_EQ(umzug.koerper,
              R"({"fehler":"chat_umgezogen","meldung":"Dieser Chat ist in die Desktop-App umgezogen )"
              R"(und hier nur noch lesbar."})");
    EXPECT_EQ(zahl("SELECT angeheftet FROM chats WHERE id='" + id + "'"), 0);
    EXPECT_EQ(los("a", "GET", pfad).status, 200); // still readable
}

TEST_F(ChatsHttpTest, FremdeChatsGibtEsNicht) {
    std::string id = anlegen("a", "Geheim");
    nachrichten(id, {{.id = "n1", .text = "Frage", .ts = ZEIT},
                     {.id = "k1", .rolle = "ki", .text = "Antwort", .ts = ZEIT}});
    sql("INSERT INTO werkzeug_aufrufe(id, nachricht_id, name, args, kurz, zustand, ergebnis, ts) VALUES "
        "('w1', 'k1', 'lesen', '{}', 'k', 'fertig', 'Inhalt', 't')");
    std::string pfad = "/api/v1/chats/" + id;
    struct Fall {
        std::string methode, ziel, koerper;
    };
    const std::vector<Fall> faelle = {
        {"GET", pfad, ""},
        {"PATCH", pfad, R"({"titel":"Meins"})"},
        {"DELETE", pfad, ""},
        {"POST", pfad + "/nachrichten", R"({"text":"hallo"})"},
        {"POST", pfad + "/abzweigen", "{}"},
        {"GET", "/api/v1/werkzeug-ergebnis/w1", ""},
        {"GET", "/api/v1/chats/unbekannt", ""},
    };
    for (const auto& f : faelle) {
        auto a = los("b", f.methode, f.ziel, f.koerper);
        EXPECT_EQ(a.status, 404) << f.methode << " " << f.ziel;
        EXPECT_EQ(a.koerper, R"({"fehler":"nicht_gefunden","meldung":"Nicht gefunden."})") << f.ziel;
    }
    EXPECT_EQ(wert("SELECT titel FROM chats WHERE id='" + id + "'"), "Geheim");
    EXPECT_EQ(zahl("SELECT count(*) FROM nachrichten"), 2);
    EXPECT_EQ(zahl("SELECT count(*) FROM chats"), 1);
    EXPECT_EQ(wert("SELECT herkunft FROM chats WHERE id='" + id + "'"), "<NULL>");
    EXPECT_EQ(los_json("b", "GET", "/api/v1/chats")["chats"], json::array());
    EXPECT_EQ(los_json("b", "GET", "/api/v1/chats/suche?q=geheim")["treffer"], json::array());
    EXPECT_EQ(los_json("a", "GET", "/api/v1/werkzeug-ergebnis/w1"),
              (json{{"id", "w1"}, {"ergebnis", "Inhalt"}}));
    EXPECT_EQ(los("x", "GET", "/api/v1/chats").status, 401);
}

TEST_F(ChatsHttpTest, ListeOrdnetUndFiltert) {
    std::string alt = anlegen("a", "Alt"), neu = anlegen("a", "Neu"), pin = anlegen("a", "Angeheftet");
    sql("UPDATE chats SET erstellt_at='2026-01-01T00:00:00.000Z' WHERE id='" + alt + "'");
    sql("UPDATE chats SET erstellt_at='2026-01-02T00:00:00.000Z' WHERE id='" + neu + "'");
    sql("UPDATE chats SET erstellt_at='2025-01-01T00:00:00.000Z', angeheftet=1 WHERE id='" + pin + "'");
    // A message makes the old chat the most recent one.
    test::nachricht_anlegen(db_pfad,
                            {.id = "m1", .chat = alt, .text = "x", .ts = "2026-01-03T00:00:00.000Z"});
    const test::ChatZeile sonder[] = {{.id = "agent", .agent_id = "ag1"},
                                      {.id = "zweig", .eltern_chat_id = "x"},
                                      {.id = "rollen", .agent_id = "rollen:1"},
                                      {.id = "lokal", .agent_id = "lokal:1"},
                                      {.id = "lauf", .lauf = "{}"},
                                      {.id = "weg", .aufgegangen_in = "x"}};
    for (auto zeile : sonder) {
        zeile.titel = zeile.id;
        zeile.erstellt_at = "2026-01-01T00:00:00.000Z";
        test::chat_anlegen(db_pfad, zeile);
    }
    auto ids = [&](const std::string& ziel) {
        std::vector<std::string> aus;
        auto liste = los_json("a", "GET", ziel);
        for (const auto& c : liste["chats"])
            aus.push_back(c["id"]);
        return aus;
    };
    EXPECT_EQ(ids("/api/v1/chats"), (std::vector<std::string>{pin, alt, neu}));
    auto mit = ids("/api/v1/chats?mit_agenten=1");
    EXPECT_EQ(std::set<std::string>(mit.begin(), mit.end()),
              (std::set<std::string>{pin, alt, neu, "agent", "zweig"}));
    EXPECT_EQ(ids("/api/v1/chats?mit_agenten=true").size(), 3u);
    EXPECT_EQ(ids("/api/v1/chats?mit_agenten=01").size(), 3u);
    auto agent = los_json("a", "GET", "/api/v1/chats?mit_agenten=1")["chats"];
    for (const auto& c : agent)
        if (c["id"] == "agent") {
            EXPECT_EQ(c["agent_id"], "ag1");
        }
}

TEST_F(ChatsHttpTest, ListeHoechstensFuenfhundert) {
    // 501 chats with rising creation times; the oldest unpinned one is left out, a pinned old one stays.
    {
        test::DbZiel ziel(db_pfad);
        db::Transaktion t(ziel.verbindung());
        for (int i = 1; i <= 501; ++i)
            test::chat_anlegen(ziel.verbindung(), {.id = "c" + std::to_string(i),
                                                   .titel = "t",
                                                   .erstellt_at = fmt::format(
                                                       "2026-01-01T00:{:02}:{:02}.000Z", i / 60, i % 60)});
        t.commit();
    }
    sql("UPDATE chats SET angeheftet=1 WHERE id='c1'");
    auto liste = los_json("a", "GET", "/api/v1/chats");
    ASSERT_EQ(liste["chats"].size(), 500u);
    EXPECT_EQ(liste["chats"][0]["id"], "c1");
    EXPECT_EQ(liste["chats"][1]["id"], "c501");
    EXPECT_EQ(liste["chats"][499]["id"], "c3");
}

TEST_F(ChatsHttpTest, SucheMaskiertUndSchneidetAus) {
    std::string c1 = anlegen("a", "Bericht"), c2 = anlegen("a", "Zahlen");
    nachrichten(c2, {{.id = "p1", .text = "Rabatt 50% heute", .ts = "2026-01-01T10:00:00.000Z"},
                     {.id = "p2", .text = "nur 500 Stück", .ts = "2026-01-01T10:00:01.000Z"},
                     {.id = "p3", .text = "Feld a_b und axb", .ts = "2026-01-01T10:00:02.000Z"},
                     {.id = "p4", .text = "BERICHT folgt wow!", .ts = "2026-01-01T10:00:03.000Z"},
                     {.id = "p5", .text = "Änderung eins", .ts = "2026-01-01T10:00:04.000Z"}});
    std::string vorne(100, 'x');
    test::nachricht_anlegen(db_pfad, {.id = "q1",
                                      .chat = c1,
                                      .text = vorne + "treffer\nzwei\n\nzeilen",
                                      .ts = "2026-01-01T09:00:00.000Z"});
    auto suche = [&](const std::string& q, const std::string& konto = "a") {
        return los_json(konto, "GET", "/api/v1/chats/suche?q=" + q);
    };
    auto anzahl_in = [](const json& j, const std::string& id) -> int64_t {
        for (const auto& t : j["treffer"])
            if (t["id"] == id)
                return t["anzahl"];
        return -1;
    };
    EXPECT_EQ(anzahl_in(suche("50%25"), c2), 1);
    EXPECT_EQ(anzahl_in(suche("a_b"), c2), 1);
    EXPECT_EQ(anzahl_in(suche("axb"), c2), 1);
    EXPECT_EQ(anzahl_in(suche("wow!"), c2), 1);
    EXPECT_EQ(anzahl_in(suche("w!"), c2), 1);
    EXPECT_EQ(anzahl_in(suche("ow%21x"), c2), -1);
    // ASCII is folded by the database, other letters only on the server's side.
    auto bericht = suche("Bericht");
    EXPECT_EQ(anzahl_in(bericht, c1), 0);
    EXPECT_EQ(anzahl_in(bericht, c2), 1);
    for (const auto& t : bericht["treffer"])
        if (t["id"] == c1) {
            EXPECT_EQ(t["auszug"], nullptr);
        }
    EXPECT_EQ(anzahl_in(suche("%C3%A4nderung"), c2), -1);
    test::nachricht_anlegen(
        db_pfad, {.id = "p6", .chat = c2, .text = "änderung zwei", .ts = "2026-01-01T10:00:05.000Z"});
    auto umlaut = suche("%C3%84nderung");
    ASSERT_EQ(anzahl_in(umlaut, c2), 1);
    EXPECT_EQ(umlaut["treffer"][0]["auszug"], "änderung zwei");

    // Excerpt: 40 characters before the hit, line feeds as blanks, 140 characters at most.
    auto t = suche("treffer");
    ASSERT_EQ(t["treffer"].size(), 1u);
    std::string erwartet = std::string(40, 'x') + "treffer zwei  zeilen";
    EXPECT_EQ(t["treffer"][0]["auszug"], erwartet);
    EXPECT_EQ(t["treffer"][0]["lauf"], false);
    EXPECT_EQ(t["gesamt"], 2);

    // Short texts answer at once; the short answer has no knowledge list.
    EXPECT_EQ(suche("%20a%20"), (json{{"treffer", json::array()}, {"gesamt", 0}}));
    EXPECT_EQ(suche("%20%20%20"), (json{{"treffer", json::array()}, {"gesamt", 0}}));
    EXPECT_EQ(los("a", "GET", "/api/v1/chats/suche").status, 400);

    // Forks and merged chats are no hits, their files are; artefacts and plans.
    test::chat_anlegen(db_pfad, {.id = "gabel", .titel = "Bericht Gabel", .eltern_chat_id = c1});
    test::chat_anlegen(db_pfad, {.id = "agentchat", .titel = "Bericht Agent", .agent_id = "ag"});
    test::nachricht_anlegen(db_pfad, {.id = "g1", .chat = "gabel", .text = "x", .ts = ZEIT});
    sql("INSERT INTO datei_staende(chat_id, nachricht_id, pfad, voll, ts) VALUES ('gabel', 'g1', "
        "'doku/bericht.md', "
        "'/v', 't')");
    sql("INSERT INTO artefakte(id, name, titel, konto_id, erstellt_at, geaendert_at) VALUES ('a1', 'plan-x', "
        "'Quartal', 'a', 't', '2'), ('a2', 'seite', 'Bericht Seite', 'a', 't', '1'), ('a3', 'fremd', "
        "'Bericht', 'b', "
        "'t', '3')");
    sql("INSERT INTO artefakt_daten(artefakt_id, sammlung, doc_id, wert, konto_id, geaendert_at) VALUES "
        "('a1', 'plan', "
        "'d', 'Schritt: Bericht schreiben', 'a', 't')");
    auto w = suche("bericht");
    std::set<std::string> treffer_ids;
    for (const auto& h : w["treffer"])
        treffer_ids.insert(h["id"]);
    EXPECT_EQ(treffer_ids, (std::set<std::string>{c1, c2, "agentchat"}));
    for (const auto& h : w["treffer"])
        if (h["id"] == "agentchat") {
            EXPECT_EQ(h["lauf"], true);
        }
    ASSERT_EQ(w["wissen"].size(), 3u);
    EXPECT_EQ(w["wissen"][0], (json{{"art", "plan"},
                                    {"titel", "Quartal"},
                                    {"url", "/plan-x/"},
                                    {"auszug", "Schritt: Bericht schreiben"}}));
    EXPECT_EQ(
        w["wissen"][1],
        (json{{"art", "artefakt"}, {"titel", "Bericht Seite"}, {"url", "/seite/"}, {"auszug", nullptr}}));
    EXPECT_EQ(w["wissen"][2], (json{{"art", "datei"}, {"titel", "doku/bericht.md"}, {"chat", "gabel"}}));
    EXPECT_EQ(w["gesamt"], 3);
    EXPECT_EQ(suche("bericht", "b")["treffer"], json::array());
}

TEST_F(ChatsHttpTest, VerlaufBlaettertUndKuerzt) {
    std::string id = anlegen("a", "Verlauf", "claude", "claude-opus-4-5");
    for (int i = 1; i <= 5; ++i)
        test::nachricht_anlegen(db_pfad, {.id = "m" + std::to_string(i),
                                          .chat = id,
                                          .rolle = i % 2 ? "nutzer" : "ki",
                                          .text = "Text " + std::to_string(i),
                                          .ts = ZEIT});
    auto seite = [&](const std::string& abfrage) {
        auto v = los_json("a", "GET", "/api/v1/chats/" + id + abfrage);
        std::vector<std::string> ids;
        for (const auto& n : v["nachrichten"])
            ids.push_back(n["id"]);
        return std::pair(ids, v["mehr"].get<bool>());
    };
    using Ids = std::vector<std::string>;
    EXPECT_EQ(seite(""), std::pair(Ids{"m1", "m2", "m3", "m4", "m5"}, false));
    EXPECT_EQ(seite("?anzahl=2"), std::pair(Ids{"m4", "m5"}, true));
    EXPECT_EQ(seite("?anzahl=2&vor=m4"), std::pair(Ids{"m2", "m3"}, true));
    EXPECT_EQ(seite("?anzahl=2&vor=m2"), std::pair(Ids{"m1"}, false));
    EXPECT_EQ(seite("?anzahl=3&vor=m4"), std::pair(Ids{"m1", "m2", "m3"}, false));
    EXPECT_EQ(seite("?anzahl=0"), std::pair(Ids{"m5"}, true));
    EXPECT_EQ(seite("?anzahl=-7&vor=m1"), std::pair(Ids{}, false));
    for (const char* falsch : {"zwei", "", "%205", "5%0A", "1.5", "99999999999999999999"})
        EXPECT_EQ(los("a", "GET", "/api/v1/chats/" + id + "?anzahl=" + falsch).status, 400) << falsch;
    EXPECT_EQ(seite("?anzahl=%2B5000&x=1"), std::pair(Ids{"m1", "m2", "m3", "m4", "m5"}, false));
    std::string anderer = anlegen("a", "Anderer");
    test::nachricht_anlegen(db_pfad, {.id = "x1", .chat = anderer, .text = "x", .ts = ZEIT});
    EXPECT_EQ(fehler(los_json("a", "GET", "/api/v1/chats/" + id + "?vor=x1", nullptr, 404)),
              "nicht_gefunden");

    // Tool results: cut after 4000 characters, the full length in `zeichen`.
    std::string lang;
    for (int i = 0; i < 4001; ++i)
        lang += "ß";
    std::string genau(4000, 'e');
    SQLite::Database db(db_pfad, SQLite::OPEN_READWRITE);
    db.setBusyTimeout(5000);
    SQLite::Statement w(
        db, "INSERT INTO werkzeug_aufrufe(id, nachricht_id, name, args, kurz, zustand, ergebnis, ts) "
            "VALUES (?1, 'm2', 'n', ?2, 'k', 'fertig', ?3, ?4)");
    struct Aufruf {
        const char* id;
        const char* args;
        std::optional<std::string> ergebnis;
        const char* ts;
    };
    for (const auto& a : {Aufruf{"w1", "{kaputt", lang, "1"}, Aufruf{"w2", "{\"p\":1}", genau, "2"},
                          Aufruf{"w3", "{}", std::nullopt, "3"}}) {
        w.reset();
        w.bind(1, a.id);
        w.bind(2, a.args);
        if (a.ergebnis)
            w.bind(3, *a.ergebnis);
        else
            w.bind(3);
        w.bind(4, a.ts);
        w.exec();
    }
    db.exec("UPDATE nachrichten SET anhaenge='nicht json', tokens_ein=7, tokens_cache=3 WHERE id='m2'");
    db.exec("UPDATE nachrichten SET anhaenge='[{\"pfad\":\"/x\"}]', pruefung='{\"geprueft\":true}', "
            "plan='kaputt' "
            "WHERE id='m1'");
    db.exec("UPDATE nachrichten SET tokens_ein=100 WHERE id='m4'"); // no cache figure: not in the quota
    auto v = los_json("a", "GET", "/api/v1/chats/" + id);
    const auto& m2 = v["nachrichten"][1];
    ASSERT_EQ(m2["werkzeuge"].size(), 3u);
    const auto& w1 = m2["werkzeuge"][0];
    EXPECT_EQ(w1["zeichen"], 4001);
    EXPECT_EQ(w1["ergebnis"], lang.substr(0, 8000) + " …");
    EXPECT_EQ(w1["args"], nullptr);
    EXPECT_EQ(m2["werkzeuge"][1]["ergebnis"], genau);
    EXPECT_EQ(m2["werkzeuge"][1]["zeichen"], 4000);
    EXPECT_EQ(m2["werkzeuge"][1]["args"], (json{{"p", 1}}));
    EXPECT_EQ(m2["werkzeuge"][2]["ergebnis"], nullptr);
    EXPECT_EQ(m2["werkzeuge"][2]["zeichen"], nullptr);
    // Tool calls stay with their own message, also on pages that end before or start after it.
    auto mitte = los_json("a", "GET", "/api/v1/chats/" + id + "?anzahl=2&vor=m3");
    ASSERT_EQ(mitte["nachrichten"].size(), 2u);
    EXPECT_EQ(mitte["nachrichten"][0]["werkzeuge"], json::array());
    EXPECT_EQ(mitte["nachrichten"][1]["werkzeuge"].size(), 3u);
    for (const auto& n : los_json("a", "GET", "/api/v1/chats/" + id + "?anzahl=3")["nachrichten"])
        EXPECT_EQ(n["werkzeuge"], json::array()) << n["id"];
    EXPECT_EQ(m2["anhaenge"], json::array());
    EXPECT_EQ(v["nachrichten"][0]["anhaenge"], (json::array({{{"pfad", "/x"}}})));
    EXPECT_EQ(v["nachrichten"][0]["pruefung"], (json{{"geprueft", true}}));
    EXPECT_EQ(v["nachrichten"][0]["plan"], nullptr);
    EXPECT_EQ(m2["pruefung"], nullptr);
    EXPECT_EQ(m2["ausgeblendet"], false);
    EXPECT_EQ(m2["tokens_ein"], 7);
    EXPECT_EQ(m2["tokens_aus"], nullptr);
    EXPECT_EQ(m2["quelle"], nullptr);
    EXPECT_EQ(m2["gedaechtnis"], json::array());
    EXPECT_FALSE(m2.contains("abo_name"));
    EXPECT_FALSE(m2.contains("rollenlauf"));

    // Context figures of a large Claude model.
    EXPECT_EQ(v["kontext_max"], 1000000);
    EXPECT_EQ(v["kontext_quelle"], "vorgabe");
    EXPECT_EQ(v["kontext_grundlast"], 7);
    EXPECT_EQ(v["cache_quote"], 42);
    EXPECT_EQ(v["laeuft"], false);
    EXPECT_FALSE(v.contains("lauf_text"));
    EXPECT_EQ(v["titel"], "Verlauf");

    // A measured limit stored in the settings comes back into the tables.
    std::string leer = anlegen("a", "Leer", "openai", "gpt-5");
    sql("INSERT INTO einstellungen(schluessel, wert) VALUES ('kontext_gemessen.openai.gpt-5', '+300000')");
    auto l = los_json("a", "GET", "/api/v1/chats/" + leer);
    EXPECT_EQ(l["kontext_max"], 300000);
    EXPECT_EQ(l["kontext_quelle"], "gemessen");
    EXPECT_EQ(l["kontext_grundlast"], nullptr);
    EXPECT_EQ(l["cache_quote"], nullptr);
    EXPECT_EQ(l["mehr"], false);
    EXPECT_EQ(l["nachrichten"], json::array());

    // A merged chat's path gives the target's record and messages.
    sql("UPDATE chats SET aufgegangen_in='" + id + "' WHERE id='" + anderer + "'");
    auto ueber = los_json("a", "GET", "/api/v1/chats/" + anderer);
    EXPECT_EQ(ueber["id"], id);
    EXPECT_EQ(ueber["nachrichten"].size(), 5u);
}

TEST_F(ChatsHttpTest, VerlaufZeigtGedaechtnisRollenlaufUndHerkunft) {
    std::string id = anlegen("a", "Herkunft");
    sql("UPDATE konten SET rolle='staff', hauptnutzer=1 WHERE id='a'");
    sql("INSERT INTO abos(id, konto_id, anbieter, art, bezeichnung, erstellt_at, geaendert_at) VALUES "
        "('abo_a', 'a', 'claude', 'abo', 'Mein Abo', 't', 't'), ('abo_b', 'b', 'claude', 'abo', 'Fremd', "
        "'t', 't')");
    sql("INSERT INTO gedaechtnis(id, konto_id, text, erstellt_at) VALUES ('g1', 'a', 'Mag Tee', 't'), "
        "('g2', 'b', 'fremd', 't')");
    sql("INSERT INTO rollen_laeufe(id, konto_id, auftrag, start_at) VALUES ('r1', 'a', 'Bauen', 't')");
    nachrichten(
        id,
        {{.id = "k1",
          .rolle = "ki",
          .text = "eigen",
          .ts = "2026-01-01T10:00:00.000Z",
          .abo_id = "abo_a",
          .gedaechtnis_ids = R"(["g1", 5, "g2", "fehlt"])",
          .rollenlauf = "r1"},
         {.id = "k2", .rolle = "ki", .text = "pool", .ts = "2026-01-01T10:00:01.000Z", .abo_id = "abo_b"},
         {.id = "k3", .rolle = "ki", .text = "ohne", .ts = "2026-01-01T10:00:02.000Z", .rollenlauf = "weg"}});
    auto v = los_json("a", "GET", "/api/v1/chats/" + id);
    const auto& n = v["nachrichten"];
    ASSERT_EQ(n.size(), 3u);
    EXPECT_EQ(n[0]["gedaechtnis"], (json::array({{{"id", "g1"}, {"text", "Mag Tee"}}})));
    EXPECT_EQ(n[0]["rollenlauf"]["auftrag"], "Bauen");
    EXPECT_EQ(n[0]["rollenlauf"]["zustand"], "laeuft");
    EXPECT_EQ(n[0]["quelle"], "eigen");
    EXPECT_EQ(n[0]["auto"], true);
    EXPECT_EQ(n[0]["abo_name"], "Mein Abo");
    EXPECT_EQ(n[0]["abo_von"], nullptr);
    EXPECT_EQ(n[1]["quelle"], "pool");
    EXPECT_EQ(n[1]["abo_von"], "Name b");
    EXPECT_EQ(n[1]["abo_name"], "Fremd");
    EXPECT_FALSE(n[2].contains("rollenlauf"));
    for (const char* k : {"quelle", "abo_von", "abo_name", "auto"})
        EXPECT_EQ(n[2][k], nullptr) << k;
}

// The history page and the list are written straight to text: they must be exactly what the JSON
// writer makes of the same values, with every kind of character a stored text can hold.
TEST_F(ChatsHttpTest, VerlaufUndListeSchreibenWieDerJsonSchreiber) {
    const std::string heikel =
        std::string("Zitat \" Schräg \\ Tab\t Zeile\n\r \x01\x1f\x7f ") + "\xF0\x9F\x98\x80 / </script>";
    std::string id = anlegen("a", "Titel");
    {
        SQLite::Database db(db_pfad, SQLite::OPEN_READWRITE);
        db.setBusyTimeout(5000);
        SQLite::Statement titel(db, "UPDATE chats SET titel=?1 WHERE id=?2");
        titel.bind(1, heikel);
        titel.bind(2, id);
        titel.exec();
    }
    nachrichten(
        id,
        {{.id = "n1", .text = heikel, .ts = "2026-01-01T10:00:00.000Z", .anhaenge = R"([{"name":"a\"b"}])"},
         {.id = "n2",
          .rolle = "ki",
          .text = "kaputt \xC3 \xFF ende",
          .ts = "2026-01-01T10:00:01.000Z",
          .denken = heikel,
          .anhaenge = "kein json",
          .pruefung = R"({"ok":true})",
          .tokens_ein = 12,
          .dauer_ms = -3}});
    sql("INSERT INTO werkzeug_aufrufe(id, nachricht_id, name, args, kurz, zustand, ergebnis, ts) VALUES "
        "('w1', "
        "'n2', 'lesen', '{\"pfad\":\"a\"}', 'k', 'fertig', 'Ergebnis \"x\"', '2026-01-01T10:00:01.500Z')");
    for (const std::string& ziel : {"/api/v1/chats/" + id, std::string("/api/v1/chats")}) {
        auto a = los("a", "GET", ziel, "");
        ASSERT_EQ(a.status, 200) << a.koerper;
        auto v = json::parse(a.koerper, nullptr, false);
        ASSERT_FALSE(v.is_discarded()) << a.koerper;
        EXPECT_EQ(a.koerper, v.dump()) << ziel;
    }
    auto v = los_json("a", "GET", "/api/v1/chats/" + id);
    const auto& n = v["nachrichten"];
    ASSERT_EQ(n.size(), 2u);
    EXPECT_EQ(v["titel"], heikel);
    EXPECT_EQ(n[0]["text"], heikel);
    EXPECT_EQ(n[0]["anhaenge"], json::parse(R"([{"name":"a\"b"}])"));
    EXPECT_EQ(n[1]["text"], "kaputt \xEF\xBF\xBD \xEF\xBF\xBD ende");
    EXPECT_EQ(n[1]["denken"], heikel);
    EXPECT_EQ(n[1]["anhaenge"], json::array());
    EXPECT_EQ(n[1]["pruefung"], json::parse(R"({"ok":true})"));
    EXPECT_EQ(n[1]["tokens_ein"], 12);
    EXPECT_EQ(n[1]["dauer_ms"], -3);
    EXPECT_EQ(n[1]["tokens_aus"], nullptr);
    EXPECT_EQ(n[1]["werkzeuge"][0]["ergebnis"], "Ergebnis \"x\"");
    EXPECT_EQ(n[1]["werkzeuge"][0]["args"], json::parse(R"({"pfad":"a"})"));
    EXPECT_EQ(n[0]["werkzeuge"], json::array());
}

TEST_F(ChatsHttpTest, LoeschenNimmtZusammengelegteMit) {
    std::string a = anlegen("a", "Ziel");
    for (auto [id, in] : {std::pair{"b1", a.c_str()}, std::pair{"c1", a.c_str()}, std::pair{"d1", "b1"}})
        test::chat_anlegen(db_pfad, {.id = id, .titel = "t", .aufgegangen_in = in});
    test::nachricht_anlegen(db_pfad, {.id = "n1", .chat = a, .text = "x", .ts = ZEIT});
    test::nachricht_anlegen(db_pfad, {.id = "n2", .chat = "b1", .text = "y", .ts = ZEIT});
    test::nachricht_anlegen(db_pfad, {.id = "n3", .chat = "d1", .text = "z", .ts = ZEIT});
    // Resolution follows the chain to its end.
    EXPECT_EQ(los_json("a", "GET", "/api/v1/chats/d1")["id"], a);
    EXPECT_EQ(los_json("a", "DELETE", "/api/v1/chats/" + a), (json{{"ok", true}}));
    EXPECT_EQ(zahl("SELECT count(*) FROM chats WHERE id IN ('" + a + "', 'b1', 'c1')"), 0);
    EXPECT_EQ(wert("SELECT aufgegangen_in FROM chats WHERE id='d1'"), "b1");
    EXPECT_EQ(wert("SELECT group_concat(id) FROM nachrichten"), "n3");
    EXPECT_EQ(fehler(los_json("a", "DELETE", "/api/v1/chats/" + a, nullptr, 404)), "nicht_gefunden");
    // A merged chat itself can be deleted; its target stays.
    std::string z = anlegen("a", "Zweites");
    sql("UPDATE chats SET aufgegangen_in='" + z + "' WHERE id='d1'");
    EXPECT_EQ(los("a", "DELETE", "/api/v1/chats/d1").status, 200);
    EXPECT_EQ(zahl("SELECT count(*) FROM chats WHERE id='" + z + "'"), 1);
}

TEST_F(ChatsHttpTest, AbzweigenKopiertSichtbaresBisZurNachricht) {
    std::string id = anlegen("a", "Quelle", "openai", "gpt-5");
    sql("UPDATE chats SET modus='plan', wahrheit=0, projekt_id='p1', angeheftet=1 WHERE id='" + id + "'");
    nachrichten(
        id,
        {{.id = "n1",
          .text = "Frage",
          .ts = "2026-01-01T10:00:00.000Z",
          .anhaenge = R"([{"pfad":"/a"}])",
          .tokens_ein = 5},
         {.id = "k1",
          .rolle = "ki",
          .text = "alt",
          .ts = "2026-01-01T10:00:01.000Z",
          .zweig_von = "n1",
          .ausgeblendet = 1},
         {.id = "k2", .rolle = "ki", .text = "laeuft", .zustand = "laeuft", .ts = "2026-01-01T10:00:01.000Z"},
         {.id = "k3", .rolle = "ki", .text = "neu", .ts = "2026-01-01T10:00:02.000Z", .zweig_von = "n1"},
         {.id = "n2", .text = "Danach", .ts = "2026-01-01T10:00:03.000Z"}});
    sql("INSERT INTO werkzeug_aufrufe(id, nachricht_id, name, args, kurz, zustand, ts) VALUES ('w', 'k3', "
        "'n', '{}', "
        "'k', 'fertig', 't')");

    auto f = los_json("a", "POST", "/api/v1/chats/" + id + "/abzweigen", {{"nachricht", "k3"}}, 201);
    EXPECT_EQ(f["titel"], "Quelle (Zweig)");
    EXPECT_EQ(f["nachrichten"], 2);
    std::string neu = f["id"];
    EXPECT_EQ(neu.size(), 20u);
    EXPECT_EQ(wert("SELECT group_concat(kopie_von || ':' || text, ',') FROM (SELECT * FROM nachrichten WHERE "
                   "chat_id='" +
                   neu + "' ORDER BY ts, rowid)"),
              "n1:Frage,k3:neu");
    EXPECT_EQ(
        wert("SELECT anhaenge || tokens_ein FROM nachrichten WHERE chat_id='" + neu + "' AND kopie_von='n1'"),
        "[{\"pfad\":\"/a\"}]5");
    EXPECT_EQ(wert("SELECT zweig_von FROM nachrichten WHERE chat_id='" + neu + "' AND kopie_von='k3'"),
              "<NULL>");
    EXPECT_EQ(wert("SELECT length(id) FROM nachrichten WHERE chat_id='" + neu + "' AND kopie_von='k3'"),
              "20");
    EXPECT_EQ(wert("SELECT anbieter || modell || modus || wahrheit || projekt_id || angeheftet || "
                   "COALESCE(thema, '-') FROM chats WHERE id='" +
                   neu + "'"),
              "openaigpt-5plan0p10-");
    EXPECT_EQ(zahl("SELECT count(*) FROM werkzeug_aufrufe"), 1);
    EXPECT_EQ(zahl("SELECT count(*) FROM v_antworten WHERE chat_id='" + neu + "'"), 0);

    // Forking at a hidden message bounds by its row but does not copy it.
    EXPECT_EQ(los_json("a", "POST", "/api/v1/chats/" + id + "/abzweigen", {{"nachricht", "k1"}},
                       201)["nachrichten"],
              1);
    EXPECT_EQ(los_json("a", "POST", "/api/v1/chats/" + id + "/abzweigen", json::object(), 201)["nachrichten"],
              3);
    EXPECT_EQ(los_json("a", "POST", "/api/v1/chats/" + id + "/abzweigen", {{"nachricht", nullptr}},
                       201)["nachrichten"],
              3);
    std::string leer = anlegen("a", "Leer");
    EXPECT_EQ(
        los_json("a", "POST", "/api/v1/chats/" + leer + "/abzweigen", json::object(), 201)["nachrichten"], 0);

    // A message of another chat is no fork point; nothing is created.
    int64_t vorher = zahl("SELECT count(*) FROM chats");
    EXPECT_EQ(
        fehler(los_json("a", "POST", "/api/v1/chats/" + leer + "/abzweigen", {{"nachricht", "k3"}}, 404)),
        "nicht_gefunden");
    EXPECT_EQ(zahl("SELECT count(*) FROM chats"), vorher);

    // 118 characters keep only " (" of the suffix; English accounts get "branch".
    std::string lang(118, 't');
    sql("UPDATE chats SET titel='" + lang + "' WHERE id='" + id + "'");
    EXPECT_EQ(los_json("a", "POST", "/api/v1/chats/" + id + "/abzweigen", json::object(), 201)["titel"],
              lang + " (");
    std::string b = anlegen("b", "Own");
    EXPECT_EQ(los_json("b", "POST", "/api/v1/chats/" + b + "/abzweigen", json::object(), 201)["titel"],
              "Own (branch)");
}

TEST_F(ChatsHttpTest, WerkzeugErgebnisNurMitErgebnis) {
    std::string id = anlegen("a", "W");
    test::nachricht_anlegen(db_pfad, {.id = "k", .chat = id, .rolle = "ki", .text = "x", .ts = ZEIT});
    sql("INSERT INTO werkzeug_aufrufe(id, nachricht_id, name, args, kurz, zustand, ergebnis, ts) VALUES "
        "('leer', 'k', 'n', '{}', 'k', 'fertig', '', 't'), ('offen', 'k', 'n', '{}', 'k', 'laeuft', NULL, "
        "'t')");
    EXPECT_EQ(los_json("a", "GET", "/api/v1/werkzeug-ergebnis/leer"),
              (json{{"id", "leer"}, {"ergebnis", ""}}));
    EXPECT_EQ(fehler(los_json("a", "GET", "/api/v1/werkzeug-ergebnis/offen", nullptr, 404)),
              "nicht_gefunden");
    EXPECT_EQ(los_json("a", "GET", "/api/v1/freigaben"), (json{{"freigaben", json::array()}}));
}

TEST_F(ChatsHttpTest, PostenAntwortetMitEreignisstrom) {
    std::string ziel = anlegen("b", "Ziel");
    for (auto [id, in] : {std::pair{"m1", "m2"}, std::pair{"m2", ziel.c_str()}})
        test::chat_anlegen(db_pfad, {.id = id, .konto = "b", .titel = "t", .aufgegangen_in = in});
    // The chain resolves to its last chat. That chat's provider has no subscription for this
    // account on this server and no pool access: the send refuses before any row is written.
    auto a = los("b", "POST", "/api/v1/chats/m1/nachrichten", R"({"text":"Hallo","engine_denken":true})");
    ASSERT_EQ(a.status, 409) << a.koerper;
    EXPECT_EQ(
        json::parse(a.koerper),
        (json{{"fehler", "pool_abo_noetig"},
              {"meldung", "Kein Pool-Zugang – frag den Owner. Mit einem eigenen Abo geht es sofort."}}));
    EXPECT_EQ(zahl("SELECT count(*) FROM nachrichten WHERE chat_id='" + ziel + "'"), 0);
    EXPECT_EQ(wert("SELECT herkunft FROM chats WHERE id='" + ziel + "'"), "web");
    EXPECT_EQ(wert("SELECT herkunft FROM chats WHERE id='m1'"), "<NULL>");

    struct Fall {
        std::string koerper;
        int status;
        std::string kennung;
    };
    const std::vector<Fall> faelle = {
        {R"({"text":"   "})", 400, "text_leer"},
        {R"({"anhaenge":[]})", 422, ""},
        {R"({"text":"x","anhaenge":{}})", 422, ""},
        {R"({"text":"x","text":"y"})", 400, ""},
        {R"({"text":"x","neu_erzeugen":"gibtsnicht"})", 409, "pool_abo_noetig"},
    };
    int64_t vorher = zahl("SELECT count(*) FROM nachrichten");
    for (const auto& f : faelle) {
        auto r = los("b", "POST", "/api/v1/chats/" + ziel + "/nachrichten", f.koerper);
        EXPECT_EQ(r.status, f.status) << f.koerper << " → " << r.koerper;
        if (!f.kennung.empty()) {
            EXPECT_EQ(fehler(json::parse(r.koerper, nullptr, false)), f.kennung) << f.koerper;
        }
    }
    // A moved chat refuses before the text is looked at.
    sql("UPDATE chats SET umgezogen_at='t' WHERE id='" + ziel + "'");
    EXPECT_EQ(fehler(json::parse(los("b", "POST", "/api/v1/chats/m1/nachrichten", R"({"text":""})").koerper)),
              "chat_umgezogen");
    EXPECT_EQ(zahl("SELECT count(*) FROM nachrichten"), vorher);
}

} // namespace
