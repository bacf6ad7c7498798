// The export of a chat answer: as md, pdf, docx, xlsx or pptx download, or published as a page.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <regex>

#include <fmt/format.h>

#include "buero/bereich.hpp"
#include "buero/docx.hpp"
#include "buero/unicode.hpp"
#include "buero/xlsx.hpp"
#include "ergebnisse/ergebnisse.hpp"
#include "zugang/zugang.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace buero {

namespace {

std::string trimmen_unicode(std::string_view text) {
    const std::u32string p = code_punkte(text);
    size_t von = 0, bis = p.size();
    while (von < bis && leerraum(p[von]))
        ++von;
    while (bis > von && leerraum(p[bis - 1]))
        --bis;
    return utf8_text(std::u32string_view(p).substr(von, bis - von));
}

std::string ohne_sterne(std::string_view t) {
    return docx::ohne_sterne(t);
}

std::vector<std::string> zellen_teilen(std::string_view z) {
    while (!z.empty() && z.front() == '|')
        z.remove_prefix(1);
    while (!z.empty() && z.back() == '|')
        z.remove_suffix(1);
    std::vector<std::string> aus;
    size_t i = 0;
    while (true) {
        const size_t s = z.find('|', i);
        aus.push_back(
            trimmen_unicode(z.substr(i, s == std::string_view::npos ? std::string_view::npos : s - i)));
        if (s == std::string_view::npos)
            break;
        i = s + 1;
    }
    return aus;
}

// The leading run of the given characters removed.
std::string_view ohne_anfang(std::string_view t, std::string_view zeichen) {
    while (!t.empty() && zeichen.find(t.front()) != std::string_view::npos)
        t.remove_prefix(1);
    return t;
}

} // namespace

std::optional<std::vector<std::string>> tabellenzeile_lesen(std::string_view zeile) {
    const std::string t = trimmen_unicode(zeile);
    if (t.empty() || t.front() != '|')
        return std::nullopt;
    return zellen_teilen(t);
}

bool ist_trennzeile(const std::vector<std::string>& zellen) {
    if (zellen.empty())
        return false;
    for (const auto& c : zellen) {
        if (c.empty())
            return false;
        for (char ch : c)
            if (ch != '-' && ch != ':' && ch != ' ')
                return false;
    }
    return true;
}

json zellwert_erkennen(std::string_view zelle) {
    const std::string t = ohne_sterne(trimmen_unicode(zelle));
    std::string r = t;
    auto endet = [](const std::string& s, std::string_view e) {
        return s.size() >= e.size() && s.ends_with(e);
    };
    while (true) {
        if (endet(r, "%"))
            r.pop_back();
        else if (endet(r, "€"))
            r.resize(r.size() - std::string_view("€").size());
        else
            break;
    }
    r = trimmen_unicode(r);
    std::string zahl;
    for (char c : r)
        if (c == ',')
            zahl += '.';
        else if (c != '.')
            zahl += c;
    static const std::regex muster(R"([+-]?([0-9]+\.?[0-9]*|\.[0-9]+)([eE][+-]?[0-9]+)?)");
    bool nur_zahlzeichen = !t.empty();
    for (size_t i = 0; i < t.size() && nur_zahlzeichen;) {
        if (t.compare(i, 3, "€") == 0) {
            i += 3;
            continue;
        }
        const char c = t[i];
        nur_zahlzeichen = (c >= '0' && c <= '9') || c == '.' || c == ',' || c == '-' || c == '%' || c == ' ';
        ++i;
    }
    if (nur_zahlzeichen && std::regex_match(zahl, muster)) {
        double w = std::strtod(zahl.c_str(), nullptr);
        if (t.ends_with("%"))
            w /= 100;
        if (!std::isfinite(w))
            return nullptr;
        return w;
    }
    return t;
}

json zeilen_als_reihen(const std::string& titel, std::string_view text) {
    json reihen = json::array({json::array({titel})});
    for (auto z : textzeilen(text)) {
        const std::string t = trimmen_unicode(z);
        if (t.empty())
            continue;
        reihen.push_back(json::array({ohne_sterne(ohne_anfang(t, " #*-"))}));
    }
    return reihen;
}

json arbeitsmappe_aus_text(const std::string& titel, std::string_view text) {
    const auto zeilen = textzeilen(text);
    json blaetter = json::array();
    for (size_t i = 0; i < zeilen.size();) {
        if (!tabellenzeile_lesen(zeilen[i])) {
            ++i;
            continue;
        }
        json reihen = json::array();
        for (; i < zeilen.size(); ++i) {
            auto zellen = tabellenzeile_lesen(zeilen[i]);
            if (!zellen)
                break;
            if (ist_trennzeile(*zellen))
                continue;
            json reihe = json::array();
            for (const auto& c : *zellen)
                reihe.push_back(zellwert_erkennen(c));
            reihen.push_back(std::move(reihe));
        }
        blaetter.push_back({{"name", fmt::format("Tabelle {}", blaetter.size() + 1)},
                            {"zeilen", std::move(reihen)},
                            {"spaltenbreiten", {24, 18, 18, 18, 18, 18}}});
    }
    if (blaetter.empty())
        blaetter.push_back(
            {{"name", "Antwort"}, {"zeilen", zeilen_als_reihen(titel, text)}, {"spaltenbreiten", {100}}});
    return {{"blaetter", blaetter}};
}

std::vector<FolieNeu> folien_aus_text(const std::string& titel, std::string_view text) {
    std::vector<FolieNeu> folien{{titel, {}}};
    for (auto roh : textzeilen(text)) {
        const std::string z = trimmen_unicode(roh);
        if (z.empty())
            continue;
        bool kopf = false;
        for (std::string_view marke : {"### ", "## ", "# "})
            if (z.starts_with(marke)) {
                folien.push_back({ohne_sterne(std::string_view(z).substr(marke.size())), {}});
                kopf = true;
                break;
            }
        if (kopf)
            continue;
        if (auto zellen = tabellenzeile_lesen(z); zellen && ist_trennzeile(*zellen))
            continue;
        std::string p = ohne_sterne(ohne_anfang(z, "-* "));
        if (p.starts_with("|")) {
            std::string verbunden;
            for (const auto& c : zellen_teilen(p))
                verbunden += (verbunden.empty() ? "" : " · ") + c;
            p = verbunden;
        }
        std::u32string punkte = code_punkte(p);
        if (punkte.size() > 160)
            p = utf8_text(std::u32string_view(punkte).substr(0, 160)) + "…";
        if (folien.back().punkte.size() >= 8)
            folien.push_back({folien.back().titel + " (weiter)", {}});
        folien.back().punkte.push_back(std::move(p));
    }
    if (folien.size() >= 2 && folien.front().punkte.empty())
        folien.front().punkte.push_back("Zelta OS");
    return folien;
}

std::variant<ExportDatei, std::string> export_datei_bauen(std::string_view format, const std::string& titel,
                                                          std::string_view text) {
    if (format == "md")
        return ExportDatei{fmt::format("# {}\n\n{}\n", titel, text), "text/markdown; charset=utf-8", "md"};
    if (format == "pdf")
        return ExportDatei{pdf_aus_text(titel, std::string(text), {}), "application/pdf", "pdf"};
    if (format == "docx") {
        docx::DocxOptionen o;
        o.titel = titel;
        o.fusszeile = titel;
        // No picture named in an answer is read from any folder.
        o.bild_laden = [](std::string_view) { return std::optional<std::string>(); };
        auto r = docx::aus_markdown(text, o);
        if (auto f = fehler_von(r))
            return f->text;
        return ExportDatei{std::move(std::get<std::string>(r)),
                           "application/vnd.openxmlformats-officedocument.wordprocessingml.document", "docx"};
    }
    if (format == "xlsx") {
        auto r = xlsx::tabelle_schreiben(arbeitsmappe_aus_text(titel, text));
        if (auto f = fehler_von(r))
            return f->text;
        return ExportDatei{std::move(std::get<xlsx::Geschrieben>(r).bytes),
                           "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", "xlsx"};
    }
    if (format == "pptx") {
        auto r = pptx_erstellen(folien_aus_text(titel, text));
        if (auto f = fehler_von(r))
            return f->text;
        return ExportDatei{std::move(std::get<std::string>(r)),
                           "application/vnd.openxmlformats-officedocument.presentationml.presentation",
                           "pptx"};
    }
    return fmt::format("Format „{}“ unbekannt (pdf, docx, xlsx, pptx, md, seite).", format);
}

std::string dateiname_aus_titel(std::string_view titel) {
    std::u32string aus;
    bool strich = false;
    for (char32_t c : code_punkte(titel)) {
        if (buchstabe_oder_ziffer(c)) {
            if (strich && !aus.empty())
                aus += U'-';
            strich = false;
            aus += c;
        } else {
            strich = true;
        }
    }
    if (aus.size() > 60)
        aus.resize(60);
    while (!aus.empty() && aus.back() == U'-')
        aus.pop_back();
    return aus.empty() ? "antwort" : utf8_text(aus);
}

namespace {

void ersetzen(std::string& text, std::string_view alt, std::string_view neu) {
    for (size_t i = 0; (i = text.find(alt, i)) != std::string::npos; i += neu.size())
        text.replace(i, alt.size(), neu);
}

// An empty source list of the report page goes with its heading.
void leere_quellen_entfernen(std::string& seite) {
    const size_t kopf = seite.find("<h2>Quellen</h2>");
    if (kopf == std::string::npos)
        return;
    const size_t ende = seite.find("</ol>", kopf);
    if (ende == std::string::npos || seite.substr(kopf, ende - kopf).find("<li") != std::string::npos)
        return;
    size_t bis = ende + 5;
    if (bis < seite.size() && seite[bis] == '\n')
        ++bis;
    seite.erase(kopf, bis - kopf);
}

struct Lesezeile {
    std::string text, titel, chat;
    std::optional<std::string> projekt;
};

bool sichtbar(const std::string* wert) {
    if (!wert || wert->empty())
        return false;
    for (unsigned char c : *wert)
        if (c < 0x21 || c > 0x7E)
            return false;
    return true;
}

bool loopback(std::string_view peer) {
    return peer.starts_with("127.") || peer == "::1" || peer.starts_with("::ffff:127.");
}

} // namespace

http::Antwort antwort_exportieren(http::Anfrage& anfrage, ereignisse::ServerZustand& zustand) {
    const auto a = sitzung::sitzung_pruefen(anfrage, zustand);
    const json body = lib::record_lesen(http::json_koerper(anfrage), {"nachricht_id", "format"});
    const std::string nachricht_id = lib::text_feld(body, "nachricht_id");
    const std::string format = lib::text_feld(body, "format");
    std::optional<Lesezeile> zeile;
    try {
        auto db = zustand.db();
        auto& s =
            db.sql("SELECT n.text, c.titel, c.id, COALESCE(n.projekt_id, c.projekt_id) FROM nachrichten n "
                   "JOIN chats c ON c.id=n.chat_id WHERE n.id=?1 AND c.konto_id=?2");
        s.bind(1, nachricht_id);
        s.bind(2, a.konto.id);
        if (s.executeStep()) {
            zeile = Lesezeile{s.getColumn(0).getString(), s.getColumn(1).getString(),
                              s.getColumn(2).getString(), std::nullopt};
            if (!s.getColumn(3).isNull())
                zeile->projekt = s.getColumn(3).getString();
        }
        s.reset();
    } catch (const SQLite::Exception&) {
        zeile.reset();
    }
    if (!zeile)
        throw lib::fehler_nicht_gefunden();
    std::string text = zeile->text;
    ersetzen(text, "⟦", "");
    ersetzen(text, "⟧", "");
    const std::string titel = trimmen_unicode(zeile->titel).empty() ? std::string("Antwort") : zeile->titel;
    if (format != "seite") {
        auto d = export_datei_bauen(format, titel, text);
        if (auto t = std::get_if<std::string>(&d))
            throw lib::Fehler(400, "export_fehler", *t);
        auto& datei = std::get<ExportDatei>(d);
        return datei_antwort(fmt::format("{}.{}", dateiname_aus_titel(titel), datei.endung), datei.typ,
                             std::move(datei.bytes), true);
    }
    std::string seite = exportieren::html_erstellen(titel, text, {});
    ersetzen(seite, "<p class=\"unter\">Recherche · Zelta OS</p>", "<p class=\"unter\">Zelta OS</p>");
    leere_quellen_entfernen(seite);
    const fs::path ordner = fs::temp_directory_path() / ("zelta-export-" + lib::zufall_kennung(5));
    std::error_code ec;
    fs::create_directories(ordner, ec);
    if (ec)
        throw lib::Fehler(500, "intern", ec.message());
    struct Aufraeumen {
        fs::path p;
        ~Aufraeumen() {
            std::error_code e;
            fs::remove_all(p, e);
        }
    } weg{ordner};
    {
        std::FILE* f = std::fopen((ordner / "index.html").c_str(), "wb");
        const bool gut = f && std::fwrite(seite.data(), 1, seite.size(), f) == seite.size();
        const int fehler = errno;
        if ((f && std::fclose(f) != 0) || !gut)
            throw lib::Fehler(500, "intern", std::strerror(gut ? errno : fehler));
    }
    std::string name = "antwort-";
    for (char c : nachricht_id) {
        if (name.size() >= 20)
            break;
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
            name += c;
        else if (c >= 'A' && c <= 'Z')
            name += static_cast<char>(c - 'A' + 'a');
    }
    std::optional<std::string> rollenlauf;
    try {
        auto db = zustand.db();
        auto& s = db.sql("SELECT substr(agent_id, 8) FROM chats WHERE id=?1 AND agent_id LIKE 'rollen:%'");
        s.bind(1, zeile->chat);
        if (s.executeStep() && !s.getColumn(0).isNull())
            rollenlauf = s.getColumn(0).getString();
        s.reset();
    } catch (const SQLite::Exception&) {
    }
    ergebnisse::Herkunft herkunft{"export",     a.konto.id, zeile->projekt, zeile->chat,
                                  nachricht_id, rollenlauf, std::nullopt};
    auto r = ergebnisse::fassung_veroeffentlichen(zustand, name, ordner, titel, std::nullopt, std::nullopt,
                                                  herkunft, "Export einer Chat-Antwort");
    if (auto t = std::get_if<std::string>(&r))
        throw lib::Fehler(400, "export_fehler", *t);
    return http::Antwort::json({{"name", name}, {"url", oeffentliche_adresse(zustand, anfrage, name)}});
}

std::string oeffentliche_adresse(const ereignisse::ServerZustand& zustand, const http::Anfrage& anfrage,
                                 std::string_view name) {
    const bool vertraut = loopback(anfrage.peer);
    const std::string* host = vertraut ? anfrage.kopf("x-forwarded-host") : nullptr;
    if (!host)
        host = anfrage.kopf("host");
    const std::string* schema = vertraut ? anfrage.kopf("x-forwarded-proto") : nullptr;
    const std::string s = sichtbar(schema) ? *schema : (zustand.konfig().https ? "https" : "http");
    return fmt::format("{}://af.{}/{}/", s, sichtbar(host) ? *host : std::string("localhost"), name);
}

} // namespace buero
