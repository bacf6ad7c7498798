// The card resource registry: every allocation, pinned host buffer, stream, event and graph the engine
// creates goes through these wrappers and is recorded, so that one card's resources can be released
// without knowing who made them. Device allocations pass the VRAM guard.
#pragma once

#include "hip-geraet.hpp"

#include <cstdint>
#include <string>

namespace kern {

hipError_t anlegen(void** ptr, uint64_t bytes);
hipError_t freigeben(void* ptr);
hipError_t hostAnlegen(void** ptr, uint64_t bytes, unsigned flags);
hipError_t hostFreigeben(void* ptr);
hipError_t stromAnlegen(hipStream_t* s, unsigned flags);
hipError_t stromAnlegenPrio(hipStream_t* s, unsigned flags, int prio);
hipError_t stromAnlegenMaske(hipStream_t* s, uint32_t laenge, const uint32_t* maske);
hipError_t ereignisAnlegen(hipEvent_t* e, unsigned flags);
hipError_t graphInstanziieren(hipGraphExec_t* ausf, hipGraph_t graph);
// Copies and fills in pieces of 64 MiB and 256 MiB, each piece passing a load checkpoint.
hipError_t kopieren(void* ziel, const void* quelle, uint64_t bytes, hipMemcpyKind art);
hipError_t fuellen(void* ziel, int wert, uint64_t bytes);

// Releases everything recorded for the card; returns the number of resources still open.
int karteFreigeben(int karte, std::string* bericht);
int hostAlleFreigeben(std::string* bericht);
int registerZaehlen();
// Forgets every entry except the pinned host buffers (after a device reset released them).
void registerVergessen();
double eigeneBytes(int karte);
double spitzeBytes(int karte);

// VRAM guard.
void wacheSchalten(bool an);
void wacheFremdSetzen(int karte, double bytes);
void wacheFremdAnheben(int karte, double bytes);
// Whether `neu` more bytes fit beside `belegt` under the limit in GB.
bool passtUnterGrenze(double belegt, double neu, double grenzeGB);

} // namespace kern
