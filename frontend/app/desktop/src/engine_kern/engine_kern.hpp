// The engine host's lower half in one include: the binding over the engine's interface, the model files,
// the guard, the card claims and snapshot, the card gate, the engine folders and the way choice.
#pragma once

#include "engine_kern/bindung.hpp"
#include "engine_kern/grafikkarte.hpp"
#include "engine_kern/karten.hpp"
#include "engine_kern/ki_ordner.hpp"
#include "engine_kern/modelle.hpp"
#include "engine_kern/wache.hpp"
