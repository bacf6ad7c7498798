// The chat history for a model call: which rows the model sees, how summaries and equal roles
// fold together and how earlier tool results are cut to fit the context.
#include "chats/verlauf_modell.hpp"

#include "chats/chats.hpp"
#include "lib/lib.hpp"

#include <algorithm>
#include <unordered_map>

#include <nlohmann/json.hpp>

namespace chats {

namespace {

constexpr const char* FILTER =
    "chat_id=?1 AND ausgeblendet=0 AND (meldung_von IS NULL OR (meldung_von NOT LIKE 'schritt:%' AND "
    "meldung_von NOT LIKE 'vscode-verlauf%')) AND (rolle='nutzer' OR (zustand IN ('fertig','abgebrochen') "
    "AND text<>''))";

struct Aufruf {
    modelle::WerkzeugAnfrage anfrage;
    std::string ergebnis;
    bool fehler = false;
};

struct Eintrag {
    std::string rolle;
    std::string text;
    std::string zeit;
    std::vector<Aufruf> aufrufe;
};

constexpr size_t ERGEBNIS_MAX = 20000;

} // namespace

uint64_t werkzeug_budget_zeichen(const std::optional<std::string>& einstellung) {
    if (!einstellung)
        return 1000000;
    return lib::dezimal_lesen(lib::trimmen(*einstellung)).value_or(1000000);
}

VerlaufRoh verlauf_lesen(db::Datenbank::Sperre& db, const std::string& chat_id,
                         const std::optional<std::string>& bis, const std::string& anbieter) {
    struct Zeile {
        std::string id, rolle, text, ts;
    };
    std::vector<Zeile> zeilen;
    {
        static const std::string sql = std::string("SELECT id, rolle, text, ts FROM nachrichten WHERE ") +
                                       FILTER + " ORDER BY ts, rowid";
        auto& s = db.sql(sql.c_str());
        s.bind(1, chat_id);
        while (s.executeStep())
            zeilen.push_back({s.getColumn(0).getString(), s.getColumn(1).getString(),
                              s.getColumn(2).getString(), s.getColumn(3).getString()});
        s.reset();
    }
    if (bis) {
        auto& r = db.sql("SELECT rowid FROM nachrichten WHERE id=?1");
        r.bind(1, *bis);
        if (r.executeStep()) {
            int64_t rowid = r.getColumn(0).getInt64();
            r.reset();
            static const std::string sql =
                std::string("SELECT COUNT(*) FROM nachrichten WHERE ") + FILTER + " AND rowid<=?2";
            auto& c = db.sql(sql.c_str());
            c.bind(1, chat_id);
            c.bind(2, rowid);
            c.executeStep();
            auto anzahl = static_cast<size_t>(std::max<int64_t>(0, c.getColumn(0).getInt64()));
            c.reset();
            if (anzahl < zeilen.size())
                zeilen.resize(anzahl);
        } else {
            r.reset();
        }
    }
    size_t start = 0;
    for (size_t i = zeilen.size(); i-- > 0;)
        if (zeilen[i].rolle == "zusammenfassung") {
            start = i;
            break;
        }

    VerlaufRoh roh;
    roh.persoenlich = anbieter != "engine" &&
                      db::einstellung_lesen(db.verbindung(), "datenschutz.kundendaten").value_or("") != "aus";
    roh.werkzeug_budget =
        werkzeug_budget_zeichen(db::einstellung_lesen(db.verbindung(), "kontext.werkzeug_budget_zeichen"));
    // The tool calls of all answers in one query instead of one per answer.
    std::unordered_map<std::string, std::vector<VerlaufRoh::Aufruf>> aufrufe;
    {
        auto& w = db.sql(
            "SELECT w.nachricht_id, w.id, w.name, w.args, w.ergebnis, w.zustand FROM werkzeug_aufrufe w "
            "WHERE w.nachricht_id IN (SELECT id FROM nachrichten WHERE chat_id=?1 AND rolle='ki') AND "
            "w.name<>'start_stand' ORDER BY w.nachricht_id, w.ts, w.rowid");
        w.bind(1, chat_id);
        while (w.executeStep())
            aufrufe[w.getColumn(0).getString()].push_back(
                {w.getColumn(1).getString(), w.getColumn(2).getString(), db::optional_text(w.getColumn(3)),
                 db::optional_text(w.getColumn(4)), db::optional_text(w.getColumn(5))});
        w.reset();
    }
    roh.zeilen.reserve(zeilen.size() - start);
    for (size_t i = start; i < zeilen.size(); ++i) {
        auto& z = zeilen[i];
        VerlaufRoh::Zeile r{std::move(z.rolle), std::move(z.text), std::move(z.ts), {}};
        if (r.rolle == "ki")
            if (auto it = aufrufe.find(z.id); it != aufrufe.end())
                r.aufrufe = std::move(it->second);
        roh.zeilen.push_back(std::move(r));
    }
    return roh;
}

ModellVerlauf verlauf_bauen(VerlaufRoh roh, uint32_t kontext_max) {
    std::vector<Eintrag> eintraege;
    for (auto& z : roh.zeilen) {
        std::string rolle = z.rolle;
        std::string text = std::move(z.text);
        if (rolle == "zusammenfassung") {
            rolle = "nutzer";
            text = "[Zusammenfassung des bisherigen Verlaufs]\n" + text;
        }
        std::vector<Aufruf> aufrufe;
        for (auto& w : z.aufrufe) {
            Aufruf a;
            a.anfrage.id = std::move(w.id);
            a.anfrage.name = std::move(w.name);
            a.anfrage.args = nlohmann::json::object();
            if (w.args) {
                auto args = nlohmann::json::parse(*w.args, nullptr, false);
                if (!args.is_discarded())
                    a.anfrage.args = std::move(args);
            }
            if (!w.ergebnis) {
                a.ergebnis = "[kein Ergebnis – abgebrochen]";
                a.fehler = true;
            } else {
                a.fehler = w.zustand && (*w.zustand == "abgelehnt" || *w.zustand == "fehler");
                a.ergebnis = geheim::geheimnisse_schwaerzen(*w.ergebnis);
                if (roh.persoenlich)
                    a.ergebnis = geheim::persoenliches_schwaerzen(a.ergebnis);
            }
            aufrufe.push_back(std::move(a));
        }
        if (!eintraege.empty() && eintraege.back().rolle == rolle) {
            auto& letzter = eintraege.back();
            letzter.text += "\n\n";
            letzter.text += text;
            letzter.zeit = z.ts;
            for (auto& a : aufrufe)
                letzter.aufrufe.push_back(std::move(a));
        } else {
            eintraege.push_back({std::move(rolle), std::move(text), std::move(z.ts), std::move(aufrufe)});
        }
    }

    uint64_t benutzt = 0;
    for (const auto& e : eintraege)
        benutzt += lib::zeichen_zaehlen(e.text);
    auto kontext_zeichen = static_cast<uint64_t>(static_cast<double>(kontext_max) * 0.9 * 3.5);
    uint64_t budget = kontext_zeichen > benutzt ? kontext_zeichen - benutzt : 0;
    budget = std::min(budget, roh.werkzeug_budget);

    // Newest results first, so the oldest are the first to be cut or dropped.
    for (size_t i = eintraege.size(); i-- > 0;) {
        auto& aufrufe = eintraege[i].aufrufe;
        for (size_t j = aufrufe.size(); j-- > 0;) {
            auto& ergebnis = aufrufe[j].ergebnis;
            uint64_t n = lib::zeichen_zaehlen(ergebnis);
            if (n <= ERGEBNIS_MAX && n <= budget) {
                budget -= n;
            } else if (budget >= 200) {
                uint64_t m = std::min<uint64_t>(budget, ERGEBNIS_MAX);
                ergebnis = lib::zeichen_anfang(ergebnis, m) + "\n[gekürzt, Datei erneut lesen]";
                budget -= m;
            } else {
                ergebnis = "[Ergebnis weggelassen – Kontext voll, Datei erneut lesen]";
            }
        }
    }

    ModellVerlauf v;
    for (auto& e : eintraege) {
        if (e.rolle == "ki") {
            modelle::Assistent a{std::move(e.text), {}};
            for (const auto& aufruf : e.aufrufe)
                a.aufrufe.push_back(aufruf.anfrage);
            v.nachrichten.emplace_back(std::move(a));
            v.zeiten.push_back(e.zeit);
            for (auto& aufruf : e.aufrufe) {
                v.nachrichten.emplace_back(modelle::Ergebnis{aufruf.anfrage.id, aufruf.anfrage.name,
                                                             std::move(aufruf.ergebnis), aufruf.fehler});
                v.zeiten.push_back(e.zeit);
            }
        } else {
            v.nachrichten.emplace_back(modelle::Nutzer{std::move(e.text)});
            v.zeiten.push_back(std::move(e.zeit));
        }
    }
    return v;
}

ModellVerlauf verlauf_fuer_modell(db::Datenbank::Sperre& db, const std::string& chat_id,
                                  const std::optional<std::string>& bis, const std::string& anbieter,
                                  uint32_t kontext_max) {
    return verlauf_bauen(verlauf_lesen(db, chat_id, bis, anbieter), kontext_max);
}

} // namespace chats
