// The engine of an account for the model API: over the desktop app's bridge when one of its apps
// offers the engine, else straight to the engine address configured on the server.
#include "api_zugang/api_zugang.hpp"

#include "ereignisse/ereignisse.hpp"
#include "lib/lib.hpp"
#include "modelle/modelle.hpp"

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <stop_token>
#include <thread>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

namespace api_zugang {

namespace {

bool sichtbar_oder_tab(std::string_view wert) {
    return std::all_of(wert.begin(), wert.end(), [](char c) { return c == '\t' || (c >= 32 && c <= 126); });
}

// Caller headers that never reach the engine: credentials, the server's own, and what belongs to
// one connection or is computed anew for the forwarded request.
bool weiterreichen(std::string_view name) {
    static constexpr std::string_view NIE[] = {"authorization",
                                               "cookie",
                                               "host",
                                               "content-length",
                                               "connection",
                                               "keep-alive",
                                               "proxy-authenticate",
                                               "proxy-authorization",
                                               "te",
                                               "trailer",
                                               "transfer-encoding",
                                               "upgrade",
                                               "proxy-connection",
                                               "expect"};
    if (name.starts_with("x-zelta"))
        return false;
    return std::find(std::begin(NIE), std::end(NIE), name) == std::end(NIE);
}

std::string ohne_schraegstriche(std::string text) {
    while (!text.empty() && text.back() == '/')
        text.pop_back();
    return text;
}

// The direct answer while it arrives: the transfer runs on a thread of its own and hands its
// pieces over; dropping the stream stops the transfer.
struct Direkt {
    std::mutex mutex;
    std::condition_variable signal;
    bool kopf_da = false;
    long status = 0;
    modelle::Kopfzeilen kopf;
    std::deque<std::string> stuecke;
    bool ende = false;
    std::optional<std::string> abbruch; // why the transfer broke off after the head
    std::function<void()> wecker;
    std::stop_source stopp;

    void melden(std::unique_lock<std::mutex>& sperre) { lib::wecken(sperre, signal, wecker); }
};

class DirektStrom : public http::Strom {
  public:
    explicit DirektStrom(std::shared_ptr<Direkt> d) : d_(std::move(d)) {}
    ~DirektStrom() override { d_->stopp.request_stop(); }
    Stand naechstes(std::string& teil) override {
        std::lock_guard sperre(d_->mutex);
        if (!d_->stuecke.empty()) {
            teil = std::move(d_->stuecke.front());
            d_->stuecke.pop_front();
            return Stand::teil;
        }
        return d_->ende ? Stand::ende : Stand::warten;
    }
    std::optional<std::string> abbruch() const override {
        std::lock_guard sperre(d_->mutex);
        return d_->abbruch;
    }
    void wecken(std::function<void()> wecker) override {
        std::unique_lock sperre(d_->mutex);
        if (!d_->stuecke.empty() || d_->ende) {
            sperre.unlock();
            wecker();
            return;
        }
        d_->wecker = std::move(wecker);
    }

  private:
    std::shared_ptr<Direkt> d_;
};

bool auf_diesem_rechner(std::string_view host) {
    if (host == "localhost" || host == "[::1]")
        return true;
    unsigned a, b, c, d;
    char rest;
    return std::sscanf(std::string(host).c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &rest) == 4 && a == 127 &&
           b < 256 && c < 256 && d < 256;
}

// The address of the direct request: the base address and the path, read as one URL.
std::optional<std::string> adresse_bauen(std::string basis, std::string_view voller_pfad) {
    basis = ohne_schraegstriche(std::move(basis));
    while (basis.size() >= 3 && basis.ends_with("/v1"))
        basis.resize(basis.size() - 3);
    // A path without its leading "/" would run into the host or port of the base address.
    if (basis.empty() || !voller_pfad.starts_with('/'))
        return std::nullopt;
    // The view points into the text: it must outlive the parse.
    const std::string ganz = basis + std::string(voller_pfad);
    auto url = boost::urls::parse_uri(ganz);
    if (!url || (url->scheme() != "http" && url->scheme() != "https") || url->host().empty())
        return std::nullopt;
    // The engine gets the server's engine key: in plain text only to this machine.
    if (url->scheme() != "https" && !auf_diesem_rechner(url->host()))
        return std::nullopt;
    boost::urls::url u(*url);
    u.normalize_scheme();
    return std::string(u.buffer());
}

std::variant<EngineAntwort, std::string> direkt_senden(std::string url, std::string_view methode,
                                                       const bruecke::Kopf& kopf, std::string body,
                                                       const std::optional<std::string>& token) {
    using Aus = std::variant<EngineAntwort, std::string>;
    modelle::HttpAnfrage anfrage;
    anfrage.methode = std::string(methode);
    anfrage.url = std::move(url);
    anfrage.kopf = kopf;
    if (token)
        anfrage.kopf.emplace_back("authorization", "Bearer " + *token);
    if (methode != "GET" && methode != "HEAD")
        anfrage.koerper = std::move(body);
    auto d = std::make_shared<Direkt>();
    try {
        std::thread([d, anfrage = std::move(anfrage)] {
            std::optional<std::string> abbruch;
            try {
                const modelle::HttpErgebnis e = modelle::http_streamen(
                    anfrage,
                    [&d](long status, const modelle::Kopfzeilen& kopf) {
                        std::unique_lock sperre(d->mutex);
                        d->kopf_da = true;
                        d->status = status;
                        d->kopf = kopf;
                        d->melden(sperre);
                        return true;
                    },
                    [&d](std::string_view stueck) {
                        std::unique_lock sperre(d->mutex);
                        d->stuecke.emplace_back(stueck);
                        d->melden(sperre);
                        return true;
                    },
                    modelle::zeitgrenzen().leerlauf, d->stopp.get_token());
                if (e.ausgang != modelle::HttpAusgang::fertig && !d->stopp.stop_requested())
                    abbruch = e.fehler.empty() ? std::string(NICHT_ERREICHBAR) : e.fehler;
            } catch (const std::exception& e) {
                abbruch = e.what();
            }
            std::unique_lock sperre(d->mutex);
            if (d->kopf_da)
                d->abbruch = std::move(abbruch);
            d->ende = true;
            d->melden(sperre);
        }).detach();
    } catch (const std::system_error&) {
        return Aus(std::in_place_index<1>, std::string(NICHT_ERREICHBAR));
    }
    std::unique_lock sperre(d->mutex);
    d->signal.wait(sperre, [&] { return d->kopf_da || d->ende; });
    if (!d->kopf_da)
        return Aus(std::in_place_index<1>, std::string(NICHT_ERREICHBAR));
    EngineAntwort antwort;
    antwort.status = static_cast<uint16_t>(d->status);
    for (const auto& [name, wert] : d->kopf)
        if (sichtbar_oder_tab(wert))
            antwort.kopf.emplace_back(lib::klein_unicode(name), wert);
    sperre.unlock();
    antwort.body = std::make_shared<DirektStrom>(std::move(d));
    return Aus(std::in_place_index<0>, std::move(antwort));
}

} // namespace

std::optional<std::string> engine_token_lesen(db::Datenbank::Sperre& db,
                                              const geheim::Schluessel& schluessel) {
    std::optional<std::string> wert;
    try {
        wert = bruecke::geheime_einstellung_lesen(db, schluessel, "api.engine_token");
    } catch (const std::exception&) {
    }
    if (wert) {
        std::string getrimmt = lib::trimmen_unicode(*wert);
        if (!getrimmt.empty())
            return getrimmt;
    }
    return bruecke::engine_token_lesen(db, schluessel);
}

std::variant<EngineAntwort, std::string>
engine_weiterleiten(const ereignisse::ServerZustand& zustand, const std::string& konto_id,
                    std::string_view methode, std::string_view pfad, const std::optional<std::string>& zusatz,
                    const http::Kopfzeilen& kopf, std::string body, bool direkt_erlaubt) {
    using Aus = std::variant<EngineAntwort, std::string>;
    std::string voller_pfad(pfad);
    if (zusatz)
        voller_pfad += *zusatz;
    bruecke::Kopf weiter;
    for (size_t i = 0; i < kopf.size(); ++i) {
        const auto& [name, wert] = kopf[i];
        if (!weiterreichen(name))
            continue;
        bool frueher = false;
        for (size_t j = 0; j < i && !frueher; ++j)
            frueher = kopf[j].first == name;
        if (!frueher && sichtbar_oder_tab(wert))
            weiter.emplace_back(name, wert);
    }

    if (bruecke::geraet_mit_faehigkeit(konto_id, "engine")) {
        auto tunnel =
            bruecke::engine_anfrage_senden(std::move(weiter), konto_id, "engine", methode, voller_pfad, body);
        if (tunnel.index() == 1)
            return Aus(std::in_place_index<1>, std::get<1>(std::move(tunnel)));
        auto& a = std::get<0>(tunnel);
        return Aus(std::in_place_index<0>,
                   EngineAntwort{a.status, std::move(a.kopf), bruecke::als_http_strom(std::move(a.body))});
    }
    if (!direkt_erlaubt)
        return Aus(std::in_place_index<1>, std::string(KEINE_ENGINE));
    std::string basis;
    std::optional<std::string> token;
    {
        auto db = zustand.db();
        basis = bruecke::engine_basis_lesen(db);
        token = engine_token_lesen(db, *zustand.schluessel);
    }
    auto url = adresse_bauen(std::move(basis), voller_pfad);
    if (!url)
        return Aus(std::in_place_index<1>, std::string(NICHT_ERREICHBAR));
    auto aus = direkt_senden(std::move(*url), methode, weiter, std::move(body), token);
    if (auto* a = std::get_if<0>(&aus))
        a->weg = "tunnel";
    return aus;
}

http::Antwort http_antwort(EngineAntwort antwort) {
    http::Antwort a;
    a.status = antwort.status;
    for (auto& [name, wert] : antwort.kopf)
        a.kopf_setzen(std::move(name), std::move(wert));
    a.strom = std::move(antwort.body);
    return a;
}

} // namespace api_zugang
