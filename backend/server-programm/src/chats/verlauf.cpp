// GET /api/v1/chats/{id}: one page of a chat's messages with their tool calls, memory mentions,
// role runs and model-access origin, the running answer and the context figures.
#include "chats/chats.hpp"
#include "chats/liste.hpp"

#include "arbeitsstil/arbeitsstil.hpp"
#include "ereignisse/ereignisse.hpp"
#include "konten/konten.hpp"
#include "lib/lib.hpp"
#include "modelle/modelle.hpp"
#include "zugang/zugang.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace chats {

namespace {

// Longest tool result that the history carries whole; the full text is one request away.
constexpr size_t ERGEBNIS_GRENZE = 4000;

nlohmann::json zahl_oder_null(SQLite::Statement& s, int i) {
    auto c = s.getColumn(i);
    return c.isNull() ? nlohmann::json(nullptr) : nlohmann::json(c.getInt64());
}

nlohmann::json json_oder(SQLite::Statement& s, int i, nlohmann::json ersatz) {
    auto c = s.getColumn(i);
    if (c.isNull())
        return ersatz;
    auto wert = nlohmann::json::parse(c.getString(), nullptr, false);
    return wert.is_discarded() ? ersatz : wert;
}

// One field of a message: a text still to be escaped, or a value already written as JSON.
struct Feld {
    std::string_view name;
    std::string wert;
    bool text = false;
};

// A message of the page as read under the lock; its JSON is written after the lock is released.
struct Zeile {
    std::vector<Feld> felder;
    int64_t zeile = 0; // row id, for the page's bounds
    std::string id, ts;
    bool ki = false;
    std::optional<std::string> abo_id;
    bool eigen = false;
    std::optional<std::string> gedaechtnis_ids;
    std::optional<std::string> rollenlauf;

    // A field read from the row: each name comes once.
    void setzen(std::string_view name, std::string wert, bool ist_text = false) {
        felder.push_back({name, std::move(wert), ist_text});
    }
    // A field that may already be there, which it replaces.
    void ersetzen(std::string_view name, std::string wert) {
        for (auto& f : felder)
            if (f.name == name) {
                f.wert = std::move(wert);
                f.text = false;
                return;
            }
        felder.push_back({name, std::move(wert), false});
    }
    void setzen_json(std::string_view name, const nlohmann::json& wert) {
        ersetzen(name, wert.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
    // The object with its keys in the order the JSON objects keep them (sorted), through `folge`
    // (the fields' indexes in that order).
    void schreiben(std::string& aus, const std::vector<size_t>& folge) const {
        aus += '{';
        for (size_t i = 0; i < folge.size(); ++i) {
            const Feld& f = felder[folge[i]];
            if (i)
                aus += ',';
            aus += '"';
            aus += f.name;
            aus += "\":";
            if (f.text)
                json_text(aus, f.wert);
            else
                aus += f.wert;
        }
        aus += '}';
    }
};

// The sorted order of the fields, worked out again only when a message has other fields than the
// one before (almost all messages of a page have the same).
class Reihenfolge {
  public:
    const std::vector<size_t>& fuer(const Zeile& z) {
        bool gleich = namen_.size() == z.felder.size();
        for (size_t i = 0; gleich && i < namen_.size(); ++i)
            gleich = namen_[i] == z.felder[i].name;
        if (!gleich) {
            namen_.clear();
            for (const auto& f : z.felder)
                namen_.push_back(f.name);
            folge_.resize(namen_.size());
            for (size_t i = 0; i < folge_.size(); ++i)
                folge_[i] = i;
            std::sort(folge_.begin(), folge_.end(),
                      [this](size_t a, size_t b) { return namen_[a] < namen_[b]; });
        }
        return folge_;
    }

  private:
    std::vector<std::string_view> namen_;
    std::vector<size_t> folge_;
};

// A text column as a field: the text to be escaped, or null.
void text_feld(Zeile& z, std::string_view name, SQLite::Statement& s, int i) {
    auto c = s.getColumn(i);
    if (c.isNull())
        z.setzen(name, "null");
    else
        z.setzen(name, c.getString(), true);
}

void zahl_feld(Zeile& z, std::string_view name, SQLite::Statement& s, int i) {
    auto c = s.getColumn(i);
    z.setzen(name, c.isNull() ? std::string("null") : std::to_string(c.getInt64()));
}

// A column holding JSON: its value written out again (as the reader parsed it), or the stand-in.
void json_feld(Zeile& z, std::string_view name, SQLite::Statement& s, int i, const char* ersatz) {
    auto c = s.getColumn(i);
    if (c.isNull()) {
        z.setzen(name, ersatz);
        return;
    }
    auto wert = nlohmann::json::parse(c.getString(), nullptr, false);
    if (wert.is_discarded())
        z.setzen(name, ersatz);
    else
        z.setzen_json(name, wert);
}

// The inside of an object's JSON, without its braces.
std::string_view innen(const std::string& objekt) {
    return std::string_view(objekt).substr(1, objekt.size() - 2);
}

struct Abfrage {
    std::optional<int64_t> anzahl;
    std::optional<std::string> vor;
};

Abfrage abfrage_lesen(const std::string& text) {
    Abfrage a;
    for (auto& [k, w] : http::abfrage_paare(text)) {
        if (k == "anzahl") {
            // An optional sign and decimal digits only, within 64 bits.
            size_t ziffern_ab = !w.empty() && (w[0] == '+' || w[0] == '-') ? 1 : 0;
            bool nur_ziffern = w.size() > ziffern_ab;
            for (size_t k = ziffern_ab; k < w.size(); ++k)
                nur_ziffern = nur_ziffern && w[k] >= '0' && w[k] <= '9';
            errno = 0;
            long long n = nur_ziffern ? std::strtoll(w.c_str(), nullptr, 10) : 0;
            if (!nur_ziffern || errno != 0)
                throw lib::TextFehler(400, "Ungültige Abfrage: „anzahl“ muss eine ganze Zahl sein.");
            a.anzahl = n;
        } else if (k == "vor") {
            a.vor = std::move(w);
        }
    }
    return a;
}

// Pages of the histories, written since the database last changed.
Markenspeicher& seitenspeicher() {
    static Markenspeicher speicher(8 << 20);
    return speicher;
}

} // namespace

http::Antwort nachrichten_lesen(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    auto wer = sitzung::sitzung_pruefen(anfrage, zustand);
    const std::string& pfad_id = anfrage.param("id");
    Abfrage abfrage = abfrage_lesen(anfrage.abfrage);
    const std::string& konto = wer.konto.id;

    // The running answer of the path id, copied before the database is locked.
    bool laeuft = false;
    std::string lauf_nachricht, lauf_text, lauf_denken;
    {
        auto laeufe = zustand.laeufe->sperren();
        auto it = laeufe->find(pfad_id);
        if (it != laeufe->end()) {
            laeuft = true;
            lauf_nachricht = it->second.nachricht_id;
            if (it->second.teil) {
                std::lock_guard teil(it->second.teil->mutex);
                lauf_text = it->second.teil->text;
                lauf_denken = it->second.teil->denken;
            }
        }
    }

    // The messages of the page as written for the database's state of one commit mark: a page
    // asked again before anything was committed is not read again.
    auto marke = zustand.datenbank->stand_marke();
    std::string seiten_schluessel = konto + '\0' + pfad_id + '\0' + (abfrage.vor ? "v" + *abfrage.vor : "") +
                                    '\0' + (abfrage.anzahl ? std::to_string(*abfrage.anzahl) : "");
    std::optional<std::string> seite;
    if (marke)
        seite = seitenspeicher().finden(zustand.datenbank.get(), seiten_schluessel, *marke);
    bool mehr = seite && seite->front() == '1';

    nlohmann::json chat;
    std::vector<Zeile> zeilen;
    {
        auto db = zustand.lesen();
        std::string ziel = zielchat_aufloesen(db, pfad_id);
        chat = chat_laden(db, konto, ziel);
        int64_t grenze = abfrage.anzahl ? std::clamp<int64_t>(*abfrage.anzahl, 1, 2000) : 300;

        if (!seite) {
            std::string cursor_ts = "\xF4\x8F\xBF\xBF"; // U+10FFFF sorts after every stored time
            int64_t cursor_rowid = INT64_MAX;
            if (abfrage.vor) {
                auto& s = db.sql("SELECT ts, rowid FROM nachrichten WHERE id=?1 AND chat_id=?2");
                s.bind(1, *abfrage.vor);
                s.bind(2, ziel);
                if (!s.executeStep())
                    throw lib::fehler_nicht_gefunden();
                cursor_ts = s.getColumn(0).getString();
                cursor_rowid = s.getColumn(1).getInt64();
                s.reset();
            }

            {
                auto& s =
                    db.sql("SELECT * FROM (SELECT n.rowid AS zeile, n.id, n.rolle, n.text, n.zustand, n.ts, "
                           "n.denken, "
                           "n.anbieter, "
                           "n.modell, n.fehler, n.ungeprueft, n.zweig_von, n.denk, n.meldung_von, n.ort, "
                           "n.ort_grund, "
                           "n.abo_hinweis, "
                           "n.tokens_ein, n.tokens_aus, n.tokens_cache, n.dauer_ms, n.tokens_kontext, "
                           "n.tokens_cache_neu, "
                           "n.anhaenge, "
                           "n.pruefung, n.plan, n.ausgeblendet, n.gedaechtnis_ids, n.rollenlauf, n.abo_id, "
                           "(SELECT CASE WHEN a.konto_id=?4 THEN '' ELSE COALESCE(k.anzeigename, '?') END "
                           "FROM abos a "
                           "LEFT "
                           "JOIN "
                           "konten k ON k.id=a.konto_id WHERE a.id=n.abo_id), "
                           "EXISTS (SELECT 1 FROM buchungen b WHERE b.vorgang=n.id AND b.nutzer_id=?4 AND "
                           "b.art='pool') "
                           "FROM nachrichten n WHERE n.chat_id=?1 AND (n.ts, n.rowid) < (?2, ?3) ORDER BY "
                           "n.ts DESC, "
                           "n.rowid DESC "
                           "LIMIT ?5) ORDER BY ts, zeile");
                s.bind(1, ziel);
                s.bind(2, cursor_ts);
                s.bind(3, cursor_rowid);
                s.bind(4, konto);
                // One row more than the page says whether older messages exist, without counting them all.
                s.bind(5, grenze + 1);
                static constexpr std::string_view texte[] = {"id", "rolle", "text", "zustand", "ts"};
                static constexpr std::string_view optionale_texte[] = {
                    "denken", "anbieter",    "modell", "fehler",    "ungeprueft", "zweig_von",
                    "denk",   "meldung_von", "ort",    "ort_grund", "abo_hinweis"};
                static constexpr std::string_view zahlen[] = {"tokens_ein",     "tokens_aus",
                                                              "tokens_cache",   "dauer_ms",
                                                              "tokens_kontext", "tokens_cache_neu"};
                while (s.executeStep()) {
                    Zeile z;
                    z.felder.reserve(36);
                    z.zeile = s.getColumn(0).getInt64();
                    int i = 1;
                    for (auto n : texte)
                        z.setzen(n, s.getColumn(i++).getString(), true);
                    z.id = z.felder[0].wert;
                    z.ki = z.felder[1].wert == "ki";
                    z.ts = z.felder[4].wert;
                    for (auto n : optionale_texte)
                        text_feld(z, n, s, i++);
                    for (auto n : zahlen)
                        zahl_feld(z, n, s, i++);
                    json_feld(z, "anhaenge", s, i++, "[]");
                    json_feld(z, "pruefung", s, i++, "null");
                    json_feld(z, "plan", s, i++, "null");
                    z.setzen("ausgeblendet", s.getColumn(i++).getInt64() == 1 ? "true" : "false");
                    if (!s.getColumn(i).isNull())
                        z.gedaechtnis_ids = s.getColumn(i).getString();
                    ++i;
                    if (s.getColumn(i).getType() == SQLite::TEXT)
                        z.rollenlauf = s.getColumn(i).getString();
                    ++i;
                    if (!s.getColumn(i).isNull())
                        z.abo_id = s.getColumn(i).getString();
                    ++i;
                    auto besitzer = s.getColumn(i++);
                    bool pool_gebucht = s.getColumn(i++).getInt64() != 0;
                    if (besitzer.isNull()) {
                        z.setzen("quelle", "null");
                        z.setzen("abo_von", "null");
                    } else if (besitzer.getString().empty()) {
                        z.setzen("quelle", "eigen", true);
                        z.setzen("abo_von", "null");
                        z.eigen = !pool_gebucht;
                    } else {
                        z.setzen("quelle", "pool", true);
                        z.setzen("abo_von", besitzer.getString(), true);
                    }
                    zeilen.push_back(std::move(z));
                }
                s.reset();
            }
            // The query gave the page newest-last with the extra row, the oldest, in front.
            mehr = static_cast<int64_t>(zeilen.size()) > grenze;
            if (mehr)
                zeilen.erase(zeilen.begin());

            // The tool calls of the whole page in one query, by message.
            std::unordered_map<std::string, nlohmann::json> werkzeuge_je;
            if (!zeilen.empty()) {
                auto& w = db.sql(
                    "SELECT w.nachricht_id, w.id, w.name, w.kurz, w.zustand, w.ergebnis, w.args, "
                    "w.dauer_ms, w.text_pos FROM nachrichten n JOIN werkzeug_aufrufe w ON w.nachricht_id = "
                    "n.id WHERE n.chat_id=?1 AND (n.ts, n.rowid) >= (?2, ?3) AND (n.ts, n.rowid) < (?4, ?5) "
                    "ORDER BY w.ts, w.rowid");
                w.bind(1, ziel);
                w.bind(2, zeilen.front().ts);
                w.bind(3, zeilen.front().zeile);
                w.bind(4, cursor_ts);
                w.bind(5, cursor_rowid);
                while (w.executeStep()) {
                    nlohmann::json a;
                    a["id"] = w.getColumn(1).getString();
                    a["name"] = w.getColumn(2).getString();
                    a["kurz"] = w.getColumn(3).getString();
                    a["zustand"] = w.getColumn(4).getString();
                    if (w.getColumn(5).isNull()) {
                        a["ergebnis"] = nullptr;
                        a["zeichen"] = nullptr;
                    } else {
                        std::string ergebnis = w.getColumn(5).getString();
                        size_t zeichen = lib::zeichen_zaehlen(ergebnis);
                        a["zeichen"] = zeichen;
                        a["ergebnis"] = zeichen > ERGEBNIS_GRENZE
                                            ? lib::zeichen_anfang(ergebnis, ERGEBNIS_GRENZE) + " …"
                                            : std::move(ergebnis);
                    }
                    a["args"] = json_oder(w, 6, nullptr);
                    a["dauer_ms"] = zahl_oder_null(w, 7);
                    a["text_pos"] = zahl_oder_null(w, 8);
                    auto& liste = werkzeuge_je[w.getColumn(0).getString()];
                    if (liste.is_null())
                        liste = nlohmann::json::array();
                    liste.push_back(std::move(a));
                }
                w.reset();
            }

            bool staff = konten::staff_oder_hauptnutzer(db, konto);
            for (auto& z : zeilen) {
                if (z.gedaechtnis_ids)
                    z.setzen_json("gedaechtnis", gedaechtnis_texte(db, konto, z.gedaechtnis_ids));
                else
                    z.setzen("gedaechtnis", "[]");
                if (z.rollenlauf)
                    if (auto lauf = arbeitsstil::rollenlauf_uebersicht(db.verbindung(), *z.rollenlauf))
                        z.setzen_json("rollenlauf", *lauf);
                if (staff && z.ki) {
                    auto herkunft = abo_herkunft(db, konto, AboAngabe{z.abo_id, z.eigen});
                    for (const char* k : {"quelle", "abo_von", "abo_name", "auto"}) {
                        auto it = herkunft.find(k);
                        z.setzen_json(k, it == herkunft.end() ? nlohmann::json(nullptr) : *it);
                    }
                }
                auto werkzeuge = werkzeuge_je.find(z.id);
                if (werkzeuge == werkzeuge_je.end())
                    z.setzen("werkzeuge", "[]");
                else
                    z.setzen_json("werkzeuge", werkzeuge->second);
            }
        }
        chat["mehr"] = mehr;
        chat["laeuft"] = laeuft;
        if (laeuft) {
            chat["lauf_nachricht"] = lauf_nachricht;
            chat["lauf_text"] = lauf_text;
            chat["lauf_denken"] = lauf_denken;
        }

        const auto& a = chat["anbieter"];
        const auto& m = chat["modell"];
        std::string anbieter = a.is_string() ? a.get<std::string>() : std::string();
        std::string modell = m.is_string() ? m.get<std::string>() : std::string();
        if (std::string_view(modelle::kontext_quelle(anbieter, modell)) != "gemessen") {
            // The answer run stores measured limits; this brings them back after a restart.
            auto gespeichert = db::einstellung_lesen(db.verbindung(),
                                                     fmt::format("kontext_gemessen.{}.{}", anbieter, modell));
            if (auto v = modelle::zahl_lesen(gespeichert))
                modelle::kontext_gemessen_uebernehmen(anbieter, modell, *v);
        }
        chat["kontext_max"] = modelle::kontext_max_bestimmen(anbieter, modell);
        chat["kontext_quelle"] = modelle::kontext_quelle(anbieter, modell);
        auto grundlast = kontext_grundlast_lesen(db, ziel);
        chat["kontext_grundlast"] = grundlast ? nlohmann::json(*grundlast) : nlohmann::json(nullptr);
        auto [eingabe, cache] = cache_summen_lesen(db, ziel);
        chat["cache_quote"] = eingabe >= 1 ? nlohmann::json(cache * 100 / eingabe) : nlohmann::json(nullptr);
    }
    // Written out after the database lock is given back: the chat's fields with the messages in
    // their sorted place, each message straight to text.
    nlohmann::json vor = nlohmann::json::object(), nach = nlohmann::json::object();
    for (auto& [k, v] : chat.items())
        (k < "nachrichten" ? vor : nach)[k] = std::move(v);
    const auto ersetzen = nlohmann::json::error_handler_t::replace;
    std::string vor_text = vor.dump(-1, ' ', false, ersetzen),
                nach_text = nach.dump(-1, ' ', false, ersetzen);
    size_t texte = seite ? seite->size() : 0;
    for (const auto& z : zeilen)
        for (const auto& f : z.felder)
            texte += f.wert.size() + 24;
    http::Antwort antwort;
    antwort.kopfzeilen.emplace_back("content-type", "application/json");
    std::string& aus = antwort.koerper;
    aus.reserve(vor_text.size() + nach_text.size() + texte + texte / 8 + 32);
    aus += '{';
    aus += innen(vor_text);
    if (!vor.empty())
        aus += ',';
    aus += "\"nachrichten\":";
    if (seite) {
        aus.append(*seite, 1);
    } else {
        const size_t anfang = aus.size();
        aus += '[';
        Reihenfolge reihenfolge;
        for (size_t i = 0; i < zeilen.size(); ++i) {
            if (i)
                aus += ',';
            zeilen[i].schreiben(aus, reihenfolge.fuer(zeilen[i]));
        }
        aus += ']';
        if (marke)
            seitenspeicher().merken(zustand.datenbank.get(), std::move(seiten_schluessel), *marke,
                                    (mehr ? "1" : "0") + aus.substr(anfang));
    }
    if (!nach.empty())
        aus += ',';
    aus += innen(nach_text);
    aus += '}';
    return antwort;
}

} // namespace chats
