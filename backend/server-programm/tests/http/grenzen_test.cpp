// Bodies a client may send on purpose or by mistake, through the real listener: each gets its
// answer, and the server keeps serving everyone else afterwards.
#include "test_daten.hpp"
#include "test_hilfen.hpp"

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

// Sends the request with a chunked body (the test support always sends a length) and returns the
// status of the answer, 0 when the connection ended without one.
int chunked_senden(uint16_t port, const std::string& ziel, const std::string& koerper) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in adresse{};
    adresse.sin_family = AF_INET;
    adresse.sin_port = htons(port);
    adresse.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s, reinterpret_cast<sockaddr*>(&adresse), sizeof adresse) != 0) {
        ::close(s);
        return 0;
    }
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

class GrenzenTest : public test::ServerTest {};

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
