// The engine texts of chats and the engine commands typed into a chat.
#include "erweiterungen/engine_befehle.hpp"

#include "db/db.hpp"
#include "engine/engine.hpp"
#include "ereignisse/ereignisse.hpp"
#include "lib/lib.hpp"
#include "modelle/modelle.hpp"
#include "verwaltung/verwaltung.hpp"
#include "zugang/zugang.hpp"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

namespace erweiterungen {

namespace {

// A JSON integer within the signed 64-bit range, as written (1.0 is none).
std::optional<int64_t> ganzzahl(const nlohmann::json& objekt, const char* feld) {
    auto it = objekt.find(feld);
    if (it == objekt.end())
        return std::nullopt;
    if (it->is_number_integer() && !it->is_number_unsigned())
        return it->get<int64_t>();
    if (it->is_number_unsigned() && it->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX))
        return static_cast<int64_t>(it->get<uint64_t>());
    return std::nullopt;
}

std::optional<double> zahl_feld(const nlohmann::json& objekt, const char* feld) {
    if (!objekt.is_object())
        return std::nullopt;
    auto it = objekt.find(feld);
    return it == objekt.end() ? std::nullopt : zahl_aus_wert(*it);
}

std::string prozent(double wert) {
    return fmt::format("{:.0f}", std::round(wert));
}

} // namespace

std::string zahl_mit_komma(double wert) {
    std::string text = fmt::format("{:.1f}", wert);
    std::replace(text.begin(), text.end(), '.', ',');
    return text;
}

std::string engine_stand_text(const nlohmann::json& status) {
    const auto g0 = zahl_feld(status, "grenzeGB");
    std::string liste;
    if (status.is_object())
        if (auto k = status.find("karten"); k != status.end() && k->is_array())
            for (const auto& karte : *k) {
                std::string name = "?";
                if (karte.is_object()) {
                    if (auto nr = ganzzahl(karte, "nr"))
                        name = std::to_string(*nr);
                    else if (auto bus = ganzzahl(karte, "bus"))
                        name = std::to_string(*bus);
                }
                std::string text = fmt::format("Karte {}: ", name);
                const auto b = zahl_feld(karte, "belegtGB");
                auto g = zahl_feld(karte, "gesamtGB");
                if (!g)
                    g = g0;
                if (b && g && *g > 0)
                    text += fmt::format("{} von {} GB belegt ({} %)", zahl_mit_komma(*b), zahl_mit_komma(*g),
                                        prozent(*b / *g * 100));
                else if (b)
                    text += fmt::format("{} GB belegt", zahl_mit_komma(*b));
                else
                    text += "kein Wert";
                auto t = zahl_feld(karte, "tempC");
                if (!t)
                    t = zahl_feld(karte, "temperatur");
                if (t)
                    text += fmt::format(", {} °C", zahl_mit_komma(*t));
                liste += "\n- " + text;
            }
    if (liste.empty())
        liste = "\n- Die Engine meldet keine Karten.";
    std::string modell = "Kein Modell geladen.";
    if (status.is_object())
        if (auto m = status.find("modell");
            m != status.end() && m->is_string() && !m->get_ref<const std::string&>().empty())
            modell = fmt::format("Modell geladen: {}.", m->get<std::string>());
    return "Grafikkarten:" + liste + "\n" + modell;
}

std::string pc_stand_text(const std::optional<nlohmann::json>& werte) {
    if (!werte)
        return "PC-Werte: der verbundene Rechner meldet keine (Engine aus oder kein /v1/pc).";
    const nlohmann::json& w = *werte;
    auto innen = [&](const char* aussen, const char* feld) -> std::optional<double> {
        if (!w.is_object())
            return std::nullopt;
        auto it = w.find(aussen);
        return it == w.end() ? std::nullopt : zahl_feld(*it, feld);
    };
    auto erstes = [](std::initializer_list<std::optional<double>> quellen) -> std::optional<double> {
        for (const auto& q : quellen)
            if (q)
                return q;
        return std::nullopt;
    };
    const auto temp = erstes({zahl_feld(w, "cpuTempC"), innen("cpu", "tempC"), zahl_feld(w, "cpu_temp")});
    const auto last = erstes({zahl_feld(w, "cpuLast"), innen("cpu", "last"), zahl_feld(w, "cpu_last")});
    const auto belegt = erstes({zahl_feld(w, "ramBelegtGB"), innen("ram", "belegtGB")});
    const auto gesamt = erstes({zahl_feld(w, "ramGesamtGB"), innen("ram", "gesamtGB")});
    std::vector<std::string> teile;
    if (temp)
        teile.push_back(fmt::format("CPU {} °C", zahl_mit_komma(*temp)));
    if (last)
        teile.push_back(fmt::format("CPU-Last {} %", prozent(*last)));
    if (belegt && gesamt)
        teile.push_back(fmt::format("RAM {} von {} GB", zahl_mit_komma(*belegt), zahl_mit_komma(*gesamt)));
    if (teile.empty())
        return "PC-Werte: keine bekannten Werte gemeldet.";
    return fmt::format("PC: {}.", fmt::join(teile, ", "));
}

bool nennt_bus3(std::string_view text) {
    std::string t = lib::klein_unicode(text);
    std::replace(t.begin(), t.end(), '-', ' ');
    std::replace(t.begin(), t.end(), '_', ' ');
    auto leer = [&](size_t i) { return i < t.size() && std::isspace(static_cast<unsigned char>(t[i])); };
    // A word boundary before `pos`: the character before it is no letter or digit.
    auto grenze_vor = [&](size_t pos) {
        if (pos == 0)
            return true;
        size_t i = pos - 1;
        while (i > 0 && (static_cast<unsigned char>(t[i]) & 0xC0) == 0x80)
            --i;
        return !lib::alnum_am(t, i);
    };
    for (std::string_view wort : {"bus", "karte", "gpu", "card"})
        for (size_t pos = t.find(wort); pos != std::string::npos; pos = t.find(wort, pos + 1)) {
            if (!grenze_vor(pos))
                continue;
            size_t i = pos + wort.size();
            while (leer(i))
                ++i;
            if (i < t.size() && t[i] == ':')
                ++i;
            while (leer(i))
                ++i;
            if (i < t.size() && t[i] == '3' && !lib::alnum_am(t, i + 1))
                return true;
        }
    return false;
}

} // namespace erweiterungen

namespace engine_befehle {

namespace {

bool enthaelt(const std::string& text, std::initializer_list<std::string_view> teile) {
    for (auto teil : teile)
        if (text.find(teil) != std::string::npos)
            return true;
    return false;
}

constexpr auto LESEN_GRENZE = std::chrono::seconds(3);
constexpr auto SCHALTEN_GRENZE = std::chrono::seconds(5);

// The rule of every model id sent to a load: no id can name a path on the engine's side.
bool modell_id_gueltig(std::string_view id) {
    return !id.empty() && lib::zeichen_zaehlen(id) <= 120 && std::all_of(id.begin(), id.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-';
    });
}

} // namespace

std::optional<std::string> befehl_erkennen(std::string_view eingabe) {
    const std::string text = lib::klein_unicode(eingabe);
    bool engine_genannt = false;
    if (enthaelt(text, {"engine", "modell"})) {
        if (enthaelt(text, {"entlad", "unload", "ausladen", "freigeben"}))
            return "entladen";
        if (enthaelt(text, {"laden", "lade ", "load"}) || text.starts_with("lade"))
            return "laden";
        engine_genannt = true;
    }
    if (enthaelt(text, {"cpu", "prozessor", "warm", "temperatur", "heiß", "heiss"}))
        return "cpu";
    if (enthaelt(text, {"karte", "gpu", "grafik", "vram", "speicher"}))
        return "karten";
    if (engine_genannt && enthaelt(text, {"status", "stand", "läuft", "bereit", "wie geht"}))
        return "stand";
    return std::nullopt;
}

std::optional<nlohmann::json> engine_holen(const ereignisse::ServerZustand& zustand, std::string_view pfad) {
    auto antwort =
        direkt_modus::engine_anfrage(zustand, LESEN_GRENZE, std::string(), pfad, false, std::nullopt);
    if (!antwort || antwort->status < 200 || antwort->status > 299)
        return std::nullopt;
    return std::move(antwort->wert);
}

Ergebnis engine_stand(const ereignisse::ServerZustand& zustand, const std::string& was) {
    std::optional<std::string> pc_url;
    {
        auto db = zustand.db();
        if (auto wert = db::einstellung_lesen(db.verbindung(), "engine.pc_url");
            wert && !lib::trimmen_unicode(*wert).empty())
            pc_url = std::move(wert);
    }
    const auto status = engine_holen(zustand, "/v1/status");
    std::optional<nlohmann::json> pc;
    if (was != "karten") {
        if (pc_url) {
            modelle::HttpAnfrage anfrage;
            anfrage.methode = "GET";
            anfrage.url = *pc_url;
            auto antwort = modelle::http_holen(anfrage, LESEN_GRENZE);
            if (antwort.ausgang == modelle::HttpHolen::Ausgang::fertig && antwort.status >= 200 &&
                antwort.status <= 299) {
                auto wert = nlohmann::json::parse(antwort.koerper, nullptr, false);
                if (!wert.is_discarded())
                    pc = std::move(wert);
            }
        } else {
            pc = engine_holen(zustand, "/v1/pc");
        }
    }
    if (!status) {
        if (was == "cpu" && pc)
            return {true, erweiterungen::pc_stand_text(pc)};
        return {false, "Die ZELTA Engine ist gerade nicht erreichbar (PC aus oder Engine nicht gestartet)."};
    }
    if (was == "cpu")
        return {true, erweiterungen::pc_stand_text(pc)};
    if (was == "karten")
        return {true, erweiterungen::engine_stand_text(*status)};
    return {true, erweiterungen::engine_stand_text(*status) + "\n" + erweiterungen::pc_stand_text(pc)};
}

Ergebnis engine_schalten(const ereignisse::ServerZustand& zustand, const std::string& aktion,
                         const std::optional<std::string>& modell) {
    std::string pfad;
    nlohmann::json koerper = nlohmann::json::object();
    std::string name;
    if (aktion == "entladen") {
        pfad = "/v1/entladen";
    } else if (aktion == "laden") {
        if (modell)
            name = lib::trimmen_unicode(*modell);
        if (name.empty()) {
            auto db = zustand.db();
            const auto liste = modelle::modelle_fuer_anbieter(db.verbindung(), "engine");
            name = liste.empty() ? "qwen3.8-27b" : liste.front();
        }
        if (!modelle::ist_quantisiert(name) || erweiterungen::nennt_bus3(name))
            return {false, "Nur Q6 und darunter, und nie Bus 3 (Spielkarte)."};
        if (!modell_id_gueltig(name))
            return {false, "Modellname ungültig (1–120 Zeichen: Buchstaben, Ziffern, . _ -)."};
        pfad = "/v1/laden";
        koerper["modell"] = name;
    } else {
        return {false, "aktion: laden oder entladen."};
    }
    auto antwort = direkt_modus::engine_anfrage(zustand, SCHALTEN_GRENZE, std::string(), pfad, true, koerper);
    if (!antwort)
        return {false, "Die ZELTA Engine ist gerade nicht erreichbar."};
    if (antwort->status >= 200 && antwort->status <= 299) {
        if (aktion == "entladen")
            return {true, "Engine entlädt das Modell, der Grafikspeicher wird frei."};
        std::string stand = "laedt";
        if (antwort->wert.is_object())
            if (auto s = antwort->wert.find("status"); s != antwort->wert.end() && s->is_string())
                stand = s->get<std::string>();
        return {true, fmt::format("Engine lädt {} ({}).", name, stand)};
    }
    std::string grund = "unbekannt";
    if (antwort->wert.is_object())
        if (auto f = antwort->wert.find("fehler"); f != antwort->wert.end() && f->is_string())
            grund = lib::zeichen_anfang(f->get_ref<const std::string&>(), 200);
    return {false, fmt::format("Engine lehnt ab ({}): {}", antwort->status, grund)};
}

http::Antwort befehl(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    const auto wer = sitzung::sitzung_pruefen(anfrage, zustand);
    const auto koerper = http::json_koerper(anfrage);
    const auto& objekt = lib::json_objekt(koerper);
    const std::string text = lib::text_feld(objekt, "text");
    const bool bestaetigt = lib::wahr_feld_opt(objekt, "bestaetigt").value_or(false);
    const auto art = befehl_erkennen(text);
    if (!art)
        return http::Antwort::json({{"art", "unbekannt"}});
    bool erlaubt;
    {
        auto db = zustand.db();
        erlaubt = direkt_modus::engine_erlaubt(db, wer.konto.id, wer.konto.hauptnutzer);
    }
    if (!erlaubt)
        throw lib::Fehler(403, "engine_nur_owner",
                          "Die ZELTA Engine ist nur für den Hauptnutzer freigegeben.");
    if (*art == "stand" || *art == "cpu" || *art == "karten") {
        auto ergebnis = engine_stand(zustand, *art);
        if (!ergebnis.ok)
            throw lib::Fehler(503, "engine_aus", std::move(ergebnis.text));
        return http::Antwort::json({{"art", *art}, {"ok", true}, {"text", std::move(ergebnis.text)}});
    }
    if (!wer.konto.hauptnutzer)
        throw lib::Fehler(403, "engine_nur_owner", "Laden und Entladen darf nur der Hauptnutzer.");
    if (erweiterungen::nennt_bus3(text))
        throw lib::fehler_ungueltig("engine_bus3", "Bus 3 ist die Spielkarte und wird nie benutzt.");
    if (!bestaetigt)
        return http::Antwort::json(
            {{"art", *art},
             {"braucht_bestaetigung", true},
             {"text", *art == "laden" ? "Engine wirklich laden?" : "Engine wirklich entladen?"}});
    {
        // Written before the engine is asked: a confirmed command that then fails still leaves its row.
        auto db = zustand.db();
        verwaltung::protokollieren(db.verbindung(), wer.konto.id, wer.konto.id, "engine_" + *art,
                                   std::nullopt, std::nullopt);
    }
    auto ergebnis = engine_schalten(zustand, *art, std::nullopt);
    if (!ergebnis.ok)
        throw lib::Fehler(502, "engine_fehler", std::move(ergebnis.text));
    return http::Antwort::json({{"art", *art}, {"ok", true}, {"text", std::move(ergebnis.text)}});
}

} // namespace engine_befehle
