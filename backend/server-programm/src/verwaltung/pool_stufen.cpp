// The pool tiers of the administration console: their shares of a Max-x5 window per 5 hours and per
// 7 days, built in and overridable per tier through the setting "pool.stufen_anteil".
#include "verwaltung/verwaltung.hpp"

#include "db/db.hpp"

#include <nlohmann/json.hpp>

namespace verwaltung {

std::vector<PoolStufe> pool_stufen_lesen(SQLite::Database& verbindung) {
    std::vector<PoolStufe> stufen = {
        {"free", "Free", 4, 4},
        {"pro", "Pro", 20, 20},
        {"x5", "Max x5", 100, 100},
        {"ultra", "Ultra", 0, 200},
    };
    std::optional<std::string> text;
    try {
        text = db::einstellung_lesen(verbindung, "pool.stufen_anteil");
    } catch (const std::exception&) {
    }
    if (!text)
        return stufen;
    auto wert = nlohmann::json::parse(*text, nullptr, false);
    if (!wert.is_object())
        return stufen;
    // A tier whose entry is missing or not a pair of whole numbers keeps its built-in values.
    for (auto& stufe : stufen) {
        auto it = wert.find(stufe.kennung);
        if (it == wert.end() || !it->is_array() || it->size() != 2 || !(*it)[0].is_number_integer() ||
            !(*it)[1].is_number_integer())
            continue;
        stufe.h5 = (*it)[0].get<int64_t>();
        stufe.d7 = (*it)[1].get<int64_t>();
    }
    return stufen;
}

} // namespace verwaltung
