// The team tools in the tool step: each finds the calling chat's run and role, refuses a chat of no
// run or of the wrong role, and hands the work to the run's tables under the one database lock.
#include "agent/schritt_team.hpp"

#include <fmt/format.h>

#include "agent/agent.hpp"
#include "arbeitsstil/arbeitsstil.hpp"
#include "lib/lib.hpp"

namespace agent {

namespace {

using json = nlohmann::json;

constexpr const char* NUR_MACHERLAUF = "Team-Werkzeuge gibt es nur in einem Macher-Lauf.";
constexpr const char* NUR_LAUF = "Das geht nur in einem Macher-Lauf.";
constexpr const char* NUR_HELFER = "Nachrichten zwischen Helfern gibt es nur in einem Lauf.";
constexpr const char* NUR_PLANER = "Teilen darf nur die Leitung (Planer) eines Laufs.";

// A signed 64-bit JSON integer; none for anything else (a fraction, a text, a number too large).
std::optional<int64_t> ganzzahl(const json& wert) {
    if (!wert.is_number_integer())
        return std::nullopt;
    if (wert.is_number_unsigned() && wert.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
        return std::nullopt;
    return wert.get<int64_t>();
}

const json* feld(const json& args, const char* schluessel) {
    if (!args.is_object())
        return nullptr;
    auto it = args.find(schluessel);
    return it == args.end() ? nullptr : &*it;
}

std::vector<std::string> texte_der_liste(const json& args, const char* schluessel) {
    std::vector<std::string> aus;
    if (const json* w = feld(args, schluessel); w && w->is_array())
        for (const auto& e : *w)
            if (e.is_string())
                aus.push_back(e.get<std::string>());
    return aus;
}

// The calling chat's run id and role title; none outside a team run.
std::optional<std::pair<std::string, std::string>> lauf_des_chats(const LaufKontext& k,
                                                                  db::Datenbank::Sperre& db) {
    return k.chat_id ? absender_bezeichnen(db, *k.chat_id) : std::nullopt;
}

template <class T> const team::DbFehler* fehler_von(const std::variant<T, team::DbFehler>& v) {
    return std::get_if<team::DbFehler>(&v);
}

WerkzeugErgebnis team_stand_oder_beanspruchen(const LaufKontext& k, const modelle::WerkzeugAnfrage& aufruf) {
    auto db = k.zustand.db();
    auto lauf = lauf_des_chats(k, db);
    if (!lauf)
        return {NUR_MACHERLAUF, true};
    if (aufruf.name == "team_stand") {
        auto stand = team::team_stand(db.verbindung(), lauf->first, *k.chat_id);
        if (auto* f = fehler_von(stand))
            return {f->text, true};
        return {std::get<json>(stand).dump(), false};
    }
    auto text = team::team_beanspruchen(db.verbindung(), lauf->first, *k.chat_id, lauf->second,
                                        texte_der_liste(aufruf.args, "dateien"));
    if (auto* f = fehler_von(text))
        return {f->text, true};
    return {std::get<std::string>(std::move(text)), false};
}

WerkzeugErgebnis haenge_fest_schritt(const LaufKontext& k, const json& args) {
    const std::string grund = text_feld_roh(args, "grund");
    auto db = k.zustand.db();
    auto lauf = lauf_des_chats(k, db);
    if (!lauf)
        return {NUR_LAUF, true};
    auto erg = team::haenge_fest(db.verbindung(), lauf->first, *k.chat_id, grund);
    if (auto* f = fehler_von(erg))
        return {f->text, true};
    const auto& nr = std::get<std::optional<int64_t>>(erg);
    if (!nr)
        return {"Du hast gerade keinen belegten Schritt.", true};
    // The leader looks at the run again while the lock is still held.
    arbeitsstil::lauf_markieren(lauf->first);
    return {
        fmt::format("Gemeldet: Schritt {} wird weitergegeben. Mach nichts mehr daran und beende mit einem "
                    "Satz.",
                    *nr),
        false};
}

WerkzeugErgebnis nachricht_an_schritt(const LaufKontext& k, const json& args) {
    auto db = k.zustand.db();
    auto lauf = lauf_des_chats(k, db);
    if (!lauf)
        return {NUR_HELFER, true};
    const std::string an = text_feld_roh(args, "an");
    auto erg = nachricht_an(db, lauf->first, k.chat_id, lauf->second, an, text_feld_roh(args, "text"));
    if (auto* fehler = std::get_if<std::string>(&erg))
        return {std::move(*fehler), true};
    return {fmt::format("Nachricht an {} gespeichert. Sie kommt mit dem nächsten Schritt des Empfängers an.",
                        lib::trimmen_unicode(an)),
            false};
}

WerkzeugErgebnis neuer_schritt_schritt(const LaufKontext& k, const json& args) {
    std::vector<int64_t> erst_nach;
    if (const json* w = feld(args, "erst_nach"); w && w->is_array())
        for (const auto& e : *w)
            if (auto n = ganzzahl(e))
                erst_nach.push_back(*n);
    const json* groesse = feld(args, "groesse");
    const bool schwer = groesse && groesse->is_string() && groesse->get_ref<const std::string&>() == "schwer";
    const json* dateien = feld(args, "dateien");
    const json details = {{"titel", text_feld_roh(args, "titel")},
                          {"dateien", dateien ? *dateien : json::array()},
                          {"pruefung", text_feld_roh(args, "pruefung")},
                          {"fertig_wenn", text_feld_roh(args, "fertig_wenn")},
                          {"groesse", schwer ? "schwer" : "klein"}};
    auto db = k.zustand.db();
    auto lauf = lauf_des_chats(k, db);
    if (!lauf || !lauf->second.starts_with("Macher"))
        return {NUR_LAUF, true};
    auto erg = team::neuer_schritt(db.verbindung(), lauf->first, *k.chat_id, text_feld_roh(args, "titel"),
                                   erst_nach, details);
    if (auto* f = fehler_von(erg))
        return {f->text, true};
    const auto& nr = std::get<std::optional<int64_t>>(erg);
    if (!nr)
        return {"Titel fehlt, oder du hast gerade keinen belegten Schritt.", true};
    return {fmt::format("Neuer Schritt {} ist angelegt. Er kommt nach deinem Schritt an einen Macher.", *nr),
            false};
}

WerkzeugErgebnis schritt_teilen_schritt(const LaufKontext& k, const json& args) {
    const json* wert = feld(args, "nr");
    const int64_t nr = wert ? ganzzahl(*wert).value_or(0) : 0;
    auto db = k.zustand.db();
    auto lauf = lauf_des_chats(k, db);
    if (!lauf || lauf->second != "Planer")
        return {NUR_PLANER, true};
    auto erg = team::schritt_teilen(db.verbindung(), lauf->first, nr, text_feld_roh(args, "titel_a"),
                                    text_feld_roh(args, "titel_b"));
    if (auto* f = fehler_von(erg))
        return {f->text, true};
    const auto& neu = std::get<std::optional<int64_t>>(erg);
    if (!neu)
        return {"Nur ein wartender Schritt lässt sich teilen. Beide Titel sind Pflicht.", true};
    return {fmt::format("Geteilt: Schritt {} bleibt, Schritt {} wartet erst nach {}.", nr, *neu, nr), false};
}

// A manager tool that the answer run carries out above this module; the refusal when it does not.
WerkzeugErgebnis weiterreichen(const LaufKontext& k, const modelle::WerkzeugAnfrage& aufruf) {
    if (k.manager_werkzeug)
        if (auto erg = k.manager_werkzeug(aufruf.name, aufruf.args))
            return std::move(*erg);
    return {fmt::format("Das Werkzeug „{}“ kann dieser Server hier nicht ausführen.", aufruf.name), true};
}

WerkzeugErgebnis arbeit_vergeben_schritt(const LaufKontext& k, const modelle::WerkzeugAnfrage& aufruf) {
    // A malformed maker count is told only to a manager's run; a run without the ids hears the gate.
    auto macher = macher_zahl_lesen(aufruf.args);
    if (!k.agent_id || k.konto_id.empty() || !k.chat_id)
        return {"Nur Manager-Agenten können Arbeit vergeben.", true};
    if (auto* fehler = std::get_if<std::string>(&macher))
        return {std::move(*fehler), true};
    if (!arbeitsstil::dienste_holen())
        return weiterreichen(k, aufruf);
    std::string abo = lib::trimmen_unicode(text_feld_roh(aufruf.args, "abo"));
    auto zustand = k.zustand;
    auto erg = arbeitsstil::arbeit_vergeben(
        zustand, k.konto_id, *k.agent_id, *k.chat_id,
        k.nachricht_id.empty() ? std::nullopt : std::optional<std::string>(k.nachricht_id),
        text_feld_roh(aufruf.args, "auftrag"), texte_der_liste(aufruf.args, "dateien"),
        abo.empty() ? std::nullopt : std::optional<std::string>(std::move(abo)),
        std::get<std::optional<int64_t>>(macher));
    return {std::move(erg.text), erg.fehler};
}

} // namespace

std::optional<WerkzeugErgebnis> arbeit_werkzeug_ausfuehren(const LaufKontext& k,
                                                           const modelle::WerkzeugAnfrage& aufruf) {
    const std::string& name = aufruf.name;
    if (name == "arbeit_vergeben")
        return arbeit_vergeben_schritt(k, aufruf);
    if (name == "arbeit_stand") {
        // Any run may ask, but only for a task of its own account.
        auto zustand = k.zustand;
        auto stand = arbeitsstil::arbeit_stand(zustand, k.konto_id, text_feld_roh(aufruf.args, "lauf_id"));
        if (auto* fehler = std::get_if<std::string>(&stand))
            return WerkzeugErgebnis{std::move(*fehler), true};
        return WerkzeugErgebnis{std::get<json>(stand).dump(), false};
    }
    if (name == "arbeit_stoppen") {
        const std::string lauf_id = text_feld_roh(aufruf.args, "lauf_id");
        if (!k.agent_id)
            return WerkzeugErgebnis{"Nur Manager-Agenten können Arbeit stoppen.", true};
        auto zustand = k.zustand;
        if (auto fehler = arbeitsstil::arbeit_stoppen(zustand, *k.agent_id, lauf_id))
            return WerkzeugErgebnis{std::move(*fehler), true};
        return WerkzeugErgebnis{"gestoppt", false};
    }
    if (name == "arbeit_neustarten") {
        if (!k.agent_id || k.konto_id.empty() || !k.chat_id)
            return WerkzeugErgebnis{"Nur Manager-Agenten können Arbeit neu starten.", true};
        if (!arbeitsstil::dienste_holen())
            return weiterreichen(k, aufruf);
        auto zustand = k.zustand;
        auto erg = arbeitsstil::arbeit_neustarten(zustand, k.konto_id, *k.agent_id, *k.chat_id,
                                                  text_feld_roh(aufruf.args, "lauf_id"),
                                                  text_feld_roh(aufruf.args, "hinweis"));
        if (erg.fehler)
            return WerkzeugErgebnis{std::move(erg.text), true};
        return WerkzeugErgebnis{fmt::format("neu gestartet – neue lauf_id {}", erg.text), false};
    }
    if (name == "plan_erweitern") {
        if (!k.agent_id || k.konto_id.empty())
            return WerkzeugErgebnis{"Nur Manager-Agenten können Pläne erweitern.", true};
        return weiterreichen(k, aufruf);
    }
    return std::nullopt;
}

std::optional<WerkzeugErgebnis> team_werkzeug_ausfuehren(const LaufKontext& k,
                                                         const modelle::WerkzeugAnfrage& aufruf) {
    try {
        if (aufruf.name == "team_stand" || aufruf.name == "team_beanspruchen")
            return team_stand_oder_beanspruchen(k, aufruf);
        if (aufruf.name == "haenge_fest")
            return haenge_fest_schritt(k, aufruf.args);
        if (aufruf.name == "nachricht_an")
            return nachricht_an_schritt(k, aufruf.args);
        if (aufruf.name == "neuer_schritt")
            return neuer_schritt_schritt(k, aufruf.args);
        if (aufruf.name == "schritt_teilen")
            return schritt_teilen_schritt(k, aufruf.args);
    } catch (const std::exception& e) {
        // Taking the lock or the run lookup failed: an outcome like any other, never a throw.
        return WerkzeugErgebnis{e.what(), true};
    }
    return std::nullopt;
}

} // namespace agent
