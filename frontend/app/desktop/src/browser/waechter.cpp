// The own-network guard of the agent browser for addresses the agent asks for and navigations a page
// starts. It reads an address the way the web view's URL parser does, so that no other spelling of an
// own-network host slips through; what a name resolves to is the proxy's business.
#include "browser/browser.hpp"

#include "lib/lib.hpp"

#include <unicode/uidna.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>

namespace desktop::browser {

namespace {

bool ist_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// One number of an IPv4 host in the forms the URL standard reads: decimal, 0x hex, 0-led octal.
std::optional<uint64_t> v4_zahl(std::string_view s) {
    if (s.empty())
        return std::nullopt;
    int basis = 10;
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        basis = 16;
        s.remove_prefix(2);
    } else if (s.size() >= 2 && s[0] == '0') {
        basis = 8;
        s.remove_prefix(1);
    }
    uint64_t wert = 0;
    for (char c : s) {
        int z = basis == 16 ? basis::hex_wert(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
        if (z < 0 || z >= basis)
            return std::nullopt;
        wert = wert * static_cast<uint64_t>(basis) + static_cast<uint64_t>(z);
        if (wert > 0xFFFFFFFFull)
            return std::nullopt;
    }
    return wert;
}

std::vector<std::string_view> punkt_teile(std::string_view host) {
    std::vector<std::string_view> teile;
    size_t von = 0;
    while (true) {
        size_t p = host.find('.', von);
        teile.push_back(host.substr(von, p == std::string_view::npos ? std::string_view::npos : p - von));
        if (p == std::string_view::npos)
            break;
        von = p + 1;
    }
    if (teile.size() > 1 && teile.back().empty())
        teile.pop_back();
    return teile;
}

// Whether the URL parser takes the host for an IPv4 address: its last label is a number.
bool endet_mit_zahl(std::string_view host) {
    auto teile = punkt_teile(host);
    std::string_view letzter = teile.back();
    if (!letzter.empty() &&
        std::all_of(letzter.begin(), letzter.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return true;
    return letzter.size() >= 2 && letzter[0] == '0' && (letzter[1] == 'x' || letzter[1] == 'X') &&
           v4_zahl(letzter).has_value();
}

// The IPv4 address of such a host as dotted text; none when the parser would refuse the host.
std::optional<std::string> v4_lesen(std::string_view host) {
    auto teile = punkt_teile(host);
    if (teile.size() > 4)
        return std::nullopt;
    std::vector<uint64_t> zahlen;
    for (auto t : teile) {
        auto z = v4_zahl(t);
        if (!z)
            return std::nullopt;
        zahlen.push_back(*z);
    }
    for (size_t i = 0; i + 1 < zahlen.size(); ++i)
        if (zahlen[i] > 255)
            return std::nullopt;
    const size_t n = zahlen.size();
    if (zahlen.back() >= (uint64_t{1} << (8 * (5 - n))))
        return std::nullopt;
    uint64_t a = zahlen.back();
    for (size_t i = 0; i + 1 < n; ++i)
        a += zahlen[i] << (8 * (3 - i));
    return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xFF) + "." +
           std::to_string((a >> 8) & 0xFF) + "." + std::to_string(a & 0xFF);
}

std::string prozent_dekodieren(std::string_view s) {
    std::string aus;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && basis::hex_wert(s[i + 1]) >= 0 &&
            basis::hex_wert(s[i + 2]) >= 0) {
            aus += static_cast<char>(basis::hex_wert(s[i + 1]) * 16 + basis::hex_wert(s[i + 2]));
            i += 2;
        } else {
            aus += s[i];
        }
    }
    return aus;
}

// A host with bytes beyond ASCII mapped as the URL parser maps it (full-width digits and dots become
// ASCII); none when the mapping fails.
std::optional<std::string> idna_ascii(const std::string& host) {
    if (std::all_of(host.begin(), host.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        return basis::ascii_klein(host);
    UErrorCode fehler = U_ZERO_ERROR;
    UIDNA* idna =
        uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &fehler);
    if (U_FAILURE(fehler))
        return std::nullopt;
    std::string aus(host.size() * 4 + 64, '\0');
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    int32_t n = uidna_nameToASCII_UTF8(idna, host.data(), static_cast<int32_t>(host.size()), aus.data(),
                                       static_cast<int32_t>(aus.size()), &info, &fehler);
    uidna_close(idna);
    if (U_FAILURE(fehler) || info.errors != 0 || n < 0)
        return std::nullopt;
    aus.resize(static_cast<size_t>(n));
    return basis::ascii_klein(aus);
}

bool ist_ausnahme(const std::vector<std::string>& ausnahmen, std::string_view a, std::string_view b) {
    return std::any_of(ausnahmen.begin(), ausnahmen.end(), [&](const std::string& x) {
        std::string k = basis::ascii_klein(x);
        return k == a || k == b;
    });
}

bool gueltiges_schema(std::string_view s) {
    if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0])))
        return false;
    return std::all_of(s.begin(), s.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
    });
}

// The host check of an http(s) address; `rest` is what follows "scheme:".
bool host_gesperrt(std::string_view rest, const std::vector<std::string>& ausnahmen) {
    size_t i = 0;
    while (i < rest.size() && (rest[i] == '/' || rest[i] == '\\'))
        ++i;
    rest.remove_prefix(i);
    std::string_view autoritaet = rest.substr(0, rest.find_first_of("/\\?#"));
    size_t at = autoritaet.rfind('@');
    std::string host_port =
        basis::ascii_klein(at == std::string_view::npos ? autoritaet : autoritaet.substr(at + 1));
    std::string name;
    if (host_port.starts_with('[')) {
        size_t zu = host_port.find(']');
        if (zu == std::string::npos)
            return true;
        name = host_port.substr(1, zu - 1);
        if (ist_ausnahme(ausnahmen, host_port, name) ||
            ist_ausnahme(ausnahmen, host_port, host_port.substr(0, zu + 1)))
            return false;
        return lib::adresse_intern(name); // text that is no IPv6 address counts as internal
    }
    auto gemappt = idna_ascii(prozent_dekodieren(host_port.substr(0, host_port.find(':'))));
    if (!gemappt || gemappt->empty())
        return true;
    name = *gemappt;
    if (ist_ausnahme(ausnahmen, host_port, name))
        return false;
    std::string ohne_punkt = name.ends_with('.') ? name.substr(0, name.size() - 1) : name;
    if (ohne_punkt == "localhost" || ohne_punkt.ends_with(".localhost"))
        return true;
    if (std::any_of(name.begin(), name.end(), [](char c) { return c == '%' || ist_blank(c) || c == '\0'; }))
        return true; // the parser refuses such hosts; refusing here as well keeps the guard closed
    if (!endet_mit_zahl(name))
        return false;
    auto v4 = v4_lesen(name);
    return !v4 || (!ist_ausnahme(ausnahmen, *v4, *v4) && lib::adresse_intern(*v4));
}

} // namespace

std::vector<std::string> ausnahmen_aus_text(std::string_view text) {
    std::vector<std::string> liste;
    std::string stueck;
    for (char c : text) {
        if (c == ',' || ist_blank(c)) {
            if (!stueck.empty())
                liste.push_back(std::move(stueck));
            stueck.clear();
        } else {
            stueck += c;
        }
    }
    if (!stueck.empty())
        liste.push_back(std::move(stueck));
    return liste;
}

bool eigenes_netz_gesperrt(std::string_view adresse, const std::vector<std::string>& ausnahmen) {
    // The URL parser drops tabs and line breaks anywhere and control characters and blanks at the ends.
    std::string a;
    for (char c : adresse)
        if (c != '\t' && c != '\n' && c != '\r')
            a += c;
    size_t von = 0, bis = a.size();
    while (von < bis && static_cast<unsigned char>(a[von]) <= 0x20)
        ++von;
    while (bis > von && static_cast<unsigned char>(a[bis - 1]) <= 0x20)
        --bis;
    std::string_view s = std::string_view(a).substr(von, bis - von);
    size_t doppelpunkt = s.find(':');
    std::string_view schema =
        doppelpunkt == std::string_view::npos ? std::string_view{} : s.substr(0, doppelpunkt);
    if (!gueltiges_schema(schema)) // no scheme: a bare host, which is what a load would be taken as
        return host_gesperrt(s, ausnahmen);
    std::string_view rest = s.substr(doppelpunkt + 1);
    if (schema == "http" || schema == "https")
        return host_gesperrt(rest, ausnahmen);
    if (schema == "data")
        return false;
    if (schema == "about")
        return rest.substr(0, rest.find_first_of("?#")) != "blank";
    return true;
}

uint64_t befehl_id(const nlohmann::json& befehl) {
    if (!befehl.is_object())
        return 0;
    auto it = befehl.find("id");
    if (it == befehl.end())
        return 0;
    if (it->is_number_unsigned())
        return it->get<uint64_t>();
    if (it->is_number_integer() && it->get<int64_t>() >= 0)
        return static_cast<uint64_t>(it->get<int64_t>());
    return 0;
}

} // namespace desktop::browser
