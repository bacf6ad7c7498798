// `zelta-server projekt liste|unterordnen|loeschen|zuordnen|aufraeumen`: counting on a read-only connection,
// changes through the command state, beside a running server on the same file.
#include "programm/projekt_befehle.hpp"

#include "ereignisse/ereignisse.hpp"
#include "lib/lib.hpp"
#include "programm/programm.hpp"
#include "projekte/projekte.hpp"

#include <algorithm>

#include <SQLiteCpp/Database.h>
#include <fmt/format.h>

namespace programm {

namespace {

constexpr const char* PROJEKT_AUFRUF =
    "Aufruf: zelta-server projekt liste <email>\n"
    "        zelta-server projekt unterordnen <email> <kind-projekt> <eltern-projekt|keins> [--von <rolle>]\n"
    "        zelta-server projekt loeschen <email> <projekt> [--mit-gespraechen] [--ausfuehren] [--von "
    "<rolle>]\n"
    "        zelta-server projekt zuordnen <email> [--ausfuehren] [--von <rolle>]\n"
    "        (ohne --ausfuehren wird nur gezählt, die Datenbank nur gelesen; Umgebung: ZELTA_DB)";

int fehler(const std::string& text) {
    ausgabe(stderr, text + "\n");
    return 1;
}

std::string db_pfad() {
    return lib::umgebung_lesen("ZELTA_DB").value_or(datenbank_pfad_vorgabe());
}

// `projekt zusammenlegen <email> <von> <nach> [--bereich <name>] [--trocken]`.
int projekt_zusammenlegen_befehl(const std::vector<std::string>& argumente) {
    if (argumente.size() < 6) {
        ausgabe(stderr, "Aufruf: zelta-server projekt zusammenlegen <email> <von> <nach> [--bereich <name>] "
                        "[--trocken]   (Umgebung: ZELTA_DB)\n");
        return 2;
    }
    std::string bereich = argumente[4];
    bool trocken = false, bereich_gesehen = false;
    for (size_t i = 3; i < argumente.size(); ++i) {
        if (argumente[i] == "--trocken")
            trocken = true;
        if (argumente[i] == "--bereich" && !bereich_gesehen) {
            bereich_gesehen = true;
            if (i + 1 < argumente.size())
                bereich = argumente[i + 1];
        }
    }
    std::optional<ereignisse::ServerZustand> zustand;
    try {
        zustand.emplace(ereignisse::zustand_anlegen(db_pfad(), konfig_vorgabe()));
    } catch (const std::exception& e) {
        return fehler(fmt::format("Datenbank öffnen: {}", e.what()));
    }
    auto erg =
        projekt_zusammen::zusammenlegen(*zustand, argumente[3], argumente[4], argumente[5], bereich, trocken);
    if (erg.index() == 1)
        return fehler(std::get<1>(erg));
    ausgabe(stdout, json_schoen(std::get<0>(erg)) + "\n");
    return 0;
}

} // namespace

std::optional<int> projekt_liste_befehl(const std::vector<std::string>& argumente) {
    const std::string wort = argumente.size() > 2 ? argumente[2] : "";
    if (wort == "zusammenlegen")
        return projekt_zusammenlegen_befehl(argumente);
    if (wort != "liste" && wort != "unterordnen" && wort != "loeschen" && wort != "zuordnen" &&
        wort != "aufraeumen")
        return std::nullopt;
    std::vector<std::string> positionen;
    std::string rolle = "hand";
    bool von_gesehen = false;
    for (size_t i = 3; i < argumente.size(); ++i) {
        const std::string& a = argumente[i];
        if (a == "--von") {
            if (i + 1 < argumente.size()) {
                if (!von_gesehen)
                    rolle = argumente[i + 1];
                ++i;
            }
            von_gesehen = true;
            continue;
        }
        if (a.size() < 2 || !a.starts_with("--"))
            positionen.push_back(a);
    }
    const size_t noetig = wort == "unterordnen" ? 3 : wort == "loeschen" ? 2 : 1;
    if (positionen.size() != noetig)
        return fehler(PROJEKT_AUFRUF);
    const auto hat = [&](const char* flagge) {
        return std::find(argumente.begin() + 3, argumente.end(), flagge) != argumente.end();
    };
    const bool ausfuehren = wort == "unterordnen" || (wort != "liste" && hat("--ausfuehren"));
    const auto json_melden = [](const projekt_liste::Ergebnis<nlohmann::json>& erg) {
        if (erg.index() == 1)
            return fehler(std::get<1>(erg));
        ausgabe(stdout, json_schoen(std::get<0>(erg)) + "\n");
        return 0;
    };

    if (!ausfuehren) {
        std::optional<SQLite::Database> v;
        try {
            v.emplace(db_pfad(), SQLite::OPEN_READONLY | SQLite::OPEN_NOMUTEX, 5000);
        } catch (const std::exception& e) {
            return fehler(fmt::format("Datenbank öffnen: {}", e.what()));
        }
        if (wort == "liste")
            return json_melden(projekt_liste::projekte_auflisten(*v, positionen[0]));
        if (wort == "zuordnen")
            return json_melden(projekt_liste::chats_zuordnen(*v, positionen[0], false, rolle));
        if (wort == "aufraeumen")
            return json_melden(projekt_liste::chats_loeschen(*v, positionen[0], false, rolle));
        return json_melden(
            projekt_liste::projekt_loeschen(*v, positionen[0], positionen[1], false, false, rolle));
    }

    std::optional<ereignisse::ServerZustand> zustand;
    try {
        zustand.emplace(ereignisse::zustand_anlegen(db_pfad(), konfig_vorgabe()));
    } catch (const std::exception& e) {
        return fehler(fmt::format("Datenbank öffnen: {}", e.what()));
    }
    auto db = zustand->db();
    if (wort == "zuordnen")
        return json_melden(projekt_liste::chats_zuordnen(db.verbindung(), positionen[0], true, rolle));
    if (wort == "aufraeumen")
        return json_melden(projekt_liste::chats_loeschen(db.verbindung(), positionen[0], true, rolle));
    if (wort == "loeschen")
        return json_melden(projekt_liste::projekt_loeschen(db.verbindung(), positionen[0], positionen[1],
                                                           hat("--mit-gespraechen"), true, rolle));
    std::optional<std::string> eltern;
    if (positionen[2] != "keins")
        eltern = positionen[2];
    auto erg =
        projekt_liste::projekt_unterordnen(db.verbindung(), positionen[0], positionen[1], eltern, rolle);
    if (erg.index() == 1)
        return fehler(std::get<1>(erg));
    ausgabe(stdout, std::get<0>(erg) + "\n");
    return 0;
}

} // namespace programm
