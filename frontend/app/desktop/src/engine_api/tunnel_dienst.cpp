// The tunnel's service way: the request goes as plain HTTP to the local API service, the answer comes
// back as it arrives, one engine.teil per read of at most 16384 bytes.
#include "engine_api/api.hpp"
#include "engine_api/dienst.hpp"
#include "engine_api/tunnel.hpp"

#include "basis/basis.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <map>

namespace desktop::engine_api {

namespace {

using nlohmann::json;

constexpr size_t TEIL_GROESSE = 16384;

std::string klein(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

bool sichtbar(const std::string& wert) {
    return std::all_of(wert.begin(), wert.end(),
                       [](unsigned char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); });
}

struct Lauf {
    const json& id;
    const std::string& id_text;
    const NachrichtSender& senden;
    std::map<std::string, std::string> kopf;
    bool kopf_gesendet = false;
    bool abgebrochen = false;
    CURL* c = nullptr;

    void kopf_senden() {
        if (kopf_gesendet)
            return;
        kopf_gesendet = true;
        long status = 0;
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
        json k = json::object();
        for (const auto& [name, wert] : kopf)
            k[name] = wert;
        senden(json{{"typ", "engine.kopf"}, {"id", id}, {"status", status}, {"kopf", k}});
    }
};

size_t kopfzeile(char* daten, size_t g, size_t n, void* ziel) {
    auto* l = static_cast<Lauf*>(ziel);
    std::string zeile(daten, g * n);
    while (!zeile.empty() && (zeile.back() == '\n' || zeile.back() == '\r'))
        zeile.pop_back();
    // A new status line (after an interim answer) starts the headers anew.
    if (zeile.rfind("HTTP/", 0) == 0) {
        l->kopf.clear();
        return g * n;
    }
    // The blank line ends the headers; an interim answer (1xx) is followed by the real one.
    if (zeile.empty()) {
        long status = 0;
        curl_easy_getinfo(l->c, CURLINFO_RESPONSE_CODE, &status);
        if (status >= 200)
            l->kopf_senden();
        return g * n;
    }
    const size_t doppelpunkt = zeile.find(':');
    if (doppelpunkt == std::string::npos)
        return g * n;
    const std::string name = klein(zeile.substr(0, doppelpunkt));
    if (name != "cache-control" && name != "content-type" && name != "x-request-id")
        return g * n;
    std::string wert = zeile.substr(doppelpunkt + 1);
    wert.erase(0, wert.find_first_not_of(" \t"));
    wert.erase(wert.find_last_not_of(" \t") + 1);
    if (sichtbar(wert))
        l->kopf[name] = wert;
    return g * n;
}

size_t koerperteil(char* daten, size_t g, size_t n, void* ziel) {
    auto* l = static_cast<Lauf*>(ziel);
    if (ist_abgebrochen(l->id_text)) {
        l->abgebrochen = true;
        return CURL_WRITEFUNC_ERROR;
    }
    l->senden(json{{"typ", "engine.teil"}, {"id", l->id}, {"daten", basis::base64({daten, g * n})}});
    return g * n;
}

// A read that waits for data ends at the next cancellation test.
int fortschritt(void* ziel, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* l = static_cast<Lauf*>(ziel);
    if (l->kopf_gesendet && ist_abgebrochen(l->id_text)) {
        l->abgebrochen = true;
        return 1;
    }
    return 0;
}

} // namespace

void dienst_weiterleiten(const json& id, const std::string& id_text, const std::string& methode,
                         const std::string& pfad, const json& anfrage_kopf, const std::string& koerper,
                         const NachrichtSender& senden) {
    auto client = http_client(std::nullopt);
    if (auto* fehler = std::get_if<std::string>(&client)) {
        senden(fehler_melden(id, *fehler));
        return;
    }
    const std::string adresse = api_adresse();
    einzelkarte_sichern(adresse);
    CURL* c = static_cast<CURL*>(std::get<0>(client)->griff());
    const std::string url = "http://" + adresse + pfad;
    // Only what the engine needs of the server's headers goes on; the library's own defaults
    // (Accept, a form content type, Expect) are switched off so that nothing else reaches it.
    bool accept = false, art = false;
    curl_slist* kopf = nullptr;
    if (anfrage_kopf.is_object())
        for (const auto& [name, wert] : anfrage_kopf.items()) {
            const std::string k = klein(name);
            if ((k != "accept" && k != "content-type") || !wert.is_string() ||
                name.find_first_of(":\r\n") != std::string::npos)
                continue;
            const std::string& w = wert.get_ref<const std::string&>();
            if (w.find_first_of("\r\n") != std::string::npos)
                continue;
            kopf = curl_slist_append(kopf, (name + (w.empty() ? ";" : ": " + w)).c_str());
            (k == "accept" ? accept : art) = true;
        }
    if (!accept)
        kopf = curl_slist_append(kopf, "Accept:");
    if (!art)
        kopf = curl_slist_append(kopf, "Content-Type:");
    kopf = curl_slist_append(kopf, "Expect:");
    if (auto token = api_token())
        kopf = curl_slist_append(kopf, ("Authorization: Bearer " + *token).c_str());
    Lauf lauf{id, id_text, senden, {}, false, false, c};
    char fehler[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    if (methode == "POST") {
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, koerper.data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(koerper.size()));
    } else {
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    }
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, kopf);
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, static_cast<long>(TEIL_GROESSE));
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, kopfzeile);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &lauf);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, koerperteil);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &lauf);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, fortschritt);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &lauf);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, fehler);
    const CURLcode rc = curl_easy_perform(c);
    curl_slist_free_all(kopf);
    if (lauf.abgebrochen)
        return;
    if (rc == CURLE_OK) {
        lauf.kopf_senden();
        senden(json{{"typ", "engine.ende"}, {"id", id}});
        return;
    }
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    const std::string text = fehler[0] ? fehler : curl_easy_strerror(rc);
    if (status == 0 && !lauf.kopf_gesendet) {
        senden(
            fehler_melden(id, "Die Engine auf diesem PC antwortet nicht (" + text + "). Ist sie gestartet?"));
        return;
    }
    lauf.kopf_senden();
    senden(fehler_melden(id, "Lesen von der Engine abgebrochen: " + text));
}

} // namespace desktop::engine_api
