#include "buero/datei.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "lib/lib.hpp"

namespace fs = std::filesystem;

namespace buero {

namespace {

std::string systemfehler(int e) {
    return std::error_code(e, std::generic_category()).message();
}

std::string schraeg(std::string t) {
    for (auto& c : t)
        if (c == '\\')
            c = '/';
    return t;
}

// Component-wise: the rest of `pfad` below `wurzel`, or nothing when it lies elsewhere.
std::optional<fs::path> rest_unter(const fs::path& pfad, const fs::path& wurzel) {
    auto p = pfad.begin();
    for (auto w = wurzel.begin(); w != wurzel.end(); ++w) {
        if (w->empty() && std::next(w) == wurzel.end())
            break; // trailing separator of the root
        if (p == pfad.end() || *p != *w)
            return std::nullopt;
        ++p;
    }
    fs::path rest;
    for (; p != pfad.end(); ++p)
        if (!p->empty())
            rest /= *p;
    return rest;
}

// One lock per target path while a write to it runs; the entry goes with its last user.
class PfadSperren {
  public:
    std::shared_ptr<std::mutex> holen(const std::string& pfad) {
        std::lock_guard g(m_);
        auto& schwach = sperren_[pfad];
        auto s = schwach.lock();
        if (!s) {
            s = std::make_shared<std::mutex>();
            schwach = s;
        }
        return s;
    }
    void aufraeumen(const std::string& pfad) {
        std::lock_guard g(m_);
        if (auto it = sperren_.find(pfad); it != sperren_.end() && it->second.expired())
            sperren_.erase(it);
    }

  private:
    std::mutex m_;
    std::map<std::string, std::weak_ptr<std::mutex>> sperren_;
};

PfadSperren& sperren() {
    static PfadSperren s;
    return s;
}

// Copies the content into a new file that must not exist yet (O_EXCL): two backups in the same
// second never take the same name. EEXIST tells the caller to try the next name.
int exklusiv_kopieren(const fs::path& von, const fs::path& nach) {
    const int ein = ::open(von.c_str(), O_RDONLY | O_CLOEXEC);
    if (ein < 0)
        return errno;
    const int aus = ::open(nach.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (aus < 0) {
        const int e = errno;
        ::close(ein);
        return e;
    }
    char puffer[64 * 1024];
    int fehler = 0;
    for (;;) {
        const ssize_t n = ::read(ein, puffer, sizeof puffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            fehler = errno;
            break;
        }
        if (n == 0)
            break;
        fehler = lib::alles_schreiben(aus, std::string_view(puffer, static_cast<size_t>(n)));
        if (fehler)
            break;
    }
    if (!fehler && ::fsync(aus) != 0)
        fehler = errno;
    ::close(ein);
    if (::close(aus) != 0 && !fehler)
        fehler = errno;
    if (fehler) {
        ::unlink(nach.c_str());
        return fehler == EEXIST ? EIO : fehler;
    }
    return 0;
}

} // namespace

Ergebnis<GeleseneDatei> datei_lesen(const werkzeuge::Werkzeugumgebung& u, std::string_view pfad) {
    auto r = werkzeuge::pfad_aufloesen(u, pfad);
    if (auto* t = std::get_if<std::string>(&r))
        return Fehler{*t};
    GeleseneDatei d{std::get<fs::path>(r), {}};
    std::error_code ec;
    const auto art = fs::status(d.pfad, ec).type();
    // Only a regular file: a pipe or a device would block the caller.
    if (ec || art != fs::file_type::regular)
        return Fehler{
            fmt::format("Kann {} nicht lesen: {}", pfad,
                        ec ? ec.message() : systemfehler(art == fs::file_type::directory ? EISDIR : EINVAL))};
    auto bytes = lib::datei_lesen(d.pfad);
    if (!bytes)
        return Fehler{fmt::format("Kann {} nicht lesen: {}", pfad, systemfehler(errno))};
    d.bytes = std::move(*bytes);
    return d;
}

Ergebnis<std::optional<fs::path>> sicherung_anlegen(const fs::path& pfad) {
    std::error_code ec;
    if (!fs::is_regular_file(pfad, ec)) // follows links; a missing file or a folder needs no backup
        return std::optional<fs::path>{};
    const std::string name = pfad.filename().string();
    std::string stamm = name, endung;
    if (const size_t punkt = name.rfind('.'); punkt != std::string::npos && punkt > 0) {
        stamm = name.substr(0, punkt);
        const std::string rest = name.substr(punkt + 1);
        if (lib::utf8_gueltig(rest))
            endung = "." + rest;
    }
    if (stamm.empty() || !lib::utf8_gueltig(stamm))
        stamm = "datei";
    const std::time_t jetzt = std::time(nullptr);
    std::tm ort{};
    localtime_r(&jetzt, &ort);
    char zeit[32];
    std::strftime(zeit, sizeof zeit, "%Y%m%d-%H%M%S", &ort);
    const fs::path ordner = pfad.parent_path();
    for (uint64_t n = 1;; ++n) {
        const fs::path kandidat =
            ordner / (n == 1 ? fmt::format("{}.sicherung-{}{}", stamm, zeit, endung)
                             : fmt::format("{}.sicherung-{}-{}{}", stamm, zeit, n, endung));
        if (fs::symlink_status(kandidat, ec).type() != fs::file_type::not_found)
            continue;
        const int e = exklusiv_kopieren(pfad, kandidat);
        if (e == EEXIST)
            continue;
        if (e != 0)
            return Fehler{fmt::format("Sicherung: {}", systemfehler(e))};
        return std::optional<fs::path>(kandidat);
    }
}

Ergebnis<std::optional<std::string>> ergebnis_schreiben(const werkzeuge::Werkzeugumgebung& u,
                                                        const fs::path& ziel, std::string_view bytes) {
    const std::string schluessel = ziel.lexically_normal().string();
    auto sperre = sperren().holen(schluessel);
    std::optional<std::string> ergebnis_fehler;
    std::optional<std::string> sicherung_name;
    {
        std::lock_guard g(*sperre);
        std::error_code ec;
        const auto alt = fs::file_size(ziel, ec);
        const uint64_t wachstum = ec ? bytes.size() : (bytes.size() > alt ? bytes.size() - alt : 0);
        if (auto f = werkzeuge::platz_pruefen(u, wachstum))
            return Fehler{*f};
        // The backup is made beside the target, so the target's folder must be where the guard
        // says it is: a link in between that leads out is refused before anything is copied.
        if (auto wurzel = werkzeuge::wurzel_finden(u, ziel)) {
            if (auto rest = rest_unter(ziel, *wurzel)) {
                auto r = werkzeuge::pfad_unter_wurzel(*wurzel, rest->generic_string());
                if (auto* t = std::get_if<std::string>(&r))
                    return Fehler{*t};
            }
        }
        auto sicherung = sicherung_anlegen(ziel);
        if (auto* f = fehler_von(sicherung))
            return *f;
        const auto& kopie = std::get<std::optional<fs::path>>(sicherung);
        if (auto f = werkzeuge::datei_ersetzen(u, ziel, bytes, true)) {
            if (kopie)
                fs::remove(*kopie, ec);
            ergebnis_fehler =
                f->abgelehnt ? f->text : fmt::format("Kann {} nicht schreiben: {}", ziel.string(), f->text);
        } else if (kopie) {
            sicherung_name = werkzeuge::utf8_ersetzen(kopie->filename().string());
        }
    }
    sperre.reset();
    sperren().aufraeumen(schluessel);
    if (ergebnis_fehler)
        return Fehler{*ergebnis_fehler};
    return sicherung_name;
}

std::string anzeige_pfad(const werkzeuge::Werkzeugumgebung& u, const fs::path& pfad) {
    if (auto rest = rest_unter(pfad, u.arbeitsordner))
        return schraeg(rest->string());
    for (const auto& ordner : u.freigegebene_ordner) {
        auto rest = rest_unter(pfad, ordner);
        if (!rest)
            continue;
        if (rest_unter(ordner, u.arbeitsordner) && rest_unter(u.arbeitsordner, ordner))
            return schraeg(rest->string());
        std::string wurzel = schraeg(ordner.string());
        while (wurzel.size() > 1 && wurzel.ends_with('/'))
            wurzel.pop_back();
        return fmt::format("{}/{}", wurzel, schraeg(rest->string()));
    }
    return schraeg(pfad.string());
}

std::string sicherung_hinweis(const std::optional<std::string>& sicherung) {
    return sicherung ? fmt::format(" Sicherung: {}.", *sicherung) : std::string();
}

} // namespace buero
