// The installation: the web view check, placing the program files into <target>/Programm (the install
// folder first, the per-user one when the first is refused), the icon file, shell links, the Uninstall
// entry and autostart; the installer mode around it, and the program move at a normal start.
#include "einrichten/einrichten.hpp"

#include "basis/basis.hpp"
#include "datei_schritt.hpp"
#include "fassung.hpp"
#include "geraet.hpp"
#include "ordner.hpp"
#include "umzug.hpp"
#include "update/protokoll.hpp"
#include "win/win.hpp"
#include "win32/bekannte_ordner.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <dlfcn.h>
#include <fmt/format.h>
#include <unistd.h>

namespace desktop::einrichten {

namespace fs = std::filesystem;
namespace datei = geraet::datei;
using update::protokoll_schreiben;

namespace {

constexpr std::string_view PROGRAMM_NAME = "zelta-os";
constexpr std::string_view UNINSTALL_NAME = "Zelta OS";
constexpr std::string_view RUN_NAME = "Zelta OS";
// The shell link's file name in the applications menu and on the desktop.
constexpr std::string_view VERKNUEPFUNG = "zelta-os.desktop";

std::string uninstall_schluessel() {
    return fmt::format("{}\\{}", win::UNINSTALL_SCHLUESSEL, UNINSTALL_NAME);
}

bool zugriff_verweigert(const std::error_code& f) {
    return f == std::errc::permission_denied || f == std::errc::operation_not_permitted;
}

fs::path app_wurzel() {
    const char* w = std::getenv("ZELTA_APP_ORDNER");
    return w && *w ? fs::path(w) : ordner::install_ordner();
}

std::string fehltext(const InstallFehler& r) {
    std::string zeile =
        r.zugriff_verweigert
            ? fmt::format("Windows verweigert den Zugriff auf {} (keine Schreibrechte, oder der Virenscanner "
                          "blockiert die Datei).",
                          r.pfad.string())
            : fmt::format("{}: {}", r.pfad.string(), r.text);
    std::string extra;
    if (auto u = alter_install_ordner(); u && geraet::datei::vorhanden(*u))
        extra = fmt::format("\n3) Ohne Admin-Rechte geht immer: {}", u->string());
    return fmt::format(
        "Installation nicht möglich.\n{}\n\nLösung:\n1) Zelta OS schließen und das Setup erneut "
        "starten.\n2) {}{}",
        zeile, virenscanner_hinweis(ordner::install_ordner()), extra);
}

// Copies the running program to `x` without writing over a running file: the copy lands beside it
// and then takes its name, the previous file going aside.
std::error_code programm_kopieren(const fs::path& q, const fs::path& x) {
    fs::path kopie = x.string() + ".kopie";
    if (auto f = datei::datei_kopieren(q, kopie))
        return f;
    std::error_code f;
    fs::permissions(kopie,
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                        fs::perms::others_read | fs::perms::others_exec,
                    f);
    if ((f = datei_einsetzen(kopie, x)))
        datei::entfernen(kopie);
    return f;
}

} // namespace

std::optional<std::string> laufzeit_pruefen(const char* bibliothek) {
    if (void* h = ::dlopen(bibliothek, RTLD_LAZY | RTLD_LOCAL)) {
        ::dlclose(h);
        return std::nullopt;
    }
    return "Es fehlt: WebKitGTK 4.1. Bitte zuerst installieren (https://webkitgtk.org/).";
}

std::string virenscanner_hinweis(const fs::path& ordner) {
    return fmt::format("Für Virenscanner (z. B. Norton) als Ausnahme freigeben:\n1) Programmordner: {}\n2) "
                       "Arbeitsordner: {}",
                       ordner.string(), app_wurzel().string());
}

std::string installiert_text(const fs::path& x) {
    return fmt::format("Zelta OS {} ist installiert und startet jetzt.\n\n{}", FASSUNG,
                       virenscanner_hinweis(x.has_parent_path() ? x.parent_path() : x));
}

std::optional<fs::path> alter_install_ordner() {
    const char* lokal = std::getenv("LOCALAPPDATA");
    if (!lokal || !*lokal)
        return std::nullopt;
    return fs::path(lokal) / "Programs" / "Zelta OS";
}

bool laeuft_installiert() {
    auto ordner = ordner::programm_ordner();
    if (!ordner)
        return false;
    std::vector<fs::path> wurzeln{ordner::install_ordner()};
    if (auto u = alter_install_ordner(); u && geraet::datei::vorhanden(*u))
        wurzeln.push_back(*u);
    for (const auto& w : wurzeln)
        if (ordner::gleicher_pfad(*ordner, w) || ordner::gleicher_pfad(*ordner, w / "Programm"))
            return true;
    return false;
}

std::variant<fs::path, std::string> installieren(const InstallOptionen& optionen) {
    if (auto fehlt = laufzeit_pruefen(optionen.webkit_bibliothek))
        return *fehlt;
    auto q = win32::programm_datei();
    if (!q)
        return std::string(std::error_code(errno ? errno : ENOENT, std::generic_category()).message());
    const fs::path i = ordner::install_ordner();
    std::vector<fs::path> ziele{i};
    if (!std::getenv("ZELTA_INSTALL_ORDNER"))
        if (auto u = alter_install_ordner();
            u && geraet::datei::vorhanden(*u) && !ordner::gleicher_pfad(*u, i))
            ziele.push_back(*u);
    std::optional<InstallFehler> erster;
    std::optional<fs::path> p;
    Platzierung art = Platzierung::kein_paket;
    for (const auto& t : ziele) {
        fs::path kandidat = t / "Programm";
        std::error_code f;
        fs::create_directories(kandidat, f);
        PaketErgebnis r;
        if (f) {
            r = InstallFehler{kandidat, f.message(), zugriff_verweigert(f)};
        } else {
            win::prozesse_im_ordner_beenden(t);
            win::prozesse_im_ordner_beenden(kandidat);
            r = paket_einspielen(kandidat, *q);
        }
        if (auto* platz = std::get_if<Platzierung>(&r)) {
            p = kandidat;
            art = *platz;
            break;
        }
        auto& fehler = std::get<InstallFehler>(r);
        if (!erster)
            erster = fehler;
        if (!fehler.zugriff_verweigert)
            break;
    }
    if (!p)
        return fehltext(*erster);
    const fs::path x = *p / PROGRAMM_NAME;
    if (art == Platzierung::paket) {
        if (!geraet::datei::vorhanden(x))
            return std::string("Paket enthielt keine zelta-os");
    } else if (!ordner::gleicher_pfad(*q, x)) {
        if (auto f = programm_kopieren(*q, x))
            return fmt::format("Kopieren: {}", f.message());
        for (const char* name : {"oberflaeche", "design-tokens"}) {
            if (!q->has_parent_path())
                break;
            fs::path s = q->parent_path() / name;
            std::error_code g;
            if (!fs::is_directory(s, g))
                continue;
            if (auto f = ordner_kopieren(s, *p / name))
                return fmt::format("{}: {}", name, f.message());
        }
    }
    if (auto f = registrieren(x))
        return *f;
    return x;
}

std::optional<std::string> registrieren(const fs::path& x) {
    if (!x.has_parent_path() || x.parent_path().empty())
        return std::string("exe ohne Ordner");
    const fs::path f = x.parent_path();
    const fs::path symbol = f / "zelta-os.ico";
    {
        std::ofstream aus(symbol, std::ios::binary | std::ios::trunc);
        std::string ico = ico_datei();
        if (!aus || !aus.write(ico.data(), static_cast<std::streamsize>(ico.size())) || !aus.flush())
            return std::string(std::error_code(errno, std::generic_category()).message());
    }
    for (auto welcher : {win::BekannterOrdner::programme, win::BekannterOrdner::desktop}) {
        auto ordner = win::bekannter_ordner(welcher);
        if (!ordner) {
            protokoll_schreiben("Verknuepfungs-Ordner nicht gefunden");
            continue;
        }
        // The applications menu folder is the user's own data folder and may not exist yet.
        std::error_code g;
        if (welcher == win::BekannterOrdner::programme)
            fs::create_directories(*ordner, g);
        if (auto fehler = win::verknuepfung_anlegen(*ordner / VERKNUEPFUNG, x, f, symbol))
            protokoll_schreiben(
                fmt::format("Verknuepfung in {} nicht angelegt: {}", ordner->string(), *fehler));
    }
    using win::RegWert;
    const std::pair<const char*, RegWert> werte[] = {
        {"DisplayName", RegWert::als_text("Zelta OS")},
        {"DisplayVersion", RegWert::als_text(FASSUNG)},
        {"Publisher", RegWert::als_text("KVT")},
        {"DisplayIcon", RegWert::als_text(symbol.string())},
        {"UninstallString", RegWert::als_text(fmt::format("\"{}\" --deinstallieren", x.string()))},
        {"InstallLocation", RegWert::als_text(f.string())},
        {"NoModify", RegWert::als_zahl(1)},
    };
    const std::string schluessel = uninstall_schluessel();
    for (const auto& [name, wert] : werte)
        win::reg_wert_setzen(win::Hive::aktueller_benutzer, schluessel, name, wert);
    if (win::reg_wert_vorhanden(win::Hive::aktueller_benutzer, win::RUN_SCHLUESSEL, RUN_NAME))
        win::reg_wert_setzen(win::Hive::aktueller_benutzer, win::RUN_SCHLUESSEL, RUN_NAME,
                             RegWert::als_text(fmt::format("\"{}\" --autostart", x.string())));
    return std::nullopt;
}

bool autostart_setzen(bool an) {
    if (an) {
        auto p = win32::programm_datei();
        if (!p)
            return false;
        return !win::reg_wert_setzen(win::Hive::aktueller_benutzer, win::RUN_SCHLUESSEL, RUN_NAME,
                                     win::RegWert::als_text(fmt::format("\"{}\" --autostart", p->string())));
    }
    if (win::reg_wert_loeschen(win::Hive::aktueller_benutzer, win::RUN_SCHLUESSEL, RUN_NAME))
        return true;
    return !win::reg_wert_vorhanden(win::Hive::aktueller_benutzer, win::RUN_SCHLUESSEL, RUN_NAME);
}

std::optional<std::string> angepinnte_umstellen(const fs::path&, const fs::path& neu) {
    if (!neu.has_parent_path() || neu.parent_path().empty())
        return std::string("exe ohne Ordner");
    return std::nullopt;
}

std::optional<fs::path> programm_umzug() {
    auto s = ordner::programm_ordner();
    if (!s || !win32::programm_datei())
        return std::nullopt;
    auto r = ordner::programm_umziehen(*s, ordner::install_ordner());
    if (auto* fehler = std::get_if<ordner::Umzugsfehler>(&r)) {
        protokoll_schreiben(fmt::format("Programm-Umzug nicht moeglich (naechster Start): {}", fehler->text));
        return std::nullopt;
    }
    auto* x = std::get_if<fs::path>(&r);
    if (!x)
        return std::nullopt;
    auto fehler = registrieren(*x);
    if (!fehler)
        fehler = angepinnte_umstellen(*win32::programm_datei(), *x);
    if (!fehler)
        protokoll_schreiben(fmt::format(
            "Programm nach {} umgezogen, Verknuepfungen umgestellt, Neustart von dort", x->string()));
    else
        protokoll_schreiben(
            fmt::format("Verknuepfungen auf {} nicht ganz umgestellt: {}", x->string(), *fehler));
    return *x;
}

int installer_modus(const std::vector<std::string>& argumente) {
    return installer_modus_mit(argumente, {});
}

int installer_modus_mit(const std::vector<std::string>& argumente, const InstallOptionen& optionen) {
    bool still = false;
    for (size_t i = 1; i < argumente.size(); ++i)
        still = still || argumente[i] == "--still";
    auto r = installieren(optionen);
    if (auto* t = std::get_if<std::string>(&r)) {
        std::string text = t->starts_with("Installation nicht möglich")
                               ? *t
                               : fmt::format("Installation nicht möglich: {}\n\n{}", *t,
                                             virenscanner_hinweis(ordner::install_ordner()));
        if (still)
            std::fputs((text + "\n").c_str(), stderr);
        else
            install_hinweis(text);
        return 1;
    }
    const fs::path& x = std::get<fs::path>(r);
    if (still) {
        std::fputs(fmt::format("installiert: {}\n", x.string()).c_str(), stdout);
        return 0;
    }
    geraet::befehl_starten(geraet::befehl_neu(x.string()));
    install_hinweis(installiert_text(x));
    return 0;
}

} // namespace desktop::einrichten
