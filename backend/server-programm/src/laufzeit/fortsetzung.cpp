// A manager carries on by itself after a finished task: it takes its own proposal when its answer
// ended by asking whether to go on, or works on the open steps of its project's plan.
#include "laufzeit/laufzeit.hpp"

#include "ereignisse/ereignisse.hpp"
#include "lib/lib.hpp"

#include <algorithm>
#include <cstdio>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace laufzeit {

using nlohmann::json;

namespace {

constexpr std::string_view SELBST_MARKE = "Mach selbst weiter:";
constexpr std::string_view PLAN_MARKE = "Plan weiter:";

bool einstellung_aus(SQLite::Database& v, const char* schluessel) {
    try {
        return db::einstellung_lesen(v, schluessel) == std::optional<std::string>("aus");
    } catch (const SQLite::Exception&) {
        return false;
    }
}

std::optional<std::string> einstellung(SQLite::Database& v, const char* schluessel) {
    try {
        return db::einstellung_lesen(v, schluessel);
    } catch (const SQLite::Exception&) {
        return std::nullopt;
    }
}

void folgeaufgabe(ereignisse::ServerZustand& zustand, const Dienste& dienste, const std::string& konto_id,
                  const std::string& agent_id, const std::string& eltern_id, std::string text) {
    AufgabeNeu neu;
    neu.konto_id = konto_id;
    neu.agent_id = agent_id;
    neu.text = std::move(text);
    neu.quelle = "manager";
    neu.eltern_id = eltern_id;
    try {
        aufgabe_anlegen(zustand, dienste, neu);
    } catch (const std::exception&) {
        // A refused continuation is not retried.
    }
}

} // namespace

bool frage_nach_weiter(std::string_view antwort, uint64_t kette, uint64_t hoechstens) {
    if (kette >= hoechstens)
        return false;
    const std::string t = lib::zeichen_ende(lib::klein_unicode(lib::trimmen_unicode(antwort)), 300);
    if (t.empty() || t.back() != '?')
        return false;
    static constexpr std::string_view SAETZE[] = {"weitermachen",    "als nächstes",     "fortfahren",
                                                  "weiter mit",      "nächsten schritt", "nächsten punkt",
                                                  "soll ich weiter", "weiter?"};
    return std::any_of(std::begin(SAETZE), std::end(SAETZE),
                       [&](std::string_view s) { return t.find(s) != std::string::npos; });
}

std::optional<uint64_t> offen_zahl_lesen(std::string_view text) {
    const auto anfang = text.find("[offen ");
    if (anfang == std::string_view::npos)
        return std::nullopt;
    auto rest = text.substr(anfang + 7);
    if (const auto ende = rest.find(']'); ende != std::string_view::npos)
        rest = rest.substr(0, ende);
    return lib::dezimal_lesen(lib::trimmen(rest));
}

std::optional<PlanStand> plan_offene_schritte(SQLite::Database& verbindung, const std::string& projekt_id) {
    PlanStand stand;
    std::string plan_id;
    try {
        SQLite::Statement s(verbindung,
                            "SELECT id, name FROM artefakte WHERE projekt_id=?1 AND art='plan' ORDER "
                            "BY erstellt_at LIMIT 1");
        s.bind(1, projekt_id);
        if (!s.executeStep())
            return std::nullopt;
        plan_id = s.getColumn(0).getString();
        stand.name = s.getColumn(1).getString();
    } catch (const SQLite::Exception&) {
        return std::nullopt;
    }
    struct Schritt {
        int64_t nr;
        std::string titel;
    };
    std::vector<Schritt> offen;
    try {
        SQLite::Statement s(verbindung, "SELECT wert FROM artefakt_daten WHERE artefakt_id=?1 AND "
                                        "sammlung='schritte' ORDER BY doc_id");
        s.bind(1, plan_id);
        try {
            while (s.executeStep()) {
                const json w = json::parse(s.getColumn(0).getString(), nullptr, false);
                if (!w.is_object())
                    continue;
                const auto status = w.find("status");
                if (status == w.end() || !status->is_string() || (*status != "offen" && *status != "laeuft"))
                    continue;
                int64_t nr = 0;
                if (const auto n = w.find("nr"); n != w.end() && n->is_number_integer()) {
                    if (n->is_number_unsigned()) {
                        const auto u = n->get<uint64_t>();
                        nr = u <= static_cast<uint64_t>(INT64_MAX) ? static_cast<int64_t>(u) : 0;
                    } else {
                        nr = n->get<int64_t>();
                    }
                }
                const auto titel = w.find("titel");
                offen.push_back(
                    {nr, titel != w.end() && titel->is_string() ? titel->get<std::string>() : ""});
            }
        } catch (const SQLite::Exception&) {
            // The steps read so far count.
        }
    } catch (const SQLite::Exception&) {
        return std::nullopt;
    }
    std::stable_sort(offen.begin(), offen.end(),
                     [](const Schritt& a, const Schritt& b) { return a.nr < b.nr; });
    stand.offen = offen.size();
    for (size_t i = 0; i < offen.size() && i < 3; ++i)
        stand.beispiele.push_back(offen[i].titel);
    return stand;
}

void selbst_weiter_pruefen(ereignisse::ServerZustand& zustand, const Dienste& dienste,
                           const std::string& konto_id, const std::string& agent_id,
                           const AufgabeEnde& aufgabe) {
    uint64_t kette = 0, hoechstens = 3;
    {
        auto db = zustand.db();
        auto& v = db.verbindung();
        bool manager = false;
        try {
            SQLite::Statement s(v, "SELECT art='manager' FROM agenten WHERE id=?1");
            s.bind(1, agent_id);
            manager = s.executeStep() && s.getColumn(0).getInt() != 0;
        } catch (const SQLite::Exception&) {
        }
        if (aufgabe.zustand != "fertig" || !manager)
            return;
        if (einstellung_aus(v, "manager.selbst_weiter"))
            return;
        if (const auto w = einstellung(v, "manager.selbst_weiter_max")) {
            const auto n = lib::dezimal_lesen(*w);
            hoechstens = n && *n <= UINT32_MAX ? *n : 3;
        }
        std::optional<std::string> id = aufgabe.id;
        while (id) {
            try {
                SQLite::Statement s(v, "SELECT text, eltern_id FROM aufgaben WHERE id=?1");
                s.bind(1, *id);
                if (!s.executeStep() || !s.getColumn(0).getString().starts_with(SELBST_MARKE))
                    break;
                ++kette;
                id = db::optional_text(s.getColumn(1));
            } catch (const SQLite::Exception&) {
                break;
            }
        }
    }
    if (!frage_nach_weiter(aufgabe.ergebnis.value_or(""), kette, hoechstens))
        return;
    folgeaufgabe(
        zustand, dienste, konto_id, agent_id, aufgabe.id,
        fmt::format("{} Nimm deinen Vorschlag (die erste Möglichkeit) und arbeite den nächsten Schritt "
                    "selbst ab. Frag nur bei einem echten Block. ({}/{})",
                    SELBST_MARKE, kette + 1, hoechstens));
}

void plan_weiter_pruefen(ereignisse::ServerZustand& zustand, const Dienste& dienste,
                         const std::string& konto_id, const std::string& agent_id, const AufgabeEnde& aufgabe,
                         int64_t jetzt_ms) {
    if (aufgabe.zustand != "fertig")
        return;
    std::string text;
    {
        auto db = zustand.db();
        auto& v = db.verbindung();
        if (einstellung_aus(v, "manager.plan_weiter") || not_aus_aktiv(v, konto_id))
            return;
        std::string projekt;
        try {
            SQLite::Statement s(v, "SELECT projekt_id FROM agenten WHERE id=?1 AND art='manager'");
            s.bind(1, agent_id);
            if (!s.executeStep() || s.getColumn(0).isNull())
                return;
            projekt = s.getColumn(0).getString();
            SQLite::Statement o(v, "SELECT EXISTS(SELECT 1 FROM aufgaben WHERE agent_id=?1 AND zustand IN "
                                   "('wartet','laeuft','braucht_dich','gesammelt') AND id<>?2)");
            o.bind(1, agent_id);
            o.bind(2, aufgabe.id);
            if (!o.executeStep() || o.getColumn(0).getInt() != 0)
                return;
        } catch (const SQLite::Exception&) {
            return;
        }
        const auto plan = plan_offene_schritte(v, projekt);
        if (!plan)
            return;
        int64_t pro_stunde = 6;
        if (const auto w = einstellung(v, "manager.plan_weiter_max_h"))
            pro_stunde = lib::ganzzahl_lesen(*w).value_or(6);
        const std::string muster = std::string(PLAN_MARKE) + "%";
        int64_t letzte_stunde = 0;
        try {
            SQLite::Statement s(v, "SELECT COUNT(*) FROM aufgaben WHERE agent_id=?1 AND text LIKE ?2 AND "
                                   "erstellt_at>?3");
            s.bind(1, agent_id);
            s.bind(2, muster);
            s.bind(3, lib::zeit_text_aus_ms(jetzt_ms - 3600 * 1000));
            if (s.executeStep())
                letzte_stunde = s.getColumn(0).getInt64();
        } catch (const SQLite::Exception&) {
        }
        std::vector<uint64_t> zahlen;
        try {
            SQLite::Statement s(v, "SELECT text FROM aufgaben WHERE agent_id=?1 AND text LIKE ?2 ORDER BY "
                                   "erstellt_at DESC, rowid DESC LIMIT 3");
            s.bind(1, agent_id);
            s.bind(2, muster);
            while (s.executeStep())
                if (const auto n = offen_zahl_lesen(s.getColumn(0).getString()))
                    zahlen.push_back(*n);
        } catch (const SQLite::Exception&) {
            zahlen.clear();
        }
        bool drei_fehler = false;
        try {
            SQLite::Statement s(v, "SELECT zustand FROM aufgaben WHERE agent_id=?1 AND id<>?2 AND "
                                   "erstellt_at<(SELECT erstellt_at FROM aufgaben WHERE id=?2) ORDER BY "
                                   "erstellt_at DESC, rowid DESC LIMIT 3");
            s.bind(1, agent_id);
            s.bind(2, aufgabe.id);
            int zeilen = 0, fehler = 0;
            while (s.executeStep()) {
                ++zeilen;
                fehler += s.getColumn(0).getString() == "fehler" ? 1 : 0;
            }
            drei_fehler = zeilen == 3 && fehler == 3;
        } catch (const SQLite::Exception&) {
        }
        std::optional<std::string> grund;
        if (plan->offen == 0)
            grund = "kein offener Schritt";
        else if (letzte_stunde >= pro_stunde)
            grund = "Höchstzahl pro Stunde erreicht";
        else if (drei_fehler)
            grund = "3 Fehler in Folge";
        else if (zahlen.size() >= 3 && zahlen[0] == plan->offen && zahlen[1] == plan->offen &&
                 zahlen[2] == plan->offen)
            grund = "kein Fortschritt in 3 Folgen";
        if (grund) {
            std::fputs(fmt::format("plan_weiter {}: Stopp – {}\n", agent_id, *grund).c_str(), stderr);
            return;
        }
        std::string beispiele;
        for (const auto& b : plan->beispiele)
            beispiele += (beispiele.empty() ? "" : " | ") + b;
        text = fmt::format(
            "{0} [offen {1}] Im Plan {2} sind noch {1} Schritte offen (z. B. {3}). Lies den Plan mit "
            "plan_lesen "
            "(name={2}, nur_offen=true), nimm den nächsten Bereich und starte 2–4 Helfer gleichzeitig mit "
            "helfer_beauftragen (mehrere Aufrufe in EINER Antwort). Gib bei helfer_beauftragen schritt=<ID> "
            "mit: "
            "nennt der Helfer einen Commit, setzt der Server den Schritt selbst auf fertig (nie plan_setzen "
            "fertig); danach nimm den nächsten offenen Schritt. Hör erst auf, wenn alle Schritte fertig oder "
            "wegen einer Owner-Entscheidung blockiert sind; blockierte Schritte mit Grund auf blockiert "
            "setzen.",
            PLAN_MARKE, plan->offen, plan->name, beispiele);
    }
    folgeaufgabe(zustand, dienste, konto_id, agent_id, aufgabe.id, std::move(text));
}

} // namespace laufzeit
