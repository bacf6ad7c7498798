#pragma once
// Valuation of pooled use: models fall into four classes, a booking's tokens into four kinds, and
// the 16 counts are weighed against the capacity of a provider window.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/db.hpp"

namespace pool_tokens {

enum class Modellklasse { haiku = 0, sonnet = 1, opus = 2, andere = 3 };

// Class-major: class index × 4 + kind (ein, cache_lesen, cache_schreiben, aus).
using TokenMischung = std::array<double, 16>;

struct PoolGewichte {
    std::string quelle = "preis"; // "preis", "massstab" or "schaetzung"
    std::optional<std::string> stand;
    TokenMischung w{};
    TokenMischung preis_w{};
    double r5 = 675;
    double r7 = 4725;
    nlohmann::json aussen = nlohmann::json::object();
};

Modellklasse modellklasse(std::string_view modell);
// "pool.nachrichtenwert_mikro" as a whole number; 30000 when absent, not a number or below 1.
int64_t nachrichtenwert_lesen(SQLite::Database& verbindung);
// Weights of "pool.preise" (per class input and output price per million tokens, cache factors).
TokenMischung preisgewichte(SQLite::Database& verbindung);
// The weights in use: price weights with the capacities of the message value, replaced by a
// calibrated record in "pool.gewichte". Never fails.
PoolGewichte gewichte_lesen(SQLite::Database& verbindung);
// "pool.abweichung_schwelle" in percentage points; 5.0 when absent or not above 0.
double abweichung_schwelle(SQLite::Database& verbindung);
// The account's 'pool' bookings of the provider since `seit`. Throws SQLite::Exception.
TokenMischung konto_mischung(SQLite::Database& verbindung, const std::string& konto_id,
                             const std::string& anbieter, const std::string& seit);
// The subscription's 'eigen' and 'pool' bookings with von < ts <= bis; zeros on failure.
TokenMischung abo_mischung(SQLite::Database& verbindung, const std::string& abo_id, const std::string& von,
                           const std::string& bis);
// Units of a mix: Σ count × weight / 1e6.
double einheiten(const TokenMischung& mischung, const TokenMischung& gewichte);
// Share of a window in percentage points: units / capacity × 100 (capacity at least 1e-9).
double fenster_anteil(const TokenMischung& mischung, const PoolGewichte& gewichte, bool fuenf_stunden);
// When the account's use will have fallen below the limit again: the time of the booking after
// which it does, plus the window. Nothing when already below or never. Throws SQLite::Exception.
std::optional<std::string> frei_ab_berechnen(SQLite::Database& verbindung, const PoolGewichte& gewichte,
                                             const std::string& konto_id, const std::string& anbieter,
                                             const std::string& seit, int64_t fenster_sekunden,
                                             bool fuenf_stunden, double verbraucht, double grenze);

// ---------------------------------------------------------------- calibration fit

// One measured rise of a subscription's window with the tokens booked on it in the same stretch.
struct Messpunkt {
    uint64_t abo_nr = 0; // position in the list of subscription ids, below b
    double pp = 0;       // rise of the window in percentage points
    double plan_faktor = 1;
    TokenMischung tokens{};
    double stunden = 0;
    bool fenster_5h = false;
};

struct GewichtsSchaetzung {
    TokenMischung w{};
    std::vector<double> aussen, aussen_start;
    double r5 = 0, r7 = 0, r5_massstab = 0, r7_massstab = 0;
    uint64_t n = 0;
    double r2 = 0, rmse_pp = 0, rmse_start_pp = 0;
    bool massstab_da = false;
};

// Non-negative weights, window capacities and outside-use rates that explain the measured rises:
// a robust least-squares fit pulled towards the scaled price weights. Pure.
GewichtsSchaetzung gewichte_schaetzen(const std::vector<Messpunkt>& punkte, size_t b,
                                      const TokenMischung& preis_w, double r5, double r7);
// ---------------------------------------------------------------- measurements and checks

struct Messpunkte {
    std::vector<Messpunkt> punkte;
    std::vector<std::string> abos; // subscription ids in order of first appearance
};
// Fills the token mix and hours of every reading after the first of its subscription that has none
// yet; the number of rows filled. Throws SQLite::Exception.
uint64_t vektoren_nachtragen(SQLite::Database& verbindung);
// The unbroken runs of readings of Claude subscriptions since `seit`, first all five-hour points,
// then all seven-day points; a point closes once its rise or its hours reach the limits. Throws
// SQLite::Exception.
Messpunkte messpunkte_lesen(SQLite::Database& verbindung, const std::string& seit, double pp_grenze,
                            double stunden_grenze);
// Compares measured and estimated rises over the last hours per subscription and window, records
// each comparison and answers the pairs whose three newest active comparisons all exceed the
// threshold ({abo_id, fenster, abweichungen_pp}). Throws SQLite::Exception.
nlohmann::json schaetzung_pruefen(SQLite::Database& verbindung, unsigned stunden);

// The inputs of a calibration, read under the database lock.
struct KalibrierEingabe {
    TokenMischung preis_w{};
    Messpunkte messpunkte;
    double r5 = 675, r7 = 4725;
};
// Brings the readings' vectors up to date and reads the points of the last 45 days and the base
// capacities. Throws SQLite::Exception.
KalibrierEingabe kalibrierung_vorbereiten(SQLite::Database& verbindung);
// Accepts or rejects the fit and writes the weights record, the history row and the rows per
// subscription and window in one transaction; the result object of the run. Throws
// SQLite::Exception (then nothing is written).
nlohmann::json kalibrierung_speichern(SQLite::Database& verbindung, const std::string& anlass,
                                      const KalibrierEingabe& eingabe, const GewichtsSchaetzung& fit);
// Per subscription and window with points: units per percent, fit quality and deviation.
nlohmann::json abos_auswerten(const std::vector<Messpunkt>& punkte, const std::vector<std::string>& abos,
                              const TokenMischung& w, double r5, double r7,
                              const std::vector<double>& aussen);

// The label of a usage window entry ({abo_id, fenster}): "{name} ({window})"; a missing
// subscription, name or window gives its empty text. The caller holds the database lock.
std::string fenster_bezeichnung(SQLite::Database& verbindung, const nlohmann::json& eintrag);

// Projected Gauss-Seidel for A x = rhs with x >= 0; positions flagged in `fest` keep their start.
std::vector<double> nichtnegativ_loesen(const std::vector<std::vector<double>>& a,
                                        const std::vector<double>& rhs, const std::vector<double>& start,
                                        const std::vector<bool>& fest);

} // namespace pool_tokens
