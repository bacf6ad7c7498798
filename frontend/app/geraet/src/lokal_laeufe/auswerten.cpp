// One pass of the session parser over new lines, and the finishing of model rounds: durations,
// project votes, rounds waiting for a project, the snapshot of the round still open at the end.
#include "lokal_laeufe/runden.hpp"

#include "lokal_laeufe/felder.hpp"

#include <algorithm>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace lokal_laeufe {

namespace {

using felder::text_von;
using felder::zahl_von;
using nlohmann::json;

bool wahr(const json& objekt, const char* schluessel) {
    const auto it = objekt.find(schluessel);
    return it != objekt.end() && it->is_boolean() && it->get<bool>();
}

// Byte order where on equal prefixes the longer text is greater: exactly std::string's order.
bool groesser(const std::string& a, const std::string& b) {
    return a.compare(b) > 0;
}

// The bytes at the start of a UTF-8 text whose characters are (or, with `leer` false, are not)
// Unicode white space; invalid bytes count as no space.
size_t laenge_solange(std::string_view text, bool leer) {
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const auto n = static_cast<int32_t>(text.size());
    int32_t i = 0;
    while (i < n) {
        int32_t j = i;
        UChar32 c;
        U8_NEXT(s, j, n, c);
        if ((c >= 0 && u_isUWhiteSpace(c)) != leer)
            break;
        i = j;
    }
    return static_cast<size_t>(i);
}

size_t leer_am_anfang(std::string_view text) {
    return laenge_solange(text, true);
}

size_t leer_am_ende(std::string_view text) {
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    int32_t i = static_cast<int32_t>(text.size());
    while (i > 0) {
        int32_t j = i;
        UChar32 c;
        U8_PREV(s, 0, j, c);
        if (c < 0 || !u_isUWhiteSpace(c))
            break;
        i = j;
    }
    return text.size() - static_cast<size_t>(i);
}

std::string_view getrimmt(std::string_view text) {
    text.remove_prefix(leer_am_anfang(text));
    text.remove_suffix(leer_am_ende(text));
    return text;
}

size_t zeichen_zahl(std::string_view text) {
    return static_cast<size_t>(std::count_if(
        text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// The words of the text (split at Unicode white space) joined with single blanks.
std::string woerter(std::string_view text) {
    std::string aus;
    while (!(text = text.substr(leer_am_anfang(text))).empty()) {
        const size_t wort = laenge_solange(text, false);
        if (!aus.empty())
            aus += ' ';
        aus.append(text.substr(0, wort));
        text.remove_prefix(wort);
    }
    return aus;
}

std::vector<std::string_view> zeilen(std::string_view text) {
    std::vector<std::string_view> aus;
    size_t anfang = 0;
    while (anfang <= text.size()) {
        size_t ende = text.find('\n', anfang);
        if (ende == std::string_view::npos)
            ende = text.size();
        std::string_view z = text.substr(anfang, ende - anfang);
        if (z.ends_with('\r'))
            z.remove_suffix(1);
        aus.push_back(z);
        anfang = ende + 1;
    }
    return aus;
}

void aufnehmen(Auswertung& aus, LokalRunde runde) {
    std::erase_if(aus.runden, [&](const LokalRunde& r) { return r.id == runde.id; });
    aus.runden.push_back(std::move(runde));
}

int64_t begrenzt(std::optional<int64_t> bis, std::optional<int64_t> von) {
    if (!bis || !von)
        return 0;
    return std::clamp<int64_t>(*bis - *von, 0, DAUER_GRENZE_MS);
}

// Durations with the input that led to the round (finishing always comes before the next input).
void dauern_setzen(LokalRunde& r, const LokalStand& s) {
    const auto ende = zeit_ms(r.ende);
    r.dauer_ms = begrenzt(ende, zeit_ms(r.start));
    const bool ab_voriger = s.eingabe_werkzeug && !s.vorige_ende.empty() && !groesser(s.vorige_ende, r.start);
    r.spanne_ms = begrenzt(ende, zeit_ms(ab_voriger ? s.vorige_ende : r.start));
}

// The name with the most votes; on equal counts the one voted for first.
std::optional<std::string> gewinner(const LokalRunde& r) {
    const std::pair<std::string, int64_t>* best = nullptr;
    for (const auto& p : r.stimmen)
        if (!best || p.second > best->second)
            best = &p;
    return best ? std::optional(best->first) : std::nullopt;
}

void schnappschuss(const LokalStand& s, Auswertung& aus) {
    LokalRunde r = *s.letzte;
    dauern_setzen(r, s);
    auto p = gewinner(r);
    r.projekt = p ? p : s.projekt;
    aus.runden.push_back(std::move(r));
}

void lauf_beginnen(LokalStand& s, const json& zeile) {
    ++s.laeufe;
    const auto it = zeile.find("uuid");
    s.lauf =
        it != zeile.end() && it->is_string() ? it->get<std::string>() : "lauf-" + std::to_string(s.laeufe);
    s.zustand = "fertig";
    s.fehler.clear();
}

const json& nachricht_von(const json& zeile) {
    static const json LEER = json::object();
    const auto it = zeile.find("message");
    return it != zeile.end() && it->is_object() ? *it : LEER;
}

const json* inhalt_von(const json& nachricht) {
    const auto it = nachricht.find("content");
    return it == nachricht.end() ? nullptr : &*it;
}

void nutzer_zeile(LokalStand& s, Auswertung& aus, const json& zeile, const std::string& zeit,
                  bool& ausstehend, const Projekttabelle& tabelle) {
    runde_abschliessen(s, aus);
    if (wahr(zeile, "isMeta") || wahr(zeile, "isCompactSummary"))
        return;
    const json* inhalt = inhalt_von(nachricht_von(zeile));
    const auto text = inhalt ? eingabe_text(*inhalt) : std::nullopt;
    if (!text) {
        s.eingabe_ts = zeit;
        s.eingabe_werkzeug = true;
        return;
    }
    const std::string_view vorn = std::string_view(*text).substr(leer_am_anfang(*text));
    if (vorn.size() >= 28 && vorn.starts_with("[Request interrupted by user")) {
        if (!s.lauf.empty() && s.zustand != "abgebrochen") {
            s.zustand = "abgebrochen";
            s.fehler = "Vom Nutzer gestoppt (lokal)";
            lauf_melden(s, aus);
        }
        return;
    }
    s.eingabe_ts = zeit;
    s.eingabe_werkzeug = false;
    if (!ist_echte_eingabe(*text))
        return;
    if (auto titel = titel_aus_frage(*text); titel && s.titel_art != "eigen" && s.titel_art != "frage") {
        s.titel = std::move(*titel);
        s.titel_art = "frage";
    }
    lauf_beginnen(s, zeile);
    ausstehend = true;
    if (auto p = projekt_erkennen(*text, tabelle))
        projekt_setzen(s, aus, *p);
}

bool meldet_api_fehler(const json& zeile, const json& nachricht) {
    if (wahr(zeile, "isApiErrorMessage"))
        return true;
    const json* inhalt = inhalt_von(nachricht);
    if (!inhalt || !inhalt->is_array())
        return false;
    return std::any_of(inhalt->begin(), inhalt->end(), [](const json& e) {
        const std::string& t = text_von(e, "text");
        return t.size() > 8 && t.starts_with("API Error");
    });
}

void modell_zeile(LokalStand& s, Auswertung& aus, const json& zeile, const std::string& zeit,
                  bool& ausstehend, const Projekttabelle& tabelle) {
    const json& nachricht = nachricht_von(zeile);
    const std::string& modell = text_von(nachricht, "model");
    if (modell == "<synthetic>") {
        if (meldet_api_fehler(zeile, nachricht) && !s.lauf.empty() && s.zustand != "fehler") {
            s.zustand = "fehler";
            s.fehler = "API-Fehler (lokal)";
            lauf_melden(s, aus);
        }
        return;
    }
    const auto nutzung = nachricht.find("usage");
    if (nutzung == nachricht.end() || !nutzung->is_object())
        return;
    std::string id;
    if (const auto it = nachricht.find("id"); it != nachricht.end() && it->is_string())
        id = it->get<std::string>();
    else if (const auto u = zeile.find("uuid"); u != zeile.end() && u->is_string())
        id = u->get<std::string>();
    else
        return;
    if (s.letzte && s.letzte->id != id)
        runde_abschliessen(s, aus);
    if (s.lauf.empty()) {
        ++s.laeufe;
        s.lauf = "lauf-" + std::to_string(s.laeufe);
        s.zustand = "fertig";
        s.fehler.clear();
        lauf_melden(s, aus);
    } else if (ausstehend) {
        lauf_melden(s, aus);
    }
    if (!s.letzte) {
        LokalRunde r;
        r.id = id;
        r.lauf = s.lauf;
        r.start = s.eingabe_ts.empty() ? zeit : s.eingabe_ts;
        r.modell = modell;
        s.letzte = std::move(r);
    }
    LokalRunde& r = *s.letzte;
    const int64_t ein = zahl_von(*nutzung, "input_tokens"),
                  cr = zahl_von(*nutzung, "cache_read_input_tokens"),
                  cc = zahl_von(*nutzung, "cache_creation_input_tokens"),
                  out = zahl_von(*nutzung, "output_tokens");
    r.ein = std::max(r.ein, ein + cr + cc);
    r.cache = std::max(r.cache, cr);
    r.cache_neu = std::max(r.cache_neu, cc);
    r.aus = std::max(r.aus, out);
    if (!zeit.empty() && groesser(zeit, r.ende))
        r.ende = zeit;
    if (const json* inhalt = inhalt_von(nachricht); inhalt && inhalt->is_array())
        for (const json& e : *inhalt) {
            const std::string& art = text_von(e, "type");
            if (art != "tool_use" && art != "server_tool_use")
                continue;
            ++r.werkzeuge;
            r.ergebnis = "werkzeug";
            static const json NICHTS;
            const auto eingabe = e.find("input");
            const std::string ziel =
                werkzeug_ziel(text_von(e, "name"), eingabe == e.end() ? NICHTS : *eingabe);
            if (auto p = projekt_erkennen(ziel, tabelle))
                stimme_zaehlen(r, *p);
        }
    if (text_von(nachricht, "stop_reason") == "tool_use")
        r.ergebnis = "werkzeug";
    ausstehend = false;
}

} // namespace

void runde_abschliessen(LokalStand& s, Auswertung& aus) {
    if (!s.letzte)
        return;
    LokalRunde r = std::move(*s.letzte);
    s.letzte.reset();
    dauern_setzen(r, s);
    if (auto p = gewinner(r)) {
        r.projekt = p;
        projekt_setzen(s, aus, *p);
    } else {
        r.projekt = s.projekt;
        if (!s.projekt && s.offen.size() < OFFEN_GRENZE)
            s.offen.push_back(r);
    }
    s.vorige_ende = r.ende;
    aufnehmen(aus, std::move(r));
}

void projekt_setzen(LokalStand& s, Auswertung& aus, const std::string& name) {
    std::vector<LokalRunde> offen = std::move(s.offen);
    s.offen.clear();
    for (LokalRunde& r : offen) {
        r.projekt = name;
        aufnehmen(aus, std::move(r));
    }
    s.projekt = name;
}

void stimme_zaehlen(LokalRunde& runde, const std::string& name) {
    for (auto& [n, zahl] : runde.stimmen)
        if (n == name) {
            ++zahl;
            return;
        }
    runde.stimmen.emplace_back(name, 1);
}

void lauf_melden(const LokalStand& s, Auswertung& aus) {
    std::erase_if(aus.laeufe, [&](const LokalLauf& l) { return l.lauf == s.lauf; });
    aus.laeufe.push_back({s.lauf, s.zustand, s.fehler});
}

std::optional<std::string> eingabe_text(const json& inhalt) {
    if (inhalt.is_string())
        return inhalt.get<std::string>();
    if (!inhalt.is_array())
        return std::nullopt;
    std::optional<std::string> text;
    for (const json& e : inhalt) {
        const std::string& art = text_von(e, "type");
        if (art == "tool_result")
            return std::nullopt;
        if (art != "text")
            continue;
        const auto t = e.find("text");
        if (t == e.end() || !t->is_string())
            continue;
        text = text ? *text + "\n" + t->get<std::string>() : t->get<std::string>();
    }
    return text;
}

bool ist_echte_eingabe(std::string_view text) {
    text.remove_prefix(leer_am_anfang(text));
    if (text.empty())
        return false;
    for (std::string_view hinweis : {"<task-notification>", "<system-reminder>", "<local-command-caveat>",
                                     "<local-command-stdout>", "<bash-stdout>", "[Request interrupted"})
        if (text.starts_with(hinweis))
            return false;
    return true;
}

std::optional<std::string> titel_aus_frage(std::string_view text) {
    for (std::string_view zeile : zeilen(text)) {
        zeile = getrimmt(zeile);
        const size_t zeichen = zeile.find_first_not_of(" #*->");
        if (zeichen == std::string_view::npos)
            continue;
        const std::string kandidat = woerter(zeile.substr(zeichen));
        const size_t laenge = zeichen_zahl(kandidat);
        if (laenge < 20)
            return std::nullopt;
        if (laenge <= 80)
            return kandidat;
        return zeichen_anfang(kandidat, 78) + " …";
    }
    return std::nullopt;
}

Auswertung zeilen_auswerten(LokalStand& s, std::string_view text, const Projekttabelle& tabelle) {
    Auswertung aus;
    bool ausstehend = false;
    for (std::string_view zeile : zeilen(text)) {
        // Most lines of a session are none of the four kinds: they are never parsed.
        if (zeile.find("\"assistant\"") == std::string_view::npos &&
            zeile.find("\"user\"") == std::string_view::npos &&
            zeile.find("\"ai-title\"") == std::string_view::npos &&
            zeile.find("\"custom-title\"") == std::string_view::npos)
            continue;
        const json j = json::parse(zeile, nullptr, false);
        if (!j.is_object())
            continue;
        const std::string& zeit = text_von(j, "timestamp");
        const std::string& art = text_von(j, "type");
        if (art == "user") {
            nutzer_zeile(s, aus, j, zeit, ausstehend, tabelle);
        } else if (art == "assistant") {
            modell_zeile(s, aus, j, zeit, ausstehend, tabelle);
        } else if (art == "ai-title") {
            const std::string_view t = getrimmt(text_von(j, "aiTitle"));
            if (!t.empty() && (s.titel.empty() || s.titel_art == "ki")) {
                s.titel = zeichen_anfang(t, 80);
                s.titel_art = "ki";
            }
        } else if (art == "custom-title") {
            const std::string_view t = getrimmt(text_von(j, "customTitle"));
            if (!t.empty()) {
                s.titel = zeichen_anfang(t, 80);
                s.titel_art = "eigen";
            }
        }
    }
    if (ausstehend)
        lauf_melden(s, aus);
    if (s.letzte)
        schnappschuss(s, aus);
    return aus;
}

} // namespace lokal_laeufe
