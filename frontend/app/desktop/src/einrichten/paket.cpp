// Placing the program files: from the zip package appended to a setup file through a staging folder,
// one file at a time, never overwriting a file in place.
#include "einrichten/einrichten.hpp"
#include "einrichten/zip_datei.hpp"

#include "basis/basis.hpp"
#include "datei_schritt.hpp"

#include <fstream>

#include <fmt/format.h>
#include <unistd.h>

namespace desktop::einrichten {

namespace fs = std::filesystem;
namespace datei = geraet::datei;

namespace {

uint32_t u16(std::string_view d, size_t i) {
    return static_cast<unsigned char>(d[i]) | (static_cast<unsigned char>(d[i + 1]) << 8);
}
uint32_t u32(std::string_view d, size_t i) {
    return u16(d, i) | (u16(d, i + 2) << 16);
}

InstallFehler fehler_von(const fs::path& pfad, const std::error_code& f) {
    return {pfad, f.message(), f == std::errc::permission_denied || f == std::errc::operation_not_permitted};
}

std::string ohne_punkt_strich(std::string_view name) {
    while (name.starts_with("./"))
        name.remove_prefix(2);
    return std::string(name);
}

} // namespace

std::string_view zip_anfang(std::string_view d) {
    if (d.size() < 22)
        return d;
    size_t grenze = d.size() > 22 + 65535 ? d.size() - 22 - 65535 : 0;
    for (size_t i = d.size() - 22 + 1; i-- > grenze;)
        if (u32(d, i) == 0x06054b50) {
            uint64_t cd_groesse = u32(d, i + 12), cd_versatz = u32(d, i + 16);
            // An archive appended to other bytes: its directory lies before the end record, while
            // its offsets count from the archive's own start.
            if (cd_groesse + cd_versatz <= i) {
                size_t vor = static_cast<size_t>(i - cd_groesse - cd_versatz);
                return d.substr(vor);
            }
            return d;
        }
    return d;
}

fs::path beiseite_name(const fs::path& d) {
    fs::path a = d;
    return a.has_extension() ? a.replace_extension("alt") : fs::path(d.string() + ".alt");
}

std::error_code datei_einsetzen(const fs::path& von, const fs::path& nach) {
    std::error_code letzter;
    for (int versuch = 1; versuch <= 5; ++versuch) {
        if (versuch > 1)
            datei::pausieren();
        if (datei::vorhanden(nach)) {
            fs::path a = beiseite_name(nach);
            datei::entfernen(a);
            if (datei::vorhanden(a))
                a = fs::path(a.string() + std::to_string(::getpid()));
            if ((letzter = datei::umbenennen(nach, a)))
                continue;
        }
        if (!(letzter = datei::umbenennen(von, nach)))
            return {};
    }
    return letzter;
}

std::error_code ordner_kopieren(const fs::path& von, const fs::path& nach) {
    std::error_code f;
    fs::create_directories(nach, f);
    if (f)
        return f;
    for (fs::directory_iterator it(von, f), ende; !f && it != ende; it.increment(f)) {
        const fs::path ziel = nach / it->path().filename();
        std::error_code g;
        if (fs::symlink_status(it->path(), g).type() == fs::file_type::directory) {
            if (auto h = ordner_kopieren(it->path(), ziel))
                return h;
        } else if (auto h = datei::datei_kopieren(it->path(), ziel)) {
            return h;
        }
    }
    return f;
}

PaketErgebnis paket_einspielen(const fs::path& p, const fs::path& q) {
    Abbild abbild(q);
    if (!abbild.offen())
        return Platzierung::kein_paket;
    std::string_view archiv = zip_anfang(abbild.daten());
    std::string fehler;
    auto verzeichnis = basis::zip_verzeichnis(archiv, fehler);
    if (!verzeichnis || verzeichnis->empty())
        return Platzierung::kein_paket;
    bool marke = false;
    for (const auto& e : *verzeichnis)
        marke = marke || ohne_punkt_strich(e.roh_name) == "zelta-os";
    if (!marke)
        return Platzierung::kein_paket;

    fs::path s = p.string() + "_neu";
    datei::alles_entfernen(s);
    std::error_code f;
    fs::create_directories(s, f);
    if (f)
        return fehler_von(s, f);
    std::vector<fs::path> liste, ordner;
    for (const auto& e : *verzeichnis) {
        auto relativ = eingeschlossen(e.roh_name);
        if (!relativ)
            continue; // an entry that would leave the staging folder is not extracted
        fs::path ziel = s / *relativ;
        if (ist_ordner_eintrag(e.roh_name)) {
            fs::create_directories(ziel, f);
            if (f)
                return fehler_von(ziel, f);
            ordner.push_back(*relativ);
            continue;
        }
        auto inhalt = basis::zip_lesen(archiv, e, e.groesse, fehler);
        if (!inhalt)
            return InstallFehler{q, fmt::format("Paket: {}", fehler), false};
        if (ziel.has_parent_path()) {
            fs::create_directories(ziel.parent_path(), f);
            if (f)
                return fehler_von(ziel.parent_path(), f);
        }
        std::ofstream aus(ziel, std::ios::binary | std::ios::trunc);
        if (!aus)
            return fehler_von(ziel, std::error_code(errno, std::generic_category()));
        if (!aus.write(inhalt->data(), static_cast<std::streamsize>(inhalt->size())) || !aus.flush())
            return fehler_von(ziel, std::error_code(errno, std::generic_category()));
        liste.push_back(*relativ);
    }
    fs::permissions(s / "zelta-os", fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                    fs::perm_options::add, f);
    for (const auto& r : liste) {
        fs::path von = s / r, nach = p / r;
        if (nach.has_parent_path()) {
            fs::create_directories(nach.parent_path(), f);
            if (f)
                return fehler_von(nach.parent_path(), f);
        }
        if (auto g = datei_einsetzen(von, nach))
            return fehler_von(nach, g);
    }
    // Folders of the package arrive even when empty.
    for (const auto& r : ordner) {
        fs::create_directories(p / r, f);
        if (f)
            return fehler_von(p / r, f);
    }
    datei::alles_entfernen(s);
    return Platzierung::paket;
}

} // namespace desktop::einrichten
