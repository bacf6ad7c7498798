// A team run: the start that writes the order into the manager's chat, the run task that works its
// stages, each stage's planning, rounds of makers and review, the role chats and role turns they
// run, and the restart. Every role turn is an ordinary answer of its role chat; this file only
// posts the orders, follows the answers and writes what came of them.
#include <chrono>
#include <set>
#include <thread>

#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include "arbeitsstil/rollenlauf.hpp"
#include "kontrolle/kontrolle.hpp"
#include "lib/lib.hpp"
#include "modelle/modelle.hpp"
#include "werkzeuge/werkzeuge.hpp"

namespace arbeitsstil {

namespace {

using json = nlohmann::json;
using Stopp = std::shared_ptr<std::atomic<bool>>;

constexpr const char* GESTOPPT = "Gestoppt.";

// The shared record of one running stage.
struct Lauf : StandLauf {
    std::string projekt_id, ordner_pfad;
    std::optional<std::string> abo;
    json anhaenge = json::array();
    std::shared_ptr<const RollenDienste> dienste;
    Stopp stopp;
    std::map<size_t, std::string> saetze; // behind `mutex`, with the counters
};
using LaufZeiger = std::shared_ptr<Lauf>;

struct Vorgabe {
    const char* rolle;
    std::vector<std::string> werkzeuge;
    int64_t token_grenze;
    uint32_t max_tokens;
    bool knapp;
};
const Vorgabe PLANER{
    "planer", {"lesen", "liste", "glob", "grep", "nachricht_an", "schritt_teilen"}, 200000, 6000, false};
const Vorgabe MACHER{"macher",
                     {"lesen", "liste", "glob", "grep", "schreiben", "aendern", "shell", "team_beanspruchen",
                      "team_stand", "nachricht_an", "haenge_fest", "neuer_schritt"},
                     1000000,
                     4000,
                     true};
const Vorgabe PRUEFER{
    "pruefer", {"lesen", "liste", "glob", "grep", "shell", "nachricht_an"}, 200000, 2000, true};

std::string rollen_prompt(std::string_view rolle, std::string_view sprache) {
    const bool en = sprache == "en";
    if (rolle == "planer")
        return en ? R"(You are the PLANNER. Plan briefly, only as much as needed, never change code yourself (you can only read). Read only what the plan needs. If the task is small, give exactly 1 step so building starts directly. Otherwise as many small steps as needed (at most 15), each doable by one maker within 100,000 tokens of context: few files, clearly scoped, SEPARATE files so makers work in parallel. Each field one short sentence. Optional per step: "erst_nach": [numbers of the steps that must be done first] and "groesse": "klein" or "schwer" (hard step, gets the stronger model). Answer ONLY with JSON: {"schritte":[{"titel":"…","dateien":["path"],"pruefung":"command or visual check","fertig_wenn":"…"}]})"
                  : R"(Du bist der PLANER. Plane kurz, nur so viel wie nötig, ändere selbst keinen Code (du kannst nur lesen). Lies nur, was du für den Plan brauchst. Ist die Aufgabe klein, gib genau 1 Schritt, dann wird direkt gebaut. Sonst so viele kleine Schritte wie nötig (höchstens 15), jeder für einen Macher mit weniger als 100.000 Token Kontext: wenige Dateien, klar abgegrenzt, GETRENNTE Dateien, damit Macher parallel arbeiten. Titel und Felder je ein kurzer Satz. Optional je Schritt: "erst_nach": [Nummern der Schritte, die vorher fertig sein müssen] und "groesse": "klein" oder "schwer" (schwer = schwieriger Schritt, bekommt das stärkere Modell). Antworte NUR mit JSON: {"schritte":[{"titel":"…","dateien":["pfad"],"pruefung":"Befehl oder Sicht-Prüfung","fertig_wenn":"…"}]})";
    if (rolle == "macher")
        return en ? "MAKER. No text between tool calls. Only edits and tests, only your files. Never ask: "
                    "with "
                    "several ways take the first sensible one and go on. End with exactly one sentence: what "
                    "works now."
                  : "MACHER. Kein Text zwischen Werkzeug-Aufrufen. Nur Änderungen und Tests, nur deine "
                    "Dateien. "
                    "Frage nie nach: bei mehreren Wegen nimm den ersten sinnvollen und mach weiter. Am Ende "
                    "genau "
                    "ein einfacher Satz ohne Pfade: was jetzt geht.";
    if (rolle == "pruefer" && !en)
        return "PRÜFER. Genau ein Durchgang, ändere nichts. Lies nur die genannten Dateien und führe die "
               "Prüfungen "
               "je einmal aus. Antwort NUR so: erste Zeile „OK“ oder „FEHLER“. Bei FEHLER danach höchstens 5 "
               "Zeilen „- [Schritt n] <ein einfacher Satz, was nicht geht>“ – ohne Befehle, Pfade oder Code; "
               "Bestandenes nicht aufzählen. Belege nur unter einer Zeile „DETAILS:“ ganz am Ende.";
    return "CHECKER. Exactly one pass, change nothing. Read only the named files and run each check once. "
           "Answer "
           "ONLY like this: first line „OK“ or „FEHLER“. On FEHLER at most 5 lines „- [Schritt n] <one plain "
           "sentence what does not work>“ – no commands, paths or code; do not list what passed. Evidence "
           "only "
           "below a line „DETAILS:“ at the very end.";
}

// A statement whose failure the long-running run does not stop for.
template <class F> void still(F&& f) {
    try {
        f();
    } catch (const std::exception&) {
    }
}

bool gestoppt(const Lauf& l) {
    return l.stopp->load();
}

void verbrauch_addieren(Lauf& l, const ZugErgebnis& z) {
    std::lock_guard sperre(l.mutex);
    l.tokens_ein += z.tokens_ein;
    l.tokens_aus += z.tokens_aus;
    l.tokens_cache += z.tokens_cache;
    l.kosten_mikro += z.kosten_mikro;
}

std::optional<int64_t> ganz(const json& w, const char* schluessel) {
    if (!w.is_object())
        return std::nullopt;
    auto it = w.find(schluessel);
    if (it == w.end() || !it->is_number_integer() ||
        (it->is_number_unsigned() && it->get<uint64_t>() > INT64_MAX))
        return std::nullopt;
    return it->get<int64_t>();
}

std::string text_von(const json& w, const char* schluessel) {
    if (!w.is_object())
        return {};
    auto it = w.find(schluessel);
    return it != w.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Creates a role chat of the run: its run settings carry the role's text, tools and limits, and
// every catalogue tool outside the role's list is forbidden by a rule of the chat.
std::variant<std::string, std::string> rollen_chat_anlegen(Lauf& l, const std::string& titel,
                                                           const Wahl& wahl, const Vorgabe& v) {
    // Ladder stages and ascent choices may think at "xhigh", which a saved role setting may not.
    Wahl probe = wahl;
    if (probe.denk == "xhigh")
        probe.denk.clear();
    if (auto fehler = wahl_pruefen(probe))
        return std::variant<std::string, std::string>(std::in_place_index<1>, *fehler);
    const std::string id = neue_kennung();
    json lauf = {{"ordner", l.ordner_pfad},    {"node_ordner", ""},
                 {"projekt", l.projekt_id},    {"rolle", v.rolle},
                 {"werkzeuge", v.werkzeuge},   {"system", rollen_prompt(v.rolle, l.sprache)},
                 {"knapp", v.knapp},           {"token_grenze", v.token_grenze},
                 {"max_tokens", v.max_tokens}, {"denk", wahl.denk.empty() ? json(nullptr) : json(wahl.denk)}};
    if (l.abo)
        lauf["abo"] = *l.abo;
    try {
        auto db = l.zustand.db();
        // The chat and its many rules in one commit: one write to disk instead of one per rule, and the
        // other makers of the round wait that much less for the database.
        db::Transaktion einheit(db.verbindung());
        SQLite::Statement s(db.verbindung(),
                            "INSERT INTO chats(id, konto_id, titel, anbieter, modell, wahrheit, erstellt_at, "
                            "geaendert_at, modus, agent_id, lauf, projekt_id) VALUES (?1,?2,?3,?4,?5,0,?6,?6,"
                            "'automatisch',?7,?8,(SELECT id FROM projekte WHERE id=?9 AND konto_id=?2))");
        s.bind(1, id);
        s.bind(2, l.konto_id);
        s.bind(3, lib::zeichen_anfang(titel, 60));
        s.bind(4, wahl.anbieter);
        s.bind(5, lib::trimmen_unicode(wahl.modell));
        s.bind(6, lib::jetzt_text());
        s.bind(7, "rollen:" + l.id);
        s.bind(8, lauf.dump());
        s.bind(9, l.projekt_id);
        s.exec();
        still([&] { laufzeit::chat_unterordnen(db.verbindung(), id); });
        const std::set<std::string, std::less<>> erlaubt(v.werkzeuge.begin(), v.werkzeuge.end());
        std::vector<std::string> verboten;
        for (const auto& e : werkzeuge::katalog_bauen())
            if (!erlaubt.contains(e.name))
                verboten.emplace_back(e.name);
        kontrolle::neue_chat_regeln_anlegen(db, l.konto_id, id, "verbieten", verboten);
        einheit.commit();
    } catch (const std::exception&) {
        return std::variant<std::string, std::string>(std::in_place_index<1>, "Interner Fehler (Datenbank).");
    }
    return std::variant<std::string, std::string>(std::in_place_index<0>, id);
}

// One role turn: posts the order into the role chat and follows its answer to the end.
ZugErgebnis rolle_zug(Lauf& l, const std::string& chat_id, const std::string& text, LiveSicht sicht) {
    const auto beginn = std::chrono::steady_clock::now();
    ZugErgebnis z;
    std::string nachricht_id;
    auto ende_rechnen = [&] {
        z.sek = std::chrono::duration<double>(std::chrono::steady_clock::now() - beginn).count();
    };
    auto gesendet = l.dienste->senden(l.zustand, l.konto_id, chat_id, text);
    if (auto* fehler = std::get_if<std::string>(&gesendet)) {
        z.fehler = *fehler;
        ende_rechnen();
        return z;
    }
    auto& lauf = std::get<laufzeit::Gestartet>(gesendet);
    nachricht_id = lauf.nachricht_id;
    json ende = json::object();
    for (;;) {
        json wert;
        const auto teil = lauf.naechster_teil(std::chrono::milliseconds(250), wert);
        if (teil == laufzeit::Teil::ende)
            break;
        if (teil != laufzeit::Teil::wert || !wert.is_object())
            continue;
        const std::string art = text_von(wert, "art");
        if (art == "ende") {
            ende = std::move(wert);
            break;
        }
        sicht.ereignis(l, wert);
        const std::string zustand = text_von(wert, "zustand");
        if (art == "werkzeug" && (zustand == "fertig" || zustand == "fehler")) {
            const std::string name = text_von(wert, "name");
            z.werkzeug_ergebnisse.push_back(fmt::format(
                "{} ({}): {}", name, zustand, lib::zeichen_anfang(text_von(wert, "ergebnis"), 300)));
            if (z.werkzeug_ergebnisse.size() > 8)
                z.werkzeug_ergebnisse.erase(z.werkzeug_ergebnisse.begin());
            if ((name == "aendern" || name == "schreiben") && zustand == "fertig" && wert.contains("args")) {
                const std::string pfad = text_von(wert["args"], "pfad");
                if (!pfad.empty() && std::find(z.geaenderte_dateien.begin(), z.geaenderte_dateien.end(),
                                               pfad) == z.geaenderte_dateien.end())
                    z.geaenderte_dateien.push_back(pfad);
            }
            if (name == "shell")
                z.shell_ergebnisse.push_back(zustand);
        } else if (art == "nutzung") {
            if (auto k = ganz(wert, "kontext"))
                z.kontext = *k;
        }
    }
    still([&] {
        auto db = l.zustand.db();
        SQLite::Statement s(db.verbindung(), "SELECT text, fehler FROM nachrichten WHERE id=?1");
        s.bind(1, nachricht_id);
        if (s.executeStep() && !s.getColumn(0).isNull()) {
            z.text = s.getColumn(0).getString();
            if (!s.getColumn(1).isNull())
                z.fehler = s.getColumn(1).getString();
        }
    });
    still([&] {
        auto db = l.zustand.db();
        SQLite::Statement s(db.verbindung(),
                            "SELECT COALESCE(MAX(wert_mikro), 0) FROM buchungen WHERE vorgang=?1");
        s.bind(1, nachricht_id);
        if (s.executeStep())
            z.kosten_mikro = s.getColumn(0).getInt64();
    });
    std::string wort;
    const json* zustand = ende.contains("zustand") ? &ende["zustand"] : nullptr;
    if (text_von(ende, "kennung") == "budget")
        wort = "budget";
    else if (!zustand || !zustand->is_string() || *zustand == "abgebrochen")
        wort = "gestoppt";
    else
        wort = *zustand == "fertig" ? "fertig" : "fehler";
    if (!z.fehler && ende.contains("fehler") && ende["fehler"].is_string())
        z.fehler = ende["fehler"].get<std::string>();
    z.tokens_ein = ganz(ende, "tokens_ein").value_or(0);
    z.tokens_aus = ganz(ende, "tokens_aus").value_or(0);
    if (wort == "budget") {
        wort = "fehler";
        z.fehler = "Token-Grenze der Rolle erreicht – Rolle gestoppt.";
    }
    still([&] {
        auto db = l.zustand.db();
        SQLite::Statement s(db.verbindung(), "SELECT COALESCE(tokens_cache, 0) FROM nachrichten WHERE id=?1");
        s.bind(1, nachricht_id);
        if (s.executeStep())
            z.tokens_cache = s.getColumn(0).getInt64();
    });
    z.fertig = wort == "fertig";
    ende_rechnen();
    return z;
}

std::vector<Schritt> schritte_neu_lesen(Lauf& l) {
    std::vector<team::LaufSchritt> zeilen;
    still([&] {
        auto db = l.zustand.db();
        zeilen = team::schritte_lesen(db.verbindung(), l.id);
    });
    std::vector<Schritt> aus;
    for (const auto& z : zeilen) {
        Schritt s;
        if (auto d = schritt_aus_json(z.details)) {
            s.dateien = std::move(d->dateien);
            s.pruefung = std::move(d->pruefung);
            s.fertig_wenn = std::move(d->fertig_wenn);
        }
        s.titel = z.titel;
        s.groesse = z.groesse;
        s.erst_nach = z.erst_nach;
        aus.push_back(std::move(s));
    }
    return aus;
}

// The makers' model for a step: a hard step takes the next model up the ascent list.
Wahl modell_fuer_schritt(const Wahl& w, bool schwer, const std::vector<Wahl>& liste) {
    if (!schwer)
        return w;
    const std::vector<Wahl> aufstieg = liste.empty() ? aufstieg_standard() : liste;
    auto normal = [](const std::string& m) {
        std::string aus = lib::klein_unicode(m);
        for (char& c : aus)
            if (c == '.' || c == '_' || c == ':')
                c = '-';
        return aus;
    };
    for (size_t i = 0; i < aufstieg.size(); ++i) {
        if (aufstieg[i].anbieter != w.anbieter ||
            (aufstieg[i].modell != w.modell && normal(aufstieg[i].modell) != normal(w.modell)))
            continue;
        for (size_t k = i + 1; k < aufstieg.size(); ++k)
            if (aufstieg[k].modell != aufstieg[i].modell)
                return {aufstieg[k].anbieter, aufstieg[k].modell,
                        aufstieg[k].denk.empty() ? w.denk : aufstieg[k].denk};
        break;
    }
    return w;
}

std::string notiz_aus_stand(const std::string& titel, const ZugErgebnis& z) {
    std::string dateien;
    for (const auto& d : z.geaenderte_dateien)
        dateien += (dateien.empty() ? "" : ", ") + d;
    std::string ergebnisse;
    const size_t ab = z.werkzeug_ergebnisse.size() > 3 ? z.werkzeug_ergebnisse.size() - 3 : 0;
    for (size_t i = ab; i < z.werkzeug_ergebnisse.size(); ++i)
        ergebnisse += "\n- " + z.werkzeug_ergebnisse[i];
    return fmt::format(
        "Notiz aus dem Stand vor dem Kontext-Limit (der Vorgänger konnte nicht mehr schreiben).\n"
        "Offener Schritt: {}\nGeänderte Dateien: {}\nLetzte Werkzeug-Ergebnisse:{}\nLetzter Text "
        "des Vorgängers: {}",
        titel, dateien.empty() ? "keine" : dateien, ergebnisse.empty() ? "\nkeine" : ergebnisse,
        lib::zeichen_ende(lib::trimmen_unicode(z.text), 300));
}

std::string schritt_zeile(const team::LaufSchritt& z) {
    std::string nummern;
    for (auto n : z.erst_nach)
        nummern += (nummern.empty() ? "" : ", ") + std::to_string(n);
    return fmt::format("Schritt {} · {} · {} · {} · erst nach [{}]{}", z.nr, z.titel, z.zustand, z.groesse,
                       nummern, z.hinweis.empty() ? "" : " · Hinweis: " + z.hinweis);
}

// A maker reported a stuck step, or a step hangs: the planner sees the list and may split a step.
void leitung_rufen_bedienen(Lauf& l, const std::string& planer_chat) {
    std::vector<team::LaufSchritt> zeilen;
    still([&] {
        auto db = l.zustand.db();
        zeilen = team::schritte_lesen(db.verbindung(), l.id);
    });
    std::string text =
        "Im Team wurde die Leitung gerufen (ein Macher hängt fest oder ein Schritt hängt zu lange).\n"
        "Stand:";
    for (const auto& z : zeilen)
        text += "\n" + schritt_zeile(z);
    text += "\n\nTeile nur einen WARTENDEN Schritt, der zu groß ist: schritt_teilen mit nr, titel_a und "
            "titel_b (der "
            "zweite Teil wartet erst nach dem ersten). Sonst ändere nichts. Antworte mit einem Satz.";
    verbrauch_addieren(l, rolle_zug(l, planer_chat, text, LiveSicht::fuer_rolle("planer")));
}

// One maker: claims ready steps one after another and works each in its role chat, carrying the
// chat over while the model stays the same.
void macher_schleife(LaufZeiger l, Rollen rollen, int64_t platz, size_t runde) {
    std::optional<std::pair<std::string, std::string>> mitgenommen; // chat id, model
    std::string notiz; // the hand-over note of the previous chat, for the next new one
    for (;;) {
        if (gestoppt(*l))
            return;
        if (auto planer = leitung_nehmen(l->id)) {
            leitung_rufen_bedienen(*l, *planer);
            leitung_fertig(l->id);
        }
        std::optional<team::Belegt> schritt;
        try {
            auto db = l->zustand.db();
            schritt = team::schritt_belegen(db.verbindung(), l->id, platz);
        } catch (const std::exception&) {
            schritt.reset();
        }
        if (!schritt) {
            int64_t belegt = 0;
            still([&] {
                auto db = l->zustand.db();
                SQLite::Statement s(
                    db.verbindung(),
                    "SELECT COUNT(*) FROM lauf_schritte WHERE lauf_id=?1 AND zustand='belegt'");
                s.bind(1, l->id);
                if (s.executeStep())
                    belegt = s.getColumn(0).getInt64();
            });
            if (belegt == 0 && !leitung_aktiv(l->id))
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            continue;
        }
        const auto liste = schritte_neu_lesen(*l);
        stand_schritte_ergaenzen(*l, liste);
        const size_t i = static_cast<size_t>(schritt->nr - 1);
        auto schliessen = [&](const std::string& zustand, const std::string& hinweis) {
            still([&] {
                auto db = l->zustand.db();
                SQLite::Statement s(db.verbindung(),
                                    "UPDATE lauf_schritte SET zustand=?4, hinweis=?5, belegt_chat=NULL WHERE "
                                    "lauf_id=?1 AND nr=?2 AND zustand='belegt' AND belegt_von=?3");
                s.bind(1, l->id);
                s.bind(2, schritt->nr);
                s.bind(3, platz);
                s.bind(4, zustand);
                s.bind(5, hinweis);
                s.exec();
            });
        };
        if (schritt->nr < 1 || i >= liste.size()) {
            // A number outside the list has no order to build: closing it is safer than guessing.
            schliessen("fehler", "Schritt fehlt in der Liste.");
            continue;
        }
        const std::string hinweis = lib::trimmen_unicode(schritt->hinweis);
        const bool schwer = schritt->groesse == "schwer" || !hinweis.empty();
        const Wahl wahl = modell_fuer_schritt(rollen.macher, schwer, rollen.aufstieg);
        std::string chat_id;
        bool neu = true;
        if (mitgenommen && mitgenommen->second == wahl.modell) {
            chat_id = mitgenommen->first;
            neu = false;
        }
        mitgenommen.reset();
        if (neu) {
            const std::string titel = hinweis.empty()
                                          ? fmt::format("Macher {} · {}", schritt->nr, schritt->titel)
                                          : fmt::format("Macher {} · Fix · {}", schritt->nr, schritt->titel);
            auto chat = rollen_chat_anlegen(*l, titel, wahl, MACHER);
            if (chat.index() == 1) {
                schliessen("fehler", std::get<1>(chat));
                stand_schritt_fehler(*l, i, std::get<1>(chat));
                continue;
            }
            chat_id = std::get<0>(chat);
        }
        std::string schritt_hinweis = schritt->hinweis;
        if (neu && !notiz.empty())
            schritt_hinweis = "Übergabe deines Vorgängers (sein Kontext war voll):\n" + notiz +
                              (schritt->hinweis.empty() ? "" : "\n\n" + schritt->hinweis);
        notiz.clear();
        const std::string auftrag = macher_auftrag(l->auftrag, i, liste, schritt_hinweis);
        still([&] {
            auto db = l->zustand.db();
            SQLite::Statement s(db.verbindung(),
                                "UPDATE lauf_schritte SET belegt_chat=?3 WHERE lauf_id=?1 AND "
                                "nr=?2 AND zustand='belegt'");
            s.bind(1, l->id);
            s.bind(2, schritt->nr);
            s.bind(3, chat_id);
            s.exec();
        });
        lauf_chat_merken(l->id, chat_id);
        const int64_t fenster = l->dienste->kontext_groesse
                                    ? l->dienste->kontext_groesse(wahl.anbieter, wahl.modell)
                                    : modelle::kontext_max_bestimmen(wahl.anbieter, wahl.modell);
        stand_schritt_belegt(*l, i, schritt->nr, platz, wahl.modell, fenster);
        const ZugErgebnis zug = rolle_zug(*l, chat_id, auftrag, LiveSicht::fuer_schritt(i));
        still([&] {
            auto db = l->zustand.db();
            SQLite::Statement s(db.verbindung(),
                                "DELETE FROM team_beanspruchungen WHERE lauf_id=?1 AND chat_id=?2");
            s.bind(1, l->id);
            s.bind(2, chat_id);
            s.exec();
        });
        verbrauch_addieren(*l, zug);
        const bool halt = gestoppt(*l);
        if (!zug.fertig && !neu && !halt && zug.fehler &&
            zug.fehler->find("Kontext-Limit") != std::string::npos) {
            std::string notiz = notiz_aus_stand(schritt->titel, zug);
            if (!hinweis.empty())
                notiz = schritt->hinweis + "\n\n" + notiz;
            still([&] {
                auto db = l->zustand.db();
                team::schritt_zurueckgeben(db.verbindung(), l->id, schritt->nr, notiz);
            });
            stand_schritt_uebergabe(*l, i);
            continue;
        }
        if (zug.fertig && !halt)
            schliessen("fertig", "");
        else
            schliessen("fehler", zug.fehler ? *zug.fehler : halt ? GESTOPPT : "Ohne Ergebnis.");
        std::string zeile_jetzt;
        still([&] {
            auto db = l->zustand.db();
            SQLite::Statement s(db.verbindung(),
                                "SELECT zustand FROM lauf_schritte WHERE lauf_id=?1 AND nr=?2");
            s.bind(1, l->id);
            s.bind(2, schritt->nr);
            if (s.executeStep())
                zeile_jetzt = s.getColumn(0).getString();
        });
        const std::string wort = stand_wort(zeile_jetzt);
        // The maker's closing sentence: the last line of its answer.
        const std::string satz = wort == "wartet" ? "Wird an einen anderen Macher weitergegeben."
                                 : zug.fertig     ? letzte_zeile(zug.text)
                                                  : zug.fehler.value_or("");
        stand_schritt_zug_ende(*l, i, zug, wahl, wort, satz, schritt->nr, platz, runde);
        if (zug.fertig) {
            std::lock_guard sperre(l->mutex);
            l->saetze[i] = letzte_zeile(zug.text);
        }
        if (halt)
            return;
        if (!zug.fertig)
            continue;
        if (fenster < 1 || zug.kontext * 10 < fenster * 9) {
            mitgenommen = std::make_pair(chat_id, wahl.modell);
            continue;
        }
        // Near the end of its window the maker writes what the next chat needs, and the chat is
        // given up.
        const ZugErgebnis uebergabe = rolle_zug(*l, chat_id,
                                                "Dein Kontext wird gleich voll. Schreib jetzt die "
                                                "Übergabe-Notiz für den nächsten Macher, höchstens "
                                                "8 Sätze: was ist fertig, was fehlt, welche Dateien hast du "
                                                "angefasst. Nur die Notiz, sonst nichts.",
                                                LiveSicht::fuer_schritt(i));
        verbrauch_addieren(*l, uebergabe);
        if (uebergabe.fertig)
            if (std::string text = lib::trimmen_unicode(uebergabe.text); !text.empty())
                notiz = std::move(text);
    }
}

// One stage: the planner's plan, then up to three rounds of makers and review.
std::pair<std::string, std::string> phasen_ausfuehren(const LaufZeiger& l, const Rollen& rollen) {
    stand_planer_beginnt(*l, rollen);
    auto planer = rollen_chat_anlegen(*l, "Planer", rollen.planer, PLANER);
    if (planer.index() == 1)
        return {"fehler", fmt::format("Planer: {}", std::get<1>(planer))};
    lauf_chat_merken(l->id, std::get<0>(planer));
    team_lauf_eintragen(l->id, std::get<0>(planer));
    if (gestoppt(*l))
        return {"gestoppt", GESTOPPT};
    const ZugErgebnis plan_zug = rolle_zug(*l, std::get<0>(planer), fmt::format("Aufgabe:\n{}", l->auftrag),
                                           LiveSicht::fuer_rolle("planer"));
    verbrauch_addieren(*l, plan_zug);
    if (gestoppt(*l))
        return {"gestoppt", GESTOPPT};
    if (!plan_zug.fertig) {
        stand_planer_fehler(*l, plan_zug.fehler, rollen);
        return {"fehler", fmt::format("Planer: {}", plan_zug.fehler.value_or(""))};
    }
    std::vector<Schritt> schritte = plan_auswerten(plan_zug.text, l->auftrag, 15);
    stand_plan_fertig(*l, plan_zug, rollen, schritte);
    try {
        auto db = l->zustand.db();
        std::vector<team::PlanZeile> zeilen;
        for (const auto& s : schritte)
            zeilen.push_back({s.titel, s.groesse == "schwer" ? "schwer" : "klein", s.erst_nach});
        team::schritte_anlegen(db.verbindung(), l->id, zeilen);
    } catch (const std::exception& e) {
        return {"fehler", fmt::format("Macher: {}", e.what())};
    }
    for (size_t k = 0; k < schritte.size(); ++k)
        still([&] {
            auto db = l->zustand.db();
            SQLite::Statement s(db.verbindung(),
                                "UPDATE lauf_schritte SET details=?3 WHERE lauf_id=?1 AND nr=?2");
            s.bind(1, l->id);
            s.bind(2, static_cast<int64_t>(k + 1));
            s.bind(3, schritt_json(schritte[k]).dump());
            s.exec();
        });

    for (size_t r = 0; r < 3; ++r) {
        if (gestoppt(*l))
            return {"gestoppt", GESTOPPT};
        const size_t anzahl = std::max<size_t>(schritte_neu_lesen(*l).size(), 1);
        const uint64_t m = rollen.macher_max == 0 ? 1 : std::min<uint64_t>(rollen.macher_max, anzahl);
        auto runde_vorbei = std::make_shared<std::atomic<bool>>(false);
        haenger_wache(l, runde_vorbei);
        std::vector<std::thread> macher;
        for (uint64_t platz = 1; platz <= m; ++platz)
            macher.emplace_back([l, &rollen, platz, r] {
                macher_ausfuehren(*l, static_cast<int64_t>(platz),
                                  [&] { macher_schleife(l, rollen, static_cast<int64_t>(platz), r); });
            });
        for (auto& t : macher)
            t.join();
        runde_vorbei->store(true);
        if (gestoppt(*l))
            return {"gestoppt", GESTOPPT};
        still([&] {
            auto db = l->zustand.db();
            SQLite::Statement s(
                db.verbindung(),
                "UPDATE lauf_schritte SET zustand='fehler', belegt_chat=NULL, hinweis='Nicht "
                "gestartet: ein „erst nach“-Schritt ist nicht fertig geworden.' WHERE lauf_id=?1 "
                "AND zustand='wartet'");
            s.bind(1, l->id);
            s.exec();
        });
        schritte = schritte_neu_lesen(*l);
        stand_schritte_abgleichen(*l, schritte);
        const size_t n = schritte.size();
        std::vector<std::pair<size_t, std::string>> fehlgeschlagen;
        still([&] {
            auto db = l->zustand.db();
            SQLite::Statement s(db.verbindung(),
                                "SELECT nr, zustand, hinweis FROM lauf_schritte WHERE lauf_id=?1 "
                                "ORDER BY nr");
            s.bind(1, l->id);
            while (s.executeStep()) {
                const int64_t nr = s.getColumn(0).getInt64();
                if (s.getColumn(1).getString() == "fehler" && nr >= 1 && static_cast<size_t>(nr) <= n)
                    fehlgeschlagen.emplace_back(static_cast<size_t>(nr - 1), s.getColumn(2).getString());
            }
        });
        std::vector<std::string> saetze(n);
        {
            std::lock_guard sperre(l->mutex);
            for (const auto& [i, satz] : l->saetze)
                if (i < n)
                    saetze[i] = satz;
        }
        std::vector<std::string> zeilen;
        std::set<std::string> dateien;
        for (size_t i = 0; i < n; ++i) {
            const auto& s = schritte[i];
            std::string d;
            for (const auto& p : s.dateien) {
                d += (d.empty() ? "" : ", ") + p;
                dateien.insert(p);
            }
            zeilen.push_back(
                fmt::format("Schritt {}: {} | Dateien: {} | Prüfung: {} | Fertig wenn: {} | Macher "
                            "sagt: {}",
                            i + 1, s.titel, d, s.pruefung, s.fertig_wenn, saetze[i]));
        }
        stand_pruefer_beginnt(*l, r, rollen);
        auto pruefer =
            rollen_chat_anlegen(*l, fmt::format("Prüfer · Runde {}", r + 1), rollen.pruefer, PRUEFER);
        if (pruefer.index() == 1)
            return {"fehler", fmt::format("Prüfer: {}", std::get<1>(pruefer))};
        lauf_chat_merken(l->id, std::get<0>(pruefer));
        if (gestoppt(*l))
            return {"gestoppt", GESTOPPT};
        std::string liste, schritt_text;
        for (const auto& d : dateien)
            liste += (liste.empty() ? "" : ", ") + d;
        for (const auto& z : zeilen)
            schritt_text += (schritt_text.empty() ? "" : "\n") + z;
        const ZugErgebnis pruef_zug =
            rolle_zug(*l, std::get<0>(pruefer),
                      fmt::format("Aufgabe: {}\n\nGeänderte Dateien (nur diese lesen): {}\n\n{}", l->auftrag,
                                  liste, schritt_text),
                      LiveSicht::fuer_rolle("pruefer"));
        verbrauch_addieren(*l, pruef_zug);
        if (gestoppt(*l))
            return {"gestoppt", GESTOPPT};
        const Befund befund = runde_beurteilen(pruef_zug, n, fehlgeschlagen);
        stand_pruefung_fertig(*l, pruef_zug, rollen, befund, r, n);
        if (befund.ok || r == 2)
            return {befund.ok ? "ok" : "fehler", abschluss_text(schritte, saetze, befund.maengel, r)};
        still([&] {
            auto db = l->zustand.db();
            for (const auto& [i, maengel] : befund.maengel) {
                std::string text = "Der Prüfer meldet:";
                for (const auto& m : maengel)
                    text += "\n- " + m;
                still([&] {
                    team::schritt_zurueckgeben(db.verbindung(), l->id, static_cast<int64_t>(i + 1), text);
                });
            }
        });
        stand_nacharbeit_beginnt(*l);
    }
    return {"fehler", "Ohne Ergebnis."};
}

std::string modell_kurzname(const Wahl& w) {
    if (w.anbieter == "engine")
        return "Engine";
    if (lib::klein_unicode(w.modell).find("fable") != std::string::npos)
        return "Fable";
    for (const char* name : {"haiku", "sonnet", "opus"})
        if (w.modell.find(name) != std::string::npos) {
            std::string aus = name;
            aus[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(aus[0])));
            return aus;
        }
    return "Modell";
}

bool grenz_text(const std::string& text) {
    return text.find("Kontext-Limit") != std::string::npos || text.find("Zeitgrenze ") != std::string::npos;
}

struct LaufAufgabe {
    std::vector<Rollen> stufen;
    std::string agent_id;
    LaufZeiger erster;
};

// A run row of the order: one per stage, all naming the same task, answer message and order.
void laufzeile_einfuegen(SQLite::Database& db, const Lauf& l, const std::string& agent_id,
                         const std::string& start) {
    SQLite::Statement s(
        db, "INSERT INTO rollen_laeufe(id, konto_id, projekt_id, agent_id, aufgabe_id, nachricht_id, "
            "auftrag, start_at) VALUES (?1,?2,?3,?4,?5,?6,?7,?8)");
    s.bind(1, l.id);
    s.bind(2, l.konto_id);
    s.bind(3, l.projekt_id);
    s.bind(4, agent_id);
    s.bind(5, l.aufgabe_id);
    s.bind(6, l.nachricht_id);
    s.bind(7, l.auftrag);
    s.bind(8, start);
    s.exec();
}

LaufZeiger stufe_anlegen(const Lauf& erster, const std::string& agent_id) {
    auto l = std::make_shared<Lauf>();
    l->id = neue_kennung();
    for (auto f : {&StandLauf::konto_id, &StandLauf::chat_id, &StandLauf::nachricht_id, &StandLauf::auftrag,
                   &StandLauf::aufgabe_id, &StandLauf::sprache})
        (*l).*f = erster.*f;
    l->projekt_id = erster.projekt_id;
    l->ordner_pfad = erster.ordner_pfad;
    l->abo = erster.abo;
    l->anhaenge = erster.anhaenge;
    l->zustand = erster.zustand;
    l->dienste = erster.dienste;
    l->stopp = erster.stopp;
    still([&] {
        auto db = l->zustand.db();
        laufzeile_einfuegen(db.verbindung(), *l, agent_id, lib::jetzt_text());
    });
    LaufendeRolle eintrag;
    eintrag.stopp = l->stopp;
    rollenlauf_anmelden(l->id, std::move(eintrag));
    return l;
}

void rollenlauf_ausfuehren(LaufAufgabe a) {
    std::vector<LaufZeiger> laeufe;
    std::string wort, text;
    const size_t n = a.stufen.size();
    for (size_t k = 0; k < n; ++k) {
        LaufZeiger l = k == 0 ? a.erster : stufe_anlegen(*a.erster, a.agent_id);
        const std::string name = modell_kurzname(a.stufen[k].macher);
        stand_lauf_beginnt(*l, a.stufen[k], k + 1, n, name);
        try {
            std::tie(wort, text) = phasen_ausfuehren(l, a.stufen[k]);
        } catch (const std::exception& e) {
            // A detached run must not take the server down; the stage just failed.
            std::tie(wort, text) = std::pair<std::string, std::string>("fehler", e.what());
        }
        team_lauf_austragen(l->id);
        if (l->zustand.laeuft_aus && l->zustand.laeuft_aus->load())
            return; // the server goes down; the next start marks the row stopped
        still([&] {
            auto db = l->zustand.db();
            SQLite::Statement s(db.verbindung(),
                                "UPDATE rollen_laeufe SET zustand=?1, ende_at=?2 WHERE id=?3");
            s.bind(1, wort);
            s.bind(2, lib::jetzt_text());
            s.bind(3, l->id);
            s.exec();
        });
        rollenlauf_abmelden(l->id);
        laeufe.push_back(l);
        if (wort != "fehler" || grenz_text(text))
            break;
    }
    const bool grenze = grenz_text(text);
    if (wort == "fehler" && n >= 2) {
        std::string namen;
        for (const auto& s : a.stufen)
            namen += (namen.empty() ? "" : (a.erster->sprache == "en" ? " and " : " und ")) +
                     modell_kurzname(s.macher);
        text = a.erster->sprache == "en" ? fmt::format("{} could not do it: {}", namen, text)
                                         : fmt::format("{} haben es nicht geschafft: {}", namen, text);
    }
    Lauf& letzter = *laeufe.back();
    {
        std::lock_guard sperre(letzter.mutex);
        for (size_t i = 0; i + 1 < laeufe.size(); ++i) {
            std::lock_guard andere(laeufe[i]->mutex);
            letzter.tokens_ein += laeufe[i]->tokens_ein;
            letzter.tokens_aus += laeufe[i]->tokens_aus;
            letzter.tokens_cache += laeufe[i]->tokens_cache;
            letzter.kosten_mikro += laeufe[i]->kosten_mikro;
        }
    }
    std::string nachricht_wort = "fertig", aufgabe_wort = "fertig";
    std::optional<std::string> nachricht_fehler, aufgabe_fehler;
    bool nachfolge = !grenze;
    if (wort == "gestoppt") {
        nachricht_wort = "abgebrochen";
        aufgabe_wort = "gestoppt";
        nachfolge = false;
    } else if (wort != "ok") {
        nachricht_wort = "fehler";
        nachricht_fehler = "Prüfer: nicht ok nach 2 Runden";
        aufgabe_wort = grenze ? "wartet" : "fehler";
        if (!grenze)
            aufgabe_fehler = "Prüfer nicht ok – siehe Liste";
    }
    auto text_oder_null = [](SQLite::Statement& s, int i, const std::optional<std::string>& t) {
        if (t)
            s.bind(i, *t);
        else
            s.bind(i);
    };
    still([&] {
        auto db = letzter.zustand.db();
        const std::string jetzt = lib::jetzt_text();
        still([&] {
            SQLite::Statement s(db.verbindung(),
                                "UPDATE rollen_laeufe SET zustand=?1, ende_at=?2, tokens_ein=?4, "
                                "tokens_aus=?5, tokens_cache=?6, kosten_mikro=?7 WHERE id=?3");
            s.bind(1, wort);
            s.bind(2, jetzt);
            s.bind(3, letzter.id);
            s.bind(4, letzter.tokens_ein);
            s.bind(5, letzter.tokens_aus);
            s.bind(6, letzter.tokens_cache);
            s.bind(7, letzter.kosten_mikro);
            s.exec();
        });
        still([&] {
            SQLite::Statement s(
                db.verbindung(),
                "UPDATE nachrichten SET text=?1, zustand=?2, tokens_ein=?3, tokens_aus=?4, "
                "tokens_cache=?5, dauer_ms=CAST((julianday('now') - julianday(ts)) * 86400000 AS "
                "INTEGER), fehler=?6 WHERE id=?7");
            s.bind(1, text);
            s.bind(2, nachricht_wort);
            s.bind(3, letzter.tokens_ein);
            s.bind(4, letzter.tokens_aus);
            s.bind(5, letzter.tokens_cache);
            text_oder_null(s, 6, nachricht_fehler);
            s.bind(7, letzter.nachricht_id);
            s.exec();
        });
        still([&] {
            SQLite::Statement s(db.verbindung(),
                                "UPDATE aufgaben SET zustand=?1, ergebnis=?2, tokens_ein=?3, "
                                "tokens_aus=?4, ende_at=?5, fehler=?6 WHERE id=?7");
            s.bind(1, aufgabe_wort);
            s.bind(2, text);
            s.bind(3, letzter.tokens_ein);
            s.bind(4, letzter.tokens_aus);
            s.bind(5, jetzt);
            text_oder_null(s, 6, aufgabe_fehler);
            s.bind(7, letzter.aufgabe_id);
            s.exec();
        });
        lauf_ende_melden(db, letzter.aufgabe_id, aufgabe_wort, text, letzter.dienste->pfleger_melden,
                         letzter.zustand.uhr().jetzt_ms());
    });
    stand_lauf_endet(letzter, wort, text);
    stand_lauf_vorbei(letzter.zustand, letzter.aufgabe_id);
    auto& zustand = letzter.zustand;
    if (nachfolge)
        still([&] {
            laufzeit::AufgabeNeu neu;
            neu.konto_id = letzter.konto_id;
            neu.agent_id = a.agent_id;
            neu.quelle = "manager";
            neu.text = fmt::format("Arbeit {} ist {}: {}", letzter.aufgabe_id, aufgabe_wort, text);
            laufzeit::aufgabe_anlegen(zustand, letzter.dienste->laufzeit, neu);
        });
    still([&] {
        ereignisse::senden(zustand, letzter.konto_id,
                           {{"art", "laufzeit"},
                            {"stand", true},
                            {"agent", a.agent_id},
                            {"teil",
                             {{"art", "ende"},
                              {"zustand", aufgabe_wort},
                              {"fehler", aufgabe_fehler ? json(*aufgabe_fehler) : json(nullptr)}}}});
    });
    still([&] { laufzeit::naechste_aufgabe_starten(zustand, letzter.dienste->laufzeit, a.agent_id); });
}

void aufgabe_scheitern(ereignisse::ServerZustand& zustand, const std::string& aufgabe_id,
                       const std::string& fehler) {
    still([&] {
        auto db = zustand.db();
        SQLite::Statement s(db.verbindung(),
                            "UPDATE aufgaben SET zustand='fehler', fehler=?1, ende_at=?2 WHERE id=?3");
        s.bind(1, fehler);
        s.bind(2, lib::jetzt_text());
        s.bind(3, aufgabe_id);
        s.exec();
    });
}

std::variant<std::string, std::string> rollenlauf_anlegen(ereignisse::ServerZustand& zustand,
                                                          const LaufStart& st,
                                                          std::shared_ptr<const RollenDienste> dienste) {
    // The local engine goes first when it is up, unless the run is bound to a subscription.
    std::optional<std::string> engine_modell;
    if (!st.abo && dienste->engine_modell)
        engine_modell = dienste->engine_modell();
    auto stufen = laufstufen(st.rollen, engine_modell);
    const Wahl& macher = stufen.front().macher;
    auto l = std::make_shared<Lauf>();
    l->id = neue_kennung();
    l->nachricht_id = neue_kennung();
    l->konto_id = st.konto_id;
    l->chat_id = st.chat_id;
    l->auftrag = st.auftrag;
    l->aufgabe_id = st.aufgabe_id;
    l->projekt_id = st.projekt_id;
    l->abo = st.abo;
    l->anhaenge = st.anhaenge;
    l->zustand = zustand;
    l->dienste = dienste;
    l->stopp = std::make_shared<std::atomic<bool>>(false);
    l->sprache = "de";
    l->stand = {{"phase", "planer"}, {"rollen", rollen_json(st.rollen)}, {"runde", 0}};
    try {
        auto db = zustand.db();
        // The four writes of the start stand or fall together: a failed start leaves no answer
        // that runs and no run row.
        db::Transaktion einheit(db.verbindung());
        const std::string start = lib::jetzt_text();
        SQLite::Statement nutzer(db.verbindung(),
                                 "INSERT INTO nachrichten(id, chat_id, rolle, text, zustand, ts) "
                                 "VALUES (?1,?2,'nutzer',?3,'fertig',?4)");
        nutzer.bind(1, neue_kennung());
        nutzer.bind(2, st.chat_id);
        nutzer.bind(3, st.auftrag);
        nutzer.bind(4, start);
        nutzer.exec();
        SQLite::Statement antwort(
            db.verbindung(),
            "INSERT INTO nachrichten(id, chat_id, rolle, text, anbieter, modell, zustand, ts, "
            "rollenlauf, projekt_id) VALUES (?1,?2,'ki','',?3,?4,'laeuft',?5,?6,(SELECT id "
            "FROM projekte WHERE id=?7 AND konto_id=?8))");
        antwort.bind(1, l->nachricht_id);
        antwort.bind(2, st.chat_id);
        antwort.bind(3, macher.anbieter);
        antwort.bind(4, macher.modell);
        antwort.bind(5, lib::jetzt_text());
        antwort.bind(6, l->id);
        antwort.bind(7, st.projekt_id);
        antwort.bind(8, st.konto_id);
        antwort.exec();
        laufzeile_einfuegen(db.verbindung(), *l, st.agent_id, start);
        SQLite::Statement aufgabe(
            db.verbindung(),
            "UPDATE aufgaben SET nachricht_id=?1, zustand='laeuft', start_at=?2 WHERE id=?3");
        aufgabe.bind(1, l->nachricht_id);
        aufgabe.bind(2, start);
        aufgabe.bind(3, st.aufgabe_id);
        aufgabe.exec();
        laufzeit::plan_start_melden(db.verbindung(), st.aufgabe_id);
        einheit.commit();
    } catch (const SQLite::Exception& e) {
        return std::variant<std::string, std::string>(
            std::in_place_index<1>, lib::datenbank_fehler(e.what(), e.getErrorCode()).meldung);
    }
    still([&] {
        auto db = zustand.db();
        SQLite::Statement s(db.verbindung(), "SELECT sprache FROM konten WHERE id=?1");
        s.bind(1, st.konto_id);
        if (s.executeStep() && !s.getColumn(0).isNull())
            l->sprache = s.getColumn(0).getString();
    });
    l->ordner_pfad = (dienste->arbeitswurzel(zustand, st.konto_id) / st.ordner).string();
    LaufendeRolle eintrag;
    eintrag.stopp = l->stopp;
    rollenlauf_anmelden(l->id, std::move(eintrag));
    std::thread(rollenlauf_ausfuehren, LaufAufgabe{std::move(stufen), st.agent_id, l}).detach();
    return std::variant<std::string, std::string>(std::in_place_index<0>, l->id);
}

// A stored attachment list; empty when absent or not a JSON array.
json anhaenge_lesen(ereignisse::ServerZustand& zustand, const char* abfrage, const std::string& id) {
    json aus = json::array();
    still([&] {
        auto db = zustand.db();
        SQLite::Statement s(db.verbindung(), abfrage);
        s.bind(1, id);
        if (s.executeStep() && !s.getColumn(0).isNull()) {
            json w = json::parse(s.getColumn(0).getString(), nullptr, false);
            if (w.is_array())
                aus = std::move(w);
        }
    });
    return aus;
}

std::optional<std::string> aufgabe_laeuft(ereignisse::ServerZustand& zustand, const std::string& aufgabe_id) {
    std::optional<std::string> aus;
    still([&] {
        auto db = zustand.db();
        SQLite::Statement s(db.verbindung(), "SELECT zustand FROM aufgaben WHERE id=?1");
        s.bind(1, aufgabe_id);
        if (s.executeStep() && !s.getColumn(0).isNull())
            aus = s.getColumn(0).getString();
    });
    return aus;
}

} // namespace

void lauf_ende_melden(db::Datenbank::Sperre& db, const std::string& aufgabe_id, const std::string& wort,
                      const std::string& text, const PflegerMelden& melden, int64_t jetzt_ms) {
    if (!melden)
        return;
    std::optional<std::string> agent;
    still([&] {
        SQLite::Statement s(db.verbindung(), "SELECT agent_id FROM aufgaben WHERE id=?1");
        s.bind(1, aufgabe_id);
        if (s.executeStep() && !s.getColumn(0).isNull())
            agent = s.getColumn(0).getString();
    });
    if (!agent)
        return;
    // The keeper of the decision book is the manager's parent, or the manager itself.
    bool gelesen = false;
    still([&] {
        SQLite::Statement s(db.verbindung(),
                            "SELECT COALESCE(NULLIF(eltern_id, ''), id) FROM agenten WHERE id=?1");
        s.bind(1, *agent);
        if (s.executeStep() && !s.getColumn(0).isNull())
            agent = s.getColumn(0).getString();
        gelesen = true;
    });
    if (!gelesen)
        return;
    still([&] { melden(db, *agent, "lauf_ende", fmt::format("[{}] {}", wort, text), jetzt_ms); });
}

void macher_ausfuehren(StandLauf& l, int64_t platz, const std::function<void()>& schleife) {
    std::string grund;
    try {
        schleife();
        return;
    } catch (const std::exception& e) {
        grund = e.what();
    } catch (...) {
        grund = "unbekannter Fehler";
    }
    const std::string hinweis = fmt::format("Macher abgebrochen: {}", grund);
    std::vector<int64_t> nummern;
    still([&] {
        auto db = l.zustand.db();
        SQLite::Statement s(db.verbindung(), "SELECT nr FROM lauf_schritte WHERE lauf_id=?1 AND "
                                             "zustand='belegt' AND belegt_von=?2");
        s.bind(1, l.id);
        s.bind(2, platz);
        while (s.executeStep())
            nummern.push_back(s.getColumn(0).getInt64());
        SQLite::Statement u(db.verbindung(),
                            "UPDATE lauf_schritte SET zustand='fehler', hinweis=?3, belegt_chat=NULL WHERE "
                            "lauf_id=?1 AND zustand='belegt' AND belegt_von=?2");
        u.bind(1, l.id);
        u.bind(2, platz);
        u.bind(3, hinweis);
        u.exec();
    });
    for (int64_t nr : nummern)
        if (nr >= 1)
            stand_schritt_fehler(l, static_cast<size_t>(nr - 1), hinweis);
}

namespace {

constexpr std::chrono::milliseconds NEUSTART_TAKT{250};
constexpr int64_t NEUSTART_FRIST_MS = 30 * 60 * 1000;

void neustart_pruefen(ereignisse::ServerZustand zustand, std::string alt_id, std::string neu_id,
                      std::function<void()> starten, int64_t frist_ms) {
    lib::Uhr& uhr = zustand.uhr();
    uhr.nach(NEUSTART_TAKT, [zustand, alt_id = std::move(alt_id), neu_id = std::move(neu_id),
                             starten = std::move(starten), frist_ms]() mutable {
        if (aufgabe_laeuft(zustand, alt_id) != std::optional<std::string>("laeuft")) {
            starten();
            return;
        }
        if (zustand.uhr().jetzt_ms() >= frist_ms) {
            aufgabe_scheitern(zustand, neu_id, "Die alte Arbeit endet nicht – Neustart abgebrochen.");
            return;
        }
        neustart_pruefen(std::move(zustand), std::move(alt_id), std::move(neu_id), std::move(starten),
                         frist_ms);
    });
}

} // namespace

void neustart_abwarten(ereignisse::ServerZustand zustand, std::string alt_id, std::string neu_id,
                       std::function<void()> starten) {
    const int64_t frist_ms = zustand.uhr().jetzt_ms() + NEUSTART_FRIST_MS;
    neustart_pruefen(std::move(zustand), std::move(alt_id), std::move(neu_id), std::move(starten), frist_ms);
}

std::variant<std::string, std::string> rollenlauf_starten(ereignisse::ServerZustand& zustand,
                                                          const LaufStart& st) {
    auto dienste = dienste_holen();
    std::variant<std::string, std::string> erg(std::in_place_index<1>,
                                               "Team-Läufe kann dieser Server hier nicht starten.");
    if (dienste && dienste->senden && dienste->arbeitswurzel)
        erg = rollenlauf_anlegen(zustand, st, dienste);
    if (erg.index() == 1)
        aufgabe_scheitern(zustand, st.aufgabe_id, std::get<1>(erg));
    return erg;
}

WerkzeugAntwort arbeit_vergeben(ereignisse::ServerZustand& zustand, const std::string& konto_id,
                                const std::string& agent_id, const std::string& chat_id,
                                const std::optional<std::string>& nachricht_id, const std::string& auftrag,
                                const std::vector<std::string>& dateien,
                                const std::optional<std::string>& abo,
                                const std::optional<int64_t>& macher_max) {
    std::string text = lib::trimmen_unicode(auftrag);
    if (text.empty())
        return {"Feld „auftrag“ fehlt: der Auftrag ist leer. Es wurde kein Lauf gestartet.", true};
    auto stil = arbeitsstil_laden(zustand, agent_id);
    if (auto* fehler = std::get_if<std::string>(&stil))
        return {*fehler, true};
    auto& a = std::get<Arbeitsstil>(stil);
    if (macher_max) {
        if (*macher_max < 1 || *macher_max > 15)
            return {fmt::format("Macher: 1 bis {} (angefragt: {}). Der Lauf startet nicht.", 15, *macher_max),
                    true};
        a.rollen.macher_max = static_cast<uint64_t>(*macher_max);
    }
    const AboWahl gewaehlt = abo_fuer_lauf(zustand, konto_id, a.rollen, abo);
    if (gewaehlt.fehler)
        return {*gewaehlt.fehler, true};
    if (!dateien.empty()) {
        std::string liste;
        for (const auto& d : dateien)
            liste += (liste.empty() ? "" : ", ") + d;
        text = fmt::format("{}\n\nDateien: {}", text, liste);
    }
    const std::string aufgabe_id = auftrag_anlegen(zustand, konto_id, agent_id, text);
    const json anhaenge =
        nachricht_id
            ? anhaenge_lesen(zustand,
                             "SELECT anhaenge FROM aufgaben WHERE nachricht_id=?1 ORDER BY start_at DESC "
                             "LIMIT 1",
                             *nachricht_id)
            : json::array();
    auto erg =
        rollenlauf_starten(zustand, LaufStart{konto_id, agent_id, chat_id, aufgabe_id, text, a.projekt_id,
                                              a.ordner, a.rollen, anhaenge, gewaehlt.abo});
    if (erg.index() == 1)
        return {std::get<1>(erg), true};
    return {aufgabe_id, false};
}

WerkzeugAntwort arbeit_neustarten(ereignisse::ServerZustand& zustand, const std::string& konto_id,
                                  const std::string& agent_id, const std::string& chat_id,
                                  const std::string& lauf_id, const std::string& hinweis) {
    std::optional<std::string> alt;
    std::optional<std::string> abo;
    still([&] {
        auto db = zustand.db();
        SQLite::Statement s(db.verbindung(), "SELECT text FROM aufgaben WHERE id=?1 AND agent_id=?2");
        s.bind(1, lauf_id);
        s.bind(2, agent_id);
        if (s.executeStep() && !s.getColumn(0).isNull())
            alt = s.getColumn(0).getString();
    });
    if (!alt)
        return {"lauf_id unbekannt", true};
    std::string text = *alt;
    if (const std::string h = lib::trimmen_unicode(hinweis); !h.empty())
        text = fmt::format("{}\n\nHinweis vom Manager: {}", text, h);
    auto stil = arbeitsstil_laden(zustand, agent_id);
    if (auto* fehler = std::get_if<std::string>(&stil))
        return {*fehler, true};
    auto& a = std::get<Arbeitsstil>(stil);
    still([&] {
        auto db = zustand.db();
        SQLite::Statement s(
            db.verbindung(),
            "SELECT c.lauf FROM chats c JOIN rollen_laeufe r ON c.agent_id = 'rollen:' || r.id WHERE "
            "r.aufgabe_id=?1 AND c.lauf LIKE '%\"abo\"%' ORDER BY r.start_at DESC LIMIT 1");
        s.bind(1, lauf_id);
        if (s.executeStep() && !s.getColumn(0).isNull()) {
            json lauf = json::parse(s.getColumn(0).getString(), nullptr, false);
            if (lauf.is_object() && lauf.contains("abo") && lauf["abo"].is_string())
                abo = lauf["abo"].get<std::string>();
        }
    });
    const AboWahl gewaehlt = abo_fuer_lauf(zustand, konto_id, a.rollen, abo);
    if (gewaehlt.fehler)
        return {*gewaehlt.fehler, true};
    const json anhaenge = anhaenge_lesen(zustand, "SELECT anhaenge FROM aufgaben WHERE id=?1", lauf_id);
    still([&] {
        auto db = zustand.db();
        SQLite::Statement s(db.verbindung(),
                            "UPDATE aufgaben SET zustand='gestoppt' WHERE id=?1 AND zustand='fehler'");
        s.bind(1, lauf_id);
        s.exec();
    });
    const bool lief = rollenlauf_laeuft(zustand, lauf_id);
    const std::string neu = auftrag_anlegen(zustand, konto_id, agent_id, text);
    LaufStart start{konto_id,     agent_id, chat_id,  neu,      text,
                    a.projekt_id, a.ordner, a.rollen, anhaenge, gewaehlt.abo};
    if (lief) {
        // The old run writes its end first; the new one starts once the old task has left 'laeuft'.
        neustart_abwarten(zustand, lauf_id, neu,
                          [zustand, start]() mutable { rollenlauf_starten(zustand, start); });
        return {neu, false};
    }
    auto erg = rollenlauf_starten(zustand, start);
    if (erg.index() == 1)
        return {std::get<1>(erg), true};
    return {neu, false};
}

} // namespace arbeitsstil
