// The registry of the browser extension's links and the extension's state.
#include "browser/browser.hpp"

#include "bruecke/bruecke.hpp"
#include "db/db.hpp"
#include "ereignisse/ereignisse.hpp"
#include "lib/lib.hpp"

#include <algorithm>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

namespace browser_ext {

namespace {

using json = nlohmann::json;

struct Link {
    uint64_t nummer = 0;
    uint64_t stempel = 0; // grows with each registration and use; the highest is the newest
    std::string browser, version;
};

struct Register {
    std::mutex mutex;
    std::vector<Link> lokal;
    uint64_t letzte_nummer = 0;
    uint64_t letzter_stempel = 0;
    std::string fehler;
    // Account id -> its links, oldest first; the record stays when the last link goes.
    std::unordered_map<std::string, std::vector<Link>> konten;
};

Register& reg() {
    static Register r;
    return r;
}

void hallo_lesen(Link& l, const json& hallo) {
    auto text = [&](const char* name, size_t n) {
        if (!hallo.is_object())
            return std::string();
        auto it = hallo.find(name);
        return it != hallo.end() && it->is_string() ? lib::zeichen_anfang(it->get<std::string>(), n)
                                                    : std::string();
    };
    l.browser = text("browser", 30);
    l.version = text("version", 20);
}

bool einstellung_da(ereignisse::ServerZustand& zustand, const char* name) {
    try {
        auto db = zustand.db();
        return db::einstellung_lesen(db.verbindung(), name).has_value();
    } catch (const std::exception&) {
        return false;
    }
}

} // namespace

uint64_t lokal_anmelden() {
    auto& r = reg();
    std::lock_guard sperre(r.mutex);
    Link l;
    l.nummer = ++r.letzte_nummer;
    l.stempel = ++r.letzter_stempel;
    r.lokal.push_back(l);
    r.fehler.clear();
    return l.nummer;
}

void lokal_hallo(uint64_t nummer, const json& hallo) {
    auto& r = reg();
    std::lock_guard sperre(r.mutex);
    for (auto& l : r.lokal)
        if (l.nummer == nummer)
            hallo_lesen(l, hallo);
}

void lokal_abmelden(uint64_t nummer) {
    auto& r = reg();
    std::lock_guard sperre(r.mutex);
    std::erase_if(r.lokal, [&](const Link& l) { return l.nummer == nummer; });
}

void lokal_fehler_setzen(std::string text) {
    auto& r = reg();
    std::lock_guard sperre(r.mutex);
    r.fehler = std::move(text);
}

bool erweiterung_da() {
    auto& r = reg();
    std::lock_guard sperre(r.mutex);
    return !r.lokal.empty();
}

std::pair<std::string, std::string> neueste_erweiterung() {
    auto& r = reg();
    std::lock_guard sperre(r.mutex);
    auto it = std::max_element(r.lokal.begin(), r.lokal.end(),
                               [](const Link& a, const Link& b) { return a.stempel < b.stempel; });
    if (it == r.lokal.end())
        return {};
    return {it->browser, it->version};
}

std::string erweiterung_zustand(ereignisse::ServerZustand& zustand) {
    bool da = false, fehler = false;
    {
        auto& r = reg();
        std::lock_guard sperre(r.mutex);
        da = !r.lokal.empty();
        fehler = !r.fehler.empty();
    }
    if (da)
        return "verbunden";
    if (einstellung_da(zustand, "erweiterung_gesehen"))
        return fehler ? "fehler" : "getrennt";
    if (fehler)
        return "fehler";
    return einstellung_da(zustand, "erweiterung_vorbereitet") ? "wird_installiert" : "nicht_installiert";
}

uint64_t pc_anmelden(const std::string& konto_id) {
    auto& r = reg();
    std::lock_guard sperre(r.mutex);
    Link l;
    l.nummer = ++r.letzte_nummer;
    l.stempel = ++r.letzter_stempel;
    r.konten[konto_id].push_back(l);
    return l.nummer;
}

void pc_hallo(const std::string& konto_id, uint64_t nummer, const json& hallo) {
    auto& r = reg();
    std::lock_guard sperre(r.mutex);
    if (auto it = r.konten.find(konto_id); it != r.konten.end())
        for (auto& l : it->second)
            if (l.nummer == nummer)
                hallo_lesen(l, hallo);
}

bool pc_abmelden(const std::string& konto_id, uint64_t nummer) {
    auto& r = reg();
    std::lock_guard sperre(r.mutex);
    auto it = r.konten.find(konto_id);
    if (it == r.konten.end())
        return true;
    std::erase_if(it->second, [&](const Link& l) { return l.nummer == nummer; });
    return it->second.empty();
}

bool erweiterung_verbunden(const std::string& konto_id) {
    auto& r = reg();
    std::lock_guard sperre(r.mutex);
    auto it = r.konten.find(konto_id);
    return it != r.konten.end() && !it->second.empty();
}

std::pair<std::string, std::string> neueste_verbindung(const std::string& konto_id) {
    auto& r = reg();
    std::lock_guard sperre(r.mutex);
    auto it = r.konten.find(konto_id);
    if (it == r.konten.end() || it->second.empty())
        return {};
    return {it->second.back().browser, it->second.back().version};
}

json status_holen(ereignisse::ServerZustand& zustand, const std::string& konto_id) {
    auto name_json = [](const std::optional<std::string>& name) {
        return name ? json(*name) : json(nullptr);
    };
    if (zustand.konfig().art == "lokal") {
        auto [browser, version] = neueste_erweiterung();
        return {{"app", true},        {"name", nullptr},    {"zustand", erweiterung_zustand(zustand)},
                {"browser", browser}, {"version", version}, {"weg", "app"}};
    }
    if (erweiterung_verbunden(konto_id)) {
        auto [browser, version] = neueste_verbindung(konto_id);
        auto name = bruecke::geraet_name(konto_id, std::nullopt);
        return {{"app", name.has_value()}, {"name", name_json(name)}, {"zustand", "verbunden"},
                {"browser", browser},      {"version", version},      {"weg", "konto"}};
    }
    auto name = bruecke::geraet_name(konto_id, std::nullopt);
    if (!name)
        return {
            {"app", false}, {"name", nullptr}, {"zustand", "app_noetig"}, {"browser", ""}, {"version", ""}};
    auto antwort = bruecke::befehl_senden(konto_id, std::nullopt, "browser.status", json::object(),
                                          std::chrono::seconds(3));
    if (auto* a = std::get_if<json>(&antwort)) {
        auto wert = [&](const char* s) {
            auto it = a->find(s);
            return it == a->end() ? json(nullptr) : *it;
        };
        auto z = a->find("zustand");
        return {{"app", true},
                {"name", *name},
                {"zustand", z != a->end() && z->is_string() ? *z : json("fehler")},
                {"browser", wert("browser")},
                {"version", wert("version")},
                {"fehler", wert("fehler")},
                {"weg", "app"}};
    }
    const std::string& fehler = std::get<std::string>(antwort);
    if (fehler.find("Zeitlimit") != std::string::npos)
        return {
            {"app", true}, {"name", *name}, {"zustand", "app_veraltet"}, {"browser", ""}, {"version", ""}};
    return {{"app", true},   {"name", *name}, {"zustand", "fehler"},
            {"browser", ""}, {"version", ""}, {"fehler", fehler}};
}

std::optional<std::pair<std::string, std::string>> erweiterung_pruefen(ereignisse::ServerZustand& zustand,
                                                                       const std::string& konto_id,
                                                                       const std::string& adresse) {
    if (zustand.konfig().art == "lokal") {
        if (erweiterung_da())
            return std::nullopt;
        return std::pair<std::string, std::string>{
            erweiterung_zustand(zustand),
            "Die Browser-Erweiterung „Zelta PC-Zugriff“ ist nicht verbunden. Der Nutzer wird gefragt, sie zu "
            "installieren; danach noch einmal versuchen."};
    }
    const json status = status_holen(zustand, konto_id);
    std::string wort = "fehler";
    if (auto z = status.find("zustand"); z != status.end() && z->is_string())
        wort = z->get<std::string>();
    if (wort == "verbunden")
        return std::nullopt;
    std::string text;
    if (wort == "app_veraltet")
        text = "Die Zelta-App des Nutzers ist zu alt für den Browser-Zugriff. Der Nutzer wird auf " +
               adresse + " geführt, um die App zu aktualisieren; danach noch einmal versuchen.";
    else if (wort == "app_noetig")
        text = "Der PC des Nutzers ist nicht verbunden: Die Zelta-App läuft nicht oder ist nicht angemeldet. "
               "Der "
               "Nutzer wird auf " +
               adresse + " geführt, um App und Erweiterung einzurichten; danach noch einmal versuchen.";
    else
        text = "Die Browser-Erweiterung „Zelta PC-Zugriff“ ist am PC des Nutzers nicht verbunden. Der Nutzer "
               "wird auf " +
               adresse + " geführt, um sie zu installieren; danach noch einmal versuchen.";
    return std::pair<std::string, std::string>{std::move(wort), std::move(text)};
}

} // namespace browser_ext
