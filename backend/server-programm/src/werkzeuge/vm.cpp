// The VM script of runs in the VM: over ssh to the VM host or, with "vm.adresse" "lokal", as a
// process on this machine; both give the same result form.
#include <fmt/format.h>

#include "lib/lib.hpp"
#include "werkzeuge/werkzeuge.hpp"

extern char** environ;

namespace werkzeuge::node {

std::variant<SshErgebnis, std::string> vm_lokal_ausfuehren(const std::optional<std::string>& eingabe,
                                                           const std::string& skript,
                                                           const std::vector<std::string>& argumente,
                                                           uint64_t zeitlimit) {
    using Ergebnis = std::variant<SshErgebnis, std::string>;
    basis::ProzessAuftrag a;
    a.programm = skript;
    a.argumente = argumente;
    // The server's own environment and folder: the script is a program of this machine.
    for (char** e = environ; e && *e; ++e)
        a.umgebung.emplace_back(*e);
    if (eingabe) {
        a.eingabe = basis::Eingabe::text;
        a.eingabe_text = *eingabe;
    }
    a.zeitlimit = std::chrono::seconds(zeitlimit);
    basis::ProzessErgebnis e = basis::prozess_ausfuehren(a);
    if (e.ende == basis::ProzessEnde::nicht_gestartet)
        return Ergebnis(std::in_place_index<1>,
                        fmt::format("VM-Skript nicht startbar ({}): {}", skript, e.fehler.message()));
    if (e.ende == basis::ProzessEnde::zeitlimit)
        return Ergebnis(std::in_place_index<1>,
                        fmt::format("Zeitlimit {} s überschritten, Befehl in der VM beendet.", zeitlimit));
    if (e.ende != basis::ProzessEnde::beendet || e.fehler)
        return Ergebnis(std::in_place_index<1>,
                        fmt::format("VM-Skript: {}", e.fehler ? e.fehler.message() : "abgebrochen"));
    const int32_t code = e.signal != 0 ? 128 + e.signal : e.exit_code;
    return SshErgebnis{std::move(e.ausgabe), code, utf8_ersetzen(e.fehlerausgabe)};
}

std::variant<SshErgebnis, std::string> vm_ausfuehren(const std::optional<std::string>& eingabe,
                                                     const VmEinstellungen& vm,
                                                     const std::vector<std::string>& argumente,
                                                     uint64_t zeitlimit) {
    if (vm.adresse.empty())
        return vm_lokal_ausfuehren(eingabe, vm.skript, argumente, zeitlimit);
    NodeUmgebung zugang{vm.adresse, vm.nutzer, vm.schluessel_pfad, "_laeufe/live/vm"};
    zugang.dauerhaft = false;
    std::string zeile = shell_zitieren(vm.skript);
    for (const auto& arg : argumente)
        zeile += " " + shell_zitieren(arg);
    auto r = ssh_ausfuehren(zugang, zeile, eingabe, zeitlimit);
    if (r.index() == 1)
        return std::variant<SshErgebnis, std::string>(std::in_place_index<1>,
                                                      fmt::format("VM nicht erreichbar: {}", std::get<1>(r)));
    return r;
}

} // namespace werkzeuge::node
