#include "buero_hilfen.hpp"

#include <cstdio>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace buero_test {

std::pair<int, std::string> sh(const std::string& befehl) {
    std::string aus;
    FILE* f = popen(fmt::format("{} 2>&1", befehl).c_str(), "r");
    if (!f)
        return {-1, "popen"};
    char puffer[4096];
    size_t n;
    while ((n = fread(puffer, 1, sizeof puffer, f)) > 0)
        aus.append(puffer, n);
    const int st = pclose(f);
    return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, aus};
}

std::pair<int, std::string> python(const std::string& skript, const std::string& argumente) {
    const auto datei =
        std::filesystem::temp_directory_path() / fmt::format("buero-test-{}-{}.py", getpid(), rand());
    schreiben(datei, skript);
    auto r = sh(fmt::format("{} {} {}", PYTHON, datei.string(), argumente));
    std::filesystem::remove(datei);
    return r;
}

void schreiben(const std::filesystem::path& pfad, std::string_view inhalt) {
    std::ofstream o(pfad, std::ios::binary);
    o.write(inhalt.data(), static_cast<std::streamsize>(inhalt.size()));
}

std::string lesen(const std::filesystem::path& pfad) {
    std::ifstream i(pfad, std::ios::binary);
    std::stringstream s;
    s << i.rdbuf();
    return s.str();
}

std::filesystem::path nach_pdf(const std::filesystem::path& datei) {
    const auto ordner = datei.parent_path();
    const auto profil = ordner / "lo-profil";
    const auto [rc, aus] = sh(fmt::format("cd '{0}' && timeout 180 soffice -env:UserInstallation=file://{1} "
                                          "--headless --convert-to pdf --outdir '{0}' '{2}'",
                                          ordner.string(), profil.string(), datei.string()));
    auto pdf = datei;
    pdf.replace_extension(".pdf");
    if (rc != 0 || !std::filesystem::exists(pdf)) {
        ADD_FAILURE() << "LibreOffice: " << aus;
        return {};
    }
    return pdf;
}

} // namespace buero_test
