// libFuzzer entry point for the JSON reader; built by run-fuzzer with clang.
#include "ReaderProperties.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto outcome = editor_core::json::fuzz::check_reader_properties(input);
    if (!outcome.problem.empty()) {
        std::fprintf(stderr, "%s\n", outcome.problem.c_str());
        std::abort();
    }
    return 0;
}
