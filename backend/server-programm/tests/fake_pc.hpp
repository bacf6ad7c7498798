#pragma once
// The PC app of the home network for tests: pairs over real HTTP on loopback, fetches its jobs by
// the long poll with its program token and posts each result in the app's wire format.
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "test_hilfen.hpp"

namespace test {

class FakePc {
  public:
    // What the PC reports for a job (ok and text); nothing leaves the job unanswered.
    using Antworter =
        std::function<std::optional<std::pair<bool, std::string>>(const nlohmann::json& auftrag)>;
    // Pairs under `name` with the signed-in session `sitzung`; the test fails when that is refused.
    FakePc(uint16_t port, const std::string& sitzung, std::string name);
    ~FakePc();
    FakePc(const FakePc&) = delete;
    FakePc& operator=(const FakePc&) = delete;

    const std::string& token() const { return token_; }
    // One fetch: the whole answer; `warten` absent leaves the parameter out.
    HttpAntwort abholen(std::optional<uint64_t> warten = 0) const;
    // The job of one fetch, or null (also when the fetch was refused).
    nlohmann::json auftrag(std::optional<uint64_t> warten = 0) const;
    HttpAntwort ergebnis(const std::string& id, bool ok, const std::string& text) const;
    // Fetches again and again (short polls) on a thread of its own and answers every job.
    void beantworten(Antworter antworter);
    // Every job fetched by the answering thread, in order.
    std::vector<nlohmann::json> auftraege() const;

  private:
    uint16_t port_;
    std::string name_, token_;
    mutable std::mutex mutex_;
    std::vector<nlohmann::json> auftraege_;
    std::atomic<bool> ende_{false};
    std::thread faden_;
};

} // namespace test
