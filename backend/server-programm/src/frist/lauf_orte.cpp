// The work data of a chat's run as pieces: its tool calls in the database, the files of its run
// folder and the files of its artefact versions.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <fmt/format.h>

#include "frist/frist.hpp"
#include "lib/lib.hpp"
#include "verwaltung/verwaltung.hpp"
#include "werkzeuge/werkzeuge.hpp"

namespace fs = std::filesystem;

namespace frist {

namespace {

using Text = std::variant<std::string, std::string>;

Text fehler(std::string t) {
    return Text(std::in_place_index<1>, std::move(t));
}

bool ist_sandkasten(const std::string& kennung) {
    return kennung.size() > 10 && kennung.starts_with("sandkasten/");
}

// Regular files below the folder (links skipped, folders entered), relative with "/".
void artefakt_dateien(const fs::path& ordner, const std::string& praefix, std::vector<Stueck>& aus) {
    std::error_code f;
    fs::directory_iterator it(ordner, f), ende;
    for (; !f && it != ende; it.increment(f)) {
        std::error_code g;
        const auto st = it->symlink_status(g);
        if (g)
            continue;
        const std::string name = werkzeuge::utf8_ersetzen(it->path().filename().string());
        const std::string rel = praefix + "/" + name;
        if (fs::is_directory(st)) {
            artefakt_dateien(it->path(), rel, aus);
        } else if (fs::is_regular_file(st)) {
            const auto groesse = fs::file_size(it->path(), g);
            if (!g)
                aus.push_back({rel, static_cast<int64_t>(groesse)});
        }
    }
}

// The export form: keys in byte order, no white space, only the needed escapes.
std::string werkzeug_export(db::Datenbank& datenbank, const std::string& chat) {
    nlohmann::json liste = nlohmann::json::array();
    try {
        auto db = datenbank.sperren();
        auto& s =
            db.sql("SELECT w.id, w.nachricht_id, w.name, w.args, w.kurz, w.zustand, w.ergebnis, w.ts FROM "
                   "werkzeug_aufrufe w JOIN nachrichten n ON n.id = w.nachricht_id\n"
                   "WHERE n.chat_id = ?1 ORDER BY w.ts, w.id");
        s.bind(1, chat);
        while (s.executeStep()) {
            try {
                liste.push_back(nlohmann::json{{"args", s.getColumn(3).getString()},
                                               {"ergebnis", s.getColumn(6).isNull()
                                                                ? nlohmann::json(nullptr)
                                                                : nlohmann::json(s.getColumn(6).getString())},
                                               {"id", s.getColumn(0).getString()},
                                               {"kurz", s.getColumn(4).getString()},
                                               {"nachricht", s.getColumn(1).getString()},
                                               {"name", s.getColumn(2).getString()},
                                               {"ts", s.getColumn(7).getString()},
                                               {"zustand", s.getColumn(5).getString()}});
            } catch (const std::exception&) {
            }
        }
        s.reset();
    } catch (const std::exception&) {
    }
    return liste.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace

void melden(std::string_view zeile) {
    std::string text(zeile);
    text += '\n';
    std::fputs(text.c_str(), stderr);
}

LaufOrte::LaufOrte(db::Datenbank& datenbank, fs::path artefakte, std::unique_ptr<KontenOrdner> ordner)
    : db_(datenbank), artefakte_(std::move(artefakte)), ordner_(std::move(ordner)) {}

std::vector<std::pair<std::string, int64_t>> LaufOrte::artefakt_fassungen(const std::string& chat) {
    std::vector<std::pair<std::string, int64_t>> aus;
    try {
        auto db = db_.sperren();
        auto& s = db.sql("SELECT DISTINCT a.name, f.nr FROM artefakt_fassungen f JOIN artefakte a ON a.id = "
                         "f.artefakt_id WHERE f.chat_id = ?1 AND a.art = 'datei'");
        s.bind(1, chat);
        while (s.executeStep())
            aus.emplace_back(s.getColumn(0).getString(), s.getColumn(1).getInt64());
        s.reset();
    } catch (const std::exception&) {
        return {};
    }
    return aus;
}

std::variant<std::shared_ptr<const Dateiliste>, std::string>
LaufOrte::sandkasten_liste(const std::string& konto) {
    if (auto it = cache_.find(konto); it != cache_.end())
        return it->second;
    auto r = ordner_->dateiliste(konto);
    if (r.index() == 1)
        return std::variant<std::shared_ptr<const Dateiliste>, std::string>(std::in_place_index<1>,
                                                                            std::get<1>(std::move(r)));
    auto liste = std::make_shared<const Dateiliste>(std::get<0>(std::move(r)));
    cache_[konto] = liste;
    return liste;
}

std::vector<Stueck> LaufOrte::stuecke(const std::string& konto, const std::string& chat) {
    std::vector<Stueck> aus;
    auto liste = sandkasten_liste(konto);
    if (liste.index() == 1) {
        melden(fmt::format("frist: Sandkasten von {}: {}", konto, std::get<1>(liste)));
    } else if (auto it = std::get<0>(liste)->find(verwaltung::sicherer_name(chat));
               it != std::get<0>(liste)->end()) {
        for (const auto& [pfad, groesse] : it->second)
            aus.push_back({"sandkasten/" + pfad, static_cast<int64_t>(groesse)});
    }
    for (const auto& [name, nr] : artefakt_fassungen(chat))
        artefakt_dateien(artefakte_ / name / std::to_string(nr), fmt::format("ergebnis/{}/{}", name, nr),
                         aus);
    try {
        auto db = db_.sperren();
        auto& s =
            db.sql("SELECT COUNT(*), IFNULL(SUM(LENGTH(w.args) + LENGTH(w.kurz) + IFNULL(LENGTH(w.ergebnis), "
                   "0)), 0) FROM werkzeug_aufrufe w\nJOIN nachrichten n ON n.id = w.nachricht_id WHERE "
                   "n.chat_id = ?1");
        s.bind(1, chat);
        if (s.executeStep() && s.getColumn(0).getInt64() >= 1)
            aus.push_back({"werkzeug", std::max<int64_t>(s.getColumn(1).getInt64(), 0)});
        s.reset();
    } catch (const std::exception&) {
    }
    std::sort(aus.begin(), aus.end(), [](const Stueck& a, const Stueck& b) { return a.kennung < b.kennung; });
    return aus;
}

std::variant<fs::path, std::string> LaufOrte::ergebnis_pfad(const std::string& chat,
                                                            const std::string& kennung) {
    using Ergebnis = std::variant<fs::path, std::string>;
    const Ergebnis ungueltig(std::in_place_index<1>, "Kennung ungueltig");
    if (!kennung.starts_with("ergebnis/"))
        return ungueltig;
    const std::string rest = kennung.substr(9);
    const size_t a = rest.find('/');
    if (a == std::string::npos)
        return ungueltig;
    const size_t b = rest.find('/', a + 1);
    if (b == std::string::npos)
        return ungueltig;
    const std::string name = rest.substr(0, a), nr = rest.substr(a + 1, b - a - 1), pfad = rest.substr(b + 1);
    if (name.empty() || !lib::ganzzahl_lesen(nr) || !relativer_pfad_ok(name) || !relativer_pfad_ok(pfad))
        return ungueltig;
    for (const auto& [n, v] : artefakt_fassungen(chat))
        if (n == name && std::to_string(v) == nr)
            return artefakte_ / name / nr / pfad;
    return ungueltig;
}

std::variant<Lesequelle, std::string>
LaufOrte::stueck_oeffnen(const std::string& konto, const std::string& chat, const std::string& kennung) {
    using Ergebnis = std::variant<Lesequelle, std::string>;
    if (kennung == "werkzeug") {
        Lesequelle q;
        q.bytes = werkzeug_export(db_, chat);
        q.groesse = q.bytes.size();
        return q;
    }
    if (ist_sandkasten(kennung))
        return ordner_->datei_oeffnen(konto, chat, kennung.substr(11));
    auto pfad = ergebnis_pfad(chat, kennung);
    if (pfad.index() == 1)
        return Ergebnis(std::in_place_index<1>, std::get<1>(pfad));
    // The artefacts folder itself may be a link; nothing below it is followed.
    return sicher_oeffnen(artefakte_.string(), kennung.substr(9), kennung, GRENZE_BYTES);
}

std::variant<std::string, std::string>
LaufOrte::stueck_lesen(const std::string& konto, const std::string& chat, const std::string& kennung) {
    if (ist_sandkasten(kennung))
        return ordner_->datei_lesen(konto, chat, kennung.substr(11));
    auto q = stueck_oeffnen(konto, chat, kennung);
    if (q.index() == 1)
        return fehler(std::get<1>(std::move(q)));
    auto inhalt = alles_lesen(std::get<0>(q));
    if (inhalt.index() == 1)
        return fehler(fmt::format("{}: {}", kennung, std::get<1>(inhalt)));
    return inhalt;
}

std::variant<std::string, std::string>
LaufOrte::stueck_pruefsumme(const std::string& konto, const std::string& chat, const std::string& kennung) {
    auto q = stueck_oeffnen(konto, chat, kennung);
    if (q.index() == 1)
        return fehler(std::get<1>(std::move(q)));
    Lesequelle& quelle = std::get<0>(q);
    if (quelle.fd < 0)
        return Text(std::in_place_index<0>, basis::sha256_hex(quelle.bytes));
    // Hashed while read: a file of 512 MiB never lies in memory whole.
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
    // One buffer per thread: a manifest of many small files must not fill a fresh one each time.
    thread_local std::unique_ptr<char[]> puffer(new char[1 << 20]);
    while (true) {
        ssize_t n = ::read(quelle.fd, puffer.get(), 1 << 20);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return fehler(fmt::format("{}: {}", kennung, std::strerror(errno)));
        if (n == 0)
            break;
        EVP_DigestUpdate(ctx.get(), puffer.get(), static_cast<size_t>(n));
    }
    unsigned char summe[32];
    unsigned int laenge = 0;
    EVP_DigestFinal_ex(ctx.get(), summe, &laenge);
    static const char* const ZIFFERN = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < laenge; ++i) {
        hex += ZIFFERN[summe[i] >> 4];
        hex += ZIFFERN[summe[i] & 15];
    }
    return Text(std::in_place_index<0>, std::move(hex));
}

std::optional<std::string> LaufOrte::stueck_loeschen(const std::string& konto, const std::string& chat,
                                                     const std::string& kennung) {
    if (kennung == "werkzeug") {
        try {
            auto db = db_.sperren();
            auto& s =
                db.sql("DELETE FROM werkzeug_aufrufe WHERE nachricht_id IN (SELECT id FROM nachrichten WHERE "
                       "chat_id = ?1)");
            s.bind(1, chat);
            s.exec();
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
        return std::nullopt;
    }
    if (ist_sandkasten(kennung)) {
        auto r = ordner_->datei_loeschen(konto, chat, kennung.substr(11));
        cache_.clear();
        return r;
    }
    auto pfad = ergebnis_pfad(chat, kennung);
    if (pfad.index() == 1)
        return std::get<1>(pfad);
    std::error_code f;
    fs::remove(std::get<0>(pfad), f);
    if (f && f != std::errc::no_such_file_or_directory)
        return fmt::format("{}: {}", kennung, f.message());
    return std::nullopt;
}

void LaufOrte::aufraeumen(const std::string& konto, const std::string& chat) {
    ordner_->aufraeumen(konto, chat);
    cache_.clear();
    for (const auto& [name, nr] : artefakt_fassungen(chat))
        leere_ordner_entfernen(artefakte_ / name / std::to_string(nr));
}

std::optional<std::string> LaufOrte::vorbereiten(const std::string& konto) {
    auto r = sandkasten_liste(konto);
    if (r.index() == 1)
        return std::get<1>(r);
    return std::nullopt;
}

Pruefsummen LaufOrte::pruefsummen(const std::string& konto, const std::string& chat) {
    auto r = ordner_->pruefsummen(konto, chat);
    if (r.index() == 1) {
        melden(fmt::format("frist: Pruefsummen von {}/{}: {}", konto, chat, std::get<1>(r)));
        return {};
    }
    Pruefsummen aus;
    if (auto& summen = std::get<0>(r))
        for (auto& [pfad, summe] : *summen)
            aus.emplace("sandkasten/" + pfad, std::move(summe));
    return aus;
}

} // namespace frist
