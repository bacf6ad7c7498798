// The board-power library of the cards, in place of the vendor's: the calls the power brake makes
// (load, adapters with their PCI bus numbers, the power sensor of an adapter's PM log, release),
// answered from a list of the emulated cards' board power.
//
// The list comes from ZELTA_KARTEN_WATT, read once: a comma list of `bus:watt` (for example
// `3:360,4:345`), one adapter per entry in list order; a watt of `-` is a sensor the adapter does not
// support. Unset, empty, `keine` or a malformed list mean that the library is not there.
#pragma once

#include <string>
#include <vector>

namespace leistung {

// The power sensor's number in the PM log.
inline constexpr int sensorWatt = 73;

struct Adapter {
    int index;
    int bus;
};

// Loads the library; false when it is not there.
bool laden();
void freigeben();
// The adapters of the loaded library (none before laden()).
std::vector<Adapter> adapter();
// Queries sensor `sensor` of the adapter's PM log: false when the query fails (no such adapter, library
// not loaded); otherwise whether the sensor is supported and its value.
bool sensorLesen(int adapter, int sensor, bool& unterstuetzt, int& wert);

// For tests: replaces the list (same text form as ZELTA_KARTEN_WATT), and sets one bus's reading (a
// negative watt: unsupported sensor).
void einrichten(const std::string& beschreibung);
void wattSetzen(int bus, int watt);

} // namespace leistung
