// Hook runs: the command in the built-in shell, the hook log, and the runner
// that fires an account's hooks for one event.
#include "kontrolle/kontrolle.hpp"

#include <filesystem>
#include <stop_token>

#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "eigen_sh/mod.hpp"
#include "ereignisse/ereignisse.hpp"
#include "lib/lib.hpp"

namespace kontrolle {

namespace {

constexpr size_t AUSGABE_MAX = 20000; // characters per stream
constexpr int64_t PROTOKOLL_ZEILEN = 200;
constexpr size_t GRUND_MAX = 500;

// A text of more than 20000 bytes becomes its first 20000 characters; no mark is added.
std::string kuerzen(std::string text) {
    if (text.size() <= AUSGABE_MAX)
        return text;
    return lib::zeichen_anfang(text, AUSGABE_MAX);
}

} // namespace

bool befehle_erlaubt(const ereignisse::ServerZustand& zustand, db::Datenbank::Sperre& db,
                     const std::string& konto_id) {
    if (zustand.konfig().art != "cloud")
        return true;
    try {
        auto& s = db.sql("SELECT rolle FROM konten WHERE id=?1");
        s.bind(1, konto_id);
        return s.executeStep() && s.getColumn(0).getString() == "staff";
    } catch (const std::exception&) {
        return false;
    }
}

HookErgebnis hook_befehl_ausfuehren(const std::string& befehl, const nlohmann::json& eingabe,
                                    const std::string& ordner, const HookStart& start) {
    const auto beginn = std::chrono::steady_clock::now();
    HookErgebnis ergebnis;
    std::error_code ec;
    std::filesystem::create_directories(ordner, ec); // a failure meets the command itself

    // The command runs in the built-in shell of this program, never in a system shell; the event
    // data reaches it only on standard input.
    eigen_sh::ShellOptionen optionen;
    optionen.eingabe = eingabe.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    optionen.zeitlimit_s = static_cast<uint64_t>(std::max<int64_t>(1, start.zeitlimit.count()));
    eigen_sh::ShellErgebnis lauf = eigen_sh::ausfuehren(befehl, ordner, std::move(optionen));
    ergebnis.ausgabe = kuerzen(std::move(lauf.ausgabe));
    ergebnis.fehler = kuerzen(std::move(lauf.fehler));
    if (lauf.zeitlimit)
        ergebnis.fehler +=
            fmt::format("\nZeitgrenze {} s überschritten, Befehl beendet.", start.zeitlimit.count());
    else
        ergebnis.code = lauf.code;
    ergebnis.dauer_ms = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - beginn)
            .count());
    return ergebnis;
}

HookErgebnis hook_befehl_ausfuehren(const std::string& befehl, const nlohmann::json& eingabe,
                                    const std::string& ordner) {
    return hook_befehl_ausfuehren(befehl, eingabe, ordner, HookStart{});
}

void hook_protokollieren(db::Datenbank::Sperre& db, const std::string& hook_id, const nlohmann::json& eingabe,
                         const HookErgebnis& ergebnis, bool test) {
    try {
        auto& s =
            db.sql("INSERT INTO hook_protokoll(hook_id, ts, eingabe, ausgabe, fehler, exit_code, dauer_ms, "
                   "test) VALUES (?1,?2,?3,?4,?5,?6,?7,?8)");
        s.bind(1, hook_id);
        s.bind(2, lib::jetzt_text());
        s.bind(3, eingabe.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        s.bind(4, ergebnis.ausgabe);
        s.bind(5, ergebnis.fehler);
        db::binden(s, 6, ergebnis.code);
        s.bind(7, static_cast<int64_t>(ergebnis.dauer_ms));
        s.bind(8, test ? 1 : 0);
        s.exec();
    } catch (const std::exception&) {
    }
    try {
        auto& s =
            db.sql("DELETE FROM hook_protokoll WHERE hook_id=?1 AND id NOT IN (SELECT id FROM hook_protokoll "
                   "WHERE hook_id=?1 ORDER BY id DESC LIMIT ?2)");
        s.bind(1, hook_id);
        s.bind(2, PROTOKOLL_ZEILEN);
        s.exec();
    } catch (const std::exception&) {
    }
}

namespace {
std::vector<HookErgebnis> hooks_laufen(const ereignisse::ServerZustand& zustand, const std::string& konto_id,
                                       const std::string& ereignis, const nlohmann::json& nutzlast,
                                       const std::string& arbeitswurzel, const HookStart& start,
                                       const std::function<bool(const std::string&)>& passt);
} // namespace

std::vector<HookErgebnis> hooks_ausfuehren(const ereignisse::ServerZustand& zustand,
                                           const std::string& konto_id, const std::string& ereignis,
                                           const nlohmann::json& nutzlast, const std::string& arbeitswurzel) {
    return hooks_ausfuehren(zustand, konto_id, ereignis, nutzlast, arbeitswurzel, HookStart{});
}

std::vector<HookErgebnis> hooks_ausfuehren(const ereignisse::ServerZustand& zustand,
                                           const std::string& konto_id, const std::string& ereignis,
                                           const nlohmann::json& nutzlast, const std::string& arbeitswurzel,
                                           const HookStart& start) {
    return hooks_laufen(zustand, konto_id, ereignis, nutzlast, arbeitswurzel, start, {});
}

std::vector<HookErgebnis> hooks_ausloesen(const ereignisse::ServerZustand& zustand,
                                          const std::string& konto_id, const std::string& ereignis,
                                          const nlohmann::json& nutzlast, const std::string& arbeitswurzel,
                                          std::string_view name, const nlohmann::json& args) {
    // Every tool call of an account's run comes here twice: without an enabled hook of the event
    // one indexed look decides it, with neither the permission nor the hook query.
    {
        auto db = zustand.db();
        try {
            auto& s = db.sql("SELECT EXISTS(SELECT 1 FROM hooks WHERE konto_id=?1 AND ereignis=?2 AND an=1)");
            s.bind(1, konto_id);
            s.bind(2, ereignis);
            if (!s.executeStep() || s.getColumn(0).getInt() == 0)
                return {};
        } catch (const std::exception&) {
            return {};
        }
    }
    return hooks_laufen(zustand, konto_id, ereignis, nutzlast, arbeitswurzel, HookStart{},
                        [&](const std::string& muster) {
                            return lib::trimmen_unicode(muster).empty() || muster_passt(muster, name, args);
                        });
}

namespace {

std::vector<HookErgebnis> hooks_laufen(const ereignisse::ServerZustand& zustand, const std::string& konto_id,
                                       const std::string& ereignis, const nlohmann::json& nutzlast,
                                       const std::string& arbeitswurzel, const HookStart& start,
                                       const std::function<bool(const std::string&)>& passt) {
    struct Hook {
        std::string id, befehl;
    };
    std::vector<Hook> hooks;
    {
        auto db = zustand.db();
        if (!befehle_erlaubt(zustand, db, konto_id))
            return {};
        try {
            auto& s = db.sql("SELECT id, befehl, muster FROM hooks WHERE konto_id=?1 AND ereignis=?2 AND "
                             "an=1 ORDER BY erstellt_at, rowid");
            s.bind(1, konto_id);
            s.bind(2, ereignis);
            while (s.executeStep())
                if (!passt || passt(s.getColumn(2).getString()))
                    hooks.push_back({s.getColumn(0).getString(), s.getColumn(1).getString()});
        } catch (const std::exception&) {
            return {};
        }
    }

    std::vector<HookErgebnis> ergebnisse;
    for (const auto& hook : hooks) {
        HookErgebnis ergebnis = hook_befehl_ausfuehren(hook.befehl, nutzlast, arbeitswurzel, start);
        {
            auto db = zustand.db();
            hook_protokollieren(db, hook.id, nutzlast, ergebnis, false);
        }
        const bool stopp = ergebnis.code == 2;
        ergebnisse.push_back(std::move(ergebnis));
        if (stopp)
            break;
    }
    return ergebnisse;
}

} // namespace

std::optional<std::string> stopp_grund(const HookErgebnis& ergebnis) {
    if (ergebnis.code != 2)
        return std::nullopt;
    std::string grund = lib::zeichen_anfang(lib::trimmen_unicode(ergebnis.fehler), GRUND_MAX);
    if (grund.empty())
        return "ohne Grund";
    return grund;
}

std::optional<std::string> hook_kontext_lesen(const HookErgebnis& ergebnis) {
    if (ergebnis.code != 0)
        return std::nullopt;
    std::string text = lib::trimmen_unicode(ergebnis.ausgabe);
    nlohmann::json wert = nlohmann::json::parse(text, nullptr, false);
    if (wert.is_object()) {
        auto kontext = wert.find("kontext");
        if (kontext == wert.end() || !kontext->is_string())
            return std::nullopt;
        text = lib::trimmen_unicode(kontext->get_ref<const std::string&>());
    }
    if (text.empty())
        return std::nullopt;
    return text;
}

} // namespace kontrolle
