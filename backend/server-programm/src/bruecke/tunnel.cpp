// The engine tunnel: one HTTP request to the engine on a PC packed into "engine.anfrage", the
// head of the answer awaited, the body streamed from the app's pieces.
#include "bruecke/bruecke.hpp"
#include "bruecke/register.hpp"

#include "lib/lib.hpp"

#include <map>

namespace bruecke {

namespace {

constexpr auto KOPF_FRIST = std::chrono::seconds(600);
constexpr const char* ABGEBROCHEN_ANTWORT =
    "Die Verbindung zur Desktop-App ist abgebrochen, bevor die Antwort fertig war.";

std::string fehler_text(const nlohmann::json& n) {
    auto t = n.find("text");
    return t != n.end() && t->is_string() ? t->get<std::string>() : "Engine meldet einen Fehler.";
}

std::string typ_von(const nlohmann::json& n) {
    if (!n.is_object())
        return {};
    auto t = n.find("typ");
    return t != n.end() && t->is_string() ? t->get<std::string>() : std::string();
}

// Removes the request's entry; unless the app ended the answer, tells it to stop.
void engine_strom_abbrechen(const std::string& id, const std::shared_ptr<http::WsAusgang>& geraet,
                            bool fertig) {
    {
        auto sperre = register_sperren();
        reg().engine_stroeme.erase(id);
    }
    if (!fertig && geraet)
        geraet->senden(nlohmann::json{{"id", id}, {"typ", "engine.abbruch"}}.dump());
}

// A status written as a non-negative whole number, its low 16 bits; 502 otherwise.
uint16_t status_lesen(const nlohmann::json& n) {
    auto s = n.find("status");
    if (s == n.end())
        return 502;
    if (s->is_number_unsigned())
        return static_cast<uint16_t>(s->get<uint64_t>() & 0xffff);
    if (s->is_number_integer() && s->get<int64_t>() >= 0)
        return static_cast<uint16_t>(static_cast<uint64_t>(s->get<int64_t>()) & 0xffff);
    return 502;
}

class HttpStrom : public http::Strom {
  public:
    explicit HttpStrom(std::unique_ptr<EngineStrom> body) : body_(std::move(body)) {}
    Stand naechstes(std::string& teil) override {
        std::string stueck;
        switch (body_->naechstes(stueck, std::chrono::milliseconds(0))) {
        case EngineStrom::Stand::teil:
            teil = std::move(stueck);
            return Stand::teil;
        case EngineStrom::Stand::warten:
            return Stand::warten;
        case EngineStrom::Stand::fehler:
            abbruch_ = std::move(stueck);
            return Stand::ende;
        case EngineStrom::Stand::ende:
            return Stand::ende;
        }
        return Stand::ende;
    }
    void wecken(std::function<void()> wecker) override { body_->wecken(std::move(wecker)); }
    std::optional<std::string> abbruch() const override { return abbruch_; }

  private:
    std::unique_ptr<EngineStrom> body_;
    std::optional<std::string> abbruch_;
};

} // namespace

void StromKanal::schieben(nlohmann::json n) {
    std::unique_lock sperre(mutex);
    if (zu)
        return;
    nachrichten.push_back(std::move(n));
    lib::wecken(sperre, signal, wecker);
}

void StromKanal::schliessen() {
    std::unique_lock sperre(mutex);
    zu = true;
    lib::wecken(sperre, signal, wecker);
}

EngineStrom::EngineStrom(std::shared_ptr<StromKanal> kanal, std::string id,
                         std::shared_ptr<http::WsAusgang> geraet)
    : kanal_(std::move(kanal)), id_(std::move(id)), geraet_(std::move(geraet)) {}

EngineStrom::~EngineStrom() {
    engine_strom_abbrechen(id_, geraet_, fertig_);
}

EngineStrom::Stand EngineStrom::naechstes(std::string& stueck,
                                          std::optional<std::chrono::milliseconds> warten) {
    if (fertig_)
        return Stand::ende;
    const auto ende =
        warten ? std::chrono::steady_clock::now() + *warten : std::chrono::steady_clock::time_point::max();
    while (true) {
        nlohmann::json n;
        {
            std::unique_lock sperre(kanal_->mutex);
            auto bereit = [&] { return !kanal_->nachrichten.empty() || kanal_->zu; };
            if (warten)
                kanal_->signal.wait_until(sperre, ende, bereit);
            else
                kanal_->signal.wait(sperre, bereit);
            if (kanal_->nachrichten.empty()) {
                if (!kanal_->zu)
                    return Stand::warten;
                fertig_ = true;
                stueck = ABGEBROCHEN_ANTWORT;
                return Stand::fehler;
            }
            n = std::move(kanal_->nachrichten.front());
            kanal_->nachrichten.pop_front();
        }
        const std::string typ = typ_von(n);
        if (typ == "engine.teil") {
            auto d = n.find("daten");
            std::string text = d != n.end() && d->is_string() ? d->get<std::string>() : std::string();
            auto bytes = geheim::base64_lesen(text);
            fertig_ = !bytes;
            if (!bytes) {
                stueck = "Teil der Engine-Antwort unlesbar.";
                return Stand::fehler;
            }
            stueck = std::move(*bytes);
            return Stand::teil;
        }
        if (typ == "engine.ende") {
            fertig_ = true;
            return Stand::ende;
        }
        if (typ == "engine.fehler") {
            fertig_ = true;
            stueck = fehler_text(n);
            return Stand::fehler;
        }
    }
}

void EngineStrom::wecken(std::function<void()> wecker) {
    bool jetzt = false;
    {
        std::lock_guard sperre(kanal_->mutex);
        if (fertig_ || !kanal_->nachrichten.empty() || kanal_->zu)
            jetzt = true;
        else
            kanal_->wecker = std::move(wecker);
    }
    if (jetzt)
        wecker();
}

std::variant<EngineAntwort, std::string> engine_anfrage_senden(Kopf kopf, const std::string& konto_id,
                                                               std::string_view faehigkeit,
                                                               std::string_view methode,
                                                               std::string_view pfad, std::string_view body,
                                                               std::stop_token stopp) {
    using Aus = std::variant<EngineAntwort, std::string>;
    const std::string id = lib::zufall_kennung(8);
    auto kanal = std::make_shared<StromKanal>();
    // One member per name, the later value winning; names as given.
    nlohmann::json kopf_json = nlohmann::json::object();
    for (auto& [name, wert] : kopf)
        kopf_json[name] = std::move(wert);
    const std::string text = nlohmann::json{{"body", geheim::base64(body)}, {"id", id},
                                            {"kopf", std::move(kopf_json)}, {"methode", std::string(methode)},
                                            {"pfad", std::string(pfad)},    {"typ", "engine.anfrage"}}
                                 .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::shared_ptr<http::WsAusgang> sender;
    {
        auto sperre = register_sperren();
        auto& r = reg();
        auto it = r.geraete.find(konto_id);
        if (it == r.geraete.end())
            return Aus(std::in_place_index<1>, "Keine Desktop-App verbunden.");
        const auto* g = nach_faehigkeit(it->second, faehigkeit);
        if (!g)
            return Aus(std::in_place_index<1>, "Die Desktop-App bietet keine Engine an.");
        if (!g->sender)
            return Aus(std::in_place_index<1>, "Die Verbindung zur Desktop-App ist abgebrochen.");
        sender = g->sender;
        r.engine_stroeme[id] = EngineStromEintrag{konto_id, g->kennung, kanal};
    }
    // The entry stands before the request leaves, so the first piece of the answer always finds it.
    if (!sender->senden(text)) {
        auto sperre = register_sperren();
        reg().engine_stroeme.erase(id);
        return Aus(std::in_place_index<1>, "Die Verbindung zur Desktop-App ist abgebrochen.");
    }
    auto body_strom = std::make_unique<EngineStrom>(kanal, id, sender);
    while (true) {
        nlohmann::json n;
        {
            std::unique_lock sperre(kanal->mutex);
            bool da = kanal->signal.wait_for(sperre, stopp, KOPF_FRIST,
                                             [&] { return !kanal->nachrichten.empty() || kanal->zu; });
            if (!da && stopp.stop_requested())
                return Aus(std::in_place_index<1>, std::string(GESTOPPT));
            if (!da)
                return Aus(std::in_place_index<1>, "Keine Antwort der Engine (Zeitlimit).");
            if (kanal->nachrichten.empty())
                return Aus(
                    std::in_place_index<1>,
                    "Die Verbindung zur Desktop-App ist abgebrochen, bevor die Engine geantwortet hat.");
            n = std::move(kanal->nachrichten.front());
            kanal->nachrichten.pop_front();
        }
        const std::string typ = typ_von(n);
        if (typ == "engine.fehler")
            return Aus(std::in_place_index<1>, fehler_text(n));
        if (typ != "engine.kopf")
            continue; // a piece before the head: dropped, and the wait starts afresh
        EngineAntwort antwort;
        antwort.status = status_lesen(n);
        if (auto k = n.find("kopf"); k != n.end() && k->is_object()) {
            // Names lower-cased, then in byte order (two spellings of one name: the later wins).
            std::map<std::string, std::string> sortiert;
            for (const auto& [name, wert] : k->items())
                if (wert.is_string())
                    sortiert[lib::klein_unicode(name)] = wert.get<std::string>();
            antwort.kopf.assign(sortiert.begin(), sortiert.end());
        }
        antwort.body = std::move(body_strom);
        return Aus(std::in_place_index<0>, std::move(antwort));
    }
}

std::variant<EngineAntwort, std::string> engine_aufrufen(const std::string& konto_id,
                                                         std::string_view methode, std::string_view pfad,
                                                         Kopf kopf, std::string_view body) {
    return engine_anfrage_senden(std::move(kopf), konto_id, "engine", methode, pfad, body);
}

std::shared_ptr<http::Strom> als_http_strom(std::unique_ptr<EngineStrom> body) {
    return std::make_shared<HttpStrom>(std::move(body));
}

namespace {

class ModellAntwort : public modelle::openai::Bruecke::Antwort {
    using Lesen = modelle::openai::Bruecke::Lesen;

  public:
    ModellAntwort(EngineAntwort antwort, std::stop_token stopp)
        : a_(std::move(antwort)), stopp_(std::move(stopp)) {}
    uint16_t status() override { return a_.status; }
    Lesen naechstes(std::chrono::milliseconds warten, std::string& stueck) override {
        // In short steps, so that a stopped answer does not sit out the whole wait.
        const auto ende = std::chrono::steady_clock::now() + warten;
        while (true) {
            const auto jetzt = std::chrono::steady_clock::now();
            if (jetzt >= ende || stopp_.stop_requested())
                return Lesen::zeit;
            auto schritt =
                std::min<std::chrono::steady_clock::duration>(ende - jetzt, std::chrono::milliseconds(200));
            switch (
                a_.body->naechstes(stueck, std::chrono::duration_cast<std::chrono::milliseconds>(schritt))) {
            case EngineStrom::Stand::teil:
                return Lesen::stueck;
            case EngineStrom::Stand::ende:
                return Lesen::ende;
            case EngineStrom::Stand::fehler:
                return Lesen::fehler;
            case EngineStrom::Stand::warten:
                break;
            }
        }
    }

  private:
    EngineAntwort a_;
    std::stop_token stopp_;
};

class ModellBruecke : public modelle::openai::Bruecke {
  public:
    std::optional<std::string> engine_staende(const std::string& konto_id) override {
        auto konto = bruecke::engine_staende();
        if (konto && *konto == konto_id)
            return konto;
        return std::nullopt;
    }
    bool geraet_erlaubt(const std::string& konto_id, const std::string& geraet) override {
        return geraet == konto_id;
    }
    std::unique_ptr<Antwort> engine_anfrage_senden(const TunnelAnfrage& anfrage, std::string& fehler,
                                                   std::stop_token stopp) override {
        auto aus = bruecke::engine_anfrage_senden(anfrage.kopf, anfrage.geraet, anfrage.dienst,
                                                  anfrage.methode, anfrage.pfad, anfrage.koerper, stopp);
        if (aus.index() == 1) {
            fehler = std::get<1>(std::move(aus));
            return nullptr;
        }
        return std::make_unique<ModellAntwort>(std::get<0>(std::move(aus)), std::move(stopp));
    }
};

} // namespace

std::shared_ptr<modelle::openai::Bruecke> modell_bruecke() {
    return std::make_shared<ModellBruecke>();
}

direkt_modus::BrueckenWeg engine_weg() {
    using Weg = direkt_modus::BrueckenWeg;
    Weg w;
    w.engine_app = [](const std::string& konto) -> std::optional<std::optional<nlohmann::json>> {
        auto g = geraet_mit_faehigkeit(konto, "engine");
        if (!g)
            return std::nullopt;
        return std::move(g->engine_stand);
    };
    w.engine_konto = [] { return engine_staende(); };
    w.aufrufen = [](const std::string& konto, std::string_view methode, std::string_view pfad,
                    const Kopf& kopf, const std::string& body,
                    std::stop_token stopp) -> std::variant<Weg::Kopf, std::string> {
        auto aus = engine_anfrage_senden(kopf, konto, "engine", methode, pfad, body, std::move(stopp));
        if (auto* fehler = std::get_if<std::string>(&aus))
            return std::move(*fehler);
        auto& a = std::get<EngineAntwort>(aus);
        std::shared_ptr<EngineStrom> strom = std::move(a.body);
        Weg::Kopf k;
        k.status = a.status;
        k.naechstes = [strom](std::string& stueck, std::chrono::milliseconds warten) {
            if (!strom)
                return Weg::Teil::ende;
            switch (strom->naechstes(stueck, warten)) {
            case EngineStrom::Stand::teil:
                return Weg::Teil::stueck;
            case EngineStrom::Stand::fehler:
                return Weg::Teil::fehler;
            case EngineStrom::Stand::ende:
                return Weg::Teil::ende;
            case EngineStrom::Stand::warten:
                break;
            }
            return Weg::Teil::zeit;
        };
        return k;
    };
    return w;
}

} // namespace bruecke
