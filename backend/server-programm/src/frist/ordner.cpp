// The account folders on the server's own disk: listing, reading without following links, deleting
// and tidying a chat's run folder.
#include <cerrno>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>

#include "frist/frist.hpp"
#include "lib/lib.hpp"
#include "verwaltung/verwaltung.hpp"
#include "werkzeuge/werkzeuge.hpp"

namespace fs = std::filesystem;

namespace frist {

namespace {

bool ausgeschlossen(std::string_view name) {
    return name == ".git" || name == "node_modules" || name == "target";
}

std::vector<std::string> teile(std::string_view pfad) {
    std::vector<std::string> aus;
    size_t a = 0;
    while (true) {
        size_t e = pfad.find('/', a);
        aus.emplace_back(pfad.substr(a, e == std::string_view::npos ? std::string_view::npos : e - a));
        if (e == std::string_view::npos)
            break;
        a = e + 1;
    }
    return aus;
}

std::string fehler_text(int nummer) {
    return std::strerror(nummer);
}

// Regular files below `ordner` that are not links, relative to it; excluded and linked folders
// are not entered, an unreadable folder gives nothing.
void dateien_sammeln(const fs::path& ordner, const std::string& praefix,
                     std::vector<std::pair<std::string, uint64_t>>& aus) {
    std::error_code f;
    fs::directory_iterator it(ordner, f), ende;
    for (; !f && it != ende; it.increment(f)) {
        const std::string name = werkzeuge::utf8_ersetzen(it->path().filename().string());
        const auto st = it->symlink_status(f);
        if (f) {
            f.clear();
            continue;
        }
        const std::string rel = praefix.empty() ? name : praefix + "/" + name;
        if (fs::is_directory(st)) {
            if (!ausgeschlossen(name))
                dateien_sammeln(it->path(), rel, aus);
        } else if (fs::is_regular_file(st)) {
            std::error_code g;
            const auto groesse = fs::file_size(it->path(), g);
            if (!g)
                aus.emplace_back(rel, groesse);
        }
    }
}

// The folder of the chat's run below the root: each part opened without following a link.
// -1 with errno when one is missing or not a plain folder.
int ordner_oeffnen(const std::string& basis, const std::vector<std::string>& ordner_teile) {
    int fd = ::open(basis.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (size_t i = 0; fd >= 0 && i < ordner_teile.size(); ++i) {
        int naechster =
            ::openat(fd, ordner_teile[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        const int nummer = errno;
        ::close(fd);
        fd = naechster;
        errno = nummer;
    }
    return fd;
}

} // namespace

bool relativer_pfad_ok(std::string_view pfad) {
    if (pfad.empty() || pfad.front() == '/' || pfad.find('\\') != std::string_view::npos ||
        pfad.find('\0') != std::string_view::npos)
        return false;
    for (const auto& teil : teile(pfad))
        if (teil.empty() || teil == "." || teil == "..")
            return false;
    return true;
}

std::string konten_wurzel() {
    std::string w = lib::trimmen_unicode(lib::umgebung_lesen("ZELTA_NODE_KONTEN").value_or(""));
    while (!w.empty() && w.back() == '/')
        w.pop_back();
    return w.empty() ? std::string("/srv/users") : w;
}

std::string lauf_ordner(std::string_view wurzel, std::string_view konto, std::string_view chat) {
    std::string w(wurzel);
    while (!w.empty() && w.back() == '/')
        w.pop_back();
    return fmt::format("{}/{}/live/chats/{}", w, verwaltung::sicherer_name(konto),
                       verwaltung::sicherer_name(chat));
}

Lesequelle::Lesequelle(Lesequelle&& andere) noexcept
    : fd(std::exchange(andere.fd, -1)), groesse(andere.groesse), bytes(std::move(andere.bytes)) {}

Lesequelle& Lesequelle::operator=(Lesequelle&& andere) noexcept {
    if (this != &andere) {
        if (fd >= 0)
            ::close(fd);
        fd = std::exchange(andere.fd, -1);
        groesse = andere.groesse;
        bytes = std::move(andere.bytes);
    }
    return *this;
}

Lesequelle::~Lesequelle() {
    if (fd >= 0)
        ::close(fd);
}

std::variant<std::string, std::string> alles_lesen(Lesequelle& q) {
    if (q.fd < 0)
        return std::variant<std::string, std::string>(std::in_place_index<0>, std::move(q.bytes));
    std::string aus;
    aus.resize(q.groesse);
    size_t gelesen = 0;
    while (gelesen < aus.size()) {
        ssize_t n = ::read(q.fd, aus.data() + gelesen, aus.size() - gelesen);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::variant<std::string, std::string>(std::in_place_index<1>, fehler_text(errno));
        if (n == 0)
            break;
        gelesen += static_cast<size_t>(n);
    }
    aus.resize(gelesen);
    return std::variant<std::string, std::string>(std::in_place_index<0>, std::move(aus));
}

std::variant<Lesequelle, std::string> sicher_oeffnen(const std::string& basis, const std::string& pfad,
                                                     const std::string& name, uint64_t grenze) {
    using Ergebnis = std::variant<Lesequelle, std::string>;
    auto fehler = [](std::string t) { return Ergebnis(std::in_place_index<1>, std::move(t)); };
    // The folder itself may be a link; below it the kernel refuses every link on the way in one
    // call. O_NONBLOCK keeps a FIFO from holding the open; it changes nothing for regular files.
    const int wurzel = ::open(basis.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (wurzel < 0)
        return fehler(fmt::format("{}: {}", name, fehler_text(errno)));
    open_how wie{};
    wie.flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    wie.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    int fd = static_cast<int>(::syscall(SYS_openat2, wurzel, pfad.c_str(), &wie, sizeof(wie)));
    int nummer = errno;
    if (fd < 0 && nummer == ENOSYS) {
        // An older kernel: part by part, none of them followed.
        std::vector<std::string> t = teile(pfad);
        const std::string datei = t.back();
        t.pop_back();
        int ordner = ordner_oeffnen(basis, t);
        nummer = errno;
        if (ordner >= 0) {
            fd = ::openat(ordner, datei.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            nummer = errno;
            ::close(ordner);
        }
    }
    ::close(wurzel);
    if (fd < 0) {
        // A link, or a file where a folder should be: the path does not stay inside.
        if (nummer == ELOOP || nummer == ENOTDIR || nummer == EXDEV)
            return fehler(fmt::format("{}: keine normale Datei", name));
        return fehler(fmt::format("{}: {}", name, fehler_text(nummer)));
    }
    Lesequelle q;
    q.fd = fd;
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return fehler(fmt::format("{}: {}", name, fehler_text(errno)));
    if (!S_ISREG(st.st_mode))
        return fehler(fmt::format("{}: keine normale Datei", name));
    if (static_cast<uint64_t>(st.st_size) > grenze)
        return fehler(fmt::format("{}: groesser als {} MB", name, grenze / 1048576));
    q.groesse = static_cast<uint64_t>(st.st_size);
    return q;
}

bool leere_ordner_entfernen(const fs::path& ordner) {
    std::error_code f;
    fs::directory_iterator it(ordner, f), ende;
    if (f)
        return false;
    bool leer = true;
    for (; !f && it != ende; it.increment(f)) {
        std::error_code g;
        const auto st = it->symlink_status(g);
        if (!g && fs::is_directory(st) && leere_ordner_entfernen(it->path()))
            continue;
        leer = false;
    }
    if (f)
        return false;
    if (!leer)
        return false;
    fs::remove(ordner, f);
    return true;
}

// ---------------------------------------------------------------- the local variant

std::variant<Dateiliste, std::string> LokaleKontenOrdner::dateiliste(const std::string& konto) {
    Dateiliste liste;
    const fs::path chats = fs::path(wurzel_) / verwaltung::sicherer_name(konto) / "live" / "chats";
    std::error_code f;
    fs::directory_iterator it(chats, f), ende;
    for (; !f && it != ende; it.increment(f)) {
        std::error_code g;
        if (!fs::is_directory(it->symlink_status(g)) || g)
            continue;
        std::vector<std::pair<std::string, uint64_t>> dateien;
        dateien_sammeln(it->path(), "", dateien);
        if (!dateien.empty())
            liste.emplace(werkzeuge::utf8_ersetzen(it->path().filename().string()), std::move(dateien));
    }
    return liste;
}

std::variant<Lesequelle, std::string> LokaleKontenOrdner::datei_oeffnen(const std::string& konto,
                                                                        const std::string& chat,
                                                                        const std::string& pfad) {
    if (!relativer_pfad_ok(pfad))
        return std::variant<Lesequelle, std::string>(std::in_place_index<1>, "Pfad ungueltig");
    const std::string relativ = fmt::format("{}/live/chats/{}/{}", verwaltung::sicherer_name(konto),
                                            verwaltung::sicherer_name(chat), pfad);
    return sicher_oeffnen(wurzel_, relativ, pfad, grenze_);
}

std::variant<std::string, std::string>
LokaleKontenOrdner::datei_lesen(const std::string& konto, const std::string& chat, const std::string& pfad) {
    auto q = datei_oeffnen(konto, chat, pfad);
    if (q.index() == 1)
        return std::variant<std::string, std::string>(std::in_place_index<1>, std::get<1>(std::move(q)));
    auto inhalt = alles_lesen(std::get<0>(q));
    if (inhalt.index() == 1)
        return std::variant<std::string, std::string>(std::in_place_index<1>,
                                                      fmt::format("{}: {}", pfad, std::get<1>(inhalt)));
    return inhalt;
}

std::variant<std::optional<Pruefsummen>, std::string> LokaleKontenOrdner::pruefsummen(const std::string&,
                                                                                      const std::string&) {
    // Reading local files is cheap: the caller hashes them itself.
    return std::optional<Pruefsummen>();
}

std::optional<std::string> LokaleKontenOrdner::datei_loeschen(const std::string& konto,
                                                              const std::string& chat,
                                                              const std::string& pfad) {
    if (!relativer_pfad_ok(pfad))
        return "Pfad ungueltig";
    std::vector<std::string> t = {verwaltung::sicherer_name(konto), "live", "chats",
                                  verwaltung::sicherer_name(chat)};
    for (auto& teil : teile(pfad))
        t.push_back(std::move(teil));
    const std::string datei = t.back();
    t.pop_back();
    int ordner = ordner_oeffnen(wurzel_, t);
    if (ordner < 0) {
        if (errno == ELOOP || errno == ENOTDIR)
            return fmt::format("{}: liegt nicht im Chat-Ordner", pfad);
        return std::nullopt; // no parent folder: nothing to delete
    }
    const int r = ::unlinkat(ordner, datei.c_str(), 0);
    const int nummer = errno;
    ::close(ordner);
    if (r != 0 && nummer != ENOENT)
        return fmt::format("{}: {}", pfad, fehler_text(nummer));
    return std::nullopt;
}

void LokaleKontenOrdner::aufraeumen(const std::string& konto, const std::string& chat) {
    const fs::path ordner = lauf_ordner(wurzel_, konto, chat);
    std::error_code f;
    if (!fs::is_directory(fs::symlink_status(ordner, f)) || f)
        return;
    if (leere_ordner_entfernen(ordner))
        return;
    std::vector<std::pair<std::string, uint64_t>> dateien;
    dateien_sammeln(ordner, "", dateien);
    if (dateien.empty())
        fs::remove_all(ordner, f);
}

std::variant<Lesequelle, std::string>
KontenOrdner::datei_oeffnen(const std::string& konto, const std::string& chat, const std::string& pfad) {
    auto inhalt = datei_lesen(konto, chat, pfad);
    if (inhalt.index() == 1)
        return std::variant<Lesequelle, std::string>(std::in_place_index<1>, std::get<1>(std::move(inhalt)));
    Lesequelle q;
    q.groesse = std::get<0>(inhalt).size();
    q.bytes = std::get<0>(std::move(inhalt));
    return q;
}

} // namespace frist
