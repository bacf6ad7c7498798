// systeminfo, laufwerke, netz, starten, verknuepfung and fenster on this system: uname, /proc,
// statvfs, getifaddrs, the desktop's opener (xdg-open), desktop entry files and the X display.
#include "eigen_sh/winbefehle_system.hpp"

#include "basis/basis.hpp"
#include "bildschirm_aktionen.hpp"
#include "geraet.hpp"
#include "win32/eintrag.hpp"

#include <arpa/inet.h>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <nlohmann/json.hpp>

namespace eigen_sh::winbefehle::win {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

json gb(uint64_t bytes) {
    const double w = std::round(static_cast<double>(bytes) / 1073741824.0 * 10.0) / 10.0;
    return std::isfinite(w) ? json(w) : json(nullptr);
}

// The value of "schluessel<trenner>" in the first line of the file that starts with it, trimmed.
std::string zeilen_wert(const char* datei, std::string_view schluessel, char trenner) {
    std::ifstream ein(datei);
    std::string zeile;
    while (std::getline(ein, zeile)) {
        if (!zeile.starts_with(schluessel))
            continue;
        const std::string_view rest = basis::trimmen(std::string_view(zeile).substr(schluessel.size()));
        if (rest.empty() || rest[0] != trenner)
            continue;
        std::string wert(basis::trimmen(rest.substr(1)));
        if (wert.size() >= 2 && wert.front() == '"' && wert.back() == '"')
            wert = wert.substr(1, wert.size() - 2);
        return wert;
    }
    return {};
}

std::string laufwerk_zeile(const json& l) {
    const std::string name = l.value("laufwerk", "");
    return name + " " + l["frei_gb"].dump() + " GB frei von " + l["gesamt_gb"].dump() + " GB";
}

bool ist_netz_dateisystem(std::string_view typ) {
    return typ == "nfs" || typ == "nfs4" || typ == "cifs" || typ == "smb3" || typ == "smbfs" ||
           typ.starts_with("fuse.sshfs") || typ == "9p";
}

// The drive type of a block device source: removable media and optical drives by sysfs.
std::string block_art(const std::string& quelle, std::string_view typ) {
    if (typ == "iso9660" || typ == "udf")
        return "cd";
    std::string name = fs::path(quelle).filename().string();
    // A partition's removable flag sits on its whole disk.
    for (std::string kandidat = name; !kandidat.empty(); kandidat.pop_back()) {
        std::ifstream ein("/sys/class/block/" + kandidat + "/removable");
        char c = 0;
        if (ein >> c) {
            if (name.starts_with("sr"))
                return "cd";
            return c == '1' ? "wechselbar" : "fest";
        }
        if (!std::isdigit(static_cast<unsigned char>(kandidat.back())) && kandidat != name)
            break;
    }
    return "fest";
}

// The mounted file systems on devices, on the network and in memory of the user, one per source
// (its shortest mount point), in mount order.
json laufwerke_auflisten() {
    struct Laufwerk {
        std::string quelle, punkt, art;
    };
    std::vector<Laufwerk> liste;
    std::ifstream ein("/proc/self/mounts");
    std::string quelle, punkt, typ, rest;
    while (ein >> quelle >> punkt >> typ && std::getline(ein, rest)) {
        std::string art;
        if (quelle.starts_with("/dev/") || (typ == "overlay" && punkt == "/"))
            art = block_art(quelle, typ);
        else if (ist_netz_dateisystem(typ))
            art = "netz";
        else
            continue;
        // "\040" stands for a blank in the mount table.
        std::string p;
        for (size_t i = 0; i < punkt.size(); ++i) {
            if (punkt[i] == '\\' && i + 3 < punkt.size() &&
                std::isdigit(static_cast<unsigned char>(punkt[i + 1]))) {
                p += static_cast<char>(std::stoi(punkt.substr(i + 1, 3), nullptr, 8));
                i += 3;
            } else {
                p += punkt[i];
            }
        }
        auto gleich =
            std::find_if(liste.begin(), liste.end(), [&](const Laufwerk& l) { return l.quelle == quelle; });
        if (gleich == liste.end())
            liste.push_back({quelle, p, art});
        else if (p.size() < gleich->punkt.size())
            gleich->punkt = p;
    }
    json aus = json::array();
    for (const auto& l : liste) {
        struct statvfs s {};
        json frei = nullptr, gesamt = nullptr;
        if (::statvfs(l.punkt.c_str(), &s) == 0) {
            frei = gb(static_cast<uint64_t>(s.f_bavail) * s.f_frsize);
            gesamt = gb(static_cast<uint64_t>(s.f_blocks) * s.f_frsize);
        }
        aus.push_back({{"art", l.art}, {"frei_gb", frei}, {"gesamt_gb", gesamt}, {"laufwerk", l.punkt}});
    }
    return aus;
}

int praefix_laenge(const sockaddr* maske) {
    if (!maske)
        return 0;
    const auto* b =
        maske->sa_family == AF_INET
            ? reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in*>(maske)->sin_addr)
            : reinterpret_cast<const unsigned char*>(
                  &reinterpret_cast<const sockaddr_in6*>(maske)->sin6_addr);
    const int n = maske->sa_family == AF_INET ? 4 : 16;
    int bits = 0;
    for (int i = 0; i < n; ++i)
        bits += __builtin_popcount(b[i]);
    return bits;
}

// Children started here that nobody waits for are reaped in the background.
void abholen(pid_t pid) {
    std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
}

WinErgebnis start_fehler(const std::string& ziel, const std::error_code& f) {
    if (f == std::errc::no_such_file_or_directory)
        return ziel + ": nicht gefunden";
    if (f == std::errc::permission_denied)
        return ziel + ": keine Berechtigung";
    return ziel + ": Start fehlgeschlagen (Code " + std::to_string(f.value()) + ")";
}

} // namespace

std::string pfad_aufloesen(const std::string& arbeitsordner, const std::string& pfad) {
    const fs::path p(pfad);
    return p.is_absolute() ? pfad : (fs::path(arbeitsordner) / p).string();
}

WinErgebnis laufwerke_befehl() {
    return laufwerke_auflisten();
}

WinErgebnis systeminfo_befehl() {
    utsname u{};
    ::uname(&u);
    std::string system = zeilen_wert("/etc/os-release", "PRETTY_NAME", '=');
    const std::string kern = std::string(u.sysname) + " " + u.release;
    system = system.empty() ? kern : system + " (" + kern + ")";
    const auto kb = [](const char* name) {
        const std::string w = zeilen_wert("/proc/meminfo", name, ':');
        return std::strtoull(w.c_str(), nullptr, 10) * 1024;
    };
    json laufwerke = json::array();
    for (const auto& l : laufwerke_auflisten())
        laufwerke.push_back(laufwerk_zeile(l));
    const char* benutzer = std::getenv("USERNAME");
    if (!benutzer || !*benutzer)
        benutzer = std::getenv("USER");
    return json{{"benutzer", benutzer ? benutzer : ""},
                {"kerne", std::max<long>(1, ::sysconf(_SC_NPROCESSORS_ONLN))},
                {"laufwerke", laufwerke},
                {"prozessor", zeilen_wert("/proc/cpuinfo", "model name", ':')},
                {"ram_frei_gb", gb(kb("MemAvailable"))},
                {"ram_gesamt_gb", gb(kb("MemTotal"))},
                {"rechner", u.nodename},
                {"windows", std::string(basis::trimmen(system))}};
}

WinErgebnis netz_befehl() {
    ifaddrs* liste = nullptr;
    if (::getifaddrs(&liste) != 0)
        return "Netz-Adapter: Fehler " + std::to_string(errno);
    json aus = json::array();
    auto adapter = [&](const char* name) -> json& {
        for (auto& a : aus)
            if (a["name"] == name)
                return a;
        std::string beschreibung;
        std::error_code f;
        const auto treiber = fs::read_symlink(fs::path("/sys/class/net") / name / "device" / "driver", f);
        if (!f)
            beschreibung = treiber.filename().string();
        aus.push_back({{"beschreibung", beschreibung},
                       {"ips", json::array()},
                       {"mac", ""},
                       {"name", name},
                       {"status", "getrennt"}});
        return aus.back();
    };
    for (ifaddrs* i = liste; i; i = i->ifa_next) {
        json& a = adapter(i->ifa_name);
        if ((i->ifa_flags & IFF_UP) && (i->ifa_flags & IFF_RUNNING))
            a["status"] = "verbunden";
        if (i->ifa_flags & IFF_LOOPBACK)
            a["beschreibung"] = "Loopback";
        if (!i->ifa_addr)
            continue;
        const int familie = i->ifa_addr->sa_family;
        if (familie == AF_PACKET) {
            const auto* ll = reinterpret_cast<const sockaddr_ll*>(i->ifa_addr);
            std::string mac;
            bool nur_null = true;
            for (int b = 0; b < std::min<int>(ll->sll_halen, 8); ++b) {
                char teil[4];
                std::snprintf(teil, sizeof teil, "%02X", ll->sll_addr[b]);
                mac += (b ? "-" : "") + std::string(teil);
                nur_null = nur_null && ll->sll_addr[b] == 0;
            }
            a["mac"] = nur_null ? "" : mac;
        } else if (familie == AF_INET || familie == AF_INET6) {
            char text[INET6_ADDRSTRLEN] = {};
            const void* adresse =
                familie == AF_INET
                    ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr)
                    : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr);
            ::inet_ntop(familie, adresse, text, sizeof text);
            a["ips"].push_back(std::string(text) + "/" + std::to_string(praefix_laenge(i->ifa_netmask)));
        }
    }
    ::freeifaddrs(liste);
    return aus;
}

WinErgebnis starten_befehl(const WinAufruf& a, const std::string& arbeitsordner) {
    const std::string& ziel = a.woerter[0];
    const std::vector<std::string> args(a.woerter.begin() + 1, a.woerter.end());
    std::string datei = ziel;
    bool oeffnen = false; // through the desktop's opener instead of as a program
    if (ziel.find("://") != std::string::npos) {
        // Only web addresses: other schemes would hand the opener programs and files of any kind.
        const std::string klein = basis::ascii_klein(ziel);
        if (!klein.starts_with("http://") && !klein.starts_with("https://"))
            return ziel + ": kein Programm fuer diesen Dateityp";
        oeffnen = true;
    } else {
        const std::string p = pfad_aufloesen(arbeitsordner, ziel);
        std::error_code f;
        const auto status = fs::status(p, f);
        if (!f && fs::exists(status)) {
            datei = p;
            // Folders and documents open with their program; a program file runs itself.
            oeffnen = fs::is_directory(status) || ::access(p.c_str(), X_OK) != 0;
        }
    }
    basis::ProzessAuftrag befehl = geraet::befehl_neu(oeffnen ? "xdg-open" : datei);
    befehl.argumente = oeffnen ? std::vector<std::string>{datei} : args;
    befehl.ordner = arbeitsordner;
    const auto pid = geraet::befehl_starten(befehl);
    if (auto* f = std::get_if<std::error_code>(&pid))
        return oeffnen && *f == std::errc::no_such_file_or_directory
                   ? ziel + ": kein Programm fuer diesen Dateityp"
                   : start_fehler(ziel, *f);
    abholen(std::get<pid_t>(pid));
    return ok_meldung("gestartet: " + datei);
}

WinErgebnis verknuepfung_befehl(const WinAufruf& a, const std::string& arbeitsordner) {
    const std::string& ziel = a.woerter[0];
    // A link of this system is a desktop entry: the ".lnk" ending becomes ".desktop".
    std::string datei = a.woerter[1];
    datei = datei.substr(0, datei.size() - 4) + ".desktop";
    const fs::path lnk = pfad_aufloesen(arbeitsordner, datei);
    const std::string zp = pfad_aufloesen(arbeitsordner, ziel);
    std::error_code f;
    const bool bekannt = fs::exists(zp, f);
    const std::string ziel_text = bekannt ? zp : ziel;
    std::string exec = win32::exec_argument(ziel_text);
    for (size_t i = 2; i < a.woerter.size(); ++i)
        exec += " " + win32::exec_argument(a.woerter[i]);
    std::string inhalt =
        "[Desktop Entry]\nType=Application\nName=" + win32::eintrag_text(lnk.stem().string()) +
        "\nExec=" + win32::eintrag_text(exec) + "\n";
    const fs::path eltern = fs::path(ziel_text).parent_path();
    if (!eltern.empty() && fs::is_directory(eltern, f))
        inhalt += "Path=" + win32::eintrag_text(eltern.string()) + "\n";
    if (auto fehler = win32::eintrag_schreiben(lnk, inhalt))
        return "Verknuepfung: " + *fehler;
    return json{{"lnk", lnk.string()}, {"ziel", ziel_text}};
}

WinErgebnis fenster_befehl() {
    auto liste = geraet::fenster_auflisten();
    if (auto* f = std::get_if<std::string>(&liste))
        return *f;
    json aus = json::array();
    for (const auto& f : std::get<std::vector<geraet::FensterInfo>>(liste))
        aus.push_back(
            {{"id", f.id}, {"pid", geraet::fenster_pid(f.id)}, {"prozess", f.prozess}, {"titel", f.titel}});
    return aus;
}

} // namespace eigen_sh::winbefehle::win
