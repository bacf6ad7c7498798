// The key file beside the database: created once with 32 random bytes and mode 0600, read again
// at every later start, never replaced, and the same for every process that starts at once.
#include "ereignisse/ereignisse.hpp"
#include "test_hilfen.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <latch>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using ereignisse::Schluessel;
using test::TempOrdner;

std::string als_text(const Schluessel& s) {
    return std::string(reinterpret_cast<const char*>(s.data()), s.size());
}

std::vector<std::string> dateien(const fs::path& ordner) {
    std::vector<std::string> namen;
    for (const auto& e : fs::directory_iterator(ordner))
        namen.push_back(e.path().filename().string());
    return namen;
}

// Restores the process umask at the end of a test.
struct Umask {
    explicit Umask(mode_t neu) : alt(::umask(neu)) {}
    ~Umask() { ::umask(alt); }
    mode_t alt;
};

TEST(Schluesseldatei, ErsterAufrufLegtAnZweiterLiestDasselbe) {
    // With no mask at all, only the mode the file is created with decides.
    Umask ohne(0);
    TempOrdner ordner;
    const std::string pfad = ordner / "zelta.db.schluessel";

    const Schluessel erster = ereignisse::schluessel_laden(pfad);

    EXPECT_EQ(test::datei_lesen(pfad), als_text(erster));
    struct stat info {};
    ASSERT_EQ(::stat(pfad.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(dateien(ordner.pfad()), std::vector<std::string>{"zelta.db.schluessel"});
    EXPECT_NE(als_text(erster), std::string(32, '\0'));

    EXPECT_EQ(ereignisse::schluessel_laden(pfad), erster);
    EXPECT_EQ(test::datei_lesen(pfad), als_text(erster));

    // Another database gets a key of its own.
    EXPECT_NE(ereignisse::schluessel_laden(ordner / "andere.db.schluessel"), erster);
}

TEST(Schluesseldatei, FalscheLaengeIstEinFehlerUndDieDateiBleibt) {
    for (size_t laenge : {size_t{0}, size_t{1}, size_t{31}, size_t{33}, size_t{64}, size_t{5000}}) {
        SCOPED_TRACE(laenge);
        TempOrdner ordner;
        const std::string pfad = ordner / "zelta.db.schluessel";
        std::string inhalt(laenge, '\0');
        for (size_t i = 0; i < laenge; ++i)
            inhalt[i] = static_cast<char>('a' + i % 26);
        test::datei_schreiben(pfad, inhalt);

        try {
            ereignisse::schluessel_laden(pfad);
            ADD_FAILURE() << "kein Fehler";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Schluesseldatei hat falsche Laenge");
        }
        EXPECT_EQ(test::datei_lesen(pfad), inhalt);
        EXPECT_EQ(dateien(ordner.pfad()), std::vector<std::string>{"zelta.db.schluessel"});
    }
}

TEST(Schluesseldatei, FehlenderOrdnerIstEinFehler) {
    TempOrdner ordner;
    const fs::path fehlt = ordner.pfad() / "fehlt";
    EXPECT_THROW(ereignisse::schluessel_laden((fehlt / "zelta.db.schluessel").string()), std::runtime_error);
    EXPECT_FALSE(fs::exists(fehlt));
    EXPECT_TRUE(fs::is_empty(ordner.pfad()));
}

TEST(Schluesseldatei, UnlesbarerPfadWirdNichtErsetzt) {
    // A folder in place of the file: it exists but cannot be read as a file.
    TempOrdner ordner;
    const fs::path pfad = ordner.pfad() / "zelta.db.schluessel";
    fs::create_directory(pfad);
    EXPECT_THROW(ereignisse::schluessel_laden(pfad.string()), std::runtime_error);
    EXPECT_TRUE(fs::is_directory(pfad));
    EXPECT_EQ(dateien(ordner.pfad()), std::vector<std::string>{"zelta.db.schluessel"});
}

TEST(Schluesseldatei, GleichzeitigeProzesseBekommenDenselbenSchluessel) {
    constexpr int RUNDEN = 20;
    constexpr int KINDER = 8;
    for (int runde = 0; runde < RUNDEN; ++runde) {
        SCOPED_TRACE(runde);
        TempOrdner ordner;
        const std::string pfad = ordner / "zelta.db.schluessel";

        // The children block on the start pipe until the parent closes it, then all load at once and
        // write their 32 bytes (or nothing, on an error) to their own result pipe.
        int start[2];
        ASSERT_EQ(::pipe(start), 0);
        std::vector<std::pair<pid_t, int>> kinder;
        for (int k = 0; k < KINDER; ++k) {
            int ergebnis[2];
            ASSERT_EQ(::pipe(ergebnis), 0);
            pid_t pid = ::fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                ::close(start[1]);
                ::close(ergebnis[0]);
                char c;
                (void)!::read(start[0], &c, 1);
                int code = 0;
                try {
                    Schluessel s = ereignisse::schluessel_laden(pfad);
                    if (::write(ergebnis[1], s.data(), s.size()) != static_cast<ssize_t>(s.size()))
                        code = 2;
                } catch (...) {
                    code = 1;
                }
                ::_exit(code);
            }
            ::close(ergebnis[1]);
            kinder.emplace_back(pid, ergebnis[0]);
        }
        ::close(start[0]);
        ::close(start[1]);

        std::vector<std::string> schluessel;
        for (auto [pid, fd] : kinder) {
            std::string gelesen;
            char puffer[64];
            ssize_t n;
            while ((n = ::read(fd, puffer, sizeof puffer)) > 0)
                gelesen.append(puffer, static_cast<size_t>(n));
            ::close(fd);
            int status = 0;
            ::waitpid(pid, &status, 0);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
            schluessel.push_back(gelesen);
        }
        const std::string datei = test::datei_lesen(pfad);
        ASSERT_EQ(datei.size(), 32u);
        for (const auto& s : schluessel)
            EXPECT_EQ(s, datei);
        EXPECT_EQ(dateien(ordner.pfad()), std::vector<std::string>{"zelta.db.schluessel"});
    }
}

TEST(Schluesseldatei, GleichzeitigeThreadsBekommenDenselbenSchluessel) {
    constexpr int RUNDEN = 20;
    constexpr int THREADS = 8;
    for (int runde = 0; runde < RUNDEN; ++runde) {
        SCOPED_TRACE(runde);
        TempOrdner ordner;
        const std::string pfad = ordner / "zelta.db.schluessel";
        std::latch start(THREADS);
        std::vector<std::string> schluessel(THREADS);
        std::vector<std::thread> threads;
        for (int t = 0; t < THREADS; ++t) {
            threads.emplace_back([&, t] {
                start.arrive_and_wait();
                try {
                    schluessel[t] = als_text(ereignisse::schluessel_laden(pfad));
                } catch (const std::exception& e) {
                    schluessel[t] = std::string("Fehler: ") + e.what();
                }
            });
        }
        for (auto& t : threads)
            t.join();
        const std::string datei = test::datei_lesen(pfad);
        ASSERT_EQ(datei.size(), 32u);
        for (const auto& s : schluessel)
            EXPECT_EQ(s, datei);
    }
}

} // namespace
