// The collection of local coding-agent sessions: find the session files, read only their new complete
// lines, turn them into run records and send them to the paired server. A file's progress is saved
// only after the server accepted the request that carried its records, so a failure anywhere means
// the same records are sent again by a later pass.
#include "lib/lib.hpp"
#include "lokal_laeufe/lokal_laeufe.hpp"
#include "lokal_laeufe/runden.hpp"
#include "ordner.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

namespace desktop::lokal_laeufe {

namespace {

namespace fs = std::filesystem;
namespace lokal = ::lokal_laeufe;
using nlohmann::json;

constexpr int64_t REGELN = 3;
// A request is made as soon as this many rounds wait.
constexpr uint64_t STAPEL_RUNDEN = 3000;
// The server refuses a request with more rounds than this: a batch never grows beyond it.
constexpr uint64_t SERVER_RUNDEN = 5000;
constexpr uint64_t LESE_GRENZE = 48ull * 1024 * 1024;
constexpr size_t AGENT_TITEL = 80;
constexpr uint64_t ANTWORT_GRENZE = 1024 * 1024;

std::string name_von(const fs::path& p) {
    return lokal::utf8_ersetzt(p.filename().native());
}

// The kind of an entry without following links: a link is neither folder nor file here, so a link
// back into the tree can never make the walk endless, and nothing outside the folder is read.
std::optional<struct stat> eintrag_von(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0)
        return std::nullopt;
    return st;
}

bool ist_ordner(const fs::path& p) {
    auto st = eintrag_von(p);
    return st && S_ISDIR(st->st_mode);
}

std::vector<fs::path> eintraege(const fs::path& ordner) {
    std::vector<fs::path> aus;
    std::error_code fehler;
    fs::directory_iterator it(ordner, fehler);
    for (; !fehler && it != fs::directory_iterator(); it.increment(fehler))
        aus.push_back(it->path());
    return aus;
}

// A small file next to a session (meta.json, journal.jsonl), not through a link; none when unreadable.
std::optional<std::string> klein_lesen(const fs::path& p) {
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return std::nullopt;
    std::string aus;
    char puffer[65536];
    ssize_t n;
    while ((n = ::read(fd, puffer, sizeof puffer)) > 0 && aus.size() < LESE_GRENZE)
        aus.append(puffer, static_cast<size_t>(n));
    ::close(fd);
    if (n < 0)
        return std::nullopt;
    return aus;
}

// The title of a helper agent's session: its journal label, else its description.
std::string agent_titel(const SammelEintrag& e) {
    std::string titel;
    fs::path meta = e.pfad;
    meta.replace_extension(".meta.json");
    if (auto roh = klein_lesen(meta)) {
        const json m = json::parse(*roh, nullptr, false);
        if (m.is_object())
            if (auto it = m.find("description"); it != m.end() && it->is_string())
                titel = it->get<std::string>();
    }
    if (auto journal = klein_lesen(e.pfad.parent_path() / "journal.jsonl")) {
        std::string_view id = e.agent;
        while (id.starts_with("agent-"))
            id.remove_prefix(6);
        std::string_view rest = *journal;
        while (!rest.empty()) {
            const size_t ende = std::min(rest.find('\n'), rest.size());
            std::string_view zeile = rest.substr(0, ende);
            rest.remove_prefix(std::min(ende + 1, rest.size()));
            if (zeile.ends_with('\r'))
                zeile.remove_suffix(1);
            const json j = json::parse(zeile, nullptr, false);
            if (!j.is_object())
                continue;
            const auto a = j.find("agentId"), l = j.find("label");
            if (a == j.end() || !a->is_string() || *a != id || l == j.end() || !l->is_string())
                continue;
            titel = fmt::format("{} · {}", name_von(e.pfad.parent_path()), l->get<std::string>());
            break;
        }
    }
    return lokal::zeichen_anfang(lokal::utf8_ersetzt(titel), AGENT_TITEL);
}

// The state of the last passes, or a new one when it was written under other rules or for another
// server.
json stand_laden(const std::string& server) {
    json stand = json::object();
    if (auto roh = klein_lesen(ordner::app_ordner() / "lokal-laeufe.json"))
        stand = json::parse(*roh, nullptr, false);
    const bool gilt = stand.is_object() && stand.contains("regeln") && stand["regeln"].is_number_integer() &&
                      stand["regeln"].get<int64_t>() == REGELN && stand.contains("server") &&
                      stand["server"] == server;
    if (!gilt)
        stand = {{"regeln", REGELN}, {"server", server}, {"dateien", json::object()}};
    return stand;
}

// A file that stays unreadable is logged once per process, not at every pass of the app's thread.
void lesefehler_melden(const std::string& schluessel, const std::string& fehler) {
    static std::mutex sperre;
    static std::map<std::string, std::string> gemeldet;
    {
        std::lock_guard l(sperre);
        auto [it, neu] = gemeldet.try_emplace(schluessel, fehler);
        if (!neu && it->second == fehler)
            return;
        it->second = fehler;
    }
    protokoll_schreiben(fmt::format("{}: {}", schluessel, fehler));
}

std::string maskiert(const std::string& titel) {
    return geheim::persoenliches_schwaerzen(geheim::geheimnisse_schwaerzen(titel));
}

// Reads at most LESE_GRENZE bytes from pos on; the system's error text on failure.
std::optional<std::string> ab_lesen(int fd, uint64_t pos, std::string& daten) {
    daten.clear();
    std::string puffer(1024 * 1024, '\0');
    while (daten.size() < LESE_GRENZE) {
        const size_t wollen = std::min<uint64_t>(puffer.size(), LESE_GRENZE - daten.size());
        const ssize_t n = ::pread(fd, puffer.data(), wollen, static_cast<off_t>(pos + daten.size()));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::string(std::strerror(errno));
        }
        if (n == 0)
            break;
        daten.append(puffer.data(), static_cast<size_t>(n));
    }
    return std::nullopt;
}

class Durchlauf {
  public:
    Durchlauf(heimnetz::HttpKlient& klient, const std::string& server, const std::string& token)
        : klient_(klient), server_(server), token_(token), stand_(stand_laden(server)) {}

    std::variant<Sammlung, std::string> ausfuehren() {
        for (const SammelEintrag& e : dateien_finden(projekte_ordner()))
            if (auto f = datei(e))
                return *f;
        if (auto f = senden_und_sichern(klient_, server_, token_, stapel_, stand_))
            return *f;
        return ergebnis_;
    }

  private:
    heimnetz::HttpKlient& klient_;
    const std::string& server_;
    const std::string& token_;
    json stand_;
    Stapel stapel_;
    Sammlung ergebnis_;

    const json* eintrag(const std::string& schluessel) const {
        const auto d = stand_.find("dateien");
        if (d == stand_.end() || !d->is_object())
            return nullptr;
        const auto it = d->find(schluessel);
        return it == d->end() || !it->is_object() ? nullptr : &*it;
    }

    std::optional<std::string> teil_anhaengen(const SammelEintrag& e, const lokal::LokalStand& s,
                                              lokal::Auswertung teil) {
        const uint64_t n = teil.runden.size();
        // The server takes a request only up to its limit of rounds: what waits goes first.
        if (!stapel_.koerper.empty() && stapel_.ausstehend + n > SERVER_RUNDEN)
            if (auto f = senden_und_sichern(klient_, server_, token_, stapel_, stand_))
                return f;
        stapel_.ausstehend += n;
        stapel_.koerper.push_back(lokal::sitzung_als_json(e.sitzung, e.agent, maskiert(s.titel), teil));
        if (stapel_.ausstehend >= STAPEL_RUNDEN)
            if (auto f = senden_und_sichern(klient_, server_, token_, stapel_, stand_))
                return f;
        ergebnis_.runden += n;
        return std::nullopt;
    }

    // One session file; an error text only when an upload failed. A file that cannot be read is
    // logged and passed over with its saved state, so one bad file does not stop all the others.
    std::optional<std::string> datei(const SammelEintrag& e) {
        const json* alt = eintrag(e.schluessel);
        lokal::LokalStand s = lokal::stand_aus_json(alt && alt->contains("stand") ? (*alt)["stand"] : json());
        if (alt && alt->contains("groesse")) {
            const json& g = (*alt)["groesse"];
            if (g.is_number_unsigned() && g.get<uint64_t>() == e.groesse && s.pos == e.groesse)
                return std::nullopt;
        }
        if (e.groesse < s.pos)
            s = lokal::LokalStand{};
        if (!e.agent.empty() && s.titel.empty())
            s.titel = agent_titel(e);

        const int fd = ::open(e.pfad.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) {
            lesefehler_melden(e.schluessel, std::strerror(errno));
            return std::nullopt;
        }
        std::string daten;
        std::optional<std::string> fehler;
        do {
            if (auto f = ab_lesen(fd, s.pos, daten)) {
                lesefehler_melden(e.schluessel, *f);
                break;
            }
            const size_t ende = daten.rfind('\n');
            if (ende == std::string::npos)
                break;
            daten.resize(ende + 1);
            lokal::Auswertung a = lokal::zeilen_auswerten(s, lokal::utf8_ersetzt(daten));
            s.pos += daten.size();
            ++ergebnis_.schritte;
            fehler = teile_senden(e, s, std::move(a));
            if (fehler)
                break;
            stapel_.eintraege.emplace_back(e.schluessel,
                                           json{{"groesse", e.groesse}, {"stand", lokal::stand_als_json(s)}});
        } while (s.pos < e.groesse);
        ::close(fd);
        return fehler;
    }

    // The rounds in parts of at most STAPEL_RUNDEN; the first part carries the run states.
    std::optional<std::string> teile_senden(const SammelEintrag& e, const lokal::LokalStand& s,
                                            lokal::Auswertung a) {
        size_t von = 0;
        do {
            const size_t bis = std::min<size_t>(a.runden.size(), von + STAPEL_RUNDEN);
            lokal::Auswertung teil;
            if (von == 0)
                teil.laeufe = std::move(a.laeufe);
            teil.runden.assign(std::make_move_iterator(a.runden.begin() + static_cast<ptrdiff_t>(von)),
                               std::make_move_iterator(a.runden.begin() + static_cast<ptrdiff_t>(bis)));
            if (!teil.runden.empty() || !teil.laeufe.empty())
                if (auto f = teil_anhaengen(e, s, std::move(teil)))
                    return f;
            von = bis;
        } while (von < a.runden.size());
        return std::nullopt;
    }
};

} // namespace

fs::path projekte_ordner() {
    if (const char* c = std::getenv("CLAUDE_CONFIG_DIR"); c && *c)
        return fs::path(c) / "projects";
    const char* heim = std::getenv("USERPROFILE");
    if (!heim)
        heim = std::getenv("HOME");
    return fs::path(heim ? heim : "") / ".claude" / "projects";
}

void datei_eintragen(std::vector<SammelEintrag>& liste, const fs::path& projekte, const fs::path& pfad,
                     const std::string& sitzung, const std::string& agent) {
    const auto st = eintrag_von(pfad);
    if (!st || !S_ISREG(st->st_mode))
        return;
    fs::path relativ = pfad.lexically_relative(projekte);
    if (relativ.empty() || relativ.native().starts_with(".."))
        relativ = pfad;
    std::string schluessel = lokal::utf8_ersetzt(relativ.generic_string());
    std::replace(schluessel.begin(), schluessel.end(), '\\', '/');
    // Windows file time: 100-ns steps since 1601, the Unix epoch lies 11,644,473,600 s later.
    const uint64_t geaendert =
        (static_cast<uint64_t>(st->st_mtim.tv_sec) + 11'644'473'600ull) * 10'000'000ull +
        static_cast<uint64_t>(st->st_mtim.tv_nsec) / 100;
    liste.push_back(
        {std::move(schluessel), sitzung, agent, pfad, static_cast<uint64_t>(st->st_size), geaendert});
}

std::vector<SammelEintrag> dateien_finden(const fs::path& projekte) {
    std::vector<SammelEintrag> liste;
    for (const fs::path& projekt : eintraege(projekte)) {
        if (!ist_ordner(projekt))
            continue;
        for (const fs::path& p : eintraege(projekt)) {
            const std::string name = name_von(p);
            if (ist_ordner(p)) {
                std::vector<fs::path> stapel{p / "subagents"};
                while (!stapel.empty()) {
                    const fs::path ordner = std::move(stapel.back());
                    stapel.pop_back();
                    for (const fs::path& q : eintraege(ordner)) {
                        const std::string datei = name_von(q);
                        if (ist_ordner(q))
                            stapel.push_back(q);
                        else if (datei.size() > 5 && datei.starts_with("agent-") && datei.ends_with(".jsonl"))
                            datei_eintragen(liste, projekte, q, name, datei.substr(0, datei.size() - 6));
                    }
                }
            } else if (name.size() >= 6 && name.ends_with(".jsonl")) {
                datei_eintragen(liste, projekte, p, name.substr(0, name.size() - 6), "");
            }
        }
    }
    std::stable_sort(liste.begin(), liste.end(), [](const SammelEintrag& a, const SammelEintrag& b) {
        return a.geaendert != b.geaendert ? a.geaendert < b.geaendert : a.schluessel < b.schluessel;
    });
    return liste;
}

std::optional<std::string> senden_und_sichern(heimnetz::HttpKlient& klient, const std::string& server,
                                              const std::string& token, Stapel& stapel, json& stand) {
    if (!stapel.koerper.empty()) {
        const std::string koerper =
            json{{"sitzungen", stapel.koerper}}.dump(-1, ' ', false, json::error_handler_t::replace);
        heimnetz::HttpKlient::Antwort a;
        if (auto f = klient.anfragen("POST", server + "/api/v1/heimnetz/lokal-laeufe", token, &koerper,
                                     ANTWORT_GRENZE, a))
            return f;
        if (a.status < 200 || a.status > 299) {
            const json antwort = json::parse(a.koerper, nullptr, false);
            return fmt::format("{} {} {}", a.status, heimnetz::statustext(a.status),
                               antwort.is_discarded()
                                   ? std::string("null")
                                   : antwort.dump(-1, ' ', false, json::error_handler_t::replace));
        }
    }
    // A "dateien" that is no object (edited by hand) cannot take progress: it starts anew.
    if (!stand["dateien"].is_object())
        stand["dateien"] = json::object();
    for (auto& [schluessel, eintrag] : stapel.eintraege)
        stand["dateien"][schluessel] = std::move(eintrag);
    const fs::path ordner = ordner::app_ordner();
    std::error_code fehler;
    fs::create_directories(ordner, fehler);
    const fs::path neu = ordner / "lokal-laeufe.json.neu";
    {
        const std::string text = stand.dump(-1, ' ', false, json::error_handler_t::replace);
        const int fd = ::open(neu.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        bool gut = fd >= 0;
        if (gut) {
            gut = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
            ::close(fd);
        }
        if (gut)
            fs::rename(neu, ordner / "lokal-laeufe.json", fehler);
    }
    stapel.koerper.clear();
    stapel.eintraege.clear();
    stapel.ausstehend = 0;
    return std::nullopt;
}

std::variant<Sammlung, std::string> laeufe_sammeln(heimnetz::HttpKlient& klient, const std::string& server,
                                                   const std::string& token) {
    return Durchlauf(klient, server, token).ausfuehren();
}

} // namespace desktop::lokal_laeufe
