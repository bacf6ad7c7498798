// The engine's device layer: the runtime calls the engine makes on graphics cards, implemented on the
// CPU. Cards are emulated in host memory with configurable sizes, every stream is a FIFO worker thread,
// the null stream runs synchronously in the caller, stream capture records launches with their
// by-value arguments and a graph launch replays them. Without cards the calls answer
// hipErrorNoDevice (100), never success without effect.
//
// The card list comes from ZELTA_HIP_KARTEN, read once: "keine" (or "0") means no runtime at all;
// otherwise a comma list of "bus:GB" entries (for example "3:24,4:24"); unset gives one card on bus 1
// with 24 GB.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

using hipError_t = int;
inline constexpr hipError_t hipSuccess = 0;
inline constexpr hipError_t hipErrorInvalidValue = 1;
inline constexpr hipError_t hipErrorOutOfMemory = 2;
inline constexpr hipError_t hipErrorInvalidConfiguration = 9;
inline constexpr hipError_t hipErrorNoDevice = 100;
inline constexpr hipError_t hipErrorInvalidDevice = 101;
inline constexpr hipError_t hipErrorInvalidHandle = 400;
inline constexpr hipError_t hipErrorNotReady = 600;
inline constexpr hipError_t hipErrorStreamCaptureUnsupported = 900;
inline constexpr hipError_t hipErrorStreamCaptureInvalidated = 901;
inline constexpr hipError_t hipErrorIllegalState = 401;

struct HipStrom;
struct HipEreignis;
struct HipGraph;
struct HipGraphAusf;
using hipStream_t = HipStrom*;
using hipEvent_t = HipEreignis*;
using hipGraph_t = HipGraph*;
using hipGraphExec_t = HipGraphAusf*;
using hipGraphNode_t = void*;

enum hipMemcpyKind {
    hipMemcpyHostToHost = 0,
    hipMemcpyHostToDevice = 1,
    hipMemcpyDeviceToHost = 2,
    hipMemcpyDeviceToDevice = 3,
    hipMemcpyDefault = 4
};

enum hipDeviceAttribute_t {
    hipDeviceAttributeMultiprocessorCount = 63,
    hipDeviceAttributePciBusId = 67,
    hipDeviceAttributeWallClockRate = 10010,
};

enum hipStreamCaptureMode {
    hipStreamCaptureModeGlobal = 0,
    hipStreamCaptureModeThreadLocal = 1,
    hipStreamCaptureModeRelaxed = 2
};

inline constexpr unsigned hipStreamDefault = 0;
inline constexpr unsigned hipStreamNonBlocking = 1;
inline constexpr unsigned hipEventDefault = 0;
inline constexpr unsigned hipEventDisableTiming = 2;
inline constexpr unsigned hipHostMallocDefault = 0;
inline constexpr unsigned hipHostMallocPortable = 1;
inline constexpr unsigned hipHostMallocMapped = 2;
inline constexpr unsigned hipHostMallocCoherent = 0x40000000;

struct dim3 {
    uint32_t x = 1, y = 1, z = 1;
    constexpr dim3(uint32_t x_ = 1, uint32_t y_ = 1, uint32_t z_ = 1) : x(x_), y(y_), z(z_) {}
};

struct hipDeviceProp_t {
    char name[256];
    char gcnArchName[256];
    size_t totalGlobalMem;
    int multiProcessorCount;
    int pciBusID;
    int warpSize;
    int maxThreadsPerBlock;
};

hipError_t hipGetDeviceCount(int* anzahl);
hipError_t hipSetDevice(int karte);
hipError_t hipGetDevice(int* karte);
hipError_t hipDeviceGetAttribute(int* wert, hipDeviceAttribute_t attr, int karte);
hipError_t hipGetDeviceProperties(hipDeviceProp_t* prop, int karte);
hipError_t hipDeviceSynchronize();
hipError_t hipDeviceReset();
hipError_t hipMemGetInfo(size_t* frei, size_t* gesamt);
hipError_t hipGetLastError();
hipError_t hipPeekAtLastError();
const char* hipGetErrorString(hipError_t fehler);

hipError_t hipMalloc(void** ptr, size_t bytes);
hipError_t hipFree(void* ptr);
hipError_t hipHostMalloc(void** ptr, size_t bytes, unsigned flags);
hipError_t hipHostFree(void* ptr);
hipError_t hipHostGetDevicePointer(void** geraet, void* host, unsigned flags);
hipError_t hipMemcpy(void* ziel, const void* quelle, size_t bytes, hipMemcpyKind art);
hipError_t hipMemcpyAsync(void* ziel, const void* quelle, size_t bytes, hipMemcpyKind art, hipStream_t s);
hipError_t hipMemset(void* ziel, int wert, size_t bytes);
hipError_t hipMemsetAsync(void* ziel, int wert, size_t bytes, hipStream_t s);

hipError_t hipDeviceGetStreamPriorityRange(int* niedrigste, int* hoechste);
hipError_t hipStreamCreate(hipStream_t* s);
hipError_t hipStreamCreateWithFlags(hipStream_t* s, unsigned flags);
hipError_t hipStreamCreateWithPriority(hipStream_t* s, unsigned flags, int prio);
hipError_t hipExtStreamCreateWithCUMask(hipStream_t* s, uint32_t maskeLaenge, const uint32_t* maske);
hipError_t hipStreamGetPriority(hipStream_t s, int* prio);
hipError_t hipStreamSynchronize(hipStream_t s);
hipError_t hipStreamQuery(hipStream_t s);
hipError_t hipStreamDestroy(hipStream_t s);
hipError_t hipStreamWaitEvent(hipStream_t s, hipEvent_t e, unsigned flags);

hipError_t hipEventCreate(hipEvent_t* e);
hipError_t hipEventCreateWithFlags(hipEvent_t* e, unsigned flags);
hipError_t hipEventRecord(hipEvent_t e, hipStream_t s);
hipError_t hipEventSynchronize(hipEvent_t e);
hipError_t hipEventQuery(hipEvent_t e);
hipError_t hipEventElapsedTime(float* ms, hipEvent_t anfang, hipEvent_t ende);
hipError_t hipEventDestroy(hipEvent_t e);

hipError_t hipStreamBeginCapture(hipStream_t s, hipStreamCaptureMode modus);
hipError_t hipStreamEndCapture(hipStream_t s, hipGraph_t* graph);
hipError_t hipGraphInstantiate(hipGraphExec_t* ausf, hipGraph_t graph, hipGraphNode_t* fehlerKnoten,
                               char* log, size_t logGroesse);
hipError_t hipGraphLaunch(hipGraphExec_t ausf, hipStream_t s);
hipError_t hipGraphExecDestroy(hipGraphExec_t ausf);
hipError_t hipGraphDestroy(hipGraph_t graph);

// What the emulation adds: the launch of a kernel body, the card-side clock, the work split of a
// kernel body over the host's cores, and the hooks the tests use.
namespace geraet {

// A kernel as the launch layer knows it: its name and the largest block it declares.
struct Kernel {
    const char* name;
    uint32_t maxBlock = 1024;
};

// Enqueues one kernel launch on the stream. The body carries the launch's arguments by value; it runs
// on the stream's worker (or at once on the null stream), or is recorded when the stream is captured.
// An invalid configuration or stream fails the launch and sets the thread's last error.
hipError_t starten(const Kernel& k, dim3 grid, dim3 block, hipStream_t s, std::function<void()> koerper);

// The cards' wall clock: a steady clock counted in ticks of 100 MHz.
uint64_t wandUhr();

// Runs fn(anfang, ende) over [0, n) in pieces of `stueck` on the pool's threads (the caller among
// them), each taking the next piece as it gets free; returns when every piece is done.
void parallel(int64_t n, int64_t stueck, const std::function<void(int64_t, int64_t)>& fn);

// The pool's threads: ZELTA_KERN_FAEDEN (1 to 1024) when set, else the CPUs the process may run on
// (sched_getaffinity). faedenSetzen changes the count, n below 1 goes back to that rule.
int faedenVorgabe();
int faeden();
void faedenSetzen(int n);

// Whether kernels can read host memory that was never copied to a card (a mapped file): true here,
// where the cards' kernels run on the host; the weight upload then converts straight from the file.
inline bool hostDirektLesbar() {
    return true;
}

// Launch log: while on, every accepted launch appends the kernel's name.
void protokollSchalten(bool an);
std::vector<std::string> protokollNehmen();

// Replaces the card list (same text form as ZELTA_HIP_KARTEN) and forgets every card object. For
// tests; nothing may run on the cards meanwhile.
void einrichten(const std::string& beschreibung);

// Bytes currently allocated on a card through hipMalloc (0 for an unknown card).
size_t belegt(int karte);

} // namespace geraet
