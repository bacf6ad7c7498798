// The read and stop side of workflow runs: the account's recent runs, one run with the state of each
// step of its stored definition, and the stops of a whole run or of one agent.
#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

#include "lib/lib.hpp"
#include "workflows/api_intern.hpp"
#include "workflows/workflows.hpp"

namespace workflows {

using json = nlohmann::json;

namespace {

constexpr const char* STOPP_GRUND = "Gestoppt (Not-Aus, Aufgaben- oder Bildschirm-Stopp)";

json text_oder_null(SQLite::Statement& s, int i) {
    auto c = s.getColumn(i);
    return c.isNull() ? json(nullptr) : json(c.getString());
}

json schritt_zeile(SQLite::Statement& s) {
    json j = json::object();
    j["id"] = s.getColumn(0).getString();
    j["schritt"] = s.getColumn(1).getString();
    j["nr"] = s.getColumn(2).getInt64();
    j["eintrag"] = text_oder_null(s, 3);
    j["zustand"] = s.getColumn(4).getString();
    j["versuch"] = s.getColumn(5).getInt64();
    j["chat_id"] = text_oder_null(s, 6);
    j["nachricht_id"] = text_oder_null(s, 7);
    j["ergebnis"] = text_oder_null(s, 8);
    j["fehler"] = text_oder_null(s, 9);
    j["protokoll"] = s.getColumn(10).getString();
    j["tokens_ein"] = s.getColumn(11).getInt64();
    j["tokens_aus"] = s.getColumn(12).getInt64();
    j["kosten_mikro"] = s.getColumn(13).getInt64();
    j["start_at"] = text_oder_null(s, 14);
    j["ende_at"] = text_oder_null(s, 15);
    return j;
}

int64_t ganz_oder_null(const json& j, const char* name) {
    auto it = j.find(name);
    return it != j.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

// The display state of a definition step from its rows (the latest row of each entry counts, any
// row waiting for the user or working wins).
json schritt_ansicht(const WorkflowSchritt& s, const std::vector<json>& zeilen, bool laeuft) {
    std::vector<json> eigene;
    std::map<std::string, std::string> je_eintrag;
    bool braucht = false, arbeitet = false;
    int64_t tokens = 0, kosten = 0;
    for (const auto& z : zeilen) {
        if (!z["schritt"].is_string() || z["schritt"].get<std::string>() != s.id)
            continue;
        const std::string zustand = z["zustand"].is_string() ? z["zustand"].get<std::string>() : "";
        braucht = braucht || zustand == "braucht_dich";
        arbeitet = arbeitet || zustand == "arbeitet";
        je_eintrag[z["eintrag"].is_string() ? z["eintrag"].get<std::string>() : ""] = zustand;
        tokens += ganz_oder_null(z, "tokens_ein") + ganz_oder_null(z, "tokens_aus");
        kosten += ganz_oder_null(z, "kosten_mikro");
        eigene.push_back(z);
    }
    auto alle = [&](std::string_view w) {
        for (const auto& [_, z] : je_eintrag)
            if (z != w)
                return false;
        return true;
    };
    auto eines = [&](std::string_view w) {
        for (const auto& [_, z] : je_eintrag)
            if (z == w)
                return true;
        return false;
    };
    std::string zustand;
    if (eigene.empty())
        zustand = laeuft ? "wartet" : "uebersprungen";
    else if (braucht)
        zustand = "braucht_dich";
    else if (arbeitet)
        zustand = "arbeitet";
    else if (alle("uebersprungen"))
        zustand = "uebersprungen";
    else if (alle("fertig"))
        zustand = "fertig";
    else if (eines("fehler"))
        zustand = "fehler";
    else if (eines("fertig"))
        zustand = "fertig";
    else
        zustand = "gestoppt";
    json bedingung = nullptr;
    if (s.wenn)
        bedingung = s.wenn->enthaelt ? fmt::format("{} enthält „{}“", s.wenn->schritt, *s.wenn->enthaelt)
                                     : fmt::format("{} enthält nicht „{}“", s.wenn->schritt,
                                                   s.wenn->nicht_enthaelt.value_or(""));
    return {{"id", s.id},
            {"typ", s.typ.value_or("")},
            {"anbieter", s.anbieter ? json(*s.anbieter) : json(nullptr)},
            {"modell", s.modell ? json(*s.modell) : json(nullptr)},
            {"zustand", zustand},
            {"schleife", s.fuer_jeden.art != FuerJeden::keiner},
            {"bedingung", std::move(bedingung)},
            {"tokens", tokens},
            {"kosten_mikro", kosten},
            {"agenten", std::move(eigene)}};
}

json lauf_mit_schritten(SQLite::Database& verbindung, const std::string& konto_id,
                        const std::string& lauf_id) {
    try {
        SQLite::Statement l(
            verbindung,
            fmt::format("SELECT {} FROM workflow_laeufe l JOIN projekte p ON p.id=l.projekt_id WHERE "
                        "l.id=?1 AND l.konto_id=?2",
                        LAUF_SPALTEN));
        l.bind(1, lauf_id);
        l.bind(2, konto_id);
        if (!l.executeStep())
            throw lib::fehler_nicht_gefunden();
        json lauf = lauf_ansicht(l);
        const std::string definition = l.getColumn(16).getString();
        const auto gelesen = definition_lesen(
            lauf["workflow"].is_string() ? lauf["workflow"].get<std::string>() : "", definition);
        SQLite::Statement s(
            verbindung, "SELECT id, schritt, nr, eintrag, zustand, versuch, chat_id, nachricht_id, ergebnis, "
                        "fehler, protokoll, tokens_ein, tokens_aus, kosten_mikro, start_at, ende_at FROM "
                        "workflow_schritte WHERE lauf_id=?1 ORDER BY nr, start_at, rowid");
        s.bind(1, lauf_id);
        std::vector<json> zeilen;
        while (s.executeStep())
            zeilen.push_back(schritt_zeile(s));
        const bool laeuft = lauf["zustand"] == "laeuft";
        json schritte = json::array();
        json budget = nullptr;
        if (const auto* w = std::get_if<Workflow>(&gelesen)) {
            for (const auto& schritt : w->schritte)
                schritte.push_back(schritt_ansicht(schritt, zeilen, laeuft));
            budget = budget_ansicht(*w);
        }
        lauf["schritte"] = std::move(schritte);
        lauf["budget"] = std::move(budget);
        return lauf;
    } catch (const SQLite::Exception& f) {
        throw lib::datenbank_fehler(f.what(), f.getErrorCode());
    } catch (const std::runtime_error& f) {
        throw lib::datenbank_fehler(f.what());
    }
}

template <class Binden> void aendern(ereignisse::ServerZustand& zustand, const char* sql, Binden binden) {
    try {
        auto db = zustand.db();
        auto& s = db.sql(sql);
        binden(s);
        s.exec();
    } catch (const SQLite::Exception& f) {
        throw lib::datenbank_fehler(f.what(), f.getErrorCode());
    }
}

void lauf_stoppen(ereignisse::ServerZustand& zustand, const std::string& konto_id,
                  const std::string& lauf_id) {
    std::string vorher;
    try {
        auto db = zustand.db();
        auto& s = db.sql("SELECT zustand FROM workflow_laeufe WHERE id=?1 AND konto_id=?2");
        s.bind(1, lauf_id);
        s.bind(2, konto_id);
        if (!s.executeStep())
            throw lib::fehler_nicht_gefunden();
        vorher = s.getColumn(0).getString();
    } catch (const SQLite::Exception& f) {
        throw lib::datenbank_fehler(f.what(), f.getErrorCode());
    }
    if (auto steuerung = laufsteuerung_finden(lauf_id)) {
        // The mark comes first: a step that sees its answer end already finds it.
        steuerung->nutzer_stopp.store(true);
        for (const auto& chat : steuerung->chats_kopieren())
            laufzeit::antwort_abbrechen(zustand, chat, STOPP_GRUND);
    }
    if (vorher == "laeuft" || vorher == "braucht_dich") {
        aendern(zustand,
                "UPDATE workflow_laeufe SET zustand='gestoppt', meldung=COALESCE(meldung, 'Vom Nutzer "
                "gestoppt.'), "
                "ende_at=COALESCE(ende_at, ?1) WHERE id=?2",
                [&](SQLite::Statement& s) {
                    s.bind(1, lib::jetzt_text());
                    s.bind(2, lauf_id);
                });
        aendern(zustand,
                "UPDATE workflow_schritte SET zustand='gestoppt', ende_at=?1 WHERE lauf_id=?2 AND zustand IN "
                "('arbeitet','braucht_dich','wartet')",
                [&](SQLite::Statement& s) {
                    s.bind(1, lib::jetzt_text());
                    s.bind(2, lauf_id);
                });
    }
    lauf_melden(zustand, konto_id, lauf_id);
}

} // namespace

http::Antwort laeufe_liste(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    const std::string konto = konto_pruefen(anfrage, zustand);
    json laeufe = json::array();
    try {
        auto db = zustand.db();
        SQLite::Statement s(
            db.verbindung(),
            fmt::format("SELECT {} FROM workflow_laeufe l JOIN projekte p ON p.id=l.projekt_id WHERE "
                        "l.konto_id=?1 ORDER BY l.start_at DESC LIMIT 50",
                        LAUF_SPALTEN));
        s.bind(1, konto);
        while (s.executeStep())
            laeufe.push_back(lauf_ansicht(s));
    } catch (const SQLite::Exception& f) {
        throw lib::datenbank_fehler(f.what(), f.getErrorCode());
    } catch (const std::runtime_error& f) {
        throw lib::datenbank_fehler(f.what());
    }
    return http::Antwort::json({{"laeufe", std::move(laeufe)}});
}

http::Antwort lauf_anzeigen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    const std::string konto = konto_pruefen(anfrage, zustand);
    auto db = zustand.db();
    return http::Antwort::json(lauf_mit_schritten(db.verbindung(), konto, anfrage.param("id")));
}

http::Antwort lauf_stopp_posten(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    const std::string konto = konto_pruefen(anfrage, zustand);
    lauf_stoppen(zustand, konto, anfrage.param("id"));
    return http::Antwort::json({{"ok", true}});
}

http::Antwort schritt_stopp_posten(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    const std::string konto = konto_pruefen(anfrage, zustand);
    const std::string zeile = anfrage.param("id");
    std::string lauf_id;
    try {
        auto db = zustand.db();
        auto& s =
            db.sql("SELECT s.lauf_id FROM workflow_schritte s JOIN workflow_laeufe l ON l.id=s.lauf_id WHERE "
                   "s.id=?1 AND l.konto_id=?2");
        s.bind(1, zeile);
        s.bind(2, konto);
        if (!s.executeStep())
            throw lib::fehler_nicht_gefunden();
        lauf_id = s.getColumn(0).getString();
    } catch (const SQLite::Exception& f) {
        throw lib::datenbank_fehler(f.what(), f.getErrorCode());
    }
    bool lief = false;
    if (auto steuerung = laufsteuerung_finden(lauf_id)) {
        {
            std::lock_guard g(steuerung->gestoppt_sperre);
            steuerung->gestoppte_schritte.insert(zeile);
        }
        std::optional<std::string> chat;
        {
            std::lock_guard g(steuerung->chats_sperre);
            if (auto it = steuerung->chats.find(zeile); it != steuerung->chats.end())
                chat = it->second;
        }
        if (chat)
            lief = laufzeit::antwort_abbrechen(zustand, *chat, STOPP_GRUND);
    }
    lauf_melden(zustand, konto, lauf_id);
    return http::Antwort::json({{"ok", true}, {"lief", lief}});
}

} // namespace workflows
