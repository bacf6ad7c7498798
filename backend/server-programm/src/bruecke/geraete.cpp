// The registry of connected desktop apps and their WebSocket link: registration, the hello, the
// device choice and queued messages.
#include "bruecke/bruecke.hpp"
#include "bruecke/register.hpp"

#include "db/db.hpp"
#include "engine/engine.hpp"
#include "ereignisse/ereignisse.hpp"
#include "laufzeit/laufzeit.hpp"
#include "lib/lib.hpp"
#include "zugang/zugang.hpp"

#include <algorithm>
#include <future>
#include <mutex>
#include <unordered_map>

#include <nlohmann/json.hpp>

namespace bruecke {

Register& reg() {
    static Register r;
    return r;
}

std::unique_lock<std::mutex> register_sperren() {
    return std::unique_lock(reg().mutex);
}

bool stand_frisch(const EngineMeldung& m, std::chrono::steady_clock::time_point jetzt) {
    return jetzt < m.empfangen ||
           std::chrono::duration_cast<std::chrono::seconds>(jetzt - m.empfangen).count() < 60;
}

namespace {

// The computer-use runs that run now: run id -> (account, how to stop it).
struct BedienLaeufe {
    std::mutex mutex;
    std::unordered_map<std::string, std::pair<std::string, std::function<void()>>> laeufe;
};

BedienLaeufe& bedien_laeufe() {
    static BedienLaeufe b;
    return b;
}

// The compared form of a name: trimmed, lower-cased by Unicode rules.
std::string vergleichsform(std::string_view text) {
    return lib::klein_unicode(lib::trimmen_unicode(text));
}

// Words: maximal runs of letters and digits of any script.
std::vector<std::string> woerter(std::string_view text) {
    std::vector<std::string> liste;
    size_t i = 0;
    while (i < text.size()) {
        size_t laenge = std::max<size_t>(1, lib::utf8_folge(text.substr(i)));
        if (lib::alnum_am(text, i)) {
            size_t anfang = i;
            while (i < text.size() && lib::alnum_am(text, i))
                i += std::max<size_t>(1, lib::utf8_folge(text.substr(i)));
            liste.emplace_back(text.substr(anfang, i - anfang));
        } else {
            i += laenge;
        }
    }
    return liste;
}

std::optional<std::string> text_oder_nichts(const nlohmann::json& objekt, const char* schluessel) {
    auto it = objekt.find(schluessel);
    if (it == objekt.end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

void geraet_eintragen(ereignisse::ServerZustand& zustand, const std::string& konto_id,
                      const std::string& geraet, const std::string& name, const std::string& version,
                      const std::string& plattform, bool haupt) {
    try {
        auto db = zustand.db();
        auto& s = db.sql(
            "INSERT INTO geraete_status_geraet(konto_id, geraet, verbunden, name, version, plattform, haupt, "
            "seit, zuletzt_at) VALUES (?1, ?2, 1, ?3, ?4, ?5, ?6, ?7, ?7) ON CONFLICT(konto_id, geraet) DO "
            "UPDATE SET verbunden=1, name=excluded.name, version=excluded.version, "
            "plattform=excluded.plattform, haupt=excluded.haupt, seit=excluded.seit, "
            "zuletzt_at=excluded.zuletzt_at");
        s.bind(1, konto_id);
        s.bind(2, geraet);
        s.bind(3, lib::zeichen_anfang(name, 60));
        s.bind(4, lib::zeichen_anfang(version, 60));
        s.bind(5, lib::zeichen_anfang(plattform, 60));
        s.bind(6, haupt ? 1 : 0);
        s.bind(7, lib::jetzt_text());
        s.exec();
    } catch (const std::exception&) {
    }
}

void status_setzen(ereignisse::ServerZustand& zustand, const std::string& konto_id, const std::string& geraet,
                   bool getrennt) {
    if (geraet.empty())
        return;
    try {
        auto db = zustand.db();
        auto& s =
            db.sql(getrennt ? "UPDATE geraete_status_geraet SET verbunden=0, getrennt_at=?3, zuletzt_at=?3 "
                              "WHERE konto_id=?1 AND geraet=?2"
                            : "UPDATE geraete_status_geraet SET zuletzt_at=?3 WHERE konto_id=?1 AND "
                              "geraet=?2 AND verbunden=1");
        s.bind(1, konto_id);
        s.bind(2, geraet);
        s.bind(3, lib::jetzt_text());
        s.exec();
    } catch (const std::exception&) {
    }
}

std::optional<std::string> geraet_schluessel(const std::string& konto_id, const std::string& kennung) {
    auto& r = reg();
    std::lock_guard sperre(r.mutex);
    auto it = r.geraete.find(konto_id);
    if (it == r.geraete.end())
        return std::nullopt;
    for (const auto& g : it->second)
        if (g.kennung == kennung)
            return g.geraet;
    return std::nullopt;
}

void hallo(ereignisse::ServerZustand& zustand, const std::string& konto_id, const std::string& kennung,
           const nlohmann::json& n) {
    std::string geraet_id;
    if (auto roh = text_oder_nichts(n, "geraet_id"))
        for (char c : *roh)
            if (geraet_id.size() < 64 &&
                (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_'))
                geraet_id += c;
    std::string pc = lib::zeichen_anfang(text_oder_nichts(n, "pc").value_or("Desktop-App"), 60);
    std::string plattform = lib::zeichen_anfang(text_oder_nichts(n, "plattform").value_or(""), 60);
    std::string version = lib::zeichen_anfang(text_oder_nichts(n, "version").value_or(""), 60);
    std::vector<std::string> faehigkeiten;
    if (auto it = n.find("faehigkeiten"); it != n.end() && it->is_array())
        for (const auto& f : *it)
            if (f.is_string() && faehigkeiten.size() < 20)
                faehigkeiten.push_back(lib::zeichen_anfang(f.get<std::string>(), 40));
    const bool fremd = n.value("fremd", nlohmann::json(false)) == true;

    bool haupt = !fremd;
    bool owner = false;
    bool engine_lokal = false;
    {
        auto db = zustand.db();
        bool hauptnutzer = false;
        try {
            auto& s = db.sql("SELECT hauptnutzer FROM konten WHERE id=?1");
            s.bind(1, konto_id);
            hauptnutzer = s.executeStep() && !s.getColumn(0).isNull() && s.getColumn(0).getInt64() == 1;
            s.reset();
        } catch (const std::exception&) {
        }
        if (!fremd && !geraet_id.empty() && hauptnutzer) {
            const std::string schluessel = "harness.haupt_pc." + konto_id;
            std::string gespeichert = db::einstellung_lesen(db.verbindung(), schluessel).value_or("");
            if (!gespeichert.empty()) {
                haupt = gespeichert == geraet_id;
            } else {
                // The first device with an id that greets becomes the main user's main PC.
                try {
                    db::einstellung_setzen(db.verbindung(), schluessel, geraet_id);
                } catch (const std::exception&) {
                }
            }
        }
        owner = laufzeit::ist_owner(db.verbindung(), konto_id);
        if (!owner)
            engine_lokal = lokale_engine::engine_lokal_erlaubt(db, konto_id);
    }
    if (!owner) {
        std::vector<std::string> erlaubt;
        for (auto& f : faehigkeiten) {
            if (f == "engine-lokal")
                continue;
            if (f == "engine") {
                if (engine_lokal)
                    erlaubt.push_back("engine-lokal");
                continue;
            }
            erlaubt.push_back(std::move(f));
        }
        faehigkeiten = std::move(erlaubt);
    }
    const std::string schluessel = !geraet_id.empty() ? geraet_id : "name:" + pc;

    std::vector<std::shared_ptr<http::WsAusgang>> ersetzte;
    {
        auto& r = reg();
        std::lock_guard sperre(r.mutex);
        auto it = r.geraete.find(konto_id);
        if (it == r.geraete.end())
            return;
        auto& liste = it->second;
        // A newer link of the same device replaces the older one at once.
        for (auto g = liste.begin(); g != liste.end();) {
            if (!ersetzt_pruefen(*g, kennung, schluessel)) {
                ersetzte.push_back(g->sender);
                g = liste.erase(g);
            } else {
                ++g;
            }
        }
        if (haupt && geraet_id.empty())
            for (auto& g : liste)
                if (g.kennung != kennung && g.geraet_id.empty())
                    g.haupt = false;
        for (auto& g : liste)
            if (g.kennung == kennung) {
                g.name = pc;
                g.faehigkeiten = faehigkeiten;
                g.geraet_id = geraet_id;
                g.haupt = haupt;
                g.angemeldet = true;
                g.geraet = schluessel;
            }
    }
    for (auto& sender : ersetzte)
        if (sender)
            sender->schliessen();
    geraet_eintragen(zustand, konto_id, schluessel, pc, version, plattform, haupt);
    ereignisse::senden(zustand, konto_id, {{"art", "geraet"}, {"verbunden", true}, {"name", pc}});
    if (haupt)
        laeufe_senden(zustand, konto_id);
}

// An engine answer piece goes to the request it names when that went out on this link.
void engine_zustellen(const std::string& konto_id, const std::string& kennung, const nlohmann::json& n) {
    auto it = n.find("id");
    if (it == n.end() || !it->is_string())
        return;
    std::shared_ptr<StromKanal> strom;
    {
        auto sperre = register_sperren();
        auto& r = reg();
        auto e = r.engine_stroeme.find(it->get<std::string>());
        if (e == r.engine_stroeme.end() || e->second.konto != konto_id || e->second.kennung != kennung)
            return;
        strom = e->second.strom;
    }
    strom->schieben(n);
}

void monitore_setzen(const std::string& konto_id, const std::string& kennung, const nlohmann::json& n) {
    auto sperre = register_sperren();
    auto& r = reg();
    auto it = r.geraete.find(konto_id);
    if (it == r.geraete.end())
        return;
    for (auto& g : it->second)
        if (g.kennung == kennung) {
            auto liste = n.find("liste");
            g.monitore = liste == n.end() ? nlohmann::json(nullptr) : *liste;
        }
}

void engine_stand_setzen(const std::string& kennung, nlohmann::json n) {
    auto sperre = register_sperren();
    reg().engine_meldungen[kennung] = EngineMeldung{std::move(n), std::chrono::steady_clock::now()};
}

// Tells the app which run the screen commands belong to, without waiting.
void lauf_melden(const std::string& konto_id, const std::string& lauf,
                 const std::optional<std::string>& geraet = std::nullopt) {
    an_geraet_senden(konto_id, geraet, "bedienen.lauf",
                     {{"lauf", lauf}, {"zustand", "laeuft"}, {"nr", 0}, {"auftrag", "Auftrag aus dem Chat"}});
}

// Hands a reply to the command waiting under its id, when it came over the link that command went
// out on; any other reply is dropped.
void antwort_zustellen(const std::string& konto_id, const std::string& kennung, nlohmann::json n) {
    auto it = n.find("id");
    if (it == n.end() || !it->is_string())
        return;
    std::promise<nlohmann::json> antwort;
    {
        auto sperre = register_sperren();
        auto& r = reg();
        auto w = r.wartende.find(it->get<std::string>());
        if (w == r.wartende.end() || w->second.konto != konto_id || w->second.kennung != kennung)
            return;
        antwort = std::move(w->second.antwort);
        r.wartende.erase(w);
    }
    antwort.set_value(std::move(n));
}

// The server side of one link.
class Verbindung : public http::WsPartner {
  public:
    Verbindung(ereignisse::ServerZustand zustand, std::string konto_id)
        : zustand_(std::move(zustand)), konto_id_(std::move(konto_id)) {}

    void offen(std::shared_ptr<http::WsAusgang> ausgang) override {
        kennung_ = verbindung_anmelden(konto_id_, std::move(ausgang));
    }
    void text(std::string nachricht) override {
        nachricht_verarbeiten(zustand_, konto_id_, kennung_, nachricht);
    }
    void takt() override {
        if (auto schluessel = geraet_schluessel(konto_id_, kennung_))
            status_setzen(zustand_, konto_id_, *schluessel, false);
    }
    void ende() override {
        if (kennung_.empty())
            return;
        auto schluessel = geraet_schluessel(konto_id_, kennung_);
        auto weg = verbindung_austragen(konto_id_, kennung_);
        if (!weg)
            return; // replaced: the newer link reported itself
        if (schluessel)
            status_setzen(zustand_, konto_id_, *schluessel, true);
        ereignisse::senden(zustand_, konto_id_,
                           {{"art", "geraet"},
                            {"verbunden", geraet_name(konto_id_, std::nullopt).has_value()},
                            {"name", weg->name},
                            {"getrennt", true}});
    }

  private:
    ereignisse::ServerZustand zustand_;
    std::string konto_id_;
    std::string kennung_;
};

} // namespace

std::string kurzname(std::string_view name) {
    std::string form = vergleichsform(name);
    auto liste = woerter(form);
    if (liste.empty())
        return form;
    if (liste.size() == 1)
        return liste.front();
    const auto& erstes = liste.front();
    if (erstes == "pc" || erstes == "laptop" || erstes == "desktop")
        return erstes;
    return liste.back();
}

const VerbundenesGeraet* geraet_finden(const std::vector<VerbundenesGeraet>& geraete,
                                       const std::optional<std::string>& wunsch) {
    std::string w = wunsch ? vergleichsform(*wunsch) : std::string();
    if (w.empty()) {
        for (auto it = geraete.rbegin(); it != geraete.rend(); ++it)
            if (it->haupt)
                return &*it;
        for (const auto& g : geraete)
            if (g.angemeldet)
                return nullptr;
        return geraete.empty() ? nullptr : &geraete.back();
    }
    for (const auto& g : geraete)
        if (vergleichsform(g.name) == w || (!g.geraet_id.empty() && vergleichsform(g.geraet_id) == w))
            return &g;
    std::vector<const VerbundenesGeraet*> kandidaten;
    for (const auto& g : geraete) {
        if (w == "pc") {
            if (g.haupt)
                kandidaten.push_back(&g);
        } else {
            auto ws = woerter(vergleichsform(g.name));
            if (std::find(ws.begin(), ws.end(), w) != ws.end())
                kandidaten.push_back(&g);
        }
    }
    if (kandidaten.size() == 1)
        return kandidaten.front();
    if (w == "pc" && !kandidaten.empty())
        return kandidaten.back();
    return nullptr;
}

std::optional<std::string> geraet_name(const std::string& konto_id,
                                       const std::optional<std::string>& wunsch) {
    auto& r = reg();
    std::lock_guard sperre(r.mutex);
    auto it = r.geraete.find(konto_id);
    if (it == r.geraete.end())
        return std::nullopt;
    if (const auto* g = geraet_finden(it->second, wunsch))
        return g->name;
    return std::nullopt;
}

std::vector<GeraetKurz> geraete_liste(const std::string& konto_id) {
    std::vector<GeraetKurz> liste;
    auto& r = reg();
    std::lock_guard sperre(r.mutex);
    if (auto it = r.geraete.find(konto_id); it != r.geraete.end())
        for (const auto& g : it->second)
            liste.push_back({g.name, g.geraet_id, g.haupt, g.faehigkeiten});
    return liste;
}

bool an_geraet_senden(const std::string& konto_id, const std::optional<std::string>& wunsch,
                      std::string_view typ, nlohmann::json nutzlast) {
    if (nutzlast.is_null())
        nutzlast = nlohmann::json::object();
    if (!nutzlast.is_object())
        return false;
    nutzlast["typ"] = std::string(typ);
    // Written compactly; nlohmann's objects keep their keys in ascending order.
    std::string text = nutzlast.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::shared_ptr<http::WsAusgang> sender;
    {
        auto& r = reg();
        std::lock_guard sperre(r.mutex);
        auto it = r.geraete.find(konto_id);
        if (it == r.geraete.end())
            return false;
        const auto* g = geraet_finden(it->second, wunsch);
        if (!g || !g->sender)
            return false;
        sender = g->sender;
    }
    return sender->senden(std::move(text));
}

bool geraet_kann(const std::string& konto_id, const std::optional<std::string>& wunsch,
                 std::string_view faehigkeit) {
    auto& r = reg();
    std::lock_guard sperre(r.mutex);
    auto it = r.geraete.find(konto_id);
    if (it == r.geraete.end())
        return false;
    const auto* g = geraet_finden(it->second, wunsch);
    return g &&
           std::find(g->faehigkeiten.begin(), g->faehigkeiten.end(), faehigkeit) != g->faehigkeiten.end();
}

BefehlErgebnis befehl_senden(const std::string& konto_id, const std::optional<std::string>& wunsch,
                             std::string_view typ, nlohmann::json argumente, std::chrono::milliseconds frist,
                             const std::function<bool()>& gestoppt) {
    const std::string gewuenscht = wunsch ? lib::trimmen_unicode(*wunsch) : std::string();
    const std::string nicht_da =
        gewuenscht.empty() ? std::string(APP_NICHT_VERBUNDEN) : gewuenscht + " ist nicht verbunden.";
    if (argumente.is_null())
        argumente = nlohmann::json::object();
    if (!argumente.is_object())
        return BefehlErgebnis(std::in_place_index<1>, "Gerät meldet einen Fehler.");
    const std::string id = lib::zufall_kennung(8);
    argumente["typ"] = std::string(typ);
    argumente["id"] = id;
    std::string text = argumente.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::future<nlohmann::json> antwort;
    std::shared_ptr<http::WsAusgang> sender;
    auto& r = reg();
    {
        std::lock_guard sperre(r.mutex);
        auto it = r.geraete.find(konto_id);
        const VerbundenesGeraet* g = nullptr;
        if (it != r.geraete.end())
            g = geraet_finden(it->second,
                              gewuenscht.empty() ? std::nullopt : std::optional<std::string>(gewuenscht));
        if (!g)
            return BefehlErgebnis(std::in_place_index<1>, nicht_da);
        if (!g->sender)
            return BefehlErgebnis(std::in_place_index<1>, std::string(APP_NICHT_VERBUNDEN));
        WartendeAntwort w{konto_id, g->kennung, {}};
        antwort = w.antwort.get_future();
        r.wartende[id] = std::move(w);
        sender = g->sender;
    }
    // The entry stands before the command leaves, so an early reply always finds it.
    if (!sender->senden(std::move(text))) {
        std::lock_guard sperre(r.mutex);
        r.wartende.erase(id);
        return BefehlErgebnis(std::in_place_index<1>, std::string(APP_NICHT_VERBUNDEN));
    }
    // A stopped run must not sit out the whole limit: the flag is looked at every 100 ms.
    const auto ende = std::chrono::steady_clock::now() + frist;
    bool bereit = false, aufgegeben = false;
    while (!bereit) {
        const auto jetzt = std::chrono::steady_clock::now();
        if (jetzt >= ende)
            break;
        bereit = antwort.wait_for(gestoppt ? std::min<std::chrono::steady_clock::duration>(
                                                 ende - jetzt, std::chrono::milliseconds(100))
                                           : ende - jetzt) == std::future_status::ready;
        if (!bereit && gestoppt && gestoppt()) {
            aufgegeben = true;
            break;
        }
    }
    if (!bereit) {
        std::promise<nlohmann::json> offen;
        {
            std::lock_guard sperre(r.mutex);
            auto w = r.wartende.find(id);
            if (w != r.wartende.end()) {
                offen = std::move(w->second.antwort);
                r.wartende.erase(w);
            }
        }
        // Still standing: no reply came. Gone: a reply or the link's end came just now.
        if (antwort.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
            return BefehlErgebnis(std::in_place_index<1>,
                                  aufgegeben ? std::string(GESTOPPT)
                                             : "Keine Antwort von der Desktop-App (Zeitlimit).");
    }
    nlohmann::json n;
    try {
        n = antwort.get();
    } catch (const std::future_error&) {
        return BefehlErgebnis(std::in_place_index<1>,
                              "Die Verbindung zur Desktop-App ist abgebrochen, bevor der Befehl fertig war. "
                              "Bitte die App geöffnet lassen und es noch einmal versuchen.");
    }
    if (auto ok = n.find("ok"); ok != n.end() && *ok == true)
        return BefehlErgebnis(std::in_place_index<0>, std::move(n));
    if (auto f = n.find("fehler"); f != n.end() && f->is_string())
        return BefehlErgebnis(std::in_place_index<1>, f->get<std::string>());
    return BefehlErgebnis(std::in_place_index<1>, "Gerät meldet einen Fehler.");
}

BefehlErgebnis befehl(const std::string& konto_id, std::string_view typ, nlohmann::json argumente,
                      std::chrono::milliseconds frist) {
    return befehl_senden(konto_id, std::nullopt, typ, std::move(argumente), frist);
}

std::string verbindung_anmelden(const std::string& konto_id, std::shared_ptr<http::WsAusgang> sender) {
    VerbundenesGeraet g;
    g.kennung = lib::zufall_kennung(6);
    g.sender = std::move(sender);
    std::string kennung = g.kennung;
    auto& r = reg();
    std::lock_guard sperre(r.mutex);
    r.geraete[konto_id].push_back(std::move(g));
    return kennung;
}

std::optional<VerbundenesGeraet> verbindung_austragen(const std::string& konto_id,
                                                      const std::string& kennung) {
    std::optional<VerbundenesGeraet> weg;
    std::vector<std::shared_ptr<StromKanal>> stroeme;
    {
        auto& r = reg();
        std::lock_guard sperre(r.mutex);
        auto it = r.geraete.find(konto_id);
        if (it == r.geraete.end())
            return std::nullopt;
        auto& liste = it->second;
        auto g =
            std::find_if(liste.begin(), liste.end(), [&](const auto& d) { return d.kennung == kennung; });
        if (g == liste.end())
            return std::nullopt;
        weg = std::move(*g);
        liste.erase(g);
        if (liste.empty())
            r.geraete.erase(it);
        // Commands still waiting on this link get no reply any more: their calls end now.
        std::erase_if(r.wartende, [&](const auto& w) {
            return w.second.konto == konto_id && w.second.kennung == kennung;
        });
        // So do the engine requests streaming from it; their queues are closed once the lock is free.
        std::erase_if(r.engine_stroeme, [&](const auto& e) {
            if (e.second.kennung != kennung)
                return false;
            stroeme.push_back(e.second.strom);
            return true;
        });
        r.engine_meldungen.erase(kennung);
    }
    for (const auto& strom : stroeme)
        strom->schliessen();
    return weg;
}

void nachricht_verarbeiten(ereignisse::ServerZustand& zustand, const std::string& konto_id,
                           const std::string& kennung, std::string_view text) {
    try {
        auto n = nlohmann::json::parse(text, nullptr, false);
        if (n.is_discarded() || !n.is_object())
            return;
        auto typ = text_oder_nichts(n, "typ");
        if (!typ)
            return;
        if (*typ == "hallo")
            hallo(zustand, konto_id, kennung, n);
        else if (*typ == "antwort" || *typ == "lauf.ergebnis")
            antwort_zustellen(konto_id, kennung, std::move(n));
        else if (*typ == "engine.kopf" || *typ == "engine.teil" || *typ == "engine.ende" ||
                 *typ == "engine.fehler")
            engine_zustellen(konto_id, kennung, n);
        else if (*typ == "engine.status")
            engine_stand_setzen(kennung, std::move(n));
        else if (*typ == "monitore")
            monitore_setzen(konto_id, kennung, n);
        else if (*typ == "bedienen.stopp")
            bedienen_stoppen(zustand, konto_id);
        else if (*typ == "lokale_engine.stand")
            lokale_engine::stand_uebernehmen(konto_id, n);
    } catch (const std::exception&) {
    }
}

nlohmann::json geraete_eintraege(const std::vector<GeraetKurz>& geraete) {
    auto liste = nlohmann::json::array();
    for (const auto& g : geraete)
        liste.push_back(
            {{"name", g.name}, {"geraet", g.geraet_id}, {"kurz", kurzname(g.name)}, {"haupt", g.haupt}});
    return liste;
}

bool ersetzt_pruefen(const VerbundenesGeraet& geraet, std::string_view kennung, std::string_view schluessel) {
    return geraet.kennung == kennung || !geraet.angemeldet || geraet.geraet != schluessel;
}

std::optional<nlohmann::json> monitore_lesen(const std::string& konto_id) {
    auto sperre = register_sperren();
    auto& r = reg();
    auto it = r.geraete.find(konto_id);
    if (it == r.geraete.end())
        return std::nullopt;
    const auto* g = geraet_finden(it->second, std::nullopt);
    if (!g)
        return std::nullopt;
    return g->monitore;
}

namespace {

bool kann(const VerbundenesGeraet& g, std::string_view faehigkeit) {
    return std::find(g.faehigkeiten.begin(), g.faehigkeiten.end(), faehigkeit) != g.faehigkeiten.end();
}

} // namespace

// Newest main device with the capability, else the newest with it. Called with the lock held.
const VerbundenesGeraet* nach_faehigkeit(const std::vector<VerbundenesGeraet>& liste,
                                         std::string_view faehigkeit) {
    for (auto it = liste.rbegin(); it != liste.rend(); ++it)
        if (it->haupt && kann(*it, faehigkeit))
            return &*it;
    for (auto it = liste.rbegin(); it != liste.rend(); ++it)
        if (kann(*it, faehigkeit))
            return &*it;
    return nullptr;
}

std::optional<MitFaehigkeit> geraet_mit_faehigkeit(const std::string& konto_id, std::string_view faehigkeit) {
    auto sperre = register_sperren();
    auto& r = reg();
    auto it = r.geraete.find(konto_id);
    if (it == r.geraete.end())
        return std::nullopt;
    const auto* g = nach_faehigkeit(it->second, faehigkeit);
    if (!g)
        return std::nullopt;
    MitFaehigkeit aus{g->name, std::nullopt};
    if (auto m = r.engine_meldungen.find(g->kennung);
        m != r.engine_meldungen.end() && stand_frisch(m->second, std::chrono::steady_clock::now()))
        aus.engine_stand = m->second.meldung;
    return aus;
}

std::optional<std::string> engine_staende() {
    std::vector<direkt_modus::EngineStand> staende;
    {
        auto sperre = register_sperren();
        auto& r = reg();
        const auto jetzt = std::chrono::steady_clock::now();
        for (const auto& [konto, liste] : r.geraete)
            for (const auto& g : liste) {
                direkt_modus::EngineStand e{konto, g.faehigkeiten, std::nullopt};
                if (auto m = r.engine_meldungen.find(g.kennung);
                    m != r.engine_meldungen.end() && stand_frisch(m->second, jetzt))
                    e.stand = m->second.meldung;
                staende.push_back(std::move(e));
            }
    }
    return direkt_modus::engine_konto_waehlen(staende);
}

BefehlErgebnis bedienen_aktion_senden(const std::optional<LaufZiel>& ziel, nlohmann::json aktion,
                                      const std::function<BefehlErgebnis(const nlohmann::json&)>& lokal) {
    if (!ziel)
        return lokal(aktion);
    lauf_melden(ziel->konto_id, ziel->lauf, ziel->geraet);
    return befehl_senden(ziel->konto_id, ziel->geraet, "bedienen.aktion",
                         {{"lauf", ziel->lauf}, {"aktion", std::move(aktion)}}, ziel->frist);
}

BefehlErgebnis bedienen_foto_senden(const LaufZiel& ziel, nlohmann::json bereich) {
    lauf_melden(ziel.konto_id, ziel.lauf, ziel.geraet);
    return befehl_senden(ziel.konto_id, ziel.geraet, "bedienen.foto",
                         {{"lauf", ziel.lauf}, {"bereich", std::move(bereich)}}, ziel.frist);
}

BefehlErgebnis pc_pfad_befehl(const std::string& konto_id, std::string_view typ, std::string pfad) {
    std::replace(pfad.begin(), pfad.end(), '\\', '/');
    return befehl(konto_id, typ, {{"args", {{"pfad", std::move(pfad)}}}, {"modus", "bypass"}, {"voll", true}},
                  std::chrono::seconds(90));
}

void bedien_lauf_anmelden(const std::string& lauf, const std::string& konto_id,
                          std::function<void()> stoppen) {
    auto& b = bedien_laeufe();
    std::lock_guard sperre(b.mutex);
    b.laeufe[lauf] = {konto_id, std::move(stoppen)};
}

void bedien_lauf_abmelden(const std::string& lauf) {
    auto& b = bedien_laeufe();
    std::lock_guard sperre(b.mutex);
    b.laeufe.erase(lauf);
}

void bedienen_stoppen(ereignisse::ServerZustand& zustand, const std::string& konto_id) {
    std::vector<std::pair<std::string, std::function<void()>>> gestoppt;
    {
        auto& b = bedien_laeufe();
        std::lock_guard sperre(b.mutex);
        for (auto it = b.laeufe.begin(); it != b.laeufe.end();) {
            if (it->second.first == konto_id) {
                gestoppt.emplace_back(it->first, std::move(it->second.second));
                it = b.laeufe.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& [lauf, stoppen] : gestoppt) {
        if (stoppen)
            stoppen();
        std::string auftrag;
        try {
            auto db = zustand.db();
            auto& s = db.sql("UPDATE bedien_laeufe SET zustand='gestoppt', ergebnis='Not-Aus in der App.', "
                             "ende_at=?1 WHERE id=?2 AND zustand IN ('wartet_freigabe','laeuft','pausiert')");
            s.bind(1, lib::jetzt_text());
            s.bind(2, lauf);
            s.exec();
            s.reset();
            auto& a = db.sql("SELECT auftrag FROM bedien_laeufe WHERE id=?1");
            a.bind(1, lauf);
            if (a.executeStep())
                auftrag = a.getColumn(0).getString();
            a.reset();
        } catch (const std::exception&) {
        }
        an_geraet_senden(konto_id, std::nullopt, "bedienen.lauf",
                         {{"lauf", lauf}, {"auftrag", auftrag}, {"nr", 0}, {"zustand", "gestoppt"}});
    }
}

namespace {

constexpr const char* BRUECKE_BEREICH = "/api/v1/bedienen/geraet";

bool mit_programm_token(const sitzung::Angemeldet& wer) {
    return wer.sitzung_id.rfind("programm:", 0) == 0;
}

} // namespace

http::Router router() {
    // The server's engine requests reach the PCs' engines through this bridge.
    direkt_modus::bruecke_setzen(engine_weg());
    http::Router r;
    r.route("GET", BRUECKE_BEREICH, [](http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
        auto wer = sitzung::sitzung_pruefen(anfrage, zustand);
        // Only the app's pairing token opens the link: a page of the same site, riding on the
        // browser's session, must not pose as a device.
        if (!mit_programm_token(wer))
            throw lib::fehler_verboten();
        http::Antwort antwort;
        antwort.status = 101;
        antwort.websocket = std::make_shared<Verbindung>(zustand, wer.konto.id);
        return antwort;
    });
    r.route("POST", "/api/v1/bedienen/geraet/koppeln",
            [](http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
                auto wer = sitzung::sitzung_pruefen(anfrage, zustand);
                auto koerper = lib::record_lesen(http::json_koerper(anfrage), {"name"});
                std::string name = lib::trimmen_unicode(lib::text_feld(koerper, "name"));
                if (mit_programm_token(wer))
                    throw lib::Fehler(403, "token_bereich", "Mit einem Programm-Token nicht möglich.");
                size_t zeichen = lib::zeichen_zaehlen(name);
                if (zeichen < 1 || zeichen > 60)
                    throw lib::Fehler(400, "bruecke_name", "PC-Name fehlt oder ist zu lang.");
                const std::string token = "zxpr_" + lib::zufall_kennung(32);
                const std::string id = lib::zufall_kennung(10);
                token_tauschen(zustand, wer.konto.id, id, "Bedien-Brücke " + name, token, BRUECKE_BEREICH);
                return http::Antwort::json({{"token", token}, {"id", id}});
            },
            {.blockierend = true});
    r.route("GET", "/api/v1/bedienen/geraet/status",
            [](http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
                auto wer = sitzung::sitzung_pruefen(anfrage, zustand);
                auto name = geraet_name(wer.konto.id, std::nullopt);
                return http::Antwort::json({{"verbunden", name.has_value()},
                                            {"name", name ? nlohmann::json(*name) : nlohmann::json(nullptr)},
                                            {"geraete", geraete_eintraege(geraete_liste(wer.konto.id))}});
            });
    return r;
}

void laeufe_senden(ereignisse::ServerZustand& zustand, const std::string& konto_id) {
    std::vector<std::string> laeufe;
    {
        // Collected under the registry's lock, sent after it is given up.
        auto sperre = zustand.laeufe->sperren();
        for (const auto& [chat_id, eintrag] : *sperre)
            if (eintrag.ort == "pc" && eintrag.pc_konto == konto_id)
                laeufe.push_back(eintrag.nachricht_id);
    }
    for (const auto& lauf : laeufe)
        an_geraet_senden(konto_id, std::nullopt, "lauf.start", {{"lauf", lauf}, {"auftrag", ""}});
    an_geraet_senden(konto_id, std::nullopt, "lauf.liste", {{"laeufe", laeufe}});
}

} // namespace bruecke
