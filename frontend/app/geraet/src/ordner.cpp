#include "ordner.hpp"

#include "basis/basis.hpp"
#include "win32/bekannte_ordner.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace ordner {

namespace {
const char* gesetzt(const char* name) {
    const char* wert = std::getenv(name);
    return (wert && *wert) ? wert : nullptr;
}

bool existiert(const fs::path& pfad) {
    std::error_code fehler;
    const auto status = fs::status(pfad, fehler);
    return !fehler && status.type() != fs::file_type::not_found;
}

fs::path app_basis() {
    const char* wert = gesetzt("ZELTA_APP_ORDNER");
    return wert ? fs::path(wert) : install_ordner();
}

fs::path daten_unter(const fs::path& wurzel) {
    return erster_vorhandener(wurzel / "daten", wurzel / "live");
}

// The code point at `i` of UTF-8 text (i moves past it), or -1 for an invalid sequence.
int32_t zeichen_lesen(std::string_view text, size_t& i) {
    const auto b = static_cast<unsigned char>(text[i]);
    int laenge = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (laenge == 0 || i + laenge > text.size())
        return -1;
    int32_t wert = laenge == 1 ? b : b & (0x7F >> laenge);
    for (int k = 1; k < laenge; ++k) {
        const auto f = static_cast<unsigned char>(text[i + k]);
        if ((f & 0xC0) != 0x80)
            return -1;
        wert = (wert << 6) | (f & 0x3F);
    }
    static constexpr int32_t kleinste[] = {0, 0, 0x80, 0x800, 0x10000};
    if (wert < kleinste[laenge] || wert > 0x10FFFF || (wert >= 0xD800 && wert <= 0xDFFF))
        return -1;
    i += laenge;
    return wert;
}

// Unicode's White_Space property.
bool leerzeichen(int32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

std::string node_wurzel() {
    return pfad_aus_umgebung("ZELTA_NODE_KONTEN").value_or("/srv/users");
}

std::vector<std::string> teile(const std::string& pfad) {
    std::vector<std::string> ergebnis;
    std::string teil;
    auto abschliessen = [&] {
        if (!teil.empty() && teil != ".")
            ergebnis.push_back(teil);
        teil.clear();
    };
    for (char c : pfad) {
        if (c == '/' || c == '\\')
            abschliessen();
        else
            teil += c;
    }
    abschliessen();
    return ergebnis;
}

bool ascii_gleich(std::string_view a, std::string_view b) {
    return basis::ascii_klein(a) == basis::ascii_klein(b);
}
} // namespace

fs::path install_ordner() {
    if (const char* wert = gesetzt("ZELTA_INSTALL_ORDNER"))
        return fs::path(wert);
    return win32::install_ordner_vorgabe();
}

fs::path app_ordner() {
    return daten_unter(app_basis());
}

fs::path workspace_ordner() {
    return app_basis() / "workspace";
}

fs::path app_modelle_ordner() {
    return modelle_ordner(app_basis());
}

fs::path zwischen_ordner() {
    if (const char* wert = gesetzt("ZELTA_ZWISCHEN_ORDNER"))
        return fs::path(wert);
    return app_ordner() / "tmp";
}

fs::path laeufe_ordner() {
    if (const char* wert = gesetzt("ZELTA_LAEUFE_ORDNER"))
        return fs::path(wert);
    return app_ordner() / "laeufe";
}

namespace {

std::optional<std::string> geheimnis_lesen(const fs::path& datei) {
    std::ifstream ein(datei, std::ios::binary);
    if (!ein)
        return std::nullopt;
    const std::string roh((std::istreambuf_iterator<char>(ein)), {});
    const std::string text(basis::trimmen(roh));
    if (text.size() != 64 || text.find_first_not_of("0123456789abcdef") != std::string::npos)
        return std::nullopt;
    return text;
}

} // namespace

std::optional<std::string> app_geheimnis() {
    const fs::path ordner = app_ordner();
    const fs::path datei = ordner / "app-geheimnis";
    if (auto da = geheimnis_lesen(datei))
        return da;
    std::error_code fehler;
    fs::create_directories(ordner, fehler);
    unsigned char roh[32];
    size_t gelesen = 0;
    while (gelesen < sizeof roh) {
        ssize_t n = ::getrandom(roh + gelesen, sizeof roh - gelesen, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return std::nullopt;
        gelesen += static_cast<size_t>(n);
    }
    const std::string neu = basis::hex(std::string_view(reinterpret_cast<const char*>(roh), sizeof roh));
    // Written whole under a name of its own, then linked to the final name, which fails when another
    // process was first: nobody ever reads a half-written secret, and the first one stays.
    const fs::path zwischen = ordner / (".app-geheimnis." + std::to_string(::getpid()) + "." +
                                        basis::hex(std::string_view(reinterpret_cast<const char*>(roh), 4)));
    int fd = ::open(zwischen.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return std::nullopt;
    const std::string inhalt = neu + "\n";
    const bool geschrieben = ::write(fd, inhalt.data(), inhalt.size()) == static_cast<ssize_t>(inhalt.size());
    const bool fest = ::fsync(fd) == 0;
    ::close(fd);
    if (geschrieben && fest)
        (void)::link(zwischen.c_str(), datei.c_str());
    ::unlink(zwischen.c_str());
    return geheimnis_lesen(datei);
}

void ordner_anlegen() {
    // All four first: creating the data folder must not change which models folder is in use.
    const fs::path ordner[] = {workspace_ordner(), app_ordner(), app_modelle_ordner(), werkzeug_ordner()};
    for (const auto& o : ordner) {
        std::error_code fehler;
        fs::create_directories(o, fehler);
    }
}

fs::path erster_vorhandener(const fs::path& erster, const fs::path& zweiter) {
    if (existiert(erster))
        return erster;
    if (existiert(zweiter))
        return zweiter;
    return erster;
}

fs::path modelle_ordner(const fs::path& basis) {
    return erster_vorhandener(basis / "modelle", daten_unter(basis) / "zi-vododo" / "modelle");
}

fs::path werkzeug_ordner_von(const fs::path& basis) {
    return erster_vorhandener(basis / "tools", daten_unter(basis) / "werkzeuge");
}

fs::path werkzeug_ordner() {
    return werkzeug_ordner_von(app_basis());
}

std::optional<std::string> pfad_aus_umgebung(const char* name) {
    const char* roh = std::getenv(name);
    if (!roh)
        return std::nullopt;
    std::string_view text(roh);
    size_t anfang = text.size(), ende = 0;
    for (size_t i = 0; i < text.size();) {
        const size_t hier = i;
        const int32_t c = zeichen_lesen(text, i);
        if (c < 0)
            return std::nullopt;
        if (!leerzeichen(c)) {
            anfang = std::min(anfang, hier);
            ende = i;
        }
    }
    if (anfang >= ende)
        return std::nullopt;
    std::string wert(text.substr(anfang, ende - anfang));
    while (!wert.empty() && wert.back() == '/')
        wert.pop_back();
    if (wert.empty())
        return std::nullopt;
    return wert;
}

std::string node_konto_ordner(std::string_view name) {
    return node_wurzel() + "/" + std::string(name);
}

std::string node_live_ordner(std::string_view name) {
    return node_konto_ordner(name) + "/live";
}

std::string node_chat_ordner(std::string_view name, std::string_view chat) {
    return node_live_ordner(name) + "/chats/" + std::string(chat);
}

std::string node_vm_ordner(std::string_view name, std::string_view lauf) {
    return node_live_ordner(name) + "/vm/" + std::string(lauf);
}

std::string node_lauf_ordner(std::string_view lauf) {
    return node_wurzel() + "/_laeufe/live/" + std::string(lauf);
}

bool unter_node_konten(std::string_view pfad) {
    const std::string wurzel = node_wurzel();
    if (pfad == wurzel)
        return true;
    return pfad.size() >= wurzel.size() + 2 && pfad.substr(0, wurzel.size()) == wurzel &&
           pfad[wurzel.size()] == '/';
}

bool ist_node_lauf_ordner(std::string_view pfad) {
    const std::string vorsatz = node_wurzel() + "/_laeufe/live/";
    if (pfad.size() <= vorsatz.size() || pfad.substr(0, vorsatz.size()) != vorsatz)
        return false;
    const std::string_view rest = pfad.substr(vorsatz.size());
    return rest.find('/') == std::string_view::npos && rest != "_cache" && rest != "." && rest != "..";
}

fs::path heim_ordner() {
    if (const char* wert = gesetzt("USERPROFILE"))
        return fs::path(wert);
    if (const char* wert = gesetzt("HOME"))
        return fs::path(wert);
    return win32::temp_ordner();
}

std::optional<fs::path> programm_ordner() {
    auto datei = win32::programm_datei();
    if (!datei || !datei->has_parent_path() || datei->parent_path().empty())
        return std::nullopt;
    return datei->parent_path();
}

bool ist_app_ordnername(const fs::path& pfad) {
    std::string name = pfad.filename().string();
    if (name.empty() && pfad.has_parent_path() && pfad.parent_path() != pfad)
        name = pfad.parent_path().filename().string(); // "X/Programm/" names Programm as well
    if (name.empty())
        return false;
    return ascii_gleich(name, "Zelta OS") || ascii_gleich(name, "Zelta-OS") || ascii_gleich(name, "Programm");
}

fs::path app_ordner_von(const fs::path& pfad) {
    const fs::path oben = pfad.parent_path();
    if (ascii_gleich(pfad.filename().string(), "programm") && !oben.empty())
        return oben;
    return pfad;
}

bool gleicher_pfad(const fs::path& a, const fs::path& b) {
    std::error_code fa, fb;
    const fs::path ka = fs::canonical(a, fa);
    const fs::path kb = fs::canonical(b, fb);
    if (!fa && !fb)
        return teile(ka.string()) == teile(kb.string());
    return teile(a.string()) == teile(b.string());
}

} // namespace ordner
