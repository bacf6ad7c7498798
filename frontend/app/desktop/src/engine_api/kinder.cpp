#include "engine_api/kinder.hpp"

#include "engine_kern/ki_ordner.hpp"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

extern char** environ;

namespace desktop::engine_api {

std::function<void()> vor_aufnahme;

namespace {

constexpr const char* JOB_FEHLT =
    "Job-Objekt nicht moeglich – keine KI-Kinder ohne sicheres Ende mit der App.";

// KI_JOB: the process groups of the engine children; empty until the first launch, taken out by the
// end step.
std::mutex ki_job_sperre;
std::optional<std::vector<pid_t>> KI_JOB;

// What the forking thread needs, all prepared before the fork: after it only async-signal-safe calls.
struct Auftrag {
    std::string programm;
    std::string ordner;
    std::vector<std::string> argv_texte;
    std::vector<std::string> env_texte;
    pid_t pid = -1;
    int fehler = 0; // errno of a failed start
    bool fertig = false;
};

// The parent-death signal follows the thread that forked, not the process: the children are forked by
// this thread, which never ends.
class Starter {
  public:
    static Starter* holen() {
        static Starter* s = []() -> Starter* {
            try {
                auto* neu = new Starter;
                std::thread([neu] { neu->laufen(); }).detach();
                return neu;
            } catch (...) {
                return nullptr;
            }
        }();
        return s;
    }

    void ausfuehren(Auftrag& a) {
        std::unique_lock sperre(m_);
        auftraege_.push_back(&a);
        cv_.notify_all();
        cv_.wait(sperre, [&] { return a.fertig; });
    }

  private:
    void laufen() {
        std::unique_lock sperre(m_);
        while (true) {
            cv_.wait(sperre, [&] { return !auftraege_.empty(); });
            Auftrag* a = auftraege_.front();
            auftraege_.pop_front();
            sperre.unlock();
            starten(*a);
            sperre.lock();
            a->fertig = true;
            cv_.notify_all();
        }
    }

    static void starten(Auftrag& a) {
        std::vector<char*> argv;
        argv.push_back(a.programm.data());
        for (auto& t : a.argv_texte)
            argv.push_back(t.data());
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& t : a.env_texte)
            envp.push_back(t.data());
        envp.push_back(nullptr);
        int rohr[2];
        if (::pipe2(rohr, O_CLOEXEC) != 0) {
            a.fehler = errno;
            return;
        }
        const pid_t eltern = ::getpid();
        const pid_t pid = ::fork();
        if (pid < 0) {
            a.fehler = errno;
            ::close(rohr[0]);
            ::close(rohr[1]);
            return;
        }
        if (pid == 0) {
            ::setpgid(0, 0);
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            // The app died between the fork and the line above: the signal will never come.
            if (::getppid() != eltern)
                ::_exit(127);
            int e = 0;
            if (::chdir(a.ordner.c_str()) != 0) {
                e = errno;
            } else {
                const int null = ::open("/dev/null", O_RDWR);
                if (null < 0) {
                    e = errno;
                } else {
                    ::dup2(null, 0);
                    ::dup2(null, 1);
                    ::dup2(null, 2);
                    if (null > 2)
                        ::close(null);
                    ::execve(argv[0], argv.data(), envp.data());
                    e = errno;
                }
            }
            (void)!::write(rohr[1], &e, sizeof e);
            ::_exit(127);
        }
        // Both sides set the group, so it exists whichever runs first.
        ::setpgid(pid, pid);
        ::close(rohr[1]);
        int e = 0;
        ssize_t n;
        while ((n = ::read(rohr[0], &e, sizeof e)) < 0 && errno == EINTR) {
        }
        ::close(rohr[0]);
        if (n == static_cast<ssize_t>(sizeof e)) {
            ::waitpid(pid, nullptr, 0);
            a.fehler = e;
            return;
        }
        a.pid = pid;
    }

    std::mutex m_;
    std::condition_variable cv_;
    std::deque<Auftrag*> auftraege_;
};

// "node" as the search path finds it; empty when no folder of PATH holds an executable one.
std::string node_finden() {
    const char* pfad = std::getenv("PATH");
    std::string_view rest = pfad ? pfad : "";
    while (true) {
        const size_t trenner = rest.find(':');
        const std::string_view ordner = rest.substr(0, trenner);
        const std::filesystem::path kandidat =
            std::filesystem::path(ordner.empty() ? std::string_view(".") : ordner) / "node";
        if (::access(kandidat.c_str(), X_OK) == 0)
            return kandidat.string();
        if (trenner == std::string_view::npos)
            return {};
        rest.remove_prefix(trenner + 1);
    }
}

std::vector<std::string> umgebung() {
    const lokale_engine::KiPfade p = lokale_engine::ki_pfade();
    const std::vector<std::pair<std::string, std::string>> eigene{
        {"ZELTA_KI_ORDNER", p.ki_ordner.string()},  {"ZELTA_KI_MODELLE", p.modelle.string()},
        {"ZELTA_KI_MOE", p.moe.string()},           {"ZELTA_KI_ZUSTAND", p.zustand.string()},
        {"ZELTA_KI_LAUFZEIT", p.laufzeit.string()}, {"ZELTA_KI_MOE_PAUSE", moe_pause_datei().string()}};
    std::vector<std::string> aus;
    for (char** e = environ; e && *e; ++e) {
        const std::string_view eintrag(*e);
        bool ersetzt = false;
        for (const auto& [name, wert] : eigene)
            if (eintrag.size() > name.size() && eintrag.starts_with(name) && eintrag[name.size()] == '=')
                ersetzt = true;
        if (!ersetzt)
            aus.emplace_back(eintrag);
    }
    for (const auto& [name, wert] : eigene)
        aus.push_back(name + "=" + wert);
    return aus;
}

// Reaps leaders that have ended and drops their groups once nobody is left in them: a group id with
// members cannot be handed out again, an empty one can, so only those are forgotten.
void ausraeumen(std::vector<pid_t>& gruppen) {
    std::erase_if(gruppen, [](pid_t g) {
        int status = 0;
        const pid_t r = ::waitpid(g, &status, WNOHANG);
        const bool leiter_weg = r == g || (r < 0 && errno == ECHILD);
        return leiter_weg && ::kill(-g, 0) != 0 && errno == ESRCH;
    });
}

void gruppe_beenden(pid_t gruppe) {
    ::kill(-gruppe, SIGKILL);
    ::waitpid(gruppe, nullptr, 0);
}

} // namespace

std::variant<KiKind, std::string> kind_starten(const std::filesystem::path& ordner,
                                               const std::vector<std::string>& argumente) {
    const std::string erstes = argumente.empty() ? std::string() : argumente.front();
    // The list exists only together with the thread that arms the parent-death signal.
    Starter* starter = Starter::holen();
    {
        std::lock_guard sperre(ki_job_sperre);
        if (!KI_JOB && starter)
            KI_JOB.emplace();
    }
    if (!starter)
        return std::string(JOB_FEHLT);
    Auftrag a;
    a.programm = node_finden();
    if (a.programm.empty())
        return erstes + ": " + std::strerror(ENOENT);
    a.ordner = ordner.string();
    a.argv_texte = argumente;
    a.env_texte = umgebung();
    starter->ausfuehren(a);
    if (a.pid <= 0)
        return erstes + ": " + std::strerror(a.fehler);
    if (vor_aufnahme)
        vor_aufnahme();
    {
        std::lock_guard sperre(ki_job_sperre);
        if (KI_JOB) {
            ausraeumen(*KI_JOB);
            KI_JOB->push_back(a.pid);
            return KiKind{a.pid};
        }
    }
    gruppe_beenden(a.pid);
    return erstes + ": nicht in den Job aufgenommen, beendet.";
}

bool ki_job_vorhanden() {
    std::lock_guard sperre(ki_job_sperre);
    return KI_JOB.has_value();
}

void ki_job_schliessen() {
    std::optional<std::vector<pid_t>> gruppen;
    {
        std::lock_guard sperre(ki_job_sperre);
        gruppen.swap(KI_JOB);
    }
    if (gruppen)
        for (pid_t g : *gruppen)
            gruppe_beenden(g);
}

} // namespace desktop::engine_api
