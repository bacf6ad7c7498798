// Run branches: a git branch of its own in a worktree folder under the account's ".zweige", so that
// agents change files there and not in the project's main folder; their creation, diff, state, removal
// and the clean-up of folders nobody needs any more. Every git command runs through one runner.
#include <set>

#include <fmt/format.h>

#include "eigen_git/mod.hpp"
#include "lib/lib.hpp"
#include "workflows/lauf_intern.hpp"
#include "workflows/workflows.hpp"

namespace fs = std::filesystem;

namespace workflows {

namespace {

// Git's messages reach the web interface cut to this many characters.
constexpr size_t GIT_TEXT_MAX = 2000;
// The diff a run reports stops after this many characters.
constexpr size_t DIFF_MAX = 40000;

lib::Fehler git_fehler(const std::string& text) {
    return lib::Fehler(502, "git_fehler", lib::zeichen_anfang(text, GIT_TEXT_MAX));
}

} // namespace

Grenzen& grenzen() {
    static Grenzen g;
    return g;
}

void git_fehler_melden(const GitErgebnis& ergebnis) {
    if (!ergebnis.ok)
        throw git_fehler(ergebnis.text);
}

GitErgebnis git_ausfuehren(const fs::path& ordner, const std::vector<std::string>& argumente,
                           const std::vector<std::string>& umgebung) {
    std::vector<std::string> woerter = {"-c", "user.name=" + std::string(GIT_NAME),
                                        "-c", "user.email=" + std::string(GIT_EMAIL),
                                        "-c", "core.autocrlf=false"};
    woerter.insert(woerter.end(), argumente.begin(), argumente.end());
    // The repository and its worktrees are written by agents: hooks, fsmonitor and helper programs
    // stay off, a configuration that names a program refuses the run, and the child sees no secret
    // of the server's environment.
    auto auftrag = eigen_git::fremdes_git_auftrag("git", woerter, ordner);
    if (!auftrag.ok())
        return {false, auftrag.fehler};
    // A git that hangs (a lock, a huge repository, a stuck file system) would hold a route's
    // worker for good; past the limit the whole process group ends.
    const auto grenze = grenzen().git_zeit;
    auftrag->zeitlimit = grenze;
    auftrag->umgebung.insert(auftrag->umgebung.end(), umgebung.begin(), umgebung.end());
    basis::ProzessErgebnis e = basis::prozess_ausfuehren(*auftrag);
    if (e.ende == basis::ProzessEnde::nicht_gestartet)
        return {false, fmt::format("Git fehlt? {}", e.fehler.message())};
    if (e.ende == basis::ProzessEnde::zeitlimit)
        return {false, fmt::format("Git-Zeitgrenze {:g} s überschritten.",
                                   std::chrono::duration<double>(grenze).count())};
    std::string text = werkzeuge::utf8_ersetzen(e.ausgabe + e.fehlerausgabe);
    return {e.ende == basis::ProzessEnde::beendet && e.exit_code == 0, std::string(lib::trimmen(text))};
}

NeuerZweig zweig_anlegen(ereignisse::ServerZustand& zustand, const std::string& konto_id,
                         const std::string& projekt_id, const std::string& quelle,
                         const std::string& quelle_id, const std::string& titel) {
    const ProjektOrdner projekt = projekt_ordner_lesen(zustand, konto_id, projekt_id);
    // A folder inside another repository would put the run's commits into that one.
    const auto oben = git_ausfuehren(projekt.ordner, {"rev-parse", "--show-toplevel"});
    if (!oben.ok && (oben.text.starts_with("Git fehlt? ") || oben.text.starts_with("Git-Zeitgrenze ")))
        throw git_fehler(oben.text);
    std::error_code ec1, ec2;
    if (!oben.ok ||
        fs::weakly_canonical(fs::path(oben.text), ec1) != fs::weakly_canonical(projekt.ordner, ec2) || ec1 ||
        ec2)
        throw git_fehler("Der Projekt-Ordner ist kein eigenes Git-Repository.");
    if (!git_ausfuehren(projekt.ordner, {"rev-parse", "--verify", "HEAD"}).ok) {
        // A repository without any commit has no HEAD to branch from.
        auto anfang = git_ausfuehren(projekt.ordner, {"commit", "--allow-empty", "-m", "Anfang (Zelta OS)"});
        if (!anfang.ok)
            throw git_fehler(anfang.text);
    }
    NeuerZweig neu{lib::zufall_kennung(5), {}};
    const std::string zweig = "zelta/lauf-" + neu.id;
    neu.ordner = arbeitswurzel(zustand, konto_id) / ".zweige" / ("lauf-" + neu.id);
    std::error_code ec;
    fs::create_directories(neu.ordner.parent_path(), ec);
    if (ec)
        throw lib::Fehler(500, "intern", ec.message());
    auto angelegt =
        git_ausfuehren(projekt.ordner, {"worktree", "add", "-b", zweig, neu.ordner.string(), "HEAD"});
    if (!angelegt.ok)
        throw git_fehler(angelegt.text);
    try {
        auto db = zustand.db();
        auto& s =
            db.sql("INSERT INTO zweige(id, konto_id, projekt_id, zweig, ordner, quelle, quelle_id, titel, "
                   "zustand, erstellt_at) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,'offen',?9)");
        s.bind(1, neu.id);
        s.bind(2, konto_id);
        s.bind(3, projekt_id);
        s.bind(4, zweig);
        s.bind(5, neu.ordner.string());
        s.bind(6, quelle);
        s.bind(7, quelle_id);
        s.bind(8, titel);
        s.bind(9, lib::jetzt_text());
        s.exec();
    } catch (const SQLite::Exception& e) {
        // The worktree stays; the next clean-up takes its folder, which no open row keeps.
        throw lib::datenbank_fehler(e.what(), e.getErrorCode());
    }
    return neu;
}

namespace {

// A copy of a worktree's index in the temporary folder, removed with the object.
struct LeihIndex {
    fs::path pfad;
    ~LeihIndex() {
        std::error_code ec;
        fs::remove(pfad, ec);
    }
};

} // namespace

std::variant<ZweigDiff, std::string> zweig_diff(const fs::path& ordner) {
    ZweigDiff d;
    auto ort = git_ausfuehren(ordner, {"rev-parse", "--git-path", "index"});
    if (!ort.ok)
        return ort.text;
    fs::path eigener = fs::path(ort.text);
    if (eigener.is_relative())
        eigener = ordner / eigener;
    std::error_code ec;
    LeihIndex leih{fs::temp_directory_path(ec) / ("zelta-index-" + lib::zufall_kennung(8))};
    if (ec)
        return ec.message();
    const std::vector<std::string> umgebung = {"GIT_INDEX_FILE=" + leih.pfad.string()};
    // Staging everything shows new and deleted files too; it happens in the copy, so looking at a
    // branch leaves its worktree's index as it was.
    if (fs::exists(eigener, ec)) {
        fs::copy_file(eigener, leih.pfad, fs::copy_options::overwrite_existing, ec);
        if (ec)
            return ec.message();
        // The copy keeps the index's time: git trusts the file times of an entry only when they are
        // older than the index, so a fresh copy would make a file changed in the index's own second
        // (same size) look unchanged, and the diff would miss it.
        const auto zeit = fs::last_write_time(eigener, ec);
        if (!ec)
            fs::last_write_time(leih.pfad, zeit, ec);
        if (ec)
            return ec.message();
    } else if (auto leer = git_ausfuehren(ordner, {"read-tree", "HEAD"}, umgebung); !leer.ok) {
        return leer.text;
    }
    auto hinzu = git_ausfuehren(ordner, {"add", "-A"}, umgebung);
    if (!hinzu.ok)
        return hinzu.text;
    for (auto* ziel : {&d.stat, &d.diff}) {
        std::vector<std::string> argumente = {"diff", "--cached"};
        if (ziel == &d.stat)
            argumente.push_back("--stat");
        argumente.push_back("HEAD");
        auto e = git_ausfuehren(ordner, argumente, umgebung);
        if (!e.ok)
            return e.text;
        *ziel = std::move(e.text);
    }
    if (lib::zeichen_zaehlen(d.diff) > DIFF_MAX)
        d.diff = lib::zeichen_anfang(d.diff, DIFF_MAX) + " …";
    auto namen = git_ausfuehren(ordner, {"diff", "--cached", "--name-only", "HEAD"}, umgebung);
    if (!namen.ok)
        return namen.text;
    d.dateien = lib::zeilen_teilen(namen.text);
    return d;
}

nlohmann::json zweig_laden(SQLite::Database& verbindung, const std::string& konto_id,
                           const std::string& zweig_id) {
    try {
        SQLite::Statement s(
            verbindung, "SELECT z.id, z.projekt_id, z.zweig, z.ordner, z.quelle, z.quelle_id, z.titel, "
                        "z.zustand, z.erstellt_at, z.ende_at, p.name, p.ordner FROM zweige z JOIN projekte "
                        "p ON p.id=z.projekt_id WHERE z.id=?1 AND z.konto_id=?2");
        s.bind(1, zweig_id);
        s.bind(2, konto_id);
        if (!s.executeStep())
            throw lib::fehler_nicht_gefunden();
        auto text = [&](int i) {
            const auto c = s.getColumn(i);
            if (c.isNull())
                throw SQLite::Exception("NULL in einer Textspalte von zweige");
            return c.getString();
        };
        nlohmann::json ansicht = {
            {"id", text(0)},       {"projekt_id", text(1)},     {"zweig", text(2)},
            {"ordner", text(3)},   {"quelle", text(4)},         {"quelle_id", text(5)},
            {"titel", text(6)},    {"zustand", text(7)},        {"erstellt_at", text(8)},
            {"projekt", text(10)}, {"projekt_ordner", text(11)}};
        ansicht["ende_at"] = s.getColumn(9).isNull() ? nlohmann::json(nullptr) : nlohmann::json(text(9));
        return ansicht;
    } catch (const SQLite::Exception& e) {
        throw lib::datenbank_fehler(e.what(), e.getErrorCode());
    }
}

void zweig_zustand_setzen(ereignisse::ServerZustand& zustand, const nlohmann::json& ansicht,
                          std::string_view neu) {
    auto id = ansicht.contains("id") && ansicht["id"].is_string()
                  ? std::optional(ansicht["id"].get<std::string>())
                  : std::nullopt;
    try {
        auto db = zustand.db();
        auto& s = db.sql("UPDATE zweige SET zustand=?1, ende_at=?2 WHERE id=?3");
        s.bind(1, std::string(neu));
        s.bind(2, lib::jetzt_text());
        if (id)
            s.bind(3, *id);
        else
            s.bind(3);
        s.exec();
    } catch (const std::exception&) {
        // The state is bookkeeping after the branch was merged or discarded; the work itself is done.
    }
}

void zweig_entfernen(const fs::path& projekt_ordner, const fs::path& ordner, const std::string& zweig) {
    if (!git_ausfuehren(projekt_ordner, {"worktree", "remove", "--force", ordner.string()}).ok) {
        std::error_code ec;
        fs::remove_all(ordner, ec);
        git_ausfuehren(projekt_ordner, {"worktree", "prune"});
    }
    git_ausfuehren(projekt_ordner, {"branch", "-D", zweig});
}

uint64_t zweige_aufraeumen(ereignisse::ServerZustand& zustand, const std::optional<std::string>& konto_id) {
    struct Zeile {
        std::string konto, ordner, zweig, zustand, projekt_ordner, id;
    };
    std::vector<Zeile> zeilen;
    {
        auto db = zustand.db();
        std::optional<SQLite::Statement> s;
        try {
            s.emplace(db.verbindung(),
                      "SELECT z.konto_id, z.ordner, z.zweig, z.zustand, p.ordner, z.id FROM zweige z "
                      "JOIN projekte p ON p.id=z.projekt_id WHERE ?1 IS NULL OR z.konto_id=?1");
            if (konto_id)
                s->bind(1, *konto_id);
            else
                s->bind(1);
        } catch (const std::exception&) {
            return 0;
        }
        try {
            while (s->executeStep())
                zeilen.push_back({s->getColumn(0).getString(), s->getColumn(1).getString(),
                                  s->getColumn(2).getString(), s->getColumn(3).getString(),
                                  s->getColumn(4).getString(), s->getColumn(5).getString()});
        } catch (const std::exception&) {
            zeilen.clear();
        }
    }
    uint64_t entfernt = 0;
    // An open branch keeps its folder by its name and by its place however the path is written.
    std::set<fs::path> behalten;
    std::set<std::string> offene_ids;
    auto kanonisch = [](const fs::path& p) {
        std::error_code ec;
        fs::path k = fs::weakly_canonical(p, ec);
        return ec ? p.lexically_normal() : k;
    };
    for (const auto& z : zeilen)
        if (z.zustand == "offen") {
            behalten.insert(kanonisch(z.ordner));
            offene_ids.insert(z.id);
        }
    std::set<std::string> konten;
    for (const auto& z : zeilen) {
        konten.insert(z.konto);
        const fs::path projekt = arbeitswurzel(zustand, z.konto) / z.projekt_ordner;
        std::error_code ec;
        if (z.zustand != "offen" && !behalten.contains(kanonisch(z.ordner)) && fs::exists(z.ordner, ec)) {
            zweig_entfernen(projekt, z.ordner, z.zweig);
            ++entfernt;
        }
        git_ausfuehren(projekt, {"worktree", "prune"});
    }
    if (konto_id)
        konten.insert(*konto_id);
    for (const auto& konto : konten) {
        const fs::path zweige = arbeitswurzel(zustand, konto) / ".zweige";
        std::error_code ec;
        std::vector<fs::path> eintraege;
        for (fs::directory_iterator it(zweige, ec), ende; !ec && it != ende; it.increment(ec))
            eintraege.push_back(it->path());
        for (const auto& e : eintraege) {
            const std::string name = e.filename().string();
            if (name.starts_with("lauf-") && offene_ids.contains(name.substr(5)))
                continue;
            if (behalten.contains(kanonisch(e)))
                continue;
            std::error_code weg;
            fs::remove_all(e, weg);
            if (!weg)
                ++entfernt;
        }
    }
    return entfernt;
}

} // namespace workflows
