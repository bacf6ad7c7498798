#include "explorer/explorer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include <fmt/format.h>

#include "agent/agent.hpp"
#include "lib/lib.hpp"

namespace fs = std::filesystem;

namespace explorer {

fs::path konto_wurzel(const ereignisse::ServerZustand& zustand, const std::string& konto_id) {
    const auto& k = zustand.konfig();
    if (k.art == "lokal" && k.workspace)
        return *k.workspace;
    return agent::arbeitsordner_wurzel(k, std::nullopt) / konto_id;
}

OrdnerEintrag projekt_ordner_lesen(const ereignisse::ServerZustand& zustand, const std::string& konto_id,
                                   const std::optional<std::string>& projekt_id) {
    const fs::path wurzel = konto_wurzel(zustand, konto_id);
    if (!projekt_id || lib::trimmen(*projekt_id).empty())
        return {wurzel, false};
    std::optional<std::string> ordner;
    try {
        auto db = zustand.db();
        auto& s = db.sql("SELECT name, ordner, lokal_pfad FROM projekte WHERE id=?1 AND konto_id=?2");
        s.bind(1, *projekt_id);
        s.bind(2, konto_id);
        if (s.executeStep())
            ordner = s.getColumn(1).getString();
        s.reset();
    } catch (const SQLite::Exception& e) {
        throw lib::datenbank_fehler(e.what(), e.getErrorCode());
    }
    if (!ordner)
        throw lib::fehler_nicht_gefunden();
    // A project folder is stored relative to the work root, or absolute.
    std::string_view o = *ordner;
    while (o.size() > 1 && o.back() == '/')
        o.remove_suffix(1);
    const fs::path p(o);
    return {p.is_absolute() ? p : wurzel / p, true};
}

std::string pfad_bereinigen(std::string_view pfad) {
    std::string aus;
    size_t i = 0;
    while (i <= pfad.size()) {
        size_t ende = i;
        while (ende < pfad.size() && pfad[ende] != '/' && pfad[ende] != '\\')
            ++ende;
        const std::string_view teil = pfad.substr(i, ende - i);
        if (teil == "..")
            throw lib::Fehler(400, "pfad_ungueltig", "Pfad liegt außerhalb des Arbeitsordners.");
        if (!teil.empty() && teil != ".") {
            if (!aus.empty())
                aus += '/';
            aus += teil;
        }
        i = ende + 1;
    }
    return aus;
}

fs::path lokal_pfad_bilden(const fs::path& ordner, std::string_view pfad) {
    const std::string rein = pfad_bereinigen(pfad);
    return rein.empty() ? ordner : ordner / rein;
}

bool pfad_gesperrt(const ereignisse::ServerZustand& zustand, const std::string& konto_id,
                   const fs::path& ordner, std::string_view pfad) {
    const std::string ganz = ordner.generic_string() + "/" + std::string(pfad);
    size_t i = 0;
    while (i < ganz.size()) {
        size_t ende = ganz.find('/', i);
        if (ende == std::string::npos)
            ende = ganz.size();
        if (std::string_view(ganz).substr(i, ende - i).starts_with("tresorsperre"))
            return true;
        i = ende + 1;
    }
    // A stored right holds for its path and everything below it.
    std::string rel;
    try {
        rel = pfad_bereinigen(pfad);
    } catch (const lib::Fehler&) {
        return true;
    }
    try {
        auto db = zustand.db();
        auto& s = db.sql("SELECT pfad FROM datei_rechte WHERE konto_id=?1 AND recht='gesperrt'");
        s.bind(1, konto_id);
        bool gesperrt = false;
        while (!gesperrt && s.executeStep()) {
            std::string r;
            try {
                r = pfad_bereinigen(s.getColumn(0).getString());
            } catch (const lib::Fehler&) {
                continue;
            }
            gesperrt = r.empty() || rel == r || rel.starts_with(r + "/");
        }
        s.reset();
        return gesperrt;
    } catch (const SQLite::Exception&) {
        // A right that cannot be read keeps the file from being written.
        return true;
    }
}

namespace {

bool letzter_ort(const ereignisse::ServerZustand& zustand, const std::string& konto_id,
                 std::string_view ort) {
    try {
        auto db = zustand.db();
        auto& s = db.sql("SELECT n.ort, n.id FROM nachrichten n JOIN chats c ON c.id=n.chat_id WHERE "
                         "c.konto_id=?1 AND n.ort IS NOT NULL AND n.ort<>'' ORDER BY n.ts DESC LIMIT 1");
        s.bind(1, konto_id);
        const bool treffer = s.executeStep() && s.getColumn(0).getString() == ort;
        s.reset();
        return treffer;
    } catch (const SQLite::Exception&) {
        return false;
    }
}

} // namespace

bool ort_ist_pc(const ereignisse::ServerZustand& zustand, const std::string& konto_id) {
    return letzter_ort(zustand, konto_id, "pc");
}

bool ort_ist_vm(const ereignisse::ServerZustand& zustand, const std::string& konto_id) {
    return letzter_ort(zustand, konto_id, "vm");
}

bool node_datei_existiert(const fs::path& datei) {
    std::error_code ec;
    return fs::is_regular_file(datei, ec);
}

std::string node_datei_lesen(const fs::path& datei) {
    std::error_code ec;
    if (!fs::exists(datei, ec))
        throw lib::fehler_nicht_gefunden();
    std::ifstream ein(datei, std::ios::binary);
    std::string bytes;
    if (ein) {
        std::error_code g;
        const auto groesse = fs::file_size(datei, g);
        if (!g)
            bytes.reserve(groesse);
        bytes.assign(std::istreambuf_iterator<char>(ein), std::istreambuf_iterator<char>());
    }
    if (!ein && !ein.eof())
        throw lib::Fehler(400, "datei_fehler", fmt::format("Lesen: {}", std::strerror(errno)));
    if (fs::is_directory(datei, ec))
        throw lib::Fehler(400, "datei_fehler", "Lesen: Ist ein Ordner");
    return bytes;
}

void node_datei_schreiben(const fs::path& ziel, std::string_view bytes) {
    std::error_code ec;
    if (ziel.has_parent_path()) {
        fs::create_directories(ziel.parent_path(), ec);
        if (ec)
            throw lib::Fehler(400, "datei_fehler", fmt::format("Ordner: {}", ec.message()));
    }
    const fs::path tmp =
        nachbar_pfad(ziel, "." + ziel.filename().string() + ".neu-" + lib::zufall_kennung(4));
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        throw lib::Fehler(400, "datei_fehler", fmt::format("Schreiben: {}", std::strerror(errno)));
    size_t ab = 0;
    int fehler = 0;
    while (ab < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + ab, bytes.size() - ab);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            fehler = errno;
            break;
        }
        ab += static_cast<size_t>(n);
    }
    if (!fehler && ::fsync(fd) != 0)
        fehler = errno;
    ::close(fd);
    if (!fehler && ::rename(tmp.c_str(), ziel.c_str()) != 0)
        fehler = errno;
    if (fehler) {
        fs::remove(tmp, ec);
        throw lib::Fehler(400, "datei_fehler", fmt::format("Schreiben: {}", std::strerror(fehler)));
    }
}

fs::path nachbar_pfad(const fs::path& datei, std::string_view name) {
    const std::string p = datei.string();
    const size_t trenner = p.find_last_of('/');
    if (trenner == std::string::npos)
        return fs::path(std::string(name));
    return fs::path(p.substr(0, trenner + 1) + std::string(name));
}

} // namespace explorer
