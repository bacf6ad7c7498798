#include "lib.hpp"

#include <cmath>

namespace engine {

using json_js::JsWert;

namespace {

JsWert kopie(const JsWert& o, const char* k) {
    const JsWert* w = o.feld(k);
    return w ? *w : JsWert::null();
}

double zahlOderNull(const JsWert& o, const char* k) {
    const JsWert* w = o.feld(k);
    return w && w->istZahl() ? w->zahl : 0.0;
}

JsWert endlich(double x) {
    return std::isfinite(x) ? JsWert::von(x) : JsWert::null();
}

bool ganzzahl(const JsWert* w, int64_t& aus) {
    if (!w || !w->istZahl() || std::trunc(w->zahl) != w->zahl ||
        !(std::fabs(w->zahl) < 9.2233720368547758e18))
        return false;
    aus = int64_t(w->zahl);
    return true;
}

} // namespace

std::string modell_name(const std::string& pfad) {
    size_t ende = pfad.size();
    while (ende > 0 && (pfad[ende - 1] == '\\' || pfad[ende - 1] == '/'))
        --ende;
    size_t anfang = pfad.find_last_of("\\/", ende == 0 ? 0 : ende - 1);
    anfang = anfang == std::string::npos ? 0 : anfang + 1;
    std::string name = pfad.substr(anfang, ende - anfang);
    // A drive alone ("C:") or a parent reference has no last name.
    if (name == ".." || name == "." || (name.size() == 2 && name[1] == ':' && anfang == 0))
        return "";
    const size_t punkt = name.rfind('.');
    if (punkt != std::string::npos && punkt > 0)
        name.erase(punkt);
    return name;
}

JsWert karte_json(const JsWert& c, const JsWert& e) {
    const double gesamt = zahlOderNull(c, "gesamtGB");
    const double frei = std::min(zahlOderNull(c, "frei1GB"), zahlOderNull(c, "frei2GB"));
    const JsWert* passend = nullptr;
    int64_t hip;
    if (ganzzahl(c.feld("hip"), hip) && e.istObjekt())
        if (const JsWert* liste = e.feld("karten"); liste && liste->istListe())
            for (const JsWert& k : liste->liste) {
                int64_t h;
                if (k.istObjekt() && ganzzahl(k.feld("hip"), h) && h == hip) {
                    passend = &k;
                    break;
                }
            }
    JsWert r = JsWert::neuesObjekt();
    r.setzen("hip", kopie(c, "hip"));
    r.setzen("bus", kopie(c, "bus"));
    r.setzen("name", kopie(c, "name"));
    r.setzen("gesamtGB", endlich(gesamt));
    r.setzen("freiGB", endlich(frei));
    const double belegt = std::max(0.0, gesamt - frei);
    r.setzen("belegtGB", std::isinf(belegt) || std::isnan(belegt) ? JsWert::null() : JsWert::von(belegt));
    r.setzen("ruhig", kopie(c, "ruhig"));
    r.setzen("eigenGB", passend ? kopie(*passend, "eigenGB") : kopie(c, "eigenGB"));
    r.setzen("spitzeGB", passend ? kopie(*passend, "spitzeGB") : JsWert::null());
    return r;
}

JsWert stand_json(const KernStand& s, const std::vector<std::string>& modelle) {
    JsWert r = JsWert::neuesObjekt();
    if (s.art != KernStand::Art::Bereit) {
        r.setzen("verbunden", JsWert::boolesch(false));
        r.setzen("grund",
                 JsWert::von(s.art == KernStand::Art::Aus
                                 ? std::string("Die Bibliothek ist nicht eingeschaltet (alter Weg aktiv).")
                             : s.art == KernStand::Art::NichtInstalliert
                                 ? "Engine nicht installiert: " + s.fehler
                                 : std::string("Keine nutzbare Grafikkarte gefunden.")));
        r.setzen("karten", JsWert::neueListe());
        r.setzen("modelle", JsWert::neueListe());
        return r;
    }
    const JsWert& e = s.zustand;
    int64_t z = 0;
    const bool zGanz = ganzzahl(e.feld("zustand"), z);
    static const char* const namen[] = {"leer", "laedt", "geladen", "entlaedt", "fehler"};
    r.setzen("verbunden", JsWert::boolesch(true));
    r.setzen("grund", JsWert::null());
    r.setzen("zustand", JsWert::von(zGanz && z >= 1 && z <= 4 ? namen[z] : "leer"));
    const JsWert* pfad = e.feld("modell");
    r.setzen("modell", zGanz && z == 2 && pfad && pfad->istText() ? JsWert::von(modell_name(pfad->text))
                                                                  : JsWert::null());
    JsWert m = JsWert::neueListe();
    for (const std::string& n : modelle)
        m.liste.push_back(JsWert::von(n));
    r.setzen("modelle", std::move(m));
    JsWert karten = JsWert::neueListe();
    if (const JsWert* liste = s.karten.feld("karten"); liste && liste->istListe())
        for (const JsWert& c : liste->liste)
            karten.liste.push_back(karte_json(c, e));
    r.setzen("karten", std::move(karten));
    r.setzen("grenzeGB", kopie(s.karten, "wacheGB"));
    r.setzen("planGB", kopie(s.karten, "planGB"));
    r.setzen("laufend", kopie(e, "offen"));
    JsWert kontext = JsWert::neuesObjekt();
    kontext.setzen("max", kopie(e, "kontext"));
    r.setzen("kontext", std::move(kontext));
    r.setzen("token", kopie(e, "token"));
    r.setzen("ungueltig", kopie(e, "ungueltig"));
    JsWert fehler = JsWert::neueListe();
    if (const JsWert* t = e.feld("fehlerText"); t && t->istText() && !t->text.empty())
        fehler.liste.push_back(*t);
    r.setzen("fehler", std::move(fehler));
    return r;
}

} // namespace engine
