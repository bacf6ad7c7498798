// The registry of the browser extension's links and the extension's state.
#include "browser/browser.hpp"

#include "bruecke/bruecke.hpp"
#include "db/db.hpp"
#include "ereignisse/ereignisse.hpp"
#include "lib/lib.hpp"

#include <algorithm>
#include <future>
#include <memory>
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
    std::string browser, version, geraet;
    std::string kennung; // app-local links: 4 hex digits for names of links without a device name
    std::string adresse; // PC links: the client address of the link's request
    std::shared_ptr<http::WsAusgang> sender;
};

// A command waiting for its answer: the link it went over and the slot of the answer; dropping the
// slot wakes the waiter without one.
struct Offen {
    uint64_t nummer = 0;
    std::shared_ptr<std::promise<json>> antwort;
};
using Offene = std::unordered_map<std::string, Offen>;

struct KontoLinks {
    std::vector<Link> links; // oldest first
    Offene offene;
    uint64_t letzte_nummer = 0;
};

struct Register {
    std::mutex mutex;
    std::vector<Link> lokal;
    Offene lokal_offene;
    uint64_t letzte_nummer = 0;
    uint64_t letzter_stempel = 0;
    std::string fehler;
};

// The accounts' links have a lock of their own.
struct KontoRegister {
    std::mutex mutex;
    // Account id -> its links; the record stays when the last link goes.
    std::unordered_map<std::string, KontoLinks> konten;
};

Register& reg() {
    static Register r;
    return r;
}

KontoRegister& kreg() {
    static KontoRegister r;
    return r;
}

void hallo_lesen(Link& l, const json& hallo) {
    auto text = [&](const char* name) {
        if (!hallo.is_object())
            return std::string();
        auto it = hallo.find(name);
        return it != hallo.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    l.browser = lib::zeichen_anfang(text("browser"), 30);
    l.version = lib::zeichen_anfang(text("version"), 20);
    l.geraet = name_saeubern(text("geraet"));
}

void zustellen(Offene& offene, uint64_t nummer, const std::string& id, json antwort) {
    auto it = offene.find(id);
    if (it == offene.end() || it->second.nummer != nummer)
        return;
    auto slot = std::move(it->second.antwort);
    offene.erase(it);
    slot->set_value(std::move(antwort));
}

void offene_verwerfen(Offene& offene, uint64_t nummer) {
    std::erase_if(offene, [&](const auto& paar) { return paar.second.nummer == nummer; });
}

// Puts the command into the link's queue and enters it as pending in one hold of the lock, so that
// neither its answer nor the link's end can slip in between; the future of its answer.
std::optional<std::future<json>> eintragen(Offene& offene, Link& link, const std::string& id,
                                           const json& befehl) {
    auto slot = std::make_shared<std::promise<json>>();
    auto zukunft = slot->get_future();
    if (!link.sender || !link.sender->senden(befehl.dump()))
        return std::nullopt;
    offene[id] = Offen{link.nummer, std::move(slot)};
    return zukunft;
}

std::optional<json> abwarten(std::future<json>& zukunft, std::chrono::milliseconds frist) {
    if (zukunft.wait_for(frist) != std::future_status::ready)
        return std::nullopt;
    try {
        return zukunft.get();
    } catch (const std::future_error&) {
        return std::nullopt; // the link ended
    }
}

std::string befehl_id(json& befehl) {
    if (auto it = befehl.find("id"); it != befehl.end() && it->is_string())
        return it->get<std::string>();
    std::string id = lib::zufall_kennung(8);
    befehl["id"] = id;
    return id;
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

uint64_t lokal_anmelden(std::shared_ptr<http::WsAusgang> sender) {
    auto& r = reg();
    std::lock_guard sperre(r.mutex);
    Link l;
    l.nummer = ++r.letzte_nummer;
    l.stempel = ++r.letzter_stempel;
    l.kennung = lib::zufall_kennung(2);
    l.sender = std::move(sender);
    r.lokal.push_back(std::move(l));
    r.fehler.clear();
    return r.letzte_nummer;
}

void lokal_hallo(uint64_t nummer, const json& hallo) {
    auto& r = reg();
    std::lock_guard sperre(r.mutex);
    for (auto& l : r.lokal)
        if (l.nummer == nummer)
            hallo_lesen(l, hallo);
}

void lokal_antwort_zustellen(uint64_t nummer, const std::string& id, json antwort) {
    auto& r = reg();
    std::lock_guard sperre(r.mutex);
    zustellen(r.lokal_offene, nummer, id, std::move(antwort));
}

void lokal_abmelden(uint64_t nummer) {
    auto& r = reg();
    std::lock_guard sperre(r.mutex);
    std::erase_if(r.lokal, [&](const Link& l) { return l.nummer == nummer; });
    offene_verwerfen(r.lokal_offene, nummer);
}

std::optional<json> lokal_befehl(json befehl, std::chrono::milliseconds frist) {
    const std::string id = befehl_id(befehl);
    std::optional<std::future<json>> zukunft;
    auto& r = reg();
    {
        std::lock_guard sperre(r.mutex);
        auto it = std::max_element(r.lokal.begin(), r.lokal.end(),
                                   [](const Link& a, const Link& b) { return a.stempel < b.stempel; });
        if (it == r.lokal.end())
            return std::nullopt;
        it->stempel = ++r.letzter_stempel;
        zukunft = eintragen(r.lokal_offene, *it, id, befehl);
    }
    if (!zukunft)
        return std::nullopt;
    auto antwort = abwarten(*zukunft, frist);
    std::lock_guard sperre(r.mutex);
    r.lokal_offene.erase(id);
    return antwort;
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

uint64_t pc_anmelden(const std::string& konto_id, const std::string& adresse,
                     std::shared_ptr<http::WsAusgang> sender) {
    auto& r = kreg();
    std::lock_guard sperre(r.mutex);
    auto& k = r.konten[konto_id];
    Link l;
    l.nummer = ++k.letzte_nummer;
    l.adresse = adresse;
    l.sender = std::move(sender);
    k.links.push_back(std::move(l));
    return k.letzte_nummer;
}

void pc_hallo(const std::string& konto_id, uint64_t nummer, const json& hallo) {
    auto& r = kreg();
    std::lock_guard sperre(r.mutex);
    if (auto it = r.konten.find(konto_id); it != r.konten.end())
        for (auto& l : it->second.links)
            if (l.nummer == nummer)
                hallo_lesen(l, hallo);
}

void pc_antwort_zustellen(const std::string& konto_id, uint64_t nummer, const std::string& id, json antwort) {
    auto& r = kreg();
    std::lock_guard sperre(r.mutex);
    if (auto it = r.konten.find(konto_id); it != r.konten.end())
        zustellen(it->second.offene, nummer, id, std::move(antwort));
}

bool pc_abmelden(const std::string& konto_id, uint64_t nummer) {
    auto& r = kreg();
    std::lock_guard sperre(r.mutex);
    auto it = r.konten.find(konto_id);
    if (it == r.konten.end())
        return true;
    std::erase_if(it->second.links, [&](const Link& l) { return l.nummer == nummer; });
    offene_verwerfen(it->second.offene, nummer);
    return it->second.links.empty();
}

std::string pc_geraet(const std::string& konto_id, uint64_t nummer) {
    auto& r = kreg();
    std::lock_guard sperre(r.mutex);
    if (auto it = r.konten.find(konto_id); it != r.konten.end())
        for (const auto& l : it->second.links)
            if (l.nummer == nummer)
                return l.geraet;
    return {};
}

bool erweiterung_verbunden(const std::string& konto_id) {
    auto& r = kreg();
    std::lock_guard sperre(r.mutex);
    auto it = r.konten.find(konto_id);
    return it != r.konten.end() && !it->second.links.empty();
}

std::pair<std::string, std::string> neueste_verbindung(const std::string& konto_id) {
    auto& r = kreg();
    std::lock_guard sperre(r.mutex);
    auto it = r.konten.find(konto_id);
    if (it == r.konten.end() || it->second.links.empty())
        return {};
    return {it->second.links.back().browser, it->second.links.back().version};
}

std::optional<json> pc_befehl(const std::string& konto_id, json befehl, std::chrono::milliseconds frist) {
    const std::string id = befehl_id(befehl);
    std::optional<std::future<json>> zukunft;
    auto& r = kreg();
    {
        std::lock_guard sperre(r.mutex);
        auto it = r.konten.find(konto_id);
        if (it == r.konten.end() || it->second.links.empty())
            return std::nullopt;
        zukunft = eintragen(it->second.offene, it->second.links.back(), id, befehl);
    }
    if (!zukunft)
        return std::nullopt;
    auto antwort = abwarten(*zukunft, frist);
    std::lock_guard sperre(r.mutex);
    r.konten[konto_id].offene.erase(id);
    return antwort;
}

std::string name_saeubern(std::string_view name) {
    std::string aus;
    size_t behalten = 0;
    for (size_t i = 0; i < name.size() && behalten < 60;) {
        const auto c = static_cast<unsigned char>(name[i]);
        const size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
        if (c == ' ' || c == '-' || c == '.' || c == '_' || lib::alnum_am(name, i)) {
            aus.append(name.substr(i, n));
            ++behalten;
        }
        i += n;
    }
    return lib::trimmen_unicode(aus);
}

json konto_stand(db::Datenbank::Sperre& db, const std::string& konto_id) {
    std::string email;
    try {
        auto& s = db.sql("SELECT email FROM konten WHERE id=?1");
        s.bind(1, konto_id);
        if (s.executeStep() && s.getColumn(0).isText())
            email = s.getColumn(0).getString();
    } catch (const std::exception&) {
    }
    json geraete = json::array();
    for (const auto& g : bruecke::geraete_liste(konto_id))
        geraete.push_back({{"haupt", g.haupt}, {"name", g.name}});
    return {{"geraete", std::move(geraete)}, {"konto", std::move(email)}};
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
