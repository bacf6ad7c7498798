#pragma once
// Attachments of chat messages: upload into the account's work folder, serving them back, the MIME
// table, and the storage permission of cloud accounts.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "chats/chats.hpp"
#include "db/db.hpp"
#include "ereignisse/ereignisse.hpp"
#include "http/http.hpp"
#include "modelle/modelle.hpp"

namespace chats {

// Switch settings of the cloud deployment are on for "1", "ja", "an", "ein" and "true" (trimmed,
// lower-cased).
bool cloud_inhalte_neu_an(std::string_view wert);
// The account keeps its content on its own PC (never the owner).
bool nur_lokal_speichern(SQLite::Database& verbindung, const std::string& konto_id);

} // namespace chats

namespace anhaenge {

// The part after the last "/" or "\", every character other than a letter, digit, ".", "-" or "_"
// as "_", without dots at both ends, "datei" when empty, at most 80 characters.
std::string dateiname_saeubern(std::string_view name);
// The MIME type by the extension (lower-cased, exact); "application/octet-stream" otherwise.
const char* mime_typ(std::string_view name);
// The upload limit: ZELTA_ANHANG_GRENZE_MB in MiB, 500 MiB when unset or not a positive number.
uint64_t grenze_bytes();

http::Antwort hochladen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand);
http::Antwort abrufen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand);
http::Router router();

} // namespace anhaenge

// --- Attachments for the model ---

namespace anhaenge {

// The readable text of one file (by the extension of the name, else by MIME type and content).
std::string als_text(std::string_view name, std::string_view inhalt, std::string_view mime);
// "Binaerdatei (...): kein Textinhalt lesbar. Anfang (hex): ..." for a file without readable text.
std::string binaer_beschreibung(std::string_view inhalt, std::string_view mime);
// Each attachment's content cut back out of the attachments text: (name, content) pairs.
std::vector<std::pair<std::string, std::string>> inhalte_finden(std::string_view text,
                                                                const std::vector<std::string>& pfade);
// The listing of a ZIP archive from its directory, or the error text.
std::optional<std::string> zip_liste(std::string_view inhalt, std::string& fehler);

} // namespace anhaenge

namespace chats {

// The attachments text appended to the system text: a block per attachment that is no image (and no
// PDF when PDFs go as parts), empty when there is none.
std::string anhaenge_text(const std::filesystem::path& ordner, const std::vector<std::string>& pfade,
                          bool pdf_als_dokument);
// The path joined under the folder, or none when it would leave it or holds a control character.
std::optional<std::filesystem::path> pfad_unter_ordner(const std::filesystem::path& ordner,
                                                       std::string_view pfad);
// The image parts (and PDFs when allowed) of the attachments, in path order; at most 20 MiB each.
std::vector<modelle::AnhangTeil> anhang_bilder(const std::vector<std::string>& pfade,
                                               const std::filesystem::path& ordner, bool pdf_erlaubt);
// Two lowercase hex digits per byte, for the first `anzahl` bytes.
std::vector<std::string> hex_anfang(std::string_view bytes, size_t anzahl);

// Notes in the model history about the attachments of this and of earlier messages.
bool ist_video(std::string_view art, std::string_view pfad);
std::string anhang_zeile(const nlohmann::json& anhang, bool englisch);
std::string anhaenge_hinweis(const nlohmann::json& anhaenge, std::string_view sprache);
std::string fruehere_anhang_zeile(const nlohmann::json& anhang, int64_t nummer, bool englisch);
std::string fruehere_anhaenge_hinweis(const std::vector<std::pair<nlohmann::json, int64_t>>& fruehere,
                                      std::string_view sprache);

} // namespace chats
