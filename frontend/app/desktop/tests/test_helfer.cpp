// Helper program of the desktop tests, copied under other names where a test needs a process with a
// certain program file name.
//   server <port> <body> [uid]: listens on 127.0.0.1:<port> (0: a port the system chooses), writes
//     "port <n>" to standard output and answers every HTTP request with the JSON body; with a uid the
//     socket is created as that user.
//   namensraum <port file> <fake> <body> <program> [arguments]: meant as the first process of a new
//     process namespace: starts the fake server "<fake> server 0 <body>", writes its port to the port
//     file, starts the program with ZELTA_LOKAL_ADRESSE set to the fake's address and ends with the
//     program's exit code, reaping every orphan meanwhile.
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

int server(int port, const std::string& koerper, int uid) {
    if (uid >= 0 && (::setgid(static_cast<gid_t>(uid)) != 0 || ::setuid(static_cast<uid_t>(uid)) != 0)) {
        std::perror("setuid");
        return 1;
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // As the real server does: its closed connections then do not keep the port from the next server.
    const int an = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &an, sizeof an);
    sockaddr_in adr{};
    adr.sin_family = AF_INET;
    adr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    adr.sin_port = htons(static_cast<uint16_t>(port));
    socklen_t laenge = sizeof adr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&adr), sizeof adr) != 0 || ::listen(fd, 16) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&adr), &laenge) != 0) {
        std::perror("server");
        return 1;
    }
    std::printf("port %u\n", ntohs(adr.sin_port));
    std::fflush(stdout);
    const std::string antwort = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                std::to_string(koerper.size()) + "\r\nConnection: close\r\n\r\n" + koerper;
    while (true) {
        const int c = ::accept(fd, nullptr, nullptr);
        if (c < 0)
            continue;
        std::string anfrage;
        char puffer[2048];
        timeval frist{2, 0};
        ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &frist, sizeof frist);
        while (anfrage.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::recv(c, puffer, sizeof puffer, 0);
            if (n <= 0)
                break;
            anfrage.append(puffer, static_cast<size_t>(n));
        }
        if (!anfrage.empty())
            ::send(c, antwort.data(), antwort.size(), MSG_NOSIGNAL);
        ::close(c);
    }
}

int namensraum(char** argv, int argc) {
    const std::string portdatei = argv[2], fake = argv[3], koerper = argv[4];
    int rohr[2];
    if (::pipe(rohr) != 0)
        return 1;
    const pid_t f = ::fork();
    if (f == 0) {
        ::dup2(rohr[1], 1);
        ::close(rohr[0]);
        ::execl(fake.c_str(), fake.c_str(), "server", "0", koerper.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(rohr[1]);
    std::string text;
    char c;
    while (text.find('\n') == std::string::npos && ::read(rohr[0], &c, 1) == 1)
        text += c;
    if (text.rfind("port ", 0) != 0)
        return 1;
    const std::string port = text.substr(5, text.size() - 6);
    std::ofstream(portdatei) << port << "\n";
    ::setenv("ZELTA_LOKAL_ADRESSE", ("127.0.0.1:" + port).c_str(), 1);
    const pid_t p = ::fork();
    if (p == 0) {
        ::execv(argv[5], argv + 5);
        ::_exit(127);
    }
    (void)argc;
    while (true) {
        int status = 0;
        const pid_t r = ::wait(&status);
        if (r == p)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (r < 0 && errno == ECHILD)
            return 1;
    }
}

} // namespace

int main(int argc, char** argv) {
    const std::string modus = argc > 1 ? argv[1] : "";
    if (modus == "server" && argc >= 4)
        return server(std::atoi(argv[2]), argv[3], argc >= 5 ? std::atoi(argv[4]) : -1);
    if (modus == "namensraum" && argc >= 6)
        return namensraum(argv, argc);
    std::fputs(
        "Aufruf: server <port> <koerper> [uid] | namensraum <portdatei> <fake> <koerper> <programm> ...\n",
        stderr);
    return 2;
}
