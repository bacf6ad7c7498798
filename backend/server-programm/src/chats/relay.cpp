// The subscription relay: its routes, the job behind each request, the channel between them and
// the MCP back-channel of command-line programs.
#include "agent/agent.hpp"
#include "chats/abo.hpp"
#include "chats/chats.hpp"
#include "chats/runden.hpp"

#include "ereignisse/ereignisse.hpp"
#include "lib/lib.hpp"
#include "werkzeuge/werkzeuge.hpp"
#include "zugang/zugang.hpp"

#include <atomic>
#include <chrono>
#include <iostream>
#include <map>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

namespace api_abo {

using json = nlohmann::json;
using Uhr = std::chrono::steady_clock;

// ---------------------------------------------------------------- channel

struct RelayKanal {
    std::mutex mutex;
    std::condition_variable signal;
    std::deque<RelayNachricht> werte;
    bool zu = false;
    bool leser_weg = false;
    std::function<void()> wecker;

    // Wakes the reader after a change; the wake-up runs outside the lock.
    void geaendert(std::unique_lock<std::mutex>& sperre) { lib::wecken(sperre, signal, wecker); }
};

std::pair<RelaySender, RelayEmpfaenger> relay_kanal() {
    auto k = std::make_shared<RelayKanal>();
    return {RelaySender(k), RelayEmpfaenger(k)};
}

RelaySender::~RelaySender() {
    if (!k_)
        return;
    std::unique_lock sperre(k_->mutex);
    k_->zu = true;
    k_->geaendert(sperre);
}

void RelaySender::senden(RelayNachricht nachricht) const {
    std::unique_lock sperre(k_->mutex);
    if (k_->leser_weg || k_->zu)
        return;
    k_->werte.push_back(std::move(nachricht));
    k_->geaendert(sperre);
}

RelayEmpfaenger::~RelayEmpfaenger() {
    if (!k_)
        return;
    std::lock_guard sperre(k_->mutex);
    k_->leser_weg = true;
    k_->werte.clear();
    k_->wecker = nullptr;
}

RelayEmpfaenger::Stand RelayEmpfaenger::versuchen(RelayNachricht& ziel) {
    std::lock_guard sperre(k_->mutex);
    if (!k_->werte.empty()) {
        ziel = std::move(k_->werte.front());
        k_->werte.pop_front();
        return Stand::wert;
    }
    return k_->zu ? Stand::zu : Stand::leer;
}

bool RelayEmpfaenger::warten(RelayNachricht& ziel) {
    std::unique_lock sperre(k_->mutex);
    k_->signal.wait(sperre, [&] { return !k_->werte.empty() || k_->zu; });
    if (k_->werte.empty())
        return false;
    ziel = std::move(k_->werte.front());
    k_->werte.pop_front();
    return true;
}

void RelayEmpfaenger::wecken_bei(std::function<void()> wecker) {
    {
        std::lock_guard sperre(k_->mutex);
        if (k_->werte.empty() && !k_->zu) {
            k_->wecker = std::move(wecker);
            return;
        }
        k_->wecker = nullptr;
    }
    wecker();
}

namespace {

// ---------------------------------------------------------------- running jobs per account

// A caller may keep only a few runs going at once: each holds a subscription and a child program.
constexpr size_t LAEUFE_JE_KONTO = 8;

struct Laufzaehler {
    std::mutex mutex;
    std::unordered_map<std::string, size_t> laufend;
};
Laufzaehler& laufzaehler() {
    static Laufzaehler z;
    return z;
}

// One place among the account's running jobs, given back when the job ends.
class LaufPlatz {
  public:
    static std::optional<LaufPlatz> nehmen(const std::string& konto_id) {
        auto& z = laufzaehler();
        std::lock_guard sperre(z.mutex);
        auto& n = z.laufend[konto_id];
        if (n >= LAEUFE_JE_KONTO)
            return std::nullopt;
        ++n;
        return LaufPlatz(konto_id);
    }
    LaufPlatz(LaufPlatz&& anderer) noexcept : konto_(std::move(anderer.konto_)) { anderer.konto_.reset(); }
    LaufPlatz& operator=(LaufPlatz&&) = delete;
    ~LaufPlatz() {
        if (!konto_)
            return;
        auto& z = laufzaehler();
        std::lock_guard sperre(z.mutex);
        auto it = z.laufend.find(*konto_);
        if (it != z.laufend.end() && --it->second == 0)
            z.laufend.erase(it);
    }

  private:
    explicit LaufPlatz(std::string konto) : konto_(std::move(konto)) {}
    std::optional<std::string> konto_;
};

// ---------------------------------------------------------------- MCP back-channel register

// What one run of a job takes in while the model works: its model events, the tool calls the
// MCP back-channel forwards, and the end of the model call.
struct Posteingang {
    std::mutex mutex;
    std::condition_variable signal;
    std::deque<modelle::WerkzeugAnfrage> aufrufe;
    std::deque<modelle::ModellEreignis> ereignisse;
    std::optional<modelle::ModellErgebnis> ende;

    void aufruf(modelle::WerkzeugAnfrage a) {
        {
            std::lock_guard sperre(mutex);
            aufrufe.push_back(std::move(a));
        }
        signal.notify_all();
    }
    void ereignis(modelle::ModellEreignis e) {
        {
            std::lock_guard sperre(mutex);
            ereignisse.push_back(std::move(e));
        }
        signal.notify_all();
    }
    void beenden(modelle::ModellErgebnis e) {
        {
            std::lock_guard sperre(mutex);
            ende = std::move(e);
        }
        signal.notify_all();
    }
};

struct RegisterEintrag {
    std::shared_ptr<const std::vector<modelle::WerkzeugDefinition>> werkzeuge;
    std::shared_ptr<Posteingang> ziel;
};

struct RelayRegister {
    std::mutex mutex;
    std::unordered_map<std::string, RegisterEintrag> eintraege;
};
RelayRegister& relay_register() {
    static RelayRegister r;
    return r;
}

// The key of one run in the register, removed when the run ends however it ends.
class SchluesselWache {
  public:
    SchluesselWache(std::string schluessel, RegisterEintrag eintrag) : schluessel_(std::move(schluessel)) {
        auto& r = relay_register();
        std::lock_guard sperre(r.mutex);
        r.eintraege[schluessel_] = std::move(eintrag);
    }
    SchluesselWache(const SchluesselWache&) = delete;
    SchluesselWache& operator=(const SchluesselWache&) = delete;
    ~SchluesselWache() { relay_schluessel_freigeben(schluessel_); }

  private:
    std::string schluessel_;
};

} // namespace

void relay_schluessel_freigeben(const std::string& schluessel) {
    RegisterEintrag weg;
    auto& r = relay_register();
    {
        std::lock_guard sperre(r.mutex);
        auto it = r.eintraege.find(schluessel);
        if (it == r.eintraege.end())
            return;
        weg = std::move(it->second);
        r.eintraege.erase(it);
    }
}

// ---------------------------------------------------------------- the relay job

namespace {

enum class WerkzeugModus { keiner, nativ, mcp, text };

// The window in which further tool calls of an MCP run still reach the caller after its first one.
constexpr auto AUFRUF_FENSTER = std::chrono::milliseconds(600);
constexpr int WECHSEL_MAX = 5;

struct Lauf {
    modelle::TokenVerbrauch tokens;
    std::optional<modelle::ereignis::Auslastung> auslastung;
    std::optional<json> grenzen;
    bool aufrufe_gesendet = false;
    std::string werkzeug_text;
};

void an_letzte_nachricht(std::vector<modelle::ModellNachricht>& nachrichten, const std::string& zusatz) {
    if (nachrichten.empty())
        return;
    std::visit(
        [&](auto& n) {
            using T = std::decay_t<decltype(n)>;
            if constexpr (std::is_same_v<T, modelle::Ergebnis>)
                n.inhalt += zusatz;
            else if constexpr (std::is_same_v<T, modelle::Nutzer>)
                n.text += zusatz;
        },
        nachrichten.back());
}

std::string ohne_schraegstriche(std::string adresse) {
    while (!adresse.empty() && adresse.back() == '/')
        adresse.pop_back();
    return adresse;
}

} // namespace

void relay_lauf(ereignisse::ServerZustand zustand, std::string konto_id, std::string anbieter,
                modelle::ModellAnfrage anfrage, RelaySender aus) {
    const std::string vorgang = "api-" + lib::zufall_kennung(10);
    chats::ZugangsWahl wahl;
    try {
        auto db = zustand.db();
        wahl = chats::modell_zugang_waehlen(zustand, db, konto_id, anbieter, std::nullopt);
    } catch (const lib::Fehler& f) {
        aus.senden(relay_fehler_nachricht(f.status, f.kennung, f.meldung));
        return;
    } catch (const std::exception& e) {
        aus.senden(relay_fehler_nachricht(500, "intern", e.what()));
        return;
    }
    modelle::ModellZugang zugang = std::move(wahl.zugang);
    std::optional<std::string> abo_id = wahl.abo_id;
    std::string bisher;
    int wechsel = 0;
    const auto werkzeuge =
        std::make_shared<const std::vector<modelle::WerkzeugDefinition>>(anfrage.werkzeuge);
    const auto& eigene = zustand.konfig().eigene_adresse;

    for (;;) {
        WerkzeugModus modus = WerkzeugModus::keiner;
        if (!werkzeuge->empty()) {
            if (zugang.weg == modelle::Weg::openai_kompatibel || zugang.weg == modelle::Weg::anthropic)
                modus = WerkzeugModus::nativ;
            else if (zugang.weg == modelle::Weg::claude_befehl && eigene)
                modus = WerkzeugModus::mcp;
            else
                modus = WerkzeugModus::text;
        }
        modelle::ModellAnfrage lauf_anfrage = anfrage;
        auto eingang = std::make_shared<Posteingang>();
        std::optional<SchluesselWache> wache;
        if (modus == WerkzeugModus::mcp) {
            std::string schluessel = lib::zufall_kennung(16);
            lauf_anfrage.mcp_adresse = ohne_schraegstriche(*eigene) + "/mcp-relay/" + schluessel;
            wache.emplace(schluessel, RegisterEintrag{werkzeuge, eingang});
        } else if (modus == WerkzeugModus::text) {
            lauf_anfrage.system =
                lib::trimmen_unicode(lauf_anfrage.system + "\n\n" + werkzeuge_als_text(*werkzeuge));
        }
        if (auto fehler = oauth::zugang_fuer_anfrage(zustand, zugang, abo_id)) {
            aus.senden(relay_fehler_nachricht(401, "zugang_ungueltig", fehler->meldung));
            return;
        }
        const std::optional<std::string> start_zugang = zugang.schluessel;

        Lauf lauf;
        auto weiterreichen = [&](modelle::ModellEreignis& e) {
            namespace me = modelle::ereignis;
            if (auto* t = std::get_if<me::Text>(&e)) {
                if (t->text.empty())
                    return;
                if (modus == WerkzeugModus::text) {
                    lauf.werkzeug_text += t->text;
                    return;
                }
                bisher += t->text;
                aus.senden({RelayNachricht::Text{std::move(t->text)}});
            } else if (auto* z = std::get_if<me::TextZurueck>(&e)) {
                // Text still held back is corrected; pieces already sent to the caller stay sent,
                // its stream format has no way to take them back.
                lib::zeichen_hinten_entfernen(modus == WerkzeugModus::text ? lauf.werkzeug_text : bisher,
                                              static_cast<size_t>(std::max<int64_t>(0, z->zeichen)));
            } else if (auto* v = std::get_if<me::Verbrauch>(&e)) {
                lauf.tokens = v->tokens;
            } else if (auto* ein = std::get_if<me::TokensEin>(&e)) {
                if (lauf.tokens.tokens_ein == 0)
                    lauf.tokens.tokens_ein = ein->tokens;
            } else if (auto* a = std::get_if<me::Auslastung>(&e)) {
                lauf.auslastung = std::move(*a);
            } else if (auto* g = std::get_if<me::Grenzen>(&e)) {
                lauf.grenzen = std::move(g->werte);
            } else if (auto* w = std::get_if<me::Werkzeug>(&e)) {
                lauf.aufrufe_gesendet = true;
                aus.senden({RelayNachricht::Werkzeugaufruf{std::move(w->aufruf)}});
            }
        };

        // The model call runs beside the job, which meanwhile watches its events, the tool calls of
        // the back-channel and the window after the first of them.
        std::stop_source stopp;
        std::thread aufruf([&zugang, &lauf_anfrage, eingang, token = stopp.get_token()] {
            modelle::ModellErgebnis ergebnis;
            {
                modelle::DirektKanal kanal(
                    [&](modelle::ModellEreignis& e) { eingang->ereignis(std::move(e)); });
                ergebnis = modelle::befehl::modell_aufrufen(zugang, lauf_anfrage, kanal.sender(), token);
            }
            eingang->beenden(std::move(ergebnis));
        });
        modelle::ModellErgebnis ergebnis;
        std::optional<Uhr::time_point> frist;
        {
            std::unique_lock sperre(eingang->mutex);
            for (;;) {
                // The window after the first tool call has passed: the run is done.
                if (frist && Uhr::now() >= *frist)
                    break;
                auto bereit = [&] {
                    return !eingang->aufrufe.empty() || !eingang->ereignisse.empty() ||
                           eingang->ende.has_value();
                };
                if (frist) {
                    if (!eingang->signal.wait_until(sperre, *frist, bereit))
                        break;
                } else {
                    eingang->signal.wait(sperre, bereit);
                }
                if (!eingang->aufrufe.empty()) {
                    modelle::ModellEreignis e =
                        modelle::ereignis::Werkzeug{std::move(eingang->aufrufe.front())};
                    eingang->aufrufe.pop_front();
                    sperre.unlock();
                    weiterreichen(e);
                    if (!frist)
                        frist = Uhr::now() + AUFRUF_FENSTER;
                    sperre.lock();
                } else if (!eingang->ereignisse.empty()) {
                    auto e = std::move(eingang->ereignisse.front());
                    eingang->ereignisse.pop_front();
                    sperre.unlock();
                    weiterreichen(e);
                    sperre.lock();
                } else {
                    ergebnis = *eingang->ende;
                    break;
                }
            }
        }
        stopp.request_stop();
        aufruf.join();
        wache.reset();
        {
            // What arrived while the call ended still belongs to this run.
            std::deque<modelle::WerkzeugAnfrage> aufrufe;
            std::deque<modelle::ModellEreignis> ereignisse;
            {
                std::lock_guard sperre(eingang->mutex);
                aufrufe.swap(eingang->aufrufe);
                ereignisse.swap(eingang->ereignisse);
            }
            for (auto& a : aufrufe) {
                modelle::ModellEreignis e = modelle::ereignis::Werkzeug{std::move(a)};
                weiterreichen(e);
            }
            for (auto& e : ereignisse)
                weiterreichen(e);
        }
        if (abo_id && zugang.konfig_ordner)
            oauth::zugang_abgleichen(zustand, *abo_id, *zugang.konfig_ordner, start_zugang);

        if (!lauf.werkzeug_text.empty()) {
            auto gelesen = werkzeugaufrufe_lesen(lauf.werkzeug_text);
            if (!lib::trimmen_unicode(gelesen.text).empty()) {
                bisher += gelesen.text;
                aus.senden({RelayNachricht::Text{std::move(gelesen.text)}});
            }
            if (!ergebnis)
                for (auto& a : gelesen.aufrufe) {
                    lauf.aufrufe_gesendet = true;
                    aus.senden({RelayNachricht::Werkzeugaufruf{std::move(a)}});
                }
        }

        std::optional<chats::AboAuslastung> bericht;
        if (lauf.auslastung)
            bericht = chats::AboAuslastung{lauf.auslastung->auslastung_5h, lauf.auslastung->auslastung_7d,
                                           lauf.auslastung->reset_5h, lauf.auslastung->reset_7d};
        if (!ergebnis) {
            if (abo_id) {
                auto db = zustand.db();
                chats::abo_auslastung_speichern(db, *abo_id, bericht, lauf.grenzen);
                chats::abo_zustand_melden(zustand, db, *abo_id, std::nullopt, "fertig");
                ereignisse::senden(zustand, konto_id, {{"art", "abos"}});
                chats::Buchung b;
                b.nutzer_id = konto_id;
                b.abo_id = *abo_id;
                b.vorgang = vorgang;
                b.wert_mikro = chats::pool_werte_lesen(db).first;
                b.modell = anfrage.modell;
                b.denk = anfrage.denkstufe;
                b.tokens_ein = lauf.tokens.tokens_ein;
                b.tokens_aus = lauf.tokens.tokens_aus;
                b.tokens_cache = lauf.tokens.tokens_cache;
                b.tokens_cache_neu = lauf.tokens.tokens_cache_neu;
                b.tokens_denk_extra = 0;
                try {
                    db::Transaktion t(db.verbindung());
                    chats::verbrauch_buchen(db, b);
                    t.commit();
                } catch (const std::exception& e) {
                    std::cerr << fmt::format("api-buchung: {}\n", e.what());
                }
            }
            aus.senden({RelayNachricht::Fertig{
                static_cast<uint64_t>(std::max<int64_t>(0, lauf.tokens.tokens_ein)),
                static_cast<uint64_t>(std::max<int64_t>(0, lauf.tokens.tokens_aus)), lauf.aufrufe_gesendet}});
            return;
        }

        const std::string code = ergebnis->code;
        const int64_t jetzt = lib::jetzt_ms();
        std::optional<GrenzBefund> limit;
        if (abo_id)
            limit = grenze_erkennen(code, ergebnis->meldung, jetzt);
        if (!limit) {
            std::string meldung = chats::anbieter_fehler_erklaeren(anbieter, code, ergebnis->meldung, "de");
            aus.senden(relay_fehler_nachricht(code == "zugang_ungueltig" ? 401 : 502, code, meldung));
            return;
        }
        std::optional<std::string> reset;
        {
            auto db = zustand.db();
            chats::abo_auslastung_speichern(db, *abo_id, bericht, lauf.grenzen);
            reset = abo_stufe::limit_vermerken(db, *abo_id, *limit, jetzt);
            if (std::string_view(limit->fenster) == "anmeldung")
                chats::abo_zustand_melden(zustand, db, *abo_id, std::string("abo_neu_anmelden"), "fehler");
        }
        ereignisse::senden(zustand, konto_id, {{"art", "abos"}});
        std::optional<chats::ZugangsWahl> neu;
        try {
            auto db = zustand.db();
            neu = chats::modell_zugang_waehlen(zustand, db, konto_id, anbieter, std::nullopt);
        } catch (const std::exception&) {
        }
        if (neu && neu->abo_id && *neu->abo_id != *abo_id && !lauf.aufrufe_gesendet &&
            wechsel <= WECHSEL_MAX) {
            ++wechsel;
            std::cerr << fmt::format("api: Abo-Wechsel {} -> {}\n", *abo_id, *neu->abo_id);
            zugang = std::move(neu->zugang);
            abo_id = neu->abo_id;
            if (!lib::trimmen_unicode(bisher).empty())
                an_letzte_nachricht(anfrage.nachrichten,
                                    "\n\n[Abo-Wechsel nach Limit] Deine Antwort bis hierher:\n" +
                                        lib::zeichen_anfang(bisher, 8000) +
                                        "\nMach dort weiter, wiederhole nichts.");
            continue;
        }
        aus.senden(
            relay_fehler_nachricht(429, "grenze_erreicht",
                                   fmt::format("Limit erreicht (alle Abos voll){}.",
                                               reset ? " – frei ab " + chats::zeit_kurz(*reset) : "")));
        return;
    }
}

// ---------------------------------------------------------------- handlers

namespace {

const char* const ABGEBROCHEN = "Der Lauf wurde abgebrochen.";

std::optional<http::Antwort> nur_cloud(const ereignisse::ServerZustand& zustand) {
    if (zustand.konfig().art != "cloud")
        return openai_fehler(404, "nicht_gefunden", "Nur in der Cloud.");
    return std::nullopt;
}

// The streamed answer: the opening event, then one piece per message of the job.
class RelayAntwortStrom : public http::Strom {
  public:
    RelayAntwortStrom(RelayEmpfaenger e, RelayStrom strom, std::string anfang, RelayNachricht erste)
        : e_(std::move(e)), strom_(std::move(strom)), anfang_(std::move(anfang)), erste_(std::move(erste)) {}

    Stand naechstes(std::string& teil) override {
        if (!anfang_.empty()) {
            teil = std::move(anfang_);
            anfang_.clear();
            teil += relay_strom_schritt(strom_, &*erste_);
            erste_.reset();
            return Stand::teil;
        }
        if (strom_.beendet)
            return Stand::ende;
        RelayNachricht n;
        switch (e_.versuchen(n)) {
        case RelayEmpfaenger::Stand::leer:
            return Stand::warten;
        case RelayEmpfaenger::Stand::zu:
            teil = relay_strom_schritt(strom_, nullptr);
            return Stand::teil;
        case RelayEmpfaenger::Stand::wert:
            teil = relay_strom_schritt(strom_, &n);
            return Stand::teil;
        }
        return Stand::ende;
    }
    void wecken(std::function<void()> wecker) override { e_.wecken_bei(std::move(wecker)); }

  private:
    RelayEmpfaenger e_;
    RelayStrom strom_;
    std::string anfang_;
    std::optional<RelayNachricht> erste_;
};

http::Antwort relay_chat(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    auto wer = sitzung::sitzung_pruefen(anfrage, zustand);
    const std::string anbieter = anfrage.param("anbieter");
    json koerper = http::json_koerper(anfrage);
    if (auto nein = nur_cloud(zustand))
        return std::move(*nein);
    std::vector<std::string> frei;
    {
        auto db = zustand.db();
        frei = pool::nutzbare_anbieter_ermitteln(db, wer.konto.id);
    }
    if (std::find(frei.begin(), frei.end(), anbieter) == frei.end())
        return openai_fehler(403, "anbieter_nicht_frei",
                             "Dieser Anbieter ist für dein Konto nicht über Pool oder Server-Abo frei.");
    std::string modell;
    if (auto m = koerper.find("model"); m != koerper.end() && m->is_string())
        modell = m->get<std::string>();
    auto gelesen = anfrage_lesen(koerper, modell);
    if (auto* f = std::get_if<LeseFehler>(&gelesen))
        return openai_fehler(400, f->code, f->meldung);
    const auto strom_an = koerper.find("stream");
    const bool streamen = strom_an != koerper.end() && *strom_an == true;
    koerper = json();

    auto platz = LaufPlatz::nehmen(wer.konto.id);
    if (!platz)
        return openai_fehler(429, "zu_viele_laeufe",
                             "Zu viele laufende Anfragen – bitte warten, bis eine fertig ist.");
    auto [sender, empfaenger] = relay_kanal();
    std::thread([zustand = zustand, konto = wer.konto.id, anbieter,
                 modell_anfrage = std::move(std::get<0>(gelesen)), sender = std::move(sender),
                 platz = std::move(*platz)]() mutable {
        relay_lauf(std::move(zustand), std::move(konto), std::move(anbieter), std::move(modell_anfrage),
                   std::move(sender));
    }).detach();

    const std::string id = "chatcmpl-" + lib::zufall_kennung(12);
    RelayNachricht erste;
    if (!empfaenger.warten(erste))
        return openai_fehler(502, "abo_abgebrochen", ABGEBROCHEN);
    if (auto* f = std::get_if<RelayNachricht::Fehler>(&erste.wert))
        return openai_fehler(f->status, f->code, f->text);

    if (streamen) {
        http::Antwort a;
        a.kopfzeilen.emplace_back("content-type", "text/event-stream");
        a.kopfzeilen.emplace_back("cache-control", "no-cache");
        std::string anfang =
            relay_streamen(id, modell, json{{"role", "assistant"}}, std::nullopt, std::nullopt);
        a.strom = std::make_shared<RelayAntwortStrom>(std::move(empfaenger), RelayStrom{id, modell},
                                                      std::move(anfang), std::move(erste));
        return a;
    }

    std::string text;
    std::vector<json> aufrufe;
    RelayNachricht n = std::move(erste);
    for (;;) {
        if (auto* t = std::get_if<RelayNachricht::Text>(&n.wert)) {
            text += t->text;
        } else if (auto* w = std::get_if<RelayNachricht::Werkzeugaufruf>(&n.wert)) {
            aufrufe.push_back(werkzeug_aufruf_json(w->aufruf.id, w->aufruf.name, w->aufruf.args));
        } else if (auto* e = std::get_if<RelayNachricht::Fertig>(&n.wert)) {
            constexpr uint64_t GROESSTE = static_cast<uint64_t>(INT64_MAX);
            return http::Antwort::json(relay_antwort(
                id, modell, text, aufrufe, static_cast<int64_t>(std::min(e->tokens_ein, GROESSTE)),
                static_cast<int64_t>(std::min(e->tokens_aus, GROESSTE))));
        } else if (auto* f = std::get_if<RelayNachricht::Fehler>(&n.wert)) {
            return openai_fehler(f->status, f->code, f->text);
        }
        if (!empfaenger.warten(n))
            return openai_fehler(502, "abo_abgebrochen", ABGEBROCHEN);
    }
}

http::Antwort relay_anbieter(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    auto wer = sitzung::sitzung_pruefen(anfrage, zustand);
    if (auto nein = nur_cloud(zustand))
        return std::move(*nein);
    json liste = json::array();
    {
        auto db = zustand.db();
        for (const auto& anbieter : pool::nutzbare_anbieter_ermitteln(db, wer.konto.id))
            liste.push_back(angebot_eintrag(db.verbindung(), anbieter));
    }
    return http::Antwort::json({{"anbieter", std::move(liste)}});
}

// ---------------------------------------------------------------- MCP back-channel

// One thread that wakes held answers when their time has come, so that no request thread sits
// out the hold.
class Wecker {
  public:
    static Wecker& prozess() {
        static Wecker* w = new Wecker();
        return *w;
    }
    void nach(std::chrono::milliseconds dauer, std::function<void()> tun) {
        {
            std::lock_guard sperre(mutex_);
            faellig_.emplace(Uhr::now() + dauer, std::move(tun));
        }
        signal_.notify_all();
    }

  private:
    Wecker() {
        std::thread([this] {
            std::unique_lock sperre(mutex_);
            for (;;) {
                if (faellig_.empty()) {
                    signal_.wait(sperre);
                    continue;
                }
                auto erste = faellig_.begin();
                if (Uhr::now() < erste->first) {
                    signal_.wait_until(sperre, erste->first);
                    continue;
                }
                auto tun = std::move(erste->second);
                faellig_.erase(erste);
                sperre.unlock();
                tun();
                sperre.lock();
            }
        }).detach();
    }
    std::mutex mutex_;
    std::condition_variable signal_;
    std::multimap<Uhr::time_point, std::function<void()>> faellig_;
};

// The model gets its placeholder only after a while: by then the job has ended the run and handed
// the call to the caller, so the model does not go on working with the placeholder.
constexpr auto AUFRUF_HALTEN = std::chrono::seconds(30);

class GehalteneAntwort : public http::Strom, public std::enable_shared_from_this<GehalteneAntwort> {
  public:
    explicit GehalteneAntwort(std::string koerper) : koerper_(std::move(koerper)) {}
    void starten(std::chrono::milliseconds dauer) {
        std::weak_ptr<GehalteneAntwort> selbst = weak_from_this();
        Wecker::prozess().nach(dauer, [selbst] {
            if (auto s = selbst.lock())
                s->freigeben();
        });
    }
    Stand naechstes(std::string& teil) override {
        std::lock_guard sperre(mutex_);
        if (!frei_)
            return Stand::warten;
        if (gesendet_)
            return Stand::ende;
        gesendet_ = true;
        teil = std::move(koerper_);
        return Stand::teil;
    }
    void wecken(std::function<void()> wecker) override {
        {
            std::lock_guard sperre(mutex_);
            if (!frei_) {
                wecker_ = std::move(wecker);
                return;
            }
        }
        wecker();
    }
    // No keep-alive lines: they would break the JSON body.
    std::chrono::milliseconds takt() const override { return std::chrono::hours(24); }

  private:
    void freigeben() {
        std::function<void()> w;
        {
            std::lock_guard sperre(mutex_);
            frei_ = true;
            w = std::move(wecker_);
        }
        if (w)
            w();
    }
    std::mutex mutex_;
    std::string koerper_;
    std::function<void()> wecker_;
    bool frei_ = false;
    bool gesendet_ = false;
};

http::Antwort mcp_unbekannt() {
    return http::Antwort::json({{"jsonrpc", "2.0"},
                                {"id", nullptr},
                                {"error", {{"code", -32001}, {"message", "Lauf unbekannt oder beendet"}}}},
                               404);
}

bool loopback(std::string_view adresse) {
    adresse = lib::trimmen(adresse);
    return adresse.rfind("127.", 0) == 0 || adresse == "::1" || adresse.rfind("::ffff:127.", 0) == 0;
}

} // namespace

http::Antwort mcp_relay(const std::string& schluessel, const json& koerper) {
    RegisterEintrag eintrag;
    {
        auto& r = relay_register();
        std::lock_guard sperre(r.mutex);
        auto it = r.eintraege.find(schluessel);
        if (it == r.eintraege.end())
            return mcp_unbekannt();
        eintrag = it->second;
    }
    std::vector<const json*> nachrichten;
    if (koerper.is_array())
        for (const auto& n : koerper)
            nachrichten.push_back(&n);
    else
        nachrichten.push_back(&koerper);
    json antworten = json::array();
    bool weitergereicht = false;
    for (const json* n : nachrichten) {
        if (!n->is_object() || !n->contains("id"))
            continue;
        json antwort = {{"jsonrpc", "2.0"}, {"id", (*n)["id"]}};
        const json* methode = n->contains("method") ? &(*n)["method"] : nullptr;
        const std::string m = methode && methode->is_string() ? methode->get<std::string>() : std::string();
        const json leer = json::object();
        const json& params = n->contains("params") && (*n)["params"].is_object() ? (*n)["params"] : leer;
        if (m == "initialize") {
            antwort["result"] = {{"protocolVersion", agent::mcp_protokoll_waehlen(params)},
                                 {"capabilities", {{"tools", json::object()}}},
                                 {"serverInfo", {{"name", "zelta"}, {"version", "0.1.0"}}}};
        } else if (m == "ping") {
            antwort["result"] = json::object();
        } else if (m == "tools/list") {
            json liste = werkzeuge::mcp_liste_bauen(*eintrag.werkzeuge);
            // Programs built on the common MCP libraries refuse a tool whose schema has no type.
            for (auto& w : liste)
                if (auto s = w.find("inputSchema"); s != w.end() && s->is_object() && !s->contains("type"))
                    (*s)["type"] = "object";
            antwort["result"] = {{"tools", std::move(liste)}};
        } else if (m == "tools/call") {
            modelle::WerkzeugAnfrage a;
            a.id = "call_" + lib::zufall_kennung(8);
            if (auto name = params.find("name"); name != params.end() && name->is_string())
                a.name = name->get<std::string>();
            auto args = params.find("arguments");
            a.args = args != params.end() ? *args : json::object();
            eintrag.ziel->aufruf(std::move(a));
            weitergereicht = true;
            antwort["result"] = {
                {"content", json::array({{{"type", "text"}, {"text", "Wird beim Aufrufer ausgefuehrt."}}})}};
        } else {
            antwort["error"] = {{"code", -32601}, {"message", "Methode unbekannt"}};
        }
        antworten.push_back(std::move(antwort));
    }
    if (antworten.empty())
        return http::Antwort::leer(202);
    http::Antwort a = http::Antwort::json(antworten.size() == 1 ? antworten[0] : antworten);
    if (!weitergereicht)
        return a;
    auto halten = std::make_shared<GehalteneAntwort>(std::move(a.koerper));
    halten->starten(AUFRUF_HALTEN);
    a.koerper.clear();
    a.strom = std::move(halten);
    return a;
}

json angebot_eintrag(SQLite::Database& verbindung, const std::string& anbieter) {
    return {{"anbieter", anbieter}, {"modelle", modelle::modelle_fuer_anbieter(verbindung, anbieter)}};
}

http::Router router() {
    http::Router r;
    r.route("GET", "/api/v1/abo-relay", relay_anbieter, {.blockierend = true});
    r.route("POST", "/api/v1/abo-relay/{anbieter}/chat/completions", relay_chat,
            {.blockierend = true, .koerper_grenze = 32u * 1024 * 1024});
    return r;
}

http::Router mcp_router() {
    http::Router r;
    r.route("POST", "/mcp-relay/{schluessel}", [](http::Anfrage& anfrage, ereignisse::ServerZustand&) {
        // The key alone opens the route, so it serves only programs on this machine.
        if (!loopback(anfrage.peer))
            return mcp_unbekannt();
        if (const std::string* weiter = anfrage.kopf("x-forwarded-for"))
            for (size_t i = 0; i <= weiter->size();) {
                size_t komma = std::min(weiter->find(',', i), weiter->size());
                if (!loopback(std::string_view(*weiter).substr(i, komma - i)))
                    return mcp_unbekannt();
                i = komma + 1;
            }
        return mcp_relay(anfrage.param("schluessel"), http::json_koerper(anfrage));
    });
    return r;
}

} // namespace api_abo
