// The chat that mirrors a local session: derived in full from the raw rows each time, so that usage
// and project views count local work like work done on the server.
#include "laeufe/laeufe.hpp"
#include "laeufe/lokal_abfragen.hpp"

#include <utility>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace lokal_laeufe {

namespace {

// A round with its project name resolved to the account's project.
struct Runde : RundeZeile {
    std::optional<std::string> projekt_id;
};

// The model with the most input and output tokens; on equal sums the name first in byte order.
template <class It> std::string modell_waehlen(It anfang, It ende) {
    std::map<std::string, int64_t> summen;
    for (auto it = anfang; it != ende; ++it)
        summen[(*it)->modell] += (*it)->tokens_ein + (*it)->tokens_aus;
    std::string bestes;
    std::optional<int64_t> hoechste;
    for (const auto& [modell, summe] : summen)
        if (!hoechste || summe > *hoechste) {
            hoechste = summe;
            bestes = modell;
        }
    return bestes;
}

} // namespace

std::string kennung(const std::vector<std::string_view>& teile) {
    std::string verbunden;
    for (size_t i = 0; i < teile.size(); ++i) {
        if (i > 0)
            verbunden += '\x1f';
        verbunden += teile[i];
    }
    return "lokal-" + lib::sha256_hex(verbunden).substr(0, 24);
}

std::optional<lib::Fehler> sitzung_spiegeln(SQLite::Database& v, const std::string& konto_id,
                                            const std::string& sitzung, const std::string& agent,
                                            const ChatEinordnen& einordnen) {
    try {
        const std::string chat_id = kennung({konto_id, sitzung, agent});
        // The model rounds go by their messages: modell_runden has no index on chat_id, and a scan of
        // every round of the server would make each upload as slow as the whole table is large.
        for (const char* sql : {"DELETE FROM modell_runden WHERE nachricht_id IN (SELECT id FROM nachrichten "
                                "WHERE chat_id=?1) AND chat_id=?1",
                                "DELETE FROM nachrichten WHERE chat_id=?1"}) {
            SQLite::Statement s(v, sql);
            s.bind(1, chat_id);
            s.exec();
        }
        std::map<std::string, std::string> projekt_namen;
        {
            SQLite::Statement s(v, "SELECT id, name FROM projekte WHERE konto_id=?1");
            projekt_namen = projekt_karte(s, konto_id);
        }
        std::vector<Runde> runden;
        {
            SQLite::Statement s(v, RUNDEN_ABFRAGE);
            for (auto& zeile : runden_abfragen(s, konto_id, sitzung, agent)) {
                Runde r{std::move(zeile), std::nullopt};
                if (r.projekt && !r.projekt->empty())
                    if (auto treffer = projekt_treffer(projekt_namen, lib::klein_unicode(*r.projekt), 1))
                        r.projekt_id = std::move(treffer->projekt_id);
                runden.push_back(std::move(r));
            }
        }
        if (runden.empty()) {
            SQLite::Statement s(v, "DELETE FROM chats WHERE id=?1 AND konto_id=?2");
            s.bind(1, chat_id);
            s.bind(2, konto_id);
            s.exec();
            return std::nullopt;
        }

        std::string geraet = "PC", titel;
        // Without its session row the chat is still built, named by the session id.
        try {
            SQLite::Statement s(
                v, "SELECT geraet, titel FROM lokal_sitzungen WHERE konto_id=?1 AND sitzung=?2 AND agent=?3");
            std::tie(geraet, titel) = sitzung_lesen(s, konto_id, sitzung, agent);
        } catch (const SQLite::Exception&) {
        }
        std::string eltern_titel;
        if (!agent.empty())
            try {
                SQLite::Statement s(
                    v, "SELECT titel FROM lokal_sitzungen WHERE konto_id=?1 AND sitzung=?2 AND agent=''");
                eltern_titel = sitzung_titel_lesen(s, konto_id, sitzung);
            } catch (const SQLite::Exception&) {
            }
        const std::string kurz = lib::zeichen_anfang(sitzung, 8);
        std::string name;
        if (agent.empty()) {
            name = titel.empty() ? fmt::format("Sitzung {}", kurz) : titel;
        } else {
            const std::string eigen = titel.empty() ? std::string("Helfer") : titel;
            name = eltern_titel.empty() ? fmt::format("Sitzung {} \u203a {}", kurz, eigen)
                                        : fmt::format("{} \u203a {}", eltern_titel, eigen);
        }
        const std::string ort = fmt::format("lokal \u00b7 {}", geraet);
        const std::string chat_titel = fmt::format("{} \u00b7 {}", ort, name);

        std::vector<const Runde*> alle;
        for (const auto& r : runden)
            alle.push_back(&r);
        const std::string chat_modell = modell_waehlen(alle.begin(), alle.end());
        std::string erstellt = runden.front().start_at;
        for (const auto& r : runden)
            erstellt = std::min(erstellt, r.start_at);
        const std::string geaendert = letztes_ende(runden, runden.front().ende_at);
        nlohmann::ordered_json lauf;
        lauf["agent"] = agent;
        lauf["geraet"] = geraet;
        lauf["lokal"] = true;
        lauf["sitzung"] = sitzung;
        {
            SQLite::Statement s(v,
                                "INSERT INTO chats(id, konto_id, titel, anbieter, modell, erstellt_at, "
                                "geaendert_at, agent_id, lauf) VALUES (?1,?2,?3,'claude',?4,?5,?6,?7,?8) ON "
                                "CONFLICT(id) DO UPDATE SET titel=excluded.titel, modell=excluded.modell, "
                                "erstellt_at=excluded.erstellt_at, geaendert_at=excluded.geaendert_at, "
                                "agent_id=excluded.agent_id, lauf=excluded.lauf");
            s.bind(1, chat_id);
            s.bind(2, konto_id);
            s.bind(3, chat_titel);
            s.bind(4, chat_modell);
            s.bind(5, erstellt);
            s.bind(6, geaendert);
            s.bind(7, "lokal:" + geraet);
            s.bind(8, lauf.dump());
            s.exec();
        }

        std::map<std::string, int64_t> je_projekt;
        for (const auto& r : runden)
            if (r.projekt_id)
                ++je_projekt[*r.projekt_id];
        if (einordnen)
            einordnen(v, konto_id, chat_id, je_projekt);

        std::map<std::string, LaufStand> zustaende;
        {
            SQLite::Statement s(v, "SELECT lauf, zustand, fehler FROM lokal_laeufe WHERE konto_id=?1 AND "
                                   "sitzung=?2 AND agent=?3");
            zustaende = lauf_staende_abfragen(s, konto_id, sitzung, agent);
        }
        // Groups of (run, project) in the order of their first round.
        std::vector<std::pair<std::pair<std::string, std::optional<std::string>>, std::vector<const Runde*>>>
            gruppen;
        for (const auto& r : runden) {
            auto it = std::find_if(gruppen.begin(), gruppen.end(), [&](const auto& g) {
                return g.first.first == r.lauf && g.first.second == r.projekt_id;
            });
            if (it == gruppen.end()) {
                gruppen.push_back({{r.lauf, r.projekt_id}, {}});
                it = std::prev(gruppen.end());
            }
            it->second.push_back(&r);
        }
        SQLite::Statement nachricht(
            v, "INSERT INTO nachrichten(id, chat_id, rolle, text, anbieter, modell, tokens_ein, tokens_aus, "
               "tokens_cache, tokens_cache_neu, zustand, fehler, ts, dauer_ms, ort, projekt_id) VALUES "
               "(?1,?2,'ki','','claude',?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13)");
        SQLite::Statement runde(
            v,
            "INSERT INTO modell_runden(nachricht_id, chat_id, konto_id, projekt_id, runde, schritt, quelle, "
            "anbieter, modell, ort, tokens_ein, tokens_cache, tokens_cache_neu, tokens_aus, kontext, "
            "start_at, "
            "dauer_ms, werkzeuge, ergebnis) VALUES "
            "(?1,?2,?3,?4,?5,0,'lokal','claude',?6,?7,?8,?9,?10,?11,?8,?12,?13,?14,?15)");
        const auto projekt_binden = [](SQLite::Statement& s, int i, const std::optional<std::string>& p) {
            if (p)
                s.bind(i, *p);
            else
                s.bind(i);
        };
        for (const auto& [schluessel, zeilen] : gruppen) {
            const auto& [lauf_id, projekt_id] = schluessel;
            const std::string id = kennung({konto_id, sitzung, agent, lauf_id, projekt_id.value_or("")});
            std::string zustand = "fertig";
            std::optional<std::string> fehler;
            if (auto z = zustaende.find(lauf_id); z != zustaende.end()) {
                zustand = z->second.zustand;
                fehler = z->second.fehler;
            }
            int64_t ein = 0, aus = 0, cache = 0, cache_neu = 0, dauer = 0;
            std::string ts = zeilen.front()->start_at;
            for (const Runde* r : zeilen) {
                ein += r->tokens_ein;
                aus += r->tokens_aus;
                cache += r->tokens_cache;
                cache_neu += r->tokens_cache_neu;
                dauer += r->spanne_ms;
                ts = std::min(ts, r->start_at);
            }
            nachricht.reset();
            nachricht.clearBindings();
            nachricht.bind(1, id);
            nachricht.bind(2, chat_id);
            nachricht.bind(3, modell_waehlen(zeilen.begin(), zeilen.end()));
            nachricht.bind(4, ein);
            nachricht.bind(5, aus);
            nachricht.bind(6, cache);
            nachricht.bind(7, cache_neu);
            nachricht.bind(8, zustand);
            if (fehler)
                nachricht.bind(9, *fehler);
            nachricht.bind(10, ts);
            nachricht.bind(11, dauer);
            nachricht.bind(12, ort);
            projekt_binden(nachricht, 13, projekt_id);
            nachricht.exec();
            int64_t nr = 0;
            for (const Runde* r : zeilen) {
                runde.reset();
                runde.clearBindings();
                runde.bind(1, id);
                runde.bind(2, chat_id);
                runde.bind(3, konto_id);
                projekt_binden(runde, 4, projekt_id);
                runde.bind(5, ++nr);
                runde.bind(6, r->modell);
                runde.bind(7, ort);
                runde.bind(8, r->tokens_ein);
                runde.bind(9, r->tokens_cache);
                runde.bind(10, r->tokens_cache_neu);
                runde.bind(11, r->tokens_aus);
                runde.bind(12, r->start_at);
                runde.bind(13, r->dauer_ms);
                runde.bind(14, r->werkzeuge);
                runde.bind(15, r->ergebnis);
                runde.exec();
            }
        }
        return std::nullopt;
    } catch (const SQLite::Exception& e) {
        return lib::datenbank_fehler(e.what(), e.getErrorCode());
    } catch (const lib::Fehler& f) {
        return f;
    } catch (const std::exception& e) {
        return lib::datenbank_fehler(e.what());
    }
}

} // namespace lokal_laeufe
