#pragma once
// Text functions over the XML parts of an office package. No XML tree: simple matchers for the
// regular XML that office programs write (no nesting count, comments or CDATA); every byte outside
// an edited piece stays as it was.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace re2 {
class RE2;
}

namespace buero::ooxml {

// Namespaces and the picture relationship type that Word and workbook parts share.
inline constexpr std::string_view NS_BEZIEHUNGEN =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
inline constexpr std::string_view NS_ZEICHNUNG = "http://schemas.openxmlformats.org/drawingml/2006/main";
inline constexpr std::string_view TYP_BILD =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/image";

// Byte offsets into a text: [anfang, ende).
struct Bereich {
    size_t anfang = 0;
    size_t ende = 0;
};
// What lies between an element's opening and closing tag, and that content decoded.
struct Inhalt {
    size_t anfang = 0;
    size_t ende = 0;
    std::string text;
};
// One package relationship, attribute values as written (entities not decoded).
struct Beziehung {
    std::string id;
    std::string ziel;
    std::string typ;
};

// The elements of one tag ("w:p", "a:p" …) in document order, opening to closing tag. A longer
// name ("w:pPr") is no match; self-closing elements are left out; the first closing tag ends an
// element (no nesting count).
std::vector<Bereich> elemente(std::string_view xml, std::string_view tag);
std::vector<Inhalt> elemente_innen(std::string_view xml, std::string_view tag);
// The first value of `name="…"` with a word boundary before the name, not decoded.
std::optional<std::string> attribut(std::string_view text, std::string_view name);
// The same, the empty text when missing.
std::string beziehung_attribut(std::string_view text, std::string_view name);
// Every <Relationship …> of a .rels part in order.
std::vector<Beziehung> beziehungen(std::string_view rels);
// The five predefined entities; "&amp;" last, so one level only. Numeric references stay.
std::string xml_entschluesseln(std::string_view text);
// Escaped for element content and double-quoted attribute values (& < > "); characters XML does
// not allow (controls but tab, LF, CR; U+FFFE, U+FFFF) are dropped and invalid UTF-8 becomes
// U+FFFD, so a filled template is always well-formed.
std::string xml_maskieren(std::string_view text);
// Replaces `alt` by `neu` in the joined run texts of every paragraph; the whole new paragraph
// text goes into the first run, the other runs become empty. The number of replacements.
size_t text_ersetzen(std::string& xml, std::string_view absatz_tag, std::string_view lauf_tag,
                     std::string_view alt, std::string_view neu);
// Every occurrence of `alt` replaced by `neu`, left to right, never inside a replacement.
void alle_ersetzen(std::string& text, std::string_view alt, std::string_view neu);
// The decoded contents of every element of the tag ("w:t", "a:t") joined without separator.
std::string lauftext(std::string_view xml, std::string_view tag);
// The largest number up to `hoechstens` that the pattern's first group matches anywhere in the
// text (groups that are no decimal number, or larger, take no part); nothing without one.
std::optional<uint64_t> groesste_zahl(std::string_view text, const re2::RE2& muster, uint64_t hoechstens);
// Pixel size (width, height) of a PNG or JPEG; nothing for other bytes.
std::optional<std::pair<uint32_t, uint32_t>> bild_groesse(std::string_view bytes);

// A relationship target as a part name: "/x" from the root, else under the base folder ("xl/",
// "ppt/"); the base folder alone when no relationship has the id or its target is empty.
std::string teilname(const std::vector<Beziehung>& rels, std::string_view rid, std::string_view basis);

} // namespace buero::ooxml

namespace buero {
using ooxml::xml_maskieren;
} // namespace buero

namespace buero::xlsx {
// One sheet of "xl/workbook.xml".
struct BlattEintrag {
    std::string name;     // decoded
    std::string teilname; // "xl/worksheets/sheet1.xml"
};
// From the attribute text of one <sheet …/> element and the workbook's relationships.
BlattEintrag blatt_eintrag(std::string_view attribute, const std::vector<ooxml::Beziehung>& rels);
} // namespace buero::xlsx

namespace buero::pptx {
// One slide of the list in "ppt/presentation.xml".
struct Folie {
    std::string eintrag;  // the <p:sldId …/> element as found
    std::string rid;      // its r:id as written
    std::string teilname; // "ppt/slides/slide3.xml"
};
// From one whole <p:sldId …/> element and the presentation's relationships.
Folie folie_eintrag(std::string_view element, const std::vector<ooxml::Beziehung>& rels);
} // namespace buero::pptx
