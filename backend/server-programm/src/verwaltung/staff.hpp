#pragma once
// Staff tokens made from the server's command line for the main user.
#include <string>
#include <vector>

namespace SQLite {
class Database;
}

namespace verwaltung {

struct StaffTokenErgebnis {
    bool angelegt = false;
    std::string text; // the token when created, else the message
};

// `staff-token neu --name <name> [--rechte <text>] [--nur-lesen]`: the arguments after the
// command word. Creates a token of the main user; the token text is returned once and only its
// hash is stored.
StaffTokenErgebnis staff_token_anlegen(SQLite::Database& verbindung,
                                       const std::vector<std::string>& argumente);

} // namespace verwaltung
