// The engine's flat C interface of fifteen functions and its event callback. Every function but the
// first two returns an error code of the interface and lets no exception out.
#pragma once

#include <cstdint>
#include <string>

extern "C" {

typedef void (*KernRueckruf)(void* nutzer, int32_t art, const char* id, const int32_t* toks, int32_t anzahl,
                             int32_t code, const char* text);

int32_t kern_version();
const char* kern_fehlertext(int32_t code);
int32_t kern_letzter_fehler(char* puffer, int32_t laenge);
int32_t kern_token_pruefen(const int32_t* token, int32_t anzahl, int32_t wortschatz, int32_t kontext,
                           int32_t maxNeu, char* text, int32_t textLaenge);
int32_t kern_oeffnen(const char* optionen, void* rueckruf, void* nutzer, void** griff);
int32_t kern_wache_setzen(int32_t karte, double basisGB, double grenzeGB);
int32_t kern_karten_json(char* puffer, int32_t laenge, int32_t pauseMs);
int32_t kern_messwerte_setzen(const double* gesamtGB, const double* frei1GB, const double* frei2GB,
                              const double* bedarfGB, int32_t anzahl, char* text, int32_t textLaenge);
int32_t kern_laden(const char* optionen, const double* basisGB, int32_t anzahl, KernRueckruf rueckruf,
                   void* nutzer);
int32_t kern_anfrage(const char* id, int32_t maxNeu, const int32_t* toks, int32_t anzahl, const char* zusatz);
int32_t kern_abbrechen(const char* id);
int32_t kern_entladen();
int32_t kern_zustand_json(char* puffer, int32_t laenge);
int32_t kern_schliessen(void* griff);
int32_t kern_karte_probe(int32_t karte, int32_t megabyte, double belegtGB, char* puffer, int32_t laenge);

// The interface table in its slot order.
struct KernSchnittstelle {
    int32_t (*version)();
    const char* (*fehlertext)(int32_t);
    int32_t (*letzterFehler)(char*, int32_t);
    int32_t (*kartenJson)(char*, int32_t, int32_t);
    int32_t (*messwerteSetzen)(const double*, const double*, const double*, const double*, int32_t, char*,
                               int32_t);
    int32_t (*tokenPruefen)(const int32_t*, int32_t, int32_t, int32_t, int32_t, char*, int32_t);
    int32_t (*laden)(const char*, const double*, int32_t, KernRueckruf, void*);
    int32_t (*anfrage)(const char*, int32_t, const int32_t*, int32_t, const char*);
    int32_t (*abbrechen)(const char*);
    int32_t (*entladen)();
    int32_t (*zustandJson)(char*, int32_t);
    int32_t (*oeffnen)(const char*, void*, void*, void**);
    int32_t (*schliessen)(void*);
    int32_t (*karteProbe)(int32_t, int32_t, double, char*, int32_t);
    int32_t (*wacheSetzen)(int32_t, double, double);
};

// Fills the table with the fifteen functions.
void kern_schnittstelle_fuellen(KernSchnittstelle* tabelle);
}

namespace kern {

struct Pruefung {
    int32_t code;
    std::string text;
};
// The token check of a request: the token list, its size against the context and the vocabulary.
Pruefung tokenPruefen(const int32_t* token, int32_t anzahl, int32_t wortschatz, int32_t kontext,
                      int32_t maxNeu);
// Its vocabulary part alone: the first token outside 0 .. wortschatz - 1 is refused with code 6.
Pruefung tokenBereichPruefen(const int32_t* token, int32_t anzahl, int32_t wortschatz);
void letzterFehlerSetzen(const std::string& text);
// The plan limit per card in GB that kern_oeffnen set (23.4 by default).
double planGB();
// The step log path in use: the option "protokoll", else ZELTA_KERN_PROTOKOLL, else
// TEMP/zelta-kern-ende.log.
std::string schrittProtokollPfad();
Pruefung messwertePruefen(const double* gesamt, const double* frei1, const double* frei2,
                          const double* bedarf, int32_t anzahl, double grenzeGB);

} // namespace kern
