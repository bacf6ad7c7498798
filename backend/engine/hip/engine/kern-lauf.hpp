// The engine's run entry. This build serves the single mode (--dienst 1) on one card: it loads the
// model, writes the load report and answers one generation request per input line.
#pragma once

int zeltaKernLauf(int argc, char** argv);
