// Bodies a client may send on purpose or by mistake, through the real listener: each gets its
// answer, and the server keeps serving everyone else afterwards.
#include "test_daten.hpp"
#include "test_hilfen.hpp"

#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

std::string verschachtelt(const std::string& auf, const std::string& kern, const std::string& zu,
                          size_t tiefe) {
    std::string text;
    text.reserve(tiefe * (auf.size() + zu.size()) + kern.size());
    for (size_t i = 0; i < tiefe; ++i)
        text += auf;
    text += kern;
    for (size_t i = 0; i < tiefe; ++i)
        text += zu;
    return text;
}

// A connection to 127.0.0.1:port, or -1.
int verbinden(uint16_t port) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in adresse{};
    adresse.sin_family = AF_INET;
    adresse.sin_port = htons(port);
    adresse.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s, reinterpret_cast<sockaddr*>(&adresse), sizeof adresse) != 0) {
        ::close(s);
        return -1;
    }
    return s;
}

// Sends the request with a chunked body (the test support always sends a length) and returns the
// status of the answer, 0 when the connection ended without one.
int chunked_senden(uint16_t port, const std::string& ziel, const std::string& koerper) {
    int s = verbinden(port);
    if (s < 0)
        return 0;
    std::string kopf = "POST " + ziel +
                       " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                       "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
    ::send(s, kopf.data(), kopf.size(), MSG_NOSIGNAL);
    // Pieces of 64 KiB until the server stops reading; a refused send ends the body early.
    for (size_t i = 0; i < koerper.size(); i += 65536) {
        std::string teil = koerper.substr(i, 65536);
        char laenge[32];
        int n = std::snprintf(laenge, sizeof laenge, "%zx\r\n", teil.size());
        std::string stueck = std::string(laenge, static_cast<size_t>(n)) + teil + "\r\n";
        if (::send(s, stueck.data(), stueck.size(), MSG_NOSIGNAL) < 0)
            break;
    }
    ::send(s, "0\r\n\r\n", 5, MSG_NOSIGNAL);
    std::string antwort;
    char puffer[4096];
    for (ssize_t n; (n = ::recv(s, puffer, sizeof puffer, 0)) > 0;)
        antwort.append(puffer, static_cast<size_t>(n));
    ::close(s);
    if (antwort.rfind("HTTP/1.1 ", 0) != 0)
        return 0;
    return std::stoi(antwort.substr(9, 3));
}

// Sends the whole request with one write call before reading anything, as most upload code does,
// then reads the answer to its end. What came back, or the failure ("gesendet: ...", "gelesen:
// ...") that ended the exchange.
std::string erst_senden_dann_lesen(uint16_t port, const std::string& anfrage) {
    int s = verbinden(port);
    if (s < 0)
        return "keine Verbindung";
    timeval frist{20, 0};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &frist, sizeof frist);
    ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &frist, sizeof frist);
    std::string ergebnis;
    ssize_t n = ::send(s, anfrage.data(), anfrage.size(), MSG_NOSIGNAL);
    if (n != static_cast<ssize_t>(anfrage.size()))
        ergebnis = "gesendet: " + (n < 0 ? std::string(std::strerror(errno)) : std::to_string(n) + " Bytes");
    char puffer[4096];
    for (;;) {
        n = ::recv(s, puffer, sizeof puffer, 0);
        if (n > 0) {
            ergebnis.append(puffer, static_cast<size_t>(n));
            continue;
        }
        if (n < 0)
            ergebnis += std::string(" gelesen: ") + std::strerror(errno);
        break;
    }
    ::close(s);
    return ergebnis;
}

class GrenzenTest : public test::ServerTest {};

// A body over the limit, sent whole before the client reads: the answer waits in the client's
// buffer, and a close with unread data would reset the connection and lose it.
TEST_F(GrenzenTest, ZuGrosserKoerperErstGesendetDannGelesenBekommtSein413) {
    starten();
    test::konto_anlegen(db_pfad, {.id = "a"});
    std::string token = test::sitzung_anlegen(db_pfad, {.konto = "a"});
    test::chat_anlegen(db_pfad, {.id = "c1", .konto = "a"});
    for (size_t groesse : {size_t{3} << 20, size_t{30} << 20}) {
        const std::string koerper = "{\"titel\":\"" + std::string(groesse, 't') + "\"}";
        const std::string anfrage =
            "PATCH /api/v1/chats/c1 HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
            "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(koerper.size()) +
            "\r\n\r\n" + koerper;
        for (int i = 0; i < 20; ++i) {
            std::string antwort = erst_senden_dann_lesen(port, anfrage);
            ASSERT_EQ(antwort.rfind("HTTP/1.1 413 ", 0), 0u)
                << groesse << " Bytes, Versuch " << i << ": " << antwort.substr(0, 300);
            EXPECT_NE(antwort.find(R"({"fehler":"anfrage_ungueltig","meldung":"Anfrage zu groß."})"),
                      std::string::npos)
                << antwort;
        }
    }
    EXPECT_EQ(test::anfrage(port, "GET", "/api/info").status, 200);
    EXPECT_EQ(test::anfrage(port, "GET", "/api/v1/chats/c1", {.token = token}).status, 200);
}

TEST_F(GrenzenTest, SchlechteKoerperBekommenIhreAntwortUndDerServerDientWeiter) {
    starten();
    test::konto_anlegen(db_pfad, {.id = "a"});
    std::string token = test::sitzung_anlegen(db_pfad, {.konto = "a"});

    const std::string gross(3 << 20, 'a');
    struct Fall {
        const char* name;
        std::string methode, ziel, koerper;
        int status;
        const char* enthaelt;
    };
    const Fall faelle[] = {
        {"tief verschachtelte Objekte im Profil", "PATCH", "/api/v1/ich",
         verschachtelt("{\"a\":", "1", "}", 100000), 400, "mehr als 64 Ebenen"},
        {"tief verschachtelte Listen in einem Feld eines Chats", "POST", "/api/v1/chats",
         "{\"titel\":" + verschachtelt("[", "", "]", 200000) + "}", 400, "mehr als 64 Ebenen"},
        {"zu große Zahl bei der Anmeldung", "POST", "/api/v1/anmeldung", R"({"email":1e999,"passwort":"x"})",
         400, "außerhalb des darstellbaren Bereichs"},
        {"zu große Zahl im Profil", "PATCH", "/api/v1/ich", R"({"name":1e999})", 400,
         "außerhalb des darstellbaren Bereichs"},
        {"über der Grenze der Route", "POST", "/api/v1/chats", "{\"titel\":\"" + gross + "\"}", 413,
         "anfrage_ungueltig"},
    };
    for (const auto& f : faelle) {
        auto a = test::anfrage(port, f.methode, f.ziel, {.token = token, .koerper = f.koerper});
        EXPECT_EQ(a.status, f.status) << f.name << ": " << a.koerper.substr(0, 200);
        EXPECT_NE(a.koerper.find(f.enthaelt), std::string::npos)
            << f.name << ": " << a.koerper.substr(0, 200);
        EXPECT_EQ(test::anfrage(port, "GET", "/api/info").status, 200) << "nach: " << f.name;
    }

    // Between the library's own default of 1 MiB and the route's 2 MiB: the handler decides.
    auto mittel =
        test::anfrage(port, "PATCH", "/api/v1/ich",
                      {.token = token, .koerper = "{\"name\":\"" + std::string(1500000, 'n') + "\"}"});
    EXPECT_NE(mittel.status, 0) << "Verbindung ohne Antwort geschlossen";
    EXPECT_NE(mittel.status, 413);

    // A chunked body over the limit ends the same way.
    EXPECT_EQ(chunked_senden(port, "/api/v1/anmeldung", "{\"email\":\"" + gross + "\"}"), 413);
    EXPECT_EQ(test::anfrage(port, "GET", "/api/info").status, 200);
}

} // namespace
