// Context sizes of the agent loop.
#include "agent/agent.hpp"

#include <charconv>
#include <optional>

#include <SQLiteCpp/Statement.h>

#include "explorer/explorer.hpp"
#include "lib/lib.hpp"
#include "modelle/modelle.hpp"

namespace agent {

namespace {

constexpr double ANTEIL_VORGABE = 0.9;

// A whole text as a decimal number (an optional leading "+"); nothing for anything else.
std::optional<double> zahl(std::string_view text) {
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    if (text.empty() || text.front() == '-' || text.front() == '+')
        return std::nullopt;
    double wert = 0;
    auto [ende, fehler] = std::from_chars(text.data(), text.data() + text.size(), wert);
    if (fehler != std::errc() || ende != text.data() + text.size())
        return std::nullopt;
    return wert;
}

} // namespace

uint32_t kontext_groesse(const std::string& anbieter, const std::string& modell) {
    if (lib::klein_unicode(modell).find("haiku") != std::string::npos)
        return 100000;
    return modelle::kontext_max_bestimmen(anbieter, modell);
}

double kontext_anteil(db::Datenbank::Sperre& db, std::string_view art) {
    const char* schluessel = art == "lokal" ? "kontext.anteil.lokal" : "kontext.anteil.cloud";
    auto text = db::einstellung_lesen(db.verbindung(), schluessel);
    if (!text)
        return ANTEIL_VORGABE;
    auto wert = zahl(lib::trimmen_unicode(*text));
    if (!wert || !(*wert > 0 && *wert <= 1))
        return ANTEIL_VORGABE;
    return *wert;
}

bool heimnetz_an(db::Datenbank::Sperre& db, const std::string& konto_id) {
    try {
        auto& s = db.sql("SELECT an FROM heimnetz_schalter WHERE konto_id=?1");
        s.bind(1, konto_id);
        bool an = !s.executeStep() || s.getColumn(0).getInt64() == 1;
        s.reset();
        return an;
    } catch (const std::exception&) {
        // A switch that cannot be read lets nothing into the home network.
        return false;
    }
}

std::optional<std::string> haupt_pc_lesen(db::Datenbank::Sperre& db, const std::string& konto_id) {
    try {
        return db::einstellung_lesen(db.verbindung(), "harness.haupt_pc." + konto_id);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

namespace {
VmDienste& vm_dienste() {
    static VmDienste d;
    return d;
}
} // namespace

void vm_dienste_setzen(VmDienste dienste) {
    vm_dienste() = std::move(dienste);
}

std::shared_ptr<const werkzeuge::Werkzeugort>
vm_ort(const ereignisse::ServerZustand& zustand, const std::string& konto_id, const std::string& chat_id) {
    return vm_dienste().ort ? vm_dienste().ort(zustand, konto_id, chat_id) : nullptr;
}

bool vm_bereit(SQLite::Database& verbindung) {
    return vm_dienste().bereit && vm_dienste().bereit(verbindung);
}

std::filesystem::path arbeitsordner_wurzel(const ereignisse::ServerKonfig& konfig,
                                           const std::optional<std::filesystem::path>& lokal) {
    return explorer::arbeitsordner_wurzel(konfig, lokal);
}

} // namespace agent
