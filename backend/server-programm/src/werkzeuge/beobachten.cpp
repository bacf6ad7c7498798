// The project change watch: one pass looks at every project's git state and at the files its
// workflows watch, and starts what a change makes due.
#include <fstream>

#include <fmt/format.h>
#include <re2/re2.h>

#include "lib/lib.hpp"
#include "werkzeuge/werkzeuge.hpp"

namespace fs = std::filesystem;

namespace werkzeuge {

namespace {

std::optional<std::string> klein_lesen(const fs::path& p) {
    std::ifstream ein(p, std::ios::binary);
    if (!ein)
        return std::nullopt;
    // HEAD, a ref file and packed-refs are small; a bigger file is no state.
    std::string text(64 * 1024, '\0');
    ein.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<size_t>(ein.gcount()));
    return text;
}

bool ist_stand(std::string_view s) {
    return (s.size() == 40 || s.size() == 64) && std::all_of(s.begin(), s.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

constexpr uint64_t FNV_START = 1469598103934665603ull;
void mischen(uint64_t& h, std::string_view bytes) {
    for (unsigned char c : bytes) {
        h ^= c;
        h *= 1099511628211ull;
    }
}

bool uebersprungen(const fs::path& name) {
    const std::string n = name.string();
    return n == ".git" || n == ".zelta" || n == "target" || n == "node_modules";
}

bool laeuft(db::Datenbank& datenbank, const std::string& projekt, const std::string& workflow) {
    try {
        auto db = datenbank.sperren();
        auto& s =
            db.sql("SELECT EXISTS(SELECT 1 FROM workflow_laeufe WHERE projekt_id=?1 AND workflow=?2 AND "
                   "zustand='laeuft')");
        s.bind(1, projekt);
        s.bind(2, workflow);
        return s.executeStep() && s.getColumn(0).getInt() != 0;
    } catch (const std::exception&) {
        return false;
    }
}

void starten(db::Datenbank& datenbank, const BeobachtungsDienste& d, const std::string& konto,
             const std::string& projekt, const WorkflowAusloeser& w, std::string_view quelle,
             const std::string& eingabe) {
    {
        auto db = datenbank.sperren();
        if (d.not_aus_aktiv(db.verbindung(), konto))
            return;
    }
    if (auto fehler = d.lauf_starten(konto, projekt, w.name, quelle, eingabe))
        std::fputs(fmt::format("workflow {} ({}): {}\n", w.name, quelle, *fehler).c_str(), stderr);
}

} // namespace

std::string git_stand_lesen(const fs::path& projekt_ordner) {
    const fs::path git = projekt_ordner / ".git";
    std::error_code ec;
    if (!fs::is_directory(git, ec))
        return "";
    auto head = klein_lesen(git / "HEAD");
    if (!head)
        return "";
    std::string kopf = lib::trimmen_unicode(*head);
    std::string stand;
    if (kopf.size() > 4 && kopf.starts_with("ref: ")) {
        const std::string ref = kopf.substr(5);
        // A HEAD written by someone else names no file outside the refs.
        if (!ref.starts_with("refs/") || ref.find("..") != std::string::npos)
            return "";
        if (auto datei = klein_lesen(git / ref)) {
            stand = lib::trimmen_unicode(*datei);
        } else if (auto packed = klein_lesen(git / "packed-refs")) {
            std::string_view rest(*packed);
            while (!rest.empty()) {
                size_t lf = rest.find('\n');
                std::string_view zeile = lib::trimmen(rest.substr(0, lf));
                rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
                if (zeile.ends_with(ref)) {
                    stand = std::string(zeile.substr(0, zeile.find_first_of(" \t")));
                    break;
                }
            }
        }
    } else {
        stand = kopf;
    }
    // Only an object id goes on to the review's git calls.
    return ist_stand(stand) ? stand : "";
}

uint64_t datei_abdruck(const fs::path& ordner, const std::vector<std::string>& muster) {
    std::vector<std::unique_ptr<RE2>> passend;
    for (const auto& m : muster) {
        auto g = glob_uebersetzen(m);
        if (g.index() != 0)
            continue;
        auto re = std::make_unique<RE2>(std::get<0>(g));
        if (re->ok())
            passend.push_back(std::move(re));
    }
    uint64_t h = FNV_START;
    std::error_code ec;
    fs::recursive_directory_iterator it(ordner, fs::directory_options::skip_permission_denied, ec), ende;
    for (; !ec && it != ende; it.increment(ec)) {
        if (uebersprungen(it->path().filename())) {
            if (it->is_directory(ec))
                it.disable_recursion_pending();
            ec.clear();
            continue;
        }
        const std::string rel = pfad_relativieren(ordner, it->path());
        bool trifft = std::any_of(passend.begin(), passend.end(),
                                  [&](const auto& re) { return RE2::FullMatch(rel, *re); });
        if (!trifft)
            continue;
        mischen(h, rel);
        mischen(h, std::string_view("\0", 1));
        std::error_code fehler;
        auto status = it->symlink_status(fehler);
        if (fehler)
            continue;
        uint64_t groesse = fs::is_regular_file(status) ? it->file_size(fehler) : 0;
        auto zeit = it->last_write_time(fehler).time_since_epoch().count();
        mischen(h, std::string_view(reinterpret_cast<const char*>(&groesse), sizeof groesse));
        mischen(h, std::string_view(reinterpret_cast<const char*>(&zeit), sizeof zeit));
    }
    return h;
}

void projekte_beobachten(db::Datenbank& datenbank, const BeobachtungsDienste& d, ProjektBeobachtung& b,
                         std::chrono::steady_clock::time_point jetzt) {
    struct Projekt {
        std::string id, konto, ordner;
        bool review = false;
    };
    std::vector<Projekt> projekte;
    try {
        auto db = datenbank.sperren();
        auto& s = db.sql("SELECT id, konto_id, ordner, review_auto FROM projekte");
        while (s.executeStep())
            projekte.push_back({s.getColumn(0).getString(), s.getColumn(1).getString(),
                                s.getColumn(2).getString(), s.getColumn(3).getInt64() == 1});
    } catch (const std::exception&) {
        return;
    }
    for (const auto& p : projekte) {
        const fs::path ordner = d.arbeitsordner_wurzel(p.konto) / p.ordner;
        std::vector<WorkflowAusloeser> workflows = d.workflows_lesen(ordner);
        if (workflows.empty() && !p.review)
            continue;

        std::string stand = git_stand_lesen(ordner);
        auto alt = b.git_staende.find(p.id);
        const bool neu = alt != b.git_staende.end() && alt->second != stand;
        b.git_staende[p.id] = stand;
        if (neu) {
            if (p.review && !stand.empty() && d.review_starten)
                d.review_starten(p.konto, p.id, ordner, stand);
            for (const auto& w : workflows)
                if (w.push && !laeuft(datenbank, p.id, w.name))
                    starten(datenbank, d, p.konto, p.id, w, "push", "Neuer Stand im Projekt-Git: " + stand);
        }

        for (const auto& w : workflows) {
            if (w.muster.empty())
                continue;
            const uint64_t abdruck = datei_abdruck(ordner, w.muster);
            const bool im_lauf = laeuft(datenbank, p.id, w.name);
            auto [eintrag, erstmals] = b.datei_abdruecke.try_emplace({p.id, w.name});
            auto& e = eintrag->second;
            if (erstmals) {
                e.abdruck = abdruck;
                continue;
            }
            if (e.abdruck != abdruck) {
                e.abdruck = abdruck;
                e.geaendert_seit = im_lauf ? std::nullopt : std::optional(jetzt);
                continue;
            }
            // The files must have been quiet for two seconds.
            if (e.geaendert_seit && !im_lauf && jetzt - *e.geaendert_seit >= std::chrono::seconds(2)) {
                e.geaendert_seit.reset();
                starten(datenbank, d, p.konto, p.id, w, "datei", "Dateien im Projekt wurden geändert.");
            }
        }
    }
}

} // namespace werkzeuge
