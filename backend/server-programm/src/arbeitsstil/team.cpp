// The tables of a team run as its members' team tools change them (file claims, steps, messages to
// the planner), and the register of running team runs.
#include <algorithm>
#include <map>
#include <mutex>

#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "arbeitsstil/arbeitsstil.hpp"
#include "lib/lib.hpp"

namespace arbeitsstil {

namespace {

std::mutex& register_mutex() {
    static std::mutex m;
    return m;
}
std::map<std::string, TeamLaufEintrag, std::less<>>& team_laeufe() {
    static std::map<std::string, TeamLaufEintrag, std::less<>> laeufe;
    return laeufe;
}

} // namespace

void team_lauf_eintragen(const std::string& lauf_id, const std::string& planer_chat) {
    std::lock_guard sperre(register_mutex());
    team_laeufe()[lauf_id] = TeamLaufEintrag{planer_chat, false, false};
}

std::optional<std::string> leitung_nehmen(const std::string& lauf_id) {
    std::lock_guard sperre(register_mutex());
    auto it = team_laeufe().find(lauf_id);
    if (it == team_laeufe().end() || !it->second.angestossen || it->second.angehalten)
        return std::nullopt;
    it->second.angestossen = false;
    it->second.angehalten = true;
    return it->second.text;
}

void leitung_fertig(const std::string& lauf_id) {
    std::lock_guard sperre(register_mutex());
    if (auto it = team_laeufe().find(lauf_id); it != team_laeufe().end())
        it->second.angehalten = false;
}

bool leitung_aktiv(const std::string& lauf_id) {
    std::lock_guard sperre(register_mutex());
    auto it = team_laeufe().find(lauf_id);
    return it != team_laeufe().end() && (it->second.angestossen || it->second.angehalten);
}

void team_lauf_austragen(const std::string& lauf_id) {
    std::lock_guard sperre(register_mutex());
    team_laeufe().erase(lauf_id);
}

std::optional<TeamLaufEintrag> team_lauf_eintrag(const std::string& lauf_id) {
    std::lock_guard sperre(register_mutex());
    auto it = team_laeufe().find(lauf_id);
    if (it == team_laeufe().end())
        return std::nullopt;
    return it->second;
}

void lauf_markieren(const std::string& lauf_id) {
    std::lock_guard sperre(register_mutex());
    if (auto it = team_laeufe().find(lauf_id); it != team_laeufe().end())
        it->second.angestossen = true;
}

} // namespace arbeitsstil

namespace team {

namespace {

using json = nlohmann::json;

// A claimed path as the makers name it: trimmed, "/" for "\", without leading "./".
std::string pfad_normalisieren(std::string_view roh) {
    std::string p = lib::trimmen_unicode(roh);
    std::replace(p.begin(), p.end(), '\\', '/');
    size_t anfang = 0;
    while (p.compare(anfang, 2, "./") == 0)
        anfang += 2;
    return p.substr(anfang);
}

// The ascending numbers of a stored JSON array of step numbers; empty for anything else.
std::vector<int64_t> nummern_lesen(const std::string& text) {
    std::vector<int64_t> aus;
    json wert = json::parse(text, nullptr, false);
    if (!wert.is_array())
        return aus;
    for (const auto& e : wert)
        if (e.is_number_integer() && (!e.is_number_unsigned() || e.get<uint64_t>() <= INT64_MAX))
            aus.push_back(e.get<int64_t>());
    return aus;
}

std::string nummern_text(std::vector<int64_t> nummern) {
    std::sort(nummern.begin(), nummern.end());
    nummern.erase(std::unique(nummern.begin(), nummern.end()), nummern.end());
    return json(nummern).dump();
}

void planer_melden(SQLite::Database& db, const std::string& lauf_id, const std::string& text) {
    SQLite::Statement s(db, "INSERT INTO lauf_nachrichten(lauf_id, von_chat, von_wer, an, text, seit) VALUES "
                            "(?1,NULL,'System',?2,?3,?4)");
    s.bind(1, lauf_id);
    s.bind(2, "planer");
    s.bind(3, text);
    s.bind(4, lib::jetzt_text());
    s.exec();
}

// Makers and the planner may add steps while a run goes on; past this many a run would never end.
constexpr int64_t SCHRITTE_HOECHSTENS = 60;
const char* const ZU_VIELE_SCHRITTE = "Höchstens 60 Schritte je Lauf – nichts angelegt.";

bool schritte_voll(SQLite::Database& db, const std::string& lauf_id) {
    SQLite::Statement s(db, "SELECT COUNT(*) FROM lauf_schritte WHERE lauf_id=?1");
    s.bind(1, lauf_id);
    s.executeStep();
    return s.getColumn(0).getInt64() >= SCHRITTE_HOECHSTENS;
}

// The chat's claimed step: number, former holder, title and hand-backs so far.
struct BelegterSchritt {
    int64_t nr = 0;
    std::optional<int64_t> belegt_von;
    std::string titel;
    int64_t umverteilt = 0;
};
std::optional<BelegterSchritt> belegter_schritt(SQLite::Database& db, const std::string& lauf_id,
                                                const std::string& chat_id) {
    SQLite::Statement s(db,
                        "SELECT nr, belegt_von, titel, umverteilt FROM lauf_schritte WHERE lauf_id=?1 AND "
                        "belegt_chat=?2 AND zustand='belegt'");
    s.bind(1, lauf_id);
    s.bind(2, chat_id);
    if (!s.executeStep())
        return std::nullopt;
    BelegterSchritt b;
    b.nr = s.getColumn(0).getInt64();
    if (!s.getColumn(1).isNull())
        b.belegt_von = s.getColumn(1).getInt64();
    b.titel = s.getColumn(2).getString();
    b.umverteilt = s.getColumn(3).getInt64();
    return b;
}

} // namespace

std::variant<std::string, DbFehler> team_beanspruchen(SQLite::Database& db, const std::string& lauf_id,
                                                      const std::string& chat_id, const std::string& wer,
                                                      const std::vector<std::string>& dateien) {
    // Check and insert in one immediate transaction: no other writer can take a file in between.
    try {
        db.exec("BEGIN IMMEDIATE");
    } catch (const std::exception& e) {
        return DbFehler{e.what()};
    }
    try {
        std::vector<std::string> pfade;
        for (const auto& d : dateien)
            if (auto p = pfad_normalisieren(d); !p.empty())
                pfade.push_back(std::move(p));
        std::sort(pfade.begin(), pfade.end());
        pfade.erase(std::unique(pfade.begin(), pfade.end()), pfade.end());

        std::string text;
        if (pfade.empty()) {
            text = "Keine Dateien angegeben: nichts beansprucht.";
        } else {
            std::vector<std::string> belegt;
            {
                SQLite::Statement s(
                    db, "SELECT wer FROM team_beanspruchungen WHERE lauf_id=?1 AND datei=?2 AND chat_id<>?3");
                for (const auto& p : pfade) {
                    s.reset();
                    s.bind(1, lauf_id);
                    s.bind(2, p);
                    s.bind(3, chat_id);
                    if (s.executeStep())
                        belegt.push_back(fmt::format("{} (belegt von {})", p, s.getColumn(0).getString()));
                }
            }
            if (!belegt.empty()) {
                text = fmt::format("belegt von: {} – nichts beansprucht. Arbeite an anderen Dateien oder "
                                   "warte, bis sie frei sind.",
                                   fmt::join(belegt, ", "));
            } else {
                // A file the chat holds already keeps its first row.
                const std::string seit = lib::jetzt_text();
                SQLite::Statement s(db, "INSERT OR IGNORE INTO team_beanspruchungen(lauf_id, datei, chat_id, "
                                        "wer, seit) VALUES (?1,?2,?3,?4,?5)");
                for (const auto& p : pfade) {
                    s.reset();
                    s.bind(1, lauf_id);
                    s.bind(2, p);
                    s.bind(3, chat_id);
                    s.bind(4, wer);
                    s.bind(5, seit);
                    s.exec();
                }
                text = fmt::format("beansprucht: {}", fmt::join(pfade, ", "));
            }
        }
        db.exec("COMMIT");
        return text;
    } catch (const std::exception& e) {
        DbFehler fehler{e.what()};
        try {
            db.exec("ROLLBACK");
        } catch (const std::exception&) {
        }
        return fehler;
    }
}

std::variant<json, DbFehler> team_stand(SQLite::Database& db, const std::string& lauf_id,
                                        const std::string& chat_id) {
    try {
        // One entry per holding chat, in the order of its first row, named by that row.
        json macher = json::array();
        std::map<std::string, size_t, std::less<>> stelle;
        SQLite::Statement s(
            db, "SELECT chat_id, wer, datei FROM team_beanspruchungen WHERE lauf_id=?1 ORDER BY wer, datei");
        s.bind(1, lauf_id);
        while (s.executeStep()) {
            std::string chat = s.getColumn(0).getString();
            auto [it, neu] = stelle.try_emplace(chat, macher.size());
            if (neu)
                macher.push_back({{"wer", s.getColumn(1).getString()},
                                  {"dateien", json::array()},
                                  {"eigen", chat == chat_id}});
            macher[it->second]["dateien"].push_back(s.getColumn(2).getString());
        }
        return json{{"lauf_id", lauf_id}, {"macher", std::move(macher)}};
    } catch (const std::exception& e) {
        return DbFehler{e.what()};
    }
}

std::variant<json, DbFehler> lauf_nachrichten_lesen(SQLite::Database& db, const std::string& lauf_id) {
    try {
        SQLite::Statement s(db,
                            "SELECT n.id, n.von_wer, n.an, n.text, n.seit, COALESCE((SELECT "
                            "group_concat(z.anzeige, '|') FROM lauf_nachricht_zustellung z WHERE "
                            "z.nachricht_id=n.id), '') FROM lauf_nachrichten n WHERE n.lauf_id=?1 ORDER BY "
                            "n.id DESC LIMIT 200");
        s.bind(1, lauf_id);
        std::vector<json> neu_zuerst;
        while (s.executeStep()) {
            json zugestellt = json::array();
            const std::string liste = s.getColumn(5).getString();
            for (size_t a = 0;;) {
                const size_t b = liste.find('|', a);
                zugestellt.push_back(liste.substr(a, b == std::string::npos ? std::string::npos : b - a));
                if (b == std::string::npos)
                    break;
                a = b + 1;
            }
            neu_zuerst.push_back({{"id", s.getColumn(0).getInt64()},
                                  {"von", s.getColumn(1).getString()},
                                  {"an", s.getColumn(2).getString()},
                                  {"text", s.getColumn(3).getString()},
                                  {"seit", s.getColumn(4).getString()},
                                  {"zugestellt", std::move(zugestellt)}});
        }
        return json(std::vector<json>(neu_zuerst.rbegin(), neu_zuerst.rend()));
    } catch (const std::exception& e) {
        return DbFehler{e.what()};
    }
}

std::variant<std::optional<int64_t>, DbFehler> schritt_teilen(SQLite::Database& db,
                                                              const std::string& lauf_id, int64_t nr,
                                                              std::string_view titel_a_roh,
                                                              std::string_view titel_b_roh) {
    const std::string titel_a = lib::trimmen_unicode(titel_a_roh);
    const std::string titel_b = lib::trimmen_unicode(titel_b_roh);
    if (titel_a.empty() || titel_b.empty())
        return std::optional<int64_t>();
    try {
        std::string groesse;
        {
            SQLite::Statement s(
                db, "SELECT groesse FROM lauf_schritte WHERE lauf_id=?1 AND nr=?2 AND zustand='wartet'");
            s.bind(1, lauf_id);
            s.bind(2, nr);
            if (!s.executeStep())
                return std::optional<int64_t>();
            groesse = s.getColumn(0).getString();
        }
        if (schritte_voll(db, lauf_id))
            return DbFehler{ZU_VIELE_SCHRITTE};
        int64_t neu = 0;
        {
            SQLite::Statement s(db, "SELECT COALESCE(MAX(nr),0)+1 FROM lauf_schritte WHERE lauf_id=?1");
            s.bind(1, lauf_id);
            s.executeStep();
            neu = s.getColumn(0).getInt64();
        }
        {
            SQLite::Statement s(db, "UPDATE lauf_schritte SET titel=?3 WHERE lauf_id=?1 AND nr=?2");
            s.bind(1, lauf_id);
            s.bind(2, nr);
            s.bind(3, titel_a);
            s.exec();
        }
        {
            SQLite::Statement s(db,
                                "INSERT INTO lauf_schritte(lauf_id, nr, titel, groesse, erst_nach) VALUES "
                                "(?1,?2,?3,?4,?5)");
            s.bind(1, lauf_id);
            s.bind(2, neu);
            s.bind(3, titel_b);
            s.bind(4, groesse);
            s.bind(5, json::array({nr}).dump());
            s.exec();
        }
        {
            SQLite::Statement s(db,
                                "UPDATE lauf_schritte SET details=(SELECT details FROM lauf_schritte WHERE "
                                "lauf_id=?1 AND nr=?2) WHERE lauf_id=?1 AND nr=?3");
            s.bind(1, lauf_id);
            s.bind(2, nr);
            s.bind(3, neu);
            s.exec();
        }
        // Whoever waited for the split step now waits for its second half.
        std::vector<std::pair<int64_t, std::string>> umhaengen;
        {
            SQLite::Statement s(
                db, "SELECT nr, erst_nach FROM lauf_schritte WHERE lauf_id=?1 AND nr<>?2 AND nr<>?3");
            s.bind(1, lauf_id);
            s.bind(2, nr);
            s.bind(3, neu);
            while (s.executeStep()) {
                auto vorher = nummern_lesen(s.getColumn(1).getString());
                if (std::find(vorher.begin(), vorher.end(), nr) == vorher.end())
                    continue;
                std::erase(vorher, nr);
                vorher.push_back(neu);
                umhaengen.emplace_back(s.getColumn(0).getInt64(), nummern_text(std::move(vorher)));
            }
        }
        SQLite::Statement u(db, "UPDATE lauf_schritte SET erst_nach=?3 WHERE lauf_id=?1 AND nr=?2");
        for (const auto& [schritt, text] : umhaengen) {
            u.reset();
            u.bind(1, lauf_id);
            u.bind(2, schritt);
            u.bind(3, text);
            u.exec();
        }
        return std::optional<int64_t>(neu);
    } catch (const std::exception& e) {
        return DbFehler{e.what()};
    }
}

std::variant<std::optional<int64_t>, DbFehler> haenge_fest(SQLite::Database& db, const std::string& lauf_id,
                                                           const std::string& chat_id,
                                                           std::string_view grund_roh) {
    const std::string grund = lib::trimmen_unicode(grund_roh);
    try {
        auto b = belegter_schritt(db, lauf_id, chat_id);
        if (!b)
            return std::optional<int64_t>();
        // The first hand-back lets another maker try; the second ends the step as failed.
        const bool erstmals = b->umverteilt == 0;
        {
            SQLite::Statement s(db,
                                "UPDATE lauf_schritte SET zustand=?3, umverteilt=?4, hinweis=?5, "
                                "abgegeben_von=?6, belegt_von=NULL, belegt_chat=NULL WHERE lauf_id=?1 AND "
                                "nr=?2");
            s.bind(1, lauf_id);
            s.bind(2, b->nr);
            s.bind(3, erstmals ? "wartet" : "fehler");
            s.bind(4, b->umverteilt + 1);
            s.bind(5, erstmals ? fmt::format("Ein Vorgänger hängt fest: {}", grund)
                               : fmt::format("Hängt zweimal fest: {}", grund));
            // A step given back for the second time has failed: nobody handed it on.
            if (erstmals && b->belegt_von)
                s.bind(6, *b->belegt_von);
            else
                s.bind(6);
            s.exec();
        }
        planer_melden(db, lauf_id,
                      fmt::format("Schritt {} · {} hängt fest: {}. {}", b->nr, b->titel, grund,
                                  erstmals ? "Die Leitung gibt ihn an einen anderen Macher weiter."
                                           : "Er ist damit fehlgeschlagen."));
        return std::optional<int64_t>(b->nr);
    } catch (const std::exception& e) {
        return DbFehler{e.what()};
    }
}

std::variant<std::optional<int64_t>, DbFehler>
neuer_schritt(SQLite::Database& db, const std::string& lauf_id, const std::string& chat_id,
              std::string_view titel_roh, const std::vector<int64_t>& erst_nach, const json& details) {
    const std::string titel = lib::trimmen_unicode(titel_roh);
    if (titel.empty())
        return std::optional<int64_t>();
    try {
        auto b = belegter_schritt(db, lauf_id, chat_id);
        if (!b)
            return std::optional<int64_t>();
        if (schritte_voll(db, lauf_id))
            return DbFehler{ZU_VIELE_SCHRITTE};
        std::vector<int64_t> vorher;
        {
            SQLite::Statement s(db, "SELECT 1 FROM lauf_schritte WHERE lauf_id=?1 AND nr=?2");
            for (int64_t n : erst_nach) {
                s.reset();
                s.bind(1, lauf_id);
                s.bind(2, n);
                if (s.executeStep())
                    vorher.push_back(n);
            }
        }
        // Without a known predecessor the new step follows the maker's own.
        if (vorher.empty())
            vorher.push_back(b->nr);
        std::sort(vorher.begin(), vorher.end());
        vorher.erase(std::unique(vorher.begin(), vorher.end()), vorher.end());
        int64_t neu = 0;
        {
            SQLite::Statement s(db, "SELECT COALESCE(MAX(nr),0)+1 FROM lauf_schritte WHERE lauf_id=?1");
            s.bind(1, lauf_id);
            s.executeStep();
            neu = s.getColumn(0).getInt64();
        }
        const bool schwer = details.is_object() && details.value("groesse", json()) == "schwer";
        {
            SQLite::Statement s(db,
                                "INSERT INTO lauf_schritte(lauf_id, nr, titel, groesse, erst_nach, details) "
                                "VALUES (?1,?2,?3,?4,?5,?6)");
            s.bind(1, lauf_id);
            s.bind(2, neu);
            s.bind(3, titel);
            s.bind(4, schwer ? "schwer" : "klein");
            s.bind(5, json(vorher).dump());
            s.bind(6, details.dump());
            s.exec();
        }
        planer_melden(
            db, lauf_id,
            fmt::format("Neuer Schritt {} · {} (nach Schritt {})", neu, titel, fmt::join(vorher, ", ")));
        return std::optional<int64_t>(neu);
    } catch (const std::exception& e) {
        return DbFehler{e.what()};
    }
}

} // namespace team
