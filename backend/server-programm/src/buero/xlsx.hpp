#pragma once
// Workbooks: cell references, the number text, the small formula evaluator, dates and colours,
// reading every workbook kind into sheets of cell texts, writing new workbooks and the CSV dialect.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "buero/ooxml.hpp"
#include "buero/paket.hpp"

namespace buero::xlsx {

// A cell position, both counted from 0: B2 is (1, 1).
struct Zelle {
    uint32_t zeile = 0;
    uint32_t spalte = 0;
    bool operator==(const Zelle&) const = default;
};

// The known numbers of a workbook: (sheet, row, column) to a double. Kept per sheet in row order,
// so that a range walks the known cells inside it, never the area of the range.
class Zellwerte {
  public:
    void setzen(const std::string& blatt, uint32_t zeile, uint32_t spalte, double wert);
    // Marks a formula cell whose value is not known yet: a formula that refers to it has no
    // value either (rather than taking it for 0 like an empty cell).
    void offen_setzen(const std::string& blatt, uint32_t zeile, uint32_t spalte);
    std::optional<double> finden(const std::string& blatt, uint32_t zeile, uint32_t spalte) const;
    // The known values of the rectangle, row by row and left to right; false when the rectangle
    // holds an open formula cell.
    bool bereich(const std::string& blatt, Zelle a, Zelle b, std::vector<double>& aus) const;
    size_t groesse() const;

  private:
    std::map<std::string, std::map<std::pair<uint32_t, uint32_t>, double>, std::less<>> blaetter_;
};

// A calendar date as the workbook writer takes it.
struct Datum {
    uint16_t jahr = 0;
    uint8_t monat = 0;
    uint8_t tag = 0;
};

// "B2", "b2", "$B$2" (blanks around allowed) to (1, 1); nothing for anything else.
std::optional<Zelle> zellbezug_lesen(std::string_view text);
// (1, 1) to "B2".
std::string zellname(uint32_t zeile, uint32_t spalte);
// Column letters: 0 is A, 26 is AA.
std::string spalten_buchstaben(uint32_t spalte);
// Integral values below 2^53 in magnitude as whole numbers, all others rounded to ten decimal
// places in the shortest form that reads back, never in exponent notation.
std::string zahl_text(double wert);
// Leading "=" removed, German function names replaced, ";" turned into ",".
std::string formel_uebersetzen(std::string_view formel);
// The value of a simple formula on sheet `blatt`, or nothing when it holds anything the small
// evaluator does not know.
std::optional<double> formel_auswerten(std::string_view formel, const std::string& blatt,
                                       const Zellwerte& werte);
// "%d.%m.%Y" of a serial number of the 1900 date system (whole days from 30 December 1899).
std::string datum_text(double serial);
// A date written 2024-03-05 or 5.3.2024, checked as the workbook writer checks it.
std::optional<Datum> datum_lesen(std::string_view text);
// The serial number of a date (1900 date system, the writer's rules).
double datum_serial(const Datum& datum);
// "#FF8800" or "ff8800" to 0xFF8800.
std::optional<uint32_t> farbe_lesen(std::string_view text);

// ---------------------------------------------------------------- reading
// Every sheet of an xlsx, xlsm or xls file in workbook order as {"formeln", "name", "zeilen"}:
// rows of cell texts from row 1 and the formulas by cell reference. Pure function of the bytes.
Ergebnis<nlohmann::json> lesen(std::string_view datei);
// The sheets of "xl/workbook.xml" in order, with the part of each.
Ergebnis<std::vector<BlattEintrag>> blaetter_lesen(const OfficePaket& paket);
// The sheet of this name (byte for byte), or the first one when no name is given.
Ergebnis<BlattEintrag> blatt_finden(const OfficePaket& paket, const std::optional<std::string>& name);

// The known numbers of every sheet of a package (stored formula results included).
Zellwerte zellwerte_lesen(const OfficePaket& paket);

// ---------------------------------------------------------------- cell editing in place
struct ZelleGesetzt {
    std::string bytes;
    std::string blatt; // the name of the sheet changed
};
// Sets one cell of an xlsx or xlsm file (`zelle` as typed: "B2", "$b$2"); everything but the
// sheet part and the workbook part keeps its bytes, the calculation chain goes and spreadsheet
// programs recalculate on opening.
Ergebnis<ZelleGesetzt> zelle_setzen(std::string_view datei, const std::optional<std::string>& blatt,
                                    const std::string& zelle, const nlohmann::json& wert);
// One cell element; `stil` is empty or " s=\"{}\"".
std::string zelle_xml(uint32_t zeile, uint32_t spalte, const std::string& stil, const nlohmann::json& wert);
// The first calcPr element with fullCalcOnLoad="1".
std::string rechnung_erzwingen(const std::string& buch);

// ---------------------------------------------------------------- writing
// A new workbook and its summary "{} Blätter, {} Formeln".
struct Geschrieben {
    std::string bytes;
    std::string zusammenfassung;
};
// Builds an xlsx workbook from the description's `blaetter`; nothing is written to the caller's
// folders.
Ergebnis<Geschrieben> tabelle_schreiben(const nlohmann::json& beschreibung);
// "='{}'!$B$2:$B$4" for a range text on the sheet; nothing when a reference cannot be read.
std::optional<std::string> diagramm_bereich(const std::string& blatt, std::string_view bereich);

} // namespace buero::xlsx

namespace buero::einfuegen {

// What a worksheet drawing receives: a picture ("png" or "jpeg" and its bytes) or the XML of a
// whole chart part, stored unchanged.
struct Zeichnungsinhalt {
    struct Bild {
        std::string endung;
        std::string bytes;
    };
    struct Diagramm {
        std::string xml;
    };
    std::variant<Bild, Diagramm> wert;
};
// Anchors the content at (zeile, spalte) with the extent in EMU; the package is changed in place
// and not written. On a failure it may hold some new parts already: the caller drops it.
Ergebnis<std::monostate> xlsx_zeichnung_einfuegen(OfficePaket& paket, const std::string& blatt_pfad,
                                                  uint32_t zeile, uint32_t spalte, uint64_t breite,
                                                  uint64_t hoehe, const Zeichnungsinhalt& inhalt);

} // namespace buero::einfuegen
