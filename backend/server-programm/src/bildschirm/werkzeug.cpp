// The screen tool on the machine the server runs on or, in a run on the user's PC, on that PC
// through its desktop app: photos reduced for the model with the mapping back to the screen, and
// input through the device layer.
#include "bildschirm/bildschirm.hpp"
#include "bildschirm/sitzung.hpp"

#include "basis/basis.hpp"
#include "bildschirm_aktionen.hpp"
#include "lib/lib.hpp"
#include "ton.hpp"

#include <cmath>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <png.h>

namespace bildschirm {

using nlohmann::json;

namespace {

Antwort fehler(std::string t) {
    return Antwort(std::in_place_index<1>, std::move(t));
}
Antwort gut(std::string t) {
    return Antwort(std::in_place_index<0>, std::move(t));
}

// The photo mapping per (account, device or run, chat): a photo of one chat never moves the clicks
// of another. Bounded: the oldest record goes first.
struct FotoTabelle {
    std::mutex mutex;
    std::map<std::string, std::pair<uint64_t, Ausschnitt>> eintraege;
    uint64_t zaehler = 0;
};
FotoTabelle& fotos() {
    static FotoTabelle t;
    return t;
}

int64_t saettigen(double w) {
    if (std::isnan(w))
        return 0;
    if (w >= 9.2233720368547758e18)
        return INT64_MAX;
    if (w <= -9.2233720368547758e18)
        return INT64_MIN;
    return static_cast<int64_t>(std::round(w));
}

// The integer rule of the tool's arguments: whole numbers as they are, floats rounded half away from
// zero and saturated, anything else absent.
std::optional<int64_t> zahl(const json& a, const char* key) {
    if (!a.is_object() || !a.contains(key))
        return std::nullopt;
    const json& w = a[key];
    if (w.is_number_unsigned())
        return w.get<uint64_t>() > uint64_t(INT64_MAX) ? INT64_MAX : w.get<int64_t>();
    if (w.is_number_integer())
        return w.get<int64_t>();
    if (w.is_number_float())
        return saettigen(w.get<double>());
    return std::nullopt;
}

std::string text(const json& a, const char* key) {
    return a.is_object() && a.contains(key) && a[key].is_string() ? a[key].get<std::string>() : std::string();
}

std::string schluessel(const Werkzeugkontext& k) {
    // Locally there is no device or run: the screen of this machine.
    return k.konto + '\x1f' + (k.pc ? k.pc->lauf : std::string()) + '\x1f' + k.chat;
}

// The device layer's answer text, or the given default.
std::string antwort_text(const json& antwort, const char* vorgabe) {
    return antwort.is_object() && antwort.contains("text") && antwort["text"].is_string()
               ? antwort["text"].get<std::string>()
               : std::string(vorgabe);
}

// An action of the device layer, here or on the run's PC; input actions stamp the tool's own input
// before and after.
std::variant<json, std::string> senden(const Werkzeugkontext& k, const json& objekt, bool eingabe) {
    if (eingabe)
        eigene_eingabe_merken();
    auto r = k.pc ? k.pc->aktion(objekt) : geraet::aktion_ausfuehren(objekt);
    if (eingabe)
        eigene_eingabe_merken();
    return r;
}

// The path of a file the tool writes under the work folder, its parent folders made; or the error.
std::variant<std::filesystem::path, std::string> ablage(const Werkzeugkontext& k, const std::string& name) {
    auto pfad = k.pfad_pruefen(name);
    if (pfad.index() == 1)
        return pfad;
    std::error_code e;
    std::filesystem::create_directories(std::get<0>(pfad).parent_path(), e);
    if (e)
        return std::variant<std::filesystem::path, std::string>(std::in_place_index<1>, e.message());
    return pfad;
}

Antwort datei_schreiben(const Werkzeugkontext& k, const std::string& name, const std::string& bytes) {
    if (k.pc) {
        if (auto f = k.pc->schreiben(name, bytes))
            return fehler(*f);
        return gut(name);
    }
    const auto pfad = ablage(k, name);
    if (auto* f = std::get_if<std::string>(&pfad))
        return fehler(*f);
    const auto& p = std::get<std::filesystem::path>(pfad);
    std::ofstream aus(p, std::ios::binary | std::ios::trunc);
    aus.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!aus.flush())
        return fehler(fmt::format("Datei {} nicht schreibbar.", name));
    return gut(name);
}

// A photo of the run's PC: the PNG the app sends and the region it reports, else the asked one.
std::variant<geraet::Foto, std::string> pc_foto(const Werkzeugkontext::PcLauf& pc,
                                                const std::optional<geraet::Bereich>& bereich) {
    using E = std::variant<geraet::Foto, std::string>;
    auto r = pc.foto(bereich ? geraet::bereich_json(*bereich) : json(nullptr));
    if (auto* f = std::get_if<std::string>(&r))
        return E(std::in_place_index<1>, std::move(*f));
    const json& a = std::get<json>(r);
    const std::string b64 =
        a.is_object() && a.contains("png") && a["png"].is_string() ? a["png"].get<std::string>() : "";
    auto png = basis::base64_lesen(b64);
    if (!png)
        return E(std::in_place_index<1>, "Gerät schickte kein gültiges Bild.");
    geraet::Foto f;
    f.png = std::move(*png);
    f.bereich = bereich.value_or(geraet::Bereich{0, 0, 0, 0});
    if (auto gemeldet =
            a.is_object() && a.contains("bereich") ? geraet::bereich_lesen(a["bereich"]) : std::nullopt)
        f.bereich = *gemeldet;
    return E(std::in_place_index<0>, std::move(f));
}

Antwort foto(const Werkzeugkontext& k, const json& a) {
    const int64_t anzahl = std::clamp<int64_t>(zahl(a, "anzahl").value_or(1), 1, 8);
    const int64_t abstand = std::clamp<int64_t>(zahl(a, "abstand_ms").value_or(500), 100, 5000);
    // The PC's monitors are not known here: without a window its photo shows what the app chooses.
    std::vector<geraet::MonitorInfo> monitore;
    if (!k.pc)
        if (auto m = geraet::monitore_lesen(); auto* l = std::get_if<std::vector<geraet::MonitorInfo>>(&m))
            monitore = std::move(*l);
    std::optional<geraet::Bereich> bereich;
    const json* monitor = a.is_object() && a.contains("monitor") ? &a["monitor"] : nullptr;
    if (monitor && monitor->is_string() && monitor->get<std::string>() == "alle") {
    } else if (a.is_object() && a.contains("fenster") && a["fenster"].is_number() && k.pc) {
        auto r = senden(k, {{"aktion", "fenster_foto"}, {"id", *zahl(a, "fenster")}}, false);
        if (auto* f = std::get_if<std::string>(&r))
            return fehler(*f);
        const json& antwort = std::get<json>(r);
        bereich = antwort.is_object() && antwort.contains("bereich")
                      ? geraet::bereich_lesen(antwort["bereich"])
                      : std::nullopt;
        if (!bereich)
            return fehler("Fenster nicht gefunden (fenster_liste zeigt die Nummern).");
    } else if (a.is_object() && a.contains("fenster") && a["fenster"].is_number()) {
        auto r = geraet::fenster_rechteck(static_cast<uint64_t>(*zahl(a, "fenster")));
        if (auto* f = std::get_if<std::string>(&r))
            return fehler(*f);
        bereich = std::get<geraet::Bereich>(r);
    } else if (!monitore.empty()) {
        auto m = geraet::monitor_waehlen(monitore, monitor);
        if (auto* f = std::get_if<std::string>(&m))
            return fehler(*f);
        bereich = std::get<geraet::MonitorInfo>(m).bereich;
    }
    const std::string datei = text(a, "datei");
    std::vector<std::string> namen;
    std::string zeile;
    for (int64_t i = 1; i <= anzahl; ++i) {
        auto aufnahme = k.pc ? pc_foto(*k.pc, bereich) : geraet::bildschirm_aufnehmen(bereich);
        if (auto* f = std::get_if<std::string>(&aufnahme))
            return fehler(*f);
        auto& f = std::get<geraet::Foto>(aufnahme);
        auto klein = bild_verkleinern(f.png, 1280);
        if (auto* t = std::get_if<std::string>(&klein))
            return fehler(*t);
        auto& [png, massstab] = std::get<std::pair<std::string, double>>(klein);
        uint32_t b = f.bereich.breite, h = f.bereich.hoehe;
        if (png.size() >= 24 && png.compare(0, 4, "\x89PNG") == 0) {
            auto be = [&](size_t o) {
                return (uint32_t(uint8_t(png[o])) << 24) | (uint32_t(uint8_t(png[o + 1])) << 16) |
                       (uint32_t(uint8_t(png[o + 2])) << 8) | uint8_t(png[o + 3]);
            };
            b = be(16);
            h = be(20);
        }
        letztes_foto_setzen(schluessel(k),
                            {massstab, f.bereich.x, f.bereich.y, f.bereich.breite, f.bereich.hoehe});
        const bool eigener = i == 1 && anzahl == 1 && !lib::trimmen(datei).empty();
        const std::string name =
            eigener ? datei : fmt::format("bilder/bildschirm-{}-{}.png", lib::zufall_kennung(3), i);
        if (auto r = datei_schreiben(k, name, png); r.index() == 1)
            return r;
        namen.push_back(name);
        zeile = fmt::format("Bild {}x{} Pixel = Bildschirm-Ausschnitt x={} y={} {}x{} (Maßstab {:.2f})", b, h,
                            f.bereich.x, f.bereich.y, f.bereich.breite, f.bereich.hoehe, massstab);
        if (i < anzahl)
            std::this_thread::sleep_for(std::chrono::milliseconds(abstand));
    }
    std::string liste;
    for (const auto& n : namen)
        liste += (liste.empty() ? "" : ", ") + n;
    return gut(
        fmt::format("Bildschirmfoto gespeichert: {}. {}. Klick-Koordinaten (x, y) sind Pixel in diesem "
                    "Bild. Mit dem Werkzeug lesen ansehen.",
                    liste, zeile));
}

Antwort zeigen(const Werkzeugkontext& k, const std::string& aktion, const json& a) {
    const auto x = zahl(a, "x"), y = zahl(a, "y");
    if (!x || !y)
        return fehler(fmt::format("{} braucht x und y (Pixel im letzten Foto).", aktion));
    const auto foto = letztes_foto(schluessel(k));
    if (!foto)
        return fehler(
            "Erst ein Foto machen (aktion foto): Klicks gehen nur in den Ausschnitt des letzten Fotos.");
    const int64_t sx = saettigen(double(*x) * foto->massstab) + foto->x;
    const int64_t sy = saettigen(double(*y) * foto->massstab) + foto->y;
    json objekt{{"aktion", aktion},
                {"doppelt", a.is_object() && a.contains("doppelt") && a["doppelt"] == true},
                {"freigabe", {foto->x, foto->y, foto->breite, foto->hoehe}},
                {"taste", a.is_object() && a.contains("taste") ? a["taste"] : json(nullptr)},
                {"x", sx},
                {"y", sy}};
    if (aktion == "scrollen")
        objekt["dy"] = zahl(a, "dy").value_or(-360);
    auto r = senden(k, objekt, true);
    if (auto* f = std::get_if<std::string>(&r))
        return fehler(*f);
    return gut(fmt::format("{} (Bildschirm {},{})", antwort_text(std::get<json>(r), "ok"), sx, sy));
}

} // namespace

void letztes_foto_setzen(const std::string& schluessel, const Ausschnitt& a) {
    auto& t = fotos();
    std::lock_guard l(t.mutex);
    t.eintraege[schluessel] = {++t.zaehler, a};
    if (t.eintraege.size() > 4096) {
        auto aeltester = t.eintraege.begin();
        for (auto it = t.eintraege.begin(); it != t.eintraege.end(); ++it)
            if (it->second.first < aeltester->second.first)
                aeltester = it;
        t.eintraege.erase(aeltester);
    }
}

std::optional<Ausschnitt> letztes_foto(const std::string& schluessel) {
    auto& t = fotos();
    std::lock_guard l(t.mutex);
    const auto it = t.eintraege.find(schluessel);
    if (it == t.eintraege.end())
        return std::nullopt;
    return it->second.second;
}

std::variant<std::pair<std::string, double>, std::string> bild_verkleinern(const std::string& png,
                                                                           uint32_t breite) {
    using E = std::variant<std::pair<std::string, double>, std::string>;
    png_image bild{};
    bild.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&bild, png.data(), png.size()))
        return E(std::in_place_index<1>, fmt::format("kein PNG: {}", bild.message));
    bild.format = PNG_FORMAT_BGRA;
    const uint32_t w = bild.width, h = bild.height;
    std::string pixel(PNG_IMAGE_SIZE(bild), '\0');
    if (!png_image_finish_read(&bild, nullptr, pixel.data(), 0, nullptr))
        return E(std::in_place_index<1>, fmt::format("kein PNG: {}", bild.message));
    if (w <= breite)
        return E(std::in_place_index<0>, std::pair{png, 1.0});
    const double f = double(w) / breite;
    const uint32_t h2 =
        static_cast<uint32_t>(std::max<int64_t>(1, std::min<int64_t>(saettigen(h / f), UINT32_MAX)));
    std::string aus(static_cast<size_t>(breite) * h2 * 4, '\0');
    for (uint32_t r = 0; r < h2; ++r) {
        const uint32_t y0 = static_cast<uint32_t>(std::floor(r * f));
        uint32_t y1 = static_cast<uint32_t>(std::min<double>(std::ceil((r + 1) * f), h));
        y1 = std::min(std::max(y1, y0 + 1), h);
        if (y0 >= y1)
            continue;
        for (uint32_t c = 0; c < breite; ++c) {
            const uint32_t x0 = static_cast<uint32_t>(std::floor(c * f));
            const uint32_t x1 = std::min(
                std::max(static_cast<uint32_t>(std::min<double>(std::ceil((c + 1) * f), w)), x0 + 1), w);
            uint64_t summe[4] = {0, 0, 0, 0};
            for (uint32_t yy = y0; yy < y1; ++yy) {
                const auto* p = reinterpret_cast<const uint8_t*>(pixel.data()) + (size_t(yy) * w + x0) * 4;
                for (uint32_t xx = x0; xx < x1; ++xx, p += 4)
                    for (int ch = 0; ch < 4; ++ch)
                        summe[ch] += p[ch];
            }
            const uint64_t n = std::max<uint64_t>(1, uint64_t(x1 - x0) * (y1 - y0));
            char* z = aus.data() + (size_t(r) * breite + c) * 4;
            for (int ch = 0; ch < 4; ++ch)
                z[ch] = static_cast<char>(summe[ch] / n);
        }
    }
    return E(std::in_place_index<0>, std::pair{win32::png_kodieren(aus, breite, h2), f});
}

// Records what this machine plays into a WAV file under the work folder and describes what was heard;
// the file stays for the agent.
Antwort ton(const Werkzeugkontext& k, const json& a) {
    if (k.pc)
        return fehler("Ton aufnehmen geht in Läufen auf dem PC noch nicht.");
    const int64_t sekunden = std::clamp<int64_t>(zahl(a, "sekunden").value_or(5), 1, 20);
    const std::string datei = text(a, "datei");
    const std::string name =
        lib::trimmen(datei).empty() ? fmt::format("ton/ton-{}.wav", lib::zufall_kennung(3)) : datei;
    const auto pfad = ablage(k, name);
    if (auto* f = std::get_if<std::string>(&pfad))
        return fehler(*f);
    const auto antwort = erweitert::ton_pruefen(std::get<std::filesystem::path>(pfad), uint32_t(sekunden));
    if (antwort.fehler)
        return fehler(antwort.text);
    return gut(fmt::format("Ton von {} s mitgeschnitten: {}. {}", sekunden, name, antwort.text));
}

Antwort lokal_ausfuehren(const Werkzeugkontext& k, const std::string& aktion, const json& a) {
    if (aktion == "foto")
        return foto(k, a);
    if (aktion == "ton")
        return ton(k, a);
    if (aktion == "klicken" || aktion == "scrollen")
        return zeigen(k, aktion, a);
    json objekt;
    const char* vorgabe = "ok";
    bool eingabe = false;
    if (aktion == "taste" || aktion == "tippen") {
        objekt = {{"aktion", aktion}};
        objekt[aktion == "taste" ? "taste" : "text"] = text(a, aktion == "taste" ? "taste" : "text");
        eingabe = true;
    } else if (aktion == "warten") {
        objekt = {{"aktion", "warten"}, {"ms", zahl(a, "ms").value_or(1000)}};
        vorgabe = "gewartet";
    } else if (aktion == "programm") {
        objekt = {{"aktion", "programm_starten"}, {"befehl", text(a, "befehl")}};
        vorgabe = "gestartet";
    } else if (aktion == "fenster_liste") {
        objekt = {{"aktion", "fenster_liste"}};
        vorgabe = "[]";
    } else if (aktion == "fenster_fokus") {
        const auto id = zahl(a, "id");
        if (!id)
            return fehler("fenster_fokus braucht id (aus fenster_liste).");
        objekt = {{"aktion", "fenster_fokus"}, {"id", *id}};
    } else {
        return bildschirm_werkzeug(a);
    }
    auto r = senden(k, objekt, eingabe);
    if (auto* f = std::get_if<std::string>(&r))
        return fehler(*f);
    return gut(antwort_text(std::get<json>(r), vorgabe));
}

} // namespace bildschirm
