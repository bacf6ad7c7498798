#pragma once
// Projects and chat ordering. Other folders include only this header.
#include "projekte/projekt_liste.hpp"
