#include "x_hilfen.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace geraet_test {

std::string datei_lesen(const std::string& pfad) {
    std::ifstream ein(pfad, std::ios::binary);
    std::stringstream s;
    s << ein.rdbuf();
    return s.str();
}

bool warten_bis(const std::function<bool()>& bedingung, std::chrono::milliseconds frist) {
    const auto ende = std::chrono::steady_clock::now() + frist;
    while (std::chrono::steady_clock::now() < ende) {
        if (bedingung())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    return bedingung();
}

Kind::Kind(const std::vector<std::string>& argv, const std::vector<std::string>& umgebung, bool ohne_fehler) {
    char muster[] = "/tmp/geraet-kind-XXXXXX";
    const int fd = ::mkstemp(muster);
    datei_ = muster;
    pid_ = ::fork();
    if (pid_ == 0) {
        ::setpgid(0, 0);
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(fd, 1);
        ::dup2(ohne_fehler ? null : fd, 2);
        ::dup2(null, 0);
        for (const auto& u : umgebung)
            ::putenv(const_cast<char*>(u.c_str()));
        std::vector<char*> a;
        for (const auto& s : argv)
            a.push_back(const_cast<char*>(s.c_str()));
        a.push_back(nullptr);
        ::execvp(a[0], a.data());
        ::_exit(127);
    }
    ::close(fd);
}

Kind::~Kind() {
    if (pid_ > 0 && !beendet_) {
        ::kill(-pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    ::unlink(datei_.c_str());
}

bool Kind::warten_auf(const std::string& text, std::chrono::milliseconds frist) const {
    return warten_bis([&] { return ausgabe().find(text) != std::string::npos; }, frist);
}

std::optional<int> Kind::warten_auf_ende(std::chrono::milliseconds frist) {
    std::optional<int> code;
    warten_bis(
        [&] {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                beendet_ = true;
                return true;
            }
            return false;
        },
        frist);
    return code;
}

namespace {

// Waits until the root window's property, as xprop shows it, holds the text.
bool wurzel_zeigt(const std::string& eigenschaft, const std::string& text) {
    return warten_bis([&] {
        Kind k({"xprop", "-root", eigenschaft});
        k.warten_auf_ende();
        return k.ausgabe().find(text) != std::string::npos;
    });
}

} // namespace

bool zwei_monitore_setzen() {
    for (const char* m :
         {"DISPLAY1 1920/508x1080/286+0+0 screen", "DISPLAY2 1920/508x1080/286+1920+0 none"}) {
        std::vector<std::string> argv{"xrandr", "--setmonitor"};
        std::string teil;
        for (std::istringstream s(m); s >> teil;)
            argv.push_back(teil);
        Kind k(argv);
        if (k.warten_auf_ende() != 0)
            return false;
    }
    return true;
}

Anzeige::Anzeige(const std::string& groesse, bool fenstermanager) {
    // Xvfb names its display on standard output once it takes clients.
    xvfb_.emplace(std::vector<std::string>{"Xvfb", "-displayfd", "1", "-noreset", "-nolisten", "tcp",
                                           "-screen", "0", groesse + "x24"},
                  std::vector<std::string>{}, true);
    if (!xvfb_->warten_auf("\n", std::chrono::seconds(20))) {
        ADD_FAILURE() << "Xvfb nennt keine Anzeige";
        return;
    }
    const std::string text = xvfb_->ausgabe();
    name_ = ":" + text.substr(0, text.find('\n'));
    ::setenv("DISPLAY", name_.c_str(), 1);
    if (fenstermanager) {
        wm_.emplace(std::vector<std::string>{"openbox", "--sm-disable"});
        // openbox is ready once it announces its support on the root window.
        EXPECT_TRUE(wurzel_zeigt("_NET_SUPPORTING_WM_CHECK", "window id"));
    }
}

Anzeige::~Anzeige() {
    wm_.reset();
    xvfb_.reset();
    ::unsetenv("DISPLAY");
}

Barrierefreiheit::Barrierefreiheit() {
    dbus_.emplace(std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--print-address=1"});
    EXPECT_TRUE(dbus_->warten_auf("\n"));
    std::string adresse = dbus_->ausgabe();
    adresse = adresse.substr(0, adresse.find('\n'));
    ::setenv("DBUS_SESSION_BUS_ADDRESS", adresse.c_str(), 1);
    atspi_.emplace(std::vector<std::string>{"/usr/libexec/at-spi-bus-launcher", "--launch-immediately"});
    // The launcher names the accessibility bus on the X root window once it runs.
    EXPECT_TRUE(wurzel_zeigt("AT_SPI_BUS", "unix:"));
}

Barrierefreiheit::~Barrierefreiheit() {
    atspi_.reset();
    dbus_.reset();
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

std::unique_ptr<Kind> testfenster(const std::string& titel, bool passwort) {
    auto k = std::make_unique<Kind>(std::vector<std::string>{"/usr/bin/python3", GERAET_TESTFENSTER, titel,
                                                             passwort ? "passwort" : "text"});
    EXPECT_TRUE(k->warten_auf("bereit")) << k->ausgabe();
    EXPECT_TRUE(warten_bis([&] { return fenster_id(titel) != 0; }));
    return k;
}

uint64_t fenster_id(const std::string& titel) {
    Kind k({"xdotool", "search", "--onlyvisible", "--name", "^" + titel + "$"});
    k.warten_auf_ende();
    return std::strtoull(k.ausgabe().c_str(), nullptr, 10);
}

Tonserver::Tonserver() {
    char muster[] = "/tmp/zelta-ton-XXXXXX";
    ordner_ = ::mkdtemp(muster);
    std::ofstream(ordner_ + "/client.conf") << "autospawn = no\n";
    const std::string sock = ordner_ + "/pa.sock";
    server_.emplace(
        std::vector<std::string>{"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
                                 "--use-pid-file=no", "--disable-shm=yes", "-L",
                                 "module-null-sink sink_name=stumm", "-L",
                                 "module-native-protocol-unix socket=" + sock + " auth-anonymous=1"},
        std::vector<std::string>{"HOME=" + ordner_, "XDG_RUNTIME_DIR=" + ordner_,
                                 "PULSE_RUNTIME_PATH=" + ordner_, "PULSE_STATE_PATH=" + ordner_});
    ::setenv("PULSE_SERVER", ("unix:" + sock).c_str(), 1);
    ::setenv("PULSE_CLIENTCONFIG", (ordner_ + "/client.conf").c_str(), 1);
    bereit_ = warten_bis([&] { return ::access(sock.c_str(), F_OK) == 0; });
}

Tonserver::~Tonserver() {
    server_.reset();
    std::error_code f;
    std::filesystem::remove_all(ordner_, f);
}

std::string Tonserver::umgebung() const {
    return std::string("PULSE_SERVER=") + std::getenv("PULSE_SERVER");
}

} // namespace geraet_test
