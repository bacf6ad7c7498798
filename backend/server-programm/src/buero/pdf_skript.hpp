#pragma once
// The embedded PDF helper script: handed to the interpreter on standard input for every run.
#include <string_view>

namespace buero::pdf_py {

inline constexpr std::string_view skript =
    R"PY(# PDF-Werkzeug: Formularfelder lesen und fuellen, Tabellen finden, Text auf eine Seite setzen.
# Aufruf: python -I - <aktion> <args-datei>; Ergebnis: eine Zeile @@JSON@@{...}
import inspect
import io
import json
import sys

from pypdf import PdfReader, PdfWriter


def ausgabe(obj):
    sys.stdout.write("@@JSON@@" + json.dumps(obj, ensure_ascii=False, separators=(", ", ": ")) + "\n")
    sys.stdout.flush()


def seiten_auswahl(text, anzahl):
    if text is None or not str(text).strip():
        return list(range(1, anzahl + 1))
    gewaehlt = []
    for teil in str(text).split(","):
        teil = teil.strip()
        if not teil:
            continue
        if "-" in teil:
            von, bis = teil.split("-", 1)
            von, bis = int(von), int(bis)
        else:
            von = bis = int(teil)
        for s in range(von, bis + 1):
            if 1 <= s <= anzahl and s not in gewaehlt:
                gewaehlt.append(s)
    return gewaehlt


def typ_name(ft):
    if ft is None:
        return "?"
    return {"/Tx": "Text", "/Btn": "Auswahlfeld/Knopf", "/Ch": "Liste"}.get(str(ft), str(ft))


def felder_von(reader):
    aus = []
    for name, feld in (reader.get_fields() or {}).items():
        wert = feld.get("/V")
        aus.append({"name": str(name), "typ": typ_name(feld.get("/FT")), "wert": "" if wert is None else str(wert)})
    return aus


def felder(args):
    return {"felder": felder_von(PdfReader(args["datei"]))}


def tabellen(args):
    import pdfplumber

    ohne_text = True
    seiten = []
    with pdfplumber.open(args["datei"]) as pdf:
        for nr in seiten_auswahl(args.get("seiten"), len(pdf.pages)):
            seite = pdf.pages[nr - 1]
            if (seite.extract_text() or "").strip():
                ohne_text = False
            gefunden = seite.extract_tables()
            if not gefunden:
                gefunden = seite.extract_tables({"vertical_strategy": "text", "horizontal_strategy": "text"})
            tabs = []
            for tab in gefunden:
                zeilen = []
                for zeile in tab:
                    zellen = ["" if z is None else " ".join(str(z).split()) for z in zeile]
                    if any(zellen):
                        zeilen.append(zellen)
                if zeilen:
                    tabs.append(zeilen)
            seiten.append({"seite": nr, "tabellen": tabs})
    return {"seiten": seiten, "ohne_text": ohne_text}


def klon(reader):
    # pypdf knows clone_from since 3.x; older versions copy the document root.
    try:
        return PdfWriter(clone_from=reader)
    except TypeError:
        writer = PdfWriter()
        writer.clone_reader_document_root(reader)
        return writer


def seite_bearbeitbar(writer, i):
    # A copied document root gives plain dictionaries as pages in older pypdf versions.
    seite = writer.pages[i]
    if hasattr(seite, "merge_page"):
        return seite
    from pypdf import PageObject

    ref = seite.indirect_reference
    neu = PageObject(writer, ref)
    neu.update(seite)
    writer._objects[ref.idnum - 1] = neu
    return neu


def ausfuellen(args):
    reader = PdfReader(args["datei"])
    namen = [f["name"] for f in felder_von(reader)]
    werte = {str(k): ("" if v is None else str(v)) for k, v in (args.get("werte") or {}).items()}
    unbekannt = sorted(k for k in werte if k not in namen)
    bekannt = {k: v for k, v in werte.items() if k in namen}
    writer = klon(reader)
    setzen = writer.update_page_form_field_values
    mit_regen = "auto_regenerate" in inspect.signature(setzen).parameters
    for seite in writer.pages:
        if mit_regen:
            setzen(seite, bekannt, auto_regenerate=False)
        else:
            setzen(seite, bekannt)
    try:
        writer.set_need_appearances_writer(True)
    except TypeError:
        writer.set_need_appearances_writer()
    with open(args["ziel"], "wb") as f:
        writer.write(f)
    return {"gesetzt": len(werte) - len(unbekannt), "unbekannt": unbekannt}


def text_setzen(args):
    from reportlab.pdfgen import canvas

    reader = PdfReader(args["datei"])
    nr = int(args["seite"])
    if nr < 1 or nr > len(reader.pages):
        raise ValueError("Seite %d gibt es nicht (Datei hat %d Seiten)." % (nr, len(reader.pages)))
    box = reader.pages[nr - 1].mediabox
    breite, hoehe = float(box.width), float(box.height)
    groesse = float(args.get("groesse") or 0) or 11.0
    puffer = io.BytesIO()
    c = canvas.Canvas(puffer, pagesize=(breite, hoehe))
    c.setFont("Helvetica", groesse)
    mm = 72 / 25.4
    x = float(args["x_mm"]) * mm
    y = hoehe - float(args["y_mm"]) * mm
    for zeile in str(args["text"]).split("\n"):
        c.drawString(x, y, zeile)
        y -= 1.2 * groesse
    c.showPage()
    c.save()
    puffer.seek(0)
    auflage = PdfReader(puffer).pages[0]
    writer = klon(reader)
    seite_bearbeitbar(writer, nr - 1).merge_page(auflage)
    with open(args["ziel"], "wb") as f:
        writer.write(f)
    return {"seite": nr}


AKTIONEN = {"pdf_tabellen": tabellen, "pdf_felder": felder, "pdf_ausfuellen": ausfuellen, "pdf_text_setzen": text_setzen}

try:
    aktion = sys.argv[1]
    with open(sys.argv[2], encoding="utf-8") as f:
        argumente = json.load(f)
    ausgabe(AKTIONEN[aktion](argumente))
except Exception as e:
    ausgabe({"fehler": "%s: %s" % (type(e).__name__, e)})
)PY";

} // namespace buero::pdf_py
