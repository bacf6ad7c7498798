// Writing plan documents, the plan of a project and the status of a step.
#include "plaene/plaene.hpp"

#include <algorithm>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

#include "ergebnisse/ergebnisse.hpp"
#include "lib/lib.hpp"
#include "verwaltung/verwaltung.hpp"

namespace plaene {

namespace {

constexpr size_t DOKUMENT_MAX = 262144;
constexpr const char* STATUS_LISTE = "offen|laeuft|fertig|blockiert";

bool status_gueltig(std::string_view status) {
    return status == "offen" || status == "laeuft" || status == "fertig" || status == "blockiert";
}

} // namespace

std::optional<std::string> daten_schreiben(db::Datenbank& datenbank, const std::string& artefakt_id,
                                           const std::string& konto_id, const std::string& sammlung,
                                           const std::string& doc_id, const nlohmann::json& wert) {
    const std::string text = wert.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (text.size() > DOKUMENT_MAX)
        return fmt::format("{}/{}: groesser als 256 KB – Schritt teilen", sammlung, doc_id);
    try {
        auto db = datenbank.sperren();
        auto& s =
            db.sql("INSERT INTO artefakt_daten(artefakt_id, sammlung, doc_id, wert, konto_id, geaendert_at) "
                   "VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT(artefakt_id, sammlung, doc_id) DO UPDATE SET "
                   "wert=excluded.wert, geaendert_at=excluded.geaendert_at");
        s.bind(1, artefakt_id);
        s.bind(2, sammlung);
        s.bind(3, doc_id);
        s.bind(4, text);
        s.bind(5, konto_id);
        s.bind(6, lib::jetzt_text());
        s.exec();
    } catch (const std::exception& e) {
        return std::string(e.what());
    }
    return std::nullopt;
}

std::optional<std::string> plan_pruefen(db::Datenbank& datenbank, const std::string& konto_id,
                                        const std::string& name) {
    const auto namen = plaene_auflisten(datenbank, konto_id);
    if (std::find(namen.begin(), namen.end(), name) == namen.end())
        return fmt::format("Plan {} nicht gefunden", name);
    return std::nullopt;
}

Antwort plan_anlegen(db::Datenbank& datenbank, const std::string& konto, const std::string& projekt) {
    // One hold from the lookups to the audit row, so that the name check and the insert do not
    // interleave with another writer.
    auto db = datenbank.sperren();
    auto& v = db.verbindung();
    std::string konto_id, projekt_id, projekt_name;
    try {
        SQLite::Statement s(v, "SELECT id FROM konten WHERE id=?1 OR email_norm=lower(?1)");
        s.bind(1, konto);
        if (!s.executeStep())
            return {false, fmt::format("Konto {} nicht gefunden", konto)};
        konto_id = s.getColumn(0).getString();
    } catch (const std::exception&) {
        return {false, fmt::format("Konto {} nicht gefunden", konto)};
    }
    try {
        SQLite::Statement s(v, "SELECT id, name FROM projekte WHERE konto_id=?1 AND (id=?2 OR name=?2) "
                               "ORDER BY id=?2 DESC LIMIT 1");
        s.bind(1, konto_id);
        s.bind(2, projekt);
        if (!s.executeStep())
            return {false, fmt::format("Projekt {} gibt es bei diesem Konto nicht", projekt)};
        projekt_id = s.getColumn(0).getString();
        projekt_name = s.getColumn(1).getString();
    } catch (const std::exception&) {
        return {false, fmt::format("Projekt {} gibt es bei diesem Konto nicht", projekt)};
    }
    try {
        {
            SQLite::Statement s(v, "SELECT name FROM artefakte WHERE konto_id=?1 AND projekt_id=?2 AND "
                                   "art='plan' ORDER BY erstellt_at LIMIT 1");
            s.bind(1, konto_id);
            s.bind(2, projekt_id);
            if (s.executeStep())
                return {true, s.getColumn(0).getString()};
        }
        const std::string name = ergebnisse::ergebnis_name("plan-" + projekt_name, konto_id);
        {
            SQLite::Statement s(v, "SELECT EXISTS(SELECT 1 FROM artefakte WHERE name=?1)");
            s.bind(1, name);
            if (s.executeStep() && s.getColumn(0).getInt() != 0)
                return {false, fmt::format("Name {} ist schon vergeben", name)};
        }
        SQLite::Statement s(v,
                            "INSERT INTO artefakte(id, name, titel, konto_id, fassung, erstellt_at, "
                            "geaendert_at, beschreibung, gruppe, projekt_id, art) VALUES (?1, ?2, ?3, ?4, 0, "
                            "?5, ?5, '', 'Plan', ?6, 'plan')");
        s.bind(1, lib::zufall_kennung(10));
        s.bind(2, name);
        s.bind(3, "Plan " + projekt_name);
        s.bind(4, konto_id);
        s.bind(5, lib::jetzt_text());
        s.bind(6, projekt_id);
        s.exec();
        verwaltung::protokollieren(v, konto_id, konto_id, "plan_angelegt", name, std::nullopt);
        return {true, name};
    } catch (const std::exception& e) {
        return {false, e.what()};
    }
}

Antwort schritt_setzen(db::Datenbank& datenbank, const std::string& plan, const std::string& schritt,
                       const std::string& status, const std::string& beleg, const std::string& von) {
    if (!status_gueltig(status))
        return {false, fmt::format("status {} unbekannt ({})", status, STATUS_LISTE)};
    auto artefakt = artefakt_nach_name(datenbank, plan);
    if (auto* fehler = std::get_if<std::string>(&artefakt))
        return {false, std::move(*fehler)};
    const auto& a = std::get<Artefakt>(artefakt);
    std::optional<nlohmann::json> wert;
    try {
        auto db = datenbank.sperren();
        auto& s = db.sql("SELECT wert FROM artefakt_daten WHERE artefakt_id=?1 AND sammlung='schritte' AND "
                         "doc_id=?2");
        s.bind(1, a.id);
        s.bind(2, schritt);
        if (s.executeStep()) {
            auto gelesen = nlohmann::json::parse(s.getColumn(0).getString(), nullptr, false);
            wert = gelesen.is_discarded() ? nlohmann::json() : std::move(gelesen);
        }
        s.reset();
    } catch (const std::exception& e) {
        return {false, e.what()};
    }
    if (!wert)
        return {false, fmt::format("Schritt {} gibt es nicht", schritt)};
    if (status == "fertig" && lib::trimmen_unicode(beleg).empty())
        return {false, "fertig nur mit Beleg (was wurde geprueft, mit welchem Ergebnis)"};
    // A step stored as something other than an object cannot carry a status; it is rewritten as one.
    if (!wert->is_object())
        wert = nlohmann::json::object();
    (*wert)["status"] = status;
    if (!beleg.empty())
        (*wert)["beleg"] = beleg;
    (*wert)["von"] = von;
    (*wert)["zeit"] = lib::jetzt_text();
    if (auto fehler = daten_schreiben(datenbank, a.id, a.konto_id, "schritte", schritt, *wert))
        return {false, std::move(*fehler)};
    return {true, fmt::format("{}/{}: {}", plan, schritt, status)};
}

} // namespace plaene
