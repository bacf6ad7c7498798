// The server's side of the bridge benchmark, kept apart from the desktop app's headers (both sides
// have a "bruecke" module): the server's bridge routes in process on a loopback port, the account
// "k" the app links as, and one tunnelled request read piece by piece.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace bench_server {

struct Server {
    uint16_t port = 0;
    std::string token; // the pairing token the app links with
};
Server starten(const std::filesystem::path& ordner);
// Waits until the account's app announced its engine.
bool engine_da(std::chrono::seconds grenze);
// POST of the body to the account's engine through the bridge; every body piece goes to `stueck`.
// The error text when the tunnel failed.
std::optional<std::string> anfragen(const std::string& pfad, const std::string& body,
                                    const std::function<void(const std::string&)>& stueck);

} // namespace bench_server
