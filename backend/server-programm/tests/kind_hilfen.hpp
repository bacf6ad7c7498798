#pragma once
// Peer programs of the tests (checkers, converters, Debian's python3 with its packages) as real
// child processes with an argument vector.
#include <chrono>
#include <stop_token>
#include <string>
#include <vector>

#include "lib/lib.hpp"

namespace test {

struct Lauf {
    int code = -1;
    std::string aus;
    std::string fehler;
};

// Runs a program with an argument vector; standard output is kept whole.
inline Lauf ausfuehren(const std::string& programm, const std::vector<std::string>& argumente,
                       const std::string& eingabe = "", const std::vector<std::string>& mehr_umgebung = {}) {
    lib::ProzessAuftrag auftrag;
    auftrag.programm = programm;
    auftrag.argumente = argumente;
    auftrag.umgebung = lib::umgebung_uebernehmen({"PATH", "HOME", "LANG", "TZ"});
    for (const auto& u : mehr_umgebung)
        auftrag.umgebung.push_back(u);
    auftrag.eingabe = eingabe;
    auftrag.zeitlimit = std::chrono::seconds(120);
    auftrag.fehler_behalten = 1u << 20;
    Lauf lauf;
    auto ergebnis = lib::prozess_ausfuehren(
        auftrag,
        [&](std::string_view zeile) {
            lauf.aus.append(zeile);
            lauf.aus.push_back('\n');
            return true;
        },
        std::stop_token());
    lauf.code = ergebnis.exit_code;
    lauf.fehler = ergebnis.fehler.empty() ? ergebnis.fehlerausgabe : ergebnis.fehler;
    return lauf;
}

// Debian's own interpreter with its packages, not whatever python3 comes first on PATH.
inline Lauf python(const std::string& skript, const std::vector<std::string>& argumente = {}) {
    std::vector<std::string> a{"-"};
    a.insert(a.end(), argumente.begin(), argumente.end());
    return ausfuehren("/usr/bin/python3", a, skript);
}

} // namespace test
