// What becomes of a task whose answer could not do its job: repair attempts with growing waits, the
// final failure told to the parent agent, waits for subscription capacity with their wake-ups, and
// the run text after a server stop.
#include "ereignisse/ereignisse.hpp"
#include "laufzeit/laufzeit.hpp"
#include "lib/lib.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <thread>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

namespace laufzeit {

using nlohmann::json;

namespace {

// Codes whose failure a repair cannot mend: the task stays as the answer left it.
constexpr std::array<std::string_view, 10> OHNE_REPARATUR = {
    "budget",         "gestoppt",        "pool_voll",       "pool_limit",       "zugang_fehlt",
    "abo_abgelaufen", "nur_hauptnutzer", "grenze_erreicht", "engine_nur_owner", "modell_unbekannt"};

constexpr int64_t FIX_WARTEN_VORGABE_S = 20;
constexpr int64_t ERSATZ_WARTEN_S = 900;
// A wait never reaches further than this, however large the setting.
constexpr int64_t WARTEN_MAX_S = 7 * 86400;

// RFC 3339 with whole seconds: wartet_bis is compared to the second.
std::string sekunden_text(int64_t ms) {
    return lib::zeit_text_aus_ms(ms).substr(0, 19) + "Z";
}

// "laufzeit.fix_warten_s" as a signed decimal integer ("+" or "-" in front allowed), else 20.
int64_t fix_warten_lesen(SQLite::Database& verbindung) {
    const auto wert = db::einstellung_lesen(verbindung, "laufzeit.fix_warten_s");
    if (!wert || wert->empty())
        return FIX_WARTEN_VORGABE_S;
    std::string_view t = *wert;
    if (t.front() == '+')
        t.remove_prefix(1);
    int64_t zahl = 0;
    const auto [ende, fehler] = std::from_chars(t.data(), t.data() + t.size(), zahl);
    if (fehler != std::errc() || ende != t.data() + t.size() || t.empty() || t.front() == '+')
        return FIX_WARTEN_VORGABE_S;
    return zahl;
}

// The later of the reset candidates as wartet_bis when it lies after `start_ms`, else the fallback.
int64_t warten_bis_ms(const std::optional<std::string>& kandidat, int64_t start_ms) {
    if (kandidat)
        if (const auto ms = lib::rfc3339_ms(*kandidat); ms && *ms > start_ms)
            return std::min(*ms, start_ms + WARTEN_MAX_S * 1000);
    return start_ms + ERSATZ_WARTEN_S * 1000;
}

// After the wait on the state's clock, starts the agent's next task and tells the clients. `loesen` first
// clears the waits that have passed.
void aufwecken(ereignisse::ServerZustand zustand, Dienste dienste, std::string konto_id, std::string agent_id,
               int64_t warten_ms, bool loesen) {
    auto& uhr = zustand.uhr();
    uhr.nach(std::chrono::milliseconds(warten_ms),
             [zustand, dienste = std::move(dienste), konto_id = std::move(konto_id),
              agent_id = std::move(agent_id), loesen]() mutable {
                 if (loesen) {
                     try {
                         auto db = zustand.db();
                         wartezeit_loesen(db.verbindung(), agent_id, sekunden_text(zustand.uhr().jetzt_ms()));
                     } catch (const std::exception&) {
                     }
                 }
                 naechste_aufgabe_starten(zustand, dienste, agent_id);
                 ereignisse::senden(zustand, konto_id, {{"art", "laufzeit"}, {"stand", true}});
             });
}

} // namespace

void fehler_wiederholen(ereignisse::ServerZustand& zustand, const Dienste& dienste,
                        const std::string& nachricht_id, const std::string& kennung,
                        const std::string& fehler) {
    if (std::find(OHNE_REPARATUR.begin(), OHNE_REPARATUR.end(), kennung) != OHNE_REPARATUR.end())
        return;
    std::string id;
    std::optional<std::string> eltern_id;
    std::string konto_id;
    try {
        auto db = zustand.db();
        int64_t versuche = 0;
        {
            auto& s = db.sql("SELECT id, versuche FROM aufgaben WHERE nachricht_id=?1 AND zustand='fehler'");
            s.bind(1, nachricht_id);
            const bool da = s.executeStep();
            if (da) {
                id = s.getColumn(0).getString();
                versuche = s.getColumn(1).getInt64();
            }
            s.reset();
            if (!da)
                return;
        }
        if (kennung == "kontext_limit") {
            auto& u =
                db.sql("UPDATE aufgaben SET zustand='wartet', letzter_fehler='kontext_limit', fehler=NULL, "
                       "ende_at=NULL, wartet_bis=NULL WHERE id=?1");
            u.bind(1, id);
            u.exec();
            u.reset();
            return;
        }
        if (versuche < FIX_VERSUCHE_MAX) {
            // Capped before every growth step, so no product leaves the range.
            int64_t warten =
                std::clamp<int64_t>(fix_warten_lesen(db.verbindung()), -WARTEN_MAX_S, WARTEN_MAX_S);
            for (int64_t i = 0; i < versuche; ++i)
                warten = std::clamp<int64_t>(warten * 3, -WARTEN_MAX_S, WARTEN_MAX_S);
            auto& u = db.sql("UPDATE aufgaben SET zustand='wartet', versuche=versuche+1, letzter_fehler=?1, "
                             "fehler=NULL, ende_at=NULL, wartet_bis=?2 WHERE id=?3");
            u.bind(1, lib::zeichen_anfang(fehler, 400));
            u.bind(2, sekunden_text(zustand.uhr().jetzt_ms() + warten * 1000));
            u.bind(3, id);
            u.exec();
            u.reset();
            return;
        }
        {
            auto& u = db.sql("UPDATE aufgaben SET fehler=?1 WHERE id=?2");
            u.bind(1, fmt::format("Nach {} Fix-Versuchen gestoppt: {}", FIX_VERSUCHE_MAX, fehler));
            u.bind(2, id);
            u.exec();
            u.reset();
        }
        auto& s =
            db.sql("SELECT g.eltern_id, g.konto_id FROM aufgaben f JOIN agenten g ON g.id=f.agent_id WHERE "
                   "f.id=?1");
        s.bind(1, id);
        if (s.executeStep()) {
            eltern_id = db::optional_text(s.getColumn(0));
            konto_id = s.getColumn(1).getString();
        }
        s.reset();
    } catch (const std::exception&) {
        return;
    }
    if (eltern_id)
        manager_benachrichtigen(zustand, dienste, konto_id, *eltern_id,
                                fmt::format("Arbeit {} ist gescheitert – braucht dich: {}", id, fehler));
}

std::string grenze_warten_setzen(ereignisse::ServerZustand& zustand, const Dienste& dienste,
                                 const std::string& konto_id, const std::string& agent_id,
                                 const std::string& nachricht_id) {
    const int64_t start = zustand.uhr().jetzt_ms();
    const std::string jetzt = lib::zeit_text_aus_ms(start);
    std::string bis;
    try {
        auto db = zustand.db();
        std::optional<std::string> reset, anbieter, frei_ab;
        bool festes_abo = false;
        try {
            auto& s =
                db.sql("SELECT CASE WHEN a.reset_5h_at > ?2 THEN a.reset_5h_at WHEN a.reset_7d_at > ?2 THEN "
                       "a.reset_7d_at END, n.anbieter FROM nachrichten n LEFT JOIN abos a ON a.id=n.abo_id "
                       "WHERE n.id=?1");
            s.bind(1, nachricht_id);
            s.bind(2, jetzt);
            if (s.executeStep()) {
                reset = db::optional_text(s.getColumn(0));
                anbieter = db::optional_text(s.getColumn(1));
            }
            s.reset();
            auto& f = db.sql("SELECT COALESCE(json_extract(wahl, '$.abo'), '') <> '' FROM aufgaben WHERE "
                             "nachricht_id=?1");
            f.bind(1, nachricht_id);
            festes_abo = f.executeStep() && f.getColumn(0).getInt() != 0;
            f.reset();
        } catch (const SQLite::Exception&) {
        }
        if (!festes_abo && anbieter && dienste.pool_frei_ab)
            frei_ab = dienste.pool_frei_ab(db, *anbieter);
        std::optional<std::string> kandidat = reset;
        if (frei_ab && (!kandidat || *frei_ab < *kandidat))
            kandidat = frei_ab;
        bis = sekunden_text(warten_bis_ms(kandidat, start));
        try {
            auto& u = db.sql(
                "UPDATE aufgaben SET zustand='wartet', wartet_bis=?1, fehler=NULL WHERE nachricht_id=?2");
            u.bind(1, bis);
            u.bind(2, nachricht_id);
            u.exec();
            u.reset();
        } catch (const SQLite::Exception&) {
        }
    } catch (const std::exception&) {
        bis = sekunden_text(start + ERSATZ_WARTEN_S * 1000);
    }
    const int64_t ziel = lib::rfc3339_ms(bis).value_or(start);
    aufwecken(zustand, dienste, konto_id, agent_id, ziel > start ? ziel - start + 1000 : 61'000, true);
    return bis;
}

void pool_voll_warten(ereignisse::ServerZustand& zustand, const Dienste& dienste, const std::string& konto_id,
                      const std::string& agent_id, const std::string& aufgabe_id) {
    const int64_t start = zustand.uhr().jetzt_ms();
    std::optional<std::string> frei_ab;
    try {
        auto db = zustand.db();
        std::string anbieter = "claude";
        try {
            auto& s =
                db.sql("SELECT COALESCE(json_extract(f.wahl, '$.anbieter'), c.anbieter) FROM aufgaben f JOIN "
                       "agenten a ON a.id=f.agent_id JOIN chats c ON c.id=a.chat_id WHERE f.id=?1");
            s.bind(1, aufgabe_id);
            if (s.executeStep() && !s.getColumn(0).isNull())
                anbieter = s.getColumn(0).getString();
            s.reset();
        } catch (const SQLite::Exception&) {
        }
        if (dienste.pool_frei_ab)
            frei_ab = dienste.pool_frei_ab(db, anbieter);
    } catch (const std::exception&) {
    }
    const int64_t bis_ms = warten_bis_ms(frei_ab, start);
    const std::string bis = sekunden_text(bis_ms);
    const std::string kurz =
        dienste.zeit_kurz ? dienste.zeit_kurz(lib::zeit_text_aus_ms(bis_ms)) : lib::zeit_text_aus_ms(bis_ms);
    try {
        auto db = zustand.db();
        auto& u =
            db.sql("UPDATE aufgaben SET zustand='wartet', wartet_bis=?1, letzter_fehler=?2, fehler=NULL, "
                   "ende_at=NULL WHERE id=?3");
        u.bind(1, bis);
        u.bind(2, fmt::format("Limit bis {} (alle Abos voll)", kurz));
        u.bind(3, aufgabe_id);
        u.exec();
        u.reset();
    } catch (const std::exception&) {
    }
    ereignisse::senden(zustand, konto_id, {{"art", "meldung_abo"}, {"agent", agent_id}, {"wartet_bis", bis}});
    ereignisse::senden(zustand, konto_id, {{"art", "laufzeit"}, {"stand", true}});
    aufwecken(zustand, dienste, konto_id, agent_id, bis_ms > start ? bis_ms - start + 5000 : 65'000, false);
}

std::string neustart_auftrag_bilden(SQLite::Database& verbindung,
                                    const std::optional<std::string>& nachricht_id, const std::string& text) {
    std::vector<lauf_extern::Werkzeugschritt> schritte;
    if (nachricht_id)
        schritte = lauf_extern::werkzeugschritte_lesen(verbindung, *nachricht_id);
    return fmt::format("{}\n\nUrsprünglicher Auftrag:\n{}",
                       lauf_extern::fortsetzung_text("Server neu gestartet – Antwort abgebrochen", schritte),
                       text);
}

int wartezeit_loesen(SQLite::Database& verbindung, const std::string& agent_id, const std::string& jetzt) {
    SQLite::Statement s(verbindung,
                        "UPDATE aufgaben SET wartet_bis=NULL WHERE agent_id=?1 AND zustand='wartet' AND "
                        "wartet_bis IS NOT NULL AND wartet_bis <= ?2");
    s.bind(1, agent_id);
    s.bind(2, jetzt);
    return s.exec();
}

std::variant<std::string, std::string>
agent_mit_nachricht_starten(ereignisse::ServerZustand& zustand, const Dienste& dienste,
                            const std::string& konto_id, const std::string& agent_id, const std::string& name,
                            const std::vector<std::string>& texte) {
    using Ergebnis = std::variant<std::string, std::string>;
    int64_t anzahl = 0;
    try {
        auto db = zustand.db();
        auto& s = db.sql(
            "SELECT COUNT(*) FROM aufgaben WHERE agent_id=?1 AND quelle='manager' AND erstellt_at>=?2");
        s.bind(1, agent_id);
        s.bind(2, lib::zeit_text_aus_ms(lib::jetzt_ms() - 600'000));
        if (s.executeStep())
            anzahl = s.getColumn(0).getInt64();
        s.reset();
    } catch (const std::exception&) {
    }
    if (anzahl >= 20)
        return Ergebnis(
            std::in_place_index<1>,
            fmt::format("{} wurde gerade schon {}-mal gestartet – Nachricht nicht zugestellt, damit sich "
                        "Manager nicht gegenseitig im Kreis starten.",
                        name, anzahl));
    std::vector<std::string> geordnet = texte;
    std::stable_sort(geordnet.begin(), geordnet.end(), [](const std::string& a, const std::string& b) {
        return !a.starts_with("[Agenten-Kanal") && b.starts_with("[Agenten-Kanal");
    });
    std::string text;
    for (const auto& t : geordnet)
        text += (text.empty() ? "" : "\n\n") + t;
    try {
        AufgabeNeu neu;
        neu.konto_id = konto_id;
        neu.agent_id = agent_id;
        neu.text = text;
        neu.quelle = "manager";
        aufgabe_anlegen(zustand, dienste, neu);
    } catch (const lib::Fehler& f) {
        return Ergebnis(std::in_place_index<1>, f.meldung);
    }
    return Ergebnis(std::in_place_index<0>,
                    fmt::format("{} lief nicht und ist jetzt mit deiner Nachricht gestartet.", name));
}

std::variant<std::string, std::string>
manager_benachrichtigen(ereignisse::ServerZustand& zustand, const Dienste& dienste,
                        const std::string& konto_id, const std::string& manager_id, const std::string& text) {
    using Ergebnis = std::variant<std::string, std::string>;
    std::string name;
    try {
        auto db = zustand.db();
        auto& s = db.sql("SELECT name FROM agenten WHERE id=?1");
        s.bind(1, manager_id);
        const bool da = s.executeStep();
        if (da)
            name = s.getColumn(0).getString();
        s.reset();
        if (!da)
            return Ergebnis(std::in_place_index<1>, "Manager unbekannt.");
    } catch (const std::exception&) {
        return Ergebnis(std::in_place_index<1>, "Manager unbekannt.");
    }
    std::optional<std::string> antwort;
    try {
        auto db = zustand.db();
        antwort = laufende_antwort(db, manager_id);
    } catch (const std::exception&) {
    }
    const std::string chat_text = "[Unterlauf] " + text;
    if (nachricht_an_agent(zustand, konto_id, "Unterlauf", name, text, chat_text, {antwort}))
        return Ergebnis(std::in_place_index<0>, "zugestellt");
    auto ergebnis = agent_mit_nachricht_starten(zustand, dienste, konto_id, manager_id, name, {chat_text});
    if (ergebnis.index() == 0)
        return Ergebnis(std::in_place_index<0>, "gestartet");
    return ergebnis;
}

} // namespace laufzeit
