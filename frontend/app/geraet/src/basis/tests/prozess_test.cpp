// The launcher with real child programs of the system (sh, cat, env, head).
#include "basis/basis.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Uhr = std::chrono::steady_clock;

const std::vector<std::string> PFAD_UMGEBUNG = {"PATH=/usr/bin:/bin"};

// True while the process exists and is no zombie (a killed orphan may wait for its reaper a while).
bool lebt(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(f)), {});
    auto klammer = text.rfind(')');
    return klammer != std::string::npos && klammer + 2 < text.size() && text[klammer + 2] != 'Z';
}

bool stirbt_bald(pid_t pid) {
    for (auto ende = Uhr::now() + 5s; Uhr::now() < ende; std::this_thread::sleep_for(10ms))
        if (!lebt(pid))
            return true;
    return false;
}

pid_t erste_zahl(const std::string& text) {
    return static_cast<pid_t>(std::atoi(text.c_str()));
}

basis::ProzessAuftrag sh(const std::vector<std::string>& argumente) {
    basis::ProzessAuftrag a;
    a.programm = "/bin/sh";
    a.argumente = argumente;
    a.umgebung = PFAD_UMGEBUNG;
    return a;
}

struct Ordner {
    fs::path pfad;
    Ordner() {
        std::string vorlage = (fs::temp_directory_path() / "basis_XXXXXX").string();
        pfad = ::mkdtemp(vorlage.data());
    }
    ~Ordner() {
        std::error_code ec;
        fs::remove_all(pfad, ec);
    }
};

// A cut-short run ends the child and the helper it started (which holds the pipes) together, and
// wakes at once, whichever way the cut comes.
TEST(Prozess, AbbruchToetetDieGanzeGruppe) {
    enum class Weg { zeitlimit, stop_token, halt };
    struct Fall {
        Weg weg;
        basis::ProzessEnde ende;
    };
    const Fall faelle[] = {{Weg::zeitlimit, basis::ProzessEnde::zeitlimit},
                           {Weg::stop_token, basis::ProzessEnde::gestoppt},
                           {Weg::halt, basis::ProzessEnde::gestoppt}};
    const std::vector<std::string> argumente = {"-c", "sleep 30 & echo $$ $!; sleep 30"};
    for (const auto& f : faelle) {
        SCOPED_TRACE(static_cast<int>(f.weg));
        auto a = sh(argumente);
        std::stop_source quelle;
        std::jthread stopper;
        auto start = Uhr::now();
        if (f.weg == Weg::zeitlimit)
            a.zeitlimit = 300ms;
        if (f.weg == Weg::stop_token) {
            a.stopp = quelle.get_token();
            stopper = std::jthread([&quelle] {
                std::this_thread::sleep_for(300ms);
                quelle.request_stop();
            });
        }
        if (f.weg == Weg::halt)
            a.halt = [start] { return Uhr::now() - start > 300ms; };
        auto e = basis::prozess_ausfuehren(a);
        auto dauer = Uhr::now() - start;
        EXPECT_EQ(e.ende, f.ende);
        EXPECT_GE(dauer, 250ms);
        EXPECT_LT(dauer, 5s);
        EXPECT_EQ(e.signal, SIGKILL);
        std::istringstream pids(e.ausgabe);
        pid_t kind = 0, helfer = 0;
        ASSERT_TRUE(pids >> kind >> helfer) << e.ausgabe;
        EXPECT_FALSE(lebt(kind));
        EXPECT_TRUE(stirbt_bald(helfer)) << "the helper holding the pipes must go with the group";
    }
}

// Both outputs far beyond a pipe's buffer, interleaved: the child never stalls and every byte arrives,
// also when only the first bytes are kept or a receiver takes them.
TEST(Prozess, AusgabenWerdenBisZumEndeGelesen) {
    const std::vector<std::string> argumente = {
        "-c", "for i in 1 2 3; do head -c 1000000 /dev/zero; head -c 1000000 /dev/zero >&2; done"};
    struct Fall {
        size_t behalten_max;
        bool empfaenger;
    };
    for (const Fall f : {Fall{SIZE_MAX, false}, Fall{1000, false}, Fall{SIZE_MAX, true}}) {
        auto a = sh(argumente);
        a.behalten_max = f.behalten_max;
        size_t empfangen_aus = 0, empfangen_err = 0;
        if (f.empfaenger) {
            a.ausgabe_empfang = [&](std::string_view d) { empfangen_aus += d.size(); };
            a.fehler_empfang = [&](std::string_view d) { empfangen_err += d.size(); };
        }
        auto start = Uhr::now();
        auto e = basis::prozess_ausfuehren(a);
        EXPECT_LT(Uhr::now() - start, 10s);
        EXPECT_EQ(e.ende, basis::ProzessEnde::beendet);
        EXPECT_EQ(e.exit_code, 0) << "a child cut off by a closed pipe would fail";
        EXPECT_TRUE(e.ausgabe_zu_ende);
        EXPECT_TRUE(e.fehler_zu_ende);
        size_t erwartet = f.empfaenger ? 0 : std::min<size_t>(3000000, f.behalten_max);
        EXPECT_EQ(e.ausgabe.size(), erwartet);
        EXPECT_EQ(e.fehlerausgabe.size(), erwartet);
        EXPECT_EQ(empfangen_aus, f.empfaenger ? 3000000u : 0u);
        EXPECT_EQ(empfangen_err, f.empfaenger ? 3000000u : 0u);
    }
}

// A bound on standard output acts like a reader that goes away: the bytes up to it arrive, then the
// child meets a closed pipe; output that stays within the bound is untouched.
TEST(Prozess, AusgabeGrenzeSchliesstDasRohr) {
    struct Fall {
        std::string skript;
        size_t grenze;
        size_t erwartet;
        int signal;
    };
    const Fall faelle[] = {
        {"exec yes", 100000, 100000, SIGPIPE},
        {"exec head -c 5000000 /dev/zero", 3000000, 3000000, SIGPIPE},
        {"exec head -c 100000 /dev/zero", 100000, 100000, 0},
        {"exec yes", 0, 0, SIGPIPE},
    };
    for (const auto& f : faelle) {
        auto a = sh({"-c", f.skript});
        a.ausgabe_max = f.grenze;
        auto start = Uhr::now();
        auto e = basis::prozess_ausfuehren(a);
        EXPECT_LT(Uhr::now() - start, 5s) << f.skript;
        EXPECT_EQ(e.ende, basis::ProzessEnde::beendet) << f.skript;
        EXPECT_EQ(e.ausgabe.size(), f.erwartet) << f.skript;
        EXPECT_EQ(e.signal, f.signal) << f.skript;
        if (f.signal == 0) {
            EXPECT_EQ(e.exit_code, 0) << f.skript;
        }
    }
}

TEST(Prozess, StandardeingabeAusTextNullOderDeskriptor) {
    Ordner o;
    std::string gross(4u << 20, 'x');
    for (size_t i = 0; i < gross.size(); i += 4099)
        gross[i] = '\n';
    std::ofstream(o.pfad / "eingabe.txt") << "aus der datei\n";
    int datei = ::open((o.pfad / "eingabe.txt").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(datei, 0);
    struct Fall {
        basis::Eingabe art;
        std::string text;
        std::string erwartet;
    };
    const Fall faelle[] = {
        {basis::Eingabe::text, "zwei\nzeilen", "zwei\nzeilen"},
        // Written while the output is read: neither side fills up and waits for the other.
        {basis::Eingabe::text, gross, gross},
        {basis::Eingabe::text, "", ""},
        {basis::Eingabe::leer, "", ""},
        {basis::Eingabe::fd, "", "aus der datei\n"},
    };
    for (const auto& f : faelle) {
        basis::ProzessAuftrag a;
        a.programm = "cat";
        a.umgebung = PFAD_UMGEBUNG;
        a.eingabe = f.art;
        a.eingabe_text = f.text;
        a.eingabe_fd = datei;
        a.zeitlimit = 20s;
        auto e = basis::prozess_ausfuehren(a);
        EXPECT_EQ(e.ende, basis::ProzessEnde::beendet);
        EXPECT_EQ(e.exit_code, 0);
        EXPECT_TRUE(e.ausgabe == f.erwartet) << e.ausgabe.size() << " bytes instead of " << f.erwartet.size();
    }
    ::close(datei);
}

// A child that ends without reading a large input: the writer sees a broken pipe, this process does
// not die of SIGPIPE, and the child's status stands.
TEST(Prozess, KindLiestEingabeNicht) {
    std::string gross(4u << 20, 'y');
    auto a = sh({"-c", "exit 3"});
    a.eingabe = basis::Eingabe::text;
    a.eingabe_text = gross;
    auto e = basis::prozess_ausfuehren(a);
    EXPECT_EQ(e.ende, basis::ProzessEnde::beendet);
    EXPECT_EQ(e.exit_code, 3);
    sigset_t anhaengig;
    sigpending(&anhaengig);
    EXPECT_FALSE(sigismember(&anhaengig, SIGPIPE));
}

TEST(Prozess, NichtGestartet) {
    Ordner o;
    struct Fall {
        std::string programm;
        std::string ordner;
        basis::Eingabe eingabe;
        std::errc fehler;
    };
    const Fall faelle[] = {
        {"/gibt/es/nicht", "", basis::Eingabe::leer, std::errc::no_such_file_or_directory},
        {"zelta-gibt-es-nicht", "", basis::Eingabe::leer, std::errc::no_such_file_or_directory},
        {"/bin/true", (o.pfad / "fehlt").string(), basis::Eingabe::leer,
         std::errc::no_such_file_or_directory},
        {o.pfad.string(), "", basis::Eingabe::leer, std::errc::permission_denied},
        {"/bin/true", "", basis::Eingabe::fd, std::errc::bad_file_descriptor},
    };
    for (const auto& f : faelle) {
        basis::ProzessAuftrag a;
        a.programm = f.programm;
        a.ordner = f.ordner;
        a.eingabe = f.eingabe;
        a.umgebung = PFAD_UMGEBUNG;
        auto e = basis::prozess_ausfuehren(a);
        EXPECT_EQ(e.ende, basis::ProzessEnde::nicht_gestartet) << f.programm;
        EXPECT_EQ(e.fehler, f.fehler) << f.programm << ": " << e.fehler.message();
        EXPECT_EQ(e.exit_code, -1);
    }
}

TEST(Prozess, UmgebungIstGenauDieGegebene) {
    ::setenv("ZELTA_GEHEIM", "geheim-wert", 1);
    const std::vector<std::string> gegeben = {"A=1", "B=zwei worte", "LEER="};
    basis::ProzessAuftrag a;
    a.programm = "/usr/bin/env";
    a.umgebung = gegeben;
    auto e = basis::prozess_ausfuehren(a);
    EXPECT_EQ(e.ausgabe, "A=1\nB=zwei worte\nLEER=\n");
    a.umgebung = {};
    EXPECT_EQ(basis::prozess_ausfuehren(a).ausgabe, "");

    auto uebernommen = basis::umgebung_uebernehmen({"ZELTA_GEHEIM", "ZELTA_GIBT_ES_NICHT"});
    EXPECT_EQ(uebernommen, std::vector<std::string>{"ZELTA_GEHEIM=geheim-wert"});
    ::unsetenv("ZELTA_GEHEIM");
}

// Arguments reach the child as they are (nothing is interpreted by a shell on the way), in the
// given working folder, and argument zero is the program as named.
TEST(Prozess, ArgumenteUndOrdner) {
    Ordner o;
    const std::vector<std::string> argumente = {
        "-c", "pwd; printf '[%s]' \"$0\" \"$@\"", "erstes", "a b", "$HOME", "'; exit 9", "*", ""};
    auto a = sh(argumente);
    a.ordner = o.pfad.string();
    auto e = basis::prozess_ausfuehren(a);
    EXPECT_EQ(e.exit_code, 0);
    EXPECT_EQ(e.ausgabe, fs::canonical(o.pfad).string() + "\n[erstes][a b][$HOME]['; exit 9][*][]");
}

TEST(Prozess, AusgabeAufDeskriptor) {
    Ordner o;
    int datei = ::open((o.pfad / "aus.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(datei, 0);
    auto a = sh({"-c", "echo nach-datei; echo nach-pipe >&2"});
    a.ausgabe_fd = datei;
    auto e = basis::prozess_ausfuehren(a);
    ::close(datei);
    EXPECT_EQ(e.exit_code, 0);
    EXPECT_EQ(e.ausgabe, "");
    EXPECT_EQ(e.fehlerausgabe, "nach-pipe\n");
    std::ifstream f(o.pfad / "aus.txt");
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(f)), {}), "nach-datei\n");
}

// After the child's own end: a bounded grace ends helpers left behind; without it, the pipes are
// read to their end and helpers that let go of them live on.
TEST(Prozess, HelferNachDemEnde) {
    struct Fall {
        const char* skript;
        std::optional<std::chrono::milliseconds> nachlauf;
        basis::ProzessEnde ende;
        bool helfer_lebt;
    };
    const Fall faelle[] = {
        {"sleep 30 & echo $!", 200ms, basis::ProzessEnde::beendet, false},
        {"sleep 30 & echo $!", std::nullopt, basis::ProzessEnde::zeitlimit, false},
        {"sleep 30 >/dev/null 2>&1 & echo $!", 200ms, basis::ProzessEnde::beendet, false},
        {"sleep 30 >/dev/null 2>&1 & echo $!", std::nullopt, basis::ProzessEnde::beendet, true},
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(std::string(f.skript) + (f.nachlauf ? " with grace" : " without grace"));
        auto a = sh({"-c", f.skript});
        a.nachlauf = f.nachlauf;
        a.zeitlimit = 1500ms;
        auto start = Uhr::now();
        auto e = basis::prozess_ausfuehren(a);
        auto dauer = Uhr::now() - start;
        pid_t helfer = erste_zahl(e.ausgabe);
        ASSERT_GT(helfer, 0) << e.ausgabe;
        EXPECT_EQ(e.ende, f.ende);
        EXPECT_EQ(e.exit_code, 0) << "the child itself ended on its own";
        EXPECT_LT(dauer, 5s);
        if (f.helfer_lebt) {
            EXPECT_TRUE(lebt(helfer));
            ::kill(helfer, SIGKILL);
        } else {
            EXPECT_TRUE(stirbt_bald(helfer));
        }
    }
}

TEST(Prozess, EndeDurchCodeOderSignal) {
    struct Fall {
        const char* skript;
        int exit_code;
        int signal;
    };
    const Fall faelle[] = {{"exit 0", 0, 0}, {"exit 7", 7, 0}, {"kill -TERM $$", -1, SIGTERM}};
    for (const auto& f : faelle) {
        // A signal blocked in the caller's thread stays blocked for no child.
        sigset_t term, alt;
        sigemptyset(&term);
        sigaddset(&term, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &term, &alt);
        auto e = basis::prozess_ausfuehren(sh({"-c", f.skript}));
        pthread_sigmask(SIG_SETMASK, &alt, nullptr);
        EXPECT_EQ(e.ende, basis::ProzessEnde::beendet) << f.skript;
        EXPECT_EQ(e.exit_code, f.exit_code) << f.skript;
        EXPECT_EQ(e.signal, f.signal) << f.skript;
    }
}

// A receiver that throws: the exception goes on, and the child is killed and reaped first.
TEST(Prozess, EmpfaengerWirft) {
    auto a = sh({"-c", "echo $$; exec sleep 30"});
    pid_t kind = 0;
    a.ausgabe_empfang = [&kind](std::string_view d) {
        kind = erste_zahl(std::string(d));
        throw std::runtime_error("genug");
    };
    auto start = Uhr::now();
    EXPECT_THROW(basis::prozess_ausfuehren(a), std::runtime_error);
    EXPECT_LT(Uhr::now() - start, 5s);
    ASSERT_GT(kind, 0);
    EXPECT_EQ(::waitpid(kind, nullptr, WNOHANG), -1) << "already reaped";
    EXPECT_FALSE(lebt(kind));
}

} // namespace
