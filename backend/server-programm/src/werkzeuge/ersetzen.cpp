// Replacing a file whole, safe against a crash and against links swapped in while it runs: the
// folders are opened one by one from the root's descriptor, the new bytes go into a temporary file
// beside the old one, are synced and renamed over it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "basis/basis.hpp"
#include "lib/lib.hpp"
#include "werkzeuge/werkzeuge.hpp"

namespace fs = std::filesystem;

namespace werkzeuge {

namespace {

constexpr const char* VERKNUEPFUNG =
    "Pfad führt über eine Verknüpfung aus dem Arbeitsordner hinaus. Zugriff abgelehnt.";
constexpr const char* MEHRERE_LINKS =
    "Die Datei hat mehrere harte Links (auch an anderer Stelle eingetragen) und wird nicht überschrieben. "
    "Zugriff abgelehnt.";
// Links followed at the file's own name before the write gives up.
constexpr int MAX_VERKNUEPFUNGEN = 8;

struct Fd {
    int fd = -1;
    explicit Fd(int f = -1) : fd(f) {}
    Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
    Fd& operator=(Fd&& o) noexcept {
        std::swap(fd, o.fd);
        return *this;
    }
    ~Fd() {
        if (fd >= 0)
            ::close(fd);
    }
};

SchreibFehler system(int e) {
    return {std::error_code(e, std::generic_category()).message(), false};
}
SchreibFehler abgelehnt(std::string text) {
    return {std::move(text), true};
}

// Where the descriptor really points.
std::optional<fs::path> ort_von(int fd) {
    std::error_code ec;
    fs::path echt = fs::read_symlink(fs::path("/proc/self/fd") / std::to_string(fd), ec);
    if (ec)
        return std::nullopt;
    return echt;
}

// Component-wise: the path equals the root or lies below it.
bool darunter(const fs::path& pfad, const fs::path& wurzel) {
    auto p = pfad.begin();
    for (auto w = wurzel.begin(); w != wurzel.end(); ++w, ++p)
        if (p == pfad.end() || *p != *w)
            return false;
    return true;
}

// The parts of `ziel` below `wurzel` (both lexical, as the guard joined them).
std::vector<std::string> teile_unter(const fs::path& wurzel, const fs::path& ziel) {
    auto p = ziel.begin();
    for (auto w = wurzel.begin(); w != wurzel.end() && p != ziel.end(); ++w) {
        if (w->empty() && std::next(w) == wurzel.end())
            break; // trailing separator of the root
        ++p;
    }
    std::vector<std::string> teile;
    for (; p != ziel.end(); ++p)
        if (!p->empty() && *p != ".")
            teile.push_back(p->string());
    return teile;
}

// One folder below `fd`, made when missing and asked for. A link is followed only when where it
// led stays inside the real root; what is opened is then pinned, so a later swap changes nothing.
std::variant<Fd, SchreibFehler> ordner_betreten(int fd, const std::string& name, const fs::path& echte_wurzel,
                                                bool anlegen) {
    for (int versuch = 0; versuch < 2; ++versuch) {
        int n = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (n >= 0)
            return Fd(n);
        if (errno == ELOOP || errno == ENOTDIR) {
            Fd gefolgt(::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (gefolgt.fd < 0)
                return system(errno);
            auto ort = ort_von(gefolgt.fd);
            if (!ort || !darunter(*ort, echte_wurzel))
                return abgelehnt(VERKNUEPFUNG);
            return gefolgt;
        }
        if (errno != ENOENT || !anlegen || versuch > 0)
            return system(errno);
        if (::mkdirat(fd, name.c_str(), 0777) != 0 && errno != EEXIST)
            return system(errno);
    }
    return system(ENOENT);
}

struct Ziel {
    Fd ordner;
    std::string name;
};

// The opened folder that holds the file and the file's name in it, after links at the name itself
// are followed inside the root.
std::variant<Ziel, SchreibFehler> ziel_oeffnen(const fs::path& wurzel, const fs::path& pfad, bool anlegen) {
    std::error_code ec;
    if (anlegen)
        fs::create_directories(wurzel, ec);
    Fd w(::open(wurzel.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (w.fd < 0)
        return system(errno);
    auto echte_wurzel = ort_von(w.fd);
    if (!echte_wurzel)
        return system(EBADF);
    std::vector<std::string> teile = teile_unter(wurzel, pfad);
    for (int runde = 0; runde < MAX_VERKNUEPFUNGEN; ++runde) {
        if (teile.empty())
            return system(EISDIR);
        Fd ordner(::dup(w.fd));
        if (ordner.fd < 0)
            return system(errno);
        for (size_t i = 0; i + 1 < teile.size(); ++i) {
            // The guard gives no "..", but a step up would leave what was checked.
            if (teile[i] == "..")
                return abgelehnt(VERKNUEPFUNG);
            auto r = ordner_betreten(ordner.fd, teile[i], *echte_wurzel, anlegen);
            if (auto* f = std::get_if<SchreibFehler>(&r))
                return std::move(*f);
            ordner = std::get<Fd>(std::move(r));
        }
        const std::string& name = teile.back();
        struct stat st {};
        if (::fstatat(ordner.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode))
            return Ziel{std::move(ordner), name};
        // A link at the name: the file it leads to is replaced, when that lies inside the root.
        Fd ende(::openat(ordner.fd, name.c_str(), O_PATH | O_CLOEXEC));
        auto ort = ende.fd >= 0 ? ort_von(ende.fd) : std::nullopt;
        if (!ort || !darunter(*ort, *echte_wurzel))
            return abgelehnt(VERKNUEPFUNG);
        teile = teile_unter(*echte_wurzel, *ort);
        Fd echt(::open(echte_wurzel->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (echt.fd < 0)
            return system(errno);
        w = std::move(echt);
    }
    return system(ELOOP);
}

// One file of a replacement: its opened folder and name, whether it was there and how, the
// temporary file with the new bytes and the second name that keeps the old ones until the end.
struct Platz {
    Fd ordner;
    std::string name, temp, sicherung;
    bool da = false;
    bool ersetzt = false;
};

std::string neuer_name(const std::string& name, const char* art) {
    return fmt::format(".{}.{}-{}", name.substr(0, 200), art, lib::zufall_kennung(6));
}

// Opens the file's folder, checks the file and writes its new bytes into a synced temporary file
// beside it.
std::optional<SchreibFehler> vorbereiten(const Werkzeugumgebung& u, const fs::path& ziel,
                                         std::string_view inhalt, bool ordner_anlegen, Platz& p) {
    auto wurzel = wurzel_finden(u, ziel);
    if (!wurzel)
        return abgelehnt(VERKNUEPFUNG);
    auto offen = ziel_oeffnen(*wurzel, ziel, ordner_anlegen);
    if (auto* f = std::get_if<SchreibFehler>(&offen))
        return std::move(*f);
    auto& z = std::get<Ziel>(offen);
    p.ordner = std::move(z.ordner);
    p.name = std::move(z.name);
    // The real folder decides too: a link to the .git folder under another name leads there.
    auto ort = ort_von(p.ordner.fd);
    std::error_code ec;
    fs::path echte_wurzel = fs::canonical(*wurzel, ec);
    if (!ort || ec || basis::im_git_ordner(pfad_relativieren(echte_wurzel, *ort / p.name)))
        return abgelehnt(git_ordner_text(pfad_relativieren(*wurzel, ziel)));

    struct stat alt {};
    p.da = ::fstatat(p.ordner.fd, p.name.c_str(), &alt, AT_SYMLINK_NOFOLLOW) == 0;
    if (p.da && S_ISDIR(alt.st_mode))
        return system(EISDIR);
    // A second name elsewhere would let the content reach a file outside the work folder.
    if (p.da && S_ISREG(alt.st_mode) && alt.st_nlink > 1)
        return abgelehnt(MEHRERE_LINKS);

    p.temp = neuer_name(p.name, "neu");
    Fd neu(::openat(p.ordner.fd, p.temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    p.da ? 0600 : 0644));
    if (neu.fd < 0) {
        p.temp.clear();
        return system(errno);
    }
    if (p.da && ::fchmod(neu.fd, alt.st_mode & 07777) != 0)
        return system(errno);
    if (const int e = lib::alles_schreiben(neu.fd, inhalt))
        return system(e);
    // Synced before the rename, so that after a crash the name holds the old bytes or the new ones.
    if (::fsync(neu.fd) != 0)
        return system(errno);
    return std::nullopt;
}

// Puts the new file in the old one's place, keeping the old one under a second name first.
std::optional<SchreibFehler> einsetzen(Platz& p) {
    if (p.da) {
        for (int versuch = 0; p.sicherung.empty(); ++versuch) {
            std::string name = neuer_name(p.name, "alt");
            if (::linkat(p.ordner.fd, p.name.c_str(), p.ordner.fd, name.c_str(), 0) == 0)
                p.sicherung = std::move(name);
            else if (errno != EEXIST || versuch > 8)
                return system(errno);
        }
    }
    if (::renameat(p.ordner.fd, p.temp.c_str(), p.ordner.fd, p.name.c_str()) != 0)
        return system(errno);
    p.temp.clear();
    p.ersetzt = true;
    return std::nullopt;
}

// Removes what is left: temporary files, and the old files' second names (after a failure, once
// they were put back).
void abschliessen(std::vector<Platz>& plaetze, bool zurueck) {
    for (auto& p : plaetze) {
        if (zurueck && p.ersetzt) {
            if (!p.sicherung.empty() &&
                ::renameat(p.ordner.fd, p.sicherung.c_str(), p.ordner.fd, p.name.c_str()) == 0)
                p.sicherung.clear();
            else if (!p.da)
                ::unlinkat(p.ordner.fd, p.name.c_str(), 0);
        }
        if (!p.temp.empty())
            ::unlinkat(p.ordner.fd, p.temp.c_str(), 0);
        if (!p.sicherung.empty())
            ::unlinkat(p.ordner.fd, p.sicherung.c_str(), 0);
        if (p.ordner.fd >= 0)
            ::fsync(p.ordner.fd);
    }
}

} // namespace

std::optional<std::pair<size_t, SchreibFehler>>
dateien_ersetzen(const Werkzeugumgebung& u, const std::vector<std::pair<fs::path, std::string_view>>& dateien,
                 bool ordner_anlegen) {
    std::vector<Platz> plaetze(dateien.size());
    auto scheitern = [&](size_t i, SchreibFehler f) {
        abschliessen(plaetze, true);
        return std::make_optional(std::make_pair(i, std::move(f)));
    };
    for (size_t i = 0; i < dateien.size(); ++i)
        if (auto f = vorbereiten(u, dateien[i].first, dateien[i].second, ordner_anlegen, plaetze[i]))
            return scheitern(i, std::move(*f));
    for (size_t i = 0; i < plaetze.size(); ++i)
        if (auto f = einsetzen(plaetze[i]))
            return scheitern(i, std::move(*f));
    abschliessen(plaetze, false);
    return std::nullopt;
}

std::optional<SchreibFehler> datei_ersetzen(const Werkzeugumgebung& u, const fs::path& ziel,
                                            std::string_view inhalt, bool ordner_anlegen) {
    if (auto f = dateien_ersetzen(u, {{ziel, inhalt}}, ordner_anlegen))
        return std::move(f->second);
    return std::nullopt;
}

} // namespace werkzeuge
