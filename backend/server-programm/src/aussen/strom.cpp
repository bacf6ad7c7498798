// The Anthropic event stream of /v1/messages: the writer over the system's own model call, and the
// pass-through to the provider's Messages API with its relay of a streamed answer.
#include "aussen/strom.hpp"

#include "chats/chats.hpp"
#include "db/db.hpp"
#include "ereignisse/ereignisse.hpp"
#include "lib/lib.hpp"

#include <iostream>
#include <limits>

#include <fmt/format.h>

namespace kompat {

using nlohmann::json;

std::string werkzeug_kennung(const std::string& id) {
    if (id.empty() || id.starts_with("aufruf_"))
        return "toolu_" + lib::zufall_kennung(8);
    return id;
}

// ---------------------------------------------------------------- chunk channel

bool StromKanal::senden(std::string stueck) {
    std::unique_lock sperre(mutex_);
    platz_.wait(sperre, [&] { return weg_ || stuecke_.size() < PLAETZE; });
    if (weg_ || zu_)
        return false;
    stuecke_.push_back(std::move(stueck));
    auto w = std::move(wecker_);
    wecker_ = nullptr;
    sperre.unlock();
    if (w)
        w();
    return true;
}

void StromKanal::schliessen() {
    std::unique_lock sperre(mutex_);
    zu_ = true;
    auto w = std::move(wecker_);
    wecker_ = nullptr;
    sperre.unlock();
    if (w)
        w();
}

bool StromKanal::leser_weg() {
    std::lock_guard sperre(mutex_);
    return weg_;
}

http::Strom::Stand StromKanal::naechstes(std::string& teil) {
    std::unique_lock sperre(mutex_);
    if (!stuecke_.empty()) {
        teil = std::move(stuecke_.front());
        stuecke_.pop_front();
        sperre.unlock();
        platz_.notify_all();
        return http::Strom::Stand::teil;
    }
    return zu_ ? http::Strom::Stand::ende : http::Strom::Stand::warten;
}

void StromKanal::wecken(std::function<void()> wecker) {
    {
        std::lock_guard sperre(mutex_);
        if (stuecke_.empty() && !zu_) {
            wecker_ = std::move(wecker);
            return;
        }
        wecker_ = nullptr;
    }
    wecker();
}

void StromKanal::leser_beenden() {
    {
        std::lock_guard sperre(mutex_);
        weg_ = true;
        stuecke_.clear();
        wecker_ = nullptr;
    }
    platz_.notify_all();
    // The caller is gone: the model call or the upstream read ends at its next wait.
    stopp_.request_stop();
}

namespace {

// The body object the connection holds; when it drops it, the reader is gone.
class StromKoerper : public http::Strom {
  public:
    explicit StromKoerper(std::shared_ptr<StromKanal> kanal) : kanal_(std::move(kanal)) {}
    ~StromKoerper() override { kanal_->leser_beenden(); }
    Stand naechstes(std::string& teil) override { return kanal_->naechstes(teil); }
    void wecken(std::function<void()> wecker) override { kanal_->wecken(std::move(wecker)); }
    // The stream carries only its own events: no comment lines between them.
    std::chrono::milliseconds takt() const override { return std::chrono::hours(24 * 365); }

  private:
    std::shared_ptr<StromKanal> kanal_;
};

std::string ereignis_text(const char* name, const json& daten) {
    return fmt::format("event: {}\ndata: {}\n\n", name,
                       daten.dump(-1, ' ', false, json::error_handler_t::replace));
}

json fehler_daten(const char* art, const std::string& text) {
    return {{"type", "error"}, {"error", {{"type", art}, {"message", text}}}};
}

// ---------------------------------------------------------------- writer

struct Schreiber {
    std::shared_ptr<StromKanal> kanal;
    std::string offen_art; // "", "text", "thinking" or "tool_use"
    uint64_t offen_index = 0;
    uint64_t naechster = 0;
    bool werkzeug = false;
    int64_t ein = 0, aus = 0;

    void senden(const char* name, const json& daten) { kanal->senden(ereignis_text(name, daten)); }
    void schliessen_block() {
        if (offen_art.empty())
            return;
        senden("content_block_stop", {{"type", "content_block_stop"}, {"index", offen_index}});
        offen_art.clear();
    }
    void block(const std::string& art, json start, json delta) {
        if (!offen_art.empty() && (offen_art != art || art == "tool_use"))
            schliessen_block();
        if (offen_art.empty()) {
            offen_index = naechster++;
            offen_art = art;
            senden("content_block_start", {{"type", "content_block_start"},
                                           {"index", offen_index},
                                           {"content_block", std::move(start)}});
        }
        senden("content_block_delta",
               {{"type", "content_block_delta"}, {"index", offen_index}, {"delta", std::move(delta)}});
    }
    void ereignis(const modelle::ModellEreignis& e) {
        namespace me = modelle::ereignis;
        if (const auto* t = std::get_if<me::Text>(&e))
            block("text", {{"type", "text"}, {"text", ""}}, {{"type", "text_delta"}, {"text", t->text}});
        else if (const auto* d = std::get_if<me::Denken>(&e))
            block("thinking", {{"type", "thinking"}, {"thinking", ""}},
                  {{"type", "thinking_delta"}, {"thinking", d->text}});
        else if (const auto* w = std::get_if<me::Werkzeug>(&e)) {
            const std::string id = werkzeug_kennung(w->aufruf.id);
            werkzeug = true;
            block("tool_use",
                  {{"type", "tool_use"}, {"id", id}, {"name", w->aufruf.name}, {"input", json::object()}},
                  {{"type", "input_json_delta"},
                   {"partial_json", w->aufruf.args.dump(-1, ' ', false, json::error_handler_t::replace)}});
        } else if (const auto* v = std::get_if<me::Verbrauch>(&e)) {
            ein += v->tokens.tokens_ein;
            aus += v->tokens.tokens_aus;
        }
    }
};

} // namespace

http::Antwort ereignis_antwort(std::shared_ptr<StromKanal> kanal) {
    http::Antwort a;
    a.status = 200;
    a.kopf_setzen("content-type", "text/event-stream");
    a.kopf_setzen("cache-control", "no-cache");
    a.kopf_setzen("x-accel-buffering", "no");
    a.strom = std::make_shared<StromKoerper>(std::move(kanal));
    return a;
}

http::Antwort strom_antwort(ereignisse::ServerZustand& zustand, const std::string& konto_id,
                            const std::string& anbieter, modelle::ModellAnfrage anfrage) {
    auto kanal = std::make_shared<StromKanal>();
    const std::string id = "msg_" + lib::zufall_kennung(8);
    kanal->senden(
        ereignis_text("message_start", {{"type", "message_start"},
                                        {"message",
                                         {{"content", json::array()},
                                          {"id", id},
                                          {"model", anfrage.modell},
                                          {"role", "assistant"},
                                          {"stop_reason", nullptr},
                                          {"stop_sequence", nullptr},
                                          {"type", "message"},
                                          {"usage", {{"input_tokens", 0}, {"output_tokens", 0}}}}}}));
    kanal->senden(ereignis_text("ping", {{"type", "ping"}}));
    http::Antwort a = ereignis_antwort(kanal);
    a.danach = [zustand, konto_id, anbieter, anfrage = std::move(anfrage), kanal]() mutable {
        Schreiber s;
        s.kanal = kanal;
        std::variant<KompatAntwort, KompatFehler> ergebnis;
        try {
            ergebnis = modell_aufrufen(
                anfrage, zustand, konto_id, anbieter,
                [&](const modelle::ModellEreignis& e) { s.ereignis(e); }, kanal->stopp());
        } catch (const std::exception& e) {
            ergebnis = KompatFehler{500, "intern", fmt::format("Modellaufruf abgebrochen: {}", e.what())};
        }
        s.schliessen_block();
        if (const auto* f = std::get_if<KompatFehler>(&ergebnis)) {
            s.senden("error", fehler_daten(f->code == "not_aus" ? "permission_error" : "api_error",
                                           f->code + ": " + f->text));
        } else {
            s.senden("message_delta",
                     {{"type", "message_delta"},
                      {"delta",
                       {{"stop_reason", s.werkzeug ? "tool_use" : "end_turn"}, {"stop_sequence", nullptr}}},
                      {"usage", {{"input_tokens", s.ein}, {"output_tokens", s.aus}}}});
            s.senden("message_stop", {{"type", "message_stop"}});
        }
        kanal->schliessen();
    };
    return a;
}

// ---------------------------------------------------------------- pass-through

namespace {

constexpr size_t KOERPER_MAX = 16u * 1024 * 1024;
constexpr size_t ZEILE_MAX = 4u * 1024 * 1024;

// The usage of a relayed stream, read from its "data:" lines as they pass.
struct StromZaehler {
    std::string zeile;
    int64_t ein = 0, aus = 0;

    void zeile_pruefen() {
        if (zeile.size() < 5 || zeile.compare(0, 5, "data:") != 0 || !lib::utf8_gueltig(zeile))
            return;
        json d = lib::json_fremd_lesen(lib::trimmen_unicode(std::string_view(zeile).substr(5)), 64);
        if (!d.is_object())
            return;
        auto typ = d.find("type");
        if (typ == d.end() || !typ->is_string())
            return;
        if (*typ == "message_start") {
            auto m = d.find("message");
            if (m != d.end() && m->is_object())
                if (auto u = m->find("usage"); u != m->end())
                    verbrauch_lesen(*u, ein, aus);
        } else if (*typ == "message_delta") {
            int64_t weg = 0;
            if (auto u = d.find("usage"); u != d.end())
                verbrauch_lesen(*u, weg, aus);
        }
    }
    void stueck(std::string_view s) {
        for (char c : s) {
            if (c == '\n') {
                zeile_pruefen();
                zeile.clear();
            } else if (zeile.size() < ZEILE_MAX) {
                zeile += c;
            }
        }
    }
};

// One upstream exchange, read on a worker while the handler waits for its head.
struct Austausch {
    std::mutex mutex;
    std::condition_variable signal;
    std::optional<long> status;
    bool relay = false;
    bool fertig = false;
    modelle::HttpErgebnis ergebnis;
    std::string koerper;
};

std::optional<std::string> kopf_text(const http::Kopfzeilen& kopf, std::string_view name) {
    for (const auto& [n, w] : kopf)
        if (n == name)
            return std::string(w);
    return std::nullopt;
}

bool sichtbar_oder_tab(std::string_view w) {
    for (unsigned char c : w)
        if (c != '\t' && (c < 0x20 || c > 0x7e))
            return false;
    return true;
}

std::optional<std::string> abo_token_lesen(const modelle::ModellZugang& zugang) {
    if (!zugang.schluessel)
        return std::nullopt;
    const int64_t grenze = lib::jetzt_ms() + 120000;
    json gespeichert = lib::json_fremd_lesen(*zugang.schluessel, 64);
    if (!gespeichert.is_object() || !gespeichert.contains("access_token"))
        return lib::trimmen_unicode(*zugang.schluessel);
    if (zugang.konfig_ordner) {
        const std::string text =
            lib::datei_lesen(std::filesystem::path(*zugang.konfig_ordner) / ".credentials.json")
                .value_or(std::string());
        json d = lib::json_fremd_lesen(text, 64);
        if (d.is_object())
            if (auto o = d.find("claudeAiOauth"); o != d.end() && o->is_object()) {
                auto t = o->find("accessToken");
                auto e = o->find("expiresAt");
                if (t != o->end() && t->is_string() && !t->get_ref<const std::string&>().empty() &&
                    e != o->end() && e->is_number_integer() &&
                    (e->is_number_unsigned() ? e->get<uint64_t>() > static_cast<uint64_t>(grenze)
                                             : e->get<int64_t>() > grenze))
                    return t->get<std::string>();
            }
    }
    const json& t = gespeichert["access_token"];
    const std::string token = t.is_string() ? t.get<std::string>() : "";
    auto ablauf = gespeichert.find("ablauf_ms");
    if (token.empty())
        return std::nullopt;
    if (ablauf == gespeichert.end() || !ablauf->is_number_integer())
        return token;
    // Beyond the signed range counts as the far future.
    if (ablauf->is_number_unsigned() && ablauf->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
        return token;
    const int64_t a = ablauf->get<int64_t>();
    if (a == 0 || a > grenze)
        return token;
    return std::nullopt;
}

// A small call through the command-line program, which renews the stored sign-in on its way.
void pruefaufruf(const modelle::ModellZugang& zugang) {
    modelle::ModellAnfrage a;
    a.modell = "claude-haiku-5-5";
    a.system = "Antworte mit ok.";
    a.nachrichten.emplace_back(modelle::Nutzer{"ok"});
    a.max_tokens = 16;
    try {
        modelle::DirektKanal kanal([](modelle::ModellEreignis&) {});
        (void)modelle::befehl::modell_aufrufen(zugang, a, kanal.sender());
    } catch (const std::exception&) {
        // The token is read again whatever the call did.
    }
}

bool kontext_1m_fall(const std::string& modell) {
    const std::string k = lib::klein_unicode(modell);
    return (k.find("opus") != std::string::npos || k.find("sonnet") != std::string::npos) &&
           k.find("haiku") == std::string::npos;
}

void kontext_1m_abgelehnt(const std::string& modell) {
    modelle::eine_million_abgelehnt_merken(modell);
    std::cerr << fmt::format("kontext: {} mit context-1m abgelehnt, Maximum 200000\n", modell);
    modelle::kontext_max_merken("claude", modell, 200000);
}

} // namespace

std::variant<http::Antwort, KompatFehler> anthropic_weiterleiten(const std::string& konto_id,
                                                                 const std::string& pfad,
                                                                 ereignisse::ServerZustand& zustand,
                                                                 const http::Kopfzeilen& kopf,
                                                                 const json& koerper, bool buchen) {
    const bool strom = koerper.is_object() && koerper.value("stream", json()) == true;
    std::string version = "2023-06-01";
    if (auto v = kopf_text(kopf, "anthropic-version"); v && sichtbar_oder_tab(*v))
        version = *v;
    std::string beta_ein;
    if (auto b = kopf_text(kopf, "anthropic-beta"); b && sichtbar_oder_tab(*b))
        beta_ein = *b;
    const std::string modell = koerper.is_object() && koerper.value("model", json()).is_string()
                                   ? koerper["model"].get<std::string>()
                                   : "";
    bool eine_million = kontext_1m_fall(modell);
    bool nach_401 = false;
    const std::string text = koerper.dump(-1, ' ', false, json::error_handler_t::replace);

    for (;;) {
        chats::ZugangsWahl wahl;
        std::string basis;
        try {
            auto db = zustand.db();
            if (laufzeit::not_aus_aktiv(db.verbindung(), konto_id))
                return KompatFehler{423, "not_aus", "Not-Aus ist an."};
            wahl = chats::modell_zugang_waehlen(zustand, db, konto_id, "claude", std::nullopt);
            basis = modelle::anbieter_basis(db, "claude");
        } catch (const lib::Fehler& f) {
            return KompatFehler{f.status, f.kennung, f.meldung};
        } catch (const std::exception& e) {
            return KompatFehler{500, "intern", e.what()};
        }
        const bool abo = wahl.zugang.weg != modelle::Weg::anthropic;
        modelle::HttpAnfrage anfrage;
        anfrage.url = basis + pfad;
        if (!abo) {
            if (!wahl.zugang.schluessel)
                return KompatFehler{502, "zugang_fehlt", "Für dieses Abo ist kein Schlüssel hinterlegt."};
            anfrage.kopf.emplace_back("x-api-key", *wahl.zugang.schluessel);
        } else {
            std::optional<std::string> token;
            if (!nach_401)
                token = abo_token_lesen(wahl.zugang);
            if (!token) {
                pruefaufruf(wahl.zugang);
                try {
                    auto db = zustand.db();
                    wahl.zugang =
                        chats::modell_zugang_waehlen(zustand, db, konto_id, "claude", std::nullopt).zugang;
                } catch (const std::exception&) {
                }
                token = abo_token_lesen(wahl.zugang);
            }
            if (!token)
                return KompatFehler{
                    502, "abo_neu_anmelden",
                    "Dieses Claude-Abo hat keine gültige Anmeldung mehr – bitte unter Abos „Neu "
                    "anmelden“."};
            anfrage.kopf.emplace_back("authorization", "Bearer " + *token);
        }
        std::vector<std::string> beta;
        for (size_t pos = 0; pos <= beta_ein.size();) {
            size_t k = beta_ein.find(',', pos);
            if (k == std::string::npos)
                k = beta_ein.size();
            std::string teil = lib::trimmen_unicode(std::string_view(beta_ein).substr(pos, k - pos));
            if (!teil.empty())
                beta.push_back(std::move(teil));
            pos = k + 1;
        }
        auto hat = [&](std::string_view anfang) {
            for (const auto& b : beta)
                if (b.starts_with(anfang))
                    return true;
            return false;
        };
        if (abo && !hat("oauth-"))
            beta.push_back("oauth-2025-04-20");
        if (eine_million && !hat("context-1m"))
            beta.push_back("context-1m-2025-08-07");
        anfrage.kopf.emplace_back("anthropic-version", version);
        anfrage.kopf.emplace_back("content-type", "application/json");
        if (!beta.empty()) {
            std::string liste;
            for (const auto& b : beta)
                liste += (liste.empty() ? "" : ",") + b;
            anfrage.kopf.emplace_back("anthropic-beta", liste);
        }
        anfrage.koerper = text;

        // The exchange runs on a worker; a streamed 2xx answer is relayed from there to the caller.
        auto aus = std::make_shared<Austausch>();
        auto kanal = std::make_shared<StromKanal>();
        lib::im_hintergrund([aus, kanal, anfrage = std::move(anfrage), strom, buchen, zustand, konto_id,
                             abo_id = wahl.abo_id, modell]() mutable {
            StromZaehler zaehler;
            bool relay = false;
            auto kopf_da = [&](long status, const modelle::Kopfzeilen&) {
                std::lock_guard sperre(aus->mutex);
                aus->status = status;
                relay = aus->relay = strom && status >= 200 && status <= 299;
                aus->signal.notify_all();
                return true;
            };
            auto stueck = [&](std::string_view s) {
                if (relay) {
                    zaehler.stueck(s);
                    return kanal->senden(std::string(s));
                }
                if (aus->koerper.size() + s.size() > KOERPER_MAX)
                    return false;
                aus->koerper.append(s);
                return true;
            };
            modelle::HttpErgebnis e;
            try {
                e = modelle::http_streamen(anfrage, kopf_da, stueck, modelle::zeitgrenzen().leerlauf,
                                           kanal->stopp());
            } catch (const std::exception& f) {
                e = {modelle::HttpAusgang::netz_fehler, f.what()};
            }
            if (relay) {
                if (e.ausgang == modelle::HttpAusgang::lese_fehler ||
                    e.ausgang == modelle::HttpAusgang::still)
                    kanal->senden(ereignis_text(
                        "error", fehler_daten("api_error", "Verbindung zu Anthropic abgebrochen: " +
                                                               (e.fehler.empty() ? "Zeitlimit" : e.fehler))));
                if (buchen)
                    pool_buchen(zustand, konto_id, abo_id, modell, zaehler.ein, zaehler.aus);
                kanal->schliessen();
            }
            std::lock_guard sperre(aus->mutex);
            aus->ergebnis = std::move(e);
            aus->fertig = true;
            aus->signal.notify_all();
        });
        std::unique_lock sperre(aus->mutex);
        aus->signal.wait(sperre, [&] { return aus->status || aus->fertig; });
        if (!aus->status)
            return KompatFehler{502, "anbieter_netz", "Anthropic nicht erreichbar: " + aus->ergebnis.fehler};
        if (aus->relay)
            return ereignis_antwort(kanal);
        aus->signal.wait(sperre, [&] { return aus->fertig; });
        const long roh = *aus->status;
        const uint16_t status = roh >= 100 && roh <= 999 ? static_cast<uint16_t>(roh) : 502;
        if (status == 401 && abo && !nach_401 && wahl.zugang.konfig_ordner) {
            nach_401 = true;
            continue;
        }
        std::string antwort_text = aus->ergebnis.ausgang == modelle::HttpAusgang::fertig ? aus->koerper : "";
        if (status == 400 && eine_million) {
            std::string klein = lib::klein_unicode(antwort_text);
            if (klein.find("context-1m") != std::string::npos || klein.find("beta") != std::string::npos) {
                std::cerr << fmt::format("claude {}: 1M-Header abgelehnt: {}\n", modell,
                                         lib::zeichen_anfang(klein, 300));
                kontext_1m_abgelehnt(modell);
                eine_million = false;
                continue;
            }
        }
        if (status >= 200 && status <= 299 && buchen) {
            int64_t ein = 0, aus_n = 0;
            json d = lib::json_fremd_lesen(antwort_text, 64);
            if (d.is_object())
                if (auto u = d.find("usage"); u != d.end())
                    verbrauch_lesen(*u, ein, aus_n);
            pool_buchen(zustand, konto_id, wahl.abo_id, modell, ein, aus_n);
        }
        http::Antwort a;
        a.status = status;
        a.kopf_setzen("content-type", "application/json");
        a.koerper = std::move(antwort_text);
        return a;
    }
}

} // namespace kompat
