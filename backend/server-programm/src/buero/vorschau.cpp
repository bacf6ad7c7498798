// The preview object of one office file: cells, text, pages, slides or a picture marker.
#include "buero/bereich.hpp"
#include "buero/datei.hpp"
#include "buero/docx.hpp"
#include "buero/pdf_objekte.hpp"
#include "buero/pptx.hpp"
#include "buero/unicode.hpp"
#include "buero/xlsx.hpp"

#include <qpdf/QPDFPageDocumentHelper.hh>

namespace fs = std::filesystem;
using nlohmann::json;

namespace buero {

namespace {

constexpr size_t TEXT_GRENZE = 2'000'000;

std::string als_utf8(std::string_view bytes) {
    std::string aus;
    aus.reserve(bytes.size());
    for (char32_t c : code_punkte(bytes))
        utf8_anhaengen(aus, c);
    return aus;
}

// Pages, tables and form values of a PDF; the pages come from the text the content streams draw.
std::variant<json, std::string> pdf_vorschau(const std::string& bytes) {
    json seiten = json::array(), felder = json::object();
    try {
        QPDF dokument;
        pdf::dokument_laden(dokument, bytes);
        for (auto& seite : QPDFPageDocumentHelper(dokument).getAllPages())
            (void)seite, seiten.push_back("");
        for (const auto& f : pdf::felder_sammeln(dokument)) {
            auto feld = dokument.getObject(static_cast<int>(f.nummer), f.generation);
            auto wert = feld.getKey("/V");
            felder[f.name] = pdf::objekt_text(wert);
        }
    } catch (const std::exception& e) {
        return std::string("PDF nicht lesbar: ") + e.what();
    }
    const auto tabellen = pdf::text_lesen(bytes);
    for (size_t i = 0; i < tabellen.size() && i < seiten.size(); ++i) {
        std::string text;
        for (const auto& t : tabellen[i])
            for (const auto& zeile : t) {
                std::string z;
                for (const auto& zelle : zeile)
                    z += (z.empty() ? "" : " ") + zelle;
                text += z + "\n";
            }
        seiten[i] = text;
    }
    return json{{"art", "seiten"}, {"felder", felder}, {"seiten", seiten}, {"tabellen", tabellen}};
}

} // namespace

std::variant<json, std::string> vorschau_bauen(const werkzeuge::Werkzeugumgebung& u, std::string_view pfad) {
    auto gelesen = datei_lesen(u, pfad);
    if (auto f = fehler_von(gelesen))
        return f->text;
    const auto& d = std::get<GeleseneDatei>(gelesen);
    const std::string ext = endung(d.pfad);
    json j;
    if (ext == "xlsx" || ext == "xlsm" || ext == "xls" || ext == "ods") {
        auto b = xlsx::lesen(d.bytes);
        if (auto f = fehler_von(b))
            return f->text;
        j = {{"art", "tabelle"},
             {"bearbeitbar", ext == "xlsx" || ext == "xlsm"},
             {"blaetter", std::get<json>(b)}};
    } else if (ext == "csv") {
        json blatt = {{"formeln", json::object()}, {"name", "CSV"}, {"zeilen", csv_lesen(als_utf8(d.bytes))}};
        j = {{"art", "tabelle"}, {"bearbeitbar", true}, {"blaetter", json::array({blatt})}};
    } else if (ext == "docx") {
        auto t = docx::lesen(d.bytes);
        if (auto f = fehler_von(t))
            return f->text;
        j = {{"art", "text"}, {"bearbeitbar", false}, {"format", "md"}, {"text", std::get<std::string>(t)}};
    } else if (ext == "pptx") {
        auto t = pptx::lesen(d.bytes);
        if (auto f = fehler_von(t))
            return f->text;
        j = {{"art", "folien"}, {"folien", std::get<json>(t)}};
    } else if (ext == "pdf") {
        auto v = pdf_vorschau(d.bytes);
        if (auto t = std::get_if<std::string>(&v))
            return *t;
        j = std::move(std::get<json>(v));
    } else if (ext == "png" || ext == "jpg" || ext == "jpeg" || ext == "gif" || ext == "webp") {
        j = {{"art", "bild"}};
    } else if (d.bytes.size() <= TEXT_GRENZE && d.bytes.find('\0') == std::string::npos) {
        j = {{"art", "text"},
             {"bearbeitbar", true},
             {"format", ext == "md" ? "md" : "roh"},
             {"text", als_utf8(d.bytes)}};
    } else {
        j = {{"art", "unbekannt"}};
    }
    j["name"] = d.pfad.filename().string();
    j["pfad"] = anzeige_pfad(u, d.pfad);
    j["groesse"] = d.bytes.size();
    return j;
}

} // namespace buero
