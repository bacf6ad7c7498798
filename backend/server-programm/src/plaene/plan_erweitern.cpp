// New steps appended to a plan by a manager agent, and the list readers the plan texts share.
#include "plaene/plaene.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <mutex>
#include <set>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

#include "lib/lib.hpp"
#include "plaene/plan_hilfen.hpp"

namespace plaene {

namespace {

constexpr size_t SCHRITTE_JE_AUFRUF = 30;

// Serialises every appending, so that two managers extending a plan at once cannot hand out the
// same step number or id twice.
std::mutex anhaengen_sperre;

using hilfen::ganzzahl;
using hilfen::text_von;
using hilfen::verbinden;

} // namespace

std::vector<std::string> liste_lesen(const nlohmann::json& wert) {
    std::vector<std::string> aus;
    if (wert.is_string()) {
        if (!wert.get_ref<const std::string&>().empty())
            aus.push_back(wert.get<std::string>());
    } else if (wert.is_array()) {
        for (const auto& e : wert)
            aus.push_back(e.is_string() ? e.get<std::string>()
                                        : e.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
    return aus;
}

std::string titel_normalisieren(std::string_view titel) {
    return lib::klein_unicode(lib::einzeilig_anfang(titel, SIZE_MAX));
}

Antwort schritte_anhaengen(db::Datenbank& datenbank, const std::string& plan, const nlohmann::json& schritte,
                           const std::string& von) {
    nlohmann::json liste = schritte;
    if (liste.is_string())
        liste = lib::json_fremd_lesen(schritte.get_ref<const std::string&>());
    if (!liste.is_array())
        return {false, R"(schritte muss eine Liste sein: [{"titel": "..."}, ...])"};
    if (liste.empty())
        return {false, "schritte ist leer: mindestens ein Schritt mit titel angeben."};
    if (liste.size() > SCHRITTE_JE_AUFRUF)
        return {false,
                fmt::format("{} Schritte auf einmal sind zu viel: höchstens {} je Aufruf. Teile die Liste.",
                            liste.size(), SCHRITTE_JE_AUFRUF)};

    std::lock_guard sperre(anhaengen_sperre);
    auto artefakt = artefakt_nach_name(datenbank, plan);
    if (auto* fehler = std::get_if<std::string>(&artefakt))
        return {false, std::move(*fehler)};
    const auto& a = std::get<Artefakt>(artefakt);

    std::set<std::string> kennungen;
    std::map<std::string, std::string> nach_titel;
    int64_t zaehler = 0;
    {
        const auto vorhanden = sammlung_lesen(datenbank, a.id, "schritte");
        zaehler = static_cast<int64_t>(vorhanden.size());
        for (const auto& e : vorhanden) {
            kennungen.insert(e.doc_id);
            if (e.wert.is_object()) {
                if (auto it = e.wert.find("titel"); it != e.wert.end() && it->is_string())
                    nach_titel[titel_normalisieren(it->get_ref<const std::string&>())] = e.doc_id;
                if (auto it = e.wert.find("nr"); it != e.wert.end())
                    if (auto nr = ganzzahl(*it); nr && *nr > zaehler)
                        zaehler = *nr;
            }
        }
    }

    std::vector<std::pair<std::string, nlohmann::json>> neu;
    std::vector<std::string> notizen;
    for (size_t k = 0; k < liste.size(); ++k) {
        const auto& element = liste[k];
        const std::string titel = lib::trimmen_unicode(
            element.is_string() ? element.get_ref<const std::string&>() : text_von(element, "titel"));
        if (titel.empty()) {
            notizen.push_back(fmt::format("Schritt {} ohne titel", k + 1));
            continue;
        }
        const std::string schluessel = titel_normalisieren(titel);
        if (auto it = nach_titel.find(schluessel); it != nach_titel.end()) {
            notizen.push_back(fmt::format("„{}“ (Titel gibt es schon: {})", titel, it->second));
            continue;
        }
        std::vector<std::string> haengt_an;
        if (element.is_object() && element.contains("erst_nach")) {
            for (const auto& roh : liste_lesen(element["erst_nach"])) {
                const std::string eintrag = lib::trimmen_unicode(roh);
                std::string ziel;
                if (kennungen.contains(eintrag))
                    ziel = eintrag;
                else if (auto it = nach_titel.find(titel_normalisieren(eintrag)); it != nach_titel.end())
                    ziel = it->second;
                else
                    return {false, fmt::format("Schritt „{}“: erst_nach „{}“ gibt es nicht (nur Schritte des "
                                               "Plans oder frühere Schritte dieser Liste).",
                                               titel, eintrag)};
                if (std::find(haengt_an.begin(), haengt_an.end(), ziel) == haengt_an.end())
                    haengt_an.push_back(std::move(ziel));
            }
        }
        std::string id;
        do
            id = fmt::format("s-{}", ++zaehler);
        while (kennungen.contains(id));

        nlohmann::json dok = {{"id", id},          {"nr", zaehler}, {"titel", titel},
                              {"status", "offen"}, {"von", von},    {"zeit", lib::jetzt_text()}};
        if (const std::string beschreibung = lib::trimmen_unicode(text_von(element, "beschreibung"));
            !beschreibung.empty()) {
            dok["beschreibung"] = beschreibung;
            dok["ziel"] = beschreibung;
            dok["anleitung"] = nlohmann::json::array({beschreibung});
        }
        if (element.is_object() && element.contains("fertig_wenn"))
            if (auto fertig = liste_lesen(element["fertig_wenn"]); !fertig.empty())
                dok["fertig_wenn"] = fertig;
        if (!haengt_an.empty())
            dok["haengt_an"] = haengt_an;
        kennungen.insert(id);
        nach_titel[schluessel] = id;
        neu.emplace_back(std::move(id), std::move(dok));
    }

    std::vector<std::string> ids;
    for (const auto& [id, dok] : neu) {
        if (auto fehler = daten_schreiben(datenbank, a.id, a.konto_id, "schritte", id, dok))
            return {false, std::move(*fehler)};
        ids.push_back(id);
    }
    if (!ids.empty()) {
        // A header that is not an object (unreadable or foreign data) is left as it is rather than
        // replaced by a bare time stamp.
        for (auto& e : sammlung_lesen(datenbank, a.id, "plan")) {
            if (e.doc_id != "kopf" || !e.wert.is_object())
                continue;
            e.wert["geaendert"] = lib::jetzt_text();
            if (auto fehler = daten_schreiben(datenbank, a.id, a.konto_id, "plan", "kopf", e.wert))
                return {false, std::move(*fehler)};
        }
    }

    std::string text =
        ids.empty() ? fmt::format("Plan {}: kein neuer Schritt angelegt.", plan)
                    : fmt::format("Plan {}: {} neue Schritte angelegt, neue Schritt-IDs: {}. Lies sie mit "
                                  "plan_lesen (name={}) und arbeite sie ab.",
                                  plan, ids.size(), verbinden(ids, ", "), plan);
    if (!notizen.empty())
        text += fmt::format(" Übersprungen ({}): {}.", notizen.size(), verbinden(notizen, "; "));
    return {true, std::move(text)};
}

Antwort plan_erweitern(db::Datenbank& datenbank, const std::string& konto_id, const std::string& agent_id,
                       const nlohmann::json& args) {
    std::string agent_name, agent_projekt;
    try {
        auto db = datenbank.sperren();
        auto& s =
            db.sql("SELECT name, projekt_id FROM agenten WHERE id=?1 AND konto_id=?2 AND art='manager'");
        s.bind(1, agent_id);
        s.bind(2, konto_id);
        const bool treffer = s.executeStep();
        if (treffer) {
            agent_name = s.getColumn(0).getString();
            agent_projekt = s.getColumn(1).isNull() ? "" : s.getColumn(1).getString();
        }
        s.reset();
        if (!treffer)
            return {false, "Nur Manager-Agenten können Pläne erweitern."};
    } catch (const std::exception& e) {
        return {false, e.what()};
    }

    std::string plan_text;
    for (const char* schluessel : {"plan", "name", "plan_name"})
        if (plan_text = lib::trimmen_unicode(text_von(args, schluessel)); !plan_text.empty())
            break;
    const std::string projekt_text = lib::trimmen_unicode(text_von(args, "projekt"));
    const nlohmann::json schritte =
        args.is_object() && args.contains("schritte") ? args["schritte"] : nlohmann::json();
    const std::string von = "manager " + agent_name;

    std::string plan = plan_text;
    if (!plan_text.empty()) {
        try {
            auto db = datenbank.sperren();
            auto& s = db.sql("SELECT name FROM artefakte WHERE id=?1");
            s.bind(1, plan_text);
            if (s.executeStep())
                plan = s.getColumn(0).getString();
            s.reset();
        } catch (const std::exception&) {
            // An unreadable id lookup leaves the text as the name.
        }
        if (!plan_pruefen(datenbank, konto_id, plan))
            return schritte_anhaengen(datenbank, plan, schritte, von);
    }

    const std::string projekt = !projekt_text.empty() ? projekt_text
                                : !plan_text.empty()  ? plan_text
                                                      : agent_projekt;
    const auto deine_plaene = [&] { return verbinden(plaene_auflisten(datenbank, konto_id), ", "); };
    if (projekt.empty())
        return {false, fmt::format("Kein Plan angegeben und kein Projekt bekannt. Deine Pläne: {}.",
                                   deine_plaene())};
    auto angelegt = plan_anlegen(datenbank, konto_id, projekt);
    if (!angelegt.ok) {
        if (plan_text.empty())
            return angelegt;
        return {false, fmt::format("Plan {} nicht gefunden ({}). Deine Pläne: {}.", plan_text, angelegt.text,
                                   deine_plaene())};
    }
    plan = angelegt.text;
    auto artefakt = artefakt_nach_name(datenbank, plan);
    if (auto* fehler = std::get_if<std::string>(&artefakt))
        return {false, std::move(*fehler)};
    const auto& a = std::get<Artefakt>(artefakt);
    bool hat_kopf = false;
    for (const auto& e : sammlung_lesen(datenbank, a.id, "plan"))
        hat_kopf = hat_kopf || e.doc_id == "kopf";
    if (!hat_kopf)
        if (auto fehler = daten_schreiben(datenbank, a.id, a.konto_id, "plan", "kopf",
                                          {{"titel", plan}, {"ziel", ""}, {"geaendert", lib::jetzt_text()}}))
            return {false, std::move(*fehler)};
    return schritte_anhaengen(datenbank, plan, schritte, von);
}

} // namespace plaene
