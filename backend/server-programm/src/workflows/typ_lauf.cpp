// A manager's order to an agent type: the helper chat set up from the type, the order as its first
// message, and the wait for that answer, which gives up after the limit while the run goes on.
#include <algorithm>
#include <filesystem>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

#include "kontrolle/kontrolle.hpp"
#include "lib/lib.hpp"
#include "modelle/modelle.hpp"
#include "werkzeuge/werkzeuge.hpp"
#include "workflows/workflows.hpp"

namespace workflows {

namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// What the first look of a delegation found for the type road.
struct TypFund {
    std::string konto_id;
    std::optional<std::string> projekt_id;
    std::optional<std::string> ordner;
    json typ;
};

std::optional<TypFund> typ_finden(ereignisse::ServerZustand& zustand, const std::string& manager_id,
                                  const std::string& helfer) {
    auto db = zustand.db();
    auto& v = db.verbindung();
    TypFund fund;
    try {
        SQLite::Statement s(v, "SELECT konto_id FROM agenten WHERE id=?1");
        s.bind(1, manager_id);
        if (!s.executeStep())
            return std::nullopt;
        fund.konto_id = s.getColumn(0).getString();
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // A helper of that name always wins over a type of the same name; a failed look counts as none.
    try {
        SQLite::Statement s(v, "SELECT EXISTS(SELECT 1 FROM agenten WHERE eltern_id=?1 AND "
                               "lower(name)=lower(?2))");
        s.bind(1, manager_id);
        s.bind(2, lib::trimmen_unicode(helfer));
        if (s.executeStep() && s.getColumn(0).getInt() != 0)
            return std::nullopt;
    } catch (const std::exception&) {
    }
    try {
        SQLite::Statement s(v, "SELECT a.projekt_id, p.ordner FROM agenten a LEFT JOIN projekte p ON "
                               "p.id=a.projekt_id WHERE a.id=?1");
        s.bind(1, manager_id);
        if (s.executeStep()) {
            fund.projekt_id = db::optional_text(s.getColumn(0));
            fund.ordner = db::optional_text(s.getColumn(1));
        }
    } catch (const std::exception&) {
        fund.projekt_id.reset();
        fund.ordner.reset();
    }
    auto typ = agenten_typ_nach_name(v, fund.konto_id, fund.projekt_id, helfer);
    if (!typ)
        return std::nullopt;
    fund.typ = std::move(*typ);
    return fund;
}

// A project folder is a relative path below the account's root; anything else would let the
// helper work outside the account's space.
bool ordner_bleibt_unten(const fs::path& teil) {
    if (teil.has_root_name() || teil.has_root_directory())
        return false;
    for (const auto& stueck : teil)
        if (stueck == "..")
            return false;
    return true;
}

std::optional<std::string> text_glied(const json& objekt, const char* name) {
    auto it = objekt.find(name);
    if (it == objekt.end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

int64_t ganzzahl_glied(const json& objekt, const char* name) {
    auto it = objekt.find(name);
    if (it == objekt.end())
        return 0;
    if (it->is_number_integer())
        return it->get<int64_t>();
    if (it->is_number_unsigned() && it->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX))
        return static_cast<int64_t>(it->get<uint64_t>());
    return 0;
}

TypErgebnis ergebnis_lesen(ereignisse::ServerZustand& zustand, const std::string& nachricht_id,
                           const std::optional<json>& ende) {
    TypErgebnis erg;
    try {
        auto db = zustand.db();
        auto& s = db.sql("SELECT text, fehler FROM nachrichten WHERE id=?1");
        s.bind(1, nachricht_id);
        if (s.executeStep() && !s.getColumn(0).isNull()) {
            erg.text = s.getColumn(0).getString();
            erg.fehler = db::optional_text(s.getColumn(1));
        }
        s.reset();
    } catch (const std::exception&) {
        erg.text.clear();
        erg.fehler.reset();
    }
    try {
        auto db = zustand.db();
        auto& s = db.sql("SELECT COALESCE(MAX(wert_mikro), 0) FROM buchungen WHERE vorgang=?1");
        s.bind(1, nachricht_id);
        if (s.executeStep())
            erg.kosten_mikro = s.getColumn(0).getInt64();
        s.reset();
    } catch (const std::exception&) {
        erg.kosten_mikro = 0;
    }
    const json leer = json::object();
    const json& e = ende ? *ende : leer;
    const auto zustand_text = text_glied(e, "zustand");
    if (text_glied(e, "kennung") == std::optional<std::string>("budget"))
        erg.zustand = "budget";
    else if (!zustand_text || *zustand_text == "abgebrochen")
        erg.zustand = "gestoppt";
    else if (*zustand_text == "fertig")
        erg.zustand = "fertig";
    else
        erg.zustand = "fehler";
    if (!erg.fehler)
        erg.fehler = text_glied(e, "fehler");
    erg.tokens_ein = ganzzahl_glied(e, "tokens_ein");
    erg.tokens_aus = ganzzahl_glied(e, "tokens_aus");
    return erg;
}

} // namespace

std::string helfer_chat_anlegen(ereignisse::ServerZustand& zustand, const std::string& konto_id,
                                const std::string& agent_id, std::string_view titel,
                                const LaufVorgaben& vorgaben, const fs::path& ordner,
                                const std::optional<std::string>& projekt_id) {
    const std::string modell = lib::trimmen_unicode(vorgaben.modell);
    if (!modelle::ist_anbieter(vorgaben.anbieter) || modell.empty())
        throw lib::fehler_ungueltig("modell_ungueltig", "Agent ohne Anbieter/Modell.");
    const std::string chat_id = lib::zufall_kennung(10);
    json lauf = json::object();
    lauf["ordner"] = ordner.string();
    lauf["projekt"] = projekt_id ? json(*projekt_id) : json(nullptr);
    lauf["system"] = vorgaben.system;
    lauf["token_grenze"] = vorgaben.token_grenze ? json(*vorgaben.token_grenze) : json(nullptr);
    lauf["werkzeuge"] = vorgaben.werkzeuge ? json(*vorgaben.werkzeuge) : json(nullptr);
    const std::string lauf_text = lauf.dump(-1, ' ', false, json::error_handler_t::replace);

    auto db = zustand.db();
    auto& v = db.verbindung();
    try {
        // Row, place and prohibitions together: a helper chat without its prohibitions would let the
        // type use every tool.
        db::Transaktion t(v);
        {
            SQLite::Statement s(v, "INSERT INTO chats(id, konto_id, titel, anbieter, modell, wahrheit, "
                                   "erstellt_at, geaendert_at, modus, agent_id, lauf, projekt_id) VALUES "
                                   "(?1,?2,?3,?4,?5,0,?6,?6,?7,?8,?9,\n"
                                   "         (SELECT id FROM projekte WHERE id=?10 AND konto_id=?2))");
            s.bind(1, chat_id);
            s.bind(2, konto_id);
            s.bind(3, lib::zeichen_anfang(titel, 60));
            s.bind(4, vorgaben.anbieter);
            s.bind(5, modell);
            s.bind(6, lib::jetzt_text());
            s.bind(7, vorgaben.rechte_modus);
            s.bind(8, agent_id);
            s.bind(9, lauf_text);
            db::binden(s, 10, projekt_id);
            s.exec();
        }
        laufzeit::chat_unterordnen(v, chat_id);
        if (vorgaben.werkzeuge) {
            const auto& erlaubt = *vorgaben.werkzeuge;
            for (const auto& w : werkzeuge::katalog_bauen()) {
                if (std::find(erlaubt.begin(), erlaubt.end(), w.name) != erlaubt.end())
                    continue;
                kontrolle::regel_anlegen(db, konto_id, "chat", chat_id, "verbieten", std::string(w.name));
            }
        }
        t.commit();
    } catch (const SQLite::Exception& e) {
        throw lib::datenbank_fehler(e.what(), e.getErrorCode());
    }
    return chat_id;
}

TypAbgewartet typ_antwort_abwarten(ereignisse::ServerZustand& zustand, const laufzeit::Gestartet& lauf,
                                   int64_t beginn_ms, double grenze_s,
                                   const std::function<bool()>& abgebrochen) {
    const auto& uhr = zustand.uhr();
    const double grenze_ms = grenze_s > 0 ? grenze_s * 1000.0 : 0.0;
    std::optional<json> ende;
    for (;;) {
        if (static_cast<double>(uhr.jetzt_ms() - beginn_ms) >= grenze_ms)
            return {TypAbgewartet::zeit_um, {}};
        if (abgebrochen && abgebrochen())
            return {TypAbgewartet::abgebrochen, {}};
        json wert;
        const auto teil = lauf.naechster_teil(std::chrono::milliseconds(250), wert);
        if (teil == laufzeit::Teil::ende)
            break;
        if (teil == laufzeit::Teil::wert && wert.is_object() && text_glied(wert, "art") == "ende") {
            ende = std::move(wert);
            break;
        }
    }
    return {TypAbgewartet::beendet, ergebnis_lesen(zustand, lauf.nachricht_id, ende)};
}

AntwortAusgang senden_und_abwarten(ereignisse::ServerZustand& zustand, const std::string& konto_id,
                                   const std::string& chat_id, const std::string& text,
                                   const AuftragSenden& senden,
                                   const std::function<void(const json&)>& verfolgen) {
    AntwortAusgang gescheitert;
    gescheitert.zustand = "fehler";
    if (!senden) {
        gescheitert.fehler = "Helfer-Chats kann dieser Server hier nicht starten.";
        return gescheitert;
    }
    auto gesendet = senden(zustand, konto_id, chat_id, text);
    if (auto* f = std::get_if<std::string>(&gesendet)) {
        gescheitert.fehler = std::move(*f);
        return gescheitert;
    }
    const auto& lauf = std::get<laufzeit::Gestartet>(gesendet);
    if (verfolgen)
        verfolgen(json{{"art", "start"}, {"nachricht_id", lauf.nachricht_id}, {"chat", chat_id}});
    std::optional<json> ende;
    for (;;) {
        json wert;
        // The answer's end or the channel's close ends the wait; stops end it by aborting the answer.
        const auto teil = lauf.naechster_teil(std::chrono::seconds(5), wert);
        if (teil == laufzeit::Teil::ende)
            break;
        if (teil != laufzeit::Teil::wert)
            continue;
        if (verfolgen)
            verfolgen(wert);
        if (wert.is_object() && text_glied(wert, "art") == "ende") {
            ende = std::move(wert);
            break;
        }
    }
    return ergebnis_lesen(zustand, lauf.nachricht_id, ende);
}

agent::WerkzeugErgebnis typ_ergebnis_melden(const TypErgebnis& ergebnis, std::string_view name) {
    if (ergebnis.zustand == "fertig")
        return {ergebnis.text, false};
    if (ergebnis.zustand == "budget")
        return {fmt::format("Typ {}: Budget erreicht.", name), true};
    return {fmt::format("Typ {}: {}", name, ergebnis.fehler.value_or(ergebnis.zustand)), true};
}

std::optional<agent::WerkzeugErgebnis> typ_beauftragen(ereignisse::ServerZustand& zustand,
                                                       const std::string& manager_id,
                                                       const std::string& helfer, const std::string& auftrag,
                                                       const AuftragSenden& senden, double grenze_s,
                                                       const std::function<bool()>& abgebrochen) {
    auto fund = typ_finden(zustand, manager_id, helfer);
    if (!fund)
        return std::nullopt;
    const std::string name = text_glied(fund->typ, "name").value_or("");
    fs::path ordner = arbeitswurzel(zustand, fund->konto_id);
    if (fund->ordner) {
        const fs::path teil(*fund->ordner);
        if (!ordner_bleibt_unten(teil))
            return agent::WerkzeugErgebnis{
                fmt::format("Typ {}: der Projektordner „{}“ liegt nicht im Arbeitsordner des Kontos.", name,
                            *fund->ordner),
                true};
        ordner /= teil;
    }
    std::error_code fehler;
    fs::create_directories(ordner, fehler);

    std::string chat_id;
    try {
        chat_id = helfer_chat_anlegen(zustand, fund->konto_id, "typ:" + name, "Typ " + name,
                                      agenten_typ_aus_json(fund->typ), ordner, fund->projekt_id);
    } catch (const lib::Fehler& f) {
        return agent::WerkzeugErgebnis{f.meldung, true};
    }
    TypErgebnis gescheitert;
    gescheitert.zustand = "fehler";
    if (!senden) {
        gescheitert.fehler = "Helfer-Chats kann dieser Server hier nicht starten.";
        return typ_ergebnis_melden(gescheitert, name);
    }
    // The limit counts from the order: the answer may be under way before the send returns.
    const int64_t beginn = zustand.uhr().jetzt_ms();
    auto gesendet = senden(zustand, fund->konto_id, chat_id, auftrag);
    if (auto* text = std::get_if<std::string>(&gesendet)) {
        gescheitert.fehler = std::move(*text);
        return typ_ergebnis_melden(gescheitert, name);
    }
    auto aus =
        typ_antwort_abwarten(zustand, std::get<laufzeit::Gestartet>(gesendet), beginn, grenze_s, abgebrochen);
    switch (aus.art) {
    case TypAbgewartet::zeit_um:
        return agent::WerkzeugErgebnis{
            fmt::format("Typ {}: keine Antwort nach 240 s – der Lauf geht im Chat {} weiter.", name, chat_id),
            true};
    case TypAbgewartet::abgebrochen:
        return agent::WerkzeugErgebnis{"Abgebrochen – die Antwort endete, bevor das Werkzeug fertig war.",
                                       true};
    case TypAbgewartet::beendet:
        break;
    }
    return typ_ergebnis_melden(aus.ergebnis, name);
}

} // namespace workflows
