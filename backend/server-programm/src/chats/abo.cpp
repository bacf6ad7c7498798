// Subscription labels, pool amounts and the thinking level by subscription load.
#include "chats/abo.hpp"

#include "chats/chats.hpp"
#include "chats/lauf.hpp"
#include "lib/lib.hpp"
#include "start_stand/start_stand.hpp"

#include <array>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

namespace chats {

namespace {

constexpr std::array<const char*, 5> STUFEN = {"low", "medium", "high", "xhigh", "max"};

std::optional<int> stufe_position(std::string_view stufe) {
    for (size_t i = 0; i < STUFEN.size(); ++i)
        if (stufe == STUFEN[i])
            return static_cast<int>(i);
    return std::nullopt;
}

double schwelle_lesen(db::Datenbank::Sperre& db, const char* schluessel, double vorgabe) {
    auto text = db::einstellung_lesen(db.verbindung(), schluessel);
    if (!text)
        return vorgabe;
    std::string t = lib::trimmen_unicode(*text);
    if (t.empty())
        return vorgabe;
    char* ende = nullptr;
    double wert = std::strtod(t.c_str(), &ende);
    if (ende != t.c_str() + t.size() || !std::isfinite(wert) || wert < 0 || wert > 100)
        return vorgabe;
    return wert;
}

} // namespace

std::string pool_bezeichnung(db::Datenbank::Sperre& db, const std::string& konto_id) {
    return start_stand::pool_bezeichnung(db, konto_id);
}

bool fremdes_abo_verbergen(db::Datenbank::Sperre& db, const std::string& konto_id,
                           const std::optional<std::string>& abo_id) {
    if (!abo_id)
        return false;
    auto besitzer = abo_besitzer_lesen(db, *abo_id);
    if (!besitzer || *besitzer == konto_id)
        return false;
    try {
        auto& k = db.sql("SELECT rolle='staff' OR hauptnutzer=1 FROM konten WHERE id=?1");
        k.bind(1, konto_id);
        if (!k.executeStep() || k.getColumn(0).isNull()) {
            k.reset();
            return true;
        }
        bool darf = k.getColumn(0).getInt() != 0;
        k.reset();
        return !darf;
    } catch (const std::exception&) {
        return true;
    }
}

std::string abo_bezeichnung_fuer_konto(db::Datenbank::Sperre& db, const std::string& konto_id,
                                       const std::optional<std::string>& abo_id, const std::string& text) {
    if (fremdes_abo_verbergen(db, konto_id, abo_id))
        return pool_bezeichnung(db, konto_id);
    return text;
}

std::pair<int64_t, int64_t> pool_werte_lesen(db::Datenbank::Sperre& db) {
    auto wert =
        lib::ganzzahl_lesen(db::einstellung_lesen(db.verbindung(), "pool.nachrichtenwert_mikro").value_or(""))
            .value_or(30000);
    auto deckel = lib::ganzzahl_lesen(
                      db::einstellung_lesen(db.verbindung(), "pool.shared_deckel_mikro_woche").value_or(""))
                      .value_or(2000000);
    return {wert, deckel};
}

DenkWahl denkstufe_waehlen(db::Datenbank::Sperre& db, const std::optional<std::string>& abo_id,
                           const std::string& modell, const std::optional<std::string>& angefragt,
                           const std::string& chat_stufe, const std::string& wirksam) {
    DenkWahl unveraendert{modell, wirksam, std::nullopt};
    if (!abo_id)
        return unveraendert;
    std::string bezeichnung, plan;
    std::optional<double> auslastung;
    std::optional<std::string> reset;
    try {
        auto& s = db.sql("SELECT bezeichnung, CASE WHEN art='api' THEN 'x5' ELSE plan END, auslastung_7d, "
                         "reset_7d_at FROM abos WHERE id=?1");
        s.bind(1, *abo_id);
        if (!s.executeStep()) {
            s.reset();
            return unveraendert;
        }
        bezeichnung = s.getColumn(0).isNull() ? "" : s.getColumn(0).getString();
        plan = s.getColumn(1).isNull() ? "" : s.getColumn(1).getString();
        if (!s.getColumn(2).isNull())
            auslastung = s.getColumn(2).getDouble();
        if (!s.getColumn(3).isNull())
            reset = s.getColumn(3).getString();
        s.reset();
    } catch (const std::exception&) {
        return unveraendert;
    }
    plan = lib::klein_unicode(lib::trimmen_unicode(plan));
    if (plan == "x5")
        return {modell, "low", fmt::format("Backup-Abo {}: low", bezeichnung)};
    if (plan != "x20" && plan != "ultra")
        return unveraendert;

    double hoch = schwelle_lesen(db, "pool.denk_schwelle_hoch", 30);
    double niedrig = schwelle_lesen(db, "pool.denk_schwelle_low", 50);
    if (niedrig < hoch) {
        hoch = 30;
        niedrig = 50;
    }
    double last = auslastung.value_or(0);
    if (reset && *reset <= lib::jetzt_text())
        last = 0; // the window restarted since the value was measured
    int basis;
    if (angefragt && stufe_position(*angefragt))
        basis = *stufe_position(*angefragt);
    else
        basis = chat_stufe == "high" ? 3 : 2;
    int gewaehlt = basis;
    if (!std::isnan(last)) {
        if (last >= niedrig)
            gewaehlt = 0;
        else if (last >= hoch)
            gewaehlt = std::min(basis, 2);
    }
    DenkWahl w{modell, STUFEN[static_cast<size_t>(gewaehlt)], std::nullopt};
    if (gewaehlt < basis)
        w.hinweis = fmt::format("{} bei {} % → {} (mehr nur auf Owner-Wort: fragen)", bezeichnung,
                                static_cast<int64_t>(std::round(last)), w.stufe);
    return w;
}

} // namespace chats
