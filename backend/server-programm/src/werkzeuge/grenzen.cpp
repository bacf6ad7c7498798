#include "db/db.hpp"
#include "lib/lib.hpp"
#include "werkzeuge/werkzeuge.hpp"

namespace werkzeuge {

namespace fs = std::filesystem;

uint64_t zahl_einstellung_lesen(SQLite::Database& verbindung, const std::string& schluessel,
                                uint64_t vorgabe) {
    std::optional<std::string> wert;
    try {
        wert = db::einstellung_lesen(verbindung, schluessel);
    } catch (const std::exception&) {
        return vorgabe;
    }
    if (!wert)
        return vorgabe;
    // One optional "+", then digits that fit: "+", "++5", "-5", "300s", "1.5" and 2^64 give the default.
    return lib::dezimal_lesen(lib::trimmen_unicode(*wert)).value_or(vorgabe);
}

namespace {

// A path has a parent unless it is empty or a bare root; the parent of one relative component is
// the empty path.
bool hat_eltern(const fs::path& p) {
    return p.has_relative_path();
}

// Two levels above the work folder root, or one where the parent is a root; none for a root.
fs::path wurzel_bestimmen(fs::path arbeit_wurzel) {
    if (arbeit_wurzel.has_relative_path() && !arbeit_wurzel.has_filename())
        arbeit_wurzel = arbeit_wurzel.parent_path(); // "a/b/c/" names the folder c
    if (!hat_eltern(arbeit_wurzel))
        return {};
    const fs::path eltern = arbeit_wurzel.parent_path();
    if (!hat_eltern(eltern))
        return eltern;
    return eltern.parent_path();
}

} // namespace

ArbeitGrenzen arbeit_grenzen_lesen(SQLite::Database& verbindung, bool lokal, const fs::path& arbeit_wurzel) {
    ArbeitGrenzen g;
    const uint64_t platz_mb = zahl_einstellung_lesen(verbindung, "arbeit.platz_mb", lokal ? 0 : 2048);
    // A limit beyond what bytes can count is as good as none.
    if (platz_mb > 0 && platz_mb <= (UINT64_MAX >> 20))
        g.platz = platz_mb << 20;
    if (lokal)
        return g;
    std::optional<std::string> schalter;
    try {
        schalter = db::einstellung_lesen(verbindung, "arbeit.abschottung");
    } catch (const std::exception&) {
        // Unreadable counts as not switched off.
    }
    if (schalter && *schalter == "aus")
        return g;
    Abschottung a;
    a.wurzel = wurzel_bestimmen(arbeit_wurzel);
    a.ram_mb = zahl_einstellung_lesen(verbindung, "arbeit.ram_mb", 2048);
    a.cpu_sek = zahl_einstellung_lesen(verbindung, "arbeit.cpu_sek", 120);
    a.datei_mb = zahl_einstellung_lesen(verbindung, "arbeit.datei_mb", platz_mb == 0 ? 1 : platz_mb);
    a.prozesse = zahl_einstellung_lesen(verbindung, "arbeit.prozesse", 256);
    g.abschottung = std::move(a);
    return g;
}

} // namespace werkzeuge
