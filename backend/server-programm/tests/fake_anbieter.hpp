#pragma once
// Fake model providers on 127.0.0.1 for the model-call tests: an HTTP/1.1 server that records
// every request and answers with scripted (streamed) responses, and helpers that write
// OpenAI-compatible and Anthropic server-sent event bodies.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "test_hilfen.hpp"

namespace test {

struct AufgezeichneteAnfrage {
    std::string methode;
    std::string ziel;
    std::map<std::string, std::string> kopf; // lower-case names
    std::string koerper;
};

// The text of the last user message of an OpenAI-compatible request (empty without one).
std::string letzte_frage(const AufgezeichneteAnfrage& anfrage);

// One scripted response: status, headers and body pieces sent as chunks of their own.
struct Skript {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> kopf;
    std::vector<std::string> stuecke;
    std::chrono::milliseconds pause{0}; // before each piece
    bool offen_halten = false;          // after the pieces: keep the connection open, send nothing
    bool abbrechen = false;             // after the pieces: close without the body's last chunk
    bool halten = false;                // before answering: wait until freigeben()
};

class FakeAnbieter {
  public:
    FakeAnbieter();
    ~FakeAnbieter();
    FakeAnbieter(const FakeAnbieter&) = delete;
    FakeAnbieter& operator=(const FakeAnbieter&) = delete;

    uint16_t port() const { return port_; }
    std::string basis() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // Responses in order; the last one serves every further request.
    void antworten(std::vector<Skript> skripte);
    // Responses in order for the requests naming this model (several agents talking at once each
    // get their own script); the last one serves every further request of that model.
    void antworten_fuer(const std::string& modell, std::vector<Skript> skripte);
    // Every further request answered by what the function makes of it (agents asked at once get
    // answers of their own whatever order they arrive in); before the scripts above.
    void antworten_mit(std::function<Skript(const AufgezeichneteAnfrage&)> bauen);
    std::vector<AufgezeichneteAnfrage> anfragen();
    // Requests being answered right now, and the most there ever were at once.
    int offen();
    int offen_max();
    // Connections accepted so far (a client that keeps its connection alive opens one).
    int verbindungen();
    // Lets held requests answer.
    void freigeben();

  private:
    void annehmen();
    void bedienen(int fd);
    void schliessen(int fd);

    int lausch_fd_ = -1;
    uint16_t port_ = 0;
    std::thread annehmer_;
    std::mutex mutex_;
    std::condition_variable signal_;
    std::vector<std::thread> verbindungen_;
    std::vector<int> offene_fds_; // kept-alive connections, shut down at the end
    std::vector<Skript> skripte_;
    size_t naechstes_ = 0;
    std::map<std::string, std::pair<std::vector<Skript>, size_t>> je_modell_;
    std::function<Skript(const AufgezeichneteAnfrage&)> bauen_;
    std::vector<AufgezeichneteAnfrage> anfragen_;
    int offen_ = 0;
    int offen_max_ = 0;
    int angenommen_ = 0;
    bool frei_ = false;
    bool ende_ = false;
};

// A whole JSON answer in one piece with that status; `halten`: it waits until freigeben().
Skript json_skript(int status, std::string koerper, bool halten = false);
// "data: {json}\n\n" per chunk, then "data: [DONE]\n\n".
std::string sse_openai(const std::vector<nlohmann::json>& chunks, bool done = true);
// A streamed OpenAI-compatible answer of one text piece and its usage report.
Skript text_strom(const std::string& text, int tokens_ein, int tokens_aus);
// A streamed OpenAI-compatible answer asking for these tool calls (ids call_1, call_2, …), with a
// usage report.
Skript aufrufe_strom(const std::vector<std::pair<std::string, nlohmann::json>>& aufrufe);
// "event: {type}\ndata: {json}\n\n" per event.
std::string sse_anthropic(const std::vector<nlohmann::json>& ereignisse);

// The real server in the local deployment with account "a" (session token `token`) and the chat
// "c" on the provider "lokal", whose base address is the fake provider.
class LokalChatTest : public ServerTest {
  protected:
    FakeAnbieter fake;
    std::string token;

    void SetUp() override;
    // The server goes before the fake provider it may still be talking to.
    void TearDown() override { server.reset(); }
};

} // namespace test
