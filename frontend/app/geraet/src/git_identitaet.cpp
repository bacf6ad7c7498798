#include "git_identitaet.hpp"

#include <cctype>

#include "basis/basis.hpp"

namespace geraet {

namespace {

// A made-up domain that no mail is ever sent to.
constexpr std::string_view MAIL_DOMAIN = "zelta-os.local";

basis::ProzessErgebnis git_laufen(const std::filesystem::path& git, std::vector<std::string> argumente) {
    basis::ProzessAuftrag a;
    a.programm = git.string();
    a.argumente = std::move(argumente);
    // git finds its global configuration through these.
    a.umgebung =
        basis::umgebung_uebernehmen({"PATH", "HOME", "XDG_CONFIG_HOME", "LANG", "GIT_CONFIG_GLOBAL"});
    a.behalten_max = 64u << 10;
    a.zeitlimit = std::chrono::seconds(30);
    return basis::prozess_ausfuehren(a);
}

// The first `n` characters of UTF-8 text (a character is a lead byte with its continuation bytes).
std::string_view zeichen_anfang(std::string_view text, size_t n) {
    size_t i = 0;
    for (size_t zeichen = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && zeichen++ == n)
            break;
    }
    return text.substr(0, i);
}

} // namespace

std::vector<std::string> git_identitaet_setzen(const std::filesystem::path& git, std::string_view anzeigename,
                                               std::string_view konto) {
    std::string teil;
    for (char c : konto) {
        if (teil.size() == 64)
            break;
        const auto u = static_cast<unsigned char>(c);
        if ((u < 0x80 && std::isalnum(u)) || c == '.' || c == '-' || c == '_')
            teil.push_back(c);
    }
    const std::string_view getrimmt = basis::trimmen(anzeigename);
    const std::string name = getrimmt.empty() ? teil : std::string(zeichen_anfang(getrimmt, 80));
    const std::string adresse =
        (teil.empty() ? std::string("nutzer") : teil) + "@" + std::string(MAIL_DOMAIN);

    std::vector<std::string> gesetzt;
    for (const auto& [schluessel, wert] : {std::pair<std::string, std::string>{"user.name", name},
                                           std::pair<std::string, std::string>{"user.email", adresse}}) {
        auto frage = git_laufen(git, {"config", "--global", "--get", schluessel});
        if (frage.ende != basis::ProzessEnde::nicht_gestartet && !basis::trimmen(frage.ausgabe).empty())
            continue;
        auto setzen = git_laufen(git, {"config", "--global", schluessel, wert});
        if (setzen.ende == basis::ProzessEnde::beendet && setzen.exit_code == 0)
            gesetzt.push_back(schluessel + "=" + wert);
    }
    return gesetzt;
}

} // namespace geraet
