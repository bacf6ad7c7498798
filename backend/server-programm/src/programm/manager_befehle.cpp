// The command words `manager-modell` and `helfer-leiter`: a manager's model and thinking level,
// and the helper ladders, set from the command line for the owner account.
#include "programm/manager_befehle.hpp"

#include "aussen/aussen.hpp"

#include "chats/chats.hpp"
#include "laufzeit/laufzeit.hpp"
#include "lib/lib.hpp"
#include "main_agent/main_agent.hpp"
#include "modelle/modelle.hpp"
#include "programm/programm.hpp"
#include "verwaltung/verwaltung.hpp"

#include <algorithm>
#include <initializer_list>

#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace programm {

namespace {

using json = nlohmann::json;

constexpr const char* MANAGER_MODELL_AUFRUF =
    "Aufruf: zelta-server manager-modell <manager-name|id> <modell> [--denk low|medium|high|xhigh] "
    "[--anbieter <a>] --von <rolle>   |   manager-modell --zeigen";
constexpr const char* HELFER_LEITER_AUFRUF =
    "Aufruf: zelta-server helfer-leiter <manager|alle> \"<modell:denk>,<modell:denk>,…\" --von <rolle>   |   "
    "helfer-leiter --zeigen   (\"standard\" = Vorgabe)";
constexpr const char* DENK_FEHLER = "Denk-Stufe: low, medium, high oder xhigh.";

Befund gelungen(std::string text) {
    return {true, std::move(text)};
}
Befund gescheitert(std::string text) {
    return {false, std::move(text)};
}

bool denk_gueltig(std::string_view d) {
    return d == "low" || d == "medium" || d == "high" || d == "xhigh";
}

std::string klein_ascii(std::string_view text) {
    std::string aus(text);
    for (char& c : aus)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return aus;
}

std::string leiter_json(const std::vector<LeiterStufe>& leiter) {
    json liste = json::array();
    for (const auto& s : leiter)
        liste.push_back(s);
    return liste.dump();
}

using aussen::eltern_agent_lesen;
using aussen::modell_aufloesen;

std::optional<std::string> anbieter_fehler(const std::string& anbieter, const std::string& modell) {
    try {
        chats::anbieter_pruefen(anbieter, modell);
        return std::nullopt;
    } catch (const lib::Fehler& f) {
        return f.meldung;
    }
}

// The words after the command word without the options (those in `mit_wert` take the next word
// as their value).
std::vector<std::string> ohne_optionen(const std::vector<std::string>& argumente,
                                       std::initializer_list<std::string_view> mit_wert,
                                       std::string_view schalter) {
    std::vector<std::string> aus;
    for (size_t i = 2; i < argumente.size(); ++i) {
        const auto& a = argumente[i];
        if (std::find(mit_wert.begin(), mit_wert.end(), a) != mit_wert.end()) {
            ++i;
            continue;
        }
        if (a != schalter)
            aus.push_back(a);
    }
    return aus;
}

// The words that are not options or their values.
std::vector<std::string> positionen(const std::vector<std::string>& argumente) {
    return ohne_optionen(argumente, {"--von", "--denk", "--anbieter"}, "--zeigen");
}

bool hat_zeigen(const std::vector<std::string>& argumente) {
    return std::find(argumente.begin() + std::min<size_t>(2, argumente.size()), argumente.end(),
                     "--zeigen") != argumente.end();
}

template <class F> Befund sicher(F&& f) {
    try {
        return f();
    } catch (const std::exception& e) {
        return gescheitert(e.what());
    }
}

} // namespace

std::variant<std::vector<LeiterStufe>, std::string> leiter_lesen(std::string_view text) {
    using Ergebnis = std::variant<std::vector<LeiterStufe>, std::string>;
    static constexpr std::string_view ANBIETER[] = {"xai",    "claude",     "openai",     "gemini",
                                                    "engine", "openrouter", "duvavazudi", "lokal"};
    std::vector<LeiterStufe> leiter;
    size_t start = 0;
    while (start <= text.size()) {
        size_t ende = text.find(',', start);
        if (ende == std::string_view::npos)
            ende = text.size();
        std::string stueck(lib::trimmen(text.substr(start, ende - start)));
        start = ende + 1;
        if (stueck.empty())
            continue;
        std::string modell_teil = stueck, denk = "low";
        size_t doppel = stueck.rfind(':');
        if (doppel != std::string::npos) {
            std::string nach(stueck.substr(doppel + 1));
            std::string kandidat = klein_ascii(lib::trimmen(nach));
            if (denk_gueltig(kandidat)) {
                modell_teil = std::string(lib::trimmen(std::string_view(stueck).substr(0, doppel)));
                denk = kandidat;
            } else if (nach.find_first_of("/-.") == std::string::npos) {
                return Ergebnis(std::in_place_index<1>,
                                fmt::format("„{}“: Denk-Stufe low, medium, high oder xhigh.", stueck));
            }
        }
        LeiterStufe stufe;
        stufe.denk = denk;
        if (klein_ascii(modell_teil).starts_with("claude")) {
            stufe.anbieter = "claude";
            stufe.modell = modell_teil;
        } else {
            size_t strich = modell_teil.find('/');
            std::string anbieter =
                strich == std::string::npos ? std::string() : modell_teil.substr(0, strich);
            std::string modell = strich == std::string::npos
                                     ? std::string()
                                     : std::string(lib::trimmen(modell_teil.substr(strich + 1)));
            bool bekannt =
                std::find(std::begin(ANBIETER), std::end(ANBIETER), anbieter) != std::end(ANBIETER);
            if (!bekannt || modell.empty())
                return Ergebnis(
                    std::in_place_index<1>,
                    fmt::format("„{}“: bitte als anbieter/modell:denk schreiben (Claude-Modelle ohne "
                                "Anbieter).",
                                stueck));
            stufe.anbieter = anbieter;
            stufe.modell = modell;
        }
        if (auto fehler = anbieter_fehler(stufe.anbieter, stufe.modell))
            return Ergebnis(std::in_place_index<1>, fmt::format("„{}“: {}", stueck, *fehler));
        leiter.push_back(std::move(stufe));
    }
    if (leiter.empty() || leiter.size() > 8)
        return Ergebnis(std::in_place_index<1>, "Leiter: 1 bis 8 Stufen.");
    return Ergebnis(std::in_place_index<0>, std::move(leiter));
}

std::string leiter_text(const std::vector<LeiterStufe>& leiter) {
    std::vector<std::string> teile;
    for (const auto& s : leiter)
        teile.push_back(s.anbieter == "claude" ? fmt::format("{}:{}", s.modell, s.denk)
                                               : fmt::format("{}/{}:{}", s.anbieter, s.modell, s.denk));
    return fmt::format("{}", fmt::join(teile, ", "));
}

std::vector<ManagerModellZeile> manager_modelle_lesen(SQLite::Database& v, const std::string& konto_id) {
    SQLite::Statement s(
        v, "SELECT a.id, a.name, c.anbieter, c.modell, a.denk, a.helfer_leiter FROM agenten a "
           "JOIN chats c ON c.id=a.chat_id WHERE a.konto_id=?1 AND a.art='manager' ORDER BY a.name "
           "COLLATE NOCASE");
    s.bind(1, konto_id);
    std::vector<ManagerModellZeile> zeilen;
    while (s.executeStep())
        zeilen.push_back({s.getColumn(0).getString(), s.getColumn(1).getString(), s.getColumn(2).getString(),
                          s.getColumn(3).getString(), db::optional_text(s.getColumn(4)),
                          db::optional_text(s.getColumn(5))});
    return zeilen;
}

std::string modell_text(const std::string& anbieter, const std::string& modell,
                        const std::optional<std::string>& denk) {
    return fmt::format("{}/{} · Denk {}", anbieter, modell, denk ? *denk : "wie bisher");
}

std::string modell_familie(std::string_view modell) {
    std::string klein = klein_ascii(modell);
    for (const char* f : {"haiku", "sonnet", "opus"})
        if (klein.find(f) != std::string::npos)
            return f;
    return "unbekannt";
}

Befund manager_modell_setzen(db::Datenbank::Sperre& db, const std::string& konto_id,
                             const std::vector<std::string>& argumente) {
    auto& v = db.verbindung();
    auto rolle = rolle_pruefen(lib::arg_wert(argumente, "--von").value_or(""));
    if (rolle.index() == 1)
        return gescheitert(std::get<1>(rolle));
    auto pos = positionen(argumente);
    auto treffer = laufzeit::agent_finden(v, konto_id, pos[0]);
    if (auto* fehler = std::get_if<std::string>(&treffer))
        return gescheitert(*fehler);
    const auto& m = std::get<laufzeit::AgentTreffer>(treffer);

    std::string alt_anbieter, alt_modell;
    {
        SQLite::Statement s(v, "SELECT anbieter, modell FROM chats WHERE id=?1");
        s.bind(1, m.chat_id);
        if (s.executeStep()) {
            alt_anbieter = s.getColumn(0).getString();
            alt_modell = s.getColumn(1).getString();
        }
    }
    std::optional<std::string> alt_denk;
    {
        SQLite::Statement s(v, "SELECT denk FROM agenten WHERE id=?1");
        s.bind(1, m.id);
        if (s.executeStep())
            alt_denk = db::optional_text(s.getColumn(0));
    }

    const std::string& modell_arg = pos[1];
    std::string anbieter;
    if (auto a = lib::arg_wert(argumente, "--anbieter"); a && !lib::trimmen(*a).empty())
        anbieter = std::string(lib::trimmen(*a));
    else if (klein_ascii(modell_arg).starts_with("claude"))
        anbieter = "claude";
    else
        anbieter = alt_anbieter;
    std::string modell = modell_aufloesen(v, anbieter, modell_arg);
    if (auto fehler = anbieter_fehler(anbieter, modell))
        return gescheitert(*fehler);

    std::optional<std::string> denk = alt_denk;
    if (auto d = lib::arg_wert(argumente, "--denk")) {
        std::string klein = klein_ascii(lib::trimmen(*d));
        if (!denk_gueltig(klein))
            return gescheitert(DENK_FEHLER);
        denk = klein;
    }

    int64_t n = 0;
    {
        SQLite::Statement s(v,
                            "UPDATE chats SET anbieter=?1, modell=?2, geaendert_at=?3 WHERE id=?4 OR id IN "
                            "(SELECT chat_id FROM agenten WHERE eltern_id=?5)");
        s.bind(1, anbieter);
        s.bind(2, modell);
        s.bind(3, lib::jetzt_text());
        s.bind(4, m.chat_id);
        s.bind(5, m.id);
        n = s.exec();
    }
    {
        SQLite::Statement s(v, "UPDATE agenten SET denk=?1 WHERE id=?2");
        db::binden(s, 1, denk);
        s.bind(2, m.id);
        s.exec();
    }
    const std::string aenderung =
        fmt::format("{}: {} → {}", m.name, modell_text(alt_anbieter, alt_modell, alt_denk),
                    modell_text(anbieter, modell, denk));
    const std::string& wer = std::get<0>(rolle);
    verwaltung::protokollieren(v, konto_id, wer, "manager_modell", aenderung, std::nullopt);
    entscheidungen::eintragen(db, eltern_agent_lesen(v, m.id), wer, m.id,
                              "Modell des Managers umgestellt: " + aenderung, lib::jetzt_ms());
    return gelungen(fmt::format("{} ({} Chats: Manager und seine Helfer)", aenderung, n));
}

std::string manager_modell_zeigen(SQLite::Database& v, const std::string& konto_id) {
    std::vector<std::string> zeilen;
    for (const auto& z : manager_modelle_lesen(v, konto_id))
        zeilen.push_back(
            fmt::format("{} · {} · {}{}", z.id, z.name, modell_text(z.anbieter, z.modell, z.denk),
                        modell_familie(z.modell) == "unbekannt" ? " · Preis nicht hinterlegt" : ""));
    return fmt::format("{}", fmt::join(zeilen, "\n"));
}

std::string helfer_leiter_zeigen(SQLite::Database& v, const std::string& konto_id) {
    std::vector<std::string> zeilen;
    zeilen.push_back("alle (allgemeine Leiter): " + leiter_text(arbeitsstil::allgemeine_leiter(v)));
    std::vector<std::string> modelle;
    for (const auto& s :
         arbeitsstil::wahl_liste_lesen(v, "helfer.aufstieg").value_or(arbeitsstil::aufstieg_standard()))
        modelle.push_back(s.modell);
    zeilen.push_back(fmt::format("Aufstieg bei schweren Schritten: {}", fmt::join(modelle, " → ")));
    for (const auto& z : manager_modelle_lesen(v, konto_id)) {
        auto eigene = helfer_leiter_lesen(v, z.id);
        zeilen.push_back(
            fmt::format("{} · {} · {}", z.id, z.name, eigene ? leiter_text(*eigene) : "allgemeine Leiter"));
    }
    return fmt::format("{}", fmt::join(zeilen, "\n"));
}

Befund helfer_leiter_setzen(db::Datenbank::Sperre& db, const std::string& konto_id, const std::string& ziel,
                            const std::string& leiter_eingabe, const std::string& rolle_eingabe) {
    auto& v = db.verbindung();
    auto rolle = rolle_pruefen(rolle_eingabe);
    if (rolle.index() == 1)
        return gescheitert(std::get<1>(rolle));
    const std::string& wer = std::get<0>(rolle);
    const bool standard = klein_ascii(lib::trimmen(leiter_eingabe)) == "standard";
    std::vector<LeiterStufe> neu;
    if (standard) {
        neu = arbeitsstil::leiter_standard();
    } else {
        auto gelesen = leiter_lesen(leiter_eingabe);
        if (auto* fehler = std::get_if<std::string>(&gelesen))
            return gescheitert(*fehler);
        neu = std::get<0>(std::move(gelesen));
    }
    if (klein_ascii(ziel) == "alle") {
        const std::string alt = leiter_text(arbeitsstil::allgemeine_leiter(v));
        db::einstellung_setzen(v, "helfer.leiter", leiter_json(neu));
        const std::string aenderung = fmt::format("alle: {} → {}", alt, leiter_text(neu));
        verwaltung::protokollieren(v, konto_id, wer, "helfer_leiter", aenderung, std::nullopt);
        return gelungen(aenderung);
    }
    auto treffer = laufzeit::agent_finden(v, konto_id, ziel);
    if (auto* fehler = std::get_if<std::string>(&treffer))
        return gescheitert(*fehler);
    const auto& m = std::get<laufzeit::AgentTreffer>(treffer);
    auto alt_leiter = helfer_leiter_lesen(v, m.id);
    const std::string alt = alt_leiter ? leiter_text(*alt_leiter) : "allgemeine Leiter";
    {
        SQLite::Statement s(v, "UPDATE agenten SET helfer_leiter=?1 WHERE id=?2");
        db::binden(s, 1, standard ? std::nullopt : std::optional<std::string>(leiter_json(neu)));
        s.bind(2, m.id);
        s.exec();
    }
    const std::string aenderung = fmt::format("{}: {} → {}", m.name, alt, leiter_text(neu));
    verwaltung::protokollieren(v, konto_id, wer, "helfer_leiter", aenderung, std::nullopt);
    entscheidungen::eintragen(db, eltern_agent_lesen(v, m.id), wer, m.id,
                              "Helfer-Leiter umgestellt: " + aenderung, lib::jetzt_ms());
    return gelungen(aenderung);
}

Befund manager_modell_befehl(db::Datenbank::Sperre& db, const std::vector<std::string>& argumente) {
    return sicher([&]() -> Befund {
        auto owner = owner_konto_finden(db.verbindung());
        if (owner.index() == 1)
            return gescheitert(std::get<1>(owner));
        const std::string& konto_id = std::get<0>(owner);
        if (hat_zeigen(argumente))
            return gelungen(manager_modell_zeigen(db.verbindung(), konto_id));
        if (positionen(argumente).size() < 2)
            return gescheitert(MANAGER_MODELL_AUFRUF);
        return manager_modell_setzen(db, konto_id, argumente);
    });
}

Befund helfer_leiter_befehl(db::Datenbank::Sperre& db, const std::vector<std::string>& argumente) {
    return sicher([&]() -> Befund {
        auto owner = owner_konto_finden(db.verbindung());
        if (owner.index() == 1)
            return gescheitert(std::get<1>(owner));
        const std::string& konto_id = std::get<0>(owner);
        if (hat_zeigen(argumente))
            return gelungen(helfer_leiter_zeigen(db.verbindung(), konto_id));
        auto pos = positionen(argumente);
        if (pos.size() < 2)
            return gescheitert(HELFER_LEITER_AUFRUF);
        return helfer_leiter_setzen(db, konto_id, pos[0], pos[1],
                                    lib::arg_wert(argumente, "--von").value_or(""));
    });
}

// ---------------------------------------------------------------- orders and reports

namespace {

const char* const AUFTRAG_AUFRUF =
    "Aufruf: zelta-server auftrag|melden <manager-name|id> \"<text>\" [--von <wer>]   "
    "(auftrag auch: [--modell <ID>] [--denk low|medium|high|xhigh])";

// The words after the command word without the options and their values.
std::vector<std::string> auftrag_positionen(const std::vector<std::string>& argumente) {
    return ohne_optionen(argumente, {"--von", "--modell", "--denk"}, "--schritt");
}

std::optional<std::string> ohne_leer(const std::optional<std::string>& wert) {
    if (!wert)
        return std::nullopt;
    std::string t(lib::trimmen(*wert));
    return t.empty() ? std::nullopt : std::optional<std::string>(std::move(t));
}

} // namespace

std::variant<std::optional<nlohmann::json>, std::string>
auftrag_vorgabe(SQLite::Database& v, const std::string& agent_id, const std::optional<std::string>& modell,
                const std::optional<std::string>& denk) {
    nlohmann::json vorgabe = nlohmann::json::object();
    if (const auto m = ohne_leer(modell)) {
        std::string chat_anbieter = "claude";
        try {
            SQLite::Statement s(
                v, "SELECT c.anbieter FROM agenten a JOIN chats c ON c.id=a.chat_id WHERE a.id=?1");
            s.bind(1, agent_id);
            if (s.executeStep())
                chat_anbieter = s.getColumn(0).getString();
        } catch (const SQLite::Exception&) {
        }
        const std::string anbieter = klein_ascii(*m).starts_with("claude") ? "claude" : chat_anbieter;
        const std::string aufgeloest = modell_aufloesen(v, anbieter, *m);
        if (const auto fehler = anbieter_fehler(anbieter, aufgeloest))
            return *fehler;
        if (anbieter != chat_anbieter)
            vorgabe["anbieter"] = anbieter;
        vorgabe["modell"] = aufgeloest;
    }
    if (const auto d = ohne_leer(denk)) {
        if (*d != "low" && *d != "medium" && *d != "high" && *d != "xhigh")
            return std::string("Denkstufe: low, medium, high oder xhigh.");
        vorgabe["denk"] = *d;
    }
    if (vorgabe.empty())
        return std::optional<nlohmann::json>();
    return std::optional<nlohmann::json>(std::move(vorgabe));
}

Befund auftrag_oder_melden(db::Datenbank::Sperre& db, const std::vector<std::string>& argumente) {
    return sicher([&]() -> Befund {
        auto& v = db.verbindung();
        auto owner = owner_konto_finden(v);
        if (owner.index() == 1)
            return gescheitert(std::get<1>(owner));
        const std::string& konto_id = std::get<0>(owner);
        const auto pos = auftrag_positionen(argumente);
        if (pos.size() < 2)
            return gescheitert(AUFTRAG_AUFRUF);
        auto gefunden = laufzeit::agent_finden(v, konto_id, std::string(lib::trimmen(pos[0])));
        if (gefunden.index() == 1)
            return gescheitert(std::get<1>(gefunden));
        const auto& agent = std::get<0>(gefunden);
        const auto von = lib::arg_wert(argumente, "--von");
        if (argumente[1] == "melden") {
            std::string absender = ohne_leer(von).value_or("aussen");
            if (std::find(argumente.begin() + 2, argumente.end(), "--schritt") != argumente.end())
                absender = "schritt:" + absender;
            auto id = aussen::meldung_schreiben(v, agent.chat_id, pos[1], absender);
            if (id.index() == 1)
                return gescheitert(std::get<1>(id));
            return gelungen(fmt::format("Meldung {} im Chat von {}", std::get<0>(id), agent.name));
        }
        auto vorgabe = auftrag_vorgabe(v, agent.id, lib::arg_wert(argumente, "--modell"),
                                       lib::arg_wert(argumente, "--denk"));
        if (vorgabe.index() == 1)
            return gescheitert(std::get<1>(vorgabe));
        const auto& preset = std::get<0>(vorgabe);
        const std::string quelle =
            von == std::optional<std::string>("vscode-aufsicht") ? "vscode-aufsicht" : "hand";
        auto id =
            laufzeit::auftrag_anlegen(db, konto_id, agent.id, pos[1], quelle, preset, lib::jetzt_text());
        if (id.index() == 1)
            return gescheitert(std::get<1>(id));
        // An order of the supervising editor is kept in the book of the manager above the agent.
        if (von && klein_ascii(lib::trimmen(*von)) == "vscode-aufsicht") {
            try {
                entscheidungen::eintragen(db, eltern_agent_lesen(v, agent.id), "vscode-aufsicht", agent.id,
                                          lib::trimmen_unicode(pos[1]), lib::jetzt_ms());
            } catch (const std::exception&) {
            }
        }
        return gelungen(fmt::format("Auftrag {} an {} (Chat {}) – startet binnen 15 s{}", std::get<0>(id),
                                    agent.name, agent.chat_id,
                                    preset ? " · nur dieser Auftrag: " + preset->dump() : ""));
    });
}

} // namespace programm
