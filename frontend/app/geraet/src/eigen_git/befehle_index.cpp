// Status lists, add, rm, reset and bringing the work folder to a tree.
#include "eigen_git/befehle.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <unordered_set>

namespace eigen_git::befehle {

namespace fs = std::filesystem;
using index::IndexEintrag;
using objekte::DateiKarte;

// The status letter of a path on both sides: none when equal, "T" when the kind of entry changed
// (file, link, submodule), else "M" (content or run bit).
static char aenderung_buchstabe(const objekte::ModusId& alt, const objekte::ModusId& neu) {
    if (alt.id == neu.id && alt.modus == neu.modus)
        return 0;
    return ((alt.modus ^ neu.modus) & 0170000) != 0 ? 'T' : 'M';
}

Erg<DateiKarte> commit_baum(const Repo& r, const ObjektId& id) {
    return objekte::commit_dateien(r.sp(), id);
}

Erg<DateiKarte> revision_baum(const Repo& r, std::string_view revision) {
    auto id = repo::revision_aufloesen(r, revision);
    if (!id)
        return Erg<DateiKarte>::fehl("fatal: bad revision '" + std::string(revision) + "'");
    return commit_baum(r, *id);
}

// Index entries per thread that looks at work files (at most 8 threads, not more than the machine has).
constexpr size_t STAT_SCHEIBE_AB = 1000;

Erg<StatusListen> status_ermitteln(const Repo& r, bool mit_unverfolgten) {
    auto ix = index::index_lesen(r);
    if (!ix.ok())
        return Erg<StatusListen>::fehl(ix.fehler);
    // Most of the time goes into the system's look at each tracked file and the listing of the work
    // folder. Neither changes anything nor touches the object store, so both run on threads of their
    // own (the looks in slices) while this thread compares the index with HEAD.
    struct Ordner {
        int fd;
        ~Ordner() {
            if (fd >= 0)
                ::close(fd);
        }
    } baum{::open(r.arbeitsbaum.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    std::vector<std::optional<objekte::ModusId>> staende(ix->size());
    auto ansehen = [&](size_t von, size_t bis) {
        for (size_t i = von; i < bis; ++i)
            if ((*ix)[i].modus != objekte::MODUS_GITLINK)
                staende[i] = baum.fd >= 0 ? index::arbeitsdatei_stand(r, (*ix)[i], baum.fd)
                                          : index::arbeitsdatei_stand(r, (*ix)[i]);
    };
    size_t n = ix->size();
    size_t scheiben = std::clamp<size_t>(n / STAT_SCHEIBE_AB, 1,
                                         std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 8));
    std::future<ignore::Auflistung> auflistung;
    if (mit_unverfolgten)
        auflistung = std::async(std::launch::async, [&r] { return ignore::arbeitsbaum_auflisten(r); });
    std::vector<std::future<void>> helfer;
    for (size_t k = 0; k < scheiben; ++k)
        helfer.push_back(std::async(std::launch::async, ansehen, n * k / scheiben, n * (k + 1) / scheiben));

    auto kopf = repo::head_dateien(r);
    StatusListen s;
    auto nach_pfad = index::index_nach_pfad(*ix);
    for (const auto& e : *ix) {
        auto it = kopf.find(e.pfad);
        if (it == kopf.end())
            s.vorgemerkt.push_back({'A', e.pfad});
        else if (char b = aenderung_buchstabe(it->second, {e.modus, e.id}))
            s.vorgemerkt.push_back({b, e.pfad});
    }
    for (const auto& [pfad, _] : kopf)
        if (!nach_pfad.count(pfad))
            s.vorgemerkt.push_back({'D', pfad});
    std::stable_sort(s.vorgemerkt.begin(), s.vorgemerkt.end(),
                     [](const diff::Aenderung& a, const diff::Aenderung& b) { return a.pfad < b.pfad; });
    std::unordered_set<std::string> ordner;
    if (mit_unverfolgten)
        for (const auto& e : *ix)
            for (auto& p : ignore::elternordner_praefixe(e.pfad))
                ordner.insert(std::move(p));

    for (auto& h : helfer)
        h.get();
    for (size_t i = 0; i < n; ++i) {
        const auto& e = (*ix)[i];
        if (e.modus == objekte::MODUS_GITLINK)
            continue;
        const auto& st = staende[i];
        if (!st)
            s.geaendert.push_back({'D', e.pfad});
        else if (char b = aenderung_buchstabe({e.modus, e.id}, *st))
            s.geaendert.push_back({b, e.pfad});
    }
    if (mit_unverfolgten) {
        auto liste = auflistung.get();
        std::set<std::string> ergebnis;
        for (const auto& pfad : liste.pfade) {
            if (nach_pfad.count(pfad))
                continue;
            std::string eintrag = pfad;
            size_t pos = 0;
            while ((pos = pfad.find('/', pos)) != std::string::npos) {
                std::string vor = pfad.substr(0, pos + 1);
                if (ordner.empty() || !ordner.count(vor)) {
                    eintrag = vor;
                    break;
                }
                ++pos;
            }
            ergebnis.insert(std::move(eintrag));
        }
        s.unverfolgt.assign(ergebnis.begin(), ergebnis.end());
    }
    return s;
}

Erg<bool> lokale_aenderungen(const Repo& r) {
    auto s = status_ermitteln(r, false);
    if (!s.ok())
        return Erg<bool>::fehl(s.fehler);
    return !s->vorgemerkt.empty() || !s->geaendert.empty();
}

void leere_ordner_entfernen(const Repo& r, std::string_view pfad) {
    auto praefixe = ignore::elternordner_praefixe(pfad);
    for (size_t i = praefixe.size(); i-- > 0;) {
        std::string p = praefixe[i];
        p.pop_back();
        if (::rmdir(repo::arbeitsbaum_pfad(r, p).c_str()) != 0)
            return;
    }
}

// Of the entry itself: a symbolic link gives its own time and size, not its target's.
static Erg<index::Arbeitsdatei> metadaten(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0)
        return Erg<index::Arbeitsdatei>::fehl(std::strerror(errno));
    index::Arbeitsdatei a;
    if (st.st_mtim.tv_sec >= 0) {
        a.mtime_s = st.st_mtim.tv_sec;
        a.mtime_ns = static_cast<uint32_t>(st.st_mtim.tv_nsec);
    }
    a.groesse = static_cast<uint64_t>(st.st_size);
    return a;
}

Erg<index::Arbeitsdatei> eintrag_schreiben(const Repo& r, const std::string& pfad, uint32_t modus,
                                           const ObjektId& id) {
    using E = Erg<index::Arbeitsdatei>;
    // A hostile index or tree must not write outside the work folder.
    if (!pfad_sicher(pfad))
        return E::fehl("error: invalid path '" + pfad + "'");
    fs::path ziel = repo::arbeitsbaum_pfad(r, pfad);
    auto eltern = ignore::elternordner_praefixe(pfad);
    for (auto& e : eltern) {
        e.pop_back();
        fs::path p = repo::arbeitsbaum_pfad(r, e);
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0)
            break;
        if (S_ISLNK(st.st_mode))
            return E::fehl("error: " + pfad + ": beyond a symbolic link");
        if (!S_ISDIR(st.st_mode)) {
            ::unlink(p.c_str());
            break;
        }
    }
    if (!eltern.empty()) {
        std::error_code ec;
        fs::create_directories(ziel.parent_path(), ec);
        if (ec)
            return E::fehl("error: " + ec.message());
    }
    if (modus == objekte::MODUS_GITLINK) {
        std::error_code ec;
        fs::create_directories(ziel, ec);
        return metadaten(ziel);
    }
    auto o = objekte::objekt_lesen(r.sp(), id);
    if (!o.ok())
        return E::fehl(o.fehler);
    struct stat st {};
    if (::lstat(ziel.c_str(), &st) == 0) {
        std::error_code ec;
        if (S_ISDIR(st.st_mode))
            fs::remove_all(ziel, ec);
        else
            ::unlink(ziel.c_str());
    }
    // On this platform a symbolic link entry becomes a link and an executable entry gets the run
    // bit wherever it has the read bit, so that the work folder holds what the tree says.
    if (modus == objekte::MODUS_LINK) {
        if (::symlink(o->daten.c_str(), ziel.c_str()) != 0)
            return E::fehl("error: " + pfad + ": " + std::strerror(errno));
        return metadaten(ziel);
    }
    if (auto f = datei_schreiben(ziel, o->daten))
        return E::fehl("error: " + pfad + ": " + *f);
    if (modus == objekte::MODUS_AUSF) {
        struct stat neu {};
        if (::stat(ziel.c_str(), &neu) != 0 ||
            ::chmod(ziel.c_str(), (neu.st_mode & 07777) | ((neu.st_mode & 0444) >> 2)) != 0)
            return E::fehl("error: " + pfad + ": " + std::strerror(errno));
    }
    return metadaten(ziel);
}

Fehlertext baum_auschecken(const Repo& r, const std::vector<IndexEintrag>& alt, const DateiKarte& ziel,
                           bool pruefen) {
    auto alt_nach = index::index_nach_pfad(alt);
    for (const auto& e : alt) {
        if (ziel.count(e.pfad) || !pfad_sicher(e.pfad))
            continue;
        fs::path p = repo::arbeitsbaum_pfad(r, e.pfad);
        if (e.modus == objekte::MODUS_GITLINK)
            ::rmdir(p.c_str());
        else
            ::unlink(p.c_str());
        leere_ordner_entfernen(r, e.pfad);
    }
    std::vector<IndexEintrag> neu;
    neu.reserve(ziel.size());
    for (const auto& [pfad, mi] : ziel) {
        auto it = alt_nach.find(pfad);
        bool unveraendert = it != alt_nach.end() && it->second->id == mi.id && it->second->modus == mi.modus;
        fs::path p = repo::arbeitsbaum_pfad(r, pfad);
        auto meta = pfad_sicher(pfad) ? metadaten(p) : Erg<index::Arbeitsdatei>::fehl("");
        bool schreiben = !meta.ok() || !unveraendert;
        if (!schreiben && pruefen) {
            auto st = index::arbeitsdatei_stand(r, *it->second);
            schreiben = !st || st->id != mi.id;
        }
        if (schreiben) {
            auto m = eintrag_schreiben(r, pfad, mi.modus, mi.id);
            if (!m.ok())
                return m.fehler;
            meta = std::move(m);
        }
        neu.push_back(index::index_eintrag(pfad, mi.id, mi.modus, &*meta));
    }
    return index::index_schreiben(r, neu);
}

DateiKarte arbeitsstand_baum(const Repo& r, const std::vector<IndexEintrag>& eintraege,
                             const DateiKarte& andere) {
    DateiKarte k;
    std::set<std::string> im_index;
    for (const auto& e : eintraege) {
        im_index.insert(e.pfad);
        if (e.modus == objekte::MODUS_GITLINK) {
            k[e.pfad] = {e.modus, e.id};
            continue;
        }
        if (auto st = index::arbeitsdatei_stand(r, e))
            k[e.pfad] = *st;
    }
    for (const auto& [pfad, mi] : andere) {
        if (k.count(pfad) || im_index.count(pfad))
            continue;
        if (auto a = index::arbeitsdatei_lesen(r, pfad, mi.modus))
            k[pfad] = {a->modus, objekte::objekt_id_berechnen("blob", a->inhalt)};
    }
    return k;
}

// --- add ---
Antwort befehl_add(const Repo& r, const std::vector<std::string>& args, const std::string& pr) {
    bool alle = false, update = false, force = false, nur_pfade = false;
    std::vector<std::string> angaben;
    for (const auto& a : args) {
        if (!nur_pfade && !a.empty() && a[0] == '-') {
            if (a == "-A" || a == "--all")
                alle = true;
            else if (a == "-u" || a == "--update")
                update = true;
            else if (a == "-f" || a == "--force")
                force = true;
            else if (a == "-v" || a == "--verbose" || a == "-q" || a == "--quiet")
                ;
            else if (a == "--")
                nur_pfade = true;
            else
                return std::nullopt;
            continue;
        }
        angaben.push_back(pfad_im_repo(r, pr, a));
    }
    if (angaben.empty()) {
        if (!alle && !update)
            return GitAusgabe{
                "", "Nothing specified, nothing added.\nhint: Maybe you wanted to say 'git add .'?\n", 0};
        angaben.push_back("");
    }
    auto ix = index::index_lesen(r);
    if (!ix.ok())
        return fehler_ausgabe(128, ix.fehler);
    auto liste = ignore::arbeitsbaum_auflisten(r);
    std::map<std::string, IndexEintrag> karte;
    for (auto& e : *ix)
        karte.emplace(e.pfad, std::move(e));
    auto aufnehmen = [&](const std::string& pfad, const index::Arbeitsdatei& d) -> Fehlertext {
        auto id = objekte::objekt_schreiben(r.sp(), "blob", d.inhalt);
        if (!id.ok())
            return id.fehler;
        karte[pfad] = index::index_eintrag(pfad, *id, d.modus, &d);
        return std::nullopt;
    };
    auto nicht_gefunden = [](const std::string& a) {
        return fehler_ausgabe(128, "fatal: pathspec '" + a + "' did not match any files");
    };
    for (const auto& angabe : angaben) {
        bool gefunden = false;
        std::vector<std::string> verfolgt;
        for (const auto& [pfad, e] : karte)
            if (ignore::pfadangabe_passt(angabe, pfad))
                verfolgt.push_back(pfad);
        for (const auto& pfad : verfolgt) {
            gefunden = true;
            const auto& e = karte[pfad];
            if (e.modus == objekte::MODUS_GITLINK)
                continue;
            auto d = index::arbeitsdatei_lesen(r, pfad, e.modus);
            if (!d) {
                karte.erase(pfad);
                continue;
            }
            if (auto f = aufnehmen(pfad, *d))
                return fehler_ausgabe(128, *f);
        }
        if (update) {
            if (!gefunden && !angabe.empty())
                return nicht_gefunden(angabe);
            continue;
        }
        for (const auto& pfad : liste.pfade) {
            if (!pfad.empty() && pfad.back() == '/')
                continue;
            if (!ignore::pfadangabe_passt(angabe, pfad) || karte.count(pfad))
                continue;
            gefunden = true;
            if (auto d = index::arbeitsdatei_lesen(r, pfad, std::nullopt))
                if (auto f = aufnehmen(pfad, *d))
                    return fehler_ausgabe(128, *f);
        }
        if (gefunden || angabe.empty())
            continue;
        if (angabe.find_first_of("*?[") != std::string::npos)
            return nicht_gefunden(angabe);
        fs::path p = repo::arbeitsbaum_pfad(r, angabe);
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0)
            return nicht_gefunden(angabe);
        bool ordner = S_ISDIR(st.st_mode);
        if (!force && ignore::ist_ignoriert(liste.regeln, angabe, ordner))
            return fehler_ausgabe(1, "The following paths are ignored by one of your .gitignore files:\n" +
                                         angabe + "\nhint: Use -f if you really want to add them.");
        if (!pfad_sicher(angabe))
            return nicht_gefunden(angabe);
        if (auto d = index::arbeitsdatei_lesen(r, angabe, std::nullopt)) {
            if (auto f = aufnehmen(angabe, *d))
                return fehler_ausgabe(128, *f);
        } else if (!ordner) {
            return nicht_gefunden(angabe);
        }
    }
    std::vector<IndexEintrag> neu;
    neu.reserve(karte.size());
    for (auto& [_, e] : karte)
        neu.push_back(std::move(e));
    if (auto f = index::index_schreiben(r, neu))
        return fehler_ausgabe(128, *f);
    return GitAusgabe{};
}

// --- rm ---
Antwort befehl_rm(const Repo& r, const std::vector<std::string>& args, const std::string& pr) {
    bool rekursiv = false, leise = false, nur_index = false, nur_pfade = false;
    std::vector<std::string> angaben;
    for (const auto& a : args) {
        if (!nur_pfade && !a.empty() && a[0] == '-') {
            if (a == "-r" || a == "-rf" || a == "-fr")
                rekursiv = true;
            else if (a == "-f" || a == "--force")
                ;
            else if (a == "-q" || a == "--quiet")
                leise = true;
            else if (a == "--cached")
                nur_index = true;
            else if (a == "--")
                nur_pfade = true;
            else
                return std::nullopt;
            continue;
        }
        angaben.push_back(pfad_im_repo(r, pr, a));
    }
    if (angaben.empty())
        return fehler_ausgabe(128, "usage: git rm [<options>] [--] <file>...");
    auto ix = index::index_lesen(r);
    if (!ix.ok())
        return fehler_ausgabe(128, ix.fehler);
    std::vector<std::string> weg;
    for (const auto& angabe : angaben) {
        std::vector<std::string> treffer;
        bool genau = false;
        for (const auto& e : *ix)
            if (ignore::pfadangabe_passt(angabe, e.pfad)) {
                treffer.push_back(e.pfad);
                genau = genau || e.pfad == angabe;
            }
        if (treffer.empty())
            return fehler_ausgabe(128, "fatal: pathspec '" + angabe + "' did not match any files");
        if (!rekursiv && angabe.find_first_of("*?[") == std::string::npos && !genau)
            return fehler_ausgabe(128, "fatal: not removing '" + angabe + "' recursively without -r");
        weg.insert(weg.end(), treffer.begin(), treffer.end());
    }
    std::set<std::string> weg_set(weg.begin(), weg.end());
    std::vector<IndexEintrag> neu;
    for (auto& e : *ix)
        if (!weg_set.count(e.pfad))
            neu.push_back(std::move(e));
    if (auto f = index::index_schreiben(r, neu))
        return fehler_ausgabe(128, *f);
    GitAusgabe a;
    for (const auto& pfad : weg) {
        if (!leise)
            a.aus += "rm '" + pfad + "'\n";
        if (!nur_index && pfad_sicher(pfad)) {
            ::unlink(repo::arbeitsbaum_pfad(r, pfad).c_str());
            leere_ordner_entfernen(r, pfad);
        }
    }
    return a;
}

// --- reset ---
Antwort befehl_reset(const Repo& r, const std::vector<std::string>& args, const std::string& pr) {
    std::string modus = "mixed";
    bool leise = false, nur_pfade = false;
    std::vector<std::string> roh, angaben;
    for (const auto& a : args) {
        if (nur_pfade) {
            angaben.push_back(pfad_im_repo(r, pr, a));
            continue;
        }
        if (!a.empty() && a[0] == '-') {
            if (a == "--soft" || a == "--mixed" || a == "--hard")
                modus = a.substr(2);
            else if (a == "-q" || a == "--quiet")
                leise = true;
            else if (a == "--")
                nur_pfade = true;
            else
                return std::nullopt;
            continue;
        }
        roh.push_back(a);
    }
    std::string revision = "HEAD";
    size_t ab = 0;
    if (!roh.empty() && repo::revision_aufloesen(r, roh[0])) {
        revision = roh[0];
        ab = 1;
    }
    for (size_t i = ab; i < roh.size(); ++i)
        angaben.push_back(pfad_im_repo(r, pr, roh[i]));
    std::optional<ObjektId> ziel;
    if (auto id = repo::revision_aufloesen(r, revision))
        ziel = objekte::zu_commit_schaelen(r.sp(), *id);
    if (!angaben.empty()) {
        if (modus != "mixed")
            return fehler_ausgabe(128, "fatal: Cannot do " + modus + " reset with paths.");
        DateiKarte baum;
        if (ziel) {
            auto b = commit_baum(r, *ziel);
            if (!b.ok())
                return fehler_ausgabe(128, b.fehler);
            baum = std::move(*b);
        }
        auto ix = index::index_lesen(r);
        if (!ix.ok())
            return fehler_ausgabe(128, ix.fehler);
        std::vector<IndexEintrag> neu;
        for (auto& e : *ix)
            if (!ignore::passt_eine(angaben, e.pfad))
                neu.push_back(std::move(e));
        for (const auto& [pfad, mi] : baum)
            if (ignore::passt_eine(angaben, pfad))
                neu.push_back(index::index_eintrag(pfad, mi.id, mi.modus, nullptr));
        if (auto f = index::index_schreiben(r, neu))
            return fehler_ausgabe(128, *f);
        return GitAusgabe{};
    }
    if (!ziel) {
        if (revision == "HEAD" && !repo::head_id(r)) {
            if (modus != "soft") {
                std::vector<IndexEintrag> leer;
                if (auto f = index::index_schreiben(r, leer))
                    return fehler_ausgabe(128, *f);
            }
            return GitAusgabe{};
        }
        return fehler_ausgabe(128, "fatal: ambiguous argument '" + revision +
                                       "': unknown revision or path not in the working tree.");
    }
    auto baum = commit_baum(r, *ziel);
    if (!baum.ok())
        return fehler_ausgabe(128, baum.fehler);
    auto ix = index::index_lesen(r);
    if (!ix.ok())
        return fehler_ausgabe(128, ix.fehler);
    if (modus == "mixed") {
        auto alt = index::index_nach_pfad(*ix);
        std::vector<IndexEintrag> neu;
        for (const auto& [pfad, mi] : *baum) {
            auto it = alt.find(pfad);
            if (it != alt.end() && it->second->id == mi.id && it->second->modus == mi.modus)
                neu.push_back(*it->second);
            else
                neu.push_back(index::index_eintrag(pfad, mi.id, mi.modus, nullptr));
        }
        if (auto f = index::index_schreiben(r, neu))
            return fehler_ausgabe(128, *f);
    } else if (modus == "hard") {
        if (auto f = baum_auschecken(r, *ix, *baum, true))
            return fehler_ausgabe(128, *f);
    }
    if (auto f = repo::head_nachfuehren(r, *ziel))
        return fehler_ausgabe(128, *f);
    auto c = objekte::commit_lesen(r.sp(), *ziel);
    if (!c.ok())
        return fehler_ausgabe(128, c.fehler);
    GitAusgabe a;
    if (modus == "hard" && !leise)
        a.aus = "HEAD is now at " + kurz_id(*ziel) + " " + objekte::commit_betreff(*c) + "\n";
    return a;
}

} // namespace eigen_git::befehle
