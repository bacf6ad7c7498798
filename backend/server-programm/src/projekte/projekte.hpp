#pragma once
// Projects and chat ordering. Other folders include only this header.
#include "projekte/chat_ordnung.hpp"
#include "projekte/projekt_abgleich.hpp"
#include "projekte/projekt_liste.hpp"
#include "projekte/projekt_zusammen.hpp"
