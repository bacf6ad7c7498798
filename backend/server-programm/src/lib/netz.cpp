// The one check of the server whether an address belongs to its own network.
#include "lib/lib.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

namespace lib {

namespace {

bool intern_v4(uint32_t a) {
    const uint8_t b0 = a >> 24, b1 = (a >> 16) & 0xFF;
    return b0 == 0 || b0 == 10 || b0 == 127 || (b0 == 169 && b1 == 254) || (b0 == 172 && (b1 & 0xF0) == 16) ||
           (b0 == 192 && b1 == 168) || (b0 == 100 && (b1 & 0xC0) == 64) || b0 >= 224 ||
           (b0 == 192 && b1 == 0 && ((a >> 8) & 0xFF) == 0) || (b0 == 198 && (b1 & 0xFE) == 18);
}

uint32_t v4_bei(const uint8_t* b) {
    return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
}

bool intern_v6(const uint8_t* b) {
    const auto null = [](const uint8_t* von, const uint8_t* bis) {
        return std::all_of(von, bis, [](uint8_t x) { return x == 0; });
    };
    if (null(b, b + 15) && (b[15] == 0 || b[15] == 1))
        return true; // unspecified, loopback
    // ::a.b.c.d (IPv4-compatible) and ::ffff:a.b.c.d (mapped)
    if (null(b, b + 10) && ((b[10] == 0 && b[11] == 0) || (b[10] == 0xFF && b[11] == 0xFF)))
        return intern_v4(v4_bei(b + 12));
    static const uint8_t nat64[12] = {0x00, 0x64, 0xFF, 0x9B};
    if (std::equal(b, b + 12, nat64))
        return intern_v4(v4_bei(b + 12));
    if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xFF && b[3] == 0x9B && b[4] == 0x00 && b[5] == 0x01)
        return true; // local-use NAT64
    if (b[0] == 0x20 && b[1] == 0x02)
        return intern_v4(v4_bei(b + 2)); // 6to4
    // unique local, link-local and the old site-local fec0::/10, multicast
    return (b[0] & 0xFE) == 0xFC || (b[0] == 0xFE && (b[1] & 0x80) == 0x80) || b[0] == 0xFF;
}

} // namespace

bool adresse_intern(const sockaddr* adresse) {
    if (!adresse)
        return true;
    if (adresse->sa_family == AF_INET)
        return intern_v4(ntohl(reinterpret_cast<const sockaddr_in*>(adresse)->sin_addr.s_addr));
    if (adresse->sa_family == AF_INET6)
        return intern_v6(reinterpret_cast<const sockaddr_in6*>(adresse)->sin6_addr.s6_addr);
    return true;
}

bool adresse_intern(std::string_view numerisch) {
    const std::string text(numerisch);
    in_addr v4{};
    if (::inet_pton(AF_INET, text.c_str(), &v4) == 1)
        return intern_v4(ntohl(v4.s_addr));
    in6_addr v6{};
    if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1)
        return intern_v6(v6.s6_addr);
    return true;
}

} // namespace lib
