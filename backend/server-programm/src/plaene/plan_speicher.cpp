// Writing plan documents, the plan of a project and the status of a step.
#include "plaene/plaene.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>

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

bool name_vergeben_auf(SQLite::Database& v, const std::string& name) {
    SQLite::Statement s(v, "SELECT EXISTS(SELECT 1 FROM artefakte WHERE name=?1)");
    s.bind(1, name);
    return s.executeStep() && s.getColumn(0).getInt() != 0;
}

// An id of 1 to 64 bytes, else none.
std::optional<std::string> schritt_id(const nlohmann::json& element) {
    if (!element.is_object())
        return std::nullopt;
    auto it = element.find("id");
    if (it == element.end() || !it->is_string())
        return std::nullopt;
    const auto& id = it->get_ref<const std::string&>();
    if (id.empty() || id.size() > 64)
        return std::nullopt;
    return id;
}

} // namespace

std::variant<bool, std::string> name_vergeben(db::Datenbank& datenbank, const std::string& name) {
    try {
        auto db = datenbank.sperren();
        return name_vergeben_auf(db.verbindung(), name);
    } catch (const std::exception& e) {
        return std::string(e.what());
    }
}

std::variant<Artefakt, std::string> plan_finden(db::Datenbank& datenbank, const std::string& konto_id,
                                                const std::string& name) {
    // One statement: the visibility check and the artefact it lets through are the same row.
    try {
        auto db = datenbank.sperren();
        auto& s = db.sql(
            "SELECT a.id, a.konto_id FROM artefakte a JOIN artefakt_daten d ON d.artefakt_id=a.id AND "
            "d.sammlung='plan' AND d.doc_id='kopf' WHERE a.name=?2 AND (a.konto_id=?1 OR EXISTS(SELECT 1 "
            "FROM artefakt_freigaben f WHERE f.artefakt_id=a.id AND f.konto_id=?1) OR EXISTS(SELECT 1 "
            "FROM konten k WHERE k.id=?1 AND k.rolle='staff' AND k.hauptnutzer=1))");
        s.bind(1, konto_id);
        s.bind(2, name);
        std::optional<Artefakt> a;
        if (s.executeStep())
            a = Artefakt{s.getColumn(0).getString(), s.getColumn(1).getString()};
        s.reset();
        if (a)
            return *a;
    } catch (const std::exception&) {
    }
    return fmt::format("Plan {} nicht gefunden", name);
}

Antwort plan_laden(db::Datenbank& datenbank, const std::string& name, const std::filesystem::path& datei,
                   bool ersetzen) {
    auto gefunden = artefakt_nach_name(datenbank, name);
    if (auto* fehler = std::get_if<std::string>(&gefunden))
        return {false, std::move(*fehler)};
    const Artefakt a = std::get<Artefakt>(gefunden);

    const auto gelesen = lib::datei_lesen(datei);
    if (!gelesen)
        return {false, std::strerror(errno)};
    const std::string& text = *gelesen;
    if (!lib::utf8_gueltig(text))
        return {false, "Datei ist kein gültiges UTF-8"};
    nlohmann::json plan;
    try {
        plan = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        return {false, fmt::format("kein JSON: {}", e.what())};
    }
    if (!plan.is_object() || !plan.contains("kopf") || !plan["kopf"].is_object())
        return {false, "Feld kopf fehlt"};
    if (!plan.contains("schritte") || !plan["schritte"].is_array())
        return {false, "Feld schritte fehlt"};
    const auto& schritte = plan["schritte"];

    std::map<std::string, nlohmann::json> gespeichert;
    for (auto& e : sammlung_lesen(datenbank, a.id, "schritte"))
        gespeichert.emplace(std::move(e.doc_id), std::move(e.wert));
    // Every id of the file, for the dependencies (a step may name a later one).
    std::set<std::string> alle;
    for (const auto& e : schritte)
        if (auto id = schritt_id(e))
            alle.insert(*id);

    std::set<std::string> gesehen;
    int64_t i = 0;
    for (const auto& element : schritte) {
        ++i;
        auto id = schritt_id(element);
        if (!id)
            return {false, fmt::format("Schritt {}: id fehlt", i)};
        if (!gesehen.insert(*id).second)
            return {false, fmt::format("id {} doppelt", *id)};
        if (auto h = element.find("haengt_an"); h != element.end() && h->is_array())
            for (const auto& eintrag : *h) {
                const std::string ziel = eintrag.is_string() ? eintrag.get<std::string>() : std::string();
                if (!alle.contains(ziel))
                    return {false, fmt::format("{}: haengt_an {} gibt es nicht", *id, ziel)};
            }
        nlohmann::json kopie = element;
        kopie["nr"] = i;
        const auto status_it = kopie.find("status");
        const std::string status =
            status_it != kopie.end() && status_it->is_string() ? status_it->get<std::string>() : "offen";
        if (!status_gueltig(status))
            return {false, fmt::format("{}: status {} unbekannt ({})", *id, status, STATUS_LISTE)};
        // A status of another JSON type counts as "offen" and is stored as such.
        if (status_it != kopie.end() && !status_it->is_string() && !status_it->is_null())
            kopie["status"] = status;
        if (!ersetzen) {
            auto alt = gespeichert.find(*id);
            if (alt != gespeichert.end() && alt->second.is_object()) {
                const auto alt_status = alt->second.find("status");
                const bool alt_fertig =
                    alt_status != alt->second.end() && alt_status->is_string() && *alt_status == "fertig";
                if (!(status == "fertig" && !alt_fertig))
                    for (const char* feld : {"status", "beleg", "von", "zeit"})
                        if (auto w = alt->second.find(feld); w != alt->second.end() && !w->is_null())
                            kopie[feld] = *w;
            }
        }
        if (!kopie.contains("status") || kopie["status"].is_null())
            kopie["status"] = "offen";
        if (auto fehler = daten_schreiben(datenbank, a.id, a.konto_id, "schritte", *id, kopie))
            return {false, std::move(*fehler)};
    }
    for (const auto& [doc_id, wert] : gespeichert) {
        if (gesehen.contains(doc_id))
            continue;
        try {
            auto db = datenbank.sperren();
            auto& s = db.sql("DELETE FROM artefakt_daten WHERE artefakt_id=?1 AND sammlung='schritte' AND "
                             "doc_id=?2");
            s.bind(1, a.id);
            s.bind(2, doc_id);
            s.exec();
        } catch (const std::exception&) {
            // A step left behind shows in the plan; the load itself went through.
        }
    }
    nlohmann::json kopf = plan["kopf"];
    kopf["geaendert"] = lib::jetzt_text();
    if (auto fehler = daten_schreiben(datenbank, a.id, a.konto_id, "plan", "kopf", kopf))
        return {false, std::move(*fehler)};
    return {true, fmt::format("{}: {} Schritte geladen", name, schritte.size())};
}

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
        if (name_vergeben_auf(v, name))
            return {false, fmt::format("Name {} ist schon vergeben", name)};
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
    return schritt_setzen(datenbank, std::get<Artefakt>(artefakt), plan, schritt, status, beleg, von);
}

Antwort schritt_setzen(db::Datenbank& datenbank, const Artefakt& a, const std::string& plan,
                       const std::string& schritt, const std::string& status, const std::string& beleg,
                       const std::string& von) {
    if (!status_gueltig(status))
        return {false, fmt::format("status {} unbekannt ({})", status, STATUS_LISTE)};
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
