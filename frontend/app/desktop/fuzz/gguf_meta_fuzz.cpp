// Fuzz target over the host's GGUF metadata reader: any bytes are read or refused with a text, never
// read past their end and never allocated beyond what they hold.
#include "engine_kern/modelle.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* daten, size_t groesse) {
    // The reader takes a path; a memory file gives it one without touching the disk.
    const int fd = memfd_create("gguf", MFD_CLOEXEC);
    if (fd < 0)
        return 0;
    size_t geschrieben = 0;
    while (geschrieben < groesse) {
        const ssize_t n = write(fd, daten + geschrieben, groesse - geschrieben);
        if (n <= 0)
            break;
        geschrieben += size_t(n);
    }
    const auto r = desktop::engine_kern::gguf_metadaten_lesen("/proc/self/fd/" + std::to_string(fd));
    if (r.ok())
        for (const auto& [schluessel, wert] : r.wert)
            (void)desktop::engine_kern::metadaten_text(r.wert, schluessel);
    close(fd);
    return 0;
}
