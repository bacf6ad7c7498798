#pragma once
// Child programs without a shell: an argument vector, an allowlisted environment, standard input
// from a text, standard output and error read to their end line by line, an overall time limit,
// and a stop that kills the child's whole process group at once.
#include "basis/basis.hpp"
#include "basis/pipe_sperre.hpp"

#include <csignal>
#include <pthread.h>

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace lib {

struct ProzessAuftrag {
    std::string programm;                   // a path, or a name looked up on the server's PATH
    std::vector<std::string> argumente;     // after the program name
    std::vector<std::string> umgebung;      // "NAME=wert": the child's whole environment
    std::string eingabe;                    // written to standard input, which is then closed
    std::string ordner;                     // working folder; empty: the server's own
    std::chrono::milliseconds zeitlimit{0}; // 0: no limit
    size_t zeile_max = 8u << 20;            // a longer output line ends the line callbacks
    size_t fehler_behalten = 64u << 10;     // the tail of standard error kept in the result
};

using basis::ProzessEnde;

struct ProzessErgebnis {
    ProzessEnde ende = ProzessEnde::beendet;
    int exit_code = -1;        // when the child exited on its own
    int signal = 0;            // when a signal ended it
    std::string fehler;        // why it could not be started
    std::string fehlerausgabe; // the last bytes of standard error
    bool zeile_zu_lang = false;
};

// Called for each line of standard output (without its line feed); returning false stops the
// calls, the output is still read to its end so that the child never stalls on a full pipe.
using ZeilenEmpfang = std::function<bool(std::string_view zeile)>;

ProzessErgebnis prozess_ausfuehren(const ProzessAuftrag& auftrag, const ZeilenEmpfang& ausgabe,
                                   std::stop_token stopp, const ZeilenEmpfang& fehler = {});

using basis::PipeSperre;

// "NAME=wert" of those of the named variables the server's own environment has.
using basis::umgebung_uebernehmen;

} // namespace lib
