// The one-time takeover of the old per-user folder $APPDATA/Zelta OS: its "daten" merges into the app
// data folder, its "arbeit" into the workspace, everything else moves into the app data folder by
// name. Only renames; an entry whose place is taken stays, with its reason in umzug-protokoll.log.
#include "einrichten/einrichten.hpp"

#include "datei_schritt.hpp"
#include "ordner.hpp"
#include "umzug.hpp"
#include "update/protokoll.hpp"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <fmt/format.h>

namespace desktop::main {

namespace fs = std::filesystem;

namespace {

struct Zaehler {
    uint64_t verschoben = 0, geblieben = 0;
    std::vector<std::string> meldungen;
};

bool ist_link(const fs::path& p, std::error_code& f) {
    return fs::is_symlink(fs::symlink_status(p, f));
}

bool echter_ordner(const fs::path& p) {
    std::error_code f;
    return fs::symlink_status(p, f).type() == fs::file_type::directory;
}

void zusammenfuehren(const fs::path& s, const fs::path& t, Zaehler& z);

void eintrag(const fs::path& s, const fs::path& t, Zaehler& z) {
    std::error_code f;
    if (ist_link(s, f)) {
        z.meldungen.push_back(fmt::format("Verknuepfung bleibt: {}", s.string()));
        ++z.geblieben;
        return;
    }
    std::error_code g;
    bool ziel_fehlt = !fs::exists(fs::symlink_status(t, g));
    if (ziel_fehlt) {
        if (auto r = geraet::datei::umbenennen(s, t)) {
            z.meldungen.push_back(
                fmt::format("nicht verschoben (gesperrt?): {} ({})", s.string(), r.message()));
            ++z.geblieben;
        } else {
            ++z.verschoben;
        }
        return;
    }
    if (echter_ordner(s) && echter_ordner(t)) {
        zusammenfuehren(s, t, z);
        return;
    }
    z.meldungen.push_back(fmt::format("Ziel besteht schon, alte Datei bleibt: {}", s.string()));
    ++z.geblieben;
}

void zusammenfuehren(const fs::path& s, const fs::path& t, Zaehler& z) {
    std::error_code f;
    fs::create_directories(t, f);
    if (f) {
        z.meldungen.push_back(fmt::format("Ziel {} nicht anlegbar: {}", t.string(), f.message()));
        return;
    }
    std::vector<fs::path> liste;
    for (fs::directory_iterator it(s, f), ende; !f && it != ende; it.increment(f))
        liste.push_back(it->path());
    if (f)
        return;
    for (const auto& e : liste)
        eintrag(e, t / e.filename(), z);
}

} // namespace

void umzug_wiederholen() {
    while (true) {
        std::this_thread::sleep_for(std::chrono::seconds(1800));
        for (const auto& m : ordner::umziehen(false))
            update::protokoll_schreiben(m.text);
    }
}

void altdaten_uebernehmen() {
    const char* app = std::getenv("ZELTA_APP_ORDNER");
    if (app && *app)
        return;
    const char* appdata = std::getenv("APPDATA");
    if (!appdata || !*appdata)
        return;
    const fs::path o = fs::path(appdata) / "Zelta OS";
    const fs::path w = ordner::workspace_ordner(), d = ordner::app_ordner();
    const fs::path marke = d / "altdaten-uebernommen";
    if (o.lexically_normal() == w.lexically_normal())
        return;
    std::error_code f;
    if (fs::exists(fs::symlink_status(marke, f)))
        return;
    if (!echter_ordner(o))
        return;
    Zaehler z;
    fs::create_directories(d, f);
    if (f) {
        z.meldungen.push_back(fmt::format("Ziel {} nicht anlegbar: {}", d.string(), f.message()));
    } else {
        std::vector<fs::path> liste;
        for (fs::directory_iterator it(o, f), ende; !f && it != ende; it.increment(f))
            liste.push_back(it->path());
        for (const auto& e : f ? std::vector<fs::path>{} : liste) {
            std::string name = e.filename().string();
            if (echter_ordner(e) && name == "daten")
                zusammenfuehren(e, d, z);
            else if (echter_ordner(e) && name == "arbeit")
                zusammenfuehren(e, w, z);
            else
                eintrag(e, d / name, z);
        }
    }
    std::ofstream(marke, std::ios::binary | std::ios::trunc) << o.string();
    if (z.verschoben + z.geblieben == 0)
        return;
    auto jetzt =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    std::string text = fmt::format("[{}] Umzug {} -> {}: {} verschoben, {} geblieben\n",
                                   jetzt < 0 ? 0 : jetzt, o.string(), w.string(), z.verschoben, z.geblieben);
    for (size_t i = 0; i < z.meldungen.size() && i < 200; ++i)
        text += "  " + z.meldungen[i] + "\n";
    std::ofstream(d / "umzug-protokoll.log", std::ios::binary | std::ios::app) << text;
}

} // namespace desktop::main
