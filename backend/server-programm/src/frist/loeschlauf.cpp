// The retention pass: at most once an hour, in the process that holds the planner lease, it deletes
// the due pieces of ended runs (only while deletion is switched on) and marks runs with nothing left.
#include <atomic>
#include <map>
#include <set>

#include <fmt/format.h>

#include "ereignisse/ereignisse.hpp"
#include "frist/frist.hpp"
#include "lib/lib.hpp"
#include "verwaltung/verwaltung.hpp"

namespace frist {

namespace {

std::atomic<int64_t> letzter_start{0};
// Passes never overlap: while one still runs, the next hour's start is skipped.
std::mutex lauf_sperre;

} // namespace

void als_geloescht_markieren(db::Datenbank& datenbank, int64_t jetzt, const std::string& konto,
                             const std::string& chat) {
    try {
        auto db = datenbank.sperren();
        auto& s = db.sql("UPDATE lauf_holung SET geloescht_at = ?3 WHERE konto_id = ?1 AND chat_id = ?2");
        s.bind(1, konto);
        s.bind(2, chat);
        s.bind(3, zeit_text(jetzt));
        s.exec();
    } catch (const std::exception&) {
    }
}

LoeschBilanz loeschlauf(db::Datenbank& datenbank, LaufOrte& orte, int64_t jetzt) {
    LoeschBilanz b;
    FristEinstellungen e;
    {
        auto db = datenbank.sperren();
        e = einstellungen_lesen(db.verbindung());
        if (e.loeschen && e.start_at == 0) {
            try {
                db::einstellung_setzen(db.verbindung(), "frist_start_at", zeit_text(jetzt));
            } catch (const std::exception&) {
            }
            e.start_at = jetzt;
        }
    }
    b.nur_erfassen = !e.loeschen;
    std::vector<std::string> konten;
    {
        auto db = datenbank.sperren();
        if (auto f = erfassen(db.verbindung())) {
            melden(fmt::format("frist::erfassen: {}", *f));
            b.fehler = 1;
            return b;
        }
        try {
            auto& s = db.sql("SELECT DISTINCT konto_id FROM lauf_holung WHERE geloescht_at IS NULL");
            while (s.executeStep())
                konten.push_back(s.getColumn(0).getString());
            s.reset();
        } catch (const std::exception&) {
            konten.clear();
        }
    }
    for (const auto& konto : konten) {
        ++b.konten;
        if (auto f = orte.vorbereiten(konto)) {
            melden(fmt::format("frist: {}: {}", konto, *f));
            ++b.fehler;
            continue;
        }
        std::vector<LaufEintrag> laeufe = laeufe_lesen(datenbank, orte, konto, jetzt, e.start_at);
        const bool app = ist_app_konto(datenbank, konto, jetzt, e.web_tage);
        if (e.loeschen) {
            for (auto& l : laeufe) {
                if (!l.geholt || l.laeuft || l.stuecke.empty())
                    continue;
                std::optional<std::string> gespeichert;
                try {
                    auto db = datenbank.sperren();
                    auto& s =
                        db.sql("SELECT summe FROM lauf_holung_summe WHERE konto_id = ?1 AND chat_id = ?2");
                    s.bind(1, konto);
                    s.bind(2, l.chat_id);
                    if (s.executeStep())
                        gespeichert = s.getColumn(0).getString();
                    s.reset();
                } catch (const std::exception&) {
                }
                auto m = manifest_bauen(orte, konto, l.chat_id);
                if (m.index() == 1) {
                    melden(fmt::format("frist: {} {}: {}", konto, l.chat_id, std::get<1>(m)));
                    ++b.fehler;
                    l.geholt = false;
                    continue;
                }
                if (gespeichert &&
                    pruefsumme_gleich(eigen_git::manifest_pruefsumme(std::get<0>(std::move(m))),
                                      *gespeichert))
                    continue;
                // The run changed since the fetch: the app fetches it again.
                l.geholt = false;
                try {
                    auto db = datenbank.sperren();
                    auto& r = db.sql(
                        "UPDATE lauf_holung SET geholt_at = NULL, geholt_geraet = NULL WHERE konto_id = "
                        "?1 AND chat_id = ?2");
                    r.bind(1, konto);
                    r.bind(2, l.chat_id);
                    r.exec();
                    auto& d = db.sql("DELETE FROM lauf_holung_summe WHERE konto_id = ?1 AND chat_id = ?2");
                    d.bind(1, konto);
                    d.bind(2, l.chat_id);
                    d.exec();
                } catch (const std::exception&) {
                }
            }
        }
        for (const auto& l : laeufe)
            if (l.stuecke.empty() && !l.laeuft)
                als_geloescht_markieren(datenbank, jetzt, konto, l.chat_id);
        const auto faellig = faellige_stuecke(app, laeufe, jetzt, e);
        b.faellig += faellig.size();
        for (const auto& f : faellig)
            b.faellig_bytes += static_cast<uint64_t>(std::max<int64_t>(f.groesse, 0));
        if (!e.loeschen)
            continue;
        std::set<std::string> chats;
        for (const auto& f : faellig) {
            if (auto fehler = orte.stueck_loeschen(konto, f.chat_id, f.kennung)) {
                ++b.fehler;
                melden(fmt::format("frist: {} {}: {}", f.chat_id, f.kennung, *fehler));
                continue;
            }
            ++b.geloescht;
            b.geloescht_bytes += static_cast<uint64_t>(std::max<int64_t>(f.groesse, 0));
            chats.insert(f.chat_id);
            auto db = datenbank.sperren();
            verwaltung::protokollieren(db.verbindung(), konto, std::string("frist"), "frist_geloescht",
                                       fmt::format("{} {} ({})", f.chat_id, f.kennung, grund_text(f.grund)),
                                       std::nullopt);
        }
        for (const auto& chat : chats) {
            orte.aufraeumen(konto, chat);
            if (!orte.vorbereiten(konto) && orte.stuecke(konto, chat).empty())
                als_geloescht_markieren(datenbank, jetzt, konto, chat);
        }
    }
    return b;
}

std::optional<std::string> bilanz_zeile(const LoeschBilanz& b) {
    if (b.fehler == 0 && b.faellig == 0)
        return std::nullopt;
    return fmt::format("frist: {} Konten, {} Stuecke faellig ({} MB), {} geloescht ({} MB), {} Fehler{}",
                       b.konten, b.faellig, b.faellig_bytes / 1048576, b.geloescht,
                       b.geloescht_bytes / 1048576, b.fehler,
                       b.nur_erfassen ? " – Schalter frist_loeschen aus, nichts geloescht" : "");
}

void loeschlauf_ausfuehren(ereignisse::ServerZustand zustand, int64_t jetzt) {
    std::unique_lock allein(lauf_sperre, std::try_to_lock);
    if (!allein.owns_lock()) {
        melden("frist: der vorige Durchlauf laeuft noch, dieser entfaellt");
        return;
    }
    auto orte = lauf_orte_bauen(zustand);
    if (auto zeile = bilanz_zeile(loeschlauf(*zustand.datenbank, *orte, jetzt)))
        melden(*zeile);
}

void loeschlauf_anstossen(ereignisse::ServerZustand& zustand) {
    const int64_t jetzt = lib::jetzt_ms() / 1000;
    int64_t zuletzt = letzter_start.load();
    if (jetzt - zuletzt < 3600 || !letzter_start.compare_exchange_strong(zuletzt, jetzt))
        return;
    lib::im_hintergrund([zustand, jetzt] { loeschlauf_ausfuehren(zustand, jetzt); });
}

} // namespace frist
