#include "eigen_sh/parser.hpp"

#include <climits>
#include <set>

namespace eigen_sh::parser {
namespace {

// Parse errors end the whole parse; the first one is reported.
struct ParseFehler {
    std::string text;
};

[[noreturn]] void fehler(std::string text) {
    throw ParseFehler{std::move(text)};
}

// Bound on nested compound commands and subshells, so that pathological input cannot exhaust the stack.
constexpr int MAX_TIEFE = 200;

bool ist_ziffer(char c) {
    return c >= '0' && c <= '9';
}
bool ist_buchstabe(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Length of the UTF-8 sequence that starts with byte c (1 for invalid lead bytes).
size_t utf8_laenge(unsigned char c) {
    if (c >= 0xF0 && c < 0xF8)
        return 4;
    if (c >= 0xE0)
        return c < 0xF0 ? 3 : 1;
    if (c >= 0xC0)
        return 2;
    return 1;
}

bool wort_ende(char c) {
    switch (c) {
    case ' ':
    case '\t':
    case '\r':
    case '\n':
    case '&':
    case '(':
    case ')':
    case ';':
    case '<':
    case '>':
    case '|':
        return true;
    default:
        return false;
    }
}

WortTeil teil(TeilArt art, std::string text, bool in_anf = false) {
    return WortTeil{art, std::move(text), in_anf};
}

// Scans up to the bracket that closes an already opened one; pos is just after the opening bracket.
std::string klammer_lesen(const std::string& s, size_t& pos, char auf, char zu) {
    const size_t start = pos;
    int ebene = 1;
    const size_t n = s.size();
    while (pos < n) {
        char c = s[pos];
        if (c == '"') {
            ++pos;
            while (pos < n && s[pos] != '"') {
                if (s[pos] == '\\')
                    ++pos;
                ++pos;
            }
            if (pos < n)
                ++pos;
            continue;
        }
        if (c == '\'') {
            ++pos;
            while (pos < n && s[pos] != '\'')
                ++pos;
            if (pos < n)
                ++pos;
            continue;
        }
        if (c == '\\') {
            pos += 2;
            continue;
        }
        if (c == auf) {
            ++ebene;
        } else if (c == zu) {
            if (ebene == 1) {
                std::string inhalt = s.substr(start, pos - start);
                ++pos;
                return inhalt;
            }
            --ebene;
        }
        ++pos;
    }
    fehler(std::string("fehlende '") + zu + "'");
}

// From after the opening backquote to the closing one.
WortTeil backtick_lesen(const std::string& s, size_t& pos, bool in_anf) {
    std::string text;
    const size_t n = s.size();
    while (pos < n) {
        char c = s[pos];
        if (c == '`') {
            ++pos;
            return teil(TeilArt::Befehlsersetzung, std::move(text), in_anf);
        }
        if (c == '\\' && pos + 1 < n) {
            char d = s[pos + 1];
            if (d == '$' || d == '\\' || d == '`') {
                text += d;
            } else {
                text += c;
                text += d;
            }
            pos += 2;
            continue;
        }
        text += c;
        ++pos;
    }
    fehler("fehlendes '`'");
}

// The cursor stands on a '$'.
WortTeil dollar_lesen(const std::string& s, size_t& pos, bool in_anf) {
    const size_t n = s.size();
    char c1 = pos + 1 < n ? s[pos + 1] : '\0';
    char c2 = pos + 2 < n ? s[pos + 2] : '\0';
    if (c1 == '(' && c2 == '(') {
        size_t p = pos + 3;
        std::string innen = klammer_lesen(s, p, '(', ')');
        if (p < n && s[p] == ')') {
            pos = p + 1;
            return teil(TeilArt::Rechnung, std::move(innen), in_anf);
        }
        p = pos + 2;
        std::string text = klammer_lesen(s, p, '(', ')');
        pos = p;
        return teil(TeilArt::Befehlsersetzung, std::move(text), in_anf);
    }
    if (c1 == '(') {
        size_t p = pos + 2;
        std::string text = klammer_lesen(s, p, '(', ')');
        pos = p;
        return teil(TeilArt::Befehlsersetzung, std::move(text), in_anf);
    }
    if (c1 == '{') {
        size_t p = pos + 2;
        std::string text = klammer_lesen(s, p, '{', '}');
        pos = p;
        return teil(TeilArt::Parameter, std::move(text), in_anf);
    }
    if (ist_buchstabe(c1) || c1 == '_') {
        size_t p = pos + 1;
        while (p < n && (ist_buchstabe(s[p]) || ist_ziffer(s[p]) || s[p] == '_'))
            ++p;
        std::string name = s.substr(pos + 1, p - pos - 1);
        pos = p;
        return teil(TeilArt::Parameter, std::move(name), in_anf);
    }
    if (c1 != '\0' && std::string_view("?#@*$!0123456789-").find(c1) != std::string_view::npos) {
        pos += 2;
        return teil(TeilArt::Parameter, std::string(1, c1), in_anf);
    }
    ++pos;
    return teil(TeilArt::Zitiert, "$");
}

// Double-quote text (stops after the closing quote), a here-document body (to the end, "\"" is no escape),
// or, with ohne_ende, text read by double-quote rules to its end (a lone '"' is literal).
std::vector<WortTeil> anfuehrung_intern(const std::string& s, size_t& pos, bool heredoc,
                                        bool ohne_ende = false) {
    std::vector<WortTeil> teile;
    std::string lit;
    const size_t n = s.size();
    auto lit_abschliessen = [&] {
        if (!lit.empty()) {
            teile.push_back(teil(TeilArt::Zitiert, std::move(lit)));
            lit.clear();
        }
    };
    for (;;) {
        if (pos >= n) {
            if (!heredoc && !ohne_ende)
                fehler("fehlendes '\"'");
            break;
        }
        char c = s[pos];
        if (!heredoc && !ohne_ende && c == '"') {
            ++pos;
            break;
        }
        if (c == '\\') {
            if (pos + 1 >= n) {
                lit += '\\';
                ++pos;
                continue;
            }
            char d = s[pos + 1];
            if (d == '\n') {
                pos += 2;
            } else if (d == '$' || d == '\\' || d == '`' || (d == '"' && !heredoc)) {
                lit += d;
                pos += 2;
            } else {
                lit += c;
                lit += d;
                pos += 2;
            }
            continue;
        }
        if (c == '$') {
            WortTeil t = dollar_lesen(s, pos, true);
            if (t.art == TeilArt::Zitiert) {
                lit += t.text;
            } else {
                lit_abschliessen();
                teile.push_back(std::move(t));
            }
            continue;
        }
        if (c == '`') {
            lit_abschliessen();
            ++pos;
            teile.push_back(backtick_lesen(s, pos, true));
            continue;
        }
        lit += c;
        ++pos;
    }
    if (!lit.empty() || teile.empty())
        teile.push_back(teil(TeilArt::Zitiert, std::move(lit)));
    return teile;
}

// One unquoted word; pos stands on its first character.
Wort wort_intern(const std::string& s, size_t& pos) {
    Wort w;
    std::string text;
    const size_t start = pos;
    const size_t n = s.size();
    auto text_abschliessen = [&] {
        if (!text.empty()) {
            w.teile.push_back(teil(TeilArt::Text, std::move(text)));
            text.clear();
        }
    };
    while (pos < n && !wort_ende(s[pos])) {
        char c = s[pos];
        if (c == '"') {
            text_abschliessen();
            ++pos;
            for (auto& t : anfuehrung_intern(s, pos, false))
                w.teile.push_back(std::move(t));
        } else if (c == '\'') {
            text_abschliessen();
            size_t ende = s.find('\'', pos + 1);
            if (ende == std::string::npos)
                fehler("fehlendes \"'\"");
            w.teile.push_back(teil(TeilArt::Zitiert, s.substr(pos + 1, ende - pos - 1)));
            pos = ende + 1;
        } else if (c == '\\') {
            if (pos + 1 >= n) {
                text_abschliessen();
                w.teile.push_back(teil(TeilArt::Zitiert, "\\"));
                ++pos;
            } else if (s[pos + 1] == '\n') {
                text_abschliessen();
                pos += 2;
            } else {
                text_abschliessen();
                size_t l = utf8_laenge(static_cast<unsigned char>(s[pos + 1]));
                if (pos + 1 + l > n)
                    l = n - pos - 1;
                w.teile.push_back(teil(TeilArt::Zitiert, s.substr(pos + 1, l)));
                pos += 1 + l;
            }
        } else if (c == '$') {
            text_abschliessen();
            w.teile.push_back(dollar_lesen(s, pos, false));
        } else if (c == '`') {
            text_abschliessen();
            ++pos;
            w.teile.push_back(backtick_lesen(s, pos, false));
        } else if (c == '~' && pos == start &&
                   (pos + 1 >= n ||
                    std::string_view("\t\n &)/;|").find(s[pos + 1]) != std::string_view::npos)) {
            w.teile.push_back(teil(TeilArt::Tilde, ""));
            ++pos;
        } else {
            text += c;
            ++pos;
        }
    }
    text_abschliessen();
    return w;
}

struct HereAusstehend {
    std::string endmarke;
    size_t index;
    bool quoted;
    bool tabs_entfernen;
};

int32_t zahl_32(const std::string& ziffern) {
    long long v = 0;
    for (char c : ziffern) {
        v = v * 10 + (c - '0');
        if (v > INT32_MAX)
            fehler("falsche Umleitung");
    }
    return static_cast<int32_t>(v);
}

Token umleitung_token(UmleitungsArt art, int32_t fd) {
    Token t;
    t.art = Token::Art::Umleitung;
    t.umleitung.art = art;
    t.umleitung.fd = fd;
    return t;
}

void umleitung_lesen(const std::string& s, size_t& pos, std::optional<int32_t> prefix,
                     std::vector<Token>& tokens, std::vector<HereAusstehend>& ausstehend) {
    const size_t n = s.size();
    char c = s[pos];
    char d = pos + 1 < n ? s[pos + 1] : '\0';
    if (c == '<') {
        if (d == '&')
            fehler("<& wird nicht unterstuetzt");
        if (d == '<') {
            pos += 2;
            bool tabs = false;
            if (pos < n && s[pos] == '-') {
                tabs = true;
                ++pos;
            }
            while (pos < n && (s[pos] == ' ' || s[pos] == '\t'))
                ++pos;
            std::string endmarke;
            bool quoted = false;
            if (pos < n && !wort_ende(s[pos])) {
                Wort w = wort_intern(s, pos);
                for (auto& t : w.teile) {
                    if (t.art != TeilArt::Text)
                        quoted = true;
                    if (t.art == TeilArt::Text || t.art == TeilArt::Zitiert)
                        endmarke += t.text;
                }
            }
            if (endmarke.empty())
                fehler("Here-Dokument ohne Endmarke");
            ausstehend.push_back({endmarke, tokens.size(), quoted, tabs});
            tokens.push_back(umleitung_token(UmleitungsArt::HereDoc, prefix.value_or(0)));
            return;
        }
        ++pos;
        tokens.push_back(umleitung_token(UmleitungsArt::Lesen, prefix.value_or(0)));
        return;
    }
    // '>'
    if (d == '>') {
        pos += 2;
        tokens.push_back(umleitung_token(UmleitungsArt::Anhaengen, prefix.value_or(1)));
        return;
    }
    if (d == '|') {
        pos += 2;
        tokens.push_back(umleitung_token(UmleitungsArt::Schreiben, prefix.value_or(1)));
        return;
    }
    if (d == '&') {
        pos += 2;
        if (pos < n && ist_ziffer(s[pos])) {
            size_t p = pos;
            while (p < n && ist_ziffer(s[p]))
                ++p;
            int32_t m = zahl_32(s.substr(pos, p - pos));
            pos = p;
            Token t = umleitung_token(UmleitungsArt::Verdoppeln, prefix.value_or(1));
            t.umleitung.ziel_fd = m;
            tokens.push_back(std::move(t));
            return;
        }
        if (pos < n && s[pos] == '-') {
            ++pos;
            tokens.push_back(umleitung_token(UmleitungsArt::Schreiben, prefix.value_or(1)));
            Token w;
            w.art = Token::Art::Wort;
            w.wort.teile.push_back(teil(TeilArt::Zitiert, "/dev/null"));
            tokens.push_back(std::move(w));
            return;
        }
        tokens.push_back(umleitung_token(UmleitungsArt::Schreiben, -1));
        return;
    }
    ++pos;
    tokens.push_back(umleitung_token(UmleitungsArt::Schreiben, prefix.value_or(1)));
}

void heredocs_lesen(const std::string& s, size_t& pos, std::vector<Token>& tokens,
                    std::vector<HereAusstehend>& ausstehend) {
    const size_t n = s.size();
    for (auto& h : ausstehend) {
        std::string koerper;
        bool gefunden = false;
        while (pos < n) {
            size_t ende = s.find('\n', pos);
            size_t zeilen_ende = ende == std::string::npos ? n : ende;
            std::string zeile = s.substr(pos, zeilen_ende - pos);
            pos = ende == std::string::npos ? n : ende + 1;
            if (h.tabs_entfernen) {
                size_t k = 0;
                while (k < zeile.size() && zeile[k] == '\t')
                    ++k;
                zeile.erase(0, k);
            }
            std::string_view vergleich(zeile);
            while (!vergleich.empty() && vergleich.back() == '\r')
                vergleich.remove_suffix(1);
            if (vergleich == h.endmarke) {
                gefunden = true;
                break;
            }
            koerper += zeile;
            koerper += '\n';
        }
        if (!gefunden)
            fehler("Here-Dokument: Endmarke '" + h.endmarke + "' fehlt");
        Wort w;
        if (h.quoted) {
            w.teile.push_back(teil(TeilArt::Zitiert, std::move(koerper)));
        } else {
            size_t p = 0;
            w.teile = anfuehrung_intern(koerper, p, true);
        }
        tokens[h.index].umleitung.koerper = std::move(w);
    }
    ausstehend.clear();
}

std::vector<Token> zerlegen_intern(const std::string& s) {
    std::vector<Token> tokens;
    std::vector<HereAusstehend> ausstehend;
    const size_t n = s.size();
    size_t pos = 0;
    auto op = [&](std::string text, size_t laenge) {
        Token t;
        t.art = Token::Art::Operator;
        t.op = std::move(text);
        tokens.push_back(std::move(t));
        pos += laenge;
    };
    while (pos < n) {
        char c = s[pos];
        char d = pos + 1 < n ? s[pos + 1] : '\0';
        if (c == ' ' || c == '\t' || c == '\r') {
            ++pos;
        } else if (c == '#') {
            while (pos < n && s[pos] != '\n')
                ++pos;
        } else if (c == '\n') {
            op("\n", 1);
            if (!ausstehend.empty())
                heredocs_lesen(s, pos, tokens, ausstehend);
        } else if (c == '&') {
            if (d == '>') {
                if (pos + 2 < n && s[pos + 2] == '>') {
                    tokens.push_back(umleitung_token(UmleitungsArt::Anhaengen, -1));
                    pos += 3;
                } else {
                    tokens.push_back(umleitung_token(UmleitungsArt::Schreiben, -1));
                    pos += 2;
                }
            } else if (d == '&') {
                op("&&", 2);
            } else {
                op("&", 1);
            }
        } else if (c == '|') {
            if (d == '|')
                op("||", 2);
            else
                op("|", 1);
        } else if (c == ';') {
            if (d == ';')
                op(";;", 2);
            else
                op(";", 1);
        } else if (c == '(' || c == ')') {
            op(std::string(1, c), 1);
        } else if (c == '<' || c == '>') {
            umleitung_lesen(s, pos, std::nullopt, tokens, ausstehend);
        } else if (c == '\\' && d == '\n') {
            pos += 2;
        } else if (ist_ziffer(c)) {
            size_t p = pos;
            while (p < n && ist_ziffer(s[p]))
                ++p;
            if (p < n && (s[p] == '<' || s[p] == '>')) {
                int32_t fd = zahl_32(s.substr(pos, p - pos));
                pos = p;
                umleitung_lesen(s, pos, fd, tokens, ausstehend);
            } else {
                Token t;
                t.wort = wort_intern(s, pos);
                tokens.push_back(std::move(t));
            }
        } else {
            Token t;
            t.wort = wort_intern(s, pos);
            tokens.push_back(std::move(t));
        }
    }
    if (!ausstehend.empty())
        fehler("Here-Dokument: Endmarke '" + ausstehend.front().endmarke + "' fehlt");
    return tokens;
}

// ---- grammar ----

struct Cursor {
    std::vector<Token>& tokens;
    size_t i = 0;
    int tiefe = 0;

    const Token* aktuell() const { return i < tokens.size() ? &tokens[i] : nullptr; }
    bool ist_operator(std::string_view text) const {
        const Token* t = aktuell();
        return t && t->art == Token::Art::Operator && t->op == text;
    }
    // The text of a plain word (one Text part), or nullptr.
    const std::string* schlichtes_wort() const {
        const Token* t = aktuell();
        if (!t || t->art != Token::Art::Wort || t->wort.teile.size() != 1 ||
            t->wort.teile[0].art != TeilArt::Text)
            return nullptr;
        return &t->wort.teile[0].text;
    }
    bool ist_wort() const {
        const Token* t = aktuell();
        return t && t->art == Token::Art::Wort;
    }
    void zeilenenden_ueberspringen() {
        while (ist_operator("\n"))
            ++i;
    }
    std::string beschreiben() const {
        const Token* t = aktuell();
        if (!t)
            return "Ende";
        if (t->art == Token::Art::Umleitung)
            return "Umleitung";
        if (t->art == Token::Art::Operator)
            return t->op == "\n" ? "Zeilenende" : "'" + t->op + "'";
        if (const std::string* w = schlichtes_wort())
            return "'" + *w + "'";
        return "'\xE2\x80\xA6'";
    }
    void wort_erwarten(const char* wort) {
        const std::string* w = schlichtes_wort();
        if (w && *w == wort) {
            ++i;
            return;
        }
        fehler(std::string("'") + wort + "' erwartet, gefunden " + beschreiben());
    }
};

using Stopwoerter = std::initializer_list<const char*>;

Liste liste_parsen(Cursor& c, Stopwoerter stop);

bool ist_stopwort(const Cursor& c, Stopwoerter stop) {
    const std::string* w = c.schlichtes_wort();
    if (!w)
        return false;
    for (const char* s : stop)
        if (*w == s)
            return true;
    return false;
}

bool umleitung_parsen(Cursor& c, std::vector<Umleitung>& liste) {
    const Token* t = c.aktuell();
    if (!t || t->art != Token::Art::Umleitung)
        return false;
    Umleitung u = t->umleitung;
    ++c.i;
    if (u.art == UmleitungsArt::Schreiben || u.art == UmleitungsArt::Anhaengen ||
        u.art == UmleitungsArt::Lesen) {
        if (!c.ist_wort())
            fehler("Umleitung ohne Ziel bei " + c.beschreiben());
        u.ziel = c.tokens[c.i].wort;
        ++c.i;
    }
    liste.push_back(std::move(u));
    return true;
}

Befehl einfach_parsen(Cursor& c) {
    Befehl b;
    Einfach e;
    for (;;) {
        if (umleitung_parsen(c, b.umleitungen))
            continue;
        if (!c.ist_wort())
            break;
        Wort& w = c.tokens[c.i].wort;
        ++c.i;
        if (e.woerter.empty() && !w.teile.empty() && w.teile[0].art == TeilArt::Text) {
            const std::string& erst = w.teile[0].text;
            size_t gleich = erst.find('=');
            if (gleich != std::string::npos && ist_name(erst.substr(0, gleich))) {
                Zuweisung z;
                z.name = erst.substr(0, gleich);
                std::string rest = erst.substr(gleich + 1);
                if (!rest.empty())
                    z.wert.teile.push_back(teil(TeilArt::Text, std::move(rest)));
                for (size_t k = 1; k < w.teile.size(); ++k)
                    z.wert.teile.push_back(w.teile[k]);
                e.zuweisungen.push_back(std::move(z));
                continue;
            }
        }
        e.woerter.push_back(w);
    }
    if (e.zuweisungen.empty() && e.woerter.empty() && b.umleitungen.empty())
        fehler("unerwartet: " + c.beschreiben());
    b.art = std::move(e);
    return b;
}

Befehl befehl_parsen(Cursor& c) {
    if (++c.tiefe > MAX_TIEFE)
        fehler("zu tief verschachtelt");
    Befehl b;
    bool zusammengesetzt = true;
    if (c.ist_operator("(")) {
        ++c.i;
        Unterschale u{liste_parsen(c, {})};
        if (!c.ist_operator(")"))
            fehler("')' fehlt");
        ++c.i;
        b.art = std::move(u);
    } else if (const std::string* w = c.schlichtes_wort(); w && w->size() <= 5) {
        const std::string wort = *w;
        if (wort == "{") {
            ++c.i;
            Gruppe g{liste_parsen(c, {"}"})};
            c.wort_erwarten("}");
            b.art = std::move(g);
        } else if (wort == "if") {
            ++c.i;
            Wenn wenn;
            for (;;) {
                Liste bed = liste_parsen(c, {"then"});
                c.wort_erwarten("then");
                Liste rumpf = liste_parsen(c, {"elif", "else", "fi"});
                wenn.zweige.emplace_back(std::move(bed), std::move(rumpf));
                const std::string* n = c.schlichtes_wort();
                if (n && *n == "elif") {
                    ++c.i;
                    continue;
                }
                if (n && *n == "else") {
                    ++c.i;
                    wenn.sonst = liste_parsen(c, {"fi"});
                }
                c.wort_erwarten("fi");
                break;
            }
            b.art = std::move(wenn);
        } else if (wort == "for") {
            ++c.i;
            Fuer f;
            const std::string* name = c.schlichtes_wort();
            if (!name || !ist_name(*name))
                fehler("for: Variablenname fehlt");
            f.name = *name;
            ++c.i;
            c.zeilenenden_ueberspringen();
            const std::string* in = c.schlichtes_wort();
            if (in && *in == "in") {
                ++c.i;
                std::vector<Wort> werte;
                while (c.ist_wort())
                    werte.push_back(c.tokens[c.i++].wort);
                f.werte = std::move(werte);
            }
            while (c.ist_operator(";") || c.ist_operator("\n"))
                ++c.i;
            c.wort_erwarten("do");
            f.rumpf = liste_parsen(c, {"done"});
            c.wort_erwarten("done");
            b.art = std::move(f);
        } else if (wort == "while" || wort == "until") {
            ++c.i;
            Solange s;
            s.bis = wort == "until";
            s.bedingung = liste_parsen(c, {"do"});
            c.wort_erwarten("do");
            s.rumpf = liste_parsen(c, {"done"});
            c.wort_erwarten("done");
            b.art = std::move(s);
        } else if (wort == "case") {
            ++c.i;
            Fall f;
            if (!c.ist_wort())
                fehler("case: Wort fehlt");
            f.wort = c.tokens[c.i++].wort;
            c.zeilenenden_ueberspringen();
            c.wort_erwarten("in");
            c.zeilenenden_ueberspringen();
            for (;;) {
                const std::string* e = c.schlichtes_wort();
                if (e && *e == "esac") {
                    ++c.i;
                    break;
                }
                if (!c.aktuell())
                    fehler("'esac' fehlt");
                if (c.ist_operator("("))
                    ++c.i;
                FallZweig z;
                for (;;) {
                    if (!c.ist_wort())
                        fehler("case: Muster erwartet, gefunden " + c.beschreiben());
                    z.muster.push_back(c.tokens[c.i++].wort);
                    if (!c.ist_operator("|"))
                        break;
                    ++c.i;
                }
                if (!c.ist_operator(")"))
                    fehler("case: ')' fehlt");
                ++c.i;
                z.rumpf = liste_parsen(c, {"esac"});
                f.zweige.push_back(std::move(z));
                if (c.ist_operator(";;"))
                    ++c.i;
                c.zeilenenden_ueberspringen();
            }
            b.art = std::move(f);
        } else if (wort == "}" || wort == "fi" || wort == "do" || wort == "in" || wort == "then" ||
                   wort == "else" || wort == "elif" || wort == "done" || wort == "esac") {
            fehler("unerwartet: '" + wort + "'");
        } else {
            zusammengesetzt = false;
        }
    } else {
        zusammengesetzt = false;
    }
    if (!zusammengesetzt) {
        b = einfach_parsen(c);
    } else {
        while (umleitung_parsen(c, b.umleitungen)) {
        }
    }
    --c.tiefe;
    return b;
}

Pipeline pipeline_parsen(Cursor& c) {
    Pipeline p;
    const std::string* w = c.schlichtes_wort();
    if (w && *w == "!") {
        p.negiert = true;
        ++c.i;
    }
    p.befehle.push_back(befehl_parsen(c));
    while (c.ist_operator("|")) {
        ++c.i;
        c.zeilenenden_ueberspringen();
        p.befehle.push_back(befehl_parsen(c));
    }
    return p;
}

UndOderListe und_oder_parsen(Cursor& c) {
    UndOderListe u;
    u.erste = pipeline_parsen(c);
    while (c.ist_operator("&&") || c.ist_operator("||")) {
        bool und = c.ist_operator("&&");
        ++c.i;
        c.zeilenenden_ueberspringen();
        u.weitere.push_back(UndOderTeil{und, pipeline_parsen(c)});
    }
    return u;
}

Liste liste_parsen(Cursor& c, Stopwoerter stop) {
    Liste liste;
    for (;;) {
        while (c.ist_operator("\n") || c.ist_operator(";") || c.ist_operator("&"))
            ++c.i;
        if (!c.aktuell() || c.ist_operator(")") || c.ist_operator(";;") || ist_stopwort(c, stop))
            break;
        liste.push_back(und_oder_parsen(c));
        if (c.ist_operator("&"))
            liste.back().hintergrund = true;
        if (!c.aktuell() || c.ist_operator(";;") || c.ist_operator("\n") || c.ist_operator("&") ||
            c.ist_operator(")") || c.ist_operator(";") || ist_stopwort(c, stop))
            continue;
        fehler("unerwartet: " + c.beschreiben());
    }
    return liste;
}

} // namespace

bool ist_name(const std::string& text) {
    if (text.empty() || !(ist_buchstabe(text[0]) || text[0] == '_'))
        return false;
    for (char c : text)
        if (!(ist_buchstabe(c) || ist_ziffer(c) || c == '_'))
            return false;
    return true;
}

Ergebnis<std::vector<Token>> zerlegen(const std::string& text) {
    Ergebnis<std::vector<Token>> e;
    try {
        e.wert = zerlegen_intern(text);
    } catch (ParseFehler& f) {
        e.fehler = std::move(f.text);
    }
    return e;
}

Ergebnis<std::vector<WortTeil>> anfuehrung_lesen(const std::string& text, size_t& pos, bool heredoc) {
    Ergebnis<std::vector<WortTeil>> e;
    try {
        e.wert = anfuehrung_intern(text, pos, heredoc);
    } catch (ParseFehler& f) {
        e.fehler = std::move(f.text);
    }
    return e;
}

Ergebnis<Wort> wort_lesen(const std::string& text) {
    Ergebnis<Wort> e;
    try {
        size_t pos = 0;
        e.wert = Wort{anfuehrung_intern(text, pos, false, true)};
    } catch (ParseFehler& f) {
        e.fehler = std::move(f.text);
    }
    return e;
}

Ergebnis<Liste> skript_parsen(const std::string& text) {
    Ergebnis<Liste> e;
    try {
        std::vector<Token> tokens = zerlegen_intern(text);
        Cursor c{tokens};
        Liste l = liste_parsen(c, {});
        if (c.aktuell())
            fehler("unerwartet: " + c.beschreiben());
        e.wert = std::move(l);
    } catch (ParseFehler& f) {
        e.fehler = std::move(f.text);
    }
    return e;
}

} // namespace eigen_sh::parser
