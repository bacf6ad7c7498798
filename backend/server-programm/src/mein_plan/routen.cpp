// The dashboard's JSON routes: the fetch guard, whose figures the caller may read, and the five
// handlers, each reading on a read connection that it holds only while the reader runs.
#include "mein_plan/intern.hpp"

#include "ereignisse/ereignisse.hpp"
#include "zugang/zugang.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <cctype>

namespace mein_plan {

namespace {

Zeitpunkt jetzt() {
    return std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
}

// The value of a fetch-metadata header as the guard reads it: nothing when absent or not readable.
std::optional<std::string> metakopf(const http::Anfrage& anfrage, std::string_view name) {
    const std::string* wert = anfrage.kopf(name);
    if (!wert || !lib::sichtbar(*wert))
        return std::nullopt;
    std::string t(lib::trimmen(*wert));
    std::transform(t.begin(), t.end(), t.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return t;
}

// The query string as the record; a known key twice or a limit that is no whole number is refused
// before any check of the route.
PlanAbfrage abfrage_lesen(std::string_view roh) {
    PlanAbfrage a;
    const auto setzen = [](std::optional<std::string>& feld, const std::string& schluessel,
                           std::string wert) {
        if (feld)
            throw lib::TextFehler(400, "Abfrage nicht lesbar: " + schluessel + " doppelt");
        feld = std::move(wert);
    };
    std::optional<std::string> limit;
    for (auto& [k, v] : http::abfrage_paare(roh)) {
        std::optional<std::string>* feld = k == "zeitraum"   ? &a.zeitraum
                                           : k == "alle"     ? &a.alle
                                           : k == "konto"    ? &a.konto
                                           : k == "projekt"  ? &a.projekt
                                           : k == "gruppe"   ? &a.gruppe
                                           : k == "mass"     ? &a.mass
                                           : k == "sort"     ? &a.sort
                                           : k == "ergebnis" ? &a.ergebnis
                                           : k == "modell"   ? &a.modell
                                           : k == "limit"    ? &limit
                                                             : nullptr;
        if (feld)
            setzen(*feld, k, std::move(v));
    }
    for (auto* feld : {&a.alle, &a.konto, &a.zeitraum, &a.gruppe, &a.mass, &a.sort, &a.ergebnis})
        if (*feld && (*feld)->empty())
            feld->reset();
    if (limit) {
        a.limit = lib::ganzzahl_lesen(*limit);
        if (!a.limit)
            throw lib::TextFehler(400, "Abfrage nicht lesbar: limit ist keine ganze Zahl");
    }
    return a;
}

bool alle_an(const std::optional<std::string>& alle) {
    return alle && (*alle == "true" || *alle == "ja" || *alle == "1");
}

struct Vorlauf {
    sitzung::Angemeldet wer;
    PlanAbfrage abfrage;
    KontoBereich bereich;
};

Vorlauf vorlauf(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    Vorlauf v{sitzung::sitzung_pruefen(anfrage, zustand), abfrage_lesen(anfrage.abfrage), {}};
    abruf_pruefen(anfrage);
    v.bereich = sicht_pruefen(v.wer.konto, alle_an(v.abfrage.alle), intern::getrimmt(v.abfrage.konto));
    return v;
}

using Leser = nlohmann::json (*)(SQLite::Database&, const KontoBereich&, const PlanAbfrage&, Zeitpunkt);

template <Leser leser> http::Antwort holen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    const Vorlauf v = vorlauf(anfrage, zustand);
    nlohmann::json wert;
    {
        auto db = zustand.lesen();
        wert = leser(db.verbindung(), v.bereich, v.abfrage, jetzt());
    }
    return http::Antwort::json(wert);
}

http::Antwort start_holen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    const Vorlauf v = vorlauf(anfrage, zustand);
    const std::string ordner = zustand.konfig().artefakte.value_or("artefakte").string();
    StartTeil teil;
    {
        auto db = zustand.lesen();
        teil = start_sammeln(db.verbindung(), betrachter(v.wer), v.bereich, v.abfrage, jetzt(), ordner);
    }
    // The page files are read after the connection is given back.
    beschreibungen_einsetzen(teil);
    return http::Antwort::json(teil.wert);
}

http::Antwort lauf_holen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    const Vorlauf v = vorlauf(anfrage, zustand);
    nlohmann::json wert;
    {
        auto db = zustand.lesen();
        wert = lauf_lesen(db.verbindung(), v.bereich, anfrage.param("art"), anfrage.param("id"), jetzt());
    }
    return http::Antwort::json(wert);
}

} // namespace

bool ist_owner(const sitzung::Konto& konto) {
    return konto.rolle == "staff" && konto.hauptnutzer;
}

void abruf_pruefen(const http::Anfrage& anfrage) {
    const auto site = metakopf(anfrage, "sec-fetch-site");
    const auto dest = metakopf(anfrage, "sec-fetch-dest");
    if ((site && *site != "same-origin") || (dest && *dest != "empty"))
        throw lib::Fehler(403, "abruf_verboten", "Board-Daten gibt es nur als Abruf der eigenen Seite.");
    const auto zugang = sitzung::token_aus_anfrage(anfrage.kopfzeilen);
    if (zugang && zugang->aus_cookie && !anfrage.kopf("x-zelta"))
        throw lib::Fehler(403, "kopf_fehlt", "Anfrage ohne x-zelta-Kopf abgelehnt.");
}

KontoBereich sicht_pruefen(const sitzung::Konto& konto, bool alle,
                           const std::optional<std::string>& konto_id) {
    const bool owner = ist_owner(konto);
    if ((alle || konto_id) && !owner)
        throw lib::fehler_verboten();
    if (konto_id)
        return {*konto_id};
    if (alle)
        return {};
    return {konto.id};
}

http::Router routen() {
    http::Router r;
    const http::RoutenOptionen blockierend{.blockierend = true};
    r.route("GET", "/api/v1/artefakte/_os/start", start_holen, blockierend);
    r.route("GET", "/api/v1/artefakte/_os/zeitreihe", holen<zeitreihe_lesen>, blockierend);
    r.route("GET", "/api/v1/artefakte/_os/laeufe", holen<laeufe_lesen>, blockierend);
    r.route("GET", "/api/v1/artefakte/_os/lauf/{art}/{id}", lauf_holen, blockierend);
    r.route("GET", "/api/v1/artefakte/_os/modelle", holen<modelle_lesen>, blockierend);
    return r;
}

} // namespace mein_plan
