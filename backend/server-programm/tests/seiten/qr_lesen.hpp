#pragma once
// Reading a QR symbol back as a phone would: the SVG markup drawn into a grey map, decoded by the
// independent reader zbarimg (package zbar-tools).
#include <cstdio>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace test {

// Renders the SVG markup of the encoder into a grey map, eight pixels per module, as a camera
// would see the symbol: light background, dark modules.
inline void qr_bild_schreiben(const std::string& svg, const std::string& datei) {
    std::smatch treffer;
    ASSERT_TRUE(std::regex_search(svg, treffer, std::regex(R"re(viewBox="0 0 (\d+) (\d+)")re")));
    const int seite = std::stoi(treffer[1]);
    const int mass = 8;
    std::vector<unsigned char> pixel(static_cast<size_t>(seite * mass) * (seite * mass), 255);
    std::regex modul(R"re(M(\d+),(\d+)h1v1h-1z)re");
    for (auto it = std::sregex_iterator(svg.begin(), svg.end(), modul); it != std::sregex_iterator(); ++it) {
        int x = std::stoi((*it)[1]), y = std::stoi((*it)[2]);
        for (int dy = 0; dy < mass; ++dy)
            for (int dx = 0; dx < mass; ++dx)
                pixel[static_cast<size_t>((y * mass + dy) * seite * mass + x * mass + dx)] = 0;
    }
    std::ofstream aus(datei, std::ios::binary);
    aus << "P5\n" << seite * mass << " " << seite * mass << "\n255\n";
    aus.write(reinterpret_cast<const char*>(pixel.data()), static_cast<std::streamsize>(pixel.size()));
}

// What the independent decoder reads from the image (zbarimg of zbar-tools).
inline std::string qr_lesen(const std::string& datei) {
    std::string befehl = "zbarimg --raw -q -Sdisable -Sqrcode.enable '" + datei + "' 2>/dev/null";
    FILE* rohr = popen(befehl.c_str(), "r");
    if (rohr == nullptr)
        return "<zbarimg fehlt>";
    std::string aus;
    char puffer[512];
    size_t n;
    while ((n = fread(puffer, 1, sizeof puffer, rohr)) > 0)
        aus.append(puffer, n);
    pclose(rohr);
    if (!aus.empty() && aus.back() == '\n')
        aus.pop_back();
    return aus;
}

} // namespace test
