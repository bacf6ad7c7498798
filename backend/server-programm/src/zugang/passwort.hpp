#pragma once
// Password hashes for the accounts table: new hashes are argon2id PHC strings; the check also
// accepts bcrypt and hex scrypt texts carried over from older installations.
#include <string>
#include <string_view>

namespace passwort {

enum class Pruefung {
    kein_treffer, // wrong password, or a stored text in no accepted form
    treffer,      // matched an argon2 hash
    treffer_alt,  // matched a bcrypt or scrypt hash: the caller stores a new hash of the password
};

// "$argon2id$v=19$m=19456,t=2,p=1$<salt>$<hash>" (97 characters) with a fresh random salt.
// Costs about 19 MiB of memory and some tens of milliseconds: call it off the I/O threads.
std::string hash_erzeugen(std::string_view passwort);

// Whether the password matches the stored hash text. Never throws; every problem is kein_treffer.
Pruefung hash_pruefen(std::string_view passwort, std::string_view gespeichert) noexcept;

} // namespace passwort
