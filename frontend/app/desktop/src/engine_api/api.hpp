// The local engine API on the service way: where it listens, its bearer token and the HTTP clients the
// app talks to it with (no proxy, 3 s to connect; 4 s for a whole status request, no limit for a
// tunnelled one). Address and token are read anew at every use; the token is never written or logged.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace desktop::engine_api {

// ZELTA_API_ADRESSE when set and not empty (unchanged), else 127.0.0.1:8095.
std::string api_adresse();
// The app data folder joined with "schluessel"; not created here.
std::filesystem::path schluessel_ordner();
// The token from ZELTA_API_TOKEN_DATEI or schluessel/api.txt, trimmed; none for a missing, unreadable,
// non-UTF-8 or empty file and for the word "aus".
std::optional<std::string> api_token();

// A blocking HTTP client for the local API; its transfer handle lives as long as the client.
class ApiClient {
  public:
    ApiClient(const ApiClient&) = delete;
    ApiClient& operator=(const ApiClient&) = delete;
    ~ApiClient();
    void* griff() const { return griff_; }

  private:
    friend std::variant<std::unique_ptr<ApiClient>, std::string>
    http_client(std::optional<std::chrono::seconds> gesamt);
    explicit ApiClient(void* griff) : griff_(griff) {}
    void* griff_;
};

// A client with the given limit for a whole request (none: no limit), or the library's error text.
std::variant<std::unique_ptr<ApiClient>, std::string> http_client(std::optional<std::chrono::seconds> gesamt);

// GET "http://{address}{path}" with the bearer token when there is one: the status and the body as JSON
// (null when empty or not JSON), or the transport's error text, which never holds the URL.
std::variant<std::pair<uint16_t, nlohmann::json>, std::string> api_holen(ApiClient& client,
                                                                         const std::string& pfad);

} // namespace desktop::engine_api
