// The run branches of an account in the web interface: the list, one branch with its changes, the
// merge into the project's main folder, the discard and the clean-up of leftover folders.
#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

#include "lib/lib.hpp"
#include "workflows/api_intern.hpp"
#include "workflows/lauf_intern.hpp"
#include "workflows/workflows.hpp"

namespace workflows {

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

constexpr size_t KONFLIKT_TEXT_MAX = 1500;

std::string text_von(const json& ansicht, const char* name) {
    auto it = ansicht.find(name);
    return it != ansicht.end() && it->is_string() ? it->get<std::string>() : std::string();
}

json laden(ereignisse::ServerZustand& zustand, const std::string& konto, const std::string& id) {
    auto db = zustand.db();
    return zweig_laden(db.verbindung(), konto, id);
}

// Loads an open branch of the account; 409 for one that was merged or discarded.
json offen_laden(ereignisse::ServerZustand& zustand, const std::string& konto, const std::string& id) {
    json ansicht = laden(zustand, konto, id);
    if (ansicht["zustand"] != "offen")
        throw lib::Fehler(409, "zweig_erledigt", "Dieser Zweig ist schon erledigt.");
    return ansicht;
}

fs::path projekt_ordner(ereignisse::ServerZustand& zustand, const std::string& konto, const json& ansicht) {
    return arbeitswurzel(zustand, konto) / fs::path(text_von(ansicht, "projekt_ordner"));
}

void zweig_melden(ereignisse::ServerZustand& zustand, const std::string& konto, const std::string& id) {
    ereignisse::senden(zustand, konto, json{{"art", "workflow"}, {"stand", true}, {"zweig", id}});
}

} // namespace

http::Antwort zweige_zeigen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    const std::string konto = konto_pruefen(anfrage, zustand);
    json zweige = json::array();
    auto db = zustand.db();
    std::vector<std::string> ids;
    try {
        SQLite::Statement s(db.verbindung(),
                            "SELECT id FROM zweige WHERE konto_id=?1 ORDER BY zustand<>'offen', "
                            "erstellt_at DESC LIMIT 50");
        s.bind(1, konto);
        while (s.executeStep())
            ids.push_back(s.getColumn(0).getString());
    } catch (const SQLite::Exception& f) {
        throw lib::datenbank_fehler(f.what(), f.getErrorCode());
    }
    for (const auto& id : ids) {
        try {
            zweige.push_back(zweig_laden(db.verbindung(), konto, id));
        } catch (const lib::Fehler&) {
            // A branch whose row cannot be read is left out of the list.
        }
    }
    return http::Antwort::json({{"zweige", std::move(zweige)}});
}

http::Antwort zweige_aufraeumen_posten(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    const std::string konto = konto_pruefen(anfrage, zustand);
    return http::Antwort::json({{"entfernt", zweige_aufraeumen(zustand, konto)}});
}

http::Antwort zweig_zeigen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    const std::string konto = konto_pruefen(anfrage, zustand);
    json ansicht = laden(zustand, konto, anfrage.param("id"));
    if (ansicht["zustand"] == "offen") {
        auto diff = zweig_diff(text_von(ansicht, "ordner"));
        if (auto* text = std::get_if<std::string>(&diff))
            git_fehler_melden({false, *text});
        auto& d = std::get<ZweigDiff>(diff);
        ansicht["stat"] = std::move(d.stat);
        ansicht["diff"] = std::move(d.diff);
        ansicht["dateien"] = std::move(d.dateien);
    }
    return http::Antwort::json(ansicht);
}

http::Antwort zweig_verwerfen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    const std::string konto = konto_pruefen(anfrage, zustand);
    const std::string id = anfrage.param("id");
    const json ansicht = offen_laden(zustand, konto, id);
    zweig_entfernen(projekt_ordner(zustand, konto, ansicht), text_von(ansicht, "ordner"),
                    text_von(ansicht, "zweig"));
    zweig_zustand_setzen(zustand, ansicht, "verworfen");
    zweig_melden(zustand, konto, id);
    return http::Antwort::json({{"ok", true}});
}

http::Antwort zweig_zusammenfuehren(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    const std::string konto = konto_pruefen(anfrage, zustand);
    const std::string id = anfrage.param("id");
    const json ansicht = offen_laden(zustand, konto, id);
    const fs::path baum = text_von(ansicht, "ordner");
    const std::string zweig = text_von(ansicht, "zweig");
    const std::string titel = text_von(ansicht, "titel");
    const fs::path projekt = projekt_ordner(zustand, konto, ansicht);

    // Uncommitted work in the main folder would be mixed into the merge or lost by its abort.
    const GitErgebnis sauber = git_ausfuehren(projekt, {"status", "--porcelain"});
    git_fehler_melden(sauber);
    if (!sauber.text.empty())
        throw lib::Fehler(
            409, "ordner_unsauber",
            "Im Projekt-Ordner gibt es ungespeicherte Änderungen – erst committen oder verwerfen.");

    git_fehler_melden(git_ausfuehren(baum, {"add", "-A"}));
    const GitErgebnis stand = git_ausfuehren(baum, {"status", "--porcelain"});
    git_fehler_melden(stand);
    if (!stand.text.empty())
        git_fehler_melden(git_ausfuehren(baum, {"commit", "-m", "Lauf: " + titel}));
    const GitErgebnis namen = git_ausfuehren(projekt, {"diff", "--name-only", "HEAD..." + zweig});
    const std::vector<std::string> dateien =
        namen.ok ? lib::zeilen_teilen(namen.text) : std::vector<std::string>{};
    const GitErgebnis merge = git_ausfuehren(
        projekt, {"merge", "--no-ff", "-m", fmt::format("Zusammengeführt: {} ({})", titel, zweig), zweig});
    if (!merge.ok) {
        git_ausfuehren(projekt, {"merge", "--abort"});
        throw lib::Fehler(
            409, "konflikt",
            fmt::format("Konflikt beim Zusammenführen – der Haupt-Ordner bleibt unverändert. {}",
                        lib::zeichen_anfang(merge.text, KONFLIKT_TEXT_MAX)));
    }
    zweig_entfernen(projekt, baum, zweig);
    zweig_zustand_setzen(zustand, ansicht, "zusammengefuehrt");
    zweig_melden(zustand, konto, id);
    return http::Antwort::json({{"ok", true}, {"dateien", dateien}});
}

} // namespace workflows
