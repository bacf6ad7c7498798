// The owner questions and run reports that used to live in files beside the database move into
// their tables once per database.
#include "db/db.hpp"

#include "lib/lib.hpp"

#include <cstdio>
#include <fstream>
#include <iterator>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace ablage {

namespace fs = std::filesystem;

namespace {

constexpr const char* MARKER = "ablage_dateien_import_1";

std::vector<std::string_view> zeilen(std::string_view text) {
    std::vector<std::string_view> aus;
    while (!text.empty()) {
        size_t ende = text.find('\n');
        std::string_view zeile = text.substr(0, ende);
        if (ende != std::string_view::npos && zeile.ends_with('\r'))
            zeile.remove_suffix(1);
        aus.push_back(zeile);
        if (ende == std::string_view::npos)
            break;
        text.remove_prefix(ende + 1);
    }
    return aus;
}

std::string_view trim(std::string_view text) {
    return lib::trimmen(text);
}

std::optional<std::string> text_feld(const nlohmann::json& wert, const char* name) {
    if (!wert.is_object())
        return std::nullopt;
    auto it = wert.find(name);
    if (it == wert.end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

void binden(SQLite::Statement& s, int nr, const std::optional<std::string>& wert) {
    if (wert)
        s.bind(nr, *wert);
    else
        s.bind(nr);
}

uint32_t fragen_importieren(SQLite::Database& v, std::string_view text) {
    uint32_t anzahl = 0;
    std::optional<int64_t> letzte;
    for (std::string_view zeile : zeilen(text)) {
        if (zeile.starts_with('#') || trim(zeile).empty())
            continue;
        if (zeile.size() >= 2 && zeile.starts_with("- ")) {
            std::string_view rest = zeile.substr(2);
            size_t erste = rest.find(" · ");
            size_t zweite = erste == std::string_view::npos ? erste : rest.find(" · ", erste + 4);
            if (zweite != std::string_view::npos) {
                std::string_view zeit = trim(rest.substr(0, erste));
                std::string_view manager = trim(rest.substr(erste + 4, zweite - erste - 4));
                std::string_view frage = trim(rest.substr(zweite + 4));
                std::string ts(zeit);
                if (zeit.size() == 16 && zeit[10] == ' ')
                    ts = std::string(zeit.substr(0, 10)) + "T" + std::string(zeit.substr(11, 5)) + ":00";
                SQLite::Statement einfuegen(
                    v, "INSERT INTO owner_fragen(ts, manager, text, quelle) VALUES (?1,?2,?3,'import')");
                einfuegen.bind(1, ts);
                einfuegen.bind(2, std::string(manager));
                einfuegen.bind(3, std::string(frage));
                einfuegen.exec();
                letzte = v.getLastInsertRowid();
                ++anzahl;
                continue;
            }
        }
        if (!letzte)
            continue;
        SQLite::Statement anhaengen(v, "UPDATE owner_fragen SET text=text || ' ' || ?1 WHERE id=?2");
        anhaengen.bind(1, std::string(trim(zeile)));
        anhaengen.bind(2, *letzte);
        anhaengen.exec();
    }
    return anzahl;
}

void meldung_speichern(SQLite::Database& v, const nlohmann::json& wert) {
    SQLite::Statement einfuegen(v, "INSERT INTO lauf_meldungen(ts, konto_id, lauf_id, nachricht_id, zustand, "
                                   "nutzlast) VALUES (?1,?2,?3,?4,?5,?6)");
    einfuegen.bind(
        1, text_feld(wert, "ende_at").value_or(text_feld(wert, "gestartet_at").value_or(lib::jetzt_text())));
    binden(einfuegen, 2, text_feld(wert, "konto"));
    binden(einfuegen, 3, text_feld(wert, "id"));
    binden(einfuegen, 4, text_feld(wert, "nachricht"));
    binden(einfuegen, 5, text_feld(wert, "zustand"));
    einfuegen.bind(6, wert.dump());
    einfuegen.exec();
}

} // namespace

std::string dateien_importieren(SQLite::Database& v, const fs::path& ordner) {
    try {
        SQLite::Statement probe(v, "SELECT EXISTS(SELECT 1 FROM schema_stand WHERE name=?1)");
        probe.bind(1, MARKER);
        if (!probe.executeStep() || probe.getColumn(0).getInt() != 0)
            return {};
    } catch (const std::exception&) {
        return {}; // tried again at the next open
    }
    const fs::path fragen_datei = ordner / "owner-fragen.md";
    const fs::path meldungen_datei = ordner / "lauf-meldungen.jsonl";
    uint32_t fragen = 0, meldungen = 0, unlesbar = 0;
    bool offen = false;
    try {
        v.exec("SAVEPOINT ablage_import");
        offen = true;
        if (auto text = lib::utf8_datei_lesen(fragen_datei))
            fragen = fragen_importieren(v, *text);
        if (auto text = lib::utf8_datei_lesen(meldungen_datei)) {
            for (std::string_view zeile : zeilen(*text)) {
                if (trim(zeile).empty())
                    continue;
                auto wert = nlohmann::json::parse(zeile, nullptr, false);
                if (wert.is_discarded()) {
                    ++unlesbar;
                    continue;
                }
                meldung_speichern(v, wert);
                ++meldungen;
            }
        }
        v.exec("RELEASE ablage_import");
        offen = false;
    } catch (const std::exception& e) {
        if (offen) {
            try {
                v.exec("ROLLBACK TO ablage_import; RELEASE ablage_import");
            } catch (const std::exception&) {
            }
        }
        std::string zeile =
            fmt::format("ablage: Import: {} (naechster Start versucht es wieder)\n", e.what());
        std::fwrite(zeile.data(), 1, zeile.size(), stderr);
        return {};
    }
    try {
        SQLite::Statement merken(v, "INSERT OR IGNORE INTO schema_stand(name, at) VALUES (?1, ?2)");
        merken.bind(1, MARKER);
        merken.bind(2, lib::jetzt_text());
        merken.exec();
    } catch (const std::exception&) {
    }
    for (const auto& datei : {fragen_datei, meldungen_datei}) {
        std::error_code fehler;
        if (fs::is_regular_file(datei, fehler)) {
            fs::path neu = datei;
            neu += ".importiert";
            fs::rename(datei, neu, fehler);
        }
    }
    try {
        SQLite::Statement log(
            v, "INSERT INTO chat_ordnung_log(ts, schritt, info) VALUES (?1, 'ablage_import', ?2)");
        log.bind(1, lib::jetzt_text());
        log.bind(2, fmt::format("owner_fragen: {}, lauf_meldungen: {}, unlesbare Zeilen: {}", fragen,
                                meldungen, unlesbar));
        log.exec();
    } catch (const std::exception&) {
    }
    return fmt::format("Ablage-Import: {} Fragen, {} Meldungen, {} unlesbare Zeilen", fragen, meldungen,
                       unlesbar);
}

} // namespace ablage
