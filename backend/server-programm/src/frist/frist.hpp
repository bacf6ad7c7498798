#pragma once
// Retention and node sync: the retention settings, the work data of ended runs as pieces (tool
// calls, run folder files, artefact files), which pieces are due, the hourly retention pass, the
// fetch records with the checksummed manifest, and the routes by which the desktop app fetches runs.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "eigen_git/mod.hpp"
#include "http/http.hpp"

namespace ereignisse {
class ServerZustand;
}

namespace frist {

// One line to standard error (the line feed is added).
void melden(std::string_view zeile);
// Unix seconds as a time stamp text (RFC 3339, milliseconds, "Z").
std::string zeit_text(int64_t sekunden);
// Two checksums alike in length and in every character, ASCII letter case aside.
bool pruefsumme_gleich(std::string_view a, std::string_view b);

// ---------------------------------------------------------------- settings

struct FristEinstellungen {
    int64_t app_tage = 3;
    int64_t web_tage = 30;
    int64_t grosse_datei_mb = 100;
    int64_t konto_grenze_gb = 50;
    int64_t start_at = 0; // Unix seconds; 0: deletion was never switched on
    bool loeschen = false;
};

// The key's number, or the default for a missing, unreadable or negative value.
int64_t zahl_einstellung(SQLite::Database& verbindung, const char* schluessel, int64_t standard);
FristEinstellungen einstellungen_lesen(SQLite::Database& verbindung);
nlohmann::json einstellungen_objekt(const FristEinstellungen& e);

// ---------------------------------------------------------------- pieces and due selection

struct Stueck {
    std::string kennung; // "werkzeug", "sandkasten/<pfad>" or "ergebnis/<name>/<nr>/<pfad>"
    int64_t groesse = 0;
    bool operator==(const Stueck&) const = default;
};

struct LaufEintrag {
    std::string chat_id;
    std::vector<Stueck> stuecke;
    int64_t ende = 0; // Unix seconds, never before the retention start
    bool geholt = false;
    bool laeuft = false;
};

enum class LoeschGrund { geholt = 0, app_frist = 1, web_grosse_datei = 2, web_konto_zu_gross = 3 };
const char* grund_text(LoeschGrund grund);

struct FaelligesStueck {
    std::string chat_id;
    std::string kennung;
    int64_t groesse = 0;
    LoeschGrund grund = LoeschGrund::geholt;
    bool operator==(const FaelligesStueck&) const = default;
};

// The candidates of the account limit: the pieces other than "werkzeug" of old runs that do not run.
std::vector<std::pair<const LaufEintrag*, const Stueck*>>
grenz_kandidaten(const std::vector<LaufEintrag>& laeufe, int64_t jetzt, const FristEinstellungen& e);
// Which pieces of one account are due and why; reads and changes nothing.
std::vector<FaelligesStueck> faellige_stuecke(bool app, const std::vector<LaufEintrag>& laeufe, int64_t jetzt,
                                              const FristEinstellungen& e);

// ---------------------------------------------------------------- account folders

// Largest file one read returns: 512 MiB.
inline constexpr uint64_t GRENZE_BYTES = 536870912;

// Not empty, not absolute, no "\" or NUL, no empty, "." or ".." part.
bool relativer_pfad_ok(std::string_view pfad);

using Dateiliste = std::unordered_map<std::string, std::vector<std::pair<std::string, uint64_t>>>;
using Pruefsummen = std::unordered_map<std::string, std::string>;

// An opened file to stream from (an open descriptor, checked to be a regular file of `groesse`
// bytes), or bytes that were read already.
struct Lesequelle {
    int fd = -1;
    uint64_t groesse = 0;
    std::string bytes;
    Lesequelle() = default;
    Lesequelle(Lesequelle&& andere) noexcept;
    Lesequelle& operator=(Lesequelle&& andere) noexcept;
    ~Lesequelle();
};
// The whole content of the source.
std::variant<std::string, std::string> alles_lesen(Lesequelle& quelle);

// The run folders of every account below one accounts root: on the worker node over ssh, or on
// the server's own disk. Every operation blocks; errors are German texts.
class KontenOrdner {
  public:
    virtual ~KontenOrdner() = default;
    virtual std::variant<Dateiliste, std::string> dateiliste(const std::string& konto) = 0;
    virtual std::variant<std::string, std::string>
    datei_lesen(const std::string& konto, const std::string& chat, const std::string& pfad) = 0;
    // None: the access keeps no checksums, the caller hashes the contents.
    virtual std::variant<std::optional<Pruefsummen>, std::string> pruefsummen(const std::string& konto,
                                                                              const std::string& chat) = 0;
    virtual std::optional<std::string> datei_loeschen(const std::string& konto, const std::string& chat,
                                                      const std::string& pfad) = 0;
    virtual void aufraeumen(const std::string& konto, const std::string& chat) = 0;
    // The file to stream; the default reads it whole through datei_lesen.
    virtual std::variant<Lesequelle, std::string>
    datei_oeffnen(const std::string& konto, const std::string& chat, const std::string& pfad);
    virtual bool ist_lokal() const { return false; }
};

// The accounts root: ZELTA_NODE_KONTEN trimmed, without trailing "/"; "/srv/users" when unset.
std::string konten_wurzel();
// The run folder "<wurzel>/<konto>/live/chats/<chat>" with both ids made safe.
std::string lauf_ordner(std::string_view wurzel, std::string_view konto, std::string_view chat);

class LokaleKontenOrdner : public KontenOrdner {
  public:
    LokaleKontenOrdner(std::string wurzel, uint64_t grenze = GRENZE_BYTES)
        : wurzel_(std::move(wurzel)), grenze_(grenze) {}
    std::variant<Dateiliste, std::string> dateiliste(const std::string& konto) override;
    std::variant<std::string, std::string> datei_lesen(const std::string& konto, const std::string& chat,
                                                       const std::string& pfad) override;
    std::variant<std::optional<Pruefsummen>, std::string> pruefsummen(const std::string& konto,
                                                                      const std::string& chat) override;
    std::optional<std::string> datei_loeschen(const std::string& konto, const std::string& chat,
                                              const std::string& pfad) override;
    void aufraeumen(const std::string& konto, const std::string& chat) override;
    std::variant<Lesequelle, std::string> datei_oeffnen(const std::string& konto, const std::string& chat,
                                                        const std::string& pfad) override;
    bool ist_lokal() const override { return true; }

  private:
    std::string wurzel_;
    uint64_t grenze_;
};

// Opens `pfad` (relative, already checked) below the folder `basis` without following any link
// on the way (the folder itself may be one) and checks on the handle that it is a regular file of
// at most `grenze` bytes. `name` is what the error texts call the file.
std::variant<Lesequelle, std::string> sicher_oeffnen(const std::string& basis, const std::string& pfad,
                                                     const std::string& name, uint64_t grenze);
// Removes empty folders below and at `ordner`; whether the folder itself went.
bool leere_ordner_entfernen(const std::filesystem::path& ordner);

// ---------------------------------------------------------------- run data places

// The pieces of the runs of one pass or request, with a cache of the account file lists. Used by
// one thread at a time.
class LaufOrte {
  public:
    LaufOrte(db::Datenbank& datenbank, std::filesystem::path artefakte, std::unique_ptr<KontenOrdner> ordner);

    std::vector<Stueck> stuecke(const std::string& konto, const std::string& chat);
    std::variant<std::string, std::string> stueck_lesen(const std::string& konto, const std::string& chat,
                                                        const std::string& kennung);
    std::optional<std::string> stueck_loeschen(const std::string& konto, const std::string& chat,
                                               const std::string& kennung);
    void aufraeumen(const std::string& konto, const std::string& chat);
    std::optional<std::string> vorbereiten(const std::string& konto);
    Pruefsummen pruefsummen(const std::string& konto, const std::string& chat);

    // The piece to stream (a descriptor for files on this machine).
    std::variant<Lesequelle, std::string> stueck_oeffnen(const std::string& konto, const std::string& chat,
                                                         const std::string& kennung);
    // The lower-case SHA-256 of the piece, hashed while it is read.
    std::variant<std::string, std::string>
    stueck_pruefsumme(const std::string& konto, const std::string& chat, const std::string& kennung);
    // The account's file list from the cache, or asked for once.
    std::variant<std::shared_ptr<const Dateiliste>, std::string> sandkasten_liste(const std::string& konto);
    // The path of an "ergebnis/..." piece of this chat, or "Kennung ungueltig".
    std::variant<std::filesystem::path, std::string> ergebnis_pfad(const std::string& chat,
                                                                   const std::string& kennung);
    // (name, nr) of the chat's file artefact versions.
    std::vector<std::pair<std::string, int64_t>> artefakt_fassungen(const std::string& chat);

    db::Datenbank& datenbank() { return db_; }
    KontenOrdner& ordner() { return *ordner_; }

  private:
    db::Datenbank& db_;
    std::filesystem::path artefakte_;
    std::unique_ptr<KontenOrdner> ordner_;
    std::unordered_map<std::string, std::shared_ptr<const Dateiliste>> cache_;
};

// The node variant over ssh when the accounts root is not a folder on this machine (a link to a
// folder counts as one).
std::unique_ptr<LaufOrte> lauf_orte_bauen(ereignisse::ServerZustand& zustand);

// ---------------------------------------------------------------- fetch records and manifest

// Brings `lauf_holung` up to date with the chats; the first database error.
std::optional<std::string> erfassen(SQLite::Database& verbindung);
std::vector<LaufEintrag> laeufe_lesen(db::Datenbank& datenbank, LaufOrte& orte, const std::string& konto,
                                      int64_t jetzt, int64_t start_at);
bool chat_gehoert_konto(db::Datenbank& datenbank, const std::string& konto, const std::string& chat);
std::variant<std::vector<eigen_git::ManifestPosten>, std::string>
manifest_bauen(LaufOrte& orte, const std::string& konto, const std::string& chat);
void als_geholt_markieren(SQLite::Database& verbindung, const std::string& konto, const std::string& chat,
                          const std::string& at, const std::string& geraet);
// Whether the account counts as an app account: one of its apps was seen within `web_tage` days.
bool ist_app_konto(db::Datenbank& datenbank, const std::string& konto, int64_t jetzt, int64_t web_tage);

// ---------------------------------------------------------------- retention pass

struct LoeschBilanz {
    uint64_t konten = 0, faellig = 0, faellig_bytes = 0, geloescht = 0, geloescht_bytes = 0, fehler = 0;
    bool nur_erfassen = false;
};

LoeschBilanz loeschlauf(db::Datenbank& datenbank, LaufOrte& orte, int64_t jetzt);
void als_geloescht_markieren(db::Datenbank& datenbank, int64_t jetzt, const std::string& konto,
                             const std::string& chat);
// The summary line of a pass, or nothing when nothing was due and nothing failed.
std::optional<std::string> bilanz_zeile(const LoeschBilanz& b);
// The blocking body of a pass.
void loeschlauf_ausfuehren(ereignisse::ServerZustand zustand, int64_t jetzt);
// The planner's job on each tick while this process holds the lease: a pass at most once an hour.
void loeschlauf_anstossen(ereignisse::ServerZustand& zustand);

// ---------------------------------------------------------------- routes

// The run fetch routes under /api/v1/heimnetz/sync and the settings routes under /api/v1/frist.
http::Router routen();

} // namespace frist
