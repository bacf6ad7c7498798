#pragma once
// The design module's pieces inside the module and for its tests: the token stylesheet and the page
// document of a screen, the markup pipeline (sanitising, element numbering, token check), variants
// with sliders, prompts, the body reader and the draft store.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "http/http.hpp"

namespace design {

// ---------------------------------------------------------------- tokens and page document

// The token stylesheet, embedded at build time from the file the web client loads.
extern const std::string_view TOKENS_CSS;

// Token name → value of the light ":root {" block, in ascending byte order of the names.
using DesignTokens = std::map<std::string, std::string>;

// Parsed once from the embedded stylesheet.
const DesignTokens& standard_tokens();
// Parses a stylesheet the same way (the second piece split at ":root {", cut at its first "}").
DesignTokens tokens_aus(std::string_view css);
// The project's override when it is a JSON text, else the standard value, else "".
std::string token_wert(const DesignTokens& standard, const nlohmann::json& eigen, const std::string& name);
nlohmann::json token_werte(const DesignTokens& standard, const nlohmann::json& eigen,
                           const std::vector<std::string>& namen);
// The complete HTML document of one screen: stylesheet, overrides, slider variables, derived rules.
std::string seite_html(const nlohmann::json& eigen, const nlohmann::json& regler,
                       const nlohmann::json& regler_stand, std::string_view titel, std::string_view body);

// The ten tokens a project may override, in their fixed order.
extern const std::vector<std::string> SCHLUESSEL;
// The fixed body of the components page.
extern const std::string_view BAUSTEINE_SEITE;

// ---------------------------------------------------------------- markup

// Removes script elements, event-handler attributes, "javascript:" and iframe/object/embed tags.
std::string html_bereinigen(std::string_view markup);
// Gives every start tag without data-a (except br, wbr, style) the next free id "eN".
std::string elemente_nummerieren(std::string_view markup);
// The digits of one id (an optional "+", ASCII digits only) as an unsigned 32-bit number.
std::optional<uint32_t> element_nummer_lesen(std::string_view ziffern);
// Byte range [start, end) of the element carrying data-a="<id>".
std::optional<std::pair<size_t, size_t>> element_finden(std::string_view markup, std::string_view id);
// The first colour not taken from a token, as a German finding; none when clean.
std::optional<std::string> markup_pruefen(std::string_view markup);
// Trims, removes one leading fence (``` or ```html) and one trailing fence, trims again.
std::string codeblock_entfernen(std::string_view text);

// ---------------------------------------------------------------- variants and sliders

nlohmann::json standard_regler();
nlohmann::json regler_pruefen(const nlohmann::json& vorschlag);
// The normalised variant, or the refusal text.
struct Pruefung {
    std::optional<nlohmann::json> variante;
    std::string grund;
};
Pruefung variante_pruefen(const nlohmann::json& vorschlag, size_t index);
struct VariantenErgebnis {
    nlohmann::json varianten = nlohmann::json::array();
    std::vector<std::string> meldungen;
};
VariantenErgebnis varianten_aus_antwort(std::string_view antwort);
// The three template variants of a sentence (Klar, Karten, Kompakt), checked.
nlohmann::json vorlagen_varianten(std::string_view satz);
// The view of one stored variant: every screen with its document.
nlohmann::json variante_ansicht(const nlohmann::json& variante, const nlohmann::json& eigen);
nlohmann::json bildschirm_dokumente(nlohmann::json bildschirme, const nlohmann::json& eigen,
                                    const nlohmann::json& regler, const nlohmann::json& werte);

// ---------------------------------------------------------------- prompts

std::string entwurf_systemtext();
std::string stelle_systemtext();

// ---------------------------------------------------------------- request bodies

enum class Art { text, ganzzahl, wahr, objekt, liste };
enum class Pflicht { ja, optional, vorgabe };
struct Feld {
    const char* name;
    Art art;
    Pflicht pflicht;
    nlohmann::json vorgabe = nullptr;
};
// Reads the body into the record: 415 without a JSON content type, 400 for malformed JSON (also
// deeper than 128 levels), 422 for a value that does not fit the fields (missing, mistyped, named
// twice, positional array of the wrong length). Plain-text refusals. Given fields only: absent and
// null optional fields are left out of the result.
nlohmann::json koerper_lesen(const http::Anfrage& anfrage, const std::vector<Feld>& felder);
// One record from a parsed value (object or positional array) by the same rules, for the records
// inside a list field; refusals as above (422).
nlohmann::json datensatz_lesen(nlohmann::json wert, const std::vector<Feld>& felder);
// The body limit of every design route, and the options of a design route.
inline constexpr size_t KOERPER_GRENZE = 50'331'648;
inline http::RoutenOptionen routen_optionen(bool blockierend = false) {
    return {.blockierend = blockierend,
            .koerper_grenze = KOERPER_GRENZE,
            .zu_gross_text = "Failed to buffer the request body: length limit exceeded"};
}
// POST /api/v1/design/bild/variante.
http::Router bild_routen();

// ---------------------------------------------------------------- store (the caller holds the lock)

struct Entwurf {
    std::string projekt_id;
    std::string titel;
    std::string satz;
    std::optional<std::string> anbieter;
    std::optional<std::string> modell;
    int64_t version = 0;
    std::optional<std::string> artefakt;
};
Entwurf entwurf_lesen(db::Datenbank::Sperre& db, const std::string& id, const std::string& konto_id);
nlohmann::json variante_lesen(db::Datenbank::Sperre& db, const std::string& id, int64_t nr);
int64_t version_anlegen(db::Datenbank::Sperre& db, const std::string& id, const nlohmann::json& inhalt,
                        const std::string& notiz);
// The project's name; 404 when it is not the account's.
std::string projekt_name_lesen(db::Datenbank::Sperre& db, const std::string& projekt_id,
                               const std::string& konto_id);
nlohmann::json design_werte_lesen(db::Datenbank::Sperre& db, const std::string& projekt_id);

} // namespace design
