// Registry values in registry.json of the app data folder. Every change reads, changes and replaces the
// whole file under an exclusive lock on registry.json.lock, so that writers of several processes do
// not lose each other's values; readers see the old or the new file, never half of one. The per-user
// Run key is the user's XDG autostart folder.
#include "win32/registry.hpp"

#include "basis/basis.hpp"
#include "ordner.hpp"
#include "win32/eintrag.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <sys/file.h>
#include <unistd.h>

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace win32 {

namespace {

const char* hive_name(Hive hive) {
    switch (hive) {
    case Hive::lokale_maschine:
        return "HKEY_LOCAL_MACHINE";
    case Hive::klassen:
        return "HKEY_CLASSES_ROOT";
    case Hive::benutzer:
        return "HKEY_USERS";
    default:
        return "HKEY_CURRENT_USER";
    }
}

bool gleich_ascii(std::string_view a, std::string_view b) {
    return basis::ascii_klein(a) == basis::ascii_klein(b);
}
// The key path without surrounding "\" characters.
std::string_view schluessel_form(std::string_view s) {
    while (!s.empty() && s.front() == '\\')
        s.remove_prefix(1);
    while (!s.empty() && s.back() == '\\')
        s.remove_suffix(1);
    return s;
}

ordered_json::iterator finden(ordered_json& objekt, std::string_view name) {
    for (auto it = objekt.begin(); it != objekt.end(); ++it)
        if (gleich_ascii(it.key(), name))
            return it;
    return objekt.end();
}

ordered_json datei_lesen() {
    std::ifstream ein(registry_datei(), std::ios::binary);
    if (!ein)
        return ordered_json::object();
    std::stringstream text;
    text << ein.rdbuf();
    auto inhalt = ordered_json::parse(text.str(), nullptr, false);
    return inhalt.is_object() ? inhalt : ordered_json::object();
}

// A stored value as the layer's value; none for a type it does not know.
std::optional<RegWert> wert_aus(const ordered_json& w) {
    if (!w.is_object())
        return std::nullopt;
    const auto typ = w.find("typ");
    const auto wert = w.find("wert");
    if (typ == w.end() || wert == w.end() || !typ->is_string())
        return std::nullopt;
    RegWert r;
    if ((*typ == "REG_SZ" || *typ == "REG_EXPAND_SZ") && wert->is_string()) {
        r.typ = *typ == "REG_SZ" ? RegWert::Typ::text : RegWert::Typ::text_erweitert;
        r.text = wert->get<std::string>();
        return r;
    }
    if (*typ == "REG_MULTI_SZ" && wert->is_array()) {
        r.typ = RegWert::Typ::mehrfach;
        for (const auto& e : *wert)
            if (e.is_string())
                r.liste.push_back(e.get<std::string>());
        return r;
    }
    if ((*typ == "REG_DWORD" || *typ == "REG_QWORD") && wert->is_number_unsigned()) {
        r.typ = *typ == "REG_DWORD" ? RegWert::Typ::zahl : RegWert::Typ::zahl64;
        r.zahl = wert->get<uint64_t>();
        if (r.typ == RegWert::Typ::zahl && r.zahl > UINT32_MAX)
            return std::nullopt;
        return r;
    }
    return std::nullopt;
}

ordered_json wert_ein(const RegWert& w) {
    switch (w.typ) {
    case RegWert::Typ::text_erweitert:
        return {{"typ", "REG_EXPAND_SZ"}, {"wert", w.text}};
    case RegWert::Typ::mehrfach:
        return {{"typ", "REG_MULTI_SZ"}, {"wert", w.liste}};
    case RegWert::Typ::zahl:
        return {{"typ", "REG_DWORD"}, {"wert", static_cast<uint32_t>(w.zahl)}};
    case RegWert::Typ::zahl64:
        return {{"typ", "REG_QWORD"}, {"wert", w.zahl}};
    default:
        return {{"typ", "REG_SZ"}, {"wert", w.text}};
    }
}

// Whether the stored key path k is the key `form` or lies below it.
bool gleich_oder_unter(std::string_view k, std::string_view form) {
    if (form.empty())
        return true;
    return gleich_ascii(k, form) ||
           (k.size() > form.size() && k[form.size()] == '\\' && gleich_ascii(k.substr(0, form.size()), form));
}

// An exclusive lock over read, change and replace, across threads and processes.
class Sperre {
  public:
    Sperre() {
        std::error_code fehler;
        fs::create_directories(registry_datei().parent_path(), fehler);
        fd_ = ::open((registry_datei().string() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ >= 0)
            ::flock(fd_, LOCK_EX);
    }
    ~Sperre() {
        if (fd_ >= 0)
            ::close(fd_); // releases the lock
    }
    Sperre(const Sperre&) = delete;
    Sperre& operator=(const Sperre&) = delete;

  private:
    std::lock_guard<std::mutex> faden_{mutex()};
    int fd_ = -1;
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
};

std::optional<std::string> datei_schreiben(const ordered_json& inhalt) {
    const fs::path ziel = registry_datei();
    const fs::path neu = ziel.string() + ".neu";
    {
        std::ofstream aus(neu, std::ios::trunc);
        aus << inhalt.dump(2) << '\n';
        aus.flush();
        if (!aus)
            return "registry.json lässt sich nicht schreiben: " + neu.string();
    }
    std::error_code fehler;
    fs::rename(neu, ziel, fehler);
    if (fehler)
        return fehler.message();
    return std::nullopt;
}

// ---- the Run key as XDG autostart entries ----

bool ist_run(Hive hive, std::string_view schluessel) {
    return hive == Hive::aktueller_benutzer && gleich_ascii(schluessel_form(schluessel), RUN_SCHLUESSEL);
}

std::optional<fs::path> autostart_ordner() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg && *xdg)
        return fs::path(xdg) / "autostart";
    const char* heim = std::getenv("HOME");
    if (heim && *heim)
        return fs::path(heim) / ".config" / "autostart";
    return std::nullopt;
}

std::optional<fs::path> autostart_datei(std::string_view name) {
    auto ordner = autostart_ordner();
    if (!ordner || name.empty())
        return std::nullopt;
    std::string datei;
    for (char c : name)
        datei += c == ' ' || c == '/' || c == '\\'
                     ? '-'
                     : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return *ordner / (datei + ".desktop");
}

std::optional<std::string> datei_inhalt(const fs::path& pfad) {
    std::ifstream ein(pfad, std::ios::binary);
    if (!ein)
        return std::nullopt;
    std::ostringstream puffer;
    puffer << ein.rdbuf();
    return puffer.str();
}

std::optional<RegWert> run_lesen(std::string_view name) {
    auto datei = autostart_datei(name);
    if (!datei)
        return std::nullopt;
    auto inhalt = datei_inhalt(*datei);
    if (!inhalt)
        return std::nullopt;
    auto exec = exec_zeile(*inhalt);
    if (!exec)
        return std::nullopt;
    return RegWert::als_text(*exec);
}

std::optional<std::string> run_setzen(std::string_view name, const RegWert& wert) {
    auto datei = autostart_datei(name);
    if (!datei)
        return "Kein Autostart-Ordner (HOME fehlt).";
    std::error_code fehler;
    fs::create_directories(datei->parent_path(), fehler);
    if (fehler)
        return fehler.message();
    const std::string befehl = wert.typ == RegWert::Typ::text ? wert.text : std::to_string(wert.zahl);
    const fs::path neu = datei->string() + ".neu";
    {
        std::ofstream aus(neu, std::ios::trunc);
        aus << "[Desktop Entry]\nType=Application\nName=" << eintrag_text(name)
            << "\nExec=" << eintrag_text(befehl) << "\nX-GNOME-Autostart-enabled=true\n";
        aus.flush();
        if (!aus)
            return "Autostart-Eintrag lässt sich nicht schreiben: " + neu.string();
    }
    fs::rename(neu, *datei, fehler);
    if (fehler)
        return fehler.message();
    return std::nullopt;
}

} // namespace

fs::path registry_datei() {
    return ordner::app_ordner() / "registry.json";
}

std::optional<RegWert> reg_wert_lesen(Hive hive, std::string_view schluessel, std::string_view name) {
    if (ist_run(hive, schluessel))
        return run_lesen(name);
    ordered_json inhalt = datei_lesen();
    auto h = finden(inhalt, hive_name(hive));
    if (h == inhalt.end() || !h->is_object())
        return std::nullopt;
    auto s = finden(*h, schluessel_form(schluessel));
    if (s == h->end() || !s->is_object())
        return std::nullopt;
    auto w = finden(*s, name);
    if (w == s->end())
        return std::nullopt;
    return wert_aus(*w);
}

bool reg_wert_vorhanden(Hive hive, std::string_view schluessel, std::string_view name) {
    return reg_wert_lesen(hive, schluessel, name).has_value();
}

std::optional<std::string> reg_wert_setzen(Hive hive, std::string_view schluessel, std::string_view name,
                                           const RegWert& wert) {
    if (ist_run(hive, schluessel))
        return run_setzen(name, wert);
    Sperre sperre;
    ordered_json inhalt = datei_lesen();
    auto h = finden(inhalt, hive_name(hive));
    if (h == inhalt.end() || !h->is_object()) {
        inhalt[hive_name(hive)] = ordered_json::object();
        h = finden(inhalt, hive_name(hive));
    }
    const std::string form(schluessel_form(schluessel));
    auto s = finden(*h, form);
    if (s == h->end() || !s->is_object()) {
        (*h)[form] = ordered_json::object();
        s = finden(*h, form);
    }
    ordered_json eintrag = wert_ein(wert);
    auto w = finden(*s, name);
    if (w != s->end())
        *w = std::move(eintrag);
    else
        (*s)[std::string(name)] = std::move(eintrag);
    return datei_schreiben(inhalt);
}

bool reg_wert_loeschen(Hive hive, std::string_view schluessel, std::string_view name) {
    if (ist_run(hive, schluessel)) {
        auto datei = autostart_datei(name);
        std::error_code fehler;
        return datei && fs::remove(*datei, fehler);
    }
    Sperre sperre;
    ordered_json inhalt = datei_lesen();
    auto h = finden(inhalt, hive_name(hive));
    if (h == inhalt.end() || !h->is_object())
        return false;
    auto s = finden(*h, schluessel_form(schluessel));
    if (s == h->end() || !s->is_object())
        return false;
    auto w = finden(*s, name);
    if (w == s->end())
        return false;
    s->erase(w);
    return !datei_schreiben(inhalt);
}

bool reg_schluessel_loeschen(Hive hive, std::string_view schluessel) {
    Sperre sperre;
    ordered_json inhalt = datei_lesen();
    auto h = finden(inhalt, hive_name(hive));
    if (h == inhalt.end() || !h->is_object())
        return false;
    const std::string_view form = schluessel_form(schluessel);
    std::vector<std::string> weg;
    for (auto it = h->begin(); it != h->end(); ++it)
        if (gleich_oder_unter(it.key(), form))
            weg.push_back(it.key());
    if (weg.empty())
        return false;
    for (const auto& k : weg)
        h->erase(k);
    return !datei_schreiben(inhalt);
}

std::vector<std::string> reg_unterschluessel(Hive hive, std::string_view schluessel) {
    std::vector<std::string> namen;
    ordered_json inhalt = datei_lesen();
    auto h = finden(inhalt, hive_name(hive));
    if (h == inhalt.end() || !h->is_object())
        return namen;
    const std::string_view form = schluessel_form(schluessel);
    for (auto it = h->begin(); it != h->end(); ++it) {
        std::string_view k = it.key();
        std::string_view rest;
        if (form.empty())
            rest = k;
        else if (k.size() > form.size() + 1 && k[form.size()] == '\\' &&
                 gleich_ascii(k.substr(0, form.size()), form))
            rest = k.substr(form.size() + 1);
        else
            continue;
        rest = rest.substr(0, rest.find('\\'));
        if (!rest.empty() && std::none_of(namen.begin(), namen.end(),
                                          [&](const std::string& n) { return gleich_ascii(n, rest); }))
            namen.emplace_back(rest);
    }
    return namen;
}

bool reg_schluessel_vorhanden(Hive hive, std::string_view schluessel) {
    const std::string_view form = schluessel_form(schluessel);
    if (form.empty() || ist_run(hive, form))
        return true;
    ordered_json inhalt = datei_lesen();
    auto h = finden(inhalt, hive_name(hive));
    if (h == inhalt.end() || !h->is_object())
        return false;
    for (auto it = h->begin(); it != h->end(); ++it)
        if (gleich_oder_unter(it.key(), form))
            return true;
    return false;
}

std::vector<std::pair<std::string, std::optional<RegWert>>> reg_werte(Hive hive,
                                                                      std::string_view schluessel) {
    std::vector<std::pair<std::string, std::optional<RegWert>>> werte;
    if (ist_run(hive, schluessel)) {
        // The autostart entries under the name they were written with.
        const auto ordner = autostart_ordner();
        std::error_code fehler;
        if (!ordner || !fs::is_directory(*ordner, fehler))
            return werte;
        std::vector<fs::path> dateien;
        for (const auto& e : fs::directory_iterator(*ordner, fehler))
            if (e.path().extension() == ".desktop")
                dateien.push_back(e.path());
        std::sort(dateien.begin(), dateien.end());
        for (const auto& d : dateien) {
            const auto inhalt = datei_inhalt(d);
            const auto name = inhalt ? eintrag_feld(*inhalt, "Name") : std::nullopt;
            const auto exec = inhalt ? exec_zeile(*inhalt) : std::nullopt;
            if (name && exec)
                werte.emplace_back(*name, RegWert::als_text(*exec));
        }
        return werte;
    }
    ordered_json inhalt = datei_lesen();
    auto h = finden(inhalt, hive_name(hive));
    if (h == inhalt.end() || !h->is_object())
        return werte;
    auto s = finden(*h, schluessel_form(schluessel));
    if (s == h->end() || !s->is_object())
        return werte;
    for (auto it = s->begin(); it != s->end(); ++it)
        werte.emplace_back(it.key(), wert_aus(it.value()));
    return werte;
}

std::vector<std::string> umgebung_mit_benutzer(std::vector<std::string> umgebung) {
    const auto werte = reg_werte(Hive::aktueller_benutzer, UMGEBUNG_SCHLUESSEL);
    if (werte.empty())
        return umgebung;
    auto stelle = [&](std::string_view name) {
        return std::find_if(umgebung.begin(), umgebung.end(), [&](const std::string& e) {
            return e.size() > name.size() && e[name.size()] == '=' && e.compare(0, name.size(), name) == 0;
        });
    };
    for (const auto& [name, wert] : werte) {
        if (name.empty() || name.find('=') != std::string::npos || !wert ||
            (wert->typ != RegWert::Typ::text && wert->typ != RegWert::Typ::text_erweitert))
            continue;
        std::string text = wert->text;
        if (wert->typ == RegWert::Typ::text_erweitert) {
            std::string aus;
            for (size_t i = 0; i < text.size();) {
                const size_t ende = text[i] == '%' ? text.find('%', i + 1) : std::string::npos;
                const auto e =
                    ende == std::string::npos ? umgebung.end() : stelle(text.substr(i + 1, ende - i - 1));
                if (ende != std::string::npos && ende > i + 1 && e != umgebung.end()) {
                    aus += e->substr(ende - i);
                    i = ende + 1;
                } else {
                    aus += text[i++];
                }
            }
            text = std::move(aus);
        }
        const auto e = stelle(name);
        if (e != umgebung.end())
            *e = name + "=" + text;
        else
            umgebung.push_back(name + "=" + text);
    }
    return umgebung;
}

} // namespace win32
