// The project merge with its reference discovery and the totals it checks itself against.
#include "projekte/projekt_zusammen.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

#include "ereignisse/ereignisse.hpp"
#include "laeufe/laeufe.hpp"
#include "plaene/plaene.hpp"
#include "projekte/projekt_liste.hpp"

namespace projekt_zusammen {

namespace {

using nlohmann::json;

// A name from the catalogue as an SQL identifier.
std::string bezeichner(const std::string& name) {
    std::string aus = "\"";
    for (char c : name)
        aus += c == '"' ? std::string("\"\"") : std::string(1, c);
    return aus + "\"";
}

int64_t zahl(SQLite::Database& v, const std::string& sql, const std::vector<std::string>& werte) {
    SQLite::Statement s(v, sql);
    for (size_t i = 0; i < werte.size(); ++i)
        s.bind(static_cast<int>(i + 1), werte[i]);
    return s.executeStep() ? s.getColumn(0).getInt64() : 0;
}

int64_t ausfuehren(SQLite::Database& v, const std::string& sql, const std::vector<std::string>& werte) {
    SQLite::Statement s(v, sql);
    for (size_t i = 0; i < werte.size(); ++i)
        s.bind(static_cast<int>(i + 1), werte[i]);
    return s.exec();
}

struct Projekt {
    std::string id, name;
};

std::optional<Projekt> projekt_finden(SQLite::Database& v, const std::string& konto_id,
                                      const std::string& key) {
    SQLite::Statement s(v, "SELECT id, name FROM projekte WHERE konto_id=?1 AND (id=?2 OR name=?2) ORDER BY "
                           "id=?2 DESC LIMIT 1");
    s.bind(1, konto_id);
    s.bind(2, key);
    if (!s.executeStep())
        return std::nullopt;
    return Projekt{s.getColumn(0).getString(), s.getColumn(1).getString()};
}

int64_t glied(const json& objekt, const char* teil, const char* name) {
    if (!objekt.contains(teil) || !objekt[teil].is_object())
        return 0;
    const json& t = objekt[teil];
    return t.contains(name) && t[name].is_number_integer() ? t[name].get<int64_t>() : 0;
}

// BEGIN DEFERRED ... COMMIT; rolls back when it was not committed.
class Aufgeschoben {
  public:
    explicit Aufgeschoben(SQLite::Database& v) : v_(v) { v_.exec("BEGIN DEFERRED"); }
    ~Aufgeschoben() {
        if (offen_)
            try {
                v_.exec("ROLLBACK");
            } catch (const std::exception&) {
            }
    }
    void commit() {
        v_.exec("COMMIT");
        offen_ = false;
    }

  private:
    SQLite::Database& v_;
    bool offen_ = true;
};

// Copies the steps of the old plans into the target plan after its highest number, each marked with
// the area, then deletes the old plans. Gives the number of steps copied or the failure text.
std::variant<int64_t, std::string> plaene_umziehen(SQLite::Database& v, const std::string& ziel_name,
                                                   const std::vector<std::string>& alte_plaene,
                                                   const std::string& von_id, const std::string& bereich) {
    Aufgeschoben t(v);
    std::string ziel;
    {
        SQLite::Statement s(v, "SELECT id FROM artefakte WHERE name=?1");
        s.bind(1, ziel_name);
        if (!s.executeStep())
            // Deleting the old plans without a place for their steps would lose them.
            return fmt::format("Plan {} des Zielprojekts nicht gefunden; die alten Pläne bleiben", ziel_name);
        ziel = s.getColumn(0).getString();
    }
    const int64_t basis =
        zahl(v,
             "SELECT COALESCE(MAX(CAST(json_extract(wert, '$.nr') AS INTEGER)), 0) FROM artefakt_daten WHERE "
             "artefakt_id=?1 AND sammlung='schritte' AND json_valid(wert)",
             {ziel});
    const std::string kurz = von_id.substr(0, 6);
    int64_t kopiert = 0;
    SQLite::Statement frei(v, "SELECT NOT EXISTS(SELECT 1 FROM artefakt_daten WHERE artefakt_id=?1 AND "
                              "sammlung='schritte' AND doc_id=?2)");
    SQLite::Statement einfuegen(v,
                                "INSERT INTO artefakt_daten(artefakt_id, sammlung, doc_id, wert, konto_id, "
                                "geaendert_at) VALUES (?1,'schritte',?2,?3,?4,?5)");
    for (const auto& alt : alte_plaene) {
        struct Zeile {
            std::string doc_id, wert, konto_id, geaendert_at;
        };
        std::vector<Zeile> zeilen;
        {
            SQLite::Statement s(v, "SELECT doc_id, wert, konto_id, geaendert_at FROM artefakt_daten WHERE "
                                   "artefakt_id=?1 AND sammlung='schritte'");
            s.bind(1, alt);
            while (s.executeStep())
                zeilen.push_back({s.getColumn(0).getString(), s.getColumn(1).getString(),
                                  s.getColumn(2).getString(), s.getColumn(3).getString()});
        }
        for (const auto& z : zeilen) {
            // Anything but an object (unreadable text, null, a list or a number) cannot take the new
            // members and counts as an empty step.
            json schritt = json::parse(z.wert, nullptr, false);
            if (!schritt.is_object())
                schritt = json::object();
            int64_t nr = 0;
            if (auto it = schritt.find("nr"); it != schritt.end() && it->is_number_integer())
                nr = it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(INT64_MAX)
                         ? INT64_MAX
                         : it->get<int64_t>();
            schritt["nr"] = basis + std::max<int64_t>(nr, 1);
            schritt["bereich"] = bereich;
            frei.reset();
            frei.bind(1, ziel);
            frei.bind(2, z.doc_id);
            const bool ist_frei = frei.executeStep() && frei.getColumn(0).getInt() != 0;
            const std::string doc_id = ist_frei ? z.doc_id : z.doc_id + "-" + kurz;
            schritt["id"] = doc_id;
            einfuegen.reset();
            einfuegen.bind(1, ziel);
            einfuegen.bind(2, doc_id);
            einfuegen.bind(3, schritt.dump(-1, ' ', false, json::error_handler_t::replace));
            einfuegen.bind(4, z.konto_id);
            einfuegen.bind(5, z.geaendert_at);
            einfuegen.exec();
            ++kopiert;
        }
    }
    for (const auto& alt : alte_plaene) {
        for (const char* tabelle : {"artefakt_daten", "artefakt_fassungen", "artefakt_freigaben"})
            ausfuehren(v, fmt::format("DELETE FROM {} WHERE artefakt_id=?1", tabelle), {alt});
        ausfuehren(v, "DELETE FROM artefakte WHERE id=?1", {alt});
    }
    t.commit();
    return kopiert;
}

} // namespace

std::vector<VerweisSpalte> verweis_spalten_finden(SQLite::Database& v) {
    std::vector<std::string> tabellen;
    {
        SQLite::Statement s(v,
                            "SELECT name FROM sqlite_master WHERE type='table' AND name NOT IN ('projekte', "
                            "'lokal_runden') AND name NOT LIKE 'sqlite_%'");
        while (s.executeStep())
            tabellen.push_back(s.getColumn(0).getString());
    }
    std::vector<VerweisSpalte> spalten;
    SQLite::Statement s(v, "SELECT name FROM pragma_table_info(?1) WHERE name LIKE '%projekt%'");
    for (const auto& t : tabellen) {
        s.reset();
        s.bind(1, t);
        while (s.executeStep())
            spalten.push_back({t, s.getColumn(0).getString()});
    }
    return spalten;
}

std::pair<int64_t, int64_t> spalte_umhaengen(SQLite::Database& v, const std::string& tabelle,
                                             const std::string& spalte, const std::string& von_id,
                                             const std::string& nach_id) {
    const std::string t = bezeichner(tabelle), sp = bezeichner(spalte);
    bool mit_rowid = true;
    try {
        SQLite::Statement probe(v, fmt::format("SELECT rowid FROM {} LIMIT 0", t));
    } catch (const SQLite::Exception&) {
        mit_rowid = false;
    }
    if (!mit_rowid) {
        const int64_t um = ausfuehren(
            v, fmt::format("UPDATE OR IGNORE {0} SET {1} = ?1 WHERE {1} = ?2", t, sp), {nach_id, von_id});
        const int64_t weg = ausfuehren(v, fmt::format("DELETE FROM {} WHERE {} = ?1", t, sp), {von_id});
        return {um, weg};
    }
    const std::string umhaengen = fmt::format(
        "UPDATE OR IGNORE {0} SET {1} = ?1 WHERE rowid IN (SELECT rowid FROM {0} WHERE {1} = ?2 LIMIT {2})",
        t, sp, STAPEL);
    const std::string loeschen = fmt::format(
        "DELETE FROM {0} WHERE rowid IN (SELECT rowid FROM {0} WHERE {1} = ?1 LIMIT {2})", t, sp, STAPEL);
    int64_t um = 0, weg = 0;
    for (;;) {
        for (int64_t n; (n = ausfuehren(v, umhaengen, {nach_id, von_id})) > 0;)
            um += n;
        const int64_t n = ausfuehren(v, loeschen, {von_id});
        weg += n;
        if (n == 0)
            break;
    }
    return {um, weg};
}

int64_t verweise_zaehlen(SQLite::Database& v, const std::vector<VerweisSpalte>& spalten,
                         const std::string& von_id) {
    int64_t summe = 0;
    for (const auto& s : spalten)
        summe += zahl(
            v,
            fmt::format("SELECT COUNT(*) FROM {} WHERE {} = ?1", bezeichner(s.tabelle), bezeichner(s.spalte)),
            {von_id});
    return summe +
           zahl(v,
                "SELECT COUNT(*) FROM chats WHERE json_valid(lauf) AND json_extract(lauf, '$.projekt') = ?1",
                {von_id});
}

std::pair<int64_t, int64_t> antworten_summieren(SQLite::Database& v, const std::string& konto_id,
                                                const char* bedingung, const std::string& wert) {
    SQLite::Statement s(v,
                        fmt::format("SELECT COUNT(*), COALESCE(SUM(neu + cache + aus), 0) FROM v_antworten "
                                    "WHERE konto_id=?1 AND {}",
                                    bedingung));
    s.bind(1, konto_id);
    s.bind(2, wert);
    if (!s.executeStep())
        return {0, 0};
    return {s.getColumn(0).getInt64(), s.getColumn(1).getInt64()};
}

json summen_lesen(SQLite::Database& v, const std::string& konto_id, const std::string& von_id,
                  const std::string& nach_id) {
    const auto [alle, alle_tokens] = antworten_summieren(v, konto_id, "?2 = ?2", "");
    const auto [von, von_tokens] = antworten_summieren(v, konto_id, "projekt_id = ?2", von_id);
    const auto [nach, nach_tokens] = antworten_summieren(v, konto_id, "projekt_id = ?2", nach_id);
    const int64_t runden =
        zahl(v, "SELECT COALESCE(SUM(tokens_ein + tokens_aus), 0) FROM modell_runden WHERE konto_id=?1",
             {konto_id});
    return {{"gesamt", {{"antworten", alle}, {"runden_tokens", runden}, {"tokens", alle_tokens}}},
            {"nach", {{"antworten", nach}, {"tokens", nach_tokens}}},
            {"von", {{"antworten", von}, {"tokens", von_tokens}}}};
}

std::variant<json, std::string> zusammenlegen(ereignisse::ServerZustand& zustand, const std::string& email,
                                              const std::string& von_arg, const std::string& nach_arg,
                                              const std::string& bereich, bool trocken) {
    std::string konto_id;
    try {
        auto db = zustand.db();
        SQLite::Statement s(db.verbindung(), "SELECT id FROM konten WHERE email_norm=lower(?1)");
        s.bind(1, email);
        if (!s.executeStep())
            return fmt::format("Konto {} nicht gefunden", email);
        konto_id = s.getColumn(0).getString();
    } catch (const std::exception&) {
        return fmt::format("Konto {} nicht gefunden", email);
    }
    try {
        std::optional<Projekt> von, nach;
        {
            auto db = zustand.db();
            von = projekt_finden(db.verbindung(), konto_id, von_arg);
            nach = projekt_finden(db.verbindung(), konto_id, nach_arg);
        }
        if (!von || !nach)
            return json{{"grund", fmt::format("Projekt {} oder {} gibt es bei diesem Konto nicht (schon "
                                              "zusammengelegt?)",
                                              von_arg, nach_arg)},
                        {"nichts_zu_tun", true},
                        {"ok", true}};
        if (von->id == nach->id)
            return std::string("von und nach sind dasselbe Projekt");

        std::vector<std::string> alte_plaene;
        json vorher;
        std::vector<VerweisSpalte> spalten;
        {
            auto db = zustand.db();
            auto& v = db.verbindung();
            SQLite::Statement s(
                v, "SELECT id FROM artefakte WHERE konto_id=?1 AND projekt_id=?2 AND art='plan'");
            s.bind(1, konto_id);
            s.bind(2, von->id);
            while (s.executeStep())
                alte_plaene.push_back(s.getColumn(0).getString());
            vorher = summen_lesen(v, konto_id, von->id, nach->id);
            spalten = verweis_spalten_finden(v);
        }
        json bericht = {{"von", {{"id", von->id}, {"name", von->name}}},
                        {"nach", {{"id", nach->id}, {"name", nach->name}}},
                        {"bereich", bereich},
                        {"vorher", vorher},
                        {"alte_plaene", alte_plaene.size()},
                        {"stapel", STAPEL}};
        json geaendert = json::array();

        if (trocken) {
            auto db = zustand.db();
            auto& v = db.verbindung();
            for (const auto& sp : spalten) {
                const int64_t n = zahl(v,
                                       fmt::format("SELECT COUNT(*) FROM {} WHERE {} = ?1",
                                                   bezeichner(sp.tabelle), bezeichner(sp.spalte)),
                                       {von->id});
                if (n > 0)
                    geaendert.push_back({{"tabelle", sp.tabelle}, {"spalte", sp.spalte}, {"zeilen", n}});
            }
            bericht["plan_schritte"] = zahl(
                v,
                "SELECT COUNT(*) FROM artefakt_daten WHERE sammlung='schritte' AND artefakt_id IN (SELECT id "
                "FROM artefakte WHERE konto_id=?1 AND projekt_id=?2 AND art='plan')",
                {konto_id, von->id});
            bericht["geaendert"] = std::move(geaendert);
            bericht["trocken"] = true;
            bericht["summen_gleich"] = true;
            bericht["nachher_erwartet"] = {
                {"nach",
                 {{"antworten", glied(vorher, "von", "antworten") + glied(vorher, "nach", "antworten")},
                  {"tokens", glied(vorher, "von", "tokens") + glied(vorher, "nach", "tokens")}}}};
            return bericht;
        }

        auto plan = plaene::plan_anlegen(*zustand.datenbank, konto_id, nach->id);
        if (!plan.ok)
            return plan.text;
        int64_t plan_schritte = 0;
        {
            auto db = zustand.db();
            auto kopiert = plaene_umziehen(db.verbindung(), plan.text, alte_plaene, von->id, bereich);
            if (auto* fehler = std::get_if<std::string>(&kopiert))
                return std::move(*fehler);
            plan_schritte = std::get<int64_t>(kopiert);
        }
        for (const auto& sp : spalten) {
            auto db = zustand.db();
            const auto [um, weg] =
                spalte_umhaengen(db.verbindung(), sp.tabelle, sp.spalte, von->id, nach->id);
            if (um > 0 || weg > 0)
                geaendert.push_back({{"tabelle", sp.tabelle},
                                     {"spalte", sp.spalte},
                                     {"zeilen", um},
                                     {"doppelt_entfernt", weg}});
        }
        int64_t chats = 0;
        const std::string lauf_umhaengen =
            fmt::format("UPDATE chats SET lauf = json_set(lauf, '$.projekt', ?1) WHERE rowid IN (SELECT "
                        "rowid FROM chats WHERE "
                        "json_valid(lauf) AND json_extract(lauf, '$.projekt') = ?2 LIMIT {})",
                        STAPEL);
        for (;;) {
            auto db = zustand.db();
            const int64_t n = ausfuehren(db.verbindung(), lauf_umhaengen, {nach->id, von->id});
            if (n == 0)
                break;
            chats += n;
        }
        if (chats > 0)
            geaendert.push_back({{"tabelle", "chats"}, {"spalte", "lauf.projekt"}, {"zeilen", chats}});
        {
            auto db = zustand.db();
            ausfuehren(db.verbindung(), "DELETE FROM projekte WHERE id=?1 AND konto_id=?2",
                       {von->id, konto_id});
        }

        std::vector<std::pair<std::string, std::string>> paare;
        {
            auto db = zustand.db();
            SQLite::Statement s(db.verbindung(),
                                "SELECT DISTINCT sitzung, agent FROM lokal_runden WHERE konto_id=?1 "
                                "AND lower(projekt)=lower(?2)");
            s.bind(1, konto_id);
            s.bind(2, von->name);
            while (s.executeStep())
                paare.emplace_back(s.getColumn(0).getString(), s.getColumn(1).getString());
        }
        const std::string runden_umbenennen =
            fmt::format("UPDATE lokal_runden SET projekt=?3 WHERE rowid IN (SELECT rowid FROM lokal_runden "
                        "WHERE konto_id=?1 AND "
                        "lower(projekt)=lower(?2) LIMIT {})",
                        STAPEL);
        for (;;) {
            auto db = zustand.db();
            if (ausfuehren(db.verbindung(), runden_umbenennen, {konto_id, von->name, nach->name}) == 0)
                break;
        }
        for (const auto& [sitzung, agent] : paare) {
            auto db = zustand.db();
            Aufgeschoben t(db.verbindung());
            if (auto fehler = lokal_laeufe::sitzung_spiegeln(db.verbindung(), konto_id, sitzung, agent,
                                                             projekt_liste::gespiegelten_chat_einordnen))
                return fehler->meldung;
            t.commit();
        }

        json nachher;
        int64_t rest = 0;
        {
            auto db = zustand.db();
            nachher = summen_lesen(db.verbindung(), konto_id, von->id, nach->id);
            rest = verweise_zaehlen(db.verbindung(), spalten, von->id);
        }
        const bool gleich = nachher["gesamt"] == vorher["gesamt"] &&
                            glied(nachher, "nach", "tokens") ==
                                glied(vorher, "von", "tokens") + glied(vorher, "nach", "tokens") &&
                            glied(nachher, "nach", "antworten") ==
                                glied(vorher, "von", "antworten") + glied(vorher, "nach", "antworten") &&
                            glied(nachher, "von", "antworten") == 0 && rest == 0;
        bericht["nachher"] = std::move(nachher);
        bericht["plan_schritte"] = plan_schritte;
        bericht["geaendert"] = std::move(geaendert);
        bericht["lokal_sitzungen"] = paare.size();
        bericht["verweise_rest"] = rest;
        bericht["summen_gleich"] = gleich;
        bericht["trocken"] = false;
        if (!gleich)
            return fmt::format("Pruefung rot nach dem Umhaengen: {}", bericht.dump());
        return bericht;
    } catch (const std::exception& e) {
        return std::string(e.what());
    }
}

} // namespace projekt_zusammen
