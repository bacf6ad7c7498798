#include "test_daten.hpp"

#include "lib/lib.hpp"

#include <cctype>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>

namespace test {

namespace {

// The columns of one row; unset optional fields are left out, so the schema's default applies.
class Spalten {
  public:
    Spalten& setzen(const char* name, std::string text) {
        liste_.push_back({name, std::nullopt, std::move(text)});
        return *this;
    }
    Spalten& setzen(const char* name, int64_t zahl) {
        liste_.push_back({name, zahl, ""});
        return *this;
    }
    template <class T> Spalten& wenn(const char* name, const std::optional<T>& wert) {
        if (wert)
            setzen(name, *wert);
        return *this;
    }

    void einfuegen(SQLite::Database& verbindung, const char* tabelle) const {
        std::string namen, stellen;
        for (size_t i = 0; i < liste_.size(); ++i) {
            namen += (i ? ", " : "") + std::string(liste_[i].name);
            stellen += (i ? ", ?" : "?") + std::to_string(i + 1);
        }
        SQLite::Statement s(verbindung, std::string("INSERT INTO ") + tabelle + "(" + namen + ") VALUES (" +
                                            stellen + ")");
        for (size_t i = 0; i < liste_.size(); ++i) {
            const int stelle = static_cast<int>(i + 1);
            if (liste_[i].zahl)
                s.bind(stelle, *liste_[i].zahl);
            else
                s.bind(stelle, liste_[i].text);
        }
        s.exec();
    }

  private:
    struct Spalte {
        const char* name;
        std::optional<int64_t> zahl; // a number; otherwise the text
        std::string text;
    };
    std::vector<Spalte> liste_;
};

std::string oder(const std::string& wert, const std::string& vorgabe) {
    return wert.empty() ? vorgabe : wert;
}

std::string klein(std::string text) {
    for (auto& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

} // namespace

DbZiel::DbZiel(db::Datenbank& datenbank)
    : sperre_(datenbank.sperren()), verbindung_(&sperre_->verbindung()) {}

DbZiel::DbZiel(ereignisse::ServerZustand& zustand)
    : sperre_(zustand.db()), verbindung_(&sperre_->verbindung()) {}

DbZiel::DbZiel(const std::string& db_pfad)
    : eigene_(std::in_place, db_pfad, SQLite::OPEN_READWRITE), verbindung_(&*eigene_) {
    eigene_->setBusyTimeout(5000);
}

std::string konto_anlegen(DbZiel ziel, const KontoZeile& zeile) {
    const std::string email = oder(zeile.email, zeile.id + "@x.de");
    Spalten()
        .setzen("id", zeile.id)
        .setzen("email", email)
        .setzen("email_norm", klein(email))
        .setzen("anzeigename", oder(zeile.anzeigename, zeile.id))
        .setzen("passwort_hash", zeile.passwort_hash)
        .setzen("rolle", zeile.rolle)
        .setzen("hauptnutzer", int64_t{zeile.hauptnutzer ? 1 : 0})
        .setzen("sprache", zeile.sprache)
        .setzen("thema", zeile.thema)
        .wenn("email_bestaetigt_at", zeile.email_bestaetigt_at)
        .wenn("gesperrt_at", zeile.gesperrt_at)
        .wenn("totp_geheimnis", zeile.totp_geheimnis)
        .setzen("erstellt_at", zeile.zeit)
        .setzen("geaendert_at", zeile.zeit)
        .einfuegen(ziel.verbindung(), "konten");
    return zeile.id;
}

std::string geraet_anlegen(DbZiel ziel, const GeraetZeile& zeile) {
    const std::string id = oder(zeile.id, "g" + zeile.konto);
    Spalten()
        .setzen("id", id)
        .setzen("konto_id", zeile.konto)
        .setzen("kennung", zeile.kennung)
        .setzen("name", zeile.name)
        .setzen("art", zeile.art)
        .wenn("plattform", zeile.plattform)
        .setzen("erstellt_at", zeile.erstellt_at)
        .setzen("zuletzt_at", zeile.zuletzt_at)
        .einfuegen(ziel.verbindung(), "geraete");
    return id;
}

std::string sitzung_anlegen(DbZiel ziel, const SitzungZeile& zeile) {
    SQLite::Database& v = ziel.verbindung();
    const std::string geraet = oder(zeile.geraet, "g" + zeile.konto);
    SQLite::Statement da(v, "SELECT 1 FROM geraete WHERE id=?1");
    da.bind(1, geraet);
    if (!da.executeStep())
        geraet_anlegen(v, {.id = geraet,
                           .konto = zeile.konto,
                           .kennung = zeile.kennung,
                           .art = zeile.art,
                           .plattform = zeile.plattform,
                           .erstellt_at = zeile.zeit,
                           .zuletzt_at = zeile.zuletzt_at});
    const std::string token = oder(zeile.token, lib::zufall_kennung(32));
    Spalten()
        .setzen("id", oder(zeile.id, "s" + zeile.konto))
        .setzen("token_hash", lib::sha256_hex(token))
        .setzen("konto_id", zeile.konto)
        .setzen("geraet_id", geraet)
        .setzen("erstellt_at", zeile.zeit)
        .setzen("ablauf_at", zeile.ablauf_at)
        .setzen("zuletzt_at", zeile.zuletzt_at)
        .einfuegen(v, "sitzungen");
    return token;
}

std::string programm_token_anlegen(DbZiel ziel, const ProgrammTokenZeile& zeile) {
    const std::string token = "zxpr_" + lib::zufall_kennung(32);
    Spalten()
        .setzen("id", oder(zeile.id, lib::zufall_kennung(10)))
        .setzen("konto_id", zeile.konto)
        .setzen("name", zeile.name)
        .setzen("token_hash", lib::sha256_hex(token))
        .setzen("bereich", zeile.bereich)
        .setzen("erstellt_at", "t")
        .einfuegen(ziel.verbindung(), "programm_tokens");
    return token;
}

std::string chat_anlegen(DbZiel ziel, const ChatZeile& zeile) {
    Spalten()
        .setzen("id", zeile.id)
        .setzen("konto_id", zeile.konto)
        .setzen("titel", zeile.titel)
        .setzen("anbieter", zeile.anbieter)
        .setzen("modell", zeile.modell)
        .setzen("erstellt_at", zeile.erstellt_at)
        .setzen("geaendert_at", zeile.geaendert_at)
        .wenn("modus", zeile.modus)
        .wenn("agent_id", zeile.agent_id)
        .wenn("lauf", zeile.lauf)
        .wenn("thema", zeile.thema)
        .wenn("projekt_id", zeile.projekt_id)
        .wenn("eltern_chat_id", zeile.eltern_chat_id)
        .wenn("aufgegangen_in", zeile.aufgegangen_in)
        .wenn("umgezogen_at", zeile.umgezogen_at)
        .wenn("wahrheit", zeile.wahrheit)
        .wenn("angeheftet", zeile.angeheftet)
        .einfuegen(ziel.verbindung(), "chats");
    return zeile.id;
}

std::string nachricht_anlegen(DbZiel ziel, const NachrichtZeile& zeile) {
    const std::string id = oder(zeile.id, lib::zufall_kennung(8));
    Spalten()
        .setzen("id", id)
        .setzen("chat_id", zeile.chat)
        .setzen("rolle", zeile.rolle)
        .setzen("text", zeile.text)
        .setzen("zustand", zeile.zustand)
        .setzen("ts", zeile.ts)
        .wenn("denken", zeile.denken)
        .wenn("fehler", zeile.fehler)
        .wenn("anbieter", zeile.anbieter)
        .wenn("modell", zeile.modell)
        .wenn("abo_id", zeile.abo_id)
        .wenn("projekt_id", zeile.projekt_id)
        .wenn("ort", zeile.ort)
        .wenn("anhaenge", zeile.anhaenge)
        .wenn("pruefung", zeile.pruefung)
        .wenn("zweig_von", zeile.zweig_von)
        .wenn("gedaechtnis_ids", zeile.gedaechtnis_ids)
        .wenn("rollenlauf", zeile.rollenlauf)
        .wenn("tokens_ein", zeile.tokens_ein)
        .wenn("tokens_aus", zeile.tokens_aus)
        .wenn("dauer_ms", zeile.dauer_ms)
        .wenn("ausgeblendet", zeile.ausgeblendet)
        .einfuegen(ziel.verbindung(), "nachrichten");
    return id;
}

namespace {

nlohmann::json zeile_als_json(SQLite::Statement& q) {
    nlohmann::json zeile = nlohmann::json::object();
    for (int i = 0; i < q.getColumnCount(); ++i) {
        auto spalte = q.getColumn(i);
        if (spalte.isNull())
            zeile[q.getColumnName(i)] = nullptr;
        else if (spalte.isInteger())
            zeile[q.getColumnName(i)] = spalte.getInt64();
        else
            zeile[q.getColumnName(i)] = spalte.getString();
    }
    return zeile;
}

} // namespace

nlohmann::json zeile_lesen(DbZiel ziel, const std::string& abfrage) {
    SQLite::Statement q(ziel.verbindung(), abfrage);
    if (!q.executeStep())
        throw std::runtime_error("keine Zeile: " + abfrage);
    return zeile_als_json(q);
}

std::vector<nlohmann::json> zeilen_lesen(DbZiel ziel, const std::string& abfrage) {
    SQLite::Statement q(ziel.verbindung(), abfrage);
    std::vector<nlohmann::json> aus;
    while (q.executeStep())
        aus.push_back(zeile_als_json(q));
    return aus;
}

std::string golden_katalog_text() {
    std::ifstream datei(std::filesystem::path(ZELTA_TESTDATEN) / "werkzeugkatalog.tsv", std::ios::binary);
    if (!datei)
        throw std::runtime_error("werkzeugkatalog.tsv fehlt");
    std::stringstream inhalt;
    inhalt << datei.rdbuf();
    return inhalt.str();
}

std::vector<GoldenWerkzeug> golden_katalog() {
    std::vector<GoldenWerkzeug> liste;
    std::istringstream text(golden_katalog_text());
    std::string zeile;
    while (std::getline(text, zeile)) {
        std::vector<std::string> felder;
        size_t start = 0;
        for (size_t tab; (tab = zeile.find('\t', start)) != std::string::npos; start = tab + 1)
            felder.push_back(zeile.substr(start, tab - start));
        felder.push_back(zeile.substr(start));
        if (felder.size() != 4)
            throw std::runtime_error("werkzeugkatalog.tsv: Zeile ohne vier Felder: " + zeile);
        liste.push_back({felder[0], felder[1] == "lesend", felder[2], felder[3]});
    }
    return liste;
}

} // namespace test
