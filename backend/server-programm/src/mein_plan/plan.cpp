// The summary of one plan and its key figure, as the overview and the sub-project rows show them.
#include <algorithm>
#include <charconv>
#include <cmath>

#include <re2/re2.h>

#include "lib/lib.hpp"
#include "mein_plan/mein_plan.hpp"

namespace mein_plan {

using nlohmann::json;

namespace {

const json* feld(const json& objekt, const char* name) {
    if (!objekt.is_object())
        return nullptr;
    auto it = objekt.find(name);
    return it == objekt.end() ? nullptr : &*it;
}

const std::string* text_feld(const json& objekt, const char* name) {
    const json* w = feld(objekt, name);
    return w && w->is_string() ? w->get_ptr<const std::string*>() : nullptr;
}

// Shortest decimal form that reads back as the same double, never with an exponent.
std::string zahl_schreiben(double d) {
    char puffer[400];
    auto [ende, fehler] = std::to_chars(puffer, puffer + sizeof puffer, d, std::chars_format::fixed);
    if (fehler != std::errc())
        return {};
    return std::string(puffer, ende);
}

bool ist_leerraum(std::string_view text, size_t pos, size_t& laenge) {
    const unsigned char c = static_cast<unsigned char>(text[pos]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0d)) {
        laenge = 1;
        return true;
    }
    // Other Unicode white space: the one-character text trims to nothing.
    if (c >= 0x80) {
        const size_t n = std::max<size_t>(lib::utf8_folge(text.substr(pos)), 1);
        laenge = n;
        return lib::trimmen_unicode(text.substr(pos, n)).empty();
    }
    laenge = 1;
    return false;
}

// The first word after `pos`: white space skipped, up to the next white space.
std::string_view erstes_wort(std::string_view text) {
    size_t i = 0, l = 0;
    while (i < text.size() && ist_leerraum(text, i, l))
        i += l;
    size_t j = i;
    while (j < text.size() && !ist_leerraum(text, j, l))
        j += l;
    return text.substr(i, j - i);
}

// Byte order of `zeit` texts; a step without a text `zeit` is the smallest.
bool zeit_kleiner(const json& a, const json& b) {
    const std::string* x = text_feld(a, "zeit");
    const std::string* y = text_feld(b, "zeit");
    if (!y)
        return false;
    if (!x)
        return true;
    return *x < *y;
}

} // namespace

std::optional<double> zahl_lesen(std::string_view text) {
    std::string t = lib::trimmen_unicode(text);
    std::replace(t.begin(), t.end(), ',', '.');
    static const re2::RE2 form(R"([+-]?(?:[0-9]+\.?[0-9]*|\.[0-9]+)(?:[eE][+-]?[0-9]+)?)"
                               R"(|[+-]?(?i:inf|infinity|nan))");
    if (!re2::RE2::FullMatch(t, form))
        return std::nullopt;
    return std::strtod(t.c_str(), nullptr);
}

Kennzahl kennzahl_lesen(const json& plan) {
    Kennzahl k;
    if (!plan.is_object())
        return k;
    const json* kz = feld(plan, "kennzahl");
    std::optional<std::string> wert;
    if (kz && kz->is_object()) {
        const json* w = feld(*kz, "wert");
        if (w && w->is_string())
            wert = w->get<std::string>();
        else if (w && w->is_number())
            wert = zahl_schreiben(w->get<double>());
        if (wert && lib::trimmen_unicode(*wert).empty())
            wert.reset();
    }
    if (wert) {
        const std::string* worte = text_feld(*kz, "text");
        const std::string zusatz = worte ? lib::trimmen_unicode(*worte) : std::string();
        k.text = zusatz.empty() ? *wert : *wert + " " + zusatz;
    } else {
        const json* stand = feld(plan, "stand");
        const std::string* s = nullptr;
        if (stand && stand->is_string())
            s = stand->get_ptr<const std::string*>();
        else if (stand && stand->is_object())
            s = text_feld(*stand, "text");
        if (s) {
            std::string zeile = erste_zeile(lib::trimmen_unicode(*s), 80);
            if (!zeile.empty())
                k.text = std::move(zeile);
        }
    }
    const json* anteil = kz && kz->is_object() ? feld(*kz, "anteil") : nullptr;
    if (anteil && anteil->is_number()) {
        k.anteil = anteil->get<double>();
    } else if (wert) {
        const size_t von = wert->find(" von ");
        if (von != std::string::npos) {
            const auto zaehler = zahl_lesen(std::string_view(*wert).substr(0, von));
            const std::string_view rest = std::string_view(*wert).substr(von + 5);
            const std::string_view wort = erstes_wort(rest);
            const auto nenner = wort.empty() ? std::nullopt : zahl_lesen(wort);
            if (zaehler && nenner && *nenner > 0)
                k.anteil = std::clamp(*zaehler / *nenner * 100.0, 0.0, 100.0);
        }
    }
    return k;
}

json schritt_kurz(const json& schritt) {
    json aus = json::object();
    for (const char* name : {"titel", "zeit", "bereich", "status"}) {
        const json* w = feld(schritt, name);
        aus[name] = w ? *w : json(nullptr);
    }
    return aus;
}

json plan_zusammenfassen(const json& plan) {
    if (plan.is_null())
        return nullptr;
    static const json leer = json::array();
    const json* schritte = feld(plan, "schritte");
    const json& liste = schritte && schritte->is_array() ? *schritte : leer;
    std::vector<const json*> fertig, laeuft, blockiert, offen;
    for (const json& s : liste) {
        const std::string* status = text_feld(s, "status");
        if (!status)
            continue;
        if (*status == "fertig")
            fertig.push_back(&s);
        else if (*status == "laeuft")
            laeuft.push_back(&s);
        else if (*status == "blockiert")
            blockiert.push_back(&s);
        else if (*status == "offen")
            offen.push_back(&s);
    }
    const size_t gesamt = liste.size();
    json aus = json::object();
    aus["gesamt"] = gesamt;
    aus["fertig"] = fertig.size();
    aus["blockiert"] = blockiert.size();
    aus["offen_zahl"] = laeuft.size() + blockiert.size() + offen.size();
    aus["prozent"] =
        gesamt == 0
            ? json(nullptr)
            : json(std::round(static_cast<double>(fertig.size()) * 100.0 / static_cast<double>(gesamt)));
    aus["aktuell"] = laeuft.empty() ? json(nullptr) : schritt_kurz(*laeuft.front());
    aus["naechster"] = offen.empty() ? json(nullptr) : schritt_kurz(*offen.front());
    json offen_liste = json::array();
    for (const auto* gruppe : {&blockiert, &offen})
        for (const json* s : *gruppe)
            if (offen_liste.size() < 4)
                offen_liste.push_back(schritt_kurz(*s));
    aus["offen"] = std::move(offen_liste);
    std::vector<const json*> neueste = fertig;
    std::stable_sort(neueste.begin(), neueste.end(),
                     [](const json* a, const json* b) { return zeit_kleiner(*b, *a); });
    json erledigt = json::array();
    for (size_t i = 0; i < neueste.size() && i < 3; ++i)
        erledigt.push_back(schritt_kurz(*neueste[i]));
    aus["erledigt"] = std::move(erledigt);
    std::vector<const json*> mit_zeit;
    for (const json* s : fertig)
        if (text_feld(*s, "zeit"))
            mit_zeit.push_back(s);
    std::stable_sort(mit_zeit.begin(), mit_zeit.end(),
                     [](const json* a, const json* b) { return zeit_kleiner(*a, *b); });
    json leiste = json::array();
    for (const json* s : mit_zeit)
        leiste.push_back(schritt_kurz(*s));
    aus["zeitleiste"] = std::move(leiste);
    const Kennzahl k = kennzahl_lesen(plan);
    aus["kennzahl"] = k.text ? json(*k.text) : json(nullptr);
    aus["kennzahl_anteil"] = k.anteil && std::isfinite(*k.anteil) ? json(*k.anteil) : json(nullptr);
    const json* kz = feld(plan, "kennzahl");
    const std::string* at = kz ? text_feld(*kz, "at") : nullptr;
    const std::string* geaendert = text_feld(plan, "geaendert");
    aus["kennzahl_at"] = at ? json(*at) : geaendert ? json(*geaendert) : json(nullptr);
    const json* ziel = feld(plan, "ziel");
    aus["ziel"] = ziel ? *ziel : json(nullptr);
    return aus;
}

json unterprojekt_zeilen(SQLite::Database& v, const KontoBereich& bereich,
                         const std::vector<ProjektZeile>& projekte, const std::string& projekt_id) {
    json zeilen = json::array();
    for (const auto& p : projekte) {
        if (!p.eltern_id || *p.eltern_id != projekt_id)
            continue;
        const json plan = projekt_kacheln(v, bereich, p.id);
        const Kennzahl k = kennzahl_lesen(plan);
        const json zusammen = plan_zusammenfassen(plan);
        json z = json::object();
        z["id"] = p.id;
        z["name"] = p.name;
        z["stand"] = k.text ? json(*k.text) : json(nullptr);
        z["anteil"] = k.anteil && std::isfinite(*k.anteil) ? json(*k.anteil) : json(nullptr);
        z["prozent"] = zusammen.is_object() ? zusammen["prozent"] : json(nullptr);
        z["aktuell"] = zusammen.is_object() ? zusammen["aktuell"] : json(nullptr);
        zeilen.push_back(std::move(z));
    }
    return zeilen;
}

} // namespace mein_plan
