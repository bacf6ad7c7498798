#include "werkzeuge/werkzeuge.hpp"

#include "db/db.hpp"
#include "lib/lib.hpp"

#include <fmt/format.h>

namespace werkzeuge::node {

namespace {

// Built-in access for an installation that has not named its node.
constexpr const char* ADRESSE_VORGABE = "node";
constexpr const char* NUTZER_VORGABE = "zelta";

std::optional<std::string> einstellung(SQLite::Database& verbindung, const char* schluessel) {
    auto wert = db::einstellung_lesen(verbindung, schluessel);
    if (!wert)
        return std::nullopt;
    std::string getrimmt(lib::trimmen(*wert));
    if (getrimmt.empty())
        return std::nullopt;
    return getrimmt;
}

} // namespace

std::optional<std::string> node_wurzel(SQLite::Database& verbindung, const std::string& konto_id) {
    auto wurzel = einstellung(verbindung, "node.wurzel");
    auto konto = einstellung(verbindung, "node.konto");
    if (!wurzel || !konto || *konto != konto_id)
        return std::nullopt;
    while (!wurzel->empty() && wurzel->back() == '/')
        wurzel->pop_back();
    if (wurzel->empty() || wurzel->front() != '/')
        return std::nullopt;
    return wurzel;
}

NodeUmgebung node_umgebung(SQLite::Database& verbindung, const std::string& wurzel,
                           const std::string& unterordner) {
    NodeUmgebung u;
    u.adresse = einstellung(verbindung, "node.adresse").value_or(ADRESSE_VORGABE);
    u.nutzer = einstellung(verbindung, "node.nutzer").value_or(NUTZER_VORGABE);
    u.schluessel_pfad = einstellung(verbindung, "node.schluessel_pfad");
    u.ordner = wurzel + "/" + unterordner;
    while (u.ordner.size() > 1 && u.ordner.back() == '/')
        u.ordner.pop_back();
    return u;
}

std::variant<std::string, std::string> node_befehl(const NodeUmgebung& umgebung, const std::string& befehl,
                                                   const NodeGrenzen& grenzen) {
    using Ergebnis = std::variant<std::string, std::string>;
    // A settings value must never be read by ssh as one of its own options.
    if (umgebung.adresse.starts_with('-') || umgebung.nutzer.starts_with('-') ||
        umgebung.nutzer.find('@') != std::string::npos)
        return Ergebnis(std::in_place_index<1>, "ungültige Node-Adresse");
    lib::ProzessAuftrag auftrag;
    auftrag.programm = "ssh";
    auftrag.argumente = {"-o", "BatchMode=yes", "-o", "ConnectTimeout=10"};
    if (umgebung.schluessel_pfad) {
        auftrag.argumente.push_back("-i");
        auftrag.argumente.push_back(*umgebung.schluessel_pfad);
    }
    auftrag.argumente.push_back("--");
    auftrag.argumente.push_back(umgebung.nutzer + "@" + umgebung.adresse);
    auftrag.argumente.push_back(befehl);
    auftrag.umgebung = lib::umgebung_uebernehmen({"PATH", "HOME", "SSH_AUTH_SOCK", "LANG"});
    auftrag.zeitlimit = grenzen.zeitlimit;

    std::string ausgabe;
    bool zu_gross = false;
    auto ergebnis = lib::prozess_ausfuehren(
        auftrag,
        [&](std::string_view zeile) {
            if (ausgabe.size() + zeile.size() + 1 > grenzen.ausgabe_max) {
                zu_gross = true;
                return false;
            }
            ausgabe.append(zeile).push_back('\n');
            return true;
        },
        std::stop_token{});
    if (!ergebnis.fehler.empty())
        return Ergebnis(std::in_place_index<1>, "ssh nicht startbar: " + ergebnis.fehler);
    if (ergebnis.ende != lib::ProzessEnde::beendet)
        return Ergebnis(std::in_place_index<1>, "Zeitlimit überschritten");
    if (zu_gross)
        return Ergebnis(std::in_place_index<1>, "Antwort zu groß");
    if (ergebnis.exit_code != 0) {
        std::string text(lib::trimmen(ergebnis.fehlerausgabe));
        return Ergebnis(std::in_place_index<1>,
                        text.empty() ? fmt::format("ssh endete mit {}", ergebnis.exit_code) : text);
    }
    return Ergebnis(std::in_place_index<0>, std::move(ausgabe));
}

} // namespace werkzeuge::node
