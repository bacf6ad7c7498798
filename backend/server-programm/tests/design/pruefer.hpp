#pragma once
// Real readers of what the design exports write: unzip and Python's zipfile for archives, qpdf,
// pdfinfo and pdftoppm for PDF files. Each check fails the running test when the reader refuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "basis/basis.hpp"
#include "bildschirm_aktionen.hpp"
#include "design/png.hpp"
#include "kind_hilfen.hpp"
#include "test_hilfen.hpp"

namespace design_test {

// A PNG of the given size (8-bit RGBA) whose image data is one empty zlib stream: a few bytes that
// announce any number of pixels.
inline std::string png_nur_kopf(uint32_t w, uint32_t h) {
    std::string ihdr;
    for (uint32_t v : {w, h})
        for (int s = 24; s >= 0; s -= 8)
            ihdr.push_back(static_cast<char>(v >> s));
    ihdr.append({8, 6, 0, 0, 0});
    std::string aus("\x89PNG\r\n\x1a\n", 8);
    win32::png_abschnitt_schreiben(aus, "IHDR", ihdr);
    win32::png_abschnitt_schreiben(aus, "IDAT", std::string("\x78\x9c\x03\x00\x00\x00\x00\x01", 8));
    return aus;
}

struct ArchivEintrag {
    std::string name; // the stored bytes of the name
    std::string daten;
    std::string kopf; // "flags {} methode {} datum {}-{}-{} {}:{}:{}" as zipfile reads them
};

// The entries of an archive in directory order, after `unzip -t` and zipfile's CRC test passed.
inline std::vector<ArchivEintrag> archiv_lesen(const std::string& zip) {
    test::TempOrdner o;
    const std::string pfad = o / "a.zip";
    test::datei_schreiben(pfad, zip);
    const auto t = test::ausfuehren("unzip", {"-t", pfad});
    EXPECT_EQ(t.code, 0) << t.aus << t.fehler;
    const auto lauf = test::python(R"(
import sys, zipfile, json, base64
with zipfile.ZipFile(sys.argv[1]) as z:
    assert z.testzip() is None
    aus = []
    for i in z.infolist():
        roh = i.filename.encode('utf-8' if i.flag_bits & 0x800 else 'cp437')
        aus.append({'name': base64.b64encode(roh).decode(), 'daten': base64.b64encode(z.read(i)).decode(),
                    'kopf': 'flags %d methode %d datum %d-%d-%d %d:%d:%d' % ((i.flag_bits, i.compress_type) + i.date_time)})
print(json.dumps(aus))
)",
                                   {pfad});
    EXPECT_EQ(lauf.code, 0) << lauf.fehler;
    std::vector<ArchivEintrag> liste;
    const auto j = nlohmann::json::parse(lauf.aus, nullptr, false);
    if (!j.is_array())
        return liste;
    for (const auto& e : j)
        liste.push_back({basis::base64_lesen(e["name"].get<std::string>()).value_or("?"),
                         basis::base64_lesen(e["daten"].get<std::string>()).value_or("?"), e["kopf"]});
    return liste;
}

// The pages of a PDF rendered by pdftoppm at `dpi`, after qpdf --check passed and pdfinfo read the
// same page count.
inline std::vector<design::Rasterbild> pdf_pruefen(const std::string& pdf, int dpi) {
    test::TempOrdner o;
    const std::string pfad = o / "d.pdf";
    test::datei_schreiben(pfad, pdf);
    const auto check = test::ausfuehren("qpdf", {"--check", pfad});
    EXPECT_EQ(check.code, 0) << check.aus << check.fehler;
    const auto info = test::ausfuehren("pdfinfo", {pfad});
    EXPECT_EQ(info.code, 0) << info.fehler;
    const auto render = test::ausfuehren("pdftoppm", {"-r", std::to_string(dpi), "-png", pfad, o / "s"});
    EXPECT_EQ(render.code, 0) << render.fehler;
    std::vector<std::string> dateien;
    for (const auto& e : std::filesystem::directory_iterator(o.pfad()))
        if (e.path().extension() == ".png")
            dateien.push_back(e.path().string());
    std::sort(dateien.begin(), dateien.end());
    const size_t p = info.aus.find("Pages:");
    EXPECT_NE(p, std::string::npos) << info.aus;
    if (p != std::string::npos) {
        EXPECT_EQ(std::stoul(info.aus.substr(p + 6)), dateien.size()) << info.aus;
    }
    std::vector<design::Rasterbild> seiten;
    for (const auto& d : dateien) {
        auto r = design::png_lesen(test::datei_lesen(d));
        EXPECT_EQ(r.index(), 0u) << d;
        if (r.index() == 0)
            seiten.push_back(std::get<0>(std::move(r)));
    }
    return seiten;
}

} // namespace design_test
