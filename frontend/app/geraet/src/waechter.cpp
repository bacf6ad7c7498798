// The guards between an agent's input and the user's screen, and the program start.
#include "win32/x11.hpp"

#include "bildschirm_aktionen.hpp"
#include "geraet.hpp"

#include "basis/basis.hpp"

#include <cstring>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace win32 {
int passwortfeld_barrierefrei();
}

namespace geraet {

bool ist_eigenes_fenster(uint64_t fenster) {
    if (fenster == 0)
        return false;
    auto anzeige = win32::x11::oeffnen();
    if (!anzeige)
        return false;
    Display* d = anzeige.get();
    Window w = win32::x11::oberstes(d, static_cast<Window>(fenster));
    if (w == 0)
        w = static_cast<Window>(fenster);
    const uint32_t pid = win32::x11::fenster_pid(d, w);
    if (pid == 0)
        return false;
    if (pid == static_cast<uint32_t>(::getpid()))
        return true;
    const std::string name = basis::ascii_klein(win32::prozess_name(pid));
    return name == "zelta-os" || name == "zelta-server";
}

Fehler ziel_pruefen(uint64_t ziel, uint64_t vorne) {
    if (ziel == vorne)
        return std::nullopt;
    return std::string("Ziel-Fenster ist nicht vorne. Abbruch, nichts getippt.");
}

Fehler klick_pruefen(int64_t x, int64_t y, const std::optional<Bereich>& freigabe) {
    if (!freigabe)
        return std::string("Kein freigegebener Bereich. Klick verweigert.");
    const auto& b = *freigabe;
    if (x >= b.x && y >= b.y && x < int64_t{b.x} + b.breite && y < int64_t{b.y} + b.hoehe)
        return std::nullopt;
    return std::string("Klick außerhalb des freigegebenen Bereichs verweigert.");
}

ErgebnisOder<bool> passwortfeld_pruefen() {
    const int r = win32::passwortfeld_barrierefrei();
    if (r == 0 || r == 1)
        return r == 1;
    // Without the accessibility bus no focused field can be asked about: nothing is typed blind.
    return std::string("Passwort-Prüfung nicht möglich. Abbruch, nichts getippt.");
}

bool programmname_gueltig(std::string_view name) {
    if (name.empty() || name.size() > 80 || name.find("..") != std::string_view::npos)
        return false;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '.' || c == '_'))
            return false;
    return true;
}

Start programm_starten(const std::string& name) {
    if (!programmname_gueltig(name))
        return {false, "Programmname ungültig (nur Dateiname erlaubt)."};
    const std::string klein = basis::ascii_klein(name);
    static constexpr std::string_view ENDUNGEN[] = {".cmd", ".bat", ".ps1", ".vbs", ".sh"};
    static constexpr std::string_view SHELLS[] = {
        "cmd", "cmd.exe", "pwsh", "pwsh.exe", "powershell", "powershell.exe", "sh", "bash", "dash", "zsh"};
    bool skript = false;
    for (auto e : ENDUNGEN)
        skript = skript || klein.ends_with(e);
    for (auto s : SHELLS)
        skript = skript || klein == s;
    if (skript)
        return {false, "Skripte (.cmd/.bat/.ps1) und cmd/PowerShell startet ZELTA OS nicht. Bitte ein "
                       ".exe-Programm nennen."};
    auto befehl = befehl_neu(name);
    const auto pid = befehl_starten(befehl);
    if (const auto* f = std::get_if<std::error_code>(&pid))
        return {false, "Programm „" + name + "“ nicht gestartet: " + f->message()};
    // The program runs on by itself; its end is collected so that it leaves no zombie.
    std::thread([p = std::get<pid_t>(pid)] { ::waitpid(p, nullptr, 0); }).detach();
    return {true, name + " gestartet"};
}

} // namespace geraet
