// New workbooks from a JSON sheet description through libxlsxwriter: typed cells, formulas with
// results of the own evaluator, formats, column widths and one chart per sheet.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <xlsxwriter.h>

#include "buero/buero.hpp"
#include "buero/unicode.hpp"
#include "lib/lib.hpp"

namespace buero::xlsx {

namespace {

using nlohmann::json;

// Functions added to the format after its first version; a workbook names them with "_xlfn."
// (the array functions with "_xlfn._xlws.") or spreadsheet programs show #NAME?.
const std::set<std::string, std::less<>> neue_funktionen = {"ACOT",
                                                            "ACOTH",
                                                            "AGGREGATE",
                                                            "ARABIC",
                                                            "BASE",
                                                            "BETA.DIST",
                                                            "BETA.INV",
                                                            "BINOM.DIST",
                                                            "BINOM.DIST.RANGE",
                                                            "BINOM.INV",
                                                            "BITAND",
                                                            "BITLSHIFT",
                                                            "BITOR",
                                                            "BITRSHIFT",
                                                            "BITXOR",
                                                            "CEILING.MATH",
                                                            "CEILING.PRECISE",
                                                            "CHISQ.DIST",
                                                            "CHISQ.DIST.RT",
                                                            "CHISQ.INV",
                                                            "CHISQ.INV.RT",
                                                            "CHISQ.TEST",
                                                            "COMBINA",
                                                            "CONCAT",
                                                            "CONFIDENCE.NORM",
                                                            "CONFIDENCE.T",
                                                            "COT",
                                                            "COTH",
                                                            "COVARIANCE.P",
                                                            "COVARIANCE.S",
                                                            "CSC",
                                                            "CSCH",
                                                            "DAYS",
                                                            "DECIMAL",
                                                            "ERF.PRECISE",
                                                            "ERFC.PRECISE",
                                                            "EXPON.DIST",
                                                            "F.DIST",
                                                            "F.DIST.RT",
                                                            "F.INV",
                                                            "F.INV.RT",
                                                            "F.TEST",
                                                            "FILTERXML",
                                                            "FLOOR.MATH",
                                                            "FLOOR.PRECISE",
                                                            "FORECAST.LINEAR",
                                                            "FORMULATEXT",
                                                            "GAMMA",
                                                            "GAMMA.DIST",
                                                            "GAMMA.INV",
                                                            "GAMMALN.PRECISE",
                                                            "GAUSS",
                                                            "HYPGEOM.DIST",
                                                            "IFNA",
                                                            "IFS",
                                                            "IMCOSH",
                                                            "IMCOT",
                                                            "IMCSC",
                                                            "IMCSCH",
                                                            "IMSEC",
                                                            "IMSECH",
                                                            "IMSINH",
                                                            "IMTAN",
                                                            "ISFORMULA",
                                                            "ISOWEEKNUM",
                                                            "LAMBDA",
                                                            "LET",
                                                            "LOGNORM.DIST",
                                                            "LOGNORM.INV",
                                                            "MAXIFS",
                                                            "MINIFS",
                                                            "MODE.MULT",
                                                            "MODE.SNGL",
                                                            "MUNIT",
                                                            "NEGBINOM.DIST",
                                                            "NORM.DIST",
                                                            "NORM.INV",
                                                            "NORM.S.DIST",
                                                            "NORM.S.INV",
                                                            "NUMBERVALUE",
                                                            "PDURATION",
                                                            "PERCENTILE.EXC",
                                                            "PERCENTILE.INC",
                                                            "PERCENTRANK.EXC",
                                                            "PERCENTRANK.INC",
                                                            "PERMUTATIONA",
                                                            "PHI",
                                                            "POISSON.DIST",
                                                            "QUARTILE.EXC",
                                                            "QUARTILE.INC",
                                                            "QUERYSTRING",
                                                            "RANDARRAY",
                                                            "RANK.AVG",
                                                            "RANK.EQ",
                                                            "RRI",
                                                            "SEC",
                                                            "SECH",
                                                            "SEQUENCE",
                                                            "SHEET",
                                                            "SHEETS",
                                                            "SKEW.P",
                                                            "SORTBY",
                                                            "STDEV.P",
                                                            "STDEV.S",
                                                            "SWITCH",
                                                            "T.DIST",
                                                            "T.DIST.2T",
                                                            "T.DIST.RT",
                                                            "T.INV",
                                                            "T.INV.2T",
                                                            "T.TEST",
                                                            "TEXTJOIN",
                                                            "UNICHAR",
                                                            "UNICODE",
                                                            "UNIQUE",
                                                            "VAR.P",
                                                            "VAR.S",
                                                            "WEBSERVICE",
                                                            "WEIBULL.DIST",
                                                            "XLOOKUP",
                                                            "XMATCH",
                                                            "XOR",
                                                            "Z.TEST"};
const std::set<std::string, std::less<>> arbeitsblatt_funktionen = {"FILTER", "SORT"};

bool namenszeichen(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_';
}

// The prefixes in front of every newer function name outside text literals.
std::string zukunft_praefixe(const std::string& formel) {
    if (formel.find("_xlfn.") != std::string::npos)
        return formel;
    std::string aus;
    bool zitat = false;
    for (size_t i = 0; i < formel.size();) {
        const char c = formel[i];
        if (c == '"') {
            zitat = !zitat;
            aus.push_back(c);
            ++i;
            continue;
        }
        if (zitat || !namenszeichen(c) || (i > 0 && namenszeichen(formel[i - 1]))) {
            aus.push_back(c);
            ++i;
            continue;
        }
        size_t ende = i;
        while (ende < formel.size() && namenszeichen(formel[ende]))
            ++ende;
        std::string name = formel.substr(i, ende - i);
        if (ende < formel.size() && formel[ende] == '(') {
            std::string gross;
            for (char z : name)
                gross.push_back(static_cast<char>(z >= 'a' && z <= 'z' ? z - 'a' + 'A' : z));
            if (arbeitsblatt_funktionen.contains(gross))
                aus += "_xlfn._xlws.";
            else if (neue_funktionen.contains(gross))
                aus += "_xlfn.";
        }
        aus += name;
        i = ende;
    }
    return aus;
}

// The writer's texts for the sheet names it refuses.
std::string blattname_fehler(lxw_error e, const std::string& name) {
    switch (e) {
    case LXW_ERROR_SHEETNAME_LENGTH_EXCEEDED:
        return fmt::format("Worksheet name '{}' exceeds Excel's limit of 31 characters.", name);
    case LXW_ERROR_INVALID_SHEETNAME_CHARACTER:
        return fmt::format("Worksheet name '{}' cannot contain invalid characters: '[ ] : * ? / \\'.", name);
    case LXW_ERROR_SHEETNAME_START_END_APOSTROPHE:
        return fmt::format("Worksheet name '{}' cannot start or end with an apostrophe.", name);
    default:
        return lxw_strerror(e);
    }
}

std::string zellen_fehler(lxw_error e) {
    switch (e) {
    case LXW_ERROR_WORKSHEET_INDEX_OUT_OF_RANGE:
        return "Row or column exceeds Excel's allowed limits (1,048,576 x 16,384).";
    case LXW_ERROR_MAX_STRING_LENGTH_EXCEEDED:
        return "String exceeds Excel's limit of 32,767 characters.";
    default:
        return lxw_strerror(e);
    }
}

const json* inhalt_von(const json& zelle) {
    if (zelle.is_object()) {
        if (auto it = zelle.find("formel"); it != zelle.end())
            return &*it;
        if (auto it = zelle.find("wert"); it != zelle.end())
            return &*it;
    }
    return &zelle;
}

std::string blatt_name(const json& blatt, size_t n) {
    if (blatt.is_object())
        if (auto it = blatt.find("name"); it != blatt.end() && it->is_string()) {
            std::string t = lib::trimmen_unicode(it->get<std::string>());
            if (!t.empty())
                return t;
        }
    return fmt::format("Blatt{}", n);
}

const json& zeilen_von(const json& blatt) {
    static const json leer = json::array();
    if (!blatt.is_object())
        return leer;
    auto it = blatt.find("zeilen");
    return it != blatt.end() && it->is_array() ? *it : leer;
}

std::optional<std::string> format_code(const json& zelle) {
    if (!zelle.is_object())
        return std::nullopt;
    auto it = zelle.find("format");
    if (it == zelle.end() || !it->is_string())
        return std::nullopt;
    const std::string f = it->get<std::string>();
    if (f == "zahl")
        return "#,##0.00";
    if (f == "euro")
        return "#,##0.00 \"€\"";
    if (f == "datum")
        return "dd.mm.yyyy";
    if (f == "prozent")
        return "0.0%";
    return f;
}

std::optional<uint32_t> farbe_von(const json& zelle, const char* schluessel) {
    if (!zelle.is_object())
        return std::nullopt;
    auto it = zelle.find(schluessel);
    if (it == zelle.end() || !it->is_string())
        return std::nullopt;
    return farbe_lesen(it->get<std::string>());
}

struct Blatt {
    std::string name;
    const json* beschreibung;
};

struct Schreiber {
    lxw_workbook* buch;
    const Zellwerte& werte;
    size_t formeln = 0;

    std::optional<std::string> zelle_schreiben(lxw_worksheet* ws, const std::string& blatt, uint32_t i,
                                               uint32_t j, const json& zelle, bool kopf_fett) {
        const json& inhalt = *inhalt_von(zelle);
        if (inhalt.is_null())
            return std::nullopt;
        lxw_format* f = workbook_add_format(buch);
        const bool fett = i == 0 ? kopf_fett : zelle.is_object() && zelle.value("fett", json()) == json(true);
        if (fett)
            format_set_bold(f);
        if (auto c = farbe_von(zelle, "farbe"))
            format_set_font_color(f, *c);
        if (auto c = farbe_von(zelle, "hintergrund")) {
            format_set_pattern(f, LXW_PATTERN_SOLID);
            format_set_bg_color(f, *c);
        }
        const auto code = format_code(zelle);
        if (code && !code->empty())
            format_set_num_format(f, code->c_str());
        lxw_error e = LXW_NO_ERROR;
        if (inhalt.is_boolean()) {
            e = worksheet_write_boolean(ws, i, static_cast<lxw_col_t>(j), inhalt.get<bool>(), f);
        } else if (inhalt.is_number()) {
            e = worksheet_write_number(ws, i, static_cast<lxw_col_t>(j), inhalt.get<double>(), f);
        } else if (inhalt.is_string()) {
            const std::string t = inhalt.get<std::string>();
            if (!t.empty() && t.front() == '=') {
                const std::string formel = "=" + zukunft_praefixe(formel_uebersetzen(t));
                auto v = werte.finden(blatt, i, j);
                // The cached result is the number text read back; without one the cell holds an
                // empty text result until a spreadsheet program calculates it.
                e = v ? worksheet_write_formula_num(ws, i, static_cast<lxw_col_t>(j), formel.c_str(), f,
                                                    std::stod(zahl_text(*v)))
                      : worksheet_write_formula_str(ws, i, static_cast<lxw_col_t>(j), formel.c_str(), f, "");
                if (e == LXW_NO_ERROR)
                    ++formeln;
            } else if (auto d = datum_lesen(t)) {
                if (!code)
                    format_set_num_format(f, "dd.mm.yyyy");
                e = worksheet_write_number(ws, i, static_cast<lxw_col_t>(j), datum_serial(*d), f);
            } else if (t.empty()) {
                e = worksheet_write_blank(ws, i, static_cast<lxw_col_t>(j), f);
            } else {
                e = worksheet_write_string(ws, i, static_cast<lxw_col_t>(j), t.c_str(), f);
            }
        } else {
            e = worksheet_write_string(ws, i, static_cast<lxw_col_t>(j), inhalt.dump().c_str(), f);
        }
        if (e != LXW_NO_ERROR)
            return fmt::format("Zelle {}: {}", zellname(i, j), zellen_fehler(e));
        return std::nullopt;
    }

    std::optional<std::string> diagramm(lxw_worksheet* ws, const std::string& blatt, const json& d) {
        uint8_t art = LXW_CHART_COLUMN;
        if (auto it = d.find("art"); it != d.end() && it->is_string()) {
            const std::string a = it->get<std::string>();
            art = a == "balken"                  ? LXW_CHART_BAR
                  : a == "linie"                 ? LXW_CHART_LINE
                  : a == "torte" || a == "kreis" ? LXW_CHART_PIE
                                                 : LXW_CHART_COLUMN;
        }
        auto werte_it = d.find("werte");
        if (werte_it == d.end() || !werte_it->is_string())
            return "Diagramm: „werte“ fehlt (z. B. B2:B4)";
        auto werte_ref = diagramm_bereich(blatt, werte_it->get<std::string>());
        if (!werte_ref)
            return "Diagramm: Bereich ungültig";
        std::optional<std::string> kategorien;
        if (auto it = d.find("kategorien"); it != d.end() && it->is_string()) {
            kategorien = diagramm_bereich(blatt, it->get<std::string>());
            if (!kategorien)
                return "Diagramm: Bereich ungültig";
        }
        lxw_chart* chart = workbook_add_chart(buch, art);
        lxw_chart_series* reihe =
            chart_add_series(chart, kategorien ? kategorien->c_str() : nullptr, werte_ref->c_str());
        if (auto it = d.find("reihe"); it != d.end() && it->is_string())
            chart_series_set_name(reihe, it->get<std::string>().c_str());
        if (auto it = d.find("titel"); it != d.end() && it->is_string())
            chart_title_set_name(chart, it->get<std::string>().c_str());
        Zelle ort{1, 4};
        if (auto it = d.find("zelle"); it != d.end() && it->is_string())
            if (auto z = zellbezug_lesen(it->get<std::string>()))
                ort = *z;
        lxw_error e = worksheet_insert_chart(ws, ort.zeile, static_cast<lxw_col_t>(ort.spalte), chart);
        if (e != LXW_NO_ERROR)
            return std::string(lxw_strerror(e));
        return std::nullopt;
    }
};

} // namespace

std::optional<std::string> diagramm_bereich(const std::string& blatt, std::string_view bereich) {
    const size_t dp = bereich.find(':');
    auto a = zellbezug_lesen(bereich.substr(0, dp));
    auto b = zellbezug_lesen(dp == std::string_view::npos ? bereich : bereich.substr(dp + 1));
    if (!a || !b)
        return std::nullopt;
    std::string name;
    for (char c : blatt) {
        name.push_back(c);
        if (c == '\'')
            name.push_back('\'');
    }
    return fmt::format("='{}'!${}${}:${}${}", name, spalten_buchstaben(a->spalte), a->zeile + 1,
                       spalten_buchstaben(b->spalte), b->zeile + 1);
}

Ergebnis<Geschrieben> tabelle_schreiben(const json& beschreibung) {
    const json* blaetter_json = beschreibung.is_object() && beschreibung.contains("blaetter")
                                    ? &beschreibung.at("blaetter")
                                    : nullptr;
    if (!blaetter_json || !blaetter_json->is_array() || blaetter_json->empty())
        return Fehler{"Feld „blaetter“ fehlt (mindestens ein Blatt)."};

    // Names and known values first, so that formulas can be given cached results.
    std::vector<Blatt> blaetter;
    Zellwerte werte;
    struct Formel {
        std::string blatt;
        uint32_t i, j;
        std::string text;
    };
    std::vector<Formel> formeln;
    for (size_t n = 0; n < blaetter_json->size(); ++n) {
        const json& b = (*blaetter_json)[n];
        blaetter.push_back({blatt_name(b, n + 1), &b});
        const auto& zeilen = zeilen_von(b);
        for (size_t i = 0; i < zeilen.size() && i <= UINT32_MAX; ++i) {
            if (!zeilen[i].is_array())
                continue;
            for (size_t j = 0; j < zeilen[i].size() && j <= UINT32_MAX; ++j) {
                const json& zelle = zeilen[i][j];
                const json* wert = &zelle;
                if (zelle.is_object()) {
                    auto it = zelle.find("wert");
                    wert = it != zelle.end() ? &*it : nullptr;
                }
                const auto ii = static_cast<uint32_t>(i), jj = static_cast<uint32_t>(j);
                if (wert && wert->is_number())
                    werte.setzen(blaetter.back().name, ii, jj, wert->get<double>());
                else if (wert && wert->is_string())
                    if (auto d = datum_lesen(wert->get<std::string>()))
                        werte.setzen(blaetter.back().name, ii, jj, datum_serial(*d));
                const json& inhalt = *inhalt_von(zelle);
                if (inhalt.is_string()) {
                    const std::string t = inhalt.get<std::string>();
                    if (!t.empty() && t.front() == '=') {
                        formeln.push_back({blaetter.back().name, ii, jj, t});
                        werte.offen_setzen(blaetter.back().name, ii, jj);
                    }
                }
            }
        }
    }
    for (int runde = 0; runde < 4; ++runde)
        for (const auto& f : formeln)
            if (auto v = formel_auswerten(f.text, f.blatt, werte))
                werte.setzen(f.blatt, f.i, f.j, *v);

    // The writer insists on a file; it lives in a private folder only for this call.
    PrivatOrdner ordner;
    if (ordner.pfad().empty())
        return Fehler{fmt::format("Arbeitsordner: {}", std::strerror(errno))};
    const std::string datei = ordner.pfad() + "/mappe.xlsx";
    lxw_workbook_options optionen{0, const_cast<char*>(ordner.pfad().c_str()), 0};
    lxw_workbook* buch = workbook_new_opt(datei.c_str(), &optionen);
    if (!buch)
        return Fehler{"Arbeitsmappe nicht anlegbar"};
    Schreiber schreiber{buch, werte};
    std::optional<std::string> fehler;
    std::optional<std::string> doppelt; // found when the workbook is saved
    std::vector<std::string> klein;
    for (size_t n = 0; n < blaetter.size() && !fehler; ++n) {
        const auto& blatt = blaetter[n];
        const std::string name_klein = lib::klein_unicode(blatt.name);
        lxw_worksheet* ws = nullptr;
        if (std::find(klein.begin(), klein.end(), name_klein) != klein.end()) {
            if (!doppelt)
                doppelt =
                    fmt::format("Worksheet name '{}' has already been used in this workbook.", name_klein);
            ws = workbook_add_worksheet(buch, nullptr);
        } else {
            const lxw_error e = workbook_validate_sheet_name(buch, blatt.name.c_str());
            if (e != LXW_NO_ERROR) {
                fehler = fmt::format("Blattname „{}“: {}", blatt.name, blattname_fehler(e, blatt.name));
                break;
            }
            ws = workbook_add_worksheet(buch, blatt.name.c_str());
        }
        klein.push_back(name_klein);
        const json& b = *blatt.beschreibung;
        bool kopf_fett = true;
        if (b.is_object())
            if (auto it = b.find("kopf_fett"); it != b.end() && it->is_boolean())
                kopf_fett = it->get<bool>();
        const auto& zeilen = zeilen_von(b);
        for (size_t i = 0; i < zeilen.size() && !fehler; ++i) {
            if (!zeilen[i].is_array())
                continue;
            for (size_t j = 0; j < zeilen[i].size() && !fehler; ++j) {
                if (i > UINT32_MAX || j > UINT32_MAX) {
                    fehler = fmt::format("Zelle {}: {}",
                                         zellname(static_cast<uint32_t>(i), static_cast<uint32_t>(j)),
                                         zellen_fehler(LXW_ERROR_WORKSHEET_INDEX_OUT_OF_RANGE));
                    break;
                }
                fehler = schreiber.zelle_schreiben(ws, blatt.name, static_cast<uint32_t>(i),
                                                   static_cast<uint32_t>(j), zeilen[i][j], kopf_fett);
            }
        }
        if (fehler)
            break;
        if (b.is_object())
            if (auto it = b.find("spaltenbreiten"); it != b.end() && it->is_array())
                for (size_t k = 0; k < it->size() && !fehler; ++k)
                    if ((*it)[k].is_number()) {
                        const lxw_error e =
                            worksheet_set_column(ws, static_cast<lxw_col_t>(k), static_cast<lxw_col_t>(k),
                                                 (*it)[k].get<double>(), nullptr);
                        if (e != LXW_NO_ERROR)
                            fehler = zellen_fehler(e);
                    }
        if (!fehler && b.is_object())
            if (auto it = b.find("diagramm"); it != b.end() && it->is_object())
                fehler = schreiber.diagramm(ws, blatt.name, *it);
    }
    if (!fehler && doppelt)
        fehler = doppelt;
    const lxw_error schluss = workbook_close(buch);
    if (fehler)
        return Fehler{*fehler};
    if (schluss != LXW_NO_ERROR)
        return Fehler{lxw_strerror(schluss)};
    auto bytes = lib::datei_lesen(datei);
    if (!bytes)
        return Fehler{fmt::format("Kann {} nicht lesen", datei)};
    return Geschrieben{std::move(*bytes),
                       fmt::format("{} Blätter, {} Formeln", blaetter.size(), schreiber.formeln)};
}

} // namespace buero::xlsx
