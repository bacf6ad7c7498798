// Entries of the parts of the desktop app that are not in this build yet. A mode says so on standard
// error and ends with exit code 1; nothing reports success for work it did not do.
#include "bruecke/link.hpp"
#include "main/modi.hpp"

#include "update/protokoll.hpp"

#include <cstdio>
#include <functional>
#include <nlohmann/json.hpp>

namespace {
int nicht_verfuegbar(const char* modus) {
    std::fprintf(stderr, "%s: noch nicht verfügbar in dieser Fassung\n", modus);
    return 1;
}
} // namespace

namespace lokale_engine {
int lokal_probe(const std::vector<std::string>&) {
    return nicht_verfuegbar("--lokal-probe");
}
// Without the engine host no model is ever loaded, so there is nothing to unload.
void beim_beenden_entladen() {}
} // namespace lokale_engine

namespace desktop::einrichten {
int ordner_entfernen_modus(const std::vector<std::string>&) {
    return nicht_verfuegbar("--ordner-entfernen");
}
int deinstallieren_modus(const std::vector<std::string>&) {
    return nicht_verfuegbar("--deinstallieren");
}
int installer_modus(const std::vector<std::string>&) {
    return nicht_verfuegbar("Installation");
}
// Without the installer no folder is known as an install location: a file named setup goes to the
// installer mode, which says that it is not there.
bool laeuft_installiert() {
    return false;
}
bool autostart_setzen(bool) {
    update::protokoll_schreiben("Autostart: noch nicht verfügbar");
    return false;
}
} // namespace desktop::einrichten

namespace desktop::update {
void update_starten(const std::string&, main::Proxy, bool) {
    protokoll_schreiben("Update: noch nicht verfügbar");
}
void neu_starten() {
    protokoll_schreiben("Neustart nach Update: noch nicht verfügbar");
}
} // namespace desktop::update

// Without the engine host every tunnelled engine request fails at once under its id.
namespace desktop::engine_api {
void anfrage_weiterleiten(const nlohmann::json& anfrage,
                          const std::function<bool(const nlohmann::json&)>& senden) {
    const nlohmann::json id =
        anfrage.is_object() && anfrage.contains("id") ? anfrage["id"] : nlohmann::json(nullptr);
    senden(
        {{"id", id}, {"text", "Keine lokale Engine in dieser Fassung der App."}, {"typ", "engine.fehler"}});
}
void abbrechen(const std::string&) {}
} // namespace desktop::engine_api
