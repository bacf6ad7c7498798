// Rewinding a chat with its files and discarding a project's agent changes with a one-step undo.
//
// No database lock is held while a file is read or written: the concerned chats are first claimed
// in the registry of running answers (so no answer starts in them meanwhile), the rows are read, the
// files are written with no lock held, and the rows are then deleted and the audit row written in
// one transaction.
#include "kontrolle/rueck.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <system_error>
#include <unordered_set>

#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ereignisse/ereignisse.hpp"
#include "lib/lib.hpp"
#include "modelle/modelle.hpp"
#include "verwaltung/verwaltung.hpp"
#include "zugang/zugang.hpp"

namespace kontrolle {

namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// One saved state of a file: a row of datei_staende or of vorschau_rueck.
struct Stand {
    int64_t id = 0;
    std::string pfad, voll;
    std::optional<std::string> inhalt; // none: the file did not exist
};

std::optional<std::string> blob(const SQLite::Column& spalte) {
    if (spalte.isNull())
        return std::nullopt;
    return std::string(static_cast<const char*>(spalte.getBlob()), static_cast<size_t>(spalte.getBytes()));
}

lib::Fehler datei_fehler(const std::string& pfad, const std::string& text) {
    return lib::Fehler(500, "datei_fehler", fmt::format("{}: {}", pfad, text));
}

std::string os_text(int fehler) {
    return std::error_code(fehler, std::system_category()).message();
}

// Closes a descriptor when it goes out of scope.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0)
            ::close(fd);
    }
};

// The current content of a file: none when nothing is there; an error text when something is there
// that cannot be read (then it must not count as missing, or a restore would delete it).
std::variant<std::optional<std::string>, std::string> jetzt_lesen(const std::string& voll) {
    using Aus = std::variant<std::optional<std::string>, std::string>;
    std::error_code ec;
    const auto status = fs::symlink_status(voll, ec);
    if (ec || status.type() == fs::file_type::not_found)
        return Aus(std::in_place_index<0>, std::nullopt);
    // A folder opens but gives no bytes: it fails here as well.
    auto inhalt = lib::datei_lesen(voll);
    if (!inhalt)
        return Aus(std::in_place_index<1>, "Datei lässt sich nicht lesen.");
    return Aus(std::in_place_index<0>, std::move(inhalt));
}

// Writes one saved state back: deletes the file when the state has no content, else writes the
// bytes through a temporary file that then takes the file's place. The path is resolved anew below
// the account's current work root, folder by folder without following a link, so a folder swapped
// for a link since the state was kept is never written through. The error text, or none.
std::optional<std::string> zurueckschreiben(const fs::path& wurzel, const Stand& stand) {
    const fs::path voll = fs::path(stand.voll).lexically_normal();
    const fs::path rel = voll.lexically_relative(wurzel.lexically_normal());
    if (!voll.is_absolute() || rel.empty() || *rel.begin() == ".." || *rel.begin() == "." ||
        !rel.has_filename())
        return "liegt nicht mehr im Arbeitsordner.";
    Fd ordner(::open(wurzel.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (ordner.fd < 0) {
        if (!stand.inhalt && errno == ENOENT)
            return std::nullopt; // nothing there to delete
        std::error_code ec;
        fs::create_directories(wurzel, ec);
        if (ec)
            return ec.message();
        ordner.fd = ::open(wurzel.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (ordner.fd < 0)
            return os_text(errno);
    }
    for (const auto& teil : rel.parent_path()) {
        const std::string name = teil.string();
        int naechster = ::openat(ordner.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (naechster < 0 && errno == ENOENT) {
            if (!stand.inhalt)
                return std::nullopt; // the folder is gone, and the file with it
            if (::mkdirat(ordner.fd, name.c_str(), 0755) != 0 && errno != EEXIST)
                return os_text(errno);
            naechster = ::openat(ordner.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        if (naechster < 0) {
            if (errno == ELOOP || errno == ENOTDIR) {
                struct stat st {};
                if (::fstatat(ordner.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
                    return fmt::format("Der Ordner {} ist jetzt ein Link; dort wird nichts geschrieben.",
                                       name);
            }
            return os_text(errno);
        }
        ::close(ordner.fd);
        ordner.fd = naechster;
    }
    const std::string name = rel.filename().string();
    if (!stand.inhalt) {
        if (::unlinkat(ordner.fd, name.c_str(), 0) != 0 && errno != ENOENT)
            return os_text(errno);
        return std::nullopt;
    }
    const std::string temp = fmt::format(".{}.{}.zurueck", name, lib::zufall_kennung(6));
    Fd datei(::openat(ordner.fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (datei.fd < 0)
        return os_text(errno);
    if (const int fehler = lib::alles_schreiben(datei.fd, *stand.inhalt)) {
        ::unlinkat(ordner.fd, temp.c_str(), 0);
        return os_text(fehler);
    }
    if (::renameat(ordner.fd, temp.c_str(), ordner.fd, name.c_str()) != 0) {
        const int fehler = errno;
        ::unlinkat(ordner.fd, temp.c_str(), 0);
        return os_text(fehler);
    }
    return std::nullopt;
}

// A file that lies on a worker node was kept under a "node:" name; it cannot be written back from
// this server.
bool auf_knoten(const Stand& stand) {
    return stand.voll.starts_with("node:");
}

// The time of the account's own user message in the chat; 404 otherwise.
std::string nutzer_nachricht_zeit(db::Datenbank::Sperre& db, const std::string& konto_id,
                                  const std::string& chat_id, const std::string& nachricht_id) {
    auto& s = db.sql("SELECT n.ts FROM nachrichten n JOIN chats c ON c.id=n.chat_id WHERE n.id=?1 AND "
                     "n.chat_id=?2 AND c.konto_id=?3 AND n.rolle='nutzer'");
    s.bind(1, nachricht_id);
    s.bind(2, chat_id);
    s.bind(3, konto_id);
    if (!s.executeStep())
        throw lib::fehler_nicht_gefunden();
    return s.getColumn(0).getString();
}

// The chat's states whose answer lies at or after the time, once per file: its state before the
// first change since then, in the order the files were first changed.
std::vector<Stand> staende_seit(db::Datenbank::Sperre& db, const std::string& chat_id,
                                const std::string& ts) {
    auto& s = db.sql("SELECT d.id, d.pfad, d.voll, d.inhalt FROM datei_staende d JOIN nachrichten n ON "
                     "n.id=d.nachricht_id WHERE d.chat_id=?1 AND n.ts>=?2 ORDER BY d.id");
    s.bind(1, chat_id);
    s.bind(2, ts);
    std::vector<Stand> aus;
    std::unordered_set<std::string> gesehen;
    while (s.executeStep()) {
        Stand st{s.getColumn(0).getInt64(), s.getColumn(1).getString(), s.getColumn(2).getString(),
                 blob(s.getColumn(3))};
        if (!auf_knoten(st) && gesehen.insert(st.voll).second)
            aus.push_back(std::move(st));
    }
    return aus;
}

json inhalt_als_text(const std::optional<std::string>& inhalt) {
    if (!inhalt)
        return nullptr;
    return lib::zeichen_anfang(modelle::utf8_ersetzen(*inhalt), 20000);
}

// The claims on chats in the registry of running answers, released together.
using Vormerkungen = std::vector<ereignisse::Laufregister::Vormerkung>;

// Claims the chat, or 409 while an answer runs in it (or another send holds it).
void vormerken(ereignisse::ServerZustand& zustand, const std::string& chat_id, Vormerkungen& halter,
               const char* text) {
    auto v = zustand.laeufe->vormerken(chat_id);
    if (!v)
        throw lib::Fehler(409, "chat_laeuft", text);
    halter.push_back(std::move(*v));
}

void audit(db::Datenbank::Sperre& db, const std::string& konto_id, std::string_view aktion,
           const std::string& ziel) {
    verwaltung::protokollieren(db.verbindung(), std::nullopt, konto_id, aktion, ziel, std::nullopt);
}

// --- chat rewind ---

http::Antwort zurueck_vorschau(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    const auto wer = sitzung::sitzung_pruefen(anfrage, zustand);
    const std::string& chat_id = anfrage.param("id");
    std::vector<Stand> staende;
    int64_t nachrichten = 0;
    {
        auto db = zustand.db();
        const std::string ts = nutzer_nachricht_zeit(db, wer.konto.id, chat_id, anfrage.param("nachricht"));
        staende = staende_seit(db, chat_id, ts);
        auto& s = db.sql("SELECT COUNT(*) FROM nachrichten WHERE chat_id=?1 AND ts>=?2");
        s.bind(1, chat_id);
        s.bind(2, ts);
        if (s.executeStep())
            nachrichten = s.getColumn(0).getInt64();
    }
    json dateien = json::array();
    for (const auto& st : staende) {
        auto gelesen = jetzt_lesen(st.voll);
        const std::optional<std::string> jetzt =
            gelesen.index() == 0 ? std::get<0>(std::move(gelesen)) : std::optional<std::string>();
        dateien.push_back(json{{"danach", inhalt_als_text(st.inhalt)},
                               {"gleich", jetzt == st.inhalt},
                               {"jetzt", inhalt_als_text(jetzt)},
                               {"pfad", st.pfad}});
    }
    return http::Antwort::json(json{{"dateien", std::move(dateien)}, {"nachrichten", nachrichten}});
}

http::Antwort zurueckspulen(const Dienste& dienste, http::Anfrage& anfrage,
                            ereignisse::ServerZustand& zustand) {
    const auto wer = sitzung::sitzung_pruefen(anfrage, zustand);
    const std::string& chat_id = anfrage.param("id");
    const json koerper = lib::record_lesen(http::json_koerper(anfrage), {"nachricht_id", "art"});
    const std::string nachricht_id = lib::text_feld(koerper, "nachricht_id");
    const std::string art = lib::text_feld(koerper, "art");
    if (art != "chat" && art != "dateien" && art != "beides")
        throw lib::fehler_ungueltig("art_ungueltig", "Art: beides, chat oder dateien.");
    const bool dateien_zurueck = art != "chat", chat_zurueck = art != "dateien";
    Vormerkungen halter;
    vormerken(zustand, chat_id, halter, "In diesem Chat läuft gerade eine Antwort.");

    std::string ts;
    std::vector<Stand> staende;
    {
        auto db = zustand.db();
        ts = nutzer_nachricht_zeit(db, wer.konto.id, chat_id, nachricht_id);
        if (dateien_zurueck)
            staende = staende_seit(db, chat_id, ts);
    }
    json dateien = json::array();
    if (!staende.empty()) {
        const fs::path wurzel = dienste.arbeitswurzel(zustand, wer.konto.id);
        for (const auto& st : staende) {
            if (auto fehler = zurueckschreiben(wurzel, st))
                throw datei_fehler(st.pfad, *fehler);
            dateien.push_back(st.pfad);
        }
    }
    int64_t weg = 0;
    {
        auto db = zustand.db();
        db::Transaktion t(db.verbindung());
        if (dateien_zurueck) {
            auto& s = db.sql("DELETE FROM datei_staende WHERE chat_id=?1 AND nachricht_id IN (SELECT id FROM "
                             "nachrichten WHERE chat_id=?1 AND ts>=?2)");
            s.bind(1, chat_id);
            s.bind(2, ts);
            s.exec();
        }
        if (chat_zurueck) {
            auto& s = db.sql("DELETE FROM nachrichten WHERE chat_id=?1 AND ts>=?2");
            s.bind(1, chat_id);
            s.bind(2, ts);
            weg = s.exec();
        }
        audit(db, wer.konto.id, "zurueckspulen", art);
        t.commit();
    }
    if (chat_zurueck)
        ereignisse::senden(zustand, wer.konto.id, json{{"art", "chats"}, {"chat", chat_id}});
    return http::Antwort::json(json{{"dateien", std::move(dateien)}, {"nachrichten_weg", weg}, {"ok", true}});
}

// --- project discard and undo ---

constexpr const char* PROJEKT_LAEUFT =
    "Ein Agent dieses Projekts arbeitet gerade – erst stoppen oder warten.";

std::vector<std::string> projekt_chats(db::Datenbank::Sperre& db, const std::string& projekt_id,
                                       const std::string& konto_id) {
    auto& s =
        db.sql("SELECT chat_id FROM agenten WHERE projekt_id=?1 AND konto_id=?2 AND chat_id IS NOT NULL");
    s.bind(1, projekt_id);
    s.bind(2, konto_id);
    std::vector<std::string> chats;
    while (s.executeStep())
        chats.push_back(s.getColumn(0).getString());
    return chats;
}

// Checks the project, claims the chats of its agents and then runs `lesen` under the database lock
// in the same hold as the last look at the chats, so no agent chat of the project can start an
// answer between the claim and the file work. The registry is never asked while the database lock
// is held: a chat added meanwhile is claimed after the lock is given back, and the look repeated.
template <class Lesen>
void projekt_vormerken(ereignisse::ServerZustand& zustand, const std::string& projekt_id,
                       const std::string& konto_id, Vormerkungen& halter, Lesen&& lesen) {
    std::set<std::string> gemerkt;
    while (true) {
        std::vector<std::string> fehlen;
        {
            auto db = zustand.db();
            auto& s = db.sql("SELECT EXISTS(SELECT 1 FROM projekte WHERE id=?1 AND konto_id=?2)");
            s.bind(1, projekt_id);
            s.bind(2, konto_id);
            if (!s.executeStep() || s.getColumn(0).getInt() == 0)
                throw lib::fehler_nicht_gefunden();
            for (auto& c : projekt_chats(db, projekt_id, konto_id))
                if (!gemerkt.count(c))
                    fehlen.push_back(std::move(c));
            if (fehlen.empty()) {
                lesen(db);
                return;
            }
        }
        for (const auto& c : fehlen) {
            vormerken(zustand, c, halter, PROJEKT_LAEUFT);
            gemerkt.insert(c);
        }
    }
}

void generation_schreiben(db::Datenbank::Sperre& db, const std::string& projekt_id,
                          const std::string& konto_id, const std::vector<Stand>& generation) {
    auto& weg = db.sql("DELETE FROM vorschau_rueck WHERE projekt_id=?1 AND konto_id=?2");
    weg.bind(1, projekt_id);
    weg.bind(2, konto_id);
    weg.exec();
    const std::string jetzt = lib::jetzt_text();
    for (const auto& g : generation) {
        auto& s = db.sql("INSERT INTO vorschau_rueck(projekt_id, konto_id, pfad, voll, inhalt, ts) VALUES "
                         "(?1,?2,?3,?4,?5,?6)");
        s.bind(1, projekt_id);
        s.bind(2, konto_id);
        s.bind(3, g.pfad);
        s.bind(4, g.voll);
        if (g.inhalt)
            s.bind(5, g.inhalt->data(), static_cast<int>(g.inhalt->size()));
        else
            s.bind(5);
        s.bind(6, jetzt);
        s.exec();
    }
}

http::Antwort verwerfen(const Dienste& dienste, http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    const auto wer = sitzung::sitzung_pruefen(anfrage, zustand);
    const std::string& projekt_id = anfrage.param("id");
    const json koerper = lib::record_lesen(http::json_koerper(anfrage), {"seit"});
    const std::string seit_text = lib::text_feld(koerper, "seit");
    // The states keep their time as UTC text with milliseconds; any other form of the same moment
    // (an offset, "t", no fraction) is written that way first, so the text comparison is a time one.
    const auto seit_ms = lib::rfc3339_ms(seit_text);
    if (!seit_ms)
        throw lib::fehler_ungueltig("seit_ungueltig", "Zeitpunkt fehlt.");
    const std::string seit = lib::zeit_text_aus_ms(*seit_ms);

    Vormerkungen halter;
    std::vector<Stand> zeilen;
    projekt_vormerken(zustand, projekt_id, wer.konto.id, halter, [&](db::Datenbank::Sperre& db) {
        auto& s = db.sql("SELECT d.id, d.pfad, d.voll, d.inhalt FROM datei_staende d JOIN agenten g ON "
                         "g.chat_id=d.chat_id WHERE g.projekt_id=?1 AND g.konto_id=?2 AND d.ts>=?3 ORDER BY "
                         "d.ts, d.id");
        s.bind(1, projekt_id);
        s.bind(2, wer.konto.id);
        s.bind(3, seit);
        while (s.executeStep())
            zeilen.push_back({s.getColumn(0).getInt64(), s.getColumn(1).getString(),
                              s.getColumn(2).getString(), blob(s.getColumn(3))});
    });

    const fs::path wurzel = dienste.arbeitswurzel(zustand, wer.konto.id);
    std::vector<Stand> generation;
    json dateien = json::array();
    std::unordered_set<std::string> erledigt;
    std::optional<lib::Fehler> fehler;
    for (const auto& z : zeilen) {
        if (auf_knoten(z) || !erledigt.insert(z.voll).second)
            continue;
        auto jetzt = jetzt_lesen(z.voll);
        if (jetzt.index() == 1) {
            fehler = datei_fehler(z.pfad, std::get<1>(jetzt));
            break;
        }
        generation.push_back({0, z.pfad, z.voll, std::get<0>(std::move(jetzt))});
        if (auto f = zurueckschreiben(wurzel, z)) {
            fehler = datei_fehler(z.pfad, *f);
            break;
        }
        dateien.push_back(z.pfad);
    }

    auto db = zustand.db();
    db::Transaktion t(db.verbindung());
    // Also after a failure the generation holds what the files were before this discard touched
    // them, so what was written back can be undone; the states stay for another try.
    generation_schreiben(db, projekt_id, wer.konto.id, generation);
    if (fehler) {
        t.commit();
        throw *fehler;
    }
    for (const auto& z : zeilen) {
        auto& s = db.sql("DELETE FROM datei_staende WHERE id=?1");
        s.bind(1, z.id);
        s.exec();
    }
    audit(db, wer.konto.id, "verwerfen", projekt_id);
    t.commit();
    return http::Antwort::json(json{{"dateien", std::move(dateien)}, {"ok", true}});
}

http::Antwort rueckgaengig(const Dienste& dienste, http::Anfrage& anfrage,
                           ereignisse::ServerZustand& zustand) {
    const auto wer = sitzung::sitzung_pruefen(anfrage, zustand);
    const std::string& projekt_id = anfrage.param("id");
    Vormerkungen halter;
    std::vector<Stand> generation;
    projekt_vormerken(zustand, projekt_id, wer.konto.id, halter, [&](db::Datenbank::Sperre& db) {
        auto& s =
            db.sql("SELECT id, pfad, voll, inhalt FROM vorschau_rueck WHERE projekt_id=?1 AND konto_id=?2 "
                   "ORDER BY id");
        s.bind(1, projekt_id);
        s.bind(2, wer.konto.id);
        while (s.executeStep())
            generation.push_back({s.getColumn(0).getInt64(), s.getColumn(1).getString(),
                                  s.getColumn(2).getString(), blob(s.getColumn(3))});
    });
    if (generation.empty())
        throw lib::Fehler(404, "nichts_zurueck", "Nichts zum Rückgängigmachen.");
    const fs::path wurzel = dienste.arbeitswurzel(zustand, wer.konto.id);
    json dateien = json::array();
    for (const auto& g : generation) {
        if (auto f = zurueckschreiben(wurzel, g))
            throw datei_fehler(g.pfad, *f);
        dateien.push_back(g.pfad);
    }
    auto db = zustand.db();
    db::Transaktion t(db.verbindung());
    auto& s = db.sql("DELETE FROM vorschau_rueck WHERE projekt_id=?1 AND konto_id=?2");
    s.bind(1, projekt_id);
    s.bind(2, wer.konto.id);
    s.exec();
    audit(db, wer.konto.id, "vorschau_rueckgaengig", projekt_id);
    t.commit();
    return http::Antwort::json(json{{"dateien", std::move(dateien)}, {"ok", true}});
}

} // namespace

void rueck_routen(http::Router& router, const std::shared_ptr<const Dienste>& dienste) {
    router.route("GET", "/api/v1/chats/{id}/zurueck/{nachricht}", zurueck_vorschau, {.blockierend = true});
    router.route(
        "POST", "/api/v1/chats/{id}/zurueck",
        [dienste](http::Anfrage& a, ereignisse::ServerZustand& z) { return zurueckspulen(*dienste, a, z); },
        {.blockierend = true});
    router.route(
        "POST", "/api/v1/projekte/{id}/verwerfen",
        [dienste](http::Anfrage& a, ereignisse::ServerZustand& z) { return verwerfen(*dienste, a, z); },
        {.blockierend = true});
    router.route(
        "POST", "/api/v1/projekte/{id}/rueckgaengig",
        [dienste](http::Anfrage& a, ereignisse::ServerZustand& z) { return rueckgaengig(*dienste, a, z); },
        {.blockierend = true});
}

} // namespace kontrolle
