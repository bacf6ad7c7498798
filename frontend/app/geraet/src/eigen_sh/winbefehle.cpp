// The Windows built-in names of the shell, the reading of their command lines, the help lines and the
// text and JSON output.
#include "eigen_sh/winbefehle.hpp"

#include "basis/basis.hpp"

#include <nlohmann/json.hpp>
#include <utility>

namespace eigen_sh::winbefehle {

using nlohmann::json;

bool ist_winbefehl(const std::string& wort) {
    static const char* const namen[] = {
        "reg",       "netz",      "ping",       "laden",        "dienst",        "attrib",
        "beenden",   "starten",   "fenster",    "dienste",      "prozesse",      "umgebung",
        "laufwerke", "programme", "systeminfo", "verknuepfung", "zwischenablage"};
    for (const char* n : namen)
        if (wort == n)
            return true;
    return false;
}

std::string hilfe_zeile(const std::string& w) {
    static const std::pair<const char*, const char*> zeilen[] = {
        {"reg",
         "reg lesen|schreiben|loeschen|liste <HKCU/…|HKLM/…> [name] [wert] [--typ "
         "sz|dword|qword|expand_sz|multi_sz] [--json]\n  Pfad mit / oder \\; loeschen ohne name = ganzer "
         "Schluessel; multi_sz-Werte mit | trennen"},
        {"laden", "laden <url> <datei> [--json] – Datei per HTTP(S) herunterladen"},
        {"umgebung", "umgebung [name] [wert] [--json] – Benutzer-Umgebung dauerhaft (HKCU/Environment): ohne "
                     "Argument Liste, mit name lesen, mit wert setzen (\"\" = loeschen)"},
        {"ping", "ping <host> [-n anzahl] [--json] – ICMP-Echo (IPv4)"},
        {"programme",
         "programme [name] [--json] – installierte Programme (Uninstall-Schluessel HKLM/HKCU, 32/64 "
         "Bit)"},
        {"systeminfo", "systeminfo [--json] – Windows-Version, Prozessor, Speicher, Laufwerke, Rechnername, "
                       "Benutzer"},
        {"attrib", "attrib <datei> [+h|-h|+r|-r|+s|-s|+a|-a]… [--json] – Datei-Attribute zeigen/aendern"},
        {"dienste", "dienste [name] [--json] – Windows-Dienste (name, anzeige, zustand)"},
        {"zwischenablage",
         "zwischenablage [text] [--json] – ohne Text lesen, mit Text setzen (zwischenablage - "
         "= Eingabe)"},
        {"prozesse", "prozesse [name] [--json] – laufende Prozesse (pid, name, speicher_mb), optional nach "
                     "Namensteil gefiltert"},
        {"netz", "netz [--json] – Netzwerk-Adapter mit IP-Adressen"},
        {"laufwerke", "laufwerke [--json] – Laufwerke mit Art, frei und gesamt (GB)"},
        {"dienst",
         "dienst start|stop|neu <name> [--json] – Dienst steuern (braucht oft Administratorrechte)"},
        {"beenden",
         "beenden <pid|name> [-f] [--json] – Prozess beenden; ohne -f hoeflich (Fenster schliessen), "
         "mit -f hart"},
        {"verknuepfung", "verknuepfung <ziel> <datei.lnk> [args] [--json] – Windows-Verknuepfung anlegen"},
        {"starten", "starten <programm|datei|url> [args…] [--json] – oeffnen wie Doppelklick: Programme, "
                    "Dokumente, Ordner, URLs"},
        {"fenster", "fenster [--json] – sichtbare Fenster (titel, pid, prozess)"},
    };
    for (const auto& [wort, zeile] : zeilen)
        if (w == wort)
            return zeile;
    return {};
}

std::string fehlt_meldung(const std::string& wort, const std::string& was) {
    return was + " fehlt – " + hilfe_zeile(wort);
}

std::variant<SchluesselPfad, std::string> schluessel_pfad_lesen(const std::string& text) {
    std::string t = text;
    for (char& c : t)
        if (c == '/')
            c = '\\';
    const size_t trenner = t.find('\\');
    const std::string roh = t.substr(0, trenner);
    std::string w = roh;
    while (!w.empty() && w.back() == ':')
        w.pop_back();
    for (char& c : w)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    static const std::pair<const char*, Wurzel> wurzeln[] = {
        {"HKCU", Wurzel::HKCU}, {"HKEY_CURRENT_USER", Wurzel::HKCU},
        {"HKLM", Wurzel::HKLM}, {"HKEY_LOCAL_MACHINE", Wurzel::HKLM},
        {"HKCR", Wurzel::HKCR}, {"HKEY_CLASSES_ROOT", Wurzel::HKCR},
        {"HKU", Wurzel::HKU},   {"HKEY_USERS", Wurzel::HKU}};
    for (const auto& [name, wurzel] : wurzeln) {
        if (w != name)
            continue;
        std::string pfad = trenner == std::string::npos ? std::string() : t.substr(trenner + 1);
        const size_t anfang = pfad.find_first_not_of('\\');
        pfad = anfang == std::string::npos ? std::string()
                                           : pfad.substr(anfang, pfad.find_last_not_of('\\') - anfang + 1);
        return SchluesselPfad{wurzel, std::move(pfad)};
    }
    return "unbekannte Wurzel '" + roh + "' (HKCU, HKLM, HKCR, HKU)";
}

std::variant<RegTyp, std::string> typ_lesen(const std::string& text) {
    std::string t = basis::ascii_klein(text);
    while (t.starts_with("reg_"))
        t.erase(0, 4);
    static const std::pair<const char*, RegTyp> typen[] = {{"sz", RegTyp::Sz},
                                                           {"expand_sz", RegTyp::ExpandSz},
                                                           {"multi_sz", RegTyp::MultiSz},
                                                           {"dword", RegTyp::Dword},
                                                           {"qword", RegTyp::Qword}};
    for (const auto& [name, typ] : typen)
        if (t == name)
            return typ;
    return "unbekannter Typ '" + t + "' (sz, dword, qword, expand_sz, multi_sz)";
}

namespace {

// Digits of one base after an optional sign; none on an empty text, another character or an overflow.
std::optional<uint64_t> ziffern_lesen(std::string_view t, unsigned basis_zahl) {
    if (t.empty())
        return std::nullopt;
    uint64_t n = 0;
    for (char c : t) {
        unsigned z;
        if (c >= '0' && c <= '9')
            z = static_cast<unsigned>(c - '0');
        else if (basis_zahl == 16 && c >= 'a' && c <= 'f')
            z = static_cast<unsigned>(c - 'a' + 10);
        else if (basis_zahl == 16 && c >= 'A' && c <= 'F')
            z = static_cast<unsigned>(c - 'A' + 10);
        else
            return std::nullopt;
        if (n > (UINT64_MAX - z) / basis_zahl)
            return std::nullopt;
        n = n * basis_zahl + z;
    }
    return n;
}

} // namespace

std::variant<uint64_t, std::string> zahl_lesen(const std::string& text) {
    const std::string fehler = "keine Zahl: '" + text + "'";
    std::string_view t = basis::trimmen(text);
    if (t.starts_with("0x") || t.starts_with("0X")) {
        t.remove_prefix(2);
        if (t.starts_with('+'))
            t.remove_prefix(1);
        if (auto n = ziffern_lesen(t, 16))
            return *n;
        return fehler;
    }
    bool negativ = false;
    if (t.starts_with('+') || t.starts_with('-')) {
        negativ = t[0] == '-';
        t.remove_prefix(1);
    }
    const auto n = ziffern_lesen(t, 10);
    if (!n)
        return fehler;
    if (negativ) {
        if (*n > uint64_t{1} << 63)
            return fehler;
        return static_cast<uint64_t>(-static_cast<int64_t>(*n - 1) - 1);
    }
    return *n;
}

WinParse aufruf_lesen(const std::string& wort, const std::vector<std::string>& argumente) {
    WinParse r;
    r.aufruf.befehl = wort;
    if (!ist_winbefehl(wort)) {
        r.fehler = wort + ": kein Windows-Befehl";
        return r;
    }
    auto& a = r.aufruf;
    for (size_t i = 0; i < argumente.size(); ++i) {
        const std::string& w = argumente[i];
        if (w == "-h" || w == "/?" || w == "--help" || w == "--hilfe") {
            a.hilfe = true;
            return r;
        }
        if (w == "--json") {
            r.json = true;
            continue;
        }
        if (wort == "reg" && (w == "--typ" || w == "--type")) {
            if (i + 1 >= argumente.size()) {
                r.fehler = "--typ ohne Wert";
                return r;
            }
            a.typ = argumente[++i];
            continue;
        }
        a.woerter.push_back(w);
    }
    auto& p = a.woerter;
    auto fehlt = [&](const char* was) {
        r.fehler = fehlt_meldung(wort, was);
        return r;
    };
    if (wort == "beenden") {
        std::erase_if(p, [&](const std::string& w) {
            const bool f = w == "-f" || w == "/f" || w == "/F";
            a.hart = a.hart || f;
            return f;
        });
        if (p.empty())
            return fehlt("pid oder name");
    } else if (wort == "starten" && p.empty()) {
        return fehlt("Ziel");
    } else if (wort == "dienst") {
        if (p.empty() || (p[0] != "start" && p[0] != "stop" && p[0] != "neu" && p[0] != "restart"))
            return fehlt("start|stop|neu");
        if (p.size() < 2)
            return fehlt("Dienstname");
    } else if (wort == "ping") {
        for (size_t i = 0; i < p.size(); ++i) {
            if (p[i] != "-n" && p[i] != "-c")
                continue;
            std::string_view z = i + 1 < p.size() ? std::string_view(p[i + 1]) : std::string_view();
            if (!z.empty() && z[0] == '+')
                z.remove_prefix(1);
            uint64_t n = 0;
            bool gut = !z.empty() && z.size() <= 10;
            for (char c : z) {
                gut = gut && c >= '0' && c <= '9';
                n = n * 10 + static_cast<uint64_t>(c - '0');
            }
            if (!gut || n < 1 || n > 100) {
                r.fehler = "-n braucht 1…100";
                return r;
            }
            a.anzahl = static_cast<uint8_t>(n);
            p.erase(p.begin() + static_cast<long>(i), p.begin() + static_cast<long>(i) + 2);
            break;
        }
        if (p.empty())
            return fehlt("host");
    } else if (wort == "laden") {
        if (p.empty())
            return fehlt("url");
        if (!p[0].starts_with("http://") && !p[0].starts_with("https://")) {
            r.fehler = "nur http:// oder https://: " + p[0];
            return r;
        }
        if (p.size() < 2)
            return fehlt("datei");
    } else if (wort == "verknuepfung") {
        if (p.empty())
            return fehlt("ziel");
        if (p.size() < 2)
            return fehlt("lnk");
        // A link without the link ending gets it; otherwise it stays as typed.
        if (!basis::ascii_klein(p[1]).ends_with(".lnk"))
            p[1] += ".lnk";
    } else if (wort == "attrib" && p.empty()) {
        return fehlt("datei");
    } else if (wort == "reg") {
        if (p.empty())
            return fehlt("lesen|schreiben|loeschen|liste");
        if (p.size() < 2)
            return fehlt("Schluessel");
        const auto schluessel = schluessel_pfad_lesen(p[1]);
        if (auto* f = std::get_if<std::string>(&schluessel)) {
            r.fehler = *f;
            return r;
        }
        if (p[0] != "lesen" && p[0] != "liste" && p[0] != "loeschen" && p[0] != "schreiben") {
            r.fehler = "unbekannt '" + p[0] + "' – " + hilfe_zeile("reg");
            return r;
        }
        if (p[0] == "schreiben" && p.size() < 3)
            return fehlt("name");
        if (p[0] == "schreiben" && p.size() < 4)
            return fehlt("wert");
        if (p[0] == "schreiben") {
            const auto typ = typ_lesen(a.typ.value_or("sz"));
            if (auto* f = std::get_if<std::string>(&typ)) {
                r.fehler = *f;
                return r;
            }
            const RegTyp t = std::get<RegTyp>(typ);
            if (t == RegTyp::Dword || t == RegTyp::Qword) {
                const auto zahl = zahl_lesen(p[3]);
                if (auto* f = std::get_if<std::string>(&zahl)) {
                    r.fehler = *f;
                    return r;
                }
                const auto wert = static_cast<int64_t>(std::get<uint64_t>(zahl));
                if (t == RegTyp::Dword && (wert < -2147483648LL || wert > 4294967295LL)) {
                    r.fehler = "zu gross fuer dword: " + p[3];
                    return r;
                }
            }
        }
    }
    return r;
}

std::string wert_text(const json& w) {
    if (w.is_null())
        return {};
    if (w.is_string())
        return w.get<std::string>();
    if (w.is_array()) {
        std::string aus;
        for (size_t i = 0; i < w.size(); ++i)
            aus += (i ? ", " : "") + wert_text(w[i]);
        return aus;
    }
    return w.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string ausgabe_formen(const json& w, bool als_json) {
    if (als_json)
        return w.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    std::string aus;
    if (w.is_null())
        return aus;
    if (w.is_object()) {
        for (auto it = w.begin(); it != w.end(); ++it)
            aus += it.key() + ": " + wert_text(it.value()) + "\n";
        return aus;
    }
    if (w.is_array()) {
        if (w.empty())
            return aus;
        if (w[0].is_object()) {
            std::vector<std::string> kopf;
            for (auto it = w[0].begin(); it != w[0].end(); ++it)
                kopf.push_back(it.key());
            for (size_t i = 0; i < kopf.size(); ++i)
                aus += (i ? "\t" : "") + kopf[i];
            aus += "\n";
            for (const auto& zeile : w) {
                for (size_t i = 0; i < kopf.size(); ++i) {
                    aus += i ? "\t" : "";
                    if (zeile.is_object())
                        if (auto f = zeile.find(kopf[i]); f != zeile.end())
                            aus += wert_text(*f);
                }
                aus += "\n";
            }
            return aus;
        }
        for (const auto& e : w)
            aus += wert_text(e) + "\n";
        return aus;
    }
    aus = wert_text(w);
    if (aus.empty() || aus.back() != '\n')
        aus += "\n";
    return aus;
}

namespace win {
json ok_meldung(const std::string& meldung) {
    return json{{"meldung", meldung}, {"ok", true}};
}
} // namespace win

} // namespace eigen_sh::winbefehle
