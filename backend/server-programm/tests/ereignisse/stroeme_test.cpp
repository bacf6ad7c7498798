// Event streams of the real server over loopback: thousands of open streams without a thread each,
// and streams that end with their session.
#include "db/db.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"
#include "zugang/zugang.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

constexpr const char* PASSWORT = "richtiges-passwort";

// Many event streams read side by side with poll, without a thread per stream.
class VieleStroeme {
  public:
    ~VieleStroeme() {
        for (int fd : fds_)
            close(fd);
    }

    // Opens `anzahl` streams with the session token; false when a connection fails.
    bool oeffnen(uint16_t port, const std::string& token, size_t anzahl) {
        for (size_t i = 0; i < anzahl; ++i) {
            int fd = test::ereignisstrom_oeffnen(port, token);
            if (fd < 0)
                return false;
            fds_.push_back(fd);
            gelesen_.emplace_back();
        }
        return true;
    }

    // Reads until every stream has received `text` `mal` times or the time is up; how many have.
    size_t lesen_bis_alle(const std::string& text, std::chrono::milliseconds frist, size_t mal = 1) {
        auto ende = std::chrono::steady_clock::now() + frist;
        std::vector<pollfd> warten(fds_.size());
        for (;;) {
            size_t fertig = 0;
            for (size_t i = 0; i < fds_.size(); ++i) {
                bool da = anzahl(i, text) >= mal;
                fertig += da;
                warten[i] = {fds_[i], static_cast<short>(da ? 0 : POLLIN), 0};
            }
            auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(
                ende - std::chrono::steady_clock::now());
            if (fertig == fds_.size() || rest.count() <= 0)
                return fertig;
            if (poll(warten.data(), warten.size(), static_cast<int>(std::min<int64_t>(rest.count(), 200))) <=
                0)
                continue;
            char puffer[4096];
            for (size_t i = 0; i < fds_.size(); ++i) {
                if (!(warten[i].revents & (POLLIN | POLLHUP | POLLERR)))
                    continue;
                ssize_t n = recv(fds_[i], puffer, sizeof puffer, 0);
                if (n > 0)
                    gelesen_[i].append(puffer, static_cast<size_t>(n));
            }
        }
    }

    // How often stream i has received `text` so far.
    size_t anzahl(size_t i, const std::string& text) const {
        size_t n = 0;
        for (size_t p = gelesen_[i].find(text); p != std::string::npos; p = gelesen_[i].find(text, p + 1))
            ++n;
        return n;
    }

    size_t groesse() const { return fds_.size(); }

  private:
    std::vector<int> fds_;
    std::vector<std::string> gelesen_;
};

// Threads of the process, from /proc.
int threads_von(int pid) {
    std::ifstream datei("/proc/" + std::to_string(pid) + "/status");
    std::string zeile;
    while (std::getline(datei, zeile))
        if (zeile.rfind("Threads:", 0) == 0)
            return std::stoi(zeile.substr(8));
    return -1;
}

class StroemeTest : public test::ServerTest {
  protected:
    void SetUp() override {
        SQLite::Database db = db::oeffnen(db_pfad);
        test::konto_anlegen(db, {.id = "a",
                                 .email = "a@beispiel.de",
                                 .passwort_hash = passwort::hash_erzeugen(PASSWORT),
                                 .email_bestaetigt_at = "t"});
    }

    std::string anmelden() {
        auto a = test::anfrage(port, "POST", "/api/v1/anmeldung",
                               {.koerper = json{{"email", "a@beispiel.de"}, {"passwort", PASSWORT}}.dump()});
        EXPECT_EQ(a.status, 200) << a.koerper;
        return a.status == 200 ? json::parse(a.koerper)["sitzung"].get<std::string>() : "";
    }

    // Raises this process's open-file limit for that many streams (client and server each hold one
    // descriptor per stream); false when the machine's hard limit is too low.
    static bool dateigrenze_fuer(size_t stroeme) {
        rlimit grenze{};
        if (getrlimit(RLIMIT_NOFILE, &grenze) != 0)
            return false;
        if (grenze.rlim_cur < 3 * stroeme) {
            grenze.rlim_cur = std::min<rlim_t>(grenze.rlim_max, 3 * stroeme);
            if (setrlimit(RLIMIT_NOFILE, &grenze) != 0)
                return false;
        }
        return grenze.rlim_cur >= 3 * stroeme;
    }

    int chat_anlegen(const std::string& token) {
        return test::anfrage(port, "POST", "/api/v1/chats",
                             {.token = token, .koerper = R"({"anbieter":"claude","modell":"m"})"})
            .status;
    }
};

TEST_F(StroemeTest, ZweitausendStroemeOhneThreadJeStrom) {
    constexpr size_t ANZAHL = 2000;
    ASSERT_TRUE(dateigrenze_fuer(ANZAHL)) << "the open-file limit of this machine is too low";
    starten();
    std::string token = anmelden();
    ASSERT_FALSE(token.empty());

    VieleStroeme stroeme;
    ASSERT_TRUE(stroeme.oeffnen(port, token, ANZAHL));
    EXPECT_EQ(stroeme.lesen_bis_alle("event: verbunden", std::chrono::seconds(60)), ANZAHL);

    // Meanwhile the server answers everyone else, and holds far fewer threads than streams.
    EXPECT_EQ(test::anfrage(port, "GET", "/api/info").status, 200);
    EXPECT_FALSE(anmelden().empty());
    int threads = threads_von(server->pid());
    EXPECT_GT(threads, 0);
    EXPECT_LT(threads, 200);

    // One event reaches every stream of the account.
    ASSERT_EQ(chat_anlegen(token), 201);
    EXPECT_EQ(stroeme.lesen_bis_alle("event: chats", std::chrono::seconds(30)), ANZAHL);
    EXPECT_EQ(test::anfrage(port, "GET", "/api/info").status, 200);
}

// The request that publishes an event does not pay for waking the account's streams: with 2,000
// of them open it answers about as fast as without any, and every stream still gets each event.
// Each timed request starts once the event before it has reached every stream, so it is measured
// against its own fan-out, not against the writes left over from the one before.
TEST_F(StroemeTest, VeroeffentlichenderRequestWartetNichtAufDieStroeme) {
    constexpr size_t ANZAHL = 2000;
    constexpr int RUNDEN = 30;
    ASSERT_TRUE(dateigrenze_fuer(ANZAHL)) << "the open-file limit of this machine is too low";
    starten();
    std::string token = anmelden();
    ASSERT_FALSE(token.empty());
    // The fastest of many requests: a busy machine only ever adds to a request's time, while what
    // the publisher pays for the streams is paid by every request, the fastest too.
    auto schnellste_ms = [&](const std::function<void()>& danach) {
        std::vector<double> dauer;
        for (int i = 0; i < RUNDEN; ++i) {
            auto t0 = std::chrono::steady_clock::now();
            EXPECT_EQ(chat_anlegen(token), 201);
            dauer.push_back(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
            danach();
        }
        return *std::min_element(dauer.begin(), dauer.end());
    };
    schnellste_ms([] {}); // the first requests warm the caches
    const double ohne = schnellste_ms([] {});

    VieleStroeme stroeme;
    ASSERT_TRUE(stroeme.oeffnen(port, token, ANZAHL));
    ASSERT_EQ(stroeme.lesen_bis_alle("event: verbunden", std::chrono::seconds(60)), ANZAHL);
    size_t gesendet = 0;
    bool alle_bekommen = true;
    const double mit = schnellste_ms([&] {
        ++gesendet;
        alle_bekommen = alle_bekommen &&
                        stroeme.lesen_bis_alle("event: chats", std::chrono::seconds(30), gesendet) == ANZAHL;
    });
    EXPECT_TRUE(alle_bekommen) << "nicht jeder Strom bekam jedes Ereignis";
    // A few milliseconds more at most: the client shares the cores with the threads that write the
    // event to the streams meanwhile. A publisher that wakes the streams itself pays far more.
    EXPECT_LT(mit, ohne + 5.0) << "ohne Ströme " << ohne << " ms, mit " << ANZAHL << " Strömen " << mit
                               << " ms";
}

// Events published from several requests at once, while the I/O threads are still writing the
// earlier ones to the same streams: every stream gets each of them exactly once, without waiting
// for a keep-alive (15 s) to pick up a stream whose wake-up was lost.
TEST_F(StroemeTest, DichteEreignisfolgeErreichtJedenStromGenauEinmal) {
    constexpr size_t ANZAHL = 400;
    constexpr size_t SENDER = 4;
    constexpr size_t JE_SENDER = 6;
    rlimit grenze{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &grenze), 0);
    if (grenze.rlim_cur < 3 * ANZAHL) {
        grenze.rlim_cur = std::min<rlim_t>(grenze.rlim_max, 3 * ANZAHL);
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &grenze), 0);
    }
    starten();
    std::string token = anmelden();
    ASSERT_FALSE(token.empty());
    VieleStroeme stroeme;
    ASSERT_TRUE(stroeme.oeffnen(port, token, ANZAHL));
    ASSERT_EQ(stroeme.lesen_bis_alle("event: verbunden", std::chrono::seconds(60)), ANZAHL);

    std::vector<std::thread> sender;
    std::atomic<size_t> angelegt{0};
    for (size_t s = 0; s < SENDER; ++s)
        sender.emplace_back([&] {
            for (size_t i = 0; i < JE_SENDER; ++i)
                angelegt += chat_anlegen(token) == 201;
        });
    for (auto& t : sender)
        t.join();
    ASSERT_EQ(angelegt.load(), SENDER * JE_SENDER);
    EXPECT_EQ(stroeme.lesen_bis_alle("event: chats", std::chrono::seconds(10), SENDER * JE_SENDER), ANZAHL);
    for (size_t i = 0; i < stroeme.groesse(); ++i)
        ASSERT_EQ(stroeme.anzahl(i, "event: chats"), SENDER * JE_SENDER) << "stream " << i;
}

TEST_F(StroemeTest, AbmeldenBeendetNurDieStroemeDerSitzung) {
    starten();
    std::string weg = anmelden();
    std::string bleibt = anmelden();
    test::StromLeser strom_weg(port, "/api/v1/ereignisse", {.cookie = weg});
    test::StromLeser strom_bleibt(port, "/api/v1/ereignisse", {.cookie = bleibt});
    ASSERT_TRUE(strom_weg.naechster_rahmen(std::chrono::seconds(5)));
    ASSERT_TRUE(strom_bleibt.naechster_rahmen(std::chrono::seconds(5)));

    EXPECT_EQ(test::anfrage(port, "POST", "/api/v1/abmelden", {.token = weg}).status, 200);
    // The signed-out stream is closed and gets none of the account's later events.
    ASSERT_EQ(chat_anlegen(bleibt), 201);
    auto danach = strom_weg.naechster_rahmen(std::chrono::seconds(5));
    EXPECT_FALSE(danach) << *danach;
    EXPECT_TRUE(strom_weg.geschlossen());
    auto rahmen = strom_bleibt.naechster_rahmen(std::chrono::seconds(5));
    ASSERT_TRUE(rahmen);
    EXPECT_EQ(*rahmen, "event: chats\ndata: {\"art\":\"chats\"}\n\n");
    EXPECT_EQ(test::anfrage(port, "GET", "/api/info").status, 200);
}

// A password change signs out the account's other sessions: their streams end at once, the
// stream of the session that changed it goes on.
TEST_F(StroemeTest, PasswortAendernBeendetDieStroemeDerAnderenSitzungen) {
    starten();
    std::string aendert = anmelden();
    std::string andere = anmelden();
    test::StromLeser strom_aendert(port, "/api/v1/ereignisse", {.cookie = aendert});
    test::StromLeser strom_andere(port, "/api/v1/ereignisse", {.cookie = andere});
    ASSERT_TRUE(strom_aendert.naechster_rahmen(std::chrono::seconds(5)));
    ASSERT_TRUE(strom_andere.naechster_rahmen(std::chrono::seconds(5)));

    auto a = test::anfrage(
        port, "POST", "/api/v1/ich/passwort",
        {.token = aendert, .koerper = json{{"alt", PASSWORT}, {"neu", "ganz-neues-passwort"}}.dump()});
    ASSERT_EQ(a.status, 200) << a.koerper;
    ASSERT_EQ(chat_anlegen(aendert), 201);
    auto danach = strom_andere.naechster_rahmen(std::chrono::seconds(5));
    EXPECT_FALSE(danach) << *danach;
    EXPECT_TRUE(strom_andere.geschlossen());
    auto rahmen = strom_aendert.naechster_rahmen(std::chrono::seconds(5));
    ASSERT_TRUE(rahmen);
    EXPECT_EQ(*rahmen, "event: chats\ndata: {\"art\":\"chats\"}\n\n");
    EXPECT_EQ(test::anfrage(port, "GET", "/api/v1/ich", {.token = andere}).status, 401);
}

// Sessions changed by another process: the server learns of it only from the database, and still
// ends the session's streams while the account's other streams go on.
TEST_F(StroemeTest, SitzungVonAussenBeendetIhreStroeme) {
    struct Fall {
        const char* name;
        // Ends the session behind `sitzung_id` from outside the server.
        std::function<void(const std::string& sitzung_id)> beenden;
    };
    const Fall faelle[] = {
        {"Befehl sitzung loeschen",
         [this](const std::string& id) {
             auto e = test::befehl({"sitzung", "loeschen", id},
                                   {{"ZELTA_DB", db_pfad}, {"HOME", ordner / "home"}});
             EXPECT_EQ(e.code, 0) << e.fehler;
             EXPECT_NE(e.aus.find("geloescht: 1"), std::string::npos) << e.aus;
         }},
        {"Sitzung abgelaufen",
         [this](const std::string& id) {
             sql("UPDATE sitzungen SET ablauf_at='2000-01-01T00:00:00.000Z' WHERE id='" + id + "'");
         }},
    };
    starten();
    std::string bleibt = anmelden();
    ASSERT_FALSE(bleibt.empty());
    test::StromLeser strom_bleibt(port, "/api/v1/ereignisse", {.cookie = bleibt});
    ASSERT_TRUE(strom_bleibt.naechster_rahmen(std::chrono::seconds(5)));

    for (const auto& fall : faelle) {
        SCOPED_TRACE(fall.name);
        // A read-only check session from the command line, as an operator would make one.
        auto angelegt = test::befehl({"sitzung", "pruefen", "a@beispiel.de"},
                                     {{"ZELTA_DB", db_pfad}, {"HOME", ordner / "home"}});
        ASSERT_EQ(angelegt.code, 0) << angelegt.fehler;
        auto pruef = json::parse(angelegt.aus);
        test::StromLeser strom(port, "/api/v1/ereignisse", {.cookie = pruef["token"].get<std::string>()});
        ASSERT_EQ(strom.status(), 200);
        ASSERT_TRUE(strom.naechster_rahmen(std::chrono::seconds(5)));

        fall.beenden(pruef["id"].get<std::string>());
        // The stream closes without another event; the other session's stream still gets them.
        ASSERT_TRUE(test::warten_bis(
            [&] {
                auto rahmen = strom.naechster_rahmen(std::chrono::milliseconds(200));
                EXPECT_FALSE(rahmen && rahmen->find("event: chats") != std::string::npos) << *rahmen;
                return strom.geschlossen();
            },
            std::chrono::seconds(20)));
        ASSERT_EQ(chat_anlegen(bleibt), 201);
        auto rahmen = strom_bleibt.naechster_rahmen(std::chrono::seconds(5));
        ASSERT_TRUE(rahmen);
        EXPECT_EQ(*rahmen, "event: chats\ndata: {\"art\":\"chats\"}\n\n");
    }
    EXPECT_FALSE(strom_bleibt.geschlossen());
    EXPECT_EQ(test::anfrage(port, "GET", "/api/info").status, 200);
}

} // namespace
