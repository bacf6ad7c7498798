// Loose chats of an account: the proposal of a project for each from its billed rounds, its own data
// and its parent chat; their move into those projects, and the clean-up of what nothing places.
#include "projekte/chat_ordnung.hpp"
#include "projekte/projekt_liste.hpp"

#include <chrono>
#include <thread>

#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include "db/db.hpp"
#include "laeufe/laeufe.hpp"
#include "lib/lib.hpp"

namespace projekt_liste {

namespace {

constexpr size_t ZUORDNEN_STAPEL = 500;
constexpr size_t LOESCHEN_STAPEL = 25;
constexpr auto PAUSE = std::chrono::milliseconds(200);

using Antwort = Ergebnis<nlohmann::json>;

Antwort misslungen(std::string text) {
    return Antwort(std::in_place_index<1>, std::move(text));
}

void zuruecksetzen(SQLite::Database& v) {
    try {
        v.exec("ROLLBACK");
    } catch (const SQLite::Exception&) {
    }
}

// Works through the list in batches, each one immediate transaction followed by the pause, so a
// server on the same file gets its turn; `eintrag` handles one element and says whether it counted.
// The committed count, or the failure text (`abbruch` with the count before and the error).
template <class T, class F>
Ergebnis<int64_t> stapelweise(SQLite::Database& v, const std::vector<T>& liste, size_t stapel,
                              const char* abbruch, F&& eintrag) {
    int64_t gesamt = 0;
    for (size_t start = 0; start < liste.size(); start += stapel) {
        try {
            v.exec("BEGIN IMMEDIATE");
        } catch (const SQLite::Exception& e) {
            return Ergebnis<int64_t>(std::in_place_index<1>, e.what());
        }
        int64_t im_stapel = 0;
        try {
            for (size_t i = start; i < std::min(liste.size(), start + stapel); ++i)
                if (eintrag(liste[i]))
                    ++im_stapel;
        } catch (const SQLite::Exception& e) {
            zuruecksetzen(v);
            return Ergebnis<int64_t>(std::in_place_index<1>,
                                     fmt::format(fmt::runtime(abbruch), gesamt, e.what()));
        }
        try {
            v.exec("COMMIT");
        } catch (const SQLite::Exception& e) {
            zuruecksetzen(v);
            return Ergebnis<int64_t>(std::in_place_index<1>, e.what());
        }
        gesamt += im_stapel;
        std::this_thread::sleep_for(PAUSE);
    }
    return Ergebnis<int64_t>(std::in_place_index<0>, gesamt);
}

} // namespace

ProjektKarte projekte_lesen(SQLite::Database& v, const std::string& konto_id) {
    ProjektKarte karte;
    SQLite::Statement s(v, "SELECT id, name, art FROM projekte WHERE konto_id=?1");
    s.bind(1, konto_id);
    while (s.executeStep())
        karte.emplace(s.getColumn(0).getString(),
                      std::pair{s.getColumn(1).getString(), s.getColumn(2).getString()});
    return karte;
}

std::optional<std::string> mehrheit_waehlen(std::span<const RundenTreffer> treffer) {
    for (const char* art : {"projekt", "bereich"}) {
        int64_t summe = 0;
        const RundenTreffer* bester = nullptr;
        for (const auto& t : treffer) {
            if (t.art != art || t.anzahl <= 0)
                continue;
            summe += t.anzahl;
            if (!bester || t.anzahl >= bester->anzahl)
                bester = &t;
        }
        if (!bester)
            continue;
        if (3 * bester->anzahl >= 2 * summe)
            return bester->projekt_id;
        return std::nullopt;
    }
    return std::nullopt;
}

void gespiegelten_chat_einordnen(SQLite::Database& v, const std::string& konto_id, const std::string& chat_id,
                                 const std::map<std::string, int64_t>& runden_je_projekt) {
    const ProjektKarte projekte = projekte_lesen(v, konto_id);
    std::vector<RundenTreffer> treffer;
    for (const auto& [projekt_id, anzahl] : runden_je_projekt)
        if (auto p = projekte.find(projekt_id); p != projekte.end())
            treffer.push_back({projekt_id, p->second.second, anzahl});
    std::optional<std::string> ziel = mehrheit_waehlen(treffer);
    if (ziel) {
        SQLite::Statement s(v, "UPDATE chats SET projekt_id=?1 WHERE id=?2 AND projekt_id IS NOT ?1");
        s.bind(1, *ziel);
        s.bind(2, chat_id);
        s.exec();
        return;
    }
    {
        // A chat already in a regular project or area stays there without a clear majority.
        SQLite::Statement s(v, "SELECT projekt_id IS NULL OR projekt_id IN (SELECT id FROM projekte WHERE "
                               "art='sammel') FROM chats WHERE id=?1");
        if (!lokal_laeufe::chat_ohne_projekt(s, chat_id))
            return;
    }
    ziel = projekt_raten(projekt_index(v, konto_id, projekte), v, chat_id);
    if (!ziel) {
        SQLite::Statement s(
            v, "SELECT id FROM projekte WHERE konto_id=?1 AND art='bereich' AND lower(name)='kvt' "
               "ORDER BY rowid LIMIT 1");
        s.bind(1, konto_id);
        if (s.executeStep())
            ziel = s.getColumn(0).getString();
    }
    if (!ziel)
        return;
    SQLite::Statement s(v, "UPDATE chats SET projekt_id=?1 WHERE id=?2");
    s.bind(1, *ziel);
    s.bind(2, chat_id);
    s.exec();
}

std::pair<std::vector<ChatKandidat>, ProjektKarte> kandidaten_sammeln(SQLite::Database& v,
                                                                      const std::string& konto_id) {
    ProjektKarte karte = projekte_lesen(v, konto_id);
    std::vector<ChatKandidat> kandidaten;
    {
        SQLite::Statement s(v,
                            "SELECT c.id, c.projekt_id FROM chats c WHERE c.konto_id=?1\n"
                            "               AND (c.projekt_id IS NULL OR c.projekt_id IN (SELECT id FROM "
                            "projekte WHERE konto_id=?1 AND art='sammel'))\n"
                            "               AND NOT EXISTS(SELECT 1 FROM agenten a WHERE a.chat_id = c.id) "
                            "ORDER BY c.id");
        s.bind(1, konto_id);
        while (s.executeStep())
            kandidaten.push_back({s.getColumn(0).getString(), db::optional_text(s.getColumn(1)), {}, false});
    }
    std::map<std::string, size_t> stelle;
    for (size_t i = 0; i < kandidaten.size(); ++i)
        stelle.emplace(kandidaten[i].chat_id, i);
    std::vector<std::vector<RundenTreffer>> runden(kandidaten.size());
    {
        SQLite::Statement s(v,
                            "SELECT chat_id, projekt_id, COUNT(*) FROM modell_runden WHERE konto_id=?1 AND "
                            "projekt_id IS NOT NULL GROUP BY chat_id, projekt_id");
        s.bind(1, konto_id);
        while (s.executeStep()) {
            auto k = stelle.find(s.getColumn(0).getString());
            auto p = karte.find(s.getColumn(1).getString());
            if (k == stelle.end() || p == karte.end())
                continue;
            runden[k->second].push_back({p->first, p->second.second, s.getColumn(2).getInt64()});
        }
    }
    std::vector<size_t> offen;
    for (size_t i = 0; i < kandidaten.size(); ++i) {
        for (const auto& t : runden[i])
            if (t.art != "sammel")
                kandidaten[i].hat_projektrunden = true;
        if (!runden[i].empty())
            kandidaten[i].vorschlag = mehrheit_waehlen(runden[i]);
        if (!kandidaten[i].vorschlag)
            offen.push_back(i);
    }
    if (offen.empty())
        return {std::move(kandidaten), std::move(karte)};
    const ProjektIndex index = projekt_index(v, konto_id, karte);
    for (size_t i : offen)
        kandidaten[i].vorschlag = projekt_raten(index, v, kandidaten[i].chat_id);
    std::map<std::string, std::string> vorschlaege;
    for (const auto& k : kandidaten)
        if (k.vorschlag)
            vorschlaege.emplace(k.chat_id, *k.vorschlag);
    SQLite::Statement eltern(v, "SELECT eltern_chat_id FROM chats WHERE id=?1");
    for (size_t i : offen) {
        if (kandidaten[i].vorschlag)
            continue;
        eltern.reset();
        eltern.bind(1, kandidaten[i].chat_id);
        if (!eltern.executeStep() || eltern.getColumn(0).isNull())
            continue;
        if (auto f = vorschlaege.find(eltern.getColumn(0).getString()); f != vorschlaege.end())
            kandidaten[i].vorschlag = f->second;
    }
    return {std::move(kandidaten), std::move(karte)};
}

Ergebnis<nlohmann::json> chats_zuordnen(SQLite::Database& v, std::string_view email, bool ausfuehren,
                                        const std::string& rolle) {
    auto konto = konto_suchen(v, email);
    if (konto.index() == 1)
        return misslungen(std::get<1>(konto));
    const std::string konto_id = std::get<0>(konto);
    std::vector<ChatKandidat> kandidaten;
    ProjektKarte karte;
    try {
        std::tie(kandidaten, karte) = kandidaten_sammeln(v, konto_id);
    } catch (const SQLite::Exception& e) {
        return misslungen(e.what());
    }
    nlohmann::json ziele = nlohmann::json::object();
    int64_t sammeltopf = 0, ohne = 0, keine_runde = 0, nicht_eindeutig = 0;
    std::vector<const ChatKandidat*> liste;
    for (const auto& k : kandidaten) {
        if (k.vorschlag) {
            auto p = karte.find(*k.vorschlag);
            const std::string& name = p == karte.end() ? *k.vorschlag : p->second.first;
            ziele[name] = ziele.value(name, 0) + 1;
            liste.push_back(&k);
            continue;
        }
        ++(k.projekt_id ? sammeltopf : ohne);
        ++(k.hat_projektrunden ? nicht_eindeutig : keine_runde);
    }
    nlohmann::json bericht = {
        {"ausgefuehrt", false},
        {"geprueft", kandidaten.size()},
        {"rest",
         {{"grund_keine_runde_mit_projekt", keine_runde},
          {"grund_nicht_eindeutig", nicht_eindeutig},
          {"im_sammeltopf", sammeltopf},
          {"ohne_projekt", ohne}}},
        {"ziele", std::move(ziele)},
        {"zuzuordnen", liste.size()},
    };
    if (!ausfuehren)
        return bericht;
    std::optional<SQLite::Statement> s;
    auto zugeordnet = stapelweise(
        v, liste, ZUORDNEN_STAPEL, "Zuordnen abgebrochen nach {} Gesprächen: {}", [&](const ChatKandidat* k) {
            if (!s)
                s.emplace(v, "UPDATE chats SET projekt_id=?1 WHERE id=?2 AND "
                             "projekt_id IS ?3");
            s->reset();
            s->bind(1, *k->vorschlag);
            s->bind(2, k->chat_id);
            db::binden(*s, 3, k->projekt_id);
            if (s->exec() != 1)
                return false;
            ordnung_protokollieren(v, "projekt_zuordnen", k->chat_id, k->projekt_id, k->vorschlag, rolle);
            return true;
        });
    if (zugeordnet.index() == 1)
        return misslungen(std::get<1>(zugeordnet));
    bericht["ausgefuehrt"] = true;
    bericht["zugeordnet"] = std::get<0>(zugeordnet);
    return bericht;
}

Ergebnis<nlohmann::json> chats_loeschen(SQLite::Database& v, std::string_view email, bool ausfuehren,
                                        const std::string& rolle) {
    auto konto = konto_suchen(v, email);
    if (konto.index() == 1)
        return misslungen(std::get<1>(konto));
    const std::string konto_id = std::get<0>(konto);
    auto vorher = projekte_auflisten(v, email);
    if (vorher.index() == 1)
        return vorher;
    auto bericht_erg = chats_zuordnen(v, email, ausfuehren, rolle);
    if (bericht_erg.index() == 1)
        return bericht_erg;
    nlohmann::json bericht = std::move(std::get<0>(bericht_erg));
    std::vector<ChatKandidat> weg;
    int64_t nachrichten = 0;
    try {
        for (auto& k : kandidaten_sammeln(v, konto_id).first)
            if (!k.vorschlag)
                weg.push_back(std::move(k));
        SQLite::Statement s(v, "SELECT COUNT(*) FROM nachrichten WHERE chat_id=?1");
        for (const auto& k : weg) {
            s.reset();
            s.bind(1, k.chat_id);
            s.executeStep();
            nachrichten += s.getColumn(0).getInt64();
        }
    } catch (const SQLite::Exception& e) {
        return misslungen(e.what());
    }
    bericht["vorher"] = std::move(std::get<0>(vorher));
    bericht["loeschen"] = {{"gespraeche", weg.size()}, {"nachrichten", nachrichten}};
    if (!ausfuehren)
        return bericht;

    std::optional<SQLite::Statement> lauf_lesen, loeschen;
    auto geloescht_erg = stapelweise(
        v, weg, LOESCHEN_STAPEL, "Löschen abgebrochen nach {} Gesprächen: {}", [&](const ChatKandidat& k) {
            if (!lauf_lesen) {
                lauf_lesen.emplace(v, "SELECT lauf FROM chats WHERE id=?1");
                loeschen.emplace(v, "DELETE FROM chats WHERE id=?1 AND konto_id=?2 AND projekt_id IS ?3");
            }
            nlohmann::json lauf;
            try {
                lauf_lesen->reset();
                lauf_lesen->bind(1, k.chat_id);
                if (lauf_lesen->executeStep() && !lauf_lesen->getColumn(0).isNull())
                    lauf = nlohmann::json::parse(lauf_lesen->getColumn(0).getString(), nullptr, false);
                lauf_lesen->reset();
            } catch (const SQLite::Exception&) {
                // Without readable settings only the chat itself goes.
            }
            loeschen->reset();
            loeschen->bind(1, k.chat_id);
            loeschen->bind(2, konto_id);
            db::binden(*loeschen, 3, k.projekt_id);
            if (loeschen->exec() != 1)
                return false;
            lokale_sitzung_loeschen(v, konto_id, lauf);
            ordnung_protokollieren(v, "projekt_rest_loeschen", k.chat_id, k.projekt_id, std::nullopt, rolle);
            return true;
        });
    if (geloescht_erg.index() == 1)
        return misslungen(std::get<1>(geloescht_erg));
    const int64_t geloescht = std::get<0>(geloescht_erg);
    int64_t sammeltopf_weg = 0;
    try {
        SQLite::Statement s(
            v, "DELETE FROM projekte WHERE konto_id=?1 AND art='sammel' AND NOT EXISTS(SELECT 1 "
               "FROM chats c WHERE c.projekt_id = projekte.id)\n           AND NOT EXISTS(SELECT 1 "
               "FROM agenten a WHERE a.projekt_id = projekte.id)");
        s.bind(1, konto_id);
        sammeltopf_weg = s.exec();
    } catch (const SQLite::Exception& e) {
        return misslungen(e.what());
    }
    ordnung_protokollieren(
        v, "projekt_aufraeumen", std::nullopt, std::nullopt, std::nullopt,
        fmt::format("{} Gespräche gelöscht, Sammeltopf weg: {} · von {}", geloescht, sammeltopf_weg, rolle));
    auto nachher = projekte_auflisten(v, email);
    if (nachher.index() == 1)
        return nachher;
    bericht["geloescht_gespraeche"] = geloescht;
    bericht["sammeltopf_weg"] = sammeltopf_weg;
    bericht["nachher"] = std::move(std::get<0>(nachher));
    return bericht;
}

} // namespace projekt_liste
