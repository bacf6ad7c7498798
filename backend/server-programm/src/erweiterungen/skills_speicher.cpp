// The skill store: SKILL.md written and read, the skills folders of accounts and projects, and the
// folders below a work root made, read and removed without ever following a link, so that a link
// planted in an account's folder cannot make the server write or delete elsewhere.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <variant>

#include <fmt/format.h>

#include "agent/agent.hpp"
#include "erweiterungen/erweiterungen.hpp"
#include "erweiterungen/plugin_intern.hpp"
#include "explorer/explorer.hpp"
#include "lib/lib.hpp"
#include "zugang/zugang.hpp"

namespace erweiterungen {

namespace fs = std::filesystem;

namespace {

class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    Fd& operator=(Fd&& o) noexcept {
        std::swap(fd_, o.fd_);
        return *this;
    }
    int get() const { return fd_; }

  private:
    int fd_;
};

std::string fehler_text(const fs::path& p) {
    return fmt::format("{}: {}", p.string(), std::strerror(errno));
}

// The components of `ziel` below `wurzel`, or none when it does not lie below it.
std::optional<std::vector<std::string>> teile_unter(const fs::path& wurzel, const fs::path& ziel) {
    fs::path rel = ziel.lexically_normal().lexically_relative(wurzel.lexically_normal());
    if (rel.empty())
        return std::vector<std::string>{};
    std::vector<std::string> teile;
    for (const auto& t : rel) {
        std::string s = t.string();
        if (s == "..")
            return std::nullopt;
        if (s.empty() || s == ".")
            continue;
        teile.push_back(std::move(s));
    }
    return teile;
}

// Opens the folder `name` in `eltern` without following a link; creates it first when asked.
std::variant<Fd, std::string> unterordner(int eltern, const std::string& name, bool anlegen, mode_t modus,
                                          const fs::path& anzeige) {
    if (anlegen && ::mkdirat(eltern, name.c_str(), modus) != 0 && errno != EEXIST)
        return fehler_text(anzeige);
    int fd = ::openat(eltern, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ELOOP || errno == ENOTDIR)
            return fmt::format("{}: kein Ordner oder eine Verknüpfung – abgelehnt.", anzeige.string());
        return fehler_text(anzeige);
    }
    return Fd(fd);
}

// Removes everything in the open folder, then nothing or the first failure.
std::optional<std::string> leeren(int fd, const fs::path& anzeige) {
    int kopie = ::dup(fd);
    if (kopie < 0)
        return fehler_text(anzeige);
    DIR* d = ::fdopendir(kopie);
    if (!d) {
        ::close(kopie);
        return fehler_text(anzeige);
    }
    std::vector<std::pair<std::string, bool>> eintraege;
    while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n == "." || n == "..")
            continue;
        struct stat st {};
        if (::fstatat(fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        eintraege.emplace_back(std::move(n), S_ISDIR(st.st_mode));
    }
    ::closedir(d);
    for (const auto& [n, ordner] : eintraege) {
        if (ordner) {
            auto u = unterordner(fd, n, false, 0, anzeige / n);
            if (auto* t = std::get_if<std::string>(&u))
                return *t;
            if (auto f = leeren(std::get<Fd>(u).get(), anzeige / n))
                return f;
        }
        if (::unlinkat(fd, n.c_str(), ordner ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT)
            return fehler_text(anzeige / n);
    }
    return std::nullopt;
}

} // namespace

namespace skills {

std::string skill_md(std::string_view name, std::string_view beschreibung, std::string_view anleitung) {
    std::string b(beschreibung);
    std::replace(b.begin(), b.end(), '\n', ' ');
    return fmt::format("---\nname: {}\ndescription: {}\n---\n\n{}\n", name, lib::trimmen_unicode(b),
                       lib::trimmen_unicode(anleitung));
}

fs::path konto_ordner(const ereignisse::ServerZustand& zustand, const std::string& konto_id) {
    return explorer::konto_wurzel(zustand, konto_id) / ".zelta" / "skills";
}

std::optional<fs::path> projekt_ordner(const ereignisse::ServerZustand& zustand, const std::string& konto_id,
                                       const std::string& projekt_id) {
    if (auto ordner = projekt_ordner_lesen(zustand, konto_id, projekt_id))
        return *ordner / ".zelta" / "skills";
    return std::nullopt;
}

std::optional<std::string> ordner_anlegen(const fs::path& wurzel, const fs::path& ziel, mode_t modus) {
    auto teile = teile_unter(wurzel, ziel);
    if (!teile)
        return fmt::format("{} liegt nicht unter {}.", ziel.string(), wurzel.string());
    Fd fd(::open(wurzel.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0)
        return fehler_text(wurzel);
    fs::path anzeige = wurzel;
    for (const auto& t : *teile) {
        anzeige /= t;
        auto u = unterordner(fd.get(), t, true, modus, anzeige);
        if (auto* text = std::get_if<std::string>(&u))
            return *text;
        fd = std::move(std::get<Fd>(u));
    }
    return std::nullopt;
}

std::optional<std::string> ordner_entfernen(const fs::path& wurzel, const fs::path& ziel) {
    auto teile = teile_unter(wurzel, ziel);
    if (!teile || teile->empty())
        return fmt::format("{} liegt nicht unter {}.", ziel.string(), wurzel.string());
    Fd fd(::open(wurzel.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0)
        return errno == ENOENT ? std::nullopt : std::optional(fehler_text(wurzel));
    fs::path anzeige = wurzel;
    for (size_t i = 0; i + 1 < teile->size(); ++i) {
        anzeige /= (*teile)[i];
        errno = 0;
        auto u = unterordner(fd.get(), (*teile)[i], false, 0, anzeige);
        if (auto* text = std::get_if<std::string>(&u))
            return errno == ENOENT ? std::nullopt : std::optional(*text);
        fd = std::move(std::get<Fd>(u));
    }
    const std::string& letzter = teile->back();
    struct stat st {};
    if (::fstatat(fd.get(), letzter.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? std::nullopt : std::optional(fehler_text(ziel));
    if (S_ISDIR(st.st_mode)) {
        auto u = unterordner(fd.get(), letzter, false, 0, ziel);
        if (auto* text = std::get_if<std::string>(&u))
            return *text;
        if (auto f = leeren(std::get<Fd>(u).get(), ziel))
            return f;
    }
    if (::unlinkat(fd.get(), letzter.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT)
        return fehler_text(ziel);
    return std::nullopt;
}

} // namespace skills

} // namespace erweiterungen

// ---------------------------------------------------------------- skill routes

namespace erweiterungen {

namespace {

std::optional<std::string> projekt_abfrage(const http::Anfrage& anfrage) {
    for (const auto& [k, v] : http::abfrage_paare(anfrage.abfrage))
        if (k == "projekt" && !v.empty())
            return v;
    return std::nullopt;
}

nlohmann::json skill_json(const Skill& s, bool voll) {
    nlohmann::json j = {
        {"name", s.name}, {"beschreibung", s.beschreibung}, {"quelle", s.quelle}, {"dateien", s.dateien}};
    if (voll)
        j["anleitung"] = s.anleitung;
    return j;
}

std::optional<Skill> skill_finden(std::vector<Skill> alle, const std::string& name) {
    for (auto& s : alle)
        if (s.name == name)
            return std::move(s);
    return std::nullopt;
}

http::Antwort skills_liste_route(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    const auto a = sitzung::sitzung_pruefen(anfrage, zustand);
    nlohmann::json liste = nlohmann::json::array();
    for (const auto& s : skills_sammeln(zustand, a.konto.id, projekt_abfrage(anfrage)))
        liste.push_back(skill_json(s, false));
    return http::Antwort::json({{"skills", std::move(liste)}});
}

http::Antwort skill_lesen_route(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    const auto a = sitzung::sitzung_pruefen(anfrage, zustand);
    auto s =
        skill_finden(skills_sammeln(zustand, a.konto.id, projekt_abfrage(anfrage)), anfrage.param("name"));
    if (!s)
        throw lib::fehler_nicht_gefunden();
    return http::Antwort::json(skill_json(*s, true));
}

http::Antwort skill_neu_route(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    const auto a = sitzung::sitzung_pruefen(anfrage, zustand);
    const nlohmann::json body = lib::record_lesen(
        http::json_koerper(anfrage), {"name", "beschreibung", "anleitung", "projekt_id", "dateien"}, 4);
    const std::string name = lib::klein_unicode(lib::trimmen_unicode(lib::text_feld(body, "name")));
    const std::string beschreibung = lib::text_feld_opt(body, "beschreibung").value_or("");
    const std::string anleitung = lib::text_feld_opt(body, "anleitung").value_or("");
    std::optional<std::string> projekt = lib::text_feld_opt(body, "projekt_id");
    if (projekt && projekt->empty())
        projekt.reset();
    std::map<std::string, std::string> dateien;
    if (auto it = body.find("dateien"); it != body.end() && !it->is_null()) {
        const auto& d = lib::json_objekt(*it, "dateien");
        for (const auto& [k, v] : d.items())
            dateien[k] = lib::text_feld(d, k, "dateien.");
    }
    if (!name_gueltig(name))
        throw lib::fehler_ungueltig("name_ungueltig", "Name: nur a-z, 0-9, - und _ (wie rechnung).");
    if (lib::trimmen_unicode(beschreibung).empty() || lib::trimmen_unicode(anleitung).empty())
        throw lib::fehler_ungueltig("skill_unvollstaendig", "Bitte Beschreibung und Anleitung ausfüllen.");
    fs::path ordner;
    if (projekt) {
        auto o = skills::projekt_ordner(zustand, a.konto.id, *projekt);
        if (!o)
            throw lib::fehler_nicht_gefunden();
        ordner = *o;
    } else {
        ordner = skills::konto_ordner(zustand, a.konto.id);
    }
    std::error_code f;
    if (fs::exists(fs::symlink_status(ordner / name / "SKILL.md", f)))
        throw lib::Fehler(409, "name_vergeben", "Diesen Skill gibt es schon.");
    if (auto t = skill_anlegen(ordner, name, beschreibung, anleitung, dateien))
        throw lib::fehler_ungueltig("skill_datei", *t);
    auto s = skill_finden(skills_sammeln(zustand, a.konto.id, projekt), name);
    if (!s)
        throw lib::fehler_nicht_gefunden();
    return http::Antwort::json(skill_json(*s, true), 201);
}

http::Antwort skill_loeschen_route(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    const auto a = sitzung::sitzung_pruefen(anfrage, zustand);
    auto s =
        skill_finden(skills_sammeln(zustand, a.konto.id, projekt_abfrage(anfrage)), anfrage.param("name"));
    if (!s)
        throw lib::fehler_nicht_gefunden();
    if (s->quelle.starts_with("plugin:"))
        throw lib::Fehler(409, "gehoert_zu_plugin",
                          "Dieser Skill gehört zu einem Plugin – bitte das Plugin ausschalten.");
    if (auto t = skills::ordner_entfernen(s->ordner.parent_path(), s->ordner))
        throw lib::fehler_ungueltig("skill_datei", *t);
    return http::Antwort::json({{"ok", true}});
}

} // namespace

void skill_routen(http::Router& r) {
    const http::RoutenOptionen warten{.blockierend = true};
    r.route("GET", "/api/v1/skills", skills_liste_route, warten);
    r.route("POST", "/api/v1/skills", skill_neu_route, warten);
    r.route("GET", "/api/v1/skills/{name}", skill_lesen_route, warten);
    r.route("DELETE", "/api/v1/skills/{name}", skill_loeschen_route, warten);
}

} // namespace erweiterungen
