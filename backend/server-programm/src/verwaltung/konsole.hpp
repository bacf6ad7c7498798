#pragma once
// What the console's route files share: access classes, request records and query strings.
#include "verwaltung/verwaltung.hpp"

#include "ereignisse/ereignisse.hpp"
#include "http/http.hpp"
#include "lib/lib.hpp"

#include <initializer_list>
#include <map>
#include <memory>

namespace verwaltung::konsole {

using DienstePtr = std::shared_ptr<const Dienste>;

// Signed in with the role "staff"; the main-user flag alone does not pass.
Anrufer staff(const Dienste& d, const http::Anfrage& anfrage, ereignisse::ServerZustand& zustand);
// Staff, or an account holding the right (general target), asked on the locked connection.
void staff_oder_recht(const Anrufer& wer, SQLite::Database& verbindung, const char* recht);

// The options of every console route: a body over the limit is refused with the standard text.
inline const http::RoutenOptionen OPTIONEN{.zu_gross_text =
                                               "Failed to buffer the request body: length limit exceeded"};

// The named query parameters (others skipped); a name given twice is refused with 400.
std::map<std::string, std::string> abfrage(const http::Anfrage& anfrage,
                                           std::initializer_list<const char*> namen);
// A nullable text column as JSON: null for NULL.
nlohmann::json text_oder_null(const SQLite::Column& spalte);

// A staff sign-in, or a staff token (Bearer "zxst_…") whose label admits the route's word; the
// acting account's id.
std::string staff_zugang(const Dienste& d, const http::Anfrage& anfrage, ereignisse::ServerZustand& zustand,
                         std::string_view wort);

// A console handler bound to the services for the router.
using Handler = http::Antwort (*)(const DienstePtr&, http::Anfrage&, ereignisse::ServerZustand&);
inline http::Handler mit(const DienstePtr& d, Handler h) {
    return [d, h](http::Anfrage& a, ereignisse::ServerZustand& z) { return h(d, a, z); };
}

// The route tables of the console's files, in the order of registration.
void konten_routen(http::Router& r, const DienstePtr& d);
void token_routen(http::Router& r, const DienstePtr& d);
void zugang_routen(http::Router& r, const DienstePtr& d);
void pool_routen(http::Router& r, const DienstePtr& d);

} // namespace verwaltung::konsole
