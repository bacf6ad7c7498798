#pragma once
// The engine's test model for chats end to end: its vocabulary is learned from the system's own
// German texts (the chat and agent texts, the tool catalogue and its schemas, the UI texts), so that a
// chat's built-in system text takes a few thousand tokens, as with a real model, and fits the context
// of the automatic load.
#include "hilfen.hpp"
#include "testmodelle.hpp"

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace desktop_test {

inline std::string chat_lerntext() {
    namespace fs = std::filesystem;
    const fs::path wurzel = ZELTA_WURZEL_QUELLE;
    std::string text;
    for (const char* ordner :
         {"backend/server-programm/src/chats", "backend/server-programm/src/agent",
          "backend/server-programm/src/werkzeuge", "backend/server-programm/src/sprache"}) {
        std::vector<fs::path> dateien;
        for (const auto& e : fs::directory_iterator(wurzel / ordner))
            if (e.path().extension() == ".cpp" || e.path().extension() == ".json")
                dateien.push_back(e.path());
        std::sort(dateien.begin(), dateien.end());
        for (const fs::path& d : dateien)
            text += lesen(d);
    }
    text += lesen(wurzel / "frontend/app/geraet/src/werkzeug_katalog.cpp");
    return text;
}

inline void chatmodell_schreiben(const std::filesystem::path& pfad) {
    testgguf::testmodell(testgguf::chatForm(chat_lerntext()), testgguf::Speicher::Q8_0, 1)
        .schreiben(pfad.string());
}

// The text of the model's answer: its chain of words (a space and ASCII letters each) between the
// closed thinking and the end token.
inline std::string chat_antwort() {
    const testgguf::Form form = testgguf::chatForm(chat_lerntext());
    const std::vector<int32_t> kette = testgguf::antwortKette(form);
    std::vector<std::string> merges;
    const std::vector<std::string> tok = testgguf::gelerntesVokabular(form.nVok, form.lerntext, &merges);
    std::string text;
    for (size_t i = 1; i + 1 < kette.size(); ++i)
        text += " " + tok[static_cast<size_t>(kette[i])].substr(2);
    return text;
}

} // namespace desktop_test
