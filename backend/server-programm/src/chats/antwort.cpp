// The answer task of a sent message: it copies the attachments into the run folder, calls the
// model, streams text and thinking into the answer's live channel, takes follow-up messages typed
// meanwhile as further rounds, stores the outcome and ends the channel with "ende".
#include "chats/antwort.hpp"
#include "laufzeit/laufzeit.hpp"

#include "agent/agent.hpp"
#include "bruecke/bruecke.hpp"
#include "chats/abo.hpp"
#include "chats/buchung.hpp"
#include "chats/denkstufe.hpp"
#include "chats/kontext_werkzeug.hpp"
#include "chats/lauf.hpp"
#include "chats/lauf_nachricht.hpp"
#include "chats/pfleger.hpp"
#include "chats/runden.hpp"
#include "chats/systemtext.hpp"
#include "chats/zugang.hpp"
#include "kontrolle/kontrolle.hpp"
#include "lib/lib.hpp"
#include "main_agent/main_agent.hpp"
#include "modelle/modelle.hpp"
#include "plaene/plaene.hpp"
#include "pool/pool.hpp"
#include "verwaltung/verwaltung.hpp"
#include "workflows/workflows.hpp"

#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <iostream>
#include <iterator>
#include <thread>

#include <fmt/format.h>

namespace chats {

namespace {

namespace fs = std::filesystem;

// Takes the chat's registry entry out when it still belongs to this answer; an entry of a newer
// answer of the same chat stays.
void aus_registry_nehmen(const AntwortAuftrag& a) {
    auto laeufe = a.zustand.laeufe->sperren();
    auto it = laeufe->find(a.chat_id);
    if (it != laeufe->end() && it->second.nachricht_id == a.nachricht_id)
        laeufe->erase(it);
}

nlohmann::json zahl_oder_null(const std::optional<int64_t>& wert) {
    return wert ? nlohmann::json(*wert) : nlohmann::json(nullptr);
}

// How often the text of a running answer is written to its row, so that a crash of the server
// keeps (nearly) what the user has already seen.
constexpr auto SICHERUNG_ABSTAND = std::chrono::seconds(2);

// Writes the text so far to the running answer's row; a busy database only delays it.
void zwischenstand_sichern(AntwortAuftrag& a, std::chrono::steady_clock::time_point& zuletzt) {
    auto jetzt = std::chrono::steady_clock::now();
    if (zuletzt != std::chrono::steady_clock::time_point{} && jetzt - zuletzt < SICHERUNG_ABSTAND)
        return;
    zuletzt = jetzt;
    std::string text, denken;
    {
        std::lock_guard sperre(a.stand->mutex);
        text = a.stand->text;
        denken = a.stand->denken;
    }
    try {
        auto db = a.zustand.db();
        // The copy guards against a crash of the process, which keeps what was written to the log
        // even unflushed; a power loss may lose it like the seconds since the last copy. So the
        // stream does not wait for the flush; the next durable commit covers this one as well.
        db.ohne_warten();
        auto& s = db.sql("UPDATE nachrichten SET text=?1, denken=?2 WHERE id=?3 AND zustand='laeuft'");
        s.bind(1, text);
        denken.empty() ? s.bind(2) : s.bind(2, denken);
        s.bind(3, a.nachricht_id);
        s.exec();
    } catch (const std::exception&) {
    }
}

// Follow-ups typed while the run worked.
std::vector<std::string> nachschub_nehmen(AntwortAuftrag& a) {
    if (!a.nachschub)
        return {};
    std::lock_guard sperre(a.nachschub->mutex);
    std::vector<std::string> texte(a.nachschub->texte.begin(), a.nachschub->texte.end());
    a.nachschub->texte.clear();
    return texte;
}

// Closes the queue for good when nothing waits, under the same lock as the test, so a message posted
// at this moment either reaches the run or finds the queue closed.
bool nachschub_leer_schliessen(AntwortAuftrag& a) {
    if (!a.nachschub)
        return true;
    std::lock_guard sperre(a.nachschub->mutex);
    if (!a.nachschub->texte.empty())
        return false;
    a.nachschub->geschlossen = true;
    return true;
}

// The row of one booked round; absent provider, model and subscription take the message's own.
Runde runde_aus_buchung(const agent::RundenBuchung& b, const std::optional<std::string>& anbieter,
                        const std::optional<std::string>& modell, const std::optional<std::string>& abo_id) {
    Runde r;
    r.runde = b.runde;
    r.schritt = b.schritt;
    r.quelle = b.befehlszeile ? "befehlszeile" : "api";
    r.ergebnis = b.ergebnis;
    r.anbieter = anbieter;
    r.modell = modell;
    r.abo_id = abo_id;
    r.tokens_ein = b.tokens.tokens_ein;
    r.tokens_aus = b.tokens.tokens_aus;
    r.tokens_cache = b.tokens.tokens_cache;
    r.tokens_cache_neu = b.tokens.tokens_cache_neu;
    r.kontext = b.kontext;
    r.start_at = b.start_at;
    r.dauer_ms = b.dauer_ms;
    r.werkzeuge = b.werkzeuge;
    return r;
}

// The longest a chat answer may go on: rounds of the model with the tools between them.
constexpr uint32_t ANTWORT_RUNDEN_MAX = 80;
// An answer moves on to another subscription after a limit at most this often.
constexpr int WECHSEL_MAX = 6;

} // namespace

std::optional<AboAuslastung> auslastung_lesen(const std::optional<nlohmann::json>& wert) {
    if (!wert || !wert->is_object())
        return std::nullopt;
    AboAuslastung a;
    if (auto h = wert->find("h5"); h != wert->end() && h->is_number())
        a.auslastung_5h = h->get<double>();
    if (auto d = wert->find("d7"); d != wert->end() && d->is_number())
        a.auslastung_7d = d->get<double>();
    if (!a.auslastung_5h && !a.auslastung_7d)
        return std::nullopt;
    return a;
}

namespace {

// The label a subscription row carries; empty when it cannot be read.
std::string abo_name_lesen(Sperre& db, const std::string& abo_id) {
    try {
        auto& s = db.sql("SELECT bezeichnung FROM abos WHERE id=?1");
        s.bind(1, abo_id);
        std::string name = s.executeStep() ? s.getColumn(0).getString() : std::string();
        s.reset();
        return name;
    } catch (const std::exception&) {
        return {};
    }
}

// A provider that refuses a request for its size often names its real context window: it is kept
// for the next requests when the measure is believable.
void kontext_aus_fehler_lernen(const AntwortAuftrag& a, const std::string& anbieter,
                               const std::string& meldung) {
    auto groesse = modelle::kontext_grenze_aus_fehler(meldung);
    if (!groesse || !modelle::kontext_plausibel(anbieter, a.anfrage.modell, *groesse))
        return;
    modelle::kontext_merken(anbieter, a.anfrage.modell, *groesse);
    try {
        auto db = a.zustand.db();
        db::einstellung_setzen(db.verbindung(),
                               fmt::format("kontext_gemessen.{}.{}", anbieter, a.anfrage.modell),
                               std::to_string(*groesse));
    } catch (const std::exception&) {
    }
}

// The subscription's current access token: the stored one while it lives, else a renewed one; the
// failure text when the provider refused the renewal. Nothing to change for access without one.
std::optional<std::string> abo_token_holen(const AntwortAuftrag& a, const std::string& abo_id,
                                           std::optional<std::string>& token) {
    auto erneuert = oauth::zugang_erneuern(a.zustand, abo_id, a.zugang.anbieter);
    if (auto* t = std::get_if<oauth::Token>(&erneuert))
        token = std::move(t->wert);
    else if (auto* f = std::get_if<oauth::Fehlschlag>(&erneuert))
        return std::move(f->text);
    return std::nullopt;
}

// One turn of the agent loop on a copy of the request, with the subscription's access made current
// first: a token that expired since the choice would fail the whole turn.
agent::LaufErgebnis runde_drehen(AntwortAuftrag& a, agent::LaufKontext& k) {
    // A subscription's OAuth access may run out between turns: renewed right before the call.
    if (auto fehler = oauth::zugang_fuer_anfrage(a.zustand, a.zugang, a.zugang.abo_id)) {
        agent::LaufErgebnis erg;
        erg.fehler = std::pair<std::string, std::string>{std::move(fehler->meldung), fehler->code};
        return erg;
    }
    auto anfrage = a.anfrage;
    return agent::runden_fuehren(anfrage, k, a.zugang);
}

// Decides whether a failed turn hit a usage limit of the answer's subscription; switches to another
// one of the account (true: turn again) or turns the error into the limit message.
bool grenze_behandeln(AntwortAuftrag& a, agent::LaufErgebnis& erg, int& wechsel) {
    auto& [meldung, code] = *erg.fehler;
    const int64_t jetzt = lib::jetzt_ms();
    auto limit = abo_stufe::grenze_erkennen(code, meldung, jetzt);
    if (!limit)
        return false;
    const std::string alt_abo = *a.abo_id;
    std::optional<std::string> reset;
    std::string bezeichnung;
    bool wartend = false, extern_lauf = false;
    {
        auto db = a.zustand.db();
        abo_auslastung_speichern(db, alt_abo, auslastung_lesen(erg.auslastung), erg.grenzen);
        erg.auslastung.reset();
        erg.grenzen.reset();
        reset = abo_stufe::limit_vermerken(db, alt_abo, *limit, jetzt);
        if (std::string_view(limit->fenster) == "anmeldung")
            abo_zustand_melden(a.zustand, db, alt_abo, std::string("abo_neu_anmelden"), "fehler");
        bezeichnung = abo_bezeichnung_fuer_konto(db, a.konto_id, alt_abo, abo_name_lesen(db, alt_abo));
        try {
            auto& l = db.sql("SELECT lauf FROM chats WHERE id=?1");
            l.bind(1, a.chat_id);
            if (l.executeStep() && !l.getColumn(0).isNull()) {
                auto lauf = nlohmann::json::parse(l.getColumn(0).getString(), nullptr, false);
                extern_lauf = lauf.is_object() && lauf.value("extern", nlohmann::json()) == true;
            }
            l.reset();
            auto& t = db.sql("SELECT EXISTS(SELECT 1 FROM aufgaben WHERE nachricht_id=?1)");
            t.bind(1, a.nachricht_id);
            wartend = t.executeStep() && t.getColumn(0).getInt() == 1;
            t.reset();
        } catch (const std::exception&) {
        }
    }
    wartend = wartend || extern_lauf;
    ereignisse::senden(a.zustand, a.konto_id, {{"art", "abos"}});
    const std::string limit_text = reset ? "Limit bis " + zeit_kurz(*reset)
                                   : std::string_view(limit->fenster) == "anmeldung"
                                       ? std::string("Anmeldung abgelaufen")
                                       : std::string("Limit");
    auto endtext = [&](const std::string& basis) {
        return basis + (wartend ? " – wartet, läuft danach weiter" : " – danach erneut senden");
    };
    if (a.abo_fest || wechsel >= WECHSEL_MAX) {
        meldung = endtext(fmt::format("{} ({}, fest gewählt)", limit_text, bezeichnung));
        code = "grenze_erreicht";
        if (extern_lauf)
            lauf_extern::limit_melden(a.zustand, a.chat_id, a.nachricht_id, reset);
        return false;
    }
    std::optional<ZugangsWahl> kandidat;
    {
        auto db = a.zustand.db();
        try {
            kandidat = modell_zugang_waehlen(a.zustand, db, a.konto_id, a.zugang.anbieter, std::nullopt);
        } catch (const std::exception&) {
        }
    }
    if (!kandidat || !kandidat->abo_id || *kandidat->abo_id == alt_abo) {
        std::optional<std::string> frei_ab = reset;
        try {
            auto db = a.zustand.db();
            auto last = pool::pool_auslastung_lesen(db, a.zugang.anbieter, std::nullopt);
            if (auto f = last.find("frei_ab"); f != last.end() && f->is_string())
                frei_ab = f->get<std::string>();
        } catch (const std::exception&) {
        }
        meldung = endtext(frei_ab ? fmt::format("Limit bis {} (alle Abos voll)", zeit_kurz(*frei_ab))
                                  : std::string("Limit (alle Abos voll)"));
        code = "grenze_erreicht";
        if (extern_lauf)
            lauf_extern::limit_melden(a.zustand, a.chat_id, a.nachricht_id, frei_ab);
        return false;
    }
    ++wechsel;
    const std::string neu_abo = *kandidat->abo_id;
    std::string hinweis, neu_name;
    DenkWahl wahl;
    {
        auto db = a.zustand.db();
        const std::string stufe = a.anfrage.denkstufe.value_or("");
        wahl = denkstufe_waehlen(db, neu_abo, a.anfrage.modell, std::nullopt, stufe, stufe);
        neu_name = abo_bezeichnung_fuer_konto(db, a.konto_id, neu_abo, abo_name_lesen(db, neu_abo));
        hinweis = fmt::format("Wechsel: {} {} → {}", bezeichnung, limit_text, neu_name);
        if (wahl.hinweis)
            hinweis += " · " + abo_bezeichnung_fuer_konto(db, a.konto_id, neu_abo, *wahl.hinweis);
        if (fremdes_abo_verbergen(db, a.konto_id, neu_abo))
            hinweis = pool_bezeichnung(db, a.konto_id);
        try {
            auto& u = db.sql("UPDATE nachrichten SET abo_id=?1, modell=?2, abo_hinweis=?3 WHERE id=?4");
            u.bind(1, neu_abo);
            u.bind(2, wahl.modell);
            u.bind(3, hinweis);
            u.bind(4, a.nachricht_id);
            u.exec();
        } catch (const std::exception&) {
        }
        verwaltung::protokollieren(db.verbindung(), a.konto_id, std::nullopt, "abo_wechsel", a.nachricht_id,
                                   alt_abo + " -> " + neu_abo);
    }
    std::cerr << fmt::format("chat {}: {}\n", a.chat_id, hinweis);
    const std::string denk = denkstufe_bestimmen(wahl.modell, wahl.stufe);
    a.kanal.senden({{"art", "abo_wechsel"},
                    {"nachricht_id", a.nachricht_id},
                    {"abo_name", neu_name},
                    {"abo_hinweis", hinweis},
                    {"modell", wahl.modell},
                    {"denk", wahl.stufe}});
    a.zugang = std::move(kandidat->zugang);
    a.abo_id = neu_abo;
    a.anfrage.modell = wahl.modell;
    a.anfrage.denkstufe = denk.empty() ? std::nullopt : std::optional<std::string>(denk);
    std::string bisher;
    {
        std::lock_guard sperre(a.stand->mutex);
        bisher = a.stand->text;
    }
    if (!lib::trimmen_unicode(bisher).empty())
        an_letzte_nutzernachricht(a.anfrage.nachrichten,
                                  "\n\n[Abo-Wechsel nach Limit] Deine Antwort bis hierher:\n" +
                                      lib::zeichen_anfang(bisher, 8000) +
                                      "\nMach dort weiter, wiederhole nichts.");
    return true;
}

} // namespace

void tokens_abschliessen(ereignisse::ServerZustand& zustand, const std::string& nachricht_id,
                         agent::LaufStelle& stelle) {
    agent::tokens_uebertragen(zustand, nachricht_id, stelle, [&](const agent::RundenBuchung& b) {
        auto db = zustand.db();
        modell_runde_eintragen(db, nachricht_id,
                               runde_aus_buchung(b, std::nullopt, std::nullopt, std::nullopt));
    });
}

namespace {

// Whether the model has begun to answer: from then on the task's holds no longer count as part of
// the send.
bool modell_antwortet(const nlohmann::json& e) {
    auto art = e.find("art");
    return art != e.end() && art->is_string() && (*art == "text" || *art == "denken" || *art == "werkzeug");
}

void antwort_lauf(AntwortAuftrag& a, std::optional<db::Vorrang>& vorrang) {
    std::string anbieter = a.zugang.anbieter;
    agent::LaufErgebnis erg;
    bool wiederholt = false;
    auto quellen = std::make_shared<agent::Quellensammlung>();
    if (a.start_stand)
        quellen->texte.push_back("[start_stand: Systeminformation des OS]\n" + *a.start_stand);
    if (!hat_text(a.anfrage.modell)) {
        erg.fehler = std::pair<std::string, std::string>{"kein Modell geladen", "kein_modell"};
        nachschub_leer_schliessen(a);
    } else {
        agent::LaufKontext k;
        k.zustand = a.zustand;
        k.nachricht_id = a.nachricht_id;
        k.konto_id = a.konto_id;
        k.chat_id = a.chat_id;
        k.sprache = a.sprache;
        k.ordner = a.ordner;
        k.freigegebene_ordner = a.freigegebene_ordner;
        k.stand = a.stand;
        k.gestoppt = a.gestoppt;
        k.stopp = a.stopp;
        k.max_runden = ANTWORT_RUNDEN_MAX;
        if (a.token_budget.aktiv)
            k.token_budget = a.token_budget.tokens;
        std::chrono::steady_clock::time_point gesichert{};
        k.senden = [&a, &vorrang, faden = std::this_thread::get_id()](nlohmann::json e) {
            // The mark belongs to this thread; tool threads may send too.
            if (vorrang && std::this_thread::get_id() == faden && modell_antwortet(e))
                vorrang.reset();
            a.kanal.senden(std::move(e));
        };
        k.text_gesendet = [&a, &gesichert] { zwischenstand_sichern(a, gesichert); };
        k.stelle = a.stelle;
        k.quellen = quellen;
        k.agent_id = a.agent_id;
        k.main_werkzeug = [&a, &k](const std::string& name,
                                   const nlohmann::json& args) -> std::optional<agent::WerkzeugErgebnis> {
            // An order's subscription: exactly the one the account may use, never another.
            const main_agent::AboAufloesen abo = [&a](const std::string& name_oder_id) {
                try {
                    auto db = a.zustand.db();
                    return std::variant<std::string, std::string>(
                        std::in_place_index<0>,
                        pool::abo_nach_name(a.zustand, db, a.konto_id, "claude", name_oder_id).abo_id);
                } catch (const lib::Fehler& f) {
                    return std::variant<std::string, std::string>(std::in_place_index<1>, f.meldung);
                }
            };
            const main_agent::PoolDienste dienste = pool::main_dienste();
            auto erg = main_agent::werkzeug_ausfuehren(a.zustand, a.konto_id, k.agent_id.value_or(""), name,
                                                       args, abo, &dienste);
            if (!erg)
                return std::nullopt;
            return agent::WerkzeugErgebnis{std::move(erg->first), erg->second};
        };
        k.manager_werkzeug = [&k](const std::string& name,
                                  const nlohmann::json& args) -> std::optional<agent::WerkzeugErgebnis> {
            if (name == "projekt_anlegen" && k.chat_id) {
                laufzeit::Dienste d;
                d.arbeitsordner = [](const ereignisse::ServerKonfig& konfig, const std::string& konto_id) {
                    return agent::arbeitsordner_wurzel(konfig, std::nullopt) / konto_id;
                };
                d.cloud_speichern = cloud_speichern_erlaubt;
                const std::string fern = agent::text_feld_oder_leer(args, "git_fern");
                auto [text, fehler] = laufzeit::projekt_anlegen_werkzeug(
                    k.zustand, d, *k.chat_id, k.konto_id, agent::text_feld_oder_leer(args, "name"),
                    fern.empty() ? std::nullopt : std::optional<std::string>(fern));
                return agent::WerkzeugErgebnis{std::move(text), fehler};
            }
            if (name == "plan_erweitern" && k.agent_id) {
                auto erg = plaene::plan_erweitern(*k.zustand.datenbank, k.konto_id, *k.agent_id, args);
                return agent::WerkzeugErgebnis{std::move(erg.text), !erg.ok};
            }
            if (name != "helfer_beauftragen" || !k.agent_id)
                return std::nullopt;
            // The helper's task starts at the planner's next pass, like every task given from a run.
            return workflows::helfer_beauftragen(
                k.zustand, laufzeit::Dienste{}, *k.agent_id, agent::text_feld_roh(args, "helfer"),
                agent::text_feld_roh(args, "auftrag"), agent::text_feld_roh(args, "plan"),
                agent::text_feld_roh(args, "schritt"),
                k.nachricht_id.empty() ? std::nullopt : std::optional<std::string>(k.nachricht_id), 240.0,
                [&k] { return (k.gestoppt && k.gestoppt->load()) || k.stopp.stop_requested(); },
                auftrag_senden);
        };
        // The provider of the moment: a subscription switch may have changed it.
        k.runde_verbuchen = [&a](const agent::RundenBuchung& b) {
            auto db = a.zustand.db();
            modell_runde_eintragen(db, a.nachricht_id,
                                   runde_aus_buchung(b, a.zugang.anbieter, a.anfrage.modell, a.abo_id));
        };
        k.verdichten = [&a](modelle::ModellAnfrage& anfrage, const modelle::ModellZugang& zugang) {
            return lauf_verdichten(a.zustand, a.chat_id, anfrage, zugang);
        };
        k.kontext_werkzeug = [&k](const std::string& name, const nlohmann::json& args) {
            return kontext_werkzeug(k.zustand, name, args, k.chat_id, k.konto_id);
        };
        k.speichern_erlaubt = [zustand = a.zustand](const std::string& konto_id) mutable {
            return cloud_speichern_erlaubt(zustand, konto_id);
        };
        for (const auto& w : a.erweiterungs_werkzeuge)
            k.erweiterungs_werkzeuge.emplace_back(w.definition.name, w.definition.lesend);
        k.schritt_stand = std::make_shared<agent::SchrittStand>();
        if (!a.ort.empty())
            k.ort = a.ort;
        k.werkzeug_ort = a.werkzeug_ort;
        k.erweiterung =
            [&a](const modelle::WerkzeugAnfrage& aufruf) -> std::optional<agent::WerkzeugErgebnis> {
            // A stop of the answer gives up a call that still waits for its server.
            auto gestoppt = [&a] { return a.gestoppt->load() || a.stopp.stop_requested(); };
            for (const auto& w : a.erweiterungs_werkzeuge)
                if (w.definition.name == aufruf.name) {
                    auto [fehler, text] = erweiterungen::werkzeug_ausfuehren(
                        a.zustand, a.konto_id, w, aufruf.args, a.projekt, a.chat_id, gestoppt);
                    return agent::WerkzeugErgebnis{std::move(text), fehler};
                }
            return std::nullopt;
        };
        k.geraete = geraete_zugang(a.zustand, a.konto_id, a.chat_id);
        k.bildmodell = [&a] { return workflows::bildmodell_waehlen(a.zustand, a.konto_id); };
        // Between rounds of a long turn the token may expire too; a failed renewal keeps the old one.
        k.abo_token = [&a](const std::string& abo_id) {
            std::optional<std::string> token;
            abo_token_holen(a, abo_id, token);
            return token;
        };
        k.weitere_werkzeuge = a.weitere_werkzeuge;
        k.engine_zugang = [zustand = a.zustand]() -> std::variant<modelle::ModellZugang, std::string> {
            auto db = zustand.db();
            return zugang_bauen(db, *zustand.schluessel, "engine", "api", std::nullopt);
        };
        k.nachschub_holen = [&a] { return nachschub_nehmen(a); };
        k.kennung = a.kennung;
        k.nachschub_schliessen = [&a] { return nachschub_leer_schliessen(a); };
        // A history over its share of the window is compacted before the model sees it.
        if (a.verdichtung) {
            const std::string grund = a.verdichtung->uebergabe ? "modellwechsel" : "grenze";
            verdichten(std::move(*a.verdichtung), a.zustand, a.konto_id, a.chat_id, a.zugang, a.anfrage,
                       grund);
            a.verdichtung.reset();
            if (a.gestoppt->load())
                return;
        }
        // A command-line program may have renewed the subscription's tokens in its own folder.
        auto zugang_zurueck = [&a] {
            if (a.abo_id && a.zugang.konfig_ordner)
                oauth::zugang_abgleichen(a.zustand, *a.abo_id, *a.zugang.konfig_ordner, a.zugang.schluessel);
        };
        erg = runde_drehen(a, k);
        if (a.gestoppt->load())
            return;
        zugang_zurueck();
        int wechsel = 0;
        while (erg.fehler && a.abo_id && grenze_behandeln(a, erg, wechsel)) {
            erg = runde_drehen(a, k);
            if (a.gestoppt->load())
                return;
            zugang_zurueck();
        }
        bool leer = false;
        {
            std::lock_guard sperre(a.stand->mutex);
            leer = lib::trimmen_unicode(a.stand->text).empty();
        }
        if (erg.fehler && erg.fehler->second == "ausgabe_voll" && leer) {
            std::cerr << fmt::format("chat {}: leere Antwort von {} ({}), Wiederholung\n", a.chat_id,
                                     a.zugang.anbieter, a.anfrage.modell);
            const uint64_t doppelt = std::min<uint64_t>(uint64_t(a.anfrage.max_tokens) * 2, UINT32_MAX);
            a.anfrage.max_tokens = uint32_t(std::clamp<uint64_t>(doppelt, 8192, 32000));
            an_letzte_nutzernachricht(a.anfrage.nachrichten,
                                      "\n\n[Hinweis: Die letzte Antwort blieb leer. Denke "
                                      "diesmal kurz nach und schreibe die Antwort sofort.]");
            wiederholt = true;
            erg = runde_drehen(a, k);
            if (a.gestoppt->load())
                return;
        }
    }
    anbieter = a.zugang.anbieter;

    AntwortAusgang aus;
    {
        std::lock_guard sperre(a.stand->mutex);
        aus.text = a.stand->text;
        aus.denken = a.stand->denken;
    }
    if (erg.fehler) {
        const auto& [meldung, code] = *erg.fehler;
        std::cerr << fmt::format("chat {}: {} {}: {}\n", a.chat_id, anbieter, code, meldung);
        aus.zustand = "fehler";
        aus.kennung = code;
        aus.fehler = anbieter_fehler_erklaeren(anbieter, code, meldung, a.sprache);
        kontext_aus_fehler_lernen(a, anbieter, meldung);
    } else if (lib::trimmen_unicode(aus.text).empty() && !erg.runden_grenze) {
        aus.zustand = "fehler";
        aus.kennung = "antwort_leer";
        aus.fehler = wiederholt
                         ? fmt::format("Der Anbieter ({}, {}) hat auch beim zweiten Versuch keine Antwort "
                                       "geschickt.",
                                       anbieter, a.anfrage.modell)
                         : fmt::format("Der Anbieter ({}, {}) hat keine Antwort geschickt.", anbieter,
                                       a.anfrage.modell);
    }

    nlohmann::json herkunft = nlohmann::json::object();
    std::optional<std::string> abo_hinweis;
    bool gespeichert = false;
    try {
        gespeichert = antwort_speichern(a, erg, aus, herkunft, abo_hinweis);
        if (!gespeichert)
            return; // stopped meanwhile: the stop wrote the row and ends the channel
    } catch (const std::exception& e) {
        // Nothing of the transaction stands; the answer must not stay "laeuft" nor read "fertig".
        std::cerr << fmt::format("chat {}: Antwort nicht gespeichert: {}\n", a.chat_id, e.what());
        aus.zustand = "fehler";
        aus.kennung = "speichern";
        aus.fehler = "Die Antwort konnte nicht gespeichert werden.";
        antwort_als_fehler(a.zustand, a.nachricht_id, *aus.fehler);
    }
    if (a.plan) {
        auto ereignis = *a.plan;
        ereignis["art"] = "plan";
        ereignis["nachricht_id"] = a.nachricht_id;
        a.kanal.senden(std::move(ereignis));
    }
    aus_registry_nehmen(a);
    lauf_extern::ende_melden(a.zustand, a.chat_id);
    ereignisse::senden(a.zustand, a.konto_id, {{"art", "chats"}, {"chat", a.chat_id}});
    if (a.abo_id)
        ereignisse::senden(a.zustand, a.konto_id, {{"art", "abos"}});

    auto herkunft_wert = [&](const char* name) {
        auto it = herkunft.find(name);
        return it == herkunft.end() ? nlohmann::json(nullptr) : *it;
    };
    nlohmann::json ende = {
        {"art", "ende"},
        {"nachricht_id", a.nachricht_id},
        {"zustand", aus.zustand},
        {"fehler", aus.fehler ? nlohmann::json(*aus.fehler) : nlohmann::json(nullptr)},
        {"kennung", aus.kennung ? nlohmann::json(*aus.kennung) : nlohmann::json(nullptr)},
        {"tokens_ein", zahl_oder_null(erg.tokens_ein)},
        {"tokens_aus", zahl_oder_null(erg.tokens_aus)},
        {"quelle", herkunft_wert("quelle")},
        {"abo_von", herkunft_wert("abo_von")},
        {"abo_name", herkunft_wert("abo_name")},
        {"auto", herkunft_wert("auto")},
        {"abo_hinweis", abo_hinweis ? nlohmann::json(*abo_hinweis) : nlohmann::json(nullptr)},
        {"modell", a.anfrage.modell},
        {"pruefung_laeuft", false}};

    if (gespeichert)
        antwort_pruefen(a, *quellen, aus, ende);

    kontrolle::hooks_ausfuehren(a.zustand, a.konto_id, "lauf_fertig",
                                {{"ereignis", "lauf_fertig"},
                                 {"chat", a.chat_id},
                                 {"nachricht_id", a.nachricht_id},
                                 {"zustand", aus.zustand},
                                 {"text", aus.text}},
                                a.arbeitswurzel);
    a.kanal.senden(ende);
}

} // namespace

// Writes the outcome, the task row, the maintainer events, the usage and the booking in one
// transaction that holds only while the answer still runs: no debit without its credit, and no
// answer stopped meanwhile overwritten. Returns false when nothing was written.
bool antwort_speichern(AntwortAuftrag& a, const agent::LaufErgebnis& erg, const AntwortAusgang& aus,
                       nlohmann::json& herkunft, std::optional<std::string>& abo_hinweis) {
    auto db = a.zustand.db();
    db::Transaktion schreiben(db.verbindung());
    {
        auto& s =
            db.sql("UPDATE nachrichten SET text=?1, denken=?2, tokens_ein=?3, tokens_aus=?4, zustand=?5, "
                   "fehler=?6, ungeprueft=NULL, pruefung=NULL, tokens_cache=?7, tokens_cache_neu=?8, "
                   "tokens_kontext=?9, dauer_ms=CAST((julianday('now') - julianday(ts)) * 86400000 AS "
                   "INTEGER), denk=?10 WHERE id=?11 AND zustand='laeuft'");
        s.bind(1, aus.text);
        aus.denken.empty() ? s.bind(2) : s.bind(2, aus.denken);
        db::binden(s, 3, erg.tokens_ein);
        db::binden(s, 4, erg.tokens_aus);
        s.bind(5, aus.zustand);
        db::binden(s, 6, aus.fehler);
        db::binden(s, 7, erg.tokens_cache);
        db::binden(s, 8, erg.tokens_cache_neu);
        db::binden(s, 9, erg.kontext);
        db::binden(s, 10, a.anfrage.denkstufe);
        s.bind(11, a.nachricht_id);
        // A stop that came first has stored the partial answer; it must not be overwritten.
        if (s.exec() == 0)
            return false;
    }
    const std::string jetzt = lib::jetzt_text();
    {
        auto& c = db.sql("UPDATE chats SET geaendert_at=?1 WHERE id=?2");
        c.bind(1, jetzt);
        c.bind(2, a.chat_id);
        c.exec();
    }
    {
        auto& t =
            db.sql("UPDATE aufgaben SET zustand=?1, ergebnis=?2, fehler=?3, tokens_ein=?4, tokens_aus=?5, "
                   "ende_at=?6 WHERE nachricht_id=?7");
        t.bind(1, aus.kennung && *aus.kennung == "budget" ? std::string("braucht_dich") : aus.zustand);
        t.bind(2, aus.text);
        db::binden(t, 3, aus.fehler);
        db::binden(t, 4, erg.tokens_ein);
        db::binden(t, 5, erg.tokens_aus);
        t.bind(6, jetzt);
        t.bind(7, a.nachricht_id);
        t.exec();
    }
    if (aus.zustand == "fertig")
        laufzeit::plan_ende_melden(db.verbindung(), a.nachricht_id);
    if (aus.zustand == "fertig") {
        auto& m = db.sql("SELECT modus FROM chats WHERE id=?1");
        m.bind(1, a.chat_id);
        const bool plan_modus = m.executeStep() && m.getColumn(0).getText() == std::string_view("plan");
        m.reset();
        if (plan_modus) {
            a.plan = kontrolle::plan_erkennen(aus.text);
            auto& p = db.sql("UPDATE nachrichten SET plan=?1 WHERE id=?2");
            p.bind(1, a.plan->dump());
            p.bind(2, a.nachricht_id);
            p.exec();
        }
        if (auto agent = chat_agent_finden(db, a.chat_id))
            pfleger_ereignis_melden(db, *agent, "ki", aus.text, a.zustand.uhr().jetzt_ms());
    }
    lauf_ende_melden(db, a.nachricht_id, aus.zustand, aus.text, a.zustand.uhr().jetzt_ms());
    if (a.abo_id) {
        abo_auslastung_speichern(db, *a.abo_id, auslastung_lesen(erg.auslastung), erg.grenzen);
        abo_zustand_melden(a.zustand, db, *a.abo_id, aus.kennung, aus.zustand);
    }
    // Without a subscription there is no ledger row to book on.
    if (aus.zustand == "fertig" && a.abo_id) {
        Buchung b;
        b.nutzer_id = a.konto_id;
        b.abo_id = *a.abo_id;
        b.vorgang = a.nachricht_id;
        b.wert_mikro = pool_werte_lesen(db).first;
        b.modell = a.anfrage.modell;
        b.denk = a.anfrage.denkstufe;
        b.tokens_ein = erg.tokens_ein;
        b.tokens_aus = erg.tokens_aus;
        b.tokens_cache = erg.tokens_cache;
        b.tokens_cache_neu = erg.tokens_cache_neu;
        b.tokens_denk_extra = denk_tokens_extra(aus.denken, aus.text, erg.tokens_aus);
        try {
            verbrauch_buchen(db, b);
        } catch (const std::exception& e) {
            std::cerr << fmt::format("buchung: {}\n", e.what());
            throw;
        }
    }
    // The account's own subscription is booked to nobody else: the end shows it as its own.
    const bool eigen = a.abo_id && abo_besitzer_lesen(db, *a.abo_id) == a.konto_id;
    herkunft = abo_herkunft(db, a.konto_id, AboAngabe{a.abo_id, eigen});
    {
        auto& h = db.sql("SELECT abo_hinweis FROM nachrichten WHERE id=?1");
        h.bind(1, a.nachricht_id);
        if (h.executeStep() && !h.getColumn(0).isNull())
            abo_hinweis = h.getColumn(0).getString();
        h.reset();
    }
    schreiben.commit();
    return true;
}

std::optional<std::string> anhang_pfad(const nlohmann::json& anhang) {
    if (!anhang.is_object())
        return std::nullopt;
    auto it = anhang.find("pfad");
    if (it == anhang.end() || !it->is_string())
        return std::nullopt;
    const auto& p = it->get_ref<const std::string&>();
    if (p.size() <= 8 || !p.starts_with("anhaenge/") || p.find("..") != std::string::npos)
        return std::nullopt;
    return p;
}

void anhaenge_kopieren(const fs::path& quelle, const fs::path& ziel, const std::vector<std::string>& pfade) {
    std::error_code fehler;
    if (ziel.empty() || quelle == ziel || fs::equivalent(quelle, ziel, fehler))
        return;
    for (const auto& pfad : pfade) {
        std::ifstream ein(quelle / pfad, std::ios::binary);
        if (!ein)
            continue;
        auto datei = ziel / pfad;
        fs::create_directories(datei.parent_path(), fehler);
        std::ofstream aus(datei, std::ios::binary | std::ios::trunc);
        aus << ein.rdbuf();
    }
}

void anhaenge_an_ort(const fs::path& quelle, const std::vector<std::string>& pfade,
                     const werkzeuge::Werkzeugort& ort) {
    for (const auto& pfad : pfade) {
        std::ifstream ein(quelle / pfad, std::ios::binary);
        if (!ein)
            continue;
        const std::string bytes(std::istreambuf_iterator<char>(ein), {});
        if (auto fehler = ort.datei_schreiben(pfad, bytes))
            std::cerr << fmt::format("anhang {}: {}\n", pfad, *fehler);
    }
}

void antwort_als_fehler(ereignisse::ServerZustand& zustand, const std::string& nachricht_id,
                        const std::string& grund) {
    try {
        auto db = zustand.db();
        auto& f =
            db.sql("UPDATE nachrichten SET zustand='fehler', fehler=?1 WHERE id=?2 AND zustand='laeuft'");
        f.bind(1, grund);
        f.bind(2, nachricht_id);
        f.exec();
    } catch (const std::exception&) {
    }
}

namespace {

// Asks every 2 seconds for a connected desktop app of the account, with no limit; a stop (also the
// server's) ends the wait within a tenth of a second. False when the answer was stopped.
bool auf_app_warten(AntwortAuftrag& a) {
    using namespace std::chrono;
    auto naechste = steady_clock::now();
    for (;;) {
        if (a.stopp.stop_requested() || a.gestoppt->load())
            return false;
        if (steady_clock::now() >= naechste) {
            if (bruecke::geraet_name(a.konto_id, std::nullopt))
                break;
            naechste = steady_clock::now() + seconds(2);
        }
        std::this_thread::sleep_for(milliseconds(100));
    }
    try {
        auto db = a.zustand.db();
        auto& s = db.sql("UPDATE nachrichten SET ort_grund='app_lokal' WHERE id=?1");
        s.bind(1, a.nachricht_id);
        s.exec();
    } catch (const std::exception&) {
    }
    a.kanal.senden({{"art", "ort"}, {"ort", "pc"}, {"ort_grund", "app_lokal"}});
    return true;
}

} // namespace

Antwortlauf::~Antwortlauf() {
    if (lauf_)
        lib::im_hintergrund(std::move(lauf_));
}

void Antwortlauf::ausfuehren() {
    if (auto lauf = std::exchange(lauf_, nullptr))
        lauf();
}

void antwort_aufgabe(AntwortAuftrag auftrag) {
    std::optional<db::Vorrang> vorrang;
    if (auftrag.vorrang_seit)
        vorrang.emplace(*auftrag.vorrang_seit);
    try {
        if (auftrag.auf_app_warten && !auf_app_warten(auftrag))
            return;
        anhaenge_kopieren(auftrag.anhang_quelle, auftrag.ordner, auftrag.anhang_pfade);
        if (auftrag.ort_objekt)
            anhaenge_an_ort(auftrag.anhang_quelle, auftrag.ort_anhang_pfade, *auftrag.ort_objekt);
        if (auftrag.startwissen_anhaengen)
            startwissen_anhaengen(*auftrag.zustand.datenbank, auftrag.konto_id, auftrag.anfrage.nachrichten);
        std::optional<AboNutzung> nutzung;
        if (auftrag.abo_id)
            nutzung = abo_nutzung_beginnen(*auftrag.abo_id);
        try {
            antwort_lauf(auftrag, vorrang);
        } catch (...) {
            if (nutzung)
                abo_nutzung_freigeben(*nutzung);
            throw;
        }
        if (nutzung)
            abo_nutzung_freigeben(*nutzung);
    } catch (const std::exception& e) {
        std::cerr << fmt::format("chat {}: Antwort-Aufgabe: {}\n", auftrag.chat_id, e.what());
        // No answer may stay "laeuft" without a task behind it.
        antwort_als_fehler(auftrag.zustand, auftrag.nachricht_id, "Interner Fehler bei der Antwort.");
        aus_registry_nehmen(auftrag);
        auftrag.kanal.senden({{"art", "ende"},
                              {"nachricht_id", auftrag.nachricht_id},
                              {"zustand", "fehler"},
                              {"fehler", "Interner Fehler bei der Antwort."}});
    } catch (...) {
    }
    // The place learns that its run is over (the PC forgets the run, a live folder goes).
    if (auftrag.werkzeug_ort)
        auftrag.werkzeug_ort->lauf_beenden();
    // A stopped answer's channel is closed by whoever stopped it, after its end part.
    if (!auftrag.gestoppt->load())
        auftrag.kanal.schliessen();
}

} // namespace chats
