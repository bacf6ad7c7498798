// The tool step under load: a round of eight page reads against a loopback server that answers each
// after 500 ms (side by side, the round should take about one answer's time), and the step's own
// cost per small file read (the step around the executor against the executor alone).
// Run by hand: build/backend/server-programm/bench/schritt_bench [reads]
#include "agent/agent.hpp"
#include "bench_hilfen.hpp"
#include "fake_anbieter.hpp"
#include "programm/programm.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

#include <cstdio>
#include <fstream>

#include <nlohmann/json.hpp>

namespace {

using bench::ms;
using bench::Uhr;
using nlohmann::json;

} // namespace

int main(int argc, char** argv) {
    const int lesungen = argc > 1 ? std::stoi(argv[1]) : 2000;
    test::TempOrdner ordner;
    auto konfig = programm::konfig_vorgabe();
    konfig.art = "lokal";
    konfig.arbeit = ordner.pfad() / "arbeit";
    auto zustand = ereignisse::zustand_anlegen(ordner / "zelta.db", konfig);
    test::konto_anlegen(zustand, {.id = "k"});
    test::chat_anlegen(zustand, {.id = "c", .konto = "k"});
    test::nachricht_anlegen(zustand, {.id = "n", .chat = "c", .rolle = "ki", .zustand = "laeuft"});

    agent::LaufKontext k;
    k.zustand = zustand;
    k.nachricht_id = "n";
    k.konto_id = "k";
    k.chat_id = "c";
    k.ordner = ordner.pfad() / "arbeit" / "k";
    std::filesystem::create_directories(k.ordner);
    k.werkzeug_modus = "automatisch";
    k.ort = "server";
    k.schritt_stand = std::make_shared<agent::SchrittStand>();
    k.senden = [](json) {};

    // Page reads: the fake server answers each request after 500 ms.
    test::FakeAnbieter seite;
    test::Skript s;
    s.kopf = {{"Content-Type", "text/html; charset=utf-8"}};
    s.stuecke = {"<html><head><title>T</title></head><body><p>Ein Absatz Text.</p></body></html>"};
    s.pause = std::chrono::milliseconds(500);
    seite.antworten({s});
    auto umgebung = agent::werkzeug_umgebung(k);
    umgebung.netz_ausnahmen = {"127.0.0.1:" + std::to_string(seite.port())};
    // The loopback server is let through only here; the step itself is the real one.
    k.erweiterung = [&](const modelle::WerkzeugAnfrage& a) -> std::optional<agent::WerkzeugErgebnis> {
        if (a.name != "seite_lesen")
            return std::nullopt;
        auto aus = werkzeuge::werkzeug_ausfuehren(a.name, umgebung, a.args);
        return agent::WerkzeugErgebnis{std::move(aus.text), aus.fehler};
    };
    std::vector<modelle::WerkzeugAnfrage> runde;
    for (int i = 0; i < 8; ++i)
        runde.push_back(
            {"c" + std::to_string(i), "seite_lesen", {{"url", seite.basis() + "/s" + std::to_string(i)}}});
    const auto beginn = Uhr::now();
    auto ergebnisse = agent::aufrufe_ausfuehren(
        runde, [&](size_t i) { return agent::werkzeug_schritt(k, runde[i]); }, [] { return true; });
    const double runde_ms = ms(Uhr::now() - beginn);
    size_t fehler = 0;
    for (const auto& e : ergebnisse)
        fehler += e.fehler;
    std::printf("8 seite_lesen, je 500 ms: Runde %.0f ms, %zu Fehler, höchstens %d gleichzeitig\n", runde_ms,
                fehler, seite.offen_max());

    // A small file read: the step (row twice, events, gates) against the executor alone.
    {
        std::ofstream aus(k.ordner / "klein.txt");
        aus << "eins\nzwei\ndrei\n";
    }
    const json args{{"pfad", "klein.txt"}};
    auto start = Uhr::now();
    for (int i = 0; i < lesungen; ++i)
        werkzeuge::werkzeug_ausfuehren("lesen", agent::werkzeug_umgebung(k), args);
    const double allein = ms(Uhr::now() - start) / lesungen;
    start = Uhr::now();
    for (int i = 0; i < lesungen; ++i)
        agent::werkzeug_schritt(k, {"c", "lesen", args});
    const double schritt = ms(Uhr::now() - start) / lesungen;
    std::printf(
        "lesen (%d Mal): Ausführung allein %.3f ms, durch den Schritt %.3f ms, Schritt selbst %.3f ms\n",
        lesungen, allein, schritt, schritt - allein);
    return fehler == 0 ? 0 : 1;
}
