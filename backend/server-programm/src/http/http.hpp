#pragma once
// The HTTP surface: request and answer values, the router with path parameters and request
// layers, and the listener. Only http.cpp knows the network library.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace ereignisse {
class ServerZustand;
}

namespace http {

using Kopfzeilen = std::vector<std::pair<std::string, std::string>>;

struct Anfrage {
    std::string methode;   // "GET", "POST" ...
    std::string pfad;      // path as sent (percent-encoded), without the query
    std::string abfrage;   // query without '?'
    Kopfzeilen kopfzeilen; // names in lower case
    std::string koerper;
    // Routes that take their body as a file: the temporary file holding it (`koerper` stays
    // empty). The handler may move it away; what is left is removed after the answer.
    std::filesystem::path koerper_datei;
    std::string peer;  // IP address of the TCP peer
    uint16_t port = 0; // local port the request came in on
    // The body was over the route's limit and was not read (routes that asked for it, see
    // RoutenOptionen::zu_gross_weiterreichen); `koerper` is empty.
    bool koerper_zu_gross = false;
    std::unordered_map<std::string, std::string> parameter; // decoded path parameters

    // Value of the first header of that name (name in lower case), or nullptr.
    const std::string* kopf(std::string_view name) const;
    // Path parameter by name; empty when the route has none of that name.
    const std::string& param(const std::string& name) const;
};

// A streamed answer body (server-sent events), written on the I/O threads: no thread waits for it.
// The connection asks for pieces whenever the previous ones are on the wire; when none is ready it
// asks to be woken and meanwhile writes a comment line (":\n\n") after each `takt` of silence.
class Strom {
  public:
    virtual ~Strom() = default;
    enum class Stand { teil, warten, ende };
    // The next piece into `teil` (teil), nothing ready now (warten), or the end of the body.
    virtual Stand naechstes(std::string& teil) = 0;
    // Calls `wecker` once, from any thread, as soon as naechstes may give something new; at once
    // when it already may. A later call replaces a wake-up not yet called.
    virtual void wecken(std::function<void()> wecker) = 0;
    // Silence after which a comment line keeps proxies from closing the stream.
    virtual std::chrono::milliseconds takt() const { return std::chrono::seconds(15); }
    // Asked after the end: the error the body broke off with. The connection then closes without
    // the body's last chunk, so the client sees a broken body and not a complete one.
    virtual std::optional<std::string> abbruch() const { return std::nullopt; }
};

// The sending side of an open WebSocket link: any thread may queue text frames or close it.
class WsAusgang {
  public:
    virtual ~WsAusgang() = default;
    // Queues one text frame without waiting; false once the link has ended, or when the frame would
    // take the bytes waiting for the peer past the partner's limit (then it is dropped).
    virtual bool senden(std::string text) = 0;
    // Sends a close frame (after what is queued) and ends the link.
    virtual void schliessen() = 0;
    // The same with a status code and a reason the peer acts on.
    virtual void schliessen(uint16_t code, std::string grund) = 0;
};

// A route's side of a WebSocket link. Its calls come one after another on the I/O threads, so a
// message is handled before the next frame is read.
class WsPartner {
  public:
    virtual ~WsPartner() = default;
    // The link stands; `ausgang` stays valid for the link's life.
    virtual void offen(std::shared_ptr<WsAusgang> ausgang) = 0;
    // One text frame; other data frames are not handed on.
    virtual void text(std::string nachricht) = 0;
    // After each ping the link sent (the first one at once).
    virtual void takt() {}
    // The link ended (close frame, end of stream, failed read or write); called once.
    virtual void ende() = 0;
    virtual std::chrono::milliseconds ping_takt() const { return std::chrono::seconds(20); }
    // Largest accepted message and frame.
    virtual size_t nachricht_max() const { return 96u * 1024 * 1024; }
    // The most bytes queued for the peer at once; a send past it fails as on an ended link.
    virtual size_t ausgang_max() const { return 64u * 1024 * 1024; }
};

struct FertigeAntwort;

// A body sent from an open file: `laenge` bytes from `anfang`. The connection reads it piece by
// piece on the worker pool while it writes the piece before, so no I/O thread waits for the disk
// and the file never sits whole in memory. The descriptor is closed with the last holder.
struct DateiTeil {
    int fd = -1;
    uint64_t anfang = 0;
    uint64_t laenge = 0;
    // Whatever must live as long as the body is being sent (a download slot, say).
    std::shared_ptr<void> halter;
    DateiTeil() = default;
    ~DateiTeil();
    DateiTeil(const DateiTeil&) = delete;
    DateiTeil& operator=(const DateiTeil&) = delete;
};

struct Antwort {
    uint16_t status = 200;
    Kopfzeilen kopfzeilen;
    std::string koerper;
    // A streamed body: sent with chunked encoding after the head; the connection closes after it.
    std::shared_ptr<Strom> strom;
    // Given to a WebSocket upgrade request: the connection switches to the WebSocket protocol and
    // hands the link to this partner (status and body are then not used). A request that is not an
    // upgrade gets 400.
    std::shared_ptr<WsPartner> websocket;
    // An answer built once for many requests: when set, the connection writes its bytes as they
    // stand and status, head lines and body above are not used.
    std::shared_ptr<const FertigeAntwort> fertig;
    // A body from a file, sent with its length after the head (status and head lines above apply).
    std::shared_ptr<DateiTeil> datei;
    // Work of the route that goes on once this answer has been handed to the connection: on the
    // worker thread that ran a blocking route, so that a streamed answer's producer needs no thread
    // (and no wake-up) of its own; from any other route on the worker pool.
    std::function<void()> danach;

    const std::string* kopf(std::string_view name) const;
    void kopf_setzen(std::string name, std::string wert);

    static Antwort text(uint16_t status, std::string text);
    // Compact JSON with content type application/json.
    static Antwort json(const nlohmann::json& wert, uint16_t status = 200);
    static Antwort leer(uint16_t status);
};

// An answer with its head and body as they go on the wire to a connection that stays open.
// A connection that closes after it gets the same answer built from the fields.
struct FertigeAntwort {
    uint16_t status = 200;
    Kopfzeilen kopfzeilen;
    std::string koerper;
    std::string draht;
    size_t kopf_laenge = 0; // what a HEAD request gets
};
std::shared_ptr<const FertigeAntwort> fertig_bauen(Antwort antwort);

// Percent-decodes a path segment or query component; nullopt when an escape is malformed.
std::optional<std::string> prozent_dekodieren(std::string_view text, bool plus_als_leer = false);
// Parses a query string into its decoded pairs (malformed pairs are skipped).
std::vector<std::pair<std::string, std::string>> abfrage_paare(std::string_view abfrage);

// Whether the content type is application/json or application/<subtype>+json (parameters allowed).
bool json_inhaltstyp(const Anfrage& anfrage);
// The body as JSON: 415 without a JSON content type, then the strict reading of lib::json_lesen
// (400 for malformed JSON). Thrown as lib::TextFehler.
nlohmann::json json_koerper(const Anfrage& anfrage);

// A record read from a JSON body: each field with its type and whether it must be given.
enum class Art { text, ganzzahl, wahr, objekt, liste, beliebig };
enum class Pflicht { ja, optional, vorgabe };
struct Feld {
    const char* name;
    Art art;
    Pflicht pflicht;
    // What an absent field with Pflicht::vorgabe takes.
    std::variant<std::monostate, bool, int64_t, std::string_view> vorgabe = {};
    // A second key under which the field is also read; giving both is a duplicate.
    const char* auch = nullptr;
};
// Reads the body into the record `satz` (the name in the refusal texts) with plain-text refusals
// that come before the handler does anything: 415 without a JSON content type, 400 for malformed
// JSON (also nested deeper than 128 levels, or a positional array longer than the record), 422
// for a value that does not fit (not an object or array, a field missing, mistyped or named twice,
// an integer beyond 64 bits, a positional array too short). Keys that are no field are skipped. The
// result holds the given fields only: absent and null optional fields are left out, absent fields
// with a default take it; a field read under its second key stands under its own name.
nlohmann::json satz_lesen(const Anfrage& anfrage, std::string_view satz, std::initializer_list<Feld> felder);
nlohmann::json satz_lesen(const Anfrage& anfrage, std::string_view satz, std::span<const Feld> felder);

using Handler = std::function<Antwort(Anfrage&, ereignisse::ServerZustand&)>;
using Weiter = std::function<Antwort(Anfrage&)>;
using Schicht = std::function<Antwort(Anfrage&, const Weiter&)>;

struct RoutenOptionen {
    // The handler may wait (hashing, child programs, outbound I/O, folder walks): it runs on the
    // worker pool instead of the I/O thread.
    bool blockierend = false;
    size_t koerper_grenze = 2 * 1024 * 1024;
    // The body is written to a temporary file while it arrives instead of being held in memory.
    bool koerper_als_datei = false;
    // A body over the limit is answered 413 with this plain text instead of the JSON error.
    const char* zu_gross_text = nullptr;
    // A body over the limit is not refused by the connection: the request reaches the layers and
    // the route without it (Anfrage::koerper_zu_gross), and the connection closes after the answer.
    bool zu_gross_weiterreichen = false;
};
// Options chosen by the request's first host header instead of its path (a host that a layer
// serves on its own); nothing: by the path.
using HostOptionen = std::function<std::optional<RoutenOptionen>(std::string_view host)>;

// Routes by method and path pattern. Pattern segments are literal, "{name}" or a trailing
// "{*name}"; a literal segment wins over a parameter. HEAD is served by GET. A known path asked
// with another method gets 405. Unknown paths go to the fallback (404 when none).
class Router {
  public:
    Router();
    ~Router();
    Router(Router&&) noexcept;
    Router& operator=(Router&&) noexcept;

    // methoden: one method or several separated by ',' ("GET,POST").
    Router& route(std::string_view methoden, std::string_view muster, Handler handler,
                  RoutenOptionen optionen = {});
    // Union of both route sets; a pair of path and method registered twice is a programming error.
    Router& einbinden(Router&& anderer);
    Router& rueckfall(Handler handler, RoutenOptionen optionen = {});
    // Wraps everything registered so far and everything after; later layers see requests first.
    Router& schicht(Schicht schicht);
    // Options by host name, asked before the path; a later call replaces an earlier one.
    Router& host_optionen(HostOptionen wahl);

    // What the connection must know before it reads the body.
    RoutenOptionen optionen_fuer(std::string_view methode, std::string_view pfad,
                                 std::string_view host = {}) const;
    // Runs layers, route or fallback. Errors thrown by handlers become answers.
    Antwort bearbeiten(Anfrage& anfrage, ereignisse::ServerZustand& zustand) const;

  private:
    struct Knoten;
    struct Treffer;
    std::unique_ptr<Knoten> wurzel_;
    Handler rueckfall_;
    RoutenOptionen rueckfall_optionen_;
    std::vector<Schicht> schichten_;
    HostOptionen host_optionen_;

    const Treffer* finden(std::string_view pfad, std::unordered_map<std::string, std::string>* parameter,
                          const Knoten** knoten) const;
    Antwort innen(Anfrage& anfrage, ereignisse::ServerZustand& zustand) const;
};

// Turns an exception thrown inside a handler into the answer the client gets.
Antwort ausnahme_antwort(std::exception_ptr fehler);

// Answers GET and HEAD with the file named by the request path below the folder (a folder path
// answers its index.html); a path that leaves the folder counts as missing. `praefix` is cut
// from the request path first. nullopt when the file is missing.
std::optional<Antwort> statische_datei(const std::filesystem::path& ordner, std::string_view praefix,
                                       const Anfrage& anfrage);
// One file, with conditional requests.
std::optional<Antwort> datei_antwort(const std::filesystem::path& datei, const Anfrage& anfrage);
// One file streamed from disk (a DateiTeil body) with content type, "accept-ranges: bytes" and its
// length: the whole file (200), or one byte range of the `range` header (206 with content-range).
// A range outside the file answers 416 with "content-range: bytes */<size>", several ranges 416
// "Cannot serve multipart range requests". nullopt when it is missing or no regular file.
std::optional<Antwort> datei_strom(const std::filesystem::path& datei, const Anfrage& anfrage);
// Adds cache-control "no-cache" to a 2xx answer that has no cache-control.
Antwort kein_cache(Antwort antwort);
// Content type by file extension.
const char* inhaltstyp(const std::filesystem::path& datei);

// A bound TCP listener; binding happens before the database is opened.
class Lauscher {
  public:
    ~Lauscher();
    Lauscher(Lauscher&&) noexcept;
    // Binds the address text ("127.0.0.1:3040", "0.0.0.0:3040", "localhost:3040").
    // On failure: the error text of the last attempt.
    static std::variant<Lauscher, std::string> binden(const std::string& adresse);
    uint16_t port() const;

    // Serves the router with one I/O thread per core until beenden() is called.
    void bedienen(const Router& router, ereignisse::ServerZustand& zustand, unsigned threads = 0);
    void beenden();

    struct Innen;

  private:
    explicit Lauscher(std::unique_ptr<Innen> innen);
    std::unique_ptr<Innen> innen_;
};

} // namespace http
