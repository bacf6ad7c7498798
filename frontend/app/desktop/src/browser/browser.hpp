// The agent browser window: a process of its own (`--browser`) that shows one web view, takes one JSON
// command a line on standard input and answers one JSON line each on standard output. Every request of
// its web view goes through a proxy on loopback that refuses targets in the PC's own network.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

struct sockaddr;

namespace desktop::browser {

inline constexpr std::string_view GESPERRT = "Gesperrt: Adresse im eigenen Netz (Schutz eigenes Netz).";

// The mode: runs the window until it is closed or standard input ends (exit code 0); 1 with a line on
// standard error when the web view cannot be built.
int browser_modus();

// The exceptions of the own-network guard from a text such as ZELTA_NETZ_AUSNAHMEN: split at commas
// and blanks, empty pieces dropped.
std::vector<std::string> ausnahmen_aus_text(std::string_view text);

// Whether the web view must not load this address: schemes other than http, https, data and
// about:blank, and http(s) hosts that name the PC or its own network in any spelling the web view
// reads as such (localhost, 127.1, 0x7f.0.0.1, 2130706433, [::ffff:127.0.0.1] …). Names are not
// resolved here: the proxy checks what they resolve to.
bool eigenes_netz_gesperrt(std::string_view adresse, const std::vector<std::string>& ausnahmen);

// The page scripts; `ziel` and `text` are written into them as JSON text literals.
std::string lese_skript();
std::string tipp_skript(const std::string& ziel, const std::string& text);
std::string klick_skript(const std::string& ziel);

// The id of a command line: its `id` when that is a non-negative whole number, else 0.
uint64_t befehl_id(const nlohmann::json& befehl);

// The proxy every request of the web view passes. It resolves the target's name and refuses it when
// any of its addresses lies in the own network and neither the name, host:port nor the address is an
// exception. Runs on threads of its own until it is destroyed.
class NetzProxy {
  public:
    explicit NetzProxy(std::vector<std::string> ausnahmen);
    ~NetzProxy();
    NetzProxy(const NetzProxy&) = delete;
    NetzProxy& operator=(const NetzProxy&) = delete;

    // Binds 127.0.0.1 on a port the system picks; false when that fails.
    bool starten();
    uint16_t port() const { return port_; }

  private:
    struct Innen;
    Innen* innen_;
    uint16_t port_ = 0;
};

} // namespace desktop::browser
