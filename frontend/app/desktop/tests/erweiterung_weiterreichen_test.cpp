// The hand-over of browser commands to the local server: the request it makes, and its answers
// and failures against a small HTTP server of the test on loopback.
#include "bruecke/link.hpp"
#include "ordner.hpp"

#include <sys/stat.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace {

using nlohmann::json;

// A socket on 127.0.0.1 with a port the system chose; listening or not.
class Steckdose {
  public:
    explicit Steckdose(bool lauschen) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = 0;
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        socklen_t laenge = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &laenge);
        port_ = ntohs(a.sin_port);
        if (lauschen) {
            EXPECT_EQ(::listen(fd_, 4), 0);
        }
    }
    ~Steckdose() { ::close(fd_); }
    std::string adresse() const { return "127.0.0.1:" + std::to_string(port_); }
    int fd() const { return fd_; }

  private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

// Takes one request and answers it with `antwort` (none: stays silent until the client gives up).
class LokalerServer {
  public:
    explicit LokalerServer(std::optional<std::string> antwort) : dose_(true) {
        faden_ = std::thread([this, antwort = std::move(antwort)] {
            int fd = ::accept(dose_.fd(), nullptr, nullptr);
            if (fd < 0)
                return;
            char puffer[4096];
            while (true) {
                auto kopf_ende = anfrage_.find("\r\n\r\n");
                if (kopf_ende != std::string::npos) {
                    auto cl = anfrage_.find("Content-Length: ");
                    size_t laenge = cl == std::string::npos ? 0 : std::stoul(anfrage_.substr(cl + 16));
                    if (anfrage_.size() >= kopf_ende + 4 + laenge)
                        break;
                }
                ssize_t n = ::recv(fd, puffer, sizeof puffer, 0);
                if (n <= 0)
                    break;
                anfrage_.append(puffer, static_cast<size_t>(n));
            }
            if (antwort)
                ::send(fd, antwort->data(), antwort->size(), MSG_NOSIGNAL);
            else
                while (::recv(fd, puffer, sizeof puffer, 0) > 0) {
                }
            ::close(fd);
        });
    }
    ~LokalerServer() {
        ::shutdown(dose_.fd(), SHUT_RDWR);
        faden_.join();
    }
    std::string adresse() const { return dose_.adresse(); }
    // The request as it came; read once the call has returned.
    const std::string& anfrage() const { return anfrage_; }

  private:
    Steckdose dose_;
    std::string anfrage_;
    std::thread faden_;
};

std::string antwort(int status, const std::string& koerper) {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(koerper.size()) +
           "\r\nConnection: close\r\n\r\n" + koerper;
}

void adresse_setzen(const std::string& adresse) {
    ::setenv("ZELTA_LOKAL_ADRESSE", adresse.c_str(), 1);
}

// An app folder of the test's own, so that the relay's secret is made there and nowhere else.
class AppOrdner {
  public:
    AppOrdner() {
        EXPECT_NE(::mkdtemp(pfad_), nullptr);
        ::setenv("ZELTA_APP_ORDNER", pfad_, 1);
    }
    ~AppOrdner() {
        ::unsetenv("ZELTA_APP_ORDNER");
        std::filesystem::remove_all(pfad_);
    }

  private:
    char pfad_[32] = "/tmp/zelta-geheimnis-XXXXXX";
};

std::string fehler(const std::variant<json, std::string>& e) {
    return e.index() == 1 ? std::get<1>(e) : "(Antwort) " + std::get<0>(e).dump();
}

TEST(ErweiterungWeiterreichen, AnfrageUndAntwort) {
    // The secret of the install, in the app folder the local server reads too.
    AppOrdner app;
    const auto geheimnis = ordner::app_geheimnis();
    ASSERT_TRUE(geheimnis);
    EXPECT_EQ(geheimnis->size(), 64u);
    EXPECT_EQ(ordner::app_geheimnis(), geheimnis);
    struct stat st {};
    ASSERT_EQ(::stat((ordner::app_ordner() / "app-geheimnis").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    Steckdose zu(false);
    // A proxy of the environment is not used for the local server.
    ::setenv("http_proxy", ("http://" + zu.adresse()).c_str(), 1);
    std::variant<json, std::string> e;
    std::string anfrage;
    {
        LokalerServer server(antwort(200, R"({"tabs":[1,2]})"));
        adresse_setzen(server.adresse());
        e = desktop::bruecke::erweiterung_weiterreichen({{"status", true}}, 3);
        anfrage = server.anfrage();
    }
    ::unsetenv("http_proxy");
    ASSERT_EQ(e.index(), 0u) << fehler(e);
    EXPECT_EQ(std::get<0>(e), (json{{"tabs", {1, 2}}}));
    EXPECT_EQ(anfrage.rfind("POST /api/v1/erweiterung/relay HTTP/1.1\r\n", 0), 0u) << anfrage;
    EXPECT_NE(anfrage.find("\r\nx-zelta-app: " + *geheimnis + "\r\n"), std::string::npos) << anfrage;
    EXPECT_NE(anfrage.find("\r\ncontent-type: application/json\r\n"), std::string::npos) << anfrage;
    EXPECT_EQ(anfrage.substr(anfrage.find("\r\n\r\n") + 4), R"({"status":true})");
}

TEST(ErweiterungWeiterreichen, AblehnungUndUnlesbares) {
    AppOrdner app;
    {
        LokalerServer server(antwort(403, R"({"fehler":"verboten"})"));
        adresse_setzen(server.adresse());
        EXPECT_EQ(fehler(desktop::bruecke::erweiterung_weiterreichen({{"befehl", json::object()}}, 45)),
                  "Der lokale Server der Zelta-App lehnt ab (403).");
    }
    {
        LokalerServer server(antwort(200, "kein json"));
        adresse_setzen(server.adresse());
        EXPECT_EQ(fehler(desktop::bruecke::erweiterung_weiterreichen({{"status", true}}, 3))
                      .rfind("Antwort des lokalen Servers unlesbar: ", 0),
                  0u);
    }
}

TEST(ErweiterungWeiterreichen, KeinLokalerServerNachDerZeitgrenze) {
    AppOrdner app;
    const std::string praefix = "Der lokale Server der Zelta-App antwortet nicht: ";
    {
        Steckdose zu(false);
        adresse_setzen(zu.adresse());
        auto text = fehler(desktop::bruecke::erweiterung_weiterreichen({{"status", true}}, 3));
        EXPECT_EQ(text.rfind(praefix, 0), 0u) << text;
        EXPECT_GT(text.size(), praefix.size());
    }
    // One that takes the request and stays silent ends the call at the limit of 3 s.
    LokalerServer still(std::nullopt);
    adresse_setzen(still.adresse());
    const auto beginn = std::chrono::steady_clock::now();
    auto text = fehler(desktop::bruecke::erweiterung_weiterreichen({{"status", true}}, 3));
    const auto dauer = std::chrono::steady_clock::now() - beginn;
    EXPECT_EQ(text.rfind(praefix, 0), 0u) << text;
    EXPECT_GE(dauer, std::chrono::milliseconds(2900));
    EXPECT_LT(dauer, std::chrono::seconds(6));
}

} // namespace
