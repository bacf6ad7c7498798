#include "kind.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace desktop_test {

namespace {

std::vector<char*> zeiger(std::vector<std::string>& texte) {
    std::vector<char*> z;
    for (auto& t : texte)
        z.push_back(t.data());
    z.push_back(nullptr);
    return z;
}

} // namespace

Kind::Kind(const std::string& programm, const std::vector<std::string>& argumente,
           const std::vector<std::string>& umgebung) {
    int ein[2], aus[2];
    if (::pipe2(ein, O_CLOEXEC) != 0 || ::pipe2(aus, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe");
    // Standard error goes to a file: a child that writes much there never stalls on a full pipe.
    char muster[] = "/tmp/kind-fehler-XXXXXX";
    fehler_ = ::mkostemp(muster, O_CLOEXEC);
    fehler_datei_ = muster;
    posix_spawn_file_actions_t aktionen;
    posix_spawn_file_actions_init(&aktionen);
    posix_spawn_file_actions_adddup2(&aktionen, ein[0], 0);
    posix_spawn_file_actions_adddup2(&aktionen, aus[1], 1);
    posix_spawn_file_actions_adddup2(&aktionen, fehler_, 2);
    std::vector<std::string> args{programm};
    args.insert(args.end(), argumente.begin(), argumente.end());
    std::vector<std::string> env = umgebung;
    auto argv = zeiger(args), envp = zeiger(env);
    int rc = ::posix_spawnp(&pid_, programm.c_str(), &aktionen, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&aktionen);
    ::close(ein[0]);
    ::close(aus[1]);
    ein_ = ein[1];
    aus_ = aus[0];
    if (rc != 0)
        throw std::runtime_error(std::string("posix_spawn: ") + std::strerror(rc));
}

Kind::~Kind() {
    if (!code_ && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    for (int fd : {ein_, aus_, fehler_})
        if (fd >= 0)
            ::close(fd);
    if (!fehler_datei_.empty())
        ::unlink(fehler_datei_.c_str());
}

void Kind::schreiben(const std::string& zeile) {
    std::string t = zeile + "\n";
    signal(SIGPIPE, SIG_IGN);
    (void)!::write(ein_, t.data(), t.size());
}

void Kind::eingabe_schliessen() {
    if (ein_ >= 0)
        ::close(ein_);
    ein_ = -1;
}

std::optional<std::string> Kind::zeile(std::chrono::milliseconds frist) {
    auto bis = std::chrono::steady_clock::now() + frist;
    while (true) {
        size_t lf = puffer_.find('\n');
        if (lf != std::string::npos) {
            std::string z = puffer_.substr(0, lf);
            puffer_.erase(0, lf + 1);
            return z;
        }
        auto rest =
            std::chrono::duration_cast<std::chrono::milliseconds>(bis - std::chrono::steady_clock::now());
        if (rest.count() <= 0)
            return std::nullopt;
        pollfd p{aus_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(rest.count())) <= 0)
            continue;
        char block[4096];
        ssize_t n = ::read(aus_, block, sizeof block);
        if (n <= 0)
            return std::nullopt;
        puffer_.append(block, static_cast<size_t>(n));
    }
}

std::optional<int> Kind::ende(std::chrono::milliseconds frist) {
    auto bis = std::chrono::steady_clock::now() + frist;
    while (!code_) {
        int status = 0;
        pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        if (std::chrono::steady_clock::now() > bis)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return code_;
}

bool Kind::laeuft() {
    return !ende(std::chrono::milliseconds(0)).has_value();
}

std::string Kind::fehlerausgabe() {
    std::string text;
    char block[4096];
    ssize_t n;
    off_t pos = 0;
    while ((n = ::pread(fehler_, block, sizeof block, pos)) > 0) {
        text.append(block, static_cast<size_t>(n));
        pos += n;
    }
    return text;
}

LoopbackServer::LoopbackServer(std::function<void(int fd)> bedienen, uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t l = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &l) != 0)
        throw std::runtime_error("bind");
    port_ = ntohs(a.sin_port);
    faden_ = std::thread([this, bedienen = std::move(bedienen)] {
        int c;
        while ((c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0) {
            bedienen(c);
            ::close(c);
        }
    });
}

LoopbackServer::~LoopbackServer() {
    ::shutdown(fd_, SHUT_RDWR);
    faden_.join();
    ::close(fd_);
}

std::string anfrage_lesen(int fd, size_t& kopf_ende) {
    std::string daten;
    char block[65536];
    pollfd p{fd, POLLIN, 0};
    size_t laenge = 0;
    kopf_ende = std::string::npos;
    while (::poll(&p, 1, 5000) == 1) {
        ssize_t n = ::recv(fd, block, sizeof block, 0);
        if (n <= 0)
            break;
        daten.append(block, static_cast<size_t>(n));
        if (kopf_ende == std::string::npos && (kopf_ende = daten.find("\r\n\r\n")) != std::string::npos) {
            std::string kopf = daten.substr(0, kopf_ende);
            for (char& ch : kopf)
                ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            if (size_t cl = kopf.find("content-length: "); cl != std::string::npos)
                laenge = std::stoul(kopf.substr(cl + 16));
        }
        if (kopf_ende != std::string::npos && daten.size() >= kopf_ende + 4 + laenge)
            break;
    }
    return daten;
}

} // namespace desktop_test
