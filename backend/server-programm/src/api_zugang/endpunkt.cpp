// The per-user endpoint on the API host: the address grammar, the gates every keyed request passes,
// the request log that watches the answer, the public model lists, and the two ways a request is
// served: the account's engine (streamed through piece by piece) and the subscription pool.
#include "api_zugang/api_zugang.hpp"

#include "engine/engine.hpp"
#include "ereignisse/ereignisse.hpp"
#include "modelle/modelle.hpp"
#include "zugang/zugang.hpp"

#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <future>
#include <mutex>

namespace api_zugang {

using json = nlohmann::json;

namespace {

constexpr size_t KOERPER_MAX = 48u * 1024 * 1024;
constexpr size_t LISTE_MAX = 4u * 1024 * 1024;
constexpr size_t KOPIE_MAX = 8u * 1024 * 1024;
constexpr size_t SCHWANZ_MAX = 64u * 1024;
constexpr const char* ABGEBROCHEN = "Der Lauf wurde abgebrochen.";

Dienste& dienste() {
    static Dienste* d = new Dienste();
    return *d;
}

std::vector<std::string> anbieter_des_kontos(db::Datenbank::Sperre& db, const std::string& konto_id) {
    if (!dienste().nutzbare_anbieter)
        return {};
    try {
        return dienste().nutzbare_anbieter(db, konto_id);
    } catch (const std::exception&) {
        return {};
    }
}

// ---------------------------------------------------------------- request log

class ApiAnfrage {
  public:
    ApiAnfrage(ereignisse::ServerZustand zustand, std::string konto_id, std::string schluessel_id,
               std::string methode, std::string pfad, std::string ip)
        : zustand_(std::move(zustand)), konto_id_(std::move(konto_id)),
          schluessel_id_(std::move(schluessel_id)), zeit_(lib::jetzt_text()), methode_(std::move(methode)),
          pfad_(std::move(pfad)), ip_(std::move(ip)), start_(std::chrono::steady_clock::now()) {}
    ApiAnfrage(const ApiAnfrage&) = delete;
    ApiAnfrage& operator=(const ApiAnfrage&) = delete;
    ~ApiAnfrage() { schreiben(); }

    std::optional<std::string> modell;
    bool stream = false;
    uint16_t status = 0;
    const char* weg = "";

    void beobachten(std::string_view stueck) {
        if (!stueck.empty() && !erster_ms_)
            erster_ms_ = vergangen_ms();
        if (!stream && status <= 399) {
            if (aufgegeben_)
                return;
            if (kopie_.size() + stueck.size() > KOPIE_MAX) {
                kopie_.clear();
                kopie_.shrink_to_fit();
                aufgegeben_ = true;
                return;
            }
            kopie_.append(stueck);
            return;
        }
        kopie_.append(stueck);
        if (kopie_.size() > SCHWANZ_MAX)
            kopie_.erase(0, kopie_.size() - SCHWANZ_MAX);
    }
    void fehler_setzen(std::string_view text) { fehler_ = lib::zeichen_anfang(text, 300); }

  private:
    int64_t vergangen_ms() const {
        auto d = std::chrono::steady_clock::now() - start_;
        return std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
    }
    // Runs when the answer is over (sent, dropped or never built); never throws.
    void schreiben() noexcept {
        try {
            const int64_t dauer = vergangen_ms();
            Verbrauch v;
            if (status <= 399 && !kopie_.empty())
                v = verbrauch_lesen(kopie_, stream);
            std::optional<std::string> fehler = fehler_;
            if (!fehler && status > 399 && !kopie_.empty())
                fehler = lib::zeichen_anfang(modelle::utf8_ersetzen(kopie_), 300);
            auto db = zustand_.db();
            // The log is kept for statistics: no request waits for it to reach the disk.
            db.ohne_warten();
            auto& s =
                db.sql("INSERT INTO api_anfragen(id, konto_id, schluessel_id, zeit, methode, pfad, modell, "
                       "stream, dauer_ms, erster_ms, tokens_ein, tokens_aus, status, ip, fehler, weg) VALUES "
                       "(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16)");
            auto optional_binden = [&s](int n, const auto& wert) {
                if (wert)
                    s.bind(n, *wert);
                else
                    s.bind(n);
            };
            s.bind(1, lib::zufall_kennung(10));
            s.bind(2, konto_id_);
            s.bind(3, schluessel_id_);
            s.bind(4, zeit_);
            s.bind(5, methode_);
            s.bind(6, pfad_);
            optional_binden(7, modell);
            s.bind(8, stream ? 1 : 0);
            s.bind(9, dauer);
            optional_binden(10, erster_ms_);
            optional_binden(11, v.ein);
            optional_binden(12, v.aus);
            s.bind(13, static_cast<int>(status));
            s.bind(14, ip_);
            optional_binden(15, fehler);
            s.bind(16, weg);
            s.exec();
        } catch (...) {
        }
    }

    ereignisse::ServerZustand zustand_;
    std::string konto_id_, schluessel_id_, zeit_, methode_, pfad_, ip_;
    std::chrono::steady_clock::time_point start_;
    std::optional<int64_t> erster_ms_;
    std::optional<std::string> fehler_;
    std::string kopie_;
    bool aufgegeben_ = false;
};
using Aufzeichnung = std::unique_ptr<ApiAnfrage>;

// A streamed body that shows every piece to the request log; the log row is written when the
// body is dropped, and the inner body (the engine's answer, the pool run) goes with it.
class BeobachteterStrom : public http::Strom {
  public:
    BeobachteterStrom(std::shared_ptr<http::Strom> innen, Aufzeichnung aufz)
        : innen_(std::move(innen)), aufz_(std::move(aufz)) {}
    ~BeobachteterStrom() override {
        // The upstream stops first, then the row is written.
        innen_.reset();
        aufz_.reset();
    }
    Stand naechstes(std::string& teil) override {
        Stand s = innen_->naechstes(teil);
        if (s == Stand::teil)
            aufz_->beobachten(teil);
        else if (s == Stand::ende)
            if (auto f = innen_->abbruch())
                aufz_->fehler_setzen(*f);
        return s;
    }
    void wecken(std::function<void()> wecker) override { innen_->wecken(std::move(wecker)); }
    std::chrono::milliseconds takt() const override { return innen_->takt(); }
    std::optional<std::string> abbruch() const override { return innen_->abbruch(); }

  private:
    std::shared_ptr<http::Strom> innen_;
    Aufzeichnung aufz_;
};

// The body of a stream, waiting where it must; reading stops at the piece that takes it beyond
// `grenze` (0: no bound).
std::string ganz_lesen(http::Strom& strom, size_t grenze) {
    std::string alles, teil;
    for (;;) {
        auto stand = strom.naechstes(teil);
        if (stand == http::Strom::Stand::ende)
            return alles;
        if (stand == http::Strom::Stand::teil) {
            alles += teil;
            if (grenze && alles.size() > grenze)
                return alles;
            continue;
        }
        auto geweckt = std::make_shared<std::promise<void>>();
        auto f = geweckt->get_future();
        auto einmal = std::make_shared<std::once_flag>();
        strom.wecken([geweckt, einmal] { std::call_once(*einmal, [&] { geweckt->set_value(); }); });
        f.wait();
    }
}

// ---------------------------------------------------------------- answers

http::Antwort json_antwort(std::string text, uint16_t status = 200) {
    http::Antwort a;
    a.status = status;
    a.kopfzeilen.emplace_back("content-type", "application/json");
    a.koerper = std::move(text);
    return a;
}

http::Antwort fehler_weitergeben(ApiAnfrage& aufz, uint16_t status, std::string_view code,
                                 std::string_view text) {
    const uint16_t antwort_status = status >= 100 && status <= 999 ? status : 502;
    aufz.status = antwort_status;
    aufz.fehler_setzen(text);
    return fehler_openai(antwort_status, status == 429 || status == 402 ? "rate_limit_error" : "server_error",
                         code, text);
}

std::string engine_fehlertext(const std::string& fehler) {
    if (fehler == KEINE_ENGINE || fehler == NICHT_ERREICHBAR)
        return fehler;
    return std::string(NICHT_ERREICHBAR) + " (" + fehler + ")";
}

constexpr std::string_view HTML_SEITE =
    "<!doctype html><html lang=\"de\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
    "content=\"width=device-width,initial-scale=1\"><title>Engine nicht erreichbar</title><style>"
    "body{font-family:system-ui,sans-serif;margin:0;display:grid;place-items:center;min-height:100vh;"
    "background:#111;color:#eee}main{max-width:32rem;padding:1.5rem}h1{font-size:1.4rem}p{color:#aaa;"
    "line-height:1.5}</style></head><body><main><h1>Engine nicht erreichbar</h1><p>Die Engine dieses "
    "Benutzers ist gerade nicht verbunden oder aus. Bitte in einer Minute noch einmal "
    "laden.</p></main></body></html>";

http::Antwort html_fehler(uint16_t status) {
    http::Antwort a;
    a.status = status;
    a.kopfzeilen.emplace_back("content-type", "text/html; charset=utf-8");
    a.kopfzeilen.emplace_back("cache-control", "no-store");
    a.koerper = std::string(HTML_SEITE);
    return a;
}

bool kopfname_gueltig(std::string_view name) {
    if (name.empty())
        return false;
    for (unsigned char c : name)
        if (!(std::isalnum(c) ||
              std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos))
            return false;
    return true;
}
bool kopfwert_gueltig(std::string_view wert) {
    for (unsigned char c : wert)
        if ((c < 0x20 && c != '\t') || c == 0x7f)
            return false;
    return true;
}

// The engine's headers that may go on to the caller.
void kopf_uebernehmen(http::Antwort& a, const bruecke::Kopf& kopf, bool auch_proxy) {
    static constexpr std::string_view WEG[] = {
        "te",         "upgrade",        "trailer",          "connection",
        "keep-alive", "content-length", "content-encoding", "transfer-encoding"};
    for (const auto& [name, wert] : kopf) {
        if (std::find(std::begin(WEG), std::end(WEG), name) != std::end(WEG))
            continue;
        if (auch_proxy && (name == "proxy-authenticate" || name == "proxy-authorization"))
            continue;
        if (!kopfname_gueltig(name) || !kopfwert_gueltig(wert))
            continue;
        a.kopfzeilen.emplace_back(name, wert);
    }
}

// ---------------------------------------------------------------- pool answers

std::string stueck(const std::string& id, const std::string& modell, json delta, const json& grund,
                   const std::optional<json>& nutzung) {
    json j = {
        {"choices", json::array({{{"delta", std::move(delta)}, {"finish_reason", grund}, {"index", 0}}})},
        {"created", static_cast<int64_t>(std::time(nullptr))},
        {"id", id},
        {"model", modell},
        {"object", "chat.completion.chunk"}};
    if (nutzung)
        j["usage"] = *nutzung;
    return "data: " + j.dump(-1, ' ', false, json::error_handler_t::replace) + "\n\n";
}

json nutzung_json(uint64_t ein, uint64_t aus) {
    constexpr uint64_t GROESSTE = static_cast<uint64_t>(INT64_MAX);
    const int64_t e = static_cast<int64_t>(std::min(ein, GROESSTE)),
                  a = static_cast<int64_t>(std::min(aus, GROESSTE));
    return {{"completion_tokens", a}, {"prompt_tokens", e}, {"total_tokens", e + a}};
}

json aufruf_json(const AboEreignis::Werkzeug& w) {
    return {
        {"function",
         {{"arguments", w.argumente.dump(-1, ' ', false, json::error_handler_t::replace)}, {"name", w.name}}},
        {"id", w.id},
        {"type", "function"}};
}

struct SseZustand {
    std::string id, modell;
    size_t aufrufe = 0;
    bool werkzeug = false;
};

// The pieces of one run event and whether the stream ends with it.
std::pair<std::string, bool> ereignis_zu_sse(const AboEreignis& e, SseZustand& z) {
    if (auto* t = std::get_if<AboEreignis::Text>(&e.wert))
        return {stueck(z.id, z.modell, {{"content", t->text}}, nullptr, std::nullopt), false};
    if (auto* w = std::get_if<AboEreignis::Werkzeug>(&e.wert)) {
        json aufruf = aufruf_json(*w);
        aufruf["index"] = z.aufrufe++;
        z.werkzeug = true;
        return {
            stueck(z.id, z.modell, {{"tool_calls", json::array({std::move(aufruf)})}}, nullptr, std::nullopt),
            false};
    }
    if (auto* f = std::get_if<AboEreignis::Ende>(&e.wert))
        return {stueck(z.id, z.modell, json::object(), (f->werkzeuge || z.werkzeug) ? "tool_calls" : "stop",
                       nutzung_json(f->ein, f->aus)) +
                    "data: [DONE]\n\n",
                true};
    const auto& f = std::get<AboEreignis::Fehler>(e.wert);
    json j = {
        {"error", {{"code", f.code}, {"message", f.text}, {"status", f.status}, {"type", "server_error"}}}};
    return {"data: " + j.dump(-1, ' ', false, json::error_handler_t::replace) + "\n\ndata: [DONE]\n\n", true};
}

// The streamed pool answer: the queued first pieces, then one piece per run event.
class SseStrom : public http::Strom {
  public:
    SseStrom(std::unique_ptr<AboKanal> kanal, SseZustand z, std::deque<std::string> erste, bool fertig)
        : kanal_(std::move(kanal)), z_(std::move(z)), erste_(std::move(erste)), fertig_(fertig) {}
    Stand naechstes(std::string& teil) override {
        if (!erste_.empty()) {
            teil = std::move(erste_.front());
            erste_.pop_front();
            return Stand::teil;
        }
        if (fertig_)
            return Stand::ende;
        AboEreignis e;
        switch (kanal_->versuchen(e)) {
        case AboKanal::Stand::leer:
            return Stand::warten;
        case AboKanal::Stand::zu:
            fertig_ = true;
            teil = "data: [DONE]\n\n";
            return Stand::teil;
        case AboKanal::Stand::wert:
            break;
        }
        auto [text, ende] = ereignis_zu_sse(e, z_);
        fertig_ = ende;
        teil = std::move(text);
        return Stand::teil;
    }
    void wecken(std::function<void()> wecker) override {
        if (!erste_.empty() || fertig_)
            return wecker();
        kanal_->wecken_bei(std::move(wecker));
    }

  private:
    std::unique_ptr<AboKanal> kanal_;
    SseZustand z_;
    std::deque<std::string> erste_;
    bool fertig_;
};

// ---------------------------------------------------------------- the request

struct Anfrage {
    Anfrage(http::Anfrage& roh, ereignisse::ServerZustand& zustand, std::string rest)
        : roh(roh), zustand(zustand), client_ip(anmeldung::client_ip(roh)), rest(std::move(rest)) {}

    http::Anfrage& roh;
    ereignisse::ServerZustand& zustand;
    std::string client_ip;
    std::string rest;
    std::optional<std::string> abfrage;
    SchluesselZeile schluessel;
    Modellfilter filter;
    const http::Kopfzeilen* kopf = nullptr; // the caller's headers, filtered on the way to the engine
    json wert;                              // the body read as JSON (null when it is none)
    std::string body;
    bool json_gelesen = false;
    bool engine_aus = false;
    Aufzeichnung aufz;

    // The answer of the request; its status goes into the log, a whole body is shown to it.
    http::Antwort fertig(http::Antwort a) {
        if (aufz) {
            aufz->status = a.status;
            if (!a.strom)
                aufz->beobachten(a.koerper);
        }
        return a;
    }
    http::Antwort fehler(uint16_t status, std::string_view typ, std::string_view code,
                         std::string_view text) {
        return fertig(fehler_openai(status, typ, code, text));
    }
};

std::vector<std::string> segmente(std::string_view pfad) {
    while (!pfad.empty() && pfad.front() == '/')
        pfad.remove_prefix(1);
    std::vector<std::string> teile;
    for (int i = 0; i < 2; ++i) {
        size_t s = pfad.find('/');
        if (s == std::string_view::npos)
            break;
        teile.emplace_back(pfad.substr(0, s));
        pfad.remove_prefix(s + 1);
    }
    teile.emplace_back(pfad);
    return teile;
}

std::string ohne_schraegstriche_hinten(std::string_view text) {
    while (!text.empty() && text.back() == '/')
        text.remove_suffix(1);
    return std::string(text);
}

// The engine's model entries, or nothing when the engine gives no list.
std::optional<std::vector<json>> engine_modelle_holen(const ereignisse::ServerZustand& zustand,
                                                      const std::string& konto_id,
                                                      const http::Kopfzeilen& kopf, bool hauptnutzer) {
    auto e = engine_weiterleiten(zustand, konto_id, "GET", "/v1/models", std::nullopt, kopf, "", hauptnutzer);
    auto* a = std::get_if<0>(&e);
    if (!a || a->status < 200 || a->status > 299 || !a->body)
        return std::nullopt;
    std::string body = ganz_lesen(*a->body, LISTE_MAX);
    if (body.size() > LISTE_MAX)
        return std::nullopt;
    json j = json::parse(body, nullptr, false);
    if (!j.is_object() || !j.contains("data") || !j["data"].is_array())
        return std::nullopt;
    return j["data"].get<std::vector<json>>();
}

// ---------------------------------------------------------------- public model addresses

http::Antwort oeffentlich(http::Anfrage& roh, ereignisse::ServerZustand& zustand, const std::string& benutzer,
                          std::string_view engine_pfad) {
    const bool html = engine_pfad == "/models";
    auto fehler = [&](uint16_t status, std::string_view typ, std::string_view code, std::string_view text) {
        return html ? html_fehler(status) : fehler_openai(status, typ, code, text);
    };
    if (!fenster_pruefen("pub:" + anmeldung::client_ip(roh), 60))
        return fehler_openai(429, "rate_limit_error", "zu_viele_anfragen",
                             "Zu viele Anfragen, bitte warten.");
    std::optional<std::pair<std::string, bool>> konto;
    try {
        auto db = zustand.lesen();
        auto& s = db.sql(
            "SELECT id, hauptnutzer FROM konten WHERE lower(anzeigename)=lower(?1) AND gesperrt_at IS NULL");
        s.bind(1, benutzer);
        if (s.executeStep())
            konto.emplace(s.getColumn(0).getString(), s.getColumn(1).getInt64() == 1);
    } catch (const std::exception&) {
    }
    if (!konto)
        return fehler(404, "invalid_request_error", "benutzer_unbekannt", "Benutzer unbekannt.");
    // Without a key nothing of the caller goes to the engine: neither its headers nor its query.
    auto e =
        engine_weiterleiten(zustand, konto->first, "GET", engine_pfad, std::nullopt, {}, "", konto->second);
    if (auto* f = std::get_if<1>(&e))
        return fehler(503, "server_error", "engine_nicht_erreichbar", engine_fehlertext(*f));
    auto& ea = std::get<0>(e);
    http::Antwort a;
    a.status = ea.status >= 100 && ea.status <= 999 ? ea.status : 502;
    kopf_uebernehmen(a, ea.kopf, false);
    a.koerper = ea.body ? ganz_lesen(*ea.body, LISTE_MAX) : std::string();
    if (!html && a.status >= 200 && a.status <= 299) {
        Modellfilter filter;
        {
            auto db = zustand.lesen();
            filter = modellfilter_laden(db, konto->first, std::nullopt);
        }
        if (auto neu = modellliste_filtern(a.koerper, filter))
            a.koerper = std::move(*neu);
    }
    return a;
}

// ---------------------------------------------------------------- ways

// The keyed model list; nothing when neither the engine nor the pool has a model to list.
std::optional<http::Antwort> keyed_liste(Anfrage& r, std::vector<json> engine_eintraege, bool engine_da) {
    json daten = json::array();
    for (auto& e : engine_eintraege)
        daten.push_back(std::move(e));
    auto vorhanden = [&](const std::string& id) {
        for (const auto& e : daten)
            if (e.is_object())
                if (auto i = e.find("id"); i != e.end() && i->is_string() && i->get<std::string>() == id)
                    return true;
        return false;
    };
    bool pool = false;
    {
        auto db = r.zustand.lesen();
        for (const auto& anbieter : anbieter_des_kontos(db, r.schluessel.konto_id))
            for (const auto& m : modelle::modelle_fuer_anbieter(db.verbindung(), anbieter)) {
                pool = true;
                if (!vorhanden(m))
                    daten.push_back({{"created", 0}, {"id", m}, {"object", "model"}, {"owned_by", anbieter}});
            }
    }
    if (!engine_da && !pool)
        return std::nullopt;
    json gefiltert = json::array();
    for (auto& e : daten) {
        if (e.is_object())
            if (auto i = e.find("id");
                i != e.end() && i->is_string() && !modell_erlaubt(r.filter, i->get<std::string>()))
                continue;
        gefiltert.push_back(std::move(e));
    }
    r.aufz->weg = "abo";
    return r.fertig(json_antwort(json{{"data", std::move(gefiltert)}, {"object", "list"}}.dump(
        -1, ' ', false, json::error_handler_t::replace)));
}

http::Antwort engine_weg(Anfrage& r) {
    if (r.roh.methode == "POST" && r.json_gelesen &&
        (r.rest == "completions" || r.rest == "chat/completions")) {
        auto ergebnis = direkt_modus::sampling_abbilden(r.wert);
        if (auto* nein = std::get_if<direkt_modus::SamplingAblehnung>(&ergebnis))
            return r.fehler(400, "invalid_request_error", "api_feld", nein->text);
        if (std::get<bool>(ergebnis))
            r.body = r.wert.dump(-1, ' ', false, json::error_handler_t::replace);
    }
    auto e = engine_weiterleiten(r.zustand, r.schluessel.konto_id, r.roh.methode, "/v1/" + r.rest, r.abfrage,
                                 *r.kopf, std::move(r.body), r.schluessel.hauptnutzer);
    if (auto* f = std::get_if<1>(&e)) {
        r.aufz->fehler_setzen(*f);
        return r.fehler(503, "server_error", "engine_nicht_erreichbar", engine_fehlertext(*f));
    }
    auto& ea = std::get<0>(e);
    http::Antwort a;
    a.status = ea.status >= 100 && ea.status <= 999 ? ea.status : 502;
    r.aufz->status = a.status;
    r.aufz->weg = ea.weg;
    kopf_uebernehmen(a, ea.kopf, true);
    a.kopfzeilen.emplace_back("x-accel-buffering", "no");
    if (!ea.body)
        return r.fertig(std::move(a));
    if (r.rest == "models" && a.status >= 200 && a.status <= 299 && r.filter.beschraenkt()) {
        a.koerper = ganz_lesen(*ea.body, 0);
        if (auto f = ea.body->abbruch())
            r.aufz->fehler_setzen(*f);
        if (auto neu = modellliste_filtern(a.koerper, r.filter))
            a.koerper = std::move(*neu);
        return r.fertig(std::move(a));
    }
    a.strom = std::make_shared<BeobachteterStrom>(std::move(ea.body), std::move(r.aufz));
    return a;
}

http::Antwort pool_weg(Anfrage& r, const std::pair<std::string, std::string>& route) {
    r.aufz->weg = "abo";
    const json& k = r.wert;
    const bool streamen = k.is_object() && k.contains("stream") && k["stream"] == true;
    if (!dienste().abo_starten)
        return r.fehler(502, "server_error", "abo_abgebrochen", ABGEBROCHEN);
    auto start = dienste().abo_starten(r.zustand, r.schluessel.konto_id, route.first, k, route.second);
    if (auto* f = std::get_if<1>(&start))
        return r.fehler(400, "invalid_request_error", f->first, f->second);
    auto kanal = std::move(std::get<0>(start));
    SseZustand z{.id = "chatcmpl-" + lib::zufall_kennung(12), .modell = route.second};

    AboEreignis e;
    if (streamen) {
        if (!kanal->warten(e))
            return r.fertig(fehler_weitergeben(*r.aufz, 502, "abo_abgebrochen", ABGEBROCHEN));
        if (auto* f = std::get_if<AboEreignis::Fehler>(&e.wert))
            return r.fertig(fehler_weitergeben(*r.aufz, f->status, f->code, f->text));
        std::deque<std::string> erste;
        erste.push_back(stueck(z.id, z.modell, {{"role", "assistant"}}, nullptr, std::nullopt));
        auto [text, ende] = ereignis_zu_sse(e, z);
        erste.push_back(std::move(text));
        r.aufz->status = 200;
        http::Antwort a;
        a.kopfzeilen = {{"content-type", "text/event-stream"},
                        {"cache-control", "no-cache"},
                        {"x-accel-buffering", "no"}};
        a.strom = std::make_shared<BeobachteterStrom>(
            std::make_shared<SseStrom>(std::move(kanal), std::move(z), std::move(erste), ende),
            std::move(r.aufz));
        return a;
    }
    std::string text;
    json aufrufe = json::array();
    while (kanal->warten(e)) {
        if (auto* t = std::get_if<AboEreignis::Text>(&e.wert)) {
            text += t->text;
        } else if (auto* w = std::get_if<AboEreignis::Werkzeug>(&e.wert)) {
            aufrufe.push_back(aufruf_json(*w));
        } else if (auto* f = std::get_if<AboEreignis::Fehler>(&e.wert)) {
            return r.fertig(fehler_weitergeben(*r.aufz, f->status, f->code, f->text));
        } else {
            const auto& ende = std::get<AboEreignis::Ende>(e.wert);
            json nachricht = {{"content", text}, {"role", "assistant"}};
            const bool werkzeuge = ende.werkzeuge || !aufrufe.empty();
            if (!aufrufe.empty())
                nachricht["tool_calls"] = std::move(aufrufe);
            json antwort = {{"choices", json::array({{{"finish_reason", werkzeuge ? "tool_calls" : "stop"},
                                                      {"index", 0},
                                                      {"message", std::move(nachricht)}}})},
                            {"created", static_cast<int64_t>(std::time(nullptr))},
                            {"id", z.id},
                            {"model", z.modell},
                            {"object", "chat.completion"},
                            {"usage", nutzung_json(ende.ein, ende.aus)}};
            return r.fertig(json_antwort(antwort.dump(-1, ' ', false, json::error_handler_t::replace)));
        }
    }
    r.aufz->fehler_setzen(ABGEBROCHEN);
    return r.fehler(502, "server_error", "abo_abgebrochen", ABGEBROCHEN);
}

const std::string NICHT_GEFUNDEN_TEXT = "Adresse: /<benutzer>/v1/models, /<benutzer>/v1/chat/completions, "
                                        "/<benutzer>/v1/completions, /<benutzer>/v1/embeddings";

// Only what an OpenAI-compatible client asks for goes on to the engine.
bool weiterleitbar(std::string_view methode, std::string_view rest) {
    if (methode == "GET" || methode == "HEAD")
        return rest == "models" || (rest.starts_with("models/") && rest.size() > 7);
    if (methode == "POST")
        return rest == "chat/completions" || rest == "completions" || rest == "embeddings";
    return false;
}

http::Antwort nutzer_api_innen(http::Anfrage& roh, ereignisse::ServerZustand& zustand) {
    const auto teile = segmente(roh.pfad);
    const auto schluessel_text = bearer_lesen(roh.kopfzeilen);

    // Public model addresses.
    if (roh.methode == "GET" && !teile[0].empty() && !schluessel_text && teile.size() >= 2) {
        const std::string dritter = teile.size() == 3 ? ohne_schraegstriche_hinten(teile[2]) : std::string();
        std::string_view pfad;
        if (teile[1] == "v1" && dritter.empty())
            pfad = "/v1";
        else if (teile[1] == "v1" && dritter == "models")
            pfad = "/v1/models";
        else if (teile[1] == "models" && dritter.empty())
            pfad = "/models";
        if (!pfad.empty())
            return oeffentlich(roh, zustand, benutzer_dekodieren(teile[0]), pfad);
    }

    // 1. Address.
    if (teile.size() < 3 || teile[1] != "v1" || teile[0].empty() ||
        ohne_schraegstriche_hinten(teile[2]).empty())
        return fehler_openai(404, "invalid_request_error", "nicht_gefunden", NICHT_GEFUNDEN_TEXT);
    Anfrage r(roh, zustand, ohne_schraegstriche_hinten(teile[2]));
    const std::string benutzer = benutzer_dekodieren(teile[0]);
    if (!roh.abfrage.empty())
        r.abfrage = "?" + roh.abfrage;
    // 2. Key.
    if (!schluessel_text)
        return fehler_openai(401, "invalid_request_error", "kein_schluessel",
                             "API-Schluessel fehlt: Header „Authorization: Bearer <schluessel>“.");
    // 3. and 4. Lookup, last use, model filter.
    {
        std::optional<SchluesselZeile> zeile;
        {
            auto db = zustand.db();
            zeile = schluessel_finden(db, lib::sha256_hex(*schluessel_text), benutzer);
            if (zeile) {
                db.ohne_warten();
                try {
                    auto& s = db.sql("UPDATE api_schluessel SET zuletzt_at=?1 WHERE id=?2");
                    s.bind(1, lib::jetzt_text());
                    s.bind(2, zeile->schluessel_id);
                    s.exec();
                } catch (const std::exception&) {
                }
                r.filter = modellfilter_laden(db, zeile->konto_id, zeile->modelle);
            }
        }
        if (!zeile) {
            if (!fenster_pruefen("ip:" + r.client_ip, 30))
                return fehler_openai(429, "rate_limit_error", "zu_viele_versuche",
                                     "Zu viele ungueltige Versuche, bitte warten.");
            return fehler_openai(401, "invalid_request_error", "falscher_schluessel",
                                 "API-Schluessel ungueltig fuer diesen Benutzer.");
        }
        r.schluessel = std::move(*zeile);
    }
    // 5. Requests per minute.
    uint64_t limit_pro_minute = 120;
    {
        auto db = zustand.lesen();
        try {
            if (auto wert = db::einstellung_lesen(db.verbindung(), "api.limit_pro_minute"))
                limit_pro_minute = lib::dezimal_lesen(*wert).value_or(120);
        } catch (const std::exception&) {
        }
    }
    // 6. The log record.
    r.aufz = std::make_unique<ApiAnfrage>(zustand, r.schluessel.konto_id, r.schluessel.schluessel_id,
                                          roh.methode, "/v1/" + r.rest, r.client_ip);
    // 7. Minute window.
    if (!fenster_pruefen("konto:" + r.schluessel.konto_id, limit_pro_minute))
        return r.fehler(429, "rate_limit_error", "mengenbegrenzung",
                        fmt::format("Mehr als {} Anfragen in der Minute.", limit_pro_minute));
    // 8. Daily limit.
    if (r.schluessel.tageslimit_tokens && *r.schluessel.tageslimit_tokens >= 1) {
        int64_t summe = 0;
        try {
            auto db = zustand.lesen();
            summe = tagesverbrauch(db, r.schluessel.schluessel_id, tagesanfang());
        } catch (const std::exception&) {
        }
        if (summe >= *r.schluessel.tageslimit_tokens)
            return r.fehler(
                429, "rate_limit_error", "tageslimit",
                fmt::format("Tageslimit dieses Schluessels erreicht ({} Token). Es gilt ab 00:00 Uhr "
                            "UTC neu.",
                            *r.schluessel.tageslimit_tokens));
    }
    // 9. The headers for the engine.
    r.kopf = &roh.kopfzeilen;
    // 10. Body.
    if (roh.koerper_zu_gross || roh.koerper.size() > KOERPER_MAX)
        return r.fehler(413, "invalid_request_error", "zu_gross", "Anfrage zu gross (hoechstens 48 MB).");
    r.body = std::move(roh.koerper);
    // 11. Model and stream flag.
    {
        json k = json::parse(r.body, nullptr, false);
        if (!k.is_discarded()) {
            r.json_gelesen = true;
            if (k.is_object()) {
                if (auto m = k.find("model"); m != k.end() && m->is_string())
                    r.aufz->modell = lib::zeichen_anfang(m->get<std::string>(), 120);
                if (auto s = k.find("stream"); s != k.end() && s->is_boolean())
                    r.aufz->stream = s->get<bool>();
            }
            r.wert = std::move(k);
        }
    }
    // 12. and 13. Model check.
    std::optional<std::string> pruefen = r.aufz->modell;
    if (!pruefen && r.rest.starts_with("models/"))
        pruefen = benutzer_dekodieren(std::string_view(r.rest).substr(7));
    if (pruefen) {
        if (!modell_erlaubt(r.filter, *pruefen))
            return r.fehler(403, "invalid_request_error", "modell_nicht_erlaubt",
                            "Das Modell „" + *pruefen + "“ ist fuer diesen Schluessel nicht freigegeben.");
    } else if (roh.methode == "POST" && r.json_gelesen && r.filter.beschraenkt()) {
        return r.fehler(
            400, "invalid_request_error", "modell_fehlt",
            "Feld „model“ fehlt: Fuer diesen Schluessel sind nur bestimmte Modelle freigegeben, bitte "
            "eines nennen (siehe /v1/models).");
    }
    // Everything else of the engine's own API stays out of reach of a key.
    if (!weiterleitbar(roh.methode, r.rest))
        return r.fehler(404, "invalid_request_error", "nicht_gefunden", NICHT_GEFUNDEN_TEXT);
    // 14. Engine mode.
    {
        auto db = zustand.lesen();
        r.engine_aus = engine_modus_lesen(db, r.schluessel.konto_id) == "os";
    }
    // 15. Way.
    if (roh.methode == "GET" && r.rest == "models") {
        std::optional<std::vector<json>> engine;
        if (!r.engine_aus)
            engine = engine_modelle_holen(zustand, r.schluessel.konto_id, *r.kopf, r.schluessel.hauptnutzer);
        if (auto a = keyed_liste(r, engine.value_or(std::vector<json>{}), engine.has_value()))
            return std::move(*a);
    } else if (roh.methode == "POST" && r.rest == "chat/completions") {
        std::optional<std::pair<std::string, std::string>> route;
        {
            auto db = zustand.lesen();
            route = anbieter_finden(db, r.schluessel.konto_id, r.aufz->modell);
        }
        if (route) {
            bool zum_pool = r.aufz->modell->find('/') != std::string::npos || r.engine_aus;
            if (!zum_pool) {
                auto liste =
                    engine_modelle_holen(zustand, r.schluessel.konto_id, *r.kopf, r.schluessel.hauptnutzer);
                zum_pool = true;
                if (liste)
                    for (const auto& e : *liste)
                        if (e.is_object() && e.contains("id") && e["id"] == route->second)
                            zum_pool = false;
            }
            if (zum_pool)
                return pool_weg(r, *route);
        }
    }
    if (r.engine_aus)
        return r.fehler(
            403, "invalid_request_error", "direkt_modus_aus",
            "Direkt-Modus aus: Die Engine steht im Tab „Glutofen“ auf „Über OS“. Für die API dort "
            "„Direkt“ oder „Beides“ wählen.");
    return engine_weg(r);
}

bool host_ist_api(std::string_view host) {
    if (host.size() < 4)
        return false;
    for (unsigned char c : host)
        if (c != '\t' && (c < 0x20 || c > 0x7e))
            return false;
    return (host[0] == 'a' || host[0] == 'A') && (host[1] == 'p' || host[1] == 'P') &&
           (host[2] == 'i' || host[2] == 'I') && host[3] == '.';
}

} // namespace

void dienste_setzen(Dienste d) {
    dienste() = std::move(d);
}

http::Antwort fehler_openai(uint16_t status, std::string_view typ, std::string_view code,
                            std::string_view meldung) {
    json j = {{"error", {{"code", code}, {"message", meldung}, {"type", typ}}}};
    http::Antwort a = json_antwort(j.dump(-1, ' ', false, json::error_handler_t::replace), status);
    if (status == 401)
        a.kopfzeilen.emplace_back("www-authenticate", "Bearer");
    return a;
}

std::optional<std::pair<std::string, std::string>> anbieter_finden(db::Datenbank::Sperre& db,
                                                                   const std::string& konto_id,
                                                                   const std::optional<std::string>& modell) {
    if (!modell)
        return std::nullopt;
    const auto anbieter = anbieter_des_kontos(db, konto_id);
    if (anbieter.empty())
        return std::nullopt;
    for (size_t s = modell->find('/'); s != std::string::npos; s = modell->find('/', s + 1)) {
        const std::string vorn = modell->substr(0, s);
        if (std::find(anbieter.begin(), anbieter.end(), vorn) != anbieter.end())
            return std::pair{vorn, modell->substr(s + 1)};
    }
    for (const auto& a : anbieter) {
        auto liste = modelle::modelle_fuer_anbieter(db.verbindung(), a);
        if (std::find(liste.begin(), liste.end(), *modell) != liste.end())
            return std::pair{a, *modell};
    }
    return std::nullopt;
}

bool ist_api_host(const http::Anfrage& anfrage) {
    const std::string* host = anfrage.kopf("host");
    return host && host_ist_api(*host);
}

http::Antwort nutzer_api(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    try {
        return nutzer_api_innen(anfrage, zustand);
    } catch (const std::exception& e) {
        std::string zeile = std::string("api: ") + e.what() + "\n";
        std::fwrite(zeile.data(), 1, zeile.size(), stderr);
        return fehler_openai(500, "server_error", "intern", "Interner Fehler.");
    }
}

void nutzer_api_schicht(http::Router& router, ereignisse::ServerZustand& zustand) {
    router.schicht([zustand](http::Anfrage& anfrage, const http::Weiter& weiter) mutable {
        if (ist_api_host(anfrage))
            return nutzer_api(anfrage, zustand);
        return weiter(anfrage);
    });
    router.host_optionen([](std::string_view host) -> std::optional<http::RoutenOptionen> {
        if (!host_ist_api(host))
            return std::nullopt;
        // The endpoint waits on the engine and the pool, and answers an oversized body itself.
        return http::RoutenOptionen{
            .blockierend = true, .koerper_grenze = KOERPER_MAX, .zu_gross_weiterreichen = true};
    });
}

} // namespace api_zugang
