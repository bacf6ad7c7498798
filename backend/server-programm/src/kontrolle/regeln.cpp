// Permission rules of an account: the pattern of a rule, the check of a tool call against the rules
// that apply to its run, storing a rule once, and the file state kept for rewinding an answer.
#include "kontrolle/kontrolle.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <unordered_set>

#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "eigen_sh/parser.hpp"
#include "lib/lib.hpp"
#include "werkzeuge/werkzeuge.hpp"

namespace kontrolle {

namespace {

using json = nlohmann::json;

// A word of a command as the shell would see it unexpanded: the texts of its parts.
std::string wort_text(const eigen_sh::Wort& wort) {
    std::string text;
    for (const auto& teil : wort.teile)
        text += teil.text;
    return text;
}

void einfache_sammeln(const eigen_sh::Liste& liste, std::vector<std::string>& aus);

void befehl_sammeln(const eigen_sh::Befehl& befehl, std::vector<std::string>& aus) {
    std::visit(
        [&](const auto& art) {
            using T = std::decay_t<decltype(art)>;
            if constexpr (std::is_same_v<T, eigen_sh::Einfach>) {
                std::string zeile;
                for (const auto& w : art.woerter) {
                    if (!zeile.empty())
                        zeile += ' ';
                    zeile += wort_text(w);
                }
                if (!zeile.empty())
                    aus.push_back(std::move(zeile));
            } else if constexpr (std::is_same_v<T, eigen_sh::Wenn>) {
                for (const auto& [bedingung, rumpf] : art.zweige) {
                    einfache_sammeln(bedingung, aus);
                    einfache_sammeln(rumpf, aus);
                }
                if (art.sonst)
                    einfache_sammeln(*art.sonst, aus);
            } else if constexpr (std::is_same_v<T, eigen_sh::Fuer>) {
                einfache_sammeln(art.rumpf, aus);
            } else if constexpr (std::is_same_v<T, eigen_sh::Solange>) {
                einfache_sammeln(art.bedingung, aus);
                einfache_sammeln(art.rumpf, aus);
            } else if constexpr (std::is_same_v<T, eigen_sh::Fall>) {
                for (const auto& z : art.zweige)
                    einfache_sammeln(z.rumpf, aus);
            } else {
                einfache_sammeln(art.liste, aus);
            }
        },
        befehl.art);
}

void einfache_sammeln(const eigen_sh::Liste& liste, std::vector<std::string>& aus) {
    for (const auto& und_oder : liste) {
        for (const auto& b : und_oder.erste.befehle)
            befehl_sammeln(b, aus);
        for (const auto& teil : und_oder.weitere)
            for (const auto& b : teil.pipeline.befehle)
                befehl_sammeln(b, aus);
    }
}

} // namespace

std::string haupt_argument(std::string_view name, const json& args) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 11> SCHLUESSEL{{
        {"glob", "muster"},
        {"grep", "muster"},
        {"shell", "befehl"},
        {"lesen", "pfad"},
        {"liste", "pfad"},
        {"aendern", "pfad"},
        {"schreiben", "pfad"},
        {"websuche", "frage"},
        {"seite_lesen", "url"},
        {"bild_erzeugen", "datei"},
        {"helfer_beauftragen", "helfer"},
    }};
    if (!args.is_object())
        return {};
    for (const auto& [werkzeug, schluessel] : SCHLUESSEL)
        if (werkzeug == name) {
            auto it = args.find(schluessel);
            return it != args.end() && it->is_string() ? it->get<std::string>() : std::string{};
        }
    return {};
}

bool pfad_werkzeug(std::string_view name) {
    return name == "lesen" || name == "liste" || name == "aendern" || name == "schreiben" ||
           name == "bild_erzeugen";
}

std::vector<std::string> einfache_befehle(const std::string& text) {
    std::vector<std::string> aus;
    auto liste = eigen_sh::parser::skript_parsen(text);
    if (liste.ok())
        einfache_sammeln(*liste.wert, aus);
    return aus;
}

namespace {

// Tool names that stand for a catalogue name.
constexpr std::array<std::pair<std::string_view, std::string_view>, 9> ALIASE{{
    {"bash", "shell"},
    {"befehl", "shell"},
    {"powershell", "shell"},
    {"edit", "aendern"},
    {"multiedit", "aendern"},
    {"read", "lesen"},
    {"write", "schreiben"},
    {"webfetch", "seite_lesen"},
    {"websearch", "websuche"},
}};

// Tools a rule may name that are not catalogue entries.
constexpr std::array<std::string_view, 7> WEITERE_NAMEN{
    "merken", "vergessen", "plan_lesen", "plan_setzen", "skill_laden", "engine_stand", "engine_steuern"};

bool name_bekannt(std::string_view name) {
    // The catalogue is fixed in the program; its names are looked up at every parse, so they are
    // gathered once.
    static const std::unordered_set<std::string> katalog = [] {
        std::unordered_set<std::string> namen;
        for (const auto& e : werkzeuge::katalog_bauen())
            namen.emplace(e.name);
        return namen;
    }();
    if (name == "*" || (name.size() >= 6 && name.starts_with("mcp__")))
        return true;
    for (auto n : WEITERE_NAMEN)
        if (n == name)
            return true;
    return katalog.count(std::string(name)) > 0;
}

bool werkzeug_passt(std::string_view werkzeug, std::string_view name) {
    return werkzeug == "*" ||
           (werkzeug.size() >= 6 && werkzeug.starts_with("mcp__") && werkzeug.back() == '*' &&
            name.starts_with(werkzeug.substr(0, werkzeug.size() - 1))) ||
           werkzeug == name;
}

// The argument pattern of a plain-text tool: "*" for any characters, line breaks included, all else
// literal, case ignored, the whole text.
bool text_passt(std::string_view muster, std::string_view text) {
    std::string ausdruck = "(?is)^";
    size_t start = 0;
    while (true) {
        const size_t stern = muster.find('*', start);
        ausdruck += RE2::QuoteMeta(muster.substr(start, stern - start));
        if (stern == std::string_view::npos)
            break;
        ausdruck += ".*";
        start = stern + 1;
    }
    ausdruck += "$";
    RE2 re(ausdruck, RE2::Quiet);
    return re.ok() && RE2::FullMatch(text, re);
}

// A path as the argument of a path tool is compared: "\" as "/", without leading "./".
std::string pfad_text(std::string_view roh) {
    std::string text = lib::trimmen_unicode(roh);
    std::replace(text.begin(), text.end(), '\\', '/');
    while (text.starts_with("./"))
        text.erase(0, 2);
    return text;
}

// The path with "." and ".." folded as the file tools resolve it; none when ".." leaves the folder
// it starts from.
std::optional<std::string> pfad_falten(const std::string& text) {
    std::string aus = std::filesystem::path(text).lexically_normal().generic_string();
    if (aus == ".." || aus.starts_with("../"))
        return std::nullopt;
    if (aus == ".")
        aus.clear();
    return aus;
}

// The account's rules that apply to the run, in the order they were stored; none on a failure.
std::optional<std::vector<Regel>> regeln_lesen(db::Datenbank::Sperre& db, const std::string& konto_id,
                                               const std::optional<std::string>& projekt_id,
                                               const std::optional<std::string>& chat_id) {
    std::vector<Regel> regeln;
    try {
        auto& s = db.sql("SELECT art, muster FROM rechte_regeln WHERE konto_id=?1 AND (bereich='konto' OR "
                         "(bereich='projekt' AND ziel=?2) OR (bereich='chat' AND ziel=?3))");
        s.bind(1, konto_id);
        db::binden(s, 2, projekt_id);
        db::binden(s, 3, chat_id);
        while (s.executeStep())
            regeln.push_back({s.getColumn(0).getString(), s.getColumn(1).getString()});
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return regeln;
}

} // namespace

std::variant<MusterTeile, std::string> muster_zerlegen(std::string_view muster_roh) {
    using Aus = std::variant<MusterTeile, std::string>;
    const std::string muster = lib::trimmen_unicode(muster_roh);
    const size_t zeichen = lib::zeichen_zaehlen(muster);
    if (zeichen == 0 || zeichen > 300)
        return Aus(std::in_place_index<1>, "Muster fehlt oder ist zu lang.");
    MusterTeile teile;
    std::string_view name = muster;
    if (auto auf = muster.find('('); auf != std::string::npos) {
        if (muster.back() != ')')
            return Aus(std::in_place_index<1>, "Klammer schließt nicht: Form werkzeug(muster).");
        name = std::string_view(muster).substr(0, auf);
        std::string argument =
            lib::trimmen_unicode(std::string_view(muster).substr(auf + 1, muster.size() - auf - 2));
        if (!argument.empty())
            teile.argument = std::move(argument);
    }
    teile.werkzeug = lib::klein_unicode(lib::trimmen_unicode(name));
    for (const auto& [geschrieben, wird] : ALIASE)
        if (teile.werkzeug == geschrieben) {
            teile.werkzeug = wird;
            break;
        }
    if (!name_bekannt(teile.werkzeug))
        return Aus(std::in_place_index<1>, fmt::format("Werkzeug „{}“ gibt es nicht.", teile.werkzeug));
    return Aus(std::in_place_index<0>, std::move(teile));
}

bool muster_passt(std::string_view muster, std::string_view name, const json& args,
                  const std::vector<std::string>& pfade, Abgleich abgleich) {
    auto zerlegt = muster_zerlegen(muster);
    auto* m = std::get_if<MusterTeile>(&zerlegt);
    if (!m || !werkzeug_passt(m->werkzeug, name))
        return false;
    if (!m->argument)
        return true;
    const bool allein = abgleich == Abgleich::erlauben;
    const std::string argument = haupt_argument(name, args);
    if (pfad_werkzeug(name)) {
        auto ausdruck = werkzeuge::glob_uebersetzen(*m->argument);
        if (ausdruck.index() != 0)
            return false;
        RE2 re(std::get<0>(ausdruck), RE2::Quiet);
        if (!re.ok())
            return false;
        const std::string text = pfad_text(argument);
        // Allowing goes by the file the tool will touch: "src/../config.json" is config.json.
        // Refusing and asking also take the text as written.
        if (!allein && RE2::FullMatch(text, re))
            return true;
        if (auto gefaltet = pfad_falten(text); gefaltet && RE2::FullMatch(*gefaltet, re))
            return true;
        for (const auto& p : pfade)
            if (RE2::FullMatch(p, re))
                return true;
        return false;
    }
    const std::string text = lib::trimmen_unicode(argument);
    if (text_passt(*m->argument, text))
        return true;
    // Refusing and asking also reach every simple command of a shell text ("ls; rm x" meets
    // "shell(rm *)"); allowing never does, or "rm x; git status" would pass as "shell(git *)".
    if (!allein && name == "shell")
        for (const auto& befehl : einfache_befehle(text))
            if (text_passt(*m->argument, befehl))
                return true;
    return false;
}

std::optional<Regel> regeln_pruefen(db::Datenbank::Sperre& db, const std::string& konto_id,
                                    const std::optional<std::string>& projekt_id,
                                    const std::optional<std::string>& chat_id, std::string_view name,
                                    const json& args, const std::vector<std::string>& pfade) {
    auto regeln = regeln_lesen(db, konto_id, projekt_id, chat_id);
    if (!regeln)
        return std::nullopt;
    for (std::string_view art : {"verbieten", "fragen", "erlauben"})
        for (const auto& r : *regeln)
            if (r.art == art && muster_passt(r.muster, name, args, pfade,
                                             art == "erlauben" ? Abgleich::erlauben : Abgleich::weit))
                return r;
    return std::nullopt;
}

std::vector<std::string> shell_verbote(db::Datenbank::Sperre& db, const std::string& konto_id,
                                       const std::optional<std::string>& projekt_id,
                                       const std::optional<std::string>& chat_id) {
    std::vector<std::string> aus;
    for (auto& r : regeln_lesen(db, konto_id, projekt_id, chat_id).value_or(std::vector<Regel>{})) {
        if (r.art != "verbieten")
            continue;
        auto zerlegt = muster_zerlegen(r.muster);
        auto* m = std::get_if<MusterTeile>(&zerlegt);
        if (m && m->argument && werkzeug_passt(m->werkzeug, "shell"))
            aus.push_back(std::move(r.muster));
    }
    return aus;
}

std::optional<std::string> shell_verbot_finden(const std::vector<std::string>& muster,
                                               const std::vector<std::string>& woerter) {
    if (woerter.empty())
        return std::nullopt;
    std::string zeile, kurz;
    for (const auto& w : woerter) {
        if (!zeile.empty())
            zeile += ' ';
        zeile += w;
    }
    // A program named by its path is the program: /bin/rm counts as rm.
    if (auto s = woerter[0].rfind('/'); s != std::string::npos && s + 1 < woerter[0].size())
        kurz = zeile.substr(s + 1);
    for (const auto& m : muster) {
        auto zerlegt = muster_zerlegen(m);
        auto* z = std::get_if<MusterTeile>(&zerlegt);
        if (!z || !z->argument)
            continue;
        if (text_passt(*z->argument, zeile) || (!kurz.empty() && text_passt(*z->argument, kurz)))
            return m;
    }
    return std::nullopt;
}

namespace {

std::string regel_einfuegen(db::Datenbank::Sperre& db, const std::string& konto_id,
                            const std::string& bereich, const std::optional<std::string>& ziel,
                            const std::string& art, const std::string& muster) {
    const std::string id = lib::zufall_kennung(8);
    auto& e = db.sql("INSERT INTO rechte_regeln(id, konto_id, bereich, ziel, art, muster, erstellt_at) "
                     "VALUES (?1,?2,?3,?4,?5,?6,?7)");
    e.bind(1, id);
    e.bind(2, konto_id);
    e.bind(3, bereich);
    db::binden(e, 4, ziel);
    e.bind(5, art);
    e.bind(6, muster);
    e.bind(7, lib::jetzt_text());
    e.exec();
    return id;
}

} // namespace

std::string regel_anlegen(db::Datenbank::Sperre& db, const std::string& konto_id, const std::string& bereich,
                          const std::optional<std::string>& ziel, const std::string& art,
                          const std::string& muster_roh) {
    const std::string muster = lib::trimmen_unicode(muster_roh);
    auto& s = db.sql("SELECT id FROM rechte_regeln WHERE konto_id=?1 AND bereich=?2 AND "
                     "COALESCE(ziel,'')=COALESCE(?3,'') AND art=?4 AND muster=?5");
    s.bind(1, konto_id);
    s.bind(2, bereich);
    db::binden(s, 3, ziel);
    s.bind(4, art);
    s.bind(5, muster);
    if (s.executeStep())
        return s.getColumn(0).getString();
    return regel_einfuegen(db, konto_id, bereich, ziel, art, muster);
}

void neue_chat_regeln_anlegen(db::Datenbank::Sperre& db, const std::string& konto_id,
                              const std::string& chat_id, const std::string& art,
                              const std::vector<std::string>& muster) {
    for (const auto& m : muster)
        regel_einfuegen(db, konto_id, "chat", chat_id, art, lib::trimmen_unicode(m));
}

namespace {

// Whether `dazu` more bytes still fit the chat's states; a failed query lets them in.
bool chat_hat_platz(db::Datenbank::Sperre& db, const std::string& chat_id, uint64_t dazu) {
    try {
        auto& s = db.sql("SELECT COALESCE(SUM(length(inhalt)), 0) FROM datei_staende WHERE chat_id=?1");
        s.bind(1, chat_id);
        if (!s.executeStep())
            return true;
        return static_cast<uint64_t>(s.getColumn(0).getInt64()) + dazu <= STAND_CHAT_MAX;
    } catch (const std::exception&) {
        return true;
    }
}

} // namespace

StandMerken datei_stand_merken(db::Datenbank& datenbank, const std::string& chat_id,
                               const std::string& nachricht_id, const std::filesystem::path& ordner,
                               const std::filesystem::path& voll) {
    const std::string voll_text = voll.string();
    std::error_code ec;
    const bool datei = std::filesystem::is_regular_file(voll, ec);
    const uint64_t groesse = datei ? std::filesystem::file_size(voll, ec) : 0;
    {
        // The first state of the answer stays; the file need not be read again.
        auto db = datenbank.sperren();
        if (datei_stand_gemerkt(db, nachricht_id, voll_text))
            return StandMerken::gemerkt;
        if (datei && !ec && groesse > STAND_DATEI_MAX)
            return StandMerken::datei_zu_gross;
        if (datei && !ec && !chat_hat_platz(db, chat_id, groesse))
            return StandMerken::chat_voll;
    }
    // Read with no lock held; a file that is there but cannot be read must not count as missing,
    // or a rewind would delete it.
    std::optional<std::string> inhalt;
    if (datei) {
        inhalt = lib::datei_lesen(voll);
        if (!inhalt)
            return StandMerken::unlesbar;
    }
    auto rel = voll.lexically_relative(ordner);
    std::string pfad = !rel.empty() && *rel.begin() != ".." ? rel.generic_string() : voll.generic_string();
    std::replace(pfad.begin(), pfad.end(), '\\', '/');
    auto db = datenbank.sperren();
    return datei_stand_merken(db, chat_id, nachricht_id, pfad, voll_text, inhalt);
}

StandMerken datei_stand_merken(db::Datenbank::Sperre& db, const std::string& chat_id,
                               const std::string& nachricht_id, const std::string& pfad,
                               const std::string& voll, const std::optional<std::string>& inhalt) {
    if (inhalt && inhalt->size() > STAND_DATEI_MAX)
        return StandMerken::datei_zu_gross;
    if (inhalt && !datei_stand_gemerkt(db, nachricht_id, voll) &&
        !chat_hat_platz(db, chat_id, inhalt->size()))
        return StandMerken::chat_voll;
    try {
        auto& s = db.sql("INSERT OR IGNORE INTO datei_staende(chat_id, nachricht_id, pfad, voll, inhalt, ts) "
                         "VALUES (?1,?2,?3,?4,?5,?6)");
        s.bind(1, chat_id);
        s.bind(2, nachricht_id);
        s.bind(3, pfad);
        s.bind(4, voll);
        if (inhalt)
            s.bind(5, inhalt->data(), static_cast<int>(inhalt->size()));
        else
            s.bind(5);
        s.bind(6, lib::jetzt_text());
        s.exec();
    } catch (const std::exception&) {
    }
    return StandMerken::gemerkt;
}

std::optional<std::string> stand_hinweis(StandMerken stand, std::string_view pfad) {
    if (stand == StandMerken::datei_zu_gross)
        return fmt::format("Hinweis: Diese Änderung an {} lässt sich nicht zurückspulen, denn die Datei ist "
                           "größer als {} MiB.",
                           pfad, STAND_DATEI_MAX >> 20);
    if (stand == StandMerken::chat_voll)
        return fmt::format(
            "Hinweis: Diese Änderung an {} lässt sich nicht zurückspulen, denn die gespeicherten "
            "Stände dieses Chats haben ihre Grenze von {} MiB erreicht.",
            pfad, STAND_CHAT_MAX >> 20);
    if (stand == StandMerken::unlesbar)
        return fmt::format("Hinweis: Diese Änderung an {} lässt sich nicht zurückspulen, denn die Datei ließ "
                           "sich vorher nicht lesen.",
                           pfad);
    return std::nullopt;
}

bool datei_stand_gemerkt(db::Datenbank::Sperre& db, const std::string& nachricht_id,
                         const std::string& voll) {
    try {
        auto& s = db.sql("SELECT 1 FROM datei_staende WHERE nachricht_id=?1 AND voll=?2");
        s.bind(1, nachricht_id);
        s.bind(2, voll);
        return s.executeStep();
    } catch (const std::exception&) {
        return false;
    }
}

} // namespace kontrolle
