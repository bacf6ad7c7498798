// A manager hands a piece of work to one of its helpers: the choice or creation of the helper, the
// refusal of an order still owed, the helper's task and the wait for its result, with the record
// that carries a late result to the manager.
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

#include "lib/lib.hpp"
#include "plaene/plaene.hpp"
#include "workflows/workflows.hpp"

namespace workflows {

namespace {

using Wahl = std::variant<std::optional<std::string>, std::string>;

// The marker followed by "%": a LIKE pattern for "begins with the marker".
constexpr const char* AUTOMATISCH_MUSTER = "Automatischer Helfer%";

// One lock per manager, held from the choice of the helper to its new task, so two calls of one
// manager never both take the same idle helper. Entries go when no call holds them any more.
std::shared_ptr<std::mutex> manager_sperre(const std::string& manager_id) {
    static std::mutex tabelle_mutex;
    static std::map<std::string, std::weak_ptr<std::mutex>> tabelle;
    std::lock_guard sperre(tabelle_mutex);
    for (auto it = tabelle.begin(); it != tabelle.end();)
        it = it->second.expired() ? tabelle.erase(it) : std::next(it);
    auto& eintrag = tabelle[manager_id];
    auto m = eintrag.lock();
    if (!m) {
        m = std::make_shared<std::mutex>();
        eintrag = m;
    }
    return m;
}

uint64_t pruefungen(double grenze_s) {
    const double n = std::ceil(grenze_s * 4.0);
    if (!(n > 0))
        return 0;
    if (n >= static_cast<double>(std::numeric_limits<uint64_t>::max()))
        return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(n);
}

bool beschaeftigt(SQLite::Database& verbindung, const std::string& helfer_id) {
    try {
        SQLite::Statement s(verbindung,
                            "SELECT EXISTS(SELECT 1 FROM aufgaben WHERE agent_id=?1 AND zustand IN "
                            "('laeuft','wartet','braucht_dich'))");
        s.bind(1, helfer_id);
        return !s.executeStep() || s.getColumn(0).getInt() != 0;
    } catch (const std::exception&) {
        return true;
    }
}

} // namespace

Wahl helfer_nach_name(SQLite::Database& verbindung, const std::string& manager_id, const std::string& name) {
    try {
        SQLite::Statement s(verbindung,
                            "SELECT id FROM agenten WHERE eltern_id=?1 AND lower(name)=lower(?2)");
        s.bind(1, manager_id);
        s.bind(2, name);
        if (s.executeStep())
            return Wahl(std::in_place_index<0>, s.getColumn(0).getString());
        return Wahl(std::in_place_index<0>, std::nullopt);
    } catch (const std::exception& e) {
        return Wahl(std::in_place_index<1>, e.what());
    }
}

bool ist_automatischer_helfer(SQLite::Database& verbindung, const std::string& agent_id) {
    try {
        SQLite::Statement s(verbindung, "SELECT COALESCE(auftrag,'') LIKE ?2 FROM agenten WHERE id=?1");
        s.bind(1, agent_id);
        s.bind(2, AUTOMATISCH_MUSTER);
        return s.executeStep() && s.getColumn(0).getInt() != 0;
    } catch (const std::exception&) {
        return false;
    }
}

std::optional<std::string> aufgabe_zur_nachricht(SQLite::Database& verbindung,
                                                 const std::optional<std::string>& nachricht_id) {
    if (!nachricht_id)
        return std::nullopt;
    try {
        SQLite::Statement s(verbindung, "SELECT id FROM aufgaben WHERE nachricht_id=?1");
        s.bind(1, *nachricht_id);
        if (s.executeStep())
            return s.getColumn(0).getString();
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

Wahl helfer_anlegen(SQLite::Database& verbindung, const std::string& konto_id, const std::string& manager_id,
                    const std::optional<std::string>& vorhanden) {
    try {
        {
            SQLite::Statement s(
                verbindung,
                "SELECT COUNT(*) FROM agenten WHERE eltern_id=?1 AND COALESCE(auftrag,'') NOT LIKE ?2");
            s.bind(1, manager_id);
            s.bind(2, AUTOMATISCH_MUSTER);
            if (s.executeStep() && s.getColumn(0).getInt64() > 0)
                return Wahl(std::in_place_index<0>, std::nullopt);
        }
        std::vector<std::string> helfer;
        {
            SQLite::Statement s(verbindung,
                                "SELECT id FROM agenten WHERE eltern_id=?1 ORDER BY erstellt_at, name");
            s.bind(1, manager_id);
            while (s.executeStep())
                helfer.push_back(s.getColumn(0).getString());
        }
        if (vorhanden && !beschaeftigt(verbindung, *vorhanden))
            return Wahl(std::in_place_index<0>, *vorhanden);
        for (const auto& h : helfer)
            if (!beschaeftigt(verbindung, h))
                return Wahl(std::in_place_index<0>, h);
        // Four or more: the work waits behind an open task rather than growing the team further.
        if (helfer.size() > 3)
            return Wahl(std::in_place_index<0>, vorhanden ? *vorhanden : helfer.front());
        std::string name, anbieter, modell;
        {
            SQLite::Statement s(verbindung,
                                "SELECT a.name, c.anbieter, c.modell FROM agenten a JOIN chats c ON "
                                "c.id=a.chat_id WHERE a.id=?1");
            s.bind(1, manager_id);
            if (!s.executeStep())
                return Wahl(std::in_place_index<1>, "Manager unbekannt.");
            name = s.getColumn(0).getString();
            anbieter = s.getColumn(1).getString();
            modell = s.getColumn(2).getString();
        }
        std::string helfer_name;
        {
            SQLite::Statement s(verbindung,
                                "SELECT EXISTS(SELECT 1 FROM agenten WHERE konto_id=?1 AND name=?2 AND "
                                "projekt_id IS NULL)");
            for (size_t nr = helfer.size() + 1;; ++nr) {
                helfer_name = fmt::format("{}-Helfer {}", name, nr);
                s.reset();
                s.bind(1, konto_id);
                s.bind(2, helfer_name);
                if (!s.executeStep() || s.getColumn(0).getInt() == 0)
                    break;
            }
        }
        const std::string chat_id = lib::zufall_kennung(10), agent_id = lib::zufall_kennung(10);
        const std::string jetzt = lib::jetzt_text();
        // Chat and agent together: a helper without its chat could never run.
        db::Transaktion t(verbindung);
        {
            SQLite::Statement s(
                verbindung, "INSERT INTO chats(id, konto_id, titel, anbieter, modell, wahrheit, erstellt_at, "
                            "geaendert_at, modus, agent_id, projekt_id) VALUES (?1,?2,?3,?4,?5,0,?6,?6,"
                            "'automatisch',?7,NULL)");
            s.bind(1, chat_id);
            s.bind(2, konto_id);
            s.bind(3, helfer_name);
            s.bind(4, anbieter);
            s.bind(5, modell);
            s.bind(6, jetzt);
            s.bind(7, agent_id);
            s.exec();
        }
        {
            SQLite::Statement s(
                verbindung,
                "INSERT INTO agenten(id, konto_id, art, name, eltern_id, projekt_id, chat_id, "
                "auftrag, erstellt_at, zweig_je_lauf, budget) VALUES (?1,?2,'helfer',?3,?4,NULL,?5,"
                "?6,?7,0,NULL)");
            s.bind(1, agent_id);
            s.bind(2, konto_id);
            s.bind(3, helfer_name);
            s.bind(4, manager_id);
            s.bind(5, chat_id);
            s.bind(6, fmt::format("{} von {}: erledige genau den Teilauftrag und antworte mit dem Ergebnis.",
                                  AUTOMATISCH_MARKE, name));
            s.bind(7, jetzt);
            s.exec();
        }
        t.commit();
        return Wahl(std::in_place_index<0>, agent_id);
    } catch (const std::exception& e) {
        return Wahl(std::in_place_index<1>, e.what());
    }
}

std::optional<std::string> doppelauftrag_pruefen(ereignisse::ServerZustand& zustand,
                                                 const std::vector<laufzeit::Nachreichen>& offen,
                                                 const std::string& manager_id, const std::string& helfer_id,
                                                 const std::string& auftrag) {
    const std::string gesucht = lib::trimmen_unicode(auftrag);
    for (const auto& n : offen) {
        if (n.manager_id != manager_id)
            continue;
        if (n.helfer_id != helfer_id && lib::trimmen_unicode(n.auftrag) != gesucht)
            continue;
        if (!laufzeit::aufgabe_aktiv(zustand, n.aufgabe))
            continue;
        return fmt::format(
            "Helfer {} arbeitet noch an diesem Auftrag (Aufgabe {}). Das Ergebnis wird nachgereicht "
            "(„Nachgereicht: Helfer {}“); Stand mit helfer_stand. Starte keinen zweiten Helfer für "
            "dieselbe Sache.",
            n.helfer, n.aufgabe, n.helfer_id);
    }
    return std::nullopt;
}

AufgabeAusgang aufgabe_ergebnis_lesen(ereignisse::ServerZustand& zustand, const std::string& aufgabe_id,
                                      std::string_view helfer) {
    try {
        auto db = zustand.db();
        auto& s = db.sql("SELECT zustand, ergebnis, fehler FROM aufgaben WHERE id=?1");
        s.bind(1, aufgabe_id);
        if (!s.executeStep()) {
            s.reset();
            return {AufgabeAusgang::beendet,
                    fmt::format("Helfer {}: Aufgabe {} gibt es nicht mehr.", helfer, aufgabe_id)};
        }
        const std::string stand = s.getColumn(0).getString();
        const auto text = [&](int i) {
            return s.getColumn(i).isNull() ? std::string() : s.getColumn(i).getString();
        };
        AufgabeAusgang aus;
        if (stand == "fertig")
            aus = {AufgabeAusgang::fertig, text(1)};
        else if (stand == "gestoppt")
            aus = {AufgabeAusgang::beendet, fmt::format("Helfer {}: gestoppt.", helfer)};
        else if (stand == "fehler")
            aus = {AufgabeAusgang::beendet, fmt::format("Helfer {}: Fehler – {}", helfer, text(2))};
        s.reset();
        return aus;
    } catch (const std::exception& e) {
        return {AufgabeAusgang::beendet, e.what()};
    }
}

Abgewartet aufgabe_abwarten(ereignisse::ServerZustand& zustand, const std::string& aufgabe_id,
                            std::string_view helfer, double grenze_s,
                            const std::function<bool()>& abgebrochen) {
    const uint64_t n = pruefungen(grenze_s);
    for (uint64_t i = 0;; ++i) {
        auto aus = aufgabe_ergebnis_lesen(zustand, aufgabe_id, helfer);
        if (aus.art == AufgabeAusgang::fertig)
            return {Abgewartet::fertig, std::move(aus.text)};
        if (aus.art == AufgabeAusgang::beendet)
            return {Abgewartet::beendet, std::move(aus.text)};
        if (i >= n)
            return {Abgewartet::zeit_um, {}};
        if (abgebrochen && abgebrochen())
            return {Abgewartet::abgebrochen, {}};
        std::this_thread::sleep_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(250));
    }
}

agent::WerkzeugErgebnis helfer_beauftragen(ereignisse::ServerZustand& zustand,
                                           const laufzeit::Dienste& dienste, const std::string& manager_id,
                                           const std::string& helfer, const std::string& auftrag,
                                           const std::string& plan, const std::string& schritt,
                                           const std::optional<std::string>& nachricht_id, double grenze_s,
                                           const std::function<bool()>& abgebrochen,
                                           const AuftragSenden& senden) {
    const std::string name = lib::trimmen_unicode(helfer);
    if (name.empty())
        return {"Feld „helfer“ fehlt: Name des Helfers angeben.", true};
    if (lib::trimmen_unicode(auftrag).empty())
        return {"Feld „auftrag“ fehlt: der Auftrag ist leer.", true};
    if (auto typ = typ_beauftragen(zustand, manager_id, helfer, auftrag, senden, grenze_s, abgebrochen))
        return std::move(*typ);

    const auto sperre_des_managers = manager_sperre(manager_id);
    std::unique_lock manager_sperre_halten(*sperre_des_managers);
    std::string konto_id, helfer_id;
    std::optional<std::string> eltern;
    {
        auto db = zustand.db();
        auto& v = db.verbindung();
        try {
            SQLite::Statement s(v, "SELECT konto_id FROM agenten WHERE id=?1");
            s.bind(1, manager_id);
            if (!s.executeStep())
                return {"Manager unbekannt.", true};
            konto_id = s.getColumn(0).getString();
        } catch (const std::exception&) {
            return {"Manager unbekannt.", true};
        }
        auto gefunden = helfer_nach_name(v, manager_id, name);
        if (auto* fehler = std::get_if<1>(&gefunden))
            return {std::move(*fehler), true};
        const auto& treffer = std::get<0>(gefunden);
        if (treffer && !ist_automatischer_helfer(v, *treffer)) {
            helfer_id = *treffer;
        } else {
            auto wahl = helfer_anlegen(v, konto_id, manager_id, treffer);
            if (auto* fehler = std::get_if<1>(&wahl))
                return {std::move(*fehler), true};
            if (!std::get<0>(wahl)) {
                std::string namen;
                try {
                    SQLite::Statement s(v, "SELECT name FROM agenten WHERE eltern_id=?1 ORDER BY name");
                    s.bind(1, manager_id);
                    while (s.executeStep())
                        namen += (namen.empty() ? "" : ", ") + s.getColumn(0).getString();
                } catch (const std::exception&) {
                    namen.clear();
                }
                return {fmt::format("Helfer „{}“ gibt es nicht. Deine Helfer: {}.", helfer,
                                    namen.empty() ? "keine" : namen),
                        true};
            }
            helfer_id = *std::get<0>(wahl);
        }
        eltern = aufgabe_zur_nachricht(v, nachricht_id);
    }

    if (auto nein = doppelauftrag_pruefen(zustand, laufzeit::nachreichen_offen_lesen(zustand), manager_id,
                                          helfer_id, auftrag))
        return {std::move(*nein), true};
    laufzeit::AufgabeNeu neu;
    neu.konto_id = konto_id;
    neu.agent_id = helfer_id;
    neu.text = auftrag;
    neu.quelle = "manager";
    neu.eltern_id = eltern;
    std::string aufgabe;
    try {
        aufgabe = laufzeit::aufgabe_anlegen(zustand, dienste, neu);
    } catch (const lib::Fehler& f) {
        return {f.meldung, true};
    } catch (const std::exception& e) {
        return {e.what(), true};
    }
    manager_sperre_halten.unlock();

    agent::NachreichenVormerkung wache;
    wache.zustand = zustand;
    wache.satz = {aufgabe, manager_id, helfer_id, name, auftrag, konto_id, lib::jetzt_text()};
    wache.scharf = true;
    auto aus = aufgabe_abwarten(zustand, aufgabe, helfer, grenze_s, abgebrochen);
    switch (aus.art) {
    case Abgewartet::fertig:
        wache.scharf = false;
        return {plaene::helfer_schritt_nachtragen(*zustand.datenbank, manager_id, plan, schritt, helfer,
                                                  std::move(aus.text)),
                false};
    case Abgewartet::beendet:
        wache.scharf = false;
        return {std::move(aus.text), true};
    case Abgewartet::abgebrochen:
        agent::nachreichen_vormerken(wache);
        return {"Abgebrochen – die Antwort endete, bevor das Werkzeug fertig war.", true};
    case Abgewartet::zeit_um:
        break;
    }
    if (!agent::nachreichen_vormerken(wache))
        return {fmt::format(
                    "Helfer läuft weiter, sein Ergebnis wird aber nicht nachgereicht (Vormerken "
                    "fehlgeschlagen). Aufgabe {}. Frag den Stand mit helfer_stand mit dieser Id ab. Starte "
                    "keinen zweiten Helfer dafür.",
                    aufgabe),
                false};
    return {
        fmt::format("{} Aufgabe {}. Stand: helfer_stand mit dieser Id. Starte keinen zweiten Helfer dafür.",
                    "Helfer läuft weiter, Ergebnis wird nachgereicht.", aufgabe),
        false};
}

} // namespace workflows
