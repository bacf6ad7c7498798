// The start state of an agent's run, read in one hold of the database: head line, other managers,
// subscriptions (plain list or the main user's pool view) and, for Main, the open points.
#include "start_stand/start_stand.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "lib/lib.hpp"
#include "main_agent/main_agent.hpp"
#include "pool/pool.hpp"

namespace start_stand {

namespace {

using json = nlohmann::json;

// Strict column readers: a value of another type is a failure of the row, as NULL in a text.
std::string text(const SQLite::Column& spalte) {
    if (!spalte.isText())
        throw SQLite::Exception(fmt::format("Spalte {}: kein Text", spalte.getName()));
    return spalte.getString();
}

std::optional<std::string> text_opt(const SQLite::Column& spalte) {
    if (spalte.isNull())
        return std::nullopt;
    return text(spalte);
}

std::optional<double> zahl_opt(const SQLite::Column& spalte) {
    if (spalte.isNull())
        return std::nullopt;
    if (!spalte.isInteger() && !spalte.isFloat())
        throw SQLite::Exception(fmt::format("Spalte {}: keine Zahl", spalte.getName()));
    return spalte.getDouble();
}

int64_t ganzzahl(const SQLite::Column& spalte) {
    if (!spalte.isInteger())
        throw SQLite::Exception(fmt::format("Spalte {}: keine Ganzzahl", spalte.getName()));
    return spalte.getInt64();
}

// "main" in any letter case; no other character lowers to these four letters.
bool ist_main_name(std::string_view name) {
    return lib::klein_unicode(name) == "main";
}

struct PoolAbo {
    std::string id, bezeichnung;
    std::optional<std::string> plan;
    std::string art;
    std::optional<double> auslastung_5h, auslastung_7d;
    std::optional<std::string> reset_5h_at, reset_7d_at, abgelaufen_at;
    std::string anbieter;
};

} // namespace

std::string kurz(std::string_view text) {
    return lib::einzeilig_kuerzen(text, 80);
}

std::optional<int64_t> auslastung_wert(std::optional<double> auslastung,
                                       const std::optional<std::string>& reset, std::string_view jetzt) {
    if (reset && std::string_view(*reset) <= jetzt)
        return 0;
    if (!auslastung)
        return std::nullopt;
    const double gerundet = std::round(*auslastung);
    if (std::isnan(gerundet))
        return 0;
    // 2^63 is the first double outside the range; every smaller one converts exactly.
    if (gerundet >= 9223372036854775808.0)
        return std::numeric_limits<int64_t>::max();
    if (gerundet <= -9223372036854775808.0)
        return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(gerundet);
}

std::string reset_hinweis(const std::optional<std::string>& reset, std::string_view jetzt) {
    if (!reset || std::string_view(*reset) <= jetzt)
        return "";
    std::string zeit = lib::zeichen_anfang(*reset, 16);
    std::replace(zeit.begin(), zeit.end(), 'T', ' ');
    return fmt::format(" (Reset {} UTC)", zeit);
}

std::string fenster_text(std::string_view bezeichnung, std::optional<double> auslastung,
                         const std::optional<std::string>& reset, std::string_view jetzt) {
    if (auto wert = auslastung_wert(auslastung, reset, jetzt))
        return fmt::format("{} {} %{}", bezeichnung, *wert, reset_hinweis(reset, jetzt));
    return fmt::format("{} ohne Wert", bezeichnung);
}

std::string plan_klammer(std::string_view plan) {
    return fmt::format(" ({})", plan);
}

bool ist_hauptnutzer(db::Datenbank::Sperre& db, const std::string& konto_id) {
    try {
        return pool::ist_hauptnutzer(db, konto_id);
    } catch (const std::exception&) {
        return false;
    }
}

std::string pool_bezeichnung(db::Datenbank::Sperre& db, const std::string& konto_id) {
    try {
        auto& s = db.sql("SELECT sprache FROM konten WHERE id=?1");
        s.bind(1, konto_id);
        if (s.executeStep() && !s.getColumn(0).isNull()) {
            std::string sprache = lib::klein_unicode(s.getColumn(0).getString());
            s.reset();
            if (lib::zeichen_zaehlen(sprache) >= 2 && sprache.starts_with("en"))
                return "Subscription pool";
        } else {
            s.reset();
        }
    } catch (const std::exception&) {
    }
    return "Abo-Pool";
}

std::vector<json> offene_punkte_lesen(db::Datenbank::Sperre& db, const std::string& konto_id) {
    return main_agent::os_offen_schritte(db, konto_id);
}

std::string offene_punkte_text(const std::vector<json>& punkte, std::string_view bereich) {
    return main_agent::offene_punkte_text(punkte, bereich);
}

std::string abo_pool_text(db::Datenbank::Sperre& db, const std::string& konto_id,
                          const std::optional<std::string>& abo_id,
                          const std::optional<std::string>& denkstufe,
                          const std::optional<std::string>& abo_hinweis, std::string_view jetzt) {
    bool darf = false;
    try {
        auto& s = db.sql("SELECT rolle='staff' OR hauptnutzer=1 FROM konten WHERE id=?1");
        s.bind(1, konto_id);
        darf = s.executeStep() && s.getColumn(0).isInteger() && s.getColumn(0).getInt() != 0;
        s.reset();
    } catch (const std::exception&) {
        darf = false;
    }
    if (!darf)
        return fmt::format("\nAbo: {}\n", pool_bezeichnung(db, konto_id));

    const std::vector<std::string> reihenfolge = pool::reihenfolge_lesen(db);
    std::vector<PoolAbo> abos;
    auto& s =
        db.sql("SELECT id, bezeichnung, plan, art, auslastung_5h, auslastung_7d, reset_5h_at, reset_7d_at, "
               "anmeldung_abgelaufen_at, anbieter\n"
               "FROM abos WHERE aktiv=1 AND (konto_id=?1 OR im_pool=1) ORDER BY anbieter<>'claude', "
               "bezeichnung");
    s.bind(1, konto_id);
    while (s.executeStep())
        abos.push_back({text(s.getColumn(0)), text(s.getColumn(1)), text_opt(s.getColumn(2)),
                        text(s.getColumn(3)), zahl_opt(s.getColumn(4)), zahl_opt(s.getColumn(5)),
                        text_opt(s.getColumn(6)), text_opt(s.getColumn(7)), text_opt(s.getColumn(8)),
                        text(s.getColumn(9))});
    s.reset();
    std::vector<std::pair<size_t, const PoolAbo*>> geordnet;
    geordnet.reserve(abos.size());
    for (const auto& a : abos)
        geordnet.emplace_back(pool::start_stand::rang_in_liste(reihenfolge, a.bezeichnung), &a);
    std::stable_sort(geordnet.begin(), geordnet.end(), [](const auto& x, const auto& y) {
        const bool x_fremd = x.second->anbieter != "claude", y_fremd = y.second->anbieter != "claude";
        return std::tie(x_fremd, x.first) < std::tie(y_fremd, y.first);
    });

    std::string aus = "\n";
    if (!reihenfolge.empty()) {
        std::string liste;
        for (const auto& eintrag : reihenfolge) {
            if (!liste.empty())
                liste += " → ";
            liste += eintrag;
        }
        aus += fmt::format("Abos in Reihenfolge (pool.reihenfolge: {}; volle werden übersprungen):\n", liste);
    } else {
        aus += "Abos (keine Reihenfolge eingestellt: frühester 7-Tage-Reset zuerst; volle werden "
               "übersprungen):\n";
    }
    for (const auto& [rang, a] : geordnet) {
        const std::string stelle = rang < reihenfolge.size() ? fmt::format("{}.", rang + 1) : "-";
        const char* marke = abo_id && *abo_id == a->id ? " ← zahlt diesen Lauf" : "";
        if (a->abgelaufen_at) {
            aus +=
                fmt::format("{} {}: Anmeldung abgelaufen, nicht nutzbar{}\n", stelle, a->bezeichnung, marke);
            continue;
        }
        std::string plan;
        if (a->plan)
            plan = a->art == "api" ? fmt::format(" ({}, api)", *a->plan) : plan_klammer(*a->plan);
        const std::string sieben = fenster_text("7 d", a->auslastung_7d, a->reset_7d_at, jetzt);
        const std::string nutzung =
            abo_stufe::plan_stufe_bestimmen(a->plan) == 0
                ? sieben
                : fmt::format("{}, {}", fenster_text("5 h", a->auslastung_5h, a->reset_5h_at, jetzt), sieben);
        aus += fmt::format("{} {}{}: {}{}\n", stelle, a->bezeichnung, plan, nutzung, marke);
    }
    if (denkstufe)
        aus += fmt::format("Dieser Lauf: Denkstufe {}{}\n", *denkstufe,
                           abo_hinweis ? fmt::format(" ({})", *abo_hinweis) : std::string());
    return aus;
}

std::string stand_text(db::Datenbank::Sperre& db, const std::string& konto_id, const std::string& agent_id,
                       const std::optional<std::string>& abo_id, const std::optional<std::string>& denkstufe,
                       const std::optional<std::string>& abo_hinweis) {
    const std::string jetzt = lib::jetzt_text();
    std::string aus;

    auto& a = db.sql("SELECT a.name, (SELECT COUNT(*) FROM aufgaben f WHERE f.agent_id=a.id AND "
                     "f.zustand='wartet') FROM agenten a WHERE a.id=?1");
    a.bind(1, agent_id);
    if (!a.executeStep())
        throw SQLite::Exception("agenten: keine Zeile " + agent_id);
    const std::string name = text(a.getColumn(0));
    const int64_t wartend = ganzzahl(a.getColumn(1));
    a.reset();
    aus += fmt::format("Du bist {}. Bei dir warten {} weitere Aufgaben.\n\n", name, wartend);
    aus += "Manager (genaue Namen für agent_schreiben; nicht laufend: startet mit deiner Nachricht):\n";

    auto& m = db.sql("SELECT a.name, a.pausiert, EXISTS(SELECT 1 FROM aufgaben f WHERE f.agent_id=a.id AND "
                     "f.zustand='laeuft'),\n"
                     "(SELECT n.text FROM nachrichten n WHERE n.chat_id=a.chat_id AND n.rolle='ki' AND "
                     "n.zustand='fertig' AND n.text<>'' ORDER BY n.ts DESC LIMIT 1)\n"
                     "FROM agenten a WHERE a.konto_id=?1 AND a.art='manager' AND a.id<>?2 ORDER BY a.name");
    m.bind(1, konto_id);
    m.bind(2, agent_id);
    bool andere = false;
    while (m.executeStep()) {
        andere = true;
        const std::string manager = text(m.getColumn(0));
        const bool pausiert = ganzzahl(m.getColumn(1)) == 1;
        const bool laeuft = ganzzahl(m.getColumn(2)) != 0;
        const auto zuletzt = text_opt(m.getColumn(3));
        aus += fmt::format("- {}: {}{}\n", manager,
                           pausiert ? "pausiert"
                           : laeuft ? "läuft"
                                    : "frei",
                           zuletzt ? " · zuletzt: " + kurz(*zuletzt) : std::string());
    }
    m.reset();
    if (!andere)
        aus += "- keine weiteren\n";

    if (ist_hauptnutzer(db, konto_id)) {
        aus += abo_pool_text(db, konto_id, abo_id, denkstufe, abo_hinweis, jetzt);
    } else {
        aus += "\nAbos:\n";
        auto& s =
            db.sql("SELECT id, bezeichnung, plan, auslastung_5h, auslastung_7d, reset_5h_at, reset_7d_at, "
                   "anmeldung_abgelaufen_at\n"
                   "FROM abos WHERE konto_id=?1 AND aktiv=1 AND art='abo' ORDER BY bezeichnung");
        s.bind(1, konto_id);
        while (s.executeStep()) {
            const std::string id = text(s.getColumn(0));
            const std::string bezeichnung = text(s.getColumn(1));
            const auto plan = text_opt(s.getColumn(2));
            const auto fuenf = zahl_opt(s.getColumn(3));
            const auto sieben = zahl_opt(s.getColumn(4));
            const auto reset_5h = text_opt(s.getColumn(5));
            const auto reset_7d = text_opt(s.getColumn(6));
            const auto abgelaufen = text_opt(s.getColumn(7));
            const char* marke = abo_id && *abo_id == id ? " ← dieser Lauf" : "";
            if (abgelaufen)
                aus += fmt::format("- {}: Anmeldung abgelaufen, nicht nutzbar{}\n", bezeichnung, marke);
            else
                aus +=
                    fmt::format("- {}{}: {}, {}{}\n", bezeichnung, plan ? plan_klammer(*plan) : std::string(),
                                fenster_text("5 h", fuenf, reset_5h, jetzt),
                                fenster_text("7 d", sieben, reset_7d, jetzt), marke);
        }
        s.reset();
    }

    if (ist_main_name(name))
        aus += offene_punkte_text(offene_punkte_lesen(db, konto_id), "os");
    return aus;
}

} // namespace start_stand
