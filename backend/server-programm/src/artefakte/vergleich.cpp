// Line comparison of the entry pages of two versions: a longest-common-subsequence diff that puts
// a removal before an addition on ties.
#include "artefakte/artefakte.hpp"

#include <charconv>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "ereignisse/ereignisse.hpp"
#include "lib/lib.hpp"
#include "zugang/zugang.hpp"

namespace artefakte {

using json = nlohmann::json;

namespace {

constexpr size_t ZEILEN_MAX = 2500;

// One integer query parameter given exactly once; 400 otherwise, before any other step.
int64_t abfrage_zahl(const http::Anfrage& anfrage, std::string_view name) {
    std::optional<std::string> wert;
    int anzahl = 0;
    for (auto& [k, w] : http::abfrage_paare(anfrage.abfrage))
        if (k == name) {
            ++anzahl;
            wert = std::move(w);
        }
    const auto zahl = anzahl == 1 ? ganzzahl_lesen(*wert) : std::nullopt;
    if (!zahl)
        throw lib::TextFehler(400, "Abfrage ungültig: „" + std::string(name) +
                                       "“ muss genau einmal als ganze Zahl stehen.");
    return *zahl;
}

http::Antwort fassungen_vergleichen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    const auto wer = sitzung::sitzung_pruefen(anfrage, zustand);
    const std::string& name = anfrage.param("name");
    const int64_t a = abfrage_zahl(anfrage, "a");
    const int64_t b = abfrage_zahl(anfrage, "b");
    Artefakt art;
    {
        auto db = zustand.db();
        art = artefakt_laden(db, name, wer);
    }
    if (a < 1 || b < 1 || a > art.fassung || b > art.fassung)
        throw lib::fehler_nicht_gefunden();
    const auto alt = zeilen_teilen(einstieg_lesen(zustand, art.name, a));
    const auto neu = zeilen_teilen(einstieg_lesen(zustand, art.name, b));
    if (alt.size() > ZEILEN_MAX || neu.size() > ZEILEN_MAX)
        throw lib::Fehler(400, "zu_gross",
                          "Die Seite hat mehr als " + std::to_string(ZEILEN_MAX) +
                              " Zeilen – Vergleich zu groß.");
    const auto eintraege = zeilen_vergleichen(alt, neu);
    int64_t plus = 0, minus = 0;
    json zeilen = json::array();
    for (const auto& e : eintraege) {
        plus += e.art == '+';
        minus += e.art == '-';
        zeilen.push_back(json{{"art", std::string(1, e.art)}, {"text", e.text}});
    }
    return http::Antwort::json(json{{"a", a},
                                    {"b", b},
                                    {"gleich", static_cast<int64_t>(eintraege.size()) - plus - minus},
                                    {"minus", minus},
                                    {"name", art.name},
                                    {"plus", plus},
                                    {"zeilen", std::move(zeilen)}});
}

} // namespace

std::string einstieg_lesen(const ereignisse::ServerZustand& zustand, const std::string& name, int64_t nr) {
    auto text =
        lib::utf8_datei_lesen((artefakt_ordner(zustand) / name / std::to_string(nr) / "index.html").string());
    return text.value_or("");
}

std::vector<std::string> zeilen_teilen(std::string_view text) {
    std::vector<std::string> aus;
    size_t anfang = 0;
    while (anfang < text.size()) {
        size_t ende = text.find('\n', anfang);
        if (ende == std::string_view::npos) {
            aus.emplace_back(text.substr(anfang));
            break;
        }
        size_t zeilen_ende = ende;
        if (zeilen_ende > anfang && text[zeilen_ende - 1] == '\r')
            --zeilen_ende;
        aus.emplace_back(text.substr(anfang, zeilen_ende - anfang));
        anfang = ende + 1;
    }
    return aus;
}

std::vector<Vergleichszeile> zeilen_vergleichen(const std::vector<std::string>& alt,
                                                const std::vector<std::string>& neu) {
    const size_t n = alt.size(), m = neu.size();
    std::vector<Vergleichszeile> aus;
    size_t i = 0, j = 0;
    if (n > 0 && m > 0) {
        // One block of (n + 1) × (m + 1) cells; row n and column m stay zero.
        std::vector<uint16_t> tafel((n + 1) * (m + 1), 0);
        auto zelle = [&tafel, m](size_t r, size_t s) -> uint16_t& { return tafel[r * (m + 1) + s]; };
        for (size_t r = n; r-- > 0;)
            for (size_t s = m; s-- > 0;)
                zelle(r, s) = alt[r] == neu[s] ? static_cast<uint16_t>(zelle(r + 1, s + 1) + 1)
                                               : std::max(zelle(r + 1, s), zelle(r, s + 1));
        while (i < n && j < m) {
            if (alt[i] == neu[j]) {
                aus.push_back({'=', alt[i]});
                ++i;
                ++j;
            } else if (zelle(i + 1, j) < zelle(i, j + 1)) {
                aus.push_back({'+', neu[j++]});
            } else {
                aus.push_back({'-', alt[i++]});
            }
        }
    }
    for (; i < n; ++i)
        aus.push_back({'-', alt[i]});
    for (; j < m; ++j)
        aus.push_back({'+', neu[j]});
    return aus;
}

void vergleich_routen(http::Router& r) {
    r.route("GET", "/api/v1/artefakte/{name}/vergleich", fassungen_vergleichen, {.blockierend = true});
}

} // namespace artefakte
