// Speed of the built-in git against Debian's real git on the same repositories, in the same run:
// status on a work folder of 5,000 files and log over 10,000 commits. Both repositories are made by
// the real git in a temporary folder when the program starts. Run by hand:
//   build/frontend/app/geraet/src/eigen_git/eigen_git_bench
#include "basis/basis.hpp"
#include "eigen_git/mod.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace {

namespace fs = std::filesystem;

constexpr int DATEIEN = 5000;
constexpr int COMMITS = 10000;

std::vector<std::string> git_umgebung(const fs::path& home) {
    return {"HOME=" + home.string(),
            "PATH=/usr/bin:/bin",
            "GIT_CONFIG_NOSYSTEM=1",
            "GIT_AUTHOR_NAME=Bench",
            "GIT_AUTHOR_EMAIL=bench@example.org",
            "GIT_COMMITTER_NAME=Bench",
            "GIT_COMMITTER_EMAIL=bench@example.org",
            "LANG=C"};
}

struct Repos {
    fs::path wurzel, baum, log;
    std::vector<std::string> umgebung;

    basis::ProzessErgebnis echt(const fs::path& ordner, std::vector<std::string> args,
                                std::string_view eingabe = {}) const {
        basis::ProzessAuftrag a;
        a.programm = "/usr/bin/git";
        a.argumente = std::move(args);
        a.umgebung = umgebung;
        a.ordner = ordner.string();
        if (!eingabe.empty()) {
            a.eingabe = basis::Eingabe::text;
            a.eingabe_text = eingabe;
        }
        return basis::prozess_ausfuehren(a);
    }
    void echt_ok(const fs::path& ordner, std::vector<std::string> args, std::string_view eingabe = {}) const {
        auto e = echt(ordner, args, eingabe);
        if (e.ende != basis::ProzessEnde::beendet || e.exit_code != 0)
            throw std::runtime_error("git " + args[0] + ": " + e.fehlerausgabe);
    }

    Repos() {
        std::string muster = (fs::temp_directory_path() / "eigen_git_bench_XXXXXX").string();
        if (!::mkdtemp(muster.data()))
            throw std::runtime_error("mkdtemp");
        wurzel = muster;
        fs::create_directories(wurzel / "home");
        std::ofstream(wurzel / "home" / ".gitconfig") << "[init]\n\tdefaultBranch = main\n";
        umgebung = git_umgebung(wurzel / "home");
        // The built-in reads its identity and configuration from the environment as well.
        ::setenv("HOME", (wurzel / "home").c_str(), 1);
        ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);

        baum = wurzel / "baum";
        fs::create_directories(baum);
        echt_ok(baum, {"init", "-q"});
        for (int i = 0; i < DATEIEN; ++i) {
            fs::path p = baum / ("ordner" + std::to_string(i / 50)) / ("datei" + std::to_string(i) + ".txt");
            fs::create_directories(p.parent_path());
            std::ofstream(p) << "Inhalt der Datei " << i << "\n"
                             << std::string(static_cast<size_t>(i % 200), 'x') << "\n";
        }
        // Files younger than the index count as racily clean in both gits; let the clock move on.
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        echt_ok(baum, {"add", "-A"});
        echt_ok(baum, {"commit", "-q", "-m", "alle Dateien"});

        log = wurzel / "log";
        fs::create_directories(log);
        echt_ok(log, {"init", "-q"});
        std::string strom;
        for (int i = 1; i <= COMMITS; ++i) {
            std::string nachricht =
                "Commit " + std::to_string(i) + "\n\nText des Commits " + std::to_string(i) + "\n";
            std::string inhalt = "Stand " + std::to_string(i) + "\n";
            strom += "commit refs/heads/main\nmark :" + std::to_string(i) +
                     "\ncommitter Bench <bench@example.org> " + std::to_string(1600000000 + i * 60) +
                     " +0100\ndata " + std::to_string(nachricht.size()) + "\n" + nachricht;
            if (i > 1)
                strom += "from :" + std::to_string(i - 1) + "\n";
            strom += "M 100644 inline datei" + std::to_string(i % 97) + ".txt\ndata " +
                     std::to_string(inhalt.size()) + "\n" + inhalt + "\n";
        }
        echt_ok(log, {"fast-import", "--quiet"}, strom);
        echt_ok(log, {"checkout", "-q", "-f", "main"});
    }
    ~Repos() {
        std::error_code ec;
        fs::remove_all(wurzel, ec);
    }
};

const Repos& repos() {
    static Repos r;
    return r;
}

void eigen(benchmark::State& state, const fs::path& ordner, const std::vector<std::string>& woerter) {
    size_t bytes = 0;
    for (auto _ : state) {
        auto a = eigen_git::git_befehl_starten(woerter, ordner);
        if (!a || a->code != 0) {
            state.SkipWithError("built-in git failed or declined");
            return;
        }
        bytes = a->aus.size();
        benchmark::DoNotOptimize(a);
    }
    state.counters["ausgabe_bytes"] = static_cast<double>(bytes);
}

void echt(benchmark::State& state, const fs::path& ordner, const std::vector<std::string>& woerter) {
    size_t bytes = 0;
    for (auto _ : state) {
        auto e = repos().echt(ordner, woerter);
        if (e.exit_code != 0) {
            state.SkipWithError("real git failed");
            return;
        }
        bytes = e.ausgabe.size();
    }
    state.counters["ausgabe_bytes"] = static_cast<double>(bytes);
}

void BM_StatusEigen(benchmark::State& s) {
    eigen(s, repos().baum, {"status", "--porcelain"});
}
void BM_StatusEcht(benchmark::State& s) {
    echt(s, repos().baum, {"status", "--porcelain"});
}
void BM_StatusLangEigen(benchmark::State& s) {
    eigen(s, repos().baum, {"status"});
}
void BM_StatusLangEcht(benchmark::State& s) {
    echt(s, repos().baum, {"status"});
}
void BM_StatusOhneUnverfolgteEigen(benchmark::State& s) {
    eigen(s, repos().baum, {"status", "--porcelain", "-uno"});
}
void BM_StatusOhneUnverfolgteEcht(benchmark::State& s) {
    echt(s, repos().baum, {"status", "--porcelain", "-uno"});
}
void BM_LogEigen(benchmark::State& s) {
    eigen(s, repos().log, {"log"});
}
void BM_LogEcht(benchmark::State& s) {
    echt(s, repos().log, {"log"});
}
void BM_LogEinzeiligEigen(benchmark::State& s) {
    eigen(s, repos().log, {"log", "--oneline"});
}
void BM_LogEinzeiligEcht(benchmark::State& s) {
    echt(s, repos().log, {"log", "--oneline"});
}

BENCHMARK(BM_StatusEigen)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StatusEcht)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StatusLangEigen)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StatusLangEcht)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StatusOhneUnverfolgteEigen)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StatusOhneUnverfolgteEcht)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LogEigen)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LogEcht)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LogEinzeiligEigen)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LogEinzeiligEcht)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
