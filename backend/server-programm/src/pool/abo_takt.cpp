// The usage poll of Claude subscriptions: a one-token call on each subscription whose windows are
// stale, its reported windows and limits stored, an expired sign-in marked.
#include "pool/abo_takt.hpp"

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "ereignisse/ereignisse.hpp"
#include "lib/lib.hpp"
#include "modelle/modelle.hpp"
#include "pool/oauth.hpp"

namespace abo_takt {

namespace {

void zeile(const std::string& text) {
    std::fputs((text + "\n").c_str(), stderr);
}

modelle::ModellAnfrage probe() {
    modelle::ModellAnfrage a;
    a.modell = "claude-haiku-5-5";
    a.system = "Antworte nur mit einem Wort.";
    a.nachrichten = {modelle::Nutzer{"ok"}};
    a.max_tokens = 1;
    return a;
}

void abo_abfragen(const ereignisse::ServerZustand& zustand, const Dienste& dienste, const std::string& abo_id,
                  const std::string& konto_id, std::chrono::milliseconds frist) {
    modelle::ModellZugang zugang;
    try {
        auto db = zustand.db();
        zugang = dienste.zugang_lesen(zustand, db, abo_id);
    } catch (const std::exception& e) {
        zeile(fmt::format("abo-takt {}: kein Ziel ({})", abo_id, e.what()));
        return;
    }
    if (oauth::zugang_fuer_anfrage(zustand, zugang, abo_id)) {
        zeile(fmt::format("abo-takt {}: Zugang nicht aufzufrischen", abo_id));
        return;
    }
    const auto start_zugang = zugang.schluessel;

    auto [sender, empfaenger] = modelle::kanal_anlegen();
    std::optional<std::string> fehler;
    modelle::ModellErgebnis ergebnis;
    if (mit_frist(frist, [&](std::stop_token stopp) {
            ergebnis = modelle::befehl::modell_aufrufen(zugang, probe(), sender, stopp);
        }))
        fehler = "Zeitueberschreitung";
    else if (ergebnis)
        fehler = fmt::format("{}: {}", ergebnis->code, ergebnis->meldung);

    std::optional<modelle::TokenVerbrauch> verbrauch;
    std::optional<modelle::ereignis::Auslastung> auslastung;
    std::optional<nlohmann::json> grenzen;
    for (auto& e : empfaenger.alle_nehmen()) {
        if (auto* v = std::get_if<modelle::ereignis::Verbrauch>(&e))
            verbrauch = v->tokens;
        else if (auto* a = std::get_if<modelle::ereignis::Auslastung>(&e))
            auslastung = std::move(*a);
        else if (auto* g = std::get_if<modelle::ereignis::Grenzen>(&e))
            grenzen = std::move(g->werte);
    }
    if (verbrauch)
        zeile(fmt::format("abo-takt {}: Abfrage {} Eingabe- / {} Ausgabe-Tokens", abo_id,
                          verbrauch->tokens_ein, verbrauch->tokens_aus));
    if (fehler) {
        zeile(fmt::format("abo-takt {}: {}", abo_id, *fehler));
        if (fehler->rfind("abo_neu_anmelden", 0) == 0) {
            try {
                auto db = zustand.db();
                dienste.zustand_melden(zustand, db, abo_id, "abo_neu_anmelden");
            } catch (const std::exception&) {
            }
            ereignisse::senden(zustand, konto_id, {{"art", "abos"}});
        }
    }
    if (zugang.konfig_ordner)
        oauth::zugang_abgleichen(zustand, abo_id, *zugang.konfig_ordner, start_zugang);
    if (auslastung || grenzen) {
        try {
            auto db = zustand.db();
            dienste.auslastung_speichern(db, abo_id, auslastung, grenzen);
        } catch (const std::exception&) {
        }
        ereignisse::senden(zustand, konto_id, {{"art", "abos"}});
    }
}

} // namespace

bool mit_frist(std::chrono::milliseconds frist, const std::function<void(std::stop_token)>& aufruf) {
    std::stop_source quelle;
    std::mutex mutex;
    std::condition_variable signal;
    bool fertig = false, abgelaufen = false;
    std::thread wache([&] {
        std::unique_lock sperre(mutex);
        if (!signal.wait_for(sperre, frist, [&] { return fertig; })) {
            abgelaufen = true;
            quelle.request_stop();
        }
    });
    aufruf(quelle.get_token());
    {
        std::lock_guard sperre(mutex);
        fertig = true;
    }
    signal.notify_all();
    wache.join();
    return abgelaufen;
}

uint32_t abfrage_minuten(db::Datenbank::Sperre& db) {
    auto wert = db::einstellung_lesen(db.verbindung(), "abos.abfrage_minuten");
    if (!wert)
        return 5;
    std::string_view text = lib::trimmen(*wert);
    if (!text.empty() && text[0] == '+')
        text.remove_prefix(1);
    if (text.empty() || text.size() > 20)
        return 5;
    uint64_t zahl = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return 5;
        uint64_t ziffer = static_cast<uint64_t>(c - '0');
        if (zahl > (UINT64_MAX - ziffer) / 10)
            return 5;
        zahl = zahl * 10 + ziffer;
    }
    return static_cast<uint32_t>(std::min<uint64_t>(zahl, 1440));
}

std::vector<std::pair<std::string, std::string>> faellige_abos(db::Datenbank::Sperre& db, int64_t jetzt_ms) {
    auto& s = db.sql("SELECT id, konto_id, auslastung_at FROM abos WHERE aktiv=1 AND anbieter='claude' AND "
                     "art='abo' AND zugang IS NOT NULL AND anmeldung_abgelaufen_at IS NULL ORDER BY id");
    std::vector<std::pair<std::string, std::string>> faellig;
    while (s.executeStep()) {
        if (!s.getColumn(2).isNull())
            if (auto zuletzt = lib::rfc3339_ms(s.getColumn(2).getString()))
                if ((jetzt_ms - *zuletzt) / 1000 < 300)
                    continue;
        faellig.emplace_back(s.getColumn(0).getString(), s.getColumn(1).getString());
    }
    return faellig;
}

void durchgang(const ereignisse::ServerZustand& zustand, const Dienste& dienste,
               std::chrono::milliseconds frist) {
    std::vector<std::pair<std::string, std::string>> faellig;
    try {
        auto db = zustand.db();
        faellig = faellige_abos(db, lib::jetzt_ms());
    } catch (const std::exception& e) {
        zeile(fmt::format("abo-takt: Abos nicht lesbar: {}", e.what()));
        return;
    }
    for (const auto& [abo_id, konto_id] : faellig)
        abo_abfragen(zustand, dienste, abo_id, konto_id, frist);
}

void abfrage_schleife_starten(const ereignisse::ServerZustand& zustand, Dienste dienste) {
    std::thread([zustand, dienste = std::move(dienste)] {
        for (;;) {
            uint32_t minuten = 5;
            try {
                auto db = zustand.db();
                minuten = abfrage_minuten(db);
            } catch (const std::exception&) {
            }
            std::this_thread::sleep_for(std::chrono::minutes(std::max<uint32_t>(minuten, 1)));
            if (minuten == 0)
                continue;
            durchgang(zustand, dienste);
        }
    }).detach();
}

} // namespace abo_takt
