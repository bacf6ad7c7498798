#include "db/node_konten.hpp"

#include "db/db.hpp"
#include "lib/lib.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace node_konten {

namespace {

constexpr std::string_view ARBEIT = "/srv/arbeit";
constexpr std::string_view PROJEKTE = "/srv/kvt";
constexpr std::string_view OS_PROJEKT = "/srv/kvt/zelta-os";
constexpr const char* ENTWICKLER_VORGABE = "entwicklung";
constexpr const char* ENGINE_ARBEITSORDNER = "C:\\ZeltaOS\\engine";
constexpr const char* MARKE_UMZUG = "prog_node_konten_09_11";
constexpr const char* MARKE_OS = "prog_os_auf_pc_09_11";

std::string ohne_schraegstrich_hinten(std::string text) {
    while (!text.empty() && text.back() == '/')
        text.pop_back();
    return text;
}

std::string_view ohne_schraegstriche(std::string_view t) {
    while (!t.empty() && t.front() == '/')
        t.remove_prefix(1);
    while (!t.empty() && t.back() == '/')
        t.remove_suffix(1);
    return t;
}

std::string konten_wurzel() {
    auto w = lib::umgebung_lesen("ZELTA_NODE_KONTEN");
    return w ? ohne_schraegstrich_hinten(*w) : std::string("/srv/users");
}

std::string heim(std::string_view name) {
    return konten_wurzel() + "/" + std::string(name);
}

std::string entwicklung() {
    auto w = lib::umgebung_lesen("ZELTA_NODE_ENTWICKLUNG");
    return heim(w ? ohne_schraegstrich_hinten(*w) : std::string(ENTWICKLER_VORGABE)) + "/workspace";
}

bool ist_uuid(std::string_view s) {
    static constexpr size_t LAENGEN[] = {8, 4, 4, 4, 12};
    size_t pos = 0;
    for (size_t i = 0; i < 5; ++i) {
        for (size_t k = 0; k < LAENGEN[i]; ++k, ++pos)
            if (pos >= s.size() || lib::hex_wert(s[pos]) < 0)
                return false;
        if (i < 4) {
            if (pos >= s.size() || s[pos] != '-')
                return false;
            ++pos;
        }
    }
    return pos == s.size();
}

std::vector<std::pair<std::string, std::string>> zeilen_lesen(SQLite::Database& v, const std::string& sql) {
    std::vector<std::pair<std::string, std::string>> zeilen;
    SQLite::Statement s(v, sql);
    while (s.executeStep())
        zeilen.emplace_back(s.getColumn(0).getString(), s.getColumn(1).getString());
    return zeilen;
}

void setzen(SQLite::Database& v, const std::string& sql, const std::string& a, const std::string& b) {
    SQLite::Statement s(v, sql);
    s.bind(1, a);
    s.bind(2, b);
    s.exec();
}

bool pfad_zeichen(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '/' || c == '_';
}

} // namespace

std::span<const std::string_view> projektliste() {
    return {};
}

bool tabelle_da(SQLite::Database& verbindung, const std::string& tabelle) {
    try {
        SQLite::Statement s(verbindung,
                            "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' AND name=?1)");
        s.bind(1, tabelle);
        return s.executeStep() && s.getColumn(0).getInt() != 0;
    } catch (const std::exception&) {
        return false;
    }
}

bool spalte_da(SQLite::Database& verbindung, const std::string& tabelle, const std::string& spalte) {
    try {
        SQLite::Statement s(verbindung, "SELECT EXISTS(SELECT 1 FROM pragma_table_info(?1) WHERE name=?2)");
        s.bind(1, tabelle);
        s.bind(2, spalte);
        return s.executeStep() && s.getColumn(0).getInt() != 0;
    } catch (const std::exception&) {
        return false;
    }
}

std::optional<std::string> projekt_pfad_umschreiben(std::string_view pfad,
                                                    std::span<const std::string_view> projekte) {
    std::string praefix = std::string(PROJEKTE) + "/";
    if (pfad.rfind(praefix, 0) != 0)
        return std::nullopt;
    std::string_view rest = pfad.substr(praefix.size());
    std::string_view name = rest.substr(0, rest.find('/'));
    bool bekannt = false;
    for (auto p : projekte)
        bekannt = bekannt || p == name;
    if (!bekannt)
        return std::nullopt;
    std::string ziel = entwicklung() + "/" + std::string(name);
    std::string_view q = name.size() < rest.size() ? rest.substr(name.size() + 1) : std::string_view();
    if (ohne_schraegstriche(q).empty())
        return ziel;
    return ziel + "/" + ohne_schraegstrich_hinten(std::string(q));
}

std::optional<std::string> pfad_umschreiben(std::string_view pfad,
                                            std::span<const std::string_view> projekte) {
    if (pfad == ARBEIT || pfad.rfind(std::string(ARBEIT) + "/", 0) == 0) {
        std::string_view r = ohne_schraegstriche(pfad.substr(ARBEIT.size()));
        if (r.empty())
            return entwicklung();
        size_t schraeg = r.find('/');
        std::string_view s = r.substr(0, schraeg);
        std::string_view t = schraeg == std::string_view::npos ? std::string_view() : r.substr(schraeg + 1);
        if (!ist_uuid(s))
            return entwicklung() + "/" + std::string(r);
        if (t.empty())
            return heim(s);
        std::string_view u = t.substr(0, t.find('/'));
        if (u == "vm" || u == "chats")
            return heim(s) + "/live/" + std::string(t);
        return heim(s) + "/workspace/" + std::string(t);
    }
    return projekt_pfad_umschreiben(pfad, projekte);
}

std::optional<std::string> auftrag_umschreiben(std::string_view text,
                                               std::span<const std::string_view> projekte) {
    std::string aus;
    bool geaendert = false;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t fund = text.find(PROJEKTE, pos);
        if (fund == std::string_view::npos) {
            aus.append(text.substr(pos));
            break;
        }
        aus.append(text.substr(pos, fund - pos));
        size_t ende = fund;
        while (ende < text.size() && pfad_zeichen(text[ende]))
            ++ende;
        std::string_view lauf = text.substr(fund, ende - fund);
        size_t punkte = 0;
        while (punkte < lauf.size() && lauf[lauf.size() - 1 - punkte] == '.')
            ++punkte;
        std::string_view kern = lauf.substr(0, lauf.size() - punkte);
        if (auto neu = projekt_pfad_umschreiben(kern, projekte)) {
            aus += *neu;
            aus.append(lauf.substr(kern.size()));
            geaendert = true;
        } else {
            aus.append(lauf);
        }
        pos = ende;
    }
    if (!geaendert)
        return std::nullopt;
    return aus;
}

std::array<int64_t, 4> arbeitsorte_umziehen(SQLite::Database& v) {
    std::array<int64_t, 4> zahl{};
    if (db::schritt_erledigt(v, MARKE_UMZUG))
        return zahl;
    if (tabelle_da(v, "einstellungen")) {
        for (const auto& [schluessel, wert] : zeilen_lesen(
                 v,
                 "SELECT schluessel, wert FROM einstellungen WHERE schluessel LIKE 'arbeitsraum.konto.%'")) {
            nlohmann::json j = nlohmann::json::parse(wert, nullptr, false);
            if (j.is_discarded() || !j.is_object() || !j.contains("pfade") || !j["pfade"].is_array())
                continue;
            nlohmann::json neu = nlohmann::json::array();
            std::vector<std::string> gesehen;
            bool geaendert = false;
            for (auto element : j["pfade"]) {
                std::string kennung;
                if (element.is_object() && element.contains("pfad") && element["pfad"].is_string()) {
                    if (auto p = pfad_umschreiben(element["pfad"].get<std::string>())) {
                        element["pfad"] = *p;
                        geaendert = true;
                    }
                    kennung = element["pfad"].get<std::string>();
                }
                if (std::find(gesehen.begin(), gesehen.end(), kennung) != gesehen.end())
                    continue;
                gesehen.push_back(kennung);
                neu.push_back(std::move(element));
            }
            if (!geaendert)
                continue;
            j["pfade"] = std::move(neu);
            setzen(v, "UPDATE einstellungen SET wert=?2 WHERE schluessel=?1", schluessel, j.dump());
            ++zahl[0];
        }
        for (const auto& [schluessel, wert] : zeilen_lesen(
                 v, "SELECT schluessel, wert FROM einstellungen WHERE schluessel NOT LIKE "
                    "'arbeitsraum.konto.%' AND (wert LIKE '/srv/arbeit%' OR wert LIKE '/srv/kvt/%')"))
            if (auto p = pfad_umschreiben(wert)) {
                setzen(v, "UPDATE einstellungen SET wert=?2 WHERE schluessel=?1", schluessel, *p);
                ++zahl[0];
            }
        setzen(v, "INSERT OR IGNORE INTO einstellungen(schluessel, wert) VALUES (?1, ?2)",
               "engine_arbeitsordner", ENGINE_ARBEITSORDNER);
    }
    if (tabelle_da(v, "artefakt_fassungen")) {
        struct Quelle {
            std::string id;
            int64_t nr;
            std::string quelle;
        };
        std::vector<Quelle> quellen;
        {
            SQLite::Statement s(v, "SELECT artefakt_id, nr, quelle FROM artefakt_fassungen WHERE quelle LIKE "
                                   "'node:/srv/arbeit%' OR quelle LIKE 'node:/srv/kvt/%'");
            while (s.executeStep())
                quellen.push_back(
                    {s.getColumn(0).getString(), s.getColumn(1).getInt64(), s.getColumn(2).getString()});
        }
        for (const auto& q : quellen) {
            if (q.quelle.size() <= 5 || q.quelle.rfind("node:", 0) != 0)
                continue;
            if (auto p = pfad_umschreiben(std::string_view(q.quelle).substr(5))) {
                SQLite::Statement s(v,
                                    "UPDATE artefakt_fassungen SET quelle=?3 WHERE artefakt_id=?1 AND nr=?2");
                s.bind(1, q.id);
                s.bind(2, q.nr);
                s.bind(3, "node:" + *p);
                s.exec();
                ++zahl[1];
            }
        }
    }
    for (const char* tabelle : {"projekte", "aufgaben"}) {
        if (!tabelle_da(v, tabelle) || !spalte_da(v, tabelle, "ordner"))
            continue;
        for (const auto& [id, ordner] : zeilen_lesen(
                 v, fmt::format("SELECT id, ordner FROM {} WHERE ordner LIKE '/srv/arbeit%' OR ordner LIKE "
                                "'/srv/kvt/%'",
                                tabelle)))
            if (auto p = pfad_umschreiben(ordner)) {
                setzen(v, fmt::format("UPDATE {} SET ordner=?2 WHERE id=?1", tabelle), id, *p);
                ++zahl[2];
            }
    }
    if (tabelle_da(v, "agenten") && spalte_da(v, "agenten", "auftrag")) {
        for (const auto& [id, auftrag] :
             zeilen_lesen(v, "SELECT id, auftrag FROM agenten WHERE auftrag LIKE '%/srv/kvt/%'"))
            if (auto neu = auftrag_umschreiben(auftrag)) {
                setzen(v, "UPDATE agenten SET auftrag=?2 WHERE id=?1", id, *neu);
                ++zahl[3];
            }
        // The built-in mission script of the owner's manager agents is not part of this build, so
        // there is no statement to re-apply.
    }
    db::schritt_merken(v, MARKE_UMZUG);
    return zahl;
}

int64_t os_auf_pc_umstellen(SQLite::Database& v) {
    if (db::schritt_erledigt(v, MARKE_OS))
        return 0;
    int64_t zahl = 0;
    if (tabelle_da(v, "einstellungen")) {
        for (const auto& [schluessel, wert] : zeilen_lesen(
                 v,
                 "SELECT schluessel, wert FROM einstellungen WHERE schluessel LIKE 'arbeitsraum.konto.%'")) {
            nlohmann::json j = nlohmann::json::parse(wert, nullptr, false);
            if (j.is_discarded() || !j.is_object() || !j.contains("pfade") || !j["pfade"].is_array())
                continue;
            nlohmann::json bleibt = nlohmann::json::array();
            bool weg = false;
            for (auto& element : j["pfade"]) {
                bool trifft = false;
                if (element.is_object() && element.contains("pfad") && element["pfad"].is_string()) {
                    std::string p = element["pfad"].get<std::string>();
                    trifft = ohne_schraegstrich_hinten(p) == OS_PROJEKT ||
                             p.rfind(std::string(OS_PROJEKT) + "/", 0) == 0;
                }
                if (trifft)
                    weg = true;
                else
                    bleibt.push_back(element);
            }
            if (!weg)
                continue;
            j["pfade"] = std::move(bleibt);
            setzen(v, "UPDATE einstellungen SET wert=?2 WHERE schluessel=?1", schluessel, j.dump());
            ++zahl;
        }
    }
    db::schritt_merken(v, MARKE_OS);
    return zahl;
}

} // namespace node_konten
