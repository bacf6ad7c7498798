// The agent turn loop on the answer task's thread: one model call per round through a direct
// channel (its events are handled as they are sent), then the round's tool calls, until the model
// answers without tools, the run is stopped or a limit ends it.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "agent/agent.hpp"
#include "lib/lib.hpp"
#include "werkzeuge/werkzeuge.hpp"

namespace agent {

using json = nlohmann::json;

namespace {

constexpr size_t GLEICHZEITIG_MAX = 8;

bool ist_befehlszeile(const modelle::ModellZugang& z) {
    return z.weg == modelle::Weg::claude_befehl || z.weg == modelle::Weg::codex_befehl;
}

void addieren(std::optional<int64_t>& feld, int64_t wert) {
    feld = feld.value_or(0) + wert;
}

json zahl_oder_null(const std::optional<double>& wert) {
    return wert && std::isfinite(*wert) ? json(*wert) : json(nullptr);
}

void tokens_ereignis(RundenStand& r, const LaufErgebnis& erg, LaufKontext& k, bool ein_geschaetzt) {
    const int64_t aus = static_cast<int64_t>(r.runde_zeichen / 4);
    k.senden({{"art", "tokens"},
              {"ein", erg.tokens_ein.value_or(0) + r.runde_ein},
              {"ein_geschaetzt", ein_geschaetzt},
              {"aus", erg.tokens_aus.value_or(0) + aus},
              {"geschaetzt", true},
              {"runde_ein", r.runde_ein},
              {"runde_aus", aus}});
}

// At most one estimate per 250 ms of a round; the first of a round always goes out.
void tokens_gedrosselt(RundenStand& r, const LaufErgebnis& erg, LaufKontext& k,
                       std::chrono::steady_clock::time_point jetzt) {
    if (r.letzte_tokens_meldung && jetzt >= *r.letzte_tokens_meldung &&
        jetzt - *r.letzte_tokens_meldung < std::chrono::milliseconds(250))
        return;
    if (r.letzte_tokens_meldung && jetzt < *r.letzte_tokens_meldung)
        return; // a clock that went back counts as no time passed
    r.letzte_tokens_meldung = jetzt;
    tokens_ereignis(r, erg, k, !r.ein_bekannt);
}

int64_t nicht_negativ(int64_t wert) {
    return std::max<int64_t>(wert, 0);
}

// The tool calls already recorded for the answer at this round and step; 0 without an answer or on
// failure.
int64_t aufrufe_zaehlen(LaufKontext& k, int64_t runde, int64_t schritt) {
    if (k.nachricht_id.empty())
        return 0;
    try {
        auto db = k.zustand.db();
        auto& s =
            db.sql("SELECT COUNT(*) FROM werkzeug_aufrufe WHERE nachricht_id=?1 AND runde=?2 AND schritt=?3");
        s.bind(1, k.nachricht_id);
        s.bind(2, runde);
        s.bind(3, schritt);
        int64_t n = s.executeStep() ? s.getColumn(0).getInt64() : 0;
        s.reset();
        return n;
    } catch (const std::exception&) {
        return 0;
    }
}

// One inner round of a command-line program, booked under the current round and step.
void schritt_buchen(LaufKontext& k, const modelle::ereignis::BefehlRunde& b) {
    if (!k.runde_verbuchen)
        return;
    RundenBuchung buchung;
    buchung.runde = k.stelle->runde.load();
    buchung.schritt = k.stelle->schritt.load();
    buchung.befehlszeile = true;
    buchung.tokens = b.tokens;
    if (b.kontext > 0)
        buchung.kontext = b.kontext;
    // The program counts from its own start; without that start the round began its duration ago.
    buchung.start_at = b.lauf_start_ms > 0
                           ? lib::zeit_text_aus_ms(b.lauf_start_ms + nicht_negativ(b.beginn_ms))
                           : lib::zeit_text_aus_ms(lib::jetzt_ms() - nicht_negativ(b.dauer_ms));
    buchung.dauer_ms = nicht_negativ(b.dauer_ms);
    const int64_t aufrufe = aufrufe_zaehlen(k, buchung.runde, buchung.schritt);
    buchung.werkzeuge = aufrufe;
    buchung.ergebnis = b.fehler ? "fehler" : aufrufe == 0 ? "text" : "werkzeug";
    k.runde_verbuchen(buchung);
}

} // namespace

json auslastung_wert(const modelle::ereignis::Auslastung& l) {
    json wert = json::object();
    wert["h5"] = l.auslastung_5h ? json(*l.auslastung_5h) : json(nullptr);
    wert["d7"] = l.auslastung_7d ? json(*l.auslastung_7d) : json(nullptr);
    wert["reset_5h"] = l.reset_5h ? json(*l.reset_5h) : json(nullptr);
    wert["reset_7d"] = l.reset_7d ? json(*l.reset_7d) : json(nullptr);
    return wert;
}

void modell_ereignis_verarbeiten(modelle::ModellEreignis& e, RundenStand& r, LaufErgebnis& erg,
                                 LaufKontext& k, std::chrono::steady_clock::time_point jetzt) {
    if (auto* t = std::get_if<modelle::ereignis::Text>(&e)) {
        std::string stueck = std::move(t->text);
        {
            // Appended and sent under one lock, so a stop sees exactly what the browser got.
            std::lock_guard sperre(k.stand->mutex);
            if (r.absatz_vor_text && !k.stand->text.empty()) {
                stueck = "\n\n" + stueck;
                r.absatz_gesetzt = true;
            }
            r.absatz_vor_text = false;
            k.stand->text += stueck;
            r.text += stueck;
            r.runde_zeichen += lib::zeichen_zaehlen(stueck);
            tokens_gedrosselt(r, erg, k, jetzt);
            k.senden({{"art", "text"}, {"t", std::move(stueck)}});
        }
        if (k.text_gesendet)
            k.text_gesendet();
    } else if (auto* z = std::get_if<modelle::ereignis::TextZurueck>(&e)) {
        std::lock_guard sperre(k.stand->mutex);
        // Only the round's own pieces can be taken back, the paragraph break before them last.
        const size_t eigene = lib::zeichen_zaehlen(r.text) - (r.absatz_gesetzt ? 2 : 0);
        size_t weg = lib::zeichen_hinten_entfernen(
            r.text, std::min(eigene, static_cast<size_t>(nicht_negativ(z->zeichen))));
        lib::zeichen_hinten_entfernen(k.stand->text, weg);
        // The paragraph break put before the round's first piece goes with that piece.
        if (r.absatz_gesetzt && r.text == "\n\n") {
            r.text.clear();
            k.stand->text.resize(k.stand->text.size() - 2);
            r.absatz_gesetzt = false;
            r.absatz_vor_text = true;
            weg += 2;
        }
        r.runde_zeichen = r.runde_zeichen > weg ? r.runde_zeichen - weg : 0;
        if (weg > 0)
            k.senden({{"art", "text_zurueck"}, {"zeichen", weg}});
    } else if (auto* d = std::get_if<modelle::ereignis::Denken>(&e)) {
        r.runde_zeichen += lib::zeichen_zaehlen(d->text);
        {
            std::lock_guard sperre(k.stand->mutex);
            k.stand->denken += d->text;
        }
        tokens_gedrosselt(r, erg, k, jetzt);
        k.senden({{"art", "denken"}, {"t", std::move(d->text)}});
    } else if (auto* v = std::get_if<modelle::ereignis::Verbrauch>(&e)) {
        // A provider that reports less than nothing reports nothing.
        modelle::TokenVerbrauch t = v->tokens;
        t.tokens_ein = nicht_negativ(t.tokens_ein);
        t.tokens_aus = nicht_negativ(t.tokens_aus);
        t.tokens_cache = nicht_negativ(t.tokens_cache);
        t.tokens_cache_neu = nicht_negativ(t.tokens_cache_neu);
        r.tokens.tokens_ein += t.tokens_ein;
        r.tokens.tokens_aus += t.tokens_aus;
        r.tokens.tokens_cache += t.tokens_cache;
        r.tokens.tokens_cache_neu += t.tokens_cache_neu;
        addieren(erg.tokens_ein, t.tokens_ein);
        addieren(erg.tokens_aus, t.tokens_aus);
        addieren(erg.tokens_cache, t.tokens_cache);
        addieren(erg.tokens_cache_neu, t.tokens_cache_neu);
        erg.kontext = r.kontext = t.tokens_ein;
        k.senden({{"art", "nutzung"},
                  {"tokens_ein", *erg.tokens_ein},
                  {"tokens_aus", *erg.tokens_aus},
                  {"kontext", t.tokens_ein}});
        r.runde_ein = 0;
        r.runde_zeichen = 0;
        k.senden({{"art", "tokens"},
                  {"ein", *erg.tokens_ein},
                  {"ein_geschaetzt", false},
                  {"aus", *erg.tokens_aus},
                  {"geschaetzt", false},
                  {"runde_ein", t.tokens_ein},
                  {"runde_aus", t.tokens_aus},
                  {"cache", *erg.tokens_cache},
                  {"cache_neu", *erg.tokens_cache_neu}});
        r.ein_bekannt = false;
    } else if (auto* kx = std::get_if<modelle::ereignis::Kontext>(&e)) {
        erg.kontext = r.kontext = kx->tokens;
    } else if (auto* te = std::get_if<modelle::ereignis::TokensEin>(&e)) {
        r.runde_ein = te->tokens;
        r.ein_bekannt = true;
        k.stelle->runde_tokens_ein.exchange(te->tokens);
        tokens_ereignis(r, erg, k, false);
    } else if (auto* ta = std::get_if<modelle::ereignis::TokensAus>(&e)) {
        const uint64_t zeichen = static_cast<uint64_t>(ta->tokens < 1 ? 0 : ta->tokens) * 4;
        r.runde_zeichen = std::max(r.runde_zeichen, zeichen);
        tokens_gedrosselt(r, erg, k, jetzt);
    } else if (auto* vl = std::get_if<modelle::ereignis::Vorlauf>(&e)) {
        k.senden({{"art", "pp"}, {"fertig", vl->fertig}, {"von", vl->von}});
    } else if (auto* l = std::get_if<modelle::ereignis::Auslastung>(&e)) {
        k.senden({{"art", "auslastung"},
                  {"h5", zahl_oder_null(l->auslastung_5h)},
                  {"d7", zahl_oder_null(l->auslastung_7d)}});
        // Kept as received; only the live event turns a figure that is no number into null.
        erg.auslastung = auslastung_wert(*l);
    } else if (auto* g = std::get_if<modelle::ereignis::Grenzen>(&e)) {
        erg.grenzen = std::move(g->werte);
    } else if (auto* w = std::get_if<modelle::ereignis::Werkzeug>(&e)) {
        w->aufruf.name = werkzeug_name_aufloesen(w->aufruf.name);
        r.aufrufe.push_back(std::move(w->aufruf));
    } else if (auto* b = std::get_if<modelle::ereignis::BefehlRunde>(&e)) {
        schritt_buchen(k, *b);
        erg.runden.push_back(*b);
        ++r.unterrunden;
        k.stelle->schritt.fetch_add(1);
    }
}

namespace {

std::string runden_hinweis(uint32_t grenze) {
    return fmt::format(
        "\n\nIch bin noch nicht fertig ({} Schritte erreicht). Schreib „weiter“, dann mache ich an "
        "derselben Stelle weiter.",
        grenze);
}

// Secrets always, personal data unless the engine answers or the account's setting switches it off.
std::string ergebnis_schwaerzen(const std::string& text, bool persoenlich) {
    std::string aus = geheim::geheimnisse_schwaerzen(text);
    return persoenlich ? geheim::persoenliches_schwaerzen(aus) : aus;
}

bool persoenliches_schwaerzen_an(LaufKontext& k, const modelle::ModellZugang& zugang) {
    if (zugang.anbieter == "engine")
        return false;
    try {
        auto db = k.zustand.db();
        return db::einstellung_lesen(db.verbindung(), "datenschutz.kundendaten").value_or("") != "aus";
    } catch (const std::exception&) {
        return true;
    }
}

// The source check of the turn's final answer, for callers that ask the loop for it: the record
// without a model pass when the collected sources settle it, else one pass with the turn's model
// and access. A corrected text becomes the answer the run leaves behind.
void antwort_pruefen(LaufKontext& k, const LaufErgebnis& erg, const std::string& frage,
                     const std::string& modell, const modelle::ModellZugang& zugang, uint32_t max_ausgabe) {
    if (k.token_budget && erg.tokens_ein.value_or(0) + erg.tokens_aus.value_or(0) >= *k.token_budget)
        return;
    Quellensammlung leer;
    Quellensammlung& quellen = k.quellen ? *k.quellen : leer;
    size_t gesammelt = 0;
    {
        std::lock_guard sperre(quellen.mutex);
        gesammelt = quellen.quellen.size();
    }
    std::string antwort;
    {
        std::lock_guard sperre(k.stand->mutex);
        antwort = k.stand->text;
    }
    if (!pruefung_noetig(gesammelt, antwort))
        return;
    json ereignis;
    if (auto ohne_pass = pruefung_bauen(quellen, antwort)) {
        ereignis = std::move(*ohne_pass);
        ereignis["text"] = nullptr;
    } else {
        auto pass = quellen_pruefen(modell, frage, antwort, k.sprache, zugang, max_ausgabe, quellen);
        if (auto zeile = pruefer_fehlerzeile(pass)) {
            std::fputs((*zeile + "\n").c_str(), stderr);
            return;
        }
        auto [record, korrigiert] = pruefung_anwenden(quellen, antwort, pass.text, pass.belege);
        ereignis = std::move(record);
        ereignis["text"] = korrigiert ? json(pass.text) : json(nullptr);
        if (korrigiert) {
            std::lock_guard sperre(k.stand->mutex);
            k.stand->text = pass.text;
        }
    }
    ereignis["art"] = "pruefung";
    k.senden(std::move(ereignis));
}

} // namespace

uint32_t kontext_budget(ereignisse::ServerZustand& zustand, const std::string& anbieter,
                        const std::string& modell) {
    double anteil = 0.9;
    {
        auto db = zustand.db();
        anteil = kontext_anteil(db, zustand.konfig().art == "lokal" ? "lokal" : "cloud");
    }
    double budget = anteil * static_cast<double>(kontext_groesse(anbieter, modell));
    return budget <= 0 ? 0 : budget >= 4294967295.0 ? 4294967295u : static_cast<uint32_t>(budget);
}

bool gleichzeitig_erlaubt(std::string_view name, const json& argumente) {
    // Each delegation waits minutes for its helper: several in one reply work side by side.
    if (name == "helfer_beauftragen")
        return true;
    if (!werkzeuge::ist_lesend(name))
        return false;
    // Reading in the catalogue's sense, but acting on something outside the run: one at a time.
    if (name == "heimnetz") {
        auto aktion = argumente.is_object() ? argumente.find("aktion") : argumente.end();
        return argumente.is_object() && aktion != argumente.end() && aktion->is_string() &&
               (*aktion == "messen" || *aktion == "scan");
    }
    for (std::string_view handelnd : {"browser_oeffnen", "agent_schreiben", "nachricht_an",
                                      "team_beanspruchen", "haenge_fest", "neuer_schritt", "schritt_teilen"})
        if (name == handelnd)
            return false;
    return true;
}

std::vector<WerkzeugErgebnis> aufrufe_ausfuehren(const std::vector<modelle::WerkzeugAnfrage>& aufrufe,
                                                 const std::function<WerkzeugErgebnis(size_t)>& ausfuehren,
                                                 const std::function<bool()>& weiter) {
    auto sicher = [&](size_t i) {
        try {
            return ausfuehren(i);
        } catch (const std::exception&) {
            return WerkzeugErgebnis{"Interner Fehler im Werkzeug.", true};
        }
    };
    std::vector<WerkzeugErgebnis> ergebnisse;
    const bool zusammen = aufrufe.size() > 1 &&
                          std::all_of(aufrufe.begin(), aufrufe.end(), [](const modelle::WerkzeugAnfrage& a) {
                              return gleichzeitig_erlaubt(a.name, a.args);
                          });
    if (!zusammen) {
        for (size_t i = 0; i < aufrufe.size() && weiter(); ++i)
            ergebnisse.push_back(sicher(i));
        return ergebnisse;
    }
    // Side by side on the worker pool; each worker takes the next call until none is left. The loop
    // waits for every call, so nothing of the round outlives it.
    struct Gemeinsam {
        std::mutex mutex;
        std::condition_variable fertig;
        size_t naechster = 0;
        size_t erledigt = 0;
        std::vector<std::optional<WerkzeugErgebnis>> plaetze;
    };
    auto g = std::make_shared<Gemeinsam>();
    g->plaetze.resize(aufrufe.size());
    const size_t arbeiter = std::min(aufrufe.size(), GLEICHZEITIG_MAX);
    for (size_t n = 0; n < arbeiter; ++n)
        lib::im_hintergrund([g, &sicher, anzahl = aufrufe.size()] {
            for (;;) {
                size_t i;
                {
                    std::lock_guard sperre(g->mutex);
                    if (g->naechster == anzahl)
                        return;
                    i = g->naechster++;
                }
                auto e = sicher(i);
                std::lock_guard sperre(g->mutex);
                g->plaetze[i] = std::move(e);
                if (++g->erledigt == anzahl)
                    g->fertig.notify_all();
            }
        });
    {
        std::unique_lock sperre(g->mutex);
        g->fertig.wait(sperre, [&] { return g->erledigt == aufrufe.size(); });
    }
    for (size_t i = 0; i < aufrufe.size() && weiter(); ++i)
        ergebnisse.push_back(std::move(*g->plaetze[i]));
    return ergebnisse;
}

namespace {

// Watches a round's deadline: when it passes before the round ended, the round's own stop is
// requested. Ends (and joins its thread) with the round.
class Zeitwache {
  public:
    Zeitwache(std::stop_source& stopp, std::chrono::steady_clock::time_point frist) {
        thread_ = std::thread([this, &stopp, frist] {
            std::unique_lock sperre(mutex_);
            if (!signal_.wait_until(sperre, frist, [this] { return fertig_; })) {
                abgelaufen_ = true;
                stopp.request_stop();
            }
        });
    }
    ~Zeitwache() {
        {
            std::lock_guard sperre(mutex_);
            fertig_ = true;
        }
        signal_.notify_all();
        thread_.join();
    }
    bool abgelaufen() {
        std::lock_guard sperre(mutex_);
        return abgelaufen_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable signal_;
    bool fertig_ = false;
    bool abgelaufen_ = false;
    std::thread thread_;
};

} // namespace

LaufErgebnis runden_fuehren(modelle::ModellAnfrage& anfrage, LaufKontext& k,
                            const modelle::ModellZugang& zugang_ein) {
    LaufErgebnis erg;
    if (!k.stelle)
        k.stelle = std::make_shared<LaufStelle>();
    LaufStelle& stelle = *k.stelle;
    const bool befehlszeile = ist_befehlszeile(zugang_ein);
    stelle.befehlszeile = befehlszeile;
    // The claude program gets the turn's tools through the per-run endpoint, and none without it.
    // The codex program runs without the turn's tools: it is handed no endpoint, so none is opened.
    McpAnmeldung mcp;
    if (befehlszeile) {
        if (zugang_ein.weg == modelle::Weg::claude_befehl)
            if (auto adresse = mcp_anmelden(mcp, k, anfrage.werkzeuge, anfrage,
                                            persoenliches_schwaerzen_an(k, zugang_ein)))
                anfrage.mcp_adresse = std::move(*adresse);
        anfrage.werkzeuge.clear();
    }
    if (k.arbeitsweise)
        arbeitsweise_anhaengen(anfrage, werkzeug_umgebung(k));
    modelle::ModellZugang zugang = zugang_ein;
    const uint32_t grenze = std::max<uint32_t>(k.max_runden, 1);
    const auto start = std::chrono::steady_clock::now();
    std::function<WerkzeugErgebnis(const LaufKontext&, const modelle::WerkzeugAnfrage&)> schritt =
        k.schritt ? k.schritt : werkzeug_schritt;
    auto gestoppt = [&] { return (k.gestoppt && k.gestoppt->load()) || k.stopp.stop_requested(); };
    auto beenden = [&](std::string meldung, std::string code) {
        erg.fehler = {std::move(meldung), std::move(code)};
    };
    // Follow-ups typed meanwhile, plain ones before those of the agent channel; announced once taken.
    auto nachschub_holen = [&] { return agent::nachschub_holen(k); };

    bool verdichtet = false;
    bool angestossen = false;
    bool beantwortet = false;
    const std::string frage = k.pruefen ? frage_lesen(anfrage) : std::string();
    for (uint32_t gestartet = 0;;) {
        if (gestartet >= grenze)
            break;
        const uint32_t index = gestartet++;
        if (index > 0) {
            if (k.zeit_limit_s &&
                std::chrono::steady_clock::now() - start >= std::chrono::seconds(*k.zeit_limit_s)) {
                auto f = zeitgrenze_fehler(*k.zeit_limit_s);
                beenden(std::move(f.meldung), f.code);
                break;
            }
            if (k.token_budget &&
                erg.tokens_ein.value_or(0) + erg.tokens_aus.value_or(0) >= *k.token_budget) {
                beenden("Budget erreicht (Token) – gestoppt, keine weiteren Aufrufe.", "budget");
                break;
            }
            if (!verdichtet && erg.kontext && k.verdichten &&
                kontext_budget(k.zustand, zugang.anbieter, anfrage.modell) < *erg.kontext) {
                // One try per overflow: a failure is not repeated in this run.
                verdichtet = true;
                if (auto fehler = k.verdichten(anfrage, zugang)) {
                    std::string zeile = geheim::geheimnisse_schwaerzen(
                                            fmt::format("Lauf-Verdichtung fehlgeschlagen: {}", *fehler)) +
                                        "\n";
                    std::fputs(zeile.c_str(), stderr);
                } else {
                    verdichtet = false;
                    erg.kontext.reset();
                }
            }
            if (erg.kontext && k.kontext_limit && *erg.kontext >= *k.kontext_limit) {
                beenden(
                    fmt::format("Kontext-Limit {} erreicht – Rest als neuer kleiner Lauf", *k.kontext_limit),
                    "kontext_limit");
                break;
            }
            // A subscription's token may have expired meanwhile; a failed refresh keeps the old one.
            if (zugang.abo_id && k.abo_token) {
                std::optional<std::string> token;
                try {
                    token = k.abo_token(*zugang.abo_id);
                } catch (const std::exception&) {
                }
                if (token && token != zugang.schluessel)
                    zugang.schluessel = std::move(token);
            }
        }

        // A Haiku model takes no request over its input limit: nothing is sent then.
        if (auto zu_gross = haiku_grenze_pruefen(anfrage)) {
            beenden(std::move(zu_gross->meldung), zu_gross->code);
            break;
        }

        RundenStand runde;
        runde.absatz_vor_text = index > 0;
        stelle.runde = stelle.runden_zaehler.fetch_add(1);
        stelle.schritt = 0;
        stelle.runde_tokens_ein = 0;
        const std::string start_at = lib::jetzt_text();
        stelle.runde_start_ms = std::max<int64_t>(lib::jetzt_ms(), 1);
        const auto beginn = std::chrono::steady_clock::now();
        modelle::ModellErgebnis fehler;
        bool zeit_um = false;
        {
            // The round has a stop of its own: the run's stop and, with a time limit, its deadline.
            std::stop_source runden_stopp;
            std::stop_callback weiterreichen(k.stopp, [&runden_stopp] { runden_stopp.request_stop(); });
            std::optional<Zeitwache> wache;
            if (k.zeit_limit_s)
                wache.emplace(runden_stopp, start + std::chrono::seconds(*k.zeit_limit_s));
            modelle::DirektKanal kanal([&](modelle::ModellEreignis& e) {
                modell_ereignis_verarbeiten(e, runde, erg, k, std::chrono::steady_clock::now());
            });
            fehler =
                modelle::befehl::modell_aufrufen(zugang, anfrage, kanal.sender(), runden_stopp.get_token());
            zeit_um = wache && wache->abgelaufen();
        }

        RundenBuchung buchung;
        buchung.runde = stelle.runde.load();
        buchung.schritt = stelle.schritt.load();
        buchung.tokens = runde.tokens;
        buchung.kontext = runde.kontext;
        buchung.start_at = start_at;
        buchung.dauer_ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - beginn)
                .count();
        buchung.befehlszeile = befehlszeile;
        buchung.werkzeuge = befehlszeile ? 0 : static_cast<int64_t>(runde.aufrufe.size());
        stelle.tokens_ein += runde.tokens.tokens_ein;
        stelle.tokens_aus += runde.tokens.tokens_aus;
        stelle.tokens_cache += runde.tokens.tokens_cache;
        stelle.tokens_cache_neu += runde.tokens.tokens_cache_neu;
        // Whoever takes the start books the round: the loop, or the token transfer of a stop that
        // came first. The inner rounds of a command-line program are booked one by one already.
        const bool buchen = stelle.runde_start_ms.exchange(0) != 0 && runde.unterrunden == 0;
        auto verbuchen = [&](const char* ergebnis) {
            buchung.ergebnis = ergebnis;
            if (buchen && k.runde_verbuchen)
                k.runde_verbuchen(buchung);
        };
        if (gestoppt()) {
            // A stop during the call: the round counts as broken off and the run ends here.
            verbuchen("abgebrochen");
            beenden("Gestoppt – kein weiterer Werkzeugaufruf.", "gestoppt");
            break;
        }
        if (zeit_um) {
            verbuchen("grenze");
            auto f = zeitgrenze_fehler(*k.zeit_limit_s);
            beenden(std::move(f.meldung), f.code);
            break;
        }
        if (fehler) {
            std::string_view code = fehler->code;
            verbuchen(code == "budget" || code == "zeit_limit" || code == "haiku_grenze" ||
                              code == "kontext_limit"
                          ? "grenze"
                          : "fehler");
            beenden(fehler->meldung, fehler->code);
            break;
        }
        verbuchen(!runde.aufrufe.empty() && !befehlszeile ? "werkzeug" : "text");

        if (runde.aufrufe.empty() || befehlszeile) {
            // A text that only announces a step gets one nudge, unless helpers are still at work.
            if (k.agent_id && !angestossen && schritt_nur_angekuendigt(runde.text) &&
                !helfer_offen(k.zustand, *k.agent_id)) {
                angestossen = true;
                std::string anstoss = "Führe den angekündigten Schritt jetzt mit dem Werkzeug aus.";
                for (const auto& t : nachschub_holen())
                    anstoss += "\n\n" + nachschub_text({t});
                anfrage.nachrichten.emplace_back(modelle::Assistent{runde.text, {}});
                anfrage.nachrichten.emplace_back(modelle::Nutzer{std::move(anstoss)});
                continue;
            }
            // The final answer; follow-ups that came meanwhile lead to one more round.
            if (!k.nachschub_schliessen || k.nachschub_schliessen()) {
                beantwortet = true;
                break;
            }
            auto texte = nachschub_holen();
            if (texte.empty())
                continue;
            anfrage.nachrichten.emplace_back(modelle::Assistent{runde.text, {}});
            anfrage.nachrichten.emplace_back(modelle::Nutzer{nachschub_text(texte)});
            continue;
        }
        if (index + 1 == grenze) {
            k.senden({{"art", "text"}, {"t", runden_hinweis(grenze)}});
            erg.runden_grenze = true;
            break;
        }

        // The round's calls with the names the catalogue knows; combined tools to their single tools.
        anfrage.nachrichten.emplace_back(modelle::Assistent{runde.text, runde.aufrufe});
        std::vector<modelle::WerkzeugAnfrage> aufgeloest;
        std::vector<std::optional<WerkzeugErgebnis>> abgelehnt(runde.aufrufe.size());
        for (size_t i = 0; i < runde.aufrufe.size(); ++i) {
            modelle::WerkzeugAnfrage a = runde.aufrufe[i];
            a.name = werkzeug_name_aufloesen(a.name);
            auto aufl = werkzeuge::sammel_aktion_aufloesen(a.name, a.args);
            if (auto* z = std::get_if<werkzeuge::AufloesungZiel>(&aufl)) {
                a.name = std::move(z->name);
                a.args = std::move(z->argumente);
            } else if (auto* ab = std::get_if<werkzeuge::AufloesungAbgelehnt>(&aufl)) {
                abgelehnt[i] = WerkzeugErgebnis{ab->text, true};
            }
            aufgeloest.push_back(std::move(a));
        }
        auto ergebnisse = aufrufe_ausfuehren(
            aufgeloest,
            [&](size_t i) {
                if (abgelehnt[i])
                    return *abgelehnt[i];
                // Messages of the team run that came meanwhile ride along with the result.
                WerkzeugErgebnis e = schritt(k, aufgeloest[i]);
                e.text = lauf_nachrichten_zustellen(k, std::move(e.text));
                return e;
            },
            [&] { return !gestoppt(); });
        const bool persoenlich = persoenliches_schwaerzen_an(k, zugang);
        const bool haiku = ist_haiku(anfrage.modell);
        std::optional<modelle::ModellFehler> ueber_grenze;
        for (size_t i = 0; i < ergebnisse.size(); ++i) {
            std::string inhalt = ergebnis_schwaerzen(ergebnisse[i].text, persoenlich);
            if (haiku && !ueber_grenze) {
                // A result that would push the request over the limit is cut to what still fits.
                const int64_t schaetzung = anfrage_tokens_schaetzen(anfrage);
                if (auto passt =
                        haiku_text_kuerzen(anfrage.modell, schaetzung, runde.aufrufe[i].name, inhalt))
                    inhalt = std::move(*passt);
                else
                    ueber_grenze = haiku_grenze_fehler(schaetzung);
            }
            anfrage.nachrichten.emplace_back(modelle::Ergebnis{runde.aufrufe[i].id, runde.aufrufe[i].name,
                                                               std::move(inhalt), ergebnisse[i].fehler});
        }
        if (ueber_grenze) {
            beenden(std::move(ueber_grenze->meldung), ueber_grenze->code);
            break;
        }
        if (ergebnisse.size() < runde.aufrufe.size()) {
            beenden("Gestoppt – kein weiterer Werkzeugaufruf.", "gestoppt");
            break;
        }
        if (auto texte = nachschub_holen(); !texte.empty())
            anfrage.nachrichten.emplace_back(modelle::Nutzer{nachschub_text(texte)});
    }
    if (k.pruefen && beantwortet)
        antwort_pruefen(k, erg, frage, anfrage.modell, zugang, anfrage.max_tokens);
    return erg;
}

} // namespace agent
