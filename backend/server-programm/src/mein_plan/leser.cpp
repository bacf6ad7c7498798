// The readers the overview's figures come from: projects, account e-mails, what runs now and the
// plan of a project, and the fetch guard of the board data.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <limits>
#include <unordered_set>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "lib/lib.hpp"
#include "mein_plan/mein_plan.hpp"
#include "zugang/zugang.hpp"

namespace mein_plan {

using nlohmann::json;

namespace {

std::string bedingung(const KontoBereich& bereich, const char* spalte) {
    return bereich ? std::string(spalte) + " = ?1" : std::string("?1 IS NULL");
}

void bereich_binden(SQLite::Statement& s, const KontoBereich& bereich) {
    if (bereich)
        s.bind(1, *bereich);
    else
        s.bind(1);
}

// A column that must hold a text.
std::string text_spalte(SQLite::Statement& s, int i) {
    auto c = s.getColumn(i);
    if (!c.isText())
        throw SQLite::Exception("Spalte " + std::to_string(i) + " ist kein Text");
    return c.getString();
}

json optional_text(SQLite::Statement& s, int i) {
    auto c = s.getColumn(i);
    if (c.isNull())
        return nullptr;
    if (!c.isText())
        throw SQLite::Exception("Spalte " + std::to_string(i) + " ist kein Text");
    return c.getString();
}

int64_t zahl_spalte(SQLite::Statement& s, int i) {
    auto c = s.getColumn(i);
    if (!c.isInteger())
        throw SQLite::Exception("Spalte " + std::to_string(i) + " ist keine Zahl");
    return c.getInt64();
}

json id_name_json(const std::unordered_map<std::string, std::string>& namen, const json& id) {
    if (!id.is_string())
        return nullptr;
    auto it = namen.find(id.get<std::string>());
    if (it == namen.end())
        return nullptr;
    return json{{"id", it->first}, {"name", it->second}};
}

void nutzer_anhaengen(json& zeile, const KontoBereich& bereich,
                      const std::unordered_map<std::string, std::string>& emails, const std::string& konto) {
    if (bereich)
        return;
    auto it = emails.find(konto);
    zeile["nutzer"] = {{"id", konto}, {"email", it == emails.end() ? json(nullptr) : json(it->second)}};
}

json parsen(const std::string& text) {
    json w = json::parse(text, nullptr, false);
    return w.is_discarded() ? json(nullptr) : w;
}

const json& mitglied(const json& objekt, const char* name) {
    static const json null = nullptr;
    if (!objekt.is_object())
        return null;
    auto it = objekt.find(name);
    return it == objekt.end() ? null : *it;
}

} // namespace

std::vector<ProjektZeile> projekte_lesen(SQLite::Database& v, const KontoBereich& bereich) {
    std::vector<ProjektZeile> liste;
    try {
        SQLite::Statement s(
            v,
            "SELECT p.id, p.name, p.konto_id, p.art, p.eltern_id FROM projekte p WHERE " +
                bedingung(bereich, "p.konto_id") +
                "\n ORDER BY CASE p.art WHEN 'projekt' THEN 0 WHEN 'bereich' THEN 1 ELSE 2 END, "
                "COALESCE((SELECT e.name FROM projekte e WHERE e.id = p.eltern_id), p.name) COLLATE NOCASE, "
                "p.eltern_id IS NOT NULL, p.name COLLATE NOCASE, p.id");
        bereich_binden(s, bereich);
        while (s.executeStep()) {
            ProjektZeile p{text_spalte(s, 0), text_spalte(s, 1), text_spalte(s, 2), text_spalte(s, 3), {}};
            const json eltern = optional_text(s, 4);
            if (eltern.is_string() && !eltern.get<std::string>().empty())
                p.eltern_id = eltern.get<std::string>();
            liste.push_back(std::move(p));
        }
    } catch (const SQLite::Exception& e) {
        throw lib::datenbank_fehler(e.what(), e.getErrorCode());
    }
    std::unordered_set<std::string> oben;
    for (const auto& p : liste)
        if (!p.eltern_id)
            oben.insert(p.id);
    for (auto& p : liste)
        if (p.eltern_id && !oben.contains(*p.eltern_id))
            p.eltern_id.reset();
    return liste;
}

std::unordered_map<std::string, std::string> projekt_namen(const std::vector<ProjektZeile>& projekte) {
    std::unordered_map<std::string, std::string> namen;
    for (const auto& p : projekte)
        namen.insert_or_assign(p.id, p.name);
    return namen;
}

std::unordered_map<std::string, std::string> konto_emails(SQLite::Database& v, const KontoBereich& bereich) {
    std::unordered_map<std::string, std::string> emails;
    try {
        SQLite::Statement s(v, "SELECT id, email FROM konten WHERE " + bedingung(bereich, "id"));
        bereich_binden(s, bereich);
        while (s.executeStep())
            emails.insert_or_assign(text_spalte(s, 0), text_spalte(s, 1));
    } catch (const SQLite::Exception& e) {
        throw lib::datenbank_fehler(e.what(), e.getErrorCode());
    }
    return emails;
}

json jetzt_lesen(SQLite::Database& v, const KontoBereich& bereich,
                 const std::unordered_map<std::string, std::string>& namen,
                 const std::unordered_map<std::string, std::string>& emails) {
    std::vector<json> liste;
    auto titel = [](const json& t) { return t.is_string() ? erste_zeile(t.get<std::string>(), 120) : ""; };
    try {
        {
            SQLite::Statement s(
                v,
                "SELECT r.id, r.konto_id, r.projekt_id, r.auftrag, r.start_at, "
                "(SELECT COALESCE(SUM(v.neu + v.cache + v.aus), 0) FROM v_antworten v WHERE v.chat_id IN "
                "(SELECT id FROM chats WHERE agent_id = 'rollen:' || r.id)), "
                "(SELECT COALESCE(SUM(m.tokens_ein + m.tokens_aus), 0) FROM modell_runden m JOIN nachrichten "
                "n "
                "ON n.id = m.nachricht_id WHERE m.rollenlauf_id = r.id AND n.zustand = 'laeuft'), "
                "(SELECT GROUP_CONCAT(DISTINCT n.modell) FROM nachrichten n WHERE n.zustand = 'laeuft' AND "
                "n.chat_id IN (SELECT id FROM chats WHERE agent_id = 'rollen:' || r.id)), "
                "(SELECT g.name FROM agenten g WHERE g.id = r.agent_id AND g.konto_id = r.konto_id), "
                "(SELECT GROUP_CONCAT(DISTINCT c.titel) FROM chats c WHERE c.agent_id = 'rollen:' || r.id "
                "AND c.konto_id = r.konto_id AND EXISTS (SELECT 1 FROM nachrichten n WHERE n.chat_id = c.id "
                "AND n.zustand = 'laeuft')) "
                "FROM rollen_laeufe r WHERE r.zustand = 'laeuft' AND " +
                    bedingung(bereich, "r.konto_id") + " ORDER BY r.start_at");
            bereich_binden(s, bereich);
            while (s.executeStep()) {
                std::vector<std::string> wer;
                const json agent = optional_text(s, 8);
                if (agent.is_string() && !lib::trimmen_unicode(agent.get<std::string>()).empty())
                    wer.push_back(agent.get<std::string>());
                const json chats = optional_text(s, 9);
                std::string_view rest = chats.is_string() ? chats.get_ref<const std::string&>() : "";
                while (!rest.empty()) {
                    const size_t k = rest.find(',');
                    std::string stueck = lib::trimmen_unicode(rest.substr(0, k));
                    if (!stueck.empty())
                        wer.push_back(std::move(stueck));
                    if (k == std::string_view::npos)
                        break;
                    rest.remove_prefix(k + 1);
                }
                std::string wer_text;
                for (size_t i = 0; i < wer.size(); ++i)
                    wer_text += (i ? " · " : "") + wer[i];
                json z = {{"art", "arbeitsstil"},
                          {"id", text_spalte(s, 0)},
                          {"titel", erste_zeile(text_spalte(s, 3), 120)},
                          {"projekt", id_name_json(namen, optional_text(s, 2))},
                          {"modell", optional_text(s, 7)},
                          {"seit", text_spalte(s, 4)},
                          {"tokens", zahl_spalte(s, 5) + zahl_spalte(s, 6)},
                          {"wer", wer.empty() ? json(nullptr) : json(wer_text)}};
                nutzer_anhaengen(z, bereich, emails, text_spalte(s, 1));
                liste.push_back(std::move(z));
            }
        }
        {
            SQLite::Statement s(
                v,
                "SELECT v.id, v.konto_id, v.projekt_id, v.modell, v.ts, "
                "COALESCE((SELECT f.text FROM aufgaben f WHERE f.id = v.aufgabe_id), (SELECT u.text FROM "
                "nachrichten u WHERE u.chat_id = v.chat_id AND u.rolle = 'nutzer' AND u.ts <= v.ts ORDER BY "
                "u.ts DESC LIMIT 1), c.titel), "
                "(SELECT COALESCE(SUM(m.tokens_ein + m.tokens_aus), 0) FROM modell_runden m WHERE "
                "m.nachricht_id = v.id), "
                "(SELECT g.name FROM agenten g WHERE g.id = c.agent_id AND g.konto_id = v.konto_id) "
                "FROM v_antworten v JOIN chats c ON c.id = v.chat_id WHERE v.zustand = 'laeuft' AND "
                "v.rollenlauf_id IS NULL AND " +
                    bedingung(bereich, "v.konto_id") + " ORDER BY v.ts");
            bereich_binden(s, bereich);
            while (s.executeStep()) {
                json z = {{"art", "antwort"},
                          {"id", text_spalte(s, 0)},
                          {"titel", titel(optional_text(s, 5))},
                          {"projekt", id_name_json(namen, optional_text(s, 2))},
                          {"modell", optional_text(s, 3)},
                          {"seit", text_spalte(s, 4)},
                          {"tokens", zahl_spalte(s, 6)},
                          {"wer", optional_text(s, 7)}};
                nutzer_anhaengen(z, bereich, emails, text_spalte(s, 1));
                liste.push_back(std::move(z));
            }
        }
        {
            SQLite::Statement s(
                v, "SELECT f.id, f.konto_id, g.projekt_id, f.text, COALESCE(f.start_at, "
                   "f.erstellt_at), g.name FROM aufgaben f JOIN agenten g ON g.id = f.agent_id "
                   "WHERE f.zustand = 'laeuft' AND " +
                       bedingung(bereich, "f.konto_id") +
                       " AND NOT EXISTS (SELECT 1 FROM nachrichten n WHERE n.id = f.nachricht_id "
                       "AND n.zustand = 'laeuft') ORDER BY 5");
            bereich_binden(s, bereich);
            while (s.executeStep()) {
                json z = {{"art", "aufgabe"},
                          {"id", text_spalte(s, 0)},
                          {"titel", erste_zeile(text_spalte(s, 3), 120)},
                          {"projekt", id_name_json(namen, optional_text(s, 2))},
                          {"modell", nullptr},
                          {"seit", text_spalte(s, 4)},
                          {"tokens", 0},
                          {"wer", optional_text(s, 5)}};
                nutzer_anhaengen(z, bereich, emails, text_spalte(s, 1));
                liste.push_back(std::move(z));
            }
        }
        {
            SQLite::Statement s(v,
                                "SELECT a.konto_id, a.projekt_id, d.doc_id, d.wert, d.geaendert_at FROM "
                                "artefakte a JOIN artefakt_daten d ON d.artefakt_id = a.id AND d.sammlung = "
                                "'schritte' WHERE json_valid(d.wert) AND json_extract(d.wert, '$.status') = "
                                "'laeuft' AND " +
                                    bedingung(bereich, "a.konto_id") +
                                    " AND EXISTS (SELECT 1 FROM artefakt_daten k WHERE k.artefakt_id = a.id "
                                    "AND k.sammlung = 'plan' AND k.doc_id = 'kopf')");
            bereich_binden(s, bereich);
            while (s.executeStep()) {
                const json doc = parsen(text_spalte(s, 3));
                const json& zeit = mitglied(doc, "zeit");
                json z = {{"art", "schritt"},
                          {"id", text_spalte(s, 2)},
                          {"titel", titel(mitglied(doc, "titel"))},
                          {"projekt", id_name_json(namen, optional_text(s, 1))},
                          {"modell", nullptr},
                          {"seit", zeit.is_string() ? zeit : json(text_spalte(s, 4))},
                          {"tokens", nullptr},
                          {"wer", mitglied(doc, "von")}};
                nutzer_anhaengen(z, bereich, emails, text_spalte(s, 0));
                liste.push_back(std::move(z));
            }
        }
    } catch (const SQLite::Exception& e) {
        throw lib::datenbank_fehler(e.what(), e.getErrorCode());
    }
    std::stable_sort(liste.begin(), liste.end(), [](const json& a, const json& b) {
        return a["seit"].get_ref<const std::string&>() < b["seit"].get_ref<const std::string&>();
    });
    return json(std::move(liste));
}

json projekt_kacheln(SQLite::Database& v, const KontoBereich& bereich, const std::string& projekt_id) {
    struct Schritt {
        std::string doc_id;
        json daten;
        std::string geaendert_at;
        int64_t schluessel;
    };
    std::string artefakt, name, titel_artefakt;
    json kopf;
    try {
        SQLite::Statement s(v,
                            "SELECT a.id, a.name, a.titel, d.wert FROM artefakte a JOIN artefakt_daten d ON "
                            "d.artefakt_id = a.id AND d.sammlung = 'plan' AND d.doc_id = 'kopf'\nWHERE "
                            "a.projekt_id = ?2 AND " +
                                bedingung(bereich, "a.konto_id") +
                                " ORDER BY a.art = 'plan' DESC, a.geaendert_at DESC LIMIT 1");
        bereich_binden(s, bereich);
        s.bind(2, projekt_id);
        if (!s.executeStep())
            return nullptr;
        artefakt = text_spalte(s, 0);
        name = text_spalte(s, 1);
        titel_artefakt = text_spalte(s, 2);
        kopf = parsen(text_spalte(s, 3));
    } catch (const SQLite::Exception& e) {
        throw lib::datenbank_fehler(e.what(), e.getErrorCode());
    }
    std::vector<Schritt> schritte;
    std::optional<SQLite::Statement> s;
    try {
        s.emplace(v, "SELECT doc_id, wert, geaendert_at FROM artefakt_daten WHERE artefakt_id = ?1 AND "
                     "sammlung = 'schritte'");
        s->bind(1, artefakt);
    } catch (const SQLite::Exception& e) {
        throw lib::datenbank_fehler(e.what(), e.getErrorCode());
    }
    try {
        while (s->executeStep()) {
            auto a = s->getColumn(0), b = s->getColumn(1), c = s->getColumn(2);
            if (!a.isText() || !b.isText() || !c.isText())
                continue;
            json daten = parsen(b.getString());
            const json& nr = mitglied(daten, "nr");
            int64_t schluessel = std::numeric_limits<int64_t>::max();
            if (nr.is_number_integer() &&
                (nr.is_number_unsigned() ? nr.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX) : true))
                schluessel = nr.get<int64_t>();
            schritte.push_back({a.getString(), std::move(daten), c.getString(), schluessel});
        }
    } catch (const SQLite::Exception&) {
        // The steps read so far make the tile.
    }
    std::stable_sort(schritte.begin(), schritte.end(),
                     [](const Schritt& a, const Schritt& b) { return a.schluessel < b.schluessel; });
    auto status_ist = [](const json& d, const char* wort) {
        const json& st = mitglied(d, "status");
        return st.is_string() && st.get_ref<const std::string&>() == wort;
    };
    int64_t fertig = 0, laeuft = 0, blockiert = 0;
    json liste = json::array(), laufend = json::array(), offen = json::array();
    for (const auto& sch : schritte) {
        fertig += status_ist(sch.daten, "fertig");
        laeuft += status_ist(sch.daten, "laeuft");
        blockiert += status_ist(sch.daten, "blockiert");
        const json& zeit = mitglied(sch.daten, "zeit");
        liste.push_back({{"id", sch.doc_id},
                         {"titel", mitglied(sch.daten, "titel")},
                         {"status", mitglied(sch.daten, "status")},
                         {"von", mitglied(sch.daten, "von")},
                         {"beleg", mitglied(sch.daten, "beleg")},
                         {"bereich", mitglied(sch.daten, "bereich")},
                         {"zeit", zeit.is_string() ? zeit : json(sch.geaendert_at)}});
        json kurz = {{"id", sch.doc_id},
                     {"titel", mitglied(sch.daten, "titel")},
                     {"status", mitglied(sch.daten, "status")}};
        if (status_ist(sch.daten, "laeuft"))
            laufend.push_back(std::move(kurz));
        else if (status_ist(sch.daten, "offen"))
            offen.push_back(std::move(kurz));
    }
    json naechste = json::array();
    for (const json* gruppe : {&laufend, &offen})
        for (const json& k : *gruppe)
            if (naechste.size() < 3)
                naechste.push_back(k);
    const json& kopf_titel = mitglied(kopf, "titel");
    return {{"name", name},
            {"titel", kopf_titel.is_string() ? kopf_titel : json(titel_artefakt)},
            {"ziel", mitglied(kopf, "ziel")},
            {"stand", mitglied(kopf, "stand")},
            {"kennzahl", mitglied(kopf, "kennzahl")},
            {"kacheln", mitglied(kopf, "kacheln")},
            {"links", mitglied(kopf, "links")},
            {"geaendert", mitglied(kopf, "geaendert")},
            {"gesamt", static_cast<int64_t>(schritte.size())},
            {"fertig", fertig},
            {"laeuft", laeuft},
            {"blockiert", blockiert},
            {"naechste", std::move(naechste)},
            {"schritte", std::move(liste)}};
}

void abruf_pruefen(const http::Anfrage& anfrage) {
    auto anders = [&](const char* name, std::string_view erlaubt) {
        const std::string* w = anfrage.kopf(name);
        if (!w || !lib::sichtbar(*w))
            return false;
        std::string t(basis::trimmen(*w));
        std::transform(t.begin(), t.end(), t.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        return t != erlaubt;
    };
    if (anders("sec-fetch-site", "same-origin") || anders("sec-fetch-dest", "empty"))
        throw lib::Fehler(403, "abruf_verboten", "Board-Daten gibt es nur als Abruf der eigenen Seite.");
    const auto zugang = sitzung::token_aus_anfrage(anfrage.kopfzeilen);
    if (zugang && zugang->aus_cookie && !zugang->token.empty() && !anfrage.kopf("x-zelta"))
        throw lib::Fehler(403, "kopf_fehlt", "Anfrage ohne x-zelta-Kopf abgelehnt.");
}

} // namespace mein_plan
