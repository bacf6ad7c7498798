// A project's role setting, the manager's work style read from it, the subscription a run may pin,
// the task of an order, and the services the program hands this folder.
#include <algorithm>
#include <set>

#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include "arbeitsstil/rollenlauf.hpp"
#include "lib/lib.hpp"

namespace arbeitsstil {

namespace {

using json = nlohmann::json;

constexpr const char* KEIN_ARBEITSSTIL = "Dieses Projekt hat keinen Arbeitsstil – baue selbst.";

std::optional<Wahl> wahl_aus_json(const json& w) {
    Wahl aus;
    auto text = [](const json& t, std::string& ziel) {
        if (!t.is_string())
            return false;
        ziel = t.get<std::string>();
        return true;
    };
    if (w.is_object()) {
        auto a = w.find("anbieter");
        auto m = w.find("modell");
        if (a == w.end() || m == w.end() || !text(*a, aus.anbieter) || !text(*m, aus.modell))
            return std::nullopt;
        if (auto d = w.find("denk"); d != w.end() && !text(*d, aus.denk))
            return std::nullopt;
        return aus;
    }
    if (w.is_array() && w.size() >= 2 && w.size() <= 3 && text(w[0], aus.anbieter) &&
        text(w[1], aus.modell) && (w.size() < 3 || text(w[2], aus.denk)))
        return aus;
    return std::nullopt;
}

std::mutex& dienste_mutex() {
    static std::mutex m;
    return m;
}
std::shared_ptr<const RollenDienste>& dienste_ablage() {
    static std::shared_ptr<const RollenDienste> d;
    return d;
}

} // namespace

Rollen rollen_standard() {
    Rollen r;
    r.planer = {"claude", "claude-sonnet-5-5", "low"};
    r.macher = {"claude", "claude-haiku-5-5", "low"};
    r.pruefer = {"claude", "claude-sonnet-5-5", "low"};
    return r;
}

std::optional<Rollen> rollen_aus_json(const json& wert) {
    // The fields in their declared order, from an object's keys or an array's places.
    const char* const namen[] = {"an", "planer", "macher", "pruefer", "macher_max", "leiter"};
    std::vector<const json*> felder(6, nullptr);
    if (wert.is_object()) {
        for (size_t i = 0; i < 6; ++i)
            if (auto it = wert.find(namen[i]); it != wert.end())
                felder[i] = &*it;
    } else if (wert.is_array() && wert.size() <= 6) {
        for (size_t i = 0; i < wert.size(); ++i)
            felder[i] = &wert[i];
    } else {
        return std::nullopt;
    }
    Rollen r = rollen_standard();
    if (felder[0]) {
        if (!felder[0]->is_boolean())
            return std::nullopt;
        r.an = felder[0]->get<bool>();
    }
    Wahl* rollen[] = {&r.planer, &r.macher, &r.pruefer};
    for (size_t i = 0; i < 3; ++i) {
        if (!felder[i + 1])
            return std::nullopt;
        auto w = wahl_aus_json(*felder[i + 1]);
        if (!w)
            return std::nullopt;
        *rollen[i] = std::move(*w);
    }
    if (felder[4]) {
        if (!felder[4]->is_number_unsigned())
            return std::nullopt;
        r.macher_max = felder[4]->get<uint64_t>();
    }
    if (felder[5] && !felder[5]->is_null()) {
        if (!felder[5]->is_array())
            return std::nullopt;
        std::vector<Wahl> leiter;
        for (const auto& e : *felder[5]) {
            auto w = wahl_aus_json(e);
            if (!w)
                return std::nullopt;
            leiter.push_back(std::move(*w));
        }
        r.leiter = std::move(leiter);
    }
    return r;
}

Rollen rollen_lesen(SQLite::Database& verbindung, const std::string& projekt_id) {
    try {
        SQLite::Statement s(verbindung, "SELECT rollen FROM projekte WHERE id=?1");
        s.bind(1, projekt_id);
        if (s.executeStep() && !s.getColumn(0).isNull())
            if (auto r = rollen_aus_json(json::parse(s.getColumn(0).getString(), nullptr, false)))
                return *r;
    } catch (const std::exception&) {
    }
    return rollen_standard();
}

std::optional<std::string> wahl_pruefen(const Wahl& wahl) {
    static const std::set<std::string, std::less<>> anbieter = {
        "claude", "openai", "xai", "gemini", "openrouter", "engine", "duvavazudi", "lokal"};
    if (!anbieter.contains(wahl.anbieter) || lib::trimmen_unicode(wahl.modell).empty() ||
        wahl.modell.size() > 120)
        return "Rolle ohne gültigen Anbieter/Modell.";
    if (!wahl.denk.empty() && wahl.denk != "low" && wahl.denk != "medium" && wahl.denk != "high")
        return "Denkstufe: low, medium oder high.";
    return std::nullopt;
}

std::optional<Arbeitsstil> arbeitsstil_lesen(SQLite::Database& verbindung, const std::string& agent_id) {
    try {
        SQLite::Statement s(verbindung, "SELECT p.id, p.ordner FROM agenten a JOIN projekte p ON "
                                        "p.id=a.projekt_id WHERE a.id=?1");
        s.bind(1, agent_id);
        if (!s.executeStep() || s.getColumn(0).isNull() || s.getColumn(1).isNull())
            return std::nullopt;
        Arbeitsstil a{s.getColumn(0).getString(), s.getColumn(1).getString(), {}};
        a.rollen = rollen_lesen(verbindung, a.projekt_id);
        leiter_einsetzen(verbindung, agent_id, a.rollen);
        if (!a.rollen.an)
            return std::nullopt;
        return a;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::variant<Arbeitsstil, std::string> arbeitsstil_laden(ereignisse::ServerZustand& zustand,
                                                         const std::string& agent_id) {
    std::optional<Arbeitsstil> a;
    try {
        auto db = zustand.db();
        a = arbeitsstil_lesen(db.verbindung(), agent_id);
    } catch (const std::exception&) {
        a.reset();
    }
    if (!a)
        return std::string(KEIN_ARBEITSSTIL);
    return std::move(*a);
}

std::vector<Rollen> stufen_besetzen(const Rollen& rollen) {
    std::vector<Rollen> stufen;
    if (!rollen.leiter)
        return stufen;
    for (size_t i = 0; i < std::min<size_t>(rollen.leiter->size(), 8); ++i) {
        Rollen r = rollen;
        r.planer = r.macher = r.pruefer = (*rollen.leiter)[i];
        stufen.push_back(std::move(r));
    }
    return stufen;
}

std::vector<Rollen> stufen_bilden(const Rollen& rollen) {
    if (!rollen.leiter || rollen.leiter->empty())
        return {rollen};
    return stufen_besetzen(rollen);
}

std::vector<Rollen> laufstufen(const Rollen& rollen, const std::optional<std::string>& engine_modell) {
    std::vector<Rollen> stufen = stufen_bilden(rollen);
    if (!engine_modell || !rollen.leiter || rollen.leiter->empty())
        return stufen;
    Rollen engine = rollen;
    engine.planer = engine.pruefer = stufen.front().planer;
    engine.macher = {"engine", *engine_modell, ""};
    stufen.insert(stufen.begin(), std::move(engine));
    return stufen;
}

void dienste_setzen(RollenDienste dienste) {
    std::lock_guard sperre(dienste_mutex());
    dienste_ablage() = std::make_shared<const RollenDienste>(std::move(dienste));
}

std::shared_ptr<const RollenDienste> dienste_holen() {
    std::lock_guard sperre(dienste_mutex());
    return dienste_ablage();
}

std::string neue_kennung() {
    return lib::zufall_kennung(5);
}

std::string auftrag_anlegen(ereignisse::ServerZustand& zustand, const std::string& konto_id,
                            const std::string& agent_id, const std::string& text) {
    const std::string id = neue_kennung();
    try {
        auto db = zustand.db();
        SQLite::Statement s(
            db.verbindung(),
            "INSERT INTO aufgaben(id, konto_id, agent_id, quelle, text, zustand, erstellt_at, "
            "start_at) VALUES (?1,?2,?3,'manager',?4,'laeuft',?5,?5)");
        s.bind(1, id);
        s.bind(2, konto_id);
        s.bind(3, agent_id);
        s.bind(4, text);
        s.bind(5, lib::jetzt_text());
        s.exec();
    } catch (const std::exception&) {
        // The start finds no task to mark then; the id still names the attempt.
    }
    return id;
}

AboWahl abo_fuer_lauf(ereignisse::ServerZustand& zustand, const std::string& konto_id, const Rollen& rollen,
                      const std::optional<std::string>& abo) {
    if (!abo || lib::trimmen_unicode(*abo).empty())
        return {};
    std::set<std::string> anbieter;
    for (const auto& stufe : stufen_bilden(rollen))
        for (const Wahl* w : {&stufe.planer, &stufe.macher, &stufe.pruefer})
            anbieter.insert(w->anbieter);
    if (anbieter.size() != 1) {
        std::string liste;
        for (const auto& a : anbieter)
            liste += (liste.empty() ? "" : ", ") + a;
        return {std::nullopt,
                fmt::format("Das Abo passt nicht: die Rollen dieses Laufs nutzen mehrere Anbieter "
                            "({}). Der Lauf startet nicht.",
                            liste)};
    }
    auto dienste = dienste_holen();
    if (!dienste || !dienste->abo_nach_name)
        return {std::nullopt, "Abos kann dieser Server hier nicht zuordnen."};
    auto erg = dienste->abo_nach_name(zustand, konto_id, *anbieter.begin(), lib::trimmen_unicode(*abo));
    if (erg.index() == 1)
        return {std::nullopt, std::get<1>(erg)};
    return {std::get<0>(erg), std::nullopt};
}

} // namespace arbeitsstil
