#pragma once
// Public demo pages: frozen copies of one page version in the folder "_demo" of the artefacts
// folder, one row of `demo_seiten` each. So far how a demo ends.
#include <filesystem>
#include <string>

#include <SQLiteCpp/Database.h>

namespace ereignisse {
class ServerZustand;
}

namespace demo {

// "_demo" inside the artefacts folder ("artefakte" when none is configured).
std::filesystem::path demo_ordner(const ereignisse::ServerZustand& zustand);
// Stamps the open demo `id` as ended with `grund`, removes its copy whatever the stamp did, and
// writes the audit entry only when a row changed. Failures are dropped. The caller holds the lock.
void demo_beenden(const ereignisse::ServerZustand& zustand, SQLite::Database& v, const std::string& id,
                  const std::string& konto_id, const std::string& wer, const std::string& grund,
                  const std::string& ziel);
// Ends the page's open demo, if any, with "geloescht"; the account is both owner and actor of the
// audit entry, the demo id its target. The caller holds the lock.
void beim_loeschen_beenden(const ereignisse::ServerZustand& zustand, SQLite::Database& v,
                           const std::string& artefakt_id, const std::string& konto_id);

} // namespace demo
