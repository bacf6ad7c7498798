// The update signing key on the operator's machine: making it, and filing a signed package.
#include "programm/programm.hpp"

#include "lib/lib.hpp"
#include "updates/updates.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <fmt/format.h>

namespace programm {

namespace fs = std::filesystem;

namespace {

// Writes the text to a new file of mode 0600 beside the target and links it into place: the key
// is never readable by others, never half written, and an existing file is never replaced.
std::optional<std::string> geheim_anlegen(const fs::path& pfad, std::string_view text) {
    fs::path temp = pfad;
    temp += ".neu-" + lib::zufall_kennung(6);
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return std::string(std::strerror(errno));
    int fehler = lib::alles_schreiben(fd, text);
    if (fehler == 0 && ::fsync(fd) != 0)
        fehler = errno;
    bool gut = fehler == 0;
    ::close(fd);
    if (gut && ::link(temp.c_str(), pfad.c_str()) != 0) {
        gut = false;
        fehler = errno;
    }
    ::unlink(temp.c_str());
    if (!gut)
        return fehler == EEXIST ? pfad.string() + " gibt es schon" : std::string(std::strerror(fehler));
    return std::nullopt;
}

} // namespace

std::variant<std::string, std::string> update_schluessel_erzeugen(const fs::path& pfad) {
    using Ergebnis = std::variant<std::string, std::string>;
    std::error_code fehler;
    auto stand = fs::symlink_status(pfad, fehler);
    if (!fehler && fs::exists(stand))
        return Ergebnis(std::in_place_index<1>, pfad.string() + " gibt es schon");
    std::array<uint8_t, 32> seed;
    lib::zufall_bytes(seed.data(), seed.size());
    std::string text = lib::hex(std::string_view(reinterpret_cast<const char*>(seed.data()), seed.size()));
    auto schluessel = updates::Signierschluessel::aus_seed(seed);
    OPENSSL_cleanse(seed.data(), seed.size());
    auto geschrieben = geheim_anlegen(pfad, text);
    OPENSSL_cleanse(text.data(), text.size());
    if (geschrieben)
        return Ergebnis(std::in_place_index<1>, *geschrieben);
    if (!schluessel)
        return Ergebnis(std::in_place_index<1>, "Schluessel ableiten fehlgeschlagen");
    return Ergebnis(std::in_place_index<0>, schluessel->oeffentlich_hex());
}

std::variant<updates::Signierschluessel, std::string> update_schluessel_laden(const fs::path& pfad) {
    auto gelesen = lib::datei_lesen(pfad);
    if (!gelesen) {
        std::string grund = std::strerror(errno);
        return fmt::format("Schluessel lesen ({}): {}", pfad.string(), grund);
    }
    std::string text = std::move(*gelesen);
    std::string_view kern = lib::trimmen(text);
    std::array<uint8_t, 32> seed{};
    bool hex = kern.size() % 2 == 0;
    for (char c : kern)
        hex = hex && lib::hex_wert(c) >= 0;
    if (!hex) {
        OPENSSL_cleanse(text.data(), text.size());
        return std::string("Schluessel-Datei ist kein Hex");
    }
    if (kern.size() != 64) {
        OPENSSL_cleanse(text.data(), text.size());
        return std::string("Schluessel muss 32 Byte haben");
    }
    for (size_t i = 0; i < 32; ++i)
        seed[i] = static_cast<uint8_t>(lib::hex_wert(kern[2 * i]) * 16 + lib::hex_wert(kern[2 * i + 1]));
    OPENSSL_cleanse(text.data(), text.size());
    auto schluessel = updates::Signierschluessel::aus_seed(seed);
    OPENSSL_cleanse(seed.data(), seed.size());
    if (!schluessel)
        return std::string("Schluessel muss 32 Byte haben");
    return std::move(*schluessel);
}

std::variant<nlohmann::json, std::string>
update_ablegen(const std::variant<updates::Signierschluessel, std::string>& schluessel,
               const fs::path& ordner, const std::string& plattform, const std::string& version,
               const fs::path& paket, const std::optional<std::string>& notiz) {
    if (const auto* fehler = std::get_if<std::string>(&schluessel))
        return *fehler;
    const std::string commit = lib::umgebung_lesen("ZELTA_UPDATE_COMMIT").value_or("");
    return updates::beschreibung_erstellen(ordner, std::get<updates::Signierschluessel>(schluessel),
                                           plattform, version, paket, notiz, commit);
}

int befehl_update_schluessel(const std::vector<std::string>& argumente) {
    fs::path pfad = argumente.size() > 2 ? fs::path(argumente[2]) : fs::path(update_schluessel_pfad());
    auto ergebnis = update_schluessel_erzeugen(pfad);
    if (ergebnis.index() == 1) {
        ausgabe(stderr, std::get<1>(ergebnis) + "\n");
        return 1;
    }
    ausgabe(stdout, std::get<0>(ergebnis) + "\n");
    return 0;
}

int befehl_update_ablegen(const std::vector<std::string>& argumente) {
    if (argumente.size() < 5) {
        ausgabe(stderr, "Aufruf: zelta-server update-ablegen <plattform> <version> <paket> [notiz]\n");
        return 2;
    }
    fs::path pfad = lib::umgebung_lesen("ZELTA_UPDATE_SCHLUESSEL").value_or(update_schluessel_pfad());
    fs::path ordner = start_werte_lesen().konfig.updates.value_or("updates");
    std::optional<std::string> notiz;
    if (argumente.size() > 5)
        notiz = argumente[5];
    auto ergebnis = update_ablegen(update_schluessel_laden(pfad), ordner, argumente[2], argumente[3],
                                   argumente[4], notiz);
    if (const auto* fehler = std::get_if<std::string>(&ergebnis)) {
        ausgabe(stderr, "Update ablegen: " + *fehler + "\n");
        return 1;
    }
    ausgabe(stdout, json_schoen(std::get<nlohmann::json>(ergebnis)) + "\n");
    return 0;
}

} // namespace programm
