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
    {
        std::ofstream c(dir / "sshd_config");
        c << fmt::format("HostKey {}\nAuthorizedKeysFile {}\nUsePAM no\nStrictModes no\n"
                         "PasswordAuthentication no\nKbdInteractiveAuthentication no\n"
                         "PermitRootLogin prohibit-password\nAllowUsers {}\nLogLevel ERROR\n",
                         (dir / "host_key").string(), (dir / "authorized_keys").string(), nutzer);
    }
    // One sshd in inetd mode per connection on a port the system chose, so no port is picked
    // before it is bound.
    dienst_.emplace(
        std::vector<std::string>{"/usr/sbin/sshd", "-i", "-e", "-f", (dir / "sshd_config").string()});
    port = dienst_->port();
    ASSERT_NE(port, 0);

    // The client: its own host-key file and the port, as a user's ssh configuration would name them
    // for the node; the place itself calls "ssh" from PATH like in production.
    fs::create_directories(dir / "bin");
    // It also keeps every remote line as sent and points the node's sandbox program at the stand-in
    // below, which logs its call and runs the command in the work folder.
    {
        std::ofstream s(dir / "bin/ssh");
        s << fmt::format("#!/bin/bash\nzeile=\"${{@: -1}}\"\nprintf '%s\\n' \"$zeile\" >> '{}'\n"
                         "exec /usr/bin/ssh -F /dev/null -o UserKnownHostsFile={} "
                         "-o GlobalKnownHostsFile=/dev/null -o LogLevel=ERROR -p {} \"${{@:1:$#-1}}\" "
                         "\"${{zeile//\\/usr\\/local\\/bin\\/kvt-sandkasten/{}}}\"\n",
                         fernzeilen().string(), (dir / "known_hosts").string(), port,
                         (dir / "bin/kvt-sandkasten").string());
    }
    {
        std::ofstream s(dir / "bin/kvt-sandkasten");
        s << fmt::format(
            "#!/bin/sh\nprintf '%s|%s|%s|%s|%s\\n' \"${{KVT_ARBEITSRAUM-}}\" \"${{KVT_EXTRA_PFADE-}}\" "
            "\"${{KVT_OBERPROJEKT-}}\" \"$1\" \"$2\" >> '{}'\ncd \"$1\" && exec sh -c \"$2\"\n",
            sandkasten_log().string());
    }
    fs::permissions(dir / "bin/ssh", fs::perms::owner_all);
    fs::permissions(dir / "bin/kvt-sandkasten", fs::perms::owner_all);
    const char* alt = std::getenv("PATH");
    pfad_.emplace("PATH", (dir / "bin").string() + ":" + (alt ? alt : "/usr/bin:/bin"));
}

Sshd::~Sshd() {
    pfad_.reset();
}

werkzeuge::node::NodeUmgebung Sshd::zugang(const std::string& ordner, const char* schluessel) const {
    return {"127.0.0.1", nutzer, (dir / schluessel).string(), ordner};
}

} // namespace test
