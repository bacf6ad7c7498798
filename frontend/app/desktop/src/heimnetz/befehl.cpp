#include "heimnetz/befehl.hpp"

#include "engine_kern/eingabe.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

namespace desktop::heimnetz {

namespace {

// The words of a command line, split at Unicode white space.
std::vector<std::string> woerter(const std::string& s) {
    std::vector<std::string> w;
    std::string jetzt;
    size_t i = 0;
    while (i < s.size()) {
        const size_t l = engine_kern::weissLaenge(s, i);
        if (l > 0) {
            if (!jetzt.empty())
                w.push_back(std::move(jetzt));
            jetzt.clear();
            i += l;
        } else
            jetzt.push_back(s[i++]);
    }
    if (!jetzt.empty())
        w.push_back(std::move(jetzt));
    return w;
}

bool eines(std::string_view w, std::initializer_list<std::string_view> liste) {
    return std::find(liste.begin(), liste.end(), w) != liste.end();
}

// date and hostname also set what they show: only their reading forms count. The other commands
// cannot change anything, whatever their options.
bool nurLesend(const std::string& befehl, const std::string& w) {
    if (befehl == "date")
        return (w.size() > 1 && w[0] == '+') ||
               eines(w, {"-u", "--utc", "--universal", "-R", "--rfc-email", "-I", "--iso-8601"}) ||
               w.rfind("--iso-8601=", 0) == 0 || w.rfind("--rfc-3339=", 0) == 0;
    if (befehl == "hostname")
        return eines(w, {"-s", "--short", "-f", "--fqdn", "--long", "-d", "--domain", "-i", "--ip-address",
                         "-I", "--all-ip-addresses", "-a", "--alias", "-A", "--all-fqdns"});
    return true;
}

} // namespace

bool ist_harmloser_befehl(const std::string& befehl) {
    const std::string b = engine_kern::weissTrimmen(befehl);
    if (b.empty() || b.find_first_of("\n\r$&();<>\\`|") != std::string::npos)
        return false;
    const std::vector<std::string> w = woerter(b);
    static const std::array<std::string_view, 11> harmlos = {
        "ls", "df", "pwd", "dir", "date", "free", "nproc", "lscpu", "uname", "whoami", "hostname"};
    if (std::find(harmlos.begin(), harmlos.end(), w[0]) == harmlos.end())
        return false;
    for (size_t i = 1; i < w.size(); ++i)
        if (!nurLesend(w[0], w[i]))
            return false;
    return true;
}

} // namespace desktop::heimnetz
