// Carries the precompiled header that every server library and test program reuses.
