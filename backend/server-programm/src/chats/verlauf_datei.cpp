// History files: the mirror of chats into JSON lines in the workspace and back.
#include "chats/verlauf_datei.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <variant>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "lib/lib.hpp"

namespace verlauf_datei {

namespace fs = std::filesystem;
using nlohmann::json;
using Sperre = db::Datenbank::Sperre;

namespace {

constexpr size_t STAPEL = 2000;
constexpr uintmax_t EINLESEN_MAX = uintmax_t(64) << 20;
constexpr auto TAKT = std::chrono::milliseconds(300);

// Process-wide: the workspace of the started mirror, the lock that keeps passes apart and the
// signatures of the chats last written.
struct Spiegel {
    std::mutex mutex;
    std::optional<fs::path> root;
    std::mutex durchlauf;
    std::mutex signatur_mutex;
    std::unordered_map<std::string, std::string> signaturen;
};

Spiegel& spiegel() {
    static Spiegel s;
    return s;
}

void melden(const std::string& text) {
    const std::string zeile = "verlauf_datei: " + text + "\n";
    std::fputs(zeile.c_str(), stderr);
}

std::string kompakt(const json& wert) {
    return wert.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::optional<std::string> text_von(const json& objekt, const char* schluessel) {
    auto it = objekt.find(schluessel);
    if (it == objekt.end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

std::optional<std::string> ein_text(Sperre& db, const std::string& abfrage, const std::string& a,
                                    const std::optional<std::string>& b = std::nullopt) {
    try {
        auto& s = db.sql(abfrage);
        s.bind(1, a);
        if (b)
            s.bind(2, *b);
        std::optional<std::string> aus;
        if (s.executeStep() && !s.getColumn(0).isNull())
            aus = s.getColumn(0).getString();
        s.reset();
        return aus;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

struct Stand {
    uintmax_t groesse = 0;
    int64_t mtime = 0; // nanoseconds since 1970
};

std::optional<Stand> stand_lesen(const fs::path& datei) {
    std::error_code ec;
    const auto groesse = fs::file_size(datei, ec);
    if (ec)
        return std::nullopt;
    const auto zeit = fs::last_write_time(datei, ec);
    if (ec)
        return std::nullopt;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::file_clock::to_sys(zeit).time_since_epoch())
                        .count();
    if (ns <= 0)
        return std::nullopt;
    return Stand{groesse, ns};
}

void stand_merken(Sperre& db, const fs::path& datei, const Stand& stand) {
    try {
        auto& s = db.sql("INSERT INTO verlauf_dateien(pfad, groesse, mtime) VALUES (?1, ?2, ?3) ON "
                         "CONFLICT(pfad) DO UPDATE SET groesse=excluded.groesse, mtime=excluded.mtime");
        s.bind(1, datei.string());
        s.bind(2, static_cast<int64_t>(stand.groesse));
        s.bind(3, stand.mtime);
        s.exec();
    } catch (const std::exception&) {
    }
}

// A file this mirror creates inside a git work tree is kept out of the repository's changes.
void git_ausschliessen(const fs::path& datei) {
    std::error_code ec;
    for (fs::path d = datei.parent_path(); !d.empty(); d = d.parent_path()) {
        if (fs::is_directory(d / ".git", ec)) {
            std::string muster = "/";
            for (char c : datei.lexically_relative(d).generic_string()) {
                if (c == '*' || c == '?' || c == '[' || c == '\\')
                    muster += '\\';
                muster += c;
            }
            const fs::path info = d / ".git" / "info";
            const fs::path ausschluss = info / "exclude";
            std::ifstream lesen(ausschluss);
            for (std::string zeile; std::getline(lesen, zeile);)
                if (zeile == muster)
                    return;
            fs::create_directories(info, ec);
            std::ofstream(ausschluss, std::ios::app) << muster << "\n";
            return;
        }
        if (d == d.parent_path())
            return;
    }
}

struct Gruppe {
    fs::path pfad;
    std::string text;
    size_t zeilen = 0;
    std::vector<std::pair<std::string, std::string>> eintraege;  // (art, id) for a retry
    std::vector<std::pair<std::string, std::string>> signaturen; // kept once written
    bool geschrieben = false;
    Stand stand;
};

// Appends the group's lines (after a header when the file is new) in one write.
std::optional<std::string> gruppe_schreiben(Gruppe& g) {
    std::error_code ec;
    fs::create_directories(g.pfad.parent_path(), ec);
    if (ec)
        return ec.message();
    const bool neu = !fs::exists(g.pfad, ec);
    std::string text;
    if (neu)
        text =
            kompakt(json{{"format", "zelta-verlauf"}, {"ts", lib::jetzt_text()}, {"typ", "kopf"}, {"v", 1}}) +
            "\n";
    text += g.text;
    const int fd = ::open(g.pfad.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return std::strerror(errno);
    if (const int fehler = lib::alles_schreiben(fd, text); fehler != 0) {
        ::close(fd);
        return std::strerror(fehler);
    }
    if (::close(fd) != 0)
        return std::strerror(errno);
    if (neu)
        git_ausschliessen(g.pfad);
    if (auto s = stand_lesen(g.pfad))
        g.stand = *s;
    return std::nullopt;
}

std::string signatur(const json& chat) {
    std::string aus;
    bool erstes = true;
    for (const char* spalte :
         {"titel", "anbieter", "modell", "modus", "projekt_id", "agent_id", "wahrheit", "eltern_chat_id"}) {
        if (!erstes)
            aus += "|";
        erstes = false;
        if (auto it = chat.find(spalte); it != chat.end())
            aus += kompakt(*it);
    }
    return aus;
}

bool utf8_gueltig(std::string_view t) {
    size_t i = 0;
    while (i < t.size()) {
        const auto c = static_cast<unsigned char>(t[i]);
        size_t n;
        uint32_t min;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            n = 1, min = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            n = 2, min = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            n = 3, min = 0x10000;
        } else {
            return false;
        }
        uint32_t wert = c & (0x3F >> n);
        for (size_t k = 1; k <= n; ++k) {
            if (i + k >= t.size())
                return false;
            const auto f = static_cast<unsigned char>(t[i + k]);
            if ((f & 0xC0) != 0x80)
                return false;
            wert = (wert << 6) | (f & 0x3F);
        }
        if (wert < min || wert > 0x10FFFF || (wert >= 0xD800 && wert <= 0xDFFF))
            return false;
        i += n + 1;
    }
    return true;
}

void binden(SQLite::Statement& s, int stelle, const json& w) {
    if (w.is_null())
        s.bind(stelle);
    else if (w.is_boolean())
        s.bind(stelle, w.get<bool>() ? 1 : 0);
    else if (w.is_number_unsigned() && w.get<uint64_t>() > uint64_t(INT64_MAX))
        s.bind(stelle, w.get<double>());
    else if (w.is_number_integer())
        s.bind(stelle, w.get<int64_t>());
    else if (w.is_number())
        s.bind(stelle, w.get<double>());
    else if (w.is_string())
        s.bind(stelle, w.get<std::string>());
    else
        s.bind(stelle, kompakt(w));
}

// What a file may bring in: new messages and tool calls of chats whose file it is, and new texts
// of their existing rows. Accounts, modes, run settings, links and budgets live in other columns
// and tables and never come from a file.
struct Einfuhr {
    const char* tabelle;
    std::vector<const char*> neu;     // columns of a new row
    std::vector<const char*> aendern; // columns of an existing row
    std::vector<const char*> offen;   // states that are never taken over
};

const Einfuhr NACHRICHT{
    "nachrichten",
    {"id", "chat_id", "rolle", "text", "denken", "anbieter", "modell", "zustand", "fehler", "ts"},
    {"text", "denken"},
    {"laeuft"}};
const Einfuhr WERKZEUG{"werkzeug_aufrufe",
                       {"id", "nachricht_id", "name", "args", "kurz", "zustand", "ergebnis", "ts"},
                       {"ergebnis"},
                       {"laeuft", "wartet"}};

// One record of a file into its table; false when it was not taken over for a rule (not an error).
bool eintrag_uebernehmen(Sperre& db, const fs::path& root, const fs::path& datei,
                         std::unordered_map<std::string, fs::path>& dateien, const std::string& art,
                         const json& daten) {
    const Einfuhr& e = art == "nachricht" ? NACHRICHT : WERKZEUG;
    auto id = text_von(daten, "id");
    if (!id)
        return false;
    // The chat the record belongs to, as the line says and as the database has it.
    std::optional<std::string> chat_id;
    std::optional<std::string> gespeichert_in; // the stored row's chat (messages) or message (calls)
    if (art == "nachricht") {
        chat_id = text_von(daten, "chat_id");
        if (!chat_id || !ein_text(db, "SELECT id FROM chats WHERE id=?1", *chat_id))
            return false;
        gespeichert_in = ein_text(db, "SELECT chat_id FROM nachrichten WHERE id=?1", *id);
        if (gespeichert_in && *gespeichert_in != *chat_id)
            return false;
    } else {
        auto nachricht = text_von(daten, "nachricht_id");
        if (!nachricht)
            return false;
        chat_id = ein_text(db, "SELECT chat_id FROM nachrichten WHERE id=?1", *nachricht);
        if (!chat_id)
            return false;
        gespeichert_in = ein_text(db, "SELECT nachricht_id FROM werkzeug_aufrufe WHERE id=?1", *id);
        if (gespeichert_in && *gespeichert_in != *nachricht)
            return false;
    }
    auto [it, neu_gelesen] = dateien.try_emplace(*chat_id);
    if (neu_gelesen)
        it->second = datei_fuer_chat(db, root, *chat_id);
    if (it->second != datei)
        return false;
    if (auto zustand = text_von(daten, "zustand"))
        for (const char* o : e.offen)
            if (*zustand == o)
                return false;

    std::vector<const char*> spalten;
    for (const char* s : gespeichert_in ? e.aendern : e.neu)
        if (daten.contains(s))
            spalten.push_back(s);
    if (spalten.empty())
        return false;
    std::string sql;
    if (gespeichert_in) {
        std::string zuweisungen;
        for (size_t i = 0; i < spalten.size(); ++i)
            zuweisungen += fmt::format("{}{}=?{}", i ? ", " : "", spalten[i], i + 2);
        sql = fmt::format("UPDATE {} SET {} WHERE id=?1", e.tabelle, zuweisungen);
        if (art == "nachricht")
            sql += " AND zustand<>'laeuft'";
        else
            sql += " AND zustand NOT IN ('laeuft', 'wartet')";
    } else {
        std::string namen, stellen;
        for (size_t i = 0; i < spalten.size(); ++i) {
            namen += fmt::format("{}{}", i ? ", " : "", spalten[i]);
            stellen += fmt::format("{}?{}", i ? ", " : "", i + 2);
        }
        sql = fmt::format("INSERT INTO {}({}) VALUES ({}) ON CONFLICT(id) DO NOTHING", e.tabelle, namen,
                          stellen);
    }
    SQLite::Statement s(db.verbindung(), sql);
    s.bind(1, *id);
    for (size_t i = 0; i < spalten.size(); ++i)
        binden(s, static_cast<int>(i) + 2, daten[spalten[i]]);
    return s.exec() > 0;
}

} // namespace

// ---------------------------------------------------------------- placement

fs::path projekt_datei(const fs::path& root, const std::string& ordner) {
    const std::string getrimmt = lib::trimmen_unicode(ordner);
    if (getrimmt.empty())
        return root / "Main.jsonl";
    fs::path ort(getrimmt);
    if (ort.is_absolute()) {
        ort = ort.lexically_normal();
    } else {
        // A relative folder stays inside the workspace.
        ort = (root / ort).lexically_normal();
        auto rest = ort.lexically_relative(root.lexically_normal());
        if (rest.empty() || *rest.begin() == "..")
            return root / "Main.jsonl";
    }
    if (!ort.has_filename() && ort.has_relative_path())
        ort = ort.parent_path();
    std::string name = ort.filename().string();
    if (name.empty() || name == "." || name == "..")
        name = "Projekt";
    return ort / (name + ".jsonl");
}

fs::path datei_fuer_chat(Sperre& db, const fs::path& root, const std::string& chat_id) {
    try {
        std::optional<std::string> projekt =
            ein_text(db, "SELECT projekt_id FROM chats WHERE id=?1", chat_id);
        if (!projekt || projekt->empty())
            projekt = ein_text(
                db,
                "SELECT projekt_id FROM agenten WHERE id=(SELECT agent_id FROM chats WHERE id=?1) OR "
                "chat_id=?2 LIMIT 1",
                chat_id, chat_id);
        if (projekt && !projekt->empty())
            if (auto ordner = ein_text(db, "SELECT ordner FROM projekte WHERE id=?1", *projekt))
                return projekt_datei(root, *ordner);
    } catch (const std::exception&) {
    }
    return root / "Main.jsonl";
}

// ---------------------------------------------------------------- tables and the first fill

void tabellen_anlegen(Sperre& db) {
    std::string sql =
        "CREATE TABLE IF NOT EXISTS verlauf_warteschlange (seq INTEGER PRIMARY KEY AUTOINCREMENT, "
        "art TEXT NOT NULL, id TEXT NOT NULL);"
        "CREATE TABLE IF NOT EXISTS verlauf_dateien (pfad TEXT PRIMARY KEY, groesse INTEGER NOT "
        "NULL, mtime INTEGER NOT NULL);";
    for (auto [tabelle, art] :
         {std::pair{"chats", "chat"}, std::pair{"agenten", "agent"}, std::pair{"nachrichten", "nachricht"},
          std::pair{"werkzeug_aufrufe", "werkzeug"}})
        for (auto [endung, wann] : {std::pair{"ein", "INSERT"}, std::pair{"aend", "UPDATE"}})
            sql +=
                fmt::format("CREATE TRIGGER IF NOT EXISTS verlauf_{0}_{1} AFTER {2} ON {0} BEGIN INSERT INTO "
                            "verlauf_warteschlange(art, id) VALUES ('{3}', NEW.id); END;",
                            tabelle, endung, wann, art);
    db->exec(sql);
}

void umzug_einmalig(Sperre& db) {
    SQLite::Statement probe(
        db.verbindung(), "SELECT EXISTS(SELECT 1 FROM schema_stand WHERE name='prog_verlauf_jsonl_umzug')");
    if (probe.executeStep() && probe.getColumn(0).getInt() == 1)
        return;
    db::Transaktion t(db.verbindung());
    db->exec(
        "INSERT INTO verlauf_warteschlange(art, id) SELECT 'chat', id FROM chats ORDER BY erstellt_at, rowid;"
        "INSERT INTO verlauf_warteschlange(art, id) SELECT 'agent', id FROM agenten ORDER BY erstellt_at, "
        "rowid;"
        "INSERT INTO verlauf_warteschlange(art, id) SELECT 'nachricht', id FROM nachrichten ORDER BY ts, "
        "rowid;"
        "INSERT INTO verlauf_warteschlange(art, id) SELECT 'werkzeug', id FROM werkzeug_aufrufe ORDER BY ts, "
        "rowid;");
    SQLite::Statement merken(db.verbindung(), "INSERT INTO schema_stand(name, at) VALUES (?1, ?2)");
    merken.bind(1, "prog_verlauf_jsonl_umzug");
    merken.bind(2, lib::jetzt_text());
    merken.exec();
    t.commit();
}

// ---------------------------------------------------------------- one pass

namespace {

// Records read per hold of the database lock: other writers get a turn between the pieces.
constexpr size_t STUECK = 250;

// A column value as read under the lock; it becomes JSON only after the lock is released.
using Wert = std::variant<std::monostate, int64_t, double, std::string>;

// One record of a pass as read from the database: what its line needs, without JSON.
struct Gelesen {
    size_t stelle = 0; // in the batch
    const std::vector<std::string>* spalten = nullptr;
    std::vector<Wert> werte;
    int64_t rowid = 0;
    std::string chat_id;
    std::optional<std::string> eltern;
    fs::path datei;
};

std::optional<std::string> text_in(const Gelesen& g, std::string_view spalte) {
    for (size_t i = 0; i < g.spalten->size(); ++i)
        if ((*g.spalten)[i] == spalte) {
            if (auto* t = std::get_if<std::string>(&g.werte[i]))
                return *t;
            return std::nullopt;
        }
    return std::nullopt;
}

json als_json(const Gelesen& g) {
    json aus = json::object();
    for (size_t i = 0; i < g.werte.size(); ++i) {
        json& w = aus[(*g.spalten)[i]];
        std::visit(
            [&w](const auto& v) {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, std::monostate>)
                    w = nullptr;
                else if constexpr (std::is_same_v<T, double>)
                    w = std::isfinite(v) ? json(v) : json(nullptr);
                else
                    w = v;
            },
            g.werte[i]);
    }
    return aus;
}

const char* abfrage_fuer_art(std::string_view art) {
    if (art == "chat")
        return "SELECT rowid, * FROM chats WHERE id=?1";
    if (art == "agent")
        return "SELECT rowid, * FROM agenten WHERE id=?1";
    if (art == "nachricht")
        return "SELECT rowid, * FROM nachrichten WHERE id=?1";
    if (art == "werkzeug")
        return "SELECT rowid, * FROM werkzeug_aufrufe WHERE id=?1";
    return nullptr;
}

using Reihe = std::vector<std::tuple<int64_t, std::string, std::string>>;

// Reads the records [von, bis) of the batch that still count. The message before each message of
// its chat (by insertion order) is found with one scan of the chat's index entries per chat
// instead of a sorted search per message.
void stueck_lesen(Sperre& db, const fs::path& root, const Reihe& reihe, const std::vector<bool>& zaehlt,
                  size_t von, size_t bis, std::unordered_map<std::string, fs::path>& datei_je_chat,
                  std::deque<std::vector<std::string>>& spaltennamen, std::vector<Gelesen>& aus) {
    const size_t erster = aus.size();
    std::unordered_map<std::string, const std::vector<std::string>*> spalten_je_art;
    for (size_t i = von; i < bis; ++i) {
        if (!zaehlt[i])
            continue;
        const auto& [seq, art, id] = reihe[i];
        const char* abfrage = abfrage_fuer_art(art);
        if (!abfrage)
            continue;
        Gelesen g;
        g.stelle = i;
        try {
            auto& s = db.sql(abfrage);
            s.bind(1, id);
            if (s.executeStep()) {
                const int n = s.getColumnCount();
                auto& namen = spalten_je_art[art];
                if (!namen || namen->size() != static_cast<size_t>(n - 1)) {
                    auto& neu = spaltennamen.emplace_back();
                    for (int k = 1; k < n; ++k)
                        neu.emplace_back(s.getColumnName(k));
                    namen = &neu;
                }
                g.spalten = namen;
                g.rowid = s.getColumn(0).getInt64();
                g.werte.reserve(static_cast<size_t>(n - 1));
                for (int k = 1; k < n; ++k) {
                    auto spalte = s.getColumn(k);
                    switch (spalte.getType()) {
                    case SQLITE_INTEGER:
                        g.werte.emplace_back(spalte.getInt64());
                        break;
                    case SQLITE_FLOAT:
                        g.werte.emplace_back(spalte.getDouble());
                        break;
                    case SQLITE_TEXT:
                        g.werte.emplace_back(spalte.getString());
                        break;
                    default:
                        g.werte.emplace_back();
                    }
                }
            }
            s.reset();
        } catch (const std::exception&) {
            g.spalten = nullptr;
        }
        if (!g.spalten)
            continue;
        if (art == "chat") {
            g.chat_id = id;
        } else if (art == "agent") {
            g.chat_id = text_in(g, "chat_id").value_or("");
        } else if (art == "nachricht") {
            if (text_in(g, "zustand") == "laeuft")
                continue;
            g.chat_id = text_in(g, "chat_id").value_or("");
        } else {
            auto z = text_in(g, "zustand");
            if (z == "laeuft" || z == "wartet")
                continue;
            if (auto nachricht = text_in(g, "nachricht_id")) {
                g.chat_id =
                    ein_text(db, "SELECT chat_id FROM nachrichten WHERE id=?1", *nachricht).value_or("");
                g.eltern = std::move(nachricht);
            }
        }
        if (g.chat_id.empty())
            continue;
        auto [d, neu] = datei_je_chat.try_emplace(g.chat_id);
        if (neu)
            d->second = datei_fuer_chat(db, root, g.chat_id);
        g.datei = d->second;
        aus.push_back(std::move(g));
    }

    std::unordered_map<std::string, std::vector<size_t>> nachrichten_je_chat;
    for (size_t k = erster; k < aus.size(); ++k)
        if (std::get<1>(reihe[aus[k].stelle]) == "nachricht")
            nachrichten_je_chat[aus[k].chat_id].push_back(k);
    for (auto& [chat_id, eigene] : nachrichten_je_chat) {
        try {
            int64_t hoechste = 0;
            std::unordered_map<int64_t, const std::string*> bekannt;
            for (size_t k : eigene) {
                hoechste = std::max(hoechste, aus[k].rowid);
                bekannt.emplace(aus[k].rowid, &std::get<2>(reihe[aus[k].stelle]));
            }
            std::vector<int64_t> rowids;
            auto& s = db.sql("SELECT rowid FROM nachrichten WHERE chat_id=?1 AND rowid<?2");
            s.bind(1, chat_id);
            s.bind(2, hoechste);
            while (s.executeStep())
                rowids.push_back(s.getColumn(0).getInt64());
            s.reset();
            std::sort(rowids.begin(), rowids.end());
            for (size_t k : eigene) {
                auto it = std::lower_bound(rowids.begin(), rowids.end(), aus[k].rowid);
                if (it == rowids.begin())
                    continue;
                const int64_t vorher = *std::prev(it);
                if (auto b = bekannt.find(vorher); b != bekannt.end()) {
                    aus[k].eltern = *b->second;
                    continue;
                }
                auto& v = db.sql("SELECT id FROM nachrichten WHERE rowid=?1");
                v.bind(1, vorher);
                if (v.executeStep() && !v.getColumn(0).isNull())
                    aus[k].eltern = v.getColumn(0).getString();
                v.reset();
            }
        } catch (const std::exception&) {
        }
    }
}

} // namespace

size_t abarbeiten(ereignisse::ServerZustand& zustand, const fs::path& root,
                  std::chrono::nanoseconds* gesperrt) {
    auto& sp = spiegel();
    std::lock_guard durchlauf(sp.durchlauf);
    using Uhr = std::chrono::steady_clock;
    std::chrono::nanoseconds sperrzeit{0};
    // Adds the time from its creation to the release of the lock it is created after.
    struct Messen {
        std::chrono::nanoseconds& summe;
        Uhr::time_point start = Uhr::now();
        ~Messen() { summe += Uhr::now() - start; }
    };
    const std::string wurzel = root.string();
    Reihe reihe;
    {
        Messen messen{sperrzeit};
        auto db = zustand.db();
        try {
            auto& s = db.sql("SELECT seq, art, id FROM verlauf_warteschlange ORDER BY seq LIMIT 2000");
            while (s.executeStep())
                reihe.emplace_back(s.getColumn(0).getInt64(), s.getColumn(1).getString(),
                                   s.getColumn(2).getString());
            s.reset();
        } catch (const std::exception&) {
            return 0;
        }
    }
    if (reihe.empty())
        return 0;
    const int64_t hoechste = std::get<0>(reihe.back());
    // Only the last change of a record in the batch counts.
    std::vector<bool> zaehlt(reihe.size(), false);
    {
        std::unordered_map<std::string, size_t> letzte;
        letzte.reserve(reihe.size());
        for (size_t i = 0; i < reihe.size(); ++i)
            letzte[std::get<1>(reihe[i]) + '\n' + std::get<2>(reihe[i])] = i;
        for (const auto& [schluessel, i] : letzte)
            zaehlt[i] = true;
    }
    // The records are read in pieces, each under its own hold of the lock; a record changed in
    // between is queued again behind this batch and written once more by the next pass.
    std::vector<Gelesen> gelesen;
    std::unordered_map<std::string, fs::path> datei_je_chat;
    std::deque<std::vector<std::string>> spaltennamen;
    for (size_t von = 0; von < reihe.size(); von += STUECK) {
        Messen messen{sperrzeit};
        auto db = zustand.db();
        stueck_lesen(db, root, reihe, zaehlt, von, std::min(reihe.size(), von + STUECK), datei_je_chat,
                     spaltennamen, gelesen);
    }

    // The lines are built without the lock.
    std::vector<Gruppe> gruppen;
    std::unordered_map<std::string, size_t> gruppe_je_datei;
    for (auto& g : gelesen) {
        const auto& [seq, art, id] = reihe[g.stelle];
        json daten = als_json(g);
        std::string typ = art, zeit_spalte = "ts";
        std::optional<std::pair<std::string, std::string>> neue_signatur;
        if (art == "chat") {
            zeit_spalte = "geaendert_at";
            const std::string schluessel = wurzel + "|" + id;
            std::string sig = signatur(daten);
            {
                std::lock_guard s(sp.signatur_mutex);
                auto it = sp.signaturen.find(schluessel);
                if (it != sp.signaturen.end() && it->second == sig)
                    continue;
            }
            neue_signatur = std::pair{schluessel, std::move(sig)};
        } else if (art == "agent") {
            zeit_spalte = "erstellt_at";
        } else if (art == "nachricht" && text_von(daten, "rolle") == "zusammenfassung") {
            typ = "verdichtung";
        }
        auto [gi, neue_gruppe] = gruppe_je_datei.try_emplace(g.datei.string(), gruppen.size());
        if (neue_gruppe) {
            Gruppe neu_g;
            neu_g.pfad = g.datei;
            gruppen.push_back(std::move(neu_g));
        }
        Gruppe& gruppe = gruppen[gi->second];
        const std::string ts = text_von(daten, zeit_spalte.c_str()).value_or(lib::jetzt_text());
        json zeile = {{"chat_id", g.chat_id},
                      {"daten", std::move(daten)},
                      {"id", id},
                      {"parent_id", g.eltern ? json(*g.eltern) : json(nullptr)},
                      {"ts", ts},
                      {"typ", typ},
                      {"v", 1}};
        gruppe.text += kompakt(zeile);
        gruppe.text += '\n';
        ++gruppe.zeilen;
        gruppe.eintraege.emplace_back(art, id);
        if (neue_signatur)
            gruppe.signaturen.push_back(std::move(*neue_signatur));
    }
    // The files are written without the database lock.
    size_t zeilen = 0;
    for (auto& g : gruppen) {
        if (auto fehler = gruppe_schreiben(g)) {
            melden(fmt::format("{} nicht geschrieben: {}", g.pfad.string(), *fehler));
            continue;
        }
        g.geschrieben = true;
        zeilen += g.zeilen;
    }

    {
        Messen messen{sperrzeit};
        auto db = zustand.db();
        try {
            db::Transaktion t(db.verbindung());
            auto& loeschen = db.sql("DELETE FROM verlauf_warteschlange WHERE seq<=?1");
            loeschen.bind(1, hoechste);
            loeschen.exec();
            // A file that could not be written keeps its records, queued behind everything else so
            // that it holds back no other file.
            for (const auto& g : gruppen)
                if (!g.geschrieben)
                    for (const auto& [art, id] : g.eintraege) {
                        auto& wieder = db.sql("INSERT INTO verlauf_warteschlange(art, id) VALUES (?1, ?2)");
                        wieder.bind(1, art);
                        wieder.bind(2, id);
                        wieder.exec();
                    }
            t.commit();
        } catch (const std::exception&) {
        }
        for (const auto& g : gruppen)
            if (g.geschrieben && g.stand.mtime > 0)
                stand_merken(db, g.pfad, g.stand);
    }
    if (gesperrt)
        *gesperrt = sperrzeit;
    std::lock_guard s(sp.signatur_mutex);
    for (auto& g : gruppen)
        if (g.geschrieben)
            for (auto& [schluessel, sig] : g.signaturen)
                sp.signaturen[schluessel] = std::move(sig);
    return zeilen;
}

// ---------------------------------------------------------------- reading files back

size_t einlesen(ereignisse::ServerZustand& zustand, const fs::path& root, const fs::path& datei) {
    const std::string pfad = datei.string();
    std::string inhalt;
    {
        std::ifstream f(datei, std::ios::binary);
        std::ostringstream puffer;
        puffer << f.rdbuf();
        if (f)
            inhalt = std::move(puffer).str();
    }
    // Lines by record: the position of the first, the content of the last.
    struct Eintrag {
        std::string art;
        json daten;
    };
    std::vector<Eintrag> eintraege;
    if (utf8_gueltig(inhalt)) {
        std::unordered_map<std::string, size_t> stelle;
        size_t anfang = 0;
        while (anfang < inhalt.size()) {
            size_t ende = inhalt.find('\n', anfang);
            if (ende == std::string::npos)
                ende = inhalt.size();
            auto zeile = json::parse(std::string_view(inhalt).substr(anfang, ende - anfang), nullptr, false);
            anfang = ende + 1;
            if (!zeile.is_object())
                continue;
            auto typ = text_von(zeile, "typ");
            auto id = text_von(zeile, "id");
            if (!typ || !id)
                continue;
            const std::string art = *typ == "verdichtung" ? "nachricht" : *typ;
            auto daten = zeile.find("daten");
            json wert = daten != zeile.end() ? *daten : json(nullptr);
            auto [it, neu] = stelle.try_emplace(art + '\n' + *id, eintraege.size());
            if (neu)
                eintraege.push_back({art, std::move(wert)});
            else
                eintraege[it->second].daten = std::move(wert);
        }
    }
    // Messages before the tool calls that name them.
    std::stable_sort(eintraege.begin(), eintraege.end(), [](const Eintrag& a, const Eintrag& b) {
        auto rang = [](const std::string& art) {
            return art == "chat" ? 0 : art == "agent" ? 1 : art == "nachricht" ? 2 : 3;
        };
        return rang(a.art) < rang(b.art);
    });

    auto db = zustand.db();
    int64_t seq = 0;
    try {
        auto& s = db.sql("SELECT COALESCE(MAX(seq), 0) FROM verlauf_warteschlange");
        if (s.executeStep())
            seq = s.getColumn(0).getInt64();
        s.reset();
    } catch (const std::exception&) {
    }
    std::unordered_map<std::string, fs::path> dateien;
    size_t uebernommen = 0;
    for (const auto& e : eintraege) {
        if ((e.art != "nachricht" && e.art != "werkzeug") || !e.daten.is_object())
            continue;
        try {
            if (eintrag_uebernehmen(db, root, datei, dateien, e.art, e.daten))
                ++uebernommen;
        } catch (const std::exception& f) {
            melden(fmt::format("{} Eintrag {} nicht uebernommen: {}", pfad,
                               kompakt(e.daten.value("id", json())), f.what()));
        }
    }
    // The import's own changes must not be written back into the file.
    try {
        auto& s = db.sql("DELETE FROM verlauf_warteschlange WHERE seq>?1");
        s.bind(1, seq);
        s.exec();
    } catch (const std::exception&) {
    }
    if (auto stand = stand_lesen(datei))
        stand_merken(db, datei, *stand);
    return uebernommen;
}

Pruefung datei_pruefen(ereignisse::ServerZustand& zustand, const fs::path& root, const fs::path& datei) {
    auto stand = stand_lesen(datei);
    if (!stand)
        return {};
    {
        auto db = zustand.db();
        try {
            auto& s = db.sql("SELECT groesse, mtime FROM verlauf_dateien WHERE pfad=?1");
            s.bind(1, datei.string());
            bool gleich = s.executeStep() &&
                          s.getColumn(0).getInt64() == static_cast<int64_t>(stand->groesse) &&
                          s.getColumn(1).getInt64() == stand->mtime;
            s.reset();
            if (gleich)
                return {};
        } catch (const std::exception&) {
        }
        if (stand->groesse > EINLESEN_MAX) {
            melden(fmt::format("{} ist größer als 64 MiB und wird nicht eingelesen", datei.string()));
            stand_merken(db, datei, *stand);
            return {};
        }
    }
    return {true, einlesen(zustand, root, datei)};
}

std::vector<std::string> alle_pruefen(ereignisse::ServerZustand& zustand, const fs::path& root) {
    std::vector<fs::path> kandidaten{root / "Main.jsonl"};
    try {
        auto db = zustand.db();
        auto& s = db.sql("SELECT ordner FROM projekte");
        while (s.executeStep())
            if (!s.getColumn(0).isNull() && !lib::trimmen_unicode(s.getColumn(0).getString()).empty())
                kandidaten.push_back(projekt_datei(root, s.getColumn(0).getString()));
        s.reset();
    } catch (const std::exception&) {
    }
    std::vector<std::string> meldungen;
    for (const auto& k : kandidaten)
        if (auto p = datei_pruefen(zustand, root, k); p.eingelesen)
            meldungen.push_back(fmt::format("{} eingelesen ({} Eintraege)", k.string(), p.eintraege));
    return meldungen;
}

// ---------------------------------------------------------------- start, timer, chat sync

void starten(ereignisse::ServerZustand& zustand, const fs::path& workspace) {
    fs::path root;
    {
        std::lock_guard s(spiegel().mutex);
        if (!spiegel().root)
            spiegel().root = workspace;
        root = *spiegel().root;
    }
    try {
        auto db = zustand.db();
        tabellen_anlegen(db);
        umzug_einmalig(db);
    } catch (const std::exception& e) {
        melden(e.what());
    }
    for (const auto& m : alle_pruefen(zustand, root))
        melden(m);
    abarbeiten(zustand, root);
    std::thread([zustand, root]() mutable {
        for (uint64_t takt = 1;; ++takt) {
            std::this_thread::sleep_for(TAKT);
            abarbeiten(zustand, root);
            if (takt % 100 == 0)
                for (const auto& m : alle_pruefen(zustand, root))
                    melden(m);
        }
    }).detach();
}

void chat_abgleichen(ereignisse::ServerZustand& zustand, const std::string& chat_id) {
    std::optional<fs::path> root;
    {
        std::lock_guard s(spiegel().mutex);
        root = spiegel().root;
    }
    if (!root)
        return;
    abarbeiten(zustand, *root);
    fs::path datei;
    {
        auto db = zustand.db();
        datei = datei_fuer_chat(db, *root, chat_id);
    }
    datei_pruefen(zustand, *root, datei);
}

} // namespace verlauf_datei
