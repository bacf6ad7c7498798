// The agent channel: a manager or helper writes to another agent of its account; the recipient's
// running answer gets it, and the sender's manager reads along.
#include <fmt/format.h>

#include "agent/agent.hpp"
#include "laufzeit/laufzeit.hpp"
#include "lib/lib.hpp"

namespace agent {

namespace {

struct Kandidat {
    std::string id, art, name;
};

// Trimmed, lower-cased and one trailing "-manager" removed, so "Web-Manager" and "web" meet.
std::string lose(std::string_view name) {
    std::string n = lib::klein_unicode(lib::trimmen_unicode(name));
    constexpr std::string_view ENDE = "-manager";
    if (n.size() >= 8 && n.ends_with(ENDE))
        n.erase(n.size() - ENDE.size());
    return n;
}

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
            auto& s = db.sql("SELECT a.id, a.name, a.konto_id, a.eltern_id FROM aufgaben f JOIN agenten a ON "
                             "a.id=f.agent_id WHERE f.nachricht_id=?1");
            if (nachricht_id)
                s.bind(1, *nachricht_id);
            else
                s.bind(1);
            const bool da = s.executeStep();
            if (da) {
                sender_id = s.getColumn(0).getString();
                sender_name = s.getColumn(1).getString();
                konto_id = s.getColumn(2).getString();
                if (!s.getColumn(3).isNull() && !s.getColumn(3).getString().empty())
                    eltern_id = s.getColumn(3).getString();
            }
            s.reset();
            if (!da)
                throw std::runtime_error("kein Absender");
        } catch (const std::exception&) {
            return {"Nur Agenten (Manager/Helfer) können in den Agenten-Kanal schreiben.", true};
        }
        try {
            if (lib::klein_unicode(an) == "alle" && werkzeuge::ist_main(db, sender_id)) {
                std::vector<laufzeit::ManagerZiel> manager;
                {
                    auto& s = db.sql("SELECT id, name FROM agenten WHERE konto_id=?1 AND art='manager' AND "
                                     "id<>?2 ORDER BY name");
                    s.bind(1, konto_id);
                    s.bind(2, sender_id);
                    while (s.executeStep())
                        manager.push_back({s.getColumn(0).getString(), s.getColumn(1).getString(), {}});
                    s.reset();
                }
                for (auto& m : manager)
                    m.antwort = laufzeit::laufende_antwort(db, m.id);
                rundruf = std::move(manager);
            }
        } catch (const std::exception& e) {
            return {e.what(), true};
        }
        if (!rundruf)
            try {
                std::vector<Kandidat> kandidaten;
                {
                    auto& s = db.sql(
                        "SELECT id, art, name FROM agenten WHERE konto_id=?1 AND id<>?2 ORDER BY name");
                    s.bind(1, konto_id);
                    s.bind(2, sender_id);
                    while (s.executeStep())
                        kandidaten.push_back({s.getColumn(0).getString(), s.getColumn(1).getString(),
                                              s.getColumn(2).getString()});
                    s.reset();
                }
                std::vector<const Kandidat*> treffer;
                const std::string gesucht = lib::klein_unicode(an);
                for (const auto& k : kandidaten)
                    if (lib::klein_unicode(lib::trimmen_unicode(k.name)) == gesucht)
                        treffer.push_back(&k);
                if (treffer.empty()) {
                    const std::string gesucht_lose = lose(an);
                    if (!gesucht_lose.empty())
                        for (const auto& k : kandidaten)
                            if (lose(k.name) == gesucht_lose)
                                treffer.push_back(&k);
                }
                if (treffer.empty()) {
                    std::string manager;
                    auto& s = db.sql("SELECT name FROM agenten WHERE konto_id=?1 AND art='manager' AND "
                                     "id<>?2 ORDER BY name");
                    s.bind(1, konto_id);
                    s.bind(2, sender_id);
                    while (s.executeStep())
                        manager += (manager.empty() ? "" : ", ") + s.getColumn(0).getString();
                    s.reset();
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
