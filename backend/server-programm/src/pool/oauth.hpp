#pragma once
// Keeping OAuth access of provider subscriptions usable: the stored token while it lives, else one
// renewal at the provider's token endpoint (one at a time per subscription), and storing an access.
#include <optional>
#include <string>
#include <variant>

#include "ereignisse/ereignisse.hpp"
#include "modelle/modelle.hpp"

namespace oauth {

struct KeinToken {};
struct Token {
    std::string wert;
};
struct Fehlschlag {
    std::string text;
};
using Erneuert = std::variant<KeinToken, Token, Fehlschlag>;

struct Endpunkt {
    std::string adresse;
    std::string client_id;
};
// The token endpoint of a provider whose access this server renews ("xai"); nothing for others.
std::optional<Endpunkt> token_endpunkt(const ereignisse::ServerZustand& zustand, const std::string& anbieter);
// The access token to send on the subscription: the stored one while it has more than two minutes
// to live, else a renewed one. Overlapping calls for one subscription renew once; the others wait
// and read what was stored, since a refresh token may be accepted only once.
Erneuert zugang_erneuern(const ereignisse::ServerZustand& zustand, const std::string& abo_id,
                         const std::string& anbieter);
// Right before a model call on a subscription: the token renewal puts the access token to use into
// the call (dropping the one it had); its failure is the call's failure, code zugang_ungueltig.
// Without a subscription nothing happens.
std::optional<modelle::ModellFehler> zugang_fuer_anfrage(const ereignisse::ServerZustand& zustand,
                                                         modelle::ModellZugang& zugang,
                                                         const std::optional<std::string>& abo_id);
// Seals and stores an access whose access_token and refresh_token are both non-blank texts; the
// failure text otherwise.
std::optional<std::string> zugang_speichern(const ereignisse::ServerZustand& zustand,
                                            const std::string& abo_id, const nlohmann::json& zugang);
// Takes tokens that the command-line program renewed in its credentials file (".credentials.json" in
// the subscription's folder) back into the stored access; nothing when they are the same, the file
// is missing or unreadable, or the stored access no longer holds the refresh token of `start_zugang`
// (the access text the run started with: a sign-in meanwhile wins). A failed store is written to
// standard error.
void zugang_abgleichen(const ereignisse::ServerZustand& zustand, const std::string& abo_id,
                       const std::string& ordner, const std::optional<std::string>& start_zugang);
// The reason phrase of an HTTP status ("Unauthorized"); "<unknown status code>" for others.
const char* status_grund(long status);
// Whether credentials may go to the address: https, or plain http to this machine only.
bool adresse_erlaubt(const std::string& adresse);

} // namespace oauth
