// The desktop app's side of the device link for tests: a WebSocket client on loopback.
#include "test_hilfen.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include <stdexcept>

namespace test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;

struct AppVerbindung::Innen {
    asio::io_context io;
    websocket::stream<beast::tcp_stream> ws{io};
    beast::flat_buffer puffer;
    bool liest = false;   // a read is pending
    bool gelesen = false; // it completed with a frame
    bool zu = false;      // the link ended
    std::optional<std::pair<uint16_t, std::string>> schluss;
};

AppVerbindung::AppVerbindung(uint16_t port, const std::string& token) : innen_(std::make_unique<Innen>()) {
    auto& i = *innen_;
    beast::get_lowest_layer(i.ws).connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    i.ws.set_option(websocket::stream_base::decorator([token](websocket::request_type& anfrage) {
        anfrage.set(beast::http::field::authorization, "Bearer " + token);
    }));
    i.ws.handshake("127.0.0.1:" + std::to_string(port), "/api/v1/bedienen/geraet");
}

AppVerbindung::AppVerbindung(uint16_t port, const std::string& ziel,
                             const std::vector<std::pair<std::string, std::string>>& kopf)
    : innen_(std::make_unique<Innen>()) {
    auto& i = *innen_;
    beast::get_lowest_layer(i.ws).connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    i.ws.set_option(websocket::stream_base::decorator([kopf](websocket::request_type& anfrage) {
        for (const auto& [name, wert] : kopf)
            anfrage.set(name, wert);
    }));
    i.ws.handshake("127.0.0.1:" + std::to_string(port), ziel);
}

AppVerbindung::~AppVerbindung() {
    beast::error_code ec;
    beast::get_lowest_layer(innen_->ws).socket().close(ec);
}

void AppVerbindung::senden(const nlohmann::json& nachricht) {
    innen_->ws.text(true);
    innen_->ws.write(asio::buffer(nachricht.dump()));
}

std::optional<nlohmann::json> AppVerbindung::lesen(std::chrono::milliseconds warten) {
    auto text = lesen_roh(warten);
    if (!text)
        return std::nullopt;
    return nlohmann::json::parse(*text);
}

std::optional<std::string> AppVerbindung::lesen_roh(std::chrono::milliseconds warten) {
    auto& i = *innen_;
    if (i.zu)
        return std::nullopt;
    if (!i.liest) {
        i.liest = true;
        i.gelesen = false;
        i.ws.async_read(i.puffer, [&i](beast::error_code fehler, size_t) {
            i.liest = false;
            if (fehler) {
                i.zu = true;
                if (fehler == websocket::error::closed)
                    i.schluss.emplace(static_cast<uint16_t>(i.ws.reason().code),
                                      std::string(i.ws.reason().reason.c_str()));
            } else
                i.gelesen = true;
        });
    }
    i.io.restart();
    i.io.run_for(warten);
    if (!i.gelesen)
        return std::nullopt;
    i.gelesen = false;
    std::string text = beast::buffers_to_string(i.puffer.data());
    i.puffer.consume(i.puffer.size());
    return text;
}

std::optional<nlohmann::json> AppVerbindung::warten_auf(std::string_view typ,
                                                        std::chrono::milliseconds warten) {
    auto ende = std::chrono::steady_clock::now() + warten;
    while (std::chrono::steady_clock::now() < ende) {
        auto rest =
            std::chrono::duration_cast<std::chrono::milliseconds>(ende - std::chrono::steady_clock::now());
        auto n = lesen(rest);
        if (!n)
            return std::nullopt;
        if (n->value("typ", "") == typ)
            return n;
    }
    return std::nullopt;
}

bool AppVerbindung::geschlossen() const {
    return innen_->zu;
}

std::optional<std::pair<uint16_t, std::string>> AppVerbindung::schluss() const {
    return innen_->schluss;
}

} // namespace test
