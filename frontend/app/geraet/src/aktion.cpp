// The screen action executor: reads an action object, refuses input that would land in the wrong
// place, and only then presses, types, clicks or scrolls.
#include "bildschirm_aktionen.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <thread>

using json = nlohmann::json;

namespace geraet {

namespace {

using Antwort = std::variant<json, std::string>;

const char* const EIGENES_FENSTER =
    "Eingabe abgebrochen: vorne ist das ZELTA-OS-Fenster selbst (dort würde Text als Chat-Nachricht landen). "
    "Erst mit fenster_fokus das Zielfenster nach vorne holen und mit foto prüfen; Folgeschritte nicht blind "
    "ausführen.";

std::optional<int64_t> ganz(const json& a, const char* name) {
    if (!a.is_object())
        return std::nullopt;
    const auto it = a.find(name);
    if (it == a.end())
        return std::nullopt;
    if (it->is_number_unsigned())
        return it->get<uint64_t>() <= uint64_t(INT64_MAX) ? std::optional<int64_t>(it->get<int64_t>())
                                                          : std::nullopt;
    if (it->is_number_integer())
        return it->get<int64_t>();
    return std::nullopt;
}

std::string text(const json& a, const char* name) {
    if (!a.is_object())
        return {};
    const auto it = a.find(name);
    return it != a.end() && it->is_string() ? it->get<std::string>() : std::string();
}

json antwort(std::string t) {
    return json{{"text", std::move(t)}};
}

// The first n Unicode characters of a UTF-8 text.
std::string zeichen_kappen(const std::string& t, size_t n) {
    size_t i = 0, gezaehlt = 0;
    while (i < t.size() && gezaehlt < n) {
        ++i;
        while (i < t.size() && (static_cast<unsigned char>(t[i]) & 0xC0) == 0x80)
            ++i;
        ++gezaehlt;
    }
    return t.substr(0, i);
}

Antwort eingabe(const std::string& art, const json& a) {
    const auto x = ganz(a, "x"), y = ganz(a, "y");
    const bool punkt = x && y;
    if (art == "klicken") {
        if (!punkt)
            return std::string("klicken braucht x und y.");
        std::optional<Bereich> freigabe;
        if (a.is_object() && a.contains("freigabe"))
            freigabe = bereich_lesen(a["freigabe"]);
        if (auto f = klick_pruefen(*x, *y, freigabe))
            return *f;
    }
    const std::string taste_text = text(a, "taste");
    const auto chord = art == "taste" ? tastenkombination_lesen(taste_text) : std::nullopt;
    // The own window: where typed text would become a chat message.
    const bool am_punkt = (art == "klicken" || art == "scrollen") && punkt;
    const uint64_t vorne = fenster_vorne();
    const uint64_t pruefen =
        am_punkt ? fenster_am_punkt(static_cast<int32_t>(*x), static_cast<int32_t>(*y)).value_or(0) : vorne;
    if (ist_eigenes_fenster(pruefen)) {
        bool windows_taste = false;
        if (chord) {
            windows_taste = chord->haupttaste == 91 || chord->haupttaste == 92;
            for (uint16_t m : chord->modifikatoren)
                windows_taste = windows_taste || m == 91 || m == 92;
        }
        if (!windows_taste)
            return std::string(EIGENES_FENSTER);
    }
    if (const auto ziel = ganz(a, "ziel"))
        if (auto f = ziel_pruefen(static_cast<uint64_t>(*ziel), vorne))
            return *f;
    if (art == "taste" || art == "tippen") {
        const auto pw = passwortfeld_pruefen();
        if (const auto* f = std::get_if<std::string>(&pw))
            return *f;
        if (std::get<bool>(pw))
            return std::string("PAUSE:passwort");
    }
    if (art == "taste") {
        if (!chord)
            return "Taste „" + taste_text +
                   "“ unbekannt – nichts gedrückt. Bekannt: enter, tab, esc, win, win+r, ctrl+c, alt+tab, "
                   "f1–f12, Pfeile, Buchstaben/Ziffern mit ctrl/shift/alt/win.";
        if (auto f = tasten_senden(chord->modifikatoren, chord->haupttaste))
            return *f;
        return antwort("Taste " + taste_text);
    }
    if (art == "tippen") {
        const std::string t = text(a, "text");
        if (auto f = text_tippen(t))
            return *f;
        return antwort("getippt: " + t);
    }
    if (art == "klicken") {
        const bool doppelt = a.contains("doppelt") && a["doppelt"].is_boolean() && a["doppelt"].get<bool>();
        if (auto f = maus_klicken(static_cast<int32_t>(*x), static_cast<int32_t>(*y), taste_text == "rechts",
                                  doppelt))
            return *f;
        return antwort("Klick bei " + std::to_string(*x) + "," + std::to_string(*y));
    }
    const auto dy = ganz(a, "dy").value_or(-360);
    maus_scrollen(punkt ? std::optional<int32_t>(static_cast<int32_t>(*x)) : std::nullopt,
                  punkt ? std::optional<int32_t>(static_cast<int32_t>(*y)) : std::nullopt,
                  static_cast<int32_t>(dy));
    return antwort("gescrollt");
}

Antwort fenster_liste() {
    std::vector<MonitorInfo> monitore;
    if (auto m = monitore_lesen(); auto* l = std::get_if<std::vector<MonitorInfo>>(&m))
        monitore = std::move(*l);
    auto fenster = fenster_auflisten();
    if (auto* f = std::get_if<std::string>(&fenster))
        return *f;
    json liste = json::array();
    for (const auto& f : std::get<std::vector<FensterInfo>>(fenster))
        liste.push_back(fenster_json(f, monitore));
    return antwort(zeichen_kappen(liste.dump(-1, ' ', false, json::error_handler_t::replace), 4000));
}

} // namespace

std::variant<json, std::string> aktion_ausfuehren(const json& a) {
    const std::string art = text(a, "aktion");
    if (art == "warten") {
        auto ms = ganz(a, "ms");
        const int64_t dauer = ms && *ms >= 0 ? std::min<int64_t>(*ms, 10000) : 1000;
        std::this_thread::sleep_for(std::chrono::milliseconds(dauer));
        return antwort(std::to_string(dauer) + " ms gewartet");
    }
    if (art == "klicken" || art == "tippen" || art == "taste" || art == "scrollen")
        return eingabe(art, a);
    if (art == "fenster_liste")
        return fenster_liste();
    if (art == "fenster_fokus" || art == "fenster_foto") {
        const auto id = ganz(a, "id");
        if (!id)
            return art + " braucht id.";
        if (art == "fenster_fokus") {
            if (auto f = fenster_nach_vorn(static_cast<uint64_t>(*id)))
                return *f;
            return antwort("Fenster " + std::to_string(*id) + " ist vorne");
        }
        const auto r = fenster_rechteck(static_cast<uint64_t>(*id));
        if (const auto* f = std::get_if<std::string>(&r))
            return *f;
        json aus = antwort("Ansicht auf Fenster " + std::to_string(*id));
        aus["bereich"] = bereich_json(std::get<Bereich>(r));
        return aus;
    }
    if (art == "programm_starten") {
        auto r = programm_starten(text(a, "befehl"));
        if (!r.ok)
            return r.text;
        return antwort(std::move(r.text));
    }
    return "Aktion „" + art + "“ unbekannt.";
}

} // namespace geraet
