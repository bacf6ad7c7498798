// The engine status thread: when it reports, how often, and what the library way's report carries.
#include "wirt_umgebung.hpp"

#include "engine_api/status.hpp"

#include <vector>

namespace {

using namespace wirt_test;
namespace ea = desktop::engine_api;

TEST_F(Wirt, StatusRundeNurVerbundenUndMitEngine) {
    struct Fall {
        bool verbunden;
        bool vorhanden;
        bool gesendet;
    };
    for (const Fall fall : {Fall{false, true, false}, Fall{true, false, false}, Fall{false, false, false},
                            Fall{true, true, true}}) {
        int gebaut = 0;
        std::vector<json> gesendet;
        ea::StatusFaden f{[&] { return fall.verbunden; },
                          [&] { return fall.vorhanden; },
                          [&](const json& n) {
                              gesendet.push_back(n);
                              return false; // the bridge went down in between: the report is lost
                          },
                          [&] {
                              ++gebaut;
                              return ea::status_melden();
                          },
                          [](std::chrono::seconds) {},
                          [] { return true; }};
        EXPECT_EQ(ea::status_runde(f), fall.gesendet);
        // Unlinked or without engine, the report is not even built.
        EXPECT_EQ(gebaut, fall.gesendet ? 1 : 0) << fall.verbunden << fall.vorhanden;
        ASSERT_EQ(gesendet.size(), fall.gesendet ? 1u : 0u);
        if (!fall.gesendet)
            continue;
        const json& n = gesendet[0];
        EXPECT_EQ(n["typ"], "engine.status");
        EXPECT_EQ(n["kern"], "bibliothek");
        EXPECT_EQ(n["online"], true) << n.dump();
        EXPECT_EQ(n["modelle"], json::parse(R"([{"id":"klein-q8_0","object":"model"}])"));
        ASSERT_TRUE(n["status"]["karten"].is_array()) << n.dump();
        EXPECT_EQ(n["status"]["karten"].size(), 1u);
    }
}

TEST_F(Wirt, StatusTaktSofortDannAlleFuenfzehnSekunden) {
    // The link comes up after the first test and drops after the third.
    std::vector<std::string> ablauf;
    int runde = 0;
    ea::StatusFaden f{[&] { return runde >= 1 && runde <= 2; },
                      [] { return true; },
                      [&](const json& n) {
                          ablauf.push_back("senden " + n["typ"].get<std::string>());
                          return true;
                      },
                      [] {
                          return json{{"typ", "engine.status"}};
                      },
                      [&](std::chrono::seconds s) {
                          ablauf.push_back("pause " + std::to_string(s.count()));
                          ++runde;
                      },
                      [&] { return runde < 4; }};
    ea::status_takt(f);
    EXPECT_EQ(ablauf, (std::vector<std::string>{"pause 15", "senden engine.status", "pause 15",
                                                "senden engine.status", "pause 15", "pause 15"}));
}

} // namespace
