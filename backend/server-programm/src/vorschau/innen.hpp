#pragma once
// The preview's own types: the kind of a web app, the registry of running previews with its entry
// and locks, the child process of a development server, and the operations the routes share.
#include <sys/types.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "ereignisse/ereignisse.hpp"
#include "http/http.hpp"
#include "vorschau/vorschau.hpp"
#include "zugang/zugang.hpp"

namespace vorschau {

struct Prozess {
    std::string start; // the command line of the development server
};
struct Statisch {
    std::filesystem::path ordner; // the absolute folder whose files are served
};
using VorschauArt = std::variant<Prozess, Statisch>;

// A development server: the child leads a session and process group of its own and is held by a
// process descriptor, so its id cannot go to another process while it is held.
class Kind {
  public:
    struct Auftrag {
        std::filesystem::path programm;
        std::vector<std::string> argumente;
        std::vector<std::string> umgebung;
        std::filesystem::path ordner;
    };
    // The running child, or the system's error text.
    static std::variant<std::unique_ptr<Kind>, std::string> starten(const Auftrag& auftrag);
    // Ends the whole tree when the child still runs.
    ~Kind();
    Kind(const Kind&) = delete;
    Kind& operator=(const Kind&) = delete;

    pid_t pid() const { return pid_; }
    // The read ends of standard output and error, handed to the log reader once.
    int aus_nehmen() { return std::exchange(aus_, -1); }
    int err_nehmen() { return std::exchange(err_, -1); }
    // The end status text ("exit code: 3") once the child has ended; nothing while it runs. The
    // child is not reaped here, so its id stays reserved until the tree is ended.
    std::optional<std::string> ende_pruefen();
    // SIGTERM to the group and to every process below the child, SIGKILL to what is left after
    // three seconds, then the child is reaped.
    void baum_beenden();

  private:
    Kind() = default;
    pid_t pid_ = -1;
    int pidfd_ = -1;
    int aus_ = -1, err_ = -1;
    std::optional<std::string> ende_;
    bool geerntet_ = false;
};

// One running preview. The fields without a lock are fixed when it is made.
struct LaufendeVorschau {
    std::string geheimnis;
    std::string konto_id;
    std::string projekt_id;
    std::filesystem::path ordner;
    VorschauArt art;
    std::optional<std::string> hinweis;
    std::optional<uint32_t> pid;
    std::optional<uint16_t> port;

    std::mutex zustand_sperre; // before protokoll_sperre where both are held
    std::string zustand;
    std::optional<std::string> kennung;

    std::mutex protokoll_sperre;
    std::deque<std::string> protokoll;

    std::atomic<uint64_t> stand{1};

    std::mutex prozess_sperre; // never together with another lock
    std::unique_ptr<Kind> prozess;

    // Set once the start's wait is over: from then on the watcher runs its passes.
    std::atomic<bool> ueberwacht{false};
};
using Eintrag = std::shared_ptr<LaufendeVorschau>;

// The registry of running previews by project id, behind one lock taken before an entry's locks.
class Register {
  public:
    Eintrag nach_projekt(const std::string& projekt_id);
    Eintrag nach_geheimnis(std::string_view geheimnis);
    void einsetzen(Eintrag eintrag);
    Eintrag entfernen(const std::string& projekt_id);
    std::vector<Eintrag> alle_entfernen();
    // The status record of the project's entry built under the registry lock; nothing without one.
    std::optional<nlohmann::json> stand_von(const std::string& projekt_id);

  private:
    std::mutex sperre_;
    std::unordered_map<std::string, Eintrag> eintraege_;
};
Register& LAUFENDE_VORSCHAUEN();

// ---- settings and kind
// The project folder of the signed-in account: 403 for the role "mitglied", 404 for a project of
// another account or without folder, and outside "lokal" for a folder outside the work root.
std::filesystem::path projekt_ordner(const ereignisse::ServerZustand& zustand, const sitzung::Angemeldet& wer,
                                     const std::string& projekt_id);
std::optional<VorschauArt> art_ermitteln(const std::filesystem::path& ordner);
nlohmann::json art_beschreiben(const VorschauArt& art, const std::filesystem::path& ordner);
nlohmann::json stand_json(LaufendeVorschau& eintrag);
// Stores "start" in .zelta/vorschau.json; 400 "datei_fehler" when writing fails.
void start_befehl_speichern(const std::filesystem::path& ordner, const std::string& befehl);
// The first of dist, build, public and the folder itself with an index.html.
std::optional<std::filesystem::path> statisch_ersatz(const std::filesystem::path& ordner);

// ---- start, stop, watch
nlohmann::json starten(const ereignisse::ServerZustand& zustand, const sitzung::Angemeldet& wer,
                       const std::string& projekt_id, std::string_view koerper);
std::optional<uint16_t> freier_port();
bool darf_prozesse(const ereignisse::ServerZustand& zustand, const sitzung::Angemeldet& wer);
// "exit code: 3", the code in hexadecimal when its highest bit is set, or "signal: 9".
std::string ende_text(int code, bool signal);

// ---- rewriting
http::Antwort html_umschreiben(uint16_t status, std::string_view koerper, std::string_view praefix,
                               std::string_view datei);
std::string css_umschreiben(std::string_view css, std::string_view praefix);
std::string farbschema_erzwingen(std::string text, std::string_view praefix);
std::string praefix_anwenden(std::string_view wert, std::string_view praefix);
// Bytes as UTF-8 text, invalid sequences replaced by U+FFFD.
std::string utf8_text(std::string_view bytes);

// ---- serving
const char* inhaltstyp(std::string_view pfad);
http::Antwort statisch_ausliefern(const std::filesystem::path& ordner, std::string_view rest,
                                  std::string_view praefix);
http::Antwort umleiten(http::Anfrage& anfrage);
http::Antwort ausliefern(http::Anfrage& anfrage, const std::string& segment, const std::string& rest);
void schutzkoepfe_setzen(http::Antwort& antwort);

} // namespace vorschau
