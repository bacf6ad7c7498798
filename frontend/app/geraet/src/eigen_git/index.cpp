// The index file: version 2 and 3 on reading, version 2 on writing. Its bytes are untrusted.
#include "eigen_git/index.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace eigen_git::index {

namespace fs = std::filesystem;
using objekte::ModusId;

static uint32_t be32(std::string_view d, size_t o) {
    const auto* p = reinterpret_cast<const unsigned char*>(d.data()) + o;
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
static void be32_anhaengen(std::string& s, uint32_t v) {
    s.push_back(static_cast<char>(v >> 24));
    s.push_back(static_cast<char>(v >> 16));
    s.push_back(static_cast<char>(v >> 8));
    s.push_back(static_cast<char>(v));
}

Erg<std::vector<IndexEintrag>> index_zerlegen(std::string_view d) {
    using E = Erg<std::vector<IndexEintrag>>;
    if (d.size() < 32 || d.substr(0, 4) != "DIRC")
        return E::fehl("fatal: index file corrupt");
    uint32_t version = be32(d, 4);
    if (version != 2 && version != 3)
        return E::fehl("fatal: index Version " + std::to_string(version) + " wird nicht unterstuetzt");
    std::string_view inhalt = d.substr(0, d.size() - 20);
    auto summe = sha1(inhalt);
    if (std::memcmp(summe.data(), d.data() + d.size() - 20, 20) != 0)
        return E::fehl("fatal: index file corrupt (Pruefsumme)");
    uint32_t anzahl = be32(d, 8);
    std::vector<IndexEintrag> liste;
    liste.reserve(std::min<size_t>(anzahl, inhalt.size() / 62));
    size_t pos = 12;
    for (uint32_t i = 0; i < anzahl; ++i) {
        if (pos + 62 > inhalt.size())
            return E::fehl("fatal: index file corrupt");
        IndexEintrag e;
        uint32_t* felder[] = {&e.ctime_s, &e.ctime_ns, &e.mtime_s, &e.mtime_ns, &e.dev,
                              &e.ino,     &e.modus,    &e.uid,     &e.gid,      &e.groesse};
        for (int k = 0; k < 10; ++k)
            *felder[k] = be32(inhalt, pos + 4 * k);
        std::memcpy(e.id.b.data(), inhalt.data() + pos + 40, 20);
        uint16_t flags = static_cast<uint16_t>((static_cast<unsigned char>(inhalt[pos + 60]) << 8) |
                                               static_cast<unsigned char>(inhalt[pos + 61]));
        e.stufe = (flags >> 12) & 3;
        size_t fest = (version == 3 && (flags & 0x4000)) ? 64 : 62;
        if (pos + fest > inhalt.size())
            return E::fehl("fatal: index file corrupt");
        size_t nul = inhalt.find('\0', pos + fest);
        if (nul == std::string_view::npos)
            return E::fehl("index: Name ohne Ende");
        size_t laenge = nul - (pos + fest);
        e.pfad = utf8_reparieren(inhalt.substr(pos + fest, laenge));
        liste.push_back(std::move(e));
        pos = pos + 8 + ((fest + laenge) & ~size_t(7));
    }
    return liste;
}

Erg<std::vector<IndexEintrag>> index_lesen(const repo::Repo& r) {
    auto daten = datei_lesen(r.git_ordner / "index");
    if (!daten)
        return std::vector<IndexEintrag>{};
    return index_zerlegen(*daten);
}

std::string index_serialisieren(std::vector<IndexEintrag>& liste) {
    std::stable_sort(liste.begin(), liste.end(), [](const IndexEintrag& a, const IndexEintrag& b) {
        int c = a.pfad.compare(b.pfad);
        return c != 0 ? c < 0 : a.stufe < b.stufe;
    });
    liste.erase(std::unique(liste.begin(), liste.end(),
                            [](const IndexEintrag& a, const IndexEintrag& b) {
                                return a.pfad == b.pfad && a.stufe == b.stufe;
                            }),
                liste.end());
    std::string s = "DIRC";
    be32_anhaengen(s, 2);
    be32_anhaengen(s, static_cast<uint32_t>(liste.size()));
    for (const auto& e : liste) {
        size_t start = s.size();
        for (uint32_t v :
             {e.ctime_s, e.ctime_ns, e.mtime_s, e.mtime_ns, e.dev, e.ino, e.modus, e.uid, e.gid, e.groesse})
            be32_anhaengen(s, v);
        s.append(reinterpret_cast<const char*>(e.id.b.data()), 20);
        uint16_t flags = static_cast<uint16_t>(((e.stufe & 3) << 12) | std::min<size_t>(e.pfad.size(), 4095));
        s.push_back(static_cast<char>(flags >> 8));
        s.push_back(static_cast<char>(flags));
        s += e.pfad;
        size_t laenge = (62 + e.pfad.size() + 8) & ~size_t(7);
        s.append(laenge - (s.size() - start), '\0');
    }
    auto summe = sha1(s);
    s.append(reinterpret_cast<const char*>(summe.data()), 20);
    return s;
}

Fehlertext index_schreiben(const repo::Repo& r, std::vector<IndexEintrag>& liste) {
    std::string daten = index_serialisieren(liste);
    fs::path lock = r.git_ordner / "index.lock";
    if (auto f = datei_schreiben(lock, daten))
        return f;
    if (::rename(lock.c_str(), (r.git_ordner / "index").c_str()) != 0)
        return std::string(std::strerror(errno));
    return std::nullopt;
}

static void zeit_setzen(const struct stat& st, Arbeitsdatei& a) {
    if (st.st_mtim.tv_sec < 0) {
        a.mtime_s = 0;
        a.mtime_ns = 0;
    } else {
        a.mtime_s = st.st_mtim.tv_sec;
        a.mtime_ns = static_cast<uint32_t>(st.st_mtim.tv_nsec);
    }
    a.groesse = static_cast<uint64_t>(st.st_size);
}

// The mode a regular file is staged with: the owner's run bit decides, as the real git records it,
// unless the repository does not trust the run bit; then the mode of the entry before it stays.
static uint32_t datei_modus(const repo::Repo& r, const struct stat& st, std::optional<uint32_t> voriger) {
    if (r.laufbit)
        return (st.st_mode & S_IXUSR) ? objekte::MODUS_AUSF : objekte::MODUS_DATEI;
    return voriger == objekte::MODUS_AUSF ? objekte::MODUS_AUSF : objekte::MODUS_DATEI;
}

std::optional<Arbeitsdatei> arbeitsdatei_lesen(const repo::Repo& r, std::string_view pfad,
                                               std::optional<uint32_t> voriger_modus) {
    if (!repo::pfad_sicher(pfad))
        return std::nullopt;
    fs::path p = repo::arbeitsbaum_pfad(r, pfad);
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0)
        return std::nullopt;
    Arbeitsdatei a;
    zeit_setzen(st, a);
    if (S_ISLNK(st.st_mode)) {
        std::string ziel(static_cast<size_t>(st.st_size > 0 ? st.st_size : 4096) + 1, '\0');
        ssize_t n = ::readlink(p.c_str(), ziel.data(), ziel.size());
        if (n < 0)
            return std::nullopt;
        ziel.resize(static_cast<size_t>(n));
        std::replace(ziel.begin(), ziel.end(), '\\', '/');
        a.inhalt = std::move(ziel);
        a.modus = objekte::MODUS_LINK;
        return a;
    }
    if (S_ISDIR(st.st_mode))
        return std::nullopt;
    auto inhalt = datei_lesen(p);
    if (!inhalt)
        return std::nullopt;
    a.inhalt = std::move(*inhalt);
    a.modus = datei_modus(r, st, voriger_modus);
    return a;
}

static std::optional<ModusId> stand_nach_stat(const repo::Repo& r, const IndexEintrag& e,
                                              const struct stat& st);

std::optional<ModusId> arbeitsdatei_stand(const repo::Repo& r, const IndexEintrag& e) {
    if (!repo::pfad_sicher(e.pfad))
        return std::nullopt;
    fs::path p = repo::arbeitsbaum_pfad(r, e.pfad);
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0)
        return std::nullopt;
    return stand_nach_stat(r, e, st);
}

std::optional<ModusId> arbeitsdatei_stand(const repo::Repo& r, const IndexEintrag& e, int arbeitsbaum_fd) {
    if (!repo::pfad_sicher(e.pfad) || e.pfad.find('\0') != std::string::npos)
        return std::nullopt;
    struct stat st {};
    if (::fstatat(arbeitsbaum_fd, e.pfad.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return std::nullopt;
    return stand_nach_stat(r, e, st);
}

static std::optional<ModusId> stand_nach_stat(const repo::Repo& r, const IndexEintrag& e,
                                              const struct stat& st) {
    if (S_ISDIR(st.st_mode))
        return std::nullopt;
    uint32_t modus = S_ISLNK(st.st_mode) ? objekte::MODUS_LINK : datei_modus(r, st, e.modus);
    Arbeitsdatei meta;
    zeit_setzen(st, meta);
    // The stored id holds only for an entry of the same kind (a link replaced by a file of the same
    // size and time is another object).
    if ((modus & 0170000) == (e.modus & 0170000) && static_cast<uint32_t>(meta.mtime_s) == e.mtime_s &&
        meta.mtime_ns == e.mtime_ns && (meta.mtime_s != 0 || meta.mtime_ns != 0) &&
        static_cast<uint32_t>(meta.groesse) == e.groesse)
        return ModusId{modus, e.id};
    auto a = arbeitsdatei_lesen(r, e.pfad, e.modus);
    if (!a)
        return std::nullopt;
    return ModusId{a->modus, objekte::objekt_id_berechnen("blob", a->inhalt)};
}

IndexEintrag index_eintrag_meta(std::string pfad, const ObjektId& id, uint32_t modus, int64_t mtime_s,
                                uint32_t mtime_ns, uint64_t groesse) {
    IndexEintrag e;
    e.pfad = std::move(pfad);
    e.id = id;
    e.modus = modus;
    e.ctime_s = e.mtime_s = static_cast<uint32_t>(mtime_s);
    e.ctime_ns = e.mtime_ns = mtime_ns;
    e.groesse = static_cast<uint32_t>(groesse);
    return e;
}

IndexEintrag index_eintrag(std::string pfad, const ObjektId& id, uint32_t modus, const Arbeitsdatei* meta) {
    if (!meta)
        return index_eintrag_meta(std::move(pfad), id, modus, 0, 0, 0);
    return index_eintrag_meta(std::move(pfad), id, modus, meta->mtime_s, meta->mtime_ns, meta->groesse);
}

objekte::DateiKarte index_baum(const std::vector<IndexEintrag>& liste) {
    objekte::DateiKarte k;
    for (const auto& e : liste)
        k[e.pfad] = {e.modus, e.id};
    return k;
}

std::map<std::string, const IndexEintrag*> index_nach_pfad(const std::vector<IndexEintrag>& liste) {
    std::map<std::string, const IndexEintrag*> k;
    for (const auto& e : liste)
        k.emplace(e.pfad, &e);
    return k;
}

} // namespace eigen_git::index
