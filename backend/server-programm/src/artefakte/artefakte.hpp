#pragma once
// Artefacts: the named pages and files of an account (table `artefakte`). So far what publishing
// results needs: the row record and its query, content types, and the title, meta tags and group
// read from a page.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <SQLiteCpp/Statement.h>

namespace artefakte {

struct Artefakt {
    std::string id, name, titel, konto_id;
    int64_t fassung = 0;
    std::string beschreibung, gruppe, geaendert_at, art;
    std::optional<std::string> projekt_id;
};

// Runs the statement (its one text parameter bound to `wert`) and maps the first row, whose columns
// are id, name, titel, konto_id, fassung, beschreibung, gruppe, geaendert_at, art, projekt_id.
// Nothing without a row; database errors propagate as SQLite exceptions.
std::optional<Artefakt> artefakt_abfragen(SQLite::Statement& s, const std::string& wert);

// The content type for the lower-cased extension; "application/octet-stream" otherwise.
std::string mime_typ(std::string_view dateiname);
// The given title; else the trimmed text of the first <title>…</title> of `ordner`/index.html.
std::optional<std::string> titel_aus_seite(const std::optional<std::string>& titel,
                                           const std::filesystem::path& ordner);
// The content attribute of the first <meta> tag whose name attribute equals `name` (ASCII case
// ignored), the four basic entities decoded and trimmed.
std::optional<std::string> meta_inhalt(std::string_view html, std::string_view name);
// "Plan" for "gesamtplan", "Messungen" for names holding "vergleich" or "mess", else "Weitere".
std::string gruppe_vorgabe(std::string_view name);

// Every byte but ASCII letters, digits and "-._~" as "%XX" (upper-case hex digits).
std::string prozent_kodieren(std::string_view text);

} // namespace artefakte
