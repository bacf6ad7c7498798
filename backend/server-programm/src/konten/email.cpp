#include "konten/email.hpp"

#include "lib/lib.hpp"

#include <string>

namespace konten {

bool email_gueltig(std::string_view text) {
    std::string email = lib::trimmen_unicode(text);
    if (email.size() > 200 || email.find(' ') != std::string::npos)
        return false;
    size_t at = email.find('@');
    if (at == std::string::npos || at == 0)
        return false;
    std::string_view domain = std::string_view(email).substr(at + 1);
    if (domain.empty() || domain.front() == '.' || domain.find('.') == std::string_view::npos)
        return false;
    return email.back() != '.';
}

} // namespace konten
