// Owns the precompiled GoogleTest headers that every test executable reuses.
int main() { return 0; }
