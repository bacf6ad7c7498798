// The tool context of an account outside a chat: what a request of the web interface hands to the
// tool executor when it runs a tool on the server itself.
#include <fmt/format.h>

#include "lib/lib.hpp"
#include "pool/pool.hpp"
#include "workflows/workflows.hpp"

namespace workflows {

namespace {

// The key of a sealed subscription access: `api_key`, else `access_token` of a JSON object, else
// the whole text when it is no JSON object.
std::string zugang_schluessel(const std::string& offen) {
    auto j = nlohmann::json::parse(offen, nullptr, false);
    if (j.is_discarded() || !j.is_object())
        return offen;
    for (const char* name : {"api_key", "access_token"})
        if (j.contains(name))
            return j[name].is_string() ? j[name].get<std::string>() : std::string();
    return {};
}

} // namespace

std::optional<werkzeuge::Bildmodell> bildmodell_waehlen(const ereignisse::ServerZustand& zustand,
                                                        const std::string& konto_id) {
    if (!zustand.schluessel)
        return std::nullopt;
    auto db = zustand.db();
    for (const char* anbieter : {"xai", "openai"}) {
        try {
            auto wahl = pool::abo_waehlen(db, konto_id, anbieter, zustand.konfig().art == "cloud");
            auto& s = db.sql("SELECT zugang FROM abos WHERE id=?1");
            s.bind(1, wahl.abo_id);
            if (!s.executeStep() || s.getColumn(0).isNull())
                continue;
            auto offen = geheim::oeffnen(*zustand.schluessel, s.getColumn(0).getString());
            if (!offen)
                continue;
            std::string schluessel = zugang_schluessel(*offen);
            if (schluessel.empty())
                continue;
            auto modell =
                db::einstellung_lesen(db.verbindung(), fmt::format("werkzeuge.bild_modell.{}", anbieter));
            if (modell && lib::trimmen(*modell).empty())
                modell.reset();
            return werkzeuge::Bildmodell{anbieter, modelle::anbieter_basis(db, anbieter),
                                         std::move(schluessel), modell.value_or("")};
        } catch (const std::exception&) {
            // No subscription of this provider for the account: the next one.
        }
    }
    return std::nullopt;
}

werkzeuge::Werkzeugumgebung suche_vorbereiten(const ereignisse::ServerZustand& zustand,
                                              const std::string& konto_id) {
    const auto& konfig = zustand.konfig();
    const auto wurzel = arbeitswurzel(zustand, konto_id);
    auto u = [&] {
        auto db = zustand.db();
        return werkzeuge::umgebung_bauen(db.verbindung(), konfig.art == "lokal", konto_id, wurzel,
                                         zustand.schluessel.get(), konfig.cloud.value_or(""));
    }();
    // Such a call runs on the server itself.
    u.ort.reset();
    u.bildmodell = bildmodell_waehlen(zustand, konto_id);
    return u;
}

} // namespace workflows
