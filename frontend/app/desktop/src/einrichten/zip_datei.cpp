#include "einrichten/zip_datei.hpp"

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace desktop::einrichten {

Abbild::Abbild(const std::filesystem::path& pfad) {
    int fd = ::open(pfad.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        fehler_ = std::strerror(errno);
        if (fd >= 0)
            ::close(fd);
        return;
    }
    groesse_ = static_cast<size_t>(st.st_size);
    if (groesse_ > 0) {
        adresse_ = ::mmap(nullptr, groesse_, PROT_READ, MAP_PRIVATE, fd, 0);
        if (adresse_ == MAP_FAILED) {
            fehler_ = std::strerror(errno);
            adresse_ = nullptr;
            groesse_ = 0;
            ::close(fd);
            return;
        }
    }
    ::close(fd);
    offen_ = true;
}

Abbild::~Abbild() {
    if (adresse_)
        ::munmap(adresse_, groesse_);
}

bool ist_ordner_eintrag(std::string_view roh_name) {
    return !roh_name.empty() && (roh_name.back() == '/' || roh_name.back() == '\\');
}

std::optional<std::filesystem::path> eingeschlossen(std::string_view name) {
    if (name.empty() || name.front() == '/' || name.front() == '\\')
        return std::nullopt;
    if (name.size() >= 2 && name[1] == ':')
        return std::nullopt;
    if (name.find('\0') != std::string_view::npos)
        return std::nullopt;
    std::vector<std::string_view> teile;
    size_t anfang = 0;
    while (anfang <= name.size()) {
        size_t ende = name.find_first_of("/\\", anfang);
        if (ende == std::string_view::npos)
            ende = name.size();
        std::string_view teil = name.substr(anfang, ende - anfang);
        if (teil == "..") {
            if (teile.empty())
                return std::nullopt;
            teile.pop_back();
        } else if (!teil.empty() && teil != ".") {
            teile.push_back(teil);
        }
        anfang = ende + 1;
    }
    std::filesystem::path pfad;
    for (auto t : teile)
        pfad /= std::string(t);
    return pfad;
}

} // namespace desktop::einrichten
