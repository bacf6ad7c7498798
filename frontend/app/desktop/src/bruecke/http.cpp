#include "bruecke/http.hpp"

#include <curl/curl.h>

namespace desktop::http {

namespace {
struct Empfang {
    std::string* text;
    uint64_t grenze;
};

size_t empfangen(char* daten, size_t g, size_t n, void* ziel) {
    auto* e = static_cast<Empfang*>(ziel);
    if (e->text->size() + g * n > e->grenze)
        return 0;
    e->text->append(daten, g * n);
    return g * n;
}
} // namespace

Antwort ausfuehren(const Anfrage& a) {
    Antwort aus;
    CURL* c = curl_easy_init();
    if (!c) {
        aus.fehler = "kein HTTP-Client";
        return aus;
    }
    char fehlerpuffer[CURL_ERROR_SIZE] = {};
    curl_slist* kopf = nullptr;
    for (const auto& k : a.kopf)
        kopf = curl_slist_append(kopf, k.c_str());
    Empfang empfang{&aus.koerper, a.hoechstens};
    curl_easy_setopt(c, CURLOPT_URL, a.url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, kopf);
    if (a.koerper) {
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, a.koerper->data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(a.koerper->size()));
    }
    if (a.umleitungen) {
        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
        curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    }
    if (a.ohne_proxy)
        curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https,http");
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, a.sekunden);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, fehlerpuffer);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, empfangen);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &empfang);
    const CURLcode rc = curl_easy_perform(c);
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &aus.status);
    curl_slist_free_all(kopf);
    curl_easy_cleanup(c);
    aus.verbunden = rc == CURLE_OK;
    if (rc != CURLE_OK)
        aus.fehler = fehlerpuffer[0] ? fehlerpuffer : curl_easy_strerror(rc);
    return aus;
}

} // namespace desktop::http
