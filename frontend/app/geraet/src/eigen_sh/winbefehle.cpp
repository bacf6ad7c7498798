// The Windows built-in names of the shell. The built-ins themselves need the Windows platform; on this
// system the dispatcher answers every one of them as not available.
#include "eigen_sh/winbefehle.hpp"

namespace eigen_sh {

namespace winbefehle {
bool ist_winbefehl(const std::string& wort) {
    static const char* const namen[] = {
        "reg",       "netz",      "ping",       "laden",        "dienst",        "attrib",
        "beenden",   "starten",   "fenster",    "dienste",      "prozesse",      "umgebung",
        "laufwerke", "programme", "systeminfo", "verknuepfung", "zwischenablage"};
    for (const char* n : namen)
        if (wort == n)
            return true;
    return false;
}
} // namespace winbefehle

} // namespace eigen_sh
