// Messages into running answers: another agent's message, the Main agent's message to every
// manager, a helper's background result and the late helper results the planner hands on.
#include "ereignisse/ereignisse.hpp"
#include "laufzeit/laufzeit.hpp"
#include "lib/lib.hpp"

#include <algorithm>
#include <cstdio>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

namespace laufzeit {

namespace {

using json = nlohmann::json;
using Ergebnis = std::variant<std::string, std::string>;

// How long a manager is waited for before a late result is given up.
constexpr int64_t NACHREICHEN_FRIST_MS = 6 * 3600 * 1000;

// Hands the text to the answer whose message has this id, when it runs and still takes input.
// Gives the answer's live channel when it took the text.
std::optional<std::function<void(const json&)>> antwort_uebergeben(ereignisse::ServerZustand& zustand,
                                                                   const std::string& nachricht_id,
                                                                   const std::string& kanal_text) {
    // Registry first, then the database, then the queue: the order every sender keeps.
    auto laeufe = zustand.laeufe->sperren();
    for (auto& [chat_id, eintrag] : *laeufe) {
        if (eintrag.nachricht_id != nachricht_id)
            continue;
        if (!eintrag.nachschub)
            return std::nullopt;
        auto db = zustand.db();
        std::lock_guard schlange_sperre(eintrag.nachschub->mutex);
        if (eintrag.nachschub->geschlossen)
            return std::nullopt;
        // The chat shows the message where it came in; the run gets it even if the row fails.
        try {
            auto& s = db.sql("INSERT INTO nachrichten(id, chat_id, rolle, text, zustand, ts) VALUES (?1, ?2, "
                             "'nutzer', ?3, 'fertig', ?4)");
            s.bind(1, lib::zufall_kennung(10));
            s.bind(2, chat_id);
            s.bind(3, kanal_text);
            s.bind(4, lib::jetzt_text());
            s.exec();
        } catch (const std::exception&) {
        }
        eintrag.nachschub->texte.push_back(kanal_text);
        return eintrag.kanal_senden ? eintrag.kanal_senden
                                    : std::function<void(const json&)>([](const json&) {});
    }
    return std::nullopt;
}

} // namespace

bool nachricht_an_agent(ereignisse::ServerZustand& zustand, const std::string& konto_id,
                        const std::string& von, const std::string& an, const std::string& ereignis_text,
                        const std::string& kanal_text,
                        const std::vector<std::optional<std::string>>& antworten) {
    bool erster = false;
    for (size_t i = 0; i < antworten.size(); ++i) {
        if (!antworten[i])
            continue;
        std::optional<std::function<void(const json&)>> kanal;
        try {
            kanal = antwort_uebergeben(zustand, *antworten[i], kanal_text);
        } catch (const std::exception&) {
        }
        if (!kanal)
            continue;
        if (i == 0)
            erster = true;
        // Outside the registry: a listener may be slow.
        (*kanal)(json{{"art", "kanal"}, {"von", von}, {"text", ereignis_text}});
    }
    ereignisse::senden(zustand, konto_id,
                       {{"art", "kanal"}, {"von", von}, {"an", an}, {"text", ereignis_text}});
    return erster;
}

Ergebnis nachricht_an_alle_manager(ereignisse::ServerZustand& zustand, const Dienste& dienste,
                                   const std::string& konto_id, const std::string& von,
                                   const std::string& text, const std::vector<ManagerZiel>& manager) {
    if (manager.empty())
        return Ergebnis(std::in_place_index<1>, "Kein anderer Manager in diesem Konto – niemand erreicht.");
    const std::string kanal = fmt::format("[Agenten-Kanal – {}]: {}", von, text);
    std::vector<std::string> erreicht, gestartet, uebersprungen;
    for (const auto& m : manager) {
        if (nachricht_an_agent(zustand, konto_id, von, m.name, text, kanal, {m.antwort})) {
            erreicht.push_back(m.name);
            continue;
        }
        auto start = agent_mit_nachricht_starten(zustand, dienste, konto_id, m.id, m.name, {kanal});
        if (start.index() == 0)
            gestartet.push_back(m.name);
        else
            uebersprungen.push_back(fmt::format("{} ({})", m.name, std::get<1>(start)));
    }
    const auto liste = [](const std::vector<std::string>& namen, const char* leer) {
        std::string aus;
        for (const auto& n : namen)
            aus += (aus.empty() ? "" : ", ") + n;
        return namen.empty() ? std::string(leer) : aus;
    };
    return Ergebnis(std::in_place_index<0>,
                    fmt::format("Nachricht an alle Manager: bekamen sie (liefen schon): {}; gestartet: {}; "
                                "übersprungen: {}.",
                                liste(erreicht, "niemand"), liste(gestartet, "niemand"),
                                liste(uebersprungen, "keiner")));
}

Ergebnis helfer_ergebnis_zustellen(ereignisse::ServerZustand& zustand, const Dienste& dienste,
                                   const std::string& manager_id, const std::string& text) {
    std::string name, konto_id, art;
    std::optional<std::string> antwort;
    {
        auto db = zustand.db();
        try {
            auto agent = agent_kurz_lesen(db, manager_id);
            if (!agent)
                return Ergebnis(std::in_place_index<1>, "Manager unbekannt.");
            name = std::move(agent->name);
            konto_id = std::move(agent->konto_id);
            art = std::move(agent->art);
        } catch (const std::exception&) {
            return Ergebnis(std::in_place_index<1>, "Manager unbekannt.");
        }
        try {
            antwort = laufende_antwort(db, manager_id);
        } catch (const std::exception& e) {
            return Ergebnis(std::in_place_index<1>, e.what());
        }
    }
    if (art != "manager")
        return Ergebnis(std::in_place_index<1>,
                        fmt::format("{} ist kein Manager – Ergebnis nicht zugestellt.", name));
    const std::string kanal = fmt::format("[Agenten-Kanal – Hintergrund]: {}", text);
    if (nachricht_an_agent(zustand, konto_id, "Hintergrund", name, text, kanal, {antwort}))
        return Ergebnis(std::in_place_index<0>, fmt::format("Ergebnis an {} zugestellt.", name));
    return agent_mit_nachricht_starten(zustand, dienste, konto_id, manager_id, name, {kanal});
}

std::string Nachreichen::als_text() const {
    // Written by hand: the members keep this order, so one record always gives one text.
    std::string aus = "{";
    bool erst = true;
    for (const auto& [name, wert] :
         {std::pair{"aufgabe", &aufgabe}, std::pair{"manager_id", &manager_id},
          std::pair{"helfer_id", &helfer_id}, std::pair{"helfer", &helfer}, std::pair{"auftrag", &auftrag},
          std::pair{"konto", &konto}, std::pair{"seit", &seit}}) {
        aus += (erst ? "\"" : ",\"") + std::string(name) + "\":" + json(*wert).dump();
        erst = false;
    }
    return aus + "}";
}

std::optional<Nachreichen> nachreichen_lesen(std::string_view text) {
    // A key given twice would otherwise be taken silently with its last value.
    bool doppelt = false;
    std::vector<std::string> schluessel;
    const json::parser_callback_t pruefen = [&](int tiefe, json::parse_event_t ereignis, json& wert) {
        if (ereignis == json::parse_event_t::key && tiefe == 1 && wert.is_string()) {
            const auto& k = wert.get_ref<const std::string&>();
            if (std::find(schluessel.begin(), schluessel.end(), k) != schluessel.end())
                doppelt = true;
            schluessel.push_back(k);
        }
        return true;
    };
    json wert = json::parse(text.begin(), text.end(), pruefen, false);
    if (wert.is_discarded() || doppelt)
        return std::nullopt;
    Nachreichen n;
    std::string* const felder[] = {&n.aufgabe, &n.manager_id, &n.helfer_id, &n.helfer,
                                   &n.auftrag, &n.konto,      &n.seit};
    constexpr const char* namen[] = {"aufgabe", "manager_id", "helfer_id", "helfer",
                                     "auftrag", "konto",      "seit"};
    constexpr size_t PFLICHT = 5;
    if (wert.is_object()) {
        for (size_t i = 0; i < std::size(namen); ++i) {
            auto it = wert.find(namen[i]);
            if (it == wert.end()) {
                if (i < PFLICHT)
                    return std::nullopt;
                continue;
            }
            if (!it->is_string())
                return std::nullopt;
            *felder[i] = it->get<std::string>();
        }
        return n;
    }
    if (wert.is_array()) {
        if (wert.size() < PFLICHT || wert.size() > std::size(namen))
            return std::nullopt;
        for (size_t i = 0; i < wert.size(); ++i) {
            if (!wert[i].is_string())
                return std::nullopt;
            *felder[i] = wert[i].get<std::string>();
        }
        return n;
    }
    return std::nullopt;
}

std::vector<Nachreichen> nachreichen_liste_lesen(const std::vector<std::string>& texte) {
    std::vector<Nachreichen> saetze;
    saetze.reserve(texte.size());
    for (const auto& t : texte)
        if (auto n = nachreichen_lesen(t))
            saetze.push_back(std::move(*n));
    return saetze;
}

bool aufgabe_aktiv(ereignisse::ServerZustand& zustand, const std::string& aufgabe_id) {
    try {
        auto db = zustand.db();
        auto& s = db.sql("SELECT zustand FROM aufgaben WHERE id=?1");
        s.bind(1, aufgabe_id);
        bool aktiv = false;
        if (s.executeStep()) {
            const std::string z = s.getColumn(0).getString();
            aktiv = z != "fertig" && z != "fehler" && z != "gestoppt";
        }
        s.reset();
        return aktiv;
    } catch (const std::exception&) {
        return false;
    }
}

std::vector<Nachreichen> nachreichen_offen_lesen(ereignisse::ServerZustand& zustand) {
    std::vector<std::string> texte;
    try {
        auto db = zustand.db();
        auto& s = db.sql("SELECT wert FROM einstellungen WHERE schluessel LIKE 'helfer.nachreichen.%'");
        while (s.executeStep())
            if (!s.getColumn(0).isNull())
                texte.push_back(s.getColumn(0).getString());
        s.reset();
    } catch (const std::exception&) {
        return {};
    }
    return nachreichen_liste_lesen(texte);
}

std::string nachreichen_text(const Nachreichen& n, bool fehler, const std::string& text) {
    std::string t = fmt::format("Nachgereicht: Helfer {} ({}), Auftrag {}", n.helfer_id, n.helfer, n.aufgabe);
    t += fehler ? " – Fehler: " + text : " – Ergebnis:\n" + text;
    return lib::zeichen_anfang(t, 20000);
}

void nachreichen_zustellen(ereignisse::ServerZustand& zustand, const Dienste& dienste) {
    const int64_t jetzt = zustand.uhr().jetzt_ms();
    const auto fehlschlag = [](const std::string& manager, const std::string& grund) {
        std::fprintf(stderr, "nachgereicht: Zustellung an Manager %s fehlgeschlagen: %s\n", manager.c_str(),
                     grund.c_str());
    };
    for (const auto& n : nachreichen_offen_lesen(zustand)) {
        const std::string schluessel = std::string(NACHREICHEN_PRAEFIX) + n.aufgabe;
        // A time that does not parse never reaches the give-up age.
        const auto seit = lib::rfc3339_ms(n.seit);
        const bool ueberfaellig = seit && (jetzt - *seit) / 1000 > NACHREICHEN_FRIST_MS / 1000;
        bool fehler = false, offen = false;
        std::string ausgang;
        bool manager_da = false;
        std::optional<std::string> antwort;
        try {
            auto db = zustand.db();
            if (auto a = aufgabe_ausgang_lesen(db, n.aufgabe); !a) {
                fehler = true;
                ausgang = fmt::format("Helfer {}: Aufgabe {} gibt es nicht mehr.", n.helfer, n.aufgabe);
            } else if (a->zustand == "fertig") {
                ausgang = a->ergebnis.value_or("");
            } else if (a->zustand == "gestoppt") {
                fehler = true;
                ausgang = fmt::format("Helfer {}: gestoppt.", n.helfer);
            } else if (a->zustand == "fehler") {
                fehler = true;
                ausgang = fmt::format("Helfer {}: Fehler – {}", n.helfer, a->fehler.value_or(""));
            } else {
                offen = true;
            }
            if (offen && !ueberfaellig)
                continue;
            if (offen) {
                fehler = true;
                ausgang = fmt::format("Helfer {}: nach {} Stunden keine Antwort.", n.helfer,
                                      NACHREICHEN_FRIST_MS / 3'600'000);
            }
            // The record's account must be the manager's: a record names no one else's agent.
            auto& m = db.sql("SELECT 1 FROM agenten WHERE id=?1 AND konto_id=?2");
            m.bind(1, n.manager_id);
            m.bind(2, n.konto);
            manager_da = m.executeStep();
            m.reset();
            // Claimed by deleting it: a second holder or reader finds nothing to deliver.
            auto& d = db.sql("DELETE FROM einstellungen WHERE schluessel=?1");
            d.bind(1, schluessel);
            const int geloescht = d.exec();
            d.reset();
            if (geloescht != 1)
                continue;
            if (manager_da)
                antwort = laufende_antwort(db, n.manager_id);
        } catch (const std::exception&) {
            // Unclaimed: the next tick tries again.
            continue;
        }
        if (!manager_da) {
            fehlschlag(n.manager_id, "Manager unbekannt.");
            continue;
        }
        const std::string text = nachreichen_text(n, fehler, ausgang);
        const std::string kanal = fmt::format("[Agenten-Kanal – Nachgereicht]: {}", text);
        if (nachricht_an_agent(zustand, n.konto, "Nachgereicht", n.manager_id, text, kanal, {antwort}))
            continue;
        AufgabeNeu neu;
        neu.konto_id = n.konto;
        neu.agent_id = n.manager_id;
        neu.text = text;
        neu.quelle = "hand";
        try {
            aufgabe_anlegen(zustand, dienste, neu);
        } catch (const lib::Fehler& f) {
            fehlschlag(n.manager_id, f.meldung);
            // Refused by the emergency stop or lost to a database error: the result waits for a later
            // tick instead of being lost.
            if (f.status == 423 || f.status >= 500) {
                try {
                    auto db = zustand.db();
                    db::einstellung_setzen(db.verbindung(), schluessel, n.als_text());
                } catch (const std::exception&) {
                }
            }
        }
    }
}

} // namespace laufzeit
