// Loads a library when the program first calls one of its functions (see LazyTrampolines.h), so that
// starting the program, and loading the modules that link a list, maps none of these libraries nor the many
// they need in turn.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <mutex>

// A library of a list and a trampoline's record, as KIVO_LAZY_LIBRARY and KIVO_LAZY_FUNCTION lay them out.
struct KivoLazyLibrary {
    const char* soname;
    const char* purpose;
    void* handle;
};

struct KivoLazyRecord {
    void** slot;
    KivoLazyLibrary* library;
    const char* name;
};

namespace {

std::mutex loading;

// The program cannot go on without a function it calls: it says which part is missing and stops, rather
// than leaving the dynamic loader to fail somewhere inside the call.
[[noreturn]] void unusable(const KivoLazyLibrary& library, const char* what, const char* name) {
    const char* detail = dlerror();
    std::fprintf(stderr, "Kivo cannot use its %s (%s %s: %s). Please reinstall Kivo.\n", library.purpose,
                 what, name, detail ? detail : "not found");
    std::abort();
}

// Loaded once and kept for the life of the process, as a linked library would be.
void* handleOf(KivoLazyLibrary& library) {
    std::lock_guard lock(loading);
    if (!library.handle) {
        library.handle = dlopen(library.soname, RTLD_NOW | RTLD_LOCAL);
        if (!library.handle)
            unusable(library, "loading", library.soname);
    }
    return library.handle;
}

} // namespace

extern "C" __attribute__((visibility("hidden"))) void* kivo_lazy_resolve(const KivoLazyRecord* record) {
    void* function = dlsym(handleOf(*record->library), record->name);
    if (!function)
        unusable(*record->library, "finding", record->name);
    // Several threads may resolve the same name at once: each stores the same address.
    std::atomic_ref<void*>(*record->slot).store(function, std::memory_order_release);
    return function;
}
