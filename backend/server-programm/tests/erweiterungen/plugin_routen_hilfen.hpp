#pragma once
// What the route tests of plugins, skills and device codes share: a server state of one deployment
// kind on a temporary database and work folder, and calls of the module's routes in process.
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "erweiterungen/erweiterungen.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

namespace erweiterungen_test {

class RoutenTest : public ::testing::Test {
  protected:
    test::TempOrdner ordner;
    std::optional<ereignisse::ServerZustand> zustand;
    http::Router router = erweiterungen::router();
    std::string db_datei;

    // A fresh state of that kind; the work folder is "arbeit-<kind>" in the temporary folder.
    void zustand_anlegen(const std::string& art) {
        ereignisse::ServerKonfig konfig;
        konfig.art = art;
        konfig.arbeit = ordner.pfad() / ("arbeit-" + art);
        zustand.reset();
        db_datei = ordner / fmt::format("zelta-{}.db", art);
        zustand = ereignisse::zustand_anlegen(db_datei, konfig);
    }
    std::string wert(const std::string& sql) { return test::sql_wert(db_datei, sql); }
    http::Antwort rufen_als(const std::string& token, const std::string& methode, const std::string& ziel,
                            const nlohmann::json& koerper = nullptr, const std::string& peer = "") {
        test::Aufruf a{.token = token, .peer = peer};
        if (!koerper.is_null())
            a.koerper = koerper.dump();
        return test::aufrufen(router, *zustand, methode, ziel, a);
    }
};

} // namespace erweiterungen_test
