// Relays to the voice services on the machine: dictation (speech in, text out), speech output
// (text in, audio streamed out) and the omni exchange (speech in, lines streamed out), each with a
// readiness check. Nothing is stored; the services' bytes pass through unchanged.
#include "push/push.hpp"

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <deque>
#include <stop_token>

#include "basis/http_grund.hpp"
#include "db/db.hpp"
#include "ereignisse/ereignisse.hpp"
#include "lib/lib.hpp"
#include "modelle/modelle.hpp"
#include "zugang/zugang.hpp"

namespace diktat {

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr size_t AUFNAHME_MIN = 3200;
constexpr size_t HOCHLADEN_MAX = 16u * 1024 * 1024;
constexpr size_t SPRECHTEXT_MAX = 2000;
constexpr auto BEREIT_GRENZE = 3s;
constexpr auto DIKTAT_GRENZE = 60s;
constexpr auto STROM_GRENZE = 120s;

struct Dienst {
    const char* einstellung;
    const char* variable;
    const char* vorgabe;
};
constexpr Dienst DIKTAT{"diktat.adresse", "ZELTA_DIKTAT", "http://127.0.0.1:47811"};
constexpr Dienst STIMME{"stimme.adresse", "ZELTA_STIMME", "http://127.0.0.1:47812"};
constexpr Dienst OMNI{"omni.adresse", "ZELTA_OMNI", "http://127.0.0.1:7750"};

std::string adresse(const ereignisse::ServerZustand& zustand, const Dienst& d) {
    return dienst_adresse(zustand, d.einstellung, d.variable, d.vorgabe);
}

// "404 Not Found" (a status without a known phrase stays a number).
std::string status_text(long status) {
    const char* grund = basis::http_grund(status);
    return *grund ? fmt::format("{} {}", status, grund) : std::to_string(status);
}

bool bereit_pruefen(const std::string& basis, const char* mitglied) {
    modelle::HttpAnfrage a;
    a.methode = "GET";
    a.url = basis + "/gesundheit";
    auto h = modelle::http_holen(a, BEREIT_GRENZE, 64 * 1024);
    if (h.ausgang != modelle::HttpHolen::Ausgang::fertig || h.status < 200 || h.status > 299)
        return false;
    json j = json::parse(h.koerper, nullptr, false);
    if (!j.is_object())
        return false;
    auto it = j.find(mitglied);
    return it != j.end() && it->is_boolean() && it->get<bool>();
}

http::Antwort bereit_antwort(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand, const Dienst& d,
                             const char* mitglied) {
    sitzung::sitzung_pruefen(anfrage, zustand);
    return http::Antwort::json(json{{"bereit", bereit_pruefen(adresse(zustand, d), mitglied)}});
}

http::Antwort diktat_bereit(http::Anfrage& a, ereignisse::ServerZustand& z) {
    return bereit_antwort(a, z, DIKTAT, "bereit");
}
http::Antwort stimme_bereit(http::Anfrage& a, ereignisse::ServerZustand& z) {
    return bereit_antwort(a, z, STIMME, "ok");
}
http::Antwort omni_bereit(http::Anfrage& a, ereignisse::ServerZustand& z) {
    return bereit_antwort(a, z, OMNI, "omni");
}

http::Antwort diktat_weiterleiten(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    sitzung::sitzung_pruefen(anfrage, zustand);
    if (anfrage.koerper.size() < AUFNAHME_MIN)
        return http::Antwort::json(json{{"text", ""}});
    modelle::HttpAnfrage a;
    a.methode = "POST";
    a.url = adresse(zustand, DIKTAT) + "/diktat";
    a.kopf = {{"Content-Type", ""}};
    a.koerper = std::move(anfrage.koerper);
    auto h = modelle::http_holen(a, DIKTAT_GRENZE);
    if (h.status == 0)
        throw lib::Fehler(503, "diktat_aus", "Der Diktat-Dienst läuft nicht.");
    if (h.status < 200 || h.status > 299)
        throw lib::Fehler(502, "diktat_fehler", "Diktat-Dienst antwortet mit " + status_text(h.status));
    if (h.ausgang != modelle::HttpHolen::Ausgang::fertig)
        throw lib::Fehler(502, "diktat_fehler", h.fehler);
    const json j = lib::json_fremd_lesen(h.koerper, 64);
    if (j.is_discarded())
        throw lib::Fehler(502, "diktat_fehler", "Antwort des Diktat-Dienstes ist kein JSON.");
    std::string text;
    if (j.is_object())
        if (auto it = j.find("text"); it != j.end() && it->is_string())
            text = lib::trimmen_unicode(it->get<std::string>());
    return http::Antwort::json(json{{"text", std::move(text)}});
}

// A service's answer while it arrives: the transfer runs as a job of the worker pool and hands its
// pieces over; dropping the stream stops the transfer.
struct Weiterleitung {
    std::mutex mutex;
    std::condition_variable signal;
    bool kopf_da = false;
    long status = 0;
    modelle::Kopfzeilen kopf;
    std::deque<std::string> stuecke;
    bool ende = false;
    std::function<void()> wecker;
    std::stop_source stopp;

    void melden(std::unique_lock<std::mutex>& sperre) { lib::wecken(sperre, signal, wecker); }
};

class WeiterStrom : public http::Strom {
  public:
    explicit WeiterStrom(std::shared_ptr<Weiterleitung> w) : w_(std::move(w)) {}
    ~WeiterStrom() override { w_->stopp.request_stop(); }
    Stand naechstes(std::string& teil) override {
        std::lock_guard sperre(w_->mutex);
        if (!w_->stuecke.empty()) {
            teil = std::move(w_->stuecke.front());
            w_->stuecke.pop_front();
            return Stand::teil;
        }
        return w_->ende ? Stand::ende : Stand::warten;
    }
    void wecken(std::function<void()> wecker) override {
        std::unique_lock sperre(w_->mutex);
        if (!w_->stuecke.empty() || w_->ende) {
            sperre.unlock();
            wecker();
            return;
        }
        w_->wecker = std::move(wecker);
    }

  private:
    std::shared_ptr<Weiterleitung> w_;
};

// Starts the request and waits for the service's answer head within the exchange's limit;
// nothing when no head came.
std::shared_ptr<Weiterleitung> strom_starten(modelle::HttpAnfrage anfrage) {
    auto w = std::make_shared<Weiterleitung>();
    const auto frist = std::chrono::steady_clock::now() + STROM_GRENZE;
    lib::im_hintergrund([w, frist, anfrage = std::move(anfrage)] {
        try {
            modelle::http_streamen(
                anfrage,
                [&w](long status, const modelle::Kopfzeilen& kopf) {
                    std::unique_lock sperre(w->mutex);
                    w->kopf_da = true;
                    w->status = status;
                    w->kopf = kopf;
                    w->melden(sperre);
                    return true;
                },
                [&w, frist](std::string_view stueck) {
                    std::unique_lock sperre(w->mutex);
                    w->stuecke.emplace_back(stueck);
                    w->melden(sperre);
                    // The limit covers the whole exchange, the streamed answer included.
                    return std::chrono::steady_clock::now() < frist;
                },
                std::chrono::duration_cast<std::chrono::milliseconds>(STROM_GRENZE), w->stopp.get_token());
        } catch (const std::exception&) {
        }
        std::unique_lock sperre(w->mutex);
        w->ende = true;
        w->melden(sperre);
    });
    std::unique_lock sperre(w->mutex);
    if (!w->signal.wait_until(sperre, frist, [&] { return w->kopf_da || w->ende; }) || !w->kopf_da) {
        w->stopp.request_stop();
        return nullptr;
    }
    return w;
}

http::Antwort strom_antwort(std::shared_ptr<Weiterleitung> w, const char* typ,
                            std::optional<std::string> rate) {
    http::Antwort a;
    a.status = 200;
    a.kopf_setzen("content-type", typ);
    if (rate)
        a.kopf_setzen("x-abtastrate", std::move(*rate));
    a.kopf_setzen("cache-control", "no-store");
    a.strom = std::make_shared<WeiterStrom>(std::move(w));
    return a;
}

http::Antwort stimme_weiterleiten(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    sitzung::sitzung_pruefen(anfrage, zustand);
    const json koerper = http::json_koerper(anfrage);
    std::string text;
    if (koerper.is_object())
        if (auto it = koerper.find("text"); it != koerper.end() && it->is_string())
            text = lib::trimmen_unicode(it->get<std::string>());
    if (text.empty() || lib::zeichen_zaehlen(text) > SPRECHTEXT_MAX)
        throw lib::Fehler(400, "stimme_text", "Text fehlt oder ist zu lang.");
    bool englisch = false;
    if (koerper.is_object())
        if (auto it = koerper.find("sprache"); it != koerper.end() && it->is_string())
            englisch = it->get<std::string>() == "en";
    std::optional<std::string> stimme;
    {
        auto db = zustand.db();
        stimme = db::einstellung_lesen(db.verbindung(), "stimme.stimme");
    }
    json an{{"text", std::move(text)},
            {"modell", "klein"},
            {"geraet", "cpu"},
            {"sprache", englisch ? "English" : "German"},
            {"tempo", "zuegig"}};
    if (stimme && !stimme->empty())
        an["stimme"] = *stimme;
    modelle::HttpAnfrage a;
    a.methode = "POST";
    a.url = adresse(zustand, STIMME) + "/sprechen-strom";
    a.kopf = {{"Content-Type", "application/json"}};
    a.koerper = an.dump(-1, ' ', false, json::error_handler_t::replace);
    auto w = strom_starten(std::move(a));
    if (!w)
        throw lib::Fehler(503, "stimme_aus", "Der Stimm-Dienst läuft nicht.");
    std::string rate = "24000";
    {
        std::lock_guard sperre(w->mutex);
        if (w->status < 200 || w->status > 299) {
            w->stopp.request_stop();
            throw lib::Fehler(502, "stimme_fehler", "Stimm-Dienst antwortet mit " + status_text(w->status));
        }
        if (auto it = w->kopf.find("x-abtastrate"); it != w->kopf.end() && lib::sichtbar(it->second))
            rate = it->second;
    }
    return strom_antwort(std::move(w), "audio/pcm", std::move(rate));
}

http::Antwort omni_weiterleiten(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    sitzung::sitzung_pruefen(anfrage, zustand);
    if (anfrage.koerper.size() < AUFNAHME_MIN)
        throw lib::Fehler(400, "omni_leer", "Die Aufnahme ist zu kurz.");
    modelle::HttpAnfrage a;
    a.methode = "POST";
    a.url = adresse(zustand, OMNI) + "/v1/omni";
    a.kopf = {{"Content-Type", "application/octet-stream"}};
    a.koerper = std::move(anfrage.koerper);
    auto w = strom_starten(std::move(a));
    if (!w)
        throw lib::Fehler(503, "omni_aus", "Das Omni-Modell läuft nicht.");
    {
        std::lock_guard sperre(w->mutex);
        if (w->status < 200 || w->status > 299) {
            w->stopp.request_stop();
            throw lib::Fehler(502, "omni_fehler", "Omni-Dienst antwortet mit " + status_text(w->status));
        }
    }
    return strom_antwort(std::move(w), "application/x-ndjson", std::nullopt);
}

} // namespace

std::string dienst_adresse(const ereignisse::ServerZustand& zustand, const std::string& einstellung,
                           const char* variable, const std::string& vorgabe) {
    std::optional<std::string> wert;
    {
        auto db = zustand.db();
        wert = db::einstellung_lesen(db.verbindung(), einstellung);
    }
    if (!wert)
        wert = lib::umgebung_lesen(variable);
    std::string aus = wert.value_or(vorgabe);
    while (!aus.empty() && aus.back() == '/')
        aus.pop_back();
    return aus;
}

http::Router router() {
    http::Router r;
    const http::RoutenOptionen hochladen{.blockierend = true, .koerper_grenze = HOCHLADEN_MAX};
    const http::RoutenOptionen warten{.blockierend = true};
    r.route("POST", "/api/v1/diktat", diktat_weiterleiten, hochladen);
    r.route("GET", "/api/v1/diktat/bereit", diktat_bereit, warten);
    r.route("POST", "/api/v1/stimme", stimme_weiterleiten, warten);
    r.route("GET", "/api/v1/stimme/bereit", stimme_bereit, warten);
    r.route("POST", "/api/v1/omni", omni_weiterleiten, hochladen);
    r.route("GET", "/api/v1/omni/bereit", omni_bereit, warten);
    return r;
}

} // namespace diktat
