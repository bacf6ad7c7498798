#pragma once
// Model calls: the record types, the OpenAI-compatible and Anthropic clients, the command-line
// branch, model names and the process-wide model tables. Other folders include only this header.
#include "modelle/anthropic.hpp"
#include "modelle/befehl.hpp"
#include "modelle/http.hpp"
#include "modelle/liste.hpp"
#include "modelle/namen.hpp"
#include "modelle/openai.hpp"
#include "modelle/tabellen.hpp"
#include "modelle/typen.hpp"
