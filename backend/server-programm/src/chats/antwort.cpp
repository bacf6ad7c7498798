// The answer task of a sent message: it copies the attachments into the run folder, calls the
// model, streams text and thinking into the answer's live channel, takes follow-up messages typed
// meanwhile as further rounds, stores the outcome and ends the channel with "ende".
#include "chats/antwort.hpp"

#include "agent/agent.hpp"
#include "chats/lauf_nachricht.hpp"
#include "chats/pfleger.hpp"
#include "chats/runden.hpp"
#include "chats/zugang.hpp"
#include "kontrolle/kontrolle.hpp"
#include "lib/lib.hpp"
#include "modelle/modelle.hpp"

#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <iostream>
#include <thread>

#include <fmt/format.h>

namespace chats {

namespace {

namespace fs = std::filesystem;

// Takes the chat's registry entry out when it still belongs to this answer; an entry of a newer
// answer of the same chat stays.
void aus_registry_nehmen(const AntwortAuftrag& a) {
    auto laeufe = a.zustand.laeufe->sperren();
    auto it = laeufe->find(a.chat_id);
    if (it != laeufe->end() && it->second.nachricht_id == a.nachricht_id)
        laeufe->erase(it);
}

struct Summen {
    std::optional<int64_t> ein, aus, cache, cache_neu, kontext;
    void addieren(const modelle::TokenVerbrauch& t) {
        ein = ein.value_or(0) + t.tokens_ein;
        aus = aus.value_or(0) + t.tokens_aus;
        cache = cache.value_or(0) + t.tokens_cache;
        cache_neu = cache_neu.value_or(0) + t.tokens_cache_neu;
        kontext = t.tokens_ein;
    }
};

nlohmann::json zahl_oder_null(const std::optional<int64_t>& wert) {
    return wert ? nlohmann::json(*wert) : nlohmann::json(nullptr);
}

// How often the text of a running answer is written to its row, so that a crash of the server
// keeps (nearly) what the user has already seen.
constexpr auto SICHERUNG_ABSTAND = std::chrono::seconds(2);

// Writes the text so far to the running answer's row; a busy database only delays it.
void zwischenstand_sichern(AntwortAuftrag& a, std::chrono::steady_clock::time_point& zuletzt) {
    auto jetzt = std::chrono::steady_clock::now();
    if (zuletzt != std::chrono::steady_clock::time_point{} && jetzt - zuletzt < SICHERUNG_ABSTAND)
        return;
    zuletzt = jetzt;
    std::string text, denken;
    {
        std::lock_guard sperre(a.stand->mutex);
        text = a.stand->text;
        denken = a.stand->denken;
    }
    try {
        auto db = a.zustand.db();
        auto& s = db.sql("UPDATE nachrichten SET text=?1, denken=?2 WHERE id=?3 AND zustand='laeuft'");
        s.bind(1, text);
        denken.empty() ? s.bind(2) : s.bind(2, denken);
        s.bind(3, a.nachricht_id);
        s.exec();
    } catch (const std::exception&) {
    }
}

// Follow-ups typed while the run worked.
std::vector<std::string> nachschub_nehmen(AntwortAuftrag& a) {
    if (!a.nachschub)
        return {};
    std::lock_guard sperre(a.nachschub->mutex);
    std::vector<std::string> texte(a.nachschub->texte.begin(), a.nachschub->texte.end());
    a.nachschub->texte.clear();
    return texte;
}

// Closes the queue for good when nothing waits, under the same lock as the test, so a message posted
// at this moment either reaches the run or finds the queue closed.
bool nachschub_leer_schliessen(AntwortAuftrag& a) {
    if (!a.nachschub)
        return true;
    std::lock_guard sperre(a.nachschub->mutex);
    if (!a.nachschub->texte.empty())
        return false;
    a.nachschub->geschlossen = true;
    return true;
}

// The longest a chat answer may go on: rounds of the model with the tools between them.
constexpr uint32_t ANTWORT_RUNDEN_MAX = 80;

void antwort_lauf(AntwortAuftrag& a) {
    const std::string anbieter = a.zugang.anbieter;
    Summen summen;
    modelle::ModellErgebnis fehler;
    std::string fehler_code;
    bool runden_grenze = false;
    if (!hat_text(a.anfrage.modell)) {
        fehler = modelle::ModellFehler{"kein_modell", "kein Modell geladen"};
        nachschub_leer_schliessen(a);
    } else {
        agent::LaufKontext k;
        k.zustand = a.zustand;
        k.nachricht_id = a.nachricht_id;
        k.konto_id = a.konto_id;
        k.chat_id = a.chat_id;
        k.sprache = a.sprache;
        k.ordner = a.ordner;
        k.stand = a.stand;
        k.gestoppt = a.gestoppt;
        k.stopp = a.stopp;
        k.max_runden = ANTWORT_RUNDEN_MAX;
        if (a.token_budget.aktiv)
            k.token_budget = a.token_budget.tokens;
        std::chrono::steady_clock::time_point gesichert{};
        k.senden = [&a](nlohmann::json e) { a.kanal.senden(std::move(e)); };
        k.text_gesendet = [&a, &gesichert] { zwischenstand_sichern(a, gesichert); };
        k.runde_verbuchen = [&a, &anbieter](const agent::RundenBuchung& b) {
            Runde r;
            r.runde = b.runde;
            r.quelle = b.befehlszeile ? "befehlszeile" : "api";
            r.ergebnis = b.ergebnis;
            r.anbieter = anbieter;
            r.modell = a.anfrage.modell;
            r.abo_id = a.abo_id;
            r.tokens_ein = b.tokens.tokens_ein;
            r.tokens_aus = b.tokens.tokens_aus;
            r.tokens_cache = b.tokens.tokens_cache;
            r.tokens_cache_neu = b.tokens.tokens_cache_neu;
            r.kontext = b.kontext;
            r.start_at = b.start_at;
            r.dauer_ms = b.dauer_ms;
            r.werkzeuge = b.werkzeuge;
            auto db = a.zustand.db();
            modell_runde_eintragen(db, a.nachricht_id, r);
        };
        k.verdichten = [&a](modelle::ModellAnfrage& anfrage, const modelle::ModellZugang& zugang) {
            return lauf_verdichten(a.zustand, a.chat_id, anfrage, zugang);
        };
        k.erweiterung =
            [&a](const modelle::WerkzeugAnfrage& aufruf) -> std::optional<agent::WerkzeugErgebnis> {
            for (const auto& w : a.erweiterungs_werkzeuge)
                if (w.definition.name == aufruf.name) {
                    auto [fehler, text] =
                        erweiterungen::werkzeug_ausfuehren(a.zustand, a.konto_id, w, aufruf.args);
                    return agent::WerkzeugErgebnis{std::move(text), fehler};
                }
            return std::nullopt;
        };
        k.nachschub_holen = [&a] { return nachschub_nehmen(a); };
        k.nachschub_schliessen = [&a] { return nachschub_leer_schliessen(a); };
        auto erg = agent::runden_fuehren(a.anfrage, k, a.zugang);
        summen.ein = erg.tokens_ein;
        summen.aus = erg.tokens_aus;
        summen.cache = erg.tokens_cache;
        summen.cache_neu = erg.tokens_cache_neu;
        summen.kontext = erg.kontext;
        runden_grenze = erg.runden_grenze;
        if (a.gestoppt->load())
            return;
        if (erg.fehler) {
            fehler_code = erg.fehler->second;
            fehler = modelle::ModellFehler{fehler_code.c_str(), erg.fehler->first};
        }
    }

    std::string text, denken;
    {
        std::lock_guard sperre(a.stand->mutex);
        text = a.stand->text;
        denken = a.stand->denken;
    }
    std::string zustand = "fertig";
    std::optional<std::string> fehlertext, kennung;
    if (fehler) {
        std::cerr << fmt::format("chat {}: {} {}: {}\n", a.chat_id, anbieter, fehler->code, fehler->meldung);
        zustand = "fehler";
        kennung = fehler->code;
        fehlertext = anbieter_fehler_erklaeren(anbieter, fehler->code, fehler->meldung, a.sprache);
    } else if (lib::trimmen_unicode(text).empty() && !runden_grenze) {
        zustand = "fehler";
        kennung = "antwort_leer";
        fehlertext =
            fmt::format("Der Anbieter ({}, {}) hat keine Antwort geschickt.", anbieter, a.anfrage.modell);
    }

    nlohmann::json herkunft = nlohmann::json::object();
    std::optional<std::string> abo_hinweis;
    {
        auto db = a.zustand.db();
        // The end's rows in one transaction: one sync instead of one per statement. Without it
        // (the database is busy) each statement still commits on its own.
        std::optional<db::Transaktion> ende_schreiben;
        try {
            ende_schreiben.emplace(db.verbindung());
        } catch (const std::exception& e) {
            std::cerr << "antwort speichern: " << e.what() << "\n";
        }
        try {
            // A stop that came first has stored the partial answer; it must not be overwritten.
            auto& s = db.sql(
                "UPDATE nachrichten SET text=?1, denken=?2, tokens_ein=?3, tokens_aus=?4, zustand=?5, "
                "fehler=?6, "
                "ungeprueft=NULL, pruefung=NULL, tokens_cache=?7, tokens_cache_neu=?8, tokens_kontext=?9, "
                "dauer_ms=CAST((julianday('now') - julianday(ts)) * 86400000 AS INTEGER), denk=?10 WHERE "
                "id=?11 "
                "AND zustand='laeuft'");
            s.bind(1, text);
            denken.empty() ? s.bind(2) : s.bind(2, denken);
            db::binden(s, 3, summen.ein);
            db::binden(s, 4, summen.aus);
            s.bind(5, zustand);
            db::binden(s, 6, fehlertext);
            db::binden(s, 7, summen.cache);
            db::binden(s, 8, summen.cache_neu);
            db::binden(s, 9, summen.kontext);
            db::binden(s, 10, a.anfrage.denkstufe);
            s.bind(11, a.nachricht_id);
            if (s.exec() == 0)
                return;
        } catch (const std::exception& e) {
            std::cerr << "antwort speichern: " << e.what() << "\n";
        }
        std::string jetzt = lib::jetzt_text();
        try {
            auto& c = db.sql("UPDATE chats SET geaendert_at=?1 WHERE id=?2");
            c.bind(1, jetzt);
            c.bind(2, a.chat_id);
            c.exec();
        } catch (const std::exception&) {
        }
        try {
            auto& t = db.sql(
                "UPDATE aufgaben SET zustand=?1, ergebnis=?2, fehler=?3, tokens_ein=?4, tokens_aus=?5, "
                "ende_at=?6 WHERE nachricht_id=?7");
            t.bind(1, kennung && *kennung == "budget" ? std::string("braucht_dich") : zustand);
            t.bind(2, text);
            db::binden(t, 3, fehlertext);
            db::binden(t, 4, summen.ein);
            db::binden(t, 5, summen.aus);
            t.bind(6, jetzt);
            t.bind(7, a.nachricht_id);
            t.exec();
        } catch (const std::exception&) {
        }
        if (zustand == "fertig") {
            if (auto agent = chat_agent_finden(db, a.chat_id))
                pfleger_ereignis_melden(db, *agent, "ki", text);
        }
        herkunft = abo_herkunft(db, a.konto_id, AboAngabe{a.abo_id, false});
        try {
            auto& h = db.sql("SELECT abo_hinweis FROM nachrichten WHERE id=?1");
            h.bind(1, a.nachricht_id);
            if (h.executeStep() && !h.getColumn(0).isNull())
                abo_hinweis = h.getColumn(0).getString();
            h.reset();
        } catch (const std::exception&) {
        }
        if (ende_schreiben) {
            try {
                ende_schreiben->commit();
            } catch (const std::exception& e) {
                std::cerr << "antwort speichern: " << e.what() << "\n";
            }
        }
    }
    aus_registry_nehmen(a);
    ereignisse::senden(a.zustand, a.konto_id, {{"art", "chats"}, {"chat", a.chat_id}});

    auto herkunft_wert = [&](const char* name) {
        auto it = herkunft.find(name);
        return it == herkunft.end() ? nlohmann::json(nullptr) : *it;
    };
    nlohmann::json ende = {
        {"art", "ende"},
        {"nachricht_id", a.nachricht_id},
        {"zustand", zustand},
        {"fehler", fehlertext ? nlohmann::json(*fehlertext) : nlohmann::json(nullptr)},
        {"kennung", kennung ? nlohmann::json(*kennung) : nlohmann::json(nullptr)},
        {"tokens_ein", zahl_oder_null(summen.ein)},
        {"tokens_aus", zahl_oder_null(summen.aus)},
        {"quelle", herkunft_wert("quelle")},
        {"abo_von", herkunft_wert("abo_von")},
        {"abo_name", herkunft_wert("abo_name")},
        {"auto", herkunft_wert("auto")},
        {"abo_hinweis", abo_hinweis ? nlohmann::json(*abo_hinweis) : nlohmann::json(nullptr)},
        {"modell", a.anfrage.modell},
        {"pruefung_laeuft", false}};

    kontrolle::hooks_ausfuehren(a.zustand, a.konto_id, "lauf_fertig",
                                {{"ereignis", "lauf_fertig"},
                                 {"chat", a.chat_id},
                                 {"nachricht_id", a.nachricht_id},
                                 {"zustand", zustand},
                                 {"text", text}},
                                a.arbeitswurzel);
    a.kanal.senden(ende);
}

} // namespace

std::optional<std::string> anhang_pfad(const nlohmann::json& anhang) {
    if (!anhang.is_object())
        return std::nullopt;
    auto it = anhang.find("pfad");
    if (it == anhang.end() || !it->is_string())
        return std::nullopt;
    const auto& p = it->get_ref<const std::string&>();
    if (p.size() <= 8 || !p.starts_with("anhaenge/") || p.find("..") != std::string::npos)
        return std::nullopt;
    return p;
}

void anhaenge_kopieren(const fs::path& quelle, const fs::path& ziel, const std::vector<std::string>& pfade) {
    std::error_code fehler;
    if (ziel.empty() || quelle == ziel || fs::equivalent(quelle, ziel, fehler))
        return;
    for (const auto& pfad : pfade) {
        std::ifstream ein(quelle / pfad, std::ios::binary);
        if (!ein)
            continue;
        auto datei = ziel / pfad;
        fs::create_directories(datei.parent_path(), fehler);
        std::ofstream aus(datei, std::ios::binary | std::ios::trunc);
        aus << ein.rdbuf();
    }
}

void antwort_als_fehler(ereignisse::ServerZustand& zustand, const std::string& nachricht_id,
                        const std::string& grund) {
    try {
        auto db = zustand.db();
        auto& f =
            db.sql("UPDATE nachrichten SET zustand='fehler', fehler=?1 WHERE id=?2 AND zustand='laeuft'");
        f.bind(1, grund);
        f.bind(2, nachricht_id);
        f.exec();
    } catch (const std::exception&) {
    }
}

void antwort_aufgabe(AntwortAuftrag auftrag) {
    try {
        anhaenge_kopieren(auftrag.anhang_quelle, auftrag.ordner, auftrag.anhang_pfade);
        std::optional<AboNutzung> nutzung;
        if (auftrag.abo_id)
            nutzung = abo_nutzung_beginnen(*auftrag.abo_id);
        try {
            antwort_lauf(auftrag);
        } catch (...) {
            if (nutzung)
                abo_nutzung_freigeben(*nutzung);
            throw;
        }
        if (nutzung)
            abo_nutzung_freigeben(*nutzung);
    } catch (const std::exception& e) {
        std::cerr << fmt::format("chat {}: Antwort-Aufgabe: {}\n", auftrag.chat_id, e.what());
        // No answer may stay "laeuft" without a task behind it.
        antwort_als_fehler(auftrag.zustand, auftrag.nachricht_id, "Interner Fehler bei der Antwort.");
        aus_registry_nehmen(auftrag);
        auftrag.kanal.senden({{"art", "ende"},
                              {"nachricht_id", auftrag.nachricht_id},
                              {"zustand", "fehler"},
                              {"fehler", "Interner Fehler bei der Antwort."}});
    } catch (...) {
    }
    // A stopped answer's channel is closed by whoever stopped it, after its end part.
    if (!auftrag.gestoppt->load())
        auftrag.kanal.schliessen();
}

} // namespace chats
