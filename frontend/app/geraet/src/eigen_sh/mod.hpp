#pragma once
// The built-in shell: state of one run, execution of the syntax tree, word expansion, command
// dispatch and program lookup. Everything a command writes goes into in-memory byte buffers.
#include "eigen_sh/parser.hpp"
#include "eigen_sh/winbefehle.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace eigen_sh {

using Puffer = std::string; // byte buffer

// Most bytes one pipe, capture or command substitution buffer takes. A writer past it is ended as a
// program writing into a pipe whose reader went away (status 128 + SIGPIPE): an external program by
// the closed pipe itself, a built-in command together with the shell code it runs in, up to what
// consumes an exit (the pipeline element, the subshell, the substitution); the run goes on there.
// Files that are not regular (devices, fifos) are read up to one byte past it.
inline constexpr size_t PUFFER_GRENZE = size_t{64} << 20;
inline constexpr int32_t STATUS_ROHR_ZU = 128 + 13;
using Flagge = std::shared_ptr<std::atomic<bool>>;

// Asked with the expanded words of every simple command the run is about to start, wherever it
// stands (eval, sh -c, command substitution, command, exec, env, xargs); a text refuses that
// command. Set by the embedding program, which knows what its user may not run.
using BefehlPruefung = std::function<std::optional<std::string>(const std::vector<std::string>& woerter)>;

struct ShellOptionen {
    std::optional<std::string> pfad; // replaces PATH from the environment
    // "NAME=wert": the run's whole starting environment instead of this process's.
    std::optional<std::vector<std::string>> umgebung;
    std::optional<std::string> eingabe; // standard input of the script; absent means none at all
    uint64_t zeitlimit_s = 0;           // 0 means 3600 s
    Flagge abbruch;                     // stop flag another thread may set; null means a fresh one
    std::shared_ptr<const BefehlPruefung> pruefung; // none: every command may run
};

// The result of a run. (The two texts are not called stdout/stderr: those are macros of <cstdio>.)
struct ShellErgebnis {
    std::string ausgabe;
    std::string fehler;
    int32_t code = 0;
    bool zeitlimit = false;
};

struct ShellEingabe {
    Puffer daten;
    uint64_t position = 0;
    bool gegeben = false;
};

struct Ablauf {
    enum Art : int32_t { Normal = -1, Exit = 0, Break = 1, Continue = 2, Gestoppt = 3 };
    Art art = Normal;
    int32_t wert = 0;
};

using Zuweisungen = std::vector<std::pair<std::string, std::string>>;

// An and-or list started with "&": it runs on a copy of the state in a thread of its own with no
// input, and its output joins that of the state which started it when `wait` takes it or when that
// state's script ends. `halt` is its own stop flag (`kill %n`).
struct Hintergrundjob {
    int32_t nummer = 0;
    UndOderListe liste;
    Flagge halt = std::make_shared<std::atomic<bool>>(false);
    Puffer aus, err;
    int32_t status = 0;
    std::atomic<bool> fertig{false}; // set as the thread's last step: joining it no longer waits
    std::jthread faden;              // last: it ends (joins) before the buffers it writes go
};

struct ShellZustand {
    std::filesystem::path ordner;
    std::vector<std::string> parameter;
    Puffer fehler_puffer;
    Ablauf ablauf;
    std::chrono::steady_clock::time_point frist;
    Flagge abbruch;
    Flagge zeitlimit;
    std::map<std::string, std::string> variablen;
    std::set<std::string> lokal;
    int32_t letzter_status = 0;
    int32_t ersetzung_status = 0;
    int32_t bedingung_tiefe = 0;
    uint32_t tiefe = 0;
    bool errexit = false;
    bool pipefail = false;
    std::shared_ptr<const BefehlPruefung> pruefung;
    // Capture buffers of the commands now running whose output goes to a file: past the bound they
    // are written out instead of cut, and programs write into the file themselves.
    struct AusgabeDatei {
        const Puffer* puffer;
        int fd;
        int fehler = 0; // errno of the first failed write
    };
    std::vector<AusgabeDatei> ausgabe_dateien;
    // The jobs this state started and has not yet waited for; a copy starts with none.
    std::vector<std::shared_ptr<Hintergrundjob>> jobs;
    int32_t letzter_job = 0;      // the number `$!` names, 0 before the first
    std::vector<Flagge> job_halt; // stop flags of the jobs this state runs inside

    // True when the run must stop (deadline passed, stop flag set, or already stopped).
    bool halt_pruefen();
    ShellZustand klonen() const;
    void variable_setzen(const std::string& name, const std::string& wert);
    const std::string* variable(const std::string& name) const;
    // The refusal of the embedding program for these words, written to `err` ("sh: {word}: {text}");
    // false when they may run.
    bool verboten(const std::vector<std::string>& woerter, Puffer& err) const;
    // The file a capture buffer goes to, or null.
    AusgabeDatei* ausgabe_datei(const Puffer& puffer);
    // Starts an and-or list as a job of this state; false (with the reason in `err`) when no
    // thread could be made.
    bool job_starten(const UndOderListe& u, Puffer& err);
    // Waits for the job and moves its output to `aus` and `err`; its status.
    int32_t job_abwarten(size_t index, Puffer& aus, Puffer& err);
    // Waits for every job, in the order they were started.
    void alle_jobs_abwarten(Puffer& aus, Puffer& err);
    // The index of the job named by "%n" or "n", or none.
    std::optional<size_t> job_finden(const std::string& name) const;

    int32_t befehl_verteilen(const std::vector<std::string>& woerter, const Zuweisungen& zuweisungen,
                             ShellEingabe& eingabe, Puffer& aus, Puffer& err);
    // Runs a text in this state (source, ".", eval).
    int32_t text_ausfuehren(const std::string& text, ShellEingabe& eingabe, Puffer& aus, Puffer& err);
    // Runs a text in a copy with its own positional parameters (script files, sh, command substitution).
    int32_t unterskript(const std::string& text, const std::string& name, std::vector<std::string> parameter,
                        ShellEingabe& eingabe, Puffer& aus, Puffer& err);
};

// Entry: runs a script text. Never fails; every failure is inside the result.
ShellErgebnis ausfuehren(const std::string& text, const std::filesystem::path& ordner,
                         ShellOptionen optionen);
ShellZustand zustand_neu(const std::filesystem::path& ordner, const ShellOptionen& optionen);

struct DirekterAufruf {
    std::filesystem::path programm;
    std::vector<std::string> argumente;
};
// A one-command line that can be started as a plain process, or nothing.
std::optional<DirekterAufruf> direkt_aufruf(const std::string& text, const std::filesystem::path& ordner,
                                            const std::optional<std::string>& pfad);

inline std::optional<DirekterAufruf> direkt_planen(const std::string& text,
                                                   const std::filesystem::path& ordner,
                                                   const std::optional<std::string>& pfad) {
    return direkt_aufruf(text, ordner, pfad);
}

std::string pfad_text(const std::filesystem::path& pfad);
std::string fehler_text(const std::error_code& ec);

// Execution (the runners return the status).
struct UndOderStatus {
    int32_t status = 0;
    bool geeignet = false; // may trigger errexit
};
UndOderStatus und_oder_ausfuehren(ShellZustand& z, const UndOderListe& u, ShellEingabe& ein, Puffer& aus,
                                  Puffer& err);
int32_t pipeline_ausfuehren(ShellZustand& z, const Pipeline& p, ShellEingabe& ein, Puffer& aus, Puffer& err);
int32_t befehl_ausfuehren(ShellZustand& z, const Befehl& b, ShellEingabe& ein, Puffer& aus, Puffer& err);
int32_t liste_ausfuehren(ShellZustand& z, const Liste& l, ShellEingabe& ein, Puffer& aus, Puffer& err);
// Runs the and-or lists at the top of a script, a subshell or a sub-script.
int32_t oberste_liste(ShellZustand& z, const Liste& l, ShellEingabe& ein, Puffer& aus, Puffer& err);

// After a command wrote into `aus`: past PUFFER_GRENZE the buffer is cut to it and the writer ends
// (flow Exit with STATUS_ROHR_ZU). True when that happened. A buffer that goes to a file is written
// out instead and the writer goes on.
bool grenze_pruefen(ShellZustand& z, Puffer& aus);
// The same for standard error, which has no reader that could go away: what passes the bound is
// dropped, unless it goes to a file.
void fehler_grenze_pruefen(ShellZustand& z, Puffer& err);
// Writes the buffer to its file and empties it; a failure is kept for the command's message.
void datei_leeren(ShellZustand::AusgabeDatei& datei, Puffer& puffer);

// Expansion.
std::vector<std::string> wort_felder(ShellZustand& z, const Wort& w);
std::string wort_text(ShellZustand& z, const std::vector<WortTeil>& teile);
std::string wortteil_text(ShellZustand& z, const WortTeil& t);
std::string parameter_erweitern(ShellZustand& z, const std::string& text);
std::string operand_erweitern(ShellZustand& z, const std::string& operand);
inline ShellZustand kontext_kopieren(const ShellZustand& z) {
    return z.klonen();
}
inline std::string wort_zu_text(ShellZustand& z, const Wort& w) {
    return wort_text(z, w.teile);
}

// Program lookup.
struct Aufloesung {
    enum Art { Programm, ShSkript, Interpreter, CmdBatDatei, NichtGefunden } art = NichtGefunden;
    std::filesystem::path pfad;
    std::vector<std::string> vorne; // leading arguments of an interpreter
};
Aufloesung programm_finden(const ShellZustand& z, const std::string& name);
std::optional<Aufloesung> shebang_lesen(const ShellZustand& z, const std::filesystem::path& kandidat);
std::optional<Aufloesung> kandidaten_pruefen(const std::vector<std::filesystem::path>& kandidaten,
                                             const ShellZustand& z);
bool ist_windows_shell(const std::string& programm);

// A command the embedding program carries itself (its own git, say): it is found after the
// built-in commands and before the search path, in pipelines and scripts alike. Set before the
// first run; the table is not locked.
using EigenesProgramm = std::function<int32_t(ShellZustand& z, const std::vector<std::string>& argumente,
                                              ShellEingabe& eingabe, Puffer& aus, Puffer& err)>;
void eigenes_programm_setzen(const std::string& name, EigenesProgramm programm);

int32_t programm_starten(ShellZustand& z, const std::filesystem::path& programm,
                         const std::vector<std::string>& argumente, const Zuweisungen& zuweisungen,
                         ShellEingabe& eingabe, Puffer& aus, Puffer& err);
std::vector<std::pair<std::string, std::string>> exportierte_variablen(const ShellZustand& z);

// Bytes -> text with invalid UTF-8 replaced by U+FFFD.
std::string text_aus_bytes(const std::string& bytes);

} // namespace eigen_sh
