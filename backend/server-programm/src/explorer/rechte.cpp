// Rights per path of the work folder: the nearest stored right holds, "gesperrt" keeps agents and
// the explorer's writing from changing the path.
#include "basis/basis.hpp"
#include "explorer/explorer.hpp"
#include "lib/lib.hpp"

namespace explorer {

std::string datei_recht_lesen(db::Datenbank::Sperre& db, const std::string& konto_id,
                              std::string_view schluessel) {
    while (!schluessel.empty() && schluessel.front() == '/')
        schluessel.remove_prefix(1);
    while (!schluessel.empty() && schluessel.back() == '/')
        schluessel.remove_suffix(1);
    try {
        auto& s = db.sql("SELECT recht FROM datei_rechte WHERE konto_id=?1 AND pfad=?2");
        std::string_view k = schluessel;
        while (true) {
            s.reset();
            s.bind(1, konto_id);
            s.bind(2, std::string(k));
            if (s.executeStep()) {
                std::string recht = s.getColumn(0).getString();
                s.reset();
                return recht;
            }
            if (k.empty()) {
                s.reset();
                return "schreiben";
            }
            const size_t schnitt = k.rfind('/');
            k = schnitt == std::string_view::npos ? std::string_view() : k.substr(0, schnitt);
        }
    } catch (const SQLite::Exception&) {
        // A right that cannot be read never makes a path more writable than stored.
        return "gesperrt";
    }
}

std::string recht_schluessel(std::string_view ordner, std::string_view rel) {
    if (ordner.empty())
        return std::string(rel);
    if (rel.empty())
        return std::string(ordner);
    std::string k(ordner);
    k += '/';
    k += rel;
    return k;
}

namespace {

std::string_view ohne_striche(std::string_view t) {
    while (!t.empty() && t.front() == '/')
        t.remove_prefix(1);
    while (!t.empty() && t.back() == '/')
        t.remove_suffix(1);
    return t;
}

bool tresorsperre_teil(std::string_view ganz) {
    const std::string klein = basis::ascii_klein(ganz);
    size_t i = 0;
    while (i <= klein.size()) {
        size_t ende = klein.find('/', i);
        if (ende == std::string::npos)
            ende = klein.size();
        if (std::string_view(klein).substr(i, ende - i).starts_with("tresorsperre"))
            return true;
        i = ende + 1;
    }
    return false;
}

} // namespace

bool datei_gesperrt(const ereignisse::ServerZustand& zustand, const std::string& konto_id,
                    std::string_view ordner, std::string_view pfad) {
    const std::string ganz = std::string(ohne_striche(ordner)) + "/" + std::string(ohne_striche(pfad));
    if (tresorsperre_teil(ganz))
        return true;
    std::string schluessel;
    try {
        std::string rel = pfad_normalisieren(pfad);
        const std::string o = pfad_normalisieren(ordner);
        if (!o.empty() && rel.size() > o.size() && rel.starts_with(o) && rel[o.size()] == '/')
            rel.erase(0, o.size() + 1);
        schluessel = recht_schluessel(o, rel);
    } catch (const lib::Fehler&) {
        // The request refuses such a path with its own check right after.
        return false;
    }
    auto db = zustand.db();
    return datei_recht_lesen(db, konto_id, schluessel) == "gesperrt";
}

bool pfad_gesperrt(const ereignisse::ServerZustand& zustand, const std::string& konto_id,
                   const std::filesystem::path& ordner, std::string_view pfad) {
    // The key is the path relative to the account's work root.
    const std::filesystem::path wurzel = konto_wurzel(zustand, konto_id);
    const std::filesystem::path rel_ordner = ordner.lexically_relative(wurzel);
    std::string o = rel_ordner.empty() || rel_ordner == "." || rel_ordner.begin()->string() == ".."
                        ? std::string()
                        : rel_ordner.generic_string();
    if (tresorsperre_teil(ordner.generic_string()))
        return true;
    try {
        return datei_gesperrt(zustand, konto_id, o, pfad);
    } catch (const lib::Fehler&) {
        return true;
    }
}

} // namespace explorer
