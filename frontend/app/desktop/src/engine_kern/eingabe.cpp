#include "engine_kern/eingabe.hpp"

#include <cerrno>
#include <mutex>
#include <poll.h>
#include <stdexcept>
#include <sys/eventfd.h>
#include <unistd.h>

namespace desktop::engine_kern {

namespace {

// One reader of standard input at a time, for the whole watch.
std::mutex eingabeSperre;

bool utf8Gueltig(const std::string& s) {
    size_t i = 0;
    while (i < s.size()) {
        const unsigned char b = static_cast<unsigned char>(s[i]);
        int mehr;
        unsigned char lo = 0x80, hi = 0xBF;
        if (b < 0x80)
            mehr = 0;
        else if (b >= 0xC2 && b <= 0xDF)
            mehr = 1;
        else if (b >= 0xE0 && b <= 0xEF) {
            mehr = 2;
            lo = b == 0xE0 ? 0xA0 : 0x80;
            hi = b == 0xED ? 0x9F : 0xBF;
        } else if (b >= 0xF0 && b <= 0xF4) {
            mehr = 3;
            lo = b == 0xF0 ? 0x90 : 0x80;
            hi = b == 0xF4 ? 0x8F : 0xBF;
        } else
            return false;
        for (int k = 1; k <= mehr; ++k) {
            if (i + size_t(k) >= s.size())
                return false;
            const unsigned char c = static_cast<unsigned char>(s[i + size_t(k)]);
            if (c < lo || c > hi)
                return false;
            lo = 0x80;
            hi = 0xBF;
        }
        i += size_t(mehr) + 1;
    }
    return true;
}

} // namespace

size_t weissLaenge(const std::string& s, size_t i) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    if ((b >= 0x09 && b <= 0x0D) || b == 0x20)
        return 1;
    auto folgt = [&](std::initializer_list<unsigned char> z) {
        size_t k = 0;
        for (unsigned char c : z)
            if (i + k >= s.size() || static_cast<unsigned char>(s[i + k++]) != c)
                return false;
        return true;
    };
    if (folgt({0xC2, 0x85}) || folgt({0xC2, 0xA0}))
        return 2;
    if (folgt({0xE1, 0x9A, 0x80}) || folgt({0xE3, 0x80, 0x80}))
        return 3;
    if (i + 2 < s.size() && b == 0xE2) {
        const unsigned char c1 = static_cast<unsigned char>(s[i + 1]),
                            c2 = static_cast<unsigned char>(s[i + 2]);
        // U+2000..U+200A, U+2028, U+2029, U+202F, U+205F
        if (c1 == 0x80 && ((c2 >= 0x80 && c2 <= 0x8A) || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF))
            return 3;
        if (c1 == 0x81 && c2 == 0x9F)
            return 3;
    }
    return 0;
}

std::string weissTrimmen(const std::string& s) {
    size_t a = 0;
    while (a < s.size() && weissLaenge(s, a) > 0)
        a += weissLaenge(s, a);
    size_t e = a, i = a;
    while (i < s.size()) {
        const size_t l = weissLaenge(s, i);
        if (l == 0)
            e = ++i;
        else
            i += l;
    }
    // e may stand inside a multi-byte character; extend to its end.
    while (e < s.size() && (static_cast<unsigned char>(s[e]) & 0xC0) == 0x80)
        ++e;
    return s.substr(a, e - a);
}

std::optional<uint64_t> vorzeichenlos_lesen(std::string_view t) {
    size_t i = !t.empty() && t[0] == '+' ? 1 : 0;
    if (i >= t.size())
        return std::nullopt;
    uint64_t v = 0;
    for (; i < t.size(); ++i) {
        if (t[i] < '0' || t[i] > '9')
            return std::nullopt;
        const uint64_t z = uint64_t(t[i] - '0');
        if (v > (UINT64_MAX - z) / 10)
            return std::nullopt;
        v = v * 10 + z;
    }
    return v;
}

std::optional<int64_t> ganzzahl_lesen(const std::string& text) {
    const std::string t = weissTrimmen(text);
    const bool minus = !t.empty() && t[0] == '-';
    const std::string_view rest = std::string_view(t).substr(minus ? 1 : 0);
    if (minus && !rest.empty() && rest[0] == '+')
        return std::nullopt;
    const auto v = vorzeichenlos_lesen(rest);
    if (!v || *v > uint64_t(INT64_MAX) + (minus ? 1 : 0))
        return std::nullopt;
    return minus ? int64_t(0 - *v) : int64_t(*v);
}

EventfdWecker::EventfdWecker() : fd_(eventfd(0, EFD_CLOEXEC)) {
    if (fd_ < 0)
        throw std::runtime_error("eventfd nicht verfuegbar");
}

EventfdWecker::~EventfdWecker() {
    close(fd_);
}

void EventfdWecker::wecken() {
    const uint64_t eins = 1;
    (void)!write(fd_, &eins, sizeof eins);
}

bool EventfdWecker::warten(int ms) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, ms) != 1)
        return false;
    uint64_t wert;
    return read(fd_, &wert, sizeof wert) == sizeof wert;
}

void ende_abwarten(Wecker& wecker, int fd) {
    {
        std::lock_guard l(eingabeSperre);
        std::string zeile;
        char puffer[4096];
        bool ende = false;
        while (!ende) {
            const ssize_t n = read(fd, puffer, sizeof puffer);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            for (ssize_t i = 0; i < n && !ende; ++i) {
                if (puffer[i] != '\n') {
                    zeile.push_back(puffer[i]);
                    continue;
                }
                if (!utf8Gueltig(zeile) || weissTrimmen(zeile) == "ende")
                    ende = true;
                zeile.clear();
            }
        }
    }
    wecker.wecken();
}

} // namespace desktop::engine_kern
