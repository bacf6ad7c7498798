#pragma once
// Public read-only endpoints: server info and the rights catalogue.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "http/http.hpp"

namespace info {

struct Recht {
    const char* recht;
    const char* text;
};

http::Router routen();
http::Antwort info_lesen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand);
http::Antwort rechte_katalog(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand);
// SHA-256 over path, size and modification time of every regular file of the web folder.
std::string oberflaeche_kennung(const std::optional<std::filesystem::path>& ordner);
nlohmann::json rechte_eintraege();
// The build commit from the marker text carried in the program file.
std::string commit_wert();

} // namespace info

namespace lib {
// GET /sw.js: the web folder's sw.js with every line beginning "const FASSUNG" replaced by the
// content version; 404 without a web folder or a readable UTF-8 template.
http::Antwort service_worker(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand);
// First 12 hex digits of the SHA-256 of app.js, index.html and stil.css (missing ones empty).
std::string sw_fassung(const std::filesystem::path& ordner);
// Decodes bytes as UTF-8, each ill-formed part replaced by U+FFFD.
std::string utf8_ersetzend(std::string_view bytes);
} // namespace lib

namespace qr {
// Rows from the top, columns from the left; true is a dark module.
using Matrix = std::vector<std::vector<bool>>;
// Byte mode, level L, versions 1 to 4; nothing for a text longer than 78 bytes.
std::optional<Matrix> kodieren(std::string_view text);
// Inline SVG of the symbol with a quiet zone of four modules; empty when there is none.
std::string svg(std::string_view text);
} // namespace qr

namespace apps_seite {
// /apps, /apps/, and /mobile, /mobile/ redirecting there.
http::Router routen();
http::Antwort seite(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand);
http::Antwort mobile_umleiten(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand);
// Bytes as MiB with one decimal and a comma: "12,3 MB".
std::string groesse_text(uint64_t bytes);
} // namespace apps_seite

namespace info {
// The server's own address for the hang guard: 127.0.0.1 with the listen port.
struct HaengeZiel {
    uint16_t port;
};
// One check: the planner lease's age in seconds (negative while it runs), the switch
// `waechter.haenge`, and whether the server is healthy (young lease or /api/info answers 200).
struct HaengeBefund {
    int64_t alter;
    bool an;
    bool gesund;
};
enum class HaengeSchritt { nichts, nichts_getan, beenden };
struct HaengeUrteil {
    HaengeSchritt schritt;
    std::string zeile; // the line for standard error, empty for `nichts`
};
struct HaengeZeiten {
    std::chrono::milliseconds start{180'000};
    std::chrono::milliseconds takt{60'000};
    std::chrono::milliseconds zweite{20'000};
};
// Nothing when the lease cannot be read (no planner yet, database failure).
std::optional<HaengeBefund> haenge_pruefen(const std::string& db_pfad, const HaengeZiel& ziel);
// One cycle's decision from the checks; the second check runs only after a failed first one.
HaengeUrteil haenge_urteilen(const std::function<std::optional<HaengeBefund>()>& pruefen,
                             const std::function<void()>& zweite_abwarten, const std::atomic<bool>& stoppt);
// The guard thread's body; aborts the process when the server hangs.
void haenge_schutz(const std::string& db_pfad, HaengeZiel ziel, const std::atomic<bool>& stoppt,
                   HaengeZeiten zeiten = {});
} // namespace info

namespace website {
// GET /api/v1/website/stand and POST /api/v1/website/zurueck (staff of a cloud installation whose
// account is the node's).
http::Router routen();
// The shell command for the node: the work folder as one quoted word, then the tool's script.
std::string befehl_text(std::string_view ordner, bool zurueck);
} // namespace website

namespace geraete_status {
// One line per device of the connection-status object ("geraete"), joined by a line feed and two
// blanks; the value itself as one device when it has no such list.
std::string stand_text(const nlohmann::json& stand);
} // namespace geraete_status
