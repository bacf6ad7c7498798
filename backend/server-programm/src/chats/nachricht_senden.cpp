// The send operation: admission of a message, the choice of provider, model, access and thinking
// level, the message rows, the model context and the start of the answer task.
#include "chats/antwort.hpp"

#include "agent/agent.hpp"
#include "buero/buero.hpp"
#include "chats/abfragen.hpp"
#include "chats/abo.hpp"
#include "chats/anhaenge.hpp"
#include "chats/aufgabenliste.hpp"
#include "chats/befehle.hpp"
#include "chats/denkstufe.hpp"
#include "chats/lauf.hpp"
#include "chats/lauf_nachricht.hpp"
#include "chats/ort.hpp"
#include "chats/ort_pc.hpp"
#include "chats/pfleger.hpp"
#include "chats/runden.hpp"
#include "chats/systemtext.hpp"
#include "chats/verdichtung.hpp"
#include "chats/verlauf_modell.hpp"
#include "chats/werkzeug_angebot.hpp"
#include "chats/zugang.hpp"
#include "engine/engine.hpp"
#include "gedaechtnis/gedaechtnis.hpp"
#include "kontrolle/kontrolle.hpp"
#include "laufzeit/laufzeit.hpp"
#include "lib/lib.hpp"
#include "main_agent/main_agent.hpp"
#include "modelle/modelle.hpp"
#include "pool/pool.hpp"
#include "start_stand/start_stand.hpp"
#include "verwaltung/verwaltung.hpp"
#include "werkzeuge/werkzeuge.hpp"
#include "workflows/workflows.hpp"
#include "zugang/zugang.hpp"

#include <exception>

#include <fmt/format.h>

namespace chats {

namespace {

namespace fs = std::filesystem;

constexpr const char* TEXT_LAEUFT = "In diesem Chat läuft schon eine Antwort.";

nlohmann::json liste_lesen(const std::optional<std::string>& text) {
    if (!text)
        return nlohmann::json::array();
    auto wert = nlohmann::json::parse(*text, nullptr, false);
    return wert.is_array() ? wert : nlohmann::json::array();
}

std::optional<std::string> spalte_text(SQLite::Statement& s, int i) {
    if (s.getColumn(i).isNull())
        return std::nullopt;
    return s.getColumn(i).getString();
}

struct FruehererAnhang {
    nlohmann::json anhang;
    int64_t nummer;
};

std::vector<FruehererAnhang> fruehere_anhaenge_lesen(Sperre& db, const std::string& chat_id,
                                                     const std::optional<std::string>& neu_erzeugen,
                                                     const std::vector<std::string>& aktuelle) {
    std::vector<FruehererAnhang> alle;
    try {
        auto& s =
            db.sql("SELECT anhaenge FROM nachrichten WHERE chat_id=?1 AND rolle='nutzer' ORDER BY ts, rowid");
        s.bind(1, chat_id);
        int64_t nummer = 0;
        while (s.executeStep()) {
            ++nummer;
            for (auto& a : liste_lesen(spalte_text(s, 0)))
                if (anhang_pfad(a))
                    alle.push_back({std::move(a), nummer});
        }
        s.reset();
        if (neu_erzeugen) {
            auto& c = db.sql("SELECT COUNT(*) FROM nachrichten WHERE chat_id=?1 AND rolle='nutzer' AND "
                             "rowid<=(SELECT rowid FROM nachrichten WHERE id=?2)");
            c.bind(1, chat_id);
            c.bind(2, *neu_erzeugen);
            c.executeStep();
            int64_t n = c.getColumn(0).getInt64();
            c.reset();
            std::erase_if(alle, [n](const FruehererAnhang& f) { return f.nummer > n; });
        }
    } catch (const std::exception&) {
        return {};
    }
    std::vector<FruehererAnhang> ergebnis;
    std::vector<std::string> gesehen;
    for (auto& f : alle) {
        const auto& pfad = f.anhang["pfad"].get_ref<const std::string&>();
        if (std::find(gesehen.begin(), gesehen.end(), pfad) != gesehen.end())
            continue;
        gesehen.push_back(pfad);
        if (std::find(aktuelle.begin(), aktuelle.end(), pfad) != aktuelle.end())
            continue;
        ergebnis.push_back(std::move(f));
    }
    if (ergebnis.size() > 10)
        ergebnis.erase(ergebnis.begin(), ergebnis.end() - 10);
    return ergebnis;
}

// A wished work folder, accepted only inside the work root.
fs::path ordner_waehlen(const fs::path& wurzel, const fs::path& vorgabe,
                        const std::optional<std::string>& wunsch) {
    if (!wunsch)
        return vorgabe;
    fs::path p(*wunsch);
    for (const auto& teil : p)
        if (teil == "..")
            return vorgabe;
    if (p.is_absolute()) {
        auto rel = p.lexically_normal().lexically_relative(wurzel.lexically_normal());
        if (rel.empty() || *rel.begin() == "..")
            return vorgabe;
        return p;
    }
    return wurzel / p;
}

std::optional<std::string> hooks_pruefen(ereignisse::ServerZustand& zustand, const std::string& konto_id,
                                         const std::string& chat_id, const std::string& text,
                                         bool hat_nachrichten, const std::string& wurzel) {
    std::vector<const char*> ereignisse_liste;
    if (!hat_nachrichten)
        ereignisse_liste.push_back("sitzung_start");
    ereignisse_liste.push_back("nachricht_gesendet");
    std::string kontext;
    for (const char* ereignis : ereignisse_liste) {
        auto ergebnisse = kontrolle::hooks_ausfuehren(
            zustand, konto_id, ereignis, {{"ereignis", ereignis}, {"chat", chat_id}, {"text", text}}, wurzel);
        for (const auto& e : ergebnisse) {
            if (e.code && *e.code == 2) {
                std::string grund = lib::zeichen_anfang(lib::trimmen_unicode(e.fehler), 500);
                throw lib::Fehler(409, "hook_gestoppt",
                                  fmt::format("Von Hook gestoppt: {}", grund.empty() ? "ohne Grund" : grund));
            }
            if (e.code && *e.code == 0)
                if (auto k = kontrolle::hook_kontext_lesen(e)) {
                    if (!kontext.empty())
                        kontext += "\n\n";
                    kontext += *k;
                }
        }
    }
    if (kontext.empty())
        return std::nullopt;
    return kontext;
}

std::string gelesen_text(const nlohmann::json& chat, const char* name) {
    auto it = chat.find(name);
    return it != chat.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The working state of one send; each phase below fills its part.
struct SendeVorgang {
    SendeVorgang(ereignisse::ServerZustand& zustand, const sitzung::Konto& konto, const std::string& chat_id,
                 const std::optional<std::string>& aufgabe_id, const std::optional<std::string>& denk,
                 const std::optional<std::string>& neu_erzeugen,
                 const std::optional<std::string>& geraet_nachricht)
        : zustand(zustand), konto(konto), chat_id(chat_id), aufgabe_id(aufgabe_id), denk(denk),
          neu_erzeugen(neu_erzeugen), geraet_nachricht(geraet_nachricht) {}

    ereignisse::ServerZustand& zustand;
    const sitzung::Konto& konto;
    const std::string& chat_id;
    const std::optional<std::string>& aufgabe_id;
    const std::optional<std::string>& denk;
    const std::optional<std::string>& neu_erzeugen;
    const std::optional<std::string>& geraet_nachricht;

    bool aus_chat = false; // came in through the chat route

    // admission; the claim on the chat holds from the busy check to the start of the run
    std::optional<ereignisse::Laufregister::Vormerkung> vormerkung;
    std::string text;
    nlohmann::json anhaenge = nlohmann::json::array();
    std::vector<std::string> anhang_pfade;
    std::vector<FruehererAnhang> fruehere;
    std::optional<std::string> hook_kontext;
    fs::path wurzel;
    nlohmann::json chat;
    std::optional<buero::ChatAgent> agent;
    nlohmann::json lauf;
    std::optional<nlohmann::json> vorgabe;
    AufgabeOrdnerBudget aufgabe_werte;
    TokenBudget budget;

    // model choice
    std::string anbieter;
    std::string modell;
    ZugangsWahl zugang;
    bool rueckfall = false;
    std::string denk_gewaehlt;
    std::optional<std::string> abo_hinweis;

    // rows and model context
    std::string nutzer_id;
    std::string nachricht_id;
    std::string ort;
    VerlaufRoh verlauf_roh; // read under the lock, built after it
    std::optional<VorigesModell> voriges;
    double kontext_anteil = 0;
    bool nachladen_aus = false;
    bool schlank_aus = false;
    bool messdatei_an = false; // setting "mess.anfrage" is "an"
    bool ist_main = false;     // the chat's agent is its account's Main agent
    // The start state of an agent other than Main (trimmed) and its recorded call's event.
    std::optional<std::string> start_stand;
    std::optional<nlohmann::json> start_stand_ereignis;
    bool ist_owner = false;
    // The owner's Main sees the editor history mirrored into its chat before the conversation.
    std::optional<std::string> vscode_verlauf;
    bool oberster_staff_manager = false;
    std::vector<fs::path> freigegebene_ordner;           // released by the user on the desktop
    std::vector<modelle::WerkzeugDefinition> nachladbar; // what werkzeug_suchen can load
    ModellVerlauf verlauf;
    std::optional<std::string> projekt;
    // Read in the main hold: the chat's task list (none when it could not be read).
    std::optional<std::vector<chat_aufgaben::ChatAufgabe>> aufgaben;
    std::optional<Verdichtungsplan> verdichtung;
    std::vector<erweiterungen::ErweiterungsWerkzeug> erweiterungs_werkzeuge;
    // place and devices for the system text
    std::string plattform;
    std::string geraete;
    std::optional<NodeOrdner> node_ordner;
    std::optional<PcOrt> pc_ort;
    std::shared_ptr<const werkzeuge::Werkzeugort> ort_objekt;
    std::optional<std::string> ort_grund; // as stored when the start object was built
    // read in the send's hold for the start object and the answer task
    nlohmann::json herkunft;
    int64_t wert_mikro = 0;
    std::optional<std::string> lauf_agent_id;
    // The flush of the send's rows, which this thread runs once the answer task is on its way.
    db::Datenbank::Sicherung sicherung;
};

// The admission checks before the send's hold: the text, the attachments and the claim on the chat.
void zulassen(SendeVorgang& v, const std::string& eingabe, const nlohmann::json& eingabe_anhaenge) {
    v.text = geheim::geheimnisse_schwaerzen(eingabe);

    nlohmann::json roh_anhaenge = eingabe_anhaenge.is_array() ? eingabe_anhaenge : nlohmann::json::array();
    if (v.neu_erzeugen) {
        auto db = v.zustand.db();
        roh_anhaenge = nlohmann::json::array();
        try {
            auto& s =
                db.sql("SELECT anhaenge FROM nachrichten WHERE id=?1 AND chat_id=?2 AND rolle='nutzer'");
            s.bind(1, *v.neu_erzeugen);
            s.bind(2, v.chat_id);
            if (s.executeStep())
                roh_anhaenge = liste_lesen(spalte_text(s, 0));
            s.reset();
        } catch (const std::exception&) {
        }
    }
    for (const auto& a : roh_anhaenge) {
        if (v.anhaenge.size() >= 20)
            break;
        auto pfad = anhang_pfad(a);
        if (!pfad)
            continue;
        v.anhaenge.push_back(a);
        v.anhang_pfade.push_back(std::move(*pfad));
    }

    v.text = lib::trimmen_unicode(v.text);
    if (v.text.empty()) {
        if (v.anhang_pfade.empty())
            throw lib::fehler_ungueltig("text_leer", "Bitte eine Nachricht eingeben.");
        v.text = "Siehe Anhang.";
    }
    if (lib::zeichen_zaehlen(v.text) > 200000)
        throw lib::fehler_ungueltig("text_zu_lang", "Die Nachricht ist zu lang.");
    auto vormerkung = v.zustand.laeufe->vormerken(v.chat_id);
    if (!vormerkung)
        throw lib::Fehler(409, "chat_laeuft", TEXT_LAEUFT);
    v.vormerkung.emplace(std::move(*vormerkung));
    v.wurzel = workflows::arbeitswurzel(v.zustand, v.konto.id);
}

// The rest of the admission checks, read at the start of the send's hold, and whether hooks must
// run: then the hold is released for them and the chat read again after them. Most accounts have no
// hook, and a send without one keeps its hold from these checks through its rows: with many sends at
// once every further hold is a further wait.
struct Zulassung {
    bool hat_nachrichten = false;
    bool hat_hooks = false;
};
Zulassung zulassen_gesperrt(SendeVorgang& v, Sperre& db) {
    if (auto name = selbstbau_projekt(db, v.chat_id))
        throw lib::Fehler(
            403, "selbstbau_gesperrt",
            fmt::format("Am Projekt {} arbeitet nur die VS-Code-Aufsicht, nicht das OS.", *name));
    v.chat = chat_laden(db, v.konto.id, v.chat_id);
    v.fruehere = fruehere_anhaenge_lesen(db, v.chat_id, v.neu_erzeugen, v.anhang_pfade);
    Zulassung z;
    auto& s = db.sql("SELECT EXISTS(SELECT 1 FROM nachrichten WHERE chat_id=?1)");
    s.bind(1, v.chat_id);
    s.executeStep();
    z.hat_nachrichten = s.getColumn(0).getInt() != 0;
    s.reset();
    // Two equality tests rather than an IN list, which would build a temporary table per query.
    auto& h =
        db.sql("SELECT EXISTS(SELECT 1 FROM hooks WHERE konto_id=?1 AND an=1 AND ereignis='sitzung_start') "
               "OR EXISTS(SELECT 1 FROM hooks WHERE konto_id=?1 AND an=1 AND ereignis='nachricht_gesendet')");
    h.bind(1, v.konto.id);
    h.executeStep();
    z.hat_hooks = h.getColumn(0).getInt() != 0;
    h.reset();
    return z;
}

// What may have changed while the hooks ran is read again; the chat itself only when the hold was
// released for them.
void frisch_lesen(SendeVorgang& v, Sperre& db, bool nach_hooks) {
    if (nach_hooks)
        v.chat = chat_laden(db, v.konto.id, v.chat_id);
    v.agent = buero::agent_des_chats(db, v.chat_id);
    v.lauf = lauf_lesen(db, v.chat_id);
    if (v.aufgabe_id) {
        v.vorgabe = aufgabe_vorgabe_lesen(db, v.aufgabe_id);
        vorgabe_einmischen(v.lauf, v.vorgabe);
        v.aufgabe_werte = aufgabe_ordner_budget_lesen(db, *v.aufgabe_id);
    }
    v.budget = token_budget(lauf_ganzzahl(v.lauf, "token_grenze"), v.aufgabe_werte.budget);
    // The emergency stop holds agents and runs ordered from outside alike.
    const bool von_aussen = v.lauf.is_object() && v.lauf.value("extern", nlohmann::json()) == true;
    if ((v.agent || von_aussen) && laufzeit::not_aus_aktiv(db.verbindung(), v.konto.id))
        throw lib::Fehler(423, "not_aus", "Not-Aus ist an: Agenten laufen nicht.");
}

// The local engine in place of a full subscription pool, for plain chats that fixed no subscription.
void engine_rueckfall(SendeVorgang& v, Sperre& db, const lib::Fehler& fehler) {
    std::string_view code = fehler.kennung;
    bool abo_gesetzt = v.lauf.is_object() && v.lauf.contains("abo") && !v.lauf["abo"].is_null();
    bool erlaubt = !v.aufgabe_id && !v.agent && !abo_gesetzt &&
                   db::einstellung_lesen(db.verbindung(), "auto.rueckfall_engine").value_or("") != "0" &&
                   (code == "pool_voll" || code == "pool_limit" || code == "grenze_erreicht") &&
                   v.anbieter != "engine" &&
                   direkt_modus::engine_erlaubt(db, v.konto.id, v.konto.hauptnutzer);
    if (!erlaubt)
        throw fehler;
    if (!engine_kuerzlich_verbunden() || !engine_hat_modelle()) {
        lib::im_hintergrund([kopie = v.zustand] { engine_verbunden(kopie); });
        throw pool::pool_voll_pruefen(db, v.anbieter, fehler);
    }
    std::string engine_modell;
    auto engine_liste = modelle::modelle_fuer_anbieter(db.verbindung(), "engine");
    for (const auto& m : engine_liste)
        if (m.starts_with("qwen")) {
            engine_modell = m;
            break;
        }
    if (engine_modell.empty() && !engine_liste.empty())
        engine_modell = engine_liste.front();
    if (!hat_text(engine_modell))
        throw lib::Fehler(409, "modell_fehlt", "kein Modell geladen – die Engine hat kein Modell.");
    v.anbieter = "engine";
    v.modell = engine_modell;
    verwaltung::protokollieren(db.verbindung(), v.konto.id, v.konto.id, "rueckfall_engine", v.chat_id,
                               std::nullopt);
    v.zugang = ZugangsWahl{zugang_bauen(db, *v.zustand.schluessel, "engine", "api", std::nullopt),
                           std::nullopt, false};
    v.rueckfall = true;
}

// Provider, model, access and thinking level, and the hint that tells what was chosen instead.
void modell_waehlen(SendeVorgang& v, Sperre& db) {
    v.anbieter = gelesen_text(v.chat, "anbieter");
    v.modell = gelesen_text(v.chat, "modell");
    if (v.vorgabe && v.vorgabe->is_object()) {
        for (auto [schluessel, ziel] : {std::pair{"anbieter", &v.anbieter}, std::pair{"modell", &v.modell}}) {
            auto it = v.vorgabe->find(schluessel);
            if (it != v.vorgabe->end() && it->is_string()) {
                std::string wert = lib::trimmen_unicode(it->get_ref<const std::string&>());
                if (!wert.empty())
                    *ziel = std::move(wert);
            }
        }
    }
    const std::string modell_vor_rueckfall = v.modell;
    try {
        v.zugang = modell_zugang_waehlen(v.zustand, db, v.konto.id, v.anbieter, lauf_text(v.lauf, "abo"));
    } catch (const lib::Fehler& f) {
        engine_rueckfall(v, db, f);
    }

    bool fremdes_abo = false;
    if (v.zugang.abo_id) {
        auto besitzer = abo_besitzer_lesen(db, *v.zugang.abo_id);
        fremdes_abo = besitzer && *besitzer != v.konto.id && v.konto.rolle == "mitglied";
    }
    auto freigabe = max_freigabe_lesen(v.konto.id, lib::jetzt_ms());
    auto denk_geprueft = denkstufe_pruefen(!v.agent, fremdes_abo, freigabe.da, freigabe.ms_uebrig, v.denk);
    auto lauf_denk = lauf_text(v.lauf, "denk");
    std::optional<std::string> agent_stufe;
    if (v.agent)
        agent_stufe = manager_denkstufe_lesen(db, v.agent->id);
    std::optional<std::string> denk_gewuenscht = lauf_denk       ? lauf_denk
                                                 : denk_geprueft ? denk_geprueft
                                                                 : agent_stufe;
    std::string denk_bedarf = denkstufe_automatisch(db, v.chat_id, std::nullopt);
    // A named level stands as it is; otherwise the chat's own need, read once above.
    const auto& vorgabe_stufe = denk_geprueft ? denk_geprueft : agent_stufe;
    std::string basis_stufe = lauf_denk                          ? *lauf_denk
                              : denkstufe_genannt(vorgabe_stufe) ? *vorgabe_stufe
                                                                 : denk_bedarf;
    const std::string modell_angefragt = v.rueckfall ? modell_vor_rueckfall : v.modell;
    auto wahl = denkstufe_waehlen(db, v.zugang.abo_id, v.modell, denk_gewuenscht, denk_bedarf, basis_stufe);
    // The owner's word counts more than the load rule: on a top-tier subscription the requested
    // level, and on a Claude API key with credit left today the requested model.
    if (!v.agent && !lauf_denk && v.zugang.abo_id && laufzeit::ist_owner(db.verbindung(), v.konto.id)) {
        if (abo_hoechste_stufe(db, *v.zugang.abo_id) && denk_geprueft) {
            wahl.stufe = *denk_geprueft;
            wahl.hinweis.reset();
        }
        if (abo_ist_claude_api(db, *v.zugang.abo_id) &&
            api_guthaben::tagesanteil_frei(db, *v.zugang.abo_id, std::chrono::system_clock::now())) {
            wahl.modell = modell_angefragt;
            if (!denk_geprueft) {
                wahl.stufe = basis_stufe;
                wahl.hinweis.reset();
            }
        }
    }
    std::vector<std::string> hinweise;
    if (wahl.hinweis)
        hinweise.push_back(abo_bezeichnung_fuer_konto(db, v.konto.id, v.zugang.abo_id, *wahl.hinweis));
    if (wahl.modell != modell_angefragt &&
        (hinweise.empty() || hinweise.front().find(wahl.modell) == std::string::npos))
        hinweise.push_back(fmt::format("{} statt {}", wahl.modell, modell_angefragt));
    v.modell = wahl.modell;
    v.denk_gewaehlt = wahl.stufe;
    if (v.rueckfall) {
        try {
            auto& u = db.sql("UPDATE chats SET anbieter=?1, modell=?2 WHERE id=?3");
            u.bind(1, "engine");
            u.bind(2, v.modell);
            u.bind(3, v.chat_id);
            u.exec();
        } catch (const std::exception&) {
        }
        hinweise.push_back(
            fmt::format("Modell gewechselt: {} → {} ({})", modell_vor_rueckfall, v.modell, "Abos voll"));
    }
    for (const auto& h : hinweise)
        v.abo_hinweis = v.abo_hinweis ? *v.abo_hinweis + " · " + h : h;
}

// The user row, refused as a duplicate of the same text within 5 seconds; or, to answer an earlier
// message anew, the later answers become hidden branches of it.
void nutzerzeile_schreiben(SendeVorgang& v, Sperre& db) {
    if (v.neu_erzeugen) {
        auto& r = db.sql("SELECT rowid FROM nachrichten WHERE id=?1 AND chat_id=?2 AND rolle='nutzer'");
        r.bind(1, *v.neu_erzeugen);
        r.bind(2, v.chat_id);
        if (!r.executeStep()) {
            r.reset();
            throw lib::fehler_nicht_gefunden();
        }
        int64_t rowid = r.getColumn(0).getInt64();
        r.reset();
        auto& h = db.sql("UPDATE nachrichten SET zweig_von=?1, ausgeblendet=1 WHERE chat_id=?2 AND "
                         "rolle='ki' AND rowid>?3");
        h.bind(1, *v.neu_erzeugen);
        h.bind(2, v.chat_id);
        h.bind(3, rowid);
        h.exec();
        v.nutzer_id = *v.neu_erzeugen;
        return;
    }
    auto& d = db.sql(
        "SELECT text, ts, rowid FROM nachrichten WHERE chat_id=?1 AND rolle='nutzer' ORDER BY ts DESC, "
        "rowid DESC LIMIT 1");
    d.bind(1, v.chat_id);
    if (d.executeStep() && !v.aufgabe_id) {
        std::string letzter = d.getColumn(0).getString();
        std::string ts = d.getColumn(1).getString();
        int64_t rowid = d.getColumn(2).getInt64();
        d.reset();
        auto ms = lib::rfc3339_ms(ts);
        if (ms && lib::jetzt_ms() - *ms < 5000 && letzter == v.text) {
            auto& f = db.sql("SELECT 1 FROM nachrichten WHERE chat_id=?1 AND rolle='ki' AND zustand='fertig' "
                             "AND rowid>?2");
            f.bind(1, v.chat_id);
            f.bind(2, rowid);
            bool beantwortet = f.executeStep();
            f.reset();
            if (!beantwortet)
                throw lib::Fehler(409, "doppelt_gesendet", "Diese Nachricht wurde gerade schon gesendet.");
        }
    } else {
        d.reset();
    }
    v.nutzer_id = lib::zufall_kennung(10);
    auto& n =
        db.sql("INSERT INTO nachrichten(id, chat_id, rolle, text, zustand, ts, anhaenge) VALUES (?1, ?2, "
               "'nutzer', ?3, 'fertig', ?4, ?5)");
    n.bind(1, v.nutzer_id);
    n.bind(2, v.chat_id);
    n.bind(3, v.text);
    n.bind(4, lib::jetzt_text());
    v.anhaenge.empty() ? n.bind(5) : n.bind(5, v.anhaenge.dump());
    n.exec();
    if (!v.aufgabe_id)
        nutzernachricht_nachbereiten(db, v.chat_id, v.konto.rolle == "staff" && v.konto.hauptnutzer, v.text,
                                     v.zustand.uhr().jetzt_ms());
}

// The part of the history under the lock: the engine load request and the stored rows behind the
// history and the compaction plan.
void verlauf_lesen_gesperrt(SendeVorgang& v, Sperre& db) {
    if (v.anbieter == "engine")
        lib::im_hintergrund([kopie = v.zustand] { engine_kontext_holen(kopie); });
    v.voriges = voriges_modell_lesen(db, v.chat_id);
    v.verlauf_roh = verlauf_lesen(db, v.chat_id, v.neu_erzeugen, v.anbieter);
    v.projekt = v.agent && v.agent->projekt_id ? v.agent->projekt_id : lauf_text(v.lauf, "projekt");
    v.kontext_anteil = agent::kontext_anteil(db, v.zustand.konfig().art == "lokal" ? "lokal" : "cloud");
    try {
        v.aufgaben = chat_aufgaben::laden(db, v.chat_id);
    } catch (const std::exception&) {
    }
}

// The part of the history without the lock: the history with its notes and the compaction plan.
void verlauf_vorbereiten(SendeVorgang& v) {
    v.verlauf = verlauf_bauen(std::move(v.verlauf_roh), modelle::kontext_max_bestimmen(v.anbieter, v.modell));
    // A slash command reaches the model expanded; the stored row keeps what was typed.
    if (v.text.starts_with("/") && !v.verlauf.nachrichten.empty())
        if (auto* n = std::get_if<modelle::Nutzer>(&v.verlauf.nachrichten.back()))
            if (auto ersatz = befehl_aufloesen(v.zustand, v.konto.id, v.projekt, v.text))
                erstes_vorkommen_ersetzen(n->text, v.text, *ersatz);
    // The attachment notes go onto the last message when it is the user's or the assistant's.
    if (!v.verlauf.nachrichten.empty()) {
        auto& letzte = v.verlauf.nachrichten.back();
        std::string* ziel = nullptr;
        if (auto* n = std::get_if<modelle::Nutzer>(&letzte))
            ziel = &n->text;
        else if (auto* a = std::get_if<modelle::Assistent>(&letzte))
            ziel = &a->text;
        if (ziel && !v.anhaenge.empty())
            *ziel += anhaenge_hinweis(v.anhaenge, v.konto.sprache);
        if (ziel && !v.fruehere.empty()) {
            std::vector<std::pair<nlohmann::json, int64_t>> fruehere;
            for (const auto& f : v.fruehere)
                fruehere.emplace_back(f.anhang, f.nummer);
            *ziel += fruehere_anhaenge_hinweis(fruehere, v.konto.sprache);
        }
    }
    if (v.hook_kontext && !v.verlauf.nachrichten.empty())
        if (auto* n = std::get_if<modelle::Nutzer>(&v.verlauf.nachrichten.back()))
            n->text += "\n\n" + *v.hook_kontext;
    bool wechsel = v.voriges && (v.voriges->anbieter != v.anbieter || v.voriges->modell != v.modell);
    uint32_t fenster = agent::kontext_groesse(v.anbieter, v.modell);
    v.verdichtung =
        wechsel
            ? uebergabe_planen(v.verlauf.nachrichten, v.verlauf.zeiten, fenster, v.kontext_anteil)
            : verdichtung_planen(v.verlauf.nachrichten, v.verlauf.zeiten, fenster, false, v.kontext_anteil);
    if (v.verdichtung && wechsel) {
        v.verdichtung->uebergabe_modell = v.voriges->modell;
        v.verdichtung->uebergabe_anbieter = v.voriges->anbieter;
    }
}

void antwortzeile_einfuegen(SendeVorgang& v, Sperre& db, const std::string& zeit) {
    v.nachricht_id = lib::zufall_kennung(10);
    auto& a =
        db.sql("INSERT INTO nachrichten(id, chat_id, rolle, text, anbieter, modell, abo_id, zustand, ts, "
               "zweig_von, abo_hinweis, denk, projekt_id, aufgabe_id) VALUES (?1, ?2, 'ki', '', ?3, ?4, ?5, "
               "'laeuft', ?6, ?7, ?8, ?9,\n             COALESCE((SELECT p.id FROM projekte p WHERE p.id=?10 "
               "AND p.konto_id=?12), (SELECT c.projekt_id FROM chats c WHERE c.id=?2)), ?11)");
    a.bind(1, v.nachricht_id);
    a.bind(2, v.chat_id);
    a.bind(3, v.anbieter);
    a.bind(4, v.modell);
    db::binden(a, 5, v.zugang.abo_id);
    a.bind(6, zeit);
    db::binden(a, 7, v.neu_erzeugen);
    db::binden(a, 8, v.abo_hinweis);
    a.bind(9, denkstufe_bestimmen(v.modell, v.denk_gewaehlt));
    db::binden(a, 10, v.projekt);
    db::binden(a, 11, v.aufgabe_id);
    a.bind(12, v.konto.id);
    a.exec();
}

// What follows the answer row: the task, the chat's title and topic, the place of the run.
void nach_der_antwortzeile(SendeVorgang& v, Sperre& db, const std::string& zeit) {
    if (v.aufgabe_id) {
        auto& t = db.sql("UPDATE aufgaben SET nachricht_id=?1, zustand='laeuft', start_at=?2 WHERE id=?3");
        t.bind(1, v.nachricht_id);
        t.bind(2, zeit);
        t.bind(3, *v.aufgabe_id);
        t.exec();
        laufzeit::plan_start_melden(db.verbindung(), *v.aufgabe_id);
    }
    std::string titel = gelesen_text(v.chat, "titel");
    if (titel.empty())
        titel = lib::zeichen_anfang(v.text, 60);
    auto& ti = db.sql("UPDATE chats SET titel=?1, geaendert_at=?2 WHERE id=?3");
    ti.bind(1, titel);
    ti.bind(2, zeit);
    ti.bind(3, v.chat_id);
    ti.exec();
    thema_setzen(db, v.chat_id);
    // The place of the run, chosen over the facts gathered now.
    const std::string art = v.zustand.konfig().art == "lokal" ? "lokal" : "cloud";
    OrtLage lage = ort_lage_lesen(db, art, v.konto.id, v.text, v.lauf);
    lage.web = v.aus_chat && !v.agent && !lauf_text(v.lauf, "rolle");
    lage.app = art == "lokal" || kommt_aus_app(db, v.chat_id);
    const OrtWahl wahl = ort_waehlen(lage);
    v.ort = wahl.ort;
    try {
        auto& o = db.sql("UPDATE nachrichten SET ort=?1, ort_grund=?2 WHERE id=?3");
        o.bind(1, v.ort);
        o.bind(2, wahl.grund);
        o.bind(3, v.nachricht_id);
        o.exec();
    } catch (const std::exception&) {
    }
}

// The settings the system text depends on, read under the lock.
void systemeinstellungen_lesen(SendeVorgang& v, Sperre& db) {
    v.nachladen_aus = db::einstellung_lesen(db.verbindung(), "agent.nachladen").value_or("") == "aus";
    v.schlank_aus = db::einstellung_lesen(db.verbindung(), "lauf.schlank").value_or("") == "aus";
    v.messdatei_an = anfrage_messdatei_an(db);
    v.ist_main = v.agent && werkzeuge::ist_main(db, v.agent->id);
    v.ist_owner = laufzeit::ist_owner(db.verbindung(), v.konto.id);
    if (v.ist_main && v.ist_owner)
        v.vscode_verlauf = main_agent::vscode_verlauf_text(db, v.chat_id);
    v.oberster_staff_manager = v.agent && buero::ist_oberster_staff_manager(db, v.agent->id);
    v.plattform = app_plattform(db, v.konto.id);
    v.geraete = geraete_zeilen(geraete_status_lesen(db, v.konto.id), geraet_aus_lauf(v.lauf));
    if (v.ort == "node")
        v.node_ordner = arbeitsordner_bestimmen(db, v.konto.id, v.chat_id, v.agent);
}

// The measured start state of an agent other than Main, recorded as the answer's first finished
// call. Whatever fails leaves it out: the message goes on without it.
void start_stand_laden(SendeVorgang& v, Sperre& db) {
    if (!v.agent || v.ist_main)
        return;
    try {
        const std::string stufe = denkstufe_bestimmen(v.modell, v.denk_gewaehlt);
        std::string text = lib::trimmen_unicode(start_stand::stand_text(
            db, v.konto.id, v.agent->id, v.zugang.abo_id,
            stufe.empty() ? std::nullopt : std::optional<std::string>(stufe), v.abo_hinweis));
        if (text.empty())
            return;
        v.start_stand_ereignis = start_stand_eintragen(
            db, v.nachricht_id, start_stand_kurz(db, v.konto.id, v.zugang.abo_id, v.abo_hinweis), text);
        v.start_stand = std::move(text);
    } catch (const std::exception& e) {
        fmt::print(stderr, "start_stand: {}\n", e.what());
    }
}

// The tools of this message; the loadable set stays with the send.
std::vector<modelle::WerkzeugDefinition> werkzeuge_anbieten(SendeVorgang& v, const SystemEingaben& eingaben) {
    AngebotEingaben e;
    e.kandidaten = agent::werkzeuge_auswaehlen("bypass", v.ort, v.agent && v.agent->art == "manager");
    e.hat_agent = v.agent.has_value();
    e.agent_art = v.agent ? v.agent->art : "";
    e.ist_main = v.ist_main;
    e.ist_owner = v.ist_owner;
    e.oberster_staff_manager = v.oberster_staff_manager;
    e.nachlade_variante = nachlade_variante(eingaben);
    e.schlank = schlank_modus(eingaben);
    e.lauf = v.lauf;
    e.text = v.text;
    e.sprache = v.konto.sprache;
    auto angebot = werkzeug_angebot(e);
    v.nachladbar = std::move(angebot.nachladbar);
    return std::move(angebot.geladen);
}

// The memory of this message: the on-demand hint for an agent's chat, the block where the memory
// tools are offered; the ids written in full are kept with the answer.
void gedaechtnis_waehlen(SendeVorgang& v, SystemEingaben& eingaben) {
    const bool nachladen = nachlade_variante(eingaben);
    const bool merken =
        std::find(eingaben.erweiterungs_werkzeuge.begin(), eingaben.erweiterungs_werkzeuge.end(), "merken") !=
        eingaben.erweiterungs_werkzeuge.end();
    if (!nachladen && !merken)
        return;
    std::vector<std::string> ids;
    {
        auto db = v.zustand.db();
        if (nachladen) {
            auto [text, gewaehlt] =
                gedaechtnis::gedaechtnis_hinweis(db, v.konto.id, v.projekt, v.text, v.chat_id);
            eingaben.gedaechtnis = std::move(text);
            ids = std::move(gewaehlt);
        } else {
            auto auswahl =
                gedaechtnis::gedaechtnis_block(db, v.konto.id, v.projekt, v.konto.sprache, v.text, v.chat_id);
            eingaben.gedaechtnis = std::move(auswahl.text);
            ids = std::move(auswahl.ids);
        }
    }
    if (ids.empty())
        return;
    auto db = v.zustand.db();
    if (auto fehler = gedaechtnis::ids_vermerken(db, v.nachricht_id, ids))
        fmt::print(stderr, "gedaechtnis genutzt: {}\n", *fehler);
}

// The system text and the model request of the first turn.
modelle::ModellAnfrage anfrage_bauen(SendeVorgang& v, std::vector<SystemTeil>& teile) {
    SystemEingaben eingaben;
    eingaben.sprache = v.konto.sprache;
    eingaben.hat_agent = v.agent.has_value();
    eingaben.agent_art = v.agent ? v.agent->art : "";
    if (v.agent)
        eingaben.agent = {v.agent->art, v.agent->auftrag, v.agent->helfer};
    eingaben.ist_main = v.ist_main;
    eingaben.ort = v.ort;
    eingaben.owner = v.ist_owner;
    eingaben.plattform = v.plattform;
    eingaben.geraete = v.geraete;
    eingaben.node_ordner = v.node_ordner;
    eingaben.lauf = v.lauf;
    eingaben.text = v.text;
    eingaben.geraet_nachricht = v.geraet_nachricht;
    eingaben.nachladen_aus = v.nachladen_aus;
    eingaben.schlank_aus = v.schlank_aus;
    auto werkzeuge = werkzeuge_anbieten(v, eingaben);
    // Built after the hold: the skill collection reads folders.
    auto kontext = erweiterungen::chat_werkzeuge(v.zustand, v.konto.id, v.projekt, v.konto.sprache);
    v.erweiterungs_werkzeuge = erweiterungen::anbieten(werkzeuge, std::move(kontext.werkzeuge));
    eingaben.skills_plan = std::move(kontext.text);
    // The memory block depends on the extension tools ("merken"), so it is chosen after them.
    for (const auto& w : v.erweiterungs_werkzeuge)
        eingaben.erweiterungs_werkzeuge.push_back(w.definition.name);
    gedaechtnis_waehlen(v, eingaben);
    for (const auto& w : werkzeuge)
        eingaben.werkzeuge.push_back(w.name);
    teile = systemteile_bauen(eingaben, v.verlauf.nachrichten);
    if (v.vscode_verlauf) {
        auto& n = v.verlauf.nachrichten;
        auto erste = std::find_if(n.begin(), n.end(), [](const modelle::ModellNachricht& m) {
            return std::holds_alternative<modelle::Nutzer>(m);
        });
        if (erste == n.end())
            n.insert(n.begin(), modelle::Nutzer{*v.vscode_verlauf});
        else
            std::get<modelle::Nutzer>(*erste).text =
                *v.vscode_verlauf + "\n\n" + std::get<modelle::Nutzer>(*erste).text;
    }

    modelle::ModellAnfrage anfrage;
    // The model sees the tools under the names of the account's language.
    anfrage.werkzeuge = werkzeuge_bezeichnen(std::move(werkzeuge), v.konto.sprache);
    anfrage.modell = v.modell;
    anfrage.system = systemteile_verbinden(teile, nachlade_variante(eingaben));
    // Images (and for the engine PDFs) go as parts; the other attachments as text.
    const bool pdf_als_dokument = v.anbieter == "engine";
    anfrage.anhang_teile = anhang_bilder(v.anhang_pfade, v.wurzel, pdf_als_dokument);
    anfrage.system += anhaenge_text(v.wurzel, v.anhang_pfade, pdf_als_dokument);
    if (v.start_stand)
        anfrage.system += start_stand_block(v.konto.sprache, *v.start_stand);
    // The chat's task list closes every system text.
    chat_aufgaben::block_anhaengen(v.aufgaben, v.konto.sprache == "en", anfrage.system);
    anfrage.nachrichten = std::move(v.verlauf.nachrichten);
    anfrage.denkstufe = denkstufe_bestimmen(v.modell, v.denk_gewaehlt);
    anfrage.max_tokens = max_tokens_bestimmen(v.lauf);
    return anfrage;
}

// The run's work folder (a wish only inside the work root) with this send's attachments.
fs::path ordner_vorbereiten(SendeVorgang& v, const std::optional<fs::path>& freigabe) {
    fs::path ordner =
        freigabe
            ? *freigabe
            : ordner_waehlen(v.wurzel,
                             buero::chat_ablage_pfad(v.chat_id, v.agent, v.oberster_staff_manager, v.wurzel),
                             arbeitsordner_wunsch(v.lauf, v.aufgabe_werte.ordner));
    std::error_code fehler;
    fs::create_directories(ordner, fehler);
    anhaenge_kopieren(v.wurzel, ordner, v.anhang_pfade);
    return ordner;
}

// The stored reason of the place; none for NULL, a missing row or a database error.
std::optional<std::string> ort_grund_lesen(Sperre& db, const std::string& nachricht_id) {
    try {
        auto& g = db.sql("SELECT ort_grund FROM nachrichten WHERE id=?1");
        g.bind(1, nachricht_id);
        std::optional<std::string> grund;
        if (g.executeStep() && !g.getColumn(0).isNull())
            grund = g.getColumn(0).getString();
        g.reset();
        return grund;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// A run on the user's PC: announced to the named PC, else to the owner's main PC for the Main
// agent, else to the account's default device.
void pc_ort_starten(SendeVorgang& v) {
    uint64_t grenze = 3600;
    bool haupt = false;
    std::optional<std::string> wunsch;
    // The PC asks as the chat's mode says: a run of a chat in "fragen" must not act unasked there.
    std::string modus = "fragen";
    {
        auto db = v.zustand.db();
        auto& m = db.sql("SELECT modus FROM chats WHERE id=?1");
        m.bind(1, v.chat_id);
        if (m.executeStep() && !m.getColumn(0).isNull())
            modus = m.getColumn(0).getString();
        m.reset();
        grenze = shell_grenze_lesen(db);
        haupt =
            haupt_pc_verbunden(db, v.konto.id, v.agent ? std::optional(v.agent->id) : std::nullopt, v.ort);
        wunsch = geraet_aus_lauf(lauf_lesen(db, v.chat_id));
    }
    std::string ordnername;
    if (v.agent && v.agent->projekt_id)
        if (auto ordner = projekt_ordner_lesen(*v.zustand.datenbank, *v.agent->projekt_id))
            ordnername = letzter_pfadteil(*ordner);
    if (wunsch || !haupt)
        v.pc_ort = pc_lauf_starten(v.konto.id, wunsch, v.nachricht_id, v.text, modus, grenze, ordnername);
    else
        v.pc_ort = haupt_pc_lauf_starten(v.konto.id, v.nachricht_id, v.text, grenze);
    v.pc_ort->modus = modus;
}

// What the start object and the answer task read of the database, in the send's hold (the place
// reason changes only in the answer task, which has not begun).
void startwerte_lesen(SendeVorgang& v, Sperre& db) {
    v.herkunft = abo_herkunft(db, v.konto.id, AboAngabe{v.zugang.abo_id, v.zugang.eigen});
    v.wert_mikro = v.zugang.abo_id ? pool_werte_lesen(db).first : 0;
    v.ort_grund = ort_grund_lesen(db, v.nachricht_id);
    v.lauf_agent_id = agent::agent_des_chats(db, v.chat_id);
}

nlohmann::json start_bauen(SendeVorgang& v) {
    const auto& herkunft = v.herkunft;
    const int64_t wert_mikro = v.wert_mikro;
    nlohmann::json ort_grund = v.ort_grund ? nlohmann::json(*v.ort_grund) : nlohmann::json(nullptr);
    auto abo_name = herkunft.find("abo_name");
    return {{"art", "start"},
            {"nutzer_id", v.nutzer_id},
            {"nachricht_id", v.nachricht_id},
            {"anbieter", v.chat.contains("anbieter") ? v.chat["anbieter"] : nlohmann::json(nullptr)},
            {"rueckfall", v.rueckfall},
            {"anbieter_neu", v.anbieter},
            {"modell", v.modell},
            {"denk", denkstufe_bestimmen(v.modell, v.denk_gewaehlt)},
            {"abo_name", abo_name != herkunft.end() ? *abo_name : nlohmann::json(nullptr)},
            {"abo_hinweis", v.abo_hinweis ? nlohmann::json(*v.abo_hinweis) : nlohmann::json(nullptr)},
            {"abo", !v.zugang.abo_id ? "engine"
                    : v.zugang.eigen ? "eigen"
                                     : "pool"},
            {"wert_mikro", wert_mikro},
            {"ort", v.ort},
            {"ort_grund", ort_grund}};
}

// The live channel with its forwarder and start object, the registration (checked again
// under the registry's lock) and the spawn of the answer task.
SendeErgebnis antwort_starten(SendeVorgang& v, modelle::ModellAnfrage anfrage, const fs::path& ordner) {
    // The run's random marker; the claude command-line access gets the note that names it.
    const std::string lauf_kennung = lib::zufall_kennung(6);
    if (v.zugang.zugang.weg == modelle::Weg::claude_befehl)
        an_letzte_nutzernachricht(anfrage.nachrichten, lauf_hinweis(v.konto.sprache, lauf_kennung));

    AntwortKanal kanal;
    auto empfaenger = kanal.abonnieren();
    // Chats with an agent would be followed by the task runner; until it exists their answers reach
    // the browser through the same forwarding as plain chats.
    kanal.weiterleiten(v.zustand, v.konto.id, v.chat_id, v.nachricht_id);
    // The model call goes out while the rows are flushed; the start value and all that follows wait
    // for the flush (below).
    kanal.zurueckhalten();
    nlohmann::json start = start_bauen(v);

    std::vector<std::string> fruehere_pfade;
    for (const auto& f : v.fruehere)
        fruehere_pfade.push_back(f.anhang["pfad"].get<std::string>());
    // The remote place gets this message's attachments and the earlier ones alike.
    std::vector<std::string> ort_pfade;
    if (v.ort_objekt) {
        ort_pfade = v.anhang_pfade;
        ort_pfade.insert(ort_pfade.end(), fruehere_pfade.begin(), fruehere_pfade.end());
    }
    std::stop_source stopp;
    auto gestoppt = std::make_shared<std::atomic<bool>>(false);
    auto stand = std::make_shared<ereignisse::Teilausgabe>();
    auto nachschub = std::make_shared<lauf_nachricht::Nachschubschlange>();
    auto stelle = std::make_shared<agent::LaufStelle>();

    std::optional<ereignisse::Laufregister::Sperre> laeufe(std::in_place, *v.zustand.laeufe);
    {
        auto db = v.zustand.db();
        lauf_nachricht::wartende_einreihen(db, v.chat_id, v.aufgabe_id, *nachschub);
    }
    AntwortAuftrag auftrag{v.zustand,       v.konto.id,         v.chat_id,       v.nachricht_id,
                           v.konto.sprache, v.wurzel,           ordner,          std::move(fruehere_pfade),
                           kanal,           std::move(anfrage), v.zugang.zugang, v.zugang.abo_id,
                           stand,           nachschub,          gestoppt,        stopp.get_token(),
                           v.ort,           v.wurzel.string(),  v.budget,        std::move(v.verdichtung),
                           stelle};
    auftrag.abo_fest = lauf_text(v.lauf, "abo").has_value();
    auftrag.freigegebene_ordner = std::move(v.freigegebene_ordner);
    auftrag.erweiterungs_werkzeuge = std::move(v.erweiterungs_werkzeuge);
    auftrag.projekt = v.projekt;
    if (v.pc_ort)
        auftrag.werkzeug_ort = pc_ort_bauen(*v.pc_ort);
    auftrag.pc_ort = std::move(v.pc_ort);
    auftrag.ort_objekt = std::move(v.ort_objekt);
    auftrag.ort_anhang_pfade = std::move(ort_pfade);
    // Only an offer with the tool search has tools to load.
    if (!v.nachladbar.empty())
        auftrag.weitere_werkzeuge = std::move(v.nachladbar);
    auftrag.startwissen_anhaengen = v.ist_main && v.ist_owner;
    auftrag.kennung = lauf_kennung;
    auftrag.vorrang_seit = db::Vorrang::aktuell();
    auftrag.agent_id = std::move(v.lauf_agent_id);
    auftrag.start_stand = std::move(v.start_stand);
    // Read with the start object; nothing but the answer task changes it, and that has not begun.
    auftrag.auf_app_warten = v.ort_grund == "app_wartet_pc";
    ereignisse::LaufEintrag eintrag;
    eintrag.nachricht_id = v.nachricht_id;
    eintrag.stopp = gestoppt;
    eintrag.teil = stand;
    eintrag.abbrechen = [stopp]() mutable { stopp.request_stop(); };
    eintrag.tokens_uebertragen = [zustand = v.zustand, id = v.nachricht_id, stelle]() mutable {
        tokens_abschliessen(zustand, id, *stelle);
    };
    eintrag.kanal_senden = [kanal](const nlohmann::json& wert) mutable { kanal.senden(wert); };
    eintrag.kanal_schliessen = [kanal]() mutable { kanal.schliessen(); };
    eintrag.ordner = ordner.string();
    eintrag.ort = v.ort;
    if (auftrag.pc_ort)
        eintrag.pc_konto = v.konto.id;
    eintrag.nachschub = nachschub;
    eintrag.steuerung = std::make_shared<ereignisse::Geschuetzt<std::pair<std::string, std::string>>>();
    auto stopp_grund = v.vormerkung->einloesen(*laeufe, std::move(eintrag));
    // Opened on every way out, also when the flush below never runs: the task waits at its first
    // value until then.
    struct Freigabe {
        Freigabe(AntwortKanal k, nlohmann::json s, std::optional<nlohmann::json> stand)
            : kanal(std::move(k)), start(std::move(s)), stand(std::move(stand)) {}
        Freigabe(const Freigabe&) = delete;
        Freigabe& operator=(const Freigabe&) = delete;
        // The start state's call comes right after the start value, before anything of the run.
        ~Freigabe() { kanal.freigeben(start, stand); }
        AntwortKanal kanal;
        nlohmann::json start;
        std::optional<nlohmann::json> stand;
    };
    auto freigabe = std::make_shared<Freigabe>(kanal, start, std::move(v.start_stand_ereignis));
    // The rows are flushed on a worker of their own while the answer task builds and sends its
    // request on the caller's thread, which thus needs no other thread to be woken first.
    lib::im_hintergrund([sicherung = std::make_shared<db::Datenbank::Sicherung>(std::move(v.sicherung)),
                         freigabe, stopp_grund, zustand = v.zustand, chat_id = v.chat_id]() mutable {
        sicherung->warten();
        freigabe.reset();
        // A stop that came while the send was writing its rows ends the answer now, as if it had
        // come a moment later.
        if (stopp_grund)
            laufzeit::antwort_abbrechen(zustand, chat_id, *stopp_grund);
    });
    freigabe.reset();
    laeufe.reset();
    return {v.nutzer_id, v.nachricht_id, std::move(start), std::move(empfaenger),
            Antwortlauf([a = std::move(auftrag)]() mutable { antwort_aufgabe(std::move(a)); })};
}

} // namespace

SendeErgebnis nachricht_senden(ereignisse::ServerZustand& zustand, const sitzung::Konto& konto,
                               const std::string& chat_id, const std::string& text,
                               const nlohmann::json& anhaenge, const std::optional<std::string>& aufgabe_id,
                               const std::optional<std::string>& denk,
                               const std::optional<std::string>& neu_erzeugen, bool aus_chat,
                               const std::optional<std::string>& geraet_nachricht) {
    // The send takes several holds in turn until its answer starts: they go in the order the sends
    // began, so many sends at once finish one after the other.
    const db::Vorrang vorrang(std::chrono::steady_clock::now());
    SendeVorgang v{zustand, konto, chat_id, aufgabe_id, denk, neu_erzeugen, geraet_nachricht};
    v.aus_chat = aus_chat;
    zulassen(v, text, anhaenge);
    // Edits of the chat's history file count for this turn (a local mirror only; takes the lock itself).
    verlauf_datei::chat_abgleichen(zustand, chat_id);

    // Held from the checks through the rows; what is built from them comes after the lock is
    // released. The rows are flushed while the model call goes out; they are durable before anything
    // of the answer leaves the server.
    std::optional<Sperre> halter(zustand.db());
    const Zulassung zulassung = zulassen_gesperrt(v, *halter);
    if (zulassung.hat_hooks) {
        halter.reset();
        v.hook_kontext =
            hooks_pruefen(zustand, konto.id, chat_id, v.text, zulassung.hat_nachrichten, v.wurzel.string());
        verlauf_datei::chat_abgleichen(zustand, chat_id);
        halter.emplace(zustand.db());
    }
    halter->spaeter_sichern(v.sicherung);
    frisch_lesen(v, *halter, zulassung.hat_hooks);
    // The rows of a send go in one transaction: one sync instead of one per statement.
    std::optional<db::Transaktion> schreiben;
    try {
        schreiben.emplace(halter->verbindung());
    } catch (const SQLite::Exception& e) {
        throw lib::datenbank_fehler(e.what());
    }
    modell_waehlen(v, *halter);
    nutzerzeile_schreiben(v, *halter);
    verlauf_lesen_gesperrt(v, *halter);
    const std::string antwort_zeit = lib::jetzt_text();
    antwortzeile_einfuegen(v, *halter, antwort_zeit);

    // From here on the answer row exists: whatever fails leaves it as "fehler" with the reason.
    try {
        try {
            halter->verbindung().exec("SAVEPOINT nach_antwortzeile");
            try {
                nach_der_antwortzeile(v, *halter, antwort_zeit);
                systemeinstellungen_lesen(v, *halter);
                start_stand_laden(v, *halter);
                startwerte_lesen(v, *halter);
            } catch (...) {
                // The user row and the answer row stay; the outer handler marks the answer.
                halter->verbindung().exec("ROLLBACK TO nach_antwortzeile");
                halter->verbindung().exec("RELEASE nach_antwortzeile");
                schreiben->commit();
                throw;
            }
            halter->verbindung().exec("RELEASE nach_antwortzeile");
            schreiben->commit();
        } catch (const SQLite::Exception& e) {
            throw lib::datenbank_fehler(e.what());
        }
        schreiben.reset();
        halter.reset();

        verlauf_vorbereiten(v);
        std::vector<SystemTeil> teile;
        modelle::ModellAnfrage anfrage = anfrage_bauen(v, teile);

        std::vector<std::pair<std::string, std::string>> paare;
        for (const auto& t : teile)
            paare.emplace_back(t.schluessel, t.text);
        anfrage_messdatei_schreiben(v.messdatei_an, v.nachricht_id, paare, anfrage, {});

        // Folders the user released to the chat on the desktop: the run works in the first.
        werkzeuge::Werkzeugumgebung freigabe;
        buero::ordner_freigaben_anwenden(zustand, v.chat_id, freigabe, anfrage.system);
        v.freigegebene_ordner = freigabe.freigegebene_ordner;
        fs::path ordner = ordner_vorbereiten(
            v, freigabe.freigegebene_ordner.empty() ? std::nullopt : std::optional(freigabe.arbeitsordner));
        // The PC hears of the run before the task starts, so the rows must be durable first.
        if (v.ort == "pc") {
            v.sicherung.warten();
            pc_ort_starten(v);
        }
        if (v.ort == "node" && v.node_ordner) {
            auto db = zustand.db();
            v.ort_objekt = node_ordner_befehl(db, v.node_ordner->pfad);
        }
        return antwort_starten(v, std::move(anfrage), ordner);
    } catch (const lib::Fehler& f) {
        schreiben.reset();
        halter.reset();
        antwort_als_fehler(zustand, v.nachricht_id, f.meldung);
        v.sicherung.warten();
        throw;
    } catch (const std::exception&) {
        schreiben.reset();
        halter.reset();
        antwort_als_fehler(zustand, v.nachricht_id, "Interner Fehler bei der Antwort.");
        v.sicherung.warten();
        throw;
    }
}

} // namespace chats
