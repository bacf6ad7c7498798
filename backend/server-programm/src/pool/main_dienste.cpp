// The pool's readers handed to the Main agent's subscriptions overview, which lies below the pool.
#include "main_agent/main_agent.hpp"
#include "pool/api_guthaben.hpp"
#include "pool/pool.hpp"

namespace pool {

main_agent::PoolDienste main_dienste() {
    main_agent::PoolDienste d;
    d.reihenfolge_lesen = [](db::Datenbank::Sperre& db) { return reihenfolge_lesen(db); };
    d.reset_und_rest = [](db::Datenbank::Sperre& db, const std::string& abo_id, const std::string& anbieter,
                          const std::string& art, std::optional<double> auslastung_7d,
                          const std::optional<std::string>& reset_7d_at, int64_t jetzt_ms) {
        AboRest r = abo_rest_berechnen(db, abo_id, anbieter, art, auslastung_7d, reset_7d_at, jetzt_ms);
        return std::pair{r.naechster_reset_ms, r.rest};
    };
    d.abo_waehlen = [](db::Datenbank::Sperre& db, const std::string& konto_id,
                       const std::string& anbieter) -> std::optional<std::string> {
        AboWahl w = abo_waehlen(db, konto_id, anbieter, true);
        if (w.abo_id.empty())
            return std::nullopt;
        return w.abo_id;
    };
    d.freigabe_pruefen = [](db::Datenbank::Sperre& db, const std::string& konto_id,
                            const std::string& anbieter) { return freigabe_pruefen(db, konto_id, anbieter); };
    d.verbrauch_ermitteln = [](db::Datenbank::Sperre& db, const std::string& abo_id,
                               std::chrono::system_clock::time_point jetzt) {
        return api_guthaben::verbrauch_ermitteln(db, abo_id, jetzt);
    };
    d.rang_in_liste = [](const std::vector<std::string>& liste, std::string_view name) {
        return start_stand::rang_in_liste(liste, name);
    };
    return d;
}

} // namespace pool
