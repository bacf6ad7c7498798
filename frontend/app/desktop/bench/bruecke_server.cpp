#include "bruecke_server.hpp"

#include "bruecke/bruecke.hpp"
#include "ereignisse/ereignisse.hpp"
#include "http/http.hpp"
#include "programm/programm.hpp"
#include "test_daten.hpp"

#include <thread>

namespace bench_server {

namespace {

struct Laufend {
    http::Lauscher lauscher;
    ereignisse::ServerZustand zustand;
    http::Router router;
};

} // namespace

Server starten(const std::filesystem::path& ordner) {
    auto konfig = programm::konfig_vorgabe();
    konfig.arbeit = ordner / "arbeit";
    // Lives until the process ends, as the app it serves.
    auto* l =
        new Laufend{std::get<http::Lauscher>(http::Lauscher::binden("127.0.0.1:0")),
                    ereignisse::zustand_anlegen((ordner / "zelta.db").string(), konfig), bruecke::router()};
    std::thread([l] { l->lauscher.bedienen(l->router, l->zustand, 4); }).detach();
    test::konto_anlegen(l->zustand, {.id = "k", .rolle = "staff", .hauptnutzer = true});
    return {l->lauscher.port(), test::programm_token_anlegen(l->zustand, {.konto = "k"})};
}

bool engine_da(std::chrono::seconds grenze) {
    const auto ende = std::chrono::steady_clock::now() + grenze;
    while (!bruecke::geraet_mit_faehigkeit("k", "engine")) {
        if (std::chrono::steady_clock::now() > ende)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

std::optional<std::string> anfragen(const std::string& pfad, const std::string& body,
                                    const std::function<void(const std::string&)>& stueck) {
    auto a = bruecke::engine_aufrufen("k", "POST", pfad, {{"content-type", "application/json"}}, body);
    if (auto* fehler = std::get_if<std::string>(&a))
        return *fehler;
    auto& antwort = std::get<bruecke::EngineAntwort>(a);
    if (!antwort.body)
        return std::string("kein Koerper");
    std::string teil;
    while (true) {
        switch (antwort.body->naechstes(teil)) {
        case bruecke::EngineStrom::Stand::teil:
            stueck(teil);
            break;
        case bruecke::EngineStrom::Stand::fehler:
            return teil;
        case bruecke::EngineStrom::Stand::ende:
            return std::nullopt;
        case bruecke::EngineStrom::Stand::warten:
            break;
        }
    }
}

} // namespace bench_server
