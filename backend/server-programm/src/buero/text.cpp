// The text of office files for language models: workbooks, CSV, Word, presentations and PDF files
// laid out as plain text, tables as "| a | b |" lines of at most 500 rows.
#include <cctype>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "buero/buero.hpp"
#include "buero/docx.hpp"
#include "buero/pdf_objekte.hpp"
#include "buero/pptx.hpp"
#include "buero/unicode.hpp"
#include "lib/lib.hpp"

using nlohmann::json;

namespace buero {

namespace {

constexpr size_t TABELLE_MAX_ZEILEN = 500;
constexpr auto PDF_ZEIT = std::chrono::seconds(60);
constexpr size_t PDF_AUSGABE_MAX = 64u << 20;

// The sheet's rows when "zeilen" is an array of arrays of strings; any other shape gives none.
std::vector<std::vector<std::string>> blatt_zeilen(const json& blatt) {
    std::vector<std::vector<std::string>> aus;
    const auto it = blatt.find("zeilen");
    if (it == blatt.end() || !it->is_array())
        return aus;
    for (const auto& zeile : *it) {
        if (!zeile.is_array())
            return {};
        std::vector<std::string> zellen;
        for (const auto& z : zeile) {
            if (!z.is_string())
                return {};
            zellen.push_back(z.get<std::string>());
        }
        aus.push_back(std::move(zellen));
    }
    return aus;
}

// The rows as bar lines; beyond `grenze` rows a last line says how many were left out and how to
// ask for them.
std::string tabellen_text(const std::vector<std::vector<std::string>>& zeilen, size_t grenze) {
    std::string aus;
    for (size_t i = 0; i < zeilen.size() && i < grenze; ++i) {
        if (i)
            aus.push_back('\n');
        aus += "| ";
        for (size_t k = 0; k < zeilen[i].size(); ++k)
            aus += (k ? " | " : "") + zeilen[i][k];
        aus += " |";
    }
    if (zeilen.size() > grenze)
        aus += fmt::format("\n… {} weitere Zeilen (zeilen={}-{})", zeilen.size() - grenze, grenze + 1,
                           zeilen.size());
    return aus;
}

std::string text_member(const json& o, const char* name) {
    const auto it = o.find(name);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Ergebnis<std::string> mappe_text(std::string_view inhalt, size_t grenze) {
    auto r = xlsx::lesen(inhalt);
    if (auto* f = fehler_von(r))
        return *f;
    const json& mappe = std::get<json>(r);
    std::string aus;
    if (!mappe.is_array())
        return aus;
    for (const auto& blatt : mappe) {
        if (!blatt.is_object()) {
            aus += "## Blatt \n\n";
            continue;
        }
        aus += fmt::format("## Blatt {}\n{}\n", text_member(blatt, "name"),
                           tabellen_text(blatt_zeilen(blatt), grenze));
        const auto f = blatt.find("formeln");
        if (f != blatt.end() && f->is_object() && !f->empty()) {
            std::string liste;
            for (const auto& [zelle, formel] : f->items())
                liste += fmt::format("{}{} = {}", liste.empty() ? "" : ", ", zelle,
                                     formel.is_string() ? formel.get<std::string>() : std::string());
            aus += "Formeln: " + liste + "\n";
        }
    }
    return aus;
}

Ergebnis<std::string> folien_text(std::string_view inhalt) {
    auto r = pptx::lesen(inhalt);
    if (auto* f = fehler_von(r))
        return *f;
    const json& folien = std::get<json>(r);
    std::string aus;
    if (!folien.is_array())
        return aus;
    bool erste = true;
    for (const auto& folie : folien) {
        if (!erste)
            aus += "\n\n";
        erste = false;
        const json nr = folie.is_object() ? folie.value("nr", json()) : json();
        aus += fmt::format("Folie {}: {}\n", nr.dump(), folie.is_object() ? text_member(folie, "titel") : "");
        if (!folie.is_object())
            continue;
        const auto t = folie.find("texte");
        if (t == folie.end() || !t->is_array())
            continue;
        bool erster = true;
        for (const auto& text : *t) {
            aus += fmt::format("{}- {}", erster ? "" : "\n", text.is_string() ? text.get<std::string>() : "");
            erster = false;
        }
    }
    return aus;
}

Ergebnis<std::string> pdf_volltext(const std::string& inhalt, size_t grenze) {
    auto seiten = pdf_seiten_lesen(inhalt);
    if (auto* f = fehler_von(seiten))
        return *f;
    const auto& texte = std::get<std::vector<std::string>>(seiten);
    const auto tabellen = pdf::text_lesen(inhalt);
    std::string aus;
    for (size_t i = 0; i < texte.size(); ++i) {
        const size_t n = i + 1;
        aus += fmt::format("--- Seite {} ---\n{}\n", n, lib::trimmen_unicode(texte[i]));
        std::vector<pdf::Tabelle> seite;
        if (i < tabellen.size() && !tabellen[i].empty())
            seite = tabellen[i];
        else
            seite = pdf::text_glaetten(texte[i]);
        for (size_t k = 0; k < seite.size(); ++k)
            aus += fmt::format("Tabelle {} auf Seite {}:\n{}\n", k + 1, n, tabellen_text(seite[k], grenze));
    }
    const json felder = pdf_felder_lesen(inhalt);
    if (!felder.empty())
        aus += "Formularfelder: " + felder.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    return aus;
}

} // namespace

std::string datei_endung(std::string_view name) {
    const size_t schraeg = name.find_last_of("/\\");
    std::string_view teil = schraeg == std::string_view::npos ? name : name.substr(schraeg + 1);
    if (teil == "..")
        return {};
    const size_t punkt = teil.rfind('.');
    if (punkt == std::string_view::npos || punkt == 0)
        return {};
    const std::string_view endung = teil.substr(punkt + 1);
    if (!lib::utf8_gueltig(endung))
        return {};
    return lib::klein_unicode(endung);
}

std::string zeilen_als_text(const std::vector<std::vector<std::string>>& zeilen) {
    return tabellen_text(zeilen, TABELLE_MAX_ZEILEN);
}

Ergebnis<std::vector<std::string>> pdf_seiten_lesen(const std::string& inhalt) {
    // The extractor runs as a child: a malformed document that crashes it ends only the child, and
    // the time and output limits keep a hostile one from holding the caller.
    lib::ProzessAuftrag auftrag;
    auftrag.programm = "pdftotext";
    auftrag.argumente = {"-enc", "UTF-8", "-", "-"};
    auftrag.umgebung = lib::umgebung_uebernehmen({"PATH", "LANG", "LC_ALL", "HOME", "TMPDIR"});
    auftrag.eingabe = inhalt;
    auftrag.zeitlimit = PDF_ZEIT;
    auftrag.zeile_max = PDF_AUSGABE_MAX;
    std::string aus;
    bool zu_lang = false;
    auto zeile = [&](std::string_view z) {
        if (aus.size() + z.size() + 1 > PDF_AUSGABE_MAX) {
            zu_lang = true;
            return false;
        }
        aus.append(z);
        aus.push_back('\n');
        return true;
    };
    auto r = lib::prozess_ausfuehren(auftrag, zeile, {});
    if (r.ende == lib::ProzessEnde::nicht_gestartet)
        return Fehler{fmt::format("PDF nicht lesbar: {}", r.fehler)};
    if (r.ende == lib::ProzessEnde::zeitlimit)
        return Fehler{"PDF nicht lesbar: Zeitlimit (60 s)"};
    if (r.signal != 0)
        return Fehler{"PDF nicht lesbar: Aufbau unbekannt"};
    if (r.exit_code != 0) {
        // The last message of the extractor says why; earlier ones are warnings it read past.
        std::string grund = lib::trimmen_unicode(r.fehlerausgabe);
        if (const size_t nl = grund.rfind('\n'); nl != std::string::npos)
            grund = lib::trimmen_unicode(grund.substr(nl + 1));
        if (grund.empty())
            grund = fmt::format("Fehlercode {}", r.exit_code);
        return Fehler{fmt::format("PDF nicht lesbar: {}", grund)};
    }
    if (zu_lang || r.zeile_zu_lang)
        return Fehler{"PDF nicht lesbar: Text zu groß"};
    // Every page ends with a form feed; what follows the last one is no page.
    std::vector<std::string> seiten;
    size_t pos = 0;
    for (size_t ff = aus.find('\f'); ff != std::string::npos; ff = aus.find('\f', pos)) {
        seiten.push_back(aus.substr(pos, ff - pos));
        pos = ff + 1;
    }
    if (seiten.empty() && !lib::trimmen_unicode(aus).empty())
        seiten.push_back(aus);
    return seiten;
}

json pdf_felder_lesen(const std::string& inhalt) {
    json aus = json::object();
    try {
        QPDF dokument;
        pdf::dokument_laden(dokument, inhalt);
        for (const auto& feld : pdf::felder_sammeln(dokument)) {
            std::string wert;
            auto o = dokument.getObject(static_cast<int>(feld.nummer), feld.generation);
            if (o.isDictionary() && o.hasKey("/V"))
                wert = pdf::objekt_text(o.getKey("/V"));
            aus[feld.name] = std::move(wert);
        }
    } catch (const std::exception&) {
        return json::object();
    }
    return aus;
}

DateiText datei_als_text(std::string_view name, std::string_view inhalt, size_t grenze) {
    const std::string endung = datei_endung(name);
    Ergebnis<std::string> r = std::string();
    if (endung == "xls" || endung == "ods" || endung == "xlsx" || endung == "xlsm")
        r = mappe_text(inhalt, grenze);
    else if (endung == "csv")
        r = tabellen_text(csv_lesen(utf8_text(code_punkte(inhalt))), grenze);
    else if (endung == "docx")
        r = docx::lesen(inhalt);
    else if (endung == "pptx")
        r = folien_text(inhalt);
    else if (endung == "pdf")
        r = pdf_volltext(std::string(inhalt), grenze);
    else
        return {{},
                fmt::format("buero_lesen kann xlsx, csv, docx, pptx und pdf (nicht „{}“). Für Text-Dateien "
                            "`lesen` nutzen.",
                            endung)};
    if (auto* f = fehler_von(r))
        return {{}, f->text};
    return {std::move(std::get<std::string>(r)), std::nullopt};
}

} // namespace buero
