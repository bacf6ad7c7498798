#include "eigen_git/verschieben.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace eigen_git::verschieben {

namespace fs = std::filesystem;

// File status checks follow links.
static bool ist_ordner(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
static bool existiert(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0;
}
static bool git_datei(const fs::path& ordner) {
    struct stat st {};
    return ::stat((ordner / ".git").c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}
static bool ist_link(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

static std::vector<fs::path> eintraege(const fs::path& ordner) {
    std::vector<fs::path> liste;
    std::error_code ec;
    fs::directory_iterator it(ordner, ec), ende;
    for (; !ec && it != ende; it.increment(ec))
        liste.push_back(it->path());
    return liste;
}

fs::path freier_name(const fs::path& p) {
    fs::path kandidat = p.string() + ".alt";
    for (int n = 2; existiert(kandidat) || ist_link(kandidat); ++n)
        kandidat = p.string() + ".alt" + std::to_string(n);
    return kandidat;
}

std::optional<std::string> kopieren(const fs::path& quelle, const fs::path& ziel) {
    std::error_code ec;
    if (ist_ordner(quelle) && !ist_link(quelle)) {
        fs::create_directories(ziel, ec);
        if (ec)
            return ec.message();
        for (const auto& e : eintraege(quelle))
            if (auto f = kopieren(e, ziel / e.filename()))
                return f;
        return std::nullopt;
    }
    fs::copy_file(quelle, ziel, fs::copy_options::none, ec);
    if (ec)
        return ec.message();
    std::error_code e1, e2;
    auto a = fs::file_size(quelle, e1), b = fs::file_size(ziel, e2);
    if (e1 || e2 || a != b) {
        fs::remove(ziel, ec);
        return std::string("Kopie unvollstaendig");
    }
    return std::nullopt;
}

std::vector<fs::path> worktrees_finden(const fs::path& ordner) {
    if (git_datei(ordner))
        return {ordner};
    std::vector<fs::path> liste;
    for (const auto& e : eintraege(ordner)) {
        if (!ist_ordner(e))
            continue;
        if (git_datei(e)) {
            liste.push_back(e);
            continue;
        }
        for (const auto& innen : eintraege(e))
            if (ist_ordner(innen) && git_datei(innen))
                liste.push_back(innen);
    }
    return liste;
}

void eintrag_verschieben(const fs::path& quelle, const fs::path& ziel, Verschiebebericht& bericht) {
    bool ordner = ist_ordner(quelle);
    bool worktree = ordner && git_datei(quelle);
    if (ordner && existiert(ziel) && ist_ordner(ziel) && !worktree) {
        for (const auto& e : eintraege(quelle))
            eintrag_verschieben(e, ziel / e.filename(), bericht);
        ::rmdir(quelle.c_str());
        return;
    }
    fs::path platz = (existiert(ziel) || ist_link(ziel)) ? freier_name(ziel) : ziel;
    std::vector<fs::path> trees;
    if (ordner)
        trees = worktrees_finden(quelle);
    if (::rename(quelle.c_str(), platz.c_str()) == 0) {
        ++bericht.verschoben;
        for (const auto& wt : trees) {
            fs::path neu = wt == quelle ? platz : platz / wt.lexically_relative(quelle);
            bericht.worktrees.push_back(wt.string() + " -> " + neu.string());
        }
        return;
    }
    if (worktree) {
        bericht.fehler.push_back(quelle.string() + " (Git-Worktree, nur als Ganzes)");
        return;
    }
    if (ordner) {
        std::error_code ec;
        fs::create_directories(platz, ec);
        if (ec) {
            bericht.fehler.push_back(quelle.string());
            return;
        }
        for (const auto& e : eintraege(quelle))
            eintrag_verschieben(e, platz / e.filename(), bericht);
        ::rmdir(quelle.c_str());
        ::rmdir(platz.c_str());
        return;
    }
    if (auto f = kopieren(quelle, platz)) {
        std::error_code ec;
        fs::remove(platz, ec);
        bericht.fehler.push_back(quelle.string() + ": " + *f);
        return;
    }
    if (::unlink(quelle.c_str()) != 0) {
        std::string text = std::strerror(errno);
        std::error_code ec;
        fs::remove(platz, ec);
        bericht.fehler.push_back(quelle.string() + ": " + text);
        return;
    }
    ++bericht.verschoben;
}

} // namespace eigen_git::verschieben
