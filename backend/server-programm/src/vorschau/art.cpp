// What a preview shows for a project: the settings file .zelta/vorschau.json, the project folder
// of the signed-in account, the kind of its web app with the description the web interface shows,
// the status record of a running preview, and the file fingerprint of the supervision.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "agent/agent.hpp"
#include "lib/lib.hpp"
#include "vorschau/innen.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace vorschau {

namespace {

// The settings file as an object; anything unreadable reads as an empty one.
json einstellungen_lesen(const fs::path& ordner) {
    auto text = lib::utf8_datei_lesen((ordner / ".zelta" / "vorschau.json").string());
    if (!text)
        return json::object();
    json j = lib::json_fremd_lesen(*text, 64);
    return j.is_object() ? j : json::object();
}

bool ist_datei(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

bool hat_index(const fs::path& ordner) {
    return ist_datei(ordner / "index.html");
}

} // namespace

fs::path projekt_ordner(const ereignisse::ServerZustand& zustand, const sitzung::Angemeldet& wer,
                        const std::string& projekt_id) {
    if (wer.konto.rolle == "mitglied")
        throw lib::Fehler(403, "verboten", "Dafür fehlt dir das Recht.");
    std::optional<std::string> ordner;
    bool gefunden = false;
    try {
        auto db = zustand.db();
        auto& s = db.sql("SELECT ordner FROM projekte WHERE id=?1 AND konto_id=?2");
        s.bind(1, projekt_id);
        s.bind(2, wer.konto.id);
        if (s.executeStep()) {
            gefunden = true;
            if (!s.getColumn(0).isNull())
                ordner = s.getColumn(0).getString();
        }
        s.reset();
    } catch (const SQLite::Exception& e) {
        throw lib::datenbank_fehler(e.what(), e.getErrorCode());
    }
    if (!gefunden || !ordner)
        throw lib::fehler_nicht_gefunden();
    const auto& k = zustand.konfig();
    const bool lokal = k.art == "lokal";
    const fs::path wurzel = lokal && k.workspace
                                ? agent::arbeitsordner_wurzel(k, k.workspace)
                                : agent::arbeitsordner_wurzel(k, std::nullopt) / wer.konto.id;
    const fs::path p = fs::path(*ordner).is_absolute() ? fs::path(*ordner) : wurzel / *ordner;
    if (!lokal) {
        // The development server runs in this folder and the static files come from it: on a
        // shared server it must be one of the account's own folders, links resolved.
        std::error_code ec;
        const fs::path echt = fs::weakly_canonical(p, ec);
        const fs::path echte_wurzel = fs::weakly_canonical(wurzel, ec);
        const std::string w = echte_wurzel.string(), e = echt.string();
        if (ec || !(e == w || (e.size() > w.size() && e.starts_with(w) && e[w.size()] == '/')))
            throw lib::fehler_nicht_gefunden();
    }
    return p;
}

std::optional<VorschauArt> art_ermitteln(const fs::path& ordner) {
    const json e = einstellungen_lesen(ordner);
    if (auto it = e.find("start"); it != e.end() && it->is_string()) {
        std::string befehl = lib::trimmen_unicode(it->get<std::string>());
        if (!befehl.empty())
            return Prozess{std::move(befehl)};
    }
    std::vector<fs::path> kandidaten;
    if (auto it = e.find("ordner"); it != e.end() && it->is_string()) {
        const std::string o = it->get<std::string>();
        const fs::path op(o);
        if (o.find("..") == std::string::npos && op.is_relative() && !op.has_root_name())
            kandidaten.push_back(ordner / op);
    }
    if (auto text = lib::utf8_datei_lesen((ordner / "package.json").string())) {
        const json paket = lib::json_fremd_lesen(*text, 64);
        if (paket.is_object()) {
            auto s = paket.find("scripts");
            if (s != paket.end() && s->is_object()) {
                auto st = s->find("start");
                if (st != s->end() && st->is_string())
                    return Prozess{"npm start"};
            }
        }
    }
    for (const char* name : {"server.js", "app.js"})
        if (ist_datei(ordner / name) && !hat_index(ordner))
            return Prozess{std::string("node ") + name};
    for (const char* name : {"dist", "build", "public"})
        kandidaten.push_back(ordner / name);
    kandidaten.push_back(ordner);
    for (auto& k : kandidaten)
        if (hat_index(k))
            return Statisch{std::move(k)};
    return std::nullopt;
}

std::optional<fs::path> statisch_ersatz(const fs::path& ordner) {
    for (const char* name : {"dist", "build", "public", "."})
        if (hat_index(ordner / name))
            return ordner / name;
    return std::nullopt;
}

json art_beschreiben(const VorschauArt& art, const fs::path& ordner) {
    json aus = json::object();
    if (const auto* p = std::get_if<Prozess>(&art)) {
        aus["art"] = "prozess";
        aus["start"] = p->start;
    } else {
        const fs::path& served = std::get<Statisch>(art).ordner;
        // The served folder relative to the project folder, component by component.
        auto a = served.begin(), b = ordner.begin();
        auto ueberspringen = [](fs::path::iterator& it, const fs::path& p) {
            while (it != p.end() && (it->empty() || *it == "."))
                ++it;
        };
        bool passt = true;
        for (;;) {
            ueberspringen(a, served);
            ueberspringen(b, ordner);
            if (b == ordner.end())
                break;
            if (a == served.end() || *a != *b) {
                passt = false;
                break;
            }
            ++a;
            ++b;
        }
        std::string rel;
        if (passt) {
            for (; a != served.end(); ++a) {
                if (a->empty() || *a == ".")
                    continue;
                if (!rel.empty())
                    rel += '/';
                rel += a->string();
            }
        }
        std::replace(rel.begin(), rel.end(), '\\', '/');
        aus["art"] = "statisch";
        aus["ordner"] = utf8_text(rel);
    }
    json rollen = json::array();
    const json e = einstellungen_lesen(ordner);
    if (auto it = e.find("rollen"); it != e.end() && it->is_object())
        for (auto& [name, wert] : it->items()) // nlohmann keeps object members in byte order
            if (wert.is_string())
                rollen.push_back({{"name", name}, {"pfad", wert}});
    aus["rollen"] = std::move(rollen);
    return aus;
}

json stand_json(LaufendeVorschau& e) {
    std::string zustand;
    std::optional<std::string> kennung;
    {
        std::lock_guard s(e.zustand_sperre);
        zustand = e.zustand;
        kennung = e.kennung;
    }
    json protokoll = json::array();
    {
        std::lock_guard s(e.protokoll_sperre);
        for (const auto& z : e.protokoll)
            protokoll.push_back(z);
    }
    json aus = art_beschreiben(e.art, e.ordner);
    aus["zustand"] = zustand;
    aus["kennung"] = kennung ? json(*kennung) : json(nullptr);
    aus["adresse"] = "/vorschau/" + e.geheimnis + "/";
    aus["stand"] = e.stand.load();
    aus["protokoll"] = std::move(protokoll);
    aus["hinweis"] = e.hinweis ? json(*e.hinweis) : json(nullptr);
    aus["port"] = e.port ? json(*e.port) : json(nullptr);
    return aus;
}

void start_befehl_speichern(const fs::path& ordner, const std::string& befehl) {
    std::error_code ec;
    fs::create_directories(ordner / ".zelta", ec);
    json e = einstellungen_lesen(ordner);
    e["start"] = befehl;
    const fs::path datei = ordner / ".zelta" / "vorschau.json";
    std::ofstream aus(datei, std::ios::binary | std::ios::trunc);
    if (aus)
        aus << e.dump(2);
    aus.close();
    if (!aus)
        throw lib::Fehler(400, "datei_fehler", std::strerror(errno ? errno : EIO));
}

// ---- fingerprint

namespace {

// SipHash-1-3 with both keys zero, fed piece by piece.
class SipHash13 {
  public:
    void schreiben(const void* daten, size_t n) {
        const auto* p = static_cast<const unsigned char*>(daten);
        laenge_ += n;
        while (n > 0) {
            const size_t frei = 8 - puffer_n_;
            const size_t k = n < frei ? n : frei;
            std::memcpy(puffer_ + puffer_n_, p, k);
            puffer_n_ += k;
            p += k;
            n -= k;
            if (puffer_n_ == 8) {
                uint64_t m;
                std::memcpy(&m, puffer_, 8);
                block(m);
                puffer_n_ = 0;
            }
        }
    }
    void zahl(uint64_t w) { schreiben(&w, sizeof w); }
    uint64_t ende() {
        uint64_t b = static_cast<uint64_t>(laenge_) << 56;
        for (size_t i = 0; i < puffer_n_; ++i)
            b |= static_cast<uint64_t>(puffer_[i]) << (8 * i);
        block(b);
        v2_ ^= 0xff;
        for (int i = 0; i < 3; ++i)
            runde();
        return v0_ ^ v1_ ^ v2_ ^ v3_;
    }

  private:
    static uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }
    void runde() {
        v0_ += v1_;
        v1_ = rotl(v1_, 13);
        v1_ ^= v0_;
        v0_ = rotl(v0_, 32);
        v2_ += v3_;
        v3_ = rotl(v3_, 16);
        v3_ ^= v2_;
        v0_ += v3_;
        v3_ = rotl(v3_, 21);
        v3_ ^= v0_;
        v2_ += v1_;
        v1_ = rotl(v1_, 17);
        v1_ ^= v2_;
        v2_ = rotl(v2_, 32);
    }
    void block(uint64_t m) {
        v3_ ^= m;
        runde();
        v0_ ^= m;
    }
    uint64_t v0_ = 0x736f6d6570736575ULL, v1_ = 0x646f72616e646f6dULL, v2_ = 0x6c7967656e657261ULL,
             v3_ = 0x7465646279746573ULL;
    unsigned char puffer_[8]{};
    size_t puffer_n_ = 0;
    uint64_t laenge_ = 0;
};

constexpr size_t DATEIEN_MAX = 5000;

bool ausgelassen(const char* name) {
    return std::strcmp(name, ".git") == 0 || std::strcmp(name, "target") == 0 ||
           std::strcmp(name, ".zweige") == 0 || std::strcmp(name, "node_modules") == 0;
}

// Depth first below the open folder: entries in listing order, each folder before its contents,
// no links followed; the stat goes relative to the folder's descriptor, not through the whole path.
void abgehen(int dfd, std::string& pfad, SipHash13& h, size_t& dateien) {
    DIR* d = ::fdopendir(dfd);
    if (!d) {
        ::close(dfd);
        return;
    }
    const size_t basis = pfad.size();
    while (dateien < DATEIEN_MAX) {
        const dirent* e = ::readdir(d);
        if (!e)
            break;
        const char* name = e->d_name;
        if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0)))
            continue;
        if (ausgelassen(name))
            continue;
        unsigned char typ = e->d_type;
        struct stat st {};
        bool st_da = false;
        if (typ == DT_UNKNOWN) {
            if (::fstatat(::dirfd(d), name, &st, AT_SYMLINK_NOFOLLOW) != 0)
                continue;
            st_da = true;
            typ = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
        }
        pfad.resize(basis);
        pfad += '/';
        pfad += name;
        if (typ == DT_DIR) {
            const int kind = ::openat(::dirfd(d), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (kind >= 0)
                abgehen(kind, pfad, h, dateien);
            continue;
        }
        if (typ != DT_REG)
            continue;
        ++dateien;
        h.schreiben(pfad.data(), pfad.size());
        if (st_da || ::fstatat(::dirfd(d), name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
            h.zahl(static_cast<uint64_t>(st.st_size));
            h.zahl(static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000000000ULL +
                   static_cast<uint64_t>(st.st_mtim.tv_nsec));
        }
    }
    pfad.resize(basis);
    ::closedir(d);
}

} // namespace

uint64_t ordner_fingerabdruck(const fs::path& ordner) {
    SipHash13 h;
    size_t dateien = 0;
    std::string pfad = ordner.string();
    while (pfad.size() > 1 && pfad.back() == '/')
        pfad.pop_back();
    const int fd = ::open(ordner.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0)
        abgehen(fd, pfad, h, dateien);
    return h.ende();
}

} // namespace vorschau
