// libFuzzer entry point for the call surface; built by editor-core/json/fuzz/run-fuzzer with clang. One store
// lives for the whole run in a private folder; it is made again from the document every few thousand inputs
// so that its history stays small.
#include "CallSurfaceHarness.h"

#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

namespace {

struct Folder {
    std::filesystem::path path;
    Folder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "kivo-fuzz-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            std::abort();
        path = pattern;
    }
    ~Folder() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

constexpr int fresh_store_every = 4096;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Folder folder;
    static std::unique_ptr<editor_core::fuzz::CallSurfaceHarness> harness;
    static int runs = 0;
    if (!harness || ++runs % fresh_store_every == 0) {
        harness.reset();
        harness = std::make_unique<editor_core::fuzz::CallSurfaceHarness>(folder.path);
    }
    const std::string problem = harness->run(std::string_view(reinterpret_cast<const char*>(data), size)).problem;
    if (!problem.empty()) {
        std::fprintf(stderr, "%s\n", problem.c_str());
        std::abort();
    }
    return 0;
}
