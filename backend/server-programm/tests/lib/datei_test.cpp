// Whole files and descriptors: reading to the end, writing every byte, replacing a file in one
// move; and the splitting of a program's output into lines.
#include "lib/datei.hpp"
#include "lib/zeilen.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include "test_hilfen.hpp"

namespace {

namespace fs = std::filesystem;

std::string muster(size_t n) {
    std::string aus(n, '\0');
    for (size_t i = 0; i < n; ++i)
        aus[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
    return aus;
}

TEST(DateiLesen, GibtJedesByteZurueck) {
    test::TempOrdner ordner;
    struct Fall {
        const char* name;
        std::string inhalt;
    } faelle[] = {
        {"leer", ""},
        {"binaer", std::string("a\0b\r\nc\xff", 7)},
        // Larger than one read of the descriptor loop and not a multiple of it.
        {"gross", muster(300'007)},
    };
    for (const auto& f : faelle) {
        const fs::path p = ordner.pfad() / f.name;
        test::datei_schreiben(p, f.inhalt);
        auto gelesen = lib::datei_lesen(p);
        ASSERT_TRUE(gelesen) << f.name;
        EXPECT_EQ(*gelesen, f.inhalt) << f.name;
    }
}

TEST(DateiLesen, DateiOhneBekannteGroesse) {
    // The kernel's files report size 0 and still have content: read on to the end all the same.
    auto status = lib::datei_lesen("/proc/self/status");
    ASSERT_TRUE(status);
    EXPECT_NE(status->find("Pid:"), std::string::npos);
}

TEST(DateiLesen, FehlerMitGrund) {
    test::TempOrdner ordner;
    struct Fall {
        fs::path pfad;
        int grund;
    } faelle[] = {
        {ordner.pfad() / "fehlt", ENOENT},
        {ordner.pfad() / "fehlt" / "darunter", ENOENT},
        // A folder opens but gives no bytes.
        {ordner.pfad(), EISDIR},
    };
    for (const auto& f : faelle) {
        errno = 0;
        EXPECT_FALSE(lib::datei_lesen(f.pfad)) << f.pfad;
        EXPECT_EQ(errno, f.grund) << f.pfad;
    }
}

void nichts(int) {}

TEST(AllesSchreiben, UnterbrochenUndStueckweise) {
    int rohr[2];
    ASSERT_EQ(::pipe2(rohr, O_CLOEXEC), 0);
    // A signal without SA_RESTART ends a write waiting on a full pipe early: with part of the
    // bytes written, or with EINTR before the first. Both must go on to the last byte.
    struct sigaction neu {
    }, alt{};
    neu.sa_handler = nichts;
    sigemptyset(&neu.sa_mask);
    ASSERT_EQ(::sigaction(SIGALRM, &neu, &alt), 0);
    const std::string daten = muster(4 << 20);
    std::string angekommen;
    int lesefehler = -1;
    std::thread leser([&] {
        sigset_t menge;
        sigemptyset(&menge);
        sigaddset(&menge, SIGALRM);
        pthread_sigmask(SIG_BLOCK, &menge, nullptr);
        // Slowly, so that the writer waits on a full pipe when the signals come.
        char puffer[16384];
        for (;;) {
            const ssize_t n = ::read(rohr[0], puffer, sizeof puffer);
            if (n <= 0) {
                lesefehler = n < 0 ? errno : 0;
                break;
            }
            angekommen.append(puffer, static_cast<size_t>(n));
            ::usleep(200);
        }
        ::close(rohr[0]);
    });
    itimerval takt{{0, 500}, {0, 500}};
    ::setitimer(ITIMER_REAL, &takt, nullptr);
    const int schreibfehler = lib::alles_schreiben(rohr[1], daten);
    itimerval halt{};
    ::setitimer(ITIMER_REAL, &halt, nullptr);
    ::close(rohr[1]);
    leser.join();
    ::sigaction(SIGALRM, &alt, nullptr);
    EXPECT_EQ(schreibfehler, 0);
    EXPECT_EQ(lesefehler, 0);
    EXPECT_EQ(angekommen.size(), daten.size());
    EXPECT_TRUE(angekommen == daten);
}

TEST(AllesSchreiben, FehlerDesDeskriptors) {
    test::TempOrdner ordner;
    const fs::path p = ordner.pfad() / "nur_lesen";
    test::datei_schreiben(p, "alt");
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(lib::alles_schreiben(fd, "neu"), EBADF);
    std::string gelesen;
    EXPECT_EQ(lib::alles_lesen(fd, gelesen), 0);
    EXPECT_EQ(gelesen, "alt");
    ::close(fd);
}

TEST(DateiErsetzen, NeuerInhaltOhneReste) {
    for (bool exklusiv : {true, false}) {
        test::TempOrdner ordner;
        const fs::path ziel = ordner.pfad() / "ziel";
        const fs::path neu = ordner.pfad() / "ziel.neu";
        test::datei_schreiben(ziel, "alter langer Inhalt");
        ASSERT_EQ(lib::datei_ersetzen(ziel, neu, "neu", exklusiv), 0) << exklusiv;
        EXPECT_EQ(test::datei_lesen(ziel), "neu") << exklusiv;
        EXPECT_FALSE(fs::exists(neu)) << exklusiv;
        // A file that was not there before is made.
        const fs::path frisch = ordner.pfad() / "frisch";
        ASSERT_EQ(lib::datei_ersetzen(frisch, neu, "", exklusiv), 0) << exklusiv;
        EXPECT_TRUE(fs::is_regular_file(frisch)) << exklusiv;
        EXPECT_EQ(test::datei_lesen(frisch), "") << exklusiv;
    }
}

TEST(DateiErsetzen, LiegengebliebeneVorlaeufigeDatei) {
    test::TempOrdner ordner;
    const fs::path ziel = ordner.pfad() / "ziel";
    const fs::path neu = ordner.pfad() / "ziel.neu";
    test::datei_schreiben(ziel, "alt");
    test::datei_schreiben(neu, "Rest eines Absturzes, länger als das Neue");
    // Exclusive: the name belongs to someone else; neither file is touched.
    EXPECT_EQ(lib::datei_ersetzen(ziel, neu, "neu", true), EEXIST);
    EXPECT_EQ(test::datei_lesen(ziel), "alt");
    EXPECT_EQ(test::datei_lesen(neu), "Rest eines Absturzes, länger als das Neue");
    // A fixed name under the caller's lock: what is left there is emptied and used.
    EXPECT_EQ(lib::datei_ersetzen(ziel, neu, "neu", false), 0);
    EXPECT_EQ(test::datei_lesen(ziel), "neu");
    EXPECT_FALSE(fs::exists(neu));
}

TEST(DateiErsetzen, GescheitertesVerschiebenRaeumtAuf) {
    test::TempOrdner ordner;
    // A folder with content cannot be replaced by a file.
    const fs::path ziel = ordner.pfad() / "ordner";
    fs::create_directories(ziel / "drin");
    const fs::path neu = ordner.pfad() / ".ordner.neu";
    EXPECT_EQ(lib::datei_ersetzen(ziel, neu, "neu", true), EISDIR);
    EXPECT_FALSE(fs::exists(neu));
    EXPECT_TRUE(fs::is_directory(ziel / "drin"));
}

TEST(ZeilenTeilen, Ausgaben) {
    struct Fall {
        std::string text;
        std::vector<std::string> zeilen;
    } faelle[] = {
        {"", {}},
        {"a", {"a"}},
        {"a\n", {"a"}},
        {"\n", {""}},
        {"a\r\nb\r\n", {"a", "b"}},
        {"a\n\nb", {"a", "", "b"}},
        // Only the one carriage return right before the line end goes.
        {"a\r", {"a"}},
        {"a\r\r\nb\rc", {"a\r", "b\rc"}},
    };
    for (const auto& f : faelle)
        EXPECT_EQ(lib::zeilen_teilen(f.text), f.zeilen) << f.text;
}

} // namespace
