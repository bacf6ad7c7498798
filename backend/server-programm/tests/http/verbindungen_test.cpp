// Open connections of the real server: the bound answers 503 beyond it, running out of file
// descriptors costs no CPU, and a connection that never sends a request is closed soon.
#include "db/db.hpp"
#include "test_hilfen.hpp"

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

// An idle client: connected, sends nothing.
class Leerlauf {
  public:
    explicit Leerlauf(uint16_t port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in ziel{};
        ziel.sin_family = AF_INET;
        ziel.sin_port = htons(port);
        ziel.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        verbunden_ = connect(fd_, reinterpret_cast<sockaddr*>(&ziel), sizeof ziel) == 0;
    }
    ~Leerlauf() { close(fd_); }
    Leerlauf(const Leerlauf&) = delete;
    Leerlauf& operator=(const Leerlauf&) = delete;
    bool verbunden() const { return verbunden_; }
    // Whether the server closed the connection within the wait.
    bool geschlossen_binnen(std::chrono::milliseconds warten) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(warten.count())) != 1)
            return false;
        char c;
        return recv(fd_, &c, 1, 0) <= 0;
    }

  private:
    int fd_;
    bool verbunden_ = false;
};

// CPU seconds the process has used so far.
double cpu_sekunden(int pid) {
    std::ifstream datei("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(datei)), std::istreambuf_iterator<char>());
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::string feld;
    long user = 0, system = 0;
    for (int i = 3; i <= 15 && rest >> feld; ++i) {
        if (i == 14)
            user = std::stol(feld);
        if (i == 15)
            system = std::stol(feld);
    }
    return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

class VerbindungenTest : public test::ServerTest {
  protected:
    void SetUp() override { db::oeffnen(db_pfad); }

    // Starts the server with a low soft limit of open files (the child inherits it).
    void mit_dateigrenze(rlim_t grenze, const test::Umgebung& mehr) {
        rlimit alt{};
        ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &alt), 0);
        rlimit neu = alt;
        neu.rlim_cur = grenze;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &neu), 0);
        starten(mehr);
        setrlimit(RLIMIT_NOFILE, &alt);
    }
    int info_status() { return test::anfrage(port, "GET", "/api/info").status; }
};

TEST_F(VerbindungenTest, UeberDerGrenze503UndDanachWiederPlatz) {
    starten({{"ZELTA_VERBINDUNGEN_MAX", "8"}});
    std::vector<std::unique_ptr<Leerlauf>> offen;
    for (int i = 0; i < 8; ++i) {
        offen.push_back(std::make_unique<Leerlauf>(port));
        ASSERT_TRUE(offen.back()->verbunden());
    }
    test::HttpAntwort abgewiesen;
    ASSERT_TRUE(test::warten_bis([&] {
        abgewiesen = test::anfrage(port, "GET", "/api/info");
        return abgewiesen.status == 503;
    })) << abgewiesen.status;
    EXPECT_EQ(abgewiesen.koerper, R"({"fehler":"ueberlastet","meldung":"Der Server hat gerade zu viele )"
                                  R"(offene Verbindungen. Bitte gleich noch einmal versuchen."})");
    EXPECT_EQ(abgewiesen.kopf["connection"], "close");

    offen.resize(4);
    EXPECT_TRUE(test::warten_bis([&] { return info_status() == 200; }));
}

// Out of file descriptors, the accept loop waits instead of spinning; once descriptors are free
// again, the server answers. With the bound from the limit, it answers 503 instead.
TEST_F(VerbindungenTest, OhneDateiDeskriptorenKeinLeerlaufDerCpu) {
    struct Fall {
        const char* name;
        test::Umgebung umgebung;
        bool abgewiesen; // a new request meanwhile gets 503 (else it waits in the backlog)
    };
    const Fall faelle[] = {
        {"Grenze über den Deskriptoren", {{"ZELTA_VERBINDUNGEN_MAX", "100000"}}, false},
        {"Grenze aus der Dateigrenze", {}, true},
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.name);
        mit_dateigrenze(64, f.umgebung);
        std::vector<std::unique_ptr<Leerlauf>> offen;
        for (int i = 0; i < 80; ++i)
            offen.push_back(std::make_unique<Leerlauf>(port));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        if (f.abgewiesen) {
            EXPECT_EQ(info_status(), 503);
        }

        double vorher = cpu_sekunden(server->pid());
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        EXPECT_LT(cpu_sekunden(server->pid()) - vorher, 0.3);

        offen.clear();
        EXPECT_TRUE(test::warten_bis([&] { return info_status() == 200; }));
    }
}

TEST_F(VerbindungenTest, StummeVerbindungWirdBaldGeschlossen) {
    starten();
    Leerlauf stumm(port);
    ASSERT_TRUE(stumm.verbunden());
    EXPECT_TRUE(stumm.geschlossen_binnen(std::chrono::seconds(15)));
    EXPECT_EQ(info_status(), 200);
}

} // namespace
