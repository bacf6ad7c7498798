// Operations of the office tool: the PDF tool with its five actions, the change of one cell of a
// workbook or CSV file, and the small argument readers every office tool shares.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "buero/buero.hpp"
#include "buero/datei.hpp"
#include "buero/docx.hpp"
#include "buero/listen.hpp"
#include "buero/pdf_objekte.hpp"
#include "buero/unicode.hpp"
#include "lib/lib.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace buero {

namespace {

constexpr std::string_view AKTION_UNBEKANNT =
    "aktion „{}“ unbekannt (zusammenfuegen, teilen, formular, aus_markdown, aus_docx).";

// The source file named by `pfad`.
Ergebnis<GeleseneDatei> quelle_lesen(const werkzeuge::Werkzeugumgebung& u, const json& argumente) {
    const auto pfad = text_argument(argumente, "pfad");
    if (!pfad)
        return Fehler{"Feld „pfad“ fehlt."};
    return datei_lesen(u, *pfad);
}

// A given target, else the default.
Ergebnis<fs::path> ziel_oder(const werkzeuge::Werkzeugumgebung& u, const json& argumente,
                             const fs::path& sonst) {
    if (const auto ziel = text_argument(argumente, "ziel"))
        return pfad_ergebnis(u, *ziel);
    return sonst;
}

// Writes the document and phrases "{} geschrieben ({} Seiten…).{}".
Ergebnis<std::string> pdf_ablegen(const werkzeuge::Werkzeugumgebung& u, const fs::path& ziel,
                                  const std::string& pdf, std::string_view zusatz) {
    auto s = ergebnis_schreiben(u, ziel, pdf);
    if (auto* f = fehler_von(s))
        return *f;
    return fmt::format("{} geschrieben ({} Seiten{}).{}", anzeige_pfad(u, ziel), pdf_seitenzahl(pdf), zusatz,
                       sicherung_hinweis(std::get<std::optional<std::string>>(s)));
}

Ergebnis<std::string> zusammenfuegen(const werkzeuge::Werkzeugumgebung& u, const json& argumente) {
    const auto pfade = texte_lesen(argumente.is_object() ? argumente.value("dateien", json()) : json());
    std::vector<std::string> inhalte;
    for (const auto& p : pfade) {
        auto d = datei_lesen(u, p);
        if (auto* f = fehler_von(d))
            return *f;
        inhalte.push_back(std::move(std::get<GeleseneDatei>(d).bytes));
    }
    auto pdf = pdf::seiten_uebernehmen(inhalte);
    if (auto* f = fehler_von(pdf))
        return *f;
    auto ziel = ziel_pfad(u, argumente, "zusammen.pdf");
    if (auto* f = fehler_von(ziel))
        return *f;
    return pdf_ablegen(u, std::get<fs::path>(ziel), std::get<std::string>(pdf),
                       fmt::format(" aus {} PDFs", pfade.size()));
}

Ergebnis<std::string> teilen(const werkzeuge::Werkzeugumgebung& u, const json& argumente) {
    auto d = quelle_lesen(u, argumente);
    if (auto* f = fehler_von(d))
        return *f;
    const GeleseneDatei& quelle = std::get<GeleseneDatei>(d);
    auto teile = pdf_teilen(quelle.bytes, text_argument(argumente, "bereiche").value_or(""));
    if (auto* f = fehler_von(teile))
        return *f;
    const auto& pdfs = std::get<std::vector<std::string>>(teile);
    std::string muster;
    if (const auto m = text_argument(argumente, "ziel_muster")) {
        // Every part would land on the one file, leaving the others only as backups.
        if (pdfs.size() > 1 && m->find("{n}") == std::string::npos)
            return Fehler{"ziel_muster braucht {n}, wenn mehrere Bereiche geteilt werden."};
        muster = *m;
    } else {
        std::string stamm;
        const fs::path s = quelle.pfad.stem();
        if (!s.empty() && lib::utf8_gueltig(s.string()))
            stamm = s.string();
        muster = (stamm.empty() ? std::string("teil") : stamm) + "-teil-{n}.pdf";
    }
    std::string liste;
    for (size_t k = 0; k < pdfs.size(); ++k) {
        std::string name = muster;
        for (size_t pos = name.find("{n}"); pos != std::string::npos; pos = name.find("{n}", pos)) {
            const std::string zahl = std::to_string(k + 1);
            name.replace(pos, 3, zahl);
            pos += zahl.size();
        }
        auto ziel = pfad_ergebnis(u, name);
        if (auto* f = fehler_von(ziel))
            return *f;
        auto s = ergebnis_schreiben(u, std::get<fs::path>(ziel), pdfs[k]);
        if (auto* f = fehler_von(s))
            return *f;
        liste += fmt::format("{}{} ({} S.)", liste.empty() ? "" : ", ",
                             anzeige_pfad(u, std::get<fs::path>(ziel)), pdf_seitenzahl(pdfs[k]));
    }
    return fmt::format("Geteilt in {} Dateien: {}", pdfs.size(), liste);
}

Ergebnis<std::string> formular(const werkzeuge::Werkzeugumgebung& u, const json& argumente) {
    auto d = quelle_lesen(u, argumente);
    if (auto* f = fehler_von(d))
        return *f;
    const GeleseneDatei& quelle = std::get<GeleseneDatei>(d);
    json werte = json::object();
    if (argumente.is_object())
        if (auto it = argumente.find("werte"); it != argumente.end() && it->is_object())
            werte = *it;
    auto gefuellt = pdf_formular_fuellen(quelle.bytes, werte);
    if (auto* f = fehler_von(gefuellt))
        return *f;
    auto ziel = ziel_oder(u, argumente, quelle.pfad);
    if (auto* f = fehler_von(ziel))
        return *f;
    const PdfGefuellt& g = std::get<PdfGefuellt>(gefuellt);
    auto s = ergebnis_schreiben(u, std::get<fs::path>(ziel), g.bytes);
    if (auto* f = fehler_von(s))
        return *f;
    return fmt::format("{}: {} Feld(er) ausgefüllt.{}", anzeige_pfad(u, std::get<fs::path>(ziel)), g.anzahl,
                       sicherung_hinweis(std::get<std::optional<std::string>>(s)));
}

Ergebnis<std::string> aus_markdown(const werkzeuge::Werkzeugumgebung& u, const json& argumente) {
    const auto markdown = text_argument(argumente, "markdown");
    if (!markdown)
        return Fehler{"Feld „markdown“ fehlt."};
    const std::string pdf = pdf_aus_text(text_argument(argumente, "titel").value_or(""), *markdown, {});
    auto ziel = ziel_pfad(u, argumente, "dokument.pdf");
    if (auto* f = fehler_von(ziel))
        return *f;
    return pdf_ablegen(u, std::get<fs::path>(ziel), pdf, "");
}

Ergebnis<std::string> aus_docx(const werkzeuge::Werkzeugumgebung& u, const json& argumente) {
    auto d = quelle_lesen(u, argumente);
    if (auto* f = fehler_von(d))
        return *f;
    const GeleseneDatei& quelle = std::get<GeleseneDatei>(d);
    auto text = docx::lesen(quelle.bytes);
    if (auto* f = fehler_von(text))
        return *f;
    const std::string pdf = pdf_aus_text("", std::get<std::string>(text), {});
    fs::path neben = quelle.pfad;
    neben.replace_extension("pdf");
    auto ziel = ziel_oder(u, argumente, neben);
    if (auto* f = fehler_von(ziel))
        return *f;
    return pdf_ablegen(u, std::get<fs::path>(ziel), pdf, "");
}

} // namespace

Ergebnis<fs::path> pfad_ergebnis(const werkzeuge::Werkzeugumgebung& u, std::string_view pfad) {
    auto r = werkzeuge::pfad_aufloesen(u, pfad);
    if (auto* f = std::get_if<std::string>(&r))
        return Fehler{std::move(*f)};
    return std::move(std::get<fs::path>(r));
}

std::optional<std::string> text_argument(const json& argumente, std::string_view name) {
    if (!argumente.is_object())
        return std::nullopt;
    const auto it = argumente.find(name);
    if (it == argumente.end() || !it->is_string())
        return std::nullopt;
    const std::string& t = it->get_ref<const std::string&>();
    if (lib::trimmen_unicode(t).empty())
        return std::nullopt;
    return t;
}

Ergebnis<fs::path> ziel_pfad(const werkzeuge::Werkzeugumgebung& u, const json& argumente,
                             std::string_view standardname) {
    const auto ziel = text_argument(argumente, "ziel");
    return pfad_ergebnis(u, ziel ? std::string_view(*ziel) : standardname);
}

size_t pdf_seitenzahl(const std::string& pdf) {
    try {
        QPDF dokument;
        pdf::dokument_laden(dokument, pdf);
        return dokument.getAllPages().size();
    } catch (const std::exception&) {
        return 0;
    }
}

Ergebnis<std::string> pdf_werkzeug(const werkzeuge::Werkzeugumgebung& u, const json& argumente) {
    std::string aktion;
    if (argumente.is_object())
        if (auto it = argumente.find("aktion"); it != argumente.end() && it->is_string())
            aktion = it->get<std::string>();
    if (aktion == "zusammenfuegen")
        return zusammenfuegen(u, argumente);
    if (aktion == "teilen")
        return teilen(u, argumente);
    if (aktion == "formular")
        return formular(u, argumente);
    if (aktion == "aus_markdown")
        return aus_markdown(u, argumente);
    if (aktion == "aus_docx")
        return aus_docx(u, argumente);
    return Fehler{fmt::format(fmt::runtime(AKTION_UNBEKANNT), aktion)};
}

json zellwert_lesen(const json& argumente) {
    if (!argumente.is_object())
        return nullptr;
    const auto it = argumente.find("wert");
    return it == argumente.end() ? json(nullptr) : *it;
}

Ergebnis<ZelleGeaendert> datei_zelle_setzen(const werkzeuge::Werkzeugumgebung& u, std::string_view pfad,
                                            const std::optional<std::string>& blatt, const std::string& zelle,
                                            const json& wert) {
    auto d = datei_lesen(u, pfad);
    if (auto* f = fehler_von(d))
        return *f;
    const GeleseneDatei& datei = std::get<GeleseneDatei>(d);
    const std::string endung = datei_endung(datei.pfad.filename().string());
    std::string bytes;
    std::string blattname;
    if (endung == "xlsx" || endung == "xlsm") {
        auto r = xlsx::zelle_setzen(datei.bytes, blatt, zelle, wert);
        if (auto* f = fehler_von(r))
            return *f;
        auto& g = std::get<xlsx::ZelleGesetzt>(r);
        bytes = std::move(g.bytes);
        blattname = std::move(g.blatt);
    } else if (endung == "csv") {
        const std::string text = utf8_text(code_punkte(datei.bytes));
        const char trenner = csv_trenner(text);
        auto zeilen = csv_lesen(text);
        const auto z = xlsx::zellbezug_lesen(zelle);
        if (!z)
            return Fehler{fmt::format("Zelle „{}“ ungültig (z. B. B2).", zelle)};
        if (zeilen.size() <= z->zeile)
            zeilen.resize(z->zeile + 1);
        auto& zeile = zeilen[z->zeile];
        if (zeile.size() <= z->spalte)
            zeile.resize(z->spalte + 1);
        zeile[z->spalte] = wert.is_null()     ? std::string()
                           : wert.is_string() ? wert.get<std::string>()
                                              : wert.dump(-1, ' ', false, json::error_handler_t::replace);
        bytes = csv_schreiben(zeilen, trenner);
        blattname = "CSV";
    } else {
        return Fehler{fmt::format("Zellen ändern geht nur in xlsx und csv (nicht „{}“).", endung)};
    }
    auto s = ergebnis_schreiben(u, datei.pfad, bytes);
    if (auto* f = fehler_von(s))
        return *f;
    return ZelleGeaendert{std::move(blattname), std::move(std::get<std::optional<std::string>>(s))};
}

} // namespace buero
