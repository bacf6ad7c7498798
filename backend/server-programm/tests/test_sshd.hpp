#pragma once
// An sshd of the tests only, on a port of 127.0.0.1 with throwaway host and client keys: the worker
// node's place runs its commands through it with the real ssh client. One sshd in inetd mode serves
// each connection.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

#include "test_hilfen.hpp"
#include "werkzeuge/werkzeuge.hpp"

namespace test {

class Sshd {
  public:
    explicit Sshd(std::filesystem::path ordner) : dir(std::move(ordner)) {}
    ~Sshd();
    Sshd(const Sshd&) = delete;
    Sshd& operator=(const Sshd&) = delete;

    // Starts sshd (one allowed user, the one running the tests, key login only) and puts an "ssh"
    // first on PATH that knows its port and host key. Call it under ASSERT_NO_FATAL_FAILURE.
    void starten();
    // The access of the user running the tests with the client key ("client_key"; "fremd_key" is a
    // key the node does not know).
    werkzeuge::node::NodeUmgebung zugang(const std::string& ordner,
                                         const char* schluessel = "client_key") const;

    // Every remote line ssh was given, one a line, as sent.
    std::filesystem::path fernzeilen() const { return dir / "fernzeilen.log"; }
    // Every call of the sandbox stand-in: KVT_ARBEITSRAUM|KVT_EXTRA_PFADE|KVT_OBERPROJEKT|folder|command.
    std::filesystem::path sandkasten_log() const { return dir / "sandkasten.log"; }
    std::filesystem::path dir;
    std::string nutzer;
    uint16_t port = 0;

  private:
    std::optional<InetdDienst> dienst_;
    std::optional<UmgebungSetzen> pfad_;
};

} // namespace test
