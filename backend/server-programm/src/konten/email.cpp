#include "konten/email.hpp"

#include "lib/lib.hpp"

namespace konten {

bool email_gueltig(std::string_view text) {
    return lib::email_gueltig(text);
}

} // namespace konten
