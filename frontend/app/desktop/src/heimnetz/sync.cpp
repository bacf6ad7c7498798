// The HTTP side of the run sync: four requests against the paired server, each with the program token.
// Redirects are not followed, so the token never reaches another host.
#include "basis/http_grund.hpp"
#include "heimnetz/heimnetz.hpp"

#include "lib/lib.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>

namespace desktop::heimnetz {

namespace {

using nlohmann::json;

// JSON answers (run list, manifest) are small; more than this is no answer of the sync routes.
constexpr uint64_t JSON_MAX = 64ull << 20;

// The reason phrase of the answer's status line ("HTTP/1.1 404 Not Found"); a later head (after
// 100 Continue) replaces an earlier one.
size_t kopf_empfangen(char* daten, size_t groesse, size_t anzahl, void* nutzer) {
    const size_t n = groesse * anzahl;
    std::string_view zeile(daten, n);
    if (zeile.starts_with("HTTP/")) {
        auto* grund = static_cast<std::string*>(nutzer);
        size_t nach_code = zeile.find(' ', zeile.find(' ') + 1);
        *grund =
            nach_code == std::string_view::npos ? "" : std::string(lib::trimmen(zeile.substr(nach_code + 1)));
    }
    return n;
}

struct Empfang {
    std::string* ziel;
    uint64_t grenze;
};

size_t empfangen(char* daten, size_t groesse, size_t anzahl, void* nutzer) {
    auto* e = static_cast<Empfang*>(nutzer);
    const size_t n = groesse * anzahl;
    const uint64_t platz = e->grenze - std::min<uint64_t>(e->grenze, e->ziel->size());
    e->ziel->append(daten, static_cast<size_t>(std::min<uint64_t>(n, platz)));
    return n > platz ? 0 : n; // 0 ends the transfer once the cap is reached
}

bool kennung_gut(const std::string& lauf) {
    return !lauf.empty() && lauf.size() <= 80 && std::all_of(lauf.begin(), lauf.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
               c == '-';
    });
}

std::string prozent(const std::string& text) {
    std::string aus;
    for (unsigned char c : text) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
            c == '.' || c == '_' || c == '~')
            aus += static_cast<char>(c);
        else
            aus += fmt::format("%{:02X}", c);
    }
    return aus;
}

// The status in its display form, whatever phrase the server wrote: "404 Not Found <body>".
Fehlertext status_pruefen(const HttpKlient::Antwort& a) {
    if (a.status >= 200 && a.status <= 299)
        return std::nullopt;
    return fmt::format("{} {} {}", a.status, statustext(a.status), a.koerper);
}

Fehlertext json_holen(HttpKlient& k, const std::string& url, const std::string& token, json& aus) {
    HttpKlient::Antwort a;
    if (auto f = k.anfragen("GET", url, token, nullptr, JSON_MAX, a))
        return f;
    if (auto f = status_pruefen(a))
        return f;
    try {
        aus = json::parse(a.koerper);
    } catch (const json::exception& e) {
        return std::string(e.what());
    }
    return std::nullopt;
}

Fehlertext kennung_pruefen(const std::string& lauf) {
    if (kennung_gut(lauf))
        return std::nullopt;
    return "Chat-Kennung unbrauchbar: " + json(lauf).dump(-1, ' ', false, json::error_handler_t::replace);
}

} // namespace

const char* statustext(long code) {
    const char* grund = basis::http_grund(code);
    return *grund ? grund : "<unknown status code>";
}

HttpKlient::HttpKlient(long frist_sekunden) : curl_(curl_easy_init()), frist_(frist_sekunden) {}

HttpKlient::~HttpKlient() {
    if (curl_)
        curl_easy_cleanup(static_cast<CURL*>(curl_));
}

Fehlertext HttpKlient::anfragen(const char* methode, const std::string& url, const std::string& token,
                                const std::string* json_koerper, uint64_t hoechstens, Antwort& aus) {
    CURL* c = static_cast<CURL*>(curl_);
    if (!c)
        return std::string("kein HTTP-Client");
    curl_easy_reset(c);
    aus = {};
    Empfang empfang{&aus.koerper, hoechstens == UINT64_MAX ? hoechstens : hoechstens + 1};
    char fehlerpuffer[CURL_ERROR_SIZE] = {};
    curl_slist* kopf = curl_slist_append(nullptr, ("Authorization: Bearer " + token).c_str());
    if (json_koerper)
        kopf = curl_slist_append(kopf, "Content-Type: application/json");
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, methode);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, kopf);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, frist_);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, std::min(frist_, 30L));
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, fehlerpuffer);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, empfangen);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &empfang);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, kopf_empfangen);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &aus.grund);
    if (json_koerper) {
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, json_koerper->data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(json_koerper->size()));
    }
    CURLcode rc = curl_easy_perform(c);
    curl_slist_free_all(kopf);
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &aus.status);
    // A body cut at its cap is no failure of the connection: the caller sees more bytes than it wanted.
    if (rc == CURLE_WRITE_ERROR && aus.koerper.size() >= empfang.grenze)
        return std::nullopt;
    if (rc != CURLE_OK)
        return std::string(fehlerpuffer[0] ? fehlerpuffer : curl_easy_strerror(rc));
    return std::nullopt;
}

Fehlertext sync_laeufe_holen(HttpKlient& klient, const std::string& server, const std::string& token,
                             json& aus) {
    return json_holen(klient, server + "/api/v1/heimnetz/sync/laeufe", token, aus);
}

Fehlertext sync_manifest_holen(HttpKlient& klient, const std::string& server, const std::string& token,
                               const std::string& lauf, json& aus) {
    if (auto f = kennung_pruefen(lauf))
        return f;
    return json_holen(klient, server + "/api/v1/heimnetz/sync/lauf/" + lauf + "/manifest", token, aus);
}

Fehlertext sync_datei_holen(HttpKlient& klient, const std::string& server, const std::string& token,
                            const std::string& lauf, const std::string& kennung, uint64_t hoechstens,
                            std::string& aus) {
    if (auto f = kennung_pruefen(lauf))
        return f;
    HttpKlient::Antwort a;
    const std::string url =
        server + "/api/v1/heimnetz/sync/lauf/" + lauf + "/datei?kennung=" + prozent(kennung);
    if (auto f = klient.anfragen("GET", url, token, nullptr, hoechstens, a))
        return f;
    if (auto f = status_pruefen(a))
        return f;
    aus = std::move(a.koerper);
    return std::nullopt;
}

Fehlertext sync_geholt_melden(HttpKlient& klient, const std::string& server, const std::string& token,
                              const std::string& lauf, const std::string& geraet,
                              const std::string& pruefsumme) {
    if (auto f = kennung_pruefen(lauf))
        return f;
    const std::string koerper = json{{"geraet", geraet}, {"pruefsumme", pruefsumme}}.dump(
        -1, ' ', false, json::error_handler_t::replace);
    HttpKlient::Antwort a;
    if (auto f = klient.anfragen("POST", server + "/api/v1/heimnetz/sync/lauf/" + lauf + "/geholt", token,
                                 &koerper, JSON_MAX, a))
        return f;
    return status_pruefen(a);
}

} // namespace desktop::heimnetz
