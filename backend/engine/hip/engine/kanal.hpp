// The engine's output and input: the run loop prints JSON lines and reads request lines as a
// command-line program would; behind the flat interface a channel takes their place.
#pragma once

#include <string>

namespace kern {

struct Kanal {
    virtual ~Kanal() = default;
    // One complete output line, without its LF.
    virtual void schreiben(const std::string& zeile) = 0;
    // The next input line, blocking; false at the end of input.
    virtual bool lesen(std::string& zeile) = 0;
    virtual void schliessen() = 0;
};

void kanalSetzen(Kanal* k);
Kanal* kanal();

// printf-style output: with a channel, complete lines go to it (a line may be built by several calls);
// without one, the text goes to standard output. Returns the number of characters, negative on a
// formatting error.
int ausgeben(const char* format, ...) __attribute__((format(printf, 1, 2)));
bool zeileLesen(std::string& zeile);

} // namespace kern
