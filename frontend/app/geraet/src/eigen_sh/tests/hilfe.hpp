#pragma once
// Test support: a fixture folder made by the test, a run of the built-in shell and a run of dash.
#include "eigen_sh/mod.hpp"

#include <filesystem>
#include <string>

namespace testhilfe {

// A fresh folder below the system's temporary folder, removed again at the end.
struct Ordner {
    std::filesystem::path pfad;
    Ordner();
    ~Ordner();
    Ordner(const Ordner&) = delete;
    Ordner& operator=(const Ordner&) = delete;
    void datei(const std::string& name, const std::string& inhalt) const;
    std::string lesen(const std::string& name) const;
};

struct Lauf {
    std::string aus;
    std::string err;
    int code = 0;
};

Lauf shell(const std::string& skript, const std::filesystem::path& ordner,
           const std::string* eingabe = nullptr);
// Runs the script with Debian's dash in the folder; stdin is /dev/null.
Lauf dash(const std::string& skript, const std::filesystem::path& ordner);

} // namespace testhilfe
