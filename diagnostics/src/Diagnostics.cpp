#include "diagnostics/Diagnostics.h"

#include <base/SafeFile.h>

namespace diagnostics {

struct Diagnostics::Impl {
    DiagnosticsOptions options;
    DiagnosticProcess process = DiagnosticProcess::app;
};

Diagnostics& Diagnostics::shared() {
    static Diagnostics* instance = new Diagnostics();
    return *instance;
}

Diagnostics::Diagnostics(DiagnosticsOptions options) : launch_(base::Uuid::random()), impl_(std::make_unique<Impl>()) {
    impl_->options = std::move(options);
}

Diagnostics::~Diagnostics() = default;

void Diagnostics::configure(const std::filesystem::path& root, DiagnosticProcess process, bool) {
    if (configured_.load())
        return;
    base::createDirectories(root / std::string(rawValue(process)), 0700);
    impl_->process = process;
    configured_.store(true, std::memory_order_release);
}

DiagnosticProcess Diagnostics::process() const noexcept { return impl_->process; }

void Diagnostics::submit(DiagnosticLevel, DiagnosticCategory, StaticText, DiagnosticFields&&, StaticText,
                         unsigned) noexcept {}

void Diagnostics::failure(DiagnosticCategory, StaticText, const std::exception&, DiagnosticFields, StaticText,
                          unsigned) noexcept {}

void Diagnostics::failure(DiagnosticCategory, StaticText, const std::exception_ptr&, DiagnosticFields, StaticText,
                          unsigned) noexcept {}

std::future<void> Diagnostics::flush() {
    std::promise<void> done;
    done.set_value();
    return done.get_future();
}

std::future<std::string> Diagnostics::exportLogs(const std::filesystem::path&) {
    std::promise<std::string> done;
    done.set_value({});
    return done.get_future();
}

} // namespace diagnostics
