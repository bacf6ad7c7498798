#include "datei_schritt.hpp"

#include <atomic>
#include <mutex>
#include <thread>

namespace geraet::datei {

namespace {
std::mutex sperre;
Fehlerquelle quelle_;
std::atomic<int64_t> pause_ms{1000};

std::error_code eingespritzt(std::string_view schritt, const std::filesystem::path& pfad) {
    std::lock_guard lock(sperre);
    return quelle_ ? quelle_(schritt, pfad) : std::error_code();
}
} // namespace

void fehlerquelle_setzen(Fehlerquelle quelle) {
    std::lock_guard lock(sperre);
    quelle_ = std::move(quelle);
}

void pause_setzen(std::chrono::milliseconds pause) {
    pause_ms = pause.count();
}

void pausieren() {
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms.load()));
}

bool vorhanden(const std::filesystem::path& pfad) {
    std::error_code fehler;
    auto art = std::filesystem::symlink_status(pfad, fehler).type();
    return art != std::filesystem::file_type::not_found && art != std::filesystem::file_type::none;
}

std::error_code umbenennen(const std::filesystem::path& von, const std::filesystem::path& nach) {
    if (auto f = eingespritzt("umbenennen", von))
        return f;
    std::error_code fehler;
    std::filesystem::rename(von, nach, fehler);
    return fehler;
}

std::error_code entfernen(const std::filesystem::path& pfad) {
    if (auto f = eingespritzt("entfernen", pfad))
        return f;
    std::error_code fehler;
    std::filesystem::remove(pfad, fehler);
    return fehler;
}

std::error_code alles_entfernen(const std::filesystem::path& pfad) {
    if (auto f = eingespritzt("entfernen", pfad))
        return f;
    std::error_code fehler;
    std::filesystem::remove_all(pfad, fehler);
    return fehler;
}

std::error_code datei_kopieren(const std::filesystem::path& von, const std::filesystem::path& nach) {
    if (auto f = eingespritzt("kopieren", von))
        return f;
    std::error_code fehler;
    std::filesystem::copy_file(von, nach, std::filesystem::copy_options::overwrite_existing, fehler);
    return fehler;
}

} // namespace geraet::datei
