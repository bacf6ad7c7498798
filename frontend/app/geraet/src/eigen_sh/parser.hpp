#pragma once
// Tokenizer and grammar of the built-in shell: script text -> syntax tree.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace eigen_sh {

// Kinds of word parts, in this order.
enum class TeilArt : uint8_t { Zitiert, Text, Parameter, Befehlsersetzung, Rechnung, Tilde };

struct WortTeil {
    TeilArt art = TeilArt::Text;
    std::string text;
    bool in_anfuehrung = false; // inside double quotes or an unquoted here-document body
};

struct Wort {
    std::vector<WortTeil> teile;
};

enum class UmleitungsArt : uint8_t { Schreiben, Anhaengen, Lesen, Verdoppeln, HereDoc };

struct Umleitung {
    Wort ziel; // target of Schreiben, Anhaengen, Lesen; empty otherwise
    UmleitungsArt art = UmleitungsArt::Schreiben;
    int32_t fd = 1;      // -1: standard output and standard error together
    int32_t ziel_fd = 0; // Verdoppeln: the descriptor copied
    Wort koerper;        // HereDoc: the body
};

struct Befehl;
struct UndOderListe;
using Liste = std::vector<UndOderListe>;

struct Pipeline {
    std::vector<Befehl> befehle;
    bool negiert = false;
};

struct Zuweisung {
    std::string name;
    Wort wert;
};

struct Einfach {
    std::vector<Zuweisung> zuweisungen;
    std::vector<Wort> woerter;
};
struct Wenn {
    std::vector<std::pair<Liste, Liste>> zweige; // (bedingung, rumpf)
    std::optional<Liste> sonst;
};
struct Fuer {
    std::string name;
    std::optional<std::vector<Wort>> werte;
    Liste rumpf;
};
struct Solange {
    Liste bedingung;
    Liste rumpf;
    bool bis = false;
};
struct Gruppe {
    Liste liste;
};
struct Unterschale {
    Liste liste;
};
struct FallZweig {
    std::vector<Wort> muster;
    Liste rumpf;
};
struct Fall {
    Wort wort;
    std::vector<FallZweig> zweige;
};

using BefehlArt = std::variant<Einfach, Wenn, Fuer, Solange, Gruppe, Unterschale, Fall>;

struct Befehl {
    std::vector<Umleitung> umleitungen;
    BefehlArt art;
};

// One further pipeline of an and-or list with its operator. Defined after Befehl, so that every member
// type is complete here.
struct UndOderTeil {
    bool und = true; // true: &&, false: ||
    Pipeline pipeline;
};

struct UndOderListe {
    Pipeline erste;
    std::vector<UndOderTeil> weitere;
    bool hintergrund = false; // ended by a single "&": the list runs beside the ones after it
};

namespace parser {

struct Token {
    enum class Art : uint8_t { Wort, Operator, Umleitung } art = Art::Wort;
    eigen_sh::Wort wort;
    std::string op;
    eigen_sh::Umleitung umleitung;
};

// Either a value or a German error text.
template <class T> struct Ergebnis {
    std::optional<T> wert;
    std::string fehler;
    bool ok() const { return wert.has_value(); }
};

Ergebnis<std::vector<Token>> zerlegen(const std::string& text);
Ergebnis<Liste> skript_parsen(const std::string& text);

// Reads double-quote text (stops after the closing quote) or, in here-document mode, the whole text.
Ergebnis<std::vector<WortTeil>> anfuehrung_lesen(const std::string& text, size_t& pos, bool heredoc);

// Reads one whole text as a word with double-quote rules (no terminator).
Ergebnis<Wort> wort_lesen(const std::string& text);

bool ist_name(const std::string& text);

} // namespace parser
} // namespace eigen_sh
