// The euro reference rate of the US dollar, read from the daily feed and kept for 12 hours.
#include "pool/pool.hpp"

#include "db/db.hpp"
#include "http/http.hpp"
#include "lib/lib.hpp"
#include "modelle/modelle.hpp"
#include "zugang/zugang.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <chrono>
#include <cmath>
#include <mutex>

namespace pool {

namespace {

constexpr const char* KURS_QUELLE = "https://www.ecb.europa.eu/stats/eurofxref/eurofxref-daily.xml";

struct KursSpeicher {
    std::mutex mutex;
    bool gefuellt = false;
    std::string datum;
    double usd_je_eur = 0;
    std::chrono::steady_clock::time_point abgerufen;
};

KursSpeicher& kurs_speicher() {
    static KursSpeicher speicher;
    return speicher;
}

std::optional<double> zahl_lesen(const std::string& text) {
    double wert = 0;
    auto [ende, fehler] = std::from_chars(text.data(), text.data() + text.size(), wert);
    if (text.empty() || fehler != std::errc() || ende != text.data() + text.size())
        return std::nullopt;
    return wert;
}

} // namespace

std::optional<std::string> wert_nach(std::string_view text, std::string_view marke) {
    size_t anfang = text.find(marke);
    if (anfang == std::string_view::npos)
        return std::nullopt;
    anfang += marke.size();
    size_t ende = text.find(marke, anfang);
    std::string_view stueck =
        text.substr(anfang, ende == std::string_view::npos ? std::string_view::npos : ende - anfang);
    size_t auf = stueck.find('\'');
    if (auf == std::string_view::npos)
        return std::nullopt;
    size_t zu = stueck.find('\'', auf + 1);
    return std::string(
        stueck.substr(auf + 1, zu == std::string_view::npos ? std::string_view::npos : zu - auf - 1));
}

http::Antwort kurs_lesen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    sitzung::sitzung_pruefen(anfrage, zustand);
    auto antwort = [](double kurs, const std::string& datum) {
        return http::Antwort::json(
            {{"usd_je_eur", std::isfinite(kurs) ? nlohmann::json(kurs) : nlohmann::json()},
             {"datum", datum},
             {"quelle", "EZB"}});
    };
    auto& speicher = kurs_speicher();
    {
        std::lock_guard sperre(speicher.mutex);
        if (speicher.gefuellt &&
            std::chrono::steady_clock::now() - speicher.abgerufen < std::chrono::hours(12))
            return antwort(speicher.usd_je_eur, speicher.datum);
    }
    std::string quelle = KURS_QUELLE;
    try {
        auto db = zustand.db();
        if (auto wert = db::einstellung_lesen(db.verbindung(), "kurs.quelle"))
            quelle = *wert;
    } catch (const std::exception&) {
    }
    modelle::HttpAnfrage holen;
    holen.methode = "GET";
    holen.url = quelle;
    auto ergebnis = modelle::http_holen(holen, std::chrono::seconds(8), 1024 * 1024);
    if (ergebnis.ausgang != modelle::HttpHolen::Ausgang::fertig)
        return http::Antwort::json({{"usd_je_eur", nullptr}});
    auto roh = wert_nach(ergebnis.koerper, "currency='USD' rate=");
    auto kurs = roh ? zahl_lesen(*roh) : std::nullopt;
    if (!kurs)
        return http::Antwort::json({{"usd_je_eur", nullptr}});
    std::string datum = wert_nach(ergebnis.koerper, "time=").value_or("");
    {
        std::lock_guard sperre(speicher.mutex);
        speicher.gefuellt = true;
        speicher.datum = datum;
        speicher.usd_je_eur = *kurs;
        speicher.abgerufen = std::chrono::steady_clock::now();
    }
    return antwort(*kurs, datum);
}

} // namespace pool
