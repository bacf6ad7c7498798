// The program entry: mode selection in a fixed order, the probe and the normal start of the app.
#include "main/main.hpp"

#include "bruecke/bruecke.hpp"
#include "einrichten/einrichten.hpp"
#include "einrichten/einzelinstanz.hpp"
#include "engine_api/start.hpp"
#include "engine_kern/bindung.hpp"
#include "fassung.hpp"
#include "geraet.hpp"
#include "lauf_pc/lauf_pc.hpp"
#include "lokal/lokal.hpp"
#include "lokal_laeufe/lokal_laeufe.hpp"
#include "main/fenster.hpp"
#include "main/modi.hpp"
#include "ordner.hpp"
#include "programm/programm.hpp"
#include "schnittstelle.hpp"
#include "umzug.hpp"
#include "update/protokoll.hpp"
#include "update/selbst.hpp"
#include "win/win.hpp"
#include "win32/bekannte_ordner.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <nlohmann/json.hpp>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace desktop::main {

namespace {

// The GPU runtime library whose presence the probe tests.
constexpr const char* HIP_BIBLIOTHEK = "libamdhip64.so";
constexpr const char* ADAPTER_SCHLUESSEL =
    "SYSTEM\\CurrentControlSet\\Control\\Class\\{4d36e968-e325-11ce-bfc1-08002be10318}";

bool hat(const std::vector<std::string>& argumente, std::string_view wort) {
    return std::find(argumente.begin(), argumente.end(), wort) != argumente.end();
}

// The arguments after the first occurrence of the word.
std::vector<std::string> nach(const std::vector<std::string>& argumente, std::string_view wort) {
    auto it = std::find(argumente.begin(), argumente.end(), wort);
    return it == argumente.end() ? std::vector<std::string>{}
                                 : std::vector<std::string>(it + 1, argumente.end());
}

bool ist_setup_datei() {
    const auto datei = win32::programm_datei();
    if (!datei)
        return false;
    std::string name = datei->filename().string();
    for (char& c : name)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name.find("setup") != std::string::npos;
}

bool nur_leerraum(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return std::isspace(static_cast<unsigned char>(c)); });
}

int probe_modus() {
    const auto ergebnis = probe();
    if (const auto* abgelehnt = std::get_if<Abgelehnt>(&ergebnis)) {
        std::printf("zelta-os %s – Engine-Bibliothek passt nicht: %s\n", FASSUNG, abgelehnt->text.c_str());
        return 3;
    }
    std::printf("zelta-os %s\n", FASSUNG);
    return 0;
}

int hinweis(const std::vector<std::string>& argumente) {
    const auto rest = nach(argumente, "--hinweis");
    return desktop::hinweis::hinweis_modus(rest.size() > 0 ? rest[0] : "Zelta steuert den Bildschirm",
                                           rest.size() > 1 ? rest[1] : "Stopp");
}

int normaler_start(const std::vector<std::string>& argumente) {
    const auto instanz = einrichten::einzelinstanz_pruefen(argumente);
    if (!instanz) {
        update::protokoll_schreiben("zweite Instanz: vorhandenes Fenster nach vorn geholt");
        return 0;
    }
    const bool ordner_vorgegeben = std::getenv("ZELTA_APP_ORDNER") != nullptr;
    if (!ordner_vorgegeben) {
        // Started from another app folder: the installed program takes over, this process ends.
        if (auto anderes = einrichten::programm_umzug()) {
            auto befehl = geraet::befehl_neu(anderes->string());
            befehl.argumente = weitergabe_argumente(argumente, 1);
            befehl.argumente.push_back("--nach-update");
            befehl.argumente.push_back(std::to_string(::getpid()));
            if (std::holds_alternative<pid_t>(geraet::befehl_starten(befehl))) {
                ::close(*instanz);
                return 0;
            }
        }
    }
    for (const auto& meldung : ordner::umziehen_beim_start())
        update::protokoll_schreiben(meldung.text);
    if (!ordner_vorgegeben)
        std::thread(umzug_wiederholen).detach();
    altdaten_uebernehmen();
    if (!std::getenv("ZELTA_APP_ORDNER"))
        app_ordner_setzen(app_wurzel());
    ordner::ordner_anlegen();
    // The secret the local server's relay knows this app by; made now unless the server was first.
    (void)ordner::app_geheimnis();
    // Git run by the app's tools keeps its identity in a file of the app, not in the user's own
    // configuration. Set before any thread starts, as the environment is not safe to change later.
    if (!std::getenv("GIT_CONFIG_GLOBAL"))
        setenv("GIT_CONFIG_GLOBAL", (ordner::app_ordner() / "git-konfig").c_str(), 1);
    std::thread([] { (void)::bruecke::ki_stand_abgleichen(); }).detach();
    std::thread(lauf_pc::werkzeuge_einrichten).detach();
    update::reste_entfernen();

    const char* basis_wert = std::getenv("ZELTA_BASIS");
    const std::string basis =
        basis_adresse(basis_wert ? std::optional<std::string>(basis_wert) : std::nullopt);
    FensterStart start{basis, std::nullopt, std::nullopt};
    if (lokal::ist_lokale_adresse(basis)) {
        auto ergebnis = lokal::server_starten();
        if (const auto* fehler = std::get_if<std::string>(&ergebnis)) {
            std::fprintf(stderr, "lokal: %s\n", fehler->c_str());
            update::protokoll_schreiben("lokal nicht gestartet: " + *fehler);
            start.fehler = *fehler;
        } else if (const auto* pid = std::get_if<pid_t>(&ergebnis)) {
            start.kind = *pid;
        }
    }
    std::thread(::lokale_engine::host_starten).detach();
    std::thread(::bruecke::heimnetz_verbindung).detach();
    lokal_laeufe::sammler_starten();
    if (!geraet::ist_fremde_sitzung()) {
        ::bruecke::dienste_starten();
        lokal_laeufe::sync_starten();
    }

    if (!fenster_bauen(start))
        return 1;
    const auto proxy = proxy_holen();
    std::thread([fd = *instanz, proxy = *proxy] { einrichten::zeigen_lauschen(fd, proxy); }).detach();
    einrichten::laeuft_schreiben(basis);
    if (!basis.empty() && !std::getenv("ZELTA_KEIN_AUTOUPDATE")) {
        update::update_starten(basis, *proxy, true);
        std::thread([basis, proxy = *proxy] {
            for (;;) {
                std::this_thread::sleep_for(std::chrono::seconds(600));
                update::update_starten(basis, proxy, true);
            }
        }).detach();
    }
    update::protokoll_schreiben("gestartet");
    return schleife_laufen();
}

} // namespace

std::optional<int> shell_modus(const std::vector<std::string>& argumente) {
    if (argumente.size() < 2 || argumente[1] != "--sh")
        return std::nullopt;
    return programm::sh_modus(argumente);
}

ProbeErgebnis probe() {
    void* hip = ::dlopen(HIP_BIBLIOTHEK, RTLD_NOW | RTLD_LOCAL);
    if (!hip)
        return TreiberFehlt{std::string("AMD-Treiber fehlt (") + HIP_BIBLIOTHEK + ")"};
    // The runtime stays loaded for the process's life: the engine's calls go into it.
    if (!::dlopen(HIP_BIBLIOTHEK, RTLD_NOW | RTLD_GLOBAL))
        return Abgelehnt{std::string("AMD-Treiber fehlt (") + HIP_BIBLIOTHEK +
                         " nicht gefunden) – Grafiktreiber installieren"};
    const KernZelle& kern = kern_verbinden();
    if (const auto* text = std::get_if<std::string>(&kern))
        return Abgelehnt{*text};
    return Bereit{std::get<std::unique_ptr<engine_kern::KernSchnittstelle>>(kern)->f.version()};
}

std::vector<std::string> weitergabe_argumente(const std::vector<std::string>& argumente, size_t n) {
    std::vector<std::string> rest;
    for (size_t i = n; i < argumente.size(); ++i) {
        if (argumente[i] == "--nach-update") {
            ++i;
            continue;
        }
        rest.push_back(argumente[i]);
    }
    return rest;
}

fs::path app_wurzel() {
    const char* wert = std::getenv("ZELTA_APP_ORDNER");
    return wert && *wert ? fs::path(wert) : ordner::install_ordner();
}

void app_ordner_setzen(const fs::path& pfad) {
    ::setenv("ZELTA_APP_ORDNER", pfad.c_str(), 1);
}

std::string basis_adresse(const std::optional<std::string>& zelta_basis) {
    if (zelta_basis && !nur_leerraum(*zelta_basis)) {
        try {
            (void)nlohmann::json(*zelta_basis).dump(); // valid UTF-8 only
            return *zelta_basis;
        } catch (const nlohmann::json::exception&) {
        }
    }
    return "http://" + lokale_adresse();
}

std::vector<std::vector<std::string>> registry_unterschluessel(const std::string& schluessel,
                                                               const std::vector<std::string>& namen) {
    std::vector<std::vector<std::string>> eintraege;
    std::string klein = schluessel;
    std::string muster = ADAPTER_SCHLUESSEL;
    for (auto* t : {&klein, &muster})
        for (char& c : *t)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (klein == muster) {
        for (const auto& karte : win::gpu_adapter_lesen()) {
            std::vector<std::string> werte;
            for (const auto& name : namen) {
                if (name == "DriverDesc")
                    werte.push_back(karte.name);
                else if (name == "HardwareInformation.qwMemorySize")
                    werte.push_back(std::to_string(karte.videospeicher));
                else
                    werte.emplace_back();
            }
            eintraege.push_back(std::move(werte));
        }
        return eintraege;
    }
    for (const auto& unter : win::reg_unterschluessel(win::Hive::lokale_maschine, schluessel)) {
        std::vector<std::string> werte;
        for (const auto& name : namen) {
            const auto wert =
                win::reg_wert_lesen(win::Hive::lokale_maschine, schluessel + "\\" + unter, name);
            werte.push_back(!wert                                  ? std::string()
                            : wert->typ == win::RegWert::Typ::text ? wert->text
                                                                   : std::to_string(wert->zahl));
        }
        eintraege.push_back(std::move(werte));
    }
    return eintraege;
}

int main(const std::vector<std::string>& argumente) {
    geraet::anzeige_fuer_faeden_vorbereiten();
    if (auto code = shell_modus(argumente))
        return *code;
    if (argumente.size() >= 2 && argumente[1] == "--server") {
        std::vector<std::string> rest = argumente;
        rest.erase(rest.begin() + 1);
        return programm::server_starten(rest);
    }
    if (hat(argumente, "--probe"))
        return probe_modus();
    if (hat(argumente, "--lokal-probe"))
        return lokale_engine::lokal_probe(nach(argumente, "--lokal-probe"));
    if (hat(argumente, "--lokal-laeufe-einmal"))
        return lokal_laeufe::einmal_senden();
    if (hat(argumente, "--sync-laeufe-einmal"))
        return lokal_laeufe::sync_einmal_modus();
    if (hat(argumente, "--browser"))
        return browser::browser_modus();
    if (hat(argumente, "--hinweis"))
        return hinweis(argumente);
    const bool setup = ist_setup_datei();
    if (hat(argumente, "--ordner-entfernen"))
        return einrichten::ordner_entfernen_modus(nach(argumente, "--ordner-entfernen"));
    if (hat(argumente, "--deinstallieren"))
        return einrichten::deinstallieren_modus(argumente);
    if (hat(argumente, "--installieren"))
        return einrichten::installer_modus(argumente);
    if (setup && !einrichten::laeuft_installiert())
        return einrichten::installer_modus(argumente);
    return normaler_start(argumente);
}

} // namespace desktop::main
