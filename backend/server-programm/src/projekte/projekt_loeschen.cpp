// Deleting one project with its chats beside a running server: counted read-only, executed in
// small batches with pauses so the server's writers get their turn.
#include "projekte/projekt_liste.hpp"

#include <chrono>
#include <thread>

#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include "db/db.hpp"
#include "lib/lib.hpp"

namespace projekt_liste {

namespace {

constexpr size_t STAPEL = 25;
constexpr auto PAUSE = std::chrono::milliseconds(200);

int64_t zaehlen(SQLite::Database& v, const char* sql, const std::string& konto_id,
                const std::string& projekt_id) {
    SQLite::Statement s(v, sql);
    s.bind(1, konto_id);
    s.bind(2, projekt_id);
    s.executeStep();
    return s.getColumn(0).getInt64();
}

} // namespace

void lokale_sitzung_loeschen(SQLite::Database& v, const std::string& konto_id, const nlohmann::json& lauf) {
    auto sitzung = lauf.is_object() ? lauf.find("sitzung") : lauf.end();
    if (!lauf.is_object() || lauf.value("lokal", nlohmann::json()) != true || sitzung == lauf.end() ||
        !sitzung->is_string())
        return;
    auto agent = lauf.find("agent");
    const std::string agent_text =
        agent != lauf.end() && agent->is_string() ? agent->get<std::string>() : std::string();
    for (const char* tabelle : {"lokal_runden", "lokal_laeufe", "lokal_sitzungen"}) {
        SQLite::Statement s(
            v, fmt::format("DELETE FROM {} WHERE konto_id=?1 AND sitzung=?2 AND agent=?3", tabelle));
        s.bind(1, konto_id);
        s.bind(2, sitzung->get<std::string>());
        s.bind(3, agent_text);
        s.exec();
    }
}

Ergebnis<int64_t> chats_stapel_loeschen(SQLite::Database& v, std::span<const ChatZeile> chats,
                                        const std::string& konto_id, const std::string& projekt_id) {
    try {
        int64_t geloescht = 0;
        for (const auto& c : chats) {
            if (c.lauf)
                lokale_sitzung_loeschen(v, konto_id, nlohmann::json::parse(*c.lauf, nullptr, false));
            SQLite::Statement s(v, "DELETE FROM chats WHERE id=?1 AND konto_id=?2 AND projekt_id=?3");
            s.bind(1, c.id);
            s.bind(2, konto_id);
            s.bind(3, projekt_id);
            geloescht += s.exec();
        }
        return Ergebnis<int64_t>(std::in_place_index<0>, geloescht);
    } catch (const SQLite::Exception& e) {
        return Ergebnis<int64_t>(std::in_place_index<1>, e.what());
    }
}

void projekt_eintrag_loeschen(SQLite::Database& v, const std::string& konto_id,
                              const std::string& projekt_id) {
    SQLite::Statement laeufe(v, "DELETE FROM rollen_laeufe WHERE konto_id=?1 AND projekt_id=?2");
    laeufe.bind(1, konto_id);
    laeufe.bind(2, projekt_id);
    laeufe.exec();
    SQLite::Statement projekt(v, "DELETE FROM projekte WHERE id=?1 AND konto_id=?2");
    projekt.bind(1, projekt_id);
    projekt.bind(2, konto_id);
    projekt.exec();
}

Ergebnis<nlohmann::json> projekt_loeschen(SQLite::Database& v, std::string_view email,
                                          const std::string& schluessel, bool mit_gespraechen,
                                          bool ausfuehren, const std::string& rolle) {
    using Antwort = Ergebnis<nlohmann::json>;
    const auto fehler = [](std::string text) { return Antwort(std::in_place_index<1>, std::move(text)); };
    auto konto = konto_suchen(v, email);
    if (konto.index() == 1)
        return fehler(std::get<1>(konto));
    const std::string konto_id = std::get<0>(konto);
    auto gefunden = projekt_suchen(v, konto_id, schluessel);
    if (gefunden.index() == 1)
        return fehler(std::get<1>(gefunden));
    const ProjektKurz p = std::get<0>(gefunden);
    if (p.art == "sammel")
        return fehler("Der Sammeltopf wird nicht gelöscht");

    std::vector<ChatZeile> chats;
    nlohmann::json antwort;
    try {
        const int64_t kinder = kinder_zaehlen(v, konto_id, p.id);
        const int64_t agenten =
            zaehlen(v, "SELECT COUNT(*) FROM agenten WHERE konto_id=?1 AND projekt_id=?2", konto_id, p.id);
        if (kinder > 0 || agenten > 0)
            return fehler(fmt::format(
                "„{}“ hat {} Kind-Projekte und {} Manager/Helfer – erst umhängen, nichts gelöscht", p.name,
                kinder, agenten));
        SQLite::Statement s(v, "SELECT id, lauf FROM chats WHERE konto_id=?1 AND projekt_id=?2 ORDER BY id");
        s.bind(1, konto_id);
        s.bind(2, p.id);
        while (s.executeStep())
            chats.push_back({s.getColumn(0).getString(), db::optional_text(s.getColumn(1))});
        antwort = {
            {"arbeitsstil_laeufe",
             zaehlen(v, "SELECT COUNT(*) FROM rollen_laeufe WHERE konto_id=?1 AND projekt_id=?2", konto_id,
                     p.id)},
            {"ausgefuehrt", false},
            {"gespraeche", chats.size()},
            {"id", p.id},
            {"nachrichten",
             zaehlen(v,
                     "SELECT COUNT(*) FROM nachrichten WHERE chat_id IN (SELECT id FROM chats WHERE "
                     "konto_id=?1 AND projekt_id=?2)",
                     konto_id, p.id)},
            {"projekt", p.name},
        };
    } catch (const SQLite::Exception& e) {
        return fehler(e.what());
    }
    if (!ausfuehren)
        return antwort;
    if (!mit_gespraechen && !chats.empty())
        return fehler(fmt::format(
            "„{}“ hat {} Gespräche – mit --mit-gespraechen werden sie mitgelöscht, sonst nichts gemacht",
            p.name, chats.size()));

    int64_t geloescht = 0;
    for (size_t start = 0; start < chats.size(); start += STAPEL) {
        try {
            v.exec("BEGIN IMMEDIATE");
        } catch (const SQLite::Exception& e) {
            return fehler(e.what());
        }
        auto stapel = chats_stapel_loeschen(
            v, std::span<const ChatZeile>(chats).subspan(start, std::min(STAPEL, chats.size() - start)),
            konto_id, p.id);
        if (stapel.index() == 1) {
            try {
                v.exec("ROLLBACK");
            } catch (const SQLite::Exception&) {
            }
            return fehler(
                fmt::format("Löschen abgebrochen nach {} Gesprächen: {}", geloescht, std::get<1>(stapel)));
        }
        try {
            v.exec("COMMIT");
        } catch (const SQLite::Exception& e) {
            return fehler(e.what());
        }
        geloescht += std::get<0>(stapel);
        std::this_thread::sleep_for(PAUSE);
    }
    try {
        db::Transaktion t(v);
        try {
            projekt_eintrag_loeschen(v, konto_id, p.id);
        } catch (const SQLite::Exception& e) {
            return fehler(fmt::format("Projekt-Eintrag nicht gelöscht ({} Gespräche sind weg): {}", geloescht,
                                      e.what()));
        }
        t.commit();
    } catch (const SQLite::Exception& e) {
        return fehler(e.what());
    }
    ordnung_protokollieren(v, "projekt_loeschen", std::nullopt, p.id, std::nullopt,
                           fmt::format("{}: {} Gespräche, {} Nachrichten, {} Arbeitsstil-Läufe · von {}",
                                       p.name, geloescht, antwort["nachrichten"].get<int64_t>(),
                                       antwort["arbeitsstil_laeufe"].get<int64_t>(), rolle));
    antwort["ausgefuehrt"] = true;
    antwort["geloescht_gespraeche"] = geloescht;
    return antwort;
}

} // namespace projekt_liste
