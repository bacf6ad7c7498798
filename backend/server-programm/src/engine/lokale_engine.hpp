#pragma once
// Local engine control: whether an account may use the engine on its own PC, the released local
// model rows and their catalogue entries.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/db.hpp"

namespace lokale_engine {

// The owner, or an unlocked account holding the right "engine.lokal"; false on database errors.
bool engine_lokal_erlaubt(db::Datenbank::Sperre& db, const std::string& konto_id);

struct LokalesModell {
    std::string id;
    std::string anzeige;
    bool standard = false;
    bool frei = false;
    std::optional<double> ppl, pp, tg;
};
// Every row of `lokale_modelle`, the default first, then by order and id; empty on database errors.
std::vector<LokalesModell> modelle_lesen(db::Datenbank::Sperre& db);
// The local engine state the desktop app reported last for the key; none while no app reports.
std::optional<nlohmann::json> stand_lesen(const std::string& schluessel);
// Takes over the app's report "lokale_engine.stand" of the account (state, reason, progress,
// card, models) for its model download view.
void stand_uebernehmen(const std::string& konto_id, const nlohmann::json& meldung);
// One catalogue entry per released row, in row order.
std::vector<nlohmann::json> katalog_lokal(const std::vector<LokalesModell>& zeilen, bool erlaubt,
                                          const std::optional<nlohmann::json>& stand,
                                          const nlohmann::json& namen, const nlohmann::json& zeilen_texte);

} // namespace lokale_engine
