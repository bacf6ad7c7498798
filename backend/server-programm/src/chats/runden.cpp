// Token estimate, provider failure texts and the book of model rounds.
#include "chats/runden.hpp"

#include <cstdio>
#include <limits>

#include <SQLiteCpp/Exception.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lib/lib.hpp"

namespace chats {

namespace {

// Unicode scalar values of UTF-8 text: every byte that is not a continuation byte.
uint64_t zeichen(std::string_view text) {
    uint64_t n = 0;
    for (unsigned char c : text)
        n += (c & 0xC0) != 0x80;
    return n;
}

bool enthaelt(std::string_view text, std::string_view teil) {
    return text.find(teil) != std::string_view::npos;
}

} // namespace

uint64_t nachricht_zeichen(const modelle::ModellNachricht& nachricht) {
    if (const auto* n = std::get_if<modelle::Nutzer>(&nachricht))
        return zeichen(n->text);
    if (const auto* e = std::get_if<modelle::Ergebnis>(&nachricht))
        return zeichen(e->inhalt);
    const auto& a = std::get<modelle::Assistent>(nachricht);
    uint64_t n = zeichen(a.text);
    for (const auto& aufruf : a.aufrufe) {
        n += zeichen(aufruf.name);
        // Arguments the model sent may hold broken UTF-8; they are counted, never a reason to fail.
        n += zeichen(aufruf.args.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
    return n;
}

uint32_t tokens_aus_zeichen(uint64_t zeichen) {
    // ceil(zeichen / 3.5) = ceil(2 × zeichen / 7), in integers.
    constexpr uint64_t GRENZE = std::numeric_limits<uint32_t>::max();
    if (zeichen >= GRENZE * 4)
        return static_cast<uint32_t>(GRENZE);
    uint64_t tokens = (2 * zeichen + 6) / 7;
    return static_cast<uint32_t>(tokens > GRENZE ? GRENZE : tokens);
}

uint32_t tokens_schaetzen(const std::vector<modelle::ModellNachricht>& nachrichten) {
    uint64_t summe = 0;
    for (const auto& n : nachrichten)
        summe += nachricht_zeichen(n);
    return tokens_aus_zeichen(summe);
}

std::string anbieter_fehler_erklaeren(std::string_view anbieter, std::string_view code, std::string_view text,
                                      std::string_view sprache) {
    std::string protokoll = lib::zeichen_anfang(geheim::geheimnisse_schwaerzen(text), 400);
    std::string zeile = fmt::format("anbieter-fehler {} {}: {}\n", anbieter, code, protokoll);
    std::fputs(zeile.c_str(), stderr);

    const bool en = sprache == "en";
    // Whether the local engine answered that it is still loading its model.
    bool laedt = false;
    if (code == "anbieter_fehler") {
        std::string klein = lib::klein_unicode(text);
        laedt = enthaelt(text, "503") || enthaelt(klein, "loading") || enthaelt(klein, "geladen");
    } else if (code == "befehl_fehler") {
        // The command-line program was ended by a stop of the server.
        if (enthaelt(text, "exit status: 143") || enthaelt(text, "signal: 15"))
            return en ? "Answer interrupted by a server restart – please send again."
                      : "Antwort durch Neustart des Servers unterbrochen – bitte erneut senden.";
    } else if (code != "anbieter_netz" && !enthaelt(text, "http://") && !enthaelt(text, "https://") &&
               !enthaelt(text, "error sending request")) {
        // The run's own texts are already meant for the user.
        return std::string(text);
    }

    if (anbieter == "engine" && laedt)
        return en ? "ZELTA Engine is loading – try again in a moment."
                  : "ZELTA Engine wird geladen – gleich noch einmal versuchen.";
    if (anbieter == "engine")
        return en ? "ZELTA Engine not reachable right now – try again later."
                  : "ZELTA Engine gerade nicht erreichbar – später erneut versuchen.";
    return en ? "Provider not reachable right now – try again later."
              : "Anbieter gerade nicht erreichbar – später erneut versuchen.";
}

void modell_runde_eintragen(db::Datenbank::Sperre& db, const std::string& nachricht_id, const Runde& runde) {
    if (nachricht_id.empty())
        return;
    try {
        // One statement: a message that is gone inserts nothing. The role run of a chat is the text
        // after "rollen:" in its agent id.
        auto& s = db.sql(
            "INSERT INTO modell_runden(nachricht_id, chat_id, konto_id, projekt_id, rollenlauf_id, runde, "
            "schritt, quelle, anbieter, modell, abo_id, ort, tokens_ein, tokens_cache, tokens_cache_neu, "
            "tokens_aus, kontext, start_at, dauer_ms, werkzeuge, ergebnis) "
            "SELECT n.id, n.chat_id, c.konto_id, n.projekt_id, "
            "CASE WHEN c.agent_id LIKE 'rollen:%' THEN substr(c.agent_id, 8) END, ?2, ?3, ?4, "
            "COALESCE(?5, n.anbieter), COALESCE(?6, n.modell), COALESCE(?7, n.abo_id), n.ort, ?8, ?9, ?10, "
            "?11, "
            "?12, ?13, ?14, ?15, ?16 "
            "FROM nachrichten n JOIN chats c ON c.id = n.chat_id WHERE n.id = ?1");
        s.bind(1, nachricht_id);
        s.bind(2, runde.runde);
        s.bind(3, runde.schritt);
        s.bind(4, runde.quelle);
        db::binden(s, 5, runde.anbieter);
        db::binden(s, 6, runde.modell);
        db::binden(s, 7, runde.abo_id);
        s.bind(8, runde.tokens_ein);
        s.bind(9, runde.tokens_cache);
        s.bind(10, runde.tokens_cache_neu);
        s.bind(11, runde.tokens_aus);
        db::binden(s, 12, runde.kontext);
        s.bind(13, runde.start_at);
        if (runde.dauer_ms)
            s.bind(14, *runde.dauer_ms < 0 ? int64_t{0} : *runde.dauer_ms);
        else
            s.bind(14);
        s.bind(15, runde.werkzeuge);
        s.bind(16, runde.ergebnis);
        s.exec();
    } catch (const std::exception& e) {
        std::string zeile = fmt::format("modell_runden: {}\n", e.what());
        std::fputs(zeile.c_str(), stderr);
    }
}

} // namespace chats
