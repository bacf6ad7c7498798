#pragma once
// MCP peers of the tests: node scripts in peers/ (the pinned SDK and hand-written fault peers),
// stdio peers started by the client itself, HTTP peers started here on 127.0.0.1.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "mcp/mcp.hpp"
#include "test_hilfen.hpp"

extern char** environ;

namespace mcp_test {

// The pinned versions of the SDK the peers are built with (MCP_SDK).
inline const std::vector<std::string> SDK_VERSIONEN = {"1.22.0", "1.32.3"};

inline std::string peer(const std::string& name) {
    return std::string(ZELTA_MCP_GEGENSTELLEN) + "/" + name;
}

// Every line of a peer's log file, parsed.
inline std::vector<nlohmann::json> log_lesen(const std::string& datei) {
    std::vector<nlohmann::json> zeilen;
    std::ifstream ein(datei);
    for (std::string z; std::getline(ein, z);)
        if (!z.empty())
            zeilen.push_back(nlohmann::json::parse(z, nullptr, false));
    return zeilen;
}

inline std::vector<std::string> rohlog_lesen(const std::string& datei) {
    std::vector<std::string> zeilen;
    std::ifstream ein(datei);
    for (std::string z; std::getline(ein, z);)
        zeilen.push_back(z);
    return zeilen;
}

inline bool prozess_lebt(int pid) {
    return ::kill(pid, 0) == 0;
}

// An HTTP peer as a child process; its port from its first line of output.
class HttpGegenstelle {
  public:
    HttpGegenstelle(const std::string& skript, const std::string& modus, const std::string& log,
                    const mcp::Paare& umgebung = {}) {
        int rohr[2];
        if (::pipe(rohr) != 0)
            throw std::runtime_error("pipe");
        posix_spawn_file_actions_t a;
        posix_spawn_file_actions_init(&a);
        posix_spawn_file_actions_adddup2(&a, rohr[1], 1);
        posix_spawn_file_actions_addclose(&a, rohr[0]);
        std::string log_var = "MCP_LOG=" + log;
        std::vector<std::string> env_texte = {log_var};
        for (const auto& [n, w] : umgebung)
            env_texte.push_back(n + "=" + w);
        for (char** e = environ; *e; ++e)
            if (std::string_view(*e).starts_with("PATH=") || std::string_view(*e).starts_with("HOME="))
                env_texte.emplace_back(*e);
        std::vector<char*> env;
        for (auto& t : env_texte)
            env.push_back(t.data());
        env.push_back(nullptr);
        std::string n = "node", s = peer(skript), m = modus;
        char* argv[] = {n.data(), s.data(), m.data(), nullptr};
        if (posix_spawnp(&pid_, "node", &a, nullptr, argv, env.data()) != 0)
            throw std::runtime_error("node startet nicht");
        posix_spawn_file_actions_destroy(&a);
        ::close(rohr[1]);
        std::string zeile;
        char c;
        while (::read(rohr[0], &c, 1) == 1 && c != '\n')
            zeile += c;
        ::close(rohr[0]);
        port_ = static_cast<uint16_t>(std::stoi(zeile));
    }
    ~HttpGegenstelle() {
        ::kill(pid_, SIGKILL);
        int status;
        ::waitpid(pid_, &status, 0);
    }
    uint16_t port() const { return port_; }
    std::string adresse(const std::string& wirt = "127.0.0.1") const {
        return "http://" + wirt + ":" + std::to_string(port_) + "/mcp";
    }

  private:
    pid_t pid_ = -1;
    uint16_t port_ = 0;
};

inline mcp::McpVerbindung stdio(std::vector<std::string> befehl, mcp::Paare umgebung = {},
                                std::optional<std::filesystem::path> ordner = std::nullopt) {
    return mcp::McpVerbindung{mcp::StdioDaten{std::move(befehl), std::move(umgebung), std::move(ordner)}};
}

inline mcp::McpVerbindung http(std::string adresse, bool intern = true, mcp::Paare kopf = {}) {
    return mcp::McpVerbindung{mcp::HttpDaten{std::move(adresse), std::move(kopf), intern}};
}

// Shortened limits for one test; the old ones come back afterwards.
class KurzeGrenzen {
  public:
    explicit KurzeGrenzen(std::chrono::milliseconds kurz,
                          std::chrono::milliseconds lang = std::chrono::seconds(120))
        : alt_(mcp::grenzen()) {
        mcp::grenzen().kurz = kurz;
        mcp::grenzen().lang = lang;
    }
    ~KurzeGrenzen() { mcp::grenzen() = alt_; }

  private:
    mcp::Grenzen alt_;
};

} // namespace mcp_test
