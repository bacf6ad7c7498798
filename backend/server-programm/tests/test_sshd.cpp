#include "test_sshd.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "lib/lib.hpp"

extern char** environ;

namespace fs = std::filesystem;

namespace test {

namespace {

void ausfuehren(const std::vector<std::string>& befehl) {
    lib::ProzessAuftrag a;
    a.programm = befehl[0];
    a.argumente.assign(befehl.begin() + 1, befehl.end());
    a.umgebung = lib::umgebung_uebernehmen({"PATH", "HOME"});
    auto e = lib::prozess_ausfuehren(a, [](std::string_view) { return true; }, {});
    ASSERT_EQ(e.exit_code, 0) << befehl[0] << ": " << e.fehlerausgabe;
}

bool nimmt_an(uint16_t port) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    return ok;
}

} // namespace

void Sshd::starten() {
    ASSERT_TRUE(fs::exists("/usr/sbin/sshd")) << "openssh-server fehlt (scripts/setup)";
    nutzer = ::getpwuid(::geteuid())->pw_name;
    // sshd started by root needs its privilege separation folder, as the package's service makes it.
    if (::geteuid() == 0)
        ::mkdir("/run/sshd", 0755);
    for (const char* k : {"host_key", "client_key", "fremd_key"})
        ASSERT_NO_FATAL_FAILURE(
            ausfuehren({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (dir / k).string()}));
    fs::copy_file(dir / "client_key.pub", dir / "authorized_keys");
    port = freier_port();
    {
        std::ofstream c(dir / "sshd_config");
        c << fmt::format(
            "ListenAddress 127.0.0.1\nPort {}\nHostKey {}\nAuthorizedKeysFile {}\nPidFile {}\n"
            "UsePAM no\nStrictModes no\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n"
            "PermitRootLogin prohibit-password\nAllowUsers {}\nLogLevel ERROR\n",
            port, (dir / "host_key").string(), (dir / "authorized_keys").string(),
            (dir / "sshd.pid").string(), nutzer);
    }
    const std::string konfig = (dir / "sshd_config").string();
    std::vector<std::string> args = {"/usr/sbin/sshd", "-D", "-e", "-f", konfig};
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    ASSERT_EQ(::posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ), 0);
    ASSERT_TRUE(warten_bis([&] { return nimmt_an(port); })) << "sshd startet nicht";

    // The client: its own host-key file and the port, as a user's ssh configuration would name them
    // for the node; the place itself calls "ssh" from PATH like in production.
    fs::create_directories(dir / "bin");
    {
        std::ofstream s(dir / "bin/ssh");
        s << fmt::format("#!/bin/sh\nexec /usr/bin/ssh -F /dev/null -o UserKnownHostsFile={} "
                         "-o GlobalKnownHostsFile=/dev/null -o LogLevel=ERROR -p {} \"$@\"\n",
                         (dir / "known_hosts").string(), port);
    }
    fs::permissions(dir / "bin/ssh", fs::perms::owner_all);
    const char* alt = std::getenv("PATH");
    pfad_.emplace("PATH", (dir / "bin").string() + ":" + (alt ? alt : "/usr/bin:/bin"));
}

Sshd::~Sshd() {
    pfad_.reset();
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
}

werkzeuge::node::NodeUmgebung Sshd::zugang(const std::string& ordner, const char* schluessel) const {
    return {"127.0.0.1", nutzer, (dir / schluessel).string(), ordner};
}

} // namespace test
