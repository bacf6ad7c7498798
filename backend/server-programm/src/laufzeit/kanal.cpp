// Texts for agents that are working: into the running answer as input that arrived while it runs;
// the message to all managers; a helper's failed start told to its manager.
#include "laufzeit/laufzeit.hpp"

#include "ereignisse/ereignisse.hpp"
#include "lib/lib.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace laufzeit {

namespace {

// Stores the user message row of a queued text; false when the row could not be stored.
bool zeile_speichern(ereignisse::ServerZustand& zustand, const std::string& chat_id,
                     const std::string& text) {
    try {
        auto db = zustand.db();
        auto& s = db.sql("INSERT INTO nachrichten(id, chat_id, rolle, text, zustand, ts) VALUES (?1, ?2, "
                         "'nutzer', ?3, 'fertig', ?4)");
        s.bind(1, lib::zufall_kennung(10));
        s.bind(2, chat_id);
        s.bind(3, text);
        s.bind(4, lib::jetzt_text());
        s.exec();
        s.reset();
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

std::string liste_oder(const std::vector<std::string>& namen, const char* leer) {
    std::string text;
    for (const auto& n : namen)
        text += (text.empty() ? "" : ", ") + n;
    return text.empty() ? leer : text;
}

} // namespace

bool nachricht_an_agent(ereignisse::ServerZustand& zustand, const Dienste& dienste,
                        const std::string& konto_id, const std::string& von, const std::string& an,
                        const std::string& text, const std::string& chat_text,
                        const std::vector<std::optional<std::string>>& antworten) {
    bool ergebnis = false;
    if (dienste.einreihen) {
        auto laeufe = zustand.laeufe->sperren();
        for (size_t i = 0; i < antworten.size(); ++i) {
            if (!antworten[i])
                continue;
            for (auto& [chat_id, eintrag] : *laeufe) {
                if (eintrag.nachricht_id != *antworten[i])
                    continue;
                const bool eingereiht = dienste.einreihen(eintrag, chat_text, [&, chat = chat_id] {
                    return zeile_speichern(zustand, chat, chat_text);
                });
                if (eingereiht) {
                    if (eintrag.kanal_senden)
                        eintrag.kanal_senden({{"art", "kanal"}, {"von", von}, {"text", text}});
                    if (i == 0)
                        ergebnis = true;
                }
                break;
            }
        }
    }
    ereignisse::senden(zustand, konto_id, {{"art", "kanal"}, {"von", von}, {"an", an}, {"text", text}});
    return ergebnis;
}

std::variant<std::string, std::string> an_alle_manager(ereignisse::ServerZustand& zustand,
                                                       const Dienste& dienste, const std::string& konto_id,
                                                       const std::string& von, const std::string& text,
                                                       const std::vector<ManagerEmpfaenger>& empfaenger) {
    using Ergebnis = std::variant<std::string, std::string>;
    if (empfaenger.empty())
        return Ergebnis(std::in_place_index<1>, "Kein anderer Manager in diesem Konto – niemand erreicht.");
    const std::string chat_text = fmt::format("[Agenten-Kanal – {}]: {}", von, text);
    std::vector<std::string> erreicht, gestartet, uebersprungen;
    for (const auto& e : empfaenger) {
        if (nachricht_an_agent(zustand, dienste, konto_id, von, e.name, text, chat_text, {e.antwort})) {
            erreicht.push_back(e.name);
            continue;
        }
        auto start = agent_mit_nachricht_starten(zustand, dienste, konto_id, e.id, e.name, {chat_text});
        if (start.index() == 0)
            gestartet.push_back(e.name);
        else
            uebersprungen.push_back(fmt::format("{} ({})", e.name, std::get<1>(start)));
    }
    return Ergebnis(std::in_place_index<0>,
                    fmt::format("Nachricht an alle Manager: bekamen sie (liefen schon): {}; gestartet: {}; "
                                "übersprungen: {}.",
                                liste_oder(erreicht, "niemand"), liste_oder(gestartet, "niemand"),
                                liste_oder(uebersprungen, "keiner")));
}

void helferstart_fehlschlag_melden(ereignisse::ServerZustand& zustand, const Dienste& dienste,
                                   const std::string& aufgabe_id, const std::string& fehler) {
    std::string konto_id, name, manager;
    std::optional<std::string> manager_zustand;
    try {
        auto db = zustand.db();
        auto& s =
            db.sql("SELECT f.konto_id, g.name, m.agent_id, m.zustand FROM aufgaben f JOIN agenten g ON "
                   "g.id=f.agent_id JOIN aufgaben m ON m.id=f.eltern_id WHERE f.id=?1 AND g.art='helfer'");
        s.bind(1, aufgabe_id);
        const bool da = s.executeStep();
        if (da) {
            konto_id = s.getColumn(0).getString();
            name = s.getColumn(1).getString();
            manager = s.getColumn(2).getString();
            manager_zustand = db::optional_text(s.getColumn(3));
        }
        s.reset();
        if (!da)
            return;
    } catch (const std::exception&) {
        return;
    }
    if (manager_zustand == std::optional<std::string>("gestoppt"))
        return;
    {
        auto db = zustand.db();
        if (not_aus_aktiv(db.verbindung(), konto_id))
            return;
    }
    manager_benachrichtigen(
        zustand, dienste, konto_id, manager,
        fmt::format("Helfer {} (Aufgabe {}) ist beendet: Start gescheitert – {}. Prüfe den "
                    "Stand und beauftrage ihn neu oder mach selbst weiter.",
                    name, aufgabe_id, fehler));
}

} // namespace laufzeit
