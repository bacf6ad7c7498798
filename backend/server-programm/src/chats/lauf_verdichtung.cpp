// Compaction inside a running agent turn: the older part of the turn's history becomes a summary
// that the run's own model writes, the newest messages stay, and the compaction is recorded.
#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "agent/agent.hpp"
#include "chats/aufgabenliste.hpp"
#include "chats/chats.hpp"
#include "chats/runden.hpp"
#include "chats/verdichtung.hpp"
#include "lib/lib.hpp"

namespace chats {

namespace {

constexpr const char* VERDICHTUNG_SYSTEM =
    "Du verdichtest Chat-Verläufe für die Weitergabe. Antworte in der Sprache "
    "des Verlaufs.";
constexpr const char* ZUSAMMENFASSUNG_AUFTRAG =
    "Fasse den folgenden Chat-Verlauf so zusammen, dass die Arbeit ohne ihn weitergeht. Schreibe genau diese "
    "Abschnitte in dieser Reihenfolge: ## Ziel, ## Entscheidungen, ## Gelesene Dateien (Pfad und was darin "
    "stand), "
    "## Geänderte Dateien (Pfad und was geändert wurde), ## Befehle mit Ergebnis (Befehl und Ergebnis), ## "
    "Offene "
    "Punkte, ## Nächster Schritt. Pfade und Befehle wörtlich übernehmen. Fehlt ein Abschnitt im Verlauf, "
    "schreibe "
    "„keine“. Nur die Zusammenfassung ausgeben, ohne Einleitung.";
constexpr const char* UEBERGABE_AUFTRAG =
    "Das Gespräch wird an ein anderes Modell übergeben. Schreibe eine Übergabe in Markdown mit genau diesen "
    "Abschnitten: ## Ziel, ## Stand, ## Offene Punkte, ## Dateien, ## Entscheidungen. Knapp, vollständig, "
    "nur die "
    "Übergabe ausgeben.";

std::string verlauf_als_text(const std::vector<modelle::ModellNachricht>& nachrichten) {
    std::string text;
    for (const auto& n : nachrichten) {
        if (const auto* u = std::get_if<modelle::Nutzer>(&n)) {
            text += fmt::format("### Nutzer\n{}\n\n", u->text);
        } else if (const auto* a = std::get_if<modelle::Assistent>(&n)) {
            text += fmt::format("### KI\n{}\n", a->text);
            for (const auto& w : a->aufrufe)
                text += fmt::format("[Werkzeug-Aufruf: {} {}]\n", w.name, w.args.dump());
            text += "\n";
        } else if (const auto* e = std::get_if<modelle::Ergebnis>(&n)) {
            text += fmt::format("### Werkzeug-Ergebnis {}{}\n{}\n\n", e->name, e->fehler ? " (Fehler)" : "",
                                e->inhalt);
        }
    }
    return text;
}

// The newest `grenze` characters of the text.
std::string ende_behalten(const std::string& text, uint64_t grenze) {
    uint64_t zeichen = 0;
    for (unsigned char b : text)
        zeichen += (b & 0xC0) != 0x80;
    if (zeichen <= grenze)
        return text;
    uint64_t weg = zeichen - grenze;
    size_t i = 0;
    for (; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            if (weg == 0)
                break;
            --weg;
        }
    }
    return text.substr(i);
}

} // namespace

std::optional<Verdichtungsplan> verlauf_schneiden(const std::vector<modelle::ModellNachricht>& nachrichten,
                                                  uint32_t budget) {
    const size_t n = nachrichten.size();
    if (n < 3)
        return std::nullopt;
    const uint32_t viertel = static_cast<uint32_t>(static_cast<double>(budget) * 0.25);
    size_t i = n - 1;
    uint64_t zeichen = nachricht_zeichen(nachrichten[n - 1]);
    for (size_t k = 2; k <= n; ++k) {
        zeichen += nachricht_zeichen(nachrichten[n - k]);
        if (tokens_aus_zeichen(zeichen) > viertel)
            break;
        i = n - k;
    }
    while (i < n - 1 && std::holds_alternative<modelle::Ergebnis>(nachrichten[i]))
        ++i;
    if (i == 0 || std::holds_alternative<modelle::Ergebnis>(nachrichten[i]))
        return std::nullopt;
    Verdichtungsplan plan;
    plan.aelter.assign(nachrichten.begin(), nachrichten.begin() + static_cast<std::ptrdiff_t>(i));
    plan.behalten.assign(nachrichten.begin() + static_cast<std::ptrdiff_t>(i), nachrichten.end());
    plan.schnitt_zeit = lib::jetzt_text();
    return plan;
}

modelle::ModellAnfrage verdichtung_auftrag_bauen(const Verdichtungsplan& plan, const std::string& modell,
                                                 uint32_t fenster) {
    const auto grenze = static_cast<uint64_t>(static_cast<double>(fenster) * 0.7 * 3.5);
    std::string verlauf = ende_behalten(verlauf_als_text(plan.aelter), grenze);
    modelle::ModellAnfrage a;
    a.modell = modell;
    a.system = VERDICHTUNG_SYSTEM;
    a.nachrichten.emplace_back(modelle::Nutzer{fmt::format(
        "{}\n\n---\n\n{}", plan.uebergabe ? UEBERGABE_AUFTRAG : ZUSAMMENFASSUNG_AUFTRAG, verlauf)});
    a.denkstufe = "low";
    a.max_tokens = 24000;
    return a;
}

std::vector<modelle::ModellNachricht>
zusammenfassung_einsetzen(const std::string& zusammenfassung,
                          const std::vector<modelle::ModellNachricht>& behalten) {
    std::vector<modelle::ModellNachricht> neu;
    neu.emplace_back(modelle::Nutzer{"[Zusammenfassung des bisherigen Verlaufs]\n" + zusammenfassung});
    for (const auto& n : behalten) {
        const auto* u = std::get_if<modelle::Nutzer>(&n);
        auto* letzte = std::get_if<modelle::Nutzer>(&neu.back());
        if (u && letzte)
            letzte->text += "\n\n" + u->text;
        else
            neu.push_back(n);
    }
    return neu;
}

void verdichtung_eintragen(db::Datenbank::Sperre& db, const std::string& chat_id, uint32_t vorher,
                           uint32_t nachher, int64_t dauer_ms, const std::string& grund,
                           const std::string& modell) {
    auto& s = db.sql(
        "INSERT INTO verdichtungen(id, chat_id, tokens_vorher, tokens_nachher, dauer_ms, grund, modell, "
        "ts) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
    s.bind(1, lib::zufall_kennung(8));
    s.bind(2, chat_id);
    s.bind(3, static_cast<int64_t>(vorher));
    s.bind(4, static_cast<int64_t>(nachher));
    s.bind(5, dauer_ms);
    s.bind(6, grund);
    s.bind(7, modell);
    s.bind(8, lib::jetzt_text());
    s.exec();
}

std::optional<std::string> lauf_verdichten(ereignisse::ServerZustand& zustand,
                                           const std::optional<std::string>& chat_id,
                                           modelle::ModellAnfrage& anfrage,
                                           const modelle::ModellZugang& zugang) {
    const auto beginn = std::chrono::steady_clock::now();
    const uint32_t vorher = tokens_schaetzen(anfrage.nachrichten);
    auto plan = verlauf_schneiden(anfrage.nachrichten, vorher);
    if (!plan)
        return "Verlauf zu kurz zum Verdichten";
    const uint32_t fenster = agent::kontext_groesse(zugang.anbieter, anfrage.modell);
    if (!hat_text(anfrage.modell))
        return "kein_modell: kein Modell geladen – Verdichtung nicht möglich";
    // The chat's tasks of the older part are stored before it goes, and the block at the end of the
    // system text shows the list as it now stands.
    if (chat_id) {
        auto gesichert =
            chat_aufgaben::aufgaben_sichern(zustand, *chat_id, anfrage.modell, *plan, zugang, fenster);
        if (auto* fehler = std::get_if<std::string>(&gesichert))
            return fmt::format("Aufgaben nicht gesichert: {}", *fehler);
        if (auto block = chat_aufgaben::liste_schreiben(
                std::get<std::vector<chat_aufgaben::ChatAufgabe>>(gesichert), false))
            anfrage.system = chat_aufgaben::liste_ersetzen(anfrage.system, *block);
    }
    std::string zusammenfassung;
    modelle::ModellErgebnis fehler;
    {
        modelle::DirektKanal kanal(
            [&](modelle::ModellEreignis& e) { modelle::text_sammeln(zusammenfassung, e); });
        fehler = modelle::befehl::modell_aufrufen(
            zugang, verdichtung_auftrag_bauen(*plan, anfrage.modell, fenster), kanal.sender(), {});
    }
    if (fehler)
        return fmt::format("{}: {}", fehler->code, fehler->meldung);
    if (lib::trimmen_unicode(zusammenfassung).empty())
        return "antwort_leer: Keine Zusammenfassung erhalten.";
    auto neu = zusammenfassung_einsetzen(zusammenfassung, plan->behalten);
    const uint32_t nachher = tokens_schaetzen(neu);
    if (nachher >= vorher)
        return "Verdichtung hat den Verlauf nicht verkleinert";
    anfrage.nachrichten = std::move(neu);
    if (chat_id) {
        const auto dauer =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - beginn)
                .count();
        try {
            auto db = zustand.db();
            verdichtung_eintragen(db, *chat_id, vorher, nachher, dauer, "lauf", anfrage.modell);
        } catch (const std::exception&) {
        }
    }
    return std::nullopt;
}

} // namespace chats
