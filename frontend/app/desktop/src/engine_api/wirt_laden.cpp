// The load job with its card checks, and the automatic load of a requested model.
#include "engine_api/wirt.hpp"

#include "basis/basis.hpp"
#include "lokale_engine/katalog.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <thread>

namespace desktop::engine_kern {

LadeZustand& zustand_intern();
std::mutex& zustand_sperre_intern();

namespace {

using nlohmann::json;

// Two loads never both reach the engine: held from the busy check to the engine's load call.
std::mutex ladejob_sperre;

std::optional<int64_t> bus_lesen(const std::string& eintrag) {
    std::string_view t = basis::trimmen(eintrag);
    bool negativ = false;
    if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
        negativ = t[0] == '-';
        t.remove_prefix(1);
    }
    if (t.empty() || !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    uint64_t betrag = 0;
    auto [ende, fehler] = std::from_chars(t.data(), t.data() + t.size(), betrag);
    if (fehler != std::errc() || ende != t.data() + t.size())
        return std::nullopt;
    if (negativ) {
        if (betrag > uint64_t(INT64_MAX) + 1)
            return std::nullopt;
        return betrag == uint64_t(INT64_MAX) + 1 ? INT64_MIN : -static_cast<int64_t>(betrag);
    }
    if (betrag > uint64_t(INT64_MAX))
        return std::nullopt;
    return static_cast<int64_t>(betrag);
}

std::optional<double> zahl(const json& o, const char* name) {
    auto w = o.find(name);
    if (w == o.end() || !w->is_number())
        return std::nullopt;
    return w->get<double>();
}

std::optional<int64_t> ganz(const json& o, const char* name) {
    auto w = o.find(name);
    if (w == o.end() || !w->is_number_integer())
        return std::nullopt;
    return w->get<int64_t>();
}

json karten_liste(const json& antwort) {
    auto k = antwort.find("karten");
    return k != antwort.end() && k->is_array() ? *k : json::array();
}

const Kartenmessung* messung_von(const std::vector<Kartenmessung>& messungen, int64_t bus) {
    for (const Kartenmessung& m : messungen)
        if (m.bus == bus)
            return &m;
    return nullptr;
}

} // namespace

std::vector<double> belegung_berechnen(const json& karten, const std::vector<double>& basis,
                                       const std::vector<Kartenmessung>& messungen) {
    std::vector<double> werte = basis;
    for (const json& k : karten) {
        auto h = ganz(k, "hip");
        auto bus = ganz(k, "bus");
        if (!h || *h < 0 || size_t(*h) >= werte.size() || !bus)
            continue;
        const double b = basis[size_t(*h)];
        const Kartenmessung* m = messung_von(messungen, *bus);
        if (!m || !m->belegt_alle) {
            werte[size_t(*h)] = std::max(b, 0.0) + 1.0;
            continue;
        }
        const double t = std::max(b, double(*m->belegt_alle) / 1e9);
        if (!m->belegt_eigen) {
            werte[size_t(*h)] = std::max(t, 0.0) + 1.0;
            continue;
        }
        const double gesamt = std::max(t, 0.0);
        const double eigen = std::min(double(*m->belegt_eigen) / 1e9, gesamt);
        werte[size_t(*h)] = gesamt - eigen + (eigen > 0.3 ? 1.25 : 1.0);
    }
    return werte;
}

// The guard's part of the card checks on the library way: its limit for this load, a fresh reading,
// no block, each card admitted; then the occupancy from its readings and the limit reported to the
// engine. The guard's record stays locked for all of it, so the guard thread sees one limit.
std::optional<std::string> wache_zulassen(KernSchnittstelle& k, const json& liste, const json& koerper,
                                          const json& karten, const std::vector<int64_t>& busse,
                                          const std::vector<int64_t>& hip, std::vector<double>& belegung) {
    wache_starten();
    WachenZelle& z = wachen_zelle();
    std::lock_guard l(z.sperre);
    WachenStand& w = z.stand;
    double grenze = zahl(liste, "wacheGB").value_or(0.0);
    if (auto g = koerper.is_object() ? zahl(koerper, "grenze_gb") : std::nullopt; g && *g > 1)
        grenze = grenze > 1 ? std::min(grenze, *g) : *g;
    w.grenze_gb = grenze;
    const WachenGrenzen g = wachen_grenzen(grenze);
    if (!w.gestartet || !w.letzte_messung ||
        std::chrono::steady_clock::now() - *w.letzte_messung >= std::chrono::milliseconds(5001))
        return "Die Wache hat noch keine frische Messung. Bitte gleich noch einmal.";
    if (w.sperre)
        return *w.sperre;
    if (!w.karten)
        return "Die Wache kann die Grafikkarten nicht messen.";
    for (int64_t bus : busse) {
        const Kartenmessung* m = messung_von(*w.karten, bus);
        if (!m)
            return fmt::format("Die Wache sieht Karte Bus {} nicht.", bus);
        if (auto text = karte_zulassen(*m, w.spiele, g))
            return text;
    }
    belegung = belegung_berechnen(karten, belegung, *w.karten);
    const WachenGrenzen gespeichert = wachen_grenzen(w.grenze_gb);
    for (int64_t h : hip)
        (void)belegung_melden(k, static_cast<uint32_t>(h), 0.0, double(gespeichert.vram_grenze) / 1e9);
    return std::nullopt;
}

std::vector<double> fremdbelegung(const json& karten) {
    int64_t groesster = -1;
    for (const json& k : karten)
        if (auto h = ganz(k, "hip"))
            groesster = std::max(groesster, *h);
    std::vector<double> werte(static_cast<size_t>(groesster + 1), 0.0);
    for (const json& k : karten) {
        auto h = ganz(k, "hip");
        auto gesamt = zahl(k, "gesamtGB");
        auto f1 = zahl(k, "frei1GB");
        auto f2 = zahl(k, "frei2GB");
        if (!h || *h < 0 || !gesamt || !f1 || !f2)
            continue;
        const double wert = *gesamt - std::min(*f1, *f2) - zahl(k, "eigenGB").value_or(0.0);
        werte[static_cast<size_t>(*h)] = wert < 0 ? 0 : wert;
    }
    return werte;
}

std::variant<KartenWahl, EngineAntwort>
karten_pruefen(KernSchnittstelle& k, const std::vector<std::string>& eintraege, const json& koerper) {
    auto liste = karten_lesen(k, 500);
    if (!liste.ok())
        return fehler_antwort(502, liste.fehler.text);
    const json karten = karten_liste(*liste.wert);
    if (eintraege.empty())
        return fehler_antwort(409, "Wähle mindestens eine Karte.");
    std::vector<int64_t> hip, busse;
    for (const std::string& eintrag : eintraege) {
        auto bus = bus_lesen(eintrag);
        if (!bus)
            return fehler_antwort(409, fmt::format("Karte „{}“ ist keine Bus-Nummer.", eintrag));
        const json* karte = nullptr;
        for (const json& c : karten)
            if (ganz(c, "bus") == bus) {
                karte = &c;
                break;
            }
        if (!karte)
            return fehler_antwort(409, fmt::format("Karte Bus {} meldet die Engine nicht.", *bus));
        if (karte->value("ruhig", json()) != json(true))
            return fehler_antwort(409,
                                  fmt::format("Karte Bus {}: der Grafikspeicher ändert sich gerade (zwei "
                                              "Messungen ungleich). Bitte gleich noch einmal.",
                                              *bus));
        if (std::find(busse.begin(), busse.end(), *bus) != busse.end())
            return fehler_antwort(409, fmt::format("Karte Bus {} doppelt gewählt.", *bus));
        auto h = ganz(*karte, "hip");
        if (!h)
            return fehler_antwort(409, "Karte ohne Nummer.");
        hip.push_back(*h);
        busse.push_back(*bus);
    }
    std::vector<double> belegung = fremdbelegung(karten);
    if (engine_api::bibliothek_gewaehlt()) {
        if (auto text = wache_zulassen(k, *liste.wert, koerper, karten, busse, hip, belegung))
            return fehler_antwort(409, *text);
    }
    auto anspruch = karten_belegen(karten_belegungen(), busse, Zweck::Dienst, "dienst");
    if (auto* f = std::get_if<std::string>(&anspruch))
        return fehler_antwort(409, *f);
    return KartenWahl{std::move(hip), std::move(busse), std::move(belegung),
                      std::move(std::get<KartenAnspruch>(anspruch))};
}

Optionen argumente_bauen(const std::string& modellpfad, const std::vector<int64_t>& hip, uint32_t kontext,
                         bool tensor_parallel, const std::optional<std::pair<uint32_t, uint32_t>>& ende) {
    Optionen a{{"--modell", modellpfad}};
    if (tensor_parallel && hip.size() > 1) {
        a.insert(a.end(), {{"--dienst", "2"}, {"--tp", "1"}, {"--batch", "4"}, {"--mtp", "0"}});
    } else {
        a.emplace_back("--dienst", "1");
    }
    a.emplace_back("--stueck", "512");
    a.emplace_back("--ctx", std::to_string(kontext));
    if (ende)
        a.emplace_back("--eos", fmt::format("{},{}", ende->first, ende->second));
    std::string karten;
    for (size_t i = 0; i < hip.size(); ++i)
        karten += (i ? "," : "") + std::to_string(hip[i]);
    a.emplace_back("--karten", karten);
    return a;
}

std::variant<int64_t, std::string> ruhigste_karte(KernSchnittstelle& k) {
    auto liste = karten_lesen(k, 500);
    if (!liste.ok())
        return liste.fehler.text;
    std::optional<int64_t> wahl;
    double bester = 0;
    for (const json& c : karten_liste(*liste.wert)) {
        auto bus = ganz(c, "bus");
        if (c.value("ruhig", json()) != json(true) || !bus)
            continue;
        // The smaller of the two readings counts; on equal keys the later card wins.
        const double frei = std::min(zahl(c, "frei1GB").value_or(0.0), zahl(c, "frei2GB").value_or(0.0));
        if (!wahl || frei >= bester) {
            wahl = bus;
            bester = frei;
        }
    }
    if (!wahl)
        return std::string("Keine ruhige Grafikkarte gefunden.");
    return *wahl;
}

EngineAntwort laden(const json& koerper) {
    auto tabelle = engine_kern::tabelle();
    if (auto* fehler = std::get_if<std::string>(&tabelle))
        return fehler_antwort(503, "Engine nicht installiert: " + *fehler);
    KernSchnittstelle& k = *std::get<KernSchnittstelle*>(tabelle);
    std::string modell;
    if (koerper.is_object() && koerper.contains("modell") && koerper["modell"].is_string())
        modell = std::string(basis::trimmen(koerper["modell"].get<std::string>()));
    const std::vector<ModellEintrag> liste = modelle_auflisten();
    auto eintrag =
        std::find_if(liste.begin(), liste.end(), [&](const ModellEintrag& m) { return m.name == modell; });
    if (eintrag == liste.end())
        return fehler_antwort(404, fmt::format("Modell „{}“ liegt nicht im Modell-Ordner.", modell));
    std::vector<std::string> karten;
    uint32_t kontext = 16384;
    std::optional<bool> tp;
    bool karten_genannt = false;
    if (koerper.is_object()) {
        if (auto w = koerper.find("karten"); w != koerper.end()) {
            karten_genannt = true;
            if (w->is_array())
                for (const json& c : *w)
                    karten.push_back(c.is_string() ? c.get<std::string>() : c.dump());
        }
        if (auto w = koerper.find("kontext"); w != koerper.end() && w->is_number_integer() &&
                                              (w->is_number_unsigned() || w->get<int64_t>() >= 0))
            kontext = static_cast<uint32_t>(w->get<uint64_t>());
        if (auto w = koerper.find("tensor_parallel"); w != koerper.end() && w->is_boolean())
            tp = w->get<bool>();
    }
    const bool tensor_parallel = tp.value_or(karten.size() >= 2);

    wache_anbinden_einmal();
    std::lock_guard job(ladejob_sperre);
    {
        std::lock_guard l(zustand_sperre_intern());
        const std::string& z = zustand_intern().zustand;
        if (z == "geladen" || z == "laedt")
            return fehler_antwort(409, "Es ist schon ein Modell geladen oder lädt gerade. Erst entladen.");
    }
    // A load that names no cards goes to the card the automatic load would choose; an empty list is the
    // caller's own choice of none.
    if (!karten_genannt) {
        auto gewaehlt = ruhigste_karte(k);
        if (auto* text = std::get_if<std::string>(&gewaehlt))
            return fehler_antwort(409, *text);
        karten.push_back(std::to_string(std::get<int64_t>(gewaehlt)));
    }
    auto geprueft = karten_pruefen(k, karten, koerper);
    if (auto* a = std::get_if<EngineAntwort>(&geprueft))
        return std::move(*a);
    KartenWahl wahl = std::move(std::get<KartenWahl>(geprueft));
    auto tok = tokenizer_laden(eintrag->pfad);
    if (!tok.ok())
        return fehler_antwort(409, fmt::format("Modell „{}“: {}", modell, tok.fehler));
    auto tokenizer = std::make_shared<const engine::tokenizer::Tokenizer>(std::move(tok.wert));
    Optionen argumente = argumente_bauen(eintrag->pfad.string(), wahl.hip, kontext, tensor_parallel,
                                         ende_token(tokenizer->tokens));
    if (koerper.is_object() && koerper.contains("optionen"))
        for (auto& paar : zusatz_optionen(koerper["optionen"]))
            argumente.push_back(std::move(paar));

    std::vector<std::pair<int64_t, int64_t>> paare;
    for (size_t i = 0; i < wahl.hip.size(); ++i)
        paare.emplace_back(wahl.hip[i], wahl.bus[i]);
    LadeZustand neu;
    neu.start = std::chrono::steady_clock::now();
    neu.zustand = "laedt";
    neu.modell = modell;
    neu.karten = karten;
    neu.paare = std::move(paare);
    neu.belegung = std::move(wahl.anspruch);
    neu.tokenizer = tokenizer;
    neu.kontext = kontext;
    neu.tensor_parallel = tensor_parallel && wahl.hip.size() >= 2;
    neu.einzeln = !neu.tensor_parallel;
    neu.koerper = koerper;
    {
        std::lock_guard l(zustand_sperre_intern());
        std::swap(zustand_intern(), neu);
    }
    neu = LadeZustand(); // the old record and its claim go outside the lock

    if (auto fehler = laden_aufrufen(k, argumente, wahl.belegung, [](KernEreignis& e) { rueckruf(e); })) {
        LadeZustand gescheitert;
        gescheitert.zustand = "fehler";
        gescheitert.fehler = fehler->text;
        {
            std::lock_guard l(zustand_sperre_intern());
            std::swap(zustand_intern(), gescheitert);
        }
        return fehler_antwort(409, fehler->text);
    }
    return EngineAntwort{200, json{{"status", "laedt"},
                                   {"modell", modell},
                                   {"karten", karten},
                                   {"tensor_parallel", tensor_parallel}}};
}

std::vector<std::string> angebotene_modelle() {
    std::vector<std::string> namen;
    for (const lokale_engine::LokalesModell& m : lokale_engine::katalog_gespeichert_lesen())
        if (auto datei = lokale_engine::erste_gguf_datei(m.dateien))
            namen.push_back(std::move(*datei));
    namen.emplace_back("qwen3.8-27b-unzensiert-q4km-deen");
    return namen;
}

std::optional<std::string> laden_sicherstellen(const std::string& modell, const Optionen& optionen,
                                               const std::function<bool()>& abgebrochen) {
    auto tabelle = engine_kern::tabelle();
    if (auto* fehler = std::get_if<std::string>(&tabelle))
        return "Engine nicht installiert: " + *fehler;
    KernSchnittstelle& k = *std::get<KernSchnittstelle*>(tabelle);
    static std::once_flag geoeffnet;
    std::call_once(geoeffnet, [&k] {
        auto r = oeffnen(k, "planGB=22.5");
        if (!r.ok())
            std::fputs(
                fmt::format("engine: Planungsgrenze {} GB nicht gesetzt: {}\n", 22.5, r.fehler.text).c_str(),
                stderr);
    });
    wache_starten();
    const auto beginn = std::chrono::steady_clock::now();
    int versuche = 0;
    using namespace std::chrono_literals;
    for (;;) {
        if (abgebrochen())
            return std::string("abgebrochen");
        if (std::chrono::steady_clock::now() - beginn > 900s)
            return std::string("Das Modell lädt zu lange (über 15 min).");
        std::string zustand, geladen, fehler;
        {
            std::lock_guard l(zustand_sperre_intern());
            zustand = zustand_intern().zustand;
            geladen = zustand_intern().modell;
            fehler = zustand_intern().fehler;
        }
        if (zustand == "laedt") {
            std::this_thread::sleep_for(500ms);
            continue;
        }
        if (zustand == "geladen") {
            if (geladen == modell)
                return std::nullopt;
            const auto angeboten = angebotene_modelle();
            if (versuche == 0 && std::find(angeboten.begin(), angeboten.end(), geladen) != angeboten.end()) {
                EngineAntwort a = entladen();
                if (a.status != 200) {
                    auto f = a.koerper.find("fehler");
                    return f != a.koerper.end() && f->is_string() ? f->get<std::string>()
                                                                  : std::string("Entladen fehlgeschlagen.");
                }
                continue;
            }
            return fmt::format("Auf diesem PC ist gerade „{}“ geladen.", geladen);
        }
        if (zustand == "fehler" && versuche > 0)
            return fehler.empty() ? std::string("Laden fehlgeschlagen.") : fehler;
        if (versuche >= 5)
            return std::string("Das Modell ließ sich nicht laden.");
        auto gewaehlt = ruhigste_karte(k);
        if (auto* text = std::get_if<std::string>(&gewaehlt))
            return std::move(*text);
        const int64_t* wahl = std::get_if<int64_t>(&gewaehlt);
        json flach = json::array();
        for (const auto& [name, wert] : optionen) {
            flach.push_back(name);
            flach.push_back(wert);
        }
        EngineAntwort a = laden(json{{"modell", modell},
                                     {"karten", {std::to_string(*wahl)}},
                                     {"kontext", 16384},
                                     {"optionen", std::move(flach)},
                                     {"grenze_gb", 23.0}});
        if (a.status == 200) {
            ++versuche;
            std::this_thread::sleep_for(500ms);
            continue;
        }
        auto f = a.koerper.find("fehler");
        const std::string text =
            f != a.koerper.end() && f->is_string() ? f->get<std::string>() : "Laden abgelehnt.";
        const bool nochmal = text.find("frische Messung") != std::string::npos ||
                             text.find("zwei Messungen") != std::string::npos ||
                             (a.status == 409 && text.find("lädt gerade") != std::string::npos);
        if (nochmal && versuche != 4) {
            std::this_thread::sleep_for(1s);
            ++versuche;
            continue;
        }
        return text;
    }
}

} // namespace desktop::engine_kern
