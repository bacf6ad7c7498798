// Cell references, the number text, formulas typed with German function names and their small
// evaluator, dates and colours of workbooks.
#include <charconv>
#include <cmath>
#include <limits>

#include <re2/re2.h>
#include <unicode/uchar.h>
#include <xlsxwriter.h>

#include "buero/unicode.hpp"
#include "buero/xlsx.hpp"
#include "lib/lib.hpp"

namespace buero::xlsx {

void Zellwerte::setzen(const std::string& blatt, uint32_t zeile, uint32_t spalte, double wert) {
    auto it = blaetter_.find(blatt);
    if (it == blaetter_.end())
        it = blaetter_.emplace(blatt, std::map<std::pair<uint32_t, uint32_t>, double>{}).first;
    it->second[{zeile, spalte}] = wert;
}

void Zellwerte::offen_setzen(const std::string& blatt, uint32_t zeile, uint32_t spalte) {
    setzen(blatt, zeile, spalte, std::numeric_limits<double>::quiet_NaN());
}

std::optional<double> Zellwerte::finden(const std::string& blatt, uint32_t zeile, uint32_t spalte) const {
    auto it = blaetter_.find(blatt);
    if (it == blaetter_.end())
        return std::nullopt;
    auto z = it->second.find({zeile, spalte});
    if (z == it->second.end() || std::isnan(z->second))
        return std::nullopt;
    return z->second;
}

bool Zellwerte::bereich(const std::string& blatt, Zelle a, Zelle b, std::vector<double>& aus) const {
    auto it = blaetter_.find(blatt);
    if (it == blaetter_.end())
        return true;
    const uint32_t z0 = std::min(a.zeile, b.zeile), z1 = std::max(a.zeile, b.zeile);
    const uint32_t s0 = std::min(a.spalte, b.spalte), s1 = std::max(a.spalte, b.spalte);
    const auto& zellen = it->second;
    for (auto z = zellen.lower_bound({z0, s0}); z != zellen.end() && z->first.first <= z1;) {
        const auto [zeile, spalte] = z->first;
        if (spalte < s0) {
            z = zellen.lower_bound({zeile, s0});
            continue;
        }
        if (spalte > s1) {
            if (zeile == std::numeric_limits<uint32_t>::max())
                break;
            z = zellen.lower_bound({zeile + 1, s0});
            continue;
        }
        if (std::isnan(z->second))
            return false;
        aus.push_back(z->second);
        ++z;
    }
    return true;
}

size_t Zellwerte::groesse() const {
    size_t n = 0;
    for (const auto& [_, zellen] : blaetter_)
        for (const auto& [__, wert] : zellen)
            n += !std::isnan(wert);
    return n;
}

std::optional<Zelle> zellbezug_lesen(std::string_view roh) {
    std::string t = lib::trimmen_unicode(roh);
    std::erase(t, '$');
    const size_t ziffer = t.find_first_of("0123456789");
    if (ziffer == std::string::npos || ziffer == 0)
        return std::nullopt;
    uint64_t spalte = 0;
    for (size_t i = 0; i < ziffer; ++i) {
        char c = t[i];
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
        if (c < 'A' || c > 'Z')
            return std::nullopt;
        spalte = spalte * 26 + static_cast<uint64_t>(c - 'A' + 1);
        if (spalte > std::numeric_limits<uint32_t>::max())
            return std::nullopt;
    }
    const std::string_view zahl = std::string_view(t).substr(ziffer);
    if (zahl.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    uint64_t n = 0;
    auto [ende, fehler] = std::from_chars(zahl.data(), zahl.data() + zahl.size(), n);
    if (fehler != std::errc() || ende != zahl.data() + zahl.size() || n == 0 ||
        n > std::numeric_limits<uint32_t>::max())
        return std::nullopt;
    return Zelle{static_cast<uint32_t>(n - 1), static_cast<uint32_t>(spalte - 1)};
}

std::string spalten_buchstaben(uint32_t spalte) {
    std::string aus;
    uint64_t n = spalte;
    while (true) {
        aus.insert(aus.begin(), static_cast<char>('A' + n % 26));
        if (n < 26)
            break;
        n = n / 26 - 1;
    }
    return aus;
}

std::string zellname(uint32_t zeile, uint32_t spalte) {
    return spalten_buchstaben(spalte) + std::to_string(static_cast<uint64_t>(zeile) + 1);
}

std::string zahl_text(double v) {
    // Below 2^53 every integral double is exact, so its digits are its value.
    if (std::fabs(v) < 9007199254740992.0 && v == std::trunc(v))
        return std::to_string(static_cast<int64_t>(v));
    const double r = std::round(v * 1e10) / 1e10;
    char puffer[400];
    auto [ende, fehler] = std::to_chars(puffer, puffer + sizeof puffer, r, std::chars_format::fixed);
    if (fehler != std::errc())
        return std::to_string(r);
    return std::string(puffer, ende);
}

std::string formel_uebersetzen(std::string_view formel) {
    static const std::pair<RE2*, const char*> namen[] = {
        {new RE2("(?i)SUMME\\("), "SUM("},
        {new RE2("(?i)MITTELWERT\\("), "AVERAGE("},
        {new RE2("(?i)ANZAHL\\("), "COUNT("},
        {new RE2("(?i)RUNDEN\\("), "ROUND("},
    };
    std::string t = lib::trimmen_unicode(formel);
    const size_t ab = t.find_first_not_of('=');
    t.erase(0, ab == std::string::npos ? t.size() : ab);
    for (const auto& [muster, ersatz] : namen)
        RE2::GlobalReplace(&t, *muster, ersatz);
    std::replace(t.begin(), t.end(), ';', ',');
    return t;
}

namespace {

// Deeper nesting than this gives no value rather than exhausting the stack.
constexpr int tiefe_max = 200;

bool wortzeichen(char32_t c) {
    return buchstabe_oder_ziffer(c) || c == '!' || c == '$' || c == '\'' || c == '.' || c == ':' || c == '_';
}

} // namespace

// The cursor of one evaluation over the formula's code points.
class FormelLeser {
  public:
    FormelLeser(std::u32string text, const std::string& blatt, const Zellwerte& werte)
        : text_(std::move(text)), blatt_(blatt), werte_(werte) {}

    bool am_ende() {
        leer_ueberspringen();
        return pos_ >= text_.size();
    }

    std::optional<double> ausdruck() {
        if (++tiefe_ > tiefe_max)
            return std::nullopt;
        auto wert = term();
        while (wert) {
            leer_ueberspringen();
            if (pos_ >= text_.size())
                break;
            const char32_t c = text_[pos_];
            if (c != '+' && c != '-')
                break;
            ++pos_;
            auto rechts = term();
            if (!rechts) {
                wert.reset();
                break;
            }
            *wert = c == '+' ? *wert + *rechts : *wert - *rechts;
        }
        --tiefe_;
        return wert;
    }

    std::optional<double> faktor() {
        leer_ueberspringen();
        if (pos_ >= text_.size() || ++tiefe_ > tiefe_max)
            return std::nullopt;
        std::optional<double> wert = faktor_innen();
        --tiefe_;
        return wert;
    }

    std::string wort() {
        std::u32string w;
        while (pos_ < text_.size() && wortzeichen(text_[pos_]))
            w.push_back(text_[pos_++]);
        return utf8_text(w);
    }

    std::optional<std::vector<double>> bereich_werte(const std::string& w) const {
        std::string blatt = blatt_;
        std::string_view rest = w;
        const size_t bang = w.rfind('!');
        if (bang != std::string::npos) {
            std::string_view b = std::string_view(w).substr(0, bang);
            while (!b.empty() && b.front() == '\'')
                b.remove_prefix(1);
            while (!b.empty() && b.back() == '\'')
                b.remove_suffix(1);
            blatt = std::string(b);
            rest = std::string_view(w).substr(bang + 1);
        }
        const size_t dp = rest.find(':');
        auto a = zellbezug_lesen(rest.substr(0, dp));
        auto b = zellbezug_lesen(dp == std::string_view::npos ? rest : rest.substr(dp + 1));
        if (!a || !b)
            return std::nullopt;
        std::vector<double> aus;
        if (!werte_.bereich(blatt, *a, *b, aus))
            return std::nullopt;
        return aus;
    }

  private:
    void leer_ueberspringen() {
        while (pos_ < text_.size() && leerraum(text_[pos_]))
            ++pos_;
    }

    std::optional<double> term() {
        auto wert = faktor();
        while (wert) {
            leer_ueberspringen();
            if (pos_ >= text_.size())
                break;
            const char32_t c = text_[pos_];
            if (c != '*' && c != '/')
                break;
            ++pos_;
            auto rechts = faktor();
            if (!rechts || (c == '/' && *rechts == 0))
                return std::nullopt;
            *wert = c == '*' ? *wert * *rechts : *wert / *rechts;
        }
        return wert;
    }

    std::optional<double> faktor_innen() {
        const char32_t c = text_[pos_];
        if (c == '(') {
            ++pos_;
            auto wert = ausdruck();
            if (!wert)
                return std::nullopt;
            leer_ueberspringen();
            if (pos_ < text_.size() && text_[pos_] == ')')
                ++pos_;
            return wert;
        }
        if (c == '-') {
            ++pos_;
            auto wert = faktor();
            if (!wert)
                return std::nullopt;
            return -*wert;
        }
        if ((c >= '0' && c <= '9') || c == '.') {
            std::string zahl;
            while (pos_ < text_.size() && ((text_[pos_] >= '0' && text_[pos_] <= '9') || text_[pos_] == '.'))
                zahl.push_back(static_cast<char>(text_[pos_++]));
            double v = 0;
            auto [ende, fehler] = std::from_chars(zahl.data(), zahl.data() + zahl.size(), v);
            if (fehler != std::errc() || ende != zahl.data() + zahl.size())
                return std::nullopt;
            return v;
        }
        const std::string w = wort();
        leer_ueberspringen();
        if (pos_ < text_.size() && text_[pos_] == '(')
            return aufruf(w);
        auto liste = bereich_werte(w);
        if (!liste)
            return std::nullopt;
        return liste->empty() ? 0.0 : liste->front();
    }

    std::optional<double> aufruf(const std::string& name) {
        ++pos_;
        std::vector<double> werte;
        leer_ueberspringen();
        if (pos_ < text_.size() && text_[pos_] == ')') {
            ++pos_;
            return funktion(name, werte);
        }
        while (true) {
            leer_ueberspringen();
            const size_t p = pos_;
            const std::string w = wort();
            leer_ueberspringen();
            bool bereich = false;
            if (!w.empty() && pos_ < text_.size() && (text_[pos_] == ',' || text_[pos_] == ')')) {
                const size_t bang = w.rfind('!');
                std::string_view teil = std::string_view(w).substr(bang == std::string::npos ? 0 : bang + 1);
                teil = teil.substr(0, teil.find(':'));
                bereich = zellbezug_lesen(teil).has_value();
            }
            if (bereich) {
                auto liste = bereich_werte(w);
                if (!liste)
                    return std::nullopt;
                werte.insert(werte.end(), liste->begin(), liste->end());
            } else {
                pos_ = p;
                auto wert = ausdruck();
                if (!wert)
                    return std::nullopt;
                werte.push_back(*wert);
            }
            leer_ueberspringen();
            if (pos_ >= text_.size())
                return std::nullopt;
            if (text_[pos_] == ',') {
                ++pos_;
                leer_ueberspringen();
                if (pos_ < text_.size() && text_[pos_] == ')') {
                    ++pos_;
                    break;
                }
                continue;
            }
            if (text_[pos_] == ')') {
                ++pos_;
                break;
            }
            return std::nullopt;
        }
        return funktion(name, werte);
    }

    static std::optional<double> funktion(const std::string& roh, const std::vector<double>& v) {
        std::string name;
        for (char32_t c : code_punkte(roh))
            utf8_anhaengen(name, static_cast<char32_t>(u_toupper(static_cast<UChar32>(c))));
        auto summe = [&] {
            double s = -0.0;
            for (double x : v)
                s += x;
            return s;
        };
        if (name == "SUM")
            return summe();
        if (name == "COUNT")
            return static_cast<double>(v.size());
        if (v.empty())
            return std::nullopt;
        if (name == "AVERAGE")
            return summe() / static_cast<double>(v.size());
        if (name == "MIN" || name == "MAX") {
            double m = v.front();
            for (size_t i = 1; i < v.size(); ++i)
                m = name == "MIN" ? std::fmin(m, v[i]) : std::fmax(m, v[i]);
            return m;
        }
        if (name == "ROUND") {
            if (v.size() == 1)
                return std::round(v[0]);
            double d = std::isnan(v[1]) ? 0 : std::trunc(v[1]);
            d = std::clamp(d, static_cast<double>(std::numeric_limits<int32_t>::min()),
                           static_cast<double>(std::numeric_limits<int32_t>::max()));
            const double f = std::pow(10.0, d);
            return std::round(v[0] * f) / f;
        }
        return std::nullopt;
    }

    std::u32string text_;
    size_t pos_ = 0;
    const std::string& blatt_;
    const Zellwerte& werte_;
    int tiefe_ = 0;
};

std::optional<double> formel_auswerten(std::string_view formel, const std::string& blatt,
                                       const Zellwerte& werte) {
    FormelLeser leser(code_punkte(formel_uebersetzen(formel)), blatt, werte);
    auto wert = leser.ausdruck();
    if (!wert || !leser.am_ende())
        return std::nullopt;
    return wert;
}

namespace {

// Days since 1970-01-01 to (year, month, day), proleptic Gregorian.
void tage_zu_datum(int64_t z, int64_t& j, unsigned& m, unsigned& d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t y = static_cast<int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    j = y + (m <= 2);
}

} // namespace

std::string datum_text(double serial) {
    const double f = std::isnan(serial) ? 0 : std::floor(serial);
    // Beyond years 1 to 9999 there is no date text; the number stands for itself.
    if (f < -693593 || f > 2958465)
        return zahl_text(serial);
    int64_t j = 0;
    unsigned m = 0, d = 0;
    tage_zu_datum(static_cast<int64_t>(f) - 25569, j, m, d);
    char puffer[32];
    std::snprintf(puffer, sizeof puffer, "%02u.%02u.%04lld", d, m, static_cast<long long>(j));
    return puffer;
}

std::optional<Datum> datum_lesen(std::string_view roh) {
    static const RE2 muster("^(\\d{4})-(\\d{2})-(\\d{2})$|^(\\d{1,2})\\.(\\d{1,2})\\.(\\d{4})$");
    const std::string t = lib::trimmen_unicode(roh);
    std::string g[6];
    if (!RE2::FullMatch(t, muster, &g[0], &g[1], &g[2], &g[3], &g[4], &g[5]))
        return std::nullopt;
    const bool iso = !g[0].empty();
    unsigned j = 0, m = 0, d = 0;
    try {
        j = static_cast<unsigned>(std::stoul(iso ? g[0] : g[5]));
        m = static_cast<unsigned>(std::stoul(iso ? g[1] : g[4]));
        d = static_cast<unsigned>(std::stoul(iso ? g[2] : g[3]));
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (j == 1899 && m == 12 && d == 31)
        return Datum{1899, 12, 31};
    if (j < 1900 || j > 9999 || m < 1 || m > 12 || d < 1)
        return std::nullopt;
    static constexpr unsigned laenge[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool schalt = (j % 4 == 0 && j % 100 != 0) || j % 400 == 0 || j == 1900;
    if (d > laenge[m - 1] + (m == 2 && schalt ? 1 : 0))
        return std::nullopt;
    return Datum{static_cast<uint16_t>(j), static_cast<uint8_t>(m), static_cast<uint8_t>(d)};
}

double datum_serial(const Datum& datum) {
    lxw_datetime dt{datum.jahr, datum.monat, datum.tag, 0, 0, 0.0};
    return lxw_datetime_to_excel_datetime(&dt);
}

std::optional<uint32_t> farbe_lesen(std::string_view roh) {
    std::string t = lib::trimmen_unicode(roh);
    const size_t ab = t.find_first_not_of('#');
    t.erase(0, ab == std::string::npos ? t.size() : ab);
    if (t.size() != 6)
        return std::nullopt;
    std::string_view ziffern = t;
    if (ziffern.front() == '+')
        ziffern.remove_prefix(1);
    uint32_t wert = 0;
    auto [ende, fehler] = std::from_chars(ziffern.data(), ziffern.data() + ziffern.size(), wert, 16);
    if (ziffern.empty() || fehler != std::errc() || ende != ziffern.data() + ziffern.size())
        return std::nullopt;
    return wert;
}

} // namespace buero::xlsx
