#include "fake_pc.hpp"

#include <gtest/gtest.h>

namespace test {

using nlohmann::json;

FakePc::FakePc(uint16_t port, const std::string& sitzung, std::string name)
    : port_(port), name_(std::move(name)) {
    auto a = anfrage(port_, "POST", "/api/v1/heimnetz/koppeln",
                     {.token = sitzung, .koerper = json{{"name", name_}}.dump()});
    EXPECT_EQ(a.status, 200) << a.koerper;
    auto antwort = json::parse(a.koerper, nullptr, false);
    if (antwort.is_object() && antwort.contains("token"))
        token_ = antwort["token"];
}

FakePc::~FakePc() {
    ende_ = true;
    if (faden_.joinable())
        faden_.join();
}

HttpAntwort FakePc::abholen(std::optional<uint64_t> warten) const {
    std::string kodiert;
    for (unsigned char c : name_) {
        static const char* hex = "0123456789ABCDEF";
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.')
            kodiert += static_cast<char>(c);
        else
            kodiert += std::string("%") + hex[c >> 4] + hex[c & 15];
    }
    std::string ziel = "/api/v1/heimnetz/abholen?name=" + kodiert;
    if (warten)
        ziel += "&warten=" + std::to_string(*warten);
    return anfrage(port_, "GET", ziel, {.token = token_});
}

json FakePc::auftrag(std::optional<uint64_t> warten) const {
    auto a = abholen(warten);
    auto antwort = json::parse(a.koerper, nullptr, false);
    if (a.status != 200 || !antwort.is_object())
        return nullptr;
    return antwort.value("auftrag", json(nullptr));
}

HttpAntwort FakePc::ergebnis(const std::string& id, bool ok, const std::string& text) const {
    return anfrage(port_, "POST", "/api/v1/heimnetz/ergebnis",
                   {.token = token_, .koerper = json{{"id", id}, {"ok", ok}, {"text", text}}.dump()});
}

void FakePc::beantworten(Antworter antworter) {
    faden_ = std::thread([this, antworter = std::move(antworter)] {
        while (!ende_) {
            json a = auftrag(0);
            if (a.is_null()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                continue;
            }
            {
                std::lock_guard sperre(mutex_);
                auftraege_.push_back(a);
            }
            if (auto e = antworter(a))
                ergebnis(a.value("id", ""), e->first, e->second);
        }
    });
}

std::vector<json> FakePc::auftraege() const {
    std::lock_guard sperre(mutex_);
    return auftraege_;
}

} // namespace test
