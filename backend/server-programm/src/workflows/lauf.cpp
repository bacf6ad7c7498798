// The start of a workflow run and what every run leaves: the project lookup, the run row, the
// steering record in the process-wide registry and the event that tells the web interface.
#include <thread>
#include <unordered_map>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

#include "lib/lib.hpp"
#include "workflows/lauf_intern.hpp"
#include "workflows/workflows.hpp"

namespace workflows {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

struct Register {
    std::mutex sperre;
    std::unordered_map<std::string, std::shared_ptr<LaufSteuerung>> laeufe;
};
Register& laufregister() {
    static Register* r = new Register(); // never destroyed: detached run threads may outlive it
    return *r;
}

json text_oder_null(SQLite::Statement& zeile, int spalte) {
    auto c = zeile.getColumn(spalte);
    return c.isNull() ? json(nullptr) : json(c.getString());
}

std::string text_spalte(SQLite::Statement& zeile, int spalte) {
    auto c = zeile.getColumn(spalte);
    if (c.isNull())
        throw std::runtime_error(fmt::format("Spalte {} ist NULL", zeile.getColumnName(spalte)));
    return c.getString();
}

} // namespace

void laufsteuerung_eintragen(const std::string& lauf_id, std::shared_ptr<LaufSteuerung> steuerung) {
    auto& r = laufregister();
    std::lock_guard g(r.sperre);
    r.laeufe[lauf_id] = std::move(steuerung);
}

void laufsteuerung_entfernen(const std::string& lauf_id) {
    auto& r = laufregister();
    std::lock_guard g(r.sperre);
    r.laeufe.erase(lauf_id);
}

std::shared_ptr<LaufSteuerung> laufsteuerung_finden(const std::string& lauf_id) {
    auto& r = laufregister();
    std::lock_guard g(r.sperre);
    auto it = r.laeufe.find(lauf_id);
    return it == r.laeufe.end() ? nullptr : it->second;
}

std::vector<std::string> LaufSteuerung::chats_kopieren() {
    std::lock_guard g(chats_sperre);
    std::vector<std::string> aus;
    aus.reserve(chats.size());
    for (const auto& [_, chat] : chats)
        aus.push_back(chat);
    return aus;
}

ProjektOrdner projekt_ordner_lesen(ereignisse::ServerZustand& zustand, const std::string& konto_id,
                                   const std::string& projekt_id) {
    ProjektOrdner p;
    std::string ordner;
    try {
        auto db = zustand.db();
        auto& s = db.sql("SELECT name, ordner FROM projekte WHERE id=?1 AND konto_id=?2");
        s.bind(1, projekt_id);
        s.bind(2, konto_id);
        if (!s.executeStep())
            throw lib::fehler_nicht_gefunden();
        p.name = text_spalte(s, 0);
        ordner = text_spalte(s, 1);
    } catch (const SQLite::Exception& e) {
        throw lib::datenbank_fehler(e.what(), e.getErrorCode());
    } catch (const std::runtime_error& e) {
        throw lib::datenbank_fehler(e.what());
    }
    // An absolute folder replaces the root when joined.
    p.ordner = arbeitswurzel(zustand, konto_id) / fs::path(ordner);
    return p;
}

json lauf_ansicht(SQLite::Statement& zeile) {
    json j = json::object();
    j["id"] = text_spalte(zeile, 0);
    j["projekt_id"] = text_spalte(zeile, 1);
    j["workflow"] = text_spalte(zeile, 2);
    j["quelle"] = text_spalte(zeile, 3);
    j["eingabe"] = text_spalte(zeile, 4);
    j["zustand"] = text_spalte(zeile, 5);
    j["ausgabe"] = text_oder_null(zeile, 6);
    j["meldung"] = text_oder_null(zeile, 7);
    j["hinweis"] = text_oder_null(zeile, 8);
    j["zweig_id"] = text_oder_null(zeile, 9);
    j["tokens"] = zeile.getColumn(10).getInt64();
    j["kosten_mikro"] = zeile.getColumn(11).getInt64();
    j["agenten"] = zeile.getColumn(12).getInt64();
    j["start_at"] = text_spalte(zeile, 13);
    j["ende_at"] = text_oder_null(zeile, 14);
    j["projekt"] = text_spalte(zeile, 15);
    // The stored definition is read by the run detail only; its NULL is still a broken row.
    text_spalte(zeile, 16);
    return j;
}

void lauf_melden(const ereignisse::ServerZustand& zustand, const std::string& konto_id,
                 const std::string& lauf_id) {
    ereignisse::senden(zustand, konto_id, json{{"art", "workflow"}, {"stand", true}, {"lauf", lauf_id}});
}

LaufOrt lauf_ort_waehlen(ereignisse::ServerZustand& zustand, const std::string& konto_id,
                         const std::string& projekt_id, const std::string& lauf_id, const Workflow& workflow,
                         const fs::path& projekt_ordner) {
    if (!workflow.zweig)
        return LaufOrt{projekt_ordner, std::nullopt};
    NeuerZweig z =
        zweig_anlegen(zustand, konto_id, projekt_id, "workflow", lauf_id, "Workflow " + workflow.name);
    return LaufOrt{std::move(z.ordner), std::move(z.id)};
}

std::string lauf_starten(ereignisse::ServerZustand& zustand, const std::string& konto_id,
                         const std::string& projekt_id, const std::string& workflow,
                         const std::string& eingabe, const std::string& quelle, const AuftragSenden& senden) {
    return lauf_starten_in_kette(zustand, konto_id, projekt_id, workflow, eingabe, quelle, senden, {});
}

std::string lauf_starten_in_kette(ereignisse::ServerZustand& zustand, const std::string& konto_id,
                                  const std::string& projekt_id, const std::string& workflow,
                                  const std::string& eingabe, const std::string& quelle,
                                  const AuftragSenden& senden, std::vector<std::string> kette) {
    {
        auto db = zustand.db();
        if (laufzeit::not_aus_aktiv(db.verbindung(), konto_id))
            throw lib::Fehler(423, "not_aus", "Not-Aus ist an: Agenten laufen nicht.");
    }
    const ProjektOrdner projekt = projekt_ordner_lesen(zustand, konto_id, projekt_id);
    Workflow w = workflow_laden(projekt.ordner, workflow);
    {
        auto db = zustand.db();
        for (const auto& s : w.schritte)
            if (s.typ && !agenten_typ_nach_name(db.verbindung(), konto_id, projekt_id, *s.typ))
                throw lib::fehler_ungueltig(
                    "typ_fehlt", fmt::format("Schritt „{}“: Agenten-Typ „{}“ gibt es nicht.", s.id, *s.typ));
    }
    const std::string lauf_id = lib::zufall_kennung(8);
    LaufOrt ort = lauf_ort_waehlen(zustand, konto_id, projekt_id, lauf_id, w, projekt.ordner);
    // Kept as it stood at the start, always from the project folder; an unreadable file is no reason
    // to refuse the run.
    const std::string definition =
        lib::utf8_datei_lesen(projekt.ordner / ".zelta" / "workflows" / (workflow + ".json")).value_or("");
    std::string eingabe_getrimmt = lib::trimmen_unicode(eingabe);
    try {
        auto db = zustand.db();
        auto& s =
            db.sql("INSERT INTO workflow_laeufe(id, konto_id, projekt_id, workflow, quelle, eingabe, "
                   "definition, zustand, zweig_id, start_at) VALUES (?1,?2,?3,?4,?5,?6,?7,'laeuft',?8,?9)");
        s.bind(1, lauf_id);
        s.bind(2, konto_id);
        s.bind(3, projekt_id);
        s.bind(4, workflow);
        s.bind(5, quelle);
        s.bind(6, eingabe_getrimmt);
        s.bind(7, definition);
        db::binden(s, 8, ort.zweig_id);
        s.bind(9, lib::jetzt_text());
        s.exec();
    } catch (const SQLite::Exception& e) {
        throw lib::datenbank_fehler(e.what(), e.getErrorCode());
    }
    auto steuerung = std::make_shared<LaufSteuerung>();
    steuerung->kette = std::move(kette);
    laufsteuerung_eintragen(lauf_id, steuerung);
    if (w.budget.sekunden)
        zeitgrenze_ueberwachen(zustand, lauf_id, *w.budget.sekunden, steuerung);
    // The loop waits for agents for as long as they work, so it gets a thread of its own rather than
    // a place in the worker pool.
    std::thread([zustand, konto_id, projekt_id, lauf_id, eingabe = std::move(eingabe_getrimmt),
                 w = std::move(w), ordner = std::move(ort.ordner), steuerung, senden]() mutable {
        try {
            lauf_ausfuehren(std::move(zustand), konto_id, projekt_id, lauf_id, eingabe, w, ordner, steuerung,
                            senden);
        } catch (const std::exception& e) {
            // No thread may take the server down; the row stays open until the next start repairs it.
            laufsteuerung_entfernen(lauf_id);
            std::fputs(fmt::format("workflow {} (lauf {}): {}\n", w.name, lauf_id, e.what()).c_str(), stderr);
        }
    }).detach();
    lauf_melden(zustand, konto_id, lauf_id);
    return lauf_id;
}

} // namespace workflows
