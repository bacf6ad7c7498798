#pragma once
// The tools of a chat as the user sees them (groups, labels, short descriptions) and as a model is
// offered them for one message (filters, keyword fit, on-demand tools, language-dependent names).
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "modelle/modelle.hpp"

namespace chats {

using WerkzeugDefinition = modelle::WerkzeugDefinition;

// --- Groups, labels, short descriptions ---

// Whether the tool (catalogue name or label) belongs to the group; tools without a row are "sonst".
bool werkzeug_gruppe_passt(std::string_view gruppe, std::string_view name);
// The group label in the language; an unknown id comes back as it is.
std::string gruppe_bezeichnung(std::string_view gruppe, std::string_view sprache);
// The one-line description of the table, else the catalogue description up to its first "." or "(",
// trimmed and cut to 90 characters.
std::string werkzeug_kurzbeschreibung(std::string_view name, std::string_view beschreibung,
                                      std::string_view sprache);
// The German label, or the English one for exactly "en"; a name without a row comes back unchanged.
std::string werkzeug_bezeichnung(std::string_view name, std::string_view sprache);
nlohmann::json werkzeuge_als_json(const std::vector<WerkzeugDefinition>& definitionen,
                                  std::string_view sprache);
nlohmann::json
gruppen_als_json(const std::vector<std::pair<std::string, std::vector<WerkzeugDefinition>>>& gruppen,
                 std::string_view sprache);
// The listing shown for every chat: {"gruppen": [...]} in the fixed group order, empty groups left out.
nlohmann::json werkzeug_gruppen_liste(std::string_view sprache);

// --- Filters of the send ---

// Without Main: "ausrollen" and the Main-only names go.
void main_werkzeuge_entfernen(std::vector<std::string>& namen, bool ist_main);
void ausrollen_entfernen(std::vector<std::string>& namen);
void projekt_anlegen_entfernen(std::vector<std::string>& namen);
// Keeps only shell, ablauf, aendern, schreiben and aenderungen_anwenden.
void schlanke_werkzeuge(std::vector<WerkzeugDefinition>& definitionen);
// Keeps the definitions whose name is one of the texts of the JSON list (other elements match nothing).
void werkzeuge_nach_liste(std::vector<WerkzeugDefinition>& definitionen, const nlohmann::json& liste);
// Appends every source definition except abos_stand and agenten_stand; the source is used up.
void stand_werkzeuge_weglassen(std::vector<WerkzeugDefinition>& quelle,
                               std::vector<WerkzeugDefinition>& ziel);

// --- Offer for one message ---

void rueckfrage_entfernen(std::vector<std::string>& namen, bool entfernen);
// Whether the tool fits the (already lower-cased) message.
bool werkzeug_passt(std::string_view text_klein, std::string_view name);
// Whether the text asks for a picture.
bool bild_wunsch(std::string_view text);
std::vector<std::string> werkzeuge_nach_stichworten(const std::vector<std::string>& namen,
                                                    std::string_view text);
bool engine_werkzeug_passt(std::string_view name, std::string_view text);

// werkzeug_suchen and werkzeug_nutzen, described in the language.
std::vector<WerkzeugDefinition> nachlade_werkzeuge(std::string_view sprache);
// The definitions under the names the model sees.
std::vector<WerkzeugDefinition> werkzeuge_bezeichnen(std::vector<WerkzeugDefinition> definitionen,
                                                     std::string_view sprache);

// What one message is offered: the loaded list and, in the on-demand and lean cases, the set the
// model can load through werkzeug_suchen.
struct AngebotEingaben {
    std::vector<std::string> kandidaten; // from the catalogue's choice for place and agent kind
    bool hat_agent = false;
    std::string agent_art;
    bool ist_main = false;
    bool ist_owner = false;
    bool oberster_staff_manager = false;
    bool nachlade_variante = false;
    bool schlank = false; // the lean case
    nlohmann::json lauf;
    std::string text;
    std::string sprache;
};
struct Angebot {
    std::vector<WerkzeugDefinition> geladen;
    std::vector<WerkzeugDefinition> nachladbar;
};
Angebot werkzeug_angebot(const AngebotEingaben& e);

} // namespace chats
