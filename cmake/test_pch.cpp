// Compiles the precompiled header that the test code reuses.
