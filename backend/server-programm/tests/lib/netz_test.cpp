// The one check whether an address belongs to the server's own network, with the IPv6 forms that
// carry an IPv4 address counted as the address they carry.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include "lib/lib.hpp"

namespace {

TEST(AdresseIntern, FormenUndEingebetteteAdressen) {
    const std::pair<const char*, bool> faelle[] = {
        {"127.0.0.1", true},
        {"10.1.2.3", true},
        {"172.16.0.1", true},
        {"172.32.0.1", false},
        {"192.168.1.1", true},
        {"169.254.169.254", true},
        {"100.64.0.1", true},
        {"0.0.0.0", true},
        {"224.0.0.1", true},
        {"198.18.0.1", true},
        {"93.184.216.34", false},
        {"::1", true},
        {"::", true},
        {"fe80::1", true},
        {"fd00::1", true},
        {"ff02::1", true},
        {"2606:4700::1111", false},
        {"::ffff:127.0.0.1", true},
        {"::ffff:93.184.216.34", false},
        // IPv4-compatible, NAT64 and 6to4 forms carry the address after them.
        {"::127.0.0.1", true},
        {"::10.0.0.1", true},
        {"::93.184.216.34", false},
        {"64:ff9b::7f00:1", true},
        {"64:ff9b::a9fe:a9fe", true},
        {"64:ff9b::5db8:d822", false},
        {"64:ff9b:1::5db8:d822", true},
        {"2002:7f00:1::", true},
        {"2002:c0a8:101::1", true},
        {"2002:5db8:d822::1", false},
        {"keine-adresse", true},
        {"", true},
    };
    for (const auto& [text, intern] : faelle) {
        EXPECT_EQ(lib::adresse_intern(std::string_view(text)), intern) << text;
        // The socket form gives the same answer.
        sockaddr_in6 v6{};
        v6.sin6_family = AF_INET6;
        sockaddr_in v4{};
        v4.sin_family = AF_INET;
        if (::inet_pton(AF_INET6, text, &v6.sin6_addr) == 1) {
            EXPECT_EQ(lib::adresse_intern(reinterpret_cast<const sockaddr*>(&v6)), intern) << text;
        } else if (::inet_pton(AF_INET, text, &v4.sin_addr) == 1) {
            EXPECT_EQ(lib::adresse_intern(reinterpret_cast<const sockaddr*>(&v4)), intern) << text;
        }
    }
}

} // namespace
