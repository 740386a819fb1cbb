// A second process for the session tests. Modes:
//   hold-lock FOLDER   takes the credential lock, prints "locked", holds it until standard input ends, then
//                      appends "helper released" to FOLDER/order.log and lets go.
#include "app/session/LumoraSessionTransaction.h"

#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

namespace {

int holdLock(const std::filesystem::path& folder) {
    kivo::session::SessionFileLock lock(folder / "credentials.lock");
    std::cout << "locked" << std::endl;
    std::string ignored;
    while (std::getline(std::cin, ignored)) {
    }
    std::ofstream(folder / "order.log", std::ios::app) << "helper released\n";
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3)
        return 2;
    const std::string mode = argv[1];
    try {
        if (mode == "hold-lock")
            return holdLock(argv[2]);
    } catch (const std::exception& error) {
        std::cerr << error.what() << std::endl;
        return 1;
    }
    return 2;
}
