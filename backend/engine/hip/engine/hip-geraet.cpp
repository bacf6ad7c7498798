#include "hip-geraet.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <sched.h>
#include <sys/mman.h>
#include <thread>
#include <unordered_map>

using Aufgabe = std::function<void()>;

struct HipGraph {
    int karte = 0;
    std::vector<Aufgabe> knoten;
};

struct HipGraphAusf {
    int karte = 0;
    std::vector<Aufgabe> knoten;
};

struct HipStrom {
    int karte = 0;
    unsigned flags = 0;
    int prio = 0;
    std::mutex m;
    std::condition_variable arbeit;
    std::condition_variable leer;
    std::deque<Aufgabe> schlange;
    bool beschaeftigt = false;
    bool ende = false;
    // While a capture runs, launches go into this graph instead of the queue.
    HipGraph* erfassung = nullptr;
    bool erfassungUngueltig = false;
    std::thread arbeiter;
};

struct HipEreignis {
    int karte = 0;
    unsigned flags = 0;
    std::mutex m;
    std::condition_variable cv;
    uint64_t angefordert = 0;
    uint64_t erreicht = 0;
    std::chrono::steady_clock::time_point zeit{};
};

namespace {

constexpr size_t ausrichtung = 256;

struct Karte {
    int bus = 0;
    size_t gesamt = 0;
    size_t belegt = 0;
    std::unordered_map<void*, size_t> anlagen;
    std::vector<HipStrom*> stroeme;
    std::vector<HipEreignis*> ereignisse;
    std::vector<HipGraph*> graphen;
    std::vector<HipGraphAusf*> ausfuehrungen;
};

struct Zustand {
    std::mutex m;
    bool eingerichtet = false;
    bool laufzeit = false;
    std::vector<Karte> karten;
    std::unordered_map<void*, size_t> hostAnlagen;
    std::atomic<bool> protokollAn{false};
    std::mutex protokollM;
    std::vector<std::string> protokoll;
};

Zustand& zustand() {
    static Zustand z;
    return z;
}

thread_local int aktuelleKarte = 0;
thread_local hipError_t letzterFehler = hipSuccess;

hipError_t fehler(hipError_t f) {
    if (f != hipSuccess)
        letzterFehler = f;
    return f;
}

// Parses "keine", "0" or a list "bus:GB,...". A malformed entry leaves the runtime absent: a card list
// that cannot be read must not turn into cards of some made-up size.
void kartenLesen(Zustand& z, const std::string& text) {
    z.karten.clear();
    z.laufzeit = false;
    if (text == "keine" || text == "0" || text.empty())
        return;
    size_t p = 0;
    std::vector<Karte> karten;
    while (p <= text.size()) {
        size_t komma = text.find(',', p);
        std::string teil = text.substr(p, komma == std::string::npos ? std::string::npos : komma - p);
        size_t dp = teil.find(':');
        if (dp == std::string::npos)
            return;
        char* e1 = nullptr;
        char* e2 = nullptr;
        long bus = std::strtol(teil.c_str(), &e1, 10);
        double gb = std::strtod(teil.c_str() + dp + 1, &e2);
        if (e1 != teil.c_str() + dp || *e2 != 0 || bus < 0 || !(gb > 0) || gb > 1e6)
            return;
        Karte k;
        k.bus = static_cast<int>(bus);
        k.gesamt = static_cast<size_t>(gb * 1e9);
        karten.push_back(std::move(k));
        if (komma == std::string::npos)
            break;
        p = komma + 1;
    }
    z.karten = std::move(karten);
    z.laufzeit = !z.karten.empty();
}

// Returns the state with the card list read; the caller holds z.m.
Zustand& bereit(std::unique_lock<std::mutex>& sperre) {
    Zustand& z = zustand();
    sperre = std::unique_lock(z.m);
    if (!z.eingerichtet) {
        const char* env = std::getenv("ZELTA_HIP_KARTEN");
        kartenLesen(z, env ? std::string(env) : std::string("1:24"));
        z.eingerichtet = true;
    }
    return z;
}

bool ohneLaufzeit() {
    std::unique_lock<std::mutex> sp;
    return !bereit(sp).laufzeit;
}

// The thread's current card; null when a changed card list no longer has it.
Karte* aktuell(Zustand& z) {
    if (aktuelleKarte < 0 || aktuelleKarte >= static_cast<int>(z.karten.size()))
        return nullptr;
    return &z.karten[aktuelleKarte];
}

// Locks the state for a call on the thread's current card: the card, or the error that the call
// answers (no runtime, or a card the list no longer has).
hipError_t aktuelleFassen(std::unique_lock<std::mutex>& sp, Karte*& k) {
    Zustand& z = bereit(sp);
    if (!z.laufzeit)
        return fehler(hipErrorNoDevice);
    k = aktuell(z);
    return k ? hipSuccess : fehler(hipErrorInvalidDevice);
}

// The same for a card named by its index.
hipError_t karteFassen(std::unique_lock<std::mutex>& sp, int index, Karte*& k) {
    Zustand& z = bereit(sp);
    if (!z.laufzeit)
        return fehler(hipErrorNoDevice);
    if (index < 0 || index >= static_cast<int>(z.karten.size()))
        return fehler(hipErrorInvalidDevice);
    k = &z.karten[size_t(index)];
    return hipSuccess;
}

void stromArbeiter(HipStrom* s) {
    std::unique_lock l(s->m);
    for (;;) {
        s->arbeit.wait(l, [&] { return s->ende || !s->schlange.empty(); });
        if (s->schlange.empty())
            return;
        Aufgabe a = std::move(s->schlange.front());
        s->schlange.pop_front();
        s->beschaeftigt = true;
        l.unlock();
        a();
        l.lock();
        s->beschaeftigt = false;
        if (s->schlange.empty())
            s->leer.notify_all();
    }
}

void stromWarten(HipStrom* s) {
    std::unique_lock l(s->m);
    s->leer.wait(l, [&] { return s->schlange.empty() && !s->beschaeftigt; });
}

void stromBeenden(HipStrom* s) {
    stromWarten(s);
    {
        std::lock_guard l(s->m);
        s->ende = true;
    }
    s->arbeit.notify_all();
    s->arbeiter.join();
    delete s;
}

// The null stream waits for the blocking streams of the current card before it runs, like the
// runtime's legacy default stream.
void blockierendeWarten(int karte) {
    std::vector<HipStrom*> stroeme;
    {
        std::unique_lock<std::mutex> sp;
        Zustand& z = bereit(sp);
        if (karte < 0 || karte >= static_cast<int>(z.karten.size()))
            return;
        for (HipStrom* s : z.karten[karte].stroeme)
            if ((s->flags & hipStreamNonBlocking) == 0)
                stroeme.push_back(s);
    }
    for (HipStrom* s : stroeme)
        stromWarten(s);
}

// Enqueues work on a stream, records it during a capture, or runs it at once on the null stream.
hipError_t einreihen(hipStream_t s, Aufgabe a) {
    if (s == nullptr) {
        blockierendeWarten(aktuelleKarte);
        a();
        return hipSuccess;
    }
    {
        std::lock_guard l(s->m);
        if (s->erfassung) {
            s->erfassung->knoten.push_back(std::move(a));
            return hipSuccess;
        }
        s->schlange.push_back(std::move(a));
    }
    s->arbeit.notify_one();
    return hipSuccess;
}

bool erfasst(hipStream_t s) {
    if (!s)
        return false;
    std::lock_guard l(s->m);
    return s->erfassung != nullptr;
}

// A synchronous call while a capture runs on one of the card's streams invalidates that capture, as
// the runtime does in thread-local mode for the capturing stream.
bool erfassungStoeren(int karte) {
    std::unique_lock<std::mutex> sp;
    Zustand& z = bereit(sp);
    if (karte < 0 || karte >= static_cast<int>(z.karten.size()))
        return false;
    bool gestoert = false;
    for (HipStrom* s : z.karten[karte].stroeme) {
        std::lock_guard l(s->m);
        if (s->erfassung) {
            s->erfassungUngueltig = true;
            gestoert = true;
        }
    }
    return gestoert;
}

// Large allocations (weights, caches, staging) are asked for in huge pages where the kernel offers them
// on request: a load touches every page once, and a model of 900 MB in pages of 4 KiB costs some
// 230 000 faults; the products also walk fewer page-table entries.
void* ausgerichtetAnlegen(size_t bytes) {
    void* p = ::operator new(bytes, std::align_val_t(ausrichtung), std::nothrow);
    constexpr uintptr_t gross = uintptr_t(2) << 20;
    if (p && bytes >= 2 * gross) {
        const uintptr_t a = (reinterpret_cast<uintptr_t>(p) + gross - 1) / gross * gross;
        const uintptr_t e = (reinterpret_cast<uintptr_t>(p) + bytes) / gross * gross;
        if (e > a)
            (void)madvise(reinterpret_cast<void*>(a), e - a, MADV_HUGEPAGE);
    }
    return p;
}

void ausgerichtetFreigeben(void* p) {
    ::operator delete(p, std::align_val_t(ausrichtung));
}

template <class T> void entfernen(std::vector<T*>& v, T* x) {
    v.erase(std::remove(v.begin(), v.end(), x), v.end());
}

template <class T> bool enthaelt(const std::vector<T*>& v, T* x) {
    return std::find(v.begin(), v.end(), x) != v.end();
}

// Finds the card whose list holds the object; -1 when none does.
template <class T> int karteVon(Zustand& z, std::vector<T*> Karte::*liste, T* x) {
    for (size_t i = 0; i < z.karten.size(); ++i)
        if (enthaelt(z.karten[i].*liste, x))
            return static_cast<int>(i);
    return -1;
}

// Destroys every object of a card that is no longer listed anywhere.
void karteAbbauen(Karte& k) {
    for (HipStrom* s : k.stroeme)
        stromBeenden(s);
    for (HipEreignis* e : k.ereignisse)
        delete e;
    for (HipGraph* g : k.graphen)
        delete g;
    for (HipGraphAusf* g : k.ausfuehrungen)
        delete g;
    for (auto& [p, n] : k.anlagen)
        ausgerichtetFreigeben(p);
}

// Takes a card object out of its card's list before it is destroyed; an unknown handle is refused.
template <class T> hipError_t abmelden(std::vector<T*> Karte::*liste, T* x) {
    if (!x)
        return fehler(hipErrorInvalidHandle);
    std::unique_lock<std::mutex> sp;
    Zustand& z = bereit(sp);
    if (!z.laufzeit)
        return fehler(hipErrorNoDevice);
    int k = karteVon(z, liste, x);
    if (k < 0)
        return fehler(hipErrorInvalidHandle);
    entfernen(z.karten[k].*liste, x);
    return hipSuccess;
}

// A copy or fill: refused without runtime or with a missing pointer; a synchronous one invalidates a
// capture on the card and runs on the null stream.
hipError_t kopieOderFuellen(bool zeigerFehlt, hipStream_t s, bool synchron, Aufgabe a) {
    if (ohneLaufzeit())
        return fehler(hipErrorNoDevice);
    if (zeigerFehlt)
        return fehler(hipErrorInvalidValue);
    if (synchron && erfassungStoeren(aktuelleKarte))
        return fehler(hipErrorStreamCaptureUnsupported);
    return einreihen(s, std::move(a));
}

// Pool of worker threads that share the work of kernel bodies.
struct Auftrag {
    const std::function<void(int64_t, int64_t)>* fn = nullptr;
    int64_t n = 0;
    int64_t stueck = 1;
    int64_t teile = 0;
    std::atomic<int64_t> naechster{0};
    std::atomic<int64_t> offen{0};
    std::mutex m;
    std::condition_variable fertig;
};

// Takes pieces of the job until none is left; returns whether it did any.
void auftragAbarbeiten(Auftrag& a) {
    for (;;) {
        int64_t t = a.naechster.fetch_add(1, std::memory_order_relaxed);
        if (t >= a.teile)
            return;
        int64_t anfang = t * a.stueck;
        (*a.fn)(anfang, std::min(a.n, anfang + a.stueck));
        if (a.offen.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            std::lock_guard l(a.m);
            a.fertig.notify_all();
        }
    }
}

class Pool {
  public:
    Pool() { groesseSetzen(geraet::faedenVorgabe()); }
    size_t groesse() const { return groesse_.load(std::memory_order_relaxed); }
    // n threads share a job: the caller and n - 1 workers. Workers beyond n end after their job.
    void groesseSetzen(int n) {
        const size_t soll = size_t(std::max(1, n)) - 1;
        std::vector<std::thread> weg;
        {
            std::lock_guard l(m_);
            while (arbeiter_.size() < soll) {
                const size_t nr = arbeiter_.size();
                arbeiter_.emplace_back([this, nr] { schleife(nr); });
            }
            soll_ = soll;
            groesse_.store(soll + 1, std::memory_order_relaxed);
            while (arbeiter_.size() > soll) {
                weg.push_back(std::move(arbeiter_.back()));
                arbeiter_.pop_back();
            }
        }
        cv_.notify_all();
        for (std::thread& t : weg)
            t.join();
    }
    void abgeben(const std::shared_ptr<Auftrag>& a) {
        {
            std::lock_guard l(m_);
            schlange_.push_back(a);
        }
        cv_.notify_all();
    }

  private:
    // Worker nr sleeps on the condition until a job is queued or it is no longer wanted: no thread
    // spins while there is nothing to do.
    void schleife(size_t nr) {
        std::unique_lock l(m_);
        for (;;) {
            cv_.wait(l, [&] { return !schlange_.empty() || nr >= soll_; });
            if (nr >= soll_)
                return;
            std::shared_ptr<Auftrag> a = schlange_.front();
            l.unlock();
            auftragAbarbeiten(*a);
            l.lock();
            if (!schlange_.empty() && schlange_.front() == a)
                schlange_.pop_front();
        }
    }
    std::mutex m_;
    std::condition_variable cv_;
    std::atomic<size_t> groesse_{1};
    std::deque<std::shared_ptr<Auftrag>> schlange_;
    std::vector<std::thread> arbeiter_;
    size_t soll_ = 0;
};

// Never destroyed: a process that ends (also a forked child without the workers) must not wait
// for threads at exit.
Pool& pool() {
    static Pool* p = new Pool;
    return *p;
}

} // namespace

hipError_t hipGetDeviceCount(int* anzahl) {
    if (!anzahl)
        return fehler(hipErrorInvalidValue);
    std::unique_lock<std::mutex> sp;
    Zustand& z = bereit(sp);
    *anzahl = static_cast<int>(z.karten.size());
    return z.laufzeit ? hipSuccess : fehler(hipErrorNoDevice);
}

hipError_t hipSetDevice(int karte) {
    std::unique_lock<std::mutex> sp;
    Karte* k = nullptr;
    if (hipError_t f = karteFassen(sp, karte, k); f != hipSuccess)
        return f;
    aktuelleKarte = karte;
    return hipSuccess;
}

hipError_t hipGetDevice(int* karte) {
    std::unique_lock<std::mutex> sp;
    Zustand& z = bereit(sp);
    if (!z.laufzeit)
        return fehler(hipErrorNoDevice);
    if (!karte)
        return fehler(hipErrorInvalidValue);
    *karte = aktuelleKarte;
    return hipSuccess;
}

hipError_t hipDeviceGetAttribute(int* wert, hipDeviceAttribute_t attr, int karte) {
    std::unique_lock<std::mutex> sp;
    Karte* k = nullptr;
    if (hipError_t f = karteFassen(sp, karte, k); f != hipSuccess)
        return f;
    if (!wert)
        return fehler(hipErrorInvalidValue);
    switch (attr) {
    case hipDeviceAttributePciBusId:
        *wert = k->bus;
        return hipSuccess;
    case hipDeviceAttributeWallClockRate:
        *wert = 100000; // kHz
        return hipSuccess;
    case hipDeviceAttributeMultiprocessorCount:
        *wert = static_cast<int>(pool().groesse());
        return hipSuccess;
    }
    return fehler(hipErrorInvalidValue);
}

hipError_t hipGetDeviceProperties(hipDeviceProp_t* prop, int karte) {
    std::unique_lock<std::mutex> sp;
    Karte* k = nullptr;
    if (hipError_t f = karteFassen(sp, karte, k); f != hipSuccess)
        return f;
    if (!prop)
        return fehler(hipErrorInvalidValue);
    *prop = hipDeviceProp_t{};
    std::snprintf(prop->name, sizeof prop->name, "Emulierte Karte %d", karte);
    std::snprintf(prop->gcnArchName, sizeof prop->gcnArchName, "gfx1100");
    prop->totalGlobalMem = k->gesamt;
    prop->multiProcessorCount = static_cast<int>(pool().groesse());
    prop->pciBusID = k->bus;
    prop->warpSize = 32;
    prop->maxThreadsPerBlock = 1024;
    return hipSuccess;
}

hipError_t hipDeviceSynchronize() {
    std::vector<HipStrom*> stroeme;
    {
        std::unique_lock<std::mutex> sp;
        Zustand& z = bereit(sp);
        if (!z.laufzeit)
            return fehler(hipErrorNoDevice);
        Karte* k = aktuell(z);
        if (!k)
            return fehler(hipErrorInvalidDevice);
        stroeme = k->stroeme;
    }
    if (erfassungStoeren(aktuelleKarte))
        return fehler(hipErrorStreamCaptureUnsupported);
    for (HipStrom* s : stroeme)
        stromWarten(s);
    return hipSuccess;
}

hipError_t hipDeviceReset() {
    Karte alt;
    {
        std::unique_lock<std::mutex> sp;
        Karte* kp = nullptr;
        if (hipError_t f = aktuelleFassen(sp, kp); f != hipSuccess)
            return f;
        Karte& k = *kp;
        alt.stroeme.swap(k.stroeme);
        alt.ereignisse.swap(k.ereignisse);
        alt.graphen.swap(k.graphen);
        alt.ausfuehrungen.swap(k.ausfuehrungen);
        alt.anlagen.swap(k.anlagen);
        k.belegt = 0;
    }
    karteAbbauen(alt);
    return hipSuccess;
}

hipError_t hipMemGetInfo(size_t* frei, size_t* gesamt) {
    std::unique_lock<std::mutex> sp;
    Karte* kp = nullptr;
    if (hipError_t f = aktuelleFassen(sp, kp); f != hipSuccess)
        return f;
    if (!frei || !gesamt)
        return fehler(hipErrorInvalidValue);
    const Karte& k = *kp;
    *gesamt = k.gesamt;
    *frei = k.gesamt - k.belegt;
    return hipSuccess;
}

hipError_t hipGetLastError() {
    hipError_t f = letzterFehler;
    letzterFehler = hipSuccess;
    return f;
}

hipError_t hipPeekAtLastError() {
    return letzterFehler;
}

const char* hipGetErrorString(hipError_t f) {
    switch (f) {
    case hipSuccess:
        return "no error";
    case hipErrorInvalidValue:
        return "invalid argument";
    case hipErrorOutOfMemory:
        return "out of memory";
    case hipErrorInvalidConfiguration:
        return "invalid configuration argument";
    case hipErrorNoDevice:
        return "no GPU device is detected";
    case hipErrorInvalidDevice:
        return "invalid device ordinal";
    case hipErrorInvalidHandle:
        return "invalid resource handle";
    case hipErrorIllegalState:
        return "the operation cannot be performed in the present state";
    case hipErrorNotReady:
        return "device not ready";
    case hipErrorStreamCaptureUnsupported:
        return "operation not permitted when stream is capturing";
    case hipErrorStreamCaptureInvalidated:
        return "operation failed due to a previous error during capture";
    }
    return "unknown error";
}

hipError_t hipMalloc(void** ptr, size_t bytes) {
    if (!ptr)
        return fehler(hipErrorInvalidValue);
    std::unique_lock<std::mutex> sp;
    Karte* kp = nullptr;
    if (hipError_t f = aktuelleFassen(sp, kp); f != hipSuccess)
        return f;
    *ptr = nullptr;
    if (bytes == 0)
        return hipSuccess;
    Karte& k = *kp;
    if (bytes > k.gesamt - k.belegt)
        return fehler(hipErrorOutOfMemory);
    void* p = ausgerichtetAnlegen(bytes);
    if (!p)
        return fehler(hipErrorOutOfMemory);
    k.anlagen.emplace(p, bytes);
    k.belegt += bytes;
    *ptr = p;
    return hipSuccess;
}

hipError_t hipFree(void* ptr) {
    std::unique_lock<std::mutex> sp;
    Zustand& z = bereit(sp);
    if (!z.laufzeit)
        return fehler(hipErrorNoDevice);
    if (!ptr)
        return hipSuccess;
    for (Karte& k : z.karten) {
        auto it = k.anlagen.find(ptr);
        if (it == k.anlagen.end())
            continue;
        k.belegt -= it->second;
        k.anlagen.erase(it);
        sp.unlock();
        ausgerichtetFreigeben(ptr);
        return hipSuccess;
    }
    return fehler(hipErrorInvalidValue);
}

hipError_t hipHostMalloc(void** ptr, size_t bytes, unsigned) {
    if (!ptr)
        return fehler(hipErrorInvalidValue);
    std::unique_lock<std::mutex> sp;
    Zustand& z = bereit(sp);
    if (!z.laufzeit)
        return fehler(hipErrorNoDevice);
    *ptr = nullptr;
    if (bytes == 0)
        return hipSuccess;
    void* p = ausgerichtetAnlegen(bytes);
    if (!p)
        return fehler(hipErrorOutOfMemory);
    z.hostAnlagen.emplace(p, bytes);
    *ptr = p;
    return hipSuccess;
}

hipError_t hipHostFree(void* ptr) {
    std::unique_lock<std::mutex> sp;
    Zustand& z = bereit(sp);
    if (!z.laufzeit)
        return fehler(hipErrorNoDevice);
    if (!ptr)
        return hipSuccess;
    if (z.hostAnlagen.erase(ptr) == 0)
        return fehler(hipErrorInvalidValue);
    sp.unlock();
    ausgerichtetFreigeben(ptr);
    return hipSuccess;
}

hipError_t hipHostGetDevicePointer(void** geraet, void* host, unsigned) {
    std::unique_lock<std::mutex> sp;
    Zustand& z = bereit(sp);
    if (!z.laufzeit)
        return fehler(hipErrorNoDevice);
    if (!geraet || !z.hostAnlagen.count(host))
        return fehler(hipErrorInvalidValue);
    // Card and host share one address space here: the mapped view is the host pointer itself.
    *geraet = host;
    return hipSuccess;
}

namespace {

// A large copy between separate ranges runs on the pool's threads in pieces of 2 MiB, so that a weight
// upload is not bound to one core (nor are the page faults of a mapped file it reads).
void kopieren(void* ziel, const void* quelle, size_t bytes) {
    char* z = static_cast<char*>(ziel);
    const char* q = static_cast<const char*>(quelle);
    constexpr int64_t stueck = int64_t(2) << 20;
    if (int64_t(bytes) < 4 * stueck || !(z + bytes <= q || q + bytes <= z)) {
        std::memmove(ziel, quelle, bytes);
        return;
    }
    geraet::parallel(int64_t(bytes), stueck,
                     [=](int64_t von, int64_t bis) { std::memcpy(z + von, q + von, size_t(bis - von)); });
}

} // namespace

hipError_t hipMemcpy(void* ziel, const void* quelle, size_t bytes, hipMemcpyKind) {
    return kopieOderFuellen(bytes > 0 && (!ziel || !quelle), nullptr, true,
                            [=] { kopieren(ziel, quelle, bytes); });
}

hipError_t hipMemcpyAsync(void* ziel, const void* quelle, size_t bytes, hipMemcpyKind, hipStream_t s) {
    return kopieOderFuellen(bytes > 0 && (!ziel || !quelle), s, false,
                            [=] { kopieren(ziel, quelle, bytes); });
}

hipError_t hipMemset(void* ziel, int wert, size_t bytes) {
    return kopieOderFuellen(bytes > 0 && !ziel, nullptr, true, [=] { std::memset(ziel, wert, bytes); });
}

hipError_t hipMemsetAsync(void* ziel, int wert, size_t bytes, hipStream_t s) {
    return kopieOderFuellen(bytes > 0 && !ziel, s, false, [=] { std::memset(ziel, wert, bytes); });
}

hipError_t hipDeviceGetStreamPriorityRange(int* niedrigste, int* hoechste) {
    std::unique_lock<std::mutex> sp;
    if (!bereit(sp).laufzeit)
        return fehler(hipErrorNoDevice);
    if (niedrigste)
        *niedrigste = 0;
    if (hoechste)
        *hoechste = -1;
    return hipSuccess;
}

hipError_t hipStreamCreateWithPriority(hipStream_t* s, unsigned flags, int prio) {
    if (!s)
        return fehler(hipErrorInvalidValue);
    std::unique_lock<std::mutex> sp;
    Karte* k = nullptr;
    if (hipError_t f = aktuelleFassen(sp, k); f != hipSuccess)
        return f;
    auto* st = new HipStrom;
    st->karte = aktuelleKarte;
    st->flags = flags;
    // The host threads of the emulated streams run alike: the priority is kept for whoever asks.
    st->prio = prio;
    st->arbeiter = std::thread(stromArbeiter, st);
    k->stroeme.push_back(st);
    *s = st;
    return hipSuccess;
}

hipError_t hipStreamCreateWithFlags(hipStream_t* s, unsigned flags) {
    return hipStreamCreateWithPriority(s, flags, 0);
}

hipError_t hipStreamCreate(hipStream_t* s) {
    return hipStreamCreateWithPriority(s, hipStreamDefault, 0);
}

// The compute-unit mask has nothing to restrict on the host; the stream is an ordinary one.
hipError_t hipExtStreamCreateWithCUMask(hipStream_t* s, uint32_t, const uint32_t*) {
    return hipStreamCreateWithPriority(s, hipStreamDefault, 0);
}

hipError_t hipStreamGetPriority(hipStream_t s, int* prio) {
    if (!s || !prio)
        return fehler(hipErrorInvalidValue);
    *prio = s->prio;
    return hipSuccess;
}

hipError_t hipStreamSynchronize(hipStream_t s) {
    if (ohneLaufzeit())
        return fehler(hipErrorNoDevice);
    if (!s) {
        blockierendeWarten(aktuelleKarte);
        return hipSuccess;
    }
    {
        std::lock_guard l(s->m);
        if (s->erfassung) {
            s->erfassungUngueltig = true;
            return fehler(hipErrorStreamCaptureUnsupported);
        }
    }
    stromWarten(s);
    return hipSuccess;
}

hipError_t hipStreamQuery(hipStream_t s) {
    if (!s)
        return hipSuccess;
    std::lock_guard l(s->m);
    return s->schlange.empty() && !s->beschaeftigt ? hipSuccess : hipErrorNotReady;
}

hipError_t hipStreamDestroy(hipStream_t s) {
    if (hipError_t f = abmelden(&Karte::stroeme, s); f != hipSuccess)
        return f;
    stromBeenden(s);
    return hipSuccess;
}

hipError_t hipEventCreateWithFlags(hipEvent_t* e, unsigned flags) {
    if (!e)
        return fehler(hipErrorInvalidValue);
    std::unique_lock<std::mutex> sp;
    Karte* k = nullptr;
    if (hipError_t f = aktuelleFassen(sp, k); f != hipSuccess)
        return f;
    auto* ev = new HipEreignis;
    ev->karte = aktuelleKarte;
    ev->flags = flags;
    k->ereignisse.push_back(ev);
    *e = ev;
    return hipSuccess;
}

hipError_t hipEventCreate(hipEvent_t* e) {
    return hipEventCreateWithFlags(e, hipEventDefault);
}

hipError_t hipEventRecord(hipEvent_t e, hipStream_t s) {
    if (!e)
        return fehler(hipErrorInvalidHandle);
    if (erfasst(s)) {
        // Recorded into a graph: every replay marks a new completion.
        return einreihen(s, [e] {
            std::lock_guard l(e->m);
            e->erreicht = ++e->angefordert;
            e->zeit = std::chrono::steady_clock::now();
            e->cv.notify_all();
        });
    }
    uint64_t ziel;
    {
        std::lock_guard l(e->m);
        ziel = ++e->angefordert;
    }
    return einreihen(s, [e, ziel] {
        std::lock_guard l(e->m);
        e->erreicht = std::max(e->erreicht, ziel);
        e->zeit = std::chrono::steady_clock::now();
        e->cv.notify_all();
    });
}

hipError_t hipStreamWaitEvent(hipStream_t s, hipEvent_t e, unsigned) {
    if (!e)
        return fehler(hipErrorInvalidHandle);
    if (erfasst(s)) {
        return einreihen(s, [e] {
            std::unique_lock l(e->m);
            e->cv.wait(l, [&] { return e->erreicht >= e->angefordert; });
        });
    }
    uint64_t ziel;
    {
        std::lock_guard l(e->m);
        ziel = e->angefordert;
    }
    return einreihen(s, [e, ziel] {
        std::unique_lock l(e->m);
        e->cv.wait(l, [&] { return e->erreicht >= ziel; });
    });
}

hipError_t hipEventSynchronize(hipEvent_t e) {
    if (!e)
        return fehler(hipErrorInvalidHandle);
    std::unique_lock l(e->m);
    uint64_t ziel = e->angefordert;
    e->cv.wait(l, [&] { return e->erreicht >= ziel; });
    return hipSuccess;
}

hipError_t hipEventQuery(hipEvent_t e) {
    if (!e)
        return fehler(hipErrorInvalidHandle);
    std::lock_guard l(e->m);
    return e->erreicht >= e->angefordert ? hipSuccess : hipErrorNotReady;
}

hipError_t hipEventElapsedTime(float* ms, hipEvent_t anfang, hipEvent_t ende) {
    if (!ms || !anfang || !ende)
        return fehler(hipErrorInvalidValue);
    if ((anfang->flags | ende->flags) & hipEventDisableTiming)
        return fehler(hipErrorInvalidHandle);
    std::chrono::steady_clock::time_point a, b;
    {
        std::lock_guard l(anfang->m);
        if (anfang->erreicht < anfang->angefordert || anfang->erreicht == 0)
            return fehler(hipErrorNotReady);
        a = anfang->zeit;
    }
    {
        std::lock_guard l(ende->m);
        if (ende->erreicht < ende->angefordert || ende->erreicht == 0)
            return fehler(hipErrorNotReady);
        b = ende->zeit;
    }
    *ms = std::chrono::duration<float, std::milli>(b - a).count();
    return hipSuccess;
}

hipError_t hipEventDestroy(hipEvent_t e) {
    if (hipError_t f = abmelden(&Karte::ereignisse, e); f != hipSuccess)
        return f;
    delete e;
    return hipSuccess;
}

hipError_t hipStreamBeginCapture(hipStream_t s, hipStreamCaptureMode) {
    if (!s)
        return fehler(hipErrorStreamCaptureUnsupported);
    std::lock_guard l(s->m);
    if (s->erfassung)
        return fehler(hipErrorIllegalState);
    s->erfassung = new HipGraph;
    s->erfassung->karte = s->karte;
    s->erfassungUngueltig = false;
    return hipSuccess;
}

hipError_t hipStreamEndCapture(hipStream_t s, hipGraph_t* graph) {
    if (!s || !graph)
        return fehler(hipErrorInvalidValue);
    HipGraph* g;
    bool ungueltig;
    {
        std::lock_guard l(s->m);
        if (!s->erfassung)
            return fehler(hipErrorIllegalState);
        g = s->erfassung;
        ungueltig = s->erfassungUngueltig;
        s->erfassung = nullptr;
        s->erfassungUngueltig = false;
    }
    if (ungueltig) {
        delete g;
        *graph = nullptr;
        return fehler(hipErrorStreamCaptureInvalidated);
    }
    std::unique_lock<std::mutex> sp;
    Zustand& z = bereit(sp);
    z.karten[g->karte].graphen.push_back(g);
    *graph = g;
    return hipSuccess;
}

hipError_t hipGraphInstantiate(hipGraphExec_t* ausf, hipGraph_t graph, hipGraphNode_t*, char*, size_t) {
    if (!ausf || !graph)
        return fehler(hipErrorInvalidValue);
    std::unique_lock<std::mutex> sp;
    Zustand& z = bereit(sp);
    if (!z.laufzeit)
        return fehler(hipErrorNoDevice);
    if (karteVon(z, &Karte::graphen, graph) < 0)
        return fehler(hipErrorInvalidHandle);
    auto* a = new HipGraphAusf;
    a->karte = graph->karte;
    a->knoten = graph->knoten;
    z.karten[a->karte].ausfuehrungen.push_back(a);
    *ausf = a;
    return hipSuccess;
}

hipError_t hipGraphLaunch(hipGraphExec_t ausf, hipStream_t s) {
    if (!ausf)
        return fehler(hipErrorInvalidHandle);
    if (erfasst(s))
        return fehler(hipErrorStreamCaptureUnsupported);
    // The whole recorded list is one item of the queue: nothing else on the stream can come between
    // the graph's launches.
    return einreihen(s, [ausf] {
        for (const Aufgabe& k : ausf->knoten)
            k();
    });
}

hipError_t hipGraphExecDestroy(hipGraphExec_t ausf) {
    if (hipError_t f = abmelden(&Karte::ausfuehrungen, ausf); f != hipSuccess)
        return f;
    delete ausf;
    return hipSuccess;
}

hipError_t hipGraphDestroy(hipGraph_t graph) {
    if (hipError_t f = abmelden(&Karte::graphen, graph); f != hipSuccess)
        return f;
    delete graph;
    return hipSuccess;
}

namespace geraet {

hipError_t starten(const Kernel& k, dim3 grid, dim3 block, hipStream_t s, std::function<void()> koerper) {
    Zustand& z = zustand();
    if (ohneLaufzeit())
        return fehler(hipErrorNoDevice);
    uint64_t threads = uint64_t(block.x) * block.y * block.z;
    if (threads == 0 || threads > k.maxBlock || grid.x == 0 || grid.y == 0 || grid.z == 0)
        return fehler(hipErrorInvalidConfiguration);
    if (z.protokollAn.load(std::memory_order_relaxed)) {
        std::lock_guard l(z.protokollM);
        z.protokoll.emplace_back(k.name);
    }
    return einreihen(s, std::move(koerper));
}

uint64_t wandUhr() {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::steady_clock::now().time_since_epoch())
                  .count();
    return static_cast<uint64_t>(ns / 10);
}

int faedenVorgabe() {
    if (const char* w = std::getenv("ZELTA_KERN_FAEDEN"); w && *w) {
        char* ende = nullptr;
        const long n = std::strtol(w, &ende, 10);
        if (*ende == 0 && n >= 1 && n <= 1024)
            return int(n);
    }
    cpu_set_t menge;
    CPU_ZERO(&menge);
    if (sched_getaffinity(0, sizeof menge, &menge) == 0 && CPU_COUNT(&menge) > 0)
        return CPU_COUNT(&menge);
    return int(std::max(1u, std::thread::hardware_concurrency()));
}

int faeden() {
    return int(pool().groesse());
}

void faedenSetzen(int n) {
    pool().groesseSetzen(n >= 1 ? n : faedenVorgabe());
}

void parallel(int64_t n, int64_t stueck, const std::function<void(int64_t, int64_t)>& fn) {
    if (n <= 0)
        return;
    stueck = std::max<int64_t>(1, stueck);
    if (n <= stueck || pool().groesse() == 1) {
        fn(0, n);
        return;
    }
    auto a = std::make_shared<Auftrag>();
    a->fn = &fn;
    a->n = n;
    a->stueck = stueck;
    a->teile = (n + stueck - 1) / stueck;
    a->offen = a->teile;
    pool().abgeben(a);
    auftragAbarbeiten(*a);
    std::unique_lock l(a->m);
    a->fertig.wait(l, [&] { return a->offen.load(std::memory_order_acquire) == 0; });
}

void protokollSchalten(bool an) {
    Zustand& z = zustand();
    std::lock_guard l(z.protokollM);
    z.protokollAn = an;
    z.protokoll.clear();
}

std::vector<std::string> protokollNehmen() {
    Zustand& z = zustand();
    std::lock_guard l(z.protokollM);
    std::vector<std::string> v;
    v.swap(z.protokoll);
    return v;
}

void einrichten(const std::string& beschreibung) {
    std::vector<Karte> alt;
    {
        std::unique_lock<std::mutex> sp;
        Zustand& z = bereit(sp);
        alt.swap(z.karten);
        kartenLesen(z, beschreibung);
    }
    aktuelleKarte = 0;
    letzterFehler = hipSuccess;
    for (Karte& k : alt)
        karteAbbauen(k);
}

size_t belegt(int karte) {
    std::unique_lock<std::mutex> sp;
    Zustand& z = bereit(sp);
    if (karte < 0 || karte >= static_cast<int>(z.karten.size()))
        return 0;
    return z.karten[karte].belegt;
}

} // namespace geraet
