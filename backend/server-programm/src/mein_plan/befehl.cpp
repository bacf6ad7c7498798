// zelta-server mein-plan: the dashboard figures of one account on the command line, read on a
// read-only connection of its own beside a running server.
#include "mein_plan/intern.hpp"

#include "zugang/zugang.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

#include <filesystem>

namespace mein_plan {

namespace {

constexpr const char* AUFRUF = "Aufruf: zelta-server mein-plan <email> [--alle] [--konto <id>] [--zeitraum "
                               "heute|7|30] [--teil start|zeitreihe|laeufe|modelle] [--lauf <art>/<id>]";

BefehlErgebnis fehler(std::string text) {
    return {false, std::move(text)};
}

std::string fehler_text(const lib::Fehler& f) {
    return fmt::format("{} ({})", f.meldung, f.status);
}

std::string artefakte_ordner(const std::string& db_pfad) {
    const std::filesystem::path eltern = std::filesystem::path(db_pfad).parent_path();
    if (eltern.empty())
        return {};
    return (eltern / "artefakte").string();
}

} // namespace

BefehlErgebnis befehl_ausfuehren(const std::string& db_pfad, const std::vector<std::string>& argumente,
                                 Zeitpunkt jetzt) {
    PlanAbfrage abfrage;
    std::optional<std::string> email, teil, lauf;
    bool lauf_zuletzt = false;
    const std::map<std::string, std::optional<std::string>*> werte{
        {"--konto", &abfrage.konto},       {"--zeitraum", &abfrage.zeitraum}, {"--projekt", &abfrage.projekt},
        {"--gruppe", &abfrage.gruppe},     {"--mass", &abfrage.mass},         {"--sort", &abfrage.sort},
        {"--ergebnis", &abfrage.ergebnis}, {"--modell", &abfrage.modell}};
    for (size_t i = 0; i < argumente.size(); ++i) {
        const std::string& a = argumente[i];
        if (a == "--alle") {
            abfrage.alle = "1";
            continue;
        }
        const bool wertschalter = werte.contains(a) || a == "--teil" || a == "--lauf" || a == "--limit";
        if (wertschalter) {
            if (i + 1 >= argumente.size())
                return fehler(a + ": Wert fehlt");
            const std::string& wert = argumente[++i];
            if (auto it = werte.find(a); it != werte.end()) {
                *it->second = wert;
            } else if (a == "--teil") {
                teil = wert;
                lauf_zuletzt = false;
            } else if (a == "--lauf") {
                lauf = wert;
                lauf_zuletzt = true;
            } else {
                abfrage.limit = lib::ganzzahl_lesen(wert);
                if (!abfrage.limit)
                    return fehler("--limit: Zahl");
            }
            continue;
        }
        if (a.starts_with("--"))
            return fehler("Unbekannter Schalter " + a);
        email = a;
    }
    if (!email)
        return fehler(AUFRUF);

    std::optional<SQLite::Database> db;
    try {
        db.emplace(db_pfad, SQLite::OPEN_READONLY | SQLite::OPEN_NOMUTEX);
    } catch (const SQLite::Exception& e) {
        return fehler(fmt::format("Datenbank {}: {}", db_pfad, e.what()));
    }
    try {
        db->exec("PRAGMA query_only=1; PRAGMA busy_timeout=5000;");
    } catch (const SQLite::Exception&) {
        // Without them the reads still work; a lock of the server then fails at once.
    }
    sitzung::Konto konto;
    try {
        SQLite::Statement s(*db,
                            "SELECT id, email, rolle, hauptnutzer FROM konten WHERE email_norm = lower(?1)");
        s.bind(1, *email);
        if (!s.executeStep())
            return fehler(fmt::format("Konto {} nicht gefunden", *email));
        konto.id = s.getColumn(0).getString();
        konto.email = s.getColumn(1).getString();
        konto.rolle = s.getColumn(2).getString();
        konto.hauptnutzer = s.getColumn(3).getInt64() == 1;
    } catch (const SQLite::Exception&) {
        return fehler(fmt::format("Konto {} nicht gefunden", *email));
    }
    try {
        const KontoBereich bereich =
            sicht_pruefen(konto, abfrage.alle.has_value(), intern::getrimmt(abfrage.konto));
        const std::string wahl = lauf_zuletzt ? std::string("lauf") : teil.value_or("start");
        nlohmann::json wert;
        if (wahl == "start") {
            const std::string ordner =
                lib::umgebung_lesen("ZELTA_ARTEFAKTE").value_or(artefakte_ordner(db_pfad));
            wert =
                start_lesen(*db, {konto.email, ist_owner(konto), konto.id}, bereich, abfrage, jetzt, ordner);
        } else if (wahl == "zeitreihe") {
            wert = zeitreihe_lesen(*db, bereich, abfrage, jetzt);
        } else if (wahl == "laeufe") {
            wert = laeufe_lesen(*db, bereich, abfrage, jetzt);
        } else if (wahl == "modelle") {
            wert = modelle_lesen(*db, bereich, abfrage, jetzt);
        } else if (wahl == "lauf") {
            const std::string l = lauf.value_or("");
            const auto strich = l.find('/');
            if (strich == std::string::npos)
                return fehler("--lauf <art>/<id> (art: arbeitsstil oder antwort)");
            wert = lauf_lesen(*db, bereich, l.substr(0, strich), l.substr(strich + 1), jetzt);
        } else {
            return fehler(fmt::format("--teil {}: start, zeitreihe, laeufe, modelle oder lauf", wahl));
        }
        return {true, wert.dump(2)};
    } catch (const lib::Fehler& f) {
        return fehler(fehler_text(f));
    }
}

} // namespace mein_plan
