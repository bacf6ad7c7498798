#include "engine_api/api.hpp"

#include "ordner.hpp"
#include "utf8.hpp"

#include <curl/curl.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace desktop::engine_api {

namespace {

size_t anhaengen(char* daten, size_t g, size_t n, void* ziel) {
    static_cast<std::string*>(ziel)->append(daten, g * n);
    return g * n;
}

std::string ohne_raender(const std::string& text) {
    const char* rand = " \t\r\n\v\f";
    const size_t a = text.find_first_not_of(rand);
    if (a == std::string::npos)
        return {};
    return text.substr(a, text.find_last_not_of(rand) - a + 1);
}

} // namespace

std::string api_adresse() {
    const char* wert = std::getenv("ZELTA_API_ADRESSE");
    if (wert && *wert && engine::utf8::gueltig(wert))
        return wert;
    return "127.0.0.1:8095";
}

std::filesystem::path schluessel_ordner() {
    return ordner::app_ordner() / "schluessel";
}

std::optional<std::string> api_token() {
    const char* benannt = std::getenv("ZELTA_API_TOKEN_DATEI");
    const std::filesystem::path datei =
        benannt && *benannt ? std::filesystem::path(benannt) : schluessel_ordner() / "api.txt";
    std::ifstream ein(datei, std::ios::binary);
    if (!ein)
        return std::nullopt;
    std::ostringstream inhalt;
    inhalt << ein.rdbuf();
    if (ein.bad() || !engine::utf8::gueltig(inhalt.str()))
        return std::nullopt;
    std::string token = ohne_raender(inhalt.str());
    if (token.empty() || token == "aus")
        return std::nullopt;
    return token;
}

ApiClient::~ApiClient() {
    curl_easy_cleanup(static_cast<CURL*>(griff_));
}

std::variant<std::unique_ptr<ApiClient>, std::string>
http_client(std::optional<std::chrono::seconds> gesamt) {
    CURL* c = curl_easy_init();
    if (!c)
        return std::string("HTTP-Client nicht verfuegbar");
    // No proxy of the system or the environment: the API lives on this PC.
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 3L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, gesamt ? static_cast<long>(gesamt->count()) : 0L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    return std::unique_ptr<ApiClient>(new ApiClient(c));
}

std::variant<std::pair<uint16_t, nlohmann::json>, std::string> api_holen(ApiClient& client,
                                                                         const std::string& pfad) {
    CURL* c = static_cast<CURL*>(client.griff());
    const std::string url = "http://" + api_adresse() + pfad;
    curl_slist* kopf = nullptr;
    if (auto token = api_token())
        kopf = curl_slist_append(kopf, ("Authorization: Bearer " + *token).c_str());
    std::string koerper;
    char fehler[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, kopf);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, anhaengen);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &koerper);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, fehler);
    const CURLcode rc = curl_easy_perform(c);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
    curl_slist_free_all(kopf);
    if (rc != CURLE_OK)
        return std::string(fehler[0] ? fehler : curl_easy_strerror(rc));
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    nlohmann::json wert = nlohmann::json::parse(koerper, nullptr, false);
    if (wert.is_discarded())
        wert = nullptr;
    return std::pair<uint16_t, nlohmann::json>(static_cast<uint16_t>(status), std::move(wert));
}

} // namespace desktop::engine_api
