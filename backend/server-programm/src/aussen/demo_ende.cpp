#include "aussen/aussen.hpp"

#include <optional>
#include <system_error>

#include <SQLiteCpp/Statement.h>

#include "ereignisse/ereignisse.hpp"
#include "lib/lib.hpp"
#include "verwaltung/verwaltung.hpp"

namespace demo {

namespace fs = std::filesystem;

fs::path demo_ordner(const ereignisse::ServerZustand& zustand) {
    return zustand.konfig().artefakte.value_or(fs::path("artefakte")) / "_demo";
}

void demo_beenden(const ereignisse::ServerZustand& zustand, SQLite::Database& v, const std::string& id,
                  const std::string& konto_id, const std::string& wer, const std::string& grund,
                  const std::string& ziel) {
    int geaendert = 0;
    try {
        SQLite::Statement s(
            v, "UPDATE demo_seiten SET ende_at=?1, ende_grund=?2 WHERE id=?3 AND ende_at IS NULL");
        s.bind(1, lib::jetzt_text());
        s.bind(2, grund);
        s.bind(3, id);
        geaendert = s.exec();
    } catch (const std::exception&) {
        // The copy goes all the same; the sweep stamps the row later.
    }
    // A demo id is hex; anything else never names a folder of its own.
    if (!id.empty() && id.find_first_not_of("0123456789abcdef") == std::string::npos) {
        std::error_code fehler;
        fs::remove_all(demo_ordner(zustand) / id, fehler);
    }
    if (geaendert == 0)
        return;
    const char* aktion = grund == "geloescht"    ? "demo_geloescht"
                         : grund == "abgelaufen" ? "demo_abgelaufen"
                                                 : "demo_herunter";
    verwaltung::protokollieren(v, konto_id, wer, aktion, ziel, std::nullopt);
}

void beim_loeschen_beenden(const ereignisse::ServerZustand& zustand, SQLite::Database& v,
                           const std::string& artefakt_id, const std::string& konto_id) {
    std::optional<std::string> id;
    try {
        SQLite::Statement s(v,
                            "SELECT id, nr, von, erstellt_at, bis_unix, ende_at, ende_grund FROM demo_seiten "
                            "WHERE artefakt_id=?1 AND ende_at IS NULL");
        s.bind(1, artefakt_id);
        if (s.executeStep())
            id = s.getColumn(0).getString();
    } catch (const std::exception&) {
        return;
    }
    if (id)
        demo_beenden(zustand, v, *id, konto_id, konto_id, "geloescht", *id);
}

} // namespace demo
