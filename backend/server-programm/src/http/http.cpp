// The HTTP module: values, router and the listener on Boost.Beast.
#include "http.hpp"

#include "ereignisse.hpp"
#include "lib.hpp"
#include "lib_arbeiter.hpp"

#include <algorithm>
#include <cstdio>
#include <future>
#include <map>
#include <stdexcept>
#include <thread>

#include <SQLiteCpp/Exception.h>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

namespace http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

// ---------------------------------------------------------------- values

namespace {
const std::string* kopf_suchen(const Kopfzeilen& kopfzeilen, std::string_view name) {
    for (const auto& [n, w] : kopfzeilen)
        if (n.size() == name.size() && std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) ==
                       std::tolower(static_cast<unsigned char>(b));
            }))
            return &w;
    return nullptr;
}
const std::string LEER;
} // namespace

const std::string* Anfrage::kopf(std::string_view name) const {
    return kopf_suchen(kopfzeilen, name);
}

const std::string& Anfrage::param(const std::string& name) const {
    auto it = parameter.find(name);
    return it == parameter.end() ? LEER : it->second;
}

const std::string* Antwort::kopf(std::string_view name) const {
    return kopf_suchen(kopfzeilen, name);
}

void Antwort::kopf_setzen(std::string name, std::string wert) {
    for (auto& [n, w] : kopfzeilen)
        if (kopf_suchen({{n, w}}, name)) {
            w = std::move(wert);
            return;
        }
    kopfzeilen.emplace_back(std::move(name), std::move(wert));
}

Antwort Antwort::text(uint16_t status, std::string text) {
    Antwort a;
    a.status = status;
    a.kopfzeilen.emplace_back("content-type", "text/plain; charset=utf-8");
    a.koerper = std::move(text);
    return a;
}

Antwort Antwort::json(const nlohmann::json& wert, uint16_t status) {
    Antwort a;
    a.status = status;
    a.kopfzeilen.emplace_back("content-type", "application/json");
    // Replace invalid UTF-8 instead of failing the whole answer over one bad byte.
    a.koerper = wert.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return a;
}

Antwort Antwort::leer(uint16_t status) {
    Antwort a;
    a.status = status;
    return a;
}

std::optional<std::string> prozent_dekodieren(std::string_view text, bool plus_als_leer) {
    std::string aus;
    aus.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%') {
            if (i + 2 >= text.size())
                return std::nullopt;
            int h = lib::hex_wert(text[i + 1]), l = lib::hex_wert(text[i + 2]);
            if (h < 0 || l < 0)
                return std::nullopt;
            aus += static_cast<char>(h * 16 + l);
            i += 2;
        } else if (c == '+' && plus_als_leer) {
            aus += ' ';
        } else {
            aus += c;
        }
    }
    return aus;
}

std::vector<std::pair<std::string, std::string>> abfrage_paare(std::string_view abfrage) {
    std::vector<std::pair<std::string, std::string>> paare;
    while (!abfrage.empty()) {
        size_t ende = abfrage.find('&');
        std::string_view teil = abfrage.substr(0, ende);
        abfrage = ende == std::string_view::npos ? std::string_view() : abfrage.substr(ende + 1);
        if (teil.empty())
            continue;
        size_t gleich = teil.find('=');
        auto name = prozent_dekodieren(teil.substr(0, gleich), true);
        auto wert = prozent_dekodieren(gleich == std::string_view::npos ? "" : teil.substr(gleich + 1), true);
        if (name && wert)
            paare.emplace_back(std::move(*name), std::move(*wert));
    }
    return paare;
}

// ---------------------------------------------------------------- router

namespace {
struct MethodenEintrag {
    Handler handler;
    RoutenOptionen optionen;
    std::vector<std::pair<size_t, std::string>> parameter; // segment index -> name
    std::string rest_name;                                 // name of a trailing {*name}
};

std::vector<std::string_view> segmente(std::string_view pfad) {
    std::vector<std::string_view> teile;
    if (!pfad.empty() && pfad.front() == '/')
        pfad.remove_prefix(1);
    for (;;) {
        size_t ende = pfad.find('/');
        teile.push_back(pfad.substr(0, ende));
        if (ende == std::string_view::npos)
            break;
        pfad.remove_prefix(ende + 1);
    }
    return teile;
}
} // namespace

struct Router::Treffer {
    std::string muster;
    std::map<std::string, MethodenEintrag> methoden;
};

struct Router::Knoten {
    std::map<std::string, std::unique_ptr<Knoten>, std::less<>> literale;
    std::unique_ptr<Knoten> param;
    std::unique_ptr<Treffer> rest; // trailing wildcard route at this point
    std::unique_ptr<Treffer> treffer;
};

Router::Router() : wurzel_(std::make_unique<Knoten>()) {}
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

Router& Router::route(std::string_view methoden, std::string_view muster, Handler handler,
                      RoutenOptionen optionen) {
    if (muster.empty() || muster.front() != '/')
        throw std::logic_error("Routenmuster muss mit / beginnen: " + std::string(muster));
    Knoten* knoten = wurzel_.get();
    MethodenEintrag eintrag{std::move(handler), optionen, {}, {}};
    auto teile = segmente(muster);
    std::unique_ptr<Treffer>* ziel = nullptr;
    for (size_t i = 0; i < teile.size(); ++i) {
        std::string_view teil = teile[i];
        if (teil.size() >= 3 && teil.front() == '{' && teil.back() == '}' && teil[1] == '*') {
            if (i + 1 != teile.size())
                throw std::logic_error("{*rest} nur am Ende: " + std::string(muster));
            eintrag.rest_name = std::string(teil.substr(2, teil.size() - 3));
            ziel = &knoten->rest;
            break;
        }
        if (teil.size() >= 2 && teil.front() == '{' && teil.back() == '}') {
            eintrag.parameter.emplace_back(i, std::string(teil.substr(1, teil.size() - 2)));
            if (!knoten->param)
                knoten->param = std::make_unique<Knoten>();
            knoten = knoten->param.get();
        } else {
            auto it = knoten->literale.find(teil);
            if (it == knoten->literale.end())
                it = knoten->literale.emplace(std::string(teil), std::make_unique<Knoten>()).first;
            knoten = it->second.get();
        }
    }
    if (!ziel)
        ziel = &knoten->treffer;
    if (!*ziel) {
        *ziel = std::make_unique<Treffer>();
        (*ziel)->muster = std::string(muster);
    }
    size_t start = 0;
    while (start <= methoden.size()) {
        size_t ende = methoden.find(',', start);
        std::string methode(lib::trimmen(methoden.substr(start, ende - start)));
        if (!methode.empty()) {
            if ((*ziel)->methoden.count(methode))
                throw std::logic_error("Route doppelt: " + methode + " " + std::string(muster));
            (*ziel)->methoden.emplace(methode, eintrag);
        }
        if (ende == std::string_view::npos)
            break;
        start = ende + 1;
    }
    return *this;
}

Router& Router::einbinden(Router&& anderer) {
    // Walk the other trie and register every route again here.
    std::vector<const Treffer*> alle;
    std::function<void(const Knoten&)> sammeln = [&](const Knoten& k) {
        if (k.treffer)
            alle.push_back(k.treffer.get());
        if (k.rest)
            alle.push_back(k.rest.get());
        for (const auto& [_, kind] : k.literale)
            sammeln(*kind);
        if (k.param)
            sammeln(*k.param);
    };
    sammeln(*anderer.wurzel_);
    for (const Treffer* t : alle)
        for (const auto& [methode, eintrag] : t->methoden)
            route(methode, t->muster, eintrag.handler, eintrag.optionen);
    if (anderer.rueckfall_ && !rueckfall_) {
        rueckfall_ = std::move(anderer.rueckfall_);
        rueckfall_optionen_ = anderer.rueckfall_optionen_;
    }
    for (auto& s : anderer.schichten_)
        schichten_.push_back(std::move(s));
    return *this;
}

Router& Router::rueckfall(Handler handler, RoutenOptionen optionen) {
    rueckfall_ = std::move(handler);
    rueckfall_optionen_ = optionen;
    return *this;
}

Router& Router::schicht(Schicht schicht) {
    schichten_.push_back(std::move(schicht));
    return *this;
}

const Router::Treffer* Router::finden(std::string_view pfad,
                                      std::unordered_map<std::string, std::string>* parameter,
                                      const Knoten** /*unused*/) const {
    std::vector<std::string> teile;
    for (auto roh : segmente(pfad)) {
        auto dekodiert = prozent_dekodieren(roh);
        if (!dekodiert)
            return nullptr;
        teile.push_back(std::move(*dekodiert));
    }
    // Depth-first: literal before parameter before wildcard; a match needs a route at the end.
    struct Stapel {
        static const Treffer* los(const Knoten& k, const std::vector<std::string>& teile, size_t i,
                                  std::string& rest, size_t& rest_ab) {
            if (i == teile.size())
                return k.treffer.get();
            auto it = k.literale.find(teile[i]);
            if (it != k.literale.end())
                if (auto* t = los(*it->second, teile, i + 1, rest, rest_ab))
                    return t;
            if (k.param && !teile[i].empty())
                if (auto* t = los(*k.param, teile, i + 1, rest, rest_ab))
                    return t;
            if (k.rest) {
                rest_ab = i;
                return k.rest.get();
            }
            return nullptr;
        }
    };
    std::string rest;
    size_t rest_ab = teile.size();
    const Treffer* treffer = Stapel::los(*wurzel_, teile, 0, rest, rest_ab);
    if (treffer && parameter) {
        // The parameter names belong to the method entries; all entries of one node share the
        // segment positions, so the first entry's names serve.
        const auto& eintrag = treffer->methoden.begin()->second;
        for (const auto& [index, name] : eintrag.parameter)
            if (index < teile.size())
                (*parameter)[name] = teile[index];
        if (!eintrag.rest_name.empty()) {
            std::string text;
            for (size_t k = rest_ab; k < teile.size(); ++k) {
                if (k > rest_ab)
                    text += '/';
                text += teile[k];
            }
            (*parameter)[eintrag.rest_name] = std::move(text);
        }
    }
    return treffer;
}

namespace {
const MethodenEintrag* methode_waehlen(const std::map<std::string, MethodenEintrag>& methoden,
                                       std::string_view methode) {
    auto it = methoden.find(std::string(methode));
    if (it == methoden.end() && methode == "HEAD")
        it = methoden.find("GET");
    return it == methoden.end() ? nullptr : &it->second;
}
} // namespace

RoutenOptionen Router::optionen_fuer(std::string_view methode, std::string_view pfad) const {
    if (const Treffer* t = finden(pfad, nullptr, nullptr)) {
        if (const auto* e = methode_waehlen(t->methoden, methode))
            return e->optionen;
        return {};
    }
    return rueckfall_optionen_;
}

Antwort Router::innen(Anfrage& anfrage, ereignisse::ServerZustand& zustand) const {
    anfrage.parameter.clear();
    if (const Treffer* t = finden(anfrage.pfad, &anfrage.parameter, nullptr)) {
        if (const auto* e = methode_waehlen(t->methoden, anfrage.methode))
            return e->handler(anfrage, zustand);
        return Antwort::leer(405);
    }
    if (rueckfall_)
        return rueckfall_(anfrage, zustand);
    return Antwort::leer(404);
}

Antwort Router::bearbeiten(Anfrage& anfrage, ereignisse::ServerZustand& zustand) const {
    // Layers registered later wrap the earlier ones, so the last one sees the request first.
    std::function<Antwort(Anfrage&, size_t)> stufe = [&](Anfrage& a, size_t n) -> Antwort {
        if (n == 0)
            return innen(a, zustand);
        Weiter weiter = [&, n](Anfrage& b) { return stufe(b, n - 1); };
        return schichten_[n - 1](a, weiter);
    };
    try {
        return stufe(anfrage, schichten_.size());
    } catch (...) {
        return ausnahme_antwort(std::current_exception());
    }
}

Antwort ausnahme_antwort(std::exception_ptr fehler) {
    try {
        std::rethrow_exception(fehler);
    } catch (const lib::Fehler& f) {
        nlohmann::ordered_json j;
        j["fehler"] = f.kennung;
        j["meldung"] = f.meldung;
        Antwort a;
        a.status = f.status;
        a.kopfzeilen.emplace_back("content-type", "application/json");
        a.koerper = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        return a;
    } catch (const lib::TextFehler& f) {
        return Antwort::text(f.status, f.text);
    } catch (const SQLite::Exception& e) {
        return ausnahme_antwort(std::make_exception_ptr(lib::datenbank_fehler(e.what())));
    } catch (const std::exception& e) {
        std::string zeile = std::string("intern: ") + e.what() + "\n";
        std::fwrite(zeile.data(), 1, zeile.size(), stderr);
        return ausnahme_antwort(std::make_exception_ptr(lib::Fehler(500, "intern", "Interner Fehler.")));
    }
}

// ---------------------------------------------------------------- listener

struct Lauscher::Innen {
    asio::io_context io{static_cast<int>(std::max(1u, std::thread::hardware_concurrency()))};
    tcp::acceptor acceptor{io};
    const Router* router = nullptr;
    ereignisse::ServerZustand* zustand = nullptr;
};

namespace {

class Verbindung : public std::enable_shared_from_this<Verbindung> {
  public:
    Verbindung(tcp::socket socket, Lauscher::Innen& innen) : strom_(std::move(socket)), innen_(innen) {}

    void starten() {
        asio::dispatch(strom_.get_executor(), [self = shared_from_this()] { self->kopf_lesen(); });
    }

  private:
    void kopf_lesen() {
        parser_.emplace();
        parser_->header_limit(64 * 1024);
        strom_.expires_after(std::chrono::seconds(120));
        bhttp::async_read_header(
            strom_, puffer_, *parser_,
            [self = shared_from_this()](beast::error_code fehler, size_t) { self->kopf_gelesen(fehler); });
    }

    void kopf_gelesen(beast::error_code fehler) {
        if (fehler)
            return schliessen();
        const auto& kopf = parser_->get();
        std::string_view ziel(kopf.target().data(), kopf.target().size());
        std::string_view pfad = ziel.substr(0, ziel.find('?'));
        optionen_ = innen_.router->optionen_fuer(
            std::string_view(kopf.method_string().data(), kopf.method_string().size()), pfad);
        parser_->body_limit(optionen_.koerper_grenze);
        bhttp::async_read(strom_, puffer_, *parser_,
                          [self = shared_from_this()](beast::error_code f, size_t) { self->gelesen(f); });
    }

    void gelesen(beast::error_code fehler) {
        if (fehler == bhttp::error::body_limit) {
            auto antwort = ausnahme_antwort(
                std::make_exception_ptr(lib::Fehler(413, "anfrage_ungueltig", "Anfrage zu groß.")));
            schliessen_nach_ = true;
            return schreiben(std::move(antwort), false);
        }
        if (fehler)
            return schliessen();
        auto anfrage = std::make_shared<Anfrage>();
        auto& roh = parser_->get();
        anfrage->methode = std::string(roh.method_string());
        std::string_view ziel(roh.target().data(), roh.target().size());
        size_t frage = ziel.find('?');
        anfrage->pfad = std::string(ziel.substr(0, frage));
        if (anfrage->pfad.empty())
            anfrage->pfad = "/";
        if (frage != std::string_view::npos)
            anfrage->abfrage = std::string(ziel.substr(frage + 1));
        for (const auto& feld : roh) {
            std::string name(feld.name_string());
            std::transform(name.begin(), name.end(), name.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            anfrage->kopfzeilen.emplace_back(std::move(name), std::string(feld.value()));
        }
        anfrage->koerper = std::move(roh.body());
        beast::error_code ec;
        auto ende = strom_.socket().remote_endpoint(ec);
        if (!ec)
            anfrage->peer =
                ende.address().is_v6() && ende.address().to_v6().is_v4_mapped()
                    ? asio::ip::make_address_v4(asio::ip::v4_mapped, ende.address().to_v6()).to_string()
                    : ende.address().to_string();
        bool halten = roh.keep_alive();
        bool kopf_nur = anfrage->methode == "HEAD";
        strom_.expires_never();
        if (optionen_.blockierend) {
            lib::im_hintergrund([self = shared_from_this(), anfrage, halten, kopf_nur] {
                Antwort antwort = self->innen_.router->bearbeiten(*anfrage, *self->innen_.zustand);
                asio::post(self->strom_.get_executor(),
                           [self, antwort = std::move(antwort), halten, kopf_nur]() mutable {
                               self->schliessen_nach_ = !halten;
                               self->schreiben(std::move(antwort), kopf_nur);
                           });
            });
            return;
        }
        Antwort antwort = innen_.router->bearbeiten(*anfrage, *innen_.zustand);
        schliessen_nach_ = !halten;
        schreiben(std::move(antwort), kopf_nur);
    }

    // A streamed answer: the head with chunked transfer encoding, then the producer on a worker
    // thread writes each piece as one chunk and waits until it is sent.
    class Schreiber : public StromSchreiber {
      public:
        explicit Schreiber(std::shared_ptr<Verbindung> v) : v_(std::move(v)) {}
        bool schreiben(std::string teil) override {
            if (kaputt_)
                return false;
            auto daten = std::make_shared<std::string>(std::move(teil));
            auto fertig = std::make_shared<std::promise<bool>>();
            auto ergebnis = fertig->get_future();
            asio::post(v_->strom_.get_executor(), [v = v_, daten, fertig] {
                asio::async_write(v->strom_, bhttp::make_chunk(asio::buffer(*daten)),
                                  [daten, fertig](beast::error_code f, size_t) { fertig->set_value(!f); });
            });
            kaputt_ = !ergebnis.get();
            return !kaputt_;
        }

      private:
        std::shared_ptr<Verbindung> v_;
        bool kaputt_ = false;
    };

    void strom_senden(Antwort antwort) {
        auto res = std::make_shared<bhttp::response<bhttp::empty_body>>();
        res->version(11);
        res->result(static_cast<bhttp::status>(antwort.status));
        for (auto& [name, wert] : antwort.kopfzeilen)
            res->insert(name, wert);
        res->chunked(true);
        res->keep_alive(false);
        auto serialisierer = std::make_shared<bhttp::response_serializer<bhttp::empty_body>>(*res);
        auto erzeuger = std::make_shared<std::function<void(StromSchreiber&)>>(std::move(antwort.strom));
        strom_.expires_never();
        bhttp::async_write_header(
            strom_, *serialisierer,
            [self = shared_from_this(), res, serialisierer, erzeuger](beast::error_code fehler, size_t) {
                if (fehler)
                    return self->schliessen();
                lib::im_hintergrund([self, erzeuger] {
                    Schreiber schreiber(self);
                    try {
                        (*erzeuger)(schreiber);
                    } catch (const std::exception& e) {
                        std::fprintf(stderr, "strom: %s\n", e.what());
                    }
                    asio::post(self->strom_.get_executor(), [self] {
                        asio::async_write(self->strom_, bhttp::make_chunk_last(),
                                          [self](beast::error_code, size_t) { self->schliessen(); });
                    });
                });
            });
    }

    void schreiben(Antwort antwort, bool kopf_nur) {
        if (antwort.strom && !kopf_nur)
            return strom_senden(std::move(antwort));
        auto res = std::make_shared<bhttp::response<bhttp::string_body>>();
        res->version(11);
        res->result(static_cast<bhttp::status>(antwort.status));
        for (auto& [name, wert] : antwort.kopfzeilen)
            res->insert(name, wert);
        res->body() = std::move(antwort.koerper);
        res->prepare_payload();
        if (kopf_nur) {
            auto laenge = res->body().size();
            res->body().clear();
            res->content_length(laenge);
        }
        res->keep_alive(!schliessen_nach_);
        strom_.expires_after(std::chrono::seconds(120));
        bhttp::async_write(strom_, *res, [self = shared_from_this(), res](beast::error_code fehler, size_t) {
            if (fehler || self->schliessen_nach_)
                return self->schliessen();
            self->kopf_lesen();
        });
    }

    void schliessen() {
        beast::error_code ec;
        strom_.socket().shutdown(tcp::socket::shutdown_send, ec);
        strom_.socket().close(ec);
    }

    beast::tcp_stream strom_;
    beast::flat_buffer puffer_;
    std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
    RoutenOptionen optionen_;
    Lauscher::Innen& innen_;
    bool schliessen_nach_ = false;
};

void annehmen(Lauscher::Innen& innen) {
    innen.acceptor.async_accept(asio::make_strand(innen.io),
                                [&innen](beast::error_code fehler, tcp::socket socket) {
                                    if (fehler == asio::error::operation_aborted)
                                        return;
                                    if (!fehler) {
                                        beast::error_code ec;
                                        socket.set_option(tcp::no_delay(true), ec);
                                        std::make_shared<Verbindung>(std::move(socket), innen)->starten();
                                    }
                                    annehmen(innen);
                                });
}

} // namespace

Lauscher::Lauscher(std::unique_ptr<Innen> innen) : innen_(std::move(innen)) {}
Lauscher::~Lauscher() = default;
Lauscher::Lauscher(Lauscher&&) noexcept = default;

std::variant<Lauscher, std::string> Lauscher::binden(const std::string& adresse) {
    auto innen = std::make_unique<Innen>();
    std::vector<tcp::endpoint> ziele;
    std::string letzter_fehler = "keine Adresse gefunden";
    size_t doppelpunkt = adresse.rfind(':');
    std::string host = doppelpunkt == std::string::npos ? adresse : adresse.substr(0, doppelpunkt);
    std::string port = doppelpunkt == std::string::npos ? "" : adresse.substr(doppelpunkt + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    beast::error_code ec;
    auto ip = asio::ip::make_address(host, ec);
    bool port_ok = !port.empty() && port.size() <= 5 &&
                   std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
                   std::stoul(port) <= 65535;
    if (!ec && port_ok) {
        ziele.emplace_back(ip, static_cast<uint16_t>(std::stoul(port)));
    } else {
        tcp::resolver resolver(innen->io);
        auto ergebnisse = resolver.resolve(host, port, ec);
        if (ec)
            letzter_fehler = ec.message();
        else
            for (const auto& e : ergebnisse)
                ziele.push_back(e.endpoint());
    }
    for (const auto& ziel : ziele) {
        tcp::acceptor acceptor(innen->io);
        acceptor.open(ziel.protocol(), ec);
        if (!ec)
            acceptor.set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec)
            acceptor.bind(ziel, ec);
        if (!ec)
            acceptor.listen(asio::socket_base::max_listen_connections, ec);
        if (ec) {
            letzter_fehler = ec.message();
            continue;
        }
        innen->acceptor = std::move(acceptor);
        return Lauscher(std::move(innen));
    }
    return letzter_fehler;
}

uint16_t Lauscher::port() const {
    beast::error_code ec;
    return innen_->acceptor.local_endpoint(ec).port();
}

void Lauscher::bedienen(const Router& router, ereignisse::ServerZustand& zustand, unsigned threads) {
    innen_->router = &router;
    innen_->zustand = &zustand;
    if (threads == 0)
        threads = std::max(1u, std::thread::hardware_concurrency());
    annehmen(*innen_);
    std::vector<std::thread> weitere;
    for (unsigned i = 1; i < threads; ++i)
        weitere.emplace_back([this] { innen_->io.run(); });
    innen_->io.run();
    for (auto& t : weitere)
        t.join();
}

void Lauscher::beenden() {
    innen_->io.stop();
}

} // namespace http
