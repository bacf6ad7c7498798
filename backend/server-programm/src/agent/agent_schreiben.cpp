// The agent channel: a manager or helper writes to another agent of its account; the recipient's
// running answer gets it, and the sender's manager reads along.
#include <fmt/format.h>

#include "agent/agent.hpp"
#include "laufzeit/laufzeit.hpp"
#include "lib/lib.hpp"

namespace agent {

namespace {

using Kandidat = laufzeit::AgentKandidat;

std::string namen(const std::vector<const Kandidat*>& liste) {
    std::string aus;
    for (const auto* k : liste)
        aus += (aus.empty() ? "" : ", ") + k->name;
    return aus;
}

} // namespace

WerkzeugErgebnis agent_schreiben(ereignisse::ServerZustand& zustand,
                                 const std::optional<std::string>& nachricht_id, std::string_view an_roh,
                                 std::string_view text_roh) {
    const std::string an = lib::trimmen_unicode(an_roh);
    const std::string text = lib::trimmen_unicode(text_roh);
    if (an.empty())
        return {"Feld „an“ fehlt: Name des Agenten angeben.", true};
    if (text.empty())
        return {"Feld „text“ fehlt: die Nachricht ist leer.", true};
    // A started manager's task waits for the planner's next pass.
    const laufzeit::Dienste dienste;

    std::string sender_id, sender_name, konto_id;
    std::optional<std::string> eltern_id;
    Kandidat empfaenger;
    std::vector<std::optional<std::string>> reichweite;
    std::optional<std::vector<laufzeit::ManagerZiel>> rundruf;
    {
        auto db = zustand.db();
        try {
            auto schreiber = nachricht_id ? laufzeit::schreiber_der_antwort(db, *nachricht_id) : std::nullopt;
            if (!schreiber)
                throw std::runtime_error("kein Absender");
            sender_id = std::move(schreiber->id);
            sender_name = std::move(schreiber->name);
            konto_id = std::move(schreiber->konto_id);
            if (schreiber->eltern_id && !schreiber->eltern_id->empty())
                eltern_id = std::move(schreiber->eltern_id);
        } catch (const std::exception&) {
            return {"Nur Agenten (Manager/Helfer) können in den Agenten-Kanal schreiben.", true};
        }
        try {
            if (lib::klein_unicode(an) == "alle" && werkzeuge::ist_main(db, sender_id)) {
                auto manager = laufzeit::andere_manager(db, konto_id, sender_id);
                for (auto& m : manager)
                    m.antwort = laufzeit::laufende_antwort(db, m.id);
                rundruf = std::move(manager);
            }
        } catch (const std::exception& e) {
            return {e.what(), true};
        }
        if (!rundruf)
            try {
                const auto kandidaten = laufzeit::empfaenger_kandidaten(db, konto_id, sender_id);
                // The exact name first, so "Web" reaches Web even when a "Web-Manager" exists too.
                std::vector<const Kandidat*> treffer;
                const std::string gesucht = lib::klein_unicode(an);
                for (const auto& k : kandidaten)
                    if (lib::klein_unicode(lib::trimmen_unicode(k.name)) == gesucht)
                        treffer.push_back(&k);
                if (treffer.empty() && !laufzeit::name_normalisieren(an).empty())
                    for (const auto& k : kandidaten)
                        if (laufzeit::name_passt(an, k))
                            treffer.push_back(&k);
                if (treffer.empty()) {
                    std::string manager;
                    for (const auto& m : laufzeit::andere_manager(db, konto_id, sender_id))
                        manager += (manager.empty() ? "" : ", ") + m.name;
                    return {fmt::format("Agent „{}“ gibt es nicht. Manager: {}", an_roh, manager), true};
                }
                if (treffer.size() > 1)
                    return {fmt::format("Agent „{}“ ist mehrdeutig: {}. Bitte den genauen Namen nehmen.", an,
                                        namen(treffer)),
                            true};
                empfaenger = *treffer.front();
                reichweite.push_back(laufzeit::laufende_antwort(db, empfaenger.id));
                if (eltern_id && *eltern_id != empfaenger.id)
                    reichweite.push_back(laufzeit::laufende_antwort(db, *eltern_id));
            } catch (const std::exception& e) {
                return {e.what(), true};
            }
    }

    // Delivery and start take the registry and the database themselves.
    if (rundruf) {
        auto erg =
            laufzeit::nachricht_an_alle_manager(zustand, dienste, konto_id, sender_name, text, *rundruf);
        return {std::visit([](auto& t) { return t; }, erg), erg.index() == 1};
    }
    const std::string kanal = fmt::format("[Agenten-Kanal – {}]: {}", sender_name, text);
    if (laufzeit::nachricht_an_agent(zustand, konto_id, sender_name, an, text, kanal, reichweite))
        return {fmt::format("Nachricht an {} zugestellt.", an_roh), false};
    if (empfaenger.art == "manager") {
        auto erg =
            laufzeit::agent_mit_nachricht_starten(zustand, dienste, konto_id, empfaenger.id, an, {kanal});
        return {std::visit([](auto& t) { return t; }, erg), erg.index() == 1};
    }
    return {fmt::format("{} läuft gerade nicht – Nachricht nicht zugestellt.", an_roh), true};
}

} // namespace agent
