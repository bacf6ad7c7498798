// The server's view of a child program: its outputs as lines and the tail of its standard error, on
// top of the one launcher of the base library.
#include "lib/prozess.hpp"

namespace lib {

namespace {

// Once the child has ended, helpers it left behind may hold its pipes open: what they write within
// this grace is still read, then the group goes.
constexpr std::chrono::milliseconds NACHLAUF{500};

// Cuts a stream into lines and hands them to a receiver until it declines.
struct Zeilen {
    const ZeilenEmpfang& empfang;
    size_t max;
    std::string puffer;
    bool aktiv = true;
    bool zu_lang = false;

    void daten(std::string_view d) {
        if (!aktiv || !empfang)
            return;
        puffer.append(d);
        size_t anfang = 0;
        while (aktiv) {
            auto lf = puffer.find('\n', anfang);
            if (lf == std::string::npos)
                break;
            if (!empfang(std::string_view(puffer).substr(anfang, lf - anfang)))
                aktiv = false;
            anfang = lf + 1;
        }
        puffer.erase(0, anfang);
        if (puffer.size() > max) {
            aktiv = false;
            zu_lang = true;
        }
        if (!aktiv)
            puffer.clear();
    }
    void ende() {
        if (aktiv && empfang && !puffer.empty())
            empfang(puffer);
        puffer.clear();
    }
};

} // namespace

ProzessErgebnis prozess_ausfuehren(const ProzessAuftrag& auftrag, const ZeilenEmpfang& ausgabe,
                                   std::stop_token stopp, const ZeilenEmpfang& fehler_zeilen) {
    ProzessErgebnis ergebnis;
    Zeilen aus{ausgabe, auftrag.zeile_max, {}};
    Zeilen err{fehler_zeilen, auftrag.zeile_max, {}};

    basis::ProzessAuftrag start;
    start.programm = auftrag.programm;
    start.argumente = auftrag.argumente;
    start.umgebung = auftrag.umgebung;
    start.ordner = auftrag.ordner;
    start.eingabe = basis::Eingabe::text;
    start.eingabe_text = auftrag.eingabe;
    start.zeitlimit = auftrag.zeitlimit;
    start.stopp = std::move(stopp);
    start.nachlauf = NACHLAUF;
    // Both streams always go to a receiver, so nothing of them piles up in memory.
    start.ausgabe_empfang = [&aus](std::string_view d) { aus.daten(d); };
    start.fehler_empfang = [&](std::string_view d) {
        err.daten(d);
        std::string& rest = ergebnis.fehlerausgabe;
        rest.append(d);
        if (rest.size() > auftrag.fehler_behalten)
            rest.erase(0, rest.size() - auftrag.fehler_behalten);
    };

    basis::ProzessErgebnis e = basis::prozess_ausfuehren(start);
    // A last line without a line feed counts once its stream has really ended.
    if (e.ausgabe_zu_ende)
        aus.ende();
    if (e.fehler_zu_ende)
        err.ende();
    ergebnis.ende = e.ende;
    ergebnis.exit_code = e.exit_code;
    ergebnis.signal = e.signal;
    if (e.fehler)
        ergebnis.fehler = e.fehler.message();
    ergebnis.zeile_zu_lang = aus.zu_lang || err.zu_lang;
    return ergebnis;
}

} // namespace lib
