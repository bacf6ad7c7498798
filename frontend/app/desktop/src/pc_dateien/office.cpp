// The text of office documents (OOXML and OpenDocument zip containers) for the content search.
#include "pc_dateien/pc_dateien.hpp"

#include "basis/basis.hpp"

#include <fstream>
#include <sstream>
#include <unicode/utf8.h>

namespace desktop::pc_dateien {

namespace {

void ersetzen(std::string& text, std::string_view von, std::string_view nach) {
    std::string aus;
    aus.reserve(text.size());
    size_t pos = 0;
    while (true) {
        const size_t treffer = text.find(von, pos);
        if (treffer == std::string::npos)
            break;
        aus.append(text, pos, treffer - pos).append(nach);
        pos = treffer + von.size();
    }
    aus.append(text, pos);
    text.swap(aus);
}

bool gueltiges_utf8(std::string_view t) {
    int32_t i = 0;
    const int32_t n = int32_t(t.size());
    while (i < n) {
        UChar32 c;
        U8_NEXT(reinterpret_cast<const uint8_t*>(t.data()), i, n, c);
        if (c < 0)
            return false;
    }
    return true;
}

bool gewaehlt(const std::string& endung, std::string_view name) {
    if (endung == "docx")
        return name == "word/document.xml";
    if (endung == "xlsx")
        return name == "xl/sharedStrings.xml";
    if (endung == "pptx")
        return name.starts_with("ppt/slides/slide") && name.ends_with(".xml");
    return name == "content.xml";
}

} // namespace

std::string xml_zu_text(std::string_view xml) {
    // The XML declaration and the line break after it are no content: without them the first
    // paragraph is the first line.
    if (xml.starts_with("<?xml")) {
        const size_t ende = xml.find("?>");
        if (ende != std::string_view::npos) {
            xml.remove_prefix(ende + 2);
            if (xml.starts_with("\r\n"))
                xml.remove_prefix(2);
            else if (xml.starts_with("\n"))
                xml.remove_prefix(1);
        }
    }
    std::string text(xml);
    for (const char* tag :
         {"</w:p>", "</a:p>", "</text:p>", "</text:h>", "</si>", "</row>", "</table:table-row>"})
        ersetzen(text, tag, std::string(tag) + "\n");
    std::string aus;
    aus.reserve(text.size() / 2);
    bool markup = false;
    for (char c : text) {
        if (markup) {
            if (c == '>')
                markup = false;
        } else if (c == '<') {
            markup = true;
        } else {
            aus.push_back(c);
        }
    }
    ersetzen(aus, "&lt;", "<");
    ersetzen(aus, "&gt;", ">");
    ersetzen(aus, "&quot;", "\"");
    ersetzen(aus, "&apos;", "'");
    ersetzen(aus, "&amp;", "&");
    return aus;
}

std::optional<std::string> office_text(const fs::path& pfad, const std::string& endung) {
    std::ifstream ein(pfad, std::ios::binary);
    if (!ein)
        return std::nullopt;
    std::stringstream inhalt;
    inhalt << ein.rdbuf();
    const std::string archiv = inhalt.str();
    std::string fehler;
    auto verzeichnis = basis::zip_verzeichnis(archiv, fehler);
    if (!verzeichnis)
        return std::nullopt;
    std::string text;
    for (const auto& eintrag : *verzeichnis) {
        // Encrypted entries cannot be opened without a password and are passed over.
        if (eintrag.flags & 1u)
            continue;
        if (!gewaehlt(endung, eintrag.roh_name))
            continue;
        auto daten = basis::zip_lesen(archiv, eintrag, 4194304, fehler);
        if (!daten || !gueltiges_utf8(*daten))
            return std::nullopt;
        text += xml_zu_text(*daten);
        text += '\n';
    }
    return text;
}

} // namespace desktop::pc_dateien
