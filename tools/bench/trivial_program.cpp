// The floor for start-up measurements: a C++ program that does nothing, built with the same flags.
int main() { return 0; }
