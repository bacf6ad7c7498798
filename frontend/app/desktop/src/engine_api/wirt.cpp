#include "engine_api/wirt.hpp"

#include "engine_api/pc.hpp"
#include "engine_api/tunnel.hpp"

#include <fmt/format.h>

#include "json_js.hpp"
#include "lib.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace desktop::engine_kern {

namespace {

using nlohmann::json;

std::mutex zustand_sperre;
LadeZustand lade_zustand;
std::optional<json> zuletzt_geladen; // under zustand_sperre

uint64_t ms_seit(std::chrono::steady_clock::time_point t) {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count());
}

// The text layer's status object from the card snapshot.
json stand_aus_abbild(const KartenAbbild& a, const std::vector<std::string>& namen) {
    engine::KernStand s;
    switch (a.art) {
    case KartenAbbild::Art::Aus:
        s.art = engine::KernStand::Art::Aus;
        break;
    case KartenAbbild::Art::NichtVerfuegbar:
        s.art = engine::KernStand::Art::NichtInstalliert;
        s.fehler = a.text;
        break;
    case KartenAbbild::Art::KeineKarten:
        s.art = engine::KernStand::Art::KeineKarte;
        break;
    case KartenAbbild::Art::Daten:
        s.art = engine::KernStand::Art::Bereit;
        s.zustand = engine::json_js::lesen(a.zustand.dump()).wert;
        s.karten = engine::json_js::lesen(a.karten.dump()).wert;
        break;
    }
    return json::parse(engine::json_js::schreiben(engine::stand_json(s, namen)));
}

json zahl_oder_null(std::optional<double> w) {
    return w && std::isfinite(*w) ? json(*w) : json();
}

json gerundet(double wert, double faktor) {
    return std::isfinite(wert) ? json(std::round(wert * faktor) / faktor) : json();
}

// The guard's readings on the cards and its summary, once the guard thread runs.
void wache_eintragen(json& stand) {
    WachenZelle& z = wachen_zelle();
    std::lock_guard l(z.sperre);
    const WachenStand& w = z.stand;
    if (!w.gestartet)
        return;
    auto karten = stand.find("karten");
    if (karten != stand.end() && karten->is_array() && w.karten)
        for (json& k : *karten) {
            auto bus = k.find("bus");
            if (!k.is_object() || bus == k.end() || !bus->is_number_integer())
                continue;
            const int64_t b = bus->get<int64_t>();
            auto m = std::find_if(w.karten->begin(), w.karten->end(),
                                  [&](const Kartenmessung& x) { return x.bus == b; });
            if (m == w.karten->end())
                continue;
            k["tempC"] = zahl_oder_null(m->kern_c);
            k["hotspotC"] = zahl_oder_null(m->hotspot_c);
            k["bildschirm"] = m->bildschirm ? json(*m->bildschirm) : json();
            k["hauptKarte"] = m->haupt_karte ? json(*m->haupt_karte) : json();
            k["belegtAlleGB"] =
                m->belegt_alle ? json(std::round(double(*m->belegt_alle) / 1e7) / 100) : json();
        }
    json ram;
    if (w.ram) {
        const double gib = double(1ull << 30);
        ram = {{"gesamtGiB", gerundet(double(w.ram->gesamt) / gib, 10)},
               {"belegtGiB", gerundet(double(w.ram->belegt) / gib, 10)},
               {"zusageGiB", gerundet(double(w.ram->zusage) / gib, 10)},
               {"engineGiB", gerundet(double(w.ram->engine) / gib, 10)}};
    }
    stand["wache"] = {{"takte", w.takte},
                      {"alterMs", w.letzte_messung ? json(ms_seit(*w.letzte_messung)) : json()},
                      {"dauerMs", gerundet(w.dauer_ms, 100)},
                      {"sperre", w.sperre ? json(*w.sperre) : json()},
                      {"spiele", w.spiele},
                      {"letzteAktion", w.letzte_aktion.empty() ? json() : json(w.letzte_aktion)},
                      {"kartenMessbar", w.karten.has_value()},
                      {"ram", std::move(ram)}};
}

} // namespace

// ---- answer bodies ---------------------------------------------------------------------------------

EngineAntwort fehler_antwort(uint16_t status, std::string text) {
    json koerper{{"error", {{"message", text}}}, {"fehler", std::move(text)}};
    return EngineAntwort{status, std::move(koerper)};
}

json text_antwort(std::string text) {
    return json{{"text", std::move(text)}};
}

void fehler_senden(engine::text_anfrage::Verbindung& v, uint16_t status, const char* code,
                   const std::string& meldung) {
    v.kopf_senden(status, "application/json");
    v.koerper_senden(
        engine::text_anfrage::antwort_schreiben(engine::text_anfrage::fehler_json(code, meldung)));
}

// ---- load state and events -------------------------------------------------------------------------

void EreignisKanal::senden(const KernEreignis& e) {
    {
        std::lock_guard l(sperre_);
        warteschlange_.push_back(e);
    }
    cv_.notify_one();
}

std::optional<KernEreignis> EreignisKanal::empfangen(std::chrono::milliseconds grenze) {
    std::unique_lock l(sperre_);
    if (!cv_.wait_for(l, grenze, [&] { return !warteschlange_.empty(); }))
        return std::nullopt;
    KernEreignis e = std::move(warteschlange_.front());
    warteschlange_.pop_front();
    return e;
}

AnfrageVerteiler& verteiler() {
    static AnfrageVerteiler v;
    return v;
}

std::variant<KernSchnittstelle*, std::string> tabelle() {
    const main::KernZelle& zelle = main::kern_verbinden();
    if (const auto* text = std::get_if<std::string>(&zelle))
        return *text;
    return std::get<std::unique_ptr<KernSchnittstelle>>(zelle).get();
}

LadeZustand& zustand_intern() {
    return lade_zustand;
}
std::mutex& zustand_sperre_intern() {
    return zustand_sperre;
}

void ereignis_verteilen(AnfrageVerteiler& v, const KernEreignis& e) {
    std::lock_guard l(v.sperre);
    const bool an_alle =
        e.art == KernEreignis::Art::beendet || (e.art == KernEreignis::Art::fehler && e.id.empty());
    if (an_alle) {
        for (auto& [id, kanal] : v.kanaele)
            kanal->senden(e);
        return;
    }
    if (e.art == KernEreignis::Art::token || e.art == KernEreignis::Art::fertig ||
        e.art == KernEreignis::Art::fehler) {
        auto it = v.kanaele.find(e.id);
        if (it != v.kanaele.end())
            it->second->senden(e);
    }
}

void ereignis_verbuchen(const KernEreignis& e) {
    std::optional<KartenAnspruch> freigabe; // released after the lock
    {
        std::lock_guard l(zustand_sperre);
        LadeZustand& z = lade_zustand;
        if (e.art == KernEreignis::Art::geladen) {
            z.zustand = "geladen";
            zuletzt_geladen = z.koerper;
            z.dauer = z.start ? std::optional<uint64_t>(ms_seit(*z.start)) : std::nullopt;
        } else if (e.art == KernEreignis::Art::fehler && e.id.empty()) {
            z.zustand = "fehler";
            z.fehler = e.text.empty() ? fmt::format("Fehler {}", e.code) : e.text;
        } else if (e.art == KernEreignis::Art::beendet) {
            freigabe = std::move(z.belegung);
            z.belegung.reset();
            if (z.zustand != "fehler") {
                z.zustand.clear();
                z.modell.clear();
                z.karten.clear();
            }
        }
    }
}

std::optional<json> zuletzt_geladen_koerper() {
    std::lock_guard l(zustand_sperre);
    return zuletzt_geladen;
}

void wache_anbinden_einmal() {
    static std::once_flag einmal;
    std::call_once(einmal, [] {
        WachenAnbindung a;
        a.lade_blick = [] {
            LadeBlick b;
            std::lock_guard l(zustand_sperre);
            b.aktiv = lade_zustand.zustand == "laedt" || lade_zustand.zustand == "geladen";
            for (const auto& [hip, bus] : lade_zustand.paare) {
                b.busse.push_back(bus);
                b.karten.emplace_back(static_cast<uint32_t>(hip), bus);
            }
            return b;
        };
        a.entladen = [] { (void)entladen(); };
        a.gestoppt = [](const std::string& grund) {
            std::lock_guard l(zustand_sperre);
            lade_zustand.zustand = "fehler";
            lade_zustand.fehler = grund;
        };
        wache_anbinden(std::move(a));
    });
}

void rueckruf(const KernEreignis& e) {
    ereignis_verteilen(verteiler(), e);
    ereignis_verbuchen(e);
}

EngineAntwort entladen() {
    auto tabelle = engine_kern::tabelle();
    if (auto* fehler = std::get_if<std::string>(&tabelle))
        return fehler_antwort(503, "Engine nicht installiert: " + *fehler);
    KernSchnittstelle& k = *std::get<KernSchnittstelle*>(tabelle);
    const int32_t code = k.f.entladen();
    if (code != 0) {
        KernFehler f = fehler_aus_code(k, code);
        if (!f.text.empty())
            return fehler_antwort(409, f.text);
    }
    LadeZustand alt;
    {
        std::lock_guard l(zustand_sperre);
        std::swap(alt, lade_zustand);
    }
    return EngineAntwort{200, json{{"ok", true}}};
}

void beim_beenden_entladen() {
    if (!engine_api::bibliothek_gewaehlt())
        return;
    bool aktiv;
    {
        std::lock_guard l(zustand_sperre);
        aktiv = lade_zustand.zustand == "laedt" || lade_zustand.zustand == "geladen" ||
                lade_zustand.belegung.has_value();
    }
    if (!aktiv)
        return;
    std::fputs("engine: App endet – Modell wird vorher entladen\n", stderr);
    EngineAntwort a = entladen();
    if (a.status != 200) {
        auto f = a.koerper.find("fehler");
        const std::string text = f != a.koerper.end() && f->is_string() ? f->get<std::string>() : "Fehler";
        std::fputs(fmt::format("engine: Entladen beim Beenden: {}\n", text).c_str(), stderr);
    }
}

json laden_status() {
    std::lock_guard l(zustand_sperre);
    const LadeZustand& z = lade_zustand;
    json dauer;
    if (z.dauer)
        dauer = *z.dauer;
    else if (z.start && z.zustand == "laedt")
        dauer = ms_seit(*z.start);
    return json{{"zustand", z.zustand.empty() ? "leer" : z.zustand},
                {"modell", z.modell.empty() ? json() : json(z.modell)},
                {"karten", z.karten},
                {"kontext", z.kontext == 0 ? json() : json(z.kontext)},
                {"tensor_parallel", z.tensor_parallel},
                {"dauerMs", std::move(dauer)},
                {"fehler", z.fehler.empty() ? json() : json(z.fehler)}};
}

std::vector<ModellEintrag> modelle_auflisten() {
    const auto ordner = lokale_engine::ki_pfade().modelle;
    if (auto fehler = modellordner_anlegen(ordner))
        std::fputs(fmt::format("engine: {}\n", *fehler).c_str(), stderr);
    return modelldateien_suchen(ordner);
}

json modelle_antwort() {
    std::string geladen;
    {
        std::lock_guard l(zustand_sperre);
        if (lade_zustand.zustand == "geladen")
            geladen = lade_zustand.modell;
    }
    json daten = json::array();
    for (const ModellEintrag& m : modelle_auflisten())
        daten.push_back(json{{"id", m.name},
                             {"object", "model"},
                             {"bytes", m.groesse},
                             {"ladbar", true},
                             {"geladen", !geladen.empty() && m.name == geladen}});
    return json{{"object", "list"}, {"data", std::move(daten)}};
}

// ---- status ---------------------------------------------------------------------------------------

json status_json() {
    std::vector<std::string> namen;
    for (const ModellEintrag& m : modelle_auflisten())
        namen.push_back(m.name);
    json stand = stand_aus_abbild(karten_abbild(), namen);
    const auto belegungen = belegungen_lesen(karten_belegungen());
    json* karten = stand.contains("karten") && stand["karten"].is_array() ? &stand["karten"] : nullptr;
    if (karten)
        for (json& k : *karten) {
            auto bus = k.find("bus");
            if (!k.is_object() || bus == k.end() || !bus->is_number_integer())
                continue;
            auto b = belegungen.find(bus->get<int64_t>());
            if (b != belegungen.end())
                k["belegung"] = json{{"wer", b->second.wer}, {"zweck", zweck_text(b->second.zweck)}};
        }
    wache_eintragen(stand);
    return stand;
}

json status_melden() {
    wache_starten();
    json stand = status_json();
    const bool online = stand.value("verbunden", false) == true;
    json modelle = json::array();
    if (online)
        for (const ModellEintrag& m : modelle_auflisten())
            modelle.push_back(json{{"id", m.name}, {"object", "model"}});
    auto grund = stand.find("grund");
    auto karten = stand.find("karten");
    return json{{"typ", "engine.status"},
                {"kern", "bibliothek"},
                {"online", online},
                {"grund", grund != stand.end() ? *grund : json()},
                {"modelle", std::move(modelle)},
                {"status", {{"karten", karten != stand.end() ? *karten : json()}}}};
}

// ---- routing ---------------------------------------------------------------------------------------

namespace {

// Collects what the completion writes, for callers that take one status and one value.
struct Puffer : engine::text_anfrage::Verbindung {
    uint16_t status = 200;
    std::string koerper;
    void kopf_senden(uint16_t s, const std::string&) override { status = s; }
    void koerper_senden(const std::string& bytes) override { koerper += bytes; }
    bool weg() override { return false; }
};

} // namespace

EngineAntwort anfrage_bearbeiten(const std::string& methode, const std::string& pfad,
                                 const std::string& koerper) {
    const std::string p = pfad.substr(0, pfad.find('?'));
    if (methode == "POST" && p == "/v1/laden") {
        json wert = json::parse(koerper, nullptr, false);
        return laden(wert.is_discarded() ? json() : wert);
    }
    if (methode == "POST" && p == "/v1/entladen")
        return entladen();
    if (methode == "POST" && (p == "/v1/completions" || p == "/v1/chat/completions")) {
        Puffer puffer;
        chat_antworten(pfad, koerper, puffer);
        json wert = json::parse(puffer.koerper, nullptr, false);
        return EngineAntwort{puffer.status,
                             wert.is_discarded() ? text_antwort(std::move(puffer.koerper)) : std::move(wert)};
    }
    if (methode == "GET" && p == "/v1/laden")
        return EngineAntwort{200, laden_status()};
    if (methode == "GET" && p == "/v1/status")
        return EngineAntwort{200, status_json()};
    if (methode == "GET" && p == "/v1/pc")
        return EngineAntwort{200, pc_werte()};
    if (methode == "POST" && p == "/v1/zuletzt-laden")
        return zuletzt_laden();
    if (methode == "GET" && (p == "/v1/models" || p == "/models"))
        return EngineAntwort{200, modelle_antwort()};
    return fehler_antwort(404, "Diesen Pfad kennt die Engine nicht.");
}

} // namespace desktop::engine_kern
