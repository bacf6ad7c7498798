#include "hilfen.hpp"

#include "basis/basis.hpp"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace desktop_test {

namespace {

// Forks and executes; the child gets its own process group, the given environment and, when given,
// standard output and error in files. `halten` is a descriptor the child keeps (not close-on-exec).
pid_t starten(const std::string& programm, const std::vector<std::string>& argumente,
              const Umgebung& umgebung, const std::string& aus, const std::string& fehler, int halten = -1) {
    std::vector<std::string> args{programm};
    args.insert(args.end(), argumente.begin(), argumente.end());
    std::vector<char*> argv, envp;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    Umgebung env = umgebung;
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        sigset_t leer;
        sigemptyset(&leer);
        sigprocmask(SIG_SETMASK, &leer, nullptr);
        const int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, 0);
        if (!aus.empty()) {
            const int a = ::open(aus.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(a, 1);
        }
        if (!fehler.empty()) {
            const int f = ::open(fehler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(f, 2);
        }
        if (halten >= 0)
            ::fcntl(halten, F_SETFD, 0);
        ::execve(programm.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    return pid;
}

std::optional<int> warten(pid_t pid, std::chrono::milliseconds frist) {
    const auto ende = std::chrono::steady_clock::now() + frist;
    while (true) {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (r < 0)
            return -1;
        if (std::chrono::steady_clock::now() >= ende)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::unique_ptr<Xvfb>& suite_xvfb() {
    static std::unique_ptr<Xvfb> x;
    return x;
}

// Socket inodes the process holds open.
std::vector<std::string> socket_inodes(pid_t pid) {
    std::vector<std::string> inodes;
    std::error_code fehler;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", fehler), ende;
         !fehler && it != ende; it.increment(fehler)) {
        std::error_code f;
        const std::string ziel = fs::read_symlink(it->path(), f).string();
        if (!f && ziel.rfind("socket:[", 0) == 0)
            inodes.push_back(ziel.substr(8, ziel.size() - 9));
    }
    return inodes;
}

} // namespace

Xvfb::Xvfb() {
    int rohr[2];
    if (::pipe2(rohr, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return;
    }
    Umgebung umgebung{"PATH=/usr/bin:/bin"};
    pid_ =
        starten("/usr/bin/Xvfb",
                {"-displayfd", std::to_string(rohr[1]), "-nolisten", "tcp", "-screen", "0", "1600x1000x24"},
                umgebung, "/dev/null", "/dev/null", rohr[1]);
    ::close(rohr[1]);
    std::string text;
    pollfd p{rohr[0], POLLIN, 0};
    const auto ende = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (text.find('\n') == std::string::npos && std::chrono::steady_clock::now() < ende) {
        if (::poll(&p, 1, 200) <= 0)
            continue;
        char puffer[32];
        const ssize_t n = ::read(rohr[0], puffer, sizeof puffer);
        if (n <= 0)
            break;
        text.append(puffer, static_cast<size_t>(n));
    }
    ::close(rohr[0]);
    if (text.find('\n') == std::string::npos) {
        ADD_FAILURE() << "Xvfb nennt keine Anzeige";
        return;
    }
    const std::string nummer = text.substr(0, text.find('\n'));
    // Clients connect through the display's socket; the test goes on only once it takes connections.
    const std::string pfad = "/tmp/.X11-unix/X" + nummer;
    const auto frist = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool bereit = false;
    while (!bereit && std::chrono::steady_clock::now() < frist) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un adresse{};
        adresse.sun_family = AF_UNIX;
        std::memcpy(adresse.sun_path, pfad.c_str(), pfad.size() + 1);
        bereit = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&adresse), sizeof adresse) == 0;
        if (fd >= 0)
            ::close(fd);
        if (!bereit)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!bereit) {
        ADD_FAILURE() << "Xvfb nimmt auf " << pfad << " keine Verbindung an: " << std::strerror(errno);
        return;
    }
    anzeige_ = ":" + nummer;
}

Xvfb::~Xvfb() {
    if (pid_ <= 0)
        return;
    ::kill(-pid_, SIGTERM);
    if (!warten(pid_, std::chrono::seconds(5))) {
        ::kill(-pid_, SIGKILL);
        warten(pid_, std::chrono::seconds(5));
    }
}

void XvfbTest::SetUpTestSuite() {
    suite_xvfb() = std::make_unique<Xvfb>();
}

void XvfbTest::TearDownTestSuite() {
    suite_xvfb().reset();
}

const std::string& XvfbTest::anzeige() {
    static const std::string leer;
    return suite_xvfb() ? suite_xvfb()->anzeige() : leer;
}

void setzen(Umgebung& umgebung, const std::string& name, const std::optional<std::string>& wert) {
    const std::string vorsatz = name + "=";
    std::erase_if(umgebung, [&](const std::string& e) { return e.rfind(vorsatz, 0) == 0; });
    if (wert)
        umgebung.push_back(vorsatz + *wert);
}

Umgebung app_umgebung(const fs::path& ordner, const std::string& anzeige) {
    const fs::path heim = ordner / "heim";
    fs::create_directories(heim);
    Umgebung u{"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=" + heim.string(),
               "XDG_CONFIG_HOME=" + (heim / ".config").string(),
               "XDG_DATA_HOME=" + (heim / ".local/share").string(),
               "XDG_CACHE_HOME=" + (heim / ".cache").string(), "XDG_RUNTIME_DIR=" + ordner.string(),
               "ZELTA_INSTALL_ORDNER=" + (ordner / "install").string(), "ZELTA_CLOUD=aus",
               "ZELTA_KEIN_AUTOUPDATE=", "ZELTA_LOKAL_LAEUFE=aus", "ZELTA_SYNC_LAEUFE=aus",
               "ZELTA_GERAET_FREMD_TEST=ja", "LANG=C.UTF-8",
               // A WebKit without its sandbox and with software drawing runs in any container.
               "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1", "WEBKIT_DISABLE_COMPOSITING_MODE=1",
               "LIBGL_ALWAYS_SOFTWARE=1", "NO_AT_BRIDGE=1"};
    if (!anzeige.empty())
        u.push_back("DISPLAY=" + anzeige);
    return u;
}

std::string app_koppeln(uint16_t port, const std::string& sitzung, const fs::path& ordner) {
    test::Aufruf koppeln{.cookie = sitzung, .koerper = nlohmann::json{{"name", "Büro PC"}}.dump()};
    koppeln.kopf.emplace_back("x-zelta", "1");
    const auto gekoppelt = test::anfrage(port, "POST", "/api/v1/bedienen/geraet/koppeln", koppeln);
    EXPECT_EQ(gekoppelt.status, 200) << gekoppelt.koerper;
    const auto antwort = nlohmann::json::parse(gekoppelt.koerper, nullptr, false);
    const std::string token = antwort.is_object() ? antwort.value("token", "") : "";
    test::datei_schreiben(
        ordner / "install" / "daten" / "bruecke.json",
        nlohmann::json{{"server", "http://127.0.0.1:" + std::to_string(port)}, {"token", token}}.dump());
    return token;
}

Umgebung app_am_server(const fs::path& ordner, const std::string& anzeige, uint16_t port) {
    Umgebung u = app_umgebung(ordner, anzeige);
    setzen(u, "ZELTA_BASIS", "http://127.0.0.1:" + std::to_string(port));
    setzen(u, "ZELTA_INSTANZ_PORT", "0");
    setzen(u, "ZELTA_GERAET_FREMD_TEST", "nein");
    return u;
}

Lauf::Lauf(const std::string& programm, const std::vector<std::string>& argumente, const Umgebung& umgebung) {
    pid_ = starten(programm, argumente, umgebung, dateien_ / "aus", dateien_ / "fehler");
}

Lauf::~Lauf() {
    beenden();
}

std::optional<int> Lauf::warten_auf_ende(std::chrono::milliseconds frist) {
    if (!code_ && pid_ > 0)
        code_ = warten(pid_, frist);
    return code_;
}

bool Lauf::laeuft() {
    return !warten_auf_ende(std::chrono::milliseconds(0));
}

void Lauf::beenden() {
    if (pid_ <= 0)
        return;
    ::kill(-pid_, SIGKILL);
    if (!code_)
        code_ = warten(pid_, std::chrono::seconds(10));
}

std::string Lauf::ausgabe() const {
    return lesen(dateien_.pfad() / "aus");
}

std::string Lauf::fehlerausgabe() const {
    return lesen(dateien_.pfad() / "fehler");
}

test::Ergebnis ausfuehren(const std::string& programm, const std::vector<std::string>& argumente,
                          const Umgebung& umgebung) {
    basis::ProzessAuftrag auftrag;
    auftrag.programm = programm;
    auftrag.argumente = argumente;
    auftrag.umgebung = umgebung;
    auftrag.zeitlimit = std::chrono::seconds(60);
    const auto e = basis::prozess_ausfuehren(auftrag);
    return {e.signal ? 128 + e.signal : e.exit_code, e.ausgabe, e.fehlerausgabe};
}

Seitenserver::Seitenserver(const std::string& seite)
    : lauf_(ZELTA_DESKTOP_HELFER, {"seite", "0", seite}, {}) {
    std::string aus;
    if (!test::warten_bis([&] { return (aus = lauf_.ausgabe()).find('\n') != std::string::npos; }) ||
        aus.rfind("port ", 0) != 0) {
        ADD_FAILURE() << "Seitenserver startet nicht: " << lauf_.fehlerausgabe();
        return;
    }
    port_ = static_cast<uint16_t>(std::stoul(aus.substr(5)));
}

std::vector<uint16_t> lauschende_ports(pid_t pid) {
    const auto inodes = socket_inodes(pid);
    std::vector<uint16_t> ports;
    for (const char* tabelle : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream ein(tabelle);
        std::string zeile;
        std::getline(ein, zeile); // header
        while (std::getline(ein, zeile)) {
            std::istringstream felder(zeile);
            std::string nr, lokal, fern, zustand, warteschlangen, zeit, neu, uid, timeout, inode;
            felder >> nr >> lokal >> fern >> zustand >> warteschlangen >> zeit >> neu >> uid >> timeout >>
                inode;
            if (zustand != "0A" || std::find(inodes.begin(), inodes.end(), inode) == inodes.end())
                continue;
            ports.push_back(
                static_cast<uint16_t>(std::stoul(lokal.substr(lokal.find(':') + 1), nullptr, 16)));
        }
    }
    return ports;
}

std::vector<std::string> fenster_von(pid_t pid, const std::string& anzeige, bool alle) {
    std::vector<std::string> argumente{"search"};
    if (!alle)
        argumente.push_back("--onlyvisible");
    argumente.insert(argumente.end(), {"--pid", std::to_string(pid)});
    const auto e = ausfuehren("/usr/bin/xdotool", argumente, {"DISPLAY=" + anzeige, "PATH=/usr/bin:/bin"});
    std::vector<std::string> fenster;
    std::istringstream zeilen(e.aus);
    std::string zeile;
    while (std::getline(zeilen, zeile))
        if (!zeile.empty())
            fenster.push_back(zeile);
    return fenster;
}

std::string lesen(const fs::path& datei) {
    std::ifstream ein(datei, std::ios::binary);
    std::ostringstream puffer;
    puffer << ein.rdbuf();
    return puffer.str();
}

void schreiben(const fs::path& datei, const std::string& inhalt) {
    fs::create_directories(datei.parent_path());
    std::ofstream(datei, std::ios::binary) << inhalt;
}

std::vector<std::string> zeilen_von(const fs::path& datei) {
    std::istringstream ein(lesen(datei));
    std::vector<std::string> z;
    for (std::string zeile; std::getline(ein, zeile);)
        z.push_back(zeile);
    return z;
}

std::string ohne_zeit(const std::string& zeile) {
    const auto schnitt = zeile.find(" | ");
    return schnitt == std::string::npos ? zeile : zeile.substr(schnitt + 3);
}

size_t vorkommen(const std::string& text, const std::string& teil) {
    size_t n = 0;
    for (size_t p = text.find(teil); p != std::string::npos; p = text.find(teil, p + 1))
        ++n;
    return n;
}

} // namespace desktop_test
