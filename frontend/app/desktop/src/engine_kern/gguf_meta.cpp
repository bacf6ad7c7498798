// The host's GGUF metadata reader: a read buffer over the file and a count of the bytes not yet
// consumed, against which every length and count is checked.
#include "engine_kern/modelle.hpp"

#include "utf8.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace desktop::engine_kern {

namespace {

constexpr size_t PUFFER = 1u << 20;
// Lists are allocated for at most this many elements up front and grow as elements are read, so that
// a count that passes the size check still costs no more memory than the bytes read.
constexpr uint64_t VORAUS = 1u << 16;

struct GgufAbbruch {
    std::string text;
};

std::string systemfehler(int nummer) {
    return std::strerror(nummer);
}

class Leser {
  public:
    // A small file needs no larger buffer than itself.
    Leser(int fd, uint64_t groesse)
        : fd_(fd), rest_(groesse), puffer_(size_t(std::clamp<uint64_t>(groesse, 1, PUFFER))) {}

    uint64_t rest() const { return rest_; }

    // A fixed-size piece of the header or of a value.
    void fest(void* ziel, size_t n) {
        if (rest_ < n)
            throw GgufAbbruch{"GGUF: Datei endet mitten im Kopf"};
        bytes(static_cast<char*>(ziel), n);
    }
    template <class T> T zahl() {
        T v;
        fest(&v, sizeof v);
        return v;
    }
    std::string text() {
        const uint64_t laenge = zahl<uint64_t>();
        if (laenge > rest_)
            throw GgufAbbruch{"GGUF: Text laenger als die Datei"};
        std::string roh(size_t(laenge), '\0');
        bytes(roh.data(), roh.size());
        return engine::utf8::ersetzen(roh);
    }
    void ueberspringen(uint64_t n) {
        if (n > rest_)
            throw GgufAbbruch{"GGUF: Laengen-Angabe groesser als die Datei"};
        rest_ -= n;
        const size_t imPuffer = ende_ - pos_;
        if (n <= imPuffer) {
            pos_ += size_t(n);
            return;
        }
        const uint64_t weiter = n - imPuffer;
        pos_ = ende_ = 0;
        if (lseek(fd_, off_t(weiter), SEEK_CUR) < 0)
            throw GgufAbbruch{"GGUF: Lesefehler: " + systemfehler(errno)};
    }

  private:
    void bytes(char* ziel, size_t n) {
        rest_ -= n;
        while (n > 0) {
            if (pos_ == ende_)
                fuellen();
            const size_t k = std::min(n, ende_ - pos_);
            std::memcpy(ziel, puffer_.data() + pos_, k);
            pos_ += k;
            ziel += k;
            n -= k;
        }
    }
    void fuellen() {
        ssize_t n;
        do
            n = ::read(fd_, puffer_.data(), puffer_.size());
        while (n < 0 && errno == EINTR);
        if (n < 0)
            throw GgufAbbruch{"GGUF: Lesefehler: " + systemfehler(errno)};
        // The file is shorter than its size said: it changed while it was read.
        if (n == 0)
            throw GgufAbbruch{"GGUF: Lesefehler: " + systemfehler(EIO)};
        pos_ = 0;
        ende_ = size_t(n);
    }

    int fd_;
    uint64_t rest_;
    std::vector<char> puffer_;
    size_t pos_ = 0, ende_ = 0;
};

// Bytes of one array element by value type (0 to 12; texts and arrays have no fixed size).
constexpr size_t ELEMENTGROESSE[13] = {1, 1, 2, 2, 4, 4, 4, 1, 0, 0, 8, 8, 8};

double zahl_lesen(Leser& l, uint32_t typ) {
    switch (typ) {
    case 0:
        return l.zahl<uint8_t>();
    case 1:
        return l.zahl<int8_t>();
    case 2:
        return l.zahl<uint16_t>();
    case 3:
        return l.zahl<int16_t>();
    case 4:
        return l.zahl<uint32_t>();
    case 5:
        return l.zahl<int32_t>();
    case 6:
        return l.zahl<float>();
    case 7:
        return l.zahl<uint8_t>() != 0 ? 1.0 : 0.0;
    case 10:
        return double(l.zahl<uint64_t>());
    case 11:
        return double(l.zahl<int64_t>());
    case 12:
        return l.zahl<double>();
    default:
        throw GgufAbbruch{"GGUF: unbekannter Werttyp " + std::to_string(typ)};
    }
}

// Toward zero, saturated at the limits of 64 bits, NaN as 0.
int64_t ganzzahl(double x) {
    if (std::isnan(x))
        return 0;
    if (x >= 9223372036854775808.0)
        return std::numeric_limits<int64_t>::max();
    if (x <= -9223372036854775808.0)
        return std::numeric_limits<int64_t>::min();
    return int64_t(x);
}

bool behalten(const std::string& schluessel) {
    return schluessel == "tokenizer.ggml.tokens" || schluessel == "tokenizer.ggml.merges" ||
           schluessel == "tokenizer.ggml.token_type";
}

GgufWert liste_lesen(Leser& l, const std::string& schluessel) {
    const uint32_t e = l.zahl<uint32_t>();
    const uint64_t c = l.zahl<uint64_t>();
    const bool kept = behalten(schluessel);
    if (e == 8) {
        if (c > l.rest() / 8)
            throw GgufAbbruch{"GGUF: Liste laenger als die Datei"};
        if (!kept) {
            for (uint64_t i = 0; i < c; ++i)
                l.ueberspringen(l.zahl<uint64_t>());
            return GgufListe{c};
        }
        std::vector<std::string> texte;
        texte.reserve(size_t(std::min(c, VORAUS)));
        for (uint64_t i = 0; i < c; ++i)
            texte.push_back(l.text());
        return texte;
    }
    if (e == 9)
        throw GgufAbbruch{"GGUF: verschachtelte Liste bei " + schluessel + " wird nicht unterstuetzt"};
    if (e > 12)
        throw GgufAbbruch{"GGUF: unbekannter Listentyp " + std::to_string(e) + " bei " + schluessel};
    const size_t s = ELEMENTGROESSE[e];
    if (c > l.rest() / s)
        throw GgufAbbruch{"GGUF: Liste laenger als die Datei"};
    if (!kept) {
        l.ueberspringen(c * s);
        return GgufListe{c};
    }
    std::vector<int64_t> zahlen;
    zahlen.reserve(size_t(std::min(c, VORAUS)));
    for (uint64_t i = 0; i < c; ++i)
        zahlen.push_back(ganzzahl(zahl_lesen(l, e)));
    return zahlen;
}

GgufMetadaten eintraege_lesen(Leser& l, const std::filesystem::path& pfad) {
    char magie[4];
    l.fest(magie, 4);
    if (std::memcmp(magie, "GGUF", 4) != 0)
        throw GgufAbbruch{pfad.string() + " ist keine GGUF-Datei"};
    const uint32_t version = l.zahl<uint32_t>();
    if (version != 2 && version != 3)
        throw GgufAbbruch{"GGUF-Version " + std::to_string(version) + " wird nicht unterstuetzt"};
    (void)l.zahl<uint64_t>(); // tensor count
    const uint64_t n = l.zahl<uint64_t>();
    if (n > l.rest() / 12)
        throw GgufAbbruch{"GGUF: Anzahl der Eintraege passt nicht zur Dateigroesse"};
    GgufSchluesselHash hash;
    uint64_t saat[2] = {0, 0};
    if (getrandom(saat, sizeof saat, 0) == ssize_t(sizeof saat)) {
        hash.k0 = saat[0];
        hash.k1 = saat[1];
    }
    GgufMetadaten m(0, hash);
    for (uint64_t i = 0; i < n; ++i) {
        std::string schluessel = l.text();
        const uint32_t typ = l.zahl<uint32_t>();
        GgufWert wert;
        if (typ == 7)
            wert = l.zahl<uint8_t>() != 0;
        else if (typ == 8)
            wert = l.text();
        else if (typ == 9)
            wert = liste_lesen(l, schluessel);
        else
            wert = zahl_lesen(l, typ);
        m.insert_or_assign(std::move(schluessel), std::move(wert));
    }
    return m;
}

uint64_t rotl(uint64_t x, int b) {
    return (x << b) | (x >> (64 - b));
}

} // namespace

// SipHash-1-3 of the key under the table's seed.
size_t GgufSchluesselHash::operator()(const std::string& s) const {
    uint64_t v0 = k0 ^ 0x736f6d6570736575ULL, v1 = k1 ^ 0x646f72616e646f6dULL,
             v2 = k0 ^ 0x6c7967656e657261ULL, v3 = k1 ^ 0x7465646279746573ULL;
    auto runde = [&] {
        v0 += v1;
        v1 = rotl(v1, 13);
        v1 ^= v0;
        v0 = rotl(v0, 32);
        v2 += v3;
        v3 = rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = rotl(v1, 17);
        v1 ^= v2;
        v2 = rotl(v2, 32);
    };
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const size_t n = s.size();
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t m;
        std::memcpy(&m, p + i, 8);
        v3 ^= m;
        runde();
        v0 ^= m;
    }
    uint64_t b = uint64_t(n) << 56;
    for (size_t j = 0; i + j < n; ++j)
        b |= uint64_t(p[i + j]) << (8 * j);
    v3 ^= b;
    runde();
    v0 ^= b;
    v2 ^= 0xff;
    runde();
    runde();
    runde();
    return size_t(v0 ^ v1 ^ v2 ^ v3);
}

Oder<GgufMetadaten> gguf_metadaten_lesen(const std::filesystem::path& pfad) {
    Oder<GgufMetadaten> r;
    const int fd = ::open(pfad.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        r.fehler = pfad.string() + " laesst sich nicht oeffnen: " + systemfehler(errno);
        return r;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        r.fehler = pfad.string() + ": " + systemfehler(errno);
        ::close(fd);
        return r;
    }
    try {
        Leser l(fd, uint64_t(st.st_size));
        r.wert = eintraege_lesen(l, pfad);
    } catch (const GgufAbbruch& a) {
        r.fehler = a.text;
    } catch (const std::bad_alloc&) {
        r.fehler = "GGUF: Lesefehler: " + systemfehler(ENOMEM);
    }
    ::close(fd);
    return r;
}

std::optional<std::string> metadaten_text(const GgufMetadaten& m, const std::string& schluessel) {
    const auto it = m.find(schluessel);
    if (it == m.end())
        return std::nullopt;
    if (const auto* t = std::get_if<std::string>(&it->second))
        return *t;
    return std::nullopt;
}

} // namespace desktop::engine_kern
