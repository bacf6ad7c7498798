#pragma once
// The tool step's share in result delivery: the publish tool and the files a call produced.
#include <string_view>

#include <nlohmann/json.hpp>

#include "agent/lauf.hpp"
#include "ergebnisse/ergebnisse.hpp"
#include "werkzeuge/werkzeuge.hpp"

namespace agent {

// The run as result delivery sees it.
ergebnisse::Laufbezug laufbezug(const LaufKontext& k, const werkzeuge::Werkzeugumgebung& umgebung);
// `artefakt_veroeffentlichen`, run by the step itself; nothing for other names.
std::optional<WerkzeugErgebnis> veroeffentlichen_schritt(const LaufKontext& k,
                                                         const werkzeuge::Werkzeugumgebung& umgebung,
                                                         const modelle::WerkzeugAnfrage& aufruf);
// `kontext_stand` and `kontext_verdichten` through the chat services' hook; nothing for other names.
std::optional<WerkzeugErgebnis> kontext_schritt(const LaufKontext& k, const modelle::WerkzeugAnfrage& aufruf);
// After a successful call: the files it wrote become result versions. Failures only reach
// standard error; the call's result stays as it is.
void laufdateien_veroeffentlichen(const LaufKontext& k, const werkzeuge::Werkzeugumgebung& umgebung,
                                  std::string_view name, const nlohmann::json& args,
                                  std::string_view ergebnis, bool fehler);

} // namespace agent
