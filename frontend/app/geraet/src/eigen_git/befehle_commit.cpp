// commit, status, branch, checkout and switch.
#include "eigen_git/befehle.hpp"

#include <algorithm>
#include <set>
#include <sys/stat.h>
#include <unordered_set>

namespace eigen_git::befehle {

using index::IndexEintrag;
using objekte::DateiKarte;

// --- status ---
Antwort befehl_status(const Repo& r, const std::vector<std::string>& args, const std::string& pr) {
    bool kurz = false, zweigzeile = false, unverfolgt = true;
    for (const auto& a : args) {
        if (a == "-s" || a == "--short" || a == "--porcelain" || a == "--porcelain=v1")
            kurz = true;
        else if (a == "-b" || a == "--branch")
            zweigzeile = true;
        else if (a == "-sb") {
            kurz = true;
            zweigzeile = true;
        } else if (a == "-uno" || a == "--untracked-files=no")
            unverfolgt = false;
        else if (a == "-u" || a == "-uall" || a == "-unormal" || a == "--untracked-files" ||
                 a == "--untracked-files=normal" || a == "--long")
            ;
        else
            return std::nullopt;
    }
    auto s = status_ermitteln(r, unverfolgt);
    if (!s.ok())
        return fehler_ausgabe(128, s.fehler);
    auto zweig = repo::aktueller_zweig(r);
    auto kopf = repo::head_lesen(r);
    bool hat_commits = !kopf.symbolisch || repo::ref_aufloesen(r, kopf.ref).has_value();
    GitAusgabe a;
    std::string& o = a.aus;
    if (kurz) {
        if (zweigzeile) {
            if (!kopf.symbolisch)
                o += "## HEAD (no branch)\n";
            else if (hat_commits)
                o += "## " + zweig.value_or("") + "\n";
            else
                o += "## No commits yet on " + zweig.value_or("") + "\n";
        }
        std::map<std::string, std::pair<char, char>> karte;
        for (const auto& e : s->vorgemerkt)
            karte.try_emplace(e.pfad, ' ', ' ').first->second.first = e.buchstabe;
        for (const auto& e : s->geaendert)
            karte.try_emplace(e.pfad, ' ', ' ').first->second.second = e.buchstabe;
        for (const auto& [pfad, zz] : karte)
            o += std::string{zz.first, zz.second, ' '} + anzeige_pfad(pfad, pr) + "\n";
        for (const auto& p : s->unverfolgt)
            o += "?? " + anzeige_pfad(p, pr) + "\n";
        return a;
    }
    auto etikett = [](char b) {
        return b == 'A'   ? "new file:   "
               : b == 'D' ? "deleted:    "
               : b == 'T' ? "typechange: "
                          : "modified:   ";
    };
    if (!kopf.symbolisch)
        o += "HEAD detached at " + kurz_id(kopf.id) + "\n";
    else
        o += "On branch " + zweig.value_or("") + "\n";
    // Every list ends with an empty line, the note of an unborn branch stands between two; a clean
    // tree has no empty line at all.
    if (!hat_commits)
        o += "\nNo commits yet\n\n";
    if (!s->vorgemerkt.empty()) {
        o += "Changes to be committed:\n";
        o += hat_commits ? "  (use \"git restore --staged <file>...\" to unstage)\n"
                         : "  (use \"git rm --cached <file>...\" to unstage)\n";
        for (const auto& e : s->vorgemerkt)
            o += std::string("\t") + etikett(e.buchstabe) + anzeige_pfad(e.pfad, pr) + "\n";
        o += "\n";
    }
    if (!s->geaendert.empty()) {
        bool geloescht = std::any_of(s->geaendert.begin(), s->geaendert.end(),
                                     [](const diff::Aenderung& e) { return e.buchstabe == 'D'; });
        o += geloescht
                 ? "Changes not staged for commit:\n  (use \"git add/rm <file>...\" to update what will be "
                   "committed)\n"
                 : "Changes not staged for commit:\n  (use \"git add <file>...\" to update what will be "
                   "committed)\n";
        o += "  (use \"git restore <file>...\" to discard changes in working directory)\n";
        for (const auto& e : s->geaendert)
            o += std::string("\t") + etikett(e.buchstabe) + anzeige_pfad(e.pfad, pr) + "\n";
        o += "\n";
    }
    if (!s->unverfolgt.empty()) {
        o += "Untracked files:\n  (use \"git add <file>...\" to include in what will be committed)\n";
        for (const auto& p : s->unverfolgt)
            o += "\t" + anzeige_pfad(p, pr) + "\n";
        o += "\n";
    }
    if (s->vorgemerkt.empty()) {
        if (!s->geaendert.empty())
            o += "no changes added to commit (use \"git add\" and/or \"git commit -a\")\n";
        else if (!s->unverfolgt.empty())
            o += "nothing added to commit but untracked files present (use \"git add\" to track)\n";
        else if (hat_commits && !unverfolgt)
            o += "nothing to commit (use -u to show untracked files)\n";
        else if (hat_commits)
            o += "nothing to commit, working tree clean\n";
        else
            o += "nothing to commit (create/copy files and use \"git add\" to track)\n";
    }
    return a;
}

// --- commit ---
static size_t geaenderte_pfade_zaehlen(const DateiKarte& a, const DateiKarte& b) {
    size_t n = 0;
    for (const auto& [p, mi] : a) {
        auto it = b.find(p);
        if (it == b.end() || !(it->second == mi))
            ++n;
    }
    for (const auto& [p, _] : b)
        if (!a.count(p))
            ++n;
    return n;
}

Antwort befehl_commit(const Repo& r, const std::vector<std::string>& args, const KonfigPaare& paare) {
    std::vector<std::string> teile;
    bool alle = false, leise = false, amend = false, leer_erlaubt = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const auto& a = args[i];
        if (a == "-m" || a == "--message" || a == "-am") {
            if (i + 1 >= args.size())
                return std::nullopt;
            if (a == "-am")
                alle = true;
            teile.push_back(args[++i]);
        } else if (a.rfind("--message=", 0) == 0) {
            teile.push_back(a.substr(10));
        } else if (a.size() >= 3 && a.rfind("-m", 0) == 0) {
            teile.push_back(a.substr(2));
        } else if (a == "-a" || a == "--all") {
            alle = true;
        } else if (a == "-q" || a == "--quiet") {
            leise = true;
        } else if (a == "--amend") {
            amend = true;
        } else if (a == "--allow-empty") {
            leer_erlaubt = true;
        } else if (a == "-n" || a == "--no-verify" || a == "--no-edit") {
        } else {
            return std::nullopt;
        }
    }
    auto ix = index::index_lesen(r);
    if (!ix.ok())
        return fehler_ausgabe(128, ix.fehler);
    if (alle) {
        std::vector<IndexEintrag> neu;
        for (auto& e : *ix) {
            if (e.modus == objekte::MODUS_GITLINK) {
                neu.push_back(std::move(e));
                continue;
            }
            auto d = index::arbeitsdatei_lesen(r, e.pfad, e.modus);
            if (!d)
                continue;
            auto id = objekte::objekt_schreiben(r.sp(), "blob", d->inhalt);
            if (!id.ok())
                return fehler_ausgabe(128, id.fehler);
            neu.push_back(index::index_eintrag(e.pfad, *id, d->modus, &*d));
        }
        if (auto f = index::index_schreiben(r, neu))
            return fehler_ausgabe(128, *f);
        *ix = std::move(neu);
    }
    std::optional<ObjektId> eltern_id = repo::head_id(r);
    std::optional<objekte::CommitDaten> eltern_commit;
    if (eltern_id) {
        auto c = objekte::commit_lesen(r.sp(), *eltern_id);
        if (c.ok())
            eltern_commit = std::move(*c);
    }
    if (amend && !eltern_commit)
        return fehler_ausgabe(128, "fatal: You have nothing to amend.");
    if (teile.empty()) {
        if (amend && eltern_commit)
            teile.push_back(eltern_commit->nachricht);
        else
            return fehler_ausgabe(1, "Aborting commit due to empty commit message.");
    }
    std::vector<objekte::PfadEintrag> liste;
    liste.reserve(ix->size());
    for (const auto& e : *ix)
        liste.push_back({e.pfad, e.modus, e.id});
    auto baum = objekte::baum_schreiben(r.sp(), liste);
    if (!baum.ok())
        return fehler_ausgabe(128, baum.fehler);
    std::vector<ObjektId> eltern;
    if (amend)
        eltern = eltern_commit->eltern;
    else if (eltern_id)
        eltern.push_back(*eltern_id);
    std::optional<objekte::CommitDaten> erster;
    if (!eltern.empty()) {
        auto c = objekte::commit_lesen(r.sp(), eltern[0]);
        if (c.ok())
            erster = std::move(*c);
    }
    if (!amend && !leer_erlaubt) {
        bool nichts = erster ? erster->baum == *baum : ix->empty();
        if (nichts) {
            auto s = befehl_status(r, {}, "");
            std::string text = s ? s->aus : "";
            if (text.empty())
                text = "nothing to commit\n";
            return GitAusgabe{text, "", 1};
        }
    }
    objekte::CommitDaten neu;
    neu.baum = *baum;
    neu.eltern = eltern;
    for (size_t i = 0; i < teile.size(); ++i) {
        if (i)
            neu.nachricht += "\n\n";
        neu.nachricht += teile[i];
    }
    neu.nachricht += "\n";
    auto autor = identitaet(r, paare, "AUTHOR");
    auto committer = identitaet(r, paare, "COMMITTER");
    neu.autor = autor.name + " <" + autor.mail + "> " + zeitangabe("AUTHOR");
    neu.committer = committer.name + " <" + committer.mail + "> " + zeitangabe("COMMITTER");
    auto id = objekte::objekt_schreiben(r.sp(), "commit", objekte::commit_serialisieren(neu));
    if (!id.ok())
        return fehler_ausgabe(128, id.fehler);
    if (auto f = repo::head_nachfuehren(r, *id))
        return fehler_ausgabe(128, *f);
    if (leise)
        return GitAusgabe{};
    DateiKarte vorher;
    if (erster)
        if (auto k = objekte::baum_abflachen(r.sp(), erster->baum); k.ok())
            vorher = std::move(*k);
    DateiKarte nachher;
    if (auto k = objekte::baum_abflachen(r.sp(), *baum); k.ok())
        nachher = std::move(*k);
    size_t n = geaenderte_pfade_zaehlen(vorher, nachher);
    std::string zweig = repo::aktueller_zweig(r).value_or("detached HEAD");
    return GitAusgabe{"[" + zweig + (eltern.empty() ? " (root-commit)" : "") + " " + kurz_id(*id) + "] " +
                          objekte::commit_betreff(neu) + "\n " + std::to_string(n) + " file" +
                          (n == 1 ? "" : "s") + " changed\n",
                      "", 0};
}

// --- branch ---
Antwort befehl_branch(const Repo& r, const std::vector<std::string>& args) {
    bool loeschen = false, force = false;
    std::vector<std::string> pos;
    for (const auto& a : args) {
        if (a == "-d" || a == "--delete")
            loeschen = true;
        else if (a == "-D") {
            loeschen = true;
            force = true;
        } else if (a == "-l" || a == "--list" || a == "--no-color")
            ;
        else if (a == "--show-current") {
            auto z = repo::aktueller_zweig(r);
            return GitAusgabe{z ? *z + "\n" : "", "", 0};
        } else if (!a.empty() && a[0] == '-')
            return std::nullopt;
        else
            pos.push_back(a);
    }
    if (loeschen) {
        std::string aus;
        auto zweig = repo::aktueller_zweig(r);
        for (const auto& name : pos) {
            auto id = repo::ref_aufloesen(r, "refs/heads/" + name);
            if (!id)
                return fehler_ausgabe(1, "error: branch '" + name + "' not found");
            if (zweig && *zweig == name)
                return fehler_ausgabe(1, "error: cannot delete branch '" + name + "' used by worktree at '" +
                                             pfad_text(r.arbeitsbaum) + "'");
            if (!force) {
                if (auto kopf = repo::head_id(r)) {
                    std::vector<ObjektId> stapel{*kopf};
                    std::unordered_set<ObjektId, ObjektIdHash> gesehen;
                    bool gemerged = false;
                    while (!stapel.empty()) {
                        ObjektId c = stapel.back();
                        stapel.pop_back();
                        if (c == *id) {
                            gemerged = true;
                            break;
                        }
                        if (!gesehen.insert(c).second)
                            continue;
                        auto d = objekte::commit_lesen(r.sp(), c);
                        if (d.ok())
                            for (const auto& e : d->eltern)
                                stapel.push_back(e);
                    }
                    if (!gemerged)
                        return fehler_ausgabe(1,
                                              "error: the branch '" + name +
                                                  "' is not fully merged\nhint: If you are sure you want to "
                                                  "delete it, run 'git branch -D " +
                                                  name + "'");
                }
            }
            if (auto f = repo::ref_loeschen(r, "refs/heads/" + name))
                return fehler_ausgabe(128, *f);
            aus += "Deleted branch " + name + " (was " + kurz_id(*id) + ").\n";
        }
        return GitAusgabe{aus, "", 0};
    }
    if (!pos.empty()) {
        const std::string& name = pos[0];
        std::string start = pos.size() > 1 ? pos[1] : "HEAD";
        std::optional<ObjektId> id = repo::revision_aufloesen(r, start);
        if (id)
            id = objekte::zu_commit_schaelen(r.sp(), *id);
        if (!id) {
            std::string zeige = start == "HEAD" ? repo::aktueller_zweig(r).value_or("") : start;
            return fehler_ausgabe(128, "fatal: not a valid object name: '" + zeige + "'");
        }
        if (!zweigname_gueltig(name))
            return fehler_ausgabe(128, "fatal: '" + name + "' is not a valid branch name");
        if (repo::ref_aufloesen(r, "refs/heads/" + name))
            return fehler_ausgabe(128, "fatal: a branch named '" + name + "' already exists");
        if (auto f = repo::ref_schreiben(r, "refs/heads/" + name, *id))
            return fehler_ausgabe(128, *f);
        return GitAusgabe{};
    }
    GitAusgabe a;
    auto kopf = repo::head_lesen(r);
    if (!kopf.symbolisch)
        a.aus += "* (HEAD detached at " + kurz_id(kopf.id) + ")\n";
    auto zweig = repo::aktueller_zweig(r);
    for (const auto& [ref, _] : repo::refs_auflisten(r, "refs/heads/")) {
        std::string name = ref.substr(11);
        a.aus += (zweig && *zweig == name ? "* " : "  ") + name + "\n";
    }
    return a;
}

// --- checkout and switch ---
static Antwort pfade_wiederherstellen(const Repo& r, const std::vector<std::string>& angaben) {
    auto ix = index::index_lesen(r);
    if (!ix.ok())
        return fehler_ausgabe(128, ix.fehler);
    for (const auto& angabe : angaben) {
        bool gefunden = false;
        for (const auto& e : *ix) {
            if (!ignore::pfadangabe_passt(angabe, e.pfad))
                continue;
            gefunden = true;
            auto m = eintrag_schreiben(r, e.pfad, e.modus, e.id);
            if (!m.ok())
                return fehler_ausgabe(128, m.fehler);
        }
        if (!gefunden)
            return fehler_ausgabe(1,
                                  "error: pathspec '" + angabe + "' did not match any file(s) known to git");
    }
    return GitAusgabe{};
}

Antwort befehl_switch(const Repo& r, const std::vector<std::string>& args, bool ist_switch,
                      const std::string& pr) {
    std::optional<std::string> neuer_zweig;
    bool loesen = false, force = false, trenner = false;
    std::vector<std::string> ziele, angaben;
    std::string erste_option;
    for (size_t i = 0; i < args.size(); ++i) {
        const auto& a = args[i];
        if (trenner) {
            angaben.push_back(pfad_im_repo(r, pr, a));
            continue;
        }
        if (!a.empty() && a[0] == '-' && erste_option.empty())
            erste_option = a;
        if (a == "-b" || a == "-c" || a == "-B" || a == "-C" || a == "--create") {
            if (i + 1 >= args.size())
                return std::nullopt;
            neuer_zweig = args[++i];
        } else if (a == "-d" || a == "--detach") {
            loesen = true;
        } else if (a == "-f" || a == "--force" || a == "--discard-changes") {
            force = true;
        } else if (a == "-q" || a == "--quiet") {
        } else if (a == "--") {
            trenner = true;
        } else if (!a.empty() && a[0] == '-') {
            return std::nullopt;
        } else {
            ziele.push_back(a);
        }
    }
    if (trenner) {
        if (ist_switch || !ziele.empty())
            return std::nullopt;
        return pfade_wiederherstellen(r, angaben);
    }
    if (neuer_zweig && !zweigname_gueltig(*neuer_zweig))
        return fehler_ausgabe(128, "fatal: '" + *neuer_zweig + "' is not a valid branch name");
    if (neuer_zweig) {
        auto kopf = repo::head_lesen(r);
        if (kopf.symbolisch && ziele.empty() && !repo::ref_aufloesen(r, kopf.ref)) {
            if (auto f = repo::head_setzen(r, "refs/heads/" + *neuer_zweig))
                return fehler_ausgabe(128, *f);
            return GitAusgabe{"", "Switched to a new branch '" + *neuer_zweig + "'\n", 0};
        }
        if (repo::ref_aufloesen(r, "refs/heads/" + *neuer_zweig) && erste_option != "-B" &&
            erste_option != "-C")
            return fehler_ausgabe(128, "fatal: a branch named '" + *neuer_zweig + "' already exists");
    }
    std::string ziel = ziele.empty() ? "HEAD" : ziele[0];
    bool ist_zweig = !neuer_zweig && !loesen && repo::ref_aufloesen(r, "refs/heads/" + ziel).has_value();
    if (ist_switch && !neuer_zweig && !loesen && !ist_zweig)
        return fehler_ausgabe(128, "fatal: invalid reference: " + ziel);
    std::optional<ObjektId> commit;
    if (auto id = repo::revision_aufloesen(r, ziel))
        commit = objekte::zu_commit_schaelen(r.sp(), *id);
    if (!commit) {
        if (ist_switch || ziele.empty())
            return fehler_ausgabe(1, "error: pathspec '" + ziel + "' did not match any file(s) known to git");
        std::vector<std::string> pfade;
        for (const auto& z : ziele)
            pfade.push_back(pfad_im_repo(r, pr, z));
        return pfade_wiederherstellen(r, pfade);
    }
    auto ix = index::index_lesen(r);
    if (!ix.ok())
        return fehler_ausgabe(128, ix.fehler);
    auto baum = commit_baum(r, *commit);
    if (!baum.ok())
        return fehler_ausgabe(128, baum.fehler);
    bool gleich = index::index_baum(*ix) == *baum;
    if (force) {
        if (auto f = baum_auschecken(r, *ix, *baum, true))
            return fehler_ausgabe(128, *f);
    } else if (!gleich) {
        auto lokal = lokale_aenderungen(r);
        if (!lokal.ok())
            return fehler_ausgabe(128, lokal.fehler);
        if (*lokal)
            return fehler_ausgabe(1,
                                  "error: Your local changes to the following files would be overwritten by "
                                  "checkout.\nPlease commit your changes or stash them before you switch "
                                  "branches.\nAborting");
        std::set<std::string> pfade;
        for (const auto& e : *ix)
            pfade.insert(e.pfad);
        // Besides files at the target paths themselves, an untracked file where the target needs a
        // folder would be deleted by the checkout; it is reported as in the way, too.
        std::set<std::string> im_weg;
        for (const auto& [pfad, _] : *baum) {
            if (ignore::im_weg(pfade, r, pfad)) {
                im_weg.insert(pfad);
                continue;
            }
            for (auto eltern : ignore::elternordner_praefixe(pfad)) {
                eltern.pop_back();
                struct stat st {};
                if (::lstat(repo::arbeitsbaum_pfad(r, eltern).c_str(), &st) != 0)
                    break;
                if (!S_ISDIR(st.st_mode)) {
                    if (!pfade.count(eltern))
                        im_weg.insert(eltern);
                    break;
                }
            }
        }
        std::string weg;
        for (const auto& p : im_weg)
            weg += "\t" + p + "\n";
        if (!weg.empty())
            return fehler_ausgabe(
                1, "error: The following untracked working tree files would be overwritten by "
                   "checkout:\n" +
                       weg + "Please move or remove them before you switch branches.\nAborting");
        if (auto f = baum_auschecken(r, *ix, *baum, false))
            return fehler_ausgabe(128, *f);
    }
    if (neuer_zweig) {
        std::string ref = "refs/heads/" + *neuer_zweig;
        if (auto f = repo::ref_schreiben(r, ref, *commit))
            return fehler_ausgabe(128, *f);
        if (auto f = repo::head_setzen(r, ref))
            return fehler_ausgabe(128, *f);
        return GitAusgabe{"", "Switched to a new branch '" + *neuer_zweig + "'\n", 0};
    }
    if (ist_zweig) {
        std::string ref = "refs/heads/" + ziel;
        auto kopf = repo::head_lesen(r);
        bool schon = kopf.symbolisch && kopf.ref == ref;
        if (auto f = repo::head_setzen(r, ref))
            return fehler_ausgabe(128, *f);
        return GitAusgabe{"", (schon ? "Already on '" : "Switched to branch '") + ziel + "'\n", 0};
    }
    if (auto f = repo::head_loesen(r, *commit))
        return fehler_ausgabe(128, *f);
    auto c = objekte::commit_lesen(r.sp(), *commit);
    if (!c.ok())
        return fehler_ausgabe(128, c.fehler);
    return GitAusgabe{"", "HEAD is now at " + kurz_id(*commit) + " " + objekte::commit_betreff(*c) + "\n", 0};
}

} // namespace eigen_git::befehle
