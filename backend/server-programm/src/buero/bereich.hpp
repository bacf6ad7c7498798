#pragma once
// The office area of users: what its routes share inside this folder.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "buero/buero.hpp"
#include "buero/pptx.hpp"

namespace buero {

// The platform layer of the folder release: what counts as an absolute path, the start points of
// the folder choice and the link test.
namespace plattform {
bool absolut(std::string_view pfad);
// "/" separators, no trailing "/" (a root keeps its own).
std::string normalform(std::string_view pfad);
// Whether the path is the root of a drive or of the file system ("/", "C:/", "C:\").
bool wurzel(std::string_view pfad);
struct Startpunkt {
    std::string name, pfad;
};
// The home folder (from $HOME), then "/".
std::vector<Startpunkt> startpunkte();
// Whether the entry is a symbolic link (not followed).
bool verknuepfung(const std::filesystem::path& pfad);
} // namespace plattform

// ---------------------------------------------------------------- files of the office area
// "inline"/"attachment" with the encoded name, nosniff and no-store.
http::Antwort datei_antwort(std::string_view name, std::string_view typ, std::string bytes,
                            bool herunterladen);
// The content type by the lower-cased extension (html as plain text).
std::string inhaltstyp_fuer_datei(const std::filesystem::path& pfad);
// The lower-cased extension of the file name; empty for none.
std::string endung(const std::filesystem::path& pfad);
// The preview object of one file, or the error text.
std::variant<nlohmann::json, std::string> vorschau_bauen(const werkzeuge::Werkzeugumgebung& u,
                                                         std::string_view pfad);

// ---------------------------------------------------------------- export of chat answers
// Rows of a Markdown table line, or none.
std::optional<std::vector<std::string>> tabellenzeile_lesen(std::string_view zeile);
bool ist_trennzeile(const std::vector<std::string>& zellen);
// A number for German number texts ("1.234,56 €", "12,5 %"), else the text.
nlohmann::json zellwert_erkennen(std::string_view zelle);
nlohmann::json zeilen_als_reihen(const std::string& titel, std::string_view text);
nlohmann::json arbeitsmappe_aus_text(const std::string& titel, std::string_view text);
std::vector<FolieNeu> folien_aus_text(const std::string& titel, std::string_view text);
struct ExportDatei {
    std::string bytes;
    const char* typ = "";
    const char* endung = "";
};
std::variant<ExportDatei, std::string> export_datei_bauen(std::string_view format, const std::string& titel,
                                                          std::string_view text);
std::string dateiname_aus_titel(std::string_view titel);

} // namespace buero

namespace buero::wopi {

struct Ziel {
    std::string k;
    std::optional<std::string> p;
    std::string f;
    std::optional<std::string> c;
};
std::string ziel_kodieren(const Ziel& ziel);
std::string token_erstellen(const std::array<unsigned char, 32>& schluessel, std::string_view id,
                            int64_t jetzt);
// The target of a valid token: 401 "wopi_token_ungueltig", 404 for an id that does not decode.
Ziel token_pruefen(const std::array<unsigned char, 32>& zweck_schluessel, std::string_view id,
                   std::string_view token, int64_t jetzt);
// "{stem}.vor-bearbeiten.{ext}".
std::string sicherung_name(std::string_view pfad);

} // namespace buero::wopi

namespace buero {

// The query record of the office routes; a key given twice is refused with 400.
struct BueroAbfrage {
    std::optional<std::string> pfad, chat, herunterladen;
};
BueroAbfrage abfrage_lesen(const http::Anfrage& anfrage);

// Handlers of the release and the folder choice.
http::Antwort freigabe_zeigen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand);
http::Antwort freigabe_setzen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand);
http::Antwort ordnerwahl(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand);
// Handler of the answer export.
http::Antwort antwort_exportieren(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand);

// The mission of a chat's agent: another account's Main with an empty text or one naming the owner's
// own things gets the Main text; every mission ends with the standing rule.
std::string main_auftrag_bereinigen(db::Datenbank::Sperre& db, const std::string& konto_id,
                                    const std::string& agent_id, std::string auftrag);
std::string auftrag_mit_grundregel(std::string auftrag);

// Lower-cased by Unicode case mapping, then byte order; a proper prefix first.
bool name_vor(std::string_view a, std::string_view b);

} // namespace buero
