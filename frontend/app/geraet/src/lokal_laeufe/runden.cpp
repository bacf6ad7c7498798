// The records' JSON forms, the timestamp reader both sides share, and the parse state's JSON form.
#include "lokal_laeufe/runden.hpp"

#include "lokal_laeufe/felder.hpp"

#include <limits>

#include <unicode/utf8.h>

namespace lokal_laeufe {

namespace {

using felder::text_von;
using felder::zahl_von;
using nlohmann::json;

// A decimal field of the timestamp, with the sign an integer parse accepts.
std::optional<int64_t> zeit_feld(std::string_view t) {
    size_t i = 0;
    bool negativ = false;
    if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
        negativ = t[0] == '-';
        i = 1;
    }
    if (i == t.size())
        return std::nullopt;
    int64_t w = 0;
    for (; i < t.size(); ++i) {
        if (t[i] < '0' || t[i] > '9')
            return std::nullopt;
        w = w * 10 + (t[i] - '0');
    }
    return negativ ? -w : w;
}

json optional_text(const std::optional<std::string>& t) {
    return t ? json(*t) : json(nullptr);
}

std::optional<std::string> optional_von(const json& objekt, const char* schluessel) {
    const auto it = objekt.find(schluessel);
    if (it == objekt.end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

} // namespace

std::optional<int64_t> zeit_ms(std::string_view text) {
    if (text.size() < 19)
        return std::nullopt;
    // A field that starts or ends inside a multi-byte character is no number: its bytes are not
    // digits, so the digit test refuses it.
    const auto jahr = zeit_feld(text.substr(0, 4)), monat = zeit_feld(text.substr(5, 2)),
               tag = zeit_feld(text.substr(8, 2)), stunde = zeit_feld(text.substr(11, 2)),
               minute = zeit_feld(text.substr(14, 2)), sekunde = zeit_feld(text.substr(17, 2));
    if (!jahr || !monat || !tag || !stunde || !minute || !sekunde)
        return std::nullopt;
    int64_t ms = 0;
    if (text.size() > 19 && text[19] == '.') {
        int ziffern = 0;
        for (size_t i = 20; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
            if (ziffern < 3) {
                ms = ms * 10 + (text[i] - '0');
                ++ziffern;
            }
        for (; ziffern < 3; ++ziffern)
            ms *= 10;
    }
    // Days from the civil date: the year begins in March, eras of 400 years.
    const int64_t y = *jahr - (*monat <= 2 ? 1 : 0);
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (*monat + (*monat > 2 ? -3 : 9)) + 2) / 5 + *tag - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    const int64_t tage = era * 146097 + doe - 719468;
    return ((tage * 24 + *stunde) * 60 + *minute) * 60'000 + *sekunde * 1'000 + ms;
}

json runde_als_json(const LokalRunde& r) {
    return {{"id", r.id},
            {"lauf", r.lauf},
            {"start", r.start},
            {"ende", r.ende},
            {"dauer_ms", r.dauer_ms},
            {"spanne_ms", r.spanne_ms},
            {"modell", r.modell},
            {"ein", r.ein},
            {"cache", r.cache},
            {"cache_neu", r.cache_neu},
            {"aus", r.aus},
            {"werkzeuge", r.werkzeuge},
            {"ergebnis", r.ergebnis},
            {"projekt", optional_text(r.projekt)}};
}

json runde_mit_stimmen_als_json(const LokalRunde& r) {
    json j = runde_als_json(r);
    json stimmen = json::array();
    for (const auto& [name, zahl] : r.stimmen)
        stimmen.push_back(json::array({name, zahl}));
    j["stimmen"] = std::move(stimmen);
    return j;
}

LokalRunde runde_aus_json(const json& w) {
    LokalRunde r;
    r.ergebnis.clear();
    if (!w.is_object())
        return r;
    r.id = text_von(w, "id");
    r.lauf = text_von(w, "lauf");
    r.start = text_von(w, "start");
    r.ende = text_von(w, "ende");
    r.modell = text_von(w, "modell");
    r.ergebnis = text_von(w, "ergebnis");
    r.projekt = optional_von(w, "projekt");
    r.dauer_ms = zahl_von(w, "dauer_ms");
    r.spanne_ms = zahl_von(w, "spanne_ms");
    r.ein = zahl_von(w, "ein");
    r.cache = zahl_von(w, "cache");
    r.cache_neu = zahl_von(w, "cache_neu");
    r.aus = zahl_von(w, "aus");
    r.werkzeuge = zahl_von(w, "werkzeuge");
    if (auto it = w.find("stimmen"); it != w.end() && it->is_array())
        for (const json& paar : *it) {
            if (!paar.is_array() || paar.size() < 2 || !paar[0].is_string() || !paar[1].is_number_integer())
                continue;
            if (paar[1].is_number_unsigned() &&
                paar[1].get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
                continue;
            r.stimmen.emplace_back(paar[0].get<std::string>(), zahl_von(paar[1]));
        }
    return r;
}

json laeufe_als_json(const std::vector<LokalLauf>& laeufe) {
    json a = json::array();
    for (const LokalLauf& l : laeufe)
        a.push_back({{"lauf", l.lauf},
                     {"zustand", l.zustand},
                     {"fehler", l.fehler.empty() ? json(nullptr) : json(l.fehler)}});
    return a;
}

json sitzung_als_json(const std::string& sitzung, const std::string& agent, const std::string& titel,
                      const Auswertung& auswertung) {
    json runden = json::array();
    for (const LokalRunde& r : auswertung.runden)
        runden.push_back(runde_als_json(r));
    return {{"sitzung", sitzung},
            {"agent", agent},
            {"titel", zeichen_anfang(titel, 120)},
            {"laeufe", laeufe_als_json(auswertung.laeufe)},
            {"runden", std::move(runden)}};
}

json stand_als_json(const LokalStand& s) {
    json offen = json::array();
    for (const LokalRunde& r : s.offen)
        offen.push_back(runde_mit_stimmen_als_json(r));
    return {{"pos", s.pos},
            {"lauf", s.lauf},
            {"laeufe", s.laeufe},
            {"projekt", optional_text(s.projekt)},
            {"eingabe_ts", s.eingabe_ts},
            {"eingabe_werkzeug", s.eingabe_werkzeug},
            {"vorige_ende", s.vorige_ende},
            {"titel", s.titel},
            {"titel_art", s.titel_art},
            {"zustand", s.zustand},
            {"fehler", s.fehler},
            {"offen", std::move(offen)},
            {"letzte", s.letzte ? runde_mit_stimmen_als_json(*s.letzte) : json(nullptr)}};
}

LokalStand stand_aus_json(const json& w) {
    LokalStand s;
    if (!w.is_object())
        return s;
    if (auto it = w.find("pos");
        it != w.end() && it->is_number_integer() && (it->is_number_unsigned() || it->get<int64_t>() >= 0))
        s.pos = it->get<uint64_t>();
    s.laeufe = zahl_von(w, "laeufe");
    s.lauf = text_von(w, "lauf");
    s.eingabe_ts = text_von(w, "eingabe_ts");
    s.vorige_ende = text_von(w, "vorige_ende");
    s.titel = text_von(w, "titel");
    s.titel_art = text_von(w, "titel_art");
    s.zustand = text_von(w, "zustand");
    s.fehler = text_von(w, "fehler");
    s.projekt = optional_von(w, "projekt");
    if (auto it = w.find("eingabe_werkzeug"); it != w.end() && it->is_boolean())
        s.eingabe_werkzeug = it->get<bool>();
    if (auto it = w.find("offen"); it != w.end() && it->is_array())
        for (const json& r : *it)
            s.offen.push_back(runde_aus_json(r));
    if (auto it = w.find("letzte"); it != w.end() && it->is_object())
        s.letzte = runde_aus_json(*it);
    return s;
}

std::string utf8_ersetzt(std::string_view bytes) {
    std::string aus;
    aus.reserve(bytes.size());
    const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
    const auto n = static_cast<int32_t>(bytes.size());
    for (int32_t i = 0; i < n;) {
        const int32_t anfang = i;
        UChar32 c;
        U8_NEXT(s, i, n, c);
        if (c < 0)
            aus += "\xEF\xBF\xBD";
        else
            aus.append(bytes.substr(static_cast<size_t>(anfang), static_cast<size_t>(i - anfang)));
    }
    return aus;
}

std::string zeichen_anfang(std::string_view text, size_t n) {
    size_t bytes = 0;
    for (size_t zeichen = 0; zeichen < n && bytes < text.size(); ++zeichen) {
        ++bytes;
        // Continuation bytes belong to the character before them.
        while (bytes < text.size() && (static_cast<unsigned char>(text[bytes]) & 0xC0) == 0x80)
            ++bytes;
    }
    return std::string(text.substr(0, bytes));
}

} // namespace lokal_laeufe
