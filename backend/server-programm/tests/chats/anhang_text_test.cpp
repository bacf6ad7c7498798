// The attachments as the model gets them: the text blocks, the archive listing, the ODT text, the
// binary parts and the notes in the history.
#include "chats/anhaenge.hpp"
#include "test_hilfen.hpp"

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <zlib.h>

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

void le(std::string& s, uint32_t wert, int bytes) {
    for (int i = 0; i < bytes; ++i)
        s += static_cast<char>((wert >> (8 * i)) & 0xFF);
}

std::string roh_deflate(const std::string& daten) {
    z_stream z{};
    deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    std::string aus(deflateBound(&z, daten.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(daten.data()));
    z.avail_in = daten.size();
    z.next_out = reinterpret_cast<Bytef*>(aus.data());
    z.avail_out = aus.size();
    deflate(&z, Z_FINISH);
    aus.resize(z.total_out);
    deflateEnd(&z);
    return aus;
}

struct ZipDatei {
    std::string name;
    std::string inhalt;
    bool packen = false;
    bool verschluesselt = false;
};

// A ZIP archive as the format describes it: local headers, the directory, its end record.
std::string zip_bauen(const std::vector<ZipDatei>& dateien) {
    std::string aus, verzeichnis;
    for (const auto& d : dateien) {
        std::string daten = d.packen ? roh_deflate(d.inhalt) : d.inhalt;
        uint32_t crc = crc32(0, reinterpret_cast<const Bytef*>(d.inhalt.data()), d.inhalt.size());
        uint32_t flags = d.verschluesselt ? 1 : 0, methode = d.packen ? 8 : 0;
        uint32_t lokal = aus.size();
        le(aus, 0x04034b50, 4);
        le(aus, 20, 2), le(aus, flags, 2), le(aus, methode, 2), le(aus, 0, 4), le(aus, crc, 4);
        le(aus, daten.size(), 4), le(aus, d.inhalt.size(), 4), le(aus, d.name.size(), 2), le(aus, 0, 2);
        aus += d.name + daten;
        le(verzeichnis, 0x02014b50, 4);
        le(verzeichnis, 20, 2), le(verzeichnis, 20, 2), le(verzeichnis, flags, 2),
            le(verzeichnis, methode, 2);
        le(verzeichnis, 0, 4), le(verzeichnis, crc, 4), le(verzeichnis, daten.size(), 4);
        le(verzeichnis, d.inhalt.size(), 4), le(verzeichnis, d.name.size(), 2), le(verzeichnis, 0, 2);
        le(verzeichnis, 0, 2), le(verzeichnis, 0, 2), le(verzeichnis, 0, 2), le(verzeichnis, 0, 4);
        le(verzeichnis, lokal, 4);
        verzeichnis += d.name;
    }
    uint32_t start = aus.size();
    aus += verzeichnis;
    le(aus, 0x06054b50, 4), le(aus, 0, 2), le(aus, 0, 2), le(aus, dateien.size(), 2),
        le(aus, dateien.size(), 2);
    le(aus, verzeichnis.size(), 4), le(aus, start, 4), le(aus, 0, 2);
    return aus;
}

class AnhangText : public ::testing::Test {
  protected:
    test::TempOrdner ordner;
    void schreiben(const std::string& pfad, const std::string& inhalt) {
        fs::create_directories(fs::path(ordner / pfad).parent_path());
        std::ofstream(ordner / pfad, std::ios::binary) << inhalt;
    }
    std::string text(const std::vector<std::string>& pfade, bool pdf = false) {
        return chats::anhaenge_text(ordner.pfad(), pfade, pdf);
    }
};

} // namespace

TEST_F(AnhangText, BloeckeGrenzenUndHinweise) {
    schreiben("anhaenge/n.txt", "abc");
    EXPECT_EQ(text({"anhaenge/n.txt"}), "\n\n[Angehaengte Datei n.txt: Inhalt]\nabc\n[Ende n.txt]");

    // 60,000 characters without a note, one more with it; NUL bytes neither count nor appear.
    std::string genau;
    for (int i = 0; i < 30'000; ++i)
        genau += "äb";
    schreiben("anhaenge/genau.md", genau + std::string(5, '\0'));
    schreiben("anhaenge/mehr.md", genau + "x");
    auto t = text({"anhaenge/genau.md", "anhaenge/mehr.md"});
    EXPECT_NE(t.find("Inhalt]\n" + genau + "\n[Ende genau.md]"), std::string::npos);
    EXPECT_NE(t.find("Inhalt]\n" + genau +
                     "\n[gekuerzt - ganze Datei mit den Werkzeugen lesen: anhaenge/mehr.md]\n[Ende mehr.md]"),
              std::string::npos);

    schreiben("anhaenge/gross.txt", std::string(2'097'153, 'a'));
    schreiben("anhaenge/grenze.txt", std::string(2'097'152, 'a'));
    EXPECT_EQ(text({"anhaenge/gross.txt"}), "\n\n[Angehaengte Datei gross.txt: zu gross fuer den Inhalt (2 "
                                            "MB), nur der Pfad anhaenge/gross.txt ist "
                                            "angegeben]");
    EXPECT_NE(text({"anhaenge/grenze.txt"}).find("[Angehaengte Datei grenze.txt: Inhalt]"),
              std::string::npos);

    EXPECT_EQ(text({"anhaenge/../../geheim.txt"}), "\n\n[Angehaengte Datei geheim.txt: Pfad ungueltig]");
    EXPECT_EQ(text({"anhaenge/a\nb.txt"}), "\n\n[Angehaengte Datei a\nb.txt: Pfad ungueltig]");
    EXPECT_EQ(text({"anhaenge/fehlt.txt"}), "\n\n[Angehaengte Datei fehlt.txt: nicht gefunden]");

    // Images never, PDFs not when they go as parts.
    schreiben("anhaenge/b.png", "\x89PNG");
    schreiben("anhaenge/r.pdf", "%PDF");
    EXPECT_EQ(text({"anhaenge/b.png"}), "");
    EXPECT_EQ(text({"anhaenge/r.pdf"}, true), "");
    EXPECT_NE(text({"anhaenge/r.pdf"}, false)
                  .find("[Angehaengte Datei r.pdf: Inhalt]\nkonnte nicht gelesen werden: "),
              std::string::npos);

    auto paare = anhaenge::inhalte_finden(text({"anhaenge/n.txt", "anhaenge/b.png", "anhaenge/fehlt.txt"}),
                                          {"anhaenge/n.txt", "anhaenge/b.png", "anhaenge/fehlt.txt"});
    ASSERT_EQ(paare.size(), 1u);
    EXPECT_EQ(paare[0], (std::pair<std::string, std::string>{"n.txt", "abc"}));
}

TEST_F(AnhangText, DateiartenAlsText) {
    struct Fall {
        const char* name;
        std::string inhalt;
        std::string erwartet_anfang;
    };
    std::string grenzfall = std::string(8191, 'a') + "ä" + std::string(10, 'b'); // "ä" over byte 8192
    for (const auto& f : std::vector<Fall>{
             {"x.log", "ab\xFF", "ab\xEF\xBF\xBD"},
             {"x.unbekannt", std::string("a\0b", 3),
              "Binaerdatei (application/octet-stream, 3 Byte): kein Textinhalt "
              "lesbar. Anfang (hex): 61 00 62. Werkzeuge koennen die Datei "
              "verarbeiten."},
             {"x.unbekannt", "gültig", "gültig"},
             {"x.unbekannt", "\xC3\x28", "Binaerdatei"},
             {"x.grenz", grenzfall, grenzfall},
             {"x.json", "{\"a\":1}", "{\"a\":1}"},
             {"x.docx", "PK", "konnte nicht gelesen werden: "},
             {"x.zip", "kein zip", "Archiv konnte nicht geoeffnet werden: "},
             {"x.odt", "kein zip", "konnte nicht gelesen werden: "},
         }) {
        auto t = anhaenge::als_text(f.name, f.inhalt, anhaenge::mime_typ(f.name));
        EXPECT_EQ(t.substr(0, f.erwartet_anfang.size()), f.erwartet_anfang) << f.name;
    }
    auto fehler = anhaenge::als_text("x.xlsx", "kaputt", anhaenge::mime_typ("x.xlsx"));
    EXPECT_NE(
        fehler.find(
            "\nBinaerdatei (application/vnd.openxmlformats-officedocument.spreadsheetml.sheet, 6 Byte)"),
        std::string::npos);
}

TEST_F(AnhangText, ArchiveUndOdt) {
    std::vector<ZipDatei> viele;
    for (int i = 0; i < 250; ++i)
        viele.push_back({"d" + std::to_string(i) + ".txt", "xy"});
    viele[1].verschluesselt = true;
    viele[2].name = std::string("\x84rger.txt"); // code page 437: "ä"
    auto liste = anhaenge::als_text("a.zip", zip_bauen(viele), "application/zip");
    EXPECT_TRUE(
        liste.starts_with("Archiv mit 250 Eintraegen:\n- d0.txt (2 Byte)\n- ärger.txt (2 Byte)\n- d3.txt"))
        << liste.substr(0, 100);
    EXPECT_TRUE(liste.ends_with("- d199.txt (2 Byte)\n... weitere Eintraege gekuerzt\n"));
    size_t zeilen = 0;
    for (size_t p = liste.find("\n- "); p != std::string::npos; p = liste.find("\n- ", p + 1))
        ++zeilen;
    EXPECT_EQ(zeilen, 199u); // 200 entries looked at, the encrypted one without a line

    const std::string xml =
        "<office:document><text:h>Titel</text:h><text:p>A &amp;lt; B<text:tab/>C<text:s/>D "
        "&quot;x&quot; &apos;y&apos; &gt;</text:p></office:document>";
    for (bool packen : {false, true}) {
        auto odt = zip_bauen(
            {{"mimetype", "application/vnd.oasis.opendocument.text"}, {"content.xml", xml, packen}});
        EXPECT_EQ(anhaenge::als_text("b.odt", odt, "application/vnd.oasis.opendocument.text"),
                  "Titel\nA &lt; B\tC D \"x\" 'y' >");
    }
    // More than 8 MiB unpacked is not read.
    auto bombe = zip_bauen({{"content.xml", std::string((8u << 20) + 1, ' '), true}});
    EXPECT_TRUE(anhaenge::als_text("c.odt", bombe, "").starts_with("konnte nicht gelesen werden: "));
    EXPECT_TRUE(anhaenge::als_text("d.odt", zip_bauen({{"x.xml", "a"}}), "")
                    .starts_with("konnte nicht gelesen werden: "));
}

TEST_F(AnhangText, BildTeile) {
    schreiben("anhaenge/a.png", "PNGDATA");
    schreiben("anhaenge/b.pdf", "%PDF");
    schreiben("anhaenge/c.txt", "text");
    schreiben("anhaenge/gross.jpg", std::string(20'971'521, 'x'));
    schreiben("anhaenge/grenze.gif", std::string(20'971'520, 'x'));
    const std::vector<std::string> pfade{"anhaenge/a.png",     "anhaenge/b.pdf",      "anhaenge/c.txt",
                                         "anhaenge/gross.jpg", "anhaenge/grenze.gif", "anhaenge/../a.png",
                                         "anhaenge/fehlt.png"};
    auto ohne_pdf = chats::anhang_bilder(pfade, ordner.pfad(), false);
    ASSERT_EQ(ohne_pdf.size(), 2u);
    EXPECT_EQ(ohne_pdf[0].mime, "image/png");
    EXPECT_EQ(ohne_pdf[0].daten, "UE5HREFUQQ==");
    EXPECT_EQ(ohne_pdf[1].mime, "image/gif");
    auto mit_pdf = chats::anhang_bilder(pfade, ordner.pfad(), true);
    ASSERT_EQ(mit_pdf.size(), 3u);
    EXPECT_EQ(mit_pdf[1].mime, "application/pdf");

    EXPECT_EQ(chats::hex_anfang("\n\x01\xff", 64), (std::vector<std::string>{"0a", "01", "ff"}));
    EXPECT_EQ(chats::hex_anfang(std::string(100, 'a'), 64).size(), 64u);
}

TEST(AnhangHinweise, ZeilenUndNotizen) {
    struct Fall {
        json anhang;
        std::string zeile;
    };
    for (const auto& f : std::vector<Fall>{
             {{{"pfad", "anhaenge/n.txt"}}, "anhaenge/n.txt (Datei, 0 KB)"},
             {{{"pfad", "anhaenge/n.txt"}, {"art", "text/plain"}, {"groesse", 1}},
              "anhaenge/n.txt (text/plain, 1 KB)"},
             {{{"pfad", "a"}, {"groesse", 1024}}, "a (Datei, 1 KB)"},
             {{{"pfad", "a"}, {"groesse", 1025}}, "a (Datei, 2 KB)"},
             {{{"pfad", "a"}, {"groesse", -5}}, "a (Datei, 0 KB)"},
             {{{"pfad", "clip.MP4"}, {"art", "application/octet-stream"}},
              "clip.MP4 (application/octet-stream, 0 KB; Video: nicht direkt lesbar, mit dem Werkzeug "
              "video_auswerten "
              "auswerten (bei Bedarf über werkzeug_suchen laden); das lokale Qwen sieht es mit "
              "video_ansehen)"},
         })
        EXPECT_EQ(chats::anhang_zeile(f.anhang, false), f.zeile) << f.anhang.dump();
    EXPECT_TRUE(chats::ist_video("video/webm", "x.txt"));
    EXPECT_FALSE(chats::ist_video("text/video", "x.txt"));
    EXPECT_FALSE(chats::ist_video("Datei", "notes.txt"));

    json zwei = json::array({{{"pfad", "a"}}, {{"pfad", "b"}, {"groesse", 2048}}});
    EXPECT_EQ(chats::anhaenge_hinweis(zwei, "de"),
              "\n\n[Anhänge dieser Nachricht: a (Datei, 0 KB); b (Datei, 2 KB)]");
    EXPECT_EQ(chats::anhaenge_hinweis(zwei, "en"),
              "\n\n[Attachments of this message: a (Datei, 0 KB); b (Datei, 2 KB)]");
    EXPECT_EQ(chats::fruehere_anhaenge_hinweis({{{{"pfad", "x"}}, 2}, {json::object(), 5}}, "de"),
              "\n\n[Frühere Anhänge im Ordner, nur ansehen, wenn der Nutzer danach fragt: x (von Nachricht "
              "2);  (von "
              "Nachricht 5)]");
    EXPECT_EQ(
        chats::fruehere_anhaenge_hinweis({{{{"pfad", "x"}}, 2}}, "en"),
        "\n\n[Earlier attachments in the folder, only look at them if the user asks: x (from message 2)]");
}
