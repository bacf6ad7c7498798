#include "eigen_sh/muster.hpp"

#include <algorithm>
#include <system_error>

namespace eigen_sh::muster {

void utf8_anhaengen(std::string& aus, char32_t c) {
    if (c < 0x80) {
        aus += static_cast<char>(c);
    } else if (c < 0x800) {
        aus += static_cast<char>(0xC0 | (c >> 6));
        aus += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        aus += static_cast<char>(0xE0 | (c >> 12));
        aus += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        aus += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        aus += static_cast<char>(0xF0 | (c >> 18));
        aus += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        aus += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        aus += static_cast<char>(0x80 | (c & 0x3F));
    }
}

std::u32string zu_u32(const std::string& text) {
    std::u32string aus;
    aus.reserve(text.size());
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        unsigned char c = s[i];
        if (c < 0x80) {
            aus += c;
            ++i;
            continue;
        }
        size_t l = 0;
        char32_t cp = 0, min = 0;
        if ((c & 0xE0) == 0xC0)
            l = 2, cp = c & 0x1F, min = 0x80;
        else if ((c & 0xF0) == 0xE0)
            l = 3, cp = c & 0x0F, min = 0x800;
        else if ((c & 0xF8) == 0xF0)
            l = 4, cp = c & 0x07, min = 0x10000;
        bool gut = l != 0 && i + l <= n;
        for (size_t k = 1; gut && k < l; ++k) {
            if ((s[i + k] & 0xC0) != 0x80)
                gut = false;
            else
                cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        if (gut && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)))
            gut = false;
        if (gut) {
            aus += cp;
            i += l;
        } else {
            aus += U'\uFFFD';
            ++i;
            while (i < n && (s[i] & 0xC0) == 0x80 && l > 1) {
                ++i;
                --l;
            }
        }
    }
    return aus;
}

std::string zu_utf8(const std::u32string& text) {
    std::string aus;
    aus.reserve(text.size());
    for (char32_t c : text)
        utf8_anhaengen(aus, c);
    return aus;
}

std::u32string klein(std::u32string text) {
    for (auto& c : text) {
        if (c < 0x80) {
            if (c >= 'A' && c <= 'Z')
                c += 32;
        } else if ((c >= 0xC0 && c <= 0xDE && c != 0xD7) || (c >= 0x391 && c <= 0x3AB && c != 0x3A2) ||
                   (c >= 0x410 && c <= 0x42F)) {
            c += 0x20;
        } else if (c >= 0x400 && c <= 0x40F) {
            c += 0x50;
        } else if (c == 0x178) {
            c = 0xFF;
        } else if ((c >= 0x100 && c <= 0x137 && c % 2 == 0 && c != 0x130) ||
                   (c >= 0x14A && c <= 0x177 && c % 2 == 0) || (c >= 0x139 && c <= 0x148 && c % 2 == 1) ||
                   (c >= 0x179 && c <= 0x17E && c % 2 == 1)) {
            c += 1;
        }
    }
    return text;
}

bool ist_leerraum(char32_t c) {
    switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
        return true;
    default:
        return c >= 0x2000 && c <= 0x200A;
    }
}

namespace {

// Evaluates a bracket expression starting at m[p] == '['. Returns the index after the closing ']'
// or npos when there is none (then '[' is literal).
size_t klammer(std::u32string_view m, size_t p, char32_t c, bool& treffer) {
    size_t i = p + 1;
    bool negiert = false;
    if (i < m.size() && (m[i] == U'!' || m[i] == U'^')) {
        negiert = true;
        ++i;
    }
    bool erstes = true;
    bool gefunden = false;
    while (i < m.size()) {
        if (m[i] == U']' && !erstes) {
            treffer = gefunden != negiert;
            return i + 1;
        }
        erstes = false;
        if (i + 2 < m.size() && m[i + 1] == U'-' && m[i + 2] != U']') {
            if (m[i] <= c && c <= m[i + 2])
                gefunden = true;
            i += 3;
        } else {
            if (m[i] == c)
                gefunden = true;
            ++i;
        }
    }
    return std::u32string::npos;
}

} // namespace

bool passt_zeichen(std::u32string_view m, std::u32string_view t) {
    size_t p = 0, i = 0;
    size_t stern_p = std::u32string::npos, stern_t = 0;
    while (i < t.size()) {
        bool ok = false;
        if (p < m.size()) {
            char32_t c = m[p];
            if (c == U'*') {
                stern_p = p;
                stern_t = i;
                ++p;
                continue;
            }
            if (c == U'?') {
                ++p;
                ++i;
                continue;
            }
            if (c == U'[') {
                bool treffer = false;
                size_t nach = klammer(m, p, t[i], treffer);
                if (nach == std::u32string::npos) {
                    if (t[i] == U'[') {
                        ++p;
                        ++i;
                        continue;
                    }
                } else if (treffer) {
                    p = nach;
                    ++i;
                    continue;
                }
            } else if (c == U'\\' && p + 1 < m.size()) {
                if (m[p + 1] == t[i]) {
                    p += 2;
                    ++i;
                    continue;
                }
            } else if (c == t[i]) {
                ++p;
                ++i;
                continue;
            }
        }
        (void)ok;
        if (stern_p == std::u32string::npos)
            return false;
        ++stern_t;
        i = stern_t;
        p = stern_p + 1;
    }
    while (p < m.size() && m[p] == U'*')
        ++p;
    return p == m.size();
}

namespace {

bool hat_glob(const std::string& komponente) {
    for (size_t i = 0; i < komponente.size(); ++i) {
        char c = komponente[i];
        if (c == '\\') {
            ++i;
            continue;
        }
        if (c == '*' || c == '?' || c == '[')
            return true;
    }
    return false;
}

std::string entmaskieren(const std::string& k) {
    std::string aus;
    for (size_t i = 0; i < k.size(); ++i) {
        if (k[i] == '\\' && i + 1 < k.size())
            ++i;
        aus += k[i];
    }
    return aus;
}

struct Kandidat {
    std::filesystem::path pfad;
    std::string gezeigt;
};

std::string anfuegen(const std::string& gezeigt, const std::string& name) {
    if (gezeigt.empty())
        return name;
    if (gezeigt.back() == '/')
        return gezeigt + name;
    return gezeigt + "/" + name;
}

} // namespace

bool passt(const std::string& muster, const std::string& text, bool gross_klein_egal) {
    if (gross_klein_egal)
        return passt_zeichen(klein(zu_u32(muster)), klein(zu_u32(text)));
    return passt_zeichen(zu_u32(muster), zu_u32(text));
}

std::string maskieren(const std::string& text) {
    std::string aus;
    aus.reserve(text.size());
    for (char c : text) {
        if (c == '*' || c == '?' || c == '[' || c == '\\' || c == ']')
            aus += '\\';
        aus += c;
    }
    return aus;
}

std::vector<std::string> pfade_erweitern(const std::filesystem::path& ordner, const std::string& muster) {
    namespace fs = std::filesystem;
    std::vector<std::string> komponenten;
    size_t start = 0;
    for (;;) {
        size_t s = muster.find('/', start);
        komponenten.push_back(muster.substr(start, s == std::string::npos ? std::string::npos : s - start));
        if (s == std::string::npos)
            break;
        start = s + 1;
    }
    std::vector<Kandidat> kandidaten;
    size_t k0 = 0;
    if (!muster.empty() && muster[0] == '/') {
        kandidaten.push_back({fs::path("/"), "/"});
        k0 = 1;
    } else {
        // This platform has no drive letters: "C:" is an ordinary name.
        kandidaten.push_back({ordner, ""});
    }
    std::error_code ec;
    for (size_t k = k0; k < komponenten.size(); ++k) {
        const std::string& komp = komponenten[k];
        bool letzte = k + 1 == komponenten.size();
        std::vector<Kandidat> neu;
        if (komp.empty()) {
            if (!letzte)
                continue;
            for (auto& c : kandidaten) {
                if (c.gezeigt.empty() || c.gezeigt.back() != '/')
                    c.gezeigt += '/';
            }
            continue;
        }
        if (!hat_glob(komp)) {
            std::string name = entmaskieren(komp);
            for (auto& c : kandidaten) {
                fs::path p = c.pfad / name;
                if (name == "." || name == ".." || fs::exists(fs::symlink_status(p, ec)))
                    neu.push_back({p, anfuegen(c.gezeigt, name)});
            }
        } else {
            bool punkt = komp[0] == '.' || (komp.size() > 1 && komp[0] == '\\' && komp[1] == '.');
            for (auto& c : kandidaten) {
                std::vector<std::string> namen;
                fs::directory_iterator it(c.pfad, ec);
                if (ec) {
                    ec.clear();
                    continue;
                }
                for (; it != fs::directory_iterator(); it.increment(ec)) {
                    if (ec)
                        break;
                    namen.push_back(zu_utf8(zu_u32(it->path().filename().string())));
                }
                ec.clear();
                std::sort(namen.begin(), namen.end());
                for (auto& name : namen) {
                    if (name[0] == '.' && !punkt)
                        continue;
                    if (!passt(komp, name, false))
                        continue;
                    fs::path p = c.pfad / name;
                    if (!letzte && !fs::is_directory(p, ec))
                        continue;
                    neu.push_back({p, anfuegen(c.gezeigt, name)});
                }
            }
        }
        kandidaten = std::move(neu);
        if (kandidaten.empty())
            return {};
    }
    std::vector<std::string> aus;
    for (auto& c : kandidaten)
        aus.push_back(std::move(c.gezeigt));
    std::sort(aus.begin(), aus.end());
    return aus;
}

} // namespace eigen_sh::muster
