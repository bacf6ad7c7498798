// Standard input of the desktop app: the watcher that waits for the line "ende" (or the end of the
// input) and then wakes the app's event loop once, and the reader of one whole number.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace desktop::engine_kern {

// The app's event loop as the watcher sees it: one call wakes it.
struct Wecker {
    virtual ~Wecker() = default;
    virtual void wecken() = 0;
};

// An eventfd that the event loop polls; wecken() makes it readable.
class EventfdWecker : public Wecker {
  public:
    EventfdWecker();
    ~EventfdWecker() override;
    void wecken() override;
    int fd() const { return fd_; }
    // Waits up to the given milliseconds for a wake-up; true when one came (and consumes it).
    bool warten(int ms);

  private:
    int fd_ = -1;
};

// Reads lines from the descriptor (standard input by default) until the end of the input, a read error,
// a line that is not UTF-8, or a line that reads "ende" without its surrounding white space; then wakes
// the loop once.
void ende_abwarten(Wecker& wecker, int fd = 0);

std::optional<int64_t> ganzzahl_lesen(const std::string& text);
// An unsigned decimal: an optional "+", at least one digit, nothing else, no overflow.
std::optional<uint64_t> vorzeichenlos_lesen(std::string_view text);

// Unicode White_Space: the byte length of a white-space character at position i, 0 for any other.
size_t weissLaenge(const std::string& s, size_t i);
std::string weissTrimmen(const std::string& s);

} // namespace desktop::engine_kern
