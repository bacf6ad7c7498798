#include "gguf.hpp"

#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kern {

namespace {

constexpr size_t listeHoechstens = 4096;

[[noreturn]] void kaputt(const std::string& was) {
    throw std::runtime_error("GGUF beschaedigt: " + was);
}

// Reads little-endian values from [basis, basis + groesse); every read is checked against the end.
struct Leser {
    const uint8_t* basis;
    uint64_t groesse;
    uint64_t pos;

    uint64_t rest() const { return groesse - pos; }
    void brauche(uint64_t n) const {
        if (n > rest())
            kaputt("Lesen ueber das Dateiende bei Byte " + std::to_string(pos));
    }
    template <class T> T lies() {
        brauche(sizeof(T));
        T v;
        std::memcpy(&v, basis + pos, sizeof(T));
        pos += sizeof(T);
        return v;
    }
    std::string text() {
        uint64_t n = lies<uint64_t>();
        brauche(n);
        std::string s(reinterpret_cast<const char*>(basis + pos), static_cast<size_t>(n));
        pos += n;
        return s;
    }
    void textUeberspringen() {
        uint64_t n = lies<uint64_t>();
        brauche(n);
        pos += n;
    }
};

// Size of a scalar value type; 0 for string, array and unknown types.
uint64_t skalarGroesse(uint32_t typ) {
    switch (typ) {
    case 0:
    case 1:
    case 7:
        return 1;
    case 2:
    case 3:
        return 2;
    case 4:
    case 5:
    case 6:
        return 4;
    case 10:
    case 11:
    case 12:
        return 8;
    }
    return 0;
}

double skalarLesen(Leser& l, uint32_t typ) {
    switch (typ) {
    case 0:
        return l.lies<uint8_t>();
    case 1:
        return l.lies<int8_t>();
    case 2:
        return l.lies<uint16_t>();
    case 3:
        return l.lies<int16_t>();
    case 4:
        return l.lies<uint32_t>();
    case 5:
        return l.lies<int32_t>();
    case 6:
        return l.lies<float>();
    case 7:
        return l.lies<uint8_t>();
    case 10:
        return static_cast<double>(l.lies<uint64_t>());
    case 11:
        return static_cast<double>(l.lies<int64_t>());
    case 12:
        return l.lies<double>();
    }
    throw std::runtime_error("GGUF: unbekannter Typ");
}

GgufWert wertLesen(Leser& l, uint32_t typ) {
    GgufWert w;
    w.typ = typ;
    if (typ == 8) {
        w.text = l.text();
        return w;
    }
    if (typ != 9) {
        w.zahl = skalarLesen(l, typ);
        return w;
    }
    uint32_t elTyp = l.lies<uint32_t>();
    uint64_t n = l.lies<uint64_t>();
    if (elTyp == 9 || elTyp > 12)
        throw std::runtime_error("GGUF: unbekannter Typ");
    w.zahl = static_cast<double>(n);
    if (elTyp == 8) {
        // Each string needs at least its 8-byte length: a count beyond that cannot fit the file.
        if (n > l.rest() / 8)
            kaputt("Feld mit " + std::to_string(n) + " Texten passt nicht in die Datei");
        for (uint64_t i = 0; i < n; ++i)
            l.textUeberspringen();
        return w;
    }
    uint64_t g = skalarGroesse(elTyp);
    if (n > l.rest() / g)
        kaputt("Feld mit " + std::to_string(n) + " Zahlen passt nicht in die Datei");
    w.liste.reserve(static_cast<size_t>(std::min<uint64_t>(n, listeHoechstens)));
    for (uint64_t i = 0; i < n; ++i) {
        if (i < listeHoechstens)
            w.liste.push_back(skalarLesen(l, elTyp));
        else {
            l.pos += g * (n - i);
            break;
        }
    }
    return w;
}

// Bytes of a tensor's data; refuses unknown types, rows that are not whole blocks and sizes that
// overflow.
uint64_t tensorBytes(const GgufTensor& t) {
    TypBlock b = typBlock(t.typ);
    if (b.gewichte == 0)
        kaputt("Tensor " + t.name + " hat den unbekannten Typ " + std::to_string(t.typ));
    uint64_t anzahl = 1;
    for (uint64_t d : t.dims) {
        if (d != 0 && anzahl > UINT64_MAX / d)
            kaputt("Tensor " + t.name + " ist zu gross");
        anzahl *= d;
    }
    uint64_t zeile = t.dims.empty() ? 1 : t.dims[0];
    if (zeile % b.gewichte != 0)
        kaputt("Tensor " + t.name + ": Zeilenlaenge " + std::to_string(zeile) + " ist kein Vielfaches von " +
               std::to_string(b.gewichte));
    uint64_t bloecke = anzahl / b.gewichte;
    if (bloecke > UINT64_MAX / b.bytes)
        kaputt("Tensor " + t.name + " ist zu gross");
    return bloecke * b.bytes;
}

void parsen(GgufModell& m, const uint8_t* basis, uint64_t groesse) {
    Leser l{basis, groesse, 0};
    if (groesse < 4 || std::memcmp(basis, "GGUF", 4) != 0)
        throw std::runtime_error("keine GGUF-Datei");
    l.pos = 4;
    l.lies<uint32_t>(); // version: read whatever it holds
    uint64_t nTensoren = l.lies<uint64_t>();
    uint64_t nMeta = l.lies<uint64_t>();
    // A metadata entry takes at least 13 bytes (key length, type, one byte), a tensor entry at least
    // 24 (name length, dimension count, type, offset).
    if (nMeta > l.rest() / 13 || nTensoren > l.rest() / 24)
        kaputt("Anzahl der Eintraege passt nicht in die Datei");
    for (uint64_t i = 0; i < nMeta; ++i) {
        std::string schluessel = l.text();
        uint32_t typ = l.lies<uint32_t>();
        m.meta[schluessel] = wertLesen(l, typ);
    }
    for (uint64_t i = 0; i < nTensoren; ++i) {
        GgufTensor t;
        t.name = l.text();
        uint32_t nd = l.lies<uint32_t>();
        if (nd > l.rest() / 8)
            kaputt("Tensor " + t.name + ": Dimensionen passen nicht in die Datei");
        t.dims.resize(nd);
        for (uint32_t d = 0; d < nd; ++d)
            t.dims[d] = l.lies<uint64_t>();
        t.typ = l.lies<uint32_t>();
        t.offset = l.lies<uint64_t>();
        t.bytes = tensorBytes(t);
        m.tensoren[t.name] = std::move(t);
    }
    uint64_t ausrichtung = 32;
    if (auto it = m.meta.find("general.alignment"); it != m.meta.end()) {
        double a = it->second.zahl;
        if (!(a >= 1) || a > 1e9)
            kaputt("Ausrichtung " + std::to_string(a) + " ist ungueltig");
        ausrichtung = static_cast<uint64_t>(a);
    }
    uint64_t start = (l.pos + ausrichtung - 1) / ausrichtung * ausrichtung;
    for (auto& [name, t] : m.tensoren) {
        if (start > groesse || t.offset > groesse - start || t.bytes > groesse - start - t.offset)
            kaputt("Tensor " + name + " reicht ueber das Dateiende");
        t.daten = basis + start + t.offset;
    }
}

void abbilden(GgufModell& m) {
    if (m.basis && m.datei >= 0 && m.dateiGroesse > 0)
        munmap(const_cast<uint8_t*>(m.basis), static_cast<size_t>(m.dateiGroesse));
    if (m.datei >= 0)
        close(m.datei);
    m.basis = nullptr;
    m.datei = -1;
}

} // namespace

GgufModell::GgufModell(GgufModell&& o) noexcept
    : meta(std::move(o.meta)), tensoren(std::move(o.tensoren)), pfad(std::move(o.pfad)),
      dateiGroesse(o.dateiGroesse), datei(o.datei), basis(o.basis), pos(o.pos) {
    o.datei = -1;
    o.basis = nullptr;
}

GgufModell& GgufModell::operator=(GgufModell&& o) noexcept {
    if (this != &o) {
        abbilden(*this);
        meta = std::move(o.meta);
        tensoren = std::move(o.tensoren);
        pfad = std::move(o.pfad);
        dateiGroesse = o.dateiGroesse;
        datei = o.datei;
        basis = o.basis;
        pos = o.pos;
        o.datei = -1;
        o.basis = nullptr;
    }
    return *this;
}

GgufModell::~GgufModell() {
    abbilden(*this);
}

GgufModell ggufOeffnen(const std::string& pfad) {
    GgufModell m;
    m.pfad = pfad;
    m.datei = open(pfad.c_str(), O_RDONLY | O_CLOEXEC);
    if (m.datei < 0)
        throw std::runtime_error("GGUF nicht lesbar: " + pfad);
    struct stat st {};
    if (fstat(m.datei, &st) != 0 || !S_ISREG(st.st_mode))
        throw std::runtime_error("GGUF nicht lesbar: " + pfad);
    m.dateiGroesse = st.st_size;
    if (m.dateiGroesse == 0)
        throw std::runtime_error("keine GGUF-Datei");
    void* p = mmap(nullptr, static_cast<size_t>(m.dateiGroesse), PROT_READ, MAP_PRIVATE, m.datei, 0);
    if (p == MAP_FAILED)
        throw std::runtime_error("MapViewOfFile fehlgeschlagen");
    m.basis = static_cast<const uint8_t*>(p);
    // The upload reads the tensors one after another: read-ahead stays on (and grows), and the
    // loaders ask for each tensor's pages ahead of its copy.
    madvise(p, static_cast<size_t>(m.dateiGroesse), MADV_SEQUENTIAL);
    // On a failure the destructor of m unmaps and closes: nothing stays open.
    parsen(m, m.basis, static_cast<uint64_t>(m.dateiGroesse));
    return m;
}

GgufModell ggufLesen(const uint8_t* daten, uint64_t groesse) {
    GgufModell m;
    m.dateiGroesse = static_cast<int64_t>(groesse);
    parsen(m, daten, groesse);
    return m;
}

const GgufTensor& tensorHolen(const GgufModell& m, const std::string& name) {
    auto it = m.tensoren.find(name);
    if (it == m.tensoren.end())
        throw std::runtime_error("Tensor fehlt: " + name);
    return it->second;
}

const char* typName(uint32_t typ) {
    switch (typ) {
    case 0:
        return "F32";
    case 1:
        return "F16";
    case 2:
        return "Q4_0";
    case 3:
        return "Q4_1";
    case 6:
        return "Q5_0";
    case 7:
        return "Q5_1";
    case 8:
        return "Q8_0";
    case 10:
        return "Q2_K";
    case 11:
        return "Q3_K";
    case 12:
        return "Q4_K";
    case 13:
        return "Q5_K";
    case 14:
        return "Q6_K";
    case 16:
        return "IQ2_XXS";
    case 17:
        return "IQ2_XS";
    case 18:
        return "IQ3_XXS";
    case 19:
        return "IQ1_S";
    case 20:
        return "IQ4_NL";
    case 21:
        return "IQ3_S";
    case 22:
        return "IQ2_S";
    case 23:
        return "IQ4_XS";
    case 29:
        return "IQ1_M";
    case 30:
        return "BF16";
    }
    return "?";
}

TypBlock typBlock(uint32_t typ) {
    switch (typ) {
    case 0:
        return {1, 4};
    case 1:
    case 30:
        return {1, 2};
    case 2:
        return {32, 18};
    case 3:
        return {32, 20};
    case 6:
        return {32, 22};
    case 7:
        return {32, 24};
    case 8:
        return {32, 34};
    case 10:
        return {256, 84};
    case 11:
        return {256, 110};
    case 12:
        return {256, 144};
    case 13:
        return {256, 176};
    case 14:
        return {256, 210};
    case 16:
        return {256, 66};
    case 17:
        return {256, 74};
    case 18:
        return {256, 98};
    case 19:
        return {256, 50};
    case 20:
        return {32, 18};
    case 21:
        return {256, 110};
    case 22:
        return {256, 82};
    case 23:
        return {256, 136};
    case 29:
        return {256, 56};
    }
    return {0, 0};
}

void ggufSchliessen(GgufModell& m) {
    for (auto& [name, t] : m.tensoren)
        t.daten = nullptr;
    abbilden(m);
}

} // namespace kern
