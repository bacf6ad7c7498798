// Streamable HTTP: every message is one POST to the server's address; the answer is a JSON body or
// an event stream. The address actually connected is checked before each connect (a name that
// resolves anew cannot slip past); no redirects, no proxy from the environment.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include <curl/curl.h>
#include <fmt/format.h>

#include "lib/lib.hpp"
#include "mcp/kanal.hpp"

namespace mcp {

namespace {

using nlohmann::json;

constexpr const char* INTERN_GESPERRT = "Adresse im internen Netz ist gesperrt.";

bool v4_oeffentlich(const uint8_t* a) {
    if (a[0] == 0 || a[0] == 10 || a[0] == 127 || a[0] >= 224)
        return false; // unspecified, private, loopback, multicast and reserved
    if (a[0] == 169 && a[1] == 254)
        return false;
    if (a[0] == 172 && (a[1] & 0xF0) == 16)
        return false;
    if (a[0] == 192 && a[1] == 168)
        return false;
    if (a[0] == 100 && (a[1] & 0xC0) == 64)
        return false;
    return true;
}

bool v6_oeffentlich(const uint8_t* a) {
    static const uint8_t null[16] = {};
    if (std::memcmp(a, null, 15) == 0 && (a[15] == 0 || a[15] == 1))
        return false; // unspecified and loopback
    static const uint8_t abgebildet[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::memcmp(a, abgebildet, 12) == 0)
        return v4_oeffentlich(a + 12);
    if (std::memcmp(a, null, 12) == 0)
        return v4_oeffentlich(a + 12); // IPv4-compatible form
    if ((a[0] & 0xFE) == 0xFC)
        return false; // unique local
    if (a[0] == 0xFE && (a[1] & 0xC0) == 0x80)
        return false; // link-local
    if (a[0] == 0xFF)
        return false; // multicast
    return true;
}

struct PostStand {
    const HttpTeil* teil = nullptr;
    size_t grenze = 0;
    bool gesperrt = false;
    // Answer head.
    bool kopf_da = false;
    std::string content_type;
    std::optional<std::string> sitzung;
    long status = 0;
    bool modus_fest = false;
    bool strom = false;
    // Body.
    std::string koerper;
    std::string puffer; // event stream: bytes not yet split into events
    bool cr_offen = false;
    std::optional<json> erwartete_id;
    bool antwort_da = false;
    bool zu_gross = false;
    std::vector<json> nachrichten;
};

curl_socket_t sockel_oeffnen(void* zeiger, curlsocktype zweck, curl_sockaddr* adresse) {
    auto* st = static_cast<PostStand*>(zeiger);
    (void)zweck;
    if (!st->teil->intern_erlaubt) {
        bool offen = false;
        if (adresse->family == AF_INET) {
            auto* a = reinterpret_cast<const sockaddr_in*>(&adresse->addr);
            offen = v4_oeffentlich(reinterpret_cast<const uint8_t*>(&a->sin_addr));
        } else if (adresse->family == AF_INET6) {
            auto* a = reinterpret_cast<const sockaddr_in6*>(&adresse->addr);
            offen = v6_oeffentlich(reinterpret_cast<const uint8_t*>(&a->sin6_addr));
        }
        if (!offen) {
            st->gesperrt = true;
            return CURL_SOCKET_BAD;
        }
    }
    return ::socket(adresse->family, adresse->socktype | SOCK_CLOEXEC, adresse->protocol);
}

size_t kopf_empfangen(char* daten, size_t groesse, size_t anzahl, void* zeiger) {
    auto* st = static_cast<PostStand*>(zeiger);
    std::string_view zeile(daten, groesse * anzahl);
    if (zeile.starts_with("HTTP/")) {
        st->kopf_da = true;
        st->content_type.clear();
        return zeile.size();
    }
    auto doppel = zeile.find(':');
    if (doppel == std::string_view::npos)
        return zeile.size();
    std::string name(zeile.substr(0, doppel));
    for (auto& c : name)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string_view wert = zeile.substr(doppel + 1);
    while (!wert.empty() && (wert.front() == ' ' || wert.front() == '\t'))
        wert.remove_prefix(1);
    while (!wert.empty() &&
           (wert.back() == '\r' || wert.back() == '\n' || wert.back() == ' ' || wert.back() == '\t'))
        wert.remove_suffix(1);
    if (name == "content-type")
        st->content_type = lib::sichtbar(wert) ? std::string(wert) : std::string();
    else if (name == "mcp-session-id" && lib::sichtbar(wert))
        st->sitzung = std::string(wert);
    return zeile.size();
}

// Invalid UTF-8 becomes U+FFFD, as a decoder of the stream would have it.
std::string utf8_reparieren(std::string_view text) {
    std::string aus;
    aus.reserve(text.size());
    while (!text.empty()) {
        size_t n = lib::utf8_folge(text);
        if (n == 0) {
            aus += "\xEF\xBF\xBD";
            text.remove_prefix(1);
        } else {
            aus.append(text.substr(0, n));
            text.remove_prefix(n);
        }
    }
    return aus;
}

void ereignis_verarbeiten(PostStand& st, std::string_view ereignis) {
    auto teile = sse_daten_sammeln(ereignis);
    std::string daten;
    for (size_t i = 0; i < teile.size(); ++i) {
        if (i)
            daten += '\n';
        daten += teile[i];
    }
    json wert = lib::json_fremd_lesen(utf8_reparieren(daten));
    if (wert.is_discarded())
        return;
    if (st.erwartete_id && wert.is_object()) {
        auto i = wert.find("id");
        if (i != wert.end() && *i == *st.erwartete_id)
            st.antwort_da = true;
    }
    nachricht_anfuegen(st.nachrichten, std::move(wert));
}

size_t koerper_empfangen(char* daten, size_t groesse, size_t anzahl, void* zeiger) {
    auto* st = static_cast<PostStand*>(zeiger);
    std::string_view stueck(daten, groesse * anzahl);
    if (!st->modus_fest) {
        st->modus_fest = true;
        st->strom = st->status >= 200 && st->status < 300 && st->status != 202 &&
                    st->content_type.size() >= 17 &&
                    st->content_type.compare(0, 17, "text/event-stream") == 0;
    }
    if (st->status == 202)
        return stueck.size();
    if (!st->strom) {
        if (st->koerper.size() + stueck.size() > st->grenze) {
            st->zu_gross = true;
            return 0;
        }
        st->koerper.append(stueck);
        return stueck.size();
    }
    for (char c : stueck) {
        if (st->cr_offen) {
            st->cr_offen = false;
            if (c == '\n') {
                st->puffer.push_back('\n');
                continue;
            }
            st->puffer.push_back('\r');
        }
        if (c == '\r')
            st->cr_offen = true;
        else
            st->puffer.push_back(c);
    }
    if (st->puffer.size() > st->grenze) {
        st->zu_gross = true;
        return 0;
    }
    size_t ende;
    while ((ende = st->puffer.find("\n\n")) != std::string::npos) {
        std::string ereignis = st->puffer.substr(0, ende);
        st->puffer.erase(0, ende + 2);
        ereignis_verarbeiten(*st, ereignis);
    }
    // The answer is there: the rest of the stream is not read, however long the server keeps it.
    return st->antwort_da ? 0 : stueck.size();
}

using Paar = std::pair<CURL*, PostStand*>;

// The status is read once, with the first piece of the body.
size_t koerper_mit_status(char* d, size_t g, size_t n, void* z) {
    auto* paar = static_cast<Paar*>(z);
    if (!paar->second->modus_fest)
        curl_easy_getinfo(paar->first, CURLINFO_RESPONSE_CODE, &paar->second->status);
    return koerper_empfangen(d, g, n, paar->second);
}

bool kopfname_gueltig(std::string_view name) {
    if (name.empty())
        return false;
    for (char c : name) {
        unsigned char u = static_cast<unsigned char>(c);
        if (!(std::isalnum(u) || std::strchr("!#$%&'*+-.^_`|~", c)))
            return false;
    }
    return true;
}

// Why no connection came about, in the words of this system.
std::string verbindungsgrund(CURLcode rc) {
    switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        return "Name nicht auflösbar.";
    case CURLE_COULDNT_CONNECT:
        return "Verbindung abgelehnt.";
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
        return "Adresse ungültig.";
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
        return "TLS-Verbindung fehlgeschlagen.";
    default:
        return fmt::format("Verbindungsfehler (Code {}).", static_cast<int>(rc));
    }
}

// The failure of a transfer that ended early: the server could not be reached, closed the
// connection without answering, or stopped in the middle of its answer.
std::string abbruch_text(const std::string& name, CURLcode rc, bool verbunden, bool kopf_da) {
    if (kopf_da)
        return fmt::format("MCP-Server „{}“ hat die Verbindung mitten in der Antwort beendet.", name);
    if (verbunden)
        return fmt::format("MCP-Server „{}“ hat die Verbindung ohne Antwort beendet.", name);
    return fmt::format("MCP-Server „{}“ nicht erreichbar: {}", name, verbindungsgrund(rc));
}

// Runs the transfer, asking `abbruch` in between; a given-up transfer ends with
// CURLE_ABORTED_BY_CALLBACK and closes its network connection.
CURLcode durchfuehren(CURL* c, const Abbruch& abbruch) {
    if (!abbruch)
        return curl_easy_perform(c);
    CURLM* m = curl_multi_init();
    if (!m)
        return CURLE_OUT_OF_MEMORY;
    curl_multi_add_handle(m, c);
    CURLcode rc = CURLE_ABORTED_BY_CALLBACK;
    for (bool fertig = false; !fertig;) {
        int laufend = 0;
        if (curl_multi_perform(m, &laufend) != CURLM_OK) {
            rc = CURLE_FAILED_INIT;
            break;
        }
        int rest = 0;
        while (CURLMsg* nachricht = curl_multi_info_read(m, &rest))
            if (nachricht->msg == CURLMSG_DONE) {
                rc = nachricht->data.result;
                fertig = true;
            }
        if (fertig || abbruch())
            break;
        curl_multi_poll(m, nullptr, 0, static_cast<int>(ABBRUCH_TAKT.count()), nullptr);
    }
    curl_multi_remove_handle(m, c);
    curl_multi_cleanup(m);
    return rc;
}

struct CurlLoeschen {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListeLoeschen {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

} // namespace

bool adresse_oeffentlich(const std::string& ip) {
    uint8_t a[16];
    if (::inet_pton(AF_INET, ip.c_str(), a) == 1)
        return v4_oeffentlich(a);
    if (::inet_pton(AF_INET6, ip.c_str(), a) == 1)
        return v6_oeffentlich(a);
    return false;
}

std::vector<std::string> sse_daten_sammeln(std::string_view ereignis) {
    std::vector<std::string> teile;
    while (true) {
        auto nl = ereignis.find('\n');
        std::string_view zeile = ereignis.substr(0, nl);
        if (!zeile.empty() && zeile.back() == '\r')
            zeile.remove_suffix(1);
        if (zeile.starts_with("data:")) {
            zeile.remove_prefix(5);
            while (!zeile.empty() && (zeile.front() == ' ' || zeile.front() == '\t'))
                zeile.remove_prefix(1);
            teile.emplace_back(zeile);
        }
        if (nl == std::string_view::npos)
            break;
        ereignis.remove_prefix(nl + 1);
    }
    return teile;
}

void nachricht_anfuegen(std::vector<json>& liste, json wert) {
    if (wert.is_object())
        liste.push_back(std::move(wert));
    else if (wert.is_array())
        for (auto& e : wert)
            liste.push_back(std::move(e));
}

HttpErgebnis http_senden(HttpTeil& teil, const std::string& name, const json& nachricht,
                         Uhr::time_point frist, const Abbruch& abbruch) {
    HttpErgebnis erg;
    auto fehlschlag = [&](std::string text) {
        erg.fehler = std::move(text);
        return erg;
    };
    static const bool bereit = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
    (void)bereit;
    std::unique_ptr<CURL, CurlLoeschen> curl(curl_easy_init());
    if (!curl)
        return fehlschlag(fmt::format("MCP-Server „{}“ nicht erreichbar: HTTP-Client", name));

    PostStand st;
    st.teil = &teil;
    st.grenze = grenzen().bytes_max;
    if (auto i = nachricht.find("id"); i != nachricht.end())
        st.erwartete_id = *i;

    curl_slist* roh = nullptr;
    auto anhaengen = [&](const std::string& zeile) { roh = curl_slist_append(roh, zeile.c_str()); };
    anhaengen("accept: application/json, text/event-stream");
    anhaengen("content-type: application/json");
    for (const auto& [n, w] : teil.umgebung) {
        if (!kopfname_gueltig(n) || !lib::sichtbar(w)) {
            curl_slist_free_all(roh);
            return fehlschlag(fmt::format("MCP-Server „{}“ nicht erreichbar: ungültige Kopfzeile", name));
        }
        anhaengen(n + ": " + w);
    }
    const bool mit_sitzung = teil.sitzung_id.has_value();
    if (mit_sitzung)
        anhaengen("mcp-session-id: " + *teil.sitzung_id);
    if (teil.protokoll)
        anhaengen("mcp-protocol-version: " + *teil.protokoll);
    anhaengen("Expect:");
    std::unique_ptr<curl_slist, ListeLoeschen> kopf(roh);

    const std::string koerper = nachricht.dump(-1, ' ', false, json::error_handler_t::replace);
    auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(frist - Uhr::now()).count();
    const long limit =
        static_cast<long>(std::max<int64_t>(1, std::min<int64_t>(rest, grenzen().lang.count())));
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, teil.adresse.c_str());
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, koerper.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(koerper.size()));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, kopf.get());
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, limit);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, sockel_oeffnen);
    curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &st);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, kopf_empfangen);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &st);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, koerper_mit_status);
    std::pair<CURL*, PostStand*> paar{c, &st};
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &paar);

    CURLcode rc = durchfuehren(c, abbruch);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (st.sitzung)
        teil.sitzung_id = st.sitzung;
    if (st.zu_gross) {
        erg.zu_gross = true;
        return fehlschlag(zu_gross_text(name));
    }
    if (st.antwort_da && rc == CURLE_WRITE_ERROR) {
        erg.ok = true;
        erg.nachrichten = std::move(st.nachrichten);
        return erg;
    }
    if (rc == CURLE_ABORTED_BY_CALLBACK) {
        erg.abgebrochen = true;
        return erg;
    }
    if (rc != CURLE_OK) {
        if (st.gesperrt)
            return fehlschlag(fmt::format("MCP-Server „{}“ nicht erreichbar: {}", name, INTERN_GESPERRT));
        if (rc == CURLE_OPERATION_TIMEDOUT) {
            erg.zeit_um = true;
            return erg;
        }
        curl_off_t verbunden = 0;
        curl_easy_getinfo(c, CURLINFO_CONNECT_TIME_T, &verbunden);
        return fehlschlag(abbruch_text(name, rc, verbunden > 0, st.kopf_da));
    }
    if (status == 202) {
        erg.ok = true;
        return erg;
    }
    if (status < 200 || status > 299) {
        erg.sitzung_weg = status == 404 && mit_sitzung;
        return fehlschlag(fmt::format("MCP-Server „{}“ antwortet mit HTTP {}: {}", name, status,
                                      ende_kuerzen(st.koerper, 300)));
    }
    if (st.strom) {
        erg.ok = true;
        erg.nachrichten = std::move(st.nachrichten);
        return erg;
    }
    if (lib::trimmen_unicode(st.koerper).empty()) {
        erg.ok = true;
        return erg;
    }
    json wert = lib::json_fremd_lesen(st.koerper);
    if (wert.is_discarded())
        return fehlschlag(
            fmt::format("MCP-Server „{}“: Antwort ist kein JSON: {}", name, ende_kuerzen(st.koerper, 200)));
    nachricht_anfuegen(erg.nachrichten, std::move(wert));
    erg.ok = true;
    return erg;
}

} // namespace mcp
