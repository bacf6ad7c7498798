// Rows of a table argument, the numbered sheet lines shown to the model and the series markup of
// a chart inserted into a worksheet.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "buero/buero.hpp"
#include "buero/ooxml.hpp"
#include "buero/xlsx.hpp"

namespace buero {

std::vector<std::vector<std::string>> tabellen_zeilen(const nlohmann::json& liste) {
    std::vector<std::vector<std::string>> aus;
    if (!liste.is_array())
        return aus;
    for (const auto& element : liste) {
        std::vector<std::string> zeile;
        if (element.is_array())
            for (const auto& wert : element)
                zeile.push_back(wert.is_null()     ? std::string()
                                : wert.is_string() ? wert.get<std::string>()
                                                   : wert.dump());
        aus.push_back(std::move(zeile));
    }
    return aus;
}

std::string blattzeilen_text(const std::vector<std::vector<std::string>>& zeilen, size_t ab,
                             size_t hoechstens) {
    std::string aus;
    for (size_t i = ab; i < zeilen.size() && i - ab < hoechstens; ++i) {
        if (!aus.empty())
            aus.push_back('\n');
        std::string zellen;
        for (size_t k = 0; k < zeilen[i].size(); ++k)
            zellen += (k ? " | " : "") + zeilen[i][k];
        aus += fmt::format("Zeile {}: | {} |", i + 1, zellen);
    }
    return aus;
}

std::string diagramm_reihe(const DiagrammKontext& k, size_t reihe, uint32_t spalte) {
    const std::string l = xlsx::spalten_buchstaben(spalte);
    const std::string name = fmt::format("{}!${}${}", k.blatt, l, k.kopfzeile + 1);
    const std::string werte =
        fmt::format("{}!${}${}:${}${}", k.blatt, l, k.kopfzeile + 2, l, k.letzte_zeile + 1);
    const std::string kategorien =
        k.kategorien
            ? fmt::format("<c:cat><c:strRef><c:f>{}</c:f></c:strRef></c:cat>", xml_maskieren(*k.kategorien))
            : std::string();
    return fmt::format(
        "<c:ser><c:idx val=\"{0}\"/><c:order val=\"{0}\"/><c:tx><c:strRef><c:f>{1}</c:f></c:strRef>"
        "</c:tx>{2}<c:val><c:numRef><c:f>{3}</c:f></c:numRef></c:val>{4}</c:ser>",
        reihe, xml_maskieren(name), kategorien, xml_maskieren(werte),
        k.art == "linie" ? "<c:smooth val=\"0\"/>" : "");
}

std::string diagramm_reihen(const DiagrammKontext& k, const std::vector<uint32_t>& spalten,
                            size_t erste_reihe, size_t hoechstens) {
    std::string aus;
    for (size_t i = 0; i < spalten.size() && i < hoechstens; ++i)
        aus += diagramm_reihe(k, erste_reihe + i, spalten[i]);
    return aus;
}

} // namespace buero
