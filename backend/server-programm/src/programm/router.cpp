#include "programm/programm.hpp"
#include "programm/review_zugang.hpp"

#include "agent/agent.hpp"
#include "api_zugang/api_zugang.hpp"
#include "arbeitsstil/arbeitsstil.hpp"
#include "artefakte/artefakte.hpp"
#include "aussen/aussen.hpp"
#include "bedienen/bedienen.hpp"
#include "betrieb/betrieb.hpp"
#include "bildschirm/bildschirm.hpp"
#include "browser/browser.hpp"
#include "bruecke/bruecke.hpp"
#include "buero/buero.hpp"
#include "chats/chats.hpp"
#include "dateien_vorschau/dateien_vorschau.hpp"
#include "design/design.hpp"
#include "engine/engine.hpp"
#include "ereignisse/ereignisse.hpp"
#include "erweiterungen/erweiterungen.hpp"
#include "explorer/explorer.hpp"
#include "frist/frist.hpp"
#include "gedaechtnis/gedaechtnis.hpp"
#include "konnektoren/konnektoren.hpp"
#include "konten/konten.hpp"
#include "kontrolle/kontrolle.hpp"
#include "laeufe/laeufe.hpp"
#include "laufzeit/laufzeit.hpp"
#include "lib/lib.hpp"
#include "maschinen/maschinen.hpp"
#include "mcp/mcp.hpp"
#include "mein_plan/mein_plan.hpp"
#include "modelle/modelle.hpp"
#include "plaene/plaene.hpp"
#include "pool/pool.hpp"
#include "programm/auslaufen.hpp"
#include "projekte/projekte.hpp"
#include "push/push.hpp"
#include "recherche/recherche.hpp"
#include "seiten/seiten.hpp"
#include "verwaltung/verwaltung.hpp"
#include "vorschau/vorschau.hpp"
#include "workflows/workflows.hpp"
#include "zugang/zugang.hpp"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <system_error>

#include <fmt/format.h>
#include <sys/stat.h>

namespace programm {

namespace fs = std::filesystem;

namespace {
bool lesend(const http::Anfrage& anfrage) {
    return anfrage.methode == "GET" || anfrage.methode == "HEAD";
}

} // namespace

// The runtime folder lies below sign-in, models, engine and chats; what it needs of them comes here.
// The usage poll reaches the chat layer's access reading, sign-in marks and usage store.
abo_takt::Dienste abo_takt_dienste() {
    abo_takt::Dienste d;
    d.zugang_lesen = [](const ereignisse::ServerZustand& zustand, db::Datenbank::Sperre& db,
                        const std::string& abo_id) {
        return chats::abo_zugang_lesen(zustand, db, "claude", abo_id);
    };
    d.zustand_melden = [](const ereignisse::ServerZustand& zustand, db::Datenbank::Sperre& db,
                          const std::string& abo_id, const std::string& code) {
        chats::abo_zustand_melden(zustand, db, abo_id, code, "fehler");
    };
    d.auslastung_speichern = [](db::Datenbank::Sperre& db, const std::string& abo_id,
                                const std::optional<modelle::ereignis::Auslastung>& a,
                                const std::optional<nlohmann::json>& grenzen) {
        std::optional<chats::AboAuslastung> bericht;
        if (a)
            bericht = chats::AboAuslastung{a->auslastung_5h, a->auslastung_7d, a->reset_5h, a->reset_7d};
        chats::abo_auslastung_speichern(db, abo_id, bericht, grenzen);
    };
    return d;
}

namespace {

// What a team run needs from above its folder: the send into a role chat, the subscription lookup
// and the work root of the account (the one the chat send resolves run folders against).
arbeitsstil::RollenDienste rollen_dienste() {
    arbeitsstil::RollenDienste d;
    d.senden = chats::auftrag_senden;
    d.abo_nach_name = [](ereignisse::ServerZustand& z, const std::string& konto_id,
                         const std::string& anbieter, const std::string& name) {
        try {
            auto db = z.db();
            return std::variant<std::string, std::string>(
                std::in_place_index<0>, pool::abo_nach_name(z, db, konto_id, anbieter, name).abo_id);
        } catch (const lib::Fehler& f) {
            return std::variant<std::string, std::string>(std::in_place_index<1>, f.meldung);
        }
    };
    d.arbeitswurzel = workflows::arbeitswurzel;
    d.laufzeit = laufzeit_dienste();
    d.nachricht_an = agent::nachricht_an;
    d.kontext_groesse = [](const std::string& anbieter, const std::string& modell) -> int64_t {
        return agent::kontext_groesse(anbieter, modell);
    };
    d.engine_modell = []() -> std::optional<std::string> {
        if (!chats::engine_kuerzlich_verbunden() || !chats::engine_hat_modelle())
            return std::nullopt;
        auto liste = modelle::live_modelle_lesen("engine");
        if (!liste || liste->empty())
            return std::nullopt;
        return liste->front();
    };
    d.pfleger_melden = chats::pfleger_ereignis_melden;
    return d;
}

} // namespace

void fragen_zugang_setzen(const ereignisse::ServerZustand& zustand) {
    // Page questions reach the model with the owner's access, chosen as for a chat.
    artefakte::fragen_zugang_setzen(
        [zustand](db::Datenbank::Sperre& db, const std::string& konto, const std::string& anbieter) {
            return chats::modell_zugang_waehlen(zustand, db, konto, anbieter, std::nullopt).zugang;
        });
}

laufzeit::Dienste laufzeit_dienste() {
    laufzeit::Dienste d;
    d.themen_buendeln = [](ereignisse::ServerZustand& z) { chat_ordnung::themen_buendeln(z); };
    d.anmelden = [](http::Anfrage& anfrage, ereignisse::ServerZustand& z) {
        auto a = sitzung::sitzung_pruefen(anfrage, z);
        return laufzeit::Kennung{a.konto.id, a.konto.rolle, a.konto.hauptnutzer};
    };
    d.staff_pruefen = [](http::Anfrage& anfrage, ereignisse::ServerZustand& z) {
        auto a = sitzung::staff_pruefen(anfrage, z);
        return laufzeit::Kennung{a.konto.id, a.konto.rolle, a.konto.hauptnutzer};
    };
    d.engine_erlaubt = [](db::Datenbank::Sperre& db, const std::string& konto_id) {
        return !direkt_modus::engine_modelle_erlaubt(db, konto_id).empty() ||
               lokale_engine::engine_lokal_erlaubt(db, konto_id);
    };
    d.zugang_da = [](ereignisse::ServerZustand& z, db::Datenbank::Sperre& db, const std::string& konto_id,
                     const std::string& anbieter) {
        return chats::zugang_vorhanden(z, db, konto_id, anbieter);
    };
    d.paar_gueltig = [](const std::string& anbieter, const std::string& modell) {
        try {
            chats::anbieter_pruefen(anbieter, modell);
            return true;
        } catch (const lib::Fehler&) {
            return false;
        }
    };
    d.erstes_modell = [](db::Datenbank::Sperre& db,
                         const std::string& anbieter) -> std::optional<std::string> {
        const auto liste = modelle::modelle_fuer_anbieter(db.verbindung(), anbieter);
        if (liste.empty())
            return std::nullopt;
        try {
            chats::anbieter_pruefen(anbieter, liste.front());
            return liste.front();
        } catch (const lib::Fehler&) {
            return std::nullopt;
        }
    };
    d.senden = [](ereignisse::ServerZustand& z, const std::string& konto_id, const std::string& chat_id,
                  const std::string& text, const nlohmann::json& anhaenge, const std::string& aufgabe_id) {
        auto start = chats::aufgabe_senden(z, konto_id, chat_id, text, anhaenge, aufgabe_id);
        return chats::als_gestartet(std::move(start.nachricht_id), std::move(start.empfaenger));
    };
    d.arbeitsordner = [](const ereignisse::ServerKonfig& konfig, const std::string& konto_id) {
        return agent::arbeitsordner_wurzel(konfig, std::nullopt) / konto_id;
    };
    d.cloud_speichern = chats::cloud_speichern_erlaubt;
    d.pool_frei_ab = [](db::Datenbank::Sperre& db,
                        const std::string& anbieter) -> std::optional<std::string> {
        try {
            const auto stand = pool::pool_auslastung_lesen(db, anbieter, std::nullopt);
            if (auto it = stand.find("frei_ab"); it != stand.end() && it->is_string())
                return it->get<std::string>();
        } catch (const lib::Fehler&) {
        }
        return std::nullopt;
    };
    d.zeit_kurz = chats::zeit_kurz;
    d.pflege_anstossen = entscheidungen::pflege_anstossen;
    d.meldungen_einplanen = aussen::meldungen_einplanen;
    d.frist_anstossen = frist::loeschlauf_anstossen;
    return d;
}

namespace {

// The console lies below sign-in, the pool and the mail outbox; those come here.
verwaltung::Dienste verwaltung_dienste() {
    verwaltung::Dienste d;
    d.anmelden = [](const http::Anfrage& anfrage, ereignisse::ServerZustand& z) {
        auto a = sitzung::sitzung_pruefen(anfrage, z);
        return verwaltung::Anrufer{a.konto.id, a.konto.rolle, a.konto.hauptnutzer, a.konto.sprache};
    };
    d.pool_anbieter = pool::pool_anbieter_auflisten;
    d.freigabe = pool::freigabe_pruefen;
    d.pool_zugang = pool::irgendein_pool_zugang;
    d.auslastung = [](db::Datenbank::Sperre& db, const std::string& anbieter) {
        return pool::pool_auslastung_lesen(db, anbieter, std::nullopt);
    };
    d.pool_ohne_einbringen = [](db::Datenbank::Sperre& db, const std::string& konto_id, bool an) {
        direkt_modus::pool_ohne_einbringen_setzen(db, konto_id, an);
    };
    d.mail_einreihen = konten::mail_einreihen;
    return d;
}

// The local engine's routes lie below sign-in and the bridge; those come here.
lokale_engine::Dienste lokale_engine_dienste() {
    lokale_engine::Dienste d;
    d.anmelden = [](http::Anfrage& anfrage, ereignisse::ServerZustand& z) {
        auto a = sitzung::sitzung_pruefen(anfrage, z);
        return laufzeit::Kennung{a.konto.id, a.konto.rolle, a.konto.hauptnutzer};
    };
    d.senden = [](const std::string& konto_id, std::string_view typ, nlohmann::json nutzlast) {
        return bruecke::an_geraet_senden(konto_id, std::nullopt, typ, std::move(nutzlast));
    };
    d.app_verbunden = [](const std::string& konto_id) { return !bruecke::geraete_liste(konto_id).empty(); };
    return d;
}

// The direct engine mode's sign-in and its start job through the home network.
direkt_modus::Dienste direkt_dienste() {
    direkt_modus::Dienste d;
    d.anmelden = [](http::Anfrage& anfrage, ereignisse::ServerZustand& z) {
        auto a = sitzung::sitzung_pruefen(anfrage, z);
        return laufzeit::Kennung{a.konto.id, a.konto.rolle, a.konto.hauptnutzer};
    };
    d.engine_starten = [](const ereignisse::ServerZustand& z,
                          const std::string& konto_id) -> std::optional<std::string> {
        auto gesendet = heimnetz::auftrag_senden(z, konto_id, {{"aktion", "engine_starten"}, {"owner", true}},
                                                 std::nullopt);
        if (gesendet.index() == 1)
            return std::get<1>(std::move(gesendet));
        const auto& g = std::get<0>(gesendet);
        if (!g.ergebnis)
            return fmt::format("PC {} hat nicht rechtzeitig geantwortet.", g.pc);
        if (!g.ergebnis->ok)
            return fmt::format("PC {}: {}", g.pc, g.ergebnis->text);
        return std::nullopt;
    };
    return d;
}

// The review routes choose the access like a chat of the account; a finding's fix gets its branch,
// helper chat and the send with its wait from the workflow layer.
review::Dienste review_dienste(const ereignisse::ServerZustand& zustand) {
    review::Dienste d;
    d.waehlen = [zustand](db::Datenbank::Sperre& db, const std::string& konto, const std::string& anbieter) {
        return chats::modell_zugang_waehlen(zustand, db, konto, anbieter, std::nullopt).zugang;
    };
    d.beheben.zweig_anlegen = [](ereignisse::ServerZustand& z, const std::string& konto,
                                 const std::string& projekt, const std::string& quelle,
                                 const std::string& quelle_id, const std::string& titel) {
        auto zweig = workflows::zweig_anlegen(z, konto, projekt, quelle, quelle_id, titel);
        return std::pair<std::string, fs::path>(zweig.id, zweig.ordner);
    };
    d.beheben.helfer_chat_anlegen =
        [](ereignisse::ServerZustand& z, const std::string& konto, const std::string& marke,
           const std::string& titel, const std::string& anbieter, const std::string& modell,
           const std::string& system, const fs::path& ordner, const std::optional<std::string>& projekt) {
            workflows::LaufVorgaben v;
            v.anbieter = anbieter;
            v.modell = modell;
            v.system = system;
            v.rechte_modus = "automatisch";
            return workflows::helfer_chat_anlegen(z, konto, marke, titel, v, ordner, projekt);
        };
    d.beheben.senden_und_abwarten = [](ereignisse::ServerZustand& z, const std::string& konto,
                                       const std::string& chat, const std::string& text) {
        return workflows::senden_und_abwarten(z, konto, chat, text, chats::auftrag_senden,
                                              [](const nlohmann::json&) {})
            .zustand;
    };
    return d;
}

// The endpoint's pool way: the run of the subscription relay, its messages handed on as they come.
class AboKanalAusRelay : public api_zugang::AboKanal {
  public:
    explicit AboKanalAusRelay(api_abo::RelayEmpfaenger e) : e_(std::move(e)) {}
    Stand versuchen(api_zugang::AboEreignis& ziel) override {
        api_abo::RelayNachricht n;
        switch (e_.versuchen(n)) {
        case api_abo::RelayEmpfaenger::Stand::leer:
            return Stand::leer;
        case api_abo::RelayEmpfaenger::Stand::zu:
            return Stand::zu;
        case api_abo::RelayEmpfaenger::Stand::wert:
            break;
        }
        ziel = umsetzen(std::move(n));
        return Stand::wert;
    }
    bool warten(api_zugang::AboEreignis& ziel) override {
        api_abo::RelayNachricht n;
        if (!e_.warten(n))
            return false;
        ziel = umsetzen(std::move(n));
        return true;
    }
    void wecken_bei(std::function<void()> wecker) override { e_.wecken_bei(std::move(wecker)); }

  private:
    static api_zugang::AboEreignis umsetzen(api_abo::RelayNachricht n) {
        using E = api_zugang::AboEreignis;
        if (auto* t = std::get_if<api_abo::RelayNachricht::Text>(&n.wert))
            return {E::Text{std::move(t->text)}};
        if (auto* w = std::get_if<api_abo::RelayNachricht::Werkzeugaufruf>(&n.wert))
            return {E::Werkzeug{w->aufruf.id, w->aufruf.name, w->aufruf.args}};
        if (auto* f = std::get_if<api_abo::RelayNachricht::Fertig>(&n.wert))
            return {E::Ende{f->tokens_ein, f->tokens_aus, f->werkzeugaufrufe}};
        auto& f = std::get<api_abo::RelayNachricht::Fehler>(n.wert);
        return {E::Fehler{f.status, std::move(f.code), std::move(f.text)}};
    }
    api_abo::RelayEmpfaenger e_;
};

api_zugang::Dienste api_dienste() {
    api_zugang::Dienste d;
    d.nutzbare_anbieter = pool::nutzbare_anbieter_ermitteln;
    d.abo_starten = [](const ereignisse::ServerZustand& zustand, const std::string& konto_id,
                       const std::string& anbieter, const nlohmann::json& koerper, const std::string& modell)
        -> std::variant<std::unique_ptr<api_zugang::AboKanal>, std::pair<std::string, std::string>> {
        auto gelesen = api_abo::anfrage_lesen(koerper, modell);
        if (auto* f = std::get_if<api_abo::LeseFehler>(&gelesen))
            return std::pair{f->code, f->meldung};
        auto [sender, empfaenger] = api_abo::relay_kanal();
        std::thread([zustand, konto_id, anbieter, anfrage = std::move(std::get<0>(gelesen)),
                     sender = std::move(sender)]() mutable {
            api_abo::relay_lauf(std::move(zustand), std::move(konto_id), std::move(anbieter),
                                std::move(anfrage), std::move(sender));
        }).detach();
        return std::make_unique<AboKanalAusRelay>(std::move(empfaenger));
    };
    return d;
}

explorer::Dienste explorer_dienste() {
    explorer::Dienste d;
    d.pc_pfad_befehl = [](const std::string& konto, std::string_view typ, const std::string& pfad) {
        return bruecke::pc_pfad_befehl(konto, typ, pfad);
    };
    d.pc_befehl = [](const std::string& konto, const std::string& lauf, std::string_view name,
                     nlohmann::json args, uint64_t sekunden) {
        lauf_pc::PcLauf ort(konto, lauf, "");
        ort.nachstarten = true;
        return lauf_pc::pc_befehl(std::move(args), ort, name, sekunden);
    };
    d.haupt_pc = chats::haupt_pc_verbunden;
    d.cloud_speichern_erlaubt = chats::cloud_speichern_erlaubt;
    d.vm_ort_bauen = lauf_vm::vm_ort_bauen;
    d.node_aktiv = buero::node_aktiv;
    return d;
}

} // namespace

http::Router router_bauen(ereignisse::ServerZustand& zustand) {
    http::Router router;
    // Every event published from now on is offered to the Web Push delivery first.
    ereignisse::push_haken_setzen(push::ereignis_pushen);
    router.einbinden(info::routen());
    router.einbinden(apps_seite::routen());
    router.einbinden(push::router());
    router.einbinden(diktat::router());
    router.einbinden(website::routen());
    router.einbinden(konten::router());
    router.einbinden(anmeldung::routen({konten::sitzung_stunden_lesen, konten::ich_antwort,
                                        [](ereignisse::ServerZustand& z, const std::string& konto_id) {
                                            umzug::starten(z, konto_id);
                                            projekt_abgleich::anstossen(z, konto_id);
                                        }}));
    router.einbinden(projekt_abgleich::router());
    router.einbinden(zweifaktor::routen());
    router.einbinden(zugriff::routen());
    router.einbinden(passkey::routen({konten::sitzung_stunden_lesen, konten::ich_antwort, umzug::starten}));
    router.einbinden(umzug::routen());
    router.einbinden(chats::router());
    router.einbinden(geraete::routen());
    router.einbinden(maschinen::router());
    router.einbinden(frist::routen());
    router.einbinden(pruefstand::routen());
    router.einbinden(design::routen());
    router.einbinden(buero::router());
    router.einbinden(buero::wopi_router());
    router.einbinden(explorer::router(explorer_dienste()));
    router.einbinden(recherche::router());
    router.einbinden(buero::aufraeumen_router());
    router.einbinden(bedienen::router());
    // The model client reaches the engines on the PCs through the bridge.
    modelle::openai::bruecke_setzen(bruecke::modell_bruecke());
    router.einbinden(bruecke::router());
    router.einbinden(lokale_engine::router(lokale_engine_dienste()));
    router.einbinden(heimnetz::router());
    router.einbinden(direkt_modus::router(direkt_dienste()));
    router.einbinden(browser_ext::router());
    // The screen stop also stops the computer-use runs of the session's accounts.
    bildschirm::laeufe_stoppen_setzen(
        [](ereignisse::ServerZustand& z, const std::string& konto) { bruecke::bedienen_stoppen(z, konto); });
    router.einbinden(bildschirm::router(
        [](http::Anfrage& anfrage, ereignisse::ServerZustand& z) {
            return sitzung::sitzung_pruefen(anfrage, z).konto.id;
        },
        [](ereignisse::ServerZustand& z, const std::string& konto) -> std::string {
            if (z.konfig().art == "lokal")
                return browser_ext::erweiterung_zustand(z);
            const auto status = browser_ext::status_holen(z, konto);
            if (status.is_object() && status.contains("zustand") && status["zustand"].is_string())
                return status["zustand"].get<std::string>();
            return "fehler";
        }));
    router.einbinden(laufzeit::router(laufzeit_dienste()));
    router.einbinden(lauf_extern::routen());
    // Deleting a page ends its public demo; the demo pages sit above the artefacts.
    artefakte::demo_ende_setzen(demo::beim_loeschen_beenden);
    laufzeit::plan_haken_setzen({aussen::gesamtplan_schritt_setzen, aussen::gesamtplan_nach_lauf});
    erweiterungen::demo_werkzeug_setzen(demo::demo_werkzeug);
    router.einbinden(kompat::router());
    router.einbinden(aussen::router(laufzeit_dienste()));
    router.einbinden(demo::router());
    router.einbinden(lauf_vm::routen());
    router.einbinden(lokal_laeufe::routen(projekt_liste::gespiegelten_chat_einordnen));
    router.einbinden(lauf_vm::arbeitsraum_routen());
    router.einbinden(verwaltung::router(verwaltung_dienste()));
    router.einbinden(staende::routen());
    arbeitsstil::dienste_setzen(rollen_dienste());
    router.einbinden(arbeitsstil::routen());
    pool::engine_pruefung_setzen(chats::engine_verbunden);
    router.einbinden(pool::router());
    {
        http::Router anmelden;
        abo_anmeldung::routen(anmelden, abo_takt_dienste());
        router.einbinden(std::move(anmelden));
    }
    router.einbinden(mcp::router());
    // A finished branch run is reviewed with the same access as a new commit of the project.
    workflows::review_zugang_setzen(review_zugang(zustand));
    router.einbinden(workflows::router(chats::auftrag_senden));
    router.einbinden(kontrolle::router({.arbeitswurzel = workflows::arbeitswurzel}));
    router.einbinden(erweiterungen::router());
    router.einbinden(konnektoren::router());
    router.einbinden(gedaechtnis::router());
    router.einbinden(meldungen::router());
    router.einbinden(vorschau::router());
    router.route("GET", "/api/v1/dateien/vorschau-seiten", dateien_vorschau::seiten_route,
                 {.blockierend = true});
    router.einbinden(login_abfrage::router());
    {
        artefakte::SeitenDienste seiten;
        seiten.sitzung_stunden_lesen = konten::sitzung_stunden_lesen;
        seiten.plan_seite = [](ereignisse::ServerZustand& z, const sitzung::Angemeldet& a,
                               const std::string& abfrage) { return plan::owner_plan_seite(z, a, abfrage); };
        seiten.uebersicht_seite = mein_plan::uebersicht_seite;
        seiten.uebersicht_daten = mein_plan::uebersicht_daten;
        seiten.mein_plan_seite = mein_plan::plan_seite;
        seiten.mein_plan_skript = mein_plan::plan_skript;
        artefakte::dienste_setzen(std::move(seiten));
        mein_plan::fragen_lesen_setzen(
            [](SQLite::Database& v) { return aussen::owner_fragen_lesen(v, true); });
        fragen_zugang_setzen(zustand);
    }
    router.einbinden(artefakte::router());
    router.einbinden(mein_plan::routen());
    router.einbinden(api_abo::router());
    router.einbinden(api_abo::mcp_router());
    api_zugang::dienste_setzen(api_dienste());
    router.einbinden(api_zugang::routen());
    router.einbinden(agent::mcp_routen());
    // A review on a subscription renews its token like an answer run and takes back what a
    // command-line program renewed.
    review::zugang_pflege_setzen(
        {[](const ereignisse::ServerZustand& z, modelle::ModellZugang& zugang) -> std::optional<std::string> {
             if (auto f = oauth::zugang_fuer_anfrage(z, zugang, zugang.abo_id))
                 return f->meldung;
             return std::nullopt;
         },
         [](const ereignisse::ServerZustand& z, const modelle::ModellZugang& zugang,
            const std::optional<std::string>& start) {
             oauth::zugang_abgleichen(z, *zugang.abo_id, *zugang.konfig_ordner, start);
         }});
    router.einbinden(review::routen(review_dienste(zustand)));
    router.einbinden(abnahme::routen());
    router.route("POST", "/api/v1/engine/befehl", engine_befehle::befehl, {.blockierend = true});
    router.route("GET", "/api/v1/ereignisse", [](http::Anfrage& anfrage, ereignisse::ServerZustand& z) {
        sitzung::Angemeldet a = sitzung::sitzung_pruefen(anfrage, z);
        std::optional<int64_t> ablauf;
        if (a.ablauf_at)
            ablauf = lib::rfc3339_ms(*a.ablauf_at);
        return ereignisse::ereignisse_streamen(
            z, {a.konto.id, a.konto.sprache, a.konto.thema, a.sitzung_id, ablauf});
    });

    const auto& konfig = zustand.konfig();
    if (konfig.design) {
        fs::path ordner = *konfig.design;
        auto dienst = [ordner](http::Anfrage& anfrage, ereignisse::ServerZustand&) -> http::Antwort {
            if (!lesend(anfrage))
                return http::Antwort::leer(405);
            if (auto a = http::statische_datei(ordner, "/design-tokens", anfrage))
                return std::move(*a);
            return http::Antwort::leer(404);
        };
        router.route("GET,HEAD,POST,PUT,PATCH,DELETE,OPTIONS", "/design-tokens", dienst);
        router.route("GET,HEAD,POST,PUT,PATCH,DELETE,OPTIONS", "/design-tokens/{*pfad}", dienst);
    }
    http::Handler rueckfall;
    if (konfig.oberflaeche) {
        fs::path ordner = *konfig.oberflaeche;
        fs::path index = ordner / "index.html";
        fs::path app_seite = ordner / "app-seite.html";
        auto app = [app_seite](http::Anfrage& anfrage, ereignisse::ServerZustand&) -> http::Antwort {
            if (auto a = http::datei_antwort(app_seite, anfrage))
                return std::move(*a);
            return http::Antwort::leer(404);
        };
        router.route("GET", "/sw.js", lib::service_worker);
        router.route("GET", "/app", app);
        router.route("GET", "/app/", app);
        rueckfall = [ordner, index](http::Anfrage& anfrage, ereignisse::ServerZustand&) -> http::Antwort {
            // An API client gets the JSON error form, never the front end's page.
            if (anfrage.pfad == "/api" || anfrage.pfad.rfind("/api/", 0) == 0)
                throw lib::fehler_nicht_gefunden();
            if (!lesend(anfrage))
                return http::Antwort::leer(405);
            if (auto a = http::statische_datei(ordner, "", anfrage))
                return http::kein_cache(std::move(*a));
            if (auto a = http::datei_antwort(index, anfrage))
                return http::kein_cache(std::move(*a));
            return http::Antwort::leer(404);
        };
    } else {
        rueckfall = [](http::Anfrage& anfrage, ereignisse::ServerZustand&) -> http::Antwort {
            if (anfrage.pfad == "/api" || anfrage.pfad.rfind("/api/", 0) == 0)
                throw lib::fehler_nicht_gefunden();
            return http::Antwort::leer(404);
        };
    }
    router.rueckfall(rueckfall);
    // The root and the overview data of the pages host read the git mirror: they run on the worker
    // pool. The pages layer answers them before any route; elsewhere they are what they were.
    const char* const ALLE = "GET,HEAD,POST,PUT,PATCH,DELETE,OPTIONS";
    router.route(ALLE, "/", rueckfall, {.blockierend = true});
    router.route(ALLE, "/_zelta/uebersicht.json", rueckfall, {.blockierend = true});

    // Request layers, innermost first; the last one added sees a request first.
    router.schicht(artefakte::seiten_schicht(zustand));
    // A demo host never reaches the routes: its requests are answered from the demo copies.
    router.schicht(demo::oeffentlich_ausliefern(zustand));
    if (konfig.cloud)
        router.schicht(cloud_konto::cloud_schicht(*konfig.cloud));
    // A request for the API host belongs to the per-user endpoint whatever its path; only the drain
    // on stop comes before it.
    api_zugang::nutzer_api_schicht(router, zustand);
    router.schicht(auslaufen::auslauf_schicht);
    return router;
}

} // namespace programm
