#include "konten/post.hpp"

#include "db/db.hpp"
#include "ereignisse/ereignisse.hpp"
#include "konten/email.hpp"
#include "lib/lib.hpp"
#include "zugang/zugang.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <thread>

#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>
#include <netdb.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace konten {

namespace {

// Uniform over 0 to 999999: values of the top, incomplete block of a 32-bit draw are drawn again.
std::string sechs_ziffern() {
    constexpr uint32_t grenze = 4294000000u; // largest multiple of 1 000 000 below 2^32
    uint32_t wert;
    do {
        lib::zufall_bytes(reinterpret_cast<unsigned char*>(&wert), sizeof wert);
    } while (wert >= grenze);
    return fmt::format("{:06}", wert % 1000000);
}

} // namespace

std::string email_code_anlegen(SQLite::Database& verbindung, const std::string& konto_id,
                               const std::string& zweck) {
    std::string code = sechs_ziffern();
    SQLite::Statement s(verbindung,
                        "INSERT INTO email_codes(konto_id, zweck, code_hash, ablauf_at, versuche) VALUES "
                        "(?1, ?2, ?3, ?4, 0) ON CONFLICT(konto_id, zweck) DO UPDATE SET "
                        "code_hash=excluded.code_hash, ablauf_at=excluded.ablauf_at, versuche=0");
    s.bind(1, konto_id);
    s.bind(2, zweck);
    s.bind(3, lib::sha256_hex(code));
    s.bind(4, lib::zeitpunkt_in_sekunden(3600));
    s.exec();
    return code;
}

bool email_code_pruefen(SQLite::Database& verbindung, const std::string& konto_id, const std::string& zweck,
                        std::string_view eingabe, bool verbrauchen) {
    // Every fresh code starts with no tries of its own; the account's wrong codes over all its codes
    // of the day are what bounds the guessing.
    const std::string falsch_schluessel = "code:" + zweck + ":" + konto_id;
    if (anmeldung::versuche_zaehlen(verbindung, falsch_schluessel, 86400) >= 20)
        throw lib::Fehler(429, "zu_viele_versuche",
                          "Zu viele falsche Codes. Bitte morgen noch einmal versuchen.");
    std::string hash = lib::sha256_hex(lib::trimmen_unicode(eingabe));
    std::string gespeichert;
    {
        SQLite::Statement s(verbindung,
                            "SELECT code_hash FROM email_codes WHERE konto_id=?1 AND zweck=?2 AND "
                            "ablauf_at > ?3");
        s.bind(1, konto_id);
        s.bind(2, zweck);
        s.bind(3, lib::jetzt_text());
        if (!s.executeStep())
            return false;
        gespeichert = s.getColumn(0).getString();
    }
    bool richtig =
        gespeichert.size() == hash.size() && CRYPTO_memcmp(gespeichert.data(), hash.data(), hash.size()) == 0;
    if (richtig) {
        if (verbrauchen) {
            SQLite::Statement s(verbindung, "DELETE FROM email_codes WHERE konto_id=?1 AND zweck=?2");
            s.bind(1, konto_id);
            s.bind(2, zweck);
            s.exec();
        }
        return true;
    }
    anmeldung::fehlversuch_merken(verbindung, {falsch_schluessel});
    // Six digits are few: after five wrong tries the code is spent and a new one must be asked for.
    {
        SQLite::Statement s(verbindung,
                            "UPDATE email_codes SET versuche=versuche+1 WHERE konto_id=?1 AND zweck=?2");
        s.bind(1, konto_id);
        s.bind(2, zweck);
        s.exec();
    }
    SQLite::Statement s(verbindung,
                        "DELETE FROM email_codes WHERE konto_id=?1 AND zweck=?2 AND versuche >= 5");
    s.bind(1, konto_id);
    s.bind(2, zweck);
    s.exec();
    return false;
}

bool email_code_verbrauchen(SQLite::Database& verbindung, const std::string& konto_id,
                            const std::string& zweck, std::string_view eingabe) {
    SQLite::Statement s(verbindung, "DELETE FROM email_codes WHERE konto_id=?1 AND zweck=?2 AND code_hash=?3 "
                                    "AND ablauf_at > ?4");
    s.bind(1, konto_id);
    s.bind(2, zweck);
    s.bind(3, lib::sha256_hex(lib::trimmen_unicode(eingabe)));
    s.bind(4, lib::jetzt_text());
    return s.exec() == 1;
}

void mail_einreihen(SQLite::Database& verbindung, const std::string& an, const std::string& betreff,
                    const std::string& text, const std::optional<std::string>& code) {
    SQLite::Statement s(
        verbindung,
        "INSERT INTO postausgang(an, betreff, text, erstellt_at, code) VALUES (?1, ?2, ?3, ?4, ?5)");
    s.bind(1, an);
    s.bind(2, betreff);
    s.bind(3, text);
    s.bind(4, lib::jetzt_text());
    db::binden(s, 5, code);
    s.exec();
}

MailText code_mail(std::string_view sprache, std::string_view zweck, std::string_view code) {
    bool en = sprache == "en";
    std::string_view betreff, text;
    if (zweck == "passwort") {
        betreff = en ? "Zelta OS: reset your password" : "Zelta OS: Passwort zurücksetzen";
        text = en ? "Your reset code: {code} (valid for 1 hour)"
                  : "Dein Code zum Zurücksetzen: {code} (1 Stunde gültig)";
    } else {
        betreff = en ? "Zelta OS: confirm your email" : "Zelta OS: E-Mail bestätigen";
        text = en ? "Your confirmation code: {code} (valid for 1 hour)"
                  : "Dein Bestätigungs-Code: {code} (1 Stunde gültig)";
    }
    std::string koerper(text);
    koerper.replace(koerper.find("{code}"), 6, code);
    return {std::string(betreff), std::move(koerper)};
}

} // namespace konten

namespace mailer {

namespace {

constexpr const char* MAIL_HOST = "mail.zelta-os.de";
constexpr const char* ABSENDER_VORGABE = "no-reply@zelta-os.de";
constexpr int64_t VERSUCHE_MAX = 10;
constexpr int64_t PAUSE_MAX_S = 6 * 3600;
constexpr int64_t LEASE_S = 120; // well above the 30 s a delivery may take

using Uhr = std::chrono::steady_clock;

class Verbindung {
  public:
    Verbindung(int fd, Uhr::time_point ende) : fd_(fd), ende_(ende) {}
    ~Verbindung() {
        if (fd_ >= 0) {
            ::shutdown(fd_, SHUT_WR);
            ::close(fd_);
        }
    }
    Verbindung(const Verbindung&) = delete;
    Verbindung& operator=(const Verbindung&) = delete;

    bool warten(short ereignis) {
        auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(ende_ - Uhr::now()).count();
        if (rest <= 0)
            throw std::runtime_error("Zeit um");
        pollfd p{fd_, ereignis, 0};
        int n = ::poll(&p, 1, static_cast<int>(rest));
        if (n == 0)
            throw std::runtime_error("Zeit um");
        return n > 0;
    }

    void schreiben(std::string_view text) {
        while (!text.empty()) {
            warten(POLLOUT);
            ssize_t n = ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN)
                    continue;
                throw std::runtime_error(std::strerror(errno));
            }
            text.remove_prefix(static_cast<size_t>(n));
        }
    }

    // One line up to and including the line feed; nothing when the server has closed.
    std::optional<std::string> zeile() {
        std::string z;
        while (true) {
            size_t lf = puffer_.find('\n');
            if (lf != std::string::npos) {
                z = puffer_.substr(0, lf + 1);
                puffer_.erase(0, lf + 1);
                return z;
            }
            warten(POLLIN);
            char block[1024];
            ssize_t n = ::recv(fd_, block, sizeof block, 0);
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN)
                    continue;
                throw std::runtime_error(std::strerror(errno));
            }
            if (n == 0)
                return std::nullopt;
            puffer_.append(block, static_cast<size_t>(n));
            if (puffer_.size() > 65536)
                throw std::runtime_error("Antwortzeile zu lang");
        }
    }

  private:
    int fd_;
    Uhr::time_point ende_;
    std::string puffer_;
};

void befehl_senden(Verbindung& v, std::string_view befehl, int erwartet) {
    if (!befehl.empty())
        v.schreiben(befehl);
    int code = 0;
    while (true) {
        auto z = v.zeile();
        if (!z)
            throw std::runtime_error("Verbindung zu");
        if (!lib::utf8_gueltig(*z))
            throw std::runtime_error("Antwort ist kein UTF-8");
        if (z->size() >= 3 && std::isdigit(static_cast<unsigned char>((*z)[0])) &&
            std::isdigit(static_cast<unsigned char>((*z)[1])) &&
            std::isdigit(static_cast<unsigned char>((*z)[2])))
            code = ((*z)[0] - '0') * 100 + ((*z)[1] - '0') * 10 + ((*z)[2] - '0');
        if (z->size() >= 4 && (*z)[3] == '-')
            continue;
        break;
    }
    if (code / 100 == erwartet / 100)
        return;
    std::string wort = "Begrüßung";
    if (!befehl.empty())
        wort = std::string(befehl.substr(0, befehl.find_first_of(" \r\n")));
    throw std::runtime_error(fmt::format("SMTP {} auf {}", code, wort));
}

int verbinden(const std::string& server, Uhr::time_point ende) {
    size_t doppelpunkt = server.rfind(':');
    auto grund = [&](const std::string& text) { return std::runtime_error(server + ": " + text); };
    if (doppelpunkt == std::string::npos)
        throw grund("could not resolve to any address");
    std::string host = server.substr(0, doppelpunkt);
    std::string port = server.substr(doppelpunkt + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    addrinfo hinweis{};
    hinweis.ai_socktype = SOCK_STREAM;
    addrinfo* liste = nullptr;
    if (::getaddrinfo(host.c_str(), port.c_str(), &hinweis, &liste) != 0 || !liste)
        throw grund("could not resolve to any address");
    std::string letzter = "could not resolve to any address";
    int fd = -1;
    for (addrinfo* a = liste; a && fd < 0; a = a->ai_next) {
        int s = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (s < 0) {
            letzter = std::strerror(errno);
            continue;
        }
        if (::connect(s, a->ai_addr, a->ai_addrlen) == 0) {
            fd = s;
            break;
        }
        if (errno == EINPROGRESS) {
            auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(ende - Uhr::now()).count();
            pollfd p{s, POLLOUT, 0};
            if (rest > 0 && ::poll(&p, 1, static_cast<int>(rest)) > 0) {
                int fehler = 0;
                socklen_t laenge = sizeof fehler;
                ::getsockopt(s, SOL_SOCKET, SO_ERROR, &fehler, &laenge);
                if (fehler == 0) {
                    fd = s;
                    break;
                }
                letzter = std::strerror(fehler);
            } else {
                letzter = "Zeit um";
            }
        } else {
            letzter = std::strerror(errno);
        }
        ::close(s);
    }
    ::freeaddrinfo(liste);
    if (fd < 0)
        throw grund(letzter);
    return fd;
}

std::string datum_rfc2822() {
    static constexpr const char* TAGE[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* MONATE[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::time_t t = std::time(nullptr);
    std::tm u{};
    gmtime_r(&t, &u);
    return fmt::format("{}, {} {} {} {:02}:{:02}:{:02} +0000", TAGE[u.tm_wday], u.tm_mday, MONATE[u.tm_mon],
                       u.tm_year + 1900, u.tm_hour, u.tm_min, u.tm_sec);
}

bool adresse_gut(const std::string& adresse) {
    return adresse.find_first_of("<>\r\n ") == std::string::npos && konten::email_gueltig(adresse);
}

} // namespace

void codes_maskieren(SQLite::Database& verbindung) {
    struct Zeile {
        int64_t id;
        std::string text, code;
        bool gesendet;
        std::string erstellt_at;
    };
    std::vector<Zeile> zeilen;
    {
        SQLite::Statement s(verbindung, "SELECT id, text, code, gesendet_at IS NOT NULL, erstellt_at FROM "
                                        "postausgang WHERE code IS NOT NULL");
        while (s.executeStep())
            zeilen.push_back({s.getColumn(0).getInt64(), s.getColumn(1).getString(),
                              s.getColumn(2).getString(), s.getColumn(3).getInt() != 0,
                              s.getColumn(4).getString()});
    }
    if (zeilen.empty())
        return;
    const std::string jetzt = lib::jetzt_text();
    const std::string abgelaufen = lib::zeitpunkt_in_sekunden(-3600);
    // A code works while its e-mail code or its open invitation does.
    SQLite::Statement lebt(
        verbindung, "SELECT EXISTS(SELECT 1 FROM email_codes WHERE code_hash=?1 AND ablauf_at > ?2) OR "
                    "EXISTS(SELECT 1 FROM einladungen WHERE code_hash=?1 AND eingeloest_at IS NULL AND "
                    "ablauf_at > ?2)");
    // An unsent mail whose code no longer works is not sent any more: it would carry only stars.
    SQLite::Statement maske(
        verbindung, "UPDATE postausgang SET text=?1, code=NULL, versuche=CASE WHEN gesendet_at IS NULL THEN "
                    "max(versuche, ?2) ELSE versuche END, fehler=CASE WHEN gesendet_at IS NULL THEN ?3 ELSE "
                    "fehler END WHERE id=?4");
    for (const auto& z : zeilen) {
        bool tot = z.gesendet || z.erstellt_at <= abgelaufen;
        if (!tot) {
            lebt.reset();
            lebt.bind(1, lib::sha256_hex(z.code));
            lebt.bind(2, jetzt);
            tot = lebt.executeStep() && lebt.getColumn(0).getInt() == 0;
        }
        if (!tot)
            continue;
        maske.reset();
        maske.bind(1, lib::code_maskieren(z.text, z.code));
        maske.bind(2, VERSUCHE_MAX);
        maske.bind(3, "Code nicht mehr gültig – nicht gesendet.");
        maske.bind(4, z.id);
        maske.exec();
    }
}

std::optional<std::string> smtp_adresse(SQLite::Database& verbindung, std::string_view art) {
    std::optional<std::string> wert = db::einstellung_lesen(verbindung, "mail.smtp");
    // Here an empty variable counts as set: it turns sending off like the setting's empty value.
    if (!wert)
        if (const char* umgebung = std::getenv("ZELTA_SMTP"); umgebung && lib::utf8_gueltig(umgebung))
            wert = std::string(umgebung);
    if (!wert)
        return art == "cloud" ? std::optional<std::string>("127.0.0.1:25") : std::nullopt;
    if (wert->empty() || *wert == "aus")
        return std::nullopt;
    return wert;
}

std::string betreff_kodieren(std::string_view betreff) {
    std::string rein;
    bool ascii = true;
    for (char c : betreff) {
        if (c == '\r' || c == '\n')
            continue;
        ascii = ascii && static_cast<unsigned char>(c) < 0x80;
        rein.push_back(c);
    }
    if (ascii)
        return rein;
    return "=?UTF-8?B?" + geheim::base64(rein) + "?=";
}

std::string text_zeilen(std::string_view text) {
    std::string aus;
    aus.reserve(text.size() + 16);
    size_t anfang = 0;
    while (true) {
        size_t lf = text.find('\n', anfang);
        std::string_view stueck =
            text.substr(anfang, lf == std::string_view::npos ? std::string_view::npos : lf - anfang);
        // A CR LF pair counts as one line end.
        if (lf != std::string_view::npos && !stueck.empty() && stueck.back() == '\r')
            stueck.remove_suffix(1);
        if (!stueck.empty() && stueck.front() == '.')
            aus.push_back('.');
        aus.append(stueck);
        aus.append("\r\n");
        if (lf == std::string_view::npos)
            break;
        anfang = lf + 1;
    }
    return aus;
}

std::optional<std::string> mail_zustellen(const std::string& server, const std::string& absender,
                                          const std::string& an, const std::string& betreff,
                                          const std::string& text, std::chrono::milliseconds frist) {
    auto ende = Uhr::now() + frist;
    try {
        Verbindung v(verbinden(server, ende), ende);
        befehl_senden(v, "", 220);
        befehl_senden(v, fmt::format("EHLO {}\r\n", MAIL_HOST), 250);
        befehl_senden(v, fmt::format("MAIL FROM:<{}>\r\n", absender), 250);
        befehl_senden(v, fmt::format("RCPT TO:<{}>\r\n", an), 250);
        befehl_senden(v, "DATA\r\n", 354);
        std::string nachricht = fmt::format(
            "From: Zelta OS <{}>\r\nTo: <{}>\r\nSubject: {}\r\nDate: {}\r\nMessage-ID: <{}@{}>\r\n"
            "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Content-Transfer-Encoding: 8bit\r\n\r\n{}.\r\n",
            absender, an, betreff_kodieren(betreff), datum_rfc2822(), lib::zufall_kennung(12), MAIL_HOST,
            text_zeilen(text));
        befehl_senden(v, nachricht, 250);
        v.schreiben("QUIT\r\n");
        return std::nullopt;
    } catch (const std::exception& e) {
        return std::string(e.what());
    }
}

void durchgang(ereignisse::ServerZustand& zustand, const std::string& ab) {
    struct Zeile {
        int64_t id;
        std::string an, betreff, text;
        std::optional<std::string> code;
        int64_t versuche;
    };
    std::optional<std::string> server;
    std::string absender;
    std::vector<Zeile> zeilen;
    try {
        auto db = zustand.db();
        // Also without a mail server: a code stays stored only while it can still be used.
        try {
            codes_maskieren(db.verbindung());
        } catch (const std::exception& e) {
            std::fprintf(stderr, "Mailer: Codes nicht maskiert: %s\n", e.what());
        }
        server = smtp_adresse(db.verbindung(), zustand.konfig().art);
        if (!server)
            return;
        absender = db::einstellung_lesen(db.verbindung(), "mail.absender").value_or(ABSENDER_VORGABE);
        SQLite::Statement s(
            db.verbindung(),
            "SELECT id, an, betreff, text, code, versuche FROM postausgang WHERE gesendet_at IS "
            "NULL AND erstellt_at >= ?1 AND versuche < ?2 AND (naechster_at IS NULL OR "
            "naechster_at <= ?3) AND (lease_bis IS NULL OR lease_bis <= ?3) ORDER BY id LIMIT 20");
        std::string jetzt = lib::jetzt_text();
        s.bind(1, ab);
        s.bind(2, VERSUCHE_MAX);
        s.bind(3, jetzt);
        while (s.executeStep())
            zeilen.push_back({s.getColumn(0).getInt64(), s.getColumn(1).getString(),
                              s.getColumn(2).getString(), s.getColumn(3).getString(),
                              db::optional_text(s.getColumn(4)), s.getColumn(5).getInt64()});
    } catch (const std::exception&) {
        return;
    }
    const std::string besitzer = fmt::format("{}-{}", ::getpid(), lib::zufall_kennung(4));
    const int64_t pause_s = std::max<int64_t>(
        1, std::chrono::duration_cast<std::chrono::seconds>(3 * zustand.konfig().mailer_takt).count());
    for (auto& z : zeilen) {
        // The lease: a row is delivered only by the process that took it, so two servers on one
        // database never send the same mail twice.
        try {
            auto db = zustand.db();
            std::string jetzt = lib::jetzt_text();
            SQLite::Statement s(db.verbindung(),
                                "UPDATE postausgang SET lease_von=?1, lease_bis=?2 WHERE id=?3 AND "
                                "gesendet_at IS NULL AND (lease_bis IS NULL OR lease_bis <= ?4)");
            s.bind(1, besitzer);
            s.bind(2, lib::zeitpunkt_in_sekunden(LEASE_S));
            s.bind(3, z.id);
            s.bind(4, jetzt);
            if (s.exec() != 1)
                continue;
        } catch (const std::exception&) {
            continue;
        }
        std::optional<std::string> fehler;
        if (!adresse_gut(z.an) || !adresse_gut(absender))
            fehler = "Adresse ungültig: " + z.an;
        else
            fehler = mail_zustellen(*server, absender, z.an, z.betreff, z.text);
        try {
            auto db = zustand.db();
            if (!fehler) {
                SQLite::Statement s(db.verbindung(),
                                    "UPDATE postausgang SET gesendet_at=?1, text=?2, code=NULL, fehler=NULL, "
                                    "lease_von=NULL, lease_bis=NULL WHERE id=?3 AND lease_von=?4");
                s.bind(1, lib::jetzt_text());
                s.bind(2, lib::code_maskieren(z.text, z.code));
                s.bind(3, z.id);
                s.bind(4, besitzer);
                s.exec();
            } else {
                int64_t pause = pause_s << std::min<int64_t>(z.versuche, 20);
                SQLite::Statement s(db.verbindung(),
                                    "UPDATE postausgang SET versuche=versuche+1, fehler=?1, naechster_at=?2, "
                                    "lease_von=NULL, lease_bis=NULL WHERE id=?3 AND lease_von=?4");
                s.bind(1, *fehler);
                s.bind(2, lib::zeitpunkt_in_sekunden(std::min(pause, PAUSE_MAX_S)));
                s.bind(3, z.id);
                s.bind(4, besitzer);
                s.exec();
            }
        } catch (const std::exception&) {
        }
        if (fehler)
            std::fprintf(stderr, "Mailer: %s: %s\n", z.an.c_str(), fehler->c_str());
    }
}

void postausgang_starten(ereignisse::ServerZustand zustand) {
    lib::im_hintergrund([zustand]() mutable {
        const std::string ab = lib::zeitpunkt_in_sekunden(-3600);
        while (true) {
            std::this_thread::sleep_for(zustand.konfig().mailer_takt);
            durchgang(zustand, ab);
        }
    });
}

} // namespace mailer
