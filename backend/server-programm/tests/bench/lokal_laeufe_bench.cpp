// How long one upload of 5000 rounds holds the database when 200,000 rounds are stored already,
// against writing the same rows without the mirror, in the same run on the same database file.
#include <algorithm>
#include <chrono>
#include <cstdio>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "laeufe/laeufe.hpp"
#include "projekte/projekte.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

namespace {

using nlohmann::json;
using Uhr = std::chrono::steady_clock;

json sendung(const std::string& sitzung, const std::string& praefix) {
    json runden = json::array();
    for (int i = 0; i < 5000; ++i)
        runden.push_back({{"id", fmt::format("{}-{:05}", praefix, i)},
                          {"lauf", fmt::format("u-{}", i / 50)},
                          {"start", fmt::format("2026-12-16T15:{:02}:{:02}.000Z", i / 60 % 60, i % 60)},
                          {"ende", fmt::format("2026-12-16T15:{:02}:{:02}.500Z", i / 60 % 60, i % 60)},
                          {"dauer_ms", 500},
                          {"spanne_ms", 500},
                          {"modell", "modell-a"},
                          {"ein", 1200},
                          {"cache", 1000},
                          {"cache_neu", 100},
                          {"aus", 40},
                          {"werkzeuge", 1},
                          {"ergebnis", "werkzeug"},
                          {"projekt", "webshop"}});
    return {{"sitzungen", {{{"sitzung", sitzung}, {"agent", ""}, {"titel", ""}, {"runden", runden}}}}};
}

double ms_seit(Uhr::time_point t) {
    return std::chrono::duration<double, std::milli>(Uhr::now() - t).count();
}

} // namespace

int main() {
    test::TempOrdner ordner;
    SQLite::Database v = db::oeffnen(ordner / "zelta.db");
    test::konto_anlegen(v, {.id = "a"});
    v.exec(
        "INSERT INTO projekte(id, konto_id, name, ordner, erstellt_at) VALUES ('p1','a','webshop','/w','t')");
    // 200,000 stored rounds in 40 sessions, mirrored like uploads would have left them.
    for (int s = 0; s < 40; ++s)
        lokal_laeufe::sendung_speichern(v, "a", "PC",
                                        sendung(fmt::format("alt-{}", s), fmt::format("alt{}", s)),
                                        projekt_liste::gespiegelten_chat_einordnen);
    std::printf("gespeichert: %s Runden\n",
                v.execAndGet("SELECT COUNT(*) FROM lokal_runden").getString().c_str());

    std::vector<double> mit_spiegel, ohne_spiegel;
    for (int lauf = 0; lauf < 3; ++lauf) {
        const json k = sendung(fmt::format("neu-{}", lauf), fmt::format("neu{}", lauf));
        const auto t = Uhr::now();
        lokal_laeufe::sendung_speichern(v, "a", "PC", k, projekt_liste::gespiegelten_chat_einordnen);
        mit_spiegel.push_back(ms_seit(t));

        const auto t2 = Uhr::now();
        db::Transaktion tr(v);
        SQLite::Statement s(
            v, "INSERT INTO lokal_runden(konto_id, msg_id, sitzung, agent, lauf, geraet, projekt, "
               "start_at, ende_at, dauer_ms, spanne_ms, modell, tokens_ein, tokens_cache, "
               "tokens_cache_neu, tokens_aus, werkzeuge, ergebnis, eingang_at) VALUES "
               "(?1,?2,?3,'',?4,'PC',?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16,'t')");
        for (const json& r : k["sitzungen"][0]["runden"]) {
            s.reset();
            s.bind(1, "a");
            s.bind(2, "roh-" + r["id"].get<std::string>());
            s.bind(3, fmt::format("roh-{}", lauf));
            s.bind(4, r["lauf"].get<std::string>());
            s.bind(5, r["projekt"].get<std::string>());
            s.bind(6, r["start"].get<std::string>());
            s.bind(7, r["ende"].get<std::string>());
            s.bind(8, r["dauer_ms"].get<int64_t>());
            s.bind(9, r["spanne_ms"].get<int64_t>());
            s.bind(10, r["modell"].get<std::string>());
            s.bind(11, r["ein"].get<int64_t>());
            s.bind(12, r["cache"].get<int64_t>());
            s.bind(13, r["cache_neu"].get<int64_t>());
            s.bind(14, r["aus"].get<int64_t>());
            s.bind(15, r["werkzeuge"].get<int64_t>());
            s.bind(16, r["ergebnis"].get<std::string>());
            s.exec();
        }
        tr.commit();
        ohne_spiegel.push_back(ms_seit(t2));
    }
    // The mirror alone, once more for a session of 5000 rounds, shows where the difference lies.
    const auto t3 = Uhr::now();
    {
        db::Transaktion tr(v);
        if (lokal_laeufe::sitzung_spiegeln(v, "a", "neu-2", "", projekt_liste::gespiegelten_chat_einordnen))
            return 1;
        tr.commit();
    }
    std::printf("Spiegel allein: %.1f ms\n", ms_seit(t3));
    std::sort(mit_spiegel.begin(), mit_spiegel.end());
    std::sort(ohne_spiegel.begin(), ohne_spiegel.end());
    std::printf("Empfang mit Spiegel: %.1f ms, nur Zeilen: %.1f ms (Median aus 3), Verhältnis %.2f\n",
                mit_spiegel[1], ohne_spiegel[1], mit_spiegel[1] / ohne_spiegel[1]);
}
