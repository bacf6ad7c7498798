// The engine text layer's JSON value with its reader and writer. Both follow the rules of ECMAScript's
// JSON.parse and JSON.stringify: members keep the order in which they were read, a repeated key replaces
// the earlier value in place, integer-like keys are written first in ascending order and numbers are
// written as ECMAScript writes them. Errors are German texts naming the byte position.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace engine::json_js {

struct Mitglied;

struct JsWert {
    enum class Art { Null, Bool, Zahl, Text, Liste, Objekt };
    Art art = Art::Null;
    bool wahr = false;
    double zahl = 0;
    std::string text;
    std::vector<JsWert> liste;
    std::vector<Mitglied> objekt;

    static JsWert null() { return {}; }
    static JsWert boolesch(bool b);
    static JsWert von(double z);
    static JsWert von(std::string t);
    static JsWert von(const char* t) { return von(std::string(t)); }
    static JsWert neueListe();
    static JsWert neuesObjekt();

    bool istNull() const { return art == Art::Null; }
    bool istText() const { return art == Art::Text; }
    bool istZahl() const { return art == Art::Zahl; }
    bool istListe() const { return art == Art::Liste; }
    bool istObjekt() const { return art == Art::Objekt; }
    // The value of the first member with exactly this key; null when there is none or this is no object.
    const JsWert* feld(std::string_view schluessel) const;
    // Sets a member: replaces the value of an existing key in place, else appends.
    JsWert& setzen(std::string schluessel, JsWert wert);
};

struct Mitglied {
    std::string schluessel;
    JsWert wert;
};

// Truthiness: absent, null, false, 0, -0, NaN and the empty text are false; every list and object true.
bool wahrheit(const JsWert* w);

// The result of the reader: a value or an error text.
struct Ergebnis {
    JsWert wert;
    std::string fehler; // empty on success
    bool ok() const { return fehler.empty(); }
};

struct Zeiger {
    std::string_view text;
    size_t pos = 0;
};

Ergebnis lesen(std::string_view text);
// The parts of the reader; each returns false with the error text in `fehler`.
bool wert_lesen(Zeiger& z, int tiefe, JsWert& aus, std::string& fehler);
bool text_lesen(Zeiger& z, std::string& aus, std::string& fehler);
bool hex4_lesen(Zeiger& z, unsigned& aus, std::string& fehler);
bool wort_lesen(Zeiger& z, std::string_view wort, JsWert wert, JsWert& aus, std::string& fehler);

void schreiben(const JsWert& w, std::string& aus);
std::string schreiben(const JsWert& w);
void text_schreiben(std::string_view t, std::string& aus);
std::string zahl_schreiben(double z);
// Whether the text is a decimal number: optional sign, digits with an optional point (at least one
// digit), optional exponent with at least one digit.
bool dezimal_form(std::string_view s);

} // namespace engine::json_js
