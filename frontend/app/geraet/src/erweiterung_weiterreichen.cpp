#include "erweiterung_weiterreichen.hpp"

#include <cstdlib>
#include <memory>

#include <curl/curl.h>
#include <fmt/format.h>

namespace desktop::bruecke {

namespace {

struct EasyLoeschen {
    void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct ListeLoeschen {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

size_t sammeln(char* daten, size_t groesse, size_t anzahl, void* nutzer) {
    static_cast<std::string*>(nutzer)->append(daten, groesse * anzahl);
    return groesse * anzahl;
}

std::string lokale_adresse() {
    const char* wert = std::getenv("ZELTA_LOKAL_ADRESSE");
    std::string text = wert ? wert : "";
    const char* leer = " \t\r\n\v\f";
    auto anfang = text.find_first_not_of(leer);
    if (anfang == std::string::npos)
        return "127.0.0.1:3040";
    return text.substr(anfang, text.find_last_not_of(leer) - anfang + 1);
}

} // namespace

std::variant<nlohmann::json, std::string> erweiterung_weiterreichen(const nlohmann::json& koerper,
                                                                    uint64_t sekunden) {
    using Aus = std::variant<nlohmann::json, std::string>;
    const std::string url = fmt::format("http://{}/api/v1/erweiterung/relay", lokale_adresse());
    const std::string text = koerper.dump();
    std::unique_ptr<CURL, EasyLoeschen> easy(curl_easy_init());
    std::unique_ptr<curl_slist, ListeLoeschen> kopf(
        curl_slist_append(nullptr, "content-type: application/json"));
    if (kopf)
        kopf.reset(curl_slist_append(kopf.release(), "x-zelta-app: 1"));
    if (!easy || !kopf)
        return Aus(std::in_place_index<1>, "HTTP-Client konnte nicht gebaut werden.");
    CURL* e = easy.get();
    std::string antwort;
    char fehler[CURL_ERROR_SIZE] = {};
    const long grenze_ms = static_cast<long>(std::min<uint64_t>(sekunden, 86400) * 1000);
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, std::max(1L, grenze_ms));
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, kopf.get());
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, text.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(text.size()));
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, sammeln);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &antwort);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, fehler);
    if (CURLcode code = curl_easy_perform(e); code != CURLE_OK)
        return Aus(std::in_place_index<1>, fmt::format("Der lokale Server der Zelta-App antwortet nicht: {}",
                                                       fehler[0] ? fehler : curl_easy_strerror(code)));
    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299)
        return Aus(std::in_place_index<1>,
                   fmt::format("Der lokale Server der Zelta-App lehnt ab ({}).", status));
    try {
        return Aus(std::in_place_index<0>, nlohmann::json::parse(antwort));
    } catch (const nlohmann::json::exception& f) {
        return Aus(std::in_place_index<1>, fmt::format("Antwort des lokalen Servers unlesbar: {}", f.what()));
    }
}

} // namespace desktop::bruecke
