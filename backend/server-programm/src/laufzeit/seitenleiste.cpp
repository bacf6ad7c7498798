// Side-bar data of the runtime status page: the outside runs of an account, the project name a
// run title stands for, and the labels and models the task entries show.
#include "laufzeit/laufzeit.hpp"

#include "db/db.hpp"
#include "lib/lib.hpp"

#include <ctime>

#include <SQLiteCpp/SQLiteCpp.h>

namespace seitenleiste {

namespace {

using nlohmann::json;

std::optional<std::string> text_opt(const SQLite::Column& spalte) {
    return spalte.isNull() ? std::nullopt : std::optional<std::string>(spalte.getString());
}

// The answer on one line: white space runs become single blanks, and a long one keeps its end.
std::string letzte_zeile(const std::string& antwort) {
    std::string zeile;
    bool leer = false;
    for (char z : antwort) {
        if (z == ' ' || z == '\t' || z == '\n' || z == '\r' || z == '\f' || z == '\v') {
            leer = true;
            continue;
        }
        if (leer && !zeile.empty())
            zeile += ' ';
        leer = false;
        zeile += z;
    }
    const size_t zeichen = lib::zeichen_zaehlen(zeile);
    if (zeichen <= 160)
        return zeile;
    // Skip to the start of the last 160 code points.
    size_t ueberspringen = zeichen - 160, pos = 0;
    while (ueberspringen > 0 && pos < zeile.size()) {
        size_t laenge = lib::utf8_folge(std::string_view(zeile).substr(pos));
        pos += laenge ? laenge : 1;
        --ueberspringen;
    }
    return "\u2026 " + zeile.substr(pos);
}

std::string vor_24_stunden() {
    std::time_t jetzt = std::time(nullptr) - 24 * 3600;
    std::tm zeit{};
    gmtime_r(&jetzt, &zeit);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S.000Z", &zeit);
    return text;
}

} // namespace

const Namen& namen_vorgabe() {
    static const Namen tabelle = {
        {"glutofen", "Glutofen"}, {"os", "Zelta OS"},     {"hnb", "HNB"},
        {"ykv", "HNB"},           {"steinkiste", "HNB"},  {"stein-werkstatt", "HNB"},
        {"lumatrox", "LumaTrox"}, {"brivelo", "Brivelo"}, {"felsgrat", "Felsgrat"}};
    return tabelle;
}

Namen namen_lesen(SQLite::Database& verbindung) {
    std::optional<std::string> gespeichert;
    try {
        gespeichert = db::einstellung_lesen(verbindung, std::string(NAMEN_EINSTELLUNG));
    } catch (const std::exception&) {
    }
    if (!gespeichert)
        return namen_vorgabe();
    json wert = json::parse(*gespeichert, nullptr, false);
    if (!wert.is_array())
        return namen_vorgabe();
    Namen tabelle;
    for (const auto& paar : wert) {
        if (!paar.is_array() || paar.size() != 2 || !paar[0].is_string() || !paar[1].is_string())
            return namen_vorgabe();
        tabelle.emplace_back(lib::klein_unicode(paar[0].get<std::string>()), paar[1].get<std::string>());
    }
    return tabelle;
}

std::string name_aus_titel(std::string_view titel, const Namen& tabelle) {
    const std::string klein = lib::klein_unicode(lib::trimmen_unicode(titel));
    const std::string_view text = lib::ab_erstem_alnum(klein);
    for (const auto& [wort, name] : tabelle)
        if (!wort.empty() && text.starts_with(wort) && !lib::alnum_am(text, wort.size()))
            return name;
    return "Main";
}

std::string name_aus_titel(std::string_view titel) {
    return name_aus_titel(titel, namen_vorgabe());
}

std::optional<std::string> abo_bezeichnung(SQLite::Database& verbindung,
                                           const std::optional<std::string>& abo_id) {
    if (!abo_id)
        return std::nullopt;
    try {
        SQLite::Statement s(verbindung, "SELECT bezeichnung FROM abos WHERE id=?1");
        s.bind(1, *abo_id);
        if (s.executeStep())
            return text_opt(s.getColumn(0));
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

std::optional<NachrichtModell> nachricht_modell_lesen(SQLite::Database& verbindung, const std::string& id) {
    SQLite::Statement s(verbindung, "SELECT anbieter, modell, abo_id FROM nachrichten WHERE id=?1");
    s.bind(1, id);
    if (!s.executeStep())
        return std::nullopt;
    return NachrichtModell{text_opt(s.getColumn(0)), text_opt(s.getColumn(1)), text_opt(s.getColumn(2))};
}

std::optional<AgentModell> agent_modell_lesen(SQLite::Database& verbindung, const std::string& agent_id) {
    SQLite::Statement s(
        verbindung,
        "SELECT c.anbieter, c.modell FROM agenten a JOIN chats c ON c.id=a.chat_id WHERE a.id=?1");
    s.bind(1, agent_id);
    if (!s.executeStep())
        return std::nullopt;
    return AgentModell{text_opt(s.getColumn(0)), text_opt(s.getColumn(1))};
}

nlohmann::json aussen_laeufe(SQLite::Database& verbindung, const std::string& konto) {
    struct Kandidat {
        std::string id;
        std::optional<std::string> lauf, agent_id;
    };
    std::vector<Kandidat> kandidaten;
    try {
        SQLite::Statement s(
            verbindung, "SELECT c.id, c.lauf, c.agent_id FROM chats c WHERE c.konto_id=?1 AND c.lauf LIKE "
                        "'%\"extern\":true%' AND (c.geaendert_at >= ?2 OR c.erstellt_at >= ?2 OR EXISTS "
                        "(SELECT 1 FROM nachrichten n WHERE n.chat_id=c.id AND n.zustand='laeuft')) ORDER BY "
                        "c.erstellt_at DESC, c.rowid DESC LIMIT 200");
        s.bind(1, konto);
        s.bind(2, vor_24_stunden());
        while (s.executeStep())
            kandidaten.push_back(
                {s.getColumn(0).getString(), text_opt(s.getColumn(1)), text_opt(s.getColumn(2))});
    } catch (const std::exception&) {
        return json::array();
    }
    const Namen namen = namen_lesen(verbindung);
    json liste = json::array();
    int beendete = 0;
    for (const auto& k : kandidaten) {
        auto stand = lauf_extern::lauf_stand_lesen(verbindung, konto, k.id);
        if (!stand)
            continue;
        json& s = *stand;
        if (s["beendet"] == true && ++beendete > 20)
            continue;
        json lauf = k.lauf ? json::parse(*k.lauf, nullptr, false) : json(nullptr);
        if (lauf.is_discarded() || !lauf.is_object())
            lauf = json::object();
        const auto feld_text = [&](const char* name) -> std::optional<std::string> {
            auto it = lauf.find(name);
            return it != lauf.end() && it->is_string() ? std::optional(it->get<std::string>()) : std::nullopt;
        };

        std::optional<std::string> abo;
        if (s["nachricht"].is_string()) {
            std::optional<std::string> abo_id;
            try {
                SQLite::Statement a(verbindung, "SELECT abo_id FROM nachrichten WHERE id=?1");
                a.bind(1, s["nachricht"].get<std::string>());
                if (a.executeStep())
                    abo_id = text_opt(a.getColumn(0));
            } catch (const std::exception&) {
            }
            abo = abo_bezeichnung(verbindung, abo_id);
        }
        if (!abo)
            abo = feld_text("abo");
        s["abo"] = abo ? json(*abo) : json(nullptr);
        auto denk = lauf.find("denk");
        s["denk"] = denk != lauf.end() ? *denk : json(nullptr);

        auto agent = feld_text("agent");
        const std::string agent_name =
            agent && !agent->empty()
                ? *agent
                : name_aus_titel(s["titel"].is_string() ? s["titel"].get<std::string>() : "", namen);
        std::optional<std::string> agent_id = feld_text("agent_id");
        if (!agent_id)
            agent_id = k.agent_id;
        if (!agent_id) {
            try {
                SQLite::Statement a(verbindung,
                                    "SELECT id FROM agenten WHERE konto_id=?1 AND name=?2 ORDER BY "
                                    "projekt_id IS NOT NULL LIMIT 1");
                a.bind(1, konto);
                a.bind(2, agent_name);
                if (a.executeStep())
                    agent_id = a.getColumn(0).getString();
            } catch (const std::exception&) {
            }
        }
        s["agent_id"] = agent_id ? json(*agent_id) : json(nullptr);
        s["letzte"] = letzte_zeile(s["antwort"].is_string() ? s["antwort"].get<std::string>() : "");
        s.erase("antwort");
        s.erase("konto");
        liste.push_back(std::move(s));
    }
    return liste;
}

} // namespace seitenleiste
