// Reading through libarchive, writing through our own small ZIP writer over zlib: libarchive's ZIP
// writer always adds its time and owner extra fields, and the archives this server writes carry
// none, so that the same parts give the same bytes under any clock and time zone.
#include "buero/paket.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <locale.h>
#include <zlib.h>

#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "basis/zip_schreiber.hpp"
#include "lib/lib.hpp"
#include "werkzeuge/werkzeuge.hpp"

namespace buero {

namespace {

// The upper half of IBM code page 437 as Unicode code points.
constexpr char16_t CP437[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
    0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
    0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
    0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514,
    0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C,
    0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321,
    0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x25A0, 0x00A0};

void utf8_anhaengen(std::string& aus, char32_t c) {
    if (c < 0x80) {
        aus.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        aus.push_back(static_cast<char>(0xC0 | (c >> 6)));
        aus.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        aus.push_back(static_cast<char>(0xE0 | (c >> 12)));
        aus.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        aus.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

std::string cp437_lesen(std::string_view roh) {
    std::string aus;
    for (unsigned char b : roh) {
        if (b < 0x80)
            aus.push_back(static_cast<char>(b));
        else
            utf8_anhaengen(aus, CP437[b - 0x80]);
    }
    return aus;
}

// libarchive turns names marked as UTF-8 into the thread's locale; under the C locale of the
// server that fails for every non-ASCII name. Reading runs under a UTF-8 locale of its own thread.
class Utf8Gebietsschema {
  public:
    Utf8Gebietsschema() {
        static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
        if (utf8)
            alt_ = uselocale(utf8);
    }
    ~Utf8Gebietsschema() {
        if (alt_)
            uselocale(alt_);
    }
    Utf8Gebietsschema(const Utf8Gebietsschema&) = delete;
    Utf8Gebietsschema& operator=(const Utf8Gebietsschema&) = delete;

  private:
    locale_t alt_ = static_cast<locale_t>(0);
};

// Only an end record with no entries (what an empty package is written as).
bool leeres_archiv(std::string_view d) {
    return d.size() >= 22 && d.starts_with(std::string_view("PK\x05\x06", 4)) && d[8] == 0 && d[9] == 0 &&
           d[10] == 0 && d[11] == 0;
}

struct LeserFrei {
    void operator()(archive* a) const { archive_read_free(a); }
};

std::string meldung(archive* a) {
    const char* m = archive_error_string(a);
    return m ? m : "unbekannter Fehler";
}

// --- writing

constexpr uint16_t FLAG_UTF8 = 0x0800;
constexpr uint16_t DEFLATE = 8;

// Raw deflate (no zlib header) of the whole content at level 6.
Ergebnis<std::string> deflate_roh(std::string_view inhalt) {
    z_stream z{};
    if (deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return Fehler{"ZIP: deflate nicht bereit"};
    std::string aus;
    aus.resize(deflateBound(&z, static_cast<uLong>(inhalt.size())));
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(inhalt.data()));
    z.avail_in = static_cast<uInt>(inhalt.size());
    z.next_out = reinterpret_cast<Bytef*>(aus.data());
    z.avail_out = static_cast<uInt>(aus.size());
    const int rc = deflate(&z, Z_FINISH);
    const size_t laenge = z.total_out;
    deflateEnd(&z);
    if (rc != Z_STREAM_END)
        return Fehler{fmt::format("ZIP: deflate fehlgeschlagen ({})", rc)};
    aus.resize(laenge);
    return aus;
}

} // namespace

std::optional<std::string> OfficePaket::text(std::string_view name) const {
    const std::string* b = bytes(name);
    if (!b)
        return std::nullopt;
    if (lib::utf8_gueltig(*b))
        return *b;
    return werkzeuge::utf8_ersetzen(*b);
}

const std::string* OfficePaket::bytes(std::string_view name) const {
    for (const auto& [n, inhalt] : eintraege)
        if (n == name)
            return &inhalt;
    return nullptr;
}

void OfficePaket::setzen(std::string_view name, std::string inhalt) {
    for (auto& [n, alt] : eintraege)
        if (n == name) {
            alt = std::move(inhalt);
            return;
        }
    eintraege.emplace_back(std::string(name), std::move(inhalt));
}

void OfficePaket::entfernen(std::string_view name) {
    std::erase_if(eintraege, [&](const auto& e) { return e.first == name; });
}

Ergebnis<std::string> OfficePaket::schreiben() const {
    std::vector<const std::pair<std::string, std::string>*> reihe;
    reihe.reserve(eintraege.size());
    for (const auto& e : eintraege)
        reihe.push_back(&e);
    std::stable_sort(reihe.begin(), reihe.end(), [](const auto* a, const auto* b) {
        return (a->first == "[Content_Types].xml") > (b->first == "[Content_Types].xml");
    });
    if (reihe.size() > 0xFFFF)
        return Fehler{"ZIP: mehr als 65535 Einträge"};
    basis::ZipSchreiber zip;
    for (const auto* e : reihe) {
        const auto& [name, inhalt] = *e;
        if (name.size() > 0xFFFF || inhalt.size() > 0xFFFFFFFFull)
            return Fehler{fmt::format("ZIP: Eintrag „{}“ zu groß", name)};
        auto gepackt = deflate_roh(inhalt);
        if (auto* f = fehler_von(gepackt))
            return *f;
        const std::string& daten = std::get<std::string>(gepackt);
        if (zip.archiv.size() + daten.size() > 0xFFFFFFFFull)
            return Fehler{"ZIP: Archiv größer als 4 GB"};
        const uint32_t crc = static_cast<uint32_t>(
            crc32(0, reinterpret_cast<const Bytef*>(inhalt.data()), static_cast<uInt>(inhalt.size())));
        zip.eintrag(name, daten, crc, static_cast<uint32_t>(inhalt.size()), FLAG_UTF8, DEFLATE);
    }
    if (zip.archiv.size() + zip.verzeichnis.size() > 0xFFFFFFFFull)
        return Fehler{"ZIP: Archiv größer als 4 GB"};
    return std::move(zip).abschliessen();
}

Ergebnis<OfficePaket> paket_lesen(std::string_view datei) {
    if (leeres_archiv(datei))
        return OfficePaket{};
    Utf8Gebietsschema gebietsschema;
    std::unique_ptr<archive, LeserFrei> a(archive_read_new());
    if (!a)
        return Fehler{"Datei ist kein Office-Paket (ZIP): kein Speicher"};
    // Only the central directory counts, as in every office program; names stay raw bytes here.
    archive_read_support_format_zip_seekable(a.get());
    if (archive_read_open_memory(a.get(), datei.data(), datei.size()) != ARCHIVE_OK)
        return Fehler{fmt::format("Datei ist kein Office-Paket (ZIP): {}", meldung(a.get()))};
    OfficePaket p;
    uint64_t gesamt = 0;
    size_t anzahl = 0;
    for (;;) {
        archive_entry* e = nullptr;
        const int rc = archive_read_next_header(a.get(), &e);
        if (rc == ARCHIVE_EOF)
            break;
        if (rc < ARCHIVE_WARN)
            return Fehler{meldung(a.get())};
        if (++anzahl > PAKET_MAX_EINTRAEGE)
            return Fehler{std::string(ZU_GROSS)};
        const char* roh = archive_entry_pathname(e);
        const char* utf8 = archive_entry_pathname_utf8(e);
        std::string name;
        if (utf8 && lib::utf8_gueltig(utf8))
            name = utf8;
        else if (roh && lib::utf8_gueltig(roh))
            name = roh;
        else if (roh)
            name = cp437_lesen(roh);
        else
            return Fehler{rc == ARCHIVE_WARN ? meldung(a.get()) : "Eintrag ohne Namen"};
        if (name.ends_with('/') || name.ends_with('\\') || archive_entry_filetype(e) == AE_IFDIR)
            continue;
        std::string inhalt;
        if (archive_entry_size_is_set(e)) {
            const auto angabe = static_cast<uint64_t>(std::max<la_int64_t>(archive_entry_size(e), 0));
            if (gesamt + angabe > PAKET_MAX_BYTES)
                return Fehler{std::string(ZU_GROSS)};
            inhalt.reserve(angabe);
        }
        char puffer[64 * 1024];
        for (;;) {
            const la_ssize_t n = archive_read_data(a.get(), puffer, sizeof puffer);
            if (n < 0)
                return Fehler{meldung(a.get())};
            if (n == 0)
                break;
            gesamt += static_cast<uint64_t>(n);
            if (gesamt > PAKET_MAX_BYTES)
                return Fehler{std::string(ZU_GROSS)};
            inhalt.append(puffer, static_cast<size_t>(n));
        }
        p.eintraege.emplace_back(std::move(name), std::move(inhalt));
    }
    return p;
}

} // namespace buero
