// The VM's settings and readiness, the account's VM workspace and the run folder of a VM run with
// its tool path and data rules.
#include <fmt/format.h>

#include "db/db.hpp"
#include "ereignisse/ereignisse.hpp"
#include "laeufe/lauf_vm.hpp"
#include "lib/lib.hpp"
#include "verwaltung/verwaltung.hpp"

#include "geraet.hpp"
#include "ordner.hpp"

namespace lauf_vm {

using nlohmann::json;

// ---------------------------------------------------------------- settings and readiness

std::optional<std::string> einstellung_text(SQLite::Database& verbindung, const std::string& schluessel) {
    auto wert = db::einstellung_lesen(verbindung, schluessel);
    if (!wert)
        return std::nullopt;
    std::string t = lib::trimmen_unicode(*wert);
    if (t.empty())
        return std::nullopt;
    return t;
}

std::optional<VmEinstellungen> vm_einstellungen_lesen(SQLite::Database& verbindung) {
    auto adresse = einstellung_text(verbindung, "vm.adresse");
    if (!adresse)
        return std::nullopt;
    VmEinstellungen vm;
    if (*adresse != "lokal")
        vm.adresse = *adresse;
    vm.nutzer = einstellung_text(verbindung, "vm.nutzer").value_or("kvt-vm");
    vm.schluessel_pfad = einstellung_text(verbindung, "vm.schluessel_pfad");
    vm.skript = einstellung_text(verbindung, "vm.skript").value_or("/usr/local/bin/kvt-vm");
    return vm;
}

bool vm_bereit(SQLite::Database& verbindung) {
    if (auto aktiv = einstellung_text(verbindung, "vm.aktiv")) {
        const std::string k = lib::klein_unicode(*aktiv);
        if (k == "0" || k == "aus" || k == "false")
            return false;
    }
    return vm_einstellungen_lesen(verbindung).has_value();
}

std::optional<VmEinstellungen> bereite_vm(const ereignisse::ServerZustand& zustand) {
    auto db = zustand.db();
    if (!vm_bereit(db.verbindung()))
        return std::nullopt;
    return vm_einstellungen_lesen(db.verbindung());
}

void cloud_bereit_merken(ereignisse::ServerZustand& zustand, bool bereit) {
    try {
        auto db = zustand.db();
        db::einstellung_setzen(db.verbindung(), "harness.vm.cloud_bereit", bereit ? "ja" : "nein");
    } catch (const std::exception&) {
        // The previous value stays; the next status query writes again.
    }
}

bool fremd_pruefen(SQLite::Database& verbindung) {
    const auto wert = db::einstellung_lesen(verbindung, "geraet.fremd_test");
    if (wert == "ja")
        return true;
    if (wert == "nein")
        return false;
    return geraet::ist_fremde_sitzung();
}

// ---------------------------------------------------------------- target and tool paths

std::string konto_schluessel(std::string_view konto_id) {
    std::string aus;
    for (char c : konto_id) {
        if (aus.size() == 64)
            break;
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
            c == '-')
            aus += c;
    }
    return aus;
}

std::variant<VmZiel, std::string> konto_kennung_pruefen(const VmEinstellungen& einstellungen,
                                                        const std::string& konto_id,
                                                        const std::string& chat_id) {
    std::string konto = konto_schluessel(konto_id);
    if (konto.empty())
        return std::variant<VmZiel, std::string>(std::in_place_index<1>, "Konto-Kennung ungültig.");
    std::string ordner = ordner::node_vm_ordner(konto, verwaltung::sicherer_name(chat_id));
    return VmZiel{einstellungen, std::move(konto), std::move(ordner)};
}

std::optional<std::string> vm_ordner(const std::string& konto_id, const std::string& chat_id) {
    const std::string konto = konto_schluessel(konto_id);
    if (konto.empty())
        return std::nullopt;
    return ordner::node_vm_ordner(konto, verwaltung::sicherer_name(chat_id));
}

std::string pfad_argument(const json& argumente) {
    std::string pfad;
    if (argumente.is_object())
        if (auto it = argumente.find("pfad"); it != argumente.end() && it->is_string())
            pfad = it->get<std::string>();
    auto r = werkzeuge::relativer_pfad(pfad);
    if (r.index() == 1)
        throw lib::fehler_ungueltig("ausserhalb_arbeitsordner", std::get<1>(r));
    return std::get<0>(std::move(r));
}

std::string daten_pruefen(const std::optional<std::string>& dekodiert) {
    if (!dekodiert)
        throw lib::fehler_ungueltig("daten_ungueltig", "Inhalt ist kein gültiges Base64.");
    return *dekodiert;
}

// ---------------------------------------------------------------- workspace

namespace {

constexpr size_t PFADE_MAX = 32;
constexpr std::string_view PROJEKTE = "/srv/kvt/";

bool darunter_oder_gleich(std::string_view pfad, std::string_view wurzel) {
    return pfad == wurzel ||
           (pfad.size() > wurzel.size() + 1 && pfad.starts_with(wurzel) && pfad[wurzel.size()] == '/');
}

std::variant<Pfad, std::string> pfad_aus_json(const json& wert) {
    if (wert.is_string())
        return Pfad{wert.get<std::string>(), false};
    std::optional<std::string> pfad;
    bool schreiben = false;
    if (wert.is_array()) {
        if (wert.empty() || wert.size() > 2)
            return fmt::format("invalid length {}, expected struct Pfad with 2 elements", wert.size());
        if (!wert[0].is_string())
            return std::string("invalid type: expected a string for pfad");
        pfad = wert[0].get<std::string>();
        if (wert.size() == 2) {
            if (!wert[1].is_boolean())
                return std::string("invalid type: expected a boolean for schreiben");
            schreiben = wert[1].get<bool>();
        }
    } else if (wert.is_object()) {
        for (const auto& [k, v] : wert.items()) {
            if (k == "pfad") {
                if (!v.is_string())
                    return std::string("invalid type: expected a string for pfad");
                pfad = v.get<std::string>();
            } else if (k == "schreiben") {
                if (!v.is_boolean())
                    return std::string("invalid type: expected a boolean for schreiben");
                schreiben = v.get<bool>();
            }
        }
    } else {
        return std::string("invalid type: expected struct Pfad");
    }
    if (!pfad)
        return std::string("missing field `pfad`");
    return Pfad{std::move(*pfad), schreiben};
}

std::variant<std::optional<uint32_t>, std::string> kerne_aus_json(const json& wert) {
    if (wert.is_null())
        return std::optional<uint32_t>{};
    if (wert.is_number_unsigned() && wert.get<uint64_t>() <= UINT32_MAX)
        return std::optional<uint32_t>(static_cast<uint32_t>(wert.get<uint64_t>()));
    if (wert.is_number_integer() && wert.get<int64_t>() >= 0 && wert.get<int64_t>() <= UINT32_MAX)
        return std::optional<uint32_t>(static_cast<uint32_t>(wert.get<int64_t>()));
    return std::string("invalid value for kerne: expected u32");
}

// Project folders of the account's own projects, as stored.
std::vector<std::string> projekt_ordner(SQLite::Database& verbindung, const std::string& konto_id) {
    std::vector<std::string> aus;
    SQLite::Statement s(verbindung, "SELECT ordner FROM projekte WHERE konto_id=?1 AND ordner IS NOT NULL");
    s.bind(1, konto_id);
    while (s.executeStep()) {
        std::string o = s.getColumn(0).getString();
        while (o.size() > 1 && o.back() == '/')
            o.pop_back();
        if (o.starts_with(PROJEKTE) && o.size() > PROJEKTE.size())
            aus.push_back(std::move(o));
    }
    return aus;
}

} // namespace

std::variant<ArbeitsraumSetzen, std::string> arbeitsraum_aus_json(const json& wert) {
    using E = std::variant<ArbeitsraumSetzen, std::string>;
    ArbeitsraumSetzen satz;
    const json* pfade = nullptr;
    const json* kerne = nullptr;
    if (wert.is_array()) {
        if (wert.empty() || wert.size() > 2)
            return E(std::in_place_index<1>, fmt::format("invalid length {}, expected struct "
                                                         "ArbeitsraumSetzen with 2 elements",
                                                         wert.size()));
        pfade = &wert[0];
        if (wert.size() == 2)
            kerne = &wert[1];
    } else if (wert.is_object()) {
        if (auto it = wert.find("pfade"); it != wert.end())
            pfade = &*it;
        if (auto it = wert.find("kerne"); it != wert.end())
            kerne = &*it;
    } else {
        return E(std::in_place_index<1>, "invalid type: expected struct ArbeitsraumSetzen");
    }
    if (pfade) {
        if (!pfade->is_array())
            return E(std::in_place_index<1>, "invalid type: expected a sequence for pfade");
        for (const auto& p : *pfade) {
            auto r = pfad_aus_json(p);
            if (r.index() == 1)
                return E(std::in_place_index<1>, std::get<1>(std::move(r)));
            satz.pfade.push_back(std::get<0>(std::move(r)));
        }
    }
    if (kerne) {
        auto r = kerne_aus_json(*kerne);
        if (r.index() == 1)
            return E(std::in_place_index<1>, std::get<1>(std::move(r)));
        satz.kerne = std::get<0>(r);
    }
    return satz;
}

std::variant<std::string, std::string> vm_angaben_pruefen(std::string_view roh) {
    return werkzeuge::node::arbeitsraum_pfad_pruefen(roh);
}

std::variant<ArbeitsraumSetzen, std::string> arbeitsraum_speichern(SQLite::Database& verbindung,
                                                                   const std::string& konto_id,
                                                                   const ArbeitsraumSetzen& satz) {
    using E = std::variant<ArbeitsraumSetzen, std::string>;
    const std::string name = verwaltung::sicherer_name(konto_id);
    // An account's VM sees only its own folder and the folders of its own projects: a path that
    // merely passes the form test could still be another account's home or project.
    const std::string eigen = ordner::node_konto_ordner(name);
    std::optional<std::vector<std::string>> projekte;
    ArbeitsraumSetzen aus;
    for (const auto& p : satz.pfade) {
        auto r = vm_angaben_pruefen(p.pfad);
        if (r.index() == 1)
            return E(std::in_place_index<1>, std::get<1>(std::move(r)));
        std::string pfad = std::get<0>(std::move(r));
        bool erlaubt = darunter_oder_gleich(pfad, eigen);
        if (!erlaubt && pfad.starts_with(PROJEKTE)) {
            try {
                if (!projekte)
                    projekte = projekt_ordner(verbindung, konto_id);
            } catch (const SQLite::Exception& e) {
                return E(std::in_place_index<1>, std::string(e.what()));
            }
            for (const auto& o : *projekte)
                erlaubt = erlaubt || darunter_oder_gleich(pfad, o);
        }
        if (!erlaubt)
            return E(
                std::in_place_index<1>,
                fmt::format("Pfad „{}“ nicht erlaubt: nur der eigene Ordner {} oder Ordner eigener "
                            "Projekte. / Path „{}“ not allowed: only your own folder {} or folders of your "
                            "own projects.",
                            p.pfad, eigen, p.pfad, eigen));
        bool doppelt = false;
        for (const auto& schon : aus.pfade)
            doppelt = doppelt || schon.pfad == pfad;
        if (!doppelt)
            aus.pfade.push_back({std::move(pfad), p.schreiben});
    }
    if (aus.pfade.size() > PFADE_MAX)
        return E(std::in_place_index<1>, "Höchstens 32 Pfade. / At most 32 paths.");
    if (satz.kerne && (*satz.kerne < 1 || *satz.kerne > KERNE_OBERGRENZE))
        return E(std::in_place_index<1>,
                 fmt::format("Kerne: 1 bis {}. / Cores: 1 to {}.", KERNE_OBERGRENZE, KERNE_OBERGRENZE));
    if (satz.kerne != KERNE_STANDARD)
        aus.kerne = satz.kerne;
    try {
        db::einstellung_setzen(verbindung, werkzeuge::node::arbeitsraum_schluessel(konto_id),
                               arbeitsraum_text(aus));
    } catch (const SQLite::Exception& e) {
        return E(std::in_place_index<1>, std::string(e.what()));
    }
    return aus;
}

std::string arbeitsraum_text(const ArbeitsraumSetzen& satz) {
    // ordered_json keeps "pfade" before "kerne" and "pfad" before "schreiben".
    nlohmann::ordered_json pfade = nlohmann::ordered_json::array();
    for (const auto& p : satz.pfade)
        pfade.push_back({{"pfad", p.pfad}, {"schreiben", p.schreiben}});
    nlohmann::ordered_json j;
    j["pfade"] = std::move(pfade);
    j["kerne"] = satz.kerne ? nlohmann::ordered_json(*satz.kerne) : nlohmann::ordered_json(nullptr);
    return j.dump();
}

} // namespace lauf_vm
