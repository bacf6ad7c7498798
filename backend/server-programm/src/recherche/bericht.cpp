// The texts of a research run: the model question, the sources text, the citation check, the
// planner's answer, the interim result and the source entries of the documents.
#include <fmt/format.h>

#include "lib/lib.hpp"
#include "recherche/intern.hpp"

using nlohmann::json;

namespace recherche {

namespace {

// The code point at `i` and its length in bytes (invalid bytes as themselves, one byte long).
std::pair<uint32_t, size_t> zeichen_an(std::string_view t, size_t i) {
    unsigned char c = static_cast<unsigned char>(t[i]);
    size_t n = lib::utf8_folge(t.substr(i));
    if (n <= 1 || i + n > t.size())
        return {c, 1};
    uint32_t cp = n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (size_t k = 1; k < n; ++k)
        cp = (cp << 6) | (static_cast<unsigned char>(t[i + k]) & 0x3F);
    return {cp, n};
}

bool leerzeichen(uint32_t cp) {
    return cp == ' ' || (cp >= 0x09 && cp <= 0x0D) || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

// Decimal digits of other scripts (the blocks of Unicode's Nd class with ten digits from a zero).
bool fremde_ziffer(uint32_t cp) {
    static constexpr uint32_t NULLEN[] = {
        0x0660, 0x06F0, 0x07C0, 0x0966, 0x09E6, 0x0A66, 0x0AE6, 0x0B66, 0x0BE6, 0x0C66, 0x0CE6, 0x0D66,
        0x0DE6, 0x0E50, 0x0ED0, 0x0F20, 0x1040, 0x1090, 0x17E0, 0x1810, 0x1946, 0x19D0, 0x1A80, 0x1A90,
        0x1B50, 0x1BB0, 0x1C40, 0x1C50, 0xA620, 0xA8D0, 0xA900, 0xA9D0, 0xA9F0, 0xAA50, 0xABF0, 0xFF10};
    for (uint32_t n : NULLEN)
        if (cp >= n && cp < n + 10)
            return true;
    return false;
}

struct Beleg {
    size_t anfang, ende;   // bytes of the whole match, the optional leading blank included
    std::optional<int> nr; // none for digits of another script
};

// The citation markers "[n]" (one to three digits) of a line, each with an optional blank before.
std::vector<Beleg> belege_finden(std::string_view z) {
    std::vector<Beleg> aus;
    size_t i = 0;
    size_t vorher = std::string::npos; // start of the previous code point
    while (i < z.size()) {
        auto [cp, n] = zeichen_an(z, i);
        if (cp == '[') {
            size_t j = i + 1;
            int ziffern = 0;
            bool gueltig = true;
            int wert = 0;
            while (j < z.size() && ziffern < 3) {
                auto [d, dn] = zeichen_an(z, j);
                if (d >= '0' && d <= '9')
                    wert = wert * 10 + static_cast<int>(d - '0');
                else if (fremde_ziffer(d))
                    gueltig = false;
                else
                    break;
                ++ziffern;
                j += dn;
            }
            if (ziffern > 0 && j < z.size() && z[j] == ']') {
                size_t anfang = i;
                if (vorher != std::string::npos && leerzeichen(zeichen_an(z, vorher).first) &&
                    (aus.empty() || aus.back().ende <= vorher))
                    anfang = vorher;
                aus.push_back({anfang, j + 1, gueltig ? std::optional<int>(wert) : std::nullopt});
                vorher = j;
                i = j + 1;
                continue;
            }
        }
        vorher = i;
        i += n;
    }
    return aus;
}

std::string_view trimmen_u(std::string_view t) {
    while (!t.empty()) {
        auto [cp, n] = zeichen_an(t, 0);
        if (!leerzeichen(cp))
            break;
        t.remove_prefix(n);
    }
    while (!t.empty()) {
        size_t i = t.size() - 1;
        while (i > 0 && (static_cast<unsigned char>(t[i]) & 0xC0) == 0x80)
            --i;
        if (!leerzeichen(zeichen_an(t, i).first))
            break;
        t = t.substr(0, i);
    }
    return t;
}

std::vector<std::string_view> zeilen(std::string_view text) {
    std::vector<std::string_view> aus;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t e = text.find('\n', pos);
        std::string_view z = text.substr(pos, e == std::string_view::npos ? std::string_view::npos : e - pos);
        if (!z.empty() && z.back() == '\r' && e != std::string_view::npos)
            z.remove_suffix(1);
        aus.push_back(z);
        if (e == std::string_view::npos)
            break;
        pos = e + 1;
    }
    return aus;
}

std::string text_oder_leer(const json& o, const char* k) {
    if (o.is_object())
        if (auto it = o.find(k); it != o.end() && it->is_string())
            return it->get<std::string>();
    return {};
}

std::optional<int64_t> ganzzahl(const json& w) {
    if (w.is_number_integer())
        return w.get<int64_t>();
    if (w.is_number_unsigned() && w.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX))
        return static_cast<int64_t>(w.get<uint64_t>());
    return std::nullopt;
}

// The first n code points.
std::string zeichen_kuerzen(std::string_view t, size_t n) {
    size_t i = 0, zaehl = 0;
    while (i < t.size() && zaehl < n) {
        i += zeichen_an(t, i).second;
        ++zaehl;
    }
    return std::string(t.substr(0, i));
}

size_t zeichen_zahl(std::string_view t) {
    size_t i = 0, zaehl = 0;
    while (i < t.size()) {
        i += zeichen_an(t, i).second;
        ++zaehl;
    }
    return zaehl;
}

} // namespace

std::string titel_kuerzen(std::string_view frage) {
    return zeichen_kuerzen(frage, 90);
}

std::variant<std::string, std::string> modell_fragen(const modelle::ModellZugang& zugang,
                                                     const std::string& modell, const std::string& system,
                                                     const std::string& nutzer, std::atomic<uint64_t>& tokens,
                                                     std::stop_token stopp) {
    modelle::ModellAnfrage anfrage;
    anfrage.modell = modell;
    anfrage.system = system;
    anfrage.nachrichten.push_back(modelle::Nutzer{nutzer});
    anfrage.max_tokens = 4096;
    auto [sender, empfaenger] = modelle::kanal_anlegen();
    auto fehler = modelle::befehl::modell_aufrufen(zugang, anfrage, sender, stopp);
    std::string text;
    for (auto& e : empfaenger.alle_nehmen()) {
        if (modelle::text_sammeln(text, e))
            continue;
        if (auto* v = std::get_if<modelle::ereignis::Verbrauch>(&e))
            tokens += static_cast<uint64_t>(std::max<int64_t>(0, v->tokens.tokens_ein)) +
                      static_cast<uint64_t>(std::max<int64_t>(0, v->tokens.tokens_aus));
    }
    if (fehler)
        return std::variant<std::string, std::string>(std::in_place_index<1>, fehler->meldung);
    return std::variant<std::string, std::string>(std::in_place_index<0>, std::move(text));
}

std::string quellen_text(const std::vector<json>& quellen) {
    std::string aus;
    for (size_t i = 0; i < quellen.size(); ++i) {
        const json& q = quellen[i];
        std::string nr = "null";
        if (q.is_object())
            if (auto it = q.find("nr"); it != q.end())
                nr = it->dump();
        if (i)
            aus += "\n\n";
        aus += fmt::format("[{}] {} ({})\n{}", nr, text_oder_leer(q, "titel"), text_oder_leer(q, "url"),
                           text_oder_leer(q, "auszug"));
    }
    return aus;
}

BelegPruefung belege_pruefen(std::string_view text, size_t anzahl_quellen) {
    BelegPruefung p;
    std::vector<std::string> behalten;
    for (std::string_view z : zeilen(text)) {
        std::string_view t = trimmen_u(z);
        if (t.empty() || t.starts_with('#')) {
            behalten.emplace_back(z);
            continue;
        }
        std::string neu;
        size_t pos = 0;
        for (const auto& b : belege_finden(z)) {
            const bool gut = b.nr && *b.nr >= 1 && static_cast<size_t>(*b.nr) <= anzahl_quellen;
            neu.append(z.substr(pos, (gut ? b.ende : b.anfang) - pos));
            pos = b.ende;
        }
        neu.append(z.substr(pos));
        if (belege_finden(neu).empty()) {
            ++p.gestrichen;
            continue;
        }
        behalten.push_back(std::move(neu));
    }
    std::string zusammen;
    for (size_t i = 0; i < behalten.size(); ++i) {
        if (i)
            zusammen += '\n';
        zusammen += behalten[i];
    }
    p.text = std::string(trimmen_u(zusammen));
    return p;
}

std::vector<std::string> teilfragen_lesen(std::string_view antwort) {
    const size_t auf = antwort.find('['), zu = antwort.rfind(']');
    if (auf == std::string_view::npos || zu == std::string_view::npos)
        return {};
    std::string_view stueck = zu < auf ? antwort.substr(auf, 1) : antwort.substr(auf, zu - auf + 1);
    json liste = json::parse(stueck, nullptr, false);
    if (liste.is_discarded() || !liste.is_array())
        return {};
    std::vector<std::string> aus;
    for (const auto& e : liste) {
        if (!e.is_string())
            continue;
        std::string t(trimmen_u(e.get<std::string>()));
        if (!t.empty())
            aus.push_back(std::move(t));
    }
    return aus;
}

std::string zwischenstand(const std::string& frage, const std::vector<json>& teilfragen,
                          const std::vector<json>& quellen, const std::string& sprache) {
    const bool en = sprache == "en";
    std::string aus =
        fmt::format("# {}\n\n{} {}\n", en ? "Interim result (stopped)" : "Zwischenstand (abgebrochen)",
                    en ? "Question:" : "Frage:", frage);
    for (const auto& tf : teilfragen) {
        std::vector<int64_t> nummern;
        if (tf.is_object())
            if (auto it = tf.find("quellen"); it != tf.end() && it->is_array())
                for (const auto& n : *it)
                    if (auto z = ganzzahl(n))
                        nummern.push_back(*z);
        if (nummern.empty())
            continue;
        aus += fmt::format("\n## {}\n", text_oder_leer(tf, "frage"));
        for (int64_t nr : nummern) {
            const json* quelle = nullptr;
            for (const auto& q : quellen)
                if (q.is_object())
                    if (auto it = q.find("nr"); it != q.end())
                        if (auto z = ganzzahl(*it); z && *z == nr) {
                            quelle = &q;
                            break;
                        }
            if (!quelle)
                continue;
            std::vector<std::string_view> gute;
            const std::string auszug = text_oder_leer(*quelle, "auszug");
            for (std::string_view z : zeilen(auszug)) {
                if (!z.empty() && z.back() == '\r')
                    z.remove_suffix(1);
                if (!z.starts_with('#') && zeichen_zahl(z) > 20)
                    gute.push_back(z);
                if (gute.size() == 2)
                    break;
            }
            std::string zeile;
            for (size_t i = 0; i < gute.size(); ++i)
                zeile += (i ? " " : "") + std::string(gute[i]);
            zeile = zeichen_kuerzen(zeile, 300);
            if (zeile.empty())
                zeile = text_oder_leer(*quelle, "titel");
            aus += fmt::format("- {} [{}]\n", zeile, nr);
        }
    }
    return aus;
}

std::vector<buero::ExportQuelle> quellen_eintraege(const json& quellen) {
    std::vector<buero::ExportQuelle> aus;
    if (!quellen.is_array())
        return aus;
    for (const auto& q : quellen) {
        buero::ExportQuelle e;
        if (q.is_object())
            if (auto it = q.find("nr"); it != q.end())
                e.nr = ganzzahl(*it).value_or(0);
        e.titel = text_oder_leer(q, "titel");
        e.url = text_oder_leer(q, "url");
        aus.push_back(std::move(e));
    }
    return aus;
}

} // namespace recherche
