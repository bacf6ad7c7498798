#pragma once
// The Main agent of every account and its decision book. Other folders include only this header.
#include "main_agent/einrichten.hpp"
#include "main_agent/entscheidungen.hpp"
#include "main_agent/werkzeuge.hpp"
