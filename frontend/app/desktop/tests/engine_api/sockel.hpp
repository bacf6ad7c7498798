// A TCP socket on loopback for the tests that ask whether something answers at an address.
#pragma once

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace desktop_test {

// A TCP socket on 127.0.0.1 port 0, listening or only bound (connections to it are refused). A bound
// socket with address reuse holds its port for a child that binds it with address reuse too.
struct Sockel {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    explicit Sockel(bool hoeren, bool wiederverwenden = false) {
        const int an = 1;
        if (wiederverwenden)
            setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &an, sizeof an);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || (hoeren && listen(fd, 4) != 0))
            ADD_FAILURE() << "Sockel";
    }
    ~Sockel() { close(fd); }
    std::string adresse() const {
        sockaddr_in a{};
        socklen_t n = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
        return "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    }
};

} // namespace desktop_test
