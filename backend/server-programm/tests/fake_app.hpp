#pragma once
// A desktop app for tests: a real WebSocket client on loopback that greets and answers the
// server's commands on a thread of its own.
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "test_hilfen.hpp"

namespace test {

class FakeApp {
  public:
    // What the app sends back for a command (an array: several messages in order); nothing leaves it
    // unanswered.
    using Antworter = std::function<std::optional<nlohmann::json>(const nlohmann::json& befehl)>;
    // Connects, sends the hello and starts answering.
    FakeApp(uint16_t port, const std::string& token, const nlohmann::json& hallo, Antworter antworter);
    ~FakeApp();
    FakeApp(const FakeApp&) = delete;
    FakeApp& operator=(const FakeApp&) = delete;
    // Every message the server sent so far, in order, but for the run list ("lauf.liste") that a
    // main PC gets on its own after the greeting.
    std::vector<nlohmann::json> empfangen() const;
    // Every message, that one too.
    std::vector<nlohmann::json> alle() const;
    // Sends a message of the app's own (a report, a stop) from the answering thread, in order.
    void senden(nlohmann::json nachricht);
    // Ends the link at once (the app quits).
    void trennen();

    // A success reply to a command: its `id`, `typ` "antwort", `ok` true and the result's keys.
    static nlohmann::json erfolg(const nlohmann::json& befehl, nlohmann::json ergebnis);

  private:
    std::optional<AppVerbindung> verbindung_;
    Antworter antworter_;
    mutable std::mutex mutex_;
    std::vector<nlohmann::json> empfangen_;
    std::vector<nlohmann::json> ausgang_;
    std::atomic<bool> ende_{false};
    std::thread faden_;
};

} // namespace test
