// The plugin manifest readers (object and array form, their messages), the canonical text, the
// version order and the part lists.
#include <gtest/gtest.h>

#include "erweiterungen/erweiterungen.hpp"

namespace {

using nlohmann::json;

std::string lesefehler(const json& w) {
    try {
        erweiterungen::plugin_aus_wert(w);
    } catch (const erweiterungen::ManifestFehler& f) {
        return f.what();
    }
    return "";
}

TEST(Manifest, LeserMeldungen) {
    struct Fall {
        const char* json;
        const char* meldung;
    };
    for (
        const auto& f : std::vector<Fall>{
            {R"({"name":"a","version":"1"})", ""},
            {R"({"version":"1"})", "missing field `name`"},
            {R"({})", "missing field `name`"},
            {R"({"name":"a"})", "missing field `version`"},
            {R"({"name":"a","version":1})", "invalid type: integer `1`, expected a string"},
            {R"({"name":"a","version":"1","beschreibung":null})", "invalid type: null, expected a string"},
            {R"({"name":"a","version":"1","fremd":[1,{"x":2}],"mcp":[{"name":"m","art":"http","adresse":null,"x":1}]})",
             ""},
            {R"(["a","1"])", ""},
            {R"(["a"])", "invalid length 1, expected struct Plugin with 10 elements"},
            {R"(["a","1","","","","","","","","",""])",
             "invalid length 11, expected fewer elements in array"},
            {R"("a")", "invalid type: string \"a\", expected struct Plugin"},
            {R"(null)", "invalid type: null, expected struct Plugin"},
            {R"({"name":"a","version":"1","befehle":[["b","",""]]})", ""},
            {R"({"name":"a","version":"1","befehle":[["b",""]]})",
             "invalid length 2, expected struct PBefehl with 3 elements"},
            {R"({"name":"a","version":"1","agenten_typen":[["t","","","claude","m",null]]})",
             "invalid length 6, expected struct PTyp with 7 elements"},
            {R"({"name":"a","version":"1","agenten_typen":[["t","","","claude","m",null,null]]})", ""},
            {R"({"name":"a","version":"1","skills":[["s"]]})", ""},
            {R"({"name":"a","version":"1","mcp":[["m","http",null]]})",
             "invalid length 3, expected struct PMcp with 5 elements"},
            {R"({"name":"a","version":"1","dateien":[]})", "invalid type: sequence, expected a map"},
            {R"({"name":"a","version":"1","hooks":{}})", "invalid type: map, expected a sequence"},
        })
        EXPECT_EQ(lesefehler(json::parse(f.json)), f.meldung) << f.json;

    auto p = erweiterungen::plugin_aus_wert(json::parse(
        R"({"name":"a","version":"1","agenten_typen":[{"name":"t","anbieter":"c","modell":"m","werkzeuge":[]}],"mcp":[{"name":"m","art":"stdio"}]})"));
    ASSERT_EQ(p.agenten_typen.size(), 1u);
    EXPECT_EQ(p.agenten_typen[0].werkzeuge, std::vector<std::string>{});
    EXPECT_FALSE(p.agenten_typen[0].rechte_modus);
    EXPECT_TRUE(p.mcp[0].befehl.is_null());
    EXPECT_FALSE(p.mcp[0].adresse);
    // Text reading: the same record, a key given twice and text after the document refused.
    EXPECT_EQ(erweiterungen::plugin_aus_text(R"( {"name":"a","version":"1"} )").name, "a");
    EXPECT_THROW(erweiterungen::plugin_aus_text(R"({"name":"a","name":"b","version":"1"})"),
                 erweiterungen::ManifestFehler);
    EXPECT_THROW(erweiterungen::plugin_aus_text(R"({"name":"a","version":"1"} x)"),
                 erweiterungen::ManifestFehler);
}

TEST(Manifest, KanonischerText) {
    EXPECT_EQ(erweiterungen::json_kanonisch(json::parse(R"({"b": [1, {"z": null, "a": "x"}], "a": true})")),
              R"({"a":true,"b":[1,{"a":"x","z":null}]})");
    EXPECT_EQ(erweiterungen::json_kanonisch(json::parse(R"({"x":1.50,"y":1e2,"t":"ä\u0001\u007f"})")),
              "{\"t\":\"ä\\u0001\x7f\",\"x\":1.5,\"y\":100.0}");
}

TEST(Manifest, VersionsOrdnung) {
    auto v = [](const char* t) { return json{{"version", t}}; };
    json liste =
        json::array({v("1.10"), v("1.9"), v("1.2.0"), v("1.2"), json{{"version", 3}}, v("2.0"), v("v2.0")});
    std::vector<const json*> z;
    for (const auto& e : liste)
        z.push_back(&e);
    std::stable_sort(z.begin(), z.end(),
                     [](const json* a, const json* b) { return erweiterungen::version_kleiner(*a, *b); });
    std::vector<json> sortiert;
    for (const json* e : z)
        sortiert.push_back((*e)["version"]);
    EXPECT_EQ(json(sortiert), json::parse(R"([3,"1.2","1.2.0","1.9","1.10","2.0","v2.0"])"));
    EXPECT_EQ(erweiterungen::version_teile("v2.0-beta3"), (std::vector<uint64_t>{2, 0, 3}));
    EXPECT_EQ(erweiterungen::version_teile("99999999999999999999999"), (std::vector<uint64_t>{0}));
    EXPECT_EQ(erweiterungen::version_finden(z, "1.0"), nullptr);

    json katalog = {
        {"plugins",
         json::array({{{"name", "w"}, {"versionen", json::array({{{"version", "1.0"}, {"plugin", 1}}})}},
                      {{"name", "w"}, {"versionen", json::array({{{"version", "9.0"}}})}}})}};
    auto e = erweiterungen::katalog_version_waehlen(katalog, "w", std::nullopt);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->version, "1.0");
    EXPECT_EQ(e->plugin, 1);
    EXPECT_EQ(e->pruefsumme, "");
    EXPECT_FALSE(erweiterungen::katalog_version_waehlen(katalog, "w", std::string("1.00")));
    EXPECT_FALSE(erweiterungen::katalog_version_waehlen(katalog, "x", std::nullopt));
}

TEST(Manifest, TeileListen) {
    auto p = erweiterungen::plugin_aus_wert(json::parse(R"({"name":"a","version":"1",
        "befehle":[{"name":"b","beschreibung":"B","text":"t"}],
        "mcp":[{"name":"s","art":"stdio","befehl":"node   \"mein server.js\"  x"},{"name":"h","art":"HTTP","adresse":"http://h"},{"name":"o","art":"http"}],
        "agenten_typen":[{"name":"t","anbieter":"c","modell":"m"}],"rechte":["netz"]})"));
    json t = erweiterungen::plugin_teile(p);
    EXPECT_EQ(t["befehle"], json::parse(R"([{"beschreibung":"B","name":"/b"}])"));
    EXPECT_EQ(t["mcp"][0]["ziel"], "node mein server.js x");
    EXPECT_EQ(t["mcp"][1]["ziel"], "http://h");
    EXPECT_EQ(t["mcp"][2]["ziel"], "");
    EXPECT_EQ(t["agenten_typen"][0]["werkzeuge"], nullptr);
    EXPECT_EQ(t["rechte"], json::parse(R"(["netz"])"));
    EXPECT_TRUE(t["fuehrt_befehle_aus"].get<bool>());
}

} // namespace
