// The watchdog: the decision for one manager, the pass over all project managers, the planner's
// tick, the recovery of manager work a restart left behind, and the status report.
#include "laufzeit/waechter.hpp"

#include "ereignisse/ereignisse.hpp"
#include "laufzeit/laufzeit.hpp"
#include "lib/lib.hpp"
#include "verwaltung/verwaltung.hpp"

#include <cstdio>
#include <limits>
#include <set>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

namespace laufzeit {

using nlohmann::json;

namespace {

constexpr const char* NEUSTART_AUFTRAG =
    "Nach Neustart weitermachen: Der Server wurde neu gestartet, dein Lauf war unterbrochen. Mach dort "
    "weiter, wo du warst (Stand im Chat und im Plan nachsehen), nimm danach den naechsten offenen Schritt.";

} // namespace

std::variant<std::string, std::string> auftrag_anlegen(db::Datenbank::Sperre& db, const std::string& konto_id,
                                                       const std::string& agent_id,
                                                       const std::string& text_roh, const std::string& quelle,
                                                       const std::optional<json>& vorgabe,
                                                       const std::string& jetzt) {
    using Ergebnis = std::variant<std::string, std::string>;
    const std::string text = lib::trimmen_unicode(text_roh);
    if (text.empty() || lib::zeichen_zaehlen(text) > 20000)
        return Ergebnis(std::in_place_index<1>, "Auftrag leer oder zu lang.");
    std::optional<std::string> vorgabe_text;
    if (vorgabe && vorgabe->is_object() && !vorgabe->empty())
        vorgabe_text = vorgabe->dump();
    try {
        if (const auto gleich = gleiche_aufgabe_aufnehmen(db, agent_id, text)) {
            if (vorgabe_text) {
                auto& u = db.sql("UPDATE aufgaben SET vorgabe=?1 WHERE id=?2 AND zustand='wartet'");
                u.bind(1, *vorgabe_text);
                u.bind(2, *gleich);
                u.exec();
            }
            return Ergebnis(std::in_place_index<0>, *gleich);
        }
        const std::string id = lib::zufall_kennung(10);
        auto& s = db.sql("INSERT INTO aufgaben(id, konto_id, agent_id, quelle, text, zustand, erstellt_at, "
                         "vorgabe) VALUES (?1,?2,?3,?4,?5,'wartet',?6,?7)");
        s.bind(1, id);
        s.bind(2, konto_id);
        s.bind(3, agent_id);
        s.bind(4, quelle);
        s.bind(5, text);
        s.bind(6, jetzt);
        db::binden(s, 7, vorgabe_text);
        s.exec();
        return Ergebnis(std::in_place_index<0>, id);
    } catch (const SQLite::Exception& e) {
        return Ergebnis(std::in_place_index<1>, e.what());
    }
}

std::variant<int64_t, std::string> owner_frage_eintragen(SQLite::Database& verbindung,
                                                         std::string_view manager, std::string_view text,
                                                         const std::string& quelle) {
    // One line with single blanks, secrets masked, at most 4000 characters.
    const std::string zeile = lib::einzeilig_kuerzen(text, SIZE_MAX);
    const std::string frage =
        lib::zeichen_anfang(geheim::geheimnisse_schwaerzen(lib::trimmen_unicode(zeile)), 4000);
    try {
        SQLite::Statement s(verbindung,
                            "INSERT INTO owner_fragen(ts, manager, text, quelle) VALUES (?1,?2,?3,?4)");
        s.bind(1, lib::jetzt_text());
        s.bind(2, lib::zeichen_anfang(lib::trimmen_unicode(manager), 60));
        s.bind(3, frage);
        s.bind(4, quelle);
        s.exec();
        return verbindung.getLastInsertRowid();
    } catch (const SQLite::Exception& e) {
        return std::string(e.what());
    }
}

std::string waechter_pause_pfad() {
    if (const auto pfad = lib::umgebung_lesen("ZELTA_WAECHTER_PAUSE"))
        return *pfad;
    return "/opt/kvt/zelta-os/daten/waechter.pause";
}

namespace {

// Held through its own record or its parent's; an error counts as not held.
bool gehalten(SQLite::Database& v, const std::string& agent_id) {
    try {
        SQLite::Statement s(v, "SELECT EXISTS(SELECT 1 FROM einstellungen WHERE schluessel = ?1 || ?2\n"
                               "OR schluessel = ?1 || COALESCE((SELECT eltern_id FROM agenten WHERE id=?2), "
                               "'-'))");
        s.bind(1, "manager.angehalten.");
        s.bind(2, agent_id);
        return s.executeStep() && s.getColumn(0).getInt() != 0;
    } catch (const SQLite::Exception&) {
        return false;
    }
}

} // namespace

uint64_t nach_neustart_fortsetzen(ereignisse::ServerZustand& zustand, int32_t alter_s, bool neue_erlaubt,
                                  int64_t jetzt_ms) {
    // The registry first and alone: the database is not touched while it is held.
    std::set<std::string> lebend;
    {
        auto laeufe = zustand.laeufe->sperren();
        for (const auto& [chat_id, eintrag] : *laeufe)
            lebend.insert(chat_id);
    }
    struct Kandidat {
        std::string id, konto_id, agent_id, chat_id, text;
        std::optional<std::string> nachricht_id;
        bool pausiert;
        std::string name;
    };
    auto db = zustand.db();
    auto& v = db.verbindung();
    std::vector<Kandidat> kandidaten;
    try {
        SQLite::Statement s(
            v,
            "SELECT f.id, f.konto_id, f.agent_id, a.chat_id, f.text, f.nachricht_id, a.pausiert, a.name FROM "
            "aufgaben f JOIN agenten a ON a.id=f.agent_id\n"
            "WHERE f.zustand='laeuft' AND a.art='manager' AND f.start_at < ?1\n"
            "AND COALESCE((SELECT ort FROM nachrichten WHERE id=f.nachricht_id),'')<>'pc'");
        s.bind(1, lib::zeit_text_aus_ms(jetzt_ms - int64_t(alter_s) * 1000));
        while (s.executeStep())
            kandidaten.push_back({s.getColumn(0).getString(), s.getColumn(1).getString(),
                                  s.getColumn(2).getString(), s.getColumn(3).getString(),
                                  s.getColumn(4).getString(), db::optional_text(s.getColumn(5)),
                                  s.getColumn(6).getInt64() != 0, s.getColumn(7).getString()});
    } catch (const SQLite::Exception&) {
        return 0;
    }
    const std::string fehler(waechter::NEUSTART_FEHLER);
    uint64_t neu = 0;
    for (const auto& k : kandidaten) {
        if (lebend.contains(k.chat_id))
            continue;
        const std::string jetzt = lib::zeit_text_aus_ms(jetzt_ms);
        try {
            SQLite::Statement u(v,
                                "UPDATE aufgaben SET zustand='fehler', fehler=?1, ende_at=?2 WHERE id=?3 AND "
                                "zustand='laeuft'");
            u.bind(1, fehler);
            u.bind(2, jetzt);
            u.bind(3, k.id);
            u.exec();
        } catch (const SQLite::Exception&) {
        }
        if (k.nachricht_id) {
            try {
                SQLite::Statement u(v,
                                    "UPDATE nachrichten SET zustand='abgebrochen', fehler=COALESCE(fehler, "
                                    "?1) WHERE id=?2 AND zustand='laeuft'");
                u.bind(1, fehler);
                u.bind(2, *k.nachricht_id);
                u.exec();
            } catch (const SQLite::Exception&) {
            }
            try {
                ereignisse::offene_werkzeuge_abbrechen(v, k.nachricht_id);
            } catch (const std::exception&) {
            }
        }
        bool offen = false;
        try {
            SQLite::Statement s(v, "SELECT EXISTS(SELECT 1 FROM aufgaben WHERE agent_id=?1 AND zustand IN "
                                   "('wartet','laeuft','braucht_dich'))");
            s.bind(1, k.agent_id);
            offen = s.executeStep() && s.getColumn(0).getInt() != 0;
        } catch (const SQLite::Exception&) {
        }
        if (neue_erlaubt && !k.pausiert && !ist_systemname(k.name) && !gehalten(v, k.agent_id) && !offen &&
            !letzte_auftraege(v, k.agent_id, k.chat_id)) {
            const std::string text = std::string(NEUSTART_AUFTRAG) + "\n\nUrspruenglicher Auftrag:\n" +
                                     lib::zeichen_anfang(k.text, 1500);
            if (auftrag_anlegen(db, k.konto_id, k.agent_id, text, "os-waechter", std::nullopt, jetzt)
                    .index() == 0)
                ++neu;
        }
        waechter::vermerken(v, k.konto_id, k.agent_id, "waechter_verwaist", k.id);
    }
    return neu;
}

} // namespace laufzeit

namespace waechter {

using nlohmann::json;

namespace {

constexpr const char* FRAGE_TEXT =
    "Bei technischen Fragen entscheide selbst: nimm deinen eigenen ersten bzw. empfohlenen Vorschlag (hast "
    "du keinen, die sicherste Variante, die den Plan voranbringt) und mach ohne Rückfrage weiter. Das gilt "
    "NICHT für Owner-Fragen (Geld, Löschen, Veröffentlichen, Inhalte/Texte der Website, Zugangsdaten): die "
    "bleiben offen, bis der Owner selbst antwortet.";
constexpr const char* WEITER_TEXT =
    "Nimm den naechsten offenen Schritt deines Plans, setze Helfer parallel ein (nur unabhaengige Teile), "
    "teste und committe. Halte nicht an, solange Schritte offen sind.";

std::string ende(std::string_view text, size_t n) {
    return lib::zeichen_ende(text, n);
}

uint32_t serien_grenze(Art art) {
    switch (art) {
    case Art::frage:
        return 5;
    case Art::fehler:
        return 3;
    case Art::weiter:
        break;
    }
    return std::numeric_limits<uint32_t>::max();
}

// Whole seconds from the time text to now, cut toward zero; none when the text does not parse.
std::optional<int64_t> sekunden_seit(const std::string& zeit, int64_t jetzt_ms) {
    const auto t = lib::rfc3339_ms(zeit);
    if (!t)
        return std::nullopt;
    return (jetzt_ms - *t) / 1000;
}

std::optional<std::string> text_feld(const json& j, const char* name) {
    if (!j.is_object())
        return std::nullopt;
    const auto it = j.find(name);
    if (it == j.end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

// A non-negative integer member, else none.
std::optional<uint64_t> zahl_feld(const json& j, const char* name) {
    if (!j.is_object())
        return std::nullopt;
    const auto it = j.find(name);
    if (it == j.end() || !it->is_number_integer())
        return std::nullopt;
    if (it->is_number_unsigned())
        return it->get<uint64_t>();
    const auto n = it->get<int64_t>();
    return n >= 0 ? std::optional<uint64_t>(uint64_t(n)) : std::nullopt;
}

uint32_t heute_zaehlen(const json& stand, int64_t jetzt_ms) {
    if (text_feld(stand, "tag") != laufzeit::datum_heute(jetzt_ms))
        return 0;
    const auto n = zahl_feld(stand, "tagzahl").value_or(0);
    return n > UINT32_MAX ? UINT32_MAX : uint32_t(n);
}

std::optional<std::string> einstellung(SQLite::Database& v, const std::string& schluessel) {
    try {
        return db::einstellung_lesen(v, schluessel);
    } catch (const SQLite::Exception&) {
        return std::nullopt;
    }
}

struct ManagerZeile {
    std::string id, konto_id, chat_id, name;
};

struct LetzteAufgabe {
    std::string id, zustand, zeit, text;
};

std::optional<LetzteAufgabe> letzte_aufgabe(SQLite::Database& v, const std::string& agent_id) {
    try {
        SQLite::Statement s(v,
                            "SELECT id, zustand, COALESCE(ende_at,start_at,erstellt_at), "
                            "COALESCE(NULLIF(ergebnis,''),NULLIF(fehler,''),NULLIF(letzter_fehler,''),'')\n"
                            "FROM aufgaben WHERE agent_id=?1 ORDER BY erstellt_at DESC, rowid DESC LIMIT 1");
        s.bind(1, agent_id);
        if (!s.executeStep())
            return std::nullopt;
        return LetzteAufgabe{s.getColumn(0).getString(), s.getColumn(1).getString(),
                             s.getColumn(2).isNull() ? "" : s.getColumn(2).getString(),
                             s.getColumn(3).getString()};
    } catch (const SQLite::Exception&) {
        return std::nullopt;
    }
}

int64_t zahl_abfragen(SQLite::Database& v, const char* sql, const std::string& a, const std::string& b,
                      int64_t bei_fehler) {
    try {
        SQLite::Statement s(v, sql);
        s.bind(1, a);
        if (s.getBindParameterCount() > 1)
            s.bind(2, b);
        return s.executeStep() ? s.getColumn(0).getInt64() : bei_fehler;
    } catch (const SQLite::Exception&) {
        return bei_fehler;
    }
}

Lage lage_sammeln(SQLite::Database& v, const ManagerZeile& m, const json& stand,
                  const std::optional<LetzteAufgabe>& aufgabe, int64_t jetzt_ms) {
    Lage lage;
    std::string text = aufgabe ? aufgabe->text : "";
    if (text.empty()) {
        try {
            SQLite::Statement s(v, "SELECT text FROM nachrichten WHERE chat_id=?1 AND rolle='ki' AND "
                                   "zustand='fertig' ORDER BY ts DESC LIMIT 1");
            s.bind(1, m.chat_id);
            if (s.executeStep() && !s.getColumn(0).isNull())
                text = s.getColumn(0).getString();
        } catch (const SQLite::Exception&) {
        }
    }
    lage.text = lib::einzeilig_kuerzen(text, SIZE_MAX);
    if (aufgabe) {
        lage.letzter_zustand = aufgabe->zustand;
        lage.seit_aufgabe_s = sekunden_seit(aufgabe->zeit, jetzt_ms).value_or(0);
    }
    lage.stopp = laufzeit::letzte_auftraege(v, m.id, m.chat_id);
    lage.offene_arbeit =
        zahl_abfragen(
            v,
            "SELECT EXISTS(SELECT 1 FROM aufgaben f JOIN agenten g ON g.id=f.agent_id WHERE (g.id=?1 "
            "OR g.eltern_id=?1)\nAND (f.zustand IN ('wartet','laeuft','gesammelt') OR "
            "(f.zustand='braucht_dich' AND g.id<>?1)))",
            m.id, "", 1) != 0;
    lage.schon_behandelt = aufgabe && text_feld(stand, "aufgabe") == aufgabe->id;
    lage.offene_schritte = zahl_abfragen(
        v,
        "SELECT COUNT(*) FROM artefakt_daten d JOIN artefakte a ON a.id=d.artefakt_id JOIN agenten g ON "
        "g.projekt_id=a.projekt_id\nWHERE g.id=?2 AND a.konto_id=?1 AND a.art='plan' AND "
        "d.sammlung='schritte' "
        "AND COALESCE(json_extract(d.wert,'$.status'),'offen')='offen'",
        m.konto_id, m.id, 0);
    if (const auto anstoss = einstellung(v, "waechter.anstoss." + m.id)) {
        if (const auto s = sekunden_seit(*anstoss, jetzt_ms)) {
            lage.anstoss_da = true;
            lage.seit_anstoss_s = *s;
        }
    }
    try {
        SQLite::Statement s(v, "SELECT zustand FROM aufgaben WHERE agent_id=?1 AND zustand IN "
                               "('fertig','fehler','gestoppt') AND COALESCE(fehler,'')<>?2 ORDER BY "
                               "COALESCE(ende_at,erstellt_at) DESC LIMIT 3");
        s.bind(1, m.id);
        s.bind(2, std::string(NEUSTART_FEHLER));
        int zeilen = 0, fehler = 0;
        while (s.executeStep()) {
            ++zeilen;
            fehler += s.getColumn(0).getString() == "fehler" ? 1 : 0;
        }
        lage.fehlerserie = zeilen == 3 && fehler == 3 ? 3 : 0;
    } catch (const SQLite::Exception&) {
    }
    lage.heute = heute_zaehlen(stand, jetzt_ms);
    if (const auto art = text_feld(stand, "folge_art")) {
        Folge f;
        f.art = *art;
        const auto n = zahl_feld(stand, "folgen").value_or(0);
        f.anzahl = n > UINT32_MAX ? UINT32_MAX : uint32_t(n);
        const auto at = text_feld(stand, "folge_at");
        f.alter_s =
            (at ? sekunden_seit(*at, jetzt_ms) : std::nullopt).value_or(std::numeric_limits<int64_t>::max());
        lage.folge = std::move(f);
    }
    return lage;
}

std::string was_text(const Aktion& aktion) {
    if (const auto* a = std::get_if<Anstoss>(&aktion))
        return fmt::format("gesendet ({})", art_text(a->art));
    if (std::holds_alternative<OwnerFrage>(aktion))
        return "Owner-Frage eingetragen";
    return "nichts: " + std::get<Nichts>(aktion).grund;
}

void ausfuehren(db::Datenbank::Sperre& db, const ManagerZeile& m, const json& stand,
                const std::optional<LetzteAufgabe>& aufgabe, const Aktion& aktion, int64_t jetzt_ms) {
    auto& v = db.verbindung();
    const json aufgabe_id = aufgabe ? json(aufgabe->id) : json(nullptr);
    if (const auto* a = std::get_if<Anstoss>(&aktion)) {
        const std::string jetzt = lib::zeit_text_aus_ms(jetzt_ms);
        auto neu =
            laufzeit::auftrag_anlegen(db, m.konto_id, m.id, a->text, "os-waechter", std::nullopt, jetzt);
        if (neu.index() == 1) {
            vermerken(v, m.konto_id, m.id, "waechter_fehler", std::get<1>(neu));
            return;
        }
        const std::string& auftrag = std::get<0>(neu);
        try {
            db::einstellung_setzen(v, "waechter.anstoss." + m.id, jetzt);
        } catch (const SQLite::Exception&) {
        }
        const std::string art(art_text(a->art));
        uint64_t folgen = 0;
        if (a->art != Art::weiter) {
            folgen = 1;
            if (text_feld(stand, "folge_art") == art) {
                const auto at = text_feld(stand, "folge_at");
                const auto alter = at ? sekunden_seit(*at, jetzt_ms) : std::nullopt;
                if (alter && *alter <= 21600)
                    folgen = zahl_feld(stand, "folgen").value_or(0) + 1;
            }
        }
        json neu_stand = laufzeit::waechter_stand_lesen(v, m.id);
        if (!neu_stand.is_object())
            neu_stand = json::object();
        neu_stand["aufgabe"] = aufgabe_id;
        neu_stand["tag"] = laufzeit::datum_heute(jetzt_ms);
        neu_stand["tagzahl"] = uint64_t(heute_zaehlen(stand, jetzt_ms)) + 1;
        neu_stand["folge_art"] = art;
        neu_stand["folgen"] = folgen;
        neu_stand["folge_at"] = jetzt;
        neu_stand["letzte_art"] = art;
        neu_stand["letzter_auftrag"] = auftrag;
        stand_schreiben(v, m.id, neu_stand);
        vermerken(v, m.konto_id, m.id, "waechter_anstoss", art + " " + auftrag);
    } else if (const auto* f = std::get_if<OwnerFrage>(&aktion)) {
        const std::string frage = fmt::format("{} (Aufgabe {})", f->text, aufgabe ? aufgabe->id : "-");
        auto nr = laufzeit::owner_frage_eintragen(v, m.name, frage, "waechter");
        if (nr.index() == 1) {
            vermerken(v, m.konto_id, m.id, "waechter_fehler", std::get<1>(nr));
            return;
        }
        json neu_stand = laufzeit::waechter_stand_lesen(v, m.id);
        if (!neu_stand.is_object())
            neu_stand = json::object();
        neu_stand["aufgabe"] = aufgabe_id;
        neu_stand["letzte_art"] = "owner-frage";
        stand_schreiben(v, m.id, neu_stand);
        vermerken(v, m.konto_id, m.id, "waechter_owner_frage", std::to_string(std::get<0>(nr)));
    } else if (const auto& grund = std::get<Nichts>(aktion).grund; grund.starts_with("STOP")) {
        vermerken(v, m.konto_id, m.id, "waechter_stop", grund);
    }
}

std::string verbinden(const std::vector<std::string>& teile, std::string_view trenner) {
    std::string aus;
    for (const auto& t : teile)
        aus += (aus.empty() ? "" : std::string(trenner)) + t;
    return aus;
}

void zusammenfassung_schreiben(ereignisse::ServerZustand& zustand, const json& wert) {
    try {
        auto db = zustand.db();
        db::einstellung_setzen(db.verbindung(), "waechter.letzter_takt", wert.dump());
    } catch (const std::exception&) {
    }
}

} // namespace

std::string_view art_text(Art art) {
    switch (art) {
    case Art::frage:
        return "frage";
    case Art::fehler:
        return "fehler";
    case Art::weiter:
        break;
    }
    return "weiter";
}

Aktion entscheiden(const Lage& lage) {
    if (lage.stopp)
        return Nichts{"Stopp von Owner/Aufsicht (Stopp ist Stopp)"};
    if (lage.offene_arbeit)
        return Nichts{"aktiv"};
    const std::string schluss = ende(lage.text, 700);
    Art art = Art::weiter;
    if (lage.letzter_zustand) {
        const std::string& z = *lage.letzter_zustand;
        if (z == "fertig")
            art = ist_frage(schluss) ? Art::frage : Art::weiter;
        else if (z == "fehler")
            art = lage.text.find(NEUSTART_FEHLER) != std::string::npos ? Art::weiter : Art::fehler;
        else if (z == "braucht_dich")
            art = Art::frage;
        else if (z == "gestoppt")
            return Nichts{"gestoppt (Stopp ist Stopp)"};
        else
            return Nichts{"Zustand nicht beachtet"};
    }
    if (lage.schon_behandelt)
        return Nichts{"Aufgabe schon behandelt"};
    std::string text;
    switch (art) {
    case Art::frage:
        if (lage.seit_aufgabe_s < 120)
            return Nichts{"Frage, Schonfrist 120 s"};
        if (ist_owner_thema(schluss))
            return OwnerFrage{ende(lage.text, 400)};
        text = FRAGE_TEXT;
        break;
    case Art::fehler:
        if (lage.seit_aufgabe_s < 300)
            return Nichts{"Fehler, Schonfrist 300 s"};
        if (fehler_fuer_owner(lage.text))
            return OwnerFrage{"Fehler, den der Manager nicht selbst beheben kann: " + ende(lage.text, 300)};
        text = fmt::format("Fehler in deiner letzten Aufgabe: {}. Ursache beheben, dann weiter.",
                           ende(lage.text, 500));
        break;
    case Art::weiter:
        if (lage.letzter_zustand && lage.seit_aufgabe_s < 300)
            return Nichts{"fertig, Schonfrist 300 s"};
        if (lage.offene_schritte > 0 && meldet_blockiert(schluss) && lage.anstoss_da &&
            lage.seit_anstoss_s <= 7199)
            return Nichts{"meldet blockiert, naechster Anstoss erst nach 2 h"};
        text = WEITER_TEXT;
        break;
    }
    if (art == Art::weiter && lage.offene_schritte <= 0)
        return Nichts{"keine offenen Schritte"};
    if (lage.anstoss_da && lage.seit_anstoss_s < 600)
        return Nichts{"Anstoss juenger als 10 Minuten"};
    if (art == Art::weiter && lage.fehlerserie >= 3)
        return Nichts{"STOP: 3 Fehler hintereinander"};
    if (lage.heute > 29)
        return Nichts{"Tageslimit 30 erreicht"};
    const uint32_t anzahl = lage.folge && lage.folge->art == art_text(art) && lage.folge->alter_s <= 21600
                                ? lage.folge->anzahl
                                : 0;
    if (anzahl >= serien_grenze(art))
        return OwnerFrage{fmt::format("Dreht sich im Kreis: {} x '{}' hintereinander beantwortet, ohne "
                                      "Fortschritt. Letzter Text: {}",
                                      anzahl, art_text(art), ende(lage.text, 300))};
    return Anstoss{std::move(text), art};
}

void vermerken(SQLite::Database& verbindung, const std::string& konto_id, const std::string& agent_id,
               std::string_view aktion, std::string_view detail) {
    std::fputs(fmt::format("Waechter {}: {} {}\n", agent_id, aktion, detail).c_str(), stdout);
    std::fflush(stdout);
    verwaltung::protokollieren(verbindung, konto_id, konto_id, aktion, agent_id,
                               lib::zeichen_anfang(detail, 120));
}

void stand_schreiben(SQLite::Database& verbindung, const std::string& agent_id, const json& stand) {
    try {
        db::einstellung_setzen(verbindung, "waechter.stand." + agent_id, stand.dump());
    } catch (const std::exception&) {
    }
}

std::vector<std::pair<std::string, Aktion>> manager_pruefen(ereignisse::ServerZustand& zustand,
                                                            int64_t jetzt_ms) {
    std::vector<ManagerZeile> manager;
    {
        auto db = zustand.db();
        auto& v = db.verbindung();
        try {
            SQLite::Statement s(v, "SELECT id, konto_id, chat_id, name FROM agenten WHERE art='manager' AND "
                                   "pausiert=0 AND projekt_id IS NOT NULL ORDER BY name");
            while (s.executeStep())
                manager.push_back({s.getColumn(0).getString(), s.getColumn(1).getString(),
                                   s.getColumn(2).getString(), s.getColumn(3).getString()});
        } catch (const SQLite::Exception&) {
            manager.clear();
        }
        std::erase_if(manager, [&](const ManagerZeile& m) {
            return laufzeit::ist_systemname(m.name) || laufzeit::gehalten(v, m.id);
        });
    }
    std::vector<std::pair<std::string, Aktion>> ergebnis;
    ergebnis.reserve(manager.size());
    for (const auto& m : manager) {
        // One manager at a time under the lock, so requests are not kept waiting for the whole pass.
        auto db = zustand.db();
        auto& v = db.verbindung();
        const json stand = laufzeit::waechter_stand_lesen(v, m.id);
        const auto aufgabe = letzte_aufgabe(v, m.id);
        Aktion aktion = entscheiden(lage_sammeln(v, m, stand, aufgabe, jetzt_ms));
        ausfuehren(db, m, stand, aufgabe, aktion, jetzt_ms);
        ergebnis.emplace_back(m.name, std::move(aktion));
    }
    return ergebnis;
}

void takt_ausfuehren(ereignisse::ServerZustand& zustand, TaktStand& stand, int64_t jetzt_ms) {
    if (!stand.start_ms)
        stand.start_ms = jetzt_ms;
    if (jetzt_ms - *stand.start_ms < 120 * 1000)
        return;
    if (stand.letzter_ms && jetzt_ms - *stand.letzter_ms < 180 * 1000)
        return;
    stand.letzter_ms = jetzt_ms;
    std::vector<std::string> gruende;
    {
        auto db = zustand.db();
        gruende = laufzeit::waechter_hindernisse(db.verbindung(), laufzeit::waechter_pause_pfad());
    }
    const std::string at = lib::zeit_text_aus_ms(jetzt_ms);
    if (!gruende.empty()) {
        zusammenfassung_schreiben(zustand, {{"an", false}, {"at", at}, {"grund", verbinden(gruende, ", ")}});
        return;
    }
    laufzeit::nach_neustart_fortsetzen(zustand, 180, true, jetzt_ms);
    json liste = json::array();
    for (const auto& [name, aktion] : manager_pruefen(zustand, jetzt_ms))
        liste.push_back({{"name", name}, {"was", was_text(aktion)}});
    zusammenfassung_schreiben(zustand, {{"an", true}, {"at", at}, {"manager", std::move(liste)}});
}

std::string stand_zeigen(SQLite::Database& v, int64_t jetzt_ms) {
    std::vector<std::string> zeilen;
    const auto gruende = laufzeit::waechter_hindernisse(v, laufzeit::waechter_pause_pfad());
    const auto an_wert = einstellung(v, "waechter.an");
    const bool alte_pause = einstellung(v, "waechter.pause") == std::optional<std::string>("1");
    zeilen.push_back(fmt::format("Wächter: {}   (Einstellung {}={}{})",
                                 gruende.empty() ? std::string("an") : "aus – " + verbinden(gruende, ", "),
                                 "waechter.an", an_wert.value_or("fehlt"),
                                 alte_pause ? fmt::format(", alte Einstellung {}=1 hält an", "waechter.pause")
                                            : std::string()));
    std::string takt = "Letzter Takt: noch keiner";
    if (const auto roh = einstellung(v, "waechter.letzter_takt")) {
        const json j = json::parse(*roh, nullptr, false);
        if (const auto at = text_feld(j, "at")) {
            const auto an = j.find("an");
            std::string zusatz = " (alter Wächter vor dem 09.11.)";
            if (an != j.end() && an->is_boolean())
                zusatz = an->get<bool>()
                             ? " (an, Manager geprüft)"
                             : fmt::format(" (aus, nichts geprüft: {})", text_feld(j, "grund").value_or(""));
            takt = fmt::format("Letzter Takt: {}{}", *at, zusatz);
        }
    }
    zeilen.push_back(std::move(takt));
    zeilen.push_back(
        fmt::format("Hänge-Schutz: {}",
                    einstellung(v, "waechter.haenge") == std::optional<std::string>("0") ? "aus" : "an"));
    zeilen.push_back("Manager · letzter Anstoß · Art · heute · Stopp von Owner/Aufsicht");
    struct Zeile {
        std::string id, chat_id, name;
        int64_t pausiert;
        bool ohne_projekt;
    };
    std::vector<Zeile> manager;
    try {
        SQLite::Statement s(v, "SELECT id, chat_id, name, pausiert, projekt_id IS NULL FROM agenten WHERE "
                               "art='manager' ORDER BY name");
        while (s.executeStep())
            manager.push_back({s.getColumn(0).getString(), s.getColumn(1).getString(),
                               s.getColumn(2).getString(), s.getColumn(3).getInt64(),
                               s.getColumn(4).getInt() != 0});
    } catch (const SQLite::Exception&) {
        return verbinden(zeilen, "\n");
    }
    for (const auto& m : manager) {
        if (m.ohne_projekt || laufzeit::ist_systemname(m.name)) {
            zeilen.push_back(m.name + " · wird nie angefasst");
            continue;
        }
        const json stand = laufzeit::waechter_stand_lesen(v, m.id);
        zeilen.push_back(
            fmt::format("{}{} · {} · {} · {} · {}", m.name,
                        laufzeit::gehalten(v, m.id) ? " (angehalten)"
                        : m.pausiert == 1           ? " (pausiert)"
                                                    : "",
                        einstellung(v, "waechter.anstoss." + m.id).value_or("nie"),
                        text_feld(stand, "letzte_art").value_or("-"), heute_zaehlen(stand, jetzt_ms),
                        laufzeit::letzte_auftraege(v, m.id, m.chat_id) ? "Stopp gilt" : "kein Stopp"));
    }
    return verbinden(zeilen, "\n");
}

} // namespace waechter
