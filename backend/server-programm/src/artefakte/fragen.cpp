// Questions a page asks a model about itself: kept as documents of its collection "ki-fragen",
// answered in the background from the page's own text and data, within a daily token budget of
// the page's owner.
#include "artefakte/artefakte.hpp"

#include <mutex>

#include <nlohmann/json.hpp>

#include "ereignisse/ereignisse.hpp"
#include "lib/lib.hpp"
#include "modelle/modelle.hpp"

namespace artefakte {

using json = nlohmann::json;

namespace {

constexpr int64_t TAGESGRENZE_VORGABE = 200000;
constexpr size_t SEITENTEXT_ZEICHEN = 8000;
constexpr size_t DATEN_BYTES = 30000;
constexpr const char* SYSTEM =
    "Du beantwortest Fragen zu einer Seite im Zelta OS. Antworte kurz, auf Deutsch, in einfachen Wörtern, "
    "nur aus dem Seiteninhalt; weißt du es nicht, sag das.";
constexpr const char* TEXT_GRENZE = "Token-Grenze für heute erreicht. Morgen geht es wieder.";

std::mutex zugang_mutex;
FragenZugang zugang_waehlen;

FragenZugang zugang_holen() {
    std::lock_guard l(zugang_mutex);
    return zugang_waehlen;
}

std::optional<std::string> einstellung(db::Datenbank::Sperre& db, const char* schluessel) {
    try {
        return db::einstellung_lesen(db.verbindung(), schluessel);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

struct FrageKontext {
    modelle::ModellZugang zugang;
    std::string artefakt_id, konto_id, name, modell, inhalt;
    json frage;
};

// One element kind removed from its opening "<tag" to its closing "</tag>" (or to the end).
void elemente_entfernen(std::string& text, std::string_view tag) {
    const std::string auf = "<" + std::string(tag);
    const std::string zu = "</" + std::string(tag) + ">";
    for (size_t p = text.find(auf); p != std::string::npos; p = text.find(auf, p + 1)) {
        const size_t ende = text.find(zu, p + auf.size());
        const size_t bis = ende == std::string::npos ? text.size() : ende + zu.size();
        text.replace(p, bis - p, " ");
    }
}

std::string daten_text(db::Datenbank::Sperre& db, const std::string& artefakt_id) {
    std::string aus;
    try {
        auto& s =
            db.sql("SELECT sammlung, doc_id, wert FROM artefakt_daten WHERE artefakt_id=?1 AND sammlung "
                   "NOT IN ('kommentare','ki-fragen') ORDER BY sammlung, doc_id");
        s.bind(1, artefakt_id);
        try {
            while (s.executeStep()) {
                std::string zeile;
                try {
                    zeile = s.getColumn(0).getString() + "/" + s.getColumn(1).getString() + ": " +
                            s.getColumn(2).getString() + "\n";
                } catch (const SQLite::Exception&) {
                    continue;
                }
                // The first line over the bound ends the data: no later, shorter line slips in.
                if (aus.size() + zeile.size() > DATEN_BYTES)
                    break;
                aus += zeile;
            }
        } catch (const SQLite::Exception&) {
            // The lines taken so far stay.
        }
        s.reset();
    } catch (const SQLite::Exception&) {
        return {};
    }
    return aus;
}

json frage_lesen(db::Datenbank::Sperre& db, const std::string& artefakt_id, const std::string& doc) {
    auto& s =
        db.sql("SELECT wert FROM artefakt_daten WHERE artefakt_id=?1 AND sammlung='ki-fragen' AND doc_id=?2");
    s.bind(1, artefakt_id);
    s.bind(2, doc);
    const bool da = s.executeStep();
    const std::string text = da ? s.getColumn(0).getString() : std::string();
    s.reset();
    if (!da)
        throw std::runtime_error("Frage fehlt");
    json wert = json::parse(text, nullptr, false);
    return wert.is_discarded() ? json(nullptr) : wert;
}

std::variant<FrageKontext, std::string> frage_vorbereiten(ereignisse::ServerZustand& zustand,
                                                          const std::string& name, const std::string& doc) {
    auto db = zustand.db();
    FrageKontext k;
    try {
        auto& s = db.sql(ARTEFAKT_SQL);
        auto a = artefakt_abfragen(s, name);
        s.reset();
        if (!a)
            return std::string("Artefakt fehlt");
        k.artefakt_id = a->id;
        k.konto_id = a->konto_id;
        k.name = a->name;
        k.frage = frage_lesen(db, a->id, doc);
        const std::string anbieter = einstellung(db, "artefakt.ki_anbieter").value_or("claude");
        k.modell = einstellung(db, "artefakt.ki_modell").value_or("claude-haiku-5-5");
        const auto waehlen = zugang_holen();
        if (!waehlen)
            return std::string("Kein Modellzugang eingerichtet.");
        try {
            k.zugang = waehlen(db, a->konto_id, anbieter);
        } catch (const lib::Fehler& f) {
            return f.meldung;
        }
        const std::string seite = seitentext(
            lib::utf8_datei_lesen(
                (artefakt_ordner(zustand) / a->name / std::to_string(a->fassung) / "index.html").string())
                .value_or(std::string()));
        k.inhalt = "Seite „" + a->titel + "“ (" + a->name + "):\n" + seite + "\n\nDaten der Seite:\n" +
                   daten_text(db, a->id);
    } catch (const std::exception& e) {
        return std::string(e.what());
    }
    return k;
}

void frage_speichern(ereignisse::ServerZustand& zustand, const std::string& artefakt_id,
                     const std::string& doc, const json& wert) {
    auto db = zustand.db();
    try {
        auto& s = db.sql("UPDATE artefakt_daten SET wert=?1, geaendert_at=?2 WHERE artefakt_id=?3 AND "
                         "sammlung='ki-fragen' AND doc_id=?4");
        s.bind(1, wert.dump());
        s.bind(2, lib::jetzt_text());
        s.bind(3, artefakt_id);
        s.bind(4, doc);
        s.exec();
    } catch (const std::exception&) {
        // The row keeps its former content.
    }
}

// The preparation failed: an existing question object learns why, nothing else is touched.
void vorbereitung_gescheitert(ereignisse::ServerZustand& zustand, const std::string& name,
                              const std::string& doc, const std::string& fehler) {
    std::string id;
    json frage;
    {
        auto db = zustand.db();
        try {
            auto& s = db.sql(ARTEFAKT_SQL);
            auto a = artefakt_abfragen(s, name);
            s.reset();
            if (!a)
                return;
            id = a->id;
            try {
                frage = frage_lesen(db, id, doc);
            } catch (const std::runtime_error&) {
                frage = json::object();
            }
            if (frage.is_null())
                frage = json::object();
        } catch (const std::exception&) {
            return;
        }
    }
    if (!frage.is_object())
        return;
    frage["status"] = "fehler";
    frage["antwort"] = "Keine Antwort: " + fehler;
    frage_speichern(zustand, id, doc, frage);
}

void beantworten(ereignisse::ServerZustand zustand, const std::string& name, const std::string& doc) {
    auto vorbereitet = frage_vorbereiten(zustand, name, doc);
    if (auto* fehler = std::get_if<std::string>(&vorbereitet)) {
        vorbereitung_gescheitert(zustand, name, doc, *fehler);
        return;
    }
    auto& k = std::get<FrageKontext>(vorbereitet);
    json& frage = k.frage;
    if (!frage.is_object() || !frage.contains("status") || frage["status"] != "offen")
        return;
    int64_t grenze = TAGESGRENZE_VORGABE;
    {
        auto db = zustand.db();
        if (auto t = einstellung(db, "artefakt.ki_tagesgrenze"))
            grenze = ganzzahl_lesen(*t).value_or(TAGESGRENZE_VORGABE);
    }
    if (ki_tokens_zaehlen(k.konto_id, 0) >= grenze) {
        frage["status"] = "fehler";
        frage["antwort"] = TEXT_GRENZE;
        frage_speichern(zustand, k.artefakt_id, doc, frage);
        return;
    }
    frage["status"] = "laeuft";
    frage_speichern(zustand, k.artefakt_id, doc, frage);

    const auto text = frage.find("text");
    modelle::ModellAnfrage anfrage;
    anfrage.modell = k.modell;
    anfrage.system = SYSTEM;
    anfrage.max_tokens = 1024;
    anfrage.nachrichten.emplace_back(modelle::Nutzer{
        k.inhalt +
        "\n\nFrage: " + (text != frage.end() && text->is_string() ? text->get<std::string>() : "")});
    auto [sender, empfaenger] = modelle::kanal_anlegen();
    const auto fehler = modelle::befehl::modell_aufrufen(k.zugang, anfrage, sender);
    std::string antwort;
    int64_t tokens = 0;
    for (auto& e : empfaenger.alle_nehmen()) {
        if (modelle::text_sammeln(antwort, e))
            continue;
        if (auto* v = std::get_if<modelle::ereignis::Verbrauch>(&e))
            tokens += v->tokens.tokens_ein + v->tokens.tokens_cache + v->tokens.tokens_cache_neu +
                      v->tokens.tokens_aus;
    }
    ki_tokens_zaehlen(k.konto_id, tokens);
    const std::string getrimmt = lib::trimmen_unicode(antwort);
    if (fehler) {
        frage["status"] = "fehler";
        frage["antwort"] = "Keine Antwort: " + fehler->meldung;
    } else if (!getrimmt.empty()) {
        frage["status"] = "beantwortet";
        frage["antwort"] = getrimmt;
        frage["modell"] = k.modell;
        frage["tokens"] = tokens;
    } else {
        frage["status"] = "fehler";
        frage["antwort"] = "Das Modell hat nichts geantwortet.";
    }
    frage["beantwortet_at"] = lib::jetzt_text();
    frage_speichern(zustand, k.artefakt_id, doc, frage);
    ereignisse::senden(zustand, k.konto_id,
                       json{{"art", "artefakt_daten"}, {"name", name}, {"sammlung", "ki-fragen"}});
}

} // namespace

void fragen_zugang_setzen(FragenZugang waehlen) {
    std::lock_guard l(zugang_mutex);
    zugang_waehlen = std::move(waehlen);
}

std::string seitentext(std::string text) {
    elemente_entfernen(text, "script");
    elemente_entfernen(text, "style");
    std::string ohne;
    ohne.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '<') {
            const size_t zu = text.find('>', i);
            if (zu == std::string::npos)
                break;
            ohne += ' ';
            i = zu;
        } else {
            ohne += text[i] == '>' ? ' ' : text[i];
        }
    }
    return lib::einzeilig_anfang(ohne, SEITENTEXT_ZEICHEN);
}

int64_t ki_tokens_zaehlen(const std::string& konto_id, int64_t tokens) {
    static std::mutex mutex;
    static std::unordered_map<std::string, std::pair<std::string, int64_t>> tabelle;
    const std::string heute = lib::jetzt_text().substr(0, 10);
    std::lock_guard l(mutex);
    std::erase_if(tabelle, [&](const auto& e) { return e.second.first != heute; });
    auto& eintrag = tabelle.try_emplace(konto_id, heute, 0).first->second;
    eintrag.second += tokens;
    return eintrag.second;
}

void fragen_beantworten(const ereignisse::ServerZustand& zustand, std::string name, std::string doc) {
    lib::im_hintergrund([zustand, name = std::move(name), doc = std::move(doc)] {
        try {
            beantworten(zustand, name, doc);
        } catch (const std::exception&) {
            // Nobody waits for the task; the question keeps its last stored state.
        }
    });
}

void offene_fragen_aufnehmen(const ereignisse::ServerZustand& zustand) {
    std::vector<std::pair<std::string, std::string>> offen;
    {
        auto db = zustand.db();
        try {
            db->exec(
                "UPDATE artefakt_daten SET wert=json_set(wert,'$.status','offen') WHERE sammlung='ki-fragen' "
                "AND json_extract(wert,'$.status')='laeuft'");
        } catch (const std::exception&) {
        }
        try {
            auto& s =
                db.sql("SELECT a.name, d.doc_id FROM artefakt_daten d JOIN artefakte a ON a.id=d.artefakt_id "
                       "WHERE d.sammlung='ki-fragen' AND json_extract(d.wert,'$.status')='offen'");
            while (s.executeStep()) {
                try {
                    offen.emplace_back(s.getColumn(0).getString(), s.getColumn(1).getString());
                } catch (const std::exception&) {
                }
            }
            s.reset();
        } catch (const std::exception&) {
            offen.clear();
        }
    }
    for (auto& [name, doc] : offen)
        fragen_beantworten(zustand, std::move(name), std::move(doc));
}

} // namespace artefakte
