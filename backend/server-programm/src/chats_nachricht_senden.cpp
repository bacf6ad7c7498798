// The send operation: admission of a message, the choice of provider, model, access and thinking
// level, the message rows, the model context and the start of the answer task.
#include "chats_antwort.hpp"

#include "agent.hpp"
#include "buero.hpp"
#include "chats_abfragen.hpp"
#include "chats_abo.hpp"
#include "chats_denkstufe.hpp"
#include "chats_lauf.hpp"
#include "chats_pfleger.hpp"
#include "chats_runden.hpp"
#include "chats_systemtext.hpp"
#include "chats_verdichtung.hpp"
#include "chats_verlauf_modell.hpp"
#include "chats_zugang.hpp"
#include "direkt_modus.hpp"
#include "geheim.hpp"
#include "kontrolle.hpp"
#include "lauf_nachricht.hpp"
#include "laufzeit.hpp"
#include "lib.hpp"
#include "lib_arbeiter.hpp"
#include "lib_text.hpp"
#include "modelle_namen.hpp"
#include "pool.hpp"
#include "sitzung.hpp"
#include "verwaltung.hpp"
#include "workflows.hpp"

#include <fstream>

#include <fmt/format.h>

namespace chats {

namespace {

namespace fs = std::filesystem;

constexpr const char* TEXT_LAEUFT = "In diesem Chat läuft schon eine Antwort.";

bool anhang_pfad_gueltig(const nlohmann::json& wert) {
    if (!wert.is_object())
        return false;
    auto it = wert.find("pfad");
    if (it == wert.end() || !it->is_string())
        return false;
    const auto& p = it->get_ref<const std::string&>();
    return p.size() > 8 && p.starts_with("anhaenge/") && p.find("..") == std::string::npos;
}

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
                if (anhang_pfad_gueltig(a))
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

// The storage folder of a chat below the run's base folder.
fs::path chat_ablage_pfad(Sperre& db, const std::string& chat_id,
                          const std::optional<buero::ChatAgent>& agent, const fs::path& basis) {
    auto sicher = [](std::string_view name) {
        std::string s;
        for (char c : name)
            if (((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                 c == '-') &&
                s.size() < 64)
                s += c;
        return s.empty() ? std::string("lauf") : s;
    };
    if (agent) {
        if (agent->projekt_id && agent->ordner) {
            std::string_view o = *agent->ordner;
            while (!o.empty() && o.front() == '/')
                o.remove_prefix(1);
            while (!o.empty() && o.back() == '/')
                o.remove_suffix(1);
            if (!o.empty() && o.find("..") == std::string_view::npos)
                return basis / std::string(o);
        } else if (!agent->projekt_id && agent->art == "manager") {
            try {
                auto& s = db.sql("SELECT 1 FROM agenten a JOIN konten k ON k.id=a.konto_id WHERE a.id=?1 AND "
                                 "a.art='manager' AND a.projekt_id IS NULL AND k.rolle='staff'");
                s.bind(1, agent->id);
                bool haupt = s.executeStep();
                s.reset();
                if (haupt)
                    return basis;
            } catch (const std::exception&) {
            }
        }
    }
    return basis / "chats" / sicher(chat_id);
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

} // namespace

SendeErgebnis nachricht_senden(ereignisse::ServerZustand& zustand, const sitzung::Konto& konto,
                               const std::string& chat_id, const std::string& eingabe,
                               const nlohmann::json& eingabe_anhaenge,
                               const std::optional<std::string>& aufgabe_id,
                               const std::optional<std::string>& denk,
                               const std::optional<std::string>& neu_erzeugen, bool /*aus_chat*/,
                               const std::optional<std::string>& geraet_nachricht) {
    // ---------------------------------------------------------------- admission
    std::string text = geheim::geheimnisse_schwaerzen(eingabe);

    nlohmann::json roh_anhaenge = eingabe_anhaenge.is_array() ? eingabe_anhaenge : nlohmann::json::array();
    if (neu_erzeugen) {
        auto db = zustand.db();
        roh_anhaenge = nlohmann::json::array();
        try {
            auto& s =
                db.sql("SELECT anhaenge FROM nachrichten WHERE id=?1 AND chat_id=?2 AND rolle='nutzer'");
            s.bind(1, *neu_erzeugen);
            s.bind(2, chat_id);
            if (s.executeStep())
                roh_anhaenge = liste_lesen(spalte_text(s, 0));
            s.reset();
        } catch (const std::exception&) {
        }
    }
    nlohmann::json anhaenge = nlohmann::json::array();
    std::vector<std::string> anhang_pfade;
    for (const auto& a : roh_anhaenge) {
        if (anhaenge.size() >= 20)
            break;
        if (!anhang_pfad_gueltig(a))
            continue;
        anhaenge.push_back(a);
        anhang_pfade.push_back(a["pfad"].get<std::string>());
    }
    std::vector<FruehererAnhang> fruehere;
    {
        auto db = zustand.db();
        fruehere = fruehere_anhaenge_lesen(db, chat_id, neu_erzeugen, anhang_pfade);
    }

    text = lib::trimmen_unicode(text);
    if (text.empty()) {
        if (anhang_pfade.empty())
            throw lib::fehler_ungueltig("text_leer", "Bitte eine Nachricht eingeben.");
        text = "Siehe Anhang.";
    }
    if (lib::zeichen_zaehlen(text) > 200000)
        throw lib::fehler_ungueltig("text_zu_lang", "Die Nachricht ist zu lang.");
    {
        std::lock_guard sperre(zustand.laeufe->mutex);
        if (zustand.laeufe->wert.count(chat_id))
            throw lib::Fehler(409, "chat_laeuft", TEXT_LAEUFT);
    }
    bool hat_nachrichten;
    {
        auto db = zustand.db();
        if (auto name = selbstbau_projekt(db, chat_id))
            throw lib::Fehler(
                403, "selbstbau_gesperrt",
                fmt::format("Am Projekt {} arbeitet nur die VS-Code-Aufsicht, nicht das OS.", *name));
        chat_laden(db, konto.id, chat_id);
        auto& s = db.sql("SELECT EXISTS(SELECT 1 FROM nachrichten WHERE chat_id=?1)");
        s.bind(1, chat_id);
        s.executeStep();
        hat_nachrichten = s.getColumn(0).getInt() != 0;
        s.reset();
    }
    const fs::path wurzel = workflows::arbeitswurzel(zustand, konto.id);
    auto hook_kontext = hooks_pruefen(zustand, konto.id, chat_id, text, hat_nachrichten, wurzel.string());

    // Held from here through the rows and the first half of the model context.
    std::optional<Sperre> halter(zustand.db());
    Sperre& db = *halter;
    auto chat = chat_laden(db, konto.id, chat_id);
    auto agent = buero::agent_des_chats(db, chat_id);
    nlohmann::json lauf = lauf_lesen(db, chat_id);
    std::optional<nlohmann::json> vorgabe;
    AufgabeOrdnerBudget aufgabe_werte;
    if (aufgabe_id) {
        vorgabe = aufgabe_vorgabe_lesen(db, aufgabe_id);
        vorgabe_einmischen(lauf, vorgabe);
        aufgabe_werte = aufgabe_ordner_budget_lesen(db, *aufgabe_id);
    }
    TokenBudget budget = token_budget(lauf_ganzzahl(lauf, "token_grenze"), aufgabe_werte.budget);
    if (agent && laufzeit::not_aus_aktiv(db.verbindung(), konto.id))
        throw lib::Fehler(423, "not_aus", "Not-Aus ist an: Agenten laufen nicht.");

    // ---------------------------------------------------------------- model choice
    std::string anbieter = gelesen_text(chat, "anbieter");
    std::string modell = gelesen_text(chat, "modell");
    if (vorgabe && vorgabe->is_object()) {
        for (auto [schluessel, ziel] : {std::pair{"anbieter", &anbieter}, std::pair{"modell", &modell}}) {
            auto it = vorgabe->find(schluessel);
            if (it != vorgabe->end() && it->is_string()) {
                std::string wert = lib::trimmen_unicode(it->get_ref<const std::string&>());
                if (!wert.empty())
                    *ziel = std::move(wert);
            }
        }
    }
    auto abo = lauf_text(lauf, "abo");
    ZugangsWahl zugang;
    bool rueckfall = false;
    std::string modell_vor_rueckfall = modell;
    try {
        zugang = modell_zugang_waehlen(zustand, db, konto.id, anbieter, abo);
    } catch (const lib::Fehler& f) {
        std::string_view code = f.kennung;
        bool abo_gesetzt = lauf.is_object() && lauf.contains("abo") && !lauf["abo"].is_null();
        bool erlaubt = !aufgabe_id && !agent && !abo_gesetzt &&
                       einstellung_lesen(db.verbindung(), "auto.rueckfall_engine").value_or("") != "0" &&
                       (code == "pool_voll" || code == "pool_limit" || code == "grenze_erreicht") &&
                       anbieter != "engine" && direkt_modus::engine_erlaubt(db, konto.id, konto.rolle);
        if (!erlaubt)
            throw;
        if (!engine_kuerzlich_erreichbar() || !engine_hat_modelle()) {
            lib::im_hintergrund([kopie = zustand] { engine_pruefen(kopie); });
            throw pool::pool_voll_pruefen(db, anbieter, f);
        }
        std::string engine_modell;
        for (const auto& m : modelle_fuer_anbieter("engine"))
            if (m.starts_with("qwen")) {
                engine_modell = m;
                break;
            }
        if (engine_modell.empty()) {
            auto liste = standard_modelle("engine");
            if (!liste.empty())
                engine_modell = liste.front();
        }
        if (!hat_text(engine_modell))
            throw lib::Fehler(409, "modell_fehlt", "kein Modell geladen – die Engine hat kein Modell.");
        anbieter = "engine";
        modell = engine_modell;
        verwaltung::protokollieren(db.verbindung(), konto.id, konto.id, "rueckfall_engine", chat_id,
                                   std::nullopt);
        zugang = ZugangsWahl{zugang_bauen(db, "engine", "api", std::nullopt), std::nullopt, false};
        rueckfall = true;
    }
    bool fremdes_abo = false;
    if (zugang.abo_id) {
        auto besitzer = abo_besitzer_lesen(db, *zugang.abo_id);
        fremdes_abo = besitzer && *besitzer != konto.id && konto.rolle == "mitglied";
    }
    auto freigabe = max_freigabe_lesen(konto.id, jetzt_ms());
    auto denk_geprueft = denkstufe_pruefen(!agent, fremdes_abo, freigabe.da, freigabe.ms_uebrig, denk);
    auto lauf_denk = lauf_text(lauf, "denk");
    std::optional<std::string> agent_stufe;
    if (agent)
        agent_stufe = manager_denkstufe_lesen(db, agent->id);
    std::optional<std::string> denk_gewuenscht = lauf_denk       ? lauf_denk
                                                 : denk_geprueft ? denk_geprueft
                                                                 : agent_stufe;
    std::string denk_bedarf = denkstufe_automatisch(db, chat_id, std::nullopt);
    std::string basis_stufe =
        lauf_denk ? *lauf_denk
                  : denkstufe_automatisch(db, chat_id, denk_geprueft ? denk_geprueft : agent_stufe);
    std::string modell_angefragt = rueckfall ? modell_vor_rueckfall : modell;
    auto wahl = denkstufe_waehlen(db, zugang.abo_id, modell, denk_gewuenscht, denk_bedarf, basis_stufe);
    if (!agent && !lauf_denk && zugang.abo_id && laufzeit::ist_owner(db.verbindung(), konto.id)) {
        if (abo_hoechste_stufe(db, *zugang.abo_id) && denk_geprueft) {
            wahl.stufe = *denk_geprueft;
            wahl.hinweis.reset();
        }
    }
    std::vector<std::string> hinweise;
    if (wahl.hinweis)
        hinweise.push_back(abo_bezeichnung_fuer_konto(db, konto.id, zugang.abo_id, *wahl.hinweis));
    if (wahl.modell != modell_angefragt &&
        (hinweise.empty() || hinweise.front().find(wahl.modell) == std::string::npos))
        hinweise.push_back(fmt::format("{} statt {}", wahl.modell, modell_angefragt));
    modell = wahl.modell;
    const std::string denk_gewaehlt = wahl.stufe;
    if (rueckfall) {
        try {
            auto& u = db.sql("UPDATE chats SET anbieter=?1, modell=?2 WHERE id=?3");
            u.bind(1, "engine");
            u.bind(2, modell);
            u.bind(3, chat_id);
            u.exec();
        } catch (const std::exception&) {
        }
        hinweise.push_back(
            fmt::format("Modell gewechselt: {} → {} ({})", modell_vor_rueckfall, modell, "Abos voll"));
    }
    std::optional<std::string> abo_hinweis;
    for (const auto& h : hinweise)
        abo_hinweis = abo_hinweis ? *abo_hinweis + " · " + h : h;

    // ---------------------------------------------------------------- user row
    std::string nutzer_id;
    if (!neu_erzeugen) {
        auto& d = db.sql(
            "SELECT text, ts, rowid FROM nachrichten WHERE chat_id=?1 AND rolle='nutzer' ORDER BY ts DESC, "
            "rowid DESC LIMIT 1");
        d.bind(1, chat_id);
        if (d.executeStep() && !aufgabe_id) {
            std::string letzter = d.getColumn(0).getString();
            std::string ts = d.getColumn(1).getString();
            int64_t rowid = d.getColumn(2).getInt64();
            d.reset();
            auto ms = modelle::rfc3339_ms(ts);
            if (ms && jetzt_ms() - *ms < 5000 && letzter == text) {
                auto& f = db.sql(
                    "SELECT 1 FROM nachrichten WHERE chat_id=?1 AND rolle='ki' AND zustand='fertig' AND "
                    "rowid>?2");
                f.bind(1, chat_id);
                f.bind(2, rowid);
                bool beantwortet = f.executeStep();
                f.reset();
                if (!beantwortet)
                    throw lib::Fehler(409, "doppelt_gesendet",
                                      "Diese Nachricht wurde gerade schon gesendet.");
            }
        } else {
            d.reset();
        }
        nutzer_id = lib::zufall_kennung(10);
        auto& n =
            db.sql("INSERT INTO nachrichten(id, chat_id, rolle, text, zustand, ts, anhaenge) VALUES (?1, ?2, "
                   "'nutzer', ?3, 'fertig', ?4, ?5)");
        n.bind(1, nutzer_id);
        n.bind(2, chat_id);
        n.bind(3, text);
        n.bind(4, lib::jetzt_text());
        anhaenge.empty() ? n.bind(5) : n.bind(5, anhaenge.dump());
        n.exec();
        if (!aufgabe_id)
            nutzernachricht_nachbereiten(db, chat_id, konto.rolle == "staff" && konto.hauptnutzer, text);
    } else {
        auto& r = db.sql("SELECT rowid FROM nachrichten WHERE id=?1 AND chat_id=?2 AND rolle='nutzer'");
        r.bind(1, *neu_erzeugen);
        r.bind(2, chat_id);
        if (!r.executeStep()) {
            r.reset();
            throw lib::fehler_nicht_gefunden();
        }
        int64_t rowid = r.getColumn(0).getInt64();
        r.reset();
        auto& h = db.sql("UPDATE nachrichten SET zweig_von=?1, ausgeblendet=1 WHERE chat_id=?2 AND "
                         "rolle='ki' AND rowid>?3");
        h.bind(1, *neu_erzeugen);
        h.bind(2, chat_id);
        h.bind(3, rowid);
        h.exec();
        nutzer_id = *neu_erzeugen;
    }

    // ---------------------------------------------------------------- model context, first half
    if (anbieter == "engine")
        lib::im_hintergrund([kopie = zustand] { engine_kontext_holen(kopie); });
    auto voriges = voriges_modell_lesen(db, chat_id);
    auto verlauf =
        verlauf_fuer_modell(db, chat_id, neu_erzeugen, anbieter, kontext_max_bestimmen(anbieter, modell));
    if (hook_kontext && !verlauf.nachrichten.empty())
        if (auto* n = std::get_if<modelle::Nutzer>(&verlauf.nachrichten.back()))
            n->text += "\n\n" + *hook_kontext;
    std::optional<std::string> projekt =
        agent && agent->projekt_id ? agent->projekt_id : lauf_text(lauf, "projekt");
    std::optional<Verdichtungsplan> verdichtung;
    {
        bool wechsel = voriges && (voriges->anbieter != anbieter || voriges->modell != modell);
        uint32_t fenster = agent::kontext_groesse(anbieter, modell);
        double anteil = agent::kontext_anteil(db, zustand.konfig().art == "lokal" ? "lokal" : "cloud");
        verdichtung = wechsel
                          ? uebergabe_planen(verlauf.nachrichten, verlauf.zeiten, fenster, anteil)
                          : verdichtung_planen(verlauf.nachrichten, verlauf.zeiten, fenster, false, anteil);
        if (verdichtung && wechsel)
            verdichtung->uebergabe_modell = voriges->modell;
    }

    // ---------------------------------------------------------------- answer row
    const std::string nachricht_id = lib::zufall_kennung(10);
    const std::string antwort_zeit = lib::jetzt_text();
    const std::string denk_gespeichert = denkstufe_bestimmen(modell, denk_gewaehlt);
    {
        auto& a = db.sql(
            "INSERT INTO nachrichten(id, chat_id, rolle, text, anbieter, modell, abo_id, zustand, ts, "
            "zweig_von, abo_hinweis, denk, projekt_id, aufgabe_id) VALUES (?1, ?2, 'ki', '', ?3, ?4, ?5, "
            "'laeuft', ?6, ?7, ?8, ?9,\n             COALESCE((SELECT p.id FROM projekte p WHERE p.id=?10 "
            "AND p.konto_id=?12), (SELECT c.projekt_id FROM chats c WHERE c.id=?2)), ?11)");
        a.bind(1, nachricht_id);
        a.bind(2, chat_id);
        a.bind(3, anbieter);
        a.bind(4, modell);
        zugang.abo_id ? a.bind(5, *zugang.abo_id) : a.bind(5);
        a.bind(6, antwort_zeit);
        neu_erzeugen ? a.bind(7, *neu_erzeugen) : a.bind(7);
        abo_hinweis ? a.bind(8, *abo_hinweis) : a.bind(8);
        a.bind(9, denk_gespeichert);
        projekt ? a.bind(10, *projekt) : a.bind(10);
        aufgabe_id ? a.bind(11, *aufgabe_id) : a.bind(11);
        a.bind(12, konto.id);
        a.exec();
    }
    // From here on the answer row exists: whatever fails leaves it as "fehler" with the reason.
    auto fehlschlag = [&](const std::string& grund) {
        halter.reset();
        try {
            auto d = zustand.db();
            auto& f =
                d.sql("UPDATE nachrichten SET zustand='fehler', fehler=?1 WHERE id=?2 AND zustand='laeuft'");
            f.bind(1, grund);
            f.bind(2, nachricht_id);
            f.exec();
        } catch (const std::exception&) {
        }
    };
    try {
        try {
            if (aufgabe_id) {
                auto& t =
                    db.sql("UPDATE aufgaben SET nachricht_id=?1, zustand='laeuft', start_at=?2 WHERE id=?3");
                t.bind(1, nachricht_id);
                t.bind(2, antwort_zeit);
                t.bind(3, *aufgabe_id);
                t.exec();
            }
            std::string titel = gelesen_text(chat, "titel");
            if (titel.empty())
                titel = lib::zeichen_anfang(text, 60);
            auto& ti = db.sql("UPDATE chats SET titel=?1, geaendert_at=?2 WHERE id=?3");
            ti.bind(1, titel);
            ti.bind(2, antwort_zeit);
            ti.bind(3, chat_id);
            ti.exec();
            thema_setzen(db, chat_id);
        } catch (const lib::Fehler& f) {
            fehlschlag(f.meldung);
            throw;
        } catch (const std::exception& e) {
            fehlschlag("Interner Fehler (Datenbank).");
            throw lib::datenbank_fehler(e.what());
        }
        // The place of the run: this server until runs on other machines exist.
        const std::string ort = zustand.konfig().art == "lokal" ? "geraet" : "server";
        try {
            auto& o = db.sql("UPDATE nachrichten SET ort=?1, ort_grund=NULL WHERE id=?2");
            o.bind(1, ort);
            o.bind(2, nachricht_id);
            o.exec();
        } catch (const std::exception&) {
        }

        // ---------------------------------------------------------------- model context, second half
        SystemEingaben eingaben;
        eingaben.sprache = konto.sprache;
        eingaben.hat_agent = agent.has_value();
        eingaben.agent_art = agent ? agent->art : "";
        eingaben.lauf = lauf;
        eingaben.text = text;
        eingaben.geraet_nachricht = geraet_nachricht;
        eingaben.nachladen_aus = einstellung_lesen(db.verbindung(), "agent.nachladen").value_or("") == "aus";
        eingaben.schlank_aus = einstellung_lesen(db.verbindung(), "lauf.schlank").value_or("") == "aus";
        auto teile = systemteile_bauen(eingaben, verlauf.nachrichten);
        std::string system = systemteile_verbinden(teile, nachlade_variante(eingaben));

        modelle::ModellAnfrage anfrage;
        anfrage.modell = modell;
        anfrage.system = std::move(system);
        anfrage.nachrichten = std::move(verlauf.nachrichten);
        anfrage.denkstufe = denk_gespeichert;
        anfrage.max_tokens = max_tokens_bestimmen(lauf);
        halter.reset();

        {
            std::vector<std::pair<std::string, std::string>> paare;
            for (const auto& t : teile)
                paare.emplace_back(t.schluessel, t.text);
            anfrage_messdatei_schreiben(*zustand.datenbank, nachricht_id, paare, anfrage, {});
        }

        // ---------------------------------------------------------------- answer start
        fs::path ordner;
        {
            auto db2 = zustand.db();
            ordner = ordner_waehlen(wurzel, chat_ablage_pfad(db2, chat_id, agent, wurzel),
                                    arbeitsordner_wunsch(lauf, aufgabe_werte.ordner));
        }
        std::error_code fs_fehler;
        fs::create_directories(ordner, fs_fehler);
        if (!fs::equivalent(ordner, wurzel, fs_fehler))
            for (const auto& pfad : anhang_pfade) {
                fs::create_directories((ordner / pfad).parent_path(), fs_fehler);
                fs::copy_file(wurzel / pfad, ordner / pfad, fs::copy_options::overwrite_existing, fs_fehler);
            }

        // The run's random marker; the claude command-line access gets the note that names it.
        const std::string lauf_kennung = lib::zufall_kennung(6);
        if (zugang.zugang.weg == modelle::Weg::claude_befehl)
            an_letzte_nutzernachricht(anfrage.nachrichten, lauf_hinweis(konto.sprache, lauf_kennung));

        AntwortKanal kanal;
        auto empfaenger = kanal.abonnieren();
        // Chats with an agent would be followed by the task runner; until it exists their answers reach
        // the browser through the same forwarder as plain chats.
        weiterleitung_starten(zustand, konto.id, chat_id, nachricht_id, kanal.abonnieren());

        nlohmann::json start;
        {
            auto db3 = zustand.db();
            auto herkunft = abo_herkunft(db3, konto.id, AboAngabe{zugang.abo_id, zugang.eigen});
            int64_t wert_mikro = zugang.abo_id ? pool_werte_lesen(db3).first : 0;
            nlohmann::json ort_grund = nullptr;
            try {
                auto& g = db3.sql("SELECT ort_grund FROM nachrichten WHERE id=?1");
                g.bind(1, nachricht_id);
                if (g.executeStep() && !g.getColumn(0).isNull())
                    ort_grund = g.getColumn(0).getString();
                g.reset();
            } catch (const std::exception&) {
            }
            auto abo_name = herkunft.find("abo_name");
            start = {{"art", "start"},
                     {"nutzer_id", nutzer_id},
                     {"nachricht_id", nachricht_id},
                     {"anbieter", chat.contains("anbieter") ? chat["anbieter"] : nlohmann::json(nullptr)},
                     {"rueckfall", rueckfall},
                     {"anbieter_neu", anbieter},
                     {"modell", modell},
                     {"denk", denk_gespeichert},
                     {"abo_name", abo_name != herkunft.end() ? *abo_name : nlohmann::json(nullptr)},
                     {"abo_hinweis", abo_hinweis ? nlohmann::json(*abo_hinweis) : nlohmann::json(nullptr)},
                     {"abo", !zugang.abo_id ? "engine"
                             : zugang.eigen ? "eigen"
                                            : "pool"},
                     {"wert_mikro", wert_mikro},
                     {"ort", ort},
                     {"ort_grund", ort_grund}};
        }
        kanal.senden(start);

        std::vector<std::string> fruehere_pfade;
        for (const auto& f : fruehere)
            fruehere_pfade.push_back(f.anhang["pfad"].get<std::string>());

        std::stop_source stopp;
        auto gestoppt = std::make_shared<std::atomic<bool>>(false);
        auto stand = std::make_shared<ereignisse::Teilausgabe>();
        auto nachschub = std::make_shared<lauf_nachricht::Nachschubschlange>();
        {
            std::lock_guard sperre(zustand.laeufe->mutex);
            if (zustand.laeufe->wert.count(chat_id)) {
                auto db4 = zustand.db();
                try {
                    auto& f = db4.sql("UPDATE nachrichten SET zustand='fehler', fehler=?1 WHERE id=?2 AND "
                                      "zustand='laeuft'");
                    f.bind(1, TEXT_LAEUFT);
                    f.bind(2, nachricht_id);
                    f.exec();
                } catch (const std::exception&) {
                }
                kanal.senden({{"art", "ende"},
                              {"nachricht_id", nachricht_id},
                              {"zustand", "fehler"},
                              {"fehler", TEXT_LAEUFT}});
                kanal.schliessen();
                throw lib::Fehler(409, "chat_laeuft", TEXT_LAEUFT);
            }
            {
                auto db4 = zustand.db();
                lauf_nachricht::wartende_einreihen(db4, chat_id, aufgabe_id, *nachschub);
            }
            AntwortAuftrag auftrag{zustand,       konto.id,
                                   chat_id,       nachricht_id,
                                   konto.sprache, wurzel,
                                   ordner,        fruehere_pfade,
                                   kanal,         std::move(anfrage),
                                   zugang.zugang, zugang.abo_id,
                                   stand,         nachschub,
                                   gestoppt,      stopp.get_token(),
                                   ort,           wurzel.string(),
                                   budget,        std::move(verdichtung)};
            ereignisse::LaufEintrag eintrag;
            eintrag.nachricht_id = nachricht_id;
            eintrag.stopp = gestoppt;
            eintrag.teil = stand;
            eintrag.abbrechen = [stopp]() mutable { stopp.request_stop(); };
            eintrag.kanal_senden = [kanal](const nlohmann::json& wert) mutable { kanal.senden(wert); };
            eintrag.ordner = ordner.string();
            eintrag.nachschub = nachschub;
            eintrag.steuerung =
                std::make_shared<ereignisse::Geschuetzt<std::pair<std::string, std::string>>>();
            zustand.laeufe->wert.emplace(chat_id, std::move(eintrag));
            lib::im_hintergrund([a = std::move(auftrag)]() mutable { antwort_aufgabe(std::move(a)); });
        }
        return {nutzer_id, nachricht_id, std::move(start), std::move(empfaenger)};
    } catch (const lib::Fehler& f) {
        fehlschlag(f.meldung);
        throw;
    } catch (const std::exception& e) {
        fehlschlag("Interner Fehler bei der Antwort.");
        throw;
    }
}

} // namespace chats
