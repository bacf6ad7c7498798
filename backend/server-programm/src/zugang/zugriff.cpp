#include "zugang/zugriff.hpp"

#include "db/db.hpp"
#include "ereignisse/ereignisse.hpp"
#include "lib/lib.hpp"
#include "zugang/sitzung.hpp"

#include <ctime>

#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace zugriff {

namespace {

std::string ohne_schraegstriche(std::string_view ordner) {
    while (!ordner.empty() && ordner.front() == '/')
        ordner.remove_prefix(1);
    while (!ordner.empty() && ordner.back() == '/')
        ordner.remove_suffix(1);
    return std::string(ordner);
}

int64_t jetzt_sekunden() {
    return static_cast<int64_t>(std::time(nullptr));
}

// Years 1 to 9999 as in the usual date libraries; outside that no text.
std::optional<std::string> bis_text(int64_t sekunden) {
    constexpr int64_t MIN = -62135596800; // 0001-01-01T00:00:00Z
    constexpr int64_t MAX = 253402300799; // 9999-12-31T23:59:59Z
    if (sekunden < MIN || sekunden > MAX)
        return std::nullopt;
    auto t = static_cast<std::time_t>(sekunden);
    std::tm u{};
    if (!gmtime_r(&t, &u))
        return std::nullopt;
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}+00:00", u.tm_year + 1900, u.tm_mon + 1, u.tm_mday,
                       u.tm_hour, u.tm_min, u.tm_sec);
}

} // namespace

std::variant<Projekt, std::string> projekt_finden(SQLite::Database& verbindung, const std::string& konto_id,
                                                  const std::string& angabe) {
    try {
        SQLite::Statement s(verbindung, "SELECT id, name FROM projekte WHERE konto_id=?1 AND (id=?2 OR "
                                        "lower(name)=lower(?2))");
        s.bind(1, konto_id);
        s.bind(2, std::string(lib::trimmen(angabe)));
        if (!s.executeStep())
            return fmt::format("Projekt „{0}“ gibt es nicht. / Project „{0}“ does not exist.", angabe);
        return Projekt{s.getColumn(0).getString(), s.getColumn(1).getString()};
    } catch (const SQLite::Exception& e) {
        return std::string(e.what());
    }
}

Ergebnis freigabe_erteilen(SQLite::Database& verbindung, const std::string& konto_id, const std::string& von,
                           const std::string& auf, const std::string& recht, int64_t stunden,
                           int64_t jetzt_sekunden) {
    if (recht != "lesen" && recht != "schreiben")
        return {false, "recht muss „lesen“ oder „schreiben“ sein. / recht must be lesen or schreiben."};
    if (stunden < 1 || stunden > 24)
        return {false, "stunden: 1 bis 24. / hours: 1 to 24."};
    auto v = projekt_finden(verbindung, konto_id, von);
    if (auto* f = std::get_if<std::string>(&v))
        return {false, *f};
    auto a = projekt_finden(verbindung, konto_id, auf);
    if (auto* f = std::get_if<std::string>(&a))
        return {false, *f};
    const Projekt& pv = std::get<Projekt>(v);
    const Projekt& pa = std::get<Projekt>(a);
    if (pv.id == pa.id)
        return {false,
                "Das Projekt hat auf sich selbst ohnehin Zugriff. / A project always has access to itself."};
    try {
        std::string ordner;
        {
            SQLite::Statement s(verbindung, "SELECT ordner FROM projekte WHERE id=?1");
            s.bind(1, pa.id);
            if (!s.executeStep())
                return {false, "projekte: Zeile fehlt"};
            ordner = ohne_schraegstriche(s.getColumn(0).getString());
        }
        if (ordner.empty())
            return {false,
                    fmt::format("Projekt „{0}“ hat keinen Ordner. / Project „{0}“ has no folder.", pa.name)};
        // Replacing the pair's grant and inserting the new one form one transaction: nobody ever sees
        // the pair without its grant or with two.
        db::Transaktion tx(verbindung);
        std::string jetzt = lib::jetzt_text();
        {
            SQLite::Statement s(verbindung,
                                "UPDATE zugriff_freigaben SET entzogen_at=?1 WHERE von_projekt=?2 AND "
                                "auf_projekt=?3 AND entzogen_at IS NULL");
            s.bind(1, jetzt);
            s.bind(2, pv.id);
            s.bind(3, pa.id);
            s.exec();
        }
        SQLite::Statement s(verbindung,
                            "INSERT INTO zugriff_freigaben(id, konto_id, von_projekt, auf_projekt, "
                            "recht, bis_at, erstellt_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
        s.bind(1, lib::zufall_kennung(8));
        s.bind(2, konto_id);
        s.bind(3, pv.id);
        s.bind(4, pa.id);
        s.bind(5, recht);
        s.bind(6, jetzt_sekunden + stunden * 3600);
        s.bind(7, jetzt);
        s.exec();
        tx.commit();
        return {true, fmt::format("{} darf {} h lang auf {} zugreifen ({}). Ordner des Projekts: {}", pv.name,
                                  stunden, pa.name, recht, ordner)};
    } catch (const SQLite::Exception& e) {
        return {false, e.what()};
    }
}

Ergebnis freigabe_entziehen(SQLite::Database& verbindung, const std::string& konto_id, const std::string& von,
                            const std::string& auf) {
    auto v = projekt_finden(verbindung, konto_id, von);
    if (auto* f = std::get_if<std::string>(&v))
        return {false, *f};
    auto a = projekt_finden(verbindung, konto_id, auf);
    if (auto* f = std::get_if<std::string>(&a))
        return {false, *f};
    const Projekt& pv = std::get<Projekt>(v);
    const Projekt& pa = std::get<Projekt>(a);
    try {
        SQLite::Statement s(verbindung, "UPDATE zugriff_freigaben SET entzogen_at=?1 WHERE konto_id=?2 AND "
                                        "von_projekt=?3 AND auf_projekt=?4 AND entzogen_at IS NULL");
        s.bind(1, lib::jetzt_text());
        s.bind(2, konto_id);
        s.bind(3, pv.id);
        s.bind(4, pa.id);
        if (s.exec() > 0)
            return {true, fmt::format("Zugriff von {} auf {} entzogen.", pv.name, pa.name)};
        return {false, fmt::format("{0} hatte keine Freigabe auf {1}. / {0} had no access to {1}.", pv.name,
                                   pa.name)};
    } catch (const SQLite::Exception& e) {
        return {false, e.what()};
    }
}

std::vector<ZugriffFreigabe> aktive_freigaben(SQLite::Database& verbindung, const std::string& konto_id,
                                              const std::string& von_projekt, int64_t jetzt_sekunden) {
    std::vector<ZugriffFreigabe> liste;
    try {
        SQLite::Statement s(
            verbindung,
            "SELECT f.id, f.auf_projekt, p.name, p.ordner, f.recht, f.bis_at FROM zugriff_freigaben f "
            "JOIN projekte p ON p.id=f.auf_projekt WHERE f.konto_id=?1 AND f.von_projekt=?2 AND "
            "f.entzogen_at IS NULL AND f.bis_at>?3 ORDER BY f.bis_at");
        s.bind(1, konto_id);
        s.bind(2, von_projekt);
        s.bind(3, jetzt_sekunden);
        while (s.executeStep()) {
            bool texte = true;
            for (int i = 0; i < 5; ++i)
                texte = texte && s.getColumn(i).isText();
            if (!texte || !s.getColumn(5).isInteger())
                continue;
            liste.push_back({s.getColumn(0).getString(), s.getColumn(1).getString(),
                             s.getColumn(2).getString(), s.getColumn(3).getString(),
                             s.getColumn(4).getString(), s.getColumn(5).getInt64()});
        }
    } catch (const std::exception&) {
        return {};
    }
    return liste;
}

nlohmann::json freigabe_json(const ZugriffFreigabe& f) {
    auto bis = bis_text(f.bis_at);
    return {{"id", f.id},         {"auf_projekt", f.auf_projekt},
            {"name", f.name},     {"recht", f.recht},
            {"bis_at", f.bis_at}, {"bis", bis ? nlohmann::json(*bis) : nlohmann::json(nullptr)}};
}

namespace {

http::Antwort freigaben_auflisten(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    sitzung::Angemeldet a = sitzung::sitzung_pruefen(anfrage, zustand);
    auto db = zustand.db();
    auto& v = db.verbindung();
    try {
        SQLite::Statement s(v, "SELECT 1 FROM projekte WHERE id=?1 AND konto_id=?2");
        s.bind(1, anfrage.param("id"));
        s.bind(2, a.konto.id);
        if (!s.executeStep())
            throw lib::fehler_nicht_gefunden();
    } catch (const SQLite::Exception&) {
        throw lib::fehler_nicht_gefunden();
    }
    nlohmann::json liste = nlohmann::json::array();
    for (const auto& f : aktive_freigaben(v, a.konto.id, anfrage.param("id"), jetzt_sekunden()))
        liste.push_back(freigabe_json(f));
    return http::Antwort::json({{"freigaben", std::move(liste)}});
}

http::Antwort freigabe_widerrufen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    sitzung::Angemeldet a = sitzung::sitzung_pruefen(anfrage, zustand);
    if (a.konto.rolle != "staff")
        throw lib::fehler_verboten();
    auto db = zustand.db();
    try {
        SQLite::Statement s(db.verbindung(), "UPDATE zugriff_freigaben SET entzogen_at=?1 WHERE id=?2 AND "
                                             "konto_id=?3 AND entzogen_at IS NULL");
        s.bind(1, lib::jetzt_text());
        s.bind(2, anfrage.param("id"));
        s.bind(3, a.konto.id);
        if (s.exec() == 0)
            throw lib::fehler_nicht_gefunden();
    } catch (const SQLite::Exception&) {
        throw lib::fehler_nicht_gefunden();
    }
    return http::Antwort::json({{"ok", true}});
}

} // namespace

http::Router routen() {
    http::Router r;
    r.route("GET", "/api/v1/projekte/{id}/zugriff", freigaben_auflisten);
    r.route("DELETE", "/api/v1/zugriff/{id}", freigabe_widerrufen);
    return r;
}

} // namespace zugriff
