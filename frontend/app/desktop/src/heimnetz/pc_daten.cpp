// What kind of machine this PC is, for the measure job: processor, memory, drives, display adapters.
#include "heimnetz/auftrag.hpp"

#include "lib/lib.hpp"
#include "win/win.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysinfo.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

namespace desktop::heimnetz {

namespace {

constexpr double GIB = 1073741824.0;
constexpr const char* UNBEKANNT = "unbekannt";

std::string prozessor() {
    std::ifstream ein("/proc/cpuinfo");
    for (std::string zeile; std::getline(ein, zeile);) {
        const size_t d = zeile.find(':');
        if (d != std::string::npos && lib::trimmen_unicode(zeile.substr(0, d)) == "model name")
            return lib::trimmen_unicode(zeile.substr(d + 1));
    }
    return UNBEKANNT;
}

std::string speicher() {
    struct sysinfo s {};
    if (::sysinfo(&s) != 0)
        return UNBEKANNT;
    return fmt::format("{:.1f} GB", double(s.totalram) * double(s.mem_unit) / GIB);
}

// /proc/mounts writes blanks and other bytes of a path as octal escapes ("\040").
std::string entschluesseln(const std::string& feld) {
    std::string aus;
    for (size_t i = 0; i < feld.size(); ++i) {
        if (feld[i] == '\\' && i + 3 < feld.size() &&
            std::all_of(feld.begin() + long(i) + 1, feld.begin() + long(i) + 4,
                        [](char c) { return c >= '0' && c <= '7'; })) {
            aus += char((feld[i + 1] - '0') * 64 + (feld[i + 2] - '0') * 8 + (feld[i + 3] - '0'));
            i += 3;
        } else {
            aus += feld[i];
        }
    }
    return aus;
}

// One line per file system on a block device (the drives of this PC); a device mounted at several
// places counts once, at its first mount point.
std::string platten() {
    std::ifstream ein("/proc/mounts");
    std::vector<dev_t> gesehen;
    std::string aus;
    for (std::string zeile; std::getline(ein, zeile);) {
        std::istringstream felder(zeile);
        std::string geraet, ort;
        if (!(felder >> geraet >> ort) || !geraet.starts_with("/dev/"))
            continue;
        ort = entschluesseln(ort);
        struct stat st {};
        if (::stat(ort.c_str(), &st) != 0 ||
            std::find(gesehen.begin(), gesehen.end(), st.st_dev) != gesehen.end())
            continue;
        struct statvfs v {};
        if (::statvfs(ort.c_str(), &v) != 0 || v.f_blocks == 0)
            continue;
        gesehen.push_back(st.st_dev);
        const double gesamt = double(v.f_blocks) * double(v.f_frsize) / GIB;
        const double frei = double(v.f_bfree) * double(v.f_frsize) / GIB;
        aus += fmt::format("{}{}: {:.1f} GB frei von {:.1f} GB", aus.empty() ? "" : "\n", ort, frei, gesamt);
    }
    return aus.empty() ? UNBEKANNT : aus;
}

std::string grafikkarten() {
    std::vector<std::string> namen;
    for (const win::GpuAdapter& a : win::gpu_adapter_lesen())
        if (!a.name.empty() && std::find(namen.begin(), namen.end(), a.name) == namen.end())
            namen.push_back(a.name);
    std::string aus;
    for (const std::string& n : namen)
        aus += (aus.empty() ? "" : "; ") + n;
    return aus.empty() ? UNBEKANNT : aus;
}

} // namespace

std::vector<std::pair<std::string, std::string>> pc_daten() {
    return {{"Prozessor", prozessor()},
            {"Speicher", speicher()},
            {"Platte", platten()},
            {"Grafikkarten", grafikkarten()}};
}

} // namespace desktop::heimnetz
