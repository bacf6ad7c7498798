// The Main agent's overview tools: its chat history search and the state of the account's other
// managers, and the dispatch of its tools by name.
#include <fmt/format.h>

#include "lib/lib.hpp"
#include "main_agent/werkzeuge.hpp"

namespace main_agent {

namespace {

using json = nlohmann::json;

// The byte offset of the n-th character (the end when the text is shorter).
size_t zeichen_versatz(std::string_view text, size_t n) {
    size_t i = 0;
    for (; i < text.size() && n > 0; --n)
        i += std::max<size_t>(lib::utf8_folge(text.substr(i)), 1);
    return std::min(i, text.size());
}

std::string text_argument(const json& args, const char* schluessel) {
    if (!args.is_object())
        return {};
    auto it = args.find(schluessel);
    return it != args.end() && it->is_string() ? lib::trimmen_unicode(it->get<std::string>()) : std::string{};
}

std::optional<std::string> spalte_text(SQLite::Statement& s, int i) {
    return s.getColumn(i).isNull() ? std::nullopt : std::optional<std::string>(s.getColumn(i).getString());
}

// Whole minutes from the time text to now, never below 0; null when it is no RFC 3339 time.
json minuten_seit(const std::optional<std::string>& zeit, int64_t jetzt_ms) {
    auto ms = zeit ? lib::rfc3339_ms(*zeit) : std::nullopt;
    if (!ms)
        return nullptr;
    // Whole seconds first, truncated toward zero, as the minutes are counted from them.
    int64_t sekunden = (jetzt_ms - *ms) / 1000;
    return std::max<int64_t>(sekunden, 0) / 60;
}

} // namespace

std::string einzeilig_kuerzen(std::string_view text, size_t n) {
    return lib::einzeilig_kuerzen(text, n);
}

std::variant<json, std::string> verlauf_suchen(db::Datenbank::Sperre& db, const std::string& main_id,
                                               std::string_view q_roh, std::string_view von,
                                               std::string_view bis_roh) {
    const std::string q = lib::trimmen_unicode(q_roh);
    if (lib::zeichen_zaehlen(q) < 2)
        return std::string("q fehlt (mindestens 2 Zeichen).");
    std::string chat_id;
    try {
        auto& s = db.sql("SELECT chat_id FROM agenten WHERE id=?1");
        s.bind(1, main_id);
        bool da = s.executeStep() && !s.getColumn(0).isNull();
        if (da)
            chat_id = s.getColumn(0).getString();
        s.reset();
        if (!da)
            return std::string("Chat von Main nicht gefunden.");
    } catch (const std::exception&) {
        return std::string("Chat von Main nicht gefunden.");
    }
    std::string bis(lib::trimmen_unicode(bis_roh));
    // A date alone covers its whole day: "T99" sorts after every time of that day.
    if (bis.size() == 10)
        bis += "T99";
    std::string muster = "%";
    for (char c : q)
        if (c != '%' && c != '_')
            muster += c;
    muster += '%';
    const std::string nadel = lib::klein_unicode(q);
    json liste = json::array();
    try {
        auto& s =
            db.sql("SELECT rolle, text, ts, COALESCE(meldung_von,'') FROM nachrichten WHERE chat_id=?1 AND "
                   "text LIKE ?2 AND (?3='' OR ts>=?3) AND (?4='' OR ts<=?4)\n"
                   "             AND (rolle IN ('nutzer','ki')) ORDER BY ts DESC LIMIT 20");
        s.bind(1, chat_id);
        s.bind(2, muster);
        s.bind(3, lib::trimmen_unicode(von));
        s.bind(4, bis);
        while (s.executeStep()) {
            try {
                const std::string rolle = s.getColumn(0).getString();
                const std::string gezeigt = geheim::geheimnisse_schwaerzen(s.getColumn(1).getString());
                const std::string klein = lib::klein_unicode(gezeigt);
                size_t p = 0;
                if (size_t treffer = klein.find(nadel); treffer != std::string::npos)
                    p = lib::zeichen_zaehlen(std::string_view(klein).substr(0, treffer));
                const size_t gesamt = lib::zeichen_zaehlen(gezeigt);
                const size_t start = std::min(p, gesamt) > 300 ? std::min(p, gesamt) - 300 : 0;
                const std::string_view ab = std::string_view(gezeigt).substr(zeichen_versatz(gezeigt, start));
                liste.push_back(
                    {{"zeit", s.getColumn(2).getString()},
                     {"wer", rolle == "nutzer" ? "Owner" : "Antwort"},
                     {"quelle",
                      s.getColumn(3).getString().starts_with("vscode-verlauf") ? "VS Code" : "Main"},
                     {"auszug", lib::zeichen_anfang(ab, 800)}});
            } catch (const std::exception&) {
            }
        }
        s.reset();
    } catch (const std::exception& e) {
        return std::string(e.what());
    }
    const size_t treffer = liste.size();
    return json{{"q", q}, {"treffer", treffer}, {"liste", std::move(liste)}};
}

json agenten_stand(db::Datenbank::Sperre& db, const std::string& konto_id, const std::string& main_id) {
    const int64_t jetzt = lib::jetzt_ms();
    struct Manager {
        std::string id, name, chat_id;
        int64_t pausiert = 0;
    };
    std::vector<Manager> manager;
    {
        auto& s =
            db.sql("SELECT id, name, chat_id, pausiert FROM agenten WHERE konto_id=?1 AND art='manager' AND "
                   "id<>?2 ORDER BY name");
        s.bind(1, konto_id);
        s.bind(2, main_id);
        while (s.executeStep())
            manager.push_back({s.getColumn(0).getString(), s.getColumn(1).getString(),
                               s.getColumn(2).getString(), s.getColumn(3).getInt64()});
        s.reset();
    }
    json agenten = json::array();
    for (const auto& m : manager) {
        json eintrag = {{"agent", m.name}};
        bool laeuft = false;
        {
            auto& s = db.sql(
                "SELECT f.id, f.text, f.start_at, (SELECT a.bezeichnung FROM nachrichten n JOIN abos a "
                "ON a.id=n.abo_id WHERE n.id=f.nachricht_id) FROM aufgaben f WHERE f.agent_id=?1 AND "
                "f.zustand='laeuft' ORDER BY f.start_at DESC LIMIT 1");
            s.bind(1, m.id);
            if (s.executeStep()) {
                laeuft = true;
                auto abo = spalte_text(s, 3);
                eintrag["aufgabe"] = {{"id", s.getColumn(0).getString()},
                                      {"text", einzeilig_kuerzen(s.getColumn(1).getString(), 120)},
                                      {"dauer_min", minuten_seit(spalte_text(s, 2), jetzt)},
                                      {"abo", abo ? json(*abo) : json(nullptr)}};
            }
            s.reset();
        }
        int64_t wartend = 0;
        {
            auto& s = db.sql(
                "SELECT COUNT(*) FROM aufgaben WHERE agent_id=?1 AND zustand IN ('wartet','braucht_dich')");
            s.bind(1, m.id);
            if (s.executeStep())
                wartend = s.getColumn(0).getInt64();
            s.reset();
        }
        {
            auto& s = db.sql(
                "SELECT text, ts FROM nachrichten WHERE chat_id=?1 AND rolle='ki' AND zustand='fertig' "
                "AND text<>'' AND (meldung_von IS NULL OR meldung_von NOT LIKE 'schritt:%') ORDER BY ts "
                "DESC, rowid DESC LIMIT 1");
            s.bind(1, m.chat_id);
            if (s.executeStep())
                eintrag["letzte"] = {{"text", einzeilig_kuerzen(s.getColumn(0).getString(), 160)},
                                     {"ts", s.getColumn(1).getString()}};
            s.reset();
        }
        eintrag["wartend"] = wartend;
        eintrag["zustand"] = m.pausiert == 1 ? "pausiert"
                             : laeuft        ? "läuft"
                             : wartend > 0   ? "wartet"
                                             : "frei";
        agenten.push_back(std::move(eintrag));
    }
    json aussen = json::array();
    auto& s = db.sql(
        "SELECT c.id, COALESCE(c.titel,''), n.ts, (SELECT a.bezeichnung FROM abos a WHERE a.id=n.abo_id) "
        "FROM chats c JOIN nachrichten n ON n.chat_id=c.id WHERE c.konto_id=?1 AND c.lauf LIKE "
        "'%\"extern\":true%' AND n.rolle='ki' AND n.zustand='laeuft' ORDER BY n.ts");
    s.bind(1, konto_id);
    while (s.executeStep()) {
        try {
            auto abo = spalte_text(s, 3);
            aussen.push_back({{"lauf", s.getColumn(0).getString()},
                              {"titel", einzeilig_kuerzen(s.getColumn(1).getString(), 80)},
                              {"dauer_min", minuten_seit(spalte_text(s, 2), jetzt)},
                              {"abo", abo ? json(*abo) : json(nullptr)}});
        } catch (const std::exception&) {
        }
    }
    s.reset();
    return json{{"agenten", std::move(agenten)}, {"laeufe_von_aussen", std::move(aussen)}};
}

std::optional<std::pair<std::string, bool>> werkzeug_ausfuehren(ereignisse::ServerZustand& zustand,
                                                                const std::string& konto_id,
                                                                const std::string& main_id,
                                                                const std::string& name, const json& args) {
    try {
        if (name == "agenten_stand") {
            auto db = zustand.db();
            return std::pair{agenten_stand(db, konto_id, main_id).dump(), false};
        }
        if (name == "verlauf_suchen") {
            auto db = zustand.db();
            auto erg = verlauf_suchen(db, main_id, text_argument(args, "q"), text_argument(args, "von"),
                                      text_argument(args, "bis"));
            if (auto* wert = std::get_if<json>(&erg))
                return std::pair{wert->dump(), false};
            return std::pair{std::get<std::string>(erg), true};
        }
    } catch (const std::exception& e) {
        return std::pair{std::string(e.what()), true};
    }
    return std::nullopt;
}

} // namespace main_agent
