// Sending a chat message through the real server on loopback, answered by a fake OpenAI-compatible
// provider: the answer stream, the bus events, what the provider receives, the stored rows, the
// admission refusals, follow-ups, the stop and the max-thinking release routes.
#include "agent/agent.hpp"
#include "chats/chats.hpp"
#include "chats/sprache.hpp"
#include "chats/werkzeug_angebot.hpp"
#include "db/db.hpp"
#include "fake_anbieter.hpp"
#include "lib/lib.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

#include <atomic>
#include <csignal>
#include <thread>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

json text_chunk(const std::string& t) {
    return {{"choices", {{{"delta", {{"content", t}}}}}}};
}

test::Skript antwort(const std::vector<std::string>& stuecke, int ein = 21, int aus = 4) {
    std::vector<json> chunks;
    for (const auto& s : stuecke)
        chunks.push_back(text_chunk(s));
    chunks.push_back(
        {{"choices", json::array()}, {"usage", {{"prompt_tokens", ein}, {"completion_tokens", aus}}}});
    test::Skript s;
    s.kopf = {{"Content-Type", "text/event-stream"}};
    s.stuecke = {test::sse_openai(chunks)};
    return s;
}

// The provider sends one piece of text and then nothing more, keeping the connection open.
test::Skript haengt_nach(const std::string& text) {
    test::Skript s;
    s.kopf = {{"Content-Type", "text/event-stream"}};
    s.stuecke = {test::sse_openai({text_chunk(text)}, false)};
    s.offen_halten = true;
    return s;
}

// The data of every frame of a server-sent event text, with its event name.
std::vector<std::pair<std::string, json>> rahmen_lesen(const std::string& strom) {
    std::vector<std::pair<std::string, json>> aus;
    size_t i = 0;
    while (i < strom.size()) {
        size_t ende = strom.find("\n\n", i);
        if (ende == std::string::npos)
            break;
        std::string rahmen = strom.substr(i, ende - i);
        i = ende + 2;
        std::string name, daten;
        size_t z = 0;
        while (z < rahmen.size()) {
            size_t zn = rahmen.find('\n', z);
            std::string zeile = rahmen.substr(z, zn == std::string::npos ? std::string::npos : zn - z);
            if (zeile.rfind("event: ", 0) == 0)
                name = zeile.substr(7);
            else if (zeile.rfind("data: ", 0) == 0)
                daten += zeile.substr(6);
            if (zn == std::string::npos)
                break;
            z = zn + 1;
        }
        if (!daten.empty())
            aus.emplace_back(name, json::parse(daten, nullptr, false));
    }
    return aus;
}

class ChatsSenden : public test::LokalChatTest {
  protected:
    test::HttpAntwort senden(const json& koerper, const std::string& chat = "c") {
        return test::anfrage(port, "POST", "/api/v1/chats/" + chat + "/nachrichten",
                             {.token = token, .koerper = koerper.dump()});
    }
    test::HttpAntwort los(const std::string& methode, const std::string& ziel,
                          const std::string& koerper = "") {
        return test::anfrage(port, methode, ziel, {.token = token, .koerper = koerper});
    }

    // Waits until the query gives the value.
    bool warten_auf_wert(const std::string& abfrage, const std::string& erwartet) {
        return test::warten_bis([&] { return wert(abfrage) == erwartet; });
    }

    // Waits until the provider has the held request open.
    bool anbieter_haelt() {
        return test::warten_bis([&] { return fake.offen() > 0; });
    }
};

TEST_F(ChatsSenden, AntwortStroemtUndWirdGespeichert) {
    fake.antworten({antwort({"Sunny", " and warm."})});
    // A hook of the first message in a chat adds its context for the model.
    sql("INSERT INTO hooks(id, konto_id, ereignis, befehl, erstellt_at) VALUES ('h', 'a', 'sitzung_start', "
        "'echo \"{\\\"kontext\\\": \\\"Projekt Nordlicht\\\"}\"', 't')");
    test::StromLeser bus(port, "/api/v1/ereignisse", {.token = token});
    ASSERT_EQ(bus.status(), 200);
    const std::string frage = "What is the weather like today in Berlin, please?";
    auto a = senden({{"text", frage}});
    ASSERT_EQ(a.status, 200) << a.koerper;
    EXPECT_EQ(a.kopf["content-type"], "text/event-stream");
    auto rahmen = rahmen_lesen(test::entstuecken(a));
    ASSERT_FALSE(rahmen.empty());
    std::string text;
    for (const auto& [name, daten] : rahmen) {
        EXPECT_NE(name, "start");
        if (name == "text")
            text += daten["t"].get<std::string>();
    }
    EXPECT_EQ(text, "Sunny and warm.");
    ASSERT_EQ(rahmen.back().first, "ende");
    const json& ende = rahmen.back().second;
    EXPECT_EQ(ende["zustand"], "fertig");
    EXPECT_EQ(ende["tokens_ein"], 21);
    EXPECT_EQ(ende["tokens_aus"], 4);
    EXPECT_EQ(ende["modell"], "qwen-test");
    EXPECT_EQ(ende["fehler"], nullptr);

    // The bus carries the start object and the text deltas of the answer.
    std::vector<json> teile;
    test::warten_bis([&] {
        if (auto r = bus.naechster_rahmen(std::chrono::milliseconds(500)))
            for (auto& [name, daten] : rahmen_lesen(*r))
                if (daten.is_object() && daten.value("art", "") == "chat_lauf") {
                    EXPECT_EQ(daten["chat"], "c");
                    teile.push_back(daten["teil"]);
                }
        return !teile.empty() && teile.back().value("art", "") == "ende";
    });
    ASSERT_GE(teile.size(), 3u);
    const json& start = teile.front();
    EXPECT_EQ(start["art"], "start");
    for (const char* feld : {"nutzer_id", "nachricht_id", "anbieter", "rueckfall", "anbieter_neu", "modell",
                             "denk", "abo_name", "abo_hinweis", "abo", "wert_mikro", "ort", "ort_grund"})
        EXPECT_TRUE(start.contains(feld)) << feld;
    EXPECT_EQ(start["anbieter"], "lokal");
    EXPECT_EQ(start["anbieter_neu"], "lokal");
    EXPECT_EQ(start["rueckfall"], false);
    EXPECT_EQ(start["abo"], "engine");
    EXPECT_EQ(start["wert_mikro"], 0);
    EXPECT_EQ(start["ort"], "geraet");
    EXPECT_EQ(start["ort_grund"], "app_lokal");
    std::string bus_text;
    for (const auto& t : teile)
        if (t.value("art", "") == "text")
            bus_text += t["t"].get<std::string>();
    EXPECT_EQ(bus_text, "Sunny and warm.");
    EXPECT_EQ(teile.back()["zustand"], "fertig");

    // What the provider received: the system text with the language note, the question last.
    auto anfragen = fake.anfragen();
    ASSERT_EQ(anfragen.size(), 1u);
    EXPECT_EQ(anfragen[0].ziel, "/v1/chat/completions");
    auto koerper = json::parse(anfragen[0].koerper);
    EXPECT_EQ(koerper["model"], "qwen-test");
    const auto& nachrichten = koerper["messages"];
    ASSERT_GE(nachrichten.size(), 2u);
    EXPECT_EQ(nachrichten[0]["role"], "system");
    std::string system = nachrichten[0]["content"].get<std::string>();
    EXPECT_NE(system.find("Du bist der Assistent in Zelta OS."), std::string::npos) << system;
    std::string hinweis = chats::sprach_hinweis("de", frage);
    ASSERT_FALSE(hinweis.empty());
    EXPECT_NE(system.find(hinweis), std::string::npos) << system;
    EXPECT_EQ(nachrichten.back()["role"], "user");
    EXPECT_EQ(nachrichten.back()["content"].dump().find(frage) != std::string::npos, true)
        << nachrichten.back().dump();
    EXPECT_NE(nachrichten.back()["content"].dump().find("Projekt Nordlicht"), std::string::npos)
        << nachrichten.back().dump();

    // The rows.
    EXPECT_EQ(wert("SELECT group_concat(rolle || ':' || zustand, ',') FROM (SELECT * FROM nachrichten WHERE "
                   "chat_id='c' ORDER BY ts, rowid)"),
              "nutzer:fertig,ki:fertig");
    EXPECT_EQ(
        wert(
            "SELECT anbieter || '|' || modell || '|' || ort || '|' || tokens_ein || '|' || tokens_aus || '|' "
            "|| text FROM nachrichten WHERE rolle='ki'"),
        "lokal|qwen-test|geraet|21|4|Sunny and warm.");
    EXPECT_EQ(zahl("SELECT count(*) FROM modell_runden"), 1);
    EXPECT_EQ(
        wert("SELECT quelle || '|' || ergebnis || '|' || tokens_ein || '|' || tokens_aus FROM modell_runden"),
        "api|text|21|4");
    EXPECT_EQ(wert("SELECT titel FROM chats WHERE id='c'"), lib::zeichen_anfang(frage, 60));
    // The answer left the registry: the next message may start.
    fake.antworten({antwort({"Noch einmal."})});
    EXPECT_EQ(senden({{"text", "Und morgen?"}}).status, 200);
}

// A chat without agent on the user's own device: the tools of that place, each exactly as the golden
// catalogue holds it, the browser single tools behind their combined tool.
TEST_F(ChatsSenden, WerkzeugeErreichenDenAnbieterWieImKatalog) {
    fake.antworten({antwort({"ok"})});
    ASSERT_EQ(senden({{"text", "Hallo"}}).status, 200);
    auto anfragen = fake.anfragen();
    ASSERT_EQ(anfragen.size(), 1u);
    const json tools = json::parse(anfragen[0].koerper)["tools"];
    std::map<std::string, test::GoldenWerkzeug> golden;
    for (auto& g : test::golden_katalog())
        golden[g.name] = g;
    std::vector<std::string> namen;
    for (const auto& t : tools) {
        // The model sees the German labels; the catalogue name is what they stand for.
        const auto gesendet = t["function"]["name"].get<std::string>();
        // The chat's extension tools follow the catalogue: memory, chat search, publishing, the two
        // demo page tools and the skill loader are offered to every chat.
        if (gesendet == "merken" || gesendet == "vergessen" || gesendet == "chats_suchen" ||
            gesendet == "artefakt_veroeffentlichen" || gesendet == "artefakt_live_stellen" ||
            gesendet == "artefakt_herunternehmen" || gesendet == "skill_laden") {
            namen.push_back(gesendet);
            continue;
        }
        const auto name = agent::werkzeug_name_aufloesen(gesendet);
        EXPECT_EQ(gesendet, chats::werkzeug_bezeichnung(name, "de"));
        namen.push_back(name);
        ASSERT_TRUE(golden.count(name)) << name;
        EXPECT_EQ(t["type"], "function");
        EXPECT_EQ(t["function"]["description"], golden[name].beschreibung) << name;
        EXPECT_EQ(t["function"]["parameters"].dump(), golden[name].schema) << name;
    }
    EXPECT_EQ(namen, (std::vector<std::string>{"rueckfrage",
                                               "lesen",
                                               "liste",
                                               "glob",
                                               "grep",
                                               "websuche",
                                               "seiten_lesen",
                                               "seite_lesen",
                                               "ordner_anlegen",
                                               "schreiben",
                                               "aendern",
                                               "ablauf",
                                               "aenderungen_anwenden",
                                               "datei_diff",
                                               "tests_laufen",
                                               "video_ansehen",
                                               "video_auswerten",
                                               "bild_text_lesen",
                                               "kontext_stand",
                                               "kontext_verdichten",
                                               "befehl_status",
                                               "werkzeug_einrichten",
                                               "shell",
                                               "bildschirm",
                                               "konsole",
                                               "rdp",
                                               "word",
                                               "excel",
                                               "praesentation_pdf",
                                               "bild_erzeugen",
                                               "browser",
                                               "merken",
                                               "vergessen",
                                               "chats_suchen",
                                               "artefakt_veroeffentlichen",
                                               "artefakt_live_stellen",
                                               "artefakt_herunternehmen",
                                               "skill_laden"}));
}

TEST_F(ChatsSenden, ZulassungWeistAbOhneZeilen) {
    fake.antworten({antwort({"ok"})});
    test::nachricht_anlegen(db_pfad, {.id = "alt", .text = "Hallo", .ts = lib::jetzt_text()});
    sql("INSERT INTO hooks(id, konto_id, ereignis, befehl, erstellt_at) VALUES ('h', 'a', "
        "'nachricht_gesendet', "
        "'if grep -q Halt; then echo \"  nicht heute  \" >&2; exit 2; fi', 't')");
    struct Fall {
        const char* name;
        json koerper;
        int status;
        const char* kennung;
        const char* meldung;
    };
    const Fall faelle[] = {
        {"leer", {{"text", " \n "}}, 400, "text_leer", "Bitte eine Nachricht eingeben."},
        {"nur fremde Anhänge",
         {{"text", ""}, {"anhaenge", {{{"pfad", "anhaenge/../x"}}, {{"pfad", "daten/a"}}}}},
         400,
         "text_leer",
         "Bitte eine Nachricht eingeben."},
        {"zu lang", {{"text", std::string(200001, 'x')}}, 400, "text_zu_lang", "Die Nachricht ist zu lang."},
        {"unbekannte Stufe", {{"text", "x"}, {"denk", "ultra"}}, 400, "denk_unbekannt", nullptr},
        {"max ohne Freigabe", {{"text", "x"}, {"denk", "max"}}, 400, "denk_max_freigabe", nullptr},
        {"doppelt",
         {{"text", "Hallo"}},
         409,
         "doppelt_gesendet",
         "Diese Nachricht wurde gerade schon gesendet."},
        {"Hook stoppt", {{"text", "Halt bitte"}}, 409, "hook_gestoppt", "Von Hook gestoppt: nicht heute"},
    };
    int64_t vorher = zahl("SELECT count(*) FROM nachrichten");
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.name);
        auto a = senden(f.koerper);
        EXPECT_EQ(a.status, f.status) << a.koerper;
        auto j = json::parse(a.koerper, nullptr, false);
        EXPECT_EQ(j.value("fehler", ""), f.kennung) << a.koerper;
        if (f.meldung) {
            EXPECT_EQ(j.value("meldung", ""), f.meldung);
        }
    }
    EXPECT_EQ(zahl("SELECT count(*) FROM nachrichten"), vorher);
    EXPECT_EQ(fake.anfragen().size(), 0u);
    // Exactly 200000 characters of two-byte letters pass the length check.
    std::string lang;
    for (int i = 0; i < 200000; ++i)
        lang += "ä";
    EXPECT_EQ(senden({{"text", lang}}).status, 200);
}

TEST_F(ChatsSenden, ZweiteNachrichtNachschubUndStopp) {
    auto gehalten = antwort({"Erste Antwort."});
    gehalten.halten = true;
    fake.antworten({gehalten, antwort({" Und dazu noch das."})});
    std::optional<test::HttpAntwort> erste;
    std::thread t([&] { erste = senden({{"text", "Erzähl mir etwas"}}); });
    ASSERT_TRUE(warten_auf_wert("SELECT count(*) FROM nachrichten WHERE zustand='laeuft'", "1"));
    anbieter_haelt();
    ASSERT_EQ(fake.offen(), 1);

    auto zweite = senden({{"text", "Noch eine Frage"}});
    EXPECT_EQ(zweite.status, 409);
    EXPECT_EQ(json::parse(zweite.koerper)["fehler"], "chat_laeuft");
    EXPECT_EQ(zahl("SELECT count(*) FROM nachrichten"), 2);

    auto n = los("POST", "/api/v1/chats/c/nachschub", R"({"text":"  noch etwas  "})");
    ASSERT_EQ(n.status, 202) << n.koerper;
    auto nj = json::parse(n.koerper);
    EXPECT_EQ(nj["uebergeben"], true);
    EXPECT_EQ(wert("SELECT text FROM nachrichten WHERE id='" + nj["id"].get<std::string>() + "'"),
              "noch etwas");
    auto bild = los("POST", "/api/v1/chats/c/nachschub", R"({"anhaenge":[{"pfad":"anhaenge/foto.PNG"}]})");
    EXPECT_EQ(bild.status, 409);
    EXPECT_EQ(json::parse(bild.koerper)["fehler"], "bild_naechster_zug");

    fake.freigeben();
    t.join();
    ASSERT_TRUE(erste);
    EXPECT_EQ(erste->status, 200);
    // The follow-up reached the model as a second round of the same answer.
    auto anfragen = fake.anfragen();
    ASSERT_EQ(anfragen.size(), 2u);
    auto letzte = json::parse(anfragen[1].koerper)["messages"];
    EXPECT_NE(letzte.back()["content"].dump().find("noch etwas"), std::string::npos) << letzte.dump();
    EXPECT_EQ(wert("SELECT text FROM nachrichten WHERE rolle='ki'"), "Erste Antwort.\n\n Und dazu noch das.");
    EXPECT_EQ(zahl("SELECT count(*) FROM modell_runden"), 2);

    auto danach = los("POST", "/api/v1/chats/c/nachschub", R"({"text":"zu spät"})");
    EXPECT_EQ(danach.status, 409);
    EXPECT_EQ(json::parse(danach.koerper)["meldung"], "In diesem Chat läuft gerade nichts.");

    // Stop: a held answer ends within a second as "abgebrochen".
    fake.antworten({haengt_nach("Anfang")});
    std::optional<test::HttpAntwort> dritte;
    std::thread t2([&] { dritte = senden({{"text", "Warte hier"}}); });
    ASSERT_TRUE(warten_auf_wert("SELECT count(*) FROM nachrichten WHERE zustand='laeuft'", "1"));
    // The history shows the running answer's text once the first piece has arrived.
    auto angekommen = [&] {
        auto v = json::parse(los("GET", "/api/v1/chats/c").koerper, nullptr, false);
        return v.is_object() && v.value("laeuft", false) && v.value("lauf_text", "") == "Anfang";
    };
    test::warten_bis(angekommen);
    ASSERT_TRUE(angekommen());
    auto beginn = std::chrono::steady_clock::now();
    auto stopp = los("POST", "/api/v1/chats/c/stopp");
    EXPECT_EQ(stopp.status, 200);
    EXPECT_EQ(json::parse(stopp.koerper), (json{{"ok", true}, {"lief", true}}));
    t2.join();
    EXPECT_LT(std::chrono::steady_clock::now() - beginn, std::chrono::seconds(1));
    ASSERT_TRUE(dritte);
    auto rahmen = rahmen_lesen(test::entstuecken(*dritte));
    ASSERT_FALSE(rahmen.empty());
    EXPECT_EQ(rahmen.back().second["zustand"], "abgebrochen");
    EXPECT_EQ(
        wert(
            "SELECT zustand || '|' || fehler FROM nachrichten WHERE rolle='ki' ORDER BY ts DESC, rowid DESC"),
        "abgebrochen|Vom Nutzer gestoppt");
    EXPECT_EQ(json::parse(los("POST", "/api/v1/chats/c/stopp").koerper),
              (json{{"ok", true}, {"lief", false}}));
    fake.freigeben();
    EXPECT_EQ(los("POST", "/api/v1/chats/fremd/stopp").status, 404);
}

// The first piece of an answer reaches the poster and the account's other streams while the
// provider has sent nothing more, not only once a further piece pushes it out.
TEST_F(ChatsSenden, ErstesStueckKommtOhneDasZweite) {
    fake.antworten({haengt_nach("Anfang")});
    test::StromLeser bus(port, "/api/v1/ereignisse", {.token = token});
    ASSERT_EQ(bus.status(), 200);
    test::StromLeser poster(port, "/api/v1/chats/c/nachrichten",
                            {.token = token, .koerper = json{{"text", "Hallo"}}.dump()});
    ASSERT_EQ(poster.status(), 200);
    auto text_gesehen = [](test::StromLeser& strom, const std::string& marke) {
        for (auto ende = std::chrono::steady_clock::now() + std::chrono::seconds(10);
             std::chrono::steady_clock::now() < ende;)
            if (auto r = strom.naechster_rahmen(std::chrono::milliseconds(100));
                r && r->find(marke) != std::string::npos)
                return true;
        return false;
    };
    EXPECT_TRUE(text_gesehen(poster, "Anfang"));
    EXPECT_TRUE(text_gesehen(bus, "Anfang"));
    EXPECT_EQ(los("POST", "/api/v1/chats/c/stopp").status, 200);
    fake.freigeben();
}

// Many sends into one chat at once: one answer runs, every other send is refused before it writes
// a row, so a retry of a refused send cannot duplicate its message.
TEST_F(ChatsSenden, GleichzeitigeSendungenSchreibenNurDieAngenommene) {
    std::vector<test::Skript> skripte;
    for (int i = 0; i < 50; ++i) {
        skripte.push_back(antwort({"Antwort."}));
        skripte.back().halten = true;
    }
    fake.antworten(skripte);
    std::vector<test::HttpAntwort> antworten(50);
    std::atomic<int> fertig{0};
    std::vector<std::thread> sender;
    for (int i = 0; i < 50; ++i)
        sender.emplace_back([&, i] {
            antworten[i] = senden({{"text", "Frage " + std::to_string(i)}});
            ++fertig;
        });
    // All but the accepted one come back while its answer is held.
    ASSERT_TRUE(test::warten_bis([&] { return fertig.load() >= 49; }));
    EXPECT_EQ(zahl("SELECT count(*) FROM nachrichten WHERE rolle='nutzer'"), 1);
    EXPECT_EQ(zahl("SELECT count(*) FROM nachrichten"), 2);
    EXPECT_EQ(zahl("SELECT count(*) FROM nachrichten WHERE fehler IS NOT NULL"), 0);
    fake.freigeben();
    for (auto& t : sender)
        t.join();
    int angenommen = 0, abgewiesen = 0;
    for (const auto& a : antworten) {
        if (a.status == 200)
            ++angenommen;
        else if (a.status == 409 && json::parse(a.koerper)["fehler"] == "chat_laeuft")
            ++abgewiesen;
    }
    EXPECT_EQ(angenommen, 1);
    EXPECT_EQ(abgewiesen, 49);
    // The chat is free again afterwards.
    fake.antworten({antwort({"Danach."})});
    EXPECT_EQ(senden({{"text", "Noch eine"}}).status, 200);
}

TEST_F(ChatsSenden, BeendenWartetAufLaufendeAntwort) {
    starten({{"ZELTA_STOPP_WARTEN", "30"}});
    auto gehalten = antwort({"Zu Ende gebracht."});
    gehalten.halten = true;
    fake.antworten({gehalten});
    std::optional<test::HttpAntwort> gesendet;
    std::thread t([&] { gesendet = senden({{"text", "Bitte noch fertig machen"}}); });
    ASSERT_TRUE(warten_auf_wert("SELECT count(*) FROM nachrichten WHERE zustand='laeuft'", "1"));
    anbieter_haelt();
    // The stop waits for the running answer instead of cutting it off.
    EXPECT_EQ(server->signal_und_warten(SIGTERM, std::chrono::milliseconds(1500)), std::nullopt);
    fake.freigeben();
    EXPECT_EQ(server->warten_auf_ende(std::chrono::seconds(20)), 0);
    t.join();
    EXPECT_NE(server->ausgabe().find("Beenden: nichts laeuft mehr"), std::string::npos) << server->ausgabe();
    EXPECT_EQ(wert("SELECT zustand || '|' || text FROM nachrichten WHERE rolle='ki'"),
              "fertig|Zu Ende gebracht.");
}

// A crash of the server keeps the text an answer had already streamed: it is written to the row
// while the answer runs, and the restart repair ends the row with it.
TEST_F(ChatsSenden, AbsturzBehaeltDenSchonGestreamtenText) {
    fake.antworten({haengt_nach("Schon gesehen")});
    std::thread t([&] { senden({{"text", "Erzähl"}}); });
    EXPECT_TRUE(warten_auf_wert("SELECT zustand || '|' || text FROM nachrichten WHERE rolle='ki'",
                                "laeuft|Schon gesehen"));
    EXPECT_TRUE(server->signal_und_warten(SIGKILL).has_value());
    t.join();
    starten();
    EXPECT_EQ(wert("SELECT zustand || '|' || text FROM nachrichten WHERE rolle='ki'"),
              "abgebrochen|Schon gesehen");
}

// What an answer reported as done is stored before the answer leaves: commits do not sync under
// the lock, so each request waits for the shared flush before it answers. A kill -9 right after
// the answers must find every row on the restart (a power loss cannot be played here).
TEST_F(ChatsSenden, WasGemeldetIstUeberstehtKill9) {
    fake.antworten({antwort({"Gesichert", " und fertig."})});
    auto a = senden({{"text", "Bleibt das?"}});
    ASSERT_EQ(a.status, 200) << a.koerper;
    ASSERT_FALSE(rahmen_lesen(test::entstuecken(a)).empty());
    EXPECT_EQ(rahmen_lesen(test::entstuecken(a)).back().first, "ende");
    auto profil = los("PATCH", "/api/v1/ich", R"({"anzeigename":"Neuer Name"})");
    ASSERT_EQ(profil.status, 200) << profil.koerper;
    EXPECT_TRUE(server->signal_und_warten(SIGKILL).has_value());
    starten();
    EXPECT_EQ(wert("SELECT group_concat(rolle || '|' || zustand || '|' || text, ';') FROM (SELECT * FROM "
                   "nachrichten ORDER BY ts, rowid)"),
              "nutzer|fertig|Bleibt das?;ki|fertig|Gesichert und fertig.");
    EXPECT_EQ(wert("SELECT anzeigename FROM konten WHERE id='a'"), "Neuer Name");
}

TEST_F(ChatsSenden, FehlerNachDerAntwortzeileLaesstKeineLaufendeAntwort) {
    fake.antworten({antwort({"nie gefragt"})});
    // The database refuses the chat's title update that follows the answer row.
    sql("CREATE TRIGGER titel_sperre BEFORE UPDATE OF titel ON chats BEGIN SELECT RAISE(ABORT, 'gesperrt'); "
        "END");
    auto a = senden({{"text", "Hallo Welt"}});
    EXPECT_EQ(a.status, 500) << a.koerper;
    EXPECT_EQ(json::parse(a.koerper, nullptr, false).value("fehler", ""), "intern");
    EXPECT_EQ(wert("SELECT zustand || '|' || fehler FROM nachrichten WHERE rolle='ki'"),
              "fehler|Interner Fehler (Datenbank).");
    EXPECT_EQ(fake.anfragen().size(), 0u);
    // Nothing is left registered: the next message is accepted once the database lets it through.
    sql("DROP TRIGGER titel_sperre");
    EXPECT_EQ(senden({{"text", "Noch einmal"}}).status, 200);
}

TEST_F(ChatsSenden, MaxFreigabeRouten) {
    auto lesen = [&] {
        auto a = los("GET", "/api/v1/denk/max");
        EXPECT_EQ(a.status, 200);
        return json::parse(a.koerper);
    };
    EXPECT_EQ(lesen(), (json{{"restzeit_s", 0}, {"dauer_s", 600}, {"mitglied", true}, {"frueher", false}}));
    auto f = los("POST", "/api/v1/denk/max-freigabe");
    EXPECT_EQ(f.status, 200);
    EXPECT_EQ(json::parse(f.koerper), (json{{"restzeit_s", 600}}));
    auto j = lesen();
    EXPECT_GE(j["restzeit_s"].get<int>(), 599);
    EXPECT_EQ(j["frueher"], true);
    EXPECT_EQ(test::anfrage(port, "GET", "/api/v1/denk/max").status, 401);
}

} // namespace
