// Benchmarks of the send side of chats: the memory block of an account with 2,000 entries for a
// message of 200 words (in process, real SQLite), and the server's peak memory while it takes a
// 200 MiB attachment upload on loopback. Run by hand: build/backend/server-programm/bench/senden_bench
#include "db/db.hpp"
#include "gedaechtnis/gedaechtnis.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

using Uhr = std::chrono::steady_clock;

void gedaechtnis_messen() {
    test::TempOrdner ordner;
    db::Datenbank datenbank(db::oeffnen(ordner / "zelta.db"));
    const std::vector<std::string> woerter{"Haus",   "Rechnung", "Garten", "Termin",  "Projekt", "Server",
                                           "Katze",  "Urlaub",   "Auto",   "Bericht", "Kunde",   "Angebot",
                                           "Schule", "Arzt",     "Reise",  "Konto",   "Vertrag", "Zahlung"};
    {
        auto db = datenbank.sperren();
        test::konto_anlegen(db, {.id = "a"});
        SQLite::Statement s(
            db.verbindung(),
            "INSERT INTO gedaechtnis(id, konto_id, text, erstellt_at) VALUES (?1, 'a', ?2, ?3)");
        for (int i = 0; i < 2000; ++i) {
            std::string text;
            for (int k = 0; k < 12; ++k)
                text += woerter[(i * 7 + k * 3) % woerter.size()] + (k % 3 == 0 ? "en " : " ");
            s.bind(1, "e" + std::to_string(i));
            s.bind(2, text);
            s.bind(3, std::to_string(100000 + i));
            s.exec();
            s.reset();
        }
    }
    std::string nachricht;
    for (int i = 0; i < 200; ++i)
        nachricht +=
            (i % 10 == 0 ? woerter[i % woerter.size()] : std::string("wortlaut") + std::to_string(i)) + " ";
    std::vector<double> zeiten;
    size_t laenge = 0, voll = 0;
    for (int lauf = 0; lauf < 20; ++lauf) {
        auto db = datenbank.sperren();
        auto anfang = Uhr::now();
        auto a = gedaechtnis::gedaechtnis_block(db, "a", std::nullopt, "de", nachricht, std::nullopt);
        zeiten.push_back(std::chrono::duration<double, std::milli>(Uhr::now() - anfang).count());
        laenge = a.text.size();
        voll = a.ids.size();
    }
    std::sort(zeiten.begin(), zeiten.end());
    std::printf(
        "Gedächtnisblock, 2000 Einträge, Nachricht mit 200 Wörtern: Median %.2f ms, schnellster %.2f ms, "
        "langsamster %.2f ms (%zu Bytes, %zu Einträge voll)\n",
        zeiten[zeiten.size() / 2], zeiten.front(), zeiten.back(), laenge, voll);
}

void hochladen_messen() {
    test::TempOrdner ordner;
    const std::string db_pfad = ordner / "zelta.db";
    std::string token;
    {
        SQLite::Database db = db::oeffnen(db_pfad);
        test::konto_anlegen(db, {.id = "a"});
        token = test::sitzung_anlegen(db, {.konto = "a"});
    }
    test::Server server(
        test::server_umgebung(0, db_pfad, ordner.pfad().string(), {{"ZELTA_ARBEIT", ordner / "arbeit"}}));
    if (!server.warten_auf("(DB")) {
        std::printf("Server startet nicht: %s\n", server.fehlerausgabe().c_str());
        return;
    }
    const uint16_t port = server.port();
    std::printf("Server vor dem Hochladen: VmHWM%s, VmRSS%s\n",
                test::prozess_status(server.pid(), "VmHWM:").c_str(),
                test::prozess_status(server.pid(), "VmRSS:").c_str());
    const std::string inhalt(200u << 20, 'z');
    auto anfang = Uhr::now();
    auto a = test::anfrage(port, "POST", "/api/v1/anhaenge?name=gross.bin",
                           {.token = token, .koerper = inhalt, .typ = "application/octet-stream"});
    double dauer = std::chrono::duration<double>(Uhr::now() - anfang).count();
    std::printf("Hochladen von 200 MiB: Status %d in %.2f s; Server danach: VmHWM%s, VmRSS%s\n", a.status,
                dauer, test::prozess_status(server.pid(), "VmHWM:").c_str(),
                test::prozess_status(server.pid(), "VmRSS:").c_str());
}

} // namespace

int main() {
    gedaechtnis_messen();
    hochladen_messen();
    return 0;
}
