#pragma once
// The design module's pieces inside the module and for its tests: the token stylesheet and the page
// document of a screen, the markup pipeline (sanitising, element numbering, token check), variants
// with sliders, prompts, the body reader and the draft store.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "design/png.hpp"
#include "http/http.hpp"

namespace ereignisse {
class ServerZustand;
} // namespace ereignisse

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

using Art = http::Art;
using Pflicht = http::Pflicht;
using Feld = http::Feld;
// Reads the body into the record with the standard plain-text refusals of http::satz_lesen.
nlohmann::json koerper_lesen(const http::Anfrage& anfrage, const std::vector<Feld>& felder);
// The body limit of every design route, and the options of a design route.
inline constexpr size_t KOERPER_GRENZE = 50'331'648;
inline http::RoutenOptionen routen_optionen(bool blockierend = false) {
    return {.blockierend = blockierend,
            .koerper_grenze = KOERPER_GRENZE,
            .zu_gross_text = "Failed to buffer the request body: length limit exceeded"};
}
// The picture routes: serving, varying and keeping a draft image.
http::Router bild_routen();
// POST /api/v1/design/entwuerfe/{id}/teilen.
http::Router teilen_routen();

// ---------------------------------------------------------------- the draft view

// The detail view every draft route answers with; `kopf` as kopf_kopie gives it.
nlohmann::json entwurf_antwort(ereignisse::ServerZustand& zustand, const std::string& konto,
                               const std::string& id, const http::Kopfzeilen& kopf);
// The request headers a handler keeps for the view: the forwarding headers only from a proxy on
// this machine.
http::Kopfzeilen kopf_kopie(const http::Anfrage& anfrage);
// "{scheme}://af.{host}/{name}/", the address of an artefact page as the client reaches the server.
std::string oeffentliche_adresse(const ereignisse::ServerZustand& zustand, const http::Kopfzeilen& kopf,
                                 const std::string& name);
// 1 to 30 characters of A–Z, a–z, 0–9 and "-": the ids of screens and sliders.
bool kennung_gueltig(const std::string& t);

// ---------------------------------------------------------------- sharing

// The page that frames every screen of a shared draft, with its comment panel.
std::string teilseite_html(std::string_view titel,
                           const std::vector<std::pair<std::string, std::string>>& bildschirme);
// The screen document with the script that reports a clicked element to the framing page.
std::string klickskript_einfuegen(std::string html);
// Takes the comments of the page's collection "kommentare" over into the draft, each once.
void seitenkommentare_uebernehmen(db::Datenbank& datenbank, const std::string& entwurf_id,
                                  const std::string& artefakt);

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
// The project's name and folder; 404 when it is not the account's.
std::pair<std::string, std::string>
projekt_ordner_lesen(db::Datenbank::Sperre& db, const std::string& projekt_id, const std::string& konto_id);
nlohmann::json design_werte_lesen(db::Datenbank::Sperre& db, const std::string& projekt_id);
// A hand-over of the account whose branch row still exists: its draft and the branch's folder; 404
// otherwise.
struct Uebergabe {
    std::string entwurf_id;
    std::filesystem::path ordner;
};
Uebergabe uebergabe_lesen(db::Datenbank::Sperre& db, const std::string& id, const std::string& konto_id);

// The detail view every draft route answers with (takes the lock itself).
nlohmann::json entwurf_ansicht(ereignisse::ServerZustand& zustand, const std::string& konto_id,
                               const std::string& id, const http::Kopfzeilen& kopf);

// ---------------------------------------------------------------- hand-over

// Whether a screen id may name a file: 1 to 30 of A-Z, a-z, 0-9 and "-".
bool bildschirm_id_gueltig(std::string_view id);
// The components the screens use (buttons, fields, cards) with the fitting classes of the
// stylesheets under `wurzel`, then the classes the screens share with them. Never fails: what
// cannot be read is skipped.
nlohmann::json bausteine_erkennen(const nlohmann::json& bildschirme, const std::filesystem::path& wurzel);
// The share of differing pixels in percent (two decimals) and the three-panel picture (draft,
// built page, difference) as PNG.
struct Bildvergleich {
    double abweichung = 0;
    std::string bild;
};
// The bytes of the comparison canvas of two pictures (3 · W × H RGBA); callers bound it first.
uint64_t vergleich_bytes(const Rasterbild& entwurf, const Rasterbild& gebaut);
// The first picture is the draft (left panel), the second the built page (middle panel).
Bildvergleich bilder_vergleichen(const Rasterbild& entwurf, const Rasterbild& gebaut);
// POST …/uebergabe, the built page of a hand-over, its comparison and the comparison picture.
http::Router uebergabe_routen();

} // namespace design
