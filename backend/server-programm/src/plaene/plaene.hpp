#pragma once
// Plans: plan artefacts (artefacts with a document "kopf" in their collection "plan") and their
// steps (collection "schritte"); so far the reading a compaction needs for the plans' short status.
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/db.hpp"

namespace plaene {

// The names of the plan artefacts the account may see (its own, those shared with it, all for the
// owner), in byte order; empty on a database error. Takes the lock itself.
std::vector<std::string> plaene_auflisten(db::Datenbank& datenbank, const std::string& konto_id);

struct Artefakt {
    std::string id, konto_id;
};
// The artefact of the name, or the German error text. Takes the lock itself.
std::variant<Artefakt, std::string> artefakt_nach_name(db::Datenbank& datenbank, const std::string& name);

struct DatenEintrag {
    std::string doc_id;
    nlohmann::json wert; // null when the stored text is not JSON
};
// The documents of one collection in doc_id order; empty on a database error. Takes the lock itself.
std::vector<DatenEintrag> sammlung_lesen(db::Datenbank& datenbank, const std::string& artefakt_id,
                                         const std::string& sammlung);

// The short status of every plan that concerns an agent: with plan areas the steps of those areas,
// without them the plans whose name (3 characters or more) its instruction mentions; per plan the
// done count and up to `offen_max` open steps. Nothing when no plan qualifies. The caller must not
// hold the lock.
std::optional<std::string> plan_kurzstand(db::Datenbank& datenbank, const std::string& konto_id,
                                          const std::vector<std::string>& bereiche,
                                          const std::string& auftrag, size_t offen_max);

} // namespace plaene
