#include "zugang/sitzung.hpp"

#include "db/db.hpp"
#include "ereignisse/ereignisse.hpp"

#include <array>
#include <functional>
#include <shared_mutex>
#include <unordered_map>

#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

namespace sitzung {

namespace {

std::string_view trimmen_blank(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

const std::string* erster_kopf(const http::Kopfzeilen& kopfzeilen, std::string_view name) {
    for (const auto& [n, w] : kopfzeilen)
        if (n == name)
            return &w;
    return nullptr;
}

// A column declared as text that holds something else is a database error, never a crash.
std::string text_spalte(const SQLite::Column& spalte) {
    if (!spalte.isText())
        throw SQLite::Exception("unerwarteter Spaltentyp in " + std::string(spalte.getName()));
    return spalte.getString();
}

bool lesend(std::string_view methode) {
    return methode == "GET" || methode == "HEAD";
}

// "Last seen" of a session or program token is written at most this often: a request that only
// reads writes nothing in between (no row, no sync under the one lock).
constexpr int64_t ZULETZT_ABSTAND_MS = 60'000;

} // namespace

nlohmann::json konto_json(const Konto& k) {
    return {{"id", k.id},
            {"email", k.email},
            {"anzeigename", k.anzeigename},
            {"rolle", k.rolle},
            {"hauptnutzer", k.hauptnutzer},
            {"zweifaktor", k.zweifaktor},
            {"sprache", k.sprache},
            {"thema", k.thema}};
}

std::optional<Zugang> token_aus_anfrage(const http::Kopfzeilen& kopfzeilen) {
    if (const auto* auth = erster_kopf(kopfzeilen, "authorization"))
        if (lib::sichtbar(*auth) && auth->size() >= 7 && auth->compare(0, 7, "Bearer ") == 0)
            return Zugang{std::string(trimmen_blank(std::string_view(*auth).substr(7))), false};
    if (const auto* schluessel = erster_kopf(kopfzeilen, "x-api-key"))
        if (lib::sichtbar(*schluessel)) {
            auto wert = trimmen_blank(*schluessel);
            if (!wert.empty())
                return Zugang{std::string(wert), false};
        }
    for (const auto& [name, wert] : kopfzeilen) {
        if (name != "cookie" || !lib::sichtbar(wert))
            continue;
        std::string_view rest = wert;
        for (;;) {
            size_t ende = rest.find(';');
            std::string_view stueck = trimmen_blank(rest.substr(0, ende));
            size_t gleich = stueck.find('=');
            if (gleich != std::string_view::npos && stueck.substr(0, gleich) == "zelta_sitzung" &&
                gleich + 1 < stueck.size())
                return Zugang{std::string(stueck.substr(gleich + 1)), true};
            if (ende == std::string_view::npos)
                break;
            rest.remove_prefix(ende + 1);
        }
    }
    return std::nullopt;
}

lib::Fehler fehler_nicht_angemeldet() {
    return lib::Fehler(401, "nicht_angemeldet", "Bitte anmelden.");
}

namespace {

const std::string KONTO_SQL =
    "SELECT id, email, anzeigename, rolle, hauptnutzer, totp_geheimnis IS NOT NULL, sprache, "
    "CASE WHEN thema='hell' THEN 'hell' ELSE 'dunkel' END FROM konten WHERE id=?1";
const std::string SITZUNG_SQL =
    "SELECT s.id, s.konto_id, s.geraet_id, k.gesperrt_at, s.zuletzt_at, s.ablauf_at FROM "
    "sitzungen s JOIN konten k ON k.id = s.konto_id WHERE s.token_hash=?1 AND "
    "s.ablauf_at > ?2";
const std::string PROGRAMM_TOKEN_SQL =
    "SELECT p.id, p.konto_id, p.bereich, k.gesperrt_at, p.laeuft_ab_at, p.zuletzt_at FROM programm_tokens p "
    "JOIN konten k ON k.id = p.konto_id WHERE p.token_hash=?1 AND p.widerrufen_at IS NULL";

std::optional<Konto> konto_lesen(SQLite::Statement& s, const std::string& konto_id) {
    s.bind(1, konto_id);
    if (!s.executeStep())
        return std::nullopt;
    Konto k;
    k.id = text_spalte(s.getColumn(0));
    k.email = text_spalte(s.getColumn(1));
    k.anzeigename = text_spalte(s.getColumn(2));
    k.rolle = text_spalte(s.getColumn(3));
    k.hauptnutzer = s.getColumn(4).getInt64() == 1;
    k.zweifaktor = s.getColumn(5).getInt64() != 0;
    k.sprache = text_spalte(s.getColumn(6));
    k.thema = text_spalte(s.getColumn(7));
    return k;
}

} // namespace

std::optional<Konto> konto_laden(SQLite::Database& verbindung, const std::string& konto_id) {
    SQLite::Statement s(verbindung, KONTO_SQL);
    return konto_lesen(s, konto_id);
}

std::optional<Konto> konto_laden(db::Datenbank::Sperre& sperre, const std::string& konto_id) {
    return konto_lesen(sperre.sql(KONTO_SQL), konto_id);
}

std::optional<SitzungZeile> sitzung_suchen(db::Datenbank::Sperre& sperre, const std::string& token_hash,
                                           const std::string& jetzt) {
    auto& s = sperre.sql(SITZUNG_SQL);
    s.bind(1, token_hash);
    s.bind(2, jetzt);
    if (!s.executeStep())
        return std::nullopt;
    return SitzungZeile{text_spalte(s.getColumn(0)),       text_spalte(s.getColumn(1)),
                        text_spalte(s.getColumn(2)),       db::optional_text(s.getColumn(3)),
                        db::optional_text(s.getColumn(4)), text_spalte(s.getColumn(5))};
}

std::optional<ProgrammTokenZeile> programm_token_suchen(db::Datenbank::Sperre& sperre,
                                                        const std::string& token_hash) {
    auto& s = sperre.sql(PROGRAMM_TOKEN_SQL);
    s.bind(1, token_hash);
    if (!s.executeStep())
        return std::nullopt;
    return ProgrammTokenZeile{text_spalte(s.getColumn(0)),       text_spalte(s.getColumn(1)),
                              text_spalte(s.getColumn(2)),       db::optional_text(s.getColumn(3)),
                              db::optional_text(s.getColumn(4)), db::optional_text(s.getColumn(5))};
}

std::optional<std::pair<std::string, std::string>> pruef_konto_suchen(SQLite::Database& verbindung,
                                                                      const std::string& email) {
    SQLite::Statement s(verbindung,
                        "SELECT k.id, g.id FROM konten k JOIN geraete g ON g.konto_id = k.id WHERE "
                        "lower(k.email)=lower(?1) AND k.gesperrt_at IS NULL ORDER BY g.zuletzt_at DESC "
                        "LIMIT 1");
    s.bind(1, email);
    if (!s.executeStep())
        return std::nullopt;
    return std::make_pair(text_spalte(s.getColumn(0)), text_spalte(s.getColumn(1)));
}

namespace {

// A program token's area admits a path only at a "/" boundary: "/v1/zelta/lauf" admits
// "/v1/zelta/lauf" and "/v1/zelta/lauf/x", not "/v1/zelta/laufX".
bool im_bereich(std::string_view pfad, std::string_view bereich) {
    if (pfad.compare(0, bereich.size(), bereich) != 0 || pfad.size() < bereich.size())
        return false;
    if (pfad.size() == bereich.size() || bereich.empty() || bereich.back() == '/')
        return true;
    return pfad[bereich.size()] == '/';
}

// The desktop app fetches the local models with its bridge token: that token also reads the
// offered models and their files, and nothing else beyond its own area.
bool bruecke_liest_modelle(const http::Anfrage& anfrage, std::string_view pfad, std::string_view bereich) {
    if (bereich != "/api/v1/bedienen/geraet" || (anfrage.methode != "GET" && anfrage.methode != "HEAD"))
        return false;
    return pfad == "/api/v1/lokale-engine" || pfad.starts_with("/api/v1/lokale-engine/datei/");
}

// Whether the stored "last seen" is due again: older than the interval, missing, unreadable or
// ahead of the clock (which was set back since).
bool zuletzt_faellig(const std::optional<std::string>& zuletzt_at, int64_t jetzt_ms) {
    if (!zuletzt_at)
        return true;
    auto ms = lib::rfc3339_ms(*zuletzt_at);
    return !ms || *ms > jetzt_ms || jetzt_ms - *ms >= ZULETZT_ABSTAND_MS;
}

// Runs the writes of "last seen". It is a note, not part of the request: while another process
// writes to the database, the request goes on without it and a later one writes it.
void zuletzt_schreiben(const std::function<void()>& schreiben) {
    try {
        schreiben();
    } catch (const SQLite::Exception& e) {
        if ((e.getErrorCode() & 0xff) != SQLITE_BUSY)
            throw;
    }
}

// Sessions checked since the database last changed, by token hash. A commit of any connection (a
// logout, a lock of the account, a changed profile, a "last seen" written, another process's
// work) changes the database's commit mark, and an entry read under another mark is not used:
// what it holds is then exactly what the query would read, and the request takes no database lock.
struct GepruefteSitzung {
    const db::Datenbank* datenbank = nullptr;
    std::array<uint32_t, 4> marke{};
    Angemeldet wer;
    std::optional<std::string> zuletzt_at;
};

class Sitzungsspeicher {
  public:
    std::optional<GepruefteSitzung> finden(const std::string& hash) {
        std::shared_lock sperre(mutex_);
        auto it = eintraege_.find(hash);
        if (it == eintraege_.end())
            return std::nullopt;
        return it->second;
    }
    void merken(const std::string& hash, GepruefteSitzung eintrag) {
        std::unique_lock sperre(mutex_);
        // Bounded: a full table starts afresh, the next requests fill it again.
        if (eintraege_.size() >= GRENZE)
            eintraege_.clear();
        eintraege_.insert_or_assign(hash, std::move(eintrag));
    }

  private:
    static constexpr size_t GRENZE = 4096;
    std::shared_mutex mutex_;
    std::unordered_map<std::string, GepruefteSitzung> eintraege_;
};

Sitzungsspeicher& sitzungsspeicher() {
    static Sitzungsspeicher speicher;
    return speicher;
}

Angemeldet pruefen(const http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    auto zugang = token_aus_anfrage(anfrage.kopfzeilen);
    if (!zugang)
        throw fehler_nicht_angemeldet();
    if (zugang->aus_cookie && !lesend(anfrage.methode) && !anfrage.kopf("x-zelta"))
        throw lib::Fehler(403, "kopf_fehlt", "Anfrage ohne x-zelta-Kopf abgelehnt.");

    std::string hash = lib::sha256_hex(zugang->token);
    int64_t jetzt_ms = lib::jetzt_ms();
    std::string jetzt = lib::zeit_text_aus_ms(jetzt_ms);
    const std::string& token = zugang->token;
    const bool programm = token.size() > 4 && token.compare(0, 5, "zxpr_") == 0;

    // Read before the lock: a commit after it makes the entry stored below one that is not used.
    auto marke = zustand.datenbank->stand_marke();
    if (marke && !programm) {
        auto bekannt = sitzungsspeicher().finden(hash);
        if (bekannt && bekannt->datenbank == zustand.datenbank.get() && bekannt->marke == *marke &&
            bekannt->wer.ablauf_at && *bekannt->wer.ablauf_at > jetzt &&
            !zuletzt_faellig(bekannt->zuletzt_at, jetzt_ms) &&
            (bekannt->wer.sitzung_id.rfind("pruef-", 0) != 0 || lesend(anfrage.methode)))
            return std::move(bekannt->wer);
    }

    // The rows are read on a read connection; only "last seen", when due, takes the writer.
    if (programm) {
        std::optional<ProgrammTokenZeile> zeile;
        std::optional<Konto> konto;
        {
            auto db = zustand.lesen();
            zeile = programm_token_suchen(db, hash);
            if (zeile)
                konto = konto_laden(db, zeile->konto_id);
        }
        if (!zeile)
            throw fehler_nicht_angemeldet();
        if (zeile->laeuft_ab_at && *zeile->laeuft_ab_at < jetzt)
            throw lib::Fehler(401, "token_abgelaufen", "Dieses Programm-Token ist abgelaufen.");
        std::string_view pfad = anfrage.pfad.empty() ? std::string_view("/") : std::string_view(anfrage.pfad);
        if (!im_bereich(pfad, zeile->bereich) && !bruecke_liest_modelle(anfrage, pfad, zeile->bereich))
            throw lib::Fehler(403, "token_bereich",
                              "Dieses Programm-Token gilt nur für die Programm-Schnittstelle.");
        if (zeile->gesperrt_at)
            throw lib::Fehler(403, "gesperrt", "Dieses Konto ist gesperrt.");
        if (zuletzt_faellig(zeile->zuletzt_at, jetzt_ms))
            zuletzt_schreiben([&] {
                auto db = zustand.db();
                auto& nutzung = db.sql("UPDATE programm_tokens SET zuletzt_at=?1 WHERE id=?2");
                nutzung.bind(1, jetzt);
                nutzung.bind(2, zeile->id);
                nutzung.exec();
            });
        if (!konto)
            throw fehler_nicht_angemeldet();
        return Angemeldet{std::move(*konto), "programm:" + zeile->id, "", zeile->laeuft_ab_at};
    }

    std::optional<SitzungZeile> zeile;
    std::optional<Konto> konto;
    {
        auto db = zustand.lesen();
        zeile = sitzung_suchen(db, hash, jetzt);
        if (zeile)
            konto = konto_laden(db, zeile->konto_id);
    }
    if (!zeile)
        throw fehler_nicht_angemeldet();
    if (zeile->id.rfind("pruef-", 0) == 0 && !lesend(anfrage.methode))
        throw lib::Fehler(403, "pruef_sitzung", "Prüf-Sitzung: nur lesen.");
    if (zeile->gesperrt_at)
        throw lib::Fehler(403, "gesperrt", "Dieses Konto ist gesperrt.");
    const bool zuletzt_neu = zuletzt_faellig(zeile->zuletzt_at, jetzt_ms);
    if (zuletzt_neu)
        zuletzt_schreiben([&] {
            // Both rows in one commit: one sync instead of two.
            auto db = zustand.db();
            db::Transaktion t(db.verbindung());
            auto& s1 = db.sql("UPDATE sitzungen SET zuletzt_at=?1 WHERE id=?2");
            s1.bind(1, jetzt);
            s1.bind(2, zeile->id);
            s1.exec();
            auto& s2 = db.sql("UPDATE geraete SET zuletzt_at=?1 WHERE id=?2");
            s2.bind(1, jetzt);
            s2.bind(2, zeile->geraet_id);
            s2.exec();
            t.commit();
        });
    if (!konto)
        throw fehler_nicht_angemeldet();
    Angemeldet wer{std::move(*konto), zeile->id, zeile->geraet_id, zeile->ablauf_at};
    // After a write of "last seen" the mark has moved on: the next request stores the entry.
    if (marke && !zuletzt_neu)
        sitzungsspeicher().merken(hash, {zustand.datenbank.get(), *marke, wer, zeile->zuletzt_at});
    return wer;
}

} // namespace

Angemeldet sitzung_pruefen(const http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    return pruefen(anfrage, zustand);
}

Angemeldet staff_pruefen(const http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    Angemeldet a = sitzung_pruefen(anfrage, zustand);
    if (a.konto.rolle != "staff")
        throw lib::fehler_verboten();
    return a;
}

} // namespace sitzung
