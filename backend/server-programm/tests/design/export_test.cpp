// The export routes of a draft on the real server: the ZIP of standalone pages, the PDF and the
// presentation of posted screen pictures, read back by unzip, zipfile, qpdf and pdftoppm.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "basis/basis.hpp"
#include "design/ausgabe.hpp"
#include "design/hilfen.hpp"
#include "design/pruefer.hpp"

namespace {

using json = nlohmann::json;

class DesignExport : public design_test::DesignServer {
  protected:
    std::string entwurf(const std::string& satz = "Kasse <für> Café") {
        return gewaehlt(satz)["id"].get<std::string>();
    }
    test::HttpAntwort bilder(const std::string& id, const std::string& format, const json& liste,
                             const std::string& t = "") {
        return rufen("POST", fmt::format("/api/v1/design/entwuerfe/{}/export/{}", id, format),
                     {{"bilder", liste}}, t);
    }
};

std::string png_b64(uint32_t w, uint32_t h, uint32_t rgba = 0x204060ff) {
    std::string p(size_t(w) * h * 4, '\0');
    for (size_t i = 0; i < p.size(); i += 4)
        for (int k = 0; k < 4; ++k)
            p[i + k] = static_cast<char>(rgba >> (24 - 8 * k));
    return basis::base64(design::png_schreiben(w, h, p));
}

TEST_F(DesignExport, ZipAusStandalonSeiten) {
    const std::string id = entwurf();
    ASSERT_EQ(ok(rufen("PUT", "/api/v1/design/projekte/p/system",
                       {{"werte", {{"--a-akzent", "#abc"}}}}))["werte"]["--a-akzent"],
              "#abc");
    const auto a = rufen("GET", "/api/v1/design/entwuerfe/" + id + "/export/zip");
    ASSERT_EQ(a.status, 200) << a.koerper;
    EXPECT_EQ(a.kopf.at("content-type"), "application/zip");
    EXPECT_EQ(a.kopf.at("content-disposition"), "attachment; filename=\"entwurf-" + id + ".zip\"");
    const auto liste = design_test::archiv_lesen(a.koerper);
    ASSERT_EQ(liste.size(), 5u);
    EXPECT_EQ(liste[0].name, "index.html");
    EXPECT_EQ(liste[1].name, "start-start.html");
    EXPECT_EQ(liste[2].name, "details-details.html");
    EXPECT_EQ(liste[3].name, "tokens.css");
    EXPECT_EQ(liste[4].name, "design-system.json");
    EXPECT_TRUE(liste[3].daten == design::TOKENS_CSS);

    const json system = json::parse(liste[4].daten);
    EXPECT_EQ(liste[4].daten, system.dump(2));
    EXPECT_EQ(std::vector<std::string>({"regler", "regler_stand", "werte"}),
              (std::vector<std::string>{system.items().begin().key(), std::next(system.items().begin()).key(),
                                        std::next(system.items().begin(), 2).key()}));
    EXPECT_EQ(system["werte"], json({{"--a-akzent", "#abc"}}));
    EXPECT_EQ(system["regler"].size(), 3u);
    EXPECT_TRUE(system["regler_stand"].is_object()) << system.dump();

    const std::string skript =
        "<script>(()=>{const k={\"details\":\"details-details.html\",\"start\":\"start-start.html\"};"
        "document.addEventListener('click',(e)=>{const z=e.target.closest('[data-ziel]');"
        "if(z&&k[z.dataset.ziel]){e.preventDefault();location.href=k[z.dataset.ziel];}});})();"
        "</script></body>";
    for (size_t i : {1u, 2u}) {
        EXPECT_NE(liste[i].daten.find(skript), std::string::npos) << liste[i].name;
        EXPECT_NE(liste[i].daten.find("--a-akzent: #abc"), std::string::npos) << liste[i].name;
    }
    const std::string& index = liste[0].daten;
    EXPECT_EQ(index.find("<script>"), std::string::npos);
    EXPECT_NE(
        index.find("<h1>Kasse &lt;für&gt; Café</h1><p style=\"color: var(--a-text-leise)\">Kasse &lt;für&gt; "
                   "Café</p><ul><li><a href=\"start-start.html\">Start</a> · desktop</li><li><a "
                   "href=\"details-details.html\">Details</a> · desktop</li></ul></main>"),
        std::string::npos)
        << index;

    EXPECT_TRUE(rufen("GET", "/api/v1/design/entwuerfe/" + id + "/export/zip").koerper == a.koerper);
    fehler(rufen("GET", "/api/v1/design/entwuerfe/" + id + "/export/zip", nullptr, token_b), 404,
           "nicht_gefunden", "Nicht gefunden.");
    const std::string roh = anlegen({{"satz", "Neu"}})["id"];
    fehler(rufen("GET", "/api/v1/design/entwuerfe/" + roh + "/export/zip"), 409, "keine_variante",
           "Erst eine Variante wählen.");
    EXPECT_EQ(test::anfrage(port, "GET", "/api/v1/design/entwuerfe/" + id + "/export/zip").status, 401);
}

TEST_F(DesignExport, PdfDerBilder) {
    const std::string id = entwurf("A (B) € 😀");
    const std::string name70 = std::string(59, 'n') + "ü" + std::string(10, 'x');
    const auto a = bilder(
        id, "pdf", json::array({{{"name", name70}, {"png", "data:image/png;base64," + png_b64(1280, 800)}}}));
    ASSERT_EQ(a.status, 200) << a.koerper;
    EXPECT_EQ(a.kopf.at("content-type"), "application/pdf");
    EXPECT_EQ(a.kopf.at("content-disposition"), "attachment; filename=\"entwurf-" + id + ".pdf\"");
    EXPECT_NE(a.koerper.find("/MediaBox [0 0 960.00 636.00]"), std::string::npos);
    EXPECT_NE(a.koerper.find("q 960.00 0 0 600.00 0 0 cm"), std::string::npos);
    EXPECT_NE(a.koerper.find("(A \\(B\\) \x80 ? \x96 " + std::string(59, 'n') + "\xfc) Tj ET"),
              std::string::npos);
    const auto seiten = design_test::pdf_pruefen(a.koerper, 96);
    ASSERT_EQ(seiten.size(), 1u);
    EXPECT_EQ(basis::hex(seiten[0].pixel.substr((size_t(400) * 1280 + 640) * 4, 4)), "204060ff");

    const auto zwei = bilder(
        id, "pdf", json::array({{{"name", "a"}, {"png", png_b64(3, 3)}}, json::array({"b", png_b64(2, 2)})}));
    ASSERT_EQ(zwei.status, 200) << zwei.koerper;
    EXPECT_NE(zwei.koerper.find("/Kids [6 0 R 9 0 R] /Count 2"), std::string::npos);
    EXPECT_EQ(design_test::pdf_pruefen(zwei.koerper, 72).size(), 2u);
}

TEST_F(DesignExport, PptxMitProjektfarben) {
    const std::string id = entwurf();
    ok(rufen("PUT", "/api/v1/design/projekte/p/system", {{"werte", {{"--a-akzent", "#abc"}}}}));
    const auto a = bilder(id, "pptx",
                          json::array({{{"name", "Start"}, {"png", png_b64(1000, 500)}},
                                       {{"name", "Details"}, {"png", png_b64(1000, 1000)}}}));
    ASSERT_EQ(a.status, 200) << a.koerper;
    EXPECT_EQ(a.kopf.at("content-type"),
              "application/vnd.openxmlformats-officedocument.presentationml.presentation");
    EXPECT_EQ(a.kopf.at("content-disposition"), "attachment; filename=\"entwurf-" + id + ".pptx\"");
    const auto liste = design_test::archiv_lesen(a.koerper);
    std::map<std::string, std::string> teile;
    for (const auto& e : liste)
        teile[e.name] = e.daten;
    EXPECT_NE(teile["ppt/theme/theme1.xml"].find("<a:accent1><a:srgbClr val=\"AABBCC\"/></a:accent1>"),
              std::string::npos);
    EXPECT_NE(teile["ppt/theme/theme1.xml"].find("<a:latin typeface=\"Segoe UI Variable Text\"/>"),
              std::string::npos);
    EXPECT_NE(teile["ppt/slides/slide1.xml"].find("<a:t>Kasse &lt;für&gt; Café – Design-System</a:t>"),
              std::string::npos);
    EXPECT_NE(teile["ppt/slides/slide2.xml"].find(
                  "<a:off x=\"638000\" y=\"1100000\"/><a:ext cx=\"10916000\" cy=\"5458000\"/>"),
              std::string::npos);
    EXPECT_NE(teile["ppt/slides/slide3.xml"].find(
                  "<a:off x=\"3367000\" y=\"1100000\"/><a:ext cx=\"5458000\" cy=\"5458000\"/>"),
              std::string::npos);
    EXPECT_EQ(teile.count("ppt/slides/slide4.xml"), 0u);
}

TEST_F(DesignExport, Ablehnungen) {
    const std::string id = entwurf();
    const std::string gut = png_b64(2, 2);
    const std::string rgb = basis::base64_lesen(gut).value();
    const std::string abgeschnitten = basis::base64(rgb.substr(0, rgb.find("IDAT") + 10));
    // Each announces exactly 64 MiB of pixels, together more than an export takes; none is decoded.
    json vier_grosse = json::array();
    for (int i = 0; i < 4; ++i)
        vier_grosse.push_back({{"name", "g"}, {"png", basis::base64(design_test::png_nur_kopf(4096, 4096))}});
    json viele = json::array();
    for (int i = 0; i < 21; ++i)
        viele.push_back({{"name", "b"}, {"png", gut}});
    struct Fall {
        const char* wie;
        std::string format;
        json liste;
        int status;
        const char* code;
        std::string meldung;
    } faelle[] = {
        {"keine Bilder", "pdf", json::array(), 400, "bilder", "1 bis 20 Bildschirm-Bilder nötig."},
        {"21 Bilder", "pptx", viele, 400, "bilder", "1 bis 20 Bildschirm-Bilder nötig."},
        {"unbekanntes Format", "docx", json::array({{{"name", "a"}, {"png", gut}}}), 400, "format",
         "Format: pdf oder pptx."},
        {"Format groß", "PDF", json::array({{{"name", "a"}, {"png", gut}}}), 400, "format",
         "Format: pdf oder pptx."},
        {"Bild vor Format", "docx",
         json::array({{{"name", "a"}, {"png", gut}}, {{"name", "b"}, {"png", "iVBO\nRw=="}}}), 400,
         "bild_ungueltig", "Bild ist kein gültiges Base64."},
        {"ohne Auffüllung", "pdf", json::array({{{"name", "a"}, {"png", "a2VpbiBQTkc"}}}), 400,
         "bild_ungueltig", "Bild ist kein gültiges Base64."},
        {"JPEG", "pdf",
         json::array({{{"name", "a"}, {"png", basis::base64("\xff\xd8\xff\xe0\x00\x10JFIF\x00\x01")}}}), 400,
         "bild_ungueltig", "kein PNG: keine PNG-Signatur"},
        {"in IDAT abgeschnitten", "pdf", json::array({{{"name", "a"}, {"png", abgeschnitten}}}), 400,
         "bild_ungueltig", "PNG kaputt: Datei endet zu früh"},
        {"riesiger Kopf", "pptx",
         json::array({{{"name", "a"}, {"png", basis::base64(design_test::png_nur_kopf(65535, 65535))}}}), 400,
         "bild_ungueltig", "PNG zu groß: 65535 × 65535 Pixel, höchstens 64 MiB RGBA"},
        {"zusammen zu groß", "pdf", vier_grosse, 400, "bild_ungueltig",
         "Bilder zu groß: zusammen höchstens 192 MiB RGBA."},
    };
    for (const auto& f : faelle) {
        SCOPED_TRACE(f.wie);
        fehler(bilder(id, f.format, f.liste), f.status, f.code, f.meldung);
    }
    // The draft is looked up before the pictures are counted or read.
    fehler(bilder(id, "pdf", json::array(), token_b), 404, "nicht_gefunden", "Nicht gefunden.");
    // A picture record without its PNG refuses the whole body.
    const auto ohne_png = bilder(id, "pdf", json::array({{{"name", "a"}, {"png", gut}}, {{"name", "b"}}}));
    EXPECT_EQ(ohne_png.status, 422) << ohne_png.koerper;
    EXPECT_NE(ohne_png.koerper.find("png"), std::string::npos) << ohne_png.koerper;
    EXPECT_EQ(bilder(id, "pdf", json::array({{{"name", 5}, {"png", gut}}})).status, 422);
    EXPECT_EQ(rufen("POST", "/api/v1/design/entwuerfe/" + id + "/export/pdf", {{"bilder", "x"}}).status, 422);
    // After all refusals the server still answers.
    EXPECT_EQ(bilder(id, "pdf", json::array({{{"name", "a"}, {"png", gut}}})).status, 200);
}

} // namespace
