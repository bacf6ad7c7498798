// The PDF work the server does itself on the object library: merging, splitting, form filling,
// the form field tree and the tables read from text positions or from plain page text.
#define POINTERHOLDER_TRANSITION 4 // the object library's handles are plain shared pointers

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFWriter.hh>
#include <re2/re2.h>

#include "buero/pdf_objekte.hpp"
#include "buero/unicode.hpp"
#include "lib/lib.hpp"

namespace buero::pdf {

namespace {

// Inherited page attributes, nearest ancestor first.
constexpr const char* erbbar[] = {"/MediaBox", "/Resources", "/CropBox", "/Rotate"};

// A value taken over from an ancestor: references stay references, direct values are copied.
QPDFObjectHandle uebernahme(QPDFObjectHandle wert) {
    if (wert.isIndirect())
        return wert;
    return wert.isDictionary() || wert.isArray() ? wert.shallowCopy() : wert;
}

// Pushes what the page inherits from its ancestors onto the page itself; a cycle of "Parent"
// links ends at the first node seen twice.
void erbe_uebernehmen(QPDFObjectHandle seite) {
    std::set<QPDFObjGen> gesehen{seite.getObjGen()};
    QPDFObjectHandle eltern = seite.getKey("/Parent");
    while (eltern.isIndirect() && gesehen.insert(eltern.getObjGen()).second && eltern.isDictionary()) {
        for (const char* schluessel : erbbar)
            if (!seite.hasKey(schluessel) && eltern.hasKey(schluessel))
                seite.replaceKey(schluessel, uebernahme(eltern.getKey(schluessel)));
        eltern = eltern.getKey("/Parent");
    }
}

// Windows code page 1252 for the eight characters the table reader knows, else Latin-1.
std::string bytes_als_text(const std::string& bytes) {
    std::string aus;
    for (unsigned char b : bytes) {
        char32_t c = b;
        switch (b) {
        case 0x80:
            c = 0x20AC;
            break;
        case 0x84:
            c = 0x201E;
            break;
        case 0x85:
            c = 0x2026;
            break;
        case 0x93:
            c = 0x201C;
            break;
        case 0x94:
            c = 0x201D;
            break;
        case 0x95:
            c = 0x2022;
            break;
        case 0x96:
            c = 0x2013;
            break;
        case 0x97:
            c = 0x2014;
            break;
        default:
            break;
        }
        utf8_anhaengen(aus, c);
    }
    return aus;
}

struct Eintrag {
    int32_t schluessel = 0;
    float x = 0;
    std::string text;
};

int32_t senkrecht(float y) {
    if (std::isnan(y))
        return 0;
    const double r = std::round(static_cast<double>(y));
    if (r >= static_cast<double>(std::numeric_limits<int32_t>::max()))
        return std::numeric_limits<int32_t>::max();
    if (r <= static_cast<double>(std::numeric_limits<int32_t>::min()))
        return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(r);
}

float zahl(QPDFObjectHandle o) {
    return o.isNumber() ? static_cast<float>(o.getNumericValue()) : 0.0f;
}

// Walks the operators of one page with the text position, collecting the shown texts.
class TextSammler : public QPDFObjectHandle::ParserCallbacks {
  public:
    std::vector<Eintrag> eintraege;

    void handleObject(QPDFObjectHandle o) override {
        if (!o.isOperator()) {
            operanden_.push_back(o);
            return;
        }
        const std::string op = o.getOperatorValue();
        const size_t n = operanden_.size();
        if (op == "BT") {
            x_ = 0;
            y_ = 0;
        } else if (op == "Tm" && n == 6) {
            x_ = zahl(operanden_[4]);
            y_ = zahl(operanden_[5]);
        } else if ((op == "Td" || op == "TD") && n == 2) {
            x_ += zahl(operanden_[0]);
            y_ += zahl(operanden_[1]);
        } else if ((op == "Tj" || op == "'" || op == "\"") && n > 0 && operanden_.back().isString()) {
            eintraege.push_back({senkrecht(y_), x_, bytes_als_text(operanden_.back().getStringValue())});
        } else if (op == "TJ") {
            std::string text;
            if (n > 0 && operanden_[0].isArray())
                for (auto& e : operanden_[0].getArrayAsVector()) {
                    if (e.isString())
                        text += bytes_als_text(e.getStringValue());
                    else if (e.isNumber() && e.getNumericValue() < -200)
                        text.push_back(' ');
                }
            eintraege.push_back({senkrecht(y_), x_, std::move(text)});
        }
        operanden_.clear();
    }
    void handleEOF() override {}

  private:
    std::vector<QPDFObjectHandle> operanden_;
    float x_ = 0;
    float y_ = 0;
};

// Consecutive rows of equal width, at least two cells and two rows, become one table each.
std::vector<Tabelle> tabellen_bilden(std::vector<std::vector<std::string>> zeilen) {
    std::vector<Tabelle> aus;
    Tabelle block;
    auto schliessen = [&] {
        if (block.size() >= 2)
            aus.push_back(std::move(block));
        block.clear();
    };
    for (auto& z : zeilen) {
        if (z.size() < 2) {
            schliessen();
            continue;
        }
        if (!block.empty() && z.size() != block.front().size())
            schliessen();
        block.push_back(std::move(z));
    }
    schliessen();
    return aus;
}

std::optional<uint32_t> seitenzahl_lesen(std::string_view t) {
    if (t.starts_with('+'))
        t.remove_prefix(1);
    if (t.empty() || t.size() > 10 || t.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    const uint64_t n = std::stoull(std::string(t));
    if (n > std::numeric_limits<uint32_t>::max())
        return std::nullopt;
    return static_cast<uint32_t>(n);
}

} // namespace

void dokument_laden(QPDF& dokument, const std::string& inhalt, const char* name) {
    dokument.setSuppressWarnings(true);
    dokument.processMemoryFile(name, inhalt.data(), inhalt.size());
}

std::string dokument_schreiben(QPDF& dokument, const char* version) {
    QPDFWriter w(dokument);
    w.setOutputMemory();
    w.setDeterministicID(true);
    if (version)
        w.forcePDFVersion(version);
    w.write();
    auto puffer = w.getBufferSharedPointer();
    return std::string(reinterpret_cast<const char*>(puffer->getBuffer()), puffer->getSize());
}

std::optional<QPDFObjGen> als_verweis(QPDFObjectHandle objekt) {
    if (objekt.isIndirect())
        return objekt.getObjGen();
    return std::nullopt;
}

std::string objekt_text(QPDFObjectHandle objekt) {
    if (objekt.isName()) {
        std::string n = objekt.getName();
        if (!n.empty() && n.front() == '/')
            n.erase(0, 1);
        return lib::utf8_gueltig(n) ? n : utf8_text(code_punkte(n));
    }
    if (!objekt.isString())
        return {};
    const std::string b = objekt.getStringValue();
    if (b.size() >= 2 && static_cast<unsigned char>(b[0]) == 0xFE &&
        static_cast<unsigned char>(b[1]) == 0xFF) {
        std::u32string aus;
        for (size_t i = 2; i < b.size(); i += 2) {
            char16_t e = static_cast<char16_t>(static_cast<unsigned char>(b[i]) << 8);
            if (i + 1 < b.size())
                e |= static_cast<unsigned char>(b[i + 1]);
            if (e >= 0xD800 && e < 0xDC00 && i + 3 < b.size()) {
                const char16_t z = static_cast<char16_t>((static_cast<unsigned char>(b[i + 2]) << 8) |
                                                         static_cast<unsigned char>(b[i + 3]));
                if (z >= 0xDC00 && z < 0xE000) {
                    aus.push_back(0x10000 + ((e - 0xD800) << 10) + (z - 0xDC00));
                    i += 2;
                    continue;
                }
            }
            aus.push_back(e >= 0xD800 && e < 0xE000 ? U'\uFFFD' : char32_t(e));
        }
        return utf8_text(aus);
    }
    std::string aus;
    for (unsigned char c : b)
        utf8_anhaengen(aus, c);
    return aus;
}

void feld_durchlaufen(QPDF& dokument, QPDFObjGen kennung, const std::string& praefix,
                      std::vector<PdfFeld>& felder, std::vector<QPDFObjGen>& gesehen) {
    if (std::find(gesehen.begin(), gesehen.end(), kennung) != gesehen.end())
        return;
    gesehen.push_back(kennung);
    QPDFObjectHandle knoten = dokument.getObject(kennung);
    if (!knoten.isDictionary())
        return;
    const std::string teil = knoten.hasKey("/T") ? objekt_text(knoten.getKey("/T")) : std::string();
    const std::string name = praefix.empty() ? teil : teil.empty() ? praefix : praefix + "." + teil;
    QPDFObjectHandle kinder = knoten.getKey("/Kids");
    if (kinder.isArray()) {
        const auto liste = kinder.getArrayAsVector();
        const bool feldkinder = std::any_of(liste.begin(), liste.end(), [](QPDFObjectHandle k) {
            return k.isIndirect() && k.isDictionary() && k.hasKey("/T");
        });
        if (feldkinder) {
            for (auto& k : liste)
                if (auto v = als_verweis(k))
                    feld_durchlaufen(dokument, *v, name, felder, gesehen);
            return;
        }
    }
    felder.push_back(
        {name, static_cast<uint32_t>(kennung.getObj()), static_cast<uint16_t>(kennung.getGen())});
}

std::vector<PdfFeld> felder_sammeln(QPDF& dokument) {
    std::vector<PdfFeld> felder;
    try {
        QPDFObjectHandle katalog = dokument.getTrailer().getKey("/Root");
        if (!katalog.isDictionary())
            return felder;
        QPDFObjectHandle form = katalog.getKey("/AcroForm");
        if (!form.isDictionary())
            return felder;
        QPDFObjectHandle liste = form.getKey("/Fields");
        if (!liste.isArray())
            return felder;
        std::vector<QPDFObjGen> gesehen;
        for (auto& e : liste.getArrayAsVector())
            if (auto v = als_verweis(e))
                feld_durchlaufen(dokument, *v, "", felder, gesehen);
    } catch (const std::exception&) {
    }
    return felder;
}

Ergebnis<std::string> seiten_uebernehmen(const std::vector<std::string>& dateien) {
    if (dateien.size() < 2)
        return Fehler{"Zum Zusammenfügen mindestens 2 PDFs angeben."};
    try {
        QPDF ziel;
        ziel.emptyPDF();
        ziel.setSuppressWarnings(true);
        QPDFPageDocumentHelper ziel_seiten(ziel);
        for (size_t n = 0; n < dateien.size(); ++n) {
            auto quelle = std::make_unique<QPDF>();
            try {
                dokument_laden(*quelle, dateien[n]);
            } catch (const std::exception& e) {
                return Fehler{fmt::format("PDF {} nicht lesbar: {}", n + 1, e.what())};
            }
            // The stream data is copied at once, so the input is released after its pages.
            quelle->setImmediateCopyFrom(true);
            for (auto& seite : QPDFPageDocumentHelper(*quelle).getAllPages()) {
                QPDFObjectHandle dict = seite.getObjectHandle();
                if (!dict.isDictionary())
                    return Fehler{fmt::format("Seite {} ist kein Wörterbuch", dict.unparse())};
                erbe_uebernehmen(dict);
                ziel_seiten.addPage(seite, false);
            }
        }
        return dokument_schreiben(ziel, "1.5");
    } catch (const std::exception& e) {
        return Fehler{e.what()};
    }
}

std::vector<std::vector<Tabelle>> text_lesen(const std::string& inhalt) {
    std::vector<std::vector<Tabelle>> aus;
    QPDF dokument;
    std::vector<QPDFPageObjectHelper> seiten;
    try {
        dokument_laden(dokument, inhalt);
        seiten = QPDFPageDocumentHelper(dokument).getAllPages();
    } catch (const std::exception&) {
        return aus;
    }
    for (auto& seite : seiten) {
        TextSammler sammler;
        try {
            seite.parseContents(&sammler);
        } catch (const std::exception&) {
            aus.emplace_back();
            continue;
        }
        std::map<int32_t, std::vector<Eintrag>> reihen;
        for (auto& e : sammler.eintraege) {
            std::string t = lib::trimmen_unicode(e.text);
            if (t.empty())
                continue;
            e.text = std::move(t);
            reihen[e.schluessel].push_back(std::move(e));
        }
        std::vector<std::vector<std::string>> zeilen;
        for (auto& [_, reihe] : reihen) {
            std::stable_sort(reihe.begin(), reihe.end(),
                             [](const Eintrag& a, const Eintrag& b) { return a.x < b.x; });
            std::vector<std::string> z;
            for (auto& e : reihe)
                z.push_back(std::move(e.text));
            zeilen.push_back(std::move(z));
        }
        aus.push_back(tabellen_bilden(std::move(zeilen)));
    }
    return aus;
}

std::vector<Tabelle> text_glaetten(std::string_view text) {
    static const RE2 trenner("(\\t+| {2,})");
    std::vector<std::vector<std::string>> zeilen;
    for (std::string_view z : textzeilen(text)) {
        const std::string zeile = lib::trimmen_unicode(z);
        std::vector<std::string> zellen;
        re2::StringPiece rest(zeile);
        re2::StringPiece treffer;
        auto stueck = [&](re2::StringPiece s) {
            std::string t = lib::trimmen_unicode(std::string_view(s.data(), s.size()));
            if (!t.empty())
                zellen.push_back(std::move(t));
        };
        while (RE2::PartialMatch(rest, trenner, &treffer)) {
            stueck(rest.substr(0, static_cast<size_t>(treffer.data() - rest.data())));
            rest.remove_prefix(static_cast<size_t>(treffer.data() - rest.data()) + treffer.size());
        }
        stueck(rest);
        zeilen.push_back(std::move(zellen));
    }
    return tabellen_bilden(std::move(zeilen));
}

Ergebnis<std::vector<Bereich>> bereiche_lesen(std::string_view text, uint32_t seiten) {
    std::vector<Bereich> aus;
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t ende = text.find(',', pos);
        if (ende == std::string_view::npos)
            ende = text.size();
        const std::string stueck = lib::trimmen_unicode(text.substr(pos, ende - pos));
        pos = ende + 1;
        if (stueck.empty())
            continue;
        const size_t strich = stueck.find('-');
        std::optional<uint32_t> von, bis;
        if (strich == std::string::npos) {
            von = bis = seitenzahl_lesen(stueck);
        } else {
            von = seitenzahl_lesen(lib::trimmen_unicode(std::string_view(stueck).substr(0, strich)));
            const std::string rechts = lib::trimmen_unicode(std::string_view(stueck).substr(strich + 1));
            bis = rechts.empty() ? std::optional<uint32_t>(seiten) : seitenzahl_lesen(rechts);
        }
        if (!von || !bis)
            return Fehler{fmt::format("Bereich „{}“ ungültig", stueck)};
        if (*von == 0 || *von > *bis || *bis > seiten)
            return Fehler{fmt::format("Bereich „{}“ passt nicht zu {} Seiten.", stueck, seiten)};
        aus.push_back({*von, *bis});
    }
    if (aus.empty())
        return Fehler{"„bereiche“ fehlt, z. B. \"1-2,3\"."};
    return aus;
}

} // namespace buero::pdf

namespace buero {

Ergebnis<std::vector<std::string>> pdf_teilen(const std::string& pdf, std::string_view bereiche) {
    uint32_t seiten = 0;
    try {
        QPDF dokument;
        pdf::dokument_laden(dokument, pdf);
        seiten = static_cast<uint32_t>(QPDFPageDocumentHelper(dokument).getAllPages().size());
    } catch (const std::exception& e) {
        return Fehler{fmt::format("PDF nicht lesbar: {}", e.what())};
    }
    auto gelesen = pdf::bereiche_lesen(bereiche, seiten);
    if (auto* f = fehler_von(gelesen))
        return *f;
    const auto& liste = std::get<std::vector<pdf::Bereich>>(gelesen);
    std::vector<std::string> teile;
    try {
        for (const auto& b : liste) {
            // Each part starts from its own copy of the source: pages outside the range go, and
            // the writer keeps only what is still reachable.
            QPDF kopie;
            pdf::dokument_laden(kopie, pdf);
            QPDFPageDocumentHelper helfer(kopie);
            const auto alle = helfer.getAllPages();
            for (uint32_t nr = 1; nr <= alle.size(); ++nr)
                if (nr < b.von || nr > b.bis)
                    helfer.removePage(alle[nr - 1]);
            teile.push_back(pdf::dokument_schreiben(kopie));
        }
    } catch (const std::exception& e) {
        return Fehler{e.what()};
    }
    return teile;
}

namespace {

const std::set<std::string> an_woerter = {"1", "x", "ja", "an", "on", "yes", "true"};

QPDFObjectHandle pdf_text_wert(const std::string& text) {
    bool ascii =
        std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii)
        return QPDFObjectHandle::newString(text);
    std::string b = "\xFE\xFF";
    for (char32_t c : code_punkte(text)) {
        auto einheit = [&](char16_t e) {
            b.push_back(static_cast<char>(e >> 8));
            b.push_back(static_cast<char>(e & 0xFF));
        };
        if (c >= 0x10000) {
            einheit(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
            einheit(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
        } else {
            einheit(static_cast<char16_t>(c));
        }
    }
    return QPDFObjectHandle::newString(b);
}

} // namespace

Ergebnis<PdfGefuellt> pdf_formular_fuellen(const std::string& pdf, const nlohmann::json& werte) {
    QPDF dokument;
    try {
        pdf::dokument_laden(dokument, pdf);
    } catch (const std::exception& e) {
        return Fehler{fmt::format("PDF nicht lesbar: {}", e.what())};
    }
    try {
        const auto felder = pdf::felder_sammeln(dokument);
        if (felder.empty())
            return Fehler{"Das PDF hat keine Formularfelder."};
        size_t anzahl = 0;
        if (werte.is_object())
            for (const auto& [schluessel, wert] : werte.items()) {
                const PdfFeld* feld = nullptr;
                for (const auto& f : felder) {
                    const size_t punkt = f.name.rfind('.');
                    const std::string letzter =
                        punkt == std::string::npos ? f.name : f.name.substr(punkt + 1);
                    if (f.name == schluessel || letzter == schluessel) {
                        feld = &f;
                        break;
                    }
                }
                if (!feld) {
                    std::string namen;
                    for (const auto& f : felder)
                        namen += (namen.empty() ? "" : ", ") + f.name;
                    return Fehler{fmt::format("Feld „{}“ gibt es nicht. Felder: {}", schluessel, namen)};
                }
                const std::string text = wert.is_null()     ? std::string()
                                         : wert.is_string() ? wert.get<std::string>()
                                                            : wert.dump();
                QPDFObjectHandle dict = dokument.getObject(static_cast<int>(feld->nummer), feld->generation);
                if (!dict.isDictionary())
                    return Fehler{fmt::format("operation for dictionary attempted on object of type {}",
                                              dict.getTypeName())};
                QPDFObjectHandle art = dict.getKey("/FT");
                if (art.isName() && art.getName() == "/Btn") {
                    const std::string zustand =
                        an_woerter.contains(lib::klein_unicode(text)) ? "/Yes" : "/Off";
                    dict.replaceKey("/V", QPDFObjectHandle::newName(zustand));
                    dict.replaceKey("/AS", QPDFObjectHandle::newName(zustand));
                } else {
                    dict.replaceKey("/V", pdf_text_wert(text));
                    dict.removeKey("/AP");
                }
                ++anzahl;
            }
        // Viewers draw the fields anew from their values.
        QPDFObjectHandle katalog = dokument.getTrailer().getKey("/Root");
        if (!katalog.isIndirect())
            return Fehler{"trailer has no /Root reference"};
        QPDFObjectHandle form = katalog.getKey("/AcroForm");
        if (form.isDictionary())
            form.replaceKey("/NeedAppearances", QPDFObjectHandle::newBool(true));
        return PdfGefuellt{pdf::dokument_schreiben(dokument), anzahl};
    } catch (const std::exception& e) {
        return Fehler{e.what()};
    }
}

} // namespace buero
