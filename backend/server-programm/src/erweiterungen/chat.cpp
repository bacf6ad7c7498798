// The extension tools of a chat: the tools of the account's MCP servers and of its connected
// accounts, and their calls.
#include <fmt/format.h>

#include "erweiterungen/erweiterungen.hpp"
#include "konnektoren/konnektoren.hpp"
#include "mcp/mcp.hpp"

namespace erweiterungen {

std::vector<ChatWerkzeug> chat_werkzeuge(const ereignisse::ServerZustand& zustand,
                                         const std::string& konto_id,
                                         const std::optional<std::string>& projekt_id) {
    WerkzeugQuellen quellen;
    {
        auto db = zustand.db();
        quellen = mcp_werkzeuge_lesen(db, konto_id, projekt_id);
    }
    return chat_werkzeuge(std::move(quellen));
}

WerkzeugQuellen mcp_werkzeuge_lesen(db::Datenbank::Sperre& db, const std::string& konto_id,
                                    const std::optional<std::string>& projekt_id) {
    WerkzeugQuellen quellen;
    quellen.mcp = mcp::werkzeuge_fuer_chat(db, konto_id, projekt_id);
    quellen.konnektor = konnektor_werkzeuge(db.verbindung(), konto_id);
    return quellen;
}

std::vector<ChatWerkzeug> konnektor_werkzeuge(SQLite::Database& verbindung, const std::string& konto_id) {
    std::vector<ChatWerkzeug> aus;
    for (const std::string& art : konnektoren::verbundene_arten(verbindung, konto_id))
        for (const werkzeuge::WerkzeugEintrag& e : konnektoren::werkzeuge_katalog(art)) {
            ChatWerkzeug w;
            w.art = "konnektor";
            w.definition.name = std::string(e.name);
            w.definition.beschreibung = std::string(e.beschreibung);
            w.definition.parameter = e.schema();
            w.definition.lesend = e.lesend;
            w.werkzeug = w.definition.name;
            aus.push_back(std::move(w));
        }
    return aus;
}

std::vector<ChatWerkzeug> chat_werkzeuge(WerkzeugQuellen quellen) {
    auto& liste = quellen.mcp;
    std::vector<ChatWerkzeug> aus;
    aus.reserve(liste.size() + quellen.konnektor.size() + 1);
    for (auto& e : liste) {
        ChatWerkzeug w;
        w.definition.name = mcp::werkzeug_name_bauen(e.server_name, e.werkzeug.name);
        w.definition.beschreibung = fmt::format("[MCP {}] {}", e.server_name, e.werkzeug.beschreibung);
        w.definition.parameter = std::move(e.werkzeug.schema);
        // The read-only hint is the outside server's own claim: shown, but never trusted for plan
        // mode or for running calls side by side.
        w.definition.lesend = false;
        w.server_id = std::move(e.server_id);
        w.werkzeug = std::move(e.werkzeug.name);
        aus.push_back(std::move(w));
    }
    for (auto& w : quellen.konnektor)
        aus.push_back(std::move(w));
    // Publishing a result is carried out by the run's tool step, which knows the run's files.
    ChatWerkzeug ergebnis;
    ergebnis.art = "ergebnis";
    ergebnis.definition.name = "artefakt_veroeffentlichen";
    ergebnis.definition.beschreibung =
        "Veröffentlicht eine Datei deines Arbeitsordners als Ergebnis: eine .html-Datei wird eine private "
        "Seite, "
        "jede andere Datei (docx, xlsx, pdf, png …) ein Download. Derselbe Name noch einmal gibt eine neue "
        "Fassung. pfad ist Pflicht, titel und name sind optional.";
    ergebnis.definition.parameter = nlohmann::json{
        {"type", "object"},
        {"properties",
         {{"pfad", {{"type", "string"}, {"description", "Datei im Arbeitsordner"}}},
          {"titel", {{"type", "string"}, {"description", "Titel des Ergebnisses"}}},
          {"name",
           {{"type", "string"}, {"description", "Name des Ergebnisses (Kleinbuchstaben, Ziffern, -)"}}}}},
        {"required", {"pfad"}}};
    ergebnis.werkzeug = ergebnis.definition.name;
    aus.push_back(std::move(ergebnis));
    return aus;
}

std::vector<ChatWerkzeug> anbieten(std::vector<modelle::WerkzeugDefinition>& angebot,
                                   std::vector<ChatWerkzeug> neu) {
    std::vector<ChatWerkzeug> genommen;
    for (auto& w : neu) {
        bool doppelt = std::any_of(angebot.begin(), angebot.end(), [&](const modelle::WerkzeugDefinition& d) {
            return d.name == w.definition.name;
        });
        if (doppelt)
            continue;
        angebot.push_back(w.definition);
        genommen.push_back(std::move(w));
    }
    return genommen;
}

std::pair<bool, std::string> werkzeug_ausfuehren(const ereignisse::ServerZustand& zustand,
                                                 const std::string& konto_id, const ChatWerkzeug& eintrag,
                                                 const nlohmann::json& argumente,
                                                 const mcp::Abbruch& abbruch) {
    if (eintrag.art == "mcp")
        return mcp::werkzeug_ausfuehren(zustand, konto_id, eintrag.server_id, eintrag.werkzeug, argumente,
                                        abbruch);
    if (eintrag.art == "konnektor") {
        // The name as the model called it: the connector executor answers unknown names itself.
        auto ergebnis =
            konnektoren::werkzeug_ausfuehren(zustand, konto_id, eintrag.definition.name, argumente);
        if (auto* fehler = std::get_if<konnektoren::Fehlertext>(&ergebnis))
            return {true, std::move(fehler->text)};
        return {false, std::get<std::string>(std::move(ergebnis))};
    }
    if (eintrag.art == "ergebnis")
        return {true, "artefakt_veroeffentlichen geht nur in einem Lauf."};
    return {true, "Unbekanntes Erweiterungswerkzeug."};
}

} // namespace erweiterungen
