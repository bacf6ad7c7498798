#pragma once
// The routes of the chat rewind and of the project discard with its undo.
#include <memory>

#include "kontrolle/kontrolle.hpp"

namespace kontrolle {

void rueck_routen(http::Router& router, const std::shared_ptr<const Dienste>& dienste);

} // namespace kontrolle
