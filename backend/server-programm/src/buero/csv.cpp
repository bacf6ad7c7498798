// The CSV dialect of the office tools: ";" or "," chosen from the first line, double quotes that
// protect separators and quotes but not line breaks.
#include "buero/buero.hpp"
#include "buero/unicode.hpp"

namespace buero {

char csv_trenner(std::string_view text) {
    std::string_view erste = text.substr(0, text.find('\n'));
    if (!erste.empty() && erste.back() == '\r')
        erste.remove_suffix(1);
    size_t semikolon = 0, komma = 0;
    for (char c : erste) {
        semikolon += c == ';';
        komma += c == ',';
    }
    return komma < semikolon ? ';' : ',';
}

std::vector<std::vector<std::string>> csv_lesen(std::string_view text) {
    const char trenner = csv_trenner(text);
    std::vector<std::vector<std::string>> zeilen;
    for (std::string_view z : textzeilen(text)) {
        std::vector<std::string> zellen(1);
        bool zitat = false;
        for (size_t i = 0; i < z.size(); ++i) {
            const char c = z[i];
            if (zitat) {
                if (c == '"' && i + 1 < z.size() && z[i + 1] == '"') {
                    zellen.back().push_back('"');
                    ++i;
                } else if (c == '"') {
                    zitat = false;
                } else {
                    zellen.back().push_back(c);
                }
            } else if (c == trenner) {
                zellen.emplace_back();
            } else if (c == '"') {
                zitat = true;
            } else {
                zellen.back().push_back(c);
            }
        }
        zeilen.push_back(std::move(zellen));
    }
    return zeilen;
}

std::string csv_schreiben(const std::vector<std::vector<std::string>>& zeilen, char trenner) {
    if (zeilen.empty())
        return std::string(1, '\n');
    std::string aus;
    for (const auto& zeile : zeilen) {
        for (size_t i = 0; i < zeile.size(); ++i) {
            if (i)
                aus.push_back(trenner);
            const std::string& zelle = zeile[i];
            bool zitieren = false;
            for (char c : zelle)
                zitieren = zitieren || c == trenner || c == '"' || c == '\n';
            if (!zitieren) {
                aus += zelle;
                continue;
            }
            aus.push_back('"');
            for (char c : zelle) {
                if (c == '"')
                    aus.push_back('"');
                aus.push_back(c);
            }
            aus.push_back('"');
        }
        aus.push_back('\n');
    }
    return aus;
}

} // namespace buero
