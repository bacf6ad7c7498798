// Read-only pack files: version 2 indexes, entries and deltas. Every byte of a pack is untrusted:
// all reads are bounds-checked and damaged data ends in an error text.
#include "eigen_git/objekte.hpp"

#include <algorithm>
#include <cstring>

namespace eigen_git::objekte {

namespace fs = std::filesystem;

static uint32_t be32(std::string_view d, size_t o) {
    const auto* p = reinterpret_cast<const unsigned char*>(d.data()) + o;
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

bool pack_index_gueltig(std::string_view index) {
    if (index.size() < 1032)
        return false;
    if (static_cast<unsigned char>(index[0]) != 0xff || index[1] != 't' || index[2] != 'O' || index[3] != 'c')
        return false;
    if (be32(index, 4) != 2)
        return false;
    // The tables must fit the count the fan-out claims, and the fan-out must not decrease.
    uint32_t vorher = 0;
    for (int i = 0; i < 256; ++i) {
        uint32_t f = be32(index, 8 + 4 * i);
        if (f < vorher)
            return false;
        vorher = f;
    }
    uint64_t n = vorher;
    return 1032 + 28 * n <= index.size();
}

std::vector<Packdatei> packs_laden(const fs::path& objekte_ordner) {
    std::vector<Packdatei> liste;
    std::error_code ec;
    fs::directory_iterator it(objekte_ordner / "pack", ec), ende;
    for (; !ec && it != ende; it.increment(ec)) {
        const fs::path& p = it->path();
        if (p.extension() != ".idx")
            continue;
        auto index = datei_lesen(p);
        if (!index)
            continue;
        fs::path pp = p;
        pp.replace_extension(".pack");
        auto pack = datei_lesen(pp);
        if (!pack)
            continue;
        if (!pack_index_gueltig(*index))
            continue;
        Packdatei d;
        d.anzahl = be32(*index, 8 + 4 * 255);
        d.index = std::move(*index);
        d.pack = std::move(*pack);
        liste.push_back(std::move(d));
    }
    return liste;
}

std::optional<uint64_t> pack_index_suchen(const Packdatei& pack, const ObjektId& id) {
    std::string_view ix = pack.index;
    uint8_t b = id.b[0];
    uint32_t lo = b == 0 ? 0 : be32(ix, 8 + 4 * (b - 1));
    uint32_t hi = be32(ix, 8 + 4 * b);
    if (hi > pack.anzahl || lo > hi)
        return std::nullopt;
    while (lo < hi) {
        uint32_t mitte = lo + (hi - lo) / 2;
        int c = std::memcmp(ix.data() + 1032 + 20 * size_t(mitte), id.b.data(), 20);
        if (c == 0) {
            uint64_t n = pack.anzahl;
            uint32_t wort = be32(ix, 1032 + 24 * n + 4 * size_t(mitte));
            if (!(wort & 0x80000000u))
                return wort;
            size_t pos = 1032 + 28 * n + 8 * size_t(wort & 0x7fffffffu);
            if (pos + 8 > ix.size())
                return std::nullopt;
            return (uint64_t(be32(ix, pos)) << 32) | be32(ix, pos + 4);
        }
        if (c < 0)
            lo = mitte + 1;
        else
            hi = mitte;
    }
    return std::nullopt;
}

std::vector<ObjektId> pack_ids(const Packdatei& pack) {
    std::vector<ObjektId> ids(pack.anzahl);
    for (uint32_t i = 0; i < pack.anzahl; ++i)
        std::memcpy(ids[i].b.data(), pack.index.data() + 1032 + 20 * size_t(i), 20);
    return ids;
}

// Little-endian base-128 size of a delta.
static bool delta_groesse(std::string_view d, size_t& pos, uint64_t& wert) {
    wert = 0;
    int shift = 0;
    for (;;) {
        if (pos >= d.size() || shift > 63)
            return false;
        unsigned char c = static_cast<unsigned char>(d[pos++]);
        wert |= uint64_t(c & 0x7f) << shift;
        shift += 7;
        if (!(c & 0x80))
            return true;
    }
}

Erg<std::string> delta_anwenden(std::string_view basis, std::string_view delta) {
    using E = Erg<std::string>;
    size_t pos = 0;
    uint64_t quelle = 0, ziel = 0;
    if (!delta_groesse(delta, pos, quelle))
        return E::fehl("delta: kurz");
    if (quelle != basis.size())
        return E::fehl("delta: falsche Basis-Laenge");
    if (!delta_groesse(delta, pos, ziel))
        return E::fehl("delta: kurz");
    std::string out;
    // A hostile size must not reserve unbounded memory; the output grows as the instructions run.
    out.reserve(static_cast<size_t>(std::min<uint64_t>(ziel, 64u << 20)));
    while (pos < delta.size()) {
        unsigned char c = static_cast<unsigned char>(delta[pos++]);
        if (c == 0)
            return E::fehl("delta: Befehl 0");
        if (!(c & 0x80)) {
            if (delta.size() - pos < c)
                return E::fehl("delta: kurz");
            out.append(delta.substr(pos, c));
            pos += c;
        } else {
            uint64_t off = 0, n = 0;
            for (int i = 0; i < 4; ++i)
                if (c & (1 << i)) {
                    if (pos >= delta.size())
                        return E::fehl("delta: kurz");
                    off |= uint64_t(static_cast<unsigned char>(delta[pos++])) << (8 * i);
                }
            for (int i = 0; i < 3; ++i)
                if (c & (0x10 << i)) {
                    if (pos >= delta.size())
                        return E::fehl("delta: kurz");
                    n |= uint64_t(static_cast<unsigned char>(delta[pos++])) << (8 * i);
                }
            if (n == 0)
                n = 65536;
            if (off + n > basis.size())
                return E::fehl("delta: Kopie ausserhalb");
            out.append(basis.substr(off, n));
        }
        if (out.size() > ziel)
            return E::fehl("delta: falsche Ziel-Laenge");
    }
    if (out.size() != ziel)
        return E::fehl("delta: falsche Ziel-Laenge");
    return out;
}

namespace {
// Nesting of reference deltas through the object reader; a cycle by id ends here.
thread_local int ref_delta_schachtelung = 0;
constexpr int REF_DELTA_GRENZE = 100;
constexpr int TIEFE_GRENZE = 10000;

struct Schachtelung {
    Schachtelung() { ++ref_delta_schachtelung; }
    ~Schachtelung() { --ref_delta_schachtelung; }
};
} // namespace

Erg<PackObjekt> pack_objekt_lesen(Objektspeicher& sp, const Packdatei& pack, uint64_t offset, int tiefe) {
    using E = Erg<PackObjekt>;
    std::string_view p = pack.pack;
    // Walk the offset-delta chain down to its base, remembering where each delta's data begins.
    std::vector<size_t> deltas;
    PackObjekt basis;
    uint64_t o = offset;
    for (;;) {
        if (tiefe > TIEFE_GRENZE || o >= p.size())
            return E::fehl("pack: kaputt");
        size_t pos = static_cast<size_t>(o);
        unsigned char c = static_cast<unsigned char>(p[pos++]);
        int typ = (c >> 4) & 7;
        while (c & 0x80) {
            if (pos >= p.size())
                return E::fehl("pack: kaputt");
            c = static_cast<unsigned char>(p[pos++]);
        }
        if (typ >= 1 && typ <= 4) {
            auto d = zlib_entpacken(p.substr(pos));
            if (!d.ok())
                return E::fehl(d.fehler);
            basis.typ = typ;
            basis.daten = std::move(*d);
            break;
        }
        if (typ == 6) {
            if (pos >= p.size())
                return E::fehl("pack: kaputt");
            unsigned char b = static_cast<unsigned char>(p[pos++]);
            uint64_t abstand = b & 0x7f;
            while (b & 0x80) {
                if (pos >= p.size() || abstand > (uint64_t(1) << 56))
                    return E::fehl("pack: kaputt");
                b = static_cast<unsigned char>(p[pos++]);
                abstand = ((abstand + 1) << 7) | (b & 0x7f);
            }
            if (abstand > o)
                return E::fehl("pack: ofs");
            deltas.push_back(pos);
            o -= abstand;
            ++tiefe;
            continue;
        }
        if (typ == 7) {
            if (p.size() - pos < 20)
                return E::fehl("pack: kaputt");
            ObjektId bid;
            std::memcpy(bid.b.data(), p.data() + pos, 20);
            deltas.push_back(pos + 20);
            if (ref_delta_schachtelung >= REF_DELTA_GRENZE)
                return E::fehl("pack: kaputt");
            Schachtelung s;
            auto b = objekt_lesen(sp, bid);
            if (!b.ok())
                return E::fehl(b.fehler);
            basis.typ = b->art == "commit" ? 1 : b->art == "tree" ? 2 : b->art == "blob" ? 3 : 4;
            basis.daten = std::move(b->daten);
            break;
        }
        return E::fehl("pack: unbekannter Typ");
    }
    // Apply the deltas from the base upwards.
    for (size_t i = deltas.size(); i-- > 0;) {
        auto d = zlib_entpacken(p.substr(deltas[i]));
        if (!d.ok())
            return E::fehl(d.fehler);
        auto neu = delta_anwenden(basis.daten, *d);
        if (!neu.ok())
            return E::fehl(neu.fehler);
        basis.daten = std::move(*neu);
    }
    return basis;
}

} // namespace eigen_git::objekte
