// The secret address of a running preview: the redirect to its folder form, the choice between the
// static files and the development server, the forwarding to that server on loopback with its
// answer passed back (pages and style sheets rewritten, redirects moved under the prefix, other
// bodies streamed), and the security headers that keep the page sandboxed in the frame.
#include <curl/curl.h>

#include <condition_variable>
#include <thread>

#include "lib/lib.hpp"
#include "vorschau/innen.hpp"

namespace vorschau {

namespace {

constexpr size_t KOERPER_MAX = 50u * 1024 * 1024;
// Bytes of a streamed answer held before the transfer waits for the browser to take them.
constexpr size_t STROM_PUFFER = 1u << 20;

http::Antwort nicht_gefunden() {
    const lib::Fehler f = lib::fehler_nicht_gefunden();
    return http::Antwort::json({{"fehler", f.kennung}, {"meldung", f.meldung}}, f.status);
}

bool kopf_wert_gueltig(std::string_view wert) {
    for (unsigned char c : wert)
        if ((c < 0x20 && c != '\t') || c == 0x7f)
            return false;
    return true;
}

bool name_in(std::string_view name, std::initializer_list<std::string_view> liste) {
    for (auto n : liste)
        if (name == n)
            return true;
    return false;
}

const std::initializer_list<std::string_view> NICHT_HIN = {
    "host",       "cookie",         "origin",          "referer",          "upgrade",
    "connection", "content-length", "accept-encoding", "transfer-encoding"};
const std::initializer_list<std::string_view> NICHT_ZURUECK = {
    "connection",       "set-cookie",        "content-length",         "x-frame-options",
    "content-encoding", "transfer-encoding", "content-security-policy"};

enum class Art { strom, html, css };

// One forwarded request, shared by the transfer's thread and the answer's stream.
struct Uebertragung {
    std::mutex m;
    std::condition_variable cv;
    bool kopf_da = false, ende = false, abbruch = false;
    long status = 0;
    http::Kopfzeilen kopf; // names in lower case, in order
    Art art = Art::strom;
    std::string fehler; // the client's text when no head came
    std::string ganz;   // the whole body of a page or style sheet
    std::deque<std::string> stuecke;
    size_t gepuffert = 0;
    std::function<void()> wecker;

    void wecken(std::unique_lock<std::mutex>& s) {
        auto w = std::move(wecker);
        wecker = nullptr;
        cv.notify_all();
        s.unlock();
        if (w)
            w();
    }
};

class ProxyStrom : public http::Strom {
  public:
    explicit ProxyStrom(std::shared_ptr<Uebertragung> u) : u_(std::move(u)) {}
    ~ProxyStrom() override {
        std::lock_guard s(u_->m);
        u_->abbruch = true;
        u_->cv.notify_all();
    }
    Stand naechstes(std::string& teil) override {
        std::lock_guard s(u_->m);
        if (!u_->stuecke.empty()) {
            teil = std::move(u_->stuecke.front());
            u_->stuecke.pop_front();
            u_->gepuffert -= teil.size();
            u_->cv.notify_all();
            return Stand::teil;
        }
        return u_->ende ? Stand::ende : Stand::warten;
    }
    void wecken(std::function<void()> wecker) override {
        std::unique_lock s(u_->m);
        if (!u_->stuecke.empty() || u_->ende) {
            s.unlock();
            wecker();
            return;
        }
        u_->wecker = std::move(wecker);
    }

  private:
    std::shared_ptr<Uebertragung> u_;
};

size_t kopf_empfangen(char* daten, size_t groesse, size_t anzahl, void* nutzer) {
    auto* u = static_cast<Uebertragung*>(nutzer);
    std::string_view zeile(daten, groesse * anzahl);
    while (!zeile.empty() && (zeile.back() == '\n' || zeile.back() == '\r'))
        zeile.remove_suffix(1);
    std::unique_lock s(u->m);
    if (zeile.starts_with("HTTP/")) {
        // A new status line (after an interim 1xx answer) starts the head again.
        u->kopf.clear();
        const size_t blank = zeile.find(' ');
        u->status =
            blank == std::string_view::npos ? 0 : std::atol(std::string(zeile.substr(blank + 1, 3)).c_str());
        return groesse * anzahl;
    }
    if (zeile.empty()) {
        if (u->status >= 100 && u->status < 200)
            return groesse * anzahl;
        std::string typ;
        for (auto& [n, w] : u->kopf)
            if (n == "content-type")
                typ = w;
        if (lib::sichtbar(typ) && typ.starts_with("text/html"))
            u->art = Art::html;
        else if (lib::sichtbar(typ) && typ.starts_with("text/css"))
            u->art = Art::css;
        u->kopf_da = true;
        u->wecken(s);
        return groesse * anzahl;
    }
    const size_t doppel = zeile.find(':');
    if (doppel == std::string_view::npos)
        return groesse * anzahl;
    std::string name = basis::ascii_klein(zeile.substr(0, doppel));
    std::string wert(basis::trimmen(zeile.substr(doppel + 1)));
    u->kopf.emplace_back(std::move(name), std::move(wert));
    return groesse * anzahl;
}

size_t koerper_empfangen(char* daten, size_t groesse, size_t anzahl, void* nutzer) {
    auto* u = static_cast<Uebertragung*>(nutzer);
    const size_t n = groesse * anzahl;
    std::unique_lock s(u->m);
    if (u->abbruch)
        return 0;
    if (u->art != Art::strom) {
        u->ganz.append(daten, n);
        return n;
    }
    u->cv.wait(s, [u] { return u->abbruch || u->gepuffert < STROM_PUFFER; });
    if (u->abbruch)
        return 0;
    u->stuecke.emplace_back(daten, n);
    u->gepuffert += n;
    u->wecken(s);
    return n;
}

int fortschritt(void* nutzer, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* u = static_cast<Uebertragung*>(nutzer);
    std::lock_guard s(u->m);
    return u->abbruch ? 1 : 0;
}

struct Sendung {
    std::string ziel;
    std::string methode;
    std::vector<std::string> kopf; // "name: wert"
    std::string koerper;
};

void uebertragen(const Sendung& sendung, const std::shared_ptr<Uebertragung>& u) {
    CURL* c = curl_easy_init();
    CURLcode rc = CURLE_FAILED_INIT;
    curl_slist* liste = nullptr;
    if (c) {
        for (const auto& k : sendung.kopf)
            liste = curl_slist_append(liste, k.c_str());
        // curl adds none of its own: no Expect, no guessed content type, no Accept.
        liste = curl_slist_append(liste, "Expect:");
        curl_easy_setopt(c, CURLOPT_URL, sendung.ziel.c_str());
        curl_easy_setopt(c, CURLOPT_PROXY, "");
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, liste);
        curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, kopf_empfangen);
        curl_easy_setopt(c, CURLOPT_HEADERDATA, u.get());
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, koerper_empfangen);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, u.get());
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, fortschritt);
        curl_easy_setopt(c, CURLOPT_XFERINFODATA, u.get());
        curl_easy_setopt(c, CURLOPT_HTTP_CONTENT_DECODING, 0L);
        if (sendung.methode == "HEAD") {
            curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
        } else if (sendung.methode != "GET" || !sendung.koerper.empty()) {
            curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, sendung.methode.c_str());
            curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(sendung.koerper.size()));
            curl_easy_setopt(c, CURLOPT_POSTFIELDS, sendung.koerper.data());
        }
        rc = curl_easy_perform(c);
        curl_easy_cleanup(c);
        curl_slist_free_all(liste);
    }
    std::unique_lock s(u->m);
    if (!u->kopf_da)
        u->fehler = curl_easy_strerror(rc);
    u->ende = true;
    u->wecken(s);
}

// Header values passed back, the location moved under the prefix.
http::Kopfzeilen kopf_zurueck(const Uebertragung& u, uint16_t port, std::string_view praefix) {
    http::Kopfzeilen aus;
    const std::string a = "http://127.0.0.1:" + std::to_string(port);
    const std::string b = "http://localhost:" + std::to_string(port);
    for (const auto& [name, wert] : u.kopf) {
        if (name_in(name, NICHT_ZURUECK) || !kopf_wert_gueltig(wert))
            continue;
        if (name == "location") {
            std::string ort = utf8_text(wert);
            if (ort.starts_with(a))
                ort.erase(0, a.size());
            else if (ort.starts_with(b))
                ort.erase(0, b.size());
            aus.emplace_back(name, praefix_anwenden(ort, praefix));
            continue;
        }
        aus.emplace_back(name, wert);
    }
    return aus;
}

http::Antwort weiterleiten(http::Anfrage& anfrage, LaufendeVorschau& e, const std::string& rest,
                           const std::string& praefix) {
    if (!e.port)
        return nicht_gefunden();
    std::string zustand;
    {
        std::lock_guard s(e.zustand_sperre);
        zustand = e.zustand;
    }
    if (zustand != "laeuft")
        return http::Antwort::text(503, "starting / not running");
    Sendung sendung;
    sendung.ziel = "http://127.0.0.1:" + std::to_string(*e.port) + "/" + rest;
    if (!anfrage.abfrage.empty())
        sendung.ziel += "?" + anfrage.abfrage;
    std::vector<std::pair<std::string, std::string>> kopf;
    for (const auto& [name, wert] : anfrage.kopfzeilen) {
        if (name_in(name, NICHT_HIN) || !kopf_wert_gueltig(wert))
            continue;
        auto gleich = std::find_if(kopf.begin(), kopf.end(), [&](const auto& p) { return p.first == name; });
        if (gleich != kopf.end())
            gleich->second = wert;
        else
            kopf.emplace_back(name, wert);
    }
    bool hat_typ = false, hat_accept = false;
    for (const auto& [name, wert] : kopf) {
        hat_typ |= name == "content-type";
        hat_accept |= name == "accept";
        sendung.kopf.push_back(name + ": " + wert);
    }
    if (!hat_typ)
        sendung.kopf.emplace_back("Content-Type:");
    if (!hat_accept)
        sendung.kopf.emplace_back("Accept:");
    if (anfrage.koerper.size() > KOERPER_MAX)
        return http::Antwort::text(413, "too large");
    sendung.koerper = std::move(anfrage.koerper);
    sendung.methode = anfrage.methode;

    auto u = std::make_shared<Uebertragung>();
    std::thread([sendung = std::move(sendung), u] { uebertragen(sendung, u); }).detach();
    std::unique_lock s(u->m);
    u->cv.wait(s, [&] { return u->kopf_da || u->ende; });
    if (!u->kopf_da)
        return http::Antwort::text(502, "app not reachable: " + u->fehler);
    const uint16_t status = u->status >= 100 && u->status <= 999 ? static_cast<uint16_t>(u->status) : 502;
    if (u->art == Art::strom) {
        http::Antwort a;
        a.status = status;
        a.kopfzeilen = kopf_zurueck(*u, *e.port, praefix);
        s.unlock();
        a.strom = std::make_shared<ProxyStrom>(u);
        return a;
    }
    u->cv.wait(s, [&] { return u->ende; });
    http::Kopfzeilen zurueck = kopf_zurueck(*u, *e.port, praefix);
    http::Antwort a;
    if (u->art == Art::html) {
        a = html_umschreiben(status, u->ganz, praefix, "");
        std::erase_if(zurueck, [](const auto& p) { return p.first == "content-type"; });
    } else {
        a.status = status;
        a.koerper = css_umschreiben(utf8_text(u->ganz), praefix);
    }
    for (auto& [name, wert] : zurueck)
        a.kopf_setzen(name, wert);
    return a;
}

} // namespace

void schutzkoepfe_setzen(http::Antwort& a) {
    a.kopf_setzen("content-security-policy",
                  "sandbox allow-scripts allow-forms allow-popups allow-modals allow-downloads");
    a.kopf_setzen("access-control-allow-origin", "*");
    a.kopf_setzen("access-control-allow-methods", "*");
    a.kopf_setzen("access-control-allow-headers", "*");
    a.kopf_setzen("x-content-type-options", "nosniff");
    a.kopf_setzen("cache-control", "no-store");
}

http::Antwort umleiten(http::Anfrage& anfrage) {
    const std::string& segment = anfrage.param("geheimnis");
    const std::string ort = "/vorschau/" + segment + "/";
    if (!kopf_wert_gueltig(ort))
        return http::Antwort::text(500, "failed to parse header value");
    http::Antwort a = http::Antwort::leer(308);
    a.kopf_setzen("location", ort);
    return a;
}

http::Antwort ausliefern(http::Anfrage& anfrage, const std::string& segment, const std::string& rest) {
    const size_t tilde = segment.find('~');
    if (tilde != std::string::npos) {
        const std::string_view zusatz = std::string_view(segment).substr(tilde + 1);
        if (!zusatz.empty() && zusatz != "dunkel" && zusatz != "hell")
            return nicht_gefunden();
    }
    const Eintrag e = LAUFENDE_VORSCHAUEN().nach_geheimnis(std::string_view(segment).substr(0, tilde));
    if (!e)
        return nicht_gefunden();
    const std::string praefix = "/vorschau/" + segment;
    http::Antwort a;
    if (anfrage.methode == "OPTIONS")
        a = http::Antwort::leer(204);
    else if (const auto* s = std::get_if<Statisch>(&e->art))
        a = statisch_ausliefern(s->ordner, rest, praefix);
    else
        a = weiterleiten(anfrage, *e, rest, praefix);
    schutzkoepfe_setzen(a);
    return a;
}

} // namespace vorschau
