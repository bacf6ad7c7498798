#pragma once
// A preview in this process: the shared state over a real database file, the preview's routes, a
// signed-in account with one project folder, and the account's events.
#include <dirent.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ereignisse/ereignisse.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"
#include "vorschau/innen.hpp"
#include "werkzeuge/werkzeuge.hpp"

namespace vorschau_test {

using nlohmann::json;
namespace fs = std::filesystem;

class VorschauTest : public ::testing::Test {
  protected:
    test::TempOrdner ordner;
    ereignisse::ServerZustand zustand = zustand_bauen("lokal");
    http::Router router = vorschau::router();
    std::string token;
    fs::path projekt = ordner.pfad() / "arbeit" / "a" / "p";

    static ereignisse::ServerZustand zustand_bauen_in(const fs::path& ordner, const std::string& art) {
        ereignisse::ServerKonfig k;
        k.art = art;
        k.arbeit = ordner / "arbeit";
        return ereignisse::zustand_anlegen((ordner / "zelta.db").string(), k);
    }
    ereignisse::ServerZustand zustand_bauen(const std::string& art) {
        return zustand_bauen_in(ordner.pfad(), art);
    }

    void SetUp() override {
        werkzeuge::shell_programm_setzen(ZELTA_SERVER_PROGRAMM);
        test::konto_anlegen(zustand, {.id = "a", .rolle = "support"});
        token = test::sitzung_anlegen(zustand, {.konto = "a"});
        auto db = zustand.db();
        db.verbindung().exec(
            "INSERT INTO projekte(id, konto_id, name, ordner, erstellt_at) VALUES ('p', 'a', 'P', 'p', 't')");
        fs::create_directories(projekt);
    }
    void TearDown() override { vorschau::alle_beenden(); }

    http::Antwort los(const std::string& methode, const std::string& ziel, const std::string& koerper = "",
                      ereignisse::ServerZustand* z = nullptr, const std::string& mit = "") {
        return test::aufrufen(router, z ? *z : zustand, methode, ziel,
                              {.token = mit.empty() ? token : mit, .koerper = koerper});
    }
    static json j(const http::Antwort& a) { return json::parse(a.koerper, nullptr, false); }
    // The answer of a request to the secret address, a streamed body joined.
    std::pair<http::Antwort, std::string> holen(const std::string& ziel, const std::string& methode = "GET",
                                                test::Aufruf aufruf = {}) {
        auto a = test::aufrufen(router, zustand, methode, ziel, aufruf);
        std::string koerper = a.koerper;
        if (a.strom)
            test::strom_treiben(*a.strom, [&koerper](std::string teil) {
                koerper += teil;
                return true;
            });
        return {std::move(a), std::move(koerper)};
    }
    void schreiben(const std::string& rel, const std::string& inhalt) {
        test::datei_schreiben(projekt / rel, inhalt);
    }
};

// The processes whose environment carries this preview's address: the development server's tree.
inline std::vector<pid_t> baum_von(const std::string& adresse) {
    const std::string marke = "ZELTA_VORSCHAU_PFAD=" + adresse;
    std::vector<pid_t> aus;
    DIR* d = ::opendir("/proc");
    while (const dirent* e = d ? ::readdir(d) : nullptr) {
        if (e->d_name[0] < '1' || e->d_name[0] > '9')
            continue;
        std::ifstream ein(std::string("/proc/") + e->d_name + "/environ", std::ios::binary);
        std::string env((std::istreambuf_iterator<char>(ein)), std::istreambuf_iterator<char>());
        if (env.find(marke + '\0') != std::string::npos)
            aus.push_back(static_cast<pid_t>(std::atoi(e->d_name)));
    }
    if (d)
        ::closedir(d);
    return aus;
}

} // namespace vorschau_test
