// The artefact work of the command line: shares, group, project and the name list, without the
// access checks of the API (whoever runs the program holds the database).
#include "artefakte/artefakte.hpp"

#include <fmt/format.h>

#include "lib/lib.hpp"
#include "verwaltung/verwaltung.hpp"

namespace artefakte {

std::variant<Artefakt, std::string> artefakt_nach_name(db::Datenbank::Sperre& db, const std::string& name) {
    try {
        auto& s = db.sql(ARTEFAKT_SQL);
        auto a = artefakt_abfragen(s, name);
        s.reset();
        if (!a)
            return std::string("Artefakt nicht gefunden");
        return std::move(*a);
    } catch (const SQLite::Exception& e) {
        return std::string(e.what());
    }
}

std::optional<std::string> freigabe_setzen(db::Datenbank& datenbank, const std::string& name,
                                           const std::string& email, bool an) {
    auto db = datenbank.sperren();
    try {
        auto gefunden = artefakt_nach_name(db, name);
        if (auto* fehler = std::get_if<std::string>(&gefunden))
            return std::move(*fehler);
        const Artefakt* art = &std::get<Artefakt>(gefunden);
        auto& k = db.sql("SELECT id FROM konten WHERE email_norm=lower(?1)");
        k.bind(1, email);
        std::optional<std::string> konto;
        if (k.executeStep())
            konto = k.getColumn(0).getString();
        k.reset();
        if (!konto)
            return fmt::format("Konto {} nicht gefunden", email);
        auto& s =
            db.sql(an ? "INSERT OR IGNORE INTO artefakt_freigaben(artefakt_id, konto_id) VALUES (?1, ?2)"
                      : "DELETE FROM artefakt_freigaben WHERE artefakt_id=?1 AND konto_id=?2");
        s.bind(1, art->id);
        s.bind(2, *konto);
        s.exec();
    } catch (const SQLite::Exception& e) {
        return std::string(e.what());
    }
    return std::nullopt;
}

std::optional<std::string> gruppe_setzen(db::Datenbank& datenbank, const std::string& name,
                                         const std::string& gruppe) {
    auto db = datenbank.sperren();
    try {
        if (gruppe.size() >= 6 && gruppe.starts_with("unter:")) {
            const std::string haupt = gruppe.substr(6);
            bool da = false;
            if (haupt != name) {
                auto& s = db.sql(ARTEFAKT_SQL);
                da = artefakt_abfragen(s, haupt).has_value();
                s.reset();
            }
            if (!da)
                return fmt::format("Hauptseite {} fehlt", haupt);
        }
        auto& s = db.sql("UPDATE artefakte SET gruppe=?1 WHERE name=?2");
        s.bind(1, std::string(lib::trimmen(gruppe)));
        s.bind(2, name);
        if (s.exec() == 0)
            return std::string("Artefakt nicht gefunden");
    } catch (const SQLite::Exception& e) {
        return std::string(e.what());
    }
    return std::nullopt;
}

std::optional<std::string> projekt_setzen(db::Datenbank& datenbank, const std::string& name,
                                          const std::optional<std::string>& projekt) {
    auto db = datenbank.sperren();
    try {
        auto gefunden = artefakt_nach_name(db, name);
        if (auto* fehler = std::get_if<std::string>(&gefunden))
            return std::move(*fehler);
        const Artefakt* art = &std::get<Artefakt>(gefunden);
        if (projekt) {
            bool gehoert = false;
            try {
                auto& s = db.sql("SELECT EXISTS(SELECT 1 FROM projekte WHERE id=?1 AND konto_id=?2)");
                s.bind(1, *projekt);
                s.bind(2, art->konto_id);
                gehoert = s.executeStep() && s.getColumn(0).getInt() != 0;
                s.reset();
            } catch (const SQLite::Exception&) {
            }
            if (!gehoert)
                return fmt::format("Projekt {} gehört nicht dem Eigentümer von {}", *projekt, name);
        }
        auto& s = db.sql("UPDATE artefakte SET projekt_id=?1 WHERE id=?2");
        if (projekt)
            s.bind(1, *projekt);
        else
            s.bind(1);
        s.bind(2, art->id);
        s.exec();
        verwaltung::protokollieren(db.verbindung(), art->konto_id, std::nullopt, "artefakt_projekt",
                                   name + " -> " + projekt.value_or("-"), std::nullopt);
    } catch (const SQLite::Exception& e) {
        return std::string(e.what());
    }
    return std::nullopt;
}

std::variant<std::vector<std::string>, std::string> namen_liste(db::Datenbank& datenbank,
                                                                std::string_view praefix) {
    auto db = datenbank.sperren();
    try {
        auto& s = db.sql("SELECT name FROM artefakte ORDER BY name");
        auto namen = namen_mit_praefix(s, praefix);
        s.reset();
        return namen;
    } catch (const SQLite::Exception& e) {
        return std::string(e.what());
    }
}

} // namespace artefakte
