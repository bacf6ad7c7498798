#include <sys/resource.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "buero/paket.hpp"
#include "buero_hilfen.hpp"
#include "test_hilfen.hpp"

using namespace buero;
using namespace buero_test;

namespace {

uint16_t le16(std::string_view b, size_t o) {
    return static_cast<uint16_t>(static_cast<unsigned char>(b[o]) |
                                 (static_cast<unsigned char>(b[o + 1]) << 8));
}

// Writes an archive with Python's zipfile: entries given as Python literal list of (name, bytes).
std::string python_zip(const test::TempOrdner& o, const std::string& eintraege,
                       const std::string& mehr = "") {
    const auto ziel = o / "py.zip";
    auto [rc, aus] = python("import zipfile,sys\n"
                            "with zipfile.ZipFile(sys.argv[1],'w',zipfile.ZIP_DEFLATED) as z:\n"
                            "    for n,b in " +
                                eintraege + ":\n        z.writestr(n,b)\n" + mehr,
                            ziel);
    EXPECT_EQ(rc, 0) << aus;
    return lesen(ziel);
}

long spitze_kb() {
    rusage r{};
    getrusage(RUSAGE_SELF, &r);
    return r.ru_maxrss;
}

} // namespace

TEST(BueroPaket, LesenSchreibenBehaeltTeileUndStelltInhaltstypenVoran) {
    test::TempOrdner o;
    const std::string zip =
        python_zip(o, "[('word/document.xml',b'<w:document/>'),('word/',b''),('Word/Document.xml',b'gross'),"
                      "('bild.png',bytes(range(256))),('[Content_Types].xml',b'<Types/>')]");
    auto p = wert(paket_lesen(zip));
    ASSERT_EQ(p.eintraege.size(), 4u); // the folder is no part
    EXPECT_EQ(p.eintraege[0].first, "word/document.xml");
    EXPECT_EQ(p.text("word/document.xml"), "<w:document/>");
    EXPECT_EQ(p.text("Word/Document.xml"), "gross"); // case matters
    EXPECT_FALSE(p.text("WORD/document.xml"));
    // Bytes that are no UTF-8 come out with replacement characters, the part itself unchanged.
    EXPECT_NE(p.text("bild.png")->find("\xEF\xBF\xBD"), std::string::npos);
    EXPECT_EQ(p.bytes("bild.png")->size(), 256u);

    p.setzen("word/document.xml", std::string("<neu/>"));
    p.setzen("neu.xml", std::string("x"));
    p.entfernen("Word/Document.xml");
    p.entfernen("xl/calcChain.xml");
    ASSERT_EQ(p.eintraege.size(), 4u);
    EXPECT_EQ(p.eintraege[0].first, "word/document.xml"); // kept its place
    EXPECT_EQ(p.eintraege[3].first, "neu.xml");           // appended

    const auto bytes = wert(p.schreiben());
    schreiben(o / "neu.zip", bytes);
    // Python's reader sees the same parts, the content types first, all deflated, dated 1980-01-01.
    auto [rc, aus] = python("import zipfile,sys\nz=zipfile.ZipFile(sys.argv[1])\nz.testzip()\n"
                            "for i in z.infolist(): print(i.filename, i.compress_type, i.date_time, "
                            "len(i.extra), i.create_system, i.external_attr, len(z.read(i)))\n",
                            o / "neu.zip");
    ASSERT_EQ(rc, 0) << aus;
    EXPECT_EQ(aus, "[Content_Types].xml 8 (1980, 1, 1, 0, 0, 0) 0 0 0 8\n"
                   "word/document.xml 8 (1980, 1, 1, 0, 0, 0) 0 0 0 6\n"
                   "bild.png 8 (1980, 1, 1, 0, 0, 0) 0 0 0 256\n"
                   "neu.xml 8 (1980, 1, 1, 0, 0, 0) 0 0 0 1\n");
    // zipinfo under a time zone east of UTC still shows the first day of 1980.
    auto [zrc, zaus] = sh(fmt::format("TZ=Europe/Berlin zipinfo -T '{}'", o / "neu.zip"));
    EXPECT_EQ(zrc, 0) << zaus;
    EXPECT_NE(zaus.find("19800101.000000 [Content_Types].xml"), std::string::npos) << zaus;
    // No extra field in any local header: the name follows at 30, the data right after it.
    EXPECT_EQ(le16(bytes, 28), 0);
    // Read back: the same parts in the written order.
    auto q = wert(paket_lesen(bytes));
    ASSERT_EQ(q.eintraege.size(), 4u);
    EXPECT_EQ(q.eintraege[0].first, "[Content_Types].xml");
    EXPECT_EQ(*q.bytes("bild.png"), *p.bytes("bild.png"));
    // Writing is deterministic: the same list gives the same bytes.
    EXPECT_EQ(wert(q.schreiben()), wert(p.schreiben()));
}

TEST(BueroPaket, LeereUndOrdnerArchive) {
    test::TempOrdner o;
    auto p = wert(paket_lesen(python_zip(o, "[('a/',b''),('a/b/',b'')]")));
    EXPECT_TRUE(p.eintraege.empty());
    EXPECT_FALSE(p.text("word/document.xml"));
    const auto leer = wert(OfficePaket{}.schreiben());
    EXPECT_EQ(leer.size(), 22u); // the end record alone
    schreiben(o / "leer.zip", leer);
    auto [rc, aus] =
        python("import zipfile,sys\nprint(len(zipfile.ZipFile(sys.argv[1]).infolist()))", o / "leer.zip");
    EXPECT_EQ(aus, "0\n");
    EXPECT_TRUE(wert(paket_lesen(leer)).eintraege.empty());
}

TEST(BueroPaket, NamenInUtf8UndCodepage437) {
    OfficePaket p;
    p.setzen("grün.xml", std::string("1"));
    p.setzen("altX.xml", std::string("2"));
    std::string zip = wert(p.schreiben());
    // The second name as an old archiver writes it: byte 0x81 (code page 437's "ü"), no UTF-8 flag.
    for (size_t i = 0; (i = zip.find("altX", i)) != std::string::npos;)
        zip[i + 3] = '\x81';
    const size_t lokal = zip.find(std::string("PK\x03\x04", 4), 1);
    const size_t zentral = zip.rfind(std::string("PK\x01\x02", 4));
    zip[lokal + 7] = 0;
    zip[zentral + 9] = 0;
    auto q = wert(paket_lesen(zip));
    ASSERT_EQ(q.eintraege.size(), 2u);
    EXPECT_EQ(q.eintraege[0].first, "grün.xml");
    EXPECT_EQ(q.eintraege[1].first, "altü.xml");
    EXPECT_EQ(q.text("altü.xml"), "2");
}

TEST(BueroPaket, KeinZipUndBeschaedigt) {
    EXPECT_TRUE(
        fehlertext(paket_lesen("Hallo, kein Archiv")).starts_with("Datei ist kein Office-Paket (ZIP): "));
    OfficePaket p;
    p.setzen("a.xml", std::string(1000, 'a'));
    auto bytes = wert(p.schreiben());
    bytes[40] ^= 0x55; // inside the deflated data: the checksum no longer fits
    const auto f = fehlertext(paket_lesen(bytes));
    EXPECT_FALSE(f.empty());
    EXPECT_FALSE(f.starts_with("Datei ist kein Office-Paket")) << f;
}

TEST(BueroPaket, GroessenGrenzenMitBeschraenktemSpeicher) {
    test::TempOrdner o;
    // 300 MiB of zeros packed into a few hundred kilobytes.
    auto [rc, aus] = python("import zipfile,sys\n"
                            "with zipfile.ZipFile(sys.argv[1],'w',zipfile.ZIP_DEFLATED) as z:\n"
                            "    with z.open('word/document.xml','w') as f:\n"
                            "        b=bytes(1<<20)\n"
                            "        for _ in range(300): f.write(b)\n",
                            o / "bombe.zip");
    ASSERT_EQ(rc, 0) << aus;
    const std::string bombe = lesen(o / "bombe.zip");
    ASSERT_LT(bombe.size(), 2u << 20);
    const long vorher = spitze_kb();
    EXPECT_EQ(fehlertext(paket_lesen(bombe)), "Datei ist zu groß (entpackt mehr als 256 MB).");
    EXPECT_LT(spitze_kb() - vorher, 64 * 1024) << "peak memory grew by more than 64 MiB";

    // The same data with a central directory that claims 1 byte: the refusal comes while reading.
    std::string luege = bombe;
    const size_t zd = luege.rfind(std::string("PK\x01\x02", 4));
    ASSERT_NE(zd, std::string::npos);
    for (size_t i = 0; i < 4; ++i)
        luege[zd + 24 + i] = i == 0 ? '\x01' : '\0';
    const auto f = fehlertext(paket_lesen(luege));
    EXPECT_FALSE(f.empty());

    // More than 10,000 entries.
    const std::string viele = python_zip(o, "[('t%d.xml'%i,b'') for i in range(10001)]");
    EXPECT_EQ(fehlertext(paket_lesen(viele)), "Datei ist zu groß (entpackt mehr als 256 MB).");
    EXPECT_EQ(wert(paket_lesen(python_zip(o, "[('t%d.xml'%i,b'') for i in range(10000)]"))).eintraege.size(),
              10000u);
}
