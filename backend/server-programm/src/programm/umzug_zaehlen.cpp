// umzug-zaehlen: how much data of an account the database and its work folder hold, before a move.
#include "programm/programm.hpp"

#include "agent/agent.hpp"
#include "db/db.hpp"
#include "ereignisse/ereignisse.hpp"
#include "lib/lib.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

namespace umzug_zaehlen {

namespace fs = std::filesystem;

std::vector<std::pair<std::string, std::string>> zaehl_abfragen() {
    // The account's own chats, without those of local agents.
    const std::string eigene =
        "SELECT id FROM chats WHERE konto_id=?1 AND (agent_id IS NULL OR agent_id NOT LIKE 'lokal:%')";
    return {
        {"chats", "SELECT COUNT(*) FROM chats WHERE id IN (" + eigene + ")"},
        {"nachrichten", "SELECT COUNT(*) FROM nachrichten WHERE chat_id IN (" + eigene + ")"},
        {"werkzeug_aufrufe", "SELECT COUNT(*) FROM werkzeug_aufrufe WHERE nachricht_id IN (SELECT id FROM "
                             "nachrichten WHERE chat_id IN (" +
                                 eigene + "))"},
        {"projekte", "SELECT COUNT(*) FROM projekte WHERE konto_id=?1"},
        {"agenten", "SELECT COUNT(*) FROM agenten WHERE konto_id=?1"},
        {"aufgaben", "SELECT COUNT(*) FROM aufgaben WHERE konto_id=?1"},
        {"gedaechtnis", "SELECT COUNT(*) FROM gedaechtnis WHERE konto_id=?1"},
        {"artefakte", "SELECT COUNT(*) FROM artefakte WHERE konto_id=?1"},
        {"artefakt_daten", "SELECT COUNT(*) FROM artefakt_daten WHERE artefakt_id IN (SELECT id FROM "
                           "artefakte WHERE konto_id=?1)"},
        {"entscheidungen",
         "SELECT COUNT(*) FROM entscheidungen WHERE agent_id IN (SELECT id FROM agenten WHERE konto_id=?1)"},
        {"rechte_regeln", "SELECT COUNT(*) FROM rechte_regeln WHERE konto_id=?1"},
        {"datei_staende", "SELECT COUNT(*) FROM datei_staende WHERE chat_id IN (" + eigene + ")"},
        {"chat_aufgaben", "SELECT COUNT(*) FROM chat_aufgaben WHERE chat_id IN (" + eigene + ")"},
        {"verdichtungen", "SELECT COUNT(*) FROM verdichtungen WHERE chat_id IN (" + eigene + ")"},
    };
}

uint64_t ordner_groesse(const fs::path& pfad) {
    struct stat st {};
    if (::lstat(pfad.c_str(), &st) != 0)
        return 0;
    if (S_ISLNK(st.st_mode))
        return 0; // a link is never followed: what it points to is not the account's
    if (!S_ISDIR(st.st_mode))
        return static_cast<uint64_t>(st.st_size);
    uint64_t summe = 0;
    std::error_code fehler;
    fs::directory_iterator it(pfad, fehler);
    if (fehler)
        return 0;
    for (; it != fs::directory_iterator(); it.increment(fehler)) {
        if (fehler)
            break;
        summe += ordner_groesse(it->path());
    }
    return summe;
}

std::variant<nlohmann::json, std::string> zaehlen(ereignisse::ServerZustand& zustand,
                                                  const std::optional<std::string>& email) {
    struct Konto {
        std::string id, email;
        nlohmann::json tabellen = nlohmann::json::object();
    };
    std::vector<Konto> konten;
    {
        auto db = zustand.db();
        try {
            SQLite::Statement abfrage(db.verbindung(), "SELECT id, email FROM konten WHERE (?1 IS NULL OR "
                                                       "email_norm=lower(?1)) ORDER BY email");
            if (email)
                abfrage.bind(1, *email);
            while (abfrage.executeStep())
                konten.push_back({abfrage.getColumn(0).getString(), abfrage.getColumn(1).getString()});
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
        if (email && konten.empty())
            return fmt::format("Konto {} nicht gefunden", *email);
        const auto abfragen = zaehl_abfragen();
        for (auto& konto : konten) {
            for (const auto& [tabelle, text] : abfragen) {
                int64_t anzahl = 0;
                try {
                    SQLite::Statement zaehler(db.verbindung(), text);
                    zaehler.bind(1, konto.id);
                    if (zaehler.executeStep())
                        anzahl = zaehler.getColumn(0).getInt64();
                } catch (const std::exception&) {
                    anzahl = 0; // a table this database lacks counts nothing
                }
                konto.tabellen[tabelle] = anzahl;
            }
        }
    }
    const fs::path wurzel = agent::arbeitsordner_wurzel(zustand.konfig(), std::nullopt);
    nlohmann::json aus = nlohmann::json::array();
    for (const auto& konto : konten) {
        aus.push_back({{"email", konto.email},
                       {"konto", konto.id},
                       {"ordner_bytes", ordner_groesse(wurzel / konto.id)},
                       {"tabellen", konto.tabellen}});
    }
    return aus;
}

std::string als_text(const nlohmann::json& liste) {
    const auto abfragen = zaehl_abfragen();
    std::string text = "email";
    for (const auto& [tabelle, _] : abfragen)
        text += "\t" + tabelle;
    text += "\tordner_bytes\n";
    for (const auto& konto : liste) {
        text += konto.value("email", "");
        const auto& tabellen = konto.contains("tabellen") ? konto["tabellen"] : nlohmann::json::object();
        for (const auto& [tabelle, _] : abfragen)
            text += "\t" + std::to_string(tabellen.value(tabelle, int64_t{0}));
        text += "\t" + std::to_string(konto.value("ordner_bytes", uint64_t{0})) + "\n";
    }
    return text;
}

} // namespace umzug_zaehlen
