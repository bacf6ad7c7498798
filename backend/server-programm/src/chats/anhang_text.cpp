// Attachments for the model: the text of each file, the binary parts, and the notes in the history.
#include "chats/anhaenge.hpp"

#include "buero/buero.hpp"
#include "lib/lib.hpp"

#include <array>
#include <fstream>

#include <fmt/format.h>

namespace anhaenge {

namespace {

constexpr size_t ODT_GRENZE = 8u << 20;

// Code page 437, bytes 0x80 to 0xFF: the encoding of ZIP names without the UTF-8 flag.
constexpr std::string_view CP437 =
    "ÇüéâäàåçêëèïîìÄÅÉæÆôöòûùÿÖÜ¢£¥₧ƒáíóúñÑªº¿⌐¬½¼¡«»░▒▓│┤╡╢╖╕╣║╗╝╜╛┐└┴┬├─┼╞╟╚╔╩╦╠═╬╧╨╤╥╙╘╒╓╫╪┘┌█▄▌▐▀"
    "αßΓπΣσµτΦΘΩδ∞φε∩≡±≥≤⌠⌡÷≈°∙·√ⁿ²■\u00a0";

std::string cp437(std::string_view name) {
    static const std::array<std::string_view, 128> zeichen = [] {
        std::array<std::string_view, 128> z{};
        size_t i = 0;
        for (size_t k = 0; k < 128; ++k) {
            size_t n = lib::utf8_folge(CP437.substr(i));
            z[k] = CP437.substr(i, n);
            i += n;
        }
        return z;
    }();
    std::string aus;
    for (unsigned char c : name)
        if (c < 0x80)
            aus += static_cast<char>(c);
        else
            aus.append(zeichen[c - 0x80]);
    return aus;
}

// Each invalid sequence becomes U+FFFD.
std::string utf8_ersetzen(std::string_view bytes) {
    std::string aus;
    aus.reserve(bytes.size());
    size_t i = 0;
    while (i < bytes.size()) {
        size_t n = lib::utf8_folge(bytes.substr(i));
        if (n == 0) {
            aus += "\xEF\xBF\xBD";
            ++i;
        } else {
            aus.append(bytes.substr(i, n));
            i += n;
        }
    }
    return aus;
}

using basis::zip_lesen;
using basis::zip_verzeichnis;

void ersetzen_alle(std::string& text, std::string_view alt, std::string_view neu) {
    std::string aus;
    aus.reserve(text.size());
    size_t i = 0;
    while (true) {
        size_t p = text.find(alt, i);
        if (p == std::string::npos)
            break;
        aus.append(text, i, p - i);
        aus.append(neu);
        i = p + alt.size();
    }
    aus.append(text, i);
    text = std::move(aus);
}

std::optional<std::string> odt_text(std::string_view d, std::string& fehler) {
    auto verzeichnis = zip_verzeichnis(d, fehler);
    if (!verzeichnis)
        return std::nullopt;
    for (const auto& e : *verzeichnis) {
        if (e.roh_name != "content.xml")
            continue;
        auto xml = zip_lesen(d, e, ODT_GRENZE, fehler);
        if (!xml)
            return std::nullopt;
        if (!lib::utf8_gueltig(*xml)) {
            fehler = "content.xml ist kein UTF-8";
            return std::nullopt;
        }
        std::string t = std::move(*xml);
        ersetzen_alle(t, "</text:p>", "\n");
        ersetzen_alle(t, "</text:h>", "\n");
        ersetzen_alle(t, "<text:tab/>", "\t");
        ersetzen_alle(t, "<text:s/>", " ");
        std::string ohne;
        ohne.reserve(t.size());
        for (size_t i = 0; i < t.size(); ++i) {
            if (t[i] == '<') {
                size_t zu = t.find('>', i);
                if (zu == std::string::npos)
                    break;
                i = zu;
                continue;
            }
            ohne += t[i];
        }
        ersetzen_alle(ohne, "&lt;", "<");
        ersetzen_alle(ohne, "&gt;", ">");
        ersetzen_alle(ohne, "&quot;", "\"");
        ersetzen_alle(ohne, "&apos;", "'");
        ersetzen_alle(ohne, "&amp;", "&");
        return std::string(lib::trimmen(ohne));
    }
    fehler = "content.xml fehlt";
    return std::nullopt;
}

std::string endung(std::string_view name) {
    auto schnitt = name.find_last_of("/\\");
    if (schnitt != std::string_view::npos)
        name.remove_prefix(schnitt + 1);
    auto punkt = name.rfind('.');
    if (punkt == std::string_view::npos || punkt == 0)
        return {};
    return lib::klein_unicode(name.substr(punkt + 1));
}

} // namespace

std::optional<std::string> zip_liste(std::string_view inhalt, std::string& fehler) {
    auto verzeichnis = zip_verzeichnis(inhalt, fehler);
    if (!verzeichnis)
        return std::nullopt;
    std::string aus = fmt::format("Archiv mit {} Eintraegen:\n", verzeichnis->size());
    size_t n = 0;
    for (const auto& e : *verzeichnis) {
        if (n++ == 200) {
            aus += "... weitere Eintraege gekuerzt\n";
            break;
        }
        if (e.flags & 1)
            continue;
        std::string name = lib::utf8_gueltig(e.roh_name) ? std::string(e.roh_name) : cp437(e.roh_name);
        aus += fmt::format("- {} ({} Byte)\n", name, e.groesse);
    }
    return aus;
}

std::string binaer_beschreibung(std::string_view inhalt, std::string_view mime) {
    std::string hex;
    for (const auto& h : chats::hex_anfang(inhalt, 64)) {
        if (!hex.empty())
            hex += ' ';
        hex += h;
    }
    return fmt::format(
        "Binaerdatei ({}, {} Byte): kein Textinhalt lesbar. Anfang (hex): {}. Werkzeuge koennen die "
        "Datei verarbeiten.",
        mime, inhalt.size(), hex);
}

std::string als_text(std::string_view name, std::string_view inhalt, std::string_view mime) {
    const std::string e = endung(name);
    if (e == "docx" || e == "xlsx" || e == "xlsm" || e == "pptx" || e == "xls" || e == "ods" || e == "csv" ||
        e == "pdf") {
        auto t = buero::datei_als_text(name, inhalt);
        if (t.fehler)
            return fmt::format("konnte nicht gelesen werden: {}\n{}", *t.fehler,
                               binaer_beschreibung(inhalt, mime));
        if (lib::trimmen_unicode(t.text).empty())
            return "kein Text gefunden (vermutlich ein Scan oder Bild-PDF; Inhalt nur als Bild lesbar)";
        return std::move(t.text);
    }
    if (e == "odt") {
        std::string fehler;
        if (auto t = odt_text(inhalt, fehler))
            return std::move(*t);
        return fmt::format("konnte nicht gelesen werden: {}\n{}", fehler, binaer_beschreibung(inhalt, mime));
    }
    if (e == "zip") {
        std::string fehler;
        if (auto t = zip_liste(inhalt, fehler))
            return std::move(*t);
        return fmt::format("Archiv konnte nicht geoeffnet werden: {}\n{}", fehler,
                           binaer_beschreibung(inhalt, mime));
    }
    if (mime.starts_with("text/") || mime == "application/xml" || mime == "application/json")
        return utf8_ersetzen(inhalt);
    if (inhalt.find('\0') != std::string_view::npos)
        return binaer_beschreibung(inhalt, mime);
    std::string_view probe = inhalt.substr(0, 8192);
    // A character cut off by the probe's end does not count against it.
    size_t i = 0;
    while (i < probe.size()) {
        size_t n = lib::utf8_folge(probe.substr(i));
        if (n == 0) {
            if (probe.size() == 8192 && inhalt.size() > 8192 && lib::utf8_folge(inhalt.substr(i, 4)) > 0)
                break;
            return binaer_beschreibung(inhalt, mime);
        }
        i += n;
    }
    return utf8_ersetzen(inhalt);
}

std::vector<std::pair<std::string, std::string>> inhalte_finden(std::string_view text,
                                                                const std::vector<std::string>& pfade) {
    std::vector<std::pair<std::string, std::string>> aus;
    for (const auto& pfad : pfade) {
        if (std::string_view(mime_typ(pfad)).starts_with("image/"))
            continue;
        std::string name = pfad.substr(pfad.rfind('/') == std::string::npos ? 0 : pfad.rfind('/') + 1);
        std::string auf = fmt::format("[Angehaengte Datei {}: Inhalt]\n", name);
        size_t a = text.find(auf);
        if (a == std::string_view::npos)
            continue;
        a += auf.size();
        size_t z = text.find(fmt::format("\n[Ende {}]", name), a);
        if (z == std::string_view::npos)
            continue;
        aus.emplace_back(std::move(name), std::string(text.substr(a, z - a)));
    }
    return aus;
}

} // namespace anhaenge

namespace chats {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> datei_lesen(const fs::path& pfad, uintmax_t grenze, uintmax_t& groesse) {
    std::error_code ec;
    groesse = fs::file_size(pfad, ec);
    if (ec)
        return std::nullopt;
    if (groesse > grenze)
        return std::string();
    std::ifstream ein(pfad, std::ios::binary);
    if (!ein)
        return std::nullopt;
    std::string inhalt(groesse, '\0');
    ein.read(inhalt.data(), static_cast<std::streamsize>(groesse));
    if (static_cast<uintmax_t>(ein.gcount()) != groesse)
        return std::nullopt;
    return inhalt;
}

std::string name_von(std::string_view pfad) {
    auto s = pfad.rfind('/');
    return std::string(s == std::string_view::npos ? pfad : pfad.substr(s + 1));
}

} // namespace

std::optional<fs::path> pfad_unter_ordner(const fs::path& ordner, std::string_view pfad) {
    for (unsigned char c : pfad)
        if (c < 0x20 || c == 0x7F)
            return std::nullopt;
    fs::path p(pfad);
    if (pfad.empty() || p.is_absolute())
        return std::nullopt;
    for (const auto& teil : p)
        if (teil == "..")
            return std::nullopt;
    return ordner / p;
}

std::string anhaenge_text(const fs::path& ordner, const std::vector<std::string>& pfade,
                          bool pdf_als_dokument) {
    constexpr uintmax_t GRENZE = 2'097'152;
    std::string aus;
    for (const auto& pfad : pfade) {
        const std::string_view mime = anhaenge::mime_typ(pfad);
        if (mime.starts_with("image/") || (pdf_als_dokument && mime == "application/pdf"))
            continue;
        const std::string name = name_von(pfad);
        auto voll = pfad_unter_ordner(ordner, pfad);
        if (!voll) {
            aus += fmt::format("\n\n[Angehaengte Datei {}: Pfad ungueltig]", name);
            continue;
        }
        uintmax_t groesse = 0;
        auto inhalt = datei_lesen(*voll, GRENZE, groesse);
        if (!inhalt) {
            aus += fmt::format("\n\n[Angehaengte Datei {}: nicht gefunden]", name);
            continue;
        }
        if (groesse > GRENZE) {
            aus += fmt::format(
                "\n\n[Angehaengte Datei {}: zu gross fuer den Inhalt ({} MB), nur der Pfad {} ist "
                "angegeben]",
                name, groesse / 1'048'576, pfad);
            continue;
        }
        std::string text = anhaenge::als_text(voll->string(), *inhalt, mime);
        std::erase(text, '\0');
        std::string notiz;
        if (lib::zeichen_zaehlen(text) > 60'000) {
            text = lib::zeichen_anfang(text, 60'000);
            notiz = fmt::format("\n[gekuerzt - ganze Datei mit den Werkzeugen lesen: {}]", pfad);
        }
        aus += fmt::format("\n\n[Angehaengte Datei {0}: Inhalt]\n{1}{2}\n[Ende {0}]", name, text, notiz);
    }
    return aus;
}

std::vector<modelle::AnhangTeil> anhang_bilder(const std::vector<std::string>& pfade, const fs::path& ordner,
                                               bool pdf_erlaubt) {
    std::vector<modelle::AnhangTeil> teile;
    for (const auto& pfad : pfade) {
        const std::string_view mime = anhaenge::mime_typ(pfad);
        if (!mime.starts_with("image/") && !(pdf_erlaubt && mime == "application/pdf"))
            continue;
        auto voll = pfad_unter_ordner(ordner, pfad);
        if (!voll)
            continue;
        uintmax_t groesse = 0;
        auto inhalt = datei_lesen(*voll, 20'971'520, groesse);
        if (!inhalt || groesse > 20'971'520)
            continue;
        teile.push_back({std::string(mime), geheim::base64(*inhalt)});
    }
    return teile;
}

std::vector<std::string> hex_anfang(std::string_view bytes, size_t anzahl) {
    std::vector<std::string> aus;
    for (size_t i = 0; i < bytes.size() && i < anzahl; ++i)
        aus.push_back(fmt::format("{:02x}", static_cast<unsigned char>(bytes[i])));
    return aus;
}

bool ist_video(std::string_view art, std::string_view pfad) {
    if (art.size() > 5 && art.starts_with("video/"))
        return true;
    auto punkt = pfad.rfind('.');
    const std::string e = lib::klein_unicode(punkt == std::string_view::npos ? pfad : pfad.substr(punkt + 1));
    return e == "webm" || e == "mp4" || e == "mov" || e == "mkv" || e == "avi" || e == "m4v";
}

std::string anhang_zeile(const nlohmann::json& anhang, bool englisch) {
    auto text = [&](const char* k, const char* vorgabe) {
        auto it = anhang.is_object() ? anhang.find(k) : anhang.end();
        return anhang.is_object() && it != anhang.end() && it->is_string() ? it->get<std::string>()
                                                                           : std::string(vorgabe);
    };
    const std::string pfad = text("pfad", "");
    const std::string art = text("art", "Datei");
    uint64_t bytes = 0;
    if (anhang.is_object())
        if (auto it = anhang.find("groesse");
            it != anhang.end() &&
            (it->is_number_unsigned() || (it->is_number_integer() && it->get<int64_t>() >= 0)))
            bytes = it->get<uint64_t>();
    const uint64_t kb = (bytes + 1023) / 1024;
    if (!ist_video(art, pfad))
        return fmt::format("{} ({}, {} KB)", pfad, art, kb);
    return fmt::format(
        "{} ({}, {} KB; {})", pfad, art, kb,
        englisch ? "video: not readable directly, analyse it with the tool video_auswerten (load it "
                   "with werkzeug_suchen if needed); the local Qwen watches it with video_ansehen"
                 : "Video: nicht direkt lesbar, mit dem Werkzeug video_auswerten auswerten (bei Bedarf "
                   "über werkzeug_suchen laden); das lokale Qwen sieht es mit video_ansehen");
}

std::string anhaenge_hinweis(const nlohmann::json& anhaenge, std::string_view sprache) {
    const bool en = sprache == "en";
    std::string zeilen;
    for (const auto& a : anhaenge) {
        if (!zeilen.empty())
            zeilen += "; ";
        zeilen += anhang_zeile(a, en);
    }
    return fmt::format("\n\n[{}: {}]", en ? "Attachments of this message" : "Anhänge dieser Nachricht",
                       zeilen);
}

std::string fruehere_anhang_zeile(const nlohmann::json& anhang, int64_t nummer, bool englisch) {
    std::string pfad;
    if (anhang.is_object())
        if (auto it = anhang.find("pfad"); it != anhang.end() && it->is_string())
            pfad = it->get<std::string>();
    return fmt::format(fmt::runtime(englisch ? "{} (from message {})" : "{} (von Nachricht {})"), pfad,
                       nummer);
}

std::string fruehere_anhaenge_hinweis(const std::vector<std::pair<nlohmann::json, int64_t>>& fruehere,
                                      std::string_view sprache) {
    const bool en = sprache == "en";
    std::string zeilen;
    for (const auto& [a, nummer] : fruehere) {
        if (!zeilen.empty())
            zeilen += "; ";
        zeilen += fruehere_anhang_zeile(a, nummer, en);
    }
    return fmt::format("\n\n[{}: {}]",
                       en ? "Earlier attachments in the folder, only look at them if the user asks"
                          : "Frühere Anhänge im Ordner, nur ansehen, wenn der Nutzer danach fragt",
                       zeilen);
}

} // namespace chats
