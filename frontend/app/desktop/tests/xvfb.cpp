#include "xvfb.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

extern char** environ;

namespace test {

namespace {

struct Xvfb {
    pid_t pid = -1;
    std::string anzeige;
    Xvfb() {
        int rohr[2];
        if (::pipe(rohr) != 0)
            throw std::runtime_error("pipe");
        std::string fd = std::to_string(rohr[1]);
        const char* argv[] = {"Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1920x1080x24", "-nolisten", "tcp",
                              nullptr};
        posix_spawn_file_actions_t a;
        posix_spawn_file_actions_init(&a);
        posix_spawn_file_actions_addopen(&a, 2, "/dev/null", O_WRONLY, 0);
        if (::posix_spawnp(&pid, "Xvfb", &a, nullptr, const_cast<char**>(argv), environ) != 0)
            throw std::runtime_error("Xvfb startet nicht");
        posix_spawn_file_actions_destroy(&a);
        ::close(rohr[1]);
        std::string nummer;
        char c;
        pollfd p{rohr[0], POLLIN, 0};
        while (::poll(&p, 1, 20000) == 1 && ::read(rohr[0], &c, 1) == 1 && c != '\n')
            nummer += c;
        ::close(rohr[0]);
        if (nummer.empty())
            throw std::runtime_error("Xvfb meldet keine Anzeige");
        anzeige = ":" + nummer;
    }
    ~Xvfb() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

} // namespace

std::string xvfb_anzeige() {
    static Xvfb server;
    return server.anzeige;
}

} // namespace test
