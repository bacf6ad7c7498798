#pragma once
// The run task and the registry of running runs, shared by the start, the routes and the task.
#include "bedienen/bedienen.hpp"
#include "modelle/modelle.hpp"

#include "bildschirm_aktionen.hpp"

namespace bedienen {

struct LaufVorgabe {
    modelle::ModellZugang zugang;
    std::string konto_id;
    std::string sprache;
    std::string lauf_id;
    std::string modell;
    std::string auftrag;
    std::shared_ptr<Steuerung> steuerung;
    std::optional<geraet::Bereich> bereich;
    bool programm_erlaubt = false;
    bool ueber_bruecke = false;
    ereignisse::ServerZustand zustand;
    int64_t grenze = 25;
};

// The task body: approval, then one step at a time until the run ends.
void lauf_ausfuehren(LaufVorgabe v);

// The running runs by id. `frage_offen`: the approval question has not been answered yet.
struct LaufEintrag {
    std::string konto_id;
    std::shared_ptr<Steuerung> steuerung;
    bool frage_offen = true;
};
void laufend_eintragen(const std::string& lauf_id, LaufEintrag eintrag);
// The entry taken out (none when there was none); its approval question closes, its task ends.
std::optional<LaufEintrag> laufend_entfernen(const std::string& lauf_id);
// The steering of a running run; with `frage`, only while its question is open, which it closes.
std::shared_ptr<Steuerung> laufend_finden(const std::string& lauf_id, bool frage);

// "lokal" exactly: the server runs on the PC it operates.
bool am_geraet(const ereignisse::ServerZustand& zustand);

} // namespace bedienen
