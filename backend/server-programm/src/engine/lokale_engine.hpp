#pragma once
// Local engine control: whether an account may use the engine on its own PC, the local models the
// server offers with their files in the model folder, what each account's desktop app last reported
// about its engine and downloads, and the routes through which clients start and follow a download.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "http/http.hpp"
#include "laufzeit/laufzeit.hpp"

namespace ereignisse {
class ServerZustand;
}

namespace lokale_engine {

// The owner (also when locked), or an unlocked account holding the right "engine.lokal" with an
// empty target; false on database errors.
bool engine_lokal_erlaubt(db::Datenbank::Sperre& db, const std::string& konto_id);

struct LokalesModell {
    std::string id;
    std::string anzeige;
    bool standard = false;
    bool frei = false;
    std::optional<double> ppl{}, pp{}, tg{};
    std::vector<std::string> dateien{};  // file names in the model folder
    std::vector<std::string> optionen{}; // load options handed to the engine
};
// 1 to 120 bytes of ASCII letters, digits, '.', '_' and '-', not beginning with '.'.
bool dateiname_gueltig(std::string_view name);
// 1 to 40 bytes of ASCII letters, digits, '.', '_' and '-'.
bool option_gueltig(std::string_view option);
// Every valid row of `lokale_modelle` (files listed, every name and option valid), released or
// not, the default first, then by order and id; empty on database errors.
std::vector<LokalesModell> modelle_lesen(db::Datenbank::Sperre& db);
// A released model with exactly this id exists.
bool modell_bekannt(db::Datenbank::Sperre& db, std::string_view id);

// ZELTA_LOKAL_MODELL_ORDNER when set and not empty, else the built-in folder; read at every call.
std::string modell_ordner();
// Size and lower-case SHA-256 of a regular file of the folder, the checksum read from the side file
// "<name>.sha256" (its first word, 64 hexadecimal digits); none when either is missing or unusable.
std::optional<std::pair<uint64_t, std::string>> datei_angabe(const std::string& ordner,
                                                             const std::string& name);
struct ModellDatei {
    std::string name;
    uint64_t bytes = 0;
    std::string sha256;
};
nlohmann::json datei_json(const ModellDatei& datei);
// The model's files in list order; none when any of them is not there with its checksum.
std::optional<std::vector<ModellDatei>> modell_dateien(const std::string& ordner,
                                                       const LokalesModell& modell);
// The released model with this id whose files all lie in the folder; throws lib::Fehler 400
// `lokal_modell_unbekannt` or 503 `lokal_modell_fehlt`.
LokalesModell modell_bereit(db::Datenbank::Sperre& db, const std::string& ordner, std::string_view id);

// How long an app's report counts.
inline constexpr std::chrono::seconds STAND_FRIST{60};
// One state object reduced to {fortschritt, grund, zustand} with their limits.
nlohmann::json stand_bereinigen(const nlohmann::json& wert);
// Takes over the app's report "lokale_engine.stand" of the account, cleaned, with the time it came;
// the latest report of any of the account's apps wins.
void stand_uebernehmen(const std::string& konto_id, const nlohmann::json& meldung);
// A copy of the account's report while it is younger than STAND_FRIST; none otherwise.
std::optional<nlohmann::json> stand_lesen(const std::string& konto_id);
// The same as seen at the moment `jetzt`.
std::optional<nlohmann::json> stand_lesen(const std::string& konto_id,
                                          std::chrono::steady_clock::time_point jetzt);

// The state of one model as the download routes show it.
struct ModellStand {
    std::string zustand; // "herunterladbar", "laedt", "bereit" or "fehler"
    std::optional<double> fortschritt;
    std::optional<std::string> grund;
};
// From the report: the model's own entry, for the default model else the report's top level.
ModellStand modell_stand(const std::optional<nlohmann::json>& stand, std::string_view id, bool standard);

// One catalogue entry of the chats' model picker per released model, in row order.
std::vector<nlohmann::json> katalog_lokal(const std::vector<LokalesModell>& zeilen, bool erlaubt,
                                          const std::optional<nlohmann::json>& stand,
                                          const nlohmann::json& namen, const nlohmann::json& zeilen_texte);

// The models page: every model of `modell_fassungen` with its versions, their measurements, files
// and state on the PC. Never fails; a database error gives an empty list.
nlohmann::json katalog_bauen(db::Datenbank::Sperre& db, const std::string& ordner,
                             const std::optional<nlohmann::json>& stand);

// What the routes need from above this folder: the sign-in, and the desktop app bridge.
struct Dienste {
    // Session check; throws the sign-in's lib::Fehler without a valid session.
    std::function<laufzeit::Kennung(http::Anfrage&, ereignisse::ServerZustand&)> anmelden;
    // Sends the message with its `typ` to the account's chosen desktop app; whether one took it.
    std::function<bool(const std::string& konto_id, std::string_view typ, nlohmann::json nutzlast)> senden;
    // Whether the account has a desktop app connected now.
    std::function<bool(const std::string& konto_id)> app_verbunden;
};
http::Router router(Dienste dienste);

} // namespace lokale_engine
