#include "kanal.hpp"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <vector>

namespace kern {

namespace {
std::atomic<Kanal*> aktuellerKanal{nullptr};
std::mutex ausgabeSperre;
std::string puffer;
} // namespace

void kanalSetzen(Kanal* k) {
    aktuellerKanal.store(k);
}

Kanal* kanal() {
    return aktuellerKanal.load();
}

int ausgeben(const char* format, ...) {
    va_list a;
    va_start(a, format);
    va_list b;
    va_copy(b, a);
    const int n = std::vsnprintf(nullptr, 0, format, a);
    va_end(a);
    if (n < 0) {
        va_end(b);
        return n;
    }
    std::string text(size_t(n) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, b);
    va_end(b);
    text.resize(size_t(n));
    Kanal* k = kanal();
    if (!k) {
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
        return n;
    }
    std::vector<std::string> zeilen;
    {
        std::lock_guard l(ausgabeSperre);
        puffer += text;
        size_t p;
        while ((p = puffer.find('\n')) != std::string::npos) {
            zeilen.push_back(puffer.substr(0, p));
            puffer.erase(0, p + 1);
        }
    }
    for (const std::string& z : zeilen)
        k->schreiben(z);
    return n;
}

bool zeileLesen(std::string& zeile) {
    if (Kanal* k = kanal())
        return k->lesen(zeile);
    return bool(std::getline(std::cin, zeile));
}

} // namespace kern
