// The agent turn loop on the answer task's thread: one model call per round through a direct
// channel (its events are handled as they are sent), then the round's tool calls, until the model
// answers without tools, the run is stopped or a limit ends it.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>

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

// The live state of one round.
struct RundenStand {
    bool absatz_vor_text = false;
    std::string text;
    std::vector<modelle::WerkzeugAnfrage> aufrufe;
    modelle::TokenVerbrauch tokens;
    std::optional<int64_t> kontext;
};

// Turns one model event into the answer's text, the round's calls, the result's totals and the live
// events of the answer.
void ereignis_verarbeiten(modelle::ModellEreignis& e, RundenStand& r, LaufErgebnis& erg, LaufKontext& k) {
    if (auto* t = std::get_if<modelle::ereignis::Text>(&e)) {
        std::string stueck = std::move(t->text);
        r.text += stueck;
        {
            // Appended and sent under one lock, so a stop sees exactly what the browser got.
            std::lock_guard sperre(k.stand->mutex);
            if (r.absatz_vor_text && !k.stand->text.empty())
                stueck = "\n\n" + stueck;
            k.stand->text += stueck;
            k.senden({{"art", "text"}, {"t", std::move(stueck)}});
        }
        r.absatz_vor_text = false;
        if (k.text_gesendet)
            k.text_gesendet();
    } else if (auto* d = std::get_if<modelle::ereignis::Denken>(&e)) {
        {
            std::lock_guard sperre(k.stand->mutex);
            k.stand->denken += d->text;
        }
        k.senden({{"art", "denken"}, {"t", d->text}});
    } else if (auto* v = std::get_if<modelle::ereignis::Verbrauch>(&e)) {
        // A provider that reports less than nothing reports nothing.
        modelle::TokenVerbrauch t = v->tokens;
        t.tokens_ein = std::max<int64_t>(t.tokens_ein, 0);
        t.tokens_aus = std::max<int64_t>(t.tokens_aus, 0);
        t.tokens_cache = std::max<int64_t>(t.tokens_cache, 0);
        t.tokens_cache_neu = std::max<int64_t>(t.tokens_cache_neu, 0);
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
    } else if (auto* kx = std::get_if<modelle::ereignis::Kontext>(&e)) {
        erg.kontext = r.kontext = kx->tokens;
    } else if (auto* l = std::get_if<modelle::ereignis::Auslastung>(&e)) {
        erg.auslastung =
            json{{"h5", zahl_oder_null(l->auslastung_5h)}, {"d7", zahl_oder_null(l->auslastung_7d)}};
        k.senden({{"art", "auslastung"},
                  {"h5", zahl_oder_null(l->auslastung_5h)},
                  {"d7", zahl_oder_null(l->auslastung_7d)}});
    } else if (auto* g = std::get_if<modelle::ereignis::Grenzen>(&e)) {
        erg.grenzen = g->werte;
    } else if (auto* w = std::get_if<modelle::ereignis::Werkzeug>(&e)) {
        r.aufrufe.push_back(std::move(w->aufruf));
    } else if (auto* b = std::get_if<modelle::ereignis::BefehlRunde>(&e)) {
        erg.runden.push_back(*b);
    }
}

std::string runden_hinweis(uint32_t grenze) {
    return fmt::format(
        "\n\nIch bin noch nicht fertig ({} Schritte erreicht). Schreib „weiter“, dann mache ich an "
        "derselben Stelle weiter.",
        grenze);
}

std::string zusammenfuegen(const std::vector<std::string>& texte) {
    std::string aus;
    for (const auto& t : texte) {
        if (!aus.empty())
            aus += "\n\n";
        aus += t;
    }
    return aus;
}

// Follow-ups typed meanwhile become one user message of the history.
bool nachschub_anhaengen(modelle::ModellAnfrage& anfrage, LaufKontext& k) {
    if (!k.nachschub_holen)
        return false;
    auto texte = k.nachschub_holen();
    if (texte.empty())
        return false;
    anfrage.nachrichten.emplace_back(modelle::Nutzer{zusammenfuegen(texte)});
    k.senden({{"art", "nachschub"}, {"anzahl", texte.size()}});
    return true;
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

LaufErgebnis runden_fuehren(modelle::ModellAnfrage& anfrage, LaufKontext& k,
                            const modelle::ModellZugang& zugang_ein) {
    LaufErgebnis erg;
    const bool befehlszeile = ist_befehlszeile(zugang_ein);
    // A command-line program runs its own tools; without a per-run endpoint it gets none of ours.
    if (befehlszeile)
        anfrage.werkzeuge.clear();
    modelle::ModellZugang zugang = zugang_ein;
    const uint32_t grenze = std::max<uint32_t>(k.max_runden, 1);
    const auto start = std::chrono::steady_clock::now();
    std::function<WerkzeugErgebnis(const LaufKontext&, const modelle::WerkzeugAnfrage&)> schritt =
        k.schritt ? k.schritt : werkzeug_schritt;
    auto gestoppt = [&] { return (k.gestoppt && k.gestoppt->load()) || k.stopp.stop_requested(); };
    auto beenden = [&](std::string meldung, std::string code) {
        erg.fehler = {std::move(meldung), std::move(code)};
    };

    bool verdichtet = false;
    for (uint32_t gestartet = 0;;) {
        if (gestartet >= grenze)
            break;
        const uint32_t index = gestartet++;
        if (index > 0) {
            if (k.zeit_limit_s) {
                auto vergangen = std::chrono::steady_clock::now() - start;
                if (vergangen >= std::chrono::seconds(*k.zeit_limit_s)) {
                    beenden(fmt::format(
                                "Zeitgrenze erreicht ({} min) – Lauf beendet, der Zwischenstand steht in der "
                                "Antwort.",
                                (*k.zeit_limit_s + 59) / 60),
                            "zeit_limit");
                    break;
                }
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
        }

        RundenStand runde;
        runde.absatz_vor_text = index > 0;
        const std::string start_at = lib::jetzt_text();
        const auto beginn = std::chrono::steady_clock::now();
        modelle::ModellErgebnis fehler;
        {
            modelle::DirektKanal kanal(
                [&](modelle::ModellEreignis& e) { ereignis_verarbeiten(e, runde, erg, k); });
            fehler = modelle::befehl::modell_aufrufen(zugang, anfrage, kanal.sender(), k.stopp);
        }

        RundenBuchung buchung;
        buchung.runde = index + 1;
        buchung.tokens = runde.tokens;
        buchung.kontext = runde.kontext;
        buchung.start_at = start_at;
        buchung.dauer_ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - beginn)
                .count();
        buchung.befehlszeile = befehlszeile;
        buchung.werkzeuge = befehlszeile ? 0 : static_cast<int64_t>(runde.aufrufe.size());
        if (gestoppt()) {
            // A stop during the call: the round counts as broken off and the run ends here.
            buchung.ergebnis = "abgebrochen";
            if (k.runde_verbuchen)
                k.runde_verbuchen(buchung);
            beenden("Gestoppt – kein weiterer Werkzeugaufruf.", "gestoppt");
            break;
        }
        if (fehler) {
            std::string_view code = fehler->code;
            buchung.ergebnis =
                code == "budget" || code == "zeit_limit" || code == "haiku_grenze" || code == "kontext_limit"
                    ? "grenze"
                    : "fehler";
        } else {
            buchung.ergebnis = !runde.aufrufe.empty() && !befehlszeile ? "werkzeug" : "text";
        }
        if (k.runde_verbuchen)
            k.runde_verbuchen(buchung);
        if (fehler) {
            beenden(fehler->meldung, fehler->code);
            break;
        }

        if (runde.aufrufe.empty() || befehlszeile) {
            // The final answer; follow-ups that came meanwhile lead to one more round.
            if (!k.nachschub_schliessen || k.nachschub_schliessen())
                break;
            auto texte = k.nachschub_holen ? k.nachschub_holen() : std::vector<std::string>{};
            if (texte.empty())
                continue;
            anfrage.nachrichten.emplace_back(modelle::Assistent{runde.text, {}});
            anfrage.nachrichten.emplace_back(modelle::Nutzer{zusammenfuegen(texte)});
            k.senden({{"art", "nachschub"}, {"anzahl", texte.size()}});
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
            aufgeloest, [&](size_t i) { return abgelehnt[i] ? *abgelehnt[i] : schritt(k, aufgeloest[i]); },
            [&] { return !gestoppt(); });
        const bool persoenlich = persoenliches_schwaerzen_an(k, zugang);
        for (size_t i = 0; i < ergebnisse.size(); ++i)
            anfrage.nachrichten.emplace_back(modelle::Ergebnis{
                runde.aufrufe[i].id, runde.aufrufe[i].name,
                ergebnis_schwaerzen(ergebnisse[i].text, persoenlich), ergebnisse[i].fehler});
        if (ergebnisse.size() < runde.aufrufe.size()) {
            beenden("Gestoppt – kein weiterer Werkzeugaufruf.", "gestoppt");
            break;
        }
        nachschub_anhaengen(anfrage, k);
    }
    return erg;
}

} // namespace agent
