#pragma once
// The server side of the local engine: the direct engine mode and the local engine control.
// Other folders include only this header.
#include "engine/direkt_modus.hpp"
#include "engine/lokale_engine.hpp"
