#include "bruecke/bruecke.hpp"
#include "bruecke/register.hpp"
#include "ereignisse/ereignisse.hpp"
#include "lib/lib.hpp"
#include "ordner.hpp"

#include <SQLiteCpp/Exception.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace bruecke {

namespace {

// A key file is a few dozen bytes; anything far larger is not one.
constexpr std::streamsize TOKEN_DATEI_MAX = 64 * 1024;

std::string ohne_leerraum(std::string text) {
    const char* leer = " \t\r\n";
    auto anfang = text.find_first_not_of(leer);
    if (anfang == std::string::npos)
        return {};
    auto ende = text.find_last_not_of(leer);
    return text.substr(anfang, ende - anfang + 1);
}

std::optional<std::string> datei_lesen(const std::filesystem::path& pfad) {
    std::ifstream datei(pfad, std::ios::binary);
    if (!datei)
        return std::nullopt;
    std::string inhalt(TOKEN_DATEI_MAX + 1, '\0');
    datei.read(inhalt.data(), TOKEN_DATEI_MAX + 1);
    auto gelesen = datei.gcount();
    if (gelesen > TOKEN_DATEI_MAX)
        return std::nullopt;
    inhalt.resize(static_cast<size_t>(gelesen));
    return inhalt;
}

std::optional<std::string> als_token(std::string wert) {
    wert = ohne_leerraum(std::move(wert));
    if (wert.empty() || wert == "aus")
        return std::nullopt;
    return wert;
}

} // namespace

std::optional<std::string> geheime_einstellung_lesen(db::Datenbank::Sperre& db,
                                                     const geheim::Schluessel& schluessel,
                                                     const std::string& name) {
    auto wert = db::einstellung_lesen(db.verbindung(), name);
    if (!wert)
        return std::nullopt;
    if (wert->rfind("v1:", 0) == 0)
        return geheim::oeffnen(schluessel, *wert);
    // A value from before sealing: kept sealed from now on; a failed write leaves it for next time.
    try {
        db::einstellung_setzen(db.verbindung(), name, geheim::versiegeln(schluessel, *wert));
    } catch (const std::exception&) {
    }
    return wert;
}

std::optional<std::string> engine_token_lesen(db::Datenbank::Sperre& db,
                                              const geheim::Schluessel& schluessel) {
    // "aus" switches the key off whatever the files hold.
    if (auto wert = geheime_einstellung_lesen(db, schluessel, "engine.token"))
        return als_token(std::move(*wert));
    std::filesystem::path pfad;
    if (auto datei = lib::umgebung_lesen("ZELTA_ENGINE_TOKEN_DATEI"))
        pfad = *datei;
    else if (auto zustand = lib::umgebung_lesen("ZELTA_KI_ZUSTAND"); zustand && !zustand->empty())
        pfad = std::filesystem::path(*zustand) / "engine-api-token.txt";
    else
        pfad = ordner::app_ordner() / "zi-vododo" / "zustand" / "engine-api-token.txt";
    auto inhalt = datei_lesen(pfad);
    if (!inhalt)
        return std::nullopt;
    return als_token(std::move(*inhalt));
}

std::string engine_basis_lesen(db::Datenbank::Sperre& db) {
    std::optional<std::string> basis;
    try {
        basis = db::einstellung_lesen(db.verbindung(), "api.engine_basis");
    } catch (const std::exception&) {
    }
    if (!basis)
        if (auto umgebung = lib::umgebung_lesen("ZELTA_API_ENGINE_URL"); umgebung && !umgebung->empty())
            basis = std::move(umgebung);
    std::string text = basis.value_or("http://127.0.0.1:8095/v1");
    while (!text.empty() && text.back() == '/')
        text.pop_back();
    return text;
}

void token_tauschen(ereignisse::ServerZustand& zustand, const std::string& konto_id, const std::string& id,
                    const std::string& name, const std::string& token, const std::string& bereich) {
    try {
        auto db = zustand.db();
        // Revoking and storing in one transaction: of two pairings of one PC, exactly one token
        // stays valid, and a failed insert leaves the earlier token in force.
        db::Transaktion t(db.verbindung());
        const std::string jetzt = lib::jetzt_text();
        auto& widerrufen = db.sql("UPDATE programm_tokens SET widerrufen_at=?1 WHERE konto_id=?2 AND name=?3 "
                                  "AND bereich=?4 AND widerrufen_at IS NULL");
        widerrufen.bind(1, jetzt);
        widerrufen.bind(2, konto_id);
        widerrufen.bind(3, name);
        widerrufen.bind(4, bereich);
        widerrufen.exec();
        widerrufen.reset();
        auto& neu =
            db.sql("INSERT INTO programm_tokens(id, konto_id, name, token_hash, bereich, erstellt_at) "
                   "VALUES (?1,?2,?3,?4,?5,?6)");
        neu.bind(1, id);
        neu.bind(2, konto_id);
        neu.bind(3, name);
        neu.bind(4, lib::sha256_hex(token));
        neu.bind(5, bereich);
        neu.bind(6, jetzt);
        neu.exec();
        neu.reset();
        t.commit();
    } catch (const SQLite::Exception& e) {
        throw lib::datenbank_fehler(e.what(), e.getErrorCode());
    }
}

} // namespace bruecke
