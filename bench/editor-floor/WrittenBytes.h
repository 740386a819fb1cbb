#pragma once

// What this process has handed to write calls so far, all threads together (the kernel's /proc/self/io
// counters: bytes and calls), so an editor benchmark can print the I/O each side makes per command.

#include <cstdint>
#include <fstream>
#include <string>

namespace bench_floor {

struct WrittenBytes {
    std::uint64_t bytes = 0; // wchar: bytes passed to write, pwrite and the like
    std::uint64_t calls = 0; // syscw: write calls

    static WrittenBytes now() {
        WrittenBytes result;
        std::ifstream io("/proc/self/io");
        std::string key;
        std::uint64_t value = 0;
        while (io >> key >> value) {
            if (key == "wchar:")
                result.bytes = value;
            else if (key == "syscw:")
                result.calls = value;
        }
        return result;
    }
    WrittenBytes operator-(const WrittenBytes& earlier) const { return {bytes - earlier.bytes, calls - earlier.calls}; }
};

} // namespace bench_floor
