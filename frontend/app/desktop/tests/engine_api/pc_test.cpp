// The engine host's PC values (GET /v1/pc) and the reload of the last loaded model
// (POST /v1/zuletzt-laden) on the real engine with emulated cards.
#include "engine_api/pc.hpp"

#include "wirt_umgebung.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
namespace ek = desktop::engine_kern;
using nlohmann::json;
using wirt_test::Wirt;

TEST(PcWerte, ProcUndThermalZonen) {
    const auto a = ek::cpu_zeiten("cpu0 1 1 1 1\ncpu  100 20 30 800 50 0 0 0 7 0\n");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->gesamt, 1000u) << "guest times are already in user and nice";
    EXPECT_EQ(a->belegt, 150u) << "idle and iowait are not busy";
    const ek::CpuZeiten b{a->belegt + 30, a->gesamt + 120};
    EXPECT_DOUBLE_EQ(*ek::cpu_last(*a, b), 25.0);
    EXPECT_FALSE(ek::cpu_last(*a, *a)) << "no time passed";
    EXPECT_FALSE(ek::cpu_zeiten("intr 5\n"));

    const auto ram = ek::ram_gb("MemTotal:       32000000 kB\nMemFree: 1 kB\nMemAvailable:   20000000 kB\n");
    ASSERT_TRUE(ram);
    EXPECT_DOUBLE_EQ(ram->first, 12000000 * 1024.0 / 1e9);
    EXPECT_DOUBLE_EQ(ram->second, 32000000 * 1024.0 / 1e9);
    EXPECT_FALSE(ek::ram_gb("MemTotal: 5 kB\n"));

    const fs::path t = fs::temp_directory_path() / ("desktop-thermal-" + std::to_string(getpid()));
    fs::remove_all(t);
    EXPECT_FALSE(ek::cpu_temperatur(t)) << "no zones: no temperature";
    auto zone = [&](const char* name, const char* art, const char* temp) {
        fs::create_directories(t / name);
        std::ofstream(t / name / "type") << art << "\n";
        if (temp)
            std::ofstream(t / name / "temp") << temp << "\n";
    };
    zone("thermal_zone0", "acpitz", "41000");
    EXPECT_DOUBLE_EQ(*ek::cpu_temperatur(t), 41.0) << "the only zone";
    zone("thermal_zone1", "x86_pkg_temp", "54500");
    zone("thermal_zone2", "cpu_kaputt", nullptr);
    EXPECT_DOUBLE_EQ(*ek::cpu_temperatur(t), 54.5) << "the processor package before other zones";
    fs::remove_all(t);
}

TEST_F(Wirt, PcRoute) {
    const ek::EngineAntwort a = get("/v1/pc");
    ASSERT_EQ(a.status, 200);
    const json& w = a.koerper;
    ASSERT_TRUE(w["cpuLast"].is_number()) << w.dump();
    EXPECT_GE(w["cpuLast"].get<double>(), 0.0);
    EXPECT_LE(w["cpuLast"].get<double>(), 100.0);
    ASSERT_TRUE(w["ramGesamtGB"].is_number());
    ASSERT_TRUE(w["ramBelegtGB"].is_number());
    EXPECT_GT(w["ramGesamtGB"].get<double>(), 0.1);
    EXPECT_LE(w["ramBelegtGB"].get<double>(), w["ramGesamtGB"].get<double>());
    EXPECT_EQ(w["ramGesamtGB"], json(std::round(ek::ram_gb([] {
                                                    std::ifstream e("/proc/meminfo");
                                                    return std::string(std::istreambuf_iterator<char>(e), {});
                                                }())
                                                    ->second *
                                                100) /
                                     100));
    EXPECT_EQ(w["cpuTempC"].is_null(), !ek::cpu_temperatur("/sys/class/thermal").has_value());
    EXPECT_EQ(w.size(), 4u);
}

TEST_F(Wirt, ZuletztLadenWiederholtDenLetztenGeladenenKoerper) {
    ek::EngineAntwort a = post("/v1/zuletzt-laden", json::object());
    EXPECT_EQ(a.status, 409);
    EXPECT_EQ(a.koerper["fehler"], "Es wurde noch kein Modell geladen.");

    // A load that fails is not remembered.
    a = laden({{"modell", "gibt-es-nicht"}});
    EXPECT_EQ(a.status, 404);
    EXPECT_EQ(post("/v1/zuletzt-laden", json::object()).status, 409);

    const json koerper = {{"modell", "klein-q8_0"}, {"karten", {"1"}}, {"kontext", 2048}};
    a = laden(koerper);
    ASSERT_EQ(a.status, 200) << a.koerper.dump();
    ASSERT_EQ(warten_bis("geladen")["zustand"], "geladen");
    EXPECT_EQ(post("/v1/zuletzt-laden", json::object()).status, 409)
        << "like the load job: a model is loaded";
    ASSERT_EQ(ek::entladen().status, 200);
    ASSERT_EQ(warten_bis("leer")["zustand"], "leer");

    const auto ende = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    do {
        a = post("/v1/zuletzt-laden", json::object());
    } while (a.koerper.value("fehler", "").find("frische Messung") != std::string::npos &&
             std::chrono::steady_clock::now() < ende);
    ASSERT_EQ(a.status, 200) << a.koerper.dump();
    EXPECT_EQ(a.koerper["status"], "laedt");
    EXPECT_EQ(a.koerper["modell"], "klein-q8_0");
    EXPECT_EQ(a.koerper["karten"], json({"1"}));
    const json stand = warten_bis("geladen");
    EXPECT_EQ(stand["modell"], "klein-q8_0");
    EXPECT_EQ(stand["kontext"], 2048) << "the whole body is repeated";
}

} // namespace
