#pragma once
// Only one desktop app runs: the first holds a TCP listener on 127.0.0.1 and the instance port, a later
// start asks it to show its window and ends. laeuft.json records the running instance.
#include "main/ereignis.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace desktop::einrichten {

// ZELTA_INSTANZ_PORT when it is a decimal unsigned 16-bit number (a leading "+" allowed), else 1240.
uint16_t instanz_port();
// The process id after the first "--nach-update", when it is a decimal unsigned 32-bit number.
std::optional<uint32_t> alte_pid_aus_argumenten(const std::vector<std::string>& argumente);
// The listening socket when this process is the first instance; none after the show message went to
// the running one. Waits for an old instance after an update first.
std::optional<int> einzelinstanz_pruefen(const std::vector<std::string>& argumente);
// Body of the listener thread: a connection whose first 12 bytes are "zelta-zeigen" posts Zeigen.
[[noreturn]] void zeigen_lauschen(int socket, main::Proxy proxy);
// Writes laeuft.json compactly: exe (null when unknown), pid, plattform, server, version. Failures ignored.
void laeuft_schreiben(const std::string& basis);

} // namespace desktop::einrichten
