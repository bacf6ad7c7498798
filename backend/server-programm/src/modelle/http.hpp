#pragma once
// The one outbound HTTP client of the provider requests: a shared connection cache, a connect
// limit of 15 s, certificate checks on, no redirects, and streamed bodies read piece by piece.
#include <chrono>
#include <functional>
#include <map>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace modelle {

// Response headers by lower-case name; a repeated header keeps its last value.
using Kopfzeilen = std::map<std::string, std::string>;

struct HttpAnfrage {
    std::string methode = "POST";
    std::string url;
    std::vector<std::pair<std::string, std::string>> kopf;
    std::string koerper;
    // Only `http_holen`: follow up to 10 redirects, from an https address to https only (downloads
    // from a publisher's host that hands out the file elsewhere).
    bool umleitungen_folgen = false;
    // Only `http_holen`: no proxy from the environment, and the address actually connected must
    // not be internal (lib::adresse_intern: loopback, private, link-local, multicast, unspecified
    // and their IPv4-mapped forms); such a connection is dropped before the request is sent.
    bool ohne_proxy = false;
    bool intern_sperren = false;
};

// Called once with the status and the headers before the first body piece; returning false
// ends the transfer without error.
using KopfEmpfang = std::function<bool(long status, const Kopfzeilen& kopf)>;
// Called per body piece; returning false ends the transfer without error.
using StueckEmpfang = std::function<bool(std::string_view stueck)>;

enum class HttpAusgang {
    fertig,      // the body ended, or a receiver ended the transfer
    netz_fehler, // no response head: connection, TLS or name resolution failed
    lese_fehler, // the body broke off after the head
    still,       // no body piece within the idle limit
    gestoppt,    // the stop token was triggered
};

struct HttpErgebnis {
    HttpAusgang ausgang = HttpAusgang::fertig;
    std::string fehler; // the client's error text for netz_fehler and lese_fehler
};

// Sends the request and streams the answer into the two receivers. The idle limit applies to
// every wait for a body piece once the head is there; a stop aborts the transfer at once.
// Throws std::runtime_error("HTTP-Client") when the client cannot be built.
HttpErgebnis http_streamen(const HttpAnfrage& anfrage, const KopfEmpfang& kopf, const StueckEmpfang& stueck,
                           std::chrono::milliseconds leerlauf, std::stop_token stopp);

// One short request whose whole answer is read: model lists, relay lists, local servers.
struct HttpHolen {
    enum class Ausgang { fertig, netz_fehler, lese_fehler, zu_gross };
    Ausgang ausgang = Ausgang::fertig;
    long status = 0;
    std::string koerper;
    std::string fehler; // the client's error text when not fertig
};
// GET (or the request's method) through the shared client with a limit for the whole request and a
// cap on the body; a body beyond the cap ends the transfer as zu_gross. Never throws.
HttpHolen http_holen(const HttpAnfrage& anfrage, std::chrono::milliseconds grenze,
                     size_t koerper_max = 8 * 1024 * 1024);

// Time limits of the model calls, process-wide; tests shorten them.
struct Zeitgrenzen {
    std::chrono::milliseconds leerlauf{600000};       // per wait for a body piece
    std::chrono::milliseconds bruecke_fehler{10000};  // per piece of a bridge error body
    std::chrono::milliseconds befehl_gesamt{7200000}; // a whole command-line model run
};
Zeitgrenzen& zeitgrenzen();

// Collects the pieces of a streamed body and hands out its complete lines (without the line feed).
class ZeilenPuffer {
  public:
    enum class Stand { weiter, beendet, zu_lang };
    explicit ZeilenPuffer(size_t max) : max_(max) {}
    // `zeile` returns false to end the stream (beendet); an unfinished rest longer than the cap
    // gives zu_lang.
    Stand stueck(std::string_view daten, const std::function<bool(std::string_view)>& zeile);
    void leeren() { puffer_.clear(); }

  private:
    std::string puffer_;
    size_t max_;
};

} // namespace modelle
