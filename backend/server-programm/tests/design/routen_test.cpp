// The design routes against the real server on loopback: template and model drafts (the model is
// the suite's fake OpenAI-compatible provider), the choice, comments rewritten by the agent,
// sliders, screens and versions, the project design system and the body reader.
#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>

#include "db/db.hpp"
#include "design/hilfen.hpp"
#include "design/inhalt.hpp"
#include "fake_anbieter.hpp"
#include "lib/lib.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* DOC_ANFANG = "<!doctype html>\n<html lang=\"de\" data-theme=\"hell\">";

size_t zaehlen(const std::string& t, const std::string& teil) {
    size_t n = 0;
    for (size_t p = t.find(teil); p != std::string::npos; p = t.find(teil, p + 1))
        ++n;
    return n;
}

class DesignRouten : public design_test::DesignServer {
  protected:
    int64_t versionen(const std::string& id) {
        return zahl("SELECT COUNT(*) FROM entwurf_versionen WHERE entwurf_id='" + id + "'");
    }
    // The system message and the output limit of the n-th model request.
    json modell_anfrage(size_t n) { return json::parse(fake.anfragen().at(n).koerper); }
};

TEST_F(DesignRouten, VorlagenEntwurf) {
    const json e = anlegen({{"satz", "Kasse <für> Café"}});
    EXPECT_EQ(e["quelle"], "vorlage");
    EXPECT_EQ(e["version"], 0);
    EXPECT_EQ(e["meldung"], nullptr);
    EXPECT_EQ(e["aktuell"], nullptr);
    EXPECT_EQ(e["anbieter"], nullptr);
    EXPECT_EQ(e["titel"], "Kasse <für> Café");
    ASSERT_EQ(e["varianten"].size(), 3u);
    const std::vector<std::string> titel = {"Klar", "Karten", "Kompakt"};
    for (size_t i = 0; i < 3; ++i) {
        const json& v = e["varianten"][i];
        EXPECT_EQ(v["titel"], titel[i]);
        EXPECT_EQ(v["regler"].size(), 3u);
        ASSERT_EQ(v["bildschirme"].size(), 2u);
        EXPECT_EQ(v["bildschirme"][0]["id"], "start");
        EXPECT_EQ(v["bildschirme"][1]["id"], "details");
        for (const auto& b : v["bildschirme"]) {
            const std::string doc = b["doc"], html = b["html"];
            EXPECT_TRUE(doc.starts_with(DOC_ANFANG)) << doc.substr(0, 80);
            EXPECT_NE(doc.find("Kasse &lt;für&gt; Café"), std::string::npos);
            EXPECT_NE(doc.find("<body>" + html + "</body>"), std::string::npos);
            EXPECT_EQ(zaehlen(html, "<"), zaehlen(html, "</") + zaehlen(html, " data-a=\"e")) << html;
        }
    }
    EXPECT_TRUE(fake.anfragen().empty());
    const json liste = ok(rufen("GET", "/api/v1/design/projekte/p/entwuerfe"));
    ASSERT_EQ(liste["entwuerfe"].size(), 1u);
    EXPECT_EQ(liste["entwuerfe"][0]["id"], e["id"]);
    EXPECT_EQ(liste["entwuerfe"][0]["version"], 0);

    fehler(rufen("POST", "/api/v1/design/projekte/p/entwuerfe", {{"satz", " \u3000 "}}), 400, "satz_fehlt",
           "Bitte einen Satz eingeben.");
    fehler(rufen("POST", "/api/v1/design/projekte/q/entwuerfe", {{"satz", "x"}}), 404, "nicht_gefunden",
           "Nicht gefunden.");
    fehler(rufen("GET", "/api/v1/design/entwuerfe/" + e["id"].get<std::string>(), nullptr, token_b), 404,
           "nicht_gefunden", "Nicht gefunden.");
    EXPECT_EQ(zahl("SELECT COUNT(*) FROM entwuerfe"), 1);
}

TEST_F(DesignRouten, VarianteWaehlen) {
    const json e = anlegen({{"satz", "Kasse"}});
    const std::string pfad = "/api/v1/design/entwuerfe/" + e["id"].get<std::string>() + "/waehlen";
    fehler(rufen("POST", pfad, {{"nr", 1}}, token_b), 404, "nicht_gefunden", "Nicht gefunden.");
    const json g = ok(rufen("POST", pfad, {{"nr", 1}}));
    EXPECT_EQ(g["version"], 1);
    EXPECT_EQ(g["varianten"], json::array());
    ASSERT_EQ(g["versionen"].size(), 1u);
    EXPECT_EQ(g["versionen"][0]["notiz"], "Variante „Karten“ gewählt");
    EXPECT_EQ(g["aktuell"]["bildschirme"][1]["geraet"], "tablet");
    EXPECT_EQ(g["aktuell"]["werte"].dump(), R"({"akzent":"akzent","dichte":1.0,"rundung":1.0})");
    EXPECT_TRUE(g["aktuell"]["bildschirme"][0]["doc"].get<std::string>().starts_with(DOC_ANFANG));
    fehler(rufen("POST", pfad, {{"nr", 1}}), 409, "schon_gewaehlt", "Variante ist schon gewählt.");
    EXPECT_EQ(versionen(e["id"]), 1);

    const json n = anlegen({{"satz", "Neu"}});
    const std::string pfad2 = "/api/v1/design/entwuerfe/" + n["id"].get<std::string>() + "/waehlen";
    fehler(rufen("POST", pfad2, {{"nr", 5}}), 400, "variante_fehlt", "Diese Variante gibt es nicht.");
    EXPECT_EQ(versionen(n["id"]), 0);
    // A negative position picks the first variant.
    EXPECT_EQ(ok(rufen("POST", pfad2, {{"nr", -3}}))["versionen"][0]["notiz"], "Variante „Klar“ gewählt");
}

TEST_F(DesignRouten, ModellEntwurf) {
    const json v1 = {
        {"titel", "Eins"},
        {"bildschirme", json::array({{{"id", "start"},
                                      {"geraet", "handy"},
                                      {"html", "<main><script>x</script><p onclick=\"y\" style=\"color: "
                                               "var(--a-text)\">Hallo</p></main>"}}})},
        {"regler", json::array({{{"id", "dichte"}, {"art", "dichte"}, {"name", "Dichte"}}})}};
    const json v3 = {{"titel", "Drei"},
                     {"bildschirme", json::array({{{"html", "<p style=\"color:#fff\">x</p>"}}})}};
    const json antwort = {{"varianten", {v1, {{"titel", "x"}}, v3}}};
    fake.antworten({test::text_strom("Gern:\n```json\n" + antwort.dump() + "\n```", 1, 1),
                    test::text_strom("Leider kein JSON.", 1, 1),
                    test::json_skript(500, R"({"error":"kaputt"})")});
    const json body = {{"satz", "Kasse"}, {"anbieter", "lokal"}, {"modell", "m1"}};

    const json e = anlegen(body);
    EXPECT_EQ(e["quelle"], "modell");
    EXPECT_EQ(e["anbieter"], "lokal");
    EXPECT_EQ(e["modell"], "m1");
    EXPECT_EQ(e["meldung"], "Verworfen: Variante 2: keine Bildschirme; Variante 3: freie Farbe #fff");
    ASSERT_EQ(e["varianten"].size(), 1u);
    const std::string gespeichert =
        wert("SELECT varianten FROM entwuerfe WHERE id='" + e["id"].get<std::string>() + "'");
    EXPECT_EQ(gespeichert.find("script"), std::string::npos) << gespeichert;
    EXPECT_EQ(gespeichert.find("onclick"), std::string::npos) << gespeichert;
    EXPECT_NE(gespeichert.find(R"(<p data-a=\"e2\" style=\"color: var(--a-text)\">Hallo</p>)"),
              std::string::npos)
        << gespeichert;

    ASSERT_EQ(fake.anfragen().size(), 1u);
    const json a = modell_anfrage(0);
    EXPECT_EQ(a["model"], "m1");
    EXPECT_EQ(a["max_tokens"], 16000);
    ASSERT_GE(a["messages"].size(), 2u);
    EXPECT_EQ(a["messages"][0]["role"], "system");
    const std::string system = a["messages"][0]["content"];
    EXPECT_TRUE(system.starts_with("Du bist der DESIGN-ENTWURF-Agent.")) << system.substr(0, 60);
    EXPECT_EQ(system, design::entwurf_systemtext());
    size_t namen = 0;
    for (const auto& [n, w] : design::standard_tokens())
        namen += system.find(n + ", ") != std::string::npos || system.find(n + ". Lege") != std::string::npos;
    EXPECT_EQ(namen, 94u);
    EXPECT_EQ(test::letzte_frage(fake.anfragen()[0]), "Satz: Kasse\nDesign-System: Standard (tokens.css)");

    const json v = anlegen(body);
    EXPECT_EQ(v["quelle"], "vorlage");
    EXPECT_EQ(v["meldung"],
              "Modell-Entwurf ungültig (Antwort war kein JSON mit varianten) – Vorlagen genommen.");
    EXPECT_EQ(v["varianten"].size(), 3u);

    const auto f = rufen("POST", "/api/v1/design/projekte/p/entwuerfe", body);
    EXPECT_EQ(f.status, 502) << f.koerper;
    EXPECT_EQ(json::parse(f.koerper)["fehler"], "modell_fehler");
    EXPECT_EQ(zahl("SELECT COUNT(*) FROM entwuerfe"), 2);
}

TEST_F(DesignRouten, Kommentare) {
    const json g = gewaehlt();
    const std::string id = g["id"];
    const std::string pfad = "/api/v1/design/entwuerfe/" + id + "/kommentare";
    const std::string vorher = g["aktuell"]["bildschirme"][0]["html"];
    ASSERT_NE(vorher.find("<p data-a=\"e3\""), std::string::npos) << vorher;
    fake.antworten({test::text_strom(
                        "```html\n<button style=\"padding: var(--a-abstand-6)\">Größer</button>\n```", 1, 1),
                    test::text_strom("<button data-a=\"e3\" style=\"color: #ff0000\">Rot</button>", 1, 1)});
    const json mit_modell = {{"anbieter", "lokal"}, {"modell", "m1"}};
    auto kommentar = [&](json k) {
        k.update(mit_modell);
        const json d = ok(rufen("POST", pfad, k), 201);
        return d;
    };

    json d =
        kommentar({{"bildschirm", "start"}, {"element", "e3"}, {"text", "Knopf größer"}, {"an_agent", true}});
    ASSERT_EQ(d["kommentare"].size(), 1u);
    EXPECT_EQ(d["kommentare"][0]["zustand"], "erledigt");
    EXPECT_EQ(d["kommentare"][0]["meldung"], "Geändert in Version 2");
    EXPECT_EQ(d["kommentare"][0]["version"], 2);
    EXPECT_EQ(d["kommentare"][0]["von"], "ada@x.de");
    EXPECT_EQ(d["version"], 2);
    EXPECT_EQ(d["versionen"][1]["notiz"], "Kommentar „Knopf größer“");
    const std::string html = d["aktuell"]["bildschirme"][0]["html"];
    EXPECT_NE(html.find("<button data-a=\"e3\" style=\"padding: var(--a-abstand-6)\">Größer</button>"),
              std::string::npos)
        << html;
    EXPECT_EQ(html.find("Kurz erklärt"), std::string::npos);
    const json a = modell_anfrage(0);
    EXPECT_EQ(a["messages"][0]["content"], design::stelle_systemtext());
    const std::string frage = test::letzte_frage(fake.anfragen()[0]);
    EXPECT_TRUE(frage.starts_with("Kommentar: Knopf größer\n\nElement:\n<p data-a=\"e3\" style=")) << frage;
    EXPECT_TRUE(frage.ends_with("</p>")) << frage;

    d = kommentar({{"bildschirm", "start"}, {"element", "e3"}, {"text", "Rot"}, {"an_agent", true}});
    EXPECT_EQ(d["kommentare"][1]["zustand"], "fehler");
    EXPECT_TRUE(d["kommentare"][1]["meldung"].get<std::string>().starts_with("Agent nutzte "))
        << d["kommentare"][1];
    EXPECT_EQ(d["kommentare"][1]["version"], nullptr);
    EXPECT_EQ(versionen(id), 2);

    d = kommentar({{"bildschirm", "start"}, {"element", "e999"}, {"text", "x"}, {"an_agent", true}});
    EXPECT_EQ(d["kommentare"][2]["meldung"], "Element nicht gefunden");
    d = kommentar({{"bildschirm", "nirgends"}, {"element", "e3"}, {"text", "x"}, {"an_agent", true}});
    EXPECT_EQ(d["kommentare"][3]["meldung"], "Bildschirm nicht gefunden");
    // Neither the body nor the draft names a model.
    d = ok(
        rufen("POST", pfad, {{"bildschirm", "start"}, {"element", "e3"}, {"text", "x"}, {"an_agent", true}}),
        201);
    EXPECT_EQ(d["kommentare"][4]["zustand"], "fehler");
    EXPECT_EQ(d["kommentare"][4]["meldung"], "Kein Modell gewählt – der Agent kann nicht ändern.");
    d = ok(rufen("POST", pfad, {{"bildschirm", "start"}, {"text", "  nur so  "}}), 201);
    EXPECT_EQ(d["kommentare"][5]["zustand"], "offen");
    EXPECT_EQ(d["kommentare"][5]["text"], "nur so");
    EXPECT_EQ(d["kommentare"][5]["an_agent"], false);
    EXPECT_EQ(d["kommentare"][5]["quelle"], "app");
    fehler(rufen("POST", pfad, {{"bildschirm", "start"}, {"text", " \n "}}), 400, "text_fehlt",
           "Bitte einen Kommentar eingeben.");
    fehler(rufen("POST", pfad, {{"bildschirm", "start"}, {"text", "x"}}, token_b), 404, "nicht_gefunden",
           "Nicht gefunden.");
    EXPECT_EQ(fake.anfragen().size(), 2u);
    EXPECT_EQ(versionen(id), 2);
    EXPECT_EQ(zahl("SELECT COUNT(*) FROM entwurf_kommentare"), 6);
}

TEST_F(DesignRouten, ReglerBildschirmeVersionen) {
    const json g = gewaehlt();
    const std::string id = g["id"];
    const std::string basis = "/api/v1/design/entwuerfe/" + id;
    json d = ok(rufen("POST", basis + "/regler", {{"werte", {{"dichte", 5}}}}));
    EXPECT_EQ(d["version"], 2);
    EXPECT_EQ(d["aktuell"]["werte"]["dichte"], 1.6);
    EXPECT_EQ(d["versionen"][1]["notiz"], "Regler-Stand gespeichert");
    EXPECT_NE(d["aktuell"]["bildschirme"][0]["doc"].get<std::string>().find("--p6-dichte: 1.6;"),
              std::string::npos);
    EXPECT_NE(wert("SELECT inhalt FROM entwurf_versionen WHERE entwurf_id='" + id + "' AND nr=2")
                  .find("\"dichte\":1.6"),
              std::string::npos);
    fehler(rufen("POST", basis + "/regler", {{"werte", {{"dichte", "1.2"}}}}), 400, "regler_wert",
           "Wert für dichte ist ungültig.");
    fehler(rufen("POST", basis + "/regler", {{"werte", {{"dichte", 1}, {"zz", 1}}}}), 400, "regler_unbekannt",
           "Regler zz gibt es nicht.");
    fehler(rufen("POST", basis + "/regler", {{"werte", {{"akzent", "Gut"}}}}), 400, "regler_wert",
           "Wert für akzent ist ungültig.");
    EXPECT_EQ(versionen(id), 2);

    fehler(rufen("PATCH", basis + "/bildschirme/start", {{"geraet", "Desktop"}, {"name", "Neu"}}), 400,
           "geraet", "Gerät: desktop, tablet oder handy.");
    fehler(rufen("PATCH", basis + "/bildschirme/Start", {{"name", "x"}}), 404, "nicht_gefunden",
           "Nicht gefunden.");
    d = ok(rufen("PATCH", basis + "/bildschirme/start", {{"geraet", "handy"}, {"name", "  Kasse  "}}));
    EXPECT_EQ(d["aktuell"]["bildschirme"][0]["name"], "Kasse");
    EXPECT_EQ(d["aktuell"]["bildschirme"][0]["geraet"], "handy");
    EXPECT_EQ(d["version"], 2);
    EXPECT_EQ(versionen(id), 2);

    d = ok(rufen("POST", basis + "/version", {{"nr", 1}}));
    EXPECT_EQ(d["version"], 1);
    EXPECT_EQ(d["aktuell"]["bildschirme"][0]["name"], "Start");
    for (int nr : {0, -1, 3})
        fehler(rufen("POST", basis + "/version", {{"nr", nr}}), 404, "nicht_gefunden", "Nicht gefunden.");
    fehler(rufen("POST", basis + "/version", {{"nr", 1}}, token_b), 404, "nicht_gefunden", "Nicht gefunden.");
    d = ok(rufen("POST", basis + "/regler", {{"werte", {{"rundung", 2}}}}));
    EXPECT_EQ(d["version"], 3);
    EXPECT_EQ(d["aktuell"]["werte"]["dichte"], 1.0); // from the restored version 1

    // Two slider saves at once: each becomes a version of its own, and the later one keeps the
    // earlier one's value.
    std::vector<test::HttpAntwort> antworten(2);
    std::thread t1([&] { antworten[0] = rufen("POST", basis + "/regler", {{"werte", {{"dichte", 0.7}}}}); });
    std::thread t2([&] {
        antworten[1] = rufen("POST", basis + "/regler", {{"werte", {{"akzent", "warn"}}}});
    });
    t1.join();
    t2.join();
    for (const auto& a : antworten)
        EXPECT_EQ(a.status, 200) << a.koerper;
    EXPECT_EQ(versionen(id), 5);
    const json letzte =
        json::parse(wert("SELECT inhalt FROM entwurf_versionen WHERE entwurf_id='" + id + "' AND nr=5"));
    EXPECT_EQ(letzte["werte"]["dichte"], 0.7);
    EXPECT_EQ(letzte["werte"]["akzent"], "warn");
    EXPECT_EQ(letzte["werte"]["rundung"], 2.0);
    EXPECT_EQ(zahl("SELECT version FROM entwuerfe WHERE id='" + id + "'"), 5);

    const json neu = anlegen({{"satz", "x"}});
    fehler(rufen("POST", "/api/v1/design/entwuerfe/" + neu["id"].get<std::string>() + "/regler",
                 {{"werte", json::object()}}),
           409, "keine_variante", "Erst eine Variante wählen.");
}

TEST_F(DesignRouten, DesignSystem) {
    const std::string pfad = "/api/v1/design/projekte/p/system";
    anlegen({{"satz", "x"}});
    json s = ok(rufen("GET", pfad));
    EXPECT_EQ(s["projekt"], "Kasse");
    EXPECT_EQ(s["werte"].size(), 10u);
    EXPECT_EQ(s["werte"]["--a-akzent"], "#1d6fd1");
    EXPECT_EQ(s["eigen"], json::object());
    EXPECT_EQ(s["entwuerfe"], 1);
    EXPECT_EQ(s["schluessel"], json(design::SCHLUESSEL));
    const std::string galerie = s["galerie"];
    EXPECT_TRUE(galerie.starts_with(DOC_ANFANG));
    for (const char* b : {"data-baustein=\"knopf\"", "data-baustein=\"feld\"", "data-baustein=\"karte\""})
        EXPECT_NE(galerie.find(b), std::string::npos) << b;

    s = ok(rufen("PUT", pfad, {{"werte", {{"--a-akzent", "  #ff0000  "}}}}));
    EXPECT_EQ(wert("SELECT werte FROM design_systeme WHERE projekt_id='p'"), R"({"--a-akzent":"#ff0000"})");
    EXPECT_EQ(s["werte"]["--a-akzent"], "#ff0000");
    EXPECT_EQ(s["werte"]["--a-grund"], "#ffffff");
    EXPECT_EQ(s["eigen"].dump(), R"({"--a-akzent":"#ff0000"})");
    EXPECT_NE(s["galerie"].get<std::string>().find("--a-akzent: var(--p6-akzent, #ff0000);"),
              std::string::npos);

    struct Fall {
        json werte;
        std::string code, text;
    };
    const std::vector<Fall> faelle = {
        {{{"--a-reihe-1", "#000"}}, "wert_unbekannt", "--a-reihe-1 gehört nicht zum Design-System."},
        {{{"--a-akzent", "red;"}}, "wert_ungueltig", "Wert für --a-akzent ist ungültig."},
        {{{"--a-akzent", 5}}, "wert_ungueltig", "Wert für --a-akzent ist ungültig."},
        {{{"--a-akzent", "   "}}, "wert_ungueltig", "Wert für --a-akzent ist ungültig."},
        {{{"--a-akzent", "url(https://x)"}}, "wert_ungueltig", "Wert für --a-akzent ist ungültig."},
        {{{"--a-schrift", "x, URL(https://x/f.woff)"}},
         "wert_ungueltig",
         "Wert für --a-schrift ist ungültig."},
        {{{"--a-grund", "@import x"}}, "wert_ungueltig", "Wert für --a-grund ist ungültig."},
        {{{"--a-grund", "\\75rl(x)"}}, "wert_ungueltig", "Wert für --a-grund ist ungültig."},
        {{{"--a-grund", "expression(alert(1))"}}, "wert_ungueltig", "Wert für --a-grund ist ungültig."},
        {{{"--a-schrift", std::string(201, 'a')}}, "wert_ungueltig", "Wert für --a-schrift ist ungültig."},
        // The first name in byte order decides.
        {{{"--a-zzz", "1"}, {"--a-akzent", "{"}}, "wert_ungueltig", "Wert für --a-akzent ist ungültig."},
    };
    for (const auto& f : faelle)
        fehler(rufen("PUT", pfad, {{"werte", f.werte}}), 400, f.code, f.text);
    EXPECT_EQ(wert("SELECT werte FROM design_systeme WHERE projekt_id='p'"), R"({"--a-akzent":"#ff0000"})");

    s = ok(
        rufen("PUT", pfad, {{"werte", {{"--a-akzent", "#1d6fd1"}, {"--a-schrift", std::string(200, 'a')}}}}));
    EXPECT_EQ(s["eigen"].dump(), R"({"--a-schrift":")" + std::string(200, 'a') + "\"}");
    s = ok(rufen("PUT", pfad, {{"werte", json::object()}}));
    EXPECT_EQ(s["eigen"], json::object());
    EXPECT_EQ(wert("SELECT werte FROM design_systeme WHERE projekt_id='p'"), "{}");
    fehler(rufen("GET", "/api/v1/design/projekte/q/system"), 404, "nicht_gefunden", "Nicht gefunden.");
    fehler(rufen("PUT", "/api/v1/design/projekte/q/system", {{"werte", json::object()}}), 404,
           "nicht_gefunden", "Nicht gefunden.");
}

TEST_F(DesignRouten, KoerperLeser) {
    const json e = anlegen({{"satz", "x"}});
    const std::string pfad = "/api/v1/design/entwuerfe/" + e["id"].get<std::string>() + "/waehlen";
    const std::string stand =
        "SELECT (SELECT COUNT(*) FROM entwurf_versionen) || '/' || (SELECT version FROM "
        "entwuerfe WHERE id='" +
        e["id"].get<std::string>() + "')";
    // The test client names no content type for an empty body: the header is then set by hand.
    const auto senden = [&](const std::string& koerper, const std::string& typ) {
        test::Aufruf a{.token = token, .koerper = koerper, .typ = typ};
        if (koerper.empty() && !typ.empty())
            a.kopf = {{"Content-Type", typ}};
        return test::anfrage(port, "POST", pfad, a);
    };
    struct Fall {
        std::string koerper, typ;
        int status;
        std::string anfang; // of the plain-text answer
    };
    const std::vector<Fall> faelle = {
        {R"({"nr":1})", "", 415, "Expected request with `Content-Type: application/json`"},
        {R"({"nr":1})", "text/plain", 415, "Expected request with `Content-Type: application/json`"},
        {R"({"nr":1,"x":")" + std::string(design::KOERPER_GRENZE, 'a') + "\"}", "application/json", 413,
         "Failed to buffer the request body: length limit exceeded"},
        {R"({"nr":1)", "application/json", 400, "Failed to parse the request body as JSON: "},
        {R"({"nr":1}x)", "application/json", 400, "Failed to parse the request body as JSON: "},
        {"", "application/json", 400, "Failed to parse the request body as JSON: "},
        {R"({"x":)" + std::string(128, '[') + std::string(128, ']') + "}", "application/json", 400,
         "Failed to parse the request body as JSON: "},
        {R"({"nr":1,"nr":1})", "application/json", 422,
         "Failed to deserialize the JSON body into the target type: "},
        {R"({"nr":"1"})", "application/json", 422,
         "Failed to deserialize the JSON body into the target type: "},
        {R"({"nr":2.0})", "application/json", 422,
         "Failed to deserialize the JSON body into the target type: "},
        {R"({"nr":9223372036854775808})", "application/json", 422,
         "Failed to deserialize the JSON body into the target type: "},
        {R"({"nr":null})", "application/json", 422,
         "Failed to deserialize the JSON body into the target type: "},
        {R"({})", "application/json", 422, "Failed to deserialize the JSON body into the target type: "},
        {R"([1,2])", "application/json", 400, "Failed to parse the request body as JSON: "},
        {R"("nr")", "application/json", 422, "Failed to deserialize the JSON body into the target type: "},
    };
    for (const auto& f : faelle) {
        const auto a = senden(f.koerper, f.typ);
        EXPECT_EQ(a.status, f.status) << f.koerper.substr(0, 60);
        EXPECT_TRUE(a.koerper.starts_with(f.anfang)) << f.koerper.substr(0, 60) << " → " << a.koerper;
        EXPECT_EQ(wert(stand), "0/0") << f.koerper.substr(0, 60);
    }
    // Accepted: the limit exactly, trailing white space, an unknown member, deep nesting within the
    // limit, the positional form and JSON subtypes with parameters.
    const std::string fremd = "/api/v1/design/entwuerfe/fremd/waehlen";
    const std::string genau = R"({"nr":1,"x":")" + std::string(design::KOERPER_GRENZE - 15, 'a') + "\"}";
    ASSERT_EQ(genau.size(), design::KOERPER_GRENZE);
    EXPECT_EQ(test::anfrage(port, "POST", fremd, {.token = token, .koerper = genau}).status, 404);
    EXPECT_EQ(
        test::anfrage(port, "POST", fremd,
                      {.token = token,
                       .koerper = R"({"nr":1,"x":)" + std::string(127, '[') + std::string(127, ']') + "}"})
            .status,
        404);
    EXPECT_EQ(test::anfrage(port, "POST", fremd,
                            {.token = token, .koerper = "[3]", .typ = "application/problem+json"})
                  .status,
              404);
    const auto a = senden("{\"nr\": 1, \"titel\": \"x\"}  \n\r\t", "application/json; charset=utf-8");
    EXPECT_EQ(a.status, 200) << a.koerper;
    EXPECT_EQ(wert(stand), "1/1");
    EXPECT_EQ(test::anfrage(port, "DELETE", pfad, {.token = token}).status, 405);
    // The sign-in comes first, before the body is looked at.
    EXPECT_EQ(test::anfrage(port, "POST", pfad, {.koerper = "kaputt", .typ = "text/plain"}).status, 401);
}

// The documents in Chromium: the derived spacing, the slider factor and the accent as computed styles.
TEST_F(DesignRouten, BerechneteStileImBrowser) {
    const std::string standard = ok(rufen("GET", "/api/v1/design/projekte/p/system"))["galerie"];
    const std::string galerie = ok(rufen("PUT", "/api/v1/design/projekte/p/system",
                                         {{"werte", {{"--a-abstand-4", "20px"}}}}))["galerie"];
    const std::string id = gewaehlt()["id"];
    const std::string bildschirm =
        ok(rufen("POST", "/api/v1/design/entwuerfe/" + id + "/regler",
                 {{"werte", {{"dichte", 1.5}, {"akzent", "fehler"}}}}))["aktuell"]["bildschirme"][0]["doc"];
    const auto datei = [&](const std::string& name, const std::string& inhalt) {
        const fs::path p = ordner.pfad() / name;
        test::datei_schreiben(p, inhalt);
        return p.string();
    };
    const json abstand = {{"stil", "padding: var(--a-abstand-1)"}, {"eigenschaft", "padding-top"}};
    const json auftrag = json::array({
        {{"datei", datei("standard.html", standard)}, {"proben", json::array({abstand})}},
        {{"datei", datei("galerie.html", galerie)},
         {"proben",
          {abstand,
           {{"stil", "padding: var(--a-abstand-4)"}, {"eigenschaft", "padding-top"}},
           {{"selektor", "[data-baustein=knopf] button"}, {"eigenschaft", "padding-top"}},
           {{"selektor", "[data-baustein=knopf] button"}, {"eigenschaft", "background-color"}}}}},
        {{"datei", datei("bildschirm.html", bildschirm)},
         {"proben",
          {{{"selektor", "main"}, {"eigenschaft", "padding-top"}},
           {{"selektor", "button"}, {"eigenschaft", "background-color"}},
           {{"selektor", "body"}, {"eigenschaft", "background-color"}}}}},
    });
    const std::string auftrag_datei = datei("auftrag.json", auftrag.dump());
    std::string aus;
    const auto e = design_test::web_skript("stil.mjs", {auftrag_datei}, ordner.pfad().string(), aus);
    ASSERT_EQ(e.exit_code, 0) << e.fehler << e.fehlerausgabe;
    const json erwartet =
        json::array({json::array({"4px"}), json::array({"5px", "20px", "15px", "rgb(29, 111, 209)"}),
                     json::array({"90px", "rgb(196, 53, 43)", "rgb(255, 255, 255)"})});
    EXPECT_EQ(json::parse(aus), erwartet);
}

} // namespace
