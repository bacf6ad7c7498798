// The run's set-up before its first round: the hand-over note the user named, read in advance, and
// the working rules of the system text.
#include <fmt/format.h>

#include "agent/agent.hpp"
#include "lib/lib.hpp"
#include "werkzeuge/werkzeuge.hpp"

namespace agent {

namespace {

constexpr std::string_view ARBEITSWEISE = "\n\nArbeitsweise (jede Runde schickt den ganzen Verlauf neu – "
                                          "Runden sparen):\n1. Alles Nötige in EINEM Befehl "
                                          "lesen (mehrere Dateien zusammen). 2. Schreiben, ausführen, bauen, "
                                          "testen in EINEM Schritt.\n3. Lange Befehle im "
                                          "Vordergrund oder in EINEM Befehl abwarten, nie wiederholt "
                                          "„Fortschritt prüfen“. 4. Weitere Runden nur für "
                                          "Fehler.\n5. Verdichten (kontext_verdichten mit kurzem "
                                          "Zwischenstand) erst ab 30k Tokens und nur an einem "
                                          "fertigen Teil.";

bool pfad_zeichen(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
           c == '-' || c == '_' || c == '.';
}

} // namespace

std::string uebergabe_ordner() {
    std::string konten = lib::umgebung_lesen("ZELTA_NODE_KONTEN").value_or("/srv/users");
    std::string wer = lib::umgebung_lesen("ZELTA_NODE_ENTWICKLUNG").value_or("ostrid");
    while (!wer.empty() && wer.back() == '/')
        wer.pop_back();
    return konten + "/" + wer + "/workspace/zelta-os/uebergabe";
}

std::optional<std::string> uebergabe_datei_finden(const std::vector<modelle::ModellNachricht>& nachrichten) {
    const modelle::Nutzer* letzte = nullptr;
    for (auto it = nachrichten.rbegin(); it != nachrichten.rend() && !letzte; ++it)
        letzte = std::get_if<modelle::Nutzer>(&*it);
    if (!letzte)
        return std::nullopt;
    const std::string praefix = uebergabe_ordner() + "/";
    size_t anfang = letzte->text.find(praefix);
    if (anfang == std::string::npos)
        return std::nullopt;
    size_t md = letzte->text.find(".md", anfang);
    if (md == std::string::npos)
        return std::nullopt;
    std::string kandidat = letzte->text.substr(anfang, md + 3 - anfang);
    if (!std::all_of(kandidat.begin(), kandidat.end(), pfad_zeichen))
        return std::nullopt;
    // A note outside the hand-over folder is never read in advance.
    if (kandidat.find("..") != std::string::npos)
        return std::nullopt;
    return kandidat;
}

void arbeitsweise_anhaengen(modelle::ModellAnfrage& anfrage, const werkzeuge::Werkzeugumgebung& umgebung) {
    if (auto pfad = uebergabe_datei_finden(anfrage.nachrichten)) {
        auto gelesen = werkzeuge::werkzeug_ausfuehren("lesen", umgebung, {{"pfad", *pfad}});
        if (!gelesen.fehler)
            anfrage.system += fmt::format("\n\nÜbergabe {} (vorgeladen, nicht erneut lesen):\n{}", *pfad,
                                          geheim::geheimnisse_schwaerzen(gelesen.text));
    }
    anfrage.system += ARBEITSWEISE;
}

} // namespace agent
