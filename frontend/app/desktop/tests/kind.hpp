// A child program of a window test: its standard input is written line by line, its standard output
// read line by line with a time limit, its standard error collected.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace desktop_test {

class Kind {
  public:
    // `umgebung`: the child's whole environment ("NAME=wert"); the program is looked up on this process's
    // PATH when it has no "/".
    Kind(const std::string& programm, const std::vector<std::string>& argumente,
         const std::vector<std::string>& umgebung);
    ~Kind();
    Kind(const Kind&) = delete;
    Kind& operator=(const Kind&) = delete;

    int pid() const { return pid_; }
    void schreiben(const std::string& zeile); // adds the line feed
    void eingabe_schliessen();
    // The next line of standard output, or none when none came within the time.
    std::optional<std::string> zeile(std::chrono::milliseconds frist = std::chrono::seconds(20));
    // The exit code when the child ends within the time.
    std::optional<int> ende(std::chrono::milliseconds frist = std::chrono::seconds(10));
    bool laeuft();
    std::string fehlerausgabe();

  private:
    int pid_ = -1;
    int ein_ = -1, aus_ = -1, fehler_ = -1;
    std::string puffer_, fehler_datei_;
    std::optional<int> code_;
};

// A TCP server on 127.0.0.1 on a port the system picks; each connection goes to `bedienen` on the
// server's one thread and is closed after it.
class LoopbackServer {
  public:
    // `port` other than 0 only inside a network namespace of the test's own, where no one else binds.
    explicit LoopbackServer(std::function<void(int fd)> bedienen, uint16_t port = 0);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;
    uint16_t port() const { return port_; }

  private:
    int fd_ = -1;
    uint16_t port_ = 0;
    std::thread faden_;
};

// Reads one HTTP request (head, and the body by its Content-Length) within 5 s; the head ends at
// `kopf_ende` ("\r\n\r\n" starts there), npos when none came.
std::string anfrage_lesen(int fd, size_t& kopf_ende);

} // namespace desktop_test
