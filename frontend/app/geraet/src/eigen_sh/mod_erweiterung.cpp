// Word expansion: fields of a word, text of a part, parameter forms.
#include "eigen_sh/befehle.hpp"
#include "eigen_sh/mod.hpp"
#include "eigen_sh/muster.hpp"

#include <unistd.h>

namespace eigen_sh {

namespace {

struct FeldBau {
    std::string text;
    std::string muster;
    bool hat_muster = false;
    bool hat_inhalt = false;
};

bool ist_ziffern(const std::string& s) {
    if (s.empty())
        return false;
    for (char c : s)
        if (c < '0' || c > '9')
            return false;
    return true;
}

std::string positions_parameter(const ShellZustand& z, const std::string& ziffern, bool* gesetzt) {
    uint64_t n = 0;
    for (char c : ziffern) {
        n = n * 10 + static_cast<uint64_t>(c - '0');
        if (n > 1000000000ULL) {
            if (gesetzt)
                *gesetzt = false;
            return {};
        }
    }
    if (n == 0 || n > z.parameter.size()) {
        if (gesetzt)
            *gesetzt = false;
        return {};
    }
    if (gesetzt)
        *gesetzt = true;
    return z.parameter[n - 1];
}

std::string alle_parameter(const ShellZustand& z) {
    std::string s;
    for (size_t i = 0; i < z.parameter.size(); ++i) {
        if (i)
            s += ' ';
        s += z.parameter[i];
    }
    return s;
}

// Splits at Unicode white space; empty pieces are dropped.
std::vector<std::string> teilen(const std::string& text) {
    std::vector<std::string> stuecke;
    std::u32string u = muster::zu_u32(text);
    std::u32string akt;
    for (char32_t c : u) {
        if (muster::ist_leerraum(c)) {
            if (!akt.empty())
                stuecke.push_back(muster::zu_utf8(akt));
            akt.clear();
        } else {
            akt += c;
        }
    }
    if (!akt.empty())
        stuecke.push_back(muster::zu_utf8(akt));
    return stuecke;
}

std::string entferne(ShellZustand& z, const std::string& wert, const std::string& muster_text, bool vorne,
                     bool laengste) {
    std::u32string u = muster::zu_u32(wert);
    std::u32string m = muster::zu_u32(muster_text);
    std::u32string_view v(u);
    const size_t n = u.size();
    for (size_t k = 0; k <= n; ++k) {
        // Long values make this quadratic; the time limit and the stop flag still end it.
        if (z.halt_pruefen())
            return wert;
        size_t laenge = laengste ? n - k : k;
        std::u32string_view stueck = vorne ? v.substr(0, laenge) : v.substr(n - laenge);
        if (muster::passt_zeichen(m, stueck))
            return muster::zu_utf8(std::u32string(vorne ? v.substr(laenge) : v.substr(0, n - laenge)));
    }
    return wert;
}

} // namespace

std::vector<std::string> wort_felder(ShellZustand& z, const Wort& w) {
    std::vector<FeldBau> fertig;
    FeldBau akt;
    auto abschliessen = [&] {
        fertig.push_back(std::move(akt));
        akt = FeldBau{};
    };
    for (const auto& t : w.teile) {
        if (t.art == TeilArt::Text) {
            akt.text += t.text;
            akt.muster += t.text;
            for (size_t i = 0; i < t.text.size(); ++i) {
                char c = t.text[i];
                if (c == '\\') {
                    ++i;
                    continue;
                }
                if (c == '*' || c == '?' || c == '[')
                    akt.hat_muster = true;
            }
            akt.hat_inhalt = true;
        } else if (t.art == TeilArt::Parameter && t.in_anfuehrung && t.text == "@") {
            for (size_t i = 0; i < z.parameter.size(); ++i) {
                if (i > 0)
                    abschliessen();
                akt.text += z.parameter[i];
                akt.muster += muster::maskieren(z.parameter[i]);
                akt.hat_inhalt = true;
            }
        } else if ((t.art == TeilArt::Parameter || t.art == TeilArt::Befehlsersetzung ||
                    t.art == TeilArt::Rechnung) &&
                   !t.in_anfuehrung) {
            std::string wert = wortteil_text(z, t);
            auto stuecke = teilen(wert);
            for (size_t i = 0; i < stuecke.size(); ++i) {
                if (i > 0)
                    abschliessen();
                akt.text += stuecke[i];
                akt.muster += muster::maskieren(stuecke[i]);
                akt.hat_inhalt = true;
            }
        } else {
            std::string wert = wortteil_text(z, t);
            akt.text += wert;
            akt.muster += muster::maskieren(wert);
            akt.hat_inhalt = true;
        }
    }
    if (akt.hat_inhalt)
        fertig.push_back(std::move(akt));
    std::vector<std::string> felder;
    for (auto& f : fertig) {
        if (f.hat_muster) {
            auto treffer = muster::pfade_erweitern(z.ordner, f.muster);
            if (!treffer.empty()) {
                for (auto& t : treffer)
                    felder.push_back(std::move(t));
                continue;
            }
        }
        felder.push_back(std::move(f.text));
    }
    return felder;
}

std::string wort_text(ShellZustand& z, const std::vector<WortTeil>& teile) {
    std::string s;
    for (const auto& t : teile)
        s += wortteil_text(z, t);
    return s;
}

std::string wortteil_text(ShellZustand& z, const WortTeil& t) {
    switch (t.art) {
    case TeilArt::Parameter:
        return parameter_erweitern(z, t.text);
    case TeilArt::Befehlsersetzung: {
        ShellEingabe ein;
        Puffer aus, err;
        int32_t st = z.unterskript(t.text, "sh", z.parameter, ein, aus, err);
        z.ersetzung_status = st;
        z.letzter_status = st;
        z.fehler_puffer += err;
        std::string text = text_aus_bytes(aus);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
            text.pop_back();
        return text;
    }
    case TeilArt::Rechnung: {
        std::string ausdruck;
        auto w = parser::wort_lesen(t.text);
        if (w.ok())
            ausdruck = wort_text(z, w.wert->teile);
        auto r = befehle::rechnen(ausdruck, z.variablen);
        if (auto* v = std::get_if<int64_t>(&r))
            return std::to_string(*v);
        z.fehler_puffer += "sh: $(( " + t.text + " )): " + std::get<std::string>(r) + "\n";
        return "0";
    }
    case TeilArt::Tilde: {
        const std::string* home = z.variable("HOME");
        return home ? *home : "~";
    }
    default:
        return t.text;
    }
}

std::string operand_erweitern(ShellZustand& z, const std::string& operand) {
    auto w = parser::wort_lesen(operand);
    if (!w.ok())
        return {};
    return wort_text(z, w.wert->teile);
}

std::string parameter_erweitern(ShellZustand& z, const std::string& text) {
    if (text.size() == 1) {
        switch (text[0]) {
        case '!':
            return z.letzter_job ? "%" + std::to_string(z.letzter_job) : std::string();
        case '-':
            return {};
        case '#':
            return std::to_string(z.parameter.size());
        case '$':
            return std::to_string(::getpid());
        case '*':
        case '@':
            return alle_parameter(z);
        case '0':
            return "sh";
        case '?':
            return std::to_string(z.letzter_status);
        default:
            if (text[0] >= '1' && text[0] <= '9')
                return positions_parameter(z, text, nullptr);
            break;
        }
    }
    {
        std::string ziffern = !text.empty() && text[0] == '+' ? text.substr(1) : text;
        if (ist_ziffern(ziffern))
            return positions_parameter(z, ziffern, nullptr);
    }
    if (!text.empty() && text[0] == '#' && text.size() > 1) {
        // "${##...#x}": each leading "#" takes the length of what follows; counted in a loop, not by
        // recursion, so that a long run of "#" cannot exhaust the stack.
        size_t anzahl = 0;
        while (anzahl + 1 < text.size() && text[anzahl] == '#')
            ++anzahl;
        std::string wert = parameter_erweitern(z, text.substr(anzahl));
        for (size_t i = 0; i < anzahl; ++i)
            wert = std::to_string(muster::zu_u32(wert).size());
        return wert;
    }
    size_t ende = 0;
    auto namenszeichen = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    };
    while (ende < text.size() && namenszeichen(text[ende]))
        ++ende;
    std::string name = text.substr(0, ende);
    std::string op = text.substr(ende);
    bool gesetzt = false;
    std::string wert;
    if (name.empty()) {
        // Special one-character parameters with an operator part, e.g. "${1:-x}" is handled above by digits.
        if (!text.empty() && std::string_view("?#@*$!-0").find(text[0]) != std::string_view::npos &&
            text.size() > 1) {
            name = text.substr(0, 1);
            op = text.substr(1);
            wert = parameter_erweitern(z, name);
            gesetzt = true;
            if (name == "!" || name == "-")
                gesetzt = false;
        }
    } else if (ist_ziffern(name)) {
        wert = positions_parameter(z, name, &gesetzt);
    } else if (const std::string* v = z.variable(name)) {
        wert = *v;
        gesetzt = true;
    }
    if (op.empty())
        return wert;
    bool voll = gesetzt && !wert.empty();
    auto beginnt = [&](const char* p) { return op.rfind(p, 0) == 0; };
    if (beginnt(":-"))
        return voll ? wert : operand_erweitern(z, op.substr(2));
    if (beginnt(":=")) {
        if (voll)
            return wert;
        std::string neu = operand_erweitern(z, op.substr(2));
        if (!name.empty() && !ist_ziffern(name))
            z.variable_setzen(name, neu);
        return neu;
    }
    if (beginnt(":+"))
        return voll ? operand_erweitern(z, op.substr(2)) : std::string();
    if (beginnt(":?")) {
        if (voll)
            return wert;
        std::string operand = op.substr(2);
        z.fehler_puffer +=
            "sh: " + name + ": " + (operand.empty() ? std::string("nicht gesetzt") : operand) + "\n";
        z.ablauf = {Ablauf::Exit, 1};
        return {};
    }
    if (beginnt("##") || beginnt("#")) {
        if (!gesetzt || wert.empty())
            return {};
        bool lang = beginnt("##");
        return entferne(z, wert, operand_erweitern(z, op.substr(lang ? 2 : 1)), true, lang);
    }
    if (beginnt("%%") || beginnt("%")) {
        if (!gesetzt || wert.empty())
            return {};
        bool lang = beginnt("%%");
        return entferne(z, wert, operand_erweitern(z, op.substr(lang ? 2 : 1)), false, lang);
    }
    if (beginnt("-"))
        return gesetzt ? wert : operand_erweitern(z, op.substr(1));
    return gesetzt ? wert : std::string();
}

} // namespace eigen_sh
