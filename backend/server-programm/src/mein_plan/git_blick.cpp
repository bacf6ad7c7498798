// Commit times and recent commits of the bare mirror repositories, read with the machine's git.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <unordered_set>

#include "eigen_git/mod.hpp"
#include "lib/lib.hpp"
#include "mein_plan/mein_plan.hpp"

namespace git_blick {

namespace fs = std::filesystem;
using nlohmann::json;
using Uhr = std::chrono::steady_clock;

namespace {

// A mirror that hangs (a lock, a network file system) must not hold a request for long.
constexpr int GIT_SEKUNDEN = 10;
constexpr auto FRISCH = std::chrono::seconds(60);
constexpr auto VERALTET = std::chrono::seconds(600);
// Output of one reading beyond this is cut off; the readings ask for short lists.
constexpr size_t AUSGABE_GRENZE = 1u << 20;

struct Eintrag {
    Uhr::time_point zeit;
    std::vector<std::string> zeilen;
};
thread_local bool zeitlimit_erreicht = false;
std::mutex cache_sperre;
std::unordered_map<std::string, Eintrag> cache;

std::optional<std::vector<std::string>> aus_cache(const std::string& schluessel) {
    std::lock_guard l(cache_sperre);
    auto it = cache.find(schluessel);
    if (it == cache.end() || Uhr::now() - it->second.zeit >= FRISCH)
        return std::nullopt;
    return it->second.zeilen;
}

void speichern(const std::string& schluessel, std::vector<std::string> zeilen) {
    std::lock_guard l(cache_sperre);
    const auto jetzt = Uhr::now();
    std::erase_if(cache, [&](const auto& e) { return jetzt - e.second.zeit >= VERALTET; });
    cache.insert_or_assign(schluessel, Eintrag{jetzt, std::move(zeilen)});
}

std::optional<fs::path> repo_ordner(const std::string& repo) {
    const fs::path ordner = fs::path(spiegel_ordner()) / (repo + ".git");
    std::error_code f;
    if (!fs::is_directory(ordner, f))
        return std::nullopt;
    return ordner;
}

// git's standard output after exit 0; nothing when it does not start, fails or hits its limit.
// The repository is trusted by its exact path only; neither the machine's nor the user's
// configuration is read, hooks, fsmonitor, pagers and helpers are off, and no signature is checked,
// so a mirror's configuration can name no program that runs here.
std::optional<std::string> git_lesen(const fs::path& repo, std::initializer_list<std::string_view> befehl) {
    std::vector<std::string> woerter;
    woerter.reserve(6 + befehl.size());
    woerter.emplace_back("-c");
    woerter.emplace_back("safe.directory=" + repo.string());
    woerter.emplace_back("-c");
    woerter.emplace_back("log.showSignature=false");
    woerter.emplace_back("-C");
    woerter.emplace_back(repo.string());
    for (std::string_view w : befehl)
        woerter.emplace_back(w);
    basis::ProzessAuftrag auftrag = eigen_git::echtes_git_auftrag("git", woerter, repo, GIT_SEKUNDEN);
    std::erase_if(auftrag.umgebung, [](const std::string& v) {
        return v.starts_with("GIT_CONFIG_GLOBAL=") || v.starts_with("GIT_CONFIG_NOSYSTEM=") ||
               v.starts_with("HOME=");
    });
    auftrag.umgebung.push_back("GIT_CONFIG_NOSYSTEM=1");
    auftrag.umgebung.push_back("GIT_CONFIG_GLOBAL=/dev/null");
    auftrag.behalten_max = AUSGABE_GRENZE;
    const basis::ProzessErgebnis e = basis::prozess_ausfuehren(auftrag);
    zeitlimit_erreicht = e.ende == basis::ProzessEnde::zeitlimit;
    if (e.ende != basis::ProzessEnde::beendet || e.exit_code != 0)
        return std::nullopt;
    return eigen_git::utf8_reparieren(e.ausgabe);
}

void ohne_wiederholung(std::vector<std::string>& liste) {
    std::unordered_set<std::string> gesehen;
    std::erase_if(liste, [&](const std::string& r) { return !gesehen.insert(r).second; });
}

} // namespace

bool zeitlimit_erreicht_zuletzt() {
    return zeitlimit_erreicht;
}

std::string spiegel_ordner() {
    return lib::umgebung_lesen("ZELTA_GIT_SPIEGEL").value_or("/srv/git-spiegel");
}

const std::vector<ProjektRepos>& projekt_repos() {
    // Installation data: the system's own project with its repositories.
    static const std::vector<ProjektRepos> tabelle = {
        {"zelta", {"zelta-os", "zelta-app", "zelta-web", "zelta-docs"}},
    };
    return tabelle;
}

std::vector<std::string> repos_fuer(std::string_view text) {
    const std::string klein = lib::klein_unicode(text);
    std::vector<std::string> aus;
    for (const auto& zeile : projekt_repos())
        if (klein.find(zeile.schluessel) != std::string::npos)
            aus.insert(aus.end(), zeile.repos.begin(), zeile.repos.end());
    ohne_wiederholung(aus);
    return aus;
}

std::vector<std::string> alle_repos() {
    std::vector<std::string> aus;
    for (const auto& zeile : projekt_repos())
        aus.insert(aus.end(), zeile.repos.begin(), zeile.repos.end());
    ohne_wiederholung(aus);
    return aus;
}

std::optional<std::string> letzte_commit_zeit(const std::string& repo) {
    zeitlimit_erreicht = false;
    const auto ordner = repo_ordner(repo);
    if (!ordner)
        return std::nullopt;
    auto aus = git_lesen(*ordner, {"log", "--all", "-1", "--format=%cI"});
    if (!aus)
        return std::nullopt;
    std::string t(basis::trimmen(*aus));
    if (t.empty())
        return std::nullopt;
    return t;
}

std::vector<std::string> commit_zeiten(const std::string& repo, const std::string& seit) {
    // The mirror folder is part of the key: it is read afresh on every call.
    const auto ordner = repo_ordner(repo);
    const std::string schluessel = fmt::format("zeiten:{}:{}:{}", spiegel_ordner(), repo, seit);
    if (auto z = aus_cache(schluessel))
        return std::move(*z);
    std::vector<std::string> ergebnis;
    const std::string ab = "--since=" + seit;
    if (ordner)
        if (auto aus = git_lesen(*ordner, {"log", "--all", ab, "--format=%cI"}))
            ergebnis = lib::zeilen_teilen(*aus);
    speichern(schluessel, ergebnis);
    return ergebnis;
}

std::pair<std::vector<std::string>, std::optional<std::string>>
commit_zeiten_sammeln(const std::vector<std::string>& repos, const std::string& seit) {
    std::vector<std::string> alle;
    std::optional<int64_t> neueste;
    for (const auto& r : repos) {
        auto z = commit_zeiten(r, seit);
        alle.insert(alle.end(), std::make_move_iterator(z.begin()), std::make_move_iterator(z.end()));
    }
    for (const auto& r : repos)
        if (const auto t = letzte_commit_zeit(r))
            if (const auto ms = lib::rfc3339_ms(*t); ms && (!neueste || *ms > *neueste))
                neueste = *ms;
    return {std::move(alle), neueste ? std::optional(lib::zeit_text_aus_ms(*neueste)) : std::nullopt};
}

std::optional<json> zeile_lesen(std::string_view zeile, const std::string& repo) {
    const size_t a = zeile.find('\t');
    if (a == std::string_view::npos)
        return std::nullopt;
    const size_t b = zeile.find('\t', a + 1);
    if (b == std::string_view::npos)
        return std::nullopt;
    return json{{"zeit", zeile.substr(0, a)},
                {"commit", zeile.substr(a + 1, b - a - 1)},
                {"titel", zeile.substr(b + 1)},
                {"repo", repo}};
}

std::vector<json> commits_lesen(const std::string& repo, int64_t stunden) {
    const std::string schluessel = fmt::format("commits:{}:{}:{}", spiegel_ordner(), repo, stunden);
    auto zeilen_liste = aus_cache(schluessel);
    if (!zeilen_liste) {
        zeilen_liste.emplace();
        const std::string ab = fmt::format("--since={} hours ago", stunden);
        if (const auto ordner = repo_ordner(repo))
            if (auto aus = git_lesen(*ordner, {"log", "--all", "-n", "20", ab, "--format=%cI%x09%h%x09%s"}))
                *zeilen_liste = lib::zeilen_teilen(*aus);
        speichern(schluessel, *zeilen_liste);
    }
    std::vector<json> aus;
    for (const auto& z : *zeilen_liste)
        if (auto c = zeile_lesen(z, repo))
            aus.push_back(std::move(*c));
    return aus;
}

json zusammenfassen(std::vector<json> commits) {
    std::stable_sort(commits.begin(), commits.end(), [](const json& a, const json& b) {
        const json* x = a.contains("zeit") && a["zeit"].is_string() ? &a["zeit"] : nullptr;
        const json* y = b.contains("zeit") && b["zeit"].is_string() ? &b["zeit"] : nullptr;
        if (!x)
            return false;
        if (!y)
            return true;
        return x->get_ref<const std::string&>() > y->get_ref<const std::string&>();
    });
    json neueste = json::array();
    for (size_t i = 0; i < commits.size() && i < 3; ++i)
        neueste.push_back(commits[i]);
    return {{"zahl", commits.size()}, {"neueste", std::move(neueste)}};
}

json kurzblick(std::string_view name) {
    std::vector<json> alle;
    for (const auto& r : repos_fuer(name)) {
        auto c = commits_lesen(r, 1);
        alle.insert(alle.end(), std::make_move_iterator(c.begin()), std::make_move_iterator(c.end()));
    }
    return zusammenfassen(std::move(alle));
}

} // namespace git_blick
