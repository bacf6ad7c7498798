// The source check of a finished answer: whether one is made, the record of the check without a
// model pass, or the checker's pass under a time limit with the fast pool model as fallback, and
// what its result changes in the answer, the task and the live channel.
#include <iostream>

#include <fmt/format.h>

#include "chats/abo.hpp"
#include "chats/antwort.hpp"
#include "chats/buchung.hpp"
#include "chats/runden.hpp"
#include "chats/zugang.hpp"
#include "lib/lib.hpp"
#include "pool/pool.hpp"

namespace chats {

namespace {

using json = nlohmann::json;

constexpr const char* PRUEFER_SCHNELL = "claude-haiku-5-5";
constexpr std::string_view SYSTEMINFO = "[start_stand: Systeminformation des OS]";

bool chat_abfrage(ereignisse::ServerZustand& zustand, const char* sql, const std::string& chat_id) {
    try {
        auto db = zustand.db();
        auto& s = db.sql(sql);
        s.bind(1, chat_id);
        bool ja = s.executeStep() && !s.getColumn(0).isNull() && s.getColumn(0).getInt() != 0;
        s.reset();
        return ja;
    } catch (const std::exception&) {
        return false;
    }
}

bool hat_adresse(std::string_view text) {
    return text.find("http://") != std::string_view::npos || text.find("https://") != std::string_view::npos;
}

// One statement whose failure leaves the answer as it is.
template <class... Werte> void schreiben(db::Datenbank::Sperre& db, const char* sql, const Werte&... werte) {
    try {
        auto& s = db.sql(sql);
        int i = 0;
        (s.bind(++i, werte), ...);
        s.exec();
    } catch (const std::exception& e) {
        std::cerr << fmt::format("pruefung: {}\n", e.what());
    }
}

struct Durchgang {
    agent::PrueferErgebnis erg;
    modelle::ModellZugang zugang;
    std::string modell;
    std::optional<std::string> abo_id;
    bool schnell = false;
};

// The checker's pass: first with the answer's model, after a time-out once more with the fast pool
// model; nothing when neither gave a result in time.
std::optional<Durchgang> pruefer_laufen(AntwortAuftrag& a, agent::Quellensammlung& quellen,
                                        const std::string& frage, const std::string& text,
                                        std::chrono::milliseconds frist) {
    Durchgang d{agent::quellen_pruefen(a.anfrage.modell, frage, text, a.sprache, a.zugang,
                                       a.anfrage.max_tokens, quellen, frist),
                a.zugang, a.anfrage.modell, a.abo_id, false};
    if (!d.erg.zeit_um) {
        if (a.abo_id) {
            auto db = a.zustand.db();
            abo_auslastung_speichern(db, *a.abo_id, auslastung_lesen(d.erg.auslastung), d.erg.grenzen);
        }
        return d;
    }
    std::cerr << fmt::format("quellen-pruefer: laenger als {} ms – schnelles Pool-Modell\n", frist.count());
    ZugangsWahl wahl;
    try {
        auto db = a.zustand.db();
        wahl = modell_zugang_waehlen(a.zustand, db, a.konto_id, "claude", std::nullopt);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (wahl.abo_id) {
        auto token = oauth::zugang_erneuern(a.zustand, *wahl.abo_id, "claude");
        if (std::holds_alternative<oauth::Fehlschlag>(token))
            return std::nullopt;
        if (auto* t = std::get_if<oauth::Token>(&token))
            wahl.zugang.schluessel = t->wert;
    }
    Durchgang schnell{agent::quellen_pruefen(PRUEFER_SCHNELL, frage, text, a.sprache, wahl.zugang,
                                             a.anfrage.max_tokens, quellen, frist),
                      wahl.zugang, PRUEFER_SCHNELL, wahl.abo_id, true};
    if (schnell.erg.zeit_um)
        return std::nullopt;
    return schnell;
}

// The checker's pass and what it changes; gives the "pruefung" event.
json zweiter_durchgang(AntwortAuftrag& a, agent::Quellensammlung& quellen, const std::string& text) {
    std::chrono::milliseconds frist(20000);
    {
        auto db = a.zustand.db();
        if (auto wert = db::einstellung_lesen(db.verbindung(), "pruefung.zeitlimit_ms"))
            if (auto ms = pruefung_zeitlimit_lesen(*wert))
                frist = std::chrono::milliseconds(*ms);
    }
    const std::string start_at = lib::jetzt_text();
    const auto beginn = std::chrono::steady_clock::now();
    auto d = pruefer_laufen(a, quellen, agent::frage_lesen(a.anfrage), text, frist);

    auto db = a.zustand.db();
    if (!d) {
        json record{{"geprueft", false}, {"ungeprueft", true}};
        schreiben(db, "UPDATE nachrichten SET pruefung=?1 WHERE id=?2", record.dump(), a.nachricht_id);
        record["art"] = "pruefung";
        return record;
    }
    const auto& erg = d->erg;
    const bool mit_tokens = !erg.fehler && erg.tokens_ein && erg.tokens_aus;
    Runde runde;
    runde.runde = a.stelle ? a.stelle->runden_zaehler.fetch_add(1) : 0;
    runde.quelle = "pruefer";
    runde.ergebnis = mit_tokens ? "text" : "fehler";
    runde.anbieter = d->zugang.anbieter;
    runde.modell = d->modell;
    runde.abo_id = d->abo_id;
    if (mit_tokens) {
        runde.tokens_ein = static_cast<int64_t>(*erg.tokens_ein);
        runde.tokens_aus = static_cast<int64_t>(*erg.tokens_aus);
    }
    runde.start_at = start_at;
    runde.dauer_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - beginn)
            .count();
    modell_runde_eintragen(db, a.nachricht_id, runde);
    if (mit_tokens)
        schreiben(db,
                  "UPDATE nachrichten SET tokens_ein=COALESCE(tokens_ein,0)+?1, "
                  "tokens_aus=COALESCE(tokens_aus,0)+?2 WHERE id=?3",
                  runde.tokens_ein, runde.tokens_aus, a.nachricht_id);
    if (auto zeile = agent::pruefer_fehlerzeile(erg)) {
        std::cerr << *zeile << "\n";
        schreiben(db, "UPDATE nachrichten SET pruefung=NULL WHERE id=?1", a.nachricht_id);
        return json{{"art", "pruefung"}, {"geprueft", false}};
    }
    auto [record, korrigiert] = agent::pruefung_anwenden(quellen, text, erg.text, erg.belege);
    if (d->schnell) {
        record["pruefer"] = PRUEFER_SCHNELL;
        if (d->abo_id) {
            abo_auslastung_speichern(db, *d->abo_id, auslastung_lesen(erg.auslastung), erg.grenzen);
            Buchung b;
            b.nutzer_id = a.konto_id;
            b.abo_id = *d->abo_id;
            b.vorgang = a.nachricht_id + "-pruefung";
            b.modell = PRUEFER_SCHNELL;
            b.tokens_ein = erg.tokens_ein ? std::optional<int64_t>(*erg.tokens_ein) : std::nullopt;
            b.tokens_aus = erg.tokens_aus ? std::optional<int64_t>(*erg.tokens_aus) : std::nullopt;
            try {
                b.wert_mikro = pool_werte_lesen(db).first;
                db::Transaktion buchen(db.verbindung());
                verbrauch_buchen(db, b);
                buchen.commit();
            } catch (const std::exception& e) {
                std::cerr << fmt::format("buchung pruefung: {}\n", e.what());
            }
        }
    }
    if (korrigiert) {
        schreiben(db, "UPDATE nachrichten SET text=?1, ungeprueft=?2 WHERE id=?3", erg.text, text,
                  a.nachricht_id);
        schreiben(db, "UPDATE aufgaben SET ergebnis=?1 WHERE nachricht_id=?2", erg.text, a.nachricht_id);
    }
    schreiben(db, "UPDATE nachrichten SET pruefung=?1 WHERE id=?2", record.dump(), a.nachricht_id);
    record["art"] = "pruefung";
    record["text"] = korrigiert ? json(erg.text) : json(nullptr);
    return record;
}

} // namespace

std::optional<uint64_t> pruefung_zeitlimit_lesen(std::string_view wert) {
    if (!wert.empty() && wert.front() == '+')
        wert.remove_prefix(1);
    if (wert.empty() || wert.size() > 20)
        return std::nullopt;
    uint64_t ms = 0;
    for (char c : wert) {
        if (c < '0' || c > '9')
            return std::nullopt;
        const uint64_t ziffer = static_cast<uint64_t>(c - '0');
        if (ms > (UINT64_MAX - ziffer) / 10)
            return std::nullopt;
        ms = ms * 10 + ziffer;
    }
    return ms;
}

std::optional<PruefungsPlan> pruefung_entscheiden(ereignisse::ServerZustand& zustand,
                                                  const std::string& chat_id, const AntwortAusgang& aus,
                                                  agent::Quellensammlung& quellen) {
    if (aus.zustand != "fertig")
        return std::nullopt;
    size_t gesammelt = 0, belege = 0;
    {
        std::lock_guard sperre(quellen.mutex);
        gesammelt = quellen.quellen.size();
        for (const auto& t : quellen.texte)
            belege += t.starts_with(SYSTEMINFO) ? 0 : 1;
    }
    if (chat_abfrage(zustand, "SELECT COALESCE(agent_id LIKE 'rollen:%', 0) FROM chats WHERE id=?1", chat_id))
        return std::nullopt;
    const bool agent_chat = chat_abfrage(
        zustand,
        "SELECT COALESCE(agent_id IS NOT NULL AND agent_id NOT LIKE 'rollen:%', 0) FROM chats WHERE id=?1",
        chat_id);
    // An agent's answer built from its own tools alone, without web sources, needs no check.
    if (agent_chat && gesammelt == 0 && belege > 0 && !hat_adresse(aus.text))
        return std::nullopt;
    if (!agent::pruefung_noetig(gesammelt, aus.text))
        return std::nullopt;
    return PruefungsPlan{agent::pruefung_bauen(quellen, aus.text)};
}

void antwort_pruefen(AntwortAuftrag& a, agent::Quellensammlung& quellen, AntwortAusgang& aus, json& ende) {
    auto plan = pruefung_entscheiden(a.zustand, a.chat_id, aus, quellen);
    if (!plan)
        return;
    {
        const json stand = plan->record ? *plan->record : json{{"laeuft", true}};
        auto db = a.zustand.db();
        schreiben(db, "UPDATE nachrichten SET pruefung=?1 WHERE id=?2", stand.dump(), a.nachricht_id);
    }
    ende["pruefung_laeuft"] = true;
    json antwort = ende;
    antwort["art"] = "antwort";
    a.kanal.senden(antwort);

    json ereignis;
    if (plan->record) {
        ereignis = *plan->record;
        ereignis["art"] = "pruefung";
        ereignis["text"] = nullptr;
    } else {
        ereignis = zweiter_durchgang(a, quellen, aus.text);
    }
    a.kanal.senden(ereignis);
    if (auto t = ereignis.find("text"); t != ereignis.end() && t->is_string()) {
        aus.text = t->get<std::string>();
        std::lock_guard sperre(a.stand->mutex);
        a.stand->text = aus.text;
    }
    try {
        auto db = a.zustand.db();
        auto& s = db.sql("SELECT tokens_ein, tokens_aus FROM nachrichten WHERE id=?1");
        s.bind(1, a.nachricht_id);
        if (s.executeStep()) {
            ende["tokens_ein"] = s.getColumn(0).isNull() ? json(nullptr) : json(s.getColumn(0).getInt64());
            ende["tokens_aus"] = s.getColumn(1).isNull() ? json(nullptr) : json(s.getColumn(1).getInt64());
        }
        s.reset();
    } catch (const std::exception&) {
    }
    ende["pruefung_laeuft"] = false;
    ereignisse::senden(a.zustand, a.konto_id, {{"art", "chats"}, {"chat", a.chat_id}});
}

} // namespace chats
