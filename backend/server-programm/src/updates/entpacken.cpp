// Unpacking a tool package (.tgz) into a folder, with nothing written outside it.
#include <cerrno>
#include <cstdint>
#include <system_error>

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "updates/updates.hpp"

namespace container {

namespace fs = std::filesystem;

namespace {

constexpr size_t PUFFER = 32 * 1024;
// A package holds source files; a larger entry or sum is a broken or hostile archive.
constexpr int64_t EINTRAG_MAX = int64_t{1} << 30;
constexpr int64_t SUMME_MAX = int64_t{4} << 30;

struct Datei {
    int fd = -1;
    ~Datei() {
        if (fd >= 0)
            ::close(fd);
    }
};

struct Leser {
    archive* a = archive_read_new();
    ~Leser() { archive_read_free(a); }
};

struct Schreiber {
    archive* a = archive_write_disk_new();
    ~Schreiber() { archive_write_free(a); }
};

std::string fehler(std::string_view text) {
    return fmt::format("Entpacken: {}", text);
}

std::string archiv_fehler(archive* a, std::string_view ersatz) {
    const char* t = archive_error_string(a);
    return fehler(t && *t ? std::string_view(t) : ersatz);
}

// The entry's name below the folder: "." parts and empty parts dropped; nothing for an absolute
// name, a ".." part or a name that leaves nothing.
std::optional<fs::path> relativer_name(std::string_view name) {
    if (name.empty() || name.front() == '/')
        return std::nullopt;
    fs::path aus;
    size_t anfang = 0;
    while (anfang <= name.size()) {
        size_t ende = name.find('/', anfang);
        if (ende == std::string_view::npos)
            ende = name.size();
        const std::string_view teil = name.substr(anfang, ende - anfang);
        if (teil == "..")
            return std::nullopt;
        if (!teil.empty() && teil != ".")
            aus /= std::string(teil);
        anfang = ende + 1;
    }
    if (aus.empty())
        return std::nullopt;
    return aus;
}

// Whether the path lies strictly below the (resolved) folder once the links of its parents are
// resolved, so that no link already on disk carries the entry elsewhere.
bool unterhalb(const fs::path& wurzel, const fs::path& pfad) {
    std::error_code f;
    const fs::path eltern = fs::weakly_canonical(pfad.parent_path(), f);
    if (f)
        return false;
    auto w = wurzel.begin();
    auto e = eltern.begin();
    for (; w != wurzel.end(); ++w, ++e)
        if (e == eltern.end() || *w != *e)
            return false;
    return true;
}

// Copies the entry's data to disk block by block; an error text or nothing.
std::optional<std::string> daten_kopieren(archive* lesen, archive* schreiben) {
    const void* block = nullptr;
    size_t laenge = 0;
    la_int64_t stelle = 0;
    for (;;) {
        const int r = archive_read_data_block(lesen, &block, &laenge, &stelle);
        if (r == ARCHIVE_EOF)
            return std::nullopt;
        if (r < ARCHIVE_WARN)
            return archiv_fehler(lesen, "Archiv beschädigt");
        if (archive_write_data_block(schreiben, block, laenge, stelle) < ARCHIVE_WARN)
            return archiv_fehler(schreiben, "Datei nicht geschrieben");
    }
}

} // namespace

std::optional<std::string> tgz_entpacken(const fs::path& archiv, const fs::path& ziel) {
    Datei datei;
    datei.fd = ::open(archiv.c_str(), O_RDONLY | O_CLOEXEC);
    if (datei.fd < 0)
        return fehler(std::generic_category().message(errno));

    Leser leser;
    archive_read_support_filter_gzip(leser.a);
    archive_read_support_format_tar(leser.a);
    if (archive_read_open_fd(leser.a, datei.fd, PUFFER) != ARCHIVE_OK)
        return archiv_fehler(leser.a, "Archiv nicht lesbar");
    // libarchive reads an uncompressed stream as well; a package is always gzip-compressed.
    if (archive_filter_count(leser.a) < 2 || archive_filter_code(leser.a, 0) != ARCHIVE_FILTER_GZIP)
        return fehler("keine gzip-Datei");

    std::error_code f;
    fs::create_directories(ziel, f);
    if (f)
        return fehler(f.message());
    const fs::path wurzel = fs::canonical(ziel, f);
    if (f)
        return fehler(f.message());

    Schreiber schreiber;
    // Each entry is written under its absolute path below the folder (the process's working folder
    // is shared by all threads), so absolute names are refused by our own check, not by libarchive.
    archive_write_disk_set_options(schreiber.a, ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                    ARCHIVE_EXTRACT_UNLINK | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                    ARCHIVE_EXTRACT_SECURE_NODOTDOT);
    int64_t summe = 0;
    for (;;) {
        archive_entry* eintrag = nullptr;
        const int r = archive_read_next_header(leser.a, &eintrag);
        if (r == ARCHIVE_EOF)
            break;
        if (r < ARCHIVE_WARN)
            return archiv_fehler(leser.a, "Archiv beschädigt");
        const char* roh = archive_entry_pathname(eintrag);
        const auto art = archive_entry_filetype(eintrag);
        const bool ordner = art == AE_IFDIR;
        const auto name = relativer_name(roh ? roh : "");
        if (!name || archive_entry_hardlink(eintrag) || (art != AE_IFREG && !ordner))
            continue;
        const fs::path pfad = wurzel / *name;
        if (!unterhalb(wurzel, pfad))
            continue;
        if (!ordner) {
            const int64_t groesse = archive_entry_size(eintrag);
            summe += groesse;
            if (groesse > EINTRAG_MAX || summe > SUMME_MAX)
                return fehler(fmt::format("{} ist zu groß", name->string()));
        }
        archive_entry_set_pathname(eintrag, pfad.c_str());
        // No setuid, setgid or sticky bit, and nothing writable for others.
        const bool ausfuehrbar = ordner || (archive_entry_perm(eintrag) & 0111) != 0;
        archive_entry_set_perm(eintrag, ausfuehrbar ? 0755 : 0644);
        if (archive_write_header(schreiber.a, eintrag) < ARCHIVE_WARN)
            return archiv_fehler(schreiber.a, "Datei nicht angelegt");
        if (!ordner)
            if (auto fehlertext = daten_kopieren(leser.a, schreiber.a))
                return fehlertext;
        if (archive_write_finish_entry(schreiber.a) < ARCHIVE_WARN)
            return archiv_fehler(schreiber.a, "Datei nicht abgeschlossen");
    }
    if (archive_write_close(schreiber.a) < ARCHIVE_WARN)
        return archiv_fehler(schreiber.a, "Ordner nicht abgeschlossen");
    return std::nullopt;
}

} // namespace container
