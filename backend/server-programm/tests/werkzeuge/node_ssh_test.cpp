// The worker node over ssh against a real sshd on loopback: this test starts one on a free port of
// 127.0.0.1 with throwaway host and client keys, and the node place runs its commands through it.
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
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "lib/lib.hpp"
#include "test_hilfen.hpp"
#include "werkzeuge/werkzeuge.hpp"

extern char** environ;

namespace fs = std::filesystem;
using nlohmann::json;
using werkzeuge::node::NodeUmgebung;

namespace {

void ausfuehren(const std::vector<std::string>& befehl) {
    lib::ProzessAuftrag a;
    a.programm = befehl[0];
    a.argumente.assign(befehl.begin() + 1, befehl.end());
    a.umgebung = lib::umgebung_uebernehmen({"PATH", "HOME"});
    auto e = lib::prozess_ausfuehren(a, [](std::string_view) { return true; }, {});
    ASSERT_EQ(e.exit_code, 0) << befehl[0] << ": " << e.fehlerausgabe;
}

uint16_t freier_port() {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
    ::close(s);
    return ntohs(a.sin_port);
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

// An sshd of this test only: loopback, one allowed user (the one running the tests), key login.
class SshKnoten : public ::testing::Test {
  protected:
    test::TempOrdner tmp;
    fs::path dir = tmp.pfad();
    uint16_t port = 0;
    pid_t sshd = -1;
    std::string nutzer;
    std::optional<test::UmgebungSetzen> pfad_setzen;

    void SetUp() override {
        ASSERT_TRUE(fs::exists("/usr/sbin/sshd")) << "openssh-server fehlt (scripts/setup)";
        nutzer = ::getpwuid(::geteuid())->pw_name;
        // sshd started by root needs its privilege separation folder, as the package's service makes it.
        if (::geteuid() == 0)
            ::mkdir("/run/sshd", 0755);
        ausfuehren({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (dir / "host_key").string()});
        ausfuehren({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (dir / "client_key").string()});
        ausfuehren({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (dir / "fremd_key").string()});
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
        ASSERT_EQ(::posix_spawn(&sshd, argv[0], nullptr, nullptr, argv.data(), environ), 0);
        ASSERT_TRUE(test::warten_bis([&] { return nimmt_an(port); })) << "sshd startet nicht";

        // The client of this test: its own host-key file and the port, as a user's ssh configuration
        // would name them for the node; the place itself calls "ssh" from PATH like in production.
        fs::create_directories(dir / "bin");
        {
            std::ofstream s(dir / "bin/ssh");
            s << fmt::format("#!/bin/sh\nexec /usr/bin/ssh -F /dev/null -o UserKnownHostsFile={} "
                             "-o GlobalKnownHostsFile=/dev/null -o LogLevel=ERROR -p {} \"$@\"\n",
                             (dir / "known_hosts").string(), port);
        }
        fs::permissions(dir / "bin/ssh", fs::perms::owner_all);
        const char* alt = std::getenv("PATH");
        pfad_setzen.emplace("PATH", (dir / "bin").string() + ":" + (alt ? alt : "/usr/bin:/bin"));
    }

    void TearDown() override {
        pfad_setzen.reset();
        if (sshd > 0) {
            ::kill(sshd, SIGTERM);
            ::waitpid(sshd, nullptr, 0);
        }
    }

    NodeUmgebung zugang(const std::string& ordner, const char* schluessel = "client_key") const {
        return {"127.0.0.1", nutzer, (dir / schluessel).string(), ordner};
    }
};

} // namespace

TEST_F(SshKnoten, BefehleUndDateienAufDemKnoten) {
    const fs::path knoten = dir / "node/anna";
    auto ort = werkzeuge::node::ssh_ort_bauen(zugang(knoten.string() + "/"));
    EXPECT_EQ(ort->ortsname(), "NODE");
    EXPECT_EQ(ort->wurzel_pfad(), std::optional<std::string>(knoten.string()));

    // The shell tool of the executor runs on the node, in the node folder it makes first.
    werkzeuge::Werkzeugumgebung u;
    u.arbeitsordner = dir / "lokal";
    u.ort = ort;
    auto r =
        werkzeuge::werkzeug_ausfuehren("shell", u, {{"befehl", "pwd; echo \"it's\"; echo fehl >&2; exit 3"}});
    EXPECT_TRUE(r.fehler);
    EXPECT_EQ(r.text, fmt::format("{}\nit's\n\n[stderr]\nfehl\n[Exit-Code 3] (NODE)", knoten.string()))
        << r.text;
    EXPECT_FALSE(fs::exists(dir / "lokal/it's"));

    // Bytes go there and back unchanged: a NUL, no final line feed, a quote in the name.
    const std::string bytes("a\0b\n\xff\xfe'x", 8);
    EXPECT_EQ(ort->datei_schreiben("tief/it's dir/d.bin", bytes), std::nullopt);
    EXPECT_EQ(test::datei_lesen(knoten / "tief/it's dir/d.bin"), bytes);
    auto gelesen = ort->bytes_lesen("tief/it's dir/d.bin");
    ASSERT_EQ(gelesen.index(), 0u) << std::get<1>(gelesen);
    EXPECT_EQ(std::get<0>(gelesen), bytes);

    auto fehlt = ort->bytes_lesen("nichts.txt");
    ASSERT_EQ(fehlt.index(), 1u);
    EXPECT_TRUE(std::get<1>(fehlt).starts_with("Kann nichts.txt nicht lesen: cat: nichts.txt:"))
        << std::get<1>(fehlt);
    auto leer = ort->bytes_lesen("");
    ASSERT_EQ(leer.index(), 1u);
    EXPECT_TRUE(std::get<1>(leer).starts_with("Kann  nicht lesen: cat: .:")) << std::get<1>(leer);

    // A listing names hidden entries too and marks folders, as the result copy of a page needs it.
    test::datei_schreiben(knoten / "tief/.versteckt", "v");
    auto liste = ort->ordner_lesen("tief");
    ASSERT_EQ(liste.index(), 0u) << std::get<1>(liste);
    EXPECT_EQ(std::get<0>(liste), (std::vector<std::string>{".versteckt", "it's dir/"}));
    auto kein = ort->ordner_lesen("kein ordner");
    ASSERT_EQ(kein.index(), 1u);
    EXPECT_TRUE(std::get<1>(kein).starts_with("Ordner kein ordner: ")) << std::get<1>(kein);
}

TEST_F(SshKnoten, ZeitlimitUndAbgelehnteAnmeldung) {
    const std::string knoten = (dir / "node").string();
    // The node's own timeout ends the command; its code passes through.
    auto r = werkzeuge::node::ssh_ausfuehren(zugang(knoten), "echo los; sleep 30; echo nie", std::nullopt, 1);
    ASSERT_EQ(r.index(), 0u) << std::get<1>(r);
    EXPECT_EQ(std::get<0>(r).code, 124);
    EXPECT_EQ(std::get<0>(r).ausgabe, "los\n");

    // An input reaches the command's standard input.
    r = werkzeuge::node::ssh_ausfuehren(zugang(knoten), "tr a-z A-Z", std::string("hallo"), 10);
    ASSERT_EQ(r.index(), 0u) << std::get<1>(r);
    EXPECT_EQ(std::get<0>(r).ausgabe, "HALLO");

    // A key the node does not know is no passing fault: one attempt, the reason named.
    const auto start = std::chrono::steady_clock::now();
    r = werkzeuge::node::ssh_ausfuehren(zugang(knoten, "fremd_key"), "true", std::nullopt, 10);
    ASSERT_EQ(r.index(), 1u);
    EXPECT_TRUE(std::get<1>(r).starts_with(fmt::format("NODE nicht erreichbar ({}@127.0.0.1): ", nutzer)))
        << std::get<1>(r);
    EXPECT_NE(std::get<1>(r).find("Permission denied"), std::string::npos) << std::get<1>(r);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

    // A place whose folder is the node's root has no work folder: its commands refuse to run.
    auto wurzel = werkzeuge::node::ssh_ort_bauen(zugang("/"));
    EXPECT_FALSE(wurzel->wurzel_pfad());
    auto e = wurzel->shell_ausfuehren("echo hier", 10);
    ASSERT_EQ(e.index(), 0u);
    EXPECT_EQ(std::get<0>(e).code, 1);
    EXPECT_EQ(std::get<0>(e).ausgabe, "");
}

TEST(SshTexte, VoruebergehendeFehler) {
    struct Fall {
        std::string text;
        bool voruebergehend;
    };
    const std::vector<Fall> faelle = {
        {"ssh: connect to host 10.0.0.1 port 22: Connection timed out", true},
        {"kex_exchange_identification: read: Connection reset by peer", true},
        {"Connection closed by 10.0.0.1 port 22", true},
        {"CONNECTION REFUSED", true},
        {"Permission denied (publickey).", false},
        {"Host key verification failed.", false},
    };
    for (const auto& f : faelle)
        EXPECT_EQ(werkzeuge::node::ssh_voruebergehend(f.text), f.voruebergehend) << f.text;
    // Without input the node's standard input is closed; with one the command reads it.
    EXPECT_TRUE(werkzeuge::node::fernbefehl_bauen("x", 5, false).starts_with("exec </dev/null; "));
    EXPECT_EQ(
        werkzeuge::node::fernbefehl_bauen("a'b", 5, true),
        "if command -v timeout >/dev/null 2>&1; then exec timeout --kill-after=10 5 sh -c 'a'\\''b'; fi; "
        "exec sh -c 'a'\\''b'");
}
