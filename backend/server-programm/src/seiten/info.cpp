#include "seiten/seiten.hpp"

#include "ereignisse/ereignisse.hpp"
#include "lib/lib.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <optional>
#include <vector>

#include <cerrno>
#include <mutex>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

namespace info {

namespace {

// A release build replaces these 23 bytes in the program file by the prefix, an identifier of
// up to 10 characters and ':' padding. volatile keeps the compiler from folding the text.
volatile char COMMIT_MARKE[] = "ZELTA-COMMIT:unbekannt:";

constexpr Recht RECHTE[] = {
    {"support.konten_lesen", "Support: Konten ansehen"},
    {"support.postausgang_lesen", "Support: Postausgang ansehen"},
    {"engine.dev", "Dev-Modus Engine (nur der Owner vergibt es)"},
    {"engine.lokal", "Lokale Engine auf dem eigenen PC (nur der Owner vergibt es)"},
};

} // namespace

std::string commit_wert() {
    std::string text;
    for (size_t i = 0; i + 1 < sizeof COMMIT_MARKE; ++i)
        text += COMMIT_MARKE[i];
    const std::string praefix = "ZELTA-COMMIT:";
    while (text.compare(0, praefix.size(), praefix) == 0)
        text.erase(0, praefix.size());
    while (!text.empty() && text.back() == ':')
        text.pop_back();
    return text;
}

std::string oberflaeche_kennung(const std::optional<std::filesystem::path>& ordner) {
    if (!ordner)
        return "";
    namespace fs = std::filesystem;
    std::vector<fs::path> dateien;
    std::error_code fehler;
    fs::recursive_directory_iterator it(*ordner, fs::directory_options::skip_permission_denied, fehler);
    for (; !fehler && it != fs::recursive_directory_iterator(); it.increment(fehler)) {
        std::error_code f2;
        if (it->is_symlink(f2))
            continue;
        if (it->is_regular_file(f2))
            dateien.push_back(it->path());
    }
    std::sort(dateien.begin(), dateien.end()); // path comparison goes component by component
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
    for (const auto& datei : dateien) {
        struct stat st {};
        if (::lstat(datei.c_str(), &st) != 0)
            continue;
        int64_t ms = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
        if (ms < 0)
            ms = 0;
        std::string zeile = fmt::format("{}|{}|{}\n", datei.string(), static_cast<uint64_t>(st.st_size), ms);
        EVP_DigestUpdate(ctx.get(), zeile.data(), zeile.size());
    }
    unsigned char digest[32];
    unsigned int laenge = 0;
    EVP_DigestFinal_ex(ctx.get(), digest, &laenge);
    return lib::hex(std::string_view(reinterpret_cast<const char*>(digest), laenge));
}

namespace {

// The fingerprint of the web folder, walked again only after the folder changed: inotify watches
// every folder of the tree, and a request first takes the pending notices without waiting. Where
// watching fails, the fingerprint is walked on every call as before.
class OberflaechenKennung {
  public:
    // Brings `kennung` (the caller's last copy) up to date; true when it changed. While another
    // thread is checking, the caller keeps its copy: it is as current as that check's start.
    bool lesen(const std::optional<std::filesystem::path>& ordner, std::string& kennung) {
        if (!ordner) {
            bool anders = !kennung.empty();
            kennung.clear();
            return anders;
        }
        std::unique_lock sperre(mutex_, std::try_to_lock);
        if (!sperre.owns_lock()) {
            if (!kennung.empty())
                return false;
            sperre.lock();
        }
        if (fd_ < 0 && !versucht_) {
            versucht_ = true;
            fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        }
        bool veraltet = !gueltig_ || ordner_ != *ordner || fd_ < 0;
        if (fd_ >= 0) {
            char puffer[4096];
            ssize_t n;
            while ((n = ::read(fd_, puffer, sizeof puffer)) > 0)
                veraltet = true;
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
                veraltet = true;
        }
        if (veraltet) {
            if (fd_ >= 0)
                beobachten(*ordner);
            kennung_ = oberflaeche_kennung(*ordner);
            ordner_ = *ordner;
            gueltig_ = fd_ >= 0 && !ueberlauf_;
        }
        if (kennung == kennung_)
            return false;
        kennung = kennung_;
        return true;
    }

  private:
    // Watches the folder and all folders below it (again: a new subfolder needs its own watch;
    // a watch added twice is the same watch).
    void beobachten(const std::filesystem::path& ordner) {
        namespace fs = std::filesystem;
        constexpr uint32_t MASKE = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM |
                                   IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF;
        ueberlauf_ = inotify_add_watch(fd_, ordner.c_str(), MASKE) < 0;
        std::error_code fehler;
        fs::recursive_directory_iterator it(ordner, fs::directory_options::skip_permission_denied, fehler);
        for (; !fehler && it != fs::recursive_directory_iterator(); it.increment(fehler)) {
            std::error_code f2;
            if (!it->is_symlink(f2) && it->is_directory(f2) &&
                inotify_add_watch(fd_, it->path().c_str(), MASKE) < 0)
                ueberlauf_ = true; // out of watches: walk every time instead
        }
    }

    std::mutex mutex_;
    int fd_ = -1;
    bool versucht_ = false;
    bool gueltig_ = false;
    bool ueberlauf_ = false;
    std::filesystem::path ordner_;
    std::string kennung_;
};

OberflaechenKennung& kennung_zwischenspeicher() {
    static OberflaechenKennung k;
    return k;
}

} // namespace

nlohmann::json rechte_eintraege() {
    nlohmann::json liste = nlohmann::json::array();
    for (const auto& r : RECHTE) {
        std::string_view schluessel(r.recht);
        liste.push_back({{"recht", r.recht},
                         {"text", r.text},
                         {"nur_owner", schluessel == "engine.lokal" || schluessel == "engine.dev"}});
    }
    return liste;
}

namespace {

// The answer as it was last built on this thread, with what it depends on that can change.
struct InfoZwischenstand {
    const db::Datenbank* datenbank = nullptr;
    std::optional<std::array<uint32_t, 4>> marke;
    std::string kennung;
    std::shared_ptr<const http::FertigeAntwort> antwort;
};

std::string info_bauen(ereignisse::ServerZustand& zustand, const std::string& kennung) {
    std::string registrieren = "einladung";
    bool eingerichtet = false;
    {
        auto db = zustand.db();
        try {
            auto& r = db.sql("SELECT wert FROM einstellungen WHERE schluessel='registrieren'");
            if (r.executeStep() && !r.getColumn(0).isNull())
                registrieren = r.getColumn(0).getString();
        } catch (...) {
        }
        try {
            auto& s = db.sql("SELECT EXISTS(SELECT 1 FROM konten)");
            eingerichtet = s.executeStep() && s.getColumn(0).getInt() != 0;
        } catch (...) {
            eingerichtet = false;
        }
    }
    const auto& konfig = zustand.konfig();
    const char* app = std::getenv("ZELTA_APP_FASSUNG");
    std::string app_text = app && lib::utf8_gueltig(app) ? app : "";
    nlohmann::json antwort = {
        {"api", 1},
        {"app", app_text},
        {"arbeitsort", konfig.art == "lokal" ? "geraet" : "server"},
        {"art", konfig.art},
        {"commit", commit_wert()},
        {"eingerichtet", eingerichtet},
        {"oberflaeche", kennung},
        {"pool", konfig.art == "cloud"},
        {"produkt", "Zelta OS"},
        {"registrieren", registrieren},
        {"version", "0.1.0"},
    };
    return antwort.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace

http::Antwort info_lesen(http::Anfrage&, ereignisse::ServerZustand& zustand) {
    // Asked by every open page and by the hang guard: answered from this thread's last answer
    // while neither the database (its commit mark) nor the web folder changed, so it takes no
    // lock that other requests wait for, and hands the connection the bytes built then. The web
    // folder is walked without the database lock.
    thread_local InfoZwischenstand zwischen;
    auto marke = zustand.datenbank->stand_marke();
    bool kennung_neu = kennung_zwischenspeicher().lesen(zustand.konfig().oberflaeche, zwischen.kennung);
    if (kennung_neu || !marke || zwischen.marke != marke || zwischen.datenbank != zustand.datenbank.get()) {
        http::Antwort a;
        a.kopfzeilen.emplace_back("content-type", "application/json");
        a.koerper = info_bauen(zustand, zwischen.kennung);
        zwischen.antwort = http::fertig_bauen(std::move(a));
        zwischen.marke = marke;
        zwischen.datenbank = zustand.datenbank.get();
    }
    http::Antwort a;
    a.fertig = zwischen.antwort;
    return a;
}

http::Antwort rechte_katalog(http::Anfrage&, ereignisse::ServerZustand&) {
    nlohmann::json antwort = {{"rollen", {"staff", "mitglied", "support"}}, {"rechte", rechte_eintraege()}};
    return http::Antwort::json(antwort);
}

http::Router routen() {
    http::Router r;
    // Walks the web folder only after it changed, so it answers on the I/O thread.
    r.route("GET", "/api/info", info_lesen);
    r.route("GET", "/api/v1/rechte-katalog", rechte_katalog);
    return r;
}

} // namespace info
