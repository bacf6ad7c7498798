#pragma once
// Support of the desktop tests: an X server (Xvfb) per test suite, the app and other programs as child
// processes with their output, the listening ports and windows of a process.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include <gtest/gtest.h>

#include "test_hilfen.hpp"

namespace desktop_test {

// An Xvfb started with -displayfd: the server names its display once it accepts clients. Ended (and
// waited for) at destruction.
class Xvfb {
  public:
    Xvfb();
    ~Xvfb();
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;
    // ":<n>", empty when the server did not start (the constructor then failed the test).
    const std::string& anzeige() const { return anzeige_; }

  private:
    pid_t pid_ = -1;
    std::string anzeige_;
};

// Fixture: one X server for all tests of the suite; anzeige() is its DISPLAY value.
class XvfbTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    static const std::string& anzeige();
};

// "NAME=wert" entries: a child's whole environment.
using Umgebung = std::vector<std::string>;
// Sets NAME (replacing an entry of that name) or, with nullopt, removes it.
void setzen(Umgebung& umgebung, const std::string& name, const std::optional<std::string>& wert);

// What every desktop app run of a test gets: PATH, HOME and the XDG folders below `ordner`, the install
// folder <ordner>/install, no cloud, no update check, no local-run collection or sync, and DISPLAY when
// given.
Umgebung app_umgebung(const std::filesystem::path& ordner, const std::string& anzeige = "");

// Pairs a desktop app "Büro PC" for the account of the session with the real server on the port and
// writes the pairing to the app's bruecke.json below <ordner>/install/daten; the app's token (empty
// after a failure, which the test reports).
std::string app_koppeln(uint16_t port, const std::string& sitzung, const std::filesystem::path& ordner);
// app_umgebung for an app linked to the real server on the port: its window shows the server (no server
// child of its own), no instance port, and the session counts as the PC's own.
Umgebung app_am_server(const std::filesystem::path& ordner, const std::string& anzeige, uint16_t port);

// A child process in a process group of its own, its output in files; the group is killed (SIGKILL)
// at destruction when the child still runs.
class Lauf {
  public:
    Lauf(const std::string& programm, const std::vector<std::string>& argumente, const Umgebung& umgebung);
    ~Lauf();
    Lauf(const Lauf&) = delete;
    Lauf& operator=(const Lauf&) = delete;
    pid_t pid() const { return pid_; }
    // The exit code (128 + signal for a signal), or none within the time.
    std::optional<int> warten_auf_ende(std::chrono::milliseconds frist = std::chrono::seconds(20));
    bool laeuft();
    std::string ausgabe() const;
    std::string fehlerausgabe() const;
    // Kills the whole group and waits.
    void beenden();

  private:
    test::TempOrdner dateien_;
    pid_t pid_ = -1;
    std::optional<int> code_;
};

// An HTTP server on 127.0.0.1 with a port the system chose (the test helper program as a child),
// answering every request with the HTML page.
class Seitenserver {
  public:
    explicit Seitenserver(const std::string& seite);
    uint16_t port() const { return port_; }
    std::string adresse() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

  private:
    Lauf lauf_;
    uint16_t port_ = 0;
};

// Runs the program to its end (limit 60 s): exit code, standard output, standard error.
test::Ergebnis ausfuehren(const std::string& programm, const std::vector<std::string>& argumente,
                          const Umgebung& umgebung);

// The TCP ports on which the process listens (IPv4 and IPv6), from /proc/<pid>/fd and /proc/net/tcp*.
std::vector<uint16_t> lauschende_ports(pid_t pid);
// The X windows of the process that xdotool finds (only visible ones unless `alle`).
std::vector<std::string> fenster_von(pid_t pid, const std::string& anzeige, bool alle = false);
// The whole text of a file, empty when it cannot be read.
std::string lesen(const std::filesystem::path& datei);
// Writes the file whole, creating its folder.
void schreiben(const std::filesystem::path& datei, const std::string& inhalt);
// The lines of a file, without their line feeds.
std::vector<std::string> zeilen_von(const std::filesystem::path& datei);
// A protocol line ("<seconds> | …") without its time field.
std::string ohne_zeit(const std::string& zeile);
// How often the text holds the part (overlapping matches counted).
size_t vorkommen(const std::string& text, const std::string& teil);

} // namespace desktop_test
