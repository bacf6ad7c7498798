// The office tool executor: one call of a "buero_*" tool, a fixed recipe per name. Read and check
// the arguments, read the file (or resolve the new one), let the format code make the new bytes,
// write them once with the backup of the old file, and answer the model with one text.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "buero/buero.hpp"
#include "buero/datei.hpp"
#include "buero/docx.hpp"
#include "buero/einfuegen.hpp"
#include "buero/listen.hpp"
#include "buero/pdf_py.hpp"
#include "buero/pptx.hpp"
#include "werkzeuge/werkzeuge.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace buero {

namespace {

using werkzeuge::Ausfuehrung;
using werkzeuge::Werkzeugumgebung;

Ausfuehrung gut(std::string t) {
    return {std::move(t), false};
}
Ausfuehrung schlecht(std::string t) {
    return {std::move(t), true};
}
template <class T> Ausfuehrung weiter(Ergebnis<T> e) {
    if (auto* f = fehler_von(e))
        return schlecht(std::move(f->text));
    return gut(std::move(std::get<T>(e)));
}

std::string fehlt(std::string_view name) {
    return fmt::format("Feld „{}“ fehlt.", name);
}

// An optional string member, also an empty one.
std::optional<std::string> wahltext(const json& a, std::string_view name) {
    if (!a.is_object())
        return std::nullopt;
    const auto it = a.find(name);
    if (it == a.end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}
std::optional<std::string> nichtleer(const json& a, std::string_view name) {
    auto t = wahltext(a, name);
    if (t && t->empty())
        return std::nullopt;
    return t;
}
std::optional<double> zahl(const json& a, std::string_view name) {
    if (!a.is_object())
        return std::nullopt;
    const auto it = a.find(name);
    if (it == a.end() || !it->is_number())
        return std::nullopt;
    return it->get<double>();
}
bool schalter(const json& a, std::string_view name) {
    if (!a.is_object())
        return false;
    const auto it = a.find(name);
    return it != a.end() && it->is_boolean() && it->get<bool>();
}
const json& mitglied(const json& a, std::string_view name) {
    static const json nichts;
    if (!a.is_object())
        return nichts;
    const auto it = a.find(name);
    return it == a.end() ? nichts : *it;
}

std::vector<FolieNeu> folien_aus_json(const json& wert) {
    std::vector<FolieNeu> aus;
    if (!wert.is_array())
        return aus;
    for (const auto& e : wert) {
        FolieNeu f;
        if (e.is_object()) {
            if (auto t = e.find("titel"); t != e.end() && t->is_string())
                f.titel = t->get<std::string>();
            if (auto p = e.find("punkte"); p != e.end())
                f.punkte = texte_lesen(*p);
        }
        aus.push_back(std::move(f));
    }
    return aus;
}

// Writes the new bytes; the backup note, or the writer's refusal.
Ergebnis<std::string> schreiben(const Werkzeugumgebung& u, const fs::path& ziel, const std::string& bytes) {
    auto s = ergebnis_schreiben(u, ziel, bytes);
    if (auto* f = fehler_von(s))
        return *f;
    return sicherung_hinweis(std::get<std::optional<std::string>>(s));
}

// "{shown path}: {message}.{backup note}" after a step on an existing file.
Ausfuehrung schritt_schreiben(const Werkzeugumgebung& u, const fs::path& ziel,
                              Ergebnis<std::pair<std::string, std::string>> schritt) {
    if (auto* f = fehler_von(schritt))
        return schlecht(f->text);
    auto& [bytes, meldung] = std::get<std::pair<std::string, std::string>>(schritt);
    auto hinweis = schreiben(u, ziel, bytes);
    if (auto* f = fehler_von(hinweis))
        return schlecht(f->text);
    return gut(fmt::format("{}: {}.{}", anzeige_pfad(u, ziel), meldung, std::get<std::string>(hinweis)));
}

// `pfad` as required text and the whole file it names.
Ergebnis<GeleseneDatei> pfad_datei(const Werkzeugumgebung& u, const json& a) {
    const auto pfad = text_argument(a, "pfad");
    if (!pfad)
        return Fehler{fehlt("pfad")};
    return datei_lesen(u, *pfad);
}

// `pfad` as required text, resolved for a file that is to be made.
Ergebnis<fs::path> pfad_neu(const Werkzeugumgebung& u, const json& a) {
    const auto pfad = text_argument(a, "pfad");
    if (!pfad)
        return Fehler{fehlt("pfad")};
    return pfad_ergebnis(u, *pfad);
}

// Writes a new file: "{shown path} geschrieben ({what}).{backup note}".
Ausfuehrung neu_geschrieben(const Werkzeugumgebung& u, const fs::path& ziel, const std::string& bytes,
                            const std::string& was) {
    auto hinweis = schreiben(u, ziel, bytes);
    if (auto* f = fehler_von(hinweis))
        return schlecht(f->text);
    return gut(
        fmt::format("{} geschrieben ({}).{}", anzeige_pfad(u, ziel), was, std::get<std::string>(hinweis)));
}

Ausfuehrung docx_erstellen(const Werkzeugumgebung& u, const json& a) {
    auto ziel = pfad_neu(u, a);
    if (auto* f = fehler_von(ziel))
        return schlecht(f->text);
    const auto markdown = text_argument(a, "markdown");
    if (!markdown)
        return schlecht(fehlt("markdown"));
    docx::DocxOptionen o;
    o.titel = wahltext(a, "titel");
    o.kopfzeile = wahltext(a, "kopfzeile");
    o.fusszeile = wahltext(a, "fusszeile");
    o.inhaltsverzeichnis = schalter(a, "inhaltsverzeichnis");
    o.bild_laden = [&u](std::string_view p) { return werkzeuge::bild_bytes_laden(&u, p); };
    auto doc = docx::aus_markdown(*markdown, o);
    if (auto* f = fehler_von(doc))
        return schlecht(f->text);
    const std::string& bytes = std::get<std::string>(doc);
    return neu_geschrieben(u, std::get<fs::path>(ziel), bytes, fmt::format("{} Bytes", bytes.size()));
}

Ausfuehrung docx_aendern(const Werkzeugumgebung& u, const json& a) {
    auto d = pfad_datei(u, a);
    if (auto* f = fehler_von(d))
        return schlecht(f->text);
    const GeleseneDatei& datei = std::get<GeleseneDatei>(d);
    const auto ersetzen = paare_lesen(mitglied(a, "ersetzen"), "alt", "neu");
    const json& anhang = mitglied(a, "anhaengen");
    std::vector<docx::AbsatzNeu> absaetze;
    for (auto& [text, stil] : paare_lesen(anhang, "text", "stil"))
        absaetze.push_back({std::move(text), std::move(stil)});
    auto r = docx::text_anhaengen(datei.bytes, ersetzen, absaetze);
    if (auto* f = fehler_von(r))
        return schlecht(f->text);
    auto& [bytes, ersetzt] = std::get<std::pair<std::string, size_t>>(r);
    auto hinweis = schreiben(u, datei.pfad, bytes);
    if (auto* f = fehler_von(hinweis))
        return schlecht(f->text);
    return gut(fmt::format("{}: {} Stelle(n) ersetzt, {} Absatz/Absätze angehängt, Format unverändert.{}",
                           anzeige_pfad(u, datei.pfad), ersetzt, anhang.is_array() ? anhang.size() : 0,
                           std::get<std::string>(hinweis)));
}

Ausfuehrung docx_tabelle(const Werkzeugumgebung& u, const json& a) {
    auto d = pfad_datei(u, a);
    if (auto* f = fehler_von(d))
        return schlecht(f->text);
    const json& zeilen = mitglied(a, "zeilen");
    if (!zeilen.is_array())
        return schlecht("Feld „zeilen“ fehlt (Liste von Zeilen, z. B. [[\"Name\",\"Wert\"],[\"a\",\"1\"]]).");
    const GeleseneDatei& datei = std::get<GeleseneDatei>(d);
    return schritt_schreiben(
        u, datei.pfad,
        einfuegen::tabelle_einfuegen(datei.bytes, tabellen_zeilen(zeilen), wahltext(a, "nach_text")));
}

// Reads the document and then the picture named by `bild`.
Ergebnis<std::pair<GeleseneDatei, std::string>> mit_bild(const Werkzeugumgebung& u, const json& a) {
    auto d = pfad_datei(u, a);
    if (auto* f = fehler_von(d))
        return *f;
    const auto bild = text_argument(a, "bild");
    if (!bild)
        return Fehler{fehlt("bild")};
    auto b = datei_lesen(u, *bild);
    if (auto* f = fehler_von(b))
        return *f;
    return std::pair{std::move(std::get<GeleseneDatei>(d)), std::move(std::get<GeleseneDatei>(b).bytes)};
}

Ausfuehrung docx_bild(const Werkzeugumgebung& u, const json& a) {
    auto r = mit_bild(u, a);
    if (auto* f = fehler_von(r))
        return schlecht(f->text);
    const auto& [datei, bild] = std::get<std::pair<GeleseneDatei, std::string>>(r);
    return schritt_schreiben(
        u, datei.pfad,
        einfuegen::bild_einfuegen(datei.bytes, bild, wahltext(a, "nach_text"), zahl(a, "breite_cm")));
}

Ausfuehrung xlsx_bild(const Werkzeugumgebung& u, const json& a) {
    auto r = mit_bild(u, a);
    if (auto* f = fehler_von(r))
        return schlecht(f->text);
    const auto& [datei, bild] = std::get<std::pair<GeleseneDatei, std::string>>(r);
    const std::string zelle = wahltext(a, "zelle").value_or("A1");
    return schritt_schreiben(u, datei.pfad,
                             einfuegen::xlsx_bild(datei.bytes, nichtleer(a, "blatt"), bild, zelle));
}

Ausfuehrung xlsx_diagramm(const Werkzeugumgebung& u, const json& a) {
    auto d = pfad_datei(u, a);
    if (auto* f = fehler_von(d))
        return schlecht(f->text);
    const std::string art = wahltext(a, "art").value_or("saeule");
    const std::string zelle = wahltext(a, "ziel_zelle").value_or("E2");
    const auto blatt = nichtleer(a, "blatt");
    const auto bereich = text_argument(a, "bereich");
    if (!bereich)
        return schlecht(fehlt("bereich"));
    const std::string titel = wahltext(a, "titel").value_or("");
    const GeleseneDatei& datei = std::get<GeleseneDatei>(d);
    return schritt_schreiben(u, datei.pfad,
                             einfuegen::xlsx_diagramm(datei.bytes, blatt, *bereich, art, titel, zelle));
}

Ausfuehrung xlsx_schreiben(const Werkzeugumgebung& u, const json& a) {
    auto ziel = pfad_neu(u, a);
    if (auto* f = fehler_von(ziel))
        return schlecht(f->text);
    auto mappe = xlsx::tabelle_schreiben(a);
    if (auto* f = fehler_von(mappe))
        return schlecht(f->text);
    const auto& g = std::get<xlsx::Geschrieben>(mappe);
    return neu_geschrieben(u, std::get<fs::path>(ziel), g.bytes, g.zusammenfassung);
}

Ausfuehrung xlsx_zelle(const Werkzeugumgebung& u, const json& a) {
    const auto pfad = text_argument(a, "pfad");
    if (!pfad)
        return schlecht(fehlt("pfad"));
    const auto zelle = text_argument(a, "zelle");
    if (!zelle)
        return schlecht(fehlt("zelle"));
    auto r = datei_zelle_setzen(u, *pfad, wahltext(a, "blatt"), *zelle, zellwert_lesen(a));
    if (auto* f = fehler_von(r))
        return schlecht(f->text);
    const auto& g = std::get<ZelleGeaendert>(r);
    return gut(fmt::format("{}: Blatt {}, Zelle {} geändert.{}", *pfad, g.blatt, *zelle,
                           sicherung_hinweis(g.sicherung)));
}

Ausfuehrung pptx_neu(const Werkzeugumgebung& u, const json& a) {
    auto ziel = pfad_neu(u, a);
    if (auto* f = fehler_von(ziel))
        return schlecht(f->text);
    const auto folien = folien_aus_json(mitglied(a, "folien"));
    auto bytes = pptx_erstellen(folien);
    if (auto* f = fehler_von(bytes))
        return schlecht(f->text);
    return neu_geschrieben(u, std::get<fs::path>(ziel), std::get<std::string>(bytes),
                           fmt::format("{} Folien", folien.size()));
}

Ausfuehrung pptx_aendern(const Werkzeugumgebung& u, const json& a) {
    auto d = pfad_datei(u, a);
    if (auto* f = fehler_von(d))
        return schlecht(f->text);
    std::vector<json> schritte;
    if (const json& s = mitglied(a, "schritte"); s.is_array())
        schritte.assign(s.begin(), s.end());
    const GeleseneDatei& datei = std::get<GeleseneDatei>(d);
    return schritt_schreiben(u, datei.pfad, pptx::folien_aendern(datei.bytes, schritte));
}

Ausfuehrung lesen(const Werkzeugumgebung& u, const json& a) {
    auto d = pfad_datei(u, a);
    if (auto* f = fehler_von(d))
        return schlecht(f->text);
    const GeleseneDatei& datei = std::get<GeleseneDatei>(d);
    return weiter(lesen_werkzeug(datei.pfad, datei.bytes, a));
}

Ausfuehrung aufraeumen_vorschau(const Werkzeugumgebung& u, const json& a) {
    const std::string ordner = wahltext(a, "ordner").value_or("");
    const auto regel = text_argument(a, "regel");
    if (!regel)
        return schlecht(fehlt("regel"));
    std::optional<json> woerter;
    if (a.is_object())
        if (auto it = a.find("woerter"); it != a.end())
            woerter = *it;
    auto plan = aufraeumen::plan_erstellen(u, ordner, *regel, woerter);
    if (auto* f = fehler_von(plan))
        return schlecht(f->text);
    return gut(aufraeumen::vorschau_text(std::get<json>(plan)));
}

Ausfuehrung aufraeumen_ausfuehren(const Werkzeugumgebung& u, const json& a) {
    const auto id = text_argument(a, "id");
    if (!id)
        return schlecht(fehlt("id"));
    auto r = aufraeumen::ausfuehren(u, *id);
    if (auto* f = fehler_von(r))
        return schlecht(f->text);
    const json& plan = std::get<json>(r);
    const json& schritte = mitglied(plan, "schritte");
    const json& kennung = mitglied(plan, "id");
    return gut(fmt::format("Plan {} ausgeführt: {} Dateien verschoben. Rückgängig in der Datei-Ansicht.",
                           kennung.is_string() ? kennung.get<std::string>() : "",
                           schritte.is_array() ? schritte.size() : 0));
}

} // namespace

werkzeuge::Ausfuehrung werkzeug_ausfuehren(const werkzeuge::Werkzeugumgebung& u, std::string_view name,
                                           const json& argumente) {
    if (name == "buero_lesen")
        return lesen(u, argumente);
    if (name == "buero_pdf")
        return weiter(pdf_werkzeug(u, argumente));
    if (name == "buero_pdf_py")
        return weiter(pdf_py::ausfuehren(u, argumente));
    if (name == "buero_docx_erstellen")
        return docx_erstellen(u, argumente);
    if (name == "buero_docx_aendern")
        return docx_aendern(u, argumente);
    if (name == "buero_docx_tabelle")
        return docx_tabelle(u, argumente);
    if (name == "buero_docx_bild")
        return docx_bild(u, argumente);
    if (name == "buero_xlsx_schreiben")
        return xlsx_schreiben(u, argumente);
    if (name == "buero_xlsx_zelle")
        return xlsx_zelle(u, argumente);
    if (name == "buero_xlsx_diagramm")
        return xlsx_diagramm(u, argumente);
    if (name == "buero_xlsx_bild")
        return xlsx_bild(u, argumente);
    if (name == "buero_pptx_erstellen")
        return pptx_neu(u, argumente);
    if (name == "buero_pptx_aendern")
        return pptx_aendern(u, argumente);
    if (name == "buero_aufraeumen_vorschau")
        return aufraeumen_vorschau(u, argumente);
    if (name == "buero_aufraeumen_ausfuehren")
        return aufraeumen_ausfuehren(u, argumente);
    return schlecht(fmt::format("Werkzeug „{}“ gibt es nicht.", name));
}

} // namespace buero
