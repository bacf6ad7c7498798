// The hang guard: a thread of its own that ends the process when the planner lease is old and the
// server's own /api/info does not answer twice in a row, so that the service manager restarts it.
#include "seiten/seiten.hpp"

#include "db/db.hpp"
#include "lib/lib.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <SQLiteCpp/SQLiteCpp.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace info {

namespace {

constexpr int64_t ALT_AB = 91; // seconds; a lease of 90 s or less is healthy

// GET /api/info on the target; true exactly when the status line carries 200.
bool info_antwortet(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return false;
    sockaddr_in adresse{};
    adresse.sin_family = AF_INET;
    adresse.sin_port = htons(port);
    adresse.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool gut = false;
    do {
        if (::connect(fd, reinterpret_cast<sockaddr*>(&adresse), sizeof adresse) != 0) {
            if (errno != EINPROGRESS)
                break;
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, 5000) != 1)
                break;
            int fehler = 0;
            socklen_t laenge = sizeof fehler;
            if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &fehler, &laenge) != 0 || fehler != 0)
                break;
        }
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        timeval frist{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &frist, sizeof frist);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &frist, sizeof frist);
        constexpr std::string_view anfrage = "GET /api/info HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
        if (::send(fd, anfrage.data(), anfrage.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(anfrage.size()))
            break;
        char kopf[12];
        size_t gelesen = 0;
        while (gelesen < sizeof kopf) {
            ssize_t n = ::recv(fd, kopf + gelesen, sizeof kopf - gelesen, 0);
            if (n <= 0)
                break;
            gelesen += static_cast<size_t>(n);
        }
        gut = gelesen == sizeof kopf && std::string_view(kopf + 9, 3) == "200";
    } while (false);
    ::close(fd);
    return gut;
}

void zeile_schreiben(const std::string& zeile) {
    std::fputs((zeile + "\n").c_str(), stderr);
    std::fflush(stderr);
}

} // namespace

std::optional<HaengeBefund> haenge_pruefen(const std::string& db_pfad, const HaengeZiel& ziel) {
    if (!lib::utf8_gueltig(db_pfad) || db_pfad.find('\0') != std::string::npos)
        return std::nullopt;
    HaengeBefund befund{};
    try {
        // A connection of its own: the shared one may be exactly what hangs.
        SQLite::Database verbindung(db_pfad, SQLite::OPEN_READONLY, 3000);
        SQLite::Statement abfrage(verbindung,
                                  "SELECT CAST((julianday('now') - julianday(bis)) * 86400 AS INTEGER) "
                                  "FROM leader WHERE name='planer'");
        if (!abfrage.executeStep() || !abfrage.getColumn(0).isInteger())
            return std::nullopt;
        befund.alter = abfrage.getColumn(0).getInt64();
        befund.an = db::einstellung_lesen(verbindung, "waechter.haenge") != std::optional<std::string>("0");
    } catch (const std::exception&) {
        return std::nullopt;
    }
    befund.gesund = befund.alter < ALT_AB || info_antwortet(ziel.port);
    return befund;
}

HaengeUrteil haenge_urteilen(const std::function<std::optional<HaengeBefund>()>& pruefen,
                             const std::function<void()>& zweite_abwarten, const std::atomic<bool>& stoppt) {
    if (stoppt.load())
        return {HaengeSchritt::nichts, {}};
    auto erste = pruefen();
    if (!erste || !erste->an || erste->alter < ALT_AB || erste->gesund)
        return {HaengeSchritt::nichts, {}};
    zweite_abwarten();
    auto zweite = pruefen();
    if (zweite && zweite->an && zweite->alter >= ALT_AB && !zweite->gesund && !stoppt.load()) {
        return {
            HaengeSchritt::beenden,
            fmt::format("Haenge-Schutz: Planer-Sperre {}s/{}s alt und /api/info zweimal ohne 200 – Prozess "
                        "wird beendet (systemd startet neu)",
                        erste->alter, zweite->alter)};
    }
    return {
        HaengeSchritt::nichts_getan,
        fmt::format("Haenge-Schutz: Sperre {}s alt, HTTP ohne 200 – zweite Pruefung in Ordnung, nichts getan",
                    erste->alter)};
}

void haenge_schutz(const std::string& db_pfad, HaengeZiel ziel, const std::atomic<bool>& stoppt,
                   HaengeZeiten zeiten) {
    std::this_thread::sleep_for(zeiten.start);
    for (;;) {
        std::this_thread::sleep_for(zeiten.takt);
        auto urteil = haenge_urteilen([&] { return haenge_pruefen(db_pfad, ziel); },
                                      [&] { std::this_thread::sleep_for(zeiten.zweite); }, stoppt);
        if (urteil.schritt == HaengeSchritt::nichts)
            continue;
        zeile_schreiben(urteil.zeile);
        // No drain and no clean-up: whatever hangs must not be waited for.
        if (urteil.schritt == HaengeSchritt::beenden)
            std::abort();
    }
}

} // namespace info
