// The shapers of tool output: the byte cutter, the text window (also over a file read piece by
// piece, so a huge file never sits in memory) and the change view.
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "lib/lib.hpp"
#include "werkzeuge/werkzeuge.hpp"

namespace werkzeuge {

namespace {

constexpr size_t AUSGABE_MAX = 24000;
constexpr size_t KOPF = 6000;
constexpr size_t GANZ_MAX = 20000;
constexpr size_t ANFANG = 2000;
constexpr size_t FENSTER_SCHNITT = 19800;

bool folgebyte(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}
size_t zeichen(std::string_view t) {
    size_t n = 0;
    for (char c : t)
        n += !folgebyte(c);
    return n;
}
// Byte length of the first n characters.
size_t bytes_fuer_zeichen(std::string_view t, size_t n) {
    size_t gezaehlt = 0;
    for (size_t i = 0; i < t.size(); ++i) {
        if (!folgebyte(t[i])) {
            if (gezaehlt == n)
                return i;
            ++gezaehlt;
        }
    }
    return t.size();
}

std::string fenster_kuerzen(std::string fenster) {
    if (zeichen(fenster) > GANZ_MAX) {
        fenster.resize(bytes_fuer_zeichen(fenster, FENSTER_SCHNITT));
        fenster += "\n[gekürzt – mit kleinerem anzahl nachladen]";
    }
    return fenster;
}

} // namespace

std::string ausgabe_kuerzen(std::string text) {
    if (text.size() <= AUSGABE_MAX)
        return text;
    size_t kopf = KOPF;
    while (kopf > 0 && folgebyte(text[kopf]))
        --kopf;
    size_t schwanz = text.size() - AUSGABE_MAX + kopf;
    while (schwanz < text.size() && folgebyte(text[schwanz]))
        ++schwanz;
    std::string aus = text.substr(0, kopf);
    aus += fmt::format("\n… (gekürzt: {} Zeichen ausgelassen; gezielt nachlesen, z. B. mit grep/tail)\n",
                       schwanz - kopf);
    aus.append(text, schwanz);
    return aus;
}

// The window over a text that arrives in pieces of valid UTF-8.
namespace {
class TextFenster {
  public:
    TextFenster(uint64_t ab, std::optional<uint64_t> anzahl)
        : ab_(ab < 1 ? 1 : ab), anzahl_(anzahl), uebersicht_(ab_ == 1 && !anzahl) {}

    // False once the rest of the text cannot change the answer.
    bool daten(std::string_view d) {
        if (uebersicht_) {
            zeichen_ += zeichen(d);
            for (char c : d)
                zeilen_lf_ += c == '\n';
            if (!d.empty())
                letztes_ = d.back();
            if (anfang_.size() < (GANZ_MAX + 1) * 4) {
                size_t rest = (GANZ_MAX + 1) * 4 - anfang_.size();
                size_t n = std::min(rest, d.size());
                while (n < d.size() && n > 0 && folgebyte(d[n]))
                    --n;
                anfang_.append(d.substr(0, n));
            }
            return true;
        }
        for (char c : d) {
            if (ende_erreicht())
                return false;
            bool drin = zeile_nr_ >= ab_;
            if (c == '\n') {
                if (drin)
                    zeile_beenden(true);
                ++zeile_nr_;
                zeile_offen_ = false;
                continue;
            }
            zeile_offen_ = true;
            if (drin) {
                zeile_ += c;
                zeile_zeichen_ += !folgebyte(c);
                // Far past the cut: the rest no longer shows.
                if (fenster_zeichen_ + zeile_zeichen_ > GANZ_MAX + 2) {
                    zeile_beenden(false);
                    voll_ = true;
                    return false;
                }
            }
        }
        return !ende_erreicht();
    }

    std::string ergebnis() {
        if (uebersicht_) {
            if (zeichen_ <= GANZ_MAX)
                return std::move(anfang_);
            uint64_t zeilen = zeilen_lf_ + (letztes_ != '\n' ? 1 : 0);
            anfang_.resize(bytes_fuer_zeichen(anfang_, ANFANG));
            return fmt::format(
                "Text · {} Zeichen, {} Zeilen. Mehr laden mit ab=<Zeile> und anzahl=<Zeilen> (z. B. "
                "ab=501, anzahl=200).\n--- Anfang ---\n{}",
                zeichen_, zeilen, anfang_);
        }
        if (!voll_ && zeile_offen_ && zeile_nr_ >= ab_ && !ende_erreicht())
            zeile_beenden(true);
        return fenster_kuerzen(std::move(fenster_));
    }

  private:
    bool ende_erreicht() const { return anzahl_ && zeile_nr_ >= ab_ + *anzahl_; }
    void zeile_beenden(bool ganz) {
        if (ganz && !zeile_.empty() && zeile_.back() == '\r') {
            zeile_.pop_back();
            --zeile_zeichen_;
        }
        if (genommen_ > 0) {
            fenster_ += '\n';
            ++fenster_zeichen_;
        }
        fenster_ += zeile_;
        fenster_zeichen_ += zeile_zeichen_;
        ++genommen_;
        zeile_.clear();
        zeile_zeichen_ = 0;
    }

    uint64_t ab_;
    std::optional<uint64_t> anzahl_;
    bool uebersicht_;
    // overview
    uint64_t zeichen_ = 0, zeilen_lf_ = 0;
    char letztes_ = '\n';
    std::string anfang_;
    // window
    uint64_t zeile_nr_ = 1, genommen_ = 0;
    std::string zeile_, fenster_;
    size_t zeile_zeichen_ = 0, fenster_zeichen_ = 0;
    bool zeile_offen_ = false, voll_ = false;
};

} // namespace

std::string text_ausschneiden(std::string text, uint64_t ab, std::optional<uint64_t> anzahl) {
    if ((ab <= 1 && !anzahl) && zeichen(text) <= GANZ_MAX)
        return text;
    TextFenster f(ab, anzahl);
    f.daten(text);
    return f.ergebnis();
}

std::variant<std::string, std::string> datei_ausschneiden(int fd, uint64_t ab,
                                                          std::optional<uint64_t> anzahl) {
    TextFenster f(ab, anzahl);
    std::string puffer(1 << 20, '\0');
    std::string rest; // an incomplete UTF-8 sequence at the end of the previous piece
    std::string text;
    for (;;) {
        ssize_t n = ::read(fd, puffer.data(), puffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::variant<std::string, std::string>(std::in_place_index<1>, std::strerror(errno));
        if (n == 0)
            break;
        rest.append(puffer.data(), static_cast<size_t>(n));
        // Keep up to three bytes of a sequence the next piece may complete.
        size_t gut = rest.size();
        for (size_t k = 1; k <= 3 && k <= rest.size(); ++k) {
            unsigned char c = static_cast<unsigned char>(rest[rest.size() - k]);
            if ((c & 0xC0) == 0x80)
                continue;
            size_t laenge = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
            if (laenge > k)
                gut = rest.size() - k;
            break;
        }
        text = utf8_ersetzen(std::string_view(rest).substr(0, gut));
        rest.erase(0, gut);
        if (!f.daten(text))
            return std::variant<std::string, std::string>(std::in_place_index<0>, f.ergebnis());
    }
    if (!rest.empty())
        f.daten(utf8_ersetzen(rest));
    return std::variant<std::string, std::string>(std::in_place_index<0>, f.ergebnis());
}

std::string diff_abschnitte(std::string_view diff, size_t grenze) {
    struct Abschnitt {
        std::string name, text;
    };
    std::vector<Abschnitt> abschnitte;
    size_t pos = 0;
    while (pos < diff.size()) {
        size_t ende = diff.find('\n', pos);
        std::string_view zeile =
            diff.substr(pos, ende == std::string_view::npos ? std::string_view::npos : ende - pos);
        pos = ende == std::string_view::npos ? diff.size() : ende + 1;
        if (zeile.ends_with('\r'))
            zeile.remove_suffix(1);
        if (zeile.size() > 10 && zeile.starts_with("diff --git ")) {
            auto b = zeile.rfind(" b/");
            abschnitte.push_back(
                {std::string(b == std::string_view::npos ? zeile : zeile.substr(b + 3)), ""});
        } else if (abschnitte.empty()) {
            continue;
        }
        abschnitte.back().text.append(zeile).push_back('\n');
    }
    std::string aus;
    for (auto& a : abschnitte) {
        size_t n = zeichen(a.text);
        if (n > grenze) {
            a.text.resize(bytes_fuer_zeichen(a.text, grenze));
            a.text += fmt::format("\n… (gekürzt, {} Zeichen mehr)", n - grenze);
        }
        while (!a.text.empty() && std::isspace(static_cast<unsigned char>(a.text.back())))
            a.text.pop_back();
        if (!aus.empty())
            aus += '\n';
        aus += fmt::format("=== {}\n{}", a.name, a.text);
    }
    return aus;
}

std::string diff_zeigen(std::string_view kopf, std::string_view diff) {
    std::string k(kopf);
    while (!k.empty() && std::isspace(static_cast<unsigned char>(k.back())))
        k.pop_back();
    if (k.empty() && lib::trimmen(diff).empty())
        return "Keine Änderungen.";
    return k + "\n\n" + diff_abschnitte(diff, 2000);
}

} // namespace werkzeuge

namespace werkzeuge {

std::string einrichten_melden(const nlohmann::json& antwort) {
    auto text_von = [&](const char* key) -> std::optional<std::string> {
        if (antwort.is_object() && antwort.contains(key) && antwort[key].is_string())
            return antwort[key].get<std::string>();
        return std::nullopt;
    };
    const std::string name = text_von("name").value_or("?");
    const std::string programm = text_von("programm").value_or("");
    std::string identitaet;
    if (antwort.is_object() && antwort.contains("git_identitaet") && antwort["git_identitaet"].is_array() &&
        !antwort["git_identitaet"].empty()) {
        std::string liste;
        for (const auto& e : antwort["git_identitaet"])
            if (e.is_string())
                liste += (liste.empty() ? "" : ", ") + e.get<std::string>();
        identitaet = fmt::format(" Git-Identität gesetzt: {}.", liste);
    }
    const bool neu = antwort.is_object() && antwort.contains("neu") && antwort["neu"].is_boolean() &&
                     antwort["neu"].get<bool>();
    if (neu)
        return fmt::format(
            "{} eingerichtet (Prüfsumme geprüft): {}. Ab jetzt in jedem Befehl dieses PCs im PATH.{}", name,
            programm, identitaet);
    return fmt::format("{} ist schon eingerichtet: {} (im PATH).{}", name, programm, identitaet);
}

} // namespace werkzeuge
