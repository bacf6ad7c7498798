// Variants as values: slider definitions, the check of one proposal, the variants of a model answer,
// the template variants and the view of a stored variant.
#include <gtest/gtest.h>

#include "design/inhalt.hpp"

namespace {

using nlohmann::json;

json regler(const json& vorschlag) {
    return design::regler_pruefen(vorschlag);
}

TEST(Regler, Pruefen) {
    EXPECT_EQ(regler(json()), json::array());
    EXPECT_EQ(regler(json::object()), json::array());
    EXPECT_EQ(regler("dichte"), json::array());
    EXPECT_EQ(regler(json::array({{{"art", "dichte"}, {"wert", 5}}}))[0]["wert"], 1.6);
    EXPECT_EQ(regler(json::array({{{"art", "rundung"}, {"wert", -1}}}))[0]["wert"], 0.0);
    EXPECT_EQ(regler(json::array({{{"art", "dichte"}, {"wert", "1.2"}}}))[0]["wert"], 1.0);
    EXPECT_EQ(regler(json::array({{{"art", "Dichte"}}})), json::array());
    const json vier =
        regler(json::array({{{"art", "x"}}, 7, {{"art", "akzent"}, {"wert", "Gut"}}, {{"art", "schalter"}}}));
    ASSERT_EQ(vier.size(), 2u);
    EXPECT_EQ(
        vier[0].dump(),
        R"({"art":"akzent","id":"r3","name":"akzent","optionen":["akzent","gut","warn","fehler"],"wert":"akzent"})");
    EXPECT_EQ(vier[1].dump(), R"({"art":"schalter","id":"r4","name":"schalter","wert":false})");
    const json r =
        regler(json::array({{{"art", "rundung"}, {"id", "Größe 2"}, {"min", 1}, {"max", 9}, {"name", ""}},
                            {{"art", "dichte"}, {"id", "__"}},
                            {{"art", "schalter"}, {"id", "Gre2"}},
                            {{"art", "dichte"}, {"name", std::string(45, 'n')}}}));
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].dump(),
              R"({"art":"rundung","id":"Gre2","max":2.5,"min":0.0,"name":"","schritt":0.1,"wert":1.0})");
    EXPECT_EQ(r[1]["id"], "r4");
    EXPECT_EQ(r[1]["name"], std::string(40, 'n'));
    json acht = json::array();
    for (int i = 0; i < 8; ++i)
        acht.push_back({{"art", "schalter"}, {"id", "s" + std::to_string(i)}});
    EXPECT_EQ(regler(acht).size(), 6u);
    EXPECT_EQ(
        regler(design::standard_regler()).dump(),
        R"([{"art":"dichte","id":"dichte","max":1.6,"min":0.5,"name":"Dichte","schritt":0.1,"wert":1.0},)"
        R"({"art":"rundung","id":"rundung","max":2.5,"min":0.0,"name":"Rundung","schritt":0.1,"wert":1.0},)"
        R"({"art":"akzent","id":"akzent","name":"Akzent","optionen":["akzent","gut","warn","fehler"],"wert":"akzent"}])");
}

json bs(const std::string& html, json mehr = json::object()) {
    mehr["html"] = html;
    return mehr;
}

TEST(Vorschlag, Pruefen) {
    struct Fall {
        json vorschlag;
        std::string grund;
    };
    const std::vector<Fall> abgelehnt = {
        {json(), "keine Bildschirme"},
        {{{"titel", "x"}}, "keine Bildschirme"},
        {{{"bildschirme", json::array()}}, "keine Bildschirme"},
        {{{"bildschirme", json::array({{{"name", "x"}}})}}, "Bildschirm ohne html"},
        {{{"bildschirme", json::array({bs("<script>x</script>")})}}, "leerer Bildschirm"},
        {{{"bildschirme", json::array({bs("<p style=\"color:#fff\">x</p>")})}}, "freie Farbe #fff"},
    };
    for (const auto& f : abgelehnt) {
        auto p = design::variante_pruefen(f.vorschlag, 0);
        EXPECT_FALSE(p.variante) << f.vorschlag.dump();
        EXPECT_EQ(p.grund, f.grund) << f.vorschlag.dump();
    }
    json sieben = json::array();
    for (int i = 0; i < 6; ++i)
        sieben.push_back(bs("<p>x</p>"));
    sieben.push_back({{"name", "ohne html"}});
    sieben[0]["id"] = "Start-1";
    sieben[0]["geraet"] = "tablet";
    sieben[0]["extra"] = 1;
    sieben[1]["id"] = "mit_strich";
    sieben[1]["geraet"] = "Handy";
    sieben[1]["name"] = "";
    sieben[2]["id"] = std::string(31, 'a');
    sieben[2]["name"] = std::string(45, 'n');
    sieben[3]["id"] = "Start-1";
    auto p = design::variante_pruefen(
        {{"titel", std::string(70, 't')}, {"bildschirme", sieben}, {"regler", 5}}, 1);
    ASSERT_TRUE(p.variante) << p.grund;
    const json& v = *p.variante;
    EXPECT_EQ(v["titel"], std::string(60, 't'));
    ASSERT_EQ(v["bildschirme"].size(), 6u);
    EXPECT_EQ(v["bildschirme"][0].dump(),
              R"({"geraet":"tablet","html":"<p data-a=\"e1\">x</p>","id":"Start-1","name":"Bildschirm 1"})");
    EXPECT_EQ(v["bildschirme"][1]["id"], "b2");
    EXPECT_EQ(v["bildschirme"][1]["geraet"], "desktop");
    EXPECT_EQ(v["bildschirme"][1]["name"], "");
    EXPECT_EQ(v["bildschirme"][2]["id"], "b3");
    EXPECT_EQ(v["bildschirme"][2]["name"], std::string(40, 'n'));
    EXPECT_EQ(v["bildschirme"][3]["id"], "Start-1");
    EXPECT_EQ(v["regler"], regler(design::standard_regler()));
    EXPECT_EQ(design::variante_pruefen({{"titel", ""}, {"bildschirme", json::array({bs("<p>x</p>")})}}, 0)
                  .variante->at("titel"),
              "Variante 1");
    EXPECT_EQ(design::variante_pruefen({{"titel", "  "}, {"bildschirme", json::array({bs("<p>x</p>")})}}, 0)
                  .variante->at("titel"),
              "  ");
}

TEST(Vorschlag, AusDerAntwort) {
    const json gut = {{"titel", "G"}, {"bildschirme", json::array({bs("<main>x</main>")})}};
    const auto antwort = [](const json& varianten) { return json{{"varianten", varianten}}.dump(); };
    struct Fall {
        std::string antwort;
        size_t varianten;
        std::vector<std::string> meldungen;
    };
    const std::vector<Fall> faelle = {
        {"```json\n" + antwort(json::array({gut})) + "\n```", 1, {}},
        {"Hier:\n```html\n" + antwort(json::array({gut, gut})) + "\n``` fertig", 2, {}},
        {antwort(json::array({gut})) + " und dann }", 0, {"Antwort war kein JSON mit varianten"}},
        {R"({"varianten":[]})", 0, {"Antwort war kein JSON mit varianten"}},
        {R"({"varianten":{}})", 0, {"Antwort war kein JSON mit varianten"}},
        {"kein JSON", 0, {"Antwort war kein JSON mit varianten"}},
        {"} {", 0, {"Antwort war kein JSON mit varianten"}},
        {antwort(json::array({gut, gut, gut, gut})), 3, {}},
        {antwort(json::array({gut, {{"titel", "x"}}, gut})), 2, {"Variante 2: keine Bildschirme"}},
        {antwort(json::array({{{"titel", "x"}}, 1})),
         0,
         {"Variante 1: keine Bildschirme", "Variante 2: keine Bildschirme"}},
    };
    for (const auto& f : faelle) {
        const auto e = design::varianten_aus_antwort(f.antwort);
        EXPECT_EQ(e.varianten.size(), f.varianten) << f.antwort;
        EXPECT_EQ(e.meldungen, f.meldungen) << f.antwort;
    }
}

TEST(Vorlagen, DreiVariantenAusDemSatz) {
    const json v = design::vorlagen_varianten("Kasse <für> \"Café\" & mehr");
    ASSERT_EQ(v.size(), 3u);
    const std::vector<std::pair<std::string, std::vector<std::string>>> erwartet = {
        {"Klar", {"desktop", "desktop"}}, {"Karten", {"desktop", "tablet"}}, {"Kompakt", {"handy", "handy"}}};
    const std::string kopf = "Kasse &lt;für&gt; &quot;Café&quot; &amp; mehr";
    const std::string knopf =
        "style=\"background: var(--a-akzent); color: var(--a-text-auf-akzent); border: none; "
        "border-radius: var(--a-radius-m); padding: var(--a-abstand-3) var(--a-abstand-5); font: "
        "inherit\"";
    const auto zaehlen = [](const std::string& t, const std::string& teil) {
        size_t n = 0;
        for (size_t p = t.find(teil); p != std::string::npos; p = t.find(teil, p + 1))
            ++n;
        return n;
    };
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(v[i]["titel"], erwartet[i].first);
        ASSERT_EQ(v[i]["bildschirme"].size(), 2u);
        EXPECT_EQ(v[i]["regler"], regler(design::standard_regler()));
        for (size_t b = 0; b < 2; ++b) {
            const json& s = v[i]["bildschirme"][b];
            EXPECT_EQ(s["id"], b == 0 ? "start" : "details");
            EXPECT_EQ(s["name"], b == 0 ? "Start" : "Details");
            EXPECT_EQ(s["geraet"], erwartet[i].second[b]);
            const std::string html = s["html"];
            EXPECT_NE(html.find(kopf), std::string::npos) << html;
            EXPECT_EQ(zaehlen(html, "<button"), 1u) << html;
            EXPECT_EQ(zaehlen(html, knopf), 1u) << html;
            EXPECT_EQ(zaehlen(html, "border-radius: var(--a-radius-l)"), i == 1 && b == 0 ? 3u : 0u) << html;
            EXPECT_EQ(zaehlen(html, "<input"), i == 0 && b == 0 ? 1u : 0u) << html;
            EXPECT_EQ(design::elemente_nummerieren(html), html);
            EXPECT_EQ(zaehlen(html, "<"), zaehlen(html, "</") + zaehlen(html, "data-a=\"e"));
        }
        EXPECT_NE(v[i]["bildschirme"][1]["html"].get<std::string>().find("data-ziel=\"start\""),
                  std::string::npos);
    }
    const std::string hundert(100, 'x');
    const std::string h = design::vorlagen_varianten(hundert)[0]["bildschirme"][0]["html"];
    EXPECT_NE(h.find(">" + std::string(80, 'x') + "</h1>"), std::string::npos) << h;
    EXPECT_NE(
        design::vorlagen_varianten("")[2]["bildschirme"][0]["html"].get<std::string>().find("\"></strong>"),
        std::string::npos);
}

TEST(Ansicht, VarianteMitDokumenten) {
    const json v = {
        {"titel", "T"},
        {"werte", {{"dichte", 1.5}}},
        {"regler",
         {{{"id", "dichte"}, {"art", "dichte"}, {"wert", 1.0}},
          {{"id", "dichte"}, {"art", "dichte"}, {"wert", 1.4}},
          {{"art", "schalter"}, {"wert", true}}}},
        {"bildschirme", {{{"id", "a"}, {"name", 7}, {"html", "<p>x</p>"}, {"doc", "alt"}}, nullptr}}};
    const json a = design::variante_ansicht(v, json::object());
    EXPECT_EQ(a["titel"], "T");
    EXPECT_EQ(a["regler"], v["regler"]);
    ASSERT_EQ(a["bildschirme"].size(), 2u);
    const std::string doc = a["bildschirme"][0]["doc"];
    EXPECT_EQ(a["bildschirme"][0]["name"], 7);
    EXPECT_NE(doc.find("<title></title>"), std::string::npos);
    EXPECT_NE(doc.find("--p6-dichte: 1.4;--p6-dichte: 1.4;"), std::string::npos);
    EXPECT_NE(doc.find("data-theme=\"hell\" data-p6-=\"an\">"), std::string::npos);
    EXPECT_TRUE(doc.ends_with("<body><p>x</p></body></html>"));
    EXPECT_EQ(a["bildschirme"][1].size(), 1u);
    EXPECT_TRUE(a["bildschirme"][1]["doc"].get<std::string>().ends_with("<body></body></html>"));
    EXPECT_EQ(design::variante_ansicht(nullptr, json::object()).dump(),
              R"({"bildschirme":[],"regler":null,"titel":null})");
    EXPECT_EQ(design::variante_ansicht({{"titel", "x"}, {"bildschirme", "b"}}, json::object())["bildschirme"],
              json::array());
}

} // namespace
