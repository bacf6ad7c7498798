// The start view: figures and days per project, what runs now, plan tiles and artefact results.
#include "mein_plan/intern.hpp"

#include "artefakte/artefakte.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <limits>

namespace mein_plan {

using namespace intern;

namespace {

using Zaehler = std::map<std::string, ErgebnisZaehler>;

std::string schluessel(const Namen& projekte, const std::string& projekt) {
    return projekte.contains(projekt) ? projekt : std::string();
}

void figuren_fuellen(SQLite::Database& db, const KontoBereich& bereich, const Werte& parameter,
                     const Namen& projekte, StundenSummen& summen, Zaehler& zaehler) {
    sicher([&] {
        db::Anweisung s(db, basis_sql(bereich) +
                                " SELECT COALESCE(a.projekt_id, ''), substr(a.ts, 1, 13) AS h, " +
                                SUMMEN_SPALTEN + " FROM a GROUP BY 1, h");
        binden(*s, parameter);
        while (s->executeStep()) {
            const std::string k = schluessel(projekte, text(*s, 0));
            const auto tag = lokaler_tag(text(*s, 1));
            const Summen z = summen_lesen(*s, 2);
            if (tag)
                summen[k][*tag] += z;
        }
    });
    sicher([&] {
        db::Anweisung s(
            db,
            basis_sql(bereich) +
                " SELECT COALESCE(projekt_id, ''), ergebnis, COUNT(*) FROM ("
                "SELECT rl.projekt_id AS projekt_id, rl.ergebnis AS ergebnis FROM rl WHERE rl.start_at >= ?2 "
                "AND (?3 IS NULL OR (?3 = '' AND rl.projekt_id IS NULL) OR rl.projekt_id = ?3 OR "
                "rl.projekt_id IN (SELECT k.id FROM projekte k WHERE k.eltern_id = ?3))\n"
                "  UNION ALL SELECT a.projekt_id, a.ergebnis FROM a WHERE a.rollenlauf_id IS NULL) GROUP BY "
                "1, 2");
        binden(*s, parameter);
        while (s->executeStep()) {
            auto& z = zaehler[schluessel(projekte, text(*s, 0))];
            const std::string e = text(*s, 1);
            const int64_t n = zahl(*s, 2);
            if (e == "ok")
                z.ok += n;
            else if (e == "gestoppt")
                z.gestoppt += n;
            else if (e == "abgebrochen")
                z.abgebrochen += n;
            else if (e == "laeuft")
                z.laeuft += n;
            else
                z.fehler += n;
        }
    });
}

std::pair<nlohmann::json, nlohmann::json> zahlen_tage(const std::vector<Tag>& tage,
                                                      const StundenSummen& summen, const Zaehler& zaehler,
                                                      const std::vector<std::string>& schluessel) {
    Summen gesamt;
    nlohmann::json liste = nlohmann::json::array();
    for (const auto& tag : tage) {
        Summen t;
        for (const auto& k : schluessel)
            if (auto it = summen.find(k); it != summen.end())
                if (auto jt = it->second.find(tag); jt != it->second.end())
                    t += jt->second;
        liste.push_back({{"tag", tag_text(tag)},
                         {"neu", t.neu},
                         {"cache", t.cache},
                         {"aus", t.aus},
                         {"tokens", t.neu + t.cache + t.aus},
                         {"dauer_ms", t.dauer_ms},
                         {"verschwendet", {{"tokens", t.versch_tokens}, {"dauer_ms", t.versch_dauer}}}});
        gesamt += t;
    }
    nlohmann::json zahlen = summen_json(gesamt);
    ErgebnisZaehler l;
    for (const auto& k : schluessel)
        if (auto it = zaehler.find(k); it != zaehler.end()) {
            l.ok += it->second.ok;
            l.fehler += it->second.fehler;
            l.gestoppt += it->second.gestoppt;
            l.abgebrochen += it->second.abgebrochen;
            l.laeuft += it->second.laeuft;
        }
    zahlen["laeufe"] = {{"gesamt", l.ok + l.fehler + l.gestoppt + l.abgebrochen + l.laeuft},
                        {"ok", l.ok},
                        {"fehler", l.fehler},
                        {"gestoppt", l.gestoppt},
                        {"abgebrochen", l.abgebrochen},
                        {"laeuft", l.laeuft}};
    return {std::move(zahlen), std::move(liste)};
}

nlohmann::json wert_oder_null(const nlohmann::json& objekt, const char* schluessel) {
    if (!objekt.is_object())
        return nullptr;
    auto it = objekt.find(schluessel);
    return it == objekt.end() ? nlohmann::json() : *it;
}

// Splits at "," and drops what is blank after trimming.
std::vector<std::string> teile(const std::string& text) {
    std::vector<std::string> aus;
    size_t anfang = 0;
    while (anfang <= text.size()) {
        size_t ende = text.find(',', anfang);
        if (ende == std::string::npos)
            ende = text.size();
        std::string t = lib::trimmen_unicode(std::string_view(text).substr(anfang, ende - anfang));
        if (!t.empty())
            aus.push_back(std::move(t));
        anfang = ende + 1;
    }
    return aus;
}

// A step key: an integer "nr" that fits 64 bits, else last.
int64_t schritt_nr(const nlohmann::json& daten) {
    if (daten.is_object())
        if (auto it = daten.find("nr"); it != daten.end() && (it->is_number_integer()))
            return it->get<int64_t>();
    return std::numeric_limits<int64_t>::max();
}

std::optional<std::string> status_von(const nlohmann::json& daten) {
    if (daten.is_object())
        if (auto it = daten.find("status"); it != daten.end() && it->is_string())
            return it->get<std::string>();
    return std::nullopt;
}

std::string anzeige_titel(const std::string& name, const std::string& titel) {
    if (!lib::trimmen_unicode(titel).empty() && titel != name)
        return titel;
    std::string n = name;
    if (const auto strich = n.rfind('-');
        strich != std::string::npos && strich != 0 && n.size() - strich - 1 == 6 &&
        std::all_of(n.begin() + strich + 1, n.end(),
                    [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }))
        n.erase(strich);
    std::replace(n.begin(), n.end(), '-', ' ');
    if (n.empty())
        return n;
    const size_t l = std::max<size_t>(1, lib::utf8_folge(n));
    std::string gross;
    icu::UnicodeString::fromUTF8(n.substr(0, l)).toUpper(icu::Locale::getRoot()).toUTF8String(gross);
    return gross + n.substr(l);
}

} // namespace

nlohmann::json jetzt_lesen(SQLite::Database& db, const KontoBereich& bereich, const Namen& projekte,
                           const Namen& emails) {
    std::vector<nlohmann::json> liste;
    const Werte k{text_oder_null(bereich.konto)};
    const auto fertig = [&](nlohmann::json e, const std::string& konto) {
        nutzer_anhaengen(e, bereich, emails, konto);
        liste.push_back(std::move(e));
    };
    sicher([&] {
        db::Anweisung s(
            db, "SELECT r.id, r.konto_id, r.projekt_id, r.auftrag, r.start_at,\n"
                "  (SELECT COALESCE(SUM(v.neu + v.cache + v.aus), 0) FROM v_antworten v WHERE v.chat_id IN "
                "(SELECT id "
                "FROM chats WHERE agent_id = 'rollen:' || r.id)),\n"
                "  (SELECT COALESCE(SUM(m.tokens_ein + m.tokens_aus), 0) FROM modell_runden m JOIN "
                "nachrichten n ON n.id = "
                "m.nachricht_id WHERE m.rollenlauf_id = r.id AND n.zustand = 'laeuft'),\n"
                "  (SELECT GROUP_CONCAT(DISTINCT n.modell) FROM nachrichten n WHERE n.zustand = 'laeuft' AND "
                "n.chat_id IN "
                "(SELECT id FROM chats WHERE agent_id = 'rollen:' || r.id)),\n"
                "  (SELECT g.name FROM agenten g WHERE g.id = r.agent_id AND g.konto_id = r.konto_id),\n"
                "  (SELECT GROUP_CONCAT(DISTINCT c.titel) FROM chats c WHERE c.agent_id = 'rollen:' || r.id "
                "AND c.konto_id "
                "= r.konto_id AND EXISTS (SELECT 1 FROM nachrichten n WHERE n.chat_id = c.id AND n.zustand = "
                "'laeuft'))\n"
                "FROM rollen_laeufe r WHERE r.zustand = 'laeuft' AND " +
                    konto_bedingung(bereich, "r.konto_id") + " ORDER BY r.start_at");
        binden(*s, k);
        while (s->executeStep()) {
            std::vector<std::string> wer;
            if (auto name = otext(*s, 8); name && !lib::trimmen_unicode(*name).empty())
                wer.push_back(*name);
            for (auto& t : teile(otext(*s, 9).value_or("")))
                wer.push_back(std::move(t));
            const auto modell = otext(*s, 7);
            fertig({{"art", "arbeitsstil"},
                    {"id", text(*s, 0)},
                    {"titel", erste_zeile(text(*s, 3), 120)},
                    {"projekt", id_name_json(projekte, otext(*s, 2))},
                    {"modell", modell ? nlohmann::json(*modell) : nlohmann::json()},
                    {"seit", text(*s, 4)},
                    {"tokens", zahl(*s, 5) + zahl(*s, 6)},
                    {"wer", wer.empty() ? nlohmann::json()
                                        : nlohmann::json(fmt::format("{}", fmt::join(wer, " \u00b7 ")))}},
                   text(*s, 1));
        }
    });
    sicher([&] {
        db::Anweisung s(
            db, "SELECT v.id, v.konto_id, v.projekt_id, v.modell, v.ts,\n"
                "  COALESCE((SELECT f.text FROM aufgaben f WHERE f.id = v.aufgabe_id), (SELECT u.text FROM "
                "nachrichten u "
                "WHERE u.chat_id = v.chat_id AND u.rolle = 'nutzer' AND u.ts <= v.ts ORDER BY u.ts DESC "
                "LIMIT 1), c.titel),\n"
                "  (SELECT COALESCE(SUM(m.tokens_ein + m.tokens_aus), 0) FROM modell_runden m WHERE "
                "m.nachricht_id = v.id),\n"
                "  (SELECT g.name FROM agenten g WHERE g.id = c.agent_id AND g.konto_id = v.konto_id)\n"
                "FROM v_antworten v JOIN chats c ON c.id = v.chat_id WHERE v.zustand = 'laeuft' AND "
                "v.rollenlauf_id IS "
                "NULL AND " +
                    konto_bedingung(bereich, "v.konto_id") + " ORDER BY v.ts");
        binden(*s, k);
        while (s->executeStep()) {
            const auto modell = otext(*s, 3);
            const auto wer = otext(*s, 7);
            fertig({{"art", "antwort"},
                    {"id", text(*s, 0)},
                    {"titel", erste_zeile(otext(*s, 5).value_or(""), 120)},
                    {"projekt", id_name_json(projekte, otext(*s, 2))},
                    {"modell", modell ? nlohmann::json(*modell) : nlohmann::json()},
                    {"seit", text(*s, 4)},
                    {"tokens", zahl(*s, 6)},
                    {"wer", wer ? nlohmann::json(*wer) : nlohmann::json()}},
                   text(*s, 1));
        }
    });
    sicher([&] {
        db::Anweisung s(
            db, "SELECT f.id, f.konto_id, g.projekt_id, f.text, COALESCE(f.start_at, f.erstellt_at), "
                "g.name FROM aufgaben f JOIN agenten g ON g.id = f.agent_id WHERE f.zustand = 'laeuft' AND " +
                    konto_bedingung(bereich, "f.konto_id") +
                    " AND NOT EXISTS (SELECT 1 FROM nachrichten n WHERE n.id = f.nachricht_id AND "
                    "n.zustand = 'laeuft') ORDER BY 5");
        binden(*s, k);
        while (s->executeStep()) {
            const auto wer = otext(*s, 5);
            fertig({{"art", "aufgabe"},
                    {"id", text(*s, 0)},
                    {"titel", erste_zeile(text(*s, 3), 120)},
                    {"projekt", id_name_json(projekte, otext(*s, 2))},
                    {"modell", nullptr},
                    {"seit", text(*s, 4)},
                    {"tokens", 0},
                    {"wer", wer ? nlohmann::json(*wer) : nlohmann::json()}},
                   text(*s, 1));
        }
    });
    sicher([&] {
        db::Anweisung s(db,
                        "SELECT a.konto_id, a.projekt_id, d.doc_id, d.wert, d.geaendert_at FROM artefakte a "
                        "JOIN artefakt_daten d ON d.artefakt_id = a.id AND d.sammlung = 'schritte' WHERE "
                        "json_valid(d.wert) AND json_extract(d.wert, '$.status') = 'laeuft' AND " +
                            konto_bedingung(bereich, "a.konto_id") +
                            " AND EXISTS (SELECT 1 FROM artefakt_daten k WHERE k.artefakt_id = a.id AND "
                            "k.sammlung = 'plan' AND k.doc_id = 'kopf')");
        binden(*s, k);
        while (s->executeStep()) {
            const nlohmann::json d = json_spalte(*s, 3);
            const nlohmann::json zeit = wert_oder_null(d, "zeit");
            const nlohmann::json titel = wert_oder_null(d, "titel");
            fertig({{"art", "schritt"},
                    {"id", text(*s, 2)},
                    {"titel", titel.is_string() ? erste_zeile(titel.get<std::string>(), 120) : std::string()},
                    {"projekt", id_name_json(projekte, otext(*s, 1))},
                    {"modell", nullptr},
                    {"seit", zeit.is_string() ? zeit.get<std::string>() : text(*s, 4)},
                    {"tokens", nullptr},
                    {"wer", wert_oder_null(d, "von")}},
                   text(*s, 0));
        }
    });
    std::stable_sort(liste.begin(), liste.end(), [](const nlohmann::json& a, const nlohmann::json& b) {
        return a["seit"].get_ref<const std::string&>() < b["seit"].get_ref<const std::string&>();
    });
    nlohmann::json aus = nlohmann::json::array();
    for (auto& e : liste)
        aus.push_back(std::move(e));
    return aus;
}

nlohmann::json projekt_kacheln(SQLite::Database& db, const KontoBereich& bereich,
                               const std::string& projekt) {
    struct Kopf {
        std::string id, name, titel;
        nlohmann::json daten;
    };
    auto kopf = sicher([&]() -> std::optional<Kopf> {
        db::Anweisung s(
            db, "SELECT a.id, a.name, a.titel, d.wert FROM artefakte a JOIN artefakt_daten d ON "
                "d.artefakt_id = a.id AND d.sammlung = 'plan' AND d.doc_id = 'kopf'\nWHERE a.projekt_id = "
                "?2 AND " +
                    konto_bedingung(bereich, "a.konto_id") +
                    " ORDER BY a.art = 'plan' DESC, a.geaendert_at DESC LIMIT 1");
        binden(*s, {text_oder_null(bereich.konto), projekt});
        if (!s->executeStep())
            return std::nullopt;
        text(*s, 3);
        return Kopf{text(*s, 0), text(*s, 1), text(*s, 2), json_spalte(*s, 3)};
    });
    if (!kopf)
        return nullptr;
    struct Schritt {
        std::string id;
        nlohmann::json daten;
        std::string geaendert;
    };
    std::vector<Schritt> schritte;
    sicher([&] {
        db::Anweisung s(db,
                        "SELECT doc_id, wert, geaendert_at FROM artefakt_daten WHERE artefakt_id = ?1 AND "
                        "sammlung = 'schritte'");
        binden(*s, {kopf->id});
        try {
            while (s->executeStep()) {
                if (!s->getColumn(0).isText() || !s->getColumn(1).isText() || !s->getColumn(2).isText())
                    continue;
                schritte.push_back(
                    {s->getColumn(0).getString(), json_spalte(*s, 1), s->getColumn(2).getString()});
            }
        } catch (const SQLite::Exception&) {
            // A failure while stepping ends the list; the steps read so far make the tile.
        }
    });
    std::stable_sort(schritte.begin(), schritte.end(), [](const Schritt& a, const Schritt& b) {
        return schritt_nr(a.daten) < schritt_nr(b.daten);
    });
    int64_t fertig = 0, laeuft = 0, blockiert = 0;
    std::vector<const Schritt*> naechste;
    nlohmann::json liste = nlohmann::json::array();
    for (const auto& s : schritte) {
        const auto st = status_von(s.daten);
        if (st == "fertig")
            ++fertig;
        else if (st == "laeuft")
            ++laeuft;
        else if (st == "blockiert")
            ++blockiert;
        if (st == "laeuft" || st == "offen")
            naechste.push_back(&s);
        const nlohmann::json zeit = wert_oder_null(s.daten, "zeit");
        liste.push_back({{"id", s.id},
                         {"titel", wert_oder_null(s.daten, "titel")},
                         {"status", wert_oder_null(s.daten, "status")},
                         {"von", wert_oder_null(s.daten, "von")},
                         {"beleg", wert_oder_null(s.daten, "beleg")},
                         {"bereich", wert_oder_null(s.daten, "bereich")},
                         {"zeit", zeit.is_string() ? zeit.get<std::string>() : s.geaendert}});
    }
    std::stable_partition(naechste.begin(), naechste.end(),
                          [](const Schritt* s) { return status_von(s->daten) == "laeuft"; });
    nlohmann::json n = nlohmann::json::array();
    for (size_t i = 0; i < naechste.size() && i < 3; ++i)
        n.push_back({{"id", naechste[i]->id},
                     {"titel", wert_oder_null(naechste[i]->daten, "titel")},
                     {"status", wert_oder_null(naechste[i]->daten, "status")}});
    const nlohmann::json titel = wert_oder_null(kopf->daten, "titel");
    nlohmann::json kachel = {{"name", kopf->name},
                             {"titel", titel.is_string() ? titel.get<std::string>() : kopf->titel},
                             {"gesamt", static_cast<int64_t>(schritte.size())},
                             {"fertig", fertig},
                             {"laeuft", laeuft},
                             {"blockiert", blockiert},
                             {"naechste", std::move(n)},
                             {"schritte", std::move(liste)}};
    for (const char* k : {"ziel", "stand", "kennzahl", "kacheln", "links", "geaendert"})
        kachel[k] = wert_oder_null(kopf->daten, k);
    return kachel;
}

namespace intern {

std::map<std::string, ErgebnisGruppe>
ergebnisse_lesen(SQLite::Database& db, const KontoBereich& bereich, const Namen& projekte,
                 const Namen& eltern, const std::string& artefakte_ordner,
                 std::map<std::string, std::pair<std::string, std::string>>& offene_seiten) {
    std::vector<std::pair<std::string, nlohmann::json>> liste;
    std::unordered_map<std::string, std::string> projekt_von, eltern_von;
    sicher([&] {
        db::Anweisung s(
            db,
            "SELECT a.name, a.titel, a.art, a.fassung, a.geaendert_at, f.herkunft, f.chat_id, "
            "f.nachricht_id, "
            "COALESCE(a.projekt_id, ''), c.titel, f.rollenlauf_id, r.auftrag, f.datei, f.groesse, f.typ, "
            "a.beschreibung, a.gruppe, (SELECT COUNT(*) FROM artefakt_freigaben x WHERE x.artefakt_id = "
            "a.id)\n"
            "FROM artefakte a LEFT JOIN artefakt_fassungen f ON f.artefakt_id = a.id AND f.nr = a.fassung\n"
            "LEFT JOIN chats c ON c.id = f.chat_id AND c.konto_id = a.konto_id\n"
            "LEFT JOIN rollen_laeufe r ON r.id = f.rollenlauf_id AND r.konto_id = a.konto_id\nWHERE " +
                konto_bedingung(bereich, "a.konto_id") + " ORDER BY a.geaendert_at DESC LIMIT 2000");
        binden(*s, {text_oder_null(bereich.konto)});
        while (s->executeStep()) {
            const std::string name = text(*s, 0);
            const std::string art = text(*s, 2);
            const int64_t fassung = zahl(*s, 3);
            const std::string projekt = text(*s, 8);
            const auto gruppe = otext(*s, 16);
            std::optional<std::string> unter;
            if (gruppe && gruppe->starts_with("unter:")) {
                std::string e = lib::trimmen_unicode(std::string_view(*gruppe).substr(6));
                if (!e.empty() && e != name)
                    unter = std::move(e);
            }
            if (!projekte.empty() && projekte.contains(projekt))
                projekt_von.insert_or_assign(name, projekt);
            if (unter)
                eltern_von.insert_or_assign(name, *unter);
            const std::string titel = anzeige_titel(name, text(*s, 1));
            nlohmann::json beschreibung = nullptr;
            if (auto b = otext(*s, 15); b && !erste_zeile(*b, 200).empty())
                beschreibung = erste_zeile(*b, 200);
            else if (art == "seite" && !artefakte_ordner.empty() && fassung >= 1)
                offene_seiten.insert_or_assign(name, std::pair{artefakte_ordner + "/" + name + "/" +
                                                                   std::to_string(fassung) + "/index.html",
                                                               titel});
            const auto kurz = [&](int i) {
                auto t = otext(*s, i);
                return t ? nlohmann::json(erste_zeile(*t, 80)) : nlohmann::json();
            };
            const auto opt = [&](int i) {
                auto t = otext(*s, i);
                return t ? nlohmann::json(*t) : nlohmann::json();
            };
            const auto groesse = ozahl(*s, 13);
            const bool haupt = art == "plan" || name.ends_with("wo-stehen-wir");
            liste.emplace_back(
                name, nlohmann::json{{"name", name},
                                     {"titel", titel},
                                     {"art", art},
                                     {"fassung", fassung},
                                     {"at", text(*s, 4)},
                                     {"beschreibung", beschreibung},
                                     {"unter", unter ? nlohmann::json(*unter) : nlohmann::json()},
                                     {"freigaben", zahl(*s, 17)},
                                     {"haupt", haupt},
                                     {"gruppe", gruppe && !gruppe->empty() && !gruppe->starts_with("unter:")
                                                    ? nlohmann::json(*gruppe)
                                                    : nlohmann::json()},
                                     {"herkunft", opt(5)},
                                     {"chat", opt(6)},
                                     {"chat_titel", kurz(9)},
                                     {"nachricht", opt(7)},
                                     {"lauf", opt(10)},
                                     {"lauf_titel", kurz(11)},
                                     {"datei", opt(12)},
                                     {"groesse", groesse ? nlohmann::json(*groesse) : nlohmann::json()},
                                     {"typ", opt(14)},
                                     {"link", "/" + name + "/"},
                                     {"download", fmt::format("/{}/@{}/_herunterladen", name, fassung)}});
        }
    });
    std::map<std::string, ErgebnisGruppe> gruppen;
    for (auto& [name, objekt] : liste) {
        std::optional<std::string> projekt;
        std::string aktuell = name;
        for (int i = 0; i < 8; ++i) {
            if (auto it = projekt_von.find(aktuell); it != projekt_von.end()) {
                projekt = it->second;
                break;
            }
            auto e = eltern_von.find(aktuell);
            if (e == eltern_von.end())
                break;
            aktuell = e->second;
        }
        if (projekt && projekt->empty())
            projekt.reset();
        if (!projekt && objekt["art"] == "plan")
            continue;
        std::vector<std::string> schluessel{projekt.value_or("")};
        if (auto it = eltern.find(schluessel[0]); it != eltern.end())
            schluessel.push_back(it->second);
        for (const auto& k : schluessel) {
            auto& g = gruppen[k];
            ++g.anzahl;
            g.eintraege.push_back(objekt);
        }
    }
    for (auto& [_, g] : gruppen) {
        auto& e = g.eintraege.get_ref<nlohmann::json::array_t&>();
        std::stable_sort(e.begin(), e.end(), [](const nlohmann::json& a, const nlohmann::json& b) {
            const auto klasse = [](const nlohmann::json& o) {
                return o["art"] == "plan" ? 0 : o["haupt"] == true ? 1 : 2;
            };
            return klasse(a) < klasse(b);
        });
    }
    return gruppen;
}

} // namespace intern

StartTeil start_sammeln(SQLite::Database& db, const Betrachter& ich, const KontoBereich& bereich,
                        const PlanAbfrage& abfrage, Zeitpunkt jetzt, const std::string& artefakte_ordner) {
    konto_pruefen(db, bereich);
    const Zeitraum z = zeitraum_bestimmen(abfrage.zeitraum, jetzt);
    const ProjektFilter filter = projekt_filter(db, bereich, abfrage.projekt);
    const Namen emails = konto_emails(db, bereich);
    const auto projekte = projekte_lesen(db, bereich);
    const Namen namen = projekt_namen(projekte);
    const Werte parameter = basis_parameter(bereich, z, filter, std::nullopt);
    StundenSummen summen;
    Zaehler zaehler;
    figuren_fuellen(db, bereich, parameter, namen, summen, zaehler);
    Namen eltern;
    for (const auto& p : projekte)
        if (p.eltern_id)
            eltern.insert_or_assign(p.id, *p.eltern_id);
    StartTeil teil;
    auto gruppen = ergebnisse_lesen(db, bereich, namen, eltern, artefakte_ordner, teil.offene_seiten);
    const auto gruppe_setzen = [&](nlohmann::json& ziel, const std::string& k) {
        auto it = gruppen.find(k);
        ziel["ergebnis"] = it == gruppen.end() ? nlohmann::json::array() : it->second.eintraege;
        ziel["ergebnisse_gesamt"] = it == gruppen.end() ? 0 : it->second.anzahl;
    };
    nlohmann::json eintraege = nlohmann::json::array();
    for (const auto& p : projekte) {
        const bool gewaehlt =
            filter.art == ProjektFilter::Art::alle ||
            (filter.art == ProjektFilter::Art::projekt && (p.id == filter.id || p.eltern_id == filter.id));
        if (!gewaehlt)
            continue;
        std::vector<std::string> kinder;
        for (const auto& q : projekte)
            if (q.eltern_id == p.id)
                kinder.push_back(q.id);
        std::vector<std::string> schluessel{p.id};
        schluessel.insert(schluessel.end(), kinder.begin(), kinder.end());
        auto [zahlen, tage] = zahlen_tage(z.tage, summen, zaehler, schluessel);
        nlohmann::json e = {{"id", p.id},
                            {"name", p.name},
                            {"art", p.art},
                            {"eltern_id", p.eltern_id ? nlohmann::json(*p.eltern_id) : nlohmann::json()},
                            {"kinder", kinder},
                            {"plan", projekt_kacheln(db, bereich, p.id)},
                            {"zahlen", std::move(zahlen)},
                            {"tage", std::move(tage)}};
        gruppe_setzen(e, p.id);
        if (!kinder.empty()) {
            auto [ez, et] = zahlen_tage(z.tage, summen, zaehler, {p.id});
            e["eigen"] = {{"zahlen", std::move(ez)}, {"tage", std::move(et)}};
        }
        nutzer_anhaengen(e, bereich, emails, p.konto_id);
        eintraege.push_back(std::move(e));
    }
    nlohmann::json ohne = nullptr;
    if (filter.art != ProjektFilter::Art::projekt) {
        auto [zahlen, tage] = zahlen_tage(z.tage, summen, zaehler, {""});
        ohne = {{"zahlen", std::move(zahlen)}, {"tage", std::move(tage)}};
        gruppe_setzen(ohne, "");
        nlohmann::json chats = nlohmann::json::array();
        sicher([&] {
            db::Anweisung s(
                db, "SELECT c.id, c.titel, c.geaendert_at FROM chats c WHERE " +
                        konto_bedingung(bereich, "c.konto_id") +
                        " AND c.projekt_id IS NULL AND COALESCE(c.agent_id, '') NOT LIKE 'rollen:%' AND "
                        "EXISTS (SELECT 1 FROM nachrichten n WHERE n.chat_id = c.id) ORDER BY "
                        "c.geaendert_at DESC LIMIT 10");
            binden(*s, {text_oder_null(bereich.konto)});
            while (s->executeStep())
                chats.push_back(
                    {{"id", text(*s, 0)}, {"titel", erste_zeile(text(*s, 1), 80)}, {"at", text(*s, 2)}});
        });
        ohne["chats"] = std::move(chats);
    }
    const auto runden_ab = sicher([&] {
        db::Anweisung s(db, "SELECT MIN(start_at) FROM modell_runden WHERE " +
                                konto_bedingung(bereich, "konto_id"));
        binden(*s, {text_oder_null(bereich.konto)});
        s->executeStep();
        return otext(*s, 0);
    });
    nlohmann::json sicht = {{"art", "alle"}};
    if (!bereich.alle()) {
        auto it = emails.find(*bereich.konto);
        sicht = {{"art", "konto"},
                 {"konto",
                  {{"id", *bereich.konto},
                   {"email", it == emails.end() ? nlohmann::json() : nlohmann::json(it->second)}}}};
    }
    teil.wert = {{"ich", {{"email", ich.email}, {"owner", ich.owner}}},
                 {"sicht", std::move(sicht)},
                 {"zeitraum", zeitraum_json(z)},
                 {"jetzt", jetzt_lesen(db, bereich, namen, emails)},
                 {"projekte", std::move(eintraege)},
                 {"projekte_gezaehlt", projekte_zaehlen(projekte)},
                 {"ohne_projekt", std::move(ohne)},
                 {"runden_ab", runden_ab ? nlohmann::json(*runden_ab) : nlohmann::json()}};
    return teil;
}

void beschreibungen_einsetzen(StartTeil& teil) {
    if (teil.offene_seiten.empty())
        return;
    std::map<std::string, std::optional<std::string>> gefunden;
    for (const auto& [name, ort] : teil.offene_seiten)
        if (auto b = artefakte::seiten_beschreibung(ort.first, ort.second))
            gefunden[name] = erste_zeile(*b, 200);
    const auto einsetzen = [&](nlohmann::json& gruppe) {
        for (auto& e : gruppe)
            if (auto it = gefunden.find(e["name"].get<std::string>()); it != gefunden.end() && it->second)
                e["beschreibung"] = *it->second;
    };
    for (auto& p : teil.wert["projekte"])
        einsetzen(p["ergebnis"]);
    if (teil.wert["ohne_projekt"].is_object())
        einsetzen(teil.wert["ohne_projekt"]["ergebnis"]);
}

nlohmann::json start_lesen(SQLite::Database& db, const Betrachter& ich, const KontoBereich& bereich,
                           const PlanAbfrage& abfrage, Zeitpunkt jetzt, const std::string& artefakte_ordner) {
    StartTeil teil = start_sammeln(db, ich, bereich, abfrage, jetzt, artefakte_ordner);
    beschreibungen_einsetzen(teil);
    return std::move(teil.wert);
}

} // namespace mein_plan
