// Throughput of the model file route of the real server on loopback for a 1 GiB file, whole and
// with a byte range, against a plain copy of the same file on this machine in the same run (read
// and written in 1 MiB blocks, both from the page cache). The file lies in a temporary folder and
// is removed at the end.
// Run by hand: build/backend/server-programm/bench/datei_bench [MiB, default 1024] [rounds, default 3]
#include "bench_hilfen.hpp"
#include "db/db.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

#include <cstdio>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr size_t BLOCK = 1024 * 1024;

// Reads the whole file once in 1 MiB blocks and writes it to `ziel`; the bytes copied.
uint64_t kopieren(const std::string& quelle, const std::string& ziel) {
    int ein = ::open(quelle.c_str(), O_RDONLY | O_CLOEXEC);
    int aus = ::open(ziel.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    std::vector<char> puffer(BLOCK);
    uint64_t summe = 0;
    while (true) {
        ssize_t n = ::read(ein, puffer.data(), puffer.size());
        if (n <= 0)
            break;
        if (::write(aus, puffer.data(), static_cast<size_t>(n)) != n)
            break;
        summe += static_cast<uint64_t>(n);
    }
    ::close(ein);
    ::close(aus);
    return summe;
}

// One GET of the file; the body is read and dropped. The status and the body's length.
std::pair<int, uint64_t> holen(uint16_t port, const std::string& ziel, const std::string& token,
                               const std::string& range) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in adr{};
    adr.sin_family = AF_INET;
    adr.sin_port = htons(port);
    adr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&adr), sizeof adr) != 0) {
        ::close(fd);
        return {0, 0};
    }
    std::string anfrage = "GET " + ziel + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
                          "\r\nConnection: close\r\n";
    if (!range.empty())
        anfrage += "Range: " + range + "\r\n";
    anfrage += "\r\n";
    ::send(fd, anfrage.data(), anfrage.size(), MSG_NOSIGNAL);
    std::vector<char> puffer(BLOCK);
    std::string kopf;
    uint64_t koerper = 0;
    bool im_koerper = false;
    while (true) {
        ssize_t n = ::recv(fd, puffer.data(), puffer.size(), 0);
        if (n <= 0)
            break;
        if (im_koerper) {
            koerper += static_cast<uint64_t>(n);
            continue;
        }
        kopf.append(puffer.data(), static_cast<size_t>(n));
        if (auto ende = kopf.find("\r\n\r\n"); ende != std::string::npos) {
            im_koerper = true;
            koerper = kopf.size() - ende - 4;
            kopf.resize(ende);
        }
    }
    ::close(fd);
    int status = kopf.size() > 12 ? std::atoi(kopf.c_str() + 9) : 0;
    return {status, koerper};
}

double mib_s(uint64_t bytes, bench::Uhr::duration d) {
    return static_cast<double>(bytes) / (1024.0 * 1024.0) / (bench::ms(d) / 1000.0);
}

} // namespace

int main(int argc, char** argv) {
    const uint64_t mib = argc > 1 ? std::stoull(argv[1]) : 1024;
    const int runden = argc > 2 ? std::stoi(argv[2]) : 3;
    test::TempOrdner ordner;
    const std::string modelle = ordner / "modelle";
    std::filesystem::create_directories(modelle);
    const std::string datei = modelle + "/gross.gguf";
    {
        int fd = ::open(datei.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        std::vector<char> block(BLOCK);
        for (uint64_t i = 0; i < mib; ++i) {
            for (size_t j = 0; j < block.size(); j += 64)
                block[j] = static_cast<char>(i + j);
            if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) {
                std::fprintf(stderr, "Schreiben fehlgeschlagen\n");
                return 1;
            }
        }
        ::close(fd);
    }
    // The route reads the checksum's form only; the bytes are not hashed while serving.
    test::datei_schreiben(datei + ".sha256", std::string(64, '0'));
    const uint64_t groesse = mib * BLOCK;

    const std::string db_pfad = ordner / "zelta.db";
    std::string token;
    {
        SQLite::Database db = db::oeffnen(db_pfad);
        test::konto_anlegen(db, {.id = "a", .rolle = "staff", .hauptnutzer = true});
        token = test::sitzung_anlegen(db, {.konto = "a", .id = "s"});
        db.exec("DELETE FROM lokale_modelle");
        db.exec("INSERT INTO lokale_modelle(id, anzeige, standard, frei, dateien) VALUES ('g', 'G', 1, 1, "
                "'[\"gross.gguf\"]')");
    }
    test::Server server(
        test::server_umgebung(0, db_pfad, ordner.pfad().string(), {{"ZELTA_LOKAL_MODELL_ORDNER", modelle}}));
    if (!server.warten_auf("(DB")) {
        std::fprintf(stderr, "Server kam nicht hoch: %s\n", server.fehlerausgabe().c_str());
        return 1;
    }
    const uint16_t port = server.port();
    const std::string ziel = "/api/v1/lokale-engine/datei/gross.gguf";

    // Once through each way first, so every measurement reads from the page cache.
    kopieren(datei, ordner / "kopie");
    holen(port, ziel, token, "");

    std::vector<double> kopie, ganz, teil;
    const uint64_t ab = groesse / 2;
    for (int r = 0; r < runden; ++r) {
        auto t0 = bench::Uhr::now();
        uint64_t k = kopieren(datei, ordner / "kopie");
        kopie.push_back(mib_s(k, bench::Uhr::now() - t0));

        t0 = bench::Uhr::now();
        auto [s1, b1] = holen(port, ziel, token, "");
        ganz.push_back(mib_s(b1, bench::Uhr::now() - t0));
        if (s1 != 200 || b1 != groesse)
            std::fprintf(stderr, "ganz: Status %d, %llu Bytes\n", s1, static_cast<unsigned long long>(b1));

        t0 = bench::Uhr::now();
        auto [s2, b2] = holen(port, ziel, token, fmt::format("bytes={}-", ab));
        teil.push_back(mib_s(b2, bench::Uhr::now() - t0));
        if (s2 != 206 || b2 != groesse - ab)
            std::fprintf(stderr, "Bereich: Status %d, %llu Bytes\n", s2, static_cast<unsigned long long>(b2));
    }
    std::filesystem::remove(ordner / "kopie");
    std::filesystem::remove(datei);
    const double k50 = bench::perzentil(kopie, 0.5), g50 = bench::perzentil(ganz, 0.5),
                 t50 = bench::perzentil(teil, 0.5);
    std::printf("Datei %llu MiB, %d Runden, Median:\n", static_cast<unsigned long long>(mib), runden);
    std::printf("  lokale Kopie           %8.0f MiB/s\n", k50);
    std::printf("  Route ganz (200)       %8.0f MiB/s  Verhaeltnis %.2f\n", g50, g50 / k50);
    std::printf("  Route ab Mitte (206)   %8.0f MiB/s  Verhaeltnis %.2f\n", t50, t50 / k50);
    return 0;
}
