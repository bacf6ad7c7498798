// The whole catalogue as the model clients send it: a fake OpenAI-compatible and a fake Anthropic
// provider on loopback receive every tool with the golden description and schema bytes.
#include <gtest/gtest.h>

#include "fake_anbieter.hpp"
#include "modelle/modelle.hpp"
#include "test_daten.hpp"
#include "werkzeuge/werkzeuge.hpp"

namespace {

using nlohmann::json;

std::vector<std::string> alle_namen() {
    std::vector<std::string> namen;
    for (const auto& e : werkzeuge::katalog_bauen())
        namen.emplace_back(e.name);
    return namen;
}

modelle::ModellAnfrage anfrage() {
    modelle::ModellAnfrage a;
    a.modell = "m";
    a.system = "S";
    a.nachrichten = {modelle::Nutzer{"Hallo"}};
    a.werkzeuge = werkzeuge::werkzeuge_auflisten(alle_namen());
    return a;
}

json gesendet(test::FakeAnbieter& fake, modelle::ModellZugang zugang) {
    auto [sender, empfaenger] = modelle::kanal_anlegen();
    modelle::befehl::modell_aufrufen(zugang, anfrage(), sender, {});
    auto anfragen = fake.anfragen();
    EXPECT_EQ(anfragen.size(), 1u);
    return anfragen.empty() ? json() : json::parse(anfragen[0].koerper);
}

// Every tool a list offers, by name: the description and the compact schema it carries.
void wie_golden(const json& tools, const char* schema_feld, bool openai) {
    std::map<std::string, test::GoldenWerkzeug> golden;
    for (auto& g : test::golden_katalog())
        golden[g.name] = g;
    // The 14 catalogue entries behind browser, arbeit, lauf and team are offered only through them.
    ASSERT_EQ(tools.size(), 81u - 14u);
    for (const auto& t : tools) {
        const json& f = openai ? t["function"] : t;
        if (openai) {
            EXPECT_EQ(t["type"], "function");
        }
        const auto name = f["name"].get<std::string>();
        ASSERT_TRUE(golden.count(name)) << name;
        EXPECT_EQ(f["description"], golden[name].beschreibung) << name;
        EXPECT_EQ(f[schema_feld].dump(), golden[name].schema) << name;
    }
    auto name_von = [&](const json& t) { return (openai ? t["function"] : t)["name"]; };
    EXPECT_EQ(name_von(tools.front()), "rueckfrage");
    EXPECT_EQ(name_von(tools.back()), "team");
}

TEST(KatalogBeimAnbieter, OpenaiKompatibel) {
    test::FakeAnbieter fake;
    test::Skript s;
    s.kopf = {{"Content-Type", "text/event-stream"}};
    s.stuecke = {test::sse_openai({{{"choices", {{{"delta", {{"content", "ok"}}}}}}}})};
    fake.antworten({s});
    modelle::ModellZugang z;
    z.weg = modelle::Weg::openai_kompatibel;
    z.basis = fake.basis() + "/v1";
    z.anbieter = "lokal";
    auto koerper = gesendet(fake, z);
    wie_golden(koerper["tools"], "parameters", true);
    EXPECT_EQ(koerper["tools"], werkzeuge::openai_liste_bauen(werkzeuge::werkzeuge_auflisten(alle_namen())));
}

TEST(KatalogBeimAnbieter, Anthropic) {
    test::FakeAnbieter fake;
    test::Skript s;
    s.kopf = {{"content-type", "text/event-stream"}};
    s.stuecke = {test::sse_anthropic({{{"type", "message_stop"}}})};
    fake.antworten({s});
    modelle::ModellZugang z;
    z.weg = modelle::Weg::anthropic;
    z.basis = fake.basis();
    z.anbieter = "claude";
    z.schluessel = "ak-test";
    auto koerper = gesendet(fake, z);
    wie_golden(koerper["tools"], "input_schema", false);
}

} // namespace
