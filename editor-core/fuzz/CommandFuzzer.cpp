// libFuzzer entry point for Command::decode; built by editor-core/json/fuzz/run-fuzzer with clang.
#include "DecodeProperties.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto outcome =
        editor_core::fuzz::check_command_properties(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!outcome.problem.empty()) {
        std::fprintf(stderr, "%s\n", outcome.problem.c_str());
        std::abort();
    }
    return 0;
}
