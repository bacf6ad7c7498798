// The overall plan in step with the work (tasks that name its steps move them to running and done)
// and the planner's announcement of chat reports that other processes wrote.
#include "aussen/aussen.hpp"

#include "db/db.hpp"
#include "ereignisse/ereignisse.hpp"
#include "lib/lib.hpp"

#include <algorithm>
#include <iostream>
#include <mutex>
#include <unordered_set>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

namespace aussen {

using nlohmann::json;

namespace {

// The project short names step ids begin with; the setting "plan.kuerzel" (comma-separated)
// replaces them.
constexpr const char* KUERZEL_VORGABE = "os,app,web,engine,server,agent,pool,demo,doku,test";

std::vector<std::string> kuerzel_lesen(SQLite::Database* v) {
    std::string text = KUERZEL_VORGABE;
    if (v)
        try {
            if (auto e = db::einstellung_lesen(*v, "plan.kuerzel"); e && !lib::trimmen_unicode(*e).empty())
                text = *e;
        } catch (const std::exception&) {
        }
    std::vector<std::string> aus;
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t k = std::min(text.find(',', pos), text.size());
        std::string teil =
            lib::klein_unicode(lib::trimmen_unicode(std::string_view(text).substr(pos, k - pos)));
        if (!teil.empty())
            aus.push_back(std::move(teil));
        pos = k + 1;
    }
    return aus;
}

// Letters of any script, digits and the underscore are word characters.
bool wortzeichen_am(std::string_view t, size_t pos) {
    return pos < t.size() && (t[pos] == '_' || lib::alnum_am(t, pos));
}
bool wortzeichen_davor(std::string_view t, size_t pos) {
    if (pos == 0)
        return false;
    size_t anfang = pos - 1;
    while (anfang > 0 && (static_cast<unsigned char>(t[anfang]) & 0xC0) == 0x80)
        --anfang;
    return wortzeichen_am(t, anfang);
}
bool klein_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

std::vector<std::string> kennungen(std::string_view text, const std::vector<std::string>& kuerzel) {
    const std::string t = lib::klein_unicode(text);
    std::vector<std::string> aus;
    size_t pos = 0;
    while (pos < t.size()) {
        bool treffer = false;
        if (!wortzeichen_davor(t, pos))
            for (const auto& k : kuerzel) {
                if (t.compare(pos, k.size(), k) != 0 || pos + k.size() >= t.size() ||
                    t[pos + k.size()] != '-')
                    continue;
                size_t ende = pos + k.size() + 1;
                while (ende < t.size() && klein_alnum(t[ende]))
                    ++ende;
                if (ende == pos + k.size() + 1 || wortzeichen_am(t, ende))
                    continue;
                aus.push_back(t.substr(pos, ende - pos));
                pos = ende;
                treffer = true;
                break;
            }
        if (!treffer)
            ++pos;
    }
    std::sort(aus.begin(), aus.end());
    aus.erase(std::unique(aus.begin(), aus.end()), aus.end());
    return aus;
}

struct Markierung {
    const char* wie_lesen;   // the task's text by this column
    const char* fehlerzeile; // "plan-auto ... {}: {}"
    bool fertig;
};

void markieren(SQLite::Database& v, const std::string& schluessel, const Markierung& m) {
    try {
        std::optional<std::string> text;
        {
            SQLite::Statement s(v, fmt::format("SELECT text FROM aufgaben WHERE {}=?1 LIMIT 1", m.wie_lesen));
            s.bind(1, schluessel);
            if (s.executeStep() && !s.getColumn(0).isNull())
                text = s.getColumn(0).getString();
        }
        if (!text)
            return;
        std::optional<std::string> plan;
        {
            SQLite::Statement s(v, "SELECT id FROM artefakte WHERE name='gesamtplan'");
            if (s.executeStep())
                plan = s.getColumn(0).getString();
        }
        if (!plan)
            return;
        for (const auto& id : kennungen(*text, kuerzel_lesen(&v))) {
            std::optional<std::string> wert;
            {
                SQLite::Statement s(
                    v, "SELECT wert FROM artefakt_daten WHERE artefakt_id=?1 AND sammlung='schritte' "
                       "AND doc_id=?2");
                s.bind(1, *plan);
                s.bind(2, id);
                if (s.executeStep())
                    wert = s.getColumn(0).getString();
            }
            if (!wert)
                continue;
            json doc = lib::json_fremd_lesen(*wert, 64);
            if (!doc.is_object())
                continue;
            const json status = doc.value("status", json());
            if (!m.fertig && status != "offen")
                continue;
            if (m.fertig && (status != "laeuft" || doc.value("von", json()) != "OS"))
                continue;
            const std::string jetzt = lib::jetzt_text();
            doc["status"] = m.fertig ? "fertig" : "laeuft";
            doc["beleg"] = m.fertig ? "Lauf im OS abgeschlossen." : "Wird gerade gebaut.";
            if (!m.fertig)
                doc["von"] = "OS";
            doc["zeit"] = jetzt;
            SQLite::Statement u(v,
                                "UPDATE artefakt_daten SET wert=?1, geaendert_at=?2 WHERE artefakt_id=?3 AND "
                                "sammlung='schritte' AND doc_id=?4");
            u.bind(1, doc.dump(-1, ' ', false, json::error_handler_t::replace));
            u.bind(2, jetzt);
            u.bind(3, *plan);
            u.bind(4, id);
            u.exec();
        }
    } catch (const std::exception& e) {
        std::cerr << fmt::format(fmt::runtime(m.fehlerzeile), schluessel, e.what()) << "\n";
    }
}

// The account that owns the task and the one that owns the plan must be the same: a task of
// another account never moves this installation's plan.
bool eigenes_konto(SQLite::Database& v, const char* wie_lesen, const std::string& schluessel) {
    try {
        SQLite::Statement s(v, fmt::format("SELECT 1 FROM aufgaben f JOIN artefakte p ON p.name='gesamtplan' "
                                           "WHERE f.{}=?1 AND f.konto_id=p.konto_id LIMIT 1",
                                           wie_lesen));
        s.bind(1, schluessel);
        return s.executeStep();
    } catch (const std::exception&) {
        return false;
    }
}

} // namespace

std::vector<std::string> schritt_kennungen(std::string_view text) {
    return kennungen(text, kuerzel_lesen(nullptr));
}

void gesamtplan_schritt_setzen(SQLite::Database& v, const std::string& aufgabe_id) {
    if (!eigenes_konto(v, "id", aufgabe_id))
        return;
    markieren(v, aufgabe_id, {"id", "plan-auto (Aufgabe {}): {}", false});
}

void gesamtplan_nach_lauf(SQLite::Database& v, const std::string& nachricht_id) {
    if (!eigenes_konto(v, "nachricht_id", nachricht_id))
        return;
    markieren(v, nachricht_id, {"nachricht_id", "plan-auto fertig (Nachricht {}): {}", true});
}

// ---------------------------------------------------------------- announcing reports

namespace {
struct Angekuendigt {
    std::mutex mutex;
    std::unordered_set<std::string> ids;
};
Angekuendigt& angekuendigt() {
    static Angekuendigt a;
    return a;
}
} // namespace

void meldungen_einplanen(ereignisse::ServerZustand& zustand) {
    struct Zeile {
        std::string nachricht, chat, agent, konto;
    };
    std::vector<Zeile> zeilen;
    try {
        auto db = zustand.db();
        auto& s = db.sql("SELECT n.id, n.chat_id, a.id, a.konto_id FROM nachrichten n JOIN agenten a ON "
                         "a.chat_id=n.chat_id WHERE n.meldung_von IS NOT NULL AND n.ts >= ?1");
        s.bind(1, lib::zeit_text_aus_ms(lib::jetzt_ms() - 60000));
        try {
            while (s.executeStep()) {
                try {
                    zeilen.push_back({s.getColumn(0).getString(), s.getColumn(1).getString(),
                                      s.getColumn(2).getString(), s.getColumn(3).getString()});
                } catch (const std::exception&) {
                }
            }
        } catch (const std::exception&) {
            zeilen.clear();
        }
    } catch (const std::exception&) {
        return;
    }
    auto& a = angekuendigt();
    std::lock_guard sperre(a.mutex);
    for (const auto& z : zeilen) {
        if (!a.ids.insert(z.nachricht).second)
            continue;
        ereignisse::senden(
            zustand, z.konto,
            {{"art", "meldung_chat"}, {"agent", z.agent}, {"chat", z.chat}, {"nachricht", z.nachricht}});
        ereignisse::senden(zustand, z.konto, {{"art", "laufzeit"}, {"stand", true}});
    }
    if (a.ids.size() > 5000)
        a.ids.clear();
}

} // namespace aussen
