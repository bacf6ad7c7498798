// The run entry as a child process: the program kern-lauf started with options, an environment of
// emulated cards and a standard input, its exit status and both output streams collected.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>

extern char** environ;

namespace lauftest {

struct Ergebnis {
    int status = -1;
    std::string aus;
    std::string err;
    // The lines of standard output.
    std::vector<std::string> zeilen() const {
        std::vector<std::string> z;
        std::istringstream s(aus);
        for (std::string l; std::getline(s, l);)
            z.push_back(l);
        return z;
    }
};

inline std::string dateiText(const std::string& pfad) {
    std::ifstream f(pfad, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// Runs kern-lauf with the options; `karten` becomes ZELTA_HIP_KARTEN, `umgebung` adds or replaces
// variables (an empty value removes one).
inline Ergebnis starten(const std::string& programm, const std::vector<std::string>& optionen,
                        const std::string& karten, const std::string& eingabe = "",
                        const std::vector<std::pair<std::string, std::string>>& umgebung = {}) {
    namespace fs = std::filesystem;
    static int zaehler = 0;
    const std::string basis = (fs::temp_directory_path() /
                               ("kern-lauf-" + std::to_string(getpid()) + "-" + std::to_string(zaehler++)))
                                  .string();
    const std::string ein = basis + ".ein", aus = basis + ".aus", err = basis + ".err";
    std::ofstream(ein, std::ios::binary) << eingabe;

    std::vector<std::pair<std::string, std::string>> setzen = umgebung;
    setzen.emplace_back("ZELTA_HIP_KARTEN", karten);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string s = *e;
        const std::string name = s.substr(0, s.find('='));
        bool ersetzt = false;
        for (const auto& [n, w] : setzen)
            ersetzt = ersetzt || n == name;
        if (!ersetzt)
            env.push_back(s);
    }
    for (const auto& [n, w] : setzen)
        if (!w.empty())
            env.push_back(n + "=" + w);
    std::vector<std::string> args = {programm};
    args.insert(args.end(), optionen.begin(), optionen.end());
    std::vector<char*> argv, envp;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    const int fdEin = open(ein.c_str(), O_RDONLY);
    const int fdAus = open(aus.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int fdErr = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    Ergebnis r;
    const pid_t kind = fork();
    if (kind == 0) {
        dup2(fdEin, 0);
        dup2(fdAus, 1);
        dup2(fdErr, 2);
        execve(programm.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    close(fdEin);
    close(fdAus);
    close(fdErr);
    int st = 0;
    if (kind > 0 && waitpid(kind, &st, 0) == kind)
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    r.aus = dateiText(aus);
    r.err = dateiText(err);
    fs::remove(ein);
    fs::remove(aus);
    fs::remove(err);
    return r;
}

// The raw text of a field of a JSON line: a number, or an array with its brackets.
inline std::string feld(const std::string& zeile, const std::string& name) {
    const std::string k = "\"" + name + "\":";
    const size_t p = zeile.find(k);
    if (p == std::string::npos)
        return "";
    const size_t a = p + k.size();
    if (zeile[a] == '[') {
        int tiefe = 0;
        for (size_t e = a; e < zeile.size(); ++e) {
            tiefe += zeile[e] == '[' ? 1 : zeile[e] == ']' ? -1 : 0;
            if (tiefe == 0)
                return zeile.substr(a, e - a + 1);
        }
        return "";
    }
    size_t e = a;
    while (e < zeile.size() && zeile[e] != ',' && zeile[e] != '}')
        ++e;
    return zeile.substr(a, e - a);
}

// The run entry as a child process in conversation: request lines go to its standard input through a
// pipe that stays open, its output lines are read as they come.
class Gespraech {
  public:
    Gespraech(const std::string& programm, const std::vector<std::string>& optionen,
              const std::string& karten,
              const std::vector<std::pair<std::string, std::string>>& umgebung = {}) {
        int ein[2], aus[2];
        if (pipe(ein) != 0 || pipe(aus) != 0)
            return;
        std::vector<std::string> args = {programm};
        args.insert(args.end(), optionen.begin(), optionen.end());
        kind_ = fork();
        if (kind_ == 0) {
            dup2(ein[0], 0);
            dup2(aus[1], 1);
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, 2);
            close(ein[1]);
            close(aus[0]);
            setenv("ZELTA_HIP_KARTEN", karten.c_str(), 1);
            for (const auto& [n, w] : umgebung)
                setenv(n.c_str(), w.c_str(), 1);
            std::vector<char*> argv;
            for (auto& a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(programm.c_str(), argv.data());
            _exit(127);
        }
        close(ein[0]);
        close(aus[1]);
        schreiben_ = ein[1];
        lesen_ = aus[0];
    }
    ~Gespraech() {
        schliessen();
        if (lesen_ >= 0)
            close(lesen_);
    }
    void senden(const std::string& zeile) {
        const std::string z = zeile + "\n";
        if (schreiben_ >= 0)
            (void)!write(schreiben_, z.data(), z.size());
    }
    // The next output line; empty at the end of output or after 60 seconds without one.
    std::string zeile() {
        while (true) {
            const size_t lf = puffer_.find('\n');
            if (lf != std::string::npos) {
                std::string z = puffer_.substr(0, lf);
                puffer_.erase(0, lf + 1);
                return z;
            }
            pollfd p{lesen_, POLLIN, 0};
            if (poll(&p, 1, 60000) <= 0)
                return "";
            char b[4096];
            const ssize_t n = read(lesen_, b, sizeof b);
            if (n <= 0)
                return "";
            puffer_.append(b, size_t(n));
        }
    }
    // Closes the input (the end of input ends the service) and returns the exit status.
    int schliessen() {
        if (schreiben_ >= 0) {
            close(schreiben_);
            schreiben_ = -1;
        }
        if (kind_ > 0) {
            int st = 0;
            if (waitpid(kind_, &st, 0) == kind_)
                status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            kind_ = -1;
        }
        return status_;
    }

  private:
    pid_t kind_ = -1;
    int schreiben_ = -1;
    int lesen_ = -1;
    int status_ = -1;
    std::string puffer_;
};

// Whether a line is one JSON value by the grammar (objects, arrays, strings with escapes, numbers,
// true/false/null), with nothing after it: the literals nan and inf of printf are not JSON.
class JsonPruefer {
  public:
    static bool gueltig(const std::string& text) {
        JsonPruefer p(text);
        return p.wert() && (p.leer(), p.i == text.size());
    }

  private:
    explicit JsonPruefer(const std::string& text) : t(text) {}
    const std::string& t;
    size_t i = 0;
    void leer() {
        while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r'))
            ++i;
    }
    bool zeichen(char c) {
        leer();
        return i < t.size() && t[i] == c ? (++i, true) : false;
    }
    bool wort(const char* w) {
        const size_t n = std::char_traits<char>::length(w);
        return t.compare(i, n, w) == 0 ? (i += n, true) : false;
    }
    bool ziffern() {
        const size_t a = i;
        while (i < t.size() && t[i] >= '0' && t[i] <= '9')
            ++i;
        return i > a;
    }
    bool zahl() {
        if (i < t.size() && t[i] == '-')
            ++i;
        if (!ziffern())
            return false;
        if (i < t.size() && t[i] == '.' && (++i, !ziffern()))
            return false;
        if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
            ++i;
            if (i < t.size() && (t[i] == '+' || t[i] == '-'))
                ++i;
            return ziffern();
        }
        return true;
    }
    bool text() {
        for (++i; i < t.size(); ++i) {
            if (t[i] == '"')
                return ++i, true;
            if (static_cast<unsigned char>(t[i]) < 0x20)
                return false;
            if (t[i] == '\\' && ++i >= t.size())
                return false;
        }
        return false;
    }
    template <class F> bool folge(char ende, F&& glied) {
        if (zeichen(ende))
            return true;
        do
            if (!glied())
                return false;
        while (zeichen(','));
        return zeichen(ende);
    }
    bool wert() {
        leer();
        if (i >= t.size())
            return false;
        switch (t[i]) {
        case '{':
            ++i;
            return folge('}', [&] {
                return (leer(), i < t.size() && t[i] == '"') && text() && zeichen(':') && wert();
            });
        case '[':
            ++i;
            return folge(']', [&] { return wert(); });
        case '"':
            return text();
        case 't':
            return wort("true");
        case 'f':
            return wort("false");
        case 'n':
            return wort("null");
        }
        return zahl();
    }
};

inline std::vector<int> zahlen(const std::string& liste) {
    std::vector<int> v;
    std::string s = liste;
    for (char& c : s)
        if (c == '[' || c == ']' || c == ',')
            c = ' ';
    std::istringstream in(s);
    for (int x; in >> x;)
        v.push_back(x);
    return v;
}

} // namespace lauftest
