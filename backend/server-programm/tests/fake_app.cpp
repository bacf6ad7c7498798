#include "fake_app.hpp"

namespace test {

FakeApp::FakeApp(uint16_t port, const std::string& token, const nlohmann::json& hallo, Antworter antworter)
    : antworter_(std::move(antworter)) {
    verbindung_.emplace(port, token);
    verbindung_->senden(hallo);
    faden_ = std::thread([this] {
        while (!ende_.load()) {
            std::vector<nlohmann::json> ausgang;
            {
                std::lock_guard sperre(mutex_);
                ausgang.swap(ausgang_);
            }
            for (const auto& a : ausgang)
                verbindung_->senden(a);
            auto n = verbindung_->lesen(std::chrono::milliseconds(50));
            if (!n) {
                if (verbindung_->geschlossen())
                    return;
                continue;
            }
            {
                std::lock_guard sperre(mutex_);
                empfangen_.push_back(*n);
            }
            // The run list after the greeting is no command of the test's.
            if (antworter_ && n->value("typ", "") != "lauf.liste")
                if (auto antwort = antworter_(*n)) {
                    if (antwort->is_array())
                        for (const auto& einzeln : *antwort)
                            verbindung_->senden(einzeln);
                    else
                        verbindung_->senden(*antwort);
                }
        }
    });
}

FakeApp::~FakeApp() {
    trennen();
}

void FakeApp::trennen() {
    ende_ = true;
    if (faden_.joinable())
        faden_.join();
    verbindung_.reset();
}

std::vector<nlohmann::json> FakeApp::empfangen() const {
    std::lock_guard sperre(mutex_);
    std::vector<nlohmann::json> befehle;
    for (const auto& n : empfangen_)
        if (n.value("typ", "") != "lauf.liste")
            befehle.push_back(n);
    return befehle;
}

void FakeApp::senden(nlohmann::json nachricht) {
    std::lock_guard sperre(mutex_);
    ausgang_.push_back(std::move(nachricht));
}

std::vector<nlohmann::json> FakeApp::alle() const {
    std::lock_guard sperre(mutex_);
    return empfangen_;
}

nlohmann::json FakeApp::erfolg(const nlohmann::json& befehl, nlohmann::json ergebnis) {
    ergebnis["typ"] = "antwort";
    ergebnis["id"] = befehl.value("id", "");
    ergebnis["ok"] = true;
    return ergebnis;
}

} // namespace test
