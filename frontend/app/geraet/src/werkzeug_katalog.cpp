#include "werkzeug_katalog.hpp"

#include "basis/basis.hpp"
#include "eigen_sh/mod.hpp"
#include "ordner.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <sys/file.h>
#include <unistd.h>

#include <fmt/format.h>

namespace fs = std::filesystem;
using nlohmann::json;

namespace werkzeug_katalog {

namespace {

// UTF-8 white space beyond ASCII that a name may carry at its ends.
constexpr std::string_view WEISS[] = {"\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
                                      "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200a",
                                      "\u2028", "\u2029", "\u202f", "\u205f", "\u3000"};

std::string_view weiss_trimmen(std::string_view t) {
    for (bool weiter = true; weiter;) {
        t = basis::trimmen(t);
        weiter = false;
        for (std::string_view w : WEISS) {
            if (t.starts_with(w)) {
                t.remove_prefix(w.size());
                weiter = true;
            }
            if (t.ends_with(w)) {
                t.remove_suffix(w.size());
                weiter = true;
            }
        }
    }
    return t;
}

std::string systemfehler() {
    return std::strerror(errno);
}

bool ist_datei(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

// The stored name as a path below the target, or none when it would leave it.
std::optional<fs::path> sicherer_pfad(std::string_view name) {
    if (name.find('\0') != std::string_view::npos)
        return std::nullopt;
    std::vector<std::string_view> teile;
    size_t pos = 0;
    bool erstes = true;
    while (pos <= name.size()) {
        size_t ende = name.find_first_of("/\\", pos);
        if (ende == std::string_view::npos)
            ende = name.size();
        std::string_view teil = name.substr(pos, ende - pos);
        pos = ende + 1;
        // A drive at the start is dropped like a root.
        const bool laufwerk = erstes && teil.size() == 2 && teil[1] == ':' &&
                              ((teil[0] >= 'A' && teil[0] <= 'Z') || (teil[0] >= 'a' && teil[0] <= 'z'));
        erstes = false;
        if (teil.empty() || teil == "." || laufwerk)
            continue;
        if (teil == "..") {
            if (teile.empty())
                return std::nullopt;
            teile.pop_back();
            continue;
        }
        teile.push_back(teil);
    }
    fs::path p;
    for (auto t : teile)
        p /= std::string(t);
    return p;
}

std::mutex& einrichten_sperre() {
    static std::mutex m;
    return m;
}

} // namespace

namespace {
// On Linux git, node and python come from the system's packages: there is no portable archive to
// fetch, so the app's start downloads nothing.
std::vector<KatalogEintrag>& katalog_speicher() {
    static std::vector<KatalogEintrag> eintraege;
    return eintraege;
}
} // namespace

const std::vector<KatalogEintrag>& katalog() {
    return katalog_speicher();
}

void katalog_setzen(std::vector<KatalogEintrag> eintraege) {
    katalog_speicher() = std::move(eintraege);
}

std::optional<KatalogEintrag> eintrag_finden(std::string_view name) {
    std::string klein(weiss_trimmen(name));
    for (char& c : klein)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    for (const auto& e : katalog())
        if (e.name == klein)
            return e;
    return std::nullopt;
}

bool ist_installiert(const fs::path& werkzeug_ordner, const KatalogEintrag& eintrag) {
    const fs::path ordner = werkzeug_ordner / eintrag.name;
    return ist_datei(ordner / ".fertig") && ist_datei(ordner / eintrag.programm);
}

std::optional<fs::path> programm_pfad(std::string_view name) {
    auto e = eintrag_finden(name);
    if (!e)
        return std::nullopt;
    const fs::path ordner = ordner::werkzeug_ordner();
    if (!ist_installiert(ordner, *e))
        return std::nullopt;
    return ordner / e->name / e->programm;
}

std::vector<fs::path> werkzeug_pfade(const fs::path& werkzeug_ordner) {
    std::vector<fs::path> aus;
    for (const auto& e : katalog())
        if (ist_installiert(werkzeug_ordner, e))
            for (const auto& p : e.pfade)
                aus.push_back(p.empty() ? werkzeug_ordner / e.name : werkzeug_ordner / e.name / p);
    return aus;
}

std::optional<std::string> pfad_mit_werkzeugen(const fs::path& werkzeug_ordner, std::string_view pfad) {
    auto ordner = werkzeug_pfade(werkzeug_ordner);
    if (ordner.empty())
        return std::nullopt;
    std::string aus;
    for (const auto& o : ordner) {
        const std::string t = o.string();
        if (t.find(':') != std::string::npos)
            return std::nullopt;
        aus += t;
        aus += ':';
    }
    // The inherited entries follow as they stand, empty ones included.
    aus += pfad;
    return aus;
}

std::optional<std::string> pfad_mit_werkzeugen() {
    const char* pfad = std::getenv("PATH");
    return pfad_mit_werkzeugen(ordner::werkzeug_ordner(), pfad ? pfad : "");
}

std::variant<uint64_t, std::string> zip_entpacken(std::string_view archiv, const fs::path& ziel) {
    std::string fehler;
    auto verzeichnis = basis::zip_verzeichnis(archiv, fehler);
    if (!verzeichnis)
        return fmt::format("Zip unlesbar: {}", fehler);
    uint64_t dateien = 0;
    for (const auto& e : *verzeichnis) {
        auto relativ = sicherer_pfad(e.roh_name);
        if (!relativ)
            return fmt::format("Unsicherer Pfad im Zip: {}", e.roh_name);
        const fs::path aus = ziel / *relativ;
        std::error_code ec;
        if (e.roh_name.ends_with('/') || e.roh_name.ends_with('\\')) {
            fs::create_directories(aus, ec);
            if (ec)
                return ec.message();
            continue;
        }
        auto inhalt = basis::zip_lesen(archiv, e, e.groesse, fehler);
        if (!inhalt)
            return fehler;
        fs::create_directories(aus.parent_path(), ec);
        if (ec)
            return ec.message();
        std::ofstream datei(aus, std::ios::binary | std::ios::trunc);
        if (!datei)
            return fmt::format("{}: {}", aus.string(), systemfehler());
        if (!datei.write(inhalt->data(), static_cast<std::streamsize>(inhalt->size())) || !datei.flush())
            return systemfehler();
        ++dateien;
    }
    return dateien;
}

std::variant<json, std::string> eintrag_einrichten(const fs::path& werkzeug_ordner,
                                                   const KatalogEintrag& eintrag,
                                                   const Herunterlader& herunterladen) {
    std::lock_guard sperre(einrichten_sperre());
    const fs::path ordner = werkzeug_ordner / eintrag.name;
    json antwort = {{"name", eintrag.name},
                    {"neu", false},
                    {"pfad", ordner.string()},
                    {"programm", (ordner / eintrag.programm).string()}};
    if (ist_installiert(werkzeug_ordner, eintrag))
        return antwort;

    auto geladen = herunterladen(eintrag.adresse);
    if (geladen.index() == 1)
        return std::get<1>(std::move(geladen));
    const std::string& bytes = std::get<0>(geladen);
    const std::string digest = basis::sha256_hex(bytes);
    if (digest != eintrag.sha256)
        return fmt::format("Prüfsumme falsch für {} (erwartet {}, bekommen {}) – nichts installiert.",
                           eintrag.adresse, eintrag.sha256, digest);

    std::error_code ec;
    fs::create_directories(werkzeug_ordner, ec);
    if (ec)
        return fmt::format("Ordner {}: {}", werkzeug_ordner.string(), ec.message());
    // The app and the server share the tools folder: one unpacks a tool at a time, and who waited
    // finds it in place.
    const fs::path sperr_datei = werkzeug_ordner / ("." + eintrag.name + ".sperre");
    const int sperre_fd = ::open(sperr_datei.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (sperre_fd < 0)
        return fmt::format("{}: {}", sperr_datei.string(), systemfehler());
    struct Freigabe {
        int fd;
        ~Freigabe() { ::close(fd); }
    } freigabe{sperre_fd};
    while (::flock(sperre_fd, LOCK_EX) != 0)
        if (errno != EINTR)
            return fmt::format("{}: {}", sperr_datei.string(), systemfehler());
    if (ist_installiert(werkzeug_ordner, eintrag))
        return antwort;
    fs::remove_all(ordner, ec);
    fs::create_directories(ordner, ec);
    if (ec)
        return fmt::format("Ordner {}: {}", ordner.string(), ec.message());
    auto entpackt = zip_entpacken(bytes, ordner);
    if (entpackt.index() == 1)
        return std::get<1>(std::move(entpackt));
    if (!ist_datei(ordner / eintrag.programm))
        return fmt::format("{} fehlt nach dem Entpacken.", eintrag.programm);
    {
        std::ofstream marke(ordner / ".fertig", std::ios::binary | std::ios::trunc);
        if (!marke || !(marke << eintrag.adresse << '\n' << eintrag.sha256 << '\n') || !marke.flush())
            return systemfehler();
    }
    antwort["neu"] = true;
    antwort["dateien"] = std::get<0>(entpackt);
    return antwort;
}

std::variant<json, std::string> werkzeug_einrichten(const fs::path& werkzeug_ordner, std::string_view name,
                                                    const Herunterlader& herunterladen) {
    auto eintrag = eintrag_finden(name);
    if (!eintrag) {
        std::string namen;
        for (const auto& e : katalog())
            namen += (namen.empty() ? "" : ", ") + e.name;
        return fmt::format("Unbekanntes Werkzeug „{}“. Verfügbar: {}.", name,
                           namen.empty() ? "keine" : namen);
    }
    return eintrag_einrichten(werkzeug_ordner, *eintrag, herunterladen);
}

void busybox_entfernen(const fs::path& programm_ordner, const fs::path& werkzeug_ordner) {
    std::error_code ec;
    fs::remove(programm_ordner / "busybox", ec);
    fs::remove_all(werkzeug_ordner / "busybox", ec);
}

eigen_sh::ShellErgebnis shell_mit_werkzeugen(const std::string& skript, const std::filesystem::path& ordner,
                                             eigen_sh::ShellOptionen optionen) {
    if (!optionen.pfad) {
        optionen.pfad = pfad_mit_werkzeugen();
        if (!optionen.pfad)
            if (const char* p = std::getenv("PATH"))
                optionen.pfad = p;
    }
    return eigen_sh::ausfuehren(skript, ordner, std::move(optionen));
}

std::optional<fs::path> lokales_paket(std::string_view name) {
    const auto programm = ordner::programm_ordner();
    if (!programm)
        return std::nullopt;
    const fs::path datei = *programm / "werkzeuge-paket" / (std::string(name) + ".zip");
    std::error_code ec;
    if (!fs::is_regular_file(datei, ec))
        return std::nullopt;
    return datei;
}

Herunterlader paket_lesen(fs::path datei) {
    return [datei = std::move(datei)](const std::string&) -> std::variant<std::string, std::string> {
        using Laden = std::variant<std::string, std::string>;
        std::ifstream ein(datei, std::ios::binary);
        if (!ein)
            return Laden(std::in_place_index<1>, fmt::format("{}: {}", datei.string(), std::strerror(errno)));
        std::string bytes((std::istreambuf_iterator<char>(ein)), {});
        if (ein.bad())
            return Laden(std::in_place_index<1>, fmt::format("{}: Lesefehler", datei.string()));
        return std::variant<std::string, std::string>(std::in_place_index<0>, std::move(bytes));
    };
}

std::string einrichten_mit_paket(const KatalogEintrag& eintrag, const Herunterlader& herunterladen) {
    std::variant<json, std::string> ergebnis = std::string();
    bool fertig = false;
    if (const auto paket = lokales_paket(eintrag.name)) {
        ergebnis = eintrag_einrichten(ordner::werkzeug_ordner(), eintrag, paket_lesen(*paket));
        fertig = ergebnis.index() == 0;
    }
    // Without a package, or with one that does not install, the download decides.
    if (!fertig)
        ergebnis = eintrag_einrichten(ordner::werkzeug_ordner(), eintrag, herunterladen);
    if (auto* f = std::get_if<std::string>(&ergebnis))
        return fmt::format("{}: {}", eintrag.name, *f);
    const json& a = std::get<json>(ergebnis);
    const bool neu = a.is_object() && a.contains("neu") && a["neu"] == true;
    return fmt::format("{}: {}", eintrag.name, neu ? "neu eingerichtet" : "bereit");
}

std::vector<std::string> alle_einrichten(const Herunterlader& herunterladen) {
    const auto programm = ordner::programm_ordner();
    if (programm) {
        busybox_entfernen(*programm, ordner::werkzeug_ordner());
    } else {
        std::error_code ec;
        fs::remove_all(ordner::werkzeug_ordner() / "busybox", ec);
    }
    std::vector<std::string> zeilen{"sh: eingebaut"};
    for (const auto& e : katalog())
        zeilen.push_back(einrichten_mit_paket(e, herunterladen));
    return zeilen;
}

std::optional<ProzessBefehl> befehl_planen(const std::string& text, const std::optional<fs::path>& ordner) {
    fs::path wo;
    if (ordner) {
        wo = *ordner;
    } else {
        std::error_code ec;
        wo = fs::current_path(ec);
        if (ec)
            wo = fs::temp_directory_path(ec);
    }
    auto pfad = pfad_mit_werkzeugen();
    if (!pfad)
        if (const char* p = std::getenv("PATH"))
            pfad = p;
    auto plan = eigen_sh::direkt_planen(text, wo, pfad);
    if (!plan)
        return std::nullopt;
    return ProzessBefehl{std::move(plan->programm), std::move(plan->argumente)};
}

std::variant<ProzessBefehl, std::string> shell_befehl_bauen(const std::string& text,
                                                            const std::optional<fs::path>& ordner,
                                                            const std::optional<fs::path>& programm) {
    if (auto plan = befehl_planen(text, ordner))
        return *plan;
    fs::path eigenes;
    if (programm) {
        eigenes = *programm;
    } else {
        std::error_code ec;
        eigenes = fs::read_symlink("/proc/self/exe", ec);
        if (ec)
            return "Shell: App-Datei nicht gefunden: " + ec.message();
    }
    return ProzessBefehl{std::move(eigenes), {"--sh", "-c", text}};
}

} // namespace werkzeug_katalog
