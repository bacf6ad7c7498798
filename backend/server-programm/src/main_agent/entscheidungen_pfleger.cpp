// The book keeper's conversation with its model: the prompt, the input text, reading the JSON
// answer and applying it to the book and the project status.
#include "main_agent/entscheidungen.hpp"

#include "lib/lib.hpp"

#include <charconv>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace entscheidungen {

const char* const PFLEGER_PROMPT =
    "Du pflegst das Entscheidungs-Buch eines Agenten. Antworte NUR mit einem JSON-Objekt, ohne Text davor "
    "oder "
    "danach.\n"
    "Eingabe: neue Ereignisse (Commit, Ende eines Laufs, Chat-Nachricht) und die aktiven Einträge (id, "
    "Status, "
    "von, Text).\n"
    "Je Ereignis entscheidest du: als neuen Eintrag speichern (nur echte Entscheidungen, Vorgaben, "
    "Ergebnisse, "
    "behobene Fehler; kein Smalltalk), eine bestehende Zeile ändern oder ignorieren.\n"
    "Status: wichtig (bleibt immer im Kontext), gilt (normal), ueberholt (eine spätere Entscheidung ersetzt "
    "sie; "
    "nenne den neueren Eintrag in durch), erledigt (die Sache ist fertig).\n"
    "Doppelte Einträge fasst du zusammen (doppelt). Antworten des Owners (von=owner) setzt du NIE auf "
    "ueberholt, "
    "außer eine neuere Owner-Antwort ersetzt sie.\n"
    "Ist etwas unklar, setze frage (ein Satz an den zuständigen Manager); sonst null.\n"
    "Format: "
    R"({"neu":[{"status":"wichtig|gilt","text":"..."}],"aendern":[{"id":"...","status":"wichtig|gilt|ueberholt|erledigt","grund":"kurz","durch":"id des neueren Eintrags oder neu:0"}],"doppelt":[{"ids":["..."],"behalte":"..."}],"stand":{"offen":[],"laeuft":[],"erledigt":[]},"frage":null})"
    "\n"
    "stand = kurzer Stand des Projekts: was ist offen, was läuft, was ist erledigt (neu, Fehler behoben); "
    "jeder "
    "Punkt eine kurze Zeile, zusammen höchstens 30 Punkte. Lass stand weg, wenn sich nichts ändert.";

std::string pfleger_rollentext(const std::string& name, const std::string& auftrag) {
    return fmt::format(
        "Du bist der Manager „{}“. Deine Rolle: {}\nDer Pfleger deines Entscheidungs-Buchs fragt "
        "dich etwas. Antworte in höchstens drei Sätzen. Deine Antwort sieht nur der Pfleger.",
        name, auftrag);
}

std::string pfleger_eingabe_bauen(db::Datenbank::Sperre& db, const std::string& agent_id,
                                  const std::string& schluessel,
                                  const std::vector<std::pair<std::string, std::string>>& ereignisse,
                                  const std::optional<std::pair<std::string, std::string>>& rueckfrage,
                                  int64_t jetzt_ms) {
    std::string aus = "Neue Ereignisse:\n";
    for (const auto& [art, text] : ereignisse)
        aus += fmt::format("- [{}] {}\n", art, text);
    aus += "\nAktive Einträge (neueste zuerst):\n";
    for (const auto& e : gueltige_eintraege(db, agent_id, 40))
        aus += fmt::format("- id={} status={} von={} {} | {}\n", e.id, e.status, e.von, zeit_lokal(e.ts),
                           e.text);
    if (auto stand = stand_text(db, schluessel, "", jetzt_ms); !stand.empty())
        aus += fmt::format("\nBisheriger Stand:\n{}\n", stand);
    if (rueckfrage)
        aus += fmt::format(
            "\nRückfrage an den Manager: {}\nAntwort des Managers: {}\nStelle jetzt keine Rückfrage "
            "mehr.\n",
            rueckfrage->first, rueckfrage->second);
    return aus;
}

namespace {

using nlohmann::json;

std::string text_von(const json& o, const char* name) {
    if (!o.is_object())
        return {};
    auto it = o.find(name);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

const json& liste_von(const json& o, const char* name) {
    static const json leer = json::array();
    auto it = o.find(name);
    return it != o.end() && it->is_array() ? *it : leer;
}

// "neu:<n>" names the n-th entry created by this answer; any other text stays as it is.
std::optional<size_t> neu_verweis(std::string_view durch) {
    if (!durch.starts_with("neu:"))
        return std::nullopt;
    std::string_view zahl = durch.substr(4);
    if (!zahl.empty() && zahl.front() == '+')
        zahl.remove_prefix(1);
    if (zahl.empty())
        return std::nullopt;
    for (char c : zahl)
        if (c < '0' || c > '9')
            return std::nullopt;
    uint64_t wert = 0;
    auto [ende, fehler] = std::from_chars(zahl.data(), zahl.data() + zahl.size(), wert);
    if (fehler != std::errc() || ende != zahl.data() + zahl.size())
        return std::nullopt;
    return static_cast<size_t>(wert);
}

} // namespace

GeleseneAntwort pfleger_antwort_lesen(std::string_view text) {
    const auto anfang = text.find('{');
    const auto ende = text.rfind('}');
    if (anfang == std::string_view::npos || ende == std::string_view::npos || ende < anfang)
        return {std::nullopt, "kein JSON in der Antwort"};
    json wert;
    try {
        wert = json::parse(text.substr(anfang, ende - anfang + 1));
    } catch (const json::exception& e) {
        return {std::nullopt, fmt::format("JSON ungültig: {}", e.what())};
    }
    PflegerAntwort a;
    if (!wert.is_object())
        return {std::move(a), {}};
    for (const auto& n : liste_von(wert, "neu"))
        a.neu.push_back({text_von(n, "status"), text_von(n, "text")});
    for (const auto& n : liste_von(wert, "aendern")) {
        PflegerAntwort::Aendern x{text_von(n, "id"), text_von(n, "status"), text_von(n, "grund"),
                                  std::nullopt};
        if (auto durch = text_von(n, "durch"); !durch.empty())
            x.durch = std::move(durch);
        a.aendern.push_back(std::move(x));
    }
    for (const auto& n : liste_von(wert, "doppelt")) {
        PflegerAntwort::Doppelt d;
        if (n.is_object())
            for (const auto& id : liste_von(n, "ids"))
                d.ids.push_back(id.is_string() ? id.get<std::string>() : std::string());
        d.behalte = text_von(n, "behalte");
        a.doppelt.push_back(std::move(d));
    }
    if (auto it = wert.find("stand"); it != wert.end() && it->is_object())
        a.stand = PflegerAntwort::Stand{liste_aus_json(liste_von(*it, "offen")),
                                        liste_aus_json(liste_von(*it, "laeuft")),
                                        liste_aus_json(liste_von(*it, "erledigt"))};
    if (auto frage = text_von(wert, "frage"); !frage.empty())
        a.frage = std::move(frage);
    return {std::move(a), {}};
}

Angewendet pfleger_antwort_anwenden(db::Datenbank::Sperre& db, const std::string& agent_id,
                                    const std::string& name, const std::string& schluessel,
                                    const PflegerAntwort& antwort, int64_t jetzt_ms) {
    Angewendet z;
    std::vector<std::string> neu_ids;
    for (const auto& n : antwort.neu) {
        auto e = eintragen(db, agent_id, "pfleger", name, n.text, jetzt_ms);
        if (!e.id) {
            ++z.abgelehnt;
            continue;
        }
        if (n.status == "wichtig")
            status_setzen(db, agent_id, *e.id, "wichtig", "vom Pfleger als wichtig gespeichert", std::nullopt,
                          jetzt_ms);
        neu_ids.push_back(*e.id);
        ++z.neu;
    }
    auto zaehlen = [&](const std::optional<std::string>& fehler) { ++(fehler ? z.abgelehnt : z.geaendert); };
    for (const auto& a : antwort.aendern) {
        std::optional<std::string> durch = a.durch;
        if (durch)
            if (auto index = neu_verweis(*durch))
                durch = *index < neu_ids.size() ? neu_ids[*index] : std::string();
        zaehlen(status_setzen(db, agent_id, a.id, a.status, a.grund, durch, jetzt_ms));
    }
    for (const auto& d : antwort.doppelt)
        for (const auto& id : d.ids)
            if (id != d.behalte)
                zaehlen(status_setzen(db, agent_id, id, "ueberholt", "doppelt, zusammengefasst", d.behalte,
                                      jetzt_ms));
    if (antwort.stand)
        stand_speichern(db, schluessel, antwort.stand->offen, antwort.stand->laeuft, antwort.stand->erledigt,
                        jetzt_ms);
    aufraeumen(db, agent_id, jetzt_ms);
    return z;
}

} // namespace entscheidungen
