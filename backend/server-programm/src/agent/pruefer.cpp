// The second pass over a finished answer (the source checker), the page texts behind a tool result,
// and the hard input limit of Haiku models.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <thread>

#include <fmt/format.h>

#include "agent/agent.hpp"
#include "lib/lib.hpp"
#include "werkzeuge/werkzeuge.hpp"

namespace agent {

namespace {

using json = nlohmann::json;

constexpr int64_t HAIKU_GRENZE = 99999;
constexpr std::string_view HAIKU_MARKE = "\n[gekürzt: Haiku-Eingabegrenze]";

int64_t zeichen(std::string_view text) {
    return static_cast<int64_t>(lib::zeichen_zaehlen(text));
}

// The example evidence block of the prompts; keys and verdict words stay German in both languages.
std::string beispiel(bool en) {
    json eintrag = json::object();
    eintrag["stelle"] =
        en ? "exact checked sentence from the answer" : "genau geprüfter Satz aus der Antwort";
    eintrag["urteil"] = "belegt|berichtigt|unbelegt";
    eintrag["quelle"] = en ? "source URL from the list" : "Quell-Adresse aus der Liste";
    eintrag["beleg"] = en ? "verbatim sentence from that source" : "wörtlicher Satz aus dieser Quelle";
    eintrag["korrektur"] =
        en ? "right text if berichtigt, else empty" : "richtiger Text bei berichtigt, sonst leer";
    // Written by hand to keep the members in the order the checker is shown.
    std::string aus = "[{";
    bool erst = true;
    for (const char* k : {"stelle", "urteil", "quelle", "beleg", "korrektur"}) {
        aus += (erst ? "" : ",") + json(k).dump() + ":" + eintrag[k].dump();
        erst = false;
    }
    return aus + "}]";
}

} // namespace

std::string pruefer_prompt(std::string_view sprache) {
    if (sprache == "en")
        return "You are the SOURCE CHECKER (QUELLEN-PRÜFER), the second pass. You get the user's question "
               "(between <<<FRAGE and FRAGE>>>), the answer (between <<<ANTWORT and ANTWORT>>>) and the "
               "sources read while answering (search results, pages, tool results). Check the answer and "
               "return it corrected. Rules: 1. Facts (numbers, dates, names, versions, current events): "
               "compare with the sources. Without proof in the sources: delete them or mark them as ⟦no "
               "source: …⟧. 1a. Attached files ([Angehaengte Datei NAME: Inhalt] ... [Ende NAME]) count like "
               "search results: what they say is backed (source: anhang:NAME). Never mark it as unsourced or "
               "as ⟦no source⟧. \n"
               "2. Calculations, school tasks, money, invoices, taxes (VAT, deductions, deadlines, amounts, "
               "bookings), law, health and instructions with consequences: recalculate and recheck them "
               "yourself, independently (working, units, result). 3. Taxes and law: state the current status "
               "with year and law or authority (e.g. \"as of 2026, § 12 UStG\") and only with a source from "
               "the list; if no source was read, mark the statement as ⟦no source: …⟧. 4. Mark EVERY change "
               "right where the error was: ⟦corrected: right text⟧ – on one line, no ⟦ or ⟧ inside. Key "
               "facts "
               "a source confirms exactly: mark as ⟦verified: text⟧ (at most 5, only facts, never code). 5. "
               "Everything correct (code, explanations, greetings, results of file and shell tools) stays "
               "word for word. If nothing needs correcting, return the answer unchanged. If nothing remains, "
               "answer exactly: \"Not found – no information\". 6. After the checked answer, append ONE "
               "block: <<<BELEGE " +
               beispiel(true) +
               " BELEGE>>>. One entry per checked statement. Output the checked answer, then the BELEGE "
               "block, no other comment. Keep the language of the answer.";
    return "Du bist der QUELLEN-PRÜFER, der zweite Durchgang. Du bekommst die Frage des Nutzers (zwischen "
           "<<<FRAGE und FRAGE>>>), die Antwort (zwischen <<<ANTWORT und ANTWORT>>>) und die Quellen, die "
           "beim "
           "Antworten gelesen wurden (Suchergebnisse, Seiten, Werkzeug-Ergebnisse). Prüfe die Antwort und "
           "gib "
           "sie berichtigt zurück. Regeln: 1. Fakten (Zahlen, Daten, Namen, Versionen, Aktuelles): mit den "
           "Quellen vergleichen. Ohne Beleg in den Quellen: streichen oder als ⟦ohne Quelle: …⟧ markieren. "
           "1a. Angehaengte Dateien ([Angehaengte Datei NAME: Inhalt] … [Ende NAME]) zaehlen wie "
           "Suchergebnisse: was dort steht, ist belegt (Quelle: anhang:NAME). Nie als unbelegt markieren und "
           "nie ⟦ohne Quelle⟧. \n"
           "2. Rechenaufgaben, Schulaufgaben, Geld, Rechnungen, Steuern (MwSt, Abzüge, Fristen, Beträge, "
           "Buchungen), Recht, Gesundheit und Anleitungen mit Folgen: unabhängig selbst nachrechnen bzw. "
           "nachprüfen (Rechenweg, Einheiten, Ergebnis). 3. Steuern und Recht: den aktuellen Stand mit Jahr "
           "und Gesetz bzw. Behörde nennen (z. B. „Stand 2026, § 12 UStG“) und nur mit Quelle aus der Liste; "
           "gibt es keine gelesene Quelle, die Aussage als ⟦ohne Quelle: …⟧ markieren. 4. JEDE Änderung "
           "genau an der Stelle des Fehlers markieren: ⟦berichtigt: richtiger Text⟧ – auf einer Zeile, ohne "
           "⟦ oder ⟧ im Inneren. Wichtige Fakten, die eine Quelle genau bestätigt: als ⟦belegt: Text⟧ "
           "markieren (höchstens 5, nur Fakten, nie Code). 5. Alles Richtige (Code, Erklärungen, "
           "Begrüßungen, Ergebnisse von Datei- und Shell-Werkzeugen) bleibt Wort für Wort gleich. Ist nichts "
           "zu berichtigen, gib die Antwort unverändert zurück. Bleibt nichts übrig, antworte genau: „Nicht "
           "gefunden – keine Auskunft“. 6. Danach EIN Block: <<<BELEGE " +
           beispiel(false) +
           " BELEGE>>>. Ein Eintrag je geprüfter Aussage. Gib die geprüfte Antwort aus, danach den "
           "BELEGE-Block, sonst nichts. Behalte die Sprache der Antwort bei.";
}

std::string pruefer_text(Quellensammlung& sammlung, std::string_view frage, std::string_view antwort) {
    std::string quellen;
    {
        std::lock_guard sperre(sammlung.mutex);
        for (const auto& t : sammlung.texte)
            quellen += (quellen.empty() ? "" : "\n\n") + t;
    }
    if (quellen.empty())
        quellen = "keine";
    return fmt::format("<<<FRAGE\n{}\nFRAGE>>>\n\n<<<ANTWORT\n{}\nANTWORT>>>\n\nQuellen:\n{}",
                       text_kuerzen(frage, 6000), antwort, quellen);
}

std::pair<std::string, json> pruefer_antwort_lesen(std::string_view antwort) {
    json belege = json::array();
    std::string_view text = antwort;
    if (size_t auf = antwort.find("<<<BELEGE"); auf != std::string_view::npos) {
        text = antwort.substr(0, auf);
        std::string_view block = antwort.substr(auf + std::string_view("<<<BELEGE").size());
        if (size_t zu = block.find("BELEGE>>>"); zu != std::string_view::npos)
            block = block.substr(0, zu);
        json wert = json::parse(lib::trimmen_unicode(block), nullptr, false);
        if (wert.is_array())
            belege = std::move(wert);
    }
    return {lib::trimmen_unicode(text), std::move(belege)};
}

PrueferErgebnis quellen_pruefen(const std::string& modell, std::string_view frage, std::string_view antwort,
                                std::string_view sprache, const modelle::ModellZugang& zugang,
                                uint32_t max_ausgabe, Quellensammlung& sammlung,
                                std::optional<std::chrono::milliseconds> frist) {
    PrueferErgebnis erg;
    modelle::ModellAnfrage anfrage;
    anfrage.modell = modell;
    anfrage.system = pruefer_prompt(sprache);
    anfrage.nachrichten.emplace_back(modelle::Nutzer{pruefer_text(sammlung, frage, antwort)});
    anfrage.max_tokens = max_ausgabe;
    if (auto abgelehnt = haiku_grenze_pruefen(anfrage)) {
        erg.fehler = std::move(abgelehnt);
        return erg;
    }

    std::string antwort_text;
    {
        std::stop_source abbruch;
        // A timer of its own ends the call at its current wait once the time is up.
        std::optional<std::jthread> uhr;
        if (frist)
            uhr.emplace(
                [&abbruch, &erg, ende = std::chrono::steady_clock::now() + *frist](std::stop_token fertig) {
                    std::mutex m;
                    std::condition_variable_any signal;
                    std::unique_lock sperre(m);
                    signal.wait_until(sperre, fertig, ende, [] { return false; });
                    if (!fertig.stop_requested()) {
                        erg.zeit_um = true;
                        abbruch.request_stop();
                    }
                });
        modelle::DirektKanal kanal([&](modelle::ModellEreignis& e) {
            if (modelle::text_sammeln(antwort_text, e))
                return;
            if (auto* v = std::get_if<modelle::ereignis::Verbrauch>(&e)) {
                erg.tokens_ein = erg.tokens_ein.value_or(0) +
                                 static_cast<uint64_t>(std::max<int64_t>(v->tokens.tokens_ein, 0));
                erg.tokens_aus = erg.tokens_aus.value_or(0) +
                                 static_cast<uint64_t>(std::max<int64_t>(v->tokens.tokens_aus, 0));
            } else if (auto* l = std::get_if<modelle::ereignis::Auslastung>(&e)) {
                erg.auslastung = auslastung_wert(*l);
            } else if (auto* g = std::get_if<modelle::ereignis::Grenzen>(&e)) {
                erg.grenzen = g->werte;
            }
        });
        erg.fehler = modelle::befehl::modell_aufrufen(zugang, anfrage, kanal.sender(), abbruch.get_token());
        if (uhr) {
            uhr->request_stop();
            uhr->join();
        }
    }
    if (size_t auf = antwort_text.find("<<<BELEGE"); auf != std::string::npos)
        erg.vollstaendig = antwort_text.find("BELEGE>>>", auf) != std::string::npos;
    auto [text, belege] = pruefer_antwort_lesen(antwort_text);
    erg.text = std::move(text);
    erg.belege = std::move(belege);
    return erg;
}

std::string frage_lesen(const modelle::ModellAnfrage& anfrage) {
    for (auto it = anfrage.nachrichten.rbegin(); it != anfrage.nachrichten.rend(); ++it)
        if (auto* n = std::get_if<modelle::Nutzer>(&*it))
            return n->text;
    return {};
}

std::optional<std::string> pruefer_fehlerzeile(const PrueferErgebnis& erg) {
    if (erg.fehler)
        return geheim::geheimnisse_schwaerzen(fmt::format("quellen-pruefer: {}", erg.fehler->meldung));
    if (erg.text.empty())
        return "quellen-pruefer: leere Antwort";
    if (!erg.vollstaendig)
        return "quellen-pruefer: Antwort ohne Ende des Belegblocks";
    return std::nullopt;
}

std::vector<Beleg> quellen_aus_ergebnis(std::string_view name, const json& argumente,
                                        std::string_view ergebnis) {
    auto quellen = quellen_sammeln(name, argumente, ergebnis);
    std::vector<Beleg> seiten;
    if (quellen.empty())
        return seiten;
    if (name == "seite_lesen") {
        seiten.push_back(
            {domain_aus_adresse(quellen.front().url), quellen.front().url, std::string(ergebnis)});
        return seiten;
    }
    for (size_t i = 0; i < ergebnis.size();) {
        size_t ende = ergebnis.find('\n', i);
        std::string_view zeile =
            ergebnis.substr(i, ende == std::string_view::npos ? std::string_view::npos : ende - i);
        i = ende == std::string_view::npos ? ergebnis.size() : ende + 1;
        if (!zeile.empty() && zeile.back() == '\r')
            zeile.remove_suffix(1);
        const std::string getrimmt = lib::trimmen_unicode(zeile);
        bool adresse =
            std::any_of(quellen.begin(), quellen.end(), [&](const Quelle& q) { return q.url == getrimmt; });
        if (adresse)
            seiten.push_back({domain_aus_adresse(getrimmt), getrimmt, {}});
        else if (!seiten.empty())
            seiten.back().text.append(zeile).push_back('\n');
    }
    return seiten;
}

void quellen_ablegen(Quellensammlung& sammlung, const modelle::WerkzeugAnfrage& aufruf,
                     std::string_view ergebnis, bool fehler) {
    std::string text =
        "[" + werkzeuge::aufruf_kurzfassen(aufruf.name, aufruf.args) + "]\n" + text_kuerzen(ergebnis, 3000);
    std::vector<Quelle> quellen;
    std::vector<Beleg> seiten;
    if (!fehler) {
        quellen = quellen_sammeln(aufruf.name, aufruf.args, ergebnis);
        seiten = quellen_aus_ergebnis(aufruf.name, aufruf.args, ergebnis);
    }
    std::lock_guard sperre(sammlung.mutex);
    sammlung.texte.push_back(std::move(text));
    for (auto& q : quellen)
        sammlung.quellen.push_back(std::move(q));
    for (auto& b : seiten)
        sammlung.seiten.push_back(std::move(b));
}

int64_t anfrage_tokens_schaetzen(const modelle::ModellAnfrage& anfrage) {
    int64_t n = zeichen(anfrage.system);
    for (const auto& w : anfrage.werkzeuge)
        n += zeichen(w.name) + zeichen(w.beschreibung) + zeichen(w.parameter.text());
    for (const auto& m : anfrage.nachrichten) {
        if (auto* u = std::get_if<modelle::Nutzer>(&m)) {
            n += zeichen(u->text);
        } else if (auto* a = std::get_if<modelle::Assistent>(&m)) {
            n += zeichen(a->text);
            for (const auto& c : a->aufrufe)
                n += zeichen(c.name) + zeichen(c.args.dump());
        } else if (auto* e = std::get_if<modelle::Ergebnis>(&m)) {
            n += zeichen(e->name) + zeichen(e->inhalt);
        }
    }
    return (n + 3) / 4;
}

bool ist_haiku(std::string_view modell) {
    return lib::klein_unicode(modell).find("haiku") != std::string::npos;
}

modelle::ModellFehler haiku_grenze_fehler(int64_t schaetzung) {
    return {"haiku_grenze",
            fmt::format("Haiku-Eingabegrenze {} erreicht (geschätzt {} Token, Zeichen/4) – Lauf "
                        "gestoppt, nichts gesendet. Rest als neuer kleiner Lauf.",
                        HAIKU_GRENZE, schaetzung)};
}

std::optional<modelle::ModellFehler> haiku_grenze_pruefen(const modelle::ModellAnfrage& anfrage) {
    if (!ist_haiku(anfrage.modell))
        return std::nullopt;
    const int64_t e = anfrage_tokens_schaetzen(anfrage);
    if (e <= HAIKU_GRENZE)
        return std::nullopt;
    return haiku_grenze_fehler(e);
}

std::optional<std::string> haiku_text_kuerzen(std::string_view modell, int64_t schaetzung,
                                              std::string_view marke, std::string_view text) {
    const int64_t a = zeichen(marke);
    const int64_t t = zeichen(text);
    if (!ist_haiku(modell) || (a + t + 3) / 4 + schaetzung <= HAIKU_GRENZE)
        return std::string(text);
    const int64_t budget = std::max<int64_t>(HAIKU_GRENZE - schaetzung, 0) * 4 - a - zeichen(HAIKU_MARKE);
    if (budget < 200)
        return std::nullopt;
    return lib::zeichen_anfang(text, static_cast<size_t>(budget)) + std::string(HAIKU_MARKE);
}

} // namespace agent
