// The engine host's test surroundings: a folder of its own per process with the engine's test model in
// the models folder, the library way chosen, emulated cards, and small helpers over the routing.
#pragma once

#include "engine_api/wirt.hpp"

#include "kern-zustand.hpp"
#include "testmodelle.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <unistd.h>

namespace wirt_test {

namespace ek = desktop::engine_kern;
using nlohmann::json;

inline std::filesystem::path test_ordner() {
    return std::filesystem::temp_directory_path() / ("desktop-wirt-" + std::to_string(getpid()));
}

// The model file of the engine's fixtures (what kern-testmodelle writes as klein-q8_0.gguf).
inline void testmodell_schreiben(const std::filesystem::path& pfad) {
    testgguf::testmodell(testgguf::Form{}, testgguf::Speicher::Q8_0, 1).schreiben(pfad.string());
}

// Every test process chooses its cards before the engine first looks at them.
class Wirt : public ::testing::Test {
  protected:
    std::filesystem::path ordner;
    std::filesystem::path modelle;

    virtual const char* karten() const { return "1:24"; }

    void SetUp() override {
        ordner = test_ordner();
        modelle = ordner / "modelle";
        std::filesystem::create_directories(modelle);
        setenv("ZELTA_HIP_KARTEN", karten(), 1);
        setenv("ZELTA_KI_KERN", "bibliothek", 1);
        setenv("ZELTA_KI_ORDNER", (ordner / "ki").c_str(), 1);
        setenv("ZELTA_KI_MODELLE", modelle.c_str(), 1);
        setenv("ZELTA_APP_ORDNER", (ordner / "app").c_str(), 1);
        kern::protokollPfadSetzen((ordner / "kern.log").string());
        testmodell_schreiben(modelle / "klein-q8_0.gguf");
    }
    void TearDown() override {
        ek::entladen();
        std::filesystem::remove_all(ordner);
    }

    static ek::EngineAntwort get(const std::string& pfad) { return ek::anfrage_bearbeiten("GET", pfad, ""); }
    static ek::EngineAntwort post(const std::string& pfad, const json& koerper) {
        return ek::anfrage_bearbeiten("POST", pfad, koerper.dump());
    }
    // A load as the direct mode sends it; waits while the guard has no fresh reading yet.
    static ek::EngineAntwort laden(const json& koerper) {
        const auto ende = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (;;) {
            ek::EngineAntwort a = post("/v1/laden", koerper);
            const std::string text = a.koerper.value("fehler", "");
            if (text.find("frische Messung") == std::string::npos || std::chrono::steady_clock::now() > ende)
                return a;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    static json warten_bis(const std::string& zustand) {
        const auto ende = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        json stand = ek::laden_status();
        while (stand["zustand"] != zustand && std::chrono::steady_clock::now() < ende) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            stand = ek::laden_status();
        }
        return stand;
    }
    static void geladen(const json& karten = json::array({"1"})) {
        ek::EngineAntwort a = laden({{"modell", "klein-q8_0"}, {"karten", karten}});
        ASSERT_EQ(a.status, 200) << a.koerper.dump();
        ASSERT_EQ(warten_bis("geladen")["zustand"], "geladen") << ek::laden_status().dump();
    }
};

class ZweiKarten : public Wirt {
  protected:
    const char* karten() const override { return "1:24,2:24"; }
};

} // namespace wirt_test
