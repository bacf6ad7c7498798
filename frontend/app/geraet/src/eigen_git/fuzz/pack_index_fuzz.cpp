// libFuzzer target over the readers of untrusted repository bytes: pack entries and deltas,
// pack indexes, the index file, trees, commits and author lines; beside them the glob matcher and the line
// diff.
#include "eigen_git/diff.hpp"
#include "eigen_git/ignore.hpp"
#include "eigen_git/index.hpp"

#include <cstring>

using namespace eigen_git;

namespace {

std::string be32s(uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i)
        s[i] = static_cast<char>(v >> (24 - 8 * i));
    return s;
}

// An index that names offsets 12, 13, ... of the given pack, so that entries inside it are reached.
objekte::Packdatei pack_mit_index(std::string pack, uint32_t n) {
    objekte::Packdatei d;
    std::string s = "\xff\x74\x4f\x63" + be32s(2);
    for (int b = 0; b < 256; ++b)
        s += be32s(b == 255 ? n : 0); // every name begins with ff
    for (uint32_t i = 0; i < n; ++i) {
        std::string name(20, '\xff');
        name[19] = static_cast<char>(i);
        s += name;
    }
    for (uint32_t i = 0; i < n; ++i)
        s += be32s(0);
    for (uint32_t i = 0; i < n; ++i)
        s += be32s(12 + i);
    d.index = s;
    d.pack = std::move(pack);
    d.anzahl = n;
    return d;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    objekte::Objektspeicher sp("/nonexistent-eigen-git-fuzz/objects");
    switch (data[0] % 8) {
    case 0: { // pack entries behind a generated index
        std::string pack = "PACK" + std::string(8, '\0') + std::string(rest);
        auto pd = pack_mit_index(pack, 8);
        for (uint64_t o = 0; o < 8 && o + 12 < pack.size(); ++o)
            (void)objekte::pack_objekt_lesen(sp, pd, 12 + o, 0);
        ObjektId id;
        std::memset(id.b.data(), 0xff, 20);
        (void)objekte::pack_index_suchen(pd, id);
        break;
    }
    case 1: { // a raw pack index with a lookup of an id taken from the input
        objekte::Packdatei pd;
        pd.index = std::string(rest);
        if (!objekte::pack_index_gueltig(pd.index))
            break;
        pd.anzahl = static_cast<uint32_t>(static_cast<unsigned char>(pd.index[8 + 4 * 255]) << 24 |
                                          static_cast<unsigned char>(pd.index[8 + 4 * 255 + 1]) << 16 |
                                          static_cast<unsigned char>(pd.index[8 + 4 * 255 + 2]) << 8 |
                                          static_cast<unsigned char>(pd.index[8 + 4 * 255 + 3]));
        pd.pack = pd.index;
        ObjektId id;
        std::memcpy(id.b.data(), pd.index.data() + pd.index.size() - 20, 20);
        if (auto off = objekte::pack_index_suchen(pd, id))
            (void)objekte::pack_objekt_lesen(sp, pd, *off, 0);
        (void)objekte::pack_ids(pd);
        break;
    }
    case 2: { // delta against a base cut from the input
        size_t n = rest.empty() ? 0 : static_cast<unsigned char>(rest[0]);
        rest = rest.substr(rest.empty() ? 0 : 1);
        n = std::min(n, rest.size());
        (void)objekte::delta_anwenden(rest.substr(0, n), rest.substr(n));
        break;
    }
    case 3: // the index file
        (void)index::index_zerlegen(rest);
        break;
    case 4: { // trees, commits, author lines and dates
        for (const auto& e : objekte::baum_lesen(rest))
            (void)objekte::modus_oktal(e.modus);
        auto c = objekte::commit_zerlegen(rest);
        (void)objekte::commit_betreff(c);
        auto p = objekte::person_zerlegen(c.autor.empty() ? rest : std::string_view(c.autor));
        (void)objekte::datum_formatieren(p.zeit, p.zone);
        break;
    }
    case 6: { // glob patterns against texts, both ways of treating "/"
        auto schnitt = rest.find('\n');
        std::string_view muster = rest.substr(0, schnitt);
        std::string_view text =
            schnitt == std::string_view::npos ? std::string_view{} : rest.substr(schnitt + 1);
        (void)ignore::muster_passt(muster, text, true);
        (void)ignore::muster_passt(muster, text, false);
        break;
    }
    case 7: { // line diff of two halves
        size_t mitte = rest.size() / 2;
        (void)diff::hunks_bilden(rest.substr(0, mitte), rest.substr(mitte));
        break;
    }
    default: // zlib streams
        (void)objekte::zlib_entpacken(rest);
        break;
    }
    return 0;
}
