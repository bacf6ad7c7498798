#include "updates/updates.hpp"

#include "lib/lib.hpp"

#include <fstream>
#include <system_error>

#include <fmt/format.h>
#include <openssl/evp.h>

namespace updates {

namespace fs = std::filesystem;

void Signierschluessel::Frei::operator()(void* p) const {
    EVP_PKEY_free(static_cast<EVP_PKEY*>(p));
}

std::optional<Signierschluessel> Signierschluessel::aus_seed(const std::array<uint8_t, 32>& seed) {
    EVP_PKEY* roh = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
    if (roh == nullptr)
        return std::nullopt;
    Signierschluessel s;
    s.schluessel_.reset(roh);
    return s;
}

std::string Signierschluessel::oeffentlich_hex() const {
    unsigned char puffer[32];
    size_t laenge = sizeof puffer;
    if (EVP_PKEY_get_raw_public_key(static_cast<EVP_PKEY*>(schluessel_.get()), puffer, &laenge) != 1)
        return {};
    return lib::hex(std::string_view(reinterpret_cast<const char*>(puffer), laenge));
}

std::string Signierschluessel::signieren_hex(std::string_view daten) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ktx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    unsigned char signatur[64];
    size_t laenge = sizeof signatur;
    if (!ktx ||
        EVP_DigestSignInit(ktx.get(), nullptr, nullptr, nullptr, static_cast<EVP_PKEY*>(schluessel_.get())) !=
            1 ||
        EVP_DigestSign(ktx.get(), signatur, &laenge, reinterpret_cast<const unsigned char*>(daten.data()),
                       daten.size()) != 1)
        return {};
    return lib::hex(std::string_view(reinterpret_cast<const char*>(signatur), laenge));
}

std::string signierter_text(const nlohmann::json& beschreibung) {
    nlohmann::json ohne = beschreibung;
    ohne.erase("signatur");
    return ohne.dump();
}

namespace {

// Platform and version become folder names: only plain words, never a way out of the folder.
bool pfad_wort(const std::string& wort) {
    if (wort.empty() || wort.size() > 64 || wort.front() == '.')
        return false;
    for (char c : wort) {
        bool erlaubt = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '.' || c == '-' || c == '_' || c == '+';
        if (!erlaubt)
            return false;
    }
    return true;
}

// Copies the file and hashes it on the way: the SHA-256 in hex, or nothing with `fehler` set.
std::optional<std::string> kopieren_und_hashen(const fs::path& von, const fs::path& nach, uint64_t& groesse,
                                               std::string& fehler) {
    std::ifstream ein(von, std::ios::binary);
    if (!ein) {
        fehler = "Paket " + von.string() + " nicht lesbar";
        return std::nullopt;
    }
    std::ofstream aus(nach, std::ios::binary | std::ios::trunc);
    if (!aus) {
        fehler = nach.string() + " nicht schreibbar";
        return std::nullopt;
    }
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ktx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(ktx.get(), EVP_sha256(), nullptr);
    std::array<char, 1 << 16> puffer;
    groesse = 0;
    while (ein) {
        ein.read(puffer.data(), puffer.size());
        std::streamsize n = ein.gcount();
        if (n <= 0)
            break;
        EVP_DigestUpdate(ktx.get(), puffer.data(), static_cast<size_t>(n));
        aus.write(puffer.data(), n);
        groesse += static_cast<uint64_t>(n);
    }
    aus.flush();
    if (ein.bad() || !aus) {
        fehler = "Kopieren nach " + nach.string() + " fehlgeschlagen";
        return std::nullopt;
    }
    unsigned char digest[32];
    unsigned int laenge = 0;
    EVP_DigestFinal_ex(ktx.get(), digest, &laenge);
    return lib::hex(std::string_view(reinterpret_cast<const char*>(digest), laenge));
}

} // namespace

std::variant<nlohmann::json, std::string>
beschreibung_erstellen(const fs::path& ordner, const Signierschluessel& schluessel,
                       const std::string& plattform, const std::string& version, const fs::path& paket,
                       const std::optional<std::string>& notiz, const std::string& commit) {
    if (!pfad_wort(plattform))
        return fmt::format("Plattform „{}“ ist kein gültiger Name", plattform);
    if (!pfad_wort(version))
        return fmt::format("Version „{}“ ist kein gültiger Name", version);
    const std::string datei = paket.filename().string();
    if (!pfad_wort(datei))
        return fmt::format("Dateiname „{}“ ist kein gültiger Name", datei);
    std::error_code fehler;
    if (!fs::is_regular_file(paket, fehler))
        return fmt::format("Paket {} gibt es nicht", paket.string());
    const fs::path ziel_ordner = ordner / plattform / version;
    fs::create_directories(ziel_ordner, fehler);
    if (fehler)
        return fmt::format("{}: {}", ziel_ordner.string(), fehler.message());

    uint64_t groesse = 0;
    std::string kopierfehler;
    auto hash = kopieren_und_hashen(paket, ziel_ordner / datei, groesse, kopierfehler);
    if (!hash)
        return kopierfehler;

    nlohmann::json b = {
        {"version", version},     {"datei", datei},
        {"groesse", groesse},     {"sha256", *hash},
        {"commit", commit},       {"notiz", notiz ? nlohmann::json(*notiz) : nlohmann::json(nullptr)},
        {"at", lib::jetzt_text()}};
    std::string signatur = schluessel.signieren_hex(signierter_text(b));
    if (signatur.empty())
        return std::string("Signieren fehlgeschlagen");
    b["signatur"] = signatur;

    // Readers see the old record or the whole new one, never a half-written file.
    const fs::path aktuell = ordner / plattform / "aktuell.json";
    const fs::path neu = ordner / plattform / "aktuell.json.neu";
    {
        std::ofstream aus(neu, std::ios::binary | std::ios::trunc);
        aus << b.dump(2) << "\n";
        aus.flush();
        if (!aus)
            return fmt::format("{} nicht schreibbar", neu.string());
    }
    fs::rename(neu, aktuell, fehler);
    if (fehler)
        return fmt::format("{}: {}", aktuell.string(), fehler.message());
    return b;
}

std::optional<nlohmann::json> json_lesen(const fs::path& ordner, std::string_view plattform,
                                         std::string_view name) {
    const auto text = lib::datei_lesen(ordner / std::string(plattform) / (std::string(name) + ".json"));
    if (!text)
        return std::nullopt;
    auto wert = nlohmann::json::parse(*text, nullptr, false);
    if (wert.is_discarded())
        return std::nullopt;
    return wert;
}

} // namespace updates
