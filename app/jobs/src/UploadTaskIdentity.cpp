/*
 * Turns an upload identity into text and back, names the file of an upload part and hashes an
 * identity by its six fields.
 */
#include "app/jobs/UploadTaskIdentity.h"

#include <app/api/KivoCoding.h>

namespace kivo::jobs {

std::string UploadTaskIdentity::description() const {
    return api::KivoCoding::encoder().text(*this);
}

std::optional<UploadTaskIdentity> UploadTaskIdentity::fromDescription(std::string_view description) {
    // Empty text and text that fails to decode end the same way, as no identity.
    if (description.empty())
        return std::nullopt;
    try {
        return api::KivoCoding::decoder().decode<UploadTaskIdentity>(description);
    } catch (const std::exception&) {
        return std::nullopt; // a task that is not ours, or an unreadable one: left alone
    }
}

// Generation 2, part 5 gives upload-2-5.part. The job is not in the name, so parts of two jobs
// need separate folders.
std::string partFileName(std::int64_t generation, std::int64_t part) {
    return "upload-" + std::to_string(generation) + "-" + std::to_string(part) + ".part";
}

} // namespace kivo::jobs

std::size_t std::hash<kivo::jobs::UploadTaskIdentity>::operator()(
    const kivo::jobs::UploadTaskIdentity& identity) const noexcept {
    std::size_t seed = std::hash<std::string>()(identity.owner);
    // The mix depends on order, so generation 1, part 2 hashes differently from generation 2, part
    // 1.
    const auto mix = [&seed](std::size_t value) { seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); };
    mix(std::hash<::base::Uuid>()(identity.project));
    mix(std::hash<std::string>()(identity.job));
    mix(std::hash<std::int64_t>()(identity.generation));
    mix(std::hash<std::int64_t>()(identity.part));
    mix(std::hash<std::string>()(identity.filename));
    return seed;
}
