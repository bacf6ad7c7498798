// Opens a project's folder on the PC for the app window: an existing folder, a clone below the
// workspace, or a new empty folder there; then the desktop's file manager.
#include "bruecke/felder.hpp"
#include "lauf_pc/lauf_pc.hpp"

#include "geraet.hpp"
#include "lib/text.hpp"
#include "ordner.hpp"

#include <algorithm>
#include <unicode/unistr.h>

namespace desktop::lauf_pc {

namespace {
using nlohmann::json;

json fehler(const std::string& id, const std::string& text) {
    return {{"fehler", text}, {"id", id}, {"ok", false}};
}

// Only addresses that git fetches over the network with its own checks: no local paths, no
// transport helpers ("ext::", "fd::") that would run programs.
bool adresse_erlaubt(const std::string& git) {
    if (git.starts_with("https://") || git.starts_with("ssh://"))
        return true;
    // scp form user@host:path
    const auto at = git.find('@'), doppelpunkt = git.find(':');
    return at != std::string::npos && doppelpunkt != std::string::npos && at < doppelpunkt &&
           git.find('/') > doppelpunkt && !git.starts_with("-");
}
} // namespace

json projekt_ordner_oeffnen(const std::string& text) {
    json anfrage = json::parse(text, nullptr, false);
    if (anfrage.is_discarded() || !anfrage.is_object())
        anfrage = json::object();
    const std::string id = felder::text(anfrage, "id");
    const fs::path w = ordner::workspace_ordner();
    fs::path ordner;
    const std::string lokal = lib::trimmen_unicode(felder::text(anfrage, "lokal_pfad"));
    std::error_code f;
    if (!lokal.empty()) {
        // A folder the page names is only opened, never made: the page cannot create or clone
        // anywhere outside the workspace.
        if (!fs::is_directory(fs::symlink_status(lokal, f)))
            return fehler(id, "Ordner " + lokal + " gibt es auf diesem PC nicht.");
        ordner = lokal;
    } else {
        std::string name = lib::trimmen_unicode(felder::text(anfrage, "ordner"));
        while (!name.empty() && name.back() == '/')
            name.pop_back();
        if (auto pos = name.rfind('/'); pos != std::string::npos)
            name = name.substr(pos + 1);
        name = lib::trimmen_unicode(name);
        if (name.empty() || name == "." || name == ".." || name.find(':') != std::string::npos ||
            name.find('\\') != std::string::npos)
            return fehler(id, "Projekt hat keinen gültigen Ordnernamen.");
        ordner = w / name;
    }
    bool neu = false, geklont = false;
    if (!fs::is_directory(fs::symlink_status(ordner, f))) {
        const std::string git = lib::trimmen_unicode(felder::text(anfrage, "git"));
        if (!git.empty()) {
            if (!adresse_erlaubt(git))
                return fehler(id, "Git-Klon fehlgeschlagen: nur https- oder ssh-Adressen werden geklont.");
            fs::create_directories(ordner.parent_path(), f);
            auto befehl = geraet::befehl_neu("git");
            befehl.argumente = {"clone", "--", git, ordner.string()};
            befehl.umgebung =
                basis::umgebung_uebernehmen({"PATH", "HOME", "LANG", "SSH_AUTH_SOCK", "GIT_CONFIG_GLOBAL"});
            befehl.umgebung.push_back("GIT_TERMINAL_PROMPT=0");
            auto e = basis::prozess_ausfuehren(befehl);
            if (e.ende == basis::ProzessEnde::nicht_gestartet)
                return fehler(id, "Git ist auf diesem PC nicht verfügbar: " + e.fehler.message());
            if (e.exit_code != 0) {
                std::string err;
                icu::UnicodeString::fromUTF8(e.fehlerausgabe).toUTF8String(err);
                return fehler(id, "Git-Klon fehlgeschlagen: " +
                                      lib::zeichen_anfang(lib::trimmen_unicode(err), 300));
            }
            neu = geklont = true;
        } else {
            fs::create_directories(ordner, f);
            if (f)
                return fehler(id, "Ordner " + ordner.string() + " lässt sich nicht anlegen: " + f.message());
            neu = true;
        }
    }
    auto oeffnen = geraet::befehl_neu("xdg-open");
    oeffnen.argumente = {ordner.string()};
    auto gestartet = geraet::befehl_starten(oeffnen);
    if (auto* e = std::get_if<std::error_code>(&gestartet))
        return fehler(id, "Dateimanager lässt sich nicht starten: " + e->message());
    std::string pfad = ordner.string();
    std::replace(pfad.begin(), pfad.end(), '\\', '/');
    return {{"geklont", geklont}, {"id", id}, {"neu", neu}, {"ok", true}, {"pfad", pfad}};
}

} // namespace desktop::lauf_pc
