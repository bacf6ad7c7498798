// The VM host script as the server uses it: "stand" for the state of an account's VM with the
// cores it uses, and "lauf" for the five workspace tools in a chat's run folder.
#include <cmath>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "db/db.hpp"
#include "ereignisse/ereignisse.hpp"
#include "laeufe/lauf_vm.hpp"
#include "lib/lib.hpp"

namespace lauf_vm {

using nlohmann::json;

namespace {

constexpr uint64_t STAND_GRENZE_S = 20;
constexpr uint64_t BEFEHL_BUDGET_S = 60;
constexpr uint64_t BEFEHL_GRENZE_S = 75;

// One sample per account key: when, and the VM's CPU counter then.
struct Probe {
    std::chrono::steady_clock::time_point zeit;
    uint64_t zaehler = 0;
};
std::mutex proben_sperre;
std::map<std::string, Probe, std::less<>> proben;

// The path as one single-quoted shell word; the empty path names the run folder.
std::string zitieren(const std::string& pfad) {
    return werkzeuge::shell_zitieren(pfad.empty() ? std::string(".") : pfad);
}

std::string utf8(std::string bytes) {
    return werkzeuge::utf8_ersetzen(bytes);
}

} // namespace

json fehler_zustand(std::string text) {
    return {{"zustand", "fehler"}, {"fehler", std::move(text)}, {"kerne_max", 4}};
}

double kerne_aktuell_messen(const std::string& schluessel, uint64_t zaehler,
                            std::chrono::steady_clock::time_point jetzt) {
    std::lock_guard sperre(proben_sperre);
    auto it = proben.find(schluessel);
    if (it == proben.end()) {
        proben.emplace(schluessel, Probe{jetzt, zaehler});
        return 0.0;
    }
    double ergebnis = 0.0;
    const double vergangen =
        jetzt > it->second.zeit ? std::chrono::duration<double>(jetzt - it->second.zeit).count() : 0.0;
    if (vergangen >= 0.5 && zaehler >= it->second.zaehler)
        ergebnis =
            std::round(static_cast<double>(zaehler - it->second.zaehler) / 1e6 / vergangen * 100.0) / 100.0;
    it->second = Probe{jetzt, zaehler};
    return ergebnis;
}

json vm_zustand(ereignisse::ServerZustand& zustand, const std::string& konto_id) {
    const std::optional<VmEinstellungen> vm = bereite_vm(zustand);
    if (!vm)
        return {{"zustand", "nicht_eingerichtet"}, {"kerne_max", 4}};
    const std::string schluessel = konto_schluessel(konto_id);
    if (schluessel.empty())
        return fehler_zustand("Konto-Kennung ungültig.");
    auto r = werkzeuge::node::vm_ausfuehren(std::nullopt, *vm, {"stand", schluessel}, STAND_GRENZE_S);
    if (r.index() == 1)
        return fehler_zustand(std::get<1>(std::move(r)));
    const auto& aus = std::get<0>(r);
    if (aus.code != 0)
        return fehler_zustand(fmt::format("VM-Host antwortet mit Fehler ({}): {}", aus.code,
                                          lib::trimmen_unicode(aus.fehlerausgabe)));
    json stand = json::parse(aus.ausgabe, nullptr, false);
    // An array, a number or a text carries no state fields: as good as no state.
    if (stand.is_discarded() || !(stand.is_object() || stand.is_null()))
        return fehler_zustand("VM-Host schickte keinen Zustand.");
    if (stand.is_null())
        stand = json::object();
    uint64_t zaehler = 0;
    if (auto it = stand.find("cpu_usec"); it != stand.end()) {
        if (it->is_number_unsigned())
            zaehler = it->get<uint64_t>();
        else if (it->is_number_integer() && it->get<int64_t>() >= 0)
            zaehler = static_cast<uint64_t>(it->get<int64_t>());
    }
    const double kerne = kerne_aktuell_messen(schluessel, zaehler);
    stand["kerne_aktuell"] = std::isfinite(kerne) ? json(kerne) : json(nullptr);
    auto laeuft = stand.find("laeuft");
    stand["zustand"] =
        laeuft != stand.end() && laeuft->is_boolean() && laeuft->get<bool>() ? "laeuft" : "bereit";
    if (auto it = stand.find("kerne_max"); it == stand.end() || !it->is_number())
        stand["kerne_max"] = 4;
    return stand;
}

// ---------------------------------------------------------------- tool commands

std::vector<std::string> zeilen(std::string_view ausgabe) {
    std::vector<std::string> aus;
    const std::string text = werkzeuge::utf8_ersetzen(std::string(ausgabe));
    size_t pos = 0;
    while (pos < text.size()) {
        size_t ende = text.find('\n', pos);
        if (ende == std::string::npos)
            ende = text.size();
        std::string_view z = std::string_view(text).substr(pos, ende - pos);
        if (z.ends_with('\r'))
            z.remove_suffix(1);
        if (!z.empty())
            aus.emplace_back(z);
        pos = ende + 1;
    }
    return aus;
}

std::variant<std::string, std::string> vm_befehl(const VmZiel& ziel, const std::string& befehl,
                                                 const std::optional<std::string>& eingabe) {
    using E = std::variant<std::string, std::string>;
    auto r = werkzeuge::node::vm_ausfuehren(
        eingabe, ziel.einstellungen,
        {"lauf", ziel.konto, ziel.ordner, std::to_string(BEFEHL_BUDGET_S), befehl}, BEFEHL_GRENZE_S);
    if (r.index() == 1)
        return E(std::in_place_index<1>, std::get<1>(std::move(r)));
    auto& aus = std::get<0>(r);
    if (aus.code == 0)
        return E(std::in_place_index<0>, std::move(aus.ausgabe));
    return E(std::in_place_index<1>, lib::trimmen_unicode(aus.fehlerausgabe));
}

std::variant<std::string, std::string> vm_lesen(const VmZiel& ziel, const std::string& pfad) {
    using E = std::variant<std::string, std::string>;
    auto r = vm_befehl(ziel, "cat -- " + zitieren(pfad), std::nullopt);
    if (r.index() == 1)
        return E(std::in_place_index<1>, fmt::format("Kann {} nicht lesen: {}", pfad, std::get<1>(r)));
    return r;
}

std::variant<std::vector<std::string>, std::string> vm_liste(const VmZiel& ziel, const std::string& pfad) {
    using E = std::variant<std::vector<std::string>, std::string>;
    auto r = vm_befehl(ziel, "cd " + zitieren(pfad) + " && ls -1Ap", std::nullopt);
    if (r.index() == 1)
        return E(std::in_place_index<1>, fmt::format("Ordner {}: {}", pfad, std::get<1>(r)));
    return zeilen(std::get<0>(r));
}

std::variant<std::vector<std::string>, std::string> vm_dateien(const VmZiel& ziel) {
    using E = std::variant<std::vector<std::string>, std::string>;
    auto r = vm_befehl(
        ziel, "find . \\( -name .git -o -name node_modules -o -name target \\) -prune -o -type f -print",
        std::nullopt);
    if (r.index() == 1)
        return E(std::in_place_index<1>, std::get<1>(std::move(r)));
    std::vector<std::string> aus;
    for (auto& z : zeilen(std::get<0>(r))) {
        std::string_view rest = z;
        while (rest.starts_with("./"))
            rest.remove_prefix(2);
        if (!rest.empty())
            aus.emplace_back(rest);
    }
    return aus;
}

std::optional<std::string> vm_schreiben(const VmZiel& ziel, const std::string& pfad,
                                        const std::string& daten) {
    const std::string z = zitieren(pfad);
    auto r = vm_befehl(ziel, "mkdir -p \"$(dirname " + z + ")\" && cat > " + z, daten);
    if (r.index() == 1)
        return fmt::format("Kann {} nicht schreiben: {}", pfad, std::get<1>(r));
    return std::nullopt;
}

std::variant<ShellAusgabe, std::string> vm_shell(const VmZiel& ziel, const std::string& befehl,
                                                 uint64_t sekunden) {
    using E = std::variant<ShellAusgabe, std::string>;
    sekunden = std::clamp<uint64_t>(sekunden, 1, 120);
    auto r = werkzeuge::node::vm_ausfuehren(
        std::nullopt, ziel.einstellungen, {"lauf", ziel.konto, ziel.ordner, std::to_string(sekunden), befehl},
        sekunden + 15);
    if (r.index() == 1)
        return E(std::in_place_index<1>, std::get<1>(std::move(r)));
    auto& aus = std::get<0>(r);
    return ShellAusgabe{utf8(std::move(aus.ausgabe)), aus.code, std::move(aus.fehlerausgabe)};
}

} // namespace lauf_vm
