#pragma once
// Model names and model lists: the model key and the model order built on it, each provider's
// model list (stored, live or built-in), the readers of model endpoint answers, the test whether a
// local model is quantised and the card value of an engine load.
#include <compare>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "db/db.hpp"

namespace modelle {

// The fixed provider texts, in the order of every provider list.
inline constexpr std::string_view ANBIETER[] = {"claude",     "openai", "xai",        "gemini",
                                                "openrouter", "engine", "duvavazudi", "lokal"};
bool ist_anbieter(std::string_view text);

// ---------------------------------------------------------------- model key and order

// Version numbers (digit runs of at most five), size tier (-1 to 3) and date (largest run of six
// or more digits). Compared field by field; a prefix list of numbers is the smaller one.
struct ModellRang {
    std::vector<uint32_t> zahlen;
    int32_t stufe = 2;
    uint32_t datum = 0;
    auto operator<=>(const ModellRang&) const = default;
};
ModellRang modell_stufe_erkennen(std::string_view name);
// One of the words equals a whole token of the (already lower-cased) name.
bool modell_hat_wort(std::string_view name_klein, std::initializer_list<std::string_view> woerter);
// a goes before b in the model order (a's key is greater).
bool modelle_vergleichen(std::string_view a, std::string_view b);
// The same, but a name containing "imagine" goes first.
bool bildmodelle_vergleichen(std::string_view a, std::string_view b);
// Stable sort into the model order.
void modelle_ordnen(std::vector<std::string>& namen);

// ---------------------------------------------------------------- provider model lists

std::vector<std::string> eingebaute_modelle(std::string_view anbieter);
// Lower-cased, "." "_" ":" written as "-".
std::string modellname_normalisieren(std::string_view name);
// claude: only haiku, sonnet and opus names; claude and xai: one name per normalised form.
std::vector<std::string> modelle_sichten(std::vector<std::string> namen, std::string_view anbieter);
// Sorted into the model order, thinned for claude and xai.
std::vector<std::string> modelle_aufbereiten(std::string_view anbieter, std::vector<std::string> liste);
// The main user's stored list, else the live list when not empty, else the built-in one; prepared
// and never empty. Reads the settings through the caller's locked connection.
std::vector<std::string> modelle_fuer_anbieter(SQLite::Database& verbindung, std::string_view anbieter);

// ---------------------------------------------------------------- readers of model lists

// The text ids of the objects of a JSON array, in order.
std::vector<std::string> ids_aus_daten(const nlohmann::json& daten);
// The same, each without its leading "models/" prefixes.
std::vector<std::string> ids_aus_daten_gekuerzt(const nlohmann::json& daten);
struct ModellEintrag {
    std::string id;
    std::string anzeige;
};
// The engine's "/v1/models" answer narrowed by its load marks, test models and duplicates dropped.
std::vector<ModellEintrag> engine_modelle_lesen(const nlohmann::json& antwort);
bool ist_testmodell(std::string_view name);
// Drops embedding, speech, image, moderation and other non-chat models.
std::vector<std::string> nur_chatmodelle(std::vector<std::string> namen);
// A plain name dropped beside its quantised variant; one name per case-insensitive form.
std::vector<std::string> engine_liste_bereinigen(const std::vector<std::string>& namen);

// ---------------------------------------------------------------- engine load options

// No bf16, f16, fp16, q8 or f32 in the name (any case).
bool ist_quantisiert(std::string_view name);
// "Q4" ... of the first quantisation token of the name, when it is a Q level.
std::optional<std::string> stufe_aus_modell(std::string_view name);
// "alle" or an array of distinct bus numbers; throws 400 engine_karten.
nlohmann::json karten_pruefen(const nlohmann::json& wert);

} // namespace modelle
