// Writes the test models into a folder, and beside each model a JSON file with the metadata and the
// tensor table as the engine's reader sees them, so that a reader outside this build can compare.
#include "gguf.hpp"
#include "testmodelle.hpp"

#include <cstdio>
#include <fstream>
#include <string>

namespace {

std::string jsonText(const std::string& s) {
    std::string o = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            o += '\\';
            o += static_cast<char>(c);
        } else if (c < 0x20) {
            char b[8];
            std::snprintf(b, sizeof b, "\\u%04x", c);
            o += b;
        } else
            o += static_cast<char>(c);
    }
    return o + "\"";
}

std::string zahl(double d) {
    char b[40];
    std::snprintf(b, sizeof b, "%.17g", d);
    return b;
}

void beschreiben(const std::string& modell, const std::string& ziel) {
    kern::GgufModell m = kern::ggufOeffnen(modell);
    std::ofstream o(ziel);
    o << "{\"meta\":{";
    bool erst = true;
    for (const auto& [k, w] : m.meta) {
        o << (erst ? "" : ",") << jsonText(k) << ":{\"typ\":" << w.typ << ",\"zahl\":" << zahl(w.zahl);
        if (w.typ == 8)
            o << ",\"text\":" << jsonText(w.text);
        if (w.typ == 9) {
            o << ",\"liste\":[";
            for (size_t i = 0; i < w.liste.size(); ++i)
                o << (i ? "," : "") << zahl(w.liste[i]);
            o << "]";
        }
        o << "}";
        erst = false;
    }
    o << "},\"tensoren\":[";
    erst = true;
    for (const auto& [n, t] : m.tensoren) {
        o << (erst ? "" : ",") << "{\"name\":" << jsonText(n) << ",\"typ\":" << t.typ
          << ",\"offset\":" << t.offset << ",\"dims\":[";
        for (size_t i = 0; i < t.dims.size(); ++i)
            o << (i ? "," : "") << t.dims[i];
        o << "]}";
        erst = false;
    }
    o << "]}\n";
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "Aufruf: kern-testmodelle <ordner>\n");
        return 2;
    }
    std::string ordner = argv[1];
    testgguf::Form form;
    struct Eintrag {
        const char* name;
        testgguf::Speicher art;
    };
    try {
        for (const Eintrag& e : {Eintrag{"klein-q8_0", testgguf::Speicher::Q8_0},
                                 Eintrag{"klein-bf16", testgguf::Speicher::Bf16},
                                 Eintrag{"klein-kquant", testgguf::Speicher::KQuant},
                                 Eintrag{"klein-roh", testgguf::Speicher::Roh}}) {
            std::string pfad = ordner + "/" + e.name + ".gguf";
            testgguf::testmodell(form, e.art, 1).schreiben(pfad);
            beschreiben(pfad, ordner + "/" + e.name + ".json");
        }
    } catch (const std::exception& ex) {
        std::fprintf(stderr, "kern-testmodelle: %s\n", ex.what());
        return 1;
    }
    return 0;
}
