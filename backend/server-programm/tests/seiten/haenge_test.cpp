#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "db/db.hpp"
#include "programm/programm.hpp"
#include "seiten/seiten.hpp"
#include "test_hilfen.hpp"

namespace {

using info::HaengeBefund;
using info::HaengeSchritt;

// A stand-in for the server's own /api/info: answers every connection with a fixed status line.
class InfoStandIn {
  public:
    explicit InfoStandIn(std::string antwort) : antwort_(std::move(antwort)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t l = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &l);
        port_ = ntohs(a.sin_port);
        ::listen(fd_, 8);
        faden_ = std::thread([this] {
            for (;;) {
                int c = ::accept(fd_, nullptr, nullptr);
                if (c < 0)
                    return;
                ++anfragen;
                char puffer[256];
                ::recv(c, puffer, sizeof puffer, 0);
                ::send(c, antwort_.data(), antwort_.size(), MSG_NOSIGNAL);
                ::close(c);
            }
        });
    }
    ~InfoStandIn() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        faden_.join();
    }
    uint16_t port() const { return port_; }
    std::atomic<int> anfragen{0};

  private:
    std::string antwort_;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::thread faden_;
};

TEST(HaengeUrteil, AusDenGemessenenWerten) {
    using B = std::optional<HaengeBefund>;
    const struct {
        const char* fall;
        B erste, zweite;
        bool stoppt;
        HaengeSchritt schritt;
        std::string zeile;
        int pruefungen;
    } faelle[] = {
        {"keine Sperre lesbar", std::nullopt, std::nullopt, false, HaengeSchritt::nichts, "", 1},
        {"ausgeschaltet", B({500, false, false}), B({520, false, false}), false, HaengeSchritt::nichts, "",
         1},
        {"90 s sind gesund", B({90, true, false}), B({110, true, false}), false, HaengeSchritt::nichts, "",
         1},
        {"alt, aber /api/info 200", B({100, true, true}), B({120, true, false}), false, HaengeSchritt::nichts,
         "", 1},
        {"haltend", B({-15, true, true}), std::nullopt, false, HaengeSchritt::nichts, "", 1},
        {"zweite Pruefung gesund", B({100, true, false}), B({120, true, true}), false,
         HaengeSchritt::nichts_getan,
         "Haenge-Schutz: Sperre 100s alt, HTTP ohne 200 – zweite Pruefung in Ordnung, nichts getan", 2},
        {"zwischendurch erneuert", B({100, true, false}), B({-10, true, false}), false,
         HaengeSchritt::nichts_getan,
         "Haenge-Schutz: Sperre 100s alt, HTTP ohne 200 – zweite Pruefung in Ordnung, nichts getan", 2},
        {"zwischendurch ausgeschaltet", B({100, true, false}), B({120, false, false}), false,
         HaengeSchritt::nichts_getan,
         "Haenge-Schutz: Sperre 100s alt, HTTP ohne 200 – zweite Pruefung in Ordnung, nichts getan", 2},
        {"haengt", B({100, true, false}), B({120, true, false}), false, HaengeSchritt::beenden,
         "Haenge-Schutz: Planer-Sperre 100s/120s alt und /api/info zweimal ohne 200 – Prozess wird beendet "
         "(systemd startet neu)",
         2},
        {"Server stoppt", B({100, true, false}), B({120, true, false}), true, HaengeSchritt::nichts, "", 0},
    };
    for (const auto& f : faelle) {
        std::deque<B> befunde = {f.erste, f.zweite};
        int pruefungen = 0;
        std::atomic<bool> stoppt = f.stoppt;
        auto urteil = info::haenge_urteilen(
            [&] {
                ++pruefungen;
                B b = befunde.front();
                befunde.pop_front();
                return b;
            },
            [] {}, stoppt);
        EXPECT_EQ(urteil.schritt, f.schritt) << f.fall;
        EXPECT_EQ(urteil.zeile, f.zeile) << f.fall;
        EXPECT_EQ(pruefungen, f.pruefungen) << f.fall;
    }
    // The stop that begins during the 20 s wait keeps the process alive.
    std::atomic<bool> stoppt = false;
    std::deque<B> befunde = {B({100, true, false}), B({120, true, false})};
    auto urteil = info::haenge_urteilen(
        [&] {
            B b = befunde.front();
            befunde.pop_front();
            return b;
        },
        [&] { stoppt = true; }, stoppt);
    EXPECT_EQ(urteil.schritt, HaengeSchritt::nichts_getan);
}

class HaengePruefen : public ::testing::Test {
  protected:
    test::TempOrdner ordner;
    std::string db_pfad = ordner / "zelta.db";
    ereignisse::ServerZustand zustand = ereignisse::zustand_anlegen(db_pfad, ereignisse::ServerKonfig{});

    void sperre(int sekunden_alt) {
        test::sql_ausfuehren(
            db_pfad, "INSERT OR REPLACE INTO leader (name, besitzer, bis) VALUES ('planer', '1-abcd', "
                     "strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '" +
                         std::to_string(-sekunden_alt) + " seconds'))");
    }
    void schalter(const std::string& wert) {
        test::sql_ausfuehren(db_pfad, "INSERT OR REPLACE INTO einstellungen (schluessel, wert) VALUES "
                                      "('waechter.haenge', '" +
                                          wert + "')");
    }
};

TEST_F(HaengePruefen, SperreUndEigeneAntwort) {
    InfoStandIn gut("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    EXPECT_FALSE(info::haenge_pruefen(db_pfad, {gut.port()})) << "noch kein Planer";

    sperre(-20); // still running
    auto b = info::haenge_pruefen(db_pfad, {gut.port()});
    ASSERT_TRUE(b);
    EXPECT_LT(b->alter, 0);
    EXPECT_TRUE(b->gesund);
    EXPECT_TRUE(b->an);
    EXPECT_EQ(gut.anfragen, 0) << "a young lease needs no request";

    sperre(100);
    b = info::haenge_pruefen(db_pfad, {gut.port()});
    ASSERT_TRUE(b);
    EXPECT_GE(b->alter, 100);
    EXPECT_LE(b->alter, 102);
    EXPECT_TRUE(b->gesund);
    EXPECT_EQ(gut.anfragen, 1);

    InfoStandIn alt("HTTP/1.0 200 OK\r\n\r\n");
    EXPECT_TRUE(info::haenge_pruefen(db_pfad, {alt.port()})->gesund);
    InfoStandIn fehler("HTTP/1.1 503 Service Unavailable\r\n\r\n");
    EXPECT_FALSE(info::haenge_pruefen(db_pfad, {fehler.port()})->gesund);
    InfoStandIn kurz("HTTP/1.1 20");
    EXPECT_FALSE(info::haenge_pruefen(db_pfad, {kurz.port()})->gesund);
    const test::ZuPort geschlossen;
    const uint16_t zu = geschlossen.port();
    EXPECT_FALSE(info::haenge_pruefen(db_pfad, {zu})->gesund);

    const struct {
        const char* wert;
        bool an;
    } schalter_faelle[] = {{"0", false}, {"00", true}, {"false", true}, {"1", true}};
    for (const auto& f : schalter_faelle) {
        schalter(f.wert);
        EXPECT_EQ(info::haenge_pruefen(db_pfad, {zu})->an, f.an) << f.wert;
    }
    EXPECT_FALSE(info::haenge_pruefen(ordner / "gibt-es-nicht.db", {zu}));
}

TEST_F(HaengePruefen, BeendetDenHaengendenProzess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    sperre(100);
    const test::ZuPort geschlossen;
    const uint16_t zu = geschlossen.port();
    std::atomic<bool> stoppt = false;
    const info::HaengeZeiten kurz{std::chrono::milliseconds(1), std::chrono::milliseconds(1),
                                  std::chrono::milliseconds(1)};
    EXPECT_DEATH(
        info::haenge_schutz(db_pfad, {zu}, stoppt, kurz),
        "Haenge-Schutz: Planer-Sperre 10[0-2]s/10[0-2]s alt und /api/info zweimal ohne 200 – Prozess "
        "wird beendet \\(systemd startet neu\\)");
}

TEST_F(HaengePruefen, SchalterVomBefehl) {
    sperre(100);
    const test::Umgebung umgebung = {{"ZELTA_DB", db_pfad}, {"HOME", ordner.pfad().string()}};
    auto aus = test::befehl({"waechter", "haenge-aus", "--von", " ops "}, umgebung);
    EXPECT_EQ(aus.code, 0) << aus.fehler;
    EXPECT_EQ(aus.aus, "Hänge-Schutz: an → aus (von ops)\n");
    EXPECT_EQ(test::sql_wert(db_pfad, "SELECT wert FROM einstellungen WHERE schluessel='waechter.haenge'"),
              "0");
    EXPECT_EQ(test::sql_wert(db_pfad, "SELECT wer || '|' || ziel || '|' || ip FROM protokoll WHERE "
                                      "aktion='haenge_schalter' ORDER BY id DESC LIMIT 1"),
              "ops|aus|an -> aus");
    const test::ZuPort geschlossen;
    EXPECT_FALSE(info::haenge_pruefen(db_pfad, {geschlossen.port()})->an);

    auto leer = test::befehl({"waechter", "haenge-an", "--von", "   "}, umgebung);
    EXPECT_EQ(leer.code, 1);
    EXPECT_EQ(leer.fehler, "Bitte --von <Rolle> angeben (z. B. vscode-aufsicht).\n");
    EXPECT_EQ(test::sql_wert(db_pfad, "SELECT wert FROM einstellungen WHERE schluessel='waechter.haenge'"),
              "0");

    auto an = test::befehl({"waechter", "haenge-an", "--von", "ops"}, umgebung);
    EXPECT_EQ(an.aus, "Hänge-Schutz: aus → an (von ops)\n");
    auto nochmal = test::befehl({"waechter", "haenge-an", "--von", "ops"}, umgebung);
    EXPECT_EQ(nochmal.aus, "Hänge-Schutz: an → an (von ops)\n");
    EXPECT_EQ(test::sql_wert(db_pfad, "SELECT count(*) FROM protokoll WHERE aktion='haenge_schalter'"), "3");
    EXPECT_EQ(test::befehl({"waechter", "haenge-an"}, umgebung).code, 1);
    EXPECT_EQ(test::befehl({"waechter"}, umgebung).code, 2);
}

TEST(HaengeZiel, PortDerAdresse) {
    const struct {
        const char* adresse;
        std::optional<uint16_t> port;
    } faelle[] = {{"0.0.0.0:3040", 3040}, {"localhost:+80", 80},       {"[::1]:8080", 8080},
                  {"3041", 3041},         {"localhost", std::nullopt}, {"x:70000", std::nullopt},
                  {"x:", std::nullopt},   {"x:-1", std::nullopt}};
    for (const auto& f : faelle) {
        auto ziel = programm::haenge_ziel(f.adresse);
        EXPECT_EQ(ziel ? std::optional<uint16_t>(ziel->port) : std::nullopt, f.port) << f.adresse;
    }
}

} // namespace
