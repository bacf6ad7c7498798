#include "eigen_git/mod.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <openssl/evp.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace eigen_git {

bool ObjektId::ist_null() const {
    for (uint8_t x : b)
        if (x != 0)
            return false;
    return true;
}

size_t ObjektIdHash::operator()(const ObjektId& id) const noexcept {
    size_t h = 0;
    for (int i = 0; i < 8; ++i)
        h = (h << 8) | id.b[i];
    return h;
}

std::string id_hex(const ObjektId& id) {
    std::string s;
    hex_anhaengen(id.b.data(), id.b.size(), s);
    return s;
}

bool ist_hex40(std::string_view text) {
    if (text.size() != 40)
        return false;
    for (char c : text)
        if (basis::hex_wert(c) < 0)
            return false;
    return true;
}

std::optional<ObjektId> id_aus_hex(std::string_view text) {
    if (!ist_hex40(text))
        return std::nullopt;
    ObjektId id;
    for (size_t i = 0; i < 20; ++i)
        id.b[i] = static_cast<uint8_t>(basis::hex_wert(text[2 * i]) * 16 + basis::hex_wert(text[2 * i + 1]));
    return id;
}

std::string kurz_id(const ObjektId& id) {
    std::string s;
    hex_anhaengen(id.b.data(), 4, s);
    s.resize(7);
    return s;
}

// --- hashes ---
Sha1::Sha1() {
    auto* c = EVP_MD_CTX_new();
    if (!c || EVP_DigestInit_ex(c, EVP_sha1(), nullptr) != 1)
        throw std::runtime_error("sha1: OpenSSL");
    ctx_ = c;
}
Sha1::~Sha1() {
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
}
void Sha1::feed(const void* daten, size_t n) {
    EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), daten, n);
}
std::array<uint8_t, 20> Sha1::abschliessen() {
    std::array<uint8_t, 20> d{};
    unsigned int n = 0;
    EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), d.data(), &n);
    return d;
}

std::array<uint8_t, 20> sha1(std::string_view daten) {
    Sha1 s;
    s.feed(daten);
    return s.abschliessen();
}

std::string manifest_pruefsumme(std::vector<ManifestPosten> posten) {
    std::stable_sort(posten.begin(), posten.end(),
                     [](const ManifestPosten& a, const ManifestPosten& b) { return a.kennung < b.kennung; });
    std::string text;
    for (const auto& p : posten) {
        text += p.kennung;
        text += '\t';
        text += std::to_string(p.groesse);
        text += '\t';
        text += p.sha256;
        text += '\n';
    }
    return sha256_hex(text);
}

// --- outcomes ---
GitAusgabe fehler_ausgabe(int32_t code, std::string text) {
    GitAusgabe a;
    if (!text.empty() && text.back() != '\n')
        text.push_back('\n');
    a.err = std::move(text);
    a.code = code;
    return a;
}

GitAusgabe fehler_text_ausgabe(int32_t code, std::string_view text) {
    return fehler_ausgabe(code, std::string(text));
}

std::string pfade_zeilen(const std::vector<std::string>& pfade) {
    std::string s;
    for (const auto& p : pfade) {
        s += '\t';
        s += p;
        s += '\n';
    }
    return s;
}

std::string paare_zeilen(const std::vector<std::pair<std::string, std::string>>& paare) {
    std::string s;
    for (const auto& [a, b] : paare) {
        s += a;
        s += '\t';
        s += b;
        s += '\n';
    }
    return s;
}

// --- text helpers ---
std::string utf8_reparieren(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    while (i < s.size()) {
        unsigned char c = p[i];
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        size_t n = 0;
        uint32_t min = 0;
        if (c >= 0xC2 && c <= 0xDF) {
            n = 1;
            min = 0x80;
        } else if (c >= 0xE0 && c <= 0xEF) {
            n = 2;
            min = 0x800;
        } else if (c >= 0xF0 && c <= 0xF4) {
            n = 3;
            min = 0x10000;
        }
        bool gut = n > 0;
        uint32_t cp = c & (0x3F >> n);
        if (gut) {
            for (size_t k = 1; k <= n; ++k) {
                if (i + k >= s.size() || (p[i + k] & 0xC0) != 0x80) {
                    gut = false;
                    break;
                }
                cp = (cp << 6) | (p[i + k] & 0x3F);
            }
        }
        if (gut && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)))
            gut = false;
        if (gut) {
            out.append(s.substr(i, n + 1));
            i += n + 1;
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

std::optional<std::string> datei_lesen(const std::filesystem::path& p) {
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    std::string daten;
    if (st.st_size > 0)
        daten.reserve(static_cast<size_t>(st.st_size));
    char puffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, puffer, sizeof puffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0)
            break;
        daten.append(puffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return daten;
}

Fehlertext datei_schreiben(const std::filesystem::path& p, std::string_view daten) {
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        return std::string(std::strerror(errno));
    size_t geschrieben = 0;
    while (geschrieben < daten.size()) {
        ssize_t n = ::write(fd, daten.data() + geschrieben, daten.size() - geschrieben);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            std::string t = std::strerror(errno);
            ::close(fd);
            return t;
        }
        geschrieben += static_cast<size_t>(n);
    }
    if (::close(fd) != 0)
        return std::string(std::strerror(errno));
    return std::nullopt;
}

std::string pfad_text(const std::filesystem::path& p) {
    std::string s = utf8_reparieren(p.string());
    std::replace(s.begin(), s.end(), '\\', '/');
    return s;
}

} // namespace eigen_git
