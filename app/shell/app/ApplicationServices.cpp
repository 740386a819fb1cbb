#include "ApplicationServices.h"

#include "app/shell/StandIns.h"

namespace kivo::app {

std::function<std::optional<QString>()> storedUserReader() {
    return []() -> std::optional<QString> { return std::nullopt; };
}

std::unique_ptr<shell::ServiceFactory> applicationServices() {
    return std::make_unique<shell::StandInServiceFactory>();
}

} // namespace kivo::app
