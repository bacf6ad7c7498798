// The definitions of a project as the web interface sees them: their views, list, save, delete and
// check, the secret webhook address of a workflow, and the two ways of starting a run from outside
// the run loop (by hand and by webhook).
#include <cmath>
#include <fstream>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <openssl/crypto.h>

#include "lib/lib.hpp"
#include "workflows/api_intern.hpp"
#include "workflows/workflows.hpp"
#include "zugang/zugang.hpp"

namespace workflows {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// A webhook body becomes the run's input up to this many characters.
constexpr size_t WEBHOOK_EINGABE_MAX = 20000;

json oder_null(const std::optional<std::string>& wert) {
    return wert ? json(*wert) : json(nullptr);
}
json oder_null(const std::optional<int64_t>& wert) {
    return wert ? json(*wert) : json(nullptr);
}

json schritt_ansicht_definition(const WorkflowSchritt& s) {
    json j = json::object();
    j["id"] = s.id;
    j["auftrag"] = s.auftrag;
    j["typ"] = oder_null(s.typ);
    j["anbieter"] = oder_null(s.anbieter);
    j["modell"] = oder_null(s.modell);
    if (s.wenn)
        j["wenn"] = {{"schritt", s.wenn->schritt},
                     {"enthaelt", oder_null(s.wenn->enthaelt)},
                     {"nicht_enthaelt", oder_null(s.wenn->nicht_enthaelt)}};
    else
        j["wenn"] = nullptr;
    j["schleife"] = s.fuer_jeden.art != FuerJeden::keiner;
    switch (s.bei_fehler.art) {
    case BeiFehler::abbrechen:
        j["bei_fehler"] = "abbrechen";
        break;
    case BeiFehler::weiter:
        j["bei_fehler"] = "weiter";
        break;
    case BeiFehler::wiederholen:
        j["bei_fehler"] = {{"wiederholen", s.bei_fehler.anzahl}};
        break;
    }
    return j;
}

std::string fehler_text(const WorkflowFehler& f) {
    return fmt::format("Zeile {}: {}", f.zeile, f.meldung);
}

fs::path definitionen(const fs::path& projekt) {
    return projekt / ".zelta" / "workflows";
}

std::string adresse(const std::string& id, const std::string& geheimnis) {
    return fmt::format("/api/v1/webhook/{}/{}", id, geheimnis);
}

// The body of the save and check routes.
struct Text {
    std::string text;
    std::optional<std::string> name;
};
Text text_lesen(const http::Anfrage& anfrage) {
    const json k = http::json_koerper(anfrage);
    const json& o = lib::json_objekt(k);
    return {lib::text_feld(o, "text"), lib::text_feld_opt(o, "name")};
}

} // namespace

std::string konto_pruefen(const http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    return sitzung::sitzung_pruefen(anfrage, zustand).konto.id;
}

json workflow_ansicht(const Workflow& w) {
    json j = json::object();
    j["name"] = w.name;
    j["beschreibung"] = w.beschreibung;
    j["zweig"] = w.zweig;
    j["budget"] = {{"tokens", oder_null(w.budget.tokens)},
                   {"sekunden", oder_null(w.budget.sekunden)},
                   {"agenten", oder_null(w.budget.agenten)},
                   {"kosten_usd", w.budget.kosten_usd && std::isfinite(*w.budget.kosten_usd)
                                      ? json(*w.budget.kosten_usd)
                                      : json(nullptr)}};
    j["ausloeser"] = {{"push", w.ausloeser.push},
                      {"dateien", w.ausloeser.dateien},
                      {"webhook", w.ausloeser.webhook},
                      {"nach", oder_null(w.ausloeser.nach)}};
    json schritte = json::array();
    for (const auto& s : w.schritte)
        schritte.push_back(schritt_ansicht_definition(s));
    j["schritte"] = std::move(schritte);
    j["ausgabe"] = w.ausgabe;
    return j;
}

json budget_ansicht(const Workflow& w) {
    json v = workflow_ansicht(w);
    auto it = v.find("budget");
    return it == v.end() ? json(nullptr) : *it;
}

http::Antwort format_fehler_antwort(const WorkflowFehler& f) {
    return http::Antwort::json(
        {{"fehler", "workflow_format"}, {"meldung", fehler_text(f)}, {"zeile", f.zeile}}, 400);
}

json format_fehler_ansicht(const WorkflowFehler& f) {
    return {{"zeile", f.zeile}, {"meldung", f.meldung}, {"text", fehler_text(f)}};
}

std::optional<std::string> webhook_holen(SQLite::Database& verbindung,
                                         const ereignisse::ServerZustand& zustand,
                                         const std::string& konto_id, const std::string& projekt_id,
                                         const std::string& workflow, bool anlegen) {
    std::optional<std::string> vorhanden_id;
    {
        SQLite::Statement s(verbindung,
                            "SELECT id, geheimnis FROM workflow_haken WHERE projekt_id=?1 AND workflow=?2");
        s.bind(1, projekt_id);
        s.bind(2, workflow);
        if (s.executeStep()) {
            vorhanden_id = s.getColumn(0).getString();
            if (auto offen = geheim::oeffnen(*zustand.schluessel, s.getColumn(1).getString()))
                return adresse(*vorhanden_id, *offen);
        }
    }
    if (!anlegen)
        return std::nullopt;
    // The secret is shown in every list, so it is kept openable, but sealed: a copy of the database
    // alone starts nothing.
    const std::string geheimnis = lib::zufall_kennung(24);
    const std::string versiegelt = geheim::versiegeln(*zustand.schluessel, geheimnis);
    if (vorhanden_id) {
        // A secret that no longer opens (another server key) gets a new one under the same id.
        SQLite::Statement s(verbindung, "UPDATE workflow_haken SET geheimnis=?1 WHERE id=?2");
        s.bind(1, versiegelt);
        s.bind(2, *vorhanden_id);
        s.exec();
        return adresse(*vorhanden_id, geheimnis);
    }
    const std::string id = lib::zufall_kennung(8);
    SQLite::Statement s(verbindung,
                        "INSERT INTO workflow_haken(id, konto_id, projekt_id, workflow, geheimnis) "
                        "VALUES (?1,?2,?3,?4,?5)");
    s.bind(1, id);
    s.bind(2, konto_id);
    s.bind(3, projekt_id);
    s.bind(4, workflow);
    s.bind(5, versiegelt);
    s.exec();
    return adresse(id, geheimnis);
}

http::Antwort workflows_liste(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    const std::string konto = konto_pruefen(anfrage, zustand);
    const std::string projekt_id = anfrage.param("id");
    const ProjektOrdner projekt = projekt_ordner_lesen(zustand, konto, projekt_id);
    json liste = json::array();
    for (const auto& e : workflows_lesen(projekt.ordner)) {
        json eintrag = {
            {"name", e.name}, {"text", e.text}, {"datei", fmt::format(".zelta/workflows/{}.json", e.name)}};
        if (const auto* f = std::get_if<WorkflowFehler>(&e.ergebnis)) {
            eintrag["fehler"] = format_fehler_ansicht(*f);
        } else {
            const auto& w = std::get<Workflow>(e.ergebnis);
            eintrag["workflow"] = workflow_ansicht(w);
            if (w.ausloeser.webhook) {
                // Only a save through the route makes the hook: looking at a list writes nothing.
                try {
                    auto db = zustand.db();
                    eintrag["webhook"] =
                        oder_null(webhook_holen(db.verbindung(), zustand, konto, projekt_id, e.name, false));
                } catch (const SQLite::Exception& f) {
                    throw lib::datenbank_fehler(f.what(), f.getErrorCode());
                }
            }
        }
        try {
            auto db = zustand.db();
            SQLite::Statement s(
                db.verbindung(),
                fmt::format("SELECT {} FROM workflow_laeufe l JOIN projekte p ON p.id=l.projekt_id WHERE "
                            "l.projekt_id=?1 AND l.workflow=?2 ORDER BY l.start_at DESC LIMIT 1",
                            LAUF_SPALTEN));
            s.bind(1, projekt_id);
            s.bind(2, e.name);
            eintrag["letzter_lauf"] = s.executeStep() ? lauf_ansicht(s) : json(nullptr);
        } catch (const SQLite::Exception& f) {
            throw lib::datenbank_fehler(f.what(), f.getErrorCode());
        } catch (const std::runtime_error& f) {
            throw lib::datenbank_fehler(f.what());
        }
        liste.push_back(std::move(eintrag));
    }
    return http::Antwort::json({{"workflows", std::move(liste)}});
}

http::Antwort workflow_speichern(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    const std::string konto = konto_pruefen(anfrage, zustand);
    const std::string projekt_id = anfrage.param("id");
    const std::string name = anfrage.param("name");
    const Text body = text_lesen(anfrage);
    if (!name_gueltig(name))
        throw lib::fehler_ungueltig("name_ungueltig", "Name: nur a-z, 0-9, - und _.");
    const ProjektOrdner projekt = projekt_ordner_lesen(zustand, konto, projekt_id);
    auto gelesen = definition_lesen(name, body.text);
    if (const auto* f = std::get_if<WorkflowFehler>(&gelesen))
        return format_fehler_antwort(*f);
    const Workflow& w = std::get<Workflow>(gelesen);
    const fs::path ordner = definitionen(projekt.ordner);
    std::error_code ec;
    fs::create_directories(ordner, ec);
    if (ec)
        throw lib::Fehler(500, "intern", ec.message());
    {
        std::ofstream aus(ordner / (name + ".json"), std::ios::binary | std::ios::trunc);
        aus.write(body.text.data(), static_cast<std::streamsize>(body.text.size()));
        aus.close();
        if (!aus)
            throw lib::Fehler(500, "intern", std::error_code(errno, std::generic_category()).message());
    }
    if (w.ausloeser.webhook) {
        try {
            auto db = zustand.db();
            webhook_holen(db.verbindung(), zustand, konto, projekt_id, name, true);
        } catch (const SQLite::Exception& f) {
            throw lib::datenbank_fehler(f.what(), f.getErrorCode());
        }
    }
    lauf_melden(zustand, konto, "");
    return http::Antwort::json({{"ok", true}, {"workflow", workflow_ansicht(w)}});
}

http::Antwort workflow_loeschen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    const std::string konto = konto_pruefen(anfrage, zustand);
    const std::string projekt_id = anfrage.param("id");
    const std::string name = anfrage.param("name");
    const ProjektOrdner projekt = projekt_ordner_lesen(zustand, konto, projekt_id);
    if (!name_gueltig(name))
        throw lib::fehler_nicht_gefunden();
    std::error_code ec;
    if (!fs::remove(definitionen(projekt.ordner) / (name + ".json"), ec) || ec)
        throw lib::fehler_nicht_gefunden();
    try {
        auto db = zustand.db();
        auto& s = db.sql("DELETE FROM workflow_haken WHERE projekt_id=?1 AND workflow=?2");
        s.bind(1, projekt_id);
        s.bind(2, name);
        s.exec();
    } catch (const SQLite::Exception& f) {
        throw lib::datenbank_fehler(f.what(), f.getErrorCode());
    }
    lauf_melden(zustand, konto, "");
    return http::Antwort::json({{"ok", true}});
}

http::Antwort workflow_pruefen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    konto_pruefen(anfrage, zustand);
    const Text body = text_lesen(anfrage);
    auto gelesen = definition_lesen(body.name.value_or("workflow"), body.text);
    if (const auto* f = std::get_if<WorkflowFehler>(&gelesen))
        return format_fehler_antwort(*f);
    return http::Antwort::json({{"ok", true}, {"workflow", workflow_ansicht(std::get<Workflow>(gelesen))}});
}

http::Antwort starten(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand,
                      const AuftragSenden& senden) {
    const std::string konto = konto_pruefen(anfrage, zustand);
    const json k = http::json_koerper(anfrage);
    const json& o = lib::json_objekt(k);
    const std::string eingabe = lib::text_feld_opt(o, "eingabe").value_or("");
    const auto quelle = lib::text_feld_opt(o, "quelle");
    const std::string lauf = lauf_starten(zustand, konto, anfrage.param("id"), anfrage.param("name"), eingabe,
                                          quelle == "cowork" ? "cowork" : "hand", senden);
    return http::Antwort::json({{"lauf", lauf}}, 202);
}

http::Antwort webhook_starten(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand,
                              const AuftragSenden& senden) {
    if (!lib::utf8_gueltig(anfrage.koerper))
        throw lib::TextFehler(400, "Der Text der Anfrage ist kein gültiges UTF-8.");
    std::string konto, projekt_id, workflow, versiegelt;
    try {
        auto db = zustand.db();
        auto& s = db.sql("SELECT konto_id, projekt_id, workflow, geheimnis FROM workflow_haken WHERE id=?1");
        s.bind(1, anfrage.param("id"));
        if (!s.executeStep())
            throw lib::fehler_verboten();
        konto = s.getColumn(0).getString();
        projekt_id = s.getColumn(1).getString();
        workflow = s.getColumn(2).getString();
        versiegelt = s.getColumn(3).getString();
    } catch (const SQLite::Exception& f) {
        throw lib::datenbank_fehler(f.what(), f.getErrorCode());
    }
    // Digests of equal length compared whole: the time of the answer says nothing about how much of
    // a guessed secret was right.
    const auto gespeichert = geheim::oeffnen(*zustand.schluessel, versiegelt);
    const std::string soll = lib::sha256_hex(gespeichert.value_or(""));
    const std::string ist = lib::sha256_hex(anfrage.param("geheimnis"));
    if (!gespeichert || CRYPTO_memcmp(soll.data(), ist.data(), soll.size()) != 0)
        throw lib::fehler_verboten();
    const ProjektOrdner projekt = projekt_ordner_lesen(zustand, konto, projekt_id);
    const Workflow w = workflow_laden(projekt.ordner, workflow);
    if (!w.ausloeser.webhook)
        throw lib::fehler_verboten();
    const std::string lauf =
        lauf_starten(zustand, konto, projekt_id, workflow,
                     lib::zeichen_anfang(anfrage.koerper, WEBHOOK_EINGABE_MAX), "webhook", senden);
    return http::Antwort::json({{"lauf", lauf}}, 202);
}

} // namespace workflows
