// The preview object of one office file: cells, text, pages, slides or a picture marker.
#include "buero/bereich.hpp"
#include "buero/datei.hpp"
#include "buero/docx.hpp"
#include "buero/pdf_objekte.hpp"
#include "buero/pptx.hpp"
#include "buero/unicode.hpp"
#include "buero/xlsx.hpp"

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

// Pages, tables and form values of a PDF: the page texts as the text reader of attachments reads
// them, so a preview and a model see the same words.
std::variant<json, std::string> pdf_vorschau(const std::string& bytes) {
    auto seiten = pdf_seiten_lesen(bytes);
    if (auto f = fehler_von(seiten))
        return f->text;
    return json{{"art", "seiten"},
                {"felder", pdf_felder_lesen(bytes)},
                {"seiten", std::move(std::get<std::vector<std::string>>(seiten))},
                {"tabellen", pdf::text_lesen(bytes)}};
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
