#include "schnittstelle.hpp"

#include "kern-zustand.hpp"

#include "fehler.hpp"
#include "ressourcen.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

namespace {

using kern::textKopieren;

// A complete decimal number: nothing may follow it.
bool zahlLesen(const std::string& s, double& wert) {
    if (s.empty())
        return false;
    char* ende = nullptr;
    wert = std::strtod(s.c_str(), &ende);
    return ende && *ende == 0 && std::isfinite(wert);
}

} // namespace

namespace kern {

Pruefung tokenPruefen(const int32_t* token, int32_t anzahl, int32_t wortschatz, int32_t kontext,
                      int32_t maxNeu) {
    if (!token || anzahl <= 0)
        return {20, "keine Token"};
    if (wortschatz <= 0 || kontext <= 0 || maxNeu < 0)
        return {20, "Wortschatz/Kontext unbekannt"};
    char text[160];
    // In 64 bits: a count and a maximum near the int32 limit must not wrap into a fit.
    if (int64_t(kontext) < int64_t(anzahl) + maxNeu + 2) {
        std::snprintf(text, sizeof text, "%d Token + %d neue passen nicht in den Kontext %d", anzahl, maxNeu,
                      kontext);
        return {6, text};
    }
    return tokenBereichPruefen(token, anzahl, wortschatz);
}

Pruefung tokenBereichPruefen(const int32_t* token, int32_t anzahl, int32_t wortschatz) {
    for (int32_t i = 0; i < anzahl; ++i)
        if (uint32_t(token[i]) >= uint32_t(wortschatz)) {
            char text[160];
            std::snprintf(text, sizeof text, "Token %d an Stelle %d liegt ausserhalb 0..%d", token[i], i,
                          wortschatz - 1);
            return {6, text};
        }
    return {0, ""};
}

KernZustand& kernZustand() {
    static KernZustand z;
    return z;
}

bool textKopieren(const std::string& text, char* puffer, int32_t laenge) {
    if (puffer && laenge > 0 && text.size() + 1 <= size_t(laenge)) {
        std::memcpy(puffer, text.c_str(), text.size() + 1);
        return true;
    }
    if (puffer && laenge > 0)
        puffer[0] = 0;
    return false;
}

std::string jsonText(const std::string& s) {
    std::string o;
    for (unsigned char c : s) {
        if (c < 32) {
            char b[8];
            std::snprintf(b, sizeof b, "\\u%04x", c);
            o += b;
        } else {
            if (c == '"' || c == '\\')
                o.push_back('\\');
            o.push_back(static_cast<char>(c));
        }
    }
    return o;
}

void letzterFehlerSetzen(const std::string& text) {
    std::lock_guard l(kernZustand().sperre);
    kernZustand().letzterFehler = text;
}

double planGB() {
    std::lock_guard l(kernZustand().sperre);
    return kernZustand().planGB;
}

Pruefung messwertePruefen(const double* gesamt, const double* frei1, const double* frei2,
                          const double* bedarf, int32_t anzahl, double grenzeGB) {
    char text[200];
    for (int32_t i = 0; i < anzahl; ++i) {
        const bool gut = gesamt[i] > 0 && std::isfinite(gesamt[i]) && std::isfinite(frei1[i]) &&
                         frei1[i] >= 0 && std::isfinite(frei2[i]) && frei2[i] >= 0 &&
                         std::isfinite(bedarf[i]) && bedarf[i] >= 0;
        if (!gut) {
            std::snprintf(text, sizeof text, "Karte %d: Messwert ungueltig", i);
            return {20, text};
        }
        if (std::fabs(frei1[i] - frei2[i]) > 0.2 + 1e-9) {
            std::snprintf(text, sizeof text, "Karte %d: frei %.2f GB und %.2f GB (Unterschied ueber %.1f GB)",
                          i, frei1[i], frei2[i], 0.2);
            return {3, text};
        }
        const double belegt = gesamt[i] - std::min(frei1[i], frei2[i]);
        if (belegt + bedarf[i] > grenzeGB) {
            std::snprintf(text, sizeof text,
                          "Karte %d: belegt %.2f GB + Bedarf %.2f GB = %.2f GB, Grenze %.1f GB", i, belegt,
                          bedarf[i], belegt + bedarf[i], grenzeGB);
            return {4, text};
        }
    }
    return {0, ""};
}

} // namespace kern

extern "C" {

int32_t kern_version() {
    return 1;
}

const char* kern_fehlertext(int32_t code) {
    static const char* const texte[] = {
        "gut",
        "Keine nutzbare Grafikkarte gefunden",
        "Grafikkarte nicht geeignet",
        "Grafikspeicher aendert sich gerade (zwei Messungen ungleich)",
        "Grafikspeicher reicht nach Plan nicht (Grenze je Karte)",
        "Grafikspeicher-Wache: Karte waere zu voll",
        "Token ausserhalb des Wortschatzes oder zu viele Token",
        "Rechenwert ungueltig (NaN/Inf)",
        "Grafikkarte meldet einen Fehler",
        "Modell-Datei nicht lesbar oder nicht unterstuetzt",
        "Im jetzigen Zustand nicht moeglich",
        "Abgebrochen",
        "Bibliothek und App passen nicht zusammen (Version der Schnittstelle)",
    };
    if (code >= 0 && code <= 12)
        return texte[code];
    switch (code) {
    case 20:
        return "Eingabe falsch";
    case 21:
        return "Fehler im Kern";
    case 22:
        return "Puffer zu klein";
    case 23:
        return "Lauf mit Fehler beendet";
    case 24:
        return "Zeitgrenze ueberschritten (Karte antwortet nicht)";
    }
    return "unbekannter Fehler";
}

int32_t kern_letzter_fehler(char* puffer, int32_t laenge) {
    try {
        std::lock_guard l(kern::kernZustand().sperre);
        return textKopieren(kern::kernZustand().letzterFehler, puffer, laenge) ? 0 : 22;
    } catch (...) {
        return 21;
    }
}

int32_t kern_token_pruefen(const int32_t* token, int32_t anzahl, int32_t wortschatz, int32_t kontext,
                           int32_t maxNeu, char* text, int32_t textLaenge) {
    try {
        kern::Pruefung p = kern::tokenPruefen(token, anzahl, wortschatz, kontext, maxNeu);
        textKopieren(p.text, text, textLaenge);
        return p.code;
    } catch (...) {
        return 21;
    }
}

int32_t kern_oeffnen(const char* optionen, void* rueckruf, void* nutzer, void** griff) {
    if (!griff)
        return 20;
    *griff = nullptr;
    try {
        double plan = 23.4;
        const std::string text = optionen ? optionen : "";
        size_t p = 0;
        while (p <= text.size()) {
            size_t e = text.find('\n', p);
            std::string zeile = text.substr(p, e == std::string::npos ? std::string::npos : e - p);
            p = e == std::string::npos ? text.size() + 1 : e + 1;
            if (!zeile.empty() && zeile.back() == '\r')
                zeile.pop_back();
            if (zeile.empty())
                continue;
            const size_t gleich = zeile.find('=');
            if (gleich == std::string::npos || gleich == 0)
                return 20;
            const std::string schluessel = zeile.substr(0, gleich), wert = zeile.substr(gleich + 1);
            if (schluessel == "planGB") {
                if (!zahlLesen(wert, plan) || plan < 1 || plan > 23.4)
                    return 20;
            } else if (schluessel == "protokoll") {
                if (wert.empty())
                    return 20;
                kern::protokollPfadSetzen(wert);
            } else
                return 20;
        }
        kern::KernZustand& z = kern::kernZustand();
        std::lock_guard l(z.sperre);
        if (z.offen)
            return 10;
        z.offen = true;
        z.rueckruf = reinterpret_cast<KernRueckruf>(rueckruf);
        z.nutzer = nutzer;
        z.planGB = plan;
        *griff = &z.offen;
        return 0;
    } catch (const std::bad_alloc&) {
        return 21;
    } catch (...) {
        return 21;
    }
}

int32_t kern_messwerte_setzen(const double* gesamtGB, const double* frei1GB, const double* frei2GB,
                              const double* bedarfGB, int32_t anzahl, char* text, int32_t textLaenge) {
    if (!gesamtGB || !frei1GB || !frei2GB || !bedarfGB || anzahl < 1 || anzahl > 64)
        return 20;
    try {
        kern::Pruefung p =
            kern::messwertePruefen(gesamtGB, frei1GB, frei2GB, bedarfGB, anzahl, kern::planGB());
        textKopieren(p.text, text, textLaenge);
        return p.code;
    } catch (...) {
        return 21;
    }
}

int32_t kern_wache_setzen(int32_t karte, double basisGB, double grenzeGB) {
    if (!(grenzeGB >= 0 && grenzeGB <= 1024) || !(basisGB >= 0 && basisGB <= 1024) || karte > 15)
        return 20;
    if (grenzeGB > 0)
        kern::wacheGBSetzen(grenzeGB);
    kern::wacheFremdAnheben(karte, basisGB * 1e9);
    return 0;
}
}
