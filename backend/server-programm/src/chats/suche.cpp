// GET /api/v1/chats/suche: chats by title and message text, artefact pages and changed files.
#include "chats/chats.hpp"

#include "ereignisse/ereignisse.hpp"
#include "lib/lib.hpp"
#include "zugang/zugang.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace chats {

http::Antwort chats_suchen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    auto wer = sitzung::sitzung_pruefen(anfrage, zustand);
    std::optional<std::string> q;
    for (auto& [k, w] : http::abfrage_paare(anfrage.abfrage))
        if (k == "q") {
            q = std::move(w);
            break;
        }
    if (!q)
        throw lib::TextFehler(400, "Ungültige Abfrage: Parameter „q“ fehlt.");
    std::string suche = lib::klein_unicode(lib::trimmen_unicode(*q));
    if (lib::zeichen_zaehlen(suche) < 2)
        return http::Antwort::json({{"treffer", nlohmann::json::array()}, {"gesamt", 0}});
    std::string muster = like_muster(suche);

    static const std::string treffer_sql = fmt::format(
        "SELECT c.id, c.titel, c.agent_id IS NOT NULL, "
        "(SELECT COUNT(*) FROM nachrichten n WHERE n.chat_id=c.id AND lower(n.text) LIKE ?2 ESCAPE '!'), "
        "(SELECT n.text FROM nachrichten n WHERE n.chat_id=c.id AND lower(n.text) LIKE ?2 ESCAPE '!' "
        "ORDER BY n.ts DESC, n.rowid DESC LIMIT 1) "
        "FROM chats c WHERE c.konto_id=?1 AND {} AND (c.agent_id IS NULL OR c.agent_id NOT LIKE 'lokal:%') "
        "AND "
        "(lower(COALESCE(c.titel,'')) LIKE ?2 ESCAPE '!' OR EXISTS (SELECT 1 FROM nachrichten n WHERE "
        "n.chat_id=c.id AND lower(n.text) LIKE ?2 ESCAPE '!')) "
        "ORDER BY COALESCE((SELECT MAX(n.ts) FROM nachrichten n WHERE n.chat_id=c.id), c.erstellt_at) DESC "
        "LIMIT 200",
        suche_bedingung("c."));
    static const std::string gesamt_sql =
        fmt::format("SELECT COUNT(*) FROM chats c WHERE c.konto_id=?1 AND {}", suche_bedingung("c."));
    static const std::string artefakt_sql =
        "SELECT a.name, a.titel, EXISTS (SELECT 1 FROM artefakt_daten d WHERE d.artefakt_id=a.id AND "
        "d.sammlung='plan'), (SELECT d.wert FROM artefakt_daten d WHERE d.artefakt_id=a.id AND lower(d.wert) "
        "LIKE ?2 "
        "ESCAPE '!' LIMIT 1) FROM artefakte a WHERE a.konto_id=?1 AND (lower(a.titel) LIKE ?2 ESCAPE '!' OR "
        "lower(a.name) LIKE ?2 ESCAPE '!' OR EXISTS (SELECT 1 FROM artefakt_daten d WHERE d.artefakt_id=a.id "
        "AND "
        "lower(d.wert) LIKE ?2 ESCAPE '!')) ORDER BY a.geaendert_at DESC LIMIT 50";
    static const std::string datei_sql = "SELECT DISTINCT s.pfad, s.chat_id FROM datei_staende s JOIN chats "
                                         "c ON c.id=s.chat_id WHERE c.konto_id=?1 "
                                         "AND lower(s.pfad) LIKE ?2 ESCAPE '!' ORDER BY s.ts DESC LIMIT 50";

    nlohmann::json treffer = nlohmann::json::array(), wissen = nlohmann::json::array();
    int64_t gesamt = 0;
    {
        auto db = zustand.lesen();
        auto& t = db.sql(treffer_sql);
        t.bind(1, wer.konto.id);
        t.bind(2, muster);
        while (t.executeStep()) {
            nlohmann::json h;
            h["id"] = t.getColumn(0).getString();
            h["titel"] = t.getColumn(1).isNull() ? nlohmann::json(nullptr)
                                                 : nlohmann::json(t.getColumn(1).getString());
            h["lauf"] = t.getColumn(2).getInt64() != 0;
            h["anzahl"] = t.getColumn(3).getInt64();
            h["auszug"] = t.getColumn(4).isNull()
                              ? nlohmann::json(nullptr)
                              : nlohmann::json(auszug_bilden(t.getColumn(4).getString(), suche));
            treffer.push_back(std::move(h));
        }
        auto& g = db.sql(gesamt_sql);
        g.bind(1, wer.konto.id);
        if (!g.executeStep())
            throw lib::datenbank_fehler("keine Zählzeile");
        gesamt = g.getColumn(0).getInt64();

        auto& a = db.sql(artefakt_sql);
        a.bind(1, wer.konto.id);
        a.bind(2, muster);
        while (a.executeStep()) {
            if (a.getColumn(0).isNull() || a.getColumn(1).isNull())
                throw lib::datenbank_fehler("Artefakt ohne Namen oder Titel");
            std::string name = a.getColumn(0).getString();
            wissen.push_back(nlohmann::json{
                {"art", a.getColumn(2).getInt64() != 0 ? "plan" : "artefakt"},
                {"titel", a.getColumn(1).getString()},
                {"url", "/" + name + "/"},
                {"auszug", a.getColumn(3).isNull()
                               ? nlohmann::json(nullptr)
                               : nlohmann::json(auszug_bilden(a.getColumn(3).getString(), suche))}});
        }
        auto& d = db.sql(datei_sql);
        d.bind(1, wer.konto.id);
        d.bind(2, muster);
        while (d.executeStep())
            wissen.push_back(nlohmann::json{{"art", "datei"},
                                            {"titel", d.getColumn(0).getString()},
                                            {"chat", d.getColumn(1).getString()}});
    }
    return http::Antwort::json(
        {{"treffer", std::move(treffer)}, {"gesamt", gesamt}, {"wissen", std::move(wissen)}});
}

} // namespace chats
