// The empty program that owns the precompiled headers the test executables share (cmake/KivoTesting.cmake).
int main() { return 0; }
