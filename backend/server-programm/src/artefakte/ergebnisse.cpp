#include "artefakte/artefakte.hpp"

#include "lib/lib.hpp"

namespace ergebnisse {

std::string artefakt_name(std::string_view titel, std::string_view konto_id) {
    std::string praefix(konto_id.substr(0, 6));
    for (char& c : praefix)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    const std::string klein = lib::klein_unicode(titel);
    std::string slug;
    const auto strich = [&] {
        if (!slug.empty() && slug.back() != '-')
            slug += '-';
    };
    for (size_t i = 0; i < klein.size();) {
        const unsigned char c = static_cast<unsigned char>(klein[i]);
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            slug += static_cast<char>(c);
            ++i;
            continue;
        }
        const size_t laenge = std::max<size_t>(1, lib::utf8_folge(std::string_view(klein).substr(i)));
        const std::string_view zeichen = std::string_view(klein).substr(i, laenge);
        if (zeichen == "ä")
            slug += "ae";
        else if (zeichen == "ö")
            slug += "oe";
        else if (zeichen == "ü")
            slug += "ue";
        else if (zeichen == "ß")
            slug += "ss";
        else
            strich();
        i += laenge;
    }
    while (!slug.empty() && slug.back() == '-')
        slug.pop_back();
    // A title that already ends in the account's prefix would carry it twice.
    const std::string endung = "-" + praefix;
    if (!praefix.empty() && slug.size() >= endung.size() && slug.ends_with(endung))
        slug.erase(slug.size() - endung.size());
    const size_t grenze = 63 > praefix.size() ? 63 - praefix.size() : 0;
    if (slug.size() > grenze)
        slug.resize(grenze);
    while (!slug.empty() && slug.back() == '-')
        slug.pop_back();
    if (slug.empty())
        slug = "ergebnis";
    return slug + "-" + praefix;
}

} // namespace ergebnisse
