// reg, umgebung and programme on the registry of the device library's platform layer.
#include "eigen_sh/winbefehle_system.hpp"

#include "basis/basis.hpp"
#include "win32/registry.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace eigen_sh::winbefehle::win {

using nlohmann::json;
using win32::RegWert;

namespace {

constexpr const char* GESCHUETZT = "ganzer Wurzel- oder Haupt-Schluessel wird nicht geloescht";
constexpr std::string_view UNINSTALL = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

win32::Hive hive(Wurzel w) {
    switch (w) {
    case Wurzel::HKLM:
        return win32::Hive::lokale_maschine;
    case Wurzel::HKCR:
        return win32::Hive::klassen;
    case Wurzel::HKU:
        return win32::Hive::benutzer;
    default:
        return win32::Hive::aktueller_benutzer;
    }
}

json wert_json(const RegWert& w) {
    switch (w.typ) {
    case RegWert::Typ::mehrfach: {
        // Empty entries vanish, as they do when the registry's double-NUL list is read.
        json aus = json::array();
        for (const auto& e : w.liste)
            if (!e.empty())
                aus.push_back(e);
        return aus;
    }
    case RegWert::Typ::zahl:
    case RegWert::Typ::zahl64:
        return w.zahl;
    default:
        return w.text;
    }
}

const char* typ_wort(const RegWert& w) {
    switch (w.typ) {
    case RegWert::Typ::text_erweitert:
        return "expand_sz";
    case RegWert::Typ::mehrfach:
        return "multi_sz";
    case RegWert::Typ::zahl:
        return "dword";
    case RegWert::Typ::zahl64:
        return "qword";
    default:
        return "sz";
    }
}

std::string nicht_gefunden(const std::string& praefix) {
    return praefix + ": nicht gefunden";
}

WinErgebnis wert_lesen(Wurzel wurzel, const std::string& pfad, const std::optional<std::string>& name) {
    if (!win32::reg_schluessel_vorhanden(hive(wurzel), pfad))
        return nicht_gefunden("Schluessel " + pfad);
    const auto w = win32::reg_wert_lesen(hive(wurzel), pfad, name.value_or(""));
    if (!w)
        return nicht_gefunden(name ? "Wert " + *name : std::string("Standardwert"));
    return wert_json(*w);
}

// The value as typed, stored with its type; the parser has checked type and number already.
std::optional<std::string> wert_schreiben(Wurzel wurzel, const std::string& pfad, const std::string& name,
                                          const std::string& text, RegTyp typ) {
    RegWert w;
    switch (typ) {
    case RegTyp::Dword:
    case RegTyp::Qword: {
        const auto zahl = zahl_lesen(text);
        if (auto* f = std::get_if<std::string>(&zahl))
            return *f;
        w.typ = typ == RegTyp::Dword ? RegWert::Typ::zahl : RegWert::Typ::zahl64;
        w.zahl = typ == RegTyp::Dword ? std::get<uint64_t>(zahl) & 0xFFFFFFFFu : std::get<uint64_t>(zahl);
        break;
    }
    case RegTyp::MultiSz: {
        w.typ = RegWert::Typ::mehrfach;
        size_t anfang = 0;
        for (size_t i = 0; i <= text.size(); ++i)
            if (i == text.size() || text[i] == '|') {
                w.liste.push_back(text.substr(anfang, i - anfang));
                anfang = i + 1;
            }
        break;
    }
    default:
        w.typ = typ == RegTyp::ExpandSz ? RegWert::Typ::text_erweitert : RegWert::Typ::text;
        w.text = text;
    }
    if (auto f = win32::reg_wert_setzen(hive(wurzel), pfad, name, w))
        return "Wert " + name + ": " + *f;
    return std::nullopt;
}

WinErgebnis reg_loeschen(Wurzel wurzel, const std::string& pfad, const std::optional<std::string>& name) {
    if (name) {
        if (!win32::reg_schluessel_vorhanden(hive(wurzel), pfad))
            return nicht_gefunden("Schluessel " + pfad);
        if (!win32::reg_wert_loeschen(hive(wurzel), pfad, *name))
            return nicht_gefunden("Wert " + *name);
        return ok_meldung("Wert geloescht");
    }
    // Neither a root nor a key directly below one goes, whatever the root: on this system every
    // program's settings live under a handful of such keys.
    if (basis::trimmen(pfad).empty() || pfad.find('\\') == std::string::npos)
        return std::string(GESCHUETZT);
    if (!win32::reg_schluessel_loeschen(hive(wurzel), pfad))
        return nicht_gefunden("Schluessel " + pfad);
    return ok_meldung("Schluessel geloescht");
}

// A value as one text: a text as it is, anything else as its compact JSON.
std::optional<std::string> als_text(const std::optional<RegWert>& w) {
    if (!w)
        return std::nullopt;
    const json j = wert_json(*w);
    return j.is_string() ? j.get<std::string>() : j.dump();
}

} // namespace

WinErgebnis reg_befehl(const WinAufruf& a) {
    const auto& p = a.woerter;
    const auto schluessel = std::get<SchluesselPfad>(schluessel_pfad_lesen(p[1]));
    const std::optional<std::string> name = p.size() > 2 ? std::optional(p[2]) : std::nullopt;
    if (p[0] == "lesen")
        return wert_lesen(schluessel.wurzel, schluessel.pfad, name);
    if (p[0] == "loeschen")
        return reg_loeschen(schluessel.wurzel, schluessel.pfad, name);
    if (p[0] == "schreiben") {
        const RegTyp typ = std::get<RegTyp>(typ_lesen(a.typ.value_or("sz")));
        if (auto f = wert_schreiben(schluessel.wurzel, schluessel.pfad, p[2], p[3], typ))
            return *f;
        return ok_meldung("geschrieben");
    }
    const auto h = hive(schluessel.wurzel);
    if (!win32::reg_schluessel_vorhanden(h, schluessel.pfad))
        return nicht_gefunden("Schluessel " + schluessel.pfad);
    json werte = json::array();
    for (const auto& [n, w] : win32::reg_werte(h, schluessel.pfad))
        werte.push_back(
            {{"name", n}, {"typ", w ? typ_wort(*w) : "anderer"}, {"wert", w ? wert_json(*w) : json()}});
    return json{{"schluessel", win32::reg_unterschluessel(h, schluessel.pfad)}, {"werte", werte}};
}

WinErgebnis umgebung_befehl(const WinAufruf& a) {
    const std::string pfad(win32::UMGEBUNG_SCHLUESSEL);
    const auto& p = a.woerter;
    if (p.empty()) {
        // The user's environment key always exists here: without values it lists nothing.
        json aus = json::array();
        for (const auto& [n, w] : win32::reg_werte(win32::Hive::aktueller_benutzer, pfad))
            aus.push_back({{"name", n}, {"wert", w ? wert_json(*w) : json()}});
        return aus;
    }
    if (p.size() == 1) {
        const auto w = win32::reg_wert_lesen(win32::Hive::aktueller_benutzer, pfad, p[0]);
        if (!w)
            return nicht_gefunden("Wert " + p[0]);
        return wert_json(*w);
    }
    // Programs this system starts take the change from the registry (geraet::befehl_neu); there is no
    // window message to announce it.
    if (p[1].empty()) {
        if (!win32::reg_wert_loeschen(win32::Hive::aktueller_benutzer, pfad, p[0]))
            return nicht_gefunden("Wert " + p[0]);
        return ok_meldung("geloescht (neue Programme sehen es)");
    }
    const RegTyp typ = p[1].find('%') != std::string::npos ? RegTyp::ExpandSz : RegTyp::Sz;
    if (auto f = wert_schreiben(Wurzel::HKCU, pfad, p[0], p[1], typ))
        return *f;
    return ok_meldung("gesetzt (neue Programme sehen es)");
}

WinErgebnis programme_befehl(const WinAufruf& a) {
    const std::string filter = a.woerter.empty() ? "" : basis::ascii_klein(a.woerter[0]);
    struct Eintrag {
        std::string name, version, hersteller, quelle;
    };
    std::vector<Eintrag> liste;
    // This system keeps one view of the machine's keys; its second pass finds nothing new.
    const std::pair<win32::Hive, const char*> wurzeln[] = {{win32::Hive::lokale_maschine, "64"},
                                                           {win32::Hive::lokale_maschine, "32"},
                                                           {win32::Hive::aktueller_benutzer, "benutzer"}};
    for (const auto& [h, quelle] : wurzeln) {
        for (const auto& s : win32::reg_unterschluessel(h, UNINSTALL)) {
            const std::string pfad = std::string(UNINSTALL) + "\\" + s;
            const auto name = als_text(win32::reg_wert_lesen(h, pfad, "DisplayName"));
            if (!name || name->empty())
                continue;
            if (als_text(win32::reg_wert_lesen(h, pfad, "SystemComponent")) == "1")
                continue;
            if (!filter.empty() && basis::ascii_klein(*name).find(filter) == std::string::npos)
                continue;
            const std::string version =
                als_text(win32::reg_wert_lesen(h, pfad, "DisplayVersion")).value_or("");
            if (std::any_of(liste.begin(), liste.end(),
                            [&](const Eintrag& e) { return e.name == *name && e.version == version; }))
                continue;
            liste.push_back(
                {*name, version, als_text(win32::reg_wert_lesen(h, pfad, "Publisher")).value_or(""), quelle});
        }
    }
    std::stable_sort(liste.begin(), liste.end(), [](const Eintrag& x, const Eintrag& y) {
        return basis::ascii_klein(x.name) < basis::ascii_klein(y.name);
    });
    json aus = json::array();
    for (const auto& e : liste)
        aus.push_back(
            {{"hersteller", e.hersteller}, {"name", e.name}, {"quelle", e.quelle}, {"version", e.version}});
    return aus;
}

} // namespace eigen_sh::winbefehle::win
