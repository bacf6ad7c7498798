#pragma once
// E-mail codes of accounts, the mail outbox and its sender.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <SQLiteCpp/Database.h>

namespace ereignisse {
class ServerZustand;
}

namespace konten {

// A fresh six-digit code of the purpose ("bestaetigen" or "passwort") for the account, valid for
// one hour; it replaces the account's earlier code of that purpose. The caller holds the lock.
std::string email_code_anlegen(SQLite::Database& verbindung, const std::string& konto_id,
                               const std::string& zweck);
// Whether the entered code (trimmed) is the account's live code of the purpose; a right code is
// spent unless `verbrauchen` is false. A wrong one counts, and the fifth wrong try spends the code
// too. With 20 wrong codes of the purpose within a day the account's checks answer 429 until the
// oldest of them is a day old, whatever code is entered.
bool email_code_pruefen(SQLite::Database& verbindung, const std::string& konto_id, const std::string& zweck,
                        std::string_view eingabe, bool verbrauchen = true);
// Spends the code when it is still the live one; whether it was.
bool email_code_verbrauchen(SQLite::Database& verbindung, const std::string& konto_id,
                            const std::string& zweck, std::string_view eingabe);
// Queues one mail. `code` names the one-time code the body carries: it is masked in the stored
// copy once the mail has gone out or the code no longer works.
void mail_einreihen(SQLite::Database& verbindung, const std::string& an, const std::string& betreff,
                    const std::string& text, const std::optional<std::string>& code = std::nullopt);

struct MailText {
    std::string betreff, text;
};
// The code mail of the purpose in the language ("en" English, else German).
MailText code_mail(std::string_view sprache, std::string_view zweck, std::string_view code);

} // namespace konten

namespace mailer {

// The SMTP server as "host:port": the setting mail.smtp, else ZELTA_SMTP, else 127.0.0.1:25 on a
// cloud server; "aus" or empty turns sending off.
std::optional<std::string> smtp_adresse(SQLite::Database& verbindung, std::string_view art);
// Delivers one mail within the time limit; nothing on success, else the error text.
std::optional<std::string> mail_zustellen(const std::string& server, const std::string& absender,
                                          const std::string& an, const std::string& betreff,
                                          const std::string& text,
                                          std::chrono::milliseconds frist = std::chrono::seconds(30));
std::string betreff_kodieren(std::string_view betreff);
std::string text_zeilen(std::string_view text);
// Masks the code in every stored mail that has gone out or whose code no longer works (used,
// replaced or older than an hour); such a mail that has not gone out is not sent any more.
void codes_maskieren(SQLite::Database& verbindung);
// One pass over the outbox: masks dead codes, then leases, delivers and marks the due rows. `ab` is
// the cutoff time text.
void durchgang(ereignisse::ServerZustand& zustand, const std::string& ab);
// Starts the sender loop on the worker pool; it runs for the life of the process.
void postausgang_starten(ereignisse::ServerZustand zustand);

} // namespace mailer
