// Surroundings of the service-way tests: a folder of its own per process with the KI folder holding
// the stand-in of the three service scripts, the service way chosen, and readers of what the stand-ins
// recorded and of the processes that still run.
#pragma once

#include "engine_api/dienst.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace ki_test {

namespace fs = std::filesystem;
using nlohmann::json;

inline bool warten_bis(const std::function<bool()>& ok,
                       std::chrono::milliseconds grenze = std::chrono::seconds(20)) {
    const auto ende = std::chrono::steady_clock::now() + grenze;
    while (!ok()) {
        if (std::chrono::steady_clock::now() > ende)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// The fields of /proc/<pid>/stat after the command name: state, parent, group.
struct ProzessStand {
    char zustand = 0;
    long gruppe = 0;
};
inline std::optional<ProzessStand> prozess(long pid) {
    std::ifstream ein("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(ein)), std::istreambuf_iterator<char>());
    const size_t klammer = text.rfind(')');
    if (klammer == std::string::npos)
        return std::nullopt;
    ProzessStand s;
    long eltern = 0;
    std::istringstream rest(text.substr(klammer + 1));
    rest >> s.zustand >> eltern >> s.gruppe;
    return s;
}
// Running, not a zombie.
inline bool lebt(long pid) {
    auto s = prozess(pid);
    return s && s->zustand != 'Z' && s->zustand != 'X';
}
// Every living process whose working folder is the given one.
inline std::vector<long> prozesse_in(const fs::path& ordner) {
    std::vector<long> aus;
    std::error_code f;
    for (const auto& e : fs::directory_iterator("/proc", f)) {
        const std::string name = e.path().filename();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::error_code g;
        if (fs::read_symlink(e.path() / "cwd", g) == ordner && lebt(std::stol(name)))
            aus.push_back(std::stol(name));
    }
    return aus;
}

class KiDienst : public ::testing::Test {
  protected:
    fs::path ordner = fs::temp_directory_path() / ("desktop-ki-dienst-" + std::to_string(getpid()));
    fs::path ki = ordner / "ki";
    fs::path protokoll = ordner / "protokoll.jsonl";
    fs::path modus = ordner / "modus.json";

    void SetUp() override {
        fs::remove_all(ordner);
        fs::create_directories(ki / "lader");
        for (const char* skript : {"api-dienst.cjs", "ram-waechter.cjs", "einzelkarte-api.cjs"})
            fs::copy_file(KI_ATTRAPPE, ki / "lader" / skript);
        setenv("ZELTA_KI_KERN", "dienst", 1);
        setenv("ZELTA_KI_ORDNER", ki.c_str(), 1);
        setenv("ZELTA_APP_ORDNER", (ordner / "app").c_str(), 1);
        setenv("ATTRAPPE_PROTOKOLL", protokoll.c_str(), 1);
        setenv("ATTRAPPE_MODUS", modus.c_str(), 1);
        for (const char* n :
             {"ZELTA_KI_APP", "ZELTA_KI_MODELLE", "ZELTA_KI_MOE", "ZELTA_KI_ZUSTAND", "ZELTA_KI_LAUFZEIT",
              "ZELTA_KI_MOE_PAUSE", "ZELTA_ENGINE_ADRESSE", "ZELTA_API_ADRESSE", "ZELTA_API_TOKEN_DATEI",
              "ATTRAPPE_FD_DIENST", "ATTRAPPE_FD_EINZEL"})
            unsetenv(n);
    }
    void TearDown() override {
        desktop::main::ki_beenden();
        fs::remove_all(ordner);
    }

    // What the stand-ins recorded, in order.
    std::vector<json> eintraege() const {
        std::vector<json> aus;
        std::ifstream ein(protokoll);
        for (std::string zeile; std::getline(ein, zeile);)
            aus.push_back(json::parse(zeile));
        return aus;
    }
    std::vector<json> starts(const std::string& skript) const {
        std::vector<json> aus;
        for (const json& e : eintraege())
            if (e.value("start", "") == skript)
                aus.push_back(e);
        return aus;
    }
    std::vector<json> anfragen() const {
        std::vector<json> aus;
        for (const json& e : eintraege())
            if (e.contains("anfrage"))
                aus.push_back(e["anfrage"]);
        return aus;
    }
};

} // namespace ki_test
