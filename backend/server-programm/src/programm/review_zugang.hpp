#pragma once
// The access of the automatic reviews to the review's provider.
#include "ereignisse/ereignisse.hpp"
#include "workflows/workflows.hpp"

namespace programm {

// Chosen the way a chat of the account would reach the provider.
review::ZugangWaehlen review_zugang(const ereignisse::ServerZustand& zustand);

} // namespace programm
