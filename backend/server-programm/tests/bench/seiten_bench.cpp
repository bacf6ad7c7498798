// Requests per second of one 64 KiB page file from the pages host of a real zelta-server, against
// nginx serving the same file from the same folder, both measured by wrk in the same run.
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cstdio>
#include <regex>
#include <string>

#include <fmt/format.h>

#include "db/db.hpp"
#include "lib/lib.hpp"
#include "test_daten.hpp"
#include "test_hilfen.hpp"

namespace {

// wrk's "Requests/sec" line of one run; 0 when the run failed.
double wrk_messen(const std::string& argumente) {
    const std::string befehl = "wrk " + argumente + " 2>&1";
    std::FILE* rohr = ::popen(befehl.c_str(), "r");
    if (!rohr)
        return 0;
    std::string ausgabe;
    std::array<char, 4096> puffer{};
    while (std::fgets(puffer.data(), puffer.size(), rohr))
        ausgabe += puffer.data();
    ::pclose(rohr);
    std::fputs(ausgabe.c_str(), stdout);
    std::smatch m;
    if (ausgabe.find("Non-2xx") != std::string::npos ||
        !std::regex_search(ausgabe, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) {
        std::fprintf(stderr, "wrk: %s\n", ausgabe.c_str());
        return 0;
    }
    return std::stod(m[1]);
}

} // namespace

int main() {
    test::TempOrdner ordner;
    const std::string db_pfad = ordner / "zelta.db";
    const std::filesystem::path af = ordner.pfad() / "af";
    std::string inhalt(65536, 'x');
    for (size_t i = 0; i < inhalt.size(); i += 64)
        inhalt[i] = '\n';
    test::datei_schreiben(af / "seite" / "1" / "daten.txt", inhalt);
    std::string token;
    {
        SQLite::Database db = db::oeffnen(db_pfad);
        test::konto_anlegen(db, {.id = "a"});
        token = test::sitzung_anlegen(db, {.konto = "a"});
        db.exec("INSERT INTO artefakte(id, name, titel, konto_id, fassung, erstellt_at, geaendert_at) VALUES "
                "('s', 'seite', 'Seite', 'a', 1, 't', 't');"
                "INSERT INTO artefakt_fassungen(artefakt_id, nr, erstellt_at, herkunft) VALUES "
                "('s', 1, 't', 'befehl')");
    }
    test::Server server(test::server_umgebung(0, db_pfad, ordner.pfad().string(),
                                              {{"ZELTA_ART", "lokal"}, {"ZELTA_ARTEFAKTE", af.string()}}));
    if (!server.warten_auf("(DB")) {
        std::fprintf(stderr, "Server startet nicht: %s\n", server.fehlerausgabe().c_str());
        return 1;
    }
    const std::string host = fmt::format("af.zelta.localhost:{}", server.port());
    const auto probe = test::anfrage(server.port(), "GET", "/seite/@1/_inhalt/daten.txt",
                                     {.cookie = token, .typ = "", .kopf = {{"Host", host}}});
    if (probe.status != 200 || probe.koerper != inhalt) {
        std::fprintf(stderr, "Seitenhost antwortet %d\n", probe.status);
        return 1;
    }

    test::ZuPort platz(true);
    const std::string konf = ordner / "nginx.conf";
    // The workers read the files as the user who wrote them (as root nginx would switch to nobody).
    const passwd* wer = ::getpwuid(::geteuid());
    test::datei_schreiben(
        konf, fmt::format("daemon off;\nuser {3};\nworker_processes auto;\npid {0}/nginx.pid;\n"
                          "error_log {0}/nginx.log;\nevents {{ worker_connections 1024; }}\n"
                          "http {{ access_log off; sendfile on; client_body_temp_path {0}; "
                          "proxy_temp_path {0}; fastcgi_temp_path {0}; uwsgi_temp_path {0}; "
                          "scgi_temp_path {0};\n"
                          "  server {{ listen 127.0.0.1:{1} reuseport; root {2}; }} }}\n",
                          ordner.pfad().string(), platz.port(), af.string(), wer ? wer->pw_name : "root"));
    const pid_t nginx = ::fork();
    if (nginx == 0) {
        ::execlp("nginx", "nginx", "-p", ordner.pfad().c_str(), "-c", konf.c_str(),
                 static_cast<char*>(nullptr));
        ::_exit(127);
    }
    const auto nginx_ende = [nginx] {
        ::kill(nginx, SIGTERM);
        ::waitpid(nginx, nullptr, 0);
    };
    const bool bereit = test::warten_bis([&] {
        try {
            return test::anfrage(platz.port(), "GET", "/seite/1/daten.txt").koerper == inhalt;
        } catch (const std::exception&) {
            return false; // not listening yet
        }
    });
    if (!bereit) {
        std::fprintf(stderr, "nginx startet nicht, siehe %s\n", (ordner / "nginx.log").c_str());
        nginx_ende();
        return 1;
    }

    // ZELTA_BENCH_WRK replaces the load (threads, connections, duration) for a look at one setting.
    const std::string last = lib::umgebung_lesen("ZELTA_BENCH_WRK").value_or("-t4 -c64 -d5s --latency");
    const double eigen = wrk_messen(fmt::format("{} -H 'Host: {}' -H 'Cookie: zelta_sitzung={}' "
                                                "http://127.0.0.1:{}/seite/@1/_inhalt/daten.txt",
                                                last, host, token, server.port()));
    const double fremd =
        wrk_messen(fmt::format("{} http://127.0.0.1:{}/seite/1/daten.txt", last, platz.port()));
    nginx_ende();
    if (eigen <= 0 || fremd <= 0)
        return 1;
    std::printf("64-KiB-Seitendatei: Seitenhost %.0f Anfragen/s, nginx %.0f Anfragen/s, Verhältnis %.2f "
                "(Ziel >= 0,5)\n",
                eigen, fremd, eigen / fremd);
    return 0;
}
