// The notice window while an agent operates the user's screen: the entry the tool step calls before
// each screen tool, the window process with its two pipe readers, and the watch over stop keys and
// idle time.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stop_token>
#include <thread>

#include <fcntl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "bildschirm/bildschirm.hpp"
#include "bildschirm/sitzung.hpp"
#include "ereignisse/ereignisse.hpp"
#include "lib/lib.hpp"

extern char** environ;

namespace bildschirm {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class Fenster {
  public:
    std::stop_source stopp;
    int eingabe = -1; // write end of the window's input, kept open and never written

    ~Fenster() {
        stopp.request_stop();
        if (eingabe >= 0)
            ::close(eingabe);
    }
};

namespace {

// Never destroyed, like the session: the watch threads read them until the process is gone.
struct Plattform {
    std::mutex mutex;
    std::optional<fs::path> hinweis_programm;
    TastenQuelle tasten;
};
Plattform& plattform = *new Plattform;

constexpr int TASTE_ESC = 0x1B, TASTE_STRG = 0x11, TASTE_ALT = 0x12, TASTE_PAUSE = 0x13;

// Splits a stream into lines (without "\n" or "\r\n"); a line that is not UTF-8 ends the handling,
// as a reader of text would fail there.
class Zeilen {
  public:
    explicit Zeilen(std::function<bool(std::string_view)> zeile) : zeile_(std::move(zeile)) {}
    void daten(std::string_view d) {
        if (aus_)
            return;
        puffer_.append(d);
        size_t anfang = 0;
        for (size_t ende; !aus_ && (ende = puffer_.find('\n', anfang)) != std::string::npos;
             anfang = ende + 1)
            eine(std::string_view(puffer_).substr(anfang, ende - anfang));
        puffer_.erase(0, aus_ ? puffer_.size() : anfang);
    }
    void schluss() {
        if (!aus_ && !puffer_.empty())
            eine(puffer_);
        puffer_.clear();
    }

  private:
    void eine(std::string_view z) {
        if (!z.empty() && z.back() == '\r')
            z.remove_suffix(1);
        if (!lib::utf8_gueltig(z) || !zeile_(z))
            aus_ = true;
    }
    std::function<bool(std::string_view)> zeile_;
    std::string puffer_;
    bool aus_ = false;
};

std::vector<std::string> eigene_umgebung() {
    std::vector<std::string> aus;
    for (char** e = environ; e && *e; ++e)
        aus.emplace_back(*e);
    return aus;
}

bool englisch() {
    const char* s = std::getenv("ZELTA_SPRACHE");
    if (!s)
        return false;
    const std::string_view w(s);
    return lib::utf8_gueltig(w) && w.size() >= 2 && w.substr(0, 2) == "en";
}

// Starts the window; the process runs on its own thread, which also reads its output and error.
std::shared_ptr<Fenster> fenster_starten(const fs::path& programm, const ereignisse::ServerZustand& zustand) {
    int rohr[2];
    if (::pipe2(rohr, O_CLOEXEC) != 0) {
        std::fputs(fmt::format("hinweis: startet nicht: {}\n", std::strerror(errno)).c_str(), stderr);
        return nullptr;
    }
    auto fenster = std::make_shared<Fenster>();
    fenster->eingabe = rohr[1];
    const bool en = englisch();
    std::vector<std::string> argumente = {
        "--hinweis", en ? "ZELTA is controlling the screen" : "ZELTA steuert den Bildschirm",
        en ? "Stop (Esc)" : "Stopp (Esc)"};
    std::thread([programm, argumente = std::move(argumente), lesen = rohr[0],
                 token = fenster->stopp.get_token(), zustand]() mutable {
        Zeilen ausgabe([&](std::string_view zeile) {
            if (lib::trimmen(zeile) != "stopp")
                return true;
            alles_stoppen(zustand);
            return false;
        });
        Zeilen fehler([](std::string_view zeile) {
            std::fputs(fmt::format("hinweis: {}\n", zeile).c_str(), stderr);
            return true;
        });
        basis::ProzessAuftrag a;
        a.programm = programm.string();
        a.argumente = std::move(argumente);
        a.umgebung = eigene_umgebung();
        a.eingabe = basis::Eingabe::fd;
        a.eingabe_fd = lesen;
        a.ausgabe_empfang = [&](std::string_view d) { ausgabe.daten(d); };
        a.fehler_empfang = [&](std::string_view d) { fehler.daten(d); };
        a.behalten_max = 0;
        a.stopp = token;
        const basis::ProzessErgebnis e = basis::prozess_ausfuehren(a);
        ::close(lesen);
        if (e.ende == basis::ProzessEnde::nicht_gestartet) {
            std::fputs(fmt::format("hinweis: startet nicht: {}\n", e.fehler.message()).c_str(), stderr);
            return;
        }
        fehler.schluss();
        ausgabe.schluss();
        std::fputs("hinweis: Fenster-Prozess beendet\n", stderr);
    }).detach();
    return fenster;
}

void hinweis_wache(ereignisse::ServerZustand zustand, uint64_t nummer) {
    uint32_t takt = 0;
    for (;;) {
        std::this_thread::sleep_for(20ms);
        ++takt;
        const uint64_t jetzt = bildschirmzeit();
        const uint64_t eigen = EIGENE_EINGABE_MS.load();
        // The tools' own key presses would otherwise read as the user's emergency key.
        if ((jetzt > eigen ? jetzt - eigen : 0) > 900) {
            TastenQuelle q;
            {
                std::lock_guard sperre(plattform.mutex);
                q = plattform.tasten;
            }
            if (q && (q(TASTE_ESC) || (q(TASTE_STRG) && q(TASTE_ALT) && q(TASTE_PAUSE)))) {
                alles_stoppen(zustand);
                return;
            }
        }
        if (takt % 8 != 0)
            continue;
        std::chrono::steady_clock::duration leer{};
        {
            std::lock_guard sperre(SITZUNG.mutex);
            if (!SITZUNG.sitzung || SITZUNG.sitzung->nummer != nummer)
                return;
            const auto n = std::chrono::steady_clock::now();
            leer = n > SITZUNG.sitzung->zuletzt ? n - SITZUNG.sitzung->zuletzt : leer;
        }
        if (leer > 90s) {
            sitzung_schliessen(zustand, false);
            return;
        }
    }
}

} // namespace

void hinweis_programm_setzen(std::optional<fs::path> programm) {
    std::lock_guard sperre(plattform.mutex);
    plattform.hinweis_programm = std::move(programm);
}

void tasten_quelle_setzen(TastenQuelle quelle) {
    std::lock_guard sperre(plattform.mutex);
    plattform.tasten = std::move(quelle);
}

std::optional<std::string> hinweis_fenster(const ereignisse::ServerZustand& zustand,
                                           const std::optional<std::string>& konto_id,
                                           const std::optional<std::string>& chat_id,
                                           std::string_view werkzeug) {
    if (bildschirmzeit() < GESPERRT_BIS.load())
        return std::string(NUTZER_GESTOPPT);
    const auto jetzt = std::chrono::steady_clock::now();
    uint64_t nummer = 0;
    {
        std::lock_guard sperre(SITZUNG.mutex);
        if (auto& s = SITZUNG.sitzung) {
            s->zuletzt = jetzt;
            s->werkzeug = std::string(werkzeug);
            if (konto_id && chat_id &&
                std::none_of(s->antworten.begin(), s->antworten.end(),
                             [&](const auto& p) { return p.second == *chat_id; }))
                s->antworten.emplace_back(*konto_id, *chat_id);
            if (konto_id && std::find(s->konten.begin(), s->konten.end(), *konto_id) == s->konten.end())
                s->konten.push_back(*konto_id);
            return std::nullopt;
        }
        BildschirmSitzung s;
        s.nummer = nummer = SITZUNG_ZAEHLER.fetch_add(1) + 1;
        s.seit = s.zuletzt = jetzt;
        s.werkzeug = std::string(werkzeug);
        if (konto_id && chat_id)
            s.antworten.emplace_back(*konto_id, *chat_id);
        if (konto_id)
            s.konten.push_back(*konto_id);
        SITZUNG.sitzung = std::move(s);
    }

    std::optional<fs::path> programm;
    {
        std::lock_guard sperre(plattform.mutex);
        programm = plattform.hinweis_programm;
    }
    std::error_code ec;
    if (!std::getenv("ZELTA_OHNE_HINWEIS") && programm && fs::is_regular_file(*programm, ec)) {
        std::shared_ptr<Fenster> fenster = fenster_starten(*programm, zustand);
        std::lock_guard sperre(SITZUNG.mutex);
        if (fenster && SITZUNG.sitzung && SITZUNG.sitzung->nummer == nummer)
            SITZUNG.sitzung->fenster = std::move(fenster);
        // Otherwise the session ended while the window started; dropping the handle ends it.
    }

    std::vector<std::string> konten;
    std::string name;
    {
        std::lock_guard sperre(SITZUNG.mutex);
        if (SITZUNG.sitzung) {
            konten = SITZUNG.sitzung->konten;
            name = SITZUNG.sitzung->werkzeug;
        }
    }
    for (const auto& konto : konten)
        ereignisse::senden(zustand, konto, sitzungs_ereignis(true, false, name));
    std::thread(hinweis_wache, zustand, nummer).detach();
    return std::nullopt;
}

} // namespace bildschirm
