#include "fake_anbieter.hpp"

#include "db/db.hpp"
#include "test_daten.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <stdexcept>

namespace test {

FakeAnbieter::FakeAnbieter() {
    lausch_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int ja = 1;
    ::setsockopt(lausch_fd_, SOL_SOCKET, SO_REUSEADDR, &ja, sizeof ja);
    sockaddr_in adresse{};
    adresse.sin_family = AF_INET;
    adresse.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Benchmarks open a hundred connections at once: a short queue drops a SYN, and the retransmit a
    // second later would be measured as the provider's time.
    if (::bind(lausch_fd_, reinterpret_cast<sockaddr*>(&adresse), sizeof adresse) != 0 ||
        ::listen(lausch_fd_, 1024) != 0)
        throw std::runtime_error("fake provider: bind/listen");
    socklen_t laenge = sizeof adresse;
    ::getsockname(lausch_fd_, reinterpret_cast<sockaddr*>(&adresse), &laenge);
    port_ = ntohs(adresse.sin_port);
    annehmer_ = std::thread([this] { annehmen(); });
}

FakeAnbieter::~FakeAnbieter() {
    {
        std::lock_guard sperre(mutex_);
        ende_ = true;
        frei_ = true;
    }
    signal_.notify_all();
    ::shutdown(lausch_fd_, SHUT_RDWR);
    ::close(lausch_fd_);
    annehmer_.join();
    {
        std::lock_guard sperre(mutex_);
        for (int fd : offene_fds_)
            ::shutdown(fd, SHUT_RDWR);
    }
    std::vector<std::thread> alle;
    {
        std::lock_guard sperre(mutex_);
        alle.swap(verbindungen_);
    }
    for (auto& t : alle)
        t.join();
}

std::string letzte_frage(const AufgezeichneteAnfrage& anfrage) {
    std::string letzter;
    const auto k = nlohmann::json::parse(anfrage.koerper, nullptr, false);
    if (!k.is_object() || !k.contains("messages") || !k["messages"].is_array())
        return letzter;
    for (const auto& m : k["messages"])
        if (m.value("role", "") == "user" && m.contains("content") && m["content"].is_string())
            letzter = m["content"];
    return letzter;
}

void FakeAnbieter::antworten(std::vector<Skript> skripte) {
    std::lock_guard sperre(mutex_);
    skripte_ = std::move(skripte);
    naechstes_ = 0;
}

void FakeAnbieter::antworten_fuer(const std::string& modell, std::vector<Skript> skripte) {
    std::lock_guard sperre(mutex_);
    je_modell_[modell] = {std::move(skripte), 0};
}

void FakeAnbieter::antworten_mit(std::function<Skript(const AufgezeichneteAnfrage&)> bauen) {
    std::lock_guard sperre(mutex_);
    bauen_ = std::move(bauen);
}

std::vector<AufgezeichneteAnfrage> FakeAnbieter::anfragen() {
    std::lock_guard sperre(mutex_);
    return anfragen_;
}

int FakeAnbieter::offen() {
    std::lock_guard sperre(mutex_);
    return offen_;
}

int FakeAnbieter::offen_max() {
    std::lock_guard sperre(mutex_);
    return offen_max_;
}

int FakeAnbieter::verbindungen() {
    std::lock_guard sperre(mutex_);
    return angenommen_;
}

void FakeAnbieter::freigeben() {
    {
        std::lock_guard sperre(mutex_);
        frei_ = true;
    }
    signal_.notify_all();
}

void FakeAnbieter::annehmen() {
    while (true) {
        int fd = ::accept4(lausch_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            return;
        // A provider sends each event at once; without this a kept-alive client's delayed
        // acknowledgement holds every second small write for up to 40 ms.
        const int an = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &an, sizeof an);
        std::lock_guard sperre(mutex_);
        if (ende_) {
            ::close(fd);
            return;
        }
        offene_fds_.push_back(fd);
        ++angenommen_;
        verbindungen_.emplace_back([this, fd] { bedienen(fd); });
    }
}

namespace {

bool alles_senden(int fd, std::string_view daten) {
    while (!daten.empty()) {
        ssize_t n = ::send(fd, daten.data(), daten.size(), MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        daten.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

} // namespace

void FakeAnbieter::schliessen(int fd) {
    std::lock_guard sperre(mutex_);
    std::erase(offene_fds_, fd);
    ::close(fd);
}

void FakeAnbieter::bedienen(int fd) {
    // Keep-alive: one connection may carry several requests.
    std::string roh;
    char puffer[65536];
    while (true) {
        size_t kopf_ende;
        while ((kopf_ende = roh.find("\r\n\r\n")) == std::string::npos) {
            ssize_t n = ::recv(fd, puffer, sizeof puffer, 0);
            if (n <= 0) {
                schliessen(fd);
                return;
            }
            roh.append(puffer, static_cast<size_t>(n));
        }
        AufgezeichneteAnfrage anfrage;
        std::string kopf = roh.substr(0, kopf_ende);
        size_t zeilen_ende = kopf.find("\r\n");
        std::string erste = kopf.substr(0, zeilen_ende);
        auto leer1 = erste.find(' ');
        auto leer2 = erste.find(' ', leer1 + 1);
        anfrage.methode = erste.substr(0, leer1);
        anfrage.ziel = erste.substr(leer1 + 1, leer2 - leer1 - 1);
        size_t pos = zeilen_ende == std::string::npos ? kopf.size() : zeilen_ende + 2;
        while (pos < kopf.size()) {
            size_t ende = kopf.find("\r\n", pos);
            if (ende == std::string::npos)
                ende = kopf.size();
            std::string zeile = kopf.substr(pos, ende - pos);
            auto dp = zeile.find(':');
            if (dp != std::string::npos) {
                std::string name = zeile.substr(0, dp);
                for (auto& z : name)
                    z = static_cast<char>(std::tolower(static_cast<unsigned char>(z)));
                std::string wert = zeile.substr(dp + 1);
                while (!wert.empty() && wert.front() == ' ')
                    wert.erase(0, 1);
                anfrage.kopf[name] = wert;
            }
            pos = ende + 2;
        }
        size_t laenge = 0;
        if (auto it = anfrage.kopf.find("content-length"); it != anfrage.kopf.end())
            laenge = std::stoul(it->second);
        roh.erase(0, kopf_ende + 4);
        while (roh.size() < laenge) {
            ssize_t n = ::recv(fd, puffer, sizeof puffer, 0);
            if (n <= 0) {
                schliessen(fd);
                return;
            }
            roh.append(puffer, static_cast<size_t>(n));
        }
        anfrage.koerper = roh.substr(0, laenge);
        roh.erase(0, laenge);

        Skript skript;
        {
            std::lock_guard sperre(mutex_);
            anfragen_.push_back(anfrage);
            const auto modell = nlohmann::json::parse(anfrage.koerper, nullptr, false);
            auto eigen = modell.is_object() && modell.contains("model") && modell["model"].is_string()
                             ? je_modell_.find(modell["model"].get<std::string>())
                             : je_modell_.end();
            if (bauen_) {
                skript = bauen_(anfrage);
            } else if (eigen != je_modell_.end() && !eigen->second.first.empty()) {
                auto& [liste, zaehler] = eigen->second;
                skript = liste[std::min(zaehler, liste.size() - 1)];
                ++zaehler;
            } else if (!skripte_.empty()) {
                skript = skripte_[std::min(naechstes_, skripte_.size() - 1)];
                ++naechstes_;
            }
            ++offen_;
            offen_max_ = std::max(offen_max_, offen_);
        }
        auto fertig = [&] {
            std::lock_guard sperre(mutex_);
            --offen_;
        };
        if (skript.halten) {
            std::unique_lock sperre(mutex_);
            signal_.wait(sperre, [&] { return frei_ || ende_; });
        }
        std::string antwort = "HTTP/1.1 " + std::to_string(skript.status) + " X\r\n";
        for (const auto& [name, wert] : skript.kopf)
            antwort += name + ": " + wert + "\r\n";
        antwort += "Transfer-Encoding: chunked\r\n\r\n";
        bool ok = alles_senden(fd, antwort);
        for (const auto& stueck : skript.stuecke) {
            if (!ok)
                break;
            if (skript.pause.count() > 0) {
                std::unique_lock sperre(mutex_);
                if (signal_.wait_for(sperre, skript.pause, [&] { return ende_; }))
                    break;
            }
            char groesse[32];
            std::snprintf(groesse, sizeof groesse, "%zx\r\n", stueck.size());
            ok = alles_senden(fd, std::string(groesse) + stueck + "\r\n");
        }
        if (skript.offen_halten) {
            // Holds the connection until the client gives up or the fake ends.
            while (true) {
                {
                    std::lock_guard sperre(mutex_);
                    if (ende_)
                        break;
                }
                pollfd f{fd, POLLIN, 0};
                if (::poll(&f, 1, 50) > 0 && ::recv(fd, puffer, sizeof puffer, 0) <= 0)
                    break;
            }
            fertig();
            schliessen(fd);
            return;
        }
        if (ok && !skript.abbrechen)
            ok = alles_senden(fd, "0\r\n\r\n");
        else
            ok = false;
        fertig();
        // A client that asked for the connection's end reads until it closes.
        const auto verbindung = anfrage.kopf.find("connection");
        if (verbindung != anfrage.kopf.end() && ::strcasecmp(verbindung->second.c_str(), "close") == 0)
            ok = false;
        if (!ok) {
            schliessen(fd);
            return;
        }
    }
}

std::string sse_openai(const std::vector<nlohmann::json>& chunks, bool done) {
    std::string aus;
    for (const auto& c : chunks)
        aus += "data: " + c.dump() + "\n\n";
    if (done)
        aus += "data: [DONE]\n\n";
    return aus;
}

Skript json_skript(int status, std::string koerper, bool halten) {
    Skript s;
    s.status = status;
    s.kopf = {{"content-type", "application/json"}};
    s.stuecke = {std::move(koerper)};
    s.halten = halten;
    return s;
}

Skript text_strom(const std::string& text, int tokens_ein, int tokens_aus) {
    Skript s;
    s.kopf = {{"Content-Type", "text/event-stream"}};
    s.stuecke = {
        sse_openai({{{"choices", {{{"delta", {{"content", text}}}}}}},
                    {{"choices", nlohmann::json::array()},
                     {"usage", {{"prompt_tokens", tokens_ein}, {"completion_tokens", tokens_aus}}}}})};
    return s;
}

Skript aufrufe_strom(const std::vector<std::pair<std::string, nlohmann::json>>& aufrufe) {
    nlohmann::json liste = nlohmann::json::array();
    for (size_t i = 0; i < aufrufe.size(); ++i)
        liste.push_back(
            {{"index", i},
             {"id", "call_" + std::to_string(i + 1)},
             {"type", "function"},
             {"function", {{"name", aufrufe[i].first}, {"arguments", aufrufe[i].second.dump()}}}});
    Skript s;
    s.kopf = {{"Content-Type", "text/event-stream"}};
    s.stuecke = {
        sse_openai({{{"choices", {{{"delta", {{"tool_calls", liste}}}}}}},
                    {{"choices", {{{"delta", nlohmann::json::object()}, {"finish_reason", "tool_calls"}}}}},
                    {{"choices", nlohmann::json::array()},
                     {"usage", {{"prompt_tokens", 10}, {"completion_tokens", 2}}}}})};
    return s;
}

std::string sse_anthropic(const std::vector<nlohmann::json>& ereignisse) {
    std::string aus;
    for (const auto& e : ereignisse)
        aus += "event: " + e.value("type", std::string("x")) + "\ndata: " + e.dump() + "\n\n";
    return aus;
}

void LokalChatTest::SetUp() {
    {
        SQLite::Database db = db::oeffnen(db_pfad);
        konto_anlegen(db, {.id = "a", .anzeigename = "A"});
        token = sitzung_anlegen(db, {.konto = "a", .id = "s", .geraet = "g", .plattform = ""});
        chat_anlegen(db, {.titel = "", .anbieter = "lokal", .modell = "qwen-test"});
        db::einstellung_setzen(db, "modell.basis.lokal", fake.basis() + "/v1/");
    }
    grund_umgebung = {{"ZELTA_ART", "lokal"},
                      {"ZELTA_CLOUD", "aus"},
                      {"ZELTA_ARBEIT", ordner / "arbeit"},
                      {"ZELTA_GERAET_FREMD_TEST", "nein"}};
    starten();
}

} // namespace test
