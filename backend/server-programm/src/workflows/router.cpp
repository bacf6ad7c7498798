// The route table of the workflow module.
#include "http/http.hpp"
#include "workflows/api_intern.hpp"
#include "workflows/workflows.hpp"

namespace workflows {

http::Router router(AuftragSenden senden) {
    http::Router r;
    // Routes that run git, start a run or abort answers wait on children and locks: the worker pool.
    const http::RoutenOptionen blockierend{.blockierend = true};
    auto mit_senden =
        [senden](http::Antwort (*h)(http::Anfrage&, ereignisse::ServerZustand&, const AuftragSenden&)) {
            return [senden, h](http::Anfrage& a, ereignisse::ServerZustand& z) { return h(a, z, senden); };
        };
    r.route("GET", "/api/v1/agenten-typen", agenten_typen_liste);
    r.route("POST", "/api/v1/agenten-typen", agenten_typ_anlegen);
    r.route("PATCH", "/api/v1/agenten-typen/{id}", agenten_typ_aendern);
    r.route("DELETE", "/api/v1/agenten-typen/{id}", agenten_typ_loeschen);
    r.route("GET", "/api/v1/projekte/{id}/workflows", workflows_liste);
    r.route("PUT", "/api/v1/projekte/{id}/workflows/{name}", workflow_speichern);
    r.route("DELETE", "/api/v1/projekte/{id}/workflows/{name}", workflow_loeschen);
    r.route("POST", "/api/v1/projekte/{id}/workflows/{name}/start", mit_senden(starten), blockierend);
    r.route("POST", "/api/v1/workflow-pruefen", workflow_pruefen);
    r.route("GET", "/api/v1/workflow-laeufe", laeufe_liste);
    r.route("GET", "/api/v1/workflow-laeufe/{id}", lauf_anzeigen);
    r.route("POST", "/api/v1/workflow-laeufe/{id}/stopp", lauf_stopp_posten, blockierend);
    r.route("POST", "/api/v1/workflow-schritte/{id}/stopp", schritt_stopp_posten, blockierend);
    r.route("GET", "/api/v1/zweige", zweige_zeigen);
    r.route("POST", "/api/v1/zweige/aufraeumen", zweige_aufraeumen_posten, blockierend);
    r.route("GET", "/api/v1/zweige/{id}", zweig_zeigen, blockierend);
    r.route("POST", "/api/v1/zweige/{id}/zusammenfuehren", zweig_zusammenfuehren, blockierend);
    r.route("POST", "/api/v1/zweige/{id}/verwerfen", zweig_verwerfen, blockierend);
    r.route("POST", "/api/v1/webhook/{id}/{geheimnis}", mit_senden(webhook_starten), blockierend);
    return r;
}

} // namespace workflows
