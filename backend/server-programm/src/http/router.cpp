// The request and answer values, the router with path parameters and request layers, and the
// answer to a handler's exception. Knows nothing of the network library.
#include "http/http.hpp"

#include "lib/lib.hpp"

#include <algorithm>
#include <cstdio>
#include <map>
#include <stdexcept>

#include <SQLiteCpp/Exception.h>
#include <nlohmann/json.hpp>

namespace http {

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
    if (anderer.host_optionen_ && !host_optionen_)
        host_optionen_ = std::move(anderer.host_optionen_);
    return *this;
}

Router& Router::host_optionen(HostOptionen wahl) {
    host_optionen_ = std::move(wahl);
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

RoutenOptionen Router::optionen_fuer(std::string_view methode, std::string_view pfad,
                                     std::string_view host) const {
    if (host_optionen_)
        if (auto o = host_optionen_(host))
            return *o;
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
        return ausnahme_antwort(std::make_exception_ptr(lib::datenbank_fehler(e.what(), e.getErrorCode())));
    } catch (const std::exception& e) {
        std::string zeile = std::string("intern: ") + e.what() + "\n";
        std::fwrite(zeile.data(), 1, zeile.size(), stderr);
        return ausnahme_antwort(std::make_exception_ptr(lib::Fehler(500, "intern", "Interner Fehler.")));
    }
}

} // namespace http
