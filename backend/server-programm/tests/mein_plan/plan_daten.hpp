#pragma once
// The shared rows of the dashboard tests (plan_daten.sql): accounts (owner "o", member "m", staff
// without the main-user flag "s"), projects with a child, a role run with three answers, answers
// at 22:30 UTC on both sides of a change of summer time, a task tried twice, model rounds and tool
// calls with the cut-off marker, a plan and two pages.
#include <date/date.h>
#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <stdexcept>
#include <string>

#include "test_hilfen.hpp"

namespace plan_test {

// The rows with every {{TAG-n}} set to `basis` (a UTC date) minus n days.
inline std::string plan_daten_sql(date::sys_days basis) {
    std::string text = test::datei_lesen(std::filesystem::path(ZELTA_MEIN_PLAN_TESTS) / "plan_daten.sql");
    if (text.find("INSERT INTO konten") == std::string::npos)
        throw std::runtime_error("plan_daten.sql nicht gelesen");
    const std::regex marke(R"(\{\{TAG-(\d+)\}\})");
    std::string aus;
    auto anfang = text.cbegin();
    for (std::sregex_iterator it(text.begin(), text.end(), marke), ende; it != ende; ++it) {
        aus.append(anfang, (*it)[0].first);
        aus += date::format("%F", basis - date::days{std::stoi((*it)[1].str())});
        anfang = (*it)[0].second;
    }
    aus.append(anfang, text.cend());
    return aus;
}

inline date::sys_days heute_utc() {
    return date::floor<date::days>(std::chrono::system_clock::now());
}

} // namespace plan_test
