// A real git on folders that agents or other accounts can write: without the machine's and the
// user's configuration, and only when the repository's configuration names no program.
#include "eigen_git/mod.hpp"

#include <algorithm>

namespace eigen_git {

namespace fs = std::filesystem;

// The listing of the configuration is small; a longer one is no configuration of a project.
constexpr size_t LISTE_GRENZE = 4u << 20;
constexpr int LISTE_SEKUNDEN = 20;

// A key as git lists it: section[.subsection].name, where the subsection may hold dots of its own.
struct Schluessel {
    std::string abschnitt, name;
    bool mit_unter = false;
};

static std::optional<Schluessel> zerlegen(std::string_view schluessel) {
    const size_t erster = schluessel.find('.');
    const size_t letzter = schluessel.rfind('.');
    if (erster == std::string_view::npos)
        return std::nullopt;
    return Schluessel{basis::ascii_klein(schluessel.substr(0, erster)),
                      basis::ascii_klein(schluessel.substr(letzter + 1)), letzter > erster};
}

bool programm_schluessel(std::string_view schluessel, std::string_view wert) {
    const auto s = zerlegen(schluessel);
    if (!s)
        return false;
    const auto& [abschnitt, name, mit_unter] = *s;
    if (abschnitt == "gpg" || abschnitt == "credential" || abschnitt == "include" ||
        abschnitt == "includeif" || abschnitt == "uploadpack")
        return true;
    if (abschnitt == "filter")
        return mit_unter && (name == "clean" || name == "smudge" || name == "process");
    if (abschnitt == "core")
        return !mit_unter && (name == "sshcommand" || name == "editor" || name == "askpass" ||
                              name == "gitproxy" || name == "alternaterefscommand");
    if (abschnitt == "diff")
        return mit_unter ? name == "command" : name == "external";
    if (abschnitt == "merge")
        return mit_unter && name == "driver";
    if (abschnitt == "remote")
        return mit_unter && (name == "uploadpack" || name == "receivepack");
    // "!command" as the update mode of a submodule runs the command.
    if (abschnitt == "submodule")
        return mit_unter && name == "update" && trimmen(wert).starts_with('!');
    if (abschnitt == "protocol")
        return name == "allow" && basis::ascii_klein(trimmen(wert)) != "never";
    return false;
}

bool umleitung_schluessel(std::string_view schluessel) {
    const auto s = zerlegen(schluessel);
    if (!s)
        return false;
    const auto& [abschnitt, name, mit_unter] = *s;
    if (abschnitt == "url")
        return mit_unter && (name == "insteadof" || name == "pushinsteadof");
    if (abschnitt == "http")
        return mit_unter || name == "proxy" || name == "curloptresolve" || name == "followredirects";
    return false;
}

struct Befund {
    std::string schluessel;
    bool programm = true;
};

// The first key of a "git config --list -z" output that runs a program, or that leads connections
// elsewhere when they must stay where they were checked.
static std::optional<Befund> befund_in_liste(std::string_view liste, bool verbindung_fest) {
    while (!liste.empty()) {
        size_t ende = liste.find('\0');
        std::string_view eintrag = liste.substr(0, ende);
        liste = ende == std::string_view::npos ? std::string_view() : liste.substr(ende + 1);
        size_t lf = eintrag.find('\n');
        std::string_view schluessel = eintrag.substr(0, lf);
        std::string_view wert = lf == std::string_view::npos ? "true" : eintrag.substr(lf + 1);
        if (programm_schluessel(schluessel, wert))
            return Befund{std::string(schluessel), true};
        if (verbindung_fest && umleitung_schluessel(schluessel))
            return Befund{std::string(schluessel), false};
    }
    return std::nullopt;
}

static std::string ablehnung(const Befund& b) {
    return (b.programm ? "Git-Konfiguration des Projekts enthält Programme – abgelehnt: "
                       : "Git-Konfiguration des Projekts lenkt Verbindungen um – abgelehnt: ") +
           utf8_reparieren(b.schluessel) + ".";
}

Erg<basis::ProzessAuftrag> fremdes_git_auftrag(const fs::path& git, const std::vector<std::string>& woerter,
                                               const fs::path& ordner, int sekunden, bool verbindung_fest) {
    using E = Erg<basis::ProzessAuftrag>;
    // A submodule's git reads the submodule's own configuration, which the look below does not see:
    // no command here enters submodules, and a submodule's work tree is not looked at (the status of
    // the outer repository would run it), only the commit it stands on.
    std::vector<std::string> mit_schutz = {"-c", "submodule.recurse=false",
                                           "-c", "fetch.recurseSubmodules=false",
                                           "-c", "diff.ignoreSubmodules=dirty"};
    mit_schutz.insert(mit_schutz.end(), woerter.begin(), woerter.end());
    basis::ProzessAuftrag auftrag = echtes_git_auftrag(git, mit_schutz, ordner, sekunden);
    // Neither the machine's nor the user's configuration: what git reads is the repository's alone,
    // and that is what the look below sees.
    std::erase_if(auftrag.umgebung, [](const std::string& v) {
        return v.starts_with("GIT_CONFIG_GLOBAL=") || v.starts_with("GIT_CONFIG_NOSYSTEM=");
    });
    auftrag.umgebung.push_back("GIT_CONFIG_NOSYSTEM=1");
    auftrag.umgebung.push_back("GIT_CONFIG_GLOBAL=/dev/null");

    const size_t befehl = git_optionen_ende(woerter);
    // Another global option (another git folder, work tree or configuration from the environment)
    // would make the git read what the look does not see.
    if (befehl < woerter.size() && woerter[befehl].starts_with('-'))
        return E::fehl("Git-Option vor dem Befehl abgelehnt: " + woerter[befehl] + ".");
    // The "-c" options of the words are the caller's own; of them only programs count.
    std::vector<std::string> optionen;
    for (size_t i = 0; i < befehl; ++i) {
        const auto& w = woerter[i];
        if ((w == "-C" || w == "-c") && i + 1 < befehl) {
            const auto& wert = woerter[++i];
            if (w == "-C") {
                optionen.insert(optionen.end(), {w, wert});
                continue;
            }
            const size_t gleich = wert.find('=');
            const std::string_view k = std::string_view(wert).substr(0, gleich);
            const std::string_view v = gleich == std::string::npos
                                           ? std::string_view("true")
                                           : std::string_view(wert).substr(gleich + 1);
            if (programm_schluessel(k, v))
                return E::fehl(ablehnung({std::string(k), true}));
        }
    }
    // The git itself lists what it would read here: the repository's files with their includes and
    // worktree files. Reading configuration runs nothing.
    basis::ProzessAuftrag liste = auftrag;
    liste.argumente = std::move(optionen);
    liste.argumente.insert(liste.argumente.end(), {"--no-pager", "config", "--list", "-z"});
    liste.behalten_max = LISTE_GRENZE;
    liste.zeitlimit = std::chrono::seconds(LISTE_SEKUNDEN);
    basis::ProzessErgebnis e = basis::prozess_ausfuehren(liste);
    // A git that does not start here won't start for the command either; its caller reports that.
    if (e.ende == basis::ProzessEnde::nicht_gestartet)
        return auftrag;
    if (e.ende != basis::ProzessEnde::beendet)
        return E::fehl("Git-Konfiguration des Projekts nicht lesbar (Zeitlimit).");
    if (e.exit_code != 0) {
        const std::string text = utf8_reparieren(e.fehlerausgabe);
        return E::fehl("Git-Konfiguration des Projekts nicht lesbar: " + std::string(trimmen(text)));
    }
    if (e.ausgabe.size() >= LISTE_GRENZE)
        return E::fehl("Git-Konfiguration des Projekts ist zu groß.");
    if (auto b = befund_in_liste(e.ausgabe, verbindung_fest))
        return E::fehl(ablehnung(*b));
    return auftrag;
}

GitAusgabe fremdes_git_ausfuehren(const fs::path& git, const std::vector<std::string>& woerter,
                                  const fs::path& ordner, int sekunden) {
    auto auftrag = fremdes_git_auftrag(git, woerter, ordner, sekunden);
    if (!auftrag.ok())
        return fehler_ausgabe(128, auftrag.fehler);
    return echtes_git_lauf(*auftrag, sekunden);
}

} // namespace eigen_git
