// The project list and tree of an account for the administrator's command line.
#include "projekte/projekt_liste.hpp"
#include "projekte/chat_ordnung.hpp"

#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include "db/db.hpp"
#include "lib/lib.hpp"

namespace projekt_liste {

namespace {

template <class T> Ergebnis<T> gut(T wert) {
    return Ergebnis<T>(std::in_place_index<0>, std::move(wert));
}

template <class T> Ergebnis<T> fehler(std::string text) {
    return Ergebnis<T>(std::in_place_index<1>, std::move(text));
}

int64_t zahl(SQLite::Database& v, const char* sql, const std::string& konto_id) {
    SQLite::Statement s(v, sql);
    s.bind(1, konto_id);
    s.executeStep();
    return s.getColumn(0).getInt64();
}

} // namespace

Ergebnis<std::string> konto_suchen(SQLite::Database& v, std::string_view email) {
    try {
        SQLite::Statement s(v, "SELECT id FROM konten WHERE email_norm=lower(?1)");
        s.bind(1, lib::trimmen_unicode(email));
        if (s.executeStep())
            return gut(s.getColumn(0).getString());
    } catch (const SQLite::Exception&) {
    }
    return fehler<std::string>(fmt::format("Konto {} nicht gefunden", email));
}

Ergebnis<ProjektKurz> projekt_suchen(SQLite::Database& v, const std::string& konto_id,
                                     const std::string& schluessel) {
    try {
        SQLite::Statement s(v,
                            "SELECT id, name, art, eltern_id FROM projekte WHERE konto_id=?1 AND (id=?2 OR "
                            "name=?2) ORDER BY id=?2 DESC LIMIT 1");
        s.bind(1, konto_id);
        s.bind(2, schluessel);
        if (s.executeStep())
            return ProjektKurz{s.getColumn(0).getString(), s.getColumn(1).getString(),
                               s.getColumn(2).getString(), db::optional_text(s.getColumn(3))};
    } catch (const SQLite::Exception&) {
    }
    return fehler<ProjektKurz>(fmt::format("Projekt {} nicht gefunden", schluessel));
}

int64_t kinder_zaehlen(SQLite::Database& v, const std::string& konto_id, const std::string& projekt_id) {
    SQLite::Statement s(v, "SELECT COUNT(*) FROM projekte WHERE konto_id=?1 AND eltern_id=?2");
    s.bind(1, konto_id);
    s.bind(2, projekt_id);
    s.executeStep();
    return s.getColumn(0).getInt64();
}

void ordnung_protokollieren(SQLite::Database& v, const std::string& schritt,
                            const std::optional<std::string>& chat_id, const std::optional<std::string>& alt,
                            const std::optional<std::string>& neu, const std::string& info) {
    chat_ordnung::log_schreiben(v, schritt, chat_id, std::nullopt, alt, neu, info);
}

int64_t projekte_zaehlen(SQLite::Database& v, const std::string& konto_id) {
    return zahl(
        v,
        "SELECT COUNT(*) FROM projekte p WHERE p.konto_id=?1 AND p.art='projekt'\n"
        "           AND NOT EXISTS(SELECT 1 FROM projekte e WHERE e.id = p.eltern_id AND e.konto_id = "
        "p.konto_id)",
        konto_id);
}

int64_t unbekannte_zaehlen(SQLite::Database& v, const std::string& konto_id) {
    return zahl(v,
                "SELECT COUNT(*) FROM chats c WHERE c.konto_id=?1 AND c.projekt_id IS NOT NULL AND NOT "
                "EXISTS(SELECT 1 FROM projekte p WHERE p.id = c.projekt_id)",
                konto_id);
}

Ergebnis<nlohmann::json> projekte_auflisten(SQLite::Database& v, std::string_view email) {
    auto konto = konto_suchen(v, email);
    if (konto.index() == 1)
        return fehler<nlohmann::json>(std::get<1>(konto));
    const std::string& id = std::get<0>(konto);
    try {
        nlohmann::json liste = nlohmann::json::array();
        static const std::string abfrage = fmt::format(
            "SELECT p.name, p.art, (SELECT e.name FROM projekte e WHERE e.id = p.eltern_id), (SELECT "
            "COUNT(*) FROM chats c WHERE c.konto_id = p.konto_id AND c.projekt_id = p.id)\n         FROM "
            "projekte p WHERE p.konto_id=?1 ORDER BY {}",
            PROJEKT_ORDNUNG);
        SQLite::Statement s(v, abfrage);
        s.bind(1, id);
        while (s.executeStep()) {
            nlohmann::json eltern = nullptr;
            if (!s.getColumn(2).isNull())
                eltern = s.getColumn(2).getString();
            liste.push_back({{"art", s.getColumn(1).getString()},
                             {"eltern", eltern},
                             {"gespraeche", s.getColumn(3).getInt64()},
                             {"name", s.getColumn(0).getString()}});
        }
        return nlohmann::json{
            {"gespraeche_mit_unbekanntem_projekt", unbekannte_zaehlen(v, id)},
            {"gespraeche_ohne_projekt",
             zahl(v, "SELECT COUNT(*) FROM chats WHERE konto_id=?1 AND projekt_id IS NULL", id)},
            {"liste", std::move(liste)},
            {"projekte_gezaehlt", projekte_zaehlen(v, id)},
        };
    } catch (const SQLite::Exception& e) {
        return fehler<nlohmann::json>(e.what());
    }
}

Ergebnis<std::string> projekt_unterordnen(SQLite::Database& v, std::string_view email,
                                          const std::string& kind_schluessel,
                                          const std::optional<std::string>& eltern_schluessel,
                                          const std::string& rolle) {
    auto konto = konto_suchen(v, email);
    if (konto.index() == 1)
        return konto;
    const std::string& konto_id = std::get<0>(konto);
    auto kind_gefunden = projekt_suchen(v, konto_id, kind_schluessel);
    if (kind_gefunden.index() == 1)
        return fehler<std::string>(std::get<1>(kind_gefunden));
    const ProjektKurz kind = std::get<0>(kind_gefunden);
    const auto kein_projekt = [](const ProjektKurz& p) {
        return fehler<std::string>(
            fmt::format("„{}“ ist kein Projekt (Art {}) – nichts gemacht", p.name, p.art));
    };
    if (kind.art != "projekt")
        return kein_projekt(kind);
    try {
        if (!eltern_schluessel) {
            SQLite::Statement s(v, "UPDATE projekte SET eltern_id=NULL WHERE id=?1");
            s.bind(1, kind.id);
            s.exec();
            ordnung_protokollieren(v, "projekt_unterordnen", std::nullopt, kind.eltern_id, std::nullopt,
                                   fmt::format("{} ist wieder eigenes Projekt · von {}", kind.name, rolle));
            return gut(fmt::format("„{}“ ist wieder ein eigenes Projekt", kind.name));
        }
        auto eltern_gefunden = projekt_suchen(v, konto_id, *eltern_schluessel);
        if (eltern_gefunden.index() == 1)
            return fehler<std::string>(std::get<1>(eltern_gefunden));
        const ProjektKurz eltern = std::get<0>(eltern_gefunden);
        if (eltern.id == kind.id)
            return fehler<std::string>("Ein Projekt kann nicht unter sich selbst hängen");
        if (eltern.art != "projekt")
            return kein_projekt(eltern);
        if (eltern.eltern_id)
            return fehler<std::string>(
                fmt::format("„{}“ hängt selbst unter einem Projekt – nur eine Ebene", eltern.name));
        if (int64_t kinder = kinder_zaehlen(v, konto_id, kind.id); kinder > 0)
            return fehler<std::string>(
                fmt::format("„{}“ hat selbst {} Kind-Projekte – nur eine Ebene", kind.name, kinder));
        SQLite::Statement s(v, "UPDATE projekte SET eltern_id=?1 WHERE id=?2");
        s.bind(1, eltern.id);
        s.bind(2, kind.id);
        s.exec();
        ordnung_protokollieren(v, "projekt_unterordnen", std::nullopt, kind.eltern_id, eltern.id,
                               fmt::format("{} unter {} · von {}", kind.name, eltern.name, rolle));
        return gut(fmt::format("„{}“ hängt jetzt unter „{}“ (Plan, Manager und Gespräche unverändert)",
                               kind.name, eltern.name));
    } catch (const SQLite::Exception& e) {
        return fehler<std::string>(e.what());
    }
}

} // namespace projekt_liste
