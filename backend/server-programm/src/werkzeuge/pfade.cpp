// The tool context and its path guard, the space limit, and the small argument and path texts the
// tools share.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "basis/basis.hpp"
#include "db/db.hpp"
#include "eigen_sh/muster.hpp"
#include "laufzeit/laufzeit.hpp"
#include "lib/lib.hpp"
#include "werkzeuge/werkzeuge.hpp"

namespace fs = std::filesystem;

namespace werkzeuge {

namespace {

std::string ausserhalb(std::string_view pfad) {
    return fmt::format(
        "[ausserhalb_arbeitsordner] Pfad „{}“ liegt außerhalb deines Arbeitsordners. / Path „{}“ "
        "is outside your working folder.",
        pfad, pfad);
}
// The public address of the Brave search API, for a key stored without an address of its own.

constexpr const char* VERKNUEPFUNG =
    "Pfad führt über eine Verknüpfung aus dem Arbeitsordner hinaus. Zugriff abgelehnt.";
constexpr const char* NUR_LESEN =
    "[nur_lesen] Auf diesen Projekt-Ordner hast du nur Lesezugriff. / You only have "
    "read access to this project folder.";

// open() and every other call of the system end a name at a NUL, so "geheim.txt\0.md" would reach
// geheim.txt past every rule that looked at the whole text.
constexpr const char* NULLZEICHEN = "Pfad enthält ein Nullzeichen.";

std::string schraegstriche(std::string text) {
    std::replace(text.begin(), text.end(), '\\', '/');
    return text;
}

// Trimmed (Unicode white space) with "/" for every backslash: the form messages quote.
std::string normalisieren(std::string_view pfad) {
    return schraegstriche(lib::trimmen_unicode(pfad));
}

bool ist_absolut(std::string_view p) {
    return (!p.empty() && p[0] == '/') || (p.size() >= 2 && p[1] == ':');
}

bool gleich_ascii_klein(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (std::tolower(x) != std::tolower(y))
            return false;
    }
    return true;
}

// Component-wise: the path equals the root or lies below it.
bool liegt_in(const fs::path& pfad, const fs::path& wurzel) {
    auto p = pfad.begin(), w = wurzel.begin();
    for (; w != wurzel.end(); ++w, ++p) {
        if (w->empty() && std::next(w) == wurzel.end())
            return true; // trailing separator of the root
        if (p == pfad.end() || *p != *w)
            return false;
    }
    return true;
}

std::string ordner_text(const fs::path& p) {
    std::string t = schraegstriche(p.string());
    while (!t.empty() && t.back() == '/')
        t.pop_back();
    return t;
}

std::atomic<SuchEinstellungenLeser> such_leser{nullptr};

std::mutex buero_schutz;
std::shared_ptr<const BueroWerkzeug> buero_werkzeug;

} // namespace

void such_einstellungen_leser_setzen(SuchEinstellungenLeser leser) {
    such_leser.store(leser);
}

void buero_werkzeug_setzen(std::shared_ptr<const BueroWerkzeug> werkzeug) {
    std::lock_guard g(buero_schutz);
    buero_werkzeug = std::move(werkzeug);
}

Werkzeugumgebung umgebung_bauen(SQLite::Database& verbindung, bool lokal, std::string konto,
                                fs::path arbeitsordner, const std::array<unsigned char, 32>* schluessel,
                                std::string_view cloud_adresse) {
    Werkzeugumgebung u;
    u.arbeitsordner = std::move(arbeitsordner);
    u.konto = std::move(konto);
    // The machine of a local install is its owner's: another account's commands get the answer of
    // the cloud kind, as they would reach the owner's files and the server's own keys.
    u.cloud = !lokal || !laufzeit::ist_owner(verbindung, u.konto);
    auto grenzen = arbeit_grenzen_lesen(verbindung, lokal, u.arbeitsordner);
    u.platz_grenze = grenzen.platz;
    u.abschottung = std::move(grenzen.abschottung);
    u.ort = node::konto_ort(verbindung, u.konto);
    if (auto leser = such_leser.load()) {
        auto e = leser(verbindung, schluessel);
        u.such_anbieter = std::move(e.dienste);
        u.netz_ausnahmen = std::move(e.netz_ausnahmen);
        u.takt_je_minute = e.takt_je_minute;
        if (e.browser_programm)
            u.browser_programm = fs::path(*e.browser_programm);
    }
    if (!cloud_adresse.empty() && schluessel && !u.konto.empty())
        if (auto s = db::einstellung_lesen(verbindung, "cloud.sitzung." + u.konto))
            if (auto sitzung = geheim::oeffnen(*schluessel, *s); sitzung && !sitzung->empty())
                u.such_anbieter.push_back({"cloud", std::string(cloud_adresse), std::move(*sitzung)});
    if (auto s = db::einstellung_lesen(verbindung, "werkzeuge.suche_basis"))
        u.suche_basis = *s;
    {
        std::lock_guard g(buero_schutz);
        u.buero = buero_werkzeug;
    }
    return u;
}

PfadErgebnis pfad_unter_wurzel(const fs::path& wurzel, std::string_view pfad_roh) {
    if (pfad_roh.find('\0') != std::string_view::npos)
        return std::string(NULLZEICHEN);
    const std::string anzeige = normalisieren(pfad_roh);
    std::string_view rest = anzeige;
    while (rest.starts_with("./"))
        rest.remove_prefix(2);
    // A drive form is refused as text: on this system "C:" would otherwise pass as a folder name.
    if (rest.starts_with('/') || (rest.size() >= 2 && rest[1] == ':'))
        return ausserhalb(anzeige);
    fs::path ziel = wurzel;
    size_t pos = 0;
    while (pos <= rest.size()) {
        size_t ende = rest.find('/', pos);
        if (ende == std::string_view::npos)
            ende = rest.size();
        std::string_view teil = rest.substr(pos, ende - pos);
        pos = ende + 1;
        if (teil.empty() || teil == ".")
            continue;
        if (teil == "..")
            return ausserhalb(anzeige);
        ziel /= std::string(teil);
    }

    std::error_code ec;
    fs::path kanonisch = fs::canonical(wurzel, ec);
    if (ec)
        return ziel;
    fs::path kandidat = ziel;
    for (;;) {
        auto status = fs::symlink_status(kandidat, ec);
        if (!ec && status.type() != fs::file_type::not_found) {
            fs::path echt = fs::canonical(kandidat, ec);
            if (ec || !liegt_in(echt, kanonisch))
                return std::string(VERKNUEPFUNG);
            return ziel;
        }
        if (!kandidat.has_parent_path() || kandidat.parent_path() == kandidat)
            return ziel;
        kandidat = kandidat.parent_path();
        if (!liegt_in(kandidat, wurzel))
            return ziel;
    }
}

PfadErgebnis pfad_aufloesen(const Werkzeugumgebung& u, std::string_view pfad_roh) {
    if (pfad_roh.find('\0') != std::string_view::npos)
        return std::string(NULLZEICHEN);
    const std::string pfad = normalisieren(pfad_roh);
    if (pfad.empty() || !ist_absolut(pfad))
        return pfad_unter_wurzel(u.arbeitsordner, pfad);
    for (const auto& ordner : u.freigegebene_ordner) {
        std::string text = ordner_text(ordner);
        // The root "/" as a released folder would open the whole machine: it admits nothing.
        if (text.empty())
            continue;
        if (gleich_ascii_klein(pfad, text))
            return pfad_unter_wurzel(ordner, "");
        if (pfad.size() > text.size() && pfad[text.size()] == '/' &&
            gleich_ascii_klein(std::string_view(pfad).substr(0, text.size()), text))
            return pfad_unter_wurzel(ordner, std::string_view(pfad).substr(text.size() + 1));
    }
    if (u.projekt_ordner && *u.projekt_ordner) {
        for (const auto& p : (*u.projekt_ordner)()) {
            std::string text = ordner_text(p.pfad);
            if (text.empty())
                continue;
            if (pfad == text)
                return pfad_unter_wurzel(p.pfad, "");
            if (pfad.starts_with(text) && pfad.size() > text.size() && pfad[text.size()] == '/')
                return pfad_unter_wurzel(p.pfad, std::string_view(pfad).substr(text.size() + 1));
        }
    }
    if (!u.freigegebene_ordner.empty()) {
        std::string liste;
        for (const auto& o : u.freigegebene_ordner) {
            if (!liste.empty())
                liste += ", ";
            liste += o.string();
        }
        return fmt::format("Pfad „{}“ liegt außerhalb der freigegebenen Ordner ({}). Zugriff abgelehnt.",
                           pfad, liste);
    }
    return ausserhalb(pfad);
}

std::optional<fs::path> wurzel_finden(const Werkzeugumgebung& u, const fs::path& ziel) {
    std::optional<fs::path> beste;
    size_t tiefe = 0;
    auto pruefen = [&](const fs::path& wurzel) {
        size_t n = static_cast<size_t>(std::distance(wurzel.begin(), wurzel.end()));
        if (!ordner_text(wurzel).empty() && liegt_in(ziel, wurzel) && (!beste || n > tiefe)) {
            beste = wurzel;
            tiefe = n;
        }
    };
    pruefen(u.arbeitsordner);
    for (const auto& o : u.freigegebene_ordner)
        pruefen(o);
    if (u.projekt_ordner && *u.projekt_ordner)
        for (const auto& p : (*u.projekt_ordner)())
            pruefen(fs::path(p.pfad));
    return beste;
}

bool im_git_ordner(const fs::path& wurzel, const fs::path& ziel) {
    if (basis::im_git_ordner(pfad_relativieren(wurzel, ziel)))
        return true;
    // A link inside the root may lead into a .git folder under another name.
    std::error_code ec;
    fs::path echt = fs::weakly_canonical(ziel, ec);
    if (ec)
        return false;
    fs::path echte_wurzel = fs::canonical(wurzel, ec);
    return !ec && basis::im_git_ordner(pfad_relativieren(echte_wurzel, echt));
}

std::string git_ordner_text(std::string_view anzeige) {
    return fmt::format("Pfad „{}“: {}", anzeige, basis::GIT_ORDNER_GESPERRT);
}

PfadErgebnis pfad_zum_schreiben(const Werkzeugumgebung& u, std::string_view pfad) {
    auto r = pfad_aufloesen(u, pfad);
    auto* ziel = std::get_if<fs::path>(&r);
    if (!ziel)
        return r;
    if (auto wurzel = wurzel_finden(u, *ziel); im_git_ordner(wurzel.value_or(fs::path()), *ziel))
        return git_ordner_text(normalisieren(pfad));
    if (!u.projekt_ordner || !*u.projekt_ordner)
        return r;
    for (const auto& p : (*u.projekt_ordner)())
        if (!p.schreiben && liegt_in(*ziel, fs::path(p.pfad)))
            return std::string(NUR_LESEN);
    return r;
}

bool geoeffnet_unter_wurzel(int fd, const fs::path& wurzel) {
    std::error_code ec;
    fs::path echt = fs::read_symlink(fs::path("/proc/self/fd") / std::to_string(fd), ec);
    if (ec)
        return false;
    fs::path kanonisch = fs::canonical(wurzel, ec);
    return !ec && liegt_in(echt, kanonisch);
}

uint64_t ordner_groesse(const fs::path& ordner) {
    uint64_t summe = 0;
    std::error_code ec;
    fs::recursive_directory_iterator it(ordner, fs::directory_options::skip_permission_denied, ec), ende;
    for (; !ec && it != ende; it.increment(ec)) {
        std::error_code e2;
        auto s = it->symlink_status(e2);
        if (e2 || s.type() == fs::file_type::directory || s.type() == fs::file_type::symlink)
            continue;
        auto n = it->file_size(e2);
        if (!e2)
            summe += n;
    }
    return summe;
}

std::string mb_text(uint64_t bytes) {
    std::string t = fmt::format("{:.1f}", static_cast<double>(bytes) / 1048576.0);
    std::replace(t.begin(), t.end(), '.', ',');
    return t;
}

std::optional<std::string> platz_pruefen(const Werkzeugumgebung& u, uint64_t neue_bytes) {
    if (!u.platz_grenze)
        return std::nullopt;
    uint64_t belegt = ordner_groesse(u.arbeitsordner);
    if (*u.platz_grenze < belegt + neue_bytes)
        return fmt::format("Platz-Grenze erreicht: belegt {} MB, dazu {} MB, Grenze {} MB.", mb_text(belegt),
                           mb_text(neue_bytes), mb_text(*u.platz_grenze));
    return std::nullopt;
}

std::variant<std::string, std::string> pflicht_feld_lesen(const nlohmann::json& argumente,
                                                          std::string_view key) {
    if (argumente.is_object()) {
        auto it = argumente.find(key);
        if (it != argumente.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
            return std::variant<std::string, std::string>(std::in_place_index<0>, it->get<std::string>());
    }
    return std::variant<std::string, std::string>(std::in_place_index<1>,
                                                  fmt::format("Feld „{}“ fehlt.", key));
}

std::string text_feld_lesen(const nlohmann::json& argumente, std::string_view key) {
    if (argumente.is_object()) {
        auto it = argumente.find(key);
        if (it != argumente.end() && it->is_string())
            return it->get<std::string>();
    }
    return {};
}

std::optional<uint64_t> zahl_feld_lesen(const nlohmann::json& argumente, std::string_view key) {
    if (!argumente.is_object())
        return std::nullopt;
    auto it = argumente.find(key);
    if (it == argumente.end())
        return std::nullopt;
    if (it->is_number_unsigned())
        return it->get<uint64_t>();
    if (it->is_number_integer() && it->get<int64_t>() >= 0)
        return static_cast<uint64_t>(it->get<int64_t>());
    return std::nullopt;
}

std::string pfad_fuer_shell(std::string_view pfad) {
    std::string text = utf8_ersetzen(pfad);
    std::replace(text.begin(), text.end(), '\\', '/');
    return shell_zitieren(text);
}

std::string shell_zitieren(std::string_view text) {
    std::string aus = "'";
    for (char c : text) {
        if (c == '\'')
            aus += "'\\''";
        else
            aus += c;
    }
    aus += '\'';
    return aus;
}

std::string ausserhalb_text(std::string_view pfad) {
    return ausserhalb(pfad);
}

std::string pfad_relativieren(const fs::path& wurzel, const fs::path& pfad) {
    fs::path rest;
    auto p = pfad.begin(), w = wurzel.begin();
    bool darunter = true;
    for (; w != wurzel.end(); ++w, ++p) {
        if (w->empty() && std::next(w) == wurzel.end())
            break;
        if (p == pfad.end() || *p != *w) {
            darunter = false;
            break;
        }
    }
    if (darunter) {
        for (; p != pfad.end(); ++p)
            if (!p->empty())
                rest /= *p;
    } else {
        rest = pfad;
    }
    return schraegstriche(utf8_ersetzen(rest.string()));
}

namespace {

// The parts of a relative path joined by "/", without empty and "." parts; a ".." part refuses with
// the text of the path as written.
std::variant<std::string, std::string> teile_fassen(std::string_view rest, std::string_view geschrieben) {
    using E = std::variant<std::string, std::string>;
    std::string aus;
    size_t pos = 0;
    while (pos <= rest.size()) {
        size_t ende = rest.find('/', pos);
        if (ende == std::string_view::npos)
            ende = rest.size();
        std::string_view teil = rest.substr(pos, ende - pos);
        pos = ende + 1;
        if (teil.empty() || teil == ".")
            continue;
        if (teil == "..")
            return E(std::in_place_index<1>, ausserhalb(geschrieben));
        if (!aus.empty())
            aus += '/';
        aus += teil;
    }
    return E(std::in_place_index<0>, std::move(aus));
}

} // namespace

std::variant<std::string, std::string> relativen_pfad_normalisieren(std::string_view pfad_roh) {
    using E = std::variant<std::string, std::string>;
    const std::string pfad = normalisieren(pfad_roh);
    if (ist_absolut(pfad))
        return E(std::in_place_index<1>, ausserhalb(pfad));
    std::string_view rest = pfad;
    while (rest.starts_with("./"))
        rest.remove_prefix(2);
    return teile_fassen(rest, pfad);
}

std::variant<std::string, std::string> relativer_pfad(std::string_view pfad_roh) {
    using E = std::variant<std::string, std::string>;
    const std::string pfad = schraegstriche(std::string(pfad_roh));
    // The second character, not byte: "ä:" is no drive form, "x:" is.
    auto zweites_zeichen_doppelpunkt = [](std::string_view t) {
        if (t.empty())
            return false;
        size_t erstes = 1;
        const auto c = static_cast<unsigned char>(t[0]);
        if (c >= 0xF0)
            erstes = 4;
        else if (c >= 0xE0)
            erstes = 3;
        else if (c >= 0xC0)
            erstes = 2;
        return t.size() > erstes && t[erstes] == ':';
    };
    if (pfad.starts_with('/') || zweites_zeichen_doppelpunkt(pfad))
        return E(std::in_place_index<1>, ausserhalb(pfad));
    std::string_view rest = pfad;
    while (rest.starts_with("./"))
        rest.remove_prefix(2);
    // What ".//x" or "./C:/x" leave behind after the "./" went.
    if (rest.starts_with('/') ||
        (rest.size() >= 2 && ((rest[0] >= 'a' && rest[0] <= 'z') || (rest[0] >= 'A' && rest[0] <= 'Z')) &&
         rest[1] == ':'))
        return E(std::in_place_index<1>, ausserhalb(pfad));
    return teile_fassen(rest, pfad);
}

std::variant<std::string, std::string> pfad_relativ_pruefen(const std::optional<std::string>& wurzel,
                                                            std::string_view pfad_roh) {
    std::string pfad = normalisieren(pfad_roh);
    if (wurzel) {
        std::string w = *wurzel;
        while (!w.empty() && w.back() == '/')
            w.pop_back();
        if (!w.empty() &&
            (pfad == w || (pfad.starts_with(w) && pfad.size() > w.size() && pfad[w.size()] == '/'))) {
            pfad.erase(0, w.size());
            while (pfad.starts_with('/'))
                pfad.erase(0, 1);
        }
    }
    return relativen_pfad_normalisieren(pfad);
}

std::string ort_benennen(std::string_view art, std::string_view name) {
    if (art == "vm")
        return "Cloud";
    if (art == "pc" || art == "geraet") {
        std::string n = lib::trimmen_unicode(name);
        return n.empty() ? std::string("PC") : "PC · " + n;
    }
    if (art == "node")
        return "NODE";
    return "Server";
}

std::string bild_dateiname(const std::optional<std::string>& name) {
    if (name)
        return *name;
    return fmt::format("bilder/bild-{}.png", lib::zufall_kennung(4));
}

std::optional<std::string_view> bild_mime_typ(std::string_view name) {
    auto punkt = name.rfind('.');
    if (punkt == std::string_view::npos)
        return std::nullopt;
    std::string ext(name.substr(punkt + 1));
    for (auto& c : ext)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (ext == "png")
        return "image/png";
    if (ext == "jpg" || ext == "jpeg")
        return "image/jpeg";
    if (ext == "gif")
        return "image/gif";
    if (ext == "webp")
        return "image/webp";
    return std::nullopt;
}

std::string utf8_ersetzen(std::string_view bytes) {
    if (lib::utf8_gueltig(bytes))
        return std::string(bytes);
    std::string aus;
    aus.reserve(bytes.size());
    while (!bytes.empty()) {
        size_t n = lib::utf8_folge(bytes);
        if (n == 0) {
            aus += "\xEF\xBF\xBD";
            n = 1;
        } else {
            aus.append(bytes.substr(0, n));
        }
        bytes.remove_prefix(n);
    }
    return aus;
}

std::string bytes_dekodieren(std::string_view bytes) {
    if (bytes.starts_with("\xFF\xFE")) {
        std::string aus;
        for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
            uint32_t c =
                static_cast<unsigned char>(bytes[i]) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
            if (c >= 0xD800 && c <= 0xDBFF && i + 3 < bytes.size()) {
                uint32_t c2 = static_cast<unsigned char>(bytes[i + 2]) |
                              (static_cast<unsigned char>(bytes[i + 3]) << 8);
                if (c2 >= 0xDC00 && c2 <= 0xDFFF) {
                    c = 0x10000 + ((c - 0xD800) << 10) + (c2 - 0xDC00);
                    i += 2;
                }
            }
            if (c >= 0xD800 && c <= 0xDFFF)
                c = 0xFFFD;
            eigen_sh::muster::utf8_anhaengen(aus, c);
        }
        return aus;
    }
    if (bytes.starts_with("\xEF\xBB\xBF"))
        bytes.remove_prefix(3);
    return utf8_ersetzen(bytes);
}

std::optional<std::string> bild_bytes_laden(const Werkzeugumgebung* u, std::string_view pfad) {
    if (!u)
        return std::nullopt;
    auto r = pfad_aufloesen(*u, pfad);
    const auto* ziel = std::get_if<fs::path>(&r);
    std::error_code ec;
    // Only a regular file: a pipe or a device never blocks the writer.
    if (!ziel || !fs::is_regular_file(*ziel, ec))
        return std::nullopt;
    return lib::datei_lesen(*ziel);
}

} // namespace werkzeuge
