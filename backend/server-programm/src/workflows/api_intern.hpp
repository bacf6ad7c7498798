#pragma once
// The route handlers of the module, gathered into one table by router.cpp.
#include <string>

#include "http/http.hpp"
#include "workflows/workflows.hpp"

namespace workflows {

// The signed-in account's id; throws the session check's refusal.
std::string konto_pruefen(const http::Anfrage& anfrage, ereignisse::ServerZustand& zustand);

// Definitions, their check, and the two ways of starting a run.
http::Antwort workflows_liste(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand);
http::Antwort workflow_speichern(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand);
http::Antwort workflow_loeschen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand);
http::Antwort workflow_pruefen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand);
http::Antwort starten(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand,
                      const AuftragSenden& senden);
http::Antwort webhook_starten(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand,
                              const AuftragSenden& senden);

// Runs and their stops.
http::Antwort laeufe_liste(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand);
http::Antwort lauf_anzeigen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand);
http::Antwort lauf_stopp_posten(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand);
http::Antwort schritt_stopp_posten(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand);

// Run branches.
http::Antwort zweige_zeigen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand);
http::Antwort zweige_aufraeumen_posten(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand);
http::Antwort zweig_zeigen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand);
http::Antwort zweig_verwerfen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand);
http::Antwort zweig_zusammenfuehren(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand);

// Agent types.
http::Antwort agenten_typen_liste(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand);
http::Antwort agenten_typ_anlegen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand);
http::Antwort agenten_typ_aendern(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand);
http::Antwort agenten_typ_loeschen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand);

} // namespace workflows
