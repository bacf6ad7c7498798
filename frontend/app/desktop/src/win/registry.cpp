// Registry values in registry.json of the app data folder. Every change reads, changes and replaces the
// whole file under an exclusive lock on registry.json.lock, so that writers of several processes do
// not lose each other's values; readers see the old or the new file, never half of one. The per-user
// Run key is the user's XDG autostart folder.
#include "win/win.hpp"

#include "ordner.hpp"
#include "win/eintrag.hpp"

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

namespace desktop::win {

namespace {

const char* hive_name(Hive hive) {
    return hive == Hive::lokale_maschine ? "HKEY_LOCAL_MACHINE" : "HKEY_CURRENT_USER";
}

bool gleich_ascii(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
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
    std::ifstream ein(registry_datei());
    if (!ein)
        return ordered_json::object();
    ordered_json inhalt = ordered_json::parse(ein, nullptr, false);
    return inhalt.is_object() ? inhalt : ordered_json::object();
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
    if (w == s->end() || !w->is_object())
        return std::nullopt;
    const auto typ = w->find("typ");
    const auto wert = w->find("wert");
    if (typ == w->end() || wert == w->end())
        return std::nullopt;
    if (*typ == "REG_SZ" && wert->is_string())
        return RegWert::als_text(wert->get<std::string>());
    if (*typ == "REG_DWORD" && wert->is_number_unsigned() && wert->get<uint64_t>() <= UINT32_MAX)
        return RegWert::als_zahl(wert->get<uint32_t>());
    return std::nullopt;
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
    ordered_json eintrag = wert.typ == RegWert::Typ::text
                               ? ordered_json{{"typ", "REG_SZ"}, {"wert", wert.text}}
                               : ordered_json{{"typ", "REG_DWORD"}, {"wert", wert.zahl}};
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
    for (auto it = h->begin(); it != h->end(); ++it) {
        const std::string& k = it.key();
        if (gleich_ascii(k, form) || (k.size() > form.size() && k[form.size()] == '\\' &&
                                      gleich_ascii(std::string_view(k).substr(0, form.size()), form)))
            weg.push_back(k);
    }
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
        if (k.size() <= form.size() + 1 || k[form.size()] != '\\' ||
            !gleich_ascii(k.substr(0, form.size()), form))
            continue;
        std::string_view rest = k.substr(form.size() + 1);
        rest = rest.substr(0, rest.find('\\'));
        if (!rest.empty() && std::none_of(namen.begin(), namen.end(),
                                          [&](const std::string& n) { return gleich_ascii(n, rest); }))
            namen.emplace_back(rest);
    }
    return namen;
}

} // namespace desktop::win
