// Day totals of tokens that coding assistants outside the system spent, reported by a program on
// the user's PC: each report of a day replaces the earlier one of the same device and source.
#include "pool/pool.hpp"

#include "lib/lib.hpp"
#include "zugang/zugang.hpp"

#include <SQLiteCpp/Statement.h>

#include <chrono>
#include <limits>

namespace tokens_aussen {

namespace {

using json = nlohmann::json;

// Year of four digits, month and day of one or two digits, and a date of the calendar.
bool datum_gueltig(const std::string& tag) {
    unsigned teile[3] = {0, 0, 0};
    size_t ziffern[3] = {0, 0, 0};
    size_t teil = 0;
    for (char c : tag) {
        if (c == '-') {
            if (++teil > 2)
                return false;
        } else if (c >= '0' && c <= '9') {
            teile[teil] = teile[teil] * 10 + static_cast<unsigned>(c - '0');
            ++ziffern[teil];
        } else {
            return false;
        }
    }
    if (teil != 2 || ziffern[0] != 4 || ziffern[1] < 1 || ziffern[1] > 2 || ziffern[2] < 1 || ziffern[2] > 2)
        return false;
    return std::chrono::year_month_day{std::chrono::year(static_cast<int>(teile[0])),
                                       std::chrono::month(teile[1]), std::chrono::day(teile[2])}
        .ok();
}

std::string feld_kurz(const json& zeile, const char* name) {
    if (!zeile.is_object())
        return "";
    auto it = zeile.find(name);
    if (it == zeile.end() || !it->is_string())
        return "";
    return lib::zeichen_anfang(lib::trimmen_unicode(it->get_ref<const std::string&>()), 80);
}

// A JSON integer within the signed 64-bit range counts with its value (negative as 0); anything
// else counts as 0.
int64_t anzahl(const json& zeile, const char* name) {
    if (!zeile.is_object())
        return 0;
    auto it = zeile.find(name);
    if (it == zeile.end())
        return 0;
    if (it->is_number_unsigned()) {
        auto v = it->get<uint64_t>();
        return v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? static_cast<int64_t>(v) : 0;
    }
    if (it->is_number_integer())
        return std::max<int64_t>(0, it->get<int64_t>());
    return 0;
}

} // namespace

std::string text_feld(const json& koerper, const char* name, const std::string& vorgabe) {
    std::string wert = vorgabe;
    if (koerper.is_object())
        if (auto it = koerper.find(name); it != koerper.end() && it->is_string())
            wert = it->get<std::string>();
    std::string kurz = lib::zeichen_anfang(lib::trimmen_unicode(wert), 60);
    return kurz.empty() ? vorgabe : kurz;
}

json speichern(SQLite::Database& verbindung, const std::string& konto_id, const json& koerper) {
    const std::string geraet = text_feld(koerper, "geraet", "PC");
    const std::string quelle = text_feld(koerper, "quelle", "vscode");
    const json* tage = nullptr;
    if (koerper.is_object())
        if (auto it = koerper.find("tage"); it != koerper.end() && it->is_array() && it->size() <= 400)
            tage = &*it;
    if (!tage)
        throw lib::Fehler(400, "tokens_form", "Feld tage fehlt.");
    // Every day is checked before anything is written, so a refused report changes nothing.
    std::vector<std::string> tag_texte;
    for (const auto& tag : *tage) {
        std::string t;
        if (tag.is_object())
            if (auto it = tag.find("tag"); it != tag.end() && it->is_string())
                t = it->get<std::string>();
        if (!datum_gueltig(t))
            throw lib::Fehler(400, "tokens_tag", "Tag muss YYYY-MM-DD sein.");
        tag_texte.push_back(std::move(t));
    }
    const std::string jetzt = lib::jetzt_text();
    int64_t geschrieben = 0;
    try {
        db::Transaktion tx(verbindung);
        SQLite::Statement loeschen(
            verbindung, "DELETE FROM tokens_aussen WHERE konto_id=?1 AND geraet=?2 AND quelle=?3 AND tag=?4");
        SQLite::Statement einfuegen(
            verbindung,
            "INSERT INTO tokens_aussen(konto_id, geraet, quelle, tag, projekt, modell, ein, aus, "
            "cache_lesen, "
            "cache_schreiben, gemeldet_at) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11) "
            "ON CONFLICT(konto_id, geraet, quelle, tag, projekt, modell) DO UPDATE SET ein=ein+excluded.ein, "
            "aus=aus+excluded.aus, cache_lesen=cache_lesen+excluded.cache_lesen, "
            "cache_schreiben=cache_schreiben+excluded.cache_schreiben, gemeldet_at=excluded.gemeldet_at");
        for (size_t i = 0; i < tage->size(); ++i) {
            const std::string& tag = tag_texte[i];
            loeschen.reset();
            loeschen.bind(1, konto_id);
            loeschen.bind(2, geraet);
            loeschen.bind(3, quelle);
            loeschen.bind(4, tag);
            loeschen.exec();
            const auto& tag_objekt = (*tage)[i];
            auto zeilen = tag_objekt.find("zeilen");
            if (zeilen == tag_objekt.end() || !zeilen->is_array())
                continue;
            size_t n = std::min<size_t>(zeilen->size(), 2000);
            for (size_t z = 0; z < n; ++z) {
                const auto& zeile = (*zeilen)[z];
                einfuegen.reset();
                einfuegen.bind(1, konto_id);
                einfuegen.bind(2, geraet);
                einfuegen.bind(3, quelle);
                einfuegen.bind(4, tag);
                einfuegen.bind(5, feld_kurz(zeile, "projekt"));
                einfuegen.bind(6, feld_kurz(zeile, "modell"));
                einfuegen.bind(7, anzahl(zeile, "ein"));
                einfuegen.bind(8, anzahl(zeile, "aus"));
                einfuegen.bind(9, anzahl(zeile, "cache_lesen"));
                einfuegen.bind(10, anzahl(zeile, "cache_schreiben"));
                einfuegen.bind(11, jetzt);
                einfuegen.exec();
                ++geschrieben;
            }
        }
        tx.commit();
    } catch (const SQLite::Exception& e) {
        throw lib::datenbank_fehler(e.what(), e.getErrorCode());
    }
    return {{"tage", tage->size()}, {"zeilen", geschrieben}};
}

std::vector<TagesSumme> summen_lesen(SQLite::Database& verbindung, const std::string& konto_id,
                                     const std::string& erster_tag) {
    std::vector<TagesSumme> liste;
    try {
        SQLite::Statement s(verbindung,
                            "SELECT tag, projekt, SUM(ein), SUM(aus), SUM(cache_lesen), "
                            "SUM(cache_schreiben) FROM tokens_aussen WHERE konto_id=?1 AND tag>=?2 "
                            "GROUP BY tag, projekt ORDER BY tag, projekt");
        s.bind(1, konto_id);
        s.bind(2, erster_tag);
        while (s.executeStep())
            liste.push_back({s.getColumn(0).getString(), s.getColumn(1).getString(),
                             s.getColumn(2).getInt64(), s.getColumn(3).getInt64(), s.getColumn(4).getInt64(),
                             s.getColumn(5).getInt64()});
    } catch (const SQLite::Exception& e) {
        throw lib::datenbank_fehler(e.what(), e.getErrorCode());
    }
    return liste;
}

http::Antwort meldung_annehmen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    auto wer = sitzung::sitzung_pruefen(anfrage, zustand);
    json koerper = http::json_koerper(anfrage);
    if (wer.sitzung_id.rfind("programm:", 0) != 0)
        throw lib::Fehler(403, "nur_programm",
                          "Tokens von außen meldet nur ein Programm mit Programm-Token.");
    auto db = zustand.db();
    return http::Antwort::json(speichern(db.verbindung(), wer.konto.id, koerper));
}

} // namespace tokens_aussen
