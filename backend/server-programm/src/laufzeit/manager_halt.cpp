// Holding a manager from the command line, the planner step that stops the runs of held managers,
// and the reading of stop and go instructions.
#include "laufzeit/laufzeit.hpp"

#include "ereignisse/ereignisse.hpp"
#include "lib/lib.hpp"
#include "verwaltung/verwaltung.hpp"

#include <cstdio>
#include <ctime>
#include <mutex>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <re2/re2.h>

namespace laufzeit {

using nlohmann::json;

namespace {

constexpr const char* HALTE_PRAEFIX = "manager.angehalten.";

using Text = std::variant<std::string, std::string>;
Text fehler_text(std::string text) {
    return Text(std::in_place_index<1>, std::move(text));
}

bool war_pausiert_lesen(const std::optional<json>& vermerk) {
    if (!vermerk || !vermerk->is_object())
        return false;
    const auto it = vermerk->find("war_pausiert");
    return it != vermerk->end() && it->is_boolean() && it->get<bool>();
}

std::string zeilen_verbinden(const std::vector<std::string>& zeilen) {
    std::string text;
    for (const auto& z : zeilen)
        text += (text.empty() ? "" : "\n") + z;
    return text;
}

int64_t zaehlen(SQLite::Database& v, const char* sql, const std::string& manager_id) {
    try {
        SQLite::Statement s(v, sql);
        s.bind(1, manager_id);
        return s.executeStep() ? s.getColumn(0).getInt64() : 0;
    } catch (const SQLite::Exception&) {
        return 0;
    }
}

} // namespace

std::optional<json> manager_angehalten(SQLite::Database& verbindung, const std::string& agent_id) {
    std::optional<std::string> wert;
    try {
        wert = db::einstellung_lesen(verbindung, HALTE_PRAEFIX + agent_id);
    } catch (const SQLite::Exception&) {
        return std::nullopt;
    }
    if (!wert)
        return std::nullopt;
    json j = json::parse(*wert, nullptr, false);
    if (j.is_discarded())
        return std::nullopt;
    return j;
}

std::variant<AgentTreffer, std::string> agent_finden(SQLite::Database& verbindung,
                                                     const std::string& konto_id, const std::string& name) {
    try {
        SQLite::Statement s(verbindung,
                            "SELECT id, chat_id, name FROM agenten WHERE konto_id=?1 AND (id=?2 OR "
                            "lower(name)=lower(?2) OR lower(name)=lower(?2 || '-Manager')) ORDER BY "
                            "(art='manager') DESC, (id=?2) DESC, (lower(name)=lower(?2)) DESC, erstellt_at, "
                            "rowid LIMIT 1");
        s.bind(1, konto_id);
        s.bind(2, name);
        if (s.executeStep())
            return AgentTreffer{s.getColumn(0).getString(), s.getColumn(1).getString(),
                                s.getColumn(2).getString()};
    } catch (const SQLite::Exception& e) {
        return std::string(e.what());
    }
    return fmt::format("Manager „{}“ gibt es nicht.", name);
}

std::variant<std::vector<ManagerEintrag>, std::string>
manager_finden(SQLite::Database& verbindung, const std::string& konto_id, const std::string& ziel) {
    std::vector<ManagerEintrag> liste;
    try {
        std::string klein(lib::trimmen(ziel));
        for (auto& c : klein)
            c = (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
        if (klein == "alle-projekte") {
            SQLite::Statement s(verbindung,
                                "SELECT id, name, chat_id, pausiert FROM agenten WHERE konto_id=?1 "
                                "AND art='manager' AND projekt_id IS NOT NULL ORDER BY name");
            s.bind(1, konto_id);
            while (s.executeStep())
                liste.push_back({s.getColumn(0).getString(), s.getColumn(1).getString(),
                                 s.getColumn(2).getString(), s.getColumn(3).getInt() != 0});
            return liste;
        }
        auto treffer = agent_finden(verbindung, konto_id, ziel);
        if (treffer.index() == 1)
            return std::get<1>(treffer);
        const auto& a = std::get<0>(treffer);
        SQLite::Statement s(verbindung, "SELECT art, pausiert FROM agenten WHERE id=?1");
        s.bind(1, a.id);
        if (!s.executeStep() || s.getColumn(0).getString() != "manager")
            return fmt::format("„{}“ ist kein Manager.", a.name);
        liste.push_back({a.id, a.name, a.chat_id, s.getColumn(1).getInt() != 0});
        return liste;
    } catch (const SQLite::Exception& e) {
        return std::string(e.what());
    }
}

std::vector<LaufendeAufgabe> laufende_aufgaben(SQLite::Database& verbindung, const std::string& manager_id) {
    std::vector<LaufendeAufgabe> liste;
    try {
        SQLite::Statement s(
            verbindung, "SELECT f.id, g.name, f.zustand FROM aufgaben f JOIN agenten g ON g.id=f.agent_id\n"
                        "WHERE (g.id=?1 OR g.eltern_id=?1) AND f.zustand IN ('laeuft','braucht_dich') "
                        "ORDER BY g.art DESC, g.name");
        s.bind(1, manager_id);
        while (s.executeStep())
            liste.push_back(
                {s.getColumn(0).getString(), s.getColumn(1).getString(), s.getColumn(2).getString()});
    } catch (const SQLite::Exception&) {
        liste.clear();
    }
    return liste;
}

int64_t noch_laufende_zaehlen(SQLite::Database& verbindung, const std::vector<std::string>& ids) {
    int64_t n = 0;
    for (const auto& id : ids) {
        try {
            SQLite::Statement s(verbindung,
                                "SELECT zustand IN ('laeuft','braucht_dich') FROM aufgaben WHERE id=?1");
            s.bind(1, id);
            if (s.executeStep() && s.getColumn(0).getInt() != 0)
                ++n;
        } catch (const SQLite::Exception&) {
        }
    }
    return n;
}

std::variant<HalteErgebnis, std::string> manager_anhalten(SQLite::Database& verbindung,
                                                          const std::string& konto_id,
                                                          const std::string& manager, const std::string& von,
                                                          const std::string& jetzt) {
    auto gefunden = manager_finden(verbindung, konto_id, manager);
    if (gefunden.index() == 1)
        return std::get<1>(gefunden);
    const auto& liste = std::get<0>(gefunden);
    if (liste.empty())
        return std::string("Kein Manager gefunden.");
    HalteErgebnis ergebnis;
    std::vector<std::string> zeilen;
    for (const auto& m : liste) {
        int waechter_gestoppt = 0;
        try {
            const auto alt = manager_angehalten(verbindung, m.id);
            const bool war_pausiert = alt ? war_pausiert_lesen(alt) : m.pausiert;
            db::einstellung_setzen(verbindung, HALTE_PRAEFIX + m.id,
                                   json{{"at", jetzt}, {"von", von}, {"war_pausiert", war_pausiert}}.dump());
            SQLite::Statement p(verbindung, "UPDATE agenten SET pausiert=1 WHERE id=?1");
            p.bind(1, m.id);
            p.exec();
            SQLite::Statement w(verbindung,
                                "UPDATE aufgaben SET zustand='gestoppt', fehler=?1, ende_at=?2 WHERE "
                                "zustand='wartet' AND quelle=?3 AND agent_id=?4");
            w.bind(1, "Manager angehalten");
            w.bind(2, jetzt);
            w.bind(3, "os-waechter");
            w.bind(4, m.id);
            waechter_gestoppt = w.exec();
        } catch (const SQLite::Exception& e) {
            return std::string(e.what());
        }
        const int64_t wartend =
            zaehlen(verbindung,
                    "SELECT COUNT(*) FROM aufgaben f JOIN agenten g ON g.id=f.agent_id WHERE "
                    "(g.id=?1 OR g.eltern_id=?1) AND f.zustand IN ('wartet','gesammelt')",
                    m.id);
        const auto laufend = laufende_aufgaben(verbindung, m.id);
        verwaltung::protokollieren(verbindung, konto_id, von, "manager_anhalten", m.id,
                                   fmt::format("{} Laeufe", laufend.size()));
        std::string lauf_teil = "kein Lauf offen";
        if (!laufend.empty()) {
            std::string eintraege;
            for (const auto& l : laufend) {
                eintraege += (eintraege.empty() ? "" : ", ") + fmt::format("{} ({})", l.agent_name, l.id);
                ergebnis.ids.push_back(l.id);
            }
            lauf_teil = fmt::format("stoppe {}: {}", laufend.size(), eintraege);
        }
        zeilen.push_back(fmt::format(
            "{}: angehalten · {} · {} wartende bleiben liegen{}", m.name, lauf_teil, wartend,
            waechter_gestoppt > 0 ? fmt::format(" · {} Wächter-Auftrag gestoppt", waechter_gestoppt)
                                  : std::string()));
    }
    ergebnis.bericht = zeilen_verbinden(zeilen);
    return ergebnis;
}

std::variant<std::string, std::string> manager_freigeben(SQLite::Database& verbindung,
                                                         const std::string& konto_id,
                                                         const std::string& manager, const std::string& von) {
    auto gefunden = manager_finden(verbindung, konto_id, manager);
    if (gefunden.index() == 1)
        return fehler_text(std::get<1>(gefunden));
    std::vector<std::string> zeilen;
    for (const auto& m : std::get<0>(gefunden)) {
        // Any value of the key is released: the dispatcher's held test looks only at the key, so a
        // value that is not JSON would otherwise keep the manager from working for ever.
        std::optional<std::string> roh;
        try {
            roh = db::einstellung_lesen(verbindung, HALTE_PRAEFIX + m.id);
        } catch (const SQLite::Exception& e) {
            return fehler_text(e.what());
        }
        if (!roh) {
            zeilen.push_back(m.name + ": war nicht angehalten");
            continue;
        }
        const bool war_pausiert = war_pausiert_lesen(manager_angehalten(verbindung, m.id));
        try {
            SQLite::Statement p(verbindung, "UPDATE agenten SET pausiert=?1 WHERE id=?2");
            p.bind(1, war_pausiert ? 1 : 0);
            p.bind(2, m.id);
            p.exec();
            SQLite::Statement d(verbindung, "DELETE FROM einstellungen WHERE schluessel=?1");
            d.bind(1, HALTE_PRAEFIX + m.id);
            d.exec();
        } catch (const SQLite::Exception& e) {
            return fehler_text(e.what());
        }
        const int64_t wartend =
            zaehlen(verbindung,
                    "SELECT COUNT(*) FROM aufgaben f JOIN agenten g ON g.id=f.agent_id WHERE "
                    "(g.id=?1 OR g.eltern_id=?1) AND f.zustand='wartet'",
                    m.id);
        verwaltung::protokollieren(verbindung, konto_id, von, "manager_freigeben", m.id, std::nullopt);
        zeilen.push_back(fmt::format("{}: freigegeben{} · {} wartende Aufträge starten jetzt", m.name,
                                     war_pausiert ? " (bleibt pausiert wie vorher)" : "", wartend));
    }
    if (zeilen.empty())
        return fehler_text("Kein Manager gefunden.");
    return Text(std::in_place_index<0>, zeilen_verbinden(zeilen));
}

std::string manager_zeigen(SQLite::Database& verbindung, const std::string& konto_id) {
    struct Zeile {
        std::string id, name;
        bool pausiert;
    };
    std::vector<Zeile> manager;
    try {
        SQLite::Statement s(
            verbindung,
            "SELECT id, name, pausiert FROM agenten WHERE konto_id=?1 AND art='manager' ORDER BY name");
        s.bind(1, konto_id);
        while (s.executeStep())
            manager.push_back(
                {s.getColumn(0).getString(), s.getColumn(1).getString(), s.getColumn(2).getInt() != 0});
    } catch (const SQLite::Exception&) {
        return {};
    }
    const auto feld = [](const json& j, const char* name) {
        if (!j.is_object())
            return std::string("?");
        const auto it = j.find(name);
        return it != j.end() && it->is_string() ? it->get<std::string>() : std::string("?");
    };
    std::string text = "Manager · Stand · laufende Aufgaben (mit Helfern)";
    for (const auto& m : manager) {
        std::string stand = m.pausiert ? "pausiert" : "frei";
        if (const auto vermerk = manager_angehalten(verbindung, m.id))
            stand = fmt::format("angehalten seit {} von {}", feld(*vermerk, "at"), feld(*vermerk, "von"));
        text += fmt::format("\n{} · {} · {}", m.name, stand, laufende_aufgaben(verbindung, m.id).size());
    }
    return text;
}

uint64_t angehaltene_manager_pruefen(ereignisse::ServerZustand& zustand, int64_t jetzt_ms) {
    std::vector<std::string> chats;
    {
        auto db = zustand.db();
        std::vector<std::string> manager;
        try {
            auto& s =
                db.sql("SELECT substr(schluessel, ?1), wert FROM einstellungen WHERE schluessel LIKE ?2");
            s.bind(1, 20);
            s.bind(2, std::string(HALTE_PRAEFIX) + "%");
            while (s.executeStep()) {
                const json wert = json::parse(s.getColumn(1).getString(), nullptr, false);
                if (!wert.is_object() || !wert.contains("at") || !wert["at"].is_string())
                    continue;
                const auto at = lib::rfc3339_ms(wert["at"].get<std::string>());
                if (!at)
                    continue;
                // Whole seconds, cut toward zero; a time ahead of the clock counts as fresh.
                if ((jetzt_ms - *at) / 1000 > 120)
                    continue;
                manager.push_back(s.getColumn(0).getString());
            }
            s.reset();
        } catch (const SQLite::Exception&) {
            return 0;
        }
        for (const auto& id : manager) {
            try {
                auto& s = db.sql("SELECT chat_id FROM agenten WHERE id=?1 OR eltern_id=?1");
                s.bind(1, id);
                while (s.executeStep())
                    chats.push_back(s.getColumn(0).getString());
                s.reset();
            } catch (const SQLite::Exception&) {
            }
        }
    }
    uint64_t gestoppt = 0;
    for (const auto& chat : chats) {
        try {
            if (antwort_abbrechen(zustand, chat, "Manager angehalten"))
                ++gestoppt;
        } catch (const std::exception&) {
        }
    }
    if (gestoppt > 0) {
        std::fputs(fmt::format("Manager angehalten: {} Lauf/Laeufe gestoppt\n", gestoppt).c_str(), stdout);
        std::fflush(stdout);
    }
    return gestoppt;
}

// ---------------------------------------------------------------- stop and go instructions

namespace {

// Letters and digits of every script count as word characters, so a stop word glued to a letter
// such as "ß" is no word of its own.
#define W "[\\pL\\pM\\pN_]"
#define VOR "(?:^|[^\\pL\\pM\\pN_])"
#define NACH "(?:$|[^\\pL\\pM\\pN_])"

struct Muster {
    // Stop and go in instructions; in a manager's answer: a question, an owner topic, a report of
    // being blocked, an error only the owner can mend.
    RE2 aufgehoben, verneint, stopp, weiter, frage, owner, blockiert, fehler;
    static RE2::Options optionen() {
        RE2::Options o;
        o.set_case_sensitive(false);
        o.set_log_errors(false);
        return o;
    }
    Muster()
        : aufgehoben("stopp?\\s+(ist\\s+|wurde\\s+|wird\\s+)?(hiermit\\s+)?(aufgehoben|beendet|vorbei|"
                     "zurückgenommen)|stopp?\\s+gilt\\s+nicht\\s+mehr|pause\\s+(ist\\s+)?(aufgehoben|beendet|"
                     "vorbei)|hebe?\\s+den\\s+stopp?\\s+auf",
                     optionen()),
          verneint("nicht\\s+anhalten|halte?t?\\s+nicht\\s+an|nicht\\s+stoppen|nicht\\s+aufhören|ohne\\s+"
                   "anzuhalten|nicht\\s+pausier" W "*",
                   optionen()),
          stopp(VOR "(?:stopp?|anhalten|angehalten|halte?t?\\s+(sofort\\s+|bitte\\s+|jetzt\\s+)?an|aufhören|"
                    "nicht\\s+(mehr\\s+)?weiter(machen|arbeiten)?|keine\\s+(neuen\\s+)?(läufe|aufträge|"
                    "helfer))" NACH "|" VOR "(?:pausier|nichts\\s+(mehr\\s+|neues\\s+)?starten)",
                optionen()),
          weiter(VOR
                 "(?:freigabe|freigegeben|weitermachen|mach(t|e)?\\s+(bitte\\s+|jetzt\\s+|wieder\\s+)?weiter|"
                 "es\\s+geht\\s+weiter|fortsetzen|wieder\\s+(an|los|starten|anlaufen|aufnehmen)|darfst\\s+"
                 "wieder)" NACH "|^\\s*weiter" NACH,
                 optionen()),
          frage("\\?(?:\\s|\\*|\\)|\"|”|»|_|`|$)|(?:^|\\s)[abc]\\)\\s|frage|soll ich|darf ich|möchtest "
                "du|wartet auf|sobald du antwortest|was ich brauche|freigabe|du entscheidest",
                optionen()),
          owner("geld|kostet|kosten|bezahl|zahlung|rechnung|kaufen|euro|€|löschen|lösche|loeschen|lösch-|rm "
                "-rf|veröffentlich|veroeffentlich|passwort|kennwort|zugangsdaten|anmeldedaten|api-?key|api-"
                "schlüssel|owner-entscheidung|owner-frage|owner-fragen|entscheidung des owners|entscheidet "
                "der owner|owner-freigabe|freigabe des owners|nur der owner",
                optionen()),
          blockiert(
              "blockiert|keine offenen|kein(en?)? startbar|nichts (zu tun|offen)|ohne shell kann ich nicht",
              optionen()),
          fehler("nur die vs-code-aufsicht|limit|guthaben|quota|credit|abo|anmeld|unauthorized|" VOR
                 "40[13]" NACH "|zugang|api-?key",
                 optionen()) {
        if (!aufgehoben.ok() || !verneint.ok() || !stopp.ok() || !weiter.ok() || !frage.ok() || !owner.ok() ||
            !blockiert.ok() || !fehler.ok()) {
            std::fputs("Muster\n", stderr);
            std::abort();
        }
    }
};

#undef W
#undef VOR
#undef NACH

const Muster& muster() {
    static const Muster m;
    return m;
}

std::string_view links_trimmen(std::string_view t) {
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t' || t.front() == '\n' || t.front() == '\r' ||
                          t.front() == '\f' || t.front() == '\v'))
        t.remove_prefix(1);
    return t;
}

} // namespace

bool ist_fortsetzungstext(std::string_view text) {
    static constexpr std::string_view ANFAENGE[] = {
        "[OS-Wächter",
        "Nimm den naechsten offenen Schritt deines Plans",
        "Nach Neustart weitermachen:",
        "Weiter mit dem nächsten offenen Bereich deines Plans",
        "Aufsicht: Bei technischen Fragen entscheide selbst",
        "Bei technischen Fragen entscheide selbst",
        "Fehler in deiner letzten Aufgabe:",
        "Nachgereicht:",
    };
    const auto rest = links_trimmen(text);
    for (const auto a : ANFAENGE)
        if (rest.starts_with(a))
            return true;
    return false;
}

Einordnung anweisung_einordnen(std::string_view text) {
    auto rest = links_trimmen(text);
    constexpr std::string_view MARKE = "[VS-Code-Aufsicht]";
    if (rest.starts_with(MARKE))
        rest.remove_prefix(MARKE.size());
    if (ist_fortsetzungstext(rest))
        return Einordnung::Neutral;
    // One blank between the words, then the first 400 characters.
    std::string norm = lib::zeichen_anfang(lib::einzeilig_kuerzen(rest, SIZE_MAX), 400);
    const auto& m = muster();
    if (RE2::PartialMatch(norm, m.aufgehoben))
        return Einordnung::Weiter;
    RE2::GlobalReplace(&norm, m.verneint, " ");
    if (RE2::PartialMatch(norm, m.stopp))
        return Einordnung::Stopp;
    if (RE2::PartialMatch(norm, m.weiter))
        return Einordnung::Weiter;
    return Einordnung::Neutral;
}

bool letzte_auftraege(SQLite::Database& verbindung, const std::string& agent_id, const std::string& chat_id) {
    try {
        SQLite::Statement s(
            verbindung,
            "SELECT text FROM (SELECT text, erstellt_at AS t FROM aufgaben WHERE agent_id=?1 AND "
            "quelle IN ('hand','vscode-aufsicht') UNION ALL SELECT text, ts AS t FROM nachrichten "
            "WHERE chat_id=?2 AND rolle='nutzer' AND (meldung_von IS NULL OR "
            "meldung_von='vscode-aufsicht')) ORDER BY t DESC LIMIT 60");
        s.bind(1, agent_id);
        s.bind(2, chat_id);
        while (s.executeStep()) {
            const auto e = anweisung_einordnen(s.getColumn(0).getString());
            if (e != Einordnung::Neutral)
                return e == Einordnung::Stopp;
        }
    } catch (const SQLite::Exception&) {
    }
    return false;
}

bool ist_systemname(std::string_view name) {
    const std::string n = lib::klein_unicode(lib::trimmen_unicode(name));
    return n == "zelta os" || n == "tresorsperre";
}

std::string datum_heute(int64_t jetzt_ms) {
    return lib::zeit_text_aus_ms(jetzt_ms).substr(0, 10);
}

json waechter_stand_lesen(SQLite::Database& verbindung, const std::string& agent_id) {
    try {
        if (const auto wert = db::einstellung_lesen(verbindung, "waechter.stand." + agent_id)) {
            json j = json::parse(*wert, nullptr, false);
            if (!j.is_discarded())
                return j;
        }
    } catch (const SQLite::Exception&) {
    }
    return json::object();
}

} // namespace laufzeit

namespace waechter {

bool ist_frage(std::string_view text) {
    return RE2::PartialMatch(text, laufzeit::muster().frage);
}
bool ist_owner_thema(std::string_view text) {
    return RE2::PartialMatch(text, laufzeit::muster().owner);
}
bool meldet_blockiert(std::string_view text) {
    return RE2::PartialMatch(text, laufzeit::muster().blockiert);
}
bool fehler_fuer_owner(std::string_view text) {
    return RE2::PartialMatch(text, laufzeit::muster().fehler);
}

} // namespace waechter
