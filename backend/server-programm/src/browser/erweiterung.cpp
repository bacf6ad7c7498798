// The registry of the browser extension's links and the extension's state.
#include "browser/browser.hpp"

#include "bruecke/bruecke.hpp"
#include "db/db.hpp"
#include "ereignisse/ereignisse.hpp"
#include "lib/lib.hpp"

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace browser_ext {

namespace {

using json = nlohmann::json;

constexpr const char* NICHT_VERBUNDEN =
    "Die Browser-Erweiterung „Zelta PC-Zugriff“ ist nicht verbunden. Der Nutzer wird gefragt, sie zu "
    "installieren; danach noch einmal versuchen.";

struct Link {
    uint64_t nummer = 0;
    uint64_t stempel = 0; // grows with each registration and use; the highest is the newest
    std::string browser, version, geraet;
    std::string kennung; // app-local links: 4 hex digits for names of links without a device name
    std::string adresse; // PC links: the client address of the link's request
    std::shared_ptr<http::WsAusgang> sender;
};

// What a waiting command sees: its answer, the end of its link, or its time running out.
struct Warten {
    std::mutex mutex;
    std::condition_variable wecker;
    std::optional<json> antwort;
    bool abgebrochen = false, abgelaufen = false;

    template <class F> void setzen(F f) {
        {
            std::lock_guard sperre(mutex);
            f(*this);
        }
        wecker.notify_all();
    }
};

// The registry's end of a wait: dropped without an answer (the link ended, a newer entry took its
// id), it wakes the waiter as broken off.
class Slot {
  public:
    explicit Slot(std::shared_ptr<Warten> w) : w_(std::move(w)) {}
    Slot(Slot&& o) noexcept : w_(std::move(o.w_)) {}
    Slot& operator=(Slot&& o) noexcept {
        if (this != &o) {
            abbrechen();
            w_ = std::move(o.w_);
        }
        return *this;
    }
    ~Slot() { abbrechen(); }
    void liefern(json antwort) {
        if (auto w = std::exchange(w_, nullptr))
            w->setzen([&](Warten& x) { x.antwort = std::move(antwort); });
    }

  private:
    void abbrechen() {
        if (auto w = std::exchange(w_, nullptr))
            w->setzen([](Warten& x) { x.abgebrochen = true; });
    }
    std::shared_ptr<Warten> w_;
};

// A command waiting for its answer: the link it went over and the slot of the answer.
struct Offen {
    uint64_t nummer = 0;
    Slot antwort;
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
    slot.liefern(std::move(antwort));
}

void offene_verwerfen(Offene& offene, uint64_t nummer) {
    std::erase_if(offene, [&](const auto& paar) { return paar.second.nummer == nummer; });
}

// Puts the command into the link's queue and enters it as pending in one hold of the lock, so that
// neither its answer nor the link's end can slip in between; false when the link has ended.
bool eintragen(Offene& offene, Link& link, const std::string& id, const json& befehl,
               const std::shared_ptr<Warten>& warten) {
    if (!link.sender || !link.sender->senden(befehl.dump()))
        return false;
    offene.insert_or_assign(id, Offen{link.nummer, Slot(warten)});
    return true;
}

enum class Ausgang { antwort, abgebrochen, abgelaufen };

// Waits for the slot; an answer that is there counts even when the time ran out as well.
Ausgang abwarten(Warten& w, json& antwort) {
    std::unique_lock sperre(w.mutex);
    w.wecker.wait(sperre, [&] { return w.antwort || w.abgebrochen || w.abgelaufen; });
    if (w.antwort) {
        antwort = std::move(*w.antwort);
        return Ausgang::antwort;
    }
    return w.abgebrochen ? Ausgang::abgebrochen : Ausgang::abgelaufen;
}

// The time limit runs on the given clock and is set before the command leaves, so a hand clock
// moved on as soon as the extension saw the command cannot miss it.
std::shared_ptr<Warten> warten_mit_frist(lib::Uhr& uhr, std::chrono::milliseconds frist) {
    auto w = std::make_shared<Warten>();
    uhr.nach(frist, [schwach = std::weak_ptr<Warten>(w)] {
        if (auto x = schwach.lock())
            x->setzen([](Warten& y) { y.abgelaufen = true; });
    });
    return w;
}

// Which link a command goes over and where its pending entry lives; chosen under the registry's lock.
struct Wahl {
    Link* link = nullptr;
    Offene* offene = nullptr;
};

// Sends the command (its "id" set) over the link `waehlen` picks and waits for the outcome; none
// when nothing was picked or the link's queue is closed. The lock is held for the choice, the
// send and the entry, and again for the removal, never while waiting.
std::optional<std::pair<Ausgang, json>> uebermitteln(std::mutex& mutex, const std::function<Wahl()>& waehlen,
                                                     const std::function<Offene*()>& offene_nachher,
                                                     const json& befehl, const std::string& id, lib::Uhr& uhr,
                                                     std::chrono::milliseconds frist) {
    auto w = warten_mit_frist(uhr, frist);
    {
        std::lock_guard sperre(mutex);
        Wahl wahl = waehlen();
        if (!wahl.link || !eintragen(*wahl.offene, *wahl.link, id, befehl, w))
            return std::nullopt;
    }
    json antwort;
    const Ausgang ausgang = abwarten(*w, antwort);
    std::lock_guard sperre(mutex);
    if (Offene* o = offene_nachher())
        o->erase(id);
    return std::pair<Ausgang, json>{ausgang, std::move(antwort)};
}

std::optional<json> nur_antwort(std::optional<std::pair<Ausgang, json>> e) {
    if (!e || e->first != Ausgang::antwort)
        return std::nullopt;
    return std::move(e->second);
}

// The account's pending entries after a wait, when the account still has a record.
std::function<Offene*()> konto_offene(KontoRegister& r, const std::string& konto_id) {
    return [&r, &konto_id]() -> Offene* {
        auto it = r.konten.find(konto_id);
        return it == r.konten.end() ? nullptr : &it->second.offene;
    };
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

// The words of a name, lower-cased: runs of letters and digits.
std::vector<std::string> woerter(std::string_view text) {
    const std::string klein = lib::klein_unicode(text);
    std::vector<std::string> aus;
    std::string wort;
    for (size_t i = 0; i < klein.size();) {
        const auto c = static_cast<unsigned char>(klein[i]);
        const size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
        if (lib::alnum_am(klein, i))
            wort.append(klein, i, n);
        else if (!wort.empty())
            aus.push_back(std::exchange(wort, {}));
        i += n;
    }
    if (!wort.empty())
        aus.push_back(std::move(wort));
    return aus;
}

// Whether the wanted word stands in `name` as a whole word ("büro" in "Büro-PC", not in "Bürokratie").
bool enthaelt_wort(std::string_view name, std::string_view wort) {
    const auto w = woerter(name);
    return std::find(w.begin(), w.end(), wort) != w.end();
}

std::string klein_getrimmt(std::string_view text) {
    return lib::klein_unicode(lib::trimmen_unicode(text));
}

bool ascii_gleich(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto k = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
               return k(x) == k(y);
           });
}

std::string browser_wort(const Link& l) {
    return l.browser.empty() ? std::string("Browser") : l.browser;
}

std::string grundname(const Link& l) {
    return l.geraet.empty() ? browser_wort(l) + " " + l.kennung : l.geraet;
}

// The names of this computer's links in list order: the device name, without one browser and code;
// a device name that another link also shows (ASCII case ignored) gets browser and code added.
std::vector<std::string> anzeigenamen(const std::vector<Link>& links) {
    std::vector<std::string> aus;
    aus.reserve(links.size());
    for (size_t i = 0; i < links.size(); ++i) {
        const Link& l = links[i];
        std::string name = grundname(l);
        if (!l.geraet.empty())
            for (size_t j = 0; j < links.size(); ++j)
                if (j != i && ascii_gleich(grundname(links[j]), name)) {
                    name = l.geraet + " (" + browser_wort(l) + " " + l.kennung + ")";
                    break;
                }
        aus.push_back(std::move(name));
    }
    return aus;
}

std::string verbunden_liste(const std::vector<std::string>& namen) {
    std::string aus;
    for (const auto& n : namen)
        aus += (aus.empty() ? "" : ", ") + n;
    return aus;
}

// This computer's link for a wanted name, or why there is none: exact names (display name, device
// name, code) before whole words; without a name the one used or registered last.
std::variant<Link*, std::string> nicht_verbunden_text(std::vector<Link>& links,
                                                      const std::optional<std::string>& gesucht) {
    if (links.empty())
        return std::string(NICHT_VERBUNDEN);
    const std::string w = gesucht ? klein_getrimmt(*gesucht) : std::string();
    if (w.empty())
        return &*std::max_element(links.begin(), links.end(),
                                  [](const Link& a, const Link& b) { return a.stempel < b.stempel; });
    const auto namen = anzeigenamen(links);
    std::vector<Link*> treffer;
    for (size_t i = 0; i < links.size(); ++i)
        if (klein_getrimmt(namen[i]) == w || klein_getrimmt(links[i].geraet) == w ||
            lib::klein_unicode(links[i].kennung) == w)
            treffer.push_back(&links[i]);
    if (treffer.empty())
        for (size_t i = 0; i < links.size(); ++i)
            if (enthaelt_wort(klein_getrimmt(namen[i]), w))
                treffer.push_back(&links[i]);
    if (treffer.size() == 1)
        return treffer.front();
    const std::string name = lib::trimmen_unicode(*gesucht);
    if (treffer.empty())
        return fmt::format("Das Gerät „{}“ ist nicht verbunden. Verbunden: {}.", name,
                           verbunden_liste(namen));
    return fmt::format("„{}“ passt auf mehrere Geräte ({}). Bitte genauer angeben, z. B. mit der Kennung.",
                       name, verbunden_liste(namen));
}

// The display names of the links and the one of the link with this number.
std::pair<std::vector<std::string>, std::string> verbindung_name(const std::vector<Link>& links,
                                                                 uint64_t nummer) {
    auto namen = anzeigenamen(links);
    std::string name;
    for (size_t i = 0; i < links.size(); ++i)
        if (links[i].nummer == nummer)
            name = namen[i];
    return {std::move(namen), std::move(name)};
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
    auto& r = reg();
    auto waehlen = [&r] {
        auto it = std::max_element(r.lokal.begin(), r.lokal.end(),
                                   [](const Link& a, const Link& b) { return a.stempel < b.stempel; });
        if (it == r.lokal.end())
            return Wahl{};
        it->stempel = ++r.letzter_stempel;
        return Wahl{&*it, &r.lokal_offene};
    };
    return nur_antwort(uebermitteln(
        r.mutex, waehlen, [&r] { return &r.lokal_offene; }, befehl, id, lib::echte_uhr(), frist));
}

void lokal_fehler_setzen(std::string text) {
    auto& r = reg();
    std::lock_guard sperre(r.mutex);
    r.fehler = std::move(text);
}

void lokal_fehler_loeschen() {
    lokal_fehler_setzen({});
}

std::string lokal_fehler() {
    auto& r = reg();
    std::lock_guard sperre(r.mutex);
    return r.fehler;
}

bool erweiterung_da() {
    auto& r = reg();
    std::lock_guard sperre(r.mutex);
    return !r.lokal.empty();
}

NeuesteErweiterung neueste_erweiterung() {
    auto& r = reg();
    std::lock_guard sperre(r.mutex);
    NeuesteErweiterung aus;
    auto it = std::max_element(r.lokal.begin(), r.lokal.end(),
                               [](const Link& a, const Link& b) { return a.stempel < b.stempel; });
    if (it != r.lokal.end()) {
        aus.browser = it->browser;
        aus.version = it->version;
    }
    aus.namen = anzeigenamen(r.lokal);
    return aus;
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
    auto& r = kreg();
    auto waehlen = [&] {
        auto it = r.konten.find(konto_id);
        if (it == r.konten.end() || it->second.links.empty())
            return Wahl{};
        return Wahl{&it->second.links.back(), &it->second.offene};
    };
    return nur_antwort(
        uebermitteln(r.mutex, waehlen, konto_offene(r, konto_id), befehl, id, lib::echte_uhr(), frist));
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
        auto neu = neueste_erweiterung();
        return {{"app", true},
                {"name", nullptr},
                {"zustand", erweiterung_zustand(zustand)},
                {"browser", neu.browser},
                {"version", neu.version},
                {"weg", "app"}};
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
        return std::pair<std::string, std::string>{erweiterung_zustand(zustand), NICHT_VERBUNDEN};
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

namespace {

constexpr std::chrono::seconds LINK_FRIST{40};
constexpr std::chrono::seconds BRUECKE_FRIST{50};

bool ist_tabs(const json& befehl) {
    const auto wort = befehl.find("befehl");
    return wort != befehl.end() && wort->is_string() && *wort == "tabs";
}

// What came back from the extension, as the tool reads it.
Ergebnis auswerten(std::optional<std::pair<Ausgang, json>> e, std::string kein_link, bool tabs,
                   const std::vector<std::string>& namen, const std::string& gewaehlt) {
    if (!e)
        return kein_link;
    if (e->first == Ausgang::abgebrochen)
        return std::string("Verbindung zur Browser-Erweiterung abgebrochen.");
    if (e->first == Ausgang::abgelaufen)
        return std::string("Die Browser-Erweiterung antwortet nicht (40 s).");
    const json& antwort = e->second;
    const auto ok = antwort.find("ok");
    if (ok == antwort.end() || !ok->is_boolean() || !ok->get<bool>()) {
        const auto fehler = antwort.find("fehler");
        return fehler != antwort.end() && fehler->is_string()
                   ? fehler->get<std::string>()
                   : std::string("Fehler in der Browser-Erweiterung");
    }
    const auto erg = antwort.find("ergebnis");
    json ergebnis = erg == antwort.end() ? json(nullptr) : *erg;
    if (tabs)
        geraete_json(ergebnis, namen, gewaehlt);
    return ergebnis;
}

} // namespace

std::optional<uint64_t> verbindung_suchen(const std::vector<Kandidat>& kandidaten,
                                          const std::optional<std::string>& gesucht,
                                          const std::optional<std::string>& adresse) {
    const std::string w = gesucht ? klein_getrimmt(*gesucht) : std::string();
    if (!w.empty()) {
        for (auto it = kandidaten.rbegin(); it != kandidaten.rend(); ++it)
            if (klein_getrimmt(it->geraet) == w)
                return it->nummer;
        std::optional<uint64_t> treffer;
        for (const auto& k : kandidaten)
            if (enthaelt_wort(klein_getrimmt(k.geraet), w)) {
                if (treffer)
                    return std::nullopt;
                treffer = k.nummer;
            }
        return treffer;
    }
    if (!adresse)
        return std::nullopt;
    const std::string a = lib::trimmen_unicode(*adresse);
    if (a.empty() || a == "lokal")
        return std::nullopt;
    for (auto it = kandidaten.rbegin(); it != kandidaten.rend(); ++it)
        if (it->adresse == a)
            return it->nummer;
    return std::nullopt;
}

std::optional<uint64_t> verbindung_waehlen(const std::string& konto_id,
                                           const std::optional<std::string>& gesucht,
                                           const std::optional<std::string>& adresse) {
    auto& r = kreg();
    std::lock_guard sperre(r.mutex);
    auto it = r.konten.find(konto_id);
    if (it == r.konten.end())
        return std::nullopt;
    std::vector<Kandidat> kandidaten;
    for (const auto& l : it->second.links)
        kandidaten.push_back({l.geraet, l.nummer, l.adresse});
    return verbindung_suchen(kandidaten, gesucht, adresse);
}

void geraete_json(json& antwort, const std::vector<std::string>& namen, const std::string& gewaehlt) {
    if (!antwort.is_object())
        return;
    antwort["geraete"] = namen;
    antwort["gewaehlt"] = gewaehlt;
}

Ergebnis direkt_senden(lib::Uhr& uhr, json befehl) {
    std::optional<std::string> gesucht;
    if (auto g = befehl.find("geraet"); g != befehl.end()) {
        if (g->is_string())
            gesucht = g->get<std::string>();
        befehl.erase(g);
    }
    const std::string id = lib::zufall_kennung(8);
    befehl["id"] = id;
    const bool tabs = ist_tabs(befehl);
    std::vector<std::string> namen;
    std::string gewaehlt, kein_link = NICHT_VERBUNDEN;
    auto& r = reg();
    auto waehlen = [&]() -> Wahl {
        auto wahl = nicht_verbunden_text(r.lokal, gesucht);
        if (auto* text = std::get_if<std::string>(&wahl)) {
            kein_link = std::move(*text);
            return {};
        }
        Link* l = std::get<Link*>(wahl);
        l->stempel = ++r.letzter_stempel;
        if (tabs)
            std::tie(namen, gewaehlt) = verbindung_name(r.lokal, l->nummer);
        return {l, &r.lokal_offene};
    };
    auto e = uebermitteln(
        r.mutex, waehlen, [&r] { return &r.lokal_offene; }, befehl, id, uhr, LINK_FRIST);
    return auswerten(std::move(e), std::move(kein_link), tabs, namen, gewaehlt);
}

Ergebnis konto_senden(lib::Uhr& uhr, json befehl, const std::string& konto_id, uint64_t nummer) {
    befehl.erase("geraet");
    const std::string id = lib::zufall_kennung(8);
    befehl["id"] = id;
    const bool tabs = ist_tabs(befehl);
    std::vector<std::string> namen;
    std::string gewaehlt;
    auto& r = kreg();
    auto waehlen = [&]() -> Wahl {
        auto it = r.konten.find(konto_id);
        if (it == r.konten.end())
            return {};
        for (auto& l : it->second.links)
            if (l.nummer == nummer) {
                if (tabs) {
                    for (const auto& x : it->second.links)
                        namen.push_back(x.geraet.empty() ? x.browser : x.geraet);
                    gewaehlt = l.geraet.empty() ? l.browser : l.geraet;
                }
                return {&l, &it->second.offene};
            }
        return {};
    };
    auto e = uebermitteln(r.mutex, waehlen, konto_offene(r, konto_id), befehl, id, uhr, LINK_FRIST);
    return auswerten(std::move(e), NICHT_VERBUNDEN, tabs, namen, gewaehlt);
}

Ergebnis befehl_ausfuehren(lib::Uhr& uhr, json befehl, const std::optional<std::string>& konto_id,
                           const std::optional<std::string>& geraet, const std::optional<std::string>& ort) {
    std::optional<std::string> name;
    if (geraet)
        if (std::string t = lib::trimmen_unicode(*geraet); !t.empty())
            name = std::move(t);
    if (!konto_id) {
        if (name)
            befehl["geraet"] = *name;
        return direkt_senden(uhr, std::move(befehl));
    }
    if (auto gewaehlt = verbindung_waehlen(*konto_id, name, ort))
        return konto_senden(uhr, std::move(befehl), *konto_id, *gewaehlt);
    std::optional<uint64_t> neueste;
    {
        auto& r = kreg();
        std::lock_guard sperre(r.mutex);
        if (auto it = r.konten.find(*konto_id); it != r.konten.end() && !it->second.links.empty())
            neueste = it->second.links.back().nummer;
    }
    if (!name && neueste && !bruecke::geraet_name(*konto_id, std::nullopt))
        return konto_senden(uhr, std::move(befehl), *konto_id, *neueste);
    if (name)
        befehl["geraet"] = *name;
    auto antwort = bruecke::befehl_senden(*konto_id, name, "browser.befehl",
                                          json{{"befehl", std::move(befehl)}}, BRUECKE_FRIST);
    if (auto* a = std::get_if<json>(&antwort)) {
        auto erg = a->find("ergebnis");
        return erg == a->end() ? json(nullptr) : *erg;
    }
    return std::get<std::string>(std::move(antwort));
}

} // namespace browser_ext
