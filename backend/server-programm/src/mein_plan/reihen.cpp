// Figures per model, time series, the run list and the detail of one run.
#include "mein_plan/intern.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

#include <algorithm>

namespace mein_plan {

using namespace intern;

namespace {

// The sentence that marks a tool call cut off by the end of its answer.
constexpr std::string_view ABGEBROCHEN =
    "Abgebrochen \u2013 die Antwort endete, bevor das Werkzeug fertig war.";

nlohmann::json opt_json(const std::optional<std::string>& t) {
    return t ? nlohmann::json(*t) : nlohmann::json();
}
nlohmann::json opt_json(const std::optional<int64_t>& z) {
    return z ? nlohmann::json(*z) : nlohmann::json();
}

int64_t einzelzahl(SQLite::Database& db, const std::string& sql, const Werte& werte) {
    db::Anweisung s(db, sql);
    binden(*s, werte);
    s->executeStep();
    return zahl(*s, 0);
}

std::string fehler_summe() {
    std::string marke(ABGEBROCHEN);
    std::string verdoppelt;
    for (char c : marke) {
        verdoppelt += c;
        if (c == '\'')
            verdoppelt += c;
    }
    return "COALESCE(SUM(w.zustand = 'fehler' AND COALESCE(w.ergebnis, '') NOT LIKE '" + verdoppelt +
           "%'), 0)";
}

} // namespace

nlohmann::json modelle_lesen(SQLite::Database& db, const KontoBereich& bereich, const PlanAbfrage& abfrage,
                             Zeitpunkt jetzt) {
    konto_pruefen(db, bereich);
    const Zeitraum z = zeitraum_bestimmen(abfrage.zeitraum, jetzt);
    const ProjektFilter filter = projekt_filter(db, bereich, abfrage.projekt);
    nlohmann::json modelle = nlohmann::json::array();
    sicher([&] {
        db::Anweisung s(db, basis_sql(bereich) + " SELECT a.anbieter, a.modell, " + SUMMEN_SPALTEN +
                                " FROM a GROUP BY a.anbieter, a.modell ORDER BY SUM(a.tok) DESC, a.modell");
        binden(*s, basis_parameter(bereich, z, filter, std::nullopt));
        while (s->executeStep()) {
            const auto anbieter = otext(*s, 0);
            const auto modell = otext(*s, 1);
            nlohmann::json e = summen_json(summen_lesen(*s, 2));
            e["anbieter"] = opt_json(anbieter);
            e["modell"] = opt_json(modell);
            modelle.push_back(std::move(e));
        }
    });
    return {{"zeitraum", zeitraum_json(z)}, {"modelle", std::move(modelle)}};
}

nlohmann::json zeitreihe_lesen(SQLite::Database& db, const KontoBereich& bereich, const PlanAbfrage& abfrage,
                               Zeitpunkt jetzt) {
    konto_pruefen(db, bereich);
    const Zeitraum z = zeitraum_bestimmen(abfrage.zeitraum, jetzt);
    const std::string gruppe = getrimmt(abfrage.gruppe).value_or("projekt");
    const std::string mass = getrimmt(abfrage.mass).value_or("tokens");
    if (mass != "tokens" && mass != "zeit")
        throw lib::fehler_ungueltig("mass_ungueltig", "Mass: tokens oder zeit.");
    std::string ausdruck;
    if (gruppe == "projekt")
        ausdruck = "COALESCE(a.projekt_id, '')";
    else if (gruppe == "modell")
        ausdruck = "COALESCE(a.anbieter, '') || '/' || COALESCE(a.modell, '')";
    else if (gruppe == "nutzer")
        ausdruck = "a.konto_id";
    else
        throw lib::fehler_ungueltig("gruppe_ungueltig", "Gruppe: projekt, modell oder nutzer.");
    if (gruppe == "nutzer" && !bereich.alle())
        throw lib::fehler_verboten();
    const ProjektFilter filter = projekt_filter(db, bereich, abfrage.projekt);
    const auto modell = getrimmt(abfrage.modell);
    const Werte parameter = basis_parameter(bereich, z, filter, modell);
    const Namen namen = projekt_namen(projekte_lesen(db, bereich));
    const Namen emails = konto_emails(db, bereich);
    StundenSummen summen;
    sicher([&] {
        db::Anweisung s(db, basis_sql(bereich) + " SELECT " + ausdruck + " AS g, substr(a.ts, 1, 13) AS h, " +
                                SUMMEN_SPALTEN + " FROM a GROUP BY g, h");
        binden(*s, parameter);
        while (s->executeStep()) {
            std::string k = text(*s, 0);
            const std::string h = text(*s, 1);
            if (gruppe == "projekt" && !namen.contains(k))
                k.clear();
            const auto tag = lokaler_tag(h);
            if (!tag)
                continue;
            summen[k][*tag] += summen_lesen(*s, 2);
        }
    });
    std::vector<std::pair<int64_t, nlohmann::json>> reihen;
    for (const auto& [k, tage] : summen) {
        Summen gesamt;
        nlohmann::json werte = nlohmann::json::array();
        for (const auto& tag : z.tage) {
            Summen t;
            if (auto it = tage.find(tag); it != tage.end())
                t = it->second;
            gesamt += t;
            werte.push_back({{"neu", t.neu},
                             {"cache", t.cache},
                             {"aus", t.aus},
                             {"dauer_ms", t.dauer_ms},
                             {"verschwendet", {{"tokens", t.versch_tokens}, {"dauer_ms", t.versch_dauer}}}});
        }
        nlohmann::json id = k, name = nullptr;
        if (gruppe == "projekt") {
            if (k.empty())
                id = "ohne";
            else if (auto it = namen.find(k); it != namen.end())
                name = it->second;
        } else if (gruppe == "modell") {
            const auto strich = k.find('/');
            name = strich == std::string::npos ? k : k.substr(strich + 1);
        } else if (auto it = emails.find(k); it != emails.end()) {
            name = it->second;
        }
        const int64_t sortierung = mass == "zeit" ? gesamt.dauer_ms : gesamt.neu + gesamt.cache + gesamt.aus;
        reihen.emplace_back(sortierung, nlohmann::json{{"id", std::move(id)},
                                                       {"name", std::move(name)},
                                                       {"summe", summen_json(gesamt)},
                                                       {"wert", std::move(werte)}});
    }
    std::stable_sort(reihen.begin(), reihen.end(), [](const auto& a, const auto& b) {
        if (a.first != b.first)
            return a.first > b.first;
        return a.second["id"].template get_ref<const std::string&>() <
               b.second["id"].template get_ref<const std::string&>();
    });
    nlohmann::json liste = nlohmann::json::array();
    for (auto& r : reihen)
        liste.push_back(std::move(r.second));
    nlohmann::json tage = nlohmann::json::array();
    for (const auto& t : z.tage)
        tage.push_back(tag_text(t));
    return {{"gruppe", gruppe},
            {"mass", mass},
            {"zeitraum", zeitraum_json(z)},
            {"tage", std::move(tage)},
            {"reihen", std::move(liste)}};
}

LaufZahlen lauf_zaehlen(SQLite::Database& db, const std::string& art, const std::string& id,
                        const std::optional<std::string>& aufgabe_id, const std::string& start_at) {
    return sicher([&] {
        LaufZahlen z;
        const bool rolle = art == "arbeitsstil";
        z.runden = einzelzahl(db,
                              rolle ? "SELECT COUNT(*) FROM modell_runden WHERE rollenlauf_id = ?1"
                                    : "SELECT COUNT(*) FROM modell_runden WHERE nachricht_id = ?1",
                              {id});
        {
            db::Anweisung s(db, rolle ? "SELECT COUNT(w.id), " + fehler_summe() +
                                            " FROM chats c JOIN nachrichten n ON n.chat_id = c.id JOIN "
                                            "werkzeug_aufrufe w ON w.nachricht_id = n.id WHERE c.agent_id = "
                                            "'rollen:' || ?1"
                                      : "SELECT COUNT(w.id), " + fehler_summe() +
                                            " FROM werkzeug_aufrufe w WHERE w.nachricht_id = ?1");
            binden(*s, {id});
            s->executeStep();
            z.werkzeuge = zahl(*s, 0);
            z.werkzeug_fehler = zahl(*s, 1);
        }
        if (aufgabe_id)
            z.versuch = std::max<int64_t>(
                1, einzelzahl(
                       db,
                       rolle ? "SELECT COUNT(*) FROM rollen_laeufe WHERE aufgabe_id = ?1 AND start_at <= ?2"
                             : "SELECT COUNT(*) FROM nachrichten WHERE aufgabe_id = ?1 AND ts <= ?2",
                       {*aufgabe_id, start_at}));
        return z;
    });
}

std::string antwort_auftrag(SQLite::Database& db, const std::string& id) {
    return sicher([&] {
        db::Anweisung s(
            db, "SELECT COALESCE((SELECT f.text FROM aufgaben f WHERE f.id = n.aufgabe_id), (SELECT u.text "
                "FROM nachrichten u WHERE u.chat_id = n.chat_id AND u.rolle = 'nutzer' AND u.ts <= n.ts "
                "ORDER BY u.ts DESC, u.rowid DESC LIMIT 1), c.titel) FROM nachrichten n JOIN chats c ON "
                "c.id = n.chat_id WHERE n.id = ?1");
        binden(*s, {id});
        if (!s->executeStep())
            return std::string();
        return otext(*s, 0).value_or("");
    });
}

nlohmann::json laeufe_lesen(SQLite::Database& db, const KontoBereich& bereich, const PlanAbfrage& abfrage,
                            Zeitpunkt jetzt) {
    konto_pruefen(db, bereich);
    const Zeitraum z = zeitraum_bestimmen(abfrage.zeitraum, jetzt);
    const std::string sort = getrimmt(abfrage.sort).value_or("start");
    std::string ordnung;
    if (sort == "start")
        ordnung = "start_at DESC";
    else if (sort == "tokens")
        ordnung = "tok DESC, start_at DESC";
    else if (sort == "dauer")
        ordnung = "dauer_ms DESC, start_at DESC";
    else if (sort == "verschwendet")
        ordnung = "verschwendet DESC, tok DESC, start_at DESC";
    else
        throw lib::fehler_ungueltig("sort_ungueltig", "Sortierung: start, tokens, dauer oder verschwendet.");
    const auto ergebnis = getrimmt(abfrage.ergebnis);
    if (ergebnis && *ergebnis != "ok" && *ergebnis != "fehler" && *ergebnis != "gestoppt" &&
        *ergebnis != "abgebrochen" && *ergebnis != "laeuft")
        throw lib::fehler_ungueltig("ergebnis_wahl_ungueltig",
                                    "Ergebnis: ok, fehler, gestoppt, abgebrochen oder laeuft.");
    const int64_t grenze = abfrage.limit ? std::clamp<int64_t>(*abfrage.limit, 1, 500) : 50;
    const ProjektFilter filter = projekt_filter(db, bereich, abfrage.projekt);
    Werte parameter = basis_parameter(bereich, z, filter, getrimmt(abfrage.modell));
    parameter.emplace_back(zeit_text(jetzt));
    parameter.push_back(text_oder_null(ergebnis));
    parameter.emplace_back(grenze);
    struct Zeile {
        std::string art, id, konto_id, start_at, ergebnis;
        std::optional<std::string> projekt_id, titel, aufgabe_id, modelle, wer;
        int64_t neu, cache, aus, dauer_ms, verschwendet;
    };
    std::vector<Zeile> zeilen;
    int64_t gesamt = 0;
    sicher([&] {
        db::Anweisung s(
            db,
            basis_sql(bereich) +
                ",\nh AS (SELECT a.rollenlauf_id AS id, SUM(a.neu) AS neu, SUM(a.cache) AS cache, SUM(a.aus) "
                "AS aus, "
                "SUM(a.tok) AS tok, GROUP_CONCAT(DISTINCT a.modell) AS modelle FROM a WHERE a.rollenlauf_id "
                "IS NOT "
                "NULL GROUP BY a.rollenlauf_id),\n"
                "l AS (SELECT 'arbeitsstil' AS art, rl.id AS id, rl.konto_id AS konto_id, rl.projekt_id AS "
                "projekt_id, "
                "rl.auftrag AS titel, rl.start_at AS start_at,\n"
                "    (SELECT g.name FROM rollen_laeufe r0 JOIN agenten g ON g.id = r0.agent_id AND "
                "g.konto_id = "
                "r0.konto_id WHERE r0.id = rl.id) AS wer,\n"
                "    rl.aufgabe_id AS aufgabe_id, rl.ergebnis AS ergebnis, COALESCE(h.neu, 0) AS neu, "
                "COALESCE(h.cache, "
                "0) AS cache, COALESCE(h.aus, 0) AS aus, COALESCE(h.tok, 0) AS tok, h.modelle AS modelle,\n"
                "    CAST((julianday(COALESCE(rl.ende_at, ?5)) - julianday(rl.start_at)) * 86400000 AS "
                "INTEGER) AS "
                "dauer_ms,\n"
                "    CASE WHEN rl.versch THEN COALESCE(h.tok, 0) ELSE 0 END AS verschwendet\n"
                "  FROM rl LEFT JOIN h ON h.id = rl.id WHERE rl.start_at >= ?2\n"
                "    AND (?3 IS NULL OR (?3 = '' AND rl.projekt_id IS NULL) OR rl.projekt_id = ?3 OR "
                "rl.projekt_id IN "
                "(SELECT k.id FROM projekte k WHERE k.eltern_id = ?3))\n"
                "    AND (?4 IS NULL OR h.id IS NOT NULL)\n"
                "  UNION ALL\n"
                "  SELECT 'antwort', a.id, a.konto_id, a.projekt_id, NULL, a.ts,\n"
                "    COALESCE((SELECT g.name FROM chats c0 JOIN agenten g ON g.id = c0.agent_id AND "
                "g.konto_id = "
                "c0.konto_id WHERE c0.id = a.chat_id),\n"
                "             (SELECT n0.ort FROM nachrichten n0 WHERE n0.id = a.id AND n0.ort LIKE 'lokal · "
                "%')),\n"
                "    a.aufgabe_id, a.ergebnis, a.neu, a.cache, a.aus, a.tok, a.modell, a.dauer_ms,\n"
                "    CASE WHEN a.versch THEN a.tok ELSE 0 END\n"
                "  FROM a WHERE a.rollenlauf_id IS NULL)\n"
                "SELECT art, id, konto_id, projekt_id, titel, start_at, aufgabe_id, ergebnis, neu, cache, "
                "aus, tok, "
                "modelle, dauer_ms, verschwendet, COUNT(*) OVER () AS gesamt, wer FROM l WHERE (?6 IS NULL "
                "OR "
                "ergebnis = ?6) ORDER BY " +
                ordnung + " LIMIT ?7");
        binden(*s, parameter);
        while (s->executeStep()) {
            gesamt = zahl(*s, 15);
            zeilen.push_back(Zeile{text(*s, 0), text(*s, 1), text(*s, 2), text(*s, 5), text(*s, 7),
                                   otext(*s, 3), otext(*s, 4), otext(*s, 6), otext(*s, 12), otext(*s, 16),
                                   zahl(*s, 8), zahl(*s, 9), zahl(*s, 10), ozahl(*s, 13).value_or(0),
                                   zahl(*s, 14)});
        }
    });
    const Namen namen = projekt_namen(projekte_lesen(db, bereich));
    const Namen emails = konto_emails(db, bereich);
    nlohmann::json laeufe = nlohmann::json::array();
    for (const auto& r : zeilen) {
        const LaufZahlen zahlen = lauf_zaehlen(db, r.art, r.id, r.aufgabe_id, r.start_at);
        const std::string titel = r.titel ? *r.titel : antwort_auftrag(db, r.id);
        nlohmann::json modelle = nlohmann::json::array();
        if (r.modelle) {
            size_t anfang = 0;
            while (true) {
                const size_t ende = r.modelle->find(',', anfang);
                modelle.push_back(
                    r.modelle->substr(anfang, ende == std::string::npos ? std::string::npos : ende - anfang));
                if (ende == std::string::npos)
                    break;
                anfang = ende + 1;
            }
        }
        nlohmann::json e = {{"art", r.art},
                            {"id", r.id},
                            {"titel", erste_zeile(titel, 120)},
                            {"projekt", id_name_json(namen, r.projekt_id)},
                            {"modelle", std::move(modelle)},
                            {"start_at", r.start_at},
                            {"dauer_ms", r.dauer_ms},
                            {"runden", zahlen.runden},
                            {"werkzeuge", zahlen.werkzeuge},
                            {"werkzeug_fehler", zahlen.werkzeug_fehler},
                            {"versuch", zahlen.versuch},
                            {"neu", r.neu},
                            {"cache", r.cache},
                            {"aus", r.aus},
                            {"tokens", r.neu + r.cache + r.aus},
                            {"ergebnis", r.ergebnis},
                            {"verschwendet", r.verschwendet},
                            {"wer", opt_json(r.wer)}};
        nutzer_anhaengen(e, bereich, emails, r.konto_id);
        laeufe.push_back(std::move(e));
    }
    return {{"zeitraum", zeitraum_json(z)}, {"laeufe", std::move(laeufe)}, {"gesamt", gesamt}};
}

nlohmann::json antworten_lesen(SQLite::Database& db, std::string_view bedingung, const std::string& wert) {
    return sicher([&] {
        nlohmann::json antworten = nlohmann::json::array();
        {
            db::Anweisung s(
                db, "SELECT v.id, v.rolle, v.anbieter, v.modell, v.ts, v.dauer_ms, v.zustand, " +
                        std::string(ERGEBNIS_ANTWORT) +
                        ", v.neu, v.cache, v.cache_neu, v.aus, c.titel\nFROM v_antworten v JOIN chats c ON "
                        "c.id = v.chat_id WHERE " +
                        std::string(bedingung) + " ORDER BY v.ts, v.id");
            binden(*s, {wert});
            while (s->executeStep()) {
                const int64_t neu = zahl(*s, 8), cache = zahl(*s, 9), aus = zahl(*s, 11);
                antworten.push_back({{"id", text(*s, 0)},
                                     {"rolle", opt_json(otext(*s, 1))},
                                     {"anbieter", opt_json(otext(*s, 2))},
                                     {"modell", opt_json(otext(*s, 3))},
                                     {"start_at", text(*s, 4)},
                                     {"dauer_ms", opt_json(ozahl(*s, 5))},
                                     {"zustand", text(*s, 6)},
                                     {"ergebnis", text(*s, 7)},
                                     {"neu", neu},
                                     {"cache", cache},
                                     {"cache_neu", zahl(*s, 10)},
                                     {"aus", aus},
                                     {"tokens", neu + cache + aus},
                                     {"chat_titel", text(*s, 12)}});
            }
        }
        db::Anweisung runden(db,
                             "SELECT runde, schritt, quelle, start_at, dauer_ms, tokens_ein, tokens_cache, "
                             "tokens_cache_neu, tokens_aus, kontext, werkzeuge, ergebnis, modell FROM "
                             "modell_runden WHERE nachricht_id = ?1 ORDER BY runde, schritt, id");
        db::Anweisung aufrufe(
            db, "SELECT id, name, kurz, zustand, COALESCE(ergebnis, ''), dauer_ms, runde, schritt "
                "FROM werkzeug_aufrufe WHERE nachricht_id = ?1 ORDER BY ts, rowid");
        for (auto& a : antworten) {
            const std::string id = a["id"].get<std::string>();
            nlohmann::json ohne = nlohmann::json::array();
            std::map<std::pair<int64_t, int64_t>, nlohmann::json> paare;
            aufrufe->reset();
            aufrufe->clearBindings();
            binden(*aufrufe, {id});
            while (aufrufe->executeStep()) {
                std::string zustand = text(*aufrufe, 3);
                const std::string ergebnis = text(*aufrufe, 4);
                if (zustand == "fehler" && ergebnis.starts_with(ABGEBROCHEN))
                    zustand = "abgebrochen";
                nlohmann::json w = {{"id", text(*aufrufe, 0)},
                                    {"name", text(*aufrufe, 1)},
                                    {"kurz", text(*aufrufe, 2)},
                                    {"zustand", std::move(zustand)},
                                    {"dauer_ms", opt_json(ozahl(*aufrufe, 5))}};
                const auto runde = ozahl(*aufrufe, 6);
                if (!runde) {
                    ohne.push_back(std::move(w));
                    continue;
                }
                auto& liste = paare[{*runde, ozahl(*aufrufe, 7).value_or(0)}];
                if (liste.is_null())
                    liste = nlohmann::json::array();
                liste.push_back(std::move(w));
            }
            nlohmann::json rl = nlohmann::json::array();
            runden->reset();
            runden->clearBindings();
            binden(*runden, {id});
            while (runden->executeStep()) {
                const int64_t ein = zahl(*runden, 5), cache = zahl(*runden, 6);
                rl.push_back({{"runde", zahl(*runden, 0)},
                              {"schritt", zahl(*runden, 1)},
                              {"quelle", text(*runden, 2)},
                              {"start_at", text(*runden, 3)},
                              {"dauer_ms", opt_json(ozahl(*runden, 4))},
                              {"neu", ein - cache},
                              {"cache", cache},
                              {"cache_neu", zahl(*runden, 7)},
                              {"aus", zahl(*runden, 8)},
                              {"kontext", opt_json(ozahl(*runden, 9))},
                              {"werkzeug_zahl", zahl(*runden, 10)},
                              {"ergebnis", text(*runden, 11)},
                              {"modell", opt_json(otext(*runden, 12))}});
            }
            for (auto& r : rl) {
                const std::pair<int64_t, int64_t> paar{r["runde"].get<int64_t>(),
                                                       r["schritt"].get<int64_t>()};
                auto it = paare.find(paar);
                if (it == paare.end()) {
                    r["werkzeuge"] = nlohmann::json::array();
                } else {
                    r["werkzeuge"] = std::move(it->second);
                    paare.erase(it);
                }
            }
            for (auto& [_, liste] : paare)
                for (auto& w : liste)
                    ohne.push_back(std::move(w));
            a["runden"] = std::move(rl);
            a["ohne_runde"] = std::move(ohne);
        }
        return antworten;
    });
}

nlohmann::json lauf_lesen(SQLite::Database& db, const KontoBereich& bereich, const std::string& art,
                          const std::string& id, Zeitpunkt jetzt) {
    konto_pruefen(db, bereich);
    const Namen emails = konto_emails(db, bereich);
    const Namen namen = projekt_namen(projekte_lesen(db, bereich));
    if (art != "arbeitsstil" && art != "antwort")
        throw lib::fehler_nicht_gefunden();
    const Werte kw{text_oder_null(bereich.konto), id};
    if (art == "arbeitsstil") {
        struct Kopf {
            std::string konto_id, auftrag, zustand, start_at, stand;
            std::optional<std::string> projekt_id, aufgabe_id, ende_at;
        };
        const auto kopf = sicher([&]() -> std::optional<Kopf> {
            db::Anweisung s(
                db, "SELECT r.konto_id, r.projekt_id, r.auftrag, r.zustand, r.aufgabe_id, r.start_at, "
                    "r.ende_at, r.stand FROM rollen_laeufe r WHERE r.id = ?2 AND " +
                        konto_bedingung(bereich, "r.konto_id"));
            binden(*s, kw);
            if (!s->executeStep())
                return std::nullopt;
            return Kopf{text(*s, 0), text(*s, 2),  text(*s, 3),  text(*s, 5),
                        text(*s, 7), otext(*s, 1), otext(*s, 4), otext(*s, 6)};
        });
        if (!kopf)
            throw lib::fehler_nicht_gefunden();
        nlohmann::json antworten =
            antworten_lesen(db, "v.chat_id IN (SELECT id FROM chats WHERE agent_id = 'rollen:' || ?1)", id);
        int64_t neu = 0, cache = 0, aus = 0;
        const auto feld = [](const nlohmann::json& a, const char* k) -> int64_t {
            auto it = a.find(k);
            return it != a.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
        };
        for (const auto& a : antworten) {
            neu += feld(a, "neu");
            cache += feld(a, "cache");
            aus += feld(a, "aus");
        }
        bool versch = kopf->zustand == "fehler" || kopf->zustand == "gestoppt";
        if (kopf->aufgabe_id && !versch)
            versch = sicher([&] {
                return einzelzahl(db,
                                  "SELECT EXISTS(SELECT 1 FROM rollen_laeufe WHERE aufgabe_id = ?1 AND "
                                  "start_at > ?2)",
                                  {*kopf->aufgabe_id, kopf->start_at}) != 0;
            });
        const std::string ende = kopf->ende_at.value_or(zeit_text(jetzt));
        int64_t dauer = 0;
        if (auto a = lib::rfc3339_ms(kopf->start_at), b = lib::rfc3339_ms(ende); a && b)
            dauer = std::max<int64_t>(0, *b - *a);
        const LaufZahlen zahlen = lauf_zaehlen(db, "arbeitsstil", id, kopf->aufgabe_id, kopf->start_at);
        const std::string& z = kopf->zustand;
        nlohmann::json schritte = nlohmann::json::array();
        const auto stand = nlohmann::json::parse(kopf->stand, nullptr, false);
        if (stand.is_object() && stand.contains("schritte") && stand["schritte"].is_array()) {
            int64_t nr = 0;
            for (const auto& e : stand["schritte"]) {
                const auto wert = [&](const char* k) {
                    return e.is_object() && e.contains(k) ? e[k] : nlohmann::json();
                };
                schritte.push_back({{"nr", ++nr},
                                    {"titel", wert("titel")},
                                    {"zustand", wert("zustand")},
                                    {"chat", wert("chat")}});
            }
        }
        const auto wer = sicher([&] {
            db::Anweisung s(
                db, "SELECT g.name FROM rollen_laeufe r JOIN agenten g ON g.id = r.agent_id AND g.konto_id "
                    "= r.konto_id WHERE r.id = ?1");
            binden(*s, {id});
            return s->executeStep() ? otext(*s, 0) : std::nullopt;
        });
        const int64_t tokens = neu + cache + aus;
        nlohmann::json k = {
            {"art", "arbeitsstil"},
            {"id", id},
            {"titel", erste_zeile(kopf->auftrag, 120)},
            {"auftrag", kopf->auftrag},
            {"projekt", id_name_json(namen, kopf->projekt_id)},
            {"wer", opt_json(wer)},
            {"start_at", kopf->start_at},
            {"ende_at", opt_json(kopf->ende_at)},
            {"dauer_ms", dauer},
            {"ergebnis", z == "ok" || z == "laeuft" || z == "gestoppt" ? z : std::string("fehler")},
            {"versuch", zahlen.versuch},
            {"runden", zahlen.runden},
            {"werkzeuge", zahlen.werkzeuge},
            {"werkzeug_fehler", zahlen.werkzeug_fehler},
            {"neu", neu},
            {"cache", cache},
            {"aus", aus},
            {"tokens", tokens},
            {"verschwendet", versch ? tokens : 0}};
        nutzer_anhaengen(k, bereich, emails, kopf->konto_id);
        return {
            {"kopf", std::move(k)}, {"schritte", std::move(schritte)}, {"antworten", std::move(antworten)}};
    }
    struct Kopf {
        std::string konto_id, ts;
        std::optional<std::string> projekt_id, aufgabe_id;
    };
    const auto kopf = sicher([&]() -> std::optional<Kopf> {
        db::Anweisung s(
            db,
            "SELECT v.konto_id, v.projekt_id, v.ts, v.aufgabe_id FROM v_antworten v WHERE v.id = ?2 AND " +
                konto_bedingung(bereich, "v.konto_id"));
        binden(*s, kw);
        if (!s->executeStep())
            return std::nullopt;
        return Kopf{text(*s, 0), text(*s, 2), otext(*s, 1), otext(*s, 3)};
    });
    if (!kopf)
        throw lib::fehler_nicht_gefunden();
    nlohmann::json antworten = antworten_lesen(db, "v.id = ?1", id);
    const nlohmann::json a = antworten.empty() ? nlohmann::json() : antworten[0];
    const auto wert = [&](const char* k) { return a.is_object() && a.contains(k) ? a[k] : nlohmann::json(); };
    const nlohmann::json ergebnis = wert("ergebnis");
    bool versch = ergebnis == "abgebrochen" || ergebnis == "gestoppt" || ergebnis == "fehler";
    if (kopf->aufgabe_id && sicher([&] {
            return einzelzahl(db,
                              "SELECT EXISTS(SELECT 1 FROM nachrichten WHERE aufgabe_id = ?1 AND ts > ?2)",
                              {*kopf->aufgabe_id, kopf->ts}) != 0;
        }))
        versch = true;
    const nlohmann::json t = wert("tokens");
    const int64_t tokens = t.is_number_integer() ? t.get<int64_t>() : 0;
    const LaufZahlen zahlen = lauf_zaehlen(db, "antwort", id, kopf->aufgabe_id, kopf->ts);
    const auto [agent, ort] = sicher([&] {
        db::Anweisung s(
            db, "SELECT g.name FROM nachrichten n JOIN chats c ON c.id = n.chat_id JOIN agenten g ON g.id = "
                "c.agent_id AND g.konto_id = c.konto_id WHERE n.id = ?1");
        binden(*s, {id});
        std::optional<std::string> g = s->executeStep() ? otext(*s, 0) : std::nullopt;
        db::Anweisung o(db, "SELECT ort FROM nachrichten WHERE id = ?1 AND ort LIKE 'lokal · %'");
        binden(*o, {id});
        std::optional<std::string> p = o->executeStep() ? otext(*o, 0) : std::nullopt;
        return std::pair{g, p};
    });
    nlohmann::json k = {{"art", "antwort"},
                        {"id", id},
                        {"titel", erste_zeile(antwort_auftrag(db, id), 120)},
                        {"projekt", id_name_json(namen, kopf->projekt_id)},
                        {"wer", agent ? nlohmann::json(*agent) : opt_json(ort)},
                        {"start_at", kopf->ts},
                        {"dauer_ms", wert("dauer_ms")},
                        {"ergebnis", ergebnis},
                        {"versuch", zahlen.versuch},
                        {"runden", zahlen.runden},
                        {"werkzeuge", zahlen.werkzeuge},
                        {"werkzeug_fehler", zahlen.werkzeug_fehler},
                        {"neu", wert("neu")},
                        {"cache", wert("cache")},
                        {"aus", wert("aus")},
                        {"tokens", tokens},
                        {"verschwendet", versch ? tokens : 0}};
    nutzer_anhaengen(k, bereich, emails, kopf->konto_id);
    return {
        {"kopf", std::move(k)}, {"schritte", nlohmann::json::array()}, {"antworten", std::move(antworten)}};
}

} // namespace mein_plan
