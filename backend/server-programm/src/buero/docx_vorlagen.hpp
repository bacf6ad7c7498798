#pragma once
// The WordprocessingML pieces of a new document; placeholders numbered in argument order.
#include <string_view>

namespace buero::docx::vorlage {

// a paragraph (paragraph properties, runs)
inline constexpr std::string_view ABSATZ = R"~(<w:p>{0}{1}</w:p>)~";
// paragraph properties with a style id
inline constexpr std::string_view ABSATZ_STIL = R"~(<w:pPr><w:pStyle w:val="{0}"/></w:pPr>)~";
// one run (run properties, escaped text)
inline constexpr std::string_view LAUF = R"~(<w:r>{0}<w:t xml:space="preserve">{1}</w:t></w:r>)~";
// run properties for bold
inline constexpr std::string_view FETT = R"~(<w:rPr><w:b/></w:rPr>)~";
// table start (borders)
inline constexpr std::string_view TABELLE_ANFANG =
    R"~(<w:tbl><w:tblPr><w:tblStyle w:val="TableGrid"/><w:tblW w:w="0" w:type="auto"/>{0}<w:tblLook w:val="04A0" w:firstRow="1"/></w:tblPr><w:tblGrid>)~";
// the table borders
inline constexpr std::string_view RAHMEN =
    R"~(<w:tblBorders><w:top w:val="single" w:sz="4" w:space="0" w:color="auto"/><w:left w:val="single" w:sz="4" w:space="0" w:color="auto"/><w:bottom w:val="single" w:sz="4" w:space="0" w:color="auto"/><w:right w:val="single" w:sz="4" w:space="0" w:color="auto"/><w:insideH w:val="single" w:sz="4" w:space="0" w:color="auto"/><w:insideV w:val="single" w:sz="4" w:space="0" w:color="auto"/></w:tblBorders>)~";
// one grid column (width in twips)
inline constexpr std::string_view SPALTE = R"~(<w:gridCol w:w="{0}"/>)~";
// the bold run of a header cell (escaped text)
inline constexpr std::string_view KOPF_LAUF =
    R"~(<w:r><w:rPr><w:b/></w:rPr><w:t xml:space="preserve">{0}</w:t></w:r>)~";
// one cell (width in twips, runs)
inline constexpr std::string_view ZELLE =
    R"~(<w:tc><w:tcPr><w:tcW w:w="{0}" w:type="dxa"/></w:tcPr><w:p>{1}</w:p></w:tc>)~";
// a heading (level, bookmark number, escaped text)
inline constexpr std::string_view UEBERSCHRIFT =
    R"~(<w:p><w:pPr><w:pStyle w:val="Heading{0}"/></w:pPr><w:bookmarkStart w:id="{1}" w:name="_Toc{1}"/><w:r><w:t xml:space="preserve">{2}</w:t></w:r><w:bookmarkEnd w:id="{1}"/></w:p>)~";
// the bullet run in front of an item's runs
inline constexpr std::string_view PUNKT = R"~(<w:r><w:t xml:space="preserve">• </w:t></w:r>{0})~";
// an inline picture paragraph (cx, cy, drawing id, escaped caption, relationship id)
inline constexpr std::string_view BILD_ABSATZ =
    R"~(<w:p><w:r><w:drawing><wp:inline distT="0" distB="0" distL="0" distR="0" xmlns:wp="http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing"><wp:extent cx="{0}" cy="{1}"/><wp:docPr id="{2}" name="{3}"/><wp:cNvGraphicFramePr><a:graphicFrameLocks xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" noChangeAspect="1"/></wp:cNvGraphicFramePr><a:graphic xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main"><a:graphicData uri="http://schemas.openxmlformats.org/drawingml/2006/picture"><pic:pic xmlns:pic="http://schemas.openxmlformats.org/drawingml/2006/picture"><pic:nvPicPr><pic:cNvPr id="{2}" name="{3}"/><pic:cNvPicPr/></pic:nvPicPr><pic:blipFill><a:blip r:embed="{4}"/><a:stretch><a:fillRect/></a:stretch></pic:blipFill><pic:spPr><a:xfrm><a:off x="0" y="0"/><a:ext cx="{0}" cy="{1}"/></a:xfrm><a:prstGeom prst="rect"><a:avLst/></a:prstGeom></pic:spPr></pic:pic></a:graphicData></a:graphic></wp:inline></w:drawing></w:r></w:p>)~";
// the caption run (escaped caption)
inline constexpr std::string_view BILD_UNTERSCHRIFT =
    R"~(<w:r><w:rPr><w:i/><w:sz w:val="18"/></w:rPr><w:t xml:space="preserve">{0}</w:t></w:r>)~";
// media file name (number, extension)
inline constexpr std::string_view BILD_NAME = R"~(bild{0}.{1})~";
// image relationship id (number)
inline constexpr std::string_view BILD_RID = R"~(rIdBild{0})~";
// the contents heading
inline constexpr std::string_view INHALT_KOPF =
    R"~(<w:p><w:pPr><w:pStyle w:val="TOCHeading"/></w:pPr><w:r><w:t>Inhalt</w:t></w:r></w:p>)~";
// the empty contents field
inline constexpr std::string_view INHALT_LEER =
    R"~(<w:p><w:r><w:fldChar w:fldCharType="begin" w:dirty="true"/></w:r><w:r><w:instrText xml:space="preserve"> TOC \o "1-3" \h \z \u </w:instrText></w:r><w:r><w:fldChar w:fldCharType="separate"/></w:r><w:r><w:fldChar w:fldCharType="end"/></w:r></w:p>)~";
// field begin and separator, in the first entry
inline constexpr std::string_view INHALT_BEGINN =
    R"~(<w:r><w:fldChar w:fldCharType="begin" w:dirty="true"/></w:r><w:r><w:instrText xml:space="preserve"> TOC \o "1-3" \h \z \u </w:instrText></w:r><w:r><w:fldChar w:fldCharType="separate"/></w:r>)~";
// field end, in the last entry
inline constexpr std::string_view INHALT_ENDE = R"~(<w:r><w:fldChar w:fldCharType="end"/></w:r>)~";
// one contents entry (level, begin, bookmark number, escaped text, end)
inline constexpr std::string_view INHALT_EINTRAG =
    R"~(<w:p><w:pPr><w:pStyle w:val="TOC{0}"/></w:pPr>{1}<w:hyperlink w:anchor="_Toc{2}" w:history="1"><w:r><w:t xml:space="preserve">{3}</w:t></w:r></w:hyperlink>{4}</w:p>)~";
// the header part (W, R, paragraph)
inline constexpr std::string_view KOPFZEILE =
    R"~(<?xml version="1.0" encoding="UTF-8" standalone="yes"?><w:hdr xmlns:w="{0}" xmlns:r="{1}">{2}</w:hdr>)~";
// the footer part (W, R, paragraph)
inline constexpr std::string_view FUSSZEILE =
    R"~(<?xml version="1.0" encoding="UTF-8" standalone="yes"?><w:ftr xmlns:w="{0}" xmlns:r="{1}">{2}</w:ftr>)~";
// the page-number runs after the footer text
inline constexpr std::string_view SEITE =
    R"~(<w:r><w:t xml:space="preserve"> · Seite </w:t></w:r><w:r><w:fldChar w:fldCharType="begin"/></w:r><w:r><w:instrText xml:space="preserve"> PAGE </w:instrText></w:r><w:r><w:fldChar w:fldCharType="separate"/></w:r><w:r><w:t>1</w:t></w:r><w:r><w:fldChar w:fldCharType="end"/></w:r>)~";
// header relationship
inline constexpr std::string_view REL_KOPF =
    R"~(<Relationship Id="rIdKopf" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/header" Target="header1.xml"/>)~";
// footer relationship
inline constexpr std::string_view REL_FUSS =
    R"~(<Relationship Id="rIdFuss" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/footer" Target="footer1.xml"/>)~";
// header reference in the section properties
inline constexpr std::string_view REF_KOPF = R"~(<w:headerReference w:type="default" r:id="rIdKopf"/>)~";
// footer reference in the section properties
inline constexpr std::string_view REF_FUSS = R"~(<w:footerReference w:type="default" r:id="rIdFuss"/>)~";
// header content-type override
inline constexpr std::string_view TYP_KOPF =
    R"~(<Override PartName="/word/header1.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.header+xml"/>)~";
// footer content-type override
inline constexpr std::string_view TYP_FUSS =
    R"~(<Override PartName="/word/footer1.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.footer+xml"/>)~";
// image relationship (relationship id, file name)
inline constexpr std::string_view REL_BILD =
    R"~(<Relationship Id="{0}" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/image" Target="media/{1}"/>)~";
// media part name (file name)
inline constexpr std::string_view MEDIEN_TEIL = R"~(word/media/{0})~";
// PNG content-type default
inline constexpr std::string_view TYP_PNG = R"~(<Default Extension="png" ContentType="image/png"/>)~";
// JPEG content-type default
inline constexpr std::string_view TYP_JPEG = R"~(<Default Extension="jpeg" ContentType="image/jpeg"/>)~";
// "word/document.xml" (W, R, body, section references)
inline constexpr std::string_view DOKUMENT =
    R"~(<?xml version="1.0" encoding="UTF-8" standalone="yes"?><w:document xmlns:w="{0}" xmlns:r="{1}" xmlns:wp="http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing" xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" xmlns:pic="http://schemas.openxmlformats.org/drawingml/2006/picture"><w:body>{2}<w:sectPr>{3}<w:pgSz w:w="11906" w:h="16838"/><w:pgMar w:top="1134" w:right="1134" w:bottom="1134" w:left="1134" w:header="567" w:footer="567" w:gutter="0"/></w:sectPr></w:body></w:document>)~";
// "[Content_Types].xml" (defaults, overrides)
inline constexpr std::string_view INHALTSTYPEN =
    R"~(<?xml version="1.0" encoding="UTF-8" standalone="yes"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/>{0}<Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/><Override PartName="/word/styles.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.styles+xml"/><Override PartName="/word/settings.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.settings+xml"/>{1}</Types>)~";
// "_rels/.rels"
inline constexpr std::string_view PAKET_RELS =
    R"~(<?xml version="1.0" encoding="UTF-8" standalone="yes"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/></Relationships>)~";
// "word/_rels/document.xml.rels" (relationships)
inline constexpr std::string_view DOKUMENT_RELS =
    R"~(<?xml version="1.0" encoding="UTF-8" standalone="yes"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">{0}</Relationships>)~";
// the styles and settings relationships
inline constexpr std::string_view REL_GRUND =
    R"~(<Relationship Id="rIdStile" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles" Target="styles.xml"/><Relationship Id="rIdEinst" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/settings" Target="settings.xml"/>)~";
// "word/styles.xml" (W, three heading styles, three contents styles)
inline constexpr std::string_view STILE =
    R"~(<?xml version="1.0" encoding="UTF-8" standalone="yes"?><w:styles xmlns:w="{0}"><w:docDefaults><w:rPrDefault><w:rPr><w:rFonts w:ascii="Calibri" w:hAnsi="Calibri" w:cs="Calibri"/><w:sz w:val="22"/><w:lang w:val="de-DE"/></w:rPr></w:rPrDefault><w:pPrDefault><w:pPr><w:spacing w:after="120" w:line="276" w:lineRule="auto"/></w:pPr></w:pPrDefault></w:docDefaults><w:style w:type="paragraph" w:default="1" w:styleId="Normal"><w:name w:val="Normal"/><w:qFormat/></w:style><w:style w:type="paragraph" w:styleId="Title"><w:name w:val="Title"/><w:basedOn w:val="Normal"/><w:next w:val="Normal"/><w:qFormat/><w:pPr><w:spacing w:after="240"/></w:pPr><w:rPr><w:b/><w:sz w:val="48"/></w:rPr></w:style>{1}{2}{3}<w:style w:type="paragraph" w:styleId="ListBullet"><w:name w:val="List Bullet"/><w:basedOn w:val="Normal"/><w:pPr><w:ind w:left="360" w:hanging="240"/></w:pPr></w:style><w:style w:type="paragraph" w:styleId="TOCHeading"><w:name w:val="TOC Heading"/><w:basedOn w:val="Heading1"/><w:next w:val="Normal"/></w:style>{4}{5}{6}<w:style w:type="paragraph" w:styleId="Header"><w:name w:val="header"/><w:basedOn w:val="Normal"/></w:style><w:style w:type="paragraph" w:styleId="Footer"><w:name w:val="footer"/><w:basedOn w:val="Normal"/></w:style><w:style w:type="table" w:default="1" w:styleId="TableNormal"><w:name w:val="Normal Table"/><w:tblPr><w:tblInd w:w="0" w:type="dxa"/><w:tblCellMar><w:top w:w="0" w:type="dxa"/><w:left w:w="108" w:type="dxa"/><w:bottom w:w="0" w:type="dxa"/><w:right w:w="108" w:type="dxa"/></w:tblCellMar></w:tblPr></w:style><w:style w:type="table" w:styleId="TableGrid"><w:name w:val="Table Grid"/><w:basedOn w:val="TableNormal"/><w:tblPr><w:tblBorders><w:top w:val="single" w:sz="4" w:space="0" w:color="auto"/><w:left w:val="single" w:sz="4" w:space="0" w:color="auto"/><w:bottom w:val="single" w:sz="4" w:space="0" w:color="auto"/><w:right w:val="single" w:sz="4" w:space="0" w:color="auto"/><w:insideH w:val="single" w:sz="4" w:space="0" w:color="auto"/><w:insideV w:val="single" w:sz="4" w:space="0" w:color="auto"/></w:tblBorders></w:tblPr></w:style></w:styles>)~";
// a heading style (style id, name, outline level, colour, size in half points)
inline constexpr std::string_view STIL_UEBERSCHRIFT =
    R"~(<w:style w:type="paragraph" w:styleId="{0}"><w:name w:val="{1}"/><w:basedOn w:val="Normal"/><w:next w:val="Normal"/><w:uiPriority w:val="9"/><w:qFormat/><w:pPr><w:keepNext/><w:spacing w:before="240" w:after="120"/><w:outlineLvl w:val="{2}"/></w:pPr><w:rPr><w:b/><w:color w:val="{3}"/><w:sz w:val="{4}"/></w:rPr></w:style>)~";
// a contents style (level, left indent in twips)
inline constexpr std::string_view STIL_INHALT =
    R"~(<w:style w:type="paragraph" w:styleId="TOC{0}"><w:name w:val="toc {0}"/><w:basedOn w:val="Normal"/><w:next w:val="Normal"/><w:uiPriority w:val="39"/><w:pPr><w:tabs><w:tab w:val="right" w:leader="dot" w:pos="9628"/></w:tabs><w:spacing w:after="60"/><w:ind w:left="{1}"/></w:pPr></w:style>)~";
// "word/settings.xml" (W, field update)
inline constexpr std::string_view EINSTELLUNGEN =
    R"~(<?xml version="1.0" encoding="UTF-8" standalone="yes"?><w:settings xmlns:w="{0}">{1}<w:defaultTabStop w:val="708"/></w:settings>)~";
// the field-update setting
inline constexpr std::string_view FELDER_AKTUALISIEREN = R"~(<w:updateFields w:val="true"/>)~";
// error: image not found (path)
inline constexpr std::string_view BILD_FEHLT = R"~(Bild „{0}“ nicht gefunden.)~";
// error: image format (path)
inline constexpr std::string_view BILD_FORMAT = R"~(Bild {0}: nur PNG oder JPEG.)~";

} // namespace buero::docx::vorlage
